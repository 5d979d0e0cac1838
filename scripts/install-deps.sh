#!/usr/bin/env bash
# Install what a task needs, from Debian's packages, when it is missing.
#
#   scripts/install-deps.sh          building and testing everything
#                                    (scripts/test.sh)
#   scripts/install-deps.sh --demo   building the filter alone (scripts/demo.sh)
#   scripts/install-deps.sh --deb    building the Debian package with
#                                    dpkg-buildpackage and checking it with
#                                    lintian (scripts/build-deb.sh)
#   scripts/install-deps.sh --image  building the milter's container image
#                                    from that package (container/build-image.sh)
#   scripts/install-deps.sh --compat the other footer filters that
#                                    bench/compat.py compares with
#
# Missing packages are installed with apt-get as root; as another user the
# script names them and exits with 1.
set -euo pipefail
need=()
# has_command NAME PACKAGE - PACKAGE is needed when NAME is not on PATH
has_command() { command -v "$1" >/dev/null || need+=("$2"); }
# has_file PATH PACKAGE - PACKAGE is needed when PATH does not exist
has_file() { [ -e "$1" ] || need+=("$2"); }

has_command cmake cmake
has_command g++ g++
has_command make make
case ${1:-} in
  --demo) ;;
  --deb)
    # What debian/control's Build-Depends and dpkg-buildpackage ask for.
    has_command dpkg-buildpackage dpkg-dev
    has_file /usr/share/doc/build-essential/copyright build-essential
    has_command dh debhelper
    has_command lintian lintian
    has_file /usr/include/libmilter/mfapi.h libmilter-dev
    has_file /usr/include/ldap.h libldap-dev  # the milter's LDAP directories
    has_file /usr/include/systemd/sd-daemon.h libsystemd-dev
    ;;
  --image)
    has_command mmdebstrap mmdebstrap
    has_command podman podman
    ;;
  --compat)
    has_command python3 python3
    has_command altermime altermime
    has_command mimedefang.pl mimedefang
    ;;
  "")
    has_file /usr/include/gtest/gtest.h libgtest-dev
    has_file /usr/include/benchmark/benchmark.h libbenchmark-dev
    has_file /usr/include/libmilter/mfapi.h libmilter-dev
    has_file /usr/include/systemd/sd-daemon.h libsystemd-dev
    has_command miltertest miltertest
    has_file /usr/include/ldap.h libldap-dev  # the milter's LDAP directories (tests/ldap
                                              # installs slapd itself, in CI)
    has_command python3 python3
    has_command clang-format clang-format
    has_command clang++-14 clang-14  # scripts/check-layers.sh --inside reads its syntax tree
    has_command git git
    has_command groff groff  # the manual pages are checked with groff -ww
    # Real Thunderbird replies under Xvfb, measured in headless Chromium
    # (tests/quote/thunderbird_rounds.sh)
    has_command Xvfb xvfb
    has_command xdotool xdotool
    has_command thunderbird thunderbird
    has_command import imagemagick
    has_command chromium chromium
    # The signed-mail test signs and encrypts with both (and is skipped
    # without them).
    has_command openssl openssl
    has_command gpg-agent gnupg  # gpg and the agent that makes its keys
    ;;
  *)
    echo "usage: scripts/install-deps.sh [--demo|--deb|--image|--compat]" >&2
    exit 2
    ;;
esac
# The same package may be named twice.
mapfile -t need < <(printf '%s\n' "${need[@]}" | awk 'NF && !seen[$0]++')
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (install them as root)" >&2
    exit 1
  fi
  echo "installing ${need[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
