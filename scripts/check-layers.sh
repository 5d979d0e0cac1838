#!/usr/bin/env bash
# scripts/check-layers.sh [--inside [--list]] [LIBRARY [MILTER_LIBRARY]] - the
# layers point one way, hold each other rather than derive, keep their state
# private, and the libraries keep no state of their own.
#
# Always: the folders in order, lowest first (policy/ stands on its own: it
# uses nothing of the filter): a file may include from its own folder and
# from the folders before it, never from one after it.  With LIBRARY (the
# built static library), it also fails when the library defines writable
# data: every message's state lives in its own objects.
#
# --inside adds the rules inside the layers, read from clang's syntax tree by
# scripts/inside-metrics.py (clang-14; a few seconds):
#   - no class derives from a project class that holds data, whatever its
#     folder (interfaces without data such as byte_source, byte_sink and
#     log_t are fine; so is a helper base declared in the same .cpp file);
#   - no public data members in classes (plain value structs are fine);
# and, with MILTER_LIBRARY (build/milter/libtrailmarker_milter_core.a), that
# the milter's library holds at most one writable datum, a single pointer:
# libmilter's callbacks carry no context of ours, so they reach the daemon's
# state, one object made in main, through that one pointer.  The daemon object
# itself lives in main's frame, outside the library; main.o is not checked.
# --list prints what the rules find and exits 0 (the counts without the
# failure); without it any finding makes the exit status 1.
#
# Writable data is what the libraries place in .data, .bss and their
# thread-local forms; .data.rel.ro (relocated once, then read-only: vtables,
# typeinfo, const tables of pointers) and the compiler's DW.ref personality
# slots are not state.
set -euo pipefail
cd "$(dirname "$0")/.."
inside=false
list=false
while [ $# -gt 0 ]; do
  case $1 in
    --inside) inside=true ;;
    --list) list=true ;;
    --) shift; break ;;
    -*) echo "usage: scripts/check-layers.sh [--inside [--list]] [LIBRARY [MILTER_LIBRARY]]" >&2
        exit 2 ;;
    *) break ;;
  esac
  shift
done
library=${1:-}
milter_library=${2:-}
layers=(base codec buffer mime fields footer filter policy driver milter)
status=0
for i in "${!layers[@]}"; do
  folder=${layers[$i]}
  [ -d "$folder" ] || continue
  later=("${layers[@]:$((i + 1))}")
  [ ${#later[@]} -gt 0 ] || continue
  pattern="#include \"($(IFS='|'; echo "${later[*]}"))/"
  if hits=$(grep -nE "$pattern" "$folder"/*.h "$folder"/*.cpp 2>/dev/null); then
    echo "$folder/ includes from a later layer:"
    printf '%s\n' "$hits" | sed 's/^/    /'
    status=1
  fi
done

# writable_data LIBRARY - "size name" of each writable object it defines
# (the size in bytes, hexadecimal)
writable_data() {
  nm -C --defined-only -f sysv "$1" |
    awk -F'|' '{ for (i = 1; i <= NF; i++) gsub(/^ +| +$/, "", $i) }
               $7 ~ /^\.(data|bss|tdata|tbss)(\.|$)/ && $7 !~ /^\.data\.rel\.ro/ &&
               $1 !~ /^DW\.ref\./ { print $5, $1 }'
}
if [ -n "$library" ]; then
  if data=$(writable_data "$library" | grep .); then
    echo "the library defines writable data:"
    printf '%s\n' "$data" | sed 's/^[0-9a-f]* /    /'
    status=1
  fi
fi

inside_status=0
if $inside; then
  if ! command -v "${CLANG:-clang++-14}" >/dev/null; then
    echo "--inside needs ${CLANG:-clang++-14} (Debian: apt install clang-14)" >&2
    exit 2
  fi
  python3 scripts/inside-metrics.py --check || inside_status=1
  if [ -n "$milter_library" ]; then
    data=$(writable_data "$milter_library")
    count=$(printf '%s' "$data" | grep -c . || true)
    if [ "$count" -gt 1 ] || { [ "$count" -eq 1 ] && [ $((16#${data%% *})) -ne 8 ]; }; then
      echo "the milter's library holds $count writable data (at most one pointer, to the daemon):"
      printf '%s\n' "$data" | while read -r size name; do echo "    $name ($((16#$size)) bytes)"; done
      inside_status=1
    fi
    echo "the milter's writable data: $count"
  fi
  $list || [ "$inside_status" -eq 0 ] || status=1
fi
if [ "$status" -eq 0 ] && [ "$inside_status" -eq 0 ]; then
  echo "layers point one way${library:+; no writable data in $library}"
fi
exit "$status"
