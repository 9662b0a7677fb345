#!/usr/bin/env bash
# Every file includes the standard headers it uses. A file that names
# std::copy_n, say, but includes only <vector> builds here, where GCC 12's
# headers happen to include <algorithm> for it, and fails with Debian 13's
# GCC 14, whose headers include less of each other. This compiles every
# source file of the library, its tests, examples, tools and benchmarks, and
# every header alone, against GCC 14's C++ standard library headers (the
# libstdc++-14-dev package of Debian 13, trixie), with clang 19, which reads
# them: what fails there fails here. Only errors count (GCC's warnings are
# the other builds' business); nothing is linked or run. The objects go
# through ccache as the other builds' do.
#
# The headers are fetched once into the cache root, through an apt state of
# their own on the archive this machine's apt uses (scripts/apt_archive.sh),
# and unpacked there: nothing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QZ_JOBS:-$(nproc)}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

scripts/setup.sh host
. scripts/cache_root.sh
. scripts/apt_archive.sh

cxx=clang++-19
folder=$qz_cache_root/includes
headers=$folder/libstdc++-14
# Fetched in a scratch folder of this run's own and moved into place (tree
# rules: scripts/cache_root.sh).
fetch_headers() {
  echo "Unpacking GCC 14's C++ headers into $headers (once per machine)"
  qz_scratch "$folder/.lock" "GCC 14's headers" "$headers"
  tmp=$qz_scratch_dir
  trap 'rm -rf "$tmp"' EXIT
  local conf
  conf=$(qz_apt_state "$tmp/apt" "" deb trixie) || exit 1
  qz_apt_update "$conf" || exit 1
  if ! (cd "$tmp" && APT_CONFIG=$conf apt-get -o Acquire::Retries=3 download -q libstdc++-14-dev \
          > "$tmp/download.log" 2>&1); then
    qz_apt_failed "$conf" "$tmp/download.log" "cannot download libstdc++-14-dev from" "(trixie)"
    exit 1
  fi
  dpkg-deb -x "$tmp"/libstdc++-14-dev_*.deb "$tmp/root"
  mv "$tmp/root/usr/include" "$tmp/headers"
  qz_finish "$folder/.lock" "GCC 14's headers" "$tmp/headers" "$headers"
  rm -rf "$tmp"
  trap - EXIT
}
mkdir -p "$folder"
qz_guard "$folder/.lock" "GCC 14's headers"
if [ ! -f "$headers/.done" ]; then
  qz_unguard
  fetch_headers
fi
# In use until this run's last process ends.
qz_hold "$headers"
qz_unguard
triplet=$(gcc -print-multiarch)
# Quoted within the flags: the cache root may hold a space.
flags="-w -nostdinc++ -isystem '$headers/c++/14' -isystem '$headers/$triplet/c++/14'"
flags+=" -isystem '$headers/c++/14/backward'"

# Links are skipped (a program compiled against GCC 14's headers may need
# symbols that this machine's libstdc++ lacks): the link steps' launcher is
# 'true', which runs nothing. The CUDA backend's kernels are compiled as C++
# by the GPU harness, as in the sanitizer builds.
build=build/includes
no_link=$(command -v true)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_WITH_CUDA=OFF -DQZ_BUILD_BENCH=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 "-DCMAKE_CXX_FLAGS=$flags" \
  -DCMAKE_C_LINKER_LAUNCHER="$no_link" -DCMAKE_CXX_LINKER_LAUNCHER="$no_link" >/dev/null
status=0
cmake --build "$build" -j "$jobs" -- -k 0 || status=1

# Each header alone, compiled as the test build's unit of every header is
# (its flags, its list), so that a header does not lean on what an earlier
# one included.
unit=$PWD/$build/tests/all_headers.cc
alone=$build/headers_alone
rm -rf "$alone" && mkdir -p "$alone"
command=$(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"] == sys.argv[2]:
        print(entry["command"])' "$build/compile_commands.json" "$unit")
[ -n "$command" ] || { echo "no compile command for $unit in $build" >&2; exit 1; }
! command -v ccache > /dev/null || command="ccache $command"
# One unit per header, named after it (so that ccache finds it again
# whatever the list's order); the public headers too.
n=0
while read -r line; do
  [[ $line == '#include "'*'"' ]] || continue
  name=${line#*\"} && name=${name%\"}
  printf '%s\n' "$line" > "$alone/${name//\//-}.cc"
  n=$((n + 1))
done < <(cat "$unit" && for h in include/*.h; do printf '#include "%s"\n' "${h#include/}"; done)
# The unit's command with its source and object replaced, run from the
# build folder as ninja runs it.
export QZ_HEADER_UNIT_COMMAND=$command
if ! (cd "$build" && printf '%s\n' headers_alone/*.cc | xargs -P "$jobs" -I{} bash -c '
      cmd=${QZ_HEADER_UNIT_COMMAND/ -o * -c */ -o ${1%.cc}.o -c $1}
      eval "$cmd" || { echo "in $(cut -d" " -f2 "$1") alone" >&2; exit 1; }' _ {}); then
  status=1
fi
echo "$n headers compiled alone"
exit "$status"
