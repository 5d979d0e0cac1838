#!/usr/bin/env bash
# bench/same_code.sh OLD_BIN NEW_BIN FUNC... - whether the named functions'
# object code is the same in two builds (for a commit that only changes
# access: a member made private, a field read through an inline accessor).
#
# FUNC is an extended regular expression matched against the demangled names
# (nm -C) of the text symbols, e.g. 'encoder::put_qp' or
# '^trailmarker::stream_buffer::copy_line\('; OLD=NEW matches OLD in the old
# binary and NEW in the new one, for a function that moved to another class.
# Each match is disassembled (objdump -d, no raw bytes) with the addresses
# masked: the instruction addresses, the absolute targets of calls and jumps
# (their <symbol+offset> stays) and rip-relative displacements (their
# <symbol> stays).  With MASK_NAMES=1 the symbols in operands are masked too,
# for a change that renames a callee.  Prints "same" or a diff for each match;
# exits 1 when any differs or a pattern matches nothing, or matches a
# different number of functions in the two binaries.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: bench/same_code.sh OLD_BIN NEW_BIN FUNC..." >&2; exit 2; }
old=$1 new=$2
shift 2
work=$(mktemp -d /tmp/tm-same-code.XXXXXX)
trap 'rm -rf "$work"' EXIT

# symbols BIN PATTERN - "mangled<TAB>demangled" of each matching text symbol
symbols() {
  paste <(nm --defined-only "$1") <(nm -C --defined-only "$1") |
    awk -F'\t' '{ split($1, m, " "); d = $2; sub(/^[0-9a-f]+ [A-Za-z] /, "", d);
                  if (m[2] ~ /^[TtWw]$/) print m[3] "\t" d }' |
    grep -E $'\t'".*($2)" | sort -t$'\t' -k2 || true
}

# code BIN MANGLED - the function's instructions, addresses masked
code() {
  objdump -d --no-show-raw-insn --disassemble="$2" "$1" | c++filt |
    sed -n '/^[0-9a-f]* <.*>:$/,$p' | tail -n +2 |
    sed -E -e 's/^ *[0-9a-f]+:\t//' \
      -e 's/\b[0-9a-f]{3,} </</g' \
      -e 's/-?0x[0-9a-f]+\(%rip\)/X(%rip)/g' \
      -e 's/ +$//' |
    if [ "${MASK_NAMES:-0}" = 1 ]; then sed -E 's/<[^>]*>/<S>/g'; else cat; fi
}

status=0
for wanted in "$@"; do
  old_pattern=${wanted%%=*}
  new_pattern=${wanted#*=}
  mapfile -t olds < <(symbols "$old" "$old_pattern")
  mapfile -t news < <(symbols "$new" "$new_pattern")
  if [ ${#olds[@]} -eq 0 ] || [ ${#olds[@]} -ne ${#news[@]} ]; then
    echo "$wanted: ${#olds[@]} functions in $old, ${#news[@]} in $new"
    status=1
    continue
  fi
  for i in "${!olds[@]}"; do
    name=${news[$i]#*$'\t'}
    code "$old" "${olds[$i]%%$'\t'*}" >"$work/old"
    code "$new" "${news[$i]%%$'\t'*}" >"$work/new"
    if diff -q "$work/old" "$work/new" >/dev/null; then
      echo "same: $name ($(wc -l <"$work/new") instructions)"
    else
      echo "DIFFERS: $name"
      diff -u "$work/old" "$work/new" | tail -n +3 | sed 's/^/    /' | head -60
      status=1
    fi
  done
done
exit "$status"
