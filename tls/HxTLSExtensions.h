#pragma once
// Hello extensions: the block of extensions a ClientHello, ServerHello,
// HelloRetryRequest, EncryptedExtensions, CertificateRequest or NewSessionTicket
// carries, held as one object per kind in a TTLSHelloExtensions list that writes the
// block in the handshake's order (GREASE first, pre-shared key last, a ClientHello
// padded to 512 bytes) and reads a received block into fresh objects.
//
// Each kind knows only its own body; the list writes the type code and the length
// around it and narrows the message to the body before the kind reads it. Every kind
// serves both ends: ConnectionEnd, set by the list before each write and read, picks
// the client's or the server's form (a client writes the client's form and reads the
// server's).
//
// Peer bytes: every length is checked against the bytes it claims. An extension longer
// than its block, a list whose length is not its contents', an odd list of two-byte
// codes, bytes left over in an extension and more binders than identities are
// seInvalidMessage, never read past. Writers refuse a value longer than its length
// prefix (seInvalidInputArgs) rather than cut it.
//
// Random numbers: the GREASE values come from a plain generator (they are not
// secret); key-share key pairs and exponents from the cryptographic generator of the
// instance the key share names (the database road's when none is named).
//
// No lock: a list and its objects belong to one handshake and the thread that runs it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/HxECCryptography.h"
#include "crypto/QvBigInteger.h"
#include "pki/HxAlgorithmIdentifiers.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlClasses.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

class THxInstance;
class THxKey;
class TTLSHelloExtension;

// ---- kinds, codes, GREASE

enum TTLSExtensionType : uint8_t {
    etUnknown,
    etServerName,
    etMaxFragmentLength,
    etRecordSizeLimit,
    etExtendedMasterSecret,
    etSessionTicket,
    etSignatureAlgorithms,
    etCertificateStatusRequest,
    etSignedCertificateTimestamp,
    etApplicationLayerProtocolNegotiation,
    etTLSChannelId,
    etSupportedGroups,
    etEllipticCurvePointFormats,
    etRenegotiationIndication,
    etClientHelloPadding,
    etSupportedVersions,
    etPskKeyExchangeModes,
    etPreSharedKey,
    etEarlyData,
    etCookie,
    etSignatureAlgorithmsCert,
    etKeyShare,
    etPostHandshakeAuth,
    etGrease
};

constexpr int TLSExtensionTypeCount = etGrease + 1;

// The wire code of each kind; etUnknown's and etGrease's stand for the kind only (an
// unknown extension writes the code it was read with, a GREASE one its own value).
inline constexpr uint16_t TLSExtensionTypeCodes[] = {
    0xFFFF, 0x0000, 0x0001, 0x001C, 0x0017, 0x0023, 0x000D, 0x0005, 0x0012, 0x0010, 0x7550, 0x000A,
    0x000B, 0xFF01, 0x0015, 0x002B, 0x002D, 0x0029, 0x002A, 0x002C, 0x0032, 0x0033, 0x0031, 0x7A7A};
static_assert(sizeof(TLSExtensionTypeCodes) / sizeof(uint16_t) == TLSExtensionTypeCount);

enum THxGreaseType : uint8_t {
    gtNone,
    gt0A0A,
    gt1A1A,
    gt2A2A,
    gt3A3A,
    gt4A4A,
    gt5A5A,
    gt6A6A,
    gt7A7A,
    gt8A8A,
    gt9A9A,
    gtAAAA,
    gtBABA,
    gtCACA,
    gtDADA,
    gtEAEA,
    gtFAFA
};

// The RFC 8701 values by THxGreaseType; gtNone's 0 means "no GREASE".
inline constexpr uint16_t GreaseValues[] = {0x0000, 0x0A0A, 0x1A1A, 0x2A2A, 0x3A3A, 0x4A4A,
                                            0x5A5A, 0x6A6A, 0x7A7A, 0x8A8A, 0x9A9A, 0xAAAA,
                                            0xBABA, 0xCACA, 0xDADA, 0xEAEA, 0xFAFA};
static_assert(sizeof(GreaseValues) / sizeof(uint16_t) == gtFAFA + 1);

// A GREASE type drawn uniformly from gt0A0A ... gtFAFA by a plain (not cryptographic)
// generator.
THxGreaseType RandomGreaseType();

// ---- class references

// A class reference of the extension family: its name, its virtual constructor and
// the test of membership (the class or one derived from it).
struct TTLSHelloExtensionClassRec {
    const char* Name;
    std::unique_ptr<TTLSHelloExtension> (*Create)();
    bool (*IsInstance)(const TTLSHelloExtension* extension);
};
using TTLSHelloExtensionClass = const TTLSHelloExtensionClassRec*;

template <class T> TTLSHelloExtensionClass ExtensionClassOf() {
    static const TTLSHelloExtensionClassRec rec{
        T::StaticClassName(), []() -> std::unique_ptr<TTLSHelloExtension> { return std::make_unique<T>(); },
        [](const TTLSHelloExtension* e) { return dynamic_cast<const T*>(e) != nullptr; }};
    return &rec;
}

// The class of each kind, indexed by TTLSExtensionType.
TTLSHelloExtensionClass TLSExtensionClasses(TTLSExtensionType type);

// ---- the base

class TTLSHelloExtension : public TPersistent {
    TESSALY_CLASS(TTLSHelloExtension, TPersistent)
public:
    TTLSHelloExtension() = default;
    TTLSHelloExtension(const TTLSHelloExtension&) = delete;
    TTLSHelloExtension& operator=(const TTLSHelloExtension&) = delete;

    // The code written on the wire: the kind's, for all but the unknown and GREASE kinds.
    virtual uint16_t GetTypeCode() const;
    virtual TTLSExtensionType GetExtensionType() const = 0;
    // Appends the body (no code, no length) at the message's write position.
    virtual void Encode(THandshakeMessage& message) = 0;
    // Reads the body; the message's end is the body's end.
    virtual void Decode(THandshakeMessage& message) = 0;
    // The class reference of this object's own class.
    virtual TTLSHelloExtensionClass GetClass() const = 0;

    THxSSLConnectionEnd ConnectionEnd = ceClient;
};

#define TESSALY_TLS_EXTENSION(Name, Base, Kind)                                                              \
    TESSALY_CLASS(Name, Base)                                                                                \
public:                                                                                                      \
    TTLSExtensionType GetExtensionType() const override {                                                    \
        return Kind;                                                                                         \
    }                                                                                                        \
    TTLSHelloExtensionClass GetClass() const override {                                                      \
        return ExtensionClassOf<Name>();                                                                     \
    }

// ---- the list

// Owns its extensions: deleting, replacing or clearing frees them.
class TTLSHelloExtensions : public TQvObjectList {
    TESSALY_CLASS(TTLSHelloExtensions, TQvObjectList)
public:
    TTLSHelloExtension* Items(int index) const {
        return static_cast<TTLSHelloExtension*>(TQvObjectList::Items(index));
    }
    // Frees the object it replaces.
    void SetItems(int index, TTLSHelloExtension* extension);
    // Appends and takes ownership. A second object of a kind already present (two unknown
    // extensions with the same code too) raises seExtensionClassDuplicated naming the new
    // object's class; a second GREASE object answers -1 and stays the caller's.
    int Add(TTLSHelloExtension* extension);
    // A deep copy: a new object of each source object's class, in order.
    void Assign(const TTLSHelloExtensions& source);

    // The first object of the class or of one derived from it, or null.
    TTLSHelloExtension* FindExtensionByClass(TTLSHelloExtensionClass cls) const;
    // The one found, or a new object of exactly that class, added.
    TTLSHelloExtension* FindOrAddExtension(TTLSHelloExtensionClass cls);
    // Frees the first object found; nothing when there is none.
    void RemoveExtensionByClass(TTLSHelloExtensionClass cls);
    template <class T> T* Find() const {
        return static_cast<T*>(FindExtensionByClass(ExtensionClassOf<T>()));
    }
    template <class T> T* FindOrAdd() { return static_cast<T*>(FindOrAddExtension(ExtensionClassOf<T>())); }
    template <class T> void Remove() { RemoveExtensionByClass(ExtensionClassOf<T>()); }

    // The class of a wire code: the table's first match, else GREASE for one of the
    // GREASE values, else the unknown kind.
    static TTLSHelloExtensionClass GetExtensionClass(uint16_t typeCode);

    // Writes the extension block at the message's write position (nothing at all for an
    // empty list). Reorders the list for good: GREASE first, pre-shared key last; drops
    // an old padding object and, at a client end without a pre-shared key, adds one that
    // brings the message (header included) to 512 bytes. A TLS 1.3 ServerHello carries
    // only supported versions, pre-shared key, cookie and key share, EncryptedExtensions
    // all the others. A body or block longer than 65,535 bytes raises seInvalidInputArgs.
    void Encode(THandshakeMessage& message, THxSSLConnectionEnd connectionEnd, THxSSLProtocol protocol);
    // Reads a block into new objects appended to the list (nothing when the message has
    // no bytes left). Bytes after the block stay for the caller. On an error the
    // half-built object is freed and those read before it stay.
    void Decode(THandshakeMessage& message, THxSSLConnectionEnd connectionEnd);
};

// ---- kinds of the block itself

class TTLSUnknownExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSUnknownExtension, TTLSHelloExtension, etUnknown)
public:
    uint16_t GetTypeCode() const override { return TypeCode; }
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    uint16_t TypeCode = 0;
    TBytes Data;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSGreaseExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSGreaseExtension, TTLSHelloExtension, etGrease)
public:
    // Draws its own value; one made while reading keeps it (the code read is not stored).
    TTLSGreaseExtension();
    uint16_t GetTypeCode() const override { return GreaseCode; }
    void Encode(THandshakeMessage& message) override;
    // A body of any length, skipped.
    void Decode(THandshakeMessage& message) override;

    uint16_t GreaseCode = 0;

protected:
    // Copies nothing: each object keeps its own value.
    void AssignTo(TPersistent* dest) const override;
};

class TTLSClientHelloPaddingExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSClientHelloPaddingExtension, TTLSHelloExtension, etClientHelloPadding)
public:
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    int32_t PaddingLength = 0;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// ---- names, sizes, negotiation

enum THxMaxFragmentLengthType : uint8_t { mfl_2_9, mfl_2_10, mfl_2_11, mfl_2_12 };

class TTLSServerNameExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSServerNameExtension, TTLSHelloExtension, etServerName)
public:
    // Client: the names, each with type 0; an empty list first gets one empty name
    // (kept). Server: an empty body. A name longer than 65,535 bytes raises
    // seInvalidInputArgs. The handshake that builds a ClientHello leaves this extension
    // out when it holds no non-empty name and never puts an address literal into it.
    void Encode(THandshakeMessage& message) override;
    // Names of type 0 (host_name); other types are skipped. A client's empty body, an
    // empty list or an empty name is seInvalidMessage.
    void Decode(THandshakeMessage& message) override;

    std::vector<std::string> ServerNames;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSMaxFragmentLengthExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSMaxFragmentLengthExtension, TTLSHelloExtension, etMaxFragmentLength)
public:
    // 512, 1024, 2048, 4096; 16,384 for any other value.
    int32_t GetMaxFragmentLength() const;
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    THxMaxFragmentLengthType MaxFragmentLength = mfl_2_9;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSRecordSizeLimitExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSRecordSizeLimitExtension, TTLSHelloExtension, etRecordSizeLimit)
public:
    // 64 to 16,385; another value raises seWrongExtensionData and keeps the old one.
    void SetRecordSizeLimit(uint16_t value);
    void Encode(THandshakeMessage& message) override;
    // A value read outside the range raises and leaves 0.
    void Decode(THandshakeMessage& message) override;

    uint16_t RecordSizeLimit = 16384;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSApplicationLayerProtocolNegotiationExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSApplicationLayerProtocolNegotiationExtension, TTLSHelloExtension,
                          etApplicationLayerProtocolNegotiation)
public:
    // A name longer than 255 bytes raises seInvalidInputArgs.
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    std::vector<std::string> ProtocolNames;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// OCSP, no responder list, no request extensions: 01 00 00 00 00 at both ends.
class TTLSCertificateStatusRequestExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSCertificateStatusRequestExtension, TTLSHelloExtension,
                          etCertificateStatusRequest)
public:
    void Encode(THandshakeMessage& message) override;
    // The status type and the two list lengths are read and not kept; an answer's
    // status itself arrives in its own message.
    void Decode(THandshakeMessage& message) override;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// An empty body written; a received body is skipped.
class TTLSSignedCertificateTimestampExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSSignedCertificateTimestampExtension, TTLSHelloExtension,
                          etSignedCertificateTimestamp)
public:
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSChannelIdExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSChannelIdExtension, TTLSHelloExtension, etTLSChannelId)
public:
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// ---- key exchange, signatures, versions

class TTLSSupportedGroupsExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSSupportedGroupsExtension, TTLSHelloExtension, etSupportedGroups)
public:
    static constexpr int Capacity = HxKExNamedGroupCount;

    // Each raises seDuplicateKExNamedGroup for a group already listed.
    void Add(THxECName curve) { Add(static_cast<THxKExNamedGroupType>(curve)); }
    void Add(THxFiniteFieldGroupType group) {
        Add(static_cast<THxKExNamedGroupType>(int(kex_ffDHE2048) + int(group)));
    }
    void Add(THxKExNamedGroupType group);
    void Clear();
    // An index outside 0 ... Count - 1 raises Exception "List index out of bounds (%d)".
    THxKExNamedGroupType Items(int index) const;
    // The GREASE value first when GreaseType is set, then each group; both ends alike.
    void Encode(THandshakeMessage& message) override;
    // Known codes appended in the peer's order, each once (a repeat is skipped, so the
    // list holds every distinct group); others skipped; GreaseType kept.
    void Decode(THandshakeMessage& message) override;

    std::array<THxKExNamedGroupType, Capacity> Groups{};
    int32_t Count = 0;
    THxGreaseType GreaseType = gtNone;

protected:
    void AssignTo(TPersistent* dest) const override;
};

enum THxECPointFormat : uint8_t {
    ecpfUncompressed,
    ecpfAnsiX962CompressedPrime,
    ecpfAnsiX962CompressedChar2
};
using THxECPointFormats = TEnumSet<THxECPointFormat>;

class TTLSEllipticCurvePointFormatsExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSEllipticCurvePointFormatsExtension, TTLSHelloExtension,
                          etEllipticCurvePointFormats)
public:
    // Always 01 00: uncompressed points are all this engine sends.
    void Encode(THandshakeMessage& message) override;
    // Formats outside the three known are skipped; an empty body or list is
    // seInvalidMessage.
    void Decode(THandshakeMessage& message) override;

    THxECPointFormats PointFormats{ecpfUncompressed};

protected:
    void AssignTo(TPersistent* dest) const override;
};

// What a signature scheme means: the hash and algorithm of the signature, its padding,
// and the padding the certificate's own signature must have (pmNone: any).
struct TTLSSignatureAndHashAlgorithm {
    THxHashAlgorithm HashAlgorithm;
    THxAsymmetricAlgorithm SignatureAlgorithm;
    THxPaddingMode PaddingMode;
    THxPaddingMode KeyPaddingMode;
};

extern const TTLSSignatureAndHashAlgorithm TLSSignatureAndHashAlgorithms[HxSSLSignatureSchemeCount];

class TTLSSignatureAlgorithmsExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSSignatureAlgorithmsExtension, TTLSHelloExtension, etSignatureAlgorithms)
public:
    static constexpr int Capacity = HxSSLSignatureSchemeCount;

    // All 15 schemes, RSA PKCS#1, ECDSA and PSS first, SHA-1 next, Ed25519 last.
    static std::unique_ptr<TTLSSignatureAlgorithmsExtension> CreateDefault();
    // A scheme already listed raises seDuplicateKExNamedGroup.
    void Add(THxSSLSignatureScheme scheme);
    // The first scheme of the table with this hash and algorithm; none raises
    // seInvalidSignatureSchemeAlgorithm.
    void Add(THxHashAlgorithm hash, THxAsymmetricAlgorithm signature);
    void Clear() { Count = 0; }
    THxSSLSignatureScheme Items(int index) const;
    void Encode(THandshakeMessage& message) override;
    // Every known scheme of the peer's list in its order, each once (a repeat is skipped:
    // it offers nothing more); unknown codes skipped.
    void Decode(THandshakeMessage& message) override;

    std::array<THxSSLSignatureScheme, Capacity> Schemes{};
    int32_t Count = 0;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSSignatureAlgorithmsCertExtension : public TTLSSignatureAlgorithmsExtension {
    TESSALY_TLS_EXTENSION(TTLSSignatureAlgorithmsCertExtension, TTLSSignatureAlgorithmsExtension,
                          etSignatureAlgorithmsCert)
};

class TTLSSupportedVersionsExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSSupportedVersionsExtension, TTLSHelloExtension, etSupportedVersions)
public:
    // Client: 03 04 and 7F 1C for TLS 1.3, 03 03 for TLS 1.2, nothing else. Server: 03 04.
    void Encode(THandshakeMessage& message) override;
    // Client: 03 04 or 7F 1C, anything else seWrongExtensionData. Server: the pairs of
    // TLS 1.0 to 1.3, others skipped.
    void Decode(THandshakeMessage& message) override;

    THxSSLProtocol SelectedVersion = spSsl3;
    THxSSLProtocols Versions;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// One share: a local one holds Key (an EC pair) or DHPrivate and DHPublic; a received
// one Curve and PeerPoint, or DHPublic. A HelloRetryRequest's holds the group alone.
struct THxKeyShareEntry {
    THxKExNamedGroupType Group = kex_x25519;
    std::shared_ptr<THxKey> Key;
    std::unique_ptr<THxCustomECCryptography> Curve;
    std::unique_ptr<THxCustomECPoint> PeerPoint;
    std::unique_ptr<TBigInteger> DHPrivate;
    std::unique_ptr<TBigInteger> DHPublic;
};

class TTLSKeyShareExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSKeyShareExtension, TTLSHelloExtension, etKeyShare)
public:
    static constexpr int Capacity = HxKExNamedGroupCount;

    TTLSKeyShareExtension();
    ~TTLSKeyShareExtension() override;

    // Append a share and make its key material at once; a group already present raises
    // seDuplicateKExNamedGroup before anything is generated.
    void Add(THxECName curve) { Add(static_cast<THxKExNamedGroupType>(curve)); }
    void Add(THxFiniteFieldGroupType group) {
        Add(static_cast<THxKExNamedGroupType>(int(kex_ffDHE2048) + int(group)));
    }
    void Add(THxKExNamedGroupType group);
    // Frees every share's material; Count 0, no GREASE. HelloRetryRequest stays.
    void Clear();

    // Index checks as the group list's.
    THxKExNamedGroupType Groups(int index) const;
    THxKey* Keys(int index) const;
    THxCustomECPoint* PeerPoints(int index) const;
    TBigInteger* DHPrivates(int index) const;
    TBigInteger* DHPublics(int index) const;
    const THxKeyShareEntry& Entry(int index) const;

    // The key-exchange bytes of a local share (made now when missing).
    TBytes KeyExchangeValue(int index);

    // Client: all shares, a GREASE share first when GreaseType is set. Server: the first
    // share; with HelloRetryRequest its group alone.
    void Encode(THandshakeMessage& message) override;
    // Client: one share (or a HelloRetryRequest's group); another count or an unknown
    // group raises seInvalidEllipticCurveName. Server: the client's shares, unknown groups
    // skipped; an empty body or a share without its value is seInvalidMessage. An empty
    // value is seInvalidMessage; a curve value must decode on its curve and not at
    // infinity (seWrongECPointFormat); a finite-field value must have p's length and lie
    // in 2 ... p - 2 (seWrongExtensionData).
    void Decode(THandshakeMessage& message) override;

    // Where key material comes from: this instance's cryptographic generator. Null: the
    // database road's instance. Not owned; it outlives the extension.
    const THxInstance* Instance = nullptr;
    int32_t Count = 0;
    bool HelloRetryRequest = false;
    THxGreaseType GreaseType = gtNone;

protected:
    // Copies the groups alone: the copy makes fresh key material when written.
    void AssignTo(TPersistent* dest) const override;

private:
    void CheckIndex(int index) const;
    void MakeKeyMaterial(THxKeyShareEntry& entry);
    std::array<THxKeyShareEntry, Capacity> FEntries;
};

// ---- sessions, resumption, renegotiation

class TTLSSessionTicketExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSSessionTicketExtension, TTLSHelloExtension, etSessionTicket)
public:
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    TBytes Ticket;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSPreSharedKeyExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSPreSharedKeyExtension, TTLSHelloExtension, etPreSharedKey)
public:
    int32_t Count() const { return FTickets.Count(); }
    // Adds a copy made by the ticket's own class; the caller keeps its ticket.
    void AddTicket(const THxNewSessionTicket& ticket);
    void Clear() { FTickets.Clear(); }
    THxNewSessionTicket* GetTicket(int index) const { return FTickets.Tickets(index); }
    void GetIdentity(TBytes& identity, int index) const { identity = FTickets.Tickets(index)->Ticket; }
    THxNewSessionTicketList& Tickets() { return FTickets; }

    // The digest length of HashAlgorithm: the size of each binder.
    int32_t BinderLength() const;
    // Client: each ticket with its obfuscated age (a ticket older than its lifetime
    // raises seSesionTicketTimeExpired), then zeroed room for each binder, which the
    // handshake fills. Server: SelectedIdentity.
    void Encode(THandshakeMessage& message) override;
    // Server: the identities (the obfuscated age in Lifetime) and their binders into new
    // tickets. Client: SelectedIdentity.
    void Decode(THandshakeMessage& message) override;

    int32_t SelectedIdentity = 0;
    THxHashAlgorithm HashAlgorithm = haSHA2_256;
    // Seconds since 1970 to age the tickets by; 0 is the local clock.
    uint32_t CurrentTime = 0;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxNewSessionTicketList FTickets;
};

enum THxPskKeyExchangeMode : uint8_t { kemPskOnly, kemPskWithECDHE };
using THxPskKeyExchangeModes = TEnumSet<THxPskKeyExchangeMode>;

class TTLSPskKeyExchangeModesExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSPskKeyExchangeModesExtension, TTLSHelloExtension, etPskKeyExchangeModes)
public:
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    THxPskKeyExchangeModes Modes{kemPskOnly, kemPskWithECDHE};

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSEarlyDataExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSEarlyDataExtension, TTLSHelloExtension, etEarlyData)
public:
    // Four bytes when MaxEarlyDataSize is not 0 (a NewSessionTicket's), else none.
    void Encode(THandshakeMessage& message) override;
    // 0 or 4 bytes; another length raises seWrongExtensionData.
    void Decode(THandshakeMessage& message) override;

    uint32_t MaxEarlyDataSize = 0;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSCookieExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSCookieExtension, TTLSHelloExtension, etCookie)
public:
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    TBytes Cookie;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// The secure-renegotiation state of one connection end; it lives in the hello lists
// across the connection's handshakes.
class TTLSRenegotiationIndicationExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSRenegotiationIndicationExtension, TTLSHelloExtension, etRenegotiationIndication)
public:
    void SetRenegotiating() { Renegotiating = true; }
    // Copies `count` bytes from `offset` and empties the matching received data.
    void SetClientVerifyData(const TBytes& data, int32_t offset, int32_t count);
    void SetServerVerifyData(const TBytes& data, int32_t offset, int32_t count);
    // Empties the four byte fields; the flags stay.
    void Clear();
    // Checks the peer's extension against this end's state: a first handshake wants an
    // empty answer (seInvalidMessage otherwise) and establishes secure renegotiation; a
    // renegotiation without it raises seRenegotiationDenied, and the verify data must
    // match (seInvalidRenegotiationInfo), compared in constant time.
    void Check(const TTLSRenegotiationIndicationExtension& received);

    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

    bool Renegotiating = false;
    TBytes ClientVerifyData;
    TBytes ServerVerifyData;
    TBytes ReceivedClientVerifyData;
    TBytes ReceivedServerVerifyData;
    bool SecureRenegotiation = false;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// No body at either end; a body raises seWrongExtensionData.
class TTLSExtendedMasterSecretExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSExtendedMasterSecretExtension, TTLSHelloExtension, etExtendedMasterSecret)
public:
    void Encode(THandshakeMessage& message) override;
    // A body is seInvalidMessage.
    void Decode(THandshakeMessage& message) override;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TTLSPostHandshakeAuthExtension : public TTLSHelloExtension {
    TESSALY_TLS_EXTENSION(TTLSPostHandshakeAuthExtension, TTLSHelloExtension, etPostHandshakeAuth)
public:
    void Encode(THandshakeMessage& message) override;
    void Decode(THandshakeMessage& message) override;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// A TLS 1.3 NewSessionTicket with its extensions (early data among them).
class THxNewSessionTicketExt : public THxNewSessionTicket {
    TESSALY_CLASS(THxNewSessionTicketExt, THxNewSessionTicket)
public:
    std::unique_ptr<THxNewSessionTicket> NewInstance() const override;

    TTLSHelloExtensions Extensions;

protected:
    void AssignTo(TPersistent* dest) const override;
};

} // namespace tessaly
