#!/bin/sh
# A request that opens a session holding a 1000-field tuple, reads it,
# changes one field and writes it back: korvex's session files next to PHP's
# file sessions with the same data, loaded with ab (bench/lib.sh) in the same run. Prints
# both request rates, their ratio and the size of each session file.
# Needs build/bin (scripts/run.sh builds it) and the Debian packages apache2-utils and
# php-cli (scripts/setup.sh).
#   bench/session_vs_php.sh [seconds] [connections]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-8}
. bench/lib.sh
make_work
mkdir -p "$work/site" "$work/php" "$work/home" "$work/sessions" "$work/phpsessions"

cat > "$work/home/korvex.ini" <<INI
sessiondir=$work/sessions
INI
cat > "$work/site/create.kvx" <<'PAGE'
<let se.data = emptytuple><let i = 0><while i < 1000><let se.data["f" + i] = i><let i = i + 1></while>
<? _sessioniCreate("bench", "app")>
PAGE
cat > "$work/site/count.kvx" <<'PAGE'
<if _sessioniOpen("bench", "app")><let se.data.f500 = se.data.f500 + 1><? se.data.f500><let closed = _sessioniClose("app")></if>
PAGE
cat > "$work/php/count.php" <<'PAGE'
<?php session_id('bench'); session_start();
if (!isset($_SESSION['data'])) { $_SESSION['data'] = []; for ($i = 0; $i < 1000; $i++) $_SESSION['data']["f$i"] = $i; }
$_SESSION['data']['f500']++; echo $_SESSION['data']['f500']; session_write_close();
PAGE

start_korvex korvex
php_port=$(free_port)
php -d session.save_path="$work/phpsessions" -S "127.0.0.1:$php_port" -t "$work/php" > "$work/php.out" 2>&1 &
track $!
wait_port "$php_port"

# The first request of a page compiles it and redirects.
k="http://127.0.0.1:$korvex_port"
curl -s -o /dev/null "$k/create.kvx"; curl -s -o /dev/null "$k/create.kvx"
curl -s -o /dev/null "$k/count.kvx"
first=$(curl -sf "$k/count.kvx" | tr -d '\n')
[ "$first" = 501 ] || { echo "korvex did not count in its session: '$first'"; exit 1; }
[ "$(curl -sf "http://127.0.0.1:$php_port/count.php")" = 501 ] || { echo "php did not count in its session"; exit 1; }

korvex_rate=$(rate "$k/count.kvx")
php_rate=$(rate "http://127.0.0.1:$php_port/count.php")
echo "open a session of a 1000-field tuple, change one field, write it back; ${connections} connections, ${seconds}s each"
echo "  korvex:  $korvex_rate requests/s (session file $(stat -c %s "$work/sessions/bench") bytes)"
echo "  php -S:  $php_rate requests/s (session file $(stat -c %s "$work/phpsessions/sess_bench") bytes)"
echo "  ratio korvex/php: $(ratio "$korvex_rate" "$php_rate")"
