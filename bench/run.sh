#!/usr/bin/env bash
# bench/run.sh [options of bench/run.py] - build the filter optimised and
# benchmark it against cat and altermime; the table goes to standard output
# and bench/results.md, the plot to bench/throughput.png.
#   bench/run.sh                    every message class, median of 5
#   bench/run.sh --classes plain-5k,mixed-35m --reps 3
#   bench/run.sh --callgrind        instructions per input byte on mixed-35m
# BUILD_DIR (default build-bench) is the build directory used.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target trailmarker >/dev/null
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
exec "$py" bench/run.py --binary "$build/trailmarker" "$@"
