// The key object: sizes, equality, fingerprints, the SSH blob and one-line form, the
// prime sieve, generation, the RSA schemes, DSA, and the entry points' errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Asn1TestUtil.h"
#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxReaderWriter.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace keytest;
using namespace keyfiletest;
using namespace asn1test;

// The EHxError code `call` raises; seNoError-like -1 when it raises none.
int HxErrorOf(const std::function<void()>& call, std::string* message = nullptr) {
    // Only EHxError is turned into a code; another exception passes through and fails the test.
    // The message is written only when an error was caught, so a string shared by several calls
    // keeps its earlier text otherwise.
    try {
        call();
    } catch (const EHxError& e) {
        if (message != nullptr)
            *message = e.Message();
        return int(e.ErrorCode());
    }
    return -1;
}

// Copies byte for byte, so zero bytes inside the data are kept.
std::string AsString(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// An unknown name records a failure and still returns a usable curve, so the caller can run on and
// the report shows the name.
THxECName CurveByName(const std::string& name) {
    for (const THxECName curve : {secp256k1, secp256r1, secp384r1, secp521r1})
        if (name == (curve == secp256k1   ? "secp256k1"
                     : curve == secp256r1 ? "secp256r1"
                     : curve == secp384r1 ? "secp384r1"
                                          : "secp521r1"))
            return curve;
    ADD_FAILURE() << name;
    return secp256r1;
}

// The seed of the first Ed25519 example in RFC 8032. The public key and the signature expected
// further down both belong to it, so they must change together.
const TBytes kEdSeed = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

// ---------------------------------------------------------------- object

TEST(HxKey, NewKeyIsEmptyRSA) {
    // A key without data still reports RSA as its algorithm, so GetAlgorithm cannot tell whether a
    // key is loaded. Comparing such a key raises an error and does not return false.
    auto key = NewKey();
    EXPECT_EQ(key->GetAlgorithm(), aaRSA);
    EXPECT_EQ(key->GetKeySize(), 0);
    EXPECT_EQ(key->GetBitCount(), 0);
    EXPECT_FALSE(key->GetIsPrivate());
    EXPECT_EQ(HxErrorOf([&] { key->IsEqual(NewKey().get()); }), int(seStorageNoSet));
}

TEST(HxKey, SizesOfCurvesAndModuli) {
    struct TCase {
        THxECName Curve;
        // Bytes is the bit count rounded up to whole bytes: (521 + 7) / 8 gives 66.
        int32_t Bits, Bytes;
    };
    for (const TCase c : {TCase{secp256r1, 256, 32}, TCase{secp521r1, 521, 66}, TCase{secp384r1, 384, 48}}) {
        auto key = NewKey();
        key->GenerateEC(c.Curve);
        EXPECT_EQ(key->GetBitCount(), c.Bits);
        EXPECT_EQ(key->GetKeySize(), c.Bytes);
        EXPECT_TRUE(key->GetIsPrivate());
    }
    auto ed = Ed25519Key(kEdSeed);
    EXPECT_EQ(ed->GetBitCount(), 256);
    EXPECT_EQ(ed->GetKeySize(), 32);
    // A 1023-bit modulus: 1023 bits in 128 bytes.
    auto rsa = RSAPublicKey("4" + std::string(255, '1'), "10001");
    // The modulus has 256 hexadecimal digits, at most 1024 bits. Its first digit is 4, binary
    // 0100, so the top bit is clear and 1023 remain.
    EXPECT_EQ(rsa->GetBitCount(), 1023);
    EXPECT_EQ(rsa->GetKeySize(), 128);
}

// The sizes a public key must keep before anything computes with it: a key past them
// verifies nothing and encrypts nothing, at no cost (a 16,384-bit exponent would take
// seconds per operation). Made-up numbers: no key is generated.
TEST(HxKey, PublicKeyBounds) {
    // 2^(bits - 1) + low: a number of `bits` bits (low 0 or 1 keeps it even or odd).
    auto number = [](int32_t bits, int64_t low) {
        // For example, 17 bits with low 1 give 2^16 + 1 = 65537, and 2 bits with low 1 give 3. One
        // bit needs low 0, because adding 1 to 1 would give 2, a number of two bits.
        return std::make_unique<TBigInteger>(
            TBigInteger::CreateFromInt64(1).ShiftLeft(bits - 1).AddInt64(low));
    };
    struct TRSARow {
        int32_t ModulusBits, ExponentBits;
        int64_t ExponentLow;
        bool Within;
    };
    // The rows stand in pairs on both sides of a limit, 16384 and 16385 bits for the modulus, 33
    // and 34 for the exponent. The last two show that size is not enough: the exponent must also
    // be odd and greater than 1.
    const TRSARow rsaRows[] = {
        {2048, 17, 1, true},      // 65537
        {16384, 17, 1, true},     // the largest modulus
        {16385, 17, 1, false},    //
        {2048, 2, 1, true},       // 3
        {2048, 33, 1, true},      // 2^32 + 1: the largest exponent size
        {2048, 34, 1, false},     //
        {16384, 16384, 1, false}, // the peer's made-up key
        {2048, 17, 0, false},     // 65536: even
        {2048, 1, 0, false},      // 1
    };
    const TBytes hash = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(ToBytes("m"));
    for (const TRSARow& row : rsaRows) {
        SCOPED_TRACE(std::to_string(row.ModulusBits) + "-bit modulus, " + std::to_string(row.ExponentBits) +
                     "-bit exponent");
        THxRSAData data;
        // The modulus is odd in every row, so a refusal comes from the sizes or the exponent.
        data.N = number(row.ModulusBits, 1);
        data.E = number(row.ExponentBits, row.ExponentLow);
        auto key = NewKey();
        // Loading does not refuse a key that is out of bounds; the refusal comes when the key is
        // used.
        key->SetRSAKey(std::move(data));
        EXPECT_EQ(key->GetIsWithinBounds(), row.Within);
        if (!row.Within) {
            // The block is exactly as long as the modulus, so its length cannot be the reason for
            // the refusal.
            const TBytes block(size_t(key->GetKeySize()), 0x5A);
            // The two kinds of operation refuse differently: verifying returns false, while
            // encrypting raises seBrokenKey. Callers of VerifyHash need no handler for an
            // oversized key.
            EXPECT_FALSE(key->VerifyHash(hash, block, haSHA2_256, THxPaddingMode::pmPKCS1));
            EXPECT_FALSE(key->VerifyHash(hash, block, haSHA2_256, THxPaddingMode::pmPSS));
            EXPECT_EQ(HxErrorOf([&] { key->Encrypt(block, THxPaddingMode::pmNone); }), int(seBrokenKey));
        }
    }
    struct TDSARow {
        int32_t PBits, QBits;
        bool Within;
    };
    // P may have 10000 bits but not 10001. Q passes with 160, 224 and 256 bits and fails with 159
    // and 257, just outside that range.
    const TDSARow dsaRows[] = {{1024, 160, true},  {2048, 224, true},   {3072, 256, true},
                               {10000, 256, true}, {10001, 256, false}, {16384, 16384, false},
                               {2048, 159, false}, {2048, 257, false},  {2048, 512, false}};
    for (const TDSARow& row : dsaRows) {
        SCOPED_TRACE("DSA " + std::to_string(row.PBits) + "/" + std::to_string(row.QBits));
        THxDSAData data;
        data.P = number(row.PBits, 1);
        data.Q = number(row.QBits, 1);
        // G and Y are one bit shorter than P and therefore smaller than it, so neither is out of
        // range for the modulus.
        data.G = number(row.PBits - 1, 1);
        data.Y = number(row.PBits - 1, 3);
        auto key = NewKey();
        key->SetDSAKey(std::move(data));
        EXPECT_EQ(key->GetIsWithinBounds(), row.Within);
        if (!row.Within) {
            // r = s = 1: inside [1, Q - 1] whatever Q is, so only the bounds refuse it.
            TBytes signature(size_t(2 * ((row.QBits + 7) / 8)), 0);
            // The signature is r followed by s, each as wide as Q in whole bytes. For a Q of 257
            // bits that is 33 bytes each, 66 in all, and index 32 is the last byte of r.
            signature[signature.size() / 2 - 1] = 1;
            signature.back() = 1;
            EXPECT_FALSE(key->VerifyHash(hash, signature, haSHA2_256, THxPaddingMode::pmPKCS1));
        }
    }
}

TEST(HxKey, EqualityIsPublicUnlessBothPrivate) {
    auto pair = NewKey();
    pair->GenerateEC(secp256r1);
    auto pub = NewKey();
    // The SSH blob carries only the public part, which makes it a simple way to get the public
    // half of a pair.
    pub->ImportSSHPublicKeyBlob(pair->ExportSSHPublicKeyBlob());
    EXPECT_FALSE(pub->GetIsPrivate());
    // Both directions are checked, because the private part is missing on a different side each
    // time.
    EXPECT_TRUE(pair->IsEqual(pub.get()));
    EXPECT_TRUE(pub->IsEqual(pair.get()));
    auto other = NewKey();
    other->GenerateEC(secp256r1);
    EXPECT_FALSE(pair->IsEqual(other.get()));
    auto copy = NewKey();
    // Unlike the trip through the blob, Assign carries the private part along.
    copy->Assign(pair.get());
    EXPECT_TRUE(copy->IsEqual(pair.get()));
    EXPECT_TRUE(copy->GetIsPrivate());

    auto rsa = SharedRSA1024();
    auto dsa = SharedDSA1024();
    // Keys of different algorithms are simply unequal; only a key without data raises an error.
    EXPECT_FALSE(rsa->IsEqual(dsa.get()));
    auto rsaPub = NewKey();
    rsaPub->ImportSSHPublicKeyBlob(rsa->ExportSSHPublicKeyBlob());
    EXPECT_TRUE(rsaPub->IsEqual(rsa.get()));
    auto dsaPub = NewKey();
    dsaPub->ImportSSHPublicKeyBlob(dsa->ExportSSHPublicKeyBlob());
    EXPECT_TRUE(dsa->IsEqual(dsaPub.get()));

    // A key without data copied over another leaves it without data.
    copy->Assign(NewKey().get());
    // The copy held a complete pair before, so this shows that Assign clears old data and does not
    // merely skip an empty source.
    EXPECT_FALSE(copy->Ready());
}

TEST(HxKey, FingerprintText) {
    auto key = Ed25519Key(kEdSeed);
    const std::string md5 = key->GetFingerprintText(haMD5);
    // The 16 bytes of MD5 give 32 digits and 15 colons between them, 47 characters. SHA-256 gives
    // 64 digits and 31 colons, 95 characters.
    EXPECT_EQ(md5.size(), 47u);
    EXPECT_EQ(std::count(md5.begin(), md5.end(), ':'), 15);
    const std::string sha = key->GetFingerprintText(haSHA2_256);
    EXPECT_EQ(sha.size(), 95u);
    EXPECT_EQ(std::count(sha.begin(), sha.end(), ':'), 31);
    // No character outside this set may occur, so the digits are lower case and the text has no
    // prefix naming the hash.
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef:"), std::string::npos);
    // The fingerprint is the hash of the SSH blob, so it covers the public part only and is the
    // same for a pair and its public half.
    EXPECT_EQ(key->GetFingerprint(haSHA2_256),
              CipherFactory::CreateHash(haSHA2_256)->ComputeHash(key->ExportSSHPublicKeyBlob()));
}

// A user or certificate stand-in: counts the key's announcements.
class THxDependent : public THxStorageItem, public IHxKeyDependent {
    TESSALY_CLASS(THxDependent, THxStorageItem)
public:
    using THxStorageItem::THxStorageItem;
    const THxStorageItemClass& ItemClass() const override { return StorageItemClassOf<THxDependent>(); }
    // The key passed in is ignored; the tests need only the number of calls.
    void KeyChanged(THxKey&) override { ++Told; }
    bool IsCertificate() const override { return Certificate; }
    int Told = 0;
    // Lets one class play both roles: the key asks IsCertificate, and the answer decides whether
    // this dependent holds the key in its list.
    bool Certificate = false;
};

TEST(HxKey, DependentsAreToldAndCertificatesPinTheList) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    auto key = NewKey();
    key->SetName("k");
    key->GenerateEC(secp256r1);
    storage.GetKeys()->Add(key);
    auto user = std::make_shared<THxDependent>(TunnelInstance());
    auto certificate = std::make_shared<THxDependent>(TunnelInstance());
    certificate->Certificate = true;
    // The pair generated above came before this registration, so it is not counted in Told.
    key->AddDependent(user);
    key->AddDependent(user);
    // One generation reaches each registration once. Two registrations and two generations give
    // the 4 expected below.
    key->GenerateEC(secp256r1);
    EXPECT_EQ(user->Told, 2);   // registered twice, told twice
    key->GenerateEC(secp256r1); // a second pair replaces the first
    EXPECT_EQ(user->Told, 4);
    key->SetStorageList(storage.GetKeys()); // the same list: no check
    key->AddDependent(certificate);
    // The certificate forbids the move out of the list. The plain user does not: the same call
    // succeeds below, once the certificate is removed and with the user still registered.
    EXPECT_EQ(HxErrorOf([&] { key->SetStorageList(nullptr); }), int(seCertStorageCannotBeChanged));
    key->RemoveDependent(certificate.get());
    key->SetStorageList(nullptr);
    EXPECT_FALSE(key->StorageList());
}

// ---------------------------------------------------------------- SSH blob

TEST(HxKeySSH, Ed25519BlobAndOneLine) {
    auto key = Ed25519Key(kEdSeed);
    const TBytes blob = key->ExportSSHPublicKeyBlob();
    // Two fields, each with a length of four bytes in front: 4 + 11 for the name and 4 + 32 for
    // the key make 51.
    ASSERT_EQ(blob.size(), 51u);
    // The first four bytes hold the length 11, highest byte first; the eleven letters of
    // "ssh-ed25519" follow in ASCII.
    EXPECT_EQ(ToHex(blob.data(), 15), "0000000b7373682d65643235353139");
    // Offset 19 skips the 15 bytes of the name field and the four length bytes of the key.
    EXPECT_EQ(ToHex(blob.data() + 19, 32),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // 51 bytes are 17 groups of three, so the text has 17 * 4 = 68 characters and no padding.
    EXPECT_EQ(TBase64::Encode(blob).size(), 68u);

    TMemoryStream out;
    // With an empty comment the separating space is still written, so the line ends in a space and
    // a line feed. The parsing below cuts off exactly these two characters.
    THxKey::WriteOneLinePublicKey(&out, blob, "");
    const std::string line(static_cast<const char*>(out.Memory()), size_t(out.Size()));
    EXPECT_EQ(line, "ssh-ed25519 " + AsString(TBase64::Encode(blob)) + " \n");

    TBytes parsed;
    std::string comment;
    // The comment runs to the end of the line: its inner space is kept and the line feed is
    // dropped.
    THxKey::ParseOneLinePublicKey(line.substr(0, line.size() - 2) + " two words\n", parsed, comment);
    EXPECT_EQ(parsed, blob);
    EXPECT_EQ(comment, "two words");
    // The string still holds "two words" from the call before, so this also shows that a line
    // without a comment clears it.
    THxKey::ParseOneLinePublicKey(line.substr(0, line.size() - 2), parsed, comment);
    EXPECT_EQ(parsed, blob);
    EXPECT_EQ(comment, "");
}

TEST(HxKeySSH, BlobErrors) {
    auto key = Ed25519Key(kEdSeed);
    TBytes blob = key->ExportSSHPublicKeyBlob();
    auto target = NewKey();
    TBytes longer = blob;
    // One byte too many is an error of its own: the blob must be used up completely, and the
    // target gets no data from it.
    longer.push_back(0);
    std::string message;
    EXPECT_EQ(HxErrorOf([&] { target->ImportSSHPublicKeyBlob(longer); }, &message), int(seBrokenKey));
    EXPECT_EQ(message, "Key is broken");
    EXPECT_FALSE(target->Ready());
    // Here the key field announces 32 bytes and only 31 follow, so the reader runs past the end,
    // which has a different code from trailing data.
    TBytes shorter(blob.begin(), blob.end() - 1);
    EXPECT_EQ(HxErrorOf([&] { target->ImportSSHPublicKeyBlob(shorter); }, &message), int(seUnexpectedEOP));
    EXPECT_EQ(message, "Unexpected end of data packet");

    // The blob holds nothing but the name, so an unknown algorithm is reported before any key
    // field is read.
    TSSHDataStream unknown;
    unknown.WriteString("ssh-foo");
    EXPECT_EQ(HxErrorOf([&] { target->ImportSSHPublicKeyBlob(unknown.ToBytes()); }),
              int(seInvalidPublicKeyAlgorithm));
}

TEST(HxKeySSH, ECDSABlobCurveNamesMustAgree) {
    auto key = NewKey();
    key->GenerateEC(secp384r1);
    const TBytes blob = key->ExportSSHPublicKeyBlob();
    // Takes the blob apart in its order: type name, curve name, point. The point is then reused
    // unchanged, so only the two names differ between the cases.
    TSSHDataReader in(blob);
    EXPECT_EQ(AsString(in.ReadString()), "ecdsa-sha2-nistp384");
    EXPECT_EQ(AsString(in.ReadString()), "nistp384");
    const TBytes point = in.ReadString();

    struct TCase {
        const char* Type;
        const char* Id;
        int Error;
    };
    // The curve at the end of the type must be the one named in the second field. Case is ignored
    // in the type. A curve that both fields agree on but nobody knows gets its own code, and an
    // Ed25519 name behind the ECDSA prefix counts as broken.
    for (const TCase c : {TCase{"ecdsa-sha2-nistp256", "nistp384", int(seBrokenKey)},
                          TCase{"ECDSA-SHA2-NISTP384", "nistp384", -1},
                          TCase{"ecdsa-sha2-ssh-ed25519", "ssh-ed25519", int(seBrokenKey)},
                          TCase{"ecdsa-sha2-nistp999", "nistp999", int(seUnknownEllipticCurveId)}}) {
        TSSHDataStream out;
        out.WriteString(c.Type);
        out.WriteString(c.Id);
        out.WriteAsString(point);
        auto target = NewKey();
        EXPECT_EQ(HxErrorOf([&] { target->ImportSSHPublicKeyBlob(out.ToBytes()); }), c.Error) << c.Type;
        if (c.Error < 0) {
            EXPECT_TRUE(target->IsEqual(key.get()));
            EXPECT_EQ(target->GetECName(), secp384r1);
        }
    }
}

TEST(HxKeySSH, RoundTripsAndRSAAliases) {
    // The exported bytes must come back identical, not just equal in value, since fingerprints are
    // computed over them.
    for (const auto& key : {SharedRSA1024(), SharedDSA1024()}) {
        const TBytes blob = key->ExportSSHPublicKeyBlob();
        auto copy = NewKey();
        copy->ImportSSHPublicKeyBlob(blob);
        EXPECT_EQ(copy->ExportSSHPublicKeyBlob(), blob);
        EXPECT_FALSE(copy->GetIsPrivate());
    }
    // "rsa-sha2-512" names an RSA key; the key writes "ssh-rsa" again.
    const TBytes blob = SharedRSA1024()->ExportSSHPublicKeyBlob();
    TSSHDataReader in(blob);
    // Reads past the old type name; everything after it is copied unchanged behind the new name.
    in.ReadString();
    TSSHDataStream out;
    out.WriteString("rsa-sha2-512");
    out.WriteBufPart(blob, in.Position(), in.GetRest());
    auto copy = SharedRSA1024();
    auto target = NewKey();
    // Works on a copy, because the import below replaces the data and the shared key serves other
    // tests.
    target->Assign(copy.get());
    EXPECT_TRUE(target->GetIsPrivate());
    // The target held a private key with the same public values. Importing the public blob must
    // still drop the private part.
    target->ImportSSHPublicKeyBlob(out.ToBytes());
    EXPECT_FALSE(target->GetIsPrivate());
    EXPECT_EQ(target->ExportSSHPublicKeyBlob(), blob);
}

// ---------------------------------------------------------------- generation

TEST(HxKeyGenerate, SieveAndBitCountRules) {
    // NextPrime returns the first prime above its argument, which need not be prime itself: 4
    // gives 5, and 2 gives 3, not 2. The result 0 means that the sieve holds no larger one; 15937
    // is its last.
    const TPrimeSieve sieve(16000);
    EXPECT_EQ(sieve.GetCount(), 1858);
    EXPECT_EQ(sieve.NextPrime(15937), 0);
    EXPECT_EQ(sieve.NextPrime(4), 5);
    EXPECT_EQ(sieve.NextPrime(1), 2);
    EXPECT_EQ(sieve.NextPrime(2), 3);
    EXPECT_EQ(sieve.NextPrime(15929), 15937);

    auto key = NewKey();
    std::string message;
    // 1000 leaves a remainder of 104. 0 and -128 are multiples of 128 and are refused all the
    // same, with the same code and message.
    for (const int32_t bits : {1000, 0, -128}) {
        EXPECT_EQ(HxErrorOf([&] { key->Generate(aaRSA, bits); }, &message), int(seBitCountMultiple));
        EXPECT_EQ(message, "BitCount must be divisible 128");
    }
    // An elliptic key is chosen by its curve, not by a bit count, so Generate points to the other
    // method.
    EXPECT_EQ(HxErrorOf([&] { key->Generate(aaEC, 256); }, &message), int(seUseGenerateECMethod));
    // 128 meets the rule of divisibility, so this request fails on a different check and has a
    // different code.
    EXPECT_EQ(HxErrorOf([&] { key->Generate(aaDSA, 128); }), int(seInvalidInputArg));
    // None of the refused calls may leave half a key behind.
    EXPECT_FALSE(key->Ready());
}

TEST(HxKeyGenerate, RSAKeysHaveExactlyTheirBits) {
    for (const auto& key : {SharedRSA1024(), SharedRSA2048()}) {
        const THxRSAData& d = key->RSAData();
        EXPECT_EQ(key->GetBitCount() % 1024, 0);
        EXPECT_EQ(d.E->ToInt64(), 65537);
        EXPECT_FALSE(d.P->IsEqual(*d.Q));
        // Beyond the product, InverseQ must be the inverse of Q modulo P and not the other way
        // round: the shortcut through the two primes depends on that direction.
        EXPECT_TRUE(d.P->Multiply(*d.Q).IsEqual(*d.N));
        EXPECT_TRUE(d.Q->Multiply(*d.InverseQ).Modulo(*d.P).IsEqual(TBigInteger::CreateFromInt64(1)));
        EXPECT_TRUE(d.P->IsProbablePrime(20));
        EXPECT_TRUE(d.Q->IsProbablePrime(20));
        // Signs and checks with both schemes.
        for (const THxPaddingMode mode : {THxPaddingMode::pmPKCS1, THxPaddingMode::pmPSS}) {
            // Both schemes use the private operation, so a wrong value among the primes or the
            // inverse would show up here too.
            const TBytes sig = key->SignData(ToBytes("abc"), haSHA2_256, mode);
            EXPECT_TRUE(key->VerifyData(ToBytes("abc"), sig, haSHA2_256, mode));
        }
    }
    // The exact size is not a matter of course: the product of two 512-bit primes may have only
    // 1023 bits, as 2^511 * 2^511 = 2^1022 shows for the smallest factors.
    EXPECT_EQ(SharedRSA1024()->GetBitCount(), 1024);
    EXPECT_EQ(SharedRSA2048()->GetBitCount(), 2048);
}

TEST(HxKeyGenerate, DSAKeyStructure) {
    auto key = SharedDSA1024();
    const THxDSAData& d = key->DSAData();
    EXPECT_EQ(d.P->BitCount(), 1024);
    EXPECT_EQ(d.Q->BitCount(), 160);
    // Q must divide P - 1; otherwise there would be no group of order Q for G to generate.
    EXPECT_TRUE(d.P->SubtractInt64(1).Modulo(*d.Q).IsEqual(TBigInteger::CreateFromInt64(0)));
    EXPECT_TRUE(d.P->IsProbablePrime(20));
    EXPECT_TRUE(d.Q->IsProbablePrime(20));
    // G raised to Q gives 1, so exponents of G may be reduced modulo Q, which signing and
    // verifying rely on.
    EXPECT_TRUE(d.G->ModPow(*d.Q, *d.P).IsEqual(TBigInteger::CreateFromInt64(1)));
    // The private value lies strictly between 1 and Q - 1.
    EXPECT_GT(d.X->CompareTo(TBigInteger::CreateFromInt64(1)), 0);
    EXPECT_TRUE(d.X->LessThan(d.Q->SubtractInt64(1)));
    EXPECT_TRUE(d.G->ModPow(*d.X, *d.P).IsEqual(*d.Y));
}

TEST(HxKeyGenerate, CompleteRSAPrivateKeyOrdersPrimes) {
    const THxRSAData& g = SharedRSA1024()->RSAData();
    // Makes fresh copies of the numbers on every call, because SetRSAKey takes the data over and
    // the shared key must keep its own. DQ is left unset for the key to complete.
    auto build = [&](bool swap, bool wrongInverse) {
        THxRSAData d;
        d.N = std::make_unique<TBigInteger>(*g.N);
        d.E = std::make_unique<TBigInteger>(*g.E);
        d.D = std::make_unique<TBigInteger>(*g.D);
        d.P = std::make_unique<TBigInteger>(swap ? *g.Q : *g.P);
        d.Q = std::make_unique<TBigInteger>(swap ? *g.P : *g.Q);
        d.InverseQ = std::make_unique<TBigInteger>(wrongInverse ? g.InverseQ->AddInt64(1) : *g.InverseQ);
        d.DP = std::make_unique<TBigInteger>(TBigInteger::CreateFromInt64(5)); // replaced
        return d;
    };
    auto key = NewKey();
    // InverseQ still belongs to the original order of the primes. The key must put P and Q back in
    // that order, or the inverse would not fit them.
    key->SetRSAKey(build(true, false));
    EXPECT_TRUE(key->RSAData().P->IsEqual(*g.P));
    EXPECT_TRUE(key->RSAData().DP->IsEqual(*g.DP));
    EXPECT_TRUE(key->IsEqual(SharedRSA1024().get()));
    // The primes are in order this time, but the inverse is off by one. The key held good data
    // from the call before and loses it, so a caller cannot go on with the old values after a
    // failure.
    EXPECT_EQ(HxErrorOf([&] { key->SetRSAKey(build(false, true)); }), int(seBrokenKey));
    EXPECT_FALSE(key->Ready());
}

// ---------------------------------------------------------------- RSA schemes

TEST(HxKeyRSA, MessageLimits) {
    auto key = SharedRSA1024();
    std::string message;
    struct TCase {
        THxPaddingMode Mode;
        size_t Max;
    };
    // For a modulus of 128 bytes OAEP leaves 128 - 2 * 20 - 2 = 86 with a 20-byte hash, and the
    // PKCS #1 encryption block leaves 128 - 11 = 117.
    for (const TCase c : {TCase{THxPaddingMode::pmOAEP, 86}, TCase{THxPaddingMode::pmPKCS2, 117}}) {
        const TBytes m(c.Max, 0x5A);
        // The longest message and the one a single byte longer are both tried. The ciphertext has
        // the length of the modulus whatever the message length.
        const TBytes ct = key->Encrypt(m, c.Mode);
        EXPECT_EQ(ct.size(), 128u);
        EXPECT_EQ(key->Decrypt(ct, c.Mode), m);
        EXPECT_EQ(HxErrorOf([&] { key->Encrypt(TBytes(c.Max + 1, 1), c.Mode); }, &message),
                  int(seErrorEncryptingData));
        EXPECT_EQ(message, "An error occurred when encrypting data: Message too long");
    }
    // Empty messages, and the OAEP block of exactly 2 hLen + 2 bytes' worth.
    for (const THxPaddingMode mode : {THxPaddingMode::pmOAEP, THxPaddingMode::pmPKCS2})
        EXPECT_EQ(key->Decrypt(key->Encrypt(TBytes(), mode), mode), TBytes());

    THxPSSParams pss;
    // PSS needs hash, salt and two more bytes: 64 + 64 + 2 = 130, too many for the 128 of this
    // key. With a salt of 0 the need falls to 66 and the signature succeeds.
    pss.SaltLength = 64;
    // The PSS settings belong to the key object, so they are changed on a copy and other tests
    // keep the shared key's settings.
    auto copy = NewKey();
    copy->Assign(key.get());
    copy->SetPSSParams(pss);
    const TBytes hash(64, 1);
    EXPECT_EQ(HxErrorOf([&] { copy->SignHash(hash, haSHA2_512, THxPaddingMode::pmPSS); }, &message),
              int(seErrorEncryptingData));
    EXPECT_EQ(message, "An error occurred when encrypting data: Invalid salt length");
    pss.SaltLength = 0;
    copy->SetPSSParams(pss);
    EXPECT_TRUE(copy->VerifyHash(hash, copy->SignHash(hash, haSHA2_512, THxPaddingMode::pmPSS), haSHA2_512,
                                 THxPaddingMode::pmPSS));
}

TEST(HxKeyRSA, DecryptionFaultsShareOneError) {
    auto key = SharedRSA1024();
    const int32_t k = key->GetKeySize();
    // Without padding the block goes through unchanged, so Decrypt sees exactly the bytes built
    // here, including malformed ones.
    auto rawEncrypt = [&](const TBytes& block) { return key->Encrypt(block, THxPaddingMode::pmNone); };
    // Lays out head, filler, a zero and the tail, then fills up to k bytes at index 2. For the
    // head {0, 2}, 8 filler bytes and "secret" that is 2 + 8 + 1 + 6 = 17 bytes, so 111 more are
    // inserted.
    auto block = [&](std::initializer_list<int> head, size_t fillerLen, const TBytes& tail) {
        TBytes b;
        for (int v : head)
            b.push_back(uint8_t(v));
        b.insert(b.end(), fillerLen, 0x33);
        b.push_back(0);
        b.insert(b.end(), tail.begin(), tail.end());
        b.insert(b.begin() + 2, size_t(k) - b.size(), 0x44); // pads the filler
        return b;
    };
    const TBytes m = ToBytes("secret");
    // A good block decrypts; every bad one gives the same error and message.
    EXPECT_EQ(key->Decrypt(rawEncrypt(block({0, 2}, 8, m)), THxPaddingMode::pmPKCS2), m);
    // The separating zero comes straight after the type byte, so the filler has no bytes at all.
    TBytes emptyFiller(size_t(k), 0);
    emptyFiller[1] = 2;
    emptyFiller[2] = 0;
    std::fill(emptyFiller.begin() + 3, emptyFiller.end(), 0x55);
    // The zero at index 9 leaves indexes 2 to 8 as filler, one byte fewer than the eight that PKCS
    // #1 demands.
    TBytes shortFiller(size_t(k), 0x66);
    shortFiller[0] = 0;
    shortFiller[1] = 2;
    shortFiller[9] = 0; // 7 filler bytes
    // No zero follows the type byte, so there is no place where a message could begin.
    TBytes noZero(size_t(k), 0x66);
    noZero[0] = 0;
    noZero[1] = 2;
    // Type 1 marks a signature block, not an encryption block; the rest is the good block from
    // above.
    TBytes wrongType = block({0, 1}, 8, m);
    // Each block is tried with both paddings, and the shared code keeps the caller from learning
    // which check failed.
    for (const TBytes& bad : {emptyFiller, shortFiller, noZero, wrongType}) {
        std::string message;
        EXPECT_EQ(HxErrorOf([&] { key->Decrypt(rawEncrypt(bad), THxPaddingMode::pmPKCS2); }, &message),
                  int(seIPCorruptData));
        EXPECT_EQ(message, "Invalid PKCS1 padding, data is corrupt");
        EXPECT_EQ(HxErrorOf([&] { key->Decrypt(rawEncrypt(bad), THxPaddingMode::pmOAEP); }),
                  int(seIPCorruptData));
    }
    // A ciphertext of N or more is refused; one byte short is the length error.
    const TBytes n = key->RSAData().N->GetBytesPadded(k);
    // N itself is the smallest value out of range. It has the right length, so only the comparison
    // with N can refuse it.
    EXPECT_EQ(HxErrorOf([&] { key->Decrypt(n, THxPaddingMode::pmNone); }), int(seIPCorruptData));
    std::string message;
    EXPECT_EQ(HxErrorOf([&] { key->Decrypt(TBytes(size_t(k) - 1, 1), THxPaddingMode::pmPKCS2); }, &message),
              int(seErrorEncryptingData));
    EXPECT_EQ(message, "An error occurred when encrypting data: Invalid message length");
    // Raw RSA keeps leading zeros and reduces a value of N or more.
    const TBytes small = Cat({TBytes(size_t(k) - 1, 0), TBytes{7}});
    EXPECT_EQ(key->Decrypt(key->Encrypt(small, THxPaddingMode::pmNone), THxPaddingMode::pmNone), small);
}

TEST(HxKeyRSA, SignatureChecks) {
    auto key = SharedRSA1024();
    const TBytes hash = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(ToBytes("m"));
    const TBytes sig = key->SignHash(hash, haSHA2_256, THxPaddingMode::pmPKCS1);
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_TRUE(key->VerifyHash(hash, sig, haSHA2_256, THxPaddingMode::pmPKCS1));
    // The DigestInfo inside the signature names the hash, so a signature made for SHA-256 does not
    // pass as one for SHA-1.
    EXPECT_FALSE(key->VerifyHash(hash, sig, haSHA1, THxPaddingMode::pmPKCS1));
    TBytes flipped = sig;
    flipped[40] ^= 0x10;
    EXPECT_FALSE(key->VerifyHash(hash, flipped, haSHA2_256, THxPaddingMode::pmPKCS1));
    // S + N is not the same signature.
    const TBigInteger plusN = TBigInteger::CreateFromBytes(sig).Add(*key->RSAData().N);
    // Modulo N this number equals the signature, so the public operation would open it to the same
    // block. It has to be refused for its size, or one message would have several valid
    // signatures.
    EXPECT_FALSE(key->VerifyHash(hash, plusN.GetBytes(), haSHA2_256, THxPaddingMode::pmPKCS1));
    // A block with one filler byte that is not FF.
    TBytes em = key->PadSignatureBlock(hash, haSHA2_256, THxPaddingMode::pmPKCS1);
    em[5] = 0xFE;
    // The private operation is applied directly to the altered block. The result opens without an
    // error and differs in that one byte only, so the check must look at the whole filler.
    const TBytes forged = key->RSAPrivateOperation(em);
    EXPECT_FALSE(key->VerifyHash(hash, forged, haSHA2_256, THxPaddingMode::pmPKCS1));
    // haNone signs the bytes themselves, without a DigestInfo.
    const TBytes raw =
        key->SignData(ToBytes("0123456789abcdef0123456789abcdef01234567"), haNone, THxPaddingMode::pmPKCS1);
    // Read from the end, the opened block holds the 40 characters, the zero separator and the
    // filler. With a DigestInfo there would be other bytes between the zero and the text.
    const TBytes opened = key->RSAPublicOperation(raw);
    EXPECT_EQ(AsString(TBytes(opened.end() - 40, opened.end())), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(opened[size_t(opened.size()) - 41], 0);
    EXPECT_EQ(opened[size_t(opened.size()) - 42], 0xFF);
}

// Random bytes from a seeded generator, counting the calls that draw them.
class TCountingRandom : public IHxRandom {
public:
    // Seeding is ignored, so the bytes depend on the fixed engine alone.
    void SeedBytes(const TBytes&) override {}
    // Goes through Random, so a draw is counted once whichever of the two methods is called.
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(&buffer[offset], count);
    }
    void Random(void* buffer, int32_t count) override {
        // Counts calls, not bytes: one blinding factor counts as 1 as long as it is fetched in a
        // single call.
        ++Draws;
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (int32_t i = 0; i < count; ++i)
            bytes[i] = uint8_t(FEngine());
    }
    int Draws = 0;

private:
    // A constant seed makes every run draw the same bytes.
    std::mt19937_64 FEngine{20261230};
};

// The private operation's blinding factor is drawn at the first use and again after
// BlindingUses uses (its pair squared between them), in a forked child (which must not
// go on with the parent's pair) and when the key takes other values; every signature
// stays right (PKCS#1 v1.5 draws no other bytes).
TEST(HxKeyRSA, BlindingFactorIsRedrawnAfterItsUsesInAChildAndForNewValues) {
    // The test replaces the random source and later the key's values, so it uses a key of its own
    // and not a shared one.
    auto key = NewKey();
    key->Generate(aaRSA, 1024);
    auto random = std::make_shared<TCountingRandom>();
    // Set after the generation, whose own draws would otherwise be counted.
    key->SetRandom(random);
    const TBytes hash(32, 0x11);
    const auto sign = [&] { return key->SignHash(hash, haSHA2_256, THxPaddingMode::pmPKCS1); };
    // The first signature is the reference for the later ones and accounts for the first draw.
    const TBytes expected = sign();
    EXPECT_EQ(random->Draws, 1);
    // Starting from 1 takes the signature above into account: together they make exactly
    // BlindingUses uses, still on one draw. The next signature is the first that needs a new
    // factor.
    for (int i = 1; i < THxKey::BlindingUses; ++i)
        ASSERT_EQ(sign(), expected);
    EXPECT_EQ(random->Draws, 1);
    EXPECT_EQ(sign(), expected);
    EXPECT_EQ(random->Draws, 2);

    // A failed expectation in the child would not reach the parent's report, so the child sends
    // its verdict as one byte through the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit in every case, so it does not run the remaining tests or the
    // parent's clean-up a second time.
    if (child == 0) {
        char answer = 'n';
        try {
            // The child starts with a copy of the counter at 2. It must draw once more for its own
            // factor, which makes 3, and still produce the same signature.
            if (sign() == expected && random->Draws == 3)
                answer = 'y';
        } catch (...) {
        }
        (void)!::write(fds[1], &answer, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The question mark stands for no answer at all, as opposed to the 'n' of a child that signed
    // wrongly or drew too often or too seldom.
    char answer = '?';
    // Waits 20 seconds at most, so a child that hangs cannot hang the test run.
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 20000) == 1)
        (void)!::read(fds[0], &answer, 1);
    ::close(fds[0]);
    int status = 0;
    // A silent child may still be running, and waitpid would wait for it without limit, so it is
    // killed first.
    if (answer == '?')
        ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    EXPECT_EQ(answer, 'y');
    // The child counted in its own memory; the parent goes on with its pair and has not drawn
    // again.
    EXPECT_EQ(random->Draws, 2);

    // Other values on the same object: the pair of the old N must not serve them.
    auto other = NewKey();
    other->Generate(aaRSA, 1024);
    // The expected signature comes from the second key itself, which has its own random source, so
    // it does not touch the counter.
    const TBytes otherExpected = other->SignHash(hash, haSHA2_256, THxPaddingMode::pmPKCS1);
    const THxRSAData& values = other->RSAData();
    THxRSAData copy;
    // THxRSAData owns its numbers and cannot simply be copied, so all eight are duplicated one by
    // one. The source pointers are followed twice, once to the owner and once to the number.
    for (auto [to, from] : {std::pair{&copy.D, &values.D},
                            {&copy.P, &values.P},
                            {&copy.Q, &values.Q},
                            {&copy.InverseQ, &values.InverseQ},
                            {&copy.DP, &values.DP},
                            {&copy.DQ, &values.DQ},
                            {&copy.E, &values.E},
                            {&copy.N, &values.N}})
        *to = std::make_unique<TBigInteger>(**from);
    // The same object gets a new N while the pair for the old N still has uses left; the count of
    // 3 shows that the change of values alone forces a new draw.
    key->SetRSAKey(std::move(copy));
    EXPECT_EQ(sign(), otherExpected);
    EXPECT_EQ(random->Draws, 3);
}

// ---------------------------------------------------------------- entry points

TEST(HxKeySign, EntryPointErrorsInOrder) {
    std::string message;
    auto rsa = SharedRSA1024();
    const TBytes h(32, 1);
    EXPECT_EQ(HxErrorOf([&] { rsa->SignHash(h, haSHA2_256, THxPaddingMode::pmOAEP); }),
              int(seImproperPaddingMode));
    // A bad signature only gives false, but a padding mode that is not meant for signatures is a
    // mistake of the caller and raises an error.
    EXPECT_EQ(HxErrorOf([&] { rsa->VerifyHash(h, TBytes(128, 1), haSHA2_256, THxPaddingMode::pmNone); }),
              int(seImproperPaddingMode));
    EXPECT_EQ(HxErrorOf([&] { rsa->Encrypt(h, THxPaddingMode::pmPSS); }), int(seImproperPaddingMode));
    // pmPKCS1 is the signature scheme and pmPKCS2 the encryption scheme, so Decrypt refuses the
    // first although both come from PKCS #1.
    EXPECT_EQ(HxErrorOf([&] { rsa->Decrypt(h, THxPaddingMode::pmPKCS1); }), int(seImproperPaddingMode));

    auto rsaPub = NewKey();
    rsaPub->ImportSSHPublicKeyBlob(rsa->ExportSSHPublicKeyBlob());
    // Two things are wrong here, the missing private part and the mode. The code shows that the
    // key is checked first.
    EXPECT_EQ(HxErrorOf([&] { rsaPub->SignHash(h, haSHA2_256, THxPaddingMode::pmOAEP); }, &message),
              int(seCannotSignData));
    EXPECT_EQ(message, "The data can not be signed by a non private key");
    // The key check comes before the padding check.
    EXPECT_EQ(HxErrorOf([&] { rsaPub->Decrypt(h, THxPaddingMode::pmPSS); }, &message),
              int(seCannotDecryptData));
    // This key has its private part and the mode is wrong as well, so the algorithm is checked
    // before the padding. Decrypting shares the code and the text of encrypting.
    EXPECT_EQ(HxErrorOf([&] { SharedDSA1024()->Decrypt(h, THxPaddingMode::pmPKCS1); }, &message),
              int(seDSACannotEncrypt));
    EXPECT_EQ(message, "The data can not be encrypted by a DSA key");
    auto ec = Ed25519Key(kEdSeed);
    // The mode would be refused for an RSA key too; here the kind of key decides.
    EXPECT_EQ(HxErrorOf([&] { ec->Encrypt(h, THxPaddingMode::pmPSS); }, &message), int(seECCannotEncrypt));
    EXPECT_EQ(message, "The data can not be encrypted by a EC key");
    EXPECT_EQ(HxErrorOf([&] { NewKey()->SignHash(h, haSHA1, THxPaddingMode::pmPKCS1); }),
              int(seStorageNoSet));
}

TEST(HxKeySign, Ed25519SignsTheDataItself) {
    auto key = Ed25519Key(kEdSeed);
    // Ed25519 does its own hashing and takes no random bytes, so the signature of the empty
    // message is a fixed value and can be compared in full.
    const TBytes sig = key->SignData(TBytes(), haNone, THxPaddingMode::pmPKCS1);
    EXPECT_EQ(ToHex(sig.data(), sig.size()), "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e0652249015"
                                             "55fb8821590a33bacc61e39701cf9b46bd25bf5f0"
                                             "595bbe24655141438e7a100b");
    EXPECT_TRUE(key->VerifyData(TBytes(), sig, haNone, THxPaddingMode::pmPKCS1));
    // A signature of 63 bytes gives false and does not raise an error.
    EXPECT_FALSE(
        key->VerifyData(TBytes(), TBytes(sig.begin(), sig.end() - 1), haNone, THxPaddingMode::pmPKCS1));
}

TEST(HxKeySign, DSASignatureForms) {
    auto key = SharedDSA1024();
    const TBytes h20(20, 0xAB), h32(32, 0xCD);
    const TBytes s20 = key->SignHash(h20, haSHA1, THxPaddingMode::pmPKCS1);
    const TBytes s20b = key->SignHash(h20, haSHA1, THxPaddingMode::pmPKCS1);
    // The signature is r and s side by side, 20 bytes each, without an ASN.1 wrapping.
    EXPECT_EQ(s20.size(), 40u);
    // Each DSA signature uses a fresh random number, so two signatures of the same hash differ and
    // both must verify.
    EXPECT_NE(s20, s20b);
    EXPECT_TRUE(key->VerifyHash(h20, s20, haSHA1, THxPaddingMode::pmPKCS1));
    EXPECT_TRUE(key->VerifyHash(h20, s20b, haSHA1, THxPaddingMode::pmPKCS1));
    const TBytes s32 = key->SignHash(h32, haSHA2_256, THxPaddingMode::pmPKCS1);
    // With a 32-byte hash r and s take 32 bytes each, although Q has only 20: the width is not
    // that of Q here.
    EXPECT_EQ(s32.size(), 64u);
    EXPECT_TRUE(key->VerifyHash(h32, s32, haSHA2_256, THxPaddingMode::pmPKCS1));
    EXPECT_FALSE(key->VerifyHash(h20, s32, haSHA2_256, THxPaddingMode::pmPKCS1));

    // r or s out of [1, Q - 1], s = 0 included: False, never an exception.
    const TBytes q = key->DSAData().Q->GetBytesPadded(20);
    const TBytes r(s20.begin(), s20.begin() + 20), s(s20.begin() + 20, s20.end());
    const TBytes zero(20, 0);
    // Each half is replaced in turn while the other stays genuine, so the refusal is due to the
    // replaced one. The empty signature covers the case with no halves at all.
    for (const TBytes& bad : {Cat({r, zero}), Cat({zero, s}), Cat({q, s}), Cat({r, q}), TBytes()})
        EXPECT_FALSE(key->VerifyHash(h20, bad, haSHA1, THxPaddingMode::pmPKCS1));
}

// ---------------------------------------------------------------- Wycheproof

THxHashAlgorithm HashByName(const std::string& name) {
    // A name other than the two known ones gives haNone without recording a failure.
    return name == "SHA1" ? haSHA1 : name == "SHA2_256" ? haSHA2_256 : haNone;
}

// The vectors give no DP and DQ; SetRSAKey works them out, as it does in
// CompleteRSAPrivateKeyOrdersPrimes.
std::shared_ptr<THxKey> RSAPrivateFromBlock(const TVectorBlock& b) {
    THxRSAData d;
    d.N = Hex(b.at("N"));
    d.E = Hex(b.at("E"));
    d.D = Hex(b.at("D"));
    d.P = Hex(b.at("P"));
    d.Q = Hex(b.at("Q"));
    d.InverseQ = Hex(b.at("InverseQ"));
    auto key = NewKey();
    key->SetRSAKey(std::move(d));
    return key;
}

// Valid cases must pass, invalid ones fail; "acceptable" ones may go either way.
void ExpectResult(const TVectorBlock& b, bool passed, int& cases) {
    const std::string& result = b.at("Result");
    // Every case is counted, including the acceptable ones that are not judged, so the minimum in
    // the tests refers to cases read.
    ++cases;
    if (result == "valid") {
        EXPECT_TRUE(passed) << b.at("Case");
    } else if (result == "invalid") {
        EXPECT_FALSE(passed) << b.at("Case");
    }
}

TEST(HxKeyWycheproof, RSASignatures) {
    struct TFile {
        const char* Name;
        THxPaddingMode Mode;
        // Guards against a vector file that is empty or cut short: the loop would then find no
        // failure and the test would pass without testing much.
        int MinCases;
    };
    for (const TFile f : {TFile{"wycheproof_rsa_pkcs1_sign.vec", THxPaddingMode::pmPKCS1, 259},
                          TFile{"wycheproof_rsa_pss.vec", THxPaddingMode::pmPSS, 108}}) {
        std::shared_ptr<THxKey> key;
        THxHashAlgorithm hash = haNone;
        int cases = 0;
        for (const TVectorBlock& b : ReadVectorFile(VectorFile("keys", f.Name))) {
            // A block with "N" is not a case but sets the key and the hash for the cases after it,
            // so the file must begin with one.
            if (b.contains("N")) {
                key = RSAPublicKey(b.at("N"), b.at("E"));
                hash = HashByName(b.at("Hash"));
                // Only the PSS file gives a salt length. The hash for the mask is set separately,
                // because it may differ from the one for the message.
                if (b.contains("SaltLength")) {
                    THxPSSParams pss;
                    pss.SaltLength = std::stoi(b.at("SaltLength"));
                    pss.MaskGenHashAlgorithm = HashByName(b.at("MgfHash"));
                    key->SetPSSParams(pss);
                }
                continue;
            }
            ExpectResult(b, key->VerifyData(FromHex(b.at("Msg")), FromHex(b.at("Sig")), hash, f.Mode), cases);
        }
        EXPECT_GE(cases, f.MinCases) << f.Name;
    }
}

TEST(HxKeyWycheproof, RSADecryption) {
    struct TFile {
        const char* Name;
        THxPaddingMode Mode;
        int MinCases;
    };
    for (const TFile f : {TFile{"wycheproof_rsa_pkcs1_decrypt.vec", THxPaddingMode::pmPKCS2, 67},
                          TFile{"wycheproof_rsa_oaep.vec", THxPaddingMode::pmOAEP, 37}}) {
        std::shared_ptr<THxKey> key;
        int cases = 0;
        for (const TVectorBlock& b : ReadVectorFile(VectorFile("keys", f.Name))) {
            if (b.contains("N")) {
                key = RSAPrivateFromBlock(b);
                // The OAEP settings are put on the key once per key block and hold for the cases
                // that follow.
                if (b.contains("Hash")) {
                    THxOAEPParams oaep;
                    oaep.SetHashAlgorithm(HashByName(b.at("Hash")));
                    oaep.MaskGenHashAlgorithm = HashByName(b.at("MgfHash"));
                    key->SetOAEPParams(oaep);
                }
                continue;
            }
            if (b.contains("Label")) {
                THxOAEPParams oaep;
                // Starts from the key's present settings, so that only the label changes and both
                // hashes stay. The label remains in force until another block sets one or a new
                // key is read.
                oaep.Assign(&key->OAEPParams());
                oaep.SetLabel(FromHex(b.at("Label")));
                key->SetOAEPParams(oaep);
            }
            TBytes plain;
            int error = -1;
            try {
                plain = key->Decrypt(FromHex(b.at("Ct")), f.Mode);
            } catch (const EHxError& e) {
                error = int(e.ErrorCode());
            }
            // Decrypting without an error is not enough: the plaintext must also match, or the
            // case counts as failed.
            const bool passed = error < 0 && plain == FromHex(b.at("Msg"));
            ExpectResult(b, passed, cases);
            // One error for every fault: the length check aside, the padding's.
            if (error >= 0 && FromHex(b.at("Ct")).size() == size_t(key->GetKeySize())) {
                EXPECT_EQ(error, int(seIPCorruptData)) << b.at("Case");
            }
        }
        EXPECT_GE(cases, f.MinCases) << f.Name;
    }
}

TEST(HxKeyWycheproof, DSA) {
    std::shared_ptr<THxKey> key;
    int cases = 0;
    for (const TVectorBlock& b : ReadVectorFile(VectorFile("keys", "wycheproof_dsa.vec"))) {
        // As in the RSA files, a block with the parameters sets the key for the cases after it.
        if (b.contains("P")) {
            key = DSAPublicKey(b.at("P"), b.at("Q"), b.at("G"), b.at("Y"));
            continue;
        }
        // The file gives the hash already computed, so VerifyHash is used here and not VerifyData.
        ExpectResult(
            b,
            key->VerifyHash(FromHex(b.at("Hash")), FromHex(b.at("Sig")), haSHA2_256, THxPaddingMode::pmPKCS1),
            cases);
    }
    EXPECT_GE(cases, 366);
}

TEST(HxKeyWycheproof, ECDSAThroughTheKey) {
    int cases = 0;
    std::string lastKey;
    std::shared_ptr<THxKey> key;
    for (const TVectorBlock& b : ReadVectorFile(VectorFile("ec", "wycheproof_ecdsa.vec"))) {
        // Runs of cases share a key: it is read once per run.
        if (b.at("Curve") + b.at("Key") != lastKey) {
            // The curve is part of the comparison, so a new curve always leads to a new key
            // object.
            lastKey = b.at("Curve") + b.at("Key");
            key = ECPublicKey(CurveByName(b.at("Curve")), FromHex(b.at("Key")));
        }
        bool passed = false;
        // Some malformed signatures raise an error and others return false. Both count as a
        // refusal, so a valid case that raises is still reported as a failure.
        try {
            passed =
                key->VerifyHash(FromHex(b.at("Hash")), FromHex(b.at("Sig")), haNone, THxPaddingMode::pmPKCS1);
        } catch (const EHxError&) {
            passed = false; // a signature the curve cannot decode
        }
        ExpectResult(b, passed, cases);
    }
    EXPECT_GE(cases, 2006);
}

TEST(HxKeyWycheproof, Ed25519ThroughTheKey) {
    int cases = 0;
    for (const TVectorBlock& b : ReadVectorFile(VectorFile("25519", "wycheproof_ed25519.vec"))) {
        // The file may hold verification cases only; another operation would lack the meaning
        // assumed below, so the test stops.
        ASSERT_EQ(b.at("Op"), "verify");
        TSSHDataStream blob;
        // The public key goes in by way of an SSH blob with the layout that Ed25519BlobAndOneLine
        // checks, so these cases also exercise the import.
        blob.WriteString("ssh-ed25519");
        blob.WriteAsString(FromHex(b.at("PublicKey")));
        auto key = NewKey();
        key->ImportSSHPublicKeyBlob(blob.ToBytes());
        ExpectResult(b,
                     key->VerifyData(FromHex(b.at("Msg")), FromHex(b.at("Signature")), haNone,
                                     THxPaddingMode::pmPKCS1),
                     cases);
    }
    EXPECT_GE(cases, 151);
}

} // namespace
} // namespace tessaly
