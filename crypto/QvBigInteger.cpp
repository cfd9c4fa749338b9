// TBigInteger: representation, construction, conversions, comparisons and bits.
// The arithmetic is in QvBigIntegerArith.cpp.

#include "crypto/QvBigInteger.h"

#include <algorithm>
#include <bit>

#include "crypto/QvBigIntegerCache.h"

#include "runtime/HxConsts.h"

namespace tessaly {

using namespace BigLimbs;

namespace {

constexpr uint32_t AllOnes = 0xFFFFFFFFu;
constexpr char RadixDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Word i of a limb array that holds it.
inline uint32_t WordOf(const TLimbs& limbs, size_t i) {
    return static_cast<uint32_t>(limbs[i >> 1] >> ((i & 1) * 32));
}

// Rounds up, so an odd number of words still gets its last limb: 3 words take 2 limbs.
inline size_t LimbsForWords(size_t words) {
    return (words + 1) / 2;
}

// Character value as a digit: 0-9, then A-Z in either case as 10-35.
inline uint32_t DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint32_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'z')
        return static_cast<uint32_t>(c - 'a' + 10);
    // Not a digit. The value lies far above 35, so for radixes up to 36 the below-radix test in
    // CreateFromString refuses the character.
    return 9999999;
}

// The largest power of `radix` that fits a limb, and its exponent.
void RadixChunk(uint64_t radix, uint64_t& power, int& digits) {
    power = radix;
    digits = 1;
    // Testing against the quotient before multiplying keeps the product within 64 bits. Radix 10
    // ends at 10^19 with 19 digits, radix 16 at 2^60 with 15. The radix must be at least 2, since
    // a power of 1 would never grow and the loop would not end; the digit check in
    // CreateFromString and the range check in ToStringRadix see to that.
    while (power <= UINT64_MAX / radix) {
        power *= radix;
        ++digits;
    }
}

// acc = acc * mul + add over a limb array that has room for the carry.
void MulAddLimb(TLimbs& acc, size_t& used, uint64_t mul, uint64_t add) {
    // The limbs are multiplied in place, and used counts only the limbs filled so far. A carry out
    // of the top becomes a new top limb, so the caller must have sized acc for the final value.
    TLimb carry = Mul1(acc.data(), acc.data(), used, mul);
    if (carry != 0)
        acc[used++] = carry;
    if (add != 0) {
        // An accumulator that is still zero has no limbs, so it needs one for the addend to land
        // in. A zero addend leaves it empty, which still means zero.
        if (used == 0)
            acc[used++] = 0;
        if (Add1(acc.data(), acc.data(), used, add) != 0)
            acc[used++] = 1;
    }
}

} // namespace

// ---- construction and copying

TBigInteger::TBigInteger(const TBigInteger& source)
    : TPersistent(), FLimbs(source.FLimbs), FDataLength(source.FDataLength) {}

// The cache belongs to the words, so a move takes it along; a copy starts without.
TBigInteger::TBigInteger(TBigInteger&& source) noexcept
    : TPersistent(), FLimbs(std::move(source.FLimbs)), FDataLength(source.FDataLength),
      FCache(source.FCache.exchange(nullptr, std::memory_order_acq_rel)) {
    // The source becomes the empty value, which reads as zero and can be assigned again.
    source.FDataLength = 0;
}

TBigInteger::~TBigInteger() {
    DropCache();
}

TBigInteger& TBigInteger::operator=(const TBigInteger& source) {
    if (this != &source) {
        // The cached reduction data were computed from the old words and would give wrong residues
        // with the new ones.
        DropCache();
        FLimbs = source.FLimbs;
        FDataLength = source.FDataLength;
    }
    return *this;
}

TBigInteger& TBigInteger::operator=(TBigInteger&& source) noexcept {
    if (this != &source) {
        DropCache();
        // The swap trades the arrays without copying words. The source then holds the old ones
        // until it is cleared below.
        FLimbs.swap(source.FLimbs);
        FDataLength = source.FDataLength;
        FCache.store(source.FCache.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
        source.FDataLength = 0;
        source.FLimbs.clear();
    }
    return *this;
}

TBigIntegerCache& TBigInteger::Cache() const {
    // The acquire load pairs with the publishing exchange below, so a thread that sees the pointer
    // also sees the finished block behind it.
    if (TBigIntegerCache* cache = FCache.load(std::memory_order_acquire))
        return *cache;
    // Two threads may both make one: the first published wins, the other is freed.
    auto made = std::make_unique<TBigIntegerCache>();
    TBigIntegerCache* expected = nullptr;
    if (FCache.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
        return *made.release();
    // The failed exchange has loaded the winning pointer into expected, so both threads go on with
    // the same block.
    return *expected;
}

void TBigInteger::DropCache() {
    // Taking the pointer out in one atomic step leaves no dangling pointer in the field; deleting
    // null does nothing.
    delete FCache.exchange(nullptr, std::memory_order_acq_rel);
}

void TBigInteger::Assign(const TPersistent* source) {
    // A null source or one of another type fails the cast and goes to the base class.
    // Self-assignment is caught in operator=.
    if (const auto* other = dynamic_cast<const TBigInteger*>(source)) {
        *this = *other;
        return;
    }
    TPersistent::Assign(source);
}

// The top bit of the last limb is read as the sign, so a caller with an unsigned number must leave
// a zero bit above it, as CreateFromMagnitude does.
TBigInteger TBigInteger::FromTwosComplement(TLimbs limbs) {
    TBigInteger r;
    r.FLimbs = std::move(limbs);
    r.Canonicalize();
    return r;
}

void TBigInteger::Canonicalize() {
    if (FLimbs.empty()) {
        FLimbs.assign(1, 0);
        FDataLength = 1;
        return;
    }
    const bool negative = (FLimbs.back() >> 63) != 0;
    const uint32_t sign = negative ? AllOnes : 0;
    // h walks down to the highest word that differs from the sign word; the words above it only
    // repeat the sign.
    ptrdiff_t h = static_cast<ptrdiff_t>(2 * FLimbs.size()) - 1;
    while (h >= 0 && WordOf(FLimbs, static_cast<size_t>(h)) == sign)
        --h;
    // 5 has h = 0 and uses one word. -2^32 is [00000000, FFFFFFFF], so h = 0 as well, but its word
    // there is zero; the all-ones word above must then count as used, which gives n = 2.
    int32_t n;
    if (h < 0)
        n = 1; // zero, or -1 as the single word FFFFFFFF
    else if (negative && WordOf(FLimbs, static_cast<size_t>(h)) == 0)
        n = static_cast<int32_t>(h) + 2; // the all-ones word above becomes the top word
    else
        n = static_cast<int32_t>(h) + 1;
    // The n + 1 leaves room for the sign word, and rounding up to whole limbs adds the padding.
    // For -2^32, n = 2 needs three words, so a second limb is appended, filled with ones to match
    // the sign. Words cut off here equal the sign word, so the value stays the same.
    FLimbs.resize(LimbsForWords(static_cast<size_t>(n) + 1), negative ? ~TLimb(0) : 0);
    FDataLength = n;
}

TBigInteger TBigInteger::CreateFromMagnitude(TLimbs magnitude, bool negative) {
    const size_t n = Normalized(magnitude.data(), magnitude.size());
    // The extra zero limb keeps the top bit clear. Without it a magnitude such as 2^63 would be
    // taken for a negative number by FromTwosComplement.
    magnitude.resize(n + 1, 0);
    if (negative && n != 0) {
        // Negation in two's complement: invert every bit, then add one. The spare limb turns to
        // all ones and so carries the sign.
        for (TLimb& x : magnitude)
            x = ~x;
        Add1(magnitude.data(), magnitude.data(), magnitude.size(), 1);
    }
    return FromTwosComplement(std::move(magnitude));
}

TBigInteger TBigInteger::CreateFromInt64(int64_t value) {
    return CreateFromInt64Ex(value, false);
}

TBigInteger TBigInteger::CreateFromInt64Ex(int64_t value, bool isUnsigned) {
    const bool negative = value < 0 && !isUnsigned;
    // The cast comes before the negation because negating -2^63 as a signed number would overflow.
    const uint64_t bits = static_cast<uint64_t>(value);
    // 0 - bits is the two's complement negation; -2^63 reads as 2^63.
    return CreateFromMagnitude(TLimbs{negative ? 0 - bits : bits}, negative);
}

TBigInteger TBigInteger::CreateCopy(const TBigInteger& source) {
    return TBigInteger(source);
}

TBigInteger TBigInteger::CreateFromString(std::string_view text, int32_t radix) {
    size_t first = 0;
    size_t last = text.size();
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // pass as blanks.
    while (first < last && static_cast<unsigned char>(text[first]) <= 32)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32)
        --last;
    // Nothing to read is no number, not zero.
    if (first == last)
        throw EHxError(seInvalidInputArgs);
    // Blanks are skipped only outside the sign, so "- 5" fails the digit check.
    const bool negative = text[first] == '-';
    if (negative)
        ++first;
    // Leading zeros add nothing and would inflate the buffer estimate. A text of zeros alone
    // leaves no digits, which stands for zero below.
    while (first < last && text[first] == '0')
        ++first;
    const std::string_view digits = text.substr(first, last - first);

    // Every digit must lie below the radix. The radix itself is not range-checked
    // beyond that: a radix of 1 or less accepts no digit, one above 36 every digit.
    // The text may be a private key: it is read in place, never copied.
    for (const char c : digits) {
        // The radix test comes first so that a negative radix is not cast to a huge unsigned one.
        if (radix < 1 || DigitValue(c) >= static_cast<uint32_t>(radix))
            throw EHxError(seInvalidInputArgs);
    }

    TLimbs acc;
    size_t used = 0;
    if (!digits.empty()) {
        uint64_t power;
        int chunk;
        RadixChunk(static_cast<uint64_t>(radix), power, chunk);
        // The bit width is an upper bound on the bits one digit adds, 4 for radix 10. Twenty
        // decimal digits thus reserve 80 / 64 + 2 = 3 limbs, where the value itself needs at most
        // 2, so MulAddLimb has its room for carries.
        const size_t bitsPerDigit = static_cast<size_t>(std::bit_width(static_cast<uint32_t>(radix)));
        acc.assign(digits.size() * bitsPerDigit / 64 + 2, 0);
        size_t pos = 0;
        while (pos < digits.size()) {
            // Only the last chunk can be short. With 25 decimal digits the first pass takes 19 and
            // the second 6, and the second then multiplies by 10^6 instead of 10^19.
            const size_t take = std::min(static_cast<size_t>(chunk), digits.size() - pos);
            uint64_t value = 0;
            uint64_t scale = 1;
            for (size_t i = 0; i < take; ++i) {
                value = value * static_cast<uint64_t>(radix) + DigitValue(digits[pos + i]);
                scale *= static_cast<uint64_t>(radix);
            }
            MulAddLimb(acc, used, take == static_cast<size_t>(chunk) ? power : scale, value);
            pos += take;
        }
    }
    acc.resize(used);
    // Both "-0" and a lone "-" end up here, since neither leaves a non-zero magnitude to negate.
    if (negative && Normalized(acc.data(), acc.size()) == 0)
        throw EHxError(seNegativeUnderflow);
    return CreateFromMagnitude(std::move(acc), negative);
}

TBigInteger TBigInteger::CreateFromBytes(const TBytes& data) {
    return CreateFromBytesRange(data, 0, static_cast<int32_t>(data.size()));
}

TBigInteger TBigInteger::CreateFromBytesRange(const TBytes& data, int32_t offset, int32_t count) {
    // Negative positions would read before the array: refused like a range past its end.
    if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(data.size()))
        throw EHxError(seInvalidInputArgs);
    TLimbs limbs((static_cast<size_t>(count) + 7) / 8, 0);
    const uint8_t* end = data.data() + offset + count;
    // Walks back from the last byte, the least significant one. The bytes 01 00 put 0 at bit 0 and
    // 1 at bit 8, giving 256. A count of 0 leaves no limbs, which CreateFromMagnitude turns into
    // zero.
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
        limbs[i / 8] |= static_cast<TLimb>(end[-1 - static_cast<ptrdiff_t>(i)]) << (8 * (i % 8));
    return CreateFromMagnitude(std::move(limbs), false);
}

TBigInteger TBigInteger::CreateFromWords(const TLongWordArr& words) {
    TLimbs limbs(LimbsForWords(words.size()), 0);
    const size_t n = words.size();
    // Reads the words from the end, because the input has its top word first: {1, 0} gives 2^32.
    for (size_t k = 0; k < n; ++k)
        limbs[k / 2] |= static_cast<TLimb>(words[n - 1 - k]) << ((k & 1) * 32);
    return CreateFromMagnitude(std::move(limbs), false);
}

TBigInteger TBigInteger::CreateFromBCD(const TBcd& value) {
    // The record holds 64 digits at most; a larger precision would read past them.
    if (value.Precision > TBcd::MaxDigits)
        throw EHxError(seInvalidInputArgs);
    constexpr int ChunkDigits = 18; // 10^18 < 2^63
    // Nineteen decimal digits fit one limb, as 10^19 is below 2^64. The full 64 digits get 64 / 19
    // + 2 = 5 limbs, one more than 10^64 needs.
    TLimbs acc(value.Precision / 19 + 2, 0);
    size_t used = 0;
    for (int pos = 0; pos < value.Precision;) {
        const int take = std::min(ChunkDigits, value.Precision - pos);
        uint64_t chunk = 0;
        uint64_t scale = 1;
        for (int i = 0; i < take; ++i) {
            // A nibble above 9 is not refused: it enters with its value, as it always has.
            chunk = chunk * 10 + value.Digit(pos + i);
            scale *= 10;
        }
        MulAddLimb(acc, used, scale, chunk);
        pos += take;
    }
    acc.resize(used);
    return CreateFromMagnitude(std::move(acc), false);
}

// ---- representation

uint32_t TBigInteger::Data(int32_t index) const {
    // Positions below word 0 read as zero whatever the sign, unlike those past the array.
    if (index < 0)
        return 0;
    if (index >= ArrayLength())
        return IsNegative() ? AllOnes : 0;
    return WordOf(FLimbs, static_cast<size_t>(index));
}

TBigInteger::TLimbs TBigInteger::Magnitude() const {
    if (FDataLength == 0)
        return {};
    TLimbs m;
    if (IsNegative()) {
        // The whole array is inverted, sign words included, so that these turn to zero and drop
        // out at the end. -2^32 is [0, FFFFFFFF] with ones above; inverting gives [FFFFFFFF, 0],
        // and adding one gives [0, 1], which is 2^32.
        m.assign(FLimbs.begin(), FLimbs.end());
        for (TLimb& x : m)
            x = ~x;
        Add1(m.data(), m.data(), m.size(), 1);
    } else {
        m.assign(FLimbs.begin(), FLimbs.begin() + static_cast<ptrdiff_t>(LimbsForWords(FDataLength)));
    }
    m.resize(Normalized(m.data(), m.size()));
    return m;
}

TBigInteger::TLimbs TBigInteger::UsedPattern() const {
    TLimbs p(FLimbs.begin(), FLimbs.begin() + static_cast<ptrdiff_t>(LimbsForWords(FDataLength)));
    // For -1 the mask leaves FFFFFFFF instead of a full limb of ones. An empty value has an even
    // length, so back() is not reached without a limb.
    if ((FDataLength & 1) != 0)
        p.back() &= 0xFFFFFFFFull; // the sign word shares the last limb
    p.resize(Normalized(p.data(), p.size()));
    return p;
}

void TBigInteger::SetZero() {
    DropCache();
    // One limb holds both the zero word and its sign word.
    FLimbs.assign(1, 0);
    FDataLength = 1;
}

void TBigInteger::Normalize() {
    if (IsNegative())
        return;
    // One word is kept for zero. The array is not shortened: the dropped words are zero and serve
    // as sign words. The value is the same, so the cache can stay.
    while (FDataLength > 1 && WordOf(FLimbs, static_cast<size_t>(FDataLength - 1)) == 0)
        --FDataLength;
}

// ---- tests and comparisons

bool TBigInteger::IsNegative() const {
    // The sign is read above the used words, not from their top bit. 2^32 - 1 and -1 both have the
    // single used word FFFFFFFF and differ only in the word after it. The length test comes first
    // so that an empty array is not read.
    return FDataLength < ArrayLength() && WordOf(FLimbs, static_cast<size_t>(FDataLength)) == AllOnes;
}

bool TBigInteger::IsZeroOrNegative() const {
    return IsNegative() || FDataLength == 0 || (FDataLength == 1 && WordOf(FLimbs, 0) == 0);
}

bool TBigInteger::IsEqual(const TBigInteger* value) const {
    if (value == nullptr)
        return false;
    if (IsNegative() != value->IsNegative() || FDataLength != value->FDataLength)
        return false;
    // The limbs cover the used words; a shared top limb also holds the sign words, equal here.
    return Compare(FLimbs.data(), value->FLimbs.data(), LimbsForWords(FDataLength)) == 0;
}

int TBigInteger::CompareTo(const TBigInteger& value) const {
    const bool negative = IsNegative();
    if (negative != value.IsNegative())
        return negative ? -1 : 1;
    if (FDataLength != value.FDataLength) {
        // Canonical forms: among non-negative values the longer is greater, among
        // negative ones the longer is smaller.
        const bool longer = FDataLength > value.FDataLength;
        // -2^32 has two words and -1 has one: longer and negative are both true, so the result is
        // -1.
        return longer != negative ? 1 : -1;
    }
    // With equal sign and length, comparing the raw patterns is enough for negative values too: -1
    // is FFFFFFFF and -2 is FFFFFFFE, in the right order.
    return Compare(FLimbs.data(), value.FLimbs.data(), LimbsForWords(FDataLength));
}

// ---- bits

void TBigInteger::SetBit(uint32_t index) {
    DropCache();
    const size_t word = index >> 5;
    const TLimb mask = TLimb(1) << (index & 63);
    if (IsNegative()) {
        // Two's complement: the bits above the used words are set already.
        if (word >= static_cast<size_t>(FDataLength))
            return;
        // Setting a bit can leave a shorter canonical form. -2^32 is [00000000, FFFFFFFF]; with
        // bit 0 set it is [00000001] under sign words, one used word, so Canonicalize must run
        // again.
        FLimbs[index >> 6] |= mask;
        Canonicalize();
        return;
    }
    // Room is needed for the word itself and a sign word above it. Bit 32 lies in word 1, so three
    // words are asked for, which makes two limbs.
    if (ArrayLength() < static_cast<int64_t>(word) + 2)
        FLimbs.resize(LimbsForWords(word + 2), 0);
    FLimbs[index >> 6] |= mask;
    // The words between the old top and the new one were sign words, already zero, so only the
    // length has to move.
    if (static_cast<size_t>(FDataLength) <= word)
        FDataLength = static_cast<int32_t>(word + 1);
}

bool TBigInteger::TestBit(uint32_t index) const {
    const size_t word = index >> 5;
    if (word >= static_cast<size_t>(FDataLength))
        return false;
    return ((FLimbs[index >> 6] >> (index & 63)) & 1) != 0;
}

int32_t TBigInteger::BitCount() const {
    if (FDataLength == 0)
        return 0;
    // Raises before any counting, and GetBytesPadded and GetBytesLE rely on this to refuse
    // negative values.
    if (IsNegative())
        throw EHxError(seNegativeUnderflow);
    const uint32_t top = WordOf(FLimbs, static_cast<size_t>(FDataLength - 1));
    if (top == 0)
        return 0; // zero: canonical forms have no other zero top word
    // 2^32 has two words with a top word of 1, so it counts 32 + 1 = 33 bits.
    return 32 * (FDataLength - 1) + static_cast<int32_t>(std::bit_width(top));
}

// ---- conversions

std::string TBigInteger::ToStringRadix(int32_t radix) const {
    if (radix < 2 || radix > 36)
        throw EHxError(seInvalidBigIntegerRadix);
    // The empty value gives an empty text, while a real zero gives "0".
    if (FDataLength == 0)
        return {};
    // The loop below divides this array in place, so it has to be a copy.
    TLimbs m = Magnitude();
    if (m.empty())
        return "0";
    uint64_t power;
    int chunk;
    RadixChunk(static_cast<uint64_t>(radix), power, chunk);
    // Room for every digit up front, so no growth leaves a copy of them behind.
    std::string text;
    // Rounded down here, so the digit count is overestimated: radix 10 counts 3 bits per digit and
    // reserves 64 / 3 + 2 = 23 characters for one limb, which has at most 20 digits and a sign.
    const size_t minBitsPerDigit = static_cast<size_t>(std::bit_width(static_cast<uint32_t>(radix))) - 1;
    text.reserve(m.size() * 64 / minBitsPerDigit + 2);
    size_t n = m.size();
    while (n > 0) {
        // Each division splits off the lowest chunk of digits. 10^19 + 5 in radix 10 leaves
        // remainder 5 and quotient 1: the first pass writes 5 and eighteen zeros, the second only
        // the 1.
        uint64_t rem = DivRem1(m.data(), m.data(), n, power);
        n = Normalized(m.data(), n);
        // Inner chunks keep their leading zeros; the top one stops at its last digit.
        for (int i = 0; i < chunk && (n > 0 || rem != 0); ++i) {
            text += RadixDigits[rem % static_cast<uint64_t>(radix)];
            rem /= static_cast<uint64_t>(radix);
        }
    }
    // The digits were collected lowest first, so the sign goes last and the reversal brings it to
    // the front.
    if (IsNegative())
        text += '-';
    std::reverse(text.begin(), text.end());
    return text;
}

int64_t TBigInteger::ToInt64() const {
    if (FDataLength == 0)
        return 0;
    // A one-word value shares this limb with its sign word, so -5 comes out sign-extended. Larger
    // values lose their high bits: 2^63 reads as the smallest Int64.
    return static_cast<int64_t>(FLimbs[0]);
}

int32_t TBigInteger::ToInteger() const {
    if (FDataLength == 0)
        return 0;
    return static_cast<int32_t>(WordOf(FLimbs, 0));
}

TBytes TBigInteger::GetBytesPadded(int32_t len) const {
    if (len < 1 && len != -1)
        throw EHxError(seInvalidInputArgs);
    // Comes before the length checks below because it raises for a negative value, which has no
    // unsigned byte form.
    const int32_t bits = BitCount();
    if (bits == 0)
        return TBytes(len == -1 ? 1 : static_cast<size_t>(len), 0);
    const int32_t count = (bits + 7) / 8;
    if (len == -1)
        len = count;
    // A value too long for the requested width is refused, not cut.
    if (len < count)
        throw EHxError(seInvalidInputArgs);
    TBytes out(static_cast<size_t>(len), 0);
    // Fills from the end, so the padding stays in front: 65537 has 17 bits and 3 bytes, and with
    // len 5 it gives 00 00 01 00 01.
    for (int32_t i = 0; i < count; ++i)
        out[static_cast<size_t>(len - 1 - i)] = static_cast<uint8_t>(FLimbs[i / 8] >> (8 * (i % 8)));
    return out;
}

TBytes TBigInteger::GetBytesLE() const {
    const int32_t bits = BitCount();
    if (bits == 0)
        return TBytes(1, 0);
    TBytes out(static_cast<size_t>((bits + 7) / 8));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(FLimbs[i / 8] >> (8 * (i % 8)));
    return out;
}

// The sign word is left out, so -1 and 2^32 - 1 give the same array; a caller that needs the sign
// must ask IsNegative.
TLongWordArr TBigInteger::GetWords() const {
    TLongWordArr words(static_cast<size_t>(FDataLength));
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = WordOf(FLimbs, i);
    return words;
}

int32_t TBigInteger::ToLittleEndian(const TBigInteger& value, TBytes& buffer, int32_t offset) {
    TBytes bytes = value.GetBytes();
    const auto count = static_cast<int32_t>(bytes.size());
    const bool fits =
        offset >= 0 && static_cast<int64_t>(offset) + count <= static_cast<int64_t>(buffer.size());
    if (fits)
        std::reverse_copy(bytes.begin(), bytes.end(), buffer.begin() + offset);
    // The temporary bytes are wiped before the error is raised, so they are cleared on both paths.
    SecureZero(bytes);
    if (!fits)
        throw EHxError(seInvalidInputArgs);
    return count;
}

TBytes TBigInteger::LittleToBigEndian(const TBytes& data) {
    return LittleToBigEndian(data, 0, static_cast<int32_t>(data.size()));
}

TBytes TBigInteger::LittleToBigEndian(const TBytes& data, int32_t offset, int32_t count) {
    if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(data.size()))
        throw EHxError(seInvalidInputArgs);
    if (count == 0)
        return {};
    const auto begin = data.begin() + offset;
    // High zero bytes stand at the end in little-endian order. One byte is kept, so a zero number
    // gives a single 00, and 01 02 00 gives 02 01.
    while (count > 1 && begin[count - 1] == 0)
        --count;
    return TBytes(std::make_reverse_iterator(begin + count), std::make_reverse_iterator(begin));
}

// ---- word-array shifts

int32_t TBigInteger::ShiftLeftWords(TLongWordArr& words, int32_t length, int32_t count) {
    length = std::min<int32_t>(length, static_cast<int32_t>(words.size()));
    while (length > 1 && words[static_cast<size_t>(length - 1)] == 0)
        --length;
    // The array is left as it is, but the returned length no longer counts high zero words.
    if (count <= 0 || length <= 0)
        return length;
    const size_t shiftWords = static_cast<size_t>(count) / 32;
    const unsigned shiftBits = static_cast<unsigned>(count) % 32;
    const size_t n = static_cast<size_t>(length);
    // One word more than the shifted length takes the bits pushed out of the top word.
    TLongWordArr out(n + shiftWords + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        // Widening to 64 bits keeps the bits that cross into the next word. {80000001} shifted by
        // 1 gives 1_00000002, so word 0 becomes 2 and word 1 becomes 1. With a bit shift of 0 the
        // upper half is simply zero.
        const uint64_t w = static_cast<uint64_t>(words[i]) << shiftBits;
        out[i + shiftWords] |= static_cast<uint32_t>(w);
        out[i + shiftWords + 1] |= static_cast<uint32_t>(w >> 32);
    }
    size_t used = out.size();
    while (used > 1 && out[used - 1] == 0)
        --used;
    // Only the first `length` words belong to the value; a carry claims the next word.
    used = std::max(used, n);
    if (words.size() < used)
        words.resize(used, 0);
    std::copy(out.begin(), out.begin() + static_cast<ptrdiff_t>(used), words.begin());
    // The scratch array holds the shifted value, so it is wiped before it is freed.
    SecureZero(out.data(), out.size() * sizeof(uint32_t));
    return static_cast<int32_t>(used);
}

int32_t TBigInteger::ShiftRightWords(TLongWordArr& words, int32_t count) {
    const size_t n = words.size();
    if (count > 0) {
        const size_t shiftWords = static_cast<size_t>(count) / 32;
        const unsigned shiftBits = static_cast<unsigned>(count) % 32;
        // Going upward is what makes the in-place shift work: each step reads from position i or
        // higher, which has not been overwritten yet.
        for (size_t i = 0; i < n; ++i) {
            const size_t src = i + shiftWords;
            uint64_t w = src < n ? words[src] : 0;
            // The next word supplies the bits that move down, and past the end zeros come in. {0,
            // 1} shifted by 1 gives {80000000, 0} and a used length of 1.
            if (src + 1 < n)
                w |= static_cast<uint64_t>(words[src + 1]) << 32;
            words[i] = static_cast<uint32_t>(w >> shiftBits);
        }
    }
    // The array keeps its size; only the returned length shrinks, to 1 for zero and to 0 for an
    // empty array.
    size_t used = n;
    while (used > 1 && words[used - 1] == 0)
        --used;
    return static_cast<int32_t>(used);
}

} // namespace tessaly
