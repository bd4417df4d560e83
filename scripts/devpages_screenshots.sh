#!/bin/sh
# Renders the development pages with headless Chromium into docs/: the
# syntax-error page of a page with two errors, the source display of a page
# whose call leads into an included file, and a debug file read through
# errlib.kvx. Usage: scripts/devpages_screenshots.sh [BINDIR] (default build/bin).
set -eu
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/bin}")
docs=$(pwd)/docs
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/site/debug"
cat >"$work/home/korvex.ini" <<INI
debugip=localhost
include=$work/site
debugdir=$work/site/debug
INI
cat >"$work/site/prices.kvx" <<'PAGE'
<def price amount>
  <? amount * 1.19 "%.2f"> EUR
</def>
PAGE
cat >"$work/site/labels.kvx" <<'PAGE'
<def label text><b><? text + ></b></def>
PAGE
cat >"$work/site/broken.kvx" <<'PAGE'
<html><body>
<include labels.kvx>
<h1>Our prices</h1>
<forin item list>
  <p><? item.name>: <? item.amount *></p>
</forin>
</body></html>
PAGE
cat >"$work/site/cart.kvx" <<'PAGE'
<html><body>
<include prices.kvx>
<h1>Your cart</h1>
<p>Total: <price amount=12.5></p>
</body></html>
PAGE
cat >"$work/site/fail.kvx" <<'PAGE'
<let gl.customer = emptytuple><let gl.customer.name = "Ann </b>"><let gl.customer.self = gl.customer>
<def total items><return items.sum + 1></def>
<p><? total(gl.customer)></p>
PAGE
"$bin/zumbreld" --headless --home "$work/home" --port 0 --docroot "$work/site" --sysroot "$work/site" \
  >"$work/out" 2>&1 &
server=$!
for _ in $(seq 50); do grep -q '^listening on port' "$work/out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on port //p' "$work/out" | head -1)
base=http://127.0.0.1:$port
curl -s "$base/fail.kvx" >/dev/null
debug=$(curl -s "$base/fail.kvx?&" | sed -n 's/.*href="\(\/korvex2.0\/debug\/korvexerr[0-9.]*kvx\)".*/\1/p' | head -1)
curl -s "$base$debug" >/dev/null
shot() {
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,760 \
    --user-data-dir="$work/browser" --screenshot="$docs/$1" "$base$2" >/dev/null 2>&1
}
shot syntax-errors.png /broken.kvx
shot source-display.png '/cart.kvx?$debug=pp&$line=4&$column=11'
shot debug-file.png "$debug"
echo "wrote docs/syntax-errors.png docs/source-display.png docs/debug-file.png"
