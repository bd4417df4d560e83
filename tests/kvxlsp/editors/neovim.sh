#!/bin/sh
# neovim.sh KVX_LSP: Neovim (headless) opens a page through kvx-lsp.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/site.sh"
timeout 120 nvim --headless --clean -n \
  -c "lua _G.kvx_arguments = { [[$1]], [[$site/home]], [[$site/page.kvx]] }" \
  -c "luafile $here/neovim_client.lua" </dev/null
echo "neovim: diagnostics received and cleared, definition followed, an open include's diagnostics its own"
