#!/usr/bin/env bash
# The machine's set-up (scripts/setup.sh) and the lanes' use of it, on a
# pretend machine: sudo, id, dpkg, dpkg-query and apt-get are stand-ins that
# keep their state in a folder and log every call with the user it ran as,
# apt's source parts are a folder of the test's (APT_CONFIG), and the archive
# functions of scripts/apt_archive.sh are stand-ins that need apt's lists.
# The user is not root, as most users are; nothing on the real system is
# read or changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/clone/scripts" "$t/bin" "$t/parts" "$t/state"
for f in setup.sh setup_cross.sh lane_aarch64.sh cache_root.sh; do
  cp "$root/scripts/$f" "$t/clone/scripts/"
done
export STATE=$t/state QZ_CACHE_DIR=$t/cache
# The test command runs this with its set-up done: here it is not.
unset QZ_SETUP_DONE
export APT_CONFIG=$t/apt.conf
echo "Dir::Etc::sourceparts \"$t/parts/\";" > "$APT_CONFIG"

cat > "$t/clone/scripts/apt_archive.sh" <<'EOF'
qz_apt_archive() {
  [ -f "$STATE/lists" ] || { echo "apt's lists are empty: update them first" >&2; return 3; }
  printf 'archive.invalid/debian\n\n'
}
qz_apt_sources() {
  local found
  found=$(qz_apt_archive) || return
  printf 'Types: %s\nURIs: %s\nSuites: %s\n' "$1" "$(head -1 <<<"$found")" "${*:3}"
}
EOF
stub() { printf '#!/usr/bin/env bash\n%s\n' "$2" > "$t/bin/$1"; chmod +x "$t/bin/$1"; }
stub sudo 'echo "sudo $*" >> "$STATE/log"; FAKE_UID=0 exec "$@"'
stub id '[ "$1" == -u ] && echo "${FAKE_UID:-1000}" || exec /usr/bin/id "$@"'
stub dpkg-query 'sed "s/$/ ii /" "$STATE/installed"'
# Privileged calls fail unless sudo made the user root.
privileged='echo "$(basename "$0") $* (uid ${FAKE_UID:-1000})" >> "$STATE/log"
[ "${FAKE_UID:-1000}" == 0 ] || { echo "$(basename "$0"): not root" >&2; exit 100; }'
stub dpkg 'case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$STATE/architectures" ;;
  --add-architecture) '"$privileged"'
    echo "$2" >> "$STATE/architectures" ;;
  *) exit 99 ;;
esac'
stub apt-get "$privileged"'
for a in "$@"; do case $a in update) touch "$STATE/lists" ;; esac; done
if [[ " $* " == *" install "* ]]; then
  for a in "$@"; do [[ $a == -* || $a == install ]] || echo "$a" >> "$STATE/installed"; done
fi'
export PATH=$t/bin:$PATH

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Run as root (as CI is), a write to the real system would go through: it
# must not have happened.
real_entry=/etc/apt/sources.list.d/qz-norvo-src.sources
real_before=$(cat "$real_entry" 2>/dev/null || echo absent)
log() { cat "$STATE/log" 2>/dev/null || true; }
run() {  # command... (in the clone; output in $t/out)
  : > "$STATE/log"
  status=0
  (cd "$t/clone" && "$@") > "$t/out" 2>&1 || status=$?
}
entry=$t/parts/qz-norvo-src.sources

# --- a new machine: no packages, no arm64, no entry, apt's lists never fetched ---
: > "$STATE/architectures"
printf 'dpkg\n' > "$STATE/installed"
run scripts/setup.sh
calls=$(log)
if ((status != 0)); then
  fail "new machine: the set-up failed ($status)"; cat "$t/out"
fi
[ "$(grep -c '^sudo ' <<<"$calls")" == 1 ] || fail "new machine: not exactly one sudo: $calls"
! grep -q '(uid 1000)' <<<"$calls" || fail "new machine: a privileged call without root: $calls"
# The archive is found in apt's lists, so they are fetched first; then one
# update after the architecture and the entry, and one install of it all.
expected=$'apt-get update\ndpkg --add-architecture\napt-get update\napt-get install'
steps=$(sed -nE 's/^(apt-get) .* (update|install) .*/\1 \2/p; s/^(dpkg --add-architecture) .*/\1/p' <<<"$calls")
[ "$steps" == "$expected" ] ||
  fail "new machine: privileged steps were [$calls]"
install=$(grep -E '^apt-get .* install ' <<<"$calls" || true)
for p in cmake python3-venv qemu-user g++-aarch64-linux-gnu libicu-dev:arm64 libgtest-dev:arm64; do
  [[ " $install " == *" $p "* ]] || fail "new machine: $p not in the one install"
done
[ "$(tr ' ' '\n' <<<"$install" | grep -cxF qemu-user)" == 1 ] ||
  fail "new machine: a package asked for twice: $install"
grep -qxF 'Types: deb-src' "$entry" 2>/dev/null && grep -qxF 'Suites: bookworm sid' "$entry" ||
  fail "new machine: no deb-src entry written ($(cat "$entry" 2>/dev/null))"
((failures)) || echo "ok: a new machine is set up with one sudo, in one go"

# --- the same machine again: nothing to do ------------------------------------
before=$failures
run scripts/setup.sh
((status == 0)) && [ -z "$(log)" ] || fail "set-up machine: status $status, calls [$(log)]"
QZ_SETUP_DONE=1 run scripts/setup.sh
((status == 0)) && [ -z "$(log)" ] || fail "set-up machine, checked: status $status, calls [$(log)] $(cat "$t/out")"
((failures > before)) || echo "ok: nothing is done or asked on a machine that is set up"

# --- inside the test command: a lane only checks, and fails at once -----------
# name | command | what is taken away | message expected
cases=(
  "aarch64 lane, an arm64 library missing|scripts/lane_aarch64.sh|package libicu-dev:arm64|libicu-dev:arm64 is not installed: run scripts/setup.sh (the test command does this first)"
  "aarch64 lane, no arm64 architecture|scripts/lane_aarch64.sh|architectures|dpkg has no arm64 architecture: run scripts/setup.sh (the test command does this first)"
  "cross deps, no deb-src entry|scripts/setup_cross.sh|entry|the deb-src entry $entry is missing or out of date: run scripts/setup.sh (the test command does this first)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name command removed message <<<"$c"
  cp "$STATE/installed" "$t/installed.keep"; cp "$STATE/architectures" "$t/architectures.keep"
  cp "$entry" "$t/entry.keep" 2>/dev/null || :
  case $removed in
    package\ *) grep -vxF "${removed#package }" "$t/installed.keep" > "$STATE/installed" ;;
    architectures) : > "$STATE/architectures" ;;
    entry) rm -f "$entry" ;;
  esac
  QZ_SETUP_DONE=1 run timeout 20 $command
  if ((status == 0 || status == 124)); then
    fail "$name: status $status"
  elif ! grep -qxF "$message" "$t/out"; then
    fail "$name: no message [$message] in: $(cat "$t/out")"
  elif [ -n "$(log)" ]; then
    fail "$name: privileged calls in the lane: $(log)"
  else
    echo "ok: $name"
  fi
  cp "$t/installed.keep" "$STATE/installed"; cp "$t/architectures.keep" "$STATE/architectures"
  cp "$t/entry.keep" "$entry" 2>/dev/null || :
done

# --- a lane's part on its own: only what that part misses ----------------------
grep -vxF -e libgmock-dev:arm64 -e python3-venv "$t/installed.keep" > "$STATE/installed"
run scripts/setup.sh aarch64
install=$(grep -E '^apt-get .* install ' <<<"$(log)" || true)
if ((status == 0)) && [ "$(grep -c '^sudo ' <<<"$(log)")" == 1 ] &&
   [[ $install == *" libgmock-dev:arm64 ("* && $install != *python3-venv* ]]; then
  echo "ok: the aarch64 part alone installs what it misses, once"
else
  fail "the aarch64 part alone: status $status, calls [$(log)]"
fi
[ "$(cat "$real_entry" 2>/dev/null || echo absent)" == "$real_before" ] ||
  fail "the machine's own $real_entry was changed"
((failures == 0))
