#!/bin/sh
# Builds korvex with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test, with a PostgreSQL cluster of its own for the database tests.
# Expects scripts/setup.sh to have run.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-test -G Ninja -DKORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-test -j2
KORVEX_PG_SOCKET=$(mktemp -d /tmp/korvex-pg.XXXXXX)
export KORVEX_PG_SOCKET
# The trap runs after the cd below, so it names the script by its full
# path, and it keeps the tests' exit status.
top=$(pwd)
trap 'status=$?; "$top/scripts/postgres.sh" stop "$KORVEX_PG_SOCKET"; exit $status' EXIT
./scripts/postgres.sh start "$KORVEX_PG_SOCKET"
cd build-test
QT_QPA_PLATFORM=offscreen ctest -j4 --output-on-failure --timeout 300
