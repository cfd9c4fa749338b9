/*
 * Implements a cancellation token with callbacks and a wait event, and the copying of exceptions
 * by class. Cancel moves the state on and takes the callback list under FLock, then runs the
 * callbacks without the lock. Whatever Exception they raise passes through CopyException into an
 * array and leaves as one AggregateException. Register and Unregister use the same lock and list,
 * so a callback is either taken by Cancel or run by Register. AggregateException owns its inner
 * exceptions and clones them whenever it is copied.
 */
#include "runtime/CLRClasses.h"

#include <string_view>

namespace tessaly {

namespace {

using TExceptionCopier = std::unique_ptr<Exception> (*)(const std::string& message);

template <class T> std::unique_ptr<Exception> CopyAs(const std::string& message) {
    return std::make_unique<T>(message);
}

struct TCopyRule {
    std::string_view ClassName;
    TExceptionCopier Copy;
};

// Matched by exact class name, in this order; a descendant of a listed class has a
// name of its own and so becomes a plain Exception.
constexpr TCopyRule CCopyRules[] = {
    {"ArgumentException", &CopyAs<ArgumentException>},
    {"InvalidDataException", &CopyAs<InvalidDataException>},
    {"InvalidOperationException", &CopyAs<InvalidOperationException>},
    {"JSONException", &CopyAs<JSONException>},
    {"OperationCanceledException", &CopyAs<OperationCanceledException>},
};

// The base class is initialized before FInnerExceptions, so this reads the array while it still
// holds its entries. A null entry counts as an empty message: "a", null, "b" gives "a\r\n\r\nb",
// while null, "a" gives just "a".
std::string JoinMessages(const ExceptionArray& inner) {
    std::string message;
    for (const auto& e : inner) {
        if (!message.empty())
            message += "\r\n";
        if (e)
            message += e->Message();
    }
    return message;
}

ExceptionArray CloneAll(const ExceptionArray& source) {
    ExceptionArray copy;
    copy.reserve(source.size());
    for (const auto& e : source)
        copy.push_back(e ? e->Clone() : nullptr);
    return copy;
}

} // namespace

// ---- AggregateException

AggregateException::AggregateException(ExceptionArray innerExceptions)
    : Exception(JoinMessages(innerExceptions)), FInnerExceptions(std::move(innerExceptions)) {}

AggregateException::AggregateException(const AggregateException& other)
    : Exception(other), FInnerExceptions(CloneAll(other.FInnerExceptions)) {}

AggregateException& AggregateException::operator=(const AggregateException& other) {
    if (this != &other) {
        // Cloning comes first: if it raises, neither the message nor the inner exceptions of this
        // object have changed.
        ExceptionArray copy = CloneAll(other.FInnerExceptions);
        Exception::operator=(other);
        FInnerExceptions = std::move(copy);
    }
    return *this;
}

std::unique_ptr<Exception> CopyException(const Exception* e) {
    if (e == nullptr)
        return nullptr;
    const std::string_view name = e->ClassName();
    for (const TCopyRule& rule : CCopyRules)
        if (rule.ClassName == name)
            return rule.Copy(e->Message());
    return std::make_unique<Exception>(e->Message());
}

// ---- THxCancellationToken

THxCancellationToken::THxCancellationToken() : FEvent(std::make_unique<TEvent>(true, false)) {}

THxCancellationToken::~THxCancellationToken() {
    // Wakes a waiter, as the token is going away; callbacks are dropped uncalled.
    FEvent->SetEvent();
}

void THxCancellationToken::Cancel() {
    TMethodArray callbacks;
    {
        TLockGuard guard(FLock);
        // Under the lock only one caller can see ctsInited, so the callbacks are handed out once.
        if (FState.load(std::memory_order_relaxed) != ctsInited)
            return;
        // The state changes under the same lock that Register takes. A callback registered before
        // this is in the swapped list; a later one sees the new state and runs at once.
        FState.store(ctsNotifying, std::memory_order_release);
        // Waiters are woken before the callbacks run, so a slow callback does not delay them.
        FEvent->SetEvent();
        callbacks.swap(FCallbacks);
    }
    ExceptionArray errors;
    for (const TMethod& callback : callbacks) {
        try {
            callback();
        } catch (const Exception& e) {
            // The exception ends with this handler, so a copy is kept and the loop goes on to the
            // next callback.
            errors.push_back(CopyException(&e));
        }
    }
    {
        TLockGuard guard(FLock);
        FState.store(ctsCanceled, std::memory_order_release);
    }
    if (!errors.empty())
        throw AggregateException(std::move(errors));
}

void THxCancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested())
        throw OperationCanceledException(CLRClassesConsts::SOperationCanceled);
}

void THxCancellationToken::Register(const TMethod& callback) {
    if (!callback)
        return;
    bool runNow = false;
    {
        TLockGuard guard(FLock);
        if (FState.load(std::memory_order_relaxed) == ctsInited) {
            // The duplicate check and the insertion share one lock, so two threads cannot both add
            // the same callback.
            for (const TMethod& m : FCallbacks)
                if (SameMethod(m, callback))
                    return;
            FCallbacks.push_back(callback);
        } else {
            runNow = true;
        }
    }
    // Called after the guard's scope has ended, so the callback may call Register or Unregister
    // itself.
    if (runNow)
        callback();
}

void THxCancellationToken::Unregister(const TMethod& callback) {
    if (!callback)
        return;
    TLockGuard guard(FLock);
    for (auto it = FCallbacks.begin(); it != FCallbacks.end(); ++it) {
        if (SameMethod(*it, callback)) {
            FCallbacks.erase(it);
            return;
        }
    }
}

void THxCancellationToken::Reset() {
    {
        TLockGuard guard(FLock);
        FState.store(ctsInited, std::memory_order_release);
        FCallbacks.clear();
    }
    FEvent->ResetEvent();
}

void THxCancellationToken::WaitForCancellation(uint32_t timeoutMs) {
    ThrowIfCancellationRequested();
    if (FEvent->WaitFor(timeoutMs) != wrSignaled)
        return;
    // The destructor and Cancel both signal the event, so the state decides what the wake-up
    // meant.
    ThrowIfCancellationRequested();
    FEvent->ResetEvent();
}

} // namespace tessaly
