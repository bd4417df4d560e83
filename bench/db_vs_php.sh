#!/bin/sh
# Serves a page that reads 1000 rows from SQLite and prints them as a table,
# from korvex (<dbquery> through the SQLite ODBC driver) and from PHP's
# built-in server (PDO with pdo_sqlite) on the same database file, loads
# each with wrk in the same run and prints the request rates and their
# ratio. Needs build/bin (scripts/run.sh builds it) and the Debian packages
# wrk, sqlite3, libsqliteodbc, php-cli and php-sqlite3 (scripts/setup.sh).
#   bench/db_vs_php.sh [seconds] [connections]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-16}
. bench/lib.sh
make_work
mkdir -p "$work/site" "$work/php" "$work/home"

sqlite3 "$work/rows.db" <<'SQL'
CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), email VARCHAR(80), amount DOUBLE);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO people SELECT i, 'Person ' || i, 'person' || i || '@example.org', i * 1.25 FROM n;
SQL
cat > "$work/home/odbc.ini" <<INI
[benchrows]
Driver=SQLite3
Database=$work/rows.db
INI
cat > "$work/home/korvex.ini" <<INI
datasource=benchrows
INI

cat > "$work/site/rows.kvx" <<'PAGE'
<html><body><table>
<let SrvMax = 1000>
<dbquery r>SELECT id, name, email, amount FROM people ORDER BY id
<db row><tr><td><? r.id></td><td><? r.name></td><td><? r.email></td><td><? r.amount></td></tr>
</dbquery></table></body></html>
PAGE
cat > "$work/php/rows.php" <<'PAGE'
<html><body><table>
<?php $db = new PDO('sqlite:' . getenv('ROWS_DB'));
foreach ($db->query('SELECT id, name, email, amount FROM people ORDER BY id') as $r) { ?>
<tr><td><?= htmlspecialchars($r['id']) ?></td><td><?= htmlspecialchars($r['name']) ?></td><td><?= htmlspecialchars($r['email']) ?></td><td><?= htmlspecialchars(sprintf('%f', $r['amount'])) ?></td></tr>
<?php } ?></table></body></html>
PAGE

ODBCINI="$work/home/odbc.ini" start_korvex korvex
php_port=$(free_port)
ROWS_DB="$work/rows.db" php -S "127.0.0.1:$php_port" -t "$work/php" > "$work/php.out" 2>&1 &
track $!
wait_port "$php_port"

# The first request compiles the page and redirects; the benchmark measures runs.
curl -s -o /dev/null "http://127.0.0.1:$korvex_port/rows.kvx"
korvex_page=$(curl -sf "http://127.0.0.1:$korvex_port/rows.kvx")
php_page=$(curl -sf "http://127.0.0.1:$php_port/rows.php")
for page in "$korvex_page" "$php_page"; do
  rows=$(printf '%s' "$page" | grep -c '<tr>' || true)
  [ "$rows" = 1000 ] || { echo "a page did not print 1000 rows:"; printf '%s\n' "$page" | head -20; exit 1; }
done
printf '%s' "$korvex_page" | grep -q '<td>1000</td><td>Person 1000</td><td>person1000@example.org</td><td>1250.000000</td>' ||
  { echo "korvex printed other rows:"; printf '%s\n' "$korvex_page" | tail -5; exit 1; }
korvex_rate=$(rate "http://127.0.0.1:$korvex_port/rows.kvx")
php_rate=$(rate "http://127.0.0.1:$php_port/rows.php")
echo "page printing 1000 rows of SQLite as a table, ${connections} connections, ${seconds}s each"
echo "  korvex:  $korvex_rate requests/s"
echo "  php -S:  $php_rate requests/s"
echo "  ratio korvex/php: $(ratio "$korvex_rate" "$php_rate")"
