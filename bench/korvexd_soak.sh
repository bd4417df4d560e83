#!/bin/sh
# korvexd's workers over 100k requests through nginx: their resident memory
# and open descriptors after every round, which must stay flat. The pages
# take the paths a real site takes: a plain page, a session written and
# read, a SQLite query, a run-time error answered with the error page, and a
# form POST.
# Needs build/bin (a Release build), wrk, nginx-light and libsqliteodbc.
#   bench/korvexd_soak.sh [requests]
set -eu
cd "$(dirname "$0")/.."
total=${1:-100000}
. bench/lib.sh
make_work soak
chmod 755 "$work"
mkdir -p "$work/site" "$work/home" "$work/sessions"
sqlite3 "$work/soak.db" "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) INSERT INTO t SELECT i, 'row ' || i FROM n;"
printf '[soak]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nDatabase=%s/soak.db\n' "$work" > "$work/home/odbc.ini"
printf 'sessiondir=%s/sessions\ndatasource=soak\nerrorlog=%s/error.log\n' "$work" "$work" > "$work/home/korvex.ini"
echo 'hello' > "$work/site/hello.kvx"
cat > "$work/site/session.kvx" <<'PAGE'
<if !_sessioniOpen("soak", "k")><let se.n = 0><let made = _sessioniCreate("soak", "k")><else><let closing = _sessioniClose("k")></if>
<let se.n = se.n + 1><let se.text = "x" + se.n><? se.n>
PAGE
echo '<dbquery r>SELECT id, name FROM t ORDER BY id<db row><? r.id> <? r.name></dbquery>' > "$work/site/db.kvx"
echo '<let x = 1 / 0>' > "$work/site/error.kvx"
echo '<? ff.a><? ff.b>' > "$work/site/form.kvx"
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "a=1&b=" .. string.rep("y", 2000)
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

korvex_http=$(free_port)
status=$(free_port)
ODBCINI="$work/home/odbc.ini" "$bin/korvexd" --home "$work/home" --docroot "$work/site" \
  --listen "unix:$work/korvexd.sock" --workers 2 --status "127.0.0.1:$status" > "$work/korvexd.out" 2> "$work/korvexd.err" &
track $!
for _ in $(seq 50); do [ -S "$work/korvexd.sock" ] && break; sleep 0.1; done
chmod 666 "$work/korvexd.sock"
start_front 2
track "$nginx_pid"
# Compiled by the first request; the second shows what the rounds get.
printf 'answers:'
for page in hello session db error form; do
  curl -s -o /dev/null "http://127.0.0.1:$korvex_http/$page.kvx"
  printf ' %s %s' "$page" "$(curl -s "http://127.0.0.1:$korvex_http/$page.kvx" | tr -s '\n' ' ' | cut -c1-24)"
done
echo

workers() { curl -s "http://127.0.0.1:$status/status" | python3 -c 'import json, sys; print(" ".join(str(w["pid"]) for w in json.load(sys.stdin)["workers"]))'; }
# For every worker: resident kB and open descriptors.
sample() {
  for pid in $(workers); do
    printf ' %s:%skB/%sfd' "$pid" "$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)" "$(ls /proc/"$pid"/fd | wc -l)"
  done
}
echo "korvexd, 2 workers behind nginx, $total requests over five pages"
printf '%10s %-8s %s\n' requests "page" "worker: resident memory / descriptors"
printf '%10s %-8s %s\n' 0 "" "$(sample)"
done_requests=0
while [ "$done_requests" -lt "$total" ]; do
  for page in hello session db error form; do
    script=""
    [ "$page" = form ] && script="-s $work/post.lua"
    n=$(wrk -t2 -c4 -d1s $script "http://127.0.0.1:$korvex_http/$page.kvx" | awk '/requests in/ {print $1}')
    done_requests=$((done_requests + n))
    printf '%10s %-8s %s\n' "$done_requests" "$page" "$(sample)"
  done
done
restarts=$(curl -s "http://127.0.0.1:$status/status" | python3 -c 'import json, sys; print(json.load(sys.stdin)["restarts"])')
echo "restarts: $restarts"
