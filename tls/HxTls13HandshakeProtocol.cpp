/*
 * Runs the TLS 1.3 key schedule and writes and reads the handshake messages that depend on it, for
 * either end. FSecret carries the schedule: DeriveEarlySecret starts it, DeriveHandshakeSecret and
 * DeriveApplicationSecrets each extract from it and replace it, and DeriveResumptionSecret spends
 * it, so they must run in that order. The derivations, Finished and CertificateVerify hash the
 * transcript as it stands at the call, so the caller decides what they cover by when it appends
 * messages. Record keys come from the current traffic secrets, while separate handshake copies
 * stay behind for Finished.
 */
#include "tls/HxTls13HandshakeProtocol.h"

#include <algorithm>
#include <cstring>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvBitUtils.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxX509Names.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"
#include "tls/HxHKDF.h"
#include "tls/HxLayers.h"
#include "tls/HxSessionTicket.h"
#include "tls/HxTLSExtensions.h"
#include "tls/HxTlsCertificateMessages.h"
#include "tls/HxTlsSignature.h"

namespace tessaly {

namespace {

// The extension that carries the authorities a CertificateRequest accepts.
constexpr uint16_t CertificateAuthoritiesCode = 47;

// Zeroes before clearing, because clear() alone leaves the bytes in the buffer. The emptiness
// matters too: DeriveResumptionSecret and FinishedData take an empty secret to mean that it has
// been used up.
void Wipe(TBytes& b) {
    SecureZero(b);
    b.clear();
}

// Zeroes the old secret before the move lets go of its buffer. The new value is a parameter by
// value, so it is complete before the field is touched, even when it was derived from that same
// field.
void Assign(TBytes& field, TBytes value) {
    SecureZero(field);
    field = std::move(value);
}

// The schemes a TLS 1.3 CertificateVerify may be signed with: RSA only with PSS, ECDSA
// with the hash of its curve, Ed25519; no SHA-1.
bool Tls13SigningScheme(THxSSLSignatureScheme scheme) {
    switch (scheme) {
    case ssECDSA_SECP256r1_SHA256:
    case ssECDSA_SECP384r1_SHA384:
    case ssECDSA_SECP521r1_SHA512:
    case ssRSA_PSS_RSAE_SHA256:
    case ssRSA_PSS_RSAE_SHA384:
    case ssRSA_PSS_RSAE_SHA512:
    case ssRSA_PSS_PSS_SHA256:
    case ssRSA_PSS_PSS_SHA384:
    case ssRSA_PSS_PSS_SHA512:
    case ssEd25519:
        return true;
    default:
        return false;
    }
}

// Whether this end can sign with `scheme` under `certificate`'s key: the key's kind, the
// certificate's own padding for RSA (rsae or pss), the key's curve for ECDSA.
bool SchemeSignsWith(THxSSLSignatureScheme scheme, THxCertificate& certificate, const THxKey& key) {
    if (!Tls13SigningScheme(scheme) || !SignatureSchemeFitsKey(scheme, key))
        return false;
    // For RSA the key alone does not settle it: rsae and pss schemes both use an RSA key, and the
    // certificate decides between them.
    if (key.GetAlgorithm() == aaRSA)
        return SignatureSchemeFitsCertificate(scheme, certificate);
    // In TLS 1.3 an ECDSA scheme fixes the curve as well as the hash, so a secp384r1 key cannot
    // sign under ssECDSA_SECP256r1_SHA256.
    switch (scheme) {
    case ssECDSA_SECP256r1_SHA256:
        return key.GetECName() == secp256r1;
    case ssECDSA_SECP384r1_SHA384:
        return key.GetECName() == secp384r1;
    case ssECDSA_SECP521r1_SHA512:
        return key.GetECName() == secp521r1;
    default:
        return true; // Ed25519: SignatureSchemeFitsKey told it apart from ECDSA
    }
}

// Kinds a server never sends in EncryptedExtensions: those of a ServerHello, those of
// older versions, those only a client sends, and GREASE (which answers nothing).
bool RefusedInEncryptedExtensions(TTLSExtensionType type) {
    // Needed beside the check that the client offered the extension: a client does offer many of
    // these kinds, key_share for one, yet their answer belongs in another message or nowhere.
    switch (type) {
    case etSupportedVersions:
    case etKeyShare:
    case etPreSharedKey:
    case etCookie:
    case etEarlyData:
    case etExtendedMasterSecret:
    case etSessionTicket:
    case etRenegotiationIndication:
    case etEllipticCurvePointFormats:
    case etSignatureAlgorithms:
    case etSignatureAlgorithmsCert:
    case etPskKeyExchangeModes:
    case etPostHandshakeAuth:
    case etClientHelloPadding:
    case etGrease:
        return true;
    default:
        return false;
    }
}

} // namespace

TTls13HandshakeProtocol::~TTls13HandshakeProtocol() {
    // The list is kept by hand, so a new secret field is zeroed at the end only if it is added
    // here.
    for (TBytes* b :
         {&FHelloHash, &FSecret, &FBinderKey, &FBinderFinishedKey, &FClientTrafficSecret,
          &FServerTrafficSecret, &FClientHandshakeTrafficSecret, &FServerHandshakeTrafficSecret,
          &FClientApplicationTrafficSecret, &FServerApplicationTrafficSecret, &FResumptionMasterSecret})
        SecureZero(*b);
}

// ---- hash and HKDF

THashAlgorithmClass TTls13HandshakeProtocol::GetHashClass() const {
    // Every hash but SHA-384 falls back to SHA-256. The class is looked up at each call, so a
    // change of suite changes the hash of all later derivations at once.
    return CipherFactory::GetHashClass(SuiteInfo().HashAlgorithm == haSHA2_384 ? haSHA2_384 : haSHA2_256);
}

int32_t TTls13HandshakeProtocol::GetHashSize() const {
    return GetHashClass().GetDigestSize();
}

std::unique_ptr<THashAlgorithm> TTls13HandshakeProtocol::CreateHandshakeHash() {
    return GetHashClass().Create();
}

const TBytes& TTls13HandshakeProtocol::GetEmptyHash() {
    // The cached digest belongs to the suite in force at the first call. Whoever changes the suite
    // must clear it, as SelectResumptionTicket does, or a 32-byte SHA-256 digest could enter a
    // SHA-384 schedule.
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
    // The context's length goes into a single byte, and so does the label's with its 6-byte
    // prefix, which leaves 249 bytes for the label itself.
    if (context.size() > 255)
        Fail(adDecodeError, seInvalidInputArgs);
    const size_t labelLength = std::strlen(label);
    if (length < 0 || length > 0xFFFF || labelLength > 255 - 6)
        throw EHxError(seInvalidInputArgs);
    // The HkdfLabel structure of RFC 8446: 16-bit output length, prefixed label, context. For
    // "key" with no context and 32 bytes of output it is 00 20, 09, "tls13 key", 00, which is 13
    // bytes in all.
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
    // The length goes both into the label and to the expansion, so asking for fewer bytes gives a
    // different secret, not a prefix of the longer one.
    return HkdfExpand(secret, HkdfLabel(label, context, length), length);
}

TBytes TTls13HandshakeProtocol::DeriveSecret(const TBytes& secret, const char* label,
                                             const TBytes& hash) const {
    // The output is as long as the hash passed in. For a step without messages the callers
    // therefore pass GetEmptyHash(); an empty array would ask for zero bytes.
    return HkdfExpandLabel(secret, label, hash, static_cast<int32_t>(hash.size()));
}

// ---- key schedule

void TTls13HandshakeProtocol::DeriveEarlySecret(const TBytes& psk) {
    const int32_t hashLen = GetHashSize();
    const TBytes& empty = GetEmptyHash();
    // Without a pre-shared key the schedule still starts, from a hash length of zeros: 32 zero
    // bytes under SHA-256. The salt is empty because no earlier stage exists.
    TBytes early = HkdfExtract(TBytes(), psk.empty() ? TBytes(static_cast<size_t>(hashLen), 0) : psk);
    try {
        // Binder keys make sense only with a pre-shared key, and the label used is the one for
        // resumption, not for externally provisioned keys. ComputePskBinder reads the second of
        // them right after this call.
        if (!psk.empty()) {
            Assign(FBinderKey, DeriveSecret(early, "res binder", empty));
            Assign(FBinderFinishedKey, HkdfExpandLabel(FBinderKey, "finished", TBytes(), hashLen));
        }
        // What is kept is not the early secret but the value derived from it, which
        // DeriveHandshakeSecret takes as its salt.
        Assign(FSecret, DeriveSecret(early, "derived", empty));
    } catch (...) {
        // A vector frees its buffer without zeroing it, so the local secret is wiped on both ways
        // out.
        SecureZero(early);
        throw;
    }
    SecureZero(early);
}

void TTls13HandshakeProtocol::DeriveHandshakeSecret(const TBytes& sharedSecret) {
    // Needs FSecret as DeriveEarlySecret left it, also when no pre-shared key is used. The
    // transcript must run through the ServerHello by now, since both traffic secrets are bound to
    // it.
    TBytes hs = HkdfExtract(FSecret, sharedSecret);
    try {
        const TBytes th = GetTranscriptHash();
        Assign(FClientHandshakeTrafficSecret, DeriveSecret(hs, "c hs traffic", th));
        // The current secret feeds CreateCipherSuite and moves on with the stages; the handshake
        // copy stays until this side's Finished is written or checked.
        Assign(FClientTrafficSecret, FClientHandshakeTrafficSecret);
        Assign(FServerHandshakeTrafficSecret, DeriveSecret(hs, "s hs traffic", th));
        Assign(FServerTrafficSecret, FServerHandshakeTrafficSecret);
        // Derived over the empty hash, not the transcript: this value only links to the next
        // stage.
        Assign(FSecret, DeriveSecret(hs, "derived", GetEmptyHash()));
    } catch (...) {
        SecureZero(hs);
        throw;
    }
    SecureZero(hs);
    WriteKeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", FClientHandshakeTrafficSecret);
    WriteKeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", FServerHandshakeTrafficSecret);
}

void TTls13HandshakeProtocol::DeriveApplicationSecrets() {
    // The last stage has no new key input, so a hash length of zeros stands in for it.
    TBytes master = HkdfExtract(FSecret, TBytes(static_cast<size_t>(GetHashSize()), 0));
    try {
        // Both directions use the same transcript, which in TLS 1.3 ends with the server's
        // Finished; the client's Finished must not have been appended yet.
        const TBytes th = GetTranscriptHash();
        Assign(FClientApplicationTrafficSecret, DeriveSecret(master, "c ap traffic", th));
        // From here CreateCipherSuite yields application keys for both directions, so record keys
        // still wanted for the handshake stage must be made before this call.
        Assign(FClientTrafficSecret, FClientApplicationTrafficSecret);
        Assign(FServerApplicationTrafficSecret, DeriveSecret(master, "s ap traffic", th));
        Assign(FServerTrafficSecret, FServerApplicationTrafficSecret);
        if (KeyLogWanted()) {
            // The engine has no exporters; the exporter secret is derived for the log
            // alone, so that a key log is complete for the tools that read one.
            TBytes exporter = DeriveSecret(master, "exp master", th);
            try {
                WriteKeyLog("CLIENT_TRAFFIC_SECRET_0", FClientApplicationTrafficSecret);
                WriteKeyLog("SERVER_TRAFFIC_SECRET_0", FServerApplicationTrafficSecret);
                WriteKeyLog("EXPORTER_SECRET", exporter);
            } catch (...) {
                SecureZero(exporter);
                throw;
            }
            SecureZero(exporter);
        }
    } catch (...) {
        SecureZero(master);
        throw;
    }
    // The master secret stays in FSecret for DeriveResumptionSecret. The move hands over its
    // buffer, so no local copy is left to wipe.
    Assign(FSecret, std::move(master));
}

void TTls13HandshakeProtocol::DeriveResumptionSecret() {
    // The master secret is gone after the first call; a later one (after
    // post-handshake authentication) has nothing to derive from and keeps the value.
    if (FSecret.empty())
        return;
    // The transcript must now include the client's Finished, unlike the one the application
    // secrets were derived from.
    Assign(FResumptionMasterSecret, DeriveSecret(FSecret, "res master", GetTranscriptHash()));
    Wipe(FSecret);
}

void TTls13HandshakeProtocol::ClearSecret() {
    // Drops the schedule as it stands; DeriveEarlySecret has to start it again before any later
    // stage. The traffic secrets and binder keys are left alone.
    Wipe(FSecret);
}

void TTls13HandshakeProtocol::UpdateTrafficSecret(TBytes& application, TBytes& current) {
    // Each generation is derived from the one before, and the old one is overwritten, so a
    // direction cannot go back. The caller must then build a new cipher for that direction,
    // because ciphers already made keep their old key.
    TBytes next = HkdfExpandLabel(application, "traffic upd", TBytes(), GetHashSize());
    // Copied first and moved second: the move empties the local value.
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
    // To be called while the transcript holds just the first ClientHello, before the
    // HelloRetryRequest is appended.
    FHelloHash = GetTranscriptHash();
}

void TTls13HandshakeProtocol::InsertMessageHash() {
    // An empty hash means SaveHelloHash was not called, and the transcript is then left untouched.
    if (FHelloHash.empty())
        throw EHxError(seInvalidInputArgs);
    // message_hash: type 254, the 24-bit length, the first ClientHello's hash.
    TBytes message{254, 0, 0, static_cast<uint8_t>(FHelloHash.size())};
    message.insert(message.end(), FHelloHash.begin(), FHelloHash.end());
    // The synthetic message takes the place of the first hello at the head of the transcript, so
    // the HelloRetryRequest and the second hello must be appended after this.
    ReleaseTranscript();
    AppendToTranscript(message, 0, static_cast<int32_t>(message.size()));
}

// ---- record keys

std::unique_ptr<TCipherSuite> TTls13HandshakeProtocol::CreateCipherSuite(const TCipherSuiteInfo& info,
                                                                         int32_t part) {
    // Only GCM suites can be keyed here; any other mode, or a suite without a cipher class, is
    // refused before a key is derived.
    if (info.CipherMode != cmGCM || !info.CipherClass)
        throw EHxError(seInvalidInputArgs);
    auto suite = std::make_unique<TCipherSuite>();
    const bool client = ConnectionEnd() == ceClient;
    auto make = [&](const TBytes& secret, std::shared_ptr<TSymmetricAlgorithm>& cipher, TBytes& iv) {
        TBytes key = HkdfExpandLabel(secret, "key", TBytes(), info.KeySize);
        try {
            // GCM's 12-byte nonce base. It is derived beside the key from the same secret, the
            // label alone keeping the two apart.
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
    // Secrets are named by the sending end: a client's local keys come from the client secret, a
    // server's from the server secret. A half that is not asked for stays empty, so one direction
    // can change keys while the other keeps its own.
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
    // During the handshake the base key is the handshake secret, even if the current one has
    // already moved on to application data. Once that copy is wiped, as for authentication after
    // the handshake, the current application secret takes its place.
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
    // Computed before this message joins the transcript, because a Finished covers what comes
    // before it.
    TBytes data = FinishedData(ConnectionEnd());
    message.WriteBytes(data);
    SecureZero(data);
    // Spent once its Finished is out; FinishedData turns to the current secret for any later one.
    Wipe(ConnectionEnd() == ceClient ? FClientHandshakeTrafficSecret : FServerHandshakeTrafficSecret);
}

void TTls13HandshakeProtocol::VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) {
    // The count must equal the hash length exactly, so the comparison below reads neither past the
    // expected value nor over just a part of it.
    if (buffer == nullptr || offset < 0 || count != GetHashSize())
        Fail(adDecodeError, seInvalidMessage);
    const THxSSLConnectionEnd peer = ConnectionEnd() == ceClient ? ceServer : ceClient;
    TBytes expected = FinishedData(peer);
    // Compared in constant time, so that the duration does not tell how many leading bytes were
    // right.
    const uint32_t diff = ConstantTimeCompare(buffer + offset, expected.data(), count);
    SecureZero(expected);
    if (diff != 0)
        Fail(adDecryptError, seHashVerificationNotCorrespond);
    // Reached only on a match; until then the peer's handshake secret is kept.
    Wipe(peer == ceClient ? FClientHandshakeTrafficSecret : FServerHandshakeTrafficSecret);
}

// ---- binders

TBytes TTls13HandshakeProtocol::TicketPsk(const TBytes& resumption, const TBytes& nonce) const {
    // The nonce gives each ticket of one connection its own key, although all of them share a
    // single resumption secret.
    return HkdfExpandLabel(resumption, "resumption", nonce, GetHashSize());
}

TBytes TTls13HandshakeProtocol::ComputePskBinder(const TBytes& buffer, int32_t offset, int32_t count,
                                                 const TBytes& resumption, const TBytes& nonce) {
    // Compares by subtraction after the offset is known to be in range, so offset + count cannot
    // overflow.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) > buffer.size() ||
        static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(offset))
        throw EHxError(seInvalidInputArgs);
    TBytes psk = TicketPsk(resumption, nonce);
    try {
        // This has a lasting effect: FSecret and the binder keys now belong to this ticket's key.
        // A caller that turns the ticket down must start the schedule anew.
        DeriveEarlySecret(psk);
    } catch (...) {
        SecureZero(psk);
        throw;
    }
    SecureZero(psk);
    // The binder covers the transcript so far as well: empty for a first hello, the
    // message_hash of the first hello and the HelloRetryRequest for a second one.
    std::unique_ptr<THashAlgorithm> transcript = CreateHandshakeHash();
    transcript->Update(Transcript().data(), TranscriptLength());
    const TBytes h = transcript->ComputeHash(buffer, offset, count);
    return THMAC::Create(GetHashClass(), FBinderFinishedKey)->ComputeHash(h);
}

void TTls13HandshakeProtocol::WritePskBinder(THandshakeMessage& clientHello, const TBytes& resumptionSecret,
                                             const TBytes& ticketNonce) {
    // The hello must be complete, with exactly one binder of the current hash's length reserved as
    // its last bytes. The header is hashed too, so its length must already count the binders.
    const int32_t hashLen = GetHashSize();
    const int32_t start = clientHello.BodyOffset() - THandshakeMessage::HeaderSize;
    // Everything but the binders list: its 16-bit length, the binder's length byte and
    // the binder.
    const int32_t count = clientHello.WritePosition() - hashLen - 3 - start;
    if (start < 0 || count <= 0)
        throw EHxError(seInvalidInputArgs);
    const TBytes binder = ComputePskBinder(clientHello.Data(), start, count, resumptionSecret, ticketNonce);
    const int32_t end = clientHello.WritePosition();
    // Steps back over the reserved bytes and overwrites them, so the message's length and the
    // lengths inside it do not change.
    clientHello.SetWritePosition(end - hashLen);
    clientHello.WriteBytes(binder);
}

// ---- CertificateRequest

void TTls13HandshakeProtocol::WriteCertificateRequest(THandshakeMessage& message,
                                                      const THxDistinguishedNameList* /*names*/) {
    // After the handshake the context tells this request's answer from any other.
    if (Layer() != nullptr && !Layer()->Handshaking()) {
        TBytes context(HxTls13HandshakeProtocolConsts::RequestContextSize);
        Layer()->Random()->Random(context.data(), static_cast<int32_t>(context.size()));
        // Remembered for ReadCertificate, which accepts only an answer that repeats it. During the
        // handshake the context is written empty instead.
        FSentRequestContext = std::move(context);
        message.WriteVector8(FSentRequestContext);
    } else {
        message.WriteUInt8(0);
    }
    // Two lengths are reserved and filled in once their contents are known. With 8 schemes the
    // list takes 16 bytes, the extension body 16 + 2 = 18, and the whole block 18 + 4 = 22.
    const int32_t extensionsAt = message.WritePosition();
    message.Reserve(2);
    message.WriteUInt16(TLSExtensionTypeCodes[etSignatureAlgorithms]);
    const int32_t bodyAt = message.WritePosition();
    message.Reserve(2);
    message.WriteUInt16(static_cast<uint16_t>(2 * std::size(AcceptedSignatureSchemes)));
    for (THxSSLSignatureScheme scheme : AcceptedSignatureSchemes)
        message.WriteUInt16(SignatureSchemeCodes[scheme]);
    message.PutUInt16(static_cast<uint16_t>(message.WritePosition() - bodyAt - 2), bodyAt);
    message.PutUInt16(static_cast<uint16_t>(message.WritePosition() - extensionsAt - 2), extensionsAt);
}

std::unique_ptr<THxDistinguishedNameList>
TTls13HandshakeProtocol::ReadCertificateRequest(THandshakeMessage& message) {
    try {
        // Kept for WriteCertificate, which must send the same context back.
        FReceivedRequestContext = message.ReadBytes(message.ReadUInt8());
        const int32_t total = message.ReadUInt16();
        if (total != message.Remaining())
            Fail(adDecodeError, seInvalidMessage);
        std::vector<THxSSLSignatureScheme> schemes;
        std::unique_ptr<THxDistinguishedNameList> authorities;
        bool listed = false;
        while (message.Remaining() > 0) {
            const uint16_t type = message.ReadUInt16();
            const int32_t length = message.ReadUInt16();
            if (type == CertificateAuthoritiesCode) {
                // The same list a TLS 1.2 request ends with; it must fill the extension
                // exactly, and appear once.
                if (authorities || length > message.Remaining())
                    Fail(adDecodeError, seInvalidMessage);
                const int32_t start = message.ReadPosition();
                authorities = ReadCertificateAuthorities(
                    message, [this](THxAlertDescription d, THxErrorCode c) { Fail(d, c); });
                // The reader stops where its own list ends, so the distance covered is held
                // against the extension's length; without that, a shorter or longer list would
                // shift the parsing of whatever follows.
                if (!authorities || message.ReadPosition() - start != length)
                    Fail(adDecodeError, seInvalidMessage);
                continue;
            }
            if (type != TLSExtensionTypeCodes[etSignatureAlgorithms]) {
                message.Skip(length);
                continue;
            }
            if (listed)
                Fail(adDecodeError, seInvalidMessage);
            listed = true;
            const int32_t count = message.ReadUInt16();
            // For 8 schemes the list is 16 bytes and the extension 18. An odd count would split a
            // 2-byte code.
            if (count + 2 != length || count % 2 != 0)
                Fail(adDecodeError, seInvalidMessage);
            for (int32_t i = 0; i < count; i += 2) {
                const uint8_t scheme = TCipherSuites::CodeToSignatureScheme(message.ReadUInt16());
                // Unknown codes are dropped, not refused, since a peer may list schemes this end
                // does not have.
                if (scheme != HxNoSignatureScheme)
                    schemes.push_back(static_cast<THxSSLSignatureScheme>(scheme));
            }
        }
        // signature_algorithms is the one extension a request must carry.
        if (!listed)
            Fail(adMissingExtension, seInvalidMessage);
        // Stored only after the whole request has been read. The flag is separate from the list
        // because a list of nothing but unknown schemes ends up empty and must still count as
        // received.
        FPeerSignatureSchemes = std::move(schemes);
        FPeerSignatureSchemesReceived = true;
        // Callers always get a list, empty when the request named no authorities.
        return authorities ? std::move(authorities) : std::make_unique<THxDistinguishedNameList>();
    } catch (const EHxAlertError&) {
        // An alert already raised passes through untouched, so one error does not go to Fail
        // twice.
        throw;
    } catch (const EHxError& e) {
        // Just the malformed-message code becomes a decode_error alert; other errors keep their
        // own code.
        if (e.ErrorCode() != seInvalidMessage)
            throw;
        Fail(adDecodeError, seInvalidMessage);
    }
    return std::make_unique<THxDistinguishedNameList>();
}

// ---- Certificate

void TTls13HandshakeProtocol::WriteCertificate(THandshakeMessage& message,
                                               const THxCertificateArray* certificates) {
    // Empty unless ReadCertificateRequest stored a context, and then written as a single zero
    // byte.
    message.WriteVector8(FReceivedRequestContext);
    const int32_t listAt = message.WritePosition();
    message.Reserve(3);
    // With no certificates the list is still written, with length 0, which is how a client
    // declines a request.
    if (certificates != nullptr)
        for (const std::shared_ptr<THxCertificate>& certificate : *certificates) {
            if (!certificate)
                continue;
            const TBytes der = certificate->GetRawData();
            CheckVectorLength(der, 3);
            message.WriteVector24(der);
            // Each certificate carries its own extension block, here an empty one. A 1000-byte
            // certificate thus adds 3 + 1000 + 2 = 1005 to the list's length.
            message.WriteUInt16(0);
        }
    message.PutUInt24(static_cast<uint32_t>(message.WritePosition() - listAt - 3), listAt);
    // The context answers one request only.
    FReceivedRequestContext.clear();
}

void TTls13HandshakeProtocol::ReadCertificate(THandshakeMessage& message, THxCertificateArray& certificates) {
    const THxInstance& instance = Instance() != nullptr ? *Instance() : TunnelInstance();
    try {
        const TBytes context = message.ReadBytes(message.ReadUInt8());
        // Must repeat what WriteCertificateRequest sent, or be empty if nothing was sent. Sizes
        // are compared first because the constant-time comparison takes one count for both
        // buffers.
        if (context.size() != FSentRequestContext.size() ||
            (!context.empty() && ConstantTimeCompare(context.data(), FSentRequestContext.data(),
                                                     static_cast<int32_t>(context.size())) != 0))
            Fail(adDecodeError, seInvalidMessage);
        const auto listLength = static_cast<int32_t>(message.ReadUInt24());
        if (listLength != message.Remaining())
            Fail(adDecodeError, seInvalidMessage);
        // An empty list is not an error here: nothing is appended, and the caller has to judge
        // whether a certificate was required.
        while (message.Remaining() > 0) {
            const auto length = static_cast<int32_t>(message.ReadUInt24());
            if (length == 0 || length > message.Remaining())
                Fail(adDecodeError, seInvalidMessage);
            TBytesStream stream(message.ReadBytes(length));
            std::shared_ptr<THxCertificate> certificate = THxCertificate::Create(instance);
            try {
                certificate->ImportFromData(&stream);
            } catch (const EHxAlertError&) {
                // Import failures of other kinds become a decode_error below, because a
                // certificate that cannot be parsed makes the message malformed.
                throw;
            } catch (const Exception&) {
                certificate.reset();
                Fail(adDecodeError, seInvalidMessage);
            }
            // Named by its position in the array, so the first one read into an empty array is
            // "0".
            certificate->SetName(std::to_string(certificates.size()));
            certificates.push_back(std::move(certificate));
            // Per-certificate extensions (OCSP status, timestamps) are not used.
            message.Skip(message.ReadUInt16());
        }
    } catch (const EHxAlertError&) {
        throw;
    } catch (const EHxError& e) {
        if (e.ErrorCode() != seInvalidMessage)
            throw;
        Fail(adDecodeError, seInvalidMessage);
    }
    // A request's context is answered once.
    FSentRequestContext.clear();
}

// ---- CertificateVerify

TBytes TTls13HandshakeProtocol::CertificateVerifyContent(THxSSLConnectionEnd end) {
    static const char client[] = "TLS 1.3, client CertificateVerify";
    static const char server[] = "TLS 1.3, server CertificateVerify";
    const char* text = end == ceClient ? client : server;
    // 64 spaces, the context string, a zero byte and the transcript hash: 64 + 33 + 1 + 32 = 130
    // bytes under SHA-256. The transcript must end with the signer's Certificate message at this
    // point.
    TBytes content(64, 0x20);
    // The size of the client's string serves for both, as the two have the same 33 characters; a
    // change to one must keep them equal.
    content.insert(content.end(), text, text + sizeof(client) - 1);
    content.push_back(0);
    const TBytes& th = GetTranscriptHash();
    content.insert(content.end(), th.begin(), th.end());
    return content;
}

bool TTls13HandshakeProtocol::FindCertificateVerifyScheme(THxCertificate& certificate,
                                                          THxSSLSignatureScheme& scheme) const {
    const std::shared_ptr<THxKey> key = certificate.GetKey();
    if (!key)
        return false;
    const THxSecurityOptions* options = Options();
    std::vector<THxSSLSignatureScheme> listed;
    bool haveList = false;
    // A client is bound by the server's CertificateRequest, a server by the signature_algorithms
    // of the ClientHello.
    if (ConnectionEnd() == ceClient) {
        haveList = FPeerSignatureSchemesReceived;
        listed = FPeerSignatureSchemes;
    } else if (options != nullptr && options->ClientHelloExtensions != nullptr) {
        // A client's list binds even when it names nothing this end knows: signing with
        // a scheme it never offered gets the handshake refused at its end.
        if (const auto* offered = options->ClientHelloExtensions->Find<TTLSSignatureAlgorithmsExtension>()) {
            haveList = true;
            for (int i = 0; i < offered->Count; ++i)
                listed.push_back(offered->Items(i));
        }
    }
    // Used only when the peer sent no list at all. A list that came but names nothing usable leads
    // to false, not to these defaults.
    if (!haveList) {
        static constexpr THxSSLSignatureScheme own[] = {ssRSA_PSS_RSAE_SHA256,    ssRSA_PSS_PSS_SHA256,
                                                        ssECDSA_SECP256r1_SHA256, ssECDSA_SECP384r1_SHA384,
                                                        ssECDSA_SECP521r1_SHA512, ssEd25519};
        listed.assign(std::begin(own), std::end(own));
    }
    // The peer's order decides. With an RSA-PSS scheme listed before ssECDSA_SECP256r1_SHA256, a
    // secp256r1 key fails the first and takes the second. If nothing fits, the output parameter is
    // left as it was.
    for (THxSSLSignatureScheme candidate : listed)
        if (SchemeSignsWith(candidate, certificate, *key)) {
            scheme = candidate;
            return true;
        }
    return false;
}

THxSSLSignatureScheme TTls13HandshakeProtocol::CertificateVerifyScheme(THxCertificate& certificate) const {
    THxSSLSignatureScheme scheme = ssRSA_PSS_RSAE_SHA256;
    // The starting value above is not a default choice: when no scheme fits, Fail ends the call
    // before it could be returned.
    if (!FindCertificateVerifyScheme(certificate, scheme))
        Fail(adUnsupportedCertificate, seCannotSignData);
    return scheme;
}

void TTls13HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& message,
                                                     THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(seInvalidInputArgs);
    const THxSSLSignatureScheme scheme = CertificateVerifyScheme(*certificate);
    // Signs under this end's own context string; the Certificate must be in the transcript
    // already, and this message must not be.
    const TBytes signature = SignWithScheme(*certificate, scheme, CertificateVerifyContent(ConnectionEnd()));
    CheckVectorLength(signature, 2);
    message.WriteUInt16(SignatureSchemeCodes[scheme]);
    message.WriteVector16(signature);
}

void TTls13HandshakeProtocol::VerifyCertificateVerify(THandshakeMessage& message,
                                                      THxCertificate* certificate) {
    if (certificate == nullptr)
        throw EHxError(sePeerCertificateNotReceived);
    const uint8_t code = TCipherSuites::CodeToSignatureScheme(message.ReadUInt16());
    if (code == HxNoSignatureScheme)
        Fail(adDecryptError, seInvalidSignatureSchemeAlgorithm);
    const auto scheme = static_cast<THxSSLSignatureScheme>(code);
    const int32_t length = message.ReadUInt16();
    if (length == 0)
        Fail(adDecodeError, seInvalidMessage);
    const TBytes signature = message.ReadBytes(length);
    // The signature must end the message exactly; trailing bytes make it malformed.
    if (message.Remaining() != 0)
        Fail(adDecodeError, seInvalidMessage);
    // The scheme is the peer's claim, so it is matched against the key in the certificate before
    // any verification is tried.
    if (!SignatureSchemeFitsKey(scheme, *certificate->GetKey()))
        Fail(adDecryptError, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
    if (TLSSignatureAndHashAlgorithms[scheme].HashAlgorithm == haSHA1)
        Fail(adInsufficientSecurity, seInvalidHashAlgorithm);
    // Built with the other end's context string, so a signature made by this end cannot be sent
    // back to it as the peer's.
    const TBytes content = CertificateVerifyContent(ConnectionEnd() == ceClient ? ceServer : ceClient);
    if (!VerifyWithScheme(*certificate, scheme, content, signature))
        Fail(adDecryptError, seHashVerificationNotCorrespond);
}

// ---- EncryptedExtensions

void TTls13HandshakeProtocol::WriteEncryptedExtensions(THandshakeMessage& message,
                                                       TTLSHelloExtensions& extensions) {
    // The message cannot be left bare: even without extensions it carries the 2-byte length of its
    // block, which ReadEncryptedExtensions insists on.
    if (extensions.Count() == 0)
        message.WriteUInt16(0);
    else
        extensions.Encode(message, ceServer, spTls13);
}

void TTls13HandshakeProtocol::ReadEncryptedExtensions(THandshakeMessage& message,
                                                      const TTLSHelloExtensions& own,
                                                      TTLSHelloExtensions& received) {
    // Decoded into a local block first, so the caller's list receives nothing until every
    // extension has passed the checks.
    TTLSHelloExtensions block;
    try {
        // An empty body lacks even the block's length.
        if (message.Remaining() < 2)
            throw EHxError(seInvalidMessage);
        block.Decode(message, ceClient);
        if (message.Remaining() != 0)
            throw EHxError(seInvalidMessage);
    } catch (const EHxAlertError&) {
        throw;
    } catch (const Exception&) {
        Fail(adIllegalParameter, seWrongExtensionData);
    }
    bool maxFragment = false;
    bool recordSize = false;
    for (int i = 0; i < block.Count(); ++i) {
        TTLSHelloExtension* extension = block.Items(i);
        const TTLSExtensionType type = extension->GetExtensionType();
        // An extension is accepted only as the answer to one the client sent. This also guarantees
        // that the lookup of the max_fragment_length offer further down finds one.
        if (type == etUnknown || RefusedInEncryptedExtensions(type) ||
            own.FindExtensionByClass(extension->GetClass()) == nullptr) {
            if (Layer() != nullptr)
                Layer()->SendAlert(alFatal, adUnsupportedExtension);
            if (type == etUnknown)
                throw EHxAlertError::CreateFmt(HxConsts::SUnknownExtensionClass, seUnknownExtensionClass,
                                               std::to_string(extension->GetTypeCode()));
            throw EHxAlertError::CreateFmt(HxConsts::SUnsupportedExtension, seUnsupportedExtension,
                                           std::string(extension->ClassName()));
        }
        if (type == etMaxFragmentLength) {
            const auto* offer = own.Find<TTLSMaxFragmentLengthExtension>();
            // The server must echo the offered value unchanged. The two flags refuse this
            // extension together with record_size_limit, whichever of them comes first.
            if (recordSize || static_cast<TTLSMaxFragmentLengthExtension*>(extension)->MaxFragmentLength !=
                                  offer->MaxFragmentLength)
                Fail(adIllegalParameter, seWrongExtensionData);
            maxFragment = true;
            if (Layer() != nullptr && Layer()->RecordLayer() != nullptr)
                Layer()->RecordLayer()->SetMaxFragmentLength(
                    static_cast<TTLSMaxFragmentLengthExtension*>(extension)->GetMaxFragmentLength());
        } else if (type == etRecordSizeLimit) {
            if (maxFragment)
                Fail(adIllegalParameter, seWrongExtensionData);
            recordSize = true;
            // The server's limit bounds what we send; under TLS 1.3 it counts the
            // content-type byte of the protected record (the record layer's floor is 64).
            const int32_t limit = static_cast<TTLSRecordSizeLimitExtension*>(extension)->RecordSizeLimit - 1;
            if (Layer() != nullptr && Layer()->RecordLayer() != nullptr)
                Layer()->RecordLayer()->SetMaxSendFragmentLength(std::clamp<int32_t>(
                    limit, HxSecurityOptionsConsts::MinRecordSizeLimit, HxLayersConsts::MaxFragmentLength));
        }
    }
    while (block.Count() > 0) {
        // Extract takes the object out of the block without freeing it, and the block shrinks each
        // time, so index 0 is always the next one. If Add throws, the object has no owner and is
        // deleted here.
        auto* extension = static_cast<TTLSHelloExtension*>(block.Extract(block.Items(0)));
        try {
            received.Add(extension);
        } catch (...) {
            delete extension;
            Fail(adIllegalParameter, seWrongExtensionData);
        }
    }
}

// ---- NewSessionTicket

THxInstance& TTls13HandshakeProtocol::TicketInstance() const {
    // The ticket keys lock themselves: sealing under them changes no state the
    // instance's other users see.
    return Instance() != nullptr ? const_cast<THxInstance&>(*Instance()) : TunnelInstance();
}

void TTls13HandshakeProtocol::WriteNewSessionTicket(THandshakeMessage& message, THxSSLSessionInfo& session) {
    // What a TLS 1.3 session stores as its master secret is the resumption secret, so
    // DeriveResumptionSecret must have run first. SelectResumptionTicket gets the same value back
    // out of the ticket.
    session.SetMasterSecret(FResumptionMasterSecret);
    const THxSessionTickets tickets(TicketInstance(), Options(), Layer());
    const std::unique_ptr<THxNewSessionTicket> ticket = tickets.CreateSessionTicket(spTls13, session);
    // Checked against the widths of their length fields, 1 byte for the nonce and 2 for the
    // ticket, before anything is written.
    CheckVectorLength(ticket->Nonce, 1);
    CheckVectorLength(ticket->Ticket, 2);
    message.WriteUInt32(ticket->Lifetime);
    message.WriteUInt32(ticket->AgeAdd);
    message.WriteVector8(ticket->Nonce);
    message.WriteVector16(ticket->Ticket);
    message.WriteUInt16(0);
}

void TTls13HandshakeProtocol::ReadNewSessionTicket(THandshakeMessage& message, THxSSLSessionInfo& session) {
    auto ticket = std::make_unique<THxNewSessionTicketExt>();
    ticket->Lifetime = message.ReadUInt32();
    ticket->AgeAdd = message.ReadUInt32();
    ticket->Nonce = message.ReadBytes(message.ReadUInt8());
    ticket->Ticket = message.ReadBytes(message.ReadUInt16());
    // An empty ticket is no identity to offer.
    if (ticket->Ticket.empty())
        Fail(adDecodeError, seInvalidMessage);
    try {
        // The extension block's length is required even when the block is empty, as
        // WriteNewSessionTicket writes it.
        if (message.Remaining() < 2)
            throw EHxError(seInvalidMessage);
        ticket->Extensions.Decode(message, ceClient);
        if (message.Remaining() != 0)
            throw EHxError(seInvalidMessage);
    } catch (const EHxAlertError&) {
        throw;
    } catch (const Exception&) {
        Fail(adDecodeError, seInvalidMessage);
    }
    // The time of arrival, by this end's clock, is what a ticket's age can later be counted from.
    ticket->ReceivedTime = static_cast<uint32_t>(GetUtcUnixTime());
    session.AddTicket(std::move(ticket));
    // Stored beside the ticket because its key is derived from this secret and the ticket's nonce,
    // as TicketPsk does.
    session.SetMasterSecret(FResumptionMasterSecret);
}

// ---- KeyUpdate

void TTls13HandshakeProtocol::WriteKeyUpdate(THandshakeMessage& message, THxKeyUpdateRequest request) {
    message.WriteUInt8(request == kurUpdateRequested ? 1 : 0);
}

THxKeyUpdateRequest TTls13HandshakeProtocol::ReadKeyUpdate(THandshakeMessage& message) const {
    // The body is a single byte. A wrong size is a decode_error, while an unknown value in a body
    // of the right size is an illegal_parameter.
    if (message.Remaining() != 1)
        Fail(adDecodeError, seInvalidMessage);
    switch (message.ReadUInt8()) {
    case 0:
        return kurUpdateNotRequested;
    case 1:
        return kurUpdateRequested;
    default:
        Fail(adIllegalParameter, seInvalidMessage);
    }
}

// ---- the server's choice of a pre-shared key

int32_t TTls13HandshakeProtocol::SelectResumptionTicket(const THandshakeMessage& clientHello,
                                                        const TTLSPreSharedKeyExtension& psk,
                                                        THxSSLSessionInfo& session) {
    // The binders list closes the message: its length, then each binder with its own.
    int32_t binders = 2;
    // Two 32-byte binders take 2 + 33 + 33 = 68 bytes. All binders are left out together, so each
    // identity is checked over the same stretch of the hello.
    for (int i = 0; i < psk.Count(); ++i)
        binders += 1 + static_cast<int32_t>(psk.GetTicket(i)->Binder.size());
    const int32_t start = clientHello.BodyOffset() - THandshakeMessage::HeaderSize;
    const int32_t count = clientHello.WritePosition() - binders - start;
    // No room for a hello before the binders means that no ticket is chosen; the suite has not
    // been touched yet.
    if (start < 0 || count <= 0)
        return -1;
    const THxSessionTickets tickets(TicketInstance(), Options(), Layer());
    const THxSSLCipherAlgorithm original = GetCipherAlgorithm();
    // A ticket's binder uses the hash of the ticket's own suite, so that suite is put in force for
    // the trial. The cached empty hash goes with it, as it may have been made with the other hash.
    auto setSuite = [&](THxSSLCipherAlgorithm suite) {
        if (SessionInfo() != nullptr)
            SessionInfo()->SetCipherAlgorithm(suite);
        else
            SetCipherAlgorithm(suite);
        FEmptyHash.clear();
    };
    for (int i = 0; i < psk.Count(); ++i) {
        THxNewSessionTicket* identity = psk.GetTicket(i);
        THxSSLSessionInfo decoded;
        // A ticket that cannot be opened is passed over, not refused, so the handshake can go on
        // with the next one or without resumption.
        if (!tickets.DecodeSessionTicket(*identity, decoded))
            continue;
        const THxSSLCipherAlgorithm suite = decoded.CipherAlgorithm();
        if (decoded.Protocol() != spTls13 || TCipherSuites::Info(suite).CipherMode != cmGCM)
            continue;
        // Has to come before ComputePskBinder, which takes its hash from the current suite.
        setSuite(suite);
        const TBytes binder =
            ComputePskBinder(clientHello.Data(), start, count, decoded.MasterSecret(), decoded.TicketNonce());
        if (binder.size() == identity->Binder.size() &&
            ConstantTimeCompare(binder.data(), identity->Binder.data(),
                                static_cast<int32_t>(binder.size())) == 0) {
            // On a match the ticket's suite stays in force and FSecret already holds the schedule
            // started from its key, so DeriveHandshakeSecret can follow directly.
            session.SetCipherAlgorithm(suite);
            session.SetProtocol(spTls13);
            session.SetMasterSecret(decoded.MasterSecret());
            session.SetTicketNonce(decoded.TicketNonce());
            session.SetTicketCounter(decoded.TicketCounter());
            return i;
        }
        // The early secret of a ticket that failed must not feed the handshake.
        ClearSecret();
    }
    // With no match the former suite is back and FSecret holds nothing from these tickets, so the
    // caller must start the schedule with DeriveEarlySecret and an empty key.
    setSuite(original);
    return -1;
}

} // namespace tessaly
