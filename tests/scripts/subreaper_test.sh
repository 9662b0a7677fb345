#!/usr/bin/env bash
# scripts/subreaper.py, which the test command runs the Windows lane
# through:
# - a program its command starts through a double fork (as Wine starts
#   every program) is reaped by it, so the program's CPU time counts among
#   its children's; without it, that time is lost (checked too, so that the
#   case shows what it claims);
# - it exits as its command did (a code, a signal), and a TERM to the
#   command's process group ends the command through its trap while it
#   waits and passes on the trap's status;
# - a command that cannot run gives 127 and says so.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
reaper=$root/scripts/subreaper.py
t=$(mktemp -d) && [ -d "$t" ] || exit 1
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- CPU time of an orphan ------------------------------------------------------
# The orphan burns CPU, then writes its own CPU time and its pid; the
# command waits until it has gone. The measure is what the runner's
# children used, as the test command's table counts it.
cat > "$t/orphan.py" <<'EOF'
import os, sys
total = 0
for i in range(12_000_000):
    total += i
t = os.times()
with open(sys.argv[1] + ".new", "w") as f:
    f.write(f"{os.getpid()} {t.user + t.system}\n")
os.rename(sys.argv[1] + ".new", sys.argv[1])
EOF
cat > "$t/command.sh" <<'EOF'
rm -f "$1"
( python3 "$2" "$1" & )
until [ -f "$1" ]; do sleep 0.05; done
read -r pid _ < "$1"
while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
EOF
cat > "$t/measure.py" <<'EOF'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime)
EOF
accounted() {  # [runner...]: the CPU the runner's children used, and the orphan's own
  local used
  used=$(python3 "$t/measure.py" "$@" bash "$t/command.sh" "$t/cpu" "$t/orphan.py") || return 1
  echo "$used $(cut -d' ' -f2 "$t/cpu")"
}
read -r with own < <(accounted python3 "$reaper") || fail "the runner with an orphan did not run"
awk -v a="${with:-0}" -v o="${own:-1}" 'BEGIN { exit !(a >= 0.9 * o) }' ||
  fail "through subreaper.py the orphan's ${own:-?} s of CPU are not counted (${with:-?} s)"
read -r without own < <(accounted) || fail "the runner without subreaper.py did not run"
awk -v a="${without:-1}" -v o="${own:-1}" 'BEGIN { exit !(a < 0.5 * o) }' ||
  fail "without subreaper.py the orphan's time counts anyway (${without:-?} of ${own:-?} s): the case shows nothing"

# --- exit statuses -----------------------------------------------------------------
# command | the status wanted
statuses=(
  "exit 0|0"
  "exit 3|3"
  "kill -TERM \$\$|143"
  "kill -KILL \$\$|137"
  "kill -PIPE \$\$|141"
)
for row in "${statuses[@]}"; do
  IFS='|' read -r command want <<<"$row"
  python3 "$reaper" bash -c "$command" 2> /dev/null
  got=$?
  [ "$got" == "$want" ] || fail "'$command': exit $got, not $want"
done

# A TERM to the group while the command waits: its trap's status.
setsid python3 "$reaper" bash -c 'trap "sleep 0.2; exit 42" TERM; echo up > "$1"; sleep 30 & wait' _ "$t/up" &
pid=$!
tries=0
until [ -s "$t/up" ] || ((tries++ > 100)); do sleep 0.05; done
kill -TERM -- "-$pid" 2>/dev/null || fail "the group of a run through subreaper.py was not found"
wait "$pid"
got=$?
[ "$got" == 42 ] || fail "a TERM to the group: exit $got, not the command's 42 after its trap"

# --- a command that cannot run -----------------------------------------------------
out=$(python3 "$reaper" "$t/no such program" 2>&1)
got=$?
[ "$got" == 127 ] && [[ $out == *"cannot run $t/no such program"* ]] ||
  fail "a missing command: exit $got, '$out'"

((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
echo "all subreaper cases passed"
