// The pipe against a plain byte-queue model: random runs of writes, flushes, reads,
// advances and cancellations must give the same bytes, the same waits and the same
// result flags as a deque with a few counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "HxPipeTestUtil.h"

namespace tessaly {
namespace {

using pipetest::RefOf;
using pipetest::Text;

// Drives a real pipe and a small model side by side on one thread, with random choices fixed by
// the seed. Bytes move from FPending to FQueue on a flush and from FQueue to FReceived on a read,
// while counters predict when either side must wait. Nothing else runs concurrently, so a call
// that would wait shows up as OperationCanceledException or as a false TryRead. The model is
// brought up to date before a flush result is judged and only after a read result has been
// compared.
class TPipeModelRun {
public:
    // The pipe gets the raw arguments, while the model resolves -1 itself, to 262144 for pausing
    // and 65536 for resuming, because it needs real numbers to compare with.
    TPipeModelRun(uint32_t seed, int64_t pause, int64_t resume)
        : FRng(seed), FPause(pause == -1 ? 64 * 4096 : pause), FResume(resume == -1 ? 16 * 4096 : resume),
          FPipe(THxPipeOptions{4096, pause, resume}) {}

    void Run(int steps) {
        for (int step = 0; step < steps && !testing::Test::HasFailure(); ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            switch (Pick(10)) {
            case 0:
            case 1:
            case 2:
                Fill();
                break;
            case 3:
                Flush();
                break;
            case 4: {
                std::string data = RandomBytes(Pick(6000));
                // Added before the call because Commit runs first in ExpectFlush. Bytes left by an
                // earlier Fill are published together with these, ahead of them.
                FPending += data;
                ExpectFlush([&] { return FPipe.Writer()->Write(RefOf(data), 0); });
                break;
            }
            case 5:
                FPipe.Reader()->CancelPendingRead();
                // No read is in progress, so the cancellation must stay pending until the next
                // read reports it.
                FReaderCanceled = true;
                break;
            case 6:
                FPipe.Writer()->CancelPendingFlush();
                FWriterCanceled = true;
                break;
            default:
                Read();
            }
            // Keep the queue small: a reader that falls far behind catches up.
            if (FQueue.size() > 150000)
                ReadAll();
        }
        Flush();
        FPipe.Writer()->Complete();
        FWriterCompleted = true;
        // After completion a read must return at once even with no new bytes, so the model's
        // reader no longer waits.
        FReaderWaiting = false;
        // Random reads may consume nothing, hence the bound; ReadAll then takes what is left.
        for (int i = 0; i < 1000 && !FQueue.empty() && !testing::Test::HasFailure(); ++i)
            Read();
        ReadAll();
        EXPECT_TRUE(FQueue.empty());
        EXPECT_EQ(FReceived.size(), FSent.size());
        // Compared as a bool so that a failure does not print both long strings.
        EXPECT_TRUE(FReceived == FSent) << "bytes differ";
        FPipe.Reader()->Complete();
    }

private:
    // Gives 0 to n - 1. Zero is accepted, returns 0 and draws nothing from the generator.
    uint32_t Pick(uint32_t n) { return n ? static_cast<uint32_t>(FRng() % n) : 0; }

    std::string RandomBytes(size_t n) {
        std::string s(n, '\0');
        // Each 32-bit draw supplies four bytes; for n = 6 the second draw supplies only two.
        for (size_t i = 0; i < n; i += 4) {
            const uint32_t r = FRng();
            for (size_t k = 0; k < 4 && i + k < n; ++k)
                s[i + k] = static_cast<char>(r >> (8 * k));
        }
        return s;
    }

    void Fill() {
        static const int32_t hints[] = {0, 1, 10, 100, 3000, 5000, 20000, 70000};
        // The two largest hints are reachable in one call out of four, so large requests stay
        // rare.
        const int32_t hint = hints[Pick(Pick(4) == 0 ? 8 : 6)];
        const THxMemoryRef window = FPipe.Writer()->GetMemory(hint);
        // A hint of 0 must still give at least one writable byte.
        ASSERT_GE(window.Count, std::max(hint, 1));
        const std::string data = RandomBytes(Pick(static_cast<uint32_t>(std::min(window.Count, 6000)) + 1));
        data.copy(reinterpret_cast<char*>(window.Data()), data.size());
        FPipe.Writer()->Advance(static_cast<int32_t>(data.size()));
        FPending += data;
    }

    // The model's commit: what a flush publishes and whether it pauses the writer.
    void Commit() {
        // A flush with nothing new neither wakes the reader nor pauses the writer.
        if (FPending.empty())
            return;
        // Pressure is counted from the examined position, not the consumed one. With a threshold
        // of 64, going from 50 to 70 unexamined bytes pauses the writer; a threshold of 0 never
        // does.
        const int64_t old = FCommitted - FExamined;
        FCommitted += static_cast<int64_t>(FPending.size());
        FQueue += FPending;
        FSent += FPending;
        FPending.clear();
        if (FPause > 0 && old < FPause && FCommitted - FExamined >= FPause)
            FWriterPaused = true;
        FReaderWaiting = false;
    }

    template <class F> void ExpectFlush(F&& flush) {
        // Bytes are published even when the flush then has to wait, so the commit does not depend
        // on the outcome.
        Commit();
        // A pending cancellation lets a paused flush return, but the pause itself stays.
        const bool mustWait = FWriterPaused && !FWriterCanceled;
        try {
            const THxFlushResult result = flush();
            EXPECT_FALSE(mustWait) << "the flush did not wait";
            EXPECT_EQ(result.IsCanceled, FWriterCanceled);
            EXPECT_FALSE(result.IsCompleted);
            FWriterCanceled = false;
        } catch (const OperationCanceledException& e) {
            EXPECT_TRUE(mustWait) << e.Message();
        }
    }

    void Flush() {
        ExpectFlush([&] { return FPipe.Writer()->Flush(0); });
    }

    // Compares window by window without copying; now and then through ToArray.
    bool Shows(const THxReadOnlySequence* buffer, const std::string& expected) {
        if (!buffer)
            return expected.empty();
        if (Pick(8) == 0)
            return Text(buffer->ToArray()) == expected;
        size_t done = 0;
        THxSequencePosition position = buffer->GetStart();
        THxMemoryRef window;
        while (buffer->TryGet(position, window)) {
            const size_t n = static_cast<size_t>(window.Count);
            // The size check must come first: compare clips its own side to what remains, and done
            // must not pass the end of expected.
            if (n > expected.size() - done ||
                expected.compare(done, n, reinterpret_cast<char*>(window.Data()), n))
                return false;
            done += n;
        }
        return done == expected.size();
    }

    THxSequencePosition PositionAt(const THxReadOnlySequence& buffer, int64_t absolute) {
        // The end can be named in two ways, and the pipe must accept both.
        if (absolute == FCommitted && Pick(2))
            return buffer.GetEnd();
        return buffer.GetPosition(absolute - FConsumed);
    }

    // One read: it must wait exactly when the model's reader does; otherwise it shows
    // every committed byte not yet consumed. Then a random advance.
    void Read(bool consumeAll = false) {
        // When a wait is due, both branches leave before AdvanceTo, since there is no result to
        // release.
        const bool mustWait = FReaderWaiting && !FReaderCanceled;
        THxReadResult r;
        if (Pick(2)) {
            ASSERT_EQ(FPipe.Reader()->TryRead(r), !mustWait);
            if (mustWait)
                return;
        } else {
            try {
                r = FPipe.Reader()->Read(0);
                ASSERT_FALSE(mustWait) << "the read did not wait";
            } catch (const OperationCanceledException&) {
                ASSERT_TRUE(mustWait);
                return;
            }
        }
        EXPECT_EQ(r.IsCanceled, FReaderCanceled);
        EXPECT_EQ(r.IsCompleted, FWriterCompleted);
        FReaderCanceled = false;
        ASSERT_TRUE(Shows(r.Buffer.get(), FQueue)) << "the buffer differs from the queue";

        int64_t consumed = FConsumed, examined = std::max(FConsumed, FExamined);
        if (consumeAll) {
            consumed = examined = FCommitted;
        } else if (r.Buffer) {
            consumed = FConsumed + Pick(static_cast<uint32_t>(FCommitted - FConsumed) + 1);
            // Examined never moves back. With consumed 110, examined 120 and committed 150, the
            // new value lies between 120 and 150.
            examined = std::max(consumed, FExamined);
            examined += Pick(static_cast<uint32_t>(FCommitted - examined) + 1);
            if (Pick(3) == 0)
                examined = FCommitted;
        }
        // PositionAt subtracts FConsumed, so the positions must be built before that counter
        // moves.
        if (r.Buffer)
            FPipe.Reader()->AdvanceTo(PositionAt(*r.Buffer, consumed), PositionAt(*r.Buffer, examined));
        else
            FPipe.Reader()->AdvanceTo(THxSequencePosition{}, THxSequencePosition{});

        FReceived.append(FQueue, 0, static_cast<size_t>(consumed - FConsumed));
        FQueue.erase(0, static_cast<size_t>(consumed - FConsumed));
        FConsumed = consumed;
        if (r.Buffer) {
            // The writer resumes only on crossing below the threshold: with 16, falling from 70 to
            // 15 resumes it, falling to 16 does not.
            const int64_t old = FCommitted - FExamined;
            FExamined = examined;
            if (old >= FResume && FCommitted - FExamined < FResume)
                FWriterPaused = false;
        }
        // Having examined everything, the reader waits for new bytes even if unconsumed ones
        // remain in the queue.
        if (examined == FCommitted && !FWriterCompleted)
            FReaderWaiting = true;
    }

    void ReadAll() {
        // If a wait is due, these reads take nothing, and the bound ends the loop with the queue
        // still full.
        for (int i = 0; i < 4 && !FQueue.empty() && !testing::Test::HasFailure(); ++i)
            Read(true);
    }

    std::mt19937 FRng;
    const int64_t FPause, FResume;
    THxPipe FPipe;
    std::string FPending, FSent, FReceived;
    std::string FQueue; // committed, not yet consumed
    // Absolute stream offsets with FConsumed <= FExamined <= FCommitted; FQueue holds FCommitted -
    // FConsumed bytes.
    int64_t FCommitted = 0, FConsumed = 0, FExamined = 0;
    bool FReaderWaiting = true, FReaderCanceled = false;
    bool FWriterPaused = false, FWriterCanceled = false, FWriterCompleted = false;
};

TEST(THxPipeModel, RandomRunsAgreeWithAByteQueue) {
    const int64_t rented = MemoryPool()->RentedCount();
    const struct { int64_t Pause, Resume; } thresholds[] = {{0, 0}, {100000, 30000}, {20000, 5000}, {64, 16}};
    for (uint32_t seed = 1; seed <= 40 && !HasFailure(); ++seed) {
        const auto& t = thresholds[seed % 4];
        SCOPED_TRACE(testing::Message() << "seed " << seed << " thresholds " << t.Pause << "/" << t.Resume);
        // The temporary and its pipe are gone at the end of this statement, before the rented
        // count is compared.
        TPipeModelRun(seed, t.Pause, t.Resume).Run(300);
    }
    EXPECT_EQ(MemoryPool()->RentedCount(), rented);
}

} // namespace
} // namespace tessaly
