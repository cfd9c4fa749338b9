#include "tls/HxLayers.h"

#include <algorithm>
#include <cstring>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCipher.h"
#include "pki/HxCertificate.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"
#include "tls/HxTLSCertificateChain.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

using namespace HxLayersConsts;

namespace {

void PutUInt64(uint8_t* p, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// The alerts that go out as warnings although the session ends after them. A refused
// certificate is not among them: the handshake ends there, and a peer may take a
// warning as leave to carry on.
bool IsWarningAlert(THxAlertDescription description) {
    switch (description) {
    case adUserCanceled:
    case adNoRenegotiation:
        return true;
    default:
        return false;
    }
}

// Hash compression blocks of an HMAC's inner hash over `length` bytes of message: the
// padded key's block, the message, and the final padding with its length field (8
// bytes for 64-byte blocks, 16 for 128-byte ones).
int64_t InnerHashBlocks(int64_t length, int32_t blockSize) {
    const int32_t lengthField = blockSize >= 128 ? 16 : 8;
    return (blockSize + length + 1 + lengthField + blockSize - 1) / blockSize;
}

} // namespace

// ---- THandshakeLayer

THandshakeLayer::THandshakeLayer(TRecordLayer* recordLayer, THxSecurityOptions* options)
    : FRecordLayer(recordLayer), FOptions(options), FProtocol(spSsl3) {
    if (recordLayer == nullptr || options == nullptr)
        throw EHxError(seInvalidInputArgs);
    FRandom = recordLayer->RandomSource();
    if (!FRandom)
        throw EHxError(seInternalError);
    FReassemblyBuffer = std::make_shared<TBytes>(InitialReassemblySize);
    FRandoms.assign(RandomsSize, 0);
    FSessionInfo.SetCipherAlgorithm(caNone);
    FOptions->CapSessionTicketLifetime();
    if (FOptions->SessionInfo != nullptr && FOptions->SessionInfo->Resumable())
        FSessionInfo.Assign(FOptions->SessionInfo);
    FProtocol = THxSSLVersionHelper::GetMinProtocol(FOptions->Protocols);
    SetProtocolService(THandshakeLayer::CreateProtocolService(FProtocol, nullptr));
}

THandshakeLayer::~THandshakeLayer() {
    ReleaseTranscript();
    THandshakeLayer::ClearHandshakeState();
}

std::unique_ptr<THandshakeProtocolService>
THandshakeLayer::CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService* from) {
    // No object of this set speaks TLS 1.3: a layer that negotiates it overrides this.
    if (protocol == spTls13)
        return nullptr;
    if (from != nullptr)
        return CreateHandshakeProtocolFrom(protocol, from, FOptions->ConnectionEnd);
    return CreateHandshakeProtocol(protocol, this, FOptions->ConnectionEnd);
}

THxSSLProtocol THandshakeLayer::GetProtocol() const {
    return FProtocol;
}

void THandshakeLayer::SetProtocol(THxSSLProtocol value) {
    FProtocol = value;
    SetProtocolService(CreateProtocolService(value, FProtocolService.get()));
}

void THandshakeLayer::SetProtocolService(std::unique_ptr<THandshakeProtocolService> service) {
    FProtocolService = std::move(service);
    if (FProtocolService)
        FProtocol = FProtocolService->GetProtocol();
    FSessionInfo.SetProtocol(FProtocol);
}

void THandshakeLayer::SetExtendedMasterSecret(bool value) {
    FExtendedMasterSecret = value;
    if (FProtocolService)
        FProtocolService->SetExtendedMasterSecret(value);
}

void THandshakeLayer::SetProtocolVersion(THxSSLProtocol protocol) {
    if (FParametersFixed) {
        if (protocol != GetProtocol())
            SendAlertAndFail(adProtocolVersion, seNotAgreeOnProtocol);
        return;
    }
    if (!FOptions->Protocols.Has(protocol))
        SendAlertAndFail(adProtocolVersion, seNotAgreeOnProtocol);
    if (protocol != GetProtocol())
        SetProtocol(protocol);
}

void THandshakeLayer::SetHandshaking(bool value) {
    if (value == FHandshaking)
        return;
    FHandshaking = value;
    if (value) {
        // A handshake begun after the first (a renegotiation, at either end) ends within
        // the time-out from its start as the first one does: it runs inside the owner's
        // reads, whose bounds are the reads' and not the handshake's.
        FRecordLayer->StartHandshakeDeadline(FOptions->Timeout);
        FRecordLayer->HandshakeDoneEvent().ResetEvent();
    } else {
        FRecordLayer->ClearHandshakeDeadline();
        FRecordLayer->HandshakeDoneEvent().SetEvent();
    }
}

THxHandshakeType THandshakeLayer::LastMessageType() const {
    TLockGuard guard(FStateLock);
    return FLastMessageType;
}

void THandshakeLayer::SetLastMessageType(THxHandshakeType value) {
    TLockGuard guard(FStateLock);
    FLastMessageType = value;
}

THxCertificate* THandshakeLayer::GetLocalCertificate() const {
    return FLocalCertificates.empty() ? nullptr : FLocalCertificates.front().get();
}

bool THandshakeLayer::PostHandshakeAuthOffered() const {
    return GetProtocol() == spTls13 && FOptions->ClientHelloExtensions != nullptr &&
           FOptions->ClientHelloExtensions->Find<TTLSPostHandshakeAuthExtension>() != nullptr;
}

std::string THandshakeLayer::GetServerName() const {
    if (FOptions->ClientHelloExtensions == nullptr)
        return {};
    const auto* names = FOptions->ClientHelloExtensions->Find<TTLSServerNameExtension>();
    if (names == nullptr || names->ServerNames.empty())
        return {};
    return names->ServerNames.back();
}

void THandshakeLayer::GetTimeBytes(TBytes& output) {
    if (output.size() < 4)
        output.resize(4);
    const uint32_t now = GetLocalUnixTime();
    output[0] = static_cast<uint8_t>(now >> 24);
    output[1] = static_cast<uint8_t>(now >> 16);
    output[2] = static_cast<uint8_t>(now >> 8);
    output[3] = static_cast<uint8_t>(now);
}

void THandshakeLayer::InitHandshake() {
    FChangeCipherSpecSent = false;
    FAbbreviated = false;
}

void THandshakeLayer::ClearHandshakeState() {
    SecureZero(FRandoms);
    FPendingCipherSuite.reset();
}

void THandshakeLayer::ReleaseTranscript() {
    if (FProtocolService)
        FProtocolService->ReleaseTranscript();
}

THandshakeProtocolService& THandshakeLayer::RequireProtocol() const {
    if (!FProtocolService)
        throw EHxError(seInternalError);
    return *FProtocolService;
}

// ---- alerts

void THandshakeLayer::SendAlert(THxAlertLevel level, THxAlertDescription description) {
    const uint8_t alert[2] = {AlertLevelCodes[level], THxLayersHelper::AlertDescriptionToCode(description)};
    FRecordLayer->SendMessage(alert, 2, ctAlert);
}

void THandshakeLayer::SendAlertAndFail(THxAlertDescription description, THxErrorCode code) {
    // TLS 1.3 lets only close_notify and user_canceled be warnings; every complaint
    // there ends the session at fatal level.
    const bool warning =
        GetProtocol() == spTls13 ? description == adUserCanceled : IsWarningAlert(description);
    SendAlert(warning ? alWarning : alFatal, description);
    throw EHxAlertError(code);
}

void THandshakeLayer::SendAlertAndFail(THxAlertDescription description, const EHxError& cause) {
    try {
        SendAlertAndFail(description, cause.ErrorCode());
    } catch (const EHxAlertError&) {
        throw EHxAlertError::CreateFmt("%s", cause.ErrorCode(), cause.Message());
    }
}

THxSSLStatus THandshakeLayer::ProcessAlert(TRecordMessage& message) {
    if (message.PlainLength != 2)
        SendAlertAndFail(adDecodeError, seInvalidMessage);
    const uint8_t* alert = message.Fragment->data() + message.ReadOffset;
    if (alert[0] == AlertLevelCodes[alFatal])
        throw EHxError::CreateFmt(HxConsts::SFailureAlert, seFailureAlert, static_cast<int>(alert[1]));
    if (alert[1] != AlertDescriptionCodes[adCloseNotify])
        return ssOK;
    {
        TLockGuard guard(FStateLock);
        if (FLastMessageType == htShuttdownSent || FLastMessageType == htShuttedDown) {
            FLastMessageType = htShuttedDown;
            return ssShuttedDown;
        }
        FLastMessageType = htShuttdownRecv;
    }
    // The answer is sent outside the state lock: an application's Shutdown takes the
    // write lock first and the state lock second, so holding the state lock into the
    // send would invert that order. Shutdown decides again under the lock, so the
    // close_notify still goes out once.
    Shutdown();
    return ssShuttedDown;
}

void THandshakeLayer::Shutdown() {
    {
        TLockGuard guard(FStateLock);
        if (FLastMessageType == htShuttdownSent || FLastMessageType == htShuttedDown)
            return;
        FLastMessageType = FLastMessageType == htShuttdownRecv ? htShuttedDown : htShuttdownSent;
    }
    SendAlert(alWarning, adCloseNotify);
}

// ---- handshake records

THxSSLStatus THandshakeLayer::ProcessHandshakeRecord(TRecordMessage& record) {
    if (record.PlainLength <= 0)
        SendAlertAndFail(adDecodeError, seInvalidMessage);
    TWriteLockGuard lock(FRecordLayer);
    const int32_t pending = FReassemblyLength;
    TSharedBytes data;
    int32_t position;
    int32_t end;
    if (pending <= 0) {
        // The common case: whole messages parsed where the record's content lies.
        data = record.Fragment;
        position = record.ReadOffset;
        end = position + record.PlainLength;
    } else {
        const size_t needed = static_cast<size_t>(pending) + static_cast<size_t>(record.PlainLength);
        if (FReassemblyBuffer->size() < needed)
            FReassemblyBuffer->resize(needed);
        std::memcpy(FReassemblyBuffer->data() + pending, record.Fragment->data() + record.ReadOffset,
                    static_cast<size_t>(record.PlainLength));
        FReassemblyLength += record.PlainLength;
        data = FReassemblyBuffer;
        position = 0;
        end = FReassemblyLength;
    }
    while (end - position >= THandshakeMessage::HeaderSize) {
        const uint8_t* header = data->data() + position;
        const int32_t length = header[1] << 16 | header[2] << 8 | header[3];
        // Refused on its header, before any of it is kept: otherwise a peer could have
        // up to 16 MiB buffered per connection for a message that never ends.
        if (length > MaxHandshakeMessageLength)
            SendAlertAndFail(adDecodeError, seInvalidMessage);
        if (length > end - position - THandshakeMessage::HeaderSize)
            break;
        Dispatch(data, position, position + THandshakeMessage::HeaderSize + length == end);
        position += THandshakeMessage::HeaderSize + length;
    }
    const int32_t rest = end - position;
    if (rest > 0) {
        if (FReassemblyBuffer->size() < static_cast<size_t>(rest))
            FReassemblyBuffer->resize(static_cast<size_t>(rest));
        // The ranges overlap when the parse ran in the reassembly buffer itself.
        std::memmove(FReassemblyBuffer->data(), data->data() + position, static_cast<size_t>(rest));
    }
    FReassemblyLength = rest;
    return ssOK;
}

void THandshakeLayer::Dispatch(const TSharedBytes& data, int32_t position, bool last) {
    std::unique_ptr<THandshakeMessage> message = THandshakeMessage::CreateFromBuffer(data, position);
    const THxHandshakeType type = message->MessageType();
    const int32_t length = THandshakeMessage::HeaderSize + message->BodyLength();
    // A message may come in any number of records, and share one with others, as long as
    // every byte of it is under one set of keys: the bytes after a message that changes
    // the receiving keys were protected with the old ones, so they are refused.
    const uint32_t epoch = FRecordLayer->ReadKeyEpoch();
    // A message may start expensive work (a chain to validate, a signature, the key
    // exchange): none starts once the handshake's time is up.
    FRecordLayer->CheckHandshakeDeadline();
    try {
        ProcessMessage(*message);
    } catch (const EHxAlertError&) {
        throw;
    } catch (const EHxError& e) {
        // A read past the end of a message, or octets left over where its reader wants
        // none, is a message that does not decode, whichever message it is: the peer
        // hears decode_error, not silence.
        if (e.ErrorCode() == seInvalidMessage)
            SendAlertAndFail(adDecodeError, e);
        throw;
    }
    SetLastMessageType(type);
    // The message whole, header included, straight from the bytes it arrived in: the
    // derived layer may have left the view's read window narrowed.
    // A TLS 1.3 NewSessionTicket comes after the handshake and belongs to no transcript
    // (a post-handshake CertificateRequest's Finished covers the handshake's messages).
    const bool postHandshakeTicket = type == htNewSessionTicket && GetProtocol() == spTls13;
    if (type != htHelloRequest && type != htKeyUpdate && !postHandshakeTicket && FProtocolService)
        FProtocolService->AppendToTranscript(*data, position, length);
    AfterMessage(type);
    if (!last && FRecordLayer->ReadKeyEpoch() != epoch)
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
}

void THandshakeLayer::ProcessMessage(THandshakeMessage&) {
    SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
}

// ---- ChangeCipherSpec and keys

void THandshakeLayer::MakePendingCipherSuite() {
    if (FPendingCipherSuite)
        return;
    THandshakeProtocolService& protocol = RequireProtocol();
    FPendingCipherSuite = protocol.CreateCipherSuite(TCipherSuites::Info(FSessionInfo.CipherAlgorithm()),
                                                     static_cast<int32_t>(cpBoth));
    // Once per handshake below TLS 1.3, full or resumed: the master secret is final.
    protocol.WriteKeyLog("CLIENT_RANDOM", protocol.MasterSecret());
}

THxSSLStatus THandshakeLayer::ProcessChangeCipherSpec(TRecordMessage& message) {
    // The one byte 1 and nothing else: a longer record (several of them in one among
    // others) or another value is out of place rather than undecodable (RFC 8446 5).
    if (message.PlainLength != 1 || (*message.Fragment)[static_cast<size_t>(message.ReadOffset)] != 1)
        SendAlertAndFail(adUnexpectedMessage, seInvalidMessage);
    // A handshake message cut by it would have its bytes under two sets of keys (and a
    // TLS 1.3 peer may put nothing between the records of one message).
    if (FReassemblyLength > 0)
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    const THxHandshakeType last = LastMessageType();
    if (GetProtocol() == spTls13) {
        // The compatibility record a peer may send around its first flight, once.
        if ((last == htClientHello || last == htServerHello) && !FPeerCompatibilityRecordSeen) {
            FPeerCompatibilityRecordSeen = true;
            return ssMessageIncomplete;
        }
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    }
    bool expected;
    if (FOptions->ConnectionEnd == ceClient) {
        expected =
            last == htNewSessionTicket || (FAbbreviated ? last == htServerHello : last == htServerHelloDone);
    } else if (FAbbreviated) {
        expected = last == htClientHello;
    } else {
        expected = last == (FPeerCertificate ? htCertificateVerify : htClientKeyExchange);
    }
    if (!expected)
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    MakePendingCipherSuite();
    FRecordLayer->SetReadCipher(std::move(FPendingCipherSuite->RemoteCipher), FPendingCipherSuite->RemoteIV,
                                std::move(FPendingCipherSuite->RemoteMAC));
    SecureZero(FPendingCipherSuite->RemoteIV);
    SetLastMessageType(htChangeCipherSpec);
    return ssMessageIncomplete;
}

void THandshakeLayer::SendChangeCipherSpec() {
    if (FChangeCipherSpecSent)
        return;
    const uint8_t body = 1;
    FRecordLayer->SendMessage(&body, 1, ctChangeCipherSpec);
    FChangeCipherSpecSent = true;
    if (GetProtocol() == spTls13)
        return;
    MakePendingCipherSuite();
    FRecordLayer->SetWriteCipher(std::move(FPendingCipherSuite->LocalCipher), FPendingCipherSuite->LocalIV,
                                 std::move(FPendingCipherSuite->LocalMAC));
    SecureZero(FPendingCipherSuite->LocalIV);
}

void THandshakeLayer::ApplyKeys(TCipherPart part) {
    std::unique_ptr<TCipherSuite> suite = RequireProtocol().CreateCipherSuite(
        TCipherSuites::Info(FSessionInfo.CipherAlgorithm()), static_cast<int32_t>(part));
    if (part == cpLocal || part == cpBoth)
        FRecordLayer->SetWriteCipher(std::move(suite->LocalCipher), suite->LocalIV,
                                     std::move(suite->LocalMAC));
    if (part == cpRemote || part == cpBoth)
        FRecordLayer->SetReadCipher(std::move(suite->RemoteCipher), suite->RemoteIV,
                                    std::move(suite->RemoteMAC));
}

// ---- messages both ends send

void THandshakeLayer::SendCertificate(const THxCertificateArray* certificates) {
    THandshakeProtocolService& protocol = RequireProtocol();
    FOutMessage.Init(htCertificate);
    protocol.WriteCertificate(FOutMessage, certificates);
    FOutMessage.WriteHeader();
    protocol.AddHandshakeMessage(FOutMessage);
    FRecordLayer->SendHandshakeMessage(FOutMessage);
}

void THandshakeLayer::SendCertificateVerify(THxCertificate* certificate) {
    THandshakeProtocolService& protocol = RequireProtocol();
    FOutMessage.Init(htCertificateVerify);
    protocol.WriteCertificateVerify(FOutMessage, certificate);
    FOutMessage.WriteHeader();
    protocol.AddHandshakeMessage(FOutMessage);
    FRecordLayer->SendHandshakeMessage(FOutMessage);
}

void THandshakeLayer::SendFinished() {
    THandshakeProtocolService& protocol = RequireProtocol();
    FOutMessage.Init(htFinished);
    protocol.WriteFinished(FOutMessage);
    FOutMessage.WriteHeader();
    // Kept for the renegotiation_info of a later handshake on this connection.
    const bool client = FOptions->ConnectionEnd == ceClient;
    TTLSHelloExtensions* extensions =
        client ? FOptions->ClientHelloExtensions : FOptions->ServerHelloExtensions;
    if (extensions != nullptr) {
        if (auto* renegotiation = extensions->Find<TTLSRenegotiationIndicationExtension>()) {
            if (client)
                renegotiation->SetClientVerifyData(FOutMessage.Data(), FOutMessage.BodyOffset(),
                                                   FOutMessage.BodyLength());
            else
                renegotiation->SetServerVerifyData(FOutMessage.Data(), FOutMessage.BodyOffset(),
                                                   FOutMessage.BodyLength());
        }
    }
    protocol.AddHandshakeMessage(FOutMessage);
    FRecordLayer->SendHandshakeMessage(FOutMessage);
    FOwnFinishedSent = true;
    FChangeCipherSpecSent = false;
}

void THandshakeLayer::SendKeyUpdate(THxKeyUpdateRequest request) {
    // The KeyUpdate and the new keys behind it form one step for every other sender: a
    // record written between them would go out under the old keys after the KeyUpdate.
    // Answers to the peer come with the handshake record's lock already; the update
    // asked for at the read-key limit comes from the reading thread without it.
    TWriteLockGuard lock(FRecordLayer);
    THandshakeProtocolService& protocol = RequireProtocol();
    FOutMessage.Init(htKeyUpdate);
    FOutMessage.WriteUInt8(request == kurUpdateRequested ? 1 : 0);
    FOutMessage.WriteHeader();
    // The KeyUpdate itself goes out under the old keys.
    FRecordLayer->SendHandshakeMessage(FOutMessage);
    if (FOptions->ConnectionEnd == ceClient)
        protocol.UpdateClientTrafficSecret();
    else
        protocol.UpdateServerTrafficSecret();
    ApplyKeys(cpLocal);
}

// ---- received messages

void THandshakeLayer::ProcessCertificate(THandshakeMessage& message) {
    FPeerCertificate.reset();
    THxCertificateArray certificates;
    RequireProtocol().ReadCertificate(message, certificates);
    if (certificates.empty()) {
        if (FOptions->ConnectionEnd == ceClient)
            SendAlertAndFail(adDecodeError, sePeerCertificateNotReceived);
        if (FOptions->OnRemoteCertificateValidation) {
            THxCertificateStatusSet status;
            FOptions->OnRemoteCertificateValidation(this, nullptr, certificates, status);
            if (!status.Empty())
                SendAlertAndFail(adBadCertificate, seCertificateNotValid);
        }
        return;
    }
    FPeerCertificate = certificates.front();
    FSessionInfo.SetRemoteCertificate(FPeerCertificate.get());
    // A key of a kind or on a curve this side cannot read makes the certificate
    // unusable: the peer hears bad_certificate rather than nothing.
    std::shared_ptr<THxKey> key;
    try {
        key = FPeerCertificate->GetKey();
    } catch (const Exception&) {
        SendAlertAndFail(adBadCertificate, CertificateStatusErrors[csUnusableCertificate]);
    }
    // So does a key past the sizes any signer uses, before anything computes with it.
    if (!key->GetIsWithinBounds())
        SendAlertAndFail(adBadCertificate, CertificateStatusErrors[csUnusableCertificate]);
    if (key->GetAlgorithm() == aaDSA)
        SendAlertAndFail(adHandshakeFailure, seInvalidPublicKeyAlgorithm);
    if (key->GetAlgorithm() == aaRSA && key->GetBitCount() < MinPeerRSABits)
        SendAlertAndFail(adInsufficientSecurity, seErrorPublicKeyLength);
    bool validate = true;
    if (FOptions->OnNeedVerifyCertificate)
        FOptions->OnNeedVerifyCertificate(validate);
    if (!validate || FOptions->TrustServerCertificate)
        return;
    const THxCertificateStatus reported =
        THxTLSCertificateChain::ReportedStatus(VerifyCertificateChain(certificates), *FOptions);
    if (reported != csValid)
        SendAlertAndFail(adBadCertificate, CertificateStatusErrors[reported]);
}

THxCertificateStatusSet THandshakeLayer::VerifyCertificateChain(THxCertificateArray& certificates) {
    if (certificates.empty())
        SendAlertAndFail(adHandshakeFailure, seCertificateNotExists);
    FOptions->OrderCertificateChain = true;
    // The server name a client asked for is the name its peer must prove; at a server
    // the client's server_name names the server itself, not the client's certificate.
    if (FOptions->ConnectionEnd == ceClient) {
        const std::string serverName = GetServerName();
        if (!serverName.empty())
            FOptions->ExpectedHostName = serverName;
    }
    // The check is a step of the handshake like the others: it starts only within the
    // handshake's time, asks the clock as it goes (before each signature, every few
    // thousand name comparisons) and ends with the time-out once the time is up.
    FRecordLayer->CheckHandshakeDeadline();
    const TRecordLayer& records = *FRecordLayer;
    const THxCertificateStatusSet status = THxTLSCertificateChain::ValidateChain(
        certificates, *FOptions, &certificates.front()->Instance().SystemRootStorage(),
        [&records] { return records.HandshakeDeadlinePassed(); });
    FRecordLayer->CheckHandshakeDeadline();
    return status;
}

void THandshakeLayer::ProcessCertificateVerify(THandshakeMessage& message) {
    RequireProtocol().VerifyCertificateVerify(message, FPeerCertificate.get());
}

void THandshakeLayer::ProcessKeyUpdate(THandshakeMessage& message) {
    if (message.BodyLength() != 1)
        SendAlertAndFail(adDecodeError, seInvalidMessage);
    if (++FKeyUpdatesInRow > MaxKeyUpdatesInRow)
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    FRenegotiationRequested = false;
    switch (message.ReadUInt8()) {
    case 0:
        FKeyUpdateRequested = false;
        break;
    case 1:
        FKeyUpdateRequested = true;
        break;
    default:
        SendAlertAndFail(adIllegalParameter, seInvalidMessage);
    }
    THandshakeProtocolService& protocol = RequireProtocol();
    if (FOptions->ConnectionEnd == ceClient)
        protocol.UpdateServerTrafficSecret();
    else
        protocol.UpdateClientTrafficSecret();
    ApplyKeys(cpRemote);
}

// ---- renegotiation

void THandshakeLayer::Renegotiate() {
    if (FHandshaking || FRenegotiationRequested)
        return;
    FRenegotiationRequested = true;
    if (GetProtocol() == spTls13)
        SendKeyUpdate(kurUpdateRequested);
    else
        RestartHandshake();
}

// ---- TRecordLayer

TRecordLayer::TRecordLayer(THxSecurityOptions* options, THandshakeLayerClass handshakeLayerClass,
                           std::shared_ptr<IHxRandom> random)
    : FOptions(options), FRandom(std::move(random)), FHandshakeLayerClass(std::move(handshakeLayerClass)) {
    if (FOptions == nullptr || !FHandshakeLayerClass)
        throw EHxError(seInvalidInputArgs);
    if (!FRandom)
        throw EHxError(seInternalError);
    THxPipeOptions pipeOptions;
    pipeOptions.MinimumSegmentSize = 4096;
    pipeOptions.PauseWriterThreshold = 0;
    pipeOptions.ResumeWriterThreshold = 0;
    FPipe = std::make_unique<THxPipe>(pipeOptions);
    FHandshakeLayer = FHandshakeLayerClass(this, FOptions);
}

TRecordLayer::~TRecordLayer() {
    FHandshakeLayer.reset();
    FreeKeys();
}

void TRecordLayer::FreeKeys() {
    FWriteCipher.reset();
    FReadCipher.reset();
    FWriteMAC.reset();
    FReadMAC.reset();
    SecureZero(FWriteIV);
    SecureZero(FReadIV);
    FWriteIV.clear();
    FReadIV.clear();
    FReceivedMAC.clear();
}

void TRecordLayer::SetHandshakeDeadline(std::chrono::steady_clock::time_point deadline, int32_t timeoutMs) {
    FHandshakeDeadline.store(deadline, std::memory_order_relaxed);
    FHandshakeTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
    FHandshakeDeadlineSet.store(true, std::memory_order_release);
}

void TRecordLayer::StartHandshakeDeadline(int32_t timeoutMs) {
    if (timeoutMs > 0 && !FHandshakeDeadlineSet.load(std::memory_order_acquire))
        SetHandshakeDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                             timeoutMs);
}

int64_t TRecordLayer::HandshakeTimeLeft() const {
    if (!FHandshakeDeadlineSet.load(std::memory_order_acquire))
        return -1;
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            FHandshakeDeadline.load(std::memory_order_relaxed) - std::chrono::steady_clock::now())
            .count();
    return std::max<int64_t>(left, 0);
}

bool TRecordLayer::HandshakeDeadlinePassed() const {
    return FHandshakeDeadlineSet.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() >= FHandshakeDeadline.load(std::memory_order_relaxed);
}

void TRecordLayer::CheckHandshakeDeadline() const {
    if (!HandshakeDeadlinePassed())
        return;
    throw EHxError::CreateFmt(HxLayersConsts::SHandshakeTimedOut, seConnectionTimeout,
                              FHandshakeTimeoutMs.load(std::memory_order_relaxed));
}

void TRecordLayer::Reset() {
    TLockGuard write(FWriteLock);
    TLockGuard flush(FFlushLock);
    FHandshakeLayer.reset();
    FReadSequence = 0;
    FWriteSequence = 0;
    FEmptyRecords = 0;
    FEarlyDataSkipLimit = 0;
    FEarlyDataSkipped = 0;
    FMaxFragmentLength = HxLayersConsts::MaxFragmentLength;
    FMaxSendFragmentLength = HxLayersConsts::MaxFragmentLength;
    FreeKeys();
    FHandshakeLayer = FHandshakeLayerClass(this, FOptions);
}

// ---- sending

void TRecordLayer::SetMaxFragmentLength(int32_t value) {
    SetMaxSendFragmentLength(value);
    FMaxFragmentLength = FMaxSendFragmentLength;
}

void TRecordLayer::SetMaxSendFragmentLength(int32_t value) {
    if (value < HxSecurityOptionsConsts::MinRecordSizeLimit)
        throw EHxError(seInvalidInputArgs);
    TLockGuard guard(FWriteLock);
    FMaxSendFragmentLength = std::min(value, HxLayersConsts::MaxFragmentLength);
}

void TRecordLayer::SendMessage(const uint8_t* data, int32_t count, THxContentType contentType) {
    TLockGuard guard(FWriteLock);
    const THxSSLProtocol protocol = FHandshakeLayer->GetProtocol();
    const THxSSLVersionRec version = THxSSLVersionHelper::ProtocolToVersionRec(protocol);
    FRecordInfo.ContentType = contentType;
    FRecordInfo.MajorVersion = version.Major;
    FRecordInfo.MinorVersion = version.Minor;
    int32_t offset = 0;
    do {
        const int32_t n = std::min(count - offset, FMaxSendFragmentLength);
        WriteRecord(data + offset, n);
        offset += n;
    } while (offset < count);
    // Past the key-usage limit a new key is asked for: a new handshake below TLS 1.3
    // where this end may start one, a KeyUpdate under TLS 1.3 whichever end this is.
    if (FWriteSequence > KeyUsageLimit && (protocol == spTls13 || FOptions->ConnectionEnd == ceServer ||
                                           FOptions->UseClientInitiatedRenegotiation))
        FHandshakeLayer->Renegotiate();
}

void TRecordLayer::SendHandshakeMessage(const THandshakeMessage& message) {
    const int32_t start = message.BodyOffset() - THandshakeMessage::HeaderSize;
    SendMessage(message.Data().data() + start, message.WritePosition() - start, ctHandshake);
}

void TRecordLayer::WriteRecord(const uint8_t* data, int32_t count) {
    const THxSSLProtocol protocol = FHandshakeLayer->GetProtocol();
    THxMemoryRef memory = FPipe->Writer()->GetMemory(count + TRecordMessage::HeaderSize + 2048);
    uint8_t* block = memory.Data();
    int32_t bodyLength;
    const THxContentType contentType = FRecordInfo.ContentType;
    // The TLS 1.3 compatibility change_cipher_spec goes out in the clear during the
    // handshake even when handshake keys are installed.
    if (!FWriteCipher || (protocol == spTls13 && contentType == ctChangeCipherSpec && GetHandshaking())) {
        if (count > 0)
            std::memcpy(block + TRecordMessage::HeaderSize, data, static_cast<size_t>(count));
        bodyLength = count;
    } else {
        // Sequence numbers never wrap: a reused number would reuse a nonce. Nothing more
        // can be protected in this direction, the alert included: the session ends.
        if (FWriteSequence == UINT64_MAX)
            throw EHxAlertError(seErrorHandshakeProcedure);
        if (count > 0)
            std::memmove(block + TRecordMessage::HeaderSize, data, static_cast<size_t>(count));
        bodyLength = ProtectRecord(block, count, memory.Count);
        if (protocol == spTls13)
            FRecordInfo.ContentType = ctApplicationData;
    }
    FRecordInfo.RecordLength = bodyLength;
    TBytes header(TRecordMessage::HeaderSize);
    FRecordInfo.WriteHeader(header, 0, bodyLength);
    FRecordInfo.ContentType = contentType;
    std::memcpy(block, header.data(), header.size());
    FPipe->Writer()->Advance(TRecordMessage::HeaderSize + bodyLength);
    const THxFlushResult result = FPipe->Writer()->Flush(-1);
    if (result.IsCanceled || result.IsCompleted) {
        // The alert could not travel through this pipe either: raise without writing.
        throw EHxAlertError(seErrorHandshakeProcedure);
    }
}

int32_t TRecordLayer::PrepareWriteNonce(uint8_t* explicitPart) {
    const THxSSLProtocol protocol = FHandshakeLayer->GetProtocol();
    TSymmetricAlgorithm& cipher = *FWriteCipher;
    const TCipherMode mode = cipher.GetMode();
    if (mode == cmCBC && (protocol == spTls11 || protocol == spTls12)) {
        FRandom->Random(FWriteIV.data(), static_cast<int32_t>(FWriteIV.size()));
        cipher.SetIVRange(FWriteIV.data(), 0, static_cast<int32_t>(FWriteIV.size()));
        std::memcpy(explicitPart, FWriteIV.data(), FWriteIV.size());
        return static_cast<int32_t>(FWriteIV.size());
    }
    if (mode == cmGCM) {
        const bool aes = dynamic_cast<TCipher_Rijndael*>(&cipher) != nullptr;
        if (protocol == spTls13 || !aes) {
            SetAeadNonce(cipher, FWriteIV, FWriteSequence);
            return 0;
        }
        cipher.SetIVRange(FWriteIV.data(), 0, 12);
        std::memcpy(explicitPart, FWriteIV.data() + 4, 8);
        return 8;
    }
    return 0;
}

int32_t TRecordLayer::ProtectRecord(uint8_t* block, int32_t count, int32_t capacity) {
    const THxSSLProtocol protocol = FHandshakeLayer->GetProtocol();
    TSymmetricAlgorithm& cipher = *FWriteCipher;
    CheckCipherMode(cipher);
    // The fragment sits at block + 5; the explicit part goes in front of it.
    uint8_t explicitPart[32];
    const int32_t explicitLength = PrepareWriteNonce(explicitPart);
    uint8_t* p = block + TRecordMessage::HeaderSize + explicitLength;
    if (explicitLength > 0) {
        if (count > 0)
            std::memmove(p, block + TRecordMessage::HeaderSize, static_cast<size_t>(count));
        std::memcpy(block + TRecordMessage::HeaderSize, explicitPart, static_cast<size_t>(explicitLength));
        if (cipher.GetMode() == cmGCM)
            IncrementNonce(FWriteIV);
    }
    int32_t length = count;
    FRecordInfo.DataLength = length;
    int32_t macLength = 0;
    if (FWriteMAC) {
        uint8_t header[TRecordMessage::HeaderSize];
        TBytes headerBytes(TRecordMessage::HeaderSize);
        FRecordInfo.WriteHeader(headerBytes, 0, length);
        std::memcpy(header, headerBytes.data(), sizeof header);
        FWriteMAC->Initialize();
        const TBytes sequence = SequenceToBytes(FWriteSequence);
        FWriteMAC->Update(sequence.data(), 8);
        if (protocol == spSsl3) {
            FWriteMAC->Update(header, 1);
            FWriteMAC->Update(header + 3, 2);
        } else {
            FWriteMAC->Update(header, TRecordMessage::HeaderSize);
        }
        FWriteMAC->TransformFinalBlock(p, length);
        const TBytes& mac = FWriteMAC->HashValue();
        macLength = static_cast<int32_t>(mac.size());
        std::memcpy(p + length, mac.data(), mac.size());
    }
    int32_t encrypted = 0;
    switch (cipher.GetMode()) {
    case cmECB:
        encrypted = length + macLength;
        break;
    case cmCBC: {
        const int32_t blockSize = cipher.GetBlockSize();
        const int32_t padLength = (blockSize - ((length + macLength + 1) % blockSize)) % blockSize;
        uint8_t* pad = p + length + macLength;
        if (protocol == spSsl3)
            FRandom->Random(pad, padLength);
        else
            std::memset(pad, padLength, static_cast<size_t>(padLength));
        pad[padLength] = static_cast<uint8_t>(padLength);
        encrypted = length + macLength + padLength + 1;
        break;
    }
    default: { // cmGCM
        TBytes additional;
        if (protocol == spTls13) {
            p[length] = THxLayersHelper::ContentTypeToCode(FRecordInfo.ContentType);
            length += 1;
            additional = {ContentTypeCodes[ctApplicationData], FRecordInfo.MajorVersion,
                          FRecordInfo.MinorVersion, static_cast<uint8_t>((length + AeadTagSize) >> 8),
                          static_cast<uint8_t>(length + AeadTagSize)};
        } else {
            additional = SequenceToBytes(FWriteSequence);
            additional.push_back(THxLayersHelper::ContentTypeToCode(FRecordInfo.ContentType));
            additional.push_back(FRecordInfo.MajorVersion);
            additional.push_back(FRecordInfo.MinorVersion);
            additional.push_back(static_cast<uint8_t>(length >> 8));
            additional.push_back(static_cast<uint8_t>(length));
        }
        cipher.SetAdditionalData(additional);
        encrypted = length;
        break;
    }
    }
    if (TRecordMessage::HeaderSize + explicitLength + encrypted + AeadTagSize > capacity)
        throw EHxError(seInternalError);
    cipher.EncryptData(p, encrypted);
    int32_t bodyLength = explicitLength + encrypted;
    if (cipher.GetMode() == cmGCM) {
        const TBytes tag = cipher.GetTag();
        std::memcpy(p + encrypted, tag.data(), tag.size());
        bodyLength += AeadTagSize;
    }
    ++FWriteSequence;
    return bodyLength;
}

// ---- cipher states

void TRecordLayer::CheckCipherMode(const TSymmetricAlgorithm& cipher) const {
    if (cipher.GetMode() == cmCTR)
        throw EHxError::CreateMsg(SCtrModeNotSupported);
}

void TRecordLayer::CheckCompression() {
    // Compressed TLS leaks secrets through record sizes; no compression is ever run.
    if (FHandshakeLayer->SessionInfo().Compression() == csRequired)
        FHandshakeLayer->SendAlertAndFail(adHandshakeFailure, seInvalidCompressionAlgorithm);
}

void TRecordLayer::SetWriteCipher(std::shared_ptr<TSymmetricAlgorithm> cipher, const TBytes& iv,
                                  std::unique_ptr<TKeyedHashAlgorithm> mac) {
    if (!cipher)
        throw EHxError(seInvalidInputArgs);
    CheckCipherMode(*cipher);
    CheckCompression();
    if (cipher->GetMode() == cmGCM && (iv.size() < 4 || iv.size() > 12))
        FHandshakeLayer->SendAlertAndFail(adDecodeError, seInvalidInputArgs);
    FWriteSequence = 0;
    FWriteCipher = std::move(cipher);
    SecureZero(FWriteIV);
    FWriteIV.clear();
    if (FWriteCipher->GetMode() == cmGCM) {
        FWriteIV = iv;
        FWriteIV.resize(12);
        // Below TLS 1.3 the AES-GCM explicit nonce starts at a random value.
        if (iv.size() < 12)
            FRandom->RandomRange(FWriteIV, static_cast<int32_t>(iv.size()),
                                 static_cast<int32_t>(12 - iv.size()));
    } else if (FWriteCipher->GetMode() == cmCBC) {
        FWriteIV.assign(static_cast<size_t>(FWriteCipher->GetBlockSize()), 0);
    }
    FWriteMAC = std::move(mac);
}

void TRecordLayer::SetReadCipher(std::shared_ptr<TSymmetricAlgorithm> cipher, const TBytes& iv,
                                 std::unique_ptr<TKeyedHashAlgorithm> mac) {
    if (!cipher)
        throw EHxError(seInvalidInputArgs);
    CheckCipherMode(*cipher);
    CheckCompression();
    if (cipher->GetMode() == cmGCM && (iv.size() < 4 || iv.size() > 12))
        FHandshakeLayer->SendAlertAndFail(adDecodeError, seInvalidInputArgs);
    FReadSequence = 0;
    ++FReadKeyEpoch;
    FReadCipher = std::move(cipher);
    SecureZero(FReadIV);
    FReadIV.clear();
    if (FReadCipher->GetMode() == cmGCM) {
        FReadIV = iv;
        FReadIV.resize(12, 0);
    }
    FReadMAC = std::move(mac);
    FReceivedMAC.assign(FReadMAC ? static_cast<size_t>(FReadMAC->GetHashSize()) : 0, 0);
    FMaxExpansion = FHandshakeLayer->GetProtocol() == spTls13 ? 256 : 1024;
}

void TRecordLayer::IncrementNonce(TBytes& nonce) {
    for (size_t i = nonce.size(); i > 4; --i) {
        if (++nonce[i - 1] != 0)
            break;
    }
}

TBytes TRecordLayer::SequenceToBytes(uint64_t sequence) {
    TBytes bytes(8);
    PutUInt64(bytes.data(), sequence);
    return bytes;
}

void TRecordLayer::SetAeadNonce(TSymmetricAlgorithm& cipher, const TBytes& iv, uint64_t sequence) const {
    uint8_t nonce[12];
    std::memcpy(nonce, iv.data(), 12);
    uint8_t seq[8];
    PutUInt64(seq, sequence);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] ^= seq[i];
    cipher.SetIVRange(nonce, 0, 12);
}

// ---- handshake-layer calls

void TRecordLayer::StartHandshake() {
    TLockGuard guard(FWriteLock);
    FHandshakeLayer->StartHandshake();
}

void TRecordLayer::Renegotiate() {
    TLockGuard guard(FWriteLock);
    FHandshakeLayer->Renegotiate();
}

void TRecordLayer::Shutdown() {
    TLockGuard guard(FWriteLock);
    FHandshakeLayer->Shutdown();
}

// ---- receiving

void TRecordLayer::CheckNextRecord(TRecordMessage& message, int32_t& missing) {
    const int32_t available = message.WriteOffset - message.ReadOffset;
    if (available < TRecordMessage::HeaderSize) {
        message.FragmentLength = 0;
        missing = available == 0 ? 0 : TRecordMessage::HeaderSize - available;
        return;
    }
    const uint8_t* header = message.Data->data() + message.ReadOffset;
    // Refused on its first byte rather than after waiting for a body its header does not
    // describe: an SSL 2.0 hello would otherwise have us wait for hundreds of bytes that
    // never come.
    if (header[0] < ContentTypeCodes[ctChangeCipherSpec] || header[0] > ContentTypeCodes[ctApplicationData])
        FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seUnknownMessageType);
    message.FragmentLength = header[3] << 8 | header[4];
    if (message.FragmentLength > FMaxFragmentLength + FMaxExpansion)
        FHandshakeLayer->SendAlertAndFail(adRecordOverflow, seInvalidMessageLength);
    missing = message.FragmentLength + TRecordMessage::HeaderSize - available;
}

THxSSLStatus TRecordLayer::ProcessReceived(TRecordMessage& message, TReceiveBuffer& receiveBuffer,
                                           int32_t& missing) {
    THxSSLStatus status = ssMessageIncomplete;
    CheckNextRecord(message, missing);
    // A whole record (a header announcing 0 bytes is a whole record too) is buffered.
    while (message.Unconsumed() >= TRecordMessage::HeaderSize && missing <= 0) {
        const uint8_t* header = message.Data->data() + message.ReadOffset;
        message.ContentType = THxLayersHelper::CodeToContentType(header[0]);
        message.MajorVersion = header[1];
        message.MinorVersion = header[2];
        const int32_t next = message.ReadOffset + TRecordMessage::HeaderSize + message.FragmentLength;
        // Early data a TLS 1.3 server declined: application data it cannot open.
        const bool earlyData = FEarlyDataSkipLimit > 0 && message.ContentType == ctApplicationData &&
                               FHandshakeLayer->GetProtocol() == spTls13;
        if (!DecryptRecord(message, earlyData)) {
            FEarlyDataSkipped += std::max(message.FragmentLength - AeadTagSize - 1, 1);
            if (FEarlyDataSkipped > FEarlyDataSkipLimit)
                FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
            message.ReadOffset = next;
            message.Fragment = message.Data;
            CheckNextRecord(message, missing);
            continue;
        }
        // The first record that opens under the handshake keys is the client's flight.
        if (earlyData)
            FEarlyDataSkipLimit = 0;
        if (message.PlainLength > FMaxFragmentLength)
            FHandshakeLayer->SendAlertAndFail(adRecordOverflow, seInvalidMessageLength);
        if (message.PlainLength == 0 &&
            (message.ContentType == ctHandshake || message.ContentType == ctAlert ||
             message.ContentType == ctChangeCipherSpec)) {
            // A TLS 1.3 alert or change_cipher_spec without its bytes is out of place; an
            // empty handshake record is a message that cannot be read.
            const bool misplaced =
                FHandshakeLayer->GetProtocol() == spTls13 && message.ContentType != ctHandshake;
            FHandshakeLayer->SendAlertAndFail(misplaced ? adUnexpectedMessage : adDecodeError,
                                              seInvalidMessage);
        }
        // Only application data may be empty (a CBC sender's empty first fragment);
        // many in a row make no progress and end the session, and so do alerts in a
        // row (a stream of warnings would hold a handshake or a read forever).
        if (message.PlainLength > 0 && message.ContentType != ctAlert)
            FEmptyRecords = 0;
        else if (++FEmptyRecords > MaxEmptyRecords)
            FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seInvalidMessage);
        switch (message.ContentType) {
        case ctApplicationData:
            // TLS 1.3 puts nothing between the records of one handshake message.
            if (GetHandshaking() ||
                (FHandshakeLayer->ReassemblyLength() > 0 && FHandshakeLayer->GetProtocol() == spTls13))
                FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seErrorHandshakeProcedure);
            if (message.PlainLength > 0) {
                receiveBuffer.Write(message.Fragment->data(), message.ReadOffset, message.PlainLength);
                FHandshakeLayer->ApplicationDataReceived();
            }
            status = ssOK;
            break;
        case ctChangeCipherSpec:
            status = FHandshakeLayer->ProcessChangeCipherSpec(message);
            break;
        case ctHandshake:
            status = FHandshakeLayer->ProcessHandshakeRecord(message);
            break;
        case ctAlert:
            status = FHandshakeLayer->ProcessAlert(message);
            break;
        default:
            FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seUnknownMessageType);
        }
        message.ReadOffset = next;
        message.Fragment = message.Data;
        if (status == ssShuttedDown)
            break;
        CheckNextRecord(message, missing);
    }
    // After a close_notify the records behind it stay unread: nothing more is needed.
    if (missing < 0)
        missing = 0;
    message.Compact();
    const bool mayAsk = FHandshakeLayer->GetProtocol() == spTls13 || FOptions->ConnectionEnd == ceServer ||
                        FOptions->UseClientInitiatedRenegotiation;
    if (!FHandshakeLayer->RenegotiationRequested()) {
        if (FReadSequence > KeyUsageLimit && mayAsk)
            FHandshakeLayer->Renegotiate();
    } else if (FReadSequence > KeyUsageLimit + KeyUpdateGrace) {
        FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seErrorHandshakeProcedure);
    }
    return status;
}

bool TRecordLayer::DecryptRecord(TRecordMessage& message, bool earlyData) {
    const THxSSLProtocol protocol = FHandshakeLayer->GetProtocol();
    message.Fragment = message.Data;
    // Before any keys (a HelloRetryRequest's wait for the second hello) every early
    // record is skipped.
    if (earlyData && !FReadCipher)
        return false;
    if (!FReadCipher ||
        (protocol == spTls13 && message.ContentType == ctChangeCipherSpec && GetHandshaking())) {
        message.PlainLength = message.FragmentLength;
        message.ReadOffset += TRecordMessage::HeaderSize;
        return true;
    }
    // Under TLS 1.3 keys every record says application_data outside: a plain alert, or a
    // change_cipher_spec after the handshake, is out of place rather than forged.
    if (protocol == spTls13 && message.ContentType != ctApplicationData)
        FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    if (FReadSequence == UINT64_MAX)
        FHandshakeLayer->SendAlertAndFail(adInternalError, seErrorHandshakeProcedure);
    TSymmetricAlgorithm& cipher = *FReadCipher;
    CheckCipherMode(cipher);
    const int32_t macSize = static_cast<int32_t>(FReceivedMAC.size());
    // A record exactly as long as its MAC is an empty fragment under a stream cipher,
    // which TLS allows; shorter ones cannot be a record of this state.
    if (FReadMAC && message.FragmentLength < macSize)
        FHandshakeLayer->SendAlertAndFail(adBadRecordMac, seInvalidMessageLength);
    bool bad = false;
    int32_t explicitLength = 0;
    int32_t balanceLength = -1;
    uint8_t* p = message.Data->data() + message.ReadOffset + TRecordMessage::HeaderSize;
    switch (cipher.GetMode()) {
    case cmECB:
        cipher.DecryptData(p, message.FragmentLength);
        message.PlainLength = message.FragmentLength - macSize;
        std::memcpy(FReceivedMAC.data(), p + message.PlainLength, static_cast<size_t>(macSize));
        break;
    case cmCBC:
        bad = DecryptCbc(message, protocol, explicitLength);
        // The MAC below runs over as many hash blocks as the longest plaintext this
        // record could hold, whatever its padding said.
        balanceLength = message.FragmentLength - explicitLength - macSize - 1;
        break;
    default:
        if (!DecryptAead(message, protocol, earlyData))
            return false;
        break;
    }
    if (FReadMAC)
        CheckReadMac(message, protocol, explicitLength, bad, balanceLength);
    if (bad)
        FHandshakeLayer->SendAlertAndFail(adBadRecordMac, seCorruptMessage);
    // The plaintext follows the header and any explicit IV.
    message.ReadOffset += TRecordMessage::HeaderSize + explicitLength;
    ++FReadSequence;
    return true;
}

bool TRecordLayer::DecryptCbc(TRecordMessage& message, THxSSLProtocol protocol, int32_t& explicitLength) {
    TSymmetricAlgorithm& cipher = *FReadCipher;
    const int32_t blockSize = cipher.GetBlockSize();
    const int32_t macSize = static_cast<int32_t>(FReceivedMAC.size());
    int32_t length = message.FragmentLength;
    if (length % blockSize != 0)
        FHandshakeLayer->SendAlertAndFail(adBadRecordMac, seInvalidMessageLength);
    uint8_t* p = message.Data->data() + message.ReadOffset + TRecordMessage::HeaderSize;
    if (protocol == spTls11 || protocol == spTls12) {
        cipher.SetIVRange(p, 0, blockSize);
        explicitLength = blockSize;
        length -= blockSize;
        p += blockSize;
        if (length < blockSize)
            FHandshakeLayer->SendAlertAndFail(adBadRecordMac, seInvalidMessageLength);
    }
    cipher.DecryptData(p, length);
    const int32_t padLength = p[length - 1];
    bool bad = false;
    int32_t end;
    if (length < macSize + padLength + 1) {
        bad = true;
        end = length - 1;
    } else {
        end = length - padLength - 1;
    }
    if (protocol != spSsl3) {
        // Every byte of the last 256 (or of the record) is looked at, masked to those
        // inside the padding, with no early exit: the time does not tell the padding.
        uint32_t diff = 0;
        const int32_t window = std::min(length - 1, 256);
        for (int32_t i = 0; i < window; ++i) {
            const uint32_t inside = static_cast<uint32_t>(i - padLength) >> 31; // 1 when i < padLength
            diff |= inside * static_cast<uint32_t>(p[length - 2 - i] ^ padLength);
        }
        bad = bad || diff != 0;
    }
    // SSL 3.0 padding is unchecked by that protocol's design (its bytes are random);
    // the old servers the database road still talks to need it as it is.
    if (!bad)
        std::memcpy(FReceivedMAC.data(), p + end - macSize, static_cast<size_t>(macSize));
    message.PlainLength = std::max(end - macSize, 0);
    return bad;
}

void TRecordLayer::CheckReadMac(TRecordMessage& message, THxSSLProtocol protocol, int32_t explicitLength,
                                bool& bad, int32_t balanceLength) {
    TKeyedHashAlgorithm& mac = *FReadMAC;
    mac.Initialize();
    const TBytes sequence = SequenceToBytes(FReadSequence);
    mac.Update(sequence.data(), 8);
    message.WriteHeader(message.PlainLength);
    const uint8_t* header = message.Data->data() + message.ReadOffset;
    if (protocol == spSsl3) {
        mac.Update(header, 1);
        mac.Update(header + 3, 2);
    } else {
        mac.Update(header, TRecordMessage::HeaderSize);
    }
    mac.TransformFinalBlock(header + TRecordMessage::HeaderSize + explicitLength, message.PlainLength);
    const TBytes computed = mac.HashValue();
    if (computed.size() != FReceivedMAC.size() ||
        ConstantTimeCompare(computed.data(), FReceivedMAC.data(), static_cast<int32_t>(computed.size())) != 0)
        bad = true;
    if (auto* hmac = dynamic_cast<THMAC*>(&mac); hmac != nullptr && balanceLength >= 0) {
        // Dummy blocks for the difference: the same hash compressions for every padding.
        const int32_t blockSize = hmac->BlockSize();
        const int64_t extra = InnerHashBlocks(13 + balanceLength, blockSize) -
                              InnerHashBlocks(13 + std::min(message.PlainLength, balanceLength), blockSize);
        mac.Initialize();
        const TBytes zeros(static_cast<size_t>(blockSize), 0);
        for (int64_t i = 0; i < extra; ++i)
            mac.Update(zeros.data(), blockSize);
    }
}

bool TRecordLayer::DecryptAead(TRecordMessage& message, THxSSLProtocol protocol, bool trial) {
    TSymmetricAlgorithm& cipher = *FReadCipher;
    uint8_t* p = message.Data->data() + message.ReadOffset + TRecordMessage::HeaderSize;
    int32_t length = message.FragmentLength;
    TBytes additional;
    if (protocol == spTls13) {
        if (length < AeadTagSize) {
            if (trial)
                return false;
            FHandshakeLayer->SendAlertAndFail(adBadRecordMac, seInvalidMessageLength);
        }
        SetAeadNonce(cipher, FReadIV, FReadSequence);
        additional = {THxLayersHelper::ContentTypeToCode(message.ContentType), message.MajorVersion,
                      message.MinorVersion, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    } else {
        const bool aes = dynamic_cast<TCipher_Rijndael*>(&cipher) != nullptr;
        if (length < (aes ? 24 : AeadTagSize))
            FHandshakeLayer->SendAlertAndFail(adBadRecordMac, seInvalidMessageLength);
        if (aes) {
            std::memcpy(FReadIV.data() + 4, p, 8);
            cipher.SetIVRange(FReadIV.data(), 0, 12);
            // The explicit nonce is not part of the plaintext.
            p += 8;
            message.ReadOffset += 8;
            length -= 8;
            message.FragmentLength = length;
        } else {
            SetAeadNonce(cipher, FReadIV, FReadSequence);
        }
        const int32_t plain = length - AeadTagSize;
        additional = SequenceToBytes(FReadSequence);
        additional.push_back(THxLayersHelper::ContentTypeToCode(message.ContentType));
        additional.push_back(message.MajorVersion);
        additional.push_back(message.MinorVersion);
        additional.push_back(static_cast<uint8_t>(plain >> 8));
        additional.push_back(static_cast<uint8_t>(plain));
    }
    message.PlainLength = length - AeadTagSize;
    cipher.SetAdditionalData(additional);
    cipher.SetExpectedTag(p, message.PlainLength, AeadTagSize);
    try {
        cipher.DecryptData(p, message.PlainLength);
    } catch (const EHxError&) {
        throw;
    } catch (const Exception&) {
        // Early data under keys this end does not have: the caller skips it.
        if (trial)
            return false;
        // A forged or damaged record: the peer hears bad_record_mac, as for a CBC MAC.
        FHandshakeLayer->SendAlertAndFail(adBadRecordMac, seCorruptMessage);
    }
    if (protocol != spTls13)
        return true;
    int32_t plain = message.PlainLength;
    // Padding counts towards the limit: content, type byte and zeros together fit in it.
    if (plain > FMaxFragmentLength + 1)
        FHandshakeLayer->SendAlertAndFail(adRecordOverflow, seInvalidMessageLength);
    while (plain > 0 && p[plain - 1] == 0)
        --plain;
    // The record opened, so it is the peer's: what it holds is out of place, not forged.
    if (plain == 0)
        FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seCorruptMessage);
    message.ContentType = THxLayersHelper::CodeToContentType(p[plain - 1]);
    if (message.ContentType == ctChangeCipherSpec)
        FHandshakeLayer->SendAlertAndFail(adUnexpectedMessage, seCorruptMessage);
    message.PlainLength = plain - 1;
    return true;
}

} // namespace tessaly
