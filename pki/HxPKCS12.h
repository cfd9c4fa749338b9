#pragma once
// THxPKCS12Processor reads a PKCS #12 (PFX) file with its password: the integrity MAC
// is checked first (HMAC under the PKCS #12 key derivation, compared in constant time),
// so a wrong password fails before anything is decrypted; then every content of the
// authenticated safe is opened (plain, password-encrypted, and on the tunnel instance
// CMS signed or enveloped data) and every safe bag becomes a THxPKCS12Bag holding a
// key, certificate or revocation list, or a secret. Last, each certificate is given
// the first private key whose local key id matches its own (two missing ids match)
// and whose public part is the certificate's; without one it keeps its public key.
//
// A PFX without MacData is read unchecked (the format allows it). Bags of unknown
// types are skipped; secret bags are collected and left to the caller. MAC and PBE
// iteration counts obey THxKdfCostLimits.
//
// ReadSSOPassword reads the auto-login header that sits in front of the PFX in a
// wallet file and returns the PFX password it carries. That password is stored with
// the file by design, so a wallet file must be guarded like a private key.
//
// The storage side (THxStorage::ImportFromPKCS12, ...) moves the keys, certificates
// and revocation lists of a processor into a storage under the bags' friendly names
// or generated ones (key0, crt1, ...).
//
// One processor serves one import at a time; it holds no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/QvTypes.h"

namespace tessaly {

class TStream;
class THxInstance;
class THxStorageItem;
class THxCertificate;

namespace HxPKCS12Consts {
constexpr const char* IdData = "1.2.840.113549.1.7.1";
constexpr const char* IdSignedData = "1.2.840.113549.1.7.2";
constexpr const char* IdEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* IdEncryptedData = "1.2.840.113549.1.7.6";
constexpr const char* IdFriendlyName = "1.2.840.113549.1.9.20";
constexpr const char* IdLocalKeyId = "1.2.840.113549.1.9.21";
constexpr const char* IdX509Certificate = "1.2.840.113549.1.9.22.1";
constexpr const char* IdSdsiCertificate = "1.2.840.113549.1.9.22.2";
constexpr const char* IdX509CRL = "1.2.840.113549.1.9.23.1";
constexpr const char* IdKeyBag = "1.2.840.113549.1.12.10.1.1";
constexpr const char* IdShroudedKeyBag = "1.2.840.113549.1.12.10.1.2";
constexpr const char* IdCertBag = "1.2.840.113549.1.12.10.1.3";
constexpr const char* IdCRLBag = "1.2.840.113549.1.12.10.1.4";
constexpr const char* IdSecretBag = "1.2.840.113549.1.12.10.1.5";
constexpr const char* IdSafeContentsBag = "1.2.840.113549.1.12.10.1.6";
constexpr const char* SMacIterations = "MAC iteration count";
// The AES form of the wallet header deciphers under an IV constant of the wallet
// format that this system does not carry; the form is refused by name until it does.
constexpr const char* SUnsupportedWalletScheme = "%s: unsupported wallet scheme \"%s\"";
constexpr const char* SWalletSchemeAES = "AES";
// The fixed bytes of the wallet header.
constexpr uint8_t WalletMagic[3] = {0xA1, 0xF8, 0x4E};
constexpr uint8_t WalletFixed[7] = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};
constexpr uint8_t WalletSchemeAES[2] = {0x21, 0x06};
constexpr uint8_t WalletSchemeDES[2] = {'A', '5'};
constexpr int32_t WalletHeaderSize = 13;
constexpr int32_t WalletAESBodySize = 32;
constexpr int32_t WalletDESBodySize = 64;
// A header and at least one byte of PFX.
constexpr int32_t WalletMinimumSize = 46;
} // namespace HxPKCS12Consts

class THxPKCS12Bag {
public:
    THxPKCS12Bag() = default;
    ~THxPKCS12Bag();
    THxPKCS12Bag(const THxPKCS12Bag&) = delete;
    THxPKCS12Bag& operator=(const THxPKCS12Bag&) = delete;

    // A THxKey, THxCertificate or THxCRL without list and name; empty once a storage
    // has taken it, and for secret bags.
    std::shared_ptr<THxStorageItem> FItem;
    std::string FFriendlyName;
    TBytes FLocalKeyId;
    std::string FSecretTypeId;
    // Wiped when the bag goes.
    TBytes FSecretValue;
};

using THxPKCS12Bags = std::vector<std::unique_ptr<THxPKCS12Bag>>;

// The name an imported item takes in a list of extension `ext`: the friendly name
// without blanks and control characters at its ends, else ext + "0"; while `taken`
// says the name is in use, ext + "1", ext + "2", ...
std::string PKCS12ItemName(const std::string& friendlyName, const std::string& ext,
                           const std::function<bool(const std::string&)>& taken);

class THxPKCS12Processor {
public:
    explicit THxPKCS12Processor(const THxInstance& instance);
    virtual ~THxPKCS12Processor();
    THxPKCS12Processor(const THxPKCS12Processor&) = delete;
    THxPKCS12Processor& operator=(const THxPKCS12Processor&) = delete;

    const THxInstance& Instance() const { return *FInstance; }

    // Frees every bag, each list from its last bag to its first.
    void Clear();
    // Clear, then one PFX from the stream's position to its end; a stream standing at
    // its end is read from its start. A failure leaves the bags read before it.
    void ImportFromStream(TStream* stream, const std::string& password);
    void ImportFromFile(const std::string& fileName, const std::string& password);
    // The wallet header at the stream's position; the stream is left just behind it.
    // Every fault of the header raises sePKCS12DataBroken.
    static void ReadSSOPassword(std::string& password, TStream* stream);
    // Adds the bags of one SafeContents (nested ones in place, depth first).
    void ParseSafeContents(const TBytes& data, const std::string& password);

    THxPKCS12Bags FKeys;
    THxPKCS12Bags FCertificates;
    THxPKCS12Bags FCRLs;
    THxPKCS12Bags FSecrets;
    // Not owned. The certificate with private key that opens enveloped contents, and
    // the one signed contents are verified with (tunnel instance only).
    THxCertificate* FCertificateEnc = nullptr;
    THxCertificate* FCertificateSign = nullptr;

private:
    void ReadContent(const std::string& contentType, const TBytes& content, const TBytes& element,
                     const std::string& password);
    void PairKeys();
    // Safe contents nested deeper than this are refused as a malformed file.
    int32_t FDepth = 0;
    const THxInstance* FInstance;
};

} // namespace tessaly
