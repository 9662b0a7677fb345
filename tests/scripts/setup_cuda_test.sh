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
#   and no cuda/current, and the next run fetches again.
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
# cuda/current lost (a run stopped before it) or naming another clone's toolkit.
for current in '' other; do
  rm -f "$t/cache/cuda/current"
  [ -z "$current" ] || ln -s "$current" "$t/cache/cuda/current"
  label="fetched before, cuda/current [$current]" && run 0
  [ ! -s "$STATE/log" ] || fail "$label: fetched again"
  [ "$(readlink "$t/cache/cuda/current")" == "$key" ] ||
    fail "$label: cuda/current is [$(readlink "$t/cache/cuda/current")]"
done
((failures > before)) ||
  echo "ok: without nvcc the pinned wheels are fetched once into the cache, and reused; QZ_CUDA_FETCH=0 turns it off"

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

label="an argument" && fresh && run 2 -- --help
((failures == 0)) || exit 1
