#!/usr/bin/env bash
# End to end through a real Postfix: a message received by SMTP passes the
# content filter of docs/mail-system.md and arrives in a local mailbox with
# its footer; a message whose footer file is missing is deferred (kept in
# the queue, neither delivered nor bounced) and delivered once the file is
# back.
#
#   mailserver_test.sh CMAKE BUILD_DIR SOURCE_DIR
#
# Runs only when CI=true or TRAILMARKER_MAILSERVER_TEST=1, and as root
# (otherwise it exits with 77, which CTest reports as skipped).  It installs
# Debian's postfix and swaks when they are missing, without letting the
# package start or configure a mail server.
#
# Its Postfix is an instance of its own: configuration, queue, data, log and
# mailboxes in one temporary directory, one SMTP listener on 127.0.0.1 at a
# free port, local delivery only.  Postfix's setgid programs (the wrapper's
# sendmail) accept a private configuration directory only when the default
# main.cf lists it in alternate_config_directories, so that one setting is
# added to the machine's main.cf (created if there is none), between marker
# comments, and removed again when the test ends however it ends; lines a
# killed run left behind are removed at the start.  The filter's user
# "trailmarker" is created when missing and removed again if it was.
set -euo pipefail
exec </dev/null

source "$(dirname "$0")/../support/machine_test.sh"
machine_test_gate TRAILMARKER_MAILSERVER_TEST "starts a mail server" \
  "installs and starts Postfix, which needs root"
[ $# -eq 3 ] || { echo "usage: $0 CMAKE BUILD_DIR SOURCE_DIR" >&2; exit 2; }
cmake=$1 build=$2 source=$3
guide=$source/docs/mail-system.md
source "$(dirname "$0")/configure_wrapper.sh"

readonly default_cf=/etc/postfix/main.cf
readonly cf_marker_begin="# >>> trailmarker mail-server test: removed when the test ends"
readonly cf_marker_end="# <<< trailmarker mail-server test"
readonly filter_user=trailmarker

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${tmp:-}" ] && [ -f "$tmp/maillog" ]; then
    echo "--- mail log ---" >&2
    tail -n 40 "$tmp/maillog" >&2
  fi
  exit 1
}

install_packages() {
  local need=()
  command -v postfix >/dev/null || [ -x /usr/sbin/postfix ] || need+=(postfix)
  command -v swaks >/dev/null || need+=(swaks)
  [ ${#need[@]} -gt 0 ] || return 0
  echo "installing ${need[*]}"
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  # Keep the package from starting a mail server while it is installed.
  local guard=/usr/sbin/policy-rc.d
  local guarded=false
  if [ ! -e "$guard" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$guard"
    chmod 755 "$guard"
    guarded=true
  fi
  local status=0
  { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
        --no-install-recommends "${need[@]}" >/dev/null; } || status=$?
  if $guarded; then rm -f "$guard"; fi
  [ "$status" -eq 0 ] || fail "cannot install ${need[*]}"
}
install_packages
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

# One run at a time: the default main.cf and the filter's user are shared.
# The lock is Postfix's root-owned configuration directory itself.
mkdir -p /etc/postfix
exec 9</etc/postfix
flock -w 300 9 || fail "another mail-server test holds the lock"

# Everything of this instance lives here; the mode lets Postfix's and the
# filter's users reach what they need.
tmp=$(mktemp -d /tmp/trailmarker-mailserver.XXXXXX)
chmod 755 "$tmp"
conf=$tmp/etc
started=false
created_cf=false
created_user=false

remove_cf_lines() {
  [ -f "$default_cf" ] || return 0
  sed -i "/^$cf_marker_begin\$/,/^$cf_marker_end\$/d" "$default_cf"
}

cleanup() {
  local status=$?
  if $started; then
    local pid
    pid=$(tr -d ' \n' <"$tmp/queue/pid/master.pid" 2>/dev/null || true)
    postfix -c "$conf" stop >/dev/null 2>&1 || true
    for _ in $(seq 50); do
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" || true; fi
  fi
  if $created_cf; then rm -f "$default_cf"; else remove_cf_lines; fi
  if $created_user; then userdel "$filter_user" 2>/dev/null || true; fi
  if [ "${TRAILMARKER_MAILSERVER_KEEP:-}" = 1 ]; then
    echo "kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# --- the machine: the one main.cf setting and the filter's user -----------
if [ -f "$default_cf" ]; then
  remove_cf_lines
else
  created_cf=true
  : >"$default_cf"
fi
alternates=$(postconf -h alternate_config_directories 2>/dev/null || true)
printf '%s\nalternate_config_directories = %s\n%s\n' \
  "$cf_marker_begin" "${alternates:+$alternates }$conf" "$cf_marker_end" >>"$default_cf"

if ! id "$filter_user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    "$filter_user"
  created_user=true
fi

# --- the filter, installed as a user would, with its wrapper ----------------
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
wrapper=$tmp/prefix/libexec/trailmarker/trailmarker-filter
[ -x "$wrapper" ] || fail "the wrapper was not installed as $wrapper"

mkdir -p "$tmp/footers" "$tmp/spool" "$tmp/mail" "$conf"
printf '\n-- \nfooter: this list is filtered by trailmarker\n' >"$tmp/footers/footer.txt"
printf '<hr>\n<p>footer: this list is filtered by trailmarker</p>\n' >"$tmp/footers/footer.html"
chmod 755 "$tmp/footers"
chmod 644 "$tmp/footers"/*
chown "$filter_user:" "$tmp/spool"
chmod 700 "$tmp/spool"
chmod 1777 "$tmp/mail"

# The wrapper's settings file, pointed at this instance's files.
configure_wrapper "$tmp/prefix/etc/trailmarker/filter.conf" "$tmp/spool" "$tmp/footers" ||
  fail "cannot configure the wrapper"

# --- this instance's Postfix ----------------------------------------------
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# guide_block NAME - the fenced block that follows "<!-- postfix NAME -->"
guide_block() {
  awk -v mark="<!-- postfix $1 -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$guide"
}
transport=$(guide_block "master.cf: filter transport")
listener_options=$(guide_block "master.cf: smtp listener" | grep '^[[:space:]]')
[ -n "$transport" ] || fail "no filter transport in $guide"
[[ "$listener_options" == *content_filter=* ]] || fail "no content_filter option in $guide"
transport=${transport//\/usr\/libexec\/trailmarker\/trailmarker-filter/$wrapper}

cat >"$conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $tmp/queue
data_directory = $tmp/data
maillog_file = $tmp/maillog
maillog_file_prefixes = $tmp
myhostname = localhost.localdomain
mydomain = localdomain
myorigin = localhost
mydestination = localhost, localhost.localdomain
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps = texthash:$conf/aliases
alias_database =
local_recipient_maps = \$alias_maps
default_transport = error:this test delivers locally only
relay_transport = error:this test delivers locally only
biff = no
append_dot_mydomain = no
EOF

# The listener is this test's own: loopback, its port, not chrooted; the
# options under it are the guide's.
cat >"$conf/master.cf" <<EOF
127.0.0.1:$port inet n - n - - smtpd
$listener_options
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
$transport
EOF

# texthash: takes "key value" lines, without the colon of an aliases file.
cat >"$conf/aliases" <<EOF
alice $tmp/mail/alice
bob $tmp/mail/bob
postmaster $tmp/mail/postmaster
EOF

# Postfix makes the queue's subdirectories; it says why it fails only to a
# terminal, and script(1) gives it one.
mkdir -m 755 "$tmp/queue"
mkdir -m 700 "$tmp/data"
chown postfix: "$tmp/data"
script -qec "postfix -c '$conf' check" /dev/null || fail "postfix check failed"
started=true
postfix -c "$conf" start >/dev/null 2>&1 || fail "postfix start failed"

# The listener, not postfix start's status, says whether the server is up.
listening() {
  local banner
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  IFS= read -r -t 5 banner <&3 || banner=
  printf 'QUIT\r\n' >&3
  exec 3<&- 3>&-
  [[ "$banner" == 220* ]]
}
up=false
for _ in $(seq 100); do
  if listening 2>/dev/null; then up=true; break; fi
  sleep 0.2
done
$up || fail "nothing answers on 127.0.0.1:$port"

# send SUBJECT BODY - one message from bob to alice by SMTP
send() {
  printf 'From: Bob <bob@localhost>\nTo: Alice <alice@localhost>\nSubject: %s\n' "$1" \
    >"$tmp/$1.eml"
  printf 'Message-ID: <%s@localhost>\nMIME-Version: 1.0\n' "$1" >>"$tmp/$1.eml"
  printf 'Content-Type: text/plain; charset=UTF-8\n\n%s\n' "$2" >>"$tmp/$1.eml"
  swaks --server 127.0.0.1 --port "$port" --helo localhost --from bob@localhost \
    --to alice@localhost --data "$tmp/$1.eml" >"$tmp/$1.swaks" 2>&1 ||
    { cat "$tmp/$1.swaks" >&2; fail "swaks could not send $1"; }
}

# wait_for_log PATTERN - until the mail log has a line matching PATTERN
wait_for_log() {
  for _ in $(seq 300); do
    grep -q -E "$1" "$tmp/maillog" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "no log line matching: $1"
}

# wait_for_mail SUBJECT - until alice's mailbox holds a message with SUBJECT
wait_for_mail() {
  for _ in $(seq 300); do
    grep -q "^Subject: $1\$" "$tmp/mail/alice" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "$1 did not arrive in alice's mailbox"
}

# deferred_count - how many messages wait in the deferred queue
deferred_count() {
  postqueue -c "$conf" -j | python3 -c '
import json, sys
print(sum(1 for line in sys.stdin if json.loads(line)["queue_name"] == "deferred"))'
}

# check_delivered SUBJECT - alice's mailbox holds the message with exactly
# the body the filter makes of it (run as the wrapper runs it), and the
# footer once
check_delivered() {
  "$tmp/prefix/bin/trailmarker" --log-stderr -p "$tmp/footers/footer.txt" -h "$tmp/footers/footer.html" \
    -P "$tmp/footers/footer.txt" <"$tmp/$1.eml" >"$tmp/$1.expected"
  python3 - "$tmp/mail/alice" "$1" "$tmp/$1.expected" <<'EOF' || fail "$1 is not in the mailbox as filtered"
import email, mailbox, sys
box, subject, expected = sys.argv[1:]
found = [m for m in mailbox.mbox(box) if m["Subject"] == subject]
want = email.message_from_binary_file(open(expected, "rb")).get_payload()
if len(found) != 1:
    sys.exit(f"{len(found)} copies of {subject} delivered")
got = found[0].get_payload()
if not got.endswith("\n"):
    sys.exit(f"{subject} does not end in the mailbox's separating empty line")
got = got[:-1]
if got != want:
    sys.exit(f"body of {subject}:\n{got!r}\nexpected:\n{want!r}")
if got.count("footer: this list is filtered by trailmarker") != 1:
    sys.exit(f"footer not exactly once in {subject}")
EOF
}

# --- a message passes the filter ---------------------------------------------
send first "Hello Alice, this came through the filter."
wait_for_mail first
check_delivered first
grep -q "relay=trailmarker.*status=sent" "$tmp/maillog" || fail "first did not pass the filter"

# --- a footer file is missing: deferred, kept, later delivered --------------
mv "$tmp/footers/footer.txt" "$tmp/footers/footer.txt.away"
send second "This one waits for its footer."
# The reason in Postfix's log is the filter's own line, with the path.
wait_for_log "relay=trailmarker.*status=deferred.*trailmarker: error opening footer file $tmp/footers/footer.txt \\(No such file or directory\\); message deferred"
for _ in $(seq 50); do [ "$(deferred_count)" -eq 1 ] && break; sleep 0.1; done
queued=$(deferred_count)
[ "$queued" -eq 1 ] || fail "expected one deferred message, the queue holds $queued"
! grep -q '^Subject: second$' "$tmp/mail/alice" || fail "second was delivered without its footer"
! grep -q "status=bounced" "$tmp/maillog" || fail "a message bounced"
[ ! -e "$tmp/mail/bob" ] || fail "the sender got a notice"

mv "$tmp/footers/footer.txt.away" "$tmp/footers/footer.txt"
postqueue -c "$conf" -f
wait_for_mail second
check_delivered second
[ "$(deferred_count)" -eq 0 ] || fail "the queue still holds a deferred message"
! grep -q "status=bounced" "$tmp/maillog" || fail "a message bounced"
[ -z "$(ls -A "$tmp/spool")" ] || fail "the wrapper left files in its working directory"

echo "ok: delivered with its footer; deferred while the footer file was missing, then delivered"
