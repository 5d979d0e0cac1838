#!/usr/bin/env bash
# Push the temporary file past 2 GiB, to show that its 64-bit offsets hold,
# and refuse one header block too large for the 32-bit buffer positions.
#
#   scripts/big-tempfile.sh [BINARY]
#
# Not part of CI: it needs about 5 GiB of free disk under build/ and a few
# minutes.  BINARY defaults to build/trailmarker (built when missing).
#
# 1. A multipart/mixed message whose top block and nine parts each carry a
#    header block of 256 MiB: every one goes to the temporary file, which
#    only grows, so its offsets pass 2^31.  The output must equal the input
#    byte for byte (no footers are given) and the status must be 0.
# 2. A single header block of 2 GiB + 1 MiB: more than the buffer positions
#    can count, refused with "internal error: header block too large" and
#    status 70, the temporary file removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=${1:-$root/build/trailmarker}
if [ ! -x "$bin" ]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j "$(nproc)" --target trailmarker >/dev/null
fi
bin=$(realpath "$bin")
mkdir -p build
work=$(mktemp -d "$root/build/big-tempfile.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -o "$work/syslog.so" tests/support/syslog_preload.c

# message KIND - write the test message to standard output
message() {
  python3 - "$1" <<'PY'
import os
import sys
def w(b):
    try:
        sys.stdout.buffer.write(b)
    except BrokenPipeError:  # the filter stopped reading: case 2 expects it
        os._exit(0)
line = b"X-Pad: " + b"p" * 120 + b"\n"
def block(size):  # header lines of about size bytes in all
    chunk = line * 8192
    for _ in range(size // len(chunk)):
        w(chunk)
if sys.argv[1] == "many":
    w(b"From: a@example.org\nMIME-Version: 1.0\n")
    w(b"Content-Type: multipart/mixed; boundary=\"big\"\n")
    block(256 << 20)
    w(b"\npreamble\n")
    for i in range(9):
        w(b"--big\nContent-Type: text/plain\n")
        block(256 << 20)
        w(b"\npart %d\n" % i)
    w(b"--big--\n")
else:
    w(b"From: a@example.org\n")
    block((2 << 30) + (1 << 20))
    w(b"\nbody\n")
PY
}

# run KIND - filter the message in $work, watching the temporary file grow;
# sets status, largest (bytes) and log
run() {
  rm -f "$work/status"
  (
    cd "$work"
    set +e
    message "$1" | LD_PRELOAD=$work/syslog.so "$bin" -- 2>"$work/log" | md5sum >"$work/out.md5"
    echo "${PIPESTATUS[1]}" >"$work/status"
  ) &
  local job=$! size
  largest=0
  while kill -0 "$job" 2>/dev/null; do
    for f in "$work"/trailmarker.*; do
      [ -f "$f" ] || continue
      size=$(stat -c %s "$f" 2>/dev/null || echo 0)
      [ "$size" -le "$largest" ] || largest=$size
    done
    sleep 0.2
  done
  wait "$job" || true
  status=$(cat "$work/status")
  log=$(cat "$work/log")
}

failed=0
echo "1. many header blocks of 256 MiB"
start=$SECONDS
run many
want=$(message many | md5sum)
echo "   status $status, temporary file reached $largest bytes, $((SECONDS - start)) s"
if [ "$status" -ne 0 ] || [ "$largest" -le 2147483647 ] || [ "$(cat "$work/out.md5")" != "$want" ]; then
  echo "   FAIL: expected status 0, a file past 2^31 bytes and the output equal to the input"
  echo "   log: $log"
  failed=1
else
  echo "   ok: output equals input"
fi

echo "2. one header block of 2 GiB + 1 MiB"
start=$SECONDS
run one
echo "   status $status, temporary file reached $largest bytes, $((SECONDS - start)) s, log: $log"
if [ "$status" -ne 70 ] || [ "$log" != "err: internal error: header block too large" ]; then
  echo "   FAIL: expected status 70 and \"internal error: header block too large\""
  failed=1
else
  echo "   ok"
fi
if compgen -G "$work/trailmarker.*" >/dev/null; then
  echo "FAIL: a temporary file was left behind"
  failed=1
fi
exit "$failed"
