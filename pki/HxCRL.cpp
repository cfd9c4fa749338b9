#include "pki/HxCRL.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlByteCursor.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace HxCRLConsts {
constexpr const char* SMalformedEntries = "Malformed revocation list entries: %s";
constexpr const char* SEntryField = "%s of revocation list entry %u is not %s";
constexpr const char* SPrimitiveIndefinite = "ASN.1 element of tag %s in the indefinite-length form";
constexpr const char* SListTooLarge = "Revocation list of %s octets is too large to index";
constexpr const char* SMalformedList = "Malformed revocation list: %s";
constexpr const char* SListField = "its %s is not %s";
constexpr const char* SUnexpectedField = "an element of tag %s where none is expected";
constexpr const char* SIndefiniteAlgorithm = "its %s holds an element in the indefinite-length form";
constexpr const char* SFieldTooLong = "its %s of %s octets is longer than %d";
constexpr const char* SEntryExtensionsTooLong =
    "The extensions of revocation list entry %u, of %s octets, are longer than %d";
} // namespace HxCRLConsts

namespace {

constexpr const char* CertificateIssuerOId = "2.5.29.29";

// The extensions most entries carry, one non-critical reason code, in their one DER
// form up to the code's octet: read in place, as the extension's decoder reads them,
// instead of through a decoded tree per entry.
constexpr uint8_t CRLReasonOnly[] = {0x30, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55,
                                     0x1D, 0x15, 0x04, 0x03, 0x0A, 0x01};

[[noreturn]] void RaiseCRLEntries(const std::string& message) {
    throw EHxError::CreateFmt(HxCRLConsts::SMalformedEntries, seWrongCRLContext, message);
}

[[noreturn]] void RaiseCRLList(const std::string& message) {
    throw EHxError::CreateFmt(HxCRLConsts::SMalformedList, seWrongCRLContext, message);
}

// Where one element lies in the list's bytes. Offsets count from the list's first
// octet; the contents of an indefinite-length element end before its end-of-contents.
struct TCRLElement {
    uint8_t Tag = 0;
    size_t Start = 0;
    size_t Contents = 0;
    size_t ContentSize = 0;
    size_t End = 0;
};

// One element from the cursor, which reads the list's bytes from their first octet
// (so its positions are offsets in them). The same forms as the template decoder:
// lengths in at most four octets, no high tag numbers, the indefinite form only for
// constructed elements, nesting no deeper than MaxDecodeDepth. Every malformation
// raises seWrongCRLContext.
TCRLElement ReadCRLElement(TByteCursor& c, int depth, TByteCursorFault raise = &RaiseCRLEntries) {
    if (depth > MaxDecodeDepth)
        raise(Format(HxASN1Consts::SNestingTooDeep, MaxDecodeDepth));
    TCRLElement e;
    e.Start = c.Position();
    e.Tag = c.ReadUInt8("ASN.1 identifier");
    if ((e.Tag & 0x1F) == 0x1F)
        raise(Format(HxASN1Consts::SHighTagNumber, IntToHex(e.Tag, 2)));
    const uint8_t first = c.ReadUInt8("ASN.1 length");
    if (first == 0x80) {
        if ((e.Tag & 0x20) == 0)
            raise(Format(HxCRLConsts::SPrimitiveIndefinite, IntToHex(e.Tag, 2)));
        e.Contents = c.Position();
        // Each pass reads at least two octets, so the loop ends with the bytes.
        for (;;) {
            TByteCursor peek = c;
            if (peek.ReadUInt8("ASN.1 identifier") == 0 && peek.ReadUInt8("ASN.1 length") == 0)
                break;
            ReadCRLElement(c, depth + 1, raise);
        }
        e.ContentSize = c.Position() - e.Contents;
        c.Skip(2, "ASN.1 end of contents");
    } else {
        uint64_t length = first;
        if (first > 0x80) {
            const int n = first - 0x80;
            if (n > 4)
                raise(Format(HxASN1Consts::SLengthTooLong, n));
            length = 0;
            for (int i = 0; i < n; ++i)
                length = (length << 8) | c.ReadUInt8("ASN.1 length");
        }
        e.Contents = c.Position();
        if (length > c.Remaining())
            raise(Format(HxASN1Consts::SLengthPastEnd, IntToStr(static_cast<int64_t>(length)),
                         IntToStr(static_cast<int64_t>(c.Remaining()))));
        e.ContentSize = static_cast<size_t>(length);
        c.Skip(e.ContentSize);
    }
    e.End = c.Position();
    return e;
}

// A cursor over the element's contents, positioned at their first octet.
TByteCursor CRLContents(const TBytes& raw, const TCRLElement& e, TByteCursorFault raise = &RaiseCRLEntries) {
    TByteCursor c(raw.data(), e.Contents + e.ContentSize, raise);
    c.Skip(e.Contents);
    return c;
}

// One revoked-certificate entry: where its serial, its date and its extensions (End
// 0: none) lie.
struct TCRLEntrySpan {
    TCRLElement Serial;
    TCRLElement Date;
    TCRLElement Extensions;
};

// The most octets the list's extensions, or one entry's, may take. Those of real lists
// take tens (a number, a reason, an authority key identifier, a distribution point or
// a few); a decode may make some hundreds of octets of tree for each octet of input
// (an element that holds only empty ones), so extensions written to the size of the
// list cost hundreds of times its bytes before the decode's budget refuses them.
constexpr size_t MaxCRLExtensionsOctets = 16384;

// Calls onEntry for each entry of the list element at the offset, in list order. An
// entry is a SEQUENCE of an INTEGER, a UTCTime or GeneralizedTime and at most one
// more element (its extensions); anything else raises seWrongCRLContext.
template <class F> void ScanCRLEntries(const TBytes& raw, int64_t offset, F&& onEntry) {
    TByteCursor c(raw, &RaiseCRLEntries);
    c.Skip(static_cast<size_t>(offset));
    const TCRLElement list = ReadCRLElement(c, 1);
    if (list.Tag != 0x30)
        RaiseCRLEntries(Format(HxCRLConsts::SEntryField, "The list", 0u, "a SEQUENCE"));
    TByteCursor entries = CRLContents(raw, list);
    uint32_t number = 0;
    while (!entries.Empty()) {
        ++number;
        const TCRLElement entry = ReadCRLElement(entries, 2);
        if (entry.Tag != 0x30)
            RaiseCRLEntries(Format(HxCRLConsts::SEntryField, "The entry", number, "a SEQUENCE"));
        TByteCursor fields = CRLContents(raw, entry);
        TCRLEntrySpan span;
        span.Serial = ReadCRLElement(fields, 3);
        if (span.Serial.Tag != 0x02 || span.Serial.ContentSize == 0)
            RaiseCRLEntries(Format(HxCRLConsts::SEntryField, "The serial", number, "an INTEGER"));
        span.Date = ReadCRLElement(fields, 3);
        if ((span.Date.Tag != 0x17 && span.Date.Tag != 0x18) || span.Date.ContentSize == 0)
            RaiseCRLEntries(Format(HxCRLConsts::SEntryField, "The revocation date", number, "a time"));
        if (!fields.Empty())
            span.Extensions = ReadCRLElement(fields, 3);
        if (span.Extensions.End - span.Extensions.Start > MaxCRLExtensionsOctets)
            RaiseCRLEntries(
                Format(HxCRLConsts::SEntryExtensionsTooLong, number,
                       IntToStr(static_cast<int64_t>(span.Extensions.End - span.Extensions.Start)),
                       static_cast<int>(MaxCRLExtensionsOctets)));
        fields.ExpectEnd();
        onEntry(span);
    }
}

// Where the parts of a list lie in its bytes (End 0: absent). Read at load in one pass
// that builds nothing: the indefinite form is walked, never decoded into a tree, so a
// list of millions of entries in any form costs no more than its bytes until its
// signature holds.
struct TCRLLayout {
    TCRLElement SignedPart;
    TCRLElement Version;
    TCRLElement InnerAlgorithm;
    TCRLElement Issuer;
    TCRLElement ThisUpdate;
    TCRLElement NextUpdate;
    TCRLElement Entries;
    TCRLElement Extensions;
    TCRLElement OuterAlgorithm;
    TCRLElement SignatureValue;
};

// The most octets any of the fields read before the signature holds may take (its
// version, algorithms, dates and signature value). The largest of them, a signature of
// the largest key this unit verifies (16,384 bits), takes some 2,060: a field longer
// than this is no field of a list that can verify, and each is copied and decoded at
// load, so one written to the size of the list would cost its bytes over again before
// any key is asked.
constexpr size_t MaxCRLHeaderFieldOctets = 8192;

void CRLCheckFieldSize(const TCRLElement& e, const char* name) {
    if (e.End - e.Start > MaxCRLHeaderFieldOctets)
        RaiseCRLList(Format(HxCRLConsts::SFieldTooLong, name, IntToStr(static_cast<int64_t>(e.End - e.Start)),
                            static_cast<int>(MaxCRLHeaderFieldOctets)));
}

bool CRLIsTime(const TCRLElement& e) {
    return (e.Tag == 0x17 || e.Tag == 0x18) && e.ContentSize > 0;
}

// Whether the element or one inside it is in the indefinite form: the template decoder
// makes a node of every element inside one, so none may reach it before the signature.
bool CRLIndefiniteWithin(const TBytes& raw, const TCRLElement& e, int depth) {
    if (raw[e.Start + 1] == 0x80)
        return true;
    if ((e.Tag & 0x20) == 0)
        return false;
    TByteCursor c = CRLContents(raw, e, &RaiseCRLList);
    while (!c.Empty())
        if (CRLIndefiniteWithin(raw, ReadCRLElement(c, depth + 1, &RaiseCRLList), depth + 1))
            return true;
    return false;
}

// The list's outer structure and the fields of its signed part, in their order and with
// their types; what follows the signature value is not read.
TCRLLayout ReadCRLLayout(const TBytes& raw) {
    using namespace HxCRLConsts;
    TByteCursor c(raw, &RaiseCRLList);
    const TCRLElement list = ReadCRLElement(c, 0, &RaiseCRLList);
    if (list.Tag != 0x30)
        RaiseCRLList(Format(SListField, "outer element", "a SEQUENCE"));
    TCRLLayout l;
    TByteCursor outer = CRLContents(raw, list, &RaiseCRLList);
    l.SignedPart = ReadCRLElement(outer, 1, &RaiseCRLList);
    if (l.SignedPart.Tag != 0x30)
        RaiseCRLList(Format(SListField, "signed part", "a SEQUENCE"));
    l.OuterAlgorithm = ReadCRLElement(outer, 1, &RaiseCRLList);
    if (l.OuterAlgorithm.Tag != 0x30)
        RaiseCRLList(Format(SListField, "signature algorithm", "a SEQUENCE"));
    l.SignatureValue = ReadCRLElement(outer, 1, &RaiseCRLList);
    if (l.SignatureValue.Tag != 0x03 || l.SignatureValue.ContentSize == 0)
        RaiseCRLList(Format(SListField, "signature value", "a BIT STRING"));
    TByteCursor fields = CRLContents(raw, l.SignedPart, &RaiseCRLList);
    const auto next = [&]() {
        if (fields.Empty())
            RaiseCRLList(Format(SListField, "signed part", "complete"));
        return ReadCRLElement(fields, 2, &RaiseCRLList);
    };
    TCRLElement e = next();
    if (e.Tag == 0x02) {
        if (e.ContentSize == 0)
            RaiseCRLList(Format(SListField, "version", "an INTEGER"));
        l.Version = e;
        e = next();
    }
    if (e.Tag != 0x30)
        RaiseCRLList(Format(SListField, "signed part's algorithm", "a SEQUENCE"));
    l.InnerAlgorithm = e;
    l.Issuer = next();
    if (l.Issuer.Tag != 0x30)
        RaiseCRLList(Format(SListField, "issuer", "a SEQUENCE"));
    l.ThisUpdate = next();
    if (!CRLIsTime(l.ThisUpdate))
        RaiseCRLList(Format(SListField, "this update", "a time"));
    // Then, each optional and in this order: the next update, the entries, the extensions.
    int stage = 0;
    while (!fields.Empty()) {
        e = ReadCRLElement(fields, 2, &RaiseCRLList);
        if (stage < 1 && (e.Tag == 0x17 || e.Tag == 0x18)) {
            if (!CRLIsTime(e))
                RaiseCRLList(Format(SListField, "next update", "a time"));
            l.NextUpdate = e;
            stage = 1;
        } else if (stage < 2 && e.Tag != 0xA0) {
            // Whatever stands here is the entry list; reading the entries says what is
            // wrong with it.
            l.Entries = e;
            stage = 2;
        } else if (stage < 3 && e.Tag == 0xA0) {
            // [0] EXPLICIT: one SEQUENCE of extensions and nothing beside it.
            TByteCursor inner = CRLContents(raw, e, &RaiseCRLList);
            l.Extensions = ReadCRLElement(inner, 3, &RaiseCRLList);
            if (l.Extensions.Tag != 0x30 || !inner.Empty())
                RaiseCRLList(Format(SListField, "extensions", "a SEQUENCE"));
            if (l.Extensions.End - l.Extensions.Start > MaxCRLExtensionsOctets)
                RaiseCRLList(Format(HxCRLConsts::SFieldTooLong, "extensions",
                                    IntToStr(static_cast<int64_t>(l.Extensions.End - l.Extensions.Start)),
                                    static_cast<int>(MaxCRLExtensionsOctets)));
            stage = 3;
        } else {
            RaiseCRLList(Format(SUnexpectedField, IntToHex(e.Tag, 2)));
        }
    }
    CRLCheckFieldSize(l.Version, "version");
    CRLCheckFieldSize(l.InnerAlgorithm, "signed part's algorithm");
    CRLCheckFieldSize(l.ThisUpdate, "this update");
    CRLCheckFieldSize(l.NextUpdate, "next update");
    CRLCheckFieldSize(l.OuterAlgorithm, "signature algorithm");
    CRLCheckFieldSize(l.SignatureValue, "signature value");
    if (CRLIndefiniteWithin(raw, l.InnerAlgorithm, 2))
        RaiseCRLList(Format(SIndefiniteAlgorithm, "signed part's algorithm"));
    if (CRLIndefiniteWithin(raw, l.OuterAlgorithm, 1))
        RaiseCRLList(Format(SIndefiniteAlgorithm, "signature algorithm"));
    return l;
}

void CRLAppendTlv(TBytes& out, uint8_t tag, const TBytes& body) {
    out.push_back(tag);
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        int octets = 0;
        for (size_t v = n; v != 0; v >>= 8)
            ++octets;
        out.push_back(static_cast<uint8_t>(0x80 + octets));
        for (int i = octets - 1; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
}

void CRLAppendElement(TBytes& out, const TBytes& raw, const TCRLElement& e) {
    if (e.End != 0)
        out.insert(out.end(), raw.begin() + static_cast<ptrdiff_t>(e.Start),
                   raw.begin() + static_cast<ptrdiff_t>(e.End));
}

// The list without its issuer, entries and extensions: version, algorithms, dates and
// signature value, a few hundred octets with no element in the indefinite form, so the
// tree decoded from it has a node per field. The issuer and the extensions are decoded
// from their own bytes when first asked for, the entries never.
TBytes CRLHeaderCopy(const TBytes& raw, const TCRLLayout& l) {
    TBytes tbs;
    CRLAppendElement(tbs, raw, l.Version);
    CRLAppendElement(tbs, raw, l.InnerAlgorithm);
    CRLAppendTlv(tbs, 0x30, {});
    CRLAppendElement(tbs, raw, l.ThisUpdate);
    CRLAppendElement(tbs, raw, l.NextUpdate);
    TBytes body;
    CRLAppendTlv(body, 0x30, tbs);
    CRLAppendElement(body, raw, l.OuterAlgorithm);
    CRLAppendElement(body, raw, l.SignatureValue);
    TBytes list;
    CRLAppendTlv(list, 0x30, body);
    return list;
}

// An INTEGER's content octets without the octets a non-minimal form puts before its
// value (00 before an octet under 80, FF before one of 80 or more): serials compare as
// the numbers they are, however a list or a certificate wrote them.
void CRLMinimalInteger(const uint8_t* p, uint32_t& offset, uint32_t& size) {
    while (size > 1 &&
           ((p[offset] == 0x00 && p[offset + 1] < 0x80) || (p[offset] == 0xFF && p[offset + 1] >= 0x80))) {
        ++offset;
        --size;
    }
}

TBytes CRLSlice(const TBytes& raw, size_t from, size_t to) {
    // Sized, then copied: built from an iterator range and freed inline, the slice made
    // GCC's optimiser see a delete of a pointer past the allocation's start (a false
    // -Wfree-nonheap-object).
    TBytes slice(to - from);
    if (!slice.empty())
        std::memcpy(slice.data(), raw.data() + from, slice.size());
    return slice;
}

// The revocation date as the template decoder reads it (its errors included).
TDateTime CRLEntryDate(const TBytes& raw, const TCRLElement& date) {
    THxLexemData data;
    data.DataType = date.Tag == 0x17 ? dtUTCTime : dtGeneralizedTime;
    data.Data = CRLSlice(raw, date.Contents, date.Contents + date.ContentSize);
    data.Size = static_cast<int64_t>(date.ContentSize);
    return THxASN1Reader::ReadAsDateTime(nullptr, data);
}

std::string CRLSerialText(const TBytes& raw, const TCRLElement& serial) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(serial.ContentSize * 2);
    for (size_t i = serial.Contents; i < serial.Contents + serial.ContentSize; ++i) {
        out += digits[raw[i] >> 4];
        out += digits[raw[i] & 15];
    }
    return out;
}

template <class T> bool CRLIs(const THxCertificateExtension* extension) {
    return std::strcmp(extension->ClassName(), T::StaticClassName()) == 0;
}

TBytes CRLReadRest(TStream* stream) {
    const int64_t left = stream->Size() - stream->Position();
    TBytes bytes(static_cast<size_t>(std::max<int64_t>(left, 0)));
    if (!bytes.empty())
        stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

bool CRLParse(THxASN1Compiler& tree, THxASN1Description description, const TBytes& der) {
    if (der.empty())
        return false;
    try {
        return tree.Parse(description, der);
    } catch (const EHxError&) {
        return false;
    }
}

// Entry extensions the lookup acts on; any other critical one makes the list unusable.
bool CRLEntryExtensionKnown(const THxCertificateExtension* extension) {
    return CRLIs<THxCRLReasonCodeExtension>(extension) || CRLIs<THxCRLInvalidityDateExtension>(extension) ||
           CRLIs<THxCRLCertificateIssuerExtension>(extension);
}

bool CRLExtensionKnown(const THxCertificateExtension* extension) {
    return CRLIs<THxCRLNumberExtension>(extension) || CRLIs<THxCRLDeltaIndicatorExtension>(extension) ||
           CRLIs<THxCRLIssuingDistributionPointExtension>(extension) ||
           CRLIs<THxCertAuthorityKeyIdExtension>(extension) ||
           CRLIs<THxCertIssuerAlternativeNameExtension>(extension) ||
           CRLIs<THxCertFreshestCRLExtension>(extension);
}

bool CRLNamesEqual(const THxGeneralNames& a, const THxGeneralNames& b) {
    if (a.Count() != b.Count())
        return false;
    for (int i = 0; i < a.Count(); ++i)
        if (!a.GetName(i)->IsEqual(b.GetName(i)))
            return false;
    return true;
}

} // namespace

// ---- THxRevokedCertificate

THxExtensions* THxRevokedCertificate::GetCrlEntryExtensions() {
    // A refusal is kept: the same bytes fail the same way, and are not decoded again.
    if (FPendingFailure)
        FPendingFailure->Raise();
    if (!FPendingExtensions.empty()) {
        try {
            THxASN1Compiler asn;
            if (!CRLParse(asn, asn1_EXTENSIONS_DESC, FPendingExtensions))
                throw EHxError(seWrongDataFormat);
            FExtensions.Parse(asn.GetRoot());
        } catch (const Exception&) {
            FPendingFailure = CaptureCurrentException();
            throw;
        }
        FPendingExtensions.clear();
    }
    return &FExtensions;
}

std::unique_ptr<THxPersistent> THxRevokedCertificate::Clone() const {
    auto copy = std::make_unique<THxRevokedCertificate>();
    copy->Assign(this);
    return copy;
}

void THxRevokedCertificate::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxRevokedCertificate*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FSerialNumber = other->FSerialNumber;
    FRevocationDate = other->FRevocationDate;
    FExtensions.Assign(&other->FExtensions);
    FPendingExtensions = other->FPendingExtensions;
    FPendingFailure = other->FPendingFailure ? other->FPendingFailure->Clone() : nullptr;
}

// ---- THxCRL

THxCRL::THxCRL(const THxInstance& instance) : THxStorageItem(instance) {}

THxCRL::~THxCRL() {
    FreeData();
}

const THxStorageItemClass& THxCRL::ItemClass() const {
    return StorageItemClassOf<THxCRL>();
}

void THxCRL::FreeData() {
    TLockGuard guard(ItemLock());
    FSignatureAlgorithm.reset();
    FIssuerName.reset();
    FExtensions.reset();
    FExtensionsFailure.reset();
    FRevokedCertificates.reset();
    FIndexed = false;
    FEntryUnknownCritical = false;
    FIndex = std::vector<TIndexEntry>();
    FIssuerScopes = std::vector<TBytes>();
    FSignatureVerdicts.clear();
    FTree.reset();
    FSignedPart = FInnerAlgorithm = FOuterAlgorithm = FIssuer = FEntries = FListExtensions = TSpan();
}

void THxCRL::SetRawData(const TBytes& der) {
    SetRawData(TBytes(der));
}

void THxCRL::SetRawData(TBytes&& der) {
    TLockGuard guard(ItemLock());
    // Not ready: whatever was read from the old bytes goes with them (FreeData).
    SetReady(false);
    FRawData = std::move(der);
    ParseRawData();
    SetReadyFlag(true);
}

namespace {

template <class TTo> TTo CRLSpanOf(const TCRLElement& e) {
    TTo span;
    span.Start = e.Start;
    span.Contents = e.Contents;
    span.ContentSize = e.ContentSize;
    span.End = e.End;
    return span;
}

} // namespace

void THxCRL::ParseRawData() {
    if (FRawData.empty())
        throw EHxError(seWrongCRLContext);
    TCRLLayout layout;
    auto tree = std::make_unique<THxASN1Compiler>();
    bool parsed = false;
    try {
        layout = ReadCRLLayout(FRawData);
        parsed = tree->Parse(asn1_PARTIAL_CERTIFICATE_LIST_DESC, CRLHeaderCopy(FRawData, layout));
    } catch (const EHxError&) {
        // Bytes that are no list say so in the one text every reader of lists gives.
        parsed = false;
    }
    if (!parsed)
        throw EHxError(seWrongCRLContext);
    auto algorithm = std::make_unique<THxSignatureAlgorithmIdentifier>();
    THxASNUtils::ParseAlgorithmIdentifier(algorithm.get(), tree->GetValueByName("SignatureAlgorithm"));
    FTree = std::move(tree);
    FSignatureAlgorithm = std::move(algorithm);
    FSignedPart = CRLSpanOf<TSpan>(layout.SignedPart);
    FInnerAlgorithm = CRLSpanOf<TSpan>(layout.InnerAlgorithm);
    FOuterAlgorithm = CRLSpanOf<TSpan>(layout.OuterAlgorithm);
    FIssuer = CRLSpanOf<TSpan>(layout.Issuer);
    FEntries = CRLSpanOf<TSpan>(layout.Entries);
    FListExtensions = CRLSpanOf<TSpan>(layout.Extensions);
}

void THxCRL::InternalAssign(const THxStorageItem* source) {
    const auto* other = dynamic_cast<const THxCRL*>(source);
    if (other == nullptr)
        RaiseInvalidObjectClass("THxCRL", source->ClassName());
    SetRawData(other->FRawData);
    SetReadyFlag(other->Ready());
}

bool THxCRL::IsEqual(const THxStorageItem* item) const {
    auto* other = const_cast<THxCRL*>(dynamic_cast<const THxCRL*>(item));
    if (other == nullptr)
        return false;
    const_cast<THxCRL*>(this)->CheckReady();
    other->CheckReady();
    return FRawData == other->FRawData;
}

namespace {

size_t CRLFind(const TBytes& bytes, size_t from, const std::string& what) {
    const auto at =
        std::search(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(), what.begin(), what.end());
    return at == bytes.end() ? std::string::npos : static_cast<size_t>(at - bytes.begin());
}

// Replaces `bytes` by the decoded body of its first "X509 CRL" block, else its first
// "CRL" block, as THxStorageItem::DecodePEMBlockOf does, but decoded where the text
// lies (the digits are never behind the bytes they make): a list read from the cache's
// PEM file at the download cap cost five copies of its text that way. Returns where the
// block's END line ends, 0 when there is no block (bytes left as they are).
size_t DecodeCRLPemInPlace(TBytes& bytes) {
    // One pass for a DER list, which holds no PEM line.
    const size_t mark = CRLFind(bytes, 0, "-----BEGIN");
    if (mark == std::string::npos)
        return 0;
    if (bytes.size() > size_t(INT32_MAX))
        throw EHxError(seWrongCRLContext);
    for (const char* label : {"X509 CRL", "CRL"}) {
        const std::string header = std::string("-----BEGIN ") + label + "-----";
        const size_t headerAt = CRLFind(bytes, mark, header);
        if (headerAt == std::string::npos)
            continue;
        size_t first = headerAt + header.size();
        const std::string footer = std::string("-----END ") + label + "-----";
        const size_t footerAt = CRLFind(bytes, first, footer);
        if (footerAt == std::string::npos)
            throw EHxError(seUnexpectedEndStorageContent);
        size_t last = footerAt;
        while (first < last && bytes[first] <= 32)
            ++first;
        while (last > first && bytes[last - 1] <= 32)
            --last;
        int32_t count = 0;
        int32_t rest = 0;
        bool final = true;
        TBase64::DecodeBuffer(bytes.data(), static_cast<int32_t>(first), static_cast<int32_t>(last - first),
                              bytes.data(), 0, count, rest, final);
        bytes.resize(static_cast<size_t>(std::max(count, 0)));
        return footerAt + footer.size();
    }
    return 0;
}

} // namespace

void THxCRL::LoadFromStream(TStream* stream, const std::string& password) {
    (void)password;
    const int64_t start = stream->Position();
    TBytes bytes = CRLReadRest(stream);
    // A DER list is kept as read; a PEM one decoded in place, the stream left just
    // behind its END line.
    if (const size_t end = DecodeCRLPemInPlace(bytes); end != 0)
        stream->SetPosition(start + static_cast<int64_t>(end));
    SetRawData(std::move(bytes));
    SaveToStorage();
}

void THxCRL::LoadFromBytes(TBytes bytes) {
    DecodeCRLPemInPlace(bytes);
    SetRawData(std::move(bytes));
    SaveToStorage();
}

void THxCRL::LoadFromFile(const std::string& fileName, const std::string& password) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&stream, password);
}

void THxCRL::SaveToStream(TStream* stream, THxCertificateEncoding encoding) {
    if (!Ready())
        throw EHxError(seCRLNotReady);
    if (encoding != cfPEM) {
        stream->WriteBuffer(FRawData.data(), static_cast<int32_t>(FRawData.size()));
        return;
    }
    static const std::string begin = "-----BEGIN X509 CRL-----\n";
    static const std::string end = "-----END X509 CRL-----\n";
    stream->WriteBuffer(begin.data(), static_cast<int32_t>(begin.size()));
    // Line by line through a small buffer: the text of a list at the download cap in
    // memory at once (86 MB, and again as the stream's copy) was most of what keeping
    // it in the cache cost. 48 octets are one line of 64 digits.
    constexpr size_t LineOctets = 48;
    constexpr size_t LinesPerPiece = 1024;
    std::vector<uint8_t> piece(LinesPerPiece * 65);
    for (size_t at = 0; at < FRawData.size();) {
        size_t used = 0;
        for (size_t line = 0; line < LinesPerPiece && at < FRawData.size(); ++line) {
            const size_t take = std::min(LineOctets, FRawData.size() - at);
            int32_t written = 0;
            TBase64::EncodeBuffer(FRawData.data(), static_cast<int32_t>(at), static_cast<int32_t>(take),
                                  piece.data(), static_cast<int32_t>(used), written);
            used += static_cast<size_t>(written);
            piece[used++] = '\n';
            at += take;
        }
        stream->WriteBuffer(piece.data(), static_cast<int32_t>(used));
    }
    stream->WriteBuffer(end.data(), static_cast<int32_t>(end.size()));
}

void THxCRL::SaveToFile(const std::string& fileName, THxCertificateEncoding encoding) {
    TFileStream stream(fileName, fmCreate);
    SaveToStream(&stream, encoding);
}

int32_t THxCRL::GetVersion() {
    CheckReady();
    THxLexemInfo* version = FTree->GetValueByName("Version");
    return version->GetIsNull() ? 1 : static_cast<int32_t>(version->GetAsInteger() + 1);
}

THxSignatureAlgorithmIdentifier* THxCRL::GetSignatureAlgorithm() {
    CheckReady();
    return FSignatureAlgorithm.get();
}

TBytes THxCRL::GetSignature() {
    CheckReady();
    return FTree->GetValueByName("SignatureValue")->GetAsBytes();
}

THxDistinguishedName* THxCRL::GetIssuerName() {
    CheckReady();
    TLockGuard guard(ItemLock());
    if (!FIssuerName) {
        auto issuer = std::make_unique<THxDistinguishedName>();
        try {
            issuer->Decode(FRawData, static_cast<int32_t>(FIssuer.Start),
                           static_cast<int32_t>(FIssuer.End - FIssuer.Start));
        } catch (const EHxError&) {
            throw EHxError(seWrongCRLContext);
        }
        FIssuerName = std::move(issuer);
    }
    return FIssuerName.get();
}

std::string THxCRL::GetIssuer() {
    return THxCertificate::GetNameText(GetIssuerName());
}

TDateTime THxCRL::GetThisUpdate() {
    CheckReady();
    return FTree->GetValueByName("ThisUpdate")->GetAsDateTime();
}

TDateTime THxCRL::GetNextUpdate() {
    CheckReady();
    THxLexemInfo* next = FTree->GetValueByName("NextUpdate");
    return next->GetIsNull() ? TDateTime(0) : next->GetAsDateTime();
}

THxExtensions* THxCRL::GetExtensions() {
    CheckReady();
    TLockGuard guard(ItemLock());
    // A refusal is kept like a decoded list, so the same bytes are not decoded again.
    if (FExtensionsFailure)
        FExtensionsFailure->Raise();
    if (!FExtensions) {
        auto extensions = std::make_unique<THxExtensions>();
        if (FListExtensions.End != 0) {
            try {
                THxASN1Compiler asn;
                if (!CRLParse(asn, asn1_EXTENSIONS_DESC,
                              CRLSlice(FRawData, FListExtensions.Start, FListExtensions.End)))
                    throw EHxError(seWrongCRLContext);
                try {
                    extensions->Parse(asn.GetRoot());
                } catch (const EHxError&) {
                    throw EHxError(seWrongCRLContext);
                }
            } catch (const Exception&) {
                FExtensionsFailure = CaptureCurrentException();
                throw;
            }
        }
        FExtensions = std::move(extensions);
    }
    return FExtensions.get();
}

THxRevokedCertificates* THxCRL::GetRevokedCertificates() {
    CheckReady();
    TLockGuard guard(ItemLock());
    if (!FRevokedCertificates) {
        auto entries = std::make_unique<THxRevokedCertificates>();
        if (FEntries.End != 0)
            ScanCRLEntries(FRawData, static_cast<int64_t>(FEntries.Start), [&](const TCRLEntrySpan& span) {
                auto entry = std::make_unique<THxRevokedCertificate>();
                entry->SetSerialNumber(CRLSerialText(FRawData, span.Serial));
                entry->SetRevocationDate(CRLEntryDate(FRawData, span.Date));
                if (span.Extensions.End != 0)
                    entry->SetPendingExtensions(
                        CRLSlice(FRawData, span.Extensions.Start, span.Extensions.End));
                entries->Add(std::move(entry));
            });
        FRevokedCertificates = std::move(entries);
    }
    return FRevokedCertificates.get();
}

void THxCRL::BuildIndex() {
    if (FIndexed)
        return;
    if (FRawData.size() > UINT32_MAX)
        throw EHxError::CreateFmt(HxCRLConsts::SListTooLarge, seWrongCRLContext,
                                  IntToStr(static_cast<int64_t>(FRawData.size())));
    std::vector<TIndexEntry> index;
    std::vector<TBytes> scopes;
    bool unknownCritical = false;
    int32_t scope = -1;
    if (FEntries.End != 0) {
        // Counted first: rows added one by one to a growing vector held half as many
        // again while the last growth copied them (46 MB of rows for 2,900,000 entries).
        size_t count = 0;
        ScanCRLEntries(FRawData, static_cast<int64_t>(FEntries.Start),
                       [&](const TCRLEntrySpan&) { ++count; });
        index.reserve(count);
        THxASN1Compiler asn;
        ScanCRLEntries(FRawData, static_cast<int64_t>(FEntries.Start), [&](const TCRLEntrySpan& span) {
            // Read for its errors alone: a list with a date that does not decode is no list.
            CRLEntryDate(FRawData, span.Date);
            TIndexEntry row;
            row.SerialOffset = static_cast<uint32_t>(span.Serial.Contents);
            row.SerialSize = static_cast<uint32_t>(span.Serial.ContentSize);
            CRLMinimalInteger(FRawData.data(), row.SerialOffset, row.SerialSize);
            if (span.Extensions.End - span.Extensions.Start == sizeof(CRLReasonOnly) + 1 &&
                std::memcmp(FRawData.data() + span.Extensions.Start, CRLReasonOnly, sizeof(CRLReasonOnly)) ==
                    0) {
                row.Reason = ReasonCodeToReason(FRawData[span.Extensions.Start + sizeof(CRLReasonOnly)]);
            } else if (span.Extensions.End != 0) {
                THxExtensions extensions;
                try {
                    if (!CRLParse(asn, asn1_EXTENSIONS_DESC,
                                  CRLSlice(FRawData, span.Extensions.Start, span.Extensions.End)))
                        throw EHxError(seWrongDataFormat);
                    extensions.Parse(asn.GetRoot());
                } catch (const EHxError&) {
                    // Extensions that do not decode may hide a critical one.
                    unknownCritical = true;
                    extensions.Clear();
                }
                for (int j = 0; j < extensions.Count(); ++j) {
                    THxCertificateExtension* extension = extensions.GetExtension(j);
                    if (CRLIs<THxCRLCertificateIssuerExtension>(extension)) {
                        if (scopes.empty() || scope < 0 ||
                            scopes[static_cast<size_t>(scope)] != extension->Value())
                            scopes.push_back(extension->Value());
                        scope = static_cast<int32_t>(scopes.size()) - 1;
                    } else if (const auto* code = dynamic_cast<THxCRLReasonCodeExtension*>(extension)) {
                        row.Reason = code->Reason();
                    }
                    if (extension->Critical() && !CRLEntryExtensionKnown(extension))
                        unknownCritical = true;
                }
            }
            row.Scope = scope;
            index.push_back(row);
        });
    }
    const uint8_t* raw = FRawData.data();
    std::sort(index.begin(), index.end(), [raw](const TIndexEntry& a, const TIndexEntry& b) {
        if (a.SerialSize != b.SerialSize)
            return a.SerialSize < b.SerialSize;
        const int order = std::memcmp(raw + a.SerialOffset, raw + b.SerialOffset, a.SerialSize);
        return order != 0 ? order < 0 : a.SerialOffset < b.SerialOffset;
    });
    index.shrink_to_fit();
    FIndex = std::move(index);
    FIssuerScopes = std::move(scopes);
    FEntryUnknownCritical = unknownCritical;
    FIndexed = true;
}

bool THxCRL::EntryInScope(const TIndexEntry& entry, THxCertificate* certificate) {
    // Before any certificate-issuer entry an entry of an indirect list is of the list's
    // own issuer: in one of another issuer it speaks of that issuer's certificates, not
    // of one of the same serial this certificate's issuer made.
    if (entry.Scope < 0) {
        const auto* idp = GetExtensions()->FindExtension<THxCRLIssuingDistributionPointExtension>();
        return idp == nullptr || !idp->IndirectCRL() ||
               certificate->GetIssuerName()->IsEqual(GetIssuerName());
    }
    std::unique_ptr<THxCRLCertificateIssuerExtension> issuer;
    try {
        issuer = THxCertificateExtension::Create<THxCRLCertificateIssuerExtension>(
            CertificateIssuerOId, false, FIssuerScopes[static_cast<size_t>(entry.Scope)]);
    } catch (const EHxError&) {
        return false;
    }
    return issuer->CertificateIssuer().HasName(certificate->GetIssuerName());
}

bool THxCRL::IsRevoked(THxCertificate* certificate, THxCRLReason& reason) {
    if (certificate == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    const std::string serial = certificate->GetSerialNumber();
    reason = crUnspecified;
    // The certificate's serial is the hexadecimal text of its content octets; the
    // index compares the minimal octets of the number.
    const TBytes written = HexToBytesLenient(serial);
    if (written.empty() || written.size() * 2 != serial.size())
        return false;
    uint32_t first = 0;
    auto size = static_cast<uint32_t>(written.size());
    CRLMinimalInteger(written.data(), first, size);
    const TBytes wanted(written.begin() + first, written.end());
    TLockGuard guard(ItemLock());
    BuildIndex();
    const uint8_t* raw = FRawData.data();
    auto at =
        std::lower_bound(FIndex.begin(), FIndex.end(), wanted, [&](const TIndexEntry& e, const TBytes& w) {
            if (e.SerialSize != size)
                return e.SerialSize < size;
            return std::memcmp(raw + e.SerialOffset, w.data(), size) < 0;
        });
    for (; at != FIndex.end() && at->SerialSize == size &&
           std::memcmp(raw + at->SerialOffset, wanted.data(), size) == 0;
         ++at) {
        if (EntryInScope(*at, certificate)) {
            reason = at->Reason;
            return true;
        }
    }
    return false;
}

bool THxCRL::HasUnknownCriticalExtension() {
    THxExtensions* extensions = GetExtensions();
    for (int i = 0; i < extensions->Count(); ++i)
        if (extensions->GetExtension(i)->Critical() && !CRLExtensionKnown(extensions->GetExtension(i)))
            return true;
    TLockGuard guard(ItemLock());
    BuildIndex();
    return FEntryUnknownCritical;
}

bool THxCRL::IsValidForCertificate(THxCertificate* certificate, const THxCRLDistributionPoint* point) {
    if (certificate == nullptr || point == nullptr)
        throw EHxError(seInvalidInputArgs);
    THxExtensions* extensions = GetExtensions();
    const auto* idp = extensions->FindExtension<THxCRLIssuingDistributionPointExtension>();
    if (idp == nullptr)
        return certificate->GetIssuerName()->IsEqual(GetIssuerName());
    if (idp->IndirectCRL() && point->CRLIssuer().Count() > 0) {
        if (!point->CRLIssuer().GetName(0)->IsDirectoryNameEqual(GetIssuerName()))
            return false;
    } else if (!certificate->GetIssuerName()->IsEqual(GetIssuerName())) {
        return false;
    }
    const auto* constraints = certificate->GetExtensions()->FindExtension<THxCertBasicConstraintsExtension>();
    const bool isCA = constraints != nullptr && constraints->CA();
    if (idp->OnlyContainsUserCerts() && isCA)
        return false;
    if (idp->OnlyContainsCACerts() && !isCA)
        return false;
    if (idp->OnlyContainsAttributeCerts())
        return false;
    const THxGeneralNames& names = idp->DistributionPoint();
    if (names.Count() == 0)
        return true;
    const THxCertCRLDistributionPointsExtension* points = certificate->FindCRLDistributionPoints();
    if (points == nullptr)
        return false;
    for (int p = 0; p < points->DistributionPoints().Count(); ++p) {
        const THxCRLDistributionPoint* candidate = points->DistributionPoints().GetPoint(p);
        const THxGeneralNames& theirs = candidate->DistributionPoint().Count() > 0
                                            ? candidate->DistributionPoint()
                                            : candidate->CRLIssuer();
        for (int i = 0; i < names.Count(); ++i)
            for (int j = 0; j < theirs.Count(); ++j)
                if (SameText(names.GetName(i)->Value(), theirs.GetName(j)->Value()))
                    return true;
    }
    return false;
}

bool THxCRL::HasSameScope(THxCRL* other) {
    if (other == nullptr)
        throw EHxError(seInvalidInputArgs);
    THxExtensions* mine = GetExtensions();
    THxExtensions* theirs = other->GetExtensions();
    if (!GetIssuerName()->IsEqual(other->GetIssuerName()))
        return false;
    const auto* a = mine->FindExtension<THxCRLIssuingDistributionPointExtension>();
    const auto* b = theirs->FindExtension<THxCRLIssuingDistributionPointExtension>();
    if ((a == nullptr) != (b == nullptr))
        return false;
    if (a != nullptr &&
        (!CRLNamesEqual(a->DistributionPoint(), b->DistributionPoint()) ||
         a->OnlySomeReasons() != b->OnlySomeReasons() ||
         a->OnlyContainsUserCerts() != b->OnlyContainsUserCerts() ||
         a->OnlyContainsCACerts() != b->OnlyContainsCACerts() || a->IndirectCRL() != b->IndirectCRL() ||
         a->OnlyContainsAttributeCerts() != b->OnlyContainsAttributeCerts()))
        return false;
    const auto* ka = mine->FindExtension<THxCertAuthorityKeyIdExtension>();
    const auto* kb = theirs->FindExtension<THxCertAuthorityKeyIdExtension>();
    if (ka != nullptr || kb != nullptr) {
        if (ka == nullptr || kb == nullptr)
            return false;
        if (!SameText(ka->KeyIdentifier(), kb->KeyIdentifier()) ||
            !SameText(ka->CertSerialNumber(), kb->CertSerialNumber()) ||
            !ka->CertIssuer().IsEqual(&kb->CertIssuer()))
            return false;
    }
    return true;
}

bool THxCRL::VerifySignature(THxCertificate* issuer) {
    if (issuer == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    const TBytes& signer = issuer->GetRawData();
    TBytes digest;
    TBytes signature;
    {
        TLockGuard guard(ItemLock());
        for (const TSignatureVerdict& known : FSignatureVerdicts)
            if (known.Signer == signer)
                return known.Holds;
        // The list's own algorithm must be the one its signed part names, octet for octet.
        const size_t size = FOuterAlgorithm.End - FOuterAlgorithm.Start;
        if (FInnerAlgorithm.End - FInnerAlgorithm.Start != size ||
            std::memcmp(FRawData.data() + FInnerAlgorithm.Start, FRawData.data() + FOuterAlgorithm.Start,
                        size) != 0)
            return false;
        // The signed part as it was signed, in whatever form it came, hashed where it
        // lies: a copy of it doubled what a list at the download cap costs.
        digest = SignedDigest(FSignatureAlgorithm.get(), FRawData, FSignedPart.Start,
                              FSignedPart.End - FSignedPart.Start);
        signature = FTree->GetValueByName("SignatureValue")->GetAsBytes();
    }
    const bool holds = VerifySignedDigest(issuer, FSignatureAlgorithm.get(), digest, signature);
    TLockGuard guard(ItemLock());
    if (FSignatureVerdicts.size() >= MaxSignatureVerdicts)
        FSignatureVerdicts.erase(FSignatureVerdicts.begin());
    FSignatureVerdicts.push_back({signer, holds});
    return holds;
}

void THxCRL::VerifyCRL(THxCertificate* issuer, THxCertificateStatusSet& status) {
    if (issuer == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    const auto* usage = issuer->GetExtensions()->FindExtension<THxCertKeyUsageExtension>();
    if (usage != nullptr && !usage->KeyUsage().Has(kfCRLSign))
        status.Include(csInvalidKeyUsage);
    // The signature first: a list the issuer did not sign is no one's, and its name (as
    // long as anyone on the way cares to make it) is not decoded to say so.
    if (!VerifySignature(issuer)) {
        status.Include(csInvalidSignature);
        return;
    }
    if (!GetIssuerName()->IsEqual(issuer->GetSubjectName()))
        status.Include(csIssuerNotEqualSubject);
}

void HxCRLInitialize() {
    RegisterStorageItemClass(ikCRL, &StorageItemClassOf<THxCRL>());
}

void HxCRLFinalize() {
    if (RegisteredStorageItemClass(ikCRL) == &StorageItemClassOf<THxCRL>())
        RegisterStorageItemClass(ikCRL, nullptr);
}

} // namespace tessaly
