/*
 * Turns the extension block of TLS handshake messages into typed objects and back, and holds the
 * wire format of each extension kind. On reading, the list maps a type code to a class, narrows
 * the message to that one body and lets the new object parse it; on writing, it orders the
 * objects, has each write its body and fills in the lengths afterwards. The list sets
 * ConnectionEnd on an object before it encodes or decodes, and several kinds choose between the
 * client's and the server's form by it, so an object used on its own needs it set first. Adding
 * refuses a second extension of a kind, and the list owns only what it accepted.
 */
#include "tls/HxTLSExtensions.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"
#include "tls/HxCipherSuites.h"

namespace tessaly {

namespace {

// The error of a body whose structure does not hold together: lengths that disagree, an odd byte
// count in a list of two-byte codes, bytes left over. Being noreturn, it needs no return after it
// in the callers.
[[noreturn]] void InvalidMessage() {
    throw EHxError(seInvalidMessage);
}

// The error of a value its extension does not admit, such as a fragment length code of 5 or a
// record size limit of 63, and of an early data or post-handshake auth body of the wrong size.
[[noreturn]] void WrongData() {
    throw EHxError(seWrongExtensionData);
}

[[noreturn]] void IndexError(int index) {
    throw Exception(FormatArgs, HxConsts::SListIndexError, index);
}

// A list length that must cover exactly the rest of the body.
int32_t ReadWholeLength16(THandshakeMessage& m) {
    int32_t length = m.ReadUInt16();
    // Remaining is taken after the two length bytes are read, so a length of 4 passes with exactly
    // four bytes behind it and fails with three or five.
    if (length != m.Remaining())
        InvalidMessage();
    return length;
}

int32_t ReadWholeLength8(THandshakeMessage& m) {
    int32_t length = m.ReadUInt8();
    if (length != m.Remaining())
        InvalidMessage();
    return length;
}

// A two-byte list length written after its contents.
class TLengthSlot16 {
public:
    // Leaves a two-byte gap at the current write position. Fill has to be called once the contents
    // are written, as no destructor does it, and the slot must not outlive the message it refers
    // to.
    explicit TLengthSlot16(THandshakeMessage& m) : FMessage(m), FPosition(m.WritePosition()) { m.Reserve(2); }
    void Fill() {
        // The gap itself is not counted: a slot made at position 10 with the contents ending at 17
        // gets 17 - 10 - 2 = 5.
        int32_t length = FMessage.WritePosition() - FPosition - 2;
        // The cast below would cut a larger length to its low 16 bits and give the peer a block
        // that does not parse.
        if (length > 0xFFFF)
            throw EHxError(seInvalidInputArgs);
        FMessage.PutUInt16(static_cast<uint16_t>(length), FPosition);
    }

private:
    THandshakeMessage& FMessage;
    int32_t FPosition;
};

// The bytes are taken as they stand, with no change of character set, here and in BytesString.
TBytes StringBytes(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

std::string BytesString(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

// Gives -1 for a code outside the table, which the group decoder takes as a group to pass over,
// not as an error.
int32_t GroupIndexOfCode(uint16_t code) {
    for (int i = 0; i < HxKExNamedGroupCount; ++i)
        if (NamedGroupCodes[i] == code)
            return i;
    return -1;
}

// The digest size in bytes, which is also the size of a pre-shared key binder. An algorithm
// without a case here raises, so no binder of length 0 can be written for it.
int32_t DigestLength(THxHashAlgorithm hash) {
    switch (hash) {
    case haSHA1:
        return 20;
    case haSHA2_224:
        return 28;
    case haSHA2_256:
        return 32;
    case haSHA2_384:
        return 48;
    case haSHA2_512:
        return 64;
    case haMD5:
    case haMD4:
    case haMD2:
        return 16;
    default:
        throw EHxError(seInvalidInputArgs);
    }
}

} // namespace

// ---- GREASE and class tables

THxGreaseType RandomGreaseType() {
    // Not secret: a plain generator, seeded once per process.
    static std::mutex lock;
    static std::minstd_rand engine(std::random_device{}());
    // Each draw changes the engine's state, so threads that build extensions at the same time have
    // to take turns.
    std::lock_guard<std::mutex> guard(lock);
    // Both ends of the range are included; the result serves as an index into GreaseValues.
    std::uniform_int_distribution<int> pick(gt0A0A, gtFAFA);
    return static_cast<THxGreaseType>(pick(engine));
}

// The switch has no default, so a compiler that warns of unhandled enumerators points here when a
// kind is added. The return after it serves a value outside the enumeration.
TTLSHelloExtensionClass TLSExtensionClasses(TTLSExtensionType type) {
    switch (type) {
    case etUnknown:
        return ExtensionClassOf<TTLSUnknownExtension>();
    case etServerName:
        return ExtensionClassOf<TTLSServerNameExtension>();
    case etMaxFragmentLength:
        return ExtensionClassOf<TTLSMaxFragmentLengthExtension>();
    case etRecordSizeLimit:
        return ExtensionClassOf<TTLSRecordSizeLimitExtension>();
    case etExtendedMasterSecret:
        return ExtensionClassOf<TTLSExtendedMasterSecretExtension>();
    case etSessionTicket:
        return ExtensionClassOf<TTLSSessionTicketExtension>();
    case etSignatureAlgorithms:
        return ExtensionClassOf<TTLSSignatureAlgorithmsExtension>();
    case etCertificateStatusRequest:
        return ExtensionClassOf<TTLSCertificateStatusRequestExtension>();
    case etSignedCertificateTimestamp:
        return ExtensionClassOf<TTLSSignedCertificateTimestampExtension>();
    case etApplicationLayerProtocolNegotiation:
        return ExtensionClassOf<TTLSApplicationLayerProtocolNegotiationExtension>();
    case etTLSChannelId:
        return ExtensionClassOf<TTLSChannelIdExtension>();
    case etSupportedGroups:
        return ExtensionClassOf<TTLSSupportedGroupsExtension>();
    case etEllipticCurvePointFormats:
        return ExtensionClassOf<TTLSEllipticCurvePointFormatsExtension>();
    case etRenegotiationIndication:
        return ExtensionClassOf<TTLSRenegotiationIndicationExtension>();
    case etClientHelloPadding:
        return ExtensionClassOf<TTLSClientHelloPaddingExtension>();
    case etSupportedVersions:
        return ExtensionClassOf<TTLSSupportedVersionsExtension>();
    case etPskKeyExchangeModes:
        return ExtensionClassOf<TTLSPskKeyExchangeModesExtension>();
    case etPreSharedKey:
        return ExtensionClassOf<TTLSPreSharedKeyExtension>();
    case etEarlyData:
        return ExtensionClassOf<TTLSEarlyDataExtension>();
    case etCookie:
        return ExtensionClassOf<TTLSCookieExtension>();
    case etSignatureAlgorithmsCert:
        return ExtensionClassOf<TTLSSignatureAlgorithmsCertExtension>();
    case etKeyShare:
        return ExtensionClassOf<TTLSKeyShareExtension>();
    case etPostHandshakeAuth:
        return ExtensionClassOf<TTLSPostHandshakeAuthExtension>();
    case etGrease:
        return ExtensionClassOf<TTLSGreaseExtension>();
    }
    return ExtensionClassOf<TTLSUnknownExtension>();
}

// The kind is the index into the code table, so the table has to follow the order of the
// enumeration.
uint16_t TTLSHelloExtension::GetTypeCode() const {
    return TLSExtensionTypeCodes[GetExtensionType()];
}

// ---- the list

namespace {

// The kinds present in a list, one bit each (an unknown extension is the kind of its
// code, GREASE values are one kind): a block of thousands of extensions is checked for
// a second of a kind in one step per extension, not one per extension already read.
class TExtensionKinds {
public:
    // Starts from what the list already holds. While this object is in use, extensions have to be
    // added through it, or the bits no longer match the list.
    explicit TExtensionKinds(const TTLSHelloExtensions& list) {
        for (int i = 0; i < list.Count(); ++i)
            FSeen[KeyOf(list.Items(i))] = true;
    }
    // Appends the object as TTLSHelloExtensions::Add does.
    int Add(TTLSHelloExtensions& list, TTLSHelloExtension* extension) {
        const size_t key = KeyOf(extension);
        if (FSeen[key]) {
            // A second GREASE extension is dropped without an error. The -1 tells the caller that
            // the list did not take the object and that it is still the caller's to free.
            if (extension->GetExtensionType() == etGrease)
                return -1;
            throw EHxError::CreateFmt(ErrorMessages[seExtensionClassDuplicated], seExtensionClassDuplicated,
                                      extension->ClassName());
        }
        // Goes straight to the base list, since TTLSHelloExtensions::Add would scan all items
        // again. The bit is set only after the object is in the list.
        const int index = list.TQvObjectList::Add(extension);
        FSeen[key] = true;
        return index;
    }

private:
    // Unknown extensions use their 16-bit code as key and known kinds start at 0x10000, so the two
    // cannot collide: an unknown code 0x1234 has key 0x1234, a known kind with enumerator 3 has
    // key 0x10003. An unknown extension must have its code set before it is looked up here.
    static size_t KeyOf(const TTLSHelloExtension* extension) {
        const TTLSExtensionType type = extension->GetExtensionType();
        return type == etUnknown ? extension->GetTypeCode() : 0x10000u + static_cast<size_t>(type);
    }
    std::vector<bool> FSeen = std::vector<bool>(0x10000u + TLSExtensionTypeCount);
};

} // namespace

void TTLSHelloExtensions::SetItems(int index, TTLSHelloExtension* extension) {
    // The object list frees the object it replaces.
    TQvObjectList::SetItems(index, extension);
}

// Returns the index of the added object, which the list then owns. On -1 (a second GREASE) or an
// exception for a duplicate the caller still owns it, so callers hold it in a unique_ptr and
// release that only after success.
int TTLSHelloExtensions::Add(TTLSHelloExtension* extension) {
    TTLSExtensionType type = extension->GetExtensionType();
    for (int i = 0; i < Count(); ++i) {
        TTLSHelloExtension* present = Items(i);
        // Unknown extensions share one class, so they are told apart by code and several may stand
        // side by side; a known kind may be present once.
        bool duplicate = type == etUnknown ? present->GetTypeCode() == extension->GetTypeCode()
                                           : present->GetExtensionType() == type;
        if (!duplicate)
            continue;
        if (type == etGrease)
            return -1;
        throw EHxError::CreateFmt(ErrorMessages[seExtensionClassDuplicated], seExtensionClassDuplicated,
                                  extension->ClassName());
    }
    return TQvObjectList::Add(extension);
}

void TTLSHelloExtensions::Assign(const TTLSHelloExtensions& source) {
    // Clear would otherwise empty the source before it is copied.
    if (&source == this)
        return;
    Clear();
    TExtensionKinds kinds(*this);
    for (int i = 0; i < source.Count(); ++i) {
        TTLSHelloExtension* item = source.Items(i);
        // Creates an object of the item's own class, so that the copy has the fields of its kind
        // for Assign to fill.
        std::unique_ptr<TTLSHelloExtension> copy = item->GetClass()->Create();
        copy->Assign(item);
        // The AssignTo methods of the kinds do not copy ConnectionEnd, and without it the copy
        // could encode the other side's form.
        copy->ConnectionEnd = item->ConnectionEnd;
        // Released only once the list has the object; on -1 or an exception the unique_ptr frees
        // it.
        if (kinds.Add(*this, copy.get()) >= 0)
            copy.release();
    }
}

// The first match in list order is returned, or null when there is none. The object stays the
// list's, so the pointer is good only until the item is removed or replaced.
TTLSHelloExtension* TTLSHelloExtensions::FindExtensionByClass(TTLSHelloExtensionClass cls) const {
    for (int i = 0; i < Count(); ++i)
        if (cls->IsInstance(Items(i)))
            return Items(i);
    return nullptr;
}

TTLSHelloExtension* TTLSHelloExtensions::FindOrAddExtension(TTLSHelloExtensionClass cls) {
    if (TTLSHelloExtension* found = FindExtensionByClass(cls))
        return found;
    std::unique_ptr<TTLSHelloExtension> created = cls->Create();
    TTLSHelloExtension* raw = created.get();
    // When the list does not take the object, `created` still owns it and frees it on return, so
    // null is given back and not a dangling pointer.
    if (Add(raw) < 0)
        return nullptr;
    created.release();
    return raw;
}

void TTLSHelloExtensions::RemoveExtensionByClass(TTLSHelloExtensionClass cls) {
    for (int i = 0; i < Count(); ++i)
        if (cls->IsInstance(Items(i))) {
            // Removing an item shifts those behind it, so the loop stops here and does not go on
            // with an index that no longer fits. Only the first match goes.
            Delete(i);
            return;
        }
}

// Looks in the table of known codes first, then among the GREASE values. A code found in neither
// gets the unknown class and is no error, since a peer may send extensions this side has never
// heard of.
TTLSHelloExtensionClass TTLSHelloExtensions::GetExtensionClass(uint16_t typeCode) {
    for (int t = 0; t < TLSExtensionTypeCount; ++t)
        if (TLSExtensionTypeCodes[t] == typeCode)
            return TLSExtensionClasses(static_cast<TTLSExtensionType>(t));
    for (uint16_t value : GreaseValues)
        if (value == typeCode)
            return ExtensionClassOf<TTLSGreaseExtension>();
    return ExtensionClassOf<TTLSUnknownExtension>();
}

namespace {

// Splits a server's TLS 1.3 extensions between two messages: Encode writes these kinds into
// ServerHello and leaves them out of EncryptedExtensions, and does the reverse with the others.
// One list can thus be written into both messages.
bool IsServerHelloOnlyKind(TTLSExtensionType type) {
    return type == etSupportedVersions || type == etPreSharedKey || type == etCookie || type == etKeyShare;
}

// Writes type code, length and body. A cookie of 3 bytes has a body of 2 + 3 = 5, so the length
// field says 5 and the extension takes 9 bytes in all.
void WriteOne(THandshakeMessage& message, TTLSHelloExtension* extension) {
    message.WriteUInt16(extension->GetTypeCode());
    TLengthSlot16 length(message);
    extension->Encode(message);
    length.Fill();
}

} // namespace

// Writing changes the list: items may swap places, and a padding extension may be added that stays
// until the next call removes it.
void TTLSHelloExtensions::Encode(THandshakeMessage& message, THxSSLConnectionEnd connectionEnd,
                                 THxSSLProtocol protocol) {
    // The padding of an earlier write goes first: a list that held nothing else writes
    // what an empty one writes (no block), not an empty block, however often it is written.
    Remove<TTLSClientHelloPaddingExtension>();
    if (Count() == 0)
        return;
    TLengthSlot16 block(message);
    // A GREASE extension is brought to the front by a swap. The search starts at 1 because one at
    // index 0 is already in place.
    for (int i = 1; i < Count(); ++i)
        if (Items(i)->GetExtensionType() == etGrease) {
            Exchange(0, i);
            break;
        }
    // The pre-shared key extension has to be the last one in a ClientHello (RFC 8446 4.2.11), as
    // its binders cover everything before them. This comes after the GREASE swap, which can move
    // it: {PSK, GREASE, X} becomes {GREASE, PSK, X} and then {GREASE, X, PSK}.
    for (int i = 0; i < Count() - 1; ++i)
        if (Items(i)->GetExtensionType() == etPreSharedKey) {
            Exchange(i, Count() - 1);
            break;
        }
    bool pskWritten = false;
    THxHandshakeType messageType = message.MessageType();
    for (int i = 0; i < Count(); ++i) {
        TTLSHelloExtension* extension = Items(i);
        // Has to be set before WriteOne, since the kinds choose their client or server form by it.
        extension->ConnectionEnd = connectionEnd;
        TTLSExtensionType type = extension->GetExtensionType();
        if (protocol == spTls13 && messageType == htServerHello && !IsServerHelloOnlyKind(type))
            continue;
        if (protocol == spTls13 && messageType == htEncryptedExtensions && IsServerHelloOnlyKind(type))
            continue;
        WriteOne(message, extension);
        if (type == etPreSharedKey)
            pskWritten = true;
    }
    // The message so far, its 4-byte header included, is WritePosition bytes long; a
    // padding extension of 508 - that many bytes brings it to 512.
    if (connectionEnd == ceClient && !pskWritten && message.WritePosition() < 508) {
        // With 300 bytes written so far the padding body is 208 bytes; its 4-byte type and length
        // bring the message to 512. No padding is added after a pre-shared key extension, which
        // would then no longer be last.
        auto padding = std::make_unique<TTLSClientHelloPaddingExtension>();
        padding->ConnectionEnd = connectionEnd;
        padding->PaddingLength = 508 - message.WritePosition();
        TTLSHelloExtension* raw = padding.get();
        // The padding of an earlier call was removed at the top, so this Add finds no duplicate
        // and takes the object.
        Add(raw);
        padding.release();
        WriteOne(message, raw);
    }
    // Filled after the padding, whose bytes belong to the block as well.
    block.Fill();
}

void TTLSHelloExtensions::Decode(THandshakeMessage& message, THxSSLConnectionEnd connectionEnd) {
    // A message may end without an extension block. The list then stays as it was; it is not
    // cleared here, and extensions read below join those already present.
    if (message.Remaining() == 0)
        return;
    int32_t total = message.ReadUInt16();
    // The block may be shorter than what is left of the message; bytes after it stay unread for
    // the caller.
    if (total > message.Remaining())
        InvalidMessage();
    // The end of the message, kept because the loop moves the write position for each body.
    const int32_t messageEnd = message.WritePosition();
    const int32_t blockEnd = message.ReadPosition() + total;
    TExtensionKinds kinds(*this);
    while (message.ReadPosition() < blockEnd) {
        // An extension needs at least its two-byte type and two-byte length.
        if (blockEnd - message.ReadPosition() < 4)
            InvalidMessage();
        uint16_t code = message.ReadUInt16();
        int32_t length = message.ReadUInt16();
        int32_t end = message.ReadPosition() + length;
        if (end > blockEnd)
            InvalidMessage();
        std::unique_ptr<TTLSHelloExtension> extension = GetExtensionClass(code)->Create();
        extension->ConnectionEnd = connectionEnd;
        // Makes Remaining count this body only, so that a kind which reads everything left, or
        // checks a list length against it, works on its own bytes and not on the next extension's.
        message.SetWritePosition(end);
        try {
            extension->Decode(message);
            // A kind that leaves bytes unread has misread them: the body is malformed.
            if (message.ReadPosition() != end)
                InvalidMessage();
        } catch (...) {
            // The message belongs to the caller, so its end is put back before the error goes on.
            message.SetWritePosition(messageEnd);
            throw;
        }
        message.SetWritePosition(messageEnd);
        // Has to come before kinds.Add, which tells unknown extensions apart by this code.
        if (auto* unknown = dynamic_cast<TTLSUnknownExtension*>(extension.get()))
            unknown->TypeCode = code;
        // A repeated GREASE extension is left to the unique_ptr and freed; any other repeat
        // raises.
        if (kinds.Add(*this, extension.get()) >= 0)
            extension.release();
    }
}

// ---- unknown, GREASE, padding

void TTLSUnknownExtension::Encode(THandshakeMessage& message) {
    message.WriteBytes(Data);
}

// The body is kept uninterpreted, so that Encode can write the same bytes again.
void TTLSUnknownExtension::Decode(THandshakeMessage& message) {
    Data = message.ReadBytes(message.Remaining());
}

// The pattern of the AssignTo methods of the extensions: a destination of the same kind takes the
// fields, any other is passed to the base method.
void TTLSUnknownExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSUnknownExtension*>(dest)) {
        d->TypeCode = TypeCode;
        d->Data = Data;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// The value is drawn once per object, so encoding the same object again gives the same code.
TTLSGreaseExtension::TTLSGreaseExtension() : GreaseCode(GreaseValues[RandomGreaseType()]) {}

void TTLSGreaseExtension::Encode(THandshakeMessage&) {}

void TTLSGreaseExtension::Decode(THandshakeMessage& message) {
    // A GREASE body may have any length and content (RFC 8701): it is skipped as an
    // unknown extension's would be, or every peer that greases its messages fails.
    message.Skip(message.Remaining());
}

// The destination keeps the GREASE value it drew itself; a copied list can therefore show another
// value than its source.
void TTLSGreaseExtension::AssignTo(TPersistent* dest) const {
    if (dynamic_cast<TTLSGreaseExtension*>(dest))
        return;
    TTLSHelloExtension::AssignTo(dest);
}

// PaddingLength counts the zero bytes of the body only, without the 4-byte extension header. At 0
// the extension is still written, with an empty body.
void TTLSClientHelloPaddingExtension::Encode(THandshakeMessage& message) {
    if (PaddingLength > 0)
        message.WriteBytes(TBytes(static_cast<size_t>(PaddingLength), 0));
}

void TTLSClientHelloPaddingExtension::Decode(THandshakeMessage& message) {
    PaddingLength = message.Remaining();
    message.Skip(PaddingLength);
}

void TTLSClientHelloPaddingExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSClientHelloPaddingExtension*>(dest)) {
        d->PaddingLength = PaddingLength;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// ---- names, sizes, negotiation

void TTLSServerNameExtension::Encode(THandshakeMessage& message) {
    // The server only acknowledges the name, with an empty body.
    if (ConnectionEnd == ceServer)
        return;
    if (ServerNames.empty())
        ServerNames.emplace_back();
    TLengthSlot16 list(message);
    for (const std::string& name : ServerNames) {
        TBytes bytes = StringBytes(name);
        CheckVectorLength(bytes, 2);
        // The 0 is the name type host_name. For "example.org", 11 bytes long, the entry takes 1 +
        // 2 + 11 = 14 bytes, the list length says 14 and the body has 16.
        message.WriteUInt8(0);
        message.WriteVector16(bytes);
    }
    list.Fill();
}

void TTLSServerNameExtension::Decode(THandshakeMessage& message) {
    ServerNames.clear();
    // The server's acknowledgement is empty; a client's list holds at least one name.
    if (message.Remaining() == 0 && ConnectionEnd == ceClient)
        return;
    if (ReadWholeLength16(message) == 0)
        InvalidMessage();
    while (message.Remaining() > 0) {
        const uint8_t type = message.ReadUInt8();
        const int32_t length = message.ReadUInt16();
        // A zero-length name is refused whatever its type, and a length must stay within the list.
        if (length == 0 || length > message.Remaining())
            InvalidMessage();
        // Read even when the type is not ours, so that the next entry starts at the right place.
        TBytes name = message.ReadBytes(length);
        // The list is open to other name types (RFC 6066): only host_name (0) is ours.
        if (type == 0)
            ServerNames.push_back(BytesString(name));
    }
}

void TTLSServerNameExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSServerNameExtension*>(dest)) {
        d->ServerNames = ServerNames;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// Gives the limit in bytes. Any value other than the four sizes means that nothing smaller was
// agreed, and 16384 (2^14) is the ordinary limit of a TLS record.
int32_t TTLSMaxFragmentLengthExtension::GetMaxFragmentLength() const {
    switch (MaxFragmentLength) {
    case mfl_2_9:
        return 512;
    case mfl_2_10:
        return 1024;
    case mfl_2_11:
        return 2048;
    case mfl_2_12:
        return 4096;
    }
    return 16384;
}

void TTLSMaxFragmentLengthExtension::Encode(THandshakeMessage& message) {
    // Only the four sizes have a wire code; a value past them is refused before anything is
    // written.
    if (MaxFragmentLength > mfl_2_12)
        throw EHxError(seInvalidInputArgs);
    // Wire codes start at 1: mfl_2_9 (512 bytes) goes out as 1 and mfl_2_12 (4096 bytes) as 4.
    // Decode takes the 1 off again.
    message.WriteUInt8(static_cast<uint8_t>(MaxFragmentLength + 1));
}

void TTLSMaxFragmentLengthExtension::Decode(THandshakeMessage& message) {
    uint8_t code = message.ReadUInt8();
    if (code < 1 || code > 4)
        WrongData();
    MaxFragmentLength = static_cast<THxMaxFragmentLengthType>(code - 1);
}

void TTLSMaxFragmentLengthExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSMaxFragmentLengthExtension*>(dest)) {
        d->MaxFragmentLength = MaxFragmentLength;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// Both ends are allowed: 64 is the smallest limit RFC 8449 permits, and 16385 is 2^14 plus the
// content type byte that TLS 1.3 counts in. Decode goes through here too, so a peer's value meets
// the same range.
void TTLSRecordSizeLimitExtension::SetRecordSizeLimit(uint16_t value) {
    if (value < 64 || value > 16385)
        WrongData();
    RecordSizeLimit = value;
}

void TTLSRecordSizeLimitExtension::Encode(THandshakeMessage& message) {
    message.WriteUInt16(RecordSizeLimit);
}

void TTLSRecordSizeLimitExtension::Decode(THandshakeMessage& message) {
    // Cleared first, so that a refused value leaves 0 and not the limit of an earlier message.
    RecordSizeLimit = 0;
    SetRecordSizeLimit(message.ReadUInt16());
}

void TTLSRecordSizeLimitExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSRecordSizeLimitExtension*>(dest)) {
        d->RecordSizeLimit = RecordSizeLimit;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// Names have a one-byte length each inside a two-byte list length: "h2" and "http/1.1" take 3 + 9
// = 12 bytes, so the list length is 12 and the body 14.
void TTLSApplicationLayerProtocolNegotiationExtension::Encode(THandshakeMessage& message) {
    TLengthSlot16 list(message);
    for (const std::string& name : ProtocolNames) {
        TBytes bytes = StringBytes(name);
        CheckVectorLength(bytes, 1);
        message.WriteVector8(bytes);
    }
    list.Fill();
}

void TTLSApplicationLayerProtocolNegotiationExtension::Decode(THandshakeMessage& message) {
    ProtocolNames.clear();
    // An empty body is accepted and leaves the list of names empty.
    if (message.Remaining() == 0)
        return;
    ReadWholeLength16(message);
    while (message.Remaining() > 0) {
        int32_t length = message.ReadUInt8();
        ProtocolNames.push_back(BytesString(message.ReadBytes(length)));
    }
}

void TTLSApplicationLayerProtocolNegotiationExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSApplicationLayerProtocolNegotiationExtension*>(dest)) {
        d->ProtocolNames = ProtocolNames;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

void TTLSCertificateStatusRequestExtension::Encode(THandshakeMessage& message) {
    // The request type 1 is OCSP. The four zero bytes that follow are two empty lists with 16-bit
    // lengths: no responder names and no request extensions.
    message.WriteUInt8(1);
    message.WriteUInt32(0);
}

void TTLSCertificateStatusRequestExtension::Decode(THandshakeMessage& message) {
    // A server's acknowledgement is empty; a request names its type and two lists.
    if (message.Remaining() == 0)
        return;
    // None of this is kept. The fields are still walked one by one, so that a body whose lengths
    // do not add up leaves bytes unread and is refused by the list's Decode.
    message.ReadUInt8();
    int32_t responders = message.ReadUInt16();
    message.Skip(responders);
    int32_t extensions = message.ReadUInt16();
    message.Skip(extensions);
}

void TTLSCertificateStatusRequestExtension::AssignTo(TPersistent* dest) const {
    if (dynamic_cast<TTLSCertificateStatusRequestExtension*>(dest))
        return;
    TTLSHelloExtension::AssignTo(dest);
}

void TTLSSignedCertificateTimestampExtension::Encode(THandshakeMessage&) {}

// The content is not kept, but it has to be consumed: the list takes unread bytes as a malformed
// body.
void TTLSSignedCertificateTimestampExtension::Decode(THandshakeMessage& message) {
    message.Skip(message.Remaining());
}

void TTLSSignedCertificateTimestampExtension::AssignTo(TPersistent* dest) const {
    if (dynamic_cast<TTLSSignedCertificateTimestampExtension*>(dest))
        return;
    TTLSHelloExtension::AssignTo(dest);
}

void TTLSChannelIdExtension::Encode(THandshakeMessage&) {}

void TTLSChannelIdExtension::Decode(THandshakeMessage& message) {
    message.Skip(message.Remaining());
}

void TTLSChannelIdExtension::AssignTo(TPersistent* dest) const {
    if (dynamic_cast<TTLSChannelIdExtension*>(dest))
        return;
    TTLSHelloExtension::AssignTo(dest);
}

// ---- supported groups, point formats

void TTLSSupportedGroupsExtension::Add(THxKExNamedGroupType group) {
    for (int i = 0; i < Count; ++i)
        if (Groups[i] == group)
            throw EHxError(seDuplicateKExNamedGroup);
    if (Count >= Capacity)
        throw EHxError(seInvalidInputArgs);
    Groups[Count++] = group;
}

// Only the count is reset. Entries of Groups from Count on are leftovers that nothing here reads.
void TTLSSupportedGroupsExtension::Clear() {
    Count = 0;
    GreaseType = gtNone;
}

THxKExNamedGroupType TTLSSupportedGroupsExtension::Items(int index) const {
    if (index < 0 || index >= Count)
        IndexError(index);
    return Groups[index];
}

void TTLSSupportedGroupsExtension::Encode(THandshakeMessage& message) {
    TLengthSlot16 list(message);
    // The GREASE value goes ahead of the groups and is not part of Count: with it and two groups
    // the list is 6 bytes long.
    if (GreaseType != gtNone)
        message.WriteUInt16(GreaseValues[GreaseType]);
    for (int i = 0; i < Count; ++i)
        message.WriteUInt16(NamedGroupCodes[Groups[i]]);
    list.Fill();
}

void TTLSSupportedGroupsExtension::Decode(THandshakeMessage& message) {
    Count = 0;
    if (message.Remaining() == 0)
        return;
    if (ReadWholeLength16(message) % 2 != 0)
        InvalidMessage();
    // As with signature schemes: a repeated group is kept once, so that repeats cannot
    // push later groups out.
    while (message.Remaining() > 0) {
        // A code with no entry in the table, a peer's GREASE value for one, is passed over.
        const int32_t index = GroupIndexOfCode(message.ReadUInt16());
        if (index < 0)
            continue;
        const auto group = static_cast<THxKExNamedGroupType>(index);
        // The search covers only the first Count entries, as later ones may be left from an
        // earlier list.
        if (std::find(Groups.begin(), Groups.begin() + Count, group) == Groups.begin() + Count &&
            Count < Capacity)
            Groups[Count++] = group;
    }
}

void TTLSSupportedGroupsExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSSupportedGroupsExtension*>(dest)) {
        d->GreaseType = GreaseType;
        d->Count = Count;
        d->Groups = Groups;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// The body is always the same two bytes: one format, number 0, which is uncompressed.
void TTLSEllipticCurvePointFormatsExtension::Encode(THandshakeMessage& message) {
    if (PointFormats.Empty())
        PointFormats.Include(ecpfUncompressed);
    message.WriteUInt8(1);
    message.WriteUInt8(0);
}

void TTLSEllipticCurvePointFormatsExtension::Decode(THandshakeMessage& message) {
    PointFormats.Clear();
    // The list holds at least one format (RFC 8422 5.1.2).
    if (message.Remaining() == 0 || ReadWholeLength8(message) == 0)
        InvalidMessage();
    while (message.Remaining() > 0) {
        uint8_t format = message.ReadUInt8();
        // Formats above the last enumerator are passed over, so the cast gives only values the set
        // knows.
        if (format <= ecpfAnsiX962CompressedChar2)
            PointFormats.Include(static_cast<THxECPointFormat>(format));
    }
}

void TTLSEllipticCurvePointFormatsExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSEllipticCurvePointFormatsExtension*>(dest)) {
        d->PointFormats = PointFormats;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// ---- signature algorithms

using PM = THxPaddingMode;
// The row number is the scheme's enumerator, so the rows must keep the order of
// THxSSLSignatureScheme. The RSA PSS schemes take two rows for each hash that differ in the last
// column only, so hash and key algorithm do not identify a scheme by themselves.
const TTLSSignatureAndHashAlgorithm TLSSignatureAndHashAlgorithms[HxSSLSignatureSchemeCount] = {
    {haSHA2_256, aaRSA, PM::pmPKCS1, PM::pmNone}, {haSHA2_384, aaRSA, PM::pmPKCS1, PM::pmNone},
    {haSHA2_512, aaRSA, PM::pmPKCS1, PM::pmNone}, {haSHA2_256, aaEC, PM::pmNone, PM::pmNone},
    {haSHA2_384, aaEC, PM::pmNone, PM::pmNone},   {haSHA2_512, aaEC, PM::pmNone, PM::pmNone},
    {haSHA2_256, aaRSA, PM::pmPSS, PM::pmPKCS1},  {haSHA2_384, aaRSA, PM::pmPSS, PM::pmPKCS1},
    {haSHA2_512, aaRSA, PM::pmPSS, PM::pmPKCS1},  {haSHA2_256, aaRSA, PM::pmPSS, PM::pmPSS},
    {haSHA2_384, aaRSA, PM::pmPSS, PM::pmPSS},    {haSHA2_512, aaRSA, PM::pmPSS, PM::pmPSS},
    {haNone, aaEC, PM::pmNone, PM::pmNone},       {haSHA1, aaRSA, PM::pmPKCS1, PM::pmNone},
    {haSHA1, aaEC, PM::pmNone, PM::pmNone}};

// The loop relies on the enumerators from ssRSA_PKCS1_SHA256 to ssRSA_PSS_PSS_SHA512 being
// consecutive. The order of the Add calls is the order on the wire, which a peer reads as falling
// preference, so the SHA-1 schemes and Ed25519 come last.
std::unique_ptr<TTLSSignatureAlgorithmsExtension> TTLSSignatureAlgorithmsExtension::CreateDefault() {
    auto e = std::make_unique<TTLSSignatureAlgorithmsExtension>();
    for (int s = ssRSA_PKCS1_SHA256; s <= ssRSA_PSS_PSS_SHA512; ++s)
        e->Add(static_cast<THxSSLSignatureScheme>(s));
    e->Add(ssRSA_PKCS1_SHA1);
    e->Add(ssECDSA_SHA1);
    e->Add(ssEd25519);
    return e;
}

void TTLSSignatureAlgorithmsExtension::Add(THxSSLSignatureScheme scheme) {
    for (int i = 0; i < Count; ++i)
        if (Schemes[i] == scheme)
            throw EHxError(seDuplicateKExNamedGroup);
    if (Count >= Capacity)
        throw EHxError(seInvalidInputArgs);
    Schemes[Count++] = scheme;
}

// Takes the first row that matches and does not look at the padding: haSHA2_256 with aaRSA gives
// the PKCS#1 scheme. The PSS schemes have to be added by their scheme value.
void TTLSSignatureAlgorithmsExtension::Add(THxHashAlgorithm hash, THxAsymmetricAlgorithm signature) {
    for (int s = 0; s < HxSSLSignatureSchemeCount; ++s)
        if (TLSSignatureAndHashAlgorithms[s].HashAlgorithm == hash &&
            TLSSignatureAndHashAlgorithms[s].SignatureAlgorithm == signature) {
            Add(static_cast<THxSSLSignatureScheme>(s));
            return;
        }
    throw EHxError(seInvalidSignatureSchemeAlgorithm);
}

THxSSLSignatureScheme TTLSSignatureAlgorithmsExtension::Items(int index) const {
    if (index < 0 || index >= Count)
        IndexError(index);
    return Schemes[index];
}

void TTLSSignatureAlgorithmsExtension::Encode(THandshakeMessage& message) {
    // The length is known beforehand, so no slot is needed: three schemes give a list length of 6.
    message.WriteUInt16(static_cast<uint16_t>(Count * 2));
    for (int i = 0; i < Count; ++i)
        message.WriteUInt16(SignatureSchemeCodes[Schemes[i]]);
}

void TTLSSignatureAlgorithmsExtension::Decode(THandshakeMessage& message) {
    Count = 0;
    if (message.Remaining() == 0)
        return;
    if (ReadWholeLength16(message) % 2 != 0)
        InvalidMessage();
    // Each known scheme is kept where the peer first lists it: a repeat offers nothing
    // more, and keeping repeats let a run of them push later schemes out of the list
    // (which the extension's length alone bounds). Capacity holds every distinct one.
    while (message.Remaining() > 0) {
        const uint8_t code = TCipherSuites::CodeToSignatureScheme(message.ReadUInt16());
        if (code == HxNoSignatureScheme)
            continue;
        const auto scheme = static_cast<THxSSLSignatureScheme>(code);
        // Compares with the first Count entries only; what lies behind them may come from an
        // earlier list.
        if (std::find(Schemes.begin(), Schemes.begin() + Count, scheme) == Schemes.begin() + Count &&
            Count < Capacity)
            Schemes[Count++] = scheme;
    }
}

void TTLSSignatureAlgorithmsExtension::AssignTo(TPersistent* dest) const {
    // A plain list and a certificate list copy into each other alike.
    if (auto* d = dynamic_cast<TTLSSignatureAlgorithmsExtension*>(dest)) {
        d->Count = Count;
        d->Schemes = Schemes;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// ---- supported versions

void TTLSSupportedVersionsExtension::Encode(THandshakeMessage& message) {
    // The server names the one version it chose, 0x0304 for TLS 1.3, without a list length in
    // front.
    if (ConnectionEnd == ceServer) {
        message.WriteUInt8(3);
        message.WriteUInt8(4);
        return;
    }
    int32_t start = message.WritePosition();
    // Room for the one-byte list length, filled in at the end when the number of versions is
    // known. With TLS 1.3 and 1.2 in the set the list holds three codes and the length is 6.
    message.Reserve(1);
    if (Versions.Has(spTls13)) {
        message.WriteUInt16(0x0304);
        message.WriteUInt16(0x7F1C);
    }
    // TLS 1.2 is the oldest version written; TLS 1.1 and 1.0 in the set are recognised by Decode
    // but not offered here.
    if (Versions.Has(spTls12))
        message.WriteUInt16(0x0303);
    message.PutUInt8(static_cast<uint8_t>(message.WritePosition() - start - 1), start);
}

void TTLSSupportedVersionsExtension::Decode(THandshakeMessage& message) {
    Versions.Clear();
    // The starting value that stands for no selection; it changes only when a client reads a
    // server's TLS 1.3 answer.
    SelectedVersion = spSsl3;
    // A client reads a server's answer, which is a single version and not a list. Anything but the
    // two codes for TLS 1.3 is refused.
    if (ConnectionEnd == ceClient) {
        uint16_t version = message.ReadUInt16();
        if (version != 0x0304 && version != 0x7F1C)
            WrongData();
        SelectedVersion = spTls13;
        return;
    }
    if (ReadWholeLength8(message) % 2 != 0)
        InvalidMessage();
    while (message.Remaining() > 0) {
        uint16_t version = message.ReadUInt16();
        switch (version) {
        case 0x0304:
            Versions.Include(spTls13);
            break;
        case 0x0303:
            Versions.Include(spTls12);
            break;
        case 0x0302:
            Versions.Include(spTls11);
            break;
        case 0x0301:
            Versions.Include(spTls1);
            break;
        // Versions this side does not know, GREASE values among them, must not make the offer
        // fail.
        default:
            break;
        }
    }
}

void TTLSSupportedVersionsExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSSupportedVersionsExtension*>(dest)) {
        d->SelectedVersion = SelectedVersion;
        d->Versions = Versions;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// ---- session ticket, PSK, modes, early data, cookie

void TTLSSessionTicketExtension::Encode(THandshakeMessage& message) {
    // The ticket is the whole body, with no length of its own. An empty one gives an empty body,
    // by which a client asks for a new ticket (RFC 5077).
    message.WriteBytes(Ticket);
}

void TTLSSessionTicketExtension::Decode(THandshakeMessage& message) {
    Ticket = message.ReadBytes(message.Remaining());
}

void TTLSSessionTicketExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSSessionTicketExtension*>(dest)) {
        d->Ticket = Ticket;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// Stores a copy, so the caller keeps its ticket. NewInstance is virtual and makes an object of the
// ticket's own type, so a THxNewSessionTicketExt keeps its extensions in the copy.
void TTLSPreSharedKeyExtension::AddTicket(const THxNewSessionTicket& ticket) {
    std::unique_ptr<THxNewSessionTicket> copy = ticket.NewInstance();
    copy->Assign(&ticket);
    FTickets.Add(std::move(copy));
}

// One hash serves all tickets of the offer, so HashAlgorithm has to be set before Encode.
int32_t TTLSPreSharedKeyExtension::BinderLength() const {
    return DigestLength(HashAlgorithm);
}

void TTLSPreSharedKeyExtension::Encode(THandshakeMessage& message) {
    // The server answers with just the index of the identity it accepted.
    if (ConnectionEnd == ceServer) {
        message.WriteUInt16(static_cast<uint16_t>(SelectedIdentity));
        return;
    }
    // The clock a received ticket is stamped with: time() reads a coarser clock that
    // can still show the previous second for a few milliseconds after the stamp, and
    // the age would wrap to an expired ticket.
    const uint32_t now = CurrentTime != 0 ? CurrentTime : static_cast<uint32_t>(GetUtcUnixTime());
    TLengthSlot16 identities(message);
    for (int i = 0; i < FTickets.Count(); ++i) {
        const THxNewSessionTicket* ticket = FTickets.Tickets(i);
        // A clock set back since the ticket came makes its age 0, not some 136 years.
        const uint32_t age = now > ticket->ReceivedTime ? now - ticket->ReceivedTime : 0;
        // A ticket is still good at exactly its lifetime: received at 940 with the clock at 1000
        // its age is 60, which passes with a lifetime of 60 and raises with 59.
        if (ticket->Lifetime < age)
            throw EHxError(seSesionTicketTimeExpired);
        CheckVectorLength(ticket->Ticket, 2);
        message.WriteVector16(ticket->Ticket);
        message.WriteUInt32(ticket->AgeAdd + age * 1000u);
    }
    identities.Fill();
    int32_t binder = BinderLength();
    // A binder is computed over the hello up to the binders, lengths included, so it cannot be
    // known yet. Zeros of the right size hold its place and make all lengths final: with SHA-256
    // each takes 1 + 32 bytes, 66 for two tickets.
    TLengthSlot16 binders(message);
    for (int i = 0; i < FTickets.Count(); ++i) {
        message.WriteUInt8(static_cast<uint8_t>(binder));
        message.WriteBytes(TBytes(static_cast<size_t>(binder), 0));
    }
    binders.Fill();
}

void TTLSPreSharedKeyExtension::Decode(THandshakeMessage& message) {
    if (ConnectionEnd == ceClient) {
        SelectedIdentity = message.ReadUInt16();
        return;
    }
    // Tickets added or read before are dropped: on the server the list holds the identities of
    // this one offer, in the peer's order.
    FTickets.Clear();
    int32_t identities = message.ReadUInt16();
    if (identities > message.Remaining())
        InvalidMessage();
    const int32_t identitiesEnd = message.ReadPosition() + identities;
    while (message.ReadPosition() < identitiesEnd) {
        auto ticket = std::make_unique<THxNewSessionTicketExt>();
        int32_t length = message.ReadUInt16();
        // The 4 is the ticket age that follows each identity. The check keeps both inside the
        // identity list, so that none of the binders is read as part of an identity.
        if (message.ReadPosition() + length + 4 > identitiesEnd)
            InvalidMessage();
        ticket->Ticket = message.ReadBytes(length);
        // On this side Lifetime holds the age field just as the client sent it, with its AgeAdd
        // still in it, and not a lifetime in seconds.
        ticket->Lifetime = message.ReadUInt32();
        FTickets.Add(std::move(ticket));
    }
    int32_t binders = ReadWholeLength16(message);
    (void)binders;
    // Binders belong to identities by position: the first binder goes to the first ticket, and so
    // on.
    int index = 0;
    while (message.Remaining() > 0) {
        // A binder with no identity left is a malformed offer, not an index fault.
        if (index >= FTickets.Count())
            InvalidMessage();
        int32_t length = message.ReadUInt8();
        FTickets.Tickets(index++)->Binder = message.ReadBytes(length);
    }
}

void TTLSPreSharedKeyExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSPreSharedKeyExtension*>(dest)) {
        // Keeps the ticket list from being assigned from itself.
        if (d != this)
            d->FTickets.Assign(FTickets);
        d->SelectedIdentity = SelectedIdentity;
        d->HashAlgorithm = HashAlgorithm;
        d->CurrentTime = CurrentTime;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// On the wire 0 is the key alone and 1 the key with an ECDHE exchange. An empty set is written
// like kemPskOnly, as the single mode 0.
void TTLSPskKeyExchangeModesExtension::Encode(THandshakeMessage& message) {
    if (Modes.Has(kemPskOnly) && Modes.Has(kemPskWithECDHE)) {
        message.WriteUInt8(2);
        message.WriteUInt8(0);
        message.WriteUInt8(1);
    } else {
        message.WriteUInt8(1);
        message.WriteUInt8(Modes.Has(kemPskWithECDHE) ? 1 : 0);
    }
}

void TTLSPskKeyExchangeModesExtension::Decode(THandshakeMessage& message) {
    Modes.Clear();
    if (message.Remaining() == 0)
        return;
    ReadWholeLength8(message);
    while (message.Remaining() > 0) {
        uint8_t mode = message.ReadUInt8();
        // Modes with no enumerator are passed over, so a later addition to the protocol does not
        // fail the handshake.
        if (mode <= kemPskWithECDHE)
            Modes.Include(static_cast<THxPskKeyExchangeMode>(mode));
    }
}

void TTLSPskKeyExchangeModesExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSPskKeyExchangeModesExtension*>(dest)) {
        d->Modes = Modes;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// A size of 0 gives the empty body used in hello messages; any other size is written as the
// four-byte limit that a session ticket carries.
void TTLSEarlyDataExtension::Encode(THandshakeMessage& message) {
    if (MaxEarlyDataSize != 0)
        message.WriteUInt32(MaxEarlyDataSize);
}

void TTLSEarlyDataExtension::Decode(THandshakeMessage& message) {
    if (message.Remaining() == 0) {
        MaxEarlyDataSize = 0;
        return;
    }
    // Only the two forms exist: an empty body, or one of exactly four bytes.
    if (message.Remaining() != 4)
        WrongData();
    MaxEarlyDataSize = message.ReadUInt32();
}

void TTLSEarlyDataExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSEarlyDataExtension*>(dest)) {
        d->MaxEarlyDataSize = MaxEarlyDataSize;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

void TTLSCookieExtension::Encode(THandshakeMessage& message) {
    CheckVectorLength(Cookie, 2);
    message.WriteVector16(Cookie);
}

// The length is not compared with the rest of the body here: bytes after the cookie are caught by
// the list's Decode.
void TTLSCookieExtension::Decode(THandshakeMessage& message) {
    int32_t length = message.ReadUInt16();
    Cookie = message.ReadBytes(length);
}

void TTLSCookieExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSCookieExtension*>(dest)) {
        d->Cookie = Cookie;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

// ---- renegotiation indication

namespace {
TBytes CopyRange(const TBytes& data, int32_t offset, int32_t count) {
    // The signs are checked first, since a negative number cast to size_t becomes huge. Adding as
    // size_t avoids the overflow an int32_t sum could have. An offset of 4 with a count of 12
    // needs at least 16 bytes of data.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > data.size())
        throw EHxError(seInvalidInputArgs);
    return TBytes(data.begin() + offset, data.begin() + offset + count);
}

// The sizes are compared first because the comparison takes a single length for both. It runs in
// constant time, so its duration does not tell how many leading bytes of the verify data agree.
bool SameBytes(const TBytes& a, const TBytes& b) {
    return a.size() == b.size() &&
           ConstantTimeCompare(a.data(), b.data(), static_cast<int32_t>(a.size())) == 0;
}
} // namespace

// Stores this side's record of the client's verify data for the next renegotiation. The value
// received from the peer earlier is dropped, as it belongs to the handshake before.
void TTLSRenegotiationIndicationExtension::SetClientVerifyData(const TBytes& data, int32_t offset,
                                                               int32_t count) {
    ClientVerifyData = CopyRange(data, offset, count);
    ReceivedClientVerifyData.clear();
}

void TTLSRenegotiationIndicationExtension::SetServerVerifyData(const TBytes& data, int32_t offset,
                                                               int32_t count) {
    ServerVerifyData = CopyRange(data, offset, count);
    ReceivedServerVerifyData.clear();
}

// Clears the verify data only; Renegotiating and SecureRenegotiation keep their values.
void TTLSRenegotiationIndicationExtension::Clear() {
    ClientVerifyData.clear();
    ServerVerifyData.clear();
    ReceivedClientVerifyData.clear();
    ReceivedServerVerifyData.clear();
}

// Called on the object that holds the connection's state, with the extension just decoded from the
// peer. The received values are stored first, so they are there even when a check below raises.
void TTLSRenegotiationIndicationExtension::Check(const TTLSRenegotiationIndicationExtension& received) {
    ReceivedClientVerifyData = received.ReceivedClientVerifyData;
    ReceivedServerVerifyData = received.ReceivedServerVerifyData;
    // In a first handshake there is no earlier verify data, so the peer has to send none. Looking
    // at the client half is enough on a client too, because Decode splits a server's answer
    // evenly. Passing sets SecureRenegotiation, without which a later renegotiation is denied.
    if (!Renegotiating) {
        if (!ReceivedClientVerifyData.empty())
            InvalidMessage();
        SecureRenegotiation = true;
        return;
    }
    if (!SecureRenegotiation)
        throw EHxError(seRenegotiationDenied);
    if (ReceivedClientVerifyData.empty())
        InvalidMessage();
    if (!SameBytes(ReceivedClientVerifyData, ClientVerifyData))
        throw EHxError(seInvalidRenegotiationInfo);
    // Only a server's answer carries the server half, so only a client has one to compare.
    if (ConnectionEnd == ceClient && !SameBytes(ReceivedServerVerifyData, ServerVerifyData))
        throw EHxError(seInvalidRenegotiationInfo);
}

void TTLSRenegotiationIndicationExtension::Encode(THandshakeMessage& message) {
    // In a first handshake the body is a single zero byte, the length of empty verify data.
    if (!Renegotiating) {
        message.WriteUInt8(0);
        return;
    }
    if (ConnectionEnd == ceClient) {
        CheckVectorLength(ClientVerifyData, 1);
        message.WriteVector8(ClientVerifyData);
        return;
    }
    // Both halves share one length byte, so their sum has to fit in it. With the usual 12 bytes
    // each the length is 24 and the body 25 bytes.
    if (ClientVerifyData.size() + ServerVerifyData.size() > 255)
        throw EHxError(seInvalidInputArgs);
    message.WriteUInt8(static_cast<uint8_t>(ClientVerifyData.size() + ServerVerifyData.size()));
    message.WriteBytes(ClientVerifyData);
    message.WriteBytes(ServerVerifyData);
}

void TTLSRenegotiationIndicationExtension::Decode(THandshakeMessage& message) {
    int32_t length = ReadWholeLength8(message);
    // A client sends its own verify data only, so the whole body is the client half.
    if (ConnectionEnd == ceServer) {
        ReceivedClientVerifyData = message.ReadBytes(length);
        return;
    }
    // The server's answer holds both halves, of equal length.
    if (length % 2 != 0)
        InvalidMessage();
    // The client half comes first, as Encode writes it: a length of 24 gives bytes 0 to 11 to the
    // client and 12 to 23 to the server.
    ReceivedClientVerifyData = message.ReadBytes(length / 2);
    ReceivedServerVerifyData = message.ReadBytes(length / 2);
}

void TTLSRenegotiationIndicationExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSRenegotiationIndicationExtension*>(dest)) {
        d->Renegotiating = Renegotiating;
        d->ClientVerifyData = ClientVerifyData;
        d->ServerVerifyData = ServerVerifyData;
        d->ReceivedClientVerifyData = ReceivedClientVerifyData;
        d->ReceivedServerVerifyData = ReceivedServerVerifyData;
        d->SecureRenegotiation = SecureRenegotiation;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

void TTLSExtendedMasterSecretExtension::Encode(THandshakeMessage&) {}

void TTLSExtendedMasterSecretExtension::Decode(THandshakeMessage& message) {
    // The extension has no body: bytes there are a malformed message (RFC 7627 5.1).
    if (message.Remaining() != 0)
        InvalidMessage();
}

void TTLSExtendedMasterSecretExtension::AssignTo(TPersistent* dest) const {
    if (dynamic_cast<TTLSExtendedMasterSecretExtension*>(dest))
        return;
    TTLSHelloExtension::AssignTo(dest);
}

void TTLSPostHandshakeAuthExtension::Encode(THandshakeMessage&) {}

// Like the extended master secret, this extension is a bare flag: its presence is the message, and
// any body is refused.
void TTLSPostHandshakeAuthExtension::Decode(THandshakeMessage& message) {
    if (message.Remaining() != 0)
        WrongData();
}

void TTLSPostHandshakeAuthExtension::AssignTo(TPersistent* dest) const {
    if (dynamic_cast<TTLSPostHandshakeAuthExtension*>(dest))
        return;
    TTLSHelloExtension::AssignTo(dest);
}

// ---- tickets with extensions

std::unique_ptr<THxNewSessionTicket> THxNewSessionTicketExt::NewInstance() const {
    return std::make_unique<THxNewSessionTicketExt>();
}

// The base method is called in every case, not only for a foreign destination as in the
// extensions, because the ticket's own fields are copied there.
void THxNewSessionTicketExt::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<THxNewSessionTicketExt*>(dest))
        if (d != this)
            d->Extensions.Assign(Extensions);
    THxNewSessionTicket::AssignTo(dest);
}

} // namespace tessaly
