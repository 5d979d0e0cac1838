#!/usr/bin/env bash
# scripts/demo.sh writes the build's output to standard error and the
# filtered message alone to standard output: for the default example, one
# where the plain-text, the HTML and the MIME footer each show, and for a
# message given to it.
#
#   demo_test.sh SOURCE_DIR
set -euo pipefail
exec </dev/null
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export DEMO_BUILD_DIR=$tmp/build

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# demo NAME [MESSAGE] - run the demo from another directory into NAME.out
# and NAME.err; it must end with 0 and write the message as the filter
# makes it, and nothing else, to standard output (a boundary the filter
# makes up differs from run to run)
demo() {
  local name=$1
  shift
  (cd "$tmp" && "$source/scripts/demo.sh" "$@" >"$name.out" 2>"$name.err") ||
    { cat "$tmp/$name.err" >&2; fail "scripts/demo.sh $* exited with $?"; }
  local message=${1:-$source/examples/mixed.eml}
  "$DEMO_BUILD_DIR/trailmarker" -p "$source/examples/footer.txt" \
    -h "$source/examples/footer.html" -P "$source/examples/footer.txt" \
    <"$message" >"$tmp/$name.want"
  local boundary='s/=_trailmarker_boundary_[A-Z]*_=/=_trailmarker_boundary_=/g'
  cmp -s <(sed "$boundary" "$tmp/$name.out") <(sed "$boundary" "$tmp/$name.want") ||
    fail "scripts/demo.sh $* wrote more or other than the message: $(diff "$tmp/$name.want" "$tmp/$name.out" | head -5)"
}

demo mixed
grep -q "Built target trailmarker" "$tmp/mixed.err" || fail "the build's output is not on standard error"
python3 - "$tmp/mixed.out" <<'PY' || fail "the example does not show each footer"
import email, sys
message = email.message_from_binary_file(open(sys.argv[1], "rb"))
parts = [(p.get_content_type(), p.get_payload(decode=True).decode()) for p in message.walk()
         if not p.is_multipart()]
footer = "This message and any files sent with it are confidential"
plain = [t for t, body in parts if t == "text/plain" and body.rstrip().endswith(
    "tell the sender and delete it.")]
html = [t for t, body in parts if t == "text/html" and "<hr>\n<p>" + footer in body]
mime = parts[-1]
if len(plain) != 2 or len(html) != 1 or not mime[1].lstrip().startswith("-- \n" + footer):
    sys.exit(f"plain-text parts with the footer: {len(plain)} (the MIME footer among them), "
             f"HTML parts with it: {len(html)}, last part: {mime[1][:40]!r}")
PY
demo alternative "$source/examples/message.eml"
grep -q "^Content-Type: multipart/mixed;" "$tmp/alternative.out" ||
  fail "the alternative example was not put into a multipart/mixed with the MIME footer"

# README's --check sample is what the command it shows prints, run in
# examples/ with the filter just built.
sample=$(awk '/<!-- check sample: run in examples\/ -->/{found=1; next}
              found && /^    /{sub(/^    /, ""); print; next} found{exit}' "$source/README.md")
command=$(head -n 1 <<<"$sample")
[[ $command == "trailmarker --check "*" < message.eml" ]] || fail "README's check sample runs: $command"
args=${command#trailmarker }
args=${args% < message.eml}
# shellcheck disable=SC2086 # the sample's options are words without blanks
got=$(cd "$source/examples" && "$DEMO_BUILD_DIR/trailmarker" $args <message.eml 2>&1 >/dev/null)
[ "$got" = "$(tail -n +2 <<<"$sample")" ] ||
  fail "README's check sample differs from the output: $(diff <(tail -n +2 <<<"$sample") <(printf '%s\n' "$got"))"
echo "ok: scripts/demo.sh writes the filtered message alone, with the plain, HTML and MIME footers;"
echo "ok: README's check sample is the command's output"
