/*
 * Translates algorithm enumeration values into classes, sizes, SSH names, display names and object
 * identifiers, and back, out of constant tables. Forward lookups use the enumeration value as the
 * row index after a range check, so the order of the rows is part of the contract and the
 * static_asserts guard what they can of it. Reverse lookups scan a table, or a separate order list
 * that points into it, and return the first match. Most failures raise EHxError with a code for
 * the kind of algorithm, while a few lookups answer with a default instead. Nothing here is
 * modified after compilation, so calls do not affect one another.
 */
#include "crypto/HxAlgorithmSupport.h"

#include <array>
#include <initializer_list>

#include "crypto/HxHMAC.h"
#include "crypto/HxNamedCurves.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCipherBlowfish.h"
#include "crypto/QvCipherCast128.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvCipherDES.h"
#include "crypto/QvCipherRC2.h"
#include "crypto/QvCipherRC4.h"
#include "crypto/QvHash.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

using TCipherClassRef = TSymmetricAlgorithmClass (*)();
using THashClassRef = THashAlgorithmClass (*)();

// One cipher as SSH names it. Value repeats the row's own index, which lets RowsInOrder check the
// table and lets SSHNameToCipher return the match directly. Class is a function that yields the
// class reference, so the table itself stays a compile-time constant and the class is looked up on
// use.
struct TCipherRow {
    THxSymmetricAlgorithm Value;
    TCipherClassRef Class;
    TCipherMode Mode;
    int32_t KeySize, BlockSize, IVSize;
    const char* SSHName;
    const char* OId; // nullptr: no identifier
};

// The sizes are facts of the SSH algorithms, not questions to the cipher classes:
// Blowfish takes a 32-byte key in CTR mode and a 16-byte key in CBC mode, and the
// ChaCha20-Poly1305 "block" is its 64-byte key-stream block.
constexpr TCipherRow kCiphers[] = {
    {saAES256_ctr, &TCipher_Rijndael::ClassRef, cmCTR, 32, 16, 16, "aes256-ctr", nullptr},
    {saAES192_ctr, &TCipher_Rijndael::ClassRef, cmCTR, 24, 16, 16, "aes192-ctr", nullptr},
    {saAES128_ctr, &TCipher_Rijndael::ClassRef, cmCTR, 16, 16, 16, "aes128-ctr", nullptr},
    {saAES256_gcm, &TCipher_Rijndael::ClassRef, cmGCM, 32, 16, 12, "aes256-gcm@openssh.com", nullptr},
    {saAES128_gcm, &TCipher_Rijndael::ClassRef, cmGCM, 16, 16, 12, "aes128-gcm@openssh.com", nullptr},
    {saAES256_cbc, &TCipher_Rijndael::ClassRef, cmCBC, 32, 16, 16, "aes256-cbc", "2.16.840.1.101.3.4.1.42"},
    {saAES192_cbc, &TCipher_Rijndael::ClassRef, cmCBC, 24, 16, 16, "aes192-cbc", "2.16.840.1.101.3.4.1.22"},
    {saAES128_cbc, &TCipher_Rijndael::ClassRef, cmCBC, 16, 16, 16, "aes128-cbc", "2.16.840.1.101.3.4.1.2"},
    {saChacha20Poly1305, &TCipher_Chacha20Poly1305::ClassRef, cmCTR, 32, 64, 12,
     "chacha20-poly1305@openssh.com", nullptr},
    {saBlowfish_ctr, &TCipher_Blowfish::ClassRef, cmCTR, 32, 8, 8, "blowfish-ctr", nullptr},
    {saBlowfish_cbc, &TCipher_Blowfish::ClassRef, cmCBC, 16, 8, 8, "blowfish-cbc", nullptr},
    {saCast128_cbc, &TCipher_Cast128::ClassRef, cmCBC, 16, 8, 8, "cast128-cbc", nullptr},
    {saTripleDES_ctr, &TCipher_3DES::ClassRef, cmCTR, 24, 8, 8, "3des-ctr", nullptr},
    {saTripleDES_cbc, &TCipher_3DES::ClassRef, cmCBC, 24, 8, 8, "3des-cbc", "1.2.840.113549.3.7"},
};

// The order OIdToCipher tries the four identifiers in.
constexpr THxSymmetricAlgorithm kCipherOIdOrder[] = {saAES256_cbc, saAES192_cbc, saAES128_cbc,
                                                     saTripleDES_cbc};

// Indexed by THxSymmetricAlgorithmEx. The three AES values share one class, so the value alone
// does not fix a key size. The rows carry no Value column, so their order must be kept in step
// with the enumeration by hand.
constexpr TCipherClassRef kCiphersEx[] = {
    &TCipher_1DES::ClassRef,     // sa_DES
    &TCipher_3DES::ClassRef,     // sa_TripleDES
    &TCipher_Blowfish::ClassRef, // sa_Blowfish
    &TCipher_Rijndael::ClassRef, // sa_AES128
    &TCipher_Rijndael::ClassRef, // sa_AES192
    &TCipher_Rijndael::ClassRef, // sa_AES256
    &TCipher_Cast128::ClassRef,  // sa_Cast128
    &TCipher_RC2::ClassRef,      // sa_RC2
    &TCipher_RC4::ClassRef,      // sa_RC4
};

// One hash. The haNone row has a display name but neither class nor identifier, so code that uses
// Class or OId must test for null first.
struct THashRow {
    THxHashAlgorithm Value;
    THashClassRef Class; // nullptr for haNone
    const char* Name;
    const char* OId; // nullptr for haNone
};

constexpr THashRow kHashes[] = {
    {haNone, nullptr, "NONE", nullptr},
    {haSHA1, &THash_SHA1::ClassRef, "SHA1", "1.3.14.3.2.26"},
    {haSHA2_256, &THash_SHA2_256::ClassRef, "SHA256", "2.16.840.1.101.3.4.2.1"},
    {haSHA2_512, &THash_SHA2_512::ClassRef, "SHA512", "2.16.840.1.101.3.4.2.3"},
    {haSHA2_224, &THash_SHA2_224::ClassRef, "SHA224", "2.16.840.1.101.3.4.2.4"},
    {haSHA2_384, &THash_SHA2_384::ClassRef, "SHA384", "2.16.840.1.101.3.4.2.2"},
    {haMD5, &THash_MD5::ClassRef, "MD5", "1.2.840.113549.2.5"},
    {haMD4, &THash_MD4::ClassRef, "MD4", "1.2.840.113549.2.4"},
    {haMD2, &THash_MD2::ClassRef, "MD2", "1.2.840.113549.2.2"},
};

// The order OIdToHashAlgorithm tries the identifiers in.
constexpr THxHashAlgorithm kHashOIdOrder[] = {haSHA1,     haSHA2_256, haSHA2_384, haSHA2_512,
                                              haSHA2_224, haMD5,      haMD4,      haMD2};

// One SSH MAC. An _etm value and its plain twin give the same class, so the enumeration value is
// the only thing that tells a caller whether the MAC covers the ciphertext or the plaintext.
struct THMACRow {
    THxHMACAlgorithm Value;
    THashClassRef Class;
    const char* SSHName;
};

// The MAC is the full digest for every entry; the _etm twins differ only in name.
constexpr THMACRow kHMACs[] = {
    {hmacSHA2_256, &THash_SHA2_256::ClassRef, "hmac-sha2-256"},
    {hmacSHA2_512, &THash_SHA2_512::ClassRef, "hmac-sha2-512"},
    {hmacSHA2_224, &THash_SHA2_224::ClassRef, "hmac-sha2-224"},
    {hmacSHA2_384, &THash_SHA2_384::ClassRef, "hmac-sha2-384"},
    {hmacSHA2_256_etm, &THash_SHA2_256::ClassRef, "hmac-sha2-256-etm@openssh.com"},
    {hmacSHA2_512_etm, &THash_SHA2_512::ClassRef, "hmac-sha2-512-etm@openssh.com"},
    {hmacSHA2_224_etm, &THash_SHA2_224::ClassRef, "hmac-sha2-224-etm@openssh.com"},
    {hmacSHA2_384_etm, &THash_SHA2_384::ClassRef, "hmac-sha2-384-etm@openssh.com"},
    {hmacSHA1, &THash_SHA1::ClassRef, "hmac-sha1"},
    {hmacSHA1_etm, &THash_SHA1::ClassRef, "hmac-sha1-etm@openssh.com"},
    {hmacMD5, &THash_MD5::ClassRef, "hmac-md5"},
};

// The order SSHNameToHMAC tries the names in: encrypt-then-MAC first.
constexpr THxHMACAlgorithm kHMACNameOrder[] = {
    hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA2_224_etm, hmacSHA2_384_etm, hmacSHA2_256, hmacSHA2_512,
    hmacSHA2_224,     hmacSHA2_384,     hmacSHA1_etm,     hmacSHA1,         hmacMD5};

// The index is the THxCompressionAlgorithm value in both directions.
constexpr const char* kCompressions[] = {"none", "zlib", "zlib@openssh.com"};

// Kept apart from kKeyExchanges because the first entry there is the two names joined, which
// neither name alone would match.
constexpr const char* kCurve25519Names[] = {"curve25519-sha256", "curve25519-sha256@libssh.org"};

// Indexed by THxKeyExchangeAlgorithm. Entry 0 is a ready-made piece of a comma-separated name
// list, the others are single names.
constexpr const char* kKeyExchanges[] = {
    "curve25519-sha256,curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp521",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp256",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group-exchange-sha1",
};

// SSHName for EC is only the family prefix. GetSSHKeyAlgorithmName builds the full name from the
// curve.
struct TPublicKeyRow {
    const char* SSHName;
    const char* HostKeyAlgorithms;
    const char* Name;
};

// The row index is the THxAsymmetricAlgorithm value, and NameToPublicKeyAlgorithm casts it back,
// so moving a row changes the meaning of both directions.
constexpr TPublicKeyRow kPublicKeys[] = {
    {"ssh-dss", "ssh-dss", "DSA"},
    {"ssh-rsa", "rsa-sha2-256,rsa-sha2-512,ssh-rsa", "RSA"},
    {"ecdsa", "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519", "EC"},
};

// One signature algorithm, found by its position in kSignatures. Produced separates what may be
// written from what is merely accepted when read.
struct TSignatureRow {
    const char* OId;
    THxHashAlgorithm Hash;
    bool Produced; // false: recognised on input only
};

constexpr TSignatureRow kSignatures[] = {
    {nullptr, haNone, false}, // saUnknown
    {"1.2.840.113549.1.1.1", haNone, true},
    {"1.2.840.113549.1.1.10", haNone, true},
    {"1.2.840.113549.1.1.5", haSHA1, true},
    {"1.2.840.113549.1.1.11", haSHA2_256, true},
    {"1.2.840.113549.1.1.14", haSHA2_224, true},
    {"1.2.840.113549.1.1.13", haSHA2_512, true},
    {"1.2.840.113549.1.1.12", haSHA2_384, true},
    {"1.2.840.113549.1.1.4", haMD5, true},
    {"1.2.840.113549.1.1.3", haMD4, true},
    {"1.2.840.113549.1.1.2", haMD2, true},
    {"1.2.840.10040.4.1", haNone, true},
    {"1.2.840.10040.4.3", haSHA1, true},
    {"2.16.840.1.101.3.4.3.2", haSHA2_256, true},
    {"2.16.840.1.101.3.4.3.1", haSHA2_224, true},
    {"1.2.840.10045.4.1", haNone, false},
    {"1.2.840.10045.4.3.1", haNone, false},
    {"1.2.840.10045.4.3.2", haNone, false},
    {"1.2.840.10045.4.3.3", haNone, false},
    {"1.2.840.10045.4.3.4", haNone, false},
};

// Evaluated at compile time: true when each row's Value equals its index. A row inserted in the
// wrong place, say at index 5 with Value 6, stops the build instead of silently giving one
// algorithm the sizes of another.
template <class T, size_t N> constexpr bool RowsInOrder(const T (&rows)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (static_cast<size_t>(rows[i].Value) != i)
            return false;
    return true;
}
// Two conditions for each of these three tables: rows in enumeration order, and a count that
// reaches the named last value. With 14 cipher rows, saTripleDES_cbc must be 13. A value added
// after the named one needs the assertion moved along with it.
static_assert(RowsInOrder(kCiphers) && std::size(kCiphers) == saTripleDES_cbc + 1);
static_assert(RowsInOrder(kHashes) && std::size(kHashes) == haMD2 + 1);
static_assert(RowsInOrder(kHMACs) && std::size(kHMACs) == hmacMD5 + 1);
// From here on the tables have no Value column, so only the row count is checked. Two swapped rows
// would still compile.
static_assert(std::size(kCiphersEx) == sa_RC4 + 1);
static_assert(std::size(kCompressions) == csaZLibOpenSSH + 1);
static_assert(std::size(kKeyExchanges) == keDHExchSha1 + 1);
static_assert(std::size(kPublicKeys) == aaEC + 1);
static_assert(std::size(kSignatures) == saEC_SHA512 + 1);

// Range check and lookup for the functions that need a cipher row. A negative value cast to the
// enumeration is caught as well, since the comparison turns it into a huge size_t.
const TCipherRow& CipherRow(THxSymmetricAlgorithm algorithm) {
    if (algorithm >= std::size(kCiphers))
        throw EHxError(seInvalidCipherAlgorithm);
    return kCiphers[algorithm];
}

// Accepts haNone, whose row has a null Class and OId. Callers deal with that themselves:
// GetHashClass raises, GetHashSize answers 0.
const THashRow& HashRow(THxHashAlgorithm algorithm) {
    if (algorithm >= std::size(kHashes))
        throw EHxError(seInvalidHashAlgorithm);
    return kHashes[algorithm];
}

// Reports a bad MAC value with the hash error code, the same one SSHNameToHMAC raises for an
// unknown name.
const THMACRow& HMACRow(THxHMACAlgorithm algorithm) {
    if (algorithm >= std::size(kHMACs))
        throw EHxError(seInvalidHashAlgorithm);
    return kHMACs[algorithm];
}

// Also used by GetSSHSignatureHashAlgorithm purely for its range check.
const TPublicKeyRow& PublicKeyRow(THxAsymmetricAlgorithm algorithm) {
    if (algorithm >= std::size(kPublicKeys))
        throw EHxError(seInvalidPublicKeyAlgorithm);
    return kPublicKeys[algorithm];
}

// The null test has to come first: comparing a string_view with a null pointer would read through
// it. Rows without an identifier therefore match nothing, not even an empty text.
bool SameOId(const char* known, std::string_view oid) {
    return known != nullptr && oid == known;
}

} // namespace

// ---- objects

std::shared_ptr<TSymmetricAlgorithm> CipherFactory::CreateCipher(THxSymmetricAlgorithm algorithm,
                                                                 const TBytes& key, const TBytes& iv) {
    // The row's KeySize and IVSize are not compared with the arguments. saAES256_cbc and
    // saAES128_cbc share class and mode, so given the same key they build the same cipher; a
    // caller that needs the named strength must size the key with GetKeySize.
    const TCipherRow& row = CipherRow(algorithm);
    std::shared_ptr<TSymmetricAlgorithm> cipher = row.Class().Create();
    cipher->SetMode(row.Mode);
    cipher->SetKey(key);
    cipher->SetIV(iv);
    return cipher;
}

std::shared_ptr<TSymmetricAlgorithm> CipherFactory::CreateCipherEx(THxSymmetricAlgorithmEx algorithm,
                                                                   TCipherMode mode) {
    if (algorithm >= std::size(kCiphersEx))
        throw EHxError(seInvalidCipherAlgorithm);
    // The first call yields the class reference, the second makes the object. Key and IV are left
    // for the caller to set.
    std::shared_ptr<TSymmetricAlgorithm> cipher = kCiphersEx[algorithm]().Create();
    cipher->SetMode(mode);
    return cipher;
}

THashAlgorithmClass CipherFactory::GetHashClass(THxHashAlgorithm algorithm) {
    const THashRow& row = HashRow(algorithm);
    // CreateHash relies on this test, as it calls Create on the result at once.
    if (row.Class == nullptr)
        throw EHxError(seInvalidHashAlgorithm);
    return row.Class();
}

std::unique_ptr<THashAlgorithm> CipherFactory::CreateHash(THxHashAlgorithm algorithm) {
    return GetHashClass(algorithm).Create();
}

std::shared_ptr<IHashTransform> CipherFactory::CreateHMAC(THxHMACAlgorithm algorithm, const TBytes& key) {
    // The HMAC is handed out as the IHashTransform interface and dies with the last reference. The
    // key length is not examined here.
    return std::shared_ptr<IHashTransform>(THMAC::Create(HMACRow(algorithm).Class(), key));
}

// ---- sizes

int32_t CipherFactory::GetHMACSize(THxHMACAlgorithm algorithm) {
    // Taken from the digest of the underlying hash, with no truncation: hmacSHA2_256 and
    // hmacSHA2_256_etm both give 32.
    return HMACRow(algorithm).Class().GetDigestSize();
}

int32_t CipherFactory::GetKeySize(THxSymmetricAlgorithm algorithm) {
    return CipherRow(algorithm).KeySize;
}

int32_t CipherFactory::GetBlockSize(THxSymmetricAlgorithm algorithm) {
    return CipherRow(algorithm).BlockSize;
}

int32_t CipherFactory::GetIVSize(THxSymmetricAlgorithm algorithm) {
    return CipherRow(algorithm).IVSize;
}

int32_t CipherFactory::GetHashSize(THxHashAlgorithm algorithm) {
    const THashRow& row = HashRow(algorithm);
    // haNone must be answered before the class is asked, as there is none. haSHA2_384, for
    // example, gives 48.
    return row.Class == nullptr ? 0 : row.Class().GetDigestSize();
}

// ---- SSH names

std::string CipherFactory::CipherToSSHName(THxSymmetricAlgorithm algorithm) {
    return CipherRow(algorithm).SSHName;
}

// Scans the rows in table order and returns the first match. The names in the table are distinct,
// so the order affects speed only.
THxSymmetricAlgorithm CipherFactory::SSHNameToCipher(std::string_view name) {
    for (const TCipherRow& row : kCiphers)
        if (SameText(name, row.SSHName))
            return row.Value;
    throw EHxError(seInvalidCipherAlgorithm);
}

std::string CipherFactory::PublicKeyAlgorithmToSSHName(THxAsymmetricAlgorithm algorithm) {
    return PublicKeyRow(algorithm).SSHName;
}

std::string CipherFactory::GetSSHHostKeyAlgorithms(THxAsymmetricAlgorithm algorithm) {
    return PublicKeyRow(algorithm).HostKeyAlgorithms;
}

std::string CipherFactory::GetSSHKeyAlgorithmName(THxAsymmetricAlgorithm algorithm, THxECName curve) {
    // The curve is ignored for DSA and RSA, so callers may pass any value for it. An algorithm
    // outside the enumeration also comes this way and raises in PublicKeyRow.
    if (algorithm != aaEC)
        return PublicKeyRow(algorithm).SSHName;
    const std::string id = ECNameToSSHName(curve);
    // An empty name means the curve has no SSH form. Without this test the function would return
    // the bare prefix "ecdsa-sha2-".
    if (id.empty())
        throw EHxError(seUnknownEllipticCurveId);
    // For x25519 the curve's name is already the whole algorithm name. For the others the prefix
    // is added, so a curve named "nistp256" gives "ecdsa-sha2-nistp256".
    return curve == x25519 ? id : "ecdsa-sha2-" + id;
}

THxHashAlgorithm CipherFactory::GetSSHSignatureHashAlgorithm(THxAsymmetricAlgorithm algorithm,
                                                             THxECName curve) {
    PublicKeyRow(algorithm); // a value outside the enumeration raises
    // Without the check above, an out-of-range value would take this branch and be given haSHA1.
    if (algorithm != aaEC)
        return haSHA1;
    // Decided before the size rule, which therefore never applies to this curve.
    if (curve == x25519)
        return haNone; // Ed25519 hashes internally
    // Size counts whole bytes, so the figure is rounded up to a multiple of 8. P-521 takes 66
    // bytes, 528 bits, and gets SHA-512; P-384 gives exactly 384, which is not above 384, and gets
    // SHA-384; P-256 gives 256 and gets SHA-256.
    const int32_t bits = 8 * CurveParameters(curve).Size;
    return bits > 384 ? haSHA2_512 : bits > 256 ? haSHA2_384 : haSHA2_256;
}

THxAsymmetricAlgorithm CipherFactory::SSHNameToPublicKeyAlgorithm(std::string_view name) {
    if (SameText(name, "ssh-dss"))
        return aaDSA;
    // The two rsa-sha2 names denote signature schemes over the same kind of key, so all three map
    // to aaRSA. The hash is told apart by SSHNameToHashAlgorithm.
    for (const char* rsa : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"})
        if (SameText(name, rsa))
            return aaRSA;
    if (SameText(name, "ssh-ed25519"))
        return aaEC;
    // substr shortens to what is there, so a name of fewer than five characters just fails to
    // match. Only the prefix is compared: whatever follows "ecdsa" is accepted, and the curve has
    // to be checked elsewhere.
    if (SameText(name.substr(0, 5), "ecdsa"))
        return aaEC;
    throw EHxError(seInvalidPublicKeyAlgorithm);
}

THxHashAlgorithm CipherFactory::SSHNameToHashAlgorithm(std::string_view name) {
    struct TRow {
        const char* Name;
        THxHashAlgorithm Hash;
    };
    // "ssh-ed25519" needs its row although it has no hash, or it would fall through to the SHA-1
    // default.
    static constexpr TRow kRows[] = {
        {"rsa-sha2-256", haSHA2_256},        {"ecdsa-sha2-nistp256", haSHA2_256},
        {"ecdsa-sha2-nistp384", haSHA2_384}, {"rsa-sha2-512", haSHA2_512},
        {"ecdsa-sha2-nistp521", haSHA2_512}, {"ssh-ed25519", haNone},
    };
    for (const TRow& row : kRows)
        if (SameText(name, row.Name))
            return row.Hash;
    // An unknown or misspelled name ends here too, so a caller that has to refuse such names must
    // validate them separately.
    return haSHA1;
}

THxHMACAlgorithm CipherFactory::SSHNameToHMAC(std::string_view name) {
    // Only values listed in kHMACNameOrder can be found. A new row in kHMACs must be added to that
    // list as well, and no assertion checks it; left out, HMACToSSHName would print a name that
    // this function rejects.
    for (THxHMACAlgorithm value : kHMACNameOrder)
        if (SameText(name, kHMACs[value].SSHName))
            return value;
    throw EHxError(seInvalidHashAlgorithm);
}

std::string CipherFactory::HMACToSSHName(THxHMACAlgorithm algorithm) {
    return HMACRow(algorithm).SSHName;
}

std::string CipherFactory::CompressionToSSHName(THxCompressionAlgorithm algorithm) {
    if (algorithm >= std::size(kCompressions))
        throw EHxError(seInvalidCompressionAlgorithm);
    return kCompressions[algorithm];
}

THxCompressionAlgorithm CipherFactory::SSHNameToCompression(std::string_view name) {
    for (size_t i = 0; i < std::size(kCompressions); ++i)
        if (SameText(name, kCompressions[i]))
            return static_cast<THxCompressionAlgorithm>(i);
    throw EHxError(seInvalidCompressionAlgorithm);
}

std::string CipherFactory::KeyExchangeToSSHName(THxKeyExchangeAlgorithm algorithm) {
    if (algorithm >= std::size(kKeyExchanges))
        throw EHxError(seInvalidKeyExchangeAlgorithm);
    return kKeyExchanges[algorithm];
}

THxKeyExchangeAlgorithm CipherFactory::SSHNameToKeyExchange(std::string_view name) {
    // The first method goes by two names, each accepted alone.
    for (const char* alias : kCurve25519Names)
        if (SameText(name, alias))
            return keCurve25519Sha256;
    // Starts at 1 because entry 0 is the joined pair, already covered by the alias loop.
    for (size_t i = 1; i < std::size(kKeyExchanges); ++i)
        if (SameText(name, kKeyExchanges[i]))
            return static_cast<THxKeyExchangeAlgorithm>(i);
    throw EHxError(seInvalidKeyExchangeAlgorithm);
}

// ---- display names

std::string CipherFactory::PublicKeyAlgorithmToName(THxAsymmetricAlgorithm algorithm) {
    return PublicKeyRow(algorithm).Name;
}

THxAsymmetricAlgorithm CipherFactory::NameToPublicKeyAlgorithm(std::string_view name) {
    // The match is on the display names "DSA", "RSA" and "EC". SSH names such as "ssh-rsa" are not
    // accepted here.
    for (size_t i = 0; i < std::size(kPublicKeys); ++i)
        if (SameText(name, kPublicKeys[i].Name))
            return static_cast<THxAsymmetricAlgorithm>(i);
    throw EHxError(seInvalidPublicKeyAlgorithm);
}

std::string CipherFactory::HashAlgorithmToName(THxHashAlgorithm algorithm) {
    return HashRow(algorithm).Name;
}

THxHashAlgorithm CipherFactory::NameToHashAlgorithm(std::string_view name) {
    // "NONE" is a valid name and gives haNone, so this result does not signal a failure.
    for (const THashRow& row : kHashes)
        if (SameText(name, row.Name))
            return row.Value;
    throw EHxError(seInvalidHashAlgorithm);
}

// ---- object identifiers

THxHashAlgorithm CipherFactory::OIdToHashAlgorithm(std::string_view oid) {
    // An absent identifier is not an error, while a non-empty unknown one raises below.
    if (oid.empty())
        return haNone;
    // haNone is not in the order list. A hash added to kHashes stays unknown here until it is
    // listed too.
    for (THxHashAlgorithm value : kHashOIdOrder)
        if (SameOId(kHashes[value].OId, oid))
            return value;
    throw EHxError(seUnknownHashAlgorithm);
}

std::string CipherFactory::HashAlgorithmToOId(THxHashAlgorithm algorithm) {
    // Does its own range check instead of calling HashRow, so a bad value and haNone both raise
    // seUnknownHashAlgorithm rather than seInvalidHashAlgorithm.
    if (algorithm >= std::size(kHashes) || kHashes[algorithm].OId == nullptr)
        throw EHxError(seUnknownHashAlgorithm);
    return kHashes[algorithm].OId;
}

THxSignatureAlgorithm CipherFactory::OIdToSignatureAlgorithm(std::string_view oid) {
    if (oid.empty())
        return saUnknown;
    // Row 0 is saUnknown and has no identifier, so the scan starts after it. Rows with Produced
    // false take part, which is what makes them readable.
    for (size_t i = 1; i < std::size(kSignatures); ++i)
        if (SameOId(kSignatures[i].OId, oid))
            return static_cast<THxSignatureAlgorithm>(i);
    throw EHxError(seUnknownSignatureAlgorithm);
}

std::string CipherFactory::SignatureAlgorithmToOId(THxSignatureAlgorithm algorithm) {
    // The Produced test also covers saUnknown, whose null OId must never reach the std::string
    // conversion below.
    if (algorithm >= std::size(kSignatures) || !kSignatures[algorithm].Produced)
        throw EHxError(seUnknownSignatureAlgorithm);
    return kSignatures[algorithm].OId;
}

THxHashAlgorithm CipherFactory::SignatureAlgorithmToHashAlgorithm(THxSignatureAlgorithm algorithm) {
    // A value beyond the table gives haNone, the same answer as an algorithm that fixes no hash,
    // so callers cannot tell the two apart.
    return algorithm < std::size(kSignatures) ? kSignatures[algorithm].Hash : haNone;
}

THxSymmetricAlgorithm CipherFactory::OIdToCipher(std::string_view oid) {
    // Unlike the hash and signature lookups, the empty text has no special meaning here: it
    // matches none of the four and raises.
    for (THxSymmetricAlgorithm value : kCipherOIdOrder)
        if (SameOId(kCiphers[value].OId, oid))
            return value;
    throw EHxError(seCipherNotSupported);
}

std::string CipherFactory::CipherToOId(THxSymmetricAlgorithm algorithm) {
    // CTR, GCM, ChaCha20-Poly1305, Blowfish and CAST-128 rows have a null OId and raise the same
    // code as a value out of range.
    if (algorithm >= std::size(kCiphers) || kCiphers[algorithm].OId == nullptr)
        throw EHxError(seCipherNotSupported);
    return kCiphers[algorithm].OId;
}

} // namespace tessaly
