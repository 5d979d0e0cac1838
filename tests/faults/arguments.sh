# tests/faults/arguments.sh - sourced by the fault scripts: BINARY and the
# optional PRELOAD (the syslog stand-in) from the command line, as absolute
# paths, the stand-in preloaded when given (before a sanitizer runtime).
set -uo pipefail
export LC_ALL=C
bin=$(realpath "$1")
preload=${2:+$(realpath "$2")}
if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
fi
