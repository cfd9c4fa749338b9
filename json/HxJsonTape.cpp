// The compact form of a tree read from JSON text, and the nodes built from it.

#include "json/HxJsonTape.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace {

// Keeps a parsed JSON tree as one array of 64-bit entries in document order, with longer texts in
// separate chunks, and makes node objects when a list's members are asked for. TJSONTapeBuilder
// appends the entries during reading; its TakeRoot hands the tape over and builds just the root
// node. The list inside an array or object node refers to the tape by the index of its opening
// entry and a counted reference, so the tape lives until the last such list lets go. Writing,
// depth and cursor walks read the entries without building nodes from them. Entries do not change
// after the hand-over; building members takes the tape's lock.
static_assert(std::endian::native == std::endian::little, "short texts are read from their entry's bytes");

// The low three bits of an entry: a node the reader built (its parent and path not
// yet set), or a compact value whose kind the next five bits give.
constexpr uint64_t CHeldNode = 1;
constexpr uint64_t CCompact = 2;
constexpr uint64_t CTagMask = 7;

// A scalar is one entry, a container is its opening entry, its members and a teClose, and an
// object's member is tePair, name, value. So {"a":[1,2]} gives 0 object, 1 pair, 2 "a", 3 dense
// array, 4 and 5 the numbers, 6 close, 7 close; the distances are 3 at entry 3 and 7 at entry 0.
enum TTapeKind : uint8_t {
    teNull,
    teTrue,
    teFalse,
    // Bits 8-15 the length, bits 16-63 up to six bytes of text.
    teShortInt,
    teShortDouble,
    teShortString,
    // Bits 8-39 where the text's 32-bit length and bytes start in its chunk, bits
    // 40-63 the chunk.
    teLongInt,
    teLongDouble,
    teLongString,
    // Bits 8-31 how far the closing entry lies, bits 32-63 the start position. A dense
    // array's elements are one entry each.
    teArray,
    teDenseArray,
    teObject,
    // Bits 32-63 the end position.
    teClose,
    // Bits 8-31 the end position less the start, bits 32-63 the start position.
    tePair
};

// The eight bytes of an entry less its kind byte and its length byte.
constexpr size_t CShortText = 6;
// Both a mask and a marker: a field with all its bits set means that the real value is in FWide,
// so the largest distance an entry itself holds is 0xFFFFFE.
constexpr uint64_t CWide24 = 0xFFFFFF;
constexpr uint64_t CWide32 = 0xFFFFFFFF;
// The fields kept aside when they do not fit: a distance, a position.
constexpr uint64_t CFieldDistance = 0;
constexpr uint64_t CFieldPosition = 1;
// The most the buffers are sized for ahead of a text (entries, text bytes).
constexpr size_t CExpectEntries = size_t(1) << 27;
// Below the heap's own threshold for mapping a block apart.
constexpr size_t CTextChunk = 64 * 1024 - 64;
constexpr size_t CFirstTextChunk = 240;
// Compared with a text's bytes in Expect and with a buffer's bytes in Fit.
constexpr size_t CExpectFrom = 64 * 1024;

constexpr uint64_t Compact(TTapeKind kind) {
    return (static_cast<uint64_t>(kind) << 3) | CCompact;
}

inline uint64_t TagOf(uint64_t entry) {
    return entry & CTagMask;
}

inline TTapeKind KindOf(uint64_t entry) {
    return static_cast<TTapeKind>((entry & 0xFF) >> 3);
}

// The tag sits in the low three bits of the pointer, so nodes must lie at addresses that are
// multiples of eight.
inline TQvJSONValue* NodeOf(uint64_t entry) {
    return reinterpret_cast<TQvJSONValue*>(entry & ~CTagMask);
}

// The tag is tested first because the low byte of a held node's pointer could otherwise read as a
// container kind.
inline bool IsOpen(uint64_t entry) {
    if (TagOf(entry) != CCompact)
        return false;
    const TTapeKind kind = KindOf(entry);
    return kind == teArray || kind == teDenseArray || kind == teObject;
}

// Child("a", "0") gives "a.0"; below a root, whose path is empty, the segment stands alone as "0".
std::string Child(const std::string& path, std::string segment) {
    return path.empty() ? segment : path + "." + segment;
}

// Doubles from 64 until the size suffices, so 200 entries asked of an empty buffer give 256. The
// elements are moved as raw bytes, so T must be trivially copyable, and pointers into the buffer
// are void after a call.
template <class T> void Grow(T*& data, size_t& capacity, size_t needed) {
    if (needed <= capacity)
        return;
    size_t next = capacity == 0 ? 64 : capacity;
    while (next < needed)
        next *= 2;
    // realloc moves a large block by remapping its pages, so growing never holds the
    // old and the new copy at once.
    void* grown = std::realloc(data, next * sizeof(T));
    // The old block is still valid and still owned by the caller's pointer, so the throw loses
    // nothing.
    if (grown == nullptr)
        throw std::bad_alloc();
    data = static_cast<T*>(grown);
    capacity = next;
}

// Gives back what a buffer sized ahead did not use (a large block's pages, which were
// never touched; the address space they took).
template <class T> void Fit(T*& data, size_t& capacity, size_t size) {
    // Shrinks just large buffers that are at least half unused. An empty one is left alone, since
    // realloc to zero bytes has no dependable result.
    if (size == 0 || capacity * sizeof(T) < CExpectFrom || size > capacity / 2)
        return;
    // When realloc fails the larger block simply stays in use.
    if (void* fitted = std::realloc(data, size * sizeof(T))) {
        data = static_cast<T*>(fitted);
        capacity = size;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// TJSONTape

TJSONTape::TJSONTape(TStream* stream, int64_t base, void* context, TJSONStringType stringType)
    : FStream(stream), FBase(base), FContext(context), FStringType(stringType) {}

// Held nodes are not freed here: they belong to the lists that took them or, before the hand-over,
// to the builder.
TJSONTape::~TJSONTape() {
    std::free(FEntries);
    for (char* chunk : FChunks)
        std::free(chunk);
}

// Relaxed order is enough because whoever adds a reference already has the tape alive.
void TJSONTape::AddRef() {
    FRefs.fetch_add(1, std::memory_order_relaxed);
}

// The acquire and release order makes what other threads did with the tape visible to the one that
// deletes it.
void TJSONTape::Release() {
    if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// Returns the index of the new entry. The buffer may move, so callers keep indexes and take
// references to entries after the call.
size_t TJSONTape::Append(uint64_t entry) {
    Grow(FEntries, FCapacity, FCount + 1);
    FEntries[FCount] = entry;
    return FCount++;
}

// Each entry has four keys, of which two are used: for entry 5 the distance is under 20 and the
// position under 21. A missing key throws.
int64_t TJSONTape::Wide(size_t at, uint64_t field) const {
    return FWide.at(at * 4 + field);
}

inline int64_t TJSONTape::Position(size_t at) const {
    const uint64_t field = FEntries[at] >> 32;
    if (field == CWide32)
        return Wide(at, CFieldPosition);
    return FBase + static_cast<int64_t>(field);
}

// The closing entry of the container that opens at `open`.
inline size_t TJSONTape::Close(size_t open) const {
    const uint64_t field = (FEntries[open] >> 8) & CWide24;
    return open + static_cast<size_t>(field == CWide24 ? Wide(open, CFieldDistance) : field);
}

// The entry after the value that starts at `at`.
inline size_t TJSONTape::Next(size_t at) const {
    // Skips a container with all that it holds. A tePair counts as a single entry here, so object
    // walks step from the pair's value, at + 2.
    return IsOpen(FEntries[at]) ? Close(at) + 1 : at + 1;
}

// The view of a short text points into the entry itself, so it holds only while the entry buffer
// stays where it is; a long one points into a chunk, which does not move.
inline std::string_view TJSONTape::Text(size_t at) const {
    const uint64_t entry = FEntries[at];
    const TTapeKind kind = KindOf(entry);
    if (kind == teShortInt || kind == teShortDouble || kind == teShortString)
        return std::string_view(reinterpret_cast<const char*>(&FEntries[at]) + 2, (entry >> 8) & 0xFF);
    const char* text = FChunks[entry >> 40] + ((entry >> 8) & CWide32);
    uint32_t length;
    // Texts are packed without alignment, so the length is copied out rather than read through a
    // pointer.
    std::memcpy(&length, text, sizeof length);
    return std::string_view(text + sizeof length, length);
}

// A dense array's count is the distance to its closing entry less one, so [1,2,3] with distance 4
// has 3. Other lists have their members built to be counted.
int32_t TJSONTape::Count(const TJSONMemberList& list) const {
    if (KindOf(FEntries[list.FOpen]) == teDenseArray)
        return static_cast<int32_t>(Close(list.FOpen) - list.FOpen - 1);
    BuildMembers(list);
    return static_cast<int32_t>(list.FItems.size());
}

void TJSONTape::BuildMembers(const TJSONMemberList& list) const {
    // Threads that ask for the same list at once wait here; the first builds it and the others
    // then find FBuilt set. The lock gives the order, so the flag can be read relaxed.
    const std::lock_guard<std::mutex> hold(FLock);
    if (list.FBuilt.load(std::memory_order_relaxed))
        return;
    TQvJSONValue* owner = list.FOwner;
    const size_t close = Close(list.FOpen);
    std::vector<TQvJSONValue*>& nodes = list.FItems;
    size_t count = 0;
    for (size_t at = list.FOpen + 1; at < close; at = list.FPairs ? Next(at + 2) : Next(at))
        ++count;
    // With the room reserved, push_back cannot fail after release() has given up a node's
    // ownership.
    nodes.reserve(count);
    try {
        if (list.FPairs) {
            for (size_t at = list.FOpen + 1; at < close; at = Next(at + 2))
                nodes.push_back(BuildPair(at, owner).release());
        } else {
            size_t index = 0;
            for (size_t at = list.FOpen + 1; at < close; at = Next(at))
                nodes.push_back(Build(at, owner, Child(owner->Path(), std::to_string(index++))).release());
        }
    } catch (...) {
        // What was built goes, but the nodes the reader built stay the tape's.
        size_t at = list.FOpen + 1;
        // Walks the entries in step with the nodes built so far. Held nodes are detached before
        // the rest is freed, because their entries still point to them and a later attempt will
        // use them again.
        for (TQvJSONValue* node : nodes) {
            if (TagOf(FEntries[list.FPairs ? at + 2 : at]) == CHeldNode) {
                if (!list.FPairs)
                    node = nullptr;
                else
                    static_cast<TQvJSONPair*>(node)->SetValue(nullptr).release();
            }
            FreeJSONTree(node);
            at = list.FPairs ? Next(at + 2) : Next(at);
        }
        nodes.clear();
        throw;
    }
    // Pairs with the acquire loads in MakeNodes and TakeMembers, so a thread that sees the flag
    // also sees the filled items.
    list.FBuilt.store(true, std::memory_order_release);
}

// Makes one node and none below it: a container gets just a reference to its place on the tape.
// The caller owns the result.
TQvJSONValuePtr TJSONTape::Build(size_t at, TQvJSONValue* parent, std::string path) const {
    const uint64_t entry = FEntries[at];
    if (TagOf(entry) == CHeldNode) {
        // A node the reader built gets its place now, as a member added to a container
        // would; it is the tape's until then, so nothing here may fail after the move.
        TQvJSONValue* node = NodeOf(entry);
        // The path is set before ownership moves, so if this throws the node is still the tape's.
        if (!path.empty())
            node->SetPath(path);
        node->SetParent(parent);
        return TQvJSONValuePtr(node);
    }
    TQvJSONValuePtr node;
    const TTapeKind kind = KindOf(entry);
    switch (kind) {
    case teNull:
        node = std::make_unique<TQvJSONNull>(parent);
        break;
    case teTrue:
    case teFalse:
        node = std::make_unique<TQvJSONBoolean>(parent, kind == teTrue);
        break;
    case teShortInt:
    case teShortDouble:
    case teLongInt:
    case teLongDouble:
        node = std::make_unique<TQvJSONNumber>(parent, std::string(Text(at)),
                                               kind == teShortInt || kind == teLongInt ? jtInt32 : jtDouble);
        break;
    case teShortString:
    case teLongString: {
        const std::string_view text = Text(at);
        // The size the reader reports: the decoded text's bytes, or its UTF-16 units.
        if (FStringType == jsWideString) {
            auto wide = std::make_unique<TQvJSONWideString>(parent);
            const std::u16string units = JSONUtf8ToUtf16(text);
            wide->SetAsWideString(units);
            wide->SetSize(static_cast<int32_t>(units.size()));
            node = std::move(wide);
        } else {
            node = std::make_unique<TQvJSONAnsiString>(parent, std::string(text));
            node->SetSize(static_cast<int32_t>(text.size()));
        }
        break;
    }
    case teArray:
    case teDenseArray:
    case teObject: {
        TJSONMemberList* list;
        if (kind == teObject) {
            auto object = std::make_unique<TQvJSONObject>(parent);
            object->SetContext(FContext);
            list = &object->Pairs();
            node = std::move(object);
        } else {
            auto array = std::make_unique<TQvJSONArray>(parent);
            list = &array->Elements();
            node = std::move(array);
        }
        // Containers and pairs get the stream and their positions; scalars do not.
        node->SetStream(FStream);
        node->SetStartPosition(Position(at));
        node->SetEndPosition(Position(Close(at)));
        list->FTape = const_cast<TJSONTape*>(this);
        list->FOpen = at;
        // Matches the Release in the list's destructor, MakeNodes or TakeMembers.
        const_cast<TJSONTape*>(this)->AddRef();
        break;
    }
    default:
        // Reached for teClose and tePair, which are not values by themselves.
        throw JSONException(HxJsonConsts::SInvalidValue);
    }
    // A new node has no members to re-path: the path goes in as it is.
    node->FPath = std::move(path);
    return node;
}

// Reads three places: the pair at `at`, its name at at + 1, its value from at + 2. The name gets
// the object as parent and no path; the value gets the pair as parent and the object's path plus
// the name, such as "a.b".
TQvJSONValuePtr TJSONTape::BuildPair(size_t at, TQvJSONValue* object) const {
    const int64_t start = Position(at);
    const uint64_t distance = (FEntries[at] >> 8) & CWide24;
    auto pair = std::unique_ptr<TQvJSONPair, TQvJSONValueDeleter>(new TQvJSONPair(object));
    pair->SetStream(FStream);
    pair->SetStartPosition(start);
    pair->SetEndPosition(start +
                         (distance == CWide24 ? Wide(at, CFieldDistance) : static_cast<int64_t>(distance)));
    TQvJSONValuePtr name = Build(at + 1, object, std::string());
    pair->SetName(std::unique_ptr<TQvJSONString>(static_cast<TQvJSONString*>(name.release())));
    // Made before the value is built, so a failed allocation here leaves a held value with the
    // tape.
    std::string path =
        FStringType == jsAnsiString
            ? Child(object->Path(), static_cast<const TQvJSONAnsiString*>(pair->Name())->Value())
            : Child(object->Path(), pair->NameText());
    pair->SetValue(Build(at + 2, pair.get(), std::move(path)));
    return TQvJSONValuePtr(pair.release());
}

void TJSONTape::TakeNodes(const TJSONMemberList& list, std::vector<TQvJSONValue*>& out) const {
    // Below a list never read the only nodes are those the reader built.
    const size_t close = Close(list.FOpen);
    // Goes entry by entry rather than with Next, so held nodes inside nested containers are found
    // too.
    for (size_t at = list.FOpen + 1; at < close; ++at)
        if (TagOf(FEntries[at]) == CHeldNode)
            out.push_back(NodeOf(FEntries[at]));
}

// One pass without recursion: an opening entry raises the level and a closing one lowers it. For
// [[1],2] at depth 1 the inner array raises it to 2, and 2 is returned. Held nodes are pushed with
// the level of their container, for the caller to measure.
int32_t TJSONTape::Depth(const TJSONMemberList& list, int32_t depth,
                         std::vector<std::pair<const TQvJSONValue*, int32_t>>& stack) const {
    const size_t close = Close(list.FOpen);
    int32_t level = depth;
    int32_t deepest = depth;
    for (size_t at = list.FOpen + 1; at < close; ++at) {
        const uint64_t entry = FEntries[at];
        if (TagOf(entry) == CHeldNode)
            stack.emplace_back(NodeOf(entry), level);
        else if (IsOpen(entry))
            deepest = std::max(deepest, ++level);
        else if (KindOf(entry) == teClose)
            --level;
    }
    return deepest;
}

void TJSONTape::WriteString(std::string_view text, TJSONTextWriter& writer) const {
    if (FStringType == jsWideString) {
        writer.WriteWideString(JSONUtf8ToUtf16(text), true, true);
        return;
    }
    writer.WriteQuote();
    writer.WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
    writer.WriteQuote();
}

// Recurses through WriteContainer for nested containers. A held node goes to the serializer, since
// the tape knows nothing of what is below it.
void TJSONTape::WriteValue(size_t at, TJSONSerializer& serializer, TJSONTextWriter& writer) const {
    const uint64_t entry = FEntries[at];
    if (TagOf(entry) == CHeldNode) {
        serializer.WriteValue(NodeOf(entry));
        return;
    }
    const TTapeKind kind = KindOf(entry);
    switch (kind) {
    case teNull:
        writer.WriteNull();
        break;
    case teTrue:
    case teFalse:
        writer.WriteBoolean(kind == teTrue);
        break;
    case teShortInt:
    case teShortDouble:
    case teLongInt:
    case teLongDouble: {
        const std::string_view text = Text(at);
        // As WriteNumber writes a number in the JSON grammar; the others go through it.
        if (IsJSONNumberText(text, false))
            writer.WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
        else
            writer.WriteNumber(std::string(text),
                               kind == teShortInt || kind == teLongInt ? jtInt32 : jtDouble);
        break;
    }
    case teShortString:
    case teLongString:
        WriteString(Text(at), writer);
        break;
    case teArray:
    case teDenseArray:
        writer.WriteArrayBegin(0);
        WriteContainer(at, false, serializer, writer);
        writer.WriteArrayEnd();
        break;
    case teObject:
        writer.WriteObjectBegin(0);
        WriteContainer(at, true, serializer, writer);
        writer.WriteObjectEnd();
        break;
    default:
        break;
    }
}

void TJSONTape::WriteMembers(const TJSONMemberList& list, TJSONSerializer& serializer,
                             TJSONTextWriter& writer) const {
    WriteContainer(list.FOpen, list.FPairs, serializer, writer);
}

// Starts after the opening entry and stops at the closing one; the caller writes the brackets. An
// empty container writes nothing.
void TJSONTape::WriteContainer(size_t open, bool pairs, TJSONSerializer& serializer,
                               TJSONTextWriter& writer) const {
    const size_t close = Close(open);
    bool first = true;
    for (size_t at = open + 1; at < close;) {
        if (!first)
            writer.WriteValueSeparator();
        first = false;
        if (!pairs) {
            WriteValue(at, serializer, writer);
            at = Next(at);
            continue;
        }
        // Names are escaped like every other string, so any name gives valid JSON.
        WriteString(Text(at + 1), writer);
        writer.WriteNameSeparator();
        WriteValue(at + 2, serializer, writer);
        at = Next(at + 2);
    }
}

TJSONTapeCursor TJSONTape::Members(const TJSONMemberList& list) const {
    return TJSONTapeCursor{list.FOpen + 1, Close(list.FOpen), list.FPairs};
}

// Needs a container value that Next gave, as it starts from that value's Open.
TJSONTapeCursor TJSONTape::Members(const TJSONTapeValue& container) const {
    return TJSONTapeCursor{container.Open + 1, Close(container.Open), container.Tag == jtObject};
}

// Steps over one member and builds no node. The name is set for objects alone, and at the end both
// outputs keep what they had. Views in the result last as long as the tape.
bool TJSONTape::Next(TJSONTapeCursor& cursor, std::string_view& name, TJSONTapeValue& value) const {
    if (cursor.At >= cursor.Close)
        return false;
    size_t at = cursor.At;
    if (cursor.Pairs) {
        name = Text(at + 1);
        at += 2;
    }
    cursor.At = Next(at);
    // Clears what the previous member left, as each kind fills just its own fields.
    value = TJSONTapeValue();
    const uint64_t entry = FEntries[at];
    // For a held node nothing but Node is filled, so callers must look at it before the tag.
    if (TagOf(entry) == CHeldNode) {
        value.Node = NodeOf(entry);
        return true;
    }
    switch (const TTapeKind kind = KindOf(entry)) {
    case teNull:
        value.Tag = jtNull;
        break;
    case teTrue:
    case teFalse:
        value.Tag = jtBoolean;
        value.Boolean = kind == teTrue;
        break;
    case teShortInt:
    case teShortDouble:
    case teLongInt:
    case teLongDouble:
        value.Tag = jtNumber;
        value.Text = Text(at);
        value.NumberType = kind == teShortInt || kind == teLongInt ? jtInt32 : jtDouble;
        break;
    case teShortString:
    case teLongString:
        value.Tag = jtString;
        value.Text = Text(at);
        break;
    default:
        value.Tag = kind == teObject ? jtObject : jtArray;
        value.Open = at;
        break;
    }
    return true;
}

// Wide texts go through UTF-16 and back, so the result is what the conversion to a wide string
// node would have kept.
std::string TJSONTape::TextOf(std::string_view text) const {
    return FStringType == jsWideString ? Utf16ToUtf8(JSONUtf8ToUtf16(text)) : std::string(text);
}

// Counts the chunks at their full size, including room not yet used, and leaves out the entries.
size_t TJSONTape::TextBytes() const {
    return FTextBytes;
}

// An empty tape gives null.
TQvJSONValuePtr TJSONTape::TakeRoot(std::unique_ptr<TJSONTape> tape) {
    if (tape->FCount == 0)
        return nullptr;
    // Comes before the root is built, because shrinking may move the entries that later views
    // point into.
    Fit(tape->FEntries, tape->FCapacity, tape->FCount);
    TQvJSONValuePtr root = tape->Build(0, nullptr, std::string());
    // A container root holds the tape from here; any other root needs it no more.
    if (tape->FRefs.load(std::memory_order_relaxed) > 0)
        tape.release();
    return root;
}

// ---------------------------------------------------------------------------
// TJSONMemberList

TJSONMemberList::~TJSONMemberList() {
    if (FTape != nullptr)
        FTape->Release();
}

int32_t TJSONMemberList::TapeCount() const {
    return FTape->Count(*this);
}

// The index must be below the member count. The first call builds the whole list, not one member;
// later calls find it built.
TQvJSONValue* TJSONMemberList::TapeMember(int32_t index) const {
    FTape->BuildMembers(*this);
    return FItems[static_cast<size_t>(index)];
}

// Does not build nodes in order to look: without nodes the answer is -1.
int32_t TJSONMemberList::IndexOfMember(const TQvJSONValue* item) const {
    if (HasNodes())
        for (size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i] == item)
                return static_cast<int32_t>(i);
    return -1;
}

// Gives the nodes that exist with their indexes and leaves out empty slots, so the indexes may
// have gaps.
std::vector<std::pair<int32_t, TQvJSONValue*>> TJSONMemberList::Nodes() const {
    std::vector<std::pair<int32_t, TQvJSONValue*>> nodes;
    if (HasNodes())
        for (size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i] != nullptr)
                nodes.emplace_back(static_cast<int32_t>(i), FItems[i]);
    return nodes;
}

// Turns the list into a plain one: all members are built and the tape is let go. If building
// throws, the list still has its tape.
void TJSONMemberList::MakeNodes() {
    if (FTape == nullptr)
        return;
    if (!FBuilt.load(std::memory_order_acquire))
        FTape->BuildMembers(*this);
    FBuilt.store(false, std::memory_order_relaxed);
    // FTape is cleared along with the release, so the destructor does not give back the same
    // reference twice.
    std::exchange(FTape, nullptr)->Release();
}

// Passes ownership of the members to the caller and leaves the list empty. Held nodes come from
// the tape if the list was not built and from FItems if it was, so none is handed out twice.
void TJSONMemberList::TakeMembers(std::vector<TQvJSONValue*>& out) {
    if (FTape != nullptr && !FBuilt.load(std::memory_order_acquire))
        FTape->TakeNodes(*this, out);
    for (TQvJSONValue* item : FItems)
        if (item != nullptr)
            out.push_back(item);
    FItems.clear();
    if (FTape != nullptr) {
        FBuilt.store(false, std::memory_order_relaxed);
        std::exchange(FTape, nullptr)->Release();
    }
}

// ---------------------------------------------------------------------------
// TJSONTapeBuilder

TJSONTapeBuilder::~TJSONTapeBuilder() {
    // TakeRoot has moved the tape away. Otherwise reading stopped early, and the held nodes have
    // no other owner.
    if (FTape == nullptr)
        return;
    for (size_t at = 0; at < FTape->FCount; ++at)
        if (TagOf(FTape->FEntries[at]) == CHeldNode)
            FreeJSONTree(NodeOf(FTape->FEntries[at]));
}

void TJSONTapeBuilder::Expect(size_t bytes) {
    // A value takes a byte of text at least for each entry. A short text's entries
    // grow in a step or two.
    if (bytes < CExpectFrom)
        return;
    // The cap keeps a very long text from asking for more than 1 GiB of entries at once; beyond it
    // the buffer grows by doubling.
    Grow(FTape->FEntries, FTape->FCapacity, std::min(bytes + 2, CExpectEntries));
}

// A start 100 bytes past the base is stored as 100 in the top half. A position before the base, or
// 0xFFFFFFFF or more past it, goes to FWide, and the field gets the marker.
void TJSONTapeBuilder::PutPosition(size_t at, int64_t position, uint64_t& entry) {
    const int64_t offset = position - FTape->FBase;
    if (offset >= 0 && static_cast<uint64_t>(offset) < CWide32) {
        entry |= static_cast<uint64_t>(offset) << 32;
        return;
    }
    FTape->FWide[at * 4 + CFieldPosition] = position;
    entry |= CWide32 << 32;
}

// The entry is appended empty first because PutPosition needs its index. The distance bits stay
// zero until Close fills them in.
size_t TJSONTapeBuilder::Open(bool object, int64_t start) {
    const size_t at = FTape->Append(0);
    uint64_t entry = Compact(object ? teObject : teArray);
    PutPosition(at, start, entry);
    FTape->FEntries[at] = entry;
    return at;
}

void TJSONTapeBuilder::Close(size_t open, int64_t end, size_t members) {
    const size_t close = FTape->Append(0);
    uint64_t entry = Compact(teClose);
    PutPosition(close, end, entry);
    FTape->FEntries[close] = entry;
    // Taken after the closing entry is appended, since that may move the buffer.
    uint64_t& head = FTape->FEntries[open];
    const uint64_t skip = close - open;
    if (skip >= CWide24)
        FTape->FWide[open * 4 + CFieldDistance] = static_cast<int64_t>(skip);
    // Dense means as many entries as members. [1,2,3] has skip 4 and 3 members, so it is; [[],1]
    // also has skip 4 but 2 members, so it is not.
    if (KindOf(head) == teArray && members == skip - 1)
        head = (head & ~uint64_t(0xFF)) | Compact(teDenseArray);
    head |= std::min(skip, CWide24) << 8;
}

// The name must follow as one entry and then the value, as readers find them at the next two
// places. EndPair takes the index returned here.
size_t TJSONTapeBuilder::Pair(int64_t start) {
    const size_t at = FTape->Append(0);
    uint64_t entry = Compact(tePair);
    PutPosition(at, start, entry);
    FTape->FEntries[at] = entry;
    return at;
}

// Call once for each pair: the distance is or-ed into bits that are still zero.
void TJSONTapeBuilder::EndPair(size_t pair, int64_t end) {
    uint64_t& entry = FTape->FEntries[pair];
    const uint64_t distance = static_cast<uint64_t>(end - FTape->Position(pair));
    if (distance >= CWide24)
        FTape->FWide[pair * 4 + CFieldDistance] = static_cast<int64_t>(distance);
    entry |= std::min(distance, CWide24) << 8;
}

void TJSONTapeBuilder::Null() {
    FTape->Append(Compact(teNull));
}

void TJSONTapeBuilder::Boolean(bool value) {
    FTape->Append(Compact(value ? teTrue : teFalse));
}

// Six bytes or fewer go into the entry. The short string "abc" becomes the bytes 2A 03 61 62 63 00
// 00 00: kind and tag, length, text. Longer texts are copied to a chunk behind their length.
void TJSONTapeBuilder::Text(uint8_t shortKind, uint8_t longKind, std::string_view text) {
    if (text.size() <= CShortText) {
        uint64_t entry =
            Compact(static_cast<TTapeKind>(shortKind)) | (static_cast<uint64_t>(text.size()) << 8);
        std::memcpy(reinterpret_cast<char*>(&entry) + 2, text.data(), text.size());
        FTape->Append(entry);
        return;
    }
    TJSONTape& tape = *FTape;
    const uint32_t length = static_cast<uint32_t>(text.size());
    const size_t needed = sizeof length + text.size();
    const auto newChunk = [&tape](size_t size) {
        // Reserving first means that push_back cannot throw and lose the block just allocated.
        tape.FChunks.reserve(tape.FChunks.size() + 1);
        char* chunk = static_cast<char*>(std::malloc(size));
        if (chunk == nullptr)
            throw std::bad_alloc();
        tape.FChunks.push_back(chunk);
        tape.FTextBytes += size;
        return tape.FChunks.size() - 1;
    };
    size_t chunk;
    size_t offset = 0;
    if (needed > CTextChunk) {
        // A text longer than a chunk has one of its own, and the chunk being filled
        // stays the one the next texts go into: were the next short text to start a
        // chunk, each long text would leave a chunk behind it nearly empty.
        chunk = newChunk(needed);
    } else {
        // Chunk sizes run 240, 480, 960 and so on up to CTextChunk, or more where a text needs it.
        // What is left of the old chunk stays unused, as a text is not split.
        if (tape.FChunkSize - tape.FChunkUsed < needed) {
            // Chunks grow from a small first one, so that a short document takes little.
            const size_t size = std::max(
                tape.FChunkSize == 0 ? CFirstTextChunk : std::min(tape.FChunkSize * 2, CTextChunk), needed);
            tape.FChunkAt = newChunk(size);
            tape.FChunkSize = size;
            tape.FChunkUsed = 0;
        }
        chunk = tape.FChunkAt;
        offset = tape.FChunkUsed;
        tape.FChunkUsed += needed;
    }
    char* at = tape.FChunks[chunk] + offset;
    std::memcpy(at, &length, sizeof length);
    std::memcpy(at + sizeof length, text.data(), text.size());
    // Chunk 2 at offset 100 is read back as entry >> 40 = 2 and the 32 bits above the low byte =
    // 100.
    const uint64_t place = (static_cast<uint64_t>(chunk) << 32) | offset;
    tape.Append(Compact(static_cast<TTapeKind>(longKind)) | (place << 8));
}

// The digits are kept as written and not converted; the kind just records whether the number is an
// integer.
void TJSONTapeBuilder::Number(std::string_view text, TQvJSONTag kind) {
    if (kind == jtInt32)
        Text(teShortInt, teLongInt, text);
    else
        Text(teShortDouble, teLongDouble, text);
}

void TJSONTapeBuilder::String(std::string_view text) {
    // A text past the 32-bit length the buffer keeps is held as a node.
    if (text.size() >= CWide32) {
        TQvJSONValuePtr node;
        if (FTape->FStringType == jsWideString) {
            auto wide = std::make_unique<TQvJSONWideString>(nullptr);
            const std::u16string units = JSONUtf8ToUtf16(text);
            wide->SetAsWideString(units);
            wide->SetSize(static_cast<int32_t>(units.size()));
            node = std::move(wide);
        } else {
            node = std::make_unique<TQvJSONAnsiString>(nullptr, std::string(text));
            node->SetSize(static_cast<int32_t>(text.size()));
        }
        Node(std::move(node));
        return;
    }
    Text(teShortString, teLongString, text);
}

// The pointer is released after the append, so if that throws, the node is still freed by `value`.
void TJSONTapeBuilder::Node(TQvJSONValuePtr value) {
    FTape->Append(reinterpret_cast<uint64_t>(value.get()) | CHeldNode);
    value.release();
}

// Leaves the builder without a tape, so it must be the last call made on it.
TQvJSONValuePtr TJSONTapeBuilder::TakeRoot() {
    return TJSONTape::TakeRoot(std::move(FTape));
}

} // namespace tessaly
