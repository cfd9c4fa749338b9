#include "pki/HxFileStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/QvBitUtils.h"
#include "pki/HxCRL.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {

const std::array<THxStorageItemKind, 4> StorageItemClasses{ikKey, ikUser, ikCertificate, ikCRL};

namespace {

constexpr mode_t StorageFileMode = 0600;
constexpr mode_t StorageFolderMode = 0700;
// Enough for any folder that a person keeps by hand beside the temporary files of
// interrupted password changes.
constexpr int32_t StorageMaxTempNames = 100000;

bool IsPathDelimiter(char c) {
    return c == '/' || c == '\\';
}

std::string TrimStorageText(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32)
        --last;
    return text.substr(first, last - first);
}

void WipeStorageText(std::string& text) {
    SecureZero(text.data(), text.size());
    text.clear();
}

[[noreturn]] void RaiseStorageFileError(const char* what, const std::string& fileName, int error) {
    throw EFileStreamError(FormatArgs, HxFileStorageConsts::SFileError, what, fileName, std::strerror(error));
}

bool StoragePathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsStorageFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file (following links), not a folder.
bool IsStorageFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string StorageFolderOf(const std::string& fileName) {
    const size_t at = fileName.find_last_of("/\\");
    return at == std::string::npos ? std::string(".") : fileName.substr(0, at + 1);
}

// Makes a rename or a new file durable; a file system that cannot flush a folder
// loses nothing it had before.
void SyncStorageFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

void CheckSafeItemName(const std::string& name) {
    if (name.empty())
        throw EHxError(seNullName);
    const bool unsafe =
        name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
    if (!unsafe)
        return;
    std::string shown;
    for (char c : name)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw EHxError::CreateFmt(ErrorMessages[seInvalidInputArg], seInvalidInputArg,
                              Format(HxFileStorageConsts::SBadItemName, shown));
}

[[noreturn]] void RaiseStoredItemNotFound(const THxStorageItem* item, const std::string& name) {
    throw EHxError::CreateFmt(HxStorageConsts::SItemNotFound, seObjectNotFound, item->GetDisplayClassName(),
                              name);
}

// The whole file, or false when it cannot be opened.
bool ReadStorageFile(const std::string& fileName, TBytes& data) {
    int fd;
    do {
        fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    data.clear();
    // Sized once: a file read in pieces into a growing buffer held half as much again
    // while the last growth copied it (an 86 MB list file peaked at 192 MB).
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            RaiseStorageFileError("Cannot read", fileName, error);
        }
        if (n == 0)
            break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return true;
}

} // namespace

THxFileStorage::THxFileStorage(TComponent* owner, const THxInstance& instance)
    : THxStorage(owner, instance) {}

THxFileStorage::~THxFileStorage() {
    WipeStorageText(FPassword);
}

void THxFileStorage::SetPassword(const std::string& value) {
    if (value == FPassword)
        return;
    WipeStorageText(FPassword);
    FPassword = value;
}

void THxFileStorage::SetPath(const std::string& value) {
    if (value == FPath)
        return;
    FPath = TrimStorageText(value);
    Invalidate();
}

void THxFileStorage::SetExt(THxStorageItemKind kind, const std::string& value) {
    if (value == FExt[kind])
        return;
    FExt[kind] = CheckExt(value);
    Invalidate();
}

void THxFileStorage::DefineStreamedProperties(TFiler& filer) {
    THxStorage::DefineStreamedProperties(filer);
    auto define = [&](const char* name, std::string& field, const char* byDefault) {
        filer.DefineProperty(
            name,
            [this, &field](const std::string& text) {
                if (text == field)
                    return;
                field = text;
                Invalidate();
            },
            [&field] { return field; }, field != byDefault);
    };
    define("Path", FPath, HxFileStorageConsts::SDefaultPath);
    define("KeyExt", FExt[ikKey], HxFileStorageConsts::SDefaultKeyExt);
    define("UserExt", FExt[ikUser], HxFileStorageConsts::SDefaultUserExt);
    define("CertificateExt", FExt[ikCertificate], HxFileStorageConsts::SDefaultCertificateExt);
    define("CRLExt", FExt[ikCRL], HxFileStorageConsts::SDefaultCRLExt);
}

std::string THxFileStorage::CheckExt(const std::string& ext) {
    std::string checked = TrimStorageText(ext);
    if (checked.empty())
        throw EHxError(seEmptyFileExtension);
    return checked;
}

std::string THxFileStorage::GetClassExt(const THxStorageItemClass& itemClass) const {
    for (THxStorageItemKind kind : StorageItemClasses)
        if (RegisteredStorageItemClass(kind) == &itemClass)
            return CheckExt(FExt[kind]);
    throw EHxError::CreateFmt(HxStorageConsts::SNoItemClass, seInternalError, itemClass.Name);
}

std::string THxFileStorage::GetFullPath() const {
    const std::string& startup = Instance().StartupDirectory();
    // An empty Path is the start-up folder, as "." is, not the root of the file system.
    if (FPath.empty())
        return startup.empty() ? std::string(".") : startup;
    if (FPath[0] != '.' || startup.empty())
        return FPath;
    return IsPathDelimiter(startup.back()) ? startup + FPath : startup + "/" + FPath;
}

std::string THxFileStorage::FolderWithDelimiter() const {
    std::string folder = GetFullPath();
    if (folder.empty() || !IsPathDelimiter(folder.back()))
        folder += '/';
    return folder;
}

std::string THxFileStorage::ItemFileName(const std::string& name, const std::string& ext) const {
    CheckSafeItemName(name);
    return FolderWithDelimiter() + name + "." + ext;
}

std::string THxFileStorage::GetItemFileName(const THxStorageItem* item) const {
    return ItemFileName(item->Name(), GetClassExt(item->ItemClass()));
}

void THxFileStorage::CreateFolder() const {
    std::string folder = GetFullPath();
    while (!folder.empty() && IsPathDelimiter(folder.back()))
        folder.pop_back();
    if (!folder.empty() && folder.back() == '.') {
        const size_t at = folder.find_last_of("/\\");
        folder = at == std::string::npos ? std::string() : folder.substr(0, at + 1);
        while (!folder.empty() && IsPathDelimiter(folder.back()))
            folder.pop_back();
    }
    if (folder.empty() || IsStorageFolder(folder))
        return;
    // Each missing folder from the top down, owner-only whatever the umask.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (IsStorageFolder(part))
            continue;
        if (::mkdir(part.c_str(), StorageFolderMode) != 0 && errno != EEXIST)
            RaiseStorageFileError("Cannot create folder", part, errno);
        if (::chmod(part.c_str(), StorageFolderMode) != 0)
            RaiseStorageFileError("Cannot set the mode of folder", part, errno);
    }
}

void THxFileStorage::WriteFileData(int fd, const TBytes& data, const std::string& fileName) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            RaiseStorageFileError("Cannot write", fileName, n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
}

void THxFileStorage::WriteNewFile(const std::string& fileName, const TBytes& data) {
    int fd;
    do {
        fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, StorageFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw EFCreateError(FormatArgs, HxFileStorageConsts::SFileError, "Cannot create", fileName,
                            std::strerror(errno));
    try {
        if (::fchmod(fd, StorageFileMode) != 0)
            RaiseStorageFileError("Cannot set the mode of", fileName, errno);
        WriteFileData(fd, data, fileName);
        if (::fsync(fd) != 0)
            RaiseStorageFileError("Cannot flush", fileName, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(fileName.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(fileName.c_str());
        RaiseStorageFileError("Cannot close", fileName, error);
    }
}

void THxFileStorage::WriteItemFile(THxStorageItem* item, const std::string& fileName,
                                   const std::string& password) {
    // A revocation list goes into its file as it is written, a piece at a time: one at
    // the download cap as text in memory, and again as the stream's copy, cost 170 MB.
    const bool direct = dynamic_cast<THxCRL*>(item) != nullptr;
    TBytes data;
    if (!direct) {
        TBytesStream stream;
        WriteObjData(&stream, item, FAlgorithm, password, StoreUserPassword());
        data = stream.BytesCopy();
    } else if (!item->Ready()) {
        throw EHxError::CreateFmt(ErrorMessages[seObjNotReady], seObjNotReady, item->ClassName());
    }
    // The new content goes to a file of its own beside the item's and replaces it in
    // one rename: whatever fails, the former file stays whole.
    std::string temp = fileName + ".XXXXXX";
    int fd;
    do {
        fd = ::mkstemp(temp.data());
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SecureZero(data);
        throw EFCreateError(FormatArgs, HxFileStorageConsts::SFileError, "Cannot create", fileName,
                            std::strerror(errno));
    }
    try {
        if (::fchmod(fd, StorageFileMode) != 0)
            RaiseStorageFileError("Cannot set the mode of", temp, errno);
        if (direct) {
            THandleStream out(fd);
            try {
                WriteObjData(&out, item, FAlgorithm, password, StoreUserPassword());
            } catch (const EWriteError&) {
                RaiseStorageFileError("Cannot write", temp, errno != 0 ? errno : EIO);
            }
        } else {
            WriteFileData(fd, data, temp);
        }
        if (::fsync(fd) != 0)
            RaiseStorageFileError("Cannot flush", temp, errno);
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0)
            RaiseStorageFileError("Cannot close", temp, errno);
        if (::rename(temp.c_str(), fileName.c_str()) != 0)
            RaiseStorageFileError("Cannot rename", temp, errno);
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        SecureZero(data);
        throw;
    }
    SecureZero(data);
    SyncStorageFolder(StorageFolderOf(fileName));
}

void THxFileStorage::LoadObj(THxStorageItem* item) {
    const std::string fileName = GetItemFileName(item);
    TBytes data;
    if (!ReadStorageFile(fileName, data) || data.empty())
        RaiseStoredItemNotFound(item, item->Name());
    ReadObjData(std::move(data), item, FAlgorithm, FPassword);
}

void THxFileStorage::SaveObj(THxStorageItem* item) {
    const std::string fileName = GetItemFileName(item);
    CreateFolder();
    WriteItemFile(item, fileName, FPassword);
}

void THxFileStorage::DeleteObj(THxStorageItem* item) {
    const std::string fileName = GetItemFileName(item);
    if (IsStorageFile(fileName) && ::unlink(fileName.c_str()) != 0)
        RaiseStorageFileError("Cannot delete", fileName, errno);
}

void THxFileStorage::RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) {
    const std::string ext = GetClassExt(item->ItemClass());
    const std::string oldFile = ItemFileName(item->Name(), ext);
    const std::string newFile = ItemFileName(newName, ext);
    if (!StoragePathExists(oldFile)) {
        if (mustExist)
            RaiseStoredItemNotFound(item, item->Name());
        return;
    }
    if (StoragePathExists(newFile))
        throw EHxError::CreateFmt(ErrorMessages[seObjectAlreadyExists], seObjectAlreadyExists, newName);
    if (::rename(oldFile.c_str(), newFile.c_str()) != 0)
        RaiseStorageFileError("Cannot rename", oldFile, errno);
    SyncStorageFolder(StorageFolderOf(newFile));
}

void THxFileStorage::GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) {
    const std::string folder = GetFullPath();
    if (!IsStorageFolder(folder))
        return;
    const std::string ext = GetClassExt(itemClass);
    const std::string suffix = "." + ext;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> found;
    const std::string base = FolderWithDelimiter();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        // The mask "*.<ext>" is matched with letter case; a name whose only "." is its
        // first character has no extension.
        if (entryName.size() <= suffix.size() ||
            entryName.compare(entryName.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string name = entryName.substr(0, entryName.size() - suffix.size());
        if (name.empty() || name == "." || name == ".." || IsStorageFolder(base + entryName))
            continue;
        if (std::find(found.begin(), found.end(), name) == found.end())
            found.push_back(name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    for (std::string& name : found)
        names.push_back({std::move(name), nullptr});
}

void THxFileStorage::InternalDeleteStorage() {
    const std::string folder = FolderWithDelimiter();
    for (THxStorageItemKind kind : StorageItemClasses) {
        const THxStorageItemClass* itemClass = RegisteredStorageItemClass(kind);
        if (itemClass == nullptr)
            continue;
        THxStorageNames names;
        GetNames(*itemClass, names);
        const std::string ext = CheckExt(FExt[kind]);
        for (const THxStorageName& name : names)
            (void)::unlink((folder + name.Name + "." + ext).c_str());
    }
    // Fails, and is left, when the folder holds other files.
    (void)::rmdir(GetFullPath().c_str());
}

void THxFileStorage::LockedDeleteStorage() {
    {
        TLockGuard guard(StorageLock());
        InternalDeleteStorage();
    }
    // Outside the storage lock: a list lock never comes after it.
    Invalidate();
}

std::string THxFileStorage::FreeTempName(const std::string& folder,
                                         const std::vector<std::string>& taken) const {
    for (int32_t n = 0; n < StorageMaxTempNames; ++n) {
        const std::string name = folder + HxFileStorageConsts::STempName +
                                 (n == 0 ? std::string() : std::to_string(n)) + HxFileStorageConsts::STempExt;
        if (!StoragePathExists(name) && std::find(taken.begin(), taken.end(), name) == taken.end())
            return name;
    }
    throw EFCreateError(FormatArgs, HxFileStorageConsts::SFileError, "Cannot create", folder + "_tmp*.obj",
                        std::strerror(EEXIST));
}

void THxFileStorage::ReencryptItem(THxStorageItemKind kind, const std::string& name,
                                   const std::string& newPassword, const std::string& tempFile) {
    const THxStorageItemClass* itemClass = RegisteredStorageItemClass(kind);
    if (itemClass == nullptr)
        throw EHxError::CreateFmt(HxStorageConsts::SNoItemClass, seInternalError, "THxFileStorage");
    // A fresh object per item, so that nothing of one item reaches another's file.
    std::shared_ptr<THxStorageItem> item = itemClass->Create(Instance());
    item->SetName(name);
    LoadObj(item.get());
    TBytesStream stream;
    WriteObjData(&stream, item.get(), FAlgorithm, newPassword, StoreUserPassword());
    TBytes data = stream.BytesCopy();
    try {
        WriteNewFile(tempFile, data);
    } catch (...) {
        SecureZero(data);
        throw;
    }
    SecureZero(data);
}

void THxFileStorage::ChangePassword(const std::string& newPassword) {
    CheckReadOnly();
    if (newPassword == FPassword)
        return;
    TLockGuard guard(StorageLock());
    const std::string folder = FolderWithDelimiter();

    struct TPending {
        std::string ItemFile;
        std::string TempFile;
        std::string BackupFile;
        bool Switched = false;
    };
    std::vector<TPending> pending;
    std::vector<std::string> taken;
    auto removeAll = [&](bool temps, bool backups) {
        for (const TPending& p : pending) {
            if (temps && !p.TempFile.empty())
                (void)::unlink(p.TempFile.c_str());
            if (backups && !p.BackupFile.empty())
                (void)::unlink(p.BackupFile.c_str());
        }
    };

    // Every key and user under the new password into a file of its own; the item
    // files are not touched until all of them were written.
    try {
        for (THxStorageItemKind kind : {ikKey, ikUser}) {
            const THxStorageItemClass* itemClass = RegisteredStorageItemClass(kind);
            if (itemClass == nullptr)
                continue;
            THxStorageNames names;
            GetNames(*itemClass, names);
            const std::string ext = CheckExt(FExt[kind]);
            for (const THxStorageName& name : names) {
                TPending p;
                p.ItemFile = ItemFileName(name.Name, ext);
                p.TempFile = FreeTempName(folder, taken);
                taken.push_back(p.TempFile);
                pending.push_back(p);
                ReencryptItem(kind, name.Name, newPassword, p.TempFile);
            }
        }
    } catch (...) {
        removeAll(true, false);
        throw;
    }

    // Switch: the former file stays under a second name until every item has its new
    // file, so that any failure can put all of them back.
    try {
        for (TPending& p : pending) {
            p.BackupFile = FreeTempName(folder, taken);
            taken.push_back(p.BackupFile);
            if (::link(p.ItemFile.c_str(), p.BackupFile.c_str()) != 0) {
                const int error = errno;
                p.BackupFile.clear();
                RaiseStorageFileError("Cannot keep a copy of", p.ItemFile, error);
            }
            if (::rename(p.TempFile.c_str(), p.ItemFile.c_str()) != 0)
                RaiseStorageFileError("Cannot rename", p.TempFile, errno);
            p.Switched = true;
            p.TempFile.clear();
        }
    } catch (...) {
        for (TPending& p : pending) {
            if (p.Switched && ::rename(p.BackupFile.c_str(), p.ItemFile.c_str()) == 0)
                p.BackupFile.clear();
            else if (p.Switched)
                p.BackupFile.clear(); // the only copy of the former content: keep it
        }
        removeAll(true, true);
        SyncStorageFolder(folder);
        throw;
    }
    SyncStorageFolder(folder);
    SetPassword(newPassword);
    removeAll(false, true);
}

void THxFileStorage::AssignTo(TPersistent* dest) const {
    auto* storage = dynamic_cast<THxFileStorage*>(dest);
    if (storage == nullptr) {
        THxStorage::AssignTo(dest);
        return;
    }
    storage->SetReadOnly(ReadOnly());
    storage->SetAlgorithm(FAlgorithm);
    storage->SetPassword(FPassword);
    storage->SetPath(FPath);
    storage->SetKeyExt(FExt[ikKey]);
    storage->SetUserExt(FExt[ikUser]);
    storage->SetCertificateExt(FExt[ikCertificate]);
    storage->SetCRLExt(FExt[ikCRL]);
}

void HxFileStorageInitialize() {
    RegisterClass<THxFileStorage, THxStorage>(
        [](TClassBuilder<THxFileStorage>& b) {
            b.Property("Algorithm", &THxFileStorage::Algorithm, &THxFileStorage::SetAlgorithm,
                       EnumTypeInfo("THxSymmetricAlgorithm",
                                    {"saAES256_ctr", "saAES192_ctr", "saAES128_ctr", "saAES256_gcm",
                                     "saAES128_gcm", "saAES256_cbc", "saAES192_cbc", "saAES128_cbc",
                                     "saChacha20Poly1305", "saBlowfish_ctr", "saBlowfish_cbc",
                                     "saCast128_cbc", "saTripleDES_ctr", "saTripleDES_cbc"}))
                .Default = saTripleDES_cbc;
        },
        []() -> TObject* { return new THxFileStorage(nullptr, TunnelInstance()); });
}

void HxFileStorageFinalize() {}

} // namespace tessaly
