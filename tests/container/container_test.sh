#!/usr/bin/env bash
# The milter's container image as an administrator runs it:
#
#  - scripts/build-deb.sh makes the package and container/build-image.sh
#    the image from it (a minbase Debian 12 root file system, the package
#    installed offline, imported with podman build, nothing from a registry);
#  - two containers of it run under podman on this machine's loopback
#    (--network host), each on the port its MILTER_PORT says, with the policy
#    and footers from one directory mounted read-only on /etc/trailmarker
#    (the second with its root read-only and its spool on a tmpfs);
#    both processes in each (the milter and its log relay) run as the user
#    trailmarker, uid 990, the milter as process 1; the image's health check
#    says healthy, and unhealthy for a port nobody serves;
#  - HAProxy in mode tcp, with the block of docs/mail-system.md's
#    "The milter in a container" (its health check the milter protocol's
#    negotiation, as the image's), spreads the milter connections of a Postfix on this machine
#    over the two; Postfix's smtp-source sends MESSAGES (default 300) from
#    a.example over 20 connections to an smtp-sink: every message arrives
#    once with the footer of the mounted directory, each container's log
#    (podman logs) has its share, and mail from another domain gets none;
#  - container/postfix-hook.sh, the start-up hook for mail server images,
#    gives that Postfix's listener the milter, and on a copy of such an
#    image's master.cf puts it first on submission and submissions, ahead
#    of the milters there, and only once;
#  - the footer file changed in the mounted directory and SIGUSR1 sent to
#    the containers (podman kill --signal USR1): the next messages get the
#    new footer;
#  - one container stopped (podman stop: SIGTERM to the milter, exit 0
#    within the grace time), mail still arrives through the other.
#
#   container_test.sh SOURCE_DIR [CACHE_DIR] [MESSAGES]
#
# The first run builds the image's base root file system with mmdebstrap
# (from the Debian archive, some 20 s) and keeps it in CACHE_DIR for a week;
# each run builds the package (scripts/build-deb.sh, the longest step) and
# the image from it. Runs only when CI=true or TRAILMARKER_CONTAINER_TEST=1,
# as root (otherwise it exits with 77, which CTest reports as skipped).
# podman, runc, mmdebstrap and haproxy (and Postfix with swaks) are
# installed when missing, and stay; the containers, the image and the
# package's build directory are removed at the end.
#
# Two things of this machine are set explicitly and would not be needed on
# most hosts: the runtime is runc, since Debian 12's crun refuses a cgroup
# hierarchy that is v1 with a controller on the v2 side, as here; and the
# containers' limits are given (nofile as the systemd unit's, nproc), since
# here root lacks CAP_SYS_RESOURCE and cannot raise them to podman's
# defaults. The health check is run by the test (podman healthcheck run):
# podman's own timer for it needs systemd, which does not run here.
set -euo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/machine_test.sh"
machine_test_gate TRAILMARKER_CONTAINER_TEST "builds an image and runs it in containers" \
  "podman, and dpkg in the image's root file system, need root"
source "$here/../mailserver/postfix_instance.sh"
[ $# -ge 1 ] && [ $# -le 3 ] || { echo "usage: $0 SOURCE_DIR [CACHE_DIR] [MESSAGES]" >&2; exit 2; }
source=$(realpath "$1")
messages=${3:-300}
readonly footer_text="footer: from a milter in a container"
readonly new_footer_text="footer: read again on SIGUSR1"

postfix_prepare haproxy podman runc mmdebstrap

tmp=$(mktemp -d /tmp/trailmarker-container.XXXXXX)
chmod 755 "$tmp"
cache=$(realpath -m -- "${2:-$tmp/cache}")
image=localhost/trailmarker-milter:test-$$
containers=()
haproxy_pid= sink_pid=
cleanup() {
  local status=$?
  postfix_cleanup
  local pid name
  for pid in $haproxy_pid $sink_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for name in "${containers[@]}"; do
    if [ "$status" -ne 0 ]; then
      echo "--- podman logs $name ---" >&2
      podman logs "$name" 2>&1 | tail -n 20 >&2 || true
    fi
    podman rm -f -t 0 "$name" >/dev/null 2>&1 || true
  done
  podman rmi "$image" >/dev/null 2>&1 || true
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# podman_ ARG... - podman with this machine's runtime; its own complaints
# (the health check's timer without systemd) go to a log
podman_() { podman --runtime runc "$@" 2>>"$tmp/podman.log"; }

# logged NAME TEXT - the lines of container NAME's log with TEXT
logged() {
  podman logs "$1" >"$tmp/$1.log" 2>&1 || true
  grep -c -F -- "$2" "$tmp/$1.log" || true
}
placed() { logged "$1" ': footers placed'; }

# --- the package and the image ------------------------------------------------
SECONDS=0
deb=$("$source/scripts/build-deb.sh" "$tmp/build-deb" 2>"$tmp/build-deb.log") ||
  { tail -n 20 "$tmp/build-deb.log" >&2; fail "scripts/build-deb.sh"; }
deb_seconds=$SECONDS
"$source/container/build-image.sh" "$deb" "$cache" "$image" >/dev/null 2>"$tmp/image.log" ||
  { cat "$tmp/image.log" >&2; fail "container/build-image.sh"; }
# What only the first run (or one a week later) makes: the base.
sed -n 's/^build-image: making /made the base root file system /p' "$tmp/image.log"
echo "ok: ${deb##*/} built (${deb_seconds} s), image $image built from it ($((SECONDS - deb_seconds)) s)"
rm -rf "$tmp/build-deb"

# --- the mounted directory: a policy and its footers ---------------------------
config=$tmp/config
mkdir -p "$config/a"
cat >"$config/policy" <<'EOF'
set a dir=a
sender .a.example a
default none
outgoing network 127.0.0.0/8
EOF
printf '\n-- \n%s\n' "$footer_text" >"$config/a/footer.txt"
printf '<hr>\n<p>%s</p>\n' "$footer_text" >"$config/a/footer.html"
chmod -R a+rX "$config"

# --- two containers ----------------------------------------------------------------
# start NAME PORT [OPTION...] - a container of the image, its milter on
# 127.0.0.1:PORT, with podman run's OPTIONs
start() {
  local name=$1 port=$2
  shift 2
  podman_ run -d --name "$name" --network host --health-interval=disable --stop-timeout 40 \
    --ulimit nofile=16384:16384 --ulimit nproc=4096:4096 "$@" \
    -e MILTER_PORT="$port" -e MILTER_ADDRESS=127.0.0.1 -v "$config:/etc/trailmarker:ro" \
    "$image" >/dev/null || fail "podman run $name: $(tail -n 3 "$tmp/podman.log")"
  containers+=("$name")
}
# healthy NAME - until the image's health check passes, 10 s at most
healthy() {
  local _
  for _ in $(seq 50); do
    podman_ healthcheck run "$1" >/dev/null && return 0
    sleep 0.2
  done
  fail "$1 is not healthy: $(podman inspect --format '{{.State.Status}}' "$1" 2>&1)"
}
port_a=$(free_port) port_b=$(free_port)
[ "$port_a" != "$port_b" ] || port_b=$(free_port)
a=trailmarker-test-a-$$ b=trailmarker-test-b-$$
start "$a" "$port_a"
# The second as compose.yaml runs it: its root read-only, the spool a tmpfs.
start "$b" "$port_b" --read-only --tmpfs /var/spool/trailmarker:rw,mode=0700
healthy "$a"
healthy "$b"
[ "$(podman inspect --format '{{.State.Health.Status}}' "$a")" = healthy ] ||
  fail "podman does not record $a as healthy"
! podman_ exec -e MILTER_PORT="$(free_port)" "$a" /usr/libexec/trailmarker/container-healthcheck \
  >/dev/null || fail "the health check passes for a port nobody serves"
for name in "$a" "$b"; do
  processes=$(podman top "$name" user huser pid comm | tail -n +2 | sort -k 3 -n)
  [ "$(awk '$1 == "trailmarker" && $2 == 990' <<<"$processes" | wc -l)" -eq 2 ] &&
    [ "$(wc -l <<<"$processes")" -eq 2 ] || fail "$name runs: $processes"
  awk '$3 == 1 && $4 ~ /^trailmarker-mil/ {found=1} END {exit !found}' <<<"$processes" ||
    fail "the milter is not process 1 in $name: $processes"
  [ "$(logged "$name" "trailmarker-milter[1]: listening on inet:")" -eq 1 ] ||
    fail "$name did not log its start to its output"
done
echo "ok: two containers on 127.0.0.1:$port_a and :$port_b, healthy, running as trailmarker (990)"

# --- HAProxy in front, a Postfix sending through it ------------------------------------
haproxy_port=$(free_port)
# The guide's block, with this run's ports.
guide=$source/docs/mail-system.md
haproxy_config=$(guide_block "container haproxy")
[[ $haproxy_config == *"server milter2 127.0.0.1:8902 "* ]] || fail "no HAProxy block in $guide"
sed -e "s/127\.0\.0\.1:8899\b/127.0.0.1:$haproxy_port/" -e "s/127\.0\.0\.1:8901\b/127.0.0.1:$port_a/" \
  -e "s/127\.0\.0\.1:8902\b/127.0.0.1:$port_b/" <<<"$haproxy_config" >"$tmp/haproxy.cfg"
haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.log" 2>&1 &
haproxy_pid=$!
# Until a connection through it negotiates, by the image's own probe.
for _ in $(seq 50); do
  MILTER_ADDRESS=127.0.0.1 MILTER_PORT=$haproxy_port "$source/container/healthcheck.sh" \
    >/dev/null && break
  sleep 0.2
done

sink_port=$(free_port)
mkdir -p -m 1777 "$tmp/sink"
smtp-sink -u nobody -h sink.example -D "$tmp/sink/dump" "127.0.0.1:$sink_port" 256 &
sink_pid=$!
postfix_configure "mydestination =
relayhost = [127.0.0.1]:$sink_port" ""
# The milter comes into its listener by the start-up hook for mail server
# images, as into a submission service there.
MAIL_CONFIG=$conf TRAILMARKER_MILTER=inet:127.0.0.1:$haproxy_port \
  TRAILMARKER_SERVICES="127.0.0.1:$port/inet" sh "$source/container/postfix-hook.sh" ||
  fail "container/postfix-hook.sh"
[ "$(postconf -c "$conf" -P "127.0.0.1:$port/inet/smtpd_milters")" = \
  "127.0.0.1:$port/inet/smtpd_milters = inet:127.0.0.1:$haproxy_port" ] ||
  fail "the hook did not give the listener the milter: $(postconf -c "$conf" -P)"
postfix_start

# delivered N - until N messages in all are at the sink, or none arrives for
# a minute; prints the number
delivered() {
  local got=0 before=-1 still=0
  while [ "$got" -lt "$1" ] && [ "$still" -lt 600 ]; do
    sleep 0.1
    got=$(cat "$tmp/sink"/dump* 2>/dev/null | grep -c '^X-Rcpt-Args:' || true)
    if [ "$got" -eq "$before" ]; then still=$((still + 1)); else still=0 before=$got; fi
  done
  echo "$got"
}
# count TEXT - the lines at the sink with TEXT
count() { cat "$tmp/sink"/dump* 2>/dev/null | grep -c -F -- "$1" || true; }
# placed NAME - the messages that container NAME footered, by its log

smtp-source -s 20 -m "$messages" -l 2000 -d -N -f sender@a.example -t rcpt@sink.example \
  "127.0.0.1:$port" || fail "smtp-source failed"
got=$(delivered "$messages")
unique=$(cat "$tmp/sink"/dump* | grep '^X-Rcpt-Args:' | sort -u | wc -l)
footers=$(count "$footer_text")
placed_a=$(placed "$a") placed_b=$(placed "$b")
echo "sent $messages, delivered $got, unique $unique, footers $footers; placed by a $placed_a, by b $placed_b"
[ "$got" -eq "$messages" ] && [ "$unique" -eq "$messages" ] || fail "messages lost or delivered twice"
[ "$footers" -eq "$messages" ] || fail "not every message has its footer exactly once"
[ "$placed_a" -gt 0 ] && [ "$placed_b" -gt 0 ] || fail "the two containers did not share the load"
[ $((placed_a + placed_b)) -eq "$messages" ] || fail "the containers' logs do not add up to what was sent"
swaks --server 127.0.0.1 --port "$port" --from someone@other.example --to other@sink.example \
  --header 'Subject: not from a.example' --body 'No footer for this one.' >"$tmp/swaks.log" 2>&1 ||
  { cat "$tmp/swaks.log" >&2; fail "swaks could not send"; }
[ "$(delivered $((messages + 1)))" -eq $((messages + 1)) ] || fail "the message from other.example was not delivered"
[ "$(count "$footer_text")" -eq "$messages" ] || fail "mail from other.example got a footer"
[ $(($(logged "$a" ': not filtered: ') + $(logged "$b" ': not filtered: '))) -eq 1 ] ||
  fail "the containers did not log the message left alone once"
echo "ok: HAProxy spreads one Postfix's milter connections over both; every message once, with its footer"

# --- the hook on a mail server image's services --------------------------------------
# As such an image has them: submission with main.cf's milters (a DKIM
# signer), submissions with one of its own, smtp for port 25.
hooked=$tmp/hooked
mkdir "$hooked"
printf 'compatibility_level = 3.6\ndkim_milter = inet:localhost:8891\nsmtpd_milters = $dkim_milter, inet:localhost:8892\n' \
  >"$hooked/main.cf"
cat >"$hooked/master.cf" <<'EOF'
smtp      inet  n       -       y       -       -       smtpd
submission inet n       -       y       -       -       smtpd
  -o syslog_name=postfix/submission
  -o smtpd_sasl_auth_enable=yes
submissions inet n      -       y       -       -       smtpd
  -o smtpd_tls_wrappermode=yes
  -o smtpd_milters=inet:localhost:8893
EOF
for _ in 1 2; do
  MAIL_CONFIG=$hooked sh "$source/container/postfix-hook.sh" || fail "container/postfix-hook.sh"
done
[ "$(postconf -c "$hooked" -P | grep smtpd_milters)" = "submission/inet/smtpd_milters = inet:trailmarker:8899,\$dkim_milter,inet:localhost:8892
submissions/inet/smtpd_milters = inet:trailmarker:8899,inet:localhost:8893" ] ||
  fail "the hook's services: $(postconf -c "$hooked" -P)"
[ "$(postconf -c "$hooked" -h milter_default_action)" = tempfail ] ||
  fail "the hook did not set milter_default_action = tempfail"
echo "ok: the start-up hook puts the milter first on submission and submissions, once, port 25 left alone"

# --- a new footer, SIGUSR1 ------------------------------------------------------------------
printf '\n-- \n%s\n' "$new_footer_text" >"$config/a/footer.txt.new"
chmod 644 "$config/a/footer.txt.new"
mv "$config/a/footer.txt.new" "$config/a/footer.txt"
for name in "$a" "$b"; do
  podman_ kill --signal USR1 "$name" >/dev/null || fail "podman kill --signal USR1 $name"
done
for name in "$a" "$b"; do
  for _ in $(seq 50); do
    [ "$(logged "$name" ': policy reloaded')" -eq 0 ] || continue 2
    sleep 0.2
  done
  fail "$name did not log the reload"
done
total=$((messages + 1))
smtp-source -s 5 -m 20 -d -N -f sender@a.example -t again@sink.example "127.0.0.1:$port" ||
  fail "smtp-source failed"
[ "$(delivered $((total + 20)))" -eq $((total + 20)) ] || fail "messages after the reload were lost"
total=$((total + 20))
[ "$(count "$new_footer_text")" -eq 20 ] || fail "after SIGUSR1 not every message has the new footer"
[ "$(count "$footer_text")" -eq "$messages" ] || fail "the old footer was placed after the reload"
echo "ok: the footer changed in the mounted directory is taken on SIGUSR1"

# --- one container stopped --------------------------------------------------------------------
SECONDS=0
podman_ stop "$a" >/dev/null || fail "podman stop $a"
stopped=$SECONDS
[ "$(podman inspect --format '{{.State.ExitCode}}' "$a")" -eq 0 ] ||
  fail "$a exited with $(podman inspect --format '{{.State.ExitCode}}' "$a")"
[ "$stopped" -lt 30 ] || fail "$a took $stopped s to stop"
[ "$(logged "$a" ': stopping: no new connections or messages taken')" -eq 1 ] ||
  fail "$a did not log its stop"
placed_b=$(placed "$b")
# HAProxy's check finds it gone within its second; a connection before that
# is sent on to the other.
sleep 2
smtp-source -s 5 -m 20 -d -N -f sender@a.example -t after@sink.example "127.0.0.1:$port" ||
  fail "smtp-source failed"
[ "$(delivered $((total + 20)))" -eq $((total + 20)) ] || fail "messages after the stop were lost"
[ "$(count "$new_footer_text")" -eq 40 ] || fail "after the stop not every message has its footer"
[ "$(placed "$b")" -eq $((placed_b + 20)) ] || fail "the remaining container did not take the messages"
echo "ok: one container stopped (SIGTERM, exit 0, ${stopped} s), the other takes all the mail"
