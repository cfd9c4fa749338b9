#!/usr/bin/python3
"""Generates the text, GUID and date vectors of the converters from Python's own codecs,
uuid and datetime.

- UTF-16 to UTF-8: bytes.decode('utf-16-le', 'surrogatepass').encode('utf-8', 'replace'),
  so every unpaired surrogate becomes one "?" and a pair one 4-byte sequence;
- the same into a capacity below its length: the whole characters that fit (a
  character's bytes are never split);
- UTF-8 to UTF-16 for well-formed text;
- GUID text to its 16 bytes in text order (uuid.UUID(...).bytes) and back;
- day numbers (date.toordinal(): 0001-01-01 is day 1, as the stored form counts them),
  date-time milliseconds and timestamp records, and their texts in the default formats
  ("yyyy-mm-dd", "hh:nn:ss", the zone as +hh:mm with the sign of the whole offset).

Output blocks (one per case, blank line between), all values hex or decimal:
    Op = WideToUtf8     Wide = <UTF-16LE hex>   Utf8 = <hex>
    Op = Utf8ToWide     Utf8 = <hex>            Wide = <UTF-16LE hex>
    Op = WideToUtf8Cut  Wide = <UTF-16LE hex>   Capacity = <bytes>   Utf8 = <hex>
    Op = GuidToBytes    Text = <text>           Bytes = <hex>
    Op = BytesToGuid    Bytes = <hex>           Text = <text>
    Op = Date           Day = <n>               Text = <yyyy-mm-dd>
    Op = DateTime       MSecs = <n>             Text = <text>   Fields = y m d h n s
    Op = Offset         Fields = y m d h n s    Zone = <hour> <minute>   Text = <text>

Run: /usr/bin/python3 tests/vectors/convert/make_text_vectors.py   (rewrites text_dates.vec)
"""

import datetime
import os
import random
import uuid

rng = random.Random(20240305)
out = []


def block(**fields):
    out.append("\n".join("%s = %s" % kv for kv in fields.items()))


def wide_hex(units):
    return b"".join(u.to_bytes(2, "little") for u in units).hex()


# ---- UTF-16 to UTF-8 and back

POOL = [0x41, 0x7A, 0x00, 0xE9, 0x7FF, 0x800, 0x65E5, 0xFFFD, 0xFFFE, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF]
FIXED = [[], [0xD800, 0x41], [0xD83D, 0xDE00], [0xDE00, 0xD83D], [0xD800], [0x41, 0xDC00], [0xD800, 0xD800, 0xDC00],
         [0xE9], [0x0, 0x41, 0x0]]
cases = FIXED + [[rng.choice(POOL) if rng.random() < 0.7 else rng.randrange(0x10000)
                  for _ in range(rng.randrange(1, 12))] for _ in range(300)]
for units in cases:
    raw = bytes.fromhex(wide_hex(units))
    utf8 = raw.decode("utf-16-le", "surrogatepass").encode("utf-8", "replace")
    block(Op="WideToUtf8", Wide=wide_hex(units), Utf8=utf8.hex())
    if all(not 0xD800 <= u <= 0xDFFF for u in units):
        block(Op="Utf8ToWide", Utf8=utf8.hex(), Wide=wide_hex(units))
for _ in range(50):
    text = "".join(chr(rng.choice([rng.randrange(0x20, 0x7F), rng.randrange(0xA0, 0xD800),
                                   rng.randrange(0xE000, 0x10000), rng.randrange(0x10000, 0x110000)]))
                   for _ in range(rng.randrange(1, 8)))
    block(Op="Utf8ToWide", Utf8=text.encode("utf-8").hex(), Wide=text.encode("utf-16-le").hex())

# Into a capacity below the whole text: each character is its own UTF-8 piece, and
# only whole pieces fit. A stream of its own keeps the blocks above unchanged.
cut_rng = random.Random(20240306)
for units in cases:
    pieces = [ch.encode("utf-8", "replace")
              for ch in bytes.fromhex(wide_hex(units)).decode("utf-16-le", "surrogatepass")]
    total = sum(len(p) for p in pieces)
    if total < 2 or all(len(p) == 1 for p in pieces):
        continue
    capacity = cut_rng.randrange(0, total)
    kept, used = b"", 0
    for p in pieces:
        if used + len(p) > capacity:
            break
        kept += p
        used += len(p)
    block(Op="WideToUtf8Cut", Wide=wide_hex(units), Capacity=capacity, Utf8=kept.hex())

# ---- GUIDs

for i in range(60):
    u = uuid.UUID(int=rng.getrandbits(128))
    text = str(u)
    text = text.upper() if i % 3 == 0 else text
    text = ("{%s}" % text) if i % 2 == 0 else text
    text = text.replace("-", "") if i % 5 == 4 else text
    block(Op="GuidToBytes", Text=text, Bytes=uuid.UUID(text).bytes.hex())
    block(Op="BytesToGuid", Bytes=u.bytes.hex(), Text="{%s}" % str(u).upper())

# ---- dates

for _ in range(200):
    day = rng.randrange(1, datetime.date(9999, 12, 31).toordinal() + 1)
    block(Op="Date", Day=day, Text=datetime.date.fromordinal(day).isoformat())
for i in range(200):
    day = rng.randrange(1, datetime.date(9999, 12, 31).toordinal() + 1)
    secs = 0 if i % 10 == 0 else rng.randrange(86400)
    d = datetime.datetime.fromordinal(day) + datetime.timedelta(seconds=secs)
    text = d.strftime("%Y-%m-%d") if secs == 0 else d.strftime("%Y-%m-%d %H:%M:%S")
    # strftime pads the year only on some platforms: always four digits here.
    text = "%04d%s" % (d.year, text[text.index("-"):])
    block(Op="DateTime", MSecs=day * 86400000 + secs * 1000, Text=text,
          Fields="%d %d %d %d %d %d" % (d.year, d.month, d.day, d.hour, d.minute, d.second))
for _ in range(100):
    day = rng.randrange(1, datetime.date(9999, 12, 31).toordinal() + 1)
    d = datetime.datetime.fromordinal(day) + datetime.timedelta(seconds=rng.randrange(86400))
    minutes = rng.choice([0, 60, -300, -330, -30, 840, -720, 345, rng.randrange(-779, 841)])
    zone = datetime.timezone(datetime.timedelta(minutes=minutes))
    z = d.replace(tzinfo=zone).strftime("%z")
    hour = int(minutes / 60)
    minute = abs(minutes) % 60
    if hour == 0 and minutes < 0:
        minute = -minute
    text = "%04d-%02d-%02d %02d:%02d:%02d %s:%s" % (d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                   z[:3], z[3:5])
    block(Op="Offset", Fields="%d %d %d %d %d %d" % (d.year, d.month, d.day, d.hour, d.minute, d.second),
          Zone="%d %d" % (hour, minute), Text=text)

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "text_dates.vec")
with open(path, "w") as f:
    f.write("# Generated by make_text_vectors.py from Python's codecs, uuid and datetime.\n\n")
    f.write("\n\n".join(out) + "\n")
