#!/usr/bin/env bash
# notify_test.sh MILTER RELOAD_HELPER - what the milter tells systemd
# (Type=notify), with a stand-in for the service manager: a datagram socket
# at NOTIFY_SOCKET whose messages are recorded, and a systemctl that answers
# "show -P StatusText" with the last STATUS= received.
#
# READY=1 comes once the socket listens, and not from a milter that fails to
# start; a reload is RELOADING=1, then READY=1 with "reload N done: ..." or
# "reload N failed: ..."; the unit's reload helper exits 0 for a reload
# taken and 1 for one refused; a stop is STOPPING=1.
set -uo pipefail
milter=$(realpath "$1") helper=$(realpath "$2")
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
tmp=$(mktemp -d)
manager= pid=
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null
  [ -z "$manager" ] || kill "$manager" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp" || exit 1
mkdir spool bin
printf 'footer a\n' >a.txt
printf 'set a plain=a.txt\nsender .example.org a\noutgoing authenticated\n' >policy
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

cat >manager.py <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[1] + ".up", "w").close()
while True:
    text = s.recv(4096).decode()
    with open("notes", "a") as f:
        f.write(text.replace("\n", " | ") + "\n")
    for line in text.split("\n"):
        if line.startswith("STATUS="):
            with open("status.new", "w") as f:
                f.write(line[len("STATUS="):] + "\n")
            os.rename("status.new", "status")
PY
python3 manager.py "$tmp/notify" &
manager=$!
for _ in $(seq 100); do [ -e "$tmp/notify.up" ] && break; sleep 0.05; done
export NOTIFY_SOCKET=$tmp/notify
cat >bin/systemctl <<EOF
#!/bin/sh
[ "\$*" = "show -P StatusText -- trailmarker-milter.service" ] || exit 1
cat "$tmp/status" 2>/dev/null || echo
EOF
chmod 755 bin/systemctl

# wait_note TEXT - a message containing TEXT has come (five seconds at most)
wait_note() {
  local _
  for _ in $(seq 100); do
    grep -qF -- "$1" notes 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# A milter that cannot start says nothing of being ready.
"$milter" -f -l "unix:$tmp/sock" -d spool -c missing-policy 2>/dev/null
sleep 0.2
! grep -q "READY=1" notes 2>/dev/null || fail "a milter that did not start said READY=1"

"$milter" -f -l "unix:$tmp/sock" -d spool -c "$tmp/policy" 2>milter.err &
pid=$!
wait_note "READY=1" || fail "no READY=1: $(cat milter.err)"
[ -S sock ] || fail "READY=1 came before the socket was in place"
grep -q "READY=1 | STATUS=listening on unix:$tmp/sock" notes || fail "READY=1 as $(cat notes)"

# reload WANT_STATUS - the helper as the unit runs it
reload() {
  local status=0
  PATH=$tmp/bin:$PATH "$helper" trailmarker-milter.service "$pid" 2>helper.err || status=$?
  [ "$status" -eq "$1" ] || fail "reload: status $status, not $1: $(cat helper.err)"
}
touch -d '-1 minute' policy
reload 0
grep -q "^RELOADING=1$" notes || fail "no RELOADING=1: $(cat notes)"
grep -q "READY=1 | STATUS=reload 1 done: $tmp/policy: policy reloaded" notes ||
  fail "the first reload as $(cat notes)"
printf 'set a plain=a.txt\nsender .example.org b\noutgoing authenticated\n' >policy
touch -d '-1 minute' policy
reload 1
grep -qF "reload 2 failed: $tmp/policy:2: unknown footer set 'b'" helper.err ||
  fail "the refused reload said: $(cat helper.err)"
printf 'set a plain=a.txt\nsender .example.org a\noutgoing authenticated\n' >policy
touch -d '-1 minute' policy
reload 0
kill -0 "$pid" 2>/dev/null || fail "the milter did not live through the reloads"
kill -TERM "$pid"
wait "$pid"
pid=
grep -q "^STOPPING=1" notes || fail "no STOPPING=1: $(cat notes)"
[ "$failed" -ne 0 ] || echo "ok   READY=1 once listening, reloads done and failed, STOPPING=1"
exit "$failed"
