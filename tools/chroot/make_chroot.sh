#!/bin/bash
# Makes a fresh minimal Debian system in a folder, as a new user would meet
# it: debootstrap's minbase, the sources laid out as that release's installer
# writes them, plus git and sudo, and a user `dev` who may use sudo. The
# archive is the one this machine's apt already uses (read from apt at run
# time, never written here).
#
#   tools/chroot/make_chroot.sh SUITE DIR [deb822|oneline]
#   tools/chroot/make_chroot.sh mount DIR      # proc, sys, /dev, /dev/pts
#   tools/chroot/make_chroot.sh umount DIR
#   tools/chroot/make_chroot.sh enter DIR [USER]   # a clean login shell, the folder
#                                                  # as the root of its own mount namespace
set -euo pipefail

die() { echo "make_chroot: $*" >&2; exit 1; }

do_mount() {
  local d=$1
  mountpoint -q "$d/proc" || mount -t proc proc "$d/proc"
  mountpoint -q "$d/sys" || mount -t sysfs sys "$d/sys"
  mountpoint -q "$d/dev" || mount --bind /dev "$d/dev"
  mountpoint -q "$d/dev/pts" || mount --bind /dev/pts "$d/dev/pts"
}

do_umount() {
  local d=$1 m
  for m in dev/pts dev sys proc; do
    if mountpoint -q "$d/$m"; then umount "$d/$m" || umount -l "$d/$m"; fi
  done
}

do_enter() {
  local d=$1 user=${2:-root}
  do_mount "$d"
  # The folder becomes the root of a mount namespace of its own
  # (pivot_root), not merely chroot's root: the kernel refuses user
  # namespaces (unshare -r) to a chrooted process, and the project's tests
  # use them. A clean environment: nothing of this machine's shell leaks in.
  exec env -i TERM="${TERM:-xterm}" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    unshare -m bash -c '
      set -e
      mount --make-rprivate /
      mount --rbind "$0" "$0"
      cd "$0"
      pivot_root . mnt
      umount -l /mnt
      exec /usr/sbin/chroot / /bin/su - "$1"' "$d" "$user"
}

# The archive and the security archive this machine's apt fetches from.
archive_uri() {
  apt-get indextargets --format '$(URI)' 'Identifier: Packages' |
    sed -n 's#^\(.*\)/dists/\([^/]*\)/.*#\1 \2#p' | awk -v want="$1" '
      want == "main" && $2 !~ /-security$/ { print $1; exit }
      want == "security" && $2 ~ /-security$/ { print $1; exit }'
}

case "${1:-}" in
  mount) do_mount "$2"; exit ;;
  umount) do_umount "$2"; exit ;;
  enter) do_enter "$2" "${3:-root}" ;;
esac

suite=${1:?suite}; dir=${2:?folder}; style=${3:-deb822}
[ "$(id -u)" = 0 ] || die "run as root"
[ ! -e "$dir/etc" ] || die "$dir already holds a system"
mirror=$(archive_uri main); [ -n "$mirror" ] || die "no archive in this machine's apt"
security=$(archive_uri security)
echo "archive: $mirror; security archive: ${security:-none}"

debootstrap --variant=minbase "$suite" "$dir" "$mirror"

# Does the archive serve this suite's updates and security suites?
served() { curl -fsI "$1/dists/$2/InRelease" >/dev/null 2>&1; }
updates=; served "$mirror" "$suite-updates" && updates="$suite-updates"
sec=; [ -n "$security" ] && served "$security" "$suite-security" && sec=yes

rm -f "$dir/etc/apt/sources.list"
# As the installer writes them: binaries and sources, main and the
# non-free firmware; Debian 13's in one deb822 file, Debian 12's in the
# one-line sources.list.
if [ "$style" = deb822 ]; then
  {
    printf 'Types: deb deb-src\nURIs: %s/\nSuites: %s%s\nComponents: main non-free-firmware\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" "$suite" "${updates:+ $updates}"
    if [ -n "$sec" ]; then
      printf '\nTypes: deb deb-src\nURIs: %s/\nSuites: %s-security\nComponents: main non-free-firmware\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$security" "$suite"
    fi
  } > "$dir/etc/apt/sources.list.d/debian.sources"
else
  {
    echo "deb $mirror/ $suite main non-free-firmware"
    echo "deb-src $mirror/ $suite main non-free-firmware"
    if [ -n "$sec" ]; then
      echo
      echo "deb $security/ $suite-security main non-free-firmware"
      echo "deb-src $security/ $suite-security main non-free-firmware"
    fi
    if [ -n "$updates" ]; then
      echo
      echo "# $updates, to get updates before a point release is made;"
      echo "# see https://www.debian.org/doc/manuals/debian-reference/ch02.en.html#_updates_and_backports"
      echo "deb $mirror/ $updates main non-free-firmware"
      echo "deb-src $mirror/ $updates main non-free-firmware"
    fi
  } > "$dir/etc/apt/sources.list"
fi

# The machine's network settings for apt (proxies, date checks of a
# snapshot), none of its space savers: a stock system has none of those.
for f in /etc/apt/apt.conf.d/*; do
  if grep -q -i -E 'proxy|Check-Valid-Until|Check-Date' "$f"; then
    cp -v "$f" "$dir/etc/apt/apt.conf.d/"
  fi
done
# The CA certificates this machine trusts (its network may intercept TLS).
mkdir -p "$dir/usr/local/share/ca-certificates"
cp -a /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
mkdir -p "$dir/etc/ssl/certs"
cp -a /etc/ssl/certs/. "$dir/etc/ssl/certs/"
cp /etc/resolv.conf "$dir/etc/resolv.conf"
# The chroot shares this machine's host name; sudo looks it up.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n127.0.1.1\t%s\n' \
  "$(hostname)" > "$dir/etc/hosts"

do_mount "$dir"
chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends git sudo'
chroot "$dir" useradd -m -s /bin/bash -G sudo dev
echo 'dev:dev' | chroot "$dir" chpasswd
echo "$(date -u +%FT%TZ) made by make_chroot.sh: $suite from $mirror ($style sources)" > "$dir/root/chroot-made"
echo "done: $dir (user dev, password dev)"
