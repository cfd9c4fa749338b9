// The template compiler and its process-wide cache, the DER decoder and the encoder.

#include "pki/HxASN1.h"

#include <cstring>
#include <mutex>

#include "runtime/RtlByteCursor.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

// Turns compact text templates into trees of typed nodes, decodes DER into such a tree, and
// encodes a tree back to octets. Compile keeps one finished tree per description in a shared cache
// and clones it for the calling compiler object, so decoded values and edits stay in that object's
// own tree. DecodeNode then walks template fields and input together, recording offsets and sizes
// into the stream rather than copying values. Build works in two passes that must stay in step:
// CalcSize settles lengths from the leaves up, then WriteNode emits headers and contents using
// those lengths.
const TASN1ClassInfo ASN1Keywords[ASN1DataTypeCount] = {
    {0x3F, "ANY"},          {0x3F, "ARRAY"},        {0x3F, "CHOICE"},     {0x3F, "CHOICE"},
    {0x01, "BOOL"},         {0x02, "INT"},          {0x03, "BIT"},        {0x04, "OCTSTR"},
    {0x05, "NULL"},         {0x06, "OID"},          {0x0A, "ENUM"},       {0x0C, "UTF8STR"},
    {0x12, "NUMERICSTR"},   {0x13, "PRINTABLESTR"}, {0x14, "TELETEXSTR"}, {0x15, "VIDEOTEXSTR"},
    {0x16, "IA5STR"},       {0x19, "GRAPHICSTR"},   {0x1A, "VISIBLESTR"}, {0x1B, "GENERALSTR"},
    {0x1C, "UNIVERSALSTR"}, {0x1E, "BMPSTR"},       {0x17, "UTCTIME"},    {0x18, "GENTIME"},
    {0x30, "SEQ"},          {0x31, "SET"}};

// Indexed by THxASN1Description, so the entries of the included list must stand in the order of
// that enumeration and number ASN1DescriptionCount. A missing entry would leave a null pointer,
// from which Compile would build a string.
const char* const ASN1Templates[ASN1DescriptionCount] = {
#define TESSALY_ASN1_TEMPLATE(name, text) text,
#include "pki/HxASN1Templates.inc"
#undef TESSALY_ASN1_TEMPLATE
};

namespace {

[[noreturn]] void Raise(THxErrorCode code) {
    throw EHxError(code);
}

// Passes the message as an argument to "%s", so a percent sign in it is not read as a format.
// ReadHeader hands this function to its cursor as the way to report input that ends too early.
[[noreturn]] void RaiseFormat(const std::string& message) {
    throw EHxError::CreateFmt("%s", seWrongDataFormat, message);
}

// The compiled templates. A slot is published once, complete, with release order and
// never changed afterwards; the lock only serialises compiling.
struct TASN1TemplateCache {
    std::atomic<THxRootLexemInfo*> Slots[ASN1DescriptionCount] = {};
    std::mutex Lock;
    // Counts finished compilations. Clear leaves it alone, so a template compiled again after a
    // clear counts twice.
    std::atomic<int32_t> Compiled{0};
    // Decoding attempts per description, counted before the input is read, so failed ones are
    // included. Prepare does not add to it.
    std::atomic<int64_t> Decodes[ASN1DescriptionCount] = {};

    // Exchanging each slot with null makes the next Compile for that description build its tree
    // again. The lock keeps this from running while another thread is compiling.
    void Clear() {
        std::lock_guard<std::mutex> guard(Lock);
        for (auto& slot : Slots)
            delete slot.exchange(nullptr, std::memory_order_acq_rel);
    }
    // The slots hold raw pointers released from a unique_ptr in Compile, so the cache has to
    // delete the trees itself.
    ~TASN1TemplateCache() { Clear(); }
};

TUnitObject<TASN1TemplateCache> ASN1TemplateCache{"The ASN.1 template cache", "HxASN1"};

// 0xFF is the tag ParseTemplate gives an ANY without a tag. Its high bit is set, so without the
// first test it would pass for a context tag and be treated as a wrapper.
bool IsContextTag(uint8_t tag) {
    return tag != 0xFF && (tag & 0x80) != 0;
}
// Tests the two class bits. The placeholder 0x3F of an untagged CHOICE passes as well, and
// DecodeNode relies on this to try such a CHOICE against whatever element comes next.
bool IsUniversal(uint8_t tag) {
    return (tag & 0xC0) == 0;
}

bool IsChoice(const THxLexemInfo* n) {
    return n->GetDataType() == dtChoice || n->GetDataType() == dtSimpleChoice;
}
bool IsOptional(const THxLexemInfo* n) {
    return n->Status().Has(lsIsOptional);
}

// An absent field that the template requires. ANY fields are open types whose
// absence writers rely on (an Ed25519 key's algorithm has no parameters), so only
// typed fields count.
bool IsMissing(const THxLexemInfo* n) {
    // A NULL is exempt because it has no value that could be lacking: EncodedSize and WriteNode
    // emit its header even when the node is flagged null.
    return n->GetIsNull() && !IsOptional(n) && n->GetDataType() != dtNull && !n->IsAnyField();
}

// A context tag that wraps the element's own encoding.
bool IsExplicit(const THxLexemInfo* n) {
    return IsContextTag(n->Tag()) && !n->Status().Has(lsIsImplicit);
}

// The field's name for an error text: its own, or its type in the nearest named field.
std::string FieldLabel(const THxLexemInfo* n) {
    // An unnamed INT inside a field named key, for instance, is reported as "INT in key". With no
    // named ancestor the keyword stands alone.
    if (!n->Name().empty())
        return n->Name();
    std::string label = ASN1Keywords[n->GetDataType()].Keyword;
    for (const THxLexemInfo* p = n->Parent(); p != nullptr; p = p->Parent())
        if (!p->Name().empty())
            return label + " in " + p->Name();
    return label;
}

// Lengths below 0x80 take one octet. Longer ones take a count octet and then the length in
// big-endian order without leading zeros: 300 is 0x012C, so n is 2 and the octets after the tag
// are 82 01 2C. HeaderSize must give the same count, or the enclosing lengths would be wrong.
void WriteHeader(TByteBuilder& out, uint8_t tag, int64_t length) {
    out.WriteUInt8(tag);
    if (length < 0x80) {
        out.WriteUInt8(static_cast<uint8_t>(length));
        return;
    }
    int n = 0;
    for (uint64_t v = static_cast<uint64_t>(length); v != 0; v >>= 8)
        ++n;
    out.WriteUInt8(static_cast<uint8_t>(0x80 + n));
    for (int i = n - 1; i >= 0; --i)
        out.WriteUInt8(static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i)));
}

} // namespace

// Counts the node itself, its fields and the items reported by GetCount, each with everything
// below it. A sequence of two plain fields and no such items gives 3. The decoder charges these
// counts to its node budget.
size_t CountASN1Nodes(const THxLexemInfo* node) {
    size_t n = 1;
    if (const auto* complex = dynamic_cast<const THxComplexLexemInfo*>(node))
        for (int32_t i = 0; i < complex->ItemCount(); ++i)
            n += CountASN1Nodes(complex->Items(i));
    for (int32_t i = 0; i < node->GetCount(); ++i)
        n += CountASN1Nodes(node->GetItem(i));
    return n;
}

// ---- template compiler

THxASN1DataType THxASN1Compiler::KeywordToDataType(const std::string& keyword) {
    for (int i = 0; i < ASN1DataTypeCount; ++i)
        if (keyword == ASN1Keywords[i].Keyword)
            return static_cast<THxASN1DataType>(i);
    Raise(seWrongDataFormat);
}

// The octet is compared whole, including the constructed bit, so 0x30 is a sequence and 0x10
// matches nothing. The placeholder 0x3F cannot arrive from the input, because ReadHeader refuses
// identifiers whose low five bits are all set.
bool THxASN1Compiler::TagToDataType(uint8_t octet, THxASN1DataType& type) {
    for (int i = 0; i < ASN1DataTypeCount; ++i)
        if (ASN1Keywords[i].Tag == octet) {
            type = static_cast<THxASN1DataType>(i);
            return true;
        }
    return false;
}

// Size of the identifier and length octets that WriteHeader will produce: 2 for a length of 127, 3
// for 128 and 4 for 256.
int32_t THxASN1Compiler::HeaderSize(int64_t length) {
    int32_t size = 2;
    if (length >= 0x80)
        for (uint64_t v = static_cast<uint64_t>(length); v != 0; v >>= 8)
            ++size;
    return size;
}

// Reads the fields that start in [first, last) and appends them to parent, calling itself for a
// body in braces. The parts of a field come in a fixed order: quoted name, OPTIONAL, [n],
// IMPLICIT, keyword, [] for a list, then a body or a fixed OID. For example, "v" OPTIONAL [0]
// IMPLICIT INT gives an optional field named v with tag 0x80.
void THxASN1Compiler::ParseTemplate(const std::string& text, size_t first, size_t last,
                                    THxComplexLexemInfo* parent) {
    size_t pos = first;
    auto skipBlanks = [&] {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
    };
    auto startsWith = [&](const char* word) { return text.compare(pos, std::strlen(word), word) == 0; };
    while (pos < last) {
        while (pos < last && (text[pos] == ' ' || text[pos] == ','))
            ++pos;
        if (pos >= last)
            break;
        std::string name;
        if (text[pos] == '"') {
            const size_t close = text.find('"', pos + 1);
            if (close == std::string::npos)
                Raise(seWrongDataFormat);
            name = text.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            skipBlanks();
        }
        bool optional = false, implicit = false, repeated = false;
        int contextTag = -1;
        if (startsWith("OPTIONAL")) {
            optional = true;
            pos += 8;
            skipBlanks();
        }
        if (pos < text.size() && text[pos] == '[') {
            // One or two digits are accepted, so the number stays at 99 or below and cannot
            // overflow before the range check.
            const size_t close = text.find(']', pos + 1);
            if (close == std::string::npos || close == pos + 1 || close - pos - 1 > 2)
                Raise(seWrongDataFormat);
            contextTag = 0;
            for (size_t i = pos + 1; i < close; ++i) {
                if (text[i] < '0' || text[i] > '9')
                    Raise(seWrongDataFormat);
                contextTag = contextTag * 10 + (text[i] - '0');
            }
            // Tag numbers above 30 need the multi-octet identifier form.
            if (contextTag > 30)
                Raise(seWrongDataFormat);
            pos = close + 1;
            skipBlanks();
        }
        if (startsWith("IMPLICIT")) {
            implicit = true;
            pos += 8;
            skipBlanks();
        }
        const size_t kwStart = pos;
        // Digits belong to the keyword because of names such as UTF8STR. If no such character is
        // found, the empty word makes KeywordToDataType raise, which also catches stray
        // characters, for example a brace after a type that takes no body.
        while (pos < text.size() &&
               ((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= '0' && text[pos] <= '9')))
            ++pos;
        const THxASN1DataType type = KeywordToDataType(text.substr(kwStart, pos - kwStart));
        skipBlanks();
        if (pos < text.size() && text[pos] == '[') {
            if (pos + 1 >= text.size() || text[pos + 1] != ']')
                Raise(seWrongDataFormat);
            repeated = true;
            pos += 2;
            skipBlanks();
        }
        // An implicit tag replaces the element's own identifier, so there has to be a tag number
        // and a type with an identifier to replace. For a CHOICE the identifier is also what tells
        // the alternatives apart.
        if (implicit && (contextTag < 0 || type == dtAny || type == dtImplicitArray || type == dtChoice))
            Raise(seWrongDataFormat);
        // An explicit wrapper is constructed, as are SEQ and SET under an implicit tag, hence
        // 0xA0; other implicit types keep the primitive form 0x80. So [1] INT gets 0xA1, [1]
        // IMPLICIT INT gets 0x81 and [1] IMPLICIT SEQ gets 0xA1.
        uint8_t tag;
        if (contextTag < 0)
            tag = type == dtAny ? 0xFF : ASN1Keywords[type].Tag;
        else if (!implicit || type == dtSequence || type == dtSet)
            tag = static_cast<uint8_t>(0xA0 + contextTag);
        else
            tag = static_cast<uint8_t>(0x80 + contextTag);

        THxLexemInfo* node = parent->AddItem(type, repeated);
        node->FTag = tag;
        node->FName = name;
        if (implicit)
            node->FStatus.Include(lsIsImplicit);
        if (optional)
            node->FStatus.Include(lsIsOptional);

        // The cast to THxComplexLexemInfo below is unchecked, so AddItem has to create a node of
        // that class for each type listed here.
        const bool canHaveBody = type == dtImplicitArray || type == dtChoice || type == dtBit ||
                                 type == dtOctetString || type == dtSequence || type == dtSet;
        if (canHaveBody && pos < text.size() && text[pos] == '{') {
            // The character after "{" never opens a nested body.
            int depth = 1;
            size_t close = pos + 2;
            for (; close < text.size(); ++close) {
                if (text[close] == '{')
                    ++depth;
                else if (text[close] == '}' && --depth == 0)
                    break;
            }
            if (close >= text.size())
                Raise(seWrongDataFormat);
            auto* complex = static_cast<THxComplexLexemInfo*>(node);
            ParseTemplate(text, pos + 1, close, complex);
            pos = close + 1;
            if (type == dtChoice && !complex->FItems.empty()) {
                // A CHOICE whose alternatives are plain values, none of them implicit or repeated,
                // needs no node per alternative. It shrinks to a single leaf that holds the set of
                // allowed types, and ResolveChoice later gives that leaf the type it finds in the
                // input.
                bool simple = true;
                THxASN1DataTypes allowed;
                for (const auto& alt : complex->FItems) {
                    const THxASN1DataType t = alt->GetDataType();
                    const bool plain = t == dtBoolean || t == dtInteger || t == dtNull || t == dtEnumerated ||
                                       (t >= dtUTF8String && t <= dtGeneralizedTime);
                    if (!plain || alt->Status().Has(lsIsImplicit) ||
                        dynamic_cast<THxArrayLexemInfo*>(alt.get()))
                        simple = false;
                    allowed.Include(t);
                }
                if (simple) {
                    auto plainNode = std::make_unique<THxLexemInfo>();
                    // The qualified call runs the base class version of CopyTo, since the target
                    // is a plain THxLexemInfo and not a complex node.
                    complex->THxLexemInfo::CopyTo(plainNode.get());
                    plainNode->FLexem.DataType = dtSimpleChoice;
                    plainNode->FAllowedTypes = allowed;
                    plainNode->FParent = parent;
                    // node must point to the replacement before the next statement, which destroys
                    // the old choice node. The code after the body still uses node, while complex
                    // must not be touched from there on.
                    node = plainNode.get();
                    parent->FItems.back() = std::move(plainNode);
                }
            }
        } else if (type == dtChoice || type == dtSequence || type == dtSet) {
            // These three types mean nothing without their fields, so a missing body is a template
            // error. BIT, OCTSTR and ARRAY may stand without one.
            Raise(seWrongDataFormat);
        }
        if (type == dtNull) {
            // The encoder always writes a NULL field.
            node->FStatus.Exclude(lsIsNull);
        } else if (type == dtObjectIdentifier && pos < text.size() && text[pos] == '(') {
            const size_t close = text.find(')', pos + 1);
            if (close == std::string::npos)
                Raise(seWrongDataFormat);
            // The fixed value works both ways: DecodeNode refuses an element with another
            // identifier, and CalcSize encodes this one when the caller has set none.
            static_cast<THxOidLexemInfo*>(node)->FFixedValue = text.substr(pos + 1, close - pos - 1);
            node->MarkPresent(false);
            pos = close + 1;
        }
    }
}

// ---- compiler object

THxASN1Compiler::~THxASN1Compiler() = default;

// Gives an empty tree to fill in and pass to Build. With no stream, Compile returns straight after
// cloning the template.
bool THxASN1Compiler::Prepare(THxASN1Description description) {
    FStream.reset();
    return Compile(description, nullptr);
}

bool THxASN1Compiler::Parse(THxASN1Description description, const TBytes& data) {
    // The old tree goes before its stream is replaced, because its root keeps a pointer to that
    // stream.
    FRoot.reset();
    FStream = std::make_unique<TBytesStream>(data);
    return Compile(description, FStream.get());
}

bool THxASN1Compiler::ParseBuffer(THxASN1Description description, const TBytes& data, int32_t offset,
                                  int32_t count) {
    // Both numbers are known to be non-negative when they are cast, so their sum cannot wrap in
    // size_t. A count of zero is accepted.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > data.size())
        Raise(seInvalidInputArgs);
    FRoot.reset();
    // The range is copied into a buffer of its own, so offsets in the decoded tree count from the
    // start of the range and not from the start of data.
    FStream = std::make_unique<TBytesStream>(TBytes(data.begin() + offset, data.begin() + offset + count));
    return Compile(description, FStream.get());
}

bool THxASN1Compiler::Compile(THxASN1Description description, TStream* stream) {
    FRoot.reset();
    // Keeps the stream that Parse or ParseBuffer has just stored and drops one left over from an
    // earlier decode.
    if (FStream && FStream.get() != stream)
        FStream.reset();
    if (description >= ASN1DescriptionCount)
        Raise(seInvalidInputArgs);
    TASN1TemplateCache& cache = ASN1TemplateCache.Get();
    std::atomic<THxRootLexemInfo*>& slot = cache.Slots[description];
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished tree and can clone it without taking the lock.
    THxRootLexemInfo* compiled = slot.load(std::memory_order_acquire);
    if (compiled == nullptr) {
        std::lock_guard<std::mutex> guard(cache.Lock);
        // Another thread may have compiled this template while this one waited for the lock, so
        // the slot is looked at again before any work is done.
        compiled = slot.load(std::memory_order_acquire);
        if (compiled == nullptr) {
            // The tree stays in a unique_ptr until it is complete. If ParseTemplate raises, it is
            // freed and the slot remains null, so the next call tries again.
            auto tree = std::make_unique<THxRootLexemInfo>();
            const std::string text = ASN1Templates[description];
            // The limit leaves out the last character as a place where a field can start, but a
            // field begun earlier is read to the end of the text. For "INT" the limit is 2, the
            // field starts at 0 and its keyword still takes all three letters.
            ParseTemplate(text, 0, text.empty() ? 0 : text.size() - 1, tree.get());
            compiled = tree.release();
            slot.store(compiled, std::memory_order_release);
            cache.Compiled.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The cached tree is shared and must stay unchanged, so decoding and editing work on a clone
    // owned by this object.
    std::unique_ptr<THxLexemInfo> copy = compiled->Clone();
    FRoot.reset(static_cast<THxRootLexemInfo*>(copy.release()));
    FRoot->FParent = nullptr;
    if (stream == nullptr)
        return true;
    cache.Decodes[description].fetch_add(1, std::memory_order_relaxed);
    const int64_t start = stream->Position();
    // The root stands for the whole remaining input and has no header. Child offsets are built
    // from its offset, so they are absolute positions in the stream even if it did not start at
    // zero.
    FRoot->FLexem.Offset = start;
    FRoot->FLexem.Size = stream->Size() - start;
    FRoot->FLexem.HeaderSize = 0;
    FRoot->FStream = stream;
    // The limit on nodes grows with the input, so a short input cannot unfold into a tree out of
    // proportion to its length. The floor leaves small inputs room for the fields of their
    // template.
    FNodeBudget = DecodeNodeFloor + DecodeNodesPerOctet * std::max<int64_t>(FRoot->FLexem.Size, 0);
    FNodesLeft = FNodeBudget;
    int64_t pos = 0;
    return DecodeNode(FRoot.get(), pos, 0);
}

// Returns the template's first field, not the FRoot node that holds it. The result is null before
// a Prepare or Parse and for a template without fields.
THxLexemInfo* THxASN1Compiler::GetRoot() const {
    if (!FRoot || FRoot->FItems.empty())
        return nullptr;
    return FRoot->FItems.front().get();
}

THxLexemInfo* THxASN1Compiler::GetValueByName(const std::string& name) const {
    if (!FRoot)
        return nullptr;
    return FRoot->GetValueByName(name);
}

// ---- decoding

void THxASN1Compiler::FetchAt(int64_t position, uint8_t* buffer, size_t count) const {
    TStream* stream = FRoot->FStream;
    // Memory streams are read in place, with the bounds checked here, and their position does not
    // move. Other streams are repositioned by the read, so no decoding step may count on the
    // stream's current position.
    if (auto* memory = dynamic_cast<TCustomMemoryStream*>(stream)) {
        if (position < 0 || position + static_cast<int64_t>(count) > memory->Size())
            Raise(seWrongDataFormat);
        std::memcpy(buffer, static_cast<const uint8_t*>(memory->Memory()) + position, count);
        return;
    }
    stream->SetPosition(position);
    stream->ReadBuffer(buffer, static_cast<int32_t>(count));
}

// pos counts from the node's first contents octet, and FLexem.Size is the length of the contents
// without the header. The decoding methods share this convention.
uint8_t THxASN1Compiler::ReadOctet(THxLexemInfo* node, int64_t& pos) const {
    if (pos >= node->FLexem.Size)
        Raise(seWrongDataFormat);
    uint8_t b = 0;
    FetchAt(node->FLexem.Offset + node->FLexem.HeaderSize + pos, &b, 1);
    ++pos;
    return b;
}

// The decoder uses this to read the two zero octets that close an indefinite-length element.
uint16_t THxASN1Compiler::ReadWord(THxLexemInfo* node, int64_t& pos) const {
    const uint8_t hi = ReadOctet(node, pos);
    const uint8_t lo = ReadOctet(node, pos);
    return static_cast<uint16_t>((hi << 8) | lo);
}

// Reads one header at pos, moves pos past it and reports an indefinite length as -1. The octets 30
// 82 01 2C give tag 0x30, length 300 and size 4.
THxASN1Compiler::THeader THxASN1Compiler::ReadHeader(THxLexemInfo* node, int64_t& pos) const {
    const int64_t left = node->FLexem.Size - pos;
    // Six octets hold the longest header accepted: an identifier, a length octet and up to four
    // more. Near the end of the node fewer are fetched, and the cursor raises if the header needs
    // more than that.
    uint8_t window[6] = {};
    const size_t count = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(left, sizeof window)));
    FetchAt(node->FLexem.Offset + node->FLexem.HeaderSize + pos, window, count);
    TByteCursor c(window, count, &RaiseFormat);
    THeader h;
    h.Tag = c.ReadUInt8("ASN.1 identifier");
    // Low five bits all set announce a tag number that continues in further octets. THeader keeps
    // a single identifier octet, so this form is refused.
    if ((h.Tag & 0x1F) == 0x1F)
        throw EHxError::CreateFmt(HxASN1Consts::SHighTagNumber, seWrongDataFormat, IntToHex(h.Tag, 2));
    const uint8_t first = c.ReadUInt8("ASN.1 length");
    if (first == 0x80) {
        h.Length = -1;
    } else if (first < 0x80) {
        h.Length = first;
    } else {
        const int n = first - 0x80;
        if (n > 4)
            throw EHxError::CreateFmt(HxASN1Consts::SLengthTooLong, seWrongDataFormat, n);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | c.ReadUInt8("ASN.1 length");
        h.Length = static_cast<int64_t>(v);
    }
    h.Size = static_cast<int32_t>(c.Position());
    pos += h.Size;
    // An element may not reach beyond the node that contains it. An indefinite length is -1 and
    // passes this test; its end is found while its fields are decoded.
    if (h.Length > node->FLexem.Size - pos)
        throw EHxError::CreateFmt(HxASN1Consts::SLengthPastEnd, seWrongDataFormat, IntToStr(h.Length),
                                  IntToStr(node->FLexem.Size - pos));
    return h;
}

// Finds the alternative that the header names and moves item, header and tmpl on to it. A false
// result can leave pos moved, so the caller has to save and restore it. The choice node records
// just the index and its state; offset and size go to the alternative.
bool THxASN1Compiler::ResolveChoice(THxComplexLexemInfo* node, THxLexemInfo*& item, THeader& header,
                                    int64_t& pos, const THxLexemInfo*& tmpl) {
    // The second round serves an alternative that is itself a CHOICE. One nested deeper than that
    // ends in false.
    for (int round = 0; round < 2; ++round) {
        // A tagged CHOICE is wrapped, so the identifier that selects the alternative is the one
        // inside. The inner element has to fit in what the wrapper has left after the inner
        // header.
        if (IsContextTag(item->FTag)) {
            if (header.Length == 0)
                return false;
            const int64_t before = pos;
            THeader inner = ReadHeader(node, pos);
            if (header.Length > 0 && inner.Length > header.Length - (pos - before))
                RaiseFormat(HxConsts::SWrongDataFormat);
            header = inner;
        }
        if (item->GetDataType() == dtSimpleChoice) {
            THxASN1DataType t;
            if (!TagToDataType(header.Tag, t) || !item->FAllowedTypes.Has(t))
                return false;
            // From here on the leaf carries the type actually found, so it no longer counts as a
            // choice and is checked and encoded as that type.
            item->FLexem.DataType = t;
            return true;
        }
        auto* choice = static_cast<THxComplexLexemInfo*>(item);
        int32_t selected = -1;
        for (int32_t a = 0; a < choice->ItemCount(); ++a)
            if (choice->Items(a)->FTag == header.Tag) {
                selected = a;
                break;
            }
        if (selected < 0)
            return false;
        const auto* tmplChoice = dynamic_cast<const THxComplexLexemInfo*>(tmpl);
        Materialize(choice, selected, tmplChoice);
        choice->FChoiceIndex = selected;
        choice->FStatus.Exclude(lsIsNull);
        choice->FDecoded = true;
        choice->FFilled = true;
        // Read only after Materialize, which may have put a new node at this index. tmpl moves
        // down in step, so that a nested choice can be filled in from the right place.
        item = choice->Items(selected);
        tmpl = tmplChoice != nullptr ? tmplChoice->Items(selected) : nullptr;
        if (!IsChoice(item))
            return true;
    }
    return false;
}

// A list element's copy of its template, for decoding into. The alternatives of a
// CHOICE are copied without their fields, and the one the element chooses gets them
// when the decoder selects it (Materialize): a full copy held every alternative's
// fields, all empty but the chosen one's, and a seven-octet RecipientInfo or
// certificate of a CMS set kept some 80 to 100 nodes. An unchosen alternative keeps
// its name, tag, type and class, so a CHOICE reads as before (its index,
// GetSelected, the names of its alternatives). The fields of a list inside the
// element are the template of its elements, copied whole, so that SetCount still
// makes complete elements.
std::unique_ptr<THxLexemInfo> THxASN1Compiler::ElementCopy(const THxLexemInfo* tmpl, bool asComplex) {
    // With asComplex, a list's own fields become one element of that list. Without it, a list is
    // cloned whole, as are nodes that have no fields.
    const auto* complex = dynamic_cast<const THxComplexLexemInfo*>(tmpl);
    if (complex == nullptr || (!asComplex && dynamic_cast<const THxArrayLexemInfo*>(tmpl) != nullptr))
        return tmpl->Clone(asComplex);
    std::unique_ptr<THxComplexLexemInfo> copy = std::make_unique<THxComplexLexemInfo>();
    complex->CopyTo(copy.get());
    const bool choice = complex->GetDataType() == dtChoice;
    copy->FItems.reserve(complex->FItems.size());
    for (const auto& item : complex->FItems) {
        std::unique_ptr<THxLexemInfo> child;
        if (choice && dynamic_cast<const THxComplexLexemInfo*>(item.get()) != nullptr)
            child = EmptyAlternative(item.get());
        else
            child = ElementCopy(item.get(), false);
        child->FParent = copy.get();
        copy->FItems.push_back(std::move(child));
    }
    return copy;
}

// Keeps the class of the template node, list or plain complex, since Materialize and the decoder
// cast and test the alternative by its class.
std::unique_ptr<THxLexemInfo> THxASN1Compiler::EmptyAlternative(const THxLexemInfo* tmpl) {
    std::unique_ptr<THxLexemInfo> empty;
    if (dynamic_cast<const THxArrayLexemInfo*>(tmpl) != nullptr)
        empty = std::make_unique<THxArrayLexemInfo>();
    else
        empty = std::make_unique<THxComplexLexemInfo>();
    tmpl->CopyTo(empty.get());
    return empty;
}

void THxASN1Compiler::Materialize(THxComplexLexemInfo* choice, int32_t index,
                                  const THxComplexLexemInfo* tmpl) {
    // Without a template the node is already a full copy. There is also nothing to do when the
    // alternative has no fields in the template or already has them here. The order of the tests
    // below matters, because the cast of the existing alternative is valid only once the template
    // shows a complex one.
    if (tmpl == nullptr)
        return;
    const THxLexemInfo* from = tmpl->Items(index);
    const auto* fromComplex = dynamic_cast<const THxComplexLexemInfo*>(from);
    if (fromComplex == nullptr || fromComplex->ItemCount() == 0 ||
        static_cast<THxComplexLexemInfo*>(choice->Items(index))->ItemCount() != 0)
        return;
    std::unique_ptr<THxLexemInfo> full = ElementCopy(from, false);
    // The bare alternative was charged with the element that holds it, so one node is taken off.
    // An alternative with three plain fields counts 4 and costs 3 more.
    SpendNodes(static_cast<int64_t>(CountASN1Nodes(full.get())) - 1);
    full->FParent = choice;
    // This destroys the bare alternative, so pointers to it must be fetched again.
    choice->FItems[static_cast<size_t>(index)] = std::move(full);
}

void THxASN1Compiler::SpendNodes(int64_t count) {
    FNodesLeft -= count;
    if (FNodesLeft < 0)
        throw EHxError::CreateFmt(HxASN1Consts::STooManyNodes, seWrongDataFormat,
                                  FRoot != nullptr ? FRoot->FLexem.Size : int64_t(0), FNodeBudget);
}

// Fills the node's fields from its contents, starting at pos, and leaves pos after the last octet
// used. A false result means that well-formed input does not fit the template; broken encodings
// and exceeded limits raise. In both cases the tree may be partly filled.
bool THxASN1Compiler::DecodeNode(THxComplexLexemInfo* node, int64_t& pos, int depth,
                                 const THxComplexLexemInfo* tmpl) {
    if (depth > MaxDecodeDepth)
        throw EHxError::CreateFmt(HxASN1Consts::SNestingTooDeep, seWrongDataFormat, MaxDecodeDepth);
    auto& items = node->FItems;
    size_t i = 0;
    // Tells whether decoding may stop at this field: what remains has to be optional or NULL.
    auto restOptional = [&](size_t from) {
        for (size_t k = from; k < items.size(); ++k)
            if (!IsOptional(items[k].get()) && items[k]->GetDataType() != dtNull)
                return false;
        return true;
    };
    for (;;) {
        if (!node->FIsDynamic && i >= items.size())
            return true;
        // Fewer than two octets cannot hold a header, so the contents are at their end.
        if (node->FLexem.Size - pos < 2)
            return node->FIsDynamic || restOptional(i);
        int64_t start = pos;
        THxLexemInfo* item = nullptr;
        // The item's node in the template this node was copied from (nullptr: the
        // node is a full copy).
        const THxLexemInfo* itemTmpl = nullptr;
        THeader h;
        // A dynamic node is an ANY of indefinite length whose fields are unknown in advance, so a
        // child is added for each element until the end marker.
        if (node->FIsDynamic) {
            h = ReadHeader(node, pos);
            if (h.Tag == 0 && h.Length == 0) {
                // The end marker is put back, because the caller that opened the indefinite
                // element reads it with ReadWord to confirm the end.
                pos -= 2;
                return true;
            }
            // Dynamic children are charged one at a time, before they are added, since their
            // number depends on the input alone.
            SpendNodes(1);
            item = node->AddItem(dtAny, false);
            item->FStatus.Include(lsIsOptional);
        } else if (items[i]->GetDataType() == dtImplicitArray) {
            // An ARRAY has no identifier or length of its own. It covers the node's contents from
            // the first octet, gets a header size of 0, and leaves pos at their end.
            item = items[i].get();
            itemTmpl = tmpl != nullptr ? tmpl->Items(static_cast<int32_t>(i)) : nullptr;
            start = 0;
            pos = 0;
            h.Length = node->FLexem.Size;
        } else {
            h = ReadHeader(node, pos);
            if (node->FLexem.IsIndefinite && h.Tag == 0 && h.Length == 0) {
                if (!restOptional(i))
                    return false;
                pos -= 2;
                return true;
            }
            // Find the field this element belongs to, passing over absent optional ones.
            for (;;) {
                item = items[i].get();
                itemTmpl = tmpl != nullptr ? tmpl->Items(static_cast<int32_t>(i)) : nullptr;
                bool skip;
                if (item->FIsAny) {
                    // A tagged ANY takes only its own tag; an optional one leaves an element
                    // to a later optional field that names its tag.
                    skip = IsContextTag(item->FTag) ? item->FTag != h.Tag : false;
                    // With an optional ANY followed by OPTIONAL [0] INT, an element tagged 0xA0
                    // goes to the second field, and the ANY stays absent.
                    if (!skip && IsOptional(item))
                        for (size_t k = i + 1; k < items.size() && !skip; ++k)
                            skip = IsOptional(items[k].get()) && items[k]->FTag == h.Tag;
                } else if (IsChoice(item)) {
                    skip = false;
                    if (!IsUniversal(item->FTag) && item->FTag != h.Tag) {
                        skip = true;
                    } else {
                        // The choice is tried on copies, because ResolveChoice changes what it is
                        // given. On failure pos goes back, and just an untagged optional choice
                        // may be passed over; a matching tag with unsuitable contents is an error.
                        const int64_t saved = pos;
                        THeader resolved = h;
                        THxLexemInfo* alt = item;
                        const THxLexemInfo* altTmpl = itemTmpl;
                        if (ResolveChoice(node, alt, resolved, pos, altTmpl)) {
                            item = alt;
                            itemTmpl = altTmpl;
                            h = resolved;
                            break;
                        }
                        pos = saved;
                        if (IsContextTag(item->FTag) || !IsOptional(item))
                            return false;
                        skip = true;
                    }
                } else {
                    skip = item->FTag != h.Tag;
                }
                if (!skip)
                    break;
                if (!IsOptional(item))
                    return false;
                if (++i >= items.size()) {
                    // The fields passed over were optional, so the node is complete without this
                    // element. It is left unread, and in a list it becomes the start of the next
                    // repetition.
                    pos = start;
                    return true;
                }
            }
            // A tag that is neither universal nor implicit is an explicit wrapper, so the header
            // inside it is read too. For A0 03 02 01 05 the field ends up with a header size of 4,
            // covering both headers, and a size of 1.
            if (!item->FIsAny && !item->FStatus.Has(lsIsImplicit) && !IsUniversal(h.Tag)) {
                const int64_t before = pos;
                THeader inner = ReadHeader(node, pos);
                if (h.Length >= 0 && inner.Length > h.Length - (pos - before))
                    RaiseFormat(HxConsts::SWrongDataFormat);
                h = inner;
            }
            // The tag matched so far may have been the wrapper's, so the type is checked against
            // the inner identifier. An implicit tag says nothing about the type, and such a field
            // is accepted as the template declares it.
            if (!item->FIsAny && !item->FStatus.Has(lsIsImplicit)) {
                THxASN1DataType t;
                if (!TagToDataType(h.Tag, t) || t != item->GetDataType())
                    return false;
            }
        }
        if (item->FIsAny) {
            // A tag without a known universal type is filed as dtPrintableString, which gets no
            // check of its contents further down. The value is thus kept as it was read.
            THxASN1DataType t = dtPrintableString;
            if (h.Length < 0 && !IsUniversal(h.Tag)) {
                // Looks ahead on a copy of the position, as the wrapper itself has to remain part
                // of the element.
                int64_t look = pos;
                THeader inner = ReadHeader(node, look);
                if (!TagToDataType(inner.Tag, t))
                    return false;
                if (inner.Length >= 0) {
                    // The wrapper's length is worked out from the one element inside it plus the
                    // two octets of the end marker. With an inner header of 2 and contents of 3
                    // that makes 7.
                    h.Length = inner.Length + inner.Size + 2;
                    if (h.Length > node->FLexem.Size - pos)
                        RaiseFormat(HxConsts::SWrongDataFormat);
                }
            } else if (IsUniversal(h.Tag)) {
                if (!TagToDataType(h.Tag, t))
                    t = dtPrintableString;
            }
            if (h.Length < 0 && (t == dtSequence || t == dtSet))
                static_cast<THxComplexLexemInfo*>(item)->FIsDynamic = true;
            item->FLexem.DataType = t;
        }
        // Place the element.
        item->FLexem.Offset = node->FLexem.Offset + node->FLexem.HeaderSize + start;
        item->FLexem.HeaderSize = static_cast<int32_t>(pos - start);
        if (h.Length < 0) {
            // The real size is not known yet, so the rest of the node serves as a limit. Once the
            // fields are decoded and the end marker is read, size and pos are corrected; for a
            // definite length pos moves on at once.
            item->FLexem.Size = node->FLexem.Size - pos;
            item->FLexem.IsIndefinite = true;
        } else {
            item->FLexem.Size = h.Length;
            item->FLexem.IsIndefinite = false;
            pos += h.Length;
        }
        item->FStatus.Exclude(lsIsNull);
        item->FDecoded = true;
        item->FFilled = true;

        const THxASN1DataType type = item->GetDataType();
        auto* complex = dynamic_cast<THxComplexLexemInfo*>(item);
        // Strings may be declared with or without fields inside. Only with them are the contents
        // decoded further; otherwise they stay a plain value.
        const bool nested = complex != nullptr && (complex->FIsDynamic || !complex->FItems.empty());
        if (nested &&
            (type == dtImplicitArray || type == dtOctetString || type == dtSequence || type == dtSet)) {
            if (auto* arr = dynamic_cast<THxArrayLexemInfo*>(item);
                arr != nullptr && !IsClass<THxRootLexemInfo>(item) && !item->FIsAny) {
                const int64_t total = item->FLexem.IsIndefinite ? item->FLexem.Size - 2 : item->FLexem.Size;
                int64_t k = 0;
                // An empty list keeps no vector but is still marked present. The encoder accepts
                // the missing vector and writes a list with no elements.
                if (total > 0)
                    arr->FRepetitions = std::make_unique<std::vector<std::unique_ptr<THxLexemInfo>>>();
                while (k < total) {
                    // The list's own fields are the full template of its elements.
                    std::unique_ptr<THxLexemInfo> rep = ElementCopy(arr, true);
                    // Charged before the element is decoded, so a long run of tiny elements stops
                    // at the budget and not after the memory is used.
                    SpendNodes(static_cast<int64_t>(CountASN1Nodes(rep.get())));
                    rep->FParent = arr;
                    // An element has no header of its own, just the fields of the list. For
                    // SEQ[]{INT} on 30 06 02 01 05 02 01 07, total is 6; the first element starts
                    // at k = 0 and uses 3 octets, the second starts at 3.
                    rep->FLexem.Offset = arr->FLexem.Offset + arr->FLexem.HeaderSize + k;
                    rep->FLexem.HeaderSize = 0;
                    rep->FLexem.Size = total - k;
                    rep->FStatus.Exclude(lsIsNull);
                    rep->FDecoded = true;
                    rep->FFilled = true;
                    rep->FIsRepetition = true;
                    // Taken before the move below, after which rep is empty. The node itself stays
                    // where it is, now owned by the list.
                    auto* repNode = static_cast<THxComplexLexemInfo*>(rep.get());
                    arr->FRepetitions->push_back(std::move(rep));
                    int64_t used = 0;
                    if (!DecodeNode(repNode, used, depth + 1, arr))
                        return false;
                    // A repetition that takes no octets would repeat forever.
                    if (used == 0)
                        return false;
                    // Until here the size was the rest of the list, as the element's end was
                    // unknown.
                    repNode->FLexem.Size = used;
                    k += used;
                }
                if (item->FLexem.IsIndefinite) {
                    if (ReadWord(item, k) != 0)
                        return false;
                    item->FLexem.IsIndefinite = false;
                    item->FLexem.Size = k;
                    pos += k;
                }
            } else {
                int64_t used = 0;
                if (!DecodeNode(complex, used, depth + 1, dynamic_cast<const THxComplexLexemInfo*>(itemTmpl)))
                    return false;
                if (item->FLexem.IsIndefinite) {
                    // The nested call stopped in front of the end marker. Reading it here moves
                    // used past it, so the size and the parent's position include those two
                    // octets.
                    if (ReadWord(item, used) != 0)
                        return false;
                    item->FLexem.IsIndefinite = false;
                    item->FLexem.Size = used;
                    pos += used;
                }
            }
        } else if (item->FLexem.IsIndefinite && !nested) {
            // Only constructed values with fields of their own may use the indefinite form.
            return false;
        } else {
            const int64_t length = item->FLexem.Size;
            // For most plain values only the length is checked here, and their contents stay in
            // the stream unread.
            switch (type) {
            case dtBit:
                if (length < 1)
                    return false;
                if (nested) {
                    // The first contents octet of a bit string gives the number of unused bits, so
                    // nested fields start at 1.
                    int64_t used = 1;
                    if (!DecodeNode(complex, used, depth + 1,
                                    dynamic_cast<const THxComplexLexemInfo*>(itemTmpl)))
                        return false;
                }
                break;
            case dtBoolean:
                if (length != 1)
                    return false;
                break;
            case dtInteger:
            case dtEnumerated:
            case dtUTCTime:
            case dtGeneralizedTime:
                if (length < 1)
                    return false;
                break;
            case dtNull:
                if (length != 0)
                    return false;
                break;
            case dtObjectIdentifier: {
                if (length < 1)
                    return false;
                auto* oid = dynamic_cast<THxOidLexemInfo*>(item);
                // Only an OID with a fixed value is fetched and compared. A different identifier
                // means the input is not what the template describes, so decoding ends with false.
                if (oid != nullptr && !oid->FFixedValue.empty()) {
                    TBytes contents(static_cast<size_t>(length));
                    FetchAt(item->FLexem.Offset + item->FLexem.HeaderSize, contents.data(), contents.size());
                    if (DecodeOId(contents.data(), contents.size()) != oid->FFixedValue)
                        return false;
                }
                break;
            }
            default:
                break;
            }
        }
        // In a dynamic node the index stays put, because the children are appended and not matched
        // against fields.
        if (!node->FIsDynamic)
            ++i;
    }
}

// ---- encoding

int64_t THxASN1Compiler::EncodedSize(THxLexemInfo* node) const {
    if (node->GetIsNull() && node->GetDataType() != dtNull)
        return 0;
    const int64_t size = node->FLexem.Size;
    int64_t full;
    if (node->GetDataType() == dtChoice || node->GetDataType() == dtImplicitArray)
        full = size;
    else if (node->FStatus.Has(lsIsEncodedData) || (node->FIsAny && node->FDecoded && !node->FHasValue))
        full = size;
    else
        full = HeaderSize(size) + size;
    if (IsExplicit(node))
        full += HeaderSize(full);
    return full;
}

// First pass of Build. It sets each node's size to the length of its contents and leaves the
// octets of plain values in FBuild. Fields are measured before their parent, whose size is the sum
// of their full lengths.
void THxASN1Compiler::CalcSize(THxLexemInfo* node, int64_t& outside) {
    node->FBuild.clear();
    if (node->GetIsNull()) {
        node->FLexem.Size = 0;
        return;
    }
    // The contents of such a node are supplied elsewhere, and its size is set beforehand. The size
    // counts in the parent's length, while outside gathers what will not be in the output buffer.
    if (node->FStatus.Has(lsIsPreDefined)) {
        outside += node->FLexem.Size;
        return;
    }
    // The value is already a complete encoding, so it is taken as it stands and gets no header
    // beyond an explicit tag.
    if (node->FStatus.Has(lsIsEncodedData) && node->FHasValue) {
        node->FBuild = node->FLexem.Data;
        node->FLexem.Size = static_cast<int64_t>(node->FBuild.size());
        return;
    }
    // A decoded ANY keeps its element as read (an untagged one with its own identifier
    // octet, unknown tags included); a tagged one its inner element.
    if (node->FIsAny && node->FDecoded && !node->FHasValue) {
        // The octets are fetched while FLexem still describes the source, before the size is
        // overwritten. For a tagged ANY the contents are the inner element, and WriteNode puts the
        // wrapper back around it.
        node->FBuild = IsContextTag(node->FTag)
                           ? THxASN1Reader::ReadContents(node->SourceStream(), node->FLexem)
                           : node->GetEncodedData();
        node->FLexem.Size = static_cast<int64_t>(node->FBuild.size());
        return;
    }
    auto* complex = dynamic_cast<THxComplexLexemInfo*>(node);
    const THxASN1DataType type = node->GetDataType();
    if (type == dtChoice && complex != nullptr) {
        if (complex->FChoiceIndex < 0)
            Raise(seChoiceLexemNotDefined);
        THxLexemInfo* alt = complex->Items(complex->FChoiceIndex);
        if (alt->GetIsNull())
            throw EHxError::CreateFmt(HxASN1Consts::SMandatoryFieldMissing, seInvalidInputArgs,
                                      FieldLabel(alt));
        CalcSize(alt, outside);
        // The size of a CHOICE is the full length of its alternative, header included. That is why
        // EncodedSize adds no header for the choice itself.
        node->FLexem.Size = EncodedSize(alt);
        return;
    }
    auto* array = dynamic_cast<THxArrayLexemInfo*>(node);
    const bool repeated = array != nullptr && !node->FIsRepetition;
    const bool hasChildren = complex != nullptr && !complex->FItems.empty() && !node->FHasValue;
    if (repeated) {
        int64_t sum = 0;
        if (array->FRepetitions)
            for (auto& rep : *array->FRepetitions) {
                // A list cannot represent an absent element, so one that was added and not filled
                // is an error, even if its fields are optional.
                if (rep->GetIsNull())
                    throw EHxError::CreateFmt(HxASN1Consts::SMandatoryFieldMissing, seInvalidInputArgs,
                                              FieldLabel(node));
                CalcSize(rep.get(), outside);
                sum += rep->FStatus.Has(lsIsPreDefined) ? 0 : rep->FLexem.Size;
            }
        node->FLexem.Size = sum;
        return;
    }
    if (hasChildren) {
        // Starts at 1 for the octet of unused bits that WriteNode puts before the fields of a bit
        // string. The two places have to agree.
        int64_t sum = type == dtBit ? 1 : 0;
        for (auto& child : complex->FItems) {
            // Required fields are demanded only of a node marked as filled.
            if (node->FFilled && IsMissing(child.get()))
                throw EHxError::CreateFmt(HxASN1Consts::SMandatoryFieldMissing, seInvalidInputArgs,
                                          FieldLabel(child.get()));
            CalcSize(child.get(), outside);
            sum += EncodedSize(child.get());
        }
        node->FLexem.Size = sum;
        return;
    }
    // A plain value.
    TBytes value = node->ValueBytes();
    // Defaults for a value neither set nor decoded: a number becomes a single zero octet, so an
    // INT is written as 02 01 00, and a fixed OID is encoded from the template.
    if (value.empty() && !node->FHasValue && !node->FDecoded) {
        if (type == dtInteger || type == dtEnumerated)
            value.assign(1, 0);
        else if (auto* oid = dynamic_cast<THxOidLexemInfo*>(node);
                 oid != nullptr && !oid->FFixedValue.empty())
            value = EncodeOId(oid->FFixedValue);
    }
    // DER allows one encoding of true, so a value such as 01 becomes FF.
    if (type == dtBoolean && !value.empty())
        value.assign(1, value[0] != 0 ? 0xFF : 0x00);
    if (type == dtNull)
        value.clear();
    // By now an ANY or simple choice should have taken on a concrete type. Without one there is no
    // identifier to write.
    if (type == dtAny || type == dtSimpleChoice)
        throw EHxError::CreateFmt(HxASN1Consts::SMandatoryFieldMissing, seInvalidInputArgs, FieldLabel(node));
    node->FBuild = std::move(value);
    node->FLexem.Size = static_cast<int64_t>(node->FBuild.size());
}

// Second pass of Build. The headers come straight from the sizes that CalcSize set, so the tree
// must not change between the two passes. Offsets are rewritten as positions in the output, after
// the header.
void THxASN1Compiler::WriteNode(THxLexemInfo* node, TByteBuilder& out) {
    const THxASN1DataType type = node->GetDataType();
    auto* complex = dynamic_cast<THxComplexLexemInfo*>(node);
    const int64_t size = node->FLexem.Size;
    // A CHOICE adds no identifier of its own. Apart from an explicit wrapper, the output is that
    // of the chosen alternative.
    if (type == dtChoice && complex != nullptr && !node->FStatus.Has(lsIsEncodedData)) {
        if (IsExplicit(node))
            WriteHeader(out, node->FTag, size);
        node->FLexem.Offset = static_cast<int64_t>(out.Size());
        WriteNode(complex->Items(complex->FChoiceIndex), out);
        return;
    }
    // The same test as in EncodedSize: FBuild already holds the element's own header here, and
    // writing another would make the parent's length wrong.
    const bool ready =
        node->FStatus.Has(lsIsEncodedData) || (node->FIsAny && node->FDecoded && !node->FHasValue);
    if (ready) {
        if (IsExplicit(node))
            WriteHeader(out, node->FTag, size);
        node->FLexem.Offset = static_cast<int64_t>(out.Size());
        out.WriteBytes(node->FBuild);
        return;
    }
    if (type != dtImplicitArray) {
        const uint8_t own = ASN1Keywords[type].Tag;
        if (IsExplicit(node)) {
            // The wrapper's length covers the inner header and the contents. With a size of 1 it
            // is 3, followed by the inner header with length 1.
            WriteHeader(out, node->FTag, HeaderSize(size) + size);
            WriteHeader(out, own, size);
        } else {
            WriteHeader(out, IsContextTag(node->FTag) ? node->FTag : own, size);
        }
    }
    node->FLexem.Offset = static_cast<int64_t>(out.Size());
    // For predefined contents just the header is written. Offset then tells where in the output
    // those contents belong.
    if (node->FStatus.Has(lsIsPreDefined))
        return;
    auto* array = dynamic_cast<THxArrayLexemInfo*>(node);
    if (array != nullptr && !node->FIsRepetition && !node->FHasValue) {
        if (!array->FRepetitions)
            return;
        // Elements are written as bare fields one after another, with no header between them, just
        // as the decoder splits them.
        for (auto& rep : *array->FRepetitions) {
            auto* repNode = static_cast<THxComplexLexemInfo*>(rep.get());
            rep->FLexem.Offset = static_cast<int64_t>(out.Size());
            if (rep->FStatus.Has(lsIsPreDefined))
                continue;
            if (!rep->FBuild.empty() || rep->FHasValue) {
                out.WriteBytes(rep->FBuild);
                continue;
            }
            for (auto& child : repNode->FItems)
                if (!child->GetIsNull() || child->GetDataType() == dtNull)
                    WriteNode(child.get(), out);
        }
        return;
    }
    // Covers plain values and nodes whose value was set as a whole, which takes the place of their
    // fields. CalcSize ignores the fields in that case too.
    if (!node->FBuild.empty() || complex == nullptr || complex->FItems.empty() || node->FHasValue) {
        out.WriteBytes(node->FBuild);
        return;
    }
    if (type == dtBit)
        out.WriteUInt8(0);
    for (auto& child : complex->FItems)
        if (!child->GetIsNull() || child->GetDataType() == dtNull)
            WriteNode(child.get(), out);
}

// Encodes the tree made by Prepare or Parse and raises if there is none. The sizing pass runs over
// the whole tree before the first octet is written, so a missing field is reported before there is
// output.
TBytes THxASN1Compiler::Build() {
    if (!FRoot || FRoot->FItems.empty())
        Raise(seInternalError);
    int64_t outside = 0;
    int64_t total = 0;
    for (auto& child : FRoot->FItems) {
        // FRoot is not passed to CalcSize itself, so the check for missing fields is repeated here
        // for the top level.
        if (FRoot->FFilled && IsMissing(child.get()))
            throw EHxError::CreateFmt(HxASN1Consts::SMandatoryFieldMissing, seInvalidInputArgs,
                                      FieldLabel(child.get()));
        CalcSize(child.get(), outside);
        total += EncodedSize(child.get());
    }
    TByteBuilder out;
    out.Reserve(static_cast<size_t>(total - outside));
    for (auto& child : FRoot->FItems)
        if (!child->GetIsNull() || child->GetDataType() == dtNull)
            WriteNode(child.get(), out);
    return out.TakeBytes();
}

// ---- cache and unit

void ClearASN1Cache() {
    if (TASN1TemplateCache* cache = ASN1TemplateCache.Find())
        cache->Clear();
}

// Counts compilations, not templates now in the cache. Relaxed order is enough, because no other
// data depends on the number.
int32_t ASN1CompileCount() {
    TASN1TemplateCache* cache = ASN1TemplateCache.Find();
    return cache != nullptr ? cache->Compiled.load(std::memory_order_relaxed) : 0;
}

// Gives 0 for a description out of range or when there is no cache, where Compile would raise for
// such a description.
int64_t ASN1DecodeCount(THxASN1Description description) {
    TASN1TemplateCache* cache = ASN1TemplateCache.Find();
    if (cache == nullptr || description >= ASN1DescriptionCount)
        return 0;
    return cache->Decodes[description].load(std::memory_order_relaxed);
}

void HxASN1Initialize() {
    ASN1TemplateCache.Start(std::make_unique<TASN1TemplateCache>());
}

void HxASN1Finalize() {
    ASN1TemplateCache.Stop();
}

} // namespace tessaly
