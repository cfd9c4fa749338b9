#pragma once
// Read-only views of bytes that run over a chain of buffer segments, and a read-only
// stream over such a view.
//
// A sequence owns no segment and changes none; it stays valid while the pipe keeps
// its segments, that is until the reader advances past them. Lengths and bounds come
// from the segments' running indexes, so only walks, searches and copies touch more
// than two segments. Every slice is a new object that the caller owns.

#include <cstdint>
#include <memory>

#include "runtime/HxPipeMemory.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

// A byte's place in a chain: a segment and an index into its committed bytes. The
// empty position is (nullptr, 0).
struct THxSequencePosition {
    THxBufferSegment* Segment = nullptr;
    int32_t Index = 0;

    // RunningIndex + Index; a null segment counts as running index 0.
    int64_t Absolute() const { return (Segment ? Segment->RunningIndex() : 0) + Index; }
    friend bool operator==(const THxSequencePosition&, const THxSequencePosition&) = default;
};

class THxReadOnlySequence : public TObject {
    TESSALY_CLASS(THxReadOnlySequence, TObject)
public:
    // Raises ArgumentException (empty message) for a null segment or a negative index.
    THxReadOnlySequence(THxBufferSegment* startSegment, int32_t startIndex, THxBufferSegment* endSegment,
                        int32_t endIndex);

    THxSequencePosition GetStart() const { return {FStartSegment, FStartIndex}; }
    THxSequencePosition GetEnd() const { return {FEndSegment, FEndIndex}; }
    int64_t GetLength() const;
    bool IsEmpty() const { return GetLength() == 0; }
    bool IsSingleSegment() const { return FStartSegment == FEndSegment; }
    // The first contiguous piece of the view.
    THxMemoryRef GetFirst() const;
    static int32_t GetIndex(const THxSequencePosition& position) { return position.Index; }

    // The position offset bytes after the start (or after origin). An offset landing on
    // a segment boundary gives index 0 of the next segment.
    THxSequencePosition GetPosition(int64_t offset) const;
    THxSequencePosition GetPosition(int64_t offset, const THxSequencePosition& origin) const;
    // The first byte equal to value, or the empty position.
    THxSequencePosition PositionOf(uint8_t value) const;
    // One enumeration step: start with GetStart and stop at the first false. Each
    // window lies in the segment's own memory.
    bool TryGet(THxSequencePosition& position, THxMemoryRef& memory) const;

    std::unique_ptr<THxReadOnlySequence> Slice(int64_t start, int64_t length) const;
    std::unique_ptr<THxReadOnlySequence> Slice(int64_t start, const THxSequencePosition& end) const;
    std::unique_ptr<THxReadOnlySequence> Slice(const THxSequencePosition& start, int64_t length) const;
    std::unique_ptr<THxReadOnlySequence> Slice(const THxSequencePosition& start,
                                               const THxSequencePosition& end) const;
    std::unique_ptr<THxReadOnlySequence> Slice(const THxSequencePosition& start) const;
    std::unique_ptr<THxReadOnlySequence> Slice(int64_t start) const;

    // A copy of the view's bytes.
    TBytes ToArray() const;

private:
    static std::unique_ptr<THxReadOnlySequence> Make(const THxSequencePosition& start,
                                                     const THxSequencePosition& end);
    THxSequencePosition Seek(const THxSequencePosition& origin, int64_t offset) const;
    THxSequencePosition SeekEnd(const THxSequencePosition& begin, int64_t length,
                                const THxSequencePosition& bound) const;
    static THxSequencePosition Walk(THxBufferSegment* segment, int64_t offset,
                                    const THxSequencePosition& bound, bool endInclusive);
    bool WithinAbsolute(int64_t absolute) const;

    THxBufferSegment* FStartSegment;
    int32_t FStartIndex;
    THxBufferSegment* FEndSegment;
    int32_t FEndIndex;
};

// A read-only stream over a sequence it does not own. Seeks go forward from their
// origin only; the position is counted from the sequence's start.
class THxReadOnlyStream : public TStream {
    TESSALY_CLASS(THxReadOnlyStream, TStream)
public:
    // Raises ArgumentException "ReadOnlySequence" for a null sequence.
    explicit THxReadOnlyStream(const THxReadOnlySequence* sequence);

    int32_t Read(void* buffer, int32_t count) override;
    // Always raises "The stream is read-only".
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    using TStream::Read;
    using TStream::Seek;
    using TStream::Write;

protected:
    int64_t GetSize() override { return FSequence->GetLength(); }

private:
    const THxReadOnlySequence* FSequence;
    THxSequencePosition FPosition;
    int64_t FStartOffset;
};

} // namespace tessaly
