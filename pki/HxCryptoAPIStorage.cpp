#include "pki/HxCryptoAPIStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pki/HxInstance.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlByteCursor.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {

namespace fs = std::filesystem;

// ---- the status-code layer

namespace {

struct TStatusRow {
    int32_t Status;
    const char* Text;
};

const TStatusRow StatusTexts[] = {
    {osUnimplemented, "Function or operation not implemented."},
    {osIO, "I/O error."},
    {osParam, "One or more parameters passed to a function were not valid."},
    {osNoSuchKeychain, "The specified certificate store could not be found."},
    {osDuplicateItem, "The specified item already exists in the certificate store."},
    {osItemNotFound, "The specified item could not be found in the certificate store."},
    {osBufferTooSmall, "There is not enough memory available to use the specified item."},
};

} // namespace

std::string OSStatusText(int32_t status) {
    for (const TStatusRow& row : StatusTexts)
        if (row.Status == status)
            return row.Text;
    return std::to_string(status);
}

void CheckOSStatus(int32_t status) {
    if (status == osSuccess)
        return;
    throw EHxError::CreateFmt("%s", seCSPError, OSStatusText(status));
}

bool IsLinked(THxTrustStoreOperation operation) {
    switch (operation) {
    case toStatusText:
    case toListCertificates:
    case toAddCertificate:
        return true;
    default:
        return false;
    }
}

void CheckLinked(THxTrustStoreOperation operation) {
    if (!IsLinked(operation))
        throw Exception(HxCryptoAPIStorageConsts::SFunctionNotLinked);
}

// ---- bundle reading

namespace {

constexpr const char* CertificateLabels[] = {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"};

[[noreturn]] void RaiseWrongCertContext(const std::string&) {
    throw EHxError(seWrongCertContext);
}

// A trusted block holds the certificate followed by its trust settings: the
// certificate is the first DER element.
TBytes FirstDERElement(const TBytes& der) {
    TByteCursor c(der, &RaiseWrongCertContext);
    c.ReadUInt8("tag");
    const uint8_t first = c.ReadUInt8("length");
    size_t length = first;
    if (first & 0x80) {
        const uint8_t octets = first & 0x7F;
        if (octets == 0 || octets > 4)
            RaiseWrongCertContext("length");
        length = 0;
        for (uint8_t i = 0; i < octets; ++i)
            length = (length << 8) | c.ReadUInt8("length");
    }
    if (length > c.Remaining())
        RaiseWrongCertContext("length");
    return TBytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(c.Position() + length));
}

bool IsCertificateLabel(const std::string& label) {
    return std::any_of(std::begin(CertificateLabels), std::end(CertificateLabels),
                       [&](const char* l) { return label == l; });
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EHxError::CreateFmt(HxCryptoAPIStorageConsts::STrustStoreUnreadable, seCSPError, path,
                                  std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HasCertificateFileExt(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".pem" || ext == ".crt";
}

} // namespace

std::vector<std::shared_ptr<THxCertificate>> ReadPEMCertificates(const THxInstance& instance,
                                                                 const std::string& text) {
    static const std::string begin = "-----BEGIN ";
    static const std::string dashes = "-----";
    std::vector<std::shared_ptr<THxCertificate>> certificates;
    size_t pos = 0;
    while ((pos = text.find(begin, pos)) != std::string::npos) {
        const size_t labelStart = pos + begin.size();
        const size_t labelEnd = text.find(dashes, labelStart);
        if (labelEnd == std::string::npos)
            break;
        const std::string label = text.substr(labelStart, labelEnd - labelStart);
        if (!IsCertificateLabel(label)) {
            pos = labelStart;
            continue;
        }
        const size_t bodyStart = labelEnd + dashes.size();
        const std::string footer = "-----END " + label + dashes;
        const size_t footerPos = text.find(footer, bodyStart);
        if (footerPos == std::string::npos)
            throw EHxError(seUnexpectedEndStorageContent);
        TBytes der = TBase64::Decode(TBytes(text.begin() + static_cast<std::ptrdiff_t>(bodyStart),
                                            text.begin() + static_cast<std::ptrdiff_t>(footerPos)));
        if (label == "TRUSTED CERTIFICATE")
            der = FirstDERElement(der);
        auto certificate = THxCertificate::Create(instance);
        certificate->SetRawData(nullptr, nullptr, der);
        certificate->SetName(certificate->GetSubject());
        certificates.push_back(std::move(certificate));
        pos = footerPos + footer.size();
    }
    return certificates;
}

std::string DefaultTrustStorePath() {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file != nullptr && *file != '\0')
        return file;
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (dir != nullptr && *dir != '\0') {
        const std::string dirs = dir;
        return dirs.substr(0, dirs.find(':'));
    }
    for (const char* candidate : HxCryptoAPIStorageConsts::BundleCandidates) {
        std::error_code ec;
        if (fs::exists(candidate, ec))
            return candidate;
    }
    return "";
}

// ---- THxCryptoAPIStorage

THxCryptoAPIStorage::THxCryptoAPIStorage(TComponent* owner, const THxInstance& instance)
    : THxStorage(owner, instance) {}

THxCryptoAPIStorage::~THxCryptoAPIStorage() = default;

std::string THxCryptoAPIStorage::KeychainPath() const {
    TLockGuard guard(FPathLock);
    return FKeychainPath;
}

void THxCryptoAPIStorage::SetKeychainPath(const std::string& value) {
    {
        TLockGuard guard(FPathLock);
        if (value == FKeychainPath)
            return;
        FKeychainPath = value;
    }
    Invalidate();
}

void THxCryptoAPIStorage::DefineStreamedProperties(TFiler& filer) {
    THxStorage::DefineStreamedProperties(filer);
    filer.DefineProperty(
        "KeychainPath",
        [this](const std::string& text) {
            {
                TLockGuard guard(FPathLock);
                if (text == FKeychainPath)
                    return;
                FKeychainPath = text;
            }
            Invalidate();
        },
        [this] { return KeychainPath(); }, !KeychainPath().empty());
}

std::shared_ptr<THxUserList> THxCryptoAPIStorage::GetUsers() {
    throw EHxError(seCryptoAPIStorageNotSupportUsers);
}

std::shared_ptr<THxCRLList> THxCryptoAPIStorage::GetCRLs() {
    throw EHxError(seCryptoAPIStorageNotSupportCRLs);
}

std::string THxCryptoAPIStorage::OpenPath() {
    TLockGuard guard(FPathLock);
    // Like the user's default keychain: the system's bundle, remembered once found,
    // so that later readings use the same one.
    if (FKeychainPath.empty())
        FKeychainPath = DefaultTrustStorePath();
    return FKeychainPath;
}

std::vector<std::shared_ptr<THxCertificate>> THxCryptoAPIStorage::ReadAll() {
    const std::string path = OpenPath();
    // No bundle on this system: a store without certificates, so that checks report
    // an untrusted root instead of failing.
    if (path.empty())
        return {};
    std::error_code ec;
    if (!fs::exists(path, ec))
        throw EHxError::CreateFmt(HxCryptoAPIStorageConsts::SNoTrustStore, seCSPError, path);
    if (!fs::is_directory(path, ec))
        return ReadPEMCertificates(Instance(), ReadTextFile(path));

    // A folder such as /etc/ssl/certs holds every certificate more than once (the
    // bundle, a link per certificate): a certificate is listed at its first place.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (HasCertificateFileExt(it->path()) && fs::is_regular_file(it->path(), ec))
            files.push_back(it->path());
    if (ec)
        throw EHxError::CreateFmt(HxCryptoAPIStorageConsts::STrustStoreUnreadable, seCSPError, path,
                                  ec.message());
    std::sort(files.begin(), files.end());
    std::vector<std::shared_ptr<THxCertificate>> certificates;
    std::set<TBytes> seen;
    for (const fs::path& file : files)
        for (auto& certificate : ReadPEMCertificates(Instance(), ReadTextFile(file.string())))
            if (seen.insert(certificate->GetRawData()).second)
                certificates.push_back(std::move(certificate));
    return certificates;
}

void THxCryptoAPIStorage::GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) {
    if (&itemClass == &StorageItemClassOf<THxCertificate>()) {
        CheckLinked(toListCertificates);
        for (auto& certificate : ReadAll()) {
            std::string name = certificate->Name();
            names.push_back({std::move(name), std::move(certificate)});
        }
        return;
    }
    // The file storage is the key store: this one holds no keys.
    if (&itemClass == &StorageItemClassOf<THxKey>())
        return;
    throw EHxError(seNotOverriddenMethod);
}

void THxCryptoAPIStorage::LoadObj(THxStorageItem* item) {
    if (dynamic_cast<THxKey*>(item) != nullptr)
        CheckLinked(toExportKey);
    auto* certificate = dynamic_cast<THxCertificate*>(item);
    if (certificate == nullptr)
        throw EHxError(seNotOverriddenMethod);
    // The listing gives Ready entries; an entry whose object was let go is read again.
    const std::string name = item->Name();
    for (auto& found : ReadAll())
        if (found->Name() == name) {
            certificate->SetRawData(nullptr, nullptr, found->GetRawData());
            return;
        }
    CheckOSStatus(osItemNotFound);
}

void THxCryptoAPIStorage::SaveObj(THxStorageItem* item) {
    if (dynamic_cast<THxKey*>(item) != nullptr)
        CheckLinked(toImportKey);
    auto* certificate = dynamic_cast<THxCertificate*>(item);
    if (certificate == nullptr)
        throw EHxError(seNotOverriddenMethod);
    CheckLinked(toAddCertificate);
    AppendCertificate(certificate);
}

void THxCryptoAPIStorage::AppendCertificate(THxCertificate* certificate) {
    const TBytes& der = certificate->GetRawData();
    if (der.empty())
        throw EHxError(seNonCertificate);
    const std::string path = OpenPath();
    std::error_code ec;
    const bool folder = fs::is_directory(path, ec);
    if (fs::exists(path, ec))
        for (const auto& present : ReadAll())
            if (present->GetRawData() == der)
                CheckOSStatus(osDuplicateItem);

    TMemoryStream pem;
    certificate->ExportToStream(&pem, cfPEM);
    std::string target = path;
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
    if (folder) {
        // One file per certificate, named by its SHA-256 fingerprint: the subject text
        // may hold characters no file name can.
        const TBytes digest = certificate->GetFingerprint(haSHA2_256);
        std::string hex;
        static const char* digits = "0123456789abcdef";
        for (uint8_t b : digest) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        target = (fs::path(path) / (hex + HxCryptoAPIStorageConsts::SAddedFileExt)).string();
        flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    }
    const int fd = ::open(target.c_str(), flags, 0644);
    if (fd < 0)
        throw EHxError::CreateFmt(HxCryptoAPIStorageConsts::STrustStoreUnreadable, seCSPError, target,
                                  std::strerror(errno));
    // A bundle that does not end in a line feed would glue the new header to its
    // last line.
    std::string text(static_cast<const char*>(pem.Memory()), static_cast<size_t>(pem.Size()));
    struct stat st {};
    if (!folder && ::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            text.insert(text.begin(), '\n');
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw EHxError::CreateFmt(HxCryptoAPIStorageConsts::STrustStoreUnreadable, seCSPError, target,
                                      std::strerror(error));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void THxCryptoAPIStorage::DeleteObj(THxStorageItem*) {
    throw EHxError(seNotOverriddenMethod);
}

void THxCryptoAPIStorage::RenameObj(THxStorageItem*, const std::string&, bool) {
    throw EHxError(seNotOverriddenMethod);
}

void THxCryptoAPIStorage::InternalDeleteStorage() {
    GetKeys()->Clear();
    Invalidate();
}

THxCertificateStatus THxCryptoAPIStorage::VerifyByKeychainIssuer(THxCertificate* cert) {
    if (cert == nullptr)
        throw EHxError(seInvalidInputArgs);
    THxDistinguishedName* issuerName = cert->GetIssuerName();
    auto list = GetCertificates();
    const int32_t count = list->Count();
    for (int32_t i = 0; i < count; ++i) {
        auto issuer = list->GetCertificate(i);
        if (!issuer || !issuerName->IsEqual(issuer->GetSubjectName()))
            continue;
        THxCertificateStatusSet status;
        cert->VerifyCertificate(nullptr, issuer.get(), status);
        for (int s = HxCertificateStatusCount - 1; s > csValid; --s)
            if (status.Has(static_cast<THxCertificateStatus>(s)))
                return static_cast<THxCertificateStatus>(s);
        return csValid;
    }
    return csUntrustedRoot;
}

void THxCryptoAPIStorage::AssignTo(TPersistent* dest) const {
    auto* store = dynamic_cast<THxCryptoAPIStorage*>(dest);
    if (store == nullptr) {
        THxStorage::AssignTo(dest);
        return;
    }
    store->SetReadOnly(ReadOnly());
    store->SetKeychainPath(KeychainPath());
}

// ---- streaming

void HxCryptoAPIStorageInitialize() {
    RegisterClass<THxCryptoAPIStorage, THxStorage>(
        nullptr, []() -> TObject* { return new THxCryptoAPIStorage(nullptr, TunnelInstance()); });
}

void HxCryptoAPIStorageFinalize() {}

// ---- the system-root store

void InitSystemRootStorage(THxInstance& instance) {
    auto store = std::make_unique<THxCryptoAPIStorage>(nullptr, instance);
    // The path stays empty until the first look-up: the bundle is found then, so a
    // module without any bundle still loads (its look-ups find no anchor).
    store->SetReadOnly(true);
    instance.SystemRootStorageObject().Start(std::move(store));
}

void FreeSystemRootStorage(THxInstance& instance) {
    instance.SystemRootStorageObject().Stop();
}

} // namespace tessaly
