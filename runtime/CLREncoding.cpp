/*
 * Converts text between UTF-8 strings, UTF-16 strings and byte arrays in a chosen encoding.
 * TEncoding wraps a pair of iconv descriptors for one code page, with UTF-16 in host order on the
 * other side; the ANSI and code page classes delegate to it, while the UTF-8 and UTF-16 classes do
 * the work themselves. Conversion between two different encodings goes through UTF-16. The shared
 * instances and the code page cache live in GShared, which CLREncodingInitialize fills and
 * CLREncodingFinalize empties, and callers only borrow pointers to them. In the buffer methods
 * character positions start at 1 and byte positions at 0.
 */
#include "runtime/CLREncoding.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/QvStrFunctions.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace CLREncodingConsts;

// ---- code page names

namespace {

// One row of the table searched by CodePageToIconvName. Several numbers may share a name, as
// 50220, 50221 and 50222 do, so a name does not lead back to one number.
struct TCodePageName {
    uint32_t CodePage;
    const char* Name;
};

// Windows code page numbers and the names glibc's iconv knows them by.
constexpr TCodePageName kCodePageNames[] = {
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ISO-8859-6"},
    {737, "CP737"},
    {775, "CP775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {869, "IBM869"},
    {870, "IBM870"},
    {874, "CP874"},
    {875, "CP875"},
    {932, "CP932"},
    {936, "CP936"},
    {949, "CP949"},
    {950, "CP950"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20127, "ANSI_X3.4-1968"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {20932, "EUC-JP"},
    {20936, "GB2312"},
    {21025, "IBM1025"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

// The code pages whose characters may take more than one unit of their own kind.
constexpr uint32_t kNotSingleByte[] = {1200, 1201, 65000, 65001};

// UTF-16 in host order: char16_t buffers go to iconv without a copy.
constexpr const char* kHostUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

} // namespace

// Searches the table from the top and gives null for a number that is not listed;
// TEncoding::Create turns that null into an EEncodingError.
const char* CodePageToIconvName(uint32_t codePage) {
    for (const auto& row : kCodePageNames)
        if (row.CodePage == codePage)
            return row.Name;
    return nullptr;
}

// One iconv conversion descriptor. A descriptor holds shift state and must not be
// used by two threads at once: the first user borrows the cached one, a concurrent
// user opens its own for the call.
struct TEncoding::TIconv {
    // The names are kept so that a lease can open a second descriptor for the same conversion.
    std::string From;
    std::string To;
    // Held for the whole life of a lease, not just for one iconv call, since shift state carries
    // over from call to call.
    std::mutex Lock;
    // Owned and closed by the destructor, so it must be a descriptor that iconv_open really
    // returned; Create checks for -1 before building this object.
    iconv_t Cd;

    TIconv(std::string from, std::string to, iconv_t cd) : From(std::move(from)), To(std::move(to)), Cd(cd) {}
    ~TIconv() { iconv_close(Cd); }
};

namespace {

// Borrows the cached descriptor or, when another thread holds it, a fresh one.
class TIconvLease {
public:
    // The lock is only tried, so a lease never waits for another thread; the price of contention
    // is an extra iconv_open.
    template <class T> explicit TIconvLease(T& conv) : FLock(conv.Lock, std::try_to_lock) {
        if (FLock.owns_lock()) {
            FCd = conv.Cd;
            // Puts the cached descriptor back into its initial shift state, whatever the previous
            // user left in it. A freshly opened one starts there anyway.
            iconv(FCd, nullptr, nullptr, nullptr, nullptr);
        } else {
            // iconv_open takes the target first and the source second, the reverse of the order in
            // which TIconv stores them.
            FCd = iconv_open(conv.To.c_str(), conv.From.c_str());
            FOwned = true;
            // Throwing here leaves the lease unconstructed, so its destructor does not run and
            // never closes the invalid descriptor.
            if (FCd == reinterpret_cast<iconv_t>(-1))
                throw std::bad_alloc();
        }
    }
    ~TIconvLease() {
        // The cached descriptor stays open for the next user; only one opened by this lease is
        // closed.
        if (FOwned)
            iconv_close(FCd);
    }
    iconv_t Cd() const { return FCd; }

private:
    std::unique_lock<std::mutex> FLock;
    iconv_t FCd;
    bool FOwned = false;
};

// Runs one iconv step into `out`, growing it as needed. Returns false with errno set
// when iconv stops at an input sequence it cannot convert.
bool IconvStep(iconv_t cd, const char*& in, size_t& inLeft, std::string& out, size_t& used) {
    for (;;) {
        // `out` is a buffer whose size is its capacity, and `used` counts the bytes really
        // written. Below 16 free bytes it grows: with size 18 and 5 used, 13 are free, so it
        // becomes 68.
        if (out.size() - used < 16)
            out.resize(out.size() * 2 + 32);
        char* dst = out.data() + used;
        size_t outLeft = out.size() - used;
        char* inPtr = const_cast<char*>(in);
        // A null `in` asks iconv to write the sequence that returns to the initial shift state,
        // instead of converting input.
        const size_t r = iconv(cd, in ? &inPtr : nullptr, in ? &inLeft : nullptr, &dst, &outLeft);
        // Saved at once, before another library call can overwrite errno.
        const int err = errno;
        // iconv lowers outLeft even when it stops early, so the output produced before the stop is
        // counted and kept.
        used = out.size() - outLeft;
        // On failure this leaves `in` at the first sequence that was not converted, which is where
        // the caller puts its replacement.
        if (in)
            in = inPtr;
        if (r != static_cast<size_t>(-1))
            return true;
        // The buffer was too small, which is no input error. Both positions have advanced, so the
        // next round grows the buffer if needed and carries on from there.
        if (err == E2BIG)
            continue;
        errno = err;
        return false;
    }
}

} // namespace

TEncoding::TEncoding(uint32_t codePage, std::unique_ptr<TIconv> encoder, std::unique_ptr<TIconv> decoder)
    : FCodePage(codePage), FIsSingleByte(true), FEncoder(std::move(encoder)), FDecoder(std::move(decoder)) {
    for (uint32_t cp : kNotSingleByte)
        if (cp == codePage)
            FIsSingleByte = false;
}

TEncoding::~TEncoding() = default;

// Opens both directions up front, so a code page that iconv does not know raises here and not at
// the first conversion.
std::unique_ptr<TEncoding> TEncoding::Create(uint32_t codePage) {
    const char* name = CodePageToIconvName(codePage);
    if (name == nullptr)
        throw EEncodingError(FormatArgs, SCodePageNotSupported, codePage);
    iconv_t enc = iconv_open(name, kHostUtf16);
    if (enc == reinterpret_cast<iconv_t>(-1))
        throw EEncodingError(FormatArgs, SCodePageNotSupported, codePage);
    // Wrapped before the second iconv_open, so that a failure there still closes this descriptor.
    auto encoder = std::make_unique<TIconv>(kHostUtf16, name, enc);
    iconv_t dec = iconv_open(kHostUtf16, name);
    if (dec == reinterpret_cast<iconv_t>(-1))
        throw EEncodingError(FormatArgs, SCodePageNotSupported, codePage);
    auto decoder = std::make_unique<TIconv>(name, kHostUtf16, dec);
    return std::unique_ptr<TEncoding>(new TEncoding(codePage, std::move(encoder), std::move(decoder)));
}

TBytes TEncoding::GetBytes(std::u16string_view chars) const {
    if (chars.empty())
        return TBytes();
    TIconvLease lease(*FEncoder);
    // Two bytes for each UTF-16 unit plus a reserve is a first guess; IconvStep enlarges it where
    // the code page needs more.
    std::string out(chars.size() * 2 + 16, '\0');
    size_t used = 0;
    const char* in = reinterpret_cast<const char*>(chars.data());
    // iconv counts bytes, so the lengths here are twice the number of UTF-16 units.
    size_t inLeft = chars.size() * 2;
    static const char16_t kQuestion = u'?';
    // Each round converts as far as possible. False means that `in` stands at a unit needing a
    // replacement, true that all the input has been used up.
    while (!IconvStep(lease.Cd(), in, inLeft, out, used)) {
        // A character the code page cannot hold (or a lone surrogate) becomes "?",
        // converted through the same descriptor so that shift states and EBCDIC stay right.
        const char* q = reinterpret_cast<const char*>(&kQuestion);
        size_t qLeft = 2;
        IconvStep(lease.Cd(), q, qLeft, out, used);
        // The index of the failing unit, from the bytes left: with 3 units and inLeft at 4, (6 -
        // 4) / 2 gives 1.
        const size_t pos = (chars.size() * 2 - inLeft) / 2;
        const bool pair = pos + 1 < chars.size() && chars[pos] >= 0xD800 && chars[pos] <= 0xDBFF &&
                          chars[pos + 1] >= 0xDC00 && chars[pos + 1] <= 0xDFFF;
        // A valid surrogate pair is one character, so both its units are skipped and it yields one
        // "?" instead of two.
        const size_t skip = pair ? 4 : 2;
        in += skip;
        inLeft -= skip;
        if (inLeft == 0)
            break;
    }
    const char* none = nullptr;
    size_t zero = 0;
    // Stateful encodings such as ISO-2022-JP may need a closing escape sequence here; for
    // stateless ones this adds nothing.
    IconvStep(lease.Cd(), none, zero, out, used); // back to the initial shift state
    // Only the first `used` bytes are output; the rest of the buffer is spare room.
    return TBytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used));
}

// Converts charCount UTF-16 units from the 1-based charIndex and stores them from the 0-based
// byteIndex. The return value is the number of bytes stored.
int32_t TEncoding::GetBytes(std::u16string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                            int32_t byteIndex) const {
    if (bytes.empty() && charCount > 0)
        throw EEncodingError(SInvalidDestinationArray);
    if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size())
        throw EEncodingError(FormatArgs, SInvalidDestinationIndex, byteIndex);
    // The last character wanted is charIndex + charCount - 1. In a text of 5 units, index 2 with
    // count 4 ends at 5 and passes, while index 3 with count 4 ends at 6 and raises. The sum is
    // taken in 64 bits so that it cannot overflow.
    if (charCount < 0 || int64_t(charIndex) + charCount - 1 > static_cast<int64_t>(chars.size()))
        throw EEncodingError(FormatArgs, SInvalidCount, charCount);
    // Must come before the cast below, where an index of 0 would turn into a huge unsigned offset.
    if (charIndex < 1)
        throw EEncodingError(FormatArgs, SCharIndexOutOfBounds, charIndex);
    const TBytes encoded =
        GetBytes(chars.substr(static_cast<size_t>(charIndex - 1), static_cast<size_t>(charCount)));
    const size_t room = bytes.size() - static_cast<size_t>(byteIndex);
    // Bytes that do not fit are dropped without an error: with 10 bytes, byteIndex 8 and 5 encoded
    // bytes, 2 are stored and 2 is returned.
    const size_t n = encoded.size() < room ? encoded.size() : room;
    if (n > 0)
        std::memcpy(bytes.data() + byteIndex, encoded.data(), n);
    return static_cast<int32_t>(n);
}

// Decodes to UTF-16 and never fails on bad input. For UTF-8 the bytes 41 FF 42 give "A?B": the
// decoder stops at FF, one "?" is written, and decoding resumes at 42.
std::u16string TEncoding::GetString(const uint8_t* bytes, size_t count) const {
    if (count == 0)
        return std::u16string();
    TIconvLease lease(*FDecoder);
    std::string out(count * 2 + 16, '\0');
    size_t used = 0;
    const char* in = reinterpret_cast<const char*>(bytes);
    size_t inLeft = count;
    static const char16_t kQuestion = u'?';
    while (!IconvStep(lease.Cd(), in, inLeft, out, used)) {
        // An invalid or truncated byte sequence: one "?" per byte that starts nothing.
        if (out.size() - used < 2)
            out.resize(out.size() * 2 + 32);
        std::memcpy(out.data() + used, &kQuestion, 2);
        used += 2;
        ++in;
        --inLeft;
        // Restarts the decoder from its initial shift state, so that nothing of the failed
        // sequence affects the next byte.
        iconv(lease.Cd(), nullptr, nullptr, nullptr, nullptr);
        if (inLeft == 0)
            break;
    }
    std::u16string result(used / 2, u'\0');
    // Copied as bytes, since the buffer is a char array and must not be read through a char16_t
    // pointer.
    std::memcpy(result.data(), out.data(), result.size() * 2);
    return result;
}

// Finds how many leading bytes can be decoded without cutting a character at the end. For UTF-8
// the bytes 41 E2 82 give 1, because E2 82 still lacks its third byte. GetString would turn such a
// tail into "?" instead.
size_t TEncoding::CompleteLength(const uint8_t* bytes, size_t count) const {
    if (count == 0)
        return 0;
    TIconvLease lease(*FDecoder);
    // Only where the decoder stops matters; the decoded text goes to a scratch buffer.
    char scratch[4096];
    const char* in = reinterpret_cast<const char*>(bytes);
    size_t inLeft = count;
    while (inLeft > 0) {
        char* inPtr = const_cast<char*>(in);
        // The scratch buffer is reused from its start in each round, so E2BIG only means going
        // round again with the input already advanced.
        char* dst = scratch;
        size_t outLeft = sizeof scratch;
        const size_t r = iconv(lease.Cd(), &inPtr, &inLeft, &dst, &outLeft);
        const int err = errno;
        in = inPtr;
        // All the input was converted, so nothing is cut off and the full count is returned.
        if (r != static_cast<size_t>(-1))
            break;
        if (err == E2BIG)
            continue;
        // inLeft covers just the unfinished character here, so the difference is the length of the
        // complete part.
        if (err == EINVAL) // a character the end of the buffer cuts off
            return count - inLeft;
        // A byte that starts nothing decodes to "?" whatever follows: step over it.
        ++in;
        --inLeft;
        iconv(lease.Cd(), nullptr, nullptr, nullptr, nullptr);
    }
    return count;
}

// The index is checked even when count is zero or negative, and only then does such a count give
// an empty string. An index equal to the size is accepted, but leaves no bytes to read.
std::u16string TEncoding::GetString(const TBytes& bytes, int32_t index, int32_t count) const {
    if (index < 0 || static_cast<size_t>(index) > bytes.size())
        throw EEncodingError(FormatArgs, SInvalidDestinationIndex, index);
    if (count <= 0)
        return std::u16string();
    // In 10 bytes, index 8 with count 2 ends exactly at the end and passes, while count 3 raises.
    if (static_cast<size_t>(index) + static_cast<size_t>(count) > bytes.size())
        throw EEncodingError(FormatArgs, SInvalidCount, count);
    return GetString(bytes.data() + index, static_cast<size_t>(count));
}

// ---- range checks shared by the encodings

namespace {

// The caller's byte range must lie in the array: a broken range is an error, never a
// read past the end.
void CheckByteRange(const TBytes& b, int32_t index, int32_t count) {
    if (index < 0 || static_cast<size_t>(index) > b.size())
        throw EEncodingError(FormatArgs, SInvalidDestinationIndex, index);
    // The sign is tested first, since a negative count cast to size_t would no longer compare as
    // intended.
    if (count < 0 || static_cast<size_t>(index) + static_cast<size_t>(count) > b.size())
        throw EEncodingError(FormatArgs, SInvalidCount, count);
}

// Positions start at 1, so in a text of 4 characters index 4 with count 1 is the last valid range.
// A negative count is not caught here: callers return early for counts of zero or less.
void CheckCharRange(size_t length, int32_t charIndex, int32_t charCount) {
    if (charIndex < 1)
        throw EEncodingError(FormatArgs, SCharIndexOutOfBounds, charIndex);
    if (int64_t(charIndex) + charCount - 1 > static_cast<int64_t>(length))
        throw EEncodingError(FormatArgs, SInvalidCount, charCount);
}

// Demands room for the whole result, so these callers write everything or nothing, unlike
// TEncoding::GetBytes, which stores what fits.
void CheckRoom(const TBytes& b, int32_t byteIndex, int64_t needed) {
    if (byteIndex < 0 || int64_t(byteIndex) + needed > static_cast<int64_t>(b.size()))
        throw Exception(SInvalidBufferLength);
}

} // namespace

// ---- Encoding (abstract operations)

TBytes Encoding::GetBytes(const std::string&) {
    throw EAbstractError(SAbstractError);
}
int32_t Encoding::GetBytesToBuffer(const std::string&, int32_t, int32_t, TBytes&, int32_t) {
    throw EAbstractError(SAbstractError);
}
TBytes Encoding::GetBytesFromWide(const std::u16string&) {
    throw EAbstractError(SAbstractError);
}
int32_t Encoding::GetBytesFromWideToBuffer(const std::u16string&, int32_t, int32_t, TBytes&, int32_t) {
    throw EAbstractError(SAbstractError);
}
std::string Encoding::GetAnsiString(const TBytes&) {
    throw EAbstractError(SAbstractError);
}
std::string Encoding::GetAnsiStringRange(const TBytes&, int32_t, int32_t) {
    throw EAbstractError(SAbstractError);
}
std::u16string Encoding::GetWideString(const TBytes&) {
    throw EAbstractError(SAbstractError);
}
std::u16string Encoding::GetWideStringRange(const TBytes&, int32_t, int32_t) {
    throw EAbstractError(SAbstractError);
}

// Clamps instead of raising: for an array of 4 bytes, 10 becomes 4 and -1 becomes 0. The
// GetCompleteByteCount methods rely on this before they touch the data.
int32_t Encoding::CheckedCount(const TBytes& b, int32_t count) {
    if (count <= 0)
        return 0;
    return static_cast<size_t>(count) > b.size() ? static_cast<int32_t>(b.size()) : count;
}

// ---- UTF8Encoding

TBytes UTF8Encoding::GetBytes(const std::string& s) {
    // The strings are already UTF-8 by convention, so the bytes are copied as they are, without a
    // validity check.
    return TBytes(s.begin(), s.end());
}

// Index and count are in bytes of the UTF-8 string here, so a range may begin or end inside a
// multi-byte character. The other encodings decode first and count UTF-16 units.
int32_t UTF8Encoding::GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount,
                                       TBytes& bytes, int32_t byteIndex) {
    if (charCount <= 0)
        return 0;
    CheckCharRange(s.size(), charIndex, charCount);
    CheckRoom(bytes, byteIndex, charCount);
    std::memcpy(bytes.data() + byteIndex, s.data() + charIndex - 1, static_cast<size_t>(charCount));
    return charCount;
}

TBytes UTF8Encoding::GetBytesFromWide(const std::u16string& w) {
    const std::string s = EncodeUtf8(w);
    return TBytes(s.begin(), s.end());
}

// More lenient about the character range than the method above: an index below 1 means the start,
// and a range past the end is cut. With 5 units, index 4 and count 10, the offset is 3 and the
// last 2 units are encoded.
int32_t UTF8Encoding::GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                               TBytes& bytes, int32_t byteIndex) {
    const size_t start = charIndex < 1 ? 0 : static_cast<size_t>(charIndex - 1);
    std::u16string_view part;
    if (start < w.size() && charCount > 0)
        part = std::u16string_view(w).substr(start, static_cast<size_t>(charCount));
    const std::string s = EncodeUtf8(part);
    // The size is known only after encoding, so the room is checked here. The check also runs for
    // an empty result, so byteIndex must be valid even when nothing is written.
    CheckRoom(bytes, byteIndex, static_cast<int64_t>(s.size()));
    if (!s.empty())
        std::memcpy(bytes.data() + byteIndex, s.data(), s.size());
    return static_cast<int32_t>(s.size());
}

std::string UTF8Encoding::GetAnsiString(const TBytes& b) {
    return GetAnsiStringRange(b, 0, static_cast<int32_t>(b.size()));
}

std::string UTF8Encoding::GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) {
    // A count of zero returns before the range check, so the index is not examined then; a
    // negative count goes on and raises.
    if (count == 0)
        return std::string();
    CheckByteRange(b, index, count);
    return std::string(reinterpret_cast<const char*>(b.data()) + index, static_cast<size_t>(count));
}

std::u16string UTF8Encoding::GetWideString(const TBytes& b) {
    return GetWideStringRange(b, 0, static_cast<int32_t>(b.size()));
}

std::u16string UTF8Encoding::GetWideStringRange(const TBytes& b, int32_t index, int32_t count) {
    if (count == 0)
        return std::u16string();
    CheckByteRange(b, index, count);
    return DecodeUtf8(
        std::string_view(reinterpret_cast<const char*>(b.data()) + index, static_cast<size_t>(count)));
}

int32_t UTF8Encoding::GetCompleteByteCount(const TBytes& b, int32_t count) {
    // The clamp comes first, so that the tail search stays inside the array.
    count = CheckedCount(b, count);
    return count - Utf8IncompleteTailLength(b.data(), count);
}

// ---- UnicodeEncoding

TBytes UnicodeEncoding::GetBytes(const std::string& s) {
    return GetBytesFromWide(DecodeUtf8(s));
}

int32_t UnicodeEncoding::GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount,
                                          TBytes& bytes, int32_t byteIndex) {
    // Decoding comes before the range is applied, so charIndex and charCount refer to UTF-16 units
    // and not to the bytes of `s`.
    return GetBytesFromWideToBuffer(DecodeUtf8(s), charIndex, charCount, bytes, byteIndex);
}

TBytes UnicodeEncoding::GetBytesFromWide(const std::u16string& w) {
    TBytes out(w.size() * 2);
    // The buffer method counts characters from 1, hence the 1 here against the byte offset of 0.
    // An empty string makes it return early.
    GetBytesFromWideToBuffer(w, 1, static_cast<int32_t>(w.size()), out, 0);
    return out;
}

int32_t UnicodeEncoding::GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex,
                                                  int32_t charCount, TBytes& bytes, int32_t byteIndex) {
    if (charCount <= 0)
        return 0;
    CheckCharRange(w.size(), charIndex, charCount);
    // Every unit takes two bytes. Doubling in 64 bits keeps a large charCount from overflowing
    // before it is compared with the room.
    CheckRoom(bytes, byteIndex, 2 * int64_t(charCount));
    uint8_t* p = bytes.data() + byteIndex;
    for (int32_t i = 0; i < charCount; ++i) {
        const char16_t u = w[static_cast<size_t>(charIndex - 1 + i)];
        // The low byte goes first whatever the host's byte order: U+20AC is stored as AC 20.
        p[2 * i] = static_cast<uint8_t>(u & 0xFF);
        p[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    return 2 * charCount;
}

std::string UnicodeEncoding::GetAnsiString(const TBytes& b) {
    return EncodeUtf8(GetWideString(b));
}

std::string UnicodeEncoding::GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) {
    return EncodeUtf8(GetWideStringRange(b, index, count));
}

std::u16string UnicodeEncoding::GetWideString(const TBytes& b) {
    return GetWideStringRange(b, 0, static_cast<int32_t>(b.size()));
}

std::u16string UnicodeEncoding::GetWideStringRange(const TBytes& b, int32_t index, int32_t count) {
    if (count == 0)
        return std::u16string();
    CheckByteRange(b, index, count);
    // Integer division ignores an odd last byte: 5 bytes give 2 units.
    std::u16string out(static_cast<size_t>(count / 2), u'\0');
    const uint8_t* p = b.data() + index;
    // Units are put together from single bytes, so neither the host's byte order nor the alignment
    // of the data matters: AC 20 gives U+20AC.
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<char16_t>(p[2 * k] | (p[2 * k + 1] << 8));
    return out;
}

// ---- BigEndianUnicodeEncoding

int32_t BigEndianUnicodeEncoding::GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex,
                                                           int32_t charCount, TBytes& bytes,
                                                           int32_t byteIndex) {
    // The base class does the range and room checks and writes the low byte first. Swapping
    // afterwards touches just the n bytes written, so AC 20 becomes 20 AC and the rest of the
    // caller's buffer stays as it was.
    const int32_t n = UnicodeEncoding::GetBytesFromWideToBuffer(w, charIndex, charCount, bytes, byteIndex);
    if (n > 0)
        SwapWordBytes(bytes.data() + byteIndex, n);
    return n;
}

std::u16string BigEndianUnicodeEncoding::GetWideStringRange(const TBytes& b, int32_t index, int32_t count) {
    if (count == 0)
        return std::u16string();
    CheckByteRange(b, index, count);
    // The input is const, so the swap goes into a copy. Clearing the lowest bit rounds an odd
    // count down, 5 to 4, which drops the same byte that the base class would ignore.
    TBytes swapped(static_cast<size_t>(count & ~1));
    SwapWordBytesTo(b.data() + index, swapped.data(), static_cast<int32_t>(swapped.size()));
    // The copy holds only the requested range, so the index starts again at 0.
    return UnicodeEncoding::GetWideStringRange(swapped, 0, static_cast<int32_t>(swapped.size()));
}

// ---- ANSIEncoding / ASCIIEncoding

ANSIEncoding::ANSIEncoding() : FConverter(GetSystemAnsiEncoding()) {
    FIsSingleByte = FConverter->IsSingleByte();
}

TBytes ANSIEncoding::GetBytes(const std::string& s) {
    return FConverter->GetBytes(DecodeUtf8(s));
}

int32_t ANSIEncoding::GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount,
                                       TBytes& bytes, int32_t byteIndex) {
    if (charCount < 1)
        return 0;
    // The range counts UTF-16 units of the decoded text, and output that does not fit in `bytes`
    // is dropped by the converter.
    return FConverter->GetBytes(DecodeUtf8(s), charIndex, charCount, bytes, byteIndex);
}

// UTF-16 text goes through the 8-bit (UTF-8) form first, as the other 8-bit paths do.
TBytes ANSIEncoding::GetBytesFromWide(const std::u16string& w) {
    return GetBytes(EncodeUtf8(w));
}

int32_t ANSIEncoding::GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                               TBytes& bytes, int32_t byteIndex) {
    // GetBytesToBuffer decodes the UTF-8 form back to UTF-16 before it applies the range, so
    // charIndex still counts UTF-16 units.
    return GetBytesToBuffer(EncodeUtf8(w), charIndex, charCount, bytes, byteIndex);
}

std::string ANSIEncoding::GetAnsiString(const TBytes& b) {
    return GetAnsiStringRange(b, 0, static_cast<int32_t>(b.size()));
}

std::string ANSIEncoding::GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) {
    if (count == 0)
        return std::string();
    // The converter checks the range; it answers a negative count with an empty string, where
    // UTF8Encoding raises.
    return EncodeUtf8(FConverter->GetString(b, index, count));
}

std::u16string ANSIEncoding::GetWideString(const TBytes& b) {
    return DecodeUtf8(GetAnsiString(b));
}

std::u16string ANSIEncoding::GetWideStringRange(const TBytes& b, int32_t index, int32_t count) {
    return DecodeUtf8(GetAnsiStringRange(b, index, count));
}

// An oversized or negative count is clamped, so the converter never reads beyond the array.
int32_t ANSIEncoding::GetCompleteByteCount(const TBytes& b, int32_t count) {
    return static_cast<int32_t>(
        FConverter->CompleteLength(b.data(), static_cast<size_t>(CheckedCount(b, count))));
}

ASCIIEncoding::ASCIIEncoding() {
    FIsSingleByte = true;
}

// ---- CodePageEncoding

CodePageEncoding::CodePageEncoding(uint32_t codePage)
    : FCodePage(codePage), FConverter(TEncoding::Create(codePage)) {
    // Create has raised by now if the code page is unsupported, so the converter can be used
    // without a check.
    FIsSingleByte = FConverter->IsSingleByte();
}

TBytes CodePageEncoding::GetBytes(const std::string& s) {
    return GetBytesFromWide(DecodeUtf8(s));
}

int32_t CodePageEncoding::GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount,
                                           TBytes& bytes, int32_t byteIndex) {
    return GetBytesFromWideToBuffer(DecodeUtf8(s), charIndex, charCount, bytes, byteIndex);
}

TBytes CodePageEncoding::GetBytesFromWide(const std::u16string& w) {
    if (w.empty())
        return TBytes();
    return FConverter->GetBytes(w);
}

int32_t CodePageEncoding::GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex,
                                                   int32_t charCount, TBytes& bytes, int32_t byteIndex) {
    // Returns before the converter sees the arguments, so bad indexes raise no error when there is
    // nothing to convert.
    if (charCount < 1)
        return 0;
    return FConverter->GetBytes(w, charIndex, charCount, bytes, byteIndex);
}

std::string CodePageEncoding::GetAnsiString(const TBytes& b) {
    return EncodeUtf8(GetWideString(b));
}

std::string CodePageEncoding::GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) {
    return EncodeUtf8(GetWideStringRange(b, index, count));
}

std::u16string CodePageEncoding::GetWideString(const TBytes& b) {
    return GetWideStringRange(b, 0, static_cast<int32_t>(b.size()));
}

std::u16string CodePageEncoding::GetWideStringRange(const TBytes& b, int32_t index, int32_t count) {
    // Zero and negative counts both give an empty string, and the index is not checked in that
    // case.
    if (count < 1)
        return std::u16string();
    return FConverter->GetString(b, index, count);
}

// ---- the locale's ANSI code page

namespace {

// Built on first use from the locale; freed with the shared encodings.
TUnitObject<TEncoding> GAnsiEncoding{"The system ANSI encoding", "CLREncoding"};

} // namespace

// The returned pointer is borrowed: GAnsiEncoding keeps the object, which must not be used after
// FreeSystemAnsiEncoding.
TEncoding* GetSystemAnsiEncoding() {
    return &GAnsiEncoding.GetOrStart(
        [] { return TEncoding::Create(static_cast<uint32_t>(GetSystemAnsiCodePage())); });
}

void FreeSystemAnsiEncoding() {
    GAnsiEncoding.Stop();
}

std::string AnsiToUtf8(const std::string& s) {
    if (s.empty())
        return std::string();
    return EncodeUtf8(
        GetSystemAnsiEncoding()->GetString(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Goes through UTF-16, so a character the ANSI code page lacks comes back as "?" and is lost for a
// later AnsiToUtf8.
std::string Utf8ToAnsi(const std::string& s) {
    if (s.empty())
        return std::string();
    const TBytes b = GetSystemAnsiEncoding()->GetBytes(DecodeUtf8(s));
    return std::string(b.begin(), b.end());
}

// ---- shared instances and the code-page cache

namespace {

// Everything handed out by the static accessors of Encoding, kept together so that it starts and
// stops as one object.
struct TSharedEncodings {
    std::unique_ptr<ASCIIEncoding> Ascii;
    std::unique_ptr<UnicodeEncoding> Unicode;
    std::unique_ptr<BigEndianUnicodeEncoding> BigEndianUnicode;
    std::unique_ptr<UTF8Encoding> Utf8;
    std::unique_ptr<ANSIEncoding> Ansi;
    // Two threads may ask for new code pages at once: search and insert under one lock.
    std::mutex CacheLock;
    // Entries are held by pointer, so the encodings already handed out keep their addresses when
    // the vector grows. They are never removed one by one.
    std::vector<std::unique_ptr<CodePageEncoding>> Cache;
};

// Filled by CLREncodingInitialize; the accessors below return pointers into it, which are valid
// until CLREncodingFinalize.
TUnitObject<TSharedEncodings> GShared{"The shared encodings", "CLREncoding"};

} // namespace

Encoding* Encoding::UTF8() {
    return GShared.Get().Utf8.get();
}
Encoding* Encoding::Unicode() {
    return GShared.Get().Unicode.get();
}
Encoding* Encoding::BigEndianUnicode() {
    return GShared.Get().BigEndianUnicode.get();
}
Encoding* Encoding::ASCII() {
    return GShared.Get().Ascii.get();
}
Encoding* Encoding::ANSI() {
    return GShared.Get().Ansi.get();
}

// Tries the four fixed encodings, then the system code page, and only then the cache. Repeated
// calls for one number therefore give the same object, which lets ConvertRange compare encodings
// by pointer.
Encoding* Encoding::GetEncoding(uint32_t codePage) {
    switch (codePage) {
    case 1200:
        return Unicode();
    case 1201:
        return BigEndianUnicode();
    case 20127:
        return ASCII();
    case 65001:
        return UTF8();
    default:
        break;
    }
    if (codePage == DefaultSystemCodePage())
        return ANSI();
    TSharedEncodings& shared = GShared.Get();
    // The lock also covers the construction below, so two threads asking for the same new code
    // page get one entry and not two.
    std::lock_guard<std::mutex> guard(shared.CacheLock);
    for (const auto& e : shared.Cache)
        if (e->CodePage() == codePage)
            return e.get();
    // The encoding is built before push_back is entered, so an unsupported code page raises and
    // leaves the cache as it was.
    shared.Cache.push_back(std::make_unique<CodePageEncoding>(codePage));
    return shared.Cache.back().get();
}

int32_t Encoding::CachedCodePageCount() {
    // Find is used here because the count may be asked for when no shared encodings exist; the
    // answer is then 0.
    TSharedEncodings* shared = GShared.Find();
    if (shared == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(shared->CacheLock);
    return static_cast<int32_t>(shared->Cache.size());
}

TBytes Encoding::Convert(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes) {
    return ConvertRange(srcEncoding, dstEncoding, bytes, 0, static_cast<int32_t>(bytes.size()));
}

TBytes Encoding::ConvertRange(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes,
                              int32_t index, int32_t count) {
    // With the same object on both sides the bytes are copied unchanged, so even invalid sequences
    // survive, while a round trip through UTF-16 could replace them.
    if (srcEncoding == dstEncoding) {
        if (count == 0)
            return TBytes();
        CheckByteRange(bytes, index, count);
        return TBytes(bytes.begin() + index, bytes.begin() + index + count);
    }
    // UTF-16 is the common form between any two encodings: the UTF-8 byte 41 is read as U+0041 and
    // written by UnicodeEncoding as 41 00.
    return dstEncoding->GetBytesFromWide(srcEncoding->GetWideStringRange(bytes, index, count));
}

void CLREncodingInitialize() {
    auto shared = std::make_unique<TSharedEncodings>();
    shared->Ascii = std::make_unique<ASCIIEncoding>();
    shared->Unicode = std::make_unique<UnicodeEncoding>();
    shared->BigEndianUnicode = std::make_unique<BigEndianUnicodeEncoding>();
    shared->Utf8 = std::make_unique<UTF8Encoding>();
    // The constructor calls GetSystemAnsiEncoding, so the converter for the locale's code page is
    // built at this point.
    shared->Ansi = std::make_unique<ANSIEncoding>();
    // Published last, once all five members are set, so no accessor can meet a half-filled set. If
    // a constructor above raises, the local pointer frees what was built.
    GShared.Start(std::move(shared));
}

void CLREncodingFinalize() {
    // The shared set goes first, because its ANSIEncoding uses the converter that the next call
    // frees.
    GShared.Stop();
    FreeSystemAnsiEncoding();
}

// The count is clamped before the decoder runs. A result smaller than the clamped count means that
// the array ends inside a character, whose first bytes should be kept until more data arrives.
int32_t CodePageEncoding::GetCompleteByteCount(const TBytes& b, int32_t count) {
    return static_cast<int32_t>(
        FConverter->CompleteLength(b.data(), static_cast<size_t>(CheckedCount(b, count))));
}

} // namespace tessaly
