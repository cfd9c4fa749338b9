#include "transport/QvWebHandler.h"

#include <algorithm>
#include <cstring>

#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlThreads.h"
#include "transport/QvVio.h"

namespace tessaly {

using namespace QvVioConsts;
using namespace QvWebHandlerConsts;

TQvWebHandler::TQvWebHandler() : FTextBuffer(TextBufferSize), FReceiveBuffer(ReceiveBufferStep) {}

void TQvWebHandler::AddRef() {
    FRefCount.fetch_add(1, std::memory_order_relaxed);
}

void TQvWebHandler::Release(TQvWebHandler* handler) {
    if (handler == nullptr)
        return;
    int32_t count = handler->FRefCount.load(std::memory_order_acquire);
    do {
        if (count < 1)
            throw EAssertionFailed(Format(SFreeRefCount, handler->ClassName(), count));
    } while (!handler->FRefCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    if (count == 1)
        delete handler;
}

// ---- writing

void TQvWebHandler::StartWriteBuffering() {
    if (FSendBuffer.empty())
        FSendBuffer.resize(SendBufferSize);
    FSendBuffering = true;
}

void TQvWebHandler::StopWriteBuffering() {
    FSendBuffering = false;
    if (FSendCount > 0) {
        const int32_t count = FSendCount;
        FSendCount = 0;
        InternalWrite(FSendBuffer.data(), 0, count);
    }
}

int32_t TQvWebHandler::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FSendBuffering)
        return InternalWrite(buffer, offset, count);
    if (count <= 0)
        return count;
    if (FSendCount == 0 && count >= SendBufferSize) {
        InternalWrite(buffer, offset, count);
        return count;
    }
    const int32_t given = count;
    const int32_t n = std::min(count, SendBufferSize - FSendCount);
    std::memcpy(FSendBuffer.data() + FSendCount, buffer + offset, static_cast<size_t>(n));
    FSendCount += n;
    offset += n;
    count -= n;
    if (FSendCount == SendBufferSize) {
        FSendCount = 0;
        InternalWrite(FSendBuffer.data(), 0, SendBufferSize);
        if (count >= DirectWriteRemainder) {
            InternalWrite(buffer, offset, count);
        } else if (count > 0) {
            std::memcpy(FSendBuffer.data(), buffer + offset, static_cast<size_t>(count));
            FSendCount = count;
        }
    }
    return given;
}

int32_t TQvWebHandler::Write(const TBytes& bytes) {
    return Write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
}

void TQvWebHandler::WriteLine(const std::string& s, Encoding* encoding) {
    if (encoding == nullptr)
        encoding = Encoding::Default();
    const std::string line = s + "\r\n";
    // UTF-8 counts the text in bytes; every other encoding in UTF-16 units.
    const bool utf8 = IsClassByName<UTF8Encoding>(encoding);
    const std::u16string wide = utf8 ? std::u16string() : DecodeUtf8(line);
    const int32_t length = static_cast<int32_t>(utf8 ? line.size() : wide.size());
    if (FTextBuffer.size() < 4 * static_cast<size_t>(length))
        FTextBuffer.resize(4 * static_cast<size_t>(length));
    const int32_t bytes = utf8 ? encoding->GetBytesToBuffer(line, 1, length, FTextBuffer, 0)
                               : encoding->GetBytesFromWideToBuffer(wide, 1, length, FTextBuffer, 0);
    Write(FTextBuffer.data(), 0, bytes);
}

// ---- reading

void TQvWebHandler::ResetReceiveBuffer() {
    FReceiveBuffer.assign(ReceiveBufferStep, 0);
    FReceivePos = 0;
    FReceiveEnd = 0;
}

void TQvWebHandler::CompactReceiveBuffer() {
    if (FReceivePos == FReceiveEnd) {
        FReceivePos = 0;
        FReceiveEnd = 0;
    } else if (FReceivePos >= ReceiveBufferStep) {
        std::memmove(FReceiveBuffer.data(), FReceiveBuffer.data() + FReceivePos,
                     static_cast<size_t>(Unread()));
        FReceiveEnd -= FReceivePos;
        FReceivePos = 0;
    }
}

void TQvWebHandler::GrowReceiveBuffer() {
    FReceiveBuffer.resize(FReceiveBuffer.size() + ReceiveBufferStep);
}

int32_t TQvWebHandler::ReadIntoFreeSpace() {
    const int32_t room = ReceiveBufferLength() - FReceiveEnd;
    if (room <= 0)
        return 0;
    const int32_t n = InternalRead(FReceiveBuffer.data(), FReceiveEnd, room);
    if (n >= 1)
        FReceiveEnd += std::min(n, room);
    return n;
}

bool TQvWebHandler::WaitForData(int32_t) {
    return Unread() > 0;
}

int32_t TQvWebHandler::FillReceiveBuffer(int32_t count, int32_t timeoutMs) {
    if (Unread() >= count)
        return Unread();
    if (timeoutMs >= 0 && !WaitForData(timeoutMs))
        return Unread();
    if (static_cast<int64_t>(count) + FReceiveEnd > ReceiveBufferLength())
        GrowReceiveBuffer();
    ReadIntoFreeSpace();
    return Unread();
}

int32_t TQvWebHandler::TakeFromBuffer(int32_t count) {
    const int32_t n = count < 1 ? 0 : std::min(count, Unread());
    FReceivePos += n;
    CompactReceiveBuffer();
    return n;
}

int32_t TQvWebHandler::ReadFromBuffer(uint8_t* buffer, int32_t offset, int32_t count) {
    const int32_t n = count < 1 ? 0 : std::min(count, Unread());
    if (n == 0)
        return 0;
    if (buffer != nullptr)
        std::memcpy(buffer + offset, FReceiveBuffer.data() + FReceivePos, static_cast<size_t>(n));
    return TakeFromBuffer(n);
}

int32_t TQvWebHandler::ReadFromBufferToStream(TStream* stream, int32_t count) {
    const int32_t n = count < 1 ? 0 : std::min(count, Unread());
    if (n == 0)
        return 0;
    Assert(stream != nullptr, "TQvWebHandler.ReadFromBufferToStream: no stream");
    // A stream that takes fewer bytes would lose the rest of the body.
    stream->WriteBuffer(FReceiveBuffer.data() + FReceivePos, n);
    return TakeFromBuffer(n);
}

int32_t TQvWebHandler::Read(uint8_t* buffer, int32_t offset, int32_t count) {
    int32_t n = ReadFromBuffer(buffer, offset, count);
    offset += n;
    count -= n;
    if (count <= 0)
        return n;
    if (FReceivePos != 0 || FReceiveEnd != 0)
        throw Exception(SReadNoWaitInternalError);
    int32_t m = 0;
    if (buffer == nullptr || count < DirectReadThreshold) {
        if (ReadIntoFreeSpace() < 1)
            return n;
        m = ReadFromBuffer(buffer, offset, count);
    } else {
        m = InternalRead(buffer, offset, count);
    }
    if (m > 0)
        n += std::min(m, count);
    return n;
}

int32_t TQvWebHandler::ReadToStream(TStream* stream, int32_t count) {
    int32_t n = ReadFromBufferToStream(stream, count);
    count -= n;
    if (count <= 0)
        return n;
    if (FReceivePos != 0 || FReceiveEnd != 0)
        throw Exception(SReadNoWaitInternalError);
    if (ReadIntoFreeSpace() < 1)
        return n;
    return n + ReadFromBufferToStream(stream, count);
}

void TQvWebHandler::ReadLine(std::string& s, THxCancellationToken* token) {
    ReadLine(s, nullptr, token);
}

void TQvWebHandler::ReadLine(std::string& s, Encoding* encoding, THxCancellationToken* token) {
    s.clear();
    if (!GetConnected())
        return;
    int32_t pos = FReceivePos;
    int previous = -1;
    int32_t lineEnd = -1;
    for (;;) {
        // Each byte is looked at once: the search goes on where the last read began.
        for (; pos < FReceiveEnd; ++pos) {
            const uint8_t b = FReceiveBuffer[static_cast<size_t>(pos)];
            if (previous == 13 && b == 10) {
                lineEnd = pos;
                break;
            }
            previous = b;
        }
        if (lineEnd >= 0)
            break;
        if (FReceiveEnd >= MaxLineBuffer)
            throw Exception(SStringIsTooLarge);
        if (FReceiveEnd == ReceiveBufferLength())
            GrowReceiveBuffer();
        if (ReadIntoFreeSpace() < 1) {
            RaiseLastError();
            // A descendant must raise; never loop on a connection that delivers nothing.
            throw Exception(SVioError);
        }
        if (token != nullptr)
            token->ThrowIfCancellationRequested();
    }
    const int32_t length = lineEnd - 1 - FReceivePos;
    if (length > 0)
        s = (encoding ? encoding : Encoding::Default())
                ->GetAnsiStringRange(FReceiveBuffer, FReceivePos, length);
    FReceivePos = lineEnd + 1;
    CompactReceiveBuffer();
}

// ---- TReadDeadlineScope

int32_t DeadlineBoundSeconds(uint64_t tick, int32_t seconds) {
    if (tick == 0)
        return 0;
    if (seconds > 0)
        return seconds;
    const uint64_t now = GetMonotonicTickCount64();
    const uint64_t left = tick > now ? tick - now : 0;
    return static_cast<int32_t>(std::clamp<uint64_t>((left + 999) / 1000, 1, INT32_MAX));
}

TReadDeadlineScope::TReadDeadlineScope(TQvWebHandler* handler, int64_t timeoutMs) {
    if (handler == nullptr || timeoutMs <= 0) {
        FHandler = nullptr;
        return;
    }
    Apply(handler, GetMonotonicTickCount64() + static_cast<uint64_t>(timeoutMs), timeoutMs);
}

TReadDeadlineScope TReadDeadlineScope::At(TQvWebHandler* handler, uint64_t tick) {
    TReadDeadlineScope scope;
    if (handler != nullptr && tick != 0) {
        const uint64_t now = GetMonotonicTickCount64();
        scope.Apply(handler, tick, tick > now ? static_cast<int64_t>(tick - now) : 0);
    }
    return scope;
}

void TReadDeadlineScope::Apply(TQvWebHandler* handler, uint64_t tick, int64_t spanMs) {
    FHandler = handler;
    FOldDeadline = handler->ReadDeadline();
    FOldSpanMs = handler->ReadDeadlineSpanMs();
    // An enclosing bound that ends first stays, with its own span for the texts.
    if (FOldDeadline != 0 && FOldDeadline <= tick)
        return;
    handler->SetReadDeadline(tick, spanMs);
}

TReadDeadlineScope::TReadDeadlineScope(TReadDeadlineScope&& other) noexcept
    : FHandler(other.FHandler), FOldDeadline(other.FOldDeadline), FOldSpanMs(other.FOldSpanMs) {
    other.FHandler = nullptr;
}

TReadDeadlineScope::~TReadDeadlineScope() {
    if (FHandler != nullptr)
        FHandler->SetReadDeadline(FOldDeadline, FOldSpanMs);
}

} // namespace tessaly
