#!/usr/bin/env bash
# scripts/check-layers.sh [LIBRARY] - the layers point one way, and the
# library keeps no state of its own.
#
# The folders in order, lowest first (policy/ stands on its own: it uses
# nothing of the filter): a file may include from its own
# folder and from the folders before it, never from one after it.  With
# LIBRARY (the built static library), it also fails when the library
# defines writable data (nm's B, D, G, S and their local forms): every
# message's state lives in its own objects.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(base codec buffer mime footer filter policy driver milter)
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
if [ $# -gt 0 ]; then
  if data=$(nm -C --defined-only "$1" | awk '$2 ~ /^[BbDdGgSs]$/' | grep .); then
    echo "the library defines writable data:"
    printf '%s\n' "$data" | sed 's/^/    /'
    status=1
  fi
fi
[ "$status" -eq 0 ] && echo "layers point one way${1:+; no writable data in $1}"
exit "$status"
