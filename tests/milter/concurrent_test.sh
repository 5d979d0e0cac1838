#!/usr/bin/env bash
# concurrent_test.sh MILTER - milters started and stopped on one unix socket.
#
# Two, then four milters started at once on the same socket, for several
# rounds: exactly one serves, the others exit with 69 and "socket in use by
# another milter: not started", and after they have gone the socket still
# answers a milter negotiation (a mail server keeps working).  Then a stop
# with an idle connection open, 40 times: every one within two seconds
# (libmilter's listener waits five seconds between looks at the stop; a
# stop takes milliseconds, but a sanitizer build's exit with its leak check
# on a loaded machine has taken a second).
set -uo pipefail
milter=$(realpath "$1")
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp" || exit 1
mkdir spool
printf 'footer\n' >footer.txt
sock=$tmp/milter.sock
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# negotiate [IDLE_SECONDS] - a milter negotiation on the socket, as a mail
# server opens a connection: exits 0 when the milter answers; with
# IDLE_SECONDS the connection then stays open that long, saying nothing
cat >client.py <<'PY'
import socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
body = b"O" + struct.pack(">III", 6, 0x1FF, 0x1FFFFF)
s.sendall(struct.pack(">I", len(body)) + body)
head = s.recv(5)
ok = len(head) == 5 and head[4:5] == b"O"
if len(sys.argv) > 2:
    print("open", flush=True)
    time.sleep(float(sys.argv[2]))
sys.exit(0 if ok else 1)
PY

start() {
  "$milter" -f -l "unix:$sock" -d spool -p footer.txt >/dev/null 2>"start.$1.err" &
  pids+=($!)
}

for n in 2 4; do
  for round in $(seq 8); do
    pids=()
    for i in $(seq "$n"); do start "$i"; done
    # The losers exit at once; the winner serves.
    sleep 0.5
    running=()
    for i in "${!pids[@]}"; do
      p=${pids[$i]}
      if kill -0 "$p" 2>/dev/null; then
        running+=("$p")
      else
        status=0
        wait "$p" || status=$?
        [ "$status" -eq 69 ] && grep -qF "socket in use by another milter: not started" \
          "start.$((i + 1)).err" ||
          fail "$n at once, round $round: a loser exited $status: $(cat "start.$((i + 1)).err")"
      fi
    done
    if [ "${#running[@]}" -ne 1 ]; then
      fail "$n at once, round $round: ${#running[@]} milters running"
    elif ! python3 client.py "$sock"; then
      fail "$n at once, round $round: the socket does not answer once the others have gone"
    fi
    for p in "${running[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    [ ! -e "$sock" ] || fail "$n at once, round $round: the socket was left behind"
  done
done
[ "$failed" -ne 0 ] || echo "ok   two and four milters at once: one serves"

slow=0
slowest=0
for round in $(seq 40); do
  pids=()
  start stop
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.02; done
  python3 client.py "$sock" 30 >idle.out &
  client=$!
  for _ in $(seq 100); do [ -s idle.out ] && break; sleep 0.02; done
  begin=$(date +%s%N)
  kill -TERM "${pids[0]}"
  wait "${pids[0]}"
  took=$((($(date +%s%N) - begin) / 1000000))
  kill "$client" 2>/dev/null
  wait "$client" 2>/dev/null
  rm -f idle.out
  ((took <= slowest)) || slowest=$took
  ((took < 2000)) || slow=$((slow + 1))
done
if [ "$slow" -ne 0 ]; then
  fail "stops with an idle connection: $slow of 40 took 2 s or more (slowest $slowest ms)"
else
  echo "ok   40 stops with an idle connection, the slowest $slowest ms"
fi
exit "$failed"
