#pragma once
// The words every part of the TLS engine speaks: protocol versions, cipher suites,
// signature schemes, key-exchange groups, record content types, handshake message
// types and alerts, with the helpers that turn them into wire bytes and back; the
// collection in which a component lists the suites it allows; the RFC 7919
// finite-field groups; the negotiated session, its tickets, and an asynchronous result.
//
// Enumerations count from 0 in their listed order; other units index tables by them,
// so values never move. Wire codes live in the code tables beside them.
//
// Both roads of the process (the tunnels and TLS inside TDS) use these classes. The
// tables and the group primes are immutable and made once for the process; anything
// mutable a TLS object needs (generators, ticket keys, root storages) comes from the
// instance context the object is created in, never from this unit.

#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/QvBigInteger.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxUtils.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

class THxCertificate;

// ---- protocol versions

using THxSSLProtocolBits = uint8_t;

// The two version bytes as they stand on the wire.
struct THxSSLVersionRec {
    uint8_t Major = 0;
    uint8_t Minor = 0;
};

// A protocol set from its stored byte: bit n is THxSSLProtocol n (12 is {TLS 1.1, 1.2}).
THxSSLProtocols ProtocolsFromBits(THxSSLProtocolBits bits);
THxSSLProtocolBits ProtocolsToBits(const THxSSLProtocols& protocols);

// ---- cipher suites: one value per row of tls/HxCipherSuites.inc

enum THxSSLCipherAlgorithm : uint8_t {
#define TESSALY_TLS_SUITE(value, code, name, cls, mode, key, iv, hash, protocols) value,
#include "tls/HxCipherSuites.inc"
#undef TESSALY_TLS_SUITE
};

constexpr int HxSSLCipherAlgorithmCount = caCHACHA20_POLY1305_SHA256 + 1;

using THxSSLCipherAlgorithms = TEnumSet<THxSSLCipherAlgorithm>;
using THxSSLCipherAlgorithmArray = std::vector<THxSSLCipherAlgorithm>;

// ---- signature schemes, curves, groups

enum THxSSLSignatureScheme : uint8_t {
    ssRSA_PKCS1_SHA256,
    ssRSA_PKCS1_SHA384,
    ssRSA_PKCS1_SHA512,
    ssECDSA_SECP256r1_SHA256,
    ssECDSA_SECP384r1_SHA384,
    ssECDSA_SECP521r1_SHA512,
    ssRSA_PSS_RSAE_SHA256,
    ssRSA_PSS_RSAE_SHA384,
    ssRSA_PSS_RSAE_SHA512,
    ssRSA_PSS_PSS_SHA256,
    ssRSA_PSS_PSS_SHA384,
    ssRSA_PSS_PSS_SHA512,
    ssEd25519,
    ssRSA_PKCS1_SHA1,
    ssECDSA_SHA1
};

constexpr int HxSSLSignatureSchemeCount = ssECDSA_SHA1 + 1;
// What a code lookup answers for a code no scheme has.
constexpr uint8_t HxNoSignatureScheme = 255;

enum THxECurveDomainType : uint8_t { ecdtExplicitPrime, ecdtExplicitChar2, ecdtNamedCurve };

enum THxFiniteFieldGroupType : uint8_t { ffDHE2048, ffDHE3072, ffDHE4096, ffDHE6144, ffDHE8192 };

constexpr int HxFiniteFieldGroupCount = ffDHE8192 + 1;

// The first 26 values are the curves in THxECName's order, so such a value is also
// a THxECName; the last five are the finite-field groups in their own order.
enum THxKExNamedGroupType : uint8_t {
    kex_x25519,
    kex_secp160r1,
    kex_secp160r2,
    kex_secp160k1,
    kex_secp192r1,
    kex_secp192k1,
    kex_secp224r1,
    kex_secp224k1,
    kex_secp256r1,
    kex_secp256k1,
    kex_secp384r1,
    kex_secp521r1,
    kex_sect163r1,
    kex_sect163r2,
    kex_sect163k1,
    kex_sect193r1,
    kex_sect193r2,
    kex_sect233r1,
    kex_sect233k1,
    kex_sect239k1,
    kex_sect283r1,
    kex_sect283k1,
    kex_sect409r1,
    kex_sect409k1,
    kex_sect571r1,
    kex_sect571k1,
    kex_ffDHE2048,
    kex_ffDHE3072,
    kex_ffDHE4096,
    kex_ffDHE6144,
    kex_ffDHE8192
};

constexpr int HxKExNamedGroupCount = kex_ffDHE8192 + 1;
static_assert(kex_sect571k1 == static_cast<int>(sect571k1) && kex_ffDHE2048 == sect571k1 + 1,
              "the curve groups mirror THxECName");

using THxKExNamedGroupTypes = TEnumSet<THxKExNamedGroupType>;

// ---- engine states and settings

enum THxSSLStatus : uint8_t { ssOK, ssContinueNeeded, ssMessageIncomplete, ssShuttedDown };

enum THxSSLConnectionEnd : uint8_t { ceClient, ceServer };

enum THxExtendedMasterSecretMode : uint8_t { emsmDisable, emsmAllow, emsmRequire };

enum THxCredentialVerification : uint8_t { cvManual, cvAuto, cvNone };

// ---- records, handshake messages, alerts

// ctUnknown stands for every byte that names no content type; it has no code of its own
// (0 when one must be written, which no record of ours carries).
enum THxContentType : uint8_t {
    ctChangeCipherSpec,
    ctAlert,
    ctHandshake,
    ctApplicationData,
    ctHeartBeat,
    ctUnknown
};

constexpr uint8_t ContentTypeCodes[] = {20, 21, 22, 23, 24, 0};
static_assert(std::size(ContentTypeCodes) == ctUnknown + 1);

// Codes 201-204 are states the engine passes between its layers, never sent;
// htMessageHash is the synthetic message of the TLS 1.3 transcript; htNothing stands
// for every byte that names no known message.
enum THxHandshakeType : uint8_t {
    htHelloRequest,
    htClientHello,
    htServerHello,
    htNewSessionTicket,
    htEndOfEarlyData,
    htEncryptedExtensions,
    htCertificate,
    htServerKeyExchange,
    htCertificateRequest,
    htServerHelloDone,
    htCertificateVerify,
    htClientKeyExchange,
    htFinished,
    htKeyUpdate,
    htMessageHash,
    htShuttdownSent,
    htShuttdownRecv,
    htShuttedDown,
    htChangeCipherSpec,
    htNothing
};

constexpr uint8_t HandshakeTypeCodes[] = {0,  1,  2,  4,  5,   8,   11,  12,  13,  14,
                                          15, 16, 20, 24, 254, 201, 202, 203, 204, 255};
static_assert(std::size(HandshakeTypeCodes) == htNothing + 1);

enum THxAlertLevel : uint8_t { alWarning, alFatal };

constexpr uint8_t AlertLevelCodes[] = {1, 2};

enum THxAlertDescription : uint8_t {
    adCloseNotify,
    adUnexpectedMessage,
    adBadRecordMac,
    adDecryptionFailed,
    adRecordOverflow,
    adDecompressionFailure,
    adHandshakeFailure,
    adBadCertificate,
    adUnsupportedCertificate,
    adCertificateRevoked,
    adCertificateExpired,
    adCertificateUnknown,
    adIllegalParameter,
    adUnknownCa,
    adAccessDenied,
    adDecodeError,
    adDecryptError,
    adExportRestriction,
    adProtocolVersion,
    adInsufficientSecurity,
    adInternalError,
    adInappropriateFallback,
    adUserCanceled,
    adNoRenegotiation,
    adMissingExtension,
    adUnsupportedExtension,
    adUnrecognizedName,
    adBadCertificateStatusResponse,
    adUnknownPskIdentity,
    adCertificateRequired,
    adNoApplicationProtocol
};

constexpr uint8_t AlertDescriptionCodes[] = {0,  10,  20,  21,  22,  30,  40,  42,  43, 44, 45,
                                             46, 47,  48,  49,  50,  51,  60,  70,  71, 80, 86,
                                             90, 100, 109, 110, 112, 113, 115, 116, 120};
static_assert(std::size(AlertDescriptionCodes) == adNoApplicationProtocol + 1);

// The certificate-type byte of a CertificateRequest, as it stands.
using THxClientCertificateType = uint8_t;

enum THxKeyUpdateRequest : uint8_t { kurUpdateNotRequested, kurUpdateRequested };

// ---- helpers

class THxSSLVersionHelper {
public:
    // The highest member of `protocols` not above `offered`; false when there is none.
    static bool TryGetSuitableProtocol(const THxSSLProtocols& protocols, THxSSLProtocol offered,
                                       THxSSLProtocol& protocol);
    // The same; none raises EHxError seNotAgreeOnProtocol.
    static THxSSLProtocol GetSuitableProtocol(const THxSSLProtocols& protocols, THxSSLProtocol offered);
    // Major * 10 + Minor: 31 TLS 1.0, 32 TLS 1.1, 33 and above TLS 1.2, anything else
    // SSL 3.0. Never TLS 1.3: that version is told by the supported-versions extension.
    static THxSSLProtocol VersionRecToProtocol(THxSSLVersionRec version);
    // 3.0, 3.1, 3.2, and 3.3 for both TLS 1.2 and TLS 1.3.
    static THxSSLVersionRec ProtocolToVersionRec(THxSSLProtocol protocol);
    // The lowest and highest member; SSL 3.0 for the empty set.
    static THxSSLProtocol GetMinProtocol(const THxSSLProtocols& protocols);
    static THxSSLProtocol GetMaxProtocol(const THxSSLProtocols& protocols);
};

class THxCompressionHelper {
public:
    // 0 is csNone, 1 (DEFLATE) csRequired; any other byte raises EHxError
    // seInvalidCompressionAlgorithm.
    static THxCompression CodeToCompression(uint8_t code);
    // The compression methods a ClientHello offers: csNone [0], otherwise [0, 1].
    static TBytes CompressionToCodes(THxCompression compression);
};

class THxLayersHelper {
public:
    // ctUnknown for a byte that names no content type.
    static THxContentType CodeToContentType(uint8_t code);
    static uint8_t ContentTypeToCode(THxContentType type);
    // htNothing for a byte that names no handshake message or state.
    static THxHandshakeType CodeToHandshakeType(uint8_t code);
    static uint8_t HandshakeTypeToCode(THxHandshakeType type);
    static uint8_t AlertDescriptionToCode(THxAlertDescription description);
    // False for a code no alert has.
    static bool TryCodeToAlertDescription(uint8_t code, THxAlertDescription& description);
};

// ---- the suite collection of a component

class THxSSLCipherSuiteItem : public THxCollectionItem {
    TESSALY_CLASS(THxSSLCipherSuiteItem, THxCollectionItem)
public:
    using THxCollectionItem::THxCollectionItem;

    THxSSLCipherAlgorithm CipherAlgorithm() const { return FCipherAlgorithm; }
    void SetCipherAlgorithm(THxSSLCipherAlgorithm value);

    // The suite's display name.
    std::string GetAsString() const override;
    // Blanks and control characters are trimmed from both ends, then the text is looked
    // up as TCipherSuites::NameToCipherSuite does; an unknown name raises EHxError
    // seInvalidCipherAlgorithm and leaves the item unchanged.
    void SetAsString(const std::string& value) override;
    std::string DisplayName() const override { return GetAsString(); }

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxSSLCipherAlgorithm FCipherAlgorithm = caNone;
};

// In item order: the order of preference a client offers. Its text form (ListToString,
// StringToCollection) is the display names joined by commas; setting it stops at the
// first unknown name.
class THxSSLCipherSuites : public THxCollection {
    TESSALY_CLASS(THxSSLCipherSuites, THxCollection)
public:
    explicit THxSSLCipherSuites(TPersistent* owner = nullptr);

    THxSSLCipherSuiteItem* Items(int index) const;
    THxSSLCipherSuiteItem* Add();
    THxSSLCipherAlgorithmArray GetCipherAlgorithms() const;
};

// ---- RFC 7919 groups

// The generator 2 and the group's prime, shared by the whole process (never copied,
// never changed; a caller computes with it through const operations only). A value
// outside the five raises Exception "Internal error in FFDHE_PRIME. Invalid FFGType: n".
const TBigInteger& FFDHE_G();
const TBigInteger& FFDHE_PRIME(THxFiniteFieldGroupType group);

// ---- tickets and sessions

// One ticket as the server sent it: the opaque ticket is the identity offered when
// resuming; Nonce and AgeAdd are TLS 1.3's (empty and 0 for TLS 1.2); Binder is filled
// when a server reads a client's pre-shared-key offer.
class THxNewSessionTicket : public TPersistent {
    TESSALY_CLASS(THxNewSessionTicket, TPersistent)
public:
    THxNewSessionTicket() = default;
    // A new empty ticket of this object's class: lists copy their tickets through it.
    virtual std::unique_ptr<THxNewSessionTicket> NewInstance() const;

    uint32_t ReceivedTime = 0; // seconds since 1970 on the local clock
    uint32_t Lifetime = 0;     // seconds
    uint32_t AgeAdd = 0;
    TBytes Nonce;
    TBytes Ticket;
    TBytes Binder;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// Owns its tickets: removing, replacing or clearing frees them.
class THxNewSessionTicketList : public TQvObjectList {
    TESSALY_CLASS(THxNewSessionTicketList, TQvObjectList)
public:
    // Raises the list's index error for an index out of range.
    THxNewSessionTicket* Tickets(int index) const;
    // Puts `ticket` at `index` and frees the ticket it replaces.
    void SetTickets(int index, std::unique_ptr<THxNewSessionTicket> ticket);
    int Add(std::unique_ptr<THxNewSessionTicket> ticket);
    // Clears, then appends a copy of each ticket of `source`, made with its own class.
    void Assign(const THxNewSessionTicketList& source);
};

// What a connection negotiated, kept to resume the session later. The master secret
// is this object's own copy, wiped when the session stops being resumable.
class THxSSLSessionInfo : public TPersistent {
    TESSALY_CLASS(THxSSLSessionInfo, TPersistent)
public:
    THxSSLSessionInfo() = default;
    ~THxSSLSessionInfo() override;
    THxSSLSessionInfo(const THxSSLSessionInfo&) = delete;
    THxSSLSessionInfo& operator=(const THxSSLSessionInfo&) = delete;

    bool Resumable() const { return FResumable; }
    // False also clears the session (Clear): a session not to be resumed keeps no key.
    void SetResumable(bool value);

    THxSSLCipherAlgorithm CipherAlgorithm() const { return FCipherAlgorithm; }
    void SetCipherAlgorithm(THxSSLCipherAlgorithm value) { FCipherAlgorithm = value; }
    THxCompression Compression() const { return FCompression; }
    void SetCompression(THxCompression value) { FCompression = value; }
    THxSSLProtocol Protocol() const { return FProtocol; }
    void SetProtocol(THxSSLProtocol value) { FProtocol = value; }
    // The first certificate of the server's chain; not owned.
    THxCertificate* RemoteCertificate() const { return FRemoteCertificate; }
    void SetRemoteCertificate(THxCertificate* value) { FRemoteCertificate = value; }
    bool DisableInsertEmptyFragment() const { return FDisableInsertEmptyFragment; }
    void SetDisableInsertEmptyFragment(bool value) { FDisableInsertEmptyFragment = value; }
    const TBytes& SessionID() const { return FSessionID; }
    void SetSessionID(const TBytes& value) { FSessionID = value; }
    // TLS 1.2 and below: the (extended) master secret; TLS 1.3: the resumption master
    // secret. Stored as a private copy.
    const TBytes& MasterSecret() const { return FMasterSecret; }
    void SetMasterSecret(const TBytes& value);
    bool ExtendedMasterSecret() const { return FExtendedMasterSecret; }
    void SetExtendedMasterSecret(bool value) { FExtendedMasterSecret = value; }
    // The nonce and the count of the tickets a server issues on this session.
    const TBytes& TicketNonce() const { return FTicketNonce; }
    void SetTicketNonce(const TBytes& value) { FTicketNonce = value; }
    int32_t TicketCounter() const { return FTicketCounter; }
    void SetTicketCounter(int32_t value) { FTicketCounter = value; }
    // The tickets received on the connection, oldest first.
    THxNewSessionTicketList& Tickets() { return FTickets; }
    const THxNewSessionTicketList& Tickets() const { return FTickets; }
    void AddTicket(std::unique_ptr<THxNewSessionTicket> ticket) { FTickets.Add(std::move(ticket)); }

    // Wipes the master secret with zeros and empties it, clears the extended-master-
    // secret flag and frees the tickets; the other fields stay.
    void Clear();

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    bool FResumable = false;
    THxSSLCipherAlgorithm FCipherAlgorithm = caNone;
    THxCompression FCompression = csNone;
    THxSSLProtocol FProtocol = spSsl3;
    THxCertificate* FRemoteCertificate = nullptr;
    bool FDisableInsertEmptyFragment = false;
    TBytes FSessionID;
    TBytes FMasterSecret;
    bool FExtendedMasterSecret = false;
    TBytes FTicketNonce;
    int32_t FTicketCounter = 0;
    THxNewSessionTicketList FTickets;
};

// ---- asynchronous result

// The result of an operation that completes on another thread. Complete runs on the
// worker (holding Lock when one was given); waiters use AsyncWaitHandle, which is
// signalled once the result is complete, also when the completion callback raised.
class THxAsyncResult : public IHxAsyncResult, public std::enable_shared_from_this<THxAsyncResult> {
public:
    static std::shared_ptr<THxAsyncResult> Create(AsyncCallback callback, TObject* asyncState,
                                                  TCriticalSection* lock = nullptr);
    THxAsyncResult(const THxAsyncResult&) = delete;
    THxAsyncResult& operator=(const THxAsyncResult&) = delete;

    TObject* AsyncState() const override { return FAsyncState; }
    // Made on the first request, already signalled when the result is complete.
    TEvent* AsyncWaitHandle() override;
    bool IsCompleted() const override { return FCompleted.load(std::memory_order_acquire); }

    // Does nothing once completed. Otherwise stores `error` (null for success), marks
    // the result complete and calls the callback with Lock left for the call (entered
    // again after it, also when it raises), then signals the wait handle. A callback's
    // exception passes on after the handle is signalled.
    void Complete(std::exception_ptr error);
    // Complete with the error already stored.
    void SetCompleted();
    // Takes the stored error out and raises it; nothing when none is stored.
    void CheckException();

private:
    THxAsyncResult(AsyncCallback callback, TObject* asyncState, TCriticalSection* lock)
        : FCallback(std::move(callback)), FAsyncState(asyncState), FLock(lock) {}

    void SignalWaiters();

    AsyncCallback FCallback;
    TObject* FAsyncState;
    TCriticalSection* FLock;
    std::atomic<bool> FCompleted{false};
    std::mutex FEventLock; // guards FEvent and FError
    std::unique_ptr<TEvent> FEvent;
    std::exception_ptr FError;
};

// The unit's start-up builds the group primes; its finalisation frees them.
void HxSSLTypesInitialize();
void HxSSLTypesFinalize();

} // namespace tessaly
