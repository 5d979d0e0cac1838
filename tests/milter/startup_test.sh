#!/usr/bin/env bash
# startup_test.sh MILTER PRELOAD - what the milter does before it serves:
# each row a name, the arguments after the socket and spool options, the
# exit status and the line it must write to standard error or standard
# output.  A footer, an option, the spool directory, the user or the socket
# that cannot serve stops it at once with the filter's or its own message,
# which also goes to the log (PRELOAD, the syslog stand-in, copies log lines
# to standard error as "err: ..."); -V and --version print the version,
# --help the usage.
set -uo pipefail
milter=$(realpath "$1")
preload=$(realpath "$2")
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
mkdir spool
printf 'footer\n' >footer.txt
: >stray
printf 'set a plain=footer.txt\ndefault a\nsender .example.org b\n' >policy
printf 'set d plain=footer.txt directory=none.csv\ndefault d\n' >policy-missing-directory

failed=0
# row NAME STATUS STDERR ARGS... (ARGS may override -l and -d, which come first)
row() {
  local name=$1 want_status=$2 want=$3
  shift 3
  local status=0
  LD_PRELOAD=$preload timeout 10 "$milter" -f -l "unix:$tmp/sock" -d spool "$@" >out 2>err ||
    status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -qF -- "$want" err out; then
    echo "FAIL $name: status $status, output: $(cat out err)"
    failed=1
  else
    echo "ok   $name"
  fi
}
row "version" 0 "trailmarker-milter version " -V
row "long version" 0 "trailmarker-milter version " --version
row "help" 0 "usage: trailmarker-milter [-p plain_footer_file]" --help
row "unknown option" 64 "unrecognised commandline option -x" -x
row "unknown long option" 64 "unrecognised commandline option --nonsense" --nonsense
row "missing argument" 64 "commandline option missing its argument: -p" -s -p
row "missing argument logged" 64 "err: commandline option missing its argument: -p" -s -p
row "stray argument" 64 "unexpected commandline argument" -p footer.txt extra
row "missing footer" 66 "error opening footer file missing.txt (No such file or directory)" \
  -p missing.txt
row "footer is a directory" 66 "error opening footer file spool (Is a directory)" -h spool
row "footer is a device" 66 "error opening footer file /dev/null (not a regular file)" \
  -p /dev/null
row "missing spool directory" 73 "cannot use spool directory missing (No such file or directory)" \
  -d missing -p footer.txt
row "spool is a file" 73 "cannot use spool directory $tmp/stray (Not a directory)" -d stray
row "unknown user" 67 "unknown user no-such-user-here" -u no-such-user-here -p footer.txt
row "bad socket" 69 "cannot open socket" -l "nonsense:here" -p footer.txt
row "socket in a missing directory" 69 "cannot open socket" -l "unix:$tmp/none/sock"
row "policy with an error" 78 "$tmp/policy:3: unknown footer set 'b'" -c "$tmp/policy"
row "policy missing" 78 "$tmp/missing-policy" -c "$tmp/missing-policy"
printf 'email,name\na@x,"open\n' >bad.csv
printf 'set d plain=footer.txt directory=bad.csv\ndefault d\n' >policy-bad-directory
row "directory not usable" 78 "directory file not usable: bad.csv:2 (a quoted field is not closed)" \
  -p footer.txt --directory=bad.csv
row "policy's directory not usable" 78 \
  "directory file not usable: $tmp/bad.csv:2 (a quoted field is not closed)" \
  -c "$tmp/policy-bad-directory"
row "policy's directory missing" 78 "$tmp/policy-missing-directory:1: footer set 'd': no directory file" \
  -c "$tmp/policy-missing-directory"
row "policy and footers" 64 "footer options and a policy file both given" -c policy -p footer.txt
row "socket path is a file" 73 "socket path names something other than a socket" \
  -l "unix:$tmp/stray" -p footer.txt
[ -f "$tmp/stray" ] || { echo "FAIL: the file at the socket path was removed"; failed=1; }

# Under systemd, standard error and the log both go to the journal
# (JOURNAL_STREAM names standard error's file): the line is written once,
# to the log.  Another stream named: both, as from a terminal.
journal_row() {
  local name=$1 stream=$2 want_copies=$3 status=0
  : >journal.err
  [ "$stream" != mine ] || stream=$(stat -c %d:%i journal.err)
  JOURNAL_STREAM=$stream LD_PRELOAD=$preload timeout 10 "$milter" -f -l "unix:$tmp/sock" \
    -d missing -p footer.txt 2>>journal.err >/dev/null || status=$?
  local copies
  copies=$(grep -c "cannot use spool directory missing" journal.err)
  if [ "$status" -ne 73 ] || [ "$copies" -ne "$want_copies" ] ||
     ! grep -q "^err: cannot use spool directory missing" journal.err; then
    echo "FAIL $name: status $status, $copies copies: $(cat journal.err)"
    failed=1
  else
    echo "ok   $name"
  fi
}
journal_row "a start-up error once in the journal" mine 1
journal_row "a start-up error on a terminal and in the log" 1:1 2
[ ! -e "$tmp/sock" ] || { echo "FAIL: a socket was left behind"; failed=1; }

# A socket in use: a second milter says so and does not start, and the
# first keeps its socket, also once the second has gone; a stale socket (its
# milter killed) is taken over.  A milter stopped removes its own socket only.
"$milter" -f -l "unix:$tmp/live.sock" -d spool -p footer.txt 2>first.err &
first=$!
for _ in $(seq 100); do [ -S "$tmp/live.sock" ] && break; sleep 0.05; done
before=$(stat -c %i "$tmp/live.sock" 2>/dev/null)
row "socket in use" 69 "socket in use by another milter: not started" -l "unix:$tmp/live.sock" \
  -p footer.txt
[ "$(stat -c %i "$tmp/live.sock" 2>/dev/null)" = "$before" ] ||
  { echo "FAIL: the socket in use was replaced or removed"; failed=1; }
kill -KILL "$first"
wait "$first" 2>/dev/null
"$milter" -f -l "unix:$tmp/live.sock" -d spool -p footer.txt 2>second.err &
second=$!
for _ in $(seq 100); do
  [ "$(stat -c %i "$tmp/live.sock" 2>/dev/null)" != "$before" ] && break
  sleep 0.05
done
[ "$(stat -c %i "$tmp/live.sock" 2>/dev/null)" != "$before" ] ||
  { echo "FAIL: the stale socket was not taken over: $(cat second.err)"; failed=1; }
kill -TERM "$second"
wait "$second"
[ ! -e "$tmp/live.sock" ] || { echo "FAIL: the milter left its socket behind"; failed=1; }
[ -z "$(find "$tmp" -name '.live.sock.*' ! -name '.live.sock.lock')" ] || { echo "FAIL: a private socket name was left"; failed=1; }
[ "$failed" -ne 0 ] || echo "ok   sockets in use, stale and removed"
exit "$failed"
