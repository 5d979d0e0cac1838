#!/usr/bin/env bash
# ldap_test.sh MILTER PRELOAD MILTER_TESTS - footers filled from a real LDAP
# server.
#
# Starts Debian's slapd on a free loopback port with a tree of its own
# (ou=people, 1 000 inetOrgPerson entries with cn, title, telephoneNumber
# and mail), then runs ldap.lua under miltertest against the milter with a
# policy whose directory is an LDAP URL: three senders get their own
# footers; a second message from one of them is served from the cache
# (slapd's log shows no search for it); slapd stopped (SIGSTOP: it takes the
# connection and never answers) costs a lookup the 2 s timeout and the
# cached entry is used, a sender never seen gets the built-in fields only,
# and a footer set with directory_failure=defer defers its message; slapd
# ended (nothing listens) gives the cached entry at once.
#
# Runs when CI=true or TRAILMARKER_LDAP_TEST=1, as root (slapd and
# miltertest are installed when missing); otherwise exits 77 (skipped).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 MILTER PRELOAD MILTER_TESTS" >&2; exit 2; }
if [ "${CI:-}" != true ] && [ "${TRAILMARKER_LDAP_TEST:-}" != 1 ]; then
  echo "skipped: set CI=true or TRAILMARKER_LDAP_TEST=1 (as root) to run slapd"
  exit 77
fi
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
milter=$(realpath "$1") preload=$(realpath "$2") milter_tests=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
missing=()
command -v slapd >/dev/null || [ -x /usr/sbin/slapd ] || missing+=(slapd)
command -v miltertest >/dev/null || missing+=(miltertest)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
fi
export PATH=$PATH:/usr/sbin

tmp=$(mktemp -d)
slapd_pid=
cleanup() {
  local status=$?
  if [ -n "$slapd_pid" ]; then
    kill -CONT "$slapd_pid" 2>/dev/null || true
    kill -TERM "$slapd_pid" 2>/dev/null || true
    wait "$slapd_pid" 2>/dev/null || true
  fi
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
cp "$here/ldap.lua" "$tmp/ldap.lua"
mv "$tmp/case" "$tmp/ldap.d"
sed -i "s|^dofile(here .. \"/common.lua\")|dofile(\"$milter_tests/common.lua\")|" "$tmp/ldap.lua"

"$milter_tests/run_miltertest.sh" "$milter" "$preload" "$tmp/ldap.lua"

# Three senders and one more message from the first: three searches; 1 000
# messages from 100 senders: 100 more; none answered after slapd stopped.
searches=$(grep -c 'SRCH base=' "$tmp/slapd.log" || true)
[ "$searches" -eq 103 ] || { echo "FAIL: $searches searches before slapd was stopped, not 103"; exit 1; }
echo "ok: 1 000 entries; three senders, one search each (the fourth message from the cache);"
echo "ok: 1 000 messages from 100 senders, 100 searches"
