#pragma once
// Field-value encryption: the encryptor the record set binds to the fields named for
// encryption. Values leave encrypted and come back deciphered in place after every
// fetch; text, binary and BLOBs of many pieces alike.
//
// The stored layout of an encrypted value (modes ehTagAndHash and ehTag). B is the
// engine block of the cipher (8 for 3DES, Blowfish and CAST-128, 16 for AES, 32 for
// RC4), n the plaintext length, h the digest length with ehTagAndHash (20 SHA-1,
// 16 MD5, 32 SHA-256, 64 SHA-512; 0 with ehTag), L = B * ((n + 8 + h) / B + 1); the
// value is 24 + L bytes:
//
//   offset       length          content                                   enciphered
//   0            16              EncDataHeaderTag                          no
//   16           8               random bytes, also the IV                 no
//   24           4               EncDataCheckWord, little-endian           yes
//   28           4               n, unsigned little-endian                 yes
//   32           n               the plaintext                             yes
//   32 + n       L - h - n - 8   random fill, 1 to B bytes                 yes
//   24 + L - h   h               digest of the plaintext                   no
//
// The enciphered L - h bytes are one CBC run whose IV is the 8 random bytes followed
// by zeros up to B; a last partial block is XORed with the enciphered feedback
// register (the cipher base's CBC tail). With ehNone a value is the plain CBC
// encryption of the plaintext under an all-zero IV, of the same length. Text columns
// (codes 1 and 32; 3 and 33 in UTF-16) hold the bytes as upper-case hexadecimal.
//
//   EncDataHeaderTag = 54 51 56 45 4E 43 01 00 A7 3C 5E 91 2D F0 68 B4
//   EncDataCheckWord = 0x5A17C3E9
//
// Weaknesses kept on purpose, because values already stored depend on them byte for
// byte: the key is an unsalted digest of the password (no stretching); the digest of
// the plaintext is stored in clear, so equal plaintexts are recognisable and a guess
// can be confirmed offline; there is no MAC, only that digest, and the check word is
// written but never verified; RC4 is keyed again for every value, so all RC4 values
// share one key stream; ehNone is deterministic zero-IV CBC. RC4 and ehNone are the
// weakest choices; Blowfish with ehTagAndHash stays the default. EncryptPassword and
// DecryptPassword (every byte complemented) are obfuscation, not protection; the
// password is never streamed.
//
// Decryption reads outside data: every length a value states (the stored length, the
// text length, the BLOB's pieces) is checked before it is used, and a damaged value
// raises only "Invalid encrypted data size", "Encrypted data is corrupt" or the digest
// action. After such an error the value may be partly deciphered; the caller drops it.
//
// An encryptor takes no lock and serves one caller at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dataset/QvFieldDesc.h"
#include "dataset/QvParamDesc.h"
#include "dataset/QvRecordSet.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlException.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

class TSymmetricAlgorithm;
class THashAlgorithm;
class IHxRandom;
class TBlob;
struct TEncSegments;

namespace QvEncryptionConsts {
constexpr const char* SInvalidKey = "Key is invalid. Set Key or Password first";
constexpr const char* SEncryptionNotSupported = "Data type can't be encrypted: %s";
constexpr const char* SInvalidEncDataSize = "Invalid encrypted data size";
constexpr const char* SInvalidEncData = "Encrypted data is corrupt";
constexpr const char* SInvalidHash = "Encrypted data is corrupt - Invalid hash";
constexpr const char* SInvalidKeyRange = "Key range %d, %d lies outside the %d bytes given";
} // namespace QvEncryptionConsts

// The format's fixed constants (see the layout above).
constexpr uint8_t EncDataHeaderTag[16] = {0x54, 0x51, 0x56, 0x45, 0x4E, 0x43, 0x01, 0x00,
                                          0xA7, 0x3C, 0x5E, 0x91, 0x2D, 0xF0, 0x68, 0xB4};
constexpr uint32_t EncDataCheckWord = 0x5A17C3E9;

enum TQvEncryptionAlgorithm : uint8_t {
    eaTripleDES = 0,
    eaBlowfish = 1,
    eaAES128 = 2,
    eaAES192 = 3,
    eaAES256 = 4,
    eaCast128 = 5,
    eaRC4 = 6
};
// Scoped, against the plain-enum rule: its values would clash with THxHashAlgorithm's
// in the one namespace.
enum class TQvHashAlgorithm : uint8_t { haSHA1 = 0, haMD5 = 1, haSHA2_256 = 2, haSHA2_512 = 3 };
enum TQvEncDataHeader : uint8_t { ehTagAndHash = 0, ehTag = 1, ehNone = 2 };
enum TQvInvalidHashAction : uint8_t { ihFail = 0, ihSkipData = 1, ihIgnoreError = 2 };

// Encrypts length bytes; length becomes the encrypted size.
using TBytesEncryptionMethod = std::function<TBytes(const void* data, uint32_t& length)>;

// Encrypted data that cannot be what the encryptor wrote.
TESSALY_DECLARE_EXCEPTION(EInvalidEncData, Exception)
// The stored digest differs from the deciphered plaintext's.
TESSALY_DECLARE_EXCEPTION(EInvalidHash, Exception)

class TQvEncryptor : public TComponent, public TQvValueEncryptor {
    TESSALY_CLASS(TQvEncryptor, TComponent)
public:
    explicit TQvEncryptor(TComponent* owner = nullptr);
    ~TQvEncryptor() override;

    TQvEncDataHeader DataHeader() const { return FDataHeader; }
    void SetDataHeader(TQvEncDataHeader value) { FDataHeader = value; }
    TQvEncryptionAlgorithm EncryptionAlgorithm() const { return FEncryptionAlgorithm; }
    // A different algorithm frees the cipher; the next use creates it.
    void SetEncryptionAlgorithm(TQvEncryptionAlgorithm value);
    TQvHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
    void SetHashAlgorithm(TQvHashAlgorithm value) { FHashAlgorithm = value; }
    TQvInvalidHashAction InvalidHashAction() const { return FInvalidHashAction; }
    void SetInvalidHashAction(TQvInvalidHashAction value) { FInvalidHashAction = value; }
    // 8-bit text (UTF-8). A new value clears the explicit key, derives the key material
    // and keys the cipher again; an empty one raises SInvalidKey.
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value);
    // The explicit key (key[offset .. offset + count - 1]); clears the password.
    void SetKey(const TBytes& key, int32_t count);
    void SetKey(const TBytes& key, int32_t offset, int32_t count);

    TBytes EncryptBytes(const void* data, uint32_t& length);
    Variant EncryptValue(const void* data, uint16_t dataType, uint32_t& length) override;
    // For dtBlob `data` is the TBlob; otherwise the value's bytes, deciphered in place.
    void DecryptValue(void* data, uint16_t dataType, uint32_t& length, TQvDecryptedDataType& result) override;

    // Every byte complemented: hides a password from a casual look, protects nothing.
    virtual TBytes EncryptPassword(const TBytes& value);
    virtual TBytes DecryptPassword(const TBytes& value);

    std::shared_ptr<IHxRandom> GetRandom() const;
    // The derived key material (132 bytes while a password is set), for tests.
    const TBytes& KeyMaterial() const { return FKeyMaterial; }

protected:
    // Chooses the digest, creates and keys the cipher as needed (see the source).
    void PrepareCipher();

private:
    void DeriveKey();
    void FreeCipher();
    void WipeSecrets(bool password, bool key);
    int32_t EngineBlockSize() const;
    int32_t DigestSize() const;
    // Modes with a header: the tag-checked, digest-checked decryption of a value laid
    // out over the given segments (one for plain values, the pieces of a BLOB).
    void DecryptSegments(TEncSegments& value, uint32_t& length, TQvDecryptedDataType& result);

    TQvEncDataHeader FDataHeader = ehTagAndHash;
    TQvEncryptionAlgorithm FEncryptionAlgorithm = eaBlowfish;
    TQvHashAlgorithm FHashAlgorithm = TQvHashAlgorithm::haSHA1;
    TQvInvalidHashAction FInvalidHashAction = ihFail;
    std::shared_ptr<TSymmetricAlgorithm> FCipher;
    std::unique_ptr<THashAlgorithm> FHashSHA1;
    std::unique_ptr<THashAlgorithm> FHashMD5;
    std::unique_ptr<THashAlgorithm> FHashSHA2_256;
    std::unique_ptr<THashAlgorithm> FHashSHA2_512;
    THashAlgorithm* FHash = nullptr;
    std::string FPassword;
    TBytes FKeyMaterial;
    TBytes FKey;
    // One cipher block and the longest digest.
    TBytes FScratch;
};

// The encryptor's operations as the method values the record set and its parameters
// store.
class TQvEncryptorUtils {
public:
    static TBytesEncryptionMethod GetEncryptBytesMethod(TQvEncryptor* encryptor);
    static TEncryptionMethod GetEncryptValueMethod(TQvEncryptor* encryptor);
    static TDecryptionMethod GetDecryptValueMethod(TQvEncryptor* encryptor);
};

} // namespace tessaly
