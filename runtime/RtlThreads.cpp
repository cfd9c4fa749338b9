#include "runtime/RtlThreads.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>

namespace tessaly {

namespace RtlThreadsConsts {
constexpr const char* SThreadCreateError = "Thread creation error: %s";
constexpr const char* SThreadStartError = "Cannot call Start on a running or terminated thread";
constexpr const char* SThreadWaitForSelf = "Cannot call WaitFor on the current thread";
} // namespace RtlThreadsConsts

using namespace RtlThreadsConsts;

namespace {
std::atomic<uint64_t> GMainThreadID{0};
} // namespace

uint64_t GetMonotonicTickCount64() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t MainThreadID() {
    return GMainThreadID.load(std::memory_order_acquire);
}
void SetMainThreadID(uint64_t id) {
    GMainThreadID.store(id, std::memory_order_release);
}

// ---- TEvent

void TEvent::SetEvent() {
    // Notify while holding the lock: a waiter that wakes on its own (time-out,
    // spurious wake) and sees the flag may free the event at once, and a notify made
    // after the unlock would then touch a destroyed condition variable.
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = true;
    if (FManualReset)
        FCond.notify_all();
    else
        FCond.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = false;
}

bool TEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FSignaled;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    const auto ready = [this] { return FSignaled; };
    if (timeoutMs == INFINITE) {
        FCond.wait(lock, ready);
    } else if (!FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return wrTimeout;
    }
    if (!FManualReset)
        FSignaled = false;
    return wrSignaled;
}

// ---- TThread

TThread::TThread(size_t stackSize) : FStackSize(stackSize) {}

TThread::~TThread() {
    // A derived destructor should already have stopped the thread; this is the
    // last line of defence so that the thread never runs on a freed object.
    Terminate();
    Join();
}

uint64_t TThread::CurrentThreadID() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

void TThread::Synchronize(TThread*, const std::function<void()>& method) {
    if (method)
        method();
}

void TThread::Start() {
    if (FStarted)
        throw EThread(SThreadStartError);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (FStackSize > 0)
        pthread_attr_setstacksize(&attr, FStackSize < static_cast<size_t>(PTHREAD_STACK_MIN)
                                             ? static_cast<size_t>(PTHREAD_STACK_MIN)
                                             : FStackSize);
    const int rc = pthread_create(&FHandle, &attr, &TThread::ThreadProc, this);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        throw EThread(FormatArgs, SThreadCreateError, std::string(strerror(rc)));
    FStarted = true;
}

void* TThread::ThreadProc(void* arg) {
    auto* self = static_cast<TThread*>(arg);
    self->FThreadID.store(CurrentThreadID(), std::memory_order_release);
    try {
        if (!self->Terminated())
            self->Execute();
    } catch (...) {
        self->FFatal = CaptureCurrentException();
    }
    try {
        if (self->OnTerminate)
            self->OnTerminate(self);
    } catch (...) {
        if (!self->FFatal)
            self->FFatal = CaptureCurrentException();
    }
    self->FFinishedEvent.SetEvent();
    return nullptr;
}

void TThread::Terminate() {
    FTerminated.store(true, std::memory_order_release);
    TerminatedSet();
}

bool TThread::WaitFor(uint32_t timeoutMs) {
    if (!FStarted)
        return true;
    if (ThreadID() == CurrentThreadID())
        throw EThread(SThreadWaitForSelf);
    if (FFinishedEvent.WaitFor(timeoutMs) != wrSignaled)
        return false;
    Join();
    return true;
}

void TThread::Join() {
    std::lock_guard<std::mutex> lock(FJoinMutex);
    if (FStarted && !FJoined) {
        pthread_join(FHandle, nullptr);
        FJoined = true;
    }
}

TAnonymousThread::~TAnonymousThread() {
    // Join here, while FBody is still alive.
    Terminate();
    WaitFor(INFINITE);
}

} // namespace tessaly
