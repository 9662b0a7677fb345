#!/usr/bin/env bash
# The aarch64 lane: builds the library and the kernel tests with Debian's
# cross compiler and runs them under qemu-user twice, on an emulated
# processor with NEON, dot product and half precision ("max") and on one with
# NEON only ("cortex-a72", where any other instruction would stop the run).
# Only the code that differs on ARM64 runs under emulation: the CPU
# operations, the low-bit kernels and the engine end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QZ_JOBS:-$(nproc)}

# The cross compiler and qemu-user (in the test command's lanes: only
# checked).
scripts/setup.sh aarch64

# The arm64 libraries, with the C library and loader they were built
# against, from the archive this machine's apt uses, through an apt state of
# the cache's own: unpacked into a folder once per machine, never installed
# (dpkg's architectures and the host's own packages stay as they are). The
# libraries' -dev packages and what they need at run time; GoogleTest and
# GMock are static.
. scripts/cache_root.sh
. scripts/apt_archive.sh
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
arm64_packages=(libicu-dev libicu72 libutf8proc-dev libutf8proc2 libpthreadpool-dev libpthreadpool0
                libgtest-dev libgmock-dev libc6 libgcc-s1 libstdc++6)
# Raised whenever the list or the layout changes.
sysroot_recipe=1
sysroot=$qz_cache_root/aarch64/sysroot-r$sysroot_recipe-$suite
if [ ! -f "$sysroot/.done" ]; then
  echo "Unpacking the arm64 libraries into $sysroot (once per machine)"
  conf=$(qz_apt_state "$qz_cache_root/aarch64/apt" arm64 deb "$suite") || exit 1
  qz_apt_update "$conf" || exit 1
  tmp=$(mktemp -d "$sysroot.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/debs" "$tmp/root"
  if ! (cd "$tmp/debs" && APT_CONFIG=$conf apt-get -o Acquire::Retries=3 download -q \
          "${arm64_packages[@]}" > "$tmp/download.log" 2>&1); then
    qz_apt_failed "$conf" "$tmp/download.log" "cannot download the arm64 packages from" "($suite)"
    exit 1
  fi
  for deb in "$tmp"/debs/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
  # The loader's cache is looked up in the folder first: an empty one keeps
  # it from reading this machine's.
  mkdir -p "$tmp/root/etc" && : > "$tmp/root/etc/ld.so.cache"
  rm -rf "$sysroot" && mv "$tmp/root" "$sysroot"
  touch "$sysroot/.done"
  rm -rf "$tmp"
  trap - EXIT
fi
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
# the kernel tests cover); the kernel tests on both processors.
echo "=== aarch64 under qemu -cpu max"
(cd "$build" && QZ_QEMU_CPU=max ctest -j "$jobs" --output-on-failure --timeout 1800 \
  -E "TranslateEnDe.*threads_(1_base|1_neon[^_]|1_neon$|2_all)")
echo "=== aarch64 under qemu -cpu cortex-a72"
(cd "$build" && QZ_QEMU_CPU=cortex-a72 ctest -j "$jobs" --output-on-failure --timeout 900 \
  -LE model_en_de)
