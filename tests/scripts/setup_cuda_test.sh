#!/usr/bin/env bash
# The CUDA compiler's fetch (scripts/setup_cuda.sh) on a pretend machine:
# python3 and the virtual environment's pip are stand-ins that log their
# calls and unpack a made-up toolkit tree as the wheels lay it out; the other
# programs are this machine's, but any nvcc. /usr/local is an empty folder of
# a mount namespace of the test's own, so the machine's toolkit, if any, is
# out of sight and one can be put there. No network, nothing outside the
# test's folder is changed.
# - an nvcc on PATH, in /usr/local/cuda/bin or in $CUDA_HOME/bin means no
#   fetch; a file named nvcc that is not executable is no nvcc;
# - QZ_CUDA_FETCH=0 turns the fetch off;
# - the fetch asks pip for the pinned wheels only, by hash, keeps pip's
#   files in the cache, prints its one line, and makes a toolkit that nvcc
#   runs from and that cuda/current names (where cmake/cuda.cmake looks);
#   a second run reuses it without pip, and points cuda/current at it again;
# - a fetch that fails, lacks a file, or is stopped leaves no toolkit folder
#   and no cuda/current, and the next run fetches again; a .partial folder
#   of a run stopped after its renaming goes, as does any other once a run
#   holds the lock; a run waiting for that lock says what it waits for;
# - QZ_CUDA_FETCH=0 with a toolkit fetched before uses it, and says so;
# - scripts/run.sh prints one line on whether the CUDA backend is built and
#   why not, and a build folder configured while no nvcc was found gets the
#   backend once one is fetched, unless the option was set by hand.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != --hidden ]; then
  # A user namespace maps the user to root there, so no privilege is needed.
  if ! unshare -rm true 2>/dev/null; then
    echo "skipped: needs a mount namespace (unshare -rm) to hide /usr/local"
    exit 77
  fi
  exec unshare -rm bash "$0" --hidden
fi
# Never the machine's own /usr/local: unshare ran this in place of itself,
# so the parent is outside the namespace (not so when run with --hidden by
# hand).
if [ "$(readlink /proc/self/ns/mnt)" == "$(readlink "/proc/$PPID/ns/mnt")" ]; then
  echo "FAIL: --hidden outside a mount namespace of its own"
  exit 1
fi
mount -t tmpfs tmpfs /usr/local || { echo "FAIL: cannot hide /usr/local"; exit 1; }
t=$(mktemp -d) && [ -d "$t" ] || exit 1
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$t/clone/scripts" "$t/bin" "$t/base" "$t/state"
cp "$root/scripts/setup_cuda.sh" "$root/scripts/cache_root.sh" "$t/clone/scripts/"
# This machine's programs, but python and nvcc, each by its first name on a
# usual PATH.
. "$root/tests/scripts/programs.sh"
link_programs "$t/base" 'python*' nvcc
base_path=$t/bin:$t/base
export STATE=$t/state STUBS=$t/bin HOME=$t/home
unset CUDA_HOME QZ_CUDA_FETCH XDG_CACHE_HOME
mkdir -p "$HOME"

stub() { { echo '#!/usr/bin/env bash'; cat; } > "$1"; chmod +x "$1"; }
# python3 -m venv DIR: a virtual environment whose python3 is the pip below.
stub "$t/bin/python3" <<'EOF'
[ "$1 $2" == "-m venv" ] || exit 99
echo "venv $3" >> "$STATE/log"
mkdir -p "$3/bin" && cp "$STUBS/.pip" "$3/bin/python3"
EOF
# pip install ... --target DIR -r FILE, as $STATE/mode says: ok, fail (after
# half the tree), lack:FILE (all but that file), or stop (the whole tree,
# then it waits to be stopped).
stub "$t/bin/.pip" <<'EOF'
[ "$1 $2 $3" == "-m pip install" ] || exit 99
shift 3
args=" $* " target='' requirements=''
while (($#)); do
  case $1 in --target) target=$2 ;; -r) requirements=$2 ;; esac
  shift
done
{ echo "pip$args"; echo "TMPDIR $TMPDIR"; cat "$requirements"; } >> "$STATE/log"
mode=$(cat "$STATE/mode")
tree=$target/nvidia/cu13
files=(bin/nvcc bin/ptxas bin/cudafe++ bin/fatbinary bin/nvlink nvvm/bin/cicc
       nvvm/libdevice/libdevice.10.bc include/crt/host_config.h include/cuda_runtime.h
       include/cccl/cub/cub.cuh lib/libcudart_static.a lib/libcudart.so.13 lib/libculibos.a)
i=0
for f in "${files[@]}"; do
  [ "$mode" != fail ] || ((i++ < 6)) || { echo "ERROR: the index did not answer" >&2; exit 1; }
  [ "$mode" != "lack:$f" ] || continue
  mkdir -p "$(dirname "$tree/$f")"
  case $f in
    bin/nvcc) printf '#!/bin/sh\necho "Cuda compilation tools, release 13.0, V13.0.88"\n' > "$tree/$f"
              chmod +x "$tree/$f" ;;
    bin/*) echo "$f" > "$tree/$f" && chmod +x "$tree/$f" ;;
    *) echo "$f" > "$tree/$f" ;;
  esac
done
mkdir -p "$target/nvidia_cuda_nvcc-13.0.88.dist-info"
if [ "$mode" == stop ]; then touch "$STATE/stopping"; exec sleep 300; fi
EOF

run() {  # expected-status [VAR=value...] [-- argument...]: the script, in the clone
  local expected=$1 settings=()
  shift
  while (($#)) && [ "$1" != -- ]; do settings+=("$1"); shift; done
  (($# == 0)) || shift
  : > "$STATE/log"
  status=0
  (cd "$t/clone" && env PATH="$base_path" QZ_CACHE_DIR="$t/cache" "${settings[@]}" scripts/setup_cuda.sh "$@") \
    < /dev/null > "$t/out" 2> "$t/err" || status=$?
  ((status == expected)) || fail "$label: status $status, not $expected: $(cat "$t/err")"
  [ ! -s "$t/out" ] || fail "$label: wrote to standard output: $(cat "$t/out")"
}
pip_calls() { grep -c '^pip ' "$STATE/log"; }
toolkits() { ls "$t/cache/cuda" 2>/dev/null | grep -vx current | sort | paste -sd ' '; }
fresh() { rm -rf "$t/cache" /usr/local/* "$t/cuda_home" "$t/extra"; echo ok > "$STATE/mode"; }

# --- an nvcc is found: nothing is fetched ------------------------------------------
# case | where the nvcc is | extra settings
cases=(
  "on PATH|$t/extra/nvcc|PATH=$t/extra:$base_path"
  "in /usr/local/cuda/bin|/usr/local/cuda/bin/nvcc|"
  "in \$CUDA_HOME/bin|$t/cuda_home/bin/nvcc|CUDA_HOME=$t/cuda_home"
)
before=$failures
for c in "${cases[@]}"; do
  IFS='|' read -r label nvcc setting <<<"$c"
  fresh
  mkdir -p "$(dirname "$nvcc")" && printf '#!/bin/sh\n' > "$nvcc" && chmod +x "$nvcc"
  run 0 $setting
  [ ! -s "$STATE/log" ] || fail "$label: fetched anyway: $(cat "$STATE/log")"
  [ ! -e "$t/cache/cuda" ] || fail "$label: made $t/cache/cuda: $(toolkits)"
  [ ! -s "$t/err" ] || fail "$label: said: $(cat "$t/err")"
done
((failures > before)) || echo "ok: an nvcc on PATH, in /usr/local/cuda/bin or in \$CUDA_HOME/bin means no fetch"

# --- no nvcc: the fetch, and its reuse -----------------------------------------------
before=$failures
label="no nvcc, fetching off" && fresh
run 0 QZ_CUDA_FETCH=0
[ ! -s "$STATE/log" ] && [ -z "$(toolkits)" ] || fail "$label: fetched: $(cat "$STATE/log") [$(toolkits)]"
grep -q 'QZ_CUDA_FETCH=0' "$t/err" || fail "$label: does not say why there is no CUDA: $(cat "$t/err")"

# A file named nvcc on PATH that is not executable is no nvcc (bash's
# command -v would name it).
label="no nvcc" && fresh
mkdir -p "$t/extra" && : > "$t/extra/nvcc" && chmod 644 "$t/extra/nvcc"
run 0 PATH="$t/extra:$base_path"
key=$(readlink "$t/cache/cuda/current" 2>/dev/null || true)
toolkit=$t/cache/cuda/$key
if [ -z "$key" ] || [ "$(toolkits)" != "$key" ]; then
  fail "$label: cuda/current [$key], folders [$(toolkits)]"
fi
[ "$(pip_calls)" == 1 ] || fail "$label: pip called $(pip_calls) times: $(cat "$STATE/log")"
pins=$(grep -cE '^nvidia-[a-z-]+==[0-9.]+ --hash=sha256:[0-9a-f]{64}$' "$STATE/log")
for wheel in nvcc crt nvvm cccl runtime culibos; do
  grep -qE "^nvidia(-cuda)?-$wheel==" "$STATE/log" || fail "$label: no pin of the $wheel wheel"
done
[ "$pins" == 6 ] || fail "$label: $pins wheels pinned by hash, not 6: $(cat "$STATE/log")"
for option in --no-deps --only-binary=:all: --require-hashes --no-cache-dir; do
  grep -q "^pip .* $option " "$STATE/log" || fail "$label: pip without $option"
done
grep -qx "TMPDIR $t/cache/.*" "$STATE/log" || fail "$label: pip's temporary files outside the cache"
# The one line before the fetch names the sizes and the variable.
grep -qE '^No nvcc found: .* about [0-9]+ MB; [0-9]+ MB unpacked\) into .*QZ_CUDA_FETCH=0' "$t/err" ||
  fail "$label: no line with the sizes: $(cat "$t/err")"
# cmake/cuda.cmake runs what it finds in cuda/current/bin; nvcc reaches the
# headers and libraries through the target folder.
[ "$("$t/cache/cuda/current/bin/nvcc" 2>&1)" == "Cuda compilation tools, release 13.0, V13.0.88" ] ||
  fail "$label: cuda/current/bin/nvcc does not run"
for f in targets/x86_64-linux/include/cuda_runtime.h targets/x86_64-linux/lib/libcudart_static.a \
         lib64/libculibos.a lib/libcudart.so; do
  [ -f "$toolkit/$f" ] || fail "$label: no $f in the toolkit"
done
[ -z "$(find "$t/cache/cuda" -name '*.partial')" ] || fail "$label: a .partial folder is left"
[ -z "$(ls -A "$HOME")" ] || fail "$label: wrote in the home folder: $(ls -A "$HOME")"

label="fetched before" && run 0
[ ! -s "$STATE/log" ] && [ ! -s "$t/err" ] || fail "$label: fetched again: $(cat "$STATE/log" "$t/err")"
# cuda/current lost (a run stopped before it, or between the renaming and
# the removal of its .partial folder) or naming another clone's toolkit; with
# QZ_CUDA_FETCH=0 too, which only stops a fetch: the toolkit there is used,
# and that is said.
while IFS='|' read -r current partial setting; do
  rm -f "$t/cache/cuda/current"
  [ -z "$current" ] || ln -s "$current" "$t/cache/cuda/current"
  [ -z "$partial" ] || mkdir -p "$t/cache/cuda/$key.partial/venv/bin" "$t/cache/cuda/$key.partial/site"
  label="fetched before, cuda/current [$current], .partial folder [$partial] $setting" && run 0 $setting
  [ ! -s "$STATE/log" ] || fail "$label: fetched again"
  [ "$(readlink "$t/cache/cuda/current")" == "$key" ] ||
    fail "$label: cuda/current is [$(readlink "$t/cache/cuda/current")]"
  [ -z "$(find "$t/cache/cuda" -name '*.partial')" ] || fail "$label: the .partial folder is left"
  if [ -n "$setting" ]; then
    grep -qF "QZ_CUDA_FETCH=0: nothing is fetched; the CUDA compiler fetched before, in $toolkit, is used" "$t/err" ||
      fail "$label: does not say the fetched compiler is used: $(cat "$t/err")"
  fi
done <<'CURRENT'
||
other||
|left|
other|left|QZ_CUDA_FETCH=0
||QZ_CUDA_FETCH=0
CURRENT
((failures > before)) ||
  echo "ok: without nvcc the pinned wheels are fetched once into the cache, and reused (with QZ_CUDA_FETCH=0 too, which only stops a fetch), a stopped run's .partial folder removed"

# --- two runs on one cache: one fetches, the other says what it waits for ------------
# Another run's .partial folders go too, once this one holds the lock.
before=$failures
label="a run waiting for another's fetch" && fresh
mkdir -p "$t/cache/cuda/r0.old.partial/site"
(flock 8 && : > "$STATE/held" && while [ ! -e "$STATE/release" ]; do sleep 0.05; done) \
  8> "$t/cache/cuda/.lock" &
holder=$!
for _ in $(seq 100); do [ ! -e "$STATE/held" ] || break; sleep 0.1; done
: > "$STATE/log"
(cd "$t/clone" && PATH="$base_path" QZ_CACHE_DIR="$t/cache" exec scripts/setup_cuda.sh) \
  < /dev/null > "$t/out" 2> "$t/err" &
waiter=$!
for _ in $(seq 100); do ! grep -q '^Waiting' "$t/err" || break; sleep 0.1; done
grep -qxF "Waiting for another run's fetch of a CUDA compiler into $t/cache/cuda to end (it holds $t/cache/cuda/.lock)" "$t/err" ||
  fail "$label: does not say what it waits for: $(cat "$t/err")"
[ ! -s "$STATE/log" ] && [ -e "$t/cache/cuda/r0.old.partial" ] ||
  fail "$label: fetched, or removed another run's folder, without the lock: $(cat "$STATE/log")"
touch "$STATE/release"
wait "$holder"
status=0
wait "$waiter" || status=$?
rm -f "$STATE/held" "$STATE/release"
((status == 0)) && [ "$(pip_calls)" == 1 ] && [ -x "$t/cache/cuda/current/bin/nvcc" ] ||
  fail "$label: no fetch once the lock was free: status $status $(cat "$STATE/log" "$t/err")"
[ -z "$(find "$t/cache/cuda" -name '*.partial')" ] || fail "$label: a stopped run's .partial folder is left"
((failures > before)) ||
  echo "ok: a run waiting for another's fetch says so, then fetches; stopped runs' .partial folders go"

# --- a fetch that does not finish leaves nothing that looks finished -------------------
before=$failures
for mode in fail lack:lib/libcudart_static.a lack:bin/ptxas stop; do
  label="a fetch that ends with [$mode]" && fresh
  echo "$mode" > "$STATE/mode"
  if [ "$mode" == stop ]; then
    # Stopped as Ctrl-C or a kill stops it: the whole group, at once.
    (cd "$t/clone" && PATH="$base_path" QZ_CACHE_DIR="$t/cache" exec setsid scripts/setup_cuda.sh) \
      < /dev/null > "$t/out" 2> "$t/err" &
    pid=$!
    for _ in $(seq 100); do [ ! -e "$STATE/stopping" ] || break; sleep 0.1; done
    [ -e "$STATE/stopping" ] || fail "$label: pip never ran: $(cat "$t/err")"
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -f "$STATE/stopping"
  else
    run 1
    grep -q 'QZ_CUDA_FETCH=0' "$t/err" || fail "$label: the failure does not say how to skip it: $(cat "$t/err")"
  fi
  [ -z "$(toolkits | tr ' ' '\n' | grep -v '\.partial$')" ] ||
    fail "$label: left a toolkit folder: $(toolkits)"
  [ ! -e "$t/cache/cuda/current" ] && [ ! -L "$t/cache/cuda/current" ] ||
    fail "$label: left cuda/current"
  label="after a fetch that ended with [$mode]" && echo ok > "$STATE/mode"
  run 0
  [ "$(pip_calls)" == 1 ] && [ -x "$t/cache/cuda/current/bin/nvcc" ] ||
    fail "$label: no new fetch: $(cat "$STATE/log" "$t/err")"
done
((failures > before)) ||
  echo "ok: a fetch that fails, lacks a file or is stopped leaves no toolkit, and the next run fetches again"

# --- the plain build's configure follows what the set-up finds ------------------------
# scripts/run.sh in a clone whose project is cmake/cuda.cmake alone, with the
# examples as stand-ins; its set-up is the CUDA compiler's. Each run prints
# one line on the CUDA backend first, and a build folder configured while no
# nvcc was found gets the backend once one is fetched, unless the option was
# set by hand; a folder of an earlier version holds a value found then.
before=$failures
b=$t/build-clone
mkdir -p "$b/scripts" "$b/cmake"
cp "$root/scripts/run.sh" "$root/scripts/setup_cuda.sh" "$root/scripts/cache_root.sh" \
  "$root/scripts/apt_archive.sh" "$b/scripts/"
cp "$root/cmake/cuda.cmake" "$b/cmake/"
ln -s "$root/src" "$root/include" "$b/"
printf '#!/usr/bin/env bash\nexec "$(dirname "$0")/setup_cuda.sh" >&2\n' > "$b/scripts/setup.sh"
chmod +x "$b/scripts/setup.sh"
cat > "$b/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(probe NONE)
set(QZ_SOURCES "")
include(cmake/cuda.cmake)
foreach(name qz_list_devices qz_translate qz_translate_batch)
  add_custom_target(${name})
  file(WRITE ${CMAKE_BINARY_DIR}/examples/${name} "#!/bin/sh\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/examples/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
EOF
cache_file=$b/build/release/CMakeCache.txt
configure() {
  (cd "$b" && PATH="$base_path" QZ_CACHE_DIR="$t/cache" cmake "$@" build/release) > "$t/out" 2>&1 ||
    fail "$label: cmake $*: $(cat "$t/out")"
}
fresh
# step | settings | what is done first | the line expected
while IFS='|' read -r step settings first expected; do
  label="configure: $step"
  case $first in
    set-off) configure -DQZ_WITH_CUDA=OFF ;;
    unset) configure -U QZ_WITH_CUDA ;;
    # The entry goes with its help line: a help line with no entry under it
    # is a parse error to newer CMake.
    earlier-version) sed -i -e '/^QZ_WITH_CUDA_FOUND_LAST:/d' -e '/^\/\/QZ_WITH_CUDA as found/d' \
                       -e 's/^QZ_WITH_CUDA:BOOL=.*/QZ_WITH_CUDA:BOOL=OFF/' "$cache_file" ;;
    clear) rm -rf "$t/cache/cuda" ;;
  esac
  status=0
  (cd "$b" && env PATH="$base_path" QZ_CACHE_DIR="$t/cache" QZ_JOBS=1 $settings scripts/run.sh) \
    < /dev/null > "$t/out" 2> "$t/err" || status=$?
  expected=${expected//'$cache'/$t/cache}
  if ((status != 0)); then
    fail "$label: status $status: $(cat "$t/out" "$t/err")"
  elif [ "$(grep -c '^CUDA backend: ' "$t/out")" != 1 ] || [ "$(head -1 "$t/out")" != "$expected" ]; then
    fail "$label: printed [$(cat "$t/out")], not the one line [$expected] first"
  fi
  case $expected in
    *": built,"*) grep -qx 'QZ_WITH_CUDA:BOOL=ON' "$cache_file" || fail "$label: QZ_WITH_CUDA is not on" ;;
    *) grep -qx 'QZ_WITH_CUDA:BOOL=OFF' "$cache_file" || fail "$label: QZ_WITH_CUDA is not off" ;;
  esac
done <<'STEPS'
no nvcc, no fetch|QZ_CUDA_FETCH=0||CUDA backend: not built: no nvcc found (on PATH, in /usr/local/cuda/bin, in $CUDA_HOME/bin or in $cache/cuda/current/bin; QZ_CUDA_FETCH=0 keeps scripts/setup_cuda.sh from fetching one)
the same folder after the fetch|||CUDA backend: built, with $cache/cuda/current/bin/nvcc
set off by hand||set-off|CUDA backend: not built: QZ_WITH_CUDA is set OFF in this build folder (cmake -U QZ_WITH_CUDA lets it follow whether nvcc is found)
set off by hand, configured again|||CUDA backend: not built: QZ_WITH_CUDA is set OFF in this build folder (cmake -U QZ_WITH_CUDA lets it follow whether nvcc is found)
the option unset||unset|CUDA backend: built, with $cache/cuda/current/bin/nvcc
a folder of an earlier version, off||earlier-version|CUDA backend: built, with $cache/cuda/current/bin/nvcc
the fetched compiler gone|QZ_CUDA_FETCH=0|clear|CUDA backend: not built: no nvcc found (on PATH, in /usr/local/cuda/bin, in $CUDA_HOME/bin or in $cache/cuda/current/bin; QZ_CUDA_FETCH=0 keeps scripts/setup_cuda.sh from fetching one)
STEPS
((failures > before)) ||
  echo "ok: scripts/run.sh says whether the CUDA backend is built and why not; a folder configured without nvcc gets it once one is fetched, unless set by hand"

label="an argument" && fresh && run 2 -- --help
((failures == 0)) || exit 1
