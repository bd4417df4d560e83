#!/bin/sh
# korvex against its peers on one machine in one run, each pair measured
# alternately, and the six ratios (korvex advantage: above 1 is faster):
#   1. a 10M-round integer loop: korvex page vs lua5.4 and the php CLI
#   2. 10k string appends in a page vs the php CLI's .= (with start-up)
#   3. a page calling a two-parameter def 1000 times vs php -S
#   4. a page building a 50-row tuple and printing it as a table vs php -S
#   5. a page printing "hello" vs php -S
#   6. a 1 KB static file vs nginx (one worker, keep-alive off, neither
#      keeping an access log)
# and how close the hello page comes to korvex's own static file rate, both
# from the server that keeps no access log (the page's
# per-request work beside the kernel's).
# It also prints the time and the server's peak memory for 100k appends of
# 10 characters. Timed runs of a page are requests made with curl after the
# first request compiled it; request rates come from four ab processes of
# ten connections each (bench/lib.sh says why not wrk).
# Needs build/bin (a Release build) and the Debian packages apache2-utils, lua5.4,
# php-cli, nginx-light and curl (scripts/setup.sh).
#   bench/speed_vs_peers.sh [seconds per rate] [rounds of timed runs]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-5}
rounds=${2:-3}
connections=10  # of each ab process
. bench/lib.sh
make_work
mkdir -p "$work/site" "$work/php" "$work/home" "$work/cli"
echo "# the benchmark's global configuration: the defaults" > "$work/home/korvex.ini"
head -c 1024 /dev/zero | tr '\0' 'k' > "$work/site/file.html"

# ---- the programs, each in korvex and in its peers' languages
cat > "$work/site/loop.kvx" <<'PAGE'
<let s = 0><let i = 0><while i < 10000000><let s = s + i % 7><let i = i + 1></while><? s>
PAGE
cat > "$work/cli/loop.lua" <<'LUA'
local s = 0
local i = 0
while i < 10000000 do s = s + i % 7; i = i + 1 end
print(s)
LUA
cat > "$work/cli/loop.php" <<'PHP'
<?php $s = 0; $i = 0; while ($i < 10000000) { $s = $s + $i % 7; $i = $i + 1; } echo $s, "\n";
PHP
cat > "$work/site/append.kvx" <<'PAGE'
<let s = ""><let i = 0><while i < 10000><let s = s + i><let i = i + 1></while><? len(s)>
PAGE
cat > "$work/cli/append.php" <<'PHP'
<?php $s = ""; $i = 0; while ($i < 10000) { $s .= $i; $i = $i + 1; } echo strlen($s), "\n";
PHP
cat > "$work/site/append100k.kvx" <<'PAGE'
<let s = ""><let i = 0><while i < 100000><let s = s + "0123456789"><let i = i + 1></while><? len(s)>
PAGE
cat > "$work/site/calls.kvx" <<'PAGE'
<html><body>
<def add a b><return a + b></def>
<let total = 0><for i = 0, i < 1000, i = i + 1><let total = add(total, i)></for>
<p>Sum: <? total></p>
</body></html>
PAGE
cat > "$work/php/calls.php" <<'PAGE'
<html><body>
<?php function add($a, $b) { return $a + $b; }
$total = 0; for ($i = 0; $i < 1000; $i = $i + 1) { $total = add($total, $i); } ?>
<p>Sum: <?= $total ?></p>
</body></html>
PAGE
cat > "$work/site/table.kvx" <<'PAGE'
<html><body>
<let rows = emptytuple><for i = 0, i < 50, i = i + 1><let rows["r" + i] = i * i></for>
<table><forin r, rows><tr><td><? r></td><td><? rows[r]></td></tr>
</forin></table>
</body></html>
PAGE
cat > "$work/php/table.php" <<'PAGE'
<html><body>
<?php $rows = []; for ($i = 0; $i < 50; $i = $i + 1) { $rows["r" . $i] = $i * $i; } ?>
<table><?php $n = 0; foreach ($rows as $v) { ?><tr><td><?= $n ?></td><td><?= htmlspecialchars((string)$v) ?></td></tr>
<?php $n = $n + 1; } ?></table>
</body></html>
PAGE
printf 'hello\n' > "$work/site/hello.kvx"
printf '<?php echo "hello\\n";\n' > "$work/php/hello.php"

# ---- the servers
start_korvex korvex
korvex=http://127.0.0.1:$korvex_port
# Against nginx, which keeps no access log here, a server that keeps none
# either; php -S writes its log as korvex does.
start_korvex quiet --quiet
quiet=http://127.0.0.1:$quiet_port
php_port=$(free_port)
php -S "127.0.0.1:$php_port" -t "$work/php" > "$work/php.out" 2>&1 &
track $!
wait_port "$php_port"
php=http://127.0.0.1:$php_port
start_nginx
nginx=http://127.0.0.1:$nginx_port

# ---- measuring
now() { date +%s.%N; }
# Seconds of one command; the best of $rounds comes from the caller.
seconds_of() { start=$(now); "$@" > "$work/last.out"; end=$(now); awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
fetch() { curl -sf "$1"; }
# url expected-text: the first request compiles the page (and redirects)
check_page() {
  curl -s -o /dev/null "$1"
  curl -sf "$1" | grep -q "$2" || { echo "no \"$2\" from $1:"; curl -s "$1" | head -20; exit 1; }
}

check_page "$korvex/loop.kvx" 29999994
check_page "$korvex/append.kvx" 38890
check_page "$korvex/calls.kvx" 'Sum: 499500'
check_page "$korvex/table.kvx" '<td>49</td><td>2401</td>'
check_page "$korvex/hello.kvx" hello
check_page "$php/calls.php" 'Sum: 499500'
check_page "$php/table.php" '<td>49</td><td>2401</td>'
check_page "$php/hello.php" hello
[ "$(lua5.4 "$work/cli/loop.lua")" = 29999994 ] || { echo "lua5.4 did not run the loop"; exit 1; }
[ "$(php "$work/cli/loop.php")" = 29999994 ] || { echo "php did not run the loop"; exit 1; }
[ "$(php "$work/cli/append.php")" = 38890 ] || { echo "php did not run the appends"; exit 1; }
curl -sf "$quiet/file.html" | cmp -s - "$work/site/file.html" || { echo "korvex did not serve the file"; exit 1; }
curl -sf "$nginx/file.html" | cmp -s - "$work/site/file.html" || { echo "nginx did not serve the file"; exit 1; }

k_loop=""; lua_loop=""; php_loop=""; k_append=""; php_append=""
for _ in $(seq "$rounds"); do
  k_loop=$(min "$k_loop" "$(seconds_of fetch "$korvex/loop.kvx")")
  lua_loop=$(min "$lua_loop" "$(seconds_of lua5.4 "$work/cli/loop.lua")")
  php_loop=$(min "$php_loop" "$(seconds_of php "$work/cli/loop.php")")
  k_append=$(min "$k_append" "$(seconds_of fetch "$korvex/append.kvx")")
  php_append=$(min "$php_append" "$(seconds_of php "$work/cli/append.php")")
done
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$korvex_pid/status"; }
curl -s -o /dev/null "$korvex/append100k.kvx"  # compiles it
before_kb=$(hwm)
k_append100k=$(seconds_of curl -s "$korvex/append100k.kvx")
after_kb=$(hwm)
grep -q '^1000000' "$work/last.out" && append100k_result="$k_append100k s" ||
  append100k_result="failed ($(tr -d '\n' < "$work/last.out" | sed 's/<[^>]*>//g' | cut -c1-60))"

k_calls=$(rate "$korvex/calls.kvx"); php_calls=$(rate "$php/calls.php")
k_table=$(rate "$korvex/table.kvx"); php_table=$(rate "$php/table.php")
k_hello=$(rate "$korvex/hello.kvx"); php_hello=$(rate "$php/hello.php")
k_static=$(rate "$quiet/file.html"); nginx_static=$(rate "$nginx/file.html")
# The page beside the file on the same server, neither logged.
check_page "$quiet/hello.kvx" hello
k_hello_quiet=$(rate "$quiet/hello.kvx")

echo "best of $rounds timed runs; request rates: ${clients:-4} ab processes of $connections connections, ${seconds}s each"
printf '%-34s %12s %24s %s\n' work korvex peer "ratio (korvex advantage)"
printf '%-34s %10s s %12s s %-9s %s\n' "10M-round integer loop" "$k_loop" "$lua_loop" "lua5.4" "$(ratio "$lua_loop" "$k_loop")"
printf '%-34s %10s s %12s s %-9s %s\n' "" "" "$php_loop" "php CLI" "$(ratio "$php_loop" "$k_loop")"
printf '%-34s %10s s %12s s %-9s %s\n' "10k string appends" "$k_append" "$php_append" "php CLI" "$(ratio "$php_append" "$k_append")"
printf '%-34s %8s r/s %10s r/s %-9s %s\n' "page calling a def 1000 times" "$k_calls" "$php_calls" "php -S" "$(ratio "$k_calls" "$php_calls")"
printf '%-34s %8s r/s %10s r/s %-9s %s\n' "page with a 50-row table" "$k_table" "$php_table" "php -S" "$(ratio "$k_table" "$php_table")"
printf '%-34s %8s r/s %10s r/s %-9s %s\n' "page printing hello" "$k_hello" "$php_hello" "php -S" "$(ratio "$k_hello" "$php_hello")"
printf '%-34s %8s r/s %10s r/s %-9s %s\n' "1 KB static file" "$k_static" "$nginx_static" "nginx" "$(ratio "$k_static" "$nginx_static")"
printf '%-34s %8s r/s %10s r/s %-9s %s\n' "hello page, no access log" "$k_hello_quiet" "$k_static" "own file" "$(ratio "$k_hello_quiet" "$k_static")"
echo "100k appends of 10 characters: $append100k_result, server peak memory $before_kb KB -> $after_kb KB"
