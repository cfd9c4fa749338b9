/*
 * Checks a blob's byte storage, a linked chain of pieces, and the blob object built on top of it.
 * The low-level tests build a chain through TDataHolder, run one operation, then compare the
 * flattened bytes and often the piece layout as (Size, Used) pairs, so a change in how pieces are
 * allocated can fail a test although the value is right. A randomised test compares long edit
 * sequences with a plain vector. The later tests work through TBlob and cover null versus empty,
 * rollback, character width, clones sharing data, and streams. Objects derived from TSharedObject
 * are released with TSharedObject::Free, not with delete.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "runtime/RtlAssert.h"

using namespace tessaly;

namespace {

// A blob data object built piece by piece, owned by the test.
struct TDataHolder {
    TQvBlobData* D = new TQvBlobData();
    ~TDataHolder() { TSharedObject::Free(D); }

    // Appends a piece of `capacity` holding `bytes`.
    void Piece(const std::vector<uint8_t>& bytes, int32_t capacity = -1) {
        // A negative capacity means "as large as the bytes", but at least 1, so Piece({}) still
        // allocates a one-byte piece with Used 0. An explicit capacity must not be smaller than
        // the byte count, because the copy below does not check it.
        PPieceHeader p;
        TQvBlobData::AllocPiece(p, capacity < 0 ? std::max<int32_t>(1, static_cast<int32_t>(bytes.size()))
                                                : capacity);
        if (!bytes.empty())
            std::memcpy(PieceData(p), bytes.data(), bytes.size());
        // Used is set by hand because the bytes were copied straight into the piece; it has to be
        // right before AppendPiece hands the piece to the chain.
        p->Used = static_cast<int32_t>(bytes.size());
        D->AppendPiece(p);
    }
    std::vector<uint8_t> Bytes() const {
        // A count of 0 in Read means everything from the position to the end, so the buffer is
        // sized from GetSize first. An empty blob skips the call, as there is nothing to fetch.
        std::vector<uint8_t> out(D->GetSize());
        if (!out.empty())
            D->Read(0, 0, out.data());
        return out;
    }
    // Lists (Size, Used) per piece in chain order: capacity first, then the bytes that count
    // towards the value. {10, 4} is a ten-byte piece with four bytes in use.
    std::vector<std::pair<int32_t, int32_t>> Shape() const {
        std::vector<std::pair<int32_t, int32_t>> s;
        for (PPieceHeader p = D->FirstPiece(); p != nullptr; p = p->Next)
            s.emplace_back(p->Size, p->Used);
        return s;
    }
};

using Shape = std::vector<std::pair<int32_t, int32_t>>;

} // namespace

TEST(BlobData, NullEmptyAndWrittenStates) {
    TDataHolder h;
    EXPECT_TRUE(h.D->IsNull());
    EXPECT_TRUE(h.D->IsEmpty());
    // Writing zero bytes is enough to leave the null state, even with a null source pointer. Only
    // Clear brings null back here, so IsNull and IsEmpty have to be tracked separately.
    h.D->Write(0, 0, nullptr);
    EXPECT_FALSE(h.D->IsNull());
    EXPECT_TRUE(h.D->IsEmpty());
    h.D->Clear();
    EXPECT_TRUE(h.D->IsNull());
}

TEST(BlobData, SetSizeAndTruncateCountByUsed) {
    TDataHolder h;
    h.D->SetSize(10);
    EXPECT_EQ(h.Shape(), (Shape{{10, 10}}));
    EXPECT_EQ(h.Bytes(), std::vector<uint8_t>(10, 0));
    // Shrinking lowers Used and keeps the allocation: the piece still has room for 10 bytes but
    // counts only 4.
    h.D->SetSize(4);
    EXPECT_EQ(h.Shape(), (Shape{{10, 4}}));

    TDataHolder t;
    t.Piece({1, 2, 3});
    t.Piece({4, 5, 6});
    t.Piece({7, 8, 9});
    // Four bytes remain: three in the first piece and one in the second. The third piece stays in
    // the chain with Used 0, so code walking the chain must cope with pieces that hold nothing.
    t.D->Truncate(4);
    EXPECT_EQ(t.Shape(), (Shape{{3, 3}, {3, 1}, {3, 0}}));
    EXPECT_EQ(t.D->GetSize(), 4u);
    EXPECT_EQ(t.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(BlobData, ReadBoundaries) {
    TDataHolder h;
    const uint8_t src[] = {1, 2, 3, 4, 5};
    h.D->Write(0, 5, src);
    uint8_t buf[8] = {};
    // Position 5 is just past the last byte and position 6 lies beyond it; both return 0 rather
    // than failing.
    EXPECT_EQ(h.D->Read(5, 1, buf), 0u);
    EXPECT_EQ(h.D->Read(6, 1, buf), 0u);
    // Count 0 reads to the end: from position 2 of five bytes that is 3 bytes, beginning with the
    // value 3.
    EXPECT_EQ(h.D->Read(2, 0, buf), 3u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(h.D->Read(3, 100, buf), 2u);
}

TEST(BlobData, WritesAppendPiecesSizedFromTheCount) {
    TDataHolder h;
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    h.D->Write(0, 10, ten);
    EXPECT_EQ(h.Shape(), (Shape{{10, 10}}));
    const uint8_t one = 42;
    h.D->Write(100, 1, &one); // beyond the end: appended at the end
    EXPECT_EQ(h.Shape(), (Shape{{10, 10}, {1, 1}}));
    EXPECT_EQ(h.Bytes().back(), 42);

    TDataHolder big;
    // With limits of 4 and 8, a write of 20 bytes uses the large size: 8 + 8 + 4. The last piece
    // is still allocated with 8 bytes although only 4 are left to store.
    big.D->SetPieceSize(4);
    big.D->SetLargePieceSize(8);
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    big.D->Write(0, 20, data.data());
    EXPECT_EQ(big.Shape(), (Shape{{8, 8}, {8, 8}, {8, 4}}));
    EXPECT_EQ(big.Bytes(), data);
}

// A piece with room left followed by a piece holding data (as SetSize leaves behind):
// writes are placed by Used, so later bytes neither shift nor trip a check.
TEST(BlobData, WriteIntoChainWithSpareRoomInTheMiddleOverwritesInPlace) {
    struct Case {
        uint32_t position;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {2, {9}, {1, 2, 9, 4, 5}},                   // at the end of the first piece's data
        {1, {8, 9}, {1, 8, 9, 4, 5}},                // across the piece boundary
        {0, {7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7}}, // over everything and beyond
        {5, {6}, {1, 2, 3, 4, 5, 6}},                // appended after the last piece
    };
    for (const Case& c : cases) {
        TDataHolder h;
        // The first piece has Size 10 but Used 2, so position 2 is the first byte of the second
        // piece and not the free room behind {1, 2}. Placing writes by Size would put the 9 in the
        // wrong place.
        h.Piece({1, 2}, 10);
        h.Piece({3, 4, 5});
        h.D->Write(c.position, static_cast<uint32_t>(c.bytes.size()), c.bytes.data());
        EXPECT_EQ(h.Bytes(), c.expected) << "position " << c.position;
    }
    // Growing through SetSize appends a full piece after one with room left.
    TDataHolder g;
    const uint8_t abc[] = {'a', 'b', 'c'};
    g.Piece({'x'}, 4);
    g.D->SetSize(3);
    // The value is 3 bytes long at this point, so writing 3 bytes at position 1 overwrites two of
    // them and appends the last, giving 4.
    g.D->Write(1, 3, abc);
    EXPECT_EQ(g.Bytes(), (std::vector<uint8_t>{'x', 'a', 'b', 'c'}));
}

TEST(BlobData, DefragPacksSmallPiecesAndKeepsLargeOnes) {
    TDataHolder h;
    h.Piece(std::vector<uint8_t>(10, 1));
    h.Piece({}, 3);
    h.Piece(std::vector<uint8_t>(5, 2));
    h.Piece(std::vector<uint8_t>(7, 3));
    const auto before = h.Bytes();
    // A limit of 0 packs the whole value into one exactly sized piece: 10 + 0 + 5 + 7 = 22. The
    // empty piece disappears along the way.
    h.D->Defrag(0);
    EXPECT_EQ(h.Shape(), (Shape{{22, 22}}));
    EXPECT_EQ(h.Bytes(), before);

    TDataHolder k;
    k.Piece(std::vector<uint8_t>(150, 1));
    k.Piece(std::vector<uint8_t>(30, 2));
    k.Piece(std::vector<uint8_t>(30, 3));
    const auto kb = k.Bytes();
    // The 150-byte piece already reaches the limit and is kept. The two 30-byte pieces are merged
    // into a new piece of the full 100 bytes, of which 60 are used.
    k.D->Defrag(100);
    EXPECT_EQ(k.Shape(), (Shape{{150, 150}, {100, 60}}));
    EXPECT_EQ(k.Bytes(), kb);

    TDataHolder m;
    for (int i = 0; i < 7; ++i)
        m.Piece(std::vector<uint8_t>(3, static_cast<uint8_t>(i)));
    const auto mb = m.Bytes();
    // Seven pieces of 3 bytes make 21, repacked as four full pieces of 5 and one holding the last
    // byte. Source pieces are therefore split across targets, not just joined.
    m.D->Defrag(5);
    EXPECT_EQ(m.Shape(), (Shape{{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 1}}));
    EXPECT_EQ(m.Bytes(), mb);
}

// Random edits checked against a plain byte vector: the piece bookkeeping (room left
// in pieces, emptied pieces, packing) must never change the value.
TEST(BlobData, RandomEditsKeepTheValueOfAPlainByteArray) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // The seed alone determines the sequence, so a failure message naming seed and step is
        // enough to replay it.
        std::mt19937 rng(seed);
        // The bound is inclusive: pick(5) yields 0 to 5, which gives the switch its six outcomes,
        // two of them writes.
        auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % (n + 1)); };
        TDataHolder h;
        // Very small piece sizes, 1 to 7 and 1 to 10, make nearly every edit cross piece
        // boundaries.
        h.D->SetPieceSize(1 + static_cast<int32_t>(pick(6)));
        h.D->SetLargePieceSize(1 + static_cast<int32_t>(pick(9)));
        std::vector<uint8_t> model;
        uint8_t next = 1;
        for (int step = 0; step < 300; ++step) {
            const uint32_t size = static_cast<uint32_t>(model.size());
            switch (pick(5)) {
            case 0:
            case 1: {
                // Clamping makes appends more frequent: with size 10, the draws 10 to 13 all
                // become position 10. It also keeps the position inside the model, which cannot
                // copy to a place past its end.
                const uint32_t at = std::min(pick(size + 3), size);
                std::vector<uint8_t> bytes(pick(20));
                for (uint8_t& b : bytes)
                    b = next++;
                h.D->Write(at, static_cast<uint32_t>(bytes.size()), bytes.data());
                if (model.size() < at + bytes.size())
                    model.resize(at + bytes.size());
                std::copy(bytes.begin(), bytes.end(), model.begin() + at);
                break;
            }
            case 2: {
                const uint32_t n = pick(size + 2);
                h.D->Truncate(n);
                // Truncate never grows the value, so a larger n must leave the model alone, unlike
                // SetSize below.
                if (n < size)
                    model.resize(n);
                break;
            }
            case 3: {
                const uint32_t n = pick(size + 8);
                h.D->SetSize(n);
                // Growing fills with zeros on both sides; resize value-initialises the new
                // elements just as SetSize is expected to do.
                model.resize(n);
                break;
            }
            case 4:
                h.D->Defrag(static_cast<int32_t>(pick(12)));
                break;
            default:
                h.D->Compact();
                break;
            }
            // The size is compared first, so a wrong length shows up as such before the bytes are
            // looked at. ASSERT ends the test at the first difference, since later steps would
            // only build on the damaged value.
            ASSERT_EQ(h.D->GetSize(), model.size()) << "seed " << seed << " step " << step;
            ASSERT_EQ(h.Bytes(), model) << "seed " << seed << " step " << step;
            ASSERT_EQ(h.D->IsEmpty(), model.empty()) << "seed " << seed << " step " << step;
        }
    }
}

TEST(BlobData, CompactShrinksPiecesAndDropsEmptyOnes) {
    TDataHolder h;
    h.Piece({1, 2}, 8);
    h.Piece({}, 4);
    h.Piece({3}, 2);
    // Compact trims each piece to its used bytes and drops empty ones, but does not merge
    // neighbours; that is left to Defrag.
    h.D->Compact();
    EXPECT_EQ(h.Shape(), (Shape{{2, 2}, {1, 1}}));
    EXPECT_EQ(h.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(BlobData, LineBreakConversions) {
    struct Case {
        std::vector<std::vector<uint8_t>> pieces;
        bool expand;
        std::vector<uint8_t> expected;
    };
    // Expanding adds a 13 only before a 10 that lacks one, and collapsing removes a 13 only when a
    // 10 follows, so a lone 13 survives. The cases with several pieces split a 13, 10 pair at the
    // boundary, where the conversion has to look beyond the current piece.
    const std::vector<Case> cases = {
        {{{97, 10, 98, 13, 10}}, true, {97, 13, 10, 98, 13, 10}},
        {{{120, 13}, {10}, {121, 122}}, true, {120, 13, 10, 121, 122}},
        {{{97, 13, 10, 13, 98}}, false, {97, 10, 13, 98}},
        {{{97, 13}, {10, 98}}, false, {97, 10, 98}},
    };
    for (const Case& c : cases) {
        TDataHolder h;
        for (const auto& p : c.pieces)
            h.Piece(p);
        if (c.expand)
            h.D->ExpandLineBreaks();
        else
            h.D->CollapseLineBreaks();
        EXPECT_EQ(h.Bytes(), c.expected);
    }
    TDataHolder u;
    // The wide variants work on two-byte units, low byte first, so the line feed is the pair 10, 0
    // and the inserted carriage return is 13, 0.
    u.Piece({'a', 0, 10, 0});
    u.D->ExpandLineBreaksUnicode();
    EXPECT_EQ(u.Bytes(), (std::vector<uint8_t>{'a', 0, 13, 0, 10, 0}));
    u.D->CollapseLineBreaksUnicode();
    EXPECT_EQ(u.Bytes(), (std::vector<uint8_t>{'a', 0, 10, 0}));
}

TEST(BlobData, CopyToHandsOverThePiecesAndKeepsACompactCopy) {
    TDataHolder src, dst;
    src.Piece({1});
    src.Piece({2, 3});
    src.Piece({4});
    // Remembered to prove that the target receives the original pieces themselves. After CopyTo
    // this pointer belongs to dst's chain, while src holds a fresh single piece of 1 + 2 + 1 = 4
    // bytes.
    const PPieceHeader first = src.D->FirstPiece();
    src.D->CopyTo(dst.D);
    EXPECT_EQ(dst.D->FirstPiece(), first);
    EXPECT_EQ(dst.Shape(), (Shape{{1, 1}, {2, 2}, {1, 1}}));
    EXPECT_EQ(src.Shape(), (Shape{{4, 4}}));
    EXPECT_EQ(src.Bytes(), dst.Bytes());
}

TEST(BlobData, TextMeasuresAndPositions) {
    EXPECT_EQ(TQvBlobData::TranslatePositionToUni(7), 14u);
    // An odd byte position falls inside a two-byte unit and is rounded down: 15 becomes 7.
    EXPECT_EQ(TQvBlobData::TranslatePositionToAnsi(15), 7u);
    // U+00E9 as UTF-8 split between two pieces is still one character.
    TDataHolder a;
    a.Piece({'a', 0xC3});
    a.Piece({0xA9, 'b'});
    // Three characters at two bytes each make 6; counting the halves of the split character
    // separately would give 8.
    EXPECT_EQ(a.D->GetSizeUni(), 6u);
    // U+1F600 as a UTF-16 surrogate pair split between two pieces: four UTF-8 bytes.
    TDataHolder w;
    w.Piece({0x3D, 0xD8});
    w.Piece({0x00, 0xDE, 'z', 0});
    EXPECT_EQ(w.D->GetSizeAnsi(), 5u);
}

TEST(Blob, NewBlobIsNullAndEmpty) {
    TBlob* b = new TBlob();
    EXPECT_TRUE(b->IsNull());
    EXPECT_EQ(b->GetAsAnsiString(), "");
    EXPECT_TRUE(b->GetAsBytes().empty());
    b->SetAsAnsiString("");
    EXPECT_FALSE(b->IsNull());
    EXPECT_TRUE(b->IsEmpty());
    b->Clear();
    EXPECT_TRUE(b->IsNull());
    TSharedObject::Free(b);
}

TEST(Blob, CachedModeKeepsOneRollbackCopy) {
    TBlob* b = new TBlob();
    b->SetAsAnsiString("old");
    b->EnableRollback();
    // The first change in cached mode saves the old value. The second write below must not replace
    // that copy, or Cancel would return "new" instead of "old".
    b->Write(0, 3, "new");
    EXPECT_TRUE(b->CanRollback());
    b->Write(3, 1, "!");
    // This only switches which value is read; the current one is kept and is visible again once
    // the flag is cleared.
    b->SetUseRollback(true);
    EXPECT_EQ(b->GetAsAnsiString(), "old");
    b->SetUseRollback(false);
    EXPECT_EQ(b->GetAsAnsiString(), "new!");
    b->Cancel();
    EXPECT_FALSE(b->CanRollback());
    EXPECT_EQ(b->GetAsAnsiString(), "old");
    b->Write(0, 1, "g");
    // Commit discards the saved copy and keeps the edit: "old" with its first byte overwritten is
    // "gld".
    b->Commit();
    EXPECT_FALSE(b->CanRollback());
    EXPECT_EQ(b->GetAsAnsiString(), "gld");
    TSharedObject::Free(b);

    TBlob* n = new TBlob();
    n->EnableRollback();
    // Starting from a null blob, neither clearing nor resizing leaves anything to roll back to.
    n->Clear();
    n->SetSize(4);
    EXPECT_FALSE(n->CanRollback());
    TSharedObject::Free(n);

    TBlob* u = new TBlob();
    try {
        u->SaveToRollback();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Blob must be in cached mode");
    }
    TSharedObject::Free(u);
}

TEST(Blob, WidthSwitchAndTextViews) {
    TBlob* b = new TBlob(false);
    b->SetAsAnsiString("abc");
    // Switching the width converts the stored bytes, not just the flag: each letter gains a zero
    // high byte, and switching back removes it.
    b->SetIsUnicode(true);
    EXPECT_EQ(b->GetAsBytes(), (TBytes{97, 0, 98, 0, 99, 0}));
    b->SetIsUnicode(false);
    EXPECT_EQ(b->GetAsBytes(), (TBytes{97, 98, 99}));
    b->SetAsWideString(u"\u00e9");
    EXPECT_EQ(b->GetAsBytes(), (TBytes{195, 169}));
    EXPECT_EQ(b->GetAsWideString(), u"\u00e9");
    TSharedObject::Free(b);

    TBlob* w = new TBlob(true);
    // Five bytes are two and a half wide units. The text getters round up to three characters,
    // whereas GetSizeUni asserts.
    const uint8_t odd[] = {'a', 0, 'b', 0, 'c'};
    w->Write(0, 5, odd);
    const std::u16string s = w->GetAsWideString();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2], u'c'); // the missing high byte reads as 0
    EXPECT_EQ(w->GetAsAnsiString(), "abc");
    EXPECT_THROW(w->GetSizeUni(), EAssertionFailed);
    TSharedObject::Free(w);
}

TEST(Blob, ClonesShareOrStartEmpty) {
    TCompressedBlob* b = new TCompressedBlob(true);
    b->SetAsWideString(u"old");
    b->EnableRollback();
    b->SetAsWideString(u"new");
    // Passing true copies the saved value instead of the current one. The clone is a plain TBlob
    // even though the source is a TCompressedBlob.
    TBlob* fromRollback = b->Clone(true);
    EXPECT_EQ(fromRollback->GetAsWideString(), u"old");
    EXPECT_STREQ(fromRollback->ClassName(), "TBlob");
    EXPECT_FALSE(b->GetUseRollback());
    TBlob* empty = b->Clone(false, false);
    EXPECT_TRUE(empty->IsUnicode());
    EXPECT_TRUE(empty->IsNull());
    TBlob* shared = b->Clone(false, true);
    // This clone shares its data with b, so overwriting the first two-byte character here also
    // turns b's "new" into "New".
    shared->Write(0, 2, u"N");
    EXPECT_EQ(b->GetAsWideString(), u"New");
    for (TBlob* x : {static_cast<TBlob*>(b), fromRollback, empty, shared})
        TSharedObject::Free(x);
}

namespace {

// A memory stream that moves at most a few bytes per call, as pipes and sockets may.
class TTrickleStream : public TMemoryStream {
public:
    // Loading or saving the 43-byte text takes at least eleven calls at this limit, so code that
    // ignores the returned count loses data.
    static constexpr int32_t Step = 4;
    int32_t Read(void* buffer, int32_t count) override {
        return TMemoryStream::Read(buffer, std::min(count, Step));
    }
    int32_t Write(const void* buffer, int32_t count) override {
        return TMemoryStream::Write(buffer, std::min(count, Step));
    }
    using TMemoryStream::Read;
    using TMemoryStream::Write;
};

} // namespace

TEST(Blob, AssignFromItselfOrFromABlobSharingItsDataKeepsTheValue) {
    TBlob* b = new TBlob();
    b->SetAsAnsiString("keep me");
    // Clearing the target before reading the source would destroy the value here, because both are
    // the same object.
    b->Assign(b);
    EXPECT_EQ(b->GetAsAnsiString(), "keep me");

    TBlob* shared = b->Clone(false, true);
    // Two different blobs with one data object pose the same problem, and comparing blob pointers
    // alone would not detect it.
    shared->Assign(b);
    EXPECT_EQ(shared->GetAsAnsiString(), "keep me");
    EXPECT_EQ(b->GetAsAnsiString(), "keep me");
    // The target has its own value afterwards: changing it leaves the source alone.
    shared->SetAsAnsiString("changed");
    EXPECT_EQ(b->GetAsAnsiString(), "keep me");

    // Cached: the value before the assignment comes back on Cancel, the source untouched.
    TBlob* cached = b->Clone(false, true);
    cached->EnableRollback();
    cached->Assign(b);
    cached->SetAsAnsiString("edited");
    cached->Cancel();
    EXPECT_EQ(cached->GetAsAnsiString(), "keep me");
    EXPECT_EQ(b->GetAsAnsiString(), "keep me");
    for (TBlob* x : {b, shared, cached})
        TSharedObject::Free(x);
}

TEST(Blob, StreamsThatMoveFewBytesPerCallLoseNothing) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    TBlob* b = new TBlob();
    b->SetPieceSize(16);
    TTrickleStream in;
    in.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
    // The stream was just written and stands at its end; the load nevertheless has to return the
    // whole text.
    b->LoadFromStream(in);
    EXPECT_EQ(b->GetAsAnsiString(), text);

    TTrickleStream out;
    b->SaveToStream(out);
    std::string back(static_cast<size_t>(out.Size()), '\0');
    out.SetPosition(0);
    out.ReadBuffer(back.data(), static_cast<int32_t>(back.size()));
    EXPECT_EQ(back, text);
    TSharedObject::Free(b);
}

TEST(Blob, StreamsAndAssign) {
    TBlob* b = new TBlob();
    b->SetPieceSize(3);
    TMemoryStream in;
    in.Write("0123456789", 10);
    // The position is moved to 7 on purpose: loading takes all ten bytes, not just the last three.
    in.SetPosition(7);
    b->LoadFromStream(in);
    EXPECT_EQ(b->GetAsAnsiString(), "0123456789");
    TMemoryStream out;
    out.Write("zzzzzzzzzzzzzzzz", 16);
    // Saving replaces the stream's content: 16 old bytes shrink to 10, with no "z" left at the
    // end.
    b->SaveToStream(out);
    EXPECT_EQ(out.Size(), 10);

    TBlob* target = new TBlob(true);
    target->SetAsAnsiString("x");
    TBlob* emptyNotNull = new TBlob();
    emptyNotNull->SetAsAnsiString("");
    target->Assign(emptyNotNull);
    EXPECT_TRUE(target->IsNull());
    target->Assign(b);
    EXPECT_EQ(target->GetAsAnsiString(), "0123456789");
    for (TBlob* x : {b, target, emptyNotNull})
        TSharedObject::Free(x);
}
