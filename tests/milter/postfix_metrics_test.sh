#!/usr/bin/env bash
# Through a real Postfix and the milter with --metrics, scraped by a real
# Prometheus every second: the counters it holds after the run, read back
# through Prometheus' HTTP API, are what was sent (so many footered, so many
# skipped as auto-generated, all under footer set 'a', each timed).
#
#   postfix_metrics_test.sh MILTER PRELOAD SOURCE_DIR
#
# Runs only when CI=true or TRAILMARKER_MAILSERVER_TEST=1, as root (otherwise
# it exits with 77, which CTest reports as skipped).
set -euo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/machine_test.sh"
machine_test_gate TRAILMARKER_MAILSERVER_TEST "starts a mail server" \
  "installs and starts Postfix and Prometheus, which needs root"
source "$here/../mailserver/postfix_instance.sh"
source "$here/milter_daemon.sh"
[ $# -eq 3 ] || { echo "usage: $0 MILTER PRELOAD SOURCE_DIR" >&2; exit 2; }
milter=$(realpath "$1") preload=$(realpath "$2") source=$3
guide=$source/docs/mail-system.md
readonly milter_user=trailmarker
readonly footered=12 skipped=3

postfix_prepare prometheus

tmp=$(mktemp -d /tmp/trailmarker-metrics.XXXXXX)
chmod 755 "$tmp"
prometheus_pid=
cleanup() {
  local status=$?
  if [ -n "$prometheus_pid" ]; then
    kill "$prometheus_pid" 2>/dev/null || true
    wait "$prometheus_pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -f "$tmp/prometheus.log" ]; then tail -n 20 "$tmp/prometheus.log" >&2; fi
  milter_test_cleanup "$status"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# free_port - a TCP port on loopback nobody listens on now
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

postfix_user "$milter_user"
mkdir -p "$tmp/footers" "$tmp/spool" "$tmp/milter" "$tmp/mail" "$tmp/tsdb"
printf '\n-- \nfooter: every day\n' >"$tmp/footers/a.txt"
chmod 755 "$tmp/footers"
chmod 644 "$tmp/footers"/*
chown "$milter_user:" "$tmp/spool" "$tmp/milter"
chmod 700 "$tmp/spool"
chmod 1777 "$tmp/mail"
socket=$tmp/milter/milter.sock
cat >"$tmp/policy" <<EOF
set a plain=$tmp/footers/a.txt
default a
skip auto-generated
outgoing network 127.0.0.0/8
EOF
chmod 644 "$tmp/policy"

listener_options=$(guide_block "master.cf: milter listener" | grep '^[[:space:]]')
listener_options=${listener_options//\/run\/trailmarker\/milter.sock/$socket}
postfix_configure "mydestination = localhost, localhost.localdomain
alias_maps = texthash:$tmp/etc/aliases
alias_database =
local_recipient_maps = \$alias_maps
default_transport = error:this test delivers locally only
relay_transport = error:this test delivers locally only
$(guide_block "main.cf: milter")" "$listener_options"
printf 'alice %s\n' "$tmp/mail/alice" >"$conf/aliases"

metrics_port=$(free_port)
# A metrics address other than loopback is refused without --metrics-any.
if "$milter" -f -c "$tmp/policy" -l "inet:$(free_port)@127.0.0.1" -d "$tmp/spool" \
  --metrics="0.0.0.0:$metrics_port" 2>"$tmp/refused.log"; then
  fail "the milter served metrics on 0.0.0.0 without --metrics-any"
fi
grep -q "not a loopback address" "$tmp/refused.log" || fail "no word on the refused address"
start_milter -c "$tmp/policy" --metrics="127.0.0.1:$metrics_port" || fail "the milter did not start"
postfix_start

prometheus_port=$(free_port)
cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: trailmarker
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
EOF
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$tmp/prometheus.log" 2>&1 &
prometheus_pid=$!

# send NAME HEADER... - a message with these header lines by SMTP
send() {
  local name=$1
  shift
  {
    printf 'From: Bob <bob@localhost>\nTo: Alice <alice@localhost>\nSubject: %s\n' "$name"
    printf 'Message-ID: <%s@localhost>\n' "$name"
    [ $# -eq 0 ] || printf '%s\n' "$@"
    printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\nHello Alice.\n'
  } | head -c -1 >"$tmp/$name.data"
  swaks --server 127.0.0.1 --port "$port" --helo localhost --from bob@localhost \
    --to alice@localhost --data "$tmp/$name.data" >"$tmp/$name.swaks" 2>&1 ||
    { cat "$tmp/$name.swaks" >&2; fail "swaks could not send $name"; }
}

for i in $(seq "$footered"); do send "plain-$i" & done
for i in $(seq "$skipped"); do send "list-$i" 'List-Id: The news <news.localhost>' & done
wait_all_senders() {
  local job
  for job in $(jobs -p); do
    [ "$job" = "$prometheus_pid" ] || [ "$job" = "$milter_pid" ] || wait "$job"
  done
}
wait_all_senders

# query EXPR - the value Prometheus holds now for EXPR, or empty
query() {
  curl -s -G "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")' 2>/dev/null || true
}

# expect EXPR VALUE - Prometheus comes to hold VALUE for EXPR (within 30 s)
expect() {
  local got= _
  for _ in $(seq 60); do
    got=$(query "$1")
    [ "$got" = "$2" ] && return 0
    sleep 0.5
  done
  fail "Prometheus holds '$got' for $1, not $2"
}

expect 'trailmarker_messages_total{result="footered"}' "$footered"
expect 'trailmarker_messages_total{result="not_filtered_skip"}' "$skipped"
expect 'trailmarker_footer_set_messages_total{set="a"}' "$((footered + skipped))"
expect 'trailmarker_message_seconds_count' "$((footered + skipped))"
expect 'sum(trailmarker_messages_total{result=~"deferred.*|accepted_failure"})' 0
expect 'trailmarker_messages_in_flight' 0
expect 'trailmarker_policy_generation' 1
expect 'up{job="trailmarker"}' 1
count=$(grep -c '^Subject: ' "$tmp/mail/alice" || true)
[ "$count" -eq "$((footered + skipped))" ] || fail "$count messages delivered, not $((footered + skipped))"

stop_milter || fail "the milter did not stop cleanly"
echo "ok: Prometheus scraped $footered footered and $skipped skipped messages from the milter"
