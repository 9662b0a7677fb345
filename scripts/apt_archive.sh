# Sourced by the scripts that fetch Debian packages themselves (source
# packages, arm64 libraries, another suite's Wine). They use the archive this
# machine's apt is configured with, whatever it is (a mirror, a proxy, a
# snapshot): no archive address is written in the project. They fetch through
# an apt state of their own under the cache root (its own sources, lists and
# cache, read with APT_CONFIG), so nothing here writes apt's sources, its
# lists or dpkg's architectures, and nothing here needs root.
#
# The archive is the first 'deb' source that apt itself reports (apt-get
# indextargets) with a Release file saying "Origin: Debian" and this system's
# release as its Codename: vendor repositories that reuse the codename as
# their suite are not it, and an entry that spells the suite by its alias
# ("stable", "oldstable") is, when the alias points at this system's release.
# QZ_APT_ARCHIVE names another (a URI) instead; its Release is then checked
# with apt's trusted keys.

qz_apt_override_note="set QZ_APT_ARCHIVE to the URI of a Debian archive to use another"

# apt reads a relative APT_CONFIG from the folder it runs in, and the lanes
# run apt from folders of their own: the path is made whole once, when a
# script sources this file, from the folder it runs in then; a relative
# path that names no file there is refused at once.
qz_apt_config_whole() {
  [ -n "${APT_CONFIG:-}" ] && [[ $APT_CONFIG != /* ]] || return 0
  if [ ! -f "$APT_CONFIG" ]; then
    echo "APT_CONFIG names '$APT_CONFIG', a relative path to no file in $PWD: give it as an absolute path" >&2
    return 1
  fi
  APT_CONFIG=$(cd "$(dirname "$APT_CONFIG")" && pwd)/$(basename "$APT_CONFIG")
  export APT_CONFIG
}
qz_apt_config_whole || return 1

# qz_apt_archive prints two lines: the archive's URI, and the entry of the
# machine's sources that names it ("file:N" as apt gives it: the line of a
# one-line entry, the stanza of a deb822 one; empty with QZ_APT_ARCHIVE).
# It fails with status 3 when apt's lists hold no Release file for any 'deb'
# source ('apt-get update' never ran), with status 1 and a message when no
# Debian archive is configured for this system's release.
qz_apt_archive() (
  export LC_ALL=C
  if [ -n "${QZ_APT_ARCHIVE:-}" ]; then
    printf '%s\n\n' "${QZ_APT_ARCHIVE%/}"
    return 0
  fi
  local release targets
  release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  if [ -z "$release" ]; then
    echo "cannot tell this system's Debian suite (no VERSION_CODENAME in /etc/os-release)" >&2
    return 1
  fi
  # Only the targets whose files apt has fetched, with their Release's fields.
  if ! targets=$(apt-get indextargets \
                   --format '$(TARGET_OF)	$(ORIGIN)	$(CODENAME)	$(REPO_URI)	$(SOURCESENTRY)' 2>&1); then
    printf 'apt cannot read its sources (apt-get indextargets failed):\n%s\n' "$targets" >&2
    return 1
  fi
  # Nothing fetched means 'apt-get update' never ran only when apt has a
  # 'deb' source to fetch: with none, an update would change nothing.
  local all
  if ! grep -q '^deb	' <<<"$targets"; then
    all=$(apt-get indextargets --no-release-info --format '$(TARGET_OF)' 2>/dev/null || true)
    if ! grep -qx deb <<<"$all"; then
      printf "apt has no Debian archive for the suite '%s' among its sources (it has no 'deb' source)\n%s\n" \
             "$release" "$qz_apt_override_note" >&2
      return 1
    fi
  fi
  awk -F '\t' -v release="$release" -v note="$qz_apt_override_note" '
    $1 != "deb" { next }
    { debs++ }
    # A disc is no archive to fetch from.
    $2 == "Debian" && $3 == release && $4 !~ /^cdrom:/ {
      uri = $4
      sub(/\/+$/, "", uri)
      print uri
      print $5
      found = 1
      exit
    }
    $2 != "" && !(($4 " " $3) in seen) {
      seen[$4 " " $3] = 1
      others = others "\n  " $4 " (Origin: " $2 ", Codename: " $3 ")"
    }
    END {
      if (found) exit 0
      if (debs == 0) {
        print "apt'\''s lists hold no index of any '\''deb'\'' source: they must be updated first (apt-get update)" > "/dev/stderr"
        exit 3
      }
      printf "apt has no Debian archive for the suite '\''%s'\'' among its sources%s%s\n%s\n", release,
             others != "" ? "; it has:" : "", others, note > "/dev/stderr"
      exit 1
    }' <<<"$targets"
)

# qz_apt_entry_trust FILE:N prints, as deb822 fields, how the machine's entry
# at FILE:N (as apt-get indextargets names it) has its Release checked: its
# Signed-By (a keyring, fingerprints or a key block, word for word) and its
# Trusted option, as apt reads them; nothing for an entry that sets neither,
# which apt checks with its trusted keys.
qz_apt_entry_trust() (
  export LC_ALL=C
  local entry=$1
  local file=${entry%:*} index=${entry##*:}
  [ -r "$file" ] || return 0
  local program
  read -r -d '' program <<'AWK' || true
# A deb822 file: the fields of stanza number INDEX. Stanzas end at empty
# lines (a line of spaces continues the stanza); comment lines are dropped;
# field names are compared without case; a value is copied with its
# continuation lines.
function deb822(   line, name, keep, stanza, blank) {
  stanza = 1
  blank = 1
  while ((getline line < FILE) > 0) {
    sub(/\r$/, "", line)
    if (line == "") {
      if (!blank) stanza++
      blank = 1
      keep = 0
      continue
    }
    if (substr(line, 1, 1) == "#") continue
    blank = 0
    if (stanza != INDEX) continue
    if (line ~ /^[ \t]/) {
      if (keep) print line
      continue
    }
    name = tolower(line)
    sub(/:.*/, "", name)
    keep = name == "signed-by" || name == "trusted"
    if (keep) {
      sub(/^[^:]*:[ \t]*/, "", line)
      print (name == "trusted" ? "Trusted: " : "Signed-By: ") line
    }
  }
}
# apt's reading of one quoted word at POS of S: a word runs to white space,
# across "..." and [...]; its quotes go, %XX escapes are undone. Sets WORD
# and POS (past the word and the space after it); 0 when there is none.
function quote_word(   c, start, end, out, i, h) {
  while (substr(S, POS, 1) == " ") POS++
  if (POS > length(S)) return 0
  start = POS
  for (; POS <= length(S) && substr(S, POS, 1) !~ /[ \t\n\v\f\r]/; POS++) {
    c = substr(S, POS, 1)
    if (c == "\"" || c == "[") {
      end = index(substr(S, POS + 1), c == "\"" ? "\"" : "]")
      if (!end) return 0
      POS += end
    }
  }
  out = ""
  for (i = start; i < POS; i++) {
    c = substr(S, i, 1)
    h = substr(S, i + 1, 2)
    if (c == "%" && i + 2 < POS && h ~ /^[0-9A-Fa-f][0-9A-Fa-f]$/) {
      out = out sprintf("%c", hexval(h))
      i += 2
    } else if (c != "\"") {
      out = out c
    }
  }
  WORD = out
  while (substr(S, POS, 1) ~ /[ \t\n\v\f\r]/ && POS <= length(S)) POS++
  return 1
}
function hexval(h,   d) {
  h = tolower(h)
  d = "0123456789abcdef"
  return 16 * (index(d, substr(h, 1, 1)) - 1) + index(d, substr(h, 2, 1)) - 1
}
# A one-line file: the options of line INDEX ("[key=value ...]" after the
# type), keys compared with case as apt does.
function one_line(   line, n, eq, key) {
  n = 0
  while ((getline line < FILE) > 0) {
    if (++n != INDEX) continue
    sub(/#.*/, "", line)
    sub(/^[ \t\n\v\f\r]+/, "", line)
    sub(/^[^ \t\n\v\f\r]+/, "", line)
    sub(/^[ \t\n\v\f\r]+/, "", line)
    if (substr(line, 1, 1) != "[") return
    S = line
    POS = 2
    while (substr(S, POS, 1) ~ /[ \t\n\v\f\r]/) POS++
    while (POS <= length(S) && substr(S, POS, 1) != "]") {
      if (!quote_word()) return
      # The last option may touch the closing bracket.
      if (substr(WORD, length(WORD)) == "]") {
        WORD = substr(WORD, 1, length(WORD) - 1)
        POS = length(S) + 1
      }
      eq = index(WORD, "=")
      if (!eq) return
      key = substr(WORD, 1, eq - 1)
      if (key == "signed-by") print "Signed-By: " substr(WORD, eq + 1)
      if (key == "trusted") print "Trusted: " substr(WORD, eq + 1)
    }
    return
  }
}
BEGIN {
  FILE = ENVIRON["QZ_ENTRY_FILE"]
  INDEX = ENVIRON["QZ_ENTRY_INDEX"] + 0
  if (FILE ~ /\.sources$/) deb822()
  else one_line()
}
AWK
  QZ_ENTRY_FILE=$file QZ_ENTRY_INDEX=$index awk "$program"
)

# qz_apt_sources TYPE ARCH SUITE... prints a deb822 stanza for the archive
# above (ARCH empty: the system's own) checked as the machine's entry is, or
# fails as qz_apt_archive does (with its status).
qz_apt_sources() {
  local type=$1 arch=$2 found
  shift 2
  found=$(qz_apt_archive) || return $?
  printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: main\n' "$type" "$(sed -n 1p <<<"$found")" "$*"
  [ -z "$arch" ] || printf 'Architectures: %s\n' "$arch"
  local entry
  entry=$(sed -n 2p <<<"$found")
  [ -z "$entry" ] || qz_apt_entry_trust "$entry"
}

# qz_apt_state FOLDER ARCH TYPE SUITE... makes FOLDER an apt state of its own
# whose only source is the archive above (TYPE and SUITEs as given, for ARCH;
# empty: the system's own), with its lists, cache and an empty package status
# there, and prints the path of its configuration, for APT_CONFIG. The
# machine's other apt settings (proxies, retries) still apply.
qz_apt_state() {
  local folder=$1 arch=$2 type=$3 stanza
  shift 3
  stanza=$(qz_apt_sources "$type" "$arch" "$@") || return $?
  mkdir -p "$folder/sources" "$folder/lists/partial" "$folder/cache/archives/partial"
  touch "$folder/status"
  # The package caches an earlier version kept (two copies of the lists'
  # contents, apt rebuilds them in memory now).
  rm -f "$folder/cache/pkgcache.bin" "$folder/cache/srcpkgcache.bin"
  # Only what changed is written: the lists stay valid for the same source.
  # Every file is written under a name of this process's own and renamed:
  # another run's apt may be reading the state (a file it finds half-written
  # could send it to the machine's own sources).
  local new=.new$BASHPID
  [ "$(cat "$folder/sources/qz.sources" 2>/dev/null)" == "$stanza" ] ||
    { printf '%s\n' "$stanza" > "$folder/$new.sources" &&
        mv "$folder/$new.sources" "$folder/sources/qz.sources"; }
  local architecture=${arch:-$(dpkg --print-architecture)}
  # apt reads the file APT_CONFIG names, then the machine's apt.conf.d, then
  # its main file: the state's settings are its main file, read last, after
  # the machine's own main file and a caller's APT_CONFIG (a proxy set there
  # still applies). It also clears the update hooks, which act on the
  # machine (its catalogs, its caches) and have nothing to do with these
  # lists. The lists' size is the state's own affair, whatever the
  # machine's apt.conf.d says (a stock Debian unpacks them, adds
  # translations and keeps two caches of them: several times the size):
  # they stay compressed, and apt builds its caches of them in memory.
  local main='' others target
  eval "$(apt-config shell main Dir::Etc::main/f 2>/dev/null)"
  # The lanes read the packages' and the sources' indexes only: every other
  # target the machine's apt fetches (translations, DEP-11 metadata,
  # Contents) is turned off.
  others=$(apt-config dump 2>/dev/null |
             sed -nE 's/^Acquire::IndexTargets::(deb|deb-src)::([^: ]+)::MetaKey .*/\1::\2/p' |
             grep -vxE 'deb::Packages|deb-src::Sources' | sort -u || true)
  {
    [ -z "$main" ] || [ ! -f "$main" ] || printf '#include "%s";\n' "$main"
    [ -z "${APT_CONFIG:-}" ] || [ ! -f "$APT_CONFIG" ] || printf '#include "%s";\n' "$APT_CONFIG"
    cat <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$folder/sources";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "/dev/null";
Dir::State "$folder";
Dir::State::Lists "$folder/lists";
Dir::State::status "$folder/status";
Dir::Cache "$folder/cache";
APT::Architecture "$architecture";
#clear APT::Architectures;
APT::Architectures { "$architecture"; };
APT::Sandbox::User "$(id -un)";
Acquire::GzipIndexes "true";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
EOF
    for target in $others; do printf 'Acquire::IndexTargets::%s::DefaultEnabled "false";\n' "$target"; done
  } > "$folder/settings.conf$new"
  mv "$folder/settings.conf$new" "$folder/settings.conf"
  # A caller's APT_CONFIG is read first here too, so that the apt.conf.d
  # it names is the one the state reads.
  { [ -z "${APT_CONFIG:-}" ] || [ ! -f "$APT_CONFIG" ] || printf '#include "%s";\n' "$APT_CONFIG"
    printf 'Dir::Etc::main "%s/settings.conf";\n' "$folder"; } > "$folder/apt.conf$new"
  mv "$folder/apt.conf$new" "$folder/apt.conf"
  echo "$folder/apt.conf"
}

# qz_apt_failed CONF LOG BEFORE AFTER says what failed through the state
# CONF names: "BEFORE <the archive's URI> AFTER:", then apt's errors from
# LOG and how to name another archive (or, where QZ_APT_ARCHIVE named this
# one, that it did).
qz_apt_failed() {
  echo "$3 $(sed -n 's/^URIs: //p' "$(dirname "$1")/sources/qz.sources") $4:" >&2
  { grep -E '^(E|W|Err):' "$2" || tail -5 "$2"; } | tail -8 | sed 's/^/    /' >&2
  if [ -n "${QZ_APT_ARCHIVE:-}" ]; then
    echo "QZ_APT_ARCHIVE is set and names that archive: set it to another Debian archive's URI, or unset it to use the one this machine's apt uses" >&2
  else
    echo "$qz_apt_override_note" >&2
  fi
}

# qz_apt_update CONF updates the lists of the state CONF names (one run at a
# time: a run that finds another updating them says so and waits), or
# fails as qz_apt_failed says.
qz_apt_update() {
  local folder fd status=0
  folder=$(dirname "$1")
  exec {fd}>>"$folder/.lock"
  if ! flock -n "$fd"; then
    echo "waiting for another run to finish updating the apt state in $folder (it holds $folder/.lock)" >&2
    flock "$fd"
  fi
  APT_CONFIG=$1 apt-get -o Acquire::Retries=3 -o APT::Update::Error-Mode=any update -q \
    > "$folder/update.log" 2>&1 || status=$?
  exec {fd}>&-
  ((status == 0)) ||
    { qz_apt_failed "$1" "$folder/update.log" "cannot fetch the package lists from" "into $folder"; return 1; }
}
