// A writer thread and a reader thread on one pipe, shaped as the TLS record layer
// uses it: records of 1 to 16,384 bytes written into GetMemory(length + 2048),
// advanced and flushed one by one, while the other side drains whatever is there and
// consumes it to the end. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "HxPipeTestUtil.h"

namespace tessaly {
namespace {

constexpr int32_t Bound = 30000;

// The byte at a position of the whole stream: every record boundary and segment
// boundary shows up as a mismatch if bytes were lost, doubled or reordered.
uint8_t StreamByte(uint64_t position) {
    return static_cast<uint8_t>((position * 2654435761u) >> 13);
}

struct TRun {
    int Records;
    THxPipeOptions Options;
};

class THxPipeThreads : public testing::TestWithParam<TRun> {};

TEST_P(THxPipeThreads, RecordsArriveWholeAndInOrderAndEveryBlockGoesBack) {
    const TRun run = GetParam();
    const int64_t rented = MemoryPool()->RentedCount();
    auto pipe = std::make_unique<THxPipe>(run.Options);
    std::atomic<uint64_t> written{0};
    std::string writerError;

    std::thread writer([&] {
        try {
            std::mt19937 rng(run.Records);
            uint64_t position = 0;
            for (int i = 0; i < run.Records; ++i) {
                const int32_t length = 1 + static_cast<int32_t>(rng() % 16384);
                const THxMemoryRef block = pipe->Writer()->GetMemory(length + 2048);
                if (block.Count < length + 2048)
                    throw Exception("short block");
                for (int32_t k = 0; k < length; ++k)
                    block.Data()[k] = StreamByte(position + static_cast<uint64_t>(k));
                position += static_cast<uint64_t>(length);
                pipe->Writer()->Advance(length);
                const THxFlushResult f = pipe->Writer()->Flush(Bound);
                if (f.IsCanceled || f.IsCompleted)
                    throw Exception("flush reported the pipe canceled or completed");
            }
            written = position;
            pipe->Writer()->Complete();
        } catch (const Exception& e) {
            writerError = e.Message();
            pipe->Writer()->Complete(e.Clone());
        }
    });

    uint64_t received = 0;
    bool intact = true;
    std::string readerError;
    try {
        for (;;) {
            // As the TLS controller does: take what is there without waiting; only
            // when nothing is, wait (bounded) for the writer.
            THxReadResult r;
            if (!pipe->Reader()->TryRead(r))
                r = pipe->Reader()->Read(Bound);
            const bool nothing = !r.Buffer || r.Buffer->IsEmpty();
            if (r.Buffer) {
                THxSequencePosition position = r.Buffer->GetStart();
                THxMemoryRef window;
                while (r.Buffer->TryGet(position, window))
                    for (int32_t k = 0; k < window.Count; ++k, ++received)
                        if (window.Data()[k] != StreamByte(received))
                            intact = false;
                pipe->Reader()->AdvanceTo(r.Buffer->GetEnd());
            } else {
                pipe->Reader()->AdvanceTo(THxSequencePosition{});
            }
            if (r.IsCompleted && nothing)
                break;
        }
    } catch (const Exception& e) {
        readerError = e.Message();
    }
    pipe->Reader()->Complete();
    writer.join();

    EXPECT_EQ(writerError, "");
    EXPECT_EQ(readerError, "");
    EXPECT_TRUE(intact);
    EXPECT_EQ(received, written.load());
    EXPECT_EQ(MemoryPool()->RentedCount(), rented); // both sides completed: all blocks back
    pipe.reset();
    EXPECT_EQ(MemoryPool()->RentedCount(), rented);
}

INSTANTIATE_TEST_SUITE_P(Shapes, THxPipeThreads,
                         testing::Values(TRun{10000, THxPipeOptions{4096, 0, 0}},
                                         TRun{2000, THxPipeOptions{4096, -1, -1}}),
                         [](const testing::TestParamInfo<TRun>& info) {
                             return info.param.Options.PauseWriterThreshold == 0
                                        ? std::string("NoFlowControl")
                                        : std::string("FlowControl");
                         });

} // namespace
} // namespace tessaly
