#!/bin/sh
# A site on two app hosts behind one nginx, sessions and one table in one
# PostgreSQL (hosts.sh). 32 clients post increments while app1 goes away:
# first its master and workers are killed with SIGKILL, then, in a second
# run on fresh hosts, its link is cut with nftables. No acknowledged write
# may be lost, none counted twice beyond the requests whose outcome the
# clients could not know, and every session must still be found (by app2).
#
#   sh tests/cluster/cluster_test.sh BIN   (as root; BIN holds korvexd and kvxcheck)
set -eu
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/hosts.sh"

make_work
site_source="$work/site-source"
mkdir -p "$site_source"
# Each request: the visitor's session (made on the first), and with add=1
# one more in it and in the table; prints whether the session was found,
# its counter and the table's.
cat > "$site_source/count.kvx" <<'PAGE'
<if _sessioniOpen(ff.key, "count")><let found = "found"><let closing = _sessioniClose("count")><else><let found = "new"><let se.n = 0><let made = _sessioniCreate(ff.key, "count")></if><if ff.add == "1"><let se.n = se.n + 1><dbupdate>UPDATE counter SET n = n + 1</dbupdate></if><dbquery t>SELECT n FROM counter<db row><? found> <? se.n> <? t.n></dbquery>
PAGE

# run NAME: fresh hosts, one run of the clients; halfway app1 is killed
# (NAME killed) or cut off (NAME cut).
run() {
  name=$1
  make_hosts lb app1 app2 db
  start_db
  sql "CREATE TABLE counter (n integer NOT NULL); INSERT INTO counter VALUES (0)"
  start_app app1 --workers 4
  start_app app2 --workers 4
  start_lb app1 app2
  case $name in
  killed) break_command="kill -KILL \$(cat /proc/$app1_pid/task/$app1_pid/children) $app1_pid" ;;
  cut) break_command="ip netns exec $(ns app1) nft -f $here/cut.nft" ;;
  esac
  status=0
  on lb python3 "$here/clients.py" --host "$(address_of lb)" --clients 32 --seconds 8 --break-at 3 \
    --break-command "$break_command" --access-log "$work/lb/access.log" --dead "$(address_of app1):9000" \
    --name "$name" || status=$?
  echo "$name: records in the session table: $(sql 'SELECT count(*) FROM korvex_sessions')"
  remove_hosts
  return $status
}

# The hosts of one run go; the work directory stays for the next.
remove_hosts() {
  for pid in $cluster_pids; do kill -KILL $(processes_of "$pid") 2>/dev/null || true; done
  for pid in $cluster_pids; do wait "$pid" 2>/dev/null || true; done
  cluster_pids=""
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/db/data" -m immediate -w stop >/dev/null 2>&1 || true
  for host in $hosts_made; do ip netns del "$(ns "$host")" 2>/dev/null || true; done
  hosts_made=""
  umount "$work/site" 2>/dev/null || true
  rm -rf "$work/db" "$work/lb" "$work/app1" "$work/app2" "$work/site"
}

failed=0
run killed || failed=1
if command -v nft >/dev/null; then
  run cut || failed=1
else
  echo "cut: skipped: nftables is not installed (scripts/setup.sh installs it)"
fi
exit $failed
