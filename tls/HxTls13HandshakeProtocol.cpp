#include "tls/HxTls13HandshakeProtocol.h"

#include <cstring>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvBitUtils.h"
#include "tls/HxHKDF.h"
#include "tls/HxLayers.h"

namespace tessaly {

namespace {

void Wipe(TBytes& b) {
    SecureZero(b);
    b.clear();
}

void Assign(TBytes& field, TBytes value) {
    SecureZero(field);
    field = std::move(value);
}

} // namespace

TTls13HandshakeProtocol::~TTls13HandshakeProtocol() {
    for (TBytes* b :
         {&FHelloHash, &FSecret, &FBinderKey, &FBinderFinishedKey, &FClientTrafficSecret,
          &FServerTrafficSecret, &FClientHandshakeTrafficSecret, &FServerHandshakeTrafficSecret,
          &FClientApplicationTrafficSecret, &FServerApplicationTrafficSecret, &FResumptionMasterSecret})
        SecureZero(*b);
}

// ---- hash and HKDF

THashAlgorithmClass TTls13HandshakeProtocol::GetHashClass() const {
    return CipherFactory::GetHashClass(SuiteInfo().HashAlgorithm == haSHA2_384 ? haSHA2_384 : haSHA2_256);
}

int32_t TTls13HandshakeProtocol::GetHashSize() const {
    return GetHashClass().GetDigestSize();
}

std::unique_ptr<THashAlgorithm> TTls13HandshakeProtocol::CreateHandshakeHash() {
    return GetHashClass().Create();
}

const TBytes& TTls13HandshakeProtocol::GetEmptyHash() {
    if (FEmptyHash.empty())
        FEmptyHash = CreateHandshakeHash()->ComputeHash(TBytes());
    return FEmptyHash;
}

TBytes TTls13HandshakeProtocol::HkdfExtract(const TBytes& salt, const TBytes& ikm) const {
    return tessaly::HkdfExtract(GetHashClass(), salt, ikm);
}

TBytes TTls13HandshakeProtocol::HkdfExpand(const TBytes& prk, const TBytes& info, int32_t length) const {
    return tessaly::HkdfExpand(GetHashClass(), prk, info, length);
}

TBytes TTls13HandshakeProtocol::HkdfLabel(const char* label, const TBytes& context, int32_t length) const {
    if (context.size() > 255)
        Fail(adDecodeError, seInvalidInputArgs);
    const size_t labelLength = std::strlen(label);
    if (length < 0 || length > 0xFFFF || labelLength > 255 - 6)
        throw EHxError(seInvalidInputArgs);
    TBytes r;
    r.reserve(4 + 6 + labelLength + context.size());
    r.push_back(static_cast<uint8_t>(length >> 8));
    r.push_back(static_cast<uint8_t>(length));
    r.push_back(static_cast<uint8_t>(6 + labelLength));
    static const char prefix[] = "tls13 ";
    r.insert(r.end(), prefix, prefix + 6);
    r.insert(r.end(), label, label + labelLength);
    r.push_back(static_cast<uint8_t>(context.size()));
    r.insert(r.end(), context.begin(), context.end());
    return r;
}

TBytes TTls13HandshakeProtocol::HkdfExpandLabel(const TBytes& secret, const char* label,
                                                const TBytes& context, int32_t length) const {
    return HkdfExpand(secret, HkdfLabel(label, context, length), length);
}

TBytes TTls13HandshakeProtocol::DeriveSecret(const TBytes& secret, const char* label,
                                             const TBytes& hash) const {
    return HkdfExpandLabel(secret, label, hash, static_cast<int32_t>(hash.size()));
}

// ---- key schedule

void TTls13HandshakeProtocol::DeriveEarlySecret(const TBytes& psk) {
    const int32_t hashLen = GetHashSize();
    const TBytes& empty = GetEmptyHash();
    TBytes early = HkdfExtract(TBytes(), psk.empty() ? TBytes(static_cast<size_t>(hashLen), 0) : psk);
    try {
        if (!psk.empty()) {
            Assign(FBinderKey, DeriveSecret(early, "res binder", empty));
            Assign(FBinderFinishedKey, HkdfExpandLabel(FBinderKey, "finished", TBytes(), hashLen));
        }
        Assign(FSecret, DeriveSecret(early, "derived", empty));
    } catch (...) {
        SecureZero(early);
        throw;
    }
    SecureZero(early);
}

void TTls13HandshakeProtocol::DeriveHandshakeSecret(const TBytes& sharedSecret) {
    TBytes hs = HkdfExtract(FSecret, sharedSecret);
    try {
        const TBytes th = GetTranscriptHash();
        Assign(FClientHandshakeTrafficSecret, DeriveSecret(hs, "c hs traffic", th));
        Assign(FClientTrafficSecret, FClientHandshakeTrafficSecret);
        Assign(FServerHandshakeTrafficSecret, DeriveSecret(hs, "s hs traffic", th));
        Assign(FServerTrafficSecret, FServerHandshakeTrafficSecret);
        Assign(FSecret, DeriveSecret(hs, "derived", GetEmptyHash()));
    } catch (...) {
        SecureZero(hs);
        throw;
    }
    SecureZero(hs);
}

void TTls13HandshakeProtocol::DeriveApplicationSecrets() {
    TBytes master = HkdfExtract(FSecret, TBytes(static_cast<size_t>(GetHashSize()), 0));
    try {
        const TBytes th = GetTranscriptHash();
        Assign(FClientApplicationTrafficSecret, DeriveSecret(master, "c ap traffic", th));
        Assign(FClientTrafficSecret, FClientApplicationTrafficSecret);
        Assign(FServerApplicationTrafficSecret, DeriveSecret(master, "s ap traffic", th));
        Assign(FServerTrafficSecret, FServerApplicationTrafficSecret);
    } catch (...) {
        SecureZero(master);
        throw;
    }
    Assign(FSecret, std::move(master));
}

void TTls13HandshakeProtocol::DeriveResumptionSecret() {
    // The master secret is gone after the first call; a later one (after
    // post-handshake authentication) has nothing to derive from and keeps the value.
    if (FSecret.empty())
        return;
    Assign(FResumptionMasterSecret, DeriveSecret(FSecret, "res master", GetTranscriptHash()));
    Wipe(FSecret);
}

void TTls13HandshakeProtocol::ClearSecret() {
    Wipe(FSecret);
}

void TTls13HandshakeProtocol::UpdateTrafficSecret(TBytes& application, TBytes& current) {
    TBytes next = HkdfExpandLabel(application, "traffic upd", TBytes(), GetHashSize());
    Assign(current, next);
    Assign(application, std::move(next));
}

void TTls13HandshakeProtocol::UpdateClientTrafficSecret() {
    UpdateTrafficSecret(FClientApplicationTrafficSecret, FClientTrafficSecret);
}

void TTls13HandshakeProtocol::UpdateServerTrafficSecret() {
    UpdateTrafficSecret(FServerApplicationTrafficSecret, FServerTrafficSecret);
}

// ---- HelloRetryRequest

void TTls13HandshakeProtocol::SaveHelloHash() {
    FHelloHash = GetTranscriptHash();
}

void TTls13HandshakeProtocol::InsertMessageHash() {
    if (FHelloHash.empty())
        throw EHxError(seInvalidInputArgs);
    // message_hash: type 254, the 24-bit length, the first ClientHello's hash.
    TBytes message{254, 0, 0, static_cast<uint8_t>(FHelloHash.size())};
    message.insert(message.end(), FHelloHash.begin(), FHelloHash.end());
    ReleaseTranscript();
    AppendToTranscript(message, 0, static_cast<int32_t>(message.size()));
}

// ---- record keys

std::unique_ptr<TCipherSuite> TTls13HandshakeProtocol::CreateCipherSuite(const TCipherSuiteInfo& info,
                                                                         int32_t part) {
    if (info.CipherMode != cmGCM || !info.CipherClass)
        throw EHxError(seInvalidInputArgs);
    auto suite = std::make_unique<TCipherSuite>();
    const bool client = ConnectionEnd() == ceClient;
    auto make = [&](const TBytes& secret, std::shared_ptr<TSymmetricAlgorithm>& cipher, TBytes& iv) {
        TBytes key = HkdfExpandLabel(secret, "key", TBytes(), info.KeySize);
        try {
            iv = HkdfExpandLabel(secret, "iv", TBytes(), 12);
            std::shared_ptr<TSymmetricAlgorithm> c = info.CipherClass().Create();
            c->SetMode(info.CipherMode);
            c->SetKey(key);
            cipher = std::move(c);
        } catch (...) {
            SecureZero(key);
            throw;
        }
        SecureZero(key);
    };
    if (part == cpLocal || part == cpBoth)
        make(client ? FClientTrafficSecret : FServerTrafficSecret, suite->LocalCipher, suite->LocalIV);
    if (part == cpRemote || part == cpBoth)
        make(client ? FServerTrafficSecret : FClientTrafficSecret, suite->RemoteCipher, suite->RemoteIV);
    return suite;
}

// ---- Finished

TBytes TTls13HandshakeProtocol::FinishedData(THxSSLConnectionEnd end) {
    const TBytes& handshake = end == ceClient ? FClientHandshakeTrafficSecret : FServerHandshakeTrafficSecret;
    const TBytes& current = end == ceClient ? FClientTrafficSecret : FServerTrafficSecret;
    const TBytes th = GetTranscriptHash();
    TBytes finished = HkdfExpandLabel(handshake.empty() ? current : handshake, "finished", TBytes(),
                                      static_cast<int32_t>(th.size()));
    TBytes result;
    try {
        result = THMAC::Create(GetHashClass(), finished)->ComputeHash(th);
    } catch (...) {
        SecureZero(finished);
        throw;
    }
    SecureZero(finished);
    return result;
}

void TTls13HandshakeProtocol::WriteFinished(THandshakeMessage& message) {
    TBytes data = FinishedData(ConnectionEnd());
    message.WriteBytes(data);
    SecureZero(data);
    Wipe(ConnectionEnd() == ceClient ? FClientHandshakeTrafficSecret : FServerHandshakeTrafficSecret);
}

void TTls13HandshakeProtocol::VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (buffer == nullptr || offset < 0 || count != GetHashSize())
        Fail(adDecodeError, seInvalidMessage);
    const THxSSLConnectionEnd peer = ConnectionEnd() == ceClient ? ceServer : ceClient;
    TBytes expected = FinishedData(peer);
    const uint32_t diff = ConstantTimeCompare(buffer + offset, expected.data(), count);
    SecureZero(expected);
    if (diff != 0)
        Fail(adDecryptError, seHashVerificationNotCorrespond);
    Wipe(peer == ceClient ? FClientHandshakeTrafficSecret : FServerHandshakeTrafficSecret);
}

// ---- binders

TBytes TTls13HandshakeProtocol::TicketPsk(const TBytes& resumption, const TBytes& nonce) const {
    return HkdfExpandLabel(resumption, "resumption", nonce, GetHashSize());
}

TBytes TTls13HandshakeProtocol::ComputePskBinder(const TBytes& buffer, int32_t offset, int32_t count,
                                                 const TBytes& resumption, const TBytes& nonce) {
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) > buffer.size() ||
        static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(offset))
        throw EHxError(seInvalidInputArgs);
    TBytes psk = TicketPsk(resumption, nonce);
    try {
        DeriveEarlySecret(psk);
    } catch (...) {
        SecureZero(psk);
        throw;
    }
    SecureZero(psk);
    const TBytes h = CreateHandshakeHash()->ComputeHash(buffer, offset, count);
    return THMAC::Create(GetHashClass(), FBinderFinishedKey)->ComputeHash(h);
}

void TTls13HandshakeProtocol::WritePskBinder(THandshakeMessage& clientHello, const TBytes& resumptionSecret,
                                             const TBytes& ticketNonce) {
    const int32_t hashLen = GetHashSize();
    const int32_t start = clientHello.BodyOffset() - THandshakeMessage::HeaderSize;
    // Everything but the binders list: its 16-bit length, the binder's length byte and
    // the binder.
    const int32_t count = clientHello.WritePosition() - hashLen - 3 - start;
    if (start < 0 || count <= 0)
        throw EHxError(seInvalidInputArgs);
    const TBytes binder = ComputePskBinder(clientHello.Data(), start, count, resumptionSecret, ticketNonce);
    const int32_t end = clientHello.WritePosition();
    clientHello.SetWritePosition(end - hashLen);
    clientHello.WriteBytes(binder);
}

} // namespace tessaly
