# What the bench scripts share (POSIX sh). A script runs set -eu, changes to
# the repository root and sources this file: . bench/lib.sh
# zumbreld is taken from build/bin, or from KORVEX_BIN when it is set.
bin=${KORVEX_BIN:-build/bin}
pids=""
cleanups=""

# make_work [name]: makes $work, a new folder /tmp/korvex-NAME-XXXXXX (NAME is
# bench unless given), and runs cleanup when the script ends.
make_work() {
  work=$(mktemp -d "/tmp/korvex-${1:-bench}-XXXXXX")
  trap cleanup EXIT INT TERM
}

# cleanup: stops the processes given to track one after the other, waiting
# for each (zumbreld writes its settings as it stops: before its home goes),
# and removes $work unless KEEP is set.
cleanup() {
  for pid in $pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  eval "$cleanups"
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

# track PID: cleanup stops PID.
track() { pids="$pids $1"; }

# at_cleanup COMMAND: cleanup runs COMMAND after stopping the processes.
at_cleanup() { cleanups="$cleanups $1;"; }

# free_port: prints a TCP port of 127.0.0.1 that nothing listens on.
free_port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }

# wait_port PORT: waits up to 5 s until a server answers on 127.0.0.1:PORT.
wait_port() {
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return; sleep 0.1; done
}

# start_korvex NAME [OPTION...]: starts zumbreld --headless with the options
# on a port of its choosing, serving $work/site with the home $work/home and
# writing to $work/NAME.out; once it listens, sets NAME_pid and NAME_port.
start_korvex() {
  name=$1
  shift
  "$bin/zumbreld" --headless "$@" --home "$work/home" --port 0 --docroot "$work/site" --access '*' > "$work/$name.out" &
  track $!
  eval "${name}_pid=\$!"
  for _ in $(seq 50); do grep -q '^listening on port' "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/$name.out")
  # What it wrote: NAME.out, and NAME.err where a script keeps its errors.
  [ -n "$port" ] || { echo "zumbreld did not start:"; cat "$work/$name".*; exit 1; }
  eval "${name}_port=\$port"
}

# nginx_head [PROCESSES]: prints the start of an nginx.conf with its files
# in $work/nginx, up to and with "http {" and its temporary paths.
nginx_head() {
  cat <<CONF
worker_processes ${1:-1};
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
CONF
}

# start_nginx: starts nginx serving $work/site -- one worker, keep-alive off,
# no access log -- with its files in $work/nginx; sets nginx_port once it
# answers.
start_nginx() {
  chmod 755 "$work"  # nginx workers read the site as www-data
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  { nginx_head; cat <<CONF
  server { listen 127.0.0.1:$nginx_port; root $work/site; }
}
CONF
  } > "$work/nginx/nginx.conf"
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  track $!
  wait_port "$nginx_port"
}

# start_front WORKERS [PROCESSES]: nginx (one worker process unless told)
# in front of $work/korvexd.sock on port $korvex_http and of
# $work/php-fpm.sock on $php_http (when set), with as many kept-alive
# upstream connections per process as each side has workers (a worker
# serves one connection at a time: more would wait behind a kept one); its
# files in $work/nginx; sets nginx_pid.
start_front() {
  mkdir -p "$work/nginx"
  { [ "$(id -u)" = 0 ] && echo "user root;"; nginx_head "${2:-1}"; cat <<CONF
  upstream korvexd { server unix:$work/korvexd.sock; keepalive $1; }
  upstream phpfpm { server unix:$work/php-fpm.sock; keepalive $1; }
  server {
    listen 127.0.0.1:$korvex_http;
    root $work/site;
    location ~ \.kvx\$ { fastcgi_pass korvexd; fastcgi_keep_conn on; include fastcgi.conf; }
  }
  server {
    listen 127.0.0.1:${php_http:-$(free_port)};
    root $work/php;
    location ~ \.php\$ { fastcgi_pass phpfpm; fastcgi_keep_conn on; include fastcgi.conf; }
  }
}
CONF
  } > "$work/nginx/nginx.conf"
  cp /etc/nginx/fastcgi.conf "$work/nginx/"
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  wait_port "$korvex_http"
}

# start_postgres: a PostgreSQL cluster of the run's own (scripts/postgres.sh)
# with the database and role korvex; sets pg, the directory of its socket,
# and removes it at cleanup.
start_postgres() {
  pg=$(mktemp -d /tmp/korvex-bench-pg.XXXXXX)
  at_cleanup "scripts/postgres.sh stop '$pg'"
  scripts/postgres.sh start "$pg"
}

# rate URL: the requests per second that $clients ab processes (4 unless
# set) reach together on URL, each with $connections connections, for
# $seconds seconds; a failed or non-2xx answer stops the script. Pages are
# answered with "Connection: close" and no length, so the client has to
# read each answer to its end. After every such answer wrk opens a second
# connection and closes it unused (half of the server's accepts read
# nothing), which kept both korvex and php -S near 14k r/s whatever the
# page did; ab opens one connection per request and reads it to the end.
# One ab process tops out near 25k r/s, hence several.
rate() {
  out="$work/ab"
  abs=""
  for i in $(seq "${clients:-4}"); do
    ab -q -c "$connections" -t "$seconds" -n 100000000 "$1" > "$out.$i" 2>&1 &
    abs="$abs $!"
  done
  for pid in $abs; do wait "$pid" || true; done
  awk '/^Complete requests:/ {done += $3} /^Failed requests:/ {failed += $3} /^Non-2xx responses:/ {bad += $3}
       /^Time taken for tests:/ {if ($5 > took) took = $5}
       END {if (took == 0 || failed + bad > 0) exit 1; printf "%.0f\n", done / took}' "$out".* ||
    { echo "ab failed on $1:" >&2; cat "$out".* >&2; exit 1; }
}

# ratio A B: prints A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# write_work_pages: the pages where the interpreter does the work, as korvex
# pages in $work/site and their PHP twins in $work/php: hello, a 50-row
# table of records, 1000 calls of a def.
write_work_pages() {
  echo '<html><body><p>hello</p></body></html>' > "$work/site/hello.kvx"
  echo '<html><body><p>hello</p></body></html>' > "$work/php/hello.php"
  cat > "$work/site/table.kvx" <<'PAGE'
<html><body>
<let rows = emptytuple><for i = 0, i < 50, i = i + 1><let rows["r" + i] = i * i></for>
<table><forin r, rows><tr><td><? rows[r]></td></tr>
</forin></table>
</body></html>
PAGE
  cat > "$work/php/table.php" <<'PAGE'
<html><body>
<?php $rows = []; for ($i = 0; $i < 50; $i = $i + 1) { $rows["r" . $i] = $i * $i; } ?>
<table><?php foreach ($rows as $r) { ?><tr><td><?= htmlspecialchars((string)$r) ?></td></tr>
<?php } ?></table>
</body></html>
PAGE
  cat > "$work/site/calls.kvx" <<'PAGE'
<html><body>
<def square n><return n * n></def>
<let total = 0><for i = 0, i < 1000, i = i + 1><let total = total + square(i)></for>
<p>Sum of squares: <? total></p>
</body></html>
PAGE
  cat > "$work/php/calls.php" <<'PAGE'
<html><body>
<?php function square($n) { return $n * $n; }
$total = 0; for ($i = 0; $i < 1000; $i = $i + 1) { $total = $total + square($i); } ?>
<p>Sum of squares: <?= $total ?></p>
</body></html>
PAGE
}

# start_phpfpm CHILDREN: php-fpm with CHILDREN children (pm = static) on
# $work/php-fpm.sock, its files in $work; sets fpm_pid.
start_phpfpm() {
  cat > "$work/php-fpm.conf" <<CONF
[global]
pid = $work/php-fpm.pid
error_log = $work/php-fpm.log
daemonize = no
[bench]
listen = $work/php-fpm.sock
listen.mode = 0666
pm = static
pm.max_children = $1
CONF
  php-fpm8.2 -R -y "$work/php-fpm.conf" &
  fpm_pid=$!
}
