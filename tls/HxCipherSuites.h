#pragma once
// The fixed vocabulary of the TLS engine: one row of facts per cipher suite (code,
// name, cipher class and mode, key and IV sizes, hash, the versions it may be used
// with), the wire codes of the signature schemes, named groups and curve types, and
// the lookups between them. TCipherSuite carries the keyed ciphers and MACs of one
// negotiated suite from the handshake to the record layer.
//
// The curve table is the cryptography library's (crypto/HxNamedCurves.h); the curve
// lookups here forward to it. All tables are constants: any thread, no lock.

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/HxHMAC.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvCipherDES.h"
#include "crypto/QvCipherRC4.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/HxAlgorithms.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

struct TCipherSuiteInfo {
    // The suite's cipher class (an unassigned class for caNone).
    TSymmetricAlgorithmClass (*CipherClass)();
    // cmECB marks the RC4 stream suites, cmGCM every AEAD suite (ChaCha20-Poly1305 too).
    TCipherMode CipherMode;
    int32_t KeySize; // bytes
    // Bytes of IV taken from the key block: the block for CBC, 0 for RC4, the 4-byte
    // implicit nonce part of AES-GCM below TLS 1.3, 12 for ChaCha20-Poly1305 and TLS 1.3.
    int32_t IVSize;
    // The MAC hash of stream and CBC suites; with TLS 1.2 and 1.3 also the PRF and
    // transcript hash (SHA-384 for haSHA2_384, else SHA-256).
    THxHashAlgorithm HashAlgorithm;
    // The versions the suite may be offered and accepted with (bit n: THxSSLProtocol n).
    THxSSLProtocolBits ProtocolBits;

    THxSSLProtocols Protocols() const { return ProtocolsFromBits(ProtocolBits); }
};

namespace detail {
inline TSymmetricAlgorithmClass NoCipherClass() {
    return TSymmetricAlgorithmClass();
}
template <class T> TSymmetricAlgorithmClass CipherClassOf() {
    return T::ClassRef();
}
} // namespace detail

#define TESSALY_TLS_CLASS_TSymmetricAlgorithm &detail::NoCipherClass
#define TESSALY_TLS_CLASS_TCipher_RC4 &detail::CipherClassOf<TCipher_RC4>
#define TESSALY_TLS_CLASS_TCipher_1DES &detail::CipherClassOf<TCipher_1DES>
#define TESSALY_TLS_CLASS_TCipher_3DES &detail::CipherClassOf<TCipher_3DES>
#define TESSALY_TLS_CLASS_TCipher_Rijndael &detail::CipherClassOf<TCipher_Rijndael>
#define TESSALY_TLS_CLASS_TCipher_Chacha20Poly1305 &detail::CipherClassOf<TCipher_Chacha20Poly1305>

inline constexpr TCipherSuiteInfo CipherSuiteInfos[] = {
#define TESSALY_TLS_SUITE(value, code, name, cls, mode, key, iv, hash, protocols)                            \
    {TESSALY_TLS_CLASS_##cls, mode, key, iv, hash, protocols},
#include "tls/HxCipherSuites.inc"
#undef TESSALY_TLS_SUITE
};

#undef TESSALY_TLS_CLASS_TSymmetricAlgorithm
#undef TESSALY_TLS_CLASS_TCipher_RC4
#undef TESSALY_TLS_CLASS_TCipher_1DES
#undef TESSALY_TLS_CLASS_TCipher_3DES
#undef TESSALY_TLS_CLASS_TCipher_Rijndael
#undef TESSALY_TLS_CLASS_TCipher_Chacha20Poly1305

// The registry code of each suite, written high byte first.
inline constexpr uint16_t CipherSuiteCodes[] = {
#define TESSALY_TLS_SUITE(value, code, name, cls, mode, key, iv, hash, protocols) code,
#include "tls/HxCipherSuites.inc"
#undef TESSALY_TLS_SUITE
};

inline constexpr const char* CipherSuiteNames[] = {
#define TESSALY_TLS_SUITE(value, code, name, cls, mode, key, iv, hash, protocols) name,
#include "tls/HxCipherSuites.inc"
#undef TESSALY_TLS_SUITE
};

static_assert(std::size(CipherSuiteInfos) == HxSSLCipherAlgorithmCount &&
              std::size(CipherSuiteCodes) == HxSSLCipherAlgorithmCount &&
              std::size(CipherSuiteNames) == HxSSLCipherAlgorithmCount);

// RFC 8446 SignatureScheme codes, by THxSSLSignatureScheme.
inline constexpr uint16_t SignatureSchemeCodes[] = {0x0401, 0x0501, 0x0601, 0x0403, 0x0503,
                                                    0x0603, 0x0804, 0x0805, 0x0806, 0x0809,
                                                    0x080A, 0x080B, 0x0807, 0x0201, 0x0203};
static_assert(std::size(SignatureSchemeCodes) == HxSSLSignatureSchemeCount);

// RFC 8422 and RFC 7919 NamedGroup codes, by THxKExNamedGroupType.
inline constexpr uint16_t NamedGroupCodes[] = {0x001D, 0x0010, 0x0011, 0x000F, 0x0013, 0x0012, 0x0015, 0x0014,
                                               0x0017, 0x0016, 0x0018, 0x0019, 0x0002, 0x0003, 0x0001, 0x0004,
                                               0x0005, 0x0007, 0x0006, 0x0008, 0x000A, 0x0009, 0x000C, 0x000B,
                                               0x000E, 0x000D, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104};
static_assert(std::size(NamedGroupCodes) == HxKExNamedGroupCount);

// RFC 8422 ECCurveType codes, by THxECurveDomainType.
inline constexpr uint8_t ECCurveTypeCodes[] = {1, 2, 3};
static_assert(std::size(ECCurveTypeCodes) == ecdtNamedCurve + 1);

// Class operations only. Every lookup scans its table from the first row and stops at
// the first match; nothing is changed before an error is raised.
class TCipherSuites {
public:
    TCipherSuites() = delete;

    static const TCipherSuiteInfo& Info(THxSSLCipherAlgorithm suite);
    // caNone for a code no suite has (0x0000 included).
    static THxSSLCipherAlgorithm CodeToCipherSuite(uint16_t code);
    // The suite's code at buffer[offset], high byte first; the buffer is not grown. An
    // offset outside the buffer or fewer than 2 bytes there raise EHxError
    // seInvalidInputArgs.
    static void WriteCipherSuiteCode(THxSSLCipherAlgorithm suite, TBytes& buffer, int32_t offset);
    static std::string CipherSuiteToName(THxSSLCipherAlgorithm suite);
    // Upper-cases the text, turns "-" into "_", drops the first "WITH_" and a leading
    // "TLS_", then compares with the names ignoring ASCII case: the registry name
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 and the table's ECDHE_RSA_AES_128_GCM_SHA256
    // give the same suite. No match raises EHxError seInvalidCipherAlgorithm.
    static THxSSLCipherAlgorithm NameToCipherSuite(std::string_view name);
    // HxNoSignatureScheme (255) for a code no scheme has.
    static uint8_t CodeToSignatureScheme(uint16_t code);
    // The curve of a NamedGroup code among the 26 curves; a finite-field group or any
    // other code raises EHxError seInvalidEllipticCurveName.
    static THxECName CodeToECName(uint16_t code);
    // The curve table's lookups (crypto/HxNamedCurves.h); a name or OID no curve has
    // raises EHxError seUnknownEllipticCurveId.
    static THxECName OIDToECName(std::string_view oid);
    static std::string ECNameToOID(THxECName name);
    static THxECName SSHNameToECName(std::string_view name);
    static std::string ECNameToSSHName(THxECName name);
};

// The record protection of one negotiated suite, both directions: "local" protects what
// this end sends, "remote" what it receives. The record layer takes the objects over
// (moving them out); whatever is left is freed, and the IVs wiped, with this object.
class TCipherSuite : public TObject {
    TESSALY_CLASS(TCipherSuite, TObject)
public:
    TCipherSuite() = default;
    ~TCipherSuite() override;
    TCipherSuite(const TCipherSuite&) = delete;
    TCipherSuite& operator=(const TCipherSuite&) = delete;

    std::shared_ptr<TSymmetricAlgorithm> LocalCipher;
    std::shared_ptr<TSymmetricAlgorithm> RemoteCipher;
    // Null for AEAD suites.
    std::unique_ptr<TKeyedHashAlgorithm> LocalMAC;
    std::unique_ptr<TKeyedHashAlgorithm> RemoteMAC;
    // The fixed nonce part of AEAD suites; empty otherwise (a CBC IV lives in its cipher).
    TBytes LocalIV;
    TBytes RemoteIV;
};

} // namespace tessaly
