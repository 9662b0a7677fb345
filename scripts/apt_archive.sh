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
# QZ_APT_ETC and QZ_APT_LISTS point it at another apt configuration and
# lists folder (tests).
qz_apt_archive() {
  local etc=${QZ_APT_ETC:-} lists=${QZ_APT_LISTS:-}
  [ -n "$etc" ] || etc=$(apt-config shell dir Dir::Etc/d 2>/dev/null | sed -n "s/^dir='\(.*\)'$/\1/p")
  [ -n "$lists" ] || lists=$(apt-config shell dir Dir::State::Lists/d 2>/dev/null | sed -n "s/^dir='\(.*\)'$/\1/p")
  python3 - "${etc:-/etc/apt/}" "${lists:-/var/lib/apt/lists/}" "${QZ_APT_SKIP:-qz-norvo-}" <<'PY'
import glob, os, re, sys

etc, lists, skip = sys.argv[1:4]
# Files are read as bytes, one character each (apt names its lists by
# bytes), and written back the same way.
sys.stdout.reconfigure(encoding="latin-1")
sys.stderr.reconfigure(encoding="latin-1")

def fail(status, message):
    sys.stderr.write(message + "\n")
    sys.exit(status)

release = ""
for line in open("/etc/os-release"):
    if line.startswith("VERSION_CODENAME="):
        release = line.split("=", 1)[1].strip().strip('"')
if not release:
    fail(1, "cannot tell this system's Debian suite (no VERSION_CODENAME in /etc/os-release)")

def apt_bool(text):
    """apt's reading of a boolean: a number strtol reads as 0 or 1, or one of
    its words, in any case; None for anything else."""
    text = text.strip()
    m = re.fullmatch(r"([+-]?)(?:0[xX]([0-9a-fA-F]+)|(0[0-7]*)|([1-9][0-9]*))", text)
    if m:
        value = (int(m.group(2), 16) if m.group(2) else
                 int(m.group(3), 8) if m.group(3) else int(m.group(4)))
        if value in (0, 1):
            return value == 1
    word = text.lower()
    if word in ("no", "false", "without", "off", "disable"):
        return False
    if word in ("yes", "true", "with", "on", "enable"):
        return True
    return None

def trust(value):
    # apt reads a 'trusted' option it cannot parse as false.
    return "" if value is None else ("yes" if apt_bool(value) else "no")

def keyring(value):
    # A key given inline (a whole key block) is not a path to write elsewhere.
    return "" if "BEGIN PGP" in value else " ".join(value.split())

entries = []  # dicts of types, uris, suites, keyring, trusted
def dequote(word):
    # apt undoes %-escapes in the words of a one-line entry (not in deb822).
    return re.sub(r"%([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), word)
def one_line(path):
    for line in open(path, encoding="latin-1"):
        line = line.split("#", 1)[0].strip()
        m = re.match(r"^(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)", line)
        if not m:
            continue
        options = {}
        for option in (m.group(2) or "").split():
            key, _, value = option.partition("=")
            options[key.lower()] = value
        entries.append(dict(types=[m.group(1)], uris=[dequote(m.group(3))],
                            suites=[dequote(m.group(4))],
                            keyring=keyring(options.get("signed-by", "")),
                            trusted=trust(options.get("trusted"))))

def deb822(path):
    text = open(path, encoding="latin-1").read()
    for stanza in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1].isspace() and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if "enabled" in fields and apt_bool(fields["enabled"]) is False:
            continue
        entries.append(dict(types=fields.get("types", "").split(), uris=fields.get("uris", "").split(),
                            suites=fields.get("suites", "").split(),
                            keyring=keyring(fields.get("signed-by", "")),
                            trusted=trust(fields.get("trusted"))))

# apt's order: sources.list, then the parts folder's files sorted by name.
parts = os.path.join(etc, "sources.list.d")
if os.path.isfile(os.path.join(etc, "sources.list")):
    one_line(os.path.join(etc, "sources.list"))
for path in sorted(glob.glob(os.path.join(parts, "*.list")) + glob.glob(os.path.join(parts, "*.sources"))):
    if not os.path.basename(path).startswith(skip):
        (one_line if path.endswith(".list") else deb822)(path)

def list_name(uri):
    """The name apt gives the file it fetches from URI in its lists folder:
    the URI without scheme, user and password, unsafe bytes %-escaped, '/'
    turned into '_'."""
    colon = uri.find(":")
    colon = len(uri) if colon < 0 else colon
    slash = colon + 3 if uri[colon + 1:colon + 3] == "//" and colon + 3 < len(uri) else colon
    bracket = False
    while slash < len(uri) and (uri[slash] != "/" or bracket):
        bracket = (uri[slash] == "[") or (bracket and uri[slash] != "]")
        slash += 1
    path = uri[slash:] or "/"
    start = colon + 3 if uri[colon + 1:colon + 3] == "//" else colon + 1
    host, port = "", 0
    if start < len(uri):
        start = min(start, slash)
        at = uri.rfind("@", min(start + 1, slash), slash)
        host = uri[at + 1 if at >= 0 else start:slash]
        # Brackets around an address come off; a port follows the last ']'.
        kept, port_end, bracket = "", 0, False
        for c in host:
            if c == "[":
                bracket = True
            elif bracket and c == "]":
                bracket, port_end = False, len(kept)
            else:
                kept += c
        host = "" if bracket else kept
        colon = host.rfind(":")
        if colon >= 0 and colon >= port_end:
            digits = re.match(r"\s*([+-]?[0-9]+)?", host[colon + 1:]).group(1)
            port = int(digits) % 2**32 if digits else 0
            host = host[:colon]
    name = (host + (f":{port}" if host and port else "") +
            (path if path.startswith("/") else "/" + path))
    bad = '\\|{}[]<>"^~_=!@#$%^&*'
    name = "".join(f"%{ord(c):02x}" if c in bad or ord(c) <= 0x20 or ord(c) >= 0x7f else c
                   for c in name)
    return name.replace("/", "_")

def release_fields(uri, suite):
    """Origin, Label, Suite and Codename of the Release file apt holds for
    this entry's suite, or None when its lists hold none."""
    base = uri if uri.endswith("/") else uri + "/"
    meta = base if suite == "/" else base + suite if suite.endswith("/") else f"{base}dists/{suite}/"
    for kind in ("InRelease", "Release"):
        try:
            lines = open(os.path.join(lists, list_name(meta + kind)), encoding="latin-1").read().splitlines()
        except OSError:
            continue
        if lines and lines[0].strip() == "-----BEGIN PGP SIGNED MESSAGE-----":
            # The signed text starts after the armour headers' empty line.
            blank = [i for i, line in enumerate(lines) if not line.strip()]
            lines = lines[blank[0] + 1:] if blank else []
        fields = {}
        for line in lines:
            if not line.strip() or line.startswith("-----BEGIN PGP SIGNATURE-----"):
                break
            key, sep, value = line.partition(":")
            if sep and not line[:1].isspace():
                fields.setdefault(key.strip().lower(), value.strip())
        return fields
    return None

where = f"{etc}sources.list or {parts}/"
debs, unread, notes = 0, [], []
for entry in entries:
    if "deb" not in entry["types"]:
        continue
    for uri in entry["uris"]:
        for suite in entry["suites"]:
            debs += 1
            fields = release_fields(uri, suite)
            if fields is None:
                unread.append(f"{uri} {suite}")
                continue
            if fields.get("origin") != "Debian":
                continue
            codename = fields.get("codename", "")
            if codename == release:
                print(uri.rstrip("/"))
                print(entry["keyring"])
                print(entry["trusted"])
                sys.exit(0)
            if suite != codename:
                notes.append(f"the entry for {uri} names suite '{suite}', which apt's lists say is "
                             f"{codename or 'of no release'}, not this system's {release}")
if debs == 0:
    fail(1, f"apt has no Debian archive configured for the suite '{release}' "
            f"(no 'deb' entry in {where}): add this machine's archive or mirror there, "
            "then run again")
if len(unread) == debs:
    fail(3, f"apt's package lists in {lists} hold no Release file for any 'deb' entry in "
            f"{where}: they must be updated first (apt-get update), then run again")
message = [f"apt has no Debian archive configured for the suite '{release}': no 'deb' entry in "
           f"{where} has a Release file in {lists} that says 'Origin: Debian' with "
           f"'Codename: {release}'"]
message += notes
if unread:
    message.append("apt's lists hold no Release file for " + ", ".join(unread) +
                   ": if one of them is the archive, update them first (apt-get update)")
message.append("add this machine's archive or mirror there, then run again")
fail(1, "\n".join(message))
PY
}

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
