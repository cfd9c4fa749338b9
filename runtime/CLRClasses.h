#pragma once
// A one-shot cancellation token shared between the starter and the worker of a long
// operation, and the general-purpose exception classes the lower libraries raise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlMethod.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace CLRClassesConsts {
constexpr const char* SOperationCanceled = "Operation canceled";
} // namespace CLRClassesConsts

// ---- exception classes (a message only)

TESSALY_DECLARE_EXCEPTION(ArgumentException, Exception)
TESSALY_DECLARE_EXCEPTION(NotSupportedException, Exception)
TESSALY_DECLARE_EXCEPTION(InvalidDataException, Exception)
TESSALY_DECLARE_EXCEPTION(InvalidOperationException, Exception)
TESSALY_DECLARE_EXCEPTION(JSONException, Exception)
TESSALY_DECLARE_EXCEPTION(OperationCanceledException, Exception)

using ExceptionArray = std::vector<std::unique_ptr<Exception>>;

// Several exceptions at once; owns its inner exceptions. Built from an array, its
// message is the inner messages joined with "\r\n" (the separator goes in only once
// the message so far is non-empty).
class AggregateException : public Exception {
public:
    explicit AggregateException(std::string message) : Exception(std::move(message)) {}
    explicit AggregateException(ExceptionArray innerExceptions);
    // Copies (a throw, Clone) clone the inner exceptions: each copy owns its own.
    AggregateException(const AggregateException& other);
    AggregateException& operator=(const AggregateException& other);
    AggregateException(AggregateException&&) noexcept = default;
    AggregateException& operator=(AggregateException&&) noexcept = default;
    TESSALY_EXCEPTION(AggregateException, Exception)

    const ExceptionArray& InnerExceptions() const { return FInnerExceptions; }

private:
    ExceptionArray FInnerExceptions;
};

// A new exception carrying e's message, of the same class when e's class name is
// exactly one of ArgumentException, InvalidDataException, InvalidOperationException,
// JSONException, OperationCanceledException, otherwise a plain Exception (derived
// classes included). Null gives null.
std::unique_ptr<Exception> CopyException(const Exception* e);

// ---- cancellation token

enum THxCancellationTokenState : uint8_t { ctsInited = 0, ctsNotifying = 1, ctsCanceled = 2 };

// Moves from ctsInited through ctsNotifying (while Cancel calls the callbacks) to
// ctsCanceled; Reset goes back to ctsInited. Callbacks are called in registration
// order, never under the token's lock, on the cancelling thread (or on the
// registering thread once cancellation has started), so a callback may use the
// token itself. The token must outlive every operation on it, waits included.
class THxCancellationToken : public TObject {
    TESSALY_CLASS(THxCancellationToken, TObject)
public:
    THxCancellationToken();
    ~THxCancellationToken() override;
    THxCancellationToken(const THxCancellationToken&) = delete;
    THxCancellationToken& operator=(const THxCancellationToken&) = delete;

    // Calls every callback even when some raise, then raises one AggregateException
    // holding copies of what they raised. Only Exception descendants are collected;
    // anything else leaves at once. A second Cancel does nothing.
    void Cancel();
    bool IsCancellationRequested() const { return FState.load(std::memory_order_acquire) != ctsInited; }
    bool CanBeCanceled() const { return true; }
    void ThrowIfCancellationRequested() const;
    // Adds a callback (once: an equal one already registered is not added again),
    // or, when cancellation has started, calls it before returning, on this thread;
    // its exception then reaches the caller. A null callback is ignored.
    void Register(const TMethod& callback);
    // Removes the first equal callback; one that a running Cancel has taken is still called.
    void Unregister(const TMethod& callback);
    void Reset();
    // Raises OperationCanceledException when cancelled (before or during the wait);
    // returns after timeoutMs, or when woken without cancellation (the event is then
    // reset). INFINITE waits without limit: only for a token that will be cancelled.
    void WaitForCancellation(uint32_t timeoutMs);

    THxCancellationTokenState State() const { return FState.load(std::memory_order_acquire); }

private:
    std::atomic<THxCancellationTokenState> FState{ctsInited};
    std::unique_ptr<TEvent> FEvent;
    TCriticalSection FLock;
    TMethodArray FCallbacks;
};

} // namespace tessaly
