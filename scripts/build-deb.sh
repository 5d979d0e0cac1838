#!/usr/bin/env bash
# Build the Debian package trailmarker_VERSION_ARCH.deb with CPack
# (cmake/packaging.cmake, maintainer scripts in cmake/deb/), compiled with
# Debian's own flags (dpkg-buildflags, every hardening feature on), check it
# with lintian (any warning or error fails the build), and print its path.
#
#   scripts/build-deb.sh [BUILD_DIR]      (default: build-deb)
#   apt install ./build-deb/trailmarker_*.deb
#
# The build's output goes to standard error; standard output carries the
# package's path alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
{
  scripts/install-deps.sh --deb
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  # CMake takes CFLAGS, CXXFLAGS and LDFLAGS from the environment, but not
  # the preprocessor's CPPFLAGS.
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
  # A build directory of its own: flags from the environment count only when
  # a build directory is first configured.
  rm -rf "$build"
  cmake -S . -B "$build" -DTRAILMARKER_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >/dev/null
  cmake --build "$build" -j "$(nproc)"
  [ -x "$build/milter/trailmarker-milter" ] ||
    { echo "build-deb: the milter was not built (libmilter-dev missing?)"; exit 1; }
  (cd "$build" && cpack -G DEB)
} >&2
package=$(ls "$build"/trailmarker_*.deb)
# lintian refuses nothing as root but says so; that note is dropped.
lintian --fail-on error,warning --info "$package" 2>&1 | sed '/running with root privileges/d' >&2 ||
  { echo "build-deb: lintian found problems in $package" >&2; exit 1; }
echo "$package"
