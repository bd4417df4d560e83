#!/bin/sh
# korvexd's workers over a million requests through nginx, half of them on
# upstream connections nginx keeps and half on one-shot ones, with workers
# recycled every --max-requests and the settings reloaded (HUP) once a
# minute: every answer's status, every failed request, and after every
# round the master's and the workers' resident memory and open descriptors,
# which must stay flat. The pages take the paths a real site takes: a plain
# page, a session written and read, a SQLite query, a run-time error
# answered with the error page, and a form POST.
# Needs build/bin (a Release build), wrk, nginx-light and libsqliteodbc.
#   [connections=N] bench/korvexd_soak.sh [requests] [max-requests] [hup-seconds]
# max-requests 0 recycles no worker (their own memory then shows over time).
# N client connections on each of the two front ports (4 unless set).
set -eu
cd "$(dirname "$0")/.."
total=${1:-1000000}
max_requests=${2:-1000}
hup_every=${3:-60}
. bench/lib.sh
make_work soak
chmod 755 "$work"
mkdir -p "$work/site" "$work/home" "$work/sessions" "$work/nginx"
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
# Counts the answers by status; a POST with "post" after --. wrk's own
# summary gives the requests that failed.
cat > "$work/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  statuses = {}
  if args[1] == "post" then
    wrk.method = "POST"
    wrk.body = "a=1&b=" .. string.rep("y", 2000)
    wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  end
end
function response(status) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary)
  local e = summary.errors
  io.write(string.format("requests %d failed %d\n", summary.requests, e.connect + e.read + e.write + e.timeout))
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("statuses")) do io.write(string.format("status %d %d\n", status, n)) end
  end
end
LUA

# The same site twice: on $kept_http over upstream connections nginx keeps,
# on $once_http over a new connection a request.
kept_http=$(free_port)
once_http=$(free_port)
status=$(free_port)
recycle=""
[ "$max_requests" = 0 ] || recycle="--max-requests $max_requests"
ODBCINI="$work/home/odbc.ini" "$bin/korvexd" --home "$work/home" --docroot "$work/site" \
  --listen "unix:$work/korvexd.sock" --workers 2 $recycle --status "127.0.0.1:$status" \
  > "$work/korvexd.out" 2> "$work/korvexd.err" &
korvexd_pid=$!
track $korvexd_pid
for _ in $(seq 50); do [ -S "$work/korvexd.sock" ] && break; sleep 0.1; done
chmod 666 "$work/korvexd.sock"
{ [ "$(id -u)" = 0 ] && echo "user root;"; nginx_head; cat <<CONF
  upstream kept { server unix:$work/korvexd.sock; keepalive 2; }
  upstream once { server unix:$work/korvexd.sock; }
  server {
    listen 127.0.0.1:$kept_http;
    root $work/site;
    location ~ \.kvx\$ { fastcgi_pass kept; fastcgi_keep_conn on; include fastcgi.conf; }
  }
  server {
    listen 127.0.0.1:$once_http;
    root $work/site;
    location ~ \.kvx\$ { fastcgi_pass once; include fastcgi.conf; }
  }
}
CONF
} > "$work/nginx/nginx.conf"
cp /etc/nginx/fastcgi.conf "$work/nginx/"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
track $!
wait_port "$kept_http"
wait_port "$once_http"
# Compiled by the first request; the second shows what the rounds get, and
# its status is the one every answer of the page must have.
pages="hello session db error form"
printf 'answers:'
for page in $pages; do
  form=""
  [ "$page" = form ] && form="-d a=1&b=yy"
  curl -s -o /dev/null $form "http://127.0.0.1:$kept_http/$page.kvx"
  code=$(curl -s -o "$work/answer" -w '%{http_code}' $form "http://127.0.0.1:$kept_http/$page.kvx")
  eval "expect_$page=$code"
  printf ' %s %s %s' "$page" "$code" "$(tr -s '\n' ' ' < "$work/answer" | cut -c1-24)"
done
echo

# One HUP every $hup_every seconds; the loop ends with the master.
( while sleep "$hup_every" && kill -HUP "$korvexd_pid" 2>/dev/null; do echo hup >> "$work/hups"; done ) &
track $!

# status_of EXPRESSION: a Python expression over s, the status endpoint's answer.
status_of() { curl -s "http://127.0.0.1:$status/status" | python3 -c "import json, sys; s = json.load(sys.stdin); print($1)"; }
workers() { status_of '" ".join(str(w["pid"]) for w in s["workers"])'; }
# resident kB and open descriptors of PID
usage() { printf '%s/%s' "$(awk '/^VmRSS/ {print $2}' /proc/"$1"/status 2>/dev/null)" "$(ls /proc/"$1"/fd 2>/dev/null | wc -l)"; }
sample() {
  printf 'master %s  workers' "$(usage "$korvexd_pid")"
  for pid in $(workers); do printf ' %s' "$(usage "$pid")"; done
}
echo "korvexd, 2 workers, ${recycle:+recycled every $max_requests requests, }HUP every ${hup_every}s, behind nginx"
echo "(kept and one-shot upstream connections at once), $total requests over five pages"
printf '%10s %9s %6s %s\n' requests failed hups "resident kB / descriptors"
printf '%10s %9s %6s %s\n' 0 0 0 "$(sample)"
: > "$work/counts"
done_requests=0
failed=0
hups=0
# Rounds until $total requests are answered and a HUP has come among them.
while [ "$done_requests" -lt "$total" ] || [ "$hups" = 0 ]; do
  for page in $pages; do
    post=""
    [ "$page" = form ] && post="-- post"
    runs=""
    for port in $kept_http $once_http; do
      wrk -t2 -c"${connections:-4}" -d1s -s "$work/count.lua" "http://127.0.0.1:$port/$page.kvx" $post > "$work/wrk.$port" &
      runs="$runs $!"
    done
    wait $runs
    for port in $kept_http $once_http; do
      [ "$port" = "$kept_http" ] && via=kept || via=once
      awk -v page="$page" -v via="$via" '/^status / {print page, via, $2, $3}' "$work/wrk.$port" >> "$work/counts"
      set -- $(awk '/^requests / {print $2, $4}' "$work/wrk.$port")
      done_requests=$((done_requests + $1))
      failed=$((failed + $2))
    done
  done
  hups=$(cat "$work/hups" 2>/dev/null | wc -l)
  printf '%10s %9s %6s %s\n' "$done_requests" "$failed" "$hups" "$(sample)"
done
echo
echo "answers by page, upstream connection and status (expected: the status of the warm-up answer)"
awk '{n[$1 " " $2 " " $3] += $4} END {for (k in n) print k, n[k]}' "$work/counts" | sort |
  while read -r page via code n; do
    eval "want=\$expect_$page"
    [ "$code" = "$want" ] && mark="" || mark="  UNEXPECTED"
    printf '  %-8s %-5s %s %10s%s\n' "$page" "$via" "$code" "$n" "$mark"
  done | tee "$work/table"
echo "failed requests (connect, read, write, time-out): $failed"
echo "korvexd: $(status_of '"accepted %(accepted)s, restarts %(restarts)s, timeouts %(timeouts)s" % s'); HUPs sent: $hups"
echo "korvexd's standard error, by message:"
sed 's/[0-9][0-9]*/N/g' "$work/korvexd.err" | sort | uniq -c | sort -rn | head -20
echo "nginx's error log, by message:"
sed 's/^[^]]*\] [0-9#]*: \*[0-9]* //; s/, client:.*//' "$work/nginx/error.log" | sort | uniq -c | sort -rn | head -20
# A failed request or an unexpected status fails the run.
[ "$failed" = 0 ] && ! grep -q UNEXPECTED "$work/table"
