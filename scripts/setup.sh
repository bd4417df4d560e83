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
  libssl-dev libcrypt-dev libsystemd-dev libpcre2-dev libargon2-dev libcurl4-openssl-dev qt6-base-dev libgl-dev fonts-dejavu-core xdg-utils media-types \
  curl wrk apache2 apache2-utils time nginx-light lua5.4 php-cli php-fpm php-sqlite3 php-pgsql python3 python3-aiosmtpd ca-certificates locales tzdata chromium
# The guide and the reference: Markdown rendered to pages by pandoc.
apt-get install -y --no-install-recommends pandoc
# The Debian package: its build and lintian.
apt-get install -y --no-install-recommends dpkg-dev fakeroot lintian
# The cluster test: its hosts in network namespaces, a link cut with nftables.
apt-get install -y --no-install-recommends iproute2 nftables
# Unicode text for the u_ built-ins; PHP's mbstring and intl, which their
# tests compare with.
apt-get install -y --no-install-recommends libutf8proc-dev php-mbstring php-intl
# simdjson: json_decode's parser and the fast UTF-8 check of long texts.
apt-get install -y --no-install-recommends libsimdjson-dev
# Editor support: JSON for kvx-lsp, the editors its tests run as clients,
# and Node.js with npm for the grammar tests and the VS Code package. A
# Node.js that brings its own npm conflicts with Debian's npm package.
apt-get install -y --no-install-recommends nlohmann-json3-dev neovim emacs-nox elpa-eglot vim nodejs
command -v npm >/dev/null || apt-get install -y --no-install-recommends npm
# The npm packages exactly as the lock files name them; no install scripts
# (the packager's optional keychain module would build or download one).
editors="$(cd "$(dirname "$0")/.." && pwd)/editors"
(cd "$editors" && npm ci --ignore-scripts --no-audit --no-fund)
(cd "$editors/vscode" && npm ci --ignore-scripts --no-audit --no-fund)
# The profile views' tests: valgrind's callgrind_annotate reads the callgrind
# download, python3-jsonschema checks the speedscope download against the
# schema of speedscope's npm package, libpng reads the browser's screenshot.
apt-get install -y --no-install-recommends valgrind python3-jsonschema libpng-dev
profile_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/debug"
(cd "$profile_tests" && npm ci --ignore-scripts --no-audit --no-fund)
