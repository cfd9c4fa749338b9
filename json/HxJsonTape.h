#pragma once
// The compact form of a tree read from JSON text: one array of 8-byte entries for the
// whole document, in document order, and chunks for the texts too long to sit in
// their entry. A null, a Boolean, a number or a string is one entry (its text inline up
// to six bytes); an array or an object is an opening entry (its start position and how
// far its closing entry lies) and a closing one (its end position); an object's member
// is a pair entry (its span) followed by its name and its value. A value the compact
// form has no kind for (the extended-JSON objects of the BSON kinds) is a node, held
// in its entry until its container's members are built.
//
// Nothing of the tree is a node but its root. The first read of a container's members
// builds them all, each with the parent, path, context, size and span it would have had
// if built while reading; a container among them keeps its own members compact. The
// entries never change once written, so any number of threads may read a tree. The tape
// is shared by the containers built from it and freed with the last of them.
//
// Positions are kept as 32-bit offsets from where the reading began, and distances
// between entries in 24 bits; the rare one that does not fit is kept aside.

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/HxJson.h"

namespace tessaly {

// One member or element of a compact container, as its entries hold it.
struct TJSONTapeValue {
    // jtObject, jtArray, jtString, jtNumber, jtBoolean or jtNull; jtNone for a value
    // the reader built as a node.
    TQvJSONTag Tag = jtNone;
    // A string's 8-bit text as read, or a number's text.
    std::string_view Text;
    TQvJSONTag NumberType = jtInt32;
    bool Boolean = false;
    const TQvJSONValue* Node = nullptr;
    // A container's opening entry.
    size_t Open = 0;
};

// Where a walk over a compact container's members stands.
struct TJSONTapeCursor {
    size_t At = 0;
    size_t Close = 0;
    bool Pairs = false;
};

class TJSONTape {
public:
    TJSONTape(TStream* stream, int64_t base, void* context, TJSONStringType stringType);
    ~TJSONTape();
    TJSONTape(const TJSONTape&) = delete;
    TJSONTape& operator=(const TJSONTape&) = delete;

    // The lists of the containers built from the tape share it.
    void AddRef();
    void Release();

    // The members of a list read from the tape (the list checks indexes); the first
    // read that needs them builds the nodes of all.
    int32_t Count(const TJSONMemberList& list) const;
    // Builds the nodes of all the list's entries into its FItems and marks it built.
    void BuildMembers(const TJSONMemberList& list) const;
    // For a compact list, the nodes the reader built among its entries, which it owns
    // (for the tear-down).
    void TakeNodes(const TJSONMemberList& list, std::vector<TQvJSONValue*>& out) const;

    // For a compact list (none of its members built): its members as JSON text, as the
    // serializer writes them from nodes, and the nodes among them through it.
    void WriteMembers(const TJSONMemberList& list, TJSONSerializer& serializer,
                      TJSONTextWriter& writer) const;
    // For a compact list: the deepest level its entries reach below a container at
    // `depth`, and the nodes among them on `stack` with their levels.
    int32_t Depth(const TJSONMemberList& list, int32_t depth,
                  std::vector<std::pair<const TQvJSONValue*, int32_t>>& stack) const;

    // Walks a compact list, or a container among its members, without building nodes:
    // Next gives each member's name (empty for elements) and value.
    TJSONTapeCursor Members(const TJSONMemberList& list) const;
    TJSONTapeCursor Members(const TJSONTapeValue& container) const;
    bool Next(TJSONTapeCursor& cursor, std::string_view& name, TJSONTapeValue& value) const;
    // A string's or name's text as the node built from it gives it (GetValue).
    std::string TextOf(std::string_view text) const;
    // The bytes taken for the texts too long for their entry.
    size_t TextBytes() const;

    // The root of a finished tape as a node; a container keeps the rest compact.
    static TQvJSONValuePtr TakeRoot(std::unique_ptr<TJSONTape> tape);

private:
    friend class TJSONTapeBuilder;

    size_t Append(uint64_t entry);
    int64_t Wide(size_t at, uint64_t field) const;
    int64_t Position(size_t at) const;
    size_t Close(size_t open) const;
    size_t Next(size_t at) const;
    std::string_view Text(size_t at) const;
    TQvJSONValuePtr Build(size_t at, TQvJSONValue* parent, std::string path) const;
    TQvJSONValuePtr BuildPair(size_t at, TQvJSONValue* object) const;
    void WriteValue(size_t at, TJSONSerializer& serializer, TJSONTextWriter& writer) const;
    void WriteContainer(size_t open, bool pairs, TJSONSerializer& serializer, TJSONTextWriter& writer) const;
    void WriteString(std::string_view text, TJSONTextWriter& writer) const;

    uint64_t* FEntries = nullptr;
    size_t FCount = 0;
    size_t FCapacity = 0;
    // The long texts, in chunks small enough to come from the heap and not each from a
    // mapping of its own: a read's buffers are then the heap's to hand to the next.
    std::vector<char*> FChunks;
    // The chunk short texts go into, its size and how much of it is used.
    size_t FChunkAt = 0;
    size_t FChunkSize = 0;
    size_t FChunkUsed = 0;
    size_t FTextBytes = 0;
    // Fields that did not fit their entry, by entry index and field.
    std::unordered_map<uint64_t, int64_t> FWide;
    TStream* FStream;
    int64_t FBase;
    void* FContext;
    TJSONStringType FStringType;
    std::atomic<int32_t> FRefs{0};
    // The members of a list are built under the lock of its own tape, so that two
    // threads reading one tree never build them twice, while threads reading other
    // trees never wait for it (one lock for every tree held each first read of a small
    // list for as long as another thread built a large one: 2,000 first reads waited
    // 7 s behind 2 million members); what is built already is read without it.
    mutable std::mutex FLock;
};

// Writes a tape in document order; both readers of JSON text build their trees with it.
// A tape left unfinished frees the nodes it holds.
class TJSONTapeBuilder {
public:
    TJSONTapeBuilder(TStream* stream, int64_t base, void* context, TJSONStringType stringType)
        : FTape(std::make_unique<TJSONTape>(stream, base, context, stringType)) {}
    ~TJSONTapeBuilder();
    TJSONTapeBuilder(const TJSONTapeBuilder&) = delete;
    TJSONTapeBuilder& operator=(const TJSONTapeBuilder&) = delete;

    // Room for a text of `bytes` bytes, when the reader knows it: the buffers then
    // grow by remapping at most.
    void Expect(size_t bytes);
    // An array or object from its start position; Close gives its end position and
    // how many members or elements it had.
    size_t Open(bool object, int64_t start);
    void Close(size_t open, int64_t end, size_t members);
    // A member: its span, then its name (String) and its value.
    size_t Pair(int64_t start);
    void EndPair(size_t pair, int64_t end);
    void Null();
    void Boolean(bool value);
    // A number's text and its kind (jtInt32 or jtDouble).
    void Number(std::string_view text, TQvJSONTag kind);
    // A string's decoded text, as 8-bit text whatever the tree's string type.
    void String(std::string_view text);
    // A value built as a node; the tape owns it from here.
    void Node(TQvJSONValuePtr value);

    TQvJSONValuePtr TakeRoot();

private:
    void Text(uint8_t shortKind, uint8_t longKind, std::string_view text);
    void PutPosition(size_t at, int64_t position, uint64_t& entry);

    std::unique_ptr<TJSONTape> FTape;
};

} // namespace tessaly
