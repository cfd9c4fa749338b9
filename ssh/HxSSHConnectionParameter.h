#pragma once
// The settings of one SSH connection: algorithm lists as texts, credentials, keys, limits,
// the random source, the connection record and the handlers the connection calls back.
// The client fills one per connect; the connection keeps its own copy (Assign). Keys,
// the random source and the connection record belong to the client: the parameters
// never free them. The password's bytes are wiped when it is replaced and when the
// object goes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto/QvRNG.h"
#include "pki/HxKey.h"
#include "runtime/RtlClasses.h"
#include "ssh/HxSSHUtils.h"

namespace tessaly {

enum THxSSHAuthentication : uint8_t { atPublicKey, atPassword, atKeyboardInteractive };

using THxBannerEvent = std::function<void(TObject* Sender, const std::string& Banner)>;
using THxServerKeyValidationEvent = std::function<void(TObject* Sender, THxKey* NewServerKey, bool& Accept)>;
using THxSSHErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;
using THxSSHNotifyEvent = std::function<void(TObject* Sender)>;

class TSshConnectionParameters : public TPersistent {
    TESSALY_CLASS(TSshConnectionParameters, TPersistent)
public:
    TSshConnectionParameters();
    ~TSshConnectionParameters() override;

    std::shared_ptr<IHxRandom> Random;
    std::string KeyExchangeAlgorithms;
    bool PeerRequestsEnabled = true;
    std::string HostKeyAlgorithms;
    std::string CompressionClient;
    std::string CompressionServer;
    THxSSHAuthentication Authentication = atPassword;
    std::string User;
    bool VerifyIncomingMac = true;
    int32_t WindowSize = 1048576;
    int32_t MaxPacketSize = 131072;
    int64_t RekeyLimit = 1073741824;
    int32_t ServerAliveCountMax = 3;
    int32_t ServerAliveInterval = 0;
    THxBannerEvent OnBanner;
    THxServerKeyValidationEvent OnServerKeyValidate;
    THxKey* ClientKey = nullptr;
    THxKey* ServerKey = nullptr;
    THxSSHConnectionInfo* ConnectionInfo = nullptr;
    std::string ClientVersion;
    std::string ServerVersion;
    int32_t MsgIgnoreRate = 0;
    THxSSHNotifyEvent AfterConnect;
    THxSSHNotifyEvent OnDisconnect;
    THxSSHErrorEvent OnError;

    const std::string& Password() const { return FPassword; }
    // The old password's bytes are wiped before the new one is kept.
    void SetPassword(const std::string& value);

    THxKey* GetHostKey(THxAsymmetricAlgorithm algorithm) const;
    // A key is made ready and must be of the algorithm ("Algorithm of key %s is not %s");
    // nil clears the entry.
    void SetHostKey(THxAsymmetricAlgorithm algorithm, THxKey* key);

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    std::string FPassword;
    std::array<THxKey*, 3> FHostKeys{};
};

} // namespace tessaly
