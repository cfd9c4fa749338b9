// Fuzz target: the big-integer readers of outside input (text in radix 2-36, byte
// ranges, BCD records, little-endian byte runs). A reader may refuse its input only
// with its own errors; what it accepts must come back unchanged through the matching
// writer, in canonical form, or the target aborts.
//
// Input: byte 0 picks the reader, byte 1 its parameter (radix, offset), the rest is
// the reader's data.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/QvBigInteger.h"
#include "runtime/HxConsts.h"

using namespace tessaly;

namespace {

// Aborts instead of throwing, so the EHxError handlers in this target cannot mistake a failed
// check for a refusal.
void Check(bool condition) {
    if (!condition)
        std::abort();
}

// Words 0 to n-1 hold the value in two's complement, and all words from n up to ArrayLength repeat
// the sign. The array length is even and leaves room for at least one sign word.
void CheckCanonical(const TBigInteger& v) {
    const int32_t n = v.DataLength();
    Check(n >= 1 && v.ArrayLength() >= n + 1 && v.ArrayLength() % 2 == 0);
    const uint32_t sign = v.Data(n);
    Check(sign == 0 || sign == 0xFFFFFFFFu);
    for (int32_t i = n; i < v.ArrayLength(); ++i)
        Check(v.Data(i) == sign);
    // The top word must be needed. Zero keeps a single zero word. A negative value may end in
    // FFFFFFFF only as its sole word, as in -1, or above a zero word: -2^32 is 0 then FFFFFFFF,
    // and dropping the upper word would leave a zero on top.
    const uint32_t top = v.Data(n - 1);
    if (sign == 0)
        Check(n == 1 || top != 0);
    else
        Check(top != 0 && !(n > 1 && top == 0xFFFFFFFFu && v.Data(n - 2) != 0));
}

// The text the reader should have understood: trimmed, upper case, no leading zeros.
std::string Normalized(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32)
        --last;
    std::string out;
    // The sign comes off before the zeros, so "-007" becomes "-7".
    const bool negative = first < last && text[first] == '-';
    if (negative)
        ++first;
    while (first < last && text[first] == '0')
        ++first;
    for (size_t i = first; i < last; ++i) {
        char c = text[i];
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // With no digits left the minus is dropped too: "-0" must come back as "0".
    if (out.empty())
        return "0";
    return negative ? "-" + out : out;
}

void ExpectReaderError(const EHxError& e) {
    Check(e.ErrorCode() == seInvalidInputArgs || e.ErrorCode() == seNegativeUnderflow);
}

void FuzzText(uint8_t param, const uint8_t* data, size_t size) {
    // Always 2 to 36: parameter 14 gives radix 16, and 35 wraps round to 2.
    const int32_t radix = 2 + param % 35;
    const std::string text(reinterpret_cast<const char*>(data), size);
    TBigInteger v;
    try {
        v = TBigInteger::CreateFromString(text, radix);
    } catch (const EHxError& e) {
        ExpectReaderError(e);
        return;
    }
    CheckCanonical(v);
    const std::string written = v.ToStringRadix(radix);
    Check(written == Normalized(text));
    Check(TBigInteger::CreateFromString(written, radix).IsEqual(v));
    if (!v.IsNegative())
        Check(TBigInteger::CreateFromBytes(v.GetBytes()).IsEqual(v));
}

void FuzzBytes(uint8_t param, const uint8_t* data, size_t size) {
    const TBytes bytes(data, data + size);
    // The offset may equal the size, which tests the empty range: 3 bytes and parameter 7 give
    // offset 3, count 0. The added one also avoids a division by zero on empty data.
    const auto offset = static_cast<int32_t>(param % (size + 1));
    const auto count = static_cast<int32_t>(size) - offset;
    const TBigInteger v = TBigInteger::CreateFromBytesRange(bytes, offset, count);
    CheckCanonical(v);
    Check(!v.IsNegative());
    // Padding to the range's length restores leading zero bytes, so 00 05 must come back as 00 05.
    if (count > 0)
        Check(v.GetBytesPadded(count) == TBytes(bytes.begin() + offset, bytes.end()));
    else
        Check(v.BitCount() == 0);
    const TBytes le = v.GetBytesLE();
    Check(TBigInteger::LittleToBigEndian(le) == v.GetBytes());
}

void FuzzBcd(const uint8_t* data, size_t size) {
    TBcd bcd{};
    if (size > 0)
        bcd.Precision = data[0];
    if (size > 1)
        bcd.SignSpecialPlaces = data[1];
    // Fields the input does not reach stay zero, and bytes beyond the fraction are ignored.
    for (size_t i = 2; i < size && i - 2 < sizeof bcd.Fraction; ++i)
        bcd.Fraction[i - 2] = data[i];
    TBigInteger v;
    try {
        v = TBigInteger::CreateFromBCD(bcd);
    } catch (const EHxError& e) {
        // Too high a precision is the sole permitted reason to refuse. The check after the handler
        // demands the converse, that such a precision is never accepted.
        Check(e.ErrorCode() == seInvalidInputArgs && bcd.Precision > TBcd::MaxDigits);
        return;
    }
    Check(bcd.Precision <= TBcd::MaxDigits);
    CheckCanonical(v);
    std::string digits;
    // A digit above 9 has no decimal text to compare with, so such records are checked for
    // canonical form only. The sign byte is left out of the expected text.
    bool decimal = true;
    for (int i = 0; i < bcd.Precision; ++i) {
        decimal = decimal && bcd.Digit(i) <= 9;
        digits += static_cast<char>('0' + bcd.Digit(i));
    }
    if (decimal)
        Check(v.ToString() == Normalized(digits));
}

void FuzzLittleEndian(uint8_t param, const uint8_t* data, size_t size) {
    const TBytes bytes(data, data + size);
    const auto offset = static_cast<int32_t>(param % (size + 1));
    const auto count = static_cast<int32_t>(size) - offset;
    const TBytes big = TBigInteger::LittleToBigEndian(bytes, offset, count);
    if (count == 0) {
        Check(big.empty());
        return;
    }
    // Back to little-endian: the range without its high zero bytes, one byte at least.
    TBytes expected(bytes.begin() + offset, bytes.end());
    // 05 00 00 shrinks to 05, while 00 00 keeps one zero byte.
    while (expected.size() > 1 && expected.back() == 0)
        expected.pop_back();
    Check(TBigInteger::CreateFromBytes(big).GetBytesLE() == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t selector = data[0];
    const uint8_t param = data[1];
    data += 2;
    size -= 2;
    switch (selector % 4) {
    case 0:
        FuzzText(param, data, size);
        break;
    case 1:
        FuzzBytes(param, data, size);
        break;
    case 2:
        FuzzBcd(data, size);
        break;
    default:
        FuzzLittleEndian(param, data, size);
        break;
    }
    return 0;
}
