// The field encryptor: the stored layout and its sizes, every algorithm, header mode
// and data type round trip (BLOBs cut into pieces anywhere), damaged values, keys and
// passwords, and the values an independent decoder writes (field_encryption_peer.py).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "OracleRecords.h"
#include "TestUtil.h"
#include "crypto/QvHash.h"
#include "dataset/MemDataBlob.h"
#include "dataset/QvEncryption.h"
#include "datatypes/QvDataTypeMap.h"

namespace tessaly {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters as they are, embedded zeros included, and adds no terminator; tests that
// need a closing zero append it themselves.
Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Returns the message of the library exception f raises, or an empty string when f returns
// normally, so comparing with "" tells whether anything was raised. Exceptions of other types are
// not caught here and fail the running test.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// A BLOB whose pieces hold the value cut at the given sizes (the rest in a last piece).
TBlob* MakeBlob(const Bytes& value, const std::vector<uint32_t>& cuts) {
    // The caller owns the returned BLOB and must release it with TSharedObject::Free. Cutting 64
    // bytes at {30, 30} gives pieces of 30, 30 and 4; an empty value without cuts gives a BLOB
    // with no pieces.
    auto* blob = new TBlob();
    size_t at = 0;
    auto add = [&](size_t n) {
        PPieceHeader p;
        // Each piece gets three bytes more than it uses, filled with 0xEE. Code that goes by the
        // allocated size instead of Used would mix these bytes into the value and spoil the
        // comparison.
        blob->AllocPiece(p, static_cast<int32_t>(n + 3));
        std::memset(PieceData(p), 0xEE, n + 3);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0)
            std::memcpy(PieceData(p), value.data() + at, n);
        p->Used = static_cast<int32_t>(n);
        blob->AppendPiece(p);
        at += n;
    };
    // The cuts may add up to more than the value holds: add gets at most what is left, so surplus
    // cuts become empty pieces, which the decryptor has to step over as well.
    for (uint32_t c : cuts)
        add(std::min<size_t>(c, value.size() - at));
    if (at < value.size())
        add(value.size() - at);
    return blob;
}

// Data may be longer than Length suggests: the terminator of dtString and dtWideString is present
// in Data but not counted in Length.
struct TStored {
    Bytes Data;      // what the column holds (text as its code units)
    uint32_t Length; // what the record set passes: characters for text, bytes else
};

// What a column of the type holds for an encrypted value, as the record set gives it.
TStored Store(uint16_t type, const Variant& v) {
    switch (type) {
    case dtString: {
        // The closing zero is added after Length is taken. An encrypted value of 64 bytes, held as
        // hexadecimal text, gives Length 128 and 129 bytes of Data.
        std::string s = v.AsString();
        TStored out{ToBytes(s), static_cast<uint32_t>(s.size())};
        out.Data.push_back(0);
        return out;
    }
    case dtWideString: {
        std::u16string s = v.AsWideString();
        // The buffer starts zero-filled and has room for one more code unit, so the two bytes
        // memcpy leaves alone form the terminator. Length counts code units, half the bytes
        // copied.
        TStored out{Bytes(s.size() * 2 + 2), static_cast<uint32_t>(s.size())};
        std::memcpy(out.Data.data(), s.data(), s.size() * 2);
        return out;
    }
    default: {
        // The other types come back as a byte array and get no terminator. Only dtWideMemo is
        // counted in two-byte characters; dtMemo, dtBlob and dtFixedBinary pass their byte count.
        Bytes b = VarArrayToBytes(v);
        const auto n = static_cast<uint32_t>(b.size());
        return {b, type == dtWideMemo ? n / 2 : n};
    }
    }
}

struct TDecrypted {
    Bytes Plain;
    TQvDecryptedDataType Result;
};

// Runs one decryption on its own copy of the stored value, because DecryptValue works in place.
// The length goes in as the record set's count and comes out as the number of plaintext bytes, for
// wide text too. The cuts matter only for dtBlob.
TDecrypted Decrypt(TQvEncryptor& e, uint16_t type, TStored stored, const std::vector<uint32_t>& cuts = {}) {
    uint32_t length = stored.Length;
    // Starting from ddtError means a call that forgets to set the result cannot pass for a
    // success.
    TQvDecryptedDataType result = ddtError;
    if (type == dtBlob) {
        // The deleter gives the BLOB back through TSharedObject::Free even when DecryptValue
        // raises, which several tests provoke on purpose.
        std::unique_ptr<TBlob, void (*)(TBlob*)> blob(MakeBlob(stored.Data, cuts),
                                                      [](TBlob* b) { TSharedObject::Free(b); });
        e.DecryptValue(blob.get(), type, length, result);
        // After a successful call the BLOB itself must have shrunk to the returned length. For
        // ddtError the size is compared with itself, so nothing is demanded of it.
        EXPECT_EQ(blob->GetSize(), result == ddtError ? blob->GetSize() : length);
        // The bytes are copied out before the BLOB is released. On ddtError they are dropped, so
        // callers see an empty plaintext whatever the BLOB still holds.
        TDecrypted out{blob->GetAsBytes(), result};
        if (result == ddtError)
            out.Plain.clear();
        return out;
    }
    e.DecryptValue(stored.Data.empty() ? nullptr : stored.Data.data(), type, length, result);
    EXPECT_LE(length, stored.Data.size());
    // Here nothing is cleared on ddtError: the plaintext is empty only if DecryptValue has set the
    // length to 0, which the skipped-data test relies on.
    return {Bytes(stored.Data.begin(), stored.Data.begin() + length), result};
}

constexpr uint16_t AllTypes[] = {dtString, dtWideString, dtFixedBinary, dtBlob, dtMemo, dtWideMemo};
constexpr TQvEncryptionAlgorithm AllAlgorithms[] = {eaTripleDES, eaBlowfish, eaAES128, eaAES192,
                                                    eaAES256,    eaCast128,  eaRC4};

// Uses the encryptor's defaults, with only the password set. The 64 bytes are a 24-byte header (16
// of tag and 8 more), 20 enciphered bytes and the 20-byte SHA-1.
TEST(QvEncryption, BlowfishSha1FiveBytesMakeSixtyFour) {
    TQvEncryptor e;
    e.SetPassword("secret");
    // The length is an in/out argument: 5 plaintext bytes go in, the stored size of 64 comes out,
    // and the decryption below turns it back into 5.
    uint32_t length = 5;
    const Bytes value = e.EncryptBytes("hello", length);
    ASSERT_EQ(length, 64u);
    ASSERT_EQ(value.size(), 64u);
    EXPECT_EQ(0, std::memcmp(value.data(), EncDataHeaderTag, 16));
    // The SHA-1 of the plaintext in clear at the end.
    auto sha1 = THash_SHA1::Create();
    EXPECT_EQ(Bytes(value.end() - 20, value.end()), sha1->ComputeHash(ToBytes("hello")));
    TQvDecryptedDataType result = ddtError;
    Bytes copy = value;
    e.DecryptValue(copy.data(), dtFixedBinary, length, result);
    EXPECT_EQ(result, ddtDecrypted);
    EXPECT_EQ(Bytes(copy.begin(), copy.begin() + length), ToBytes("hello"));
}

TEST(QvEncryption, SizesFollowTheLayout) {
    // Enciphered part shorter than one block (AES, empty value: 12 bytes), RC4's
    // 32-byte engine block, and every digest.
    struct Case {
        TQvEncryptionAlgorithm Alg;
        TQvHashAlgorithm Hash;
        TQvEncDataHeader Header;
        // N is the plaintext size and Size the whole stored value. With a tag, what follows the 24
        // header bytes fills whole blocks, digest included: Blowfish with SHA-1 and 5 bytes gives
        // 40, five blocks of 8, of which 20 are digest. Without a header the size does not change,
        // even for 13 bytes under AES.
        uint32_t N, Size;
    } const cases[] = {
        {eaAES128, TQvHashAlgorithm::haSHA1, ehTagAndHash, 0, 24 + 32},
        {eaBlowfish, TQvHashAlgorithm::haSHA1, ehTagAndHash, 5, 64},
        {eaBlowfish, TQvHashAlgorithm::haMD5, ehTagAndHash, 8, 24 + 40},
        {eaRC4, TQvHashAlgorithm::haSHA2_256, ehTagAndHash, 1, 24 + 64},
        {eaAES256, TQvHashAlgorithm::haSHA2_512, ehTagAndHash, 100, 24 + 176},
        {eaTripleDES, TQvHashAlgorithm::haSHA1, ehTag, 0, 24 + 16},
        {eaCast128, TQvHashAlgorithm::haSHA1, ehTag, 8, 24 + 24},
        {eaAES192, TQvHashAlgorithm::haSHA1, ehNone, 13, 13},
    };
    for (const Case& c : cases) {
        TQvEncryptor e;
        e.SetEncryptionAlgorithm(c.Alg);
        e.SetHashAlgorithm(c.Hash);
        e.SetDataHeader(c.Header);
        e.SetPassword("pw");
        Bytes plain(c.N, 0x41);
        uint32_t length = c.N;
        const Bytes value = e.EncryptBytes(plain.data(), length);
        EXPECT_EQ(length, c.Size) << int(c.Alg) << " " << c.N;
        EXPECT_EQ(Decrypt(e, dtFixedBinary, {value, length}).Plain, plain) << int(c.Alg) << " " << c.N;
    }
}

TEST(QvEncryption, EveryAlgorithmHeaderAndTypeRoundTrips) {
    // The fixed seed makes every run draw the same digests, plaintexts and cuts, so a failure can
    // be repeated. Adding or removing a draw shifts all the values after it.
    std::mt19937 rng(4242);
    const uint32_t sizes[] = {0, 1, 7, 8, 9, 31, 33, 200};
    for (TQvEncryptionAlgorithm alg : AllAlgorithms)
        for (TQvEncDataHeader header : {ehTagAndHash, ehTag, ehNone})
            for (uint16_t type : AllTypes)
                for (uint32_t n : sizes) {
                    TQvEncryptor e;
                    e.SetEncryptionAlgorithm(alg);
                    e.SetDataHeader(header);
                    e.SetHashAlgorithm(static_cast<TQvHashAlgorithm>(rng() % 4));
                    // The password holds two-byte UTF-8 characters. A hexadecimal escape runs on
                    // as long as hexadecimal digits follow, so the letters after each pair must
                    // stay outside a to f.
                    e.SetPassword("p\xC3\xA4ssw\xC3\xB6rd");
                    Bytes plain(n);
                    for (auto& b : plain)
                        b = static_cast<uint8_t>(rng() % 255 + 1); // text holds no zero
                    uint32_t length = n;
                    // The empty value is passed as a null pointer with length 0, and this call is
                    // made even for the header mode that the next check leaves out.
                    const Variant v = e.EncryptValue(plain.empty() ? nullptr : plain.data(), type, length);
                    if (header == ehNone && n == 0)
                        continue; // nothing stored: the column keeps its plain empty value
                    const TStored stored = Store(type, v);
                    // EncryptValue reports characters for dtString and dtWideString but bytes for
                    // dtWideMemo, whereas the record set counts dtWideMemo in characters; hence
                    // the factor of two.
                    EXPECT_EQ(length, type == dtWideMemo ? stored.Length * 2 : stored.Length);
                    // BLOBs cut into small random pieces, so that blocks, the header and
                    // the digest straddle piece boundaries.
                    std::vector<uint32_t> cuts;
                    // Each cut is 0 to 22 bytes, so empty pieces occur too. The last cut may
                    // overshoot the value, which MakeBlob evens out.
                    for (uint32_t total = 0; total < stored.Data.size();) {
                        cuts.push_back(rng() % 23);
                        total += cuts.back();
                    }
                    const TDecrypted d = Decrypt(e, type, stored, cuts);
                    const std::string what = std::to_string(alg) + "/" + std::to_string(header) + "/" +
                                             std::to_string(type) + "/" + std::to_string(n);
                    EXPECT_EQ(d.Result, ddtDecrypted) << what;
                    EXPECT_EQ(d.Plain, plain) << what;
                    // The same value held in one piece.
                    if (type == dtBlob) {
                        EXPECT_EQ(Decrypt(e, type, stored).Plain, plain) << what;
                    }
                }
}

TEST(QvEncryption, UnrecognisedValuesComeBackUnchanged) {
    TQvEncryptor e;
    e.SetPassword("pw");
    uint32_t length = 3;
    const std::string hex = e.EncryptValue("abc", dtString, length).AsString();
    // Length is what the column claims and Expected what must be reported back. A tag takes 16
    // bytes or 32 hexadecimal digits, so 31 or 30 digits and 15 bytes are too short to hold one,
    // while the longer hexadecimal and binary cases have the size but not the right tag.
    struct Case {
        uint16_t Type;
        Bytes Data;
        uint32_t Length, Expected;
    } const cases[] = {
        {dtString, ToBytes(hex.substr(0, 31) + std::string(1, '\0')), 31, 31},
        {dtString, ToBytes("0" + hex.substr(1) + std::string(1, '\0')), uint32_t(hex.size()),
         uint32_t(hex.size())},
        // The text ends at its zero, whatever length the column gives.
        {dtString, ToBytes(std::string("plain") + std::string(1, '\0') + "xyz"), 9, 5},
        {dtMemo, ToBytes(hex.substr(0, 30)), 30, 30},
        {dtFixedBinary, Bytes(15, 0x54), 15, 15},
        {dtFixedBinary, Bytes(64, 0), 64, 64},
    };
    for (const Case& c : cases) {
        Bytes data = c.Data;
        uint32_t n = c.Length;
        TQvDecryptedDataType result = ddtError;
        e.DecryptValue(data.data(), c.Type, n, result);
        EXPECT_EQ(result, ddtNonEncrypted);
        EXPECT_EQ(n, c.Expected);
        // Unchanged means the buffer as well as the length: not even the bytes after the
        // terminator may be touched.
        EXPECT_EQ(data, c.Data);
    }
    TBlob* small = MakeBlob(Bytes(15, 1), {});
    uint32_t n = 15;
    TQvDecryptedDataType result = ddtError;
    e.DecryptValue(small, dtBlob, n, result);
    EXPECT_EQ(result, ddtNonEncrypted);
    TSharedObject::Free(small);
    n = 4;
    EXPECT_EQ(ErrorOf([&] { e.DecryptValue(small, dtInt32, n, result); }), "Data type can't be encrypted: 9");
    EXPECT_EQ(ErrorOf([&] { e.EncryptValue("abcd", dtInt32, n); }), "Data type can't be encrypted: 9");
}

TEST(QvEncryption, FixedBinaryPaddedWithZerosDecrypts) {
    TQvEncryptor e;
    e.SetPassword("pw");
    for (TQvEncDataHeader header : {ehTagAndHash, ehTag}) {
        e.SetDataHeader(header);
        // Padding of 8 and 40 bytes is a whole number of Blowfish blocks, so the size alone cannot
        // reveal it; 1 and 7 leave a partial block. With a digest, its position must be counted
        // from the end of the real value, not of the padded one.
        for (uint32_t pad : {0u, 1u, 7u, 8u, 40u}) {
            uint32_t length = 6;
            Bytes value = e.EncryptBytes("binary", length);
            value.resize(value.size() + pad, 0);
            EXPECT_EQ(Decrypt(e, dtFixedBinary, {value, uint32_t(value.size())}).Plain, ToBytes("binary"))
                << pad;
        }
    }
    // Zeros the column cannot have added: a length past whole blocks is refused.
    e.SetDataHeader(ehTag);
    uint32_t length = 6;
    Bytes value = e.EncryptBytes("binary", length);
    // A tail byte other than zero cannot be column padding, so the value keeps its odd size and is
    // refused.
    value.push_back(1);
    length = static_cast<uint32_t>(value.size());
    TQvDecryptedDataType result = ddtError;
    EXPECT_EQ(ErrorOf([&] { e.DecryptValue(value.data(), dtFixedBinary, length, result); }),
              "Invalid encrypted data size");
}

TEST(QvEncryption, DigestMismatchFollowsTheAction) {
    TQvEncryptor e;
    e.SetPassword("pw");
    uint32_t length = 5;
    Bytes value = e.EncryptBytes("hello", length);
    // The digest stands in clear at the end, so this changes the digest alone. The plaintext still
    // deciphers correctly, which is why ihIgnoreError can return "hello" further down.
    value.back() ^= 1;
    e.SetInvalidHashAction(ihFail);
    // Starts as ddtDecrypted, unlike elsewhere; with ihFail the outcome is the exception, and the
    // result is not checked.
    TQvDecryptedDataType result = ddtDecrypted;
    Bytes copy = value;
    length = static_cast<uint32_t>(copy.size());
    try {
        e.DecryptValue(copy.data(), dtFixedBinary, length, result);
        ADD_FAILURE() << "no error";
    } catch (const EInvalidHash& x) {
        EXPECT_EQ(x.Message(), "Encrypted data is corrupt - Invalid hash");
    }
    e.SetInvalidHashAction(ihSkipData);
    const TDecrypted skipped = Decrypt(e, dtFixedBinary, {value, uint32_t(value.size())});
    EXPECT_EQ(skipped.Result, ddtError);
    EXPECT_TRUE(skipped.Plain.empty());
    // The 64 bytes fall into pieces of 30, 30 and 4, cutting both the enciphered part (bytes 24 to
    // 43) and the digest (bytes 44 to 63).
    EXPECT_EQ(Decrypt(e, dtBlob, {value, uint32_t(value.size())}, {30, 30}).Result, ddtError);
    e.SetInvalidHashAction(ihIgnoreError);
    const TDecrypted ignored = Decrypt(e, dtBlob, {value, uint32_t(value.size())}, {50});
    EXPECT_EQ(ignored.Result, ddtDecrypted);
    EXPECT_EQ(ignored.Plain, ToBytes("hello"));
}

TEST(QvEncryption, DamagedValuesRaiseOnlyTheirErrors) {
    TQvEncryptor e;
    e.SetEncryptionAlgorithm(eaAES128);
    e.SetPassword("pw");
    uint32_t length = 40;
    // The temporary plaintext lives until the end of this statement, so its pointer is valid
    // during the call. Its 40 bytes make a stored value of 104: 24 of header, 60 enciphered and 20
    // of digest.
    const Bytes good = e.EncryptBytes(Bytes(40, 7).data(), length);
    const std::string size = "Invalid encrypted data size";
    const std::string corrupt = "Encrypted data is corrupt";
    struct Case {
        // Keeping 88 of the 104 bytes still leaves whole blocks after the header, so only the
        // stored length can expose the loss: 44 enciphered bytes cannot hold the 40 of plaintext
        // and what precedes them. Keeping 103 or 51 leaves a broken block, and 16 leaves nothing
        // but the tag.
        size_t Keep;     // bytes kept of the good value
        int FlipAt = -1; // a byte changed (its first enciphered block)
        std::string Error;
    } const cases[] = {
        {good.size() - 16, -1, corrupt}, // one block less: the stored length no longer fits
        {good.size() - 1, -1, size},     {16 + 8 + 20 + 7, -1, size}, {16, -1, size},
        {good.size(), 28, corrupt}, // the stored length, enciphered
        {good.size(), 30, corrupt},
    };
    for (const Case& c : cases)
        for (uint16_t type : {dtFixedBinary, dtBlob}) {
            Bytes value(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.Keep));
            if (c.FlipAt >= 0)
                value[static_cast<size_t>(c.FlipAt)] ^= 0x80;
            // Cuts of 17 and 9 split the header one byte after the tag and again two bytes into
            // the enciphered part, so damage is also met across pieces.
            std::string error = ErrorOf([&] { Decrypt(e, type, {value, uint32_t(value.size())}, {17, 9}); });
            // A changed first block may still hold a length that fits; then the digest fails.
            if (c.FlipAt >= 0 && error != corrupt)
                EXPECT_EQ(error, "Encrypted data is corrupt - Invalid hash");
            else if (type == dtFixedBinary && c.Keep == good.size() - 1)
                EXPECT_EQ(error, size); // trailing bytes kept: not a whole block
            else
                EXPECT_EQ(error, c.Error) << c.Keep << " " << type;
        }
    // Hexadecimal text that stops early leaves too few bytes.
    length = 3;
    std::string hex = e.EncryptValue("abc", dtString, length).AsString();
    // The 40 digits before the x decode to 20 bytes: enough for the tag, but short of the 24-byte
    // header, so the value counts as encrypted and is then refused.
    hex[40] = 'x';
    TStored stored{ToBytes(hex), uint32_t(hex.size())};
    stored.Data.push_back(0);
    EXPECT_EQ(ErrorOf([&] { Decrypt(e, dtString, stored); }), size);
}

TEST(QvEncryption, PasswordsAndKeys) {
    TQvEncryptor e;
    e.SetPassword("first");
    const Bytes material = e.KeyMaterial();
    // The sum of the four digests: SHA-1 20, MD5 16, SHA-256 32 and SHA-512 64 bytes.
    EXPECT_EQ(material.size(), 132u);
    e.SetPassword("second");
    EXPECT_NE(e.KeyMaterial(), material);
    e.SetPassword("first");
    EXPECT_EQ(e.KeyMaterial(), material);
    uint32_t length = 4;
    const Bytes value = e.EncryptBytes("data", length);
    // An empty password raises an error and also discards the earlier key. Decrypting then fails
    // as well, until a password or key is set again.
    EXPECT_EQ(ErrorOf([&] { e.SetPassword(""); }), "Key is invalid. Set Key or Password first");
    EXPECT_TRUE(e.KeyMaterial().empty());
    EXPECT_EQ(ErrorOf([&] {
                  Decrypt(e, dtFixedBinary, {value, length});
              }),
              "Key is invalid. Set Key or Password first");
    // The key material is the four digests of the UTF-16LE password, in order; the
    // cipher takes its key from the start.
    auto sha1 = THash_SHA1::Create();
    EXPECT_EQ(Bytes(material.begin(), material.begin() + 20),
              sha1->ComputeHash(Bytes{'f', 0, 'i', 0, 'r', 0, 's', 0, 't', 0}));
    TQvEncryptor keyed;
    // The first 32 bytes of the material, given as a key, must open what the password encrypted,
    // so key and password lead to the same cipher key.
    keyed.SetKey(Bytes(material.begin(), material.begin() + 32), 32);
    EXPECT_TRUE(keyed.Password().empty());
    EXPECT_EQ(Decrypt(keyed, dtFixedBinary, {value, length}).Plain, ToBytes("data"));
    TQvEncryptor aes;
    aes.SetEncryptionAlgorithm(eaAES128);
    // With two arguments the number is a count, and 10 bytes do not make an AES-128 key of 16.
    // With three it is an offset and a count: 4 + 8 = 12 runs past the 10 bytes, while 2 + 16 = 18
    // fits into 20.
    EXPECT_NE(ErrorOf([&] { aes.SetKey(Bytes(10, 1), 10); }), "");
    EXPECT_EQ(ErrorOf([&] { aes.SetKey(Bytes(10, 1), 4, 8); }),
              "Key range 4, 8 lies outside the 10 bytes given");
    aes.SetKey(Bytes(20, 1), 2, 16);
    length = 1;
    // The braces evaluate from left to right, so the second length is read after EncryptBytes has
    // updated it. As ordinary function arguments the order would be open.
    EXPECT_EQ(Decrypt(aes, dtFixedBinary, {aes.EncryptBytes("z", length), length}).Plain, ToBytes("z"));
    // Changing the algorithm re-creates the cipher from the same password.
    e.SetPassword("first");
    e.SetEncryptionAlgorithm(eaCast128);
    length = 4;
    const Bytes cast = e.EncryptBytes("data", length);
    EXPECT_EQ(Decrypt(e, dtFixedBinary, {cast, length}).Plain, ToBytes("data"));
    EXPECT_EQ(e.DecryptPassword(e.EncryptPassword(ToBytes("pw"))), ToBytes("pw"));
    // Each byte is inverted: 0x00 becomes 0xFF and 0x5A becomes 0xA5. Inverting twice restores the
    // input.
    EXPECT_EQ(e.EncryptPassword(Bytes{0x00, 0x5A}), (Bytes{0xFF, 0xA5}));
}

TEST(QvEncryption, NoHeaderIsDeterministicAndTagsAreNot) {
    TQvEncryptor e;
    e.SetPassword("pw");
    e.SetDataHeader(ehNone);
    for (TQvEncryptionAlgorithm alg : {eaBlowfish, eaRC4}) {
        e.SetEncryptionAlgorithm(alg);
        // Each call overwrites its length, so the two encryptions need separate variables.
        // Thirteen bytes are one Blowfish block and five bytes over, yet the size stays 13.
        uint32_t a = 13, b = 13;
        const Bytes first = e.EncryptBytes("thirteen byte", a);
        EXPECT_EQ(a, 13u);
        EXPECT_EQ(first, e.EncryptBytes("thirteen byte", b));
        EXPECT_NE(first, ToBytes("thirteen byte"));
    }
    e.SetDataHeader(ehTagAndHash);
    uint32_t a = 5, b = 5;
    const Bytes first = e.EncryptBytes("hello", a);
    const Bytes second = e.EncryptBytes("hello", b);
    // Only the 16 tag bytes repeat. The 8 bytes after them change from call to call, and the
    // enciphered part changes with them, though the plaintext and password are the same.
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 16, second.begin()));
    EXPECT_NE(Bytes(first.begin() + 16, first.begin() + 24), Bytes(second.begin() + 16, second.begin() + 24));
    EXPECT_NE(Bytes(first.begin() + 24, first.end() - 20), Bytes(second.begin() + 24, second.end() - 20));
    EXPECT_EQ(Decrypt(e, dtFixedBinary, {first, a}).Plain, Decrypt(e, dtFixedBinary, {second, b}).Plain);
}

TEST(QvEncryption, UtilsHandOutTheEncryptorsOperations) {
    TQvEncryptor e;
    e.SetPassword("pw");
    uint32_t length = 2;
    // The first pair of parentheses fetches an operation bound to this encryptor, the second calls
    // it. The encryptor must therefore outlive whatever is fetched.
    const Bytes bytes = TQvEncryptorUtils::GetEncryptBytesMethod(&e)("ab", length);
    EXPECT_EQ(length, bytes.size());
    length = 2;
    const Variant v = TQvEncryptorUtils::GetEncryptValueMethod(&e)("ab", dtString, length);
    TStored stored = Store(dtString, v);
    uint32_t n = stored.Length;
    TQvDecryptedDataType result = ddtError;
    TQvEncryptorUtils::GetDecryptValueMethod (&e)(stored.Data.data(), dtString, n, result);
    EXPECT_EQ(result, ddtDecrypted);
    EXPECT_EQ(Bytes(stored.Data.begin(), stored.Data.begin() + n), ToBytes("ab"));
}

// The C++ side of tests/dataset/field_encryption_peer.py. Each case is eight NUL-ended
// records: direction ("E" encrypt, "D" decrypt), algorithm, digest, header mode, key
// (hexadecimal; empty: use the password), password, data type, value (hexadecimal:
// the plaintext to encrypt, or the stored value to decrypt), then BLOB piece sizes
// separated by commas. The output holds one record per case: the stored value, or the
// result code, a colon and the plaintext, in hexadecimal.
TEST(FieldEncryptionPeer, FromFile) {
    const char* in = std::getenv("TESSALY_FIELDENC_IN");
    const char* out = std::getenv("TESSALY_FIELDENC_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/dataset/field_encryption_peer.py";
    const std::vector<std::string> f = testutil::ReadNulRecords(in);
    std::ofstream output(out, std::ios::binary);
    // A case takes nine records, the piece sizes being the ninth, at i + 8. An incomplete group at
    // the end of the input is ignored.
    for (size_t i = 0; i + 9 <= f.size(); i += 9) {
        TQvEncryptor e;
        e.SetEncryptionAlgorithm(static_cast<TQvEncryptionAlgorithm>(std::stoi(f[i + 1])));
        e.SetHashAlgorithm(static_cast<TQvHashAlgorithm>(std::stoi(f[i + 2])));
        e.SetDataHeader(static_cast<TQvEncDataHeader>(std::stoi(f[i + 3])));
        if (!f[i + 4].empty()) {
            const Bytes key = testutil::FromHex(f[i + 4]);
            e.SetKey(key, static_cast<int32_t>(key.size()));
        } else {
            e.SetPassword(f[i + 5]);
        }
        const auto type = static_cast<uint16_t>(std::stoi(f[i + 6]));
        const Bytes value = testutil::FromHex(f[i + 7]);
        std::vector<uint32_t> cuts;
        // For "30,30" the first pass reads 30 and moves to index 3; the second finds no comma,
        // takes the end of the text and moves past it, which ends the loop. An empty record gives
        // no cuts.
        for (size_t at = 0; at < f[i + 8].size();) {
            size_t end = f[i + 8].find(',', at);
            end = end == std::string::npos ? f[i + 8].size() : end;
            cuts.push_back(static_cast<uint32_t>(std::stoul(f[i + 8].substr(at, end - at))));
            at = end + 1;
        }
        if (f[i] == "E") {
            uint32_t length = static_cast<uint32_t>(value.size());
            const TStored stored = Store(type, e.EncryptValue(value.data(), type, length));
            Bytes data = stored.Data;
            // Cuts off the terminator Store added, so that the peer gets only the value itself;
            // the other types have none and keep their size.
            data.resize(type == dtString       ? stored.Length
                        : type == dtWideString ? stored.Length * 2
                                               : data.size());
            output << testutil::ToHex(data.data(), data.size()) << '\0';
        } else {
            // The value arrives without a terminator and is measured in bytes. The lines below
            // rebuild what the record set would pass: a closing zero for dtString and
            // dtWideString, and a character count for both wide types.
            TStored stored{value, static_cast<uint32_t>(value.size())};
            if (type == dtString)
                stored.Data.push_back(0);
            if (type == dtWideString || type == dtWideMemo) {
                stored.Length /= 2;
                if (type == dtWideString)
                    stored.Data.insert(stored.Data.end(), {0, 0});
            }
            const TDecrypted d = Decrypt(e, type, stored, cuts);
            output << int(d.Result) << ':' << testutil::ToHex(d.Plain.data(), d.Plain.size()) << '\0';
        }
    }
}

} // namespace
} // namespace tessaly
