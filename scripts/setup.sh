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
          python3 python3-venv clang clang-19 zstd"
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
# apt unable to read any source. It goes, once it is shown to be that file:
# a shape that version wrote and nothing else. That is the archive's URI as
# the machine's entry named it (one: its %-escapes undone, a space may be in
# it, but not before another URI), then the entry's trust, then the keyrings
# it named: one, or several as the entry wrote them (joined by commas, or by
# spaces once deb822's lines were joined), else Debian's.
eval "$(apt-config shell old_entry Dir::Etc::sourceparts/d)"
old_entry=${old_entry:-/etc/apt/sources.list.d/}qz-norvo-src.sources
old_entry_ours() {
  [ -f "$old_entry" ] && awk '
    NR == 1 { ok = $0 == "Types: deb-src"; next }
    NR == 2 { ok = ok && /^URIs: [^ \t]/ && substr($0, 7) !~ /[ \t][A-Za-z][A-Za-z0-9+.-]*:/; next }
    NR == 3 { ok = ok && $0 == "Suites: bookworm sid"; next }
    NR == 4 { ok = ok && $0 == "Components: main"; next }
    NR == 5 && /^Trusted: (yes|no)$/ { next }
    !signed && /^Signed-By: [^ \t](.*[^ \t])?$/ { signed = 1; next }
    { ok = 0 }
    END { exit !(ok && NR >= 4) }' "$old_entry"
}
# Whether apt can read the machine's sources, and, if not, whether it can
# without the file of that name (a copy of the other source parts).
apt_reads_sources() {
  local errors
  errors=$(apt-get "$@" indextargets --no-release-info --format '$(TARGET_OF)' 2>&1 >/dev/null) &&
    ! grep -q '^E:' <<<"$errors" && return 0
  awk '!seen[$0]++' <<<"$errors"
  return 1
}
entry_breaks_apt() (
  local apt_errors parts=${old_entry%/*}/ copy f
  apt_errors=$(apt_reads_sources) && return 1
  copy=$(mktemp -d) || return 1
  trap 'rm -rf "$copy"' EXIT
  for f in "$parts"*; do
    [ "$f" == "$old_entry" ] || [ ! -f "$f" ] || cp "$f" "$copy/"
  done
  apt_reads_sources -o "Dir::Etc::SourceParts=$copy/" >/dev/null || return 1
  sed 's/^/    /' <<<"$apt_errors"
)
# The commands shown for root to run, as this user runs them.
sudo='sudo '
[ "$(id -u)" -ne 0 ] || sudo=''
remove_entry=0 breaks_apt=''
if old_entry_ours; then
  remove_entry=1
elif [ -e "$old_entry" ] && ((!as_root)); then
  echo "note: $old_entry is not the file an earlier set-up wrote: left as it is" >&2
  breaks_apt=$(entry_breaks_apt) || true
  if [ -n "$breaks_apt" ]; then
    printf '%s\n' "apt cannot read this machine's sources while $old_entry is there:" "$breaks_apt" \
      "  apt-get update and the lanes that fetch Debian packages (cross, wine, aarch64) fail on it until it is" \
      "  mended or removed (${sudo}rm $old_entry)" >&2
  fi
fi

todo=()
((lists_empty == 0)) || todo+=("apt's lists were never updated")
((remove_entry == 0)) || todo+=("$old_entry, written by an earlier version of this set-up, is to be removed")
for p in "${missing[@]}"; do todo+=("$p is not installed"); done

if ((${#todo[@]})) && [ -n "${QZ_SETUP_DONE:-}" ]; then
  printf '%s: run scripts/setup.sh (the test command does this first)\n' "${todo[@]}" >&2
  exit 1
fi
if ((${#todo[@]})) && [ -n "$breaks_apt" ]; then
  echo "scripts/setup.sh: apt cannot update its lists or install anything while $old_entry is as it is" >&2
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
  if ((${#missing[@]})); then
    echo "Installing ${#missing[@]} packages: ${missing[*]}" >&2
    # --no-remove: never take a host package away to make room.
    # --no-install-recommends: what is listed here and what it needs, nothing
    # more; a recommended package can change the machine (qemu-user's
    # recommends qemu-user-binfmt, which registers the emulator with the
    # kernel for every foreign program, and on Debian 13 brings systemd into
    # a system without it).
    apt_get install -y -q --no-remove --no-install-recommends "${missing[@]}" |
      install_progress >&2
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
# The earlier version also added dpkg's arm64 architecture and installed
# arm64 builds of these, with what they need (marked as installed
# automatically). While arm64 holds nothing else, and that version was here
# (its entry, or one of these), the commands that remove them are shown, not
# run. apt counts the arm64 C library and its kin as essential and refuses
# them without --allow-remove-essential; purge takes the configuration files
# too, of those and of any that an earlier removal left behind.
earlier_arm64=(libicu-dev libutf8proc-dev libgtest-dev libgmock-dev)
earlier_arm64_only() {
  [ "$native" != arm64 ] && dpkg --print-foreign-architectures | grep -qxF arm64 || return 1
  local states seen=$remove_entry p
  eval "$(apt-config shell states Dir::State::extended_states/f)"
  # apt's marks: a package and its architecture, installed automatically.
  local automatic
  automatic=$(awk '
    /^$/ { p = a = "" } /^Package:/ { p = $2 } /^Architecture:/ { a = $2 }
    /^Auto-Installed: *1 *$/ && p != "" && a != "" { print p ":" a }' \
    "${states:-/var/lib/apt/extended_states}" 2>/dev/null || true)
  for p in $(grep ':arm64$' <<<"$installed"); do
    if [[ " ${earlier_arm64[*]} " == *" ${p%:arm64} "* ]]; then
      seen=1
    elif ! grep -qxF "$p" <<<"$automatic"; then
      return 1
    fi
  done
  ((seen))
}
if ((!as_root)) && [ -z "${QZ_SETUP_DONE:-}" ] && earlier_arm64_only; then
  cat >&2 <<EOF
An earlier version of this set-up added the arm64 architecture to dpkg and
installed arm64 builds of ICU, utf8proc and GoogleTest, with the arm64 C
library and the others they need; nothing needs them now. If nothing else on
this machine does, these commands (not run here) remove them and the
architecture. apt asks for --allow-remove-essential as the arm64 C library
(libc6:arm64) and its kin are among them: it removes the arm64 copies only,
and this machine's own $native ones stay.
    ${sudo}apt-get purge --allow-remove-essential '?architecture(arm64) (?installed | ?config-files)'
    ${sudo}dpkg --remove-architecture arm64
EOF
fi
# The CUDA compiler, into the cache root when none is installed.
if [ -z "${QZ_SETUP_DONE:-}" ] && [[ " ${parts[*]} " == *" host "* ]]; then
  "$(dirname "$self")/setup_cuda.sh" >&2
fi
