#pragma once
// Byte streams of the component model: the abstract TStream (read, write, seek,
// size), and the memory, byte-array and file streams built on it.
//
// Read and Write move at most `count` bytes and return how many moved; a short
// count is not an error there. ReadBuffer and WriteBuffer are the all-or-nothing
// forms: they raise EReadError / EWriteError when fewer bytes than asked move, so
// a truncated input never passes as data.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"

namespace tessaly {

using TBytes = std::vector<uint8_t>;

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// The 16-bit origins of the 32-bit Seek form.
constexpr uint16_t soFromBeginning = 0;
constexpr uint16_t soFromCurrent = 1;
constexpr uint16_t soFromEnd = 2;

// File open modes: one access mode, optionally or-ed with a share mode. fmCreate
// creates the file or truncates an existing one and opens it for reading and writing.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

namespace RtlStreamsConsts {
constexpr const char* SReadError = "Stream read error";
constexpr const char* SWriteError = "Stream write error";
constexpr const char* SMemoryStreamError = "Out of memory while expanding memory stream";
constexpr const char* SFCreateErrorEx = "Cannot create file \"%s\". %s";
constexpr const char* SFOpenErrorEx = "Cannot open file \"%s\". %s";
constexpr const char* SSeekError = "Stream seek error";
constexpr const char* SSizeError = "Stream size error";
constexpr const char* SSetSizeError = "Error setting stream size";
constexpr const char* SBufferSize = "Invalid stream buffer size (%d)";
constexpr const char* SNegativeCount = "Invalid stream operation: negative count (%d)";
} // namespace RtlStreamsConsts

TESSALY_DECLARE_EXCEPTION(EStreamError, Exception)
TESSALY_DECLARE_EXCEPTION(EFilerError, EStreamError)
TESSALY_DECLARE_EXCEPTION(EReadError, EFilerError)
TESSALY_DECLARE_EXCEPTION(EWriteError, EFilerError)
TESSALY_DECLARE_EXCEPTION(EFileStreamError, EStreamError)
TESSALY_DECLARE_EXCEPTION(EFCreateError, EFileStreamError)
TESSALY_DECLARE_EXCEPTION(EFOpenError, EFileStreamError)

class TStream : public TObject {
    TESSALY_CLASS(TStream, TObject)
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Moves up to count bytes; returns the number moved (0 at the end or for count <= 0).
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // Returns the new position. The 64-bit form is the one descendants override.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    int32_t Seek(int32_t offset, uint16_t origin);

    // The array forms read into / write from buffer[offset ..].
    int32_t Read(TBytes& buffer, int32_t offset, int32_t count);
    int32_t Write(const TBytes& buffer, int32_t offset, int32_t count);

    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    void ReadBuffer(TBytes& buffer, int32_t offset, int32_t count);
    void WriteBuffer(const TBytes& buffer, int32_t offset, int32_t count);
    void WriteBytes(const TBytes& buffer) { WriteBuffer(buffer.data(), static_cast<int32_t>(buffer.size())); }

    // Copies count bytes from source's position; count 0 copies the whole source from
    // its start. Returns the number of bytes copied; a short source raises EReadError.
    int64_t CopyFrom(TStream& source, int64_t count);

    int64_t Position() { return Seek(int64_t(0), soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    int64_t Size() { return GetSize(); }
    void SetSize(int64_t newSize) { SetSizeImpl(newSize); }

protected:
    // Default: seeks to the end and back.
    virtual int64_t GetSize();
    // Default: the stream has no size of its own to change, so the call does nothing.
    virtual void SetSizeImpl(int64_t newSize) { (void)newSize; }
};

// A stream over a block of memory it does not manage; descendants decide where
// the block comes from and how it grows.
class TCustomMemoryStream : public TStream {
    TESSALY_CLASS(TCustomMemoryStream, TStream)
public:
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    using TStream::Read;
    using TStream::Seek;
    using TStream::Write;

    void* Memory() const { return FMemory; }
    void SaveToStream(TStream& stream);
    void SaveToFile(const std::string& fileName);

protected:
    int64_t GetSize() override { return FSize; }
    void SetPointer(void* ptr, int64_t size) {
        FMemory = static_cast<uint8_t*>(ptr);
        FSize = size;
    }

    uint8_t* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
};

// A growable in-memory stream. Capacity grows to at least what a write needs (by
// half again at least, so appends are amortised constant) and never shrinks except
// through Clear or SetCapacity.
class TMemoryStream : public TCustomMemoryStream {
    TESSALY_CLASS(TMemoryStream, TCustomMemoryStream)
public:
    TMemoryStream() = default;
    int32_t Write(const void* buffer, int32_t count) override;
    using TCustomMemoryStream::Write;

    void Clear();
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);
    int64_t Capacity() const { return static_cast<int64_t>(FData.size()); }
    void SetCapacity(int64_t newCapacity);

protected:
    void SetSizeImpl(int64_t newSize) override;
    void Grow(int64_t needed);

    TBytes FData;
};

// A memory stream over a byte array that the caller can take back. Bytes() is the
// storage itself: its length is the capacity, which may exceed Size(); BytesCopy()
// gives exactly the Size() bytes.
class TBytesStream : public TMemoryStream {
    TESSALY_CLASS(TBytesStream, TMemoryStream)
public:
    TBytesStream() = default;
    explicit TBytesStream(TBytes bytes);
    const TBytes& Bytes() const { return FData; }
    TBytes BytesCopy() const { return TBytes(FData.begin(), FData.begin() + FSize); }
};

// A stream over an operating-system file descriptor it owns or borrows.
class THandleStream : public TStream {
    TESSALY_CLASS(THandleStream, TStream)
public:
    explicit THandleStream(int handle) : FHandle(handle) {}
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    using TStream::Read;
    using TStream::Seek;
    using TStream::Write;
    int Handle() const { return FHandle; }

protected:
    void SetSizeImpl(int64_t newSize) override;
    int FHandle;
};

// A file opened by a UTF-8 name with one of the fm* modes; closed by the destructor.
// Share modes are accepted for the callers' sake but not enforced: POSIX files have
// no mandatory sharing rules.
class TFileStream : public THandleStream {
    TESSALY_CLASS(TFileStream, THandleStream)
public:
    TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights = 0666);
    ~TFileStream() override;
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// A file stream with one write-back buffer: reads and writes smaller than the buffer
// go through a window of the file held in memory; transfers of the buffer's size or
// more go straight to the file. Pending bytes reach the file when the window moves,
// at Flush and at destruction (where a failure cannot be reported: call Flush first
// when the outcome matters). The size query flushes, so it counts pending bytes.
// One thread at a time.
class TBufferedFileStream : public TFileStream {
    TESSALY_CLASS(TBufferedFileStream, TFileStream)
public:
    // A created file gets rights 0666 under the process umask, as TFileStream's.
    TBufferedFileStream(const std::string& fileName, uint16_t mode, int32_t bufferSize);
    TBufferedFileStream(const std::string& fileName, uint16_t mode, uint32_t rights, int32_t bufferSize);
    ~TBufferedFileStream() override;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    using TStream::Read;
    using TStream::Seek;
    using TStream::Write;

    // Writes pending bytes; a write the file takes short raises EWriteError.
    void Flush() { SyncBuffer(false); }

    // The window: file offsets of the first buffered byte and just past the last.
    int64_t BufferStart() const { return FBufferStart; }
    int64_t BufferEnd() const { return FBufferEnd; }
    int32_t BufferSize() const { return FBufferSize; }
    bool Modified() const { return FModified; }

protected:
    void SetSizeImpl(int64_t newSize) override;

private:
    // Writes pending bytes back, then either empties the buffer at Position or, with
    // refill, reads the window starting at Position.
    void SyncBuffer(bool refill);

    int64_t FPosition = 0;
    int64_t FBufferStart = 0;
    int64_t FBufferEnd = 0;
    std::vector<uint8_t> FBuffer;
    int32_t FBufferSize;
    bool FModified = false;
    bool FSeekThroughBuffer = true;
    bool FCanRead;
};

} // namespace tessaly
