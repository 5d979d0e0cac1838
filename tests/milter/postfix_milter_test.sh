#!/usr/bin/env bash
# End to end through a real Postfix with the milter of docs/mail-system.md:
# plain, HTML, alternative, signed and attachment messages sent by SMTP
# arrive in a local mailbox with exactly the body and top-level headers the
# command line gives for the same input (line ends and generated boundaries
# aside); a failing filter run, and a milter that cannot start because its
# footer is unreadable, give the client a 4xx and deliver nothing; the spool
# directory is empty at the end and no spool file holds a message's bytes.
#
#   postfix_milter_test.sh CMAKE BUILD_DIR SOURCE_DIR PRELOAD
#
# PRELOAD is the syslog stand-in, which puts the milter's log lines into a
# file.  Runs only when CI=true or TRAILMARKER_MAILSERVER_TEST=1, and as root
# (otherwise it exits with 77, which CTest reports as skipped).  Its Postfix
# is an instance of its own (tests/mailserver/postfix_instance.sh); the
# milter runs as the user "trailmarker", created when missing and removed
# again if it was.
set -euo pipefail
exec </dev/null

source "$(dirname "$0")/../support/machine_test.sh"
machine_test_gate TRAILMARKER_MAILSERVER_TEST "starts a mail server" \
  "installs and starts Postfix, which needs root"
source "$(dirname "$0")/../mailserver/postfix_instance.sh"
source "$(dirname "$0")/milter_daemon.sh"
[ $# -eq 4 ] || { echo "usage: $0 CMAKE BUILD_DIR SOURCE_DIR PRELOAD" >&2; exit 2; }
cmake=$1 build=$2 source=$3 preload=$(realpath "$4")
guide=$source/docs/mail-system.md
readonly milter_user=trailmarker
readonly guide_socket=/run/trailmarker/milter.sock
readonly footer_text="footer: this mail passed the milter"

postfix_prepare

tmp=$(mktemp -d /tmp/trailmarker-milter.XXXXXX)
chmod 755 "$tmp"

cleanup() {
  local status=$?
  milter_test_cleanup "$status"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

postfix_user "$milter_user"

# --- the milter, installed as a user would -----------------------------------
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
milter=$tmp/prefix/sbin/trailmarker-milter
[ -x "$milter" ] || fail "the milter was not installed as $milter"
for f in lib/systemd/system/trailmarker-milter.service share/man/man8/trailmarker-milter.8 \
         libexec/trailmarker/trailmarker-milter-dirs etc/trailmarker/milter.conf \
         etc/trailmarker/policy; do
  [ -f "$tmp/prefix/$f" ] || fail "not installed: $f"
done
unit=$tmp/prefix/lib/systemd/system/trailmarker-milter.service
grep -q "^ExecStart=$milter -f " "$unit" || fail "the unit does not start $milter"
grep -q "^Environment=MILTER_POLICY=$tmp/prefix/etc/trailmarker/policy$" "$unit" ||
  fail "the unit's policy is not the installed one"
grep -q "^EnvironmentFile=-$tmp/prefix/etc/trailmarker/milter.conf$" "$unit" ||
  fail "the unit does not read the installed milter.conf"
grep -q "^ExecStartPre=$tmp/prefix/libexec/trailmarker/trailmarker-milter-dirs$" "$unit" ||
  fail "the unit does not run the installed trailmarker-milter-dirs"

mkdir -p "$tmp/footers" "$tmp/spool" "$tmp/milter" "$tmp/mail"
printf '\n-- \n%s\n' "$footer_text" >"$tmp/footers/footer.txt"
printf '<hr>\n<p>%s</p>\n' "$footer_text" >"$tmp/footers/footer.html"
# A footer that makes a filtered copy 8 KiB larger than the message.
{ printf '\n-- \n'; for _ in $(seq 100); do printf '%079d\n' 0; done; } >"$tmp/footers/big.txt"
chmod 755 "$tmp/footers"
chmod 644 "$tmp/footers"/*
chown "$milter_user:" "$tmp/spool" "$tmp/milter"
chmod 700 "$tmp/spool"
chmod 1777 "$tmp/mail"
socket=$tmp/milter/milter.sock
footers=(-p "$tmp/footers/footer.txt" -h "$tmp/footers/footer.html" -P "$tmp/footers/footer.txt")

# --- this instance's Postfix, with the guide's milter settings ---------------
main_settings=$(guide_block "main.cf: milter")
listener_options=$(guide_block "master.cf: milter listener" | grep '^[[:space:]]')
[[ "$main_settings" == *milter_default_action* ]] || fail "no milter settings in $guide"
[[ "$listener_options" == *"smtpd_milters=unix:$guide_socket"* ]] ||
  fail "no smtpd_milters option in $guide"
listener_options=${listener_options//$guide_socket/$socket}

postfix_configure "mydestination = localhost, localhost.localdomain
alias_maps = texthash:$tmp/etc/aliases
alias_database =
local_recipient_maps = \$alias_maps
default_transport = error:this test delivers locally only
relay_transport = error:this test delivers locally only
$main_settings" "$listener_options"
cat >"$conf/aliases" <<EOF
alice $tmp/mail/alice
postmaster $tmp/mail/postmaster
EOF
start_milter "${footers[@]}" || fail "the milter did not start"
postfix_start

# --- the messages -------------------------------------------------------------
# message NAME - writes $tmp/NAME.eml: common headers, then the type's own
message() {
  local name=$1
  printf 'From: Bob <bob@localhost>\nTo: Alice <alice@localhost>\nSubject: %s\n' "$name"
  printf 'Date: Thu, 25 Dec 2025 10:00:00 +0000\nMessage-ID: <%s@localhost>\n' "$name"
  printf 'X-Folded: a header value\n\tfolded over two lines\n'
  case $name in
    plain)
      printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\n'
      printf 'Hello Alice,\n\nthis is plain text.\n' ;;
    html)
      printf 'MIME-Version: 1.0\nContent-Type: text/html; charset=UTF-8\n'
      printf 'Content-Transfer-Encoding: quoted-printable\n\n'
      printf '<html><body><p>Hello Alice, caf=C3=A9 and a long line that is soft broken he=\nre.</p></body></html>\n' ;;
    alternative)
      printf 'Content-Type: multipart/alternative; boundary="alt"\n\n'
      printf -- '--alt\nContent-Type: text/plain\n\nplain part\n'
      printf -- '--alt\nContent-Type: text/html\n\n<p>html part</p>\n--alt--\n' ;;
    signed)
      printf 'MIME-Version: 1.0\nContent-Type: multipart/signed; micalg=pgp-sha256;\n'
      printf ' protocol="application/pgp-signature"; boundary="sig"\n\n'
      printf -- '--sig\nContent-Type: text/plain\n\nsigned text\n'
      printf -- '--sig\nContent-Type: application/pgp-signature\n\n'
      printf -- '-----BEGIN PGP SIGNATURE-----\nAAAA\n-----END PGP SIGNATURE-----\n--sig--\n' ;;
    attachment)
      printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="mix"\n\n'
      printf -- '--mix\nContent-Type: text/plain; charset=UTF-8\n\nsee the file\n'
      printf -- '--mix\nContent-Type: application/octet-stream; name="data.bin"\n'
      printf 'Content-Transfer-Encoding: base64\n\n'
      head -c 3000 /dev/urandom | base64
      printf -- '--mix--\n' ;;
    big)
      printf 'Content-Type: text/plain\n\n'
      for _ in $(seq 780); do printf '%079d\n' 7; done ;;
    *) printf '\nno type, plain text\n' ;;
  esac
}

# send NAME - the message by SMTP; the client's transcript in $tmp/NAME.swaks.
# swaks ends the data with a line end of its own: it gets the message
# without its last one, so that the server receives exactly NAME.eml.
send() {
  [ -f "$tmp/$1.eml" ] || message "$1" >"$tmp/$1.eml"
  head -c -1 "$tmp/$1.eml" >"$tmp/$1.data"
  swaks --server 127.0.0.1 --port "$port" --helo localhost --from bob@localhost \
    --to alice@localhost --data "$tmp/$1.data" >"$tmp/$1.swaks" 2>&1
}

wait_for_mail() {
  for _ in $(seq 150); do
    grep -q "^Subject: $1\$" "$tmp/mail/alice" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "$1 did not arrive in alice's mailbox"
}

# spool_bytes_held - the bytes in the files of its spool directory the milter holds open
spool_bytes_held() {
  find /proc/"$milter_pid"/fd -lname "$tmp/spool/*" -exec stat -L -c %s {} + 2>/dev/null |
    awk '{ n += $1 } END { print n + 0 }'
}

# check_delivered NAME - alice's mailbox holds NAME once, with the body and
# the top-level headers the command line gives
check_delivered() {
  "$tmp/prefix/bin/trailmarker" "${footers[@]}" <"$tmp/$1.eml" >"$tmp/$1.expected" ||
    fail "the command line failed on $1"
  python3 - "$tmp/mail/alice" "$1" "$tmp/$1.expected" "$footer_text" <<'EOF' ||
import email.parser, re, sys
box, subject, expected, footer = sys.argv[1:]
boundary = re.compile(r"=_trailmarker_boundary_[A-Z]+_=")
def split(raw):
    head, _, body = raw.partition("\n\n")
    return email.parser.HeaderParser().parsestr(head + "\n\n"), boundary.sub("B", body)
messages = re.split(r"(?m)^From [^\n]*\n", open(box, encoding="latin-1").read())
found = [m for m in messages if re.search(rf"(?m)^Subject: {subject}$", m)]
if len(found) != 1:
    sys.exit(f"{len(found)} copies of {subject} delivered")
if not found[0].endswith("\n\n"):
    sys.exit(f"{subject} does not end in the mailbox's separating empty line")
got_head, got_body = split(found[0][:-1])
want_head, want_body = split(open(expected, encoding="latin-1").read())
if got_body != want_body:
    sys.exit(f"body of {subject}:\n{got_body!r}\nexpected:\n{want_body!r}")
for name in set(want_head.keys()):
    got = [boundary.sub("B", v) for v in got_head.get_all(name)]
    want = [boundary.sub("B", v) for v in want_head.get_all(name)]
    if got != want:
        sys.exit(f"{name} of {subject}: {got!r}, expected {want!r}")
if got_body.count(footer) != 1:
    sys.exit(f"footer not exactly once in {subject}")
EOF
    fail "$1 is not in the mailbox as the command line filters it"
}

# check_refused NAME - the client got a 4xx at the end of the data, nothing was queued
check_refused() {
  grep -q '^<\*\* *4[0-9][0-9] ' "$tmp/$1.swaks" || { cat "$tmp/$1.swaks" >&2; fail "$1: no 4xx"; }
  sleep 1
  ! grep -q "^Subject: $1\$" "$tmp/mail/alice" 2>/dev/null || fail "$1 was delivered"
  local queued
  queued=$(find "$tmp/queue"/{incoming,active,deferred,hold,maildrop} -type f 2>/dev/null | wc -l)
  [ "$queued" -eq 0 ] || fail "$queued messages in the queue after $1 was refused"
}

# --- every kind of message passes the milter ------------------------------------
for name in plain html alternative signed attachment; do
  send "$name" || { cat "$tmp/$name.swaks" >&2; fail "swaks could not send $name"; }
done
for name in plain html alternative signed attachment; do
  wait_for_mail "$name"
  check_delivered "$name"
done
for verdict in "footers placed" "footers placed, re-enveloped"; do
  grep -q ": $verdict\$" "$tmp/milter.log" || fail "no milter log line: $verdict"
done
[ "$(spool_bytes_held)" -eq 0 ] || fail "the milter's spool files hold bytes after delivering"

# --- a failing filter run: the client gets a 4xx, nothing is delivered ------------
stop_milter || fail "the milter did not stop cleanly"
start_milter -F 64 -p "$tmp/footers/big.txt" || fail "the milter did not start with -F"
send big && fail "big was accepted"
check_refused big
grep -q "filter failed: .*; deferred\$" "$tmp/milter.log" || fail "no log line for the failed run"

# --- an unreadable footer: the milter does not start, Postfix defers ----------
stop_milter || fail "the milter did not stop cleanly"
chmod 000 "$tmp/footers/footer.txt"
status=0
start_milter "${footers[@]}" || status=$?
if [ -n "$milter_pid" ]; then wait "$milter_pid" || status=$?; milter_pid=; fi
[ "$status" -eq 66 ] || fail "the milter with an unreadable footer: status $status, not 66"
grep -qF "error opening footer file $tmp/footers/footer.txt (Permission denied)" "$tmp/milter.log" ||
  fail "no start-up error for the unreadable footer"
send retried && fail "retried was accepted with no milter running"
check_refused retried

# --- the footer back and the milter up: the retried message goes through -------
chmod 644 "$tmp/footers/footer.txt"
start_milter "${footers[@]}" || fail "the milter did not start again"
send retried || { cat "$tmp/retried.swaks" >&2; fail "swaks could not send retried"; }
wait_for_mail retried
check_delivered retried

# --- three milters started at once on the socket: one serves, the others
# exit 69, and Postfix's mail goes through the one left -----------------------
stop_milter || fail "the milter did not stop cleanly"
rivals=()
for _ in 1 2 3; do
  (
    umask 000
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$preload \
      exec "$milter" -f -u "$milter_user" -l "unix:$socket" -d "$tmp/spool" "${footers[@]}"
  ) 2>>"$tmp/milter.log" &
  rivals+=($!)
done
sleep 1
for rival in "${rivals[@]}"; do
  if kill -0 "$rival" 2>/dev/null; then
    [ -z "$milter_pid" ] || fail "two milters serve one socket"
    milter_pid=$rival
  else
    status=0
    wait "$rival" || status=$?
    [ "$status" -eq 69 ] || fail "a milter started beside another exited with $status, not 69"
  fi
done
[ -n "$milter_pid" ] || fail "none of three milters started at once serves"
send rivals || { cat "$tmp/rivals.swaks" >&2; fail "swaks could not send rivals"; }
wait_for_mail rivals
check_delivered rivals

stop_milter || fail "the milter did not stop cleanly"
[ -z "$(ls -A "$tmp/spool")" ] || fail "files left in the spool directory"
! grep -q "status=bounced" "$tmp/maillog" || fail "a message bounced"
echo "ok: five kinds of message filtered by the milter; failures refused with a 4xx"
