#!/usr/bin/env bash
# hostile_inputs.sh BINARY [PRELOAD] - messages built to push the filter's
# specified limits, with the status, the log and the output each must give.
# Each row: a name, a command writing the message, the options, the
# expected status, the expected log (its distinct lines with their counts,
# as "uniq -c" prints them, blanks squeezed) and what the output must be:
# "same" as the input, "footer" holding the footer once, or "any".  Without PRELOAD (the syslog stand-in) logs are not
# compared.
. "$(dirname "$0")/arguments.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '\nfooter text\n' >footer.txt

# nested DEPTH - multipart/mixed sections nested DEPTH deep around a text
nested() {
  python3 -c '
import sys
n = int(sys.argv[1])
w = sys.stdout.buffer.write
for i in range(n):
    w(b"Content-Type: multipart/mixed; boundary=\"b%06d\"\n\n--b%06d\n" % (i, i))
w(b"Content-Type: text/plain\n\nbody\n")
for i in reversed(range(n)):
    w(b"--b%06d--\n" % i)' "$1"
}
# content_headers N - a message with N "Content-" headers
content_headers() {
  printf 'MIME-Version: 1.0\n'
  for i in $(seq "$1"); do printf 'Content-X%d: y\n' "$i"; done
  printf '\nbody\n'
}
signed_version_2() {
  printf 'MIME-Version: 2.0\nContent-Type: multipart/signed; boundary=s\n\n--s\n'
  printf 'Content-Type: text/plain\n\nsigned text\n--s\n'
  printf 'Content-Type: application/pgp-signature\n\nsig\n--s--\n'
}

passed=0
failed=0
row() {  # row NAME GENERATOR OPTIONS STATUS LOG SAME
  local name=$1 generator=$2 options=$3 want_status=$4 want_log=$5 same=$6 status=0 log
  eval "$generator" >in.eml
  # shellcheck disable=SC2086
  timeout 60 "$bin" $options <in.eml >out.eml 2>err.log || status=$?
  log=$(sort err.log | uniq -c | sed -E 's/^ +//' | paste -sd '|')
  local problems=()
  [ "$status" -eq "$want_status" ] || problems+=("status $status, expected $want_status")
  if [ -n "$preload" ] && [ "$log" != "$want_log" ]; then
    problems+=("log '$log', expected '$want_log'")
  fi
  if [ "$same" = same ] && ! cmp -s in.eml out.eml; then problems+=("output differs from input"); fi
  if [ "$same" = footer ] && [ "$(grep -c '^footer text$' out.eml)" -ne 1 ]; then
    problems+=("the footer is not in the output once")
  fi
  if compgen -G "trailmarker.*" >/dev/null; then
    problems+=("temporary file left behind")
    rm -f trailmarker.*
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok   $name [$status: $log]"
  else
    failed=$((failed + 1))
    echo "FAIL $name: ${problems[*]}"
  fi
}

row "delimiter line without line end at the end" \
  "printf 'Content-Type: multipart/mixed; boundary=b\n\n--b'" "-p footer.txt" 70 \
  "1 err: internal error: missing eol at section boundary" any
row "nesting past the bound: passed through, no footer" "nested 150" "-p footer.txt" 0 \
  "1 warning: MIME nesting too deep" same
row "nesting within the bound gets its footer" "nested 99" "-p footer.txt" 0 "" footer
row "20000 Content- headers: one warning each past 16" "content_headers 20000" \
  "-p footer.txt" 0 "19984 warning: too many MIME headers" same
row "MIME-Version 2.0: signature kept, no footer" "signed_version_2" \
  "-p footer.txt -P footer.txt" 0 "" same

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
