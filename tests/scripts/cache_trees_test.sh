#!/usr/bin/env bash
# The lanes' trees in the cache root (the aarch64 sysroot, the cross
# dependencies) on made-up packages and compilers: no network, no cross
# compiler, no Zig.
# - two runs at once on one cache root both pass and both use the first
#   complete tree: neither removes or replaces what the other uses, nor the
#   other's scratch folder or log; a sysroot of an earlier recipe goes once
#   unused, and stays while in use;
# - the aarch64 sysroot takes the library packages each release names
#   (Debian 12's and 13's), and is laid out as merged /usr whichever way the
#   C library ships its loader;
# - a cache root whose path holds a space, a quote or a dollar:
#   the cross dependencies' makefile builds, and the aarch64 toolchain file
#   configures, links against a library that needs another, finds headers
#   through pkg-config and runs the tests through the emulator (with the
#   host's compiler standing in for the cross compiler);
# - a tree's scratch folder is held by its run, and one that a run killed
#   outright left goes when the next is made, unless still held;
# - the Zig toolchains never take a run's scratch folder.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in flock dpkg-deb make; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 0; }
done
t=$(mktemp -d) && [ -d "$t" ] || exit 1
trap 'kill $(jobs -p) 2>/dev/null; wait; rm -rf "$t"' EXIT
. "$root/tests/scripts/programs.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The path every case's cache root sits under.
odd="$t/my cache/it's \$x"

# --- made-up arm64 packages --------------------------------------------------------
# Two releases: Debian 12's names, the loader under lib; Debian 13's, the
# loader only under usr/lib. apt-cache show gives each -dev package's
# stanza; apt-get download copies the packages asked for, slowly (the
# other run starts meanwhile), noting each name.
debs=$t/debs
mkdir -p "$debs"
deb() {  # release name version depends files...
  local release=$1 name=$2 version=$3 depends=$4 d=$t/pkg/$1/$2 f
  shift 4
  mkdir -p "$d/DEBIAN" "$debs/$release"
  printf 'Package: %s\nVersion: %s\nArchitecture: arm64\nMaintainer: x <x@x>\nDescription: x\n' \
    "$name" "$version" > "$d/DEBIAN/control"
  for f; do mkdir -p "$d/$(dirname "$f")" && echo "$name" > "$d/$f"; done
  dpkg-deb -b -Zgzip "$d" "$debs/$release/$name.deb" > /dev/null
  [ -z "$depends" ] || printf 'Package: %s\nVersion: %s\nDepends: %s\n\n' "$name" "$version" "$depends" \
    >> "$debs/$release.show"
}
lib=usr/lib/aarch64-linux-gnu
for release in bookworm trixie; do
  case $release in
    bookworm) icu=libicu72 icuv=72.1-3+deb12u1 u8=libutf8proc2 u8v=2.8.0-1 loader=lib ;;
    trixie) icu=libicu76 icuv=76.1-4 u8=libutf8proc3 u8v=2.9.0-1+b2 loader=usr/lib ;;
  esac
  deb $release libicu-dev "$icuv" "$icu (= $icuv), icu-devtools (>= $icuv), libc6-dev | libc-dev" \
    usr/include/unicode/uregex.h
  deb $release "$icu" "$icuv" "" "$lib/$icu.so"
  deb $release libutf8proc-dev "$u8v" "$u8 (= $u8v)" usr/include/utf8proc.h
  deb $release "$u8" "$u8v" "" "$lib/$u8.so"
  deb $release libpthreadpool-dev 1 "libpthreadpool0 (= 1)" usr/include/pthreadpool.h
  deb $release libpthreadpool0 1 "" "$lib/libpthreadpool.so.0"
  deb $release libgtest-dev 1 "googletest (= 1)" usr/include/gtest/gtest.h
  deb $release libgmock-dev 1 "libgtest-dev (= 1)" usr/include/gmock/gmock.h
  deb $release libc6 1 "" "$loader/ld-linux-aarch64.so.1" "$loader/aarch64-linux-gnu/libc.so.6"
  deb $release libgcc-s1 1 "" "$lib/libgcc_s.so.1"
  deb $release libstdc++6 1 "" "$lib/libstdc++.so.6"
done
stand_ins=$t/stand-ins
mkdir -p "$stand_ins"
cat > "$stand_ins/apt-cache" <<'EOF'
#!/bin/bash
# show --no-all-versions PACKAGE...
[ "$1" == show ] || exit 100
for p in "${@:3}"; do awk -v p="$p" 'BEGIN { RS = "" } $2 == p { print; print "" }' "$DEBS/$RELEASE.show"; done
EOF
cat > "$stand_ins/apt-get" <<'EOF'
#!/bin/bash
# -o X download -q PACKAGE...
sleep 1
for p; do
  case $p in -o | Acquire::* | download | -q) continue ;; esac
  cp "$DEBS/$RELEASE/$p.deb" . || { echo "E: Unable to locate package $p"; exit 100; }
  echo "$p" >> "$DEBS/downloads.$RELEASE"
done
EOF
chmod +x "$stand_ins"/*
export DEBS=$debs

# The sysroot part of the aarch64 lane, with the made-up packages; apt's
# state is a stand-in too. Prints the sysroot it uses, then uses it as a
# build does for $2 seconds: if the sysroot (or its loader) goes or is
# replaced meanwhile, it fails.
sysroot_run() {  # release seconds
  (export RELEASE=$1 PATH=$stand_ins:$PATH
   . "$root/scripts/lane_aarch64.sh" || exit 1
   suite=$1 sysroot=$sysroots/sysroot-r$sysroot_recipe-$1
   qz_apt_state() { mkdir -p "$1" && echo "$1/apt.conf"; }
   qz_apt_update() { :; }
   setup_sysroot || exit 1
   echo "$sysroot"
   used=$(stat -c %i "$sysroot")
   for ((i = 0; i < $2 * 10; i++)); do
     [ -f "$sysroot/.done" ] && [ -f "$sysroot/lib/ld-linux-aarch64.so.1" ] &&
       [ "$(stat -c %i "$sysroot")" == "$used" ] ||
       { echo "lost $sysroot after $i tenths of a second"; exit 1; }
     sleep 0.1
   done)
}

for release in bookworm trixie; do
  export QZ_CACHE_DIR="$odd/$release"
  rm -f "$debs/downloads.$release"
  # Two runs at once on an empty cache.
  sysroot_run $release 3 > "$t/a.out" 2>&1 &
  a=$!
  sleep 0.3
  sysroot_run $release 3 > "$t/b.out" 2>&1 &
  b=$!
  wait $a; sa=$?
  wait $b; sb=$?
  ((sa == 0)) || fail "$release: the first of two runs at once failed: $(cat "$t/a.out")"
  ((sb == 0)) || fail "$release: the second of two runs at once failed: $(cat "$t/b.out")"
  sysroot=$(tail -1 "$t/a.out")
  [ "$(tail -1 "$t/b.out")" == "$sysroot" ] || fail "$release: the two runs used different sysroots"
  [ "$(ls -d "$QZ_CACHE_DIR"/aarch64/sysroot-* 2>/dev/null)" == "$sysroot" ] ||
    fail "$release: left beside the sysroot: $(ls "$QZ_CACHE_DIR"/aarch64)"
  # The packages of the release, its library names among them.
  case $release in
    bookworm) names="libicu72 libutf8proc2" ;;
    trixie) names="libicu76 libutf8proc3" ;;
  esac
  for name in $names libpthreadpool0 libicu-dev libgmock-dev libc6 libstdc++6; do
    grep -qx "$name" "$debs/downloads.$release" 2>/dev/null || fail "$release: $name was not fetched"
  done
  ! grep -qE '^(icu-devtools|googletest|libc6-dev)$' "$debs/downloads.$release" ||
    fail "$release: fetched what only builds need: $(paste -sd ' ' "$debs/downloads.$release")"
  # Merged /usr: lib is a link to usr/lib, the loader and libc under it.
  [ "$(readlink "$sysroot/lib")" == usr/lib ] || fail "$release: lib is not a link to usr/lib"
  [ -f "$sysroot/usr/lib/ld-linux-aarch64.so.1" ] && [ -f "$sysroot/$lib/libc.so.6" ] ||
    fail "$release: the loader or the C library is not under usr/lib"
done

# A sysroot of an earlier recipe: kept while a run uses it (its lock held),
# removed once unused; an unused sysroot of recipe 1 goes too (no lane of
# that recipe runs), as does a scratch folder of a run that was killed.
export QZ_CACHE_DIR="$odd/bookworm" RELEASE=bookworm
base=$QZ_CACHE_DIR/aarch64
cp -a "$base/sysroot-r2-bookworm" "$base/sysroot-r9-old"
cp -a "$base/sysroot-r2-bookworm" "$base/sysroot-r1-bookworm"
mkdir "$base/sysroot-r2-bookworm.Killed"
(exec 9<"$base/sysroot-r9-old/.lock" && flock -s 9 && exec sleep 30) &
holder=$!
sleep 0.3
sysroot_run bookworm 0 > "$t/c.out" 2>&1 || fail "a run beside older sysroots failed: $(cat "$t/c.out")"
[ -f "$base/sysroot-r9-old/.done" ] || fail "a sysroot in use was removed"
# (Unless another clone's lane of recipe 1 runs on this machine now.)
(. "$root/scripts/cache_root.sh" && qz_lane_runs lane_aarch64.sh sysroot_recipe 1) ||
  [ ! -e "$base/sysroot-r1-bookworm" ] || fail "an unused sysroot of recipe 1 was kept"
[ ! -e "$base/sysroot-r2-bookworm.Killed" ] || fail "a killed run's scratch folder was kept"
kill $holder; wait $holder 2>/dev/null
sysroot_run bookworm 0 > "$t/c.out" 2>&1
[ ! -e "$base/sysroot-r9-old" ] || fail "a sysroot no longer in use was kept"

# --- the cross dependencies ----------------------------------------------------------
# (setup_cross.sh reads ICU's list of its parts with the system's python3,
# which the set-up of the cross lanes installs.)
if [ -x /usr/bin/python3 ]; then
# A clone of setup_cross.sh whose set-up and apt state are stand-ins; the
# source packages are made-up tarballs that apt-get "fetches" slowly; Zig is
# a made-up virtual environment whose compiler and archiver check that each
# file they are given exists (one argument, whatever the path holds) and
# write their output. No ccache (it would run the made-up compiler).
clone=$t/clone
mkdir -p "$clone/scripts" "$t/bin"
cp "$root/scripts/setup_cross.sh" "$root/scripts/cache_root.sh" "$clone/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$clone/scripts/setup.sh"
cat > "$clone/scripts/apt_archive.sh" <<'EOF'
qz_apt_state() { mkdir -p "$1" && echo "$1/apt.conf"; }
qz_apt_update() { :; }
qz_apt_failed() { echo "$3 the archive $4:" >&2; cat "$2" >&2; }
EOF
chmod +x "$clone/scripts/"*.sh
link_programs "$t/bin" ccache apt-get apt-cache
src=$t/src
mkdir -p "$src"/icu/source/{common/unicode,i18n/unicode,stubdata,test/depstest} "$src"/utf8proc \
  "$src"/pthreadpool/{src,include} "$src"/fxdiv/include
cat > "$src/icu/source/test/depstest/dependencies.txt" <<'EOF'
group: regex
    regex.o
  deps
    uvector
group: uvector
    uvector.o
library: udata
    udata.o
  deps
    stubdata
group: stubdata
    stubdata.o
EOF
touch "$src"/icu/source/common/{uvector,udata,unused}.cpp "$src"/icu/source/i18n/regex.cpp \
  "$src"/icu/source/stubdata/stubdata.cpp "$src"/icu/source/common/unicode/utypes.h \
  "$src"/icu/source/i18n/unicode/regex.h "$src"/utf8proc/utf8proc.{c,h} \
  "$src"/pthreadpool/src/{legacy-api,portable-api,memory,pthreads}.c \
  "$src"/pthreadpool/include/pthreadpool.h "$src"/fxdiv/include/fxdiv.h
cat > "$t/bin/apt-get" <<'EOF'
#!/bin/bash
# -o X -o Y source -qq --download-only PACKAGE=VERSION
sleep 1
spec=${*: -1}
tar -czf "${spec%%=*}_${spec#*=}.orig.tar.gz" -C "$SRC" "${spec%%=*}"
echo "fetched $spec"
EOF
printf '#!/bin/sh\nexit 0\n' > "$t/bin/apt-cache"
chmod +x "$t/bin/apt-get" "$t/bin/apt-cache"
export SRC=$src
fake_zig() {  # cache
  mkdir -p "$1/venv-zig-0.17.0/bin"
  cat > "$1/venv-zig-0.17.0/bin/python3" <<'EOF'
#!/bin/bash
# -m ziglang TOOL ARGS...
tool=$3
shift 3
case $tool in
  version) exit 0 ;;
  cc | c++)
    out='' in=''
    while (($#)); do
      case $1 in
        -o) out=$2; shift ;;
        -c) in=$2; shift ;;
        -I*) [ -d "${1#-I}" ] || { echo "no include folder '${1#-I}'" >&2; exit 1; } ;;
      esac
      shift
    done
    [ -f "$in" ] || { echo "no source file '$in'" >&2; exit 1; }
    echo object > "$out" ;;
  ar)
    [ "$1" == rcs ] || { echo "ar: $1?" >&2; exit 1; }
    out=$2
    shift 2
    for f; do [ -f "$f" ] || { echo "no object '$f'" >&2; exit 1; }; done
    echo archive > "$out" ;;
  *) exit 1 ;;
esac
EOF
  chmod +x "$1/venv-zig-0.17.0/bin/python3"
}
cross_run() {  # QZ_CACHE_DIR
  QZ_CACHE_DIR=$1 QZ_JOBS=2 PATH=$t/bin bash "$clone/scripts/setup_cross.sh" aarch64-windows-gnu
}
cross_done() {  # cache: whether the dependencies are complete
  local deps
  deps=$(ls -d "$1"/cross/deps/aarch64-windows-gnu/*/ 2>/dev/null)
  [ "$(wc -l <<<"$deps")" == 1 ] && [ -f "$deps/.done" ] &&
    for a in icuuc icui18n icudata utf8proc pthreadpool; do [ -f "$deps/lib/lib$a.a" ] || return 1; done &&
    [ -f "$deps/include/unicode/regex.h" ] && [ -f "$deps/include/fxdiv.h" ] &&
    [ "$(ls -d "$1"/cross/sources/*/ | wc -l)" == 4 ] && [ "$(ls "$1"/cross/sources/*.done | wc -l)" == 4 ]
}

# Two runs at once on an empty cache whose path holds a space, a quote and
# a dollar.
cache="$odd/cross"
fake_zig "$cache/cross"
cross_run "$cache" > "$t/a.out" 2>&1 &
a=$!
sleep 0.3
cross_run "$cache" > "$t/b.out" 2>&1 &
b=$!
wait $a; sa=$?
wait $b; sb=$?
((sa == 0)) || fail "the first of two setup_cross runs at once failed: $(tail -5 "$t/a.out")"
((sb == 0)) || fail "the second of two setup_cross runs at once failed: $(tail -5 "$t/b.out")"
cross_done "$cache" || fail "after two setup_cross runs the dependencies are not complete: $(cd "$cache" && find . | head -40)"
[ -z "$(find "$cache/cross" -name '*.partial')" ] || fail "scratch folders were left: $(find "$cache/cross" -name '*.partial')"
[ "$(tail -1 "$t/a.out")" == "$cache/cross" ] || fail "setup_cross does not print its cache last: $(tail -1 "$t/a.out")"
# A run after them uses what is there.
cross_run "$cache" > "$t/c.out" 2>&1 && grep -q "deps for aarch64-windows-gnu: cached" "$t/c.out" ||
  fail "a warm setup_cross run did not use the cache: $(tail -5 "$t/c.out")"

else
  echo "skipped the cross dependencies' cases: needs /usr/bin/python3"
fi

# --- the aarch64 toolchain file under a path with a space -----------------------------
# A made-up sysroot: libtop.so needs libdep.so (found through -rpath-link),
# its header and pkg-config file in the sysroot as Debian lays them out.
# Stand-ins: the host's compiler for the cross compiler, and for qemu a
# script that checks its -L folder and runs the program.
if command -v cmake > /dev/null && command -v ninja > /dev/null && command -v cc > /dev/null &&
   command -v pkg-config > /dev/null; then
  sysroot="$odd/toolchain/sysroot"
  mkdir -p "$sysroot/$lib/pkgconfig" "$sysroot/usr/include" "$t/tc/bin" "$t/tc/src"
  echo 'int dep_fn(void) { return 41; }' > "$t/tc/dep.c"
  printf '#include "top.h"\nint dep_fn(void);\nint top_fn(void) { return dep_fn() + 1; }\n' > "$t/tc/top.c"
  echo 'int top_fn(void);' > "$sysroot/usr/include/top.h"
  (cd "$sysroot/$lib" && cc -shared -fPIC -Wl,-soname,libdep.so -o libdep.so "$t/tc/dep.c" &&
     cc -shared -fPIC -I"$sysroot/usr/include" -Wl,-soname,libtop.so -o libtop.so "$t/tc/top.c" -L. -ldep) ||
    fail "could not make the made-up sysroot"
  printf 'prefix=/usr\nlibdir=${prefix}/lib/aarch64-linux-gnu\nincludedir=${prefix}/include\nName: top\nDescription: x\nVersion: 1\nCflags: -I${includedir}\nLibs: -L${libdir} -ltop\n' \
    > "$sysroot/$lib/pkgconfig/top.pc"
  for c in gcc:cc g++:c++; do
    printf '#!/bin/sh\nexec %s "$@"\n' "${c#*:}" > "$t/tc/bin/aarch64-linux-gnu-${c%%:*}"
  done
  cat > "$t/tc/bin/qemu-aarch64" <<'EOF'
#!/bin/bash
# -cpu MODEL -L FOLDER PROGRAM ARGS...
[ "$1" == -cpu ] && [ "$3" == -L ] && [ "$4" == "$SYSROOT" ] || { echo "qemu stand-in: $*" >&2; exit 1; }
LD_LIBRARY_PATH="$4/usr/lib/aarch64-linux-gnu" exec "${@:5}"
EOF
  chmod +x "$t/tc/bin"/*
  cat > "$t/tc/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(pretend C)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOP REQUIRED IMPORTED_TARGET top)
add_executable(app main.c)
target_link_libraries(app PRIVATE PkgConfig::TOP)
enable_testing()
add_test(NAME app COMMAND app)
EOF
  printf '#include <top.h>\nint main(void) { return top_fn() == 42 ? 0 : 1; }\n' > "$t/tc/src/main.c"
  build="$odd/toolchain/build"
  if ! (export PATH=$t/tc/bin:$PATH SYSROOT=$sysroot
        cmake -S "$t/tc/src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux.cmake" \
          -DQZ_AARCH64_SYSROOT="$sysroot" > "$t/tc.log" 2>&1 &&
        cmake --build "$build" >> "$t/tc.log" 2>&1 &&
        cd "$build" && ctest --output-on-failure >> "$t/tc.log" 2>&1); then
    fail "the aarch64 toolchain file under '$odd': $(grep -vE '^ *$' "$t/tc.log" | tail -15)"
  fi
  # A colon or a comma cannot be in a search path: refused, saying so.
  for name in a:b a,b; do
    mkdir -p "$t/$name/$lib"
    (export PATH=$t/tc/bin:$PATH
     cmake -S "$t/tc/src" -B "$t/$name-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux.cmake" \
       -DQZ_AARCH64_SYSROOT="$t/$name" > "$t/tc.log" 2>&1) && fail "the sysroot path $name was taken"
    # (CMake wraps its messages' lines.)
    tr -s ' \n' '  ' < "$t/tc.log" | grep -q "holds a colon or a comma" ||
      fail "the sysroot path $name: $(tail -5 "$t/tc.log")"
  done
else
  echo "skipped the toolchain case: needs cmake, ninja, cc and pkg-config"
fi

# Every tree's scratch folder (the sysroot's, the cross dependencies', the
# include check's headers'): a new one is held by the run that makes it, and
# one that a run killed outright left beside the tree goes then, unless a
# run still holds it.
(. "$root/scripts/cache_root.sh"
 tree="$odd/scratch/tree"
 mkdir -p "$tree.Aaaaaa.partial" "$tree.Bbbbbb.partial"
 : > "$tree.Bbbbbb.partial/.lock"
 exec {held}<"$tree.Bbbbbb.partial/.lock"
 flock -s "$held"
 qz_scratch "$odd/scratch/.lock" "a tree" "$tree"
 [ ! -e "$tree.Aaaaaa.partial" ] || fail "a killed run's scratch folder stayed"
 [ -d "$tree.Bbbbbb.partial" ] || fail "a scratch folder in use was removed"
 [[ $qz_scratch_dir == "$tree".*.partial && -d $qz_scratch_dir ]] || fail "no new scratch folder: '$qz_scratch_dir'"
 ! flock -n -x "$qz_scratch_dir/.lock" true || fail "the new scratch folder is not held"
 exit "$failures") || failures=$((failures + $?))

# The Zig toolchains take the newest complete dependency build, never a
# run's scratch folder, which is marked done just before its move (here a
# newer one than the build in place).
if command -v cmake > /dev/null; then
  deps="$odd/zig/deps/x86_64-macos"
  mkdir -p "$deps/r2.a" "$deps/r3.a.Q1w2E3.partial" && touch "$deps/r2.a/.done" "$deps/r3.a.Q1w2E3.partial/.done"
  printf 'set(QZ_ZIG_TARGET x86_64-macos)\ninclude("%s/cmake/toolchain-zig.cmake")\nmessage("${QZ_DEPS_PREFIX}")\n' \
    "$root" > "$t/zig.cmake"
  chosen=$(QZ_CROSS_CACHE="$odd/zig" cmake -P "$t/zig.cmake" 2>&1)
  [ "$chosen" == "$deps/r2.a" ] || fail "the Zig toolchain took $chosen, not $deps/r2.a"
fi

((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
echo "all cache tree cases passed"
