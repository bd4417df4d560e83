#!/bin/sh
# Database pages over and over: 100k requests (or the number given) of a
# page that reads and writes SQLite and of one that does the same on
# PostgreSQL (a cluster of the run's own), through the connection pool,
# with every fifth request failing inside its transaction. Prints the
# server's memory (VmRSS) and open descriptors after each round, and the
# PostgreSQL backends the server holds: all of them flat once warm.
# Needs build/bin (a Release build) and the Debian packages wrk, sqlite3,
# libsqliteodbc, odbc-postgresql and postgresql (scripts/setup.sh).
#   bench/db_soak.sh [requests]
set -eu
cd "$(dirname "$0")/.."
requests=${1:-100000}
connections=8
. bench/lib.sh
make_work
mkdir -p "$work/site/sqlite" "$work/site/pg" "$work/home"

table="CREATE TABLE visits (id INTEGER, page VARCHAR(20));"
printf '%s\n' "$table" | sqlite3 "$work/visits.db"
start_postgres
printf '%s\n' "$table" | psql -q -h "$pg" -U korvex korvex
cat > "$work/home/odbc.ini" <<INI
[soaksqlite]
Driver=SQLite3
Database=$work/visits.db
Timeout=2000
[soakpg]
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so
Servername=$pg
Port=5432
Database=korvex
Username=korvex
CommLog=0
INI
cat > "$work/home/korvex.ini" <<INI
write=1
autocommit=0
[$work/site/sqlite]
datasource=soaksqlite
[$work/site/pg]
datasource=soakpg
INI
for dir in sqlite pg; do
  cat > "$work/site/$dir/page.kvx" <<'PAGE'
<dbupdate>INSERT INTO visits VALUES (1, 'page')</dbupdate>
<dbquery v>SELECT count(*) AS n FROM visits<db row><p><? v.n> visits</p></dbquery>
<if isdecl(ff.fail)>
<? nosuch.field>
</if>
PAGE
done
cat > "$work/mix.lua" <<'LUA'
counter = 0
request = function()
  counter = counter + 1
  local dir = (counter % 2 == 0) and "pg" or "sqlite"
  local fail = (counter % 5 == 0) and "?fail=1" or ""
  return wrk.format("GET", "/" .. dir .. "/page.kvx" .. fail)
end
LUA

ODBCINI="$work/home/odbc.ini" start_korvex korvex --quiet
for dir in sqlite pg; do curl -s -o /dev/null "http://127.0.0.1:$korvex_port/$dir/page.kvx"; curl -s "http://127.0.0.1:$korvex_port/$dir/page.kvx" | grep -q visits || { echo "the $dir page did not run:"; curl -s "http://127.0.0.1:$korvex_port/$dir/page.kvx" | head -20; exit 1; }; done
backends() { psql -At -h "$pg" -U korvex korvex -c "select count(*) from pg_stat_activity where backend_type = 'client backend' and pid <> pg_backend_pid()"; }
sample() {
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$korvex_pid/status")
  fds=$(ls "/proc/$korvex_pid/fd" | wc -l)
  echo "  $1: VmRSS $rss kB, descriptors $fds, PostgreSQL backends $(backends)"
}
echo "zumbreld --headless: $requests database pages (SQLite and PostgreSQL, one in five failing), $connections connections"
sample "start"
total=0
round=1
while [ "$total" -lt "$requests" ]; do
  done_now=$(wrk -t1 -c"$connections" -d5s -s "$work/mix.lua" "http://127.0.0.1:$korvex_port/" 2>&1 |
    sed -n 's/^ *\([0-9]*\) requests in .*$/\1/p')
  [ "${done_now:-0}" -gt 0 ] || { echo "  wrk sent nothing"; break; }
  total=$((total + done_now))
  sample "after $total requests"
  round=$((round + 1))
done
echo "  rows written: SQLite $(sqlite3 "$work/visits.db" 'select count(*) from visits'), PostgreSQL $(psql -At -h "$pg" -U korvex korvex -c 'select count(*) from visits')"
