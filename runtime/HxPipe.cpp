/*
 * Moves bytes from a writer to a reader through a chain of pooled memory segments, pausing the
 * writer when too much lies unexamined. The writer obtains memory, advances over what it filled
 * and flushes; Commit then moves the read tail and wakes the reader, which reads a sequence and
 * hands it back with AdvanceTo, releasing consumed segments and perhaps resuming the writer. Both
 * sides share the chain, the counters and FLock, and each has a state, an event, a token and a
 * continuation. Continuations and callbacks are invoked after the pipe's own guards are released.
 * Completing both sides frees the chain, after which Reset can start anew.
 */
#include "runtime/HxPipe.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "runtime/HxConsts.h"

namespace tessaly {

using namespace HxPipeConsts;

namespace {
// Segment objects a pipe keeps for reuse; the rest are freed.
constexpr int32_t MaxStackedSegments = 256;

// A negative timeout waits without limit, while 0 stays 0 and just polls the event.
uint32_t WaitSpan(int32_t timeoutMs) {
    return timeoutMs < 0 ? INFINITE : static_cast<uint32_t>(timeoutMs);
}
} // namespace

// ---- async events

void THxExecMethodAsyncEvent::Execute() {
    if (FMethod)
        FMethod();
}

void THxExecWithExceptionAsyncEvent::Execute() {
    // The event keeps ownership of the exception, so the callback must not hold the pointer after
    // it returns.
    if (FMethod)
        FMethod(FError.get());
}

// ---- faces

bool THxPipeReader::TryRead(THxReadResult& result) {
    bool mustWait = false;
    // No token is passed, as nothing will wait: when the side would have to, no read is opened and
    // the empty result is to be ignored.
    result = FPipe->StartRead(nullptr, mustWait);
    return !mustWait;
}

THxReadResult THxPipeReader::Read(int32_t timeoutMs, THxCancellationToken* token) {
    return FPipe->Read(timeoutMs, token);
}

THxReadResult THxPipeReader::GetResult() {
    // Collects the result once a continuation has run; it raises when the side still has to wait.
    return FPipe->GetResult(FPipe->FReaderSide, &THxPipe::FillReadResult);
}

void THxPipeReader::AdvanceTo(const THxSequencePosition& consumed) {
    FPipe->AdvanceTo(consumed, consumed);
}

void THxPipeReader::AdvanceTo(const THxSequencePosition& consumed, const THxSequencePosition& examined) {
    FPipe->AdvanceTo(consumed, examined);
}

void THxPipeReader::CancelPendingRead() {
    FPipe->Cancel(FPipe->FReaderSide);
}

void THxPipeReader::Complete(std::unique_ptr<Exception> error) {
    FPipe->Complete(FPipe->FReaderSide, std::move(error));
}

void THxPipeReader::SetReadContinuation(const TMethod& method) {
    FPipe->SetContinuation(FPipe->FReaderSide, method);
}

void THxPipeReader::OnWriterCompleted(const THxOnCompleted& callback) {
    // Callbacks cross over: the reader's face registers on the writer's side, because that is the
    // side whose Complete fires it.
    FPipe->OnCompleted(FPipe->FWriterSide, callback);
}

THxMemoryRef THxPipeWriter::GetMemory(int32_t sizeHint) {
    return FPipe->GetMemory(sizeHint);
}

void THxPipeWriter::Advance(int32_t count) {
    FPipe->Advance(count);
}

THxFlushResult THxPipeWriter::Flush(int32_t timeoutMs, THxCancellationToken* token) {
    return FPipe->Flush(timeoutMs, token);
}

THxFlushResult THxPipeWriter::Write(const THxMemoryRef& source, int32_t timeoutMs,
                                    THxCancellationToken* token) {
    return FPipe->Write(source, timeoutMs, token);
}

THxFlushResult THxPipeWriter::GetResult() {
    return FPipe->GetResult(FPipe->FWriterSide, &THxPipe::FillFlushResult);
}

void THxPipeWriter::CancelPendingFlush() {
    FPipe->Cancel(FPipe->FWriterSide);
}

void THxPipeWriter::Complete(std::unique_ptr<Exception> error) {
    FPipe->Complete(FPipe->FWriterSide, std::move(error));
}

void THxPipeWriter::SetFlushContinuation(const TMethod& method) {
    FPipe->SetContinuation(FPipe->FWriterSide, method);
}

void THxPipeWriter::OnReaderCompleted(const THxOnCompleted& callback) {
    FPipe->OnCompleted(FPipe->FReaderSide, callback);
}

// ---- THxPipe: life cycle

THxPipe::THxPipe(const THxPipeOptions& options)
    : FMinimumSegmentSize(options.MinimumSegmentSize),
      FPauseWriterThreshold(options.PauseWriterThreshold == -1 ? int64_t(64) * options.MinimumSegmentSize
                                                               : options.PauseWriterThreshold),
      FResumeWriterThreshold(options.ResumeWriterThreshold == -1 ? int64_t(16) * options.MinimumSegmentSize
                                                                 : options.ResumeWriterThreshold) {
    // A threshold of -1 is derived from the segment size: with 4096-byte segments the writer
    // pauses at 64 * 4096 = 262144 unexamined bytes and resumes below 16 * 4096 = 65536.
    FSegmentStack = std::make_unique<THxBufferSegmentStack>(16);
    FReaderSide.Event = CreateEvent(false);
    FWriterSide.Event = CreateEvent(true);
    // An empty pipe has nothing to read, so the reader starts out waiting while the writer may go
    // ahead; ResetState restores the same start.
    FReaderSide.State = {sAwaiting};
    FReader = std::make_unique<THxPipeReader>(this);
    FWriter = std::make_unique<THxPipeWriter>(this);
    // Bound once and kept, so that RegisterToken and GetResult give the token the same method to
    // add and to remove.
    FReaderSide.CancelMethod = TMethod::Bind<&THxPipeReader::CancelPendingRead>(FReader.get());
    FWriterSide.CancelMethod = TMethod::Bind<&THxPipeWriter::CancelPendingFlush>(FWriter.get());
}

THxPipe::~THxPipe() {
    DisposeBuffers();
    FReaderSide.Event->SetEvent();
    FWriterSide.Event->SetEvent();
}

void THxPipe::Reset() {
    TLockGuard guard(FLock);
    // FDisposed becomes true when both sides have completed and the chain is freed, so a pipe
    // still in use cannot be reset under its users.
    if (!FDisposed)
        throw InvalidOperationException(SReaderAndWriterHasToBeCompleted);
    FDisposed = false;
    ResetState();
}

void THxPipe::ResetState() {
    for (TSide* side : {&FReaderSide, &FWriterSide}) {
        side->Error.reset();
        side->Token = nullptr;
        side->Continuation = TMethod{};
    }
    FReaderSide.State = {sAwaiting};
    FReaderSide.Event->ResetEvent();
    FWriterSide.State.Clear();
    FWriterSide.Event->SetEvent();
    FOperations.Clear();
    FWriting.store(false, std::memory_order_release);
    FReadHeadIndex = 0;
    FReadTailIndex = 0;
    // -1 stands for no examined position yet; EnsureWriteHead makes it 0 with the first segment,
    // and AdvanceTo skips the examined count while it is negative.
    FLastExaminedIndex = -1;
    FUnflushedBytes = 0;
    FUnexaminedBytes = 0;
    FWritingHeadMemory = THxMemoryRef{};
    FWritingHeadBytesBuffered = 0;
}

// Hands every segment's block back and frees the segment objects, once, when both
// sides have completed (or the pipe goes).
void THxPipe::DisposeBuffers() {
    TLockGuard guard(FLock);
    if (FDisposed)
        return;
    FDisposed = true;
    std::vector<THxBufferSegment*> segments;
    // The segments are collected before the first one is deleted, since the walk reads each
    // segment's link.
    for (THxBufferSegment* s = FReadHead ? FReadHead : FReadTail; s; s = s->NextSegment())
        segments.push_back(s);
    // The tail and the writing head normally lie on the chain already; adding them just when
    // absent keeps a segment from being deleted twice.
    for (THxBufferSegment* s : {FReadTail, FWritingHead})
        if (s && std::find(segments.begin(), segments.end(), s) == segments.end())
            segments.push_back(s);
    for (THxBufferSegment* s : segments) {
        s->ResetMemory();
        delete s;
    }
    FReadHead = FReadTail = FWritingHead = nullptr;
    FWritingHeadMemory = THxMemoryRef{};
    FWritingHeadBytesBuffered = 0;
    FLastExaminedIndex = -1;
}

void THxPipe::ReleaseSegment(THxBufferSegment* segment) {
    // The block goes back first, so a stacked segment holds no memory and AllocateSegment has to
    // give it a new block.
    segment->ResetMemory();
    if (FSegmentStack->Count() < MaxStackedSegments)
        FSegmentStack->Push(std::unique_ptr<THxBufferSegment>(segment));
    else
        delete segment;
}

// ---- THxPipe: writer side

THxMemoryRef THxPipe::GetMemory(int32_t sizeHint) {
    // The writer's own open operation keeps the reader away from the writing head, so
    // the window is read without the lock while it still has room.
    if (sizeHint >= 0 && FWriting.load(std::memory_order_acquire) && FWritingHeadMemory.Count > 0 &&
        sizeHint <= FWritingHeadMemory.Count)
        return FWritingHeadMemory;
    TLockGuard guard(FLock);
    if (FWriterSide.State.Has(sComplited))
        throw InvalidOperationException(SWritingAfterCompleted);
    if (sizeHint < 0)
        throw ArgumentException("SizeHint");
    EnsureWriteHead(sizeHint);
    return FWritingHeadMemory;
}

void THxPipe::EnsureWriteHead(int32_t sizeHint) {
    // Set before the head is looked at: while this is true, AdvanceTo keeps a fully consumed last
    // segment instead of dropping it.
    FWriting.store(true, std::memory_order_release);
    if (!FWritingHead) {
        THxBufferSegment* segment = AllocateSegment(sizeHint);
        // With no writing head the chain is empty, so one segment becomes head, tail and writing
        // head together and absolute positions start again from 0.
        FReadHead = FReadTail = FWritingHead = segment;
        FReadHeadIndex = FReadTailIndex = 0;
        FLastExaminedIndex = 0;
    } else if (FWritingHeadMemory.Count == 0 || FWritingHeadMemory.Count < sizeHint) {
        // A hint of 0 accepts whatever room is left. With 100 bytes left and a hint of 500 a new
        // segment is linked and those 100 bytes stay unused.
        LinkNewWriteHead(sizeHint);
    }
}

THxBufferSegment* THxPipe::AllocateSegment(int32_t sizeHint) {
    THxMemoryPool* pool = MemoryPool();
    if (!pool)
        throw InvalidOperationException(HxConsts::SInternalError);
    std::unique_ptr<THxBufferSegment> segment;
    if (!FSegmentStack->TryPop(segment))
        segment = std::make_unique<THxBufferSegment>();
    // With a minimum of 4096, a hint of 0 asks for 4096 bytes and a hint of 10000 asks for 10000.
    segment->SetOwnedMemory(pool->Rent(std::max(sizeHint, FMinimumSegmentSize)));
    FWritingHeadMemory = segment->AvailableMemory();
    // From here the chain owns the segment through raw pointers, until ReleaseSegment or
    // DisposeBuffers takes it back.
    return segment.release();
}

// Closes the full writing head (its advanced bytes join its End, not yet committed)
// and links a fresh one behind it.
void THxPipe::LinkNewWriteHead(int32_t sizeHint) {
    if (FWritingHeadBytesBuffered > 0) {
        // FUnflushedBytes keeps counting these bytes and FReadTail stays where it is, so the
        // reader cannot reach them before the next Commit.
        FWritingHead->SetEnd(FWritingHead->End() + FWritingHeadBytesBuffered);
        FWritingHeadBytesBuffered = 0;
    }
    THxBufferSegment* segment = AllocateSegment(sizeHint);
    FWritingHead->SetNextSegment(segment);
    FWritingHead = segment;
}

void THxPipe::Advance(int32_t count) {
    TLockGuard guard(FLock);
    // The casts catch a negative count in the same test: -1 becomes 4294967295, which exceeds the
    // largest window.
    if (static_cast<uint32_t>(count) > static_cast<uint32_t>(FWritingHeadMemory.Count))
        throw ArgumentException("Count");
    AdvanceCore(count);
}

void THxPipe::AdvanceCore(int32_t count) {
    // The first counter spans all segments since the last commit, the second just the current one.
    // With 4096-byte windows, writing 5000 bytes leaves 5000 in the first and 904 in the second.
    FUnflushedBytes += count;
    FWritingHeadBytesBuffered += count;
    FWritingHeadMemory = THxMemoryRefHelper::Slice(FWritingHeadMemory, count);
}

// Publishes what was advanced since the last commit; false when there was nothing.
bool THxPipe::Commit() {
    // Ends the writer's operation even when there is nothing to publish. Memory obtained before a
    // flush must not be filled after it, because AdvanceTo may then release that segment; call
    // GetMemory again.
    FWriting.store(false, std::memory_order_release);
    if (FUnflushedBytes == 0 || !FWritingHead)
        return false;
    FWritingHead->SetEnd(FWritingHead->End() + FWritingHeadBytesBuffered);
    // Segments closed since the last commit lie between the old tail and this one, so moving the
    // tail publishes them together with the head's own bytes.
    FReadTail = FWritingHead;
    FReadTailIndex = FWritingHead->End();
    const int64_t old = FUnexaminedBytes;
    FUnexaminedBytes += FUnflushedBytes;
    // Pauses just on crossing the threshold: at a limit of 100, going from 60 to 110 pauses. A
    // threshold of 0 turns pausing off, and a completed reader does not cause a pause, as it would
    // examine nothing more.
    if (FPauseWriterThreshold > 0 && old < FPauseWriterThreshold &&
        FUnexaminedBytes >= FPauseWriterThreshold && !FReaderSide.State.Has(sComplited)) {
        FWriterSide.State.Include(sAwaiting);
        FWriterSide.Event->ResetEvent();
    }
    FUnflushedBytes = 0;
    FWritingHeadBytesBuffered = 0;
    // State and event change together under the lock. The reader's continuation is left to the
    // caller, because it must run outside the lock.
    FReaderSide.State.Exclude(sAwaiting);
    FReaderSide.Event->SetEvent();
    return true;
}

THxFlushResult THxPipe::StartFlush(THxCancellationToken* token, bool& mustWait, bool& committed) {
    TLockGuard guard(FLock);
    // Bytes are committed before the token is looked at, so a cancelled flush has still published
    // them; the flag lets the caller wake the reader even though an exception follows.
    committed = Commit();
    if (token)
        token->ThrowIfCancellationRequested();
    mustWait = FWriterSide.MustWait();
    if (!mustWait)
        return FillFlushResult();
    RegisterToken(FWriterSide, token);
    return THxFlushResult{};
}

THxFlushResult THxPipe::Flush(int32_t timeoutMs, THxCancellationToken* token) {
    bool mustWait = false, committed = false;
    THxFlushResult result;
    std::exception_ptr failure;
    try {
        result = StartFlush(token, mustWait, committed);
    } catch (...) {
        if (!committed)
            throw;
        // Held back until WaitFlush has scheduled the reader's continuation for the bytes already
        // published, then raised again.
        failure = std::current_exception();
    }
    return WaitFlush(timeoutMs, mustWait, committed, result, failure);
}

THxFlushResult THxPipe::Write(const THxMemoryRef& source, int32_t timeoutMs, THxCancellationToken* token) {
    bool mustWait = false, committed = false;
    THxFlushResult result;
    std::exception_ptr failure;
    try {
        // The guard covers the copy and the commit, so the reader cannot change the chain between
        // them. StartFlush locks FLock again inside it, so the lock has to be recursive.
        TLockGuard guard(FLock);
        if (FWriterSide.State.Has(sComplited))
            throw InvalidOperationException(SWritingAfterCompleted);
        if (source.Count < 0)
            throw ArgumentException("Count");
        EnsureWriteHead(0);
        THxMemoryRef rest = source;
        while (rest.Count > 0) {
            // The window is checked before each piece, so a source larger than one segment is
            // spread over as many as it needs, and n is above 0 in each round.
            if (FWritingHeadMemory.Count == 0)
                LinkNewWriteHead(0);
            const int32_t n = std::min(rest.Count, FWritingHeadMemory.Count);
            THxMemoryRefHelper::CopyTo(THxMemoryRefHelper::Slice(rest, 0, n), FWritingHeadMemory);
            rest = THxMemoryRefHelper::Slice(rest, n);
            AdvanceCore(n);
        }
        result = StartFlush(token, mustWait, committed);
    } catch (...) {
        if (!committed)
            throw;
        failure = std::current_exception();
    }
    return WaitFlush(timeoutMs, mustWait, committed, result, failure);
}

// The second half of a flush: wakes the reader's continuation for what was committed
// (also when the flush itself failed afterwards), then waits while paused.
THxFlushResult THxPipe::WaitFlush(int32_t timeoutMs, bool mustWait, bool committed, THxFlushResult result,
                                  std::exception_ptr failure) {
    if (committed)
        ScheduleContinuation(FReaderSide);
    if (failure)
        std::rethrow_exception(failure);
    if (!mustWait)
        return result;
    // On a timeout this raises, but the committed bytes remain in the pipe, so writing them again
    // would duplicate them.
    Wait(FWriterSide, timeoutMs, HxConsts::SWritingTimedOut);
    return GetResult(FWriterSide, &THxPipe::FillFlushResult);
}

THxFlushResult THxPipe::FillFlushResult() {
    THxFlushResult result;
    result.IsCanceled = ReportCanceled(FWriterSide);
    // A completed reader is reported through the result, or as its exception when it left one, so
    // a writer should look at this flag and stop.
    result.IsCompleted = FReaderSide.State.Has(sComplited);
    RaiseCompletionError(FReaderSide);
    return result;
}

// ---- THxPipe: reader side

THxReadResult THxPipe::StartRead(THxCancellationToken* token, bool& mustWait) {
    TLockGuard guard(FLock);
    if (FReaderSide.State.Has(sComplited))
        throw InvalidOperationException(SReadingAfterCompleted);
    if (token)
        token->ThrowIfCancellationRequested();
    // Decided under the same lock that Commit and Cancel take, so a wake-up cannot slip in between
    // this test and the token's registration.
    mustWait = FReaderSide.MustWait();
    if (!mustWait)
        return FillReadResult();
    RegisterToken(FReaderSide, token);
    return THxReadResult{};
}

THxReadResult THxPipe::Read(int32_t timeoutMs, THxCancellationToken* token) {
    bool mustWait = false;
    THxReadResult result = StartRead(token, mustWait);
    if (!mustWait)
        return result;
    Wait(FReaderSide, timeoutMs, HxConsts::SReadingTimedOut);
    // The event just says that something changed; the result is worked out afresh from the state
    // under the lock. A commit, a cancellation or the writer's completion may have caused the
    // wake-up.
    return GetResult(FReaderSide, &THxPipe::FillReadResult);
}

// A refused read changes nothing: the open-read check comes before anything is taken.
THxReadResult THxPipe::FillReadResult() {
    if (FOperations.Has(soReading))
        throw InvalidOperationException(SReadingIsInProgress);
    THxReadResult result;
    result.IsCanceled = ReportCanceled(FReaderSide);
    result.IsCompleted = FWriterSide.State.Has(sComplited);
    RaiseCompletionError(FWriterSide);
    // Without a read head the Buffer stays null, as when the read was cancelled or the writer
    // completed on an empty pipe; callers must check it.
    if (FReadHead)
        result.Buffer =
            std::make_unique<THxReadOnlySequence>(FReadHead, FReadHeadIndex, FReadTail, FReadTailIndex);
    // A cancelled read opens the weaker kind, which the check above does not refuse: the caller
    // may read again without AdvanceTo, or call it, as that accepts either kind.
    FOperations.Include(result.IsCanceled ? soTryReading : soReading);
    return result;
}

// Every check comes before the first change, so a refused AdvanceTo leaves the pipe
// and the open read as they were. The consumed position must lie on the live chain
// between the read head and the read tail: releasing up to a position elsewhere would
// free segments the pipe still uses.
void THxPipe::AdvanceTo(const THxSequencePosition& consumed, const THxSequencePosition& examined) {
    bool resumeWriter = false;
    {
        TLockGuard guard(FLock);
        if (FReaderSide.State.Has(sComplited))
            throw InvalidOperationException(SReadingAfterCompleted);
        // Examined may not lie before consumed, since consumed bytes count as looked at.
        if (consumed.Segment && examined.Segment &&
            THxBufferSegment::GetLength(consumed.Segment, consumed.Index, examined.Segment, examined.Index) <
                0)
            throw InvalidOperationException(SInvalidExaminedOrConsumedPosition);
        if (!FOperations.Has(soReading) && !FOperations.Has(soTryReading))
            throw InvalidOperationException(SNoReadingOperationToComplete);
        const bool countExamined = examined.Segment && FLastExaminedIndex >= 0;
        int64_t examinedBytes = 0;
        if (countExamined) {
            // With the last examined position at 100 and 80 bytes unexamined, examining up to 160
            // counts 60 and leaves 20; a position of 190 would be refused.
            examinedBytes = examined.Absolute() - FLastExaminedIndex;
            if (examinedBytes < 0 || examinedBytes > FUnexaminedBytes)
                throw InvalidOperationException(SInvalidExaminedPosition);
        }
        if (consumed.Segment) {
            if (!FReadHead)
                throw InvalidOperationException(SAdvanceToInvalidCursor);
            THxBufferSegment* s = FReadHead;
            // The walk ends at the read tail, so segments the writer has linked but not committed
            // are not reached.
            while (s && s != consumed.Segment && s != FReadTail)
                s = s->NextSegment();
            // The tail segment's End can already include uncommitted bytes after LinkNewWriteHead,
            // so its limit is FReadTailIndex rather than End.
            if (s == consumed.Segment && s == FReadTail && consumed.Index > FReadTailIndex)
                throw ArgumentException(SPositionOutOfRange);
            if (s != consumed.Segment || consumed.Index < 0 || consumed.Index > s->End() ||
                (s == FReadHead && consumed.Index < FReadHeadIndex))
                throw InvalidOperationException(SAdvanceToInvalidCursor);
        }

        // Worked out now, because the release step below may move FReadTail and FReadTailIndex.
        const bool examinedAll = examined.Segment == FReadTail && examined.Index == FReadTailIndex;
        if (countExamined) {
            const int64_t old = FUnexaminedBytes;
            FUnexaminedBytes -= examinedBytes;
            FLastExaminedIndex = examined.Absolute();
            // Resumes just on crossing downwards: at a threshold of 65536, going from 70000 to
            // 60000 frees the writer. Examining is what counts here, so bytes left unconsumed do
            // not hold the writer back.
            if (old >= FResumeWriterThreshold && FUnexaminedBytes < FResumeWriterThreshold) {
                FWriterSide.State.Exclude(sAwaiting);
                FWriterSide.Event->SetEvent();
                resumeWriter = true;
            }
        }

        THxBufferSegment* releaseFrom = nullptr;
        THxBufferSegment* releaseTo = nullptr;
        if (consumed.Segment) {
            releaseFrom = FReadHead;
            releaseTo = consumed.Segment;
            bool skipConsumed = false;
            if (consumed.Index != releaseTo->End()) {
                // Part of the segment is still unread: it becomes the read head and just the
                // segments before it are released.
                FReadHead = consumed.Segment;
                FReadHeadIndex = consumed.Index;
            } else if (releaseTo != FWritingHead) {
                // The segment is used up and the writer has moved on to a later one, so it can be
                // released as well.
                skipConsumed = true;
            } else if (FWritingHeadBytesBuffered > 0) {
                // The writer has advanced over bytes here that are not committed yet; releasing
                // the segment would lose them.
                FReadHead = consumed.Segment;
                FReadHeadIndex = consumed.Index;
            } else if (!FWriting.load(std::memory_order_acquire)) {
                // No writer operation is open, so the last segment goes too. Clearing the window
                // makes the next GetMemory start a new chain.
                FWritingHead = nullptr;
                FWritingHeadMemory = THxMemoryRef{};
                skipConsumed = true;
            } else {
                // The writer holds memory in the last segment: keep it, and restart the
                // absolute positions from it, now that the reader has caught up.
                FLastExaminedIndex = FReadTailIndex;
                FWritingHead->SetRunningIndex(0);
                FReadHead = consumed.Segment;
                FReadHeadIndex = consumed.Index;
            }
            if (skipConsumed) {
                // The link is read before anything is released. It is null when this was the last
                // segment, and the chain is then empty.
                THxBufferSegment* next = releaseTo->NextSegment();
                if (FReadTail == releaseTo) {
                    FReadTail = next;
                    FReadTailIndex = 0;
                }
                FReadHead = next;
                FReadHeadIndex = 0;
                // The release loop stops before releaseTo, so moving it one on takes in the
                // consumed segment itself.
                releaseTo = next;
            }
        }

        // A reader that has examined everything waits for new bytes even if it consumed none: with
        // 10 bytes of an incomplete message, consumed at 0 and examined at 10, the next read waits
        // for a commit. After the writer has completed no more would come, so the reader is not
        // made to wait.
        if (examinedAll && !FWriterSide.State.Has(sComplited)) {
            FReaderSide.State.Include(sAwaiting);
            FReaderSide.Event->ResetEvent();
        }
        for (THxBufferSegment* s = releaseFrom; s && s != releaseTo;) {
            // Fetched first, because ReleaseSegment may delete the segment.
            THxBufferSegment* next = s->NextSegment();
            ReleaseSegment(s);
            s = next;
        }
        FOperations.Exclude(soReading);
        FOperations.Exclude(soTryReading);
    }
    // Done after the inner block has given up the lock, as a direct continuation may call back
    // into the pipe.
    if (resumeWriter)
        ScheduleContinuation(FWriterSide);
}

// ---- THxPipe: either side

void THxPipe::RegisterToken(TSide& side, THxCancellationToken* token) {
    if (!token)
        return;
    // Remembered so that GetResult can unregister it and tell whether the token caused the
    // wake-up.
    side.Token = token;
    token->Register(side.CancelMethod);
}

void THxPipe::Wait(TSide& side, int32_t timeoutMs, const char* timedOut) {
    if (side.Event->WaitFor(WaitSpan(timeoutMs)) == wrTimeout)
        throw OperationCanceledException(FormatArgs, timedOut, timeoutMs);
}

// The result of a read or flush that had to wait. An exception the other side
// completed with has left the pipe already, so it wins over the token's; when the
// token's exception replaces a read result, the read that result opened is closed
// again and its bytes stay in the pipe.
template <class TResult> TResult THxPipe::GetResult(TSide& side, TResult (THxPipe::*fill)()) {
    THxCancellationToken* token = nullptr;
    TResult result;
    std::exception_ptr failure;
    {
        TLockGuard guard(FLock);
        // Also refuses a call made before the side is ready, such as GetResult straight after a
        // TryRead that returned false.
        if (side.MustWait())
            throw InvalidOperationException(SGetResultBeforeCompleted);
        token = side.Token;
        side.Token = nullptr;
        // The exception is caught so that the token is unregistered before it leaves; the
        // unregistering itself is done outside the lock.
        try {
            result = (this->*fill)();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (token)
        token->Unregister(side.CancelMethod);
    if (failure)
        std::rethrow_exception(failure);
    // Reached when the fill succeeded: a cancelled token then raises instead of returning a result
    // marked as cancelled.
    if (token && token->IsCancellationRequested()) {
        if (&side == &FReaderSide) {
            TLockGuard guard(FLock);
            FOperations.Exclude(soReading);
            FOperations.Exclude(soTryReading);
        }
        token->ThrowIfCancellationRequested();
    }
    return result;
}

// Reporting a cancellation re-arms the side's event from its real state, so a later
// wait waits instead of waking at once into a side that still must wait.
bool THxPipe::ReportCanceled(TSide& side) {
    if (!side.State.Has(sCanceled))
        return false;
    side.State.Exclude(sCanceled);
    if (side.State.Has(sAwaiting))
        side.Event->ResetEvent();
    return true;
}

// Raises, once, what a completed side completed with.
void THxPipe::RaiseCompletionError(TSide& completed) {
    if (completed.State.Has(sComplited) && completed.Error) {
        // Once taken out, the error is gone from the side: the read that meets it raises, and a
        // later one just reports IsCompleted.
        const std::unique_ptr<Exception> error = std::move(completed.Error);
        error->Raise();
    }
}

void THxPipe::Cancel(TSide& side) {
    {
        TLockGuard guard(FLock);
        // The flag stays until ReportCanceled hands it out, so one cancellation marks one result.
        side.State.Include(sCanceled);
        side.Event->SetEvent();
    }
    ScheduleContinuation(side);
}

// A completing writer publishes what it advanced; a completing reader ends its read.
// A completion callback takes the exception out under the lock, so the other side
// can neither raise it too nor free it under the callback.
void THxPipe::Complete(TSide& side, std::unique_ptr<Exception> error) {
    TSide& other = Other(side);
    bool dispose = false;
    THxOnCompleted callback;
    std::unique_ptr<Exception> callbackError;
    {
        TLockGuard guard(FLock);
        if (&side == &FWriterSide) {
            Commit();
        } else if (FOperations.Has(soReading)) {
            FOperations.Exclude(soReading);
            FOperations.Exclude(soTryReading);
        }
        side.Error = std::move(error);
        side.State.Include(sComplited);
        // A side cannot go on waiting for a partner that has finished: a paused writer is let go,
        // and a waiting reader wakes to see the completion.
        other.State.Exclude(sAwaiting);
        other.Event->SetEvent();
        // Whichever side completes second frees the chain, so a reader can still drain what a
        // completed writer left behind.
        dispose = other.State.Has(sComplited);
        callback = side.CompletedCallback;
        // Taken out along with the error, so a repeated Complete does not call it again.
        side.CompletedCallback = THxOnCompleted{};
        if (callback)
            callbackError = std::move(side.Error);
    }
    if (dispose)
        DisposeBuffers();
    if (callback)
        InvokeCompletionCallback(callback, std::move(callbackError));
    ScheduleContinuation(other);
}

void THxPipe::SetContinuation(TSide& side, const TMethod& method) {
    {
        TLockGuard guard(FLock);
        // Test and store happen under one lock, so a commit cannot fall between them and leave the
        // method waiting unnoticed. There is one slot: a later method replaces an earlier one.
        // When the side is ready, the method runs at once.
        if (side.MustWait()) {
            side.Continuation = method;
            return;
        }
    }
    InvokeMethod(method);
}

void THxPipe::OnCompleted(TSide& side, const THxOnCompleted& callback) {
    if (!callback)
        throw ArgumentException("Event");
    {
        TLockGuard guard(FLock);
        if (!side.State.Has(sComplited)) {
            side.CompletedCallback = callback;
            return;
        }
    }
    // Registered too late to receive the exception: an error still held by the side stays there
    // for the other side's next read or flush to raise.
    InvokeCompletionCallback(callback, nullptr);
}

void THxPipe::ScheduleContinuation(TSide& side) {
    TMethod method;
    {
        TLockGuard guard(FLock);
        method = side.Continuation;
        // Emptied under the lock before the call, so a continuation runs once and has to be set
        // again for the next wait, which it may do itself.
        side.Continuation = TMethod{};
    }
    InvokeMethod(method);
}

void THxPipe::InvokeMethod(const TMethod& method) {
    if (!method)
        return;
    const THxEventCallMode mode = CallMode();
    if (mode == ecDirectly) {
        method();
        return;
    }
    // The asynchronous mode needs the event processor running before the event is queued; the
    // other queued modes skip this.
    if (mode == ecAsynchronous)
        InitAsyncEventProcessor();
    THxAsyncEvent::Notify(std::make_unique<THxExecMethodAsyncEvent>(this, method), mode);
}

// The exception is the pipe's own, taken out of it: a direct call lends it to the
// callback, an event carries it (whole, class and all) and frees it after the run.
void THxPipe::InvokeCompletionCallback(const THxOnCompleted& callback, std::unique_ptr<Exception> error) {
    const THxEventCallMode mode = CallMode();
    if (mode == ecDirectly) {
        callback(error.get());
        return;
    }
    if (mode == ecAsynchronous)
        InitAsyncEventProcessor();
    THxAsyncEvent::Notify(std::make_unique<THxExecWithExceptionAsyncEvent>(this, callback, std::move(error)),
                          mode);
}

// ---- THxPipeWriterStream

THxPipeWriterStream::THxPipeWriterStream(THxPipeWriter* writer) : FWriter(writer) {
    if (!writer)
        throw ArgumentException("PipeWriter");
}

int32_t THxPipeWriterStream::Read(void* buffer, int32_t count) {
    (void)buffer;
    (void)count;
    // Bytes are taken out through the pipe's reader, so the stream refuses to read.
    throw Exception(SStreamIsWriteOnly);
}

int32_t THxPipeWriterStream::Write(const void* buffer, int32_t count) {
    int32_t done = 0;
    while (count > 0) {
        // A hint of 0 gives at least the room left in the current segment, or a new segment when
        // that is full, so a large buffer goes over in pieces. Nothing is flushed here: the reader
        // sees the bytes after the writer's next Flush or Complete.
        const THxMemoryRef memory = FWriter->GetMemory(0);
        const int32_t n = std::min(count, memory.Count);
        THxMemoryRefHelper::CopyTo(static_cast<const uint8_t*>(buffer) + done, n, memory);
        FWriter->Advance(n);
        done += n;
        count -= n;
    }
    return done;
}

int64_t THxPipeWriterStream::Seek(int64_t offset, TSeekOrigin origin) {
    (void)offset;
    (void)origin;
    return 0;
}

// ---- THxDuplexPipe

THxDuplexPipe::THxDuplexPipe(std::shared_ptr<THxPipe> pipe, THxPipeReader* input, THxPipeWriter* output,
                             std::shared_ptr<THxPipe> outputPipe)
    : FPipe(std::move(pipe)), FOutputPipe(std::move(outputPipe)), FInput(input), FOutput(output) {}

THxDuplexPipePair THxDuplexPipe::CreateConnectionPair(const THxPipeOptions& options) {
    auto first = std::make_shared<THxPipe>(options);
    auto second = std::make_shared<THxPipe>(options);
    THxDuplexPipePair pair;
    // The ends are crossed: what Application writes into the first pipe Transport reads, and the
    // reverse for the second. Each end holds both pipes, so its raw reader and writer pointers
    // stay valid after the other end is gone.
    pair.Transport = std::make_unique<THxDuplexPipe>(first, first->Reader(), second->Writer(), second);
    pair.Application = std::make_unique<THxDuplexPipe>(second, second->Reader(), first->Writer(), first);
    return pair;
}

} // namespace tessaly
