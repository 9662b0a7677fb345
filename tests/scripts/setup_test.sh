#!/usr/bin/env bash
# The machine's set-up (scripts/setup.sh) and the lanes' use of it, on a
# pretend machine: sudo, id, dpkg, dpkg-query, apt-get and apt-cache are
# stand-ins that keep their state in a folder and log every privileged call
# with the user it ran as; apt's configuration (APT_CONFIG) puts its sources
# and lists in folders of the test's, where the real archive finder
# (scripts/apt_archive.sh) reads them. The other programs are this
# machine's, but python3 (a minimal Debian image has none until the set-up
# installs it) and ccache. The user is not root, as most users are; nothing
# on the real system is changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"' || true)
if [ -z "$suite" ] || ! command -v apt-config >/dev/null; then
  echo "skipped: not a Debian system"
  exit 0
fi
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/clone/scripts" "$t/bin" "$t/base" "$t/etc/apt.conf.d" "$t/parts" "$t/lists" "$t/state"
for f in setup.sh setup_cross.sh lane_aarch64.sh cache_root.sh apt_archive.sh; do
  cp "$root/scripts/$f" "$t/clone/scripts/"
done
# This machine's programs, but python3 and ccache, each by its first name on
# a usual PATH.
declare -A seen=()
for d in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
  programs=()
  for f in "$d"/*; do
    case ${f##*/} in python* | ccache) continue ;; esac
    [ -z "${seen[${f##*/}]:-}" ] || continue
    seen[${f##*/}]=1
    programs+=("$f")
  done
  ((${#programs[@]} == 0)) || ln -s "${programs[@]}" "$t/base/"
done
export PATH=$t/bin:$t/base
export STATE=$t/state STUBS=$t/bin LISTS=$t/lists SUITE=$suite QZ_CACHE_DIR=$t/cache
# The test command runs this with its set-up done: here it is not.
unset QZ_SETUP_DONE QZ_CROSS_CACHE
export APT_CONFIG=$t/apt.conf
printf 'Dir::Etc "%s/";\nDir::Etc::SourceParts "%s/";\nDir::State::Lists "%s/";\n' \
  "$t/etc" "$t/parts" "$t/lists" > "$APT_CONFIG"
printf 'deb http://archive.invalid/debian %s main\n' "$suite" > "$t/etc/sources.list"

stub() { { echo '#!/usr/bin/env bash'; cat; } > "$t/bin/$1"; chmod +x "$t/bin/$1"; }
# Privileged calls are logged, and fail unless sudo made the user root.
stub .privileged <<'EOF'
echo "$(basename "$0") $* (uid ${FAKE_UID:-1000})" >> "$STATE/log"
[ "${FAKE_UID:-1000}" == 0 ] || { echo "$(basename "$0"): not root" >&2; exit 100; }
EOF
stub sudo <<'EOF'
echo "sudo $*" >> "$STATE/log"
FAKE_UID=0 exec "$@"
EOF
stub id <<'EOF'
[ "$1" == -u ] && echo "${FAKE_UID:-1000}" || exec /usr/bin/id "$@"
EOF
# A line of $STATE/installed is a package and its status (ii when none).
stub dpkg-query <<'EOF'
awk '{ print $1, ($2 == "" ? "ii" : $2) " " }' "$STATE/installed"
EOF
stub dpkg <<'EOF'
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$STATE/architectures" ;;
  --add-architecture) . "$STUBS/.privileged"; echo "$2" >> "$STATE/architectures" ;;
  *) exit 99 ;;
esac
EOF
# apt's lists: an update fetches the archive's Release file and the source
# versions it serves; apt-get source fetches a listed version (an upstream
# tarball of every file the dependency builds copy), and fails once more
# for each line of $STATE/fetch-failures.
stub apt-get <<'EOF'
if [[ " $* " == *" source "* ]]; then
  want=${*: -1}
  echo "$want" >> "$STATE/fetches"
  if [ -s "$STATE/fetch-failures" ]; then
    sed -i 1d "$STATE/fetch-failures"
    echo "E: the archive did not answer" >&2
    exit 100
  fi
  grep -qxF "$want" "$STATE/listed-sources" 2>/dev/null ||
    { echo "E: Can not find version '${want#*=}' of package '${want%%=*}'" >&2; exit 100; }
  cp "$STATE/upstream.tar.gz" "${want%%=*}_${want#*=}.orig.tar.gz"
  exit 0
fi
. "$STUBS/.privileged"
if [[ " $* " == *" update "* ]]; then
  printf 'Origin: Debian\nLabel: Debian\nSuite: stable\nCodename: %s\n' "$SUITE" \
    > "$LISTS/archive.invalid_debian_dists_${SUITE}_InRelease"
  cp "$STATE/served-sources" "$STATE/listed-sources"
fi
if [[ " $* " == *" install "* ]]; then
  for a in "$@"; do [[ $a == -* || $a == install ]] || echo "$a" >> "$STATE/installed"; done
  [[ " $* " != *" python3 "* ]] || ln -sf /usr/bin/python3 "$STUBS/python3"
fi
EOF
stub apt-cache <<'EOF'
[ "$1" == showsrc ] || exit 99
sed 's/^\(.*\)=\(.*\)$/Package: \1\nVersion: \2\n/' "$STATE/listed-sources" 2>/dev/null
EOF
# Zig's stand-in in the cross cache: what it compiles or archives is there,
# empty, afterwards.
zig_version=$(sed -n 's/^zig_version=//p' "$root/scripts/setup_cross.sh")
mkdir -p "$t/cache/cross/venv-zig-$zig_version/bin"
cat > "$t/cache/cross/venv-zig-$zig_version/bin/python3" <<'EOF'
#!/usr/bin/env bash
[ "$1 $2" == "-m ziglang" ] || exit 99
tool=$3
shift 3
[ "$tool" != version ] || exit 0
previous=
for a in "$@"; do
  if [ "$previous" == -o ] || [[ $tool == ar && $a == *.a ]]; then : > "$a"; [ "$tool" != ar ] || break; fi
  previous=$a
done
EOF
chmod +x "$t/cache/cross/venv-zig-$zig_version/bin/python3"
mkdir -p "$t/upstream/x/source/common/unicode" "$t/upstream/x/source/i18n/unicode" \
  "$t/upstream/x/source/test/depstest" "$t/upstream/x/include"
touch "$t/upstream/x/source/common/unicode/uc.h" "$t/upstream/x/source/i18n/unicode/i18n.h" \
  "$t/upstream/x/source/test/depstest/dependencies.txt" "$t/upstream/x/utf8proc.h" \
  "$t/upstream/x/include/pthreadpool.h" "$t/upstream/x/include/fxdiv.h"
tar -czf "$STATE/upstream.tar.gz" -C "$t/upstream" x

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Run as root (as CI is), a write to the real system would go through: it
# must not have happened.
real_entry=/etc/apt/sources.list.d/qz-norvo-src.sources
real_before=$(cat "$real_entry" 2>/dev/null || echo absent)
log() { cat "$STATE/log" 2>/dev/null || true; }
sudos() { grep -c '^sudo ' <<<"$(log)" || true; }
run() {  # command... (in the clone; output in $t/out)
  : > "$STATE/log"
  : > "$STATE/fetches"
  status=0
  (cd "$t/clone" && "$@") < /dev/null > "$t/out" 2>&1 || status=$?
}
entry=$t/parts/qz-norvo-src.sources

# The cross lanes' source packages, as the archive serves them.
: > "$STATE/listed-sources"
(cd "$t/clone" && scripts/setup_cross.sh --unlisted) > "$STATE/served-sources"
[ "$(wc -l < "$STATE/served-sources")" -ge 4 ] ||
  fail "the cross lanes name no source packages: [$(cat "$STATE/served-sources")]"
rm "$STATE/listed-sources"

# --- a new machine: no packages, no arm64, no entry, apt's lists never fetched ---
: > "$STATE/architectures"
printf 'dpkg\n' > "$STATE/installed"
! command -v python3 >/dev/null || fail "the pretend machine has a python3: $(command -v python3)"
run scripts/setup.sh
calls=$(log)
if ((status != 0)); then
  fail "new machine: the set-up failed ($status)"; cat "$t/out"
fi
[ "$(sudos)" == 1 ] || fail "new machine: not exactly one sudo: $calls"
! grep -q '(uid 1000)' <<<"$calls" || fail "new machine: a privileged call without root: $calls"
# The archive is found in apt's lists, so they are fetched first; then one
# update after the architecture and the entry, and one install of it all.
expected=$'apt-get update\ndpkg --add-architecture\napt-get update\napt-get install'
steps=$(sed -nE 's/^(apt-get) .* (update|install) .*/\1 \2/p; s/^(dpkg --add-architecture) .*/\1/p' <<<"$calls")
[ "$steps" == "$expected" ] ||
  fail "new machine: privileged steps were [$calls]"
install=$(grep -E '^apt-get .* install ' <<<"$calls" || true)
for p in cmake python3 python3-venv qemu-user g++-aarch64-linux-gnu libicu-dev:arm64 libgtest-dev:arm64; do
  [[ " $install " == *" $p "* ]] || fail "new machine: $p not in the one install"
done
for p in qemu-user cmake; do
  [ "$(tr ' ' '\n' <<<"$install" | grep -cxF "$p")" == 1 ] ||
    fail "new machine: $p asked for more than once: $install"
done
grep -qxF 'Types: deb-src' "$entry" 2>/dev/null && grep -qxF 'Suites: bookworm sid' "$entry" &&
  grep -qxF 'URIs: http://archive.invalid/debian' "$entry" ||
  fail "new machine: no deb-src entry on the machine's archive written ($(cat "$entry" 2>/dev/null))"
((failures)) || echo "ok: a new machine without python3 is set up with one sudo, in one go"

# --- the same machine again: nothing to do ------------------------------------
before=$failures
run scripts/setup.sh
((status == 0)) && [ -z "$(log)" ] || fail "set-up machine: status $status, calls [$(log)] $(cat "$t/out")"
QZ_SETUP_DONE=1 run scripts/setup.sh
((status == 0)) && [ -z "$(log)" ] || fail "set-up machine, checked: status $status, calls [$(log)] $(cat "$t/out")"
((failures > before)) || echo "ok: nothing is done or asked on a machine that is set up"

# --- inside the test command: a lane only checks, and fails at once -----------
# name | command | what is taken away | message expected
cases=(
  "aarch64 lane, an arm64 library missing|scripts/lane_aarch64.sh|package libicu-dev:arm64|libicu-dev:arm64 is not installed: run scripts/setup.sh (the test command does this first)"
  "aarch64 lane, no arm64 architecture|scripts/lane_aarch64.sh|architectures|dpkg has no arm64 architecture: run scripts/setup.sh (the test command does this first)"
  "cross deps, no deb-src entry|scripts/setup_cross.sh|entry|the deb-src entry $entry is missing or out of date: run scripts/setup.sh (the test command does this first)"
  "cross deps, apt's lists older than the sources|scripts/setup_cross.sh|listed-sources|apt's lists do not hold the sources the cross lanes build ($(paste -sd ' ' "$STATE/served-sources")): run scripts/setup.sh (the test command does this first)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name command removed message <<<"$c"
  for f in installed architectures listed-sources; do cp "$STATE/$f" "$t/$f.keep"; done
  cp "$entry" "$t/entry.keep" 2>/dev/null || :
  case $removed in
    package\ *) grep -vxF "${removed#package }" "$t/installed.keep" > "$STATE/installed" ;;
    architectures | listed-sources) : > "$STATE/$removed" ;;
    entry) rm -f "$entry" ;;
  esac
  QZ_SETUP_DONE=1 run timeout 20 $command
  if ((status == 0 || status == 124)); then
    fail "$name: status $status"
  elif ! grep -qxF "$message" "$t/out"; then
    fail "$name: no message [$message] in: $(cat "$t/out")"
  elif [ -n "$(log)" ] || [ -s "$STATE/fetches" ]; then
    fail "$name: privileged calls or fetches in the lane: $(log) $(cat "$STATE/fetches")"
  else
    echo "ok: $name"
  fi
  for f in installed architectures listed-sources; do cp "$t/$f.keep" "$STATE/$f"; done
  cp "$t/entry.keep" "$entry" 2>/dev/null || :
done

# --- a held package is installed ---------------------------------------------
# dpkg's status of cmake (what is wanted of it, what it is) | installed
before=$failures
while IFS='|' read -r dpkg_status counts; do
  sed -i "s/^cmake\( .*\)\?$/cmake $dpkg_status/" "$STATE/installed"
  QZ_SETUP_DONE=1 run scripts/setup.sh host
  checked=$status
  run scripts/setup.sh host
  if [ "$counts" == yes ]; then
    ((checked == 0 && status == 0)) && [ -z "$(log)" ] ||
      fail "cmake $dpkg_status counts as missing: checked $checked, set-up $status [$(log)] $(cat "$t/out")"
  else
    [[ $checked != 0 && " $(log) " == *" install "*" cmake "* ]] ||
      fail "cmake $dpkg_status counts as installed: checked $checked, set-up [$(log)]"
  fi
done <<STATUS
ii|yes
hi|yes
ri|yes
pi|yes
ui|yes
iU|no
iF|no
iH|no
rc|no
un|no
STATUS
sed -i 's/^cmake .*$/cmake/' "$STATE/installed"
((failures > before)) || echo "ok: held packages and those marked for removal are installed; unpacked or removed ones are not"

# --- a lane's part on its own: only what that part misses ----------------------
for f in installed listed-sources; do cp "$STATE/$f" "$t/$f.keep"; done
grep -vxF -e libgmock-dev:arm64 -e python3-venv "$t/installed.keep" > "$STATE/installed"
run scripts/setup.sh aarch64
install=$(grep -E '^apt-get .* install ' <<<"$(log)" || true)
if ((status == 0)) && [ "$(sudos)" == 1 ] &&
   [[ $install == *" libgmock-dev:arm64 ("* && $install != *python3-venv* ]]; then
  echo "ok: the aarch64 part alone installs what it misses, once"
else
  fail "the aarch64 part alone: status $status, calls [$(log)]"
fi

# --- the cross dependencies alone: one sudo, whatever the fetches do ---------
# name | packages taken away | apt's lists hold the sources | fetches that fail | status
cache_sources=$t/cache/cross/sources
while IFS='|' read -r name removed listed failing expected; do
  cp "$t/installed.keep" "$STATE/installed"
  for p in $removed; do sed -i "/^$p\$/d" "$STATE/installed"; done
  if [ "$listed" == yes ]; then cp "$STATE/served-sources" "$STATE/listed-sources"; else : > "$STATE/listed-sources"; fi
  for ((i = 0; i < failing; i++)); do echo fail; done > "$STATE/fetch-failures"
  rm -rf "$cache_sources" "$t/cache/cross/deps"
  run scripts/setup_cross.sh
  fetched=$(compgen -G "$cache_sources/*.done" | wc -l || true)
  if [ "$(sudos)" != 1 ]; then
    fail "$name: $(sudos) sudo calls [$(log)]"
  elif [ "$expected" == 0 ] && { ((status != 0)) || [ "$(tail -1 "$t/out")" != "$t/cache/cross" ] ||
                                 [ "$fetched" != "$(wc -l < "$STATE/served-sources")" ]; }; then
    fail "$name: status $status, $fetched sources fetched: $(cat "$t/out")"
  elif [ "$expected" != 0 ] && { ((status == 0)) || ! grep -q '^cannot fetch the source of ' "$t/out"; }; then
    fail "$name: status $status, no message naming the source: $(cat "$t/out")"
  else
    echo "ok: $name"
  fi
done <<CROSS
cross deps alone, apt's lists older than the sources: updated in one sudo before the fetches||no|0|0
cross deps alone, a package missing and the first fetch failing: no second sudo|python3-venv|yes|1|1
CROSS
for f in installed listed-sources; do cp "$t/$f.keep" "$STATE/$f"; done
: > "$STATE/fetch-failures"

# --- each lane alone sets up every package it uses ----------------------------
# A lane's parts are those its scripts name to scripts/setup.sh (the cross
# lanes' through scripts/setup_cross.sh too). Each row names a package a
# lane needs, with the file and text that shows the use; what every Debian
# system has is given.
eval "$(sed -n '/^declare -A part_packages=(/,/^)/p' "$root/scripts/setup.sh")"
base=" apt dpkg coreutils diffutils tar grep sed "
lane_packages() {  # script
  local scripts=("$root/$1") part packages=''
  ! grep -q 'scripts/setup_cross\.sh' "$root/$1" || scripts+=("$root/scripts/setup_cross.sh")
  for part in $(grep -hv '^\s*#' "${scripts[@]}" | grep -oE 'scripts/setup\.sh"?( (host|cross|wine|aarch64))+' |
                  grep -oE 'host|cross|wine|aarch64' | sort -u); do
    packages+=" ${part_packages[$part]}"
  done
  echo " $(echo $packages) "
}
before=$failures
while IFS='|' read -r lane package file text; do
  [ -n "$lane" ] || continue
  grep -qF -- "$text" "$root/$file" || fail "table: '$text' is no longer in $file (the row for $package in $lane)"
  [[ $(lane_packages "$lane") == *" $package "* || $base == *" $package "* ]] ||
    fail "$lane run alone does not set up $package (for '$text' in $file)"
done <<'TOOLS'
scripts/lane_aarch64.sh|cmake|scripts/lane_aarch64.sh|cmake --build
scripts/lane_aarch64.sh|ninja-build|scripts/lane_aarch64.sh|-G Ninja
scripts/lane_aarch64.sh|pkg-config|cmake/dependencies.cmake|find_package(PkgConfig REQUIRED)
scripts/lane_aarch64.sh|libfxdiv-dev|cmake/dependencies.cmake|find_path(QZ_FXDIV_INCLUDE fxdiv.h
scripts/lane_aarch64.sh|g++-aarch64-linux-gnu|cmake/toolchain-aarch64-linux.cmake|${QZ_CROSS_TRIPLE}-g++
scripts/lane_aarch64.sh|libicu-dev:arm64|cmake/dependencies.cmake|icu-uc icu-i18n
scripts/lane_aarch64.sh|libutf8proc-dev:arm64|cmake/dependencies.cmake|libutf8proc
scripts/lane_aarch64.sh|libgtest-dev:arm64|tests/CMakeLists.txt|find_package(GTest REQUIRED)
scripts/lane_aarch64.sh|libgmock-dev:arm64|tests/CMakeLists.txt|GTest::gmock
scripts/lane_aarch64.sh|qemu-user|scripts/qemu_aarch64.sh|exec qemu-aarch64
scripts/lane_aarch64.sh|ccache|scripts/lane_aarch64.sh|command -v ccache
scripts/lane_aarch64.sh|apt|scripts/lane_aarch64.sh|apt-get download
scripts/lane_aarch64.sh|dpkg|scripts/lane_aarch64.sh|dpkg-deb -x
scripts/setup_cross.sh|python3|scripts/setup_cross.sh|/usr/bin/python3 -m venv
scripts/setup_cross.sh|python3-venv|scripts/setup_cross.sh|-m venv
scripts/setup_cross.sh|make|scripts/setup_cross.sh|make -s -j
scripts/setup_cross.sh|xz-utils|scripts/setup_cross.sh|tar -xf "$orig"
scripts/setup_cross.sh|ccache|scripts/setup_cross.sh|command -v ccache
scripts/setup_cross.sh|apt|scripts/setup_cross.sh|apt_get source
scripts/lane_cross.sh|cmake|scripts/lane_cross.sh|cmake --build
scripts/lane_cross.sh|ninja-build|scripts/lane_cross.sh|-G Ninja
scripts/lane_cross.sh|llvm|scripts/lane_cross.sh|llvm-objdump -p
scripts/lane_cross.sh|binutils|scripts/lane_cross.sh|strings -a
scripts/lane_cross.sh|ccache|scripts/lane_cross.sh|command -v ccache
scripts/lane_cross.sh|python3-venv|scripts/setup_cross.sh|-m venv
scripts/lane_wine.sh|cmake|scripts/lane_wine.sh|cmake --build
scripts/lane_wine.sh|ninja-build|scripts/lane_wine.sh|-G Ninja
scripts/lane_wine.sh|qemu-user|scripts/lane_wine.sh|exec qemu-aarch64
scripts/lane_wine.sh|libgtest-dev|tests/CMakeLists.txt|/usr/src/googletest
scripts/lane_wine.sh|ccache|scripts/lane_wine.sh|command -v ccache
scripts/lane_wine.sh|make|scripts/setup_cross.sh|make -s -j
scripts/lane_wine.sh|apt|scripts/lane_wine.sh|apt-get -o Acquire::Retries=3 download
scripts/lane_wine.sh|dpkg|scripts/lane_wine.sh|dpkg-deb -x
scripts/lane_wine.sh|diffutils|scripts/lane_wine.sh|cmp -s
scripts/lane_wine.sh|coreutils|scripts/lane_wine.sh|timeout --foreground
scripts/run.sh|cmake|scripts/run.sh|cmake --build
scripts/run.sh|ninja-build|scripts/run.sh|-G Ninja
scripts/run.sh|g++|CMakeLists.txt|CXX
scripts/run.sh|pkg-config|cmake/dependencies.cmake|find_package(PkgConfig REQUIRED)
scripts/run.sh|libpthreadpool-dev|cmake/dependencies.cmake|find_library(QZ_PTHREADPOOL_LIB pthreadpool
TOOLS
((failures > before)) || echo "ok: each lane run alone sets up every package it uses"

[ "$(cat "$real_entry" 2>/dev/null || echo absent)" == "$real_before" ] ||
  fail "the machine's own $real_entry was changed"
((failures == 0))
