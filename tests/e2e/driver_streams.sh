#!/usr/bin/env bash
# driver_streams.sh BINARY PRELOAD - the standard streams failing or missing.
#
# Each row: a name, the redirections (evaluated by the shell), the options,
# the expected status and the expected log.  The filter runs in a temporary
# directory, which must hold no temporary file afterwards.
set -euo pipefail
export LC_ALL=C
bin=$1
export LD_PRELOAD=$2
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'footer text\n' >footer.txt
printf 'From: a@example.org\nSubject: hi\n\nHello\n' >small.eml
# A header block far larger than memory, so the temporary file is in use
# when the output fails.
{
  for _ in $(seq 2000); do printf 'X-Pad: %072d\n' 0; done
  printf 'Subject: big\n\nHello\n'
} >big.eml

failed=0
check() {
  local name=$1 redirections=$2 options=$3 want_status=$4 want_log=$5 status=0
  eval "(exec -a trailmarker \"\$bin\" $options $redirections 2>got.log)" || status=$?
  if [ "$status" -ne "$want_status" ] || [ "$(cat got.log)" != "$want_log" ]; then
    echo "FAIL [$name]: status $status (expected $want_status), log:"
    cat got.log
    echo "expected log: $want_log"
    failed=1
  fi
  if ls trailmarker.* >/dev/null 2>&1; then
    echo "FAIL [$name]: temporary file left behind"
    rm -f trailmarker.*
    failed=1
  fi
}

check "small message on a full device" '<small.eml >/dev/full' '-p footer.txt' 74 \
  'err: error echoing (No space left on device)'
check "message in the temporary file on a full device" '<big.eml >/dev/full' '-p footer.txt' 74 \
  'err: error echoing (No space left on device)'
check "version lines on a full device" '</dev/null >/dev/full' '-V' 74 \
  'err: error echoing (No space left on device)'
check "standard output closed" '<small.eml >&-' '-p footer.txt' 74 \
  'err: standard input or output is closed'
check "standard input closed" '<&- >/dev/null' '-p footer.txt' 74 \
  'err: standard input or output is closed'
check "standard input a directory" '<. >/dev/null' '-p footer.txt' 74 \
  'err: error reading input (Is a directory)'

exit "$failed"
