#!/usr/bin/env bash
# fuzz/replay_filter.sh BINARY TRAP DIR... - run the filter on every message
# in each DIR with every option set of option_sets.sh, with TRAP (the built
# fuzz/failure_trap.c) preloaded.  Each run must end with one of the
# filter's statuses (never a signal, a sanitizer report or a failure no
# input may cause), within its time limit, and leave no temporary file.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/option_sets.sh"
binary=$(realpath "$1")
export LD_PRELOAD=$(realpath "$2")
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}:verify_asan_link_order=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
runs=0
failed=0
for dir in "$@"; do
  dir=$(realpath "$dir")
  for input in "$dir"/*; do
    [ -f "$input" ] || continue
    while read -r set _; do
      mapfile -t opts < <(options_of "$set" "$here/footers")
      (cd "$work" && timeout 60 "$binary" "${opts[@]}" <"$input" >/dev/null 2>"$work/stderr")
      status=$?
      runs=$((runs + 1))
      problem=
      case $status in
        0 | 66 | 70 | 71 | 73 | 74) ;;
        124) problem="timed out" ;;
        *) problem="status $status" ;;
      esac
      if grep -qE 'Sanitizer|runtime error:|failure_trap:' "$work/stderr"; then
        problem="sanitizer report or unexpected failure"
      fi
      if compgen -G "$work/trailmarker.*" >/dev/null; then
        problem="temporary file left"
        rm -f "$work"/trailmarker.*
      fi
      if [ -n "$problem" ]; then
        failed=$((failed + 1))
        echo "FAIL $(basename "$input") [$set]: $problem"
        head -n 20 "$work/stderr"
      fi
    done < <(option_sets)
  done
done
echo "$((runs - failed)) passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$runs" -gt 0 ]
