#!/usr/bin/env bash
# Builds and runs every test: a ThreadSanitizer build of the thread-shared
# code, a plain (optimised) build, and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, all with warnings as errors; the plain
# build also installs the library into a temporary prefix and builds the C
# example against it. The Windows ARM64 and macOS cross builds are built and
# checked, not run; the aarch64 lane runs the ARM64 kernels under emulation.
# A link-time-optimised build of the library checks that no two definitions
# of one class disagree.
# Only the plain build compiles the CUDA kernels with nvcc (when it is
# installed); the sanitizer builds run the same kernels on the CPU harness.
#
# Each stage's wall and CPU time (user + system, of everything it ran) is
# printed as it ends, and all of them in a table at the end, failed or not.
#
# Everything that needs root (packages, dpkg's arm64 architecture, the
# deb-src entry) is done first, in the foreground, by scripts/setup.sh: a
# user who is not root is asked for the sudo password there, once. After it
# the stages only check, and a missing piece fails its stage at once.
#
# QZ_JOBS caps the parallel jobs of the whole command: the two streams below
# share it (the foreground takes the larger half, each at least one). Unset,
# each stream uses every processor, as the other one's single-processor
# steps leave them idle much of the time.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1
# Paths inside the clone are hashed relative to it, so a fresh clone (as CI
# makes) reuses what an earlier one compiled.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

# Stages run in two streams at once: the builds and tests of this machine's
# own library (odr, tsan, release, asan) in the foreground, and the other
# platforms' lanes (cross deps, cross, wine, aarch64) in the background, whose
# output goes to build/logs/lanes.log and is printed when they end. The
# lanes spend much of their time in steps that use one processor (configures,
# package fetches, emulated programs), which the other stream's compiles
# fill.
logs=build/logs
mkdir -p "$logs"
results=$logs/stages
ticks=$(getconf CLK_TCK)
# Runs in a subshell of its own (see stage), so that its finished children's
# CPU time (fields 16 and 17 of its stat line: everything they and their own
# children used) is this stage's alone, whichever stream it is in.
timed_stage() {  # name command...
  local name=$1 start status=0
  shift
  # Tests of this script put a stand-in, given the stage's name, in place
  # of every stage.
  [ -z "${QZ_STAGE_STUB:-}" ] || set -- "$QZ_STAGE_STUB" "$name"
  echo "=== $name"
  start=$(date +%s.%N)
  "$@" || status=$?
  local wall used s
  wall=$(awk "BEGIN { print $(date +%s.%N) - $start }")
  read -r s </proc/$BASHPID/stat
  set -- ${s##*) }
  used=$(awk "BEGIN { print (${14} + ${15}) / $ticks }")
  printf -- '--- %s: %.0f s wall, %.0f s CPU%s\n' "$name" "$wall" "$used" \
    "$( ((status == 0)) || echo ", FAILED ($status)")"
  echo "$name|$wall|$used|$status" >> "$results"
  return "$status"
}
stage() { (timed_stage "$@"); }

# The lanes, in order (each cross lane needs the dependencies; Wine runs what
# the cross lane built); the aarch64 lane runs even when a cross lane failed.
# This script runs them itself, as a program of their own (see below).
lanes() {
  local status=0
  { stage "cross deps" scripts/setup_cross.sh && stage cross scripts/lane_cross.sh &&
      stage wine scripts/lane_wine.sh; } || status=1
  stage aarch64 scripts/lane_aarch64.sh || status=1
  return "$status"
}
if [ "${1:-}" == --lanes ]; then
  lanes
  exit
fi

if [ -n "${QZ_JOBS:-}" ]; then
  lane_jobs=$((QZ_JOBS / 2 > 0 ? QZ_JOBS / 2 : 1))
  jobs=$((QZ_JOBS - lane_jobs > 0 ? QZ_JOBS - lane_jobs : 1))
  jobs_note="QZ_JOBS=$QZ_JOBS: $jobs + $lane_jobs jobs"
else
  jobs=$(nproc) lane_jobs=$(nproc)
  jobs_note="$jobs jobs in each stream"
fi

: > "$results"
started=$(date +%s.%N)
lanes_pid=
summary() {
  local status=$?
  if [ -n "$lanes_pid" ] && kill -0 "$lanes_pid" 2>/dev/null; then
    echo "stopping the lanes (log so far: $logs/lanes.log)"
    # A stopped process keeps a TERM pending until it is continued.
    kill -CONT -- -"$lanes_pid" 2>/dev/null || true
    kill -TERM -- -"$lanes_pid" 2>/dev/null || true
    # Until their first process has ended (a zombie until waited for, which
    # keeps the group's number from being reused), then whatever is left.
    local tries=0 state
    while read -r state 2>/dev/null </proc/"$lanes_pid"/stat && state=${state##*) } &&
        [ "${state%% *}" != Z ] && ((tries++ < 100)); do
      sleep 0.1
    done
    kill -KILL -- -"$lanes_pid" 2>/dev/null || true
    wait "$lanes_pid" 2>/dev/null || true
  fi
  local total_cpu=0 name wall cpu failed
  echo
  printf '%-16s %9s %9s\n' stage "wall s" "CPU s"
  while IFS='|' read -r name wall cpu failed; do
    printf '%-16s %9.0f %9.0f%s\n' "$name" "$wall" "$cpu" "$( ((failed == 0)) || echo "  FAILED")"
    total_cpu=$(awk "BEGIN { print $total_cpu + $cpu }")
  done < "$results"
  printf '%-16s %9.0f %9.0f   (%s; the two streams overlap)\n' total \
    "$(awk "BEGIN { print $(date +%s.%N) - $started }")" "$total_cpu" "$jobs_note"
  exit "$status"
}
trap summary EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

configure() {  # name cmake-options...
  local name=$1
  shift
  cmake -S . -B "build/$name" -G Ninja -DQZ_WERROR=ON "$@" >/dev/null
}
# Run through stage, whose caller tests the status: set -e does not apply
# inside, hence the && chains.
build_config() {  # name cmake-options...
  configure "$@" && cmake --build "build/$1" -j "$jobs"
}
run_config() {  # name cmake-options...
  stage "$1 build" build_config "$@"
  stage "$1 test" ctest --test-dir "build/$1" -j "$jobs" --output-on-failure --timeout 600
}
odr_check() {
  configure odr -DQZ_ODR_CHECK=ON -DQZ_WITH_CUDA=OFF -DBUILD_TESTING=OFF &&
    cmake --build build/odr -j "$jobs" --target qz_norvo
}

# Every privileged step of every stage, before the streams split.
stage setup scripts/setup.sh
export QZ_SETUP_DONE=1

echo "=== lanes (cross deps, cross, wine, aarch64) in the background: $logs/lanes.log"
# A session of their own, with no controlling terminal and no input: a
# prompt there fails at once instead of stopping the lanes (a background
# group that reads the terminal is stopped, and the wait below would never
# end). Its process group is the session, which a failure here stops.
QZ_JOBS=$lane_jobs setsid bash "$self" --lanes < /dev/null > "$logs/lanes.log" 2>&1 &
lanes_pid=$!
export QZ_JOBS=$jobs

stage odr odr_check

# The sanitizer builds at -O1 with line tables only (-g1): their reports
# still name the function, file and line, and they compile in about half the
# time of -O2 -g, which had made the AddressSanitizer build the slowest stage.
sanitizer_flags="-O1 -g1 -DNDEBUG"
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_WITH_CUDA=OFF
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$sanitizer_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags")
run_config tsan -DQZ_SANITIZE=thread -DQZ_TEST_GROUPS=common "${sanitized[@]}"
run_config release -DQZ_BUILD_BENCH=ON
run_config asan -DQZ_SANITIZE=address,undefined "${sanitized[@]}"

echo "=== waiting for the lanes"
lanes_status=0
wait "$lanes_pid" || lanes_status=$?
lanes_pid=
echo "=== lanes log ($logs/lanes.log)"
cat "$logs/lanes.log"
((lanes_status == 0)) || { echo "a lane failed (log above)"; exit 1; }
