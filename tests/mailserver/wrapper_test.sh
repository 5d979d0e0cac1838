#!/usr/bin/env bash
# The installed Postfix wrapper, trailmarker-filter, with a recording
# stand-in for sendmail: it re-injects exactly the filtered message with
# "-G -i -f sender -- recipients", and every failure, of the filter, of
# sendmail or of its own setup, exits with 75 (EX_TEMPFAIL) without passing
# anything on and without leaving files behind.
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
wrapper=$tmp/prefix/libexec/trailmarker-filter
mkdir "$tmp/work" "$tmp/footers"
printf '\n-- \nwrapper footer\n' >"$tmp/footers/footer.txt"
printf '<p>wrapper footer</p>\n' >"$tmp/footers/footer.html"

# The stand-in records its arguments, one a line, and its input.
cat >"$tmp/sendmail" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$tmp/sendmail.args"
cat >"$tmp/sendmail.input"
exit \${SENDMAIL_STATUS:-0}
EOF
chmod 755 "$tmp/sendmail"
configure_wrapper "$wrapper" "$tmp/work" "$tmp/footers" "$tmp/sendmail"

plain=$'From: a@example.org\nSubject: plain\n\nHello.\n'
# The filter writes most of this message, footer included, before it finds
# that the last delimiter line has no line end and fails with 70.
truncated=$'Content-Type: multipart/mixed; boundary="b"\n\n--b\nContent-Type: text/plain\n\nhello\n--b'

passed=0 failed=0
# check NAME MESSAGE WANT_STATUS WANT_ARGS [WRAPPER_ARGS...] - WANT_ARGS is
# what sendmail must get, one argument a line, or "-" for no call at all
check() {
  local name=$1 message=$2 want_status=$3 want_args=$4
  shift 4
  rm -f "$tmp/sendmail.args" "$tmp/sendmail.input"
  local status=0 problem=
  printf '%s' "$message" >"$tmp/message"
  "$wrapper" "$@" <"$tmp/message" >"$tmp/out" 2>&1 || status=$?
  if [ "$status" -ne "$want_status" ]; then
    problem="status $status, expected $want_status: $(cat "$tmp/out")"
  elif [ "$want_args" = - ]; then
    [ ! -e "$tmp/sendmail.args" ] || problem="sendmail was called"
    [ "$status" -eq 0 ] || grep -q "message deferred" "$tmp/out" || problem="no reason given"
  elif [ "$(cat "$tmp/sendmail.args")" != "$want_args" ]; then
    problem="sendmail got: $(tr '\n' ' ' <"$tmp/sendmail.args")"
  elif [ "$status" -eq 0 ] && ! cmp -s "$tmp/sendmail.input" <(
      "$tmp/prefix/bin/trailmarker" -p "$tmp/footers/footer.txt" \
        -h "$tmp/footers/footer.html" -P "$tmp/footers/footer.txt" <"$tmp/message"); then
    problem="sendmail did not get the filtered message"
  fi
  [ -n "$problem" ] || [ -z "$(ls -A "$tmp/work" 2>/dev/null)" ] || problem="files left in the working directory"
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem"
    failed=$((failed + 1))
  else
    echo "ok   $name"
    passed=$((passed + 1))
  fi
}

check "re-injects the filtered message" "$plain" 0 \
  $'-G\n-i\n-f\nbob@example.org\n--\nalice@example.org\n-carol@example.org' \
  -f bob@example.org -- alice@example.org -carol@example.org
check "keeps the null sender of a bounce" "$plain" 0 $'-G\n-i\n-f\n\n--\nalice@example.org' \
  -f "" -- alice@example.org
check "defers a half-filtered message" "$truncated" 75 - -f bob@example.org -- alice@example.org
SENDMAIL_STATUS=69 check "defers when sendmail fails" "$plain" 75 \
  $'-G\n-i\n-f\nbob@example.org\n--\nalice@example.org' -f bob@example.org -- alice@example.org
check "defers without the sender option" "$plain" 75 - bob@example.org alice@example.org
check "defers without recipients" "$plain" 75 - -f bob@example.org --

mv "$tmp/footers/footer.txt" "$tmp/footers/away"
check "defers when a footer file is missing" "$plain" 75 - -f bob@example.org -- alice@example.org
grep -q "trailmarker failed with status 66" "$tmp/out" || { echo "FAIL: no status 66 in: $(cat "$tmp/out")"; failed=$((failed + 1)); }
mv "$tmp/footers/away" "$tmp/footers/footer.txt"

chmod 000 "$tmp/work"
if [ "$(id -u)" -ne 0 ]; then
  check "defers when its working directory is closed to it" "$plain" 75 - \
    -f bob@example.org -- alice@example.org
fi
chmod 755 "$tmp/work"
rmdir "$tmp/work"
check "defers without its working directory" "$plain" 75 - -f bob@example.org -- alice@example.org

echo "wrapper: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
