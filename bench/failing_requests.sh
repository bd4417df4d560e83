#!/bin/sh
# Sends many requests to pages that fail -- a run-time error, a syntax error,
# a missing file, a page whose _stdOnError answers, one whose _stdOnError
# fails itself, and a client that resets the connection -- to zumbreld
# --headless, and prints the server's resident size (VmRSS) and its open
# descriptors before and after. Needs build/bin (scripts/run.sh builds it)
# and python3.
#   bench/failing_requests.sh [requests]
set -eu
cd "$(dirname "$0")/.."
requests=${1:-10000}
. bench/lib.sh
make_work
mkdir -p "$work/site" "$work/home" "$work/debug"
# Visitors (not allowed to debug) get the transient page; every error writes
# a debug file and a log line.
cat > "$work/home/korvex.ini" <<INI
errorlog=$work/error.log
debugip=10.9.9.9
debugdir=$work/debug
INI
printf '%s' 'before <? nothing> after' > "$work/site/runtime.kvx"
printf '%s' '<if a>never closed' > "$work/site/syntax.kvx"
printf '%s' '<def _stdOnError e>Sorry: <? e.Message><return true></def><? nothing>' > "$work/site/handled.kvx"
printf '%s' '<def _stdOnError e><? alsoNothing></def><? nothing>' > "$work/site/failing.kvx"
printf '%s' "<let i = 0><while i < 200><? \"$(printf '%0100d' 0)\"><let i = i + 1></while>" > "$work/site/big.kvx"

start_korvex korvex

# requests: GET each page in turn; a page name with a leading "!" is sent
# and the connection reset at once. Prints the count of each status line.
send_requests() {
  python3 - "$korvex_port" "$1" <<'PY'
import socket, struct, sys, collections
port, total = int(sys.argv[1]), int(sys.argv[2])
pages = ["/runtime.kvx?&", "/syntax.kvx", "/missing.kvx", "/handled.kvx?&", "/failing.kvx?&", "!/big.kvx?&"]
statuses = collections.Counter()
for n in range(total):
    page = pages[n % len(pages)]
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % page.lstrip("!")).encode())
    if page.startswith("!"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        statuses["reset by the client"] += 1
        continue
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    statuses[reply.split(b"\r\n", 1)[0].decode(errors="replace")] += 1
for line, count in sorted(statuses.items()):
    print("    %6d  %s" % (count, line))
PY
}

server_state() {
  rss=$(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$korvex_pid/status")
  fds=$(ls "/proc/$korvex_pid/fd" | wc -l)
  echo "  $1: VmRSS $rss, open descriptors $fds"
}

# The first request of each page compiles it; then a warm-up round.
for page in runtime handled failing big; do
  curl -s -o /dev/null "http://127.0.0.1:$korvex_port/$page.kvx"
done
send_requests 120 > /dev/null
echo "zumbreld --headless, $requests failing requests (6 kinds in turn)"
server_state before
start=$(date +%s.%N)
send_requests "$requests"
end=$(date +%s.%N)
sleep 0.2
server_state after
awk -v s="$start" -v e="$end" -v n="$requests" 'BEGIN { printf "  %.1f requests/s\n", n / (e - s) }'
echo "  error log lines: $(wc -l < "$work/error.log")"
