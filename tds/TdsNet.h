#pragma once
// The buffers under the TDS packet layer.
//
// Write side: every outgoing message is built whole in one TTDSWriteMemoryStream,
// bytes 0..7 left free for the first packet header; the packet layer then writes each
// packet's header into the 8 bytes in front of that packet's body, in the same array,
// and sends header and body together. Typed writers append little-endian values and
// the TDS length-prefixed forms (B_VARBYTE, US_VARBYTE, 4-byte lengths, PLP).
//
// Read side: a reply arrives as packets whose bodies TTDSReadMemoryStream appends to a
// list of 64 KiB pages and hands out as one byte stream; a value may span packets and
// pages. Two threads share it: the reading thread (the caller's), which parses, and
// the background reader thread (TTDSReader), which only appends. Appended bytes are
// published through the page's Used count with release order, after they are
// complete; the reading thread reads bytes below the Used it has seen without a lock.
//
// The paged stream is not a TByteCursor: its bytes may still be on their way, and a
// short read here means "receive the next packet", not a malformed field. The token
// readers above it parse length-prefixed fields that have fully arrived with cursors.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

class TBlob;
class TTDSCommandContext;
class TTDSReader;

// ---- byte order (the few big-endian TDS fields: packet length, PRELOGIN offsets and
// lengths, the PRELOGIN and LOGINACK versions)

constexpr uint16_t Swap16(uint16_t value) {
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}
constexpr int16_t Swap16(int16_t value) {
    return static_cast<int16_t>(Swap16(static_cast<uint16_t>(value)));
}
constexpr uint32_t Swap32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}
constexpr int32_t Swap32(int32_t value) {
    return static_cast<int32_t>(Swap32(static_cast<uint32_t>(value)));
}

// ---- write buffers

// A growable byte array with a consumed front (Start) and a written end (Size):
// 0 <= Start <= Size <= Capacity <= 2147483647. Used by one thread at a time.
class TTDSMemoryStream : public TObject {
    TESSALY_CLASS(TTDSMemoryStream, TObject)
public:
    static constexpr int64_t InitialCapacity = 4096;
    static constexpr int64_t ShrinkThreshold = 32768;
    static constexpr int64_t CompactThreshold = 32768;
    static constexpr int64_t MaxCapacity = 2147483647;

    TTDSMemoryStream();
    ~TTDSMemoryStream() override = default;
    TTDSMemoryStream(const TTDSMemoryStream&) = delete;
    TTDSMemoryStream& operator=(const TTDSMemoryStream&) = delete;

    // The array itself, Capacity bytes long; valid until the next growth.
    TBytes& GetBuffer() { return FBuffer; }
    const TBytes& GetBuffer() const { return FBuffer; }
    int64_t Start() const { return FStart; }
    int64_t Size() const { return FSize; }
    int64_t Capacity() const { return FCapacity; }

    void Clear();
    // As Clear; a buffer grown beyond 32768 bytes goes back to 4096.
    void ClearAndShrink();
    // Moves the unconsumed bytes to the front once 32768 bytes are consumed.
    virtual void Compact();
    // Grows to at least `requested` bytes (doubling, or exactly `requested` when doubling
    // is not enough); never shrinks. Above 2147483647: "Size %d exceeds limits".
    void SetCapacity(int64_t requested);
    void CheckSpace(int64_t count) { SetCapacity(FSize + count); }
    void CheckSpaceAt(int64_t offset, int64_t count) { SetCapacity(offset + count); }
    // Counts `count` bytes as written without writing them; they must fit the capacity.
    void Reserve(int64_t count);
    void SkipRead(int64_t count);

protected:
    TBytes FBuffer;
    int64_t FStart = 0;
    int64_t FSize = 0;
    int64_t FCapacity = InitialCapacity;
};

class TTDSWriteMemoryStream;
using TTDSWriteMemoryStreamClass = std::unique_ptr<TTDSWriteMemoryStream> (*)();

// The typed writers of the TDS grammar. Every integer and float goes little-endian.
// The NULL-capable writers put NullLength in place of the length of an empty value:
// 0 here (an empty value), all ones in the TDS 7 buffer (NULL).
class TTDSWriteMemoryStream : public TTDSMemoryStream {
    TESSALY_CLASS(TTDSWriteMemoryStream, TTDSMemoryStream)
public:
    static constexpr int32_t BVarMaxLength = 255;
    static constexpr int32_t USVarMaxLength = 65535;

    TTDSWriteMemoryStream() = default;
    static std::unique_ptr<TTDSWriteMemoryStream> Create();

    uint32_t NullLength() const { return FNullLength; }

    void WriteByte(uint8_t value) { Append(&value, 1); }
    void WriteShortInt(int8_t value) { Append(&value, 1); }
    void WriteWord(uint16_t value) { AppendLE(value); }
    void WriteSmallInt(int16_t value) { AppendLE(static_cast<uint16_t>(value)); }
    void WriteInt32(int32_t value) { AppendLE(static_cast<uint32_t>(value)); }
    void WriteUInt32(uint32_t value) { AppendLE(value); }
    void WriteInt64(int64_t value) { AppendLE(static_cast<uint64_t>(value)); }
    void WriteUInt64(uint64_t value) { AppendLE(value); }
    void WriteSingle(float value);
    void WriteDouble(double value);
    void WriteBuf(const void* data, int32_t count);
    // `count` bytes of `bytes` from `offset`; a range outside the array is refused.
    void WriteBytesPart(const TBytes& bytes, int32_t offset, int32_t count);
    void WriteBytes(const TBytes& bytes);
    void WriteAnsiString(const std::string& value);
    void WriteWideString(const std::u16string& value);
    // The stored bytes of a large value, as stored; nothing for null.
    void WriteBlobData(TBlob* value);

    // One length byte. A value longer than 255 bytes is refused: a length byte that
    // kept only the low 8 bits would announce a different value than the one sent.
    void WriteBVarByte(const void* data, int32_t count);
    void WriteBVarByteBlob(TBlob* value);
    void WriteBVarChar(const std::string& value);
    // A 4-byte length, NullLength for an empty value.
    void WriteLongVarByte(const void* data, int32_t count);
    void WriteLongVarByteBlob(TBlob* value);

    // A 2-byte length, the low 16 bits of NullLength for an empty value; isLong is
    // for the TDS 7 buffer (PLP form).
    virtual void WriteUSVarByte(const void* data, int32_t count, bool isLong);
    virtual void WriteUSVarByteBlob(TBlob* value, bool isLong);
    // A 2-byte length; an empty text is an empty value (00 00), never NULL.
    virtual void WriteUSVarChar(const void* data, int32_t count, bool isLong);
    void WriteUSVarChar(const TBytes& value, bool isLong);
    void WriteUSVarChar(const std::string& value, bool isLong);
    // A 2-byte length in bytes, then the UTF-16LE code units.
    virtual void WriteUSVarWideChar(const std::u16string& value, bool isLong);
    // A 4-byte length (0 stays 0), then the bytes.
    virtual void WriteLongVarChar(const void* data, int32_t count);
    void WriteLongVarChar(const TBytes& value);
    void WriteLongVarChar(const std::string& value);
    virtual void WriteLongVarWideChar(const std::u16string& value);

    // Copies `count` bytes to the absolute `offset` (the header area counts) without
    // moving Size: fills a field reserved earlier whose value is known only now.
    void WriteAt(const void* data, int32_t count, int64_t offset);

protected:
    void Append(const void* data, int64_t count) {
        if (count <= 0)
            return;
        CheckSpace(count);
        std::memcpy(FBuffer.data() + FSize, data, static_cast<size_t>(count));
        FSize += count;
    }
    template <class T> void AppendLE(T value) {
        uint8_t bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        Append(bytes, sizeof(T));
    }
    // The value's stored bytes appended after room for them was made.
    void AppendBlob(TBlob* value, uint32_t size);
    [[noreturn]] static void RaiseUSVarLength(int64_t size, int32_t limit);

    uint32_t FNullLength = 0;
};

// ---- read buffer

// One page of a reply: its valid byte count, then the bytes. Allocated raw, 64 KiB.
struct TStreamPage {
    static constexpr int32_t PageSize = 65536;
    static constexpr int32_t DataSize = PageSize - 4;
    // Written (release) by the thread that receives, read (acquire) by the one that
    // parses: bytes below a published count are complete and never change.
    std::atomic<int32_t> Used;
    uint8_t Data[DataSize];
};
using TStreamPageData = uint8_t[TStreamPage::DataSize];
static_assert(sizeof(TStreamPage) == TStreamPage::PageSize, "a page is 64 KiB");

class TTDSReadMemoryStream : public TObject {
    TESSALY_CLASS(TTDSReadMemoryStream, TObject)
public:
    static constexpr int32_t PageDataSize = TStreamPage::DataSize;

    // The context (not owned) supplies the packets: its ReceivePacket and
    // ReceiveBuffer, its protocol's background reader and socket-error event.
    explicit TTDSReadMemoryStream(TTDSCommandContext* context);
    ~TTDSReadMemoryStream() override;
    TTDSReadMemoryStream(const TTDSReadMemoryStream&) = delete;
    TTDSReadMemoryStream& operator=(const TTDSReadMemoryStream&) = delete;

    TTDSCommandContext* Context() const { return FContext; }

    // Absolute position and received size, both from the first byte of the message.
    int64_t GetPosition() const { return int64_t(FPageIndex) * PageDataSize + FPagePos; }
    int64_t GetSize();
    // At least one unread byte has been received.
    bool HasData();
    void Clear();
    // Stops background reading of this buffer, then Clear; without a protocol nothing.
    void Reset();

    // A bound on the bytes of one message (from Clear to the last packet): a server that
    // never ends its message meets it instead of filling memory; `what` names the
    // message in the error. 0: none.
    void SetMessageLimit(int32_t bytes, const char* what) {
        FMessageLimit = bytes;
        FMessageName = what;
    }
    // Receive one packet (nothing once the response is complete); true for the last.
    bool LoadPacket();
    bool DiscardPacket();
    // Receive through the background reader; socket errors go to the protocol's event.
    void ReadNextPacket();
    void ReadToEnd();
    void SkipToEnd();
    // Makes at least one more byte readable, receiving when needed. Past the end of a
    // complete message: "unexpected end of TDS message".
    void RequireData();

    void ReadBuf(void* dest, int32_t count);
    void Skip(int32_t count);
    // The `count` bytes that start `offset` bytes after the position; the position
    // does not move and no page is released.
    void Peek(void* dest, int32_t count, int32_t offset);
    uint8_t PeekByte();
    int64_t TokenEnd() const { return FTokenEnd; }
    void SetTokenEnd(int64_t position) { FTokenEnd = position; }
    void SkipToTokenEnd();
    // Count characters: UTF-16LE (2 bytes each) converted to UTF-8 with trailing NULs
    // removed, or, with isAnsi, Count bytes unchanged.
    void ReadString(std::string& dest, int32_t count, bool isAnsi);

    uint8_t ReadByte() { return ReadFixed<uint8_t>(); }
    int8_t ReadShortInt() { return static_cast<int8_t>(ReadFixed<uint8_t>()); }
    uint16_t ReadWord() { return ReadFixed<uint16_t>(); }
    int16_t ReadSmallInt() { return static_cast<int16_t>(ReadFixed<uint16_t>()); }
    uint32_t ReadUInt32() { return ReadFixed<uint32_t>(); }
    int32_t ReadInt32() { return static_cast<int32_t>(ReadFixed<uint32_t>()); }
    int64_t ReadInt64() { return static_cast<int64_t>(ReadFixed<uint64_t>()); }
    uint64_t ReadUInt64() { return ReadFixed<uint64_t>(); }
    float ReadSingle();
    double ReadDouble();
    TBytes ReadBVarByte();
    TBytes ReadUSVarByte();
    std::string ReadBVarChar(bool isAnsi);
    std::string ReadUSVarChar(bool isAnsi);

    // The start of the token being read. A reply cut by a time-out is read on from there
    // once the server was asked to stop: the token's pages stay (up to MaxMarkedPages
    // after its first) until the next mark.
    void MarkTokenStart();
    // Back to the mark: true when the position is at a token's start then (no mark is
    // also one, unless a token too long to keep dropped it).
    bool RewindToTokenStart();
    static constexpr int32_t MaxMarkedPages = 2;

    // For tests and diagnostics: pages in the list and whether one is still held.
    int32_t PageCount();
    bool PageHeld(int32_t index);

private:
    template <class T> T ReadFixed() {
        uint8_t bytes[sizeof(T)];
        if (FPageEnd - FPagePos >= int32_t(sizeof(T))) {
            std::memcpy(bytes, FPageData + FPagePos, sizeof(T));
            FPagePos += sizeof(T);
        } else {
            ReadBuf(bytes, sizeof(T));
        }
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v = static_cast<T>(v | (static_cast<T>(bytes[i]) << (8 * i)));
        return v;
    }
    // Copies (dest not null) or passes over count bytes.
    void Advance(uint8_t* dest, int64_t count);
    // RequireData, raising when it could not make a byte readable and the message is
    // complete.
    void RequireMore();
    bool LoadPacketInto(bool keep);
    template <class F> void WithSocketErrors(F&& receive);
    static TStreamPage* NewPage();
    static void FreePage(TStreamPage* page);
    void ReleasePagesAfterFirst();
    // Frees the pages a mark kept, from its page (never the first) to before `end`.
    void FreeMarkedPages(int32_t end);

    TTDSCommandContext* FContext;
    std::vector<TStreamPage*> FPages; // guarded by FLock; released entries are null
    TBytes FScratch;
    TCriticalSection FLock;
    // The reading thread's view of the current page.
    uint8_t* FPageData = nullptr;
    int32_t FPageEnd = 0;
    int32_t FPageIndex = 0;
    int32_t FPagePos = 0;
    int64_t FTokenEnd = -1;
    int32_t FMessageLimit = 0;
    const char* FMessageName = "";
    bool FFreePages = true;
    // The token mark: its page (-1: none) and position there; lost when a token outgrew it.
    int32_t FMarkIndex = -1;
    int32_t FMarkPos = 0;
    bool FMarkLost = false;
};

// ---- background reader

// The lock and the pass event of one reader, shared with its thread.
struct TTDSReaderState {
    // Held by whoever receives a packet for a read buffer, for the whole packet.
    TCriticalSection Lock;
    // Auto-reset; set after every pass of the thread and by StopReading.
    TEvent PassDone{false, false};
};

class TTDSReadThread : public TThread {
    TESSALY_CLASS(TTDSReadThread, TThread)
public:
    static constexpr size_t ReadThreadStackSize = 4194304;

    explicit TTDSReadThread(std::shared_ptr<TTDSReaderState> state);
    ~TTDSReadThread() override;

    // These run under the reader's lock.
    bool IsIdle() { return !FWorkEvent.IsSet(); }
    void StartWork(TTDSReadMemoryStream* stream);
    void StopWork();
    // Also read without the lock, to tell whose reply a pass in progress receives.
    TTDSReadMemoryStream* Stream() const { return FStream.load(std::memory_order_acquire); }
    // Raises, here, the exception of the last failed pass, once.
    void CheckError();
    // Threads whose body runs, process-wide (for tests and diagnostics).
    static int32_t RunningCount() { return FRunning.load(std::memory_order_acquire); }

protected:
    void Execute() override;
    void TerminatedSet() override { FWorkEvent.SetEvent(); }

private:
    std::shared_ptr<TTDSReaderState> FState;
    TEvent FWorkEvent{true, false};
    std::unique_ptr<Exception> FSavedError;
    std::atomic<TTDSReadMemoryStream*> FStream{nullptr};
    static std::atomic<int32_t> FRunning;
};

// Completes a reply in the background while the caller parses its first packets: one
// thread per connection, created on first use, one packet per pass.
class TTDSReader : public TObject {
    TESSALY_CLASS(TTDSReader, TObject)
public:
    // Grace beyond the receive time-out that a caller waits for the thread's pass.
    static constexpr uint32_t PassWaitMarginMs = 5000;
    // With no receive time-out, the caller looks again this often while a pass runs.
    static constexpr uint32_t PassWaitSliceMs = 1000;
    // How long destruction waits for the thread once its transport is closed.
    static constexpr uint32_t StopWaitMs = 30000;

    TTDSReader();
    // Ends the thread: it is told to terminate and woken, then awaited (bounded).
    ~TTDSReader() override;
    TTDSReader(const TTDSReader&) = delete;
    TTDSReader& operator=(const TTDSReader&) = delete;

    void StartReading(TTDSReadMemoryStream* stream);
    void StopReading();
    // Stops the thread's work when it is this buffer's (a buffer being freed).
    void StopReading(TTDSReadMemoryStream* stream);
    void CheckThreadError();
    // Makes progress for the reading thread: raises an error the thread saved, loads
    // one packet here when the thread is idle, else waits for the thread's next pass
    // (at most the receive time-out plus a margin, waitSeconds; 0 waits in slices).
    void ReadNext(TTDSReadMemoryStream* stream, int32_t waitSeconds);
    void ReadToEnd(TTDSReadMemoryStream* stream);
    void SkipToEnd(TTDSReadMemoryStream* stream);
    // Receives, here, the rest of a message the thread is busy with.
    void FinishReading();

    // True while the thread has work (for the protocol's destruction and tests).
    bool Busy();
    // True while the thread works on this buffer.
    bool ReadsInto(TTDSReadMemoryStream* stream);
    bool HasThread() const { return FThread != nullptr; }
    // Replaces the receive time-out plus margin as the bound of a wait for a pass
    // (milliseconds; negative: computed again).
    void SetPassWaitLimitMs(int64_t value) { FPassWaitLimitMs = value; }

private:
    void WaitForPass(int32_t waitSeconds);
    void TakeWorkFrom(TTDSReadMemoryStream* stream);

    std::shared_ptr<TTDSReaderState> FState;
    std::unique_ptr<TTDSReadThread> FThread;
    int64_t FPassWaitLimitMs = -1;
};

} // namespace tessaly
