# A site on several machines, made of network namespaces on a bridge of
# their own (POSIX sh, run as root; no traffic leaves the machine):
#
#   lb    10.77.0.1   nginx, an upstream of the app hosts over TCP
#   app1  10.77.0.11  korvexd on :9000 allowing only lb, its own copy of the site
#   app2  10.77.0.12  the same
#   db    10.77.0.20  PostgreSQL over TCP, password authentication
#
# A script sources this file with $bin (the programs) and $site_source (a
# directory of pages) set, calls make_work and make_hosts, then start_db,
# start_app for each app host and start_lb. cleanup undoes all of it.

ns_prefix="kvx$$"
hosts_made=""
cluster_pids=""

# skip MESSAGE: the run cannot be made here (exit 77: ctest counts it skipped).
skip() { echo "cluster: skipped: $1"; exit 77; }

make_work() {
  [ "$(id -u)" = 0 ] || skip "it needs root (network namespaces)"
  command -v ip >/dev/null || skip "ip (iproute2) is not installed"
  work=$(mktemp -d /tmp/korvex-cluster-XXXXXX)
  chmod 755 "$work" # nginx's workers and PostgreSQL run as users of their own
  trap cleanup EXIT
  trap 'exit 1' INT TERM
}

# Every process started here goes, with its children (nginx's and
# korvexd's workers).
cleanup() {
  for pid in $cluster_pids; do kill -KILL $(processes_of "$pid") 2>/dev/null || true; done
  for pid in $cluster_pids; do wait "$pid" 2>/dev/null || true; done
  if [ -d "$work/db/data" ]; then
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/db/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  for host in $hosts_made; do ip netns del "$ns_prefix-$host" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

# ns HOST: the namespace's name; on HOST COMMAND...: runs there.
ns() { echo "$ns_prefix-$1"; }
on() { host=$1; shift; ip netns exec "$(ns "$host")" "$@"; }

address_of() {
  case $1 in lb) echo 10.77.0.1 ;; app1) echo 10.77.0.11 ;; app2) echo 10.77.0.12 ;; db) echo 10.77.0.20 ;; esac
}

# make_hosts HOST...: the bridge's namespace and one namespace per host,
# each with eth0 on the bridge.
make_hosts() {
  ip netns add "$(ns net)" 2>/dev/null || skip "network namespaces cannot be made here"
  hosts_made="net"
  ip -n "$(ns net)" link add br0 type bridge
  ip -n "$(ns net)" link set br0 up
  index=0
  for host in "$@"; do
    index=$((index + 1))
    ip netns add "$(ns "$host")"
    hosts_made="$hosts_made $host"
    ip link add eth0 netns "$(ns "$host")" type veth peer name "port$index" netns "$(ns net)" ||
      skip "virtual ethernet pairs cannot be made here"
    ip -n "$(ns net)" link set "port$index" master br0 up
    ip -n "$(ns "$host")" addr add "$(address_of "$host")/24" dev eth0
    ip -n "$(ns "$host")" link set eth0 up
    ip -n "$(ns "$host")" link set lo up
  done
}

# start_db: PostgreSQL in db (on the processors db_cpus, when set) over TCP with the role and database korvex
# and the password $password (scram-sha-256). The server notices a peer
# that went silent within a few seconds (keepalives), so a cut link lets go
# of its locks.
start_db() {
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  mkdir -p "$work/db"
  printf '%s\n' "$password" > "$work/db/password"
  chown -R postgres "$work/db"
  runuser -u postgres -- "$pg_bin/initdb" -D "$work/db/data" -U korvex --pwfile="$work/db/password" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C > "$work/db/initdb.log" 2>&1
  rm "$work/db/password"
  echo "host all all 10.77.0.0/24 scram-sha-256" >> "$work/db/data/pg_hba.conf"
  on db ${db_cpus:+taskset -c "$db_cpus"} runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/db/data" -l "$work/db/server.log" -w \
    -o "-c listen_addresses=$(address_of db) -k $work/db -c fsync=off -c max_connections=300 \
        -c tcp_keepalives_idle=2 -c tcp_keepalives_interval=1 -c tcp_keepalives_count=2 -c tcp_user_timeout=3000" \
    start > /dev/null
  on db runuser -u postgres -- "$pg_bin/createdb" -h "$work/db" -U korvex korvex
}

# sql STATEMENT: runs it in the database (as the server's own user, over its socket).
sql() { on db runuser -u postgres -- "$pg_bin/psql" -qtA -h "$work/db" -U korvex -d korvex -c "$1"; }

# start_app HOST [OPTION...]: korvexd in HOST with its own copy of the site,
# precompiled there, reaching the database over TCP with the password of
# its korvex.ini; sessions in the database. Each copy is mounted at the
# same path ($work/site), the path nginx names in SCRIPT_FILENAME.
start_app() {
  host=$1
  shift
  home="$work/$host/home"
  mkdir -p "$home" "$work/site"
  cp -r "$site_source" "$work/$host/site"
  cat > "$home/odbc.ini" <<INI
[kvx_cluster]
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so
Servername=$(address_of db)
Port=5432
Database=korvex
CommLog=0
INI
  cat > "$home/korvex.ini" <<INI
datasource=kvx_cluster
user=korvex
passwd=$password
write=on
sessionstore=odbc
sessiondsn=kvx_cluster
sessionuser=korvex
sessionpasswd=$password
sessiondir=/sessions
INI
  chmod 600 "$home/korvex.ini"
  ip netns exec "$(ns "$host")" ${app_cpus:+taskset -c "$app_cpus"} sh -c "mount --bind '$work/$host/site' '$work/site' &&
    '$bin/kvxcheck' --write --home '$home' '$work/site' > '$work/$host/kvxcheck.log' 2>&1 &&
    exec '$bin/korvexd' --home '$home' --docroot '$work/site' --listen $(address_of "$host"):9000 \
      --allow $(address_of lb) $*" > "$work/$host/korvexd.out" 2> "$work/$host/korvexd.err" &
  cluster_pids="$cluster_pids $!"
  eval "${host}_pid=\$!"
  for _ in $(seq 100); do grep -q '^listening on' "$work/$host/korvexd.out" 2>/dev/null && return; sleep 0.05; done
  echo "cluster: korvexd did not start in $host:"
  cat "$work/$host/kvxcheck.log" "$work/$host/korvexd.err" 2>/dev/null
  exit 1
}

# processes_of PID: the process and its children (a korvexd master and its workers).
processes_of() { echo "$1 $(cat /proc/"$1"/task/"$1"/children 2>/dev/null)"; }

# start_lb APP...: nginx in lb (lb_workers workers, 2 unless set), an
# upstream of the app hosts, every request's time, status and upstreams in
# $work/lb/access.log (lb_access_log=off: none). A request
# goes on a connection of its own: a worker that gives up a kept connection
# while nginx sends on it would cost a POST (never passed on again).
start_lb() {
  mkdir -p "$work/lb"
  cp -r "$site_source/." "$work/site/"
  servers=""
  for host in "$@"; do
    servers="$servers    server $(address_of "$host"):9000 max_fails=1 fail_timeout=10s;
"
  done
  cat > "$work/lb/nginx.conf" <<CONF
worker_processes ${lb_workers:-2};
daemon off;
pid $work/lb/nginx.pid;
error_log $work/lb/error.log;
events { worker_connections 4096; }
http {
  log_format cluster '\$msec \$request_time \$status "\$upstream_addr" "\$upstream_status"';
  access_log ${lb_access_log:-$work/lb/access.log cluster};
  client_body_temp_path $work/lb/body;
  fastcgi_temp_path $work/lb/fastcgi;
  upstream korvexd {
$servers    keepalive 8;
  }
  server {
    listen $(address_of lb):80;
    root $work/site;
    location ~* \\.kvx\$ {
      fastcgi_pass korvexd;
      fastcgi_keep_conn on;
      fastcgi_connect_timeout 1s;
      fastcgi_read_timeout 8s;
      fastcgi_next_upstream error timeout;
      include /etc/nginx/fastcgi.conf;
    }
  }
}
CONF
  ip netns exec "$(ns lb)" ${lb_cpus:+taskset -c "$lb_cpus"} nginx -c "$work/lb/nginx.conf" -p "$work/lb" &
  cluster_pids="$cluster_pids $!"
  for _ in $(seq 100); do
    on lb curl -s -o /dev/null "http://$(address_of lb)/" && return
    sleep 0.05
  done
  echo "cluster: nginx did not start:"
  cat "$work/lb/error.log"
  exit 1
}
