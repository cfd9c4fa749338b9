#include "ssh/HxSSHIOHandler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/HxLogger.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlThreads.h"
#include "ssh/HxSSHChannel.h"
#include "ssh/HxSSHClient.h"
#include "transport/QvVio.h"
#include "transport/QvVioSocket.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

using namespace SSHIOHandlerConsts;

namespace {

THxSSHChannel* SshHandleChannel(TObject* handle) {
    auto* channel = dynamic_cast<THxSSHChannel*>(handle);
    if (channel == nullptr)
        throw EInvalidCast("Invalid class typecast");
    return channel;
}

// Whether a comma-separated name list, as a server sends it, holds `name`.
bool NamesMethod(const std::string& list, const std::string& name) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        if (list.compare(start, end - start, name) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A host text the file storage would refuse as (part of) an item name.
bool SshHostUnfitForItemName(const std::string& host) {
    return host == "." || host == ".." || host.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}

std::string SshKeyTypeName(const TBytes& blob) {
    if (blob.size() < 4)
        return std::string();
    const size_t length =
        (size_t(blob[0]) << 24) | (size_t(blob[1]) << 16) | (size_t(blob[2]) << 8) | blob[3];
    if (length > blob.size() - 4)
        return std::string();
    return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

std::shared_ptr<THxKey> SshFindOrCreateKey(THxStorage* storage, const std::string& name) {
    std::shared_ptr<THxKeyList> keys = storage->GetKeys();
    if (std::shared_ptr<THxKey> key = keys->FindKey(name))
        return key;
    std::shared_ptr<THxKey> key = THxKey::Create(storage->Instance());
    key->SetName(name);
    return key;
}

// Puts `source` into the storage under its name: into the stored key of that name, or
// as a new item.
void SshStoreKey(THxStorage* storage, const std::string& name, const THxKey* source) {
    std::shared_ptr<THxKeyList> keys = storage->GetKeys();
    if (std::shared_ptr<THxKey> existing = keys->FindKey(name)) {
        existing->Assign(source);
        return;
    }
    std::shared_ptr<THxKey> key = THxKey::Create(storage->Instance());
    key->Assign(source);
    key->SetName(name);
    keys->Add(key);
}

std::string SshStorageFolder(THxStorage* storage) {
    if (auto* files = dynamic_cast<THxFileStorage*>(storage))
        return files->GetFullPath();
    return "memory";
}

} // namespace

TSSHIOHandler::TSSHIOHandler(TComponent* owner) : TQvIOHandler(owner) {}

std::string TSSHIOHandler::GetProtocolName() {
    return SProtocolName;
}

std::string TSSHIOHandler::ClientKeyItemName(const std::string& fileName) {
    std::string name = fileName;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name + SKeyNameSuffix;
}

std::string TSSHIOHandler::ServerKeyItemName(const std::string& hostName) {
    return hostName.empty() ? std::string(SServerKeyNameWithoutHost) : hostName + SKeyNameSuffix;
}

void TSSHIOHandler::ImportKeyFromFile(THxKey* key, int32_t attempts, const std::string& fileName,
                                      const std::string& password) {
    for (int32_t attempt = 1;; ++attempt) {
        try {
            key->ImportFromFile(fileName, password);
            return;
        } catch (const EHxError& e) {
            // A file still being written may not read yet; a passphrase that does not
            // open it never will.
            if (attempt >= attempts || THxKey::IsPassphraseError(e))
                throw;
        } catch (const Exception&) {
            if (attempt >= attempts)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(KeyFileRetryMs));
    }
}

std::string TSSHIOHandler::KeyDescription(THxKey* key) {
    const TBytes blob = key->ExportSSHPublicKeyBlob();
    const TBytes base64 = TBase64::Encode(key->GetFingerprint(haSHA2_256));
    std::string text(base64.begin(), base64.end());
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return SshKeyTypeName(blob) + " SHA256:" + text;
}

void TSSHIOHandler::LoadKeys(THxSSHClient* client, THxStorage* sessionKeys, THxStorage* hostKeys,
                             const TSSHOptions& options) {
    if (!options.ServerKey().empty()) {
        const std::string name = ServerKeyItemName(options.Hostname());
        std::shared_ptr<THxKey> key = THxKey::Create(sessionKeys->Instance());
        ImportKeyFromFile(key.get(), KeyFileAttempts, options.ServerKey(), std::string());
        key->SetName(name);
        sessionKeys->GetKeys()->Add(key);
        // The folder keeps the given key as the host's from now on, as a key first seen
        // would be kept.
        SshStoreKey(hostKeys, name, key.get());
        client->SetHostKeyName(name);
    }
    if (!options.ClientKey().empty()) {
        // Held by the memory storage alone: a private key never reaches the folder.
        const std::string name = ClientKeyItemName(options.ClientKey());
        std::shared_ptr<THxKey> key = SshFindOrCreateKey(sessionKeys, name);
        ImportKeyFromFile(key.get(), KeyFileAttempts, options.ClientKey(), options.ClientKeyPassword());
        if (!key->StorageList())
            sessionKeys->GetKeys()->Add(key);
        client->SetPrivateKeyName(name);
    }
}

void TSSHIOHandler::DoServerKeyValidate(THxSSHClient* client, THxStorage* hostKeys, bool trustOnFirstUse,
                                        THxKey* newServerKey, bool& accept) {
    const std::string host = client->HostName();
    if (!client->HostKeyName().empty()) {
        // The client found the key unequal to the server key file's: say which two.
        std::shared_ptr<THxKey> pinned = client->KeyStorage() != nullptr
                                             ? client->KeyStorage()->GetKeys()->FindKey(client->HostKeyName())
                                             : nullptr;
        if (pinned)
            throw EHxError::CreateFmt(SHostKeyNotThePinned, seHostKeyNotVerifed, host,
                                      KeyDescription(newServerKey), KeyDescription(pinned.get()));
        return;
    }
    const std::string name = host + SKeyNameSuffix;
    std::shared_ptr<THxKey> stored = hostKeys->GetKeys()->FindKey(name);
    if (stored) {
        accept = stored->IsEqual(newServerKey);
        if (!accept)
            throw EHxError::CreateFmt(SHostKeyChanged, seHostKeyNotVerifed, host,
                                      KeyDescription(newServerKey), KeyDescription(stored.get()));
        return;
    }
    const std::string description = KeyDescription(newServerKey);
    if (!trustOnFirstUse)
        throw EHxError::CreateFmt(SHostKeyNotPinned, seHostKeyNotVerifed, host, description);
    SshStoreKey(hostKeys, name, newServerKey);
    Log::Message1Fmt(DefaultLogger(), SHostKeyStored, host, description, SshStorageFolder(hostKeys));
    accept = true;
}

void TSSHIOHandler::DoAuthenticationPrompt(THxSSHClient* client, const std::vector<std::string>& prompts,
                                           std::vector<std::string>& responses) {
    (void)prompts;
    if (responses.empty())
        return;
    const std::vector<bool>& echoes = client->PromptEchoes();
    // A prompt whose answer the server would show on screen is no password prompt.
    if (echoes.empty() || echoes[0])
        return;
    responses[0] = client->Password();
}

std::unique_ptr<TObject> TSSHIOHandler::Connect(const std::string& hostname, int32_t port,
                                                const THttpOptions* httpOptions,
                                                const TProxyOptions* proxyOptions, const TSSLOptions*,
                                                const TSSHOptions* sshOptions, TIPVersion) {
    const TSSHOptions options = sshOptions != nullptr ? *sshOptions : TSSHOptions();
    // Owned by the handler (a component's owner frees it) once connected; until then
    // by this function, whose failure frees it. Both storages belong to the client.
    auto client = std::make_unique<THxSSHClient>(this);
    auto* sessionKeys = new THxMemoryStorage(client.get(), TunnelInstance());
    THxStorage* hostKeys = nullptr;
    bool trustOnFirstUse = true;
    const auto makeFileStorage = [&] {
        auto* files = new THxFileStorage(client.get(), TunnelInstance());
        if (!options.Path().empty())
            files->SetPath(options.Path());
        return files;
    };
    hostKeys = makeFileStorage();
    if (SshHostUnfitForItemName(options.Hostname()))
        throw Exception(FormatArgs, SBadSSHHostName, options.Hostname());
    try {
        LoadKeys(client.get(), sessionKeys, hostKeys, options);
    } catch (const EFCreateError&) {
        if (!options.Path().empty())
            throw;
        // The default folder cannot be written: the host keys of this connection live
        // in memory, which trusts only a key that a server key file gives.
        delete hostKeys;
        sessionKeys->GetKeys()->Clear();
        hostKeys = new THxMemoryStorage(client.get(), TunnelInstance());
        trustOnFirstUse = false;
        client->SetHostKeyName(std::string());
        client->SetPrivateKeyName(std::string());
        LoadKeys(client.get(), sessionKeys, hostKeys, options);
    }
    client->SetKeyStorage(sessionKeys);
    // The client's lists as they are: no CBC cipher, no DSA host key and no SHA-1
    // signature is offered to a database's server unasked.
    if (client->HostKeyName().empty()) {
        // A key kept for the host from an earlier connection: its type is offered first.
        if (std::shared_ptr<THxKey> stored =
                hostKeys->GetKeys()->FindKey(ServerKeyItemName(options.Hostname())))
            client->SetPreferredHostKeyType(THxSSHClient::HostKeyType(stored.get()));
    }
    client->SetHostName(options.Hostname());
    client->SetPort(options.Port());
    client->SetUser(options.Username());
    client->SetPassword(options.Password());
    // The connection's time-out bounds the whole SSH login (and the channel's open), as
    // it bounds a direct connection's.
    if (ConnectTimeout() > 0)
        client->SetTimeout(ConnectTimeout());
    if (httpOptions != nullptr)
        client->HttpOptions().Assign(httpOptions);
    if (proxyOptions != nullptr)
        client->ProxyOptions().Assign(proxyOptions);
    THxSSHClient* self = client.get();
    const bool defaultFolder = options.Path().empty();
    client->OnServerKeyValidate = [self, hostKeys, trustOnFirstUse, defaultFolder](TObject*, THxKey* key,
                                                                                   bool& accept) {
        try {
            DoServerKeyValidate(self, hostKeys, trustOnFirstUse, key, accept);
        } catch (const EFCreateError&) {
            // The default folder cannot keep the key: as with the memory storage, only a
            // server key file could have vouched for it.
            if (!defaultFolder)
                throw;
            throw EHxError::CreateFmt(SHostKeyNotPinned, seHostKeyNotVerifed, self->HostName(),
                                      KeyDescription(key));
        }
    };
    client->OnAuthenticationPrompt =
        [self](TObject*, const std::string&, const std::string&, const std::vector<std::string>& prompts,
               std::vector<std::string>& responses) { DoAuthenticationPrompt(self, prompts, responses); };
    client->SetAuthentication(options.ClientKey().empty() ? atPassword : atPublicKey);
    using TClock = std::chrono::steady_clock;
    const auto started = TClock::now();
    // A password the server refuses is offered once more through keyboard-interactive,
    // on a new session: both logins (and the channel's open) are one connect, so the
    // second ends where the first had to. A connect that is itself a step of a bounded
    // whole (a routed database login) ends by that whole's deadline when it is sooner.
    TClock::time_point deadline{};
    if (client->Timeout() > 0)
        deadline = started + std::chrono::seconds(client->Timeout());
    if (const uint64_t outer = ConnectDeadline(); outer != 0) {
        const uint64_t nowMs = GetMonotonicTickCount64();
        const auto end = started + std::chrono::milliseconds(outer > nowMs ? outer - nowMs : 0);
        if (deadline == TClock::time_point{} || end < deadline)
            deadline = end;
    }
    client->SetConnectDeadline(deadline);
    try {
        client->Connect();
    } catch (const EHxError& e) {
        // Only a server that named keyboard-interactive among the methods left is asked
        // by it: another connection to one that did not would fail the same way, one
        // more failed login in its records.
        if (e.ErrorCode() != seAuthenticationFailed || client->Authentication() != atPassword ||
            (deadline != TClock::time_point{} && TClock::now() >= deadline) ||
            !NamesMethod(client->RefusedLoginMethods(), "keyboard-interactive"))
            throw;
        client->SetAuthentication(atKeyboardInteractive);
        client->Connect();
    }
    client->SetConnectDeadline(TClock::time_point{});
    auto channel = std::make_unique<THxSSHChannel>(nullptr);
    channel->SetDirect(true);
    channel->SetClient(client.get());
    channel->SetDestHost(hostname);
    channel->SetDestPort(port);
    channel->SetTimeout(client->Timeout());
    if (deadline != TClock::time_point{}) {
        // The login and the channel's open are one connect, bounded by one time-out: the
        // open waits only what the login left of it.
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        channel->SetOpenTimeoutMs(static_cast<int32_t>(std::clamp<int64_t>(left, 0, NoLimitTimeout)));
    }
    try {
        channel->Connect();
    } catch (...) {
        // The channel leaves the client before the client goes.
        channel.reset();
        throw;
    }
    // Disconnect frees the client sooner. Freeing a client detaches its channels, so the
    // handle may outlive it.
    client.release();
    return channel;
}

void TSSHIOHandler::Disconnect(TObject* handle) {
    THxSSHChannel* channel = SshHandleChannel(handle);
    THxSSHClient* client = channel->Client();
    // The channel's CLOSE, the session's DISCONNECT and the transport's own goodbye (an
    // HTTP tunnel's close request) share one short limit: over a tunnel every write
    // waits for the script's answer, and a close must not wait out a read time-out on
    // one that stopped answering. A nearer limit (a broken connection's: none) holds.
    const TWriteDeadlineScope limit(GetMonotonicTickCount64() + CloseSendLimitMs);
    channel->SetConnected(false);
    delete client;
}

namespace {

template <class TCall> int32_t SshChannelCall(TObject* handle, TCall call) {
    THxSSHChannel* channel = SshHandleChannel(handle);
    try {
        return call(channel);
    } catch (const EHxError& e) {
        // The session failed under the channel: to the transport above this is a broken
        // connection, with the session's own words.
        TSsh2Channel* inner = THxSSHChannelUtils::GetChannel(channel);
        if (inner == nullptr || inner->Failure().empty())
            throw;
        throw SocketException::CreateWithCode(e.Message(), ECONNABORTED);
    }
}

} // namespace

int32_t TSSHIOHandler::ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) {
    const int32_t n =
        SshChannelCall(handle, [&](THxSSHChannel* c) { return c->ReadNoWait(buffer + offset, count); });
    // The channel reads 0 both at its end and at its time-out; a time-out goes up as the
    // TCP transport reports one, so the layers above do not take it for a close.
    if (n <= 0 && count > 0 && !ReadEnded(handle))
        throw SocketException::CreateWithCode(Format(QvVioTcpConsts::SErrorOnDataReading,
                                                     SocketErrorText(EAGAIN), int32_t(EAGAIN),
                                                     int32_t(EAGAIN)),
                                              EAGAIN);
    return n;
}

int32_t TSSHIOHandler::Read(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) {
    return SshChannelCall(handle, [&](THxSSHChannel* c) { return c->Read(buffer + offset, count); });
}

int32_t TSSHIOHandler::Write(TObject* handle, const uint8_t* buffer, int32_t offset, int32_t count) {
    return SshChannelCall(handle, [&](THxSSHChannel* c) { return c->Write(buffer + offset, count); });
}

bool TSSHIOHandler::WaitForData(TObject* handle, int32_t timeoutMs) {
    THxSSHChannel* channel = SshHandleChannel(handle);
    return THxSSHChannelUtils::WaitForData(channel, 1, timeoutMs == -1 ? NoLimitTimeout : timeoutMs);
}

int32_t TSSHIOHandler::GetTimeout(TObject* handle) {
    const int32_t seconds = SshHandleChannel(handle)->Timeout();
    return seconds == NoLimitTimeout ? 0 : seconds;
}

void TSSHIOHandler::SetTimeout(TObject* handle, int32_t value) {
    SshHandleChannel(handle)->SetTimeout(value == 0 ? NoLimitTimeout : value);
}

bool TSSHIOHandler::ReadEnded(TObject* handle) {
    TSsh2Channel* channel = THxSSHChannelUtils::GetChannel(SshHandleChannel(handle));
    return channel == nullptr || channel->GetClosed();
}

void TSSHIOHandler::Shutdown(TObject* handle) {
    // The channel's CLOSE goes only as far as it fits at once: a shutdown ends a stream
    // given up, and over an HTTP tunnel a write would wait for the script's answer.
    const TWriteDeadlineScope limit(GetMonotonicTickCount64());
    if (TSsh2Channel* channel = THxSSHChannelUtils::GetChannel(SshHandleChannel(handle)))
        channel->Close();
}

} // namespace tessaly
