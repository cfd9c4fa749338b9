#pragma once
// The reference-counted byte stream under the HTTP client and the WebSocket client.
// A descendant (the pooled secure connection) supplies four primitives: write,
// read what is available, report the connection state, raise the last error. On
// them this class adds a write buffer, a receive buffer, lines ending in CR LF, and
// reads into the caller's memory or a stream.
//
// Holders share one object across threads (a response, the pool's sweep, a
// WebSocket), so the count is atomic; its use otherwise is serialised by the
// holders: one request at a time reads and writes a connection.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/CLRClasses.h"
#include "runtime/CLREncoding.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace QvWebHandlerConsts {
constexpr const char* SFreeRefCount = "%s.Free RefCount = %d";
} // namespace QvWebHandlerConsts

class TQvWebHandler : public TObject {
    TESSALY_CLASS(TQvWebHandler, TObject)
public:
    static constexpr int32_t TextBufferSize = 32768;
    static constexpr int32_t SendBufferSize = 16384;
    // After a flush, a remainder at least this long is written directly.
    static constexpr int32_t DirectWriteRemainder = 14336;
    static constexpr int32_t ReceiveBufferStep = 32768;
    static constexpr int32_t DirectReadThreshold = 2048;
    // A line must end within this many buffered bytes.
    static constexpr int32_t MaxLineBuffer = 3276800;

    // One reference, held by the creator.
    TQvWebHandler();

    void AddRef();
    // Drops one reference and frees the object with the last; null does nothing. A
    // count already below 1 raises EAssertionFailed and frees nothing.
    static void Release(TQvWebHandler* handler);
    int32_t RefCount() const { return FRefCount.load(std::memory_order_acquire); }

    // ---- writing
    void StartWriteBuffering();
    // Turns buffering off and writes out what waits.
    void StopWriteBuffering();
    bool SendBuffering() const { return FSendBuffering; }
    int32_t SendCount() const { return FSendCount; }
    // Without buffering one InternalWrite; with it, bytes gather in a 16384-byte
    // buffer (large writes bypass it) and the result is always count.
    int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count);
    int32_t Write(const TBytes& bytes);
    // s and CR LF, encoded with the encoding (UTF-8 when null), through Write.
    void WriteLine(const std::string& s, Encoding* encoding = nullptr);

    // ---- reading
    // Drops anything buffered and sizes the receive buffer back to 32768 bytes.
    void ResetReceiveBuffer();
    // Moves the unread bytes to the front once 32768 consumed bytes have piled up.
    void CompactReceiveBuffer();
    // Unless count bytes are buffered, one read of the connection (after waiting
    // for data up to timeoutMs; a negative time-out reads at once). Returns the
    // number of unread bytes held.
    int32_t FillReceiveBuffer(int32_t count, int32_t timeoutMs);
    // Buffered bytes only; a null buffer skips them.
    int32_t ReadFromBuffer(uint8_t* buffer, int32_t offset, int32_t count);
    int32_t ReadFromBufferToStream(TStream* stream, int32_t count);
    // The buffered bytes, then at most one read of the connection; may return fewer
    // than count. A null buffer skips bytes.
    int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
    int32_t ReadToStream(TStream* stream, int32_t count);
    // The next line without its CR LF (only CR LF ends a line), decoded with the
    // encoding (UTF-8 when null); empty at once when the connection is not usable.
    // A token cancelled from another thread is noticed after each read.
    void ReadLine(std::string& s, THxCancellationToken* token = nullptr);
    void ReadLine(std::string& s, Encoding* encoding, THxCancellationToken* token);
    // The bytes received and not read yet (valid until the next read).
    std::string_view UnreadBytes() const {
        return std::string_view(reinterpret_cast<const char*>(FReceiveBuffer.data()) + FReceivePos,
                                static_cast<size_t>(FReceiveEnd - FReceivePos));
    }
    int32_t ReceivePos() const { return FReceivePos; }
    int32_t ReceiveEnd() const { return FReceiveEnd; }
    int32_t ReceiveBufferLength() const { return static_cast<int32_t>(FReceiveBuffer.size()); }

    virtual bool GetConnected() = 0;
    // True when unread bytes are buffered; a connection also asks its transport.
    virtual bool WaitForData(int32_t timeoutMs);

    // ---- one bound for a whole operation
    // Reads of the connection end by this tick of the monotonic clock in milliseconds
    // (0: each read waits only its own time-out): a peer that sends a byte just inside
    // each read's time-out cannot stretch a head, a line or a drain past its bound. A
    // read that finds the deadline passed delivers nothing and fails as a time-out.
    // Set through TReadDeadlineScope.
    uint64_t ReadDeadline() const { return FReadDeadline.load(std::memory_order_relaxed); }
    // The length of the bound in milliseconds, for the texts that name it.
    int64_t ReadDeadlineSpanMs() const { return FReadDeadlineSpanMs.load(std::memory_order_relaxed); }
    void SetReadDeadline(uint64_t tick, int64_t spanMs) {
        FReadDeadline.store(tick, std::memory_order_relaxed);
        FReadDeadlineSpanMs.store(spanMs, std::memory_order_relaxed);
    }

protected:
    // Freed by the last Release only.
    ~TQvWebHandler() override = default;

    // Writes the bytes to the connection; raises on failure.
    virtual int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
    // Raises the exception that says why the connection delivered nothing.
    virtual void RaiseLastError() = 0;
    // Between 1 and count available bytes (waiting as the connection's read does), or
    // 0 or less when the stream ended or failed.
    virtual int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) = 0;

private:
    int32_t Unread() const { return FReceiveEnd - FReceivePos; }
    void GrowReceiveBuffer();
    // One InternalRead into the buffer's free space; the bytes read, or <= 0.
    int32_t ReadIntoFreeSpace();
    int32_t TakeFromBuffer(int32_t count);

    std::atomic<int32_t> FRefCount{1};
    // Atomic: an abort on another thread closes the connection within what is left of
    // the bound the reading thread set.
    std::atomic<uint64_t> FReadDeadline{0};
    std::atomic<int64_t> FReadDeadlineSpanMs{0};
    TBytes FTextBuffer;
    TBytes FSendBuffer;
    int32_t FSendCount = 0;
    bool FSendBuffering = false;
    TBytes FReceiveBuffer;
    int32_t FReceivePos = 0;
    int32_t FReceiveEnd = 0;
};

// The bound in seconds a deadline stands for, for a time-out's text: `seconds` when
// the caller named it, else what is left until `tick` now, rounded up (0 for no
// deadline).
int32_t DeadlineBoundSeconds(uint64_t tick, int32_t seconds);

// Holds a connection's reads to a deadline for one operation (a response head, a chunk
// size line, a drain): now plus timeoutMs, or an absolute tick, and never later than a
// deadline an enclosing operation set. The deadline before comes back at the scope's
// end. A null connection or no bound (timeoutMs <= 0, tick 0) changes nothing.
class TReadDeadlineScope {
public:
    TReadDeadlineScope(TQvWebHandler* handler, int64_t timeoutMs);
    static TReadDeadlineScope At(TQvWebHandler* handler, uint64_t tick);
    ~TReadDeadlineScope();
    TReadDeadlineScope(TReadDeadlineScope&& other) noexcept;
    TReadDeadlineScope(const TReadDeadlineScope&) = delete;
    TReadDeadlineScope& operator=(const TReadDeadlineScope&) = delete;
    TReadDeadlineScope& operator=(TReadDeadlineScope&&) = delete;

private:
    TReadDeadlineScope() = default;
    void Apply(TQvWebHandler* handler, uint64_t tick, int64_t spanMs);

    TQvWebHandler* FHandler = nullptr;
    uint64_t FOldDeadline = 0;
    int64_t FOldSpanMs = 0;
};

} // namespace tessaly
