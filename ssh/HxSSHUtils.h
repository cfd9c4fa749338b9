#pragma once
// The records of one SSH connection, channel and SFTP session, the terminal settings of
// a pseudo-terminal request, the client identification line and the reader of size
// texts such as "1G". The records are plain data filled through the class-level
// accessors of the …Utils classes and read back directly.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pki/HxStorage.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/RtlClasses.h"
#include "ssh/HxSSHAlgorithms.h"
#include "transport/HxTCPConnection.h"

namespace tessaly {

// The base of the connection and channel records: OnDestroy runs from the destructor so
// that a list holding the item can drop it.
class TQvListItem : public TObject {
    TESSALY_CLASS(TQvListItem, TObject)
public:
    TQvListItem() = default;
    ~TQvListItem() override;
    std::function<void(TObject* Sender)> OnDestroy;
};

// One SSH connection: the lists it offers, what the key exchange agreed on, and the
// user record's texts (user texts in the record's order: UserText1, UserText2, then
// ExtData). The storages' SSH user checks fill it through IHxSSHClientInfo: the domain
// is UserText1, the home path UserText2.
class THxSSHConnectionInfo : public TQvListItem, public IHxSSHClientInfo {
    TESSALY_CLASS(THxSSHConnectionInfo, TQvListItem)
public:
    THxSSHConnectionInfo();
    ~THxSSHConnectionInfo() override;

    std::string GetUserName() const override { return User; }
    void SetDomain(const std::string& value) override { UserText1 = value; }
    void SetOSAuthentication(bool value) override { OSAuthentication = value; }
    void SetHomePath(const std::string& value) override { UserText2 = value; }
    void SetChannelPermissions(THxSSHChannelPermissions value) override { ChannelPermissions = value; }
    void SetExtData(const std::string& value) override { ExtData = value; }

    std::string ExtData;
    std::string ServerVersion;
    std::string User;
    std::string UserText1;
    bool OSAuthentication = false;
    std::string UserText2;
    THxAsymmetricAlgorithm HostKeyAlgorithm = aaDSA;
    std::string HostKeyAlgorithmName;
    THxSymmetricAlgorithm CipherClient = saAES256_ctr;
    THxSymmetricAlgorithm CipherServer = saAES256_ctr;
    THxHMACAlgorithm HMACClient = hmacSHA2_256;
    THxHMACAlgorithm HMACServer = hmacSHA2_256;
    THxCompressionAlgorithm CompressionClient = csaNone;
    THxCompressionAlgorithm CompressionServer = csaNone;
    THxSSHChannelPermissions ChannelPermissions{cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell,
                                                cpAllowSFTP};
    // The further byte field of the accessors; nothing gives it a meaning.
    uint8_t Reserved = 0;

    THxSSHCiphers& CiphersClient() { return FCiphersClient; }
    THxSSHCiphers& CiphersServer() { return FCiphersServer; }
    THxSSHHMacAlgorithms& HMACAlgorithms() { return FHMACAlgorithms; }
    // Copies of the given list's items, unless it is the record's own.
    void SetCiphersClient(const THxSSHCiphers& list);
    void SetCiphersServer(const THxSSHCiphers& list);
    void SetHMACAlgorithms(const THxSSHHMacAlgorithms& list);
    // The TCP connection under the session; made with a transport of its own on first
    // use.
    THxTCPConnection* GetTCPConnection();
    // A new connection over the given transport (not owned) in place of the current one.
    void SetTCPConnection(TQvVioTcp* vio);
    // Drops the view of the transport before the transport itself goes.
    void ClearTCPConnection() { FTCPConnection.reset(); }

private:
    std::unique_ptr<THxTCPConnection> FTCPConnection;
    THxSSHCiphers FCiphersClient;
    THxSSHCiphers FCiphersServer;
    THxSSHHMacAlgorithms FHMACAlgorithms;
};

// The kind the SSH client keeps for its whole life.
class THxSSHClientInfo : public THxSSHConnectionInfo {
    TESSALY_CLASS(THxSSHClientInfo, THxSSHConnectionInfo)
public:
    using THxSSHConnectionInfo::THxSSHConnectionInfo;
};

class THxSSHChannelInfo : public TQvListItem {
    TESSALY_CLASS(THxSSHChannelInfo, TQvListItem)
public:
    THxSSHConnectionInfo* ConnectionInfo = nullptr; // not owned
    bool Confirmed = false;
    bool RemoteForwarding = false;
    std::string DestHost;
    // -1 with an empty host: a session channel.
    int32_t DestPort = 0;
    TObject* Channel = nullptr; // the channel component, not owned
    bool Session = false;
    // The further pointer-sized and Boolean fields of the accessors.
    void* Tag = nullptr;
    bool Flag = false;
};

class THxSFTPSessionInfo : public TObject {
    TESSALY_CLASS(THxSFTPSessionInfo, TObject)
public:
    // Keeps the record (not owned) and copies its UserText2.
    explicit THxSFTPSessionInfo(THxSSHConnectionInfo* connectionInfo);
    THxSSHConnectionInfo* ConnectionInfo() const { return FConnectionInfo; }
    const std::string& UserText2() const { return FUserText2; }
    int32_t Reserved = 0;

private:
    THxSSHConnectionInfo* FConnectionInfo;
    std::string FUserText2;
};

class THxSSHConnectionInfoUtils {
public:
    THxSSHConnectionInfoUtils() = delete;
    static bool GetOSAuthentication(const THxSSHConnectionInfo& info) { return info.OSAuthentication; }
    static void SetServerVersion(THxSSHConnectionInfo& info, const std::string& value) {
        info.ServerVersion = value;
    }
    static void SetUser(THxSSHConnectionInfo& info, const std::string& value) { info.User = value; }
    static void SetUserText1(THxSSHConnectionInfo& info, const std::string& value) { info.UserText1 = value; }
    static void SetOSAuthentication(THxSSHConnectionInfo& info, bool value) { info.OSAuthentication = value; }
    static void SetUserText2(THxSSHConnectionInfo& info, const std::string& value) { info.UserText2 = value; }
    static void SetExtData(THxSSHConnectionInfo& info, const std::string& value) { info.ExtData = value; }
    static void SetChannelPermissions(THxSSHConnectionInfo& info, THxSSHChannelPermissions value) {
        info.ChannelPermissions = value;
    }
    static void SetHostKeyAlgorithmName(THxSSHConnectionInfo& info, const std::string& value) {
        info.HostKeyAlgorithmName = value;
    }
    static void SetHostKeyAlgorithm(THxSSHConnectionInfo& info, THxAsymmetricAlgorithm value) {
        info.HostKeyAlgorithm = value;
    }
    static void SetCiphersClient(THxSSHConnectionInfo& info, const THxSSHCiphers& list) {
        info.SetCiphersClient(list);
    }
    static void SetCiphersServer(THxSSHConnectionInfo& info, const THxSSHCiphers& list) {
        info.SetCiphersServer(list);
    }
    static void SetHMACAlgorithms(THxSSHConnectionInfo& info, const THxSSHHMacAlgorithms& list) {
        info.SetHMACAlgorithms(list);
    }
    static void SetCipherClient(THxSSHConnectionInfo& info, THxSymmetricAlgorithm value) {
        info.CipherClient = value;
    }
    static void SetCipherServer(THxSSHConnectionInfo& info, THxSymmetricAlgorithm value) {
        info.CipherServer = value;
    }
    static void SetHMACClient(THxSSHConnectionInfo& info, THxHMACAlgorithm value) { info.HMACClient = value; }
    static void SetHMACServer(THxSSHConnectionInfo& info, THxHMACAlgorithm value) { info.HMACServer = value; }
    static void SetCompressionClient(THxSSHConnectionInfo& info, THxCompressionAlgorithm value) {
        info.CompressionClient = value;
    }
    static void SetCompressionServer(THxSSHConnectionInfo& info, THxCompressionAlgorithm value) {
        info.CompressionServer = value;
    }
    static void SetTCPConnection(THxSSHConnectionInfo& info, TQvVioTcp* vio) { info.SetTCPConnection(vio); }
    static void SetReserved(THxSSHConnectionInfo& info, uint8_t value) { info.Reserved = value; }
};

class THxSSHChannelInfoUtils {
public:
    THxSSHChannelInfoUtils() = delete;
    static void SetConnectionInfo(THxSSHChannelInfo& info, THxSSHConnectionInfo* value) {
        info.ConnectionInfo = value;
    }
    static void SetDestHost(THxSSHChannelInfo& info, const std::string& value) { info.DestHost = value; }
    static void SetDestPort(THxSSHChannelInfo& info, int32_t value) { info.DestPort = value; }
    static void SetConfirmed(THxSSHChannelInfo& info, bool value) { info.Confirmed = value; }
    static void SetRemoteForwarding(THxSSHChannelInfo& info, bool value) { info.RemoteForwarding = value; }
    static void SetSession(THxSSHChannelInfo& info, bool value) { info.Session = value; }
    static void SetChannel(THxSSHChannelInfo& info, TObject* value) { info.Channel = value; }
    static TObject* GetChannel(const THxSSHChannelInfo& info) { return info.Channel; }
    static void* GetTag(const THxSSHChannelInfo& info) { return info.Tag; }
    static void SetTag(THxSSHChannelInfo& info, void* value) { info.Tag = value; }
    static bool GetFlag(const THxSSHChannelInfo& info) { return info.Flag; }
    static void SetFlag(THxSSHChannelInfo& info, bool value) { info.Flag = value; }
};

class THxSFTPSessionInfoUtils {
public:
    THxSFTPSessionInfoUtils() = delete;
    static void SetReserved(THxSFTPSessionInfo& info, int32_t value) { info.Reserved = value; }
};

// The terminal of a pseudo-terminal request: size in characters and in pixels, and the
// terminal type.
class THxTerminalInfo : public TPersistent {
    TESSALY_CLASS(THxTerminalInfo, TPersistent)
public:
    int32_t Cols = 80;
    int32_t Rows = 25;
    int32_t Height = 480;
    int32_t Width = 640;
    std::string TerminalType = "vt100";
    // The terminal type is streamed as a value of its own, and only when it is not the
    // default (case-sensitive); the four sizes are published fields.
    bool TerminalTypeStored() const { return TerminalType != "vt100"; }

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TSshUtils {
public:
    TSshUtils() = delete;
    // The identification line, without line end.
    static std::string SSHClientVersionString(bool ssh1 = false);
};

// The bytes a size text stands for: a number, then "G", "M" or "K" (upper case; the first
// "G", else the first "M", else the first "K"); a bare number counts in kibibytes. The
// text is cut behind the unit letter. The number is read with "." as its decimal mark
// whatever the locale, and rounded to the nearest integer, halves to even. Empty text
// gives 0; a number text that is no number, or a result outside 64 bits, raises
// EConvertError.
int64_t ParseRekeyLimit(std::string& text);

// The unit: registers the terminal settings' streamed properties.
void HxSSHUtilsInitialize();
void HxSSHUtilsFinalize();

} // namespace tessaly
