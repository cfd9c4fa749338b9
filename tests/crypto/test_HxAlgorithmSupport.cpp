/*
 * Checks the lookup tables of CipherFactory, which tie algorithm enum values to class names, byte
 * sizes, SSH names and object identifiers. Expected results stand in arrays whose index is the
 * enum value, so a loop casts its counter to the enum and runs the lookups in both directions; the
 * order of the rows is therefore part of the test. Values one past the last enumerator and
 * near-miss texts must raise a particular error code. The last two tests take their expectations
 * from outside: a vector file of identifiers and the lists printed by the installed ssh client.
 * The tests share helpers but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "CryptoTestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxHMAC.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStrings.h"

namespace tessaly {
namespace {

using namespace testutil;

// Succeeds when f raises EHxError with exactly this code. A normal return is reported by
// ADD_FAILURE, and an exception of an unrelated type passes through to GoogleTest, which fails the
// test. A wrong code is a non-fatal failure, so loops over table rows go on to the next row.
template <class F> void ExpectCode(F&& f, THxErrorCode code) {
    try {
        f();
        ADD_FAILURE() << "no error, expected code " << int(code);
    } catch (const EHxError& e) {
        // The exception text goes into the failure message, because the bare code numbers would
        // not tell which check inside f raised.
        EXPECT_EQ(e.ErrorCode(), code) << e.what();
    }
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Every row of the cipher table: class, mode, sizes, SSH name both ways (in capitals
// too) and the identifier where there is one; each cipher comes back keyed and works.
TEST(HxAlgorithmSupport, CipherTable) {
    struct TRow {
        const char* Class;
        TCipherMode Mode;
        // Sizes are in bytes, so a Key of 24 is a 192-bit key.
        int32_t Key, Block, IV;
        const char* SSHName;
        // Empty where the cipher has no identifier; CipherToOId must then raise instead of
        // returning empty text.
        const char* OId;
    };
    // The position is the enum value: row 0 is aes256-ctr, row 5 is aes256-cbc, row 13 is
    // 3des-cbc. A new enumerator needs its row at the matching place, or the rows after it are
    // compared with the wrong algorithm.
    const TRow rows[] = {
        {"TCipher_Rijndael", cmCTR, 32, 16, 16, "aes256-ctr", ""},
        {"TCipher_Rijndael", cmCTR, 24, 16, 16, "aes192-ctr", ""},
        {"TCipher_Rijndael", cmCTR, 16, 16, 16, "aes128-ctr", ""},
        {"TCipher_Rijndael", cmGCM, 32, 16, 12, "aes256-gcm@openssh.com", ""},
        {"TCipher_Rijndael", cmGCM, 16, 16, 12, "aes128-gcm@openssh.com", ""},
        {"TCipher_Rijndael", cmCBC, 32, 16, 16, "aes256-cbc", "2.16.840.1.101.3.4.1.42"},
        {"TCipher_Rijndael", cmCBC, 24, 16, 16, "aes192-cbc", "2.16.840.1.101.3.4.1.22"},
        {"TCipher_Rijndael", cmCBC, 16, 16, 16, "aes128-cbc", "2.16.840.1.101.3.4.1.2"},
        {"TCipher_Chacha20Poly1305", cmCTR, 32, 64, 12, "chacha20-poly1305@openssh.com", ""},
        {"TCipher_Blowfish", cmCTR, 32, 8, 8, "blowfish-ctr", ""},
        {"TCipher_Blowfish", cmCBC, 16, 8, 8, "blowfish-cbc", ""},
        {"TCipher_Cast128", cmCBC, 16, 8, 8, "cast128-cbc", ""},
        {"TCipher_3DES", cmCTR, 24, 8, 8, "3des-ctr", ""},
        {"TCipher_3DES", cmCBC, 24, 8, 8, "3des-cbc", "1.2.840.113549.3.7"},
    };
    // Fourteen rows require saTripleDES_cbc to be 13. It is an ASSERT because with a shifted enum
    // the comparisons below would fail row after row without showing the cause.
    ASSERT_EQ(std::size(rows), size_t(saTripleDES_cbc) + 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto a = static_cast<THxSymmetricAlgorithm>(i);
        const TRow& r = rows[i];
        SCOPED_TRACE(r.SSHName);
        EXPECT_EQ(CipherFactory::GetKeySize(a), r.Key);
        EXPECT_EQ(CipherFactory::GetBlockSize(a), r.Block);
        EXPECT_EQ(CipherFactory::GetIVSize(a), r.IV);
        EXPECT_EQ(CipherFactory::CipherToSSHName(a), r.SSHName);
        EXPECT_EQ(CipherFactory::SSHNameToCipher(r.SSHName), a);
        EXPECT_EQ(CipherFactory::SSHNameToCipher(Upper(r.SSHName)), a);
        // Tests the first character of the C string, so an empty text takes the else branch.
        if (*r.OId) {
            EXPECT_EQ(CipherFactory::CipherToOId(a), r.OId);
            EXPECT_EQ(CipherFactory::OIdToCipher(r.OId), a);
        } else {
            ExpectCode([&] { CipherFactory::CipherToOId(a); }, seCipherNotSupported);
        }
        // The lengths come from the expected row and not from GetKeySize or GetIVSize, so
        // CreateCipher is checked against the table independently of those getters. The byte
        // values are mere filler.
        const TBytes key(static_cast<size_t>(r.Key), 0x11);
        const TBytes iv(static_cast<size_t>(r.IV), 0x22);
        auto cipher = CipherFactory::CreateCipher(a, key, iv);
        // Compares the text of the names; comparing the pointers would depend on where the strings
        // are stored.
        EXPECT_STREQ(cipher->ClassName(), r.Class);
        EXPECT_EQ(cipher->GetMode(), r.Mode);
        // Keyed and ready: it enciphers a block without complaint.
        TBytes block(static_cast<size_t>(r.Block), 0x33), out(block.size());
        cipher->EncryptBlocks(block, 0, static_cast<int32_t>(block.size()), out, 0);
        EXPECT_NE(out, block);
        // A key of the wrong length is the cipher's error, passed through.
        EXPECT_THROW(CipherFactory::CreateCipher(a, TBytes(3, 1), iv), Exception);
    }
    // One past the last enumerator, the nearest value that must be refused. An enumerator appended
    // after saTripleDES_cbc would make this value valid, so this line and the table have to change
    // together.
    const auto bad = static_cast<THxSymmetricAlgorithm>(saTripleDES_cbc + 1);
    for (auto f : {&CipherFactory::GetKeySize, &CipherFactory::GetBlockSize, &CipherFactory::GetIVSize})
        ExpectCode([&] { f(bad); }, seInvalidCipherAlgorithm);
    ExpectCode([&] { CipherFactory::CipherToSSHName(bad); }, seInvalidCipherAlgorithm);
    // Key and IV are empty here, yet the expected code is the one for a bad algorithm: the
    // algorithm has to be judged before the key is looked at.
    ExpectCode([&] { CipherFactory::CreateCipher(bad, {}, {}); }, seInvalidCipherAlgorithm);
    // Whole-text comparison: no trimming, no other folding.
    ExpectCode([] { CipherFactory::SSHNameToCipher("aes256-ctr "); }, seInvalidCipherAlgorithm);
    ExpectCode([] { CipherFactory::SSHNameToCipher("aes256_ctr"); }, seInvalidCipherAlgorithm);
    ExpectCode([] { CipherFactory::SSHNameToCipher(""); }, seInvalidCipherAlgorithm);
    ExpectCode([] { CipherFactory::OIdToCipher(""); }, seCipherNotSupported);
    // The last arc "042" equals 42 as a number, but identifiers are matched as text, so it must
    // not find aes256-cbc.
    ExpectCode([] { CipherFactory::OIdToCipher("2.16.840.1.101.3.4.1.042"); }, seCipherNotSupported);
}

// CreateCipherEx takes its own enum and a mode but no key, so the cipher it returns still has to
// be keyed by the caller.
TEST(HxAlgorithmSupport, ContentCiphers) {
    // Indexed by the value of THxSymmetricAlgorithmEx. Entries 3 to 5 are the same class because
    // the AES values differ by key length, which the class learns from SetKey. Even the RC4 entry
    // is expected to report the mode it was created with.
    const char* classes[] = {"TCipher_1DES",     "TCipher_3DES",     "TCipher_Blowfish",
                             "TCipher_Rijndael", "TCipher_Rijndael", "TCipher_Rijndael",
                             "TCipher_Cast128",  "TCipher_RC2",      "TCipher_RC4"};
    for (size_t i = 0; i < std::size(classes); ++i) {
        auto c = CipherFactory::CreateCipherEx(static_cast<THxSymmetricAlgorithmEx>(i), cmCBC);
        EXPECT_STREQ(c->ClassName(), classes[i]);
        EXPECT_EQ(c->GetMode(), cmCBC);
    }
    // No key yet: the caller's key length makes sa_AES192 AES-192.
    auto aes = CipherFactory::CreateCipherEx(sa_AES192, cmCBC);
    // 24 bytes of value 7, which is 192 bits; KeySize answers in bytes as well.
    aes->SetKey(TBytes(24, 7));
    EXPECT_EQ(aes->KeySize(), 24);
    ExpectCode([] { CipherFactory::CreateCipherEx(static_cast<THxSymmetricAlgorithmEx>(sa_RC4 + 1), cmCBC); },
               seInvalidCipherAlgorithm);
    // GCM on a 64-bit block is the cipher's own refusal.
    EXPECT_THROW(CipherFactory::CreateCipherEx(sa_Blowfish, cmGCM), Exception);
}

TEST(HxAlgorithmSupport, HashTable) {
    struct TRow {
        const char* Class;
        int32_t Size;
        const char* Name;
        const char* OId;
    };
    // Follows the enum and not the digest size: SHA512 is 3, ahead of SHA224 at 4 and SHA384 at 5.
    // Sorting the rows would break the cast in the loop.
    const TRow rows[] = {
        {"", 0, "NONE", ""},
        {"THash_SHA1", 20, "SHA1", "1.3.14.3.2.26"},
        {"THash_SHA2_256", 32, "SHA256", "2.16.840.1.101.3.4.2.1"},
        {"THash_SHA2_512", 64, "SHA512", "2.16.840.1.101.3.4.2.3"},
        {"THash_SHA2_224", 28, "SHA224", "2.16.840.1.101.3.4.2.4"},
        {"THash_SHA2_384", 48, "SHA384", "2.16.840.1.101.3.4.2.2"},
        {"THash_MD5", 16, "MD5", "1.2.840.113549.2.5"},
        {"THash_MD4", 16, "MD4", "1.2.840.113549.2.4"},
        {"THash_MD2", 16, "MD2", "1.2.840.113549.2.2"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto a = static_cast<THxHashAlgorithm>(i);
        const TRow& r = rows[i];
        SCOPED_TRACE(r.Name);
        EXPECT_EQ(CipherFactory::GetHashSize(a), r.Size);
        EXPECT_EQ(CipherFactory::HashAlgorithmToName(a), r.Name);
        EXPECT_EQ(CipherFactory::NameToHashAlgorithm(r.Name), a);
        // The table names are in capitals, so the lower-case form shows that the lookup ignores
        // case.
        EXPECT_EQ(CipherFactory::NameToHashAlgorithm(LowerCase(r.Name)), a);
        // haNone has a size of 0 and a name but no class behind it, so creating it must raise. Its
        // identifier is one-way: empty text reads as haNone, while asking for the identifier of
        // haNone raises. The continue keeps this row away from the checks below, which need a real
        // hash object.
        if (a == haNone) {
            ExpectCode([] { CipherFactory::CreateHash(haNone); }, seInvalidHashAlgorithm);
            ExpectCode([] { CipherFactory::GetHashClass(haNone); }, seInvalidHashAlgorithm);
            ExpectCode([] { CipherFactory::HashAlgorithmToOId(haNone); }, seUnknownHashAlgorithm);
            EXPECT_EQ(CipherFactory::OIdToHashAlgorithm(""), haNone);
            continue;
        }
        auto hash = CipherFactory::CreateHash(a);
        EXPECT_STREQ(hash->ClassName(), r.Class);
        // Checks the digest's length against the table; its content is not compared here.
        EXPECT_EQ(hash->ComputeHash(TBytes{'a', 'b', 'c'}).size(), size_t(r.Size));
        EXPECT_STREQ(CipherFactory::GetHashClass(a).ClassName(), r.Class);
        EXPECT_EQ(CipherFactory::HashAlgorithmToOId(a), r.OId);
        EXPECT_EQ(CipherFactory::OIdToHashAlgorithm(r.OId), a);
    }
    const auto bad = static_cast<THxHashAlgorithm>(haMD2 + 1);
    // The error code depends on the lookup: size and name report seInvalidHashAlgorithm, the
    // identifier functions seUnknownHashAlgorithm. Callers that tell the two apart rely on this
    // split.
    ExpectCode([&] { CipherFactory::GetHashSize(bad); }, seInvalidHashAlgorithm);
    ExpectCode([&] { CipherFactory::HashAlgorithmToName(bad); }, seInvalidHashAlgorithm);
    ExpectCode([&] { CipherFactory::HashAlgorithmToOId(bad); }, seUnknownHashAlgorithm);
    // The known spelling is "SHA256"; the hyphen is not skipped.
    ExpectCode([] { CipherFactory::NameToHashAlgorithm("SHA-256"); }, seInvalidHashAlgorithm);
    // Identifiers compare byte for byte: a leading zero in one arc is another text.
    ExpectCode([] { CipherFactory::OIdToHashAlgorithm("2.16.840.1.101.3.4.2.01"); }, seUnknownHashAlgorithm);
    ExpectCode([] { CipherFactory::OIdToHashAlgorithm(" 1.3.14.3.2.26"); }, seUnknownHashAlgorithm);
}

TEST(HxAlgorithmSupport, MacTable) {
    struct TRow {
        int32_t Size;
        const char* SSHName;
        // The hash the MAC must be built on, used below to compute the expected value by a second
        // route.
        THxHashAlgorithm Hash;
    };
    // Rows 0 to 3 and 4 to 7 list the same four hashes, first under the plain names and then with
    // the -etm suffix. Row 10, hmac-md5, is the last, so the first refused value is 11.
    const TRow rows[] = {
        {32, "hmac-sha2-256", haSHA2_256},
        {64, "hmac-sha2-512", haSHA2_512},
        {28, "hmac-sha2-224", haSHA2_224},
        {48, "hmac-sha2-384", haSHA2_384},
        {32, "hmac-sha2-256-etm@openssh.com", haSHA2_256},
        {64, "hmac-sha2-512-etm@openssh.com", haSHA2_512},
        {28, "hmac-sha2-224-etm@openssh.com", haSHA2_224},
        {48, "hmac-sha2-384-etm@openssh.com", haSHA2_384},
        {20, "hmac-sha1", haSHA1},
        {20, "hmac-sha1-etm@openssh.com", haSHA1},
        {16, "hmac-md5", haMD5},
    };
    const TBytes key{'k', 'e', 'y'}, msg{'m', 's', 'g'};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto a = static_cast<THxHMACAlgorithm>(i);
        const TRow& r = rows[i];
        SCOPED_TRACE(r.SSHName);
        EXPECT_EQ(CipherFactory::GetHMACSize(a), r.Size);
        EXPECT_EQ(CipherFactory::HMACToSSHName(a), r.SSHName);
        EXPECT_EQ(CipherFactory::SSHNameToHMAC(r.SSHName), a);
        EXPECT_EQ(CipherFactory::SSHNameToHMAC(Upper(r.SSHName)), a);
        auto mac = CipherFactory::CreateHMAC(a, key);
        // Asks the created object, whereas GetHMACSize above answers from the enum value alone;
        // both must agree with the row.
        EXPECT_EQ(mac->GetHashSize(), r.Size);
        // The MAC is HMAC over the row's hash, untruncated.
        auto expected = THMAC::Create(CipherFactory::GetHashClass(r.Hash), key);
        EXPECT_EQ(mac->ComputeHash(msg), expected->ComputeHash(msg));
    }
    // In SSH the -etm names change what is authenticated, the ciphertext instead of the plaintext,
    // and not the MAC function. The same key and message must therefore give the same bytes, and
    // the difference in order is left to the caller.
    EXPECT_EQ(CipherFactory::CreateHMAC(hmacSHA2_256_etm, key)->ComputeHash(msg),
              CipherFactory::CreateHMAC(hmacSHA2_256, key)->ComputeHash(msg));
    // A MAC name outside the table is an invalid hash algorithm.
    ExpectCode([] { CipherFactory::SSHNameToHMAC("hmac-sha1-96"); }, seInvalidHashAlgorithm);
    ExpectCode([] { CipherFactory::SSHNameToHMAC("umac-64@openssh.com"); }, seInvalidHashAlgorithm);
    const auto bad = static_cast<THxHMACAlgorithm>(hmacMD5 + 1);
    ExpectCode([&] { CipherFactory::HMACToSSHName(bad); }, seInvalidHashAlgorithm);
    ExpectCode([&] { CipherFactory::GetHMACSize(bad); }, seInvalidHashAlgorithm);
    ExpectCode([&] { CipherFactory::CreateHMAC(bad, key); }, seInvalidHashAlgorithm);
}

TEST(HxAlgorithmSupport, KeyExchangeAndCompression) {
    // One enum value stands for two spellings of the same method, returned as a comma-separated
    // list.
    const std::string pair = CipherFactory::KeyExchangeToSSHName(keCurve25519Sha256);
    EXPECT_EQ(pair, "curve25519-sha256,curve25519-sha256@libssh.org");
    EXPECT_EQ(CipherFactory::SSHNameToKeyExchange("curve25519-sha256"), keCurve25519Sha256);
    EXPECT_EQ(CipherFactory::SSHNameToKeyExchange("CURVE25519-SHA256@LIBSSH.ORG"), keCurve25519Sha256);
    // The way back takes a single name, so the result of KeyExchangeToSSHName cannot be passed in
    // as it is when it holds a list; it has to be split at the commas first.
    ExpectCode([&] { CipherFactory::SSHNameToKeyExchange(pair); }, seInvalidKeyExchangeAlgorithm);
    const char* names[] = {"ecdh-sha2-nistp521",
                           "ecdh-sha2-nistp384",
                           "ecdh-sha2-nistp256",
                           "diffie-hellman-group-exchange-sha256",
                           "diffie-hellman-group16-sha512",
                           "diffie-hellman-group18-sha512",
                           "diffie-hellman-group14-sha256",
                           "diffie-hellman-group14-sha1",
                           "diffie-hellman-group1-sha1",
                           "diffie-hellman-group-exchange-sha1"};
    for (size_t i = 0; i < std::size(names); ++i) {
        // The index is shifted by one because the curve25519 value, with its two names, is checked
        // above: names[0] belongs to value 1 and names[9] to value 10.
        const auto a = static_cast<THxKeyExchangeAlgorithm>(i + 1);
        EXPECT_EQ(CipherFactory::KeyExchangeToSSHName(a), names[i]);
        EXPECT_EQ(CipherFactory::SSHNameToKeyExchange(names[i]), a);
    }
    ExpectCode(
        [] { CipherFactory::KeyExchangeToSSHName(static_cast<THxKeyExchangeAlgorithm>(keDHExchSha1 + 1)); },
        seInvalidKeyExchangeAlgorithm);

    const char* compressions[] = {"none", "zlib", "zlib@openssh.com"};
    for (size_t i = 0; i < std::size(compressions); ++i) {
        const auto a = static_cast<THxCompressionAlgorithm>(i);
        EXPECT_EQ(CipherFactory::CompressionToSSHName(a), compressions[i]);
        EXPECT_EQ(CipherFactory::SSHNameToCompression(Upper(compressions[i])), a);
    }
    // The trailing space must make the lookup fail and not find "zlib".
    ExpectCode([] { CipherFactory::SSHNameToCompression("zlib "); }, seInvalidCompressionAlgorithm);
    ExpectCode([] { CipherFactory::CompressionToSSHName(static_cast<THxCompressionAlgorithm>(3)); },
               seInvalidCompressionAlgorithm);
}

TEST(HxAlgorithmSupport, PublicKeyAlgorithms) {
    EXPECT_EQ(CipherFactory::PublicKeyAlgorithmToSSHName(aaDSA), "ssh-dss");
    EXPECT_EQ(CipherFactory::PublicKeyAlgorithmToSSHName(aaRSA), "ssh-rsa");
    EXPECT_EQ(CipherFactory::PublicKeyAlgorithmToSSHName(aaEC), "ecdsa");
    // The whole list is compared, so its order counts too: in SSH negotiation an earlier name is
    // the preferred one, which puts the SHA-2 signatures ahead of ssh-rsa.
    EXPECT_EQ(CipherFactory::GetSSHHostKeyAlgorithms(aaRSA), "rsa-sha2-256,rsa-sha2-512,ssh-rsa");
    EXPECT_EQ(CipherFactory::GetSSHHostKeyAlgorithms(aaEC),
              "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519");
    EXPECT_EQ(CipherFactory::GetSSHHostKeyAlgorithms(aaDSA), "ssh-dss");
    const char* display[] = {"DSA", "RSA", "EC"};
    for (size_t i = 0; i < 3; ++i) {
        const auto a = static_cast<THxAsymmetricAlgorithm>(i);
        EXPECT_EQ(CipherFactory::PublicKeyAlgorithmToName(a), display[i]);
        EXPECT_EQ(CipherFactory::NameToPublicKeyAlgorithm(LowerCase(display[i])), a);
    }
    // One row drives two lookups that treat unknown names differently: the key kind raises, while
    // the hash lookup falls back to haSHA1.
    struct TCase {
        const char* Name;
        int Kind; // -1: raises
        THxHashAlgorithm Hash;
    };
    // Names starting with "ecdsa" are accepted as EC whatever follows, so "ecdsa-anything" passes
    // with the fallback hash and "ecds", one letter short, raises. ssh-ed25519 maps to haNone
    // because Ed25519 does its hashing inside the signature scheme.
    const TCase cases[] = {
        {"ssh-dss", aaDSA, haSHA1},
        {"ssh-rsa", aaRSA, haSHA1},
        {"rsa-sha2-256", aaRSA, haSHA2_256},
        {"RSA-SHA2-512", aaRSA, haSHA2_512},
        {"ssh-ed25519", aaEC, haNone},
        {"ecdsa-sha2-nistp256", aaEC, haSHA2_256},
        {"ECDSA-sha2-nistp384", aaEC, haSHA2_384},
        {"ecdsa-sha2-nistp521", aaEC, haSHA2_512},
        {"ecdsa", aaEC, haSHA1},
        {"ecdsa-anything", aaEC, haSHA1},
        {"ecds", -1, haSHA1},
        {"ssh-ed448", -1, haSHA1},
        {"", -1, haSHA1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Kind < 0)
            ExpectCode([&] { CipherFactory::SSHNameToPublicKeyAlgorithm(c.Name); },
                       seInvalidPublicKeyAlgorithm);
        else
            EXPECT_EQ(CipherFactory::SSHNameToPublicKeyAlgorithm(c.Name), c.Kind);
        // Stands outside the branch on purpose: names without a key kind, such as "ssh-ed448",
        // must still give haSHA1 here without raising.
        EXPECT_EQ(CipherFactory::SSHNameToHashAlgorithm(c.Name), c.Hash);
    }
    const auto bad = static_cast<THxAsymmetricAlgorithm>(aaEC + 1);
    ExpectCode([&] { CipherFactory::PublicKeyAlgorithmToSSHName(bad); }, seInvalidPublicKeyAlgorithm);
    ExpectCode([&] { CipherFactory::GetSSHHostKeyAlgorithms(bad); }, seInvalidPublicKeyAlgorithm);
    ExpectCode([&] { CipherFactory::PublicKeyAlgorithmToName(bad); }, seInvalidPublicKeyAlgorithm);
    // Display names and SSH names are separate sets: the display name is "EC", so "ECDSA" is
    // refused here although "ecdsa" is a good SSH name.
    ExpectCode([] { CipherFactory::NameToPublicKeyAlgorithm("ECDSA"); }, seInvalidPublicKeyAlgorithm);
}

// The identifiers as independent libraries and the RFCs give them.
TEST(HxAlgorithmSupport, ObjectIdentifiers) {
    const auto blocks = ReadVectorFile(VectorFile("oid", "algorithms.vec"));
    // Without a minimum count, a file that yields few or no blocks would let the loop below pass
    // having checked next to nothing.
    ASSERT_GE(blocks.size(), 31u);
    for (const auto& b : blocks) {
        const std::string& kind = b.at("Kind");
        const std::string& oid = b.at("OId");
        // The file stores enum values as plain numbers, so reordering an enum in the code means
        // regenerating these entries.
        const int value = std::stoi(b.at("Value"));
        SCOPED_TRACE(b.at("Name"));
        if (kind == "hash") {
            EXPECT_EQ(CipherFactory::OIdToHashAlgorithm(oid), value);
            EXPECT_EQ(CipherFactory::HashAlgorithmToOId(static_cast<THxHashAlgorithm>(value)), oid);
        } else if (kind == "cipher") {
            EXPECT_EQ(CipherFactory::OIdToCipher(oid), value);
            EXPECT_EQ(CipherFactory::CipherToOId(static_cast<THxSymmetricAlgorithm>(value)), oid);
        } else {
            const auto a = static_cast<THxSignatureAlgorithm>(value);
            EXPECT_EQ(CipherFactory::OIdToSignatureAlgorithm(oid), a);
            // Depends on the order of the enum: values from saEC_SHA1 upward are the ones accepted
            // when read but refused when an identifier is to be written.
            if (a >= saEC_SHA1) {
                // Recognised on input only; the digest comes from the structure around.
                ExpectCode([&] { CipherFactory::SignatureAlgorithmToOId(a); }, seUnknownSignatureAlgorithm);
                EXPECT_EQ(CipherFactory::SignatureAlgorithmToHashAlgorithm(a), haNone);
            } else {
                EXPECT_EQ(CipherFactory::SignatureAlgorithmToOId(a), oid);
            }
            // The Hash entry is optional in a block, and at() would throw where it is absent.
            if (b.contains("Hash")) {
                EXPECT_EQ(CipherFactory::SignatureAlgorithmToHashAlgorithm(a), std::stoi(b.at("Hash")));
            }
        }
    }
    EXPECT_EQ(CipherFactory::OIdToSignatureAlgorithm(""), saUnknown);
    ExpectCode([] { CipherFactory::SignatureAlgorithmToOId(saUnknown); }, seUnknownSignatureAlgorithm);
    ExpectCode([] { CipherFactory::OIdToSignatureAlgorithm("1.3.101.112"); }, seUnknownSignatureAlgorithm);
    // These values name a key type or no algorithm at all, without fixing a digest, so haNone is
    // the answer and not an error.
    for (auto a : {saRSA_Encryption, saRSA_PSS_Encryption, saDSA_Encryption, saUnknown})
        EXPECT_EQ(CipherFactory::SignatureAlgorithmToHashAlgorithm(a), haNone);
    EXPECT_EQ(CipherFactory::SignatureAlgorithmToHashAlgorithm(saMD2_RSA_Encryption), haMD2);
    // A value outside the enum gives haNone here, unlike the size and name lookups, which raise. A
    // caller cannot use this function to find out whether a value is valid.
    EXPECT_EQ(CipherFactory::SignatureAlgorithmToHashAlgorithm(static_cast<THxSignatureAlgorithm>(200)),
              haNone);
}

// Every SSH name of ours that OpenSSH knows is spelled as `ssh -Q` prints it, and the
// names OpenSSH offers for the algorithms we implement are all ours.
TEST(HxAlgorithmSupport, SshNamesAsOpenSshPrintsThem) {
    // Collects the lines of one `ssh -Q` list as a set. Error output is discarded so that a
    // message cannot be taken for a name, and a missing program simply leaves the set empty.
    auto query = [](const char* what) {
        std::set<std::string> names;
        const std::string cmd = std::string("ssh -Q ") + what + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return names;
        char line[256];
        while (fgets(line, sizeof line, p) != nullptr) {
            std::string s(line);
            // fgets keeps the line end, which would make every set lookup below miss.
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            names.insert(s);
        }
        pclose(p);
        return names;
    };
    const auto ciphers = query("cipher"), macs = query("mac"), kex = query("kex"),
               comp = query("compression"), keys = query("key");
    // An empty cipher list is taken to mean that there is no usable ssh client. Stopping here
    // gives one clear message in place of a failure for name after name.
    ASSERT_FALSE(ciphers.empty()) << "the ssh client (openssh-client) is needed";
    // Ours that OpenSSH does not offer: legacy or never adopted by it.
    const std::set<std::string> ourOwn = {"blowfish-ctr",
                                          "blowfish-cbc",
                                          "cast128-cbc",
                                          "3des-ctr",
                                          "hmac-sha2-224",
                                          "hmac-sha2-384",
                                          "hmac-sha2-224-etm@openssh.com",
                                          "hmac-sha2-384-etm@openssh.com"};
    // Names in ourOwn are passed over and others must be in the given list: 3des-ctr is skipped,
    // while 3des-cbc has to be found. A new algorithm that OpenSSH lacks must be added to ourOwn.
    auto expectKnown = [&](const std::string& ours, const std::set<std::string>& theirs) {
        if (ourOwn.count(ours) == 0) {
            EXPECT_TRUE(theirs.count(ours)) << ours;
        }
    };
    for (int i = 0; i <= saTripleDES_cbc; ++i)
        expectKnown(CipherFactory::CipherToSSHName(static_cast<THxSymmetricAlgorithm>(i)), ciphers);
    for (int i = 0; i <= hmacMD5; ++i)
        expectKnown(CipherFactory::HMACToSSHName(static_cast<THxHMACAlgorithm>(i)), macs);
    for (int i = 0; i <= keDHExchSha1; ++i) {
        // Split at the commas because a value can carry several names; curve25519 gives two, and
        // each is looked up by itself.
        std::stringstream names(CipherFactory::KeyExchangeToSSHName(static_cast<THxKeyExchangeAlgorithm>(i)));
        for (std::string name; std::getline(names, name, ',');)
            expectKnown(name, kex);
    }
    for (int i = 0; i <= csaZLibOpenSSH; ++i)
        expectKnown(CipherFactory::CompressionToSSHName(static_cast<THxCompressionAlgorithm>(i)), comp);
    for (int i = 0; i <= aaEC; ++i) {
        std::stringstream names(
            CipherFactory::GetSSHHostKeyAlgorithms(static_cast<THxAsymmetricAlgorithm>(i)));
        for (std::string name; std::getline(names, name, ',');) {
            // The rsa-sha2 names are signature algorithms of the ssh-rsa key.
            if (name.rfind("rsa-sha2-", 0) != 0)
                expectKnown(name, keys);
        }
    }
    // The other direction: each cipher, MAC and method OpenSSH offers that we build
    // maps to our value under the same name.
    for (const std::string& name : ciphers)
        EXPECT_NO_THROW(CipherFactory::SSHNameToCipher(name)) << name;
    for (const char* name :
         {"hmac-sha1", "hmac-sha2-256", "hmac-sha2-512", "hmac-md5", "hmac-sha1-etm@openssh.com",
          "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"}) {
        EXPECT_TRUE(macs.count(name)) << name;
        EXPECT_NO_THROW(CipherFactory::SSHNameToHMAC(name)) << name;
    }
    for (const std::string& name : kex) {
        // The post-quantum hybrid methods, whose names start with these prefixes, are not in our
        // table, so looking them up would raise.
        if (name.rfind("sntrup", 0) != 0 && name.rfind("mlkem", 0) != 0) {
            EXPECT_NO_THROW(CipherFactory::SSHNameToKeyExchange(name)) << name;
        }
    }
}

} // namespace
} // namespace tessaly
