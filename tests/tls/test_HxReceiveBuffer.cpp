/*
 * Checks a receive buffer that stores written bytes in fixed-size blocks and hands them back in
 * order. Put and Take wrap its Write and Read, and Counting supplies consecutive values, so a lost
 * or misplaced byte shows up as a mismatch. The tests follow bytes through the blocks, then cover
 * position lookups, waits, the data handler and the writer's pause. Everything runs on the test's
 * own thread except one Close, which comes from a second thread.
 */
#include "tls/HxReceiveBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "TlsTestUtil.h"

using namespace tessaly;
using tessaly::testutil::ExpectHxError;

namespace {

// Values wrap at 256 through the cast: Counting(5, 254) gives 254, 255, 0, 1, 2.
TBytes Counting(int n, int from = 0) {
    TBytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(from + i);
    return b;
}

void Put(TReceiveBuffer& buffer, const TBytes& bytes) {
    buffer.Write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
}

// The result is cut to the count Read returned, so comparing it with a Counting run checks the
// length as well as the bytes.
TBytes Take(TReceiveBuffer& buffer, int32_t count) {
    TBytes out(static_cast<size_t>(count));
    out.resize(static_cast<size_t>(buffer.Read(out.data(), 0, count)));
    return out;
}

} // namespace

TEST(HxReceiveBuffer, BlocksFillAndFree) {
    TReceiveBuffer buffer(16);
    Put(buffer, Counting(40));
    EXPECT_EQ(buffer.BlockCount(), 3);
    EXPECT_EQ(buffer.DataLength(), 40);
    // Reading 20 empties the first block and takes 4 bytes of the second, which leaves 12 + 8 = 20
    // bytes in two blocks.
    EXPECT_EQ(Take(buffer, 20), Counting(20));
    EXPECT_EQ(buffer.BlockCount(), 2);
    EXPECT_EQ(buffer.DataLength(), 20);
    EXPECT_EQ(buffer.ByteAt(0), 20);
    EXPECT_EQ(buffer.ByteAt(19), 39);
    EXPECT_EQ(Take(buffer, 100), Counting(20, 20));
    EXPECT_EQ(buffer.DataLength(), 0);
}

// Blocks read through are kept for the writer, up to 256 KiB of them (one at least),
// and carry the new bytes, never the old, when written again.
TEST(HxReceiveBuffer, ReadThroughBlocksAreKeptForTheWriter) {
    // 262144 / 4096 = 64 spares; a block of 524288 is larger than the whole allowance, so the
    // minimum of one applies.
    const struct {
        int32_t blockSize;
        int32_t kept;
    } cases[] = {{4096, 64}, {16384, 16}, {65536, 4}, {524288, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blockSize);
        TReceiveBuffer buffer(c.blockSize);
        // The last block stays in the buffer as its lone block, so kept + 2 blocks become free,
        // two more than may be kept: for 4096, 67 are written, 66 freed and 64 kept.
        const int32_t blocks = c.kept + 3;
        const TBytes first = Counting(blocks * c.blockSize, 7);
        Put(buffer, first);
        EXPECT_EQ(buffer.BlockCount(), blocks);
        EXPECT_EQ(buffer.SpareBlockCount(), 0);
        EXPECT_EQ(Take(buffer, blocks * c.blockSize), first);
        EXPECT_EQ(buffer.BlockCount(), 1);
        EXPECT_EQ(buffer.SpareBlockCount(), c.kept);

        // The lone block is filled again first, then the spares are taken.
        const TBytes second = Counting(3 * c.blockSize + 5, 101);
        Put(buffer, second);
        EXPECT_EQ(buffer.BlockCount(), 4);
        // The write needs four blocks: the lone one and three more. With 64 spares 61 remain; with
        // a single spare the other two blocks are new.
        EXPECT_EQ(buffer.SpareBlockCount(), std::max(c.kept - 3, 0));
        EXPECT_EQ(buffer.ByteAt(c.blockSize + 1), second[static_cast<size_t>(c.blockSize + 1)]);
        EXPECT_EQ(Take(buffer, 3 * c.blockSize + 5), second);
    }
}

TEST(HxReceiveBuffer, LoneBlockIsReusedFromItsStart) {
    TReceiveBuffer buffer(16);
    Put(buffer, Counting(16));
    EXPECT_EQ(Take(buffer, 16), Counting(16));
    EXPECT_EQ(buffer.BlockCount(), 1);
    EXPECT_EQ(buffer.DataLength(), 0);
    Put(buffer, Counting(5, 100));
    // The block was filled to its end, so without a restart at its beginning these 5 bytes would
    // need a second block.
    EXPECT_EQ(buffer.BlockCount(), 1);
    EXPECT_EQ(buffer.IndexOf(100, 0), 0);
    EXPECT_EQ(Take(buffer, 5), Counting(5, 100));
}

TEST(HxReceiveBuffer, ReadTakesWhatWaits) {
    TReceiveBuffer buffer(16);
    Put(buffer, Counting(4));
    EXPECT_EQ(Take(buffer, 10), Counting(4));
    Put(buffer, Counting(6, 10));
    // A null destination discards the bytes: 10, 11 and 12 are skipped and the next read starts at
    // 13.
    EXPECT_EQ(buffer.Read(nullptr, 0, 3), 3);
    EXPECT_EQ(Take(buffer, 10), Counting(3, 13));
    EXPECT_EQ(buffer.Read(nullptr, 0, 0), 0);
    EXPECT_EQ(buffer.Read(nullptr, 0, -4), 0);
    buffer.Write(nullptr, 0, 0);
    EXPECT_EQ(buffer.DataLength(), 0);
}

TEST(HxReceiveBuffer, PositionsCountFromTheNextByte) {
    TReceiveBuffer buffer(16);
    Put(buffer, Counting(40));
    Take(buffer, 3);
    // Three bytes are gone, so value 20 now stands at position 20 - 3 = 17.
    EXPECT_EQ(buffer.IndexOf(20, 0), 17) << "a byte of the second block";
    EXPECT_EQ(buffer.IndexOf(3, 0), 0);
    EXPECT_EQ(buffer.IndexOf(20, 18), -1);
    EXPECT_EQ(buffer.IndexOf(39, 36), 36);
    EXPECT_EQ(buffer.IndexOf(0, 0), -1);
    // A search starting at the end finds nothing, whereas ByteAt raises for the same position.
    EXPECT_EQ(buffer.IndexOf(39, buffer.DataLength()), -1);
    EXPECT_EQ(buffer.ByteAt(buffer.DataLength() - 1), 39);
    ExpectHxError([&] { buffer.ByteAt(buffer.DataLength()); }, seNotEnoughData);
    ExpectHxError([&] { buffer.ByteAt(-1); }, seNotEnoughData);
}

TEST(HxReceiveBuffer, ReadToStream) {
    TReceiveBuffer buffer(16);
    Put(buffer, Counting(50));
    TBytesStream stream;
    EXPECT_EQ(buffer.ReadToStream(stream), 50);
    EXPECT_EQ(stream.BytesCopy(), Counting(50));
    EXPECT_EQ(buffer.DataLength(), 0);
    EXPECT_EQ(buffer.ReadToStream(stream), 0);
}

TEST(HxReceiveBuffer, WaitsEndOnDataTimeOutOrClose) {
    TReceiveBuffer buffer(16);
    THxErrorCode code = seSuccess;
    // A time-out of 0 only looks and returns at once.
    EXPECT_FALSE(buffer.WaitForData(1, 0, code));
    EXPECT_EQ(code, seConnectionTimeout);
    EXPECT_FALSE(buffer.WaitForData(1, 30, code));
    EXPECT_EQ(code, seConnectionTimeout);
    Put(buffer, Counting(4));
    EXPECT_TRUE(buffer.WaitForData(1, 0, code));
    EXPECT_EQ(code, seSuccess);

    std::thread closer([&] { buffer.Close(); });
    // Close may come before or during this wait; either way 4 bytes are short of 10, so the result
    // is the same.
    EXPECT_FALSE(buffer.WaitForData(10, 60000, code));
    EXPECT_EQ(code, seSocketClosed);
    closer.join();
    // Bytes that arrived before the close still satisfy a wait and can be read.
    EXPECT_TRUE(buffer.WaitForData(4, 60000, code));
    EXPECT_EQ(Take(buffer, 4), Counting(4));
}

TEST(HxReceiveBuffer, DataHandlerRunsAfterEachWrite) {
    TReceiveBuffer buffer(8);
    int calls = 0;
    buffer.SetOnDataReceived([&](TObject* sender) {
        EXPECT_EQ(sender, &buffer);
        EXPECT_GT(buffer.DataLength(), 0);
        if (++calls == 2)
            throw std::runtime_error("handler failed");
    });
    // 20 bytes span three blocks of 8 but make one handler call; a call for each block would
    // already throw here.
    Put(buffer, Counting(20));
    EXPECT_THROW(Put(buffer, Counting(3)), std::runtime_error);
    // The handler's exception reaches the writer after the bytes are stored, so they stay: 20 + 3
    // = 23.
    EXPECT_EQ(buffer.DataLength(), 23);
    buffer.SetOnDataReceived(nullptr);
    Put(buffer, Counting(1));
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(TReceiveBuffer(0), EHxError);
}

// A writer pauses itself once `limit` bytes wait, and is resumed once, on the reader's
// thread, when a read leaves half the limit or less; EndWriterPause(true) refuses every
// later pause.
TEST(HxReceiveBuffer, WriterPausesAtItsLimitAndResumesAtHalf) {
    TReceiveBuffer buffer(16);
    int resumed = 0;
    buffer.SetOnWriterResume([&] {
        ++resumed;
        EXPECT_FALSE(buffer.WriterPaused());
    });
    Put(buffer, Counting(90));
    EXPECT_FALSE(buffer.PauseWriter(91));
    EXPECT_FALSE(buffer.WriterPaused());
    EXPECT_TRUE(buffer.PauseWriter(90));
    EXPECT_TRUE(buffer.WriterPaused());
    // 90 - 44 leaves 46, one above half the limit of 90; the next single byte brings it to 45 and
    // resumes the writer.
    EXPECT_EQ(Take(buffer, 44), Counting(44));
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(Take(buffer, 1), Counting(1, 44));
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(Take(buffer, 45), Counting(45, 45));
    EXPECT_EQ(resumed, 1);

    Put(buffer, Counting(40));
    EXPECT_TRUE(buffer.PauseWriter(40));
    // The result tells whether a pause was in force. Ending it this way does not call the resume
    // handler, so the count stays at 1.
    EXPECT_TRUE(buffer.EndWriterPause(false));
    EXPECT_FALSE(buffer.EndWriterPause(false));
    EXPECT_TRUE(buffer.PauseWriter(40));
    EXPECT_TRUE(buffer.EndWriterPause(true));
    EXPECT_FALSE(buffer.PauseWriter(40));
    Take(buffer, 40);
    EXPECT_EQ(resumed, 1);
    // Passing false lifts the earlier refusal, so the writer can pause again.
    buffer.EndWriterPause(false);
    Put(buffer, Counting(40));
    EXPECT_TRUE(buffer.PauseWriter(40));
}
