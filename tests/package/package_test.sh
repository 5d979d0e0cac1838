#!/usr/bin/env bash
# The Debian package as an administrator meets it, on a fresh minimal
# Debian 12 that runs systemd for real:
#
#  - on a fresh minimal bookworm (mmdebstrap --variant=minbase) with a copy
#    of the sources and nothing else, README's commands work with what the
#    project's scripts install: scripts/demo.sh, "scripts/build-deb.sh &&
#    apt install ./build-deb/trailmarker_*.deb" (lintian finds nothing to
#    warn about in the source package or the binary package), and the
#    CMake route, which says that it leaves the tests out;
#  - on another such system with build-essential and the Build-Depends of
#    debian/control alone, dpkg-buildpackage makes the same package of the
#    source package that build-deb.sh made;
#  - another such system (with systemd and Postfix) is booted with
#    systemd-nspawn --boot, and that package is installed into it with
#    "apt install ./trailmarker_*.deb";
#  - the user and group trailmarker and /var/spool/trailmarker are made, the
#    service is enabled and running with the installed files alone, and
#    with the installed policy a message through Postfix's submission
#    listener is delivered untouched;
#  - following docs/milter-quick-start.md (its milter.conf line, its main.cf
#    block and its submission service with TLS and SASL, here through
#    Dovecot), the socket moves into Postfix's chroot; the policy's
#    commented lines are taken in, "systemctl reload" takes them, and a
#    message sent by swaks through submission, logged in, gets the installed
#    footer, while one through the inbound listener gets none;
#  - with a broken policy "systemctl reload" and "systemctl restart" fail
#    (the reload keeping the milter serving with the policy in use);
#  - the installed filter and the pipe wrapper (run as the trailmarker user)
#    work with the installed files; a reinstall restarts the service and
#    keeps the edited settings; removal stops it without masking it; purge leaves no file of
#    the package;
#  - piuparts (Debian's install and purge tester) passes it in a chroot of
#    its own.
#
#   package_test.sh SOURCE_DIR [CACHE_DIR]
#
# The two bookworm images (plain minbase for the builder; systemd, Postfix,
# Dovecot and swaks for the mail server) are made once and kept in
# CACHE_DIR (for a week) for the next run, as is piuparts' base system.
# Runs only when CI=true or TRAILMARKER_PACKAGE_TEST=1, and as root
# (otherwise it exits with 77, which CTest reports as skipped).  The
# containers share this machine's network, so the mail server's Postfix
# listens on two free ports on 127.0.0.1 chosen at the start.  lintian,
# mmdebstrap, systemd-container and piuparts are installed when missing, and
# stay.
set -euo pipefail
exec </dev/null

source "$(dirname "$0")/../support/machine_test.sh"
machine_test_gate TRAILMARKER_PACKAGE_TEST "boots a Debian system in a container" \
  "systemd-nspawn needs root"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 SOURCE_DIR [CACHE_DIR]" >&2; exit 2; }
source=$(realpath "$1")
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
readonly footer_line="tell the sender and delete it."

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${leader:-}" ]; then
    echo "--- the container's journal ---" >&2
    in_box 'journalctl --no-pager -n 40 -o short' >&2 || true
  fi
  exit 1
}

need=()
command -v lintian >/dev/null || need+=(lintian)
command -v mmdebstrap >/dev/null || need+=(mmdebstrap)
command -v systemd-nspawn >/dev/null || need+=(systemd-container)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
        --no-install-recommends "${need[@]}" >/dev/null; } || fail "cannot install ${need[*]}"
fi

tmp=$(mktemp -d /var/tmp/trailmarker-package.XXXXXX)
box_pid=
leader=
cleanup() {
  local status=$?
  if [ -n "$box_pid" ] && kill -0 "$box_pid" 2>/dev/null; then
    # SIGRTMIN+4 asks systemd to power off; the container then ends.
    [ -z "$leader" ] || kill -s SIGRTMIN+4 "$leader" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$box_pid" 2>/dev/null || break; sleep 0.2; done
    kill "$box_pid" 2>/dev/null || true
    wait "$box_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# --- a fresh bookworm --------------------------------------------------------
cache=$(realpath -m -- "${2:-$tmp}")
mkdir -p "$cache"
# image NAME [PACKAGE,...] - the path of a minimal bookworm image with the
# packages named, made when it is missing or older than a week
image() {
  local path=$cache/bookworm-minbase-$1.tar
  if [ ! -s "$path" ] || [ -n "$(find "$path" -mtime +7)" ]; then
    echo "making $path" >&2
    mmdebstrap --variant=minbase --format=tar ${2:+--include="$2"} bookworm "$path.part" \
      >"$tmp/mmdebstrap.log" 2>&1 || { tail -n 20 "$tmp/mmdebstrap.log" >&2; return 1; }
    mv "$path.part" "$path"
  fi
  echo "$path"
}
# The builder has nothing but minbase; the mail server has systemd, Postfix,
# Dovecot for SASL, swaks and the snakeoil certificate for TLS.
builder_image=$(image plain) || fail "mmdebstrap failed"
image=$(image mailserver systemd,systemd-sysv,postfix,dovecot-core,ssl-cert,swaks,libnet-ssleay-perl,libio-socket-ssl-perl) ||
  fail "mmdebstrap failed"

# --- README's commands on a fresh machine -------------------------------------
builder=$tmp/builder
mkdir "$builder"
tar -C "$builder" -xf "$builder_image"
mkdir "$builder/src"
tar -C "$source" --exclude='./build*' --exclude=./.git -c . | tar -C "$builder/src" -x
for command in "scripts/demo.sh" "scripts/build-deb.sh && apt install ./build-deb/trailmarker_*.deb" \
               "cmake -S . -B build && cmake --build build" \
               "cmake --install build --prefix /usr/local"; do
  grep -qF -- "    $command" "$source/README.md" || fail "README.md no longer says: $command"
done
cat >"$builder/readme.sh" <<'EOF'
set -e
cd /src
export DEBIAN_FRONTEND=noninteractive
scripts/demo.sh >/root/demo.eml 2>/root/demo.err
scripts/build-deb.sh && apt install -y ./build-deb/trailmarker_*.deb
cmake -S . -B build && cmake --build build
cmake --install build --prefix /usr/local
EOF
systemd-nspawn -q --register=no --keep-unit --console=pipe -M "trailmarker-builder-$$" \
  -D "$builder" /bin/bash /readme.sh >"$tmp/builder.log" 2>&1 </dev/null ||
  { tail -n 30 "$tmp/builder.log" >&2; fail "README's commands on a fresh bookworm"; }
[ "$(grep -c "delete it" "$builder/root/demo.eml")" -eq 3 ] || fail "the demo did not show its three footers"
grep -q "^tests left out: GoogleTest not found" "$tmp/builder.log" ||
  fail "the CMake route did not say that it leaves the tests out"
for package in libgtest-dev clang-format libbenchmark-dev; do
  [ ! -e "$builder/usr/share/doc/$package" ] || fail "a README command installed $package"
done
deb=$(ls "$builder"/src/build-deb/trailmarker_*.deb)
[[ ${deb##*/} =~ ^trailmarker_[0-9.]+_[a-z0-9]+\.deb$ ]] || fail "package file name ${deb##*/}"
[ -x "$builder/usr/local/bin/trailmarker" ] || fail "cmake --install did not install the filter"
echo "ok: README's demo, build-deb and apt install, and CMake commands work on a fresh bookworm"
echo "ok: ${deb##*/} and its source package built there, lintian-clean"

# --- the source package on a fresh bookworm with its Build-Depends alone ---------
# build-essential and what debian/control's Build-Depends name, nothing
# else: dpkg-buildpackage on the .dsc that build-deb.sh made must give the
# same binary package (the same files, modes and control fields; the
# compiled programs differ only in their build IDs).
dsc=$(ls "$builder"/src/build-deb/trailmarker_*.dsc)
clean=$tmp/clean
mkdir "$clean"
tar -C "$clean" -xf "$builder_image"
mkdir "$clean/build"
cp "$dsc" "${dsc%.dsc}".tar.* "$clean/build/"
cat >"$clean/build.sh" <<EOF
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends build-essential
cd /build
dpkg-source -x ${dsc##*/} source
apt-get build-dep -y -qq --no-install-recommends ./source
cd source
DEB_BUILD_OPTIONS=parallel=$(nproc) dpkg-buildpackage -us -uc
EOF
systemd-nspawn -q --register=no --keep-unit --console=pipe -M "trailmarker-clean-$$" \
  -D "$clean" /bin/bash /build.sh >"$tmp/clean.log" 2>&1 </dev/null ||
  { tail -n 30 "$tmp/clean.log" >&2; fail "dpkg-buildpackage with the Build-Depends alone"; }
clean_deb=$clean/build/${deb##*/}
[ -f "$clean_deb" ] || fail "the source package built no ${deb##*/}"
# contents DEB - its files with their modes and owners, and its control
# fields (Installed-Size counts the same files)
contents() {
  dpkg-deb -c "$1" | awk '{ print $1, $2, $6, $7, $8 }'
  dpkg-deb -f "$1"
}
diff <(contents "$deb") <(contents "$clean_deb") >"$tmp/clean.diff" ||
  { cat "$tmp/clean.diff" >&2; fail "the source package built another package than build-deb.sh"; }
echo "ok: the source package builds the same package with build-essential and its Build-Depends alone"

root=$tmp/root
mkdir "$root"
tar -C "$root" -xf "$image"
cp "$deb" "$root/root/"

# free_port - a TCP port on 127.0.0.1 that nothing listens on now
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
inbound_port=$(free_port)
submission_port=$(free_port)
[ "$inbound_port" != "$submission_port" ] || submission_port=$(free_port)

# The quick start's blocks: its main.cf lines, and its submission service
# (chrooted, TLS, SASL through Dovecot, the milter), on a free port.
quick_start=$source/docs/milter-quick-start.md
# quick_block NAME - the fenced block after "<!-- postfix quick-start NAME -->"
quick_block() {
  awk -v m="<!-- postfix quick-start $1 -->" '$0 == m {found=1; next}
    found && /^```/ {if (inside) exit; inside=1; next} inside' "$quick_start"
}
quick_main=$(quick_block main.cf)
quick_submission=$(quick_block master.cf)
[[ $quick_main == *milter_default_action* ]] || fail "no main.cf block in $quick_start"
[[ $quick_submission == "submission inet "*smtpd_milters=* ]] ||
  fail "no submission service with the milter in $quick_start"
quick_submission=${quick_submission/#submission /127.0.0.1:$submission_port }
quick_socket=$(grep -oE '^ +MILTER_SOCKET=[^ ]+' "$quick_start" | tr -d ' ')
[ -n "$quick_socket" ] || fail "no MILTER_SOCKET line in $quick_start"

# The system's Postfix: mail for b.example is delivered to /var/mail; the
# inbound listener takes mail as port 25 would, the submission listener is
# the one with the milter, as the quick start wires it.
cat >"$root/etc/postfix/main.cf" <<EOF
compatibility_level = 3.6
myhostname = mail.example.com
mydomain = example.com
myorigin = \$myhostname
inet_interfaces = loopback-only
inet_protocols = ipv4
mydestination = localhost, b.example
alias_maps =
alias_database =
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
smtpd_tls_cert_file = /etc/ssl/certs/ssl-cert-snakeoil.pem
smtpd_tls_key_file = /etc/ssl/private/ssl-cert-snakeoil.key
smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
maillog_file = /var/log/postfix.log
$quick_main
EOF
cat >"$root/etc/postfix/master.cf.head" <<EOF
127.0.0.1:$inbound_port inet n - y - - smtpd
$quick_submission
EOF
sed '/^smtp  *inet /d' "$root/etc/postfix/master.cf" >>"$root/etc/postfix/master.cf.head"
mv "$root/etc/postfix/master.cf.head" "$root/etc/postfix/master.cf"
# Dovecot authenticates alice@example.com for Postfix, and serves nothing else.
cat >"$root/etc/dovecot/local.conf" <<'EOF'
protocols =
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u /etc/dovecot/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}
service auth {
  unix_listener /var/spool/postfix/private/auth {
    mode = 0660
    user = postfix
    group = postfix
  }
}
EOF
echo 'alice@example.com:{PLAIN}secret' >"$root/etc/dovecot/users"
echo "box-$$" >"$root/etc/hostname"

# --- boot it -------------------------------------------------------------------
systemd-nspawn --boot --register=no --keep-unit --console=passive -D "$root" \
  -M "trailmarker-box-$$" >"$tmp/nspawn.log" 2>&1 &
box_pid=$!
# in_box SCRIPT - SCRIPT run by sh inside the container, as root
in_box() {
  nsenter -t "$leader" -m -u -i -n -p -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 /bin/sh -c "$1"
}
# wait_for SCRIPT - until SCRIPT succeeds in the container, at most 10 s
wait_for() {
  local _
  for _ in $(seq 50); do
    in_box "$1" && return 0
    sleep 0.2
  done
  return 1
}
for _ in $(seq 100); do
  leader=$(pgrep -P "$box_pid" | head -n 1) || true
  if [ -n "$leader" ]; then
    state=$(in_box 'systemctl is-system-running' 2>/dev/null) || true
    case $state in running | degraded) break ;; esac
  fi
  kill -0 "$box_pid" 2>/dev/null || { cat "$tmp/nspawn.log" >&2; fail "the container did not boot"; }
  sleep 0.3
done
case ${state:-} in
  running | degraded) ;;
  *) cat "$tmp/nspawn.log" >&2; fail "the container's systemd is '${state:-}', not running" ;;
esac
in_box 'systemctl is-active --quiet postfix@-' || fail "Postfix does not run in the container"
echo "ok: a fresh bookworm booted with systemd ($state)"

# --- install --------------------------------------------------------------------
# What the package may leave behind: every path outside the package manager's
# own, the logs, the mail and the mail servers' own state, before and after.
snapshot() {
  in_box 'find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
      -o -path /var/tmp -o -path /var/log -o -path /var/cache -o -path /var/lib/apt \
      -o -path /var/lib/dpkg -o -path /var/mail -o -path /var/spool/postfix \
      -o -path /var/lib/postfix -o -path /var/lib/dovecot \
      -o -path /var/lib/systemd/timers -o -path /var/lib/systemd/catalog \
      -o -path /var/lib/systemd/random-seed -o -path /root/trailmarker_*.deb \) -prune \
      -o -print | sort'
}
snapshot >"$tmp/before"
in_box 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./root/*.deb' \
  >"$tmp/apt.log" 2>&1 || { tail -n 30 "$tmp/apt.log" >&2; fail "apt install ./${deb##*/}"; }
echo "ok: apt install ./${deb##*/}"

passwd=$(in_box 'getent passwd trailmarker') || fail "no user trailmarker"
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
[ "$uid" -lt 1000 ] || fail "trailmarker is not a system user (uid $uid)"
[ "$(in_box 'getent group trailmarker | cut -d: -f3')" = "$gid" ] || fail "no group trailmarker"
[ "$home" = /var/spool/trailmarker ] || fail "trailmarker's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "trailmarker's shell is $shell"
[ "$(in_box 'stat -c "%U:%G %a" /var/spool/trailmarker')" = "trailmarker:trailmarker 700" ] ||
  fail "/var/spool/trailmarker is $(in_box 'stat -c "%U:%G %a" /var/spool/trailmarker')"
[ -z "$(in_box 'ls -A /var/spool/trailmarker')" ] || fail "the spool directory is not empty"
[ "$(in_box 'systemctl is-enabled trailmarker-milter')" = enabled ] || fail "the service is not enabled"
wait_for 'systemctl is-active --quiet trailmarker-milter' ||
  fail "the service is not running: $(in_box 'systemctl status --no-pager trailmarker-milter' || true)"
wait_for 'test -S /run/trailmarker/milter.sock' || fail "no socket /run/trailmarker/milter.sock"
[ "$(in_box 'stat -c "%U:%G %a" /run/trailmarker')" = "trailmarker:trailmarker 750" ] ||
  fail "/run/trailmarker is $(in_box 'stat -c "%U:%G %a" /run/trailmarker')"
[ "$(in_box 'stat -c %U /proc/$(systemctl show -P MainPID trailmarker-milter)')" = trailmarker ] ||
  fail "the milter does not run as trailmarker"
readonly conffiles="/etc/trailmarker/filter.conf /etc/trailmarker/footer.html /etc/trailmarker/footer.txt /etc/trailmarker/milter.conf /etc/trailmarker/policy"
listed=$(in_box "dpkg-query -W -f='\${Conffiles}\n' trailmarker" | awk 'NF { print $1 }' | sort | tr '\n' ' ')
[ "$listed" = "$conffiles " ] || fail "conffiles are: $listed"
echo "ok: user and group trailmarker, /var/spool/trailmarker, the service enabled and running"

# --- mail through the container's Postfix ------------------------------------------
# send NAME [SWAKS_OPTION...] - a plain-text message from alice@example.com
# to carol@b.example, sent with swaks in the box: by default as the quick
# start checks it, through submission with STARTTLS, logged in as alice
send() {
  local name=$1
  shift
  [ $# -gt 0 ] || set -- --port "$submission_port" --tls --auth PLAIN \
    --auth-user alice@example.com --auth-password secret
  in_box "swaks --server 127.0.0.1 $* --from alice@example.com --to carol@b.example \
      --header 'Subject: $name' --body 'Hello Carol, the figures are attached.'" \
    >"$tmp/$name.swaks" 2>&1 || { cat "$tmp/$name.swaks" >&2; fail "swaks could not send $name"; }
}
# delivered NAME - waits for the message NAME in carol's mailbox and prints it
delivered() {
  local _
  for _ in $(seq 150); do
    if [ -f "$root/var/mail/carol" ] && grep -q "^Subject: $1\$" "$root/var/mail/carol"; then
      awk -v s="Subject: $1" '/^From /{keep=0} $0==s{keep=1} keep' "$root/var/mail/carol"
      return 0
    fi
    sleep 0.2
  done
  fail "$1 was not delivered"
}
in_box 'useradd carol' || fail "useradd carol"
# The quick start: the socket inside Postfix's chroot, Postfix in the
# milter's group.
grep -qxF "#$quick_socket" "$root/etc/trailmarker/milter.conf" ||
  fail "milter.conf has no line '#$quick_socket' to take in"
sed -i "s|^#$quick_socket\$|$quick_socket|" "$root/etc/trailmarker/milter.conf"
in_box 'adduser --quiet postfix trailmarker && systemctl restart trailmarker-milter postfix@-' ||
  fail "restarting the milter and Postfix"
wait_for 'test -S /var/spool/postfix/trailmarker/milter.sock' ||
  fail "no socket in Postfix's spool: $(in_box 'systemctl status --no-pager trailmarker-milter' || true)"

send installed-policy
delivered installed-policy >"$tmp/installed-policy.eml"
! grep -q "$footer_line" "$tmp/installed-policy.eml" || fail "the installed policy placed a footer"
in_box 'journalctl --no-pager -t trailmarker-milter' >"$tmp/journal"
grep -q ": not filtered: " "$tmp/journal" || fail "the milter did not log the message it left alone"
echo "ok: with the installed policy a message through submission is left alone"

# The administrator takes in the policy's commented lines (1), (2) and (3).
sed -i -e 's/^#set company /set company /' -e 's/^#sender \.example\.com /sender .example.com /' \
  -e 's/^#internal /internal /' -e 's/^#outgoing authenticated$/outgoing authenticated/' \
  "$root/etc/trailmarker/policy"
in_box 'runuser -u trailmarker -- trailmarker-policy -n -c /etc/trailmarker/policy' ||
  fail "the edited policy does not pass trailmarker-policy -n as the milter's user"
in_box 'systemctl reload trailmarker-milter' || fail "systemctl reload"
wait_for 'journalctl --no-pager -t trailmarker-milter | grep -q "policy reloaded"' ||
  fail "the milter did not log the reload"
send edited-policy
delivered edited-policy >"$tmp/edited-policy.eml"
[ "$(grep -c "$footer_line" "$tmp/edited-policy.eml")" -eq 1 ] ||
  fail "the edited policy did not place the plain footer: $(cat "$tmp/edited-policy.eml")"
send inbound --port "$inbound_port"
delivered inbound >"$tmp/inbound.eml"
! grep -q "$footer_line" "$tmp/inbound.eml" || fail "a message through the inbound listener got a footer"
echo "ok: after the policy edit and a reload, submission mail gets the footer, inbound mail none"

# --- systemctl tells the truth (Type=notify) ---------------------------------------
# A broken policy: the reload fails and the milter keeps the one in use; a
# restart fails at once (not a second later), and the unit stays down until
# the policy is mended.
cp "$root/etc/trailmarker/policy" "$tmp/good-policy"
printf 'sender .example.com nosuchset\n' >>"$root/etc/trailmarker/policy"
pid=$(in_box 'systemctl show -P MainPID trailmarker-milter')
! in_box 'systemctl reload trailmarker-milter' >"$tmp/reload.out" 2>&1 ||
  fail "systemctl reload took a broken policy"
[ "$(in_box 'systemctl show -P MainPID trailmarker-milter')" = "$pid" ] ||
  fail "the milter did not live through the refused reload"
in_box 'journalctl --no-pager -t trailmarker-milter' | grep -q "policy not reloaded; the one in use is kept" ||
  fail "the refused reload was not logged"
send refused-reload
delivered refused-reload >"$tmp/refused-reload.eml"
[ "$(grep -c "$footer_line" "$tmp/refused-reload.eml")" -eq 1 ] ||
  fail "after the refused reload the policy in use did not place the footer"
! in_box 'systemctl restart trailmarker-milter' >"$tmp/restart.out" 2>&1 ||
  fail "systemctl restart returned 0 with a broken policy"
! in_box 'systemctl is-active --quiet trailmarker-milter' || fail "the milter runs with a broken policy"
cp "$tmp/good-policy" "$root/etc/trailmarker/policy"
in_box 'systemctl restart trailmarker-milter' || fail "systemctl restart with the policy mended"
in_box 'systemctl is-active --quiet trailmarker-milter' || fail "not running after the restart"
echo "ok: systemctl reload and restart fail on a broken policy, the reload keeps the milter serving"

# --- the filter and the wrapper with the installed files ------------------------------
example=/usr/share/doc/trailmarker/examples/mixed.eml
in_box "trailmarker -p /etc/trailmarker/footer.txt -h /etc/trailmarker/footer.html \
    -P /etc/trailmarker/footer.txt <$example" >"$tmp/installed.eml" ||
  fail "/usr/bin/trailmarker failed"
"$builder/src/build/trailmarker" -p "$source/examples/footer.txt" -h "$source/examples/footer.html" \
  -P "$source/examples/footer.txt" <"$source/examples/mixed.eml" >"$tmp/built.eml"
cmp -s "$tmp/installed.eml" "$tmp/built.eml" || fail "the installed filter gives another message"
cat >"$root/usr/local/bin/record-sendmail" <<'EOF'
#!/bin/sh
cat >/var/spool/trailmarker/sendmail.input
EOF
chmod 755 "$root/usr/local/bin/record-sendmail"
sed -i 's|^sendmail = .*|sendmail = /usr/local/bin/record-sendmail|' "$root/etc/trailmarker/filter.conf"
in_box "runuser -u trailmarker -- /usr/libexec/trailmarker/trailmarker-filter -f bob@example.org \
    -- alice@example.org <$example" >"$tmp/wrapper.out" 2>&1 ||
  fail "the wrapper: $(cat "$tmp/wrapper.out")"
[ "$(grep -c "$footer_line" "$root/var/spool/trailmarker/sendmail.input")" -eq 3 ] ||
  fail "the wrapper did not pass on the filtered message"
rm "$root/var/spool/trailmarker/sendmail.input" "$root/usr/local/bin/record-sendmail"
echo "ok: the installed filter and the wrapper (as trailmarker) with the installed footers"

# --- reinstall: restarted, the edits kept -------------------------------------------
cp "$root/etc/trailmarker/policy" "$tmp/edited-policy"
pid=$(in_box 'systemctl show -P MainPID trailmarker-milter')
in_box 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall ./root/*.deb' \
  >"$tmp/apt.log" 2>&1 || { tail -n 30 "$tmp/apt.log" >&2; fail "apt install --reinstall"; }
in_box 'systemctl is-active --quiet trailmarker-milter' || fail "not running after the reinstall"
[ "$(in_box 'systemctl show -P MainPID trailmarker-milter')" != "$pid" ] ||
  fail "the reinstall did not restart the milter"
cmp -s "$root/etc/trailmarker/policy" "$tmp/edited-policy" || fail "the reinstall replaced the policy"
echo "ok: a reinstall restarts the service and keeps the edited policy"

# --- remove, then purge ---------------------------------------------------------------
in_box 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq trailmarker' >"$tmp/apt.log" 2>&1 ||
  { tail -n 30 "$tmp/apt.log" >&2; fail "apt remove"; }
! in_box 'systemctl is-active --quiet trailmarker-milter' || fail "removal did not stop the service"
! in_box 'grep -qx trailmarker-milt /proc/[0-9]*/comm' || fail "a milter still runs after the removal"
for f in /usr/sbin/trailmarker-milter /usr/bin/trailmarker /usr/libexec/trailmarker \
         /usr/share/doc/trailmarker; do
  [ ! -e "$root$f" ] || fail "apt remove left $f"
done
cmp -s "$root/etc/trailmarker/policy" "$tmp/edited-policy" || fail "apt remove did not keep the policy"
[ ! -e "$root/etc/systemd/system/trailmarker-milter.service" ] &&
  [ "$(in_box 'systemctl is-enabled trailmarker-milter 2>/dev/null' || true)" != masked ] ||
  fail "apt remove masked the unit"
# The dependencies that came with it (libmilter, adduser) go with autoremove.
in_box 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq trailmarker &&
    DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq' >"$tmp/apt.log" 2>&1 ||
  { tail -n 30 "$tmp/apt.log" >&2; fail "apt purge"; }
[ -z "$(in_box 'dpkg-query -W -f="\${db:Status-Status}" trailmarker 2>/dev/null' || true)" ] ||
  [ "$(in_box 'dpkg-query -W -f="\${db:Status-Status}" trailmarker' 2>/dev/null)" = not-installed ] ||
  fail "after the purge the package is still known to dpkg"
# carol's account and Postfix's group membership were made by this test.
snapshot | grep -v -e '^/home/carol' >"$tmp/after"
left=$(comm -13 "$tmp/before" "$tmp/after" | grep -v -e '^/etc/\(passwd\|group\|shadow\|gshadow\|subuid\|subgid\)-\?$' || true)
[ -z "$left" ] || fail "the purge left: $left"
leftover=$(in_box 'find / -xdev -name "*trailmarker*" -not -path "/proc/*" -not -path "/root/*"' || true)
[ -z "$leftover" ] || fail "the purge left: $leftover"
echo "ok: removal stops the service, purge leaves no file of the package (the system user stays)"

# --- piuparts ----------------------------------------------------------------------
if ! command -v piuparts >/dev/null; then
  echo "installing piuparts"
  { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
        --no-install-recommends piuparts >/dev/null; } || fail "cannot install piuparts"
fi
# Its base system is kept beside the image; it has no upgrade to test, as
# no earlier version is in an archive.
base=$cache/piuparts-bookworm.tar.gz
piuparts_base=(--save="$base")
if [ -s "$base" ] && [ -z "$(find "$base" -mtime +7)" ]; then
  piuparts_base=(--basetgz="$base")
else
  rm -f "$base"
fi
(cd "$tmp" && piuparts --distribution=bookworm --mirror="http://deb.debian.org/debian main" \
    --no-upgrade-test --tmpdir="$tmp" "${piuparts_base[@]}" "$deb") >"$tmp/piuparts.log" 2>&1 ||
  { grep -E "FAIL|ERROR" "$tmp/piuparts.log" | head -n 20 >&2; tail -n 20 "$tmp/piuparts.log" >&2
    fail "piuparts"; }
grep -q "PASS: All tests." "$tmp/piuparts.log" || fail "piuparts did not pass: $(tail -n 3 "$tmp/piuparts.log")"
echo "ok: piuparts: installation and purging test passed"
echo "ok: ${deb##*/} installed, used, reinstalled, removed and purged on a fresh bookworm"
