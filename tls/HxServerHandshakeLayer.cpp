/*
 * Runs the server's end of the SSL and TLS handshake, from the ClientHello to the client's
 * Finished, for SSL 3.0 up to TLS 1.3. ProcessMessage lets MayArrive judge a message by its place
 * in the order and then parses it; AfterMessage sends whatever flight the message calls for. The
 * hello fills the options' ClientHelloExtensions, the answers gather in ServerHelloExtensions, and
 * the chosen suite goes into SessionInfo(). Ephemeral keys and premaster secrets live in members
 * between the server's flight and the client's reply, and are wiped after use. Abbreviated(),
 * ParametersFixed() and FHelloRetrySent steer the steps, so the order in which they are set
 * matters.
 */
#include "tls/HxServerHandshakeLayer.h"

#include <algorithm>

#include "crypto/HxECCryptography.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxClientHello.h"
#include "tls/HxHandshakeProtocol.h"
#include "tls/HxSessionTicket.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

using namespace HxServerHandshakeLayerConsts;

namespace {

// 1 when v is not 0, else 0, for v below 2^31; no branch.
uint32_t NonZero(uint32_t v) {
    // For a non-zero v below 2^31 the negation modulo 2^32 has its top bit set, and the shift
    // brings that bit down to 1. With v = 5, 0u - v is 0xFFFFFFFB and the result is 1; with v = 0
    // both terms are 0. The callers here pass single bytes or the XOR of two.
    return (v | (0u - v)) >> 31;
}

// Depends on the order of the enumeration: whatever stands between the two named suites counts as
// ECDSA, so a suite inserted into that stretch must be one.
bool IsECDSASuite(THxSSLCipherAlgorithm suite) {
    return suite >= caECDHE_ECDSA_RC4_128_SHA && suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256;
}

// Also a range over the enumeration. Callers subtract kex_ffDHE2048 from such a group to index the
// primes, so these groups must stay together and in the order of the prime table.
bool IsFiniteFieldGroup(THxKExNamedGroupType group) {
    return group >= kex_ffDHE2048 && group <= kex_ffDHE8192;
}

// Curves an ephemeral key is made on: the prime curves TLS clients use and x25519.
bool CurveUsable(THxKExNamedGroupType group) {
    // The sect groups fall to the default branch, so they are not picked even when KExNamedGroups
    // lists them, as its initial value does.
    switch (group) {
    case kex_x25519:
    case kex_secp256r1:
    case kex_secp384r1:
    case kex_secp521r1:
    case kex_secp256k1:
        return true;
    default:
        return false;
    }
}

// The server's texts say what came from the client: the table's own are a client's.
EHxError IllegalClientKeyShare() {
    return EHxError::CreateFmt(SIllegalClientKeyShare, seIllegalKeyShareParameters);
}

EHxError NoClientSignatureScheme() {
    return EHxError::CreateFmt(SNoClientSignatureScheme,
                               seCertificateNotCorrespondToRequiredSignatureAlgorithms);
}

} // namespace

// Returns the 48 decrypted bytes when the block is well formed and `fallback` otherwise, with no
// branch or index that depends on the decrypted content. A badly padded block therefore raises no
// error here; the handshake goes on with a random secret that the client does not know, and its
// Finished will not verify.
TBytes SelectRSAPreMaster(const TBytes& block, bool valid, uint8_t major, uint8_t minor,
                          const TBytes& fallback) {
    const size_t k = block.size();
    // 00 02, at least eight non-zero filler bytes, 00, then the 48 bytes.
    uint32_t bad = valid && k >= PreMasterSize + 11 && fallback.size() == PreMasterSize ? 0 : 1;
    TBytes premaster(PreMasterSize);
    // This branch rests on the size and on `valid`, not on the block's bytes. The smallest block
    // accepted is 48 + 11 = 59 bytes.
    if (bad != 0) {
        premaster = fallback;
        return premaster;
    }
    const size_t start = k - PreMasterSize;
    bad |= NonZero(block[0]);
    bad |= NonZero(block[1] ^ 2u);
    // For a 256-byte block start is 208: bytes 2 to 206 must be non-zero filler and byte 207 the
    // zero separator. An earlier zero counts as bad, so a secret of any length other than 48 is
    // refused as well. The loop runs to the end whatever it finds.
    for (size_t i = 2; i < start - 1; ++i)
        bad |= 1u - NonZero(block[i]);
    bad |= NonZero(block[start - 1]);
    // The caller passes the version bytes of the ClientHello, not the negotiated version, so a
    // hello whose version was lowered on the way does not match what the client encrypted.
    bad |= NonZero(block[start] ^ major);
    bad |= NonZero(block[start + 1] ^ minor);
    // `bad` holds 0 or 1 at this point: 0 - 1 wraps round to all ones and gives 0xFF, 1 - 1 gives
    // 0. The loop below then reads both sources for each byte and keeps one of them through the
    // mask.
    const uint8_t keep = static_cast<uint8_t>(bad - 1); // 0xFF for a good block
    for (size_t i = 0; i < PreMasterSize; ++i)
        premaster[i] =
            static_cast<uint8_t>((block[start + i] & keep) | (fallback[i] & static_cast<uint8_t>(~keep)));
    return premaster;
}

TServerHandshakeLayer::TServerHandshakeLayer(TRecordLayer* recordLayer, THxSecurityOptions* options)
    : THandshakeLayer(recordLayer, options) {}

TServerHandshakeLayer::~TServerHandshakeLayer() {
    WipeKeyExchange();
}

// TLS 1.3 gets its protocol object here, built from an existing one when there is one; the other
// versions go to the base class.
std::unique_ptr<THandshakeProtocolService>
TServerHandshakeLayer::CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService* from) {
    if (protocol == spTls13) {
        if (from != nullptr)
            return CreateHandshakeProtocolFrom(protocol, from, ceServer);
        return CreateHandshakeProtocol(protocol, this, ceServer);
    }
    return THandshakeLayer::CreateProtocolService(protocol, from);
}

// Callers use the reference without a test of their own, so a protocol object that was never made
// must end in an error here and not in a null dereference.
THandshakeProtocolService& TServerHandshakeLayer::Service() const {
    if (Protocol() == nullptr)
        throw EHxError(seInternalError);
    return *Protocol();
}

// dynamic_cast gives null both when there is no protocol object and when it belongs to an older
// version, so a TLS 1.3 step reached in the wrong version ends in seInternalError.
TTls13HandshakeProtocol& TServerHandshakeLayer::Tls13() const {
    auto* protocol = dynamic_cast<TTls13HandshakeProtocol*>(Protocol());
    if (protocol == nullptr)
        throw EHxError(seInternalError);
    return *protocol;
}

void TServerHandshakeLayer::InitHandshake() {
    THandshakeLayer::InitHandshake();
    FHelloRetrySent = false;
    // An existing object is kept from one handshake to the next, which is why FindResumableSession
    // clears it before filling it.
    if (!FResumedSession)
        FResumedSession = std::make_unique<THxSSLSessionInfo>();
}

// Overwrites the Diffie-Hellman numbers and the shared secrets before letting go of them, as
// freeing memory alone leaves its content behind. It runs at the end of a handshake and again from
// the destructor, so each member may already be empty.
void TServerHandshakeLayer::WipeKeyExchange() {
    for (auto* number : {&FDHPrime, &FDHGenerator, &FDHPrivate})
        if (*number) {
            (*number)->SetZero();
            number->reset();
        }
    FECDHKey.reset();
    SecureZero(FPreMasterSecret);
    FPreMasterSecret.clear();
    SecureZero(FTls13SharedSecret);
    // The clearing matters besides the zeroing: DeriveServerHandshakeKeys takes an empty secret to
    // mean that none was computed.
    FTls13SharedSecret.clear();
}

void TServerHandshakeLayer::ClearHandshakeState() {
    THandshakeLayer::ClearHandshakeState();
    WipeKeyExchange();
}

void TServerHandshakeLayer::RestartHandshake() {
    // TLS 1.3 has no renegotiation: the base asks for a KeyUpdate instead.
    if (Handshaking() || GetProtocol() == spTls13)
        return;
    THandshakeMessage& out = OutMessage();
    // A HelloRequest only invites the client: the handshake state stays as it is until a
    // ClientHello comes, which ProcessMessage still refuses unless AllowRenegotiation is set. It
    // is not added to the transcript, since TLS keeps this message out of the handshake hashes.
    out.Init(htHelloRequest);
    out.WriteHeader();
    RecordLayer()->SendHandshakeMessage(out);
}

// ---- message order

bool TServerHandshakeLayer::MayArrive(THxHandshakeType type) const {
    // This follows the client's messages, not the server's: the TLS 1.3 cases below expect
    // htClientHello even after the whole server flight has gone out.
    const THxHandshakeType last = LastMessageType();
    // A resumed handshake sends no CertificateRequest, so a client certificate is out of order
    // there even when the options ask for one.
    const bool clientCertificate = Options()->RequestClientCertificate && !Abbreviated();
    // The very first message falls through to the lower switch, even when TLS 1.3 is already the
    // preset version; only a ClientHello passes there.
    if (GetProtocol() == spTls13 && last != htNothing) {
        const bool established = OwnFinishedSent() && !Handshaking();
        switch (type) {
        case htClientHello:
            // Only the answer to a HelloRetryRequest; TLS 1.3 never renegotiates.
            return FHelloRetrySent && last == htClientHello;
        case htCertificate:
            // OwnFinishedSent() is false between a HelloRetryRequest and the second hello, so a
            // certificate cannot slip in before the server's flight is complete.
            return clientCertificate && OwnFinishedSent() && Handshaking() && last == htClientHello;
        case htCertificateVerify:
            return Handshaking() && last == htCertificate && PeerCertificate() != nullptr;
        case htFinished:
            if (!OwnFinishedSent() || !Handshaking())
                return false;
            if (!clientCertificate)
                return last == htClientHello;
            // A client that sent a certificate must also have sent CertificateVerify, which proves
            // that it holds the private key; a client that answered with an empty list has nothing
            // to prove and goes straight from Certificate to Finished.
            return last == (PeerCertificate() != nullptr ? htCertificateVerify : htCertificate);
        case htKeyUpdate:
            return established;
        default:
            return false;
        }
    }
    switch (type) {
    case htClientHello:
        // After a Finished this is a renegotiation; whether it is allowed is settled in
        // ProcessMessage, which can refuse it with a warning and keep the session.
        return last == htNothing || last == htFinished;
    case htCertificate:
        return clientCertificate && last == htClientHello;
    case htClientKeyExchange:
        // A client that was asked for a certificate must send the Certificate message even when
        // its list is empty, so the key exchange cannot follow the hello directly then.
        return !Abbreviated() && last == (clientCertificate ? htCertificate : htClientHello);
    case htCertificateVerify:
        return last == htClientKeyExchange && PeerCertificate() != nullptr;
    case htFinished:
        // The Finished must come under the new keys, which the client's ChangeCipherSpec turns on;
        // without this test one sent in the clear would be let through.
        return last == htChangeCipherSpec;
    default:
        return false;
    }
}

void TServerHandshakeLayer::ProcessMessage(THandshakeMessage& message) {
    const THxHandshakeType type = message.MessageType();
    if (!MayArrive(type))
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    // AfterMessage reads this flag. Left over from an earlier refused hello, it would make the
    // next accepted one go unanswered.
    FHelloIgnored = false;
    switch (type) {
    case htClientHello:
        // A hello on an established connection renegotiates only when allowed; otherwise
        // the client is told so (a warning: the session it has goes on).
        if (OwnFinishedSent() && !Handshaking() && !Options()->AllowRenegotiation &&
            GetProtocol() != spTls13) {
            FHelloIgnored = true;
            // SSL 3.0 has no such alert: there the refusal ends the session.
            if (GetProtocol() == spSsl3)
                SendAlertAndFail(adHandshakeFailure, seRenegotiationDenied);
            // SendAlert comes back, while SendAlertAndFail leaves by throwing, hence the explicit
            // return. The body of the hello stays unread, so the extension lists keep what the
            // running session negotiated.
            SendAlert(alWarning, adNoRenegotiation);
            return;
        }
        ProcessClientHello(message);
        break;
    case htCertificate:
        ProcessCertificate(message);
        break;
    case htClientKeyExchange:
        ProcessClientKeyExchange(message);
        break;
    case htCertificateVerify:
        ProcessCertificateVerify(message);
        break;
    case htFinished:
        ProcessClientFinished(message);
        break;
    case htKeyUpdate:
        ProcessKeyUpdate(message);
        break;
    default:
        SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    }
}

// Sends the reply once a message has been processed. Certificate and CertificateVerify get none,
// because the client still has messages of its own to send after them.
void TServerHandshakeLayer::AfterMessage(THxHandshakeType type) {
    switch (type) {
    case htClientHello:
        if (FHelloIgnored) {
            // Nothing of it stays: not the transcript, not the order.
            ReleaseTranscript();
            // MayArrive accepts a hello only after htNothing or htFinished. If htClientHello
            // stayed as the last type, a later hello would be refused and a ClientKeyExchange
            // would be accepted in the middle of an established session.
            SetLastMessageType(htFinished);
            return;
        }
        if (GetProtocol() == spTls13)
            SendTls13Flight();
        else
            SendServerFlight();
        break;
    case htClientKeyExchange:
        AfterClientKeyExchange();
        break;
    case htFinished:
        AfterClientFinished();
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

// ---- ClientHello

void TServerHandshakeLayer::ProcessClientHello(THandshakeMessage& message) {
    // The steps build on each other: the fixed fields come first, then the extensions, which may
    // replace FClientVersion, then the version, then resumption, which depends on the version, and
    // last the suite, which depends on all of these. The reply is not sent here but from
    // AfterMessage.
    THxSecurityOptions& options = *Options();
    if (options.ClientHelloExtensions == nullptr || options.ServerHelloExtensions == nullptr)
        throw EHxError(seInvalidInputArgs);
    // No compression is ever run (CRIME): a configuration that demands it cannot start.
    if (options.Compression == csRequired)
        throw EHxError(seInvalidCompressionAlgorithm);
    // The second hello of a TLS 1.3 handshake that asked for a retry continues it.
    const bool retry = FHelloRetrySent && GetProtocol() == spTls13;
    // SendServerHello fixes the parameters for a HelloRetryRequest too, so fixed parameters alone
    // do not mean a renegotiation; the second hello of a retry has to be ruled out.
    const bool renegotiating = ParametersFixed() && !retry;
    SetHandshaking(true);
    SetRenegotiationRequested(false);
    SetOwnFinishedSent(false);
    // InitHandshake resets FHelloRetrySent. Run on the second hello, it would lift the limit of
    // one retry per handshake.
    if (!retry)
        InitHandshake();
    // With TLS 1.3 alone allowed the base made no protocol object (it has none for 1.3).
    if (Protocol() == nullptr)
        SetProtocolService(CreateProtocolService(GetProtocol(), nullptr));
    try {
        FLegacyMajor = message.ReadUInt8();
        FLegacyMinor = message.ReadUInt8();
        if (FLegacyMajor < 3)
            SendAlertAndFail(adProtocolVersion, seNotAgreeOnProtocol);
        FClientVersion =
            THxSSLVersionHelper::VersionRecToProtocol(THxSSLVersionRec{FLegacyMajor, FLegacyMinor});
        // The client's random takes the first half of the buffer; SendServerHello writes the
        // server's behind it, starting at RandomSize.
        message.ReadBuffer(Randoms(), 0, RandomSize);
        const int32_t idLength = message.ReadUInt8();
        if (idLength > MaxSessionIDLength)
            SendAlertAndFail(adDecodeError, seInvalidMessage);
        FClientSessionID = message.ReadBytes(idLength);
        const int32_t suitesLength = message.ReadUInt16();
        // A length of 6 holds three suite codes; 5 is refused, since each code takes two bytes,
        // and so is a length that runs past the end of the message.
        if (suitesLength == 0 || suitesLength % 2 != 0 || suitesLength > message.Remaining())
            SendAlertAndFail(adDecodeError, seInvalidMessage);
        FClientSuites.clear();
        FRenegotiationSCSV = false;
        FFallbackSCSV = false;
        for (int32_t i = 0; i < suitesLength / 2; ++i) {
            const uint16_t code = message.ReadUInt16();
            // Signalling values are no suites: they never match.
            if (code == EmptyRenegotiationInfoSCSV)
                FRenegotiationSCSV = true;
            else if (code == FallbackSCSV)
                FFallbackSCSV = true;
            else
                FClientSuites.push_back(TCipherSuites::CodeToCipherSuite(code));
        }
        const int32_t methods = message.ReadUInt8();
        if (methods == 0 || methods > message.Remaining())
            SendAlertAndFail(adDecodeError, seInvalidMessage);
        FNullCompressionOffered = false;
        FCompressionMethodCount = methods;
        // Only the null method is of use; other bytes (DEFLATE, unknown ones) are skipped.
        for (int32_t i = 0; i < methods; ++i)
            if (message.ReadUInt8() == 0)
                FNullCompressionOffered = true;
    } catch (const EHxAlertError&) {
        // An alert raised inside the block has already been sent and passes through unchanged.
        // Without this handler the next one would catch it and send a second alert; that one is
        // meant for other failures, such as a read past the end of the message.
        throw;
    } catch (const Exception&) {
        SendAlertAndFail(adDecodeError, seInvalidMessage);
    }

    // These flags describe one hello only. Kept from an earlier hello, they would let a second one
    // pass without the extensions that it has to carry itself.
    SetExtendedMasterSecret(false);
    FSignatureAlgorithmsReceived = false;
    FSupportedGroupsReceived = false;
    FKeyShareReceived = false;
    RecordLayer()->SetMaxFragmentLength(HxLayersConsts::MaxFragmentLength);
    ReadClientExtensions(message);

    TTLSHelloExtensions& received = *options.ClientHelloExtensions;
    TTLSHelloExtensions& answer = *options.ServerHelloExtensions;
    // TLS 1.3 is chosen only through supported_versions: a hello without it that names
    // a higher legacy version is a TLS 1.2 client's.
    if (received.Find<TTLSSupportedVersionsExtension>() == nullptr && FClientVersion > spTls12)
        FClientVersion = spTls12;
    // When the client sent supported_versions, FClientVersion is by now the highest version that
    // both ends allow, not the one in the hello's legacy field.
    THxSSLProtocol version;
    if (!THxSSLVersionHelper::TryGetSuitableProtocol(options.Protocols, FClientVersion, version))
        SendAlertAndFail(adProtocolVersion, seNotAgreeOnProtocol);
    // A client that fell back from a failed attempt at a higher version than the one we
    // would pick now was pushed down by someone else.
    if (FFallbackSCSV && version < THxSSLVersionHelper::GetMaxProtocol(options.Protocols))
        SendAlertAndFail(adInappropriateFallback, seNotAgreeOnProtocol);
    // A TLS 1.3 hello names 3,3 as its legacy version; one naming SSL 3.0 is no client
    // of this version.
    if (version == spTls13 && FLegacyMajor == 3 && FLegacyMinor == 0)
        SendAlertAndFail(adProtocolVersion, seNotAgreeOnProtocol);
    SetProtocolVersion(version);

    // Resumption starts switched off: FindResumableSession alone turns it on in this class, and
    // the checks of suite, compression, extended master secret and retry may turn it off again,
    // which leads to a full handshake and not to a failure.
    SetAbbreviated(false);
    // Early data is never taken (no ticket of ours allows it): a client that sends it
    // anyway gets a 1-RTT handshake, its early records skipped. The hello after a
    // HelloRetryRequest ends them: early data comes only behind a first hello.
    RecordLayer()->SkipEarlyData(GetProtocol() == spTls13 && !retry &&
                                         received.Find<TTLSEarlyDataExtension>() != nullptr
                                     ? MaxSkippedEarlyData
                                     : 0);
    if (GetProtocol() == spTls13) {
        // The hello after a HelloRetryRequest finds the parameters fixed, so no ticket is looked
        // for a second time.
        if (!ParametersFixed())
            FindResumableSession(message);
        PrepareTls13Answer();
        SelectCipherSuite();
        SelectCompression();
        THxSSLSessionInfo& session = SessionInfo();
        if (!ParametersFixed()) {
            session.SetCompression(csNone);
            session.SetExtendedMasterSecret(false);
        }
        // The handler runs after the suite has been chosen and before anything is sent, so it can
        // look at the choice in SessionInfo() and still stop the handshake with an alert.
        if (options.AfterClientHelloMessage) {
            bool reject = false;
            options.AfterClientHelloMessage(this, reject);
            if (reject)
                SendAlertAndFail(adHandshakeFailure, seSSLNegotiationCommandFailed);
        }
        return;
    }
    if (!ParametersFixed())
        FindResumableSession(message);

    auto* renegotiation = received.Find<TTLSRenegotiationIndicationExtension>();
    auto* own = answer.Find<TTLSRenegotiationIndicationExtension>();
    // RFC 5746: the signalling suite is an empty renegotiation_info, and has no place in
    // a renegotiating hello.
    if (FRenegotiationSCSV && renegotiating)
        SendAlertAndFail(adHandshakeFailure, seRenegotiationDenied);
    if (renegotiation == nullptr && FRenegotiationSCSV && !renegotiating) {
        // An empty extension stands in for the signalling suite, so that both forms take the same
        // path through own->Check below.
        renegotiation = new TTLSRenegotiationIndicationExtension();
        renegotiation->ConnectionEnd = ceServer;
        received.Add(renegotiation);
    }
    if (renegotiation == nullptr) {
        // A client that gives no indication is accepted only in a first handshake, and only when
        // the answer list holds none either. A renegotiation without one cannot be tied to the
        // connection it claims to continue.
        if (own != nullptr || renegotiating)
            SendAlertAndFail(adMissingExtension, seRenegotiationDenied);
    } else {
        if (own == nullptr) {
            own = new TTLSRenegotiationIndicationExtension();
            answer.Add(own);
        } else if (renegotiating) {
            // ReadClientExtensions leaves this extension in the answer list, because
            // ProcessClientFinished stores the client's verify data in it for a later
            // renegotiation. It must be told that this is one before Check runs.
            own->SetRenegotiating();
        }
        own->ConnectionEnd = ceServer;
        try {
            own->Check(*renegotiation);
        } catch (const EHxError& e) {
            SendAlertAndFail(adHandshakeFailure, e.ErrorCode());
        }
    }
    if (GetProtocol() == spSsl3) {
        SetExtendedMasterSecret(false);
    } else {
        if (options.ExtendedMasterSecretMode == emsmRequire && !ExtendedMasterSecret())
            SendAlertAndFail(adHandshakeFailure, seExtendedMasterSecretModeRequired);
    }
    // The answer list outlives a single hello, so the extension has to be taken out as well as put
    // in; otherwise the ServerHello could confirm something that this client did not offer.
    if (ExtendedMasterSecret())
        answer.FindOrAdd<TTLSExtendedMasterSecretExtension>();
    else
        answer.Remove<TTLSExtendedMasterSecretExtension>();
    // A ticket resumes only a session with the extended master secret: the ticket does
    // not say how its secret was made.
    if (!ExtendedMasterSecret()) {
        SetAbbreviated(false);
        answer.Remove<TTLSSessionTicketExtension>();
    }

    SelectCipherSuite();
    SelectCompression();
    // An elliptic-curve suite is answered with the point format when the client named
    // its formats: uncompressed, the only one sent here and the one every such client
    // takes (RFC 8422 5.1.2); a client whose formats leave it out could read none of our
    // points. Other suites, and TLS 1.3 (which has no point formats), send no points.
    const THxSSLCipherAlgorithm chosen = SessionInfo().CipherAlgorithm();
    const auto* formats = received.Find<TTLSEllipticCurvePointFormatsExtension>();
    if (formats != nullptr && (KeyExchangeKindOf(chosen) == ckeECDHE || IsECDSASuite(chosen))) {
        if (!formats->PointFormats.Has(ecpfUncompressed))
            SendAlertAndFail(adIllegalParameter,
                             EHxError::CreateFmt(SNoUncompressedPointFormat, seWrongECPointFormat));
        answer.FindOrAdd<TTLSEllipticCurvePointFormatsExtension>()->PointFormats =
            THxECPointFormats{ecpfUncompressed};
    }
    THxSSLSessionInfo& session = SessionInfo();
    // While the parameters are fixed, a new hello may not change how the master secret is made,
    // just as SelectCipherSuite holds it to the suite already in use.
    if (!ParametersFixed()) {
        session.SetCompression(csNone);
        session.SetExtendedMasterSecret(ExtendedMasterSecret());
    } else if (session.ExtendedMasterSecret() != ExtendedMasterSecret()) {
        SendAlertAndFail(adHandshakeFailure, seExtendedMasterSecretModeRequired);
    }
    if (options.AfterClientHelloMessage) {
        bool reject = false;
        options.AfterClientHelloMessage(this, reject);
        if (reject)
            SendAlertAndFail(adHandshakeFailure, seSSLNegotiationCommandFailed);
    }
}

// Refills the list of received extensions and takes out of the answer list what an earlier hello
// may have put there, so that the reply matches this hello. A hello without extensions leaves the
// received list empty; PrepareTls13Answer refuses that for TLS 1.3, while the older versions can
// go on.
void TServerHandshakeLayer::ReadClientExtensions(THandshakeMessage& message) {
    THxSecurityOptions& options = *Options();
    TTLSHelloExtensions& received = *options.ClientHelloExtensions;
    TTLSHelloExtensions& answer = *options.ServerHelloExtensions;
    received.Clear();
    answer.Remove<TTLSMaxFragmentLengthExtension>();
    answer.Remove<TTLSRecordSizeLimitExtension>();
    answer.Remove<TTLSSessionTicketExtension>();
    answer.Remove<TTLSSupportedVersionsExtension>();
    answer.Remove<TTLSPreSharedKeyExtension>();
    answer.Remove<TTLSEllipticCurvePointFormatsExtension>();
    // The share made for a HelloRetryRequest's group serves the second hello.
    if (!FHelloRetrySent)
        answer.Remove<TTLSKeyShareExtension>();
    if (message.Remaining() > 0) {
        try {
            received.Decode(message, ceServer);
        } catch (const EHxError& e) {
            // Broken framing becomes decode_error; an extension that can be read but holds a bad
            // value becomes illegal_parameter and keeps its own error.
            if (e.ErrorCode() == seInvalidMessage)
                SendAlertAndFail(adDecodeError, seInvalidMessage);
            SendAlertAndFail(adIllegalParameter, e);
        } catch (const Exception&) {
            SendAlertAndFail(adDecodeError, seInvalidMessage);
        }
        if (message.Remaining() > 0)
            SendAlertAndFail(adDecodeError, seInvalidMessage);
    }
    // Lets record_size_limit win over max_fragment_length in the answer whichever comes first:
    // when it came earlier, the other is skipped, and when it comes later, the other's answer is
    // taken out again.
    bool recordSizeSeen = false;
    for (int i = 0; i < received.Count(); ++i) {
        TTLSHelloExtension* extension = received.Items(i);
        if (auto* versions = dynamic_cast<TTLSSupportedVersionsExtension*>(extension)) {
            THxSSLProtocols common = versions->Versions;
            common = common & options.Protocols;
            if (common.Empty())
                SendAlertAndFail(adProtocolVersion, seNotAgreeOnProtocol);
            // A client that names TLS 1.2 and 1.3 to a server allowing 1.1 and 1.2 has only 1.2 in
            // common, so 1.2 replaces the version read from the legacy field.
            FClientVersion = THxSSLVersionHelper::GetMaxProtocol(common);
        } else if (dynamic_cast<TTLSExtendedMasterSecretExtension*>(extension) != nullptr) {
            if (options.ExtendedMasterSecretMode != emsmDisable)
                SetExtendedMasterSecret(true);
        } else if (auto* maxFragment = dynamic_cast<TTLSMaxFragmentLengthExtension*>(extension)) {
            if (!recordSizeSeen) {
                const int32_t length = maxFragment->GetMaxFragmentLength();
                // The extension can only ask for fragments smaller than the normal maximum, so the
                // full size or more is a bad value.
                if (length >= HxLayersConsts::MaxFragmentLength)
                    SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
                RecordLayer()->SetMaxFragmentLength(length);
                answer.FindOrAdd<TTLSMaxFragmentLengthExtension>()->MaxFragmentLength =
                    maxFragment->MaxFragmentLength;
            }
        } else if (auto* recordSize = dynamic_cast<TTLSRecordSizeLimitExtension*>(extension)) {
            recordSizeSeen = true;
            answer.Remove<TTLSMaxFragmentLengthExtension>();
            // The client's limit bounds what we send (what it sends is bounded by ours). It
            // counts TLS 1.3's content-type byte; below it the whole limit is data.
            RecordLayer()->SetMaxSendFragmentLength(
                std::min<int32_t>(recordSize->RecordSizeLimit, HxLayersConsts::MaxFragmentLength));
            if (options.RecordSizeLimit > 0)
                answer.FindOrAdd<TTLSRecordSizeLimitExtension>()->SetRecordSizeLimit(
                    static_cast<uint16_t>(options.RecordSizeLimit));
        } else if (dynamic_cast<TTLSSignatureAlgorithmsExtension*>(extension) != nullptr) {
            // This flag and the two below only record presence; PrepareTls13Answer then demands
            // all three for TLS 1.3.
            FSignatureAlgorithmsReceived = true;
        } else if (dynamic_cast<TTLSSupportedGroupsExtension*>(extension) != nullptr) {
            FSupportedGroupsReceived = true;
        } else if (dynamic_cast<TTLSKeyShareExtension*>(extension) != nullptr) {
            FKeyShareReceived = true;
        } else if (dynamic_cast<TTLSPreSharedKeyExtension*>(extension) != nullptr) {
            // The binders inside pre_shared_key cover the hello up to themselves, so an extension
            // placed after it would not be covered by them.
            if (i != received.Count() - 1)
                SendAlertAndFail(adIllegalParameter, seInvalidMessage);
        }
    }
}

// Looks for a ticket that this server can resume. A ticket that is absent or does not fit is no
// error: the method returns with Abbreviated() still false and a full handshake follows.
void TServerHandshakeLayer::FindResumableSession(const THandshakeMessage& clientHello) {
    THxSecurityOptions& options = *Options();
    TTLSHelloExtensions& received = *options.ClientHelloExtensions;
    if (GetProtocol() == spTls13) {
        // A ticket of ours as a pre_shared_key identity (the reader made sure it is the
        // last extension); the key exchange stays (EC)DHE, so a client that allows only
        // psk_ke is not resumed.
        const auto* psk = received.Find<TTLSPreSharedKeyExtension>();
        const auto* modes = received.Find<TTLSPskKeyExchangeModesExtension>();
        if (psk == nullptr || psk->Count() == 0 || (modes != nullptr && !modes->Modes.Has(kemPskWithECDHE)))
            return;
        FResumedSession->Clear();
        const int32_t index = Tls13().SelectResumptionTicket(clientHello, *psk, *FResumedSession);
        if (index < 0)
            return;
        // Set only after an identity was accepted. The index counts the client's list from 0, so 1
        // tells the client that its second ticket was taken.
        options.ServerHelloExtensions->FindOrAdd<TTLSPreSharedKeyExtension>()->SelectedIdentity = index;
        SetAbbreviated(true);
        return;
    }
    // No cache of session ids: only a ticket resumes, and tickets need the extended
    // master secret.
    if (received.Find<TTLSSessionTicketExtension>() == nullptr || !ExtendedMasterSecret() ||
        options.NewSessionTicketCount <= 0 || GetProtocol() == spSsl3)
        return;
    // Added before the ticket is examined. Even when the ticket turns out to be empty or unusable,
    // the extension stays in the answer and promises a new one; SendNewSessionTicket looks for it
    // before it writes a ticket.
    options.ServerHelloExtensions->FindOrAdd<TTLSSessionTicketExtension>();
    THxSessionTickets tickets(TunnelInstance(), &options, this);
    TBytes master;
    FResumedSession->Clear();
    if (tickets.SelectResumptionTicket(received, *FResumedSession, master) < 0) {
        SecureZero(master);
        return;
    }
    // The ticket's session must be of the version chosen for this hello.
    if (FResumedSession->Protocol() != GetProtocol()) {
        SecureZero(master);
        return;
    }
    // The protocol service now holds the old master secret, and SendServerHello copies it from
    // there into the session. No key exchange follows to compute another.
    Service().SetMasterSecret(master);
    SecureZero(master);
    SetAbbreviated(true);
}

// ---- suite and compression

void TServerHandshakeLayer::LoadLocalCertificates() {
    // Emptied first, as the handler adds to the list and this runs again for each hello. Without a
    // handler the list stays empty, and SelectCipherSuite then refuses a full handshake.
    LocalCertificates().clear();
    if (Options()->OnCertificateRequest)
        Options()->OnCertificateRequest(nullptr, LocalCertificates());
}

bool TServerHandshakeLayer::CurveOffered() const {
    const auto* groups = Options()->ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
    // A client that names no groups leaves the curve to us: P-256, which every client
    // with elliptic-curve suites has.
    if (groups == nullptr)
        return true;
    // One usable curve is enough. SendServerKeyExchange later takes the first one by the same
    // CurveUsable test, so the two must stay in step or a curve that the client did not name could
    // be sent.
    for (int i = 0; i < groups->Count; ++i)
        if (CurveUsable(groups->Items(i)))
            return true;
    return false;
}

// Tells whether the local key can do the work that a suite asks of it. A missing certificate or
// key serves no suite.
bool TServerHandshakeLayer::KeyServes(THxSSLCipherAlgorithm suite) const {
    THxCertificate* certificate = GetLocalCertificate();
    if (certificate == nullptr)
        return false;
    const std::shared_ptr<THxKey> key = certificate->GetKey();
    if (!key)
        return false;
    switch (KeyExchangeKindOf(suite)) {
    case ckeTls13:
        // The signature scheme is chosen with the CertificateVerify, from the client's list.
        return true;
    case ckeRSA:
    case ckeDHE:
        // With ckeRSA the key decrypts the premaster secret, with ckeDHE it signs the parameters;
        // an EC key can do neither for these suites.
        return key->GetAlgorithm() == aaRSA;
    case ckeECDHE:
        if (!CurveOffered())
            return false;
        return IsECDSASuite(suite) ? key->GetAlgorithm() == aaEC : key->GetAlgorithm() == aaRSA;
    default:
        // Anonymous suites are never served, TLS 1.3 suites not by this flight.
        return false;
    }
}

// Only TLS 1.2 with a signed ServerKeyExchange needs this test. RSA key exchange has no such
// signature, the older versions have no list of schemes from the client, and TLS 1.3 is covered by
// CheckTls13SignatureScheme.
bool TServerHandshakeLayer::SignatureSchemeServes(THxSSLCipherAlgorithm suite) const {
    const TClientKeyExchangeKind kind = KeyExchangeKindOf(suite);
    if (GetProtocol() != spTls12 || (kind != ckeDHE && kind != ckeECDHE))
        return true;
    THxCertificate* certificate = GetLocalCertificate();
    if (certificate == nullptr)
        return false;
    // Just an output slot: only whether a scheme was found counts here, and the value is dropped.
    THxSSLSignatureScheme scheme = ssRSA_PKCS1_SHA256;
    return FindServerKeyExchangeScheme(
        Options()->ClientHelloExtensions->Find<TTLSSignatureAlgorithmsExtension>(), *certificate, scheme);
}

void TServerHandshakeLayer::SelectCipherSuite() {
    const THxSSLProtocol protocol = GetProtocol();
    const auto offered = [this](THxSSLCipherAlgorithm suite) {
        return std::find(FClientSuites.begin(), FClientSuites.end(), suite) != FClientSuites.end();
    };
    // A resumed session keeps its suite, so a client that no longer offers that suite gets a full
    // handshake. This has to come before the early return below.
    if (Abbreviated() && !offered(FResumedSession->CipherAlgorithm()))
        SetAbbreviated(false);
    LoadLocalCertificates();
    if (Abbreviated()) {
        SessionInfo().SetCipherAlgorithm(FResumedSession->CipherAlgorithm());
        return;
    }
    THxCertificate* certificate = GetLocalCertificate();
    if (certificate == nullptr || !certificate->GetKey() || !certificate->GetKey()->GetIsPrivate())
        SendAlertAndFail(adHandshakeFailure, seCertificateMustBePrivate);
    const auto& allowed = Options()->CipherAlgorithms;
    bool schemeMissing = false;
    // The client's order decides and the options' list is only a filter: a client offering A, B to
    // a server that allows B, A gets A, provided the key serves it.
    for (THxSSLCipherAlgorithm suite : FClientSuites) {
        if (suite == caNone || !TCipherSuites::Info(suite).Protocols().Has(protocol))
            continue;
        if (std::find(allowed.begin(), allowed.end(), suite) == allowed.end() || !KeyServes(suite))
            continue;
        if (!SignatureSchemeServes(suite)) {
            // Remembered so that the final alert can name the real cause: a suite did fit, but the
            // client accepts no signature scheme that the certificate can produce.
            schemeMissing = true;
            continue;
        }
        // SSL 3.0 has no PRF for the SHA-2 suites.
        const THxHashAlgorithm hash = TCipherSuites::Info(suite).HashAlgorithm;
        if (protocol == spSsl3 && (hash == haSHA2_256 || hash == haSHA2_384))
            continue;
        // Applies to the hello after a HelloRetryRequest and to a renegotiation: the suite already
        // announced must be chosen again, and a hello without it fails below.
        if (ParametersFixed() && suite != SessionInfo().CipherAlgorithm())
            continue;
        SessionInfo().SetCipherAlgorithm(suite);
        return;
    }
    if (schemeMissing)
        SendAlertAndFail(adHandshakeFailure, NoClientSignatureScheme());
    SendAlertAndFail(adHandshakeFailure, seVerifyEncAlgFailed);
}

void TServerHandshakeLayer::SelectCompression() {
    // csNone and csAllowed both mean none: compressed records leak their plaintext. Every
    // client must offer the null method, a TLS 1.3 one that method alone (RFC 8446
    // 4.1.2): another list is a bad field of the hello, not a failed negotiation.
    if (!FNullCompressionOffered || (GetProtocol() == spTls13 && FCompressionMethodCount != 1))
        SendAlertAndFail(adIllegalParameter, seVerifyCompressAlgFailed);
    if (Abbreviated() && FResumedSession->Compression() != csNone)
        SetAbbreviated(false);
}

// ---- the server's flight

void TServerHandshakeLayer::SendServerFlight() {
    // In a resumed handshake the server finishes first, as both ends already hold the master
    // secret. In a full one the flight stops at ServerHelloDone, and AfterClientFinished sends the
    // ticket, the ChangeCipherSpec and the Finished.
    SendServerHello();
    if (Abbreviated()) {
        SendNewSessionTicket();
        SendChangeCipherSpec();
        SendFinished();
        return;
    }
    SendCertificate(&LocalCertificates());
    // Sends nothing for an RSA key exchange, where the certificate's key is enough for the client.
    SendServerKeyExchange();
    if (Options()->RequestClientCertificate)
        SendCertificateRequest();
    SendServerHelloDone();
}

// ---- TLS 1.3

void TServerHandshakeLayer::PrepareTls13Answer() {
    THxSecurityOptions& options = *Options();
    TTLSHelloExtensions& answer = *options.ServerHelloExtensions;
    answer.FindOrAdd<TTLSSupportedVersionsExtension>()->SelectedVersion = spTls13;
    // The older versions' answers have no place in a TLS 1.3 flight.
    answer.Remove<TTLSRenegotiationIndicationExtension>();
    answer.Remove<TTLSExtendedMasterSecretExtension>();
    answer.Remove<TTLSSessionTicketExtension>();
    SetExtendedMasterSecret(false);
    // A TLS 1.3 handshake with a certificate needs all three: the schemes for CertificateVerify,
    // the groups, and a key share. A key_share with an empty list still counts as present and
    // leads to a HelloRetryRequest.
    if (!FSignatureAlgorithmsReceived || !FSupportedGroupsReceived || !FKeyShareReceived)
        SendAlertAndFail(adMissingExtension, seMissingExtension);
    // The client's record_size_limit counts the content-type byte of a TLS 1.3 record.
    if (const auto* limit = options.ClientHelloExtensions->Find<TTLSRecordSizeLimitExtension>())
        RecordLayer()->SetMaxSendFragmentLength(
            std::clamp<int32_t>(limit->RecordSizeLimit - 1, HxSecurityOptionsConsts::MinRecordSizeLimit,
                                HxLayersConsts::MaxFragmentLength));
}

// Settles the group of the key exchange, or decides on a HelloRetryRequest, and puts the server's
// own share into the answer list. FHelloRetrySent is its result, on which SendTls13Flight
// branches.
void TServerHandshakeLayer::SelectKeyShareGroup() {
    THxSecurityOptions& options = *Options();
    const auto* shares = options.ClientHelloExtensions->Find<TTLSKeyShareExtension>();
    const auto* groups = options.ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
    if (shares == nullptr || groups == nullptr)
        SendAlertAndFail(adMissingExtension, seVerifyKeyExAlgFailed);
    // Groups this end computes on among those the options allow.
    const auto usable = [&options](THxKExNamedGroupType group) {
        return options.KExNamedGroups.Has(group) && (CurveUsable(group) || IsFiniteFieldGroup(group));
    };
    bool found = false;
    THxKExNamedGroupType group = kex_x25519;
    // Shares the client has already sent come first, as they save a round trip. With groups
    // x25519, secp256r1 and a share for secp256r1 alone, secp256r1 is taken at once although
    // x25519 stands earlier in the list.
    for (int i = 0; i < shares->Count && !found; ++i)
        if (usable(shares->Groups(i))) {
            group = shares->Groups(i);
            found = true;
        }
    if (found) {
        // Also ends a retry: the second hello brought a usable share, so SendTls13Flight goes on
        // with the full flight.
        FHelloRetrySent = false;
    } else {
        // One retry per handshake, for the first allowed group the client lists.
        if (FHelloRetrySent)
            SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
        for (int i = 0; i < groups->Count && !found; ++i)
            if (usable(groups->Items(i))) {
                group = groups->Items(i);
                found = true;
            }
        if (!found)
            SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
        FHelloRetrySent = true;
    }
    auto* own = options.ServerHelloExtensions->FindOrAdd<TTLSKeyShareExtension>();
    own->Instance = &TunnelInstance();
    // After a retry the list already holds the share for the group that was asked for. If the
    // retry named secp384r1 and the second hello brings x25519, the groups differ and the
    // handshake fails.
    if (own->Count == 0)
        own->Add(group);
    else if (own->Groups(0) != group)
        SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
    // In a HelloRetryRequest this extension names the group alone, without a public key, so it has
    // to know which of the two messages it goes into.
    own->HelloRetryRequest = FHelloRetrySent;
}

// Sends either a HelloRetryRequest and stops, or the whole flight up to the server's Finished. The
// key schedule follows the transcript, so a derivation moved past a Send call would hash other
// messages than the client does and give other keys.
void TServerHandshakeLayer::SendTls13Flight() {
    TTLSHelloExtensions& answer = *Options()->ServerHelloExtensions;
    SelectKeyShareGroup();
    // A ticket is taken in a first hello only: after a retry the handshake is full (the
    // early secret starts over from the keyless one, which the message_hash needs).
    if (FHelloRetrySent)
        SetAbbreviated(false);
    if (!Abbreviated())
        answer.Remove<TTLSPreSharedKeyExtension>();
    // Everything that can still fail on the client's hello fails before the ServerHello:
    // once it is out, the client's failure would be ours to explain.
    if (!Abbreviated())
        CheckTls13SignatureScheme();
    if (!FHelloRetrySent)
        ComputeTls13SharedSecret();
    TTls13HandshakeProtocol& protocol = Tls13();
    // Skipped for the second hello, whose schedule was started by the first, and for a resumed
    // session, whose early secret comes from the ticket's key.
    if (!ParametersFixed() && !Abbreviated()) {
        protocol.SaveHelloHash();
        // The empty argument stands for no pre-shared key.
        protocol.DeriveEarlySecret({});
        // After a retry the transcript holds the first hello only as a message_hash, which is put
        // in before the HelloRetryRequest is added.
        if (FHelloRetrySent)
            protocol.InsertMessageHash();
    }
    SendServerHello();
    // The compatibility ChangeCipherSpec, once per handshake.
    SendChangeCipherSpec();
    // The server now waits: with OwnFinishedSent() false and this flag set, MayArrive lets nothing
    // but the second ClientHello through.
    if (FHelloRetrySent)
        return;
    // The handshake secrets cover both hellos, so the ServerHello must be in the transcript first.
    // What follows goes out encrypted.
    DeriveServerHandshakeKeys();
    SendEncryptedExtensions();
    if (!Abbreviated()) {
        if (Options()->RequestClientCertificate)
            SendCertificateRequest();
        SendCertificate(&LocalCertificates());
        if (GetLocalCertificate() != nullptr)
            SendCertificateVerify(GetLocalCertificate());
    }
    SendFinished();
    // The application secrets cover the transcript up to the server's Finished, so they cannot be
    // derived earlier, nor after a client message has been added.
    protocol.DeriveApplicationSecrets();
    // This end writes with application keys from here on and reads with handshake keys
    // until the client's Finished.
    ApplyKeys(cpLocal);
}

void TServerHandshakeLayer::CheckTls13SignatureScheme() {
    THxCertificate* certificate = GetLocalCertificate();
    if (certificate == nullptr)
        return;
    THxSSLSignatureScheme scheme = ssRSA_PSS_RSAE_SHA256;
    if (!Tls13().FindCertificateVerifyScheme(*certificate, scheme))
        SendAlertAndFail(adHandshakeFailure, NoClientSignatureScheme());
}

// Combines the server's private share with the client's share of the same group and leaves the
// result in FTls13SharedSecret for DeriveServerHandshakeKeys. The answer list must hold exactly
// one share at this point.
void TServerHandshakeLayer::ComputeTls13SharedSecret() {
    THxSecurityOptions& options = *Options();
    const auto* theirs = options.ClientHelloExtensions->Find<TTLSKeyShareExtension>();
    const auto* own = options.ServerHelloExtensions->Find<TTLSKeyShareExtension>();
    if (theirs == nullptr || own == nullptr || own->Count != 1)
        SendAlertAndFail(adIllegalParameter, IllegalClientKeyShare());
    const THxKExNamedGroupType group = own->Groups(0);
    int index = -1;
    for (int i = 0; i < theirs->Count && index < 0; ++i)
        if (theirs->Groups(i) == group)
            index = i;
    if (index < 0)
        SendAlertAndFail(adIllegalParameter, IllegalClientKeyShare());
    SecureZero(FTls13SharedSecret);
    FTls13SharedSecret.clear();
    if (!IsFiniteFieldGroup(group)) {
        const THxKey* key = own->Keys(0);
        const THxCustomECPoint* point = theirs->PeerPoints(index);
        if (key == nullptr || point == nullptr)
            SendAlertAndFail(adIllegalParameter, IllegalClientKeyShare());
        try {
            FTls13SharedSecret = EcdhSecret(*key, *point);
        } catch (const EHxError& e) {
            // Only the errors that a bad point from the client can cause become illegal_parameter.
            // Any other error is not the client's doing and goes up unchanged.
            if (e.ErrorCode() != seIllegalKeyShareParameters && e.ErrorCode() != seWrongECPointFormat)
                throw;
            SendAlertAndFail(adIllegalParameter, IllegalClientKeyShare());
        }
    } else {
        const TBigInteger* x = own->DHPrivates(0);
        const TBigInteger* y = theirs->DHPublics(index);
        if (x == nullptr || y == nullptr)
            SendAlertAndFail(adIllegalParameter, IllegalClientKeyShare());
        // The difference is the index of the prime: kex_ffDHE2048 itself gives 0.
        const TBigInteger& p = FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(group - kex_ffDHE2048));
        // 2 ... p - 2: 0, 1 and p - 1 would give a secret anyone can guess.
        if (y->LessThan(TBigInteger::CreateFromInt64(2)) || y->GreaterOrEqual(p.SubtractInt64(1)))
            SendAlertAndFail(adIllegalParameter, seWrongExtensionData);
        TBigInteger z = y->ModPow(*x, p);
        // TLS 1.3 wants the secret as long as the prime, leading zeros included: a 2048-bit prime
        // gives (2048 + 7) / 8 = 256 bytes. The older versions strip those zeros, as
        // ProcessDHClientKeyExchange does, so the two must not share this line.
        FTls13SharedSecret = z.GetBytesPadded((p.BitCount() + 7) / 8);
        z.SetZero();
    }
}

// Turns the shared secret into the handshake keys and switches both directions to them. The secret
// is wiped whether the derivation succeeds or throws.
void TServerHandshakeLayer::DeriveServerHandshakeKeys() {
    if (FTls13SharedSecret.empty())
        SendAlertAndFail(adInternalError, seInternalError);
    // The ephemeral key has done its work.
    Options()->ServerHelloExtensions->Remove<TTLSKeyShareExtension>();
    try {
        Tls13().DeriveHandshakeSecret(FTls13SharedSecret);
    } catch (...) {
        SecureZero(FTls13SharedSecret);
        FTls13SharedSecret.clear();
        throw;
    }
    SecureZero(FTls13SharedSecret);
    FTls13SharedSecret.clear();
    ApplyKeys(cpBoth);
}

void TServerHandshakeLayer::SendEncryptedExtensions() {
    THandshakeMessage& out = OutMessage();
    out.Init(htEncryptedExtensions);
    Tls13().WriteEncryptedExtensions(out, *Options()->ServerHelloExtensions);
    // The header goes in once the body is complete, because it carries the body's length, and
    // before the transcript takes the message, because the hash covers the header too. The other
    // Send methods keep the same order.
    out.WriteHeader();
    Service().AddHandshakeMessage(out);
    RecordLayer()->SendHandshakeMessage(out);
}

// Also writes the HelloRetryRequest, which has the form of a ServerHello and differs in its fixed
// random and its key_share.
void TServerHandshakeLayer::SendServerHello() {
    THxSecurityOptions& options = *Options();
    if (options.ServerHelloExtensions == nullptr)
        throw EHxError(seInvalidInputArgs);
    THxSSLSessionInfo& session = SessionInfo();
    const THxSSLProtocol protocol = GetProtocol();
    // A full handshake has no id to come back to (no cache); a resumed one echoes the
    // client's, and TLS 1.3 always does.
    session.SetSessionID(Abbreviated() || protocol == spTls13 ? FClientSessionID : TBytes());
    TBytes& randoms = Randoms();
    if (FHelloRetrySent) {
        std::copy(HxClientHelloConsts::HelloRetryRequestRandom,
                  HxClientHelloConsts::HelloRetryRequestRandom + RandomSize, randoms.begin() + RandomSize);
    } else {
        // The server's half starts with four bytes of time and is random from there on; the
        // sentinel below may overwrite its last eight bytes.
        TBytes time(4);
        GetTimeBytes(time);
        std::copy(time.begin(), time.end(), randoms.begin() + RandomSize);
        Random()->Random(randoms.data() + RandomSize + 4, RandomSize - 4);
        // The downgrade sentinels tell a client that this end speaks more than it chose.
        uint8_t sentinel[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};
        const bool newer = options.Protocols.Has(spTls12) || options.Protocols.Has(spTls13);
        // With TLS 1.2 and 1.3 allowed, choosing TLS 1.1 ends the random in 0 and choosing TLS 1.2
        // ends it in 1; choosing TLS 1.3 leaves it random. A client that supports more can then
        // see that its hello was tampered with.
        if (protocol <= spTls11 && newer) {
            std::copy(sentinel, sentinel + 8, randoms.begin() + 2 * RandomSize - 8);
        } else if (protocol == spTls12 && options.Protocols.Has(spTls13)) {
            sentinel[7] = 1;
            std::copy(sentinel, sentinel + 8, randoms.begin() + 2 * RandomSize - 8);
        }
    }
    THandshakeMessage& out = OutMessage();
    out.Init(htServerHello);
    const THxSSLVersionRec version = THxSSLVersionHelper::ProtocolToVersionRec(protocol);
    out.WriteUInt8(version.Major);
    out.WriteUInt8(version.Minor);
    out.WriteBuffer(randoms, RandomSize, RandomSize);
    out.WriteVector8(session.SessionID());
    TBytes code(2);
    TCipherSuites::WriteCipherSuiteCode(session.CipherAlgorithm(), code, 0);
    out.WriteBytes(code);
    out.WriteUInt8(0);
    options.ServerHelloExtensions->Encode(out, ceServer, protocol);
    out.WriteHeader();
    session.SetProtocol(protocol);
    THandshakeProtocolService& service = Service();
    service.SetRandoms(randoms);
    service.SetExtendedMasterSecret(ExtendedMasterSecret());
    // A resumed session below TLS 1.3 has its master secret in the service, from
    // FindResumableSession; here the session record gets it.
    if (Abbreviated() && protocol != spTls13)
        session.SetMasterSecret(service.MasterSecret());
    service.AddHandshakeMessage(out);
    RecordLayer()->SendHandshakeMessage(out);
    // From now on a further hello is bound to these choices. This also holds after a
    // HelloRetryRequest, whose suite the final ServerHello has to repeat.
    SetParametersFixed(true);
}

void TServerHandshakeLayer::SendServerKeyExchange() {
    const THxSSLCipherAlgorithm suite = SessionInfo().CipherAlgorithm();
    const TClientKeyExchangeKind kind = KeyExchangeKindOf(suite);
    THxCertificate* certificate = GetLocalCertificate();
    if (certificate == nullptr || !certificate->GetKey() || !certificate->GetKey()->GetIsPrivate())
        SendAlertAndFail(adHandshakeFailure, seCertificateMustBePrivate);
    // Comes after the key check on purpose of order: an RSA suite sends no message here, yet still
    // needs the private key to decrypt the client's secret.
    if (kind != ckeDHE && kind != ckeECDHE)
        return;
    const auto* groups = Options()->ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
    THandshakeMessage& out = OutMessage();
    out.Init(htServerKeyExchange);
    if (kind == ckeDHE) {
        // Used when the client names no finite-field group; otherwise the first one it names
        // replaces it.
        THxKExNamedGroupType group = kex_ffDHE2048;
        for (int i = 0; groups != nullptr && i < groups->Count; ++i)
            if (IsFiniteFieldGroup(groups->Items(i))) {
                group = groups->Items(i);
                break;
            }
        const TBigInteger& p = FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(group - kex_ffDHE2048));
        FDHPrime = std::make_unique<TBigInteger>(p);
        FDHGenerator = std::make_unique<TBigInteger>(FFDHE_G());
        if (FDHPrivateForTest) {
            // A preset exponent takes the place of the random one, which makes the public value
            // repeatable.
            FDHPrivate = std::make_unique<TBigInteger>(*FDHPrivateForTest);
        } else {
            TBytes x(DHExponentSize);
            Random()->Random(x.data(), DHExponentSize);
            // Leaves the first byte between 0x01 and 0x7F: 0xC4 becomes 0x62, 0x80 becomes 0x40
            // and 0 becomes 1. The exponent thus has its full byte length, with the top bit clear.
            if (x[0] > 0x7F)
                x[0] >>= 1;
            else if (x[0] == 0)
                x[0] = 1;
            FDHPrivate = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(x));
            SecureZero(x);
        }
        const TBigInteger ys = FDHGenerator->ModPow(*FDHPrivate, p);
        out.WriteVector16(p.GetBytes());
        out.WriteVector16(FDHGenerator->GetBytes());
        out.WriteVector16(ys.GetBytes());
    } else {
        // The x25519 starting value is not a fallback: when the client sent groups, KeyServes has
        // already made sure through CurveOffered that the loop finds one.
        THxKExNamedGroupType curve = groups == nullptr ? kex_secp256r1 : kex_x25519;
        for (int i = 0; groups != nullptr && i < groups->Count; ++i)
            if (CurveUsable(groups->Items(i))) {
                curve = groups->Items(i);
                break;
            }
        FECDHKey = THxKey::Create(TunnelInstance());
        // The cast needs THxKExNamedGroupType and THxECName to list the curves with the same
        // values; reordering one alone would make a key on another curve than the one announced
        // below.
        FECDHKey->GenerateEC(static_cast<THxECName>(curve), RecordLayer()->RandomSource());
        const THxECData& ec = FECDHKey->ECData();
        out.WriteUInt8(ECCurveTypeCodes[ecdtNamedCurve]);
        out.WriteUInt16(NamedGroupCodes[curve]);
        out.WriteVector8(ec.Cryptography->EncodePoint(ec.PublicPoint.get()));
    }
    // The signature covers the parameters written so far and lengthens the message, so it belongs
    // after them and before WriteHeader.
    Service().SignServerKeyExchange(out, certificate);
    out.WriteHeader();
    Service().AddHandshakeMessage(out);
    RecordLayer()->SendHandshakeMessage(out);
}

void TServerHandshakeLayer::SendCertificateRequest() {
    THandshakeMessage& out = OutMessage();
    out.Init(htCertificateRequest);
    Service().WriteCertificateRequest(out, Options()->CertificateAuthorities);
    out.WriteHeader();
    Service().AddHandshakeMessage(out);
    RecordLayer()->SendHandshakeMessage(out);
}

void TServerHandshakeLayer::SendServerHelloDone() {
    THandshakeMessage& out = OutMessage();
    out.Init(htServerHelloDone);
    out.WriteHeader();
    Service().AddHandshakeMessage(out);
    RecordLayer()->SendHandshakeMessage(out);
}

// Below TLS 1.3 the ticket belongs to the handshake: it goes out ahead of the server's
// ChangeCipherSpec and enters the transcript that the Finished covers. It is sent only if the
// ServerHello promised it through the extension.
void TServerHandshakeLayer::SendNewSessionTicket() {
    if (GetProtocol() == spTls13) {
        // After the handshake, outside the transcript.
        THandshakeMessage& out = OutMessage();
        out.Init(htNewSessionTicket);
        Tls13().WriteNewSessionTicket(out, SessionInfo());
        out.WriteHeader();
        RecordLayer()->SendHandshakeMessage(out);
        return;
    }
    if (GetProtocol() == spSsl3 || Options()->NewSessionTicketCount <= 0 ||
        Options()->ServerHelloExtensions->Find<TTLSSessionTicketExtension>() == nullptr)
        return;
    THandshakeMessage& out = OutMessage();
    out.Init(htNewSessionTicket);
    THxSessionTickets tickets(TunnelInstance(), Options(), this);
    tickets.WriteNewSessionTicket(out, GetProtocol(), Service().MasterSecret(), SessionInfo());
    out.WriteHeader();
    Service().AddHandshakeMessage(out);
    RecordLayer()->SendHandshakeMessage(out);
}

// ---- the client's key exchange

void TServerHandshakeLayer::ProcessClientKeyExchange(THandshakeMessage& message) {
    switch (KeyExchangeKindOf(SessionInfo().CipherAlgorithm())) {
    case ckeDHE:
        ProcessDHClientKeyExchange(message);
        break;
    case ckeECDHE:
        ProcessECDHClientKeyExchange(message);
        break;
    case ckeRSA:
        ProcessRSAClientKeyExchange(message);
        break;
    default:
        SendAlertAndFail(adInternalError, seInvalidCipherAlgorithm);
    }
}

void TServerHandshakeLayer::ProcessDHClientKeyExchange(THandshakeMessage& message) {
    if (!FDHPrime || !FDHPrivate)
        SendAlertAndFail(adInternalError, seInternalError);
    const int32_t length = message.ReadUInt16();
    // The length must cover exactly the rest of the message, so trailing bytes are refused just as
    // a short message is.
    if (length != message.Remaining() || length == 0)
        SendAlertAndFail(adDecodeError, seInvalidMessage);
    const TBigInteger yc = TBigInteger::CreateFromBytes(message.ReadBytes(length));
    const TBigInteger& p = *FDHPrime;
    // 0, 1 and p - 1 would leave a secret anyone can guess.
    if (yc.LessThan(TBigInteger::CreateFromInt64(2)) || yc.GreaterOrEqual(p.SubtractInt64(1)))
        SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
    TBigInteger z = yc.ModPow(*FDHPrivate, p);
    // The minimal number: clients strip leading zero bytes of Z (RFC 5246 8.1.2).
    FPreMasterSecret = z.GetBytes();
    z.SetZero();
    // The exponent serves one exchange. A repeated call would stop at the check for FDHPrivate
    // above.
    FDHPrivate->SetZero();
    FDHPrivate.reset();
}

void TServerHandshakeLayer::ProcessECDHClientKeyExchange(THandshakeMessage& message) {
    if (!FECDHKey)
        SendAlertAndFail(adInternalError, seInternalError);
    // The point is at least one byte long (RFC 8422 5.7): an empty one is a malformed
    // message, not a bad point.
    const int32_t length = message.ReadUInt8();
    if (length != message.Remaining() || length == 0)
        SendAlertAndFail(adDecodeError, seInvalidMessage);
    const TBytes point = message.ReadBytes(length);
    const THxECData& ec = FECDHKey->ECData();
    std::unique_ptr<THxCustomECPoint> decoded;
    try {
        decoded = ec.Cryptography->DecodePoint(point, 0, length);
    } catch (const EHxError&) {
        // Whatever goes wrong in decoding comes from the client's bytes, so it is reported as a
        // bad parameter and not as an internal error.
        SendAlertAndFail(adIllegalParameter, seWrongECPointFormat);
    }
    std::unique_ptr<THxCustomECPoint> shared;
    try {
        shared = ec.Cryptography->MultiplyPoint(decoded.get(), ec.PrivateKey.get());
    } catch (const EHxError&) {
        SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
    }
    TBytes premaster;
    if (auto* u = dynamic_cast<THxECPointX25519*>(shared.get())) {
        premaster.assign(u->Data, u->Data + sizeof u->Data);
        SecureZero(u->Data, sizeof u->Data);
        // Some x25519 public values make the result all zero whatever the private key is. ORing
        // the bytes together detects that without stopping at the first non-zero one.
        uint8_t any = 0;
        for (uint8_t b : premaster)
            any |= b;
        if (any == 0)
            SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
    } else {
        auto* p = dynamic_cast<THxECPointBI*>(shared.get());
        // A zero Z marks the point at infinity, which has no X to use as a secret.
        if (p == nullptr || !p->X || !p->Z || p->Z->BitCount() == 0)
            SendAlertAndFail(adIllegalParameter, seIllegalKeyShareParameters);
        // The X coordinate keeps its leading zeros up to the size of the field, unlike the DHE
        // secret: on P-256 it always has 32 bytes. A shortened one would give the client and the
        // server different master secrets now and then.
        premaster = p->X->GetBytesPadded(ec.Cryptography->Size);
        p->X->SetZero();
        if (p->Y)
            p->Y->SetZero();
    }
    FPreMasterSecret = std::move(premaster);
    FECDHKey.reset();
}

// Decrypts the premaster secret sent under the certificate's RSA key. A failed decryption or bad
// padding is not reported to the client; SelectRSAPreMaster puts the random fallback in its place.
void TServerHandshakeLayer::ProcessRSAClientKeyExchange(THandshakeMessage& message) {
    // Drawn before anything of the message is looked at, so that a bad block costs
    // what a good one costs.
    TBytes fallback(PreMasterSize);
    Random()->Random(fallback.data(), PreMasterSize);
    TBytes encrypted;
    if (GetProtocol() == spSsl3) {
        // SSL 3.0 sends the encrypted block without the two-byte length that TLS puts before it.
        encrypted = message.ReadBytes(message.Remaining());
    } else {
        const int32_t length = message.ReadUInt16();
        if (length != message.Remaining())
            SendAlertAndFail(adDecodeError, seInvalidMessage);
        encrypted = message.ReadBytes(length);
    }
    THxCertificate* certificate = GetLocalCertificate();
    if (certificate == nullptr)
        SendAlertAndFail(adHandshakeFailure, seServerCertificateNotSpecified);
    const std::shared_ptr<THxKey> key = certificate->GetKey();
    if (!key || key->GetAlgorithm() != aaRSA || !key->GetIsPrivate())
        SendAlertAndFail(adHandshakeFailure, seCertificateMustBePrivate);
    TBytes block;
    // The length and the range of the ciphertext are public; the block is not.
    bool valid = static_cast<int32_t>(encrypted.size()) == key->GetKeySize();
    if (valid) {
        try {
            // The certificate hands out its key as a shared object, so other sessions may be using
            // it at the same time; the lock covers the private operation only.
            TLockGuard guard(key->ItemLock());
            block = key->RSAPrivateOperation(encrypted);
        } catch (const EHxError&) {
            valid = false;
        }
    }
    // Also covers a block left empty by a wrong length or an exception. The zero-filled block has
    // the usual size, and `valid` being false makes SelectRSAPreMaster take the fallback.
    if (block.size() != static_cast<size_t>(key->GetKeySize())) {
        block.assign(static_cast<size_t>(key->GetKeySize()), 0);
        valid = false;
    }
    FPreMasterSecret = SelectRSAPreMaster(block, valid, FLegacyMajor, FLegacyMinor, fallback);
    SecureZero(block);
    SecureZero(fallback);
}

void TServerHandshakeLayer::AfterClientKeyExchange() {
    THandshakeProtocolService& service = Service();
    // Has to come before ComputeMasterSecret: the extended form binds the secret to a hash of the
    // handshake up to and including ClientKeyExchange, while the plain form uses the two randoms.
    service.SetExtendedMasterSecret(ExtendedMasterSecret());
    try {
        service.ComputeMasterSecret(FPreMasterSecret);
    } catch (...) {
        SecureZero(FPreMasterSecret);
        throw;
    }
    SecureZero(FPreMasterSecret);
    FPreMasterSecret.clear();
}

// ---- the end of the handshake

void TServerHandshakeLayer::ProcessClientFinished(THandshakeMessage& message) {
    // Keeps the client's verify data for a later renegotiation. Under TLS 1.3 PrepareTls13Answer
    // has removed this extension, so the step is skipped.
    if (auto* renegotiation = Options()->ServerHelloExtensions->Find<TTLSRenegotiationIndicationExtension>())
        renegotiation->SetClientVerifyData(message.Data(), message.ReadPosition(), message.Remaining());
    Service().VerifyFinished(message.Data().data(), message.ReadPosition(), message.Remaining());
}

void TServerHandshakeLayer::AfterClientFinished() {
    if (GetProtocol() == spTls13) {
        TTls13HandshakeProtocol& protocol = Tls13();
        // The client's Finished still came under the handshake keys, so the reading side can
        // change to the application keys only now; SendTls13Flight changed the writing side
        // earlier.
        ApplyKeys(cpRemote);
        // The resumption secret covers the transcript including the client's Finished, and the
        // tickets are made from it. It therefore comes before both the loop and ReleaseTranscript.
        protocol.DeriveResumptionSecret();
        for (int32_t i = 0; i < Options()->NewSessionTicketCount; ++i)
            SendNewSessionTicket();
        ClearHandshakeState();
        ReleaseTranscript();
        // Last: application data may flow once the keys are in place.
        SetHandshaking(false);
        return;
    }
    // True for a full handshake, where the server finishes last. A resumed one sent its ticket and
    // Finished in SendServerFlight and must not send them again.
    if (!OwnFinishedSent()) {
        SendNewSessionTicket();
        SendChangeCipherSpec();
        SendFinished();
    }
    SetHandshaking(false);
    ClearHandshakeState();
    ReleaseTranscript();
}

} // namespace tessaly
