#!/usr/bin/env bash
# The test command (scripts/test.sh) run for real, with a stand-in for every
# stage (QZ_STAGE_STUB), in a clone of its own so that its logs never mix
# with those of a test command that runs this test:
# - under a pseudo-terminal, a lane that reads the terminal fails at once,
#   and the command ends by itself with that failure and the table (a lane
#   that could wait on the terminal would stop the command for good);
# - QZ_JOBS caps the whole command: the two streams' shares add up to it;
# - a TERM while the lanes are stopped (SIGSTOP) still ends them.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v script >/dev/null && command -v setsid >/dev/null ||
  { echo "skipped: needs util-linux's script and setsid"; exit 0; }
work=$(mktemp -d)
cleanup() {
  # Whatever a failed case left behind: the groups the stand-ins ran in.
  local group
  for group in $(sort -u "$work"/groups 2>/dev/null); do
    ((group != $(ps -o pgid= -p $$))) || continue
    kill -CONT -- -"$group" 2>/dev/null
    kill -KILL -- -"$group" 2>/dev/null
  done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/clone/scripts"
cp "$root/scripts/test.sh" "$work/clone/scripts/"
cat > "$work/stage" <<'EOF'
#!/usr/bin/env bash
# $1: the stage's name; CASE: what the lanes do.
echo "$(ps -o pgid= -p $$)" >> "$WORK/groups"
echo "$1|${QZ_JOBS:-}" >> "$WORK/jobs"
case "$CASE:$1" in
  tty:aarch64)
    echo "reading the terminal"
    read -r line < /dev/tty || { echo "no terminal to read"; exit 7; }
    echo "read [$line]" ;;
  stop:cross\ deps)
    echo "$$ $(ps -o pgid= -p $$)" > "$WORK/lane"
    exec sleep 600 ;;
  stop:asan\ test)
    touch "$WORK/foreground-done" ;;
esac
EOF
chmod +x "$work/stage"
export QZ_STAGE_STUB=$work/stage WORK=$work
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The stage's line in the table at the end (a terminal ends lines with CR LF).
table_row() { tr -d '\r' < "$work/out" | grep -E "^$1 +[0-9]+ +[0-9]+" | tail -1; }
# Whether a process runs (a zombie has ended; it waits for its parent).
running() {
  local s
  read -r s 2>/dev/null < /proc/"$1"/stat && s=${s##*) } && [ "${s%% *}" != Z ]
}

# --- a lane that reads the terminal, under a pseudo-terminal ---------------------
status=0
CASE=tty QZ_JOBS=5 timeout 60 script -qec "bash $work/clone/scripts/test.sh" /dev/null \
  < /dev/null > "$work/out" 2>&1 || status=$?
if ((status == 124)); then
  fail "a lane reading the terminal: the command did not end within 60 s"
  tail -20 "$work/out" | sed 's/^/    /'
else
  ((status != 0)) || fail "a lane reading the terminal: the command exited with 0"
  grep -q "no terminal to read" "$work/out" ||
    fail "a lane reading the terminal: its own failure is not in the output"
  [[ $(table_row aarch64) == *FAILED ]] || fail "a lane reading the terminal: no failed aarch64 row in the table"
  [[ $(table_row "asan test") != *FAILED ]] || fail "a lane reading the terminal: the foreground row is missing or failed"
  grep -q "a lane failed" "$work/out" || fail "a lane reading the terminal: no final verdict"
fi
((failures)) || echo "ok: a lane reading the terminal fails at once, the table printed"
# QZ_JOBS=5: a foreground stage and a lane each get a share, together 5.
fore=$(sed -n 's/^odr|//p' "$work/jobs" | head -1)
lane=$(sed -n 's/^cross deps|//p' "$work/jobs" | head -1)
if [[ $fore =~ ^[0-9]+$ && $lane =~ ^[0-9]+$ ]] && ((fore >= 1 && lane >= 1 && fore + lane == 5)); then
  echo "ok: QZ_JOBS=5 shared as $fore + $lane"
else
  fail "QZ_JOBS=5: the foreground got [$fore] jobs and the lanes [$lane]"
fi

# --- TERM while the lanes are stopped --------------------------------------------
before=$failures
rm -f "$work/lane" "$work/foreground-done"
# A session of its own, as under a terminal (and cleanup kills its groups).
CASE=stop setsid bash "$work/clone/scripts/test.sh" > "$work/out" 2>&1 &
command_pid=$!
for ((i = 0; i < 300; i++)); do
  [ -f "$work/lane" ] && [ -f "$work/foreground-done" ] && break
  sleep 0.1
done
read -r lane_pid lane_group < "$work/lane" 2>/dev/null
if [ -z "${lane_group:-}" ]; then
  fail "stopped lanes: the lane did not start"
else
  kill -STOP -- -"$lane_group"
  sleep 0.5  # the foreground is waiting for the lanes by now
  kill -TERM "$command_pid"
  for ((i = 0; i < 300; i++)); do kill -0 "$command_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$command_pid" 2>/dev/null; then
    fail "stopped lanes: the command still runs 30 s after a TERM"
    kill -KILL "$command_pid"
  else
    wait "$command_pid"
    status=$?
    ((status == 143)) || fail "stopped lanes: the command exited with $status, not 143"
    ! running "$lane_pid" || fail "stopped lanes: the lane's process still runs"
    grep -q "^total " "$work/out" || fail "stopped lanes: no table"
  fi
fi
((failures > before)) || echo "ok: a TERM ends stopped lanes"
((failures == 0))
