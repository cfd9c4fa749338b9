/*
 * Turns collections into comma-separated text and back, fills lists of persistent objects, records
 * stream positions, reads and writes text lines, and compresses with zlib. StringToCollection
 * compares its text with what ListToString gives and rebuilds the collection only on a difference.
 * Add, Insert and SetItems check an item's class before ownership moves to the list. ReadLine
 * reads ahead in chunks, then moves the stream back to just behind the line. Compress and
 * Decompress each keep a zlib stream, started on first use, whose state runs on between calls, so
 * blocks must be passed in order.
 */
#include "runtime/HxUtils.h"

#include <zlib.h>

#include <climits>

namespace tessaly {

// ---- collections

void THxCollection::Update(TCollectionItem* item) {
    (void)item;
    // The handler gets the collection, not the item, so it cannot tell from its argument which
    // item changed.
    if (OnChanged)
        OnChanged(this);
}

std::string ListToString(const TCollection* collection) {
    std::string result;
    for (int i = 0; i < collection->Count(); ++i) {
        if (i > 0)
            result += ',';
        // An item of another class adds no text but keeps its comma, so three items with such a
        // one in the middle give "a,,b".
        if (const auto* item = dynamic_cast<const THxCollectionItem*>(collection->Items(i)))
            result += item->GetAsString();
    }
    return result;
}

namespace {

bool IsBlank(char c) {
    // Counts control characters as blanks too. Without the cast, bytes from 0x80 up would be
    // negative where char is signed, and UTF-8 letters would be trimmed away.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

void StringToCollection(TCollection* collection, const std::string& text) {
    // The comparison is exact: for a collection that lists as "a,b", the text "a, b" still causes
    // a rebuild although it yields the same pieces.
    if (text == ListToString(collection))
        return;
    // One batch, told once at its end. The end is reached explicitly, not from a
    // destructor: a change hook that refuses the batch raises from EndUpdate, and an
    // exception leaving a destructor would end the process.
    collection->BeginUpdate();
    try {
        collection->Clear();
        std::string_view rest = text;
        for (;;) {
            const size_t comma = rest.find(',');
            const std::string_view piece = Trim(rest.substr(0, comma));
            // Empty pieces make no item: " a, ,b" gives the two items "a" and "b".
            if (!piece.empty()) {
                TCollectionItem* item = collection->Add();
                if (auto* hxItem = dynamic_cast<THxCollectionItem*>(item))
                    hxItem->SetAsString(std::string(piece));
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    } catch (...) {
        try {
            collection->EndUpdate();
        } catch (...) {
            // The failure that stopped the batch is the one to report.
        }
        throw;
    }
    // Stands outside the try block, so that a raise from here cannot lead to a second EndUpdate
    // for the one BeginUpdate.
    collection->EndUpdate();
}

// ---- persistent objects

void THxPersistent::AssignError(const THxPersistent* Source) const {
    throw EHxError::CreateFmt(HxConsts::SAssignError, seAssignError,
                              Source != nullptr ? Source->ClassName() : HxUtilsConsts::SNil, ClassName());
}

void THxPersistentObjectList::CheckItemClass(const THxPersistent* item) const {
    if (item == nullptr)
        throw EHxError(seInvalidInputArgs);
    const TClassRef cls = GetItemClassType();
    if (!IsClassFunc(item, cls))
        throw EHxError::CreateFmt(HxConsts::SInvalidObjectClass, seInvalidObjectClass, cls.Name,
                                  item->ClassName());
}

int THxPersistentObjectList::Add(std::unique_ptr<THxPersistent> item) {
    CheckItemClass(item.get());
    const int index = FList.Add(item.get());
    // Released only after the list has taken the pointer: if FList.Add raises, the unique_ptr
    // still frees the item. Insert and SetItems keep the same order.
    item.release();
    return index;
}

void THxPersistentObjectList::Insert(int index, std::unique_ptr<THxPersistent> item) {
    CheckItemClass(item.get());
    FList.Insert(index, item.get());
    item.release();
}

void THxPersistentObjectList::SetItems(int index, std::unique_ptr<THxPersistent> item) {
    CheckItemClass(item.get());
    FList.SetItems(index, item.get());
    item.release();
}

void THxPersistentObjectList::Clear() {
    // Runs from the back so that the indexes still to be visited stay valid while the list
    // shrinks.
    for (int i = FList.Count() - 1; i >= 0; --i)
        FList.Delete(i);
}

void THxPersistentObjectList::Assign(const THxPersistentObjectList* Source) {
    if (Source == nullptr)
        throw EHxError(seInvalidInputArgs);
    // Must come before Clear, which would otherwise empty the very list that is to be copied.
    if (Source == this)
        return;
    Clear();
    // Clones go in without the class test: a list of another class is copied as is.
    for (int i = 0; i < Source->Count(); ++i) {
        // Null entries are skipped, so the copy can be shorter than the source and later items
        // move to lower indexes.
        if (const THxPersistent* item = Source->Items(i)) {
            std::unique_ptr<THxPersistent> copy = item->Clone();
            FList.Add(copy.get());
            copy.release();
        }
    }
}

// ---- stream location

void THxStreamInfo::Init(TStream* stream, int64_t position, int64_t size) {
    FStream = stream;
    FPosition = position;
    FSize = size;
}

void THxStreamInfo::Assign(const THxStreamInfo* source) {
    if (source == nullptr)
        throw EHxError(seInvalidInputArgs);
    Init(source->FStream, source->FPosition, source->FSize);
}

void THxStreamInfo::AssignRecord(const THxStreamInfoRec& rec) {
    Init(rec.Stream, rec.Position, rec.Size);
}

// ---- text lines

void TStreamUtils::WriteString(TStream* stream, const std::string& text) {
    if (stream == nullptr)
        throw ArgumentException(HxUtilsConsts::SStream);
    // Empty text skips the encoder but still gets its LF, so it is written as an empty line.
    if (!text.empty()) {
        const TBytes bytes = Encoding::Default()->GetBytes(text);
        stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    const uint8_t lf = 10;
    stream->WriteBuffer(&lf, 1);
}

bool TStreamUtils::ReadLine(TStream* stream, std::string& line, int32_t maxLength, Encoding* encoding) {
    constexpr int32_t Chunk = 16384;
    line.clear();
    if (stream == nullptr)
        throw ArgumentException(HxUtilsConsts::SStream);
    // The limit counts bytes taken from the stream, line ending included. A negative value means
    // INT32_MAX; zero reads nothing and returns false.
    int64_t left = maxLength < 0 ? INT32_MAX : maxLength;
    const int64_t start = stream->Position();
    const int64_t size = stream->Size();
    if (start >= size)
        return false;
    int64_t consumed = 0;
    size_t lineLength = 0;
    bool ended = false;
    while (start + consumed < size && left > 0 && !ended) {
        if (FBuffer.size() < lineLength + Chunk)
            FBuffer.resize(lineLength + Chunk);
        const int32_t want = static_cast<int32_t>(left < Chunk ? left : Chunk);
        // Each chunk lands behind the bytes already gathered, so FBuffer holds the line in one
        // piece.
        const int32_t got = stream->Read(FBuffer.data() + lineLength, want);
        if (got <= 0)
            break;
        int32_t used = got;
        for (int32_t i = 0; i < got; ++i) {
            const uint8_t c = FBuffer[lineLength + static_cast<size_t>(i)];
            if (c != 10 && c != 13)
                continue;
            ended = true;
            used = i + 1;
            if (c == 13) {
                if (i + 1 < got) {
                    if (FBuffer[lineLength + static_cast<size_t>(i) + 1] == 10)
                        ++used;
                } else {
                    // The CR closes this read: look at one more byte so that a CR LF
                    // split between two reads is still one ending, not an extra line.
                    uint8_t next = 0;
                    // An LF found here is taken even when the limit is used up; left then falls to
                    // -1, which also ends the loop.
                    if (stream->Read(&next, 1) == 1 && next == 10)
                        ++used;
                }
            }
            lineLength += static_cast<size_t>(i);
            break;
        }
        if (!ended)
            lineLength += static_cast<size_t>(got);
        consumed += used;
        left -= used;
        // Undoes the read-ahead. For "ab\r\ncd" read from 0, six bytes arrive, i stops at 2 and
        // used becomes 4, so the next line starts at "cd" while lineLength is 2.
        stream->SetPosition(start + consumed);
    }
    stream->SetPosition(start + consumed);
    // Tests the bytes consumed, not the line length: an empty line has consumed its ending and
    // returns true.
    if (consumed == 0)
        return false;
    // Decoded only once the line is complete, so a multi-byte character split between two chunks
    // comes out whole.
    const TBytes bytes(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(lineLength));
    line = (encoding != nullptr ? encoding : Encoding::Default())->GetString(bytes);
    return true;
}

// ---- compression

struct THxZCompression::TZStreams {
    // The braces zero the structures: zlib reads the allocator fields at init, and null there
    // selects its default allocators. zlib's internal state also points back to its z_stream, so
    // these must not move in memory; FZ holds them on the heap.
    z_stream Deflate{};
    z_stream Inflate{};
    bool DeflateReady = false;
    bool InflateReady = false;
};

THxZCompression::THxZCompression() : FZ(std::make_unique<TZStreams>()) {}

THxZCompression::~THxZCompression() {
    // Only a stream whose init succeeded is ended; one that was never used has nothing to give
    // back.
    if (FZ->DeflateReady)
        deflateEnd(&FZ->Deflate);
    if (FZ->InflateReady)
        inflateEnd(&FZ->Inflate);
}

namespace {

[[noreturn]] void RaiseZError(const char* text, const z_stream& z, int rc) {
    // zlib leaves msg null for some errors; zError then supplies the general text for the code.
    throw EHxError::CreateFmt(text, seInternalError, std::string(z.msg != nullptr ? z.msg : zError(rc)));
}

void CheckRange(const TBytes& bytes, int32_t offset, int32_t count) {
    // Widened before adding, because two large int32_t values could overflow: 2147483647 + 1 must
    // fail the test, not wrap to a negative sum.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > bytes.size())
        throw EHxError(seInvalidInputArgs);
}

} // namespace

// OutCount goes in as the room wanted behind OutOffset and comes out as the bytes produced, which
// may be more, since Output grows as needed. Without Flush, zlib may hold input back, and OutCount
// can be 0 until a later call.
void THxZCompression::Compress(const TBytes& Input, int32_t InOffset, int32_t InCount, TBytes& Output,
                               int32_t OutOffset, int32_t& OutCount, bool Flush) {
    CheckRange(Input, InOffset, InCount);
    if (OutOffset < 0 || OutCount < 0)
        throw EHxError(seInvalidInputArgs);
    z_stream& z = FZ->Deflate;
    if (!FZ->DeflateReady) {
        const int rc = deflateInit(&z, Z_DEFAULT_COMPRESSION);
        if (rc != Z_OK)
            RaiseZError(HxUtilsConsts::SCompressError, z, rc);
        FZ->DeflateReady = true;
    }
    const size_t room = static_cast<size_t>(OutOffset) + static_cast<size_t>(OutCount);
    if (Output.size() < room)
        Output.resize(room);
    z.next_in = const_cast<Bytef*>(Input.data() + InOffset);
    z.avail_in = static_cast<uInt>(InCount);
    size_t produced = 0;
    const int flush = Flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    for (;;) {
        // Measured on the whole array, not on room: with 100 bytes in Output, OutOffset 5 and
        // OutCount 10, deflate is offered 95.
        size_t avail = Output.size() - static_cast<size_t>(OutOffset) - produced;
        if (avail == 0) {
            // Out of room: grow rather than drop bytes the peer needs.
            Output.resize(Output.size() + deflateBound(&z, z.avail_in) + 64);
            avail = Output.size() - static_cast<size_t>(OutOffset) - produced;
        }
        // Set anew on each pass, since a resize may have moved the array.
        z.next_out = Output.data() + OutOffset + produced;
        z.avail_out = static_cast<uInt>(avail);
        const int rc = deflate(&z, flush);
        produced += avail - z.avail_out;
        // Z_BUF_ERROR only says that no progress was possible; the stream remains usable.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            RaiseZError(HxUtilsConsts::SCompressError, z, rc);
        // Done once all input is taken and deflate left room unused (nothing pending).
        if (z.avail_in == 0 && z.avail_out != 0)
            break;
    }
    if (produced > static_cast<size_t>(INT32_MAX))
        throw EHxError(seInvalidInputArgs);
    OutCount = static_cast<int32_t>(produced);
}

// Output is never resized here: OutCount goes in as the room and comes out as the bytes written. A
// false result asks the caller to call again with the updated InOffset and InCount.
bool THxZCompression::Decompress(const TBytes& Input, int32_t& InOffset, int32_t& InCount, TBytes& Output,
                                 int32_t OutOffset, int32_t& OutCount) {
    CheckRange(Input, InOffset, InCount);
    CheckRange(Output, OutOffset, OutCount);
    z_stream& z = FZ->Inflate;
    if (!FZ->InflateReady) {
        const int rc = inflateInit(&z);
        if (rc != Z_OK)
            RaiseZError(HxUtilsConsts::SDecompressError, z, rc);
        FZ->InflateReady = true;
    }
    z.next_in = const_cast<Bytef*>(Input.data() + InOffset);
    z.avail_in = static_cast<uInt>(InCount);
    z.next_out = Output.data() + OutOffset;
    z.avail_out = static_cast<uInt>(OutCount);
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    // avail_in is what zlib left over: with InOffset 10, InCount 100 and 30 left, 70 were taken,
    // so InOffset becomes 80 and InCount 30.
    const int32_t taken = InCount - static_cast<int32_t>(z.avail_in);
    const int32_t produced = OutCount - static_cast<int32_t>(z.avail_out);
    // Checked before the reference parameters change, so they keep their values when this raises.
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
        RaiseZError(HxUtilsConsts::SDecompressError, z, rc);
    InOffset += taken;
    InCount -= taken;
    OutCount = produced;
    // The compressed stream may end before the input does; InCount then still holds the number of
    // bytes behind it.
    if (rc == Z_STREAM_END)
        return true;
    // A full output may hide more bytes inside zlib: ask for room until a call takes
    // all the input and ends with room to spare (or finds nothing left to give).
    return z.avail_in == 0 && (z.avail_out != 0 || (rc == Z_BUF_ERROR && produced == 0));
}

} // namespace tessaly
