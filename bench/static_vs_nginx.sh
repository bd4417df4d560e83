#!/bin/sh
# Serves one 1 KB static file from korvex and from nginx (one worker,
# keep-alive off) and loads both with ab (bench/lib.sh) in the same run; prints both
# request rates and their ratio. Needs build/bin (scripts/run.sh builds it)
# and the Debian packages apache2-utils and nginx-light (scripts/setup.sh).
#   bench/static_vs_nginx.sh [seconds] [connections]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-16}
. bench/lib.sh
make_work
mkdir -p "$work/site" "$work/home"
head -c 1024 /dev/zero | tr '\0' 'k' > "$work/site/file.html"

start_korvex korvex
start_nginx

curl -sf "http://127.0.0.1:$korvex_port/file.html" | cmp -s - "$work/site/file.html" || { echo "korvex did not serve the file"; exit 1; }
curl -sf "http://127.0.0.1:$nginx_port/file.html" | cmp -s - "$work/site/file.html" || { echo "nginx did not serve the file"; exit 1; }

korvex_rate=$(rate "http://127.0.0.1:$korvex_port/file.html")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/file.html")
echo "static 1 KB file, ${connections} connections, ${seconds}s each"
echo "korvex: $korvex_rate requests/s"
echo "nginx:  $nginx_rate requests/s"
echo "ratio korvex/nginx: $(ratio "$korvex_rate" "$nginx_rate")"
