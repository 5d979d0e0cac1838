# postfix_instance.sh - a Postfix of a script's own, for the scripts that
# run one (the mail-server tests, the milter's, the load benchmark).
# Sourced, after the tests' machine_test_gate.  The caller sets `tmp` (a
# fresh directory of mode 755, removed by the caller) and calls
# postfix_cleanup from its EXIT trap.
#
# The instance is configuration, queue, data and log in $tmp, one SMTP
# listener on 127.0.0.1 at $port, and whatever the caller adds to main.cf
# and master.cf.  Postfix's setgid programs (sendmail, postqueue) accept a
# private configuration directory only when the default main.cf lists it in
# alternate_config_directories: postfix_allow_private_config adds that one
# setting between marker comments, and postfix_cleanup removes it however
# the script ends; lines a killed run left behind are removed first.

readonly postfix_default_cf=/etc/postfix/main.cf
readonly postfix_cf_marker_begin="# >>> trailmarker mail-server test: removed when the test ends"
readonly postfix_cf_marker_end="# <<< trailmarker mail-server test"
postfix_started=false
postfix_created_cf=false
postfix_created_users=()
conf=
port=

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${tmp:-}" ] && [ -f "$tmp/maillog" ]; then
    echo "--- mail log ---" >&2
    tail -n 40 "$tmp/maillog" >&2
  fi
  exit 1
}

# postfix_install [PACKAGE...] - postfix and swaks, and the packages named,
# from Debian when missing, without letting the package start or configure
# a mail server
postfix_install() {
  local need=()
  command -v postfix >/dev/null || [ -x /usr/sbin/postfix ] || need+=(postfix)
  command -v swaks >/dev/null || need+=(swaks)
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      need+=("$package")
  done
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

# postfix_lock - one run at a time: the default main.cf and the test users
# are shared.  The lock is Postfix's root-owned configuration directory.
postfix_lock() {
  mkdir -p /etc/postfix
  exec 9</etc/postfix
  flock -w 300 9 || fail "another mail-server test holds the lock"
}

# postfix_prepare [PACKAGE...] - what every test with a mail server does
# first: Postfix (and PACKAGEs) installed, the system's own programs found
# first on PATH, and the lock that keeps two such tests apart taken
postfix_prepare() {
  postfix_install "$@"
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin
  postfix_lock
}

postfix_remove_cf_lines() {
  [ -f "$postfix_default_cf" ] || return 0
  sed -i "/^$postfix_cf_marker_begin\$/,/^$postfix_cf_marker_end\$/d" "$postfix_default_cf"
}

# postfix_allow_private_config - list $tmp/etc in the default main.cf
postfix_allow_private_config() {
  if [ -f "$postfix_default_cf" ]; then
    postfix_remove_cf_lines
  else
    postfix_created_cf=true
    : >"$postfix_default_cf"
  fi
  local alternates
  alternates=$(postconf -h alternate_config_directories 2>/dev/null || true)
  printf '%s\nalternate_config_directories = %s\n%s\n' "$postfix_cf_marker_begin" \
    "${alternates:+$alternates }$tmp/etc" "$postfix_cf_marker_end" >>"$postfix_default_cf"
}

# postfix_user NAME - a system user, created when missing and then removed at the end
postfix_user() {
  id "$1" >/dev/null 2>&1 && return 0
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$1"
  postfix_created_users+=("$1")
}

# postfix_configure MAIN MASTER - main.cf with the lines MAIN after the
# instance's own, master.cf with MASTER (the listener's options, indented,
# and any further services) after the listener line
postfix_configure() {
  conf=$tmp/etc
  mkdir -p "$conf"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $tmp/queue
data_directory = $tmp/data
maillog_file = $tmp/maillog
maillog_file_prefixes = $tmp
myhostname = localhost.localdomain
mydomain = localdomain
myorigin = localhost
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
biff = no
append_dot_mydomain = no
$1
EOF
  # The listener is the script's own: loopback, its port, not chrooted.
  cat >"$conf/master.cf" <<EOF
127.0.0.1:$port inet n - n - - smtpd
$2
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
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
}

# postfix_listening - the listener answers with its greeting
postfix_listening() {
  local banner
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  IFS= read -r -t 5 banner <&3 || banner=
  printf 'QUIT\r\n' >&3
  exec 3<&- 3>&-
  [[ "$banner" == 220* ]]
}

# postfix_start - check the configuration, start, wait for the listener
postfix_start() {
  # Postfix makes the queue's subdirectories; it says why it fails only to
  # a terminal, and script(1) gives it one.
  mkdir -p -m 755 "$tmp/queue"
  mkdir -p -m 700 "$tmp/data"
  chown postfix: "$tmp/data"
  script -qec "postfix -c '$conf' check" /dev/null || fail "postfix check failed"
  postfix_started=true
  postfix -c "$conf" start >/dev/null 2>&1 || fail "postfix start failed"
  # The listener, not postfix start's status, says whether the server is up.
  local _
  for _ in $(seq 100); do
    postfix_listening 2>/dev/null && return 0
    sleep 0.2
  done
  fail "nothing answers on 127.0.0.1:$port"
}

# postfix_stop - stop the instance and wait for its master to go
postfix_stop() {
  $postfix_started || return 0
  postfix_started=false
  local pid _
  pid=$(tr -d ' \n' <"$tmp/queue/pid/master.pid" 2>/dev/null || true)
  postfix -c "$conf" stop >/dev/null 2>&1 || true
  for _ in $(seq 50); do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" || true; fi
}

# postfix_cleanup - the instance stopped, the machine as it was
postfix_cleanup() {
  postfix_stop
  if $postfix_created_cf; then rm -f "$postfix_default_cf"; else postfix_remove_cf_lines; fi
  local user
  for user in "${postfix_created_users[@]}"; do userdel "$user" 2>/dev/null || true; done
}

# end_processes PID... - each process started by the script (a milter, a
# sink) asked to stop, continued first if it was stopped, and waited for
end_processes() {
  local pid
  for pid in "$@"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# wait_for_log PATTERN - until the mail log has a line matching PATTERN
wait_for_log() {
  local _
  for _ in $(seq 300); do
    grep -q -E "$1" "$tmp/maillog" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "no log line matching: $1"
}

# guide_block NAME - the fenced block that follows "<!-- postfix NAME -->" in $guide
guide_block() {
  awk -v mark="<!-- postfix $1 -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$guide"
}
