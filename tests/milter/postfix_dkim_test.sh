#!/usr/bin/env bash
# Outgoing mail only, footers by sender domain, signed after the footer:
# a real Postfix wired as docs/mail-system.md says, with the milter choosing
# by examples/policy (the guide's example policy) and OpenDKIM after it on
# the submission listener.
#
#   postfix_dkim_test.sh CMAKE BUILD_DIR SOURCE_DIR PRELOAD
#
# Mail counts as outgoing here by the listener it comes through: the
# submission listener sets {daemon_name} ORIGINATING (the guide's
# milter_macro_daemon_name), which the example policy lists; authenticated
# clients, the other way in, are covered by the miltertest scripts.  A second
# listener stands for port 25: it has the milter too, but not OpenDKIM, so
# that the milter's own choice to leave inbound mail alone is what is seen.
#
# From a.example: footer set a and a DKIM signature that verifies (the test
# key given to the verifier as the DNS answer); from b.example: set b; to
# internal recipients only, and from a domain whose rule is "none": no
# footer; the same message inbound: delivered byte for byte.  A message its
# sender signed with S/MIME (a certificate made here) arrives wrapped, as the
# example policy's signed=wrap says: the DKIM signature over the wrapped
# message and the S/MIME signature of the part inside it both verify.  A broken
# policy stops the milter at start, and makes the pipe wrapper defer (75),
# with the same "FILE:LINE: reason".
#
# Runs only when CI=true or TRAILMARKER_MAILSERVER_TEST=1, and as root
# (otherwise it exits with 77).  PRELOAD is the syslog stand-in, which puts
# the milter's log lines into a file.
set -euo pipefail
exec </dev/null

source "$(dirname "$0")/../support/machine_test.sh"
machine_test_gate TRAILMARKER_MAILSERVER_TEST "starts a mail server and a DKIM signer" \
  "installs and starts Postfix and OpenDKIM, which needs root"
source "$(dirname "$0")/../mailserver/postfix_instance.sh"
source "$(dirname "$0")/milter_daemon.sh"
[ $# -eq 4 ] || { echo "usage: $0 CMAKE BUILD_DIR SOURCE_DIR PRELOAD" >&2; exit 2; }
cmake=$1 build=$2 source=$3 preload=$(realpath "$4")
guide=$source/docs/mail-system.md
readonly milter_user=trailmarker
readonly guide_socket=/run/trailmarker/milter.sock

postfix_prepare opendkim opendkim-tools python3-dkim openssl

tmp=$(mktemp -d /tmp/trailmarker-dkim.XXXXXX)
chmod 755 "$tmp"
dkim_pid=

cleanup() {
  local status=$?
  if [ -n "$dkim_pid" ]; then kill -TERM "$dkim_pid" 2>/dev/null && wait "$dkim_pid" 2>/dev/null; fi
  milter_test_cleanup "$status"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

postfix_user "$milter_user"
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
milter=$tmp/prefix/sbin/trailmarker-milter

# --- the guide's policy with its footer sets -----------------------------------
mkdir -p "$tmp/policy" "$tmp/spool" "$tmp/milter" "$tmp/mail" "$tmp/dkim"
cp -R "$source/examples/policy" "$source/examples/a.example" "$source/examples/b.example" \
  "$tmp/policy/"
chmod -R a+rX "$tmp/policy"
chown "$milter_user:" "$tmp/spool" "$tmp/milter"
chmod 700 "$tmp/spool"
chmod 1777 "$tmp/mail"
socket=$tmp/milter/milter.sock

# --- OpenDKIM: one test key signing for both domains ---------------------------
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
dkim_port=$(free_port)
opendkim-genkey -b 1024 -s test -d a.example -D "$tmp/dkim" || fail "opendkim-genkey failed"
chmod 600 "$tmp/dkim/test.private"
cat >"$tmp/dkim/opendkim.conf" <<EOF
Mode s
Domain a.example,b.example
Selector test
KeyFile $tmp/dkim/test.private
RequireSafeKeys false
Socket inet:$dkim_port@127.0.0.1
PidFile $tmp/dkim/opendkim.pid
Canonicalization relaxed/simple
Syslog no
EOF
opendkim -f -x "$tmp/dkim/opendkim.conf" 2>"$tmp/dkim/opendkim.log" &
dkim_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$dkim_port") 2>/dev/null && break
  kill -0 "$dkim_pid" 2>/dev/null || { cat "$tmp/dkim/opendkim.log" >&2; fail "opendkim did not start"; }
  sleep 0.05
done

# --- Postfix: the guide's milter settings on a submission listener ----------------
main_settings=$(guide_block "main.cf: milter")
submission=$(guide_block "master.cf: milter listener" | grep '^[[:space:]]')
[[ "$submission" == *"smtpd_milters=unix:$guide_socket"* ]] || fail "no smtpd_milters option in $guide"
[[ "$submission" == *"milter_macro_daemon_name=ORIGINATING"* ]] ||
  fail "no milter_macro_daemon_name in $guide"
# The guide's order: the milter, then the signer.
submission=${submission//unix:$guide_socket/unix:$socket,inet:127.0.0.1:$dkim_port}
submission_port=$(free_port)
postfix_configure "mydestination = localhost, a.example, b.example, c.example
alias_maps = texthash:$tmp/etc/aliases
alias_database =
local_recipient_maps = \$alias_maps
default_transport = error:this test delivers locally only
relay_transport = error:this test delivers locally only
$main_settings" "  -o smtpd_milters=unix:$socket
127.0.0.1:$submission_port inet n - n - - smtpd
$submission"
for who in carol dave; do echo "$who $tmp/mail/$who/"; done >"$conf/aliases"
start_milter -c "$tmp/policy/policy" || fail "the milter did not start with the example policy"
postfix_start

# --- the messages ------------------------------------------------------------------
# send NAME PORT FROM TO... - a plain message from FROM by SMTP; the message
# as sent in $tmp/NAME.eml
send() {
  local name=$1 to_port=$2 from=$3
  shift 3
  local to
  to=$(IFS=,; echo "$*")
  printf 'From: <%s>\nTo: %s\nSubject: %s\nDate: Thu, 25 Dec 2025 10:00:00 +0000\n' \
    "$from" "$to" "$name" >"$tmp/$name.eml"
  printf 'Message-ID: <%s@test>\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\n' \
    "$name" >>"$tmp/$name.eml"
  printf 'Hello,\n\nthe %s message.\n' "$name" >>"$tmp/$name.eml"
  submit "$name" "$to_port" "$from" "$to"
}

# submit NAME PORT FROM TO - $tmp/NAME.eml by SMTP
submit() {
  local name=$1 to_port=$2 from=$3 to=$4
  # swaks ends the data with a line end of its own.
  head -c -1 "$tmp/$name.eml" >"$tmp/$name.data"
  swaks --server 127.0.0.1 --port "$to_port" --helo client.test --from "$from" --to "$to" \
    --data "$tmp/$name.data" >"$tmp/$name.swaks" 2>&1 ||
    { cat "$tmp/$name.swaks" >&2; fail "swaks could not send $name"; }
}

# name  port  sender  recipients  |  what arrives (checked below)
send a_out "$submission_port" alice@a.example carol@c.example
send b_out "$submission_port" bob@b.example carol@c.example
send internal "$submission_port" alice@a.example dave@b.example
send newsletter "$submission_port" news@news.a.example carol@c.example
send inbound "$port" alice@a.example carol@c.example

# Signed by its sender with S/MIME, in the LF form the wrapper and the
# filter take (the signature is over the CR LF form).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$tmp/smime.key" -out "$tmp/smime.pem" \
  -subj "/CN=Alice/emailAddress=alice@a.example" -addext "subjectAltName=email:alice@a.example" \
  2>/dev/null || fail "openssl could not make the S/MIME certificate"
printf 'Content-Type: text/plain; charset=UTF-8\n\nHello,\n\nthe signed message.\n' |
  openssl smime -sign -signer "$tmp/smime.pem" -inkey "$tmp/smime.key" -from alice@a.example \
    -to carol@c.example -subject smime_out | sed 's/\r$//' >"$tmp/smime_out.eml" ||
  fail "openssl could not sign"
submit smime_out "$submission_port" alice@a.example carol@c.example

# delivered NAME - the file of NAME in a mailbox, once it has arrived
delivered() {
  local _ found
  for _ in $(seq 150); do
    found=$(grep -l -r -x "Subject: $1" "$tmp/mail" 2>/dev/null || true)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.2
  done
  fail "$1 was not delivered"
}

# check NAME FOOTER_SET|none SIGNED_BY|none - what arrived: Postfix's trace
# headers (and a signature) before the message; the message itself exactly
# as sent, or its body with the set's footer once; the signature, where
# made, verified against the test key
check() {
  /usr/bin/python3 - "$(delivered "$1")" "$tmp/$1.eml" "$2" "$3" "$tmp/policy" \
    "$tmp/dkim/test.txt" <<'EOF' || fail "$1 did not arrive as it should"
import re, sys
import dkim
got_file, sent_file, footer_set, signer, policy_dir, key_file = sys.argv[1:]
got = open(got_file, "rb").read()
sent = open(sent_file, "rb").read()
name = sent_file.rsplit("/", 1)[1]
head, _, body = got.partition(b"\n\n")
sent_head, _, sent_body = sent.partition(b"\n\n")
if not got.startswith(b"Return-Path:") or not head.endswith(b"\n" + sent_head):
    sys.exit(f"{name}: the message's headers are not as sent, after the trace headers:\n{head!r}")
added = head[: -len(sent_head)]
fields = re.findall(rb"(?m)^([A-Za-z-]+):", added)
unexpected = set(fields) - {b"Return-Path", b"X-Original-To", b"Delivered-To", b"Received",
                            b"DKIM-Signature"}
if unexpected:
    sys.exit(f"{name}: headers added besides the trace and signature: {unexpected}")
if footer_set == "none":
    if body != sent_body:
        sys.exit(f"{name}: the body changed:\n{body!r}")
else:
    footers = {s: open(f"{policy_dir}/{s}.example/footer.txt", "rb").read() for s in "ab"}
    want = footers[footer_set].strip()
    if body.count(want) != 1 or not body.startswith(sent_body.rstrip(b"\n")):
        sys.exit(f"{name}: not the body with footer set {footer_set}:\n{body!r}")
    other = footers["b" if footer_set == "a" else "a"].strip().splitlines()[-1]
    if other in body:
        sys.exit(f"{name}: the other set's footer too")
signatures = re.findall(rb"(?m)^DKIM-Signature:.*\bd=([^;\s]+)", got.replace(b"\n\t", b" "))
if signer == "none":
    if signatures:
        sys.exit(f"{name}: signed, but it came in on the inbound listener")
    sys.exit(0)
if signatures != [signer.encode()]:
    sys.exit(f"{name}: signed by {signatures}, not {signer}")
record = b"".join(re.findall(rb'"([^"]*)"', open(key_file, "rb").read()))
def answer(query, timeout=5):
    query = query.decode() if isinstance(query, bytes) else query
    return record if query.rstrip(".") == f"test._domainkey.{signer}" else None
if not dkim.verify(got.replace(b"\n", b"\r\n"), dnsfunc=answer):
    sys.exit(f"{name}: the DKIM signature does not verify")
EOF
}

check a_out a a.example
check b_out b b.example
check internal none a.example
check newsletter none none  # news.a.example: OpenDKIM signs a.example itself only
check inbound none none

# check_signed NAME FOOTER_SET - arrived as a new multipart/mixed: the signed
# entity as sent, whose S/MIME signature verifies, then the set's MIME
# footer as a part; and signed by DKIM, which verifies over all of it
check_signed() {
  /usr/bin/python3 - "$(delivered "$1")" "$tmp/$1.eml" "$2" "$tmp/policy" "$tmp/dkim/test.txt" \
    "$tmp/smime.pem" <<'EOF' || fail "$1 did not arrive as it should"
import email, email.policy, re, subprocess, sys
import dkim
got_file, sent_file, footer_set, policy_dir, key_file, cert = sys.argv[1:]
got, sent = open(got_file, "rb").read(), open(sent_file, "rb").read()
top = email.message_from_bytes(got, policy=email.policy.compat32)
types = [p.get_content_type() for p in top.get_payload()] if top.is_multipart() else []
if top.get_content_type() != "multipart/mixed" or types != ["multipart/signed", "text/plain"]:
    sys.exit(f"not wrapped: {top.get_content_type()} {types}")
footer = open(f"{policy_dir}/{footer_set}.example/footer.txt", "rb").read().strip()
if footer not in top.get_payload()[1].get_payload(decode=True):
    sys.exit("the footer part does not hold the footer")
# The entity inside, cut out by its delimiter lines, is the message's own
# MIME headers and body as sent, and its signature verifies.
delimiter = b"\n--" + top.get_boundary().encode()
inner = got.split(delimiter)[1].split(b"\n", 1)[1]
sent_head, _, sent_body = sent.partition(b"\n\n")
as_sent = inner.rstrip(b"\n").endswith(b"\n\n" + sent_body.rstrip(b"\n"))
if not as_sent or b"multipart/signed" not in inner:
    sys.exit(f"the signed entity changed:\n{inner!r}")
verify = subprocess.run(["openssl", "smime", "-verify", "-CAfile", cert, "-out", "/dev/null"],
                        input=inner.replace(b"\n", b"\r\n"), capture_output=True)
if verify.returncode != 0:
    sys.exit(f"the S/MIME signature does not verify: {verify.stderr.decode()}")
signatures = re.findall(rb"(?m)^DKIM-Signature:.*\bd=([^;\s]+)", got.replace(b"\n\t", b" "))
if signatures != [b"a.example"]:
    sys.exit(f"signed by {signatures}, not a.example")
record = b"".join(re.findall(rb'"([^"]*)"', open(key_file, "rb").read()))
def answer(query, timeout=5):
    query = query.decode() if isinstance(query, bytes) else query
    return record if query.rstrip(".") == "test._domainkey.a.example" else None
if not dkim.verify(got.replace(b"\n", b"\r\n"), dnsfunc=answer):
    sys.exit("the DKIM signature does not verify")
EOF
}
check_signed smime_out a
grep -q ": footers placed, re-enveloped" "$tmp/milter.log" ||
  fail "no re-enveloped line for the signed message in the milter's log"
grep -q ": not filtered: .*internal recipients" "$tmp/milter.log" ||
  fail "no log line for the internal message"
[ "$(grep -c ": not filtered: " "$tmp/milter.log")" -eq 3 ] ||
  fail "not three messages left alone in the milter's log"
! grep -q "status=bounced\|status=deferred" "$tmp/maillog" || fail "a message bounced or was deferred"

# --- a broken policy: the milter does not start, the wrapper defers ------------------
kill -TERM "$milter_pid"
wait "$milter_pid" || fail "the milter did not stop cleanly"
milter_pid=
cp "$tmp/policy/policy" "$tmp/policy/broken"
echo "sender c.example nosuchset" >>"$tmp/policy/broken"
reason="$tmp/policy/broken:$(wc -l <"$tmp/policy/broken"): unknown footer set 'nosuchset'"
status=0
start_milter -c "$tmp/policy/broken" || status=$?
if [ -n "$milter_pid" ]; then wait "$milter_pid" || status=$?; milter_pid=; fi
[ "$status" -eq 78 ] || fail "the milter with a broken policy: status $status, not 78"
grep -qxF "trailmarker-milter: $reason" "$tmp/milter.log" ||
  fail "the milter's start-up error is not: $reason"

wrapper=$tmp/prefix/libexec/trailmarker/trailmarker-filter
settings=$tmp/prefix/etc/trailmarker/filter.conf
sed -i "s|^workdir = .*|workdir = $tmp/spool|; s|^#* *policy = .*|policy = $tmp/policy/broken|" \
  "$settings"
grep -qx "policy = $tmp/policy/broken" "$settings" || fail "no policy setting in $settings"
status=0
runuser -u "$milter_user" -- "$wrapper" -f alice@a.example -- carol@c.example \
  <"$tmp/a_out.eml" >/dev/null 2>"$tmp/wrapper.err" || status=$?
[ "$status" -eq 75 ] || fail "the wrapper with a broken policy: status $status, not 75"
grep -qF "$reason" "$tmp/wrapper.err" ||
  fail "the wrapper's deferral does not give: $reason ($(cat "$tmp/wrapper.err"))"
echo "ok: outgoing mail footered by sender domain and signed after, S/MIME mail wrapped with its" \
  "signature intact; inbound and internal untouched"
