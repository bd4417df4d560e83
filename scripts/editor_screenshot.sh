#!/bin/sh
# editor_screenshot.sh [BINDIR]: draws docs/editor-support.png, a page as
# the kvx grammar highlights it with the messages kvxcheck (the compiler
# kvx-lsp reports from) gives it, rendered by headless Chromium.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bindir=$(realpath "${1:-$top/build/bin}")
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-shot-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/home" "$work/site"
: >"$work/home/korvex.ini"
printf 'include=.\n' >"$work/site/korvex.ini"
printf '<html><body>\n' >"$work/site/layout.html"
cp "$top/editors/tools/screenshot_page.kvx" "$work/site/cart.kvx"
(cd "$work/site" && "$bindir/kvxcheck" --home "$work/home" cart.kvx >"$work/messages" || true)
cat "$work/messages"
node "$top/editors/tools/render_page.js" "$work/site/cart.kvx" "$work/messages" "$work/page.html"
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1100,400 \
  --screenshot="$top/docs/editor-support.png" "file://$work/page.html" 2>/dev/null
echo "docs/editor-support.png"
