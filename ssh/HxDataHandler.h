#pragma once
// The receive buffer between the SSH packet socket and the packet layer, and the
// abstract receiver of transport data.
//
// Unread bytes lie in Data from ReadPos to WritePos - 1. The 4 bytes before ReadPos
// always exist and belong to nobody: the packet layer writes the sequence number there
// to check an HMAC without copying. Both positions start at 4 and return to 4 whenever
// the buffer is emptied or compacted.

#include <cstdint>

#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"

namespace tessaly {

class TDataPacket : public TObject {
    TESSALY_CLASS(TDataPacket, TObject)
public:
    static constexpr int32_t InitialSize = 264192;
    static constexpr int32_t Front = 4;

    TDataPacket();
    ~TDataPacket() override;

    TBytes& Data() { return FData; }
    const TBytes& Data() const { return FData; }
    int32_t ReadPos() const { return FReadPos; }
    int32_t WritePos() const { return FWritePos; }
    // Positions are the caller's: ReadPos stays at or above 4 and at or below WritePos,
    // WritePos at or below the buffer's length.
    void SetReadPos(int32_t value);
    void SetWritePos(int32_t value);
    int32_t Unread() const { return FWritePos - FReadPos; }

    // When fewer than n bytes are free behind WritePos, the buffer grows to
    // WritePos + n bytes (contents kept).
    void Reserve(int32_t n);
    // Appends count bytes (Reserve first).
    void Append(const void* buffer, int32_t count);
    // Nothing unread: both positions back to 4. More than 2048 bytes unread, or
    // ReadPos beyond 2048: the unread bytes move to offset 4. Otherwise nothing moves.
    void Compact();
    bool HasData() const { return FReadPos < FWritePos; }

private:
    TBytes FData;
    int32_t FReadPos = Front;
    int32_t FWritePos = Front;
};

// The receiver of transport data. OnData consumes what it can and sets needed to the
// number of further bytes it needs before it can make progress (0 or less: none in
// particular).
class TDataHandler : public TObject {
    TESSALY_CLASS(TDataHandler, TObject)
public:
    ~TDataHandler() override = default;
    virtual void OnData(TDataPacket& buffer, int32_t& needed) = 0;
    virtual void OnError(const Exception& e) = 0;
    virtual void OnClose() = 0;
};

} // namespace tessaly
