#pragma once
// The queue in which received, decoded bytes wait until the application reads them:
// a chain of fixed-size blocks between one writer (the thread that receives and
// decodes) and one reader, who may wait for a number of bytes with a time-out. Data is
// copied once in and once out, never moved; a block read through is kept for the
// writer's next block (a few at most; more are freed), and a lone block read to its
// end is reused from its start. The TLS
// session controller keeps one (blocks of 16384 bytes), an SSH channel another
// (65536).
//
// One writer and one reader may run at once; two writers, or two readers, may not.
// The lock guards positions and the chain only, never a copy: bytes below the write
// position are never touched again by the writer, so the reader copies them unlocked.
//
// A writer that would otherwise run ahead of its reader without bound (a background
// reader of a transport) pauses itself (PauseWriter) once enough waits, and is resumed
// (OnWriterResume, on the reader's thread) when the reader has taken half of it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

class TReceiveBuffer : public TObject {
    TESSALY_CLASS(TReceiveBuffer, TObject)
public:
    // A block size below 1 raises EHxError seInvalidInputArgs.
    explicit TReceiveBuffer(int32_t blockSize);
    ~TReceiveBuffer() override;
    TReceiveBuffer(const TReceiveBuffer&) = delete;
    TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;

    int32_t BlockSize() const { return FBlockSize; }
    int32_t BlockCount() const;
    // Read-through blocks kept for the writer's next blocks (not in BlockCount).
    int32_t SpareBlockCount() const;

    // Appends `count` bytes from buffer + offset, wakes a waiting reader, then calls
    // OnDataReceived outside every lock of the buffer (its exception reaches the
    // caller; the data stays written). Between HoldWakeUps and ReleaseWakeUps the
    // writer only stores.
    void Write(const void* buffer, int32_t offset, int32_t count);
    // For a writer that stores several pieces in a row (the records of one transport
    // read): the waiting reader wakes, and OnDataReceived runs, once at
    // ReleaseWakeUps when anything was written meanwhile. Writer's thread only; Close
    // still wakes at once.
    void HoldWakeUps();
    // False when no hold was in force.
    bool ReleaseWakeUps();
    bool WakeUpsHeld() const;
    // Moves up to `count` waiting bytes to buffer + offset and returns how many; never
    // waits. A null buffer drops the bytes.
    int32_t Read(void* buffer, int32_t offset, int32_t count);
    // Writes every waiting byte to the stream; a stream that refuses bytes raises its
    // error, and the bytes of that pass stay waiting.
    int32_t ReadToStream(TStream& stream);
    // True once `count` bytes wait. False with seConnectionTimeout when `timeoutMs`
    // runs out (0: look once, do not wait), or with seSocketClosed as soon as the
    // buffer is closed with too few bytes. The whole call is bounded by the time-out.
    bool WaitForData(int32_t count, uint32_t timeoutMs, THxErrorCode& errorCode);
    bool WaitForData(int32_t count, uint32_t timeoutMs);
    int32_t DataLength() const;
    // The waiting byte at `index` (0 is the next to read), left in place; an index
    // outside the waiting bytes raises EHxError seNotEnoughData.
    uint8_t ByteAt(int32_t index) const;
    // The position of the first waiting byte equal to `value` at or after
    // `startIndex`; -1 when none.
    int32_t IndexOf(uint8_t value, int32_t startIndex) const;
    // No more data will come: waits end at once; what waits can still be read.
    void Close();
    // Calls OnDataReceived with nothing new written (its exception reaches the caller):
    // a writer that met the end tells a reader who waits for the handler, and that
    // reader learns what ended it by reading. Not once a call of the handler has raised:
    // that failure, which ends the writer, is the handler's own.
    void NotifyEnd();
    bool Closed() const;
    void SetOnDataReceived(std::function<void(TObject* Sender)> handler);

    // True, and the writer counts as paused, when `limit` or more bytes wait; false (the
    // writer goes on) otherwise, and always after EndWriterPause(true). A Read that
    // leaves half the limit or less waiting ends the pause and then calls the resume
    // handler once, outside every lock of the buffer.
    bool PauseWriter(int32_t limit);
    // Ends a pause without the handler; true when one was in force. `forGood` refuses
    // every later pause (a writer that must read to the end), false allows them again.
    bool EndWriterPause(bool forGood);
    bool WriterPaused() const;
    void SetOnWriterResume(std::function<void()> handler);

private:
    using TBlock = std::unique_ptr<uint8_t[]>;
    // Read-through blocks kept for the writer, in bytes: a block freed by the reader's
    // thread and taken anew by the writer's went back to the system and had its pages
    // faulted in and cleared again, which cost a bulk transfer more than its decryption.
    static constexpr int32_t SpareBytes = 262144;

    int32_t DataLengthLocked() const;
    void Notify();
    // The readable run of the oldest block, under the lock.
    int32_t AvailableLocked(const uint8_t*& block) const;
    // True when it ended the writer's pause.
    bool Consumed(int32_t count);
    void ResumeWriter();
    // A spare block, or a new one (its bytes left as they are: every byte is written
    // before it is read).
    TBlock TakeBlockLocked();

    const int32_t FBlockSize;
    // Oldest (the read block) first, the write block last; never empty.
    std::deque<TBlock> FBlocks;
    std::vector<TBlock> FSpare;
    int32_t FReadPos = 0;
    int32_t FWritePos = 0;
    bool FClosed = false;
    // HoldWakeUps is in force; something was written since.
    bool FHeld = false;
    bool FWakePending = false;
    // The writer paused at FPauseLimit waiting bytes.
    bool FWriterPaused = false;
    bool FPausesRefused = false;
    int32_t FPauseLimit = 0;
    mutable TCriticalSection FLock;
    TCriticalSection FEventLock;
    TEvent FDataEvent{true, false};
    std::function<void(TObject* Sender)> FOnDataReceived;
    std::atomic<bool> FHandlerRaised{false};
    std::function<void()> FOnWriterResume;
};

} // namespace tessaly
