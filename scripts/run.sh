#!/bin/sh
# Builds korvex and runs the server headless on the bundled example site.
# Expects scripts/setup.sh to have run. Extra arguments go to zumbreld.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TESTS=OFF
cmake --build build -j2
exec build/bin/zumbreld --headless --home examples/home "$@"
