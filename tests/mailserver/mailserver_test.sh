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
source "$(dirname "$0")/postfix_instance.sh"
readonly filter_user=trailmarker

postfix_prepare

# Everything of this instance lives here; the mode lets Postfix's and the
# filter's users reach what they need.
tmp=$(mktemp -d /tmp/trailmarker-mailserver.XXXXXX)
chmod 755 "$tmp"

cleanup() {
  local status=$?
  postfix_cleanup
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
postfix_allow_private_config
postfix_user "$filter_user"

# --- the filter, installed as a user would, with its wrapper ----------------
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
wrapper=$tmp/prefix/libexec/trailmarker/trailmarker-filter
[ -x "$wrapper" ] || fail "the wrapper was not installed as $wrapper"

mkdir -p "$tmp/footers" "$tmp/spool" "$tmp/mail"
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
transport=$(guide_block "master.cf: filter transport")
transport_settings=$(guide_block "main.cf: filter transport")
[[ "$transport_settings" == *trailmarker_destination_recipient_limit* ]] ||
  fail "no recipient limit for the filter transport in $guide"
listener_options=$(guide_block "master.cf: submission listener" | grep '^[[:space:]]')
[ -n "$transport" ] || fail "no filter transport in $guide"
[[ "$listener_options" == *content_filter=* ]] || fail "no content_filter option in $guide"
transport=${transport//\/usr\/libexec\/trailmarker\/trailmarker-filter/$wrapper}

# The listener's options and the transport are the guide's; local delivery only.
postfix_configure "mydestination = localhost, localhost.localdomain
alias_maps = texthash:$tmp/etc/aliases
alias_database =
local_recipient_maps = \$alias_maps
default_transport = error:this test delivers locally only
relay_transport = error:this test delivers locally only
$transport_settings" "$listener_options
$transport"

# texthash: takes "key value" lines, without the colon of an aliases file.
cat >"$conf/aliases" <<EOF
alice $tmp/mail/alice
bob $tmp/mail/bob
postmaster $tmp/mail/postmaster
EOF
for i in $(seq -w 60); do echo "r$i $tmp/mail/many"; done >>"$conf/aliases"
postfix_start

# send SUBJECT BODY - one message from bob to alice by SMTP
send() {
  printf 'From: Bob <bob@localhost>\nTo: Alice <alice@localhost>\nSubject: %s\n' "$1" \
    >"$tmp/$1.eml"
  printf 'Message-ID: <%s@localhost>\nMIME-Version: 1.0\n' "$1" >>"$tmp/$1.eml"
  printf 'Content-Type: text/plain; charset=UTF-8\n\n%s\n' "$2" >>"$tmp/$1.eml"
  swaks --server 127.0.0.1 --port "$port" --helo localhost --from bob@localhost \
    --to "${to:-alice@localhost}" --data "$tmp/$1.eml" >"$tmp/$1.swaks" 2>&1 ||
    { cat "$tmp/$1.swaks" >&2; fail "swaks could not send $1"; }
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

# --- 60 recipients: one run of the wrapper sees them all ----------------------
# Postfix hands a transport at most its recipient limit (50 by default) in
# one delivery; the guide's setting raises it so that a policy sees every
# recipient.  Each run of the wrapper re-injects one message through pickup.
pickups=$(grep -c "postfix/pickup\[" "$tmp/maillog" || true)
to=$(seq -f "r%02g@localhost" 60 | paste -sd,) send many "Sixty recipients."
copies() { grep -c '^Subject: many$' "$tmp/mail/many" 2>/dev/null || true; }
for _ in $(seq 300); do
  [ "$(copies)" -eq 60 ] && break
  sleep 0.2
done
[ "$(copies)" -eq 60 ] || fail "many: $(copies) of 60 copies delivered"
runs=$(($(grep -c "postfix/pickup\[" "$tmp/maillog") - pickups))
[ "$runs" -eq 1 ] || fail "the 60 recipients took $runs runs of the wrapper, not one"

echo "ok: delivered with its footer; deferred while the footer file was missing, then delivered"
echo "ok: 60 recipients in one run of the wrapper"
