#!/bin/sh
# The memory a korvexd worker needs for a page that prints far more than it
# holds: a page of MB megabytes (200 unless given) through nginx, read to
# its end by curl. Prints the bytes received and the worker's resident
# memory before and after (VmRSS, and VmHWM, its highest).
# Needs build/bin (a Release build) and nginx-light.
#   bench/korvexd_big_page.sh [MB]
set -eu
cd "$(dirname "$0")/.."
mb=${1:-200}
. bench/lib.sh
make_work big
chmod 755 "$work"
mkdir -p "$work/site" "$work/home"
: > "$work/home/korvex.ini"
# 1 KiB a round: the string doubled ten times.
cat > "$work/site/big.kvx" <<PAGE
<let s = "x"><for i = 0, i < 10, i = i + 1><let s = s + s></for>
<for i = 0, i < $((mb * 1024)), i = i + 1><? s></for>
PAGE
echo hello > "$work/site/hello.kvx"
korvex_http=$(free_port)
status=$(free_port)
"$bin/korvexd" --home "$work/home" --docroot "$work/site" --listen "unix:$work/korvexd.sock" --workers 1 \
  --status "127.0.0.1:$status" > "$work/korvexd.out" 2> "$work/korvexd.err" &
track $!
for _ in $(seq 50); do [ -S "$work/korvexd.sock" ] && break; sleep 0.1; done
chmod 666 "$work/korvexd.sock"
start_front 1
track "$nginx_pid"
worker=$(curl -s "http://127.0.0.1:$status/status" | python3 -c 'import json, sys; print(json.load(sys.stdin)["workers"][0]["pid"])')
memory() { awk '/^VmRSS|^VmHWM/ {printf "%s %s kB  ", $1, $2}' /proc/"$worker"/status; }
curl -sL -o /dev/null "http://127.0.0.1:$korvex_http/hello.kvx"
echo "worker $worker after a small page: $(memory)"
bytes=$(curl -sL -o /dev/null -w '%{size_download} %{http_code}' "http://127.0.0.1:$korvex_http/big.kvx")
echo "a page of $mb MB: received $bytes (bytes, status)"
echo "worker $worker after it: $(memory)"
