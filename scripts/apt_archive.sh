# Sourced by the lane scripts that fetch Debian packages themselves (source
# packages, another suite's arm64 packages). They use the archive this
# machine's apt is configured with, whatever it is (a mirror, a proxy, a
# snapshot): no archive address is written in the project.
#
# The archive is the 'deb' entry whose Release file, as apt last fetched it
# into its lists, says "Origin: Debian" and names this system's release as
# its Codename: vendor repositories that reuse the codename as their suite
# are not it, and an entry that spells the suite by its alias ("stable",
# "oldstable") is, when the alias points at this system's release.
#
# qz_apt_archive prints three lines: the URI of that entry, the keyring its
# entry names (empty when it names none, or gives the key inline), and its
# trust ("yes" or "no" as the entry sets it, empty when it sets none).
# It fails with status 3 when apt's lists hold no Release file for any 'deb'
# entry ('apt-get update' never ran), with status 1 and a message when no
# Debian archive is configured for this system's release.
#
# It reads the files apt reads, where apt's configuration (APT_CONFIG
# included) puts them, and needs only what every Debian system has (bash,
# awk, apt-config): the set-up runs it before anything is installed.
qz_apt_archive() (
  # Bytes, not characters: apt names its lists by bytes, and the letters it
  # allows in a file name are ASCII ones.
  export LC_ALL=C
  local list='' parts='' lists='' f name files=() skip=${QZ_APT_SKIP:-qz-norvo-}
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d \
            lists Dir::State::Lists/d 2>/dev/null)"
  if [ -z "$list" ] || [ -z "$parts" ] || [ -z "$lists" ]; then
    echo "cannot read apt's configuration (apt-config shell Dir::Etc::SourceList failed)" >&2
    return 1
  fi
  # apt's order: the main list, then the parts folder's files sorted by
  # name. Of those it reads only names of letters, digits, '_', '-' and '.'
  # (not first) that end in .list or .sources; others it ignores.
  [ ! -f "$list" ] || files+=("$list")
  if [ -d "$parts" ]; then
    for f in "$parts"*; do
      name=${f##*/}
      [[ $name =~ ^[A-Za-z0-9_-][A-Za-z0-9_.-]*\.(list|sources)$ && -f $f && $name != "$skip"* ]] ||
        continue
      files+=("$f")
    done
  fi
  local program
  read -r -d '' program <<'AWK' || true
function fail(status, message) {
  printf "%s\n", message > "/dev/stderr"
  exit status
}
function trim(s) {
  sub(/^[ \t\r\n\f\v]+/, "", s)
  sub(/[ \t\r\n\f\v]+$/, "", s)
  return s
}
# The words of S, joined by SUBSEP (a URI may hold a space once unescaped).
function words(s,   w, n, i, out) {
  n = split(s, w, " ")
  out = ""
  for (i = 1; i <= n; i++) out = out (i > 1 ? SUBSEP : "") w[i]
  return out
}
# apt reading a boolean: a number strtol reads as 0 or 1, or one of its
# words, in any case; 1 true, 0 false, -1 anything else.
function apt_bool(text,   t, sign, digits) {
  text = trim(text)
  t = text
  sign = ""
  if (t ~ /^[+-]/) { sign = substr(t, 1, 1); t = substr(t, 2) }
  if (t ~ /^0[xX][0-9a-fA-F]+$/) digits = substr(t, 3)
  else if (t ~ /^(0[0-7]*|[1-9][0-9]*)$/) digits = t
  else digits = "-"
  if (digits != "-") {
    sub(/^0+/, "", digits)
    if (digits == "") return 0
    return digits == "1" && sign != "-" ? 1 : -1
  }
  text = tolower(text)
  if (text ~ /^(no|false|without|off|disable)$/) return 0
  if (text ~ /^(yes|true|with|on|enable)$/) return 1
  return -1
}
# apt reads a "trusted" option it cannot parse as false.
function trust(present, value) {
  return !present ? "" : apt_bool(value) == 1 ? "yes" : "no"
}
# A key given inline (a whole key block) is not a path to write elsewhere.
function keyring(value) {
  if (index(value, "BEGIN PGP")) return ""
  value = words(value)
  gsub(SUBSEP, " ", value)
  return value
}
function add(types, uris, suites, key, trusted) {
  entries++
  etypes[entries] = types; euris[entries] = uris; esuites[entries] = suites
  ekeyring[entries] = key; etrusted[entries] = trusted
}
# apt undoes %-escapes in the words of a one-line entry (not in deb822).
function dequote(word,   out, i, c, h) {
  out = ""
  for (i = 1; i <= length(word); i++) {
    c = substr(word, i, 1)
    h = substr(word, i + 1, 2)
    if (c == "%" && h ~ /^[0-9a-fA-F][0-9a-fA-F]$/) {
      out = out chr[16 * (index(hex, tolower(substr(h, 1, 1))) - 1) + index(hex, tolower(substr(h, 2, 1))) - 1]
      i += 2
    } else {
      out = out c
    }
  }
  return out
}
function one_line(path,   line, type, rest, at, opts, o, n, i, eq, key, w, trusted) {
  while ((getline line < path) > 0) {
    sub(/#.*/, "", line)
    line = trim(line)
    if (line !~ /^deb(-src)?[ \t\r\f\v]/) continue
    type = line ~ /^deb-src/ ? "deb-src" : "deb"
    rest = trim(substr(line, length(type) + 1))
    opts = ""
    at = index(rest, "]")
    if (substr(rest, 1, 1) == "[" && at && substr(rest, at + 1, 1) ~ /[ \t\r\f\v]/) {
      opts = substr(rest, 2, at - 2)
      rest = trim(substr(rest, at + 1))
    }
    if (split(rest, w, " ") < 2) continue
    split("", option)
    n = split(opts, o, " ")
    for (i = 1; i <= n; i++) {
      eq = index(o[i], "=")
      key = tolower(eq ? substr(o[i], 1, eq - 1) : o[i])
      option[key] = eq ? substr(o[i], eq + 1) : ""
    }
    # Whether an option is there is asked before its value is read, which
    # would make it be there.
    trusted = "trusted" in option
    trusted = trust(trusted, option["trusted"])
    add(type, dequote(w[1]), dequote(w[2]), keyring(option["signed-by"]), trusted)
  }
  close(path)
}
function stanza_end(   trusted) {
  if (!("enabled" in field) || apt_bool(field["enabled"]) != 0) {
    trusted = "trusted" in field
    trusted = trust(trusted, field["trusted"])
    add(words(field["types"]), words(field["uris"]), words(field["suites"]),
        keyring(field["signed-by"]), trusted)
  }
  split("", field)
  key = ""
}
function deb822(path,   line, colon) {
  split("", field)
  key = ""
  while ((getline line < path) > 0) {
    if (line ~ /^[ \t\r\f\v]*$/) { stanza_end(); continue }
    if (substr(line, 1, 1) == "#") continue
    colon = index(line, ":")
    if (substr(line, 1, 1) ~ /[ \t\r\f\v]/ && key != "") {
      field[key] = field[key] "\n" trim(line)
    } else if (colon) {
      key = tolower(trim(substr(line, 1, colon - 1)))
      field[key] = trim(substr(line, colon + 1))
    }
  }
  stanza_end()
  close(path)
}
# The name apt gives the file it fetches from URI in its lists folder: the
# URI without scheme, user and password, unsafe bytes %-escaped, "/" turned
# into "_". Offsets count from 0, as apt does.
function list_name(uri,   len, colon, dslash, slash, bracket, c, path, start, host, port, lo, at, i,
                          kept, port_end, digits, name, out) {
  len = length(uri)
  colon = index(uri, ":") - 1
  if (colon < 0) colon = len
  dslash = substr(uri, colon + 2, 2) == "//"
  slash = dslash && colon + 3 < len ? colon + 3 : colon
  bracket = 0
  while (slash < len && (substr(uri, slash + 1, 1) != "/" || bracket)) {
    c = substr(uri, slash + 1, 1)
    bracket = c == "[" || (bracket && c != "]")
    slash++
  }
  path = substr(uri, slash + 1)
  if (path == "") path = "/"
  start = dslash ? colon + 3 : colon + 1
  host = ""
  port = 0
  if (start < len) {
    if (slash < start) start = slash
    lo = start + 1 < slash ? start + 1 : slash
    at = -1
    for (i = slash - 1; i >= lo; i--) if (substr(uri, i + 1, 1) == "@") { at = i; break }
    host = at >= 0 ? substr(uri, at + 2, slash - at - 1) : substr(uri, start + 1, slash - start)
    # Brackets around an address come off; a port follows the last "]".
    kept = ""
    port_end = 0
    bracket = 0
    for (i = 1; i <= length(host); i++) {
      c = substr(host, i, 1)
      if (c == "[") bracket = 1
      else if (bracket && c == "]") { bracket = 0; port_end = length(kept) }
      else kept = kept c
    }
    host = bracket ? "" : kept
    colon = -1
    for (i = length(host); i >= 1; i--) if (substr(host, i, 1) == ":") { colon = i - 1; break }
    if (colon >= 0 && colon >= port_end) {
      digits = trim(substr(host, colon + 2))
      port = match(digits, /^[+-]?[0-9]+/) ? substr(digits, 1, RLENGTH) % 4294967296 : 0
      if (port < 0) port += 4294967296
      host = substr(host, 1, colon)
    }
  }
  name = host (host != "" && port ? ":" sprintf("%.0f", port) : "") (substr(path, 1, 1) == "/" ? path : "/" path)
  out = ""
  for (i = 1; i <= length(name); i++) {
    c = substr(name, i, 1)
    if (index(unsafe, c) || ord[c] <= 32 || ord[c] >= 127) out = out sprintf("%%%02x", ord[c])
    else out = out c
  }
  gsub(/\//, "_", out)
  return out
}
# Origin, Label, Suite and Codename (lower-case names) of the Release file
# apt holds for this entry suite, into "release"; 0 when its lists hold none.
function release_fields(uri, suite,   base, meta, k, path, line, r, colon, name) {
  base = uri ~ /\/$/ ? uri : uri "/"
  meta = suite == "/" ? base : suite ~ /\/$/ ? base suite : base "dists/" suite "/"
  for (k = 1; k <= 2; k++) {
    path = lists list_name(meta (k == 1 ? "InRelease" : "Release"))
    r = (getline line < path)
    if (r < 0) continue
    split("", release)
    if (r > 0 && trim(line) == "-----BEGIN PGP SIGNED MESSAGE-----") {
      # The signed text starts after the armour headers empty line.
      while ((r = (getline line < path)) > 0 && trim(line) != "") {}
      if (r > 0) r = (getline line < path)
    }
    for (; r > 0; r = (getline line < path)) {
      if (trim(line) == "" || index(line, "-----BEGIN PGP SIGNATURE-----") == 1) break
      colon = index(line, ":")
      if (colon && substr(line, 1, 1) !~ /[ \t\r\f\v]/) {
        name = tolower(trim(substr(line, 1, colon - 1)))
        if (!(name in release)) release[name] = trim(substr(line, colon + 1))
      }
    }
    close(path)
    return 1
  }
  return 0
}
BEGIN {
  lists = ENVIRON["QZ_LISTS"]
  where = ENVIRON["QZ_WHERE"]
  hex = "0123456789abcdef"
  unsafe = "\\|{}[]<>\"^~_=!@#$%^&*"
  for (i = 1; i < 256; i++) { chr[i] = sprintf("%c", i); ord[chr[i]] = i }
  system_release = ""
  while ((getline line < "/etc/os-release") > 0) {
    if (index(line, "VERSION_CODENAME=") == 1) {
      system_release = trim(substr(line, 18))
      gsub(/^"+|"+$/, "", system_release)
    }
  }
  if (system_release == "")
    fail(1, "cannot tell this system's Debian suite (no VERSION_CODENAME in /etc/os-release)")
  for (i = 1; i < ARGC; i++) {
    if (ARGV[i] ~ /\.sources$/) deb822(ARGV[i])
    else one_line(ARGV[i])
  }
  debs = 0
  unread = 0
  unread_list = ""
  notes = ""
  for (e = 1; e <= entries; e++) {
    if (index(SUBSEP etypes[e] SUBSEP, SUBSEP "deb" SUBSEP) == 0) continue
    nu = split(euris[e], uris, SUBSEP)
    ns = split(esuites[e], suites, SUBSEP)
    for (u = 1; u <= nu; u++) {
      for (s = 1; s <= ns; s++) {
        debs++
        if (!release_fields(uris[u], suites[s])) {
          unread_list = unread_list (unread++ ? ", " : "") uris[u] " " suites[s]
          continue
        }
        if (release["origin"] != "Debian") continue
        codename = release["codename"]
        if (codename == system_release) {
          uri = uris[u]
          sub(/\/+$/, "", uri)
          print uri
          print ekeyring[e]
          print etrusted[e]
          exit 0
        }
        if (suites[s] != codename)
          notes = notes "\nthe entry for " uris[u] " names suite '" suites[s] "', which apt's lists say is " \
                  (codename != "" ? codename : "of no release") ", not this system's " system_release
      }
    }
  }
  if (debs == 0)
    fail(1, "apt has no Debian archive configured for the suite '" system_release "' (no 'deb' entry in " \
            where "): add this machine's archive or mirror there, then run again")
  if (unread == debs)
    fail(3, "apt's package lists in " lists " hold no Release file for any 'deb' entry in " where \
            ": they must be updated first (apt-get update), then run again")
  message = "apt has no Debian archive configured for the suite '" system_release "': no 'deb' entry in " \
            where " has a Release file in " lists " that says 'Origin: Debian' with 'Codename: " \
            system_release "'" notes
  if (unread)
    message = message "\napt's lists hold no Release file for " unread_list \
              ": if one of them is the archive, update them first (apt-get update)"
  fail(1, message "\nadd this machine's archive or mirror there, then run again")
}
AWK
  # Through the environment: awk -v would undo backslashes in the paths.
  QZ_LISTS=$lists QZ_WHERE="$list or $parts" awk "$program" "${files[@]}"
)

# qz_apt_sources TYPE ARCH SUITE... prints a deb822 stanza for the archive
# above (ARCH empty: the system's own) with the entry's trust, or fails as
# qz_apt_archive does (with its status).
qz_apt_sources() {
  local type=$1 arch=$2 found uri keyring trusted
  shift 2
  found=$(qz_apt_archive) || return $?
  uri=$(sed -n 1p <<<"$found")
  keyring=$(sed -n 2p <<<"$found")
  trusted=$(sed -n 3p <<<"$found")
  # An entry trusted as it is needs no keyring; any other is checked with
  # the keyring it names, else with Debian's.
  [ -n "$keyring" ] || [ "$trusted" == yes ] || [ ! -f /usr/share/keyrings/debian-archive-keyring.gpg ] ||
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: main\n' "$type" "$uri" "$*"
  [ -z "$arch" ] || printf 'Architectures: %s\n' "$arch"
  [ -z "$trusted" ] || printf 'Trusted: %s\n' "$trusted"
  [ -z "$keyring" ] || printf 'Signed-By: %s\n' "$keyring"
}
