#!/usr/bin/env bash
# ldap_test.sh MILTER PRELOAD MILTER_TESTS - footers filled from a real LDAP
# server.
#
# Starts Debian's slapd on a free loopback port with a tree of its own
# (ou=people, 1 000 inetOrgPerson entries with cn, title, telephoneNumber
# and mail); a Postfix of its own relays mail from three senders through
# the milter (--directory=ldap://...) to smtp-sink, each with its own
# footer; then it runs ldap.lua under miltertest against the milter with a
# policy whose directory is an LDAP URL: three senders get their own
# footers; a second message from one of them is served from the cache
# (slapd's log shows no search for it); slapd stopped (SIGSTOP: it takes the
# connection and never answers) costs a lookup the 2 s timeout and the
# cached entry is used, a sender never seen gets the built-in fields only,
# and a footer set with directory_failure=defer defers its message; slapd
# ended (nothing listens) gives the cached entry at once.
#
# Runs when CI=true or TRAILMARKER_LDAP_TEST=1, as root (slapd, Postfix,
# swaks and miltertest are installed when missing); otherwise exits 77
# (skipped).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 MILTER PRELOAD MILTER_TESTS" >&2; exit 2; }
milter=$(realpath "$1") preload=$(realpath "$2") milter_tests=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
source "$here/../support/machine_test.sh"
machine_test_gate TRAILMARKER_LDAP_TEST "starts slapd and a mail server" \
  "installs and starts slapd and Postfix, which needs root"
source "$here/../mailserver/postfix_instance.sh"
postfix_prepare slapd miltertest
tmp=$(mktemp -d)
chmod 755 "$tmp"
slapd_pid= milter_pid= sink_pid=
cleanup() {
  local status=$?
  postfix_cleanup
  # shellcheck disable=SC2086 # none to three process IDs
  end_processes $milter_pid $sink_pid $slapd_pid
  [ "$status" -eq 0 ] || { echo "--- slapd log (tail) ---"; tail -n 20 "$tmp/slapd.log" 2>/dev/null; }
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$tmp/db" "$tmp/case"
cat >"$tmp/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile $tmp/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 16777216
suffix "dc=example,dc=com"
rootdn "cn=admin,dc=example,dc=com"
directory $tmp/db
index mail eq
CONF
python3 - >"$tmp/people.ldif" <<'PY'
print("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
      "dc: example\no: Example\n")
print("dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n")
for i in range(1, 1001):
    print(f"dn: uid=user{i},ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
          f"uid: user{i}\ncn: User {i}\nsn: {i}\ntitle: Engineer {i % 7}\n"
          f"telephoneNumber: +1 555 {i:04d}\nmail: user{i}@example.com\n")
PY
slapadd -q -f "$tmp/slapd.conf" -l "$tmp/people.ldif"
slapd -f "$tmp/slapd.conf" -h "ldap://127.0.0.1:$port/" -d 256 2>"$tmp/slapd.log" &
slapd_pid=$!
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done
echo "$slapd_pid" >"$tmp/case/slapd.pid"

url="ldap://127.0.0.1:$port/ou=people,dc=example,dc=com?cn,title,telephoneNumber?sub?(mail=%s)"
printf '\n-- \n{{name}}\n{{title}}\nPhone: {{telephonenumber}}\n' >"$tmp/case/footer-ldap.txt"
cat >"$tmp/case/policy" <<POLICY
set fill plain=footer-ldap.txt directory=$url directory_cache=2
set defer plain=footer-ldap.txt directory=$url directory_cache=2 directory_failure=defer
sender example.com fill
set many plain=footer-ldap.txt directory=$url
sender example.org defer
sender example.net many
default none
outgoing authenticated
POLICY
# Through a real Postfix: the milter on TCP with the LDAP URL, three senders,
# each message relayed to smtp-sink with its own footer.
cp "$tmp/case/footer-ldap.txt" "$tmp/footer.txt"
mkdir "$tmp/milter-spool"
milter_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$milter" -f -l "inet:$milter_port@127.0.0.1" -d "$tmp/milter-spool" -p "$tmp/footer.txt" \
  "--directory=$url" 2>>"$tmp/milter.log" &
milter_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$milter_port") 2>/dev/null && break
  kill -0 "$milter_pid" 2>/dev/null || fail "the milter did not start: $(cat "$tmp/milter.log")"
  sleep 0.05
done
sink_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p -m 1777 "$tmp/sink"
smtp-sink -u nobody -h sink.example -D "$tmp/sink/dump" "127.0.0.1:$sink_port" 16 &
sink_pid=$!
postfix_configure "mydestination =
relayhost = [127.0.0.1]:$sink_port
milter_default_action = tempfail
milter_protocol = 6
smtpd_milters = inet:127.0.0.1:$milter_port" ""
postfix_start
for i in 10 20 30; do
  swaks --server "127.0.0.1:$port" --from "user$i@example.com" --to rcpt@sink.example \
    --h-From "\"Someone $i\" <user$i@example.com>" --body "hello $i" >/dev/null ||
    fail "swaks could not send from user$i"
done
for _ in $(seq 300); do
  [ "$(cat "$tmp/sink"/dump* 2>/dev/null | grep -c '^X-Rcpt-Args:' || true)" -ge 3 ] && break
  sleep 0.1
done
for i in 10 20 30; do
  printf -v phone '+1 555 %04d' "$i"
  python3 - "$tmp/sink" "$i" "$phone" <<'PY' || fail "the message from user$i lacks its footer"
import glob, sys
sink, i, phone = sys.argv[1:]
text = b"".join(open(n, "rb").read() for n in glob.glob(sink + "/dump*")).decode()
want = f"hello {i}\n\n-- \nUser {i}\nEngineer {int(i) % 7}\nPhone: {phone}\n"
sys.exit(0 if want in text.replace("\r\n", "\n") else 1)
PY
done
echo "ok: through Postfix, three senders, each footer from slapd"
postfix_stop

cp "$here/ldap.lua" "$tmp/ldap.lua"
mv "$tmp/case" "$tmp/ldap.d"
sed -i "s|^dofile(here .. \"/common.lua\")|dofile(\"$milter_tests/common.lua\")|" "$tmp/ldap.lua"

"$milter_tests/run_miltertest.sh" "$milter" "$preload" "$tmp/ldap.lua"

# Three senders through Postfix: three searches; three more and one more
# message from the first under miltertest: three; 1 000 messages from 100
# senders: 100 more; none answered after slapd stopped.
searches=$(grep -c 'SRCH base=' "$tmp/slapd.log" || true)
[ "$searches" -eq 106 ] || { echo "FAIL: $searches searches before slapd was stopped, not 106"; exit 1; }
echo "ok: 1 000 entries; three senders, one search each (the fourth message from the cache);"
echo "ok: 1 000 messages from 100 senders, 100 searches"
