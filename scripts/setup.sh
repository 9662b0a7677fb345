#!/usr/bin/env bash
# The machine's set-up for the builds and the lanes: the Debian packages
# each needs. Installing packages is all it does as root, and only when
# something is missing: a user who is not root is asked for the sudo
# password once, at the start. Nothing else on the system is changed: the
# lanes fetch source packages and arm64 libraries through an apt state of
# their own under the cache root (scripts/apt_archive.sh), and the host part
# fetches the CUDA compiler into the cache root when none is installed
# (scripts/setup_cuda.sh).
#
# Usage: scripts/setup.sh [part...], with parts host (the native builds),
# cross, wine and aarch64 (all of them by default). It needs nothing beyond
# a minimal Debian system (no python3) before it has installed its packages.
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
# the aarch64 build: pkg-config and fxdiv's header; the CUDA compiler's
# fetch: python3-venv). What every Debian system has is not listed (apt,
# dpkg, coreutils, diffutils, tar, grep, sed, awk, util-linux's flock). The
# arm64 libraries the aarch64 lane builds against are not installed: that
# lane unpacks them into a folder of its own.
declare -A part_packages=(
  [host]="cmake ninja-build g++ pkg-config binutils ccache
          libgtest-dev libgmock-dev libbenchmark-dev
          libicu-dev icu-devtools libutf8proc-dev libpthreadpool-dev libfxdiv-dev
          python3 python3-venv clang zstd"
  [cross]="cmake ninja-build make python3 python3-venv llvm binutils xz-utils ccache dpkg-dev"
  [wine]="cmake ninja-build qemu-user libgtest-dev ccache"
  [aarch64]="cmake ninja-build pkg-config g++-aarch64-linux-gnu qemu-user ccache libfxdiv-dev"
)
as_root=0 parts=()
for arg in "$@"; do
  case $arg in
    --as-root) as_root=1 ;;  # this script under sudo
    host | cross | wine | aarch64) parts+=("$arg") ;;
    *) echo "scripts/setup.sh: unknown part '$arg' (host, cross, wine, aarch64)" >&2; exit 2 ;;
  esac
done
((${#parts[@]})) || parts=(host cross wine aarch64)

# --- what is missing ---------------------------------------------------------
native=$(dpkg --print-architecture)
# Installed is the second letter of dpkg's status, whatever is wanted of the
# package: held (hi) or marked for removal or purge (ri, pi) is still there,
# and so is one whose triggers are pending or awaited (it, iW: configured,
# as during another dpkg run); unpacked, half-configured or only its
# configuration files (iU, iF, rc) is not.
installed=$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' 2>/dev/null |
              awk 'substr($2, 2, 1) ~ /^[itW]$/ { print $1 }')
missing=() fetches=0
for part in "${parts[@]}"; do
  for p in ${part_packages[$part]}; do
    [[ " ${missing[*]} " != *" $p "* ]] || continue
    # dpkg names a Multi-Arch: same package with its architecture.
    grep -qxF -e "$p" -e "$p:$native" <<<"$installed" || missing+=("$p")
  done
  [ "$part" == host ] || fetches=1
done

# The lanes find the archive they fetch from in apt's lists (status 3: they
# were never fetched, as on a new machine with everything installed).
lists_empty=0
if ((fetches)); then
  status=0
  (qz_apt_archive) >/dev/null 2>&1 || status=$?
  lists_empty=$((status == 3))
fi

# The deb-src entry an earlier version of this set-up wrote into apt's
# sources: apt allows one Signed-By per archive and suite, so it could leave
# apt unable to read any source. It goes, once it is shown to be that file
# (the shape that version wrote and nothing else).
eval "$(apt-config shell old_entry Dir::Etc::sourceparts/d)"
old_entry=${old_entry:-/etc/apt/sources.list.d/}qz-norvo-src.sources
old_entry_ours() {
  [ -f "$old_entry" ] && awk '
    NR == 1 { ok = $0 == "Types: deb-src"; next }
    NR == 2 { ok = ok && $0 ~ /^URIs: [^ \t]+$/; next }
    NR == 3 { ok = ok && $0 == "Suites: bookworm sid"; next }
    NR == 4 { ok = ok && $0 == "Components: main"; next }
    NR <= 6 { ok = ok && ($0 ~ /^Trusted: (yes|no)$/ || $0 ~ /^Signed-By: [^ \t]+$/); next }
    { ok = 0 }
    END { exit !(ok && NR >= 4) }' "$old_entry"
}
remove_entry=0
if old_entry_ours; then
  remove_entry=1
elif [ -e "$old_entry" ] && ((!as_root)); then
  echo "note: $old_entry is not the file an earlier set-up wrote: left as it is" >&2
fi

todo=()
((lists_empty == 0)) || todo+=("apt's lists were never updated")
((remove_entry == 0)) || todo+=("$old_entry, written by an earlier version of this set-up, is to be removed")
for p in "${missing[@]}"; do todo+=("$p is not installed"); done

if ((${#todo[@]})) && [ -n "${QZ_SETUP_DONE:-}" ]; then
  printf '%s: run scripts/setup.sh (the test command does this first)\n' "${todo[@]}" >&2
  exit 1
fi

# --- doing it, as root -------------------------------------------------------
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 -o Acquire::Retries=3 "$@"
}
# apt's output while it installs, a line per step with a count (apt's and
# dpkg's errors go to standard error, untouched).
install_progress() {
  awk '
    function step(what, n) {
      if (n == total || n % 20 == 0) { printf "  %s %d of %d\n", what, n, total; fflush() }
    }
    # "2 upgraded, 158 newly installed, 0 to remove and 3 not upgraded."
    / upgraded, [0-9]+ newly installed, / { total = $1 + $3; print "  " total " packages to install"; fflush() }
    /^Need to get / { print "  " $0; fflush() }
    /^Get:[0-9]+ / { step("fetched", ++got) }
    /^Unpacking / { step("unpacked", ++unpacked) }
    /^Setting up / { step("set up", ++set_up) }'
}
do_as_root() {
  # The earlier version's entry goes before apt reads its sources; then one
  # update serves all: the lanes' finding of the archive, the sources read
  # without that entry, the install.
  if ((remove_entry)); then
    echo "Removing $old_entry (written by an earlier version of this set-up)" >&2
    rm -f "$old_entry"
  fi
  ((lists_empty == 0)) || echo "Updating apt's lists (the lanes find the archive in them)" >&2
  apt_get update -qq
  if ((remove_entry)) && dpkg --print-foreign-architectures | grep -qxF arm64; then
    cat >&2 <<EOF
An earlier version of this set-up also added the arm64 architecture to dpkg
and installed arm64 libraries; nothing needs them now. If nothing else on this
machine does, these commands (not run here) remove them and the architecture:
    sudo apt-get remove --allow-remove-essential '?installed ?architecture(arm64)'
    sudo dpkg --remove-architecture arm64
EOF
  fi
  if ((${#missing[@]})); then
    echo "Installing ${#missing[@]} packages: ${missing[*]}" >&2
    # --no-remove: never take a host package away to make room.
    apt_get install -y -q --no-remove "${missing[@]}" | install_progress >&2
  fi
}
if ((as_root)); then
  [ "$(id -u)" -eq 0 ] || { echo "scripts/setup.sh: sudo did not make this root" >&2; exit 1; }
  do_as_root
  exit 0
fi
if ((${#todo[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    do_as_root
  else
    echo "The set-up needs root once (sudo) for:" >&2
    printf '  %s\n' "${todo[@]}" >&2
    again=(sudo env)
    [ -z "${APT_CONFIG:-}" ] || again+=("APT_CONFIG=$APT_CONFIG")
    "${again[@]}" bash "$self" --as-root "${parts[@]}"
  fi
fi

# --- as the user ---------------------------------------------------------------
# The CUDA compiler, into the cache root when none is installed.
if [ -z "${QZ_SETUP_DONE:-}" ] && [[ " ${parts[*]} " == *" host "* ]]; then
  "$(dirname "$self")/setup_cuda.sh" >&2
fi
