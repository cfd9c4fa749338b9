/*
 * Keeps the transcript, randoms and master secret of one handshake, and writes or checks the
 * messages whose form depends on the protocol version. The base class manages the transcript and
 * the signatures used below TLS 1.2; derived classes supply the key derivation, the transcript
 * hash, Finished and the TLS 1.2 signatures. Messages must be appended in wire order, because the
 * extended master secret, CertificateVerify and Finished cover whatever has been appended when
 * they are computed. Failed checks on a peer's message mostly go through Fail, which raises an
 * alert through the layer if there is one. CreateHandshakeProtocolFrom moves this state into an
 * object for another version.
 */
#include "tls/HxHandshakeProtocol.h"

#include <cstring>
#include <iterator>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "crypto/QvBitUtils.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxX509Names.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSExtensions.h"
#include "tls/HxTls13HandshakeProtocol.h"
#include "tls/HxTlsCertificateMessages.h"
#include "tls/HxTlsSignature.h"

namespace tessaly {

namespace {

constexpr int32_t InitialTranscriptSize = 16384;

TBytes Label(const char* text) {
    return TlsLabel(text);
}

// The combined digest of the older versions: the TLS form, or for SSL 3.0 the form
// keyed with the master secret.
TBytes MD5SHA1Digest(THxSSLProtocol protocol, const TBytes& masterSecret, const uint8_t* data,
                     int32_t count) {
    std::unique_ptr<TMD5SHA1CryptoServiceProvider> hash = TMD5SHA1CryptoServiceProvider::Create();
    // Protocol and secret are set before any data is hashed, because they decide which form the
    // digest takes.
    hash->SetProtocol(protocol);
    if (protocol == spSsl3)
        hash->SetMasterSecret(masterSecret);
    hash->TransformFinalBlock(data, count);
    return hash->HashValue();
}

} // namespace

// ---- THandshakeProtocolService

THandshakeProtocolService::THandshakeProtocolService(THandshakeLayer* layer, THxSSLConnectionEnd end)
    : FLayer(layer), FConnectionEnd(end) {}

THandshakeProtocolService::~THandshakeProtocolService() {
    ReleaseTranscript();
    // ReleaseTranscript wipes the used length; this covers the whole allocation.
    SecureZero(FTranscript);
    SecureZero(FRandoms);
}

// Without a layer the object stands alone: options and session are null, so callers test for that,
// and the suite and randoms come from its own fields.
THxSecurityOptions* THandshakeProtocolService::Options() const {
    return FLayer != nullptr ? FLayer->Options() : nullptr;
}

THxSSLSessionInfo* THandshakeProtocolService::SessionInfo() const {
    return FLayer != nullptr ? &FLayer->SessionInfo() : nullptr;
}

bool THandshakeProtocolService::KeyLogWanted() const {
    const THxSecurityOptions* options = Options();
    return options != nullptr && options->OnKeyLog;
}

void THandshakeProtocolService::WriteKeyLog(const char* label, const TBytes& secret) const {
    if (!KeyLogWanted() || secret.empty())
        return;
    const TBytes& randoms = Randoms();
    // The line names the connection by its client random, the first 32 bytes of the randoms. With
    // fewer than that, nothing is logged.
    if (randoms.size() < 32)
        return;
    static constexpr char digits[] = "0123456789abcdef";
    std::string line = label;
    // Two spaces, 64 digits for the random and two per secret byte: a 48-byte secret needs 162
    // characters after the label. Reserving them up front keeps the string from reallocating and
    // leaving pieces of the secret in freed memory.
    line.reserve(line.size() + 2 + 64 + 2 * secret.size());
    line += ' ';
    for (size_t i = 0; i < 32; ++i) {
        line += digits[randoms[i] >> 4];
        line += digits[randoms[i] & 15];
    }
    line += ' ';
    for (uint8_t b : secret) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    // The callback belongs to the application and may throw; the line holds the secret in hex and
    // is wiped on that path as well.
    try {
        Options()->OnKeyLog(line);
    } catch (...) {
        SecureZero(line.data(), line.size());
        throw;
    }
    SecureZero(line.data(), line.size());
}

THxSSLCipherAlgorithm THandshakeProtocolService::GetCipherAlgorithm() const {
    return FLayer != nullptr ? FLayer->SessionInfo().CipherAlgorithm() : FCipherAlgorithm;
}

const TBytes& THandshakeProtocolService::Randoms() const {
    return FLayer != nullptr ? FLayer->Randoms() : FRandoms;
}

void THandshakeProtocolService::SetRandoms(const TBytes& value) {
    if (FLayer != nullptr)
        FLayer->Randoms() = value;
    else
        FRandoms = value;
}

bool THandshakeProtocolService::ExtendedMasterSecret() const {
    // Either source is enough: the flag of this object, which TakeOver carries along, or that of
    // the layer.
    return FExtendedMasterSecret || (FLayer != nullptr && FLayer->ExtendedMasterSecret());
}

const TCipherSuiteInfo& THandshakeProtocolService::SuiteInfo() const {
    return TCipherSuites::Info(GetCipherAlgorithm());
}

void THandshakeProtocolService::Fail(THxAlertDescription description, THxErrorCode code) const {
    // Control does not come back to the caller: even if the layer's call returned, the throw below
    // follows. Callers depend on this, for instance where they test a certificate for null and
    // dereference it right after.
    if (FLayer != nullptr)
        FLayer->SendAlertAndFail(description, code);
    throw EHxAlertError(code);
}

void THandshakeProtocolService::TakeOver(THandshakeProtocolService& source) {
    // Transcript and master secret are moved, so that no second copy stays in the source. The hash
    // object is not taken, because the new version may need a different one.
    FTranscript = std::move(source.FTranscript);
    FTranscriptLength = source.FTranscriptLength;
    FMasterSecret = std::move(source.FMasterSecret);
    FRandoms = source.FRandoms;
    FExtendedMasterSecret = source.FExtendedMasterSecret;
    FCipherAlgorithm = source.FCipherAlgorithm;
    FInstance = source.FInstance;
    // A moved-from vector has no promised content. Without the length set to 0, the source's
    // destructor would wipe that many bytes of a buffer it has given away.
    source.FTranscript.clear();
    source.FTranscriptLength = 0;
    source.FMasterSecret.clear();
    source.ForgetTranscriptHash();
    // A hash cached here belongs to another transcript and would pass for the new one if the
    // lengths happened to match.
    ForgetTranscriptHash();
}

// ---- transcript

void THandshakeProtocolService::AddHandshakeMessage(const THandshakeMessage& message) {
    // A received message is a view into its record: its header sits just before its
    // body, not at the start of the array.
    const int32_t start = message.BodyOffset() - THandshakeMessage::HeaderSize;
    AppendToTranscript(message.Data(), start, message.WritePosition() - start);
}

void THandshakeProtocolService::AppendToTranscript(const TBytes& buffer, int32_t offset, int32_t count) {
    // The offset is known to lie within the buffer before it is subtracted from the size, so
    // neither test can wrap. A count of zero or less passes and adds nothing.
    if (count > 0 && (offset < 0 || static_cast<size_t>(offset) > buffer.size() ||
                      static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(offset)))
        throw EHxError(seInvalidInputArgs);
    AppendToTranscript(buffer.data(), offset, count);
}

void THandshakeProtocolService::AppendToTranscript(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (count <= 0)
        return;
    if (buffer == nullptr || offset < 0)
        throw EHxError(seInvalidInputArgs);
    // Added in 64 bits, so that a total above INT32_MAX is refused and not wrapped to a negative
    // length.
    const int64_t needed = int64_t(FTranscriptLength) + count;
    if (needed > INT32_MAX)
        throw EHxError(seInvalidInputArgs);
    if (needed > static_cast<int64_t>(FTranscript.size())) {
        const int64_t allocated = static_cast<int64_t>(FTranscript.size());
        // The buffer grows by half, or to the exact need if that is more: 16384 becomes 24576,
        // while a first message of 20000 bytes allocates 20000.
        int64_t size = allocated == 0 ? InitialTranscriptSize : allocated + allocated / 2;
        if (size < needed)
            size = needed;
        // A copy, so that the old bytes can be wiped instead of left to the allocator.
        TBytes grown(static_cast<size_t>(size), 0);
        if (FTranscriptLength > 0)
            std::memcpy(grown.data(), FTranscript.data(), static_cast<size_t>(FTranscriptLength));
        SecureZero(FTranscript);
        FTranscript = std::move(grown);
    }
    // `buffer` must not point into FTranscript: growing has by now wiped and replaced the old
    // bytes.
    std::memcpy(FTranscript.data() + FTranscriptLength, buffer + offset, static_cast<size_t>(count));
    FTranscriptLength += count;
}

const TBytes& THandshakeProtocolService::GetTranscriptHash() {
    // Made on first use, since the choice is virtual and for TLS 1.2 depends on the suite, which
    // must be known by then.
    if (!FHandshakeHash)
        FHandshakeHash = CreateHandshakeHash();
    // The length stands for the content, because appending only makes the transcript longer. After
    // ForgetTranscriptHash an empty transcript matches at 0 and yields an empty array, not the
    // hash of no bytes.
    if (FHashedLength != FTranscriptLength) {
        TBytes hash = FHandshakeHash->ComputeHash(FTranscript, 0, FTranscriptLength);
        FTranscriptHash = std::move(hash);
        FHashedLength = FTranscriptLength;
    }
    return FTranscriptHash;
}

void THandshakeProtocolService::ForgetTranscriptHash() {
    SecureZero(FTranscriptHash);
    FTranscriptHash.clear();
    FHashedLength = 0;
}

void THandshakeProtocolService::ReleaseTranscript() {
    // The allocation is kept for the next transcript; only the used front is wiped.
    if (FTranscriptLength > 0)
        SecureZero(FTranscript.data(), static_cast<size_t>(FTranscriptLength));
    FTranscriptLength = 0;
    // The cache is keyed by length: a new transcript of the same length must not get
    // the old hash.
    ForgetTranscriptHash();
    // The master secret goes with the transcript, so a caller that still needs it must have taken
    // it before.
    if (!FMasterSecret.empty()) {
        SecureZero(FMasterSecret);
        FMasterSecret.clear();
    }
}

// ---- master secret

void THandshakeProtocolService::SetMasterSecret(const TBytes& value) {
    // The old secret is wiped first, so `value` must not be a reference to FMasterSecret itself.
    SecureZero(FMasterSecret);
    FMasterSecret = value;
}

void THandshakeProtocolService::ComputeMasterSecret(const TBytes& preMaster) {
    if (ExtendedMasterSecret()) {
        // The extended form binds the secret to the handshake messages up to and including
        // ClientKeyExchange. That message must be appended before this call, and nothing after it,
        // or the two ends derive different secrets.
        const TBytes seed = GetTranscriptHash();
        DeriveMasterSecret(preMaster, seed, Label("extended master secret"));
    } else {
        const TBytes& randoms = Randoms();
        // The client random and the server random, 32 bytes each.
        if (randoms.size() != 64)
            throw EHxError(seInvalidInputArgs);
        DeriveMasterSecret(preMaster, randoms, Label("master secret"));
    }
    THxSSLSessionInfo* session = SessionInfo();
    if (session == nullptr)
        return;
    const THxSecurityOptions* options = Options();
    const bool ticket = options != nullptr && options->ServerHelloExtensions != nullptr &&
                        options->ServerHelloExtensions->Find<TTLSSessionTicketExtension>() != nullptr;
    // The session gets the secret only when it can be resumed, by a ticket or by a non-empty id.
    // Otherwise no copy is stored there.
    if (ticket || !session->SessionID().empty())
        session->SetMasterSecret(FMasterSecret);
}

// ---- bodies in the form of SSL 3.0, TLS 1.0 and 1.1

void THandshakeProtocolService::WriteCertificateRequest(THandshakeMessage& message,
                                                        const THxDistinguishedNameList* names) {
    // The calls follow the field order on the wire; the middle one is where TLS 1.2 puts its list
    // of signature algorithms.
    WriteCertificateTypes(message);
    WriteSignatureAlgorithms(message);
    WriteCertificateAuthorities(message, names);
}

std::unique_ptr<THxDistinguishedNameList>
THandshakeProtocolService::ReadCertificateRequest(THandshakeMessage& message) {
    // The verdict on the types is held back until the rest is read, so that a body that does not
    // decode fails even when its types are of no use.
    const bool acceptable = ReadCertificateTypes(message);
    ReadSignatureAlgorithms(message);
    // A body that ends here names no authority, whatever its types.
    if (message.Remaining() == 0)
        return std::make_unique<THxDistinguishedNameList>();
    std::unique_ptr<THxDistinguishedNameList> names =
        ReadCertificateAuthorities(message, [this](THxAlertDescription d, THxErrorCode c) { Fail(d, c); });
    // Null means that no listed type is usable, an empty list that no authority was named; the
    // caller has to tell the two apart.
    if (!acceptable)
        return nullptr;
    return names;
}

void THandshakeProtocolService::WriteCertificate(THandshakeMessage& message,
                                                 const THxCertificateArray* certificates) {
    WriteCertificateList(message, certificates);
}

void THandshakeProtocolService::ReadCertificate(THandshakeMessage& message,
                                                THxCertificateArray& certificates) {
    ReadCertificateList(message, FInstance != nullptr ? *FInstance : TunnelInstance(), certificates,
                        [this](THxAlertDescription d, THxErrorCode c) { Fail(d, c); });
}

void THandshakeProtocolService::WriteCertificateVerify(THandshakeMessage& message,
                                                       THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(seInvalidInputArgs);
    // Covers the messages before this one, so the CertificateVerify must not be in the transcript
    // yet. For SSL 3.0 the master secret goes into the digest and must already be derived.
    const TBytes digest = MD5SHA1Digest(GetProtocol(), FMasterSecret, FTranscript.data(), FTranscriptLength);
    const TBytes signature = SignMD5SHA1Digest(*certificate, digest);
    CheckVectorLength(signature, 2);
    message.WriteVector16(signature);
}

void THandshakeProtocolService::VerifyCertificateVerify(THandshakeMessage& message,
                                                        THxCertificate* certificate) {
    if (certificate == nullptr)
        Fail(adHandshakeFailure, seServerCertificateNotReceived);
    const TBytes signature = message.ReadBytes(message.ReadUInt16());
    // The peer signed without its own CertificateVerify, so the received message may be appended
    // only after this check.
    const TBytes digest = MD5SHA1Digest(GetProtocol(), FMasterSecret, FTranscript.data(), FTranscriptLength);
    if (!VerifyMD5SHA1Digest(*certificate, digest, signature))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

namespace {

// randoms || the ServerKeyExchange body from its start up to `end`.
TBytes KeyExchangeContent(const TBytes& randoms, const THandshakeMessage& message, int32_t end) {
    // The two randoms tie the signature to this handshake: parameters signed in another one do not
    // verify here.
    if (randoms.size() != 64)
        throw EHxError(seInvalidInputArgs);
    TBytes content(randoms);
    // `end` counts from the start of the array, as BodyOffset does, and not from the start of the
    // body.
    content.insert(content.end(), message.Data().begin() + message.BodyOffset(),
                   message.Data().begin() + end);
    return content;
}

// The two octets `at` octets past the read position, which the caller knows are there.
int32_t PeekUInt16(const THandshakeMessage& message, int32_t at) {
    // Looks ahead without moving the read position. The order is big-endian: the octets 1 and 0
    // give 256.
    const uint8_t* p = message.Data().data() + message.ReadPosition() + at;
    return p[0] << 8 | p[1];
}

} // namespace

void THandshakeProtocolService::SignServerKeyExchange(THandshakeMessage& message,
                                                      THxCertificate* certificate) {
    if (certificate == nullptr)
        Fail(adHandshakeFailure, seServerCertificateNotSpecified);
    // All that the body holds at this moment gets signed, so the key exchange parameters must be
    // complete and nothing may follow them.
    const TBytes content = KeyExchangeContent(Randoms(), message, message.WritePosition());
    // SSL 3.0 uses this TLS form here too: its ServerKeyExchange hash is a plain MD5 and SHA-1
    // without the master secret.
    const TBytes digest =
        MD5SHA1Digest(spTls1, TBytes(), content.data(), static_cast<int32_t>(content.size()));
    const TBytes signature = SignMD5SHA1Digest(*certificate, digest);
    CheckVectorLength(signature, 2);
    message.WriteVector16(signature);
}

void THandshakeProtocolService::VerifyServerKeyExchange(THandshakeMessage& message,
                                                        THxCertificate* certificate) {
    if (certificate == nullptr)
        Fail(adHandshakeFailure, seServerCertificateNotReceived);
    // The caller has read the parameters, so the read position marks the end of the signed part.
    // It has to be used before the signature is read and moves it on.
    const TBytes content = KeyExchangeContent(Randoms(), message, message.ReadPosition());
    // The signature fills the rest of the message exactly: anything else (a TLS 1.2
    // signature-algorithm field before it, octets after it) is a message that does not
    // decode, not a signature that does not verify.
    if (message.Remaining() < 2 || PeekUInt16(message, 0) != message.Remaining() - 2)
        Fail(adDecodeError, seInvalidMessage);
    const TBytes digest =
        MD5SHA1Digest(spTls1, TBytes(), content.data(), static_cast<int32_t>(content.size()));
    const TBytes signature = message.ReadBytes(message.ReadUInt16());
    if (!VerifyMD5SHA1Digest(*certificate, digest, signature))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

// ---- TLS 1.0 to 1.2

std::unique_ptr<TCipherSuite> TTlsCustomHandshakeProtocol::CreateCipherSuite(const TCipherSuiteInfo& info,
                                                                             int32_t /*part*/) {
    // The keys come from the master secret and randoms as they are now, so both must be settled
    // first.
    return CreateTlsCipherSuite(GetPRFClass(), FMasterSecret, Randoms(), info, ConnectionEnd());
}

void TTlsCustomHandshakeProtocol::DeriveMasterSecret(const TBytes& preMaster, const TBytes& seed,
                                                     const TBytes& label) {
    // Derived in full before the old secret is wiped, so an exception here leaves the old one in
    // place.
    TBytes master = TlsMasterSecret(GetPRFClass(), preMaster, seed, label, SuiteInfo().HashAlgorithm);
    SecureZero(FMasterSecret);
    FMasterSecret = std::move(master);
}

TBytes TTlsCustomHandshakeProtocol::VerifyData(THxSSLConnectionEnd end) {
    // The label names the sender of the message, which keeps one side's value from being accepted
    // as the other's.
    const TBytes label = Label(end == ceClient ? "client finished" : "server finished");
    // The hash covers what has been appended so far: a received Finished has to be checked before
    // it joins the transcript.
    return TlsFinishedVerifyData(GetPRFClass(), FMasterSecret, label, GetTranscriptHash(),
                                 SuiteInfo().HashAlgorithm);
}

void TTlsCustomHandshakeProtocol::WriteFinished(THandshakeMessage& message) {
    message.WriteBytes(VerifyData(ConnectionEnd()));
}

void TTlsCustomHandshakeProtocol::VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) {
    // A Finished of these versions is 12 bytes; the length is settled before the comparison reads
    // from the buffer.
    if (count != 12 || buffer == nullptr || offset < 0)
        Fail(adDecodeError, seInvalidMessage);
    // The expected value is the peer's, hence the label of the opposite end.
    TBytes expected = VerifyData(ConnectionEnd() == ceClient ? ceServer : ceClient);
    const TFinishedCheck check = CheckFinished(buffer + offset, count, expected);
    // Wiped before the result is judged, because Fail leaves by an exception.
    SecureZero(expected);
    if (check != TFinishedCheck::Match)
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

std::unique_ptr<THashAlgorithm> TTls10HandshakeProtocol::CreateHandshakeHash() {
    std::unique_ptr<TMD5SHA1CryptoServiceProvider> hash = TMD5SHA1CryptoServiceProvider::Create();
    hash->SetProtocol(spTls1);
    return hash;
}

std::unique_ptr<THashAlgorithm> TTls11HandshakeProtocol::CreateHandshakeHash() {
    std::unique_ptr<TMD5SHA1CryptoServiceProvider> hash = TMD5SHA1CryptoServiceProvider::Create();
    // TLS 1.1 hashes its transcript just as TLS 1.0 does.
    hash->SetProtocol(spTls1);
    return hash;
}

std::unique_ptr<THashAlgorithm> TTls12HandshakeProtocol::CreateHandshakeHash() {
    // SHA-256 is the floor for TLS 1.2: a suite whose own hash is SHA-1 still gets SHA-256, and
    // only SHA-384 suites differ.
    return CipherFactory::CreateHash(SuiteInfo().HashAlgorithm == haSHA2_384 ? haSHA2_384 : haSHA2_256);
}

// ---- TLS 1.2 signatures

namespace {

TBytes UsedTranscript(const THandshakeProtocolService& service) {
    // The buffer grows ahead of need, so its size is not the transcript's length; the unused tail
    // must not be signed.
    return TBytes(service.Transcript().begin(), service.Transcript().begin() + service.TranscriptLength());
}

} // namespace

void TTls12HandshakeProtocol::WriteSignatureAlgorithms(THandshakeMessage& message) {
    // The length field counts bytes, two for each scheme code.
    message.WriteUInt16(static_cast<uint16_t>(2 * std::size(AcceptedSignatureSchemes)));
    for (THxSSLSignatureScheme scheme : AcceptedSignatureSchemes)
        message.WriteUInt16(SignatureSchemeCodes[scheme]);
}

void TTls12HandshakeProtocol::ReadSignatureAlgorithms(THandshakeMessage& message) {
    const int32_t length = message.ReadUInt16();
    // An empty list leaves the schemes read earlier as they were.
    if (length == 0)
        return;
    const TBytes codes = message.ReadBytes(length);
    std::vector<THxSSLSignatureScheme> schemes;
    // Codes are taken in pairs of bytes, so five bytes give two codes. Unknown codes are skipped,
    // and the peer's order is kept because WriteCertificateVerify chooses by it.
    for (size_t i = 0; i + 1 < codes.size(); i += 2) {
        const uint8_t scheme =
            TCipherSuites::CodeToSignatureScheme(static_cast<uint16_t>(codes[i] << 8 | codes[i + 1]));
        if (scheme != HxNoSignatureScheme)
            schemes.push_back(static_cast<THxSSLSignatureScheme>(scheme));
    }
    FPeerSignatureSchemes = std::move(schemes);
}

void TTls12HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& message,
                                                     THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(seInvalidInputArgs);
    const std::shared_ptr<THxKey> key = certificate->GetKey();
    const THxSSLSignatureScheme* chosen = nullptr;
    // The first scheme in the peer's order that suits both key and certificate wins. The list
    // comes from reading the CertificateRequest, so that must have happened; with an empty list
    // the search ends in Fail.
    for (const THxSSLSignatureScheme& scheme : FPeerSignatureSchemes)
        if (SignatureSchemeFitsKey(scheme, *key) && SignatureSchemeFitsCertificate(scheme, *certificate)) {
            chosen = &scheme;
            break;
        }
    if (chosen == nullptr)
        Fail(adUnsupportedCertificate, seCertificateNotCorrespondToCertificateRequest);
    const THxSSLSignatureScheme scheme = *chosen;
    // The scheme brings its own hash, which can differ from the transcript hash. That is why the
    // messages themselves are passed, and why the transcript is kept in full and not only as a
    // running digest.
    const TBytes signature = SignWithScheme(*certificate, scheme, UsedTranscript(*this));
    CheckVectorLength(signature, 2);
    message.WriteUInt16(SignatureSchemeCodes[scheme]);
    message.WriteVector16(signature);
}

void TTls12HandshakeProtocol::VerifyCertificateVerify(THandshakeMessage& message,
                                                      THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(sePeerCertificateNotReceived);
    const uint8_t code = TCipherSuites::CodeToSignatureScheme(message.ReadUInt16());
    if (code == HxNoSignatureScheme)
        Fail(adDecryptError, seInvalidSignatureSchemeAlgorithm);
    const auto scheme = static_cast<THxSSLSignatureScheme>(code);
    if (!SignatureSchemeFitsKey(scheme, *certificate->GetKey()))
        Fail(adDecryptError, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
    // A scheme can suit the key and still be one this side does not accept; that case has an alert
    // of its own.
    if (!IsAcceptedSignatureScheme(scheme))
        Fail(adInsufficientSecurity, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
    const int32_t length = message.ReadUInt16();
    if (length == 0)
        Fail(adDecodeError, seInvalidMessage);
    const TBytes signature = message.ReadBytes(length);
    if (!VerifyWithScheme(*certificate, scheme, UsedTranscript(*this), signature))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

// Searches in the client's order and writes `scheme` only when it returns true.
bool FindServerKeyExchangeScheme(const TTLSSignatureAlgorithmsExtension* offered, THxCertificate& certificate,
                                 THxSSLSignatureScheme& scheme) {
    const std::shared_ptr<THxKey> key = certificate.GetKey();
    if (!key)
        return false;
    // A client that lists no signature algorithms takes SHA-1 with the key's kind.
    if (offered == nullptr) {
        switch (key->GetAlgorithm()) {
        case aaRSA:
            scheme = ssRSA_PKCS1_SHA1;
            return true;
        case aaEC:
            // Ed25519 keys share the aaEC kind but have no SHA-1 form, so they are told apart
            // here.
            scheme = IsEd25519Key(*key) ? ssEd25519 : ssECDSA_SHA1;
            return true;
        default:
            return false;
        }
    }
    for (int i = 0; i < offered->Count; ++i) {
        // The range test comes first, because the candidate later indexes the scheme table. SHA-1
        // is passed over even when listed: a client offering nothing else gets false, while one
        // without the extension gets SHA-1 above.
        const THxSSLSignatureScheme candidate = offered->Items(i);
        // The key's kind alone does not settle RSA: an rsaEncryption key cannot sign
        // under rsa_pss_pss_*, which a client lists before the rsae schemes.
        if (candidate < HxSSLSignatureSchemeCount && SignatureSchemeFitsKey(candidate, *key) &&
            SignatureSchemeFitsCertificate(candidate, certificate) &&
            TLSSignatureAndHashAlgorithms[candidate].HashAlgorithm != haSHA1) {
            scheme = candidate;
            return true;
        }
    }
    return false;
}

THxSSLSignatureScheme TTls12HandshakeProtocol::ServerKeyExchangeScheme(THxCertificate& certificate) const {
    const THxSecurityOptions* options = Options();
    const TTLSSignatureAlgorithmsExtension* offered =
        options != nullptr && options->ClientHelloExtensions != nullptr
            ? options->ClientHelloExtensions->Find<TTLSSignatureAlgorithmsExtension>()
            : nullptr;
    // Only a starting value: a successful search overwrites it, and a failed one ends in Fail.
    THxSSLSignatureScheme scheme = ssRSA_PKCS1_SHA256;
    // A scheme the client did not list gets the signature refused at its end (RFC 5246
    // 7.4.1.4.1): no signature at all is the honest answer.
    if (!FindServerKeyExchangeScheme(offered, certificate, scheme))
        Fail(adHandshakeFailure, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
    return scheme;
}

void TTls12HandshakeProtocol::SignServerKeyExchange(THandshakeMessage& message, THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(seServerCertificateNotSpecified);
    const THxSSLSignatureScheme scheme = ServerKeyExchangeScheme(*certificate);
    // Taken before the scheme code is written, since the code is not part of the signed content;
    // the reverse order would sign two bytes too many.
    const TBytes content = KeyExchangeContent(Randoms(), message, message.WritePosition());
    const TBytes signature = SignWithScheme(*certificate, scheme, content);
    CheckVectorLength(signature, 2);
    message.WriteUInt16(SignatureSchemeCodes[scheme]);
    message.WriteVector16(signature);
}

void TTls12HandshakeProtocol::VerifyServerKeyExchange(THandshakeMessage& message,
                                                      THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(seServerCertificateNotReceived);
    // The content ends where the parameters do, so it is gathered before the algorithm field is
    // read.
    const TBytes content = KeyExchangeContent(Randoms(), message, message.ReadPosition());
    // The algorithm and the signature fill the rest of the message exactly; a signature
    // without its algorithm field (the form below TLS 1.2) does not decode.
    if (message.Remaining() < 4 || PeekUInt16(message, 2) != message.Remaining() - 4)
        Fail(adDecodeError, seInvalidMessage);
    // The lengths are known to add up here: for a 256-byte signature 260 bytes remain, two for the
    // code, two for the length and the signature itself.
    const uint8_t code = TCipherSuites::CodeToSignatureScheme(message.ReadUInt16());
    if (code == HxNoSignatureScheme)
        Fail(adDecryptError, seInvalidSignatureSchemeAlgorithm);
    const auto scheme = static_cast<THxSSLSignatureScheme>(code);
    if (!SignatureSchemeFitsKey(scheme, *certificate->GetKey()))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
    const TBytes signature = message.ReadBytes(message.ReadUInt16());
    if (!VerifyWithScheme(*certificate, scheme, content, signature))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

// ---- SSL 3.0

std::unique_ptr<TCipherSuite> TSsl3HandshakeProtocol::CreateCipherSuite(const TCipherSuiteInfo& info,
                                                                        int32_t /*part*/) {
    return CreateSsl3CipherSuite(FMasterSecret, Randoms(), info, ConnectionEnd());
}

void TSsl3HandshakeProtocol::DeriveMasterSecret(const TBytes& preMaster, const TBytes& seed,
                                                const TBytes& /*label*/) {
    // SSL 3.0 derives its secret without a label, so the one ComputeMasterSecret passes is
    // dropped.
    TBytes master = Ssl3MasterSecret(preMaster, seed);
    SecureZero(FMasterSecret);
    FMasterSecret = std::move(master);
}

TBytes TSsl3HandshakeProtocol::VerifyData(THxSSLConnectionEnd end) const {
    // Works on the messages and not on GetTranscriptHash, because SSL 3.0 hashes the sender's mark
    // and the master secret after them, which a finished hash cannot take in.
    return Ssl3FinishedVerifyData(FMasterSecret, Transcript(), TranscriptLength(),
                                  end == ceClient ? "CLNT" : "SRVR");
}

void TSsl3HandshakeProtocol::WriteFinished(THandshakeMessage& message) {
    message.WriteBytes(VerifyData(ConnectionEnd()));
}

void TSsl3HandshakeProtocol::VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) {
    // An SSL 3.0 Finished is 16 bytes of MD5 followed by 20 of SHA-1.
    if (count != 36 || buffer == nullptr || offset < 0)
        Fail(adDecodeError, seInvalidMessage);
    TBytes expected = VerifyData(ConnectionEnd() == ceClient ? ceServer : ceClient);
    const TFinishedCheck check = CheckFinished(buffer + offset, count, expected);
    SecureZero(expected);
    if (check != TFinishedCheck::Match)
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

std::unique_ptr<THashAlgorithm> TSsl3HandshakeProtocol::CreateHandshakeHash() {
    std::unique_ptr<TMD5SHA1CryptoServiceProvider> hash = TMD5SHA1CryptoServiceProvider::Create();
    hash->SetProtocol(spSsl3);
    return hash;
}

// ---- construction

std::unique_ptr<THandshakeProtocolService>
CreateHandshakeProtocol(THxSSLProtocol protocol, THandshakeLayer* layer, THxSSLConnectionEnd end) {
    switch (protocol) {
    case spSsl3:
        return std::make_unique<TSsl3HandshakeProtocol>(layer, end);
    case spTls1:
        return std::make_unique<TTls10HandshakeProtocol>(layer, end);
    case spTls11:
        return std::make_unique<TTls11HandshakeProtocol>(layer, end);
    case spTls12:
        return std::make_unique<TTls12HandshakeProtocol>(layer, end);
    case spTls13:
        return std::make_unique<TTls13HandshakeProtocol>(layer, end);
    default:
        throw EHxError(seInvalidInputArgs);
    }
}

std::unique_ptr<THandshakeProtocolService> CreateHandshakeProtocolFrom(THxSSLProtocol protocol,
                                                                       THandshakeProtocolService* source,
                                                                       THxSSLConnectionEnd end) {
    if (source == nullptr)
        throw EHxError(seInvalidInputArgs);
    // Created before anything is moved: a protocol that cannot be built throws here and leaves the
    // source intact.
    std::unique_ptr<THandshakeProtocolService> result =
        CreateHandshakeProtocol(protocol, source->Layer(), end);
    // From here on the source has neither transcript nor master secret, so the handshake must go
    // on with the result.
    result->TakeOver(*source);
    return result;
}

} // namespace tessaly
