#!/usr/bin/env bash
# trailmarker-policy as the pipe wrapper calls it, on the shipped example
# policy (examples/policy, the guide's example word for word) and on broken ones: the options it prints, one a
# line, its silence when no footer is due, and 75 with "FILE:LINE: reason"
# for every failure; the filter takes the printed options as they are.
#
#   command_test.sh options POLICY_COMMAND TRAILMARKER SOURCE_DIR CONFDIR
#
# CONFDIR is the settings directory of the install prefix, where the policy
# is looked for without -c.
#   command_test.sh manpages SOURCE_DIR   (skipped, 77, where groff is missing)
set -euo pipefail
exec </dev/null

if [ "${1:-}" = manpages ]; then
  command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
  for page in "$2"/man/trailmarker-policy.1 "$2"/man/trailmarker-policy.5; do
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "groff warns about $page:"; echo "$warnings"; exit 1; }
  done
  echo "both pages render cleanly"
  exit 0
fi
[ "${1:-}" = options ] && [ $# -eq 5 ] || {
  echo "usage: $0 options POLICY_COMMAND TRAILMARKER SOURCE_DIR CONFDIR" >&2
  exit 2
}
cmd=$2 trailmarker=$3 src=$4 confdir=$5
example=$src/examples/policy
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

a=$src/examples/a.example b=$src/examples/b.example
set_a=$(printf '%s\n' -p "$a/footer.txt" -h "$a/footer.html" -P "$a/footer.txt" -s --signed=wrap)
set_b=$(printf '%s\n' -p "$b/footer.txt" -h "$b/footer.html" -P "$b/footer.txt" --signed=wrap)

printf 'set a plain=a.txt\nsender a.example x\n' >"$tmp/unknown-set"
printf 'set a plain=missing.txt\n' >"$tmp/missing-footer"
printf 'set a plain=/dev/null\n  frobnicate\n' >"$tmp/bad-option"

failed=0
guide_example=$(awk '
  $0 == "<!-- example policy: examples/policy -->" { found = 1; next }
  found == 1 && /^```/ { found = 2; next }
  found == 2 && /^```/ { exit }
  found == 2 { print }' "$src/docs/mail-system.md")
if [ "$guide_example" != "$(cat "$example")" ]; then
  echo "FAIL the guide's example policy differs from $example"
  failed=1
else
  echo "ok   the guide shows the example policy"
fi

# check NAME STATUS STDOUT STDERR ARGS... - STDERR is matched as a whole
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  local status=0
  "$cmd" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  local out err
  out=$(cat "$tmp/out") err=$(cat "$tmp/err")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] ||
     [[ "$err" != $want_err ]]; then
    echo "FAIL $name: status $status (want $want_status)"
    echo "  stdout: $out"
    echo "  stderr: $err"
    failed=1
  else
    echo "ok   $name"
  fi
}

check "example parses" 0 "" "" -n -c "$example"
check "sender domain, smart set" 0 "$set_a" "" -c "$example" -f alice@a.example -- bob@c.example
check "subdomain through .a.example" 0 "$set_a" "" -c "$example" -f x@eu.a.example -- y@c.example
check "upper case and brackets" 0 "$set_a" "" -c "$example" -f '<Alice@A.Example>' -- y@c.example
check "second domain" 0 "$set_b" "" -c "$example" -f carol@b.example -- y@c.example
check "a domain set to none" 0 "" "" -c "$example" -f info@news.a.example -- y@c.example
check "default none" 0 "" "" -c "$example" -f x@sub.b.example -- y@c.example
check "internal recipients only" 0 "" "" -c "$example" -f alice@a.example -- \
  carol@b.example dave@eu.a.example
check "one recipient outside" 0 "$set_a" "" -c "$example" -f alice@a.example -- \
  carol@b.example erin@c.example
check "null sender" 0 "" "" -c "$example" -f "" -- y@c.example
check "reason with -v" 0 "" "trailmarker-policy: no footer: internal recipients" \
  -v -c "$example" -f alice@a.example -- carol@b.example
check "recipients without --" 0 "$set_b" "" -c "$example" -f carol@b.example y@c.example
check "a recipient that looks like an option" 0 "$set_b" "" -c "$example" -f carol@b.example \
  -- -y@c.example

check "unknown set" 75 "" "$tmp/unknown-set:2: unknown footer set 'x'" \
  -c "$tmp/unknown-set" -f x@a.example -- y@c.example
check "unknown set, -n" 75 "" "$tmp/unknown-set:2: unknown footer set 'x'" -n -c "$tmp/unknown-set"
check "missing footer file" 75 "" "$tmp/missing-footer:1: footer set 'a': no footer file $tmp/missing.txt" \
  -c "$tmp/missing-footer" -f x@a.example -- y@c.example
check "error on a continued line" 75 "" "$tmp/bad-option:2: unknown footer set option 'frobnicate'*" \
  --check -c "$tmp/bad-option"
check "missing policy" 75 "" "$tmp/none: cannot open: No such file or directory" \
  -c "$tmp/none" -f x@a.example -- y@c.example
check "no sender" 75 "" "trailmarker-policy: a sender and at least one recipient*" \
  -c "$example" -- y@c.example
check "no recipient" 75 "" "trailmarker-policy: a sender and at least one recipient*" \
  -c "$example" -f x@a.example --
check "-n with addresses" 75 "" "trailmarker-policy: -n takes no sender*" -n -c "$example" -f x@a.example
check "unknown option" 75 "" "trailmarker-policy: unknown option -x*" -x -c "$example"
check "option without its argument" 75 "" "trailmarker-policy: option -c lacks its argument*" -c
check "sender without its argument" 75 "" "trailmarker-policy: option -f lacks its argument*" \
  -c "$example" -f
# Footer sets that no rule chooses: no message can get a footer, which is a
# mistake; a set that only the null sender's rule chooses is a choice.
printf 'set a plain=%s\nset b plain=%s\noutgoing authenticated\ndefault none\n' \
  "$a/footer.txt" "$b/footer.txt" >"$tmp/unchosen"
printf 'set a plain=%s\nsender <> a\ndefault none\n' "$a/footer.txt" >"$tmp/null-sender-only"
check "sets no rule chooses" 75 "" \
  "$tmp/unchosen: footer sets are defined but no rule chooses one: no message gets a footer" \
  -c "$tmp/unchosen" -f x@a.example -- y@c.example
check "sets no rule chooses, -n" 75 "" "$tmp/unchosen: footer sets are defined but no rule*" \
  -n -c "$tmp/unchosen"
check "a set only the null sender gets" 0 "" "" -n -c "$tmp/null-sender-only"
check "help" 0 "$("$cmd" --help)" "" --help
version=$(sed -n 's/^project(trailmarker VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
check "version" 0 "trailmarker-policy version $version" "" --version
check "version, -V" 0 "trailmarker-policy version $version" "" -V
if [ ! -e "$confdir/policy" ]; then
  check "the install prefix's policy by default" 75 "" "$confdir/policy: cannot open*" -n
fi

status=0
"$cmd" -c "$example" -f x@a.example -- y@c.example >/dev/full 2>"$tmp/err" || status=$?
if [ "$status" -ne 75 ] || ! grep -q "error writing" "$tmp/err"; then
  echo "FAIL a full standard output: status $status, $(cat "$tmp/err")"
  failed=1
else
  echo "ok   a full standard output"
fi

# The printed lines are the filter's arguments as they stand.
mapfile -t options < <("$cmd" -c "$example" -f alice@a.example -- bob@c.example)
status=0
printf 'From: alice@a.example\nSubject: hello\n\nHello.\n' >"$tmp/message"
"$trailmarker" "${options[@]}" <"$tmp/message" >"$tmp/footed" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -q "A Example Ltd" "$tmp/footed" ||
   ! grep -q -- "------~----------" "$tmp/footed"; then
  echo "FAIL the filter with the printed options: status $status"
  failed=1
else
  echo "ok   the filter with the printed options"
fi

# A set in another charset: its option, printed, has the filter convert it;
# a charset that iconv does not know is the policy's error.
printf '\n-- \nM\374ller\n' >"$tmp/latin1.txt"
printf 'set l plain=latin1.txt charset=iso-8859-1\ndefault l\n' >"$tmp/latin1-policy"
printf 'set l plain=latin1.txt charset=x-no-such-charset\ndefault l\n' >"$tmp/unknown-charset"
check "a set's charset" 0 "$(printf '%s\n' -p "$tmp/latin1.txt" --footer-charset=iso-8859-1)" "" \
  -c "$tmp/latin1-policy" -f x@a.example -- y@c.example
check "unknown charset" 75 "" "$tmp/unknown-charset:1: footer set 'l': unknown charset 'x-no-such-charset'*" \
  -n -c "$tmp/unknown-charset"
mapfile -t options < <("$cmd" -c "$tmp/latin1-policy" -f x@a.example -- y@c.example)
status=0
printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nHello.\n' >"$tmp/message"
"$trailmarker" "${options[@]}" <"$tmp/message" >"$tmp/footed" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -q "M=C3=BCller" "$tmp/footed"; then
  echo "FAIL the filter with a set's charset: status $status, $(cat "$tmp/footed")"
  failed=1
else
  echo "ok   the filter with a set's charset"
fi

# A saved message asked about (-m): its header block read for the skip rules
# and, where not given, for the sender and recipients; "mode audit" prints no
# options and says what would have been done.
cat >"$tmp/campaign-policy" <<EOF
set xmas plain=$a/footer.txt from=2000-12-01 until=2000-12-31
set a    plain=$a/footer.txt replies=skip
sender .a.example xmas,a
default none
skip auto-generated
skip header X-No-Footer .
EOF
printf 'mode audit\n' | cat - "$tmp/campaign-policy" >"$tmp/audit-policy"
printf '%s\n' 'Return-Path: <bounce@a.example>' 'From: "Alice, A." <alice@a.example>' \
  'To: "Bob, B." <bob@c.example>, carol@d.example,' ' "Dave" <dave@e.example>' \
  'Cc: erin@f.example' 'List-Id: <news.a.example>' 'Subject: news' '' \
  'X-No-Footer: only in the body' >"$tmp/list-message"
printf '%s\n' 'From: alice@a.example' 'To: bob@c.example' 'Subject: hello' '' 'Hi.' >"$tmp/first"
printf '%s\n' 'From: alice@a.example' 'To: bob@c.example' 'In-Reply-To: <1@c.example>' '' \
  'Hi.' >"$tmp/reply"
printf '%s\n' 'From: alice@a.example' 'X-No-Footer: yes' '' >"$tmp/marked"
rule="sender rule '.a.example' (line 3); not open: 'xmas'"
check "-m: a list message, the facts from its header" 0 \
  "$(printf '%s\n' 'sender: <bounce@a.example> (Return-Path)' \
    'recipients: <bob@c.example>, <carol@d.example>, <dave@e.example>, <erin@f.example> (To, Cc)' \
    "not filtered: auto-generated (List-Id), under footer set 'a': $rule")" "" \
  -c "$tmp/campaign-policy" -m "$tmp/list-message"
check "-m: a first message gets the open set" 0 "footer set 'a': $rule" "" \
  -c "$tmp/campaign-policy" -m "$tmp/first" -f alice@a.example -- bob@c.example
check "-m: a reply under replies=skip" 0 \
  "not filtered: a reply (In-Reply-To), under footer set 'a': $rule" "" \
  -c "$tmp/campaign-policy" -m "$tmp/reply" -f alice@a.example -- bob@c.example
check "-m: a header rule" 0 \
  "not filtered: header X-No-Footer matches '.', under footer set 'a': $rule" "" \
  -c "$tmp/campaign-policy" -m "$tmp/marked" -f alice@a.example -- bob@c.example
check "-m: no footer at all" 0 "no footer: default (line 4) chooses none" "" \
  -c "$tmp/campaign-policy" -m "$tmp/first" -f x@z.example -- bob@c.example
check "-m: under mode audit" 0 \
  "footer set 'a': sender rule '.a.example' (line 4); not open: 'xmas' (mode audit: the message passes unchanged)" \
  "" -c "$tmp/audit-policy" -m "$tmp/first" -f alice@a.example -- bob@c.example
check "mode audit prints no options" 0 "" \
  "trailmarker-policy: would add footer set 'a': sender rule '.a.example' (line 4); not open: 'xmas'" \
  -v -c "$tmp/audit-policy" -f alice@a.example -- bob@c.example
check "-m: a message that is not there" 75 "" "trailmarker-policy: cannot open $tmp/gone: *" \
  -c "$tmp/campaign-policy" -m "$tmp/gone"
check "-m with -n" 75 "" "trailmarker-policy: -n and -m cannot be given together*" \
  -n -c "$tmp/campaign-policy" -m "$tmp/first"
# The skip options the policy prints are the filter's own.
mapfile -t options < <("$cmd" -c "$tmp/campaign-policy" -f alice@a.example -- bob@c.example)
status=0
"$trailmarker" --log-stderr "${options[@]}" <"$tmp/list-message" >"$tmp/passed" 2>"$tmp/said" || status=$?
if [ "$status" -ne 0 ] || ! cmp -s "$tmp/list-message" "$tmp/passed" ||
   ! grep -q "not filtered: auto-generated (List-Id)" "$tmp/said"; then
  echo "FAIL the filter with the printed skip options: status $status, $(cat "$tmp/said")"
  failed=1
else
  echo "ok   the filter with the printed skip options"
fi
# The addresses read from the header block are those Python's email reads.
want=$(python3 -c '
import email, email.policy, email.utils, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.compat32)
pairs = email.utils.getaddresses(m.get_all("To", []) + m.get_all("Cc", []))
print("recipients: " + ", ".join("<%s>" % a for _, a in pairs) + " (To, Cc)")' "$tmp/list-message")
got=$("$cmd" -c "$tmp/campaign-policy" -m "$tmp/list-message" | sed -n 2p)
if [ "$got" != "$want" ]; then
  echo "FAIL -m reads the recipients as Python's email does: $got, not $want"
  failed=1
else
  echo "ok   -m reads the recipients as Python's email does"
fi
exit "$failed"
