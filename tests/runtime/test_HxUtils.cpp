// Comma-list collections, persistent object lists, stream locations, text lines on
// streams and the zlib compressor.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/HxUtils.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

// ---- collections

class TNameItem : public THxCollectionItem {
    TESSALY_CLASS(TNameItem, THxCollectionItem)
public:
    using THxCollectionItem::THxCollectionItem;
    // The text accessors map straight onto Name, so a test can set or read the field and see what
    // the list functions make of it.
    std::string GetAsString() const override { return Name; }
    void SetAsString(const std::string& value) override { Name = value; }
    std::string Name;
};

TEST(THxCollection, ListToStringJoinsItemTextsWithCommas) {
    THxCollection list(nullptr, CollectionItemClass<TNameItem>());
    // A list without items gives empty text; the second check shows a comma only between items,
    // not after the last.
    EXPECT_EQ("", ListToString(&list));
    static_cast<TNameItem*>(list.Add())->Name = "aes128-ctr";
    static_cast<TNameItem*>(list.Add())->Name = "aes256-ctr";
    EXPECT_EQ("aes128-ctr,aes256-ctr", ListToString(&list));
}

TEST(THxCollection, StringToCollectionTrimsDropsEmptyPiecesAndSkipsAnUnchangedText) {
    THxCollection list(nullptr, CollectionItemClass<TNameItem>());
    int changes = 0;
    // The hook checks that the list itself is passed as sender and counts notifications, which is
    // how the test tells one batch from several single changes.
    list.OnChanged = [&changes, &list](TObject* sender) {
        EXPECT_EQ(&list, sender);
        ++changes;
    };
    // Splitting gives " a ", " ", "b" and two empty pieces. Trimming empties the second as well,
    // so only a and b become items.
    StringToCollection(&list, " a , ,b,,");
    ASSERT_EQ(2, list.Count());
    EXPECT_EQ("a", static_cast<TNameItem*>(list.Items(0))->Name);
    EXPECT_EQ("b", static_cast<TNameItem*>(list.Items(1))->Name);
    // Two items were added but one notification arrived: the whole text is applied as a single
    // batch.
    EXPECT_EQ(1, changes);
    // The list already reads "a,b", so nothing is rebuilt and the hook stays silent; the counter
    // remains at 1.
    StringToCollection(&list, "a,b");
    EXPECT_EQ(1, changes);
    // Empty text differs from "a,b", so it clears the list and counts as one more change.
    StringToCollection(&list, "");
    EXPECT_EQ(0, list.Count());
    EXPECT_EQ(2, changes);
}

// A hook that refuses the batch raises from its end, where the caller gets the
// exception (a destructor raising it would end the process); a failure inside the batch
// passes on in preference to the refusal.
TEST(THxCollection, StringToCollectionPassesARefusalOn) {
    THxCollection list(nullptr, CollectionItemClass<TNameItem>());
    bool refuse = true;
    list.OnChanged = [&refuse](TObject*) {
        if (refuse)
            throw EListError("refused");
    };
    EXPECT_THROW(StringToCollection(&list, "a,b"), EListError);
    // The batch has to be closed even though the hook threw; a count left above zero would mean
    // the list still believes an update is running.
    EXPECT_EQ(0, list.UpdateCount());
    // The factory fails once the list holds one item, so "a" is created and "b" raises in the
    // middle of the batch.
    THxCollection bad(nullptr, [](TCollection* c) -> TCollectionItem* {
        if (c->Count() == 1)
            throw EConvertError("no second item");
        return new TNameItem(c);
    });
    // The copied hook still refers to the same refuse variable, so it would raise EListError at
    // the end of this batch too. The test expects EConvertError, the earlier failure, to be the
    // one that arrives.
    bad.OnChanged = list.OnChanged;
    EXPECT_THROW(StringToCollection(&bad, "a,b"), EConvertError);
    EXPECT_EQ(0, bad.UpdateCount());
    // With the refusal lifted the same list must work normally again, which shows that the failed
    // call left no lasting state behind.
    refuse = false;
    StringToCollection(&list, "c");
    EXPECT_EQ("c", ListToString(&list));
}

// ---- persistent objects

int GAlive = 0;

class TPoint : public THxPersistent {
    TESSALY_CLASS(TPoint, THxPersistent)
public:
    // Construction and destruction keep GAlive equal to the number of living points, which lets
    // the ownership tests see when a list frees an item.
    explicit TPoint(int x = 0) : X(x) { ++GAlive; }
    ~TPoint() override { --GAlive; }
    // The clone is built by the counting constructor and then filled by Assign, so its later
    // destruction has a matching increment in GAlive.
    std::unique_ptr<THxPersistent> Clone() const override {
        auto p = std::make_unique<TPoint>();
        p->Assign(this);
        return p;
    }
    // dynamic_cast yields null both for a null Source and for an object of another class, so both
    // cases end in AssignError.
    void Assign(const THxPersistent* Source) override {
        if (const auto* p = dynamic_cast<const TPoint*>(Source))
            X = p->X;
        else
            AssignError(Source);
    }
    int X;
};

// A persistent class unrelated to TPoint, used as the wrong item and the wrong source. It holds no
// state, so Clone can return a fresh object.
class TOther : public THxPersistent {
    TESSALY_CLASS(TOther, THxPersistent)
public:
    std::unique_ptr<THxPersistent> Clone() const override { return std::make_unique<TOther>(); }
    void Assign(const THxPersistent* Source) override { AssignError(Source); }
};

class TPointList : public THxPersistentObjectList {
    TESSALY_CLASS(TPointList, THxPersistentObjectList)
public:
    // This class reference is what the list measures new items against; the error text in the next
    // test names it as the expected class.
    TClassRef GetItemClassType() const override { return ClassRef<TPoint>(); }
};

TEST(THxPersistentObjectList, AcceptsOnlyItsItemClass) {
    TPointList list;
    EXPECT_EQ(0, list.Add(std::make_unique<TPoint>(1)));
    try {
        // If Add accepted the object, FAIL would end the test here; otherwise the handler checks
        // the code and the text, which names the expected class before the actual one.
        list.Add(std::make_unique<TOther>());
        FAIL();
    } catch (const EHxError& e) {
        EXPECT_EQ(seInvalidObjectClass, e.ErrorCode());
        EXPECT_EQ("Invalid object class: TPoint expected instead of TOther", e.Message());
    }
    EXPECT_THROW(list.Insert(0, std::make_unique<TOther>()), EHxError);
    EXPECT_THROW(list.SetItems(0, std::make_unique<TOther>()), EHxError);
    // A null item is refused with the same exception type as a wrong class, so the list holds no
    // empty slots.
    EXPECT_THROW(list.Add(nullptr), EHxError);
    // None of the refused calls may have changed the list: the single point is still there with
    // its value.
    EXPECT_EQ(1, list.Count());
    EXPECT_EQ(1, static_cast<TPoint*>(list.Items(0))->X);
    // Bad indexes raise EListError, not EHxError. For Delete the index 1 equals Count, the first
    // position past the end.
    EXPECT_THROW(list.Items(5), EListError);
    EXPECT_THROW(list.Delete(1), EListError);
}

TEST(THxPersistentObjectList, OwnsAndFreesItsItems) {
    // The expectations are relative to this starting count, so points that live elsewhere do not
    // disturb them.
    const int alive = GAlive;
    {
        TPointList list;
        list.Add(std::make_unique<TPoint>(1));
        list.Add(std::make_unique<TPoint>(2));
        list.Insert(0, std::make_unique<TPoint>(0));
        EXPECT_EQ(alive + 3, GAlive);
        // This point lives on the stack and was not added. Remove answers -1 and leaves it alone,
        // so the total is three items plus the stranger.
        TPoint stranger(9);
        EXPECT_EQ(-1, list.Remove(&stranger));
        EXPECT_EQ(alive + 4, GAlive);
        // After the insertion at 0 the order is 0, 1, 2, so index 1 holds the point whose X is 1.
        THxPersistent* second = list.Items(1);
        EXPECT_EQ(1, list.IndexOf(second));
        // Remove returns the index the item had and destroys it, so second must not be used
        // afterwards. Two items and the stranger remain.
        EXPECT_EQ(1, list.Remove(second));
        EXPECT_EQ(alive + 3, GAlive);
        // Replacing an item creates one point and frees the old one, which leaves the total
        // unchanged.
        list.SetItems(0, std::make_unique<TPoint>(5));
        EXPECT_EQ(alive + 3, GAlive);
        list.Delete(0);
        EXPECT_EQ(alive + 2, GAlive);
        // The list is left with two items on purpose, so that its destructor has something to free
        // before the final count is compared.
        list.Add(std::make_unique<TPoint>(3));
    }
    EXPECT_EQ(alive, GAlive);
}

TEST(THxPersistentObjectList, AssignCopiesClonesAndRejectsAMissingSource) {
    TPointList source, target;
    source.Add(std::make_unique<TPoint>(1));
    source.Add(std::make_unique<TPoint>(2));
    target.Add(std::make_unique<TPoint>(7));
    // Assign replaces the old contents: the 7 is gone and two points take its place.
    target.Assign(&source);
    ASSERT_EQ(2, target.Count());
    // Different addresses prove that the items were cloned; shared pointers would be freed twice,
    // once by each owning list.
    EXPECT_NE(source.Items(0), target.Items(0));
    EXPECT_EQ(2, static_cast<TPoint*>(target.Items(1))->X);
    // Assigning a list to itself must keep the items; clearing the target before reading the
    // source would lose them.
    target.Assign(&target);
    EXPECT_EQ(2, target.Count());
    try {
        target.Assign(nullptr);
        FAIL();
    } catch (const EHxError& e) {
        // A missing source gives seInvalidInputArgs here, whereas TPoint.Assign reports
        // seAssignError for a null source.
        EXPECT_EQ(seInvalidInputArgs, e.ErrorCode());
    }
}

TEST(THxPersistent, AssignErrorNamesBothClassesOrNil) {
    TPoint p;
    TOther o;
    try {
        // A null source has no class to name, so the message says nil in its place.
        p.Assign(nullptr);
        FAIL();
    } catch (const EHxError& e) {
        EXPECT_EQ(seAssignError, e.ErrorCode());
        EXPECT_EQ("Cannot assign a nil to a TPoint", e.Message());
    }
    try {
        p.Assign(&o);
        FAIL();
    } catch (const EHxError& e) {
        EXPECT_EQ("Cannot assign a TOther to a TPoint", e.Message());
    }
}

TEST(THxStreamInfo, CopiesTheLocationAndRejectsAMissingSource) {
    TMemoryStream s;
    THxStreamInfo a(&s, 10, 20), b;
    b.Assign(&a);
    EXPECT_EQ(&s, b.Stream());
    EXPECT_EQ(10, b.Position());
    EXPECT_EQ(20, b.Size());
    // A plain record may carry a null stream, while a null source object is rejected below.
    b.AssignRecord(THxStreamInfoRec{nullptr, 1, 2});
    EXPECT_EQ(nullptr, b.Stream());
    EXPECT_EQ(2, b.Size());
    EXPECT_THROW(b.Assign(nullptr), EHxError);
}

// ---- text lines

TBytes Contents(TBytesStream& s) {
    return s.BytesCopy();
}

TEST(TStreamUtils, WriteStringEndsEveryTextWithOneLineFeed) {
    TBytesStream s;
    // Even empty text produces its line feed, so a reader can tell an empty line from no line.
    TStreamUtils::WriteString(&s, "");
    EXPECT_EQ((TBytes{0x0A}), Contents(s));
    // The two UTF-8 bytes of the accented letter are written unchanged, and the text is appended
    // behind the first line feed.
    TStreamUtils::WriteString(&s, "h\xC3\xA9");
    EXPECT_EQ((TBytes{0x0A, 'h', 0xC3, 0xA9, 0x0A}), Contents(s));
}

TEST(TStreamUtils, ReadLineSplitsAtEachEndingAndStopsAtTheEnd) {
    TBytesStream s(TBytes{'a', 'b', 13, 10, 'c', 'd'});
    TStreamUtils reader;
    std::string line;
    ASSERT_TRUE(reader.ReadLine(&s, line));
    EXPECT_EQ("ab", line);
    // Two letters plus CR and LF make 4: the pair is consumed as one ending, and the stream stands
    // directly at the next line.
    EXPECT_EQ(4, s.Position());
    // The last line has no ending and is still returned as a line; only the call after it reports
    // the end and clears the text.
    ASSERT_TRUE(reader.ReadLine(&s, line));
    EXPECT_EQ("cd", line);
    EXPECT_FALSE(reader.ReadLine(&s, line));
    EXPECT_EQ("", line);
}

TEST(TStreamUtils, EmptyLineIsALineNotTheEndOfTheStream) {
    TBytesStream s(TBytes{10, 'x', 13, 13, 'y'});
    TStreamUtils reader;
    // The preset text shows that an empty line really overwrites the variable.
    std::string line = "junk";
    ASSERT_TRUE(reader.ReadLine(&s, line));
    EXPECT_EQ("", line);
    EXPECT_EQ(1, s.Position());
    // What remains is x, CR, CR, y. Only CR followed by LF is one ending, so the second CR closes
    // an empty line of its own.
    const std::vector<std::string> expected = {"x", "", "y"};
    for (const std::string& e : expected) {
        ASSERT_TRUE(reader.ReadLine(&s, line));
        EXPECT_EQ(e, line);
    }
    EXPECT_FALSE(reader.ReadLine(&s, line));
}

TEST(TStreamUtils, CrLfSplitBetweenTwoReadsIsOneEnding) {
    // The CR is byte 16384 and the LF byte 16385, so a block of 16384 bytes ends between them.
    // Treating them as two endings would yield an extra empty line before z.
    TBytes data(16383, 'a');
    data.push_back(13);
    data.push_back(10);
    data.push_back('z');
    TBytesStream s(data);
    TStreamUtils reader;
    std::string line;
    ASSERT_TRUE(reader.ReadLine(&s, line));
    EXPECT_EQ(std::string(16383, 'a'), line);
    ASSERT_TRUE(reader.ReadLine(&s, line));
    EXPECT_EQ("z", line);
    EXPECT_FALSE(reader.ReadLine(&s, line));
}

TEST(TStreamUtils, LongLinesAndTheLengthLimit) {
    // 40000 letters span more than two blocks of 16384 bytes, so the line has to be put together
    // from several pieces.
    TBytes data(40000, 'q');
    data.push_back(10);
    TBytesStream s(data);
    TStreamUtils reader;
    std::string line;
    ASSERT_TRUE(reader.ReadLine(&s, line));
    EXPECT_EQ(std::string(40000, 'q'), line);
    EXPECT_FALSE(reader.ReadLine(&s, line));

    TBytesStream t(TBytes{'a', 'b', 'c', 'd', 'e', 10});
    // With a limit of 3 the line is handed out as "abc" and then "de". The line feed is consumed
    // with the second piece, so the third call finds the end.
    ASSERT_TRUE(reader.ReadLine(&t, line, 3));
    EXPECT_EQ("abc", line);
    ASSERT_TRUE(reader.ReadLine(&t, line, 3));
    EXPECT_EQ("de", line);
    EXPECT_FALSE(reader.ReadLine(&t, line, 3));
    // A missing stream is an error and is not reported as the end of the data.
    EXPECT_THROW(reader.ReadLine(nullptr, line), ArgumentException);
}

// ---- compression

// Decompresses as the SSH packet layer does: on false, move past the output, grow it by
// four times the remaining input, and call again.
TBytes Inflate(IHxCompression& z, const TBytes& packet, int32_t room) {
    TBytes out(static_cast<size_t>(room));
    int32_t inOffset = 0, inCount = static_cast<int32_t>(packet.size());
    int32_t outOffset = 0, outCount = room;
    // The bound turns a decompressor that never finishes into a test failure instead of an endless
    // loop.
    for (int guard = 0; guard < 10000; ++guard) {
        // outCount goes in as the free space and comes back as the number of bytes written, which
        // is why it is added to outOffset whatever the result.
        const bool done = z.Decompress(packet, inOffset, inCount, out, outOffset, outCount);
        outOffset += outCount;
        if (done) {
            out.resize(static_cast<size_t>(outOffset));
            return out;
        }
        // The 16 extra bytes keep the room above zero when the input is used up but output is
        // still pending.
        outCount = 4 * inCount + 16;
        out.resize(static_cast<size_t>(outOffset + outCount));
    }
    ADD_FAILURE() << "no progress";
    return {};
}

TBytes Deflate(IHxCompression& z, const TBytes& data, int32_t room) {
    // Output starts at offset 5, so a compressor that ignored the offset would put its data in the
    // wrong place and spoil the round trip.
    TBytes out(static_cast<size_t>(room) + 5, 0xEE);
    int32_t count = room;
    z.Compress(data, 0, static_cast<int32_t>(data.size()), out, 5, count, true);
    // The iterators are taken after the call because Compress may have enlarged the vector; count
    // now holds the compressed length.
    return TBytes(out.begin() + 5, out.begin() + 5 + count);
}

TEST(THxZCompression, PacketsRoundTripOverOneContextPerDirection) {
    // Both contexts live across all packets. Later packets may refer back to data of earlier ones,
    // so the receiver must see every packet in the order sent.
    IHxCompressionPtr sender = THxZCompression::Create();
    IHxCompressionPtr receiver = THxZCompression::Create();
    std::vector<TBytes> packets = {
        TBytes{'h', 'e', 'l', 'l', 'o'},
        TBytes(100000, 'x'),
        TBytes{},
        TBytes{'h', 'e', 'l', 'l', 'o'},
    };
    TBytes noisy;
    uint32_t seed = 7;
    for (int i = 0; i < 5000; ++i) {
        // A fixed seed gives the same bytes on each run, and unsigned overflow simply wraps. The
        // top byte is used because the low bits of such a generator repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        noisy.push_back(static_cast<uint8_t>(seed >> 24));
    }
    packets.push_back(noisy);
    for (const TBytes& p : packets) {
        // Rooms far too small: the compressor must grow its output, never cut it.
        const TBytes wire = Deflate(*sender, p, 4);
        // For an empty packet no claim is made about the compressed size; only the round trip
        // counts.
        if (!p.empty()) {
            EXPECT_FALSE(wire.empty());
        }
        EXPECT_EQ(p, Inflate(*receiver, wire, 3));
    }
}

TEST(THxZCompression, RepeatedDataShrinks) {
    THxZCompression z;
    const TBytes data(10000, 'a');
    EXPECT_LT(Deflate(z, data, 1024).size(), 200u);
}

TEST(THxZCompression, CorruptInputRaises) {
    THxZCompression z;
    // A zlib stream names its method in the low four bits of the first byte, where deflate is 8.
    // Here they are 0, so the header is already invalid.
    const TBytes junk = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    TBytes out(64);
    int32_t inOffset = 0, inCount = 6, outCount = 64;
    EXPECT_THROW(z.Decompress(junk, inOffset, inCount, out, 0, outCount), EHxError);
}

TEST(HxUtils, AcquireAndReleaseLockNest) {
    TCriticalSection lock;
    AcquireLock(lock);
    // The same thread enters a second time, which would block forever on a lock that does not
    // nest.
    AcquireLock(lock);
    ReleaseLock(lock);
    // One level is still held here. TryEnter adds another, so Leave and the last ReleaseLock are
    // both needed to bring the lock back to free.
    EXPECT_TRUE(lock.TryEnter());
    lock.Leave();
    ReleaseLock(lock);
}

} // namespace
} // namespace tessaly
