#!/bin/sh
# killed_with_temporary_file.sh FILTER - the filter, killed with SIGTERM,
# SIGINT, SIGHUP or SIGPIPE while its temporary file exists, removes the file
# and dies of that signal.
#
# The filter reads a header block longer than its memory from a FIFO that
# stays open, so it moves most of the block to its temporary file and then
# waits for the rest, holding the file.
set -u
filter=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "SIG$sig: $*" >&2
  failed=1
}

for sig in TERM INT HUP PIPE; do
  case $sig in
    HUP) number=1 ;;
    INT) number=2 ;;
    PIPE) number=13 ;;
    TERM) number=15 ;;
  esac
  dir=$work/$sig
  mkdir "$dir" && mkfifo "$dir/input" || exit 1
  (cd "$dir" && exec "$filter" -- <input >/dev/null 2>&1) &
  pid=$!
  exec 3>"$dir/input"
  awk 'BEGIN { for (i = 0; i < 1200; i++) printf "X-Filler-%d: %060d\n", i, i }' >&3

  tries=0
  until ls "$dir"/trailmarker.* >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then
      fail "no temporary file appeared"
      break
    fi
    sleep 0.05
  done

  kill -s "$sig" "$pid"
  # A filter that ignored the signal is killed for good after 10 seconds.
  (sleep 10 && kill -s KILL "$pid") >/dev/null 2>&1 &
  watchdog=$!
  wait "$pid"
  status=$?
  kill "$watchdog" 2>/dev/null
  exec 3>&-
  [ "$status" -eq $((128 + number)) ] || fail "exit status $status, expected $((128 + number))"
  if ls "$dir"/trailmarker.* >/dev/null 2>&1; then
    fail "temporary file left behind: $(ls "$dir")"
  fi
done
exit $failed
