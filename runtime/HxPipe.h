#pragma once
// A one-way byte pipe between one writer and one reader over pooled segments.
//
// The writer asks for writable memory (GetMemory), fills it, counts what it wrote
// (Advance) and publishes it (Flush). The reader takes everything published so far as
// one read-only sequence (TryRead, Read), then says how far it consumed (those
// segments go back to the pool) and how far it examined (it is not woken again until
// more than that is there) with AdvanceTo. Either side completes, with or without an
// exception, and the other side sees it in its next result. With a pause threshold,
// a flush waits while too many published bytes are unexamined and resumes once the
// reader has examined enough of them.
//
// Threads: one reader thread and one writer thread may use a pipe at once. Every
// state change happens under the pipe's lock; waits, continuations and completion
// callbacks run outside it, so a callback may call the pipe again. The writer fills
// GetMemory's window without the lock: the reader never drops the writing head while
// the writer holds memory in it. Lock order: the pipe's lock, then the pool's.
// A pipe must not be destroyed while a thread waits on it or uses one of its faces.
//
// Time-outs are milliseconds on the monotonic clock; -1 (any negative value) waits
// without limit.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "runtime/CLRClasses.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxPipeMemory.h"
#include "runtime/HxPipeSequence.h"
#include "runtime/HxThread.h"
#include "runtime/QvFunctions.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

struct THxPipeOptions {
    int32_t MinimumSegmentSize = 4096;
    // Unexamined bytes at which a flush pauses the writer; 0 or less never pauses, -1
    // stands for 64 times the minimum segment size.
    int64_t PauseWriterThreshold = -1;
    // Unexamined bytes below which a paused writer resumes; -1 stands for 16 times the
    // minimum segment size.
    int64_t ResumeWriterThreshold = -1;
};

struct THxFlushResult {
    bool IsCanceled = false;
    bool IsCompleted = false; // the reader has completed
};

// Buffer views the data not yet consumed; it belongs to the receiver of the result,
// who keeps it until the matching AdvanceTo. Null when the pipe holds no segment.
struct THxReadResult {
    bool IsCanceled = false;
    bool IsCompleted = false; // the writer has completed
    std::unique_ptr<THxReadOnlySequence> Buffer;
};

enum THxPipeState : uint8_t { sAwaiting, sCanceled, sComplited };
using THxPipeStates = TEnumSet<THxPipeState, 8>;

enum THxPipeStateOperation : uint8_t { soReading, soTryReading, soWriting };
using THxPipeStateOperations = TEnumSet<THxPipeStateOperation, 8>;

// A completion callback: gets the exception the other side completed with, or null.
using THxOnCompleted = TMethodOf<Exception*>;
using TNotifyWithExceptionEvent = THxOnCompleted;

class THxPipe;
struct THxDuplexPipePair;

// Carries a continuation to the asynchronous event machinery.
class THxExecMethodAsyncEvent : public THxAsyncEvent {
    TESSALY_CLASS(THxExecMethodAsyncEvent, THxAsyncEvent)
public:
    THxExecMethodAsyncEvent(THxPipe* owner, const TMethod& method) : FOwner(owner), FMethod(method) {}
    THxPipe* Owner() const { return FOwner; }

protected:
    void Execute() override;

private:
    THxPipe* FOwner;
    TMethod FMethod;
};

// Carries a completion callback and its own copy of the exception, which it frees.
class THxExecWithExceptionAsyncEvent : public THxAsyncEvent {
    TESSALY_CLASS(THxExecWithExceptionAsyncEvent, THxAsyncEvent)
public:
    THxExecWithExceptionAsyncEvent(THxPipe* owner, const TNotifyWithExceptionEvent& method,
                                   std::unique_ptr<Exception> error)
        : FOwner(owner), FMethod(method), FError(std::move(error)) {}
    THxPipe* Owner() const { return FOwner; }

protected:
    void Execute() override;

private:
    THxPipe* FOwner;
    TNotifyWithExceptionEvent FMethod;
    std::unique_ptr<Exception> FError;
};

class THxPipeReader : public TObject {
    TESSALY_CLASS(THxPipeReader, TObject)
public:
    explicit THxPipeReader(THxPipe* pipe) : FPipe(pipe) {}

    // True with a result when the reader need not wait; false and an empty result
    // otherwise.
    bool TryRead(THxReadResult& result);
    // Waits up to timeoutMs for data, a completion or a cancellation; a time-out raises
    // OperationCanceledException "The reading timed out after %d milliseconds".
    THxReadResult Read(int32_t timeoutMs = -1, THxCancellationToken* token = nullptr);
    // The result of a read that had to wait.
    THxReadResult GetResult();
    void AdvanceTo(const THxSequencePosition& consumed);
    void AdvanceTo(const THxSequencePosition& consumed, const THxSequencePosition& examined);
    // Makes the pending (or next) read return with IsCanceled.
    void CancelPendingRead();
    // Completes the reader side; the pipe owns the exception.
    void Complete(std::unique_ptr<Exception> error = nullptr);
    // Runs the method once the reader need not wait (at once when it need not now).
    void SetReadContinuation(const TMethod& method);
    // Runs the callback when the writer completes (at once, with null, when it has).
    void OnWriterCompleted(const THxOnCompleted& callback);

private:
    THxPipe* FPipe;
};

class THxPipeWriter : public TObject {
    TESSALY_CLASS(THxPipeWriter, TObject)
public:
    explicit THxPipeWriter(THxPipe* pipe) : FPipe(pipe) {}

    // Writable memory of at least sizeHint bytes (at least one for 0).
    THxMemoryRef GetMemory(int32_t sizeHint = 0);
    // Marks count bytes of that memory as written.
    void Advance(int32_t count);
    // Publishes what was advanced; waits while the writer is paused. A time-out raises
    // OperationCanceledException "The writing timed out after %d milliseconds".
    THxFlushResult Flush(int32_t timeoutMs = -1, THxCancellationToken* token = nullptr);
    // Copies the bytes in, then flushes as Flush does.
    THxFlushResult Write(const THxMemoryRef& source, int32_t timeoutMs = -1,
                         THxCancellationToken* token = nullptr);
    // The result of a flush that had to wait.
    THxFlushResult GetResult();
    void CancelPendingFlush();
    void Complete(std::unique_ptr<Exception> error = nullptr);
    void SetFlushContinuation(const TMethod& method);
    void OnReaderCompleted(const THxOnCompleted& callback);

private:
    THxPipe* FPipe;
};

class THxPipe : public TObject {
    TESSALY_CLASS(THxPipe, TObject)
public:
    explicit THxPipe(const THxPipeOptions& options = THxPipeOptions{});
    ~THxPipe() override;
    THxPipe(const THxPipe&) = delete;
    THxPipe& operator=(const THxPipe&) = delete;

    // Makes a pipe whose both sides completed usable again, as new.
    void Reset();

    THxPipeReader* Reader() const { return FReader.get(); }
    THxPipeWriter* Writer() const { return FWriter.get(); }

    // How continuations and completion callbacks run: ecDirectly (the default) on the
    // thread that caused them; the other modes through THxAsyncEvent::Notify.
    THxEventCallMode CallMode() const { return FCallMode.load(std::memory_order_acquire); }
    void SetCallMode(THxEventCallMode mode) { FCallMode.store(mode, std::memory_order_release); }

    int32_t MinimumSegmentSize() const { return FMinimumSegmentSize; }
    int64_t PauseWriterThreshold() const { return FPauseWriterThreshold; }
    int64_t ResumeWriterThreshold() const { return FResumeWriterThreshold; }

private:
    friend class THxPipeReader;
    friend class THxPipeWriter;

    // What the reader and the writer each have; one set of rules serves both.
    struct TSide {
        THxPipeStates State;
        // Manual reset; signalled while the side need not wait.
        std::unique_ptr<TEvent> Event;
        // Run once when the side stops waiting.
        TMethod Continuation;
        // Registered by the other side; run when this side completes.
        THxOnCompleted CompletedCallback;
        // What this side completed with; the other side's next result raises it.
        std::unique_ptr<Exception> Error;
        // The token of a waiting read or flush (not owned) and what is registered on it.
        THxCancellationToken* Token = nullptr;
        TMethod CancelMethod;

        bool MustWait() const { return State.Has(sAwaiting) && !State.Has(sCanceled); }
    };

    // Writer side.
    THxMemoryRef GetMemory(int32_t sizeHint);
    void EnsureWriteHead(int32_t sizeHint);
    THxBufferSegment* AllocateSegment(int32_t sizeHint);
    void LinkNewWriteHead(int32_t sizeHint);
    void Advance(int32_t count);
    void AdvanceCore(int32_t count);
    bool Commit();
    THxFlushResult StartFlush(THxCancellationToken* token, bool& mustWait, bool& committed);
    THxFlushResult Flush(int32_t timeoutMs, THxCancellationToken* token);
    THxFlushResult Write(const THxMemoryRef& source, int32_t timeoutMs, THxCancellationToken* token);
    THxFlushResult WaitFlush(int32_t timeoutMs, bool mustWait, bool committed, THxFlushResult result,
                             std::exception_ptr failure);
    THxFlushResult FillFlushResult();

    // Reader side.
    THxReadResult StartRead(THxCancellationToken* token, bool& mustWait);
    THxReadResult Read(int32_t timeoutMs, THxCancellationToken* token);
    THxReadResult FillReadResult();
    void AdvanceTo(const THxSequencePosition& consumed, const THxSequencePosition& examined);

    // Either side.
    TSide& Other(const TSide& side) { return &side == &FReaderSide ? FWriterSide : FReaderSide; }
    void RegisterToken(TSide& side, THxCancellationToken* token);
    void Wait(TSide& side, int32_t timeoutMs, const char* timedOut);
    template <class TResult> TResult GetResult(TSide& side, TResult (THxPipe::*fill)());
    bool ReportCanceled(TSide& side);
    void RaiseCompletionError(TSide& completed);
    void Cancel(TSide& side);
    void Complete(TSide& side, std::unique_ptr<Exception> error);
    void SetContinuation(TSide& side, const TMethod& method);
    void OnCompleted(TSide& side, const THxOnCompleted& callback);
    void ScheduleContinuation(TSide& side);
    void InvokeMethod(const TMethod& method);
    void InvokeCompletionCallback(const THxOnCompleted& callback, std::unique_ptr<Exception> error);

    void ReleaseSegment(THxBufferSegment* segment);
    void DisposeBuffers();
    void ResetState();

    std::atomic<THxEventCallMode> FCallMode{ecDirectly};
    bool FDisposed = false;
    mutable TCriticalSection FLock;
    int32_t FMinimumSegmentSize;
    int64_t FPauseWriterThreshold;
    int64_t FResumeWriterThreshold;
    TSide FReaderSide;
    TSide FWriterSide;
    // soReading and soTryReading; the writer's own operation is FWriting, which the
    // writer reads without the lock.
    THxPipeStateOperations FOperations;
    std::atomic<bool> FWriting{false};
    std::unique_ptr<THxPipeReader> FReader;
    std::unique_ptr<THxPipeWriter> FWriter;
    int64_t FUnexaminedBytes = 0;
    int64_t FUnflushedBytes = 0;
    int64_t FLastExaminedIndex = -1;
    std::unique_ptr<THxBufferSegmentStack> FSegmentStack;
    // The live chain runs from the read head through the read tail to the writing
    // head; the pipe owns its segments.
    THxBufferSegment* FReadHead = nullptr;
    int32_t FReadHeadIndex = 0;
    THxBufferSegment* FReadTail = nullptr;
    int32_t FReadTailIndex = 0;
    THxBufferSegment* FWritingHead = nullptr;
    THxMemoryRef FWritingHeadMemory;
    int32_t FWritingHeadBytesBuffered = 0;
};

// A write-only stream into a pipe writer it does not own. It never flushes: its user
// flushes when a message is complete.
class THxPipeWriterStream : public TStream {
    TESSALY_CLASS(THxPipeWriterStream, TStream)
public:
    // Raises ArgumentException "PipeWriter" for a null writer.
    explicit THxPipeWriterStream(THxPipeWriter* writer);

    // Always raises "The stream is write-only".
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    using TStream::Read;
    using TStream::Seek;
    using TStream::Write;

protected:
    int64_t GetSize() override { return 0; }

private:
    THxPipeWriter* FWriter;
};

// The reading face of one pipe with the writing face of another. The two duplex pipes
// of a connection pair share both pipes: whichever is freed last frees them, so
// neither is left writing into a freed pipe.
class THxDuplexPipe : public TObject {
    TESSALY_CLASS(THxDuplexPipe, TObject)
public:
    // Keeps the pipe (shared) and the two faces; outputPipe, when given, keeps the pipe
    // behind output alive as long as this object.
    THxDuplexPipe(std::shared_ptr<THxPipe> pipe, THxPipeReader* input, THxPipeWriter* output,
                  std::shared_ptr<THxPipe> outputPipe = nullptr);

    THxPipe* Pipe() const { return FPipe.get(); }
    THxPipeReader* Input() const { return FInput; }
    THxPipeWriter* Output() const { return FOutput; }

    // What Transport writes Application reads, and the other way round.
    static THxDuplexPipePair CreateConnectionPair(const THxPipeOptions& options);

private:
    std::shared_ptr<THxPipe> FPipe;
    std::shared_ptr<THxPipe> FOutputPipe;
    THxPipeReader* FInput;
    THxPipeWriter* FOutput;
};

struct THxDuplexPipePair {
    std::unique_ptr<THxDuplexPipe> Transport;
    std::unique_ptr<THxDuplexPipe> Application;
};

} // namespace tessaly
