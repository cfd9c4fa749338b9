#include "tls/HxClientHandshakeLayer.h"

#include <algorithm>
#include <string>
#include <typeinfo>

#include "crypto/QvBitUtils.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxHandshakeProtocol.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

using namespace HxClientHandshakeLayerConsts;

namespace {

// The encoded length of a point of the curve: the u coordinate of x25519, the
// uncompressed form of the others.
int32_t PointLength(const THxCustomECCryptography& curve, THxECName name) {
    return name == x25519 ? 32 : 2 * curve.Size + 1;
}

bool GroupOffered(const TTLSHelloExtensions* own, THxKExNamedGroupType group) {
    const auto* groups = own != nullptr ? own->Find<TTLSSupportedGroupsExtension>() : nullptr;
    if (groups == nullptr)
        return false;
    for (int i = 0; i < groups->Count; ++i)
        if (groups->Items(i) == group)
            return true;
    return false;
}

} // namespace

TBytes EcdhSecret(const THxKey& own, const THxCustomECPoint& peer) {
    const THxECData& ec = own.ECData();
    std::unique_ptr<THxCustomECPoint> shared;
    try {
        shared = ec.Cryptography->MultiplyPoint(&peer, ec.PrivateKey.get());
    } catch (const EHxError& e) {
        if (e.ErrorCode() == sePointInfinitive)
            throw EHxError(seIllegalKeyShareParameters);
        throw;
    }
    TBytes secret;
    if (auto* u = dynamic_cast<THxECPointX25519*>(shared.get())) {
        secret.assign(u->Data, u->Data + sizeof u->Data);
        SecureZero(u->Data, sizeof u->Data);
        if (std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; }))
            throw EHxError(seIllegalKeyShareParameters);
    } else {
        auto* point = dynamic_cast<THxECPointBI*>(shared.get());
        if (point == nullptr || !point->X || !point->Z || point->Z->BitCount() == 0)
            throw EHxError(seIllegalKeyShareParameters);
        secret = point->X->GetBytesPadded(ec.Cryptography->Size);
        point->X->SetZero();
        if (point->Y)
            point->Y->SetZero();
    }
    return secret;
}

namespace {

TBigInteger ReadNumber(THandshakeMessage& message, int32_t& length) {
    length = message.ReadUInt16();
    const TBytes bytes = message.ReadBytes(length);
    return TBigInteger::CreateFromBytes(bytes);
}

// The bits of a big-endian unsigned number, leading zero bytes skipped.
int32_t SignificantBits(const TBytes& bytes) {
    size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0)
        ++first;
    if (first == bytes.size())
        return 0;
    int32_t bits = static_cast<int32_t>(bytes.size() - first - 1) * 8;
    for (uint8_t top = bytes[first]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

} // namespace

TClientKeyExchange::TClientKeyExchange(THandshakeLayer& layer, const THxInstance* instance,
                                       std::shared_ptr<IHxRandom> random)
    : FLayer(layer), FInstance(instance), FRandom(std::move(random)) {
    if (!FRandom)
        throw EHxError(seInternalError);
}

TClientKeyExchange::~TClientKeyExchange() {
    Clear();
}

void TClientKeyExchange::Clear() {
    if (FDHPrime)
        FDHPrime->SetZero();
    if (FDHServerPublic)
        FDHServerPublic->SetZero();
    FDHPrime.reset();
    FDHGenerator.reset();
    FDHServerPublic.reset();
    FECDHKey.reset();
    FServerECPoint.reset();
}

void TClientKeyExchange::IllegalDHParameters() {
    FLayer.SendAlert(alFatal, adIllegalParameter);
    throw EHxAlertError::CreateFmt(SIllegalDHParameters, seIllegalKeyShareParameters);
}

void TClientKeyExchange::ReadServerParameters(THandshakeMessage& message, THxSSLCipherAlgorithm suite,
                                              const THxSecurityOptions& options,
                                              const TTLSHelloExtensions* own) {
    switch (KeyExchangeKindOf(suite)) {
    case ckeAnonymous:
    case ckeDHE:
        ReadDHParameters(message, options);
        break;
    case ckeECDHE:
        ReadECParameters(message, own);
        break;
    default:
        throw EHxError(seErrorServerKeyExchangeNonExportable);
    }
}

void TClientKeyExchange::ReadDHParameters(THandshakeMessage& message, const THxSecurityOptions& options) {
    FDHPrime.reset();
    FDHGenerator.reset();
    FDHServerPublic.reset();
    int32_t length = message.ReadUInt16();
    const TBytes prime = message.ReadBytes(length);
    // Sized on its bytes, before any arithmetic: every modular power with it would cost
    // the square of its length.
    const int32_t bits = SignificantBits(prime);
    if (bits > MaxDHEKeyLength)
        FLayer.SendAlertAndFail(
            adIllegalParameter,
            EHxError::CreateFmt(SDHGroupTooLarge, seIllegalKeyShareParameters, bits, MaxDHEKeyLength));
    TBigInteger p = TBigInteger::CreateFromBytes(prime);
    // The group's strength is its prime's, counted in bits: neither the field's length
    // (leading zero bytes add nothing) nor whole octets (a 1,023-bit prime is no
    // 1,024-bit group).
    if (bits < options.MinDHEKeyLength)
        FLayer.SendAlertAndFail(adInsufficientSecurity, seErrorDiffieHellmanKeyLength);
    TBigInteger g = ReadNumber(message, length);
    // The server's value is any element of the group, short ones included (one in 256
    // of a proper group's fits in an octet less than its prime); only its range counts.
    TBigInteger ys = ReadNumber(message, length);
    // g and Ys in 2 ... p - 2: 0, 1 and p - 1 leave a secret of 0, 1 or +-1, and an
    // even p is no prime.
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    const TBigInteger pMinus1 = p.SubtractInt64(1);
    if (!p.IsOdd() || g.LessThan(two) || g.GreaterOrEqual(pMinus1) || ys.LessThan(two) ||
        ys.GreaterOrEqual(pMinus1))
        IllegalDHParameters();
    FDHPrime = std::make_unique<TBigInteger>(std::move(p));
    FDHGenerator = std::make_unique<TBigInteger>(std::move(g));
    FDHServerPublic = std::make_unique<TBigInteger>(std::move(ys));
}

void TClientKeyExchange::ReadECParameters(THandshakeMessage& message, const TTLSHelloExtensions* own) {
    FECDHKey.reset();
    FServerECPoint.reset();
    if (message.ReadUInt8() != ECCurveTypeCodes[ecdtNamedCurve])
        throw EHxError(seECurveDomainTypeNotSupported);
    const THxECName curve = TCipherSuites::CodeToECName(message.ReadUInt16());
    // A curve the client never listed is one it did not agree to compute on.
    if (!GroupOffered(own, static_cast<THxKExNamedGroupType>(curve)))
        FLayer.SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
    auto key = THxKey::Create(FInstance != nullptr ? *FInstance : DatabaseRoadInstance());
    key->GenerateEC(curve, FRandom);
    THxCustomECCryptography& cryptography = *key->ECData().Cryptography;
    const int32_t expected = PointLength(cryptography, curve);
    if (message.ReadUInt8() != expected)
        throw EHxError(seInvalidMessage);
    const TBytes point = message.ReadBytes(expected);
    std::unique_ptr<THxCustomECPoint> decoded;
    try {
        decoded = cryptography.DecodePoint(point, 0, expected);
    } catch (const EHxError&) {
        FLayer.SendAlertAndFail(adIllegalParameter, seWrongECPointFormat);
    }
    FECDHKey = std::move(key);
    FServerECPoint = std::move(decoded);
}

TBytes TClientKeyExchange::WriteClientKeyExchange(THandshakeMessage& out, THxSSLCipherAlgorithm suite,
                                                  const THxSSLProtocols& offered, THxSSLProtocol current,
                                                  THxKey* serverKey) {
    switch (KeyExchangeKindOf(suite)) {
    case ckeAnonymous:
    case ckeDHE:
        return WriteDH(out);
    case ckeECDHE:
        return WriteECDH(out);
    case ckeRSA:
        return WriteRSA(out, offered, current, serverKey);
    default:
        FLayer.SendAlertAndFail(adInternalError, seInvalidCipherAlgorithm);
    }
}

TBytes TClientKeyExchange::WriteDH(THandshakeMessage& out) {
    // A suite of this kind whose ServerKeyExchange never came has nothing to agree on.
    if (!FDHPrime || !FDHGenerator || !FDHServerPublic)
        FLayer.SendAlertAndFail(adInternalError, seInternalError);
    const TBigInteger& p = *FDHPrime;
    const TBigInteger& ys = *FDHServerPublic;
    const int32_t k = (p.BitCount() + 7) / 8;
    TBigInteger exponent;
    TBigInteger z;
    struct TWipe {
        TBigInteger& Exponent;
        TBigInteger& Secret;
        ~TWipe() {
            Exponent.SetZero();
            Secret.SetZero();
        }
    } wipe{exponent, z};
    {
        TBytes x(p.BitCount() < 2048 ? 64 : 128);
        FRandom->Random(x.data(), static_cast<int32_t>(x.size()));
        if (x[0] > 0x7F)
            x[0] >>= 1;
        else if (x[0] == 0)
            x[0] = 1;
        exponent = TBigInteger::CreateFromBytes(x);
        SecureZero(x);
    }
    // Each modular power is a step of the handshake: none starts once its time is up.
    FLayer.RecordLayer()->CheckHandshakeDeadline();
    z = ys.ModPow(exponent, p);
    // The premaster secret is the secret with its leading zero bytes stripped, and some
    // servers keep them: a secret of full length reads the same either way. A secret
    // comes a byte short once in 256; the next exponent's secret is this one times Ys, a
    // multiplication where a new exponent would cost a modular power. Secrets that stay
    // short come from a group made for it (a composite p), never from a group of a prime.
    for (int32_t tried = 1; (z.BitCount() + 7) / 8 != k; ++tried) {
        if (tried == MaxDHExponents)
            FLayer.SendAlertAndFail(adIllegalParameter,
                                    EHxError::CreateFmt(SDHSecretsShort, seIllegalKeyShareParameters,
                                                        p.BitCount(), MaxDHExponents));
        TBigInteger product = z.Multiply(ys);
        z.SetZero();
        z = product.Modulo(p);
        product.SetZero();
        TBigInteger next = exponent.AddInt64(1);
        exponent.SetZero();
        exponent = std::move(next);
    }
    FLayer.RecordLayer()->CheckHandshakeDeadline();
    const TBigInteger yc = FDHGenerator->ModPow(exponent, p);
    TBytes premaster = z.GetBytesPadded(k);
    out.WriteVector16(yc.GetBytesPadded(k));
    return premaster;
}

TBytes TClientKeyExchange::WriteECDH(THandshakeMessage& out) {
    if (!FECDHKey || !FServerECPoint)
        FLayer.SendAlertAndFail(adInternalError, seInternalError);
    const THxECData& ec = FECDHKey->ECData();
    TBytes premaster = EcdhSecret(*FECDHKey, *FServerECPoint);
    const TBytes encoded = ec.Cryptography->EncodePoint(ec.PublicPoint.get());
    out.WriteVector8(encoded);
    return premaster;
}

TBytes TClientKeyExchange::WriteRSA(THandshakeMessage& out, const THxSSLProtocols& offered,
                                    THxSSLProtocol current, THxKey* key) {
    if (key == nullptr)
        throw EHxError(seServerCertificateNotReceived);
    if (key->GetAlgorithm() != aaRSA)
        FLayer.SendAlertAndFail(adHandshakeFailure, seInvalidPublicKeyAlgorithm);
    // The version of the hello, not the one chosen: a server that sees a lower one in
    // the secret knows the client was talked down.
    const THxSSLVersionRec version =
        THxSSLVersionHelper::ProtocolToVersionRec(THxSSLVersionHelper::GetMaxProtocol(offered));
    TBytes premaster(48);
    premaster[0] = version.Major;
    premaster[1] = version.Minor;
    FRandom->RandomRange(premaster, 2, 46);
    const TBytes encrypted = key->Encrypt(premaster, THxPaddingMode::pmPKCS2);
    if (current == spSsl3)
        out.WriteBytes(encrypted);
    else
        out.WriteVector16(encrypted);
    return premaster;
}

// ---- the client handshake layer

namespace {

bool IsAnonymous(THxSSLCipherAlgorithm suite) {
    return KeyExchangeKindOf(suite) == ckeAnonymous;
}

template <class T> bool IsExactly(const TTLSHelloExtension* extension) {
    return typeid(*extension) == typeid(T);
}

// An extension the hello did not ask for, or one no server sends, ends the handshake
// with unsupported_extension (RFC 5246 7.4.1.4, RFC 8446 4.2): the server learns why.
[[noreturn]] void Unsupported(THandshakeLayer& layer, const TTLSHelloExtension* extension) {
    layer.SendAlertAndFail(adUnsupportedExtension,
                           EHxError::CreateFmt(HxConsts::SUnsupportedExtension, seUnsupportedExtension,
                                               std::string(extension->ClassName())));
}

} // namespace

TClientHandshakeLayer::TClientHandshakeLayer(TRecordLayer* recordLayer, THxSecurityOptions* options)
    : THandshakeLayer(recordLayer, options), FKeyExchange(*this, nullptr, recordLayer->RandomSource()) {}

TClientHandshakeLayer::~TClientHandshakeLayer() {
    FKeyExchange.Clear();
}

std::unique_ptr<THandshakeProtocolService>
TClientHandshakeLayer::CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService* from) {
    if (protocol == spTls13) {
        if (from != nullptr)
            return CreateHandshakeProtocolFrom(protocol, from, ceClient);
        return CreateHandshakeProtocol(protocol, this, ceClient);
    }
    return THandshakeLayer::CreateProtocolService(protocol, from);
}

THandshakeProtocolService& TClientHandshakeLayer::Service() const {
    if (Protocol() == nullptr)
        throw EHxError(seInternalError);
    return *Protocol();
}

TTls13HandshakeProtocol& TClientHandshakeLayer::Tls13() const {
    auto* protocol = dynamic_cast<TTls13HandshakeProtocol*>(Protocol());
    if (protocol == nullptr)
        throw EHxError(seInternalError);
    return *protocol;
}

void TClientHandshakeLayer::ClearHandshakeState() {
    THandshakeLayer::ClearHandshakeState();
    FKeyExchange.Clear();
}

// ---- the ClientHello

void TClientHandshakeLayer::StartHandshake() {
    THxSecurityOptions& options = *Options();
    TTLSHelloExtensions* own = options.ClientHelloExtensions;
    if (own == nullptr)
        throw EHxError(seInvalidInputArgs);
    // With TLS 1.3 alone allowed the base made no protocol object (it has none for 1.3).
    if (Protocol() == nullptr)
        SetProtocolService(CreateProtocolService(GetProtocol(), nullptr));
    SetOwnFinishedSent(false);
    FCertificateRequested = false;
    SetExtendedMasterSecret(false);
    if (!FHelloRetryReceived)
        FRetried = false;
    // A ticket is offered afresh by each hello that may carry one: the hello after a
    // HelloRetryRequest offers the first one's again, with its age and binder made anew
    // (the binder then covers the retry request). That hello never asks for early data.
    own->Remove<TTLSPreSharedKeyExtension>();
    if (FHelloRetryReceived)
        own->Remove<TTLSEarlyDataExtension>();
    if (!ParametersFixed())
        TClientHello::PrepareGroupExtensions(options, *own);
    THxSSLSessionInfo& session = SessionInfo();
    if (!ParametersFixed() && session.Resumable()) {
        // A resumed session is offered in its own version: the service of the lowest
        // allowed one would offer a version its suite may not be used with.
        // The stored session's version is the options' record of it: the copy in
        // SessionInfo took the first protocol service's version when the layer was made.
        const THxSSLProtocol version =
            options.SessionInfo != nullptr ? options.SessionInfo->Protocol() : session.Protocol();
        if (!options.Protocols.Has(version))
            throw EHxError(seNotAgreeOnProtocol);
        if (GetProtocol() != version)
            SetProtocolService(CreateProtocolService(version, Protocol()));
        Service().SetMasterSecret(session.MasterSecret());
        SetParametersFixed(true);
        SetAbbreviated(true);
    } else {
        SetAbbreviated(false);
    }
    // Below TLS 1.3 a stored ticket rides in session_ticket (when the list offers that),
    // with a session id of its own when the session has none: the server echoes it to
    // say it resumes.
    if (auto* sessionTicket = own->Find<TTLSSessionTicketExtension>()) {
        sessionTicket->Ticket.clear();
        if (Abbreviated() && GetProtocol() != spTls13 && session.Tickets().Count() > 0) {
            sessionTicket->Ticket = session.Tickets().Tickets(0)->Ticket;
            if (session.SessionID().empty()) {
                TBytes id(HxClientHelloConsts::MaxSessionIDLength);
                Random()->Random(id.data(), static_cast<int32_t>(id.size()));
                session.SetSessionID(id);
            }
        }
    }
    // The versions first: a TLS 1.3 offer draws the session id the hello carries.
    TClientHello::PrepareVersions(options, *own, ParametersFixed(), GetProtocol(), session, *Random());
    const TClientHelloOffer offer =
        TClientHello::MakeOffer(options, ParametersFixed(), session, GetProtocol());
    FOfferedSuites = offer.Suites;
    const THxNewSessionTicket* ticket = nullptr;
    const bool mayOfferTicket = FHelloRetryReceived ? FPskOffered : ParametersFixed();
    if (mayOfferTicket && GetProtocol() == spTls13 && session.Tickets().Count() > 0) {
        const THxNewSessionTicket* first = session.Tickets().Tickets(0);
        // One reading of the clock for the check and the age the offer carries: two
        // clocks may disagree by a second, and an age of -1 would be an expired ticket.
        const auto now = static_cast<uint32_t>(GetUtcUnixTime());
        if (static_cast<uint32_t>(now - first->ReceivedTime) < first->Lifetime) {
            TClientHello::AddPreSharedKey(*own, session.CipherAlgorithm(), *first);
            own->Find<TTLSPreSharedKeyExtension>()->CurrentTime = now;
            ticket = first;
        }
    }
    FPskOffered = ticket != nullptr;
    TBytes& randoms = Randoms();
    if (!(ParametersFixed() && FHelloRetryReceived && options.Protocols.Has(spTls13))) {
        GetTimeBytes(randoms);
        Random()->Random(randoms.data() + 4, HxClientHelloConsts::RandomSize - 4);
    }
    THandshakeMessage& out = OutMessage();
    TClientHello::Write(out, offer, randoms.data(), *own);
    if (ticket != nullptr)
        Service().WritePskBinder(out, session.MasterSecret(), ticket->Nonce);
    Protocol()->AddHandshakeMessage(out);
    RecordLayer()->SendHandshakeMessage(out);
    SetLastMessageType(htClientHello);
}

void TClientHandshakeLayer::RestartHandshake() {
    if (Handshaking())
        return;
    if (auto* renegotiation =
            Options()->ClientHelloExtensions != nullptr
                ? Options()->ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>()
                : nullptr)
        renegotiation->SetRenegotiating();
    InitHandshake();
    StartHandshake();
}

THxSSLStatus TClientHandshakeLayer::ProcessAlert(TRecordMessage& message) {
    const THxSSLStatus status = THandshakeLayer::ProcessAlert(message);
    // A server that will not renegotiate answers our new hello with a no_renegotiation
    // warning and carries on under the session's keys. The attempt is over then: left
    // pending, it would keep waiting for a ServerHello that never comes and turn every
    // later renegotiation into a silent no-op.
    const bool refused =
        status == ssOK && message.PlainLength == 2 &&
        message.Fragment->data()[message.ReadOffset + 1] == AlertDescriptionCodes[adNoRenegotiation];
    if (!refused || Handshaking() || GetProtocol() == spTls13 || LastMessageType() != htClientHello ||
        !ParametersFixed())
        return status;
    // Under the write lock, as a handshake message's processing is: a Renegotiate on
    // another thread sees the attempt either pending or over, never half reset.
    const TWriteLockGuard lock(RecordLayer());
    SetRenegotiationRequested(false);
    SetOwnFinishedSent(true);
    SetLastMessageType(htFinished);
    ClearHandshakeState();
    ReleaseTranscript();
    return status;
}

// ---- message order

bool TClientHandshakeLayer::MayArrive(THxHandshakeType type) {
    const THxHandshakeType last = LastMessageType();
    if (GetProtocol() == spTls13) {
        // After the handshake a server may send tickets, KeyUpdates and (when offered)
        // certificate requests in any order.
        const bool established = OwnFinishedSent() && !Handshaking();
        switch (type) {
        case htServerHello:
            return last == htClientHello;
        case htEncryptedExtensions:
            return last == htServerHello && !OwnFinishedSent();
        case htCertificateRequest:
            if (OwnFinishedSent())
                return established && PostHandshakeAuthOffered();
            return last == htEncryptedExtensions && !Abbreviated();
        case htCertificate:
            return !OwnFinishedSent() && !Abbreviated() &&
                   (last == htEncryptedExtensions || last == htCertificateRequest);
        case htCertificateVerify:
            return !OwnFinishedSent() && last == htCertificate;
        case htFinished:
            return !OwnFinishedSent() &&
                   last == (Abbreviated() ? htEncryptedExtensions : htCertificateVerify);
        case htNewSessionTicket:
        case htKeyUpdate:
            return established;
        default:
            return false;
        }
    }
    switch (type) {
    case htHelloRequest:
        return last == htFinished;
    case htServerHello:
        return last == htClientHello;
    case htNewSessionTicket:
        return Abbreviated() ? last == htServerHello : last == htServerHelloDone;
    case htCertificate:
        return last == htServerHello;
    case htServerKeyExchange:
        return IsAnonymous(SessionInfo().CipherAlgorithm()) ? last == htServerHello : last == htCertificate;
    case htCertificateRequest:
        return last == htCertificate || last == htServerKeyExchange;
    case htServerHelloDone:
        return last == htCertificate || last == htServerKeyExchange || last == htCertificateRequest;
    case htFinished:
        return last == htChangeCipherSpec;
    default:
        return false;
    }
}

void TClientHandshakeLayer::ProcessMessage(THandshakeMessage& message) {
    const THxHandshakeType type = message.MessageType();
    if (!MayArrive(type))
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    switch (type) {
    case htHelloRequest:
        ProcessHelloRequest(message);
        break;
    case htServerHello:
        ProcessServerHello(message);
        break;
    case htNewSessionTicket:
        ProcessNewSessionTicket(message);
        break;
    case htCertificate:
        ProcessCertificate(message);
        break;
    case htServerKeyExchange:
        ProcessServerKeyExchange(message);
        break;
    case htCertificateRequest:
        ProcessCertificateRequest(message);
        break;
    case htServerHelloDone:
        ProcessServerHelloDone(message);
        break;
    case htFinished:
        ProcessServerFinished(message);
        break;
    case htEncryptedExtensions:
        ProcessEncryptedExtensions(message);
        break;
    case htCertificateVerify:
        ProcessCertificateVerify(message);
        break;
    case htKeyUpdate:
        ProcessKeyUpdate(message);
        break;
    default:
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    }
}

void TClientHandshakeLayer::AfterMessage(THxHandshakeType type) {
    switch (type) {
    case htHelloRequest:
        RestartHandshake();
        break;
    case htServerHelloDone:
        SendClientFlight();
        break;
    case htFinished:
        if (GetProtocol() == spTls13)
            CompleteTls13Handshake();
        else
            AfterServerFinished();
        break;
    case htServerHello:
        if (GetProtocol() != spTls13)
            break;
        // The compatibility ChangeCipherSpec, once per handshake.
        SendChangeCipherSpec();
        if (FHelloRetryReceived) {
            ApplyHelloRetryRequest();
            StartHandshake();
        } else {
            ComputeSharedSecret();
        }
        break;
    case htCertificateRequest:
        if (OwnFinishedSent())
            AnswerCertificateRequest();
        break;
    case htKeyUpdate:
        // Answered once, without asking back.
        if (KeyUpdateRequested())
            SendKeyUpdate(kurUpdateNotRequested);
        break;
    default:
        break;
    }
}

// ---- ServerHello

THxSSLProtocol TClientHandshakeLayer::CheckServerExtensions(THxSSLProtocol offered,
                                                            bool& renegotiationReceived) {
    TTLSHelloExtensions& own = *Options()->ClientHelloExtensions;
    TTLSHelloExtensions& received = *Options()->ServerHelloExtensions;
    auto* renegotiation = own.Find<TTLSRenegotiationIndicationExtension>();
    THxSSLProtocol negotiated = offered;
    bool recordSizeSeen = false;
    bool maxFragmentSeen = false;
    renegotiationReceived = false;
    for (int i = 0; i < received.Count(); ++i) {
        TTLSHelloExtension* extension = received.Items(i);
        if (IsExactly<TTLSUnknownExtension>(extension))
            SendAlertAndFail(adUnsupportedExtension,
                             EHxError::CreateFmt(HxConsts::SUnknownExtensionClass, seUnknownExtensionClass,
                                                 std::to_string(extension->GetTypeCode())));
        // A GREASE value is never an answer: the client's own GREASE extension asked
        // for nothing (RFC 8701).
        if (IsExactly<TTLSSignatureAlgorithmsExtension>(extension) ||
            IsExactly<TTLSSignatureAlgorithmsCertExtension>(extension) ||
            IsExactly<TTLSPostHandshakeAuthExtension>(extension) || IsExactly<TTLSGreaseExtension>(extension))
            Unsupported(*this, extension);
        if (auto* cookie = dynamic_cast<TTLSCookieExtension*>(extension)) {
            if (!FHelloRetryReceived)
                Unsupported(*this, extension);
            if (own.Find<TTLSCookieExtension>() != nullptr)
                throw EHxError(seCookiesInInitialClientHello);
            auto copy = std::make_unique<TTLSCookieExtension>();
            copy->Cookie = cookie->Cookie;
            own.Add(copy.release());
            continue;
        }
        TTLSHelloExtension* offer = own.FindExtensionByClass(extension->GetClass());
        if (offer == nullptr)
            Unsupported(*this, extension);
        if (auto* versions = dynamic_cast<TTLSSupportedVersionsExtension*>(extension)) {
            // Only a hello of legacy version TLS 1.2 may name TLS 1.3 there: below it the
            // extension answers nothing the hello asked, as any other unasked extension.
            if (offered != spTls12)
                SendAlertAndFail(
                    adUnsupportedExtension,
                    EHxError::CreateFmt(HxConsts::SUnsupportedExtension, seUnsupportedExtension,
                                        std::to_string(TLSExtensionTypeCodes[etSupportedVersions])));
            if (versions->SelectedVersion != spTls13)
                SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
            negotiated = spTls13;
        } else if (dynamic_cast<TTLSExtendedMasterSecretExtension*>(extension) != nullptr) {
            SetExtendedMasterSecret(true);
        } else if (auto* maxFragment = dynamic_cast<TTLSMaxFragmentLengthExtension*>(extension)) {
            if (recordSizeSeen || maxFragment->MaxFragmentLength !=
                                      static_cast<TTLSMaxFragmentLengthExtension*>(offer)->MaxFragmentLength)
                SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
            maxFragmentSeen = true;
            // Agreed: both ends fragment at the length from now on, handshake messages too.
            RecordLayer()->SetMaxFragmentLength(maxFragment->GetMaxFragmentLength());
        } else if (auto* recordSize = dynamic_cast<TTLSRecordSizeLimitExtension*>(extension)) {
            if (maxFragmentSeen)
                SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
            recordSizeSeen = true;
            // The server's limit bounds what we send; below TLS 1.3 all of it is data.
            RecordLayer()->SetMaxSendFragmentLength(
                std::min<int32_t>(recordSize->RecordSizeLimit, HxLayersConsts::MaxFragmentLength));
        } else if (auto* answer = dynamic_cast<TTLSRenegotiationIndicationExtension*>(extension)) {
            renegotiationReceived = true;
            // Verify data that is not ours (or any on a first handshake): the handshake
            // ends with handshake_failure, as the server ends it.
            try {
                renegotiation->Check(*answer);
            } catch (const EHxError& e) {
                SendAlertAndFail(adHandshakeFailure, e.ErrorCode());
            }
        }
    }
    return negotiated;
}

void TClientHandshakeLayer::ProcessServerHello(THandshakeMessage& message) {
    THxSecurityOptions& options = *Options();
    if (options.ServerHelloExtensions == nullptr || options.ClientHelloExtensions == nullptr)
        throw EHxError(seInvalidInputArgs);
    SetRenegotiationRequested(false);
    SetHandshaking(true);
    const uint8_t major = message.ReadUInt8();
    const uint8_t minor = message.ReadUInt8();
    // Only SSL 3.0 to TLS 1.2 are named here (TLS 1.3 answers 3.3 and names itself in
    // supported_versions): anything above was never offered, and reading it as TLS 1.2
    // would carry on with a version the server does not speak.
    if (major != 3 || minor > 3)
        SendAlertAndFail(adProtocolVersion, seNotAgreeOnProtocol);
    const THxSSLProtocol offered = THxSSLVersionHelper::VersionRecToProtocol(THxSSLVersionRec{major, minor});
    TBytes& randoms = Randoms();
    message.ReadBuffer(randoms, HxClientHelloConsts::RandomSize, HxClientHelloConsts::RandomSize);
    const uint8_t* serverRandom = randoms.data() + HxClientHelloConsts::RandomSize;
    if (std::equal(serverRandom, serverRandom + HxClientHelloConsts::RandomSize,
                   HxClientHelloConsts::HelloRetryRequestRandom)) {
        if (FHelloRetryReceived)
            SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
        FHelloRetryReceived = true;
    } else {
        FHelloRetryReceived = false;
    }
    // Every refusal of the hello's fields is illegal_parameter (RFC 5246 7.4.1.3, RFC 8446
    // 4.1.3): the server is told why, rather than left with a closed connection.
    const int32_t idLength = message.ReadUInt8();
    if (idLength > HxClientHelloConsts::MaxSessionIDLength)
        SendAlertAndFail(adIllegalParameter, seIllegalSessionIDParameter);
    const TBytes sessionID = message.ReadBytes(idLength);
    const THxSSLCipherAlgorithm suite = TCipherSuites::CodeToCipherSuite(message.ReadUInt16());
    const auto& allowed = options.CipherAlgorithms;
    // Allowed is not enough: a suite the options hold but the hello left out (one of
    // another version than those offered) was never offered.
    if (suite == caNone || std::find(allowed.begin(), allowed.end(), suite) == allowed.end() ||
        std::find(FOfferedSuites.begin(), FOfferedSuites.end(), suite) == FOfferedSuites.end())
        SendAlertAndFail(adIllegalParameter, seVerifyEncAlgFailed);
    // Only the null method is ever offered: DEFLATE (or anything else) was not.
    const THxCompression compression = THxCompressionHelper::CodeToCompression(message.ReadUInt8());
    if (compression != csNone)
        SendAlertAndFail(adIllegalParameter, seVerifyCompressAlgFailed);
    THxSSLSessionInfo& session = SessionInfo();
    if (!ParametersFixed()) {
        session.SetCipherAlgorithm(suite);
        session.SetCompression(compression);
        session.SetDisableInsertEmptyFragment(options.DisableInsertEmptyFragment);
    } else if (suite != session.CipherAlgorithm()) {
        SendAlertAndFail(adIllegalParameter, seVerifyEncAlgFailed);
    }

    TTLSHelloExtensions& received = *options.ServerHelloExtensions;
    received.Clear();
    SetExtendedMasterSecret(false);
    if (message.Remaining() > 0) {
        try {
            received.Decode(message, ceClient);
        } catch (const EHxError& e) {
            if (e.ErrorCode() == seInvalidMessage)
                SendAlertAndFail(adDecodeError, seInvalidMessage);
            SendAlertAndFail(adIllegalParameter, e);
        } catch (const Exception&) {
            SendAlertAndFail(adDecodeError, seInvalidMessage);
        }
        if (message.Remaining() > 0)
            SendAlertAndFail(adDecodeError, seInvalidMessage);
    }
    bool renegotiationReceived = false;
    const THxSSLProtocol negotiated = CheckServerExtensions(offered, renegotiationReceived);
    if (negotiated == spTls13) {
        ProcessTls13ServerHello(sessionID, renegotiationReceived);
        return;
    }
    SetProtocolVersion(negotiated);

    // SSL 3.0 has neither the TLS 1.2 PRF its SHA-2 suites need nor a session hash:
    // such a ServerHello is refused before any key is made.
    if (negotiated == spSsl3) {
        const THxHashAlgorithm hash = TCipherSuites::Info(suite).HashAlgorithm;
        if (hash == haSHA2_256 || hash == haSHA2_384)
            SendAlertAndFail(adIllegalParameter, seInvalidCipherAlgorithm);
        if (ExtendedMasterSecret())
            SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
    }
    // The server resumes the offered session when it echoes its id: the session's master
    // secret then stands, and the server finishes first. Another id is a full handshake,
    // on a resumption offer as on a renegotiation (which offers the current id too).
    const TBytes& offeredID = session.SessionID();
    const bool resumed =
        ParametersFixed() && !offeredID.empty() && offeredID == sessionID && !session.MasterSecret().empty();
    if (resumed)
        Service().SetMasterSecret(session.MasterSecret());
    SetAbbreviated(resumed);
    session.SetSessionID(sessionID);
    FHelloRetryReceived = false;
    if (ParametersFixed() && session.ExtendedMasterSecret() != ExtendedMasterSecret())
        throw EHxError::CreateFmt(HxConsts::SUnsupportedExtension, seUnsupportedExtension,
                                  std::string(TTLSExtendedMasterSecretExtension::StaticClassName()));
    session.SetExtendedMasterSecret(ExtendedMasterSecret());
    auto* renegotiation = options.ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>();
    if (renegotiation != nullptr && renegotiation->SecureRenegotiation && !renegotiationReceived)
        throw EHxError(seRenegotiationDenied);
    if (!ParametersFixed())
        session.SetProtocol(GetProtocol());
    else if (session.Protocol() != GetProtocol())
        SendAlertAndFail(adIllegalParameter, seNotAgreeOnProtocol);
    if (TClientHello::IsDowngrade(serverRandom, options.Protocols, GetProtocol()))
        SendAlertAndFail(adIllegalParameter, seIllegalRandomParameter);
    if (!TCipherSuites::Info(suite).Protocols().Has(GetProtocol()))
        SendAlertAndFail(adIllegalParameter, seInvalidCipherAlgorithm);
    SetParametersFixed(true);
    THandshakeProtocolService& service = Service();
    service.SetRandoms(randoms);
    service.SetExtendedMasterSecret(ExtendedMasterSecret());
}

// ---- the server's first flight

void TClientHandshakeLayer::ProcessServerKeyExchange(THandshakeMessage& message) {
    const THxSSLCipherAlgorithm suite = SessionInfo().CipherAlgorithm();
    const TClientKeyExchangeKind kind = KeyExchangeKindOf(suite);
    if (kind != ckeAnonymous && kind != ckeDHE && kind != ckeECDHE)
        throw EHxError(seErrorServerKeyExchangeNonExportable);
    if (kind != ckeAnonymous && PeerCertificate() == nullptr)
        throw EHxError(seServerCertificateNotReceived);
    FKeyExchange.ReadServerParameters(message, suite, *Options(), Options()->ClientHelloExtensions);
    if (kind != ckeAnonymous)
        Service().VerifyServerKeyExchange(message, PeerCertificate());
}

void TClientHandshakeLayer::ProcessCertificateRequest(THandshakeMessage& message) {
    std::unique_ptr<THxDistinguishedNameList> authorities = Service().ReadCertificateRequest(message);
    LocalCertificates().clear();
    if (authorities && Options()->OnCertificateRequest)
        Options()->OnCertificateRequest(authorities.get(), LocalCertificates());
    // A request after the handshake (TLS 1.3) is answered whatever the handshake was.
    FCertificateRequested = OwnFinishedSent() || !Abbreviated();
}

void TClientHandshakeLayer::ProcessServerHelloDone(THandshakeMessage& message) {
    if (message.Remaining() != 0)
        throw EHxError(seInvalidMessage);
    SetAbbreviated(false);
}

// ---- the client's flight

void TClientHandshakeLayer::SendClientFlight() {
    if (FCertificateRequested)
        SendCertificate(&LocalCertificates());
    SendClientKeyExchange();
    if (FCertificateRequested && !LocalCertificates().empty())
        SendCertificateVerify(LocalCertificates().front().get());
    SendChangeCipherSpec();
    SendFinished();
    // A fresh CBC chain for the first data record: an empty record goes first, so the
    // IV of the data that follows is not one the peer has seen.
    const TSymmetricAlgorithm* cipher = RecordLayer()->WriteCipher();
    if (cipher != nullptr && cipher->GetMode() == cmCBC && !SessionInfo().DisableInsertEmptyFragment())
        RecordLayer()->SendMessage(nullptr, 0, ctApplicationData);
}

void TClientHandshakeLayer::SendClientKeyExchange() {
    THandshakeMessage& out = OutMessage();
    out.Init(htClientKeyExchange);
    std::shared_ptr<THxKey> serverKey;
    if (KeyExchangeKindOf(SessionInfo().CipherAlgorithm()) == ckeRSA && PeerCertificate() != nullptr)
        serverKey = PeerCertificate()->GetKey();
    TBytes premaster = FKeyExchange.WriteClientKeyExchange(
        out, SessionInfo().CipherAlgorithm(), Options()->Protocols, GetProtocol(), serverKey.get());
    out.WriteHeader();
    try {
        Protocol()->AddHandshakeMessage(out);
        RecordLayer()->SendHandshakeMessage(out);
        THandshakeProtocolService& service = Service();
        service.SetExtendedMasterSecret(ExtendedMasterSecret());
        service.ComputeMasterSecret(premaster);
    } catch (...) {
        SecureZero(premaster);
        throw;
    }
    SecureZero(premaster);
}

// ---- the end of the handshake

void TClientHandshakeLayer::ProcessServerFinished(THandshakeMessage& message) {
    if (auto* renegotiation = Options()->ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>())
        renegotiation->SetServerVerifyData(message.Data(), message.ReadPosition(), message.Remaining());
    Service().VerifyFinished(message.Data().data(), message.ReadPosition(), message.Remaining());
}

void TClientHandshakeLayer::AfterServerFinished() {
    if (!OwnFinishedSent()) {
        SendChangeCipherSpec();
        SendFinished();
    }
    SetHandshaking(false);
    ClearHandshakeState();
    ReleaseTranscript();
}

void TClientHandshakeLayer::ProcessNewSessionTicket(THandshakeMessage& message) {
    if (GetProtocol() == spTls13) {
        THxNewSessionTicketList& tickets = SessionInfo().Tickets();
        Tls13().ReadNewSessionTicket(message, SessionInfo());
        // A server may send any number: the newest few are kept.
        while (tickets.Count() > MaxStoredTickets)
            tickets.Delete(0);
        return;
    }
    if (Options()->ServerHelloExtensions->Find<TTLSSessionTicketExtension>() == nullptr)
        throw EHxError(seSessionTicketDenied);
    auto ticket = std::make_unique<THxNewSessionTicket>();
    ticket->ReceivedTime = static_cast<uint32_t>(GetUtcUnixTime());
    ticket->Lifetime = message.ReadUInt32();
    const int32_t length = message.ReadUInt16();
    ticket->Ticket = message.ReadBytes(length);
    if (message.Remaining() != 0)
        throw EHxError(seInvalidMessage);
    // A TLS 1.2 ticket replaces the one before: the server issues one per handshake.
    SessionInfo().Tickets().Clear();
    SessionInfo().AddTicket(std::move(ticket));
}

void TClientHandshakeLayer::ProcessHelloRequest(THandshakeMessage& message) {
    if (message.Remaining() != 0)
        throw EHxError(seInvalidMessage);
    if (!Handshaking()) {
        auto* renegotiation =
            Options()->ClientHelloExtensions != nullptr
                ? Options()->ClientHelloExtensions->Find<TTLSRenegotiationIndicationExtension>()
                : nullptr;
        if (renegotiation == nullptr || !renegotiation->SecureRenegotiation)
            throw EHxError(seRenegotiationDenied);
    }
}

// ---- TLS 1.3

void TClientHandshakeLayer::ProcessTls13ServerHello(const TBytes& sessionID, bool renegotiationReceived) {
    THxSecurityOptions& options = *Options();
    THxSSLSessionInfo& session = SessionInfo();
    if (renegotiationReceived)
        throw EHxError(seRenegotiationDenied);
    // The session id is the client's own, echoed.
    if (sessionID != session.SessionID())
        SendAlertAndFail(adIllegalParameter, seIllegalSessionIDParameter);
    const auto* accepted = options.ServerHelloExtensions->Find<TTLSPreSharedKeyExtension>();
    // The server may select only the one identity offered, and never in a retry request.
    if (accepted != nullptr && (FHelloRetryReceived || !FPskOffered || accepted->SelectedIdentity != 0))
        SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
    // A stored session whose ticket the server declined (or which offered none) is
    // negotiated anew: its version and suite are recorded as for a first handshake.
    if (ParametersFixed() && !FRetried && accepted == nullptr)
        SetParametersFixed(false);
    SetProtocolVersion(spTls13);
    const bool first = !FRetried;
    if (FHelloRetryReceived)
        FRetried = true;
    SetAbbreviated(accepted != nullptr);
    SetExtendedMasterSecret(false);
    TTls13HandshakeProtocol& protocol = Tls13();
    // Without an accepted ticket the early secret is keyless. After a retry request the
    // transcript starts over from the first hello's hash; a ticket the second hello
    // offers again derives the early secret from it as its binder is made, and a server
    // that declines it there leaves the handshake keyless after all.
    if (first && accepted == nullptr) {
        protocol.SaveHelloHash();
        protocol.DeriveEarlySecret({});
        if (FHelloRetryReceived)
            protocol.InsertMessageHash();
    } else if (!first && accepted == nullptr && FPskOffered) {
        protocol.DeriveEarlySecret({});
    }
    const THxSSLCipherAlgorithm suite = session.CipherAlgorithm();
    if (!TCipherSuites::Info(suite).Protocols().Has(spTls13))
        SendAlertAndFail(adIllegalParameter, seInvalidCipherAlgorithm);
    if (!ParametersFixed())
        session.SetProtocol(spTls13);
    SetParametersFixed(true);
    protocol.SetRandoms(Randoms());
}

void TClientHandshakeLayer::ApplyHelloRetryRequest() {
    TTLSHelloExtensions& own = *Options()->ClientHelloExtensions;
    auto* mine = own.Find<TTLSKeyShareExtension>();
    auto* groups = own.Find<TTLSSupportedGroupsExtension>();
    const auto* theirs = Options()->ServerHelloExtensions->Find<TTLSKeyShareExtension>();
    if (mine == nullptr || groups == nullptr || theirs == nullptr || theirs->Count != 1)
        SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
    const THxKExNamedGroupType group = theirs->Groups(0);
    bool listed = false;
    for (int i = 0; i < groups->Count; ++i)
        listed |= groups->Items(i) == group;
    // A group the client never listed, or one it already sent a share for, is no reason
    // to retry.
    if (!listed)
        SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
    for (int i = 0; i < mine->Count; ++i)
        if (mine->Groups(i) == group)
            SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
    groups->Clear();
    groups->Add(group);
    mine->Clear();
    mine->Add(group);
}

void TClientHandshakeLayer::ComputeSharedSecret() {
    const auto* mine = Options()->ClientHelloExtensions->Find<TTLSKeyShareExtension>();
    const auto* theirs = Options()->ServerHelloExtensions->Find<TTLSKeyShareExtension>();
    if (mine == nullptr || theirs == nullptr || theirs->Count != 1)
        SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
    const THxKExNamedGroupType group = theirs->Groups(0);
    int index = -1;
    for (int i = 0; i < mine->Count && index < 0; ++i)
        if (mine->Groups(i) == group)
            index = i;
    if (index < 0)
        SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
    TBytes secret;
    if (group < kex_ffDHE2048) {
        const THxKey* key = mine->Keys(index);
        const THxCustomECPoint* point = theirs->PeerPoints(0);
        if (key == nullptr || point == nullptr)
            SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
        try {
            secret = EcdhSecret(*key, *point);
        } catch (const EHxError& e) {
            if (e.ErrorCode() != seIllegalKeyShareParameters)
                throw;
            SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
        }
    } else {
        const TBigInteger* x = mine->DHPrivates(index);
        const TBigInteger* y = theirs->DHPublics(0);
        if (x == nullptr || y == nullptr)
            SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
        const TBigInteger& p = FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(group - kex_ffDHE2048));
        // 1 and p - 1 would give a secret of +-1.
        if (y->LessThan(TBigInteger::CreateFromInt64(2)) || y->GreaterOrEqual(p.SubtractInt64(1)))
            SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
        TBigInteger z = y->ModPow(*x, p);
        secret = z.GetBytesPadded((p.BitCount() + 7) / 8);
        z.SetZero();
    }
    try {
        Tls13().DeriveHandshakeSecret(secret);
    } catch (...) {
        SecureZero(secret);
        throw;
    }
    SecureZero(secret);
    ApplyKeys(cpBoth);
}

void TClientHandshakeLayer::ProcessEncryptedExtensions(THandshakeMessage& message) {
    Tls13().ReadEncryptedExtensions(message, *Options()->ClientHelloExtensions,
                                    *Options()->ServerHelloExtensions);
}

void TClientHandshakeLayer::SendClientFinished() {
    if (FCertificateRequested) {
        SendCertificate(&LocalCertificates());
        if (!LocalCertificates().empty())
            SendCertificateVerify(LocalCertificates().front().get());
    }
    SendFinished();
}

void TClientHandshakeLayer::CompleteTls13Handshake() {
    TTls13HandshakeProtocol& protocol = Tls13();
    protocol.DeriveApplicationSecrets();
    SendClientFinished();
    protocol.DeriveResumptionSecret();
    ApplyKeys(cpBoth);
    // Tickets of the session this one resumed are bound to its resumption secret: this
    // connection's own replace them.
    SessionInfo().Tickets().Clear();
    ClearHandshakeState();
    // The transcript stays while a certificate request may still come after the
    // handshake.
    if (FCertificateRequested || !PostHandshakeAuthOffered())
        ReleaseTranscript();
    // Last: application data may flow once the keys are in place.
    SetHandshaking(false);
}

void TClientHandshakeLayer::AnswerCertificateRequest() {
    SendClientFinished();
    ReleaseTranscript();
}

} // namespace tessaly
