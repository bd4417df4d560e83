#!/bin/sh
# A site on one and on two app hosts: the hosts of the cluster test
# (tests/cluster/hosts.sh: lb, app1, app2, db in network namespaces), each
# app host's korvexd held to processors of its own, the same number for
# each; nginx, wrk and PostgreSQL on others. wrk in lb against a hello page
# and a session page (a session of 1000 per request, opened, changed and
# written back to PostgreSQL), first with app1 alone in the upstream, then
# with app1 and app2: requests/s and the ratio.
# Needs root, build/bin (a Release build, or KORVEX_BIN), wrk, nginx-light
# and postgresql (scripts/setup.sh).
#   bench/cluster.sh [seconds] [processors per app host]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-5}
per_host=${2:-1}
# Workers wait on the database for a session page: more of them than processors.
workers=$((4 * per_host))
connections=64
. bench/lib.sh
bin=$(cd "$bin" && pwd)
. tests/cluster/hosts.sh

make_work
site_source="$work/site-source"
mkdir -p "$site_source"
echo '<html><body><p>hello</p></body></html>' > "$site_source/hello.kvx"
cat > "$site_source/session.kvx" <<'PAGE'
<if _sessioniOpen(ff.key, "bench")><let closing = _sessioniClose("bench")><else><let se.n = 0><let made = _sessioniCreate(ff.key, "bench")></if><let se.n = se.n + 1><html><body><p><? se.n></p></body></html>
PAGE
cat > "$work/keys.lua" <<'LUA'
request = function()
  return wrk.format("GET", "/session.kvx?key=k" .. math.random(1, 1000))
end
LUA

# Processors: app1 and app2 get $per_host each, PostgreSQL three, nginx
# and wrk the rest of the machine.
app2_first=$per_host
db_first=$((2 * per_host))
lb_first=$((db_first + 3))
last=$(($(nproc) - 1))
[ "$lb_first" -lt "$last" ] || { echo "cluster: needs more than $((lb_first + 1)) processors"; exit 1; }
db_cpus="$db_first-$((lb_first - 1))"
lb_cpus="$lb_first-$last"

make_hosts lb app1 app2 db
start_db
app_cpus="0-$((app2_first - 1))" start_app app1 --workers "$workers"
app_cpus="$app2_first-$((db_first - 1))" start_app app2 --workers "$workers"

# cluster_rate PATH [SCRIPT]: requests/s of wrk in lb.
cluster_rate() {
  on lb taskset -c "$lb_cpus" wrk -t4 -c"$connections" -d"${seconds}s" ${2:+-s "$2"} "http://$(address_of lb)$1" |
    awk '/^Requests\/sec/ {print $2}'
}

# measure APP...: nginx before these app hosts; sets hello and session.
measure() {
  lb_access_log=off lb_workers=6 start_lb "$@"
  lb_pid=${cluster_pids##* }
  # Every worker warm, every session made.
  cluster_rate /hello.kvx > /dev/null
  cluster_rate /session.kvx "$work/keys.lua" > /dev/null
  hello=$(cluster_rate /hello.kvx)
  session=$(cluster_rate /session.kvx "$work/keys.lua")
  kill -QUIT "$lb_pid"
  wait "$lb_pid" 2>/dev/null || true
  cluster_pids=${cluster_pids% *}
}

measure app1
hello_one=$hello session_one=$session
measure app1 app2
echo "korvexd with $workers workers on $per_host processors per app host, wrk -c$connections for ${seconds}s each (requests/s):"
printf '%-10s %12s %12s %8s\n' page "one host" "two hosts" ratio
printf '%-10s %12s %12s %8s\n' hello "$hello_one" "$hello" "$(ratio "$hello" "$hello_one")"
printf '%-10s %12s %12s %8s\n' session "$session_one" "$session" "$(ratio "$session" "$session_one")"
