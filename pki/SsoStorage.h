#pragma once
// The wallet storage: a key storage whose keys, certificates and revocation lists come
// from a wallet, a PKCS #12 file behind an auto-login header (THxPKCS12Processor::
// ReadSSOPassword). TSsoFileStorage reads the wallet file Path/FileName once, when the
// first of its lists is used, and names the items as a PKCS #12 import does (friendly
// names, else key0, crt0, crl0, ...). Every later change (adding, deleting, renaming)
// stays in memory: nothing is ever written back to the file.
//
// The header carries the password of the PKCS #12 file in a form anyone can undo: a
// wallet file opens without a secret of its user, so it must be guarded like a
// private key (owner-only file modes, no copies in shared places).
//
// A change of Path or FileName, SetLocation, ReadOnly, Invalidate and Clear let go of the
// wallet held, so the next use of a list reads the file named then. A failed read
// keeps no wallet; the next use reads again.
//
// Tunnel instance only. Locks: the wallet is read and handed out under the storage
// lock (the back end's GetNames).

#include <array>
#include <memory>
#include <string>

#include "pki/HxStorage.h"

namespace tessaly {

class THxPKCS12Processor;

namespace SsoStorageConsts {
constexpr const char* SDefaultPath = ".";
constexpr const char* SDefaultFileName = "cwallet.sso";
} // namespace SsoStorageConsts

class TSsoStorage : public THxStorage {
    TESSALY_CLASS(TSsoStorage, THxStorage)
public:
    explicit TSsoStorage(TComponent* owner);
    ~TSsoStorage() override;

    // Empties the four lists, reading the wallet first when none is held, and lets go
    // of the wallet; the lists stay, empty, until they are dropped.
    void Clear();
    // The lists go and so does the wallet held: the next use reads the file again.
    void Invalidate() override;
    bool WalletHeld() const;

protected:
    // Reads the wallet: sets FWallet before the PKCS #12 file is read and resets it when
    // the read fails. Runs under the storage lock.
    virtual void LoadWallet() = 0;

    void LoadObj(THxStorageItem* item) override;
    void SaveObj(THxStorageItem* item) override;
    void DeleteObj(THxStorageItem* item) override;
    void RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) override;
    void GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) override;
    void InternalDeleteStorage() override;
    // Clear, outside the storage lock: the list locks come before it.
    void LockedDeleteStorage() override;

    std::unique_ptr<THxPKCS12Processor> FWallet;

private:
    // Moves the items of the wallet into the names each kind's list takes when made.
    void DistributeWallet();
    void DropWallet();

    std::array<THxStorageNames, 4> FPending;
};

class TSsoFileStorage : public TSsoStorage {
    TESSALY_CLASS(TSsoFileStorage, TSsoStorage)
public:
    explicit TSsoFileStorage(TComponent* owner);
    ~TSsoFileStorage() override;

    const std::string& Path() const { return FPath; }
    const std::string& FileName() const { return FFileName; }
    // A value other than the current one is stored without blanks and control
    // characters at its ends; the lists and the wallet go.
    void SetPath(const std::string& value);
    void SetFileName(const std::string& value);
    // Path and FileName from one text: a folder (its last part has no extension) with
    // FileName "cwallet.sso", or a folder part (up to its last delimiter, empty when
    // there is none) and a file name. Not trimmed.
    void SetLocation(const std::string& value);
    // Path, behind the instance's start-up folder when Path begins with ".".
    std::string GetWalletFolder() const;

    // Path and FileName, each written when it differs from its default and read back
    // as written (untrimmed); a value read that differs lets go of the wallet held.
    void DefineStreamedProperties(TFiler& filer) override;

protected:
    void AssignTo(TPersistent* dest) const override;
    void LoadWallet() override;

private:
    void ChangeLocation(const std::string& path, const std::string& fileName);

    std::string FPath = SsoStorageConsts::SDefaultPath;
    std::string FFileName = SsoStorageConsts::SDefaultFileName;
};

// Registers the wallet storage classes for component streaming.
void SsoStorageInitialize();
void SsoStorageFinalize();

} // namespace tessaly
