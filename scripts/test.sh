#!/usr/bin/env bash
# Builds and runs every test: a ThreadSanitizer build of the thread-shared
# code, a plain (optimised) build, and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, all with warnings as errors; the plain
# build also installs the library into a temporary prefix and builds the C
# example against it. The Windows ARM64 and macOS cross builds are built and
# checked, not run; the aarch64 lane runs the ARM64 kernels under emulation.
# A link-time-optimised build of the library checks that no two definitions
# of one class disagree, and every file is compiled against a newer release's
# C++ headers (scripts/check_includes.sh), which include less of each other,
# so that a missing standard include fails here too.
# Only the plain build compiles the CUDA kernels with nvcc (when it is
# installed); the sanitizer builds run the same kernels on the CPU harness.
#
# Each stage's wall and CPU time (user + system, of everything it ran) is
# printed as it ends, and all of them in a table at the end, failed or not;
# a stage that was running when the command stopped, in either stream,
# shows there as STOPPED.
#
# The set-up is done first, in the foreground, by scripts/setup.sh: the
# Debian packages (all that needs root: a user who is not root is asked for
# the sudo password there, once) and the CUDA compiler where none is
# installed. After it the stages only check, and a missing piece fails its
# stage at once.
#
# QZ_JOBS caps the parallel jobs of the whole command: the two streams below
# share it (the foreground takes the larger half, each at least one). Unset,
# each stream uses every processor, as the other one's single-processor
# steps leave them idle much of the time.
#
# However the command ends (done, a failed stage, Ctrl-C, a TERM, the
# terminal closing, its output pipe closing), it ends everything it started
# before it exits, within seconds: the lanes first (their own traps stop
# what they started, Wine's servers among them), then every process that
# carries this run's token in its environment (QZ_TEST_RUNS, inherited by
# all of them, also by daemons that left for a session of their own and by
# programs in a process group of their own). A closed output pipe is
# watched for (see watch_output), not only met at the next write; once its
# reader has gone, the table is written nowhere, and no write fails aloud.
# The stop is done by the run's keeper (see keep), which also does it when
# the command is gone without one: KILLed by a CI runner, the out-of-memory
# killer, or `script` 2 s after it passed a TERM on.
set -euo pipefail
# A relative APT_CONFIG is made whole here, from the folder the command was
# started in, before anything changes folder.
. "$(dirname "$0")/apt_archive.sh"
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."

# Stack use after return is checked on every release: GCC 14's libasan does
# it by default, GCC 12's only when asked, and the check is worth its cost
# (the AddressSanitizer tests take about 40% more processor time; the GPU
# harness's fibers keep their fake stacks for it, see
# tests/support/gpu_harness/grid.cc).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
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
results=$logs/stages
# A stage that has begun and not yet written its row to $results has a file
# here, named after it and holding when it began: the lanes run in another
# process, and this is how the table learns which of their stages was
# running when the command stopped.
running=$logs/running
mkdir -p "$logs" "$running"
ticks=$(getconf CLK_TCK)
# Runs in a subshell of its own (see stage), so that its finished children's
# CPU time (fields 16 and 17 of its stat line: everything they and their own
# children used) is this stage's alone, whichever stream it is in.
timed_stage() {  # name command...
  local name=$1 start status=0 stopped=0
  shift
  # Started in the background (see run_stage), where a script's commands
  # ignore Ctrl-C: a stage's programs stop on it as in the foreground (a
  # trapped signal is reset for the programs a shell starts). This shell
  # waits for them to end, and notes that the stage was stopped.
  trap - QUIT
  trap 'stopped=1' INT TERM HUP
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
  local row=$status note=", FAILED ($status)"
  ((stopped)) && row=stopped note=", STOPPED"
  ((status || stopped)) || note=''
  # The row first: a write to a closed output pipe ends this shell.
  echo "$name|$wall|$used|$row" >> "$results"
  rm -f "$running/$name"
  printf -- '--- %s: %.0f s wall, %.0f s CPU%s\n' "$name" "$wall" "$used" "$note"
  return "$status"
}
stage_begins() { date +%s.%N > "$running/$1"; }
stage() { stage_begins "$1"; (timed_stage "$@"); }

# --- stopping ------------------------------------------------------------
# Whether a process runs (a zombie has ended; it waits for its parent).
running() {
  local s
  read -r s 2>/dev/null </proc/"$1"/stat && s=${s##*) } && [ "${s%% *}" != Z ]
}
# Waits up to $1 tenths of a second for the given processes to end.
wait_gone() {  # tenths pid...
  local tries=$1 pid alive
  shift
  for ((; tries > 0; tries--)); do
    alive=0
    for pid; do running "$pid" && { alive=1; break; }; done
    ((alive)) || return 0
    sleep 0.1
  done
  return 1
}
# Every process with this run's token (a zombie's environment reads empty)
# but the one asking: the keeper carries the token, and so does the
# subshell this runs in there.
run_processes() {
  local file pid
  for file in $(env -u QZ_TEST_RUNS grep -lsEz "^QZ_TEST_RUNS=(.* )?$run_token( .*)?\$" \
                  /proc/[0-9]*/environ); do
    pid=${file#/proc/} && pid=${pid%/environ}
    [ "$pid" == $$ ] || [ "$pid" == "$BASHPID" ] || echo "$pid"
  done
}
# Whether a process of the group runs (its first one may be a zombie that
# nobody has reaped yet).
group_runs() {  # group
  local file s
  kill -0 -- -"$1" 2>/dev/null || return 1
  for file in /proc/[0-9]*/stat; do
    read -r s 2>/dev/null < "$file" || continue
    [[ ${s##*) } =~ ^[^Z]\ [0-9]+\ $1\  ]] && return 0
  done
  return 1
}
# Ends everything the run started, each step's signals sent before its
# wait. The lanes' session first (a CONT, as a suspended process keeps a
# TERM pending until it is continued, then the TERM), and up to 6 s for
# their traps to end what they started (the Wine lane's servers) before
# anything else is touched: until no process is left in their group. Then
# every process with the run's token: TERM, and KILL 2 s later. About 8 s
# at most.
stop_run() {  # the lanes' group, or ''
  local lanes=$1 pids signal tries
  if [ -n "$lanes" ]; then
    kill -CONT -- -"$lanes" 2>/dev/null
    kill -TERM -- -"$lanes" 2>/dev/null
    for ((tries = 60; tries > 0; tries--)); do
      group_runs "$lanes" || break
      sleep 0.1
    done
  fi
  for signal in TERM KILL; do
    pids=$(run_processes)
    [ -n "$pids" ] || break
    [ "$signal" != TERM ] || kill -CONT $pids 2>/dev/null
    kill -"$signal" $pids 2>/dev/null
    wait_gone 20 $pids
  done
}
# The run's keeper, which the command starts first: in a session of its
# own (no terminal's signal reaches it, nor one sent to the command's
# process group), it holds one end of a pipe whose other end only the
# command holds (bash closes a coprocess's pipes in everything else the
# command starts). The command tells it, a line each, the lanes' group
# ("lanes GROUP", and "lanes" once they have ended) and when to stop
# ("stop"). When the command goes without a word, however it went, the pipe
# breaks and the keeper stops the run all the same; either way it then
# ends. It carries the run's token, so that another run's stop ends it too.
keep() {  # token
  set +e
  trap '' INT TERM HUP PIPE
  run_token=$1
  local line lanes=''
  while read -r line && [ "$line" != stop ]; do
    [[ $line != lanes* ]] || { lanes=${line#lanes}; lanes=${lanes# }; }
  done
  stop_run "$lanes"
}
if [ "${1:-}" == --keeper ]; then
  keep "$2"
  exit
fi

# The lanes, in order (each cross lane needs the dependencies; Wine runs what
# the cross lane built); the aarch64 lane runs even when a cross lane failed.
# This script runs them itself, as a program of their own (see below). Wine
# orphans the programs it starts (a double fork): the Wine lane runs as
# their subreaper, so that the table counts their CPU time.
lanes() {
  local status=0
  { stage "cross deps" scripts/setup_cross.sh && stage cross scripts/lane_cross.sh &&
      stage wine python3 scripts/subreaper.py scripts/lane_wine.sh; } || status=1
  stage aarch64 scripts/lane_aarch64.sh || status=1
  return "$status"
}
if [ "${1:-}" == --lanes ]; then
  lanes
  exit
fi

# This run's token; a test command run by a test adds its own to the list.
run_token=run$$x$(date +%s%N)
export QZ_TEST_RUNS="${QZ_TEST_RUNS:+$QZ_TEST_RUNS }$run_token"
# The run's keeper, before anything else is started (see keep): this end of
# its input is ${keeper[1]}, and its output, to which it writes nothing, ends
# at ${keeper[0]} as it does.
coproc keeper { exec setsid bash "$self" --keeper "$run_token" 2> /dev/null; }
keeper_pid=$keeper_PID
tell_keeper() {  # line
  [ -z "${keeper[1]:-}" ] || ! running "$keeper_pid" || echo "$1" >&"${keeper[1]}"
}

if [ -n "${QZ_JOBS:-}" ]; then
  lane_jobs=$((QZ_JOBS / 2 > 0 ? QZ_JOBS / 2 : 1))
  jobs=$((QZ_JOBS - lane_jobs > 0 ? QZ_JOBS - lane_jobs : 1))
  jobs_note="QZ_JOBS=$QZ_JOBS: $jobs + $lane_jobs jobs"
else
  jobs=$(nproc) lane_jobs=$(nproc)
  jobs_note="$jobs jobs in each stream"
fi

: > "$results"
rm -f "$running"/*
started=$(date +%s.%N)
lanes_pid='' stage_pid='' watcher=''

# Ends everything this run started: the keeper does, told before anything
# else is done here, and the command waits for it to end (see stop_run for
# how long it may take), starting nothing meanwhile: a program it started
# would carry the token, and the keeper's TERM would be reported here. Only
# when the keeper has gone does the command stop the run itself.
stop_everything() {
  local nothing
  # A foreground stage's own shell (which carries no token) first: all it
  # would still do is report on the terminal the programs the stop ends
  # ("Terminated"), and write a row the table does not read.
  [ -z "$stage_pid" ] || kill -KILL "$stage_pid"
  if [ -n "${keeper[1]:-}" ] && running "$keeper_pid"; then
    echo stop >&"${keeper[1]}"
    read -r -t 15 -u "${keeper[0]}" nothing
  else
    stop_run "$lanes_pid"
  fi
}
summary() {
  local status=$?
  # Stopping comes before any output, and no output can end this: a closed
  # terminal or pipe only makes the writes fail, and quietly (once the
  # output's reader has gone, the table goes nowhere). Nor does the shell
  # report here the programs the stop ends (the lanes' first one among
  # them).
  set +e
  trap '' PIPE INT TERM HUP
  exec 2> /dev/null
  # The table is of this moment: the rows written so far, and each stage
  # of either stream still running, as STOPPED (the row such a stage may
  # write as the stop below ends its programs is not read). The running
  # stages first: one that ends in between is then found in the rows.
  local stopped_at file cut_off=() began=() start rows
  stopped_at=$(date +%s.%N)
  for file in "$running"/*; do
    read -r start 2>/dev/null < "$file" || continue
    cut_off+=("${file##*/}") began+=("$start")
  done
  rows=$(cat "$results")
  stop_everything
  [ -z "$lanes_pid" ] || echo "stopped the lanes (log so far: $logs/lanes.log)"
  local total_cpu=0 name wall cpu failed note i
  echo
  printf '%-16s %9s %9s\n' stage "wall s" "CPU s"
  while IFS='|' read -r name wall cpu failed; do
    [ -n "$name" ] || continue
    for i in "${!cut_off[@]}"; do
      [ "${cut_off[i]}" != "$name" ] || unset 'cut_off[i]' 'began[i]'
    done
    case $failed in
      0) note='' ;;
      stopped) note='  STOPPED' ;;
      *) note='  FAILED' ;;
    esac
    printf '%-16s %9.0f %9.0f%s\n' "$name" "$wall" "$cpu" "$note"
    total_cpu=$(awk "BEGIN { print $total_cpu + $cpu }")
  done <<<"$rows"
  for i in "${!cut_off[@]}"; do
    printf '%-16s %9.0f %9s  STOPPED\n' "${cut_off[i]}" "$(awk "BEGIN { print $stopped_at - ${began[i]} }")" -
  done
  printf '%-16s %9.0f %9.0f   (%s; the two streams overlap)\n' total \
    "$(awk "BEGIN { print $(date +%s.%N) - $started }")" "$total_cpu" "$jobs_note"
  exit "$status"
}
trap summary EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
trap 'exit 141' PIPE

# A stage of the foreground stream, in the background: the shell waits for
# it with the wait builtin, which a signal interrupts, so that a TERM acts at
# once instead of when the stage ends. Its file under $running is written
# here, before it starts: a stop at any moment finds it.
run_stage() {  # name command...
  stage_begins "$1"
  (timed_stage "$@") &
  stage_pid=$!
  local status=0
  wait "$stage_pid" || status=$?
  stage_pid=''
  return "$status"
}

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
# The scripts' own tests (scripts.*) are the same whatever the build: the
# ThreadSanitizer build's tests (the first) run them, the others leave them
# out.
run_config() {  # name cmake-options...
  local skip=()
  [ "$1" == tsan ] || skip=(-E '^scripts[.]')
  run_stage "$1 build" build_config "$@"
  run_stage "$1 test" ctest --test-dir "build/$1" -j "$jobs" --output-on-failure --timeout 600 "${skip[@]}"
}
odr_check() {
  configure odr -DQZ_ODR_CHECK=ON -DQZ_WITH_CUDA=OFF -DBUILD_TESTING=OFF &&
    cmake --build build/odr -j "$jobs" --target qz_norvo
}

# A closed pipe is noticed only by a write, and this shell may write
# nothing for minutes (a silent stage, the wait for the lanes): when its
# output is a pipe, a watcher waits for the pipe's reader to go (poll shows
# an error on a pipe that has no reader left) and then sends this shell the
# PIPE a write would have brought. It needs python3, which the set-up
# installs: without it at first, the watcher starts after the set-up. It
# carries this run's token, so the stop ends it; it sends the signal
# itself, as a shell waiting for it would report on the terminal that the
# stop had ended it.
watch_output() {
  [ -z "$watcher" ] && [ -p /dev/stdout ] && command -v python3 > /dev/null || return 0
  python3 -c 'import os, select, signal, sys
p = select.poll()
p.register(1, 0)
p.poll()
os.kill(int(sys.argv[1]), signal.SIGPIPE)' $$ &
  watcher=$!
}

# Every privileged step of every stage, before the streams split.
watch_output
run_stage setup scripts/setup.sh
export QZ_SETUP_DONE=1
watch_output

echo "=== lanes (cross deps, cross, wine, aarch64) in the background: $logs/lanes.log"
# A session of their own, with no controlling terminal and no input: a
# prompt there fails at once instead of stopping the lanes (a background
# group that reads the terminal is stopped, and the wait below would never
# end). Its process group is the session, which a failure here stops.
# (Bash gives a command started with & no input anyway while job control
# is off, as it is in a script; the redirection says so and keeps it so.)
QZ_JOBS=$lane_jobs setsid bash "$self" --lanes < /dev/null > "$logs/lanes.log" 2>&1 &
lanes_pid=$!
tell_keeper "lanes $lanes_pid"
export QZ_JOBS=$jobs

run_stage odr odr_check
run_stage includes scripts/check_includes.sh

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
tell_keeper lanes
echo "=== lanes log ($logs/lanes.log)"
cat "$logs/lanes.log"
((lanes_status == 0)) || { echo "a lane failed (log above)"; exit 1; }
