#!/bin/sh
# Builds korvex with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test. Expects scripts/setup.sh to have run.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-test -G Ninja -DKORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-test -j2
cd build-test
QT_QPA_PLATFORM=offscreen ctest -j4 --output-on-failure --timeout 300
