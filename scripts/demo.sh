#!/usr/bin/env bash
# Build the filter and run it with the shipped footers on a shipped message:
# by default examples/mixed.eml, whose plain-text part gets the plain footer,
# whose HTML part gets the HTML footer, and whose multipart/alternative part
# (no text footer fits one of two alternatives) makes the filter add the MIME
# footer as a part of its own.  Or the message given, e.g.
# examples/message.eml, a multipart/alternative message.
#
#   scripts/demo.sh [MESSAGE] > filtered.eml
#
# What the build prints goes to standard error; standard output carries the
# filtered message and nothing else.  It builds in build/, or in the
# directory DEMO_BUILD_DIR names.
set -euo pipefail
if [ $# -gt 0 ]; then
  message=$(realpath -- "$1")
  [ -f "$message" ] || { echo "demo: no message $1" >&2; exit 66; }
fi
cd "$(dirname "$0")/.."
message=${message:-examples/mixed.eml}
build=${DEMO_BUILD_DIR:-build}
{
  scripts/install-deps.sh --demo
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target trailmarker
} >&2
"$build/trailmarker" -p examples/footer.txt -h examples/footer.html -P examples/footer.txt \
  <"$message"
