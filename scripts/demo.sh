#!/usr/bin/env bash
# Build the filter and run it on the shipped example message with the shipped footers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target trailmarker
build/trailmarker -p examples/footer.txt -h examples/footer.html -P examples/footer.txt \
  < examples/message.eml
