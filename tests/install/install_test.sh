#!/bin/sh
# `cmake --install` as a package build runs it: into a staging directory
# (DESTDIR) under a prefix. The programs a production host and the editors
# need land in PREFIX/bin, and the language server runs from there; the
# documentation pages in PREFIX/share/korvex/sysroot.
# Usage: install_test.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage "$cmake" --install "$build" --prefix /usr >/dev/null
bin=$stage/usr/bin
status=0
for program in korvexd kvxcheck kvxrun kvx-lsp; do
  if [ ! -x "$bin/$program" ]; then
    echo "not installed: /usr/bin/$program" >&2
    status=1
  fi
done
# The guide and the reference, under the names the control program's
# shortcuts open.
for page in tutor/index.kvx lguide/l_guide.kvx lref/lrtext00.kvx admin/admin.kvx; do
  if [ ! -f "$stage/usr/share/korvex/sysroot/$page" ]; then
    echo "not installed: /usr/share/korvex/sysroot/$page" >&2
    status=1
  fi
done
[ "$status" = 0 ] || exit 1

message() { printf 'Content-Length: %d\r\n\r\n%s' "$(printf %s "$1" | wc -c)" "$1"; }
answer=$({
  message '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}}'
  message '{"jsonrpc":"2.0","id":2,"method":"shutdown"}'
  message '{"jsonrpc":"2.0","method":"exit"}'
} | "$bin/kvx-lsp")
case $answer in
*'"capabilities"'*) ;;
*)
  echo "the installed kvx-lsp did not answer initialize: $answer" >&2
  exit 1
  ;;
esac

printf 'sum <? 1 + 2>' > "$stage/page.kvx"
output=$("$bin/kvxrun" --home "$stage" "$stage/page.kvx")
if [ "$output" != "sum 3" ]; then
  echo "the installed kvxrun did not run a page: $output" >&2
  exit 1
fi
