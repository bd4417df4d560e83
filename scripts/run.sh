#!/bin/sh
# Builds korvex and runs the server headless on the bundled example site.
# Expects scripts/setup.sh to have run. Extra arguments go to zumbreld.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TESTS=OFF
cmake --build build -j2
# The guest book's data source: a SQLite file in the example home, named by
# its absolute path so that any working directory finds it. zumbreld hands
# HOME/odbc.ini to the driver manager; the page creates its table.
home=$(pwd)/examples/home
cat >"$home/odbc.ini" <<INI
[korvexexample]
Description=korvex example site
Driver=SQLite3
Database=$home/example.db
INI
# The guide and the reference, rendered by the build, are the system document
# root that the virtual directory /korvex2.0/ serves.
exec build/bin/zumbreld --headless --home examples/home --sysroot build/sysroot "$@"
