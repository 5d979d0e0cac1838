#!/bin/bash
# killed_with_temporary_file.sh FILTER - the filter, killed by any signal
# while it holds its temporary file, leaves no file behind and dies of that
# signal; signals its parent ignores stay ignored.
#
# The filter reads a header block longer than its memory from a FIFO that
# stays open, so it moves most of the block to its temporary file and then
# waits for the rest, holding the file (open, and already removed from the
# directory).
set -u
ulimit -c 0  # the signals that dump core leave no core file
filter=$(realpath "$1")
work=$(mktemp -d) || exit 1
# Only this shell cleans up: a child forked for a background job and killed
# before it execs would run the trap too.
trap '[ "$BASHPID" = "$$" ] && rm -rf "$work"' EXIT
failed=0

fail() {
  echo "SIG$sig: $*" >&2
  failed=1
}

# holds_temporary_file PID DIR - the process has a descriptor open on a
# removed trailmarker.* file of DIR
holds_temporary_file() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    case $(readlink "$fd" 2>/dev/null) in "$2"/trailmarker.*" (deleted)") return 0 ;; esac
  done
  return 1
}

# start DIR [ENV-OPTION] - the filter reading DIR/input, in the background
# with the signal dispositions env(1) is told to set; sets pid
start() {
  local dir=$1
  shift
  mkdir "$dir" && mkfifo "$dir/input" || exit 1
  env -C "$dir" "$@" "$filter" -- <"$dir/input" >/dev/null 2>&1 &
  pid=$!
  exec 3>"$dir/input"
  awk 'BEGIN { for (i = 0; i < 1200; i++) printf "X-Filler-%d: %060d\n", i, i }' >&3
  local tries=0
  until holds_temporary_file "$pid" "$dir"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then
      fail "no temporary file was held"
      break
    fi
    sleep 0.05
  done
  if ls "$dir"/trailmarker.* >/dev/null 2>&1; then
    fail "the temporary file is visible in the directory: $(ls "$dir")"
  fi
}

# Background jobs of a script start with SIGINT and SIGQUIT ignored: the
# filter is given the default for every signal it is sent.
for sig in ${SIGNALS:-TERM INT HUP PIPE QUIT ALRM USR1 USR2 VTALRM PROF TRAP ABRT SYS XCPU XFSZ KILL}; do
  number=$(kill -l "$sig")
  dir=$work/$sig
  if [ "$sig" = KILL ]; then start "$dir"; else start "$dir" --default-signal="$sig"; fi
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

# Ignored by the parent (nohup, a mail server that ignores SIGPIPE): still
# ignored, so SIGHUP does not stop the run, and a closed output is reported
# as a failed write instead of a death by SIGPIPE.
sig=HUP
dir=$work/ignored-HUP
start "$dir" --ignore-signal=HUP
kill -s HUP "$pid"
sleep 0.2
kill -0 "$pid" 2>/dev/null || fail "an ignored SIGHUP stopped the filter"
printf '\nbody\n' >&3
exec 3>&-
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after an ignored SIGHUP, expected 0"

sig=PIPE
out=$(awk 'BEGIN { printf "Subject: x\n\n"; for (i = 0; i < 20000; i++) print "line " i }' |
  env --ignore-signal=PIPE "$filter" -- | head -c 1 >/dev/null; echo "${PIPESTATUS[1]}")
[ "$out" -eq 74 ] || fail "exit status $out with SIGPIPE ignored and the reader gone, expected 74"
exit $failed
