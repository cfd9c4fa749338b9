/*
 * Turns security options and a session into a ClientHello, and splits a received ServerHello into
 * its fixed fields, in static steps that share only the arguments handed to them. MakeOffer
 * settles version, suites, compression and session id; PrepareVersions and PrepareGroupExtensions
 * complete the extension list; Write encodes both. PrepareVersions may give the session a new id,
 * and MakeOffer copies the id it finds, so for a fresh TLS 1.3 offer PrepareVersions has to run
 * first. One suite filter decides both what is offered and whether curves are needed, so the two
 * agree.
 */
#include "tls/HxClientHello.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "tls/HxCipherSuites.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

using namespace HxClientHelloConsts;

namespace {

// The curves a fresh group list offers, strongest-first as most clients order them.
constexpr THxKExNamedGroupType DefaultCurves[] = {kex_x25519, kex_secp384r1, kex_secp256r1, kex_secp521r1};
// Curves only TLS 1.2 peers still use. TLS 1.3 forbids offering them (RFC 8446 4.2.7),
// and a strict server refuses a hello that does: they go only into an offer without it.
constexpr THxKExNamedGroupType LegacyCurves[] = {kex_sect571r1, kex_sect571k1, kex_sect409r1, kex_sect409k1,
                                                 kex_sect283r1, kex_sect283k1, kex_secp256k1};

// A suite passes when at least one version it supports is enabled: one for TLS 1.2 alone passes
// with TLS 1.2 and 1.3 enabled and drops out when 1.3 stands alone.
bool Offerable(THxSSLCipherAlgorithm suite, const THxSecurityOptions& options) {
    return suite != caNone && !(TCipherSuites::Info(suite).Protocols() & options.Protocols).Empty();
}

} // namespace

bool IsAddressLiteral(const std::string& name) {
    std::string host = name;
    // inet_pton takes only the bare address, so "[2001:db8::1]" is tested as "2001:db8::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    uint8_t address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1 || host.find(':') != std::string::npos;
}

TClientKeyExchangeKind KeyExchangeKindOf(THxSSLCipherAlgorithm suite) {
    // The kind is read off the suite's position in the enum, so each family must stay contiguous
    // between the two members named here. A value in no range gives ckeNone.
    if (suite >= caAnon_RC4_128_MD5 && suite <= caAnon_AES_256_CBC_SHA256)
        return ckeAnonymous;
    if (suite >= caRSA_RC4_128_MD5 && suite <= caRSA_AES_256_GCM_SHA384)
        return ckeRSA;
    if (suite >= caDHE_RSA_DES_56_CBC_SHA && suite <= caDHE_RSA_CHACHA20_POLY1305_SHA256)
        return ckeDHE;
    if (suite >= caECDHE_RSA_RC4_128_SHA && suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256)
        return ckeECDHE;
    if (suite >= caAES_128_GCM_SHA256 && suite <= caCHACHA20_POLY1305_SHA256)
        return ckeTls13;
    return ckeNone;
}

THxSSLCipherAlgorithmArray TClientHello::OfferedSuites(const THxSecurityOptions& options) {
    THxSSLCipherAlgorithmArray suites;
    // A suite listed twice keeps its first place: A, B, A is offered as A, B.
    for (THxSSLCipherAlgorithm suite : options.CipherAlgorithms)
        if (Offerable(suite, options) && std::find(suites.begin(), suites.end(), suite) == suites.end())
            suites.push_back(suite);
    if (suites.empty())
        throw EHxError(seInvalidCipherAlgorithm);
    return suites;
}

TBytes TClientHello::CompressionMethods(THxCompression compression) {
    if (compression == csRequired)
        throw EHxError(seInvalidCompressionAlgorithm);
    return TBytes{0};
}

bool TClientHello::WantsCurves(const THxSecurityOptions& options) {
    for (THxSSLCipherAlgorithm suite : options.CipherAlgorithms) {
        const TClientKeyExchangeKind kind = KeyExchangeKindOf(suite);
        // A curve suite whose versions are all disabled is not offered, so it must not bring the
        // group extensions in either.
        if ((kind == ckeECDHE || kind == ckeTls13) && Offerable(suite, options))
            return true;
    }
    return false;
}

void TClientHello::PrepareGroupExtensions(const THxSecurityOptions& options, TTLSHelloExtensions& own) {
    if (!WantsCurves(options)) {
        // The list outlives one handshake, so extensions left by an earlier hello have to be taken
        // out, not just left unadded.
        own.Remove<TTLSEllipticCurvePointFormatsExtension>();
        own.Remove<TTLSSupportedGroupsExtension>();
        return;
    }
    own.FindOrAdd<TTLSEllipticCurvePointFormatsExtension>()->PointFormats =
        THxECPointFormats{ecpfUncompressed};
    auto* groups = own.FindOrAdd<TTLSSupportedGroupsExtension>();
    // Set ahead of the early return below, so that a group list filled by the application gets a
    // new GREASE value too.
    groups->GreaseType = RandomGreaseType();
    own.FindOrAdd<TTLSGreaseExtension>();
    if (groups->Count > 0)
        return;
    for (THxKExNamedGroupType group : DefaultCurves)
        groups->Add(group);
    if (!options.Protocols.Has(spTls13)) {
        for (THxKExNamedGroupType group : LegacyCurves)
            groups->Add(group);
        return;
    }
    // The loop counts through the enum, so the values from ffDHE2048 to ffDHE8192 must stay
    // consecutive.
    for (int g = ffDHE2048; g <= ffDHE8192; ++g)
        groups->Add(static_cast<THxFiniteFieldGroupType>(g));
    auto* shares = own.FindOrAdd<TTLSKeyShareExtension>();
    // A key share must belong to a group that is also offered; x25519 is among the defaults added
    // above.
    if (shares->Count == 0)
        shares->Add(kex_x25519);
    // The same rule holds for GREASE: the value in the key share has to appear in the group list
    // as well.
    shares->GreaseType = groups->GreaseType;
}

void TClientHello::AddPreSharedKey(TTLSHelloExtensions& own, THxSSLCipherAlgorithm suite,
                                   const THxNewSessionTicket& ticket) {
    // TLS 1.3 requires the key exchange modes beside a pre-shared key; a server aborts the
    // handshake without them.
    own.FindOrAdd<TTLSPskKeyExchangeModesExtension>();
    auto* psk = own.FindOrAdd<TTLSPreSharedKeyExtension>();
    // A ticket's key is tied to the hash of the suite it was issued under, hence the session's
    // suite and not one from the new offer.
    psk->HashAlgorithm = TCipherSuites::Info(suite).HashAlgorithm;
    psk->Clear();
    psk->AddTicket(ticket);
}

void TClientHello::CleanServerName(TTLSHelloExtensions& own) {
    auto* sni = own.Find<TTLSServerNameExtension>();
    if (sni == nullptr)
        return;
    auto& names = sni->ServerNames;
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.empty() || IsAddressLiteral(n); }),
                names.end());
    // A server-name extension needs at least one name. `names` refers into the extension and must
    // not be used after the removal.
    if (names.empty())
        own.Remove<TTLSServerNameExtension>();
}

TClientHelloOffer TClientHello::MakeOffer(const THxSecurityOptions& options, bool parametersFixed,
                                          const THxSSLSessionInfo& session, THxSSLProtocol current) {
    TClientHelloOffer offer;
    if (!parametersFixed) {
        offer.Version =
            THxSSLVersionHelper::ProtocolToVersionRec(THxSSLVersionHelper::GetMaxProtocol(options.Protocols));
        offer.Suites = OfferedSuites(options);
        offer.CompressionMethods = CompressionMethods(options.Compression);
        // A cookie echoes a HelloRetryRequest, so it has no place in a first hello, before any
        // server has answered.
        if (options.ClientHelloExtensions != nullptr &&
            options.ClientHelloExtensions->Find<TTLSCookieExtension>() != nullptr)
            throw EHxError(seCookiesInInitialClientHello);
    } else {
        offer.Version = THxSSLVersionHelper::ProtocolToVersionRec(current);
        offer.Suites = {session.CipherAlgorithm()};
        // The session's compression passes the same gate as the options', so csRequired raises
        // here too.
        offer.CompressionMethods = CompressionMethods(session.Compression());
    }
    offer.SessionID = session.SessionID();
    return offer;
}

void TClientHello::PrepareVersions(const THxSecurityOptions& options, TTLSHelloExtensions& own,
                                   bool parametersFixed, THxSSLProtocol current, THxSSLSessionInfo& session,
                                   IHxRandom& random) {
    const bool offers13 = options.Protocols.Has(spTls13);
    if (!parametersFixed && offers13) {
        // The random id makes the exchange look like a TLS 1.2 resumption to middleboxes. With the
        // parameters fixed it is left alone, because a second hello after a retry request must
        // repeat the first one's id.
        TBytes id(MaxSessionIDLength);
        random.Random(id.data(), MaxSessionIDLength);
        session.SetSessionID(id);
    }
    if ((!parametersFixed && offers13) || (parametersFixed && current == spTls13)) {
        auto* versions = own.FindOrAdd<TTLSSupportedVersionsExtension>();
        // Assigned, not extended, so that no version from an earlier handshake lingers. Options
        // with TLS 1.1, 1.2 and 1.3 list 1.3 and 1.2 here.
        versions->Versions = THxSSLProtocols{spTls13};
        if (!parametersFixed && options.Protocols.Has(spTls12))
            versions->Versions.Include(spTls12);
    }
}

void TClientHello::Write(THandshakeMessage& out, const TClientHelloOffer& offer, const uint8_t* random,
                         TTLSHelloExtensions& own) {
    // The suite vector's length is a 16-bit byte count: 0x7FFF suites make 65534, and one more
    // would make 65536, which the cast below turns into 0. The test precedes Init, so a refused
    // offer leaves `out` untouched.
    if (offer.SessionID.size() > MaxSessionIDLength || offer.Suites.empty() || offer.Suites.size() > 0x7FFF)
        throw EHxError(seInvalidInputArgs);
    out.Init(htClientHello);
    out.WriteUInt8(offer.Version.Major);
    out.WriteUInt8(offer.Version.Minor);
    out.WriteBuffer(TBytes(random, random + RandomSize), 0, RandomSize);
    out.WriteVector8(offer.SessionID);
    out.WriteUInt16(static_cast<uint16_t>(2 * offer.Suites.size()));
    for (THxSSLCipherAlgorithm suite : offer.Suites)
        out.WriteUInt16(CipherSuiteCodes[suite]);
    CheckVectorLength(offer.CompressionMethods, 1);
    out.WriteVector8(offer.CompressionMethods);
    // Done right before encoding, so that it covers names set at any earlier point. It changes the
    // caller's list, not a copy.
    CleanServerName(own);
    own.Encode(out, ceClient, spTls12);
    // The handshake header carries the length of the body, which is settled only now.
    out.WriteHeader();
}

TServerHelloFields TClientHello::ReadServerHello(THandshakeMessage& message) {
    TServerHelloFields fields;
    fields.Version.Major = message.ReadUInt8();
    fields.Version.Minor = message.ReadUInt8();
    TBytes random = message.ReadBytes(RandomSize);
    std::memcpy(fields.Random, random.data(), RandomSize);
    const int32_t idLength = message.ReadUInt8();
    // The length byte can claim up to 255, so it is checked before the id is read; 0 gives an
    // empty id.
    if (idLength > MaxSessionIDLength)
        throw EHxError(seInvalidMessage);
    fields.SessionID = message.ReadBytes(idLength);
    fields.SuiteCode = message.ReadUInt16();
    fields.CompressionMethod = message.ReadUInt8();
    return fields;
}

bool TClientHello::IsDowngrade(const uint8_t* serverRandom, const THxSSLProtocols& offered,
                               THxSSLProtocol chosen) {
    // The sentinel would fill bytes 24 to 31 of the 32-byte random.
    const uint8_t* tail = serverRandom + RandomSize - 8;
    const bool sentinel12 = std::memcmp(tail, DowngradeSentinelTls12, 8) == 0;
    const bool sentinel11 = std::memcmp(tail, DowngradeSentinelTls11, 8) == 0;
    if (offered.Has(spTls13) && chosen != spTls13)
        return sentinel12 || sentinel11;
    // The comparison relies on the enum rising with the version. When TLS 1.2 is the highest
    // offered and is chosen, the 01 ending is what a TLS 1.3 server normally sends, and the result
    // is false.
    if (!offered.Has(spTls13) && offered.Has(spTls12) && chosen < spTls12)
        return sentinel11;
    return false;
}

} // namespace tessaly
