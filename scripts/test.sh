#!/usr/bin/env bash
# Build and run every test: the normal build, then the sanitizer build.
# In CI (CI=true) warnings are errors and the extra suites run too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
werror=OFF
[ "${CI:-}" = true ] && werror=ON
jobs=$(nproc)

# The C and C++ sources stay as clang-format writes them (.clang-format).
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror

# run_tests BUILD_DIR - ctest in BUILD_DIR, then each test it skipped, with
# the reason the test gave
run_tests() {
  local status=0
  (cd "$1" && ctest --output-on-failure -j "$jobs" --output-junit ctest-results.xml) || status=$?
  python3 - "$1/ctest-results.xml" "$1" <<'PY'
import sys, xml.etree.ElementTree as tree
skipped = []
for case in tree.parse(sys.argv[1]).iter("testcase"):
    if case.get("status") == "notrun" or case.find("skipped") is not None:
        out = case.findtext("system-out") or ""
        lines = [l.strip() for l in out.splitlines() if l.strip()]
        # A script says "skipped: why"; GoogleTest puts the reason on the
        # line after "FILE:LINE: Skipped".
        reason = next((l for l in lines if l.startswith("skipped")), "")
        after = [b for a, b in zip(lines, lines[1:]) if a.endswith(": Skipped")]
        reason = reason or (after[0] if after else "")
        skipped.append((case.get("name"), reason))
if skipped:
    print(f"{len(skipped)} tests skipped in {sys.argv[2]}:")
    for name, reason in skipped:
        print(f"  {name}: {reason or 'no reason given'}")
PY
  return "$status"
}

cmake -S . -B build -DTRAILMARKER_WERROR=$werror -DTRAILMARKER_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
# Layers point one way and hold each other, no class shows its data, and
# the libraries keep no state of their own (the milter's: one pointer).
milter_library=build/milter/libtrailmarker_milter_core.a
[ -f "$milter_library" ] || milter_library=
scripts/check-layers.sh --inside build/libtrailmarker_core.a $milter_library
run_tests build

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTRAILMARKER_SANITIZE=ON \
  -DTRAILMARKER_WERROR=$werror -DTRAILMARKER_TESTS=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
run_tests build-sanitize

# In CI, a bounded run of every fuzzer (about two minutes);
# scripts/fuzz.sh --time SECONDS runs longer on request.
if [ "${CI:-}" = true ]; then
  scripts/fuzz.sh --ci
fi
