#!/usr/bin/python3
"""Writes bcd.vec, the oracle table for the packed decimal (TBcd) conversions.

Values come from Python's decimal module, which is independent of the C++ code; the
rules the table encodes are the record's limits: at most 64 digits and 63 places,
leading zeros of the integer part dropped, trailing fraction zeros dropped only when
needed to fit, zero never negative, rounding half away from zero where a conversion
rounds (currency, arithmetic results too long for the record), truncation where it
truncates (integers, re-scaling).

Run:  /usr/bin/python3 tests/vectors/bcd/make_bcd_vectors.py
"""

import decimal
import os
import random
import re
from decimal import Decimal

decimal.getcontext().prec = 500
decimal.getcontext().Emax = 10000
decimal.getcontext().Emin = -10000

MAX_DIGITS = 64
MAX_PLACES = 63
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1

# The text syntax the reader accepts: blanks around, sign, digits with one point, exponent.
SYNTAX = re.compile(r'^[\x00-\x20]*([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?[\x00-\x20]*$')


class Record:
    """A decimal as the record holds it: sign, digit string, places."""

    def __init__(self, negative, digits, places):
        self.negative, self.digits, self.places = negative, digits, places

    @staticmethod
    def from_decimal(value):
        sign, dig, exp = value.as_tuple()
        digits = ''.join(map(str, dig))
        if exp > 0:
            digits += '0' * exp
            places = 0
        else:
            places = -exp
        if len(digits) < places:
            digits = '0' * (places - len(digits)) + digits
        return Record(bool(sign), digits, places)

    def value(self):
        v = Decimal(int(self.digits)).scaleb(-self.places)
        return -v if self.negative else v

    def fits(self):
        return len(self.digits) <= MAX_DIGITS and self.places <= MAX_PLACES

    def trim_leading(self):
        int_digits = len(self.digits) - self.places
        n = 0
        while n < int_digits and self.digits[n] == '0':
            n += 1
        self.digits = self.digits[n:]

    def round_to(self, places):
        if self.places <= places:
            return
        v = abs(self.value()).quantize(Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)
        r = Record.from_decimal(v)
        if r.places < places:
            r.digits += '0' * (places - r.places)
            r.places = places
        self.digits, self.places = r.digits, r.places

    def pack(self, round_=False):
        """None when the value does not fit the record."""
        self.trim_leading()
        while not self.fits() and self.places > 0 and self.digits[-1] == '0':
            self.digits = self.digits[:-1]
            self.places -= 1
        if not self.fits() and round_:
            excess = len(self.digits) - MAX_DIGITS
            target = min(self.places - max(excess, 0), MAX_PLACES)
            if target >= 0:
                self.round_to(target)
                self.trim_leading()
                if not self.fits() and self.places > 0:
                    self.round_to(self.places - 1)
        if not self.fits():
            return None
        if not self.digits:
            self.digits = '0'
        if int(self.digits) == 0:
            self.negative = False
        return self


def parse(text):
    m = SYNTAX.match(text)
    if not m or not (m.group(2) or m.group(3)):
        return None
    if m.group(4) is not None and abs(int(m.group(4))) > 1000:
        if int((m.group(2) or '') + (m.group(3) or '') or '0') != 0:
            return None
        text = m.group(1) + (m.group(2) or '') + ('.' + m.group(3) if m.group(3) is not None else '')
    value = Decimal(text.strip('\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f'
                               '\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f '))
    return Record.from_decimal(value).pack()


def fmt(rec, keep_places):
    int_part = rec.digits[:len(rec.digits) - rec.places].lstrip('0') or '0'
    frac = rec.digits[len(rec.digits) - rec.places:]
    if not keep_places:
        frac = frac.rstrip('0')
    text = int_part + ('.' + frac if frac else '')
    return ('-' if rec.negative and int(rec.digits) != 0 else '') + text


def trunc_int(rec):
    v = int(rec.value())  # int() truncates toward zero
    return str(v) if INT64_MIN <= v <= INT64_MAX else 'overflow'


def currency(rec):
    v = rec.value().quantize(Decimal('0.0001'), rounding=decimal.ROUND_HALF_UP)
    c = int(v.scaleb(4))
    return str(c) if INT64_MIN <= c <= INT64_MAX else 'overflow'


def block(out, **fields):
    for k, v in fields.items():
        out.append('%s = %s' % (k, v))
    out.append('')


def parse_cases(rng):
    cases = [
        '0', '-0', '+0', '0.00', '-0.000', '00000', '0e5', '-0E-70', '0E5000',
        '1', '-1', '12.5', '-123.450', '.5', '5.', '+7', ' 42 ', '\t-3.25\r\n',
        '1234567890123456789012345678901234',
        '-1234567890123456789012345678901234',
        '1234.567890123456789012345678901234',
        '-0.000000000000000000000000000001',
        '0.123456789012345678901234567890',
        '123456789012345678901234567890123456789012345678901234567890.1234',
        '9' * 64, '-' + '9' * 64, '9' * 65, '1' + '0' * 64,
        '0.' + '0' * 62 + '1', '0.' + '0' * 63 + '1', '1.' + '0' * 70, '0' * 80 + '12.5',
        '9223372036854775807', '9223372036854775808', '-9223372036854775808', '-9223372036854775809',
        '922337203685477.58075', '922337203685477.58074', '-922337203685477.58085', '0.00005', '-0.00005',
        '1E100', '1E63', '1e-63', '1.5E-5', '12e2', '-2.5e+3', '1E-64', '1E64', '25E-1', '1.2E1',
        '', ' ', '-', '+', '.', '1.2.3', 'abc', '1e', '1e+', '12x', '--1', '1,5', '1 2', 'NaN', 'Infinity',
        '1_000', '0x10', '$12', '1e1.5',
    ]
    for _ in range(200):
        digits = rng.randint(1, 64)
        places = rng.randint(0, min(digits, 63))
        body = ''.join(rng.choice('0123456789') for _ in range(digits))
        text = body[:digits - places] + ('.' + body[digits - places:] if places else '')
        if text.startswith('.'):
            text = '0' + text
        cases.append(('-' if rng.random() < 0.5 else '') + text)
    return cases


def write_parse(out, rng):
    for text in parse_cases(rng):
        # Inputs are written as hex so that blanks and control bytes survive.
        rec = parse(text)
        if rec is None:
            block(out, Op='parse', Input=text.encode('latin-1').hex(), Error="'%s' is not a valid BCD value" % text)
            continue
        block(out, Op='parse', Input=text.encode('latin-1').hex(), Precision=len(rec.digits), Places=rec.places,
              Negative=int(rec.negative), Digits=rec.digits, Str=fmt(rec, False), StrPlaces=fmt(rec, True),
              Double=repr(float(rec.value())), Int64=trunc_int(rec), Currency=currency(rec))


def write_from_double(out):
    values = [0.0, -0.0, 0.1, -0.1, 1 / 3, 2 / 3, 1e15, 123456789012345678.0, 1e-5, 1.5e-7, 5e-324,
              1.7976931348623157e308, 1e63, 9.99999999999999e63, 1e64, 1e-63, 1e-64, 12.5, -273.15,
              3.141592653589793, 100.0, 0.000123, 2.0 ** 53]
    for v in values:
        text = '%.15g' % v
        rec = parse(text)
        if rec is None:
            block(out, Op='fromdouble', Input=repr(v), Error='refused')
        else:
            block(out, Op='fromdouble', Input=repr(v), Str=fmt(rec, False))
    for v in ['nan', 'inf', '-inf']:
        block(out, Op='fromdouble', Input=v, Error='refused')


def write_from_int(out):
    for v in [0, 1, -1, 10, INT64_MAX, INT64_MIN, 1000000000000, -999999999999999999]:
        block(out, Op='fromint64', Input=v, Str=str(v))
    for v in [0, UINT64_MAX, 1 << 63]:
        block(out, Op='fromuint64', Input=v, Str=str(v))


def arith(op, a, b):
    ra, rb = parse(a), parse(b)
    va, vb = ra.value(), rb.value()
    # The exponent of the exact result carries the places the C++ code keeps.
    if op == 'add':
        r = va + vb
    elif op == 'sub':
        r = va - vb
    else:
        r = va * vb
    exp = min(va.as_tuple().exponent, vb.as_tuple().exponent) if op != 'mul' else \
        va.as_tuple().exponent + vb.as_tuple().exponent
    exp = min(exp, 0)
    r = r.quantize(Decimal(1).scaleb(exp)) if r.adjusted() - exp < 450 else r
    rec = Record.from_decimal(r).pack(round_=True)
    return None if rec is None else fmt(rec, True)


def write_arith(out, rng):
    pairs = [('1.50', '2.0'), ('-1.5', '1.5'), ('0.1', '0.2'), ('99999999999999999999', '1'), ('-5', '3.25'),
             ('123456789012345678901234567890.12345', '-0.00005'), ('9' * 64, '1'), ('9' * 64, '0.4'),
             ('0.' + '3' * 63, '0.' + '3' * 63), ('1' + '0' * 40, '1' + '0' * 30), ('1.05', '-1.05'),
             ('0.000000000000000000000000000000001', '3'), ('-0', '0'), ('12345678901234567890123456789012', '98765432109876543210987654321098')]
    for _ in range(60):
        def rnd():
            d = rng.randint(1, 34)
            p = rng.randint(0, min(d, 30))
            s = ''.join(rng.choice('0123456789') for _ in range(d))
            t = s[:d - p] + ('.' + s[d - p:] if p else '')
            return ('-' if rng.random() < 0.5 else '') + ('0' + t if t.startswith('.') else t)
        pairs.append((rnd(), rnd()))
    for a, b in pairs:
        for op in ('add', 'sub', 'mul'):
            res = arith(op, a, b)
            block(out, Op=op, A=a, B=b, Result=res if res is not None else 'overflow')
        c = (parse(a).value() > parse(b).value()) - (parse(a).value() < parse(b).value())
        block(out, Op='compare', A=a, B=b, Result=c)


def write_normalize(out, rng):
    cases = [('123.456', 5, 2), ('123.456', 7, 4), ('123.456', 4, 2), ('-0.5', 3, 2), ('99.99', 3, 0),
             ('0.001', 2, 1), ('1234567890123456789012345678901234', 34, 0), ('1234567890123456789012345678901234', 38, 4),
             ('-1.234567890123456789012345678901234', 34, 30), ('12', 64, 30)]
    for _ in range(60):
        d = rng.randint(1, 34)
        p = rng.randint(0, min(d, 30))
        s = ''.join(rng.choice('0123456789') for _ in range(d))
        t = s[:d - p] + ('.' + s[d - p:] if p else '')
        t = ('0' + t) if t.startswith('.') else t
        cases.append((('-' if rng.random() < 0.5 else '') + t, rng.randint(1, 40), rng.randint(0, 30)))
    for text, prec, places in cases:
        if places > prec:
            places = prec
        v = parse(text).value()
        cut = v.quantize(Decimal(1).scaleb(-places), rounding=decimal.ROUND_DOWN)
        mag = int(abs(cut).scaleb(places))
        kept = mag % (10 ** prec)
        exact = cut == v and kept == mag
        digits = str(kept).rjust(prec, '0')
        block(out, Op='normalize', Input=text, Precision=prec, Places=places, Digits=digits, Exact=int(exact))


def main():
    rng = random.Random(20261213)
    out = ['# Oracle for the packed decimal conversions; written by make_bcd_vectors.py.', '']
    write_parse(out, rng)
    write_from_double(out)
    write_from_int(out)
    write_arith(out, rng)
    write_normalize(out, rng)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bcd.vec')
    with open(path, 'w', newline='\n') as f:
        f.write('\n'.join(out))


if __name__ == '__main__':
    main()
