#!/usr/bin/env bash
# Fuzz the filter: the whole program with afl++ under every option set of
# fuzz/option_sets.sh, and the libFuzzer targets of fuzz/, all under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh [--ci] [--time SECONDS] [--only NAME]
#
# The filter runs with fuzz/failure_trap.c preloaded, so that a failure no
# input may cause (an internal error, an I/O error) counts as a crash too.
# --time is the run time of each fuzzer (default 600 s); every fuzzer runs at
# the same time, so the wall time is about that.  --ci runs each for 75 s and
# is what scripts/test.sh runs when CI=true.  --only runs one option set or
# target.  Work stays in build-fuzz/ (corpora grow from run to run); every
# crash, leak or hang is copied to build-fuzz/findings/ and makes the script
# fail.  Seeds: fuzz/corpus/, the end-to-end cases and ../shared/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=600
only=
while [ $# -gt 0 ]; do
  case $1 in
    --ci) seconds=75 ;;
    --time) seconds=$2; shift ;;
    --only) only=$2; shift ;;
    *) echo "usage: scripts/fuzz.sh [--ci] [--time SECONDS] [--only NAME]" >&2; exit 2 ;;
  esac
  shift
done

need=()
command -v afl-fuzz >/dev/null || need+=(afl++)
command -v clang++-14 >/dev/null || need+=(clang-14)
compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (install them as root)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

out=$root/build-fuzz
jobs=$(nproc)
configure() {  # configure DIR C_COMPILER CXX_COMPILER EXTRA...
  local dir=$1 cc=$2 cxx=$3
  shift 3
  cmake -S . -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAILMARKER_SANITIZE=ON -DTRAILMARKER_TESTS=OFF "$@" \
    >/dev/null
}
configure "$out/libfuzzer" clang-14 clang++-14 -DTRAILMARKER_FUZZ=ON
cmake --build "$out/libfuzzer" -j "$jobs" >/dev/null
AFL_QUIET=1 configure "$out/afl" afl-clang-fast afl-clang-fast++
AFL_QUIET=1 cmake --build "$out/afl" -j "$jobs" --target trailmarker >/dev/null
# Failures no input may cause abort the filter (fuzz/failure_trap.c).
cc -shared -fPIC -O2 -o "$out/failure_trap.so" fuzz/failure_trap.c

# Seeds for whole messages: small ones only (afl++ works best on those),
# CR LF turned into LF as a mail server hands a message over.
seeds=$out/seeds
rm -rf "$seeds"
rm -rf "$out/findings"
mkdir -p "$seeds" "$out/findings"
shared=$root/../shared/corpus
[ -d "$shared" ] || shared=/work/shared/corpus
while IFS= read -r -d '' f; do
  [ "$(stat -c %s "$f")" -le 16384 ] || continue
  sum=$(sed 's/\r$//' "$f" | md5sum | cut -c1-16)
  sed 's/\r$//' "$f" >"$seeds/$sum"
done < <(find fuzz/corpus/filter tests/e2e/cases "$shared" -type f \
  \( -name '*.eml' -o -name '*.msg' -o -name '*.txt' -o -path '*/fuzz/corpus/*' \) \
  ! -name SOURCES.md -print0 2>/dev/null)
echo "fuzzing for ${seconds}s from $(ls "$seeds" | wc -l) message seeds"

. fuzz/option_sets.sh
pids=()
names=()
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export AFL_FAST_CAL=1 AFL_SKIP_CRASHES=1 AFL_PRELOAD=$out/failure_trap.so
# Leaks are left to the libFuzzer targets and tests/faults (they halve the speed here).
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:verify_asan_link_order=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
while read -r set _; do
  [ -z "$only" ] || [ "$only" = "$set" ] || continue
  mapfile -t opts < <(options_of "$set" "$root/fuzz/footers")
  dir=$out/afl-$set
  mkdir -p "$dir/cwd"
  input=-i
  [ -d "$dir/out/default/queue" ] && input="-i -"  # resume a kept session
  # shellcheck disable=SC2086
  (cd "$dir/cwd" && afl-fuzz $input $( [ "$input" = -i ] && echo "$seeds") -o "$dir/out" \
    -x "$root/fuzz/mime.dict" -m none -t 2000 -V "$seconds" -- \
    "$out/afl/trailmarker" "${opts[@]}" >"$dir/log" 2>&1) &
  pids+=($!)
  names+=("afl $set")
done < <(option_sets)
for target in codec comments boundary message; do
  [ -z "$only" ] || [ "$only" = "$target" ] || continue
  work=$out/corpus-$target
  mkdir -p "$work"
  dict=()
  [ "$target" = codec ] || dict=(-dict="$root/fuzz/mime.dict")
  kept=fuzz/corpus/$target
  [ "$target" = message ] && kept=fuzz/corpus/filter
  (ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/libfuzzer/fuzz/${target}_fuzz" "$work" "$kept" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$target-" >"$out/$target.log" 2>&1) &
  pids+=($!)
  names+=("libFuzzer $target")
done

status=0
bad=()
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "${names[$i]} stopped with a finding or an error"
    bad+=("${names[$i]}")
  fi
done

# Totals, and every finding copied where it can be looked at.
total=0
while read -r set _; do
  [ -z "$only" ] || [ "$only" = "$set" ] || continue
  dir=$out/afl-$set
  stats=$dir/out/default/fuzzer_stats
  if [ ! -f "$stats" ]; then
    echo "afl $set: did not start"; tail -n 20 "$dir/log"; bad+=("afl $set"); continue
  fi
  execs=$(sed -n 's/^execs_done *: *//p' "$stats")
  total=$((total + execs))
  found=0
  for f in "$dir"/out/default/crashes/id:* "$dir"/out/default/hangs/id:*; do
    [ -f "$f" ] || continue
    kind=$(basename "$(dirname "$f")")
    # A hang must also hang with a generous limit to count.
    if [ "$kind" = hangs ]; then
      mapfile -t opts < <(options_of "$set" "$root/fuzz/footers")
      if (cd "$dir/cwd" && timeout 30 "$out/afl/trailmarker" "${opts[@]}" <"$f" >/dev/null 2>&1) ||
        [ $? -ne 124 ]; then
        continue
      fi
    fi
    cp "$f" "$out/findings/afl-$set-$kind-$(md5sum <"$f" | cut -c1-12)"
    found=$((found + 1))
  done
  echo "afl $set: $execs executions (all runs kept in build-fuzz), $found findings"
  [ "$found" -eq 0 ] || bad+=("afl $set")
done < <(option_sets)
for target in codec comments boundary message; do
  [ -z "$only" ] || [ "$only" = "$target" ] || continue
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log" | tail -n 1)
  total=$((total + ${runs:-0}))
  echo "libFuzzer $target: ${runs:-0} executions"
done
echo "fuzzing done: $total executions in about ${seconds}s per fuzzer"
if compgen -G "$out/findings/*" >/dev/null; then
  echo "findings (turn each into a fixed bug and a fixture in fuzz/corpus/):"
  ls "$out/findings"
  status=1
fi
mapfile -t bad < <(printf '%s\n' "${bad[@]}" | sort -u | grep -v '^$')
[ ${#bad[@]} -eq 0 ] || status=1
echo "fuzzing: $(( ${#names[@]} - ${#bad[@]} )) passed, ${#bad[@]} failed"
exit $status
