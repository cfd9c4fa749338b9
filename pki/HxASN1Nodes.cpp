// Template tree nodes, lookup by name, repetitions and CHOICE selection, and the
// conversions between content octets and values.

#include <algorithm>
#include <cstring>

#include "pki/HxASN1.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace {

// Holds the nodes of an ASN.1 template tree and the conversions between content octets and C++
// values. A node's value lies either in its own Data or at an offset in the stream of the root;
// getters pick one of the two and pass it to the reader, while setters run the writer and then
// mark the node and its ancestors present. Complex nodes own their children, array nodes also own
// repetitions cloned from themselves, and a CHOICE node keeps the index of its selected
// alternative. Lookup by name walks these links and returns pointers that the tree still owns.
[[noreturn]] void Raise(THxErrorCode code) {
    throw EHxError(code);
}

bool IsStringType(THxASN1DataType t) {
    // Depends on the order of the enumeration: the string types must stay together between these
    // two values. A type outside the range that has no case of its own in ReadAsString or
    // WriteAsString is handled as hexadecimal.
    return t >= dtUTF8String && t <= dtBMPString;
}

// Starting at from lets ReadAsString step over the leading octet of a BIT STRING. With a null
// separator 05 00 gives "0500", with a blank it gives "05 00", and a from at or past the end gives
// an empty text.
std::string Hex(const TBytes& bytes, size_t from, bool upper, const char* separator) {
    static const char* const digitsUpper = "0123456789ABCDEF";
    static const char* const digitsLower = "0123456789abcdef";
    const char* digits = upper ? digitsUpper : digitsLower;
    std::string out;
    for (size_t i = from; i < bytes.size(); ++i) {
        if (i > from && separator != nullptr)
            out += separator;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Hexadecimal pairs, each optionally followed by one blank or colon.
TBytes HexPairs(const std::string& text) {
    TBytes out;
    size_t i = 0;
    // Takes back the blank-separated form that ReadAsString prints for types without a text form,
    // so "05 00" gives the octets 05 00. The bound asks for two characters, which keeps text[i +
    // 1] inside the string.
    while (i + 1 < text.size()) {
        out.push_back(static_cast<uint8_t>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1])));
        i += 2;
        if (i < text.size() && (text[i] == ' ' || text[i] == ':'))
            ++i;
    }
    return out;
}

std::string Ucs4ToUtf8(const TBytes& c) {
    std::string out;
    // Characters are groups of four octets, highest first; the bound leaves out an incomplete
    // group at the end.
    for (size_t i = 0; i + 3 < c.size(); i += 4) {
        char32_t cp =
            (char32_t(c[i]) << 24) | (char32_t(c[i + 1]) << 16) | (char32_t(c[i + 2]) << 8) | c[i + 3];
        // Surrogates and values past 10FFFF have no valid UTF-8 form, so they become the
        // replacement character and the output stays well formed.
        if (cp >= 0x110000 || (cp >= 0xD800 && cp < 0xE000))
            cp = 0xFFFD;
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string Utf16BEToU16(const TBytes& c) {
    std::u16string out;
    // Units are copied without looking at surrogates, so a pair stays a pair. An odd octet at the
    // end is left out.
    for (size_t i = 0; i + 1 < c.size(); i += 2)
        out += static_cast<char16_t>((c[i] << 8) | c[i + 1]);
    return out;
}

TBytes U16ToUtf16BE(const std::u16string& s) {
    TBytes out;
    for (char16_t ch : s) {
        out.push_back(static_cast<uint8_t>(ch >> 8));
        out.push_back(static_cast<uint8_t>(ch));
    }
    return out;
}

TBytes U16ToUcs4(const std::u16string& s) {
    TBytes out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate followed by a low one is a single character and takes one group of four
        // octets. D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 in hexadecimal, and the extra
        // step of i keeps the low half from being written again.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(cp >> shift));
    }
    return out;
}

std::u16string Ucs4ToU16(const TBytes& c) {
    std::u16string out;
    // Grouping and replacement follow Ucs4ToUtf8; a code point above FFFF comes out as two UTF-16
    // units.
    for (size_t i = 0; i + 3 < c.size(); i += 4) {
        char32_t cp =
            (char32_t(c[i]) << 24) | (char32_t(c[i + 1]) << 16) | (char32_t(c[i + 2]) << 8) | c[i + 3];
        if (cp >= 0x110000 || (cp >= 0xD800 && cp < 0xE000))
            cp = 0xFFFD;
        AppendUtf16(out, cp);
    }
    return out;
}

// ---- arbitrary-size object identifier arcs: little-endian 32-bit limbs

using TArc = std::vector<uint32_t>;

// Computes a * mul + add in place. Zero is the empty vector: it stays empty until a nonzero add
// arrives, and a carry left at the end becomes the new top limb. The largest limb times the
// largest factor plus a 32-bit carry still fits in 64 bits.
void ArcMulAdd(TArc& a, uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t& limb : a) {
        const uint64_t v = uint64_t(limb) * mul + carry;
        limb = static_cast<uint32_t>(v);
        carry = v >> 32;
    }
    if (carry != 0)
        a.push_back(static_cast<uint32_t>(carry));
}

// Long division from the top limb down: a becomes the quotient and the remainder is returned.
// Since rem stays below div, each partial quotient fits in 32 bits. Zero limbs at the top are
// dropped, so a quotient of zero ends as the empty vector; div must not be 0.
uint32_t ArcDivMod(TArc& a, uint32_t div) {
    uint64_t rem = 0;
    for (size_t i = a.size(); i-- > 0;) {
        const uint64_t v = (rem << 32) | a[i];
        a[i] = static_cast<uint32_t>(v / div);
        rem = v % div;
    }
    while (!a.empty() && a.back() == 0)
        a.pop_back();
    return static_cast<uint32_t>(rem);
}

bool ArcIsZero(const TArc& a) {
    return std::all_of(a.begin(), a.end(), [](uint32_t v) { return v == 0; });
}

// a < small (a normalised or not).
bool ArcLess(const TArc& a, uint32_t small) {
    // A nonzero limb above the lowest puts the value at 2^32 or more, which no 32-bit bound can
    // exceed.
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i] != 0)
            return false;
    return a.empty() || a[0] < small;
}

// Requires a >= small, which DecodeOId establishes with ArcLess first. When the lowest limb is too
// small, 2^32 is added to it and the borrow of 1 moves on to the next limb. The top limb may end
// up zero, which ArcIsZero and ArcLess accept.
void ArcSubSmall(TArc& a, uint32_t small) {
    uint64_t borrow = small;
    for (uint32_t& limb : a) {
        const uint64_t v = limb;
        if (v >= borrow) {
            limb = static_cast<uint32_t>(v - borrow);
            return;
        }
        limb = static_cast<uint32_t>((uint64_t(1) << 32) + v - borrow);
        borrow = 1;
    }
}

// Works on its own copy of the arc, because the divisions use it up.
std::string ArcToDecimal(TArc a) {
    if (ArcIsZero(a))
        return "0";
    std::string digits;
    while (!ArcIsZero(a)) {
        // Splits off nine decimal digits per division, the most that a power of ten within 32 bits
        // allows. Digits are gathered lowest first and reversed at the end.
        uint32_t chunk = ArcDivMod(a, 1000000000u);
        for (int i = 0; i < 9; ++i) {
            digits += static_cast<char>('0' + chunk % 10);
            chunk /= 10;
            // Zeros at the front of a chunk are dropped for the topmost chunk alone; lower chunks
            // need all nine digits. For 1000000000 the first chunk is 0 and gives nine zeros
            // because a is still 1, then the second chunk gives the 1.
            if (ArcIsZero(a) && chunk == 0)
                break;
        }
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

void AppendBase128(TBytes& out, TArc a) {
    std::vector<uint8_t> rev;
    // The body runs at least once, so an arc of zero still yields one octet, 00.
    do {
        rev.push_back(static_cast<uint8_t>(ArcDivMod(a, 128)));
    } while (!ArcIsZero(a));
    // The groups were collected lowest first and go out highest first, with the top bit set on all
    // but the last. 840 is 6 * 128 + 72, so rev holds 48 06 in hexadecimal and the output is 86
    // 48.
    for (size_t i = rev.size(); i-- > 0;)
        out.push_back(static_cast<uint8_t>(rev[i] | (i != 0 ? 0x80 : 0)));
}

void CheckType(const THxLexemData& data, std::initializer_list<THxASN1DataType> allowed) {
    if (std::find(allowed.begin(), allowed.end(), data.DataType) == allowed.end())
        Raise(seCannotConvert);
}

// The caller must make sure that at + 1 is inside c; ReadAsDateTime does so by accepting exact
// lengths only. Signs and blanks are refused, not just letters.
int TwoDigits(const TBytes& c, size_t at) {
    if (c[at] < '0' || c[at] > '9' || c[at + 1] < '0' || c[at + 1] > '9')
        Raise(seWrongDataFormat);
    return (c[at] - '0') * 10 + (c[at + 1] - '0');
}

// Keeps the last two decimal digits and pads with a zero: 7 gives the characters 07.
void PutTwoDigits(TBytes& out, int v) {
    out.push_back(static_cast<uint8_t>('0' + v / 10 % 10));
    out.push_back(static_cast<uint8_t>('0' + v % 10));
}

} // namespace

// ---- object identifiers

TBytes EncodeOId(const std::string& dotted) {
    // Checked before parsing, because the arithmetic below subtracts '0' from each character
    // without a further test.
    for (char ch : dotted)
        if (ch != '.' && (ch < '0' || ch > '9'))
            Raise(seCannotConvert);
    std::vector<TArc> arcs;
    size_t start = 0;
    // The bound includes the length itself, so the last arc is taken although no dot follows it.
    // An empty text gives one empty arc, which counts as zero.
    while (start <= dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        TArc arc;
        for (size_t i = start; i < dot; ++i)
            ArcMulAdd(arc, 10, static_cast<uint32_t>(dotted[i] - '0'));
        arcs.push_back(std::move(arc));
        start = dot + 1;
    }
    // The merge below reads arcs[0] and arcs[1], so missing ones are filled with zero.
    while (arcs.size() < 2)
        arcs.emplace_back();
    // The first subidentifier is 40 * first arc + second arc.
    TArc first = arcs[0];
    ArcMulAdd(first, 40, 0);
    TArc second = arcs[1];
    uint64_t carry = 0;
    // Adds the second arc limb by limb and goes on while a carry remains. For 1.2.840 the sum is
    // 40 + 2 = 42, written as 2A, and the rest of the arcs follow on their own, giving 2A 86 48.
    for (size_t i = 0; i < std::max(first.size(), second.size()) || carry != 0; ++i) {
        if (i >= first.size())
            first.push_back(0);
        const uint64_t v = uint64_t(first[i]) + (i < second.size() ? second[i] : 0) + carry;
        first[i] = static_cast<uint32_t>(v);
        carry = v >> 32;
    }
    TBytes out;
    AppendBase128(out, first);
    for (size_t i = 2; i < arcs.size(); ++i)
        AppendBase128(out, arcs[i]);
    return out;
}

// Reverses EncodeOId: gathers seven bits per octet until one has its top bit clear, then prints
// the arc. No octets give an empty text.
std::string DecodeOId(const uint8_t* data, size_t count) {
    std::string out;
    size_t i = 0;
    bool first = true;
    while (i < count) {
        // A subidentifier that starts with 80 has a needless leading zero group.
        if (data[i] == 0x80)
            throw EHxError::CreateFmt(HxASN1Consts::SNonMinimalArc, seWrongDataFormat);
        TArc arc;
        for (;;) {
            // Reached when the last octet read still had its continuation bit set, so the arc is
            // cut off.
            if (i >= count)
                Raise(seWrongDataFormat);
            const uint8_t b = data[i++];
            ArcMulAdd(arc, 128, b & 0x7F);
            if ((b & 0x80) == 0)
                break;
        }
        // The first subidentifier carries two arcs. Below 40 the root is 0, from 40 to 79 it is 1,
        // and everything else belongs to root 2, whose second arc may exceed 39. 88 37 is 8 * 128
        // + 55 = 1079, which gives 2.999.
        if (first) {
            if (ArcLess(arc, 40)) {
                out = "0." + ArcToDecimal(arc);
            } else if (ArcLess(arc, 80)) {
                ArcSubSmall(arc, 40);
                out = "1." + ArcToDecimal(arc);
            } else {
                ArcSubSmall(arc, 80);
                out = "2." + ArcToDecimal(arc);
            }
            first = false;
        } else {
            out += '.';
            out += ArcToDecimal(arc);
        }
    }
    return out;
}

// ---- reader

TBytes THxASN1Reader::ReadContents(TStream* stream, const THxLexemData& data) {
    // A null stream means that the value lies in memory, in Data. Otherwise the octets are fetched
    // from behind the header, which moves the position of the shared stream; a size of 0 leaves
    // the stream untouched.
    if (stream == nullptr)
        return data.Data;
    TBytes out(static_cast<size_t>(data.Size));
    if (data.Size > 0) {
        stream->SetPosition(data.Offset + data.HeaderSize);
        stream->ReadBuffer(out.data(), static_cast<int32_t>(data.Size));
    }
    return out;
}

TBytes THxASN1Reader::ReadAsBytes(TStream* stream, const THxLexemData& data) {
    TBytes c = ReadContents(stream, data);
    // The first content octet of a BIT STRING counts the unused bits in its last octet and is not
    // part of the value.
    if (data.DataType == dtBit && !c.empty())
        c.erase(c.begin());
    return c;
}

std::string THxASN1Reader::ReadAsString(TStream* stream, const THxLexemData& data) {
    switch (data.DataType) {
    case dtBoolean:
        return ReadAsBoolean(stream, data) ? "True" : "False";
    case dtInteger:
    case dtEnumerated:
        // Integers appear as their stored octets and not in decimal: a stored 00 FF gives "00FF".
        // WriteAsString takes hexadecimal for these types too.
        return Hex(ReadContents(stream, data), 0, true, nullptr);
    case dtBit: {
        TBytes c = ReadContents(stream, data);
        // With fewer than two octets there is at most the count of unused bits, and so no data to
        // show.
        return c.size() < 2 ? std::string() : Hex(c, 1, true, nullptr);
    }
    case dtNull:
        return std::string();
    case dtObjectIdentifier:
        return ReadAsOId(stream, data);
    case dtUniversalString:
        return Ucs4ToUtf8(ReadContents(stream, data));
    case dtBMPString:
        return Utf16ToUtf8(Utf16BEToU16(ReadContents(stream, data)));
    case dtUTCTime:
    case dtGeneralizedTime:
        return FormatDateTime("", ReadAsDateTime(stream, data));
    default:
        break;
    }
    if (IsStringType(data.DataType)) {
        // The remaining string types are passed on octet for octet, without a character set
        // conversion.
        TBytes c = ReadContents(stream, data);
        return std::string(c.begin(), c.end());
    }
    return Hex(ReadContents(stream, data), 0, false, " ");
}

// The two types with wide characters are decoded straight to UTF-16; the rest take the text of
// ReadAsString, read as UTF-8.
std::u16string THxASN1Reader::ReadAsWideString(TStream* stream, const THxLexemData& data) {
    if (data.DataType == dtUniversalString)
        return Ucs4ToU16(ReadContents(stream, data));
    if (data.DataType == dtBMPString)
        return Utf16BEToU16(ReadContents(stream, data));
    return Utf8ToUtf16(ReadAsString(stream, data));
}

bool THxASN1Reader::ReadAsBoolean(TStream* stream, const THxLexemData& data) {
    CheckType(data, {dtBoolean});
    TBytes c = ReadContents(stream, data);
    // Accepts any nonzero octet as true, although WriteAsBoolean produces FF. Empty contents read
    // as false.
    return !c.empty() && c[0] != 0;
}

int64_t THxASN1Reader::ReadAsInteger(TStream* stream, const THxLexemData& data) {
    CheckType(data, {dtInteger, dtEnumerated});
    // Eight octets fill v, and more would push the top ones out. The test looks at Size and not at
    // Data, so a value held in memory needs its Size set first, as GetAsInteger does.
    if (data.Size > 8)
        Raise(seCannotConvert);
    // Unsigned, as the callers' counts and versions are read: FF is 255.
    uint64_t v = 0;
    for (uint8_t b : ReadContents(stream, data))
        v = (v << 8) | b;
    return static_cast<int64_t>(v);
}

TBytes THxASN1Reader::ReadAsBigInteger(TStream* stream, const THxLexemData& data) {
    CheckType(data, {dtInteger});
    TBytes c = ReadContents(stream, data);
    size_t skip = 0;
    // Strips the zero octets in front, including the one that WriteAsBigInteger adds to keep the
    // sign positive: 00 80 gives 80. The last octet is kept, so zero reads as a single 00.
    while (skip + 1 < c.size() && c[skip] == 0)
        ++skip;
    c.erase(c.begin(), c.begin() + static_cast<ptrdiff_t>(skip));
    return c;
}

std::string THxASN1Reader::ReadAsOId(TStream* stream, const THxLexemData& data) {
    CheckType(data, {dtObjectIdentifier});
    TBytes c = ReadContents(stream, data);
    return DecodeOId(c.data(), c.size());
}

TDateTime THxASN1Reader::ReadAsDateTime(TStream* stream, const THxLexemData& data) {
    TBytes c = ReadContents(stream, data);
    // An empty value reads as 0 instead of raising.
    if (c.empty())
        return 0;
    size_t at = 0;
    int year;
    // The exact length fixes the form: 13 characters are YYMMDDHHMMSSZ and 15 are YYYYMMDDHHMMSSZ.
    // Forms without seconds, with fractions or with a zone offset are thereby refused, and the
    // fixed positions read below stay in bounds.
    if (data.DataType == dtUTCTime && c.size() == 13) {
        const int yy = TwoDigits(c, 0);
        // Two-digit years cover 1950 to 2049: 49 gives 2049 and 50 gives 1950. WriteAsDateTime
        // uses the same window.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        at = 2;
    } else if (data.DataType == dtGeneralizedTime && c.size() == 15) {
        year = TwoDigits(c, 0) * 100 + TwoDigits(c, 2);
        at = 4;
    } else {
        Raise(seCannotConvert);
    }
    if (c.back() != 'Z')
        Raise(seWrongDataFormat);
    const int month = TwoDigits(c, at), day = TwoDigits(c, at + 2), hour = TwoDigits(c, at + 4),
              minute = TwoDigits(c, at + 6), second = TwoDigits(c, at + 8);
    return EncodeDateTime(year, month, day, hour, minute, second, 0);
}

// ---- writer

void THxASN1Writer::WriteAsBytes(THxLexemData& data, const TBytes& value) {
    if (data.DataType == dtBit) {
        // The leading 00 says that no bits are unused, so a BIT STRING written here is a whole
        // number of octets. ReadAsBytes removes it again.
        data.Data.assign(1, 0);
        data.Data.insert(data.Data.end(), value.begin(), value.end());
    } else {
        data.Data = value;
    }
}

void THxASN1Writer::WriteAsString(THxLexemData& data, const std::string& value) {
    switch (data.DataType) {
    case dtBoolean: {
        bool b = false;
        if (!TryStrToBool(value, b))
            Raise(seCannotConvert);
        WriteAsBoolean(data, b);
        return;
    }
    case dtInteger:
    case dtEnumerated:
        data.Data = HexToBytesLenient(value);
        return;
    case dtBit: {
        TBytes v = HexToBytesLenient(value);
        data.Data.assign(1, 0);
        data.Data.insert(data.Data.end(), v.begin(), v.end());
        return;
    }
    case dtNull:
        data.Data.clear();
        return;
    case dtObjectIdentifier:
        WriteAsOId(data, value);
        return;
    case dtUniversalString:
        data.Data = U16ToUcs4(Utf8ToUtf16(value));
        return;
    case dtBMPString:
        data.Data = U16ToUtf16BE(Utf8ToUtf16(value));
        return;
    case dtUTCTime:
    case dtGeneralizedTime:
    // A simple choice is written as a time here. WriteAsDateTime then replaces the type by the one
    // that fits the year.
    case dtSimpleChoice: {
        double dt = 0;
        if (!TryStrToDateTime(value, dt, DefaultFormatSettings()))
            Raise(seCannotConvert);
        WriteAsDateTime(data, dt);
        return;
    }
    default:
        break;
    }
    if (IsStringType(data.DataType))
        data.Data.assign(value.begin(), value.end());
    else
        data.Data = HexPairs(value);
}

void THxASN1Writer::WriteAsWideString(THxLexemData& data, const std::u16string& value) {
    // These two types take the UTF-16 units directly; for the others the text is turned into UTF-8
    // and follows the rules of WriteAsString.
    if (data.DataType == dtUniversalString)
        data.Data = U16ToUcs4(value);
    else if (data.DataType == dtBMPString)
        data.Data = U16ToUtf16BE(value);
    else
        WriteAsString(data, Utf16ToUtf8(value));
}

void THxASN1Writer::WriteAsBoolean(THxLexemData& data, bool value) {
    CheckType(data, {dtBoolean});
    // DER: TRUE is FF.
    data.Data.assign(1, value ? 0xFF : 0x00);
}

void THxASN1Writer::WriteAsInteger(THxLexemData& data, int64_t value) {
    CheckType(data, {dtInteger, dtEnumerated});
    // Shortest two's complement: drop leading octets that only repeat the sign.
    TBytes out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
    size_t skip = 0;
    // An octet may go only if the top bit of the next one shows the same sign. 127 becomes 7F, 128
    // keeps a zero as 00 80, and -128 becomes 80. The last octet stays, so 0 is written as 00.
    while (skip + 1 < out.size() && ((out[skip] == 0x00 && (out[skip + 1] & 0x80) == 0) ||
                                     (out[skip] == 0xFF && (out[skip + 1] & 0x80) != 0)))
        ++skip;
    data.Data.assign(out.begin() + static_cast<ptrdiff_t>(skip), out.end());
}

void THxASN1Writer::WriteAsBigInteger(THxLexemData& data, const TBytes& value) {
    CheckType(data, {dtInteger});
    data.Data.clear();
    // The value is an unsigned magnitude, highest octet first. A set top bit would make it
    // negative, so 80 is written as 00 80; an empty value becomes a single 00, since an INTEGER
    // needs at least one content octet.
    if (value.empty() || value[0] >= 0x80)
        data.Data.push_back(0);
    data.Data.insert(data.Data.end(), value.begin(), value.end());
}

void THxASN1Writer::WriteAsOId(THxLexemData& data, const std::string& value) {
    CheckType(data, {dtObjectIdentifier});
    data.Data = EncodeOId(value);
}

void THxASN1Writer::WriteAsDateTime(THxLexemData& data, TDateTime value) {
    if (data.DataType != dtUTCTime && data.DataType != dtGeneralizedTime && data.DataType != dtSimpleChoice)
        Raise(seCannotConvert);
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(value, year, month, day, hour, minute, second, msec);
    // UTCTime holds 1950 to 2049 only; other years take GeneralizedTime.
    const bool utc = year >= 1950 && year <= 2049 && data.DataType != dtGeneralizedTime;
    // The type of the node may change here: a UTCTime field given the year 2050 becomes
    // GeneralizedTime, while a field that is already GeneralizedTime stays so for every year.
    data.DataType = utc ? dtUTCTime : dtGeneralizedTime;
    TBytes out;
    if (utc) {
        PutTwoDigits(out, year % 100);
    } else {
        PutTwoDigits(out, year / 100);
        PutTwoDigits(out, year % 100);
    }
    for (int v : {month, day, hour, minute, second})
        PutTwoDigits(out, v);
    out.push_back('Z');
    data.Data = std::move(out);
}

// ---- THxLexemInfo

THxLexemInfo::THxLexemInfo() {
    // A new node counts as absent until MarkPresent clears this flag.
    FStatus.Include(lsIsNull);
}
THxLexemInfo::~THxLexemInfo() = default;

// A plain node has no repetitions: reading one or setting a count raises, while GetCount reports
// 0. THxArrayLexemInfo supplies the working versions.
THxLexemInfo* THxLexemInfo::GetItem(int32_t) const {
    Raise(seInvalidInputArgs);
}
int32_t THxLexemInfo::GetCount() const {
    return 0;
}
void THxLexemInfo::SetCount(int32_t) {
    Raise(seCannotConvert);
}

// Copies the description of the node and its location, but not the octets in Data, the FHasValue
// and FDecoded flags or the parent. Whoever places the copy in a tree has to set its parent.
void THxLexemInfo::CopyTo(THxLexemInfo* target) const {
    target->FLexem.Offset = FLexem.Offset;
    target->FLexem.HeaderSize = FLexem.HeaderSize;
    target->FLexem.Size = FLexem.Size;
    target->FLexem.DataType = FLexem.DataType;
    target->FName = FName;
    target->FTag = FTag;
    target->FStatus = FStatus;
    target->FAllowedTypes = FAllowedTypes;
    target->FIsAny = FIsAny;
}

// With asComplex the copy becomes a complex node, which can take children that this node cannot
// hold.
std::unique_ptr<THxLexemInfo> THxLexemInfo::Clone(bool asComplex) const {
    std::unique_ptr<THxLexemInfo> copy;
    if (asComplex)
        copy = std::make_unique<THxComplexLexemInfo>();
    else if (IsClass<THxOidLexemInfo>(this))
        copy = std::make_unique<THxOidLexemInfo>();
    else
        copy = std::make_unique<THxLexemInfo>();
    CopyTo(copy.get());
    return copy;
}

// A plain node has nothing below it, so the search fails at once. The complex version raises the
// same error when it finds no match.
THxLexemInfo* THxLexemInfo::FindByName(const std::string& name) {
    throw EHxError::CreateFmt(HxConsts::SLexemNotFound, seLexemNotFound, name);
}

THxLexemInfo* THxLexemInfo::GetSelected() {
    return this;
}
void THxLexemInfo::SelectChoice(const std::string&) {
    Raise(seInvalidInputArgs);
}

THxLexemInfo* THxLexemInfo::GetValueByName(const std::string& name) {
    // Goes through GetSelected, so a CHOICE with a selection hands back the chosen alternative and
    // callers can read its value directly. FindByName returns the CHOICE node itself.
    return FindByName(name)->GetSelected();
}

void THxLexemInfo::SetDataType(THxASN1DataType type) {
    // The type can be settled once, while it is still dtAny; a second call raises.
    if (FLexem.DataType != dtAny)
        Raise(seDataTypeIsSet);
    FLexem.DataType = type;
}

// Climbs to the top of the tree, since the root alone holds the stream. Returns null when the top
// is not a root node, for example in a detached clone, whereas GetRootStream raises in that case.
TStream* THxLexemInfo::SourceStream() const {
    const THxLexemInfo* top = this;
    while (top->FParent != nullptr)
        top = top->FParent;
    const auto* root = dynamic_cast<const THxRootLexemInfo*>(top);
    return root != nullptr ? root->Stream() : nullptr;
}

TStream* THxLexemInfo::GetRootStream() const {
    const THxLexemInfo* top = this;
    while (top->FParent != nullptr)
        top = top->FParent;
    const auto* root = dynamic_cast<const THxRootLexemInfo*>(top);
    if (root == nullptr)
        Raise(seInvalidInputArgs);
    return root->Stream();
}

THxStreamInfoRec THxLexemInfo::GetStreamInfo() const {
    TStream* stream = SourceStream();
    // A missing stream is tolerated for an absent node, which has no contents to point at. The
    // offset returned is that of the contents, behind the header.
    if (stream == nullptr && !GetIsNull())
        Raise(seInternalError);
    return THxStreamInfoRec{stream, FLexem.Offset + FLexem.HeaderSize, FLexem.Size};
}

void THxLexemInfo::MarkPresent(bool filled) {
    // A present node needs present ancestors, so the flag is cleared all the way up to the top.
    for (THxLexemInfo* n = this; n != nullptr; n = n->FParent) {
        n->FStatus.Exclude(lsIsNull);
        if (filled)
            n->FFilled = true;
    }
}

void THxLexemInfo::SetPreDefinedSize(int64_t size) {
    if (size < 0)
        Raise(seInvalidInputArgs);
    // A size of 0 drops the predefined flag but still marks the node present, which lets a
    // structure without any filled field be written as an empty one.
    FLexem.Size = size;
    if (size >= 1)
        FStatus.Include(lsIsPreDefined);
    else
        FStatus.Exclude(lsIsPreDefined);
    MarkPresent();
}

TBytes THxLexemInfo::ValueBytes() const {
    // A value that was set takes precedence over the one located by the decoder; a node that was
    // not decoded has nothing but Data.
    if (FHasValue || !FDecoded)
        return FLexem.Data;
    return THxASN1Reader::ReadContents(SourceStream(), FLexem);
}

// Getters read what the decoder located; on a prepared tree they read the value set.
#define TESSALY_ASN1_SOURCE (FDecoded && !FHasValue ? SourceStream() : nullptr)

TBytes THxLexemInfo::GetEncodedData() const {
    // On a prepared tree, Data already holds the complete element given to SetEncodedData. For a
    // decoded node the element is read from the stream, from the start of its header.
    if (FStatus.Has(lsIsEncodedData) && !FDecoded)
        return FLexem.Data;
    TStream* stream = SourceStream();
    TBytes out(static_cast<size_t>(FLexem.HeaderSize + FLexem.Size));
    if (stream != nullptr && !out.empty()) {
        stream->SetPosition(FLexem.Offset);
        stream->ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
    }
    return out;
}

void THxLexemInfo::SetEncodedData(const TBytes& value) {
    // Data now holds header and contents together, unlike after the other setters, and the flag
    // tells the two cases apart.
    FLexem.Data = value;
    FStatus.Include(lsIsEncodedData);
    FHasValue = true;
    MarkPresent();
}

TBytes THxLexemInfo::GetAsBytes() const {
    return THxASN1Reader::ReadAsBytes(TESSALY_ASN1_SOURCE, FLexem);
}
std::string THxLexemInfo::GetAsString() const {
    return THxASN1Reader::ReadAsString(TESSALY_ASN1_SOURCE, FLexem);
}
std::u16string THxLexemInfo::GetAsWideString() const {
    return THxASN1Reader::ReadAsWideString(TESSALY_ASN1_SOURCE, FLexem);
}
bool THxLexemInfo::GetAsBoolean() const {
    return THxASN1Reader::ReadAsBoolean(TESSALY_ASN1_SOURCE, FLexem);
}
int64_t THxLexemInfo::GetAsInteger() const {
    THxLexemData data = FLexem;
    // The writers leave Size alone, and ReadAsInteger checks it. For a value in memory the size is
    // therefore taken from Data, on a copy because this method is const.
    if (!(FDecoded && !FHasValue))
        data.Size = static_cast<int64_t>(data.Data.size());
    return THxASN1Reader::ReadAsInteger(TESSALY_ASN1_SOURCE, data);
}
TBytes THxLexemInfo::GetAsBigInteger() const {
    return THxASN1Reader::ReadAsBigInteger(TESSALY_ASN1_SOURCE, FLexem);
}
std::string THxLexemInfo::GetAsOId() const {
    return THxASN1Reader::ReadAsOId(TESSALY_ASN1_SOURCE, FLexem);
}
TDateTime THxLexemInfo::GetAsDateTime() const {
    return THxASN1Reader::ReadAsDateTime(TESSALY_ASN1_SOURCE, FLexem);
}

#undef TESSALY_ASN1_SOURCE

// A failed conversion leaves the node as it was: convert a copy, then commit.
#define TESSALY_ASN1_SET(call)                                                                               \
    THxLexemData data = FLexem;                                                                              \
    call;                                                                                                    \
    FLexem = std::move(data);                                                                                \
    FHasValue = true;                                                                                        \
    MarkPresent();

void THxLexemInfo::SetAsBytes(const TBytes& value) {
    // The writer changes the copy named data. If it raises, neither FLexem nor the presence flags
    // have been touched; this holds for the other setters below as well.
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsBytes(data, value))
}
void THxLexemInfo::SetAsString(const std::string& value) {
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsString(data, value))
}
void THxLexemInfo::SetAsWideString(const std::u16string& value) {
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsWideString(data, value))
}
void THxLexemInfo::SetAsBoolean(bool value) {
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsBoolean(data, value))
}
void THxLexemInfo::SetAsInteger(int64_t value) {
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsInteger(data, value))
}
void THxLexemInfo::SetAsBigInteger(const TBytes& value) {
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsBigInteger(data, value))
}
void THxLexemInfo::SetAsOId(const std::string& value) {
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsOId(data, value))
}
void THxLexemInfo::SetAsDateTime(TDateTime value) {
    TESSALY_ASN1_SET(THxASN1Writer::WriteAsDateTime(data, value))
}

#undef TESSALY_ASN1_SET

// ---- THxOidLexemInfo

void THxOidLexemInfo::CopyTo(THxLexemInfo* target) const {
    THxLexemInfo::CopyTo(target);
    // The target can be of another class, as when Clone is asked for a complex node, and then the
    // fixed value has no place to go.
    if (auto* oid = dynamic_cast<THxOidLexemInfo*>(target))
        oid->FFixedValue = FFixedValue;
}

// ---- THxComplexLexemInfo

THxComplexLexemInfo::THxComplexLexemInfo() = default;
THxComplexLexemInfo::~THxComplexLexemInfo() = default;

void THxComplexLexemInfo::CopyTo(THxLexemInfo* target) const {
    THxLexemInfo::CopyTo(target);
    if (auto* complex = dynamic_cast<THxComplexLexemInfo*>(target))
        complex->FChoiceIndex = FChoiceIndex;
}

// Copies the subtree of template children and links each child to its new parent. Repetitions of
// an array are not copied, so a clone of an array starts with a count of 0.
std::unique_ptr<THxLexemInfo> THxComplexLexemInfo::Clone(bool asComplex) const {
    std::unique_ptr<THxComplexLexemInfo> copy;
    if (asComplex)
        copy = std::make_unique<THxComplexLexemInfo>();
    else if (IsClass<THxRootLexemInfo>(this))
        copy = std::make_unique<THxRootLexemInfo>();
    else if (IsClass<THxArrayLexemInfo>(this))
        copy = std::make_unique<THxArrayLexemInfo>();
    else
        copy = std::make_unique<THxComplexLexemInfo>();
    CopyTo(copy.get());
    copy->FItems.reserve(FItems.size());
    for (const auto& item : FItems) {
        std::unique_ptr<THxLexemInfo> child = item->Clone();
        child->FParent = copy.get();
        copy->FItems.push_back(std::move(child));
    }
    return copy;
}

THxLexemInfo* THxComplexLexemInfo::AddItem(THxASN1DataType type, bool repeated) {
    std::unique_ptr<THxLexemInfo> item;
    // Repetition decides the class before the type does. BIT STRING and OCTET STRING get a complex
    // node like the constructed types, so that they can have children.
    if (repeated)
        item = std::make_unique<THxArrayLexemInfo>();
    else if (type == dtAny || type == dtImplicitArray || type == dtChoice || type == dtBit ||
             type == dtOctetString || type == dtSequence || type == dtSet)
        item = std::make_unique<THxComplexLexemInfo>();
    else if (type == dtObjectIdentifier)
        item = std::make_unique<THxOidLexemInfo>();
    else
        item = std::make_unique<THxLexemInfo>();
    item->FLexem.DataType = type;
    // Remembers that the field was declared open, because SetDataType later replaces dtAny by the
    // actual type.
    item->FIsAny = type == dtAny;
    item->FParent = this;
    FItems.push_back(std::move(item));
    // The node belongs to FItems, and the pointer stays valid when further items are added,
    // because the vector moves the owning pointers and not the nodes.
    return FItems.back().get();
}

namespace {

THxLexemInfo* SearchIn(THxComplexLexemInfo* node, const std::string& name);

THxLexemInfo* SearchChildren(THxComplexLexemInfo* node, const std::string& name) {
    // Direct children are compared before the search goes deeper, so the nearest match wins. In an
    // algorithm identifier nested in the parameters of another, "Algorithm" finds the outer field
    // first.
    for (int32_t i = 0; i < node->ItemCount(); ++i)
        if (SameText(node->Items(i)->Name(), name))
            return node->Items(i);
    for (int32_t i = 0; i < node->ItemCount(); ++i) {
        auto* child = dynamic_cast<THxComplexLexemInfo*>(node->Items(i));
        if (child == nullptr)
            continue;
        // With a selection made, the search is limited to the chosen alternative. A CHOICE without
        // one is searched through its alternatives like an ordinary structure.
        if (child->GetDataType() == dtChoice && child->ChoiceIndex() >= 0) {
            THxLexemInfo* alt = child->Items(child->ChoiceIndex());
            if (SameText(alt->Name(), name))
                return alt;
            if (auto* complexAlt = dynamic_cast<THxComplexLexemInfo*>(alt))
                if (THxLexemInfo* hit = SearchIn(complexAlt, name))
                    return hit;
        } else if (child->ItemCount() > 0) {
            if (THxLexemInfo* hit = SearchIn(child, name))
                return hit;
        }
    }
    return nullptr;
}

THxLexemInfo* SearchIn(THxComplexLexemInfo* node, const std::string& name) {
    // Once an array has repetitions, the values are in them and the template children are passed
    // over. The first repetition with a match wins; reaching a later one takes GetItem. A
    // repetition is itself an array node with a count of 0, so the recursion goes on to its
    // children.
    if (std::string_view(node->ClassName()) == THxArrayLexemInfo::StaticClassName() && node->GetCount() > 0) {
        for (int32_t i = 0; i < node->GetCount(); ++i)
            if (auto* rep = dynamic_cast<THxComplexLexemInfo*>(node->GetItem(i)))
                if (THxLexemInfo* hit = SearchIn(rep, name))
                    return hit;
        return nullptr;
    }
    return SearchChildren(node, name);
}

} // namespace

THxLexemInfo* THxComplexLexemInfo::FindByName(const std::string& name) {
    if (THxLexemInfo* hit = SearchIn(this, name))
        return hit;
    throw EHxError::CreateFmt(HxConsts::SLexemNotFound, seLexemNotFound, name);
}

THxLexemInfo* THxComplexLexemInfo::GetSelected() {
    // Without a selection the CHOICE node itself is returned.
    if (FLexem.DataType == dtChoice && FChoiceIndex >= 0)
        return Items(FChoiceIndex);
    return this;
}

void THxComplexLexemInfo::SelectChoice(const std::string& name) {
    if (FLexem.DataType != dtChoice)
        Raise(seInvalidInputArgs);
    // Names are compared without regard to case. An unknown name raises and leaves the earlier
    // selection in place.
    for (int32_t i = 0; i < ItemCount(); ++i)
        if (SameText(Items(i)->Name(), name)) {
            FChoiceIndex = i;
            return;
        }
    Raise(seInvalidInputArgs);
}

// ---- THxArrayLexemInfo

THxArrayLexemInfo::~THxArrayLexemInfo() = default;

THxLexemInfo* THxArrayLexemInfo::GetItem(int32_t index) const {
    // FRepetitions stays null until SetCount creates it, so an array without repetitions raises a
    // different error from an index out of range.
    if (!FRepetitions)
        Raise(seInvalidInputArgs);
    if (index < 0 || index >= static_cast<int32_t>(FRepetitions->size()))
        throw EListError(Format(HxConsts::SListIndexError, index));
    return (*FRepetitions)[static_cast<size_t>(index)].get();
}

int32_t THxArrayLexemInfo::GetCount() const {
    return FRepetitions ? static_cast<int32_t>(FRepetitions->size()) : 0;
}

void THxArrayLexemInfo::SetCount(int32_t count) {
    const THxASN1DataType t = FLexem.DataType;
    if (t != dtImplicitArray && t != dtSequence && t != dtSet)
        Raise(seCannotConvert);
    if (count < 1) {
        // A count of 0 or less discards the repetitions, and the template children become the
        // target of searches again.
        FRepetitions.reset();
        return;
    }
    if (!FRepetitions)
        FRepetitions = std::make_unique<std::vector<std::unique_ptr<THxLexemInfo>>>();
    // Shrinking removes from the end and growing appends, so the repetitions that stay keep their
    // values and their addresses. Pointers to the removed ones become invalid.
    while (static_cast<int32_t>(FRepetitions->size()) > count)
        FRepetitions->pop_back();
    while (static_cast<int32_t>(FRepetitions->size()) < count) {
        // The clone has the children of this array and no repetitions of its own, so one template
        // serves for each element. It is linked to the array so that the stream lookup and
        // MarkPresent reach the root.
        std::unique_ptr<THxLexemInfo> rep = Clone();
        rep->FParent = this;
        rep->FIsRepetition = true;
        FRepetitions->push_back(std::move(rep));
    }
}

} // namespace tessaly
