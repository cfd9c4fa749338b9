/*
 * Keeps the unread bytes of a growing buffer between two checked positions, so that a receiver can
 * append at one end and consume at the other.
 */
#include "ssh/HxDataHandler.h"

#include <cstring>

#include "runtime/HxConsts.h"

namespace tessaly {

TDataPacket::TDataPacket() : FData(InitialSize) {}

TDataPacket::~TDataPacket() = default;

void TDataPacket::SetReadPos(int32_t value) {
    if (value < Front || value > FWritePos)
        throw EHxError(seInvalidInputArgs);
    FReadPos = value;
}

void TDataPacket::SetWritePos(int32_t value) {
    if (value < FReadPos || value > static_cast<int32_t>(FData.size()))
        throw EHxError(seInvalidInputArgs);
    FWritePos = value;
}

void TDataPacket::Reserve(int32_t n) {
    if (n < 0)
        throw EHxError(seInvalidInputArgs);
    // Growing may move the bytes, so pointers taken from Data() before the call are void; offsets
    // stay good.
    if (static_cast<int64_t>(FData.size()) - FWritePos < n)
        FData.resize(static_cast<size_t>(FWritePos) + static_cast<size_t>(n));
}

void TDataPacket::Append(const void* buffer, int32_t count) {
    if (count <= 0)
        return;
    Reserve(count);
    std::memcpy(FData.data() + FWritePos, buffer, static_cast<size_t>(count));
    FWritePos += count;
}

void TDataPacket::Compact() {
    const int32_t unread = FWritePos - FReadPos;
    if (unread == 0) {
        FReadPos = FWritePos = Front;
        return;
    }
    // ReadPos 100 and WritePos 300 stay put; 3000 and 3100 become 4 and 104. The ranges may
    // overlap, hence memmove.
    if (unread > 2048 || FReadPos > 2048) {
        std::memmove(FData.data() + Front, FData.data() + FReadPos, static_cast<size_t>(unread));
        FReadPos = Front;
        FWritePos = Front + unread;
    }
}

} // namespace tessaly
