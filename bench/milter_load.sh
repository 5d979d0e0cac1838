#!/usr/bin/env bash
# bench/milter_load.sh [-m MESSAGES] [-s SESSIONS] [-z "SIZE..."] [-r ROUNDS] [-w "WAY..."]
#                      [-i IN_FLOW_DELAY]
# - messages per second through a real Postfix relaying to smtp-sink, each
# WAY of filtering in turn: "none" (no filter), "milter-unix" and
# "milter-inet" (the milter on a unix socket and on TCP on 127.0.0.1),
# "mimedefang" (Debian's MIMEDefang with a filter calling
# append_text_boilerplate and append_html_boilerplate, 20 workers, on a unix
# socket), "pipe" (the pipe content filter of docs/mail-system.md) and
# "milter-directory" (the milter on a unix socket with footers whose fields
# are filled from a CSV directory of 100 000 senders; these two not in the
# default list).  Postfix's own smtp-source sends MESSAGES (4000)
# messages over SESSIONS (20) connections, of each SIZE in bytes (5000,
# 100000, 1000000 and 10000000; from 1 MB on, 400 MB of messages a run at
# most, and 20 messages at least).  The ways take turns, ROUNDS (3) times,
# and the median time of each counts: a machine busy with other work slows
# one run, not one way.  Postfix keeps its own in_flow_delay (a pause of up
# to a second for a client whenever the queue manager falls behind) unless
# -i sets it: with it, runs of a few seconds take a second or two more or
# less at random, every way alike, so that the ratios of short runs swing;
# -i 0 measures Postfix unthrottled, where the filter's own cost per
# message shows.
#
# Every run counts what the sink received: each message exactly once (no
# loss, no duplicate, by the sequence number smtp-source puts in each
# recipient), with its footer where a filter ran.  The time is from the
# first connection to the last message at the sink.  The filter's CPU time
# (user and system, of all its processes and the workers they have waited
# for) and peak resident memory (VmHWM; for MIMEDefang the sum over its
# milter, multiplexor and workers) are read at the end of its run.  The
# table goes to standard output and to its own section of bench/results.md.
#
# Needs root (it installs and runs Postfix and MIMEDefang and creates the
# user "trailmarker", as the mail-server test does); not run by CI.
# BUILD_DIR (default build-bench) is the build directory used.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
source=$PWD
messages=4000 sessions=20 sizes="5000 100000 1000000 10000000" rounds=3
ways="none milter-unix milter-inet mimedefang"
in_flow_delay=
while getopts m:s:z:r:w:i: option; do
  case $option in
    m) messages=$OPTARG ;;
    s) sessions=$OPTARG ;;
    z) sizes=$OPTARG ;;
    r) rounds=$OPTARG ;;
    w) ways=$OPTARG ;;
    i) in_flow_delay="in_flow_delay = $OPTARG" ;;
    *) echo "usage: $0 [-m MESSAGES] [-s SESSIONS] [-z \"SIZE...\"] [-r ROUNDS] [-w \"WAY...\"]" \
         "[-i IN_FLOW_DELAY]" >&2
       exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "$0: runs Postfix, which needs root" >&2; exit 1; }

source tests/mailserver/postfix_instance.sh
source tests/mailserver/configure_wrapper.sh
guide=$source/docs/mail-system.md
readonly filter_user=trailmarker
readonly footer_text="footer: measured through Postfix"

scripts/install-deps.sh
case " $ways " in
  *" mimedefang "*) postfix_install mimedefang libnet-dns-perl ;;
  *) postfix_install ;;
esac
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRAILMARKER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
postfix_lock

tmp=$(mktemp -d /tmp/trailmarker-load.XXXXXX)
chmod 755 "$tmp"
milter_pid= sink_pid= md_pid= mx_pid=
stop_helpers() {
  local pid
  for pid in $milter_pid $md_pid $mx_pid $sink_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  milter_pid= sink_pid= md_pid= mx_pid=
}
cleanup() {
  local status=$?
  stop_helpers
  postfix_cleanup
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

postfix_allow_private_config
postfix_user "$filter_user"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
mkdir -p "$tmp/footers" "$tmp/spool" "$tmp/milter"
printf '\n-- \n%s\n' "$footer_text" >"$tmp/footers/footer.txt"
printf '<hr>\n<p>%s</p>\n' "$footer_text" >"$tmp/footers/footer.html"
printf '\n-- \n{{name}}\n{{title}}\nPhone: {{phone}}\n%s\n' "$footer_text" \
  >"$tmp/footers/fields.txt"
printf '<hr>\n<p>{{name}}<br>\n{{title}}<br>\nPhone: {{phone}}<br>\n%s</p>\n' "$footer_text" \
  >"$tmp/footers/fields.html"
python3 - "$tmp/footers/people.csv" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("email,name,title,phone\nsender@load.example,Load Sender,\"Tester, Load\",+1 555 0100\n")
    for i in range(99999):
        f.write(f"user{i}@load.example,User {i},Engineer {i % 50},+1 555 {i:06d}\n")
PY
chmod 755 "$tmp/footers"
chmod 644 "$tmp/footers"/*
chown "$filter_user:" "$tmp/spool" "$tmp/milter"
chmod 700 "$tmp/spool"
wrapper=$tmp/prefix/libexec/trailmarker/trailmarker-filter
configure_wrapper "$tmp/prefix/etc/trailmarker/filter.conf" "$tmp/spool" "$tmp/footers" ||
  fail "cannot configure the wrapper"
socket=$tmp/milter/milter.sock

# MIMEDefang's filter: the same footers, by its own boilerplate functions.
if id defang >/dev/null 2>&1; then
  mkdir -p "$tmp/md/spool"
  chown defang: "$tmp/md" "$tmp/md/spool"
  cat >"$tmp/md/filter" <<PERL
\$AdminAddress = 'postmaster@localhost';
\$AdminName = 'postmaster';
\$DaemonAddress = 'mimedefang@localhost';
sub filter_end {
    my(\$entity) = @_;
    append_text_boilerplate(\$entity, "\\n-- \\n$footer_text\\n", 0);
    append_html_boilerplate(\$entity, "<hr>\\n<p>$footer_text</p>\\n", 0);
}
1;
PERL
  chmod 644 "$tmp/md/filter"
fi

# The guide's settings for each way.
transport=$(guide_block "master.cf: filter transport")
transport=${transport//\/usr\/libexec\/trailmarker\/trailmarker-filter/$wrapper}
pipe_options=$(guide_block "master.cf: submission listener" | grep '^[[:space:]]')
milter_main=$(guide_block "main.cf: milter")
milter_options=$(guide_block "master.cf: milter listener" | grep '^[[:space:]]')
milter_options=${milter_options///run\/trailmarker\/milter.sock/$socket}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# usage_of PID... - "CPU_SECONDS PEAK_RSS_KIB" of the processes and their
# live children; CPU seconds include the children they have waited for
usage_of() {
  local pids=("$@") pid child
  for pid in "$@"; do
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do pids+=("$child"); done
  done
  local cpu=0 rss=0 hwm
  for pid in "${pids[@]}"; do
    [ -r "/proc/$pid/stat" ] || continue
    cpu=$(awk -v c="$cpu" -v tick="$(getconf CLK_TCK)" \
      '{ sub(/^.*\) /, ""); printf "%.2f", c + ($12 + $13 + $14 + $15) / tick }' "/proc/$pid/stat")
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    rss=$((rss + ${hwm:-0}))
  done
  echo "$cpu $rss"
}

# start_milter SOCKET [FIELDS] - the milter on SOCKET (libmilter's notation),
# in the background; with FIELDS, its footers' fields filled from the directory
start_milter() {
  local footers=(-p "$tmp/footers/footer.txt" -h "$tmp/footers/footer.html")
  if [ $# -gt 1 ]; then
    footers=(-p "$tmp/footers/fields.txt" -h "$tmp/footers/fields.html"
             "--directory=$tmp/footers/people.csv")
  fi
  (
    umask 000
    exec "$tmp/prefix/sbin/trailmarker-milter" -f -u "$filter_user" -l "$1" \
      -d "$tmp/spool" "${footers[@]}" -P "$tmp/footers/footer.txt"
  ) &
  milter_pid=$!
}

# wait_for_socket SOCKET - until SOCKET (unix:PATH or inet:PORT) listens
wait_for_socket() {
  local _
  for _ in $(seq 200); do
    case $1 in
      unix:*) [ -S "${1#unix:}" ] && return 0 ;;
      inet:*) (exec 3<>"/dev/tcp/127.0.0.1/${1#inet:}") 2>/dev/null && return 0 ;;
    esac
    sleep 0.05
  done
  fail "nothing listens on $1"
}

# run WAY SIZE COUNT - one measured run; prints "SIZE WAY COUNT delivered
# unique footers seconds rss cpu" (in this shell, not a subshell: the cleanup
# must know what runs); rss and cpu are the filter's peak resident KiB and
# CPU seconds, "-" for the ways without a daemon
run() {
  local way=$1 size=$2 count=$3 sink_port listener= main= extra= rss=- cpu=- inet_port
  sink_port=$(free_port)
  rm -rf "$tmp/sink" "$tmp/maillog"
  mkdir -p -m 1777 "$tmp/sink"
  smtp-sink -u nobody -h sink.example -D "$tmp/sink/dump" "127.0.0.1:$sink_port" 256 &
  sink_pid=$!
  sleep 0.2
  kill -0 "$sink_pid" 2>/dev/null || fail "smtp-sink did not start"
  case $way in
    milter-unix)
      start_milter "unix:$socket"
      wait_for_socket "unix:$socket"
      listener=$milter_options main=$milter_main ;;
    milter-directory)
      start_milter "unix:$socket" fields
      wait_for_socket "unix:$socket"
      listener=$milter_options main=$milter_main ;;
    milter-inet)
      inet_port=$(free_port)
      start_milter "inet:$inet_port@127.0.0.1"
      wait_for_socket "inet:$inet_port"
      listener=${milter_options//unix:$socket/inet:127.0.0.1:$inet_port} main=$milter_main ;;
    mimedefang)
      rm -f "$tmp/md"/*.sock
      mimedefang-multiplexor -D -U defang -m 20 -x 20 -z "$tmp/md/spool" \
        -s "$tmp/md/multiplexor.sock" -F "$tmp/md/filter" -p "$tmp/md/multiplexor.pid" &
      mx_pid=$!
      wait_for_socket "unix:$tmp/md/multiplexor.sock"
      mimedefang -D -U defang -z "$tmp/md/spool" -m "$tmp/md/multiplexor.sock" \
        -p "unix:$tmp/md/milter.sock" -P "$tmp/md/milter.pid" &
      md_pid=$!
      wait_for_socket "unix:$tmp/md/milter.sock"
      chmod 666 "$tmp/md/milter.sock"
      listener=${milter_options//unix:$socket/unix:$tmp/md/milter.sock} main=$milter_main ;;
    pipe) listener=$pipe_options extra=$transport ;;
  esac
  postfix_configure "mydestination =
relayhost = [127.0.0.1]:$sink_port
smtp_helo_name = load.example
default_destination_concurrency_limit = $sessions
$in_flow_delay
message_size_limit = 104857600
$main" "$listener
$extra"
  postfix_start
  local start end
  start=$(date +%s.%N)
  smtp-source -s "$sessions" -m "$count" -l "$size" -d -N -f sender@load.example \
    -t rcpt@sink.example "127.0.0.1:$port" || fail "smtp-source failed"
  # Until all are at the sink, or nothing more arrives for a minute.
  local sent=0 before=-1 still=0
  while [ "$sent" -lt "$count" ] && [ "$still" -lt 1200 ]; do
    sleep 0.05
    sent=$(grep -c "relay=127.0.0.1\[127.0.0.1\]:$sink_port, .*status=sent" "$tmp/maillog" || true)
    if [ "$sent" -eq "$before" ]; then still=$((still + 1)); else still=0 before=$sent; fi
  done
  end=$(date +%s.%N)
  case $way in
    milter-*) read -r cpu rss < <(usage_of "$milter_pid") ;;
    mimedefang) read -r cpu rss < <(usage_of "$mx_pid" "$md_pid") ;;
  esac
  postfix_stop
  stop_helpers
  local delivered unique footers
  delivered=$(cat "$tmp/sink"/dump* | grep -c '^X-Rcpt-Args:' || true)
  unique=$(cat "$tmp/sink"/dump* | grep '^X-Rcpt-Args:' | sort -u | wc -l)
  footers=$(cat "$tmp/sink"/dump* | grep -c -F "$footer_text" || true)
  echo "$size $way $count $delivered $unique $footers $(echo "$end - $start" | bc) $rss $cpu"
}

results=$tmp/results
: >"$results"
load_before=$(cut -d' ' -f1 /proc/loadavg)
for round in $(seq "$rounds"); do
  for size in $sizes; do
    count=$messages
    if [ "$size" -ge 1000000 ]; then
      count=$((400000000 / size))
      [ "$count" -le "$messages" ] || count=$messages
      [ "$count" -ge 20 ] || count=20
    fi
    for way in $ways; do
      echo "round $round, $size bytes, $way: $count messages over $sessions connections" >&2
      run "$way" "$size" "$count" >>"$results"
    done
  done
done
load_after=$(cut -d' ' -f1 /proc/loadavg)

python3 - "$results" "$sessions" "$(postconf -d -h mail_version)" "$(nproc)" \
  "$rounds" "$load_before" "$load_after" bench/results.md "${in_flow_delay:-}" <<'EOF'
import datetime, statistics, sys
path, sessions, version, cpus, rounds, load_before, load_after, out, inflow = sys.argv[1:]
runs = [line.split() for line in open(path)]
bad = []
for size, way, count, delivered, unique, footers, *_ in runs:
    want_footers = 0 if way == "none" else int(count)
    if int(delivered) != int(count) or int(unique) != int(count) or int(footers) < want_footers:
        bad.append(f"{size} {way}: {count} sent, delivered {delivered}, unique {unique}, "
                   f"footers {footers}")
rows = []
for key in dict.fromkeys((r[0], r[1]) for r in runs):
    mine = [r for r in runs if (r[0], r[1]) == key]
    count = int(mine[0][2])
    seconds = statistics.median(float(r[6]) for r in mine)
    rss = "-" if mine[0][7] == "-" else str(max(int(r[7]) for r in mine))
    cpu = "-" if mine[0][8] == "-" else \
        "%.2f" % (1000 * statistics.median(float(r[8]) for r in mine) / count)
    rows.append([key[0], key[1], count, sum(int(r[3]) for r in mine),
                 sum(int(r[4]) for r in mine), sum(int(r[5]) for r in mine), seconds, rss, cpu])
rate = {(r[0], r[1]): r[2] / r[6] for r in rows}
names = {"none": "no filter", "milter-unix": "milter, unix socket",
         "milter-inet": "milter, TCP",
         "milter-directory": "milter, unix socket, fields from a directory", "mimedefang": "MIMEDefang", "pipe": "pipe filter"}
def size_text(size):
    size = int(size)
    return f"{size // 1000000} MB" if size >= 1000000 else f"{size // 1000} KB"
def ratio(r, other):
    return "-" if other is None else "%.2f" % (r / other)
lines = [
    "## Through Postfix: the milter on both sockets, MIMEDefang, no filter",
    "",
    f"bench/milter_load.sh, {datetime.date.today()}: Postfix {version} on {cpus} CPUs relaying "
    f"to smtp-sink on 127.0.0.1 ({inflow or 'in_flow_delay as Postfix sets it'}); "
    f"smtp-source sends the messages over {sessions} connections "
    f"(`-d -N`), {rounds} rounds of the ways in turn (load average {load_before} before, "
    f"{load_after} after). Seconds are the median run's; delivered, unique and footers are "
    "counted at the sink over all rounds (a footer line each where a filter ran; MIMEDefang "
    "adds one to each text part, so more than one a message where it finds several), and each "
    "run must deliver every message once. CPU per message (user and system time of all the "
    "filter's processes, median run) and peak RSS (VmHWM, the largest of the rounds; for "
    "MIMEDefang the sum over its milter, multiplexor and 20 workers) are the filter's.",
    "",
    "| message | way | messages | delivered | unique | footers | seconds | messages/s "
    "| x no filter | x MIMEDefang | CPU ms/message | peak RSS KiB |",
    "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
]
for size, way, count, delivered, unique, footers, seconds, rss, cpu in rows:
    r = rate[(size, way)]
    lines.append(f"| {size_text(size)} | {names[way]} | {count} | {delivered} | {unique} "
                 f"| {footers} | {seconds:.2f} | {r:.0f} | {ratio(r, rate.get((size, 'none')))} "
                 f"| {ratio(r, rate.get((size, 'mimedefang')))} | {cpu} | {rss} |")
section = "\n".join(lines) + "\n"
print(section)
old = open(out).read()
for heading in (lines[0], "## Through Postfix: the milter, the pipe filter, no filter"):
    start = old.find(heading)
    if start >= 0:
        end = old.find("\n## ", start + 1)
        old = old[:start] + (old[end + 1:] if end >= 0 else "")
open(out, "w").write(old.rstrip("\n") + "\n\n" + section)
if bad:
    sys.exit("lost, duplicated or unfiltered messages:\n" + "\n".join(bad))
EOF
