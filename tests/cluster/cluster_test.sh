#!/bin/sh
# A site on two app hosts behind one nginx, sessions and one table in one
# PostgreSQL (hosts.sh). 32 clients post increments, each a row of its own
# and one more in the client's session, while something goes away: app1's
# master and workers are killed with SIGKILL; in a second run on fresh
# hosts app1's link is cut with nftables; in a third the database's link is
# cut for 5 s. Every request answered 200 must be committed once, every one
# answered with an error must have left nothing, every session's counter
# must equal its rows (the page commits at its end, and the session, kept in
# the page's database, in the same transaction), and every session must
# still be found.
#
#   sh tests/cluster/cluster_test.sh BIN [RUN...]   (as root; BIN holds korvexd and kvxcheck;
#                                                  RUN: killed, cut, dbcut; all three unless named)
set -eu
bin=$(cd "$1" && pwd)
shift
runs="$*"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/hosts.sh"

make_work
site_source="$work/site-source"
mkdir -p "$site_source"
# Each request: the visitor's session (made on the first), and with add=1
# one more in it and the request's row in the table; prints whether the
# session was found and its counter, and with add=0 the ids of the
# visitor's rows. The page's work is committed when it ends.
cat > "$site_source/count.kvx" <<'PAGE'
<if _sessioniOpen(ff.key, "count")><let found = "found"><let closing = _sessioniClose("count")><else><let found = "new"><let se.n = 0><let made = _sessioniCreate(ff.key, "count")></if><if ff.add == "1"><let se.n = se.n + 1><dbupdate>INSERT INTO done (id, key) VALUES (<? ff.id hstv>, <? ff.key hstv>)</dbupdate></if><? found> <? se.n><if ff.add == "0"><dbquery t>SELECT coalesce(string_agg(id, ' '), '') AS ids FROM done WHERE key = <? ff.key quoted><db row> <? t.ids></dbquery></if>
PAGE
echo "autocommit=0" > "$site_source/korvex.ini"

# run NAME: fresh hosts, one run of the clients: app1 killed (NAME killed)
# or cut off (NAME cut) 3 s into 8, or the database cut off 2 s into 14 for
# 5 s (NAME dbcut).
run() {
  name=$1
  make_hosts lb app1 app2 db
  start_db
  sql "CREATE TABLE done (id text PRIMARY KEY, key text NOT NULL)"
  start_app app1 --workers 4
  start_app app2 --workers 4
  start_lb app1 app2
  timing="--seconds 8 --break-at 3"
  mend=""
  dead="--dead $(address_of app1):9000"
  case $name in
  killed) break_command="kill -KILL \$(cat /proc/$app1_pid/task/$app1_pid/children) $app1_pid" ;;
  cut) break_command="ip netns exec $(ns app1) nft -f $here/cut.nft" ;;
  dbcut)
    break_command="ip netns exec $(ns db) nft -f $here/cut.nft"
    mend="ip netns exec $(ns db) nft delete table inet cut"
    timing="--seconds 14 --break-at 2"
    dead=""
    ;;
  esac
  status=0
  on lb python3 "$here/clients.py" --host "$(address_of lb)" --clients 32 $timing \
    --break-command "$break_command" ${mend:+--mend-after 5 --mend-command "$mend"} \
    --access-log "$work/lb/access.log" $dead --name "$name" || status=$?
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
for name in ${runs:-killed cut dbcut}; do
  if [ "$name" != killed ] && ! command -v nft >/dev/null; then
    echo "$name: skipped: nftables is not installed (scripts/setup.sh installs it)"
    continue
  fi
  run "$name" || failed=1
done
exit $failed
