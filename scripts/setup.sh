#!/usr/bin/env bash
# The machine's set-up for the builds and the lanes: the Debian packages
# each needs, dpkg's arm64 architecture for the aarch64 lane's libraries,
# and the deb-src entry the cross lanes fetch their dependencies' sources
# from. It is everything that needs root, done in one go and only when
# something is missing: a user who is not root is asked for the sudo
# password once, at the start.
#
# Usage: scripts/setup.sh [--update] [part...], with parts host (the native
# builds), cross, wine and aarch64 (all of them by default); --update also
# refreshes apt's lists, as it does by itself when they lack a source
# version the cross lanes still have to fetch. It needs nothing beyond a
# minimal Debian system (no python3) before it has installed its packages.
#
# The test command runs it for every part before its two streams split and
# then sets QZ_SETUP_DONE=1: with that set, this only checks, and fails at
# once, naming what is missing, so that no later stage asks for a password
# or installs packages under a running build. A lane run on its own sets up
# its part through this script, in the foreground.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
. "$(dirname "$self")/apt_archive.sh"

# Each part lists every tool and library its stage runs or builds with, so
# that a lane run alone on a new machine finds them (the cross and wine
# stages: cmake and Ninja; the cross dependencies: make, python3 and xz for
# the source tarballs; the checks: llvm's objdump and nm, binutils' strings;
# the aarch64 build: pkg-config and fxdiv's header beside the arm64
# libraries). What every Debian system has is not listed (apt, dpkg,
# coreutils, diffutils, tar, grep, sed, awk).
# Packages with an architecture of their own (:arm64) install beside the
# host's (Multi-Arch: same); pthreadpool's arm64 build is not co-installable,
# so the aarch64 lane unpacks it into its cache instead.
declare -A part_packages=(
  [host]="cmake ninja-build g++ pkg-config binutils ccache
          libgtest-dev libgmock-dev libbenchmark-dev
          libicu-dev icu-devtools libutf8proc-dev libpthreadpool-dev libfxdiv-dev
          python3 clang zstd"
  [cross]="cmake ninja-build make python3 python3-venv llvm binutils xz-utils ccache dpkg-dev"
  [wine]="cmake ninja-build qemu-user libgtest-dev ccache"
  [aarch64]="cmake ninja-build pkg-config g++-aarch64-linux-gnu qemu-user ccache libfxdiv-dev
             libicu-dev:arm64 libutf8proc-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64"
)
as_root=0 update=0 parts=()
for arg in "$@"; do
  case $arg in
    --as-root) as_root=1 ;;  # this script under sudo
    --update) update=1 ;;
    host | cross | wine | aarch64) parts+=("$arg") ;;
    *) echo "scripts/setup.sh: unknown part '$arg' (host, cross, wine, aarch64)" >&2; exit 2 ;;
  esac
done
((${#parts[@]})) || parts=(host cross wine aarch64)

# --- what is missing ---------------------------------------------------------
native=$(dpkg --print-architecture)
# Installed is the second letter of dpkg's status, whatever is wanted of the
# package: held (hi) or marked for removal or purge (ri, pi) is still there;
# unpacked, half-configured or only its configuration files (iU, iF, rc) is not.
installed=$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' 2>/dev/null |
              awk 'substr($2, 2, 1) == "i" { print $1 }')
foreign=$(dpkg --print-foreign-architectures)
missing=() architectures=() want_entry=0
for part in "${parts[@]}"; do
  for p in ${part_packages[$part]}; do
    [[ " ${missing[*]} " != *" $p "* ]] || continue
    # dpkg names a Multi-Arch: same package with its architecture.
    grep -qxF -e "$p" -e "$p:$native" <<<"$installed" || missing+=("$p")
    arch=${p#*:}
    if [ "$arch" != "$p" ] && [ "$arch" != "$native" ] && ! grep -qxF "$arch" <<<"$foreign" &&
       [[ " ${architectures[*]} " != *" $arch "* ]]; then
      architectures+=("$arch")
    fi
  done
  [ "$part" != cross ] || want_entry=1
done

# The dependencies' sources, from the archive this machine's apt uses;
# pthreadpool's from the newer suite, whose snapshot builds for Windows.
src_list='' src_text='' lists_empty=0
entry_sources() {
  local status=0
  # Finding the archive may need apt's lists: 3 says they were never fetched.
  (qz_apt_archive) >/dev/null 2>&1 || status=$?
  lists_empty=$((status == 3))
  ((lists_empty)) || src_text=$(qz_apt_sources deb-src "" bookworm sid)
}
if ((want_entry)); then
  eval "$(apt-config shell src_list Dir::Etc::sourceparts/d)"
  src_list=${src_list:-/etc/apt/sources.list.d/}qz-norvo-src.sources
  entry_sources
fi
entry_stale() { ((want_entry)) && [ "$(cat "$src_list" 2>/dev/null)" != "$src_text" ]; }

# The cross lanes fetch their dependencies' sources with apt: when its lists
# do not hold a version still to be fetched, they are updated in this same
# go (asking here, once, rather than after a failed fetch). Under sudo the
# user's run has decided it already (--update).
unlisted=''
if ((want_entry && !as_root && !update)); then
  unlisted=$("$(dirname "$self")/setup_cross.sh" --unlisted | paste -sd ' ')
fi

todo=()
for arch in "${architectures[@]}"; do todo+=("dpkg has no $arch architecture"); done
((lists_empty == 0)) || todo+=("apt's lists were never updated")
((lists_empty == 1)) || ! entry_stale || todo+=("the deb-src entry $src_list is missing or out of date")
for p in "${missing[@]}"; do todo+=("$p is not installed"); done
if [ -n "$unlisted" ]; then
  todo+=("apt's lists do not hold the sources the cross lanes build ($unlisted)")
  update=1
elif ((update)); then
  todo+=("apt's lists are to be updated")
fi
((${#todo[@]})) || exit 0

if [ -n "${QZ_SETUP_DONE:-}" ]; then
  printf '%s: run scripts/setup.sh (the test command does this first)\n' "${todo[@]}" >&2
  exit 1
fi

# --- doing it, as root -------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  ((as_root == 0)) || { echo "scripts/setup.sh: sudo did not make this root" >&2; exit 1; }
  echo "The set-up needs root once (sudo) for:" >&2
  printf '  %s\n' "${todo[@]}" >&2
  again=(sudo env)
  [ -z "${APT_CONFIG:-}" ] || again+=("APT_CONFIG=$APT_CONFIG")
  again+=(bash "$self" --as-root)
  ((update == 0)) || [[ " $* " == *" --update "* ]] || again+=(--update)
  exec "${again[@]}" "$@"
fi

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 -o Acquire::Retries=3 "$@"
}
if ((lists_empty)); then
  echo "Updating apt's lists (the archive is found in them)" >&2
  apt_get update -qq
  entry_sources
  ((lists_empty == 0)) || { echo "apt's lists are still empty after an update" >&2; exit 1; }
fi
changed=$update
for arch in "${architectures[@]}"; do
  echo "Adding the $arch architecture to dpkg" >&2
  dpkg --add-architecture "$arch"
  changed=1
done
if entry_stale; then
  echo "Writing $src_list" >&2
  printf '%s\n' "$src_text" > "$src_list"
  changed=1
fi
((${#missing[@]} == 0)) || changed=1
((changed == 0)) || apt_get update -qq
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  # --no-remove: never take a host package away to make room.
  apt_get install -y -qq --no-remove "${missing[@]}" >/dev/null
fi
