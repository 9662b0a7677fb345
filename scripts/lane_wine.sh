#!/usr/bin/env bash
# The Windows ARM64 lane: runs the DLL that the cross lane built, and test
# programs built with the same Zig toolchain, under arm64 Wine on qemu-user,
# on two emulated processors (at once, or one after the other when QZ_JOBS
# is 1):
#   cortex-a76  4 processors, NEON with dot product and half precision
#   cortex-a72  3 processors, NEON only (any other instruction stops the run)
# Wine answers the processor count and the feature queries from what the
# emulated system shows it (/proc/cpuinfo, /sys/devices/system/cpu/online),
# which is set up here for each processor; the test programs are told the
# values they must see.
#
# Wine itself (Debian trixie's arm64 packages: bookworm's Wine cannot host
# the DLL) is fetched with an apt state of its own and unpacked into the
# cache once per machine, keyed by the package versions: nothing is
# installed on the host, and its apt state is not touched.
#
# However it is stopped (an interrupt, TERM, HUP, a failure), the lane ends
# every Wine process it started before it exits: the Wine servers run
# detached, and so do Wine's own services. Wine writes nothing into the
# home (its menu builder is off), and each server's folder in /tmp goes
# with the server.
#
# Sourced (by its test), it only defines its functions.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QZ_JOBS:-$(nproc)}
. "$root/scripts/cache_root.sh"
. "$root/scripts/apt_archive.sh"

# --- the emulated processors -------------------------------------------------
# name, qemu model, processor count, device flags the DLL must report, and
# the cpuinfo feature line (asimddp/asimdhp: dot product, half precision).
processors=(
  "dotprod cortex-a76 4 e0 fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp"
  "neon cortex-a72 3 20 fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid"
)

# --- stopping ----------------------------------------------------------------
# What the exit trap ends, kept in a folder of the run's own: the lane's
# background workers and the Wine programs they run (a file each, named by
# its pid, while it runs), and the prefixes whose Wine servers are up (a
# file each, gone once the server is ended on the normal path).
lane_state=

# Set, in a subshell, by whatever starts a Wine program or server. Wine's
# menu builder, which every start of a prefix runs, makes the desktop
# integration folders in the home (menus, applications, MIME types) even
# when it has nothing to put there: it is turned off, and the XDG folders
# point into the run's folder anyway. Debian's Wine aborts ("free():
# invalid pointer") whenever TMPDIR is set, whatever its value: unset, its
# servers' folders go to /tmp (see wine_end_server).
wine_vars() {
  unset TMPDIR
  export XDG_CONFIG_HOME=$lane_state/home/config XDG_DATA_HOME=$lane_state/home/data \
    XDG_CACHE_HOME=$lane_state/home/cache WINEDLLOVERRIDES=winemenubuilder.exe=d
}

# Runs a Wine program of the prefix $WINEPREFIX from folder $1, its output
# into $2, for at most $3 seconds. timeout stays in the lane's process group
# (--foreground), so a signal to the group reaches the program too.
wine_program() {  # folder log seconds program args...
  local dir=$1 log=$2 seconds=$3 status=0
  shift 3
  # The prefix's server (which the first program starts) is ended on exit.
  wine_server_up "$WINEPREFIX"
  (cd "$dir" && wine_vars && exec timeout --foreground -k 5 "$seconds" "$wine/root/usr/lib/wine/wineq" "$@") \
    > "$log" 2>&1 &
  local pid=$!
  : > "$lane_state/programs/$pid"
  wait "$pid" || status=$?
  rm -f "$lane_state/programs/$pid"
  return "$status"
}

# A prefix whose Wine server is (or is about to be) up, for the exit trap.
wine_server_up() {  # prefix
  echo "$1" > "$lane_state/servers/${1//\//_}"
}
# Ends the prefix's Wine processes and waits (a few seconds at most) for
# its server to go, then removes the server's folder, which Debian's Wine
# leaves behind: /tmp/wine-XXXXXX, named in the prefix's file 'wineserver'
# and made again under that name by the next server (and by any run of
# wineserver, -k and -w included: hence last).
wine_end_server() {  # prefix
  (wine_vars
   export WINEPREFIX=$1
   local server=$wine/root/usr/lib/wine/wineserver dir
   timeout 5 "$server" -k > /dev/null 2>&1 || true
   if timeout 5 "$server" -w > /dev/null 2>&1 && dir=$(cat "$1/wineserver" 2>/dev/null) &&
      [[ $dir == wine-?????? ]]; then
     rm -rf "/tmp/$dir"
   fi)
  rm -f "$lane_state/servers/${1//\//_}"
}

# Runs a function in the background as one of the lane's workers, or, with
# QZ_JOBS=1, in the foreground (as a worker still: the trap runs at once).
worker() {
  "$@" &
  : > "$lane_state/workers/$!"
  ((jobs > 1)) || wait_workers
}
wait_workers() {
  local file
  for file in "$lane_state"/workers/*; do
    [ -f "$file" ] || continue
    wait "${file##*/}" || true
    rm -f "$file"
  done
}

lane_stop() {
  local status=$? file pid servers=()
  trap - EXIT INT TERM HUP
  if [ -n "$lane_state" ] && [ -d "$lane_state" ]; then
    # Nothing new starts: the workers first, then the programs they ran
    # (timeout passes the TERM on), then every Wine process of each prefix
    # still up, the prefixes in parallel.
    for file in "$lane_state"/workers/* "$lane_state"/programs/*; do
      [ -f "$file" ] && kill -TERM "${file##*/}" 2>/dev/null || true
    done
    for file in "$lane_state"/servers/*; do
      [ -f "$file" ] || continue
      wine_end_server "$(cat "$file")" &
      servers+=($!)
    done
    for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$lane_state"
  fi
  exit "$status"
}

# --- Wine, once per machine ---------------------------------------------------
# Raised whenever the layout below changes.
wine_recipe=4
wine_packages=(wine wine64 libwine wine64-preloader libc6 libgcc-s1)
wine_base=$qz_cache_root/wine
# The trees, named r<recipe>.<versions>, in a folder of their own: a clone
# of recipe 2, making its tree, removes every $wine_base/r*.* it finds, and
# one of recipe 3 every unused $wine_base/r*; neither looks in here.
wine_trees=$wine_base/trees

# The apt state of the arm64 trixie suite, on the archive this machine's apt
# is configured with (scripts/apt_archive.sh); earlier clones keep theirs in
# $wine_base/apt. The suite is chosen, not taken from this system: its Wine
# 10 hosts the DLL, bookworm's Wine 8 cannot (see above). On Debian 13 it
# is the system's own release, on Debian 12 the next one.
wine_apt() { qz_apt_state "$wine_base/apt-trixie" arm64 deb trixie; }

# A view of the tree for one processor: the same files, with that
# processor's /proc/cpuinfo and online processors (qemu's -L looks there
# first), and a Wine prefix of its own.
wine_view() {  # folder model count features...
  local view=$1 model=$2 count=$3
  shift 3
  mkdir -p "$view/proc" "$view/sys/devices/system/cpu"
  ln -sfn ../root/usr "$view/usr"
  ln -sfn ../root/etc "$view/etc"
  ln -sfn usr/lib "$view/lib"
  ln -sfn usr/bin "$view/bin"
  echo "$model" > "$view/qemu-cpu"
  echo "0-$((count - 1))" > "$view/sys/devices/system/cpu/online"
  local i
  for ((i = 0; i < count; i++)); do
    printf 'processor\t: %d\nBogoMIPS\t: 50.00\nFeatures\t: %s\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd0b\nCPU revision\t: 0\n\n' \
      "$i" "$*"
  done > "$view/proc/cpuinfo"
  : > "$view/.lock"
  # Once per prefix; it prints font warnings (no FreeType in the tree).
  export WINEPREFIX=$view/prefix WINEDEBUG=-all
  wine_program "$root" "$view/wineboot.log" 600 wineboot --init || true
  wine_end_server "$WINEPREFIX"
  [ -f "$WINEPREFIX/system.reg" ] || return 1
  # Wine brings a prefix up to date (the files wine.inf lists rewritten in
  # place) whenever the prefix's timestamp differs from wine.inf's time,
  # which any copy of the cache that drops times changes: never here.
  echo disable > "$WINEPREFIX/.update-timestamp"
  # wineboot copies every one of Wine's DLLs into the prefix (about 500 MB
  # a prefix). The copies that are byte for byte the tree's own become hard
  # links to it, read-only (see wine_check for what holds when root writes).
  local dll builtin=$wine/root/usr/lib/aarch64-linux-gnu/wine/aarch64-windows
  for dll in "$WINEPREFIX"/drive_c/windows/system32/*; do
    [ -f "$builtin/${dll##*/}" ] && cmp -s "$dll" "$builtin/${dll##*/}" &&
      ln -f "$builtin/${dll##*/}" "$dll"
  done
  return 0
}

# The files of a tree that no run changes, each with its size and time of
# change (whole seconds, which every copy that keeps times keeps): the
# unpacked packages, which the prefixes' DLLs are hard links to, each
# view's processor files, and the DLLs and programs in each prefix's
# system32. Any write changes the time, even one of the same bytes. The
# files that Wine's prefix update replaces with placeholders (seen when it
# ran on a tree like this one), and those every program loads, also with
# their MD5, whatever their times. Paths are relative to the tree.
wine_hashed=(notepad.exe iexplore.exe shdocvw.dll 'msxml*.dll' ntdll.dll kernelbase.dll
             kernel32.dll ucrtbase.dll msvcrt.dll ntdll.so wine64 wineserver64 wineq wineserver)
wine_manifest() {  # tree
  local names=() name
  for name in "${wine_hashed[@]}"; do names+=(-o -name "$name"); done
  (cd "$1" &&
     find root */qemu-cpu */proc */sys */prefix/drive_c/windows/system32 -type f \
       -printf '%s %Ts %p\n' | LC_ALL=C sort -k3 &&
     find root/usr/lib -type f \( "${names[@]:1}" \) -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum)
}

# Whether a tree is as it was made, checked before each use: no file
# added, gone or changed, and every prefix still refuses Wine's updates.
# A root user's 'wineboot -u' still writes through the hard links (root
# ignores the read-only bits): this is where that shows.
wine_check() {  # tree
  local tree=$1 prefix changes bad=0
  for prefix in "$tree"/*/prefix; do
    [ "$(cat "$prefix/.update-timestamp" 2>/dev/null)" == disable ] ||
      { echo "  ${prefix#"$tree"/}/.update-timestamp: not 'disable'"; bad=1; }
  done
  if [ -f "$tree/.manifest" ]; then
    changes=$(diff "$tree/.manifest" <(wine_manifest "$tree" 2>&1) |
              sed -n 's/^< /  made: /p; s/^> /  now:  /p') || true
    [ -z "$changes" ] || { head -20 <<<"$changes"; bad=1; }
  else
    echo "  no .manifest"
    bad=1
  fi
  return "$bad"
}

# Unpacks the packages into a new tree and boots a prefix for each view.
wine_build() {  # tree conf
  wine=$1
  local conf=$2
  mkdir -p "$wine/debs" "$wine/root"
  if ! (cd "$wine/debs" && APT_CONFIG=$conf apt-get -o Acquire::Retries=3 download -q "${wine_packages[@]}" \
          > "$wine/debs/download.log" 2>&1); then
    qz_apt_failed "$conf" "$wine/debs/download.log" "cannot download arm64 Wine's packages from" "(trixie)"
    return 1
  fi
  local deb
  for deb in "$wine"/debs/*.deb; do dpkg-deb -x "$deb" "$wine/root"; done
  rm -rf "$wine/debs"
  # The loader is /lib/ld-linux-aarch64.so.1 (the merged /usr is not made
  # by these packages).
  ln -sfn usr/lib "$wine/root/lib"
  ln -sfn usr/bin "$wine/root/bin"
  # Wine starts itself, its children and wineserver from the folder of
  # wine64 by the names it was given: host scripts there start them under
  # qemu (no binfmt_misc here). The loader goes by the name "wineq", so
  # Wine looks for a "wine-preloader" (absent) instead of the arm64
  # preloader, which qemu cannot run. The processor is the one of the view
  # the prefix belongs to.
  local bin=$wine/root/usr/lib/wine
  mv "$bin/wineserver" "$bin/wineserver.debian"
  cat > "$bin/wineq" <<'EOF'
#!/bin/sh
tree=$(cd "$(dirname "$0")/../../.." && pwd)
view=$(dirname "$WINEPREFIX")
exec qemu-aarch64 -cpu "$(cat "$view/qemu-cpu")" -L "$view" -0 wineq "$tree/usr/lib/wine/wine64" "$@"
EOF
  cat > "$bin/wineserver" <<'EOF'
#!/bin/sh
tree=$(cd "$(dirname "$0")/../../.." && pwd)
exec qemu-aarch64 -cpu cortex-a72 -L "$tree" "$tree/usr/lib/wine/wineserver64" "$@"
EOF
  chmod +x "$bin/wineq" "$bin/wineserver"
  local entry name model count features
  for entry in "${processors[@]}"; do
    read -r name model count _ features <<<"$entry"
    worker wine_view "$wine/$name" "$model" "$count" $features
  done
  wait_workers
  for entry in "${processors[@]}"; do
    read -r name _ <<<"$entry"
    [ -f "$wine/$name/prefix/system.reg" ] || { cat "$wine/$name/wineboot.log"; return 1; }
  done
  # Nothing of the tree is written after this (the hard links share the
  # bits); a non-root 'wineboot -u' fails to write through them.
  find "$wine/root" -type f -exec chmod a-w {} +
  wine_manifest "$wine" > "$wine/.manifest"
  # This machine's Wine shown to leave the tree alone: with wine.inf's time
  # changed, as a copy that drops times changes it, a program starts in a
  # prefix (once per tree: about 10 s).
  local inf=$wine/root/usr/share/wine/wine.inf made
  made=$(stat -c %Y "$inf")
  touch "$inf"
  read -r name _ <<<"${processors[0]}"
  (export WINEPREFIX=$wine/$name/prefix WINEDEBUG=-all
   wine_program "$wine/$name" "$wine/$name/probe.log" 600 cmd.exe /c exit || true
   wine_end_server "$WINEPREFIX")
  touch -d "@$made" "$inf"
  wine_check "$wine" || { echo "arm64 Wine updated its prefix although told not to (above)"; return 1; }
  touch "$wine/.done"
}

# Trees are chosen, made and removed under the lock on $wine_base/.lock,
# held only briefly (no process that outlives this function inherits it).
# A run holds a shared lock on the tree it uses (on its .lock) until its
# last process ends: a tree is removed only under an exclusive lock
# (qz_remove_unused), so one that a run uses, or that is being made, stays.
# The rules of every tree in the cache: scripts/cache_root.sh.
wine_guard() { qz_guard "$wine_base/.lock" "arm64 Wine"; }
wine_unguard() { qz_unguard; }

# Removes the trees no run uses but ours: the others of this recipe's
# folder, and those of earlier recipes beside it. The runs of recipes 1 and
# 2 hold no lock: a tree of theirs stays while a lane of its recipe runs.
wine_remove_others() {
  local other name
  for other in "$wine_trees"/r* "$wine_base"/r*; do
    [ -d "$other" ] && [ "$other" != "$wine" ] || continue
    name=${other##*/}
    case $name in
      r1.* | r2.*) ! qz_lane_runs lane_wine.sh wine_recipe "${name:1:1}" || continue ;;
    esac
    qz_remove_unused "$other" || true
  done
}

setup_wine() {
  mkdir -p "$wine_base" "$wine_trees"
  wine=
  wine_guard
  local done tree
  while IFS= read -r done; do
    tree=${done%/.done}
    exec {wine_lock_fd}<"$tree/.lock"
    flock -s "$wine_lock_fd"
    if wine_check "$tree"; then
      wine=$tree
      break
    fi
    echo "arm64 Wine: $tree is not as it was made (above): making it again"
    rm -f "$done"
    exec {wine_lock_fd}>&-
  done < <(ls -td "$wine_trees"/r$wine_recipe.*/.done 2>/dev/null || true)
  if [ -z "$wine" ]; then
    wine_unguard
    echo "Setting up arm64 Wine (once per machine)"
    local conf versions=() p v
    conf=$(wine_apt) || exit 1
    qz_apt_update "$conf" || exit 1
    for p in "${wine_packages[@]}"; do
      v=$(APT_CONFIG=$conf apt-cache policy "$p" | sed -n 's/ *Candidate: //p')
      [ -n "$v" ] && [ "$v" != "(none)" ] || { echo "no arm64 $p in trixie" >&2; exit 1; }
      versions+=("$p-${v//:/_}")
    done
    # Only the versions of Wine, the C library and the GCC runtime name it
    # (and a number, while a tree of that name is still in use).
    tree=$wine_trees/r$wine_recipe.${versions[0]}.${versions[4]}.${versions[5]}
    wine_guard
    local n=1 name=$tree
    while [ -e "$name" ] && ! qz_remove_unused "$name"; do name=$tree.$((++n)); done
    mkdir -p "$name"
    : > "$name/.lock"
    exec {wine_lock_fd}<"$name/.lock"
    flock -s "$wine_lock_fd"
    wine_unguard
    wine=$name
    wine_build "$name" "$conf"
    wine_guard
  fi
  wine_remove_others
  wine_unguard
}

# --- the test programs ----------------------------------------------------------
# Built beside the DLL, from the same objects (the cross lane configured the
# folder; this adds the tests).
groups=(windows windows_dll cpu ypu cpu_fixed cpu_elementwise cpu_attention cpu_lowbit model_en_de)
build=build/windows-arm64

# --- running them ---------------------------------------------------------------
# Each program runs whole, once per processor, with what differs there.
# The CPU device and platform-layer cases of the ypu group (the rest is
# the parser's table, whose GPU rows are those of the Linux build).
ypu_filter='CpuIsa.*:CpuDevice.*:CpuDeviceOnEachSystem.*:CpuPool.*:*Loops*:ThreadIndexLoop.*'
# The demo model: every kernel set once over the two processors, the widest
# of each through the DLL (test_windows_dll), the others with the library's
# objects narrowed to them.
declare -A model_filter=(
  [dotprod]='*threads_1_neon_fp16'
  [neon]='*threads_1_base'
)

run_processor() {  # name count flags
  local name=$1 count=$2 flags=$3
  local view=$wine/$name
  # Another run on this tree takes its turn on the prefix.
  local fd
  exec {fd}<"$view/.lock"
  flock -n -x "$fd" || { echo "$name: waiting for another run on this prefix"; flock -x "$fd"; }
  local run=$view/prefix/drive_c/qz
  rm -rf "$run" && mkdir -p "$run"
  cp "$build/qz_norvo.dll" "$build"/tests/test_*.exe "$build/tests/qz_run_program.exe" "$run/"
  export WINEPREFIX=$view/prefix WINEDEBUG=-all
  export QZ_EXPECT_PROCESSORS=$count QZ_EXPECT_ISA_FLAGS=$flags
  # One server and one set of Wine's own services for all the programs
  # (started by a first program, whose output goes aside: the launcher's
  # check, a code it must pass on).
  wine_server_up "$WINEPREFIX"
  (wine_vars && exec "$wine/root/usr/lib/wine/wineserver" -p)
  local group filter status=0
  wine_program "$run" "$logs/$name.launcher.log" 600 qz_run_program.exe cmd.exe /c exit 7 || status=$?
  wine_exit_code "$logs/$name.launcher.log" "$status" > "$logs/$name.launcher.status"
  for group in "${groups[@]}"; do
    filter='*'
    [ "$group" == ypu ] && filter=$ypu_filter
    [ "$group" == model_en_de ] && filter=${model_filter[$name]}
    status=0
    wine_program "$run" "$logs/$name.$group.log" 1200 qz_run_program.exe "test_$group.exe" \
      --gtest_brief=1 "--gtest_filter=$filter" || status=$?
    wine_exit_code "$logs/$name.$group.log" "$status" > "$logs/$name.$group.status"
  done
  wine_end_server "$WINEPREFIX"
}

# A program's exit code: the one qz_run_program printed for it (Wine's
# record), or, when it printed none, the status of the launcher itself
# (stopped by the timeout, say). The status of a program that Wine's server
# KILLed after it had ended is never the answer (tests/windows/run_program.c).
wine_exit_code() {  # log status
  local code
  code=$(sed -n 's/^qz_run_program: exit code \([0-9][0-9]*\) (0x[0-9A-F]*)\r\{0,1\}$/\1/p' "$1" 2>/dev/null |
         tail -1)
  echo "${code:-$2}"
}

# Prints the verdict on one run of a test program, from its log and exit
# code; fails if the program did.
wine_verdict() {  # model program log code
  local model=$1 program=$2 log=$3 code=$4 summary
  summary=$(grep -E '^\[  (PASSED|SKIPPED) ' "$log" | tr -d '\r' | tr -s ' ' | paste -sd ' ' || true)
  if [ "$code" == 0 ] && grep -q '^\[  PASSED  \]' "$log"; then
    echo "ok: $model $program $summary"
    return 0
  fi
  # A program stopped by an exception exits with its code; without the
  # launcher's line the shell sees the code's low byte.
  case $code in
    29 | 3221225501) code="$code: 0xC000001D, an illegal instruction" ;;
    5 | 3221225477) code="$code: 0xC0000005, an access violation" ;;
  esac
  echo "FAIL: $model $program (exit $code)"
  { grep -vE 'FreeType|use TrueType|or equal to 2\.0\.5|freetype\.org' "$log" || true; } |
    tail -40 | sed 's/^/    /'
  return 1
}

# The exit trap, and the folder it reads.
lane_begin() {
  lane_state=$(mktemp -d)
  mkdir -p "$lane_state/servers" "$lane_state/workers" "$lane_state/programs"
  trap lane_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Every program on each processor; the logs and statuses go to $logs.
run_processors() {
  rm -rf "$logs" && mkdir -p "$logs"
  local entry name model count flags
  for entry in "${processors[@]}"; do
    read -r name model count flags _ <<<"$entry"
    echo "=== windows-arm64 under Wine on $model ($name, $count processors)"
    worker run_processor "$name" "$count" "$flags"
  done
  wait_workers
}

main() {
  cd "$root"
  lane_begin

  # qemu-user runs arm64 Wine; GoogleTest's source is built for the target;
  # the cross part is set up in the same go (in the test command's lanes:
  # only checked).
  scripts/setup.sh cross wine

  local cross
  cross=$(scripts/setup_cross.sh aarch64-windows-gnu | tail -1)
  export QZ_CROSS_CACHE=$cross
  export ZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-$cross/zig-cache}
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

  setup_wine
  echo "arm64 Wine: $wine"

  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache
                                          -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-windows.cmake \
    -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli "${launcher[@]}" -DQZ_WINE_TESTS=ON \
    -DQZ_TEST_GROUPS="$(IFS=';'; echo "${groups[*]}")" >/dev/null
  cmake --build "$build" -j "$jobs" --target qz_norvo qz_run_program "${groups[@]/#/test_}"

  logs=$root/$build/wine-logs
  run_processors

  local failures=0 entry name model group status
  for entry in "${processors[@]}"; do
    read -r name model _ <<<"$entry"
    status=$(cat "$logs/$name.launcher.status" 2>/dev/null || echo missing)
    if [ "$status" != 7 ]; then
      echo "FAIL: $model qz_run_program gave $status for 'cmd.exe /c exit 7', not 7"
      sed 's/^/    /' "$logs/$name.launcher.log" 2>/dev/null | tail -20
      failures=$((failures + 1))
    fi
    for group in "${groups[@]}"; do
      status=$(cat "$logs/$name.$group.status" 2>/dev/null || echo missing)
      wine_verdict "$model" "test_$group" "$logs/$name.$group.log" "$status" ||
        failures=$((failures + 1))
    done
  done
  [ "$failures" -eq 0 ] || { echo "$failures Wine run(s) failed (logs: $logs)"; exit 1; }
  echo "windows-arm64 under Wine: all runs passed on both processors"
}

[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
