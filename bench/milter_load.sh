#!/usr/bin/env bash
# bench/milter_load.sh [-m MESSAGES] [-s SESSIONS] [-z "SIZE..."] [-r ROUNDS]
# - messages per second through a real Postfix relaying to smtp-sink, three
# ways: with the milter, with the pipe content filter of
# docs/mail-system.md, and with no filter.  Postfix's own smtp-source sends
# MESSAGES (2000) messages over SESSIONS (20) connections, of each SIZE in
# bytes (5000 and 100000).  The three ways take turns, ROUNDS (3) times, and
# the median time of each counts: a machine busy with other work slows one
# run, not one way.
#
# Every run counts what the sink received: each message exactly once (no
# loss, no duplicate, by the sequence number smtp-source puts in each
# recipient), with its footer where a filter ran.  The time is from the
# first connection to the last message at the sink.  The milter's peak
# resident memory (VmHWM) is read at the end of its run.  The table goes to
# standard output and to its own section of bench/results.md.
#
# Needs root (it installs and runs Postfix and creates the user
# "trailmarker", as the mail-server test does); not run by CI.
# BUILD_DIR (default build-bench) is the build directory used.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
source=$PWD
messages=2000 sessions=20 sizes="5000 100000" rounds=3
while getopts m:s:z:r: option; do
  case $option in
    m) messages=$OPTARG ;;
    s) sessions=$OPTARG ;;
    z) sizes=$OPTARG ;;
    r) rounds=$OPTARG ;;
    *) echo "usage: $0 [-m MESSAGES] [-s SESSIONS] [-z \"SIZE...\"] [-r ROUNDS]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "$0: runs Postfix, which needs root" >&2; exit 1; }

source tests/mailserver/postfix_instance.sh
source tests/mailserver/configure_wrapper.sh
guide=$source/docs/mail-system.md
readonly filter_user=trailmarker
readonly footer_text="footer: measured through Postfix"

scripts/install-deps.sh
postfix_install
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRAILMARKER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
postfix_lock

tmp=$(mktemp -d /tmp/trailmarker-load.XXXXXX)
chmod 755 "$tmp"
milter_pid= sink_pid=
stop_helpers() {
  local pid
  for pid in $milter_pid $sink_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  milter_pid= sink_pid=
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
chmod 755 "$tmp/footers"
chmod 644 "$tmp/footers"/*
chown "$filter_user:" "$tmp/spool" "$tmp/milter"
chmod 700 "$tmp/spool"
wrapper=$tmp/prefix/libexec/trailmarker/trailmarker-filter
configure_wrapper "$tmp/prefix/etc/trailmarker/filter.conf" "$tmp/spool" "$tmp/footers" ||
  fail "cannot configure the wrapper"
socket=$tmp/milter/milter.sock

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

# run WAY SIZE - one measured run; prints "SIZE WAY delivered unique footers
# seconds rss cpu" (in this shell, not a subshell: the cleanup must know what
# runs); rss and cpu are the milter's peak resident KiB and CPU seconds, "-"
# for the other ways
run() {
  local way=$1 size=$2 sink_port listener= main= extra= rss=- cpu=-
  sink_port=$(free_port)
  rm -rf "$tmp/sink" "$tmp/maillog"
  mkdir -p -m 1777 "$tmp/sink"
  smtp-sink -u nobody -h sink.example -D "$tmp/sink/dump" "127.0.0.1:$sink_port" 256 &
  sink_pid=$!
  sleep 0.2
  kill -0 "$sink_pid" 2>/dev/null || fail "smtp-sink did not start"
  case $way in
    milter)
      (
        umask 000
        exec "$tmp/prefix/sbin/trailmarker-milter" -f -u "$filter_user" -l "unix:$socket" \
          -d "$tmp/spool" -p "$tmp/footers/footer.txt" -h "$tmp/footers/footer.html" \
          -P "$tmp/footers/footer.txt"
      ) &
      milter_pid=$!
      for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
      [ -S "$socket" ] || fail "the milter did not start"
      listener=$milter_options main=$milter_main ;;
    pipe) listener=$pipe_options extra=$transport ;;
  esac
  postfix_configure "mydestination =
relayhost = [127.0.0.1]:$sink_port
smtp_helo_name = load.example
default_destination_concurrency_limit = $sessions
$main" "$listener
$extra"
  postfix_start
  local start end
  start=$(date +%s.%N)
  smtp-source -s "$sessions" -m "$messages" -l "$size" -d -N -f sender@load.example \
    -t rcpt@sink.example "127.0.0.1:$port" || fail "smtp-source failed"
  # Until all are at the sink, or nothing more arrives for a minute.
  local sent=0 before=-1 still=0
  while [ "$sent" -lt "$messages" ] && [ "$still" -lt 1200 ]; do
    sleep 0.05
    sent=$(grep -c "relay=127.0.0.1\[127.0.0.1\]:$sink_port, .*status=sent" "$tmp/maillog" || true)
    if [ "$sent" -eq "$before" ]; then still=$((still + 1)); else still=0 before=$sent; fi
  done
  end=$(date +%s.%N)
  if [ "$way" = milter ]; then
    rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$milter_pid/status")
    cpu=$(awk -v tick="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / tick }' \
      "/proc/$milter_pid/stat")
  fi
  postfix_stop
  stop_helpers
  local delivered unique footers
  delivered=$(cat "$tmp/sink"/dump* | grep -c '^X-Rcpt-Args:' || true)
  unique=$(cat "$tmp/sink"/dump* | grep '^X-Rcpt-Args:' | sort -u | wc -l)
  footers=$(cat "$tmp/sink"/dump* | grep -c -F "$footer_text" || true)
  echo "$size $way $delivered $unique $footers $(echo "$end - $start" | bc) $rss $cpu"
}

results=$tmp/results
: >"$results"
load_before=$(cut -d' ' -f1 /proc/loadavg)
for round in $(seq "$rounds"); do
  for size in $sizes; do
    for way in none milter pipe; do
      echo "round $round, $size bytes, $way: $messages messages over $sessions connections" >&2
      run "$way" "$size" >>"$results"
    done
  done
done
load_after=$(cut -d' ' -f1 /proc/loadavg)

python3 - "$results" "$messages" "$sessions" "$(postconf -d -h mail_version)" "$(nproc)" \
  "$rounds" "$load_before" "$load_after" bench/results.md <<'EOF'
import datetime, statistics, sys
path, messages, sessions, version, cpus, rounds, load_before, load_after, out = sys.argv[1:]
messages = int(messages)
runs = [line.split() for line in open(path)]
bad = []
for size, way, delivered, unique, footers, *_ in runs:
    want_footers = 0 if way == "none" else messages
    if int(delivered) != messages or int(unique) != messages or int(footers) != want_footers:
        bad.append(f"{size} {way}: delivered {delivered}, unique {unique}, footers {footers}")
rows = []
for key in dict.fromkeys((r[0], r[1]) for r in runs):
    mine = [r for r in runs if (r[0], r[1]) == key]
    seconds = statistics.median(float(r[5]) for r in mine)
    rss = max((r[6] for r in mine), key=lambda v: -1 if v == "-" else int(v))
    cpu = "-" if mine[0][7] == "-" else "%.2f" % statistics.median(float(r[7]) for r in mine)
    rows.append([key[0], key[1], str(sum(int(r[2]) for r in mine)),
                 str(sum(int(r[3]) for r in mine)), str(sum(int(r[4]) for r in mine)),
                 str(seconds), rss, cpu])
base = {r[0]: messages / float(r[5]) for r in rows if r[1] == "none"}
names = {"none": "no filter", "milter": "milter", "pipe": "pipe filter"}
lines = [
    "## Through Postfix: the milter, the pipe filter, no filter",
    "",
    f"bench/milter_load.sh, {datetime.date.today()}: Postfix {version} on {cpus} CPUs relaying "
    f"to smtp-sink on 127.0.0.1; smtp-source sends {messages} messages over {sessions} "
    f"connections (`-d -N`), {rounds} rounds of the three ways in turn (load average "
    f"{load_before} before, {load_after} after). Seconds are the median run's; delivered, "
    "unique and footers are counted at the sink over all rounds, and each run must deliver "
    "every message once, with its footer where a filter ran. Peak RSS (VmHWM, the largest of "
    "the rounds) and CPU time (the median) are the milter's.",
    "",
    "| message | way | delivered | unique | footers | seconds | messages/s | x no filter "
    "| peak RSS KiB | CPU s |",
    "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
]
for size, way, delivered, unique, footers, seconds, rss, cpu in rows:
    rate = messages / float(seconds)
    lines.append(f"| {int(size) // 1000} KB | {names[way]} | {delivered} | {unique} | {footers} "
                 f"| {float(seconds):.2f} | {rate:.0f} | {rate / base[size]:.2f} | {rss} | {cpu} |")
section = "\n".join(lines) + "\n"
print(section)
old = open(out).read()
start = old.find(lines[0])
if start >= 0:
    end = old.find("\n## ", start + 1)
    old = old[:start] + (old[end + 1:] if end >= 0 else "")
open(out, "w").write(old.rstrip("\n") + "\n\n" + section)
if bad:
    sys.exit("lost, duplicated or unfiltered messages:\n" + "\n".join(bad))
EOF
