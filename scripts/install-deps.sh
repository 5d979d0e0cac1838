#!/usr/bin/env bash
# Install what building and testing need, from Debian's packages, when missing.
#   scripts/install-deps.sh [--deb]   (--deb: also what building the Debian
#                                      package needs)
set -euo pipefail
need=()
if [ "${1:-}" = --deb ]; then
  command -v dpkg-buildflags >/dev/null && command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
fi
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/libmilter/mfapi.h ] || need+=(libmilter-dev)
command -v miltertest >/dev/null || need+=(miltertest)
command -v python3 >/dev/null || need+=(python3)
command -v clang-format >/dev/null || need+=(clang-format)
command -v git >/dev/null || need+=(git)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (install them as root)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
