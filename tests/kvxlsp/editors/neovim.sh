#!/bin/sh
# neovim.sh KVX_LSP: Neovim (headless) opens a page through kvx-lsp.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/site.sh"
timeout 120 nvim --headless --clean -n \
  -c "lua _G.kvx_arguments = { [[$1]], [[$site/home]], [[$site/page.kvx]] }" \
  -c "luafile $here/neovim_client.lua" </dev/null
# The README's set-up as written, with this build's paths: two pages, one client.
repo=$(cd "$here/../../.." && pwd)
sed -n '/^\*\*Neovim\*\*/,/^\*\*Emacs\*\*/s/^    //p' "$repo/README.md" |
  sed -e "s|/path/to/korvex|$repo|" -e "s|{ 'kvx-lsp'|{ [[$1]]|" -e "s|/path/to/home|$site/home|" >"$site/init.lua"
timeout 120 nvim --headless -u "$site/init.lua" -i NONE -n \
  -c "lua _G.kvx_pages = { [[$site/page.kvx]], [[$site/lib.kvx]] }" \
  -c "luafile $here/neovim_snippet.lua" </dev/null
echo "neovim: diagnostics received and cleared, definition followed, an open include's diagnostics its own, references, highlight, folds, links and rename, an include judged by its page, signature help, completion, semantic tokens and workspace symbols, one client for two pages"
