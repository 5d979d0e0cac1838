#!/usr/bin/env bash
# Through a real Postfix and the milter with a policy: the skip rules and the
# days of a set as they come out of the mailbox, and the audit mode.  A first
# message gets the open set of its rule's list (one set before it out of its
# days); a list message, a reply under replies=skip and one with the header
# the policy names arrive unchanged, each with one "not filtered" log line;
# under --audit, and under the policy's "mode audit", a message that would
# get its footer arrives unchanged, with a "would add" line.
#
#   postfix_skip_audit_test.sh MILTER PRELOAD SOURCE_DIR
#
# Runs only when CI=true or TRAILMARKER_MAILSERVER_TEST=1, as root (otherwise
# it exits with 77, which CTest reports as skipped).
set -euo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/machine_test.sh"
machine_test_gate TRAILMARKER_MAILSERVER_TEST "starts a mail server" \
  "installs and starts Postfix, which needs root"
source "$here/../mailserver/postfix_instance.sh"
source "$here/milter_daemon.sh"
[ $# -eq 3 ] || { echo "usage: $0 MILTER PRELOAD SOURCE_DIR" >&2; exit 2; }
milter=$(realpath "$1") preload=$(realpath "$2") source=$3
guide=$source/docs/mail-system.md
readonly milter_user=trailmarker
readonly xmas_text="footer: the season's greetings"

postfix_prepare

tmp=$(mktemp -d /tmp/trailmarker-skip.XXXXXX)
chmod 755 "$tmp"
cleanup() {
  local status=$?
  milter_test_cleanup "$status"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

postfix_user "$milter_user"
mkdir -p "$tmp/footers" "$tmp/spool" "$tmp/milter" "$tmp/mail"
printf '\n-- \nfooter: the old campaign\n' >"$tmp/footers/old.txt"
printf '\n-- \n%s\n' "$xmas_text" >"$tmp/footers/xmas.txt"
printf '\n-- \nfooter: every day\n' >"$tmp/footers/a.txt"
chmod 755 "$tmp/footers"
chmod 644 "$tmp/footers"/*
chown "$milter_user:" "$tmp/spool" "$tmp/milter"
chmod 700 "$tmp/spool"
chmod 1777 "$tmp/mail"
socket=$tmp/milter/milter.sock

# The campaign is open from yesterday to tomorrow in this machine's zone.
cat >"$tmp/policy" <<EOF
set old  plain=$tmp/footers/old.txt from=2000-12-01 until=2000-12-31
set xmas plain=$tmp/footers/xmas.txt from=$(date -d yesterday +%F) until=$(date -d tomorrow +%F) replies=skip
set a    plain=$tmp/footers/a.txt
sender bob@localhost old,xmas,a
default a
skip auto-generated
skip header X-No-Footer ^yes$
outgoing network 127.0.0.0/8
EOF
printf 'mode audit\n' | cat - "$tmp/policy" >"$tmp/audit-policy"
chmod 644 "$tmp/policy" "$tmp/audit-policy"
rule="sender rule 'bob@localhost' (line 4); not open: 'old'"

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
start_milter -c "$tmp/policy" || fail "the milter did not start"
postfix_start

# send NAME HEADER... - a message with these header lines by SMTP, its
# transcript in $tmp/NAME.swaks; the message itself in $tmp/NAME.eml
send() {
  local name=$1
  shift
  {
    printf 'From: Bob <bob@localhost>\nTo: Alice <alice@localhost>\nSubject: %s\n' "$name"
    printf 'Message-ID: <%s@localhost>\n' "$name"
    [ $# -eq 0 ] || printf '%s\n' "$@"
    printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\nHello Alice.\n'
  } >"$tmp/$name.eml"
  head -c -1 "$tmp/$name.eml" >"$tmp/$name.data"
  swaks --server 127.0.0.1 --port "$port" --helo localhost --from bob@localhost \
    --to alice@localhost --data "$tmp/$name.data" >"$tmp/$name.swaks" 2>&1 ||
    { cat "$tmp/$name.swaks" >&2; fail "swaks could not send $name"; }
}

# check_arrived NAME unchanged|FOOTER - alice's mailbox holds NAME once: its
# body and every header line as sent, with FOOTER after the text or nothing
check_arrived() {
  local _
  for _ in $(seq 150); do
    grep -q "^Subject: $1\$" "$tmp/mail/alice" 2>/dev/null && break
    sleep 0.2
  done
  python3 - "$tmp/mail/alice" "$1" "$tmp/$1.eml" "$2" <<'EOF' || fail "$1 did not arrive as it should"
import email.parser, re, sys
box, subject, sent, footer = sys.argv[1:]
messages = re.split(r"(?m)^From [^\n]*\n", open(box, encoding="utf-8").read())
found = [m for m in messages if re.search(rf"(?m)^Subject: {subject}$", m)]
if len(found) != 1:
    sys.exit(f"{len(found)} copies of {subject} delivered")
parse = email.parser.Parser()
got, want = parse.parsestr(found[0][:-1]), parse.parsestr(open(sent, encoding="utf-8").read())
for name in set(want.keys()):
    if got.get_all(name) != want.get_all(name):
        sys.exit(f"{name} of {subject}: {got.get_all(name)!r}, sent {want.get_all(name)!r}")
body = want.get_payload() if footer == "unchanged" else want.get_payload() + "\n-- \n" + footer + "\n"
if got.get_payload() != body:
    sys.exit(f"body of {subject}: {got.get_payload()!r}, expected {body!r}")
EOF
}

# logged COUNT TEXT - the milter logged TEXT (after "QUEUEID: ") COUNT times
logged() {
  local count=$1 text=$2 _ seen=0
  for _ in $(seq 50); do
    seen=$(sed -n -E 's/^[0-9]+: [0-9A-Za-z]+: //p' "$tmp/milter.log" | grep -c -F -x -- "$text" || true)
    [ "$seen" -lt "$count" ] || break
    sleep 0.1
  done
  [ "$seen" -eq "$count" ] || fail "$seen milter log lines, not $count: $text"
}

send first
send list 'List-Id: The news <news.localhost>'
send bounce-like 'Auto-Submitted: auto-replied'
send reply 'In-Reply-To: <first@localhost>'
send marked 'X-No-Footer: yes'
send unmarked 'X-No-Footer: no thanks'
check_arrived first "$xmas_text"
check_arrived unmarked "$xmas_text"
for name in list bounce-like reply marked; do check_arrived "$name" unchanged; done
logged 2 "footers placed (footer set 'xmas': $rule)"
logged 1 "not filtered: auto-generated (List-Id), under footer set 'xmas': $rule"
logged 1 "not filtered: auto-generated (Auto-Submitted: auto-replied), under footer set 'xmas': $rule"
logged 1 "not filtered: a reply (In-Reply-To), under footer set 'xmas': $rule"
logged 1 "not filtered: header X-No-Footer matches '^yes\$', under footer set 'xmas': $rule"

# --- audit: the choice made and logged, nothing changed -----------------------
stop_milter || fail "the milter did not stop cleanly"
start_milter --audit -c "$tmp/policy" || fail "the milter did not start with --audit"
send audited
send audited-list 'List-Id: <news.localhost>'
check_arrived audited unchanged
check_arrived audited-list unchanged
logged 1 "would add footer set 'xmas': $rule"
logged 2 "not filtered: auto-generated (List-Id), under footer set 'xmas': $rule"

stop_milter || fail "the milter did not stop cleanly"
start_milter -c "$tmp/audit-policy" || fail "the milter did not start with mode audit"
rule="sender rule 'bob@localhost' (line 5); not open: 'old'"
send audited-by-policy
check_arrived audited-by-policy unchanged
logged 1 "would add footer set 'xmas': $rule"

stop_milter || fail "the milter did not stop cleanly"
! grep -q "filter failed\|deferred" "$tmp/milter.log" || fail "the milter failed or deferred a message"
[ -z "$(ls -A "$tmp/spool")" ] || fail "files left in the spool directory"
echo "ok: skipped and audited mail arrived unchanged, each with its log line; the open set chosen"
