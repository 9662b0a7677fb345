#!/usr/bin/env bash
# A user who is not root runs the scripts and their tests from a terminal:
# nothing may stop at a question there. rm asks before it removes a
# read-only file when its input is a terminal and the user is not root
# (root, and the test command's stages, which have no input, never see it).
# - every rm in scripts/ is told not to ask (-f);
# - the tests of the cache's trees, which make read-only files, run to their
#   end as a user who is not root with a terminal for their input (the
#   clone copied where that user can read it).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each command that is rm (at the start of a line, after ; & | ( { or a
# keyword) and has no option with f.
rm_command='(^|[;&|({!]|then|do|else)[[:space:]]*rm([[:space:]]|$)'
forced='(^|[;&|({!]|then|do|else)[[:space:]]*rm[[:space:]]+(-[a-zA-Z]*f|--force)'
for file in "$root"/scripts/*.sh; do
  while IFS= read -r line; do
    [[ $line =~ $rm_command ]] && ! [[ $line =~ $forced ]] || continue
    fail "an rm that asks on a read-only file in a terminal: ${file#"$root"/}: $line"
  done < "$file"
done

for tool in script timeout mkfifo; do
  command -v "$tool" > /dev/null || { echo "skipped the terminal runs: needs $tool"; exit $((failures ? 1 : 0)); }
done
run_as=()
if ((EUID == 0)); then
  command -v setpriv > /dev/null || { echo "skipped the terminal runs: needs setpriv"; exit $((failures ? 1 : 0)); }
  run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
t=$(mktemp -d) && [ -d "$t" ] || exit 1
trap 'rm -rf "$t"' EXIT
chmod 755 "$t"
# The runs' home and temporary folder are here: what a run stopped by the
# timeout leaves goes with this test's folder.
mkdir -p "$t/clone/tests" "$t/home" "$t/tmp"
cp -r "$root/scripts" "$root/cmake" "$t/clone/"
cp -r "$root/tests/scripts" "$t/clone/tests/"
chmod -R a+rX "$t/clone"
((EUID != 0)) || chown 65534:65534 "$t/home" "$t/tmp"
# A terminal that nobody types into (its input a pipe that stays open and
# empty): a question waits until the timeout.
mkfifo "$t/typed"
exec {typed}<> "$t/typed"
for test in wine_tree_test.sh cache_trees_test.sh; do
  HOME=$t/home TMPDIR=$t/tmp timeout -k 5 100 "${run_as[@]}" script -qec "bash $t/clone/tests/scripts/$test" /dev/null \
    < "$t/typed" > "$t/out" 2>&1
  status=$?
  ((status == 0)) ||
    fail "$test as a user who is not root in a terminal (status $status): $(tr -d '\r' < "$t/out" | tail -5)"
done
((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
echo "all terminal cases passed"
