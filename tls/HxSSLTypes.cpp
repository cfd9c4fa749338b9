/*
 * Maps protocol versions, compression methods, handshake types and alerts between enumerators and
 * wire codes, and holds the cipher suite list, the finite-field groups, session state and the
 * asynchronous result. The conversions are stateless table or range lookups. The group primes are
 * parsed once by HxSSLTypesInitialize and shared until HxSSLTypesFinalize, so FFDHE_G and
 * FFDHE_PRIME belong between those calls. A session keeps its own master secret and ticket list,
 * and copying a session duplicates both. An asynchronous result completes once: it records the
 * error, runs the callback, then signals waiters.
 */
#include "tls/HxSSLTypes.h"

#include <array>
#include <cctype>
#include <string_view>

#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnitObject.h"
#include "tls/HxCipherSuites.h"

namespace tessaly {

// ---- protocol versions

THxSSLProtocols ProtocolsFromBits(THxSSLProtocolBits bits) {
    THxSSLProtocols result;
    // The enumerator's value is the bit number, so reordering THxSSLProtocol would change the
    // meaning of existing bit sets; bits outside spSsl3 to spTls13 are ignored.
    for (int p = spSsl3; p <= spTls13; ++p) {
        if ((bits >> p) & 1)
            result.Include(static_cast<THxSSLProtocol>(p));
    }
    return result;
}

THxSSLProtocolBits ProtocolsToBits(const THxSSLProtocols& protocols) {
    THxSSLProtocolBits bits = 0;
    for (int p = spSsl3; p <= spTls13; ++p) {
        if (protocols.Has(static_cast<THxSSLProtocol>(p)))
            bits = static_cast<THxSSLProtocolBits>(bits | (1u << p));
    }
    return bits;
}

bool THxSSLVersionHelper::TryGetSuitableProtocol(const THxSSLProtocols& protocols, THxSSLProtocol offered,
                                                 THxSSLProtocol& protocol) {
    // Walks down from the offer, so the result is the highest enabled version not above it: with
    // spTls1 and spTls12 enabled, an offer of spTls11 gives spTls1. On failure the output argument
    // is left untouched.
    for (int p = offered; p >= spSsl3; --p) {
        if (protocols.Has(static_cast<THxSSLProtocol>(p))) {
            protocol = static_cast<THxSSLProtocol>(p);
            return true;
        }
    }
    return false;
}

THxSSLProtocol THxSSLVersionHelper::GetSuitableProtocol(const THxSSLProtocols& protocols,
                                                        THxSSLProtocol offered) {
    THxSSLProtocol protocol = spSsl3;
    if (!TryGetSuitableProtocol(protocols, offered, protocol))
        throw EHxError(seNotAgreeOnProtocol);
    return protocol;
}

THxSSLProtocol THxSSLVersionHelper::VersionRecToProtocol(THxSSLVersionRec version) {
    // Packs the two version bytes into one number, so 3.1 becomes 31. Anything from 33 up maps to
    // spTls12, 3.4 included, and what matches no case, such as 3.0, falls to spSsl3.
    const int value = version.Major * 10 + version.Minor;
    if (value == 31)
        return spTls1;
    if (value == 32)
        return spTls11;
    if (value >= 33)
        return spTls12;
    return spSsl3;
}

THxSSLVersionRec THxSSLVersionHelper::ProtocolToVersionRec(THxSSLProtocol protocol) {
    switch (protocol) {
    case spSsl3:
        return {3, 0};
    case spTls1:
        return {3, 1};
    case spTls11:
        return {3, 2};
    // spTls13 shares 3.3 with spTls12, as TLS 1.3 keeps the legacy version field at that value and
    // negotiates through an extension. The mapping is therefore not reversible: spTls13 comes back
    // from VersionRecToProtocol as spTls12.
    default:
        return {3, 3};
    }
}

THxSSLProtocol THxSSLVersionHelper::GetMinProtocol(const THxSSLProtocols& protocols) {
    for (int p = spSsl3; p <= spTls13; ++p) {
        if (protocols.Has(static_cast<THxSSLProtocol>(p)))
            return static_cast<THxSSLProtocol>(p);
    }
    // An empty set also gives spSsl3, so the result alone does not show that this protocol is
    // enabled. GetMaxProtocol behaves the same way.
    return spSsl3;
}

THxSSLProtocol THxSSLVersionHelper::GetMaxProtocol(const THxSSLProtocols& protocols) {
    for (int p = spTls13; p >= spSsl3; --p) {
        if (protocols.Has(static_cast<THxSSLProtocol>(p)))
            return static_cast<THxSSLProtocol>(p);
    }
    return spSsl3;
}

// ---- compression

THxCompression THxCompressionHelper::CodeToCompression(uint8_t code) {
    switch (code) {
    case 0:
        return csNone;
    case 1:
        return csRequired;
    default:
        // A method other than codes 0 and 1 is refused rather than mapped to a default.
        throw EHxError(seInvalidCompressionAlgorithm);
    }
}

TBytes THxCompressionHelper::CompressionToCodes(THxCompression compression) {
    if (compression == csNone)
        return TBytes{0};
    // The null method, code 0, stays in the list even when compression is asked for, as TLS
    // requires a client's offer to contain it.
    return TBytes{0, 1};
}

// ---- wire codes of the layers

namespace {

constexpr std::array<THxHandshakeType, 256> MakeHandshakeTypeTable() {
    std::array<THxHandshakeType, 256> table{};
    // The fill comes first because value-initialised entries would read as the enumerator with
    // value zero, and unknown codes would then pass for a real message type.
    for (auto& entry : table)
        entry = htNothing;
    // The code table is indexed by enumerator and must keep the order of THxHandshakeType; if two
    // types shared a code, the later one would win here.
    for (int t = htHelloRequest; t < htNothing; ++t)
        table[HandshakeTypeCodes[t]] = static_cast<THxHandshakeType>(t);
    return table;
}

constexpr std::array<THxHandshakeType, 256> HandshakeTypeTable = MakeHandshakeTypeTable();

} // namespace

THxContentType THxLayersHelper::CodeToContentType(uint8_t code) {
    // A short linear search over the known types; an unlisted byte is reported as ctUnknown, not
    // as an error, so the caller has to handle that value.
    for (int t = ctChangeCipherSpec; t < ctUnknown; ++t) {
        if (ContentTypeCodes[t] == code)
            return static_cast<THxContentType>(t);
    }
    return ctUnknown;
}

uint8_t THxLayersHelper::ContentTypeToCode(THxContentType type) {
    return type <= ctUnknown ? ContentTypeCodes[type] : 0;
}

THxHandshakeType THxLayersHelper::CodeToHandshakeType(uint8_t code) {
    return HandshakeTypeTable[code];
}

uint8_t THxLayersHelper::HandshakeTypeToCode(THxHandshakeType type) {
    return type <= htNothing ? HandshakeTypeCodes[type] : HandshakeTypeCodes[htNothing];
}

uint8_t THxLayersHelper::AlertDescriptionToCode(THxAlertDescription description) {
    // A description outside the table gets the internal error code, so there is a code to send in
    // either case.
    return description <= adNoApplicationProtocol ? AlertDescriptionCodes[description]
                                                  : AlertDescriptionCodes[adInternalError];
}

// Unlike the type lookups, this one has no enumerator to stand for an unlisted code, so it returns
// false and the output argument keeps its old value.
bool THxLayersHelper::TryCodeToAlertDescription(uint8_t code, THxAlertDescription& description) {
    for (int d = adCloseNotify; d <= adNoApplicationProtocol; ++d) {
        if (AlertDescriptionCodes[d] == code) {
            description = static_cast<THxAlertDescription>(d);
            return true;
        }
    }
    return false;
}

// ---- suite collection

void THxSSLCipherSuiteItem::SetCipherAlgorithm(THxSSLCipherAlgorithm value) {
    if (value >= HxSSLCipherAlgorithmCount)
        throw EHxError(seInvalidCipherAlgorithm);
    FCipherAlgorithm = value;
}

std::string THxSSLCipherSuiteItem::GetAsString() const {
    return TCipherSuites::CipherSuiteToName(FCipherAlgorithm);
}

void THxSSLCipherSuiteItem::SetAsString(const std::string& value) {
    std::string_view text(value);
    // Compares as unsigned, so bytes from 0x80 up are not taken for blanks where char is signed;
    // tabs and line ends, being below the space, are trimmed.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    FCipherAlgorithm = TCipherSuites::NameToCipherSuite(text);
}

void THxSSLCipherSuiteItem::AssignTo(TPersistent* dest) const {
    if (auto* item = dynamic_cast<THxSSLCipherSuiteItem*>(dest)) {
        item->FCipherAlgorithm = FCipherAlgorithm;
        return;
    }
    THxCollectionItem::AssignTo(dest);
}

THxSSLCipherSuites::THxSSLCipherSuites(TPersistent* owner)
    : THxCollection(owner, CollectionItemClass<THxSSLCipherSuiteItem>()) {}

THxSSLCipherSuiteItem* THxSSLCipherSuites::Items(int index) const {
    // The cast goes unchecked because the constructor fixes the collection's item class to
    // THxSSLCipherSuiteItem.
    return static_cast<THxSSLCipherSuiteItem*>(THxCollection::Items(index));
}

THxSSLCipherSuiteItem* THxSSLCipherSuites::Add() {
    return static_cast<THxSSLCipherSuiteItem*>(THxCollection::Add());
}

// Keeps the collection's order and any duplicates, so an item's index is also its index in the
// array.
THxSSLCipherAlgorithmArray THxSSLCipherSuites::GetCipherAlgorithms() const {
    THxSSLCipherAlgorithmArray result;
    result.reserve(static_cast<size_t>(Count()));
    for (int i = 0; i < Count(); ++i)
        result.push_back(Items(i)->CipherAlgorithm());
    return result;
}

// ---- RFC 7919 groups

namespace {

// RFC 7919, appendix A: the primes as published.
// ffdhe2048
constexpr const char* FFDHE2048Hex =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF";
// ffdhe3072
constexpr const char* FFDHE3072Hex =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    "AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    "ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B66C62E37FFFFFFFFFFFFFFFF";
// ffdhe4096
constexpr const char* FFDHE4096Hex =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    "AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    "ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB"
    "7930E9E4E58857B6AC7D5F42D69F6D187763CF1D5503400487F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832"
    "A907600A918130C46DC778F971AD0038092999A333CB8B7A1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF"
    "8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E655F6AFFFFFFFFFFFFFFFF";
// ffdhe6144
constexpr const char* FFDHE6144Hex =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    "AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    "ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB"
    "7930E9E4E58857B6AC7D5F42D69F6D187763CF1D5503400487F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832"
    "A907600A918130C46DC778F971AD0038092999A333CB8B7A1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF"
    "8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E0DD9020BFD64B645036C7A4E677D2C38532A3A23BA4442CAF53EA6"
    "3BB454329B7624C8917BDD64B1C0FD4CB38E8C334C701C3ACDAD0657FCCFEC719B1F5C3E4E46041F388147FB4CFDB477"
    "A52471F7A9A96910B855322EDB6340D8A00EF092350511E30ABEC1FFF9E3A26E7FB29F8C183023C3587E38DA0077D9B4"
    "763E4E4B94B2BBC194C6651E77CAF992EEAAC0232A281BF6B3A739C1226116820AE8DB5847A67CBEF9C9091B462D538C"
    "D72B03746AE77F5E62292C311562A846505DC82DB854338AE49F5235C95B91178CCF2DD5CACEF403EC9D1810C6272B04"
    "5B3B71F9DC6B80D63FDD4A8E9ADB1E6962A69526D43161C1A41D570D7938DAD4A40E329CD0E40E65FFFFFFFFFFFFFFFF";
// ffdhe8192
constexpr const char* FFDHE8192Hex =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C023861B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C"
    "AEFE130985139270B4130C93BC437944F4FD4452E2D74DD364F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D"
    "ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB"
    "7930E9E4E58857B6AC7D5F42D69F6D187763CF1D5503400487F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832"
    "A907600A918130C46DC778F971AD0038092999A333CB8B7A1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF"
    "8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E0DD9020BFD64B645036C7A4E677D2C38532A3A23BA4442CAF53EA6"
    "3BB454329B7624C8917BDD64B1C0FD4CB38E8C334C701C3ACDAD0657FCCFEC719B1F5C3E4E46041F388147FB4CFDB477"
    "A52471F7A9A96910B855322EDB6340D8A00EF092350511E30ABEC1FFF9E3A26E7FB29F8C183023C3587E38DA0077D9B4"
    "763E4E4B94B2BBC194C6651E77CAF992EEAAC0232A281BF6B3A739C1226116820AE8DB5847A67CBEF9C9091B462D538C"
    "D72B03746AE77F5E62292C311562A846505DC82DB854338AE49F5235C95B91178CCF2DD5CACEF403EC9D1810C6272B04"
    "5B3B71F9DC6B80D63FDD4A8E9ADB1E6962A69526D43161C1A41D570D7938DAD4A40E329CCFF46AAA36AD004CF600C838"
    "1E425A31D951AE64FDB23FCEC9509D43687FEB69EDD1CC5E0B8CC3BDF64B10EF86B63142A3AB8829555B2F747C932665"
    "CB2C0F1CC01BD70229388839D2AF05E454504AC78B7582822846C0BA35C35F5C59160CC046FD8251541FC68C9C86B022"
    "BB7099876A460E7451A8A93109703FEE1C217E6C3826E52C51AA691E0E423CFC99E9E31650C1217B624816CDAD9A95F9"
    "D5B8019488D9C0A0A1FE3075A577E23183F81D4A3F2FA4571EFC8CE0BA8A4FE8B6855DFE72B0A66EDED2FBABFBE58A30"
    "FAFABE1C5D71A87E2F741EF8C1FE86FEA6BBFDE530677F0D97D11D49F7A8443D0822E506A9F4614E011E2A94838FF88C"
    "D68C8BB7C5C6424CFFFFFFFFFFFFFFFF";

// The order must match THxFiniteFieldGroupType, since the enumerator's value is the index here and
// in Primes.
constexpr const char* FFDHEPrimeTexts[HxFiniteFieldGroupCount] = {FFDHE2048Hex, FFDHE3072Hex, FFDHE4096Hex,
                                                                  FFDHE6144Hex, FFDHE8192Hex};

struct TFFDHEGroups {
    TBigInteger Generator;
    std::array<TBigInteger, HxFiniteFieldGroupCount> Primes;
};

// Holds the parsed groups between Start and Stop; the accessors hand out references into it, so
// none may be kept past HxSSLTypesFinalize.
TUnitObject<TFFDHEGroups> GFFDHEGroups{"The RFC 7919 group primes", "HxSSLTypes"};

} // namespace

const TBigInteger& FFDHE_G() {
    return GFFDHEGroups.Get().Generator;
}

const TBigInteger& FFDHE_PRIME(THxFiniteFieldGroupType group) {
    if (group >= HxFiniteFieldGroupCount)
        throw Exception(FormatArgs, HxConsts::SInternalErrorInvalidValue, "FFDHE_PRIME", "FFGType",
                        std::to_string(static_cast<int>(group)));
    return GFFDHEGroups.Get().Primes[group];
}

// ---- tickets and sessions

std::unique_ptr<THxNewSessionTicket> THxNewSessionTicket::NewInstance() const {
    return std::make_unique<THxNewSessionTicket>();
}

void THxNewSessionTicket::AssignTo(TPersistent* dest) const {
    if (auto* ticket = dynamic_cast<THxNewSessionTicket*>(dest)) {
        ticket->ReceivedTime = ReceivedTime;
        ticket->Lifetime = Lifetime;
        ticket->AgeAdd = AgeAdd;
        ticket->Nonce = Nonce;
        ticket->Ticket = Ticket;
        ticket->Binder = Binder;
        return;
    }
    TPersistent::AssignTo(dest);
}

THxNewSessionTicket* THxNewSessionTicketList::Tickets(int index) const {
    return static_cast<THxNewSessionTicket*>(Items(index));
}

void THxNewSessionTicketList::SetTickets(int index, std::unique_ptr<THxNewSessionTicket> ticket) {
    // The pointer is released only after the list has taken it: if SetItems throws, the unique_ptr
    // still frees the ticket. Add follows the same order.
    SetItems(index, ticket.get());
    ticket.release();
}

int THxNewSessionTicketList::Add(std::unique_ptr<THxNewSessionTicket> ticket) {
    const int index = TQvObjectList::Add(ticket.get());
    ticket.release();
    return index;
}

void THxNewSessionTicketList::Assign(const THxNewSessionTicketList& source) {
    // If both were the same list, the Clear below would destroy the tickets about to be copied.
    if (&source == this)
        return;
    Clear();
    for (int i = 0; i < source.Count(); ++i) {
        const THxNewSessionTicket* ticket = source.Tickets(i);
        // Each copy is a new object, so the two lists never share a ticket and can be cleared
        // independently.
        auto copy = ticket->NewInstance();
        copy->Assign(ticket);
        Add(std::move(copy));
    }
}

THxSSLSessionInfo::~THxSSLSessionInfo() {
    Clear();
}

void THxSSLSessionInfo::SetResumable(bool value) {
    // Turning it off also drops the secret and the tickets; turning it on again does not bring
    // them back.
    FResumable = value;
    if (!value)
        Clear();
}

void THxSSLSessionInfo::SetMasterSecret(const TBytes& value) {
    // Without this test, wiping the old secret would also wipe the value about to be copied.
    if (&value == &FMasterSecret)
        return;
    // Wiped before assign, which may reallocate and free the old block with its bytes still in it.
    SecureZero(FMasterSecret);
    FMasterSecret.assign(value.begin(), value.end());
}

void THxSSLSessionInfo::Clear() {
    // The order matters: clear only sets the size to zero, so the bytes have to be overwritten
    // while they still count as elements. The session ID, suite, protocol and certificate remain.
    SecureZero(FMasterSecret);
    FMasterSecret.clear();
    FMasterSecret.shrink_to_fit();
    FExtendedMasterSecret = false;
    FTickets.Clear();
}

void THxSSLSessionInfo::AssignTo(TPersistent* dest) const {
    auto* session = dynamic_cast<THxSSLSessionInfo*>(dest);
    if (session == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    if (session == this)
        return;
    // Written to the field, not through SetResumable, so copying a false value does not trigger
    // Clear on the destination.
    session->FResumable = FResumable;
    session->FCipherAlgorithm = FCipherAlgorithm;
    session->FCompression = FCompression;
    session->FProtocol = FProtocol;
    session->FRemoteCertificate = FRemoteCertificate;
    session->FDisableInsertEmptyFragment = FDisableInsertEmptyFragment;
    session->FSessionID = FSessionID;
    session->FExtendedMasterSecret = FExtendedMasterSecret;
    session->FTicketNonce = FTicketNonce;
    session->FTicketCounter = FTicketCounter;
    // Goes through the setter so that the destination's previous secret is wiped; the ticket list
    // is then cloned ticket by ticket.
    session->SetMasterSecret(FMasterSecret);
    session->FTickets.Assign(FTickets);
}

// ---- asynchronous result

std::shared_ptr<THxAsyncResult> THxAsyncResult::Create(AsyncCallback callback, TObject* asyncState,
                                                       TCriticalSection* lock) {
    // The object has to be owned by a shared_ptr, because Complete calls shared_from_this to hand
    // it to the callback.
    return std::shared_ptr<THxAsyncResult>(new THxAsyncResult(std::move(callback), asyncState, lock));
}

// The event is made on first request, already set if the result has completed by then. The lock is
// the one SignalWaiters takes, so a completion between the test and the creation cannot be missed.
TEvent* THxAsyncResult::AsyncWaitHandle() {
    std::lock_guard<std::mutex> guard(FEventLock);
    if (!FEvent)
        FEvent = std::make_unique<TEvent>(true, IsCompleted());
    else if (IsCompleted())
        FEvent->SetEvent();
    return FEvent.get();
}

void THxAsyncResult::SignalWaiters() {
    std::lock_guard<std::mutex> guard(FEventLock);
    if (FEvent)
        FEvent->SetEvent();
}

// If FLock is set, the calling thread must hold it: it is left for the duration of the callback
// and taken again afterwards, also when the callback throws.
void THxAsyncResult::Complete(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> guard(FEventLock);
        // A second completion is ignored: the stored error is not replaced and the callback is not
        // run again.
        if (FCompleted.load(std::memory_order_relaxed))
            return;
        FError = std::move(error);
        // Stored after FError with release order, so a thread that sees the flag through an
        // acquiring load also sees the error.
        FCompleted.store(true, std::memory_order_release);
    }
    if (FCallback) {
        if (FLock != nullptr)
            FLock->Leave();
        try {
            FCallback(shared_from_this());
        } catch (...) {
            if (FLock != nullptr)
                FLock->Enter();
            // A waiter must not sit out its time-out because the callback failed.
            SignalWaiters();
            throw;
        }
        if (FLock != nullptr)
            FLock->Enter();
    }
    // An event handed out before completion is set only now, so its waiter wakes after the
    // callback has finished; one first requested during the callback is set at once.
    SignalWaiters();
}

// Passes on an error already stored in FError, because Complete overwrites the field and a null
// would erase it. The guard ends first, as Complete locks the same non-recursive mutex.
void THxAsyncResult::SetCompleted() {
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> guard(FEventLock);
        error = FError;
    }
    Complete(error);
}

// Takes the error out, so it is raised once and a second call returns normally. The rethrow
// happens after the lock is released.
void THxAsyncResult::CheckException() {
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> guard(FEventLock);
        error = std::move(FError);
        FError = nullptr;
    }
    if (error)
        std::rethrow_exception(error);
}

// ---- unit

void HxSSLTypesInitialize() {
    // The groups are built completely before Start publishes them, so a failing parse leaves
    // nothing half-filled behind. The generator is 2 for each group, and the texts are read in
    // base 16.
    auto groups = std::make_unique<TFFDHEGroups>();
    groups->Generator = TBigInteger::CreateFromInt64(2);
    for (int g = 0; g < HxFiniteFieldGroupCount; ++g)
        groups->Primes[static_cast<size_t>(g)] = TBigInteger::CreateFromString(FFDHEPrimeTexts[g], 16);
    GFFDHEGroups.Start(std::move(groups));
}

void HxSSLTypesFinalize() {
    GFFDHEGroups.Stop();
}

} // namespace tessaly
