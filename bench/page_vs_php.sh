#!/bin/sh
# Serves two pages from korvex and the same pages in PHP from PHP's built-in
# server -- a 100-round loop with a 50-row table built from a tuple, and a
# def called 1000 times -- loads each with ab (bench/lib.sh) in the same run and prints
# the request rates and their ratios. Needs build/bin (scripts/run.sh builds it) and the Debian packages
# apache2-utils and php-cli (scripts/setup.sh).
#   bench/page_vs_php.sh [seconds] [connections]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-16}
. bench/lib.sh
make_work
mkdir -p "$work/site" "$work/php" "$work/home"
echo "# the benchmark's global configuration: the defaults" > "$work/home/korvex.ini"

cat > "$work/site/page.kvx" <<'PAGE'
<html><body>
<let total = 0><for i = 0, i < 100, i = i + 1><let total = total + i></for>
<p>Total: <? total></p>
<let rows = emptytuple><for i = 0, i < 50, i = i + 1><let rows["r" + i] = i * i></for>
<table><forin r, rows><tr><td><? rows[r]></td></tr>
</forin></table>
</body></html>
PAGE
write_work_pages # the 1000-call page among them
cat > "$work/php/page.php" <<'PAGE'
<html><body>
<?php $total = 0; for ($i = 0; $i < 100; $i = $i + 1) { $total = $total + $i; } ?>
<p>Total: <?= $total ?></p>
<?php $rows = []; for ($i = 0; $i < 50; $i = $i + 1) { $rows["r" . $i] = $i * $i; } ?>
<table><?php foreach ($rows as $r) { ?><tr><td><?= htmlspecialchars((string)$r) ?></td></tr>
<?php } ?></table>
</body></html>
PAGE

start_korvex korvex
php_port=$(free_port)
php -S "127.0.0.1:$php_port" -t "$work/php" > "$work/php.out" 2>&1 &
track $!
wait_port "$php_port"

# page expected-text description
compare() {
  # The first request compiles the page and redirects; the benchmark measures runs.
  curl -s -o /dev/null "http://127.0.0.1:$korvex_port/$1.kvx"
  curl -sf "http://127.0.0.1:$korvex_port/$1.kvx" | grep -q "$2" || { echo "korvex did not run $1.kvx:"; curl -s "http://127.0.0.1:$korvex_port/$1.kvx" | head -20; exit 1; }
  curl -sf "http://127.0.0.1:$php_port/$1.php" | grep -q "$2" || { echo "php did not run $1.php"; exit 1; }
  korvex_rate=$(rate "http://127.0.0.1:$korvex_port/$1.kvx")
  php_rate=$(rate "http://127.0.0.1:$php_port/$1.php")
  echo "$3, ${connections} connections, ${seconds}s each"
  echo "  korvex:  $korvex_rate requests/s"
  echo "  php -S:  $php_rate requests/s"
  echo "  ratio korvex/php: $(ratio "$korvex_rate" "$php_rate")"
}
compare page '<td>2401</td>' "page with a 100-round loop and a 50-row table"
compare calls 'Sum of squares: 332833500' "page calling a def 1000 times"
