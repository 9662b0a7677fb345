#!/usr/bin/env bash
# The machine's set-up (scripts/setup.sh) and the lanes' use of it, on a
# pretend machine: sudo, id, dpkg, dpkg-query, apt-get and apt-cache are
# stand-ins that keep their state in a folder and log every privileged call
# with the user it ran as; apt's configuration (APT_CONFIG) puts the
# machine's sources, lists and cache in folders of the test's. apt-get's
# stand-in hands 'indextargets' and '--print-uris' to the real apt-get, so
# the archive finder (scripts/apt_archive.sh) and the checks below read the
# pretend machine's sources as apt does; its 'update' fills the lists as
# the real one would, and fails where the real one cannot read the sources.
# The other programs are this machine's, but python3 (a minimal Debian image
# has none until the set-up installs it) and ccache; scripts/setup_cuda.sh
# is a stand-in that notes its calls. The user is not root, as most users
# are; nothing on the real system is changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"' || true)
if [ -z "$suite" ] || [ ! -x /usr/bin/apt-get ] || ! command -v apt-config >/dev/null; then
  echo "skipped: not a Debian system"
  exit 0
fi
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/clone/scripts" "$t/bin" "$t/base" "$t/etc/apt.conf.d" "$t/parts" "$t/lists/partial" \
  "$t/apt/cache" "$t/state"
for f in setup.sh setup_cross.sh lane_aarch64.sh cache_root.sh apt_archive.sh; do
  cp "$root/scripts/$f" "$t/clone/scripts/"
done
# This machine's programs, but python3 and ccache, each by its first name on
# a usual PATH.
. "$root/tests/scripts/programs.sh"
link_programs "$t/base" 'python*' ccache
# The real system's apt sources and dpkg's architectures, which nothing
# here may change (as root, as CI runs this, a write would go through).
real_system() {
  { ls -la /etc/apt/sources.list.d; cat /etc/apt/sources.list /etc/apt/sources.list.d/* /var/lib/dpkg/arch || :; } 2>&1 |
    sha256sum
}
real_before=$(real_system)
export PATH=$t/bin:$t/base
export STATE=$t/state STUBS=$t/bin SUITE=$suite QZ_CACHE_DIR=$t/cache
# The test command runs this with its set-up done: here it is not.
unset QZ_SETUP_DONE QZ_CROSS_CACHE QZ_APT_ARCHIVE
archive=http://archive.invalid/debian
entry=$t/parts/qz-norvo-src.sources
export OLD_ENTRY=$entry APT_CONFIG=$t/apt.conf
: > "$t/status"
# machine_config [SETTING...]: the pretend machine's apt configuration.
machine_config() {
  cat > "$APT_CONFIG" <<EOF
Dir::Etc "$t/etc/";
Dir::Etc::SourceParts "$t/parts/";
Dir::State "$t/apt/";
Dir::State::Lists "$t/lists/";
Dir::State::status "$t/status";
Dir::Cache "$t/apt/cache/";
APT::Sandbox::User "$(id -un)";
EOF
  (($# == 0)) || printf '%s\n' "$@" >> "$APT_CONFIG"
}

stub() { { echo '#!/usr/bin/env bash'; cat; } > "$t/bin/$1"; chmod +x "$t/bin/$1"; }
# Privileged calls are logged, with whether the earlier set-up's entry is
# there, and fail unless sudo made the user root.
stub .privileged <<'EOF'
echo "$(basename "$0") $* (uid ${FAKE_UID:-1000}) [old entry $([ -e "$OLD_ENTRY" ] && echo present || echo absent)]" >> "$STATE/log"
[ "${FAKE_UID:-1000}" == 0 ] || { echo "$(basename "$0"): not root" >&2; exit 100; }
EOF
stub sudo <<'EOF'
echo "sudo $* [old entry $([ -e "$OLD_ENTRY" ] && echo present || echo absent)]" >> "$STATE/log"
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
  --add-architecture | --remove-architecture) . "$STUBS/.privileged" ;;
  *) exit 99 ;;
esac
EOF
# apt-get: what only reads apt's configuration goes to the real one. The
# machine's update (root) fetches a Release (Origin Debian, its suite as
# the Codename, 'stable' being this system's) and the indexes of every
# target the real apt-get names, and fails as the real one would when apt
# cannot read the sources. The lanes' own states (under the cache root)
# are the user's: an update there lists the source versions the archive
# serves, and apt-get source fetches a listed version (an upstream tarball
# of every file the dependency builds copy), failing once more for each
# line of $STATE/fetch-failures.
stub apt-get <<'EOF'
case " $* " in
  *" indextargets "* | *" --print-uris "*) exec /usr/bin/apt-get "$@" ;;
esac
if [[ ${APT_CONFIG:-} == "$QZ_CACHE_DIR"/* ]]; then
  lists=$(dirname "$APT_CONFIG")/lists
  echo "apt-get $* (uid ${FAKE_UID:-1000}) [$APT_CONFIG]" >> "$STATE/user-log"
  if [[ " $* " == *" source "* ]]; then
    want=${*: -1}
    echo "$want" >> "$STATE/fetches"
    if [ -s "$STATE/fetch-failures" ]; then
      sed -i 1d "$STATE/fetch-failures"
      echo "E: the archive did not answer" >&2
      exit 100
    fi
    grep -qxF "$want" "$lists/qz-served" 2>/dev/null ||
      { echo "E: Can not find version '${want#*=}' of package '${want%%=*}'" >&2; exit 100; }
    cp "$STATE/upstream.tar.gz" "${want%%=*}_${want#*=}.orig.tar.gz"
  elif [[ " $* " == *" update "* ]]; then
    /usr/bin/apt-get --print-uris update > /dev/null || exit 100
    cp "$STATE/served-sources" "$lists/qz-served"
  else
    exit 99
  fi
  exit 0
fi
. "$STUBS/.privileged"
if [[ " $* " == *" update "* ]]; then
  /usr/bin/apt-get --print-uris update > /dev/null || exit 100
  /usr/bin/apt-get indextargets --no-release-info --format '$(RELEASE)	$(METAKEY)	$(FILENAME)' |
    while IFS=$'\t' read -r release key file; do
      : > "$file"
      codename=$release
      [ "$release" != stable ] || codename=$SUITE
      printf 'Origin: Debian\nLabel: Debian\nSuite: %s\nCodename: %s\n' "$release" "$codename" \
        > "${file%"${key//\//_}"}Release"
    done
fi
if [[ " $* " == *" install "* ]]; then
  for a in "$@"; do [[ $a == -* || $a == install || $a == DPkg::* || $a == Acquire::* ]] || echo "$a" >> "$STATE/installed"; done
  [[ " $* " != *" python3 "* ]] || ln -sf /usr/bin/python3 "$STUBS/python3"
fi
EOF
stub apt-cache <<'EOF'
[ "$1" == showsrc ] || exit 99
[[ ${APT_CONFIG:-} == "$QZ_CACHE_DIR"/* ]] || exit 0
sed 's/^\(.*\)=\(.*\)$/Package: \1\nVersion: \2\n/' "$(dirname "$APT_CONFIG")/lists/qz-served" 2>/dev/null
EOF
cat > "$t/clone/scripts/setup_cuda.sh" <<'EOF'
#!/usr/bin/env bash
echo "setup_cuda.sh $* (uid ${FAKE_UID:-1000})" >> "$STATE/cuda-log"
EOF
chmod +x "$t/clone/scripts/setup_cuda.sh"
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
# The cross lanes' source packages, as the archive serves them.
(cd "$root" && eval "$(sed -n '/^[a-z0-9_]*_version=/p; /^wanted_sources=(/,/)$/p' scripts/setup_cross.sh)" &&
   printf '%s\n' "${wanted_sources[@]}") > "$STATE/served-sources"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
log() { cat "$STATE/log" 2>/dev/null || true; }
user_log() { cat "$STATE/user-log" 2>/dev/null || true; }
sudos() { grep -c '^sudo ' <<<"$(log)" || true; }
run() {  # command... (in the clone; output in $t/out)
  : > "$STATE/log"
  : > "$STATE/user-log"
  : > "$STATE/fetches"
  : > "$STATE/cuda-log"
  status=0
  (cd "$t/clone" && "$@") < /dev/null > "$t/out" 2>&1 || status=$?
}
# What apt reads as the machine's sources, and whether it can.
sources_listing() {
  local list parts
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  { cat "$list"; find "$parts" -type f -exec sha256sum {} +; } 2>&1 | sort
}
apt_reads() { /usr/bin/apt-get --print-uris update > /dev/null 2> "$t/apt-err" && ! grep -q '^E:' "$t/apt-err"; }
everything=$(eval "$(sed -n '/^declare -A part_packages=(/,/^)/p' "$root/scripts/setup.sh")" &&
               printf '%s\n' ${part_packages[*]} | sort -u)
cross_cache=$t/cache/cross

# --- the machine's layouts ---------------------------------------------------------
# layout NAME: the pretend machine's sources; sets the trust the lanes'
# stanza is to copy from the archive's entry.
layout() {
  rm -f "$t/etc/sources.list" "$t/parts"/* "$t/lists"/*_*
  rm -rf "$t/moved"
  machine_config
  trust=''
  case $1 in
    none) ;;  # no source at all
    stock)  # the installer's sources.list, a developer's sid.list
      printf 'deb %s/ %s main non-free-firmware\ndeb-src %s/ %s main non-free-firmware\n\ndeb http://security.invalid/debian-security %s-security main\ndeb %s/ %s-updates main\n' \
        "$archive" "$suite" "$archive" "$suite" "$suite" "$archive" "$suite" > "$t/etc/sources.list"
      printf 'deb %s sid main\n' "$archive" > "$t/parts/sid.list" ;;
    inline-key)
      printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates sid\nComponents: main\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEZJ2nURYJKwYBBAHaRw8BAQdAexample\n -----END PGP PUBLIC KEY BLOCK-----\n' \
        "$archive" "$suite" "$suite" > "$t/parts/debian.sources"
      trust='Signed-By: \n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEZJ2nURYJKwYBBAHaRw8BAQdAexample\n -----END PGP PUBLIC KEY BLOCK-----' ;;
    Trusted=yes)  # apt's option keys are case-sensitive: it ignores this
      printf 'deb [Trusted=yes] %s %s main\n' "$archive" "$suite" > "$t/etc/sources.list"
      printf 'deb [Trusted=yes] %s sid main\n' "$archive" > "$t/parts/sid.list" ;;
    trusted=yes)
      printf 'deb [trusted=yes] %s %s main\n' "$archive" "$suite" > "$t/etc/sources.list"
      printf 'deb [trusted=yes] %s sid main\n' "$archive" > "$t/parts/sid.list"
      trust='Trusted: yes' ;;
    moved-list)  # the main list elsewhere; the one in Dir::Etc is not read
      mkdir -p "$t/moved"
      machine_config "Dir::Etc::SourceList \"$t/moved/main.list\";"
      printf 'deb [signed-by=/k/moved.gpg] %s %s main\ndeb [signed-by=/k/moved.gpg] %s sid main\n' \
        "$archive" "$suite" "$archive" > "$t/moved/main.list"
      printf 'deb http://stale.invalid/debian %s main\n' "$suite" > "$t/etc/sources.list"
      trust='Signed-By: /k/moved.gpg' ;;
  esac
}

# --- a new machine: no packages, apt's lists never fetched ------------------------
layout stock
: > "$STATE/architectures"
printf 'dpkg\n' > "$STATE/installed"
! command -v python3 >/dev/null || fail "the pretend machine has a python3: $(command -v python3)"
before=$failures
sources_before=$(sources_listing)
run scripts/setup.sh
calls=$(log)
if ((status != 0)); then
  fail "new machine: the set-up failed ($status)"; cat "$t/out"
fi
[ "$(sudos)" == 1 ] || fail "new machine: not exactly one sudo: $calls"
! grep -q '(uid 1000)' <<<"$calls" || fail "new machine: a privileged call without root: $calls"
# The archive is found in apt's lists, so they are fetched first; then the
# packages are installed, in one go; nothing else is done as root.
steps=$(grep -v '^sudo ' <<<"$calls" | sed -nE 's/^(apt-get) .* (update|install) .*/\1 \2/p; t; s/^(.*)$/other: \1/p')
case $steps in
  $'apt-get update\napt-get install' | $'apt-get update\napt-get update\napt-get install') ;;
  *) fail "new machine: privileged steps were [$calls]" ;;
esac
install=$(grep -E '^apt-get .* install ' <<<"$calls" || true)
for p in $everything; do
  [ "$(tr ' ' '\n' <<<"$install" | grep -cxF "$p")" == 1 ] || fail "new machine: $p not asked for once in the one install: $install"
done
[[ $install != *:arm64* ]] || fail "new machine: arm64 packages installed: $install"
# Only what is listed and what it needs: a recommended package can change the
# machine (qemu-user-binfmt registers the emulator with the kernel).
[[ " $install " == *" --no-install-recommends "* ]] ||
  fail "new machine: the install takes what the packages recommend: $install"
[ "$(sources_listing)" == "$sources_before" ] || fail "new machine: the machine's sources changed: $(sources_listing)"
[ "$(cat "$STATE/cuda-log")" == "setup_cuda.sh  (uid 1000)" ] ||
  fail "new machine: the CUDA compiler's set-up not run once as the user: [$(cat "$STATE/cuda-log")]"
((failures > before)) || echo "ok: a new machine without python3 is set up with one sudo, in one go"

# --- the same machine again: nothing to do ------------------------------------
before=$failures
run scripts/setup.sh
((status == 0)) && [ -z "$(log)" ] && [ -s "$STATE/cuda-log" ] ||
  fail "set-up machine: status $status, calls [$(log)] $(cat "$t/out")"
QZ_SETUP_DONE=1 run scripts/setup.sh
((status == 0)) && [ -z "$(log)" ] && [ ! -s "$STATE/cuda-log" ] ||
  fail "set-up machine, checked: status $status, calls [$(log)] [$(cat "$STATE/cuda-log")] $(cat "$t/out")"
((failures > before)) || echo "ok: nothing is done or asked on a machine that is set up, and the check sets up no CUDA compiler"

# A machine whose apt has no 'deb' source: an update of its lists would
# change nothing, so none is asked for (the lanes say what is missing).
layout none
QZ_SETUP_DONE=1 run scripts/setup.sh
checked=$status
run scripts/setup.sh
((checked == 0 && status == 0)) && [ -z "$(log)" ] &&
  echo "ok: no update of apt's lists asked for when apt has no 'deb' source" ||
  fail "no 'deb' source: checked $checked, set-up $status, calls [$(log)] $(cat "$t/out")"

# --- the set-up's apt steps on each layout ------------------------------------------
# From lists never fetched: scripts/setup.sh updates them (the one sudo);
# scripts/setup_cross.sh makes its own state of the archive, fetches its
# lists as the user and the sources through it. Then apt still reads the
# machine's sources, nothing was written among them, dpkg's architectures
# were not touched, and the state names the archive with the entry's trust
# (apt reads that trust as the entry's: the stanza among the machine's
# sources, where an earlier set-up put its entry, makes no conflict).
old_shape="Types: deb-src
URIs: $archive
Suites: bookworm sid
Components: main"
for name in stock inline-key Trusted=yes trusted=yes moved-list; do
  layout "$name"
  rm -rf "$cross_cache/apt-src" "$cross_cache/sources"
  sources_before=$(sources_listing)
  run scripts/setup.sh
  set_up=$status calls=$(log)
  run scripts/setup_cross.sh
  calls+=$'\n'$(log)
  stanza=$(cat "$cross_cache/apt-src/sources/qz.sources" 2>/dev/null || true)
  expected=$(printf 'Types: deb-src\nURIs: %s\nSuites: bookworm sid\nComponents: main\n%b' "$archive" "$trust")
  conf=$cross_cache/apt-src/apt.conf
  settings=$(APT_CONFIG=$conf apt-config dump 2>&1 || true)
  private=$(APT_CONFIG=$conf /usr/bin/apt-get --print-uris update 2>&1 | sed -nE "s/^'([^']*Release)' .*/\1/p" | sort || true)
  if ((set_up != 0 || status != 0)) || [ "$(tail -1 "$t/out")" != "$cross_cache" ]; then
    fail "$name: set-up $set_up, cross set-up $status: $(cat "$t/out")"
  elif ! apt_reads; then
    fail "$name: apt cannot read the machine's sources afterwards: $(cat "$t/apt-err")"
  elif [ "$(sources_listing)" != "$sources_before" ]; then
    fail "$name: the machine's sources changed: $(diff <(echo "$sources_before") <(sources_listing))"
  elif [ "$stanza" != "$expected" ]; then
    fail "$name: the lanes' state names [$stanza], expected [$expected]"
  elif ! grep -qixF "Dir::Etc::SourceParts \"$cross_cache/apt-src/sources\";" <<<"$settings" ||
       ! grep -qixF 'Dir::Etc::SourceList "/dev/null";' <<<"$settings" ||
       [ "$private" != "$(printf '%s/dists/%s/InRelease\n' "$archive" bookworm "$archive" sid)" ]; then
    fail "$name: the state's configuration reads [$private]: $(cat "$conf")"
  elif [ "$(grep -c '^sudo ' <<<"$calls")" != 1 ] ||
       grep -vE '^(sudo |apt-get .* update -qq \(uid 0\) )' <<<"$calls" | grep -q .; then
    fail "$name: privileged calls other than one update of apt's lists: [$calls]"
  elif ! grep -qE "^apt-get .* update .*\(uid 1000\) \[$conf\]$" <<<"$(user_log)" ||
       [ "$(wc -l < "$STATE/fetches")" != "$(wc -l < "$STATE/served-sources")" ]; then
    fail "$name: the state's lists and sources not fetched by the user through it: [$(user_log)]"
  else
    printf '%s\n' "$stanza" > "$t/parts/zz-stanza.sources"
    if apt_reads; then
      echo "ok: $name: apt still reads the machine's sources, none written, the lanes' state on the archive with its trust"
    else
      fail "$name: apt reads the state's trust otherwise than the entry's: $(cat "$t/apt-err")"
    fi
    rm "$t/parts/zz-stanza.sources"
  fi
done

# --- an entry of an earlier set-up --------------------------------------------------
# It goes (in the one sudo, followed by one update of apt's lists) when it
# has a shape that version could write; a file of that name with anything
# else stays, and when apt cannot read the machine's sources because of it,
# that is said (and nothing is asked of root, which apt could not do). With
# dpkg's arm64 architecture, the commands that would remove it and its
# packages are shown, not run.
# name | a sed edit of the earlier shape | dpkg's foreign architectures |
# removed | apt reads the sources with it (yes, no, or apt: as the apt here does)
removal_shown() {  # prefix ('sudo ' or none)
  grep -qxF "    ${1}apt-get purge --allow-remove-essential '?architecture(arm64) (?installed | ?config-files)'" "$t/out" &&
    grep -qxF "    ${1}dpkg --remove-architecture arm64" "$t/out"
}
layout stock
run scripts/setup.sh
while IFS='|' read -r name edit foreign removed reads; do
  printf '%s\n' "$old_shape" | sed "$edit" > "$entry"
  # 'apt': releases differ on whether apt reads the sources with this file
  # (Debian 12's apt refuses them, Debian 13's reads them): the set-up must
  # say so exactly when the apt here refuses them.
  if [ "$reads" == apt ]; then
    reads=$(apt_reads && echo yes || echo no)
  fi
  text=$(cat "$entry")
  printf '%s\n' $foreign > "$STATE/architectures"
  QZ_SETUP_DONE=1 run scripts/setup.sh
  checked=$status checked_out=$(cat "$t/out")
  run scripts/setup.sh
  calls=$(log)
  shown=no
  ! removal_shown 'sudo ' || shown=yes
  if [ "$removed" == yes ]; then
    if ((checked == 0)) || [[ $checked_out != *"$entry, written by an earlier version of this set-up, is to be removed: run scripts/setup.sh (the test command does this first)"* ]]; then
      fail "$name: the check passes [$checked_out]"
    elif ((status != 0)) || [ -e "$entry" ] || ! apt_reads; then
      fail "$name: status $status, entry $(cat "$entry" 2>/dev/null || echo gone), apt: $(cat "$t/apt-err") $(cat "$t/out")"
    elif [ "$(sed -E 's/^(sudo) .* (\[old entry [a-z]+\])$/\1 \2/; s/^(apt-get) .* (update|install) .*(\(uid [0-9]+\) \[old entry [a-z]+\])$/\1 \2 \3/' <<<"$calls")" != \
           $'sudo [old entry present]\napt-get update (uid 0) [old entry absent]' ]; then
      fail "$name: not one sudo removing it, then one update: [$calls]"
    elif [ "$shown" != "$([[ " $foreign " == *" arm64 "* ]] && echo yes || echo no)" ]; then
      fail "$name: the arm64 removal shown: $shown [$(cat "$t/out")]"
    else
      echo "ok: $name: removed in the one sudo, then one update"
    fi
  else
    said=no
    ! grep -qxF "apt cannot read this machine's sources while $entry is there:" "$t/out" ||
      ! grep -q '^    E: Conflicting values set for option ' "$t/out" || said=yes
    if ((checked != 0)) || ((status != 0)) || [ -n "$calls" ] || [ "$(cat "$entry" 2>/dev/null)" != "$text" ] ||
       ! grep -qxF "note: $entry is not the file an earlier set-up wrote: left as it is" "$t/out"; then
      fail "$name: checked $checked, status $status, calls [$calls], entry [$(cat "$entry" 2>/dev/null)] $(cat "$t/out")"
    elif [ "$said" != "$([ "$reads" == no ] && echo yes || echo no)" ] || [ "$shown" != no ]; then
      fail "$name: apt's failure on it said: $said, the arm64 removal shown: $shown [$(cat "$t/out")]"
    elif [ "$reads" == no ] && [[ $checked_out != *"apt cannot read this machine's sources while $entry is there:"* ]]; then
      fail "$name: the lanes' check does not say apt cannot read the sources [$checked_out]"
    else
      echo "ok: $name: left as it is$([ "$reads" == yes ] || echo ", and apt's failure on it said")"
    fi
    if [ "$reads" == no ]; then
      # With something to do as root, nothing is asked: apt would fail.
      sed -i '/^cmake$/d' "$STATE/installed"
      run scripts/setup.sh
      ((status == 1)) && [ -z "$(log)" ] && grep -qxF "scripts/setup.sh: apt cannot update its lists or install anything while $entry is as it is" "$t/out" ||
        fail "$name, cmake missing: status $status, calls [$(log)] $(cat "$t/out")"
      echo cmake >> "$STATE/installed"
    fi
  fi
  rm -f "$entry"
  : > "$STATE/architectures"
done <<'ROWS'
the earlier shape with Debian's keyring, arm64 added|$a Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg|arm64|yes
the earlier shape, trusted|$a Trusted: yes||yes
the earlier shape with a trust and a keyring, two foreign architectures|$a Trusted: no\nSigned-By: /k/own.gpg|armhf arm64|yes
the earlier shape without a keyring|||yes
the earlier shape with two keyrings, from a deb822 entry|$a Signed-By: /k/one.gpg /k/two.gpg|arm64|yes
the earlier shape with two keyrings, from a one-line entry|$a Trusted: yes\nSigned-By: /k/one.gpg,/k/two.gpg||yes
the earlier shape with two keyrings, from its first writer (tabs kept)|$a Signed-By: /k/one.gpg \t/k/two.gpg||yes
the earlier shape with a URI whose %20 apt undid|s,^URIs: .*,URIs: file:/srv/my mirror,||yes
one suite only|s/ sid$//||no|yes
a comment first|1i # mine||no|yes
an architecture|$a Architectures: amd64||no|yes
a second URI|s,^URIs: .*,& http://second.invalid/debian,||no|yes
disabled|$a Enabled: no||no|yes
its trust after its keyring|$a Signed-By: /k/own.gpg\nTrusted: yes||no|no
two Signed-By lines|$a Signed-By: /k/one.gpg\nSigned-By: /k/two.gpg||no|apt
an empty Signed-By|$a Signed-By: ||no|yes
a comment first, with a keyring of its own|1s/^/# mine\n/;$s,$,\nSigned-By: /k/own.gpg,|arm64|no|apt
ROWS

# --- arm64 as the earlier version left it ------------------------------------------
# Whenever dpkg's arm64 architecture holds only what that version installed
# (its four packages, and what they need, marked as installed automatically),
# the commands that remove it are shown, with sudo for a user who is not
# root; not inside the test command, and not when arm64 holds more.
# name | arm64 packages installed (* automatically) | user id | settings | shown
before=$failures
layout stock
run scripts/setup.sh
cp "$STATE/installed" "$t/installed.keep"
while IFS='|' read -r name packages uid settings expected; do
  echo arm64 > "$STATE/architectures"
  cp "$t/installed.keep" "$STATE/installed"
  : > "$t/apt/extended_states"
  for p in $packages; do
    echo "${p%\*}" >> "$STATE/installed"
    [[ $p != *\* ]] || printf 'Package: %s\nArchitecture: arm64\nAuto-Installed: 1\n\n' "${p%:arm64\*}" >> "$t/apt/extended_states"
  done
  FAKE_UID=$uid run env $settings scripts/setup.sh
  prefix='sudo '
  [ "$uid" != 0 ] || prefix=''
  if ((status != 0)) || [ -n "$(log)" ]; then
    fail "$name: status $status, calls [$(log)] $(cat "$t/out")"
  elif [ "$(removal_shown "$prefix" && echo yes || echo no)" != "$expected" ]; then
    fail "$name: the arm64 removal (with [$prefix]) not shown as expected ($expected): $(cat "$t/out")"
  fi
done <<'ARM64'
the four and what they need|libicu-dev:arm64 libutf8proc-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libc6:arm64* libgcc-s1:arm64* libcrypt1:arm64* gcc-12-base:arm64* libicu72:arm64*|1000||yes
the same, as root|libicu-dev:arm64 libutf8proc-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libc6:arm64*|0||yes
one of them left|libgtest-dev:arm64 libc6:arm64*|1000||yes
the same, inside the test command|libgtest-dev:arm64 libc6:arm64*|1000|QZ_SETUP_DONE=1|no
another arm64 package installed by hand|libgtest-dev:arm64 libc6:arm64* libz-dev:arm64|1000||no
only what they needed, marked automatic|libc6:arm64* libgcc-s1:arm64*|1000||no
nothing in arm64||1000||no
ARM64
: > "$STATE/architectures"
: > "$t/apt/extended_states"
cp "$t/installed.keep" "$STATE/installed"
((failures > before)) ||
  echo "ok: arm64 holding only what the earlier version put there: its removal shown, outside the test command"

# --- inside the test command: a lane only checks, and fails at once -----------
# name | command | what is taken away | message expected
layout stock
run scripts/setup.sh
cases=(
  "aarch64 lane, its cross compiler missing|scripts/lane_aarch64.sh|package g++-aarch64-linux-gnu|g++-aarch64-linux-gnu is not installed: run scripts/setup.sh (the test command does this first)"
  "aarch64 lane, apt's lists never fetched|scripts/lane_aarch64.sh|lists|apt's lists were never updated: run scripts/setup.sh (the test command does this first)"
  "cross deps, python3-venv missing|scripts/setup_cross.sh|package python3-venv|python3-venv is not installed: run scripts/setup.sh (the test command does this first)"
  "cross deps, an earlier set-up's entry|scripts/setup_cross.sh|entry|$entry, written by an earlier version of this set-up, is to be removed: run scripts/setup.sh (the test command does this first)"
)
rm -rf "$cross_cache/sources" "$cross_cache/apt-src"
for c in "${cases[@]}"; do
  IFS='|' read -r name command removed message <<<"$c"
  cp "$STATE/installed" "$t/installed.keep"
  case $removed in
    package\ *) grep -vxF "${removed#package }" "$t/installed.keep" > "$STATE/installed" ;;
    lists) rm -f "$t/lists"/*_* ;;
    entry) printf '%s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$old_shape" > "$entry" ;;
  esac
  QZ_SETUP_DONE=1 run timeout 20 $command
  if ((status == 0 || status == 124)); then
    fail "$name: status $status"
  elif ! grep -qxF "$message" "$t/out"; then
    fail "$name: no message [$message] in: $(cat "$t/out")"
  elif [ -n "$(log)" ] || [ -n "$(user_log)" ] || [ -s "$STATE/fetches" ] || [ -e "$cross_cache/apt-src" ]; then
    fail "$name: privileged calls or fetches in the lane: $(log) $(user_log) $(cat "$STATE/fetches")"
  else
    echo "ok: $name"
  fi
  cp "$t/installed.keep" "$STATE/installed"
  rm -f "$entry"
  [ "$removed" != lists ] || run scripts/setup.sh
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
it|yes
iW|yes
iU|no
iF|no
iH|no
rc|no
un|no
STATUS
sed -i 's/^cmake .*$/cmake/' "$STATE/installed"
((failures > before)) ||
  echo "ok: held packages, those marked for removal and those awaiting triggers are installed; unpacked or removed ones are not"

# --- a lane's part on its own: only what that part misses ----------------------
cp "$STATE/installed" "$t/installed.keep"
grep -vxF -e qemu-user -e python3-venv "$t/installed.keep" > "$STATE/installed"
run scripts/setup.sh aarch64
install=$(grep -E '^apt-get .* install ' <<<"$(log)" || true)
if ((status == 0)) && [ "$(sudos)" == 1 ] && [ ! -s "$STATE/cuda-log" ] &&
   [[ $install == *" qemu-user ("* && $install != *python3-venv* ]]; then
  echo "ok: the aarch64 part alone installs what it misses, once"
else
  fail "the aarch64 part alone: status $status, calls [$(log)] [$(cat "$STATE/cuda-log")]"
fi

# --- the cross dependencies alone: one sudo at most, whatever the fetches do ---
# name | packages taken away | the state's lists hold the sources | fetches
# that fail | status | sudo calls | updates of the state's lists
while IFS='|' read -r name removed listed failing expected expected_sudos updates; do
  cp "$t/installed.keep" "$STATE/installed"
  for p in $removed; do sed -i "/^$p\$/d" "$STATE/installed"; done
  rm -rf "$cross_cache/sources" "$cross_cache/deps"
  mkdir -p "$cross_cache/apt-src/lists"
  if [ "$listed" == yes ]; then
    cp "$STATE/served-sources" "$cross_cache/apt-src/lists/qz-served"
  else
    rm -f "$cross_cache/apt-src/lists/qz-served"
  fi
  for ((i = 0; i < failing; i++)); do echo fail; done > "$STATE/fetch-failures"
  run scripts/setup_cross.sh
  fetched=$(compgen -G "$cross_cache/sources/*.done" | wc -l || true)
  got_updates=$(grep -c ' update ' <<<"$(user_log)" || true)
  if [ "$(sudos)" != "$expected_sudos" ] || [ "$got_updates" != "$updates" ]; then
    fail "$name: $(sudos) sudo calls [$(log)], $got_updates updates of the state's lists [$(user_log)]"
  elif [ "$expected" == 0 ] && { ((status != 0)) || [ "$(tail -1 "$t/out")" != "$cross_cache" ] ||
                                 [ "$fetched" != "$(wc -l < "$STATE/served-sources")" ]; }; then
    fail "$name: status $status, $fetched sources fetched: $(cat "$t/out")"
  elif [ "$expected" != 0 ] && { ((status == 0)) ||
                                 ! grep -q "^cannot fetch the source of .* from $archive with apt-get source:" "$t/out"; }; then
    fail "$name: status $status, no message naming the source and the archive: $(cat "$t/out")"
  else
    echo "ok: $name"
  fi
done <<CROSS
cross deps alone, the state's lists lacking the sources: fetched as the user, no sudo||no|0|0|0|1
cross deps alone, the state's lists holding them: no update||yes|0|0|0|0
cross deps alone, a package missing and the first fetch failing: no second sudo|python3-venv|yes|1|1|1|0
CROSS
cp "$t/installed.keep" "$STATE/installed"
: > "$STATE/fetch-failures"

# --- each lane alone sets up every package it uses ----------------------------
# A lane's parts are those its scripts name to scripts/setup.sh (the cross
# lanes' through scripts/setup_cross.sh too); the aarch64 lane's arm64
# packages are those it unpacks into its own folder. Each row names a
# package a lane needs, with the file and text that shows the use; what
# every Debian system has is given.
eval "$(sed -n '/^declare -A part_packages=(/,/^)/p' "$root/scripts/setup.sh")"
eval "$(sed -n '/^arm64_packages=(/,/)$/p' "$root/scripts/lane_aarch64.sh")"
base=" apt dpkg coreutils diffutils tar grep sed util-linux "
lane_packages() {  # script
  local scripts=("$root/$1") part packages=''
  ! grep -q 'scripts/setup_cross\.sh' "$root/$1" || scripts+=("$root/scripts/setup_cross.sh")
  for part in $(grep -hv '^\s*#' "${scripts[@]}" | grep -oE 'scripts/setup\.sh"?( (host|cross|wine|aarch64))+' |
                  grep -oE 'host|cross|wine|aarch64' | sort -u); do
    packages+=" ${part_packages[$part]}"
  done
  [ "$1" != scripts/lane_aarch64.sh ] || packages+=$(printf ' %s:arm64' "${arm64_packages[@]}")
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
scripts/lane_aarch64.sh|libpthreadpool-dev:arm64|cmake/dependencies.cmake|find_library(QZ_PTHREADPOOL_LIB pthreadpool
scripts/lane_aarch64.sh|libgtest-dev:arm64|tests/CMakeLists.txt|find_package(GTest REQUIRED)
scripts/lane_aarch64.sh|libgmock-dev:arm64|tests/CMakeLists.txt|GTest::gmock
scripts/lane_aarch64.sh|libc6:arm64|scripts/qemu_aarch64.sh|C library and loader
scripts/lane_aarch64.sh|qemu-user|scripts/qemu_aarch64.sh|exec qemu-aarch64
scripts/lane_aarch64.sh|ccache|scripts/lane_aarch64.sh|command -v ccache
scripts/lane_aarch64.sh|apt|scripts/lane_aarch64.sh|apt-get -o Acquire::Retries=3 download
scripts/lane_aarch64.sh|apt|scripts/apt_archive.sh|apt-get indextargets
scripts/lane_aarch64.sh|util-linux|scripts/apt_archive.sh|flock -n "$fd"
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
scripts/run.sh|python3-venv|scripts/setup_cuda.sh|python3 -m venv
TOOLS
((failures > before)) || echo "ok: each lane run alone sets up every package it uses"

[ "$(real_system)" == "$real_before" ] || fail "the real system's apt sources or dpkg's architectures were changed"
((failures == 0))
