/*
 * Turns a password and salt into key bytes by several derivation schemes, and builds keyed ciphers
 * from a password-based-encryption identifier with its DER parameters. CreatePBECipher reads the
 * parameters through TPbeDer, runs the derivation the identifier selects and hands the key to the
 * cipher. Parameters that do not decode travel as EPbeUndecodable and end as null there, while
 * cost and PRF errors reach the caller as exceptions. The derivations check their cost before
 * hashing and build the result in a local buffer that is moved into `key` last, so a throw leaves
 * the caller's buffer as it was.
 */
#include "crypto/HxKeyDerivation.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxHMAC.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvCipherBlowfish.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

std::atomic<int32_t> THxKdfCostLimits::MaxIterations{DefaultMaxIterations};
std::atomic<int32_t> THxKdfCostLimits::MaxBCryptRounds{DefaultMaxBCryptRounds};
std::atomic<int32_t> THxKdfCostLimits::MaxArgon2Memory{DefaultMaxArgon2Memory};
std::atomic<int32_t> THxKdfCostLimits::MaxArgon2Passes{DefaultMaxArgon2Passes};
std::atomic<int32_t> THxKdfCostLimits::MaxScryptWork{DefaultMaxScryptWork};

namespace {

// Takes the name of the cost, its value and the ceiling: at the default ceiling a count of 0 reads
// "iteration count 0 outside 1..10000000".
constexpr const char* SKdfCostOutOfRange = "Unsupported key encryption: %s %d outside 1..%d";

// Overwrites a buffer when it goes out of scope, whichever way.
struct TKdfWipe {
    // Being a reference, this wipes whatever the buffer holds at scope end, also after
    // reassignment. The guard must be declared after its buffer so that it is destroyed first.
    // Storage given up by an earlier reassignment is out of its reach, which is why the loops
    // below call SecureZero before they replace a digest.
    TBytes& Bytes;
    explicit TKdfWipe(TBytes& bytes) : Bytes(bytes) {}
    ~TKdfWipe() { SecureZero(Bytes); }
    TKdfWipe(const TKdfWipe&) = delete;
    TKdfWipe& operator=(const TKdfWipe&) = delete;
};

// The bytes are taken over unchanged, without a terminator.
TBytes KdfUtf8(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

void KdfXor(uint8_t* into, const uint8_t* from, size_t count) {
    for (size_t i = 0; i < count; ++i)
        into[i] ^= from[i];
}

// A negative length would become a huge size once cast to size_t. Zero passes and yields an empty
// key.
void KdfCheckLength(int32_t keyLength) {
    if (keyLength < 0)
        throw ArgumentException("KeyLength");
}

// H applied `iterations` times, the first time over `input`.
TBytes KdfChain(THashAlgorithm& hash, const TBytes& input, int32_t iterations) {
    // One hash is made even when `iterations` is below 1, so the callers check the count first. A
    // count of 3 gives H(H(H(input))).
    TBytes d = hash.ComputeHash(input);
    for (int32_t i = 1; i < iterations; ++i) {
        TBytes next = hash.ComputeHash(d);
        SecureZero(d);
        d = std::move(next);
    }
    return d;
}

// Each output block is U1 ^ U2 ^ ... ^ Uc, where U1 is the HMAC of salt and block index under the
// password and each later U is the HMAC of the one before. With SHA-1 (h = 20) a 50-byte key takes
// three blocks, the last giving 10 bytes. Both public overloads and the two outer steps of scrypt
// end up here.
void KdfPBKDF2(TBytes& key, THxHashAlgorithm prfHash, const std::string& password, const TBytes& salt,
               int32_t keyLength, int32_t iterations) {
    KdfCheckLength(keyLength);
    THxKdfCostLimits::Check("iteration count", iterations, THxKdfCostLimits::MaxIterations);
    TBytes pass = KdfUtf8(password);
    TKdfWipe passWipe(pass);
    const auto prf = THMAC::Create(CipherFactory::GetHashClass(prfHash), pass);
    const size_t h = size_t(prf->GetHashSize());
    TBytes result(static_cast<size_t>(keyLength));
    // The salt stays in place for all blocks; the four bytes after it are rewritten with the index
    // each time.
    TBytes block = salt;
    block.resize(salt.size() + 4);
    TBytes u, t;
    TKdfWipe uWipe(u), tWipe(t);
    // The index counts from 1 and is written big-endian: block 1 ends in 00 00 00 01, block 258
    // would end in 00 00 01 02.
    for (size_t offset = 0, index = 1; offset < result.size(); offset += h, ++index) {
        for (int k = 0; k < 4; ++k)
            block[salt.size() + size_t(k)] = uint8_t(index >> (24 - 8 * k));
        SecureZero(u);
        u = prf->ComputeHash(block);
        SecureZero(t);
        // `t` collects the XOR while `u` carries the chain on, so the two must stay separate
        // copies.
        t = u;
        for (int32_t j = 1; j < iterations; ++j) {
            TBytes next = prf->ComputeHash(u);
            SecureZero(u);
            u = std::move(next);
            KdfXor(t.data(), u.data(), h);
        }
        std::copy_n(t.begin(), std::min(h, result.size() - offset), result.begin() + long(offset));
    }
    key = std::move(result);
}

// ---- scrypt

uint32_t ScryptLoad32(const uint8_t* p) {
    // Little-endian whatever the host order: bytes 01 02 03 04 load as 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void ScryptStore32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// `c` must lie in 1..31, since a shift by 32 is undefined; the callers pass 7, 9, 13 and 18.
uint32_t ScryptRotl(uint32_t v, int c) {
    return (v << c) | (v >> (32 - c));
}

// Salsa20/8 of one 64-byte block in place, words little-endian.
void ScryptSalsa8(uint32_t b[16]) {
    uint32_t x[16];
    std::copy_n(b, 16, x);
    // One pass is a column round (the first sixteen lines) and a row round (the rest), so four
    // passes make the eight rounds. Each line uses words just changed by the lines before it;
    // their order is part of the result.
    for (int i = 0; i < 8; i += 2) {
        x[4] ^= ScryptRotl(x[0] + x[12], 7);
        x[8] ^= ScryptRotl(x[4] + x[0], 9);
        x[12] ^= ScryptRotl(x[8] + x[4], 13);
        x[0] ^= ScryptRotl(x[12] + x[8], 18);
        x[9] ^= ScryptRotl(x[5] + x[1], 7);
        x[13] ^= ScryptRotl(x[9] + x[5], 9);
        x[1] ^= ScryptRotl(x[13] + x[9], 13);
        x[5] ^= ScryptRotl(x[1] + x[13], 18);
        x[14] ^= ScryptRotl(x[10] + x[6], 7);
        x[2] ^= ScryptRotl(x[14] + x[10], 9);
        x[6] ^= ScryptRotl(x[2] + x[14], 13);
        x[10] ^= ScryptRotl(x[6] + x[2], 18);
        x[3] ^= ScryptRotl(x[15] + x[11], 7);
        x[7] ^= ScryptRotl(x[3] + x[15], 9);
        x[11] ^= ScryptRotl(x[7] + x[3], 13);
        x[15] ^= ScryptRotl(x[11] + x[7], 18);
        x[1] ^= ScryptRotl(x[0] + x[3], 7);
        x[2] ^= ScryptRotl(x[1] + x[0], 9);
        x[3] ^= ScryptRotl(x[2] + x[1], 13);
        x[0] ^= ScryptRotl(x[3] + x[2], 18);
        x[6] ^= ScryptRotl(x[5] + x[4], 7);
        x[7] ^= ScryptRotl(x[6] + x[5], 9);
        x[4] ^= ScryptRotl(x[7] + x[6], 13);
        x[5] ^= ScryptRotl(x[4] + x[7], 18);
        x[11] ^= ScryptRotl(x[10] + x[9], 7);
        x[8] ^= ScryptRotl(x[11] + x[10], 9);
        x[9] ^= ScryptRotl(x[8] + x[11], 13);
        x[10] ^= ScryptRotl(x[9] + x[8], 18);
        x[12] ^= ScryptRotl(x[15] + x[14], 7);
        x[13] ^= ScryptRotl(x[12] + x[15], 9);
        x[14] ^= ScryptRotl(x[13] + x[12], 13);
        x[15] ^= ScryptRotl(x[14] + x[13], 18);
    }
    // Adding the input back keeps the block from being computed backwards, as the rounds alone are
    // invertible.
    for (int i = 0; i < 16; ++i)
        b[i] += x[i];
    SecureZero(x, sizeof x);
}

// BlockMix over 2r blocks of 16 words: `in` to `out` (distinct buffers).
void ScryptBlockMix(const uint32_t* in, uint32_t* out, size_t r) {
    // The running block starts as the last input block and absorbs the input blocks in turn, so
    // each output depends on those before it. For r = 2 the outputs 0, 1, 2, 3 land at positions
    // 0, 2, 1, 3. Writing into `in` would destroy blocks still to be read.
    uint32_t x[16];
    std::copy_n(in + (2 * r - 1) * 16, 16, x);
    for (size_t i = 0; i < 2 * r; ++i) {
        for (int k = 0; k < 16; ++k)
            x[k] ^= in[i * 16 + k];
        ScryptSalsa8(x);
        // Even blocks to the first half, odd ones to the second.
        std::copy_n(x, 16, out + ((i & 1) * r + i / 2) * 16);
    }
    SecureZero(x, sizeof x);
}

// ROMix of one lane of 128 * r bytes in place.
void ScryptROMix(uint8_t* lane, size_t r, uint64_t n, std::vector<uint32_t>& v, std::vector<uint32_t>& x,
                 std::vector<uint32_t>& y) {
    // 128 * r bytes are 32 * r words. `x` and `y` must hold that many and `v` n times as many;
    // what they contain on entry does not matter, so one set serves all lanes.
    const size_t words = 32 * r;
    for (size_t k = 0; k < words; ++k)
        x[k] = ScryptLoad32(lane + 4 * k);
    // The first pass records all n successive states in `v`. The swap brings the mixed state back
    // into `x` without copying it.
    for (uint64_t i = 0; i < n; ++i) {
        std::copy_n(x.data(), words, v.data() + i * words);
        ScryptBlockMix(x.data(), y.data(), r);
        x.swap(y);
    }
    // The second pass picks recorded states in an order that depends on the data, which is what
    // forces the whole table to stay in memory.
    for (uint64_t i = 0; i < n; ++i) {
        // The index comes from the first two words of the last 64-byte block, low word first. The
        // mask works as a modulus only because n is a power of two: n = 1024 keeps the low 10
        // bits, giving 0..1023.
        const uint64_t j =
            (uint64_t(x[(2 * r - 1) * 16]) | uint64_t(x[(2 * r - 1) * 16 + 1]) << 32) & (n - 1);
        for (size_t k = 0; k < words; ++k)
            x[k] ^= v[j * words + k];
        ScryptBlockMix(x.data(), y.data(), r);
        x.swap(y);
    }
    for (size_t k = 0; k < words; ++k)
        ScryptStore32(lane + 4 * k, x[k]);
}

// ---- the DER of the password-based-encryption parameters

// Parameters that do not decode: CreatePBECipher answers null.
struct EPbeUndecodable {};

// A forward-only reader over borrowed bytes. Readers returned by Take point into the same memory,
// so the buffer must outlive them all. FPos never passes FSize, which keeps the subtraction FSize
// - FPos from wrapping.
class TPbeDer {
public:
    TPbeDer(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
    bool AtEnd() const { return FPos == FSize; }
    bool NextIs(uint8_t tag) const { return FPos < FSize && FData[FPos] == tag; }

    // The contents of the next element, which must carry `tag` (single-byte tags).
    TPbeDer Take(uint8_t tag) {
        // At least the tag and one length byte must be left.
        if (!NextIs(tag) || FSize - FPos < 2)
            throw EPbeUndecodable();
        ++FPos;
        size_t length = FData[FPos++];
        // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the
        // big-endian length bytes that follow: 82 01 00 means 256. A count of 0, the indefinite
        // form, is refused, as are more than four bytes.
        if (length & 0x80) {
            const size_t count = length & 0x7F;
            if (count == 0 || count > 4 || FSize - FPos < count)
                throw EPbeUndecodable();
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = (length << 8) | FData[FPos++];
        }
        // Comparing with what remains, instead of adding the length to FPos, leaves no sum that
        // could overflow.
        if (length > FSize - FPos)
            throw EPbeUndecodable();
        TPbeDer child(FData + FPos, length);
        // The parent moves past the whole element at once, whether or not the caller reads all of
        // the child.
        FPos += length;
        return child;
    }
    // Copies the whole contents, regardless of how far this reader has advanced.
    TBytes Bytes() const { return TBytes(FData, FData + FSize); }
    // Called after the last expected field so that trailing bytes count as undecodable instead of
    // being ignored.
    void ExpectEnd() const {
        if (!AtEnd())
            throw EPbeUndecodable();
    }

    // A non-negative INTEGER of at most 8 content bytes.
    int64_t Integer() {
        const TPbeDer v = Take(0x02);
        // A set top bit would mean a negative number. With it clear, eight bytes still fit
        // int64_t; 07 D0 reads as 2000 and 00 80 as 128.
        if (v.FSize == 0 || v.FSize > 8 || (v.FData[0] & 0x80))
            throw EPbeUndecodable();
        int64_t n = 0;
        for (size_t i = 0; i < v.FSize; ++i)
            n = (n << 8) | v.FData[i];
        return n;
    }
    std::string OId() {
        const TPbeDer v = Take(0x06);
        std::string text;
        uint64_t arc = 0;
        bool first = true;
        if (v.FSize == 0)
            throw EPbeUndecodable();
        // Arcs are base-128 digits, high digit first, with the top bit set on all but the last
        // byte: 86 48 gives 6 * 128 + 72 = 840.
        for (size_t i = 0; i < v.FSize; ++i) {
            // Checked before the shift, which would otherwise push high bits out and let a
            // different identifier appear.
            if (arc > (UINT64_MAX >> 7))
                throw EPbeUndecodable();
            arc = (arc << 7) | (v.FData[i] & 0x7F);
            if (v.FData[i] & 0x80) {
                // The last byte still announces another one, so the arc is cut off.
                if (i + 1 == v.FSize)
                    throw EPbeUndecodable();
                continue;
            }
            if (first) {
                // The first encoded number packs two arcs as 40 * first + second, and only a first
                // arc of 2 allows a second above 39. 2A is 42 and reads as 1.2; 88 37 is 1079 and
                // reads as 2.999.
                const uint64_t top = arc < 80 ? arc / 40 : 2;
                text = std::to_string(top);
                arc -= 40 * top;
                first = false;
            }
            text.push_back('.');
            text.append(std::to_string(arc));
            arc = 0;
        }
        return text;
    }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPos = 0;
};

struct TPbeSaltCount {
    TBytes Salt;
    int32_t Iterations = 0;
};

// SEQUENCE { salt OCTET STRING, iterations INTEGER }, the whole parameter block.
TPbeSaltCount PbeReadSaltCount(const TBytes& parameters) {
    TPbeDer outer(parameters.data(), parameters.size());
    TPbeDer seq = outer.Take(0x30);
    outer.ExpectEnd();
    TPbeSaltCount r;
    r.Salt = seq.Take(0x04).Bytes();
    const int64_t n = seq.Integer();
    seq.ExpectEnd();
    // The count is checked while still 64 bits wide. Narrowed first, 4294967297 would turn into 1
    // and pass.
    THxKdfCostLimits::Check("iteration count", n, THxKdfCostLimits::MaxIterations);
    r.Iterations = int32_t(n);
    return r;
}

// An unlisted PRF raises instead of giving null, so the caller can tell an unsupported file from
// an undecodable one.
THxHashAlgorithm PbePrfHash(const std::string& oid) {
    static const std::pair<const char*, THxHashAlgorithm> prfs[] = {
        {"1.2.840.113549.2.7", haSHA1},      {"1.2.840.113549.2.8", haSHA2_224},
        {"1.2.840.113549.2.9", haSHA2_256},  {"1.2.840.113549.2.10", haSHA2_384},
        {"1.2.840.113549.2.11", haSHA2_512},
    };
    for (const auto& [name, hash] : prfs) {
        if (oid == name)
            return hash;
    }
    throw EHxError::CreateFmt("Unsupported key encryption: PRF %s", seUnsupportedKeyEncryption, oid);
}

// One row per identifier. KeyBytes and IVBytes steer the PKCS #12 branch of CreatePBECipher, where
// IVBytes 0 skips the IV derivation; the PBES1 branch always splits 16 derived bytes into two
// halves of 8.
struct TPbeScheme {
    const char* OId;
    THxHashAlgorithm Hash;
    THxSymmetricAlgorithmEx Cipher;
    TCipherMode Mode;
    int32_t KeyBytes, IVBytes;
};

constexpr TPbeScheme kPbes1Schemes[] = {
    {"1.2.840.113549.1.5.1", haMD2, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.4", haMD2, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.3", haMD5, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.6", haMD5, sa_RC2, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.10", haSHA1, sa_DES, cmCBC, 8, 8},
    {"1.2.840.113549.1.5.11", haSHA1, sa_RC2, cmCBC, 8, 8},
};

// A 16-byte 3DES key is the two-key form, and 5 bytes are a 40-bit key. RC4 is a stream cipher and
// has no IV.
constexpr TPbeScheme kPkcs12Schemes[] = {
    {"1.2.840.113549.1.12.1.1", haSHA1, sa_RC4, cmECB, 16, 0},
    {"1.2.840.113549.1.12.1.2", haSHA1, sa_RC4, cmECB, 5, 0},
    {"1.2.840.113549.1.12.1.3", haSHA1, sa_TripleDES, cmCBC, 24, 8},
    {"1.2.840.113549.1.12.1.4", haSHA1, sa_TripleDES, cmCBC, 16, 8},
    {"1.2.840.113549.1.12.1.5", haSHA1, sa_RC2, cmCBC, 16, 8},
    {"1.2.840.113549.1.12.1.6", haSHA1, sa_RC2, cmCBC, 5, 8},
};

// The result points into a constant table, so it stays valid for the life of the program.
template <size_t N> const TPbeScheme* PbeFind(const TPbeScheme (&table)[N], const std::string& oid) {
    for (const TPbeScheme& s : table) {
        if (oid == s.OId)
            return &s;
    }
    return nullptr;
}

// The cipher of a PBES2 block: SEQUENCE { cipher OID, IV }; a key length stated by
// the KDF (-1 for none) and the IV must fit it.
struct TPbeCipher {
    THxSymmetricAlgorithm Cipher;
    TBytes IV;
    int32_t KeySize;
};

// Expects `params` to stand just behind the key derivation element: the cipher must be the next
// element and the last.
TPbeCipher PbeReadCipher(TPbeDer& params, int64_t keyLength) {
    TPbeDer scheme = params.Take(0x30);
    params.ExpectEnd();
    TPbeCipher c;
    c.Cipher = CipherFactory::OIdToCipher(scheme.OId());
    c.IV = scheme.Take(0x04).Bytes();
    scheme.ExpectEnd();
    c.KeySize = CipherFactory::GetKeySize(c.Cipher);
    // A key length or IV that does not fit the cipher is a malformed block, not a
    // cipher error.
    if ((keyLength != -1 && keyLength != c.KeySize) ||
        int32_t(c.IV.size()) != CipherFactory::GetIVSize(c.Cipher))
        throw EPbeUndecodable();
    return c;
}

// scrypt-params: SEQUENCE { salt, costParameter N, blockSize r, parallelization p,
// keyLength OPTIONAL }.
std::shared_ptr<TSymmetricAlgorithm> PbeCreateScrypt(TPbeDer& kdf, TPbeDer& params,
                                                     const std::string& password) {
    TPbeDer kdfParams = kdf.Take(0x30);
    kdf.ExpectEnd();
    const TBytes salt = kdfParams.Take(0x04).Bytes();
    const int64_t n = kdfParams.Integer();
    const int64_t r = kdfParams.Integer();
    const int64_t p = kdfParams.Integer();
    // Integer never returns a negative number, so -1 cannot be mistaken for a stated length.
    int64_t keyLength = -1;
    if (kdfParams.NextIs(0x02))
        keyLength = kdfParams.Integer();
    kdfParams.ExpectEnd();
    // The cipher is read before the derivation runs because it supplies the key size, and so that
    // a malformed block is refused without paying for scrypt.
    const TPbeCipher c = PbeReadCipher(params, keyLength);
    TBytes key;
    TKdfWipe keyWipe(key);
    THxKeyDerivationProcessor::Scrypt(key, password, salt, n, r, p, c.KeySize);
    return CipherFactory::CreateCipher(c.Cipher, key, c.IV);
}

std::shared_ptr<TSymmetricAlgorithm> PbeCreatePBES2(const TBytes& parameters, const std::string& password) {
    TPbeDer outer(parameters.data(), parameters.size());
    TPbeDer params = outer.Take(0x30);
    outer.ExpectEnd();
    TPbeDer kdf = params.Take(0x30);
    const std::string kdfOId = kdf.OId();
    // `kdf` has given up only its identifier here, so PbeCreateScrypt continues at the parameters
    // behind it.
    if (kdfOId == "1.3.6.1.4.1.11591.4.11")
        return PbeCreateScrypt(kdf, params, password);
    if (kdfOId != "1.2.840.113549.1.5.12")
        throw EPbeUndecodable();
    TPbeDer kdfParams = kdf.Take(0x30);
    kdf.ExpectEnd();
    const TBytes salt = kdfParams.Take(0x04).Bytes();
    const int64_t iterations = kdfParams.Integer();
    int64_t keyLength = -1;
    // The optional fields are recognised by tag alone: 02 is the key length, 30 the PRF. Each is
    // looked for once, in this order, and anything left over fails at ExpectEnd.
    if (kdfParams.NextIs(0x02))
        keyLength = kdfParams.Integer();
    THxHashAlgorithm prf = haSHA1;
    if (kdfParams.NextIs(0x30)) {
        TPbeDer prfId = kdfParams.Take(0x30);
        prf = PbePrfHash(prfId.OId());
        // The PRF identifier may carry a NULL parameter or none at all; both forms are accepted.
        if (prfId.NextIs(0x05))
            prfId.Take(0x05);
        prfId.ExpectEnd();
    }
    kdfParams.ExpectEnd();
    const TPbeCipher c = PbeReadCipher(params, keyLength);
    // This check is needed although KdfPBKDF2 repeats it: that one sees the count only after the
    // cast to int32_t. It follows PbeReadCipher, so a block with both a bad IV and an excessive
    // count gives null instead of an exception.
    THxKdfCostLimits::Check("iteration count", iterations, THxKdfCostLimits::MaxIterations);
    TBytes key;
    TKdfWipe keyWipe(key);
    THxKeyDerivationProcessor::PBKDF2(key, prf, password, salt, c.KeySize, int32_t(iterations));
    return CipherFactory::CreateCipher(c.Cipher, key, c.IV);
}

} // namespace

// `value` is 64 bits wide so that callers can pass a decoded number before narrowing it. The
// ceiling arrives as a plain number, read from its atomic when the call is made.
void THxKdfCostLimits::Check(const char* what, int64_t value, int32_t limit) {
    if (value < 1 || value > limit)
        throw EHxError::CreateFmt(SKdfCostOutOfRange, seUnsupportedKeyEncryption, what, value, limit);
}

void THxKeyDerivationProcessor::PBKDF1(TBytes& key, THxHashAlgorithm hashAlgorithm,
                                       const std::string& password, const TBytes& salt, int32_t keyLength,
                                       int32_t iterations, bool digestLast) {
    KdfCheckLength(keyLength);
    // A count of 0 would hand out the password itself as key.
    THxKdfCostLimits::Check("iteration count", iterations, THxKdfCostLimits::MaxIterations);
    const auto hash = CipherFactory::CreateHash(hashAlgorithm);
    TBytes ps = KdfUtf8(password);
    TKdfWipe psWipe(ps);
    // Only the first eight salt bytes count; a shorter salt is used whole. `ps` is kept because
    // later blocks hash it again.
    ps.insert(ps.end(), salt.begin(), salt.begin() + long(std::min<size_t>(8, salt.size())));
    TBytes result(static_cast<size_t>(keyLength));
    TBytes d = KdfChain(*hash, ps, iterations);
    TKdfWipe dWipe(d);
    TBytes buffer;
    TKdfWipe bufferWipe(buffer);
    for (size_t offset = 0; offset < result.size();) {
        // The first digest was computed before the loop, so only later blocks need a new chain.
        // With MD5 a 24-byte key takes all 16 bytes of the first digest and 8 of the second.
        if (offset > 0) {
            SecureZero(buffer);
            buffer = digestLast ? ps : d;
            const TBytes& tail = digestLast ? d : ps;
            buffer.insert(buffer.end(), tail.begin(), tail.end());
            // `buffer` already holds its own copy of the digest, so the old one can be wiped
            // before it is replaced.
            SecureZero(d);
            d = KdfChain(*hash, buffer, iterations);
        }
        const size_t n = std::min(d.size(), result.size() - offset);
        std::copy_n(d.begin(), n, result.begin() + long(offset));
        offset += n;
    }
    key = std::move(result);
}

void THxKeyDerivationProcessor::PBKDF2(TBytes& key, const std::string& password, const TBytes& salt,
                                       int32_t keyLength, int32_t iterations) {
    // Both conditions must hold: 32 bytes at 2048 iterations select SHA-256, while 32 bytes at
    // 2047 or 24 bytes at any count select SHA-1. Changing either bound changes the keys of
    // existing files.
    const THxHashAlgorithm prf = keyLength >= 32 && iterations >= 2048 ? haSHA2_256 : haSHA1;
    KdfPBKDF2(key, prf, password, salt, keyLength, iterations);
}

void THxKeyDerivationProcessor::PBKDF2(TBytes& key, THxHashAlgorithm prfHash, const std::string& password,
                                       const TBytes& salt, int32_t keyLength, int32_t iterations) {
    if (prfHash == haNone)
        throw EHxError(seInvalidHashAlgorithm);
    KdfPBKDF2(key, prfHash, password, salt, keyLength, iterations);
}

void THxKeyDerivationProcessor::PKCS12KDF(TBytes& key, THxHashAlgorithm hashAlgorithm,
                                          const std::string& password, const TBytes& salt,
                                          TKeyPurpose purpose, int32_t iterations, int32_t keyLength,
                                          bool emptyAsTerminator) {
    if (purpose != kpEncKey && purpose != kpIV && purpose != kpMacKey)
        throw ArgumentException("KeyPurpose");
    KdfCheckLength(keyLength);
    THxKdfCostLimits::Check("iteration count", std::max(iterations, 1), THxKdfCostLimits::MaxIterations);
    const auto hash = CipherFactory::CreateHash(hashAlgorithm);
    const size_t u = size_t(hash->GetHashSize());
    // `v` is the hash's block length: SHA-1 with 20 bytes gives 64, SHA-384 with 48 gives 128.
    const size_t v = u <= 32 ? 64 : 128;

    // Repeats the source up to the next multiple of v: an 8-byte salt becomes eight copies in 64
    // bytes, and 65 bytes grow to 128. Empty input stays empty and adds no block.
    auto stretch = [v](const TBytes& src) {
        TBytes out;
        if (src.empty())
            return out;
        out.resize(v * ((src.size() + v - 1) / v));
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = src[i % src.size()];
        return out;
    };
    TBytes p;
    TKdfWipe pWipe(p);
    if (!password.empty()) {
        std::u16string wide = Utf8ToUtf16(password);
        // High byte first, then a two-byte terminator: "ab" becomes 00 61 00 62 00 00.
        for (const char16_t c : wide) {
            p.push_back(uint8_t(c >> 8));
            p.push_back(uint8_t(c));
        }
        std::fill(wide.begin(), wide.end(), u'\0');
        p.push_back(0);
        p.push_back(0);
    } else if (emptyAsTerminator) {
        p.assign(2, 0);
    }
    // `i` is the stretched salt followed by the stretched password. Both are multiples of v, which
    // the block-wise addition further down relies on to stay within the buffer.
    TBytes i = stretch(salt);
    TKdfWipe iWipe(i);
    {
        TBytes stretched = stretch(p);
        i.insert(i.end(), stretched.begin(), stretched.end());
        SecureZero(stretched);
    }
    // One block filled with the purpose byte goes ahead of everything, so the same password and
    // salt give unrelated bytes for key, IV and MAC key.
    const TBytes d(v, uint8_t(purpose));
    TBytes result(static_cast<size_t>(keyLength));
    TBytes a, b(v);
    TKdfWipe aWipe(a), bWipe(b);
    // Each turn computes A = H(D || I), rehashes it up to the iteration count and appends it. A
    // 24-byte key over SHA-1 takes 20 bytes from the first turn and 4 from the second. The exit
    // sits in the middle because `i` needs changing only when another turn follows.
    for (size_t offset = 0;;) {
        hash->Initialize();
        hash->Update(d.data(), int32_t(d.size()));
        hash->TransformFinalBlock(i.data(), int32_t(i.size()));
        SecureZero(a);
        a = hash->HashValue();
        hash->Initialize();
        for (int32_t r = 1; r < iterations; ++r) {
            TBytes next = hash->ComputeHash(a);
            SecureZero(a);
            a = std::move(next);
        }
        const size_t n = std::min(u, result.size() - offset);
        std::copy_n(a.begin(), n, result.begin() + long(offset));
        offset += n;
        if (offset >= result.size())
            break;
        // B is the digest repeated to v bytes; with SHA-1, 64 bytes are three copies and the first
        // four bytes again.
        for (size_t k = 0; k < v; ++k)
            b[k] = a[k % u];
        // I_j := (I_j + B + 1) mod 2^(8v), big-endian.
        for (size_t j = 0; j < i.size(); j += v) {
            // Starting the carry at 1 supplies the "+ 1". A sum is at most 255 + 255 + 1 = 511, so
            // the carry stays 0 or 1, and dropping the last one gives the modulus. Low bytes 00 FF
            // plus 00 01 become 01 01.
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += unsigned(i[j + k]) + b[k];
                i[j + k] = uint8_t(carry);
                carry >>= 8;
            }
        }
    }
    key = std::move(result);
}

void THxKeyDerivationProcessor::Scrypt(TBytes& key, const std::string& password, const TBytes& salt,
                                       int64_t n, int64_t r, int64_t p, int32_t keyLength) {
    KdfCheckLength(keyLength);
    // The ceiling in bytes, 268435456 by default. N = 16384 with r = 8 needs 16 MiB per lane, so p
    // = 16 just fits and p = 17 is refused. Dividing the limit instead of multiplying the factors
    // keeps large inputs from overflowing.
    const int64_t limit = int64_t(THxKdfCostLimits::MaxScryptWork) * 1024;
    // Each factor is checked against the ceiling before the product is formed.
    const bool fits = n > 1 && (n & (n - 1)) == 0 && r >= 1 && p >= 1 && n <= limit && r <= limit &&
                      p <= limit && 128 * r <= limit / n && 128 * r * n <= limit / p;
    if (!fits)
        throw EHxError::CreateFmt(
            "Unsupported key encryption: scrypt N=%d r=%d p=%d outside the ceiling of %d KiB",
            seUnsupportedKeyEncryption, n, r, p, int32_t(THxKdfCostLimits::MaxScryptWork));
    const size_t laneSize = size_t(128 * r);
    TBytes b;
    TKdfWipe bWipe(b);
    // A single iteration is enough here, as the cost lies in the mixing. The result is p lanes of
    // 128 * r bytes side by side.
    KdfPBKDF2(b, haSHA2_256, password, salt, int32_t(laneSize * size_t(p)), 1);
    // The lanes run one after another and share these buffers, so memory grows with N * r and not
    // with p.
    std::vector<uint32_t> v(size_t(n) * 32 * size_t(r)), x(32 * size_t(r)), y(32 * size_t(r));
    for (int64_t i = 0; i < p; ++i)
        ScryptROMix(b.data() + size_t(i) * laneSize, size_t(r), uint64_t(n), v, x, y);
    for (std::vector<uint32_t>* buffer : {&v, &x, &y})
        SecureZero(buffer->data(), buffer->size() * sizeof(uint32_t));
    // The mixed lanes take the place of the salt, which makes the key depend on all of them.
    KdfPBKDF2(key, haSHA2_256, password, b, keyLength, 1);
}

void THxKeyDerivationProcessor::BCryptPBKDF(TBytes& key, const std::string& password, const TBytes& salt,
                                            int32_t rounds, int32_t keyLength) {
    KdfCheckLength(keyLength);
    // Zero rounds would leave every block unset: an all-zero key.
    THxKdfCostLimits::Check("bcrypt round count", rounds, THxKdfCostLimits::MaxBCryptRounds);
    TBytes pass = KdfUtf8(password);
    TKdfWipe passWipe(pass);
    // Hashing first gives the Blowfish key setup 64 bytes whatever the password's length.
    TBytes digest = THash_SHA2_512::Create()->ComputeHash(pass);
    TKdfWipe digestWipe(digest);
    TBytes result(static_cast<size_t>(keyLength));
    // The number of 32-byte blocks, and also the distance between two bytes of the same block in
    // the key: 48 bytes give (48 + 31) / 32 = 2. A length of 0 gives 0, and the loop does not run.
    const size_t stride = (result.size() + 31) / 32;
    TBytes out, block;
    TKdfWipe outWipe(out), blockWipe(block);
    // Counting starts at 1 because BCryptHashSalted takes 0 to mean that no counter is hashed.
    for (size_t count = 1; count <= stride; ++count) {
        BCryptHashSalted(block, digest, salt, uint32_t(count));
        out = block;
        // Later rounds use the previous block in place of the salt and pass counter 0. `out`
        // gathers the XOR of all rounds while `block` carries the chain.
        for (int32_t r = 1; r < rounds; ++r) {
            TBytes next;
            BCryptHashSalted(next, digest, block, 0);
            SecureZero(block);
            block = std::move(next);
            KdfXor(out.data(), block.data(), out.size());
        }
        // Spreads the block over the whole key. For 48 bytes, block 1 fills positions 0, 2, ... 46
        // and block 2 fills 1, 3, ... 47, so each gives 24 of its 32 bytes.
        for (size_t k = 0, pos = count - 1; k < out.size() && pos < result.size(); ++k, pos += stride)
            result[pos] = out[k];
    }
    key = std::move(result);
}

void THxKeyDerivationProcessor::BCryptHashSalted(TBytes& hash, const TBytes& passwordDigest,
                                                 const TBytes& data, uint32_t counter) {
    auto sha = THash_SHA2_512::Create();
    sha->Update(data.data(), int32_t(data.size()));
    // The first round of each block has a counter from 1 up, which makes the blocks differ
    // although password and salt are the same.
    if (counter != 0) {
        const uint8_t be[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                               uint8_t(counter)};
        sha->Update(be, 4);
    }
    sha->TransformFinalBlock();
    TBytes saltDigest = sha->HashValue();
    TKdfWipe saltWipe(saltDigest);
    BCryptHash(hash, passwordDigest, saltDigest);
}

void THxKeyDerivationProcessor::BCryptHash(TBytes& hash, const TBytes& passwordDigest,
                                           const TBytes& saltDigest) {
    auto bf = TCipher_BlowfishLE::Create();
    // ECB keeps the four 8-byte blocks of the constant independent of each other; chaining would
    // change the result.
    bf->SetMode(cmECB);
    bf->ExpandStateSalted(passwordDigest, saltDigest);
    // These repeated key expansions are the deliberate cost of one hash. Salt comes before
    // password in each turn, and swapping them gives another key schedule.
    for (int i = 0; i < 64; ++i) {
        bf->ExpandState(saltDigest);
        bf->ExpandState(passwordDigest);
    }
    // OpenSSH's constant, read as big-endian words; each word is stored little-endian
    // for this cipher, and the output keeps that order.
    static const char kConstant[] = "OxychromaticBlowfishSwatDynamite";
    // Exactly 32 bytes are copied, leaving out the literal's terminating zero. The first word,
    // "Oxyc", becomes "cyxO" after the reversal.
    TBytes data(kConstant, kConstant + 32);
    for (int32_t i = 0; i < 32; i += 4)
        ReverseBytesInPlace(data, i, 4);
    for (int i = 0; i < 64; ++i)
        bf->EncryptData(data.data(), 32);
    hash = std::move(data);
}

std::shared_ptr<TSymmetricAlgorithm>
THxKeyDerivationProcessor::CreatePBECipher(const std::string& algorithmOId, const TBytes& parameters,
                                           const std::string& password, bool emptyAsTerminator) {
    try {
        // Must come before the prefix test below, since this identifier also begins with the PBES1
        // prefix.
        if (algorithmOId == "1.2.840.113549.1.5.13")
            return PbeCreatePBES2(parameters, password);
        const bool pbes1 = algorithmOId.rfind("1.2.840.113549.1.5.", 0) == 0;
        const bool pkcs12 = algorithmOId.rfind("1.2.840.113549.1.12.1.", 0) == 0;
        // The prefix only chooses the table; the entry must then match in full. An identifier
        // ending in 1.5.12 has the PBES1 prefix but no row, so the answer is null before the
        // parameters are looked at.
        const TPbeScheme* scheme = pbes1    ? PbeFind(kPbes1Schemes, algorithmOId)
                                   : pkcs12 ? PbeFind(kPkcs12Schemes, algorithmOId)
                                            : nullptr;
        if (scheme == nullptr)
            return nullptr;
        const TPbeSaltCount sc = PbeReadSaltCount(parameters);
        TBytes key, iv;
        TKdfWipe keyWipe(key), ivWipe(iv);
        if (pbes1) {
            TBytes dk;
            TKdfWipe dkWipe(dk);
            // All PBES1 hashes give at least 16 bytes (MD2 and MD5 16, SHA-1 20), so the first
            // digest covers the request and the extension of PBKDF1 is not used. Bytes 0..7 are
            // the key, 8..15 the IV.
            PBKDF1(dk, scheme->Hash, password, sc.Salt, 16, sc.Iterations, false);
            key.assign(dk.begin(), dk.begin() + 8);
            iv.assign(dk.begin() + 8, dk.end());
        } else {
            PKCS12KDF(key, scheme->Hash, password, sc.Salt, kpEncKey, sc.Iterations, scheme->KeyBytes,
                      emptyAsTerminator);
            // For RC4 `iv` stays empty and is passed to SetIV that way.
            if (scheme->IVBytes > 0)
                PKCS12KDF(iv, scheme->Hash, password, sc.Salt, kpIV, sc.Iterations, scheme->IVBytes,
                          emptyAsTerminator);
        }
        std::shared_ptr<TSymmetricAlgorithm> cipher =
            CipherFactory::CreateCipherEx(scheme->Cipher, scheme->Mode);
        cipher->SetKey(key);
        cipher->SetIV(iv);
        return cipher;
    } catch (const EPbeUndecodable&) {
        // Only decoding failures become null; other exceptions pass through, and the guards wipe
        // key and IV on either way out.
        return nullptr;
    }
}

// Looks only at the identifier, so a caller can decide whether a second try with the other
// `emptyAsTerminator` value makes sense.
bool THxKeyDerivationProcessor::IsPKCS12Scheme(const std::string& algorithmOId) {
    return PbeFind(kPkcs12Schemes, algorithmOId) != nullptr;
}

} // namespace tessaly
