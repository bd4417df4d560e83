#!/bin/sh
# Serves one page (a 100-round loop and a 50-row table built from a tuple)
# from korvex and the same page in PHP from PHP's built-in server, loads
# both with wrk in the same run and prints both request rates and their
# ratio. Needs build/bin (scripts/run.sh builds it) and the Debian packages
# wrk and php-cli (scripts/setup.sh).
#   bench/page_vs_php.sh [seconds] [connections]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-16}
bin=${KORVEX_BIN:-build/bin}
work=$(mktemp -d /tmp/korvex-bench-XXXXXX)
trap 'kill $korvex_pid $php_pid 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT INT TERM
korvex_pid=""; php_pid=""
mkdir -p "$work/site" "$work/php" "$work/home"
echo "# the benchmark's global configuration: the defaults" > "$work/home/korvex.ini"

cat > "$work/site/page.kvx" <<'PAGE'
<html><body>
<let total = 0><for i = 0, i < 100, i = i + 1><let total = total + i></for>
<p>Total: <? total></p>
<let rows = emptytuple><for i = 0, i < 50, i = i + 1><let rows["r" + i] = i * i></for>
<table><forin r, rows><tr><td><? rows[r]></td></tr>
</forin></table>
</body></html>
PAGE
cat > "$work/php/page.php" <<'PAGE'
<html><body>
<?php $total = 0; for ($i = 0; $i < 100; $i = $i + 1) { $total = $total + $i; } ?>
<p>Total: <?= $total ?></p>
<?php $rows = []; for ($i = 0; $i < 50; $i = $i + 1) { $rows["r" . $i] = $i * $i; } ?>
<table><?php foreach ($rows as $r) { ?><tr><td><?= htmlspecialchars((string)$r) ?></td></tr>
<?php } ?></table>
</body></html>
PAGE

free_port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }

"$bin/zumbreld" --headless --home "$work/home" --port 0 --docroot "$work/site" --access '*' > "$work/korvex.out" &
korvex_pid=$!
for _ in $(seq 50); do grep -q '^listening on port' "$work/korvex.out" 2>/dev/null && break; sleep 0.1; done
korvex_port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/korvex.out")

php_port=$(free_port)
php -S "127.0.0.1:$php_port" -t "$work/php" > "$work/php.out" 2>&1 &
php_pid=$!
sleep 0.5

# The first request compiles the page and redirects; the benchmark measures runs.
curl -s -o /dev/null "http://127.0.0.1:$korvex_port/page.kvx"
korvex_page=$(curl -sf "http://127.0.0.1:$korvex_port/page.kvx")
php_page=$(curl -sf "http://127.0.0.1:$php_port/page.php")
echo "$korvex_page" | grep -q '<td>2401</td>' || { echo "korvex did not run the page:"; echo "$korvex_page" | head -20; exit 1; }
echo "$php_page" | grep -q '<td>2401</td>' || { echo "php did not run the page"; exit 1; }

rate() {
  wrk -t1 -c"$connections" -d"${seconds}s" "$1" | awk '/^Requests\/sec/ {print $2}'
}
korvex_rate=$(rate "http://127.0.0.1:$korvex_port/page.kvx")
php_rate=$(rate "http://127.0.0.1:$php_port/page.php")
echo "page with a 100-round loop and a 50-row table, ${connections} connections, ${seconds}s each"
echo "korvex:  $korvex_rate requests/s"
echo "php -S:  $php_rate requests/s"
awk -v k="$korvex_rate" -v p="$php_rate" 'BEGIN { printf "ratio korvex/php: %.2f\n", k / p }'
