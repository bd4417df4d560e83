#!/bin/sh
# emacs.sh KVX_LSP: Emacs (batch, with Eglot) opens a page through kvx-lsp.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/site.sh"
timeout 120 emacs --batch -l "$here/emacs_client.el" "$1" "$site/home" "$site/page.kvx" </dev/null
echo "emacs: diagnostics received, definition followed, an open include's diagnostics its own, references, highlight, folds, links and rename, an include judged by its page, signature help, completion, workspace symbols and semantic tokens, one server for the pages of the site"
