// Pipes on one thread: writing, reading, advancing, flow control, completion,
// cancellation, callbacks in each call mode, the writer stream and duplex pipes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HxPipeTestUtil.h"
#include "runtime/HxExceptionCloning.h"

namespace tessaly {
namespace {

using pipetest::ErrorOf;
using pipetest::RefOf;
using pipetest::Text;
using pipetest::Windows;

// Drives a pipe step by step, mostly from one thread, so the effect of every call can be checked
// right after it. The helpers follow the protocol the pipe demands: Put fills windows with
// GetMemory and Advance, Send adds the flush that shows the bytes to the reader, and Drain pairs
// one TryRead with the AdvanceTo that closes it. Flushing with a time-out of 0 turns a pause into
// an exception instead of a hang. TRecorder is the target of continuations and completion
// callbacks. Where another thread takes part, waits are limited by this constant, in milliseconds.
constexpr uint32_t Bound = 10000;

// The arguments are the smallest segment to rent, the byte count at which a flush pauses and the
// count below which it resumes. As the tests below show, 0 for both thresholds turns pausing off
// and -1 selects the defaults.
THxPipeOptions Options(int32_t minimum, int64_t pause, int64_t resume) {
    return THxPipeOptions{minimum, pause, resume};
}

// Writes the text through GetMemory/Advance, not yet flushed.
void Put(THxPipeWriter* writer, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const THxMemoryRef m = writer->GetMemory(0);
        // A window can be smaller than the rest of the text, so each pass takes only what fits.
        // With 4096-byte segments, 10000 bytes need three passes: 4096, 4096 and 1808. An empty
        // text never enters the loop and advances nothing.
        const size_t n = std::min(text.size() - done, static_cast<size_t>(m.Count));
        text.copy(reinterpret_cast<char*>(m.Data()), n, done);
        writer->Advance(static_cast<int32_t>(n));
        done += n;
    }
}

// Suits only amounts below the pause threshold: once that is reached, Flush(0) throws
// OperationCanceledException, although the bytes have been committed by then.
void Send(THxPipeWriter* writer, const std::string& text) {
    Put(writer, text);
    writer->Flush(0);
}

// A result may carry no buffer, for instance after a TryRead that found nothing; that counts as
// empty text.
std::string BufferText(const THxReadResult& r) {
    return r.Buffer ? Text(r.Buffer->ToArray()) : std::string();
}

// Reads what is there (the reader must not have to wait) and consumes all of it.
std::string Drain(THxPipeReader* reader) {
    THxReadResult r;
    EXPECT_TRUE(reader->TryRead(r));
    // The text has to be taken before AdvanceTo, because consuming the bytes can give their blocks
    // back to the pool.
    const std::string text = BufferText(r);
    // Without this advance the read would stay open and the next TryRead would throw.
    if (r.Buffer)
        reader->AdvanceTo(r.Buffer->GetEnd());
    return text;
}

// Repeatable text: a shorter pattern is a prefix of a longer one. Stepping by 7 visits all 26
// letters, and i / 251 shifts the cycle every 251 bytes, so swapped or repeated stretches tend to
// show. Index 250 gives 'i' (1750 % 26 = 8) and index 251 gives 'q' (1758 % 26 = 16), where the
// unshifted cycle would give 'p'.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Notes how often, on which thread and with what error it was called. The counter and thread id
// are atomic, but Error is a plain string, so a test whose callbacks run on another thread must
// wait for Ran before reading it.
class TRecorder : public TObject {
    TESSALY_CLASS(TRecorder, TObject)
public:
    void Continue() {
        ++Calls;
        ThreadID = TThread::CurrentThreadID();
        Ran.SetEvent();
    }
    void Completed(Exception* e) {
        ++Calls;
        // "nil" records a call without an exception, which an empty Error, meaning no call yet,
        // could not be told from.
        Error = e ? std::string(e->ClassName()) + ": " + e->Message() : "nil";
        ThreadID = TThread::CurrentThreadID();
        // Set last, so that whoever wakes on Ran finds Error and ThreadID already filled in. Calls
        // goes up first and is no sign that they are ready.
        Ran.SetEvent();
    }
    TMethod Continuation() { return TMethod::Bind<&TRecorder::Continue>(this); }
    THxOnCompleted Completion() { return THxOnCompleted::Bind<&TRecorder::Completed>(this); }

    std::atomic<int> Calls{0};
    std::string Error;
    std::atomic<uint64_t> ThreadID{0};
    TEvent Ran{true, false};
};

// ---- writing and reading

TEST(THxPipe, FlushedBytesBecomeOneReadableSequence) {
    THxPipe pipe;
    THxReadResult r;
    EXPECT_FALSE(pipe.Reader()->TryRead(r));
    EXPECT_EQ(r.Buffer, nullptr);
    Put(pipe.Writer(), "0123456789");
    EXPECT_FALSE(pipe.Reader()->TryRead(r)); // nothing visible before the flush
    // Ten bytes are far below the default pause threshold, so even a zero time-out returns
    // normally.
    const THxFlushResult f = pipe.Writer()->Flush(0);
    EXPECT_FALSE(f.IsCanceled);
    EXPECT_FALSE(f.IsCompleted);
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    EXPECT_FALSE(r.IsCompleted);
    EXPECT_FALSE(r.IsCanceled);
    EXPECT_EQ(BufferText(r), "0123456789");
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());
}

// Asking for a window reserves room but writes nothing. Without an Advance the flush has no bytes
// to commit, so the reader still finds nothing.
TEST(THxPipe, FlushWithNothingAdvancedWakesNobody) {
    THxPipe pipe;
    pipe.Writer()->GetMemory(10);
    pipe.Writer()->Flush(0);
    THxReadResult r;
    EXPECT_FALSE(pipe.Reader()->TryRead(r));
}

TEST(THxPipe, GetMemorySizesFollowTheHintAndTheMinimumSegment) {
    // Hints are rounded up to a pool block: 0 falls back to the 4096 minimum, 5000 becomes 16384,
    // and 70000 lies above the largest class of 65536 and is rented at its exact size.
    for (auto [hint, size] : {std::pair{0, 4096}, {5000, 16384}, {70000, 70000}}) {
        THxPipe pipe(Options(4096, 0, 0));
        EXPECT_EQ(pipe.Writer()->GetMemory(hint).Count, size) << hint;
    }
    // The configured minimum is rounded too: 20000 becomes a 32768-byte block.
    THxPipe pipe(Options(20000, 0, 0));
    EXPECT_EQ(pipe.Writer()->GetMemory(0).Count, 32768);
    // The same window while it has room; a larger hint opens a new segment.
    const THxMemoryRef a = pipe.Writer()->GetMemory(100);
    // Leaves 768 of the 32768 bytes: enough for the hint of 700 below, which continues at offset
    // 32000, but not for 1000.
    pipe.Writer()->Advance(32000);
    EXPECT_EQ(pipe.Writer()->GetMemory(700).Data(), a.Data() + 32000);
    EXPECT_NE(pipe.Writer()->GetMemory(1000).Memory, a.Memory);
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->GetMemory(-1); }), "ArgumentException: SizeHint");
}

TEST(THxPipe, AdvanceIsBoundedByTheWindow) {
    THxPipe pipe;
    // Before the first GetMemory there is no window, so even a single byte is too many.
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->Advance(1); }), "ArgumentException: Count");
    pipe.Writer()->GetMemory(0);
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->Advance(4097); }), "ArgumentException: Count");
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->Advance(-1); }), "ArgumentException: Count");
    // The whole window can still be advanced, so the refused counts of 4097 and -1 did not use up
    // any of it.
    pipe.Writer()->Advance(4096);
}

TEST(THxPipe, WriteSplitsIntoSegmentsAndKeepsUnflushedBytesInOrder) {
    THxPipe pipe(Options(4096, 0, 0));
    std::string data = Pattern(5000);
    // Write commits by itself: the TryRead below succeeds without a separate Flush.
    pipe.Writer()->Write(RefOf(data));
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    std::vector<size_t> sizes;
    for (const std::string& w : Windows(*r.Buffer))
        sizes.push_back(w.size());
    // 5000 bytes fill one 4096-byte segment and leave 904 for the next.
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 904}));
    EXPECT_EQ(BufferText(r), data);
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());

    // These five bytes are advanced but not flushed when Write starts. Write has to append behind
    // them and commit both, otherwise the reader would lose the prefix or see it out of order.
    Put(pipe.Writer(), "head-");
    std::string big = Pattern(100000);
    pipe.Writer()->Write(RefOf(big));
    EXPECT_EQ(Drain(pipe.Reader()), "head-" + big);
}

TEST(THxPipe, ConsumingEverythingReleasesEverySegment) {
    THxMemoryPool* pool = MemoryPool();
    // The pool is shared by the whole process, so the test compares with the count at its start
    // rather than with zero.
    const int64_t rented = pool->RentedCount();
    THxPipe pipe(Options(4096, 0, 0));
    Send(pipe.Writer(), Pattern(10000));
    // 10000 bytes occupy blocks of 4096, 4096 and 1808 used bytes, so three blocks are out.
    EXPECT_EQ(pool->RentedCount(), rented + 3);
    EXPECT_EQ(Drain(pipe.Reader()), Pattern(10000));
    // Consuming up to the end releases the last segment as well, though it was only partly filled.
    EXPECT_EQ(pool->RentedCount(), rented);
    THxReadResult r;
    EXPECT_FALSE(pipe.Reader()->TryRead(r));
    // The writer's own segment is gone by now, so this write must start a new one instead of
    // continuing in released memory.
    Send(pipe.Writer(), "next");
    EXPECT_EQ(Drain(pipe.Reader()), "next");
}

TEST(THxPipe, ExaminedButUnconsumedBytesWaitForMore) {
    THxPipe pipe;
    Send(pipe.Writer(), "abc");
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    // Consumes nothing but marks all three bytes as examined: the reader keeps them and says they
    // are not enough. Reads then find nothing until a flush adds more, and the next buffer starts
    // with the kept bytes.
    pipe.Reader()->AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetEnd());
    EXPECT_FALSE(pipe.Reader()->TryRead(r));
    Send(pipe.Writer(), "def");
    EXPECT_EQ(Drain(pipe.Reader()), "abcdef");
}

TEST(THxPipe, UnexaminedBytesAreReadAgainAtOnce) {
    THxPipe pipe;
    Send(pipe.Writer(), "abc");
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    // Consumes "a" and examines no further. Since "bc" was never examined, the next read succeeds
    // without a new flush.
    pipe.Reader()->AdvanceTo(r.Buffer->GetPosition(1), r.Buffer->GetPosition(1));
    EXPECT_EQ(Drain(pipe.Reader()), "bc");
}

TEST(THxPipe, ReadsAndAdvancesMustAlternate) {
    THxPipe pipe;
    Send(pipe.Writer(), "abc");
    THxReadResult r, again;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    // A successful TryRead opens a read that only AdvanceTo closes; a second one before that is
    // refused.
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->TryRead(again); }),
              "InvalidOperationException: Reading is already in progress");
    // With one argument the examined position equals the consumed one. Advancing to the start
    // therefore closes the read while leaving all bytes unexamined, so Drain gets them at once.
    pipe.Reader()->AdvanceTo(r.Buffer->GetStart());
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->AdvanceTo(r.Buffer->GetStart()); }),
              "InvalidOperationException: No reading operation to complete");
    EXPECT_EQ(Drain(pipe.Reader()), "abc");
}

TEST(THxPipe, RefusedAdvancesLeaveTheReadOpen) {
    THxPipe pipe(Options(4096, 0, 0));
    Send(pipe.Writer(), Pattern(5000));
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    // A reference to r.Buffer, not a copy: after the next TryRead(r) it names the new buffer.
    const auto& b = r.Buffer;
    // Examining up to 2 while consuming up to 3 is contradictory. The refusal leaves the read
    // open, so the valid advance below still works.
    EXPECT_EQ(
        ErrorOf([&] { pipe.Reader()->AdvanceTo(b->GetPosition(3), b->GetPosition(2)); }),
        "InvalidOperationException: The examined position must be greater than or equal to the consumed "
        "position");
    // Drops two bytes and marks two more as examined. The next buffer starts at old position 2, so
    // the examined mark lies at its position 2.
    pipe.Reader()->AdvanceTo(b->GetPosition(2), b->GetPosition(4));
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    // Position 1 of the new buffer is old position 3, short of the mark at old position 4. The
    // examined position may never move back.
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetPosition(1)); }),
              "InvalidOperationException: The examined position cannot be less than the previously examined "
              "position");
    // A position on another chain, or one beyond what was flushed, releases nothing.
    pipetest::TSegmentChain foreign({"xyz"});
    EXPECT_EQ(ErrorOf([&] {
                  pipe.Reader()->AdvanceTo({foreign[0], 1}, r.Buffer->GetEnd());
              }),
              "InvalidOperationException: The PipeReader has already advanced past the provided position");
    const THxSequencePosition end = r.Buffer->GetEnd();
    // One past the flushed end is refused here, where it stands for both positions, and in the
    // next call, where it is only the consumed one; the two cases give different messages.
    EXPECT_EQ(ErrorOf([&] {
                  pipe.Reader()->AdvanceTo({end.Segment, end.Index + 1});
              }),
              "InvalidOperationException: The examined position cannot be less than the previously examined "
              "position");
    // The empty examined position gets past the check that stopped the previous call, so this
    // error comes from the consumed position itself.
    EXPECT_EQ(ErrorOf([&] {
                  pipe.Reader()->AdvanceTo({end.Segment, end.Index + 1}, THxSequencePosition{});
              }),
              "ArgumentException: Position out of range");
    // After all these refusals the read is still open and can be closed normally.
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());
    // The position belongs to the read just closed, whose segments were released. The call fails
    // because no read is open.
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->AdvanceTo(end); }),
              "InvalidOperationException: No reading operation to complete");
}

// ---- flow control

TEST(THxPipe, FlushPausesAtTheThresholdAndResumesBelowTheOther) {
    // -1 selects the default thresholds, which the next two checks pin down.
    THxPipe pipe(Options(4096, -1, -1));
    EXPECT_EQ(pipe.PauseWriterThreshold(), 262144);
    EXPECT_EQ(pipe.ResumeWriterThreshold(), 65536);
    Send(pipe.Writer(), Pattern(262143)); // just below: no wait
    Put(pipe.Writer(), "x");
    // This byte brings the total to exactly 262144, so reaching the threshold is enough to pause.
    // The time-out ends only the wait: the bytes are committed, and the reader below gets all of
    // them.
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->Flush(100); }),
              "OperationCanceledException: The writing timed out after 100 milliseconds");
    // GetResult does not wait; while the writer is paused it throws.
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->GetResult(); }),
              "InvalidOperationException: Can not GetResult unless awaiter is completed");
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    pipe.Reader()->AdvanceTo(r.Buffer->GetPosition(262144 - 65536)); // 65536 left: still paused
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->Flush(0); }),
              "OperationCanceledException: The writing timed out after 0 milliseconds");
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    // One more byte leaves 65535, the first count below the resume threshold. GetResult can then
    // finish the flush that had timed out.
    pipe.Reader()->AdvanceTo(r.Buffer->GetPosition(1));
    const THxFlushResult f = pipe.Writer()->GetResult();
    EXPECT_FALSE(f.IsCanceled);
    pipe.Writer()->Flush(0);
}

TEST(THxPipe, SmallThresholdsCountExaminedBytes) {
    THxPipe pipe(Options(4096, 64, 16));
    Put(pipe.Writer(), Pattern(64));
    EXPECT_THROW(pipe.Writer()->Flush(0), OperationCanceledException);
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    // All 64 bytes stay in the pipe, but only the 16 unexamined ones count against the writer. 16
    // is not below the resume threshold of 16, so the writer stays paused; examining 49 leaves 15
    // and releases it.
    pipe.Reader()->AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetPosition(48));
    EXPECT_THROW(pipe.Writer()->GetResult(), InvalidOperationException);
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    pipe.Reader()->AdvanceTo(r.Buffer->GetStart(), r.Buffer->GetPosition(49));
    pipe.Writer()->GetResult();
}

TEST(THxPipe, ZeroThresholdsNeverPause) {
    THxPipe pipe(Options(4096, 0, 0));
    // 64 rounds of 65536 bytes make 4 MiB, sixteen times the default pause threshold. Any pause
    // would surface as an exception from Send.
    for (int i = 0; i < 64; ++i)
        Send(pipe.Writer(), Pattern(65536)); // Send flushes with time-out 0
    EXPECT_EQ(Drain(pipe.Reader()).size(), 64u * 65536u);
}

// ---- completion

TEST(THxPipe, WriterExceptionReachesTheNextReadOnce) {
    THxPipe pipe;
    Put(pipe.Writer(), "tail");
    pipe.Writer()->Complete(std::make_unique<InvalidDataException>("broken input"));
    THxReadResult r;
    // With no completion callback registered, the exception is thrown by the first read. That read
    // is not left open, so the next TryRead needs no AdvanceTo before it.
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->TryRead(r); }), "InvalidDataException: broken input");
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    EXPECT_TRUE(r.IsCompleted);
    EXPECT_EQ(BufferText(r), "tail"); // completing commits what was advanced
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());
    ASSERT_TRUE(pipe.Reader()->TryRead(r)); // a completed writer never makes the reader wait
    EXPECT_TRUE(r.IsCompleted);
    // Once everything is consumed, a completed read may come without a buffer; an empty position
    // then closes it.
    pipe.Reader()->AdvanceTo(r.Buffer ? r.Buffer->GetEnd() : THxSequencePosition{});
}

TEST(THxPipe, CompletionCallbackTakesTheException) {
    THxPipe pipe;
    TRecorder recorder;
    // A registered callback receives the exception in place of the reader, so the TryRead below
    // returns a completed result instead of throwing.
    pipe.Reader()->OnWriterCompleted(recorder.Completion());
    pipe.Writer()->Complete(std::make_unique<InvalidDataException>("broken input"));
    EXPECT_EQ(recorder.Error, "InvalidDataException: broken input");
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    EXPECT_TRUE(r.IsCompleted);

    TRecorder late;
    // The writer is already complete, so the callback runs during registration. It gets no
    // exception, since the first recorder has already taken it.
    pipe.Reader()->OnWriterCompleted(late.Completion());
    EXPECT_EQ(late.Error, "nil");
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->OnWriterCompleted(THxOnCompleted{}); }),
              "ArgumentException: Event");
}

TEST(THxPipe, ReaderCompletionReachesTheWriter) {
    {
        THxPipe pipe;
        TRecorder first, second;
        pipe.Writer()->OnReaderCompleted(first.Completion());
        // There is one callback slot: the second registration replaces the first, which is then
        // never called.
        pipe.Writer()->OnReaderCompleted(second.Completion());
        pipe.Reader()->Complete(std::make_unique<InvalidOperationException>("gone"));
        EXPECT_EQ(first.Calls, 0);
        EXPECT_EQ(second.Error, "InvalidOperationException: gone");
        // The writer may go on writing after the reader has completed; it learns of that from
        // IsCompleted in the flush result.
        Put(pipe.Writer(), "still accepted");
        const THxFlushResult f = pipe.Writer()->Flush(0);
        EXPECT_TRUE(f.IsCompleted);
    }
    {
        THxPipe pipe;
        pipe.Reader()->Complete(std::make_unique<InvalidOperationException>("gone"));
        // Without a callback the reader's exception comes out of the writer's next flush, once.
        // Later flushes only report completion.
        EXPECT_EQ(ErrorOf([&] { pipe.Writer()->Flush(0); }), "InvalidOperationException: gone");
        EXPECT_TRUE(pipe.Writer()->Flush(0).IsCompleted);
        THxReadResult r;
        EXPECT_EQ(ErrorOf([&] { pipe.Reader()->TryRead(r); }),
                  "InvalidOperationException: Reading is not allowed after reader was completed");
    }
}

TEST(THxPipe, ResetNeedsBothSidesCompleted) {
    const int64_t rented = MemoryPool()->RentedCount();
    THxPipe pipe;
    Send(pipe.Writer(), "abc");
    pipe.Writer()->Complete();
    EXPECT_EQ(
        ErrorOf([&] { pipe.Reset(); }),
        "InvalidOperationException: Both reader and writer has to be completed to be able to reset the pipe");
    // The refused Reset changed nothing: the writer is still complete and may not write.
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->GetMemory(0); }),
              "InvalidOperationException: Writing is not allowed after writer was completed");
    // "abc" was never read. Completing the second side releases it all the same.
    pipe.Reader()->Complete();
    EXPECT_EQ(MemoryPool()->RentedCount(), rented); // both completed: every block went back
    pipe.Reset();
    THxReadResult r;
    EXPECT_FALSE(pipe.Reader()->TryRead(r));
    Send(pipe.Writer(), "again");
    EXPECT_EQ(Drain(pipe.Reader()), "again");
}

// ---- cancellation and waits

TEST(THxPipe, CancelledReadIsReportedOnceThenReadsWaitAgain) {
    THxPipe pipe;
    // No read is waiting yet. The cancellation is remembered, so the next Read returns at once
    // even with a time-out of 0.
    pipe.Reader()->CancelPendingRead();
    THxReadResult r = pipe.Reader()->Read(0);
    EXPECT_TRUE(r.IsCanceled);
    // A cancelled result needs no advance before the next read, and that read waits:
    // it neither wakes at once nor finds the side still waiting after a wake.
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->Read(20); }),
              "OperationCanceledException: The reading timed out after 20 milliseconds");
    Send(pipe.Writer(), "data");
    r = pipe.Reader()->Read(0);
    EXPECT_FALSE(r.IsCanceled);
    EXPECT_EQ(BufferText(r), "data");
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());
}

TEST(THxPipe, CancelledFlushIsReportedOnceThenFlushesWaitAgain) {
    THxPipe pipe(Options(4096, 64, 16));
    Put(pipe.Writer(), Pattern(64));
    EXPECT_THROW(pipe.Writer()->Flush(0), OperationCanceledException);
    // Ends the paused flush with IsCanceled although the reader has taken nothing. The 64 bytes
    // still reach the threshold, so the next flush waits again and times out.
    pipe.Writer()->CancelPendingFlush();
    EXPECT_TRUE(pipe.Writer()->GetResult().IsCanceled);
    EXPECT_EQ(ErrorOf([&] { pipe.Writer()->Flush(0); }),
              "OperationCanceledException: The writing timed out after 0 milliseconds");
}

TEST(THxPipe, WaitingReadWakesOnAFlushFromAnotherThread) {
    THxPipe pipe;
    // Either order works: if the flush comes first, Read finds the data at once; otherwise the
    // flush wakes it.
    std::thread writer([&] { Send(pipe.Writer(), "late"); });
    THxReadResult r = pipe.Reader()->Read(Bound);
    writer.join();
    EXPECT_EQ(BufferText(r), "late");
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());
}

TEST(THxPipe, CancelledTokenEndsTheReadWithItsException) {
    THxPipe pipe;
    THxCancellationToken token;
    std::thread canceller([&] { token.Cancel(); });
    // A cancelled token throws, whereas CancelPendingRead makes the read return with IsCanceled.
    // The result is the same whether the token is cancelled before or during the wait.
    EXPECT_EQ(ErrorOf([&] { pipe.Reader()->Read(Bound, &token); }),
              "OperationCanceledException: Operation canceled");
    canceller.join();
    // No read was left open and the token no longer reaches the pipe.
    token.Reset();
    Send(pipe.Writer(), "after");
    EXPECT_EQ(Drain(pipe.Reader()), "after");
}

// ---- continuations and call modes

TEST(THxPipe, ReadContinuationRunsOnceForTheNextCommit) {
    THxPipe pipe;
    TRecorder recorder;
    // Nothing is readable yet, so the continuation is stored. The first commit uses it up, and it
    // must be set again to run for a later one.
    pipe.Reader()->SetReadContinuation(recorder.Continuation());
    EXPECT_EQ(recorder.Calls, 0);
    Send(pipe.Writer(), "a");
    EXPECT_EQ(recorder.Calls, 1);
    Send(pipe.Writer(), "b");
    EXPECT_EQ(recorder.Calls, 1);
    pipe.Reader()->SetReadContinuation(recorder.Continuation()); // data waiting: at once
    EXPECT_EQ(recorder.Calls, 2);
    EXPECT_EQ(Drain(pipe.Reader()), "ab");
    pipe.Reader()->SetReadContinuation(recorder.Continuation());
    // A cancellation also runs the waiting continuation, and the read after it succeeds without
    // any bytes.
    pipe.Reader()->CancelPendingRead();
    EXPECT_EQ(recorder.Calls, 3);
    THxReadResult r;
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    EXPECT_TRUE(r.IsCanceled);
}

TEST(THxPipe, FlushContinuationRunsWhenTheReaderReleasesTheWriter) {
    THxPipe pipe(Options(4096, 64, 16));
    TRecorder recorder;
    pipe.Writer()->SetFlushContinuation(recorder.Continuation()); // not paused: at once
    EXPECT_EQ(recorder.Calls, 1);
    Put(pipe.Writer(), Pattern(64));
    EXPECT_THROW(pipe.Writer()->Flush(0), OperationCanceledException);
    pipe.Writer()->SetFlushContinuation(recorder.Continuation());
    EXPECT_EQ(recorder.Calls, 1);
    // Draining examines all 64 bytes, which takes the unexamined count below 16 and releases the
    // writer; that runs the stored continuation.
    Drain(pipe.Reader());
    EXPECT_EQ(recorder.Calls, 2);
}

TEST(THxPipe, AsynchronousCallbacksRunOnTheHandlerThread) {
    THxPipe pipe;
    pipe.SetCallMode(ecAsynchronous);
    TRecorder continuation, completion;
    pipe.Reader()->SetReadContinuation(continuation.Continuation());
    pipe.Reader()->OnWriterCompleted(completion.Completion());
    Send(pipe.Writer(), "x");
    pipe.Writer()->Complete(std::make_unique<InvalidDataException>("bad"));
    // These waits must succeed before the fields are read, because the callbacks run on another
    // thread; ASSERT stops the test if one times out.
    ASSERT_EQ(continuation.Ran.WaitFor(Bound), wrSignaled);
    ASSERT_EQ(completion.Ran.WaitFor(Bound), wrSignaled);
    EXPECT_NE(continuation.ThreadID, TThread::CurrentThreadID());
    EXPECT_EQ(completion.Error, "InvalidDataException: bad");
}

TEST(THxPipe, SynchronousCallbacksHaveRunWhenTheCallReturns) {
    THxPipe pipe;
    pipe.SetCallMode(ecSynchronous);
    TRecorder continuation, completion;
    pipe.Reader()->SetReadContinuation(continuation.Continuation());
    pipe.Writer()->OnReaderCompleted(completion.Completion());
    // There is no wait on Ran here: the continuation must have run before Send returns.
    Send(pipe.Writer(), "x");
    EXPECT_EQ(continuation.Calls, 1);
    pipe.Reader()->Complete(std::make_unique<InvalidOperationException>("stop"));
    EXPECT_EQ(completion.Error, "InvalidOperationException: stop");
}

// ---- writer stream

TEST(THxPipeWriterStream, FillsSegmentsAndLeavesFlushingToItsUser) {
    THxPipe pipe(Options(4096, 0, 0));
    THxPipeWriterStream stream(pipe.Writer());
    const std::string data = Pattern(10000);
    // The stream accepts the full count but only advances the writer. Unlike the writer's own
    // Write, it does not commit, so the reader sees nothing until the explicit Flush.
    EXPECT_EQ(stream.Write(data.data(), 10000), 10000);
    THxReadResult r;
    EXPECT_FALSE(pipe.Reader()->TryRead(r));
    pipe.Writer()->Flush(0);
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    std::vector<size_t> sizes;
    for (const std::string& w : Windows(*r.Buffer))
        sizes.push_back(w.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(BufferText(r), data);
    pipe.Reader()->AdvanceTo(r.Buffer->GetEnd());

    const std::string big = Pattern(100000);
    EXPECT_EQ(stream.Write(big.data(), 100000), 100000);
    pipe.Writer()->Flush(0);
    EXPECT_EQ(Drain(pipe.Reader()), big);
    // Size and position stay 0 even after 110000 bytes were written, and seeking to 5 also reports
    // 0.
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Seek(int64_t(5), soBeginning), 0);
    char c;
    EXPECT_EQ(ErrorOf([&] { stream.Read(&c, 1); }), "Exception: The stream is write-only");
    EXPECT_EQ(ErrorOf([] { THxPipeWriterStream(nullptr); }), "ArgumentException: PipeWriter");
}

// ---- duplex pipes

TEST(THxDuplexPipe, PairTalksBothWaysAndFreesFromEitherSide) {
    const int64_t rented = MemoryPool()->RentedCount();
    // Runs once with each side freed first, since either one may outlive the other.
    for (const bool transportFirst : {true, false}) {
        THxDuplexPipePair pair = THxDuplexPipe::CreateConnectionPair(Options(4096, 0, 0));
        Send(pair.Transport->Output(), "to application");
        Send(pair.Application->Output(), "to transport");
        EXPECT_EQ(Drain(pair.Application->Input()), "to application");
        EXPECT_EQ(Drain(pair.Transport->Input()), "to transport");

        // The survivor still writes into, and reads from, pipes its partner shared.
        std::unique_ptr<THxDuplexPipe>& gone = transportFirst ? pair.Transport : pair.Application;
        std::unique_ptr<THxDuplexPipe>& left = transportFirst ? pair.Application : pair.Transport;
        // Fetched while its owner still exists. The writer belongs to a pipe both sides share, so
        // the pointer stays valid after the owner is freed, until the survivor goes too.
        THxPipeWriter* partnerOutput = gone->Output();
        gone.reset();
        Send(left->Output(), "into the freed side's input");
        Send(partnerOutput, "still there");
        EXPECT_EQ(Drain(left->Input()), "still there");
        left.reset();
    }
    // Text sent to the freed side was never read, so this also shows that freeing the second side
    // releases unread blocks.
    EXPECT_EQ(MemoryPool()->RentedCount(), rented);
}

} // namespace
} // namespace tessaly
