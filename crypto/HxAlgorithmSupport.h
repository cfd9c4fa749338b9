#pragma once
// The one table of the secure side's algorithms: each identifier of the algorithm
// enumerations (runtime/HxAlgorithms.h) to its object, its key, block, IV and digest
// sizes, its SSH name, its display name and its object identifier, and back.
//
// Names (SSH and display names) match ASCII case-insensitively: only a-z fold to A-Z,
// every other byte must be equal and so must the lengths (no trimming). Object
// identifiers match byte for byte. The SSH names are wire data and are spelled as
// OpenSSH prints them (`ssh -Q cipher|mac|kex|compression`).
//
// Legacy algorithms (MD2, MD4, MD5, RC2, RC4, DES, "ssh-dss", hmac-md5, the group-1
// key exchange) stay available by name for old key files and peers; the negotiation
// lists of the SSH and TLS clients put them last.
//
// No state, no lock: every function may run on any thread. Objects made here belong
// to the caller.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/QvHashAlgorithm.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"

namespace tessaly {

class CipherFactory {
public:
    CipherFactory() = delete;

    // ---- objects
    // A cipher of the algorithm's class with its mode, the key and the IV set (an empty
    // IV leaves the IV alone); key-length and IV errors of the cipher pass through.
    static std::shared_ptr<TSymmetricAlgorithm> CreateCipher(THxSymmetricAlgorithm algorithm,
                                                             const TBytes& key, const TBytes& iv);
    // A cipher of the class with `mode` set and no key: the caller's key length picks
    // the AES variant.
    static std::shared_ptr<TSymmetricAlgorithm> CreateCipherEx(THxSymmetricAlgorithmEx algorithm,
                                                               TCipherMode mode);
    // haNone has no class and raises seInvalidHashAlgorithm.
    static std::unique_ptr<THashAlgorithm> CreateHash(THxHashAlgorithm algorithm);
    static THashAlgorithmClass GetHashClass(THxHashAlgorithm algorithm);
    // An HMAC keyed with `key`, shared by whoever holds the reference.
    static std::shared_ptr<IHashTransform> CreateHMAC(THxHMACAlgorithm algorithm, const TBytes& key);

    // ---- sizes in bytes
    static int32_t GetHMACSize(THxHMACAlgorithm algorithm);
    static int32_t GetKeySize(THxSymmetricAlgorithm algorithm);
    static int32_t GetBlockSize(THxSymmetricAlgorithm algorithm);
    static int32_t GetIVSize(THxSymmetricAlgorithm algorithm);
    // 0 for haNone.
    static int32_t GetHashSize(THxHashAlgorithm algorithm);

    // ---- SSH names
    static std::string CipherToSSHName(THxSymmetricAlgorithm algorithm);
    static THxSymmetricAlgorithm SSHNameToCipher(std::string_view name);
    // "ecdsa" for every EC key: the curve is not consulted.
    static std::string PublicKeyAlgorithmToSSHName(THxAsymmetricAlgorithm algorithm);
    // The host-key algorithms offered for a key of this kind, most preferred first.
    static std::string GetSSHHostKeyAlgorithms(THxAsymmetricAlgorithm algorithm);
    // The full key algorithm name: "ssh-dss" and "ssh-rsa" whatever the curve; for EC
    // keys "ssh-ed25519" on x25519, else "ecdsa-sha2-" and the curve's SSH name.
    static std::string GetSSHKeyAlgorithmName(THxAsymmetricAlgorithm algorithm, THxECName curve);
    // The hash of an SSH signature: SHA-1 for DSA and RSA keys; for EC keys none on
    // x25519, else by the curve's field bits: above 384 SHA-512, above 256 SHA-384,
    // else SHA-256.
    static THxHashAlgorithm GetSSHSignatureHashAlgorithm(THxAsymmetricAlgorithm algorithm, THxECName curve);
    // Every name that begins with "ecdsa" (any case) is an EC key.
    static THxAsymmetricAlgorithm SSHNameToPublicKeyAlgorithm(std::string_view name);
    // Never raises: a name outside its list, "ssh-rsa" and "ssh-dss" included, gives
    // haSHA1; "ssh-ed25519" gives haNone (Ed25519 hashes internally).
    static THxHashAlgorithm SSHNameToHashAlgorithm(std::string_view name);
    // An SSH MAC name outside the table is an invalid hash algorithm.
    static THxHMACAlgorithm SSHNameToHMAC(std::string_view name);
    static std::string HMACToSSHName(THxHMACAlgorithm algorithm);
    static std::string CompressionToSSHName(THxCompressionAlgorithm algorithm);
    static THxCompressionAlgorithm SSHNameToCompression(std::string_view name);
    // keCurve25519Sha256 gives its two names joined by a comma; either name alone maps
    // back, the pair does not.
    static std::string KeyExchangeToSSHName(THxKeyExchangeAlgorithm algorithm);
    static THxKeyExchangeAlgorithm SSHNameToKeyExchange(std::string_view name);

    // ---- display names
    static std::string PublicKeyAlgorithmToName(THxAsymmetricAlgorithm algorithm);
    static THxAsymmetricAlgorithm NameToPublicKeyAlgorithm(std::string_view name);
    static std::string HashAlgorithmToName(THxHashAlgorithm algorithm);
    static THxHashAlgorithm NameToHashAlgorithm(std::string_view name);

    // ---- object identifiers (dotted decimal)
    // The empty text gives haNone; haNone has no identifier.
    static THxHashAlgorithm OIdToHashAlgorithm(std::string_view oid);
    static std::string HashAlgorithmToOId(THxHashAlgorithm algorithm);
    // The empty text gives saUnknown. The five ECDSA identifiers are recognised but
    // not produced: SignatureAlgorithmToOId raises for them and for saUnknown.
    static THxSignatureAlgorithm OIdToSignatureAlgorithm(std::string_view oid);
    static std::string SignatureAlgorithmToOId(THxSignatureAlgorithm algorithm);
    // The hash the signature algorithm itself fixes; haNone where it fixes none (the
    // caller then takes it from the surrounding structure). Never raises.
    static THxHashAlgorithm SignatureAlgorithmToHashAlgorithm(THxSignatureAlgorithm algorithm);
    // Only AES-256/192/128-CBC and 3DES-CBC have identifiers.
    static THxSymmetricAlgorithm OIdToCipher(std::string_view oid);
    static std::string CipherToOId(THxSymmetricAlgorithm algorithm);
};

} // namespace tessaly
