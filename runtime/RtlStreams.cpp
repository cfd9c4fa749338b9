#include "runtime/RtlStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace tessaly {

using namespace RtlStreamsConsts;

// ---- TStream ----

int32_t TStream::Seek(int32_t offset, uint16_t origin) {
    static constexpr TSeekOrigin kOrigins[] = {soBeginning, soCurrent, soEnd};
    if (origin > soFromEnd)
        throw EStreamError(SSeekError);
    const int64_t pos = Seek(static_cast<int64_t>(offset), kOrigins[origin]);
    return static_cast<int32_t>(pos);
}

int32_t TStream::Read(TBytes& buffer, int32_t offset, int32_t count) {
    if (count <= 0)
        return 0;
    if (offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EReadError(SReadError);
    return Read(buffer.data() + offset, count);
}

int32_t TStream::Write(const TBytes& buffer, int32_t offset, int32_t count) {
    if (count <= 0)
        return 0;
    if (offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EWriteError(SWriteError);
    return Write(buffer.data() + offset, count);
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
    if (count < 0)
        throw EReadError(FormatArgs, SNegativeCount, count);
    // A stream may hand out its data in pieces (files, pipes): keep reading until
    // the count is met or the stream has nothing more.
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const int32_t n = Read(p + done, count - done);
        if (n <= 0)
            throw EReadError(SReadError);
        done += n;
    }
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
    if (count < 0)
        throw EWriteError(FormatArgs, SNegativeCount, count);
    const auto* p = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const int32_t n = Write(p + done, count - done);
        if (n <= 0)
            throw EWriteError(SWriteError);
        done += n;
    }
}

void TStream::ReadBuffer(TBytes& buffer, int32_t offset, int32_t count) {
    if (count == 0)
        return;
    if (count < 0 || offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EReadError(SReadError);
    ReadBuffer(buffer.data() + offset, count);
}

void TStream::WriteBuffer(const TBytes& buffer, int32_t offset, int32_t count) {
    if (count == 0)
        return;
    if (count < 0 || offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EWriteError(SWriteError);
    WriteBuffer(buffer.data() + offset, count);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    if (count < 0)
        throw EReadError(FormatArgs, SNegativeCount, count);
    constexpr int32_t kChunk = 64 * 1024;
    TBytes buf(static_cast<size_t>(std::min<int64_t>(count, kChunk)));
    int64_t left = count;
    while (left > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, kChunk));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}

int64_t TStream::GetSize() {
    const int64_t pos = Seek(int64_t(0), soCurrent);
    const int64_t size = Seek(int64_t(0), soEnd);
    Seek(pos, soBeginning);
    return size;
}

// ---- TCustomMemoryStream ----

int32_t TCustomMemoryStream::Read(void* buffer, int32_t count) {
    if (count <= 0 || FPosition < 0 || FPosition >= FSize)
        return 0;
    const int64_t n = std::min<int64_t>(count, FSize - FPosition);
    std::memmove(buffer, FMemory + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TCustomMemoryStream::Write(const void* buffer, int32_t count) {
    // A fixed block: write only what fits.
    if (count <= 0 || FPosition < 0 || FPosition >= FSize)
        return 0;
    const int64_t n = std::min<int64_t>(count, FSize - FPosition);
    std::memmove(FMemory + FPosition, buffer, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base;
    switch (origin) {
    case soBeginning:
        base = 0;
        break;
    case soCurrent:
        base = FPosition;
        break;
    case soEnd:
        base = FSize;
        break;
    default:
        throw EStreamError(SSeekError);
    }
    // The offset is the caller's number: a sum past the 64-bit range is refused.
    if (__builtin_add_overflow(base, offset, &base))
        throw EStreamError(SSeekError);
    FPosition = base;
    return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream& stream) {
    int64_t left = FSize;
    const uint8_t* p = FMemory;
    while (left > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, std::numeric_limits<int32_t>::max()));
        stream.WriteBuffer(p, n);
        p += n;
        left -= n;
    }
}

void TCustomMemoryStream::SaveToFile(const std::string& fileName) {
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

// ---- TMemoryStream ----

void TMemoryStream::SetCapacity(int64_t newCapacity) {
    if (newCapacity < 0)
        throw EStreamError(SSizeError);
    try {
        FData.resize(static_cast<size_t>(newCapacity));
    } catch (const std::bad_alloc&) {
        throw EStreamError(SMemoryStreamError);
    } catch (const std::length_error&) {
        throw EStreamError(SMemoryStreamError);
    }
    if (FSize > newCapacity)
        FSize = newCapacity;
    SetPointer(FData.empty() ? nullptr : FData.data(), FSize);
}

void TMemoryStream::Grow(int64_t needed) {
    const int64_t cap = Capacity();
    if (needed <= cap)
        return;
    SetCapacity(std::max(needed, cap + cap / 2));
}

void TMemoryStream::SetSizeImpl(int64_t newSize) {
    if (newSize < 0)
        throw EStreamError(SSizeError);
    const int64_t oldPosition = FPosition;
    Grow(newSize);
    if (newSize > FSize)
        std::memset(FData.data() + FSize, 0, static_cast<size_t>(newSize - FSize));
    FSize = newSize;
    SetPointer(FData.empty() ? nullptr : FData.data(), FSize);
    if (oldPosition > newSize)
        FPosition = newSize;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
    int64_t end;
    if (count <= 0 || FPosition < 0 || __builtin_add_overflow(FPosition, count, &end))
        return 0;
    if (end > FSize) {
        Grow(end);
        // A write past the end after a forward seek leaves a gap of zeros, not stale bytes.
        if (FPosition > FSize)
            std::memset(FData.data() + FSize, 0, static_cast<size_t>(FPosition - FSize));
        FSize = end;
        SetPointer(FData.data(), FSize);
    }
    std::memmove(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = end;
    return count;
}

void TMemoryStream::Clear() {
    TBytes().swap(FData);
    FSize = 0;
    FPosition = 0;
    SetPointer(nullptr, 0);
}

void TMemoryStream::LoadFromStream(TStream& stream) {
    stream.SetPosition(0);
    const int64_t count = stream.Size();
    SetSize(count);
    if (count > 0) {
        int64_t done = 0;
        while (done < count) {
            const int32_t n =
                static_cast<int32_t>(std::min<int64_t>(count - done, std::numeric_limits<int32_t>::max()));
            stream.ReadBuffer(FData.data() + done, n);
            done += n;
        }
    }
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

// ---- TBytesStream ----

TBytesStream::TBytesStream(TBytes bytes) {
    FData = std::move(bytes);
    FSize = static_cast<int64_t>(FData.size());
    SetPointer(FData.empty() ? nullptr : FData.data(), FSize);
}

// ---- THandleStream / TFileStream ----

int32_t THandleStream::Read(void* buffer, int32_t count) {
    if (count <= 0)
        return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < static_cast<size_t>(count)) {
        const ssize_t n = ::read(FHandle, p + done, static_cast<size_t>(count) - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EReadError(SReadError);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
    if (count <= 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < static_cast<size_t>(count)) {
        const ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(count) - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EWriteError(SWriteError);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin > soEnd)
        throw EStreamError(SSeekError);
    const off_t r = ::lseek(FHandle, static_cast<off_t>(offset), kWhence[origin]);
    if (r < 0)
        throw EStreamError(SSeekError);
    return static_cast<int64_t>(r);
}

void THandleStream::SetSizeImpl(int64_t newSize) {
    const int64_t pos = Seek(int64_t(0), soCurrent);
    if (newSize < 0 || ::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0)
        throw EStreamError(SSetSizeError);
    if (pos > newSize)
        Seek(newSize, soBeginning);
}

namespace {

int OpenFlags(uint16_t mode) {
    if (mode == fmCreate || (mode & 0xFF00) == fmCreate)
        return O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    static constexpr int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY};
    return kAccess[mode & 3] | O_CLOEXEC;
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights)
    : THandleStream(-1), FFileName(fileName) {
    const int flags = OpenFlags(mode);
    int fd;
    do {
        fd = ::open(fileName.c_str(), flags, static_cast<mode_t>(rights));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        if (flags & O_CREAT)
            throw EFCreateError(FormatArgs, SFCreateErrorEx, fileName, reason);
        throw EFOpenError(FormatArgs, SFOpenErrorEx, fileName, reason);
    }
    FHandle = fd;
}

TFileStream::~TFileStream() {
    if (FHandle >= 0)
        ::close(FHandle);
}

// ---- TBufferedFileStream ----

namespace {

int32_t CheckedBufferSize(int32_t bufferSize) {
    if (bufferSize <= 0)
        throw EStreamError(FormatArgs, SBufferSize, bufferSize);
    return bufferSize;
}

} // namespace

TBufferedFileStream::TBufferedFileStream(const std::string& fileName, uint16_t mode, int32_t bufferSize)
    : TBufferedFileStream(fileName, mode, 0666u, bufferSize) {}

TBufferedFileStream::TBufferedFileStream(const std::string& fileName, uint16_t mode, uint32_t rights,
                                         int32_t bufferSize)
    : TFileStream(fileName, mode, rights), FBufferSize(CheckedBufferSize(bufferSize)),
      // A file opened for writing only cannot fill the window: it then holds only
      // bytes written through it.
      FCanRead(mode == fmCreate || (mode & 0xFF00) == fmCreate || (mode & 3) != fmOpenWrite) {
    FBuffer.resize(static_cast<size_t>(FBufferSize));
    SyncBuffer(true);
}

TBufferedFileStream::~TBufferedFileStream() {
    try {
        SyncBuffer(false);
    } catch (...) {
        // A destructor cannot report it; Flush can.
    }
}

void TBufferedFileStream::SyncBuffer(bool refill) {
    if (FModified) {
        THandleStream::Seek(FBufferStart, soBeginning);
        const auto count = static_cast<int32_t>(FBufferEnd - FBufferStart);
        // A short write would lose the rest of the window silently.
        if (THandleStream::Write(FBuffer.data(), count) != count)
            throw EWriteError(SWriteError);
        FModified = false;
    }
    THandleStream::Seek(FPosition, soBeginning);
    FBufferStart = FPosition;
    FBufferEnd = FPosition;
    if (refill && FCanRead)
        FBufferEnd += THandleStream::Read(FBuffer.data(), FBufferSize);
}

int32_t TBufferedFileStream::Read(void* buffer, int32_t count) {
    if (count <= 0)
        return 0;
    if (!FCanRead)
        throw EReadError(SReadError);
    if (count >= FBufferSize) {
        SyncBuffer(false);
        const int32_t n = THandleStream::Read(buffer, count);
        FPosition += n;
        return n;
    }
    if (FPosition < FBufferStart || FPosition + count > FBufferEnd)
        SyncBuffer(true);
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, FBufferEnd - FPosition));
    std::memcpy(buffer, FBuffer.data() + (FPosition - FBufferStart), static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TBufferedFileStream::Write(const void* buffer, int32_t count) {
    if (count <= 0)
        return 0;
    if (count >= FBufferSize) {
        SyncBuffer(false);
        const int32_t n = THandleStream::Write(buffer, count);
        FPosition += n;
        return n;
    }
    // The window must stay one run of file bytes: a write that starts past the
    // buffered bytes would otherwise write back whatever the buffer held in the gap.
    if (FPosition < FBufferStart || FPosition > FBufferEnd || FPosition + count > FBufferStart + FBufferSize)
        SyncBuffer(true);
    std::memcpy(FBuffer.data() + (FPosition - FBufferStart), buffer, static_cast<size_t>(count));
    FModified = true;
    FPosition += count;
    FBufferEnd = std::max(FBufferEnd, FPosition);
    return count;
}

int64_t TBufferedFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (!FSeekThroughBuffer) {
        FPosition = THandleStream::Seek(offset, origin);
        return FPosition;
    }
    switch (origin) {
    case soBeginning:
        if (offset < 0)
            throw EStreamError(SSeekError);
        if (offset < FBufferStart || offset > FBufferEnd)
            SyncBuffer(false);
        FPosition = offset;
        break;
    case soCurrent: {
        const int64_t target = FPosition + offset;
        if (target < 0)
            throw EStreamError(SSeekError);
        if (target < FBufferStart || target > FBufferEnd)
            SyncBuffer(false);
        FPosition = target;
        break;
    }
    case soEnd:
        SyncBuffer(false);
        FPosition = THandleStream::Seek(offset, soEnd);
        break;
    default:
        throw EStreamError(SSeekError);
    }
    return FPosition;
}

void TBufferedFileStream::SetSizeImpl(int64_t newSize) {
    if (newSize < FBufferEnd)
        SyncBuffer(false);
    struct TRestore {
        bool& Flag;
        ~TRestore() { Flag = true; }
    } restore{FSeekThroughBuffer};
    FSeekThroughBuffer = false;
    THandleStream::SetSizeImpl(newSize);
    Seek(newSize, soBeginning);
}

} // namespace tessaly
