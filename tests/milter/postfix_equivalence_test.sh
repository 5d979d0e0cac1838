#!/usr/bin/env bash
# Through a real Postfix and the milter, every message arrives as the
# command line writes it: each end-to-end input, each generated message, each
# corpus message, and 300 messages made to reach the stream's limits
# (bench/diff_inputs.py: large header blocks, long lines, bare CRs, NULs),
# under four option sets (text and MIME footers, a MIME
# footer alone, smart mode, non-ASCII footers), sent by SMTP to a listener of
# its option set's own with its own milter, delivered by a pipe transport to
# a file, and compared byte for byte with `trailmarker OPTIONS` on the same
# message (equivalence.py says what SMTP itself may change).
#
#   postfix_equivalence_test.sh MILTER CLI PRELOAD SOURCE_DIR PATH...
#
# PATHs are the messages (files, or directories searched for them).  Runs
# only when CI=true or TRAILMARKER_MAILSERVER_TEST=1, as root (otherwise it
# exits with 77, which CTest reports as skipped).
set -euo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/machine_test.sh"
machine_test_gate TRAILMARKER_MAILSERVER_TEST "starts a mail server" \
  "installs and starts Postfix, which needs root"
source "$here/../mailserver/postfix_instance.sh"
[ $# -ge 5 ] || { echo "usage: $0 MILTER CLI PRELOAD SOURCE_DIR PATH..." >&2; exit 2; }
milter=$(realpath "$1") cli=$(realpath "$2") preload=$(realpath "$3") source=$4
shift 4
guide=$source/docs/mail-system.md
readonly milter_user=trailmarker
readonly sets="full mime smart unicode"

postfix_prepare

tmp=$(mktemp -d /tmp/trailmarker-equivalence.XXXXXX)
chmod 755 "$tmp"
milter_pids=()
cleanup() {
  local status=$?
  local pid
  for pid in "${milter_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${milter_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  postfix_cleanup
  if [ "$status" -ne 0 ] && [ -f "$tmp/milter.log" ]; then
    echo "--- milter log ---" >&2
    grep -v ": footers placed\|: passed unchanged$" "$tmp/milter.log" | tail -n 20 >&2 || true
  fi
  if [ "${TRAILMARKER_MAILSERVER_KEEP:-}" = 1 ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

postfix_allow_private_config
postfix_user "$milter_user"
mkdir -p -m 755 "$tmp/footers"
cp "$source"/fuzz/footers/* "$source"/examples/smart-footer.* "$tmp/footers/"
chmod 644 "$tmp/footers"/*
mkdir -p -m 1777 "$tmp/out"
printf '#!/bin/sh\ncat >"$1" && touch "$1.done"\n' >"$tmp/deliver"
chmod 755 "$tmp/deliver"

# One milter and one listener for each option set.
listeners=
ports=()
for set in $sets; do
  mkdir -p "$tmp/$set/spool" "$tmp/$set/socket"
  chown "$milter_user:" "$tmp/$set/spool" "$tmp/$set/socket"
  options=$(python3 -c "import sys; sys.path.insert(0, '$here'); import equivalence
print(' '.join(a if a.startswith('-') else '$tmp/footers/' + a
               for a in equivalence.OPTION_SETS['$set']))")
  socket=$tmp/$set/socket/milter.sock
  # shellcheck disable=SC2086 # the options are words
  (
    umask 007
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$preload \
      exec "$milter" -f -u "$milter_user" -l "unix:$socket" -d "$tmp/$set/spool" $options
  ) 2>>"$tmp/milter.log" &
  milter_pids+=($!)
  chmod 777 "$tmp/$set/socket"
  set_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  ports+=("$set=$set_port")
  listeners+="127.0.0.1:$set_port inet n - n - - smtpd
  -o smtpd_milters=unix:$socket
  -o milter_macro_daemon_name=ORIGINATING
"
done
none_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ports+=("none=$none_port")
listeners+="127.0.0.1:$none_port inet n - n - - smtpd
"
for set in $sets; do
  for _ in $(seq 100); do [ -S "$tmp/$set/socket/milter.sock" ] && break; sleep 0.05; done
  [ -S "$tmp/$set/socket/milter.sock" ] || fail "the $set milter did not open its socket"
  chmod 666 "$tmp/$set/socket/milter.sock"
done

# Postfix as it stands, except that it rewrites and adds no header, keeps
# lines and header blocks of any length, and delivers each recipient's copy
# as it is to a file of its own.
main_settings=$(guide_block "main.cf: milter")
[[ "$main_settings" == *milter_default_action* ]] || fail "no milter settings in $guide"
postfix_configure "mydestination =
relay_domains =
default_transport = dump
relay_transport = dump
dump_destination_recipient_limit = 1
dump_destination_concurrency_limit = 40
dump_initial_destination_concurrency = 40
local_header_rewrite_clients =
alias_maps =
alias_database =
header_size_limit = 4194304
message_size_limit = 104857600
$main_settings" "$listeners
dump      unix  -       n       n       -       40      pipe
  flags= user=nobody argv=$tmp/deliver $tmp/out/\${user}"
postfix_start

python3 "$source/bench/diff_inputs.py" "$tmp/generated" 300
python3 "$here/equivalence.py" "$tmp/out" "$cli" "$tmp/footers" "${ports[@]}" -- "$@" \
  "$tmp/generated" ||
  fail "messages through the milter differ from the command line's"
! grep -q "filter failed\|deferred" "$tmp/milter.log" || fail "the milter failed or deferred a message"
