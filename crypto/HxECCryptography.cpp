/*
 * Implements elliptic-curve key generation, key agreement and signatures over prime fields, binary
 * fields and Curve25519 behind one curve interface. InitFromParameters or Assign fills a curve
 * object and, for the two big-integer families, ends in PrepareCurve, which drops the caches built
 * from earlier constants. The shared big-integer layer draws scalars, encodes points and runs
 * ECDSA, leaving point arithmetic to its overrides. Prime curves multiply secrets in fixed-width
 * code built on first use, binary curves blind the scalar and use the windowed routine here, and
 * the 25519 class passes raw 32-byte values to the routines of HxCurve25519.
 */
#include "crypto/HxECCryptography.h"

#include <cstring>

#include "crypto/HxCurve25519.h"
#include "crypto/HxECFixedField.h"
#include "crypto/HxP256.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlByteCursor.h"

namespace tessaly {

using namespace HxECCryptographyConsts;

namespace {

// Draws of a scalar are rejected with probability below 1/2 each; a source that keeps
// giving values out of range is broken, and looping on it would hang the caller.
constexpr int kMaxScalarDraws = 256;

bool IsOne(const TBigInteger* v) {
    return v != nullptr && v->DataLength() == 1 && v->Data(0) == 1 && !v->IsNegative();
}

// A null number counts as zero, so a point whose Z was not set is taken as the point at infinity
// by code that tests Z through here.
bool IsZero(const TBigInteger* v) {
    return v == nullptr || v->BitCount() == 0;
}

std::unique_ptr<TBigInteger> Own(TBigInteger&& v) {
    return std::make_unique<TBigInteger>(std::move(v));
}

std::unique_ptr<TBigInteger> CopyOf(const std::unique_ptr<TBigInteger>& v) {
    return v ? std::make_unique<TBigInteger>(*v) : nullptr;
}

bool SameValue(const std::unique_ptr<TBigInteger>& a, const std::unique_ptr<TBigInteger>& b) {
    if (!a || !b)
        return !a && !b;
    return a->IsEqual(*b);
}

// Error callback for the byte cursor in DecodeDerSignature: what the cursor reports becomes
// seWrongDataFormat, and its message text is dropped.
[[noreturn]] void RaiseWrongFormat(const std::string&) {
    throw EHxError(seWrongDataFormat);
}

// ---- the DER form of an ECDSA signature: SEQUENCE { INTEGER r, INTEGER s }.

void AppendDerLength(TBytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back(uint8_t(length));
        return;
    }
    // The length bytes are collected low byte first and written back in reverse, as DER wants them
    // big-endian. 300 is 0x012C: tmp gets 2C, 01, n is 2, and the output is 82 01 2C.
    uint8_t tmp[8];
    int n = 0;
    for (size_t v = length; v != 0; v >>= 8)
        tmp[n++] = uint8_t(v);
    out.push_back(uint8_t(0x80 | n));
    while (n > 0)
        out.push_back(tmp[--n]);
}

// Expects a positive value; Sign discards an r or s of zero before it gets here. DER integers are
// signed, so a top byte of 80 or above takes a 00 in front: 128 becomes 02 02 00 80.
TBytes DerInteger(const TBigInteger& value) {
    TBytes magnitude = value.GetBytes();
    TBytes out{0x02};
    const bool pad = magnitude[0] >= 0x80;
    AppendDerLength(out, magnitude.size() + (pad ? 1 : 0));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

TBytes EncodeDerSignature(const TBigInteger& r, const TBigInteger& s) {
    const TBytes ri = DerInteger(r), si = DerInteger(s);
    TBytes out{0x30};
    AppendDerLength(out, ri.size() + si.size());
    out.insert(out.end(), ri.begin(), ri.end());
    out.insert(out.end(), si.begin(), si.end());
    return out;
}

// A DER length: the short form below 128, else the fewest bytes with no leading zero.
size_t ReadDerLength(TByteCursor& c) {
    const uint8_t first = c.ReadUInt8();
    if (first < 0x80)
        return first;
    const int n = first & 0x7F;
    // 80 alone is the indefinite form, which DER forbids. The limit of four bytes keeps length
    // within size_t, also where that type has 32 bits.
    if (n == 0 || n > 4)
        throw EHxError(seWrongDataFormat);
    size_t length = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t b = c.ReadUInt8();
        if (i == 0 && b == 0)
            throw EHxError(seWrongDataFormat);
        length = (length << 8) | b;
    }
    // The long form is refused for a value the short form can hold: 81 C8 is read as 200, 81 7F
    // raises.
    if (length < 0x80)
        throw EHxError(seWrongDataFormat);
    return length;
}

// A positive INTEGER in its minimal form: a 00 only in front of a byte of 80 or above,
// which is then dropped. Negative values and padding would give one signature many
// encodings.
TBigInteger ReadDerInteger(TByteCursor& c) {
    if (c.ReadUInt8() != 0x02)
        throw EHxError(seWrongDataFormat);
    const size_t length = ReadDerLength(c);
    const std::span<const uint8_t> content = c.ReadSpan(length);
    // Traced on small contents: 00 80 passes and gives 128, 00 7F is refused as padded, 80 is
    // refused as negative. A single 00 passes as zero, which Verify turns down later in its range
    // test.
    if (content.empty() || content[0] >= 0x80 || (content.size() > 1 && content[0] == 0 && content[1] < 0x80))
        throw EHxError(seWrongDataFormat);
    TBytes magnitude(content.begin(), content.end());
    return TBigInteger::CreateFromBytes(magnitude);
}

void DecodeDerSignature(const TBytes& signature, TBigInteger& r, TBigInteger& s) {
    TByteCursor c(signature, &RaiseWrongFormat);
    if (c.ReadUInt8() != 0x30)
        throw EHxError(seWrongDataFormat);
    const size_t length = ReadDerLength(c);
    // The sequence has to fill the rest of the input exactly, so bytes after it are refused here,
    // and bytes after s but inside it by the last test. Without both, an altered blob could still
    // verify.
    if (length != c.Remaining())
        throw EHxError(seWrongDataFormat);
    r = ReadDerInteger(c);
    s = ReadDerInteger(c);
    if (!c.Empty())
        throw EHxError(seWrongDataFormat);
}

// The cast of a null pointer gives null as well, so a missing point and a point of another class
// both end in seInvalidInputArgs.
const THxECPointBI& AsPointBI(const THxCustomECPoint* point) {
    const auto* p = dynamic_cast<const THxECPointBI*>(point);
    if (p == nullptr)
        throw EHxError(seInvalidInputArgs);
    return *p;
}

const THxECPointX25519& AsPointX25519(const THxCustomECPoint* point) {
    const auto* p = dynamic_cast<const THxECPointX25519*>(point);
    if (p == nullptr)
        throw EHxError(seInvalidInputArgs);
    return *p;
}

const T32BytesField& AsBytesField(const TPersistent* key) {
    const auto* k = dynamic_cast<const T32BytesField*>(key);
    if (k == nullptr)
        throw EHxError(seInvalidInputArgs);
    return *k;
}

} // namespace

// ---------------------------------------------------------------- T32BytesField

T32BytesField::T32BytesField() {
    std::memset(Data, 0, sizeof Data);
}

// Private keys are held in this type, so the bytes are wiped before the memory is given back.
T32BytesField::~T32BytesField() {
    SecureZero(Data, sizeof Data);
}

std::unique_ptr<T32BytesField> T32BytesField::CreateFromBytes(const TBytes& bytes) {
    // Longer input is accepted and its leading bytes are taken; shorter input is refused before
    // the copy could read past its end.
    if (bytes.size() < sizeof(Data))
        throw EHxError(seInvalidInputArgs);
    auto field = Create();
    std::memcpy(field->Data, bytes.data(), sizeof(Data));
    return field;
}

void T32BytesField::Assign(const TPersistent* source) {
    if (const auto* s = dynamic_cast<const T32BytesField*>(source)) {
        std::memcpy(Data, s->Data, sizeof Data);
        return;
    }
    TPersistent::Assign(source);
}

bool T32BytesField::IsEqual(const T32BytesField* other) const {
    return other != nullptr && MemCompare(Data, other->Data, sizeof Data) == 0;
}

TBytes T32BytesField::GetBytes() const {
    return TBytes(Data, Data + sizeof Data);
}

// ---------------------------------------------------------------- points

void THxCustomECPoint::Assign(const THxCustomECPoint*) {
    throw EAbstractError(SAbstractMethod);
}

bool THxCustomECPoint::IsEqual(const THxCustomECPoint*) const {
    throw EAbstractError(SAbstractMethod);
}

void THxCustomECPoint::AssignError(const THxCustomECPoint* source) const {
    throw EConvertError(FormatArgs, SAssignError, std::string(source->ClassName()), std::string(ClassName()));
}

void THxECPointBI::Assign(const THxCustomECPoint* source) {
    if (source == nullptr)
        return;
    const auto* s = dynamic_cast<const THxECPointBI*>(source);
    if (s == nullptr)
        AssignError(source);
    if (s == this)
        return;
    X = CopyOf(s->X);
    Y = CopyOf(s->Y);
    Z = CopyOf(s->Z);
}

bool THxECPointBI::IsEqual(const THxCustomECPoint* other) const {
    const auto* o = dynamic_cast<const THxECPointBI*>(other);
    if (o == nullptr)
        return false;
    const std::pair<const std::unique_ptr<TBigInteger>*, const std::unique_ptr<TBigInteger>*> pairs[] = {
        {&X, &o->X}, {&Y, &o->Y}, {&Z, &o->Z}};
    for (const auto& [mine, theirs] : pairs) {
        if (*mine && (!*theirs || !(*mine)->IsEqual(**theirs)))
            return false;
    }
    return true;
}

THxECPointX25519::THxECPointX25519() {
    std::memset(Data, 0, sizeof Data);
}

void THxECPointX25519::Assign(const THxCustomECPoint* source) {
    if (source == nullptr)
        return;
    const auto* s = dynamic_cast<const THxECPointX25519*>(source);
    if (s == nullptr)
        AssignError(source);
    // memmove rather than memcpy, since assigning a point to itself makes the two ranges the same.
    std::memmove(Data, s->Data, sizeof Data);
}

bool THxECPointX25519::IsEqual(const THxCustomECPoint* other) const {
    const auto* o = dynamic_cast<const THxECPointX25519*>(other);
    return o != nullptr && MemCompare(Data, o->Data, sizeof Data) == 0;
}

// ---------------------------------------------------------------- THxCustomECCryptography

void THxCustomECCryptography::Abstract() {
    // Throws unconditionally, which is why the base methods that call it have no return statement.
    throw EAbstractError(SAbstractMethod);
}

int32_t THxCustomECCryptography::GetKeySize() const {
    Abstract();
}

void THxCustomECCryptography::InitFromParameters(const THxECParameters& params) {
    IsNamedCurve = true;
    Size = params.Size;
}

// Compares the exact class name, so a derived class does not pass for its base. The Assign
// overrides rely on this when they static_cast the source after calling the base version.
void THxCustomECCryptography::CheckSameClass(const THxCustomECCryptography* source) const {
    if (std::string_view(source->ClassName()) != ClassName())
        throw EConvertError(FormatArgs, SAssignError, std::string(source->ClassName()),
                            std::string(ClassName()));
}

void THxCustomECCryptography::Assign(const THxCustomECCryptography* source) {
    if (source == nullptr)
        return;
    CheckSameClass(source);
    IsNamedCurve = source->IsNamedCurve;
    Size = source->Size;
}

bool THxCustomECCryptography::IsSameCurve(const THxCustomECCryptography*) const {
    Abstract();
}
const char* THxCustomECCryptography::GetPointClass() const {
    Abstract();
}
const char* THxCustomECCryptography::GetPrivateKeyClass() const {
    Abstract();
}
std::unique_ptr<THxCustomECPoint> THxCustomECCryptography::MultiplyPoint(const THxCustomECPoint*,
                                                                         const TPersistent*) {
    Abstract();
}
std::unique_ptr<THxCustomECPoint> THxCustomECCryptography::DecodePoint(const TBytes&, int32_t, int32_t) {
    Abstract();
}
TBytes THxCustomECCryptography::EncodePoint(const THxCustomECPoint*) const {
    Abstract();
}
void THxCustomECCryptography::GenerateKey(THxECData&, const std::shared_ptr<IHxRandom>&) {
    Abstract();
}
TBytes THxCustomECCryptography::Sign(const TBytes&, const TPersistent*, const THxCustomECPoint*) {
    Abstract();
}
bool THxCustomECCryptography::Verify(const TBytes&, const TBytes&, const THxCustomECPoint*) {
    Abstract();
}

// Pads on the left up to Size bytes: with Size 32, a 31-byte value gets one zero in front. A value
// longer than Size comes back whole, not cut, so its range is up to the caller.
TBytes THxCustomECCryptography::BigIntegerToOctetString(const TBigInteger& value) const {
    TBytes bytes = value.GetBytes();
    if (bytes.size() < size_t(std::max(Size, 0)))
        bytes.insert(bytes.begin(), size_t(Size) - bytes.size(), 0);
    return bytes;
}

std::shared_ptr<IHxRandom>
THxCustomECCryptography::RandomSource(const std::shared_ptr<IHxRandom>& random) const {
    // The first source present wins: the argument, then the curve's own FRandom, then the shared
    // one. The result is not null, so callers use it without a test.
    if (random)
        return random;
    if (FRandom)
        return FRandom;
    std::shared_ptr<IHxRandom> shared;
    try {
        // An Exception from the shared source is treated like having no source, so the caller sees
        // SNoRandomSource for either cause.
        shared = HxSharedRandom();
    } catch (const Exception&) {
    }
    if (!shared)
        throw Exception(SNoRandomSource);
    return shared;
}

// ---------------------------------------------------------------- THxECCryptographyBI

THxECCryptographyBI::THxECCryptographyBI() = default;
THxECCryptographyBI::~THxECCryptographyBI() = default;

void THxECCryptographyBI::InitFromParameters(const THxECParameters& params) {
    THxCustomECCryptography::InitFromParameters(params);
    // The constants are hexadecimal text. On a binary curve P is the reduction polynomial, one bit
    // for each coefficient.
    P = Own(TBigInteger::CreateFromString(params.P, 16));
    A = Own(TBigInteger::CreateFromString(params.A, 16));
    B = Own(TBigInteger::CreateFromString(params.B, 16));
    N = Own(TBigInteger::CreateFromString(params.N, 16));
    G = std::make_unique<THxECPointBI>();
    G->X = Own(TBigInteger::CreateFromString(params.Gx, 16));
    G->Y = Own(TBigInteger::CreateFromString(params.Gy, 16));
    G->Z = Own(TBigInteger::CreateFromInt64(1));
    // Runs last, because the overrides work on P, and on binary curves on A as well.
    PrepareCurve();
}

int32_t THxECCryptographyBI::GetKeySize() const {
    return P ? P->BitCount() : 0;
}

void THxECCryptographyBI::Assign(const THxCustomECCryptography* source) {
    if (source == nullptr)
        return;
    THxCustomECCryptography::Assign(source);
    const auto* s = static_cast<const THxECCryptographyBI*>(source);
    if (s == this)
        return;
    // UseSSHSignatureFormat is not taken over, so the destination keeps its own signature format.
    Seed = s->Seed;
    Cofactor = s->Cofactor;
    P = CopyOf(s->P);
    A = CopyOf(s->A);
    B = CopyOf(s->B);
    N = CopyOf(s->N);
    G.reset();
    if (s->G) {
        G = std::make_unique<THxECPointBI>();
        G->Assign(s->G.get());
    }
    // The caches still describe the old constants, and PrepareCurve drops them. A source without P
    // makes this raise seECCryptographyNotInitialized.
    PrepareCurve();
}

// Compares the domain parameters by value. Seed, Cofactor and IsNamedCurve take no part, so a
// curve given by explicit parameters can match a named one.
bool THxECCryptographyBI::IsSameCurve(const THxCustomECCryptography* other) const {
    if (other == nullptr || std::string_view(other->ClassName()) != ClassName())
        return false;
    const auto* o = static_cast<const THxECCryptographyBI*>(other);
    if (o->Size != Size || !SameValue(P, o->P) || !SameValue(A, o->A) || !SameValue(B, o->B) ||
        !SameValue(N, o->N))
        return false;
    if (!G || !o->G)
        return !G && !o->G;
    return G->IsEqual(o->G.get());
}

void THxECCryptographyBI::NegatePoint(THxECPointBI&) const {
    Abstract();
}
void THxECCryptographyBI::AddPoints(const THxECPointBI&, const THxECPointBI&, THxECPointBI&) const {
    Abstract();
}
void THxECCryptographyBI::DoublePoint(const THxECPointBI&, THxECPointBI&) const {
    Abstract();
}
void THxECCryptographyBI::NormalizePoint(THxECPointBI&) const {
    Abstract();
}
bool THxECCryptographyBI::IsPointOnCurve(const THxECPointBI&) const {
    Abstract();
}
void THxECCryptographyBI::PrepareCurve() {
    Abstract();
}

void THxECCryptographyBI::CheckReady() const {
    if (!P || !A || !B || !N || !G || !G->X || !G->Y)
        throw EHxError(seECCryptographyNotInitialized);
}

// Infinity is told by Z = 0 and nothing else: X and Y keep their old values or stay null, so Z
// must be tested before they are read.
void THxECCryptographyBI::SetPointToInfinity(THxECPointBI& point) {
    if (point.Z)
        point.Z->SetZero();
    else
        point.Z = Own(TBigInteger::CreateFromInt64(0));
}

// Gives dest numbers of its own. All three coordinates must be present, which is not so for a
// fresh point that SetPointToInfinity has just marked.
void THxECCryptographyBI::CopyPoint(const THxECPointBI& source, THxECPointBI& dest) {
    if (&source == &dest)
        return;
    if (!source.X || !source.Y || !source.Z)
        throw EHxError(seInvalidInputArgs);
    dest.X = Own(TBigInteger(*source.X));
    dest.Y = Own(TBigInteger(*source.Y));
    dest.Z = Own(TBigInteger(*source.Z));
}

// Settles the sums in which an operand is infinity and tells the caller whether r is finished. If
// both are, b is copied, and the result is infinity again.
bool THxECCryptographyBI::AddInfinity(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) {
    if (IsZero(a.Z.get())) {
        CopyPoint(b, r);
        return true;
    }
    if (IsZero(b.Z.get())) {
        CopyPoint(a, r);
        return true;
    }
    return false;
}

// Rejection sampling gives a uniform scalar from 1 to n - 1: a draw of zero or of n and above is
// thrown away, where reducing it modulo n would favour some values. After kMaxScalarDraws failures
// it raises seInternalError.
TBigInteger THxECCryptographyBI::GenerateRandomScalar(const std::shared_ptr<IHxRandom>& random) const {
    CheckReady();
    const std::shared_ptr<IHxRandom> source = RandomSource(random);
    const int32_t bits = N->BitCount();
    const int32_t length = (bits + 7) / 8;
    // The buffer is big-endian, so the mask on its first byte clears the bits above the length of
    // n. For 521 bits, length is 66, the shift is 528 - 521 = 7 and the mask is 01; without it
    // about one draw in 128 would fit.
    const uint8_t topMask = uint8_t(0xFF >> (8 * length - bits));
    TBytes buffer(size_t(length), 0);
    for (int attempt = 0; attempt < kMaxScalarDraws; ++attempt) {
        source->RandomRange(buffer, 0, length);
        buffer[0] &= topMask;
        TBigInteger k = TBigInteger::CreateFromBytes(buffer);
        if (k.BitCount() != 0 && k.LessThan(*N)) {
            SecureZero(buffer);
            return k;
        }
    }
    SecureZero(buffer);
    throw EHxError(seInternalError);
}

// Recodes k into signed digits, lowest first, that are zero or odd and lie between -15 and 15, so
// eight odd multiples of a point serve for all of them. window holds the next five bits plus a
// carry left by a negative digit. 55 gives -9 at position 0 and 1 at position 6, as 64 - 9 = 55.
void THxECCryptographyBI::ComputeWNAF(const TBigInteger& k, std::vector<int32_t>& digits) {
    const int32_t len = k.BitCount();
    digits.assign(size_t(len) + 1, 0);
    int32_t window = int32_t(k.Data(0) & 31);
    int32_t j = 0;
    // A zero window does not end the loop while bits of k remain above it; they still have to be
    // shifted in.
    while (window != 0 || j + 5 < len) {
        int32_t digit = 0;
        if (window & 1) {
            if (window & 16) {
                digit = window - 32;
                // Near the top a negative digit would carry into an extra position, so the low
                // four bits are taken and bit 4 stays in the window. 23 is 10111 in binary: the
                // digit is 7, 16 remains, and the result is 7, 0, 0, 0, 1 instead of -9 and a
                // carry to position 5.
                if (j + 5 >= len)
                    digit = window & 15;
            } else {
                digit = window;
            }
            if ((digit & 1) == 0 || digit <= -16 || digit >= 16)
                throw EHxError(sewNAFError);
            window -= digit;
            // The low four bits must be used up now: 0 remains after a positive digit, 32 after a
            // negative one, 16 after the shortened one at the top.
            if (window != 0 && window != 16 && window != 32)
                throw EHxError(sewNAFError);
        }
        if (j >= len + 1)
            throw EHxError(sewNAFError);
        digits[size_t(j)] = digit;
        ++j;
        // j has moved on, so bit j + 4 is the first above the old window and enters with weight
        // 16. A carry of 32 shifts down to 16, and a set next bit brings it back to 32.
        window = (window >> 1) + 16 * int32_t(k.TestBit(uint32_t(j + 4)));
        if (window > 32)
            throw EHxError(sewNAFError);
    }
    digits.resize(size_t(j));
}

// Left-to-right multiplication by the signed digits of k. The sequence of operations depends on k,
// so a secret scalar has to be blinded first, as the binary curves do. A product at infinity, k =
// 0 included, is not returned: NormalizePoint raises sePointInfinitive for it on both curve
// families.
std::unique_ptr<THxECPointBI> THxECCryptographyBI::MultiplyPointWNAF(const THxECPointBI& point,
                                                                     const TBigInteger& k) const {
    if (k.IsNegative())
        throw EHxError(seInvalidInputArgs);
    std::vector<int32_t> digits;
    ComputeWNAF(k, digits);
    auto r = std::make_unique<THxECPointBI>();
    THxECPointBI table[8];
    CopyPoint(point, table[0]);
    DoublePoint(table[0], *r);
    // table[i] becomes 2 i + 1 times the point, as r holds the double and is added to the entry
    // before. Digit d is then found at d / 2: 9 is in table[4]. Some additions need Z = 1 in their
    // second operand, hence the normalising.
    for (int i = 1; i < 8; ++i) {
        AddPoints(*r, table[i - 1], table[i]);
        if (NeedsAffinePoints())
            NormalizePoint(table[i]);
    }
    // r still holds the double used for the table; atInfinity makes the loop ignore it until the
    // first non-zero digit overwrites it.
    bool atInfinity = true, inverted = false;
    for (size_t i = digits.size(); i-- > 0;) {
        if (!atInfinity)
            DoublePoint(*r, *r);
        int32_t d = digits[i];
        if (d == 0)
            continue;
        const bool negative = d < 0;
        if (negative)
            d = -d;
        // While inverted is set, r holds the negative of the running value, so table entries are
        // added and do not need negating. For 55 = 64 - 9, r reaches 64 times the point, is
        // negated to -64, gets 9 added to make -55, and the negation after the loop gives 55.
        if (negative != inverted) {
            if (!atInfinity)
                NegatePoint(*r);
            inverted = !inverted;
        }
        if (atInfinity) {
            CopyPoint(table[d / 2], *r);
            atInfinity = false;
        } else {
            AddPoints(*r, table[d / 2], *r);
        }
    }
    if (atInfinity)
        SetPointToInfinity(*r);
    else if (inverted)
        NegatePoint(*r);
    NormalizePoint(*r);
    return r;
}

std::unique_ptr<THxECPointBI> THxECCryptographyBI::MultiplySecret(const THxECPointBI& point,
                                                                  const TBigInteger& k) {
    return MultiplyPointWNAF(point, k);
}

std::unique_ptr<THxCustomECPoint> THxECCryptographyBI::MultiplyPoint(const THxCustomECPoint* point,
                                                                     const TPersistent* privateKey) {
    const auto* p = dynamic_cast<const THxECPointBI*>(point);
    const auto* k = dynamic_cast<const TBigInteger*>(privateKey);
    // Infinity and projective input are refused here. Membership of the curve is not tested;
    // DecodePoint does that for encoded points.
    if (p == nullptr || k == nullptr || !IsOne(p->Z.get()) || !p->X || !p->Y)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    return MultiplySecret(*p, *k);
}

bool THxECCryptographyBI::IsFieldElement(const TBigInteger& value) const {
    return !value.IsNegative() && value.LessThan(*P);
}

std::unique_ptr<THxCustomECPoint> THxECCryptographyBI::DecodePoint(const TBytes& data, int32_t offset,
                                                                   int32_t count) {
    // count is compared with what is left after offset, because adding the two could overflow.
    if (offset < 0 || count < 1 || size_t(offset) > data.size() ||
        size_t(count) > data.size() - size_t(offset))
        throw EHxError(seWrongECPointFormat);
    auto point = std::make_unique<THxECPointBI>();
    // One zero byte is the encoding of infinity. It comes back with Z = 0, and MultiplyPoint and
    // Verify refuse such a point.
    if (count == 1 && data[size_t(offset)] == 0) {
        point->X = Own(TBigInteger::CreateFromInt64(0));
        point->Y = Own(TBigInteger::CreateFromInt64(0));
        point->Z = Own(TBigInteger::CreateFromInt64(0));
        return point;
    }
    // 04 marks the uncompressed form, the one form accepted here for a finite point: with Size 32
    // that is 1 + 32 + 32 = 65 bytes.
    if (count != 2 * Size + 1 || data[size_t(offset)] != 0x04)
        throw EHxError(seWrongECPointFormat);
    CheckReady();
    point->X = Own(TBigInteger::CreateFromBytesRange(data, offset + 1, Size));
    point->Y = Own(TBigInteger::CreateFromBytesRange(data, offset + 1 + Size, Size));
    const bool zero = IsZero(point->X.get()) && IsZero(point->Y.get());
    point->Z = Own(TBigInteger::CreateFromInt64(zero ? 0 : 1));
    // A coordinate outside the field would give a second encoding of a point.
    if (zero || !IsFieldElement(*point->X) || !IsFieldElement(*point->Y) || !IsPointOnCurve(*point))
        throw EHxError(seWrongECPointFormat);
    return point;
}

TBytes THxECCryptographyBI::EncodePoint(const THxCustomECPoint* point) const {
    const THxECPointBI& p = AsPointBI(point);
    // Z is looked at for infinity and not applied to X and Y, so a finite point must be normalised
    // before it is encoded.
    if (IsZero(p.Z.get()))
        return TBytes{0};
    if (!p.X || !p.Y)
        throw EHxError(seInvalidInputArgs);
    TBytes out{0x04};
    // Without the padding, a coordinate with leading zero bytes would come out shorter, and
    // DecodePoint, which splits at Size, would refuse the result.
    const TBytes x = p.X->GetBytesPadded(Size), y = p.Y->GetBytesPadded(Size);
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return out;
}

void THxECCryptographyBI::GenerateKey(THxECData& keyData, const std::shared_ptr<IHxRandom>& random) {
    CheckReady();
    auto k = Own(GenerateRandomScalar(random));
    std::unique_ptr<THxECPointBI> q = MultiplySecret(*G, *k);
    if (!IsPointOnCurve(*q))
        throw EHxError(seWrongEllipticCurvesParameters);
    // keyData is written after the product has passed the curve test, so a failure leaves the old
    // pair untouched.
    keyData.PrivateKey = std::move(k);
    keyData.PublicPoint = std::move(q);
}

// Takes the leftmost bits of the hash, up to the bit length of n. A 64-byte hash with a 256-bit n
// is shifted right by 512 - 256 = 256; a 20-byte hash is used whole. The result can still be n or
// more.
TBigInteger THxECCryptographyBI::HashToInteger(const TBytes& hash) const {
    TBigInteger e = TBigInteger::CreateFromBytes(hash);
    const int64_t excess = int64_t(8) * int64_t(hash.size()) - N->BitCount();
    return excess > 0 ? e.ShiftRight(int32_t(excess)) : e;
}

// FScalarField has to exist: SignatureS and Verify create it before they call this.
void THxECCryptographyBI::InvertScalar(ECFixed::TFe& r, const ECFixed::TFe& a) {
    FScalarField->Inverse(r, a);
}

// Computes s = (d r + e) / k modulo n, with km replaced by its inverse. The numbers enter
// Montgomery form through ToMont and the result leaves it through FromMont; mixing the two forms
// would give a wrong s without raising anything. k must not be zero modulo n, which
// GenerateRandomScalar ensures.
TBigInteger THxECCryptographyBI::SignatureS(const TBigInteger& k, const TBigInteger& d, const TBigInteger& r,
                                            const TBigInteger& e) {
    if (!FScalarField)
        FScalarField = std::make_unique<ECFixed::TMontField>(*N);
    const ECFixed::TMontField& f = *FScalarField;
    // d is below n for every key this class makes; a longer one is cut down first.
    const TBigInteger dn = d.BitCount() > f.Bits() || d.IsNegative() ? d.Modulo(*N) : d;
    ECFixed::TFe km, dm, rm, em, t;
    f.ToMont(km, f.Load(k));
    InvertScalar(km, km);
    f.ToMont(dm, f.Load(dn));
    f.ToMont(rm, f.Load(r));
    f.ToMont(em, f.Load(e));
    f.Mul(t, dm, rm);
    f.Add(t, t, em);
    f.Mul(t, km, t);
    f.FromMont(t, t);
    TBigInteger s = f.Store(t);
    // The nonce is as secret as the key: whoever knows k for one signature can solve for d.
    for (ECFixed::TFe* v : {&km, &dm, &rm, &em, &t})
        SecureZero(v->data(), sizeof(ECFixed::TFe));
    return s;
}

// The third argument is not used on these curves. Each attempt draws a new nonce, since one nonce
// used for two hashes reveals the private key. An r or s of zero starts over, as ECDSA demands.
TBytes THxECCryptographyBI::Sign(const TBytes& hash, const TPersistent* privateKey, const THxCustomECPoint*) {
    const auto* d = dynamic_cast<const TBigInteger*>(privateKey);
    if (d == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    const TBigInteger e = HashToInteger(hash);
    for (int attempt = 0; attempt < kMaxScalarDraws; ++attempt) {
        const TBigInteger k = GenerateRandomScalar(nullptr);
        const std::unique_ptr<THxECPointBI> q = MultiplySecret(*G, k);
        // MultiplySecret returns an affine point, so X is the real x-coordinate. It can be n or
        // more and is reduced.
        const TBigInteger r = q->X->Modulo(*N);
        if (r.BitCount() == 0)
            continue;
        const TBigInteger s = SignatureS(k, *d, r, e);
        if (s.BitCount() == 0)
            continue;
        // Verify picks its parser by the same flag, so both sides need the same setting.
        if (!UseSSHSignatureFormat)
            return EncodeDerSignature(r, s);
        TSSH2DataStream out;
        out.WriteBigInteger(r);
        out.WriteBigInteger(s);
        return out.ToBytes();
    }
    throw EHxError(seInternalError);
}

// Failure has two forms that callers must handle: a malformed DER signature or a key that is not
// affine raises, while r or s out of range, or a sum that does not match, returns false.
bool THxECCryptographyBI::Verify(const TBytes& hash, const TBytes& signature,
                                 const THxCustomECPoint* publicKey) {
    const THxECPointBI& q = AsPointBI(publicKey);
    if (!IsOne(q.Z.get()) || !q.X || !q.Y)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    const TBigInteger e = HashToInteger(hash);
    TBigInteger r, s;
    if (UseSSHSignatureFormat) {
        TSSH2DataReader in(signature);
        r = in.ReadBigInteger();
        s = in.ReadBigInteger();
        // Bytes after s would make another blob that verifies the same.
        if (in.GetRest() != 0)
            throw EHxError(seWrongDataFormat);
    } else {
        DecodeDerSignature(signature, r, s);
    }
    // Zero has no inverse modulo n, and values of n or more would be second spellings of a smaller
    // r or s.
    if (r.BitCount() == 0 || s.BitCount() == 0 || !r.LessThan(*N) || !s.LessThan(*N))
        return false;
    // n is prime and s below it: s^(n-2) on the fixed-width field of n, several times
    // faster than the extended Euclid of the big integers.
    if (!FScalarField)
        FScalarField = std::make_unique<ECFixed::TMontField>(*N);
    const ECFixed::TMontField& f = *FScalarField;
    ECFixed::TFe wm;
    f.ToMont(wm, f.Load(s));
    InvertScalar(wm, wm);
    f.FromMont(wm, wm);
    const TBigInteger w = f.Store(wm);
    // With w = 1 / s, the sum of u1 times G and u2 times q is the signer's nonce point, whose
    // x-coordinate gave r.
    const TBigInteger u1 = e.Multiply(w).Modulo(*N);
    const TBigInteger u2 = r.Multiply(w).Modulo(*N);
    return CheckSignature(u1, q, u2, r);
}

// General form, which prime curves override: two separate products and one addition. Its inputs
// are public, so the variable-time windowed routine will do.
bool THxECCryptographyBI::CheckSignature(const TBigInteger& u1, const THxECPointBI& q, const TBigInteger& u2,
                                         const TBigInteger& r) {
    // A zero multiplier leaves the other product alone: a hash of 0 mod n can verify.
    THxECPointBI sum;
    SetPointToInfinity(sum);
    for (const auto& [point, k] :
         {std::pair<const THxECPointBI*, const TBigInteger*>{G.get(), &u1}, {&q, &u2}}) {
        if (k->BitCount() == 0)
            continue;
        std::unique_ptr<THxECPointBI> product;
        try {
            product = MultiplyPointWNAF(*point, *k);
        } catch (const EHxError& err) {
            // A product at infinity adds nothing to the sum, so this one error counts as an
            // ordinary result; others are passed on.
            if (err.ErrorCode() != sePointInfinitive)
                throw;
            continue;
        }
        // sum starts out without X and Y, so the first product is copied into it. The products
        // come back normalised, which the mixed addition on binary curves needs of its second
        // operand.
        if (IsZero(sum.Z.get()))
            CopyPoint(*product, sum);
        else
            AddPoints(sum, *product, sum);
    }
    if (IsZero(sum.Z.get()))
        return false;
    NormalizePoint(sum);
    // r was reduced modulo n when it was made, so x is too: with n = 19, an x of 20 matches r = 1.
    return sum.X->Modulo(*N).IsEqual(r);
}

// ---------------------------------------------------------------- THxECCryptographyFp

namespace {

// Shorthand for arithmetic modulo p. red depends on the Barrett preparation in PrepareCurve. fix
// adds p once, which is enough for the difference of two reduced values: with p = 7, 2 - 5 = -3
// becomes 4.
struct TFpOps {
    const TBigInteger& p;
    TBigInteger mul(const TBigInteger& u, const TBigInteger& v) const { return u.ModMul(v, p); }
    TBigInteger red(const TBigInteger& u) const { return u.BarrettReduce(p); }
    TBigInteger fix(TBigInteger u) const { return u.IsNegative() ? u.Add(p) : u; }
};

} // namespace

THxECCryptographyFp::THxECCryptographyFp() = default;
THxECCryptographyFp::~THxECCryptographyFp() = default;

void THxECCryptographyFp::PrepareCurve() {
    if (!P)
        throw EHxError(seECCryptographyNotInitialized);
    P->PrepareBarrett();
    // Both caches derive from the constants and would go on computing on the old curve. FP256
    // keeps its old value until Fixed() runs again.
    FFixed.reset();
    FScalarField.reset();
}

// Builds the fixed-width curve on first use and sets FP256 along with it. Code that reads FP256
// must call this first, or it may see the answer for an earlier curve.
TFixedCurve& THxECCryptographyFp::Fixed() {
    if (!FFixed) {
        CheckReady();
        FFixed = std::make_unique<TFixedCurve>(*P, *A, *B, *N);
        FP256 = P256::IsCurve(*P, *A, *B, *N, *G->X, *G->Y);
    }
    return *FFixed;
}

// Prime curves use Jacobian coordinates: the affine point is (X / Z^2, Y / Z^3), so one inversion
// serves both. Infinity has no affine form and raises.
void THxECCryptographyFp::NormalizePoint(THxECPointBI& point) const {
    if (IsZero(point.Z.get()))
        throw EHxError(sePointInfinitive);
    if (IsOne(point.Z.get()))
        return;
    const TFpOps o{*P};
    const TBigInteger zi = point.Z->ModInverse(*P);
    const TBigInteger zi2 = o.mul(zi, zi);
    point.X = Own(o.mul(*point.X, zi2));
    point.Y = Own(o.mul(*point.Y, o.mul(zi2, zi)));
    point.Z = Own(TBigInteger::CreateFromInt64(1));
}

bool THxECCryptographyFp::IsPointOnCurve(const THxECPointBI& point) const {
    if (!P || !A || !B || !point.X || !point.Y)
        throw EHxError(seECCryptographyNotInitialized);
    const TFpOps o{*P};
    const TBigInteger& x = *point.X;
    // Tests y^2 = x^3 + A x + B. Z is not read, so the point must be affine.
    const TBigInteger l = x.ModPow(TBigInteger::CreateFromInt64(3), *P).Add(o.mul(*A, x)).Add(*B).Modulo(*P);
    return l.IsEqual(o.mul(*point.Y, *point.Y));
}

// With m = 3 x^2 + A z^4 and s = 4 x y^2, the result is x3 = m^2 - 2 s, y3 = m (s - x3) - 8 y^4
// and z3 = 2 y z. A point with y = 0 has order two, and its z3 of zero is infinity.
void THxECCryptographyFp::DoublePoint(const THxECPointBI& a, THxECPointBI& r) const {
    if (IsZero(a.Z.get())) {
        SetPointToInfinity(r);
        return;
    }
    const TFpOps o{*P};
    // r may be the same object as a, as in the loop of MultiplyPointWNAF, so the inputs are copied
    // and r is written last.
    const TBigInteger x = *a.X, y = *a.Y, z = *a.Z;
    const bool zOne = IsOne(&z);
    const TBigInteger t0 = o.mul(x, x);
    const TBigInteger w = t0.Add(t0.ShiftLeft(1));
    TBigInteger m;
    if (zOne) {
        m = o.red(w.Add(*A));
    } else {
        const TBigInteger z2 = o.mul(z, z);
        m = o.red(o.mul(o.mul(z2, z2), *A).Add(w));
    }
    TBigInteger z3 = o.red((zOne ? y : o.mul(y, z)).ShiftLeft(1));
    const TBigInteger y2 = o.mul(y, y);
    const TBigInteger s = o.red(o.mul(x, y2).ShiftLeft(2));
    TBigInteger x3 = o.mul(m, m).Subtract(s.ShiftLeft(1)).Modulo(*P);
    const TBigInteger t = o.red(o.mul(y2, y2).ShiftLeft(3));
    TBigInteger y3 = o.fix(o.mul(m, o.fix(s.Subtract(x3))).Subtract(t));
    r.Z = Own(std::move(z3));
    r.X = Own(std::move(x3));
    r.Y = Own(std::move(y3));
}

void THxECCryptographyFp::AddPoints(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) const {
    if (&a == &b || a.IsEqual(&b)) {
        DoublePoint(a, r);
        return;
    }
    if (AddInfinity(a, b, r))
        return;
    const TFpOps o{*P};
    const bool aOne = IsOne(a.Z.get()), bOne = IsOne(b.Z.get());
    TBigInteger t1, t2, t3, t4;
    // Brings both points to a common denominator, so that t1 and t3 compare the x-coordinates, t2
    // and t4 the y-coordinates. A Z of 1 saves the multiplications.
    if (bOne) {
        t1 = *a.X;
        t2 = *a.Y;
    } else {
        TBigInteger z = o.mul(*b.Z, *b.Z);
        t1 = o.mul(*a.X, z);
        z = o.mul(z, *b.Z);
        t2 = o.mul(*a.Y, z);
    }
    if (aOne) {
        t3 = *b.X;
        t4 = *b.Y;
    } else {
        TBigInteger z = o.mul(*a.Z, *a.Z);
        t3 = o.mul(*b.X, z);
        z = o.mul(z, *a.Z);
        t4 = o.mul(*b.Y, z);
    }
    const TBigInteger t5 = o.fix(t1.Subtract(t3));
    const TBigInteger t6 = o.fix(t2.Subtract(t4));
    // Equal x means the same point in other coordinates, which has to be doubled, or its negative,
    // where the sum is infinity. Going on would give z3 = 0 in both cases.
    if (t5.BitCount() == 0) {
        if (t6.BitCount() == 0)
            DoublePoint(a, r);
        else
            SetPointToInfinity(r);
        return;
    }
    const TBigInteger t7 = t1.Add(t3), t8 = t2.Add(t4);
    TBigInteger z3;
    if (aOne && bOne)
        z3 = t5;
    else
        z3 = o.mul(aOne ? *b.Z : bOne ? *a.Z : o.mul(*a.Z, *b.Z), t5);
    const TBigInteger w2 = o.mul(t5, t5);
    const TBigInteger w3 = o.mul(t7, w2);
    TBigInteger x3 = o.fix(o.mul(t6, t6).Subtract(w3));
    const TBigInteger t9 = o.fix(w3.Subtract(o.red(x3.ShiftLeft(1))));
    TBigInteger u = o.fix(o.mul(t9, t6).Subtract(o.mul(t8, o.mul(w2, t5))));
    // u is twice the new y. Adding the odd p makes an odd u even without changing it modulo p:
    // with p = 7 and u = 3, (3 + 7) / 2 = 5, and 2 * 5 = 10 is 3 modulo 7.
    if (u.IsOdd())
        u = u.Add(*P);
    r.Z = Own(std::move(z3));
    r.X = Own(std::move(x3));
    r.Y = Own(u.ShiftRight(1));
}

void THxECCryptographyFp::NegatePoint(THxECPointBI& point) const {
    // With y = 0 the subtraction would leave p itself, which is not reduced; such a point is its
    // own negative.
    if (IsZero(point.Y.get()) || IsZero(point.Z.get()))
        return;
    point.Y = Own(P->Subtract(*point.Y));
}

std::unique_ptr<THxECPointBI> THxECCryptographyFp::MultiplyPointConstantTime(const THxECPointBI& point,
                                                                             const TBigInteger& k) {
    if (!IsOne(point.Z.get()) || !point.X || !point.Y)
        throw EHxError(seInvalidInputArgs);
    // Has to come before the test of FP256, which this call sets.
    TFixedCurve& curve = Fixed();
    auto r = std::make_unique<THxECPointBI>();
    TBigInteger x, y;
    // Keys and nonces are products with the base point: they take its table.
    const bool base = G && (&point == G.get() || point.IsEqual(G.get()));
    bool finite;
    // P-256 has a field of its own; a scalar of n or more (never a key or nonce of the
    // curve) takes the generic product, which accepts it.
    if (FP256 && UseDedicatedField && P256::ScalarInRange(k))
        // The table is of the standard base point, whatever G holds now.
        finite = base && P256::IsBasePoint(*point.X, *point.Y) ? P256::MultiplyBase(k, x, y)
                                                               : P256::Multiply(*point.X, *point.Y, k, x, y);
    else
        finite = base ? curve.MultiplyBase(*point.X, *point.Y, k, x, y)
                      : curve.Multiply(*point.X, *point.Y, k, x, y);
    if (!finite)
        throw EHxError(sePointInfinitive);
    r->X = Own(std::move(x));
    r->Y = Own(std::move(y));
    r->Z = Own(TBigInteger::CreateFromInt64(1));
    return r;
}

std::unique_ptr<THxECPointBI> THxECCryptographyFp::MultiplySecret(const THxECPointBI& point,
                                                                  const TBigInteger& k) {
    return MultiplyPointConstantTime(point, k);
}

void THxECCryptographyFp::InvertScalar(ECFixed::TFe& r, const ECFixed::TFe& a) {
    // Called for its effect on FP256; the result is not needed.
    Fixed();
    // Both fields of n use R = 2^256 on four limbs: the forms are the same.
    if (FP256 && UseDedicatedField) {
        // SignatureS and Verify pass one object as both r and a, so a is copied before r is
        // cleared.
        const ECFixed::TFe in = a;
        r.fill(0);
        P256::ScalarInverse(r.data(), in.data());
        return;
    }
    THxECCryptographyBI::InvertScalar(r, a);
}

bool THxECCryptographyFp::CheckSignature(const TBigInteger& u1, const THxECPointBI& q, const TBigInteger& u2,
                                         const TBigInteger& r) {
    // A caller can build a key point without DecodePoint, so the range is tested here before the
    // coordinates reach the fixed-width code.
    if (!IsFieldElement(*q.X) || !IsFieldElement(*q.Y))
        throw EHxError(seInvalidInputArgs);
    std::vector<int32_t> d1, d2;
    ComputeWNAF(u1, d1);
    ComputeWNAF(u2, d2);
    TBigInteger x;
    TFixedCurve& curve = Fixed();
    // SumMatches is given no base point, so this path is open only while G is the standard one.
    if (FP256 && UseDedicatedField && P256::IsBasePoint(*G->X, *G->Y))
        return P256::SumMatches(u1, *q.X, *q.Y, d2, r);
    return curve.LinearCombination(*G->X, *G->Y, d1, *q.X, *q.Y, d2, x) && x.Modulo(*N).IsEqual(r);
}

// ---------------------------------------------------------------- THxECCryptographyF2m

namespace {

// Field elements are polynomials over GF(2) held as bits. Addition is XOR and is its own inverse,
// so the sign fixes of the prime case fall away: 6 xor 3 is 5, and 5 xor 3 is 6 again.
struct TF2mOps {
    const TBigInteger& f;
    TBigInteger mul(const TBigInteger& u, const TBigInteger& v) const { return u.PolyMultiplyMod(v, f); }
    TBigInteger sqr(const TBigInteger& u) const { return u.PolySquareMod(f); }
    TBigInteger div(const TBigInteger& u, const TBigInteger& v) const { return u.PolyDivideMod(v, f); }
    static TBigInteger add(const TBigInteger& u, const TBigInteger& v) { return u.Xor(v); }
};

} // namespace

void THxECCryptographyF2m::PrepareCurve() {
    if (!P || !A)
        throw EHxError(seECCryptographyNotInitialized);
    P->BuildPolyExponents();
    // A length of 0 or 1 means that A is 0 or 1, the two values the projective formulas cover. A
    // longer A sends AddPoints and DoublePoint to the affine versions.
    ABitCount = A->BitCount();
    FScalarField.reset();
}

bool THxECCryptographyF2m::IsFieldElement(const TBigInteger& value) const {
    // A polynomial is reduced when its degree is below that of P, so lengths are compared and not
    // values: with P = 10011 in binary, 10000 is the smaller number and still not reduced.
    return !value.IsNegative() && value.BitCount() < P->BitCount();
}

// Binary curves use Lopez-Dahab coordinates, where the affine point is (X / Z, Y / Z^2), not the
// Jacobian form of the prime curves.
void THxECCryptographyF2m::NormalizePoint(THxECPointBI& point) const {
    if (IsZero(point.Z.get()))
        throw EHxError(sePointInfinitive);
    if (IsOne(point.Z.get()))
        return;
    const TF2mOps o{*P};
    const TBigInteger zi = point.Z->PolyInverseMod(*P);
    point.X = Own(o.mul(*point.X, zi));
    point.Y = Own(o.mul(*point.Y, o.sqr(zi)));
    point.Z = Own(TBigInteger::CreateFromInt64(1));
}

bool THxECCryptographyF2m::IsPointOnCurve(const THxECPointBI& point) const {
    if (!P || !A || !B || !point.X || !point.Y)
        throw EHxError(seECCryptographyNotInitialized);
    const TF2mOps o{*P};
    const TBigInteger& x = *point.X;
    const TBigInteger& y = *point.Y;
    // Nested form of x^3 + A x^2 + x y + B + y^2, which is zero on the curve because adding and
    // subtracting are the same here. Z is not read, so the point must be affine.
    const TBigInteger t = o.add(o.add(o.mul(o.add(o.mul(o.add(x, *A), x), y), x), *B), o.sqr(y));
    return t.BitCount() == 0;
}

void THxECCryptographyF2m::NegatePoint(THxECPointBI& point) const {
    if (IsZero(point.Z.get()))
        return;
    // The negative of (x, y) is (x, x + y) in affine form, so Z must be 1 before the XOR.
    NormalizePoint(point);
    point.Y = Own(point.Y->Xor(*point.X));
}

void THxECCryptographyF2m::AddPoints(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) const {
    if (ABitCount <= 1)
        AddPointsLopezDahab(a, b, r);
    else
        AddPointsAffine(a, b, r);
}

void THxECCryptographyF2m::DoublePoint(const THxECPointBI& a, THxECPointBI& r) const {
    if (ABitCount <= 1)
        DoublePointLopezDahab(a, r);
    else
        DoublePointAffine(a, r);
}

// Works for any A at the price of a field division for each sum. Z is looked at for infinity
// alone, so finite operands must be affine.
void THxECCryptographyF2m::AddPointsAffine(const THxECPointBI& a, const THxECPointBI& b,
                                           THxECPointBI& r) const {
    if (AddInfinity(a, b, r))
        return;
    const TF2mOps o{*P};
    const TBigInteger x0 = *a.X, y0 = *a.Y;
    TBigInteger x3, y3;
    if (!x0.IsEqual(*b.X)) {
        const TBigInteger t = o.add(x0, *b.X);
        const TBigInteger s = o.div(o.add(y0, *b.Y), t);
        x3 = o.add(o.add(o.add(o.sqr(s), s), *A), t);
        y3 = o.add(o.add(o.mul(o.add(x0, x3), s), x3), y0);
    } else {
        // Points with the same x are negatives of each other or equal. An equal pair with x = 0
        // has order two and also sums to infinity; catching it here keeps zero out of the division
        // by x0.
        if (!y0.IsEqual(*b.Y) || b.X->BitCount() == 0) {
            SetPointToInfinity(r);
            return;
        }
        const TBigInteger s = o.add(o.div(y0, x0), x0);
        x3 = o.add(o.add(o.sqr(s), s), *A);
        y3 = o.add(o.add(o.mul(x3, s), x3), o.sqr(x0));
    }
    r.X = Own(std::move(x3));
    r.Y = Own(std::move(y3));
    r.Z = Own(TBigInteger::CreateFromInt64(1));
}

void THxECCryptographyF2m::DoublePointAffine(const THxECPointBI& a, THxECPointBI& r) const {
    AddPointsAffine(a, a, r);
}

void THxECCryptographyF2m::AddPointsLopezDahab(const THxECPointBI& a, const THxECPointBI& b,
                                               THxECPointBI& r) const {
    if (AddInfinity(a, b, r))
        return;
    // The formulas leave out the Z of b, so b must be affine. MultiplyPointWNAF passes its
    // accumulator as a and a table entry as b.
    if (!IsOne(b.Z.get()))
        throw EHxError(seInvalidInputArgs);
    const TF2mOps o{*P};
    const TBigInteger x1 = *a.X, y1 = *a.Y, z1 = *a.Z;
    const TBigInteger x2 = *b.X, y2 = *b.Y;
    TBigInteger t1 = o.mul(z1, x2);
    const TBigInteger u = o.add(x1, t1);
    TBigInteger t2 = o.sqr(z1);
    t1 = o.mul(z1, u);
    TBigInteger t3 = o.mul(t2, y2);
    const TBigInteger v = o.add(y1, t3);
    // u and v are the differences in x and y, scaled by the Z of a. Both zero means the same
    // point, and u alone zero means its negative.
    if (u.BitCount() == 0) {
        if (v.BitCount() == 0) {
            THxECPointBI copy;
            CopyPoint(b, copy);
            DoublePointLopezDahab(copy, r);
        } else {
            SetPointToInfinity(r);
        }
        return;
    }
    TBigInteger z3 = o.sqr(t1);
    t3 = o.mul(t1, v);
    // The A term is a plain addition when A is 1 and absent when A is 0, so no multiplication by A
    // is needed.
    if (ABitCount == 1)
        t1 = o.add(t1, t2);
    TBigInteger x3 = o.add(o.add(o.mul(o.sqr(u), t1), o.sqr(v)), t3);
    t2 = o.add(o.mul(x2, z3), x3);
    t3 = o.add(t3, z3);
    TBigInteger y3 = o.add(o.mul(t3, t2), o.mul(o.sqr(z3), o.add(x2, y2)));
    r.Z = Own(std::move(z3));
    r.X = Own(std::move(x3));
    r.Y = Own(std::move(y3));
}

// Computes z3 = x1^2 z1^2, x3 = x1^4 + B z1^4 and y3 = x3 (y1^2 + A z3 + B z1^4) + B z1^4 z3. A
// point with x1 = 0 has order two; its z3 is zero, which is infinity.
void THxECCryptographyF2m::DoublePointLopezDahab(const THxECPointBI& a, THxECPointBI& r) const {
    if (IsZero(a.Z.get())) {
        SetPointToInfinity(r);
        return;
    }
    const TF2mOps o{*P};
    const TBigInteger x1 = *a.X, y1 = *a.Y, z1 = *a.Z;
    TBigInteger t1 = o.sqr(z1);
    TBigInteger t2 = o.sqr(x1);
    TBigInteger z3 = o.mul(t1, t2);
    const TBigInteger w = o.sqr(t2);
    t1 = o.sqr(t1);
    t2 = o.mul(t1, *B);
    TBigInteger x3 = o.add(w, t2);
    t1 = o.sqr(y1);
    if (ABitCount == 1)
        t1 = o.add(t1, z3);
    t1 = o.add(t1, t2);
    TBigInteger y3 = o.add(o.mul(x3, t1), o.mul(t2, z3));
    r.Z = Own(std::move(z3));
    r.X = Own(std::move(x3));
    r.Y = Own(std::move(y3));
}

std::unique_ptr<THxECPointBI> THxECCryptographyF2m::MultiplySecret(const THxECPointBI& point,
                                                                   const TBigInteger& k) {
    // k + r h n gives the same product for every point of the curve (h n is a multiple
    // of the group's order; the named binary curves have h of 2 or 4), while the
    // recoding and with it the sequence of additions changes with every call.
    uint8_t draw[8];
    // Drawn from FRandom or the shared source, even when GenerateKey was handed a source of its
    // own.
    RandomSource(nullptr)->Random(draw, sizeof draw);
    TBytes rb(draw, draw + sizeof draw);
    SecureZero(draw, sizeof draw);
    // Without a cofactor 4 is used, a multiple of both usual values. With n = 7, h = 2, k = 3 and
    // a draw of 5, the scalar is 3 + 5 * 14 = 73, and 73 modulo 14 is 3 again.
    const int64_t h = Cofactor > 0 ? Cofactor : 4;
    const TBigInteger blinded = k.Add(TBigInteger::CreateFromBytes(rb).Multiply(N->MultiplyInt64(h)));
    SecureZero(rb);
    return MultiplyPointWNAF(point, blinded);
}

// ---------------------------------------------------------------- THxECCryptographyX25519

namespace {
// The base point's u-coordinate in little-endian order; the bytes not listed are zero.
const uint8_t kX25519Base[32] = {9};
} // namespace

void THxECCryptographyX25519::Assign(const THxCustomECCryptography* source) {
    if (source == nullptr)
        return;
    THxCustomECCryptography::Assign(source);
    PreHashType = static_cast<const THxECCryptographyX25519*>(source)->PreHashType;
}

// PreHashType is not compared, so an object set up for key exchange and one for signing count as
// the same curve.
bool THxECCryptographyX25519::IsSameCurve(const THxCustomECCryptography* other) const {
    return other != nullptr && std::string_view(other->ClassName()) == ClassName() && other->Size == Size;
}

std::unique_ptr<THxCustomECPoint> THxECCryptographyX25519::MultiplyPoint(const THxCustomECPoint* point,
                                                                         const TPersistent* privateKey) {
    const THxECPointX25519& p = AsPointX25519(point);
    const T32BytesField& k = AsBytesField(privateKey);
    auto r = std::make_unique<THxECPointX25519>();
    X25519ScalarMult(r->Data, k.Data, p.Data);
    // A peer point of small order gives the all-zero secret: refused, in constant time
    // over the secret's bytes, as the key exchanges must.
    uint8_t acc = 0;
    for (uint8_t b : r->Data)
        acc |= b;
    if (acc == 0)
        throw EHxError(sePointInfinitive);
    return r;
}

std::unique_ptr<THxCustomECPoint> THxECCryptographyX25519::DecodePoint(const TBytes& data, int32_t offset,
                                                                       int32_t count) {
    // The bytes get no curve test here: X25519 takes any 32 bytes, MultiplyPoint refuses a zero
    // result, and Ed25519Verify checks its key itself.
    if (count != Size || offset < 0 || size_t(offset) > data.size() ||
        size_t(count) > data.size() - size_t(offset))
        throw EHxError(seWrongECPointFormat);
    auto point = std::make_unique<THxECPointX25519>();
    std::memcpy(point->Data, data.data() + offset, sizeof point->Data);
    return point;
}

TBytes THxECCryptographyX25519::EncodePoint(const THxCustomECPoint* point) const {
    const THxECPointX25519& p = AsPointX25519(point);
    return TBytes(p.Data, p.Data + sizeof p.Data);
}

std::unique_ptr<THxECPointX25519>
THxECCryptographyX25519::ComputePublicPoint(const T32BytesField& key) const {
    auto point = std::make_unique<THxECPointX25519>();
    // PreHashType picks the kind of key: phPure gives the X25519 u-coordinate, phHash the encoded
    // Ed25519 key. One private value gives different public points under the two, so the setting
    // must be made before GenerateKey.
    switch (PreHashType) {
    case phPure:
        X25519ScalarMult(point->Data, key.Data, kX25519Base);
        break;
    case phHash:
        Ed25519PublicKey(key.Data, point->Data);
        break;
    default:
        throw EHxError(sePreHashTypeNotSupported);
    }
    return point;
}

void THxECCryptographyX25519::GenerateKey(THxECData& keyData, const std::shared_ptr<IHxRandom>& random) {
    const std::shared_ptr<IHxRandom> source = RandomSource(random);
    auto key = T32BytesField::Create();
    source->Random(key->Data, sizeof key->Data);
    // Moving the owning pointer does not move the key object, so this reference stays valid for
    // the call below.
    const T32BytesField& stored = *key;
    keyData.PrivateKey = std::move(key);
    keyData.PublicPoint = ComputePublicPoint(stored);
}

// PreHashType is not consulted. The public point must be the Ed25519 key of this seed, or
// Ed25519Sign raises, so a pair made under phPure will not do.
TBytes THxECCryptographyX25519::Sign(const TBytes& message, const TPersistent* privateKey,
                                     const THxCustomECPoint* publicKey) {
    const THxECPointX25519& p = AsPointX25519(publicKey);
    const T32BytesField& k = AsBytesField(privateKey);
    return Ed25519Sign(message, k.Data, p.Data);
}

// Takes the whole message, where the other curves take a hash. A signature of the wrong length
// gives false, not an exception; a key of another class raises.
bool THxECCryptographyX25519::Verify(const TBytes& message, const TBytes& signature,
                                     const THxCustomECPoint* publicKey) {
    const THxECPointX25519& p = AsPointX25519(publicKey);
    return Ed25519Verify(message, signature, p.Data);
}

// ---------------------------------------------------------------- the class column

namespace {
// The wrappers give the factories of T one signature that returns the base type, so their
// addresses fit into a THxECCryptographyClass record.
template <class T> std::unique_ptr<THxCustomECCryptography> CreateOf() {
    return T::Create();
}
template <class T> std::unique_ptr<THxCustomECCryptography> CreateFromOf(const THxECParameters& params) {
    return T::CreateFromParameters(params);
}
} // namespace

const THxECCryptographyClass ECCryptographyX25519Class{THxECCryptographyX25519::StaticClassName(),
                                                       &CreateOf<THxECCryptographyX25519>,
                                                       &CreateFromOf<THxECCryptographyX25519>};
const THxECCryptographyClass ECCryptographyFpClass{THxECCryptographyFp::StaticClassName(),
                                                   &CreateOf<THxECCryptographyFp>,
                                                   &CreateFromOf<THxECCryptographyFp>};
const THxECCryptographyClass ECCryptographyF2mClass{THxECCryptographyF2m::StaticClassName(),
                                                    &CreateOf<THxECCryptographyF2m>,
                                                    &CreateFromOf<THxECCryptographyF2m>};

// The parameter row names its own class record, so the choice between the curve families is made
// by the table and not here.
std::unique_ptr<THxCustomECCryptography> CreateNamedCurve(THxECName name) {
    const THxECParameters& row = CurveParameters(name);
    return row.CryptographyClass->CreateFromParameters(row);
}

} // namespace tessaly
