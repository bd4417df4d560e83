#!/bin/sh
# Database pages side by side in one run: korvex (<dbquery> through the
# ODBC drivers, with its connection pool and without) against PHP's
# built-in server with PDO, plain and with persistent connections, on the
# same SQLite file and the same PostgreSQL cluster (one of its own, started
# and removed here). Each prints 20 or 1000 rows as a table. Last, a korvex
# page whose configuration names a data source but runs no statement,
# against the same page without one. Prints requests/s and the ratios.
# Needs build/bin (a Release build) and the Debian packages apache2-utils, sqlite3,
# libsqliteodbc, odbc-postgresql, postgresql, php-cli, php-sqlite3 and
# php-pgsql (scripts/setup.sh).
#   bench/db_vs_php.sh [seconds] [connections]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-8}
. bench/lib.sh
make_work
mkdir -p "$work/site/sqlite" "$work/site/pg" "$work/site/pgnopool" "$work/site/sqlitenopool" "$work/site/plain" \
  "$work/php" "$work/home"

# The data: 1000 people, in SQLite and in a PostgreSQL cluster of the run's own.
rows_sql="CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), email VARCHAR(80), amount DOUBLE PRECISION);
INSERT INTO people SELECT i, 'Person ' || i, 'person' || i || '@example.org', i * 1.25 FROM
  (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT i FROM n) AS numbers;"
printf '%s\n' "$rows_sql" | sqlite3 "$work/rows.db"
start_postgres
printf '%s\n' "$rows_sql" | psql -q -h "$pg" -U korvex korvex

cat > "$work/home/odbc.ini" <<INI
[benchsqlite]
Driver=SQLite3
Database=$work/rows.db
[benchpg]
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so
Servername=$pg
Port=5432
Database=korvex
Username=korvex
CommLog=0
INI
cat > "$work/home/korvex.ini" <<INI
[$work/site/sqlite]
datasource=benchsqlite
[$work/site/sqlitenopool]
datasource=benchsqlite
dbpool=0
[$work/site/pg]
datasource=benchpg
[$work/site/pgnopool]
datasource=benchpg
dbpool=0
INI

for dir in sqlite sqlitenopool pg pgnopool; do
  for n in 20 1000; do
    cat > "$work/site/$dir/rows$n.kvx" <<PAGE
<html><body><table>
<let SrvMax = $n>
<dbquery r>SELECT id, name, email, amount FROM people ORDER BY id LIMIT $n
<db row><tr><td><? r.id></td><td><? r.name></td><td><? r.email></td><td><? r.amount></td></tr>
</dbquery></table></body></html>
PAGE
  done
done
hello='<html><body><p>Hello from a page that needs no database.</p></body></html>'
printf '%s\n' "$hello" > "$work/site/sqlite/hello.kvx"
printf '%s\n' "$hello" > "$work/site/plain/hello.kvx"
cat > "$work/php/rows.php" <<'PAGE'
<html><body><table>
<?php
$n = (int)$_GET['n'];
$options = isset($_GET['persistent']) ? [PDO::ATTR_PERSISTENT => true] : [];
$db = $_GET['db'] === 'pg' ? new PDO('pgsql:host=' . getenv('PG_SOCKET') . ';dbname=korvex;user=korvex', null, null, $options)
                           : new PDO('sqlite:' . getenv('ROWS_DB'), null, null, $options);
foreach ($db->query("SELECT id, name, email, amount FROM people ORDER BY id LIMIT $n") as $r) { ?>
<tr><td><?= htmlspecialchars($r['id']) ?></td><td><?= htmlspecialchars($r['name']) ?></td><td><?= htmlspecialchars($r['email']) ?></td><td><?= htmlspecialchars(sprintf('%f', $r['amount'])) ?></td></tr>
<?php } ?></table></body></html>
PAGE

ODBCINI="$work/home/odbc.ini" start_korvex korvex
php_port=$(free_port)
ROWS_DB="$work/rows.db" PG_SOCKET="$pg" php -S "127.0.0.1:$php_port" -t "$work/php" > "$work/php.out" 2>&1 &
track $!
wait_port "$php_port"

korvex_url() { echo "http://127.0.0.1:$korvex_port/$1"; }
php_url() { echo "http://127.0.0.1:$php_port/rows.php?$1"; }
# check URL ROWS: the page prints that many rows, the last of them right.
check() {
  page=$(curl -sf "$1") || { echo "no page at $1"; exit 1; }
  [ "$(printf '%s' "$page" | grep -c '<tr>' || true)" = "$2" ] || { echo "$1 did not print $2 rows:"; printf '%s\n' "$page" | head; exit 1; }
  printf '%s' "$page" | grep -q "<td>$2</td><td>Person $2</td><td>person$2@example.org</td><td>" ||
    { echo "$1 printed other rows:"; printf '%s\n' "$page" | tail -3; exit 1; }
}

echo "database pages, requests/s: ${clients:-4} ab processes of $connections connections, ${seconds}s each"
printf '%-22s %10s %10s %10s %12s %10s %12s\n' page korvex "(no pool)" "php PDO" "PDO persist" "vs PDO" "vs persist"
for db in sqlite pg; do
  for n in 20 1000; do
    # The first request of a page compiles it and redirects.
    for dir in "$db" "${db}nopool"; do curl -s -o /dev/null "$(korvex_url "$dir/rows$n.kvx")"; check "$(korvex_url "$dir/rows$n.kvx")" "$n"; done
    check "$(php_url "db=$db&n=$n")" "$n"
    check "$(php_url "db=$db&n=$n&persistent=1")" "$n"
    k=$(rate "$(korvex_url "$db/rows$n.kvx")")
    kn=$(rate "$(korvex_url "${db}nopool/rows$n.kvx")")
    p=$(rate "$(php_url "db=$db&n=$n")")
    pp=$(rate "$(php_url "db=$db&n=$n&persistent=1")")
    name=$([ "$db" = pg ] && echo PostgreSQL || echo SQLite)
    printf '%-22s %10s %10s %10s %12s %10s %12s\n' "$name, $n rows" "$k" "$kn" "$p" "$pp" "$(ratio "$k" "$p")" "$(ratio "$k" "$pp")"
  done
done

for dir in sqlite plain; do curl -s -o /dev/null "$(korvex_url "$dir/hello.kvx")"; done
# Measured alternately, the better of two runs each: the two differ by less
# than the order of measuring them.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }
without=$(rate "$(korvex_url plain/hello.kvx)")
with=$(rate "$(korvex_url sqlite/hello.kvx)")
without=$(best "$without" "$(rate "$(korvex_url plain/hello.kvx)")")
with=$(best "$with" "$(rate "$(korvex_url sqlite/hello.kvx)")")
echo "a page running no statement: $with requests/s with a data source set, $without without; ratio $(ratio "$with" "$without")"
