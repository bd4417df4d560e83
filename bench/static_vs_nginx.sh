#!/bin/sh
# Serves one 1 KB static file from korvex and from nginx (one worker,
# keep-alive off) and loads both with wrk in the same run; prints both
# request rates and their ratio. Needs build/bin (scripts/run.sh builds it)
# and the Debian packages wrk and nginx-light (scripts/setup.sh).
#   bench/static_vs_nginx.sh [seconds] [connections]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-16}
bin=${KORVEX_BIN:-build/bin}
work=$(mktemp -d /tmp/korvex-bench-XXXXXX)
trap 'kill $korvex_pid $nginx_pid 2>/dev/null || true; wait $korvex_pid $nginx_pid 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT INT TERM
korvex_pid=""; nginx_pid=""

chmod 755 "$work"  # nginx workers read the site as www-data
mkdir -p "$work/site" "$work/home" "$work/nginx"
head -c 1024 /dev/zero | tr '\0' 'k' > "$work/site/file.html"

# korvex on a free port
"$bin/zumbreld" --headless --home "$work/home" --port 0 --docroot "$work/site" --access '*' > "$work/korvex.out" &
korvex_pid=$!
for _ in $(seq 50); do grep -q '^listening on port' "$work/korvex.out" 2>/dev/null && break; sleep 0.1; done
korvex_port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/korvex.out")

# nginx, one worker, no keep-alive, no access log
nginx_port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5

rate() {
  wrk -t1 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$1/file.html" |
    awk '/^Requests\/sec/ {print $2}'
}
curl -sf "http://127.0.0.1:$korvex_port/file.html" | cmp -s - "$work/site/file.html" || { echo "korvex did not serve the file"; exit 1; }
curl -sf "http://127.0.0.1:$nginx_port/file.html" | cmp -s - "$work/site/file.html" || { echo "nginx did not serve the file"; exit 1; }

korvex_rate=$(rate "$korvex_port")
nginx_rate=$(rate "$nginx_port")
echo "static 1 KB file, ${connections} connections, ${seconds}s each"
echo "korvex: $korvex_rate requests/s"
echo "nginx:  $nginx_rate requests/s"
awk -v k="$korvex_rate" -v n="$nginx_rate" 'BEGIN { printf "ratio korvex/nginx: %.2f\n", k / n }'
