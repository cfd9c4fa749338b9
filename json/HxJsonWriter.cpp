// The writer interface, the JSON text writer and the value-tree serializer.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"
#include "json/HxJsonTape.h"

namespace tessaly {

// ---------------------------------------------------------------------------
// Depth

namespace {

// The members of a value that sit one level deeper when the value is a container; the
// deepest level among members still compact, which are not pushed.
int32_t PushChildren(const TQvJSONValue* value, int32_t depth,
                     std::vector<std::pair<const TQvJSONValue*, int32_t>>& stack) {
    // Children are pushed with the level of the container itself and add their own level when
    // JSONTreeDepth pops them. Null members are skipped, as they have no depth to count.
    switch (value->Tag()) {
    case jtObject: {
        const TQvJSONPairs& pairs = static_cast<const TQvJSONObject*>(value)->Pairs();
        // A container still in compact form is measured by its tape, which gets the same stack and
        // returns the deepest level it found, so measuring does not go through the pair loop
        // below.
        if (TJSONTape* tape = pairs.CompactTape())
            return tape->Depth(pairs, depth, stack);
        for (const TQvJSONPair* pair : pairs)
            if (pair->Value() != nullptr)
                stack.emplace_back(pair->Value(), depth);
        break;
    }
    case jtArray: {
        const TQvJSONElements& elements = static_cast<const TQvJSONArray*>(value)->Elements();
        if (TJSONTape* tape = elements.CompactTape())
            return tape->Depth(elements, depth, stack);
        for (const TQvJSONValue* element : elements)
            if (element != nullptr)
                stack.emplace_back(element, depth);
        break;
    }
    // The code value adds no level of its own. Its scope is an object, so it counts as one level
    // when it is popped.
    case jtJavaScopeCode:
        if (const TQvJSONObject* scope = static_cast<const TQvJSONJavaScopeCode*>(value)->Scope())
            stack.emplace_back(scope, depth);
        break;
    default:
        break;
    }
    return depth;
}

} // namespace

// Walks the tree with an explicit stack instead of recursion, so a very deep tree cannot exhaust
// the call stack while it is being measured. Null and plain values give 0, and an empty object
// gives 1. For [[1]] the outer array is popped at 0 and becomes 1, the inner one starts at 1 and
// becomes 2, and the number stays at 2.
int32_t JSONTreeDepth(const TQvJSONValue* value, int32_t limit) {
    if (value == nullptr)
        return 0;
    int32_t deepest = 0;
    std::vector<std::pair<const TQvJSONValue*, int32_t>> stack{{value, 0}};
    while (!stack.empty()) {
        auto [next, depth] = stack.back();
        stack.pop_back();
        if (next->Tag() == jtObject || next->Tag() == jtArray)
            ++depth;
        deepest = std::max(deepest, depth);
        // The walk ends at the first level past the limit, so a result above the limit says just
        // that the tree is too deep, not how deep it really is.
        if (deepest > limit)
            return deepest;
        // The returned level can already exceed the limit when a tape measured the members. The
        // next pop then ends the walk, or the loop ends because nothing was pushed.
        deepest = std::max(deepest, PushChildren(next, depth, stack));
    }
    return deepest;
}

// Hands the value back unchanged when it lies in 1 to MaxJSONMaxDepth, both ends included, so the
// check can stand inside an expression or an initializer.
int32_t CheckedJSONMaxDepth(int32_t value) {
    if (value < 1 || value > MaxJSONMaxDepth)
        throw JSONException(FormatArgs, "The JSON nesting limit %d is outside 1 to %d", value,
                            MaxJSONMaxDepth);
    return value;
}

// Guards the recursive routines below: CalcSize, ToText and ToStream call it before they descend.
// A tree exactly maxDepth levels deep passes. Passing maxDepth as the limit too keeps the cost of
// refusing a huge tree low.
void CheckJSONTreeDepth(const TQvJSONValue* value, int32_t maxDepth) {
    if (JSONTreeDepth(value, maxDepth) > maxDepth)
        throw JSONException(FormatArgs, HxJsonWriterConsts::STooDeep, maxDepth);
}

// ---------------------------------------------------------------------------
// Number and date forms

std::string JSONDoubleToText(double value) {
    // JSON has no form for NaN or the infinities, so they go out as null and read back as a null,
    // not as a number.
    if (!std::isfinite(value))
        return "null";
    // Zero is settled here so that the sign of negative zero is kept.
    if (value == 0)
        return std::signbit(value) ? "-0" : "0";
    // The shortest digits that read back to the same double, laid out in the general
    // form: plain when the exponent is moderate, else d.dddE<exp>.
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that round-trip. It writes
    // no terminating zero, so the string is built from res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const size_t e = sci.find('e');
    // The exponent text has a sign and at least two digits, as in "e-05". atoi takes both signs
    // and leading zeros, so this gives -5.
    const int exponent = std::atoi(sci.c_str() + e + 1);
    std::string mantissa = sci.substr(0, e);
    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    // With the point removed, the value is digits[0] . rest times ten to the exponent, and the
    // branches below just decide where the point goes back in.
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.')
            digits += ch;
    const int n = static_cast<int>(digits.size());
    std::string out = sign;
    // Exponents from -5 to 14 are written plainly: 1e-5 gives 0.00001 and 1e14 gives
    // 100000000000000, while 1e15 becomes 1E15 and 1.5e-7 becomes 1.5E-7. The exponent has no plus
    // sign and no padding.
    if (exponent < -5 || exponent >= 15) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'E';
        out += std::to_string(exponent);
    } else if (exponent < 0) {
        out += "0.";
        // The first digit stands at decimal place -exponent, so one zero fewer goes before it:
        // 0.00125 has exponent -3 and digits 125, which gives "0." + "00" + "125".
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else if (n <= exponent + 1) {
        // All digits lie before the point, and zeros fill the places up to the units: 1200 has
        // digits 12 and exponent 3, so two zeros follow. A whole number gets no ".0".
        out += digits;
        out.append(static_cast<size_t>(exponent + 1 - n), '0');
    } else {
        // The point falls inside the digits, after exponent + 1 of them: 123.45 has digits 12345
        // and exponent 2, so it splits into 123 and 45.
        out.append(digits, 0, static_cast<size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<size_t>(exponent + 1), std::string::npos);
    }
    return out;
}

// Writes the fields as they are decoded, with no zone mark. WriteDateTime relies on the
// EConvertError that leaves this function for a date without a four-digit year.
std::string JSONDateTimeToText(TDateTime value) {
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(value, year, month, day, hour, minute, second, msec);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day, hour, minute,
                  second, msec);
    return buf;
}

namespace {

// Reads at most maxCount digits and leaves "at" on the first character not taken. A longer run is
// not refused here: the caller fails on the leftover digit, as with "12345-01-01", where the year
// takes 1234 and the next character is 5, not "-". The value is set to 0 first, so it is defined
// even on failure.
bool ReadDigits(const std::string& text, size_t& at, size_t minCount, size_t maxCount, int& value) {
    size_t count = 0;
    value = 0;
    while (at < text.size() && count < maxCount && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++count;
    }
    return count >= minCount;
}

} // namespace

// Takes a date alone, or a date followed by a blank or "T" and hours and minutes, then optional
// seconds and an optional fraction. Fields may be shorter than their usual width, so 2024-1-5 is
// accepted. Parts left out count as zero.
bool JSONTextToDateTime(const std::string& text, TDateTime& value) {
    size_t at = 0;
    int year, month, day, hour = 0, minute = 0, second = 0, msec = 0;
    // The tests run left to right and stop at the first failure, so each bounds check protects the
    // text[at++] after it.
    if (!ReadDigits(text, at, 1, 4, year) || at >= text.size() || text[at++] != '-' ||
        !ReadDigits(text, at, 1, 2, month) || at >= text.size() || text[at++] != '-' ||
        !ReadDigits(text, at, 1, 2, day))
        return false;
    if (at < text.size()) {
        if (text[at] != ' ' && text[at] != 'T')
            return false;
        ++at;
        if (!ReadDigits(text, at, 1, 2, hour) || at >= text.size() || text[at++] != ':' ||
            !ReadDigits(text, at, 1, 2, minute))
            return false;
        if (at < text.size() && text[at] == ':') {
            ++at;
            if (!ReadDigits(text, at, 1, 2, second))
                return false;
            if (at < text.size() && text[at] == '.') {
                ++at;
                // Milliseconds: the first three digits count, further ones are cut.
                const size_t start = at;
                int fraction = 0;
                // Nine digits at most keep the fraction within an int. A tenth digit is left
                // unread and makes the end-of-text test below fail.
                if (!ReadDigits(text, at, 1, 9, fraction))
                    return false;
                const size_t count = at - start;
                // The fraction is scaled to exactly three digits. ".5" is read as 5 and multiplied
                // twice to 500, ".05" has two digits and becomes 50, and ".1239" is divided once
                // to 123.
                msec = fraction;
                for (size_t i = count; i < 3; ++i)
                    msec *= 10;
                for (size_t i = 3; i < count; ++i)
                    msec /= 10;
            }
        }
    }
    // The whole text must be used up, so trailing blanks or a zone suffix such as "Z" make it no
    // date.
    if (at != text.size())
        return false;
    // Up to here just the digit counts were checked. Whether the numbers form a real date, month
    // 13 for example, is left to the encoder.
    return TryEncodeDateTime(year, month, day, hour, minute, second, msec, value);
}

// ---------------------------------------------------------------------------
// TJSONStreamWriter

TJSONStreamWriter::~TJSONStreamWriter() {
    // A stream handed in through SetStream belongs to the caller and outlives the writer.
    if (FOwnsStream)
        delete FStream;
}

void TJSONStreamWriter::SetStream(TStream* stream) {
    // Setting the current stream again must change nothing. Going on would delete an owned stream
    // and then keep the pointer to it.
    if (stream == FStream)
        return;
    if (FOwnsStream)
        delete FStream;
    FStream = stream;
    // The new stream stays the caller's, whatever the ownership of the one it replaces.
    FOwnsStream = false;
}

void TJSONStreamWriter::Clear() {
    // Empties the stream itself, including one supplied by a caller, and needs a stream to be set.
    Assert(FStream != nullptr, HxJsonWriterConsts::SNoStream);
    FStream->SetSize(0);
    FStream->SetPosition(0);
}

void TJSONStreamWriter::WriteRaw(const void* data, size_t count) {
    if (count > 0)
        FStream->WriteBuffer(data, static_cast<int32_t>(count));
}

// ---------------------------------------------------------------------------
// TJSONTextWriter

TJSONTextWriter::TJSONTextWriter() {
    // A writer made without a stream collects its text in memory, where GetAsBytes and GetAsString
    // can read it back.
    SetOwnedStream(new TMemoryStream());
}

void TJSONTextWriter::Clear() {
    TJSONStreamWriter::Clear();
    // The tag describes the last thing written. Left over from the previous text, it could
    // suppress a separator or make a closing bracket step back in the emptied stream.
    FLastTag = jtNone;
}

void TJSONTextWriter::WriteChar(char ch) {
    WriteRaw(&ch, 1);
}

// Keys go out unescaped, which suits the fixed "$" names used here. Names that come from data take
// the escaping path in TJSONSerializer::WriteObject instead.
void TJSONTextWriter::WriteKey(const char* key) {
    WriteQuotedText(key, false);
    WriteNameSeparator();
}

// A "," written just before a closing bracket is overwritten by it.
void TJSONTextWriter::StepBackComma() {
    // The comma is one byte, so a step of one byte back is enough, and the stream must be able to
    // seek. The comma stays in the stream until the caller writes the bracket over it, so that
    // write has to follow at once.
    if (FLastTag == jtComma)
        Stream()->Seek(int64_t(-1), soCurrent);
}

// The size argument is ignored, since text needs no length in front. The tag left behind keeps
// WriteValueSeparator from putting a comma right after the bracket.
void TJSONTextWriter::WriteObjectBegin(int32_t) {
    WriteChar('{');
    FLastTag = jtObject;
}

void TJSONTextWriter::WriteObjectEnd() {
    StepBackComma();
    WriteChar('}');
    FLastTag = jtObjectEnd;
}

void TJSONTextWriter::WriteArrayBegin(int32_t) {
    WriteChar('[');
    FLastTag = jtArray;
}

void TJSONTextWriter::WriteArrayEnd() {
    StepBackComma();
    WriteChar(']');
    FLastTag = jtArrayEnd;
}

// Opens {"$code": and leaves the string to the caller. WriteJavaCodeEnd closes the object, with
// WriteScopeBegin and the scope object in between for code that has a scope.
void TJSONTextWriter::WriteJavaCodeBegin() {
    WriteObjectBegin(0);
    WriteKey("$code");
    FLastTag = jtJavaCode;
}

void TJSONTextWriter::WriteJavaCodeEnd() {
    WriteChar('}');
    FLastTag = jtJavaCode;
}

void TJSONTextWriter::WriteScopeBegin() {
    WriteKey("$scope");
    FLastTag = jtJavaScopeCode;
}

// The regex calls form one sequence: this opening, the pattern, a separator,
// WriteRegexOptionsBegin, the options and WriteRegexEnd. The result has the form
// {"$regex":"a","$options":"i"}.
void TJSONTextWriter::WriteRegexBegin() {
    WriteObjectBegin(0);
    WriteKey("$regex");
    FLastTag = jtRegex;
}

void TJSONTextWriter::WriteRegexOptionsBegin() {
    WriteKey("$options");
    FLastTag = jtRegex;
}

void TJSONTextWriter::WriteRegexEnd() {
    WriteChar('}');
    FLastTag = jtRegex;
}

void TJSONTextWriter::WriteDBPointerBegin() {
    WriteObjectBegin(0);
    WriteKey("$ref");
    FLastTag = jtDBPointer;
}

void TJSONTextWriter::WriteDBPointerIdBegin() {
    WriteKey("$id");
    FLastTag = jtDBPointer;
}

// Writes the bare quoted hex digits, as a DB pointer's "$id" needs them. WriteObjectId puts the
// {"$oid":...} wrapper around the same text.
void TJSONTextWriter::WriteObjectIdValue(const TJSONOid& oid) {
    WriteQuotedText(BytesToHex(oid.data(), static_cast<int32_t>(oid.size())), false);
    FLastTag = jtObjectId;
}

void TJSONTextWriter::WriteDBPointerEnd() {
    WriteChar('}');
    FLastTag = jtDBPointer;
}

void TJSONTextWriter::WriteValueSeparator() {
    // No comma is due right after an opening bracket or another comma, so repeated calls still
    // give a single comma. After anything else the separator is written and remembered for
    // StepBackComma.
    if (FLastTag == jtObject || FLastTag == jtArray || FLastTag == jtComma)
        return;
    WriteChar(',');
    FLastTag = jtComma;
}

void TJSONTextWriter::WriteNameSeparator() {
    WriteChar(':');
    FLastTag = jtColon;
}

void TJSONTextWriter::WriteQuote() {
    WriteChar('"');
    FLastTag = jtString;
}

// The number goes out with the digits it was read with and takes no detour through a double, so
// "+1.50" becomes 1.50 and long numbers lose nothing. The tag argument plays no part in text.
void TJSONTextWriter::WriteNumber(const std::string& text, TQvJSONTag) {
    // A number read with a leading "+" goes out in JSON form; a text that is no number
    // at all would make the output something no JSON reader takes.
    if (IsJSONNumberText(text, false))
        WriteText(text, false);
    else if (!text.empty() && text[0] == '+' && IsJSONNumberText(text.substr(1), false))
        WriteText(text.substr(1), false);
    else
        throw JSONException(FormatArgs, HxJsonWriterConsts::SNotANumber, text);
}

void TJSONTextWriter::WriteAnsiString(const std::string& value, bool, bool escape) {
    WriteQuotedText(value, escape);
}

// Converted to UTF-8 first, so both string kinds share one escaping routine.
void TJSONTextWriter::WriteWideString(const std::u16string& value, bool, bool escape) {
    WriteQuotedText(Utf16ToUtf8(value), escape);
}

void TJSONTextWriter::WriteBoolean(bool value) {
    WriteText(value ? "true" : "false", false);
}

void TJSONTextWriter::WriteNull() {
    WriteText("null", false);
}

void TJSONTextWriter::WriteObjectId(const TJSONOid& oid) {
    WriteObjectBegin(0);
    WriteKey("$oid");
    WriteObjectIdValue(oid);
    WriteObjectEnd();
}

void TJSONTextWriter::WriteInt32(int32_t value) {
    WriteText(std::to_string(value), false);
}

// The extended form is {"$numberLong":"5"}. The digits are quoted so that a reader holding numbers
// as doubles does not round them, and the key keeps the 64-bit type. WriteValue asks for this
// form.
void TJSONTextWriter::WriteInt64(int64_t value, bool extended) {
    if (!extended) {
        WriteText(std::to_string(value), false);
        return;
    }
    WriteObjectBegin(0);
    WriteKey("$numberLong");
    WriteQuotedText(std::to_string(value), false);
    WriteObjectEnd();
}

void TJSONTextWriter::WriteDateTime(TDateTime value) {
    std::string text;
    bool calendar = true;
    try {
        // The text is worked out before the first byte is written, so a date that cannot be
        // expressed at all raises without leaving half an object in the stream.
        text = JSONDateTimeToText(value);
    } catch (const EConvertError&) {
        // A date-time beyond the years 1 to 9999 (BSON holds any within 10^8 days of
        // 1899-12-30) has no four-digit year to write: it goes as the Unix
        // milliseconds it is held as in BSON, extended JSON's form for such dates. One
        // BSON cannot hold either raises "Invalid DateTime".
        text = std::to_string(JSONDateTimeToUnixMs(value));
        calendar = false;
    }
    WriteObjectBegin(0);
    WriteKey("$date");
    if (calendar) {
        WriteQuotedText(text, false);
    } else {
        // Milliseconds get their own {"$numberLong":...} object inside "$date", which lets a
        // reader tell them from a calendar text.
        WriteObjectBegin(0);
        WriteKey("$numberLong");
        WriteQuotedText(text, false);
        WriteObjectEnd();
    }
    WriteObjectEnd();
}

void TJSONTextWriter::WriteUndefined() {
    WriteObjectBegin(0);
    WriteKey("$undefined");
    WriteText("true", false);
    WriteObjectEnd();
}

// Writes in one call what WriteValue builds from the separate regex calls. Both parts are escaped
// because patterns are full of backslashes: \d goes out as \\d.
void TJSONTextWriter::WriteRegex(const std::string& pattern, const std::string& options) {
    WriteObjectBegin(0);
    WriteKey("$regex");
    WriteQuotedText(pattern, true);
    WriteValueSeparator();
    WriteKey("$options");
    WriteQuotedText(options, true);
    WriteObjectEnd();
}

// The two halves go out unsigned, as BSON holds them, so that every timestamp reads
// back (the reader takes no sign).
void TJSONTextWriter::WriteTimestamp(const TQvJSONTimestamp& value) {
    // A missing half is written as 0. The cast turns a stored -1 into 4294967295.
    const auto half = [](const TQvJSONInt32* part) {
        return std::to_string(part != nullptr ? static_cast<uint32_t>(part->Value()) : 0u);
    };
    WriteObjectBegin(0);
    WriteKey("$timestamp");
    WriteObjectBegin(0);
    WriteKey("t");
    WriteText(half(value.Time()), false);
    WriteValueSeparator();
    WriteKey("i");
    WriteText(half(value.Increment()), false);
    WriteObjectEnd();
    WriteObjectEnd();
}

void TJSONTextWriter::WriteBinary(const TBytes& data, uint8_t subtype) {
    const TBytes base64 = TBase64::Encode(data);
    WriteObjectBegin(0);
    WriteKey("$binary");
    WriteQuotedText(std::string(base64.begin(), base64.end()), false);
    WriteValueSeparator();
    WriteKey("$type");
    // The subtype is a quoted decimal number, so subtype 128 is written as "128".
    WriteQuotedText(std::to_string(subtype), false);
    WriteObjectEnd();
}

// A whole value gets no mark of its type: 2.0 goes out as 2. NaN and the infinities become null.
void TJSONTextWriter::WriteDouble(double value) {
    WriteText(JSONDoubleToText(value), false);
}

void TJSONTextWriter::WriteMinKey() {
    WriteObjectBegin(0);
    WriteKey("$minkey");
    WriteText("1", false);
    WriteObjectEnd();
}

void TJSONTextWriter::WriteMaxKey() {
    WriteObjectBegin(0);
    WriteKey("$maxkey");
    WriteText("1", false);
    WriteObjectEnd();
}

// The text is quoted but not escaped, so it must hold nothing that needs escaping in JSON. Quoting
// keeps all its digits.
void TJSONTextWriter::WriteDecimal128(const std::string& text) {
    WriteObjectBegin(0);
    WriteKey("$numberDecimal");
    WriteQuotedText(text, false);
    WriteObjectEnd();
}

void TJSONTextWriter::WriteText(const std::string& text, bool escape) {
    WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), escape);
}

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr char CReplacement[] = "\xEF\xBF\xBD";

} // namespace

std::string JSONValidUtf8(const std::string& text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const size_t count = text.size();
    std::string out;
    // Start of the stretch that is well formed but not yet copied. Text is copied in whole
    // stretches when a replacement interrupts it, not byte by byte.
    size_t plain = 0;
    bool changed = false;
    for (size_t i = 0; i < count;) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        size_t subpart = 1;
        // A result of 0 means an ill-formed sequence, and subpart then tells how many bytes one
        // replacement character stands for.
        const size_t n = Utf8SequenceLength(data + i, count - i, subpart);
        if (n != 0) {
            i += n;
            continue;
        }
        out.append(text, plain, i - plain);
        out += CReplacement;
        i += subpart;
        plain = i;
        changed = true;
    }
    // Well-formed text is returned as it came, since nothing was copied to out.
    if (!changed)
        return text;
    out.append(text, plain, count - plain);
    return out;
}

std::u16string JSONUtf8ToUtf16(std::string_view text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const size_t count = text.size();
    std::u16string out;
    // UTF-16 needs no more units than UTF-8 has bytes, as even a four-byte sequence becomes two
    // units, so one reservation is enough.
    out.reserve(count);
    for (size_t i = 0; i < count;) {
        const uint8_t b = data[i];
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        size_t subpart = 1;
        const size_t n = Utf8SequenceLength(data + i, count - i, subpart);
        if (n == 0) {
            out += u'\uFFFD';
            i += subpart;
            continue;
        }
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. The euro sign E2 82 AC starts as 2, becomes 0x82 with the second
        // byte and 0x20AC with the third.
        char32_t cp = b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (data[i + k] & 0x3F);
        AppendUtf16(out, cp);
        i += n;
    }
    return out;
}

// Escaped text: the five named escapes, the quote, "/" and "\" get a backslash, the
// other bytes below 0x20 become \u00XX (they may not stand raw in JSON); 0x7F and
// well-formed UTF-8 go out unchanged, and each maximal subpart of an ill-formed
// sequence (8-bit text read from bytes that were not UTF-8) becomes one U+FFFD, as in
// JSONUtf8ToUtf16, so the output is always UTF-8 that any JSON reader takes.
void TJSONTextWriter::WriteBytes(const uint8_t* data, size_t count, bool escape) {
    // The plain path trusts the caller to pass text that may stand in JSON as it is. Numbers,
    // true, false and null also come through here.
    if (!escape) {
        WriteRaw(data, count);
        // The tag is jtString even after a number or keyword. That is enough, since separators and
        // closing brackets just ask whether a bracket or comma came last.
        FLastTag = jtString;
        return;
    }
    std::string out;
    out.reserve(count + count / 8 + 2);
    // Start of the bytes not yet copied. For a"b the quote at 1 flushes "a", adds \" and moves
    // this to 2, and the final append brings "b".
    size_t plain = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[i];
        if (b >= 0x80) {
            size_t subpart = 1;
            const size_t n = Utf8SequenceLength(data + i, count - i, subpart);
            if (n != 0) {
                // One less than the sequence length, because the loop's own ++i adds the last
                // step.
                i += n - 1;
                continue;
            }
            out.append(reinterpret_cast<const char*>(data + plain), i - plain);
            out += CReplacement;
            plain = i + subpart;
            // Stands on the last replaced byte, so that ++i lands on the first byte after it.
            i = plain - 1;
            continue;
        }
        const char* named = nullptr;
        switch (b) {
        case 0x08:
            named = "\\b";
            break;
        case 0x09:
            named = "\\t";
            break;
        case 0x0A:
            named = "\\n";
            break;
        case 0x0C:
            named = "\\f";
            break;
        case 0x0D:
            named = "\\r";
            break;
        case '"':
            named = "\\\"";
            break;
        case '/':
            named = "\\/";
            break;
        case '\\':
            named = "\\\\";
            break;
        default:
            break;
        }
        // Bytes with neither a named escape nor a control code join the pending stretch and are
        // copied with it later.
        if (named == nullptr && b >= 0x20)
            continue;
        out.append(reinterpret_cast<const char*>(data + plain), i - plain);
        plain = i + 1;
        if (named != nullptr) {
            out += named;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", b);
            out += buf;
        }
    }
    out.append(reinterpret_cast<const char*>(data + plain), count - plain);
    WriteRaw(out.data(), out.size());
    FLastTag = jtString;
}

void TJSONTextWriter::WriteQuotedText(const std::string& text, bool escape) {
    WriteQuote();
    WriteText(text, escape);
    WriteQuote();
}

// Adds neither quotes nor escapes, so the caller supplies whatever JSON needs around the text.
void TJSONTextWriter::WriteWideText(const std::u16string& text) {
    WriteText(Utf16ToUtf8(text), false);
}

// Reads the stream from its start, whatever position it was at, so text that was there before this
// writer is included. Reading to the end leaves the position there, ready for more output.
TBytes TJSONTextWriter::GetAsBytes() {
    TStream* stream = Stream();
    const int64_t size = stream->Size();
    TBytes bytes(static_cast<size_t>(size));
    stream->SetPosition(0);
    if (size > 0)
        stream->ReadBuffer(bytes.data(), static_cast<int32_t>(size));
    return bytes;
}

std::string TJSONTextWriter::GetAsString() {
    const TBytes bytes = GetAsBytes();
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// Reads a size stored earlier, so TextCalcSize must have run on the value first.
int32_t TextLength(const TQvJSONValue* value) {
    return value != nullptr ? value->Size() : 0;
}

// Works from the leaves up, storing each size in its value, so children enter the list before
// their container. The constants count the fixed characters around a value. The sizes are for
// unescaped text, so a string with escapes comes out longer when written. Absent parts count 0.
int32_t TextCalcSize(TQvJSONValue* value, TJSONTextWriter::TSizeList* list) {
    if (value == nullptr)
        return 0;
    int32_t size = 0;
    bool store = true;
    switch (value->Tag()) {
    case jtObject: {
        auto* object = static_cast<TQvJSONObject*>(value);
        // Two braces and one comma between neighbours. {"a":1,"b":2} gives 2 + 1 plus 5 for each
        // pair, 13 in all. The max keeps an empty object at 2.
        size = 2 + std::max(object->Pairs().Count() - 1, 0);
        for (TQvJSONPair* pair : object->Pairs())
            size += TextCalcSize(pair, list);
        break;
    }
    case jtPair: {
        auto* pair = static_cast<TQvJSONPair*>(value);
        size = TextCalcSize(pair->Name(), list) + TextCalcSize(pair->Value(), list) + 1;
        // A pair is not a value of its own in the text, so it gets no stored size and no list
        // entry. Its size just flows into the object's sum.
        store = false;
        break;
    }
    case jtArray: {
        auto* array = static_cast<TQvJSONArray*>(value);
        size = 2 + std::max(array->Elements().Count() - 1, 0);
        for (TQvJSONValue* element : array->Elements())
            size += TextCalcSize(element, list);
        break;
    }
    case jtString:
        size = static_cast<int32_t>(static_cast<TQvJSONString*>(value)->GetValue().size()) + 2;
        break;
    case jtNumber:
        size = static_cast<int32_t>(static_cast<TQvJSONString*>(value)->GetValue().size());
        break;
    case jtBoolean:
        // Room for "false"; "true" takes one character less.
        size = 5;
        break;
    case jtNull:
        size = 4;
        break;
    case jtObjectId:
    case jtDateTime:
        // Both forms have the same length: {"$oid":"..."} with 24 hex digits, and {"$date":"..."}
        // with the 23 characters of a calendar date-time, which need one less digit but one more
        // letter in the key.
        size = 35;
        break;
    case jtInt32:
        size = static_cast<int32_t>(std::to_string(static_cast<TQvJSONInt32*>(value)->Value()).size());
        break;
    case jtInt64:
        // The 18 extra characters are {"$numberLong":""}, which WriteInt64 puts around the digits
        // in its extended form.
        size = static_cast<int32_t>(std::to_string(static_cast<TQvJSONInt64*>(value)->Value()).size()) + 18;
        break;
    case jtJavaCode:
        size = TextCalcSize(static_cast<TQvJSONJavaCode*>(value)->Code(), list) + 10;
        break;
    case jtUndefined:
        size = 19;
        break;
    case jtJavaScopeCode: {
        auto* code = static_cast<TQvJSONJavaScopeCode*>(value);
        size = TextCalcSize(code->Code(), list) + TextCalcSize(code->Scope(), list) + 20;
        break;
    }
    case jtRegex: {
        auto* regex = static_cast<TQvJSONRegex*>(value);
        size = TextCalcSize(regex->Pattern(), list) + TextCalcSize(regex->Options(), list) + 23;
        break;
    }
    case jtTimestamp: {
        auto* ts = static_cast<TQvJSONTimestamp*>(value);
        size = TextCalcSize(ts->Time(), list) + TextCalcSize(ts->Increment(), list) + 26;
        break;
    }
    case jtBinary: {
        auto* bin = static_cast<TQvJSONBinary*>(value);
        const int32_t n = bin->Data() != nullptr ? static_cast<int32_t>(bin->Data()->GetValue().size()) : 0;
        // Base64 takes four characters for each three bytes begun, so 4 bytes give 8. The 26
        // covers both keys, the punctuation and a one-digit subtype.
        size = 4 * ((n + 2) / 3) + 26;
        break;
    }
    case jtDouble:
        size = static_cast<int32_t>(JSONDoubleToText(static_cast<TQvJSONDouble*>(value)->Value()).size());
        break;
    case jtMinKey:
    case jtMaxKey:
        size = 13;
        break;
    case jtDBPointer: {
        auto* ptr = static_cast<TQvJSONDBPointer*>(value);
        // The id is measured first, because TextLength below reads the size this call stores.
        TextCalcSize(ptr->GetId(), list);
        size = TextCalcSize(ptr->Ref(), list) + TextLength(ptr->GetId()) + 18;
        break;
    }
    case jtDecimal128:
        size = static_cast<int32_t>(static_cast<TQvJSONString*>(value)->GetValue().size()) + 21;
        break;
    default:
        throw Exception(FormatArgs, HxConsts::SInternalErrorInvalidValue, "TJSONTextWriter.CalcSize",
                        "Value.Tag", std::to_string(static_cast<int>(value->Tag())));
    }
    if (store) {
        value->SetSize(size);
        // Values without a path are measured but not listed.
        if (list != nullptr && !value->Path().empty())
            list->emplace_back(value->Path(), value);
    }
    return size;
}

} // namespace

int32_t TJSONTextWriter::CalcSize(TQvJSONValue* value, TSizeList* list, int32_t maxDepth) {
    // TextCalcSize recurses without a limit of its own, so the depth has to be checked before it
    // starts.
    CheckJSONTreeDepth(value, maxDepth);
    return TextCalcSize(value, list);
}

// ---------------------------------------------------------------------------
// TJSONSerializer

TJSONSerializer::~TJSONSerializer() = default;

void TJSONSerializer::ToText(const TQvJSONValue* value, std::string& text) {
    // Cleared before anything can throw, so the caller does not keep an old text after a failure.
    text.clear();
    CheckJSONTreeDepth(value, FMaxDepth);
    // The writer is kept between calls and its stream reused. One of another kind is replaced,
    // which is what makes the static_cast below valid.
    if (dynamic_cast<TJSONTextWriter*>(FWriter.get()) == nullptr)
        FWriter = std::make_unique<TJSONTextWriter>();
    auto* writer = static_cast<TJSONTextWriter*>(FWriter.get());
    writer->Clear();
    FCurrent = writer;
    // Lets WriteObject and WriteArray hand compact containers to their tape. Those calls cast the
    // current writer to TJSONTextWriter, so the flag may be set just while a text writer is
    // current.
    FCompactOut = true;
    WriteValue(value);
    FCompactOut = false;
    text = writer->GetAsString();
}

void TJSONSerializer::ToStream(const TQvJSONValue* value, TStream* stream) {
    // Checked before the first write, so a tree that is too deep leaves the stream untouched. An
    // error later on, such as a bad number text, can leave partial output there.
    CheckJSONTreeDepth(value, FMaxDepth);
    TJSONTextWriter writer(stream);
    FCurrent = &writer;
    FCompactOut = true;
    try {
        WriteValue(value);
    } catch (...) {
        // The writer lives on this function's stack, so the pointer to it must be dropped on the
        // error path as well as on the normal one.
        FCurrent = nullptr;
        FCompactOut = false;
        throw;
    }
    FCurrent = nullptr;
    FCompactOut = false;
}

void TJSONSerializer::WriteStringValue(const TQvJSONString* s, bool withLength, bool escape) {
    // A missing string is written as an empty one, so a name or a code part still has its place in
    // the output.
    if (s == nullptr) {
        FCurrent->WriteAnsiString(std::string(), withLength, escape);
        return;
    }
    if (s->StringType() == jsAnsiString)
        FCurrent->WriteAnsiString(s->GetAsAnsiString(), withLength, escape);
    else
        FCurrent->WriteWideString(s->GetAsWideString(), withLength, escape);
}

void TJSONSerializer::WriteObject(const TQvJSONObject* value) {
    TCustomJSONWriter* w = FCurrent;
    w->WriteObjectBegin(value->Size());
    TJSONTape* tape = FCompactOut ? value->Pairs().CompactTape() : nullptr;
    if (tape != nullptr) {
        // The tape writes all members, separators included, so just the brackets are left to do
        // here. It gets the serializer as well as the writer.
        tape->WriteMembers(value->Pairs(), *this, static_cast<TJSONTextWriter&>(*w));
        w->WriteObjectEnd();
        return;
    }
    bool first = true;
    for (const TQvJSONPair* pair : value->Pairs()) {
        if (!first)
            w->WriteValueSeparator();
        first = false;
        // Tag, name, value is the order of a BSON element, so the same loop serves the text and
        // the binary writer.
        w->WriteTag(pair->Value());
        // Names are escaped like every other string, so any name gives valid JSON.
        WriteStringValue(pair->Name(), false, true);
        w->WriteNameSeparator();
        WriteValue(pair->Value());
    }
    w->WriteObjectEnd();
}

void TJSONSerializer::WriteArray(const TQvJSONArray* value) {
    TCustomJSONWriter* w = FCurrent;
    w->WriteArrayBegin(value->Size());
    TJSONTape* tape = FCompactOut ? value->Elements().CompactTape() : nullptr;
    if (tape != nullptr) {
        tape->WriteMembers(value->Elements(), *this, static_cast<TJSONTextWriter&>(*w));
        w->WriteArrayEnd();
        return;
    }
    for (int32_t i = 0; i < value->Elements().Count(); ++i) {
        const TQvJSONValue* element = value->Elements()[i];
        if (i > 0)
            w->WriteValueSeparator();
        w->WriteTag(element);
        // BSON stores array elements under their index as a name, which is why each element
        // announces its position before its value.
        w->WriteIndex(i);
        WriteValue(element);
    }
    w->WriteArrayEnd();
}

// Recurses through WriteObject and WriteArray, and relies on the entry points having checked the
// depth. The writer calls for a compound value must keep their order, since each one continues the
// text left open by the one before.
void TJSONSerializer::WriteValue(const TQvJSONValue* value) {
    if (value == nullptr)
        return;
    TCustomJSONWriter* w = FCurrent;
    switch (value->Tag()) {
    case jtObject:
        WriteObject(static_cast<const TQvJSONObject*>(value));
        break;
    case jtArray:
        WriteArray(static_cast<const TQvJSONArray*>(value));
        break;
    case jtString:
        WriteStringValue(static_cast<const TQvJSONString*>(value), true, true);
        break;
    case jtNumber: {
        const auto* number = static_cast<const TQvJSONNumber*>(value);
        w->WriteNumber(number->GetValue(), number->NumberType());
        break;
    }
    case jtBoolean:
        w->WriteBoolean(static_cast<const TQvJSONBoolean*>(value)->Value());
        break;
    case jtNull:
        w->WriteNull();
        break;
    case jtObjectId:
        w->WriteObjectId(static_cast<const TQvJSONObjectId*>(value)->GetOid());
        break;
    case jtInt32:
        w->WriteInt32(static_cast<const TQvJSONInt32*>(value)->Value());
        break;
    case jtInt64:
        w->WriteInt64(static_cast<const TQvJSONInt64*>(value)->Value(), true);
        break;
    case jtDateTime:
        w->WriteDateTime(static_cast<const TQvJSONDateTime*>(value)->Value());
        break;
    case jtJavaCode:
        w->WriteJavaCodeBegin();
        WriteStringValue(static_cast<const TQvJSONJavaCode*>(value)->Code(), true, true);
        w->WriteJavaCodeEnd();
        break;
    case jtUndefined:
        w->WriteUndefined();
        break;
    case jtJavaScopeCode: {
        const auto* code = static_cast<const TQvJSONJavaScopeCode*>(value);
        // In text this sequence gives {"$code":"...","$scope":{...}}: the scope is written inside
        // the object that WriteJavaCodeBegin opened, so WriteJavaCodeEnd comes last.
        w->WriteJavaScopeCodeBegin(code->Size());
        w->WriteJavaCodeBegin();
        WriteStringValue(code->Code(), true, true);
        w->WriteValueSeparator();
        w->WriteScopeBegin();
        if (code->Scope() != nullptr)
            WriteObject(code->Scope());
        w->WriteScopeEnd();
        w->WriteJavaCodeEnd();
        break;
    }
    case jtRegex: {
        const auto* regex = static_cast<const TQvJSONRegex*>(value);
        w->WriteRegexBegin();
        WriteStringValue(regex->Pattern(), false, true);
        w->WriteRegexPatternEnd();
        w->WriteValueSeparator();
        w->WriteRegexOptionsBegin();
        // Just the binary writer sorts, so "xi" is stored as "ix" in BSON, while text output keeps
        // the letters in the order given.
        if (dynamic_cast<TJSONBinaryWriter*>(w) != nullptr && regex->Options() != nullptr) {
            // BSON keeps the option letters sorted, its canonical form; their order
            // means nothing.
            std::string options = regex->Options()->GetValue();
            // Only ASCII letters are sorted: sorting the bytes of a longer UTF-8
            // sequence would break it.
            if (std::all_of(options.begin(), options.end(),
                            [](char ch) { return static_cast<uint8_t>(ch) < 0x80; }))
                std::sort(options.begin(), options.end());
            w->WriteAnsiString(options, false, true);
        } else {
            WriteStringValue(regex->Options(), false, true);
        }
        w->WriteRegexEnd();
        break;
    }
    case jtTimestamp:
        w->WriteTimestamp(*static_cast<const TQvJSONTimestamp*>(value));
        break;
    case jtBinary: {
        const auto* bin = static_cast<const TQvJSONBinary*>(value);
        static const TBytes CEmpty;
        // Missing data is written as an empty binary, and a missing subtype as 0.
        w->WriteBinary(bin->Data() != nullptr ? bin->Data()->GetValue() : CEmpty,
                       static_cast<uint8_t>(bin->Subtype() != nullptr ? bin->Subtype()->Value() : 0));
        break;
    }
    case jtDouble:
        w->WriteDouble(static_cast<const TQvJSONDouble*>(value)->Value());
        break;
    case jtMinKey:
        w->WriteMinKey();
        break;
    case jtMaxKey:
        w->WriteMaxKey();
        break;
    case jtDBPointer: {
        const auto* ptr = static_cast<const TQvJSONDBPointer*>(value);
        w->WriteDBPointerBegin();
        WriteStringValue(ptr->Ref(), true, true);
        w->WriteValueSeparator();
        w->WriteDBPointerIdBegin();
        w->WriteObjectIdValue(ptr->GetId() != nullptr ? ptr->GetId()->GetOid() : TJSONOid{});
        w->WriteDBPointerEnd();
        break;
    }
    case jtDecimal128:
        w->WriteDecimal128(static_cast<const TQvJSONString*>(value)->GetValue());
        break;
    default:
        // A tag without a case writes nothing here, whereas TextCalcSize raises an error for a tag
        // it does not know.
        break;
    }
}

std::string TQvJSONValue::GetAsString() const {
    // A fresh serializer for each call means no state is shared between calls, and its default
    // nesting limit applies.
    TJSONSerializer serializer;
    return serializer.ToText(this);
}

} // namespace tessaly
