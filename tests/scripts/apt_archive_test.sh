#!/usr/bin/env bash
# The lanes take the Debian archive from this machine's apt configuration:
# each case writes a configuration folder and the Release files apt's lists
# would hold for it, points apt at them (APT_CONFIG) and checks what is
# found there.
set -euo pipefail
. "$(dirname "$0")/../../scripts/apt_archive.sh"
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"' || true)
[ -n "$suite" ] || { echo "skipped: no Debian suite on this system"; exit 0; }
command -v apt-config >/dev/null || { echo "skipped: no apt-config on this system"; exit 0; }
other=trixie
[ "$suite" != trixie ] || other=forky
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
etc=$tmp/etc lists=$tmp/lists
machine_apt_config=${APT_CONFIG-}
export APT_CONFIG=$tmp/apt.conf
failures=0
failed() { echo "FAIL: $1"; failures=$((failures + 1)); }
# reset [SETTING...]: empty folders, and apt's configuration with the
# settings given (its own files under $etc are not read: nothing of this
# machine's apt.conf.d applies).
reset() {
  rm -rf "$etc" "$lists" "$tmp/moved" && mkdir -p "$etc/sources.list.d" "$lists"
  printf 'Dir::Etc "%s/";\nDir::State::Lists "%s/";\nDir::Cache "%s/cache/";\n' "$etc" "$lists" "$tmp" > "$APT_CONFIG"
  (($# == 0)) || printf '%s\n' "$@" >> "$APT_CONFIG"
}
# The InRelease files apt would fetch with this configuration.
apt_fetches() {
  mkdir -p "$lists/partial"
  apt-get -o Debug::NoLocking=1 --print-uris update 2>"$tmp/err" </dev/null |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /_InRelease$/) print $i }' || true
}
# release FILE ORIGIN CODENAME [SUITE]: the Release file apt's lists hold
# under that name, clearsigned unless the name ends in _Release.
release() {
  local text
  text=$(printf 'Origin: %s\nLabel: %s\nSuite: %s\nVersion: 1\nCodename: %s\nComponents: main\nMD5Sum:\n 0123 1 main/binary-all/Packages\n' \
    "$2" "$2" "${4:-$3}" "$3")
  if [[ $1 == *_Release ]]; then
    printf '%s\n' "$text" > "$lists/$1"
  else
    printf -- '-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n%s\n-----BEGIN PGP SIGNATURE-----\n\nabcd\n-----END PGP SIGNATURE-----\n' \
      "$text" > "$lists/$1"
  fi
}
debian() { release "$1" Debian "$suite" "${2:-}"; }
# found NAME URI KEYRING TRUST: qz_apt_archive prints these three lines.
found() {
  local got status=0
  got=$(qz_apt_archive 2>"$tmp/err") || status=$?
  if [ "$status" -eq 0 ] && [ "$got" == "$(printf '%s\n%s\n%s' "$2" "$3" "$4")" ]; then
    echo "ok: $1"
  else
    failed "$1: got [$got] status $status, expected [$2|$3|$4] $(cat "$tmp/err")"
  fi
}
# fails NAME STATUS MESSAGE: qz_apt_archive fails with that status and says so.
fails() {
  local got status=0
  got=$(qz_apt_archive 2>"$tmp/err") || status=$?
  if [ "$status" -eq "$2" ] && grep -qF -- "$3" "$tmp/err"; then
    echo "ok: $1"
  else
    failed "$1: expected status $2 and [$3], got [$got] status $status: $(cat "$tmp/err")"
  fi
}
none="no Debian archive configured for the suite '$suite'"

reset
fails "nothing configured" 1 "$none"
reset
printf 'deb-src http://src.invalid/debian %s main\n' "$suite" > "$etc/sources.list"
debian "src.invalid_debian_dists_${suite}_InRelease"
fails "only a source entry" 1 "$none"
reset
printf '# deb http://old.invalid/debian %s main\ndeb [arch=amd64 signed-by=/k/a.gpg] http://one.invalid/debian/ %s main\n' \
  "$suite" "$suite" > "$etc/sources.list"
debian "old.invalid_debian_dists_${suite}_InRelease"
debian "one.invalid_debian_dists_${suite}_InRelease"
found "one-line entry with options" http://one.invalid/debian /k/a.gpg ""
reset
printf 'deb http://security.invalid/debian-security %s-security main\n' "$suite" > "$etc/sources.list"
release "security.invalid_debian-security_dists_${suite}-security_InRelease" Debian "$suite-security"
cat > "$etc/sources.list.d/mirror.sources" <<SRC
Types: deb
# a comment inside the stanza
URIs: http://off.invalid/debian
Suites: $suite
Enabled: no

Types: deb deb-src
URIs: http://proxy.invalid:3142/debian
Suites: $suite-updates
 $suite
Components: main
SRC
debian "off.invalid_debian_dists_${suite}_InRelease"
release "proxy.invalid:3142_debian_dists_${suite}-updates_InRelease" Debian "$suite-updates"
debian "proxy.invalid:3142_debian_dists_${suite}_InRelease"
found "the system's suite, not security or updates; a disabled stanza skipped; no keyring" \
  http://proxy.invalid:3142/debian "" ""
reset
printf 'Types: deb-src\nURIs: http://ours.invalid/debian\nSuites: %s sid\n' "$suite" \
  > "$etc/sources.list.d/qz-norvo-src.sources"
printf 'Types: deb\nURIs: http://ours.invalid/debian\nSuites: %s\n' "$suite" \
  > "$etc/sources.list.d/qz-norvo-bin.sources"
debian "ours.invalid_debian_dists_${suite}_InRelease"
fails "the lanes' own entries are not the archive" 1 "$none"

# Vendor repositories that use the codename as their suite, read before the
# archive in either form.
debian_sources() {
  printf 'Types: deb\nURIs: http://deb.invalid/debian\nSuites: %s\nComponents: main\n' "$suite" \
    > "$etc/sources.list.d/debian.sources"
  debian "deb.invalid_debian_dists_${suite}_InRelease"
}
reset
debian_sources
printf 'deb [arch=amd64 signed-by=/k/vendor.gpg] http://vendor.invalid/linux/debian %s stable\n' "$suite" \
  > "$etc/sources.list.d/vendor.list"
release "vendor.invalid_linux_debian_dists_${suite}_InRelease" Vendor "$suite"
found "a vendor's one-line entry with the codename" http://deb.invalid/debian "" ""
reset
debian_sources
printf 'Types: deb\nURIs: http://vendor.invalid/repo\nSuites: %s\nComponents: main\nSigned-By: /k/vendor.gpg\n' \
  "$suite" > "$etc/sources.list.d/a-vendor.sources"
release "vendor.invalid_repo_dists_${suite}_Release" Vendor "$suite"
found "a vendor's deb822 entry with the codename, sorted first" http://deb.invalid/debian "" ""
rm "$etc/sources.list.d/debian.sources"
fails "only a vendor's entry with the codename" 1 "$none"

# Every spelling apt reads as false disables a stanza; any other keeps it.
for spelling in false No OFF disable without 0 00 0x0 -0; do
  reset
  printf 'Types: deb\nURIs: http://off.invalid/debian\nSuites: %s\nEnabled: %s\n\nTypes: deb\nURIs: http://on.invalid/debian\nSuites: %s\n' \
    "$suite" "$spelling" "$suite" > "$etc/sources.list.d/debian.sources"
  debian "off.invalid_debian_dists_${suite}_InRelease"
  debian "on.invalid_debian_dists_${suite}_InRelease"
  found "Enabled: $spelling" http://on.invalid/debian "" ""
done
for spelling in yes True on 1 0x1 maybe; do
  sed -i "s/^Enabled: .*/Enabled: $spelling/" "$etc/sources.list.d/debian.sources"
  found "Enabled: $spelling" http://off.invalid/debian "" ""
done

# A suite spelt by its alias: apt's lists say which release it is.
reset
printf 'deb http://alias.invalid/debian oldstable main\n' > "$etc/sources.list"
debian "alias.invalid_debian_dists_oldstable_InRelease" oldstable
found "an alias of this system's release" http://alias.invalid/debian "" ""
reset
printf 'Types: deb\nURIs: http://alias.invalid/debian\nSuites: stable stable-updates\n' > "$etc/sources.list.d/debian.sources"
release "alias.invalid_debian_dists_stable_InRelease" Debian "$other" stable
release "alias.invalid_debian_dists_stable-updates_InRelease" Debian "$other-updates" stable-updates
fails "an alias of another release" 1 \
  "the entry for http://alias.invalid/debian names suite 'stable', which apt's lists say is $other, not this system's $suite"

# Trust and keyrings as the entry gives them.
reset
printf 'deb [ trusted=yes ] file:/srv/mirror %s main\n' "$suite" > "$etc/sources.list"
debian "_srv_mirror_dists_${suite}_Release"
found "a trusted local mirror" file:/srv/mirror "" yes
got=$(qz_apt_sources deb arm64 "$other")
[ "$got" == "$(printf 'Types: deb\nURIs: file:/srv/mirror\nSuites: %s\nComponents: main\nArchitectures: arm64\nTrusted: yes' "$other")" ] &&
  echo "ok: a trusted mirror's stanza is trusted, with no keyring" || failed "a trusted mirror's stanza: [$got]"
reset
cat > "$etc/sources.list.d/debian.sources" <<SRC
Types: deb
URIs: http://keyed.invalid/debian
Suites: $suite
Trusted: no
Signed-By: /k/own.gpg

Types: deb
URIs: http://inline.invalid/debian
Suites: $suite
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 abcd
 -----END PGP PUBLIC KEY BLOCK-----
SRC
debian "keyed.invalid_debian_dists_${suite}_InRelease"
found "a deb822 entry's own keyring and trust" http://keyed.invalid/debian /k/own.gpg no
got=$(qz_apt_sources deb-src "" "$suite" sid)
[ "$got" == "$(printf 'Types: deb-src\nURIs: http://keyed.invalid/debian\nSuites: %s sid\nComponents: main\nTrusted: no\nSigned-By: /k/own.gpg' "$suite")" ] &&
  echo "ok: the stanza keeps the entry's own keyring" || failed "the stanza with the entry's keyring: [$got]"
rm "$lists"/*
debian "inline.invalid_debian_dists_${suite}_InRelease"
found "a key given inline is not a keyring path" http://inline.invalid/debian "" ""

# apt's lists never fetched: the caller updates them and asks again.
reset
printf 'deb http://deb.invalid/debian %s main\n' "$suite" > "$etc/sources.list"
printf 'Types: deb\nURIs: http://vendor.invalid/repo\nSuites: %s\n' "$suite" > "$etc/sources.list.d/vendor.sources"
fails "no Release file in apt's lists" 3 "must be updated first (apt-get update)"
status=0
qz_apt_sources deb "" "$suite" >/dev/null 2>&1 || status=$?
[ "$status" -eq 3 ] && echo "ok: the stanza fails with the same status" || failed "qz_apt_sources status $status, expected 3"
release "vendor.invalid_repo_dists_${suite}_InRelease" Vendor "$suite"
fails "a Release file for the vendor's entry only" 1 "apt's lists hold no Release file for http://deb.invalid/debian $suite"

# The files are those apt reads, where its configuration puts them (paths
# relative to Dir::Etc, or whole). Each case moves one file or folder, puts
# the archive there and a stale Debian entry where it used to be; apt itself
# is asked which of the two it would fetch.
moved=$tmp/moved
while IFS='|' read -r name setting file; do
  reset "$setting"
  mkdir -p "$(dirname "$file")"
  case $file in
    *.sources) printf 'Types: deb\nURIs: http://moved.invalid/debian\nSuites: %s\nComponents: main\n' "$suite" > "$file" ;;
    *) printf 'deb http://moved.invalid/debian %s main\n' "$suite" > "$file" ;;
  esac
  case $setting in
    *SourceList*) printf 'deb http://stale.invalid/debian %s main\n' "$suite" > "$etc/sources.list" ;;
    *) printf 'deb http://stale.invalid/debian %s main\n' "$suite" > "$etc/sources.list.d/stale.list" ;;
  esac
  debian "moved.invalid_debian_dists_${suite}_InRelease"
  debian "stale.invalid_debian_dists_${suite}_InRelease"
  if command -v apt-get >/dev/null && [ "$(apt_fetches)" != "moved.invalid_debian_dists_${suite}_InRelease" ]; then
    failed "$name: apt itself fetches [$(apt_fetches | paste -sd ' ')] $(cat "$tmp/err")"
  fi
  found "$name" http://moved.invalid/debian "" ""
done <<MOVED
the main list elsewhere|Dir::Etc::SourceList "$moved/main.list";|$moved/main.list
the main list named relative to Dir::Etc|Dir::Etc::SourceList "main.list";|$etc/main.list
the main list in deb822 form|Dir::Etc::SourceList "$moved/main.sources";|$moved/main.sources
the parts folder elsewhere|Dir::Etc::SourceParts "$moved/parts";|$moved/parts/debian.sources
the parts folder named relative to Dir::Etc|Dir::Etc::SourceParts "parts.d";|$etc/parts.d/debian.list
MOVED

# apt ignores a parts file for its name: only letters, digits, '_', '-' and
# '.' (not first), ending in .list or .sources. A file it ignores names a
# trusted archive that sorts before the one apt reads.
while IFS='|' read -r file read_by_apt; do
  reset
  file=$(printf '%b' "$file")
  printf 'deb [trusted=yes] http://named.invalid/debian %s main\n' "$suite" > "$etc/sources.list.d/$file"
  printf 'deb http://deb.invalid/debian %s main\n' "$suite" > "$etc/sources.list.d/zz.list"
  debian "named.invalid_debian_dists_${suite}_InRelease"
  debian "deb.invalid_debian_dists_${suite}_InRelease"
  if command -v apt-get >/dev/null; then
    fetched=no
    apt_fetches | grep -q '^named\.invalid_' && fetched=yes
    [ "$fetched" == "$read_by_apt" ] || failed "apt reads '$file': $fetched, expected $read_by_apt"
  fi
  if [ "$read_by_apt" == yes ]; then
    found "a parts file named '$file' is read" http://named.invalid/debian "" yes
  else
    found "a parts file named '$file' is ignored, as apt ignores it" http://deb.invalid/debian "" ""
  fi
done <<NAMES
a backup.list|no
debian.list.save|no
debian.sources~|no
.hidden.list|no
bad,name.list|no
caf\xc3\xa9.list|no
no-extension|no
My_mirror-2.0.list|yes
a.sources.list|yes
NAMES

# The list file names are apt's own: apt names them for odd entries, and
# the archive is found by those names.
if command -v apt-get >/dev/null; then
  while IFS='|' read -r form uri entry_suite components expected; do
    reset
    if [ "$form" == line ]; then
      printf 'deb %s %s %s\n' "$uri" "$entry_suite" "$components" > "$etc/sources.list"
    else
      printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$entry_suite" "$components" \
        > "$etc/sources.list.d/odd.sources"
    fi
    # Each fetch is printed as 'URI' FILE-NAME SIZE, the URI quoted.
    name=$(apt_fetches)
    if [ -z "$name" ]; then
      failed "apt names no InRelease file for $form entry $uri: $(cat "$tmp/err")"
      continue
    fi
    debian "$name"
    found "apt's list name for $form entry $uri ($name)" "$expected" "" ""
  done <<ODD
line|http://us%3Aer:pass@odd_host.invalid:3142/deb~ian/a%20b/|$suite|main|http://us:er:pass@odd_host.invalid:3142/deb~ian/a b
deb822|http://odd.invalid/a%20b_c=d|$suite|main|http://odd.invalid/a%20b_c=d
deb822|http://[::1]:8080/debian|$suite|main|http://[::1]:8080/debian
deb822|mirror+file:/etc/apt/mirrors/debian.list|$suite|main|mirror+file:/etc/apt/mirrors/debian.list
line|file:/srv/flat/|./||file:/srv/flat
ODD
else
  echo "skipped: apt's own list names (no apt-get here)"
fi

# This machine's own configuration.
machine() { if [ -n "$machine_apt_config" ]; then APT_CONFIG=$machine_apt_config; else unset APT_CONFIG; fi; "$@"; }
if ls "$(machine apt-config shell d Dir::State::Lists/d 2>/dev/null | sed -n "s/^d='\(.*\)'$/\1/p")" 2>/dev/null |
     grep -q 'Release$'; then
  status=0
  got=$(machine qz_apt_archive 2>"$tmp/err") || status=$?
  if [ "$status" -eq 0 ] && [ -n "$(sed -n 1p <<<"$got")" ]; then
    echo "ok: this machine's archive is $(sed -n 1p <<<"$got" | sed 's,//[^/@]*@,//,')"
  else
    failed "this machine's archive: status $status, [$got] $(cat "$tmp/err")"
  fi
else
  echo "skipped: this machine's archive (apt's lists are empty: apt-get update never ran)"
fi

# No lane names an archive host of its own.
root=$(cd "$(dirname "$0")/../.." && pwd)
named=$(grep -rnE '(https?|ftp)://' "$root/scripts" "$root/cmake" "$root/.ci" || true)
if [ -z "$named" ]; then
  echo "ok: no archive address in the scripts"
else
  echo "FAIL: addresses in the scripts:"; echo "$named"; failures=$((failures + 1))
fi
((failures == 0))
