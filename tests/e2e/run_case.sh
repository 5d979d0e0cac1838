#!/usr/bin/env bash
# run_case.sh BINARY PRELOAD CASE_DIR - run one end-to-end case.
#
# A case directory holds
#   args            the command line, one line split on blanks (footer files
#                   are named relative to the case directory); may be missing
#   input.eml       standard input
#   expected.eml    standard output, byte for byte
#   expected.log    optional: the log lines, "<level>: <message>", one a line
#   expected.status optional: the exit status (default 0)
#   nopad           optional: skip the padded runs
# and any footer files.  The case is copied to a temporary directory and run
# there, with PRELOAD (the syslog stand-in) preloaded so log lines land on
# standard error.  The filter runs under the name "trailmarker", so the option
# parser's own complaints read the same in every build.  A temporary file
# "trailmarker.*" left behind fails the case.
#
# A generated MIME boundary has 13 random letters A-P; both outputs have
# each "=_trailmarker_boundary_<13 letters>_=" replaced by one with
# "XXXXXXXXXXXXX" before they are compared, so expected.eml may spell it
# either way.
#
# Unless the case has nopad or a non-zero expected status, it is run three
# more times behind padding: "X-Pad:" header lines of pad_sizes bytes are put
# before both input.eml and expected.eml, which carries the header block past
# the in-memory ring (65528 bytes) into the temporary file, with the case's
# own lines at a different ring offset each time.  A padded run is
# also made in a removed working directory, where the filter must fail with
# "cannot create temporary file" (73): that shows the padding really reaches
# the temporary file.
set -euo pipefail
set -f  # args are split on blanks but never globbed
export LC_ALL=C

bin=$1
preload=$2
case_dir=$3
pad_sizes=(66000 70001 131075)

# Under AddressSanitizer the preloaded library comes before the runtime.
export LD_PRELOAD=$preload
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$case_dir"/. "$work/case"
cd "$work/case"

read -r -a args <<<"$(cat args 2>/dev/null || true)"
expected_status=$(cat expected.status 2>/dev/null || echo 0)
failed=0

normalise() {
  sed -E 's/=_trailmarker_boundary_[A-P]{13}_=/=_trailmarker_boundary_XXXXXXXXXXXXX_=/g' "$1"
}

# pad_lines BYTES EOL - "X-Pad:" header lines of exactly BYTES bytes
pad_lines() {
  awk -v bytes="$1" -v eol="$2" 'BEGIN {
    fill = sprintf("%72s", ""); gsub(/ /, "p", fill)
    line = "X-Pad: " fill eol
    for (left = bytes; left >= 2 * length(line); left -= length(line)) printf "%s", line
    # the last line takes up the rest (between one and two lines long)
    tail = "X-Pad: "; need = left - length(tail) - length(eol)
    for (i = 0; i < need; i++) tail = tail "q"
    printf "%s%s", tail, eol
  }'
}

# run_one LABEL INPUT EXPECTED - run the filter once in the case directory
run_one() {
  local label=$1 input=$2 expected=$3 status=0
  (exec -a trailmarker "$bin" "${args[@]}" <"$input" >"$work/got.eml" 2>"$work/got.log") ||
    status=$?
  if ! cmp -s <(normalise "$expected") <(normalise "$work/got.eml"); then
    echo "FAIL [$label]: standard output differs"
    diff -a -u <(normalise "$expected") <(normalise "$work/got.eml") | head -n 60 || true
    failed=1
  fi
  if [ -f expected.log ] && ! cmp -s expected.log "$work/got.log"; then
    echo "FAIL [$label]: log differs"
    diff -a -u expected.log "$work/got.log" | head -n 30 || true
    failed=1
  fi
  if [ "$status" -ne "$expected_status" ]; then
    echo "FAIL [$label]: status $status, expected $expected_status"
    head -c 2000 "$work/got.log"
    failed=1
  fi
  # (globbing is off, so find looks for it)
  if [ -n "$(find . -maxdepth 1 -name 'trailmarker.*' -print -delete)" ]; then
    echo "FAIL [$label]: temporary file left behind"
    failed=1
  fi
}

run_one plain input.eml expected.eml

if [ ! -e nopad ] && [ "$expected_status" -eq 0 ]; then
  # The pad's line ends follow the input's first line; the filter writes no
  # CR, so the expected output has the same lines without them.
  eol=$'\n'
  first_line=$(head -n 1 input.eml)
  if [[ $first_line == *$'\r' ]]; then eol=$'\r\n'; fi
  for size in "${pad_sizes[@]}"; do
    pad_lines "$size" "$eol" | cat - input.eml >"$work/padded.eml"
    pad_lines "$size" "$eol" | tr -d '\r' | cat - expected.eml >"$work/padded-expected.eml"
    run_one "padded $size" "$work/padded.eml" "$work/padded-expected.eml"
  done

  # The padded input cannot be filtered without the temporary file; files
  # named in args are reached from the removed directory by absolute path.
  absolute=()
  for arg in "${args[@]}"; do
    if [ -e "$arg" ]; then absolute+=("$PWD/$arg"); else absolute+=("$arg"); fi
  done
  mkdir "$work/gone"
  status=0
  (cd "$work/gone" && rmdir "$work/gone" &&
    exec -a trailmarker "$bin" "${absolute[@]}" <"$work/padded.eml" >/dev/null 2>"$work/gone.log") ||
    status=$?
  if [ "$status" -ne 73 ] || ! grep -q '^err: cannot create temporary file' "$work/gone.log"; then
    echo "FAIL [padded, no working directory]: status $status, expected 73"
    cat "$work/gone.log"
    failed=1
  fi
fi

exit "$failed"
