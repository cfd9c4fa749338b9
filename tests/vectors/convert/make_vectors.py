#!/usr/bin/python3
"""Generates the numeric conversion vectors from an independent model.

The model follows the conversion rules with Python's decimal (exact decimal
arithmetic), int (exact integers) and struct (IEEE packing): text parsing into every
integer width, Single, Double, Boolean, DecimalCurrency and DecimalBCD targets,
range-checked narrowing between integer widths, and floats into 64-bit integers and
into DecimalCurrency. Each case runs with and without IgnoreConvertErrors.

Output blocks (one per case, blank line between):
    Op = <routine>            Text = <hex of the input text> | Input = <int> | Double = <hex LE>
    Flag = 0|1                Precision / Scale (decimal targets)
    Status = <code>           Value = <int> | <hex LE bytes> | <decimal text> | -   (- : nothing written)

Run: /usr/bin/python3 tests/vectors/convert/make_vectors.py   (rewrites the .vec files)
"""

import decimal
import math
import os
import re
import struct

D = decimal.Decimal
decimal.getcontext().prec = 200

SUCCESS, FRACTION, SCALE, OVERFLOW, OUT_OF_RANGE = 0, 4, 8, 9, 10
INVALID_BOOLEAN, INVALID_INTEGER, INVALID_NUMERIC = 11, 16, 17

FLOAT_RE = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")
INT_RE = re.compile(r"^[+-]?\d+$")

INT_TYPES = {
    "Int8": (-2**7, 2**7 - 1, "<b"), "UInt8": (0, 2**8 - 1, "<B"),
    "Int16": (-2**15, 2**15 - 1, "<h"), "UInt16": (0, 2**16 - 1, "<H"),
    "Int32": (-2**31, 2**31 - 1, "<i"), "UInt32": (0, 2**32 - 1, "<I"),
    "Int64": (-2**63, 2**63 - 1, "<q"), "UInt64": (0, 2**64 - 1, "<Q"),
}


def trim(s):
    i, j = 0, len(s)
    while i < j and ord(s[i]) < 33:
        i += 1
    while j > i and ord(s[j - 1]) < 33:
        j -= 1
    return s[i:j]


def read_float(text):
    t = trim(text)
    if not FLOAT_RE.match(t):
        return None
    d = float(t)
    return None if math.isinf(d) else d


def read_decimal(text):
    """A decimal the 34-byte record can hold: at most 64 digits, at most 63 places
    (trailing fraction zeros not counted)."""
    t = trim(trim(text)[:255])
    if not FLOAT_RE.match(t):
        return None
    d = D(t)
    if d == 0:
        return d
    n = d.normalize().as_tuple()
    places = max(0, -n.exponent)
    int_digits = max(0, len(n.digits) + n.exponent)
    if places > 63 or int_digits + places > 64:
        return None
    return d


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def parse_int_stage(text, unsigned):
    """Status and the 64-bit value of the parse stage."""
    t = trim(text)
    if INT_RE.match(t):
        v = int(t)
        lo, hi = (0, 2**64 - 1) if unsigned else (-2**63, 2**63 - 1)
        if lo <= v <= hi and not (unsigned and t.startswith("-") and v != 0):
            return SUCCESS, v
    d = read_float(text)
    if d is None:
        return INVALID_INTEGER, 0
    lo, hi = (0.0, 2.0**64) if unsigned else (-2.0**63, 2.0**63)
    if d < lo or d >= hi:  # the upper power of two itself does not fit
        return OUT_OF_RANGE, ((0 if unsigned else -2**63) if d < lo else (2**64 - 1 if unsigned else 2**63 - 1))
    v = int(d)  # truncates toward zero
    return (SUCCESS if D(d) == v else FRACTION), v


def str_to_int(name, text, flag):
    lo, hi, fmt = INT_TYPES[name]
    s1, v = parse_int_stage(text, name == "UInt64")
    if s1 != SUCCESS and not flag:
        return s1, None
    if name in ("Int64", "UInt64"):
        return s1, v
    if lo <= v <= hi:
        return s1, v
    if not flag:
        return max(s1, OUT_OF_RANGE), None
    return max(s1, OUT_OF_RANGE), (lo if v < 0 else hi)


def str_to_single(text, flag):
    d = read_float(text)
    status = SUCCESS
    if d is None:
        if not flag:
            return INVALID_NUMERIC, None
        status, d = INVALID_NUMERIC, 0.0
    elif d < -3.4e38 or d > 3.4e38:
        if not flag:
            return OUT_OF_RANGE, None
        status, d = OUT_OF_RANGE, math.copysign(3.4e38, d)
    return status, struct.pack("<f", d).hex()


def str_to_double(text, flag):
    d = read_float(text)
    if d is None:
        return (INVALID_NUMERIC, struct.pack("<d", 0.0).hex()) if flag else (INVALID_NUMERIC, None)
    return SUCCESS, struct.pack("<d", d).hex()


def str_to_boolean(text, flag):
    t = trim(text)
    b = None
    if INT_RE.match(t) and -2**63 <= int(t) < 2**63:
        b = int(t) != 0
    elif read_float(t) is not None:
        b = read_float(t) != 0
    elif t.lower() in ("true", "false"):
        b = t.lower() == "true"
    if b is None:
        return (INVALID_BOOLEAN, 0) if flag else (INVALID_BOOLEAN, None)
    return SUCCESS, (-1 if b else 0)


def frac_digits(d):
    """Fraction digits up to the last non-zero one."""
    t = d.normalize()
    return max(0, -t.as_tuple().exponent) if t != 0 else 0


def sig_digits(d):
    """Digits from the first non-zero to the last non-zero one."""
    if d == 0:
        return 0
    return len(d.normalize().as_tuple().digits)


def truncate(d, places):
    q = D(1).scaleb(-places)
    return d.quantize(q, rounding=decimal.ROUND_DOWN)


def int64_to_decimal_currency(v, precision, scale, flag):
    if (precision > 0 or scale > 0) and 0 <= scale < 4:
        div = 10 ** (4 - scale)
        rem = abs(v) % div
        if rem != 0:
            if not flag:
                return SCALE, None
            v = int(D(v) / div) * div  # toward zero
            return SCALE, v
    return SUCCESS, v


def bcd_to_decimal_currency(b, precision, scale, flag):
    status = SUCCESS
    if frac_digits(b) >= 5:
        if not flag:
            return FRACTION, None
        status, b = FRACTION, truncate(b, 4)
    v = int(b * 10000)
    if not (-2**63 <= v < 2**63):
        if not flag:
            return OUT_OF_RANGE, None
        if status == SUCCESS:
            status = OUT_OF_RANGE
        v = -2**63 if b < 0 else 2**63 - 1
    s, stored = int64_to_decimal_currency(v, precision, scale, flag)
    return (status if status != SUCCESS else s), stored


def str_to_decimal_currency(text, precision, scale, flag):
    b = read_decimal(text)
    if b is None:
        if not flag:
            return INVALID_NUMERIC, None
        _, v = bcd_to_decimal_currency(D(0), precision, scale, flag)
        return INVALID_NUMERIC, v
    return bcd_to_decimal_currency(b, precision, scale, flag)


def bcd_to_bcd(b, precision, scale, flag):
    status = SUCCESS
    if precision > 0 or scale > 0:
        p, s = sig_digits(b), frac_digits(b)
        if 0 <= scale < s:
            if not flag:
                return SCALE, None
            status, b = SCALE, truncate(b, scale)
            p = sig_digits(b)
        if 0 <= precision < p:
            if not flag:
                return OUT_OF_RANGE, None
            status = OUT_OF_RANGE
            if precision == 0:
                b = D(0)
            else:
                # A scale of -1 (not given) counts as 0 places.
                places = max(scale, 0)
                ints = "9" * (precision - places) if precision - places >= 1 else "0"
                text = ints + ("." + "9" * scale if scale > 0 else "")
                b = -D(text) if b < 0 else D(text)
    return status, b


def decimal_text(d):
    if d == 0:
        return "0"
    t = format(d, "f")
    if "." in t:
        t = t.rstrip("0").rstrip(".")
    return t


def str_to_decimal_bcd(text, precision, scale, flag):
    b = read_decimal(text)
    s1 = SUCCESS
    if b is None:
        if not flag:
            return INVALID_NUMERIC, None
        s1, b = INVALID_NUMERIC, D(0)
    s2, v = bcd_to_bcd(b, precision, scale, flag)
    if v is None:
        return max(s1, s2), None
    return max(s1, s2), decimal_text(v)


def narrow(source_lo, source_hi, target, v, flag):
    lo, hi, _ = INT_TYPES[target]
    if lo <= v <= hi:
        return SUCCESS, v
    if not flag:
        return OUT_OF_RANGE, None
    # The clamp follows the source's top bit: set (negative, or an unsigned value of
    # 2^63 and above) gives the target's minimum, or 0 when either side is unsigned.
    top_set = v < 0 or (source_lo == 0 and v >= 2**63)
    if top_set:
        return OUT_OF_RANGE, (lo if (source_lo < 0 and lo < 0) else 0)
    return OUT_OF_RANGE, hi


def double_to_int(d, unsigned):
    if math.isnan(d):
        return OUT_OF_RANGE, 0
    lo, hi = (0.0, 2.0**64) if unsigned else (-2.0**63, 2.0**63)
    if d < lo or d >= hi:
        return OUT_OF_RANGE, 0
    v = int(d)
    return (SUCCESS if D(d) == v else FRACTION), v


def double_to_decimal_currency(d, precision, scale, flag):
    if math.isnan(d):
        return OUT_OF_RANGE, None
    status = SUCCESS
    bound = 922337203685477.0
    if d < -bound or d > bound:
        if not flag:
            return OUT_OF_RANGE, None
        status, d = OUT_OF_RANGE, math.copysign(bound, d)
    whole = math.trunc(d)
    n = round((d - whole) * 10000.0 * 10000.0)  # round half to even, in doubles
    q = n / 10000.0
    if q != math.trunc(q):
        if not flag:
            return FRACTION, None
        status = FRACTION
    c = int(whole) * 10000 + int(D(n) / 10000)
    s, v = int64_to_decimal_currency(c, precision, scale, flag)
    return (status if status != SUCCESS else s), v


def int_text_cases(lo, hi):
    vals = {lo, hi, lo - 1, hi + 1, 0, 1, -1, lo + 1, hi - 1}
    out = []
    for v in sorted(vals):
        out += [str(v), " %d " % v, "%d.5" % v, "%d.0" % v, "%de0" % v]
    return out


COMMON_TEXTS = [
    "", " ", "abc", "12", " 12 ", "12.7", "-12.7", "1e2", "1E2", "1e-2", "+5", "-0", "0.0", ".5", "5.",
    "1.5e", "--1", "1,5", "0x10", "inf", "nan", "1e400", "-1e400", "1e-400", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "9223372036854775808.0",
    "9.223372036854775807e18", "-9.223372036854775808e18", "18446744073709551615", "18446744073709551616",
    "1.8446744073709551616e19", "1.8446744073709549568e19", "4294967295.9", "-2147483648.9", "2147483647.5",
    "300.5", "-300.5", "1e30", "-1e30", "\t7\n", "1 2",
]

FLOAT_TEXTS = COMMON_TEXTS + [
    "3.4e38", "3.4000001e38", "-3.4e38", "-3.40000001e38", "3.4028234663852886e38", "1e39", "-1e39",
    "1.17549435e-38", "1e-46", "0.1", "16777217", "1.7976931348623157e308", "2.2250738585072014e-308",
    "4.9e-324", "123456789012345678901234567890",
]

DEC_TEXTS = COMMON_TEXTS + [
    "1.23456", "1.2345", "-1.23456", "0.00005", "922337203685477.5807", "922337203685477.5808",
    "-922337203685477.5808", "-922337203685477.5809", "123.456", "12345.6", "-12345.6", "100", "0.0105",
    "99999.99", "1.5E3", "-0.00001", "12345678901234567890.123456789",
]

DEC_PARAMS = [(0, 0), (10, 2), (10, 4), (5, 2), (4, 1), (2, 0), (18, 0), (3, 3), (38, 10), (20, -1), (-1, 2)]

INT_INPUTS = sorted({-2**63, -2**63 + 1, -2**31 - 1, -2**31, -2**15 - 1, -2**15, -129, -128, -1, 0, 1, 127, 128,
                     255, 256, 32767, 32768, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1,
                     2**63, 2**64 - 1})

DOUBLE_INPUTS = [0.0, -0.0, 1.5, -2.5, 0.1, 1.23456, -1.23456, 1e19, -1e19, 2.0**63, -2.0**63,
                 math.nextafter(2.0**63, 0), math.nextafter(-2.0**63, -math.inf), 2.0**64,
                 math.nextafter(2.0**64, 0), -0.5, float("nan"), float("inf"), float("-inf"),
                 922337203685477.0, 922337203685477.5, -922337203685478.0, 1e-9, 123.45, 0.00005, 12345.6789]


def block(fields):
    return "".join("%s = %s\n" % (k, v) for k, v in fields) + "\n"


def val(v):
    return "-" if v is None else str(v)


def main():
    here = os.path.dirname(os.path.abspath(__file__))

    out = []
    for name, (lo, hi, _) in INT_TYPES.items():
        for text in COMMON_TEXTS + int_text_cases(lo, hi):
            for flag in (0, 1):
                status, v = str_to_int(name, text, flag)
                out.append(block([("Op", "StrTo" + name), ("Text", text.encode().hex()), ("Flag", flag),
                                  ("Status", status), ("Value", val(v))]))
    for text in FLOAT_TEXTS:
        for flag in (0, 1):
            for op, fn in (("StrToSingle", str_to_single), ("StrToDouble", str_to_double),
                           ("StrToBoolean", str_to_boolean)):
                status, v = fn(text, flag)
                out.append(block([("Op", op), ("Text", text.encode().hex()), ("Flag", flag), ("Status", status),
                                  ("Value", val(v))]))
    for text in DEC_TEXTS:
        for precision, scale in DEC_PARAMS:
            for flag in (0, 1):
                for op, fn in (("StrToDecimalCurrency", str_to_decimal_currency),
                               ("StrToDecimalBCD", str_to_decimal_bcd)):
                    status, v = fn(text, precision, scale, flag)
                    out.append(block([("Op", op), ("Text", text.encode().hex()), ("Precision", precision),
                                      ("Scale", scale), ("Flag", flag), ("Status", status), ("Value", val(v))]))
    with open(os.path.join(here, "text_to_number.vec"), "w") as f:
        f.write("# Generated by make_vectors.py: text to numeric and Boolean targets.\n\n")
        f.writelines(out)

    out = []
    sources = {"Int32": (-2**31, 2**31 - 1), "Int64": (-2**63, 2**63 - 1), "UInt64": (0, 2**64 - 1)}
    targets = {"Int32": ["Int8", "UInt8", "Int16", "UInt16", "UInt32", "UInt64"],
               "Int64": ["Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "UInt64"],
               "UInt64": ["Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "Int64"]}
    for src, (slo, shi) in sources.items():
        for v in INT_INPUTS:
            if not slo <= v <= shi:
                continue
            for tgt in targets[src]:
                for flag in (0, 1):
                    if src == "Int32" and tgt in ("UInt32", "UInt64"):
                        # These two accept 0 .. 2^31 - 1 and clamp negatives to 0.
                        status, r = (SUCCESS, v) if v >= 0 else ((OUT_OF_RANGE, 0) if flag else (OUT_OF_RANGE, None))
                    elif src == "Int64" and tgt == "UInt64":
                        status, r = (SUCCESS, v) if v >= 0 else ((OUT_OF_RANGE, 0) if flag else (OUT_OF_RANGE, None))
                    else:
                        status, r = narrow(slo, shi, tgt, v, flag)
                    out.append(block([("Op", "Internal%sTo%s" % (src, tgt)), ("Input", v), ("Flag", flag),
                                      ("Status", status), ("Value", val(r))]))
    for d in DOUBLE_INPUTS:
        h = struct.pack("<d", d).hex()
        for op, unsigned in (("InternalDoubleToInt64", False), ("InternalDoubleToUInt64", True)):
            status, v = double_to_int(d, unsigned)
            out.append(block([("Op", op), ("Double", h), ("Flag", 0), ("Status", status), ("Value", v)]))
        for precision, scale in ((0, 0), (10, 4), (10, 2), (10, 0)):
            for flag in (0, 1):
                status, v = double_to_decimal_currency(d, precision, scale, flag)
                out.append(block([("Op", "InternalDoubleToDecimalCurrency"), ("Double", h), ("Precision", precision),
                                  ("Scale", scale), ("Flag", flag), ("Status", status), ("Value", val(v))]))
    with open(os.path.join(here, "narrowing.vec"), "w") as f:
        f.write("# Generated by make_vectors.py: integer narrowing and floats to 64-bit and currency.\n\n")
        f.writelines(out)


if __name__ == "__main__":
    main()
