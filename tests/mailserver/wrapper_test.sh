#!/usr/bin/env bash
# The installed Postfix wrapper, trailmarker-filter, with a recording
# stand-in for sendmail: it reads its settings from the installed
# filter.conf (or the one -c names), re-injects exactly the filtered message
# with "-G -i -f sender -- recipients", lets a policy command choose the
# footers, and every failure, of the filter, of sendmail, of the policy or
# of its own setup, exits with 75 (EX_TEMPFAIL) and one line saying why,
# without passing anything on and without leaving files behind; each message
# gets one line in the mail log (here a socket of the test's own); a working
# directory that others can write or that is not its user's, and a policy
# without statements, defer the message.
#
#   wrapper_test.sh CMAKE BUILD_DIR
set -euo pipefail
exec </dev/null
[ $# -eq 2 ] || { echo "usage: $0 CMAKE BUILD_DIR" >&2; exit 2; }
cmake=$1 build=$2
source "$(dirname "$0")/configure_wrapper.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
wrapper=$tmp/prefix/libexec/trailmarker/trailmarker-filter
filter=$tmp/prefix/bin/trailmarker
confdir=$tmp/prefix/etc/trailmarker
mkdir "$tmp/work" "$tmp/footers"
printf '\n-- \nwrapper footer\n' >"$tmp/footers/footer.txt"
printf '<p>wrapper footer</p>\n' >"$tmp/footers/footer.html"
printf '\n-- \npolicy footer\n' >"$tmp/footers/policy.txt"

# The stand-in records its arguments, one a line, and its input.
cat >"$tmp/sendmail" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$tmp/sendmail.args"
cat >"$tmp/sendmail.input"
exit \${SENDMAIL_STATUS:-0}
EOF
chmod 755 "$tmp/sendmail"
# Before the test edits it, the installed file names the installed footers
# by relative paths.
sed -e "s|^workdir = .*|workdir = $tmp/work|" -e "s|^sendmail = .*|sendmail = $tmp/sendmail|" \
  "$confdir/filter.conf" >"$confdir/relative.conf"
conf=$confdir/filter.conf
configure_wrapper "$conf" "$tmp/work" "$tmp/footers" "$tmp/sendmail"
echo "log_socket = $tmp/log.sock" >>"$conf"

# The mail log: every datagram on the socket, one a line.
python3 - "$tmp/log.sock" "$tmp/log" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    with open(sys.argv[2], "ab") as log:
        log.write(s.recv(65536).rstrip(b"\n") + b"\n")
PY
log_reader=$!
trap 'kill "$log_reader" 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do [ -S "$tmp/log.sock" ] && break; sleep 0.1; done

# conf_with NAME LINE... - $tmp/NAME.conf: the configured settings, each
# LINE in place of the setting of its name
conf_with() {
  local file=$tmp/$1.conf line
  shift
  cp "$conf" "$file"
  for line in "$@"; do
    sed -i "/^${line%%[ =]*} =/d" "$file"
    printf '%s\n' "$line" >>"$file"
  done
}

# A filter that copies its log lines to standard error, among other output
# there, failing as STANDIN_LINE and STANDIN_STATUS say.
cat >"$tmp/standin-filter" <<'EOF'
#!/bin/bash
[ "$1" = --log-stderr ] || { echo "not asked to copy its log: $*" >&2; exit 64; }
echo "trailmarker: unrecognised transfer encoding" >&2
[ "$STANDIN_STATUS" != signal ] || kill -TERM $$
echo "trailmarker: $STANDIN_LINE" >&2
echo "a line that is not one of the filter's log lines" >&2
exit "$STANDIN_STATUS"
EOF
# A policy command: records its arguments and reads its standard input,
# which must not be the message, then answers as POLICY says.
cat >"$tmp/standin-policy" <<EOF
#!/bin/bash
printf '%s\n' "\$@" >"$tmp/policy.args"
cat >/dev/null
case \$POLICY in
  footers) printf '%s\n' -p "$tmp/footers/policy.txt" -s ;;
  none) ;;
  broken) while [ "\$1" != -c ]; do shift; done; echo "\$2:3: unknown footer set 'x'" >&2; exit 75 ;;
  crashed) echo "policy: something odd" >&2; exit 70 ;;
esac
EOF
chmod 755 "$tmp/standin-filter" "$tmp/standin-policy"

plain=$'From: a@example.org\nSubject: plain\n\nHello.\n'
# The filter writes most of this message, footer included, before it finds
# that the last delimiter line has no line end and fails with 70.
truncated=$'Content-Type: multipart/mixed; boundary="b"\n\n--b\nContent-Type: text/plain\n\nhello\n--b'
bob_to_alice=(-f bob@example.org -- alice@example.org)
alice_args=$'-G\n-i\n-f\nbob@example.org\n--\nalice@example.org'
default_footers="-p $tmp/footers/footer.txt -h $tmp/footers/footer.html -P $tmp/footers/footer.txt"

passed=0 failed=0
# check NAME MESSAGE WANT_STATUS WANT_ARGS [WRAPPER_ARGS...] - WANT_ARGS is
# what sendmail must get, one argument a line, or "-" for no call at all.
# From the environment: REASON, a line the wrapper must write (after a
# failure, by default any line saying the message is deferred); EXPECT, the
# footer options with which the filter makes what sendmail must get, or
# "unchanged" for the message as it came; WRAPPER and WRAPPER_DIR, the
# wrapper to run and the directory to run it in; SENDMAIL_STATUS; and
# LOGGED, what the message's one line in the mail log must end with.
check() {
  local name=$1 message=$2 want_status=$3 want_args=$4
  shift 4
  rm -f "$tmp/sendmail.args" "$tmp/sendmail.input"
  : >"$tmp/log"
  local status=0 problem='' expected
  printf '%s' "$message" >"$tmp/message"
  (cd "${WRAPPER_DIR:-.}" && exec "${WRAPPER:-$wrapper}" "$@") <"$tmp/message" >"$tmp/out" 2>&1 ||
    status=$?
  if [ "${EXPECT:-}" = unchanged ]; then
    expected=$tmp/message
  else
    # shellcheck disable=SC2086 # the footer options are words without blanks
    "$filter" --log-stderr ${EXPECT:-$default_footers} <"$tmp/message" >"$tmp/expected" 2>/dev/null ||
      true
    expected=$tmp/expected
  fi
  if [ "$status" -ne "$want_status" ]; then
    problem="status $status, expected $want_status: $(cat "$tmp/out")"
  elif [ -n "${REASON:-}" ] && ! grep -qxF -- "$REASON" "$tmp/out"; then
    problem="said: $(cat "$tmp/out"), not: $REASON"
  elif [ "$want_args" = - ]; then
    [ ! -e "$tmp/sendmail.args" ] || problem="sendmail was called"
    [ "$status" -eq 0 ] || grep -q "; message deferred$" "$tmp/out" || problem="no reason given"
  elif [ "$(cat "$tmp/sendmail.args")" != "$want_args" ]; then
    problem="sendmail got: $(tr '\n' ' ' <"$tmp/sendmail.args")"
  elif [ "$status" -eq 0 ] && ! cmp -s "$tmp/sendmail.input" "$expected"; then
    problem="sendmail did not get the message as expected"
  fi
  [ -n "$problem" ] || [ -z "$(ls -A "$tmp/work" 2>/dev/null)" ] || problem="files left in the working directory"
  if [ -z "$problem" ] && [ -n "${LOGGED:-}" ]; then
    local _
    for _ in $(seq 20); do [ -s "$tmp/log" ] && break; sleep 0.05; done
    if [ "$(wc -l <"$tmp/log")" -ne 1 ] || ! grep -q "trailmarker-filter\[[0-9]*\]: .*: $LOGGED\$" "$tmp/log"; then
      problem="logged: $(cat "$tmp/log"), not one line ending in: $LOGGED"
    fi
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem"
    failed=$((failed + 1))
  else
    echo "ok   $name"
    passed=$((passed + 1))
  fi
}

# --- passing messages on -------------------------------------------------
LOGGED="filtered (the footers of $conf)" \
  check "re-injects the filtered message" "$plain" 0 "$alice_args"$'\n-carol@example.org' \
  "${bob_to_alice[@]}" -carol@example.org
LOGGED="filtered (the footers of $conf)" \
  check "logs the queue ID that -q gives" "$plain" 0 "$alice_args" -q 4F2A31C2 "${bob_to_alice[@]}"
grep -q "trailmarker-filter\[[0-9]*\]: 4F2A31C2: filtered" "$tmp/log" ||
  { echo "FAIL the queue ID is not in the log line: $(cat "$tmp/log")"; failed=$((failed + 1)); }
check "keeps the null sender of a bounce" "$plain" 0 $'-G\n-i\n-f\n\n--\nalice@example.org' \
  -f "" -- alice@example.org
EXPECT="-p $confdir/footer.txt -h $confdir/footer.html -P $confdir/footer.txt" WRAPPER_DIR=$confdir \
  check "takes relative footer paths from the settings file's directory" "$plain" 0 \
  "$alice_args" -c relative.conf "${bob_to_alice[@]}"
conf_with smart "smart = yes" "mime_footer_type = html" "html_footer =" "signed = wrap" \
  "place = above-quote"
EXPECT="-p $tmp/footers/footer.txt -H $tmp/footers/footer.txt -s --signed=wrap --place=above-quote" \
  check "gives the filter the footers the settings choose" "$plain" 0 "$alice_args" \
  -c "$tmp/smart.conf" "${bob_to_alice[@]}"
printf '\n-- \nM\374ller\n' >"$tmp/footers/latin1.txt"
conf_with charset "footer_charset = iso-8859-1" "plain_footer = $tmp/footers/latin1.txt"
EXPECT="-p $tmp/footers/latin1.txt -h $tmp/footers/footer.html -P $tmp/footers/footer.txt --footer-charset=iso-8859-1" \
  check "gives the filter the footers' charset" "$plain" 0 "$alice_args" \
  -c "$tmp/charset.conf" "${bob_to_alice[@]}"
printf 'email,name\n' >"$tmp/footers/people.csv"
conf_with fields "directory = $tmp/footers/people.csv" "fields_sender = envelope"
EXPECT="-p $tmp/footers/footer.txt -h $tmp/footers/footer.html -P $tmp/footers/footer.txt --directory=$tmp/footers/people.csv --sender=bob@example.org" \
  check "gives the filter the directory and the envelope sender" "$plain" 0 "$alice_args" \
  -c "$tmp/fields.conf" "${bob_to_alice[@]}"
sed 's/$/\r/' "$conf" >"$tmp/crlf.conf"
check "reads a settings file with CR LF line ends" "$plain" 0 "$alice_args" \
  -c "$tmp/crlf.conf" "${bob_to_alice[@]}"
mkdir "$tmp/linked"
ln -s "$wrapper" "$tmp/linked/trailmarker-filter"
WRAPPER=$tmp/linked/trailmarker-filter check "finds its installation through a symbolic link" \
  "$plain" 0 "$alice_args" "${bob_to_alice[@]}"

# --- its own failures ------------------------------------------------------
check "defers a half-filtered message" "$truncated" 75 - "${bob_to_alice[@]}"
SENDMAIL_STATUS=69 REASON="trailmarker-filter: sendmail failed with status 69; message deferred" \
  LOGGED="deferred: sendmail failed with status 69" check "defers when sendmail fails" "$plain" 75 "$alice_args" "${bob_to_alice[@]}"
check "defers without the sender option" "$plain" 75 - bob@example.org alice@example.org
check "defers without recipients" "$plain" 75 - -f bob@example.org --
REASON="trailmarker-filter: cannot read its settings file $tmp/none.conf; message deferred" \
  check "defers without its settings file" "$plain" 75 - -c "$tmp/none.conf" "${bob_to_alice[@]}"

# A settings line it does not understand: the file and the line are named.
while IFS='|' read -r line reason; do
  conf_with bad "$line"
  number=$(wc -l <"$tmp/bad.conf")
  REASON="trailmarker-filter: $tmp/bad.conf:$number: $reason; message deferred" \
    check "defers on the settings line '$line'" "$plain" 75 - -c "$tmp/bad.conf" \
    "${bob_to_alice[@]}"
done <<'EOF'
colour = blue|unknown setting 'colour'
workdir /var/spool/trailmarker|expected 'name = value'
smart = maybe|smart is yes or no, not 'maybe'
signed = keep|signed is strip, wrap or skip, not 'keep'
place = top|place is end or above-quote, not 'top'
mime_footer_type = rtf|mime_footer_type is plain or html, not 'rtf'
footer_charset = latin1//TRANSLIT|footer_charset is a charset name, not 'latin1//TRANSLIT'
fields_sender = header|fields_sender is from or envelope, not 'header'
EOF
cp "$conf" "$tmp/twice.conf"
echo "workdir = /tmp" >>"$tmp/twice.conf"
REASON="trailmarker-filter: $tmp/twice.conf:$(wc -l <"$tmp/twice.conf"): workdir is already set on line $(grep -n '^workdir =' "$conf" | cut -d: -f1); message deferred" \
  check "defers on a setting given twice" "$plain" 75 - -c "$tmp/twice.conf" "${bob_to_alice[@]}"

# --- the filter's own line in Postfix's log --------------------------------
conf_with standin "trailmarker = $tmp/standin-filter"
mv "$tmp/footers/footer.html" "$tmp/footers/away"
STANDIN_STATUS=66 STANDIN_LINE="error opening footer file (No such file or directory)" \
  REASON="trailmarker: error opening footer file $tmp/footers/footer.html (No such file or directory); message deferred" \
  check "passes on the filter's last line, with the footer file's path" "$plain" 75 - \
  -c "$tmp/standin.conf" "${bob_to_alice[@]}"
mv "$tmp/footers/away" "$tmp/footers/footer.html"
STANDIN_STATUS=74 STANDIN_LINE="error reading input (Input/output error)" \
  REASON="trailmarker: error reading input (Input/output error); message deferred" \
  check "passes on the filter's last line as it is" "$plain" 75 - \
  -c "$tmp/standin.conf" "${bob_to_alice[@]}"
STANDIN_STATUS=signal \
  REASON="trailmarker-filter: trailmarker was stopped by signal 15; message deferred" \
  check "says so when the filter was stopped by a signal" "$plain" 75 - \
  -c "$tmp/standin.conf" "${bob_to_alice[@]}"
mv "$tmp/footers/footer.txt" "$tmp/footers/away"
REASON="trailmarker: error opening footer file $tmp/footers/footer.txt (No such file or directory); message deferred" \
  check "defers with the filter's own line when a footer file is missing" "$plain" 75 - \
  "${bob_to_alice[@]}"
mv "$tmp/footers/away" "$tmp/footers/footer.txt"

# --- a policy chooses the footers ------------------------------------------
conf_with policy "policy = rules" "trailmarker_policy = $tmp/standin-policy"
POLICY=footers EXPECT="-p $tmp/footers/policy.txt -s" \
  check "filters with the footers the policy chooses" "$plain" 0 \
  "$alice_args"$'\n-carol@example.org' -c "$tmp/policy.conf" "${bob_to_alice[@]}" \
  -carol@example.org
want=$'-v\n-c\n'"$tmp/rules"$'\n-f\nbob@example.org\n--\nalice@example.org\n-carol@example.org'
[ "$(cat "$tmp/policy.args")" = "$want" ] ||
  { echo "FAIL the policy got: $(tr '\n' ' ' <"$tmp/policy.args")"; failed=$((failed + 1)); }
POLICY=none EXPECT=unchanged LOGGED="not filtered: the policy chose no footer" \
  check "passes the message on unchanged when the policy says no footer" \
  "$plain" 0 "$alice_args" -c "$tmp/policy.conf" "${bob_to_alice[@]}"
POLICY=broken REASON="trailmarker-filter: $tmp/rules:3: unknown footer set 'x'; message deferred" \
  LOGGED="deferred: $tmp/rules:3: unknown footer set 'x'" \
  check "defers with the policy's reason" "$plain" 75 - -c "$tmp/policy.conf" "${bob_to_alice[@]}"
POLICY=crashed \
  REASON="trailmarker-filter: $tmp/standin-policy failed with status 70: policy: something odd; message deferred" \
  check "defers when the policy command fails otherwise" "$plain" 75 - -c "$tmp/policy.conf" \
  "${bob_to_alice[@]}"

# The installed policy command with the shipped example policy: mail from
# a.example to the outside gets a.example's footers, mail to b.example, an
# internal domain, none.
examples=$tmp/prefix/share/doc/trailmarker/examples
conf_with example "policy = $examples/policy"
alice_to_carol=$'-G\n-i\n-f\nalice@a.example\n--\ncarol@'
EXPECT="-p $examples/a.example/footer.txt -h $examples/a.example/footer.html -P $examples/a.example/footer.txt -s" \
  LOGGED="filtered (footer set 'a': sender rule '.a.example' (line 14))" \
  check "takes the example policy's footers for mail from a.example" "$plain" 0 \
  "${alice_to_carol}example.net" -c "$tmp/example.conf" -f alice@a.example -- carol@example.net
EXPECT=unchanged LOGGED="not filtered: no footer: internal recipients" \
  check "passes on mail between the example policy's internal domains" "$plain" 0 \
  "${alice_to_carol}b.example" -c "$tmp/example.conf" -f alice@a.example -- carol@b.example

# The policy's skip rules reach the filter through the options it prints,
# and the log line says why the message went on unchanged; under "mode
# audit" no message is filtered and the line says what would have been.
printf 'set a plain=%s\ndefault a\nskip auto-generated\n' "$tmp/footers/policy.txt" \
  >"$tmp/skip-rules"
printf 'mode audit\n' | cat - "$tmp/skip-rules" >"$tmp/audit-rules"
conf_with skip "policy = $tmp/skip-rules"
conf_with audit "policy = $tmp/audit-rules"
list=$'From: a@example.org\nList-Id: <news.example.org>\nSubject: news\n\nHello.\n'
EXPECT=unchanged LOGGED="not filtered: auto-generated (List-Id), under footer set 'a': default (line 2)" \
  check "passes list mail on unchanged under skip auto-generated" "$list" 0 "$alice_args" \
  -c "$tmp/skip.conf" "${bob_to_alice[@]}"
EXPECT="-p $tmp/footers/policy.txt --skip=auto-generated" \
  LOGGED="filtered (footer set 'a': default (line 2))" \
  check "filters other mail under skip auto-generated" "$plain" 0 "$alice_args" \
  -c "$tmp/skip.conf" "${bob_to_alice[@]}"
EXPECT=unchanged LOGGED="would add footer set 'a': default (line 3)" \
  check "passes mail on unchanged under mode audit" "$plain" 0 "$alice_args" \
  -c "$tmp/audit.conf" "${bob_to_alice[@]}"

# A policy without one statement is a mistake: an empty file, /dev/null, or
# comments alone.  The installed policy, which chooses no footer, is not.
printf '# nothing here yet\n\n   \n' >"$tmp/comments-only"
for empty in /dev/null "$tmp/comments-only"; do
  conf_with empty "policy = $empty"
  REASON="trailmarker-filter: $empty: the policy has no statements; an empty policy is taken as broken; message deferred" \
    LOGGED="deferred: $empty: the policy has no statements; an empty policy is taken as broken" \
    check "defers with the policy $empty" "$plain" 75 - -c "$tmp/empty.conf" "${bob_to_alice[@]}"
done
# Footer sets that no rule chooses: the policy command refuses the policy,
# and the message waits in the queue rather than go out without a footer.
printf 'set a plain=%s\nset b plain=%s\noutgoing authenticated\ndefault none\n' \
  "$tmp/footers/footer.txt" "$tmp/footers/policy.txt" >"$tmp/unchosen"
conf_with unchosen "policy = $tmp/unchosen"
REASON="trailmarker-filter: $tmp/unchosen: footer sets are defined but no rule chooses one: no message gets a footer; message deferred" \
  check "defers with footer sets that no rule chooses" "$plain" 75 - -c "$tmp/unchosen.conf" \
  "${bob_to_alice[@]}"
conf_with installed "policy = $confdir/policy"
EXPECT=unchanged LOGGED="not filtered: no footer: default (line $(grep -n '^default none' "$confdir/policy" | cut -d: -f1)) chooses none" \
  check "passes mail on untouched with the installed policy" "$plain" 0 "$alice_args" \
  -c "$tmp/installed.conf" "${bob_to_alice[@]}"

# --- its working directory ---------------------------------------------------
# One that others can write, directly or through a symbolic link, or that
# belongs to another user: another user could put a file or a link in place
# of the message.
for mode in 775 757 1777; do
  chmod "$mode" "$tmp/work"
  REASON="trailmarker-filter: its working directory $tmp/work can be written by others; message deferred" \
    check "defers with a working directory of mode $mode" "$plain" 75 - "${bob_to_alice[@]}"
done
chmod 755 "$tmp/work"
mkdir -m 1777 "$tmp/shared"
mkdir "$tmp/shared/work"
chmod 777 "$tmp/shared/work"
ln -s "$tmp/shared/work" "$tmp/linked-work"
conf_with linked "workdir = $tmp/linked-work"
REASON="trailmarker-filter: its working directory $tmp/linked-work can be written by others; message deferred" \
  check "defers with a working directory linked into one others can write" "$plain" 75 - \
  -c "$tmp/linked.conf" "${bob_to_alice[@]}"
[ -z "$(ls -A "$tmp/shared/work")" ] || { echo "FAIL files written into the linked directory"; failed=$((failed + 1)); }
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$tmp/work"
  REASON="trailmarker-filter: its working directory $tmp/work is not its user's own; message deferred" \
    check "defers with a working directory of another user" "$plain" 75 - "${bob_to_alice[@]}"
  chown 0 "$tmp/work"
fi

chmod 000 "$tmp/work"
if [ "$(id -u)" -ne 0 ]; then
  check "defers when its working directory is closed to it" "$plain" 75 - "${bob_to_alice[@]}"
fi
chmod 755 "$tmp/work"
rmdir "$tmp/work"
check "defers without its working directory" "$plain" 75 - "${bob_to_alice[@]}"

echo "wrapper: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
