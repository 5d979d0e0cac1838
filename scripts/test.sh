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

cmake -S . -B build -DTRAILMARKER_WERROR=$werror >/dev/null
cmake --build build -j "$jobs"
# Layers point one way; the library keeps no state of its own.
scripts/check-layers.sh build/libtrailmarker_core.a
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTRAILMARKER_SANITIZE=ON \
  -DTRAILMARKER_WERROR=$werror >/dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ctest --output-on-failure -j "$jobs")

# In CI, a bounded run of every fuzzer (about two minutes);
# scripts/fuzz.sh --time SECONDS runs longer on request.
if [ "${CI:-}" = true ]; then
  scripts/fuzz.sh --ci
fi
