#!/bin/sh
# Soak: sends a million requests (or the number given) with wrk to zumbreld
# --headless -- static files, pages, form posts, a multipart upload, pages
# that fail and missing files in turn -- while 50 idle connections come and go
# (some silent, some stopping in the middle of their head). Every 10 seconds
# it samples the server's resident size (VmRSS) and open descriptors, and at
# the end prints the first, the highest and the last sample, and how far the
# last is from the sample after warm-up (the aim: within 5 %). Needs
# build/bin (scripts/run.sh builds it), wrk and python3.
#   bench/soak.sh [requests] [connections]
set -eu
cd "$(dirname "$0")/.."
requests=${1:-1000000}
connections=${2:-8}
. bench/lib.sh
make_work soak
mkdir -p "$work/site" "$work/home" "$work/debug"
cat > "$work/home/korvex.ini" <<INI
errorlog=$work/error.log
debugip=10.9.9.9
debugdir=$work/debug
INI
head -c 4096 /dev/zero | tr '\0' 'k' > "$work/site/file.html"
printf '%s' '<html><body><let i = 0><while i < 20><? i> <let i = i + 1></while></body></html>' > "$work/site/page.kvx"
printf '%s' '<html><body>Hello <? ff.who></body></html>' > "$work/site/form.kvx"
printf '%s' 'before <? nothing> after' > "$work/site/failing.kvx"

start_korvex korvex --quiet 2> "$work/korvex.err"
# The first request of each page compiles it.
for page in page form failing; do curl -s -o /dev/null "http://127.0.0.1:$korvex_port/$page.kvx"; done

# The mix, one request after the other.
cat > "$work/mix.lua" <<LUA
local boundary = "soakboundary"
local upload = "--" .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="who"\r\n\r\nAnn\r\n--' .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="note"; filename="n.txt"\r\nContent-Type: text/plain\r\n\r\n' ..
  string.rep("n", 3000) .. "\r\n--" .. boundary .. "--\r\n"
local mix = {
  wrk.format("GET", "/file.html"),
  wrk.format("GET", "/page.kvx"),
  wrk.format("POST", "/form.kvx", {["Content-Type"] = "application/x-www-form-urlencoded"}, "who=Bob&note=" .. string.rep("x", 200)),
  wrk.format("GET", "/failing.kvx"),
  wrk.format("POST", "/form.kvx", {["Content-Type"] = "multipart/form-data; boundary=" .. boundary}, upload),
  wrk.format("GET", "/missing.html"),
}
local n = 0
request = function() n = n + 1; return mix[(n % #mix) + 1] end
LUA

# 50 idle connections: every second a fifth of them is replaced; half of the
# new ones send part of a head and then nothing.
python3 - "$korvex_port" > "$work/idle.out" 2>&1 <<'PY' &
import random, socket, sys, time
port = int(sys.argv[1])
def connect(n):
    s = socket.create_connection(("127.0.0.1", port))
    if n % 2:
        s.sendall(b"GET /file.html HTTP/1.0\r\nHost: soak\r\n")
    return s
idle = [connect(n) for n in range(50)]
n = 50
while True:
    time.sleep(1)
    for i in random.sample(range(50), 10):
        idle[i].close()
        idle[i] = connect(n)
        n += 1
PY
track $!

sample() {
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$korvex_pid/status")
  fds=$(ls "/proc/$korvex_pid/fd" | wc -l)
  echo "$rss $fds" >> "$work/samples"
}
sample
(
  while kill -0 "$korvex_pid" 2>/dev/null; do
    sleep 10
    sample
  done
) &
sampler_pid=$!
track $sampler_pid

# wrk runs for a time, not a count (pages end with the connection, which wrk
# counts as a read error but as a request all the same): a 10-second warm-up
# gives the rate, from which the next run's time follows; runs follow until
# the count is reached.
run_wrk() {
  wrk -t2 -c"$connections" -d"$1s" -s "$work/mix.lua" "http://127.0.0.1:$korvex_port/" > "$work/wrk.out" 2>&1 || true
  sed -n 's/^ *\([0-9]*\) requests in .*$/\1/p' "$work/wrk.out"
}
echo "zumbreld --headless: $requests requests, $connections wrk connections, 50 idle connections coming and going"
started=$(date +%s)
warm=$(run_wrk 10)
warm=${warm:-0}
total=$warm
last=$warm
seconds=10
while [ "$total" -lt "$requests" ]; do
  rate=$(( last / seconds > 0 ? last / seconds : 1 ))
  seconds=$(( (requests - total) / rate + 1 ))
  [ "$seconds" -ge 5 ] || seconds=5
  last=$(run_wrk "$seconds")
  [ "${last:-0}" -gt 0 ] || { echo "  wrk sent nothing:"; cat "$work/wrk.out"; break; }
  total=$((total + last))
done
ended=$(date +%s)
sample
kill "$sampler_pid" 2>/dev/null || true
echo "  $total requests in $((ended - started)) s (warm-up $warm); last run:"
sed -n 's/^\(Requests\/sec.*\)$/    \1/p; s/^ *\(Socket errors.*\)$/    \1/p; s/^ *\(Non-2xx.*\)$/    \1/p' "$work/wrk.out"
echo "  $(wc -l < "$work/samples") samples of VmRSS (kB) and open descriptors, one every 10 s"
awk '
  { rss[NR] = $1; fds[NR] = $2; if ($1 > maxrss) maxrss = $1; if ($2 > maxfds) maxfds = $2 }
  END {
    warm = NR >= 3 ? 3 : NR
    printf "  VmRSS kB:    first %d, after warm-up %d, max %d, last %d (last/after warm-up %+.1f %%)\n",
      rss[1], rss[warm], maxrss, rss[NR], 100 * (rss[NR] - rss[warm]) / rss[warm]
    printf "  descriptors: first %d, after warm-up %d, max %d, last %d\n", fds[1], fds[warm], maxfds, fds[NR]
  }' "$work/samples"
kill -0 "$korvex_pid" 2>/dev/null || { echo "zumbreld is gone:"; cat "$work/korvex.err"; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$korvex_port/file.html")
echo "  a request after the run: $status"
