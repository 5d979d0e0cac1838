#!/usr/bin/env bash
# memory_test.sh MILTER - the milter under an address-space limit (ulimit
# -v), from the least it starts with upwards, messages sent by miltertest
# (memory.lua): at every limit it either does not start, with a status of
# its own, or serves each message with its footer or a temporary failure
# (or libmilter drops the connection, which a mail server takes as a
# temporary failure too), lives on, and stops with 0 on SIGTERM.  It is
# never killed by a signal.  The thread stacks are made small (ulimit -s),
# so that threads can start at all at these limits.  Exits 77 (skipped)
# without miltertest.
set -uo pipefail
command -v miltertest >/dev/null || { echo "skipped: miltertest is not installed"; exit 77; }
milter=$(realpath "$1")
script=$(dirname "$(realpath "$0")")/memory.lua
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp" || exit 1
mkdir spool
printf '\n-- \nfooter\n' >footer.txt
failed=0

# try KIB - one run at KIB: sets outcome to "not started", "dropped",
# "footered N, deferred M", or "FAIL ..." (and failed)
try() {
  local limit=$1 status=0
  rm -f sock
  (
    ulimit -v "$limit"
    ulimit -s 256
    exec "$milter" -f -l "unix:$tmp/sock" -d spool -p footer.txt
  ) 2>milter.err &
  pid=$!
  for _ in $(seq 40); do
    [ -S sock ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! kill -0 "$pid" 2>/dev/null || [ ! -S sock ]; then
    wait "$pid" || status=$?
    pid=
    outcome="not started"
    if [ "$status" -ge 128 ] || [ "$status" -eq 0 ]; then
      outcome="FAIL at $limit KiB: not started, status $status: $(tail -n 2 milter.err)"
      failed=1
    fi
    return
  fi
  local began=$SECONDS
  outcome=$(timeout 10 miltertest -D "sock=unix:$tmp/sock" -s "$script" 2>&1)
  if grep -q "^FAIL" <<<"$outcome"; then
    outcome="FAIL at $limit KiB: $outcome"
    failed=1
  elif ! grep -q "^footered" <<<"$outcome"; then
    # miltertest gives up on a connection libmilter closed.
    outcome=dropped
  else
    outcome=$(grep "^footered" <<<"$outcome")
  fi
  [ -z "${TRACE:-}" ] || echo "$limit: $outcome, $((SECONDS - began)) s" >&2
  began=$SECONDS
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" || status=$?
  pid=
  [ -z "${TRACE:-}" ] || echo "$limit: stopped in $((SECONDS - began)) s" >&2
  if [ "$status" -ne 0 ]; then
    outcome="FAIL at $limit KiB: the milter exited with $status ($outcome): $(tail -n 2 milter.err)"
    failed=1
  fi
}

# The least limit it starts with, by halves between 2 MiB and 1 GiB.
low=2048 high=1048576
try "$high"
[ "$outcome" != "not started" ] || { echo "FAIL the milter does not start with 1 GiB"; exit 1; }
while ((high - low > 16)); do
  mid=$(((low + high) / 2))
  try "$mid"
  if [ "$outcome" = "not started" ]; then low=$mid; else high=$mid; fi
  [ "$failed" -eq 0 ] || break
done

declare -A seen=()
for limit in $(seq "$high" 8 $((high + 320))) $(seq $((high + 400)) 200 $((high + 4000))); do
  [ "$failed" -eq 0 ] || break
  try "$limit"
  case $outcome in
    FAIL*) echo "$outcome" ;;
    "footered 6, deferred 0, dropped 0") seen[served]=$((${seen[served]:-0} + 1)) ;;
    footered*) seen[deferred]=$((${seen[deferred]:-0} + 1)) ;;
    *) seen[$outcome]=$((${seen[$outcome]:-0} + 1)) ;;
  esac
done
summary=$(for k in "${!seen[@]}"; do printf '%s %s; ' "$k" "${seen[$k]}"; done)
if [ "$failed" -ne 0 ]; then
  echo "FAIL: ${outcome}"
  exit 1
fi
[ -n "${seen[served]:-}" ] || { echo "FAIL: no limit served every message: $summary"; exit 1; }
echo "ok   from $high KiB up, the milter lived on at every limit: $summary"
