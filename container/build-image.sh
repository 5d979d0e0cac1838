#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Build the milter's OCI image from the project's Debian package, with
# Debian's own tools and nothing from a container registry:
#
#  1. a minimal Debian 12 root file system (mmdebstrap --variant=minbase)
#     with the package's dependencies and busybox (its syslogd carries the
#     milter's log lines to the container's output), without manual pages,
#     documentation or locales; it is the one step that reads the Debian
#     archive, and is kept in CACHE_DIR for a week;
#  2. the package installed into a copy of it with dpkg (offline), the user
#     trailmarker made with a fixed uid and gid, 990, so that a mounted
#     directory can be given to it; the entry point and the health check
#     (entrypoint.sh, healthcheck.sh beside this script) added;
#  3. that tree imported with podman build (buildah) from Containerfile:
#     FROM scratch, the tree, the settings, the health check.
#
#   container/build-image.sh [--rootfs DIR] DEB [CACHE_DIR] [IMAGE]
#
# DEB is scripts/build-deb.sh's package; CACHE_DIR defaults to
# /var/cache/trailmarker-image, IMAGE to localhost/trailmarker-milter:VERSION.
# With --rootfs DIR it stops after step 2 and leaves the tree in DIR (for
# systemd-nspawn, or another image builder). Needs root; installs
# mmdebstrap and podman when missing (scripts/install-deps.sh --image);
# prints the image's name (or DIR) on standard output, its steps on
# standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
rootfs_only=
if [ "${1:-}" = --rootfs ]; then
  [ $# -ge 2 ] || { echo "usage: $0 [--rootfs DIR] DEB [CACHE_DIR] [IMAGE]" >&2; exit 2; }
  rootfs_only=$(realpath -m -- "$2")
  shift 2
fi
[ $# -ge 1 ] && [ $# -le 3 ] || { echo "usage: $0 [--rootfs DIR] DEB [CACHE_DIR] [IMAGE]" >&2; exit 2; }
deb=$(realpath -- "$1")
cache=$(realpath -m -- "${2:-/var/cache/trailmarker-image}")
[ "$(id -u)" -eq 0 ] || { echo "build-image: needs root (dpkg in a chroot)" >&2; exit 1; }
"$here/../scripts/install-deps.sh" --image
[ "$(dpkg-deb -f "$deb" Package 2>/dev/null)" = trailmarker ] ||
  { echo "build-image: $deb is not the trailmarker package" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
image=${3:-localhost/trailmarker-milter:$version}
readonly uid=990

tmp=$(mktemp -d /var/tmp/trailmarker-image.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# --- 1. the base, cached by its package list --------------------------------------
packages="$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[[:space:]]//g'),busybox"
key=$(printf '%s' "$packages" | sha256sum | cut -c 1-12)
base=$cache/bookworm-milter-base-$key.tar
mkdir -p "$cache"
if [ ! -s "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
  echo "build-image: making $base (minbase with $packages)" >&2
  mmdebstrap --variant=minbase --format=tar --include="$packages" \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-include=/usr/share/doc/trailmarker/*' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*' \
    bookworm "$base.part" >"$tmp/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$tmp/mmdebstrap.log" >&2; echo "build-image: mmdebstrap failed" >&2; exit 1; }
  mv "$base.part" "$base"
fi

# --- 2. the package in it ----------------------------------------------------------
root=${rootfs_only:-$tmp/root}
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp "$deb" "$root/tmp/trailmarker.deb"
{
  chroot "$root" groupadd --system --gid "$uid" trailmarker
  chroot "$root" useradd --system --uid "$uid" --gid "$uid" --home-dir /var/spool/trailmarker \
    --no-create-home --shell /usr/sbin/nologin --comment "trailmarker milter" trailmarker
  # No service manager runs in the tree: the package's start of its unit
  # finds none and does nothing.
  chroot "$root" dpkg -i /tmp/trailmarker.deb
} >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log" >&2; echo "build-image: the package does not install" >&2; exit 1; }
rm -f "$root/tmp/trailmarker.deb"
install -m 0755 "$here/entrypoint.sh" "$root/usr/libexec/trailmarker/container-entrypoint"
install -m 0755 "$here/healthcheck.sh" "$root/usr/libexec/trailmarker/container-healthcheck"
# What a container has no use for: the unit's enablement, logs of the build.
rm -rf "$root/etc/systemd/system/multi-user.target.wants" "$root"/var/log/*.log \
  "$root"/var/cache/debconf/*-old "$root"/var/lib/dpkg/*-old
if [ -n "$rootfs_only" ]; then
  echo "build-image: the root file system is in $root" >&2
  echo "$root"
  exit 0
fi

# --- 3. the image ----------------------------------------------------------------
mkdir "$tmp/context"
tar -C "$root" --numeric-owner -cf "$tmp/context/rootfs.tar" .
podman build --quiet --layers=false --format docker --build-arg VERSION="$version" -t "$image" \
  -f "$here/Containerfile" "$tmp/context" >&2 ||
  { echo "build-image: podman build failed" >&2; exit 1; }
echo "build-image: $image" >&2
echo "$image"
