#!/usr/bin/env bash
# The CUDA compiler for the plain build, on a machine that has none: NVIDIA's
# toolkit wheels from the Python registry (nvcc, its front end and NVVM, the
# CUDA and CUB headers and the static runtime), unpacked into a toolkit
# folder under the cache root, which cmake/cuda.cmake finds when no other
# nvcc is found. No root is needed, and nothing is written outside the
# cache root.
#
# Usage: scripts/setup_cuda.sh (no arguments). It does nothing when an nvcc
# is found (on PATH, in /usr/local/cuda/bin or in $CUDA_HOME/bin), on a
# machine that is not Linux x86-64 (the CUDA backend's only build), or when
# the toolkit is already in the cache (no network then). QZ_CUDA_FETCH=0
# turns the fetch off (any other value leaves it on): with no toolkit in the
# cache, the plain build then goes without the CUDA backend; one fetched
# before is still used, as it needs no network (-DQZ_WITH_CUDA=OFF builds
# without the backend whatever is found).
# Its messages go to standard error; it prints nothing on standard output.
# Exit status: 0 when nvcc is there (or is not wanted), 1 when the fetch
# failed (nothing is left that a later run or the build would trust), 2 on
# an argument.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if (($#)); then
  echo "scripts/setup_cuda.sh: takes no arguments (QZ_CUDA_FETCH=0 turns the fetch off)" >&2
  exit 2
fi

# The wheels of the CI machine's toolkit, each pinned by its version and the
# hash of its manylinux x86-64 file.
release=13.0
wheels=(
  "nvidia-cuda-nvcc==13.0.88 --hash=sha256:56fe502eb77625a12f25172caa3cdddb4e4c8ba2c8c17dba44b164761b380f03"
  "nvidia-cuda-crt==13.0.88 --hash=sha256:2c8043c7c9e02492716426e9919fc78d2c5b3b2a7a768a88e952676b08aa55a4"
  "nvidia-nvvm==13.0.88 --hash=sha256:c5f41ffeb6466944a026dfa5317d7d85355c119bbec279205d22f1869d1054e0"
  "nvidia-cuda-cccl==13.0.85 --hash=sha256:e0da7ad981f3a8aff08241b5bfc1af868742a63e2762f53a5171c492ef242649"
  "nvidia-cuda-runtime==13.0.96 --hash=sha256:7f82250d7782aa23b6cfe765ecc7db554bd3c2870c43f3d1821f1d18aebf0548"
  "nvidia-cuda-culibos==13.0.85 --hash=sha256:5c178858405f485367175e14f8a7536af6c86c5c428d25301f2218406c316ba0"
)
# Raised whenever the way the toolkit folder is arranged changes.
recipe=1
# What the first fetch costs, as du -h measures it: shown before it starts.
download_mb=100 unpacked_mb=271

# One file from each wheel (and the links the arrangement adds): a toolkit
# folder lacking any of them is not used.
needed=(bin/nvcc bin/ptxas bin/cudafe++ bin/fatbinary bin/nvlink nvvm/bin/cicc
        nvvm/libdevice/libdevice.10.bc include/crt/host_config.h include/cuda_runtime.h
        include/cccl/cub/cub.cuh lib/libcudart_static.a lib/libcudart.so lib/libculibos.a
        targets/x86_64-linux/include/cuda_runtime.h targets/x86_64-linux/lib/libcudart_static.a)

# Where cmake/cuda.cmake looks before the cache (a file that is not
# executable is no nvcc, although bash's command -v names one when it finds
# no other).
found_nvcc() {
  local dirs dir
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}" /usr/local/cuda/bin ${CUDA_HOME:+"$CUDA_HOME/bin"}; do
    [ -f "${dir:-.}/nvcc" ] && [ -x "${dir:-.}/nvcc" ] && return 0
  done
  return 1
}
if [ "$(uname -s)-$(uname -m)" != Linux-x86_64 ] || found_nvcc; then
  exit 0
fi

. "$root/scripts/cache_root.sh"
cuda=$qz_cache_root/cuda
key=r$recipe
for wheel in "${wheels[@]}"; do
  wheel=${wheel%% *}
  wheel=${wheel#nvidia-}
  key+=.${wheel#cuda-}
done
key=${key//==/-}
toolkit=$cuda/$key
# cmake/cuda.cmake looks in current/bin: the toolkit this clone's set-up
# last made or found, whatever its versions.
point() {
  [ "$(readlink "$cuda/current" 2>/dev/null)" == "$key" ] && return
  ln -sfn "$key" "$cuda/current.new"
  mv -T "$cuda/current.new" "$cuda/current"
}
# Everything is made in the .partial folder, and the toolkit folder appears,
# whole, by its renaming. Only the run that holds the lock works in one, and
# only while the toolkit is not there: with the toolkit there, the folder is
# a run's stopped between the renaming and the folder's removal.
work=$cuda/$key.partial
made_before() {
  rm -rf "$work"
  point
}
if [ -d "$toolkit" ]; then
  made_before
  [ "${QZ_CUDA_FETCH:-1}" != 0 ] ||
    echo "QZ_CUDA_FETCH=0: nothing is fetched; the CUDA compiler fetched before, in $toolkit, is used" >&2
  exit 0
fi
if [ "${QZ_CUDA_FETCH:-1}" == 0 ]; then
  echo "No nvcc found, and QZ_CUDA_FETCH=0: none is fetched (without one, the build has no CUDA backend)" >&2
  exit 0
fi

mkdir -p "$cuda"
# One fetch at a time per cache; a run that waited finds the toolkit made.
exec 9>"$cuda/.lock"
if ! flock -n 9; then
  echo "Waiting for another run's fetch of a CUDA compiler into $cuda to end (it holds $cuda/.lock)" >&2
  flock 9
fi
if [ -d "$toolkit" ]; then
  made_before
  exit 0
fi
echo "No nvcc found: fetching the CUDA $release compiler from PyPI (${#wheels[@]} wheels, about" \
     "$download_mb MB; $unpacked_mb MB unpacked) into $toolkit (QZ_CUDA_FETCH=0 turns this off)" >&2

# A .partial folder is a stopped run's (this one holds the lock), of these
# versions or others: it goes. pip and the virtual environment keep their
# temporary files in this run's, and pip no cache of its own.
rm -rf "$cuda"/*.partial
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
fail() {
  echo "scripts/setup_cuda.sh: $1 (QZ_CUDA_FETCH=0 skips the fetch)" >&2
  [ ! -s "$work/log" ] || tail -15 "$work/log" | sed 's/^/    /' >&2
  exit 1
}
printf '%s\n' "${wheels[@]}" > "$work/requirements.txt"
# Debian's own pip refuses to install outside a virtual environment, and a
# fresh system may have none: the fetch runs in one of its own.
python3 -m venv "$work/venv" >"$work/log" 2>&1 ||
  fail "python3 cannot create a virtual environment (Debian: the python3-venv package)"
"$work/venv/bin/python3" -m pip install -q --disable-pip-version-check --no-cache-dir \
  --no-deps --only-binary=:all: --require-hashes -r "$work/requirements.txt" \
  --target "$work/site" >"$work/log" 2>&1 || fail "pip could not fetch the CUDA wheels"

# The wheels unpack into one tree, nvidia/cu13, laid out as the toolkit
# installer lays out its own (bin, include, lib, nvvm). The links the
# installer adds make it the CI machine's toolkit in all but its other
# libraries: lib64, the target folder nvcc looks in first, and the shared
# runtime's unversioned name, without which CMake's CUDA module finds no
# toolkit. The wheels' records and licences stay beside them.
tree=$work/toolkit
mv "$work/site/nvidia/cu13" "$tree" 2>"$work/log" || fail "the wheels hold no nvidia/cu13 tree"
mkdir "$tree/dist-info"
mv "$work/site"/*.dist-info "$tree/dist-info/" 2>"$work/log" || fail "the wheels hold no records"
ln -s lib "$tree/lib64"
mkdir -p "$tree/targets/x86_64-linux"
ln -s ../../include "$tree/targets/x86_64-linux/include"
ln -s ../../lib "$tree/targets/x86_64-linux/lib"
ln -s libcudart.so.13 "$tree/lib/libcudart.so"
: > "$work/log"
for file in "${needed[@]}"; do
  [ -e "$tree/$file" ] || fail "the wheels lack $file"
done
"$tree/bin/nvcc" --version >"$work/log" 2>&1 || fail "the fetched nvcc does not run"

mv -T "$tree" "$toolkit"
rm -rf "$work"
point
echo "CUDA $release compiler in $toolkit" >&2
