#!/usr/bin/env bash
# Sets up the cross builds of the Windows ARM64 DLL and the macOS x86-64
# dylib: the Zig toolchain in a virtual environment, and ICU, utf8proc and
# pthreadpool (with fxdiv) built from their Debian source packages for each
# target. Everything lands in a cache outside the clone, keyed by version, so
# a machine pays for each dependency build once.
#
# Prints the cache folder on its last line. Usage: scripts/setup_cross.sh [target...]
# with targets aarch64-windows-gnu and x86_64-macos (both by default).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/cache_root.sh"
cache=${QZ_CROSS_CACHE:-$qz_cache_root/cross}
jobs=${QZ_JOBS:-$(nproc)}

zig_version=0.17.0
icu_version=72.1-3+deb12u1
utf8proc_version=2.8.0-1
fxdiv_version=0.0~git20200417.b408327-3
pthreadpool_version=0.0~git20251020.0e6ca13-1.1
# Raised whenever the way the dependencies are built changes.
recipe=3
# The Debian source packages they are built from, fetched once into the cache.
wanted_sources=("icu=$icu_version" "utf8proc=$utf8proc_version" "fxdiv=$fxdiv_version"
                "pthreadpool=$pthreadpool_version")
sources=$cache/sources

targets=("$@")
((${#targets[@]})) || targets=(aarch64-windows-gnu x86_64-macos)

mkdir -p "$cache"
apt_get() { apt-get -o DPkg::Lock::Timeout=1200 -o Acquire::Retries=3 "$@"; }
# Other runs may use the same cache at once: every tree here is made in a
# scratch folder of this run's own and moved into place once complete (the
# rules in scripts/cache_root.sh). The scratch folders of the sources and
# of Zig go when the run exits, however it exits.
scratch=()
trap 'for s in "${scratch[@]}"; do rm -rf "$s"; done' EXIT
# new_scratch NAME makes a new scratch folder beside NAME, held by this run
# (hence no subshell): its path in $new.
new_scratch() {
  qz_scratch "$cache/.lock" "cross dependencies" "$1"
  new=$qz_scratch_dir
}
# finish SCRATCH TREE moves the complete SCRATCH into place (keeping a tree
# another run put there first).
finish() {
  qz_finish "$cache/.lock" "cross dependencies" "$1" "$2"
  qz_unguard
}

# Host tools (in the test command's lanes: only checked). Its messages go
# to standard error, as callers keep only the last line here.
"$root/scripts/setup.sh" cross >&2

# --- Zig, from the Python registry, in a virtual environment ----------------
# (It is run as "<venv>/bin/python3 -m ziglang", which works from wherever
# the folder is moved to.)
venv=$cache/venv-zig-$zig_version
if ! "$venv/bin/python3" -m ziglang version >/dev/null 2>&1; then
  new_scratch "$venv"
  scratch+=("$new")
  /usr/bin/python3 -m venv "$new"
  "$new/bin/pip" install -q --disable-pip-version-check "ziglang==$zig_version"
  finish "$new" "$venv"
fi

# Compiler wrappers the CMake toolchains and the dependency builds call.
# ccache takes a compiler's size and modification time for its identity, so
# a wrapper is written only when its text changes (a new Zig has a new
# path): rewriting it on every run would make every compile a miss.
bin=$cache/bin
mkdir -p "$bin"
# The path in double quotes, with what the shell reads there escaped.
quoted=${venv//\\/\\\\}
quoted=${quoted//\"/\\\"}
quoted=${quoted//\$/\\\$}
quoted=${quoted//\`/\\\`}
for tool in cc c++ ar ranlib dlltool; do
  text=$(printf '#!/bin/sh\nexec "%s/bin/python3" -m ziglang %s "$@"\n' "$quoted" "$tool")
  if [ "$(cat "$bin/zig-$tool" 2>/dev/null)" != "$text" ]; then
    new=$(mktemp "$bin/zig-$tool.XXXXXX")
    printf '%s\n' "$text" > "$new"
    chmod +x "$new"
    mv "$new" "$bin/zig-$tool"
  fi
done
export ZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-$cache/zig-cache}

# --- Debian source packages -------------------------------------------------
# From the archive this machine's apt already uses, through an apt state of
# the cache's own (scripts/apt_archive.sh): its deb-src entry never goes
# into the machine's sources. The state's lists are fetched when they lack a
# version still to be fetched.
#
# The suites are those that serve the versions pinned above, whatever this
# system's release: the sources are built by Zig for other systems, so the
# host's release plays no part, and pinned versions give every machine the
# same libraries under the same cache key. bookworm serves ICU 72.1 (with
# its security fixes), utf8proc 2.8.0 and fxdiv, the versions this build
# was checked with; sid serves pthreadpool's newer snapshot, which builds
# for Windows (over a POSIX-threads layer) and has the with-thread loop
# (bookworm's lacks both, and its tarball is not served). Moving a pin to
# another version means naming the suite that serves it here.
. "$root/scripts/apt_archive.sh"
mkdir -p "$sources"
apt_conf=''
source_state() {
  [ -z "$apt_conf" ] || return 0
  apt_conf=$(qz_apt_state "$cache/apt-src" "" deb-src bookworm sid) || {
    echo "cannot find the Debian archive to fetch the dependencies' sources from (above)" >&2
    exit 1
  }
  local missing=() source listed
  for source in "${wanted_sources[@]}"; do
    [ -f "$sources/${source%%=*}-${source#*=}.done" ] || missing+=("$source")
  done
  listed=$(APT_CONFIG=$apt_conf apt-cache showsrc --only-source "${missing[@]%%=*}" 2>/dev/null |
             awk '/^Package:/ { package = $2 } /^Version:/ { print package "=" $2 }' || true)
  for source in "${missing[@]}"; do
    grep -qxF "$source" <<<"$listed" && continue
    echo "fetching the source package lists (bookworm, sid) into $cache/apt-src" >&2
    qz_apt_update "$apt_conf" || exit 1
    break
  done
}
# Each unpacked into $sources/<package>-<version>, marked done by
# $sources/<package>-<version>.done beside it (and by a .done inside).
fetch_source() {  # package version
  local package=$1 version=$2
  local stamp=$sources/$package-$version.done tree=$sources/$package-$version
  [ -f "$stamp" ] && return
  [ -f "$tree/.done" ] || {
    source_state
    new_scratch "$tree"
    local work=$new
    scratch+=("$work")
    # Only the upstream tarball is used (the build needs no Debian patches),
    # so a packaging file the mirror no longer serves does not matter.
    (cd "$work" && APT_CONFIG=$apt_conf apt_get source -qq --download-only "$package=$version" \
       >/dev/null 2>"$work/fetch.log") || true
    local orig
    orig=$(ls "$work"/*.orig.tar.* 2>/dev/null | head -1 || true)
    if [ -z "$orig" ]; then
      qz_apt_failed "$apt_conf" "$work/fetch.log" "cannot fetch the source of $package $version from" \
        "with apt-get source"
      exit 1
    fi
    mkdir -p "$work/src"
    tar -xf "$orig" -C "$work/src" --strip-components=1
    finish "$work" "$tree"
  }
  touch "$stamp"
}
for source in "${wanted_sources[@]}"; do fetch_source "${source%%=*}" "${source#*=}"; done

# --- building one dependency set per target ---------------------------------
# Each object is compiled by a parallel make from a generated makefile, so
# an interrupted build resumes where it stopped: a scratch folder of a run
# that stopped, which no run holds, is taken over by the next. The makefile
# names no path of the cache: make runs in the scratch folder, and the
# commands read the folders from the environment, so any path works (and
# the commands, the same in every scratch folder, hit the compiler cache).
build_target() {
  local target=$1
  local key=r$recipe.icu-$icu_version.utf8proc-$utf8proc_version.pthreadpool-$pthreadpool_version.zig-$zig_version
  local final=$cache/deps/$target/$key
  [ -f "$final/.done" ] && { echo "deps for $target: cached"; return; }
  mkdir -p "$cache/deps/$target"
  local prefix='' old
  qz_guard "$cache/.lock" "cross dependencies"
  for old in "$final".*.partial; do
    [ -d "$old" ] || continue
    [ -e "$old/.lock" ] || : >> "$old/.lock"
    exec {qz_hold_fd}<"$old/.lock"
    flock -n -x "$qz_hold_fd" && flock -s "$qz_hold_fd" && prefix=$old && break
    exec {qz_hold_fd}>&-
  done
  qz_unguard
  # Left when this run stops, for the next to resume.
  [ -n "$prefix" ] || { new_scratch "$final" && prefix=$new; }
  mkdir -p "$prefix/obj" "$prefix/include" "$prefix/lib"

  # The folders the commands read, and the compilers.
  export QZ_BIN=$bin QZ_ICU=$sources/icu-$icu_version/src/source
  export QZ_UTF8PROC=$sources/utf8proc-$utf8proc_version/src
  export QZ_PPOOL=$sources/pthreadpool-$pthreadpool_version/src
  export QZ_FXDIV=$sources/fxdiv-$fxdiv_version/src/include
  export QZ_LAUNCH=''
  command -v ccache >/dev/null && QZ_LAUNCH=ccache
  local cc='$$QZ_LAUNCH "$$QZ_BIN/zig-cc"' cxx='$$QZ_LAUNCH "$$QZ_BIN/zig-c++"'
  # Hidden symbols: the libraries are linked into ours, which exports only
  # its own functions. Their own warnings are not ours to act on.
  local common="-target $target -O2 -fPIC -g0 -fvisibility=hidden -w"
  local icu=$QZ_ICU
  # The library uses ICU's regular expressions and its data loader, nothing
  # else: only the objects those need, by ICU's own list of its internal
  # dependencies, are compiled (139 of ICU 72's 440 files; a static link
  # would take no other).
  local icu_objects
  icu_objects=" $(/usr/bin/python3 - "$icu/test/depstest/dependencies.txt" regex udata <<'PY'
import re, sys
items, current, part = {}, None, None
for line in open(sys.argv[1]):
    line = line.split("#")[0].rstrip()
    if not line.strip():
        continue
    head = re.match(r"^(?:group|library): *(\S+)", line)
    if head:
        current, part = head.group(1), "objects"
        items[current] = {"objects": [], "deps": []}
    elif not line[0].isspace():
        current = None
    elif current and line.strip() == "deps":
        part = "deps"
    elif current:
        items[current][part] += line.split()
todo, seen, objects = sys.argv[2:], set(), set()
while todo:
    name = todo.pop()
    if name in seen or name not in items:
        continue
    seen.add(name)
    objects |= {o for o in items[name]["objects"] if o.endswith(".o")}
    todo += items[name]["deps"]
print(" ".join(sorted(objects)))
PY
) "
  local thread_flags=""
  case $target in
    *windows*)
      # mingw has no threads.h: pthreadpool runs on winpthreads, and finds
      # alloca where mingw declares it.
      thread_flags="-DPTHREADPOOL_USE_PTHREADS=1 -Ishim"
      mkdir -p "$prefix/shim"
      printf '#pragma once\n#include <malloc.h>\n' > "$prefix/shim/alloca.h" ;;
    *macos*)
      # The SDK headers that come with Zig lack tzfile.h, which ICU's time
      # zone probe includes for the zoneinfo folder's name.
      mkdir -p "$prefix/shim"
      printf '#pragma once\n#define TZDIR "/var/db/timezone/zoneinfo"\n#define TZDEFAULT "/etc/localtime"\n' \
        > "$prefix/shim/tzfile.h" ;;
  esac

  # One rule per object; every 25th (and the last) says how far the build
  # has come, as the first run takes minutes. Paths in the commands are
  # relative to the scratch folder or start with a $$QZ_ variable.
  local objects=() commands=()
  rule() { objects+=("$1") commands+=("$2"); }  # object command
  local group defs f name compiler
  for group in common i18n stubdata; do
    case $group in
      common) defs='-DU_COMMON_IMPLEMENTATION -I"$$QZ_ICU/common"' ;;
      i18n) defs='-DU_I18N_IMPLEMENTATION -I"$$QZ_ICU/common" -I"$$QZ_ICU/i18n"' ;;
      stubdata) defs='-I"$$QZ_ICU/common"' ;;
    esac
    for f in "$icu/$group"/*.cpp "$icu/$group"/*.c; do
      name=$(basename "$f")
      [[ -f $f && $icu_objects == *" ${name%.*}.o "* ]] || continue
      compiler="$cxx -std=c++17 -fvisibility-inlines-hidden" && [[ $f == *.c ]] && compiler="$cc"
      rule "obj/icu_$group/${name%.*}.o" "$compiler $common -Ishim -DU_STATIC_IMPLEMENTATION -DU_ATTRIBUTE_DEPRECATED= -DU_HAVE_STRTOD_L=0 $defs -c \"\$\$QZ_ICU/$group/$name\""
    done
  done
  rule "obj/utf8proc/utf8proc.o" "$cc $common -DUTF8PROC_STATIC -c \"\$\$QZ_UTF8PROC/utf8proc.c\""
  # The threaded pool (pthreads.c); shim.c is its single-thread stand-in
  # and fastpath.c an optional variant, both left out.
  for name in legacy-api portable-api memory pthreads; do
    rule "obj/pthreadpool/$name.o" "$cc $common -std=gnu11 -DPTHREADPOOL_USE_FASTPATH=0 $thread_flags -I\"\$\$QZ_PPOOL/include\" -I\"\$\$QZ_PPOOL/src\" -I\"\$\$QZ_FXDIV\" -c \"\$\$QZ_PPOOL/src/$name.c\""
  done

  local mk=$prefix/build.mk total=${#objects[@]} i
  {
    # A compile that fails must not leave an object that a rerun trusts.
    echo ".DELETE_ON_ERROR:"
    echo "all: ${objects[*]}"
    for ((i = 0; i < total; i++)); do
      echo "${objects[i]}:"
      printf '\t@mkdir -p $(@D) && %s -o $@' "${commands[i]}"
      (((i + 1) % 25 == 0 || i + 1 == total)) && printf ' && echo "deps for %s: %d of %d objects"' "$target" $((i + 1)) "$total"
      echo
    done
  } > "$mk"
  echo "deps for $target: building $total objects"
  make -s -j "$jobs" -C "$prefix" -f build.mk all

  # Apple's linker reads only BSD-style archives.
  local ar=("$bin/zig-ar")
  [[ $target == *macos* ]] && ar+=(--format=darwin)
  rm -f "$prefix"/lib/*.a
  "${ar[@]}" rcs "$prefix/lib/libicuuc.a" "$prefix"/obj/icu_common/*.o
  "${ar[@]}" rcs "$prefix/lib/libicui18n.a" "$prefix"/obj/icu_i18n/*.o
  "${ar[@]}" rcs "$prefix/lib/libicudata.a" "$prefix"/obj/icu_stubdata/*.o
  "${ar[@]}" rcs "$prefix/lib/libutf8proc.a" "$prefix"/obj/utf8proc/*.o
  "${ar[@]}" rcs "$prefix/lib/libpthreadpool.a" "$prefix"/obj/pthreadpool/*.o

  rm -rf "$prefix/include" && mkdir -p "$prefix/include/unicode"
  cp "$icu"/common/unicode/*.h "$icu"/i18n/unicode/*.h "$prefix/include/unicode/"
  cp "$QZ_UTF8PROC/utf8proc.h" "$prefix/include/"
  cp "$QZ_PPOOL/include/pthreadpool.h" "$prefix/include/"
  cp "$QZ_FXDIV/fxdiv.h" "$prefix/include/"
  rm -rf "$prefix/obj" "$prefix/shim" "$prefix/build.mk"
  finish "$prefix" "$final"
}

for target in "${targets[@]}"; do build_target "$target"; done
echo "$cache"
