#pragma once
// Attributes, distinguished names and general names of X.509 and CMS.
//
// An attribute holds one identifier and one value as its ASN.1 type and content
// octets; names compare values by type and octets exactly (no case folding, no
// space folding: a PrintableString "Test" and a UTF8String "Test" differ), so name
// comparison (issuer chaining) fails closed. Name constraints compare prepared values
// instead (IsValuePreparedEqual), where a CA's subtree must catch every way of writing
// the same name. Within an RDN attributes are matched one to one, in any order. A general name keeps the kind
// of its alternative and its value as text; general names of different kinds never compare equal.

#include <memory>
#include <string>

#include "pki/HxASN1.h"
#include "pki/HxAlgorithmIdentifiers.h"
#include "runtime/HxUtils.h"

namespace tessaly {

class THxASN1Attribute : public THxPersistent {
    TESSALY_CLASS(THxASN1Attribute, THxPersistent)
public:
    THxASN1Attribute() = default;
    THxASN1Attribute(const std::string& oid, const TBytes& data, THxASN1DataType dataType);
    // The text converted as a field of that type converts it.
    THxASN1Attribute(const std::string& oid, const std::string& value, THxASN1DataType dataType);

    const THxOId& OId() const { return FOId; }
    THxASN1DataType DataType() const { return FDataType; }
    const TBytes& Data() const { return FData; }
    void SetOId(const THxOId& oid) { FOId.Assign(&oid); }

    // The DER of the identifier followed by the DER of the value. A value whose
    // tag is not that of a type of ours was kept whole in Data (EncodedValue).
    TBytes Encode() const;
    std::string GetValueAsString() const;
    // Same type, same octets; the identifiers are not compared.
    bool IsValueEqual(const THxASN1Attribute* other) const;
    // Values of any string type compare by their prepared text (PreparedValueText),
    // so a PrintableString and a UTF8String of the same name are equal; other values
    // as IsValueEqual. A malformed string equals nothing. The identifiers are not
    // compared.
    bool IsValuePreparedEqual(const THxASN1Attribute* other) const;
    // A string value prepared for matching, in UTF-8 (a TeletexString read as Latin-1):
    // controls, format characters (soft hyphens, zero-width spaces, joiners) and
    // variation selectors dropped, every Unicode space a SPACE, letters case-folded
    // (full folding: "SS" and the sharp s alike) and every character decomposed,
    // compatibility forms included (fullwidth, circled, ligatures); white space at
    // either end removed and every inner run of it one space. Combining marks are not
    // put in canonical order (the one step of full normalisation left out), so marks
    // written in another order still differ. False for a value of no string type and a
    // malformed one (IsMalformedText).
    bool PreparedValueText(std::string& text) const;
    // A BMPString of odd length or with a lone surrogate, a UniversalString of a
    // length not a multiple of four or holding a surrogate or a value beyond U+10FFFF,
    // a NumericString, PrintableString, IA5String or VisibleString holding an octet
    // outside its character set (a PrintableString may also hold '*', '&', '@', '_'),
    // or a UTF8String that is not UTF-8 (an overlong form, a surrogate, a value past
    // U+10FFFF, a sequence cut short). TeletexString is read as Latin-1 and never
    // malformed.
    bool IsMalformedText() const;

    // A value read with a tag none of our types has keeps its whole element here, so
    // it is written back unchanged.
    const TBytes& EncodedValue() const { return FEncodedValue; }
    void SetEncodedValue(const TBytes& element) { FEncodedValue = element; }

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    THxOId FOId;
    THxASN1DataType FDataType = dtAny;
    TBytes FData;
    TBytes FEncodedValue;
};

class THxASN1Attributes : public THxPersistentObjectList {
    TESSALY_CLASS(THxASN1Attributes, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxASN1Attribute>(); }
    THxASN1Attribute* GetAttribute(int index) const { return static_cast<THxASN1Attribute*>(Items(index)); }
    void SetAttribute(int index, std::unique_ptr<THxASN1Attribute> item) { SetItems(index, std::move(item)); }
};

// An attribute value read from a decoded node: its type and octets, and for a tag
// of no type of ours the whole element.
std::unique_ptr<THxASN1Attribute> AttributeFromNode(const std::string& oid, THxLexemInfo* value);

class THxPKCS7Attribute : public THxPersistent {
    TESSALY_CLASS(THxPKCS7Attribute, THxPersistent)
public:
    const THxOId& AttrType() const { return FAttrType; }
    void SetAttrType(const THxOId& oid) { FAttrType.Assign(&oid); }

    void Parse(THxLexemInfo* node);
    TBytes Encode() const;

    void AddValue(std::unique_ptr<THxASN1Attribute> value);
    void AddValue(const TBytes& data, THxASN1DataType dataType);
    void AddValue(const std::string& text, THxASN1DataType dataType);
    void Clear() { FValues.Clear(); }
    void Delete(int index) { FValues.Delete(index); }
    int GetCount() const { return FValues.Count(); }
    THxASN1Attribute* GetValue(int index) const { return FValues.GetAttribute(index); }
    void SetValue(int index, std::unique_ptr<THxASN1Attribute> value);

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    THxOId FAttrType;
    THxASN1Attributes FValues;
};

class THxPKCS7Attributes : public THxPersistentObjectList {
    TESSALY_CLASS(THxPKCS7Attributes, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxPKCS7Attribute>(); }
    virtual THxASN1Description GetDescription() const { return asn1_ATTRIBUTES_DESC; }
    THxPKCS7Attribute* GetAttribute(int index) const { return static_cast<THxPKCS7Attribute*>(Items(index)); }
    void SetAttribute(int index, std::unique_ptr<THxPKCS7Attribute> item) {
        SetItems(index, std::move(item));
    }
    void Parse(THxLexemInfo* node);
    TBytes Encode() const;
};

class THxRelativeDistinguishedName : public THxPersistent {
    TESSALY_CLASS(THxRelativeDistinguishedName, THxPersistent)
public:
    void Parse(THxLexemInfo* node);
    TBytes Encode() const;

    void Add(std::unique_ptr<THxASN1Attribute> attribute);
    void Add(const std::string& oid, const std::string& value, THxASN1DataType dataType);
    void Clear() { FAttributes.Clear(); }
    void Delete(int index) { FAttributes.Delete(index); }
    // Deletes the attribute IndexOf finds; nothing when none.
    void Remove(const std::string& oidOrName);
    int GetCount() const { return FAttributes.Count(); }
    THxASN1Attribute* GetAttribute(int index) const { return FAttributes.GetAttribute(index); }
    // By dotted identifier or short name, the case of a to z ignored; -1 when none.
    int IndexOf(const std::string& oidOrName) const;
    std::string GetAttrName(int index) const { return GetAttribute(index)->OId().GetDisplayName(); }
    std::string GetValue(int index) const { return GetAttribute(index)->GetValueAsString(); }
    // seDistinguishedNameNotFound, naming the text, when nothing matches.
    std::string GetValueByOId(const std::string& oidOrName) const;
    // The same attributes in any order, each matched to one of the other's.
    bool IsEqual(const THxRelativeDistinguishedName* other) const;
    // The same with values compared by IsValuePreparedEqual.
    bool IsPreparedEqual(const THxRelativeDistinguishedName* other) const;
    std::string GetText() const;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    THxASN1Attributes FAttributes;
};

class THxDistinguishedName : public THxPersistent {
    TESSALY_CLASS(THxDistinguishedName, THxPersistent)
public:
    THxDistinguishedName();
    ~THxDistinguishedName() override;

    void Parse(THxLexemInfo* node);
    // Bytes that are not a Name raise seWrongDataFormat and leave the name empty.
    void Decode(const TBytes& buffer, int32_t offset, int32_t count);
    TBytes Encode() const;

    void Add(std::unique_ptr<THxRelativeDistinguishedName> rdn);
    void Add(const std::string& oid, const std::string& value, THxASN1DataType dataType);
    void Clear();
    void Delete(int index);
    THxRelativeDistinguishedName* GetRDN(int index) const;
    int GetCount() const;
    int GetAttrCount() const;
    int IndexOfOId(const std::string& oidOrName) const;
    std::string GetAttrName(int flatIndex) const;
    std::string GetValue(int flatIndex) const;
    std::string GetValueByOId(const std::string& oidOrName) const;
    bool IsEqual(const THxDistinguishedName* other) const;
    // Some attribute value is a malformed string (THxASN1Attribute::IsMalformedText).
    bool HasMalformedText() const;
    // "C=US; O=Example; CN=Host": the RDNs in encoding order.
    std::string GetText() const;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    const THxASN1Attribute* FlatAttribute(int flatIndex) const;

    THxPersistentObjectList FRDNs;
};

class THxDistinguishedNameList : public THxPersistentObjectList {
    TESSALY_CLASS(THxDistinguishedNameList, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxDistinguishedName>(); }
    THxDistinguishedName* GetName(int index) const {
        return static_cast<THxDistinguishedName*>(Items(index));
    }
    void SetName(int index, std::unique_ptr<THxDistinguishedName> item) { SetItems(index, std::move(item)); }
};

class THxGeneralName : public THxPersistent {
    TESSALY_CLASS(THxGeneralName, THxPersistent)
public:
    const std::string& Kind() const { return FKind; }
    const std::string& Value() const { return FValue; }
    const THxDistinguishedName& DirectoryName() const { return FDirectoryName; }
    void SetKind(const std::string& kind) { FKind = kind; }
    void SetValue(const std::string& value) { FValue = value; }
    void SetDirectoryName(const THxDistinguishedName& name) { FDirectoryName.Assign(&name); }

    // The chosen alternative's node.
    void Parse(THxLexemInfo* node);
    std::string GetText() const;
    // Same kind, and the same directory name or value text (case of a to z ignored).
    bool IsEqual(const THxGeneralName* other) const;
    // A directory name equal to name.
    bool IsDirectoryNameEqual(const THxDistinguishedName* name) const;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    std::string FKind;
    std::string FValue;
    THxDistinguishedName FDirectoryName;
};

class THxGeneralNames : public THxPersistentObjectList {
    TESSALY_CLASS(THxGeneralNames, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxGeneralName>(); }
    THxGeneralName* GetName(int index) const { return static_cast<THxGeneralName*>(Items(index)); }
    void SetName(int index, std::unique_ptr<THxGeneralName> item);
    // Appends the names of a SEQUENCE OF GeneralName node; an absent node adds none.
    void Parse(THxLexemInfo* node);
    std::string GetText() const;
    THxGeneralName* FindByKind(const std::string& kind) const;
    bool IsEqual(const THxGeneralNames* other) const;
    // Some directory name of the list equals name; names of other kinds never do.
    bool HasName(const THxDistinguishedName* name) const;
};

} // namespace tessaly
