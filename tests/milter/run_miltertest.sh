#!/usr/bin/env bash
# run_miltertest.sh MILTER PRELOAD SCRIPT - one miltertest script against a
# milter started for it alone.
#
# The milter runs in the foreground on a socket in a fresh directory, with
# its spool directory and footers there; the syslog stand-in (PRELOAD) puts
# its log lines into a file the script reads.  The script's own lines say
# how to start it:
#   -- milter options: -p footer.txt ...   (relative to the directory)
#   -- file size limit: KiB                (ulimit -f for the milter)
# The files of a folder beside the script named like it (policy.d/ for
# policy.lua) are copied into the directory first.  The script gets sock,
# pid, spool, log and here (this folder) as globals.
# Afterwards the milter must stop on SIGTERM with status 0, leaving its
# spool directory empty.  Exits 77 (skipped) without miltertest.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 MILTER PRELOAD SCRIPT" >&2; exit 2; }
command -v miltertest >/dev/null || { echo "skipped: miltertest is not installed"; exit 77; }
milter=$(realpath "$1") preload=$(realpath "$2") script=$(realpath "$3")
here=$(dirname "$script")
options=$(sed -n 's/^-- milter options: //p' "$script")
limit=$(sed -n 's/^-- file size limit: //p' "$script")

tmp=$(mktemp -d)
pid=
cleanup() {
  local status=$?
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ] && [ -f "$tmp/milter.log" ]; then
    echo "--- milter log ---"
    cat "$tmp/milter.log"
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
mkdir "$tmp/spool"
printf '\n-- \nplain footer\n' >"$tmp/footer.txt"
printf '<p>html footer</p>\n' >"$tmp/footer.html"
if [ -d "${script%.lua}.d" ]; then cp -R "${script%.lua}.d"/. "$tmp"; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
# shellcheck disable=SC2086 # the options are words
(
  cd "$tmp"
  if [ -n "$limit" ]; then ulimit -f "$limit"; fi
  exec env LD_PRELOAD="$preload" "$milter" -f -l "unix:$tmp/milter.sock" -d "$tmp/spool" $options
) 2>"$tmp/milter.log" &
pid=$!
for _ in $(seq 100); do
  [ -S "$tmp/milter.sock" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "FAIL: the milter did not start"; exit 1; }
  sleep 0.05
done

# miltertest does not say why a script stopped: the wrapper does.
cat >"$tmp/run.lua" <<'LUA'
local ok, err = pcall(dofile, script)
if not ok then
  io.stderr:write("FAIL: ", tostring(err), "\n")
  error(err)
end
LUA
status=0
miltertest -D "sock=unix:$tmp/milter.sock" -D "pid=$pid" -D "spool=$tmp/spool" \
  -D "log=$tmp/milter.log" -D "here=$here" -D "script=$script" -s "$tmp/run.lua" || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: $(basename "$script") (status $status)"; exit 1; }

kill -TERM "$pid" 2>/dev/null || true  # a script may have stopped it
stopped=0
wait "$pid" || stopped=$?
pid=
[ "$stopped" -eq 0 ] || { echo "FAIL: the milter stopped with status $stopped"; exit 1; }
[ -z "$(ls -A "$tmp/spool")" ] || { echo "FAIL: files left in the spool directory"; exit 1; }
echo "ok: $(basename "$script")"
