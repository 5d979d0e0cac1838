#!/usr/bin/env bash
# Build the Debian package trailmarker_VERSION_ARCH.deb from the Debian
# source package in debian/ (the install rules of cmake/packaging.cmake,
# the maintainer scripts of cmake/deb/) with dpkg-buildpackage, on a copy
# of the sources in the build directory, so that the source tree gains no
# file; compiled with Debian's own flags (debian/rules: every hardening
# feature on).  lintian then checks the source package and the binary
# package (any warning or error fails the build), and the package's path
# is printed.
#
#   scripts/build-deb.sh [BUILD_DIR]      (default: build-deb)
#   apt install ./build-deb/trailmarker_*.deb
#
# BUILD_DIR also holds the source package (trailmarker_VERSION.dsc with its
# .tar.xz), the .buildinfo and the .changes.  The build's output goes to
# standard error; standard output carries the package's path alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
{
  scripts/install-deps.sh --deb
  version=$(dpkg-parsechangelog -S Version)
  rm -rf "$build"
  mkdir -p "$build/trailmarker-$version"
  # dpkg-source packs the whole tree: the copy leaves out the build
  # directories and git's own files.
  tar --exclude='./build*' --exclude="./${build#./}" --exclude=./.git --exclude=./.cache -c . |
    tar -C "$build/trailmarker-$version" -x
  case " ${DEB_BUILD_OPTIONS:-} " in
    *" parallel="*) ;;
    *) DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" ;;
  esac
  export DEB_BUILD_OPTIONS
  (cd "$build/trailmarker-$version" && dpkg-buildpackage -us -uc)
} >&2
package=$(ls "$build"/trailmarker_*.deb)
changes=$(ls "$build"/trailmarker_*.changes)
# lintian refuses nothing as root but says so; that note is dropped.
lintian --fail-on error,warning --info "$changes" 2>&1 | sed '/running with root privileges/d' >&2 ||
  { echo "build-deb: lintian found problems in $changes" >&2; exit 1; }
echo "$package"
