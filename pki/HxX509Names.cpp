// Attributes, distinguished names and general names.

#include "pki/HxX509Names.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/RtlByteCursor.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace {

[[noreturn]] void Raise(THxErrorCode code) {
    throw EHxError(code);
}

std::string ValueText(const TBytes& data, THxASN1DataType type) {
    THxLexemData lexem;
    lexem.Data = data;
    lexem.DataType = type;
    return THxASN1Reader::ReadAsString(nullptr, lexem);
}

// The text of an explicitly tagged ANY: its contents are one inner element, shown
// as its own type shows it.
std::string InnerText(THxLexemInfo* node) {
    if (node->GetIsNull())
        return std::string();
    const TBytes inner = node->GetAsBytes();
    try {
        TByteCursor c(inner, [](const std::string&) { throw EHxError(seWrongDataFormat); });
        const uint8_t tag = c.ReadUInt8();
        size_t length = c.ReadUInt8();
        if (length == 0x81)
            length = c.ReadUInt8();
        else if (length == 0x82)
            length = c.ReadUInt16BE();
        else if (length >= 0x80)
            Raise(seWrongDataFormat);
        const TBytes contents = c.ReadBytes(length);
        THxASN1DataType type;
        if (THxASN1Compiler::TagToDataType(tag, type))
            return ValueText(contents, type);
    } catch (const EHxError&) {
    }
    return ValueText(inner, dtOctetString);
}

void CheckItem(const void* item) {
    if (item == nullptr)
        Raise(seInvalidInputArgs);
}

// One code point of well-formed UTF-8 at `at` (which it moves past); false at bytes
// that are not, which are then left to the caller as they are.
bool NamesNextCodePoint(const std::string& text, size_t& at, uint32_t& code) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data()) + at;
    if (data[0] < 0x80) {
        code = data[0];
        ++at;
        return true;
    }
    size_t subpart = 0;
    const size_t length = Utf8SequenceLength(data, text.size() - at, subpart);
    if (length == 0)
        return false;
    code = data[0] & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i)
        code = (code << 6) | (data[i] & 0x3Fu);
    at += length;
    return true;
}

// The mapping of directory-name preparation (RFC 4518's mapping step): controls,
// format characters, soft hyphens and variation selectors to nothing; every space and
// separator to SPACE; full case folding; and compatibility decomposition, so that
// fullwidth, circled or mathematical letters and ligatures read as the letters they
// are made of. Canonical reordering of combining marks and composition (the rest of
// normalisation) are left out: both sides of a comparison are decomposed alike, so
// only marks written in another order keep two spellings apart. Unassigned code points
// map to themselves.
struct TNamePrepRow {
    char32_t First;
    char32_t Last;
    // 1 or 2: First, First + Stride, ... Last each map to itself plus Delta (those
    // between to themselves); 0: each of First..Last maps to the Length code points of
    // NamePrepPool at Offset.
    uint8_t Stride;
    int32_t Delta;
    uint16_t Offset;
    uint8_t Length;
};

#include "pki/HxNamePrepTable.inc"

constexpr char32_t HangulFirst = 0xAC00;
constexpr char32_t HangulLast = 0xD7A3;

// Calls emit with each code point `c` prepares to; a SPACE stands for white space.
template <class TEmit> void NamesPrepareCodePoint(char32_t c, TEmit&& emit) {
    if (c >= 0x20 && c < 0x7F) {
        emit(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        return;
    }
    if (c >= HangulFirst && c <= HangulLast) {
        // Hangul syllables decompose by arithmetic into their two or three jamo.
        const char32_t s = c - HangulFirst;
        emit(0x1100 + s / 588);
        emit(0x1161 + (s % 588) / 28);
        if (s % 28 != 0)
            emit(0x11A7 + s % 28);
        return;
    }
    const TNamePrepRow* end = NamePrepRows + sizeof(NamePrepRows) / sizeof(NamePrepRows[0]);
    const TNamePrepRow* row =
        std::upper_bound(NamePrepRows, end, c, [](char32_t v, const TNamePrepRow& r) { return v < r.First; });
    if (row == NamePrepRows || c > (--row)->Last) {
        emit(c);
        return;
    }
    if (row->Stride == 0) {
        for (size_t i = 0; i < row->Length; ++i)
            emit(NamePrepPool[row->Offset + i]);
        return;
    }
    emit((c - row->First) % row->Stride == 0 ? static_cast<char32_t>(static_cast<int32_t>(c) + row->Delta)
                                             : c);
}

// The code points of a BMPString (UTF-16, a surrogate pair standing for one code point)
// or a UniversalString (UTF-32); false for one of an odd length (BMPString) or a length
// not a multiple of four (UniversalString), a lone surrogate, or a value beyond
// U+10FFFF.
bool NamesWideCodePoints(const TBytes& data, bool universal, std::u32string& codes) {
    codes.clear();
    if (universal) {
        if (data.size() % 4 != 0)
            return false;
        for (size_t i = 0; i < data.size(); i += 4) {
            const char32_t c = (char32_t(data[i]) << 24) | (char32_t(data[i + 1]) << 16) |
                               (char32_t(data[i + 2]) << 8) | char32_t(data[i + 3]);
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                return false;
            codes += c;
        }
        return true;
    }
    if (data.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < data.size(); i += 2) {
        const char32_t unit = (char32_t(data[i]) << 8) | data[i + 1];
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
        if (unit < 0xD800 || unit > 0xDBFF) {
            codes += unit;
            continue;
        }
        if (i + 3 >= data.size())
            return false;
        const char32_t low = (char32_t(data[i + 2]) << 8) | data[i + 3];
        if (low < 0xDC00 || low > 0xDFFF)
            return false;
        codes += 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
    }
    return true;
}

// Whether the octets are UTF-8: no overlong form (an overlong space would be a space
// to a lenient reader and none to us), no surrogate, nothing past U+10FFFF, no
// sequence cut short, no stray continuation octet.
bool NamesWellFormedUtf8(const TBytes& data) {
    for (size_t at = 0; at < data.size();) {
        if (data[at] < 0x80) {
            ++at;
            continue;
        }
        size_t subpart = 0;
        const size_t length = Utf8SequenceLength(data.data() + at, data.size() - at, subpart);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// Whether every octet of a restricted string lies in its type's character set, and a
// UTF8String is UTF-8. PrintableString also takes '*', '&', '@' and '_': ASCII that
// deployed certificates put there (wildcard and mail names, "AT&T"), and that reads
// the same in any type. TeletexString is read as Latin-1, as it is commonly written,
// and VideotexString, GraphicString and GeneralString switch character sets by
// escapes: none of them is checked here.
bool NamesInCharacterSet(const TBytes& data, THxASN1DataType type) {
    const auto all = [&](auto allowed) { return std::all_of(data.begin(), data.end(), allowed); };
    switch (type) {
    case dtUTF8String:
        return NamesWellFormedUtf8(data);
    case dtNumericString:
        return all([](uint8_t b) { return (b >= '0' && b <= '9') || b == ' '; });
    case dtPrintableString:
        return all([](uint8_t b) {
            return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                   (b != 0 && std::strchr(" '()+,-./:=?*&@_", b) != nullptr);
        });
    case dtIA5String:
        return all([](uint8_t b) { return b < 0x80; });
    case dtVisibleString:
        return all([](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
    default:
        return true;
    }
}

} // namespace

// ---- THxASN1Attribute

THxASN1Attribute::THxASN1Attribute(const std::string& oid, const TBytes& data, THxASN1DataType dataType)
    : FOId(oid), FDataType(dataType), FData(data) {}

THxASN1Attribute::THxASN1Attribute(const std::string& oid, const std::string& value, THxASN1DataType dataType)
    : FOId(oid), FDataType(dataType) {
    THxLexemData lexem;
    lexem.DataType = dataType;
    THxASN1Writer::WriteAsString(lexem, value);
    FDataType = lexem.DataType;
    FData = std::move(lexem.Data);
}

std::unique_ptr<THxASN1Attribute> AttributeFromNode(const std::string& oid, THxLexemInfo* value) {
    TBytes data = value->GetAsBytes();
    // Any non-zero octet is TRUE; held as DER writes it, so the value encodes to itself.
    if (value->GetDataType() == dtBoolean && data.size() == 1 && data[0] != 0)
        data[0] = 0xFF;
    auto attribute = std::make_unique<THxASN1Attribute>(oid, data, value->GetDataType());
    // A tag of no type of ours, or a context tag: keep the element itself.
    const TBytes element = value->GetEncodedData();
    if (!element.empty() && element[0] != ASN1Keywords[value->GetDataType()].Tag)
        attribute->SetEncodedValue(element);
    return attribute;
}

TBytes THxASN1Attribute::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_ATTR_AND_VALUE_DESC);
    asn.GetValueByName("AttrType")->SetAsOId(FOId.Value());
    THxLexemInfo* value = asn.GetValueByName("AttrValue");
    if (!FEncodedValue.empty()) {
        value->SetEncodedData(FEncodedValue);
    } else {
        value->SetDataType(FDataType);
        value->SetAsBytes(FData);
    }
    return asn.Build();
}

std::string THxASN1Attribute::GetValueAsString() const {
    return ValueText(FData, FDataType);
}

bool THxASN1Attribute::IsValueEqual(const THxASN1Attribute* other) const {
    return other != nullptr && other->FDataType == FDataType && other->FData == FData;
}

bool THxASN1Attribute::IsMalformedText() const {
    if (!FEncodedValue.empty())
        return false;
    if (FDataType != dtBMPString && FDataType != dtUniversalString)
        return !NamesInCharacterSet(FData, FDataType);
    std::u32string codes;
    return !NamesWideCodePoints(FData, FDataType == dtUniversalString, codes);
}

bool THxASN1Attribute::PreparedValueText(std::string& text) const {
    // A value kept whole under a tag of no type of ours is no string we can read.
    if (!FEncodedValue.empty())
        return false;
    switch (FDataType) {
    case dtUTF8String:
    case dtNumericString:
    case dtPrintableString:
    case dtTeletexString:
    case dtVideotexString:
    case dtIA5String:
    case dtGraphicString:
    case dtVisibleString:
    case dtGeneralString:
    case dtUniversalString:
    case dtBMPString:
        break;
    default:
        return false;
    }
    text.clear();
    // Octets outside a restricted type's set are no text of that type: read as UTF-8
    // they could spell a name written properly elsewhere; nor is a UTF8String that is
    // not UTF-8, which a lenient reader takes for another name.
    if (IsMalformedText())
        return false;
    bool pendingSpace = false;
    const auto put = [&](char32_t code) {
        if (code == ' ') {
            pendingSpace = true;
            return;
        }
        if (pendingSpace && !text.empty())
            text += ' ';
        pendingSpace = false;
        AppendUtf8(text, code);
    };
    if (FDataType == dtBMPString || FDataType == dtUniversalString) {
        std::u32string codes;
        if (!NamesWideCodePoints(FData, FDataType == dtUniversalString, codes)) {
            text.clear();
            return false;
        }
        for (char32_t code : codes)
            NamesPrepareCodePoint(code, put);
        return true;
    }
    if (FDataType == dtTeletexString) {
        for (uint8_t b : FData)
            NamesPrepareCodePoint(b, put);
        return true;
    }
    const std::string raw = GetValueAsString();
    size_t at = 0;
    while (at < raw.size()) {
        uint32_t code = 0;
        if (!NamesNextCodePoint(raw, at, code)) {
            // Not UTF-8 (in a string type of escapes, never in a UTF8String): the byte
            // stands for itself, unmapped.
            if (pendingSpace && !text.empty())
                text += ' ';
            pendingSpace = false;
            text += raw[at++];
            continue;
        }
        NamesPrepareCodePoint(code, put);
    }
    return true;
}

bool THxASN1Attribute::IsValuePreparedEqual(const THxASN1Attribute* other) const {
    if (other == nullptr)
        return false;
    // A malformed string matches nothing, not even itself.
    if (IsMalformedText() || other->IsMalformedText())
        return false;
    std::string mine, theirs;
    const bool myText = PreparedValueText(mine);
    const bool theirText = other->PreparedValueText(theirs);
    if (myText && theirText)
        return mine == theirs;
    if (myText || theirText)
        return false;
    return IsValueEqual(other) && other->FEncodedValue == FEncodedValue;
}

std::unique_ptr<THxPersistent> THxASN1Attribute::Clone() const {
    auto copy = std::make_unique<THxASN1Attribute>();
    copy->Assign(this);
    return copy;
}

void THxASN1Attribute::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxASN1Attribute*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FOId.Assign(&other->FOId);
    FDataType = other->FDataType;
    FData = other->FData;
    FEncodedValue = other->FEncodedValue;
}

// ---- THxPKCS7Attribute

void THxPKCS7Attribute::Parse(THxLexemInfo* node) {
    THxOId type(node->GetValueByName("Type")->GetAsOId());
    THxASN1Attributes values;
    THxLexemInfo* list = node->GetValueByName("Values");
    for (int32_t i = 0; i < list->GetCount(); ++i)
        values.Add(AttributeFromNode(type.Value(), list->GetItem(i)->GetValueByName("Value")));
    FAttrType.Assign(&type);
    FValues.Assign(&values);
}

TBytes THxPKCS7Attribute::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_ATTRIBUTE_DESC);
    asn.GetValueByName("Type")->SetAsOId(FAttrType.Value());
    THxLexemInfo* values = asn.GetValueByName("Values");
    values->SetCount(GetCount());
    if (GetCount() == 0)
        values->SetPreDefinedSize(0);
    for (int i = 0; i < GetCount(); ++i) {
        const THxASN1Attribute* v = GetValue(i);
        THxLexemInfo* node = values->GetItem(i)->GetValueByName("Value");
        if (!v->EncodedValue().empty()) {
            node->SetEncodedData(v->EncodedValue());
        } else {
            node->SetDataType(v->DataType());
            node->SetAsBytes(v->Data());
        }
    }
    return asn.Build();
}

void THxPKCS7Attribute::AddValue(std::unique_ptr<THxASN1Attribute> value) {
    CheckItem(value.get());
    FValues.Add(std::move(value));
}

void THxPKCS7Attribute::AddValue(const TBytes& data, THxASN1DataType dataType) {
    FValues.Add(std::make_unique<THxASN1Attribute>(FAttrType.Value(), data, dataType));
}

void THxPKCS7Attribute::AddValue(const std::string& text, THxASN1DataType dataType) {
    FValues.Add(std::make_unique<THxASN1Attribute>(FAttrType.Value(), text, dataType));
}

void THxPKCS7Attribute::SetValue(int index, std::unique_ptr<THxASN1Attribute> value) {
    CheckItem(value.get());
    FValues.SetAttribute(index, std::move(value));
}

std::unique_ptr<THxPersistent> THxPKCS7Attribute::Clone() const {
    auto copy = std::make_unique<THxPKCS7Attribute>();
    copy->Assign(this);
    return copy;
}

void THxPKCS7Attribute::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxPKCS7Attribute*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FAttrType.Assign(&other->FAttrType);
    FValues.Assign(&other->FValues);
}

void THxPKCS7Attributes::Parse(THxLexemInfo* node) {
    Clear();
    for (int32_t i = 0; i < node->GetCount(); ++i) {
        auto attribute = std::make_unique<THxPKCS7Attribute>();
        auto* item = static_cast<THxComplexLexemInfo*>(node->GetItem(i));
        attribute->Parse(item->Items(0));
        Add(std::move(attribute));
    }
}

TBytes THxPKCS7Attributes::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(GetDescription());
    THxLexemInfo* root = asn.GetRoot();
    root->SetCount(Count());
    if (Count() == 0)
        root->SetPreDefinedSize(0);
    for (int i = 0; i < Count(); ++i)
        root->GetItem(i)->SetEncodedData(GetAttribute(i)->Encode());
    return asn.Build();
}

// ---- THxRelativeDistinguishedName

void THxRelativeDistinguishedName::Parse(THxLexemInfo* node) {
    THxASN1Attributes attributes;
    if (node != nullptr)
        for (int32_t i = 0; i < node->GetCount(); ++i) {
            THxLexemInfo* pair = node->GetItem(i);
            attributes.Add(AttributeFromNode(pair->GetValueByName("AttrType")->GetAsOId(),
                                             pair->GetValueByName("AttrValue")));
        }
    FAttributes.Assign(&attributes);
}

TBytes THxRelativeDistinguishedName::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_RDN_FORMAT);
    THxLexemInfo* root = asn.GetRoot();
    root->SetCount(GetCount());
    if (GetCount() == 0)
        root->SetPreDefinedSize(0);
    for (int i = 0; i < GetCount(); ++i)
        root->GetItem(i)->GetValueByName("Attr")->SetAsBytes(GetAttribute(i)->Encode());
    return asn.Build();
}

void THxRelativeDistinguishedName::Add(std::unique_ptr<THxASN1Attribute> attribute) {
    CheckItem(attribute.get());
    FAttributes.Add(std::move(attribute));
}

void THxRelativeDistinguishedName::Add(const std::string& oid, const std::string& value,
                                       THxASN1DataType dataType) {
    FAttributes.Add(std::make_unique<THxASN1Attribute>(oid, value, dataType));
}

void THxRelativeDistinguishedName::Remove(const std::string& oidOrName) {
    const int index = IndexOf(oidOrName);
    if (index >= 0)
        FAttributes.Delete(index);
}

int THxRelativeDistinguishedName::IndexOf(const std::string& oidOrName) const {
    for (int i = 0; i < GetCount(); ++i) {
        const THxOId& oid = GetAttribute(i)->OId();
        if (SameText(oid.Value(), oidOrName) || SameText(oid.GetDisplayName(), oidOrName))
            return i;
    }
    return -1;
}

std::string THxRelativeDistinguishedName::GetValueByOId(const std::string& oidOrName) const {
    const int index = IndexOf(oidOrName);
    if (index < 0)
        throw EHxError::CreateFmt(HxConsts::SDistinguishedNameNotFound, seDistinguishedNameNotFound,
                                  oidOrName);
    return GetValue(index);
}

namespace {

// RDNs of up to this many attributes are matched pair by pair; larger ones (a peer can
// write thousands of attributes into one RDN, and the pairwise match costs the square
// of their number) by sorting their keys.
constexpr int NamesPairwiseRDNSize = 8;

// An attribute as one string that equals another's exactly when the two attributes
// match: the same identifier and, `prepared`, values IsValuePreparedEqual calls equal,
// else the same type and octets. False for a malformed string under `prepared`, which
// matches nothing.
bool NamesAttributeKey(const THxASN1Attribute& attribute, bool prepared, std::string& key) {
    key = attribute.OId().Value();
    key += '\0';
    if (prepared) {
        if (attribute.IsMalformedText())
            return false;
        std::string text;
        if (attribute.PreparedValueText(text)) {
            key += 'T';
            key += text;
            return true;
        }
        key += 'V';
    }
    // The type, the octets' length, the octets, and (prepared) a whole element kept
    // for a tag of no type of ours: no two different values meet.
    key += static_cast<char>(attribute.DataType());
    const uint64_t size = attribute.Data().size();
    for (int shift = 56; shift >= 0; shift -= 8)
        key += static_cast<char>((size >> shift) & 0xFF);
    key.append(attribute.Data().begin(), attribute.Data().end());
    if (prepared)
        key.append(attribute.EncodedValue().begin(), attribute.EncodedValue().end());
    return true;
}

bool NamesSortedKeys(const THxRelativeDistinguishedName& rdn, bool prepared, std::vector<std::string>& keys) {
    keys.resize(static_cast<size_t>(rdn.GetCount()));
    for (int i = 0; i < rdn.GetCount(); ++i)
        if (!NamesAttributeKey(*rdn.GetAttribute(i), prepared, keys[static_cast<size_t>(i)]))
            return false;
    std::sort(keys.begin(), keys.end());
    return true;
}

bool NamesRDNMatch(const THxRelativeDistinguishedName& a, const THxRelativeDistinguishedName& b,
                   bool prepared) {
    if (a.GetCount() != b.GetCount())
        return false;
    // Matching is an equivalence, so a one-to-one match exists exactly when both sorted
    // key lists are equal.
    if (a.GetCount() > NamesPairwiseRDNSize) {
        std::vector<std::string> mine, theirs;
        return NamesSortedKeys(a, prepared, mine) && NamesSortedKeys(b, prepared, theirs) && mine == theirs;
    }
    std::vector<bool> used(static_cast<size_t>(b.GetCount()), false);
    for (int i = 0; i < a.GetCount(); ++i) {
        const THxASN1Attribute* x = a.GetAttribute(i);
        bool found = false;
        for (int j = 0; j < b.GetCount() && !found; ++j) {
            const THxASN1Attribute* y = b.GetAttribute(j);
            if (!used[static_cast<size_t>(j)] && y->OId().Value() == x->OId().Value() &&
                (prepared ? x->IsValuePreparedEqual(y) : x->IsValueEqual(y))) {
                used[static_cast<size_t>(j)] = true;
                found = true;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

} // namespace

bool THxRelativeDistinguishedName::IsPreparedEqual(const THxRelativeDistinguishedName* other) const {
    return other != nullptr && NamesRDNMatch(*this, *other, true);
}

bool THxRelativeDistinguishedName::IsEqual(const THxRelativeDistinguishedName* other) const {
    return other != nullptr && NamesRDNMatch(*this, *other, false);
}

std::string THxRelativeDistinguishedName::GetText() const {
    std::string text;
    for (int i = 0; i < GetCount(); ++i) {
        if (i > 0)
            text += ", ";
        text += GetAttrName(i) + "=" + GetValue(i);
    }
    return text;
}

std::unique_ptr<THxPersistent> THxRelativeDistinguishedName::Clone() const {
    auto copy = std::make_unique<THxRelativeDistinguishedName>();
    copy->Assign(this);
    return copy;
}

void THxRelativeDistinguishedName::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxRelativeDistinguishedName*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other != this)
        FAttributes.Assign(&other->FAttributes);
}

// ---- THxDistinguishedName

THxDistinguishedName::THxDistinguishedName() = default;
THxDistinguishedName::~THxDistinguishedName() = default;

void THxDistinguishedName::Parse(THxLexemInfo* node) {
    THxDistinguishedName parsed;
    if (node != nullptr)
        for (int32_t i = 0; i < node->GetCount(); ++i) {
            auto rdn = std::make_unique<THxRelativeDistinguishedName>();
            rdn->Parse(node->GetItem(i)->GetValueByName("Attrs"));
            parsed.Add(std::move(rdn));
        }
    Assign(&parsed);
}

void THxDistinguishedName::Decode(const TBytes& buffer, int32_t offset, int32_t count) {
    Clear();
    THxASN1Compiler asn;
    if (!asn.ParseBuffer(asn1_DISTINGUISHED_NAMES, buffer, offset, count))
        Raise(seWrongDataFormat);
    Parse(asn.GetValueByName("Names"));
}

TBytes THxDistinguishedName::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_DISTINGUISHED_NAME_FORMAT);
    THxLexemInfo* root = asn.GetRoot();
    root->SetCount(GetCount());
    if (GetCount() == 0)
        root->SetPreDefinedSize(0);
    for (int i = 0; i < GetCount(); ++i)
        root->GetItem(i)->SetEncodedData(GetRDN(i)->Encode());
    return asn.Build();
}

void THxDistinguishedName::Add(std::unique_ptr<THxRelativeDistinguishedName> rdn) {
    CheckItem(rdn.get());
    FRDNs.Add(std::move(rdn));
}

void THxDistinguishedName::Add(const std::string& oid, const std::string& value, THxASN1DataType dataType) {
    auto rdn = std::make_unique<THxRelativeDistinguishedName>();
    rdn->Add(oid, value, dataType);
    FRDNs.Add(std::move(rdn));
}

void THxDistinguishedName::Clear() {
    FRDNs.Clear();
}
void THxDistinguishedName::Delete(int index) {
    FRDNs.Delete(index);
}

THxRelativeDistinguishedName* THxDistinguishedName::GetRDN(int index) const {
    return static_cast<THxRelativeDistinguishedName*>(FRDNs.Items(index));
}

int THxDistinguishedName::GetCount() const {
    return FRDNs.Count();
}

int THxDistinguishedName::GetAttrCount() const {
    int count = 0;
    for (int i = 0; i < GetCount(); ++i)
        count += GetRDN(i)->GetCount();
    return count;
}

const THxASN1Attribute* THxDistinguishedName::FlatAttribute(int flatIndex) const {
    int at = flatIndex;
    if (at >= 0)
        for (int i = 0; i < GetCount(); ++i) {
            if (at < GetRDN(i)->GetCount())
                return GetRDN(i)->GetAttribute(at);
            at -= GetRDN(i)->GetCount();
        }
    throw Exception(Format(HxConsts::SListIndexError, flatIndex));
}

int THxDistinguishedName::IndexOfOId(const std::string& oidOrName) const {
    int base = 0;
    for (int i = 0; i < GetCount(); ++i) {
        const int hit = GetRDN(i)->IndexOf(oidOrName);
        if (hit >= 0)
            return base + hit;
        base += GetRDN(i)->GetCount();
    }
    return -1;
}

std::string THxDistinguishedName::GetAttrName(int flatIndex) const {
    return FlatAttribute(flatIndex)->OId().GetDisplayName();
}

std::string THxDistinguishedName::GetValue(int flatIndex) const {
    return FlatAttribute(flatIndex)->GetValueAsString();
}

std::string THxDistinguishedName::GetValueByOId(const std::string& oidOrName) const {
    const int index = IndexOfOId(oidOrName);
    if (index < 0)
        throw EHxError::CreateFmt(HxConsts::SDistinguishedNameNotFound, seDistinguishedNameNotFound,
                                  oidOrName);
    return GetValue(index);
}

bool THxDistinguishedName::IsEqual(const THxDistinguishedName* other) const {
    if (other == nullptr || other->GetCount() != GetCount())
        return false;
    for (int i = 0; i < GetCount(); ++i)
        if (!GetRDN(i)->IsEqual(other->GetRDN(i)))
            return false;
    return true;
}

bool THxDistinguishedName::HasMalformedText() const {
    for (int i = 0; i < GetCount(); ++i) {
        const THxRelativeDistinguishedName* rdn = GetRDN(i);
        for (int j = 0; j < rdn->GetCount(); ++j)
            if (rdn->GetAttribute(j)->IsMalformedText())
                return true;
    }
    return false;
}

std::string THxDistinguishedName::GetText() const {
    std::string text;
    for (int i = 0; i < GetCount(); ++i) {
        if (i > 0)
            text += "; ";
        text += GetRDN(i)->GetText();
    }
    return text;
}

std::unique_ptr<THxPersistent> THxDistinguishedName::Clone() const {
    auto copy = std::make_unique<THxDistinguishedName>();
    copy->Assign(this);
    return copy;
}

void THxDistinguishedName::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxDistinguishedName*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FRDNs.Clear();
    for (int i = 0; i < other->GetCount(); ++i)
        FRDNs.Add(other->GetRDN(i)->Clone());
}

// ---- THxGeneralName

void THxGeneralName::Parse(THxLexemInfo* node) {
    THxGeneralName parsed;
    parsed.FKind = node->Name();
    if (SameText(parsed.FKind, "OtherName")) {
        parsed.FValue =
            node->GetValueByName("TypeId")->GetAsOId() + "=" + InnerText(node->GetValueByName("Value"));
    } else if (SameText(parsed.FKind, "DirectoryName")) {
        parsed.FDirectoryName.Parse(node);
        parsed.FValue = parsed.FDirectoryName.GetText();
    } else if (SameText(parsed.FKind, "EdiPartyName")) {
        parsed.FValue = InnerText(node->GetValueByName("NameAssigner")) + "=" +
                        InnerText(node->GetValueByName("PartyName"));
    } else {
        parsed.FValue = node->GetAsString();
    }
    Assign(&parsed);
}

std::string THxGeneralName::GetText() const {
    if (FKind.empty())
        return FValue;
    if (SameText(FKind, "DirectoryName"))
        return "Directory Address: " + FValue;
    if (SameText(FKind, "OtherName") || SameText(FKind, "EdiPartyName") || SameText(FKind, "Relative Name"))
        return FKind + ": " + FValue;
    return FKind + "=" + FValue;
}

bool THxGeneralName::IsEqual(const THxGeneralName* other) const {
    if (other == nullptr || !SameText(FKind, other->FKind))
        return false;
    if (SameText(FKind, "DirectoryName"))
        return FDirectoryName.IsEqual(&other->FDirectoryName);
    return SameText(FValue, other->FValue);
}

bool THxGeneralName::IsDirectoryNameEqual(const THxDistinguishedName* name) const {
    return name != nullptr && FDirectoryName.IsEqual(name);
}

std::unique_ptr<THxPersistent> THxGeneralName::Clone() const {
    auto copy = std::make_unique<THxGeneralName>();
    copy->Assign(this);
    return copy;
}

void THxGeneralName::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxGeneralName*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FKind = other->FKind;
    FValue = other->FValue;
    FDirectoryName.Assign(&other->FDirectoryName);
}

// ---- THxGeneralNames

void THxGeneralNames::SetName(int index, std::unique_ptr<THxGeneralName> item) {
    CheckItem(item.get());
    SetItems(index, std::move(item));
}

void THxGeneralNames::Parse(THxLexemInfo* node) {
    if (node == nullptr || node->GetIsNull())
        return;
    for (int32_t i = 0; i < node->GetCount(); ++i) {
        auto name = std::make_unique<THxGeneralName>();
        name->Parse(node->GetItem(i)->GetValueByName("Name"));
        Add(std::move(name));
    }
}

std::string THxGeneralNames::GetText() const {
    std::string text;
    for (int i = 0; i < Count(); ++i) {
        if (i > 0)
            text += "; ";
        text += GetName(i)->GetText();
    }
    return text;
}

THxGeneralName* THxGeneralNames::FindByKind(const std::string& kind) const {
    for (int i = 0; i < Count(); ++i)
        if (SameText(GetName(i)->Kind(), kind))
            return GetName(i);
    return nullptr;
}

bool THxGeneralNames::IsEqual(const THxGeneralNames* other) const {
    if (other == nullptr || other->Count() != Count())
        return false;
    for (int i = 0; i < Count(); ++i)
        if (!GetName(i)->IsEqual(other->GetName(i)))
            return false;
    return true;
}

bool THxGeneralNames::HasName(const THxDistinguishedName* name) const {
    if (name == nullptr)
        return false;
    for (int i = 0; i < Count(); ++i)
        if (SameText(GetName(i)->Kind(), "DirectoryName") && GetName(i)->IsDirectoryNameEqual(name))
            return true;
    return false;
}

} // namespace tessaly
