#!/usr/bin/env bash
# memory_checks.sh BINARY CASES_DIR - every end-to-end case's input, with its
# options, under LeakSanitizer when BINARY is a sanitizer build, and a sample
# of them under valgrind's memcheck when BINARY is not (and valgrind is
# installed).
#
# What counts as a leak: a block that nothing references any more when the
# process ends.  On a failure exit the process ends inside the walk, so the
# footers, the saved headers and the boundary texts of the sections being
# walked are still referenced from module state or live stack frames; they
# are reachable, not leaked, and neither tool reports them (valgrind is
# asked for definite and indirect losses only).  On the success path every
# one of them has been freed before exit.
set -uo pipefail
export LC_ALL=C
bin=$(realpath "$1")
cases=$(realpath "$2")
suppressions=$(realpath "$(dirname "$0")/valgrind.supp")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if nm -D "$bin" 2>/dev/null | grep -c '__asan_init' >/dev/null; then
  tool=lsan
  export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
  export LSAN_OPTIONS=report_objects=1
elif command -v valgrind >/dev/null; then
  tool=valgrind
else
  echo "skip: neither a sanitizer build nor valgrind"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi

passed=0
failed=0
n=0
for dir in "$cases"/*/; do
  [ -f "$dir/input.eml" ] || continue
  n=$((n + 1))
  # valgrind is slow: every fourth case
  if [ "$tool" = valgrind ] && [ $((n % 4)) -ne 1 ]; then continue; fi
  name=$(basename "$dir")
  rm -rf "$work/case"
  cp -R "$dir" "$work/case"
  read -r -a args <<<"$(cat "$dir/args" 2>/dev/null || true)"
  if [ "$tool" = lsan ]; then
    run=("$bin")
  else
    run=(valgrind -q --error-exitcode=99 --leak-check=full
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
      --suppressions="$suppressions" "$bin")
  fi
  (cd "$work/case" && timeout 120 "${run[@]}" "${args[@]}" <input.eml >/dev/null 2>"$work/err")
  status=$?
  if [ "$status" -eq 99 ] || [ "$status" -eq 124 ] ||
    grep -qE 'LeakSanitizer|AddressSanitizer|runtime error:|definitely lost|Invalid (read|write)' \
      "$work/err"; then
    failed=$((failed + 1))
    echo "FAIL $name ($tool, status $status)"
    head -n 30 "$work/err"
  else
    passed=$((passed + 1))
  fi
done
echo "$tool: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
