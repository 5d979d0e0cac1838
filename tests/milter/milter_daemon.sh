# shellcheck shell=bash
# milter_daemon.sh - the installed milter, started and stopped by the
# Postfix tests of this folder.  Sourced after postfix_instance.sh; the
# caller sets tmp, milter (the program), milter_user, socket and preload.
# The milter's standard error goes to $tmp/milter.log, and so do its log
# lines through the syslog stand-in (preload).

milter_pid=

# start_milter [-F KIB] OPTION... - the milter in the foreground as its
# user, its socket open to Postfix; -F limits the size of the files it writes
start_milter() {
  local limit=
  if [ "$1" = -F ]; then limit=$2; shift 2; fi
  rm -f "$socket"
  (
    umask 000
    if [ -n "$limit" ]; then ulimit -f "$limit"; fi
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$preload \
      exec "$milter" -f -u "$milter_user" -l "unix:$socket" -d "$tmp/spool" "$@"
  ) 2>>"$tmp/milter.log" &
  milter_pid=$!
  local _
  for _ in $(seq 100); do
    [ -S "$socket" ] && return 0
    kill -0 "$milter_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  fail "the milter did not open its socket"
}

# stop_milter - SIGTERM, and the milter's exit status
stop_milter() {
  [ -n "$milter_pid" ] || return 0
  kill -TERM "$milter_pid" 2>/dev/null || true
  local status=0
  wait "$milter_pid" || status=$?
  milter_pid=
  return "$status"
}

# milter_test_cleanup STATUS - from the caller's EXIT trap: the milter and
# Postfix stopped, the milter's last lines shown when STATUS is a failure,
# $tmp removed (kept with TRAILMARKER_MAILSERVER_KEEP=1)
milter_test_cleanup() {
  local status=$1
  stop_milter || true
  postfix_cleanup
  if [ "$status" -ne 0 ] && [ -f "$tmp/milter.log" ]; then
    echo "--- milter log ---" >&2
    tail -n 20 "$tmp/milter.log" >&2
  fi
  if [ "${TRAILMARKER_MAILSERVER_KEEP:-}" = 1 ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
