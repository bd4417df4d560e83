#!/bin/sh
# The Benchmarks Game programs of bench/games under kvxrun against the
# reference programs under php (the CLI as Debian ships it) and lua5.4, all
# three alternately in one run: the median wall time of ROUNDS runs each, the
# ratios (above 1: korvex is faster) with their geometric means, the peak
# resident memory of each process and kvxrun's peak pool memory. Every
# output is compared with lua5.4's first; a difference stops the run.
# Needs build/bin (a Release build), lua5.4, php-cli and GNU time (scripts/setup.sh),
# and the reference programs in ../shared/data/benchmarksgame (or
# KORVEX_GAMES_DATA).
#   bench/games.sh [rounds] [program=argument ...]
#   bench/games.sh 5 nbody=50000 fasta=25000     # only these, at these arguments
set -eu
cd "$(dirname "$0")/.."
. bench/lib.sh
rounds=${1:-5}
[ $# -gt 0 ] && shift
data=${KORVEX_GAMES_DATA:-../shared/data/benchmarksgame}
# The arguments of the data's README: about 0.3-1.6 s for Lua and PHP here.
programs=${*:-binarytrees=15 fannkuchredux=10 fasta=250000 mandelbrot=1000 nbody=500000 spectralnorm=500}
[ -d "$data" ] || { echo "no reference programs in $data (set KORVEX_GAMES_DATA)"; exit 1; }
make_work games
mkdir -p "$work/home" "$work/icode"
printf 'codepath=%s/icode\n' "$work" > "$work/home/korvex.ini"
kvxrun="$bin/kvxrun --home $work/home"

# measure NAME COMMAND...: runs COMMAND with its output in $work/NAME.out and
# prints its wall time in seconds and its peak resident memory in KB. The
# memory is GNU time's: a child of python would count python's own pages.
measure() {
  out="$work/$1.out"
  shift
  python3 - "$out" "$work/rss" /usr/bin/time -f %M -o "$work/rss" "$@" <<'PY'
import subprocess, sys, time
with open(sys.argv[1], "wb") as out:
    start = time.perf_counter()
    status = subprocess.run(sys.argv[3:], stdout=out).returncode
    seconds = time.perf_counter() - start
if status != 0:
    sys.exit("%s ended with status %d" % (" ".join(sys.argv[7:]), status))
print("%.4f %s" % (seconds, open(sys.argv[2]).read().split()[-1]))
PY
}

# median: the middle of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for entry in $programs; do
  name=${entry%%=*}
  n=${entry#*=}
  # The first run compiles the page; its output must be the peers'.
  measure "$name.lua" lua5.4 "$data/$name.lua" "$n" > /dev/null
  measure "$name.kvx" $kvxrun "bench/games/$name.kvx" "n=$n" > /dev/null
  measure "$name.php" php "$data/$name.php" "$n" > /dev/null
  for peer in kvx php; do
    cmp -s "$work/$name.$peer.out" "$work/$name.lua.out" || {
      echo "$name $n: the $peer output differs from lua5.4's"
      exit 1
    }
  done
  $kvxrun --time "bench/games/$name.kvx" "n=$n" 2>&1 > /dev/null |
    sed -n 's/.*peak pool memory \([0-9]*\) KB/\1/p' > "$work/$name.pool"
done

for round in $(seq "$rounds"); do
  for entry in $programs; do
    name=${entry%%=*}
    n=${entry#*=}
    measure "$name.kvx" $kvxrun "bench/games/$name.kvx" "n=$n" >> "$work/$name.kvx.times"
    measure "$name.php" php "$data/$name.php" "$n" >> "$work/$name.php.times"
    measure "$name.lua" lua5.4 "$data/$name.lua" "$n" >> "$work/$name.lua.times"
  done
done

column() { cut -d' ' -f"$1" "$2" | median; }
printf 'medians of %s runs; ratio = peer time / korvex time (above 1: korvex is faster)\n' "$rounds"
printf '%-14s %8s %9s %9s %9s %8s %8s %9s %9s %9s %9s\n' program argument kvxrun php lua5.4 php/kvx \
  lua/kvx 'kvx MB' 'php MB' 'lua MB' 'pool MB'
for entry in $programs; do
  name=${entry%%=*}
  n=${entry#*=}
  k=$(column 1 "$work/$name.kvx.times")
  p=$(column 1 "$work/$name.php.times")
  l=$(column 1 "$work/$name.lua.times")
  km=$(column 2 "$work/$name.kvx.times")
  pm=$(column 2 "$work/$name.php.times")
  lm=$(column 2 "$work/$name.lua.times")
  echo "$name $n $k $p $l $km $pm $lm $(cat "$work/$name.pool")"
done | awk '
  { r1 = $4 / $3; r2 = $5 / $3; g1 += log(r1); g2 += log(r2); count++
    printf "%-14s %8s %8.3fs %8.3fs %8.3fs %8.2f %8.2f %9.1f %9.1f %9.1f %9.1f\n",
      $1, $2, $3, $4, $5, r1, r2, $6 / 1024, $7 / 1024, $8 / 1024, $9 / 1024 }
  END { printf "%-14s %8s %9s %9s %9s %8.2f %8.2f\n", "geometric mean", "", "", "", "", exp(g1 / count), exp(g2 / count) }'
