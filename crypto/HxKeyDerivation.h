#pragma once
// Password-based key derivation: the PBKDF1 hash chain (extended past one digest the
// way EVP_BytesToKey or the SSH2 key files do), PBKDF2 with HMAC, the PKCS #12
// derivation and OpenSSH's bcrypt_pbkdf.
//
// Passwords arrive as UTF-8 text. Counts come from key files, which are outside
// input: a count below 1 and a count above the ceiling in force both raise EHxError
// seUnsupportedKeyEncryption naming the value, so no file yields an unhashed key or
// hangs an import. Buffers holding the password or bytes derived from it are
// overwritten before they are released; the caller owns and wipes the results.
//
// No state besides the ceilings, which any thread may read and set at any time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"

namespace tessaly {

class TSymmetricAlgorithm;

// The PKCS #12 diversifier.
enum TKeyPurpose : uint8_t { kpEncKey = 1, kpIV = 2, kpMacKey = 3 };

// The highest costs a key file may ask for. The defaults lie far above what openssl
// (2048 to 600000 iterations), ssh-keygen (16 rounds, a few hundred by hand) and
// PuTTY's key generator (8 MiB, a handful of passes) write, and still end in
// bounded time.
struct THxKdfCostLimits {
    // PBKDF1, PBKDF2 and PKCS #12 iteration counts.
    static std::atomic<int32_t> MaxIterations;
    // bcrypt_pbkdf rounds.
    static std::atomic<int32_t> MaxBCryptRounds;
    // Argon2 memory in KiB and passes.
    static std::atomic<int32_t> MaxArgon2Memory;
    static std::atomic<int32_t> MaxArgon2Passes;
    // scrypt's work in KiB: 128 * r * N * p bytes (the memory of one lane times the
    // lanes, run one after the other).
    static std::atomic<int32_t> MaxScryptWork;

    static constexpr int32_t DefaultMaxIterations = 10'000'000;
    static constexpr int32_t DefaultMaxBCryptRounds = 10'000;
    static constexpr int32_t DefaultMaxArgon2Memory = 1024 * 1024;
    static constexpr int32_t DefaultMaxArgon2Passes = 1000;
    static constexpr int32_t DefaultMaxScryptWork = 256 * 1024;

    // Raises seUnsupportedKeyEncryption naming `what` unless 1 <= value <= limit.
    static void Check(const char* what, int64_t value, int32_t limit);
};

class THxKeyDerivationProcessor {
public:
    THxKeyDerivationProcessor() = delete;

    // The hash chain: D := H^Iterations(P || S[0..min(8, |S|)]), further blocks hash
    // D || P || S (digestLast false, EVP_BytesToKey) or P || S || D (digestLast true)
    // Iterations times.
    static void PBKDF1(TBytes& key, THxHashAlgorithm hashAlgorithm, const std::string& password,
                       const TBytes& salt, int32_t keyLength, int32_t iterations, bool digestLast);
    // PBKDF2 whose PRF follows from the request: HMAC-SHA-256 when keyLength is at
    // least 32 and iterations at least 2048, HMAC-SHA-1 otherwise. Files of this
    // system's older writers depend on that rule.
    static void PBKDF2(TBytes& key, const std::string& password, const TBytes& salt, int32_t keyLength,
                       int32_t iterations);
    // PBKDF2 over HMAC with the named hash (a file that names its PRF).
    static void PBKDF2(TBytes& key, THxHashAlgorithm prfHash, const std::string& password, const TBytes& salt,
                       int32_t keyLength, int32_t iterations);
    // RFC 7292 appendix B.2 over the UTF-16 big-endian password and its terminator.
    // An empty password contributes no bytes, or the lone terminator 00 00 when
    // `emptyAsTerminator` is set: writers differ (openssl writes the terminator, older
    // files of this system none), so readers try one form and then the other. A count
    // of 0 hashes once, as 1 does: PKCS #12 files in the wild carry it. A purpose
    // outside the three values raises ArgumentException "KeyPurpose".
    static void PKCS12KDF(TBytes& key, THxHashAlgorithm hashAlgorithm, const std::string& password,
                          const TBytes& salt, TKeyPurpose purpose, int32_t iterations, int32_t keyLength,
                          bool emptyAsTerminator = false);
    // scrypt (RFC 7914) over HMAC-SHA-256. N must be a power of two above 1, r and p at
    // least 1, and 128 * r * N * p within MaxScryptWork: otherwise
    // seUnsupportedKeyEncryption naming the values.
    static void Scrypt(TBytes& key, const std::string& password, const TBytes& salt, int64_t n, int64_t r,
                       int64_t p, int32_t keyLength);
    // OpenSSH's bcrypt_pbkdf: ceil(keyLength / 32) blocks interleaved byte by byte.
    static void BCryptPBKDF(TBytes& key, const std::string& password, const TBytes& salt, int32_t rounds,
                            int32_t keyLength);
    // SHA-512 of data || counter (big-endian; left out when counter is 0), then
    // BCryptHash.
    static void BCryptHashSalted(TBytes& hash, const TBytes& passwordDigest, const TBytes& data,
                                 uint32_t counter);
    // The 32-byte bcrypt hash of two 64-byte digests.
    static void BCryptHash(TBytes& hash, const TBytes& passwordDigest, const TBytes& saltDigest);

    // A cipher keyed from the password by a password-based-encryption algorithm
    // identifier (dotted OID) and its DER parameters (tag and length included): PBES2
    // with PBKDF2 or scrypt and AES-CBC or 3DES-CBC, PBES1 (MD2/MD5/SHA-1 with DES or RC2) and the
    // PKCS #12 schemes (RC4, 3DES, RC2 over SHA-1). PBES2 uses the PRF the parameters
    // name, HMAC-SHA-1 when they name none; a key length they give and the IV must fit
    // the cipher. Null for an identifier outside these and for parameters that do not
    // decode; an unknown PBES2 cipher raises seCipherNotSupported, an unknown PRF and
    // a cost outside the ceilings seUnsupportedKeyEncryption. The caller decrypts
    // through CreateDecryptor and removes the padding. `emptyAsTerminator` is handed
    // to PKCS12KDF for the PKCS #12 schemes.
    static std::shared_ptr<TSymmetricAlgorithm> CreatePBECipher(const std::string& algorithmOId,
                                                                const TBytes& parameters,
                                                                const std::string& password,
                                                                bool emptyAsTerminator = false);
    // True for the PKCS #12 schemes, whose key depends on how an empty password is
    // encoded (see PKCS12KDF).
    static bool IsPKCS12Scheme(const std::string& algorithmOId);
};

} // namespace tessaly
