#include "ssh/HxSSHConnectionParameter.h"

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvBitUtils.h"

namespace tessaly {

namespace {

void Wipe(std::string& text) {
    // Over the whole capacity: a shorter value may have left older bytes behind.
    text.resize(text.capacity());
    SecureZero(text.data(), text.size());
    text.clear();
}

} // namespace

TSshConnectionParameters::TSshConnectionParameters() = default;

TSshConnectionParameters::~TSshConnectionParameters() {
    Wipe(FPassword);
}

void TSshConnectionParameters::SetPassword(const std::string& value) {
    if (&value == &FPassword)
        return;
    Wipe(FPassword);
    FPassword = value;
}

THxKey* TSshConnectionParameters::GetHostKey(THxAsymmetricAlgorithm algorithm) const {
    if (algorithm >= FHostKeys.size())
        throw EHxError(seInvalidInputArgs);
    return FHostKeys[algorithm];
}

void TSshConnectionParameters::SetHostKey(THxAsymmetricAlgorithm algorithm, THxKey* key) {
    if (algorithm >= FHostKeys.size())
        throw EHxError(seInvalidInputArgs);
    if (key != nullptr) {
        key->SetReady(true);
        if (key->GetAlgorithm() != algorithm)
            throw EHxError::CreateFmt(ErrorMessages[seBadKeyAlgorithm], seBadKeyAlgorithm, key->Name(),
                                      CipherFactory::PublicKeyAlgorithmToSSHName(algorithm));
    }
    FHostKeys[algorithm] = key;
}

void TSshConnectionParameters::SetRemoteForwardingHandlers(
    THxOnRemotePortForwardingRequest request, THxOnEstablishRemotePortForwarding establish,
    THxOnCancelRemotePortForwardingRequest cancelRequest, THxOnEstablishRemotePortForwarding cancel) {
    // A question without the handler that carries out the answer would grant a
    // forwarding nobody serves.
    if (static_cast<bool>(request) != static_cast<bool>(establish) ||
        static_cast<bool>(cancelRequest) != static_cast<bool>(cancel))
        throw EHxError(seInvalidInputArgs);
    FOnRemotePortForwardingRequest = std::move(request);
    OnEstablishRemotePortForwarding = std::move(establish);
    FOnCancelRemotePortForwardingRequest = std::move(cancelRequest);
    OnCancelRemotePortForwarding = std::move(cancel);
}

void TSshConnectionParameters::AssignTo(TPersistent* dest) const {
    auto* other = dynamic_cast<TSshConnectionParameters*>(dest);
    if (other == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    if (other == this)
        return;
    other->Random = Random;
    other->KeyExchangeAlgorithms = KeyExchangeAlgorithms;
    other->PeerRequestsEnabled = PeerRequestsEnabled;
    other->HostKeyAlgorithms = HostKeyAlgorithms;
    other->CompressionClient = CompressionClient;
    other->CompressionServer = CompressionServer;
    other->Authentication = Authentication;
    other->User = User;
    other->SetPassword(FPassword);
    other->VerifyIncomingMac = VerifyIncomingMac;
    other->WindowSize = WindowSize;
    other->MaxPacketSize = MaxPacketSize;
    other->RekeyLimit = RekeyLimit;
    other->ServerAliveCountMax = ServerAliveCountMax;
    other->ServerAliveInterval = ServerAliveInterval;
    other->OnBanner = OnBanner;
    other->OnServerKeyValidate = OnServerKeyValidate;
    other->ClientKey = ClientKey;
    other->ServerKey = ServerKey;
    other->FHostKeys = FHostKeys;
    other->ConnectionInfo = ConnectionInfo;
    other->ClientVersion = ClientVersion;
    other->ServerVersion = ServerVersion;
    other->MsgIgnoreRate = MsgIgnoreRate;
    other->LoginTimeout = LoginTimeout;
    other->LoginDeadline = LoginDeadline;
    other->AfterConnect = AfterConnect;
    other->OnDisconnect = OnDisconnect;
    other->OnError = OnError;
    other->OnAuthenticationPrompt = OnAuthenticationPrompt;
    other->OnOpenSession = OnOpenSession;
    other->OnEstablishPortForwarding = OnEstablishPortForwarding;
    other->OnEstablishSession = OnEstablishSession;
    other->OnEstablishRemotePortForwarding = OnEstablishRemotePortForwarding;
    other->OnCancelRemotePortForwarding = OnCancelRemotePortForwarding;
    other->FOnRemotePortForwardingRequest = FOnRemotePortForwardingRequest;
    other->FOnCancelRemotePortForwardingRequest = FOnCancelRemotePortForwardingRequest;
}

} // namespace tessaly
