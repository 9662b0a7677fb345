#!/usr/bin/env bash
# The test command (scripts/test.sh) run for real under a pseudo-terminal,
# with a stand-in for every stage (QZ_STAGE_STUB), in a clone of its own so
# that its logs never mix with those of a test command that runs this test.
# The terminal's input stays open and silent, as a user's terminal does:
# - lanes that read their input or the terminal fail at once, and the
#   command ends by itself with those failures and the table;
# - QZ_JOBS caps the whole command: the two streams' shares add up to it;
# - however the command is stopped (Ctrl-C, a TERM during a long foreground
#   stage or during the set-up, Ctrl-C with its output through tee, its
#   output pipe closing while every stage is silent, the terminal closing,
#   a failing stage) or killed (KILL while both streams run; a TERM through
#   'script', which KILLs it 2 s later, in the middle of its stop), nothing
#   it started is alive 10 s later: not the lanes (one of them suspended),
#   not a daemon that left for a session of its own and ignores TERM, not a
#   program under timeout (a process group of its own). The suspended
#   lane's own TERM trap must have run. The ways that end or kill the
#   command from outside are tried again, several times, under load (busy
#   loops, one a processor);
# - a command that ends by itself leaves nothing running;
# - its output's reader leaving early (| head -n 5) ends it at once, and
#   neither that nor a failing stage with its output through a pipe puts
#   anything on its standard error;
# - where the table can be read, each stage that was running when the
#   command stopped, in the foreground and in the lanes, has one row there,
#   STOPPED (a failed one FAILED).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# env --default-signal needs coreutils 8.31 or later.
for tool in script setsid timeout mkfifo; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 0; }
done
work=$(mktemp -d)
# Every process of a case, found as test.sh finds its own: by an
# environment variable they all inherit (this script's own environment,
# read from /proc, was fixed before it was set).
export WORK=$work
ours() {
  local file
  for file in $(env -u WORK grep -lsz "^WORK=$work\$" /proc/[0-9]*/environ); do
    file=${file#/proc/} && echo "${file%/environ}"
  done
}
load=()
cleanup() {
  exec 3>&- 2>/dev/null
  ((${#load[@]} == 0)) || kill "${load[@]}" 2>/dev/null
  local pids
  pids=$(ours)
  [ -z "$pids" ] || kill -CONT $pids 2>/dev/null
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/clone/scripts"
cp "$root/scripts/test.sh" "$root/scripts/apt_archive.sh" "$work/clone/scripts/"
# What reads the command's output in the pipe case: nothing, until the
# test stops the command by closing the pipe.
printf '#!/bin/sh\nuntil [ -e "$WORK/stopped" ]; do sleep 0.1; done\n' > "$work/reader"
chmod +x "$work/reader"
cat > "$work/stage" <<'EOF'
#!/usr/bin/env bash
# $1: the stage's name; CASE: what the stages do.
echo "$1|${QZ_JOBS:-}" >> "$WORK/jobs"
echo "$1|${APT_CONFIG:-}" >> "$WORK/apt_config"
case "$CASE:$1" in
  head:setup)
    # With the command's own lines, the fifth is the foreground's next stage.
    echo "set up" ;;
  tty:cross\ deps)
    echo "reading the input"
    read -r line || { echo "no input to read"; exit 6; }
    echo "read [$line]" ;;
  tty:aarch64)
    echo "reading the terminal"
    read -r line < /dev/tty || { echo "no terminal to read"; exit 7; }
    echo "read [$line]" ;;
  stop:cross\ deps | fail:cross\ deps)
    # A daemon in a session of its own that ignores TERM, as a server may.
    setsid -f bash -c 'trap "" TERM HUP INT; echo $$ > "$WORK/daemon"; exec sleep 600' \
      < /dev/null > /dev/null 2>&1 ;;
  stop:cross | fail:cross)
    # A program under timeout, which moves to a process group of its own;
    # then this lane waits, and is suspended by the test.
    timeout 600 sleep 600 < /dev/null > /dev/null 2>&1 &
    echo "$!" > "$WORK/timeout"
    trap 'echo cleanly > "$WORK/lane-term"; exit 143' TERM
    sleep 600 &
    echo "$$ $(ps -o pgid= -p $$)" > "$WORK/lane"
    wait ;;
  stop:odr | fail:odr | setup:setup | head:odr)
    # The command's own process: the outermost of the shells above this
    # stand-in that run test.sh (the others are its subshells). The command
    # may be stopping already (the reader of its output gone): a process
    # that has ended ends the walk.
    pid=$PPID
    while parent=$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ') && [ -n "$parent" ] &&
          [ "$(ps -o args= -p "$parent" 2>/dev/null)" == "$(ps -o args= -p "$pid" 2>/dev/null)" ]; do
      pid=$parent
    done
    echo "$pid" > "$WORK/command"
    if [ "$CASE" == fail ]; then
      for ((i = 0; i < 100; i++)); do [ -f "$WORK/stopped" ] && break; sleep 0.1; done
      exit 3
    fi
    # As a build tool does, it ends by itself on Ctrl-C, with a status of
    # its own.
    trap 'exit 2' INT
    sleep 600 &
    wait ;;
esac
EOF
chmod +x "$work/stage"
export QZ_STAGE_STUB=$work/stage
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The stage's line in the table at the end (a terminal ends lines with CR LF).
table_row() { tr -d '\r' < "$work/out" | grep -E "^$1 +[0-9]+ +[0-9-]+" | tail -1; }
# Checks that each stage named has one row in the table, ending as said.
check_rows() {  # case stage=STOPPED|FAILED...
  local name=$1 want stage rows
  shift
  for want; do
    stage=${want%=*}
    rows=$(tr -d '\r' < "$work/out" | grep -E "^$stage +[0-9]+ +[0-9-]+")
    [ "$(grep -c . <<<"$rows")" == 1 ] && [[ $rows == *" ${want#*=}" ]] ||
      fail "$name: the $stage row is not one ${want#*=} row: [$(paste -sd '|' <<<"$rows")]"
  done
}
running() {
  local s
  read -r s 2>/dev/null < /proc/"$1"/stat && s=${s##*) } && [ "${s%% *}" != Z ]
}
wait_for() {  # tenths file...
  local tries=$1 file missing
  shift
  for ((; tries > 0; tries--)); do
    missing=0
    for file; do [ -f "$file" ] || missing=1; done
    ((missing)) || return 0
    sleep 0.1
  done
  return 1
}
# Waits up to $1 tenths of a second for every process of the case to end;
# fails, naming what is left, when some are not.
all_gone() {  # tenths case-name what
  local tries=$1 left
  for ((; tries > 0; tries--)); do
    left=$(ours)
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  fail "$2: $3: $(ps -o pid=,pgid=,sid=,stat=,args= -p "$(echo $left | tr ' ' ,)" | sed 's/^/[/; s/$/]/' | tr '\n' ' ')"
}
# What a failed case left would fail the next ones too.
end_case() {
  local left
  left=$(ours)
  [ -z "$left" ] || { kill -CONT $left; kill -KILL $left; } 2>/dev/null
}

# Starts the command under a pseudo-terminal whose input (fd 3 here) stays
# open; COMMAND is what the terminal's shell runs.
start() {  # case command
  rm -f "$work"/{jobs,apt_config,daemon,timeout,lane,lane-term,command,stopped,out,tee.out,status}
  rm -f "$work/input" && mkfifo "$work/input"
  # As a user's shell starts it: in the background here, where Ctrl-C would
  # be ignored from the start.
  CASE=$1 env --default-signal=INT,QUIT script -qec "$2" /dev/null < "$work/input" > "$work/out" 2>&1 &
  script_pid=$!
  exec 3> "$work/input"
}
# Waits for the terminal to end; its status in $status (124: not in time).
finish() {  # tenths
  local tries=$1
  status=124
  for ((; tries > 0; tries--)); do
    running "$script_pid" || break
    sleep 0.1
  done
  if running "$script_pid"; then
    kill -KILL "$script_pid"
  fi
  wait "$script_pid" 2>/dev/null && status=0 || status=$?
  ((tries > 0)) || status=124
  exec 3>&-
}
command_line="bash $work/clone/scripts/test.sh"

# --- lanes that read their input and the terminal ---------------------------------
# Started from another folder, with a relative APT_CONFIG: the lanes, which
# run apt from folders of their own, get it whole.
: > "$work/my apt.conf"
QZ_JOBS=5 start tty "cd '$work' && APT_CONFIG='my apt.conf' $command_line"
finish 600
before=$failures
if ((status == 124)); then
  fail "lanes reading the terminal: the command did not end within 60 s"
  tail -20 "$work/out" | sed 's/^/    /'
else
  ((status != 0)) || fail "lanes reading the terminal: the command exited with 0"
  grep -q "no input to read" "$work/out" || fail "a lane reading its input: its own failure is not in the output"
  grep -q "no terminal to read" "$work/out" ||
    fail "a lane reading the terminal: its own failure is not in the output"
  [[ $(table_row aarch64) == *FAILED ]] || fail "lanes reading the terminal: no failed aarch64 row in the table"
  [[ $(table_row "asan test") != *FAILED ]] || fail "lanes reading the terminal: the foreground row is missing or failed"
  grep -q "a lane failed" "$work/out" || fail "lanes reading the terminal: no final verdict"
  # The command waits for its keeper: all is gone as it ends.
  all_gone 10 "lanes reading the terminal" "left running"
  end_case
fi
((failures > before)) || echo "ok: lanes reading their input or the terminal fail at once, the table printed"
# QZ_JOBS=5: a foreground stage and a lane each get a share, together 5.
fore=$(sed -n 's/^odr|//p' "$work/jobs" | head -1)
lane=$(sed -n 's/^cross deps|//p' "$work/jobs" | head -1)
if [[ $fore =~ ^[0-9]+$ && $lane =~ ^[0-9]+$ ]] && ((fore >= 1 && lane >= 1 && fore + lane == 5)); then
  echo "ok: QZ_JOBS=5 shared as $fore + $lane"
else
  fail "QZ_JOBS=5: the foreground got [$fore] jobs and the lanes [$lane]"
fi

config=$(sed -n 's/^aarch64|//p' "$work/apt_config" | head -1)
if [ "$config" == "$work/my apt.conf" ]; then
  echo "ok: a relative APT_CONFIG reaches the lanes whole"
else
  fail "a relative APT_CONFIG reached the lanes as [$config], not [$work/my apt.conf]"
fi

# --- each way of stopping ----------------------------------------------------------
# name ; command the terminal runs ; what the stand-ins do (stop: a long
# foreground stage and a suspended lane; fail: the same, the foreground one
# failing at once when stopped; setup: a long set-up) ; how it is stopped ;
# status expected ('' any but 0, '*' any: 'script' may report 0 for a
# command it KILLed) ; rows the table must show ('' where it cannot be read)
hangup="the terminal closing;$command_line;stop;hangup;;"
# The stop waits 2 s for the daemon that ignores TERM: 'script' KILLs the
# command while the run is still being stopped.
script_term="TERM through 'script', which KILLs the command 2 s later;$command_line;stop;script-term;*;"
killed="the command KILLed while both streams run;$command_line;stop;kill;137;"
cases=(
  "Ctrl-C;$command_line;stop;ctrl-c;130;odr=STOPPED cross=STOPPED"
  # The command itself held up (stopped: the terminal's shell waits for it,
  # which 'script' would notice were the command its own child) while the
  # foreground stage ends and writes its row: that row too must say STOPPED.
  "Ctrl-C, the stage ending before the command acts on it;$command_line || exit \$?;stop;ctrl-c-late;130;odr=STOPPED cross=STOPPED"
  "TERM to the command during a long foreground stage;$command_line;stop;term;143;odr=STOPPED cross=STOPPED"
  "TERM to the command during the set-up;$command_line;setup;term;143;setup=STOPPED"
  "Ctrl-C with the output through tee;$command_line 2>&1 | tee $work/tee.out;stop;ctrl-c;;"
  # The status of the command itself, not of what reads it.
  "the output pipe closing while every stage is silent;($command_line || echo \$? > $work/status) | $work/reader;stop;pipe;141;"
  "$hangup"
  "$script_term"
  "$killed"
  "a failing stage;$command_line;fail;none;3;odr=FAILED cross=STOPPED"
)
try() {  # case [note]
  local name shell way how expected rows files pids lane_pid lane_group stopped ended i gone
  IFS=';' read -r name shell way how expected rows <<<"$1"
  name+=${2:+ ($2)}
  local before=$failures
  start "$way" "$shell"
  files=("$work/command")
  [ "$way" == setup ] || files+=("$work/daemon" "$work/timeout" "$work/lane")
  if ! wait_for 300 "${files[@]}"; then
    fail "$name: the stages did not start"
    finish 10
    return
  fi
  pids=$(cat "$work/command")
  if [ "$way" != setup ]; then
    read -r lane_pid lane_group < "$work/lane"
    kill -STOP -- -"$lane_group"
    pids="$pids $(cat "$work/daemon" "$work/timeout") $lane_pid"
  fi
  sleep 0.3
  stopped=$(date +%s%N)
  case $how in
    ctrl-c) printf '\003' >&3 ;;
    ctrl-c-late)
      kill -STOP "$(cat "$work/command")"
      printf '\003' >&3
      for ((i = 0; i < 50; i++)); do
        ! grep -q '^odr|' "$work/clone/build/logs/stages" || break
        sleep 0.1
      done
      kill -CONT "$(cat "$work/command")" ;;
    term) kill -TERM "$(cat "$work/command")" ;;
    hangup) kill -KILL "$script_pid" ;;
    script-term) kill -TERM "$script_pid" ;;
    kill) kill -KILL "$(cat "$work/command")" ;;
  esac
  touch "$work/stopped"
  finish 100
  ended=$((($(date +%s%N) - stopped) / 1000000))
  if [ "$how" == term ] && ((status == 124 || ended > 8000)); then
    fail "$name: the command ended $ended ms after the TERM (status $status)"
  fi
  [ ! -f "$work/status" ] || status=$(cat "$work/status")
  case $expected in
    '') ((status != 0)) || fail "$name: status 0" ;;
    '*') ;;
    *) ((status == expected)) || fail "$name: status $status, not $expected" ;;
  esac
  all_gone 100 "$name" "still running 10 s later"
  gone=$((($(date +%s%N) - stopped) / 1000000))
  for pid in $pids; do
    ! running "$pid" || fail "$name: process $pid ($(tr '\0' ' ' < /proc/"$pid"/cmdline)) still runs"
  done
  [ "$way" == setup ] || [ -f "$work/lane-term" ] || fail "$name: the suspended lane's TERM trap did not run"
  if [ -n "$rows" ]; then
    if tr -d '\r' < "$work/out" | grep -q "^total "; then
      check_rows "$name" $rows
    else
      fail "$name: no table"
      tail -20 "$work/out" | sed 's/^/    /'
    fi
  fi
  local times="all gone after $gone ms"
  [ ! -f "$work/lane-term" ] ||
    times="the lane's trap ran after $((($(date -r "$work/lane-term" +%s%N) - stopped) / 1000000)) ms, $times"
  ((failures > before)) ||
    echo "ok: $name ends everything within 10 s${rows:+, the table showing $rows} ($times)"
  end_case
}
for c in "${cases[@]}"; do try "$c"; done

# --- nothing on standard error ------------------------------------------------------
# name ; command the terminal runs (its standard error to a file) ; what the
# stand-ins do (head: as stop, with a line from the set-up, so that the
# fifth line is the foreground's next stage) ; lines of output expected
quiet=(
  "| head -n 5;$command_line 2> $work/err | head -n 5;head;5"
  # The pipe watcher ended by the stop while the pipe's reader stays.
  "a failing stage, the output through cat;$command_line 2> $work/err | cat;fail;"
)
for c in "${quiet[@]}"; do
  IFS=';' read -r name shell way lines <<<"$c"
  before=$failures
  start "$way" "$shell"
  [ "$way" != fail ] || ! wait_for 300 "$work/command" || touch "$work/stopped"
  finish 100
  ((status != 124)) || fail "$name: the command did not end within 10 s"
  read -r n < <(tr -d '\r' < "$work/out" | grep -c .)
  [ -z "$lines" ] || ((n == lines)) || fail "$name: $n lines of output, not $lines"
  [ ! -s "$work/err" ] || fail "$name: on standard error: [$(paste -sd '|' "$work/err")]"
  all_gone 100 "$name" "still running 10 s later"
  ((failures > before)) || echo "ok: $name: it ends at once, with nothing on its standard error"
  end_case
done

# --- under load ----------------------------------------------------------------------
# Busy loops, one a processor, at most 90 s each: the stop's every step
# takes longer, as on a machine busy with builds.
for ((i = 0; i < $(nproc); i++)); do
  env -u WORK timeout 90 bash -c 'while :; do :; done' &
  load+=($!)
done
for round in 1 2 3 4; do try "$hangup" "under load, $round of 4"; done
try "$script_term" "under load"
try "$killed" "under load"
kill "${load[@]}" 2>/dev/null
wait "${load[@]}" 2>/dev/null
load=()
((failures == 0))
