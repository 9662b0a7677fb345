#!/usr/bin/env bash
# The aarch64 lane: builds the library and the kernel tests with Debian's
# cross compiler and runs them under qemu-user twice, on an emulated
# processor with NEON, dot product and half precision ("max") and on one with
# NEON only ("cortex-a72", where any other instruction would stop the run).
# Only the code that differs on ARM64 runs under emulation: the CPU
# operations, the low-bit kernels and the engine end to end.
#
# Sourced (by its test), it only defines its functions.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QZ_JOBS:-$(nproc)}

# The arm64 libraries, with the C library and loader they were built
# against, from the archive this machine's apt uses, through an apt state of
# the cache's own: unpacked into a folder once per machine, never installed
# (dpkg's architectures and the host's own packages stay as they are). The
# suite is this system's own release, whose compiler builds the lane. The
# libraries' -dev packages and what they need at run time; GoogleTest and
# GMock are static.
. "$root/scripts/cache_root.sh"
. "$root/scripts/apt_archive.sh"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
arm64_packages=(libicu-dev libutf8proc-dev libpthreadpool-dev libgtest-dev libgmock-dev
                libc6 libgcc-s1 libstdc++6)
# Those of them with a shared library.
dev_packages=(libicu-dev libutf8proc-dev libpthreadpool-dev)

# The shared libraries of the -dev packages, as this release names them
# (libicu72 and libutf8proc2 in Debian 12, libicu76 and libutf8proc3 in
# Debian 13): those each -dev package depends on at its own version (Debian
# names a library package after the library's SONAME, and its -dev package
# pins it). Reads 'apt-cache show' stanzas.
arm64_libraries() {
  awk '
    function take(   n, i, items, item, name) {
      n = split(depends, items, /, */)
      for (i = 1; i <= n; i++) {
        item = items[i]
        if (item ~ /\|/ || item !~ /^lib[^ ]* \(= [^)]*\)$/) continue
        name = item
        sub(/ .*/, "", name)
        sub(/:any$/, "", name)
        if (name ~ /-dev$/) continue
        sub(/^[^(]*\(= */, "", item)
        sub(/\)$/, "", item)
        if (item == version) print name
      }
      depends = version = ""
    }
    /^Version: / { version = $2 }
    /^Depends: / { depends = substr($0, 10) }
    /^$/ { take() }
    END { take() }'
}

# Raised whenever the list or the layout changes.
sysroot_recipe=2
sysroots=$qz_cache_root/aarch64
sysroot=$sysroots/sysroot-r$sysroot_recipe-$suite

# Makes the sysroot in a scratch folder of this run's own and moves it into
# place (tree rules: scripts/cache_root.sh).
make_sysroot() {
  echo "Unpacking the arm64 libraries into $sysroot (once per machine)"
  local conf libraries=() found dev
  conf=$(qz_apt_state "$sysroots/apt" arm64 deb "$suite") || exit 1
  qz_apt_update "$conf" || exit 1
  for dev in "${dev_packages[@]}"; do
    found=$(APT_CONFIG=$conf apt-cache show --no-all-versions "$dev" 2>/dev/null | arm64_libraries)
    [ -n "$found" ] ||
      { echo "cannot find the arm64 library package that $dev depends on in $suite" >&2; exit 1; }
    libraries+=($found)
  done
  qz_scratch "$sysroots/.lock" "arm64 sysroot" "$sysroot"
  tmp=$qz_scratch_dir
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/debs" "$tmp/root"
  if ! (cd "$tmp/debs" && APT_CONFIG=$conf apt-get -o Acquire::Retries=3 download -q \
          "${arm64_packages[@]}" "${libraries[@]}" > "$tmp/download.log" 2>&1); then
    qz_apt_failed "$conf" "$tmp/download.log" "cannot download the arm64 packages from" "($suite)"
    exit 1
  fi
  local deb dir
  for deb in "$tmp"/debs/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
  # Merged /usr, as Debian 13's packages expect (its C library ships the
  # loader only as usr/lib/ld-linux-aarch64.so.1, and programs ask for
  # /lib/ld-linux-aarch64.so.1): what older packages put in lib, bin and
  # sbin goes under usr, and each becomes a link there.
  for dir in lib bin sbin; do
    if [ -d "$tmp/root/$dir" ] && [ ! -L "$tmp/root/$dir" ]; then
      mkdir -p "$tmp/root/usr/$dir"
      cp -a "$tmp/root/$dir/." "$tmp/root/usr/$dir/"
      rm -rf "${tmp:?}/root/$dir"
    fi
    ln -sfn "usr/$dir" "$tmp/root/$dir"
  done
  # The loader's cache is looked up in the folder first: an empty one keeps
  # it from reading this machine's.
  mkdir -p "$tmp/root/etc" && : > "$tmp/root/etc/ld.so.cache"
  # Returns under the guard, the sysroot in place.
  qz_finish "$sysroots/.lock" "arm64 sysroot" "$tmp/root" "$sysroot"
  rm -rf "$tmp"
  trap - EXIT
}

# The sysroot of this recipe and release, made once; it stays in use until
# the lane's last process ends.
setup_sysroot() {
  [ -n "$suite" ] ||
    { echo "cannot tell this system's Debian suite (no VERSION_CODENAME in /etc/os-release)" >&2; exit 1; }
  mkdir -p "$sysroots"
  qz_guard "$sysroots/.lock" "arm64 sysroot"
  if [ ! -f "$sysroot/.done" ]; then
    qz_unguard
    make_sysroot
  fi
  # Used until the lane's last process ends; the others (earlier recipes,
  # other releases, scratch folders of runs that stopped) go unless in use. A
  # lane of recipe 1 holds no lock: its sysroot stays while one runs.
  qz_hold "$sysroot"
  local other
  for other in "$sysroots"/sysroot-*; do
    [ -d "$other" ] && [ "$other" != "$sysroot" ] || continue
    case ${other##*/} in
      sysroot-r1-*) ! qz_lane_runs lane_aarch64.sh sysroot_recipe 1 || continue ;;
    esac
    qz_remove_unused "$other" || true
  done
  qz_unguard
}

main() {
  cd "$root"
  # The cross compiler and qemu-user (in the test command's lanes: only
  # checked).
  scripts/setup.sh aarch64
  setup_sysroot
  export QZ_AARCH64_SYSROOT=$sysroot

  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  build=build/aarch64
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64-linux.cmake" \
    -DQZ_AARCH64_SYSROOT="$sysroot" "${launcher[@]}" \
    -DQZ_TEST_GROUPS="cpu;cpu_fixed;cpu_elementwise;cpu_attention;cpu_lowbit;model_en_de" >/dev/null
  cmake --build "$build" -j "$jobs"

  # The engine end to end once, with every set of the processor that has them
  # all (the other instances of that test differ only in the kernel set, which
  # the kernel tests cover); the kernel tests on both processors. The tests
  # of the scripts run on the host, not under emulation: the host stages
  # run them (with the tools they need, which this lane does not install).
  echo "=== aarch64 under qemu -cpu max"
  (cd "$build" && QZ_QEMU_CPU=max ctest -j "$jobs" --output-on-failure --timeout 1800 \
    -E "^scripts\.|TranslateEnDe.*threads_(1_base|1_neon[^_]|1_neon$|2_all)")
  echo "=== aarch64 under qemu -cpu cortex-a72"
  (cd "$build" && QZ_QEMU_CPU=cortex-a72 ctest -j "$jobs" --output-on-failure --timeout 900 \
    -LE model_en_de -E "^scripts\.")
}

[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
