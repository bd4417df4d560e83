#!/bin/sh
# Installs everything korvex needs to build, run and test on Debian 12.
# Run as root; safe to run again.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config bison \
  libgtest-dev libgmock-dev libbenchmark-dev \
  unixodbc unixodbc-dev odbcinst libsqliteodbc odbc-postgresql odbc-mdbtools postgresql sqlite3 libsqlite3-dev \
  libssl-dev libcrypt-dev qt6-base-dev libgl-dev fonts-dejavu-core xdg-utils media-types \
  curl wrk nginx-light lua5.4 php-cli php-sqlite3 python3 python3-aiosmtpd ca-certificates locales tzdata chromium
