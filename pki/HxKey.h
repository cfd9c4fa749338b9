#pragma once
// THxKey: one asymmetric key (DSA, RSA or elliptic curve, X25519 and Ed25519 on the
// x25519 row of the curve table), public or with its private part, as a storage item.
// TLS, SSH, certificates, CMS and the storages sign, verify, encrypt and decrypt
// through it. The unit is split by family: HxKey.cpp (the object, equality,
// fingerprints, EC pairs), HxKeySSH.cpp (the SSH public-key blob and the one-line
// form), HxKeyGenerate.cpp (the prime sieve, RSA and DSA generation),
// HxKeyRSA.cpp (the RSA primitives and paddings) and HxKeySign.cpp (the six entry
// points, DSA).
//
// Secrets: every big integer wipes its words when freed, the 25519 scalar its bytes.
// The RSA private operation blinds its input (c r^E, then times r^-1) and refuses
// c >= N; its exponentiations are the big integers' constant-time ModPow. The key
// keeps one blinding pair (r^E, r^-1) and squares both parts at each use, so no pair
// serves twice; a fresh r is drawn at the first use, after BlindingUses uses, in a
// forked child and whenever N or E changed.
// Decryption unpadding (PKCS#1 v1.5 and OAEP) runs the same operations whatever the
// block holds and fails with one error, seIPCorruptData, for every fault; a v1.5
// block needs its 8 filler bytes. DSA draws k uniformly below Q and inverts it by a
// constant-time power (Q is prime).
//
// Random bytes (fillers, seeds, salts, nonces, generated keys) come from the key's
// instance generator unless the caller passes one.
//
// Locks: the item lock guards the data; the signing, verification and encryption
// operations, the imports and the generators hold it, so one key object runs one of
// them at a time from any thread. Changed (save to the storage, tell the dependents)
// always runs after the lock is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/HxECCryptography.h"
#include "crypto/QvBigInteger.h"
#include "pki/HxAlgorithmIdentifiers.h"
#include "pki/HxStorage.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"

namespace tessaly {

class TStream;
class THxKey;
class THxLexemInfo;

namespace HxKeyConsts {
constexpr const char* SInternalError = "Internal error in %s.\r\nInvalid %s: %s";
constexpr const char* SMessageTooLong = "Message too long";
constexpr const char* SInvalidMessageLength = "Invalid message length";
constexpr const char* SInvalidSaltLength = "Invalid salt length";
constexpr const char* SInvalidHashLength = "Invalid hash length";
constexpr const char* SSignatureNotVerified = "The signature does not verify with the public key";
constexpr const char* SNoRandom = "Internal Error";
constexpr const char* SDSABitCount = "DSA keys need a BitCount above 160";
// Encrypted key data that does not open, in every key format and PKCS #12 alike.
constexpr const char* SWrongPassphrase = "Wrong passphrase (or the encrypted key data is damaged)";
constexpr const char* SPassphraseRequired = "Passphrase required: the key data is encrypted";
constexpr const char* SUnsupportedKeyAlgorithm = "Unsupported key algorithm: %s";
} // namespace HxKeyConsts

// The export formats: kfDefault the algorithm's own PEM block (an Ed25519 or X25519
// private key as an OpenSSH key, a public key as one line); kfDER the PKCS#8 bytes;
// kfPKCS8 and kfPKCS8enc its PEM blocks; kfIETF the SSH2 blocks; kfPKCS1 as kfDefault,
// but a public key in its own PEM block.
enum THxKeyFormat : uint8_t { kfDefault, kfDER, kfPKCS8, kfPKCS8enc, kfIETF, kfPKCS1 };

// The binary formats a caller names on import: the algorithm's own DER structure,
// PKCS#8, the algorithm-identifier forms of RSA and DSA, a Microsoft key blob.
enum THxKeyExFormat : uint8_t { kefDefault, kefPKCS8, kefOpenSSL, kefPVK };

// The DSA values; X is the private value.
struct THxDSAData {
    std::unique_ptr<TBigInteger> X, G, P, Q, Y;
};

// The RSA values: InverseQ = Q^-1 mod P, DP = D mod (P - 1), DQ = D mod (Q - 1).
struct THxRSAData {
    std::unique_ptr<TBigInteger> D, P, Q, InverseQ, DP, DQ, E, N;
};

// Implemented by the items that use a key (users, certificates): the key tells them
// of each change of its data, and refuses to leave its list while a certificate
// depends on it.
class IHxKeyDependent {
public:
    virtual ~IHxKeyDependent() = default;
    // A user saves itself with the new key; a certificate checks that its private key
    // still matches its public key (seCertKeyCannotBeChanged).
    virtual void KeyChanged(THxKey& key) = 0;
    virtual bool IsCertificate() const = 0;
};

// The odd numbers from 3 up to about MaxValue, one bit each (set: composite).
class TPrimeSieve {
public:
    explicit TPrimeSieve(int32_t maxValue);
    // The primes in the sieve, 2 included.
    int32_t GetCount() const;
    // The smallest prime of the sieve above value, or 0 past its end.
    int32_t NextPrime(int32_t value) const;

private:
    std::vector<uint32_t> FSieve;
};

class THxKey : public THxStorageItem {
    TESSALY_CLASS(THxKey, THxStorageItem)
public:
    explicit THxKey(const THxInstance& instance);
    ~THxKey() override;
    // A stand-alone key of the instance.
    static std::shared_ptr<THxKey> Create(const THxInstance& instance) {
        return std::make_shared<THxKey>(instance);
    }
    const THxStorageItemClass& ItemClass() const override;

    // ---- accessors (the Ready flag only; no load)
    THxAsymmetricAlgorithm GetAlgorithm() const { return FAlgorithm; }
    int32_t GetKeySize() const;
    int32_t GetBitCount() const;
    bool GetIsPrivate() const;
    THxECName GetECName() const { return FEC.ECName; }

    // The sizes a public key must keep before any arithmetic is run on it: an RSA
    // modulus of at most MaxRSAModulusBits with an odd public exponent above 1 of at
    // most MaxRSAExponentBits; DSA with P of at most MaxDSAPrimeBits and Q of 160, 224
    // or 256 bits. No signer uses a key outside them, and one check with such a key
    // costs seconds to minutes of CPU: RSA and DSA verification answer false for it,
    // the RSA public operation raises seBrokenKey, and the chain check calls its
    // certificate unusable. Curve keys are on the table's curves: always within.
    static constexpr int32_t MaxRSAModulusBits = 16384;
    static constexpr int32_t MaxRSAExponentBits = 33;
    static constexpr int32_t MaxDSAPrimeBits = 10000;
    bool GetIsWithinBounds() const;

    // Public parts compared unless both keys are private; loads both keys.
    bool IsEqual(const THxStorageItem* item) const override;

    // ---- fingerprints: the digest of the SSH public-key blob
    TBytes GetFingerprint(THxHashAlgorithm hash);
    // Lowercase hex pairs joined by ":".
    std::string GetFingerprintText(THxHashAlgorithm hash);

    // ---- SSH public-key blob and one-line form
    TBytes ExportSSHPublicKeyBlob();
    void ImportSSHPublicKeyBlob(const TBytes& blob);
    // No Ready test and no lock: the accessors above take care of both.
    TBytes EncodeSSHPublicKeyBlob() const;
    void DecodeSSHPublicKeyBlob(const TBytes& blob);
    // "<type> <Base64 of blob> <comment>\n".
    static void WriteOneLinePublicKey(TStream* stream, const TBytes& blob, const std::string& comment);
    // The first line of `text`: the blob of its second field and the rest as comment.
    static void ParseOneLinePublicKey(const std::string& text, TBytes& blob, std::string& comment);

    // ---- key files (HxKeyImport.cpp, HxKeyExport.cpp)
    // Reads a key in any recognised format from the stream's position (at most
    // 10 MiB): PEM blocks (PKCS#1, SEC 1, PKCS#8 plain and encrypted, public-key info,
    // EC parameters and key, OpenSSH), SSH2 blocks, PuTTY files, one-line public keys,
    // binary DER, then stored item data. The password serves the enciphered formats;
    // the comment is the file's where it has one. A failure leaves the key without
    // data; a success saves the key and tells its dependents.
    void ImportFromStream(TStream* stream, const std::string& password, std::string& comment);
    void ImportFromStream(TStream* stream, const std::string& password);
    void ImportFromFile(const std::string& fileName, const std::string& password, std::string& comment);
    void ImportFromFile(const std::string& fileName, const std::string& password);
    // Binary data of a named format; neither saved nor announced.
    void ImportFromData(const TBytes& data, THxKeyExFormat format, THxAsymmetricAlgorithm algorithm,
                        bool isPublic);
    void ImportFromMSBlob(const TBytes& data);
    // Whether the data is DER of a PKCS#1 RSA or DSA key, an SEC 1 EC private key or a
    // public-key info, and of which algorithm (a public-key info's by its OID).
    static bool DetectDERKeyType(const TBytes& data, THxAsymmetricAlgorithm& algorithm, bool& isPublic);
    // The PUBLICKEYBLOB / PRIVATEKEYBLOB layouts of RSA and DSS keys; sets Ready.
    void DecodeMSKeyBlob(const TBytes& data);

    // Writes the key, or its public part, in `format` at the stream's position. The
    // password protects a private key where the format allows (cipher: the PEM, PKCS#8
    // or OpenSSH encipherment; kfIETF takes Triple DES only); a comment goes where the
    // format carries one. Every combination is checked before anything is written.
    void ExportToStream(TStream* stream, bool publicOnly, const std::string& password,
                        THxSymmetricAlgorithm cipher, THxKeyFormat format, const std::string& comment);
    // Creates (or empties) the file; a private export is created readable by its owner only.
    void ExportToFile(const std::string& fileName, bool publicOnly, const std::string& password,
                      THxSymmetricAlgorithm cipher, THxKeyFormat format, const std::string& comment);
    // The DER of the key's own structure, private when the key is.
    TBytes ExportToData();

    // ---- parameters of the RSA schemes
    const THxPSSParams& PSSParams() const { return FPSSParams; }
    const THxOAEPParams& OAEPParams() const { return FOAEPParams; }
    void SetPSSParams(const THxPSSParams& params);
    void SetOAEPParams(const THxOAEPParams& params);

    // ---- dependents
    // Items that are not IHxKeyDependent are ignored; one added twice is told twice.
    void AddDependent(const std::shared_ptr<THxStorageItem>& item);
    void RemoveDependent(const THxStorageItem* item);

    void CheckKeyReady() const;
    [[noreturn]] static void RaiseBrokenKey();
    // Encrypted key data that does not open: sePasswordNotSpecified with
    // SPassphraseRequired when `passphrase` is empty, seBrokenKey with SWrongPassphrase
    // otherwise. Every key format and PKCS #12 say it so.
    [[noreturn]] static void RaisePassphraseError(const std::string& passphrase);
    // True for an error RaisePassphraseError raised.
    static bool IsPassphraseError(const EHxError& error);
    // A key of an algorithm this system does not read (RSA-PSS, Ed448...):
    // seUnknownAlgorithm with SUnsupportedKeyAlgorithm naming it.
    [[noreturn]] static void RaiseUnsupportedKeyAlgorithm(const std::string& name);
    // A key a certificate depends on stays in its list.
    void SetStorageList(const std::shared_ptr<THxStorageList>& value) override;
    // Saves the key to its storage when it is a named member, then tells the dependents.
    void Changed();
    // A copy of another key's data (as THxStorageItem::Assign), then the dependents told.
    void Assign(const TPersistent* source) override;

    // ---- key material from the readers: the key takes the values, completes the
    // derived ones (RSA DP, DQ and the order of P and Q; DSA Y), becomes Ready and
    // announces the change. A public or private form missing a needed value raises
    // seBrokenKey and leaves the key without data.
    void SetRSAKey(THxRSAData data);
    void SetDSAKey(THxDSAData data);
    void SetECKey(THxECData data);
    // The values, for the writers; null members where the key has none.
    const THxRSAData& RSAData() const { return FRSA; }
    const THxDSAData& DSAData() const { return FDSA; }
    const THxECData& ECData() const { return FEC; }

    // ---- DER key structures (HxKeyDER.cpp). The readers fill the key and set Ready,
    // or answer false for bytes that are not their structure, leaving the key without
    // data; they take no lock and announce nothing (the import around them does), and
    // the caller frees the old data first. The EC forms come with the SEC 1 readers.
    bool DecodePKCS1Key(const TBytes& data, THxAsymmetricAlgorithm algorithm, bool isPublic);
    // The algorithm-identifier forms: an RSA or DSA SubjectPublicKeyInfo (and the
    // OCTET STRING variant of RSA), or a private-key info without version.
    bool DecodeOpenSSLKey(const TBytes& data, bool isPublic);
    // A certificate's DSA key: the subjectPublicKey bits and the algorithm parameters;
    // seBrokenKey when either does not decode.
    void DecodeCertificateDSAKey(const TBytes& keyBits, const TBytes& parameters);
    // The PKCS#1-style structure: RSAPrivateKey / RSAPublicKey, the DSA sequences; for
    // EC keys the SEC 1 ECPrivateKey or the SubjectPublicKeyInfo.
    TBytes EncodePKCS1Key(bool publicOnly) const;

    // ---- PKCS#8 (HxKeyPKCS8.cpp): a PrivateKeyInfo of RSA, DSA, EC, X25519 or Ed25519
    // (RSA-PSS, Ed448 and X448 keys raise RaiseUnsupportedKeyAlgorithm naming them);
    // an EncryptedPrivateKeyInfo read with a password (an unknown scheme or bytes of
    // another structure: false, no key; content that does not decode with the
    // password: RaisePassphraseError). An empty password that fails under a PKCS #12
    // scheme is tried again as the lone BMP terminator, the form openssl writes.
    bool DecodePKCS8Key(const TBytes& data);
    bool DecodeEncryptedPKCS8Key(const TBytes& data, const std::string& password);
    TBytes EncodePKCS8Key() const;
    // PBES2 with PBKDF2 (10,000 iterations, a salt and IV of one cipher block) under
    // AES-128/192/256-CBC or Triple DES; the parameters name their key length and
    // their PRF, HMAC-SHA-256, so that every PBES2 reader derives the same key.
    TBytes EncodeEncryptedPKCS8Key(const std::string& password, THxSymmetricAlgorithm cipher);

    // ---- EC key structures (HxKeyEC.cpp). Explicit domain parameters are taken only
    // when they equal a row of the curve table (the key then computes on that row);
    // others raise seUnsupportedECParameters, so a certificate cannot bring its own
    // curve.
    // ExtParams: the DER of domain parameters given beside the structure, or empty.
    bool DecodeECPrivateKey(const TBytes& data, const TBytes& extParams);
    bool DecodeX25519PrivateKey(const TBytes& data, bool ed);
    void DecodeX25519Parameters(const TBytes& params, bool ed);
    void DecodeECParameters(const TBytes& params);
    // Domain parameters of the key's curve: its OID, or for a curve read from explicit
    // parameters those parameters again (with the seed and cofactor it was given).
    TBytes EncodeECParameters() const;
    // The ENUMERATED variant of an x25519-row curve: 1 X25519, 2 Ed25519.
    TBytes EncodeX25519Parameters() const;
    void DecodeCertificateECKey(const TBytes& pointBytes, const TBytes& params);
    void DecodeCertificateX25519Key(const TBytes& pointBytes, bool ed);

    // ---- generation
    void GenerateEC(THxECName name, const std::shared_ptr<IHxRandom>& random = nullptr);
    // RSA or DSA; BitCount a positive multiple of 128.
    void Generate(THxAsymmetricAlgorithm algorithm, int32_t bitCount,
                  const std::shared_ptr<IHxRandom>& random = nullptr);
    // P of L bits and Q of N bits, Q dividing P - 1.
    static void GenerateDSAPrimes(int32_t l, int32_t n, const std::shared_ptr<IHxRandom>& random,
                                  TBigInteger& p, TBigInteger& q);
    // A generator of the order-Q subgroup, or zero when Q does not divide P - 1.
    static TBigInteger GenerateDSAGenerator(const TBigInteger& q, const TBigInteger& p,
                                            const std::shared_ptr<IHxRandom>& random);
    // Orders P and Q so that InverseQ = Q^-1 mod P, recomputes DP and DQ; seBrokenKey
    // when InverseQ fits neither order.
    void CompleteRSAPrivateKey();
    void ComputeDSAPublicKey();

    // ---- signing, verification, encryption
    TBytes SignData(const TBytes& data, THxHashAlgorithm hash, THxPaddingMode padding);
    TBytes SignHash(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding);
    bool VerifyData(const TBytes& data, const TBytes& signature, THxHashAlgorithm hash,
                    THxPaddingMode padding);
    bool VerifyHash(const TBytes& hash, const TBytes& signature, THxHashAlgorithm hashAlgorithm,
                    THxPaddingMode padding);
    TBytes Encrypt(const TBytes& data, THxPaddingMode padding);
    TBytes Decrypt(const TBytes& data, THxPaddingMode padding);

    // ---- RSA building blocks (run under the key's lock by the entry points)
    // The uses of one drawn blinding factor (squared between them) before another is drawn.
    static constexpr int32_t BlindingUses = 32;
    TBytes RSAPublicOperation(const TBytes& input) const;
    TBytes RSAPrivateOperation(const TBytes& input) const;
    static TBytes MGF1(const TBytes& seed, int32_t maskLength, THxHashAlgorithm hash);
    static TBytes GetDigestInfoPrefix(THxHashAlgorithm hash);
    TBytes PadEncryptionBlock(const TBytes& message, THxPaddingMode padding);
    TBytes UnpadEncryptionBlock(const TBytes& block, THxPaddingMode padding);
    TBytes PadSignatureBlock(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding);
    bool CheckSignatureBlock(const TBytes& hash, const TBytes& block, THxHashAlgorithm hashAlgorithm,
                             THxPaddingMode padding);
    TBytes SignRSA(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding);
    bool VerifyRSA(const TBytes& hash, const TBytes& signature, THxHashAlgorithm hashAlgorithm,
                   THxPaddingMode padding);

    // Where random bytes come from when the caller gives none; tests set a source.
    void SetRandom(std::shared_ptr<IHxRandom> random) { FRandom = std::move(random); }

protected:
    void InternalAssign(const THxStorageItem* source) override;
    void FreeData() override;

private:
    // The given source, else the key's, else its instance's ("Internal Error" without).
    std::shared_ptr<IHxRandom> RandomSource(const std::shared_ptr<IHxRandom>& random) const;
    // This use's blinding pair (r^E and r^-1 mod N) into `blind` and `unblind`.
    void TakeRSABlinding(TBigInteger& blind, TBigInteger& unblind) const;
    void GenerateRSA(int32_t bitCount, const std::shared_ptr<IHxRandom>& random);
    void GenerateDSA(int32_t bitCount, const std::shared_ptr<IHxRandom>& random);
    TBytes SignDSA(const TBytes& hash);
    bool VerifyDSA(const TBytes& hash, const TBytes& signature) const;
    TBytes SignEC(const TBytes& hash);
    bool VerifyEC(const TBytes& hash, const TBytes& signature);
    // The curve-table row a blob names the key's curve by.
    THxECName SSHCurveName() const;
    [[noreturn]] void RaiseInvalidAlgorithm(const char* operation) const;
    void LoadECParameters(THxLexemInfo* choice);
    bool DecodeECPublicKey(const TBytes& data);
    TBytes EncodeECKey(bool publicOnly) const;
    void NotifyDependents();
    // The import's branches by the first line of the text, and the binary branch.
    bool ImportTextLines(std::vector<std::string>& lines, const std::string& password, std::string& comment);
    void ImportBinary(const TBytes& raw, const std::string& password);
    // Runs `decode` over a key body; when the body was deciphered, a key that does
    // not decode raises RaisePassphraseError.
    void DecodeDecipheredKey(bool encrypted, const std::string& password,
                             const std::function<void()>& decode);
    // The last resort of a stream import: the stream's remaining bytes as stored item data.
    void ImportStoredItemData(TStream* stream, int64_t position);

    std::vector<std::weak_ptr<THxStorageItem>> FDependents;
    THxAsymmetricAlgorithm FAlgorithm = aaRSA;
    THxPSSParams FPSSParams;
    THxOAEPParams FOAEPParams;
    THxDSAData FDSA;
    THxRSAData FRSA;
    // The next blinding pair, with the N and E it was made for, the uses of its drawn
    // factor so far and the process that drew it. Guarded by the item lock.
    struct TRSABlinding {
        std::unique_ptr<TBigInteger> Blind, Unblind, N, E;
        int32_t Uses = 0;
        int64_t Process = 0;
    };
    mutable TRSABlinding FRSABlinding;
    THxECData FEC;
    std::shared_ptr<IHxRandom> FRandom;
};

// The unit: registers THxKey as the item class of the key lists.
void HxKeyInitialize();
void HxKeyFinalize();

} // namespace tessaly
