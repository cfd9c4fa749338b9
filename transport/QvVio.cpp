#include "transport/QvVio.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

using namespace QvVioConsts;

// ---- TAsyncThread

TAsyncThread::TAsyncThread(TQvVio* vio, AsyncCallback callback, TBytes* buffer, int32_t offset, int32_t count)
    : TThread(AsyncThreadStackSize), FVio(vio), FBuffer(nullptr), FOffset(0), FCount(0) {
    Activate(vio, std::move(callback), buffer, offset, count);
}

TAsyncThread::~TAsyncThread() {
    Terminate();
    // A thread cannot join itself; the owner frees it from another thread.
    if (ThreadID() != CurrentThreadID())
        WaitFor(INFINITE);
}

void TAsyncThread::Activate(TQvVio* vio, AsyncCallback callback, TBytes* buffer, int32_t offset,
                            int32_t count) {
    // The thread reads the watch under the same lock, so arming never races a read
    // of a half-written callback.
    {
        std::lock_guard<std::mutex> guard(FStateLock);
        FVio = vio;
        FCallback = std::move(callback);
        FBuffer = buffer;
        FOffset = offset;
        FCount = count;
    }
    FStartEvent.SetEvent();
}

void TAsyncThread::Deactivate() {
    FStartEvent.ResetEvent();
    TLockGuard running(FLock);
    ClearCallback();
}

void TAsyncThread::ClearCallback() {
    AsyncCallback old;
    {
        std::lock_guard<std::mutex> guard(FStateLock);
        old.swap(FCallback);
    }
}

bool TAsyncThread::HasCallback() const {
    std::lock_guard<std::mutex> guard(FStateLock);
    return static_cast<bool>(FCallback);
}

void TAsyncThread::GetReadRange(TBytes*& buffer, int32_t& offset, int32_t& count) const {
    std::lock_guard<std::mutex> guard(FStateLock);
    buffer = FBuffer;
    offset = FOffset;
    count = FCount;
}

bool TAsyncThread::RunCallback() {
    TLockGuard running(FLock);
    AsyncCallback callback;
    {
        std::lock_guard<std::mutex> guard(FStateLock);
        callback = FCallback;
    }
    if (!callback)
        return false;
    callback(nullptr);
    return true;
}

// ---- TAsyncReceiveThread

void TAsyncReceiveThread::Create(TAsyncThreadPtr& var, TQvVio* vio, AsyncCallback callback, TBytes* buffer,
                                 int32_t offset, int32_t count) {
    TAsyncThreadPtr thread(new TAsyncReceiveThread(vio, std::move(callback), buffer, offset, count));
    var = thread;
    thread->Start();
}

void TAsyncReceiveThread::Execute() {
    TQvVio* vio = Vio();
    vio->AsyncStopped().ResetEvent();
    const auto ending = [&] { return Terminated() || vio->Closed(); };
    try {
        while (!ending()) {
            if (StartEvent().WaitFor(INFINITE) != wrSignaled)
                continue;
            if (ending())
                continue;
            if (!vio->WaitForData(-1))
                continue;
            if (ending())
                continue;
            RunCallback();
        }
    } catch (...) {
        // A failed wait or a raising handler ends receiving; the owner learns of it
        // through OnClose.
    }
    try {
        vio->Close();
    } catch (...) {
    }
    vio->AsyncStopped().SetEvent();
    ClearCallback();
}

// ---- TQvVio

TQvVio::TQvVio() = default;

TQvVio::~TQvVio() {
    CloseForDestruction();
}

void TQvVio::CloseForDestruction() {
    try {
        Close();
    } catch (...) {
    }
    // After a Close run on the receive thread itself the thread is still referenced.
    try {
        StopAsyncThread();
    } catch (...) {
    }
}

int64_t TQvVio::ConnectDeadlineLeftMs() const {
    const uint64_t deadline = FConnectDeadline.load();
    if (deadline == 0)
        return -1;
    const uint64_t now = GetMonotonicTickCount64();
    return now >= deadline ? 0 : static_cast<int64_t>(deadline - now);
}

int32_t TQvVio::GetTimeout() {
    return GetReceiveTimeout();
}

void TQvVio::SetTimeout(int32_t value) {
    SetReceiveTimeout(value);
    SetConnectionTimeout(value);
}

bool TQvVio::TryConnect() {
    FClosed.store(false, std::memory_order_release);
    FReadBufferLength = 0;
    FReadBufferPos = 0;
    FReadBuffer.assign(ReadBufferSize, 0);
    return false;
}

void TQvVio::Close() {
    bool closing = false;
    {
        TLockGuard guard(FLock);
        if (!Closed()) {
            FClosed.store(true, std::memory_order_release);
            closing = true;
        }
    }
    if (!closing) {
        // Closed before, or being closed by another thread: only make sure the
        // receive thread is gone.
        StopAsyncThread();
        return;
    }
    std::unique_ptr<Exception> failure;
    const auto step = [&failure](auto&& action) {
        try {
            action();
        } catch (...) {
            if (!failure)
                failure = CaptureCurrentException();
        }
    };
    step([this] { Shutdown(); });
    step([this] { StopAsyncThread(); });
    step([this] { DoClose(); });
    DoOnClose();
    if (failure)
        failure->Raise();
}

void TQvVio::StopAsyncThread() {
    TAsyncThreadPtr thread;
    {
        TLockGuard guard(FLock);
        if (!FAsyncThread)
            return;
        // The receive thread closing its own transport leaves itself in place; a later
        // Close or the destructor on another thread frees it.
        if (FAsyncThread->ThreadID() == TThread::CurrentThreadID())
            return;
        thread = std::move(FAsyncThread);
        FAsyncThread.reset();
    }
    thread->Terminate();
    thread->WaitFor(INFINITE);
}

void TQvVio::DoOnClose() {
    TNotifyEvent handler;
    {
        TLockGuard guard(FLock);
        handler.swap(FOnClose);
    }
    // Outside the lock: a handler that waits for another thread which itself closes
    // or sets OnClose would otherwise deadlock.
    if (handler) {
        try {
            handler(this);
        } catch (...) {
        }
    }
}

void TQvVio::SetOnClose(TNotifyEvent handler) {
    TLockGuard guard(FLock);
    FOnClose = std::move(handler);
}

TNotifyEvent TQvVio::OnClose() const {
    TLockGuard guard(FLock);
    return FOnClose;
}

// ---- last failure

int32_t TQvVio::LastError() const {
    std::lock_guard<std::mutex> guard(FErrorLock);
    return FLastError;
}

std::string TQvVio::LastErrorMessage() const {
    std::lock_guard<std::mutex> guard(FErrorLock);
    return FLastErrorMessage;
}

void TQvVio::SetLastError(int32_t code) {
    std::lock_guard<std::mutex> guard(FErrorLock);
    FLastError = code;
}

void TQvVio::SetLastErrorMessage(std::string message) {
    std::lock_guard<std::mutex> guard(FErrorLock);
    FLastErrorMessage = std::move(message);
}

void TQvVio::SetLastError(int32_t code, std::string message) {
    std::lock_guard<std::mutex> guard(FErrorLock);
    FLastError = code;
    FLastErrorMessage = std::move(message);
}

// ---- reading and writing

int32_t TQvVio::TakeFromReadBuffer(uint8_t*& buffer, int32_t& offset, int32_t& count) {
    if (FReadBufferPos >= FReadBufferLength)
        return 0;
    const int32_t n = std::min(count, FReadBufferLength - FReadBufferPos);
    std::memcpy(buffer + offset, FReadBuffer.data() + FReadBufferPos, static_cast<size_t>(n));
    offset += n;
    count -= n;
    FReadBufferPos += n;
    if (FReadBufferPos == FReadBufferLength) {
        FReadBufferPos = 0;
        FReadBufferLength = 0;
    }
    return n;
}

int32_t TQvVio::Read(uint8_t* buffer, int32_t offset, int32_t count) {
    if (count <= 0)
        return 0;
    int32_t result = TakeFromReadBuffer(buffer, offset, count);
    if (count == 0)
        return result;
    Assert(FReadBufferPos == 0, "TQvVio.Read: read-ahead buffer not drained");
    if (count < DirectReadThreshold) {
        // A transport built around an accepted socket never ran TryConnect.
        if (FReadBuffer.size() < static_cast<size_t>(ReadBufferSize))
            FReadBuffer.assign(ReadBufferSize, 0);
        const int32_t filled = ReadNoWait(FReadBuffer.data(), 0, ReadBufferSize);
        FReadBufferLength = filled > 0 ? std::min(filled, ReadBufferSize) : 0;
        if (FReadBufferLength == 0 && LastError() != 0)
            return result;
        result += TakeFromReadBuffer(buffer, offset, count);
    }
    while (count > 0) {
        const int32_t n = ReadNoWait(buffer, offset, count);
        if (n <= 0)
            return result;
        const int32_t taken = std::min(n, count);
        result += taken;
        offset += taken;
        count -= taken;
    }
    return result;
}

// ---- the calling thread's write limit

namespace {
thread_local uint64_t WriteDeadline = 0; // monotonic ms; 0: none
} // namespace

TWriteDeadlineScope::TWriteDeadlineScope(uint64_t deadlineMs) : FSaved(WriteDeadline) {
    if (deadlineMs != 0 && (WriteDeadline == 0 || deadlineMs < WriteDeadline))
        WriteDeadline = deadlineMs;
}

TWriteDeadlineScope::~TWriteDeadlineScope() {
    WriteDeadline = FSaved;
}

int64_t WriteDeadlineLeftMs() {
    if (WriteDeadline == 0)
        return -1;
    const uint64_t now = GetMonotonicTickCount64();
    return now >= WriteDeadline ? 0 : int64_t(WriteDeadline - now);
}

int32_t TQvVio::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    int32_t result = 0;
    int32_t tries = WriteTries;
    while (count >= 1) {
        const int32_t n = WriteNoWait(buffer, offset, count);
        if (n >= 1) {
            const int32_t taken = std::min(n, count);
            result += taken;
            offset += taken;
            count -= taken;
            tries = WriteTries;
            continue;
        }
        if (LastError() != 0)
            return result;
        if (--tries == 0)
            return result;
        RetryPause();
    }
    return result;
}

void TQvVio::RetryPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(WriteRetryPauseMs));
}

bool TQvVio::WaitForData(int32_t) {
    throw Exception(FormatArgs, HxConsts::SFunctionMustBeOverriden, "TQvVio.WaitForData");
}

// ---- asynchronous reads and background receiving

TAsyncThreadPtr TQvVio::AsyncThread() const {
    TLockGuard guard(FLock);
    return FAsyncThread;
}

void TQvVio::ArmAsyncThread(AsyncCallback callback, TBytes* buffer, int32_t offset, int32_t count) {
    // Under the lock, so that a Close on another thread cannot take the thread away
    // between the test and the arming.
    TLockGuard guard(FLock);
    if (!FAsyncThread)
        TAsyncReceiveThread::Create(FAsyncThread, this, std::move(callback), buffer, offset, count);
    else
        FAsyncThread->Activate(this, std::move(callback), buffer, offset, count);
}

IHxAsyncResultPtr TQvVio::BeginRead(TBytes& buffer, int32_t offset, int32_t count, AsyncCallback callback,
                                    TObject*) {
    // The read lands in the caller's array: a range outside it would be written
    // past its end.
    if (offset < 0 || static_cast<size_t>(offset) > buffer.size())
        throw ArgumentException(SBufferOffset);
    if (count < 0 || static_cast<size_t>(count) > buffer.size() - static_cast<size_t>(offset))
        throw ArgumentException(SBufferCount);
    {
        TLockGuard guard(FLock);
        if (FAsyncThread && FAsyncThread->HasCallback())
            throw Exception(SVioError);
        ArmAsyncThread(std::move(callback), &buffer, offset, count);
    }
    return nullptr;
}

int32_t TQvVio::EndRead(const IHxAsyncResultPtr&) {
    const TAsyncThreadPtr thread = AsyncThread();
    if (!thread || !thread->HasCallback())
        throw Exception(SVioError);
    TBytes* buffer = nullptr;
    int32_t offset = 0;
    int32_t count = 0;
    thread->GetReadRange(buffer, offset, count);
    thread->Deactivate();
    int32_t result = 0;
    if (GetConnected() && buffer != nullptr && count > 0 && buffer->size() >= size_t(offset) + size_t(count))
        result = ReadNoWait(buffer->data(), offset, count);
    if (result < 1) {
        int32_t code = 0;
        std::string message;
        {
            std::lock_guard<std::mutex> guard(FErrorLock);
            code = FLastError;
            message = FLastErrorMessage;
        }
        // A read whose time-out passed with nothing read ends nothing: a transport that
        // answers a wait for data at once and then a read with no bytes (an HTTP tunnel's
        // front) is still open, and the receive thread waits for the next BeginRead.
        const bool timedOut = code == EAGAIN && !message.empty() && !Closed() && GetConnected();
        if (!timedOut)
            thread->Terminate();
        if (!message.empty() && !Closed())
            throw SocketException(std::move(message), code);
    }
    return result;
}

void TQvVio::SetAsyncReceive(bool value) {
    const bool old = FAsyncReceive.exchange(value, std::memory_order_acq_rel);
    if (!value) {
        // Also cancels a read started with BeginRead.
        if (const TAsyncThreadPtr thread = AsyncThread())
            thread->Deactivate();
        return;
    }
    if (old)
        return;
    ArmAsyncThread([this](const IHxAsyncResultPtr& result) { DoAsyncReceive(result); }, nullptr, 0, 0);
}

void TQvVio::SetOnAsyncReceive(TNotifyEvent handler) {
    std::lock_guard<std::mutex> guard(FEventLock);
    FOnAsyncReceive = std::move(handler);
}

TNotifyEvent TQvVio::OnAsyncReceive() const {
    std::lock_guard<std::mutex> guard(FEventLock);
    return FOnAsyncReceive;
}

void TQvVio::DoAsyncReceive(const IHxAsyncResultPtr&) {
    const TNotifyEvent handler = OnAsyncReceive();
    if (handler)
        handler(this);
}

void TQvVio::TerminateAsyncThread() {
    if (const TAsyncThreadPtr thread = AsyncThread())
        thread->Terminate();
}

bool TQvVio::WaitAsyncThreadStopped(uint32_t timeoutMs) {
    return FAsyncStopped.WaitFor(timeoutMs) == wrSignaled;
}

// ---- unit

void QvVioInitialize() {
    RegisterExceptionCloner(SocketException::StaticClassName(), [](const Exception& e) {
        const auto& s = static_cast<const SocketException&>(e);
        return std::unique_ptr<Exception>(std::make_unique<SocketException>(s.Message(), s.ErrorCode()));
    });
}

std::string OneLineErrorText(const std::string& text) {
    static constexpr std::string_view CodeMarks[] = {"\r\nSocket Error Code: ", "\r\nSocket Error Code = "};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const std::string_view mark : CodeMarks) {
            if (text.compare(i, mark.size(), mark) != 0)
                continue;
            const size_t digits = i + mark.size();
            size_t end = digits < text.size() && text[digits] == '-' ? digits + 1 : digits;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                ++end;
            const size_t close =
                end < text.size() && text[end] == '(' ? text.find(')', end) : std::string::npos;
            if (end == digits || close == std::string::npos)
                break;
            // "Connection refused." ends its sentence before the code in the transport's
            // text; here the code follows in brackets. A code of 0 says nothing (a name
            // the resolver did not find sets none) and is left out.
            if (!out.empty() && out.back() == '.')
                out.pop_back();
            const std::string code = text.substr(digits, end - digits);
            if (code != "0")
                out += " (errno " + code + ")";
            i = close + 1;
            replaced = true;
            break;
        }
        if (replaced)
            continue;
        if (text[i] != '\r' && text[i] != '\n') {
            out += text[i++];
            continue;
        }
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n'))
            ++i;
        // Blanks before a break end their line ("with message: \r\n..."): kept, they
        // would stand as an empty part before the joiner.
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        if (i < text.size() && !out.empty()) {
            const char last = out.back();
            out += last == ':' || last == '.' || last == ';' ? " " : "; ";
            // A line under a heading is indented ("value:\r\n  Port=x"): the colon's
            // blank stands in for the indent. Elsewhere a blank that begins a line is
            // part of it (the place of an empty value).
            if (last == ':')
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                    ++i;
        }
    }
    return out;
}

void QvVioFinalize() {
    UnregisterExceptionCloner(SocketException::StaticClassName());
}

} // namespace tessaly
