#!/usr/bin/env python3
"""urllib.parse's reading of URLs and its form encoding, one input per line.

    url_oracle.py FILE

For each line of FILE (UTF-8) prints one line of tab-separated fields: scheme,
user, password, host, port, path, query, fragment (as urlsplit gives them, empty
when absent) and quote_plus of the whole line.
"""

import sys
from urllib.parse import quote_plus, urlsplit


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    for line in lines[:-1]:
        try:
            u = urlsplit(line)
            port = u.port
            fields = [u.scheme, u.username or "", u.password or "", u.hostname or "",
                      "" if port is None else str(port), u.path, u.query, u.fragment]
        except ValueError:
            fields = ["!"] * 8
        fields.append(quote_plus(line, safe="*"))
        print("\t".join(fields))


if __name__ == "__main__":
    main()
