#pragma once
// The template-driven DER engine under every certificate, revocation list, key file,
// PKCS#12 file and CMS message.
//
// A structure is described by one of 81 template texts (THxASN1Description) in a small
// language: named fields, their types, OPTIONAL, context tags, IMPLICIT, repetition
// ("SEQ[]"), CHOICE, fixed object identifiers "OID(1.2.3)" and nested encodings in
// the body of an OCTSTR or BIT. THxASN1Compiler turns a text into a tree of named
// nodes once per process (the compiled tree is cached and only ever cloned), decodes
// DER into a private copy or encodes a filled copy back to DER:
//
//     THxASN1Compiler asn;
//     if (!asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, der))   // false: no match
//         ...
//     TBytes modulus = asn.GetValueByName("PubMod")->GetAsBigInteger();
//
//     asn.Prepare(asn1_RSA_PUBLIC_KEY_PKCS1_DESC);           // every field absent
//     asn.GetValueByName("PubMod")->SetAsBigInteger(modulus);
//     asn.GetValueByName("PubExp")->SetAsInteger(65537);
//     TBytes out = asn.Build();
//
// Decoding records where each element lies in the input and copies nothing; getters
// read the octets when asked. A decoded tree can be built again: fields keep the
// octets they were read with, and an ANY field its whole element, unknown tags
// included, so DER input comes back byte for byte.
//
// Hostile input: nesting deeper than MaxDecodeDepth, lengths in more than four
// octets or past the end of their container, identifiers in the high-tag-number
// form, and list elements that would take more nodes than their octets may need
// (DecodeNodeFloor and DecodeNodesPerOctet) raise EHxError seWrongDataFormat; data that is well formed but
// does not match the template make Parse return false.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/HxConsts.h"
#include "runtime/HxUtils.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlByteBuilder.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace HxASN1Consts {
constexpr const char* SMandatoryFieldMissing = "Mandatory field \"%s\" has no value";
constexpr const char* SNestingTooDeep = "ASN.1 data nested deeper than %d levels";
constexpr const char* SHighTagNumber = "Unsupported ASN.1 identifier octet %s (high tag number form)";
constexpr const char* SLengthTooLong = "ASN.1 length in %d octets is not supported";
constexpr const char* SLengthPastEnd = "ASN.1 length %s runs past the end of its container (%s octets left)";
constexpr const char* SNonMinimalArc = "Object identifier with a non-minimal subidentifier";
constexpr const char* SNotAnOId = "\"%s\" is not an object identifier";
constexpr const char* STooManyNodes =
    "ASN.1 data of %d octets holds list elements that would take more than %d nodes to read";
} // namespace HxASN1Consts

// Elements nested deeper than this in decoded data raise seWrongDataFormat.
constexpr int MaxDecodeDepth = 64;
// The nodes the list elements of one decode may take: a floor, and so many for each
// octet of the input. An element is a copy of its template with the alternatives it
// does not choose left empty, yet its fixed fields, absent optional fields and the
// templates of lists inside it still cost nodes whatever its size: two octets of a
// name list or a distribution point took 11 to 26 nodes of some 160 bytes each, so a
// peer's 256 KiB certificate message could make half a gigabyte of them. Well-formed
// data stays far below (a certificate, a CRL or a CMS message about one node for two
// octets or less).
constexpr int64_t DecodeNodeFloor = 1 << 16;
constexpr int64_t DecodeNodesPerOctet = 4;

enum THxASN1DataType : uint8_t {
    dtAny,
    dtImplicitArray,
    dtChoice,
    dtSimpleChoice,
    dtBoolean,
    dtInteger,
    dtBit,
    dtOctetString,
    dtNull,
    dtObjectIdentifier,
    dtEnumerated,
    dtUTF8String,
    dtNumericString,
    dtPrintableString,
    dtTeletexString,
    dtVideotexString,
    dtIA5String,
    dtGraphicString,
    dtVisibleString,
    dtGeneralString,
    dtUniversalString,
    dtBMPString,
    dtUTCTime,
    dtGeneralizedTime,
    dtSequence,
    dtSet
};
constexpr int ASN1DataTypeCount = 26;
using THxASN1DataTypes = TEnumSet<THxASN1DataType, 32>;

struct TASN1ClassInfo {
    uint8_t Tag;
    const char* Keyword;
};

// The universal identifier octet and the template keyword of each type; 3F: no tag
// of its own.
extern const TASN1ClassInfo ASN1Keywords[ASN1DataTypeCount];

enum THxASN1Description : uint8_t {
#define TESSALY_ASN1_TEMPLATE(name, text) name,
#include "pki/HxASN1Templates.inc"
#undef TESSALY_ASN1_TEMPLATE
};
constexpr int ASN1DescriptionCount = 81;

extern const char* const ASN1Templates[ASN1DescriptionCount];

enum THxLexemStatus : uint8_t { lsIsEncodedData, lsIsNull, lsIsImplicit, lsIsOptional, lsIsPreDefined };
using THxLexemStatuses = TEnumSet<THxLexemStatus, 8>;

// Where a node's element lies (decoding) or what it will hold (encoding).
struct THxLexemData {
    // The value to write: content octets, or with lsIsEncodedData a whole element.
    TBytes Data;
    // Decoding: the element's first identifier octet in the root's stream. After
    // Build: the position of its contents in the output.
    int64_t Offset = 0;
    // The number of content octets.
    int64_t Size = 0;
    // Decoding: octets from the identifier to the contents (both headers of an
    // explicitly tagged element).
    int32_t HeaderSize = 0;
    THxASN1DataType DataType = dtAny;
    bool IsIndefinite = false;
};

class THxLexemInfo;
class THxComplexLexemInfo;
class THxRootLexemInfo;

// Conversions of content octets to values. Each takes the stream the element was
// decoded from (nullptr: the record's own Data) and the element's record.
class THxASN1Reader {
public:
    static TBytes ReadContents(TStream* stream, const THxLexemData& data);
    static TBytes ReadAsBytes(TStream* stream, const THxLexemData& data);
    static std::string ReadAsString(TStream* stream, const THxLexemData& data);
    static std::u16string ReadAsWideString(TStream* stream, const THxLexemData& data);
    static bool ReadAsBoolean(TStream* stream, const THxLexemData& data);
    static int64_t ReadAsInteger(TStream* stream, const THxLexemData& data);
    static TBytes ReadAsBigInteger(TStream* stream, const THxLexemData& data);
    static std::string ReadAsOId(TStream* stream, const THxLexemData& data);
    static TDateTime ReadAsDateTime(TStream* stream, const THxLexemData& data);
};

// Conversions of values to content octets, stored in the record's Data.
class THxASN1Writer {
public:
    static void WriteAsBytes(THxLexemData& data, const TBytes& value);
    static void WriteAsString(THxLexemData& data, const std::string& value);
    static void WriteAsWideString(THxLexemData& data, const std::u16string& value);
    static void WriteAsBoolean(THxLexemData& data, bool value);
    static void WriteAsInteger(THxLexemData& data, int64_t value);
    static void WriteAsBigInteger(THxLexemData& data, const TBytes& value);
    static void WriteAsOId(THxLexemData& data, const std::string& value);
    static void WriteAsDateTime(THxLexemData& data, TDateTime value);
};

// Object identifiers: content octets and dotted text. Arcs of any size convert
// exactly. EncodeOId raises seCannotConvert for a text other than digits and dots;
// DecodeOId raises seWrongDataFormat for a cut-off or non-minimal subidentifier.
TBytes EncodeOId(const std::string& dotted);
std::string DecodeOId(const uint8_t* data, size_t count);

// One node of a template tree: a field.
class THxLexemInfo : public TObject {
    TESSALY_CLASS(THxLexemInfo, TObject)
public:
    THxLexemInfo();
    ~THxLexemInfo() override;
    THxLexemInfo(const THxLexemInfo&) = delete;
    THxLexemInfo& operator=(const THxLexemInfo&) = delete;

    // Repetitions of a repeated element.
    virtual THxLexemInfo* GetItem(int32_t index) const;
    virtual int32_t GetCount() const;
    virtual void SetCount(int32_t count);
    virtual void CopyTo(THxLexemInfo* target) const;
    // A copy of this node (and its children, not its repetitions), of its own
    // class or, with asComplex, as a plain THxComplexLexemInfo (a decoded
    // repetition). The copy's Parent is left to the caller (nullptr).
    virtual std::unique_ptr<THxLexemInfo> Clone(bool asComplex = false) const;
    // The node of that name in the subtree; seLexemNotFound when there is none.
    virtual THxLexemInfo* FindByName(const std::string& name);
    virtual THxLexemInfo* GetSelected();
    virtual void SelectChoice(const std::string& name);

    // FindByName, and for a CHOICE with a selection its alternative.
    THxLexemInfo* GetValueByName(const std::string& name);

    bool GetIsNull() const { return FStatus.Has(lsIsNull); }
    THxASN1DataType GetDataType() const { return FLexem.DataType; }
    void SetDataType(THxASN1DataType type);
    int64_t GetOffset() const { return FLexem.Offset; }
    int64_t GetSize() const { return FLexem.Size; }
    int32_t GetHeaderSize() const { return FLexem.HeaderSize; }
    THxStreamInfoRec GetStreamInfo() const;
    void SetPreDefinedSize(int64_t size);
    TStream* GetRootStream() const;

    TBytes GetEncodedData() const;
    void SetEncodedData(const TBytes& value);
    TBytes GetAsBytes() const;
    void SetAsBytes(const TBytes& value);
    std::string GetAsString() const;
    void SetAsString(const std::string& value);
    std::u16string GetAsWideString() const;
    void SetAsWideString(const std::u16string& value);
    bool GetAsBoolean() const;
    void SetAsBoolean(bool value);
    int64_t GetAsInteger() const;
    void SetAsInteger(int64_t value);
    TBytes GetAsBigInteger() const;
    void SetAsBigInteger(const TBytes& value);
    std::string GetAsOId() const;
    void SetAsOId(const std::string& value);
    TDateTime GetAsDateTime() const;
    void SetAsDateTime(TDateTime value);

    THxLexemInfo* Parent() const { return FParent; }
    const std::string& Name() const { return FName; }
    uint8_t Tag() const { return FTag; }
    THxLexemStatuses Status() const { return FStatus; }
    THxASN1DataTypes AllowedTypes() const { return FAllowedTypes; }
    const THxLexemData& Lexem() const { return FLexem; }
    // The template declares the field ANY.
    bool IsAnyField() const { return FIsAny; }

protected:
    friend class THxASN1Compiler;
    friend class THxComplexLexemInfo;
    friend class THxArrayLexemInfo;

    // The node and every ancestor become present; with filled, they also count as
    // filled by the caller, which makes the encoder insist on their mandatory fields.
    void MarkPresent(bool filled = true);
    // The stream the tree was decoded from (nullptr for a prepared tree).
    TStream* SourceStream() const;
    // The contents as the encoder writes them: the value set, else the octets read.
    TBytes ValueBytes() const;

    THxLexemData FLexem;
    THxLexemInfo* FParent = nullptr;
    std::string FName;
    THxLexemStatuses FStatus;
    THxASN1DataTypes FAllowedTypes;
    uint8_t FTag = 0;
    // The template declared an ANY (DataType changes when one is decoded or typed).
    bool FIsAny = false;
    // A setter stored FLexem.Data (an empty value included).
    bool FHasValue = false;
    // Found by the decoder: the element's octets are in the source stream.
    bool FDecoded = false;
    // Set, or holds something set, by a caller or the decoder.
    bool FFilled = false;
    // One repetition of a repeated element (no header of its own).
    bool FIsRepetition = false;
    // The octets Build writes for a node without children of its own to write.
    TBytes FBuild;
};

class THxOidLexemInfo : public THxLexemInfo {
    TESSALY_CLASS(THxOidLexemInfo, THxLexemInfo)
public:
    void CopyTo(THxLexemInfo* target) const override;
    const std::string& FixedValue() const { return FFixedValue; }

protected:
    friend class THxASN1Compiler;
    std::string FFixedValue;
};

class THxComplexLexemInfo : public THxLexemInfo {
    TESSALY_CLASS(THxComplexLexemInfo, THxLexemInfo)
public:
    THxComplexLexemInfo();
    ~THxComplexLexemInfo() override;

    void CopyTo(THxLexemInfo* target) const override;
    std::unique_ptr<THxLexemInfo> Clone(bool asComplex = false) const override;
    THxLexemInfo* FindByName(const std::string& name) override;
    THxLexemInfo* GetSelected() override;
    void SelectChoice(const std::string& name) override;

    // A new child of the type; a repeated one is a THxArrayLexemInfo.
    THxLexemInfo* AddItem(THxASN1DataType type, bool repeated);

    int32_t ItemCount() const { return static_cast<int32_t>(FItems.size()); }
    THxLexemInfo* Items(int32_t index) const { return FItems[static_cast<size_t>(index)].get(); }
    int32_t ChoiceIndex() const { return FChoiceIndex; }
    bool IsDynamic() const { return FIsDynamic; }

protected:
    friend class THxASN1Compiler;
    std::vector<std::unique_ptr<THxLexemInfo>> FItems;
    int32_t FChoiceIndex = -1;
    bool FIsDynamic = false;
};

class THxArrayLexemInfo : public THxComplexLexemInfo {
    TESSALY_CLASS(THxArrayLexemInfo, THxComplexLexemInfo)
public:
    ~THxArrayLexemInfo() override;

    THxLexemInfo* GetItem(int32_t index) const override;
    int32_t GetCount() const override;
    void SetCount(int32_t count) override;

protected:
    friend class THxASN1Compiler;
    std::unique_ptr<std::vector<std::unique_ptr<THxLexemInfo>>> FRepetitions;
};

class THxRootLexemInfo : public THxArrayLexemInfo {
    TESSALY_CLASS(THxRootLexemInfo, THxArrayLexemInfo)
public:
    TStream* Stream() const { return FStream; }

protected:
    friend class THxASN1Compiler;
    TStream* FStream = nullptr;
};

// Decodes and encodes one structure at a time; used by one thread at a time.
class THxASN1Compiler : public TObject {
    TESSALY_CLASS(THxASN1Compiler, TObject)
public:
    THxASN1Compiler() = default;
    ~THxASN1Compiler() override;
    THxASN1Compiler(const THxASN1Compiler&) = delete;
    THxASN1Compiler& operator=(const THxASN1Compiler&) = delete;

    // An empty tree to fill and Build; always true.
    bool Prepare(THxASN1Description description);
    // Decodes a copy of the bytes; false when they do not match the template.
    bool Parse(THxASN1Description description, const TBytes& data);
    bool ParseBuffer(THxASN1Description description, const TBytes& data, int32_t offset, int32_t count);
    // Decodes from the stream's position to its end (nullptr: as Prepare). The
    // stream stays the caller's and must outlive every use of the tree.
    bool Compile(THxASN1Description description, TStream* stream);
    // DER of the tree; seInternalError without one.
    TBytes Build();

    THxLexemInfo* GetRoot() const;
    THxLexemInfo* GetValueByName(const std::string& name) const;
    THxRootLexemInfo* RootNode() const { return FRoot.get(); }

    // Compiles a template text into children of parent (tests and the cache).
    static void ParseTemplate(const std::string& text, size_t first, size_t last,
                              THxComplexLexemInfo* parent);
    static THxASN1DataType KeywordToDataType(const std::string& keyword);
    // The type of a universal identifier octet; false when none has it.
    static bool TagToDataType(uint8_t octet, THxASN1DataType& type);
    // One identifier octet plus the shortest length octets of a content length.
    static int32_t HeaderSize(int64_t length);

private:
    struct THeader {
        uint8_t Tag = 0;
        int64_t Length = 0; // -1: indefinite
        int32_t Size = 0;
    };
    THeader ReadHeader(THxLexemInfo* node, int64_t& pos) const;
    uint8_t ReadOctet(THxLexemInfo* node, int64_t& pos) const;
    uint16_t ReadWord(THxLexemInfo* node, int64_t& pos) const;
    // tmpl: the template node was copied from by ElementCopy (nullptr: a full copy).
    bool DecodeNode(THxComplexLexemInfo* node, int64_t& pos, int depth,
                    const THxComplexLexemInfo* tmpl = nullptr);
    // A list element's copy of its template with the CHOICE alternatives empty, and
    // the alternative a CHOICE selects filled from the template.
    static std::unique_ptr<THxLexemInfo> ElementCopy(const THxLexemInfo* tmpl, bool asComplex);
    static std::unique_ptr<THxLexemInfo> EmptyAlternative(const THxLexemInfo* tmpl);
    void Materialize(THxComplexLexemInfo* choice, int32_t index, const THxComplexLexemInfo* tmpl);
    // tmpl: item's node in the template (nullptr: item is a full copy); it follows
    // item to the alternative selected.
    bool ResolveChoice(THxComplexLexemInfo* node, THxLexemInfo*& item, THeader& header, int64_t& pos,
                       const THxLexemInfo*& tmpl);
    void FetchAt(int64_t position, uint8_t* buffer, size_t count) const;

    int64_t EncodedSize(THxLexemInfo* node) const;
    void CalcSize(THxLexemInfo* node, int64_t& outside);
    void WriteNode(THxLexemInfo* node, TByteBuilder& out);

    // Takes `count` nodes from what the decode may still make (FNodesLeft), or raises.
    void SpendNodes(int64_t count);

    std::unique_ptr<THxRootLexemInfo> FRoot;
    std::unique_ptr<TStream> FStream;
    int64_t FNodesLeft = 0;
    int64_t FNodeBudget = 0;
};

// The nodes of a tree: fields, alternatives, list templates and list elements.
size_t CountASN1Nodes(const THxLexemInfo* node);

// Frees the compiled templates (unit finalisation; tests).
void ClearASN1Cache();
// How many templates were compiled since start-up (tests of the cache).
int32_t ASN1CompileCount();
// How many decodes of the template began since start-up (tests of what is decoded once).
int64_t ASN1DecodeCount(THxASN1Description description);

void HxASN1Initialize();
void HxASN1Finalize();

} // namespace tessaly
