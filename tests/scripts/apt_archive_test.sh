#!/usr/bin/env bash
# The lanes' apt states (scripts/apt_archive.sh) take the Debian archive,
# and the way its Release is checked, from this machine's apt. Each case is
# a pretend machine: APT_CONFIG names a configuration folder, lists, cache
# and status of the test's, its lists are filled as 'apt-get update' would
# fill them (the real apt-get names the files), and what the finder reports
# is checked against what apt itself reads:
# - the archive and the entry (file:N) apt reports, whatever the entry's
#   form (the layouts a stock Debian 12 has and those that tripped an
#   earlier finder: quoted words, a cdrom entry, a line of spaces in a
#   stanza, a moved list, a part file whose name holds ':');
# - the entry's Signed-By and Trusted, copied into the lanes' stanza so
#   that apt reads them as the entry's: beside the machine's sources the
#   stanza makes no conflict (apt allows one Signed-By and one Trusted per
#   archive and suite), and, with gpg, a private state fetches a signed
#   archive (file: URIs) exactly when the machine does;
# - a private state writes nothing into the machine's sources, which apt
#   still reads afterwards.
# No network; nothing of this machine's apt configuration is read or
# written but where a case says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/apt_archive.sh"
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"' || true)
[ -n "$suite" ] || { echo "skipped: no Debian suite on this system"; exit 0; }
command -v apt-get >/dev/null && command -v apt-config >/dev/null ||
  { echo "skipped: no apt-get on this system"; exit 0; }
unset QZ_APT_ARCHIVE
other=trixie
[ "$suite" != trixie ] || other=forky
tmp=$(mktemp -d)
# apt's gpgv method writes a Signed-By key block into $TMPDIR and removes it
# only when it is done with the item, which it is not always before apt-get
# exits: the test's apt calls write theirs into the test's folder.
system_tmp=${TMPDIR:-/tmp}
export TMPDIR=$tmp/tmp
mkdir "$TMPDIR"
cleanup() {
  [ ! -d "$tmp/gnupg" ] || gpgconf --homedir "$tmp/gnupg" --kill gpg-agent 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
m=$tmp/m etc=$tmp/m/etc lists=$tmp/m/lists user=$(id -un)
machine_apt_config=${APT_CONFIG-}
export APT_CONFIG=$tmp/apt.conf
failures=0
failed() { echo "FAIL: $1"; failures=$((failures + 1)); }
declare -A origin=() codename=()

# reset [SETTING...]: an empty pretend machine, its apt configuration with
# the settings given (nothing of this machine's apt.conf.d is read).
reset() {
  rm -rf "$m" && mkdir -p "$etc/sources.list.d" "$etc/apt.conf.d" "$lists/partial" "$m/cache"
  : > "$m/status"
  cat > "$APT_CONFIG" <<EOF
Dir::Etc "$etc/";
Dir::State "$m/";
Dir::State::Lists "$lists/";
Dir::State::status "$m/status";
Dir::Cache "$m/cache/";
APT::Sandbox::User "$user";
EOF
  (($# == 0)) || printf '%s\n' "$@" >> "$APT_CONFIG"
  origin=() codename=([stable]=$suite) plain=' ' unserved=' '
}
# update: what 'apt-get update' leaves in the pretend machine's lists, for
# every target apt reports: its index, and its suite's InRelease (a plain
# Release for a URI in $plain) saying Origin Debian (origin[URI] otherwise)
# and the suite as its Codename (codename[SUITE] otherwise). The URIs in
# $unserved are not fetched.
update() {
  local uri release key file base name text
  while IFS=$'\t' read -r uri release key file; do
    uri=${uri%/}
    [[ $unserved != *" $uri "* ]] || continue
    : > "$file"
    base=${file%"${key//\//_}"}
    name=${origin[$uri]:-Debian}
    text=$(printf 'Origin: %s\nLabel: %s\nSuite: %s\nCodename: %s\nComponents: main\n' \
             "$name" "$name" "$release" "${codename[$release]:-$release}")
    if [[ $plain == *" $uri "* ]]; then
      printf '%s\n' "$text" > "${base}Release"
    else
      printf -- '-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n%s\n-----BEGIN PGP SIGNATURE-----\n\nabcd\n-----END PGP SIGNATURE-----\n' \
        "$text" > "${base}InRelease"
    fi
  done < <(apt-get indextargets --no-release-info \
             --format '$(REPO_URI)	$(RELEASE)	$(METAKEY)	$(FILENAME)' 2>/dev/null)
}
# The InRelease files apt would fetch with this configuration.
apt_fetches() {
  apt-get --print-uris update 2>"$tmp/err" </dev/null |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /_InRelease$/) print $i }' || true
}
# beside STANZA: apt reads the machine's sources with STANZA among them. As
# a deb-src entry of the machine's archive and suite it conflicts with the
# machine's entry unless apt reads the same Signed-By and Trusted in both.
beside() {
  local parts status=0
  eval "$(apt-config shell parts Dir::Etc::SourceParts/d)"
  printf '%s\n' "$1" > "${parts}zz-beside.sources"
  apt-get --print-uris update > /dev/null 2> "$tmp/err" || status=$?
  rm -f "${parts}zz-beside.sources"
  return $status
}
# finds NAME URI ENTRY: the finder names URI and the machine's entry.
finds() {
  local got status=0
  got=$(qz_apt_archive 2>"$tmp/err") || status=$?
  ((status == 0)) && [ "$got" == "$2"$'\n'"$3" ] && return 0
  failed "$1: got [$got] status $status, expected [$2|$3] $(cat "$tmp/err")"
  return 1
}
# found NAME URI ENTRY [TRUST [SUITE]]: the finder names URI and ENTRY; the
# stanza made for the entry's SUITE ($suite by default) copies its trust as
# the deb822 lines TRUST (\n between them), and apt reads the stanza's trust
# as the entry's.
found() {
  local name=$1 uri=$2 entry=$3 trust=${4:-} entry_suite=${5:-$suite} stanza expected
  finds "$name" "$uri" "$entry" || return 0
  expected=$(printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n%b' "$uri" "$entry_suite" "$trust")
  stanza=$(qz_apt_sources deb-src "" "$entry_suite" 2>&1) || true
  if [ "$stanza" != "$expected" ]; then
    failed "$name: the stanza is [$stanza], expected [$expected]"
  elif ! beside "$stanza"; then
    failed "$name: apt reads the stanza's trust otherwise than the entry's: $(cat "$tmp/err")"
  else
    echo "ok: $name"
  fi
}
# fails NAME STATUS MESSAGE...: the finder fails with that status and says
# each MESSAGE (a line of its own).
fails() {
  local name=$1 expected=$2 got status=0 message
  shift 2
  got=$(qz_apt_archive 2>"$tmp/err") || status=$?
  for message in "$@"; do
    grep -qxF -- "$message" "$tmp/err" || status="$status, no line [$message]"
  done
  if [ "$status" == "$expected" ]; then
    echo "ok: $name"
  else
    failed "$name: expected status $expected, got [$got] status $status: $(cat "$tmp/err")"
  fi
}
# as_apt_reads NAME URI ENTRY: where apt cannot read its sources, the
# finder fails (status 1) and passes on apt's own errors; where it can, the
# finder names URI and ENTRY.
as_apt_reads() {
  local said status=0 lines=()
  said=$(apt-get indextargets --format '$(TARGET_OF)' 2>&1) || status=$?
  if ((status == 0)); then
    finds "$1" "$2" "$3" && echo "ok: $1 (apt reads the sources)"
  else
    mapfile -t lines < <(grep -E '^(E|W):' <<<"$said")
    fails "$1 (apt cannot read the sources)" 1 "apt cannot read its sources (apt-get indextargets failed):" "${lines[@]}"
  fi
}
none="apt has no Debian archive for the suite '$suite' among its sources"
has_none="apt has no Debian archive for the suite '$suite' among its sources (it has no 'deb' source)"
archive=http://archive.invalid/debian

# --- the layouts of a stock Debian 12 and of its users ----------------------------
# The installer's sources.list (no keyring named) and a developer's sid.list
# on the same archive.
reset
cat > "$etc/sources.list" <<SRC
#deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 NETINST with firmware 20230610-10:23]/ $suite main non-free-firmware

deb $archive/ $suite main non-free-firmware
deb-src $archive/ $suite main non-free-firmware

deb http://security.invalid/debian-security $suite-security main non-free-firmware
deb-src http://security.invalid/debian-security $suite-security main non-free-firmware

# $suite-updates, to get updates before a point release is made
deb $archive/ $suite-updates main non-free-firmware
deb-src $archive/ $suite-updates main non-free-firmware
SRC
printf 'deb %s sid main\n' "$archive" > "$etc/sources.list.d/sid.list"
update
found "the installer's sources.list and a sid.list" "$archive" "$etc/sources.list:3"
found "the installer's sources.list and a sid.list, for sid" "$archive" "$etc/sources.list:3" "" sid
# The entry an earlier set-up wrote beside it: apt 2.6 reads no source at
# all (a Signed-By for sid, which the sid.list has not), apt 3.0 reads them.
# The finder answers as the apt at hand reads them.
printf 'Types: deb-src\nURIs: %s\nSuites: %s sid\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  "$archive" "$suite" > "$etc/sources.list.d/qz-norvo-src.sources"
as_apt_reads "an earlier set-up's keyed deb-src entry beside a sid.list" "$archive" "$etc/sources.list:3"
# The same entry where it conflicts with nothing is no 'deb' source.
sed -i '/^Signed-By/d' "$etc/sources.list.d/qz-norvo-src.sources"
found "an earlier set-up's deb-src entry is not the archive" "$archive" "$etc/sources.list:3"

# Sources that apt of every release refuses to read (beside the archive's
# entry, whose lists were fetched): the finder gives no archive and does
# not send the caller to update the lists, it passes on apt's errors.
while IFS='|' read -r name file text; do
  reset
  printf 'deb %s %s main\n' "$archive" "$suite" > "$etc/sources.list"
  update
  printf '%b' "$text" > "$etc/sources.list.d/$file"
  if apt-get indextargets > /dev/null 2>&1; then
    failed "$name: apt reads these sources (the case needs sources it cannot read)"
  else
    as_apt_reads "$name" "$archive" "$etc/sources.list:1"
  fi
done <<ROWS
a keyed deb-src entry beside a sid.list with another keyring|sid.list|deb [signed-by=/k/sid.gpg] $archive sid main\ndeb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive sid main\n
one archive and suite both trusted and not|sid.list|deb [trusted=yes] $archive sid main\ndeb $archive sid contrib\n
a stanza without URIs|broken.sources|Types: deb\nSuites: sid\nComponents: main\n
ROWS

reset
printf '# deb http://old.invalid/debian %s main\ndeb [arch=amd64 signed-by=/k/a.gpg] http://one.invalid/debian/ %s main\n' \
  "$suite" "$suite" > "$etc/sources.list"
update
found "a one-line entry with options after a comment" http://one.invalid/debian "$etc/sources.list:2" 'Signed-By: /k/a.gpg'

reset
printf 'deb http://security.invalid/debian-security %s-security main\n' "$suite" > "$etc/sources.list"
cat > "$etc/sources.list.d/mirror.sources" <<SRC
Types: deb
# a comment inside the stanza
URIs: http://off.invalid/debian
Suites: $suite
Components: main
Enabled: no

Types: deb deb-src
URIs: http://proxy.invalid:3142/debian
Suites: $suite-updates
 $suite
Components: main
SRC
update
found "the system's suite, not security or updates; a disabled stanza counted, not taken" \
  http://proxy.invalid:3142/debian "$etc/sources.list.d/mirror.sources:2"

# A cdrom entry (a label with spaces, Origin Debian) before the archive.
reset
printf 'deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 DVD Binary-1 20230610-10:23]/ %s main\n' "$suite" \
  > "$etc/sources.list"
printf 'deb %s %s main\n' "$archive" "$suite" >> "$etc/sources.list"
update
found "a cdrom entry before the archive" "$archive" "$etc/sources.list:2"
sed -i '1s/^deb /deb [trusted=yes] /; 2s/^deb /deb [signed-by=\/k\/archive.gpg] /' "$etc/sources.list"
found "a trusted cdrom entry before a keyed archive" "$archive" "$etc/sources.list:2" 'Signed-By: /k/archive.gpg'

# A quoted URI: apt reads it without its quotes.
reset
printf 'deb "%s" %s main\n' "$archive" "$suite" > "$etc/sources.list"
update
found "a quoted URI" "$archive" "$etc/sources.list:1"

# --- the entry's trust --------------------------------------------------------------
# A one-line entry's options as apt reads them: keys are case-sensitive,
# words may be quoted or %-escaped, the last may touch the bracket, a later
# value wins. Options | the stanza's trust.
while IFS='|' read -r options trust; do
  reset
  printf 'deb %s %s %s main\n' "$options" "$archive" "$suite" > "$etc/sources.list"
  update
  found "one-line options $options" "$archive" "$etc/sources.list:1" "$trust"
done <<'ROWS'
[trusted=yes]|Trusted: yes
[Trusted=yes]|
[trusted=Yes]|Trusted: Yes
[trusted=no signed-by=/k/own.gpg]|Trusted: no\nSigned-By: /k/own.gpg
[Signed-By=/k/own.gpg]|
[ arch=amd64  signed-by=/k/own.gpg ]|Signed-By: /k/own.gpg
[arch=amd64 signed-by=/k/own.gpg]|Signed-By: /k/own.gpg
[signed-by="/k/own.gpg"]|Signed-By: /k/own.gpg
["signed-by=/k/own.gpg"]|Signed-By: /k/own.gpg
[signed-by=/k/%6fwn%2egpg]|Signed-By: /k/own.gpg
[signed-by=/k/a.gpg signed-by=/k/own.gpg]|Signed-By: /k/a.gpg\nSigned-By: /k/own.gpg
[signed-by=/k/own.gpg,/k/b.gpg]|Signed-By: /k/own.gpg,/k/b.gpg
[signed-by=0123456789ABCDEF0123456789abcdef01234567]|Signed-By: 0123456789ABCDEF0123456789abcdef01234567
ROWS

# deb822 entries: field names without case, a key block inline, the stanza
# counted as apt counts it.
reset
cat > "$etc/sources.list.d/debian.sources" <<SRC
Types: deb
URIs: http://keyed.invalid/debian
Suites: $suite
Components: main
trusted: no
signed-by: /k/own.gpg

Types: deb
URIs: http://inline.invalid/debian
Suites: $suite sid
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZJ2nURYJKwYBBAHaRw8BAQdAexample
 =abcd
 -----END PGP PUBLIC KEY BLOCK-----
SRC
update
found "a deb822 entry's own keyring and trust" http://keyed.invalid/debian "$etc/sources.list.d/debian.sources:1" \
  'Trusted: no\nSigned-By: /k/own.gpg'
unserved=" http://keyed.invalid/debian "
rm "$lists"/*_*
update
found "a key block given inline, word for word" http://inline.invalid/debian "$etc/sources.list.d/debian.sources:2" \
  'Signed-By: \n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEZJ2nURYJKwYBBAHaRw8BAQdAexample\n =abcd\n -----END PGP PUBLIC KEY BLOCK-----'
found "an inline key, for sid" http://inline.invalid/debian "$etc/sources.list.d/debian.sources:2" \
  'Signed-By: \n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEZJ2nURYJKwYBBAHaRw8BAQdAexample\n =abcd\n -----END PGP PUBLIC KEY BLOCK-----' sid

# A line of spaces does not end a stanza (apt reads one stanza whose later
# fields win); a commented-out stanza is none; a disabled one counts.
reset
cat > "$etc/sources.list.d/debian.sources" <<SRC
Types: deb
URIs: http://one.invalid/debian
Suites: $suite
Components: main
   
Types: deb
URIs: http://two.invalid/debian
Suites: $suite
Components: main
Signed-By: /k/two.gpg

# Types: deb
# URIs: http://commented.invalid/debian

Types: deb
URIs: http://off.invalid/debian
Suites: $suite
Components: main
Enabled: no
Trusted: yes


Types: deb
URIs: http://three.invalid/debian
Suites: $suite
Components: main
#Signed-By: /k/commented.gpg
Signed-By: /k/three.gpg
SRC
update
found "a line of spaces inside a stanza" http://two.invalid/debian "$etc/sources.list.d/debian.sources:1" 'Signed-By: /k/two.gpg'
unserved=" http://two.invalid/debian "
rm "$lists"/*_*
update
found "stanzas counted past a commented-out one and a disabled one" http://three.invalid/debian \
  "$etc/sources.list.d/debian.sources:3" 'Signed-By: /k/three.gpg'

# A trusted local mirror (a plain Release), for another suite and arm64.
reset
printf 'deb [ trusted=yes ] file:/srv/mirror %s main\n' "$suite" > "$etc/sources.list"
plain=" file:/srv/mirror "
update
found "a trusted local mirror" file:/srv/mirror "$etc/sources.list:1" 'Trusted: yes'
got=$(qz_apt_sources deb arm64 "$other")
[ "$got" == "$(printf 'Types: deb\nURIs: file:/srv/mirror\nSuites: %s\nComponents: main\nArchitectures: arm64\nTrusted: yes' "$other")" ] &&
  echo "ok: a trusted mirror's arm64 stanza for another suite" || failed "a trusted mirror's arm64 stanza: [$got]"

# --- which entry is the archive -------------------------------------------------------
# Vendor repositories that use the codename as their suite, read before the
# archive in either form.
debian_sources() {
  printf 'Types: deb\nURIs: http://deb.invalid/debian\nSuites: %s\nComponents: main\n' "$suite" \
    > "$etc/sources.list.d/debian.sources"
}
reset
debian_sources
printf 'deb [arch=amd64 signed-by=/k/vendor.gpg] http://vendor.invalid/linux/debian %s stable\n' "$suite" \
  > "$etc/sources.list.d/vendor.list"
origin[http://vendor.invalid/linux/debian]=Vendor
update
found "a vendor's one-line entry with the codename" http://deb.invalid/debian "$etc/sources.list.d/debian.sources:1"
reset
debian_sources
printf 'Types: deb\nURIs: http://vendor.invalid/repo\nSuites: %s\nComponents: main\nSigned-By: /k/vendor.gpg\n' \
  "$suite" > "$etc/sources.list.d/a-vendor.sources"
origin[http://vendor.invalid/repo]=Vendor
plain=" http://vendor.invalid/repo "
update
found "a vendor's deb822 entry with the codename, sorted first" http://deb.invalid/debian "$etc/sources.list.d/debian.sources:1"
rm "$etc/sources.list.d/debian.sources"
fails "only a vendor's entry with the codename" 1 "$none; it has:" "  http://vendor.invalid/repo/ (Origin: Vendor, Codename: $suite)" \
  "$qz_apt_override_note"

# Every spelling apt reads as false disables a stanza; any other keeps it.
for spelling in false No OFF disable without 0 00 0x0 -0; do
  reset
  printf 'Types: deb\nURIs: http://off.invalid/debian\nSuites: %s\nComponents: main\nEnabled: %s\n\nTypes: deb\nURIs: http://on.invalid/debian\nSuites: %s\nComponents: main\n' \
    "$suite" "$spelling" "$suite" > "$etc/sources.list.d/debian.sources"
  update
  finds "Enabled: $spelling" http://on.invalid/debian "$etc/sources.list.d/debian.sources:2" && echo "ok: Enabled: $spelling"
done
for spelling in yes True on 1 0x1; do
  sed -i "s/^Enabled: .*/Enabled: $spelling/" "$etc/sources.list.d/debian.sources"
  update
  finds "Enabled: $spelling" http://off.invalid/debian "$etc/sources.list.d/debian.sources:1" && echo "ok: Enabled: $spelling"
done

# A suite spelt by its alias: apt's lists say which release it is.
reset
printf 'deb http://alias.invalid/debian oldstable main\n' > "$etc/sources.list"
codename[oldstable]=$suite
update
found "an alias of this system's release" http://alias.invalid/debian "$etc/sources.list:1" "" oldstable
reset
printf 'Types: deb\nURIs: http://alias.invalid/debian\nSuites: stable stable-updates\nComponents: main\n' \
  > "$etc/sources.list.d/debian.sources"
codename[stable]=$other codename[stable-updates]=$other-updates
update
fails "an alias of another release" 1 "$none; it has:" "  http://alias.invalid/debian/ (Origin: Debian, Codename: $other)" \
  "  http://alias.invalid/debian/ (Origin: Debian, Codename: $other-updates)"

# --- nothing to find ------------------------------------------------------------------
reset
fails "nothing configured" 1 "$has_none" "$qz_apt_override_note"
printf 'deb-src http://src.invalid/debian %s main\n' "$suite" > "$etc/sources.list"
update
fails "only a source entry" 1 "$has_none"
# apt's lists never fetched: the caller updates them and asks again.
reset
printf 'deb %s %s main\n' "$archive" "$suite" > "$etc/sources.list"
printf 'Types: deb\nURIs: http://vendor.invalid/repo\nSuites: %s\nComponents: main\n' "$suite" \
  > "$etc/sources.list.d/vendor.sources"
fails "no index in apt's lists" 3 "apt's lists hold no index of any 'deb' source: they must be updated first (apt-get update)"
status=0
qz_apt_sources deb "" "$suite" >/dev/null 2>&1 || status=$?
[ "$status" -eq 3 ] && echo "ok: the stanza fails with the same status" || failed "qz_apt_sources status $status, expected 3"
status=0
qz_apt_state "$m/state" "" deb-src "$suite" sid >/dev/null 2>&1 || status=$?
[ "$status" -eq 3 ] && [ ! -e "$m/state/apt.conf" ] && echo "ok: no private state without the archive" ||
  failed "qz_apt_state: status $status, $(ls "$m/state" 2>&1)"
origin[http://vendor.invalid/repo]=Vendor unserved=" $archive "
update
fails "an index for the vendor's entry only" 1 "$none; it has:" "  http://vendor.invalid/repo/ (Origin: Vendor, Codename: $suite)"

# QZ_APT_ARCHIVE names the archive whatever apt has: its Release is then
# checked with apt's trusted keys.
reset
got=$(QZ_APT_ARCHIVE=http://override.invalid/debian/ qz_apt_sources deb-src "" "$suite" sid 2>&1) || true
[ "$got" == "$(printf 'Types: deb-src\nURIs: http://override.invalid/debian\nSuites: %s sid\nComponents: main' "$suite")" ] &&
  echo "ok: QZ_APT_ARCHIVE on a machine with nothing configured" || failed "QZ_APT_ARCHIVE: [$got]"

# --- where apt reads its sources --------------------------------------------------------
# The files apt reads, where its configuration puts them (paths relative to
# Dir::Etc, or whole). Each case moves one file or folder, puts the archive
# there and a stale Debian entry where it used to be; apt itself is asked
# which of the two it would fetch.
moved=$m/moved
while IFS='|' read -r name setting file; do
  reset "$setting"
  mkdir -p "$(dirname "$file")"
  case $file in
    *.sources) printf 'Types: deb\nURIs: http://moved.invalid/debian\nSuites: %s\nComponents: main\nSigned-By: /k/moved.gpg\n' "$suite" > "$file" ;;
    *) printf 'deb [signed-by=/k/moved.gpg] http://moved.invalid/debian %s main\n' "$suite" > "$file" ;;
  esac
  case $setting in
    *SourceList*) printf 'deb http://stale.invalid/debian %s main\n' "$suite" > "$etc/sources.list" ;;
    *) printf 'deb http://stale.invalid/debian %s main\n' "$suite" > "$etc/sources.list.d/stale.list" ;;
  esac
  [ "$(apt_fetches)" == "moved.invalid_debian_dists_${suite}_InRelease" ] ||
    failed "$name: apt itself fetches [$(apt_fetches | paste -sd ' ')] $(cat "$tmp/err")"
  update
  found "$name" http://moved.invalid/debian "$file:1" 'Signed-By: /k/moved.gpg'
done <<MOVED
the main list elsewhere|Dir::Etc::SourceList "$moved/main.list";|$moved/main.list
the main list named relative to Dir::Etc|Dir::Etc::SourceList "main.list";|$etc/main.list
the main list in deb822 form|Dir::Etc::SourceList "$moved/main.sources";|$moved/main.sources
the parts folder elsewhere|Dir::Etc::SourceParts "$moved/parts";|$moved/parts/debian.sources
the parts folder named relative to Dir::Etc|Dir::Etc::SourceParts "parts.d";|$etc/parts.d/debian.list
MOVED

# apt reads a part file by its name (letters, digits and a few marks, ':'
# among them, ending in .list or .sources): a file it ignores names a
# trusted archive that sorts before the one apt reads.
while IFS='|' read -r file read_by_apt; do
  reset
  file=$(printf '%b' "$file")
  printf 'deb [trusted=yes] http://named.invalid/debian %s main\n' "$suite" > "$etc/sources.list.d/$file"
  printf 'deb http://deb.invalid/debian %s main\n' "$suite" > "$etc/sources.list.d/zz.list"
  fetched=no
  apt_fetches | grep -q '^named\.invalid_' && fetched=yes
  [ "$fetched" == "$read_by_apt" ] || failed "apt reads '$file': $fetched, expected $read_by_apt"
  update
  if [ "$read_by_apt" == yes ]; then
    found "a part file named '$file' is read, as apt reads it" http://named.invalid/debian \
      "$etc/sources.list.d/$file:1" 'Trusted: yes'
  else
    found "a part file named '$file' is ignored, as apt ignores it" http://deb.invalid/debian "$etc/sources.list.d/zz.list:1"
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
my:mirror.list|yes
a:b:1.sources.list|yes
NAMES

# The archive's URI as apt gives it, for entries whose list names apt
# escapes (a URI that holds a space cannot be written in a deb822 stanza:
# only the finder is checked for those).
while IFS='|' read -r form uri entry_suite components expected; do
  reset
  if [ "$form" == line ]; then
    printf 'deb %s %s %s\n' "$uri" "$entry_suite" "$components" > "$etc/sources.list"
    entry=$etc/sources.list:1
  else
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$entry_suite" "$components" \
      > "$etc/sources.list.d/odd.sources"
    entry=$etc/sources.list.d/odd.sources:1
  fi
  codename[./]=$suite
  update
  finds "apt's URI for $form entry $uri" "$expected" "$entry" && echo "ok: apt's URI for $form entry $uri"
done <<ODD
line|http://us%3Aer:pass@odd_host.invalid:3142/deb~ian/a%20b/|$suite|main|http://us:er%3apass@odd_host.invalid:3142/deb~ian/a b
line|"http://odd.invalid/deb ian"|$suite|main|http://odd.invalid/deb ian
deb822|http://odd.invalid/a%20b_c=d|$suite|main|http://odd.invalid/a%20b_c=d
deb822|http://[::1]:8080/debian|$suite|main|http://[::1]:8080/debian
deb822|mirror+file:/etc/apt/mirrors/debian.list|$suite|main|mirror+file:/etc/apt/mirrors/debian.list
line|file:/srv/flat/|./||file:/srv/flat
ODD

# --- the private state ------------------------------------------------------------------
# A private state for the stock layout: its own stanza, lists and status,
# nothing written into the machine's sources, which apt still reads; apt
# fetches through it the archive's files for the state's suites and
# architecture only.
sources_listing() {
  local list parts
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  { cat "$list"; find "$parts" -type f -exec sha256sum {} +; } 2>&1 | sort
}
reset
printf 'deb %s %s main\ndeb http://security.invalid/debian-security %s-security main\n' "$archive" "$suite" "$suite" \
  > "$etc/sources.list"
printf 'deb %s sid main\n' "$archive" > "$etc/sources.list.d/sid.list"
update
before=$(sources_listing)
for c in "src||deb-src|$suite sid|dists/$suite/main/source/Sources dists/sid/main/source/Sources" \
         "arm64|arm64|deb|$suite|dists/$suite/main/binary-arm64/Packages dists/$suite/main/binary-all/Packages"; do
  IFS='|' read -r name arch type suites files <<<"$c"
  conf=$(qz_apt_state "$m/state-$name" "$arch" "$type" $suites 2>"$tmp/err") || {
    failed "private $name state: $(cat "$tmp/err")"
    continue
  }
  wanted=$(for f in $files; do echo "$archive/$f"; done | sort)
  # The package indexes' URIs, without the compression this machine's apt
  # prefers (its own settings add other targets, translations or icons).
  got=$(APT_CONFIG=$conf apt-get --print-uris update 2>"$tmp/err" | awk '{ print $1 }' |
          sed -E "s/^'//; s/'\$//; s/\.(xz|gz|bz2|lzma|lz4|zst)\$//" | grep -E '/(Packages|Sources)$' | sort) || true
  if [ "$conf" != "$m/state-$name/apt.conf" ] || [ "$got" != "$wanted" ] || grep -q '^E:' "$tmp/err"; then
    failed "private $name state $conf fetches [$got], expected [$wanted] $(cat "$tmp/err")"
  elif ! grep -qixF "Dir::State::status \"$m/state-$name/status\";" <<<"$(APT_CONFIG=$conf apt-config dump 2>&1)" ||
       [ ! -f "$m/state-$name/status" ]; then
    failed "private $name state: not its own package status: $(cat "$conf")"
  else
    echo "ok: a private $name state fetches the archive's files for its suites and architecture only"
  fi
done
[ "$(sources_listing)" == "$before" ] && apt-get --print-uris update >/dev/null 2>"$tmp/err" &&
  echo "ok: the machine's sources untouched and still read" ||
  failed "the machine's sources after the private states: $(diff <(echo "$before") <(sources_listing)) $(cat "$tmp/err")"

# --- pretend archives --------------------------------------------------------------
# file: URIs with the same indexes, plain and compressed, for this system's
# suite and sid; the one named signed gets its InRelease below, where gpg is
# there to sign it.
native=$(dpkg --print-architecture)
for name in signed unsigned; do
  for s in "$suite" sid; do
    d=$tmp/$name/dists/$s
    mkdir -p "$d/main/binary-$native" "$d/main/source"
    printf 'Package: qz-pretend\nVersion: 1\nArchitecture: all\nFilename: pool/qz-pretend_1_all.deb\nSize: 1\nDescription: pretend\n' \
      > "$d/main/binary-$native/Packages"
    printf 'Package: qz-pretend\nBinary: qz-pretend\nVersion: 1\nDirectory: pool\nFiles:\n 0123456789abcdef0123456789abcdef 1 qz-pretend_1.dsc\n' \
      > "$d/main/source/Sources"
    gzip -k "$d/main/binary-$native/Packages" "$d/main/source/Sources"
    { printf 'Origin: Debian\nLabel: Debian\nSuite: %s\nCodename: %s\nDate: %s\nArchitectures: %s\nComponents: main\nSHA256:\n' \
        "$s" "$s" "$(date -Ru)" "$native"
      for f in "main/binary-$native/Packages" main/source/Sources "main/binary-$native/Packages.gz" main/source/Sources.gz; do
        printf ' %s %s %s\n' "$(sha256sum < "$d/$f" | cut -d' ' -f1)" "$(stat -c %s "$d/$f")" "$f"
      done; } > "$d/Release"
  done
done
# fetch CONF: the real apt-get update with that configuration.
fetch() { APT_CONFIG=$1 apt-get update -q > "$tmp/fetch.log" 2>&1 && ! grep -q '^[EW]:' "$tmp/fetch.log"; }

# --- the private state verifies the archive as the machine does -----------------------
# A signed archive and an unsigned one, each machine entry fetched by the
# real apt-get, then the stanza of the private state fetched with nothing
# but its own trust (no keys of this machine's).
if command -v gpg >/dev/null && command -v gpgconf >/dev/null; then
  export GNUPGHOME=$tmp/gnupg
  mkdir -m 700 "$GNUPGHOME"
  keys=$tmp/keys
  mkdir -p "$keys"
  gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-gen-key 'Pretend archive <archive@example.invalid>' ed25519 sign never 2>/dev/null
  gpg --batch --export > "$keys/archive.gpg"
  armored=$(gpg --batch --armor --export)
  for d in "$tmp"/signed/dists/*; do
    gpg --batch --yes --clearsign -o "$d/InRelease" "$d/Release" 2>/dev/null
  done
  verify=$tmp/verify
  verified() {  # name
    rm -rf "$verify" && mkdir -p "$verify/etc" "$verify/lists/partial" "$verify/cache"
    cat > "$verify/apt.conf" <<EOF
Dir::Etc "$verify/etc/";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$m/state/sources/";
Dir::State "$verify/";
Dir::State::Lists "$verify/lists/";
Dir::State::status "$verify/status";
Dir::Cache "$verify/cache/";
APT::Sandbox::User "$user";
EOF
    mkdir -p "$verify/etc/apt.conf.d" && : > "$verify/status"
    fetch "$verify/apt.conf"
  }
  while IFS='|' read -r name form text; do
    reset
    if [ "$form" == line ]; then
      printf '%s\n' "$text" > "$etc/sources.list"
    else
      printf '%b\n' "$text" > "$etc/sources.list.d/debian.sources"
      printf 'Signed-By:\n%s\n' "$(sed 's/^$/./; s/^/ /' <<<"$armored")" >> "$etc/sources.list.d/debian.sources"
    fi
    before=$(sources_listing)
    if ! fetch "$APT_CONFIG"; then
      failed "$name: the machine does not fetch its archive: $(cat "$tmp/fetch.log")"
    elif ! qz_apt_state "$m/state" "" deb-src "$suite" sid >/dev/null 2>"$tmp/err"; then
      failed "$name: no private state: $(cat "$tmp/err")"
    elif ! verified; then
      failed "$name: the private state does not verify the archive: $(cat "$m/state/sources/qz.sources") $(cat "$tmp/fetch.log")"
    elif [ "$(sources_listing)" != "$before" ]; then
      failed "$name: the machine's sources changed"
    else
      echo "ok: $name: the private state verifies the archive as the machine does"
    fi
  done <<ROWS
a keyring|line|deb [signed-by=$keys/archive.gpg] file:$tmp/signed $suite main
a keyring quoted and %-escaped|line|deb [signed-by="$keys/%61rchive%2Egpg"] file:$tmp/signed $suite main
a key block inline|deb822|Types: deb\nURIs: file:$tmp/signed\nSuites: $suite\nComponents: main
an unsigned archive trusted|line|deb [trusted=yes] file:$tmp/unsigned $suite main
ROWS
  # The check itself: the last keyed state without its key fails.
  reset
  printf 'deb [signed-by=%s] file:%s %s main\n' "$keys/archive.gpg" "$tmp/signed" "$suite" > "$etc/sources.list"
  fetch "$APT_CONFIG" && qz_apt_state "$m/state" "" deb-src "$suite" sid >/dev/null
  sed -i '/^Signed-By:/d' "$m/state/sources/qz.sources"
  ! verified && grep -q 'NO_PUBKEY\|not signed' "$tmp/fetch.log" && echo "ok: a stanza without the key fails to verify" ||
    failed "a stanza without the key verifies: $(cat "$tmp/fetch.log")"
  # None of the key blocks apt wrote for these fetches is left in the
  # system's temporary folder.
  leaked=$(grep -lF -- "$(sed -n 3p <<<"$armored")" "$system_tmp"/apt-key.* 2>/dev/null || true)
  [ -z "$leaked" ] && echo "ok: the inline key's temporary copies stay in the test's folder" ||
    failed "apt left the pretend archive's key in $system_tmp: $leaked"
  # The machine's update hooks act on the machine (its catalogs, caches):
  # a private state's update runs none of them, while the machine's other
  # settings, those of its apt.conf.d among them, still apply to it.
  reset 'APT::Update::Pre-Invoke { "touch '"$tmp"'/hook-pre"; };' \
        'APT::Update::Post-Invoke-Success { "touch '"$tmp"'/hook-success"; };' 'Acquire::Retries "7";'
  printf 'deb [trusted=yes] file:%s %s main\n' "$tmp/unsigned" "$suite" > "$etc/sources.list"
  printf 'Acquire::http::Proxy "http://proxy.invalid:3128";\n' > "$etc/apt.conf.d/50proxy"
  fetch "$APT_CONFIG"
  ran=$(ls "$tmp"/hook-* 2>/dev/null | wc -l)
  rm -f "$tmp"/hook-*
  conf=$(qz_apt_state "$m/state" "" deb-src "$suite" sid)
  if ((ran != 2)); then
    failed "the pretend machine's update ran $ran of its 2 hooks"
  elif ! qz_apt_update "$conf" 2>"$tmp/err"; then
    failed "a private state's update with the machine's hooks set: $(cat "$tmp/err")"
  elif compgen -G "$tmp/hook-*" >/dev/null; then
    failed "a private state's update ran the machine's hooks: $(ls "$tmp"/hook-*)"
  elif ! grep -qixF 'Acquire::Retries "7";' <<<"$(APT_CONFIG=$conf apt-config dump 2>&1)"; then
    failed "a private state lost the machine's settings: $(APT_CONFIG=$conf apt-config dump 2>&1 | grep -i retries)"
  elif ! grep -qixF 'Acquire::http::Proxy "http://proxy.invalid:3128";' <<<"$(APT_CONFIG=$conf apt-config dump 2>&1)"; then
    failed "a private state does not read the apt.conf.d the machine's configuration names"
  else
    echo "ok: a private state's update runs none of the machine's update hooks, and keeps its other settings"
  fi
else
  echo "skipped: the private state's verification of a signed archive (no gpg here)"
fi

# --- the private state's own settings and its messages ------------------------------
# unsigned_machine [SETTING...]: a pretend machine whose archive is the
# unsigned file: one (trusted), its lists fetched by the real apt-get.
unsigned_machine() {
  reset "$@"
  printf 'deb [trusted=yes] file:%s %s main\n' "$tmp/unsigned" "$suite" > "$etc/sources.list"
  fetch "$APT_CONFIG" || failed "the pretend machine does not fetch its archive: $(cat "$tmp/fetch.log")"
}
# Whatever the machine's apt settings (here a stock Debian's: lists kept
# unpacked, translations, package caches, and a target more), a state keeps
# its lists compressed, fetches the packages' and the sources' indexes only
# and keeps no package cache: one that an earlier version left goes.
unsigned_machine 'Acquire::GzipIndexes "false";' '#clear Acquire::Languages;' \
  'Acquire::Languages { "environment"; "en"; };' 'Dir::Cache::pkgcache "pkgcache.bin";' \
  'Dir::Cache::srcpkgcache "srcpkgcache.bin";' \
  'Acquire::IndexTargets::deb::QZ-Extra { MetaKey "$(COMPONENT)/extra/Extra"; ShortDescription "Extra"; Description "$(RELEASE) extra"; };' \
  'Acquire::IndexTargets::deb-src::QZ-Extra-Src { MetaKey "$(COMPONENT)/extra/Extra-src"; ShortDescription "Extra"; Description "$(RELEASE) extra"; };'
for c in "deb-src|$suite sid|Sources|showsrc" "deb|$suite|Packages|policy"; do
  IFS='|' read -r type suites index query <<<"$c"
  state=$m/state-$type
  mkdir -p "$state/cache"
  : > "$state/cache/pkgcache.bin" && : > "$state/cache/srcpkgcache.bin"
  conf=$(qz_apt_state "$state" "" "$type" $suites) && qz_apt_update "$conf" 2>"$tmp/err" || {
    failed "a $type state on a stock configuration: $(cat "$tmp/err")"
    continue
  }
  asked=$(APT_CONFIG=$conf apt-get --print-uris update 2>&1 | awk '{ print $1 }' | sed -E "s/^'//; s/'\$//" |
            grep -vE '/(In)?Release(\.gpg)?$' | sed -E 's/\.(xz|gz|bz2|lzma|lz4|zst)$//' || true)
  others=$(grep -vE "/$index\$" <<<"$asked" || true)
  answer=$(APT_CONFIG=$conf apt-cache $query qz-pretend 2>&1 || true)
  kept=$(ls "$state/lists")
  if [ -z "$asked" ] || [ -n "$others" ]; then
    failed "a $type state fetches [$(paste -sd ' ' <<<"$asked")], not only its $index"
  elif ! grep -q '1' <<<"$answer"; then
    failed "a $type state does not read its lists: $answer"
  elif grep -qE "_($index|Translation-[a-z_]*)\$" <<<"$kept" || ! grep -qE "_$index\.[a-z0-9]+\$" <<<"$kept"; then
    failed "a $type state's lists are not kept compressed, or hold translations: $(paste -sd " " <<<"$kept")"
  elif compgen -G "$state/cache/*.bin" >/dev/null; then
    failed "a $type state keeps package caches: $(ls "$state/cache")"
  else
    echo "ok: a $type state on a stock configuration: its $index only, compressed, no package caches"
  fi
done

# Another run may set a state up again while apt reads it: apt never finds
# its files half-written (or missing), which would send it to the machine's
# own sources.
state=$m/state-deb
( for ((i = 0; i < 60; i++)); do qz_apt_state "$state" "" deb "$suite" >/dev/null; done ) &
writer=$!
torn=0 reads=0
while kill -0 "$writer" 2>/dev/null; do
  reads=$((reads + 1))
  grep -qs 'Dir::Cache::srcpkgcache' "$state/settings.conf" && grep -qs 'settings.conf' "$state/apt.conf" &&
    grep -qs '^URIs:' "$state/sources/qz.sources" || torn=$((torn + 1))
done
wait "$writer"
if ((torn == 0)); then
  echo "ok: a state set up again as it is read is never seen half-written ($reads reads)"
else
  failed "a state set up again as it is read was seen half-written $torn times in $reads reads"
fi

# A run that finds another updating the same state says so in one line,
# waits, and then updates it.
state=$m/state-deb-src
exec {held}>>"$state/.lock"
flock "$held"
qz_apt_update "$state/apt.conf" 2>"$tmp/wait" {held}>&- &
updating=$!
for ((i = 0; i < 300; i++)); do [ ! -s "$tmp/wait" ] || break; sleep 0.1; done
exec {held}>&-
status=0
wait "$updating" || status=$?
[ "$status" -eq 0 ] &&
  [ "$(cat "$tmp/wait")" == "waiting for another run to finish updating the apt state in $state (it holds $state/.lock)" ] &&
  echo "ok: a run that waits for another's update of a state says so" ||
  failed "a run waiting for another's update: status $status, said [$(cat "$tmp/wait")]"

# A relative APT_CONFIG is made whole when a script sources the file, so
# that apt reads it in whichever folder a lane runs it; one that names no
# file there is refused at once, naming APT_CONFIG.
unsigned_machine 'Acquire::Retries "5";'
status=0
got=$( (cd "$tmp" && APT_CONFIG=${APT_CONFIG#"$tmp/"} && . "$root/scripts/apt_archive.sh" && cd / &&
        conf=$(qz_apt_state "$m/state-relative" "" deb "$suite") && qz_apt_update "$conf" &&
        APT_CONFIG=$conf apt-config dump | grep -ixF 'Acquire::Retries "5";') 2>"$tmp/err") || status=$?
[ "$status" -eq 0 ] && [ -n "$got" ] && echo "ok: a relative APT_CONFIG still read from another folder" ||
  failed "a relative APT_CONFIG: status $status, [$got] $(cat "$tmp/err")"
status=0
got=$( (cd "$tmp" && APT_CONFIG=none.conf && . "$root/scripts/apt_archive.sh" && echo sourced) 2>"$tmp/err") || status=$?
[ "$status" -ne 0 ] && [ -z "$got" ] &&
  [ "$(cat "$tmp/err")" == "APT_CONFIG names 'none.conf', a relative path to no file in $tmp: give it as an absolute path" ] &&
  echo "ok: a relative APT_CONFIG that names no file is refused" ||
  failed "a relative APT_CONFIG naming no file: status $status, [$got] $(cat "$tmp/err")"

# A fetch that fails names the archive, then apt's errors, then how to name
# another with QZ_APT_ARCHIVE or, where it is set, that it named this one.
# The Wine lane's download says the same. Case | QZ_APT_ARCHIVE | what
# fails ('update': the lists of a suite the archive lacks, 'wine': the
# download of Wine's packages it lacks) | the first line | the last line.
set_note="QZ_APT_ARCHIVE is set and names that archive: set it to another Debian archive's URI, or unset it to use the one this machine's apt uses"
unsigned_machine
while IFS='|' read -r name override what first last; do
  state=$m/state-fails
  rm -rf "$state"
  status=0
  if [ "$what" == update ]; then
    conf=$(QZ_APT_ARCHIVE=$override qz_apt_state "$state" "" deb-src nosuch) &&
      QZ_APT_ARCHIVE=$override qz_apt_update "$conf" 2>"$tmp/err" >/dev/null || status=$?
  else
    # A shell of its own, so that the lane's 'set -e' holds in it.
    QZ_CACHE_DIR=$tmp/cache QZ_APT_ARCHIVE=$override bash -c '. "$1/scripts/lane_wine.sh"
      conf=$(qz_apt_state "$2" "" deb "$3")
      wine_build "$4" "$conf"' _ "$root" "$state" "$suite" "$tmp/wine-tree" 2>"$tmp/err" >/dev/null || status=$?
  fi
  if [ "$status" -ne 0 ] && [ "$(sed -n 1p "$tmp/err")" == "$first" ] && [ "$(tail -1 "$tmp/err")" == "$last" ] &&
     grep -q '^    E: ' "$tmp/err" && [ "$(grep -c QZ_APT_ARCHIVE "$tmp/err")" -eq 1 ]; then
    echo "ok: $name"
  else
    failed "$name: status $status, said: $(cat "$tmp/err")"
  fi
done <<ROWS
the lists of a suite the archive lacks||update|cannot fetch the package lists from file:$tmp/unsigned into $m/state-fails:|$qz_apt_override_note
the lists from the archive QZ_APT_ARCHIVE names|file:$tmp/absent|update|cannot fetch the package lists from file:$tmp/absent into $m/state-fails:|$set_note
Wine's packages, which the archive lacks||wine|cannot download arm64 Wine's packages from file:$tmp/unsigned (trixie):|$qz_apt_override_note
Wine's packages from the archive QZ_APT_ARCHIVE names|file:$tmp/unsigned|wine|cannot download arm64 Wine's packages from file:$tmp/unsigned (trixie):|$set_note
ROWS

# --- this machine --------------------------------------------------------------------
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
named=$(grep -rnE '(https?|ftp)://' "$root/scripts" "$root/cmake" "$root/.ci" || true)
if [ -z "$named" ]; then
  echo "ok: no archive address in the scripts"
else
  echo "FAIL: addresses in the scripts:"; echo "$named"; failures=$((failures + 1))
fi
((failures == 0))
