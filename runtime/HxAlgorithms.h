#pragma once
// The algorithm identifiers the secure-communication code passes between its parts
// (SSH client, TLS engine, certificates and CMS, key files and storages, and the
// algorithm factory), the sets and event types their components publish, and the
// texts of the well-known Diffie-Hellman MODP primes.
//
// Other units index tables by these ordinals and keep sets of them: the values and
// their order are fixed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

enum THxSymmetricAlgorithm : uint8_t {
    saAES256_ctr,
    saAES192_ctr,
    saAES128_ctr,
    saAES256_gcm,
    saAES128_gcm,
    saAES256_cbc,
    saAES192_cbc,
    saAES128_cbc,
    saChacha20Poly1305,
    saBlowfish_ctr,
    saBlowfish_cbc,
    saCast128_cbc,
    saTripleDES_ctr,
    saTripleDES_cbc
};

// A cipher named without a mode, as password-based encryption of key and
// certificate files (PKCS#5, PKCS#12) names it.
enum THxSymmetricAlgorithmEx : uint8_t {
    sa_DES,
    sa_TripleDES,
    sa_Blowfish,
    sa_AES128,
    sa_AES192,
    sa_AES256,
    sa_Cast128,
    sa_RC2,
    sa_RC4
};

// haNone: no hash, the answer for a signature scheme that fixes none.
enum THxHashAlgorithm : uint8_t {
    haNone,
    haSHA1,
    haSHA2_256,
    haSHA2_512,
    haSHA2_224,
    haSHA2_384,
    haMD5,
    haMD4,
    haMD2
};

// The _etm values are the encrypt-then-MAC variants of the same hash.
enum THxHMACAlgorithm : uint8_t {
    hmacSHA2_256,
    hmacSHA2_512,
    hmacSHA2_224,
    hmacSHA2_384,
    hmacSHA2_256_etm,
    hmacSHA2_512_etm,
    hmacSHA2_224_etm,
    hmacSHA2_384_etm,
    hmacSHA1,
    hmacSHA1_etm,
    hmacMD5
};

// Fixed groups: keDHGroup1Sha1 uses DHPrime1024, the two group-14 methods
// DHPrime2048, group 16 DHPrime4096, group 18 DHPrime8192; the generator is 2. The
// group-exchange methods use the prime the server sends.
enum THxKeyExchangeAlgorithm : uint8_t {
    keCurve25519Sha256,
    keECDHSha2Nistp521,
    keECDHSha2Nistp384,
    keECDHSha2Nistp256,
    keDHExchSha256,
    keDHGroup16Sha512,
    keDHGroup18Sha512,
    keDHGroup14Sha256,
    keDHGroup14Sha1,
    keDHGroup1Sha1,
    keDHExchSha1
};

enum THxAsymmetricAlgorithm : uint8_t { aaDSA, aaRSA, aaEC };

// saRSA_Encryption and saDSA_Encryption name the key algorithm alone; the other RSA
// and DSA values are PKCS#1 v1.5 RSA and DSA signatures with the named hash, the
// saEC_ values ECDSA with the named hash; RSASSA-PSS takes its hash from its parameters.
enum THxSignatureAlgorithm : uint8_t {
    saUnknown,
    saRSA_Encryption,
    saRSA_PSS_Encryption,
    saSHA1_RSA_Encryption,
    saSHA256_RSA_Encryption,
    saSHA224_RSA_Encryption,
    saSHA512_RSA_Encryption,
    saSHA384_RSA_Encryption,
    saMD5_RSA_Encryption,
    saMD4_RSA_Encryption,
    saMD2_RSA_Encryption,
    saDSA_Encryption,
    saDSA_SHA1,
    saDSA_SHA256,
    saDSA_SHA224,
    saEC_SHA1,
    saEC_SHA224,
    saEC_SHA256,
    saEC_SHA384,
    saEC_SHA512
};

// SEC 2 curve names, and x25519 for the RFC 7748 curve.
enum THxECName : uint8_t {
    x25519,
    secp160r1,
    secp160r2,
    secp160k1,
    secp192r1,
    secp192k1,
    secp224r1,
    secp224k1,
    secp256r1,
    secp256k1,
    secp384r1,
    secp521r1,
    sect163r1,
    sect163r2,
    sect163k1,
    sect193r1,
    sect193r2,
    sect233r1,
    sect233k1,
    sect239k1,
    sect283r1,
    sect283k1,
    sect409r1,
    sect409k1,
    sect571r1,
    sect571k1
};

// csaZLibOpenSSH: zlib under its OpenSSH-defined name (zlib@openssh.com).
enum THxCompressionAlgorithm : uint8_t { csaNone, csaZLib, csaZLibOpenSSH };

// A component's compression policy.
enum THxCompression : uint8_t { csNone, csAllowed, csRequired };

enum THxSSHChannelPermission : uint8_t {
    cpAllowLocalForwarding,
    cpAllowRemoteForwarding,
    cpAllowShell,
    cpAllowSFTP
};

enum THxTLSMode : uint8_t { tmDisableTLS, tmImplicitTLS, tmRequireExplicitTLS, tmAllowExplicitTLS };

// TLS protocol versions; spTls13 goes on the wire as 3.3 in the record and hello
// version fields and is told apart by the supported-versions extension.
enum THxSSLProtocol : uint8_t { spSsl3, spTls1, spTls11, spTls12, spTls13 };

// How a component calls its event handlers.
//   ecAsynchronous: later, queued on the process-wide asynchronous event processor;
//   ecSynchronous:  handed over "to the main thread" while the raising thread waits
//                   (in this host the hand-over runs on the raising thread itself);
//   ecDirectly:     at once, on the thread that raises the event.
enum THxEventCallMode : uint8_t { ecAsynchronous, ecSynchronous, ecDirectly };

using THxSymmetricAlgorithms = TEnumSet<THxSymmetricAlgorithm>;
using THxHashAlgorithms = TEnumSet<THxHashAlgorithm>;
using THxHMACAlgorithms = TEnumSet<THxHMACAlgorithm>;
using THxKeyExchangeAlgorithms = TEnumSet<THxKeyExchangeAlgorithm>;
using THxAsymmetricAlgorithms = TEnumSet<THxAsymmetricAlgorithm>;
using THxCompressionAlgorithms = TEnumSet<THxCompressionAlgorithm>;
using THxSSHChannelPermissions = TEnumSet<THxSSHChannelPermission>;
using THxSSLProtocols = TEnumSet<THxSSLProtocol>;
using THxCompressionArray = std::vector<THxCompression>;

// ---- event types: the first parameter of most is the object that raises the event.

using THxWriteDataToStreamEvent = std::function<void(TStream* Stream, const TBytes& Data, int32_t Count)>;
using THxReadDataFromStreamEvent = std::function<int32_t(TStream* Stream, TBytes& Data, int32_t Count)>;
using THxAfterClientHelloMessageEvent = std::function<void(TObject* Sender, bool& Cancel)>;
using THxGetTicketNameAndPasswordEvent =
    std::function<void(TObject* Sender, TBytes& TicketName, TBytes& Password)>;
using THxGetPasswordByTicketNameEvent =
    std::function<void(TObject* Sender, const TBytes& Ticket, TBytes& Password)>;
using THxAsyncReceiveEvent = std::function<void(TObject* Sender)>;
using THxErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;
using THxConnectChangeEvent = std::function<void(TObject* Sender, bool Connecting)>;
using THxBannerEvent = std::function<void(TObject* Sender, const std::string& Banner)>;
using THxSendLineEvent = std::function<void(TObject* Sender, const std::string& Line)>;
using THxReadLineEvent = std::function<void(TObject* Sender, const std::string& Line)>;

// ---- Diffie-Hellman MODP primes (generator 2 for all of them)
//
// Upper-case hexadecimal texts of the published primes: RFC 2409 group 2 (1024 bits;
// not the 768-bit group 1) and RFC 3526 groups 5, 14, 15, 16, 17 and 18. The big
// integers built from them belong to the big-integer unit, which parses these texts
// in radix 16 once at start-up; a user copies the shared value before any arithmetic.
extern const char* const DHPrime1024Hex;
extern const char* const DHPrime1536Hex;
extern const char* const DHPrime2048Hex;
extern const char* const DHPrime3072Hex;
extern const char* const DHPrime4096Hex;
extern const char* const DHPrime6144Hex;
extern const char* const DHPrime8192Hex;

struct TDHPrimeText {
    int32_t Bits;
    const char* Hex;
};

// The seven primes in rising size.
extern const TDHPrimeText DHPrimeTexts[7];

// The text of the prime of the given size; nullptr for a size that has none.
const char* DHPrimeHexByBits(int32_t bits);

} // namespace tessaly
