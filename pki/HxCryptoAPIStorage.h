#pragma once
// The trust store: a storage back end over the system's certificate bundle, and the
// status-code layer its operations report through.
//
// THxCryptoAPIStorage keeps certificates in a PEM bundle file or a folder of PEM/CRT
// files (KeychainPath). It is no key store (the file storage is), keeps no users and
// no revocation lists, and its items can be neither deleted nor renamed. Certificates
// are read in full when the list is built, each named by its subject text, so the
// entries come Ready; a certificate added to a writable store is appended to the
// bundle as PEM (a folder receives one file per certificate).
//
// Nothing is loaded at run time: the layer is our own code, so the module always
// loads. IsLinked tells which operations it offers; the others raise "Function is not
// linked" as a missing platform function would.
//
// Each instance has its own read-only system-root store (InitSystemRootStorage at
// start-up, THxInstance::SystemRootStorage), over the CA bundle found on first use:
// SSL_CERT_FILE, else SSL_CERT_DIR, else the distribution's bundle.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxCertificate.h"
#include "pki/HxCertificateStatus.h"
#include "pki/HxStorage.h"

namespace tessaly {

namespace HxCryptoAPIStorageConsts {
constexpr const char* SFunctionNotLinked = "Function is not linked";
constexpr const char* SNoTrustStore = "No certificate bundle or folder at \"%s\"";
constexpr const char* STrustStoreUnreadable = "Cannot read the certificate store \"%s\": %s";
constexpr const char* SAddedFileExt = ".pem";
// Where distributions keep their CA bundle, tried in this order; the folder last.
constexpr const char* const BundleCandidates[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem", "/etc/ssl/certs"};
} // namespace HxCryptoAPIStorageConsts

// ---- the status-code layer

// Status values of the store's operations (the keychain codes callers know).
enum THxOSStatus : int32_t {
    osSuccess = 0,
    osUnimplemented = -4,
    osParam = -50,
    osNoSuchKeychain = -25294,
    osDuplicateItem = -25299,
    osItemNotFound = -25300,
    osBufferTooSmall = -25301,
    osIO = -36,
};

// The text of a status; the status in decimal for one without text.
std::string OSStatusText(int32_t status);
// Returns for 0; otherwise raises EHxError seCSPError whose message is the status's
// text in place of the code's own.
void CheckOSStatus(int32_t status);

// The operations of the store's layer, as a caller tests for them before use.
enum THxTrustStoreOperation : uint8_t {
    toStatusText, // texts of status codes
    toListCertificates,
    toAddCertificate,  // append to a writable bundle or folder
    toCertificateName, // the common name of a certificate while it is read
    toListKeys,
    toImportKey,
    toExportKey,
    toKeyOfCertificate, // the private key that belongs to a stored certificate
};
// True for the operations this layer offers.
bool IsLinked(THxTrustStoreOperation operation);
// Raises the base exception "Function is not linked" unless the operation is offered.
void CheckLinked(THxTrustStoreOperation operation);

// ---- bundle reading

// Every CERTIFICATE, X509 CERTIFICATE and TRUSTED CERTIFICATE block of the text, in
// order, as Ready certificates without list (a trusted block keeps its certificate and
// drops the trust settings behind it). Other blocks and text between blocks are
// skipped. A block without END line raises seUnexpectedEndStorageContent, a body that
// is no certificate seWrongCertContext.
std::vector<std::shared_ptr<THxCertificate>> ReadPEMCertificates(const THxInstance& instance,
                                                                 const std::string& text);

// The CA bundle of this system: SSL_CERT_FILE when set, else the first entry of
// SSL_CERT_DIR, else the first of the distribution places that exists; "" for none.
std::string DefaultTrustStorePath();

class THxCryptoAPIStorage : public THxStorage {
    TESSALY_CLASS(THxCryptoAPIStorage, THxStorage)
public:
    THxCryptoAPIStorage(TComponent* owner, const THxInstance& instance);
    ~THxCryptoAPIStorage() override;

    // A PEM bundle file or a folder of *.pem/*.crt files; empty means the system's
    // bundle, whose path is stored here when the store is first read.
    std::string KeychainPath() const;
    // A different value (compared exactly) drops the lists.
    void SetKeychainPath(const std::string& value);
    // KeychainPath, written when not empty and read back straight into its field (no
    // trimming, no check: a path that names nothing fails on first use). A value read
    // that differs drops the lists, so none is left from the old store.
    void DefineStreamedProperties(TFiler& filer) override;

    // Refused before anything is read.
    std::shared_ptr<THxUserList> GetUsers() override;
    std::shared_ptr<THxCRLList> GetCRLs() override;

    // Checks `cert` against the first stored certificate whose subject is its issuer:
    // the highest status its check finds, csValid for none; csUntrustedRoot when no
    // stored certificate is its issuer.
    THxCertificateStatus VerifyByKeychainIssuer(THxCertificate* cert);

protected:
    // To another trust store: ReadOnly and KeychainPath.
    void AssignTo(TPersistent* dest) const override;
    void LoadObj(THxStorageItem* item) override;
    void SaveObj(THxStorageItem* item) override;
    void DeleteObj(THxStorageItem* item) override;
    void RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) override;
    void GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) override;
    void InternalDeleteStorage() override;

private:
    // The path to read, resolved from the system's on first use.
    std::string OpenPath();
    // Every certificate of the store, in file order (a folder's files sorted by name,
    // a certificate that stands twice listed once).
    std::vector<std::shared_ptr<THxCertificate>> ReadAll();
    void AppendCertificate(THxCertificate* certificate);

    mutable TCriticalSection FPathLock;
    std::string FKeychainPath;
};

// Registers THxCryptoAPIStorage for component streaming: the storage's ReadOnly and
// StoreUserPassword, then KeychainPath. A store read from a stream belongs to the
// tunnels' instance, as the file storage's does.
void HxCryptoAPIStorageInitialize();
void HxCryptoAPIStorageFinalize();

// The instance's read-only system-root store, made at start-up and freed at shut-down
// (HxBridge). THxInstance::SystemRootStorage reaches it.
void InitSystemRootStorage(THxInstance& instance);
void FreeSystemRootStorage(THxInstance& instance);

} // namespace tessaly
