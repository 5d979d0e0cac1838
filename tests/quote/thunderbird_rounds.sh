#!/usr/bin/env bash
# thunderbird_rounds.sh BINARY OUT_DIR [BINARY] - three rounds of real Thunderbird
# replies, top-posted, each to the filtered one before it.
#
# Thunderbird runs under Xvfb with a profile of its own (an identity that
# writes its reply above the quote, in HTML and plain text); xdotool opens
# the message, presses Ctrl+R, types the round's text and sends it later,
# which leaves the reply as Thunderbird wrote it in the Outbox.  Each reply
# is kept as OUT_DIR/reply-N.eml, filtered with -s --place=above-quote and the
# shipped smart footers into OUT_DIR/filtered-N.eml, and the filtered one is
# shown in Thunderbird for OUT_DIR/shown-N.png before it is answered.  The
# replies in tests/quote/thunderbird/ were made so; place_above_quote.py
# replays them.  Needs xvfb, xdotool, thunderbird and imagemagick (Debian's).
set -euo pipefail
bin=$(realpath "$1")
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../../examples
for tool in Xvfb xdotool thunderbird import; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
mkdir -p "$out"
work=$(mktemp -d)
xvfb=
# Xvfb picks a free display itself and says which.
Xvfb -displayfd 3 -screen 0 1280x1000x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 40); do [ -s "$work/display" ] && break; sleep 0.25; done
display=:$(cat "$work/display")
tb=
cleanup() {
  [ -z "$tb" ] || kill "$tb" 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display HOME=$work
profile=$work/profile
mkdir -p "$profile/Mail/Local Folders"
cp "$here/thunderbird/user.js" "$profile/"
outbox="$profile/Mail/Local Folders/Unsent Messages"

# start_with FILE - Thunderbird showing FILE in a window of its own
start_with() {
  [ -z "$tb" ] || { kill "$tb"; wait "$tb" 2>/dev/null || true; }
  thunderbird --profile "$profile" --no-remote "$1" >/dev/null 2>&1 &
  tb=$!
  for _ in $(seq 120); do
    xdotool search --name "^$2 - Mozilla Thunderbird" >/dev/null 2>&1 && { sleep 2; return; }
    sleep 0.5
  done
  echo "Thunderbird did not show $1" >&2
  exit 1
}

# window NAME - the first window whose name begins with NAME, waited for
window() {
  for _ in $(seq 60); do
    xdotool search --name "^$1" 2>/dev/null | head -1 | grep . && return
    sleep 0.5
  done
  echo "no window $1" >&2
  exit 1
}

message=$here/thunderbird/first.eml
subject="Meeting notes"
for round in 1 2 3; do
  rm -f "$outbox"
  start_with "$message" "$subject"
  import -window root "$out/shown-$((round - 1)).png"
  w=$(window "$subject - Mozilla Thunderbird")
  xdotool windowfocus --sync "$w"
  xdotool key --window "$w" ctrl+r
  w=$(window "Write: Re: Meeting notes")
  xdotool windowfocus --sync "$w"
  sleep 1
  xdotool type --delay 20 "Round $round: the room is booked for Tuesday."
  sleep 0.5
  xdotool key --window "$w" ctrl+shift+Return
  for _ in $(seq 40); do [ -s "$outbox" ] && break; sleep 0.5; done
  sleep 1
  # The Outbox is an mbox of one message: its From_ line and Thunderbird's
  # own X-Mozilla headers go.
  awk 'NR == 1 && /^From / { next }
       !body && /^$/ { body = 1 }
       !body && /^X-Mozilla-/ { skip = 1; next }
       !body && skip && /^[ \t]/ { next }
       { skip = 0; sub(/\r$/, ""); print }' "$outbox" >"$out/reply-$round.eml"
  "$bin" -s --place=above-quote -p "$examples/smart-footer.txt" -h "$examples/smart-footer.html" \
    <"$out/reply-$round.eml" >"$out/filtered-$round.eml"
  message=$out/filtered-$round.eml
  subject="Re: Meeting notes"
done
rm -f "$outbox"
start_with "$message" "$subject"
import -window root "$out/shown-3.png"
echo "rounds in $out"
# With a third argument, the replies are judged as the saved ones are, and,
# where Chromium is installed, by their rendered heights: from the second
# round on a filtered reply is as tall as Thunderbird's reply (the new footer
# takes the place of the quoted old one), so the thread grows by the same
# height each round, the new text's.
[ $# -ge 3 ] || exit 0
THUNDERBIRD_REPLIES=$out python3 "$here/place_above_quote.py" "$3"
python3 - "$out" "$here" <<'PY'
import email, email.policy, os, sys, tempfile
out, here = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(here, "..", "..", "bench"))
import smart_leftover  # noqa: E402  (its Chromium measure)
def html_of(path):
    m = email.message_from_bytes(open(path, "rb").read(), policy=email.policy.default)
    return next(p.get_content() for p in m.walk() if p.get_content_type() == "text/html")
pages = [html_of(os.path.join(out, f"{k}-{n}.eml")) for k in ("filtered", "reply") for n in (1, 2, 3)]
with tempfile.TemporaryDirectory() as work:
    h = smart_leftover.heights(pages, work)
if None in h:
    print("rendered heights: skipped (no Chromium)")
    sys.exit(0)
filtered, replies = h[:3], h[3:]
print("rendered heights: filtered", filtered, "Thunderbird's replies", replies)
print("growth per round:", [b - a for a, b in zip(filtered, filtered[1:])])
if filtered[1:] != replies[1:]:
    sys.exit("FAIL the thread grows by more than the replies' text")
PY
