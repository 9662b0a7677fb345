#!/usr/bin/env bash
# The CUDA modules' rules (cmake/cuda.cmake) under both generators the README
# names, with a made-up nvcc that logs each module it compiles and fails, as
# nvcc does, where its output's folder is missing. A probe project holds the
# modules in a static and a shared library, as the top-level build does.
# Under make and Ninja, serial and in parallel: in a fresh folder, after a
# header the modules read has changed, and after the objects' folder was
# removed, each module is compiled exactly once, never twice at the same
# time, and both libraries hold every module. About 15 s.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
t=$(mktemp -d) && [ -d "$t" ] || exit 1
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for program in make ninja cc ar; do
  command -v "$program" >/dev/null || { echo "skipped: no $program"; exit 77; }
done

# The toolkit: what cmake/cuda.cmake and CMake's CUDAToolkit module look
# for. Its nvcc makes a small object in place of compiling, after a pause
# that lets two writers of one object meet, each module's object defining
# a function named after it.
toolkit="$t/cuda kit"
mkdir -p "$toolkit/bin" "$toolkit/include" "$toolkit/lib64" "$t/log"
: > "$t/empty.c"
cc -c -fPIC "$t/empty.c" -o "$t/empty.o" || exit 1
ar rc "$toolkit/lib64/libcudart_static.a" "$t/empty.o"
cc -shared "$t/empty.o" -o "$toolkit/lib64/libcudart.so" || exit 1
: > "$toolkit/include/cuda_runtime.h"
header="$t/kernel header.h"
: > "$header"
printf '#!/bin/sh\nexit 0\n' > "$toolkit/bin/ptxas"
cat > "$toolkit/bin/nvcc" <<EOF
#!/usr/bin/env bash
if [ "\$*" == --version ]; then
  echo "Cuda compilation tools, release 13.0, V13.0.88"
  exit 0
fi
out='' dep='' rule='' module=''
while ((\$#)); do
  case \$1 in
    -o) out=\$2 ;;
    -MF) dep=\$2 ;;
    -MT) rule=\$2 ;;
    -DQZ_CUDA_OP_*) module=\${1#-DQZ_CUDA_OP_} module=\${module%=1} ;;
    -c) [ -n "\$module" ] || module=\$(basename "\$2" .cu) ;;
  esac
  shift
done
printf 'nvcc fatal   : Could not open output file %s\n' "\$dep" > "$t/no-folder"
: > "\$dep" 2>/dev/null || { cat "$t/no-folder" >&2; exit 1; }
# As nvcc writes it: the rule's name as given, or the object's path as it
# is (spaces unescaped); the files read with their spaces escaped.
echo "\${rule:-\$out} : ${header// /\\ }" > "\$dep"
echo "\$module" >> "$t/log/runs"
if ! mkdir "\$out.busy" 2>/dev/null; then
  echo "\$module" >> "$t/log/overlaps"
else
  sleep 0.02
  echo "int qz_ypu_cuda_\$module(void) { return 0; }" | cc -x c -c -fPIC - -o "\$out"
  rmdir "\$out.busy"
fi
EOF
chmod +x "$toolkit/bin/nvcc" "$toolkit/bin/ptxas"

# The probe: cmake/cuda.cmake over the clone's kernel sources, and two
# libraries that hold the modules, as the library's static and shared
# targets do.
p="$t/probe src"
mkdir -p "$p/cmake"
cp "$root/cmake/cuda.cmake" "$p/cmake/"
ln -s "$root/src" "$root/include" "$p/"
: > "$p/unit.c"
cat > "$p/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(probe C)
set(QZ_SOURCES "")
include(cmake/cuda.cmake)
add_library(probe_static STATIC unit.c)
qz_target_cuda_objects(probe_static)
add_library(probe_shared SHARED unit.c)
qz_target_cuda_objects(probe_shared)
EOF
modules=$(($(grep -c '^QZ_YPU_CUDA_ENTRY(' "$root/src/ypu/cuda/entries.inc") + 1))

# check LABEL: every module compiled once, none at once with itself.
check() {
  local runs once
  runs=$(wc -l < "$t/log/runs")
  once=$(sort -u "$t/log/runs" | wc -l)
  if ((runs != modules || once != modules)); then
    fail "$1: $runs compilations of $once modules, not $modules of $modules;" \
         "twice: $(sort "$t/log/runs" | uniq -d | head -3 | paste -sd ' ')"
  fi
  [ ! -s "$t/log/overlaps" ] ||
    fail "$1: two writers of one object at once: $(head -3 "$t/log/overlaps" | paste -sd ' ')"
}
build() {  # LABEL BUILD JOBS
  : > "$t/log/runs"
  : > "$t/log/overlaps"
  cmake --build "$2" -j "$3" > "$t/out" 2>&1 || fail "$1: the build failed: $(tail -5 "$t/out")"
}

before=$failures
# generator | jobs | the builds after the first
while IFS='|' read -r generator jobs steps; do
  b="$t/build $generator $jobs"
  label="$generator, -j $jobs, a fresh folder"
  cmake -S "$p" -B "$b" -G "$generator" -DQZ_NVCC="$toolkit/bin/nvcc" > "$t/out" 2>&1 ||
    { fail "$label: configure: $(grep -A3 -m1 'Error' "$t/out")"; continue; }
  # The made-up toolkit, never one of the machine's.
  grep -qxF "CUDA_CUDART:FILEPATH=$toolkit/lib64/libcudart.so" "$b/CMakeCache.txt" ||
    fail "$label: CMake took $(grep '^CUDA_CUDART:' "$b/CMakeCache.txt") for the toolkit's runtime"
  grep -q "CUDA backend: built, with $toolkit/bin/nvcc" "$t/out" ||
    { fail "$label: the backend is not built: $(grep 'CUDA backend' "$t/out")"; continue; }
  build "$label" "$b" "$jobs" && check "$label"
  for library in libprobe_static.a libprobe_shared.so; do
    held=$(nm --defined-only "$b/$library" 2>/dev/null | grep -c ' T qz_ypu_cuda_')
    ((held == modules)) || fail "$label: $library holds $held modules, not $modules"
  done
  for step in $steps; do
    case $step in
      header) label="$generator, -j $jobs, a header changed" && touch "$header" ;;
      folder) label="$generator, -j $jobs, the objects' folder removed" && rm -rf "$b/cuda" ;;
      again) label="$generator, -j $jobs, nothing changed" ;;
    esac
    build "$label" "$b" "$jobs"
    if [ "$step" == again ]; then
      [ ! -s "$t/log/runs" ] || fail "$label: compiled again: $(head -3 "$t/log/runs" | paste -sd ' ')"
    else
      check "$label"
    fi
  done
  rm -rf "$b"
done <<'CASES'
Unix Makefiles|8|header folder again
Unix Makefiles|1|
Ninja|8|header folder again
CASES
((failures > before)) ||
  echo "ok: under make and Ninja, serial and in parallel, each CUDA module is compiled once into both libraries"
((failures == 0)) || exit 1
