// The background packet reader: one thread per connection that completes a reply,
// one packet per pass, while the caller parses what has arrived.

#include "runtime/RtlFormat.h"
#include "tds/TdsConsts.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

using namespace TdsConsts;

// ---- TTDSReadThread

std::atomic<int32_t> TTDSReadThread::FRunning{0};

TTDSReadThread::TTDSReadThread(std::shared_ptr<TTDSReaderState> state)
    : TThread(ReadThreadStackSize), FState(std::move(state)) {}

TTDSReadThread::~TTDSReadThread() {
    // The reader frees the thread only once it has ended; this wakes one that never
    // started its body, before the events go.
    Terminate();
    WaitFor(INFINITE);
}

void TTDSReadThread::StartWork(TTDSReadMemoryStream* stream) {
    FStream.store(stream, std::memory_order_release);
    FWorkEvent.SetEvent();
}

void TTDSReadThread::StopWork() {
    FWorkEvent.ResetEvent();
    FStream.store(nullptr, std::memory_order_release);
}

void TTDSReadThread::CheckError() {
    if (!FSavedError)
        return;
    std::unique_ptr<Exception> error = std::move(FSavedError);
    error->Raise();
}

void TTDSReadThread::Execute() {
    FRunning.fetch_add(1, std::memory_order_acq_rel);
    struct TLeave {
        ~TLeave() { FRunning.fetch_sub(1, std::memory_order_acq_rel); }
    } leave;
    for (;;) {
        // Terminate sets the event too, so this wait always ends.
        FWorkEvent.WaitFor(INFINITE);
        TLockGuard guard(FState->Lock);
        if (Terminated()) {
            FState->PassDone.SetEvent();
            return;
        }
        bool done = true;
        if (TTDSReadMemoryStream* stream = Stream()) {
            try {
                done = stream->LoadPacket();
            } catch (...) {
                // Raised in the reading thread by its next ReadNext; a newer failure
                // replaces one nobody has seen.
                FSavedError = CaptureCurrentException();
                done = true;
            }
        }
        if (done)
            StopWork();
        FState->PassDone.SetEvent();
    }
}

// ---- TTDSReader

TTDSReader::TTDSReader() : FState(std::make_shared<TTDSReaderState>()) {}

TTDSReader::~TTDSReader() {
    if (!FThread)
        return;
    FThread->Terminate();
    FState->PassDone.SetEvent();
    if (FThread->WaitFor(StopWaitMs)) {
        FThread.reset();
        return;
    }
    // A pass still blocked past the bound (its transport should have been closed
    // first): the thread shares the lock and event it uses and sees the termination
    // before any further pass, so it is left to end on its own.
    (void)FThread.release();
}

bool TTDSReader::Busy() {
    return FThread != nullptr && !FThread->IsIdle();
}

bool TTDSReader::ReadsInto(TTDSReadMemoryStream* stream) {
    return FThread != nullptr && !FThread->IsIdle() && FThread->Stream() == stream;
}

void TTDSReader::StartReading(TTDSReadMemoryStream* stream) {
    TLockGuard guard(FState->Lock);
    if (!FThread) {
        auto thread = std::make_unique<TTDSReadThread>(FState);
        thread->Start();
        FThread = std::move(thread);
    }
    FThread->StartWork(stream);
    FState->PassDone.ResetEvent();
}

void TTDSReader::StopReading() {
    TLockGuard guard(FState->Lock);
    if (FThread)
        FThread->StopWork();
    FState->PassDone.SetEvent();
}

void TTDSReader::StopReading(TTDSReadMemoryStream* stream) {
    if (!FThread)
        return;
    TLockGuard guard(FState->Lock);
    if (FThread->Stream() == stream)
        FThread->StopWork();
    FState->PassDone.SetEvent();
}

void TTDSReader::CheckThreadError() {
    TLockGuard guard(FState->Lock);
    if (FThread)
        FThread->CheckError();
}

void TTDSReader::WaitForPass(int32_t waitSeconds) {
    if (FPassWaitLimitMs >= 0) {
        if (FState->PassDone.WaitFor(
                static_cast<uint32_t>(std::min<int64_t>(FPassWaitLimitMs, INFINITE - 1))) != wrSignaled &&
            Busy())
            throw ETDSProtocolError(FormatArgs, SReaderNoPacket, FPassWaitLimitMs / 1000);
        return;
    }
    if (waitSeconds <= 0) {
        // No receive time-out: the thread's receive ends when data comes or the peer
        // is found gone (keepalive); the caller looks again after each slice.
        FState->PassDone.WaitFor(PassWaitSliceMs);
        return;
    }
    const uint64_t waitMs = uint64_t(waitSeconds) * 1000 + PassWaitMarginMs;
    if (FState->PassDone.WaitFor(static_cast<uint32_t>(std::min<uint64_t>(waitMs, INFINITE - 1))) ==
        wrSignaled)
        return;
    if (Busy())
        throw ETDSProtocolError(FormatArgs, SReaderNoPacket, int64_t(waitMs / 1000));
}

void TTDSReader::ReadNext(TTDSReadMemoryStream* stream, int32_t waitSeconds) {
    if (!FState->Lock.TryEnter()) {
        // The thread is in a pass: its packet is the progress the caller waits for.
        WaitForPass(waitSeconds);
        return;
    }
    {
        std::lock_guard<TCriticalSection> guard(FState->Lock, std::adopt_lock);
        if (FThread)
            FThread->CheckError();
        if (!FThread || FThread->IsIdle()) {
            stream->LoadPacket();
            return;
        }
    }
    // Between two passes of a busy thread.
    WaitForPass(waitSeconds);
}

void TTDSReader::TakeWorkFrom(TTDSReadMemoryStream*) {
    if (FThread) {
        // A failure the thread met belongs to this reply: raise it rather than read on.
        FThread->CheckError();
        if (!FThread->IsIdle())
            FThread->StopWork();
    }
}

void TTDSReader::ReadToEnd(TTDSReadMemoryStream* stream) {
    TLockGuard guard(FState->Lock);
    TakeWorkFrom(stream);
    while (!stream->LoadPacket()) {
    }
}

void TTDSReader::SkipToEnd(TTDSReadMemoryStream* stream) {
    TLockGuard guard(FState->Lock);
    TakeWorkFrom(stream);
    while (!stream->DiscardPacket()) {
    }
}

void TTDSReader::FinishReading() {
    TLockGuard guard(FState->Lock);
    if (!FThread || FThread->IsIdle())
        return;
    TTDSReadMemoryStream* stream = FThread->Stream();
    FThread->StopWork();
    if (stream != nullptr) {
        while (!stream->LoadPacket()) {
        }
    }
}

} // namespace tessaly
