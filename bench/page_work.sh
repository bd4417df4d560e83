#!/bin/sh
# What a page's own work costs behind nginx, where the interpreter and not
# the connection is the bottleneck: one korvexd worker against one php-fpm
# child, the 50-row table page and the 1000-call page beside the hello page.
# Two fronts, each for both peers in turn:
#   snippet  fastcgi_pass straight to the socket, a new upstream connection
#            per request, as Debian's snippets/fastcgi-php.conf runs php-fpm
#   kept     upstream keepalive of 1 (no more kept connections than children)
# For each front and page, wrk -t1 -c4 for SECONDS, the peers alternating,
# ROUNDS rounds: the median requests/s, and the page's work, its time per
# request less the hello page's, in microseconds.
# Needs build/bin (a Release build) and the Debian packages wrk, nginx and
# php-fpm (scripts/setup.sh).
#   bench/page_work.sh [seconds] [rounds]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-5}
rounds=${2:-3}
. bench/lib.sh
make_work work
chmod 755 "$work"
mkdir -p "$work/site" "$work/php" "$work/home" "$work/nginx"
write_work_pages
: > "$work/home/korvex.ini"

"$bin/korvexd" --home "$work/home" --docroot "$work/site" --listen "unix:$work/korvexd.sock" \
  --workers 1 > "$work/korvexd.out" 2> "$work/korvexd.err" &
track $!
start_phpfpm 1
track "$fpm_pid"
for _ in $(seq 50); do [ -S "$work/korvexd.sock" ] && [ -S "$work/php-fpm.sock" ] && break; sleep 0.1; done
chmod 666 "$work/korvexd.sock"

korvex_snippet=$(free_port)
php_snippet=$(free_port)
korvex_kept=$(free_port)
php_kept=$(free_port)
{ [ "$(id -u)" = 0 ] && echo "user root;"; nginx_head; cat <<CONF
  upstream korvexd { server unix:$work/korvexd.sock; keepalive 1; }
  upstream phpfpm { server unix:$work/php-fpm.sock; keepalive 1; }
  server { listen 127.0.0.1:$korvex_snippet; root $work/site;
    location ~ \.kvx\$ { fastcgi_pass unix:$work/korvexd.sock; include fastcgi.conf; } }
  server { listen 127.0.0.1:$php_snippet; root $work/php;
    location ~ \.php\$ { include snippets/fastcgi-php.conf; fastcgi_pass unix:$work/php-fpm.sock; } }
  server { listen 127.0.0.1:$korvex_kept; root $work/site;
    location ~ \.kvx\$ { fastcgi_pass korvexd; fastcgi_keep_conn on; include fastcgi.conf; } }
  server { listen 127.0.0.1:$php_kept; root $work/php;
    location ~ \.php\$ { include snippets/fastcgi-php.conf; fastcgi_pass phpfpm; fastcgi_keep_conn on; } }
}
CONF
} > "$work/nginx/nginx.conf"
cp -r /etc/nginx/fastcgi.conf /etc/nginx/snippets "$work/nginx/"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
track $!
wait_port "$korvex_snippet"

# rps URL: requests per second; a failed or non-2xx answer stops the run.
rps() {
  wrk -t1 -c4 -d"${seconds}s" "$1" > "$work/wrk"
  if grep -q 'Non-2xx\|Socket errors' "$work/wrk"; then
    echo "wrk failed on $1:" >&2
    cat "$work/wrk" >&2
    exit 1
  fi
  awk '/^Requests\/sec/ {print $2}' "$work/wrk"
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for front in snippet kept; do
  eval "kport=\$korvex_$front pport=\$php_$front"
  for page in hello table calls; do
    curl -sf -o /dev/null "http://127.0.0.1:$kport/$page.kvx"
    curl -sf -o /dev/null "http://127.0.0.1:$pport/$page.php"
  done
  for round in $(seq "$rounds"); do
    for page in hello table calls; do
      if [ $((round % 2)) = 1 ]; then
        rps "http://127.0.0.1:$kport/$page.kvx" >> "$work/$front.$page.kvx"
        rps "http://127.0.0.1:$pport/$page.php" >> "$work/$front.$page.php"
      else
        rps "http://127.0.0.1:$pport/$page.php" >> "$work/$front.$page.php"
        rps "http://127.0.0.1:$kport/$page.kvx" >> "$work/$front.$page.kvx"
      fi
    done
  done
done

echo "one korvexd worker against one php-fpm child behind nginx, wrk -t1 -c4, ${seconds}s, medians of $rounds"
printf '%-8s %-6s %12s %12s %8s %12s %12s %8s\n' front page "korvex r/s" "php r/s" ratio \
  "korvex work" "php work" "work k/p"
for front in snippet kept; do
  kh=$(median < "$work/$front.hello.kvx")
  ph=$(median < "$work/$front.hello.php")
  for page in hello table calls; do
    k=$(median < "$work/$front.$page.kvx")
    p=$(median < "$work/$front.$page.php")
    awk -v f="$front" -v g="$page" -v k="$k" -v p="$p" -v kh="$kh" -v ph="$ph" 'BEGIN {
      kw = 1e6 / k - 1e6 / kh; pw = 1e6 / p - 1e6 / ph
      printf "%-8s %-6s %12.0f %12.0f %8.2f %10.1fus %10.1fus %8s\n", f, g, k, p, k / p, kw, pw,
        g == "hello" ? "" : sprintf("%.2f", kw / pw) }'
  done
done
echo "ratio: korvex r/s / php-fpm r/s; work: time per request less the hello page's; work k/p at most 0.5 is the goal for the table"
