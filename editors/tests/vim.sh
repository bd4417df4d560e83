#!/bin/sh
# The Vim syntax file and file-type detection, checked by vim -es on a
# sample page.
set -eu
editors=$(cd "$(dirname "$0")/.." && pwd)
cd "$editors/tests/vim"
vim -Nu NONE -i NONE -es -c "set rtp^=$editors/vim" -c 'filetype on' -c 'syntax on' -c 'edit sample.kvx' \
  -c 'source check_syntax.vim' </dev/null
echo "vim: the syntax groups of the sample page are as expected"
