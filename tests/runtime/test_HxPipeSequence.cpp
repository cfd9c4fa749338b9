// Read-only sequences over segment chains, and the read-only stream over them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HxPipeTestUtil.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using pipetest::ErrorOf;
using pipetest::Text;
using pipetest::TSegmentChain;
using pipetest::Windows;

// Builds segment chains from short strings, lays views over parts of them and compares what the
// views show with plain strings. A view is read in two ways, as one array and window by window,
// and both must agree. Positions are pairs of segment and index, so a boundary between segments
// has two names, and several tests fix which one is given. The stream tests then read and seek
// over such views, while the chain and view are kept in locals that outlive the stream.
std::string Joined(const THxReadOnlySequence& s) {
    std::string out;
    for (const std::string& w : Windows(s))
        out += w;
    return out;
}

// A chain, the view on it, and the text the view must show.
struct TShape {
    const char* Name;
    std::vector<std::string> Parts;
    // Index into the first segment. Last is the number of the segment where the view ends and
    // EndIndex is exclusive: in "three", index 1 of "abcd" up to index 2 of "ijkl" gives "bcd",
    // "efgh" and "ij".
    int32_t StartIndex;
    size_t Last;
    int32_t EndIndex;
    std::string Expected;
};

const TShape Shapes[] = {
    {"single", {"abcdefgh"}, 2, 0, 6, "cdef"},
    {"three", {"abcd", "efgh", "ijkl"}, 1, 2, 2, "bcdefghij"},
    {"start at the end of the first", {"abcd", "efgh"}, 4, 1, 4, "efgh"},
    {"end at index 0 of the last", {"abcd", "efgh", "ijkl"}, 0, 2, 0, "abcdefgh"},
    {"empty middle segment", {"abc", "", "de"}, 1, 2, 2, "bcde"},
};

// Every slice overload, for every start and length, against the plain substring.
TEST(THxReadOnlySequence, EverySliceShowsExactlyItsBytes) {
    for (const TShape& shape : Shapes) {
        SCOPED_TRACE(shape.Name);
        TSegmentChain chain(shape.Parts);
        const auto view = chain.View(shape.StartIndex, shape.Last, shape.EndIndex);
        const std::string& all = shape.Expected;
        const int64_t n = static_cast<int64_t>(all.size());
        ASSERT_EQ(view->GetLength(), n);
        EXPECT_EQ(Text(view->ToArray()), all);
        EXPECT_EQ(Joined(*view), all);
        // This depends on the segments named, not on the bytes shown: the view that starts at the
        // end of "abcd" shows only "efgh" but still counts as multi-segment.
        EXPECT_EQ(view->IsSingleSegment(), shape.Last == 0);
        // The start runs up to n itself, so the empty slice at the very end is covered too.
        for (int64_t start = 0; start <= n; ++start) {
            const THxSequencePosition from = view->GetPosition(start);
            EXPECT_EQ(Text(view->Slice(start)->ToArray()), all.substr(start));
            EXPECT_EQ(Text(view->Slice(from)->ToArray()), all.substr(start));
            for (int64_t length = 0; start + length <= n; ++length) {
                SCOPED_TRACE(testing::Message() << start << "+" << length);
                const std::string want = all.substr(start, length);
                const THxSequencePosition to = view->GetPosition(start + length);
                const auto a = view->Slice(start, length);
                EXPECT_EQ(a->GetLength(), length);
                EXPECT_EQ(Text(a->ToArray()), want);
                EXPECT_EQ(Joined(*a), want);
                EXPECT_EQ(Text(view->Slice(start, to)->ToArray()), want);
                EXPECT_EQ(Text(view->Slice(from, length)->ToArray()), want);
                EXPECT_EQ(Text(view->Slice(from, to)->ToArray()), want);
                // Counting from an inner position must reach the same segment and index as
                // counting from the start of the view, also on a boundary.
                EXPECT_EQ(view->GetPosition(length, from), to);
            }
        }
    }
}

TEST(THxReadOnlySequence, PositionOfFindsOnlyBytesInsideTheView) {
    TSegmentChain chain({"xaby", "cxdy", "exfz"});
    const auto view = chain.View(1, 2, 3); // "ab y cxdy exf"
    const auto expect = [&](char c, THxSequencePosition want) {
        EXPECT_EQ(view->PositionOf(static_cast<uint8_t>(c)), want) << c;
    };
    expect('a', {chain[0], 1});
    // The x at index 0 of the first segment lies before the view, so the first match is in the
    // second segment.
    expect('x', {chain[1], 1});
    // All three letters before the end of the first segment are visible, and the earliest y wins
    // over the one in "cxdy".
    expect('y', {chain[0], 3});
    expect('f', {chain[2], 2});
    expect('z', {}); // only past the end index
    const auto single = chain.View(1, 0, 3);
    // The view covers indexes 1 and 2 only; y sits at index 3, the exclusive end, and must not be
    // found.
    EXPECT_EQ(single->PositionOf('y'), THxSequencePosition{});
    EXPECT_EQ(single->PositionOf('b'), (THxSequencePosition{chain[0], 2}));
}

TEST(THxReadOnlySequence, EmptyViewsEnumerateOneEmptyWindow) {
    TSegmentChain chain({"abcd", "efgh"});
    const auto empty = chain.View(2, 0, 2);
    EXPECT_TRUE(empty->IsEmpty());
    EXPECT_EQ(Windows(*empty), (std::vector<std::string>{""}));
    EXPECT_TRUE(empty->ToArray().empty());
    const auto endAtZero = chain.View(1, 1, 0);
    // The end segment is visited even when the view takes no bytes from it, which gives the
    // trailing empty window.
    EXPECT_EQ(Windows(*endAtZero), (std::vector<std::string>{"bcd", ""}));
    EXPECT_EQ(endAtZero->GetFirst().Count, 3);
}

TEST(THxReadOnlySequence, BoundariesGiveStartsInTheNextSegmentAndEndsInTheEarlierOne) {
    TSegmentChain chain({"abcd", "efgh", "ijkl"});
    const auto view = chain.View(1, 2, 4);
    // Offset 3 is both index 4 of the first segment and index 0 of the second; a position looked
    // up by offset takes the second form.
    EXPECT_EQ(view->GetPosition(3), (THxSequencePosition{chain[1], 0}));
    // An end keeps the earlier form. Index 0 of the next segment would add an empty last window to
    // the enumeration.
    EXPECT_EQ(view->Slice(0, 3)->GetEnd(), (THxSequencePosition{chain[0], 4}));
    EXPECT_EQ(view->Slice(3, 0)->GetStart(), (THxSequencePosition{chain[1], 0}));
    // The view holds 3 + 4 + 4 = 11 bytes, so 11 is the last valid offset and 12 is refused.
    EXPECT_EQ(view->GetPosition(11), view->GetEnd());
    EXPECT_EQ(ErrorOf([&] { view->GetPosition(12); }), "ArgumentException: ");
    EXPECT_EQ(ErrorOf([&] { view->GetPosition(-1); }), "ArgumentException: Offset");
    // The limit holds for the sum of origin and offset, so one step from the end is already too
    // far.
    EXPECT_EQ(ErrorOf([&] { view->GetPosition(1, view->GetEnd()); }), "ArgumentException: Offset");
}

TEST(THxReadOnlySequence, RefusesSlicesOutsideTheView) {
    TSegmentChain chain({"abcd", "efgh", "ijkl"});
    const auto multi = chain.View(1, 2, 2);  // 9 bytes
    const auto single = chain.View(1, 0, 3); // 2 bytes
    // Inside multi, b is offset 3 + 2 = 5 and e is offset 4, so a slice from b to e runs backwards
    // and at most 4 bytes follow b.
    const THxSequencePosition b{chain[1], 2}, e{chain[1], 1};
    // The error text is compared in full, and the same mistake reads differently on single-segment
    // and multi-segment views, so callers see both forms.
    const struct {
        const char* Name;
        std::function<void()> Call;
        const char* Error;
    } cases[] = {
        {"single start past length", [&] { single->Slice(3, 0); }, "ArgumentException: Start"},
        {"single length past end", [&] { single->Slice(1, 2); }, "ArgumentException: Count"},
        {"multi start past length", [&] { multi->Slice(10, 0); }, "ArgumentException: "},
        {"multi length past end", [&] { multi->Slice(5, 5); }, "ArgumentException: "},
        {"negative start", [&] { multi->Slice(-1, 5); }, "ArgumentException: Start, Count"},
        {"negative length", [&] { multi->Slice(0, -1); }, "ArgumentException: Start, Count"},
        {"negative start alone", [&] { multi->Slice(int64_t(-1)); }, "ArgumentException: Start"},
        {"end before begin", [&] { multi->Slice(b, e); }, "ArgumentException: Position out of range"},
        {"end past the view",
         [&] {
             // The view ends at index 2 of this segment. Index 3 exists in the segment but lies
             // outside the view.
             multi->Slice(0, THxSequencePosition{chain[2], 3});
         },
         "ArgumentException: Position out of range"},
        {"start after end position", [&] { multi->Slice(6, e); }, "ArgumentException: Start"},
        {"negative end index",
         [&] {
             multi->Slice(0, THxSequencePosition{chain[1], -1});
         },
         "ArgumentException: EndPos"},
        {"count past the view", [&] { multi->Slice(b, 6); }, "ArgumentException: Count"},
        {"negative count", [&] { multi->Slice(b, -1); }, "ArgumentException: Count"},
        {"start before the view",
         [&] {
             // The view starts at index 1, so index 0 of the same segment is one byte too early.
             multi->Slice(THxSequencePosition{chain[0], 0});
         },
         "ArgumentException: Position out of range"},
        {"single start in another segment", [&] { single->Slice(b, 0); },
         "ArgumentException: Position out of range"},
        {"single pair in another segment", [&] { single->Slice(e, b); },
         "ArgumentException: Position out of range"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.Call), c.Error) << c.Name;
    EXPECT_EQ(ErrorOf([&] { THxReadOnlySequence(nullptr, 0, chain[0], 0); }), "ArgumentException: ");
    EXPECT_EQ(ErrorOf([&] { THxReadOnlySequence(chain[0], -1, chain[0], 0); }), "ArgumentException: ");
}

TEST(THxReadOnlySequence, ChainEndingBeforeTheEndSegmentIsReported) {
    TSegmentChain chain({"abcd", "efgh"});
    TSegmentChain other({"wxyz"});
    // The end segment belongs to a chain that cannot be reached from the start. Construction
    // accepts this; the error appears only when the segments are walked.
    const THxReadOnlySequence broken(chain[0], 0, other[0], 2);
    THxSequencePosition position = broken.GetStart();
    THxMemoryRef window;
    ASSERT_TRUE(broken.TryGet(position, window));
    EXPECT_EQ(Text(window), "abcd");
    const char* message = "InvalidOperationException: End position was not reached during enumeration";
    // The second call already fails: "efgh" is neither the end segment nor followed by another,
    // and it is not handed out first.
    EXPECT_EQ(ErrorOf([&] { broken.TryGet(position, window); }), message);
    // Its running indexes claim more bytes than the chain reaches.
    other[0]->SetRunningIndex(8);
    // With running index 8 and end index 2 the end lies at 10, while the chain holds only 8 bytes.
    // The copy must report this instead of returning a short array.
    EXPECT_EQ(ErrorOf([&] { broken.ToArray(); }), message);
}

// ---- stream

TEST(THxReadOnlyStream, ReadsTheViewAndNothingBeyondIt) {
    TSegmentChain chain({"0123", "4567", "89ab", "cdef"});
    const auto view = chain.View(0, 2, 2); // "0123456789"
    THxReadOnlyStream stream(view.get());
    EXPECT_EQ(stream.Size(), 10);
    char buffer[100] = {};
    std::vector<int32_t> counts;
    for (int i = 0; i < 4; ++i)
        counts.push_back(stream.Read(buffer, 4));
    // The third read is cut to the two bytes left in the view although its segment holds "89ab";
    // the fourth reports the end with 0.
    EXPECT_EQ(counts, (std::vector<int32_t>{4, 4, 2, 0}));
    EXPECT_EQ(stream.Position(), 10);
    // The third read overwrote the first two bytes, and the read at the end left the buffer alone.
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(stream.Seek(int64_t(0), soBeginning), 0);
    // One call must gather bytes across all three segments and stop at the view's end.
    EXPECT_EQ(stream.Read(buffer, 100), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(stream.Seek(int64_t(0), soEnd), 10);
    EXPECT_EQ(stream.Read(buffer, 1), 0);

    // Seeks land anywhere, boundaries included, and reading goes on from there.
    const auto slice = view->Slice(1, 8); // "12345678"
    THxReadOnlyStream sub(slice.get());
    // Each read moves on by up to three bytes, so most seeks here go back. Target 3 is the
    // boundary between the first two segments, target 7 leaves one byte, and target 8 leaves none.
    for (int64_t target = 0; target <= 8; ++target) {
        EXPECT_EQ(sub.Seek(target, soBeginning), target);
        const int32_t n = sub.Read(buffer, 3);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), std::string("12345678").substr(target, 3));
        // Seeking by zero from the current position moves nothing and reports where the read
        // stopped.
        EXPECT_EQ(sub.Seek(int64_t(0), soCurrent), target + n);
    }
    EXPECT_EQ(sub.Seek(int64_t(2), soBeginning), 2);
    EXPECT_EQ(sub.Seek(int64_t(3), soCurrent), 5);
}

TEST(THxReadOnlyStream, RefusesWritesBackwardSeeksAndSeeksPastTheEnd) {
    TSegmentChain chain({"0123456789"});
    const auto view = chain.View(0, 0, 10);
    THxReadOnlyStream stream(view.get());
    // Seeking exactly to the size is allowed; only going beyond it fails.
    EXPECT_EQ(stream.Seek(int64_t(10), soBeginning), 10);
    // Caught by hand because the error code is checked as well as the message.
    try {
        stream.Seek(int64_t(11), soBeginning);
        ADD_FAILURE();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), sePositionMoreSize);
        EXPECT_EQ(e.Message(), "Position can not be more than Size");
    }
    EXPECT_EQ(stream.Position(), 10); // a refused seek moves nothing
    // A negative offset is refused by its sign, although 10 - 1 = 9 would lie inside the view.
    EXPECT_EQ(ErrorOf([&] { stream.Seek(int64_t(-1), soEnd); }), "ArgumentException: Offset");
    // The position is 10, so adding this offset would overflow an int64_t; it must be reported as
    // past the end, not wrap to a negative target.
    EXPECT_EQ(ErrorOf([&] { stream.Seek(INT64_MAX, soCurrent); }),
              "EHxError: Position can not be more than Size");
    char byte = 'x';
    EXPECT_EQ(ErrorOf([&] { stream.Write(&byte, 1); }), "Exception: The stream is read-only");
    EXPECT_EQ(ErrorOf([] { THxReadOnlyStream(nullptr); }), "ArgumentException: ReadOnlySequence");
}

} // namespace
} // namespace tessaly
