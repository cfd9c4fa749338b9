#include "tls/HxHandshakeProtocol.h"

#include <cstring>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "crypto/QvBitUtils.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxX509Names.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSExtensions.h"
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
    SecureZero(FTranscript);
    SecureZero(FRandoms);
}

THxSecurityOptions* THandshakeProtocolService::Options() const {
    return FLayer != nullptr ? FLayer->Options() : nullptr;
}

THxSSLSessionInfo* THandshakeProtocolService::SessionInfo() const {
    return FLayer != nullptr ? &FLayer->SessionInfo() : nullptr;
}

THxSSLCipherAlgorithm THandshakeProtocolService::GetCipherAlgorithm() const {
    return FLayer != nullptr ? FLayer->SessionInfo().CipherAlgorithm() : FCipherAlgorithm;
}

const TCipherSuiteInfo& THandshakeProtocolService::SuiteInfo() const {
    return TCipherSuites::Info(GetCipherAlgorithm());
}

void THandshakeProtocolService::Fail(THxAlertDescription description, THxErrorCode code) const {
    if (FLayer != nullptr)
        FLayer->SendAlertAndFail(description, code);
    throw EHxAlertError(code);
}

void THandshakeProtocolService::TakeOver(THandshakeProtocolService& source) {
    FTranscript = std::move(source.FTranscript);
    FTranscriptLength = source.FTranscriptLength;
    FMasterSecret = std::move(source.FMasterSecret);
    FRandoms = source.FRandoms;
    FExtendedMasterSecret = source.FExtendedMasterSecret;
    FCipherAlgorithm = source.FCipherAlgorithm;
    source.FTranscript.clear();
    source.FTranscriptLength = 0;
    source.FMasterSecret.clear();
    source.ForgetTranscriptHash();
    ForgetTranscriptHash();
}

// ---- transcript

void THandshakeProtocolService::AddHandshakeMessage(const THandshakeMessage& message) {
    AppendToTranscript(message.Data(), 0, message.WritePosition());
}

void THandshakeProtocolService::AppendToTranscript(const TBytes& buffer, int32_t offset, int32_t count) {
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
    const int64_t needed = int64_t(FTranscriptLength) + count;
    if (needed > INT32_MAX)
        throw EHxError(seInvalidInputArgs);
    if (needed > static_cast<int64_t>(FTranscript.size())) {
        const int64_t allocated = static_cast<int64_t>(FTranscript.size());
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
    std::memcpy(FTranscript.data() + FTranscriptLength, buffer + offset, static_cast<size_t>(count));
    FTranscriptLength += count;
}

const TBytes& THandshakeProtocolService::GetTranscriptHash() {
    if (!FHandshakeHash)
        FHandshakeHash = CreateHandshakeHash();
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
    if (FTranscriptLength > 0)
        SecureZero(FTranscript.data(), static_cast<size_t>(FTranscriptLength));
    FTranscriptLength = 0;
    // The cache is keyed by length: a new transcript of the same length must not get
    // the old hash.
    ForgetTranscriptHash();
    if (!FMasterSecret.empty()) {
        SecureZero(FMasterSecret);
        FMasterSecret.clear();
    }
}

// ---- master secret

void THandshakeProtocolService::SetMasterSecret(const TBytes& value) {
    SecureZero(FMasterSecret);
    FMasterSecret = value;
}

void THandshakeProtocolService::ComputeMasterSecret(const TBytes& preMaster) {
    if (FExtendedMasterSecret) {
        const TBytes seed = GetTranscriptHash();
        DeriveMasterSecret(preMaster, seed, Label("extended master secret"));
    } else {
        if (FRandoms.size() != 64)
            throw EHxError(seInvalidInputArgs);
        DeriveMasterSecret(preMaster, FRandoms, Label("master secret"));
    }
    THxSSLSessionInfo* session = SessionInfo();
    if (session == nullptr)
        return;
    const THxSecurityOptions* options = Options();
    const bool ticket = options != nullptr && options->ServerHelloExtensions != nullptr &&
                        options->ServerHelloExtensions->Find<TTLSSessionTicketExtension>() != nullptr;
    if (ticket || !session->SessionID().empty())
        session->SetMasterSecret(FMasterSecret);
}

// ---- bodies in the form of SSL 3.0, TLS 1.0 and 1.1

void THandshakeProtocolService::WriteCertificateRequest(THandshakeMessage& message,
                                                        const THxDistinguishedNameList* names) {
    WriteCertificateTypes(message);
    WriteSignatureAlgorithms(message);
    WriteCertificateAuthorities(message, names);
}

std::unique_ptr<THxDistinguishedNameList>
THandshakeProtocolService::ReadCertificateRequest(THandshakeMessage& message) {
    const bool acceptable = ReadCertificateTypes(message);
    ReadSignatureAlgorithms(message);
    // A body that ends here names no authority, whatever its types.
    if (message.Remaining() == 0)
        return std::make_unique<THxDistinguishedNameList>();
    std::unique_ptr<THxDistinguishedNameList> names =
        ReadCertificateAuthorities(message, [this](THxAlertDescription d, THxErrorCode c) { Fail(d, c); });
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
    ReadCertificateList(message, TunnelInstance(), certificates,
                        [this](THxAlertDescription d, THxErrorCode c) { Fail(d, c); });
}

void THandshakeProtocolService::WriteCertificateVerify(THandshakeMessage& message,
                                                       THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(seInvalidInputArgs);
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
    const TBytes digest = MD5SHA1Digest(GetProtocol(), FMasterSecret, FTranscript.data(), FTranscriptLength);
    if (!VerifyMD5SHA1Digest(*certificate, digest, signature))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

namespace {

// randoms || the ServerKeyExchange body from its start up to `end`.
TBytes KeyExchangeContent(const TBytes& randoms, const THandshakeMessage& message, int32_t end) {
    if (randoms.size() != 64)
        throw EHxError(seInvalidInputArgs);
    TBytes content(randoms);
    content.insert(content.end(), message.Data().begin() + message.BodyOffset(),
                   message.Data().begin() + end);
    return content;
}

} // namespace

void THandshakeProtocolService::SignServerKeyExchange(THandshakeMessage& message,
                                                      THxCertificate* certificate) {
    if (certificate == nullptr)
        Fail(adHandshakeFailure, seServerCertificateNotSpecified);
    const TBytes content = KeyExchangeContent(FRandoms, message, message.WritePosition());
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
    const TBytes content = KeyExchangeContent(FRandoms, message, message.ReadPosition());
    const TBytes digest =
        MD5SHA1Digest(spTls1, TBytes(), content.data(), static_cast<int32_t>(content.size()));
    const TBytes signature = message.ReadBytes(message.ReadUInt16());
    if (!VerifyMD5SHA1Digest(*certificate, digest, signature))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

// ---- TLS 1.0 to 1.2

std::unique_ptr<TCipherSuite> TTlsCustomHandshakeProtocol::CreateCipherSuite(const TCipherSuiteInfo& info,
                                                                             int32_t /*part*/) {
    return CreateTlsCipherSuite(GetPRFClass(), FMasterSecret, Randoms(), info, ConnectionEnd());
}

void TTlsCustomHandshakeProtocol::DeriveMasterSecret(const TBytes& preMaster, const TBytes& seed,
                                                     const TBytes& label) {
    TBytes master = TlsMasterSecret(GetPRFClass(), preMaster, seed, label, SuiteInfo().HashAlgorithm);
    SecureZero(FMasterSecret);
    FMasterSecret = std::move(master);
}

TBytes TTlsCustomHandshakeProtocol::VerifyData(THxSSLConnectionEnd end) {
    const TBytes label = Label(end == ceClient ? "client finished" : "server finished");
    return TlsFinishedVerifyData(GetPRFClass(), FMasterSecret, label, GetTranscriptHash(),
                                 SuiteInfo().HashAlgorithm);
}

void TTlsCustomHandshakeProtocol::WriteFinished(THandshakeMessage& message) {
    message.WriteBytes(VerifyData(ConnectionEnd()));
}

void TTlsCustomHandshakeProtocol::VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (count != 12 || buffer == nullptr || offset < 0)
        Fail(adDecodeError, seInvalidMessage);
    TBytes expected = VerifyData(ConnectionEnd() == ceClient ? ceServer : ceClient);
    const TFinishedCheck check = CheckFinished(buffer + offset, count, expected);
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
    hash->SetProtocol(spTls1);
    return hash;
}

std::unique_ptr<THashAlgorithm> TTls12HandshakeProtocol::CreateHandshakeHash() {
    return CipherFactory::CreateHash(SuiteInfo().HashAlgorithm == haSHA2_384 ? haSHA2_384 : haSHA2_256);
}

// ---- SSL 3.0

std::unique_ptr<TCipherSuite> TSsl3HandshakeProtocol::CreateCipherSuite(const TCipherSuiteInfo& info,
                                                                        int32_t /*part*/) {
    return CreateSsl3CipherSuite(FMasterSecret, Randoms(), info, ConnectionEnd());
}

void TSsl3HandshakeProtocol::DeriveMasterSecret(const TBytes& preMaster, const TBytes& seed,
                                                const TBytes& /*label*/) {
    TBytes master = Ssl3MasterSecret(preMaster, seed);
    SecureZero(FMasterSecret);
    FMasterSecret = std::move(master);
}

TBytes TSsl3HandshakeProtocol::VerifyData(THxSSLConnectionEnd end) const {
    return Ssl3FinishedVerifyData(FMasterSecret, Transcript(), TranscriptLength(),
                                  end == ceClient ? "CLNT" : "SRVR");
}

void TSsl3HandshakeProtocol::WriteFinished(THandshakeMessage& message) {
    message.WriteBytes(VerifyData(ConnectionEnd()));
}

void TSsl3HandshakeProtocol::VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) {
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
    default:
        throw EHxError(seInvalidInputArgs);
    }
}

std::unique_ptr<THandshakeProtocolService> CreateHandshakeProtocolFrom(THxSSLProtocol protocol,
                                                                       THandshakeProtocolService* source,
                                                                       THxSSLConnectionEnd end) {
    if (source == nullptr)
        throw EHxError(seInvalidInputArgs);
    std::unique_ptr<THandshakeProtocolService> result =
        CreateHandshakeProtocol(protocol, source->Layer(), end);
    result->TakeOver(*source);
    return result;
}

} // namespace tessaly
