#!/bin/sh
# Production set-ups side by side in one run: nginx in front of korvexd
# against the same nginx in front of php-fpm (pm = static, the same number
# of workers), both over unix sockets with kept-alive upstreams. Pages: hello,
# a 50-row table, 1000 calls of a def, and 20 rows of PostgreSQL (PDO
# persistent on the PHP side; a cluster of the run's own). For 1, 2 and 4
# workers, wrk --latency at 8 and 32 connections: requests/s and p99; how
# the hello and 1000-call pages scale from 1 to 4 workers; and a page that
# waits 50 ms on PostgreSQL at N workers and N connections, against N x 19
# requests/s.
# Needs build/bin (a Release build) and the Debian packages wrk, nginx-light,
# php-fpm, php-pgsql, postgresql and odbc-postgresql (scripts/setup.sh).
#   bench/prod_vs_phpfpm.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-5}
. bench/lib.sh
make_work
chmod 755 "$work"
mkdir -p "$work/site" "$work/php" "$work/home" "$work/nginx"
start_postgres
psql -q -h "$pg" -U korvex korvex -c "CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), email VARCHAR(80));
INSERT INTO people SELECT i, 'Person ' || i, 'person' || i || '@example.org' FROM generate_series(1, 1000) i;"
printf '[benchpg]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\nServername=%s\nPort=5432\nDatabase=korvex\nUsername=korvex\nCommLog=0\n' "$pg" > "$work/home/odbc.ini"
printf '[%s/site/db]\ndatasource=benchpg\n' "$work" > "$work/home/korvex.ini"
mkdir -p "$work/site/db"

write_work_pages
echo '<dbquery w>SELECT pg_sleep(0.05)<db row>waited</dbquery>' > "$work/site/db/wait.kvx"
cat > "$work/site/db/rows.kvx" <<'PAGE'
<html><body><table>
<dbquery r>SELECT id, name, email FROM people ORDER BY id LIMIT 20
<db row><tr><td><? r.id></td><td><? r.name></td><td><? r.email></td></tr>
</dbquery></table></body></html>
PAGE
mkdir -p "$work/php/db"
cat > "$work/php/db/rows.php" <<PAGE
<html><body><table>
<?php \$db = new PDO('pgsql:host=$pg;dbname=korvex;user=korvex', null, null, [PDO::ATTR_PERSISTENT => true]);
foreach (\$db->query('SELECT id, name, email FROM people ORDER BY id LIMIT 20') as \$r) { ?>
<tr><td><?= htmlspecialchars(\$r['id']) ?></td><td><?= htmlspecialchars(\$r['name']) ?></td><td><?= htmlspecialchars(\$r['email']) ?></td></tr>
<?php } ?></table></body></html>
PAGE

korvex_http=$(free_port)
php_http=$(free_port)
# wrk URL CONNECTIONS: "requests/s p99"
measure() {
  wrk -t"$(($2 < 2 ? 1 : 2))" -c"$2" -d"${seconds}s" --latency "$1" | awk '/^Requests\/sec/ {r = $2} /^ +99%/ {p = $2} END {print r, p}'
}
echo "nginx + korvexd against nginx + php-fpm (pm = static), wrk -t2 --latency, ${seconds}s each"
printf '%-8s %-12s %5s %12s %10s %12s %10s %8s\n' workers page conns "korvex r/s" "p99" "php-fpm r/s" "p99" ratio
for workers in 1 2 4; do
  ODBCINI="$work/home/odbc.ini" "$bin/korvexd" --home "$work/home" --docroot "$work/site" \
    --listen "unix:$work/korvexd.sock" --workers "$workers" > "$work/korvexd.out" 2> "$work/korvexd.err" &
  korvexd_pid=$!
  start_phpfpm "$workers"
  for _ in $(seq 50); do [ -S "$work/korvexd.sock" ] && [ -S "$work/php-fpm.sock" ] && break; sleep 0.1; done
  start_front "$workers"
  chmod 666 "$work/korvexd.sock"
  for page in hello.kvx table.kvx calls.kvx db/rows.kvx; do curl -s -o /dev/null "http://127.0.0.1:$korvex_http/$page"; done
  for page in hello table calls db/rows; do
    for conns in 8 32; do
      set -- $(measure "http://127.0.0.1:$korvex_http/$page.kvx" "$conns") $(measure "http://127.0.0.1:$php_http/$page.php" "$conns")
      printf '%-8s %-12s %5s %12s %10s %12s %10s %8s\n' "$workers" "$page" "$conns" "$1" "$2" "$3" "$4" "$(ratio "$1" "$3")"
    done
  done
  kill "$korvexd_pid" "$fpm_pid" "$nginx_pid"
  wait "$korvexd_pid" "$fpm_pid" "$nginx_pid" 2>/dev/null || true
done

# One nginx process tops out near korvexd's rate of one worker: the scaling
# of korvexd shows behind six, each keeping enough connections that none is
# opened per request, and wrk with six threads. On a small machine the front
# still limits the hello page; the 1000-call page shows korvexd's own.
for workers in 1 4; do
  "$bin/korvexd" --home "$work/home" --docroot "$work/site" --listen "unix:$work/korvexd.sock" \
    --workers "$workers" > "$work/korvexd.out" 2> "$work/korvexd.err" &
  korvexd_pid=$!
  for _ in $(seq 50); do [ -S "$work/korvexd.sock" ] && break; sleep 0.1; done
  start_front 32 6
  chmod 666 "$work/korvexd.sock"
  for page in hello calls; do
    curl -s -o /dev/null "http://127.0.0.1:$korvex_http/$page.kvx"
    eval "${page}_$workers=$(wrk -t6 -c64 -d"${seconds}s" "http://127.0.0.1:$korvex_http/$page.kvx" | awk '/^Requests\/sec/ {print $2}')"
  done
  kill "$korvexd_pid" "$nginx_pid"
  wait "$korvexd_pid" "$nginx_pid" 2>/dev/null || true
done
echo "4 workers against 1, behind nginx with 6 processes, wrk -t6 -c64:"
echo "  hello: $hello_1 -> $hello_4 r/s, ratio $(ratio "$hello_4" "$hello_1")"
echo "  1000 calls: $calls_1 -> $calls_4 r/s, ratio $(ratio "$calls_4" "$calls_1")"

echo
echo "a page waiting 50 ms on PostgreSQL, N workers and N connections, against N x 19 requests/s"
printf '%-8s %12s %10s %12s %8s\n' workers "r/s" "p99" "N x 19" ratio
for workers in 1 2 4 8 16 32; do
  ODBCINI="$work/home/odbc.ini" "$bin/korvexd" --home "$work/home" --docroot "$work/site" \
    --listen "unix:$work/korvexd.sock" --workers "$workers" > "$work/korvexd.out" 2> "$work/korvexd.err" &
  korvexd_pid=$!
  for _ in $(seq 50); do [ -S "$work/korvexd.sock" ] && break; sleep 0.1; done
  start_front "$workers"
  chmod 666 "$work/korvexd.sock"
  curl -s -o /dev/null "http://127.0.0.1:$korvex_http/db/wait.kvx"
  set -- $(measure "http://127.0.0.1:$korvex_http/db/wait.kvx" "$workers")
  goal=$((workers * 19))
  printf '%-8s %12s %10s %12s %8s\n' "$workers" "$1" "$2" "$goal" "$(ratio "$1" "$goal")"
  kill "$korvexd_pid" "$nginx_pid"
  wait "$korvexd_pid" "$nginx_pid" 2>/dev/null || true
done
