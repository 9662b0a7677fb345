# Sourced by the lane scripts. Everything a lane builds or fetches once per
# machine (cross toolchains, dependency builds, emulator sysroots) lives under
# one root outside the clone, writable by the user who runs the tests:
# $QZ_CACHE_DIR, else $XDG_CACHE_HOME/qz_norvo, else ~/.cache/qz_norvo.
qz_cache_root=${QZ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qz_norvo}
mkdir -p "$qz_cache_root"

# Several clones may use one cache root at once. The rules every tree under
# it keeps (the Wine lane's, the aarch64 sysroot, the cross dependencies):
# - a tree is made in a folder of the run's own (its scratch) and moved to
#   its name only when complete and only if no tree has that name yet: the
#   first one stays, a later one is thrown away;
# - a run holds a shared lock on the .lock of the tree it uses (and of the
#   scratch it makes) until its last process ends;
# - trees are chosen, moved into place and removed only under the lock of
#   their folder (qz_guard), held briefly; a tree is removed only under an
#   exclusive lock on its .lock (qz_remove_unused), so a tree in use, or
#   one being made, stays.

# qz_guard FILE WHAT takes the exclusive lock on FILE (qz_guard_fd), saying
# what it waits for when another run holds it, and gives up after 10 minutes.
qz_guard() {
  exec {qz_guard_fd}>>"$1"
  flock -n "$qz_guard_fd" && return 0
  echo "$2: waiting for another run to let go of $1" >&2
  flock -w 600 "$qz_guard_fd" ||
    { echo "$2: another run has held $1 for 10 minutes" >&2; exit 1; }
}
qz_unguard() { exec {qz_guard_fd}>&-; }

# qz_hold TREE takes a shared lock on TREE/.lock for the rest of the run
# (every process the run starts inherits it); its descriptor in qz_hold_fd.
qz_hold() {
  [ -e "$1/.lock" ] || : >> "$1/.lock"
  exec {qz_hold_fd}<"$1/.lock"
  flock -s "$qz_hold_fd"
}

# qz_remove_unused TREE removes TREE unless a run uses it or is making it
# (holds its lock); fails when the tree stays.
qz_remove_unused() {
  local fd kept=1
  [ -e "$1/.lock" ] || : >> "$1/.lock"
  exec {fd}<"$1/.lock"
  if flock -n -x "$fd"; then
    # Never a complete-looking tree with files missing.
    rm -f "$1/.done"
    rm -rf "$1" && kept=0
  fi
  exec {fd}>&-
  return "$kept"
}

# qz_put_in_place SCRATCH TREE (under the guard) moves the complete SCRATCH
# to TREE unless a complete tree (with its .done) is there, which is kept;
# SCRATCH then goes. What has the name without a .done was left by a run
# that stopped half-way (or by an earlier version, which made trees in
# place) and is removed unless in use. Fails when TREE is still not
# complete.
qz_put_in_place() {
  if [ ! -f "$2/.done" ]; then
    if [ -e "$2" ] || [ -L "$2" ]; then qz_remove_unused "$2" || return 1; fi
    mv -T "$1" "$2" || return 1
  fi
  rm -rf "$1"
  [ -f "$2/.done" ]
}

# qz_scratch GUARD WHAT TREE makes a new scratch folder for TREE beside it
# (TREE.XXXXXX.partial), held by this run (hence no subshell): its path in
# qz_scratch_dir. The scratch folders that runs killed outright left beside
# TREE (no trap of theirs ran) go first, unless in use. GUARD is the lock of
# TREE's folder, WHAT names the tree in messages.
qz_scratch() {
  qz_guard "$1" "$2"
  local old
  for old in "$3".*.partial; do
    [ ! -d "$old" ] || qz_remove_unused "$old" || true
  done
  qz_scratch_dir=$(mktemp -d "$3.XXXXXX.partial")
  qz_hold "$qz_scratch_dir"
  qz_unguard
}

# qz_finish GUARD WHAT MADE TREE marks the complete MADE (the scratch, or a
# folder in it) done and puts it in place as TREE (qz_put_in_place), or says
# why not and exits. Returns under the guard.
qz_finish() {
  [ -e "$3/.lock" ] || : >> "$3/.lock"
  touch "$3/.done"
  qz_guard "$1" "$2"
  qz_put_in_place "$3" "$4" ||
    { echo "cannot put $2 in place at $4: another run keeps a half-made one there" >&2; exit 1; }
}

# qz_lane_runs SCRIPT VARIABLE VALUE: whether a lane script (scripts/SCRIPT
# of any clone) whose line VARIABLE=VALUE says it is of that recipe runs:
# bash keeps open the script it runs, which /proc shows (for the processes
# of the same user; root sees all of them). Earlier recipes' runs hold no
# lock on their trees: their trees stay while such a script runs.
qz_lane_runs() {
  local script
  while IFS= read -r script; do
    [ "$(sed -n "s/^$2=//p" "$script" 2>/dev/null)" != "$3" ] || return 0
  done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "*/scripts/$1" -printf '%l\n' 2>/dev/null | sort -u)
  return 1
}
