#!/usr/bin/env bash
# The Wine lane's tree in the cache (scripts/lane_wine.sh, sourced), on
# made-up trees with stand-ins for Wine: no qemu, no Wine, no network.
# - a tree changed after it was made (a file rewritten, even with the same
#   bytes; replaced through a prefix's hard link; the same size with its
#   time put back; gone or added; a prefix that takes Wine's updates again)
#   is found, and what a run leaves in a prefix, or a copy that keeps
#   times, is not;
# - a changed tree is made again; trees no run uses are removed, a tree in
#   use (its lock held) or being made stays; a tree of a recipe whose runs
#   take no lock (1, 2) stays while a lane script of its recipe runs; what
#   clones of those recipes remove leaves the trees of this one;
# - a lane stopped with TERM leaves none of the Wine programs and servers
#   it started; with QZ_JOBS=1 the processors run one after the other;
#   either way nothing Wine writes outside its prefixes (server folders in
#   /tmp, desktop integration in the home) is left, also when TMPDIR is set;
# - a program's verdict goes by the exit code the launcher printed for it,
#   not by the status of a Unix process that Wine's server KILLed after the
#   program had ended; without the launcher's line, by the status.
# This machine's Wine itself is checked where the lane makes a tree.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v flock >/dev/null || { echo "skipped: needs util-linux's flock"; exit 0; }
t=$(mktemp -d) && [ -d "$t" ] || exit 1
cleanup() {
  local pid f
  for pid in $(cat "$t"/pids 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  # The made-up Wine's server folders of a run stopped half-way.
  for f in "$t"/run/*/prefix/wineserver; do
    [ ! -f "$f" ] || rm -rf "/tmp/$(cat "$f")"
  done
  rm -rf "$t"
}
trap cleanup EXIT
export QZ_CACHE_DIR=$t/cache QZ_JOBS=2
. "$root/scripts/lane_wine.sh" || { echo "FAIL: scripts/lane_wine.sh cannot be sourced"; exit 1; }
set +e
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- a made-up tree ---------------------------------------------------------------
# The packages' files (with their times in the past, as dpkg-deb leaves
# them), a view per processor whose prefix's system32 holds hard links to
# some of them and files of its own, stand-ins for Wine's programs, and the
# manifest, lock and mark the lane writes.
builtin=root/usr/lib/aarch64-linux-gnu/wine/aarch64-windows
fake_tree() {  # folder
  local d=$1 f name
  mkdir -p "$d/$builtin" "$d/root/usr/lib/wine" "$d/root/usr/share/wine"
  for f in notepad.exe ntdll.dll msxml3.dll foo.dll; do
    head -c 3000 /dev/urandom > "$d/$builtin/$f"
  done
  echo '[Version]' > "$d/root/usr/share/wine/wine.inf"
  # What both do as Debian's Wine does (seen on the real one): abort when
  # TMPDIR is set, whatever its value; make the server's folder in /tmp,
  # named in the prefix's 'wineserver' file (left behind); and, for a
  # program, run the menu builder, which makes empty desktop folders in the
  # home unless it is turned off.
  cat > "$d/root/usr/lib/wine/as-debian" <<'EOF'
[ -z "${TMPDIR+set}" ] || { echo "free(): invalid pointer" >&2; exit 134; }
[ -f "$WINEPREFIX/wineserver" ] || basename "$(mktemp -d /tmp/wine-XXXXXX)" > "$WINEPREFIX/wineserver"
mkdir -p "/tmp/$(cat "$WINEPREFIX/wineserver")/server-0-0"
EOF
  # wineq: the launcher runs the rest of its line as a program of its own,
  # which its stop ends, and prints the code; 'cmd.exe /c exit N' ends at
  # once with N; other programs either note when they run (FAKE=order) or
  # run until stopped, their pids noted.
  cat > "$d/root/usr/lib/wine/wineq" <<'EOF'
#!/bin/bash
. "$(dirname "$0")/as-debian"
[[ ${WINEDLLOVERRIDES:-} == *winemenubuilder.exe=d* ]] ||
  mkdir -p "${XDG_CONFIG_HOME:-$HOME/.config}/menus/applications-merged" \
    "${XDG_DATA_HOME:-$HOME/.local/share}"/{applications,desktop-directories,mime/packages}
if [ "$1" == qz_run_program.exe ]; then
  shift
  "$0" "$@" &
  child=$!
  trap 'kill -TERM $child 2>/dev/null; exit 143' TERM INT HUP
  wait $child
  code=$?
  printf 'qz_run_program: exit code %d (0x%08X)\r\n' $code $code >&2
  exit $code
fi
[ "$1" != cmd.exe ] || exit "${4:-0}"
view=$(basename "$(dirname "$WINEPREFIX")")
if [ "${FAKE:-}" == order ]; then
  echo "start $view" >> "$T/order"; sleep 0.05; echo "end $view" >> "$T/order"
  exit 0
fi
echo $$ >> "$T/pids"
exec sleep 300
EOF
  # wineserver: -p starts a server in a session of its own, as Wine's is.
  cat > "$d/root/usr/lib/wine/wineserver" <<'EOF'
#!/bin/bash
. "$(dirname "$0")/as-debian"
pidfile=$WINEPREFIX/server.pid
case $1 in
  -p) setsid sleep 300 < /dev/null > /dev/null 2>&1 &
      echo $! > "$pidfile"; echo $! >> "$T/pids" ;;
  -k) [ ! -f "$pidfile" ] || kill "$(cat "$pidfile")" 2>/dev/null; rm -f "$pidfile" ;;
  -w) ;;
esac
EOF
  chmod +x "$d/root/usr/lib/wine/wineq" "$d/root/usr/lib/wine/wineserver"
  for name in dotprod neon; do
    mkdir -p "$d/$name/proc" "$d/$name/sys/devices/system/cpu" "$d/$name/prefix/drive_c/windows/system32"
    echo cortex-a76 > "$d/$name/qemu-cpu"
    echo 0-3 > "$d/$name/sys/devices/system/cpu/online"
    echo 'Features : fp asimd' > "$d/$name/proc/cpuinfo"
    echo disable > "$d/$name/prefix/.update-timestamp"
    echo 'REGEDIT4' > "$d/$name/prefix/system.reg"
    for f in notepad.exe ntdll.dll foo.dll; do ln "$d/$builtin/$f" "$d/$name/prefix/drive_c/windows/system32/$f"; done
    head -c 2000 /dev/urandom > "$d/$name/prefix/drive_c/windows/system32/own.dll"
    : > "$d/$name/.lock"
  done
  find "$d" -exec touch -h -d @1000000000 {} +
  find "$d/root" -type f -exec chmod a-w {} +
  wine_manifest "$d" > "$d/.manifest"
  : > "$d/.lock"
  touch "$d/.done"
}
# Writes a file whatever its mode (the tree's are read-only; root ignores that).
overwrite() {  # file command...
  local f=$1
  shift
  chmod u+w "$f" && "$@" > "$f.new" && cat "$f.new" > "$f" && rm "$f.new" && chmod a-w "$f"
}
# Every byte changed, the size and time kept.
same_size_same_time() {  # file
  cp -p "$1" "$1.old" && overwrite "$1" tr '\000-\377' '\001-\377\000' < "$1.old" &&
    touch -r "$1.old" "$1" && rm -f "$1.old"
}
fake_tree "$t/pristine"

# --- what the check finds -----------------------------------------------------------
# name | what is done to a copy of the tree | whether the check must find it
# | what its report must name
checks=(
  "unchanged|:|no|"
  "copy that keeps times|cp -a tree copied && rm -rf tree && mv copied tree|no|"
  "a run's leftovers|echo x >> tree/dotprod/prefix/system.reg && mkdir -p tree/dotprod/prefix/drive_c/qz && echo x > tree/dotprod/prefix/drive_c/qz/test.exe && echo log > tree/neon/wineboot.log|no|"
  "same bytes written again|overwrite tree/$builtin/foo.dll cat tree/$builtin/foo.dll|yes|$builtin/foo.dll"
  "placeholder through a prefix's link|overwrite tree/dotprod/prefix/drive_c/windows/system32/notepad.exe echo placeholder|yes|$builtin/notepad.exe"
  "same size, time put back|same_size_same_time tree/$builtin/ntdll.dll|yes|$builtin/ntdll.dll"
  "file gone|rm -f tree/$builtin/msxml3.dll|yes|$builtin/msxml3.dll"
  "file added to system32|echo x > tree/neon/prefix/drive_c/windows/system32/new.dll|yes|neon/prefix/drive_c/windows/system32/new.dll"
  "prefix's own DLL changed|echo x >> tree/neon/prefix/drive_c/windows/system32/own.dll|yes|neon/prefix/drive_c/windows/system32/own.dll"
  "processor file changed|echo 0-7 > tree/dotprod/sys/devices/system/cpu/online|yes|dotprod/sys/devices/system/cpu/online"
  "updates taken again|echo 1700000000 > tree/dotprod/prefix/.update-timestamp|yes|dotprod/prefix/.update-timestamp"
)
for row in "${checks[@]}"; do
  IFS='|' read -r name action found names <<<"$row"
  rm -rf "$t/work" && mkdir "$t/work" && cp -a "$t/pristine" "$t/work/tree"
  (cd "$t/work" && eval "$action") || { fail "$name: could not set up the case"; continue; }
  out=$(wine_check "$t/work/tree" 2>&1)
  status=$?
  if [ "$found" == yes ]; then
    ((status != 0)) || fail "$name: not found"
    [ -z "$names" ] || grep -qF "$names" <<<"$out" || fail "$name: the report does not name $names: $out"
  else
    ((status == 0)) || fail "$name: found a change where there is none: $out"
  fi
done

# --- choosing, making again and removing trees ---------------------------------------
# apt, the package download and the boot are stand-ins: a 'made' tree is a
# made-up one, and each making is noted.
mkdir -p "$t/bin"
printf '#!/bin/sh\nexit 0\n' > "$t/bin/apt-get"
printf '#!/bin/sh\necho "  Candidate: 1:10.0-1"\n' > "$t/bin/apt-cache"
chmod +x "$t/bin/apt-get" "$t/bin/apt-cache"
PATH=$t/bin:$PATH
wine_apt() { mkdir -p "$t/apt"; echo "$t/apt/apt.conf"; }
wine_build() { fake_tree "$1" && echo "$1" >> "$t/made"; }
current=$wine_trees/r$wine_recipe.wine-1_10.0-1.libc6-1_10.0-1.libgcc-s1-1_10.0-1
# A run on a tree: the lock a run holds while it uses it, until killed.
hold() {  # tree
  (exec 9<"$1/.lock" && flock -s 9 && echo $BASHPID >> "$t/pids" && exec sleep 300) > /dev/null 2>&1 &
  local tries=0
  until [ -n "$(ps -o comm= -p $! 2>/dev/null | grep sleep)" ] || ((tries++ > 50)); do sleep 0.1; done
  echo $!
}
choose() {  # -> what setup_wine printed; the tree it chose in $t/chosen
  (setup_wine && echo "$wine" > "$t/chosen") 2>&1
}
reset() {
  rm -rf "$wine_base" "$t/made" "$t/chosen" && mkdir -p "$wine_trees"
}
# A lane script of the given recipe, running (as bash runs one: the script
# open), as an earlier clone's lane; its pid.
old_lane() {  # recipe
  mkdir -p "$t/clone$1/scripts"
  printf 'wine_recipe=%s\nwhile :; do sleep 0.2; done\n' "$1" > "$t/clone$1/scripts/lane_wine.sh"
  bash "$t/clone$1/scripts/lane_wine.sh" > /dev/null 2>&1 &
  local pid=$! tries=0
  echo "$pid" >> "$t/pids"
  until find /proc/$pid/fd -lname '*/lane_wine.sh' 2>/dev/null | grep -q . || ((tries++ > 50)); do
    sleep 0.1
  done
  echo "$pid"
}

# A sound tree of this recipe is used as it is; a tree of another recipe,
# and one whose making stopped (no .done), are removed unless in use.
reset
cp -a "$t/pristine" "$current"
cp -a "$t/pristine" "$wine_base/r1.old-unused"
cp -a "$t/pristine" "$wine_base/r1.old-in-use"
cp -a "$t/pristine" "$wine_trees/r$wine_recipe.stopped" && rm -f "$wine_trees/r$wine_recipe.stopped/.done"
cp -a "$t/pristine" "$wine_trees/r$wine_recipe.being-made" && rm -f "$wine_trees/r$wine_recipe.being-made/.done"
holder=$(hold "$wine_base/r1.old-in-use")
maker=$(hold "$wine_trees/r$wine_recipe.being-made")
out=$(choose)
[ "$(cat "$t/chosen" 2>/dev/null)" == "$current" ] || fail "the sound tree was not chosen: $out"
[ ! -e "$t/made" ] || fail "a tree was made although a sound one is there: $out"
[ ! -e "$wine_base/r1.old-unused" ] || fail "an unused tree of another recipe was kept"
[ ! -e "$wine_trees/r$wine_recipe.stopped" ] || fail "a tree whose making stopped was kept"
[ -f "$wine_base/r1.old-in-use/.done" ] || fail "a tree in use was removed"
[ -d "$wine_trees/r$wine_recipe.being-made" ] || fail "a tree being made was removed"
kill "$holder" "$maker"; wait "$holder" "$maker" 2>/dev/null
out=$(choose)
[ ! -e "$wine_base/r1.old-in-use" ] || fail "a tree no longer in use was kept"

# The clones of recipes 1 and 2 hold no lock: their trees stay while a lane
# script of their recipe runs (that of another recipe does not count), and
# go once none does. What such clones remove, and what those of recipe 3
# remove when unused (no lock held on them), leaves the trees of this one.
reset
cp -a "$t/pristine" "$current"
for old in r1.a r2.a r2.b r3.a; do cp -a "$t/pristine" "$wine_base/$old"; done
lane2=$(old_lane 2)
out=$(choose)
[ "$(cat "$t/chosen" 2>/dev/null)" == "$current" ] || fail "the sound tree was not chosen: $out"
[ -f "$wine_base/r2.a/.done" ] && [ -f "$wine_base/r2.b/.done" ] ||
  fail "a tree of recipe 2 was removed while a lane of recipe 2 runs"
[ ! -e "$wine_base/r1.a" ] || fail "a tree of recipe 1 was kept while only a lane of recipe 2 runs"
[ ! -e "$wine_base/r3.a" ] || fail "an unused tree of recipe 3 was kept"
kill "$lane2"
for ((tries = 0; tries < 50; tries++)); do [ -e "/proc/$lane2/fd/0" ] || break; sleep 0.1; done
out=$(choose)
[ ! -e "$wine_base/r2.a" ] && [ ! -e "$wine_base/r2.b" ] || fail "trees of recipe 2 were kept once no lane of theirs runs"
# What a clone of recipe 2 removes when it makes its tree, then one of
# recipe 3 (each tree it finds there that no run holds).
for other in "$wine_base"/r*.*; do rm -rf "$other"; done
for other in "$wine_base"/r*; do
  [ -d "$other" ] || continue
  qz_remove_unused "$other"
done
[ -f "$current/.done" ] || fail "clones of recipes 2 and 3 remove the trees of recipe $wine_recipe"

# A changed tree is said to be so and made again, under its own name once
# nobody uses it, beside it while somebody does.
reset
cp -a "$t/pristine" "$current"
overwrite "$current/dotprod/prefix/drive_c/windows/system32/notepad.exe" echo placeholder
holder=$(hold "$current")
out=$(choose)
grep -q "is not as it was made" <<<"$out" || fail "a changed tree was not reported: $out"
grep -qF "$builtin/notepad.exe" <<<"$out" || fail "the changed file is not named: $out"
[ "$(cat "$t/made" 2>/dev/null)" == "$current.2" ] ||
  fail "a changed tree in use was not made again beside it: $(cat "$t/made" 2>/dev/null)"
[ "$(cat "$t/chosen" 2>/dev/null)" == "$current.2" ] || fail "the new tree was not chosen"
[ -d "$current" ] && [ ! -e "$current/.done" ] ||
  fail "the changed tree in use is not kept, or still marked complete"
kill "$holder"; wait "$holder" 2>/dev/null
rm -f "$t/made"
out=$(choose)
[ ! -e "$t/made" ] && [ "$(cat "$t/chosen")" == "$current.2" ] || fail "the new tree was not used again: $out"
[ ! -e "$current" ] || fail "the changed tree was kept once unused"
overwrite "$current.2/$builtin/foo.dll" echo changed
out=$(choose)
[ "$(cat "$t/made" 2>/dev/null)" == "$current" ] && [ ! -e "$current.2" ] ||
  fail "a changed unused tree was not made again under its own name: $out"

# --- verdicts ------------------------------------------------------------------------
# name | the log (printf's format) | the launcher's status | the code taken |
# the verdict's first word | what else it must say
verdicts=(
  "passed|[  PASSED  ] 4 tests.\r\nqz_run_program: exit code 0 (0x00000000)\r\n|0|0|ok:|[ PASSED ] 4 tests."
  "passed, KILLed by Wine's server once ended|[  PASSED  ] 4 tests.\r\nqz_run_program: exit code 0 (0x00000000)\r\n|137|0|ok:|"
  "a case failed|[  FAILED  ] 1 test, listed below:\r\nqz_run_program: exit code 1 (0x00000001)\r\n|1|1|FAIL:|(exit 1)"
  "illegal instruction|[ RUN      ] A.B\r\nqz_run_program: exit code 3221225501 (0xC000001D)\r\n|29|3221225501|FAIL:|0xC000001D, an illegal instruction"
  "the program says the launcher's words|qz_run_program: exit code 0 (0x00000000)\r\n[  PASSED  ] 1 test.\r\nqz_run_program: exit code 3221225477 (0xC0000005)\r\n|5|3221225477|FAIL:|an access violation"
  "timed out, no line|[ RUN      ] A.B\r\n|124|124|FAIL:|(exit 124)"
  "launcher KILLed before its line|[  PASSED  ] 4 tests.\r\n|137|137|FAIL:|(exit 137)"
  "launcher stopped by an illegal instruction|[  PASSED  ] 4 tests.\r\n|29|29|FAIL:|0xC000001D"
  "code 0, no tests' summary|qz_run_program: exit code 0 (0x00000000)\r\n|0|0|FAIL:|(exit 0)"
)
for row in "${verdicts[@]}"; do
  IFS='|' read -r name log status want first says <<<"$row"
  # shellcheck disable=SC2059
  printf "$log" > "$t/verdict.log"
  code=$(wine_exit_code "$t/verdict.log" "$status")
  [ "$code" == "$want" ] || { fail "verdict, $name: took code $code, not $want"; continue; }
  out=$(wine_verdict cortex-a72 test_x "$t/verdict.log" "$code")
  [[ $out == "$first "* && $out == *"$says"* ]] ||
    fail "verdict, $name: said '$(head -1 <<<"$out")', not $first ... $says"
done

# --- stopping ------------------------------------------------------------------------
# The lane's run part on a made-up tree whose programs run until stopped:
# a TERM to the lane leaves none of them, nor the servers, within seconds.
# The lane runs with a TMPDIR and a home of its own, and no XDG folders set.
mkdir -p "$t/build/tests"
touch "$t/build/qz_norvo.dll" "$t/build/tests/test_windows.exe" "$t/build/tests/qz_run_program.exe"
export T=$t
printf '%s\n' ". '$root/scripts/lane_wine.sh'" lane_begin \
  "wine='$t/run' build='$t/build' logs='$t/logs'" run_processors > "$t/lane.sh"
lane_run() {  # jobs [FAKE]: in the background, its pid in $lane
  rm -rf "$t/run" "$t/home" "$t/tmp" && cp -a "$t/pristine" "$t/run" && mkdir "$t/home" "$t/tmp"
  QZ_JOBS=$1 FAKE=${2:-} HOME=$t/home TMPDIR=$t/tmp \
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME bash "$t/lane.sh" > "$t/lane.log" 2>&1 &
  lane=$!
}
# What Wine wrote outside its prefixes and the lane left (removed here once
# reported): in the home, in the lane's TMPDIR (its own folder there
# included), and the server folders in /tmp.
left_outside() {  # case
  local f
  for f in $(find "$t/home" "$t/tmp" -mindepth 1 -maxdepth 3) "$t"/run/*/prefix/wineserver; do
    [ "${f##*/}" != wineserver ] || { [ -f "$f" ] && f=/tmp/$(cat "$f") && [ -e "$f" ]; } || continue
    fail "$1: the lane left $f"
    [[ $f != /tmp/wine-* ]] || rm -rf "$f"
  done
}
: > "$t/pids"
lane_run 2
tries=0
# Both servers and both first programs up.
until (($(wc -l < "$t/pids") >= 4)) || ((tries++ > 100)); do sleep 0.1; done
(($(wc -l < "$t/pids") >= 4)) || fail "the made-up lane did not start its programs: $(cat "$t/lane.log")"
kill -TERM "$lane"
tries=0
while ((tries++ < 50)); do
  left=$(for pid in $(cat "$t/pids"); do kill -0 "$pid" 2>/dev/null && echo "$pid"; done)
  [ -n "$left" ] || break
  sleep 0.1
done
[ -z "$left" ] || fail "5 s after TERM these of the lane's processes still run: $(ps -o pid=,sid=,args= -p "$(paste -sd, <<<"$left")")"
wait "$lane" 2>/dev/null
left_outside "a lane stopped with TERM"

# QZ_JOBS=1: the two processors' programs one after the other.
: > "$t/order"
lane_run 1 order
wait "$lane"
[ "$(uniq < "$t/order" | wc -l)" -gt 4 ] ||
  fail "the processors' programs did not run: $(cat "$t/lane.log")"
[ "$(sed -n 's/^start //p' "$t/order" | uniq | wc -l)" == 2 ] ||
  fail "with QZ_JOBS=1 the processors' programs interleave: $(paste -sd ' ' < "$t/order")"
left_outside "a lane run to its end"

((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
echo "all Wine tree cases passed"
