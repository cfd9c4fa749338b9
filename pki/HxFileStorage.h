#pragma once
// THxFileStorage: a storage whose back end is one folder, one file per item named
// <item name>.<extension of its class>. What a file holds is the stored form of
// THxStorage::WriteObjData, under the storage's Algorithm and Password.
//
// Secrets reach the disk only in that form and only in files of mode 0600, in folders
// the storage creates with mode 0700, whatever the process umask. A save writes a
// temporary file beside the item's, flushes it to the disk and renames it over the
// item's, so a failed save leaves the former file whole. ChangePassword writes every
// key and user again into temporary files first and switches them in only when all
// were written; a failure leaves every file as it was and the old password in force.
//
// Item names come from outside (friendly names of imported files): a name with "/",
// "\" or NUL, or one that is "." or "..", would address another folder and is refused.
//
// Locks: every back-end call runs under the storage lock (THxStorage); ChangePassword
// holds it for its whole run. The properties are set by one thread before use.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxStorage.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"

namespace tessaly {

namespace HxFileStorageConsts {
constexpr const char* SDefaultPath = ".";
constexpr const char* SDefaultKeyExt = "key";
constexpr const char* SDefaultUserExt = "usr";
constexpr const char* SDefaultCertificateExt = "crt";
constexpr const char* SDefaultCRLExt = "crl";
constexpr const char* STempName = "_tmp";
constexpr const char* STempExt = ".obj";
constexpr const char* SBadItemName = "item name \"%s\"";
constexpr const char* SFileError = "%s \"%s\": %s";
} // namespace HxFileStorageConsts

// The four item kinds in the order the storage treats them (keys, users,
// certificates, revocation lists).
extern const std::array<THxStorageItemKind, 4> StorageItemClasses;

class THxFileStorage : public THxStorage {
    TESSALY_CLASS(THxFileStorage, THxStorage)
public:
    THxFileStorage(TComponent* owner, const THxInstance& instance);
    ~THxFileStorage() override;

    // Handed to WriteObjData and ReadObjData. Never streamed (not even into a component
    // stream, which is plain text) nor shown; wiped when it changes and when the
    // storage goes.
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value);
    THxSymmetricAlgorithm Algorithm() const { return FAlgorithm; }
    void SetAlgorithm(THxSymmetricAlgorithm value) { FAlgorithm = value; }

    // The folder. Blanks and control characters at both ends are trimmed; a change
    // invalidates the lists.
    const std::string& Path() const { return FPath; }
    void SetPath(const std::string& value);
    // The extensions, trimmed; an empty one raises "Empty file extension is not
    // supported" and keeps the old value.
    const std::string& KeyExt() const { return FExt[ikKey]; }
    const std::string& UserExt() const { return FExt[ikUser]; }
    const std::string& CertificateExt() const { return FExt[ikCertificate]; }
    const std::string& CRLExt() const { return FExt[ikCRL]; }
    void SetKeyExt(const std::string& value) { SetExt(ikKey, value); }
    void SetUserExt(const std::string& value) { SetExt(ikUser, value); }
    void SetCertificateExt(const std::string& value) { SetExt(ikCertificate, value); }
    void SetCRLExt(const std::string& value) { SetExt(ikCRL, value); }

    // The folder: Path, with the instance's StartupDirectory before a Path that begins
    // with "." and in place of an empty one; other relative paths stay relative.
    std::string GetFullPath() const;
    // The extension without blanks and control characters at both ends; empty raises.
    static std::string CheckExt(const std::string& ext);
    // The checked extension of an item class of the four.
    std::string GetClassExt(const THxStorageItemClass& itemClass) const;
    // The file of a named item; unsafe names raise, naming the value.
    std::string GetItemFileName(const THxStorageItem* item) const;

    // Re-enciphers every stored key and user under `newPassword`, then makes it the
    // Password. All or nothing: on any failure every file and the Password stay.
    void ChangePassword(const std::string& newPassword);

    // Path and the four extensions, each written when it differs from its default and
    // read back into its field as written (the setters' trimming and checks run at
    // use). A value read that differs drops the lists, so none is left from the old
    // place.
    void DefineStreamedProperties(TFiler& filer) override;

protected:
    void AssignTo(TPersistent* dest) const override;

    void LoadObj(THxStorageItem* item) override;
    void SaveObj(THxStorageItem* item) override;
    void DeleteObj(THxStorageItem* item) override;
    void RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) override;
    void GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) override;
    void InternalDeleteStorage() override;
    // Deletes the files under the storage lock, then invalidates the lists outside it.
    void LockedDeleteStorage() override;

    // Reads the stored item `name` of `kind` under the current Password into a fresh
    // object and writes it under `newPassword` to `tempFile`.
    void ReencryptItem(THxStorageItemKind kind, const std::string& name, const std::string& newPassword,
                       const std::string& tempFile);
    // Writes `data` to the new file open on `fd`; a test stands a failing disk in here.
    virtual void WriteFileData(int fd, const TBytes& data, const std::string& fileName);

private:
    void SetExt(THxStorageItemKind kind, const std::string& value);
    std::string FolderWithDelimiter() const;
    std::string ItemFileName(const std::string& name, const std::string& ext) const;
    // Writes the item's stored form under `password` to `fileName` through a temporary
    // file beside it.
    void WriteItemFile(THxStorageItem* item, const std::string& fileName, const std::string& password);
    // Writes `data` to a new owner-only file and flushes it.
    void WriteNewFile(const std::string& fileName, const TBytes& data);
    void CreateFolder() const;
    // A free name folder/_tmpN.obj, N empty for the first, not among `taken`.
    std::string FreeTempName(const std::string& folder, const std::vector<std::string>& taken) const;

    std::string FPassword;
    THxSymmetricAlgorithm FAlgorithm = saTripleDES_cbc;
    std::string FPath = HxFileStorageConsts::SDefaultPath;
    std::array<std::string, 4> FExt{HxFileStorageConsts::SDefaultKeyExt, HxFileStorageConsts::SDefaultUserExt,
                                    HxFileStorageConsts::SDefaultCertificateExt,
                                    HxFileStorageConsts::SDefaultCRLExt};
};

// Registers the file storage's published Algorithm (the password is not published).
void HxFileStorageInitialize();
void HxFileStorageFinalize();

} // namespace tessaly
