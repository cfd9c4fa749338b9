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
    Status = <cs... name>     Value = <int> | <hex LE bytes> | <decimal text> | -   (- : nothing written)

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
# Statuses are written by name: a number in the file would still pass if the
# enumeration were reordered.
STATUS_NAMES = {
    SUCCESS: "csSuccess", FRACTION: "csFractionTruncated", SCALE: "csInvalidValueScale",
    OVERFLOW: "csValueOverflow", OUT_OF_RANGE: "csValueOutOfRange", INVALID_BOOLEAN: "csInvalidBooleanValue",
    INVALID_INTEGER: "csInvalidIntegerValue", INVALID_NUMERIC: "csInvalidNumericValue",
}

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


PREFIXES = [("0x", 16), ("0X", 16), ("$", 16), ("x", 16), ("X", 16), ("%", 2), ("&", 8)]


def read_int(t):
    """Sign and magnitude in the run-time library's integer syntax, or None."""
    if len(t) > 255:
        return None
    t = t.split("\0", 1)[0]
    neg = t[:1] == "-"
    if t[:1] in ("+", "-"):
        t = t[1:]
    base = 10
    for prefix, b in PREFIXES:
        if t.startswith(prefix):
            base, t = b, t[len(prefix):]
            break
    digits = "0123456789abcdef"[:base]
    if not t or any(c.lower() not in digits for c in t):
        return None
    v = int(t, base)
    return None if v >= 2**64 else (neg, v)


def parse_int_stage(text, unsigned):
    """Status and the 64-bit value of the parse stage."""
    r = read_int(trim(text))
    if r is not None:
        neg, m = r
        v = -m if neg else m
        lo, hi = (0, 2**64 - 1) if unsigned else (-2**63, 2**63 - 1)
        if lo <= v <= hi:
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


def digits_needed(d, scale):
    """The precision a target of that scale needs: the integer digits and the target's
    fraction digits (the value's own when the scale is not given)."""
    if d == 0:
        return 0
    ints = len(str(abs(int(d)))) if abs(d) >= 1 else 0
    return ints + (scale if scale >= 0 else frac_digits(d))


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
        p, s = digits_needed(b, scale), frac_digits(b)
        if 0 <= scale < s:
            if not flag:
                return SCALE, None
            status, b = SCALE, truncate(b, scale)
            p = digits_needed(b, scale)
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


def double_to_decimal_currency(d, precision, scale, flag, tolerance=0.0):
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
    if abs(q - math.trunc(q)) > tolerance:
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
    "$FF", "x1F", "X1f", "0X7f", "-$80", "+0x10", "%101", "&17", "&18", "%2", "$", "0x", "$-1", "0xG",
    "$FFFFFFFFFFFFFFFF", "$7FFFFFFFFFFFFFFF", "-$8000000000000000", "$10000000000000000", "12\x0034",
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


# ---- converters from integer, float and decimal sources -----------------------------

VALUE_OVERFLOW = 9
RAISES = "raises"

INT_SOURCE_VALUES = {
    "Int8": [-128, -1, 0, 1, 127],
    "UInt8": [0, 1, 127, 128, 255],
    "Int16": [-32768, -129, -128, -1, 0, 127, 128, 255, 256, 32767],
    "UInt16": [0, 127, 128, 255, 256, 32767, 32768, 65535],
    "Int32": [-2**31, -32769, -32768, -5, 0, 255, 4660, 65535, 65536, 12345, 16777217, 2**31 - 1],
    "UInt32": [0, 65536, 16777217, 2**31 - 1, 2**31, 2**32 - 1],
    "Int64": [-2**63, -922337203685478, -922337203685477, -2**31 - 1, -1, 0, 2**32, 12345, 2**53 + 1,
              922337203685477, 922337203685478, 2**63 - 1],
    "UInt64": [0, 12345, 2**32, 2**53 + 1, 922337203685477, 922337203685478, 2**63 - 1, 2**63, 2**64 - 1],
}

FLOAT_SOURCE_VALUES = [0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 0.1, 1.23456, 1.000001, 1.00001, 127.5, -128.5, 255.9,
                       300.0, -300.0, 40000.0, -1.0, 65535.0, 1234.567, 123.456, 1e15, 1e19, 1e30, -1e30,
                       1e100, 1e-100, 2.0**63, -2.0**63, 2.0**63 * 1.0000001, 2.0**64, 3.4e38, 3.402e38, -3.402e38,
                       922337203685477.0, 922337203685478.0, float("nan"), float("inf"), float("-inf"),
                       16777217.0, 0.00005, 12345.6789]

CURRENCY_SOURCE_VALUES = [0, 5, -5, 5000, -5000, 12345, -12345, 15000, -15000, 20000, 125000, 1270000, 1280000,
                          -1280000, -1290000, 9223372036854770000, 2**63 - 1, -2**63]

BCD_SOURCE_VALUES = ["0", "12.5", "-12.5", "0.5", "-0.5", "1.23400", "1.2345", "1.23456", "123.456", "12345.6",
                     "255", "256", "-129", "65535.9", "9223372036854775807", "-9223372036854775808",
                     "18446744073709551615", "1E20", "-1E20", "1E50", "0.0005", "922337203685477.5807",
                     "922337203685477.5808", "99999999999999999999.99"]

NUMBER_TARGETS = list(INT_TYPES) + ["Single", "Double", "Extended", "DecimalCurrency", "DecimalBCD", "Boolean",
                                    "String"]
CURRENCY_PARAMS = [(0, 0), (10, 2), (10, 0)]
BCD_PARAMS = [(0, 0), (5, 2), (3, 0), (10, 4), (20, -1)]
STRING_LENS = [40, 5, 3, 1]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def f32_of_bits(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def nearest_f32(q):
    """The binary32 nearest to the exact rational q, ties to even: decimal text and
    integers round once, as a direct conversion does."""
    from fractions import Fraction
    q = Fraction(q)
    if q == 0:
        return 0.0
    guess = f32_bits(float(min(max(q, Fraction(-3.4e38)), Fraction(3.4e38))))
    best = None
    for b in (guess - 1, guess, guess + 1):
        if b < 0 or (b & 0x7F800000) == 0x7F800000:
            continue
        f = f32_of_bits(b)
        dist = abs(Fraction(f) - q)
        if best is None or dist < best[0] or (dist == best[0] and b % 2 == 0):
            best = (dist, b, f)
    return best[2]


def f32_hex(x):
    return struct.pack("<f", x).hex()


def f64_hex(x):
    return struct.pack("<d", x).hex()


def general_digits(value, digits):
    """Digits and decimal exponent of '%.*e' with trailing zeros dropped."""
    t = "%.*e" % (digits - 1, abs(value))
    mant, e = t.split("e")
    mant = mant.replace(".", "")
    while len(mant) > 1 and mant.endswith("0"):
        mant = mant[:-1]
    return mant, int(e) + 1


def general_text(neg, mant, exp10):
    out = "-" if neg else ""
    if mant == "0":
        return "0"
    n = len(mant)
    if exp10 > 15 or exp10 < -3:
        out += mant[0] + ("." + mant[1:] if n > 1 else "")
        e = exp10 - 1
        return out + ("E-%d" % -e if e < 0 else "E%d" % e)
    if exp10 <= 0:
        return out + "0." + "0" * -exp10 + mant
    if n <= exp10:
        return out + mant + "0" * (exp10 - n)
    return out + mant[:exp10] + "." + mant[exp10:]


def float_text(d):
    """The general float text: 15 significant digits at most."""
    if math.isnan(d):
        return "NAN"
    if math.isinf(d):
        return "INF" if d > 0 else "-INF"
    if d == 0:
        return "0"
    mant, e = general_digits(d, 15)
    return general_text(d < 0, mant, e)


def single_text(d):
    """The shortest text that reads back as the same single."""
    if math.isnan(d) or math.isinf(d) or d == 0:
        return float_text(d)
    for digits in range(1, 10):
        mant, e = general_digits(d, digits)
        probe = D(mant[0] + "." + (mant[1:] or "0") + "e" + str(e - 1))
        if nearest_f32(probe) == abs(d):
            return general_text(d < 0, mant, e)
    mant, e = general_digits(d, 9)
    return general_text(d < 0, mant, e)


def currency_text(c):
    neg = c < 0
    m = abs(c)
    t = str(m // 10000)
    if m % 10000:
        t += "." + ("%04d" % (m % 10000)).rstrip("0")
    return ("-" if neg else "") + t


def rate_text(text, length):
    if len(text) <= length:
        return SUCCESS
    if "e" in text or "E" in text:
        return VALUE_OVERFLOW
    p = text.find(".")
    return FRACTION if 0 <= p <= length else VALUE_OVERFLOW


def int_store(target, v, flag, top_rule):
    lo, hi, _ = INT_TYPES[target]
    if lo <= v <= hi:
        return SUCCESS, v
    if not flag:
        return OUT_OF_RANGE, None
    if top_rule:  # the UInt64 source: bit 63 set falls back to 0
        return OUT_OF_RANGE, (0 if v >= 2**63 or target == "Int64" else hi)
    return OUT_OF_RANGE, (lo if v < 0 else hi)


def two_stage(first, v, flag, store):
    if first != SUCCESS and not flag:
        return first, None
    second, stored = store(v)
    return (first if first != SUCCESS else second), stored


def value_stage(kind, value, unsigned):
    """Status and 64-bit value of a float or decimal source, or RAISES."""
    if kind in ("Single", "Double", "Extended"):
        return double_to_int(value, unsigned)
    if kind == "DecimalCurrency":
        if unsigned and value < 0:
            return OUT_OF_RANGE, 0
        v = int(D(value) / 10000)
        return (FRACTION if value - v * 10000 else SUCCESS), v
    b = D(value)
    v = int(b)
    lo, hi = (0, 2**64 - 1) if unsigned else (-2**63, 2**63 - 1)
    if not lo <= v <= hi:
        return RAISES
    return (FRACTION if b != v else SUCCESS), v


def decimal_of(kind, value):
    if kind in INT_TYPES:
        return D(value)
    if kind == "DecimalCurrency":
        return D(value).scaleb(-4)
    if kind == "DecimalBCD":
        return D(value)
    return None


def as_double(kind, value):
    if kind == "DecimalCurrency":
        return value / 10000.0
    if kind == "DecimalBCD":
        return float(D(value))
    return value


def number_text(kind, value):
    if kind in INT_TYPES:
        return str(value)
    if kind == "Single":
        return single_text(value)
    if kind in ("Double", "Extended"):
        return float_text(value)
    if kind == "DecimalCurrency":
        return currency_text(value)
    return decimal_text(D(value))


def convert_number(src, value, tgt, param, flag):
    """(status, stored) or RAISES; stored is None when nothing is written."""
    is_int = src in INT_TYPES
    is_float = src in ("Single", "Double", "Extended")
    if tgt in INT_TYPES:
        if is_int:
            return int_store(tgt, value, flag, src == "UInt64")
        stage = value_stage(src, value, tgt == "UInt64")
        if stage == RAISES:
            return RAISES
        first, v = stage
        if tgt in ("Int64", "UInt64"):
            return two_stage(first, v, flag, lambda x: (SUCCESS, x))
        return two_stage(first, v, flag, lambda x: int_store(tgt, x, flag, False))
    if tgt == "Single":
        if is_int:
            return SUCCESS, f32_hex(nearest_f32(value))
        d = as_double(src, value)
        if src in ("Double", "Extended", "DecimalBCD") and not math.isnan(d) and abs(d) > 3.4e38:
            if not flag:
                return OUT_OF_RANGE, None
            return OUT_OF_RANGE, f32_hex(math.copysign(3.4e38, d))
        return SUCCESS, f32_hex(d)
    if tgt in ("Double", "Extended"):
        return SUCCESS, f64_hex(float(value) if is_int else as_double(src, value))
    if tgt == "DecimalCurrency":
        precision, scale = param
        if is_int:
            c, first = value * 10000, SUCCESS
            if abs(value) > 922337203685477:
                first, c = OUT_OF_RANGE, (9223372036854770000 if value > 0 else -9223372036854770000)
            return two_stage(first, c, flag, lambda x: int64_to_decimal_currency(x, precision, scale, flag))
        if is_float:
            return double_to_decimal_currency(value, precision, scale, flag)
        if src == "DecimalCurrency":
            return int64_to_decimal_currency(value, precision, scale, flag)
        return bcd_to_decimal_currency(D(value), precision, scale, flag)
    if tgt == "DecimalBCD":
        precision, scale = param
        if is_float:
            b = read_decimal(number_text(src, value))
            first = SUCCESS
            if b is None:
                first, b = OUT_OF_RANGE, D(0)
            r = two_stage(first, b, flag, lambda x: bcd_to_bcd(x, precision, scale, flag))
        else:
            r = bcd_to_bcd(decimal_of(src, value), precision, scale, flag)
        return r[0], (None if r[1] is None else decimal_text(r[1]))
    if tgt == "Boolean":
        if is_int:
            return SUCCESS, (-1 if value else 0)
        if is_float:
            return SUCCESS, (0 if value == 0 else -1)
        stage = value_stage(src, value, False)
        if stage == RAISES:
            return RAISES
        return two_stage(stage[0], stage[1], flag, lambda x: (SUCCESS, -1 if x else 0))
    # String with capacity `param` and no offset
    text = number_text(src, value)
    first = SUCCESS if len(text) <= param else (VALUE_OVERFLOW if is_int else rate_text(text, param))
    if first != SUCCESS and not flag:
        return first, None
    return first, text[:param].encode().hex()


def source_field(src, value):
    if src in INT_TYPES:
        return ("Source", struct.pack(INT_TYPES[src][2], value).hex())
    if src == "Single":
        return ("Source", f32_hex(value))
    if src in ("Double", "Extended"):
        return ("Source", f64_hex(value))
    if src == "DecimalCurrency":
        return ("Source", struct.pack("<q", value).hex())
    return ("Decimal", value)


def number_cases():
    sources = [(s, vals) for s, vals in INT_SOURCE_VALUES.items()]
    singles = sorted({f32_of_bits(f32_bits(v)) for v in FLOAT_SOURCE_VALUES
                      if math.isnan(v) or abs(v) <= 3.4028234663852886e38}, key=repr)
    sources += [("Single", singles), ("Double", FLOAT_SOURCE_VALUES), ("Extended", FLOAT_SOURCE_VALUES[::3]),
                ("DecimalCurrency", CURRENCY_SOURCE_VALUES), ("DecimalBCD", BCD_SOURCE_VALUES)]
    out = []
    for src, values in sources:
        for value in values:
            for tgt in NUMBER_TARGETS:
                if tgt == src and src not in ("DecimalCurrency", "DecimalBCD"):
                    continue
                params = {"DecimalCurrency": CURRENCY_PARAMS, "DecimalBCD": BCD_PARAMS,
                          "String": STRING_LENS}.get(tgt, [None])
                for param in params:
                    for flag in (0, 1):
                        r = convert_number(src, value, tgt, param, flag)
                        fields = [("Op", "%sTo%s" % (src, tgt)), source_field(src, value)]
                        if tgt == "String":
                            fields.append(("Len", param))
                        elif param is not None:
                            fields += [("Precision", param[0]), ("Scale", param[1])]
                        fields.append(("Flag", flag))
                        if r == RAISES:
                            fields.append(("Raises", 1))
                        else:
                            fields += [("Status", r[0]), ("Value", val(r[1]))]
                        out.append(block(fields))
    # The Currency source's own converter, with its tolerant fraction test.
    for value in FLOAT_SOURCE_VALUES:
        for precision, scale in CURRENCY_PARAMS:
            for flag in (0, 1):
                status, v = double_to_decimal_currency(value, precision, scale, flag, 0.09)
                out.append(block([("Op", "CurrencyToDecimalCurrency"), ("Source", f64_hex(value)),
                                  ("Precision", precision), ("Scale", scale), ("Flag", flag),
                                  ("Status", status), ("Value", val(v))]))
    return out


def block(fields):
    return "".join("%s = %s\n" % (k, STATUS_NAMES[v] if k == "Status" else v) for k, v in fields) + "\n"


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

    with open(os.path.join(here, "from_numbers.vec"), "w") as f:
        f.write("# Generated by make_vectors.py: converters from integers, floats and decimals.\n\n")
        f.writelines(number_cases())


if __name__ == "__main__":
    main()
