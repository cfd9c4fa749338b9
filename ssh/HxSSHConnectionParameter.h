#pragma once
// The settings of one SSH connection: algorithm lists as texts, credentials, keys, limits,
// the random source, the connection record and the handlers the connection calls back.
// The client fills one per connect; the connection keeps its own copy (Assign). Keys,
// the random source and the connection record belong to the client: the parameters
// never free them. The password's bytes are wiped when it is replaced and when the
// object goes.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/QvRNG.h"
#include "pki/HxKey.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"
#include "ssh/HxSSHUtils.h"

namespace tessaly {

enum THxSSHAuthentication : uint8_t { atPublicKey, atPassword, atKeyboardInteractive };

using THxBannerEvent = std::function<void(TObject* Sender, const std::string& Banner)>;
using THxServerKeyValidationEvent = std::function<void(TObject* Sender, THxKey* NewServerKey, bool& Accept)>;
using THxSSHErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;
using THxSSHNotifyEvent = std::function<void(TObject* Sender)>;
// Keyboard-interactive prompts; Responses starts as long as Prompts, each empty. The
// echo flag of each prompt is readable from the connection (Sender) while it runs.
using THxAuthenticationPromptEvent =
    std::function<void(TObject* Sender, const std::string& Name, const std::string& Instruction,
                       const std::vector<std::string>& Prompts, std::vector<std::string>& Responses)>;
struct TChannelRequest;
// On the receive thread: answers the server's open of a forwarded channel (accepts it,
// or sends the open-failure reply), at once or later from another thread, and so must
// not wait on a peer itself. Raising answers it with a failure at once.
using THxOnEstablishPortForwarding = std::function<void(const TChannelRequest& ChannelRequest)>;
// Raised by OnEstablishPortForwarding when it serves as many flows as it may: the server
// is told the open failed for a shortage of resources.
TESSALY_DECLARE_EXCEPTION(ESshFlowsFull, Exception)
using THxOnEstablishSession = std::function<void(const TChannelRequest& ChannelRequest)>;
using THxOnRemotePortForwardingRequest = std::function<void(
    TObject* Sender, THxSSHClientInfo* ClientInfo, const std::string& Host, int32_t Port, bool& Allow)>;
using THxOnEstablishRemotePortForwarding = std::function<void(const std::string& Host, int32_t Port)>;
using THxOnCancelRemotePortForwardingRequest =
    std::function<void(TObject* Sender, THxSSHClientInfo* ClientInfo, const std::string& Host, int32_t Port)>;
using THxOnOpenSession = std::function<void(TObject* Channel, THxTerminalInfo* TerminalInfo,
                                            const std::string& Request, const std::string& Command)>;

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
    // Seconds the whole opening (identification, first key exchange, authentication) may
    // take; 0 or below: each read waits as the transport's own time-out says.
    int32_t LoginTimeout = 0;
    // The opening's end when it is not LoginTimeout from its start (a default value:
    // none): a login tried again ends where the first attempt had to. LoginTimeout
    // still names the time-out in the error.
    std::chrono::steady_clock::time_point LoginDeadline{};
    THxSSHNotifyEvent AfterConnect;
    THxSSHNotifyEvent OnDisconnect;
    THxSSHErrorEvent OnError;
    THxAuthenticationPromptEvent OnAuthenticationPrompt;
    THxOnOpenSession OnOpenSession;
    THxOnEstablishPortForwarding OnEstablishPortForwarding;
    THxOnEstablishSession OnEstablishSession;
    THxOnEstablishRemotePortForwarding OnEstablishRemotePortForwarding;
    THxOnEstablishRemotePortForwarding OnCancelRemotePortForwarding;
    // Each of these two asks, and its partner above carries out; one set without its
    // partner is refused by SetRemoteForwardingHandlers (seInvalidInputArgs).
    const THxOnRemotePortForwardingRequest& OnRemotePortForwardingRequest() const {
        return FOnRemotePortForwardingRequest;
    }
    const THxOnCancelRemotePortForwardingRequest& OnCancelRemotePortForwardingRequest() const {
        return FOnCancelRemotePortForwardingRequest;
    }
    void SetRemoteForwardingHandlers(THxOnRemotePortForwardingRequest request,
                                     THxOnEstablishRemotePortForwarding establish,
                                     THxOnCancelRemotePortForwardingRequest cancelRequest,
                                     THxOnEstablishRemotePortForwarding cancel);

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
    THxOnRemotePortForwardingRequest FOnRemotePortForwardingRequest;
    THxOnCancelRemotePortForwardingRequest FOnCancelRemotePortForwardingRequest;
    std::array<THxKey*, 3> FHostKeys{};
};

} // namespace tessaly
