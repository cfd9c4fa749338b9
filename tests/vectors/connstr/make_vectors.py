#!/usr/bin/env python3
"""Random SQL Server connection strings and what a builder must make of them.

Each case is a connection string written here, with Python's own quoting, over a
random choice of the SQL Server keys (any synonym, any letter case, blanks and stray
";" around the pairs, sometimes two synonyms of one key with one value), with
values full of ";", "=", double quotes, blanks, non-ASCII text and values that
themselves look quoted. Beside it: the value every key must hold after the string is
applied (keys it leaves out hold their defaults), and the canonical string the
builder must write back (primary names in table order, defaults left out, values
quoted where the builder's own check would refuse them unquoted).

The key table below is transcribed from the key list, not taken from the C++ code.

Writes mssql_keys.vec beside this script (or to the path given). Deterministic.
"""

import random
import sys
from pathlib import Path

TEXT, INT, BOOL, ENUM = "s", "i", "b", "e"

IP_VERSION = ["ivIPv4", "ivIPv6", "ivIPBoth"]
INTENT = ["aiReadWrite", "aiReadOnly"]
HTTP_AUTH = ["atBasic", "atBearerToken"]

# name, synonyms, code, type, default (enumerations: ordinal), members
KEYS = [
    ("Data Source", ["Host", "Server", "Address", "Addr", "Network Address"], 3, TEXT, "", None),
    ("Initial Catalog", ["Database"], 24, TEXT, "", None),
    ("Port", [], 25, INT, 1433, None),
    ("User ID", ["UserID", "UID", "User", "User Name", "UserName"], 1, TEXT, "", None),
    ("Password", ["PWD"], 2, TEXT, "", None),
    ("Connection Timeout", ["ConnectionTimeout", "Connect Timeout", "ConnectTimeout"], 4, INT, 15, None),
    ("IP Version", ["IPVersion"], 83, ENUM, 0, IP_VERSION),
    ("Application Intent", ["ApplicationIntent"], 1080, ENUM, 0, INTENT),
    ("Auto Translate", ["AutoTranslate"], 1026, BOOL, True, None),
    ("MultipleConnections", ["Multiple Connections"], 46, BOOL, False, None),
    ("Application Name", ["ApplicationName", "AppName", "App"], 1024, TEXT, "", None),
    ("Packet Size", ["PacketSize"], 1020, INT, 4096, None),
    ("MultipleActiveResultSets", ["Multiple Active Result Sets", "MARS Connectionion", "MARS"], 1032, BOOL,
     False, None),
    ("Charset", [], 1087, TEXT, "", None),
    ("Use Http", ["UseHttp"], 50, BOOL, False, None),
    ("Http Url", ["HttpUrl"], 51, TEXT, "", None),
    ("Http User Name", ["Http Username", "HttpUsername"], 52, TEXT, "", None),
    ("Http Password", ["HttpPassword"], 53, TEXT, "", None),
    ("Http Token", ["HttpToken"], 54, TEXT, "", None),
    ("Http Authentication Type", ["HttpAuthenticationType"], 55, ENUM, 0, HTTP_AUTH),
    ("Http Trust Server Certificate", ["HttpTrustServerCertificate"], 56, BOOL, False, None),
    ("Proxy Host Name", ["Proxy Hostname", "ProxyHostname"], 57, TEXT, "", None),
    ("Proxy Port", ["ProxyPort"], 58, INT, 0, None),
    ("Proxy User Name", ["Proxy Username", "ProxyUsername"], 59, TEXT, "", None),
    ("Proxy Password", ["ProxyPassword"], 60, TEXT, "", None),
    ("Use SSH", ["UseSSH"], 74, BOOL, False, None),
    ("SSH Host Name", ["SSH Hostname", "SSHHostname"], 75, TEXT, "", None),
    ("SSH Port", ["SSHPort"], 76, INT, 22, None),
    ("SSH User Name", ["SSH Username", "SSHUsername"], 77, TEXT, "", None),
    ("SSH Password", ["SSHPassword"], 78, TEXT, "", None),
    ("SSH Client Key", ["SSH ClientKey", "SSHClientKey"], 79, TEXT, "", None),
    ("SSH Client Key Password", ["SSH ClientKeyPassword", "SSHClientKeyPassword"], 82, TEXT, "", None),
    ("SSH Server Key", ["SSH ServerKey", "SSHServerKey"], 80, TEXT, "", None),
    ("SSH Storage Path", ["SSH StoragePath", "SSHStoragePath"], 81, TEXT, "", None),
    ("Trust Server Certificate", ["TrustServerCertificate"], 1045, BOOL, False, None),
    ("Trust Self Signed Certificate", ["TrustSelfSignedCertificate"], 1084, BOOL, False, None),
    ("Host Name In Certificate", ["HostNameInCertificate"], 1085, TEXT, "", None),
    ("Server Certificate", ["ServerCertificate"], 1086, TEXT, "", None),
    ("Use Encryption for Data", ["Encryption", "Encrypt"], 1018, BOOL, False, None),
    ("Use No Browse Table", ["UseNoBrowseTable"], 1089, BOOL, True, None),
]
assert len(KEYS) == 40

PIECES = ["a", "Z", "0", "9", ";", "=", '"', '""', " ", "  ", "'", "\u00e9", "\u65e5\u672c", "\u0416",
          "<", ">", "[", "]", "{", "}", "~", "^", "?", "`", "\\", "|", "@", "_", "!", "/", "x y",
          "/*", "*/", "--", "\t", "%", "#", "\x7f"]
PLAIN = set(chr(c) for c in range(ord(" "), ord(":") + 1)) | set("@\\_|") | \
    set(chr(c) for c in range(ord("A"), ord("Z") + 1)) | set(chr(c) for c in range(ord("a"), ord("z") + 1))


def blank_trim(text):
    """Blanks and control characters at either end are never part of a value."""
    start, end = 0, len(text)
    while start < end and ord(text[start]) <= 32:
        start += 1
    while end > start and ord(text[end - 1]) <= 32:
        end -= 1
    return text[start:end]


def random_text(rng):
    value = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 8)))
    if rng.random() < 0.2:
        value = '"' + value + '"'
    return blank_trim(value)


def random_case(rng, name):
    mode = rng.randrange(4)
    if mode == 0:
        return name
    if mode == 1:
        return name.upper()
    if mode == 2:
        return name.lower()
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in name)


def is_password_key(name):
    return name.upper() in ("PASSWORD", "PWD")


def needs_quotes(key, value):
    """Quoting that every reader of the builder's output must accept: the
    separators, a comment opener, control characters, and for every key but the
    password a character outside the plain set."""
    if any(c in value for c in '";=') or "/*" in value or any(ord(c) < 32 for c in value):
        return True
    return not is_password_key(key) and any(c not in PLAIN for c in value)


def quote(value):
    return '"' + value.replace('"', '""') + '"'


def blanks(rng):
    return rng.choice(["", "", "", " ", "  ", "\t"])


def write_value(rng, key, value):
    if needs_quotes(key, value) or (value and rng.random() < 0.15):
        return quote(value)
    return value


def int_text(rng, value):
    text = str(value)
    if value >= 0 and rng.random() < 0.2:
        text = "+" + text
    if rng.random() < 0.1:
        text = text.replace(str(abs(value)), "00" + str(abs(value)))
    return text


def bool_text(rng, value):
    forms = ["True", "TRUE", "true", "tRuE", "1", "-7", "42"] if value else ["False", "FALSE", "false", "0", "-0"]
    return rng.choice(forms)


def random_value(rng, key):
    name, _, _, kind, default, members = key
    if kind == TEXT:
        value = random_text(rng)
        return value, value
    if kind == INT:
        value = rng.choice([rng.randint(-2**31, 2**31 - 1), rng.randint(0, 70000), default, 0, 1433])
        return value, int_text(rng, value)
    if kind == BOOL:
        value = rng.random() < 0.5
        return value, bool_text(rng, value)
    # A name outside the set, or a number, is refused (the builder's own tests show it):
    # the default member stands where one was drawn, and the draw is kept so that the
    # other cases stay as they were.
    if rng.random() < 0.25:
        rng.choice(["ReadOnly", "IPv6", "Both", "1", "Bearer"])
        return default, members[default]
    ordinal = rng.randrange(len(members))
    return ordinal, random_case(rng, members[ordinal])


def canonical_text(key, value):
    name, _, _, kind, default, members = key
    if kind == TEXT:
        text, default_text = value, ""
    elif kind == INT:
        text, default_text = str(value), str(default)
        if name == "Port" and value == 0:
            return None
    elif kind == BOOL:
        text, default_text = ("True" if value else "False"), ("True" if default else "False")
    else:
        text, default_text = members[value], members[default]
    if text == default_text:
        return None
    return name + "=" + (quote(text) if needs_quotes(name, text) else text)


def make_case(rng):
    chosen = rng.sample(KEYS, rng.randint(1, 12))
    values = {key[2]: key[4] for key in KEYS}
    pairs = []
    for key in chosen:
        names = [key[0]] + key[1]
        if len(names) > 1 and rng.random() < 0.15:
            # Two different synonyms of one key giving one value: accepted (two values
            # are refused, which the builder's own tests show).
            first, second = rng.sample(names, 2)
            value, text = random_value(rng, key)
            for written_name in (first, second):
                pairs.append((random_case(rng, written_name), value, text, key))
            continue
        value, text = random_value(rng, key)
        pairs.append((random_case(rng, rng.choice(names)), value, text, key))
    rng.shuffle(pairs)
    parts = []
    for written_name, value, text, key in pairs:
        values[key[2]] = value
        written = write_value(rng, written_name, text)
        parts.append(blanks(rng) + written_name + blanks(rng) + "=" + blanks(rng) + written + blanks(rng))
        if rng.random() < 0.1:
            parts.append(blanks(rng))
    text = ";".join(parts)
    if rng.random() < 0.2:
        text = ";" + text + ";"
    written = [canonical_text(key, values[key[2]]) for key in KEYS]
    return text, values, ";".join(w for w in written if w is not None)


def encode(kind, value):
    if kind == TEXT:
        return "s:" + value.encode("utf-8").hex()
    if kind == BOOL:
        return "b:" + ("1" if value else "0")
    return kind + ":" + str(value)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("mssql_keys.vec")
    rng = random.Random(19)
    lines = ["# Generated by make_vectors.py: SQL Server connection strings, the values they set",
             "# (P<code> = s:<UTF-8 hex> | i:<integer> | b:<0|1> | e:<ordinal>) and the string",
             "# written back. Do not edit.", ""]
    for _ in range(400):
        text, values, expect = make_case(rng)
        lines.append("Text = " + text.encode("utf-8").hex())
        lines.append("Expect = " + expect.encode("utf-8").hex())
        for key in KEYS:
            lines.append("P%d = %s" % (key[2], encode(key[3], values[key[2]])))
        lines.append("")
    out.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
