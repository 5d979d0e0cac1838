#!/usr/bin/env bash
# Three Postfix instances on loopback share one milter over TCP, as the
# scaling-out section of docs/mail-system.md sets them up: Postfix's own
# smtp-source sends MESSAGES (default 1000) messages to each instance over
# 20 connections at once, each instance relays to one smtp-sink, and every
# message must arrive there exactly once (by the sequence number smtp-source
# puts in each recipient, a recipient of its own for each instance), each
# with its footer exactly once.
#
#   postfix_three_test.sh MILTER [MESSAGES]
#
# Runs only when CI=true or TRAILMARKER_MAILSERVER_TEST=1, as root
# (otherwise it exits with 77, which CTest reports as skipped).
set -euo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/machine_test.sh"
machine_test_gate TRAILMARKER_MAILSERVER_TEST "starts three mail servers" \
  "installs and starts Postfix, which needs root"
source "$here/../mailserver/postfix_instance.sh"
[ $# -ge 1 ] || { echo "usage: $0 MILTER [MESSAGES]" >&2; exit 2; }
milter=$(realpath "$1") messages=${2:-1000}
readonly milter_user=trailmarker
readonly footer_text="footer: one milter behind three servers"
readonly instances="a b c"

postfix_prepare

base=$(mktemp -d /tmp/trailmarker-three.XXXXXX)
chmod 755 "$base"
milter_pid= sink_pid=
cleanup() {
  local status=$?
  local name
  for name in $instances; do
    tmp=$base/$name conf=$base/$name/etc postfix_started=true
    [ -f "$tmp/queue/pid/master.pid" ] && postfix_stop
  done
  postfix_started=false
  postfix_cleanup
  # shellcheck disable=SC2086 # none, one or two process IDs
  end_processes $milter_pid $sink_pid
  if [ "$status" -ne 0 ]; then tail -n 20 "$base/milter.log" >&2 2>/dev/null || true; fi
  rm -rf "$base"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

postfix_user "$milter_user"
mkdir -p -m 755 "$base/footers"
printf '\n-- \n%s\n' "$footer_text" >"$base/footers/footer.txt"
chmod 644 "$base/footers/footer.txt"
mkdir -p "$base/spool"
chown "$milter_user:" "$base/spool"

milter_port=$(free_port)
"$milter" -f -u "$milter_user" -l "inet:$milter_port@127.0.0.1" -d "$base/spool" \
  -p "$base/footers/footer.txt" 2>>"$base/milter.log" &
milter_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$milter_port") 2>/dev/null && break
  kill -0 "$milter_pid" 2>/dev/null || fail "the milter did not start"
  sleep 0.05
done

sink_port=$(free_port)
mkdir -p -m 1777 "$base/sink"
smtp-sink -u nobody -h sink.example -D "$base/sink/dump" "127.0.0.1:$sink_port" 256 &
sink_pid=$!

declare -A ports
for name in $instances; do
  tmp=$base/$name
  mkdir -p -m 755 "$tmp"
  postfix_configure "mydestination =
relayhost = [127.0.0.1]:$sink_port
smtp_helo_name = $name.example
milter_default_action = tempfail
milter_protocol = 6
smtpd_milters = inet:127.0.0.1:$milter_port" ""
  postfix_start
  ports[$name]=$port
done

sources=()
for name in $instances; do
  smtp-source -s 20 -m "$messages" -l 5000 -d -N -f "sender@$name.example" \
    -t "rcpt-$name@sink.example" "127.0.0.1:${ports[$name]}" &
  sources+=($!)
done
for pid in "${sources[@]}"; do wait "$pid" || fail "smtp-source failed"; done

# Until all are at the sink, or nothing more arrives for a minute.
want=$((3 * messages)) got=0 before=-1 still=0
while [ "$got" -lt "$want" ] && [ "$still" -lt 600 ]; do
  sleep 0.1
  got=$(cat "$base/sink"/dump* 2>/dev/null | grep -c '^X-Rcpt-Args:' || true)
  if [ "$got" -eq "$before" ]; then still=$((still + 1)); else still=0 before=$got; fi
done
unique=$(cat "$base/sink"/dump* | grep '^X-Rcpt-Args:' | sort -u | wc -l)
footers=$(cat "$base/sink"/dump* | grep -c -F "$footer_text" || true)
echo "sent $want, delivered $got, unique $unique, footers $footers"
[ "$got" -eq "$want" ] && [ "$unique" -eq "$want" ] || fail "messages lost or delivered twice"
[ "$footers" -eq "$want" ] || fail "not every message has its footer exactly once"
! grep -q "filter failed" "$base/milter.log" || fail "the milter failed a message"
echo "ok: three Postfix instances, one milter: every message once, with its footer"
