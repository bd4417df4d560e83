#!/bin/sh
# A fuzzing campaign: runs every fuzz target in fuzz/ under libFuzzer with
# ASan and UBSan, two at a time, for a given number of minutes each (more for
# the targets that read what comes over the network). Inputs that grow the
# coverage collect in OUT/corpus/<target>; crashing inputs in
# OUT/findings/<target>-*. A finding, once fixed, goes into
# fuzz/corpus/<target>/ so that the replay tests keep it.
#   fuzz/campaign.sh [minutes] [network-minutes] [targets...]
# Defaults: 10 minutes, 30 for the network readers, every target. The clang
# build lives in BUILD (build-fuzz); OUT defaults to BUILD/campaign and is
# kept between runs, so a campaign can be spread over several sessions.
set -eu
cd "$(dirname "$0")/.."
minutes=${1:-10}
network_minutes=${2:-30}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
case "$minutes$network_minutes" in
  *[!0-9]*) echo "minutes are whole numbers" >&2; exit 2 ;;
esac
[ "$minutes" -gt 0 ] && [ "$network_minutes" -gt 0 ] || { echo "minutes must be at least 1" >&2; exit 2; }
build=${BUILD:-build-fuzz}
out=${OUT:-$build/campaign}
network="request_head form_input multipart collected_head smtp_reply"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKORVEX_FUZZ=ON -DKORVEX_SANITIZE=ON -DKORVEX_GUI=OFF
fi
if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)
fi
cmake --build "$build" -j2 --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)
mkdir -p "$out/findings" "$out/logs"

run_one() {
  target=$1
  case " $network " in
    *" $target "*) seconds=$((network_minutes * 60)) ;;
    *) seconds=$((minutes * 60)) ;;
  esac
  mkdir -p "$out/corpus/$target"
  started=$(date +%s)
  # -fork keeps going after a finding; each crash leaves its input behind.
  "$build/bin/fuzz_$target" -max_total_time="$seconds" -fork=1 -ignore_crashes=1 -ignore_ooms=1 \
    -ignore_timeouts=1 -rss_limit_mb=4096 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$target-" "$out/corpus/$target" "fuzz/corpus/$target" \
    > "$out/logs/$target.log" 2>&1 || true
  ended=$(date +%s)
  findings=$(ls "$out/findings" | grep -c "^$target-" || true)
  inputs=$(ls "$out/corpus/$target" | wc -l)
  printf '%-16s %5d s  %6d inputs  %3d findings\n' "$target" $((ended - started)) "$inputs" "$findings" \
    | tee -a "$out/summary"
}

echo "campaign of $(date -u '+%Y-%m-%d %H:%M') UTC: $minutes min per target, $network_minutes for $network" \
  | tee -a "$out/summary"
# Two at a time: the targets are handed out in pairs of lanes.
lane() {
  n=0
  for target in $targets; do
    [ $((n % 2)) -eq "$1" ] && run_one "$target"
    n=$((n + 1))
  done
}
lane 0 &
first=$!
lane 1
wait "$first"
echo "findings (if any) in $out/findings; logs in $out/logs"
