#!/bin/sh
# The Vim syntax file, file-type detection and folding, checked by vim -es
# on sample pages.
set -eu
editors=$(cd "$(dirname "$0")/.." && pwd)
cd "$editors/tests/vim"
vim -Nu NONE -i NONE -es -c "set rtp^=$editors/vim" -c 'filetype on' -c 'syntax on' -c 'edit sample.kvx' \
  -c 'source check_syntax.vim' </dev/null
vim -Nu NONE -i NONE -es -c "set rtp^=$editors/vim" -c 'filetype plugin on' -c 'edit folds.kvx' \
  -c 'source check_folds.vim' </dev/null
echo "vim: the syntax groups of the sample page are as expected, and the folds of the blocks and comments"
