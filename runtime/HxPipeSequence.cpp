/*
 * Presents part of a segment chain as one run of bytes between two positions, and reads it as a
 * stream. Slicing copies no bytes: each slice is a new pair of positions on the same segments,
 * which must stay alive and linked while it is used. Seek, SeekEnd and Walk turn offsets into
 * positions by following the links and subtracting committed counts, whereas lengths across
 * segments come from running indexes. The stream remembers its place as a position and seeks
 * through GetPosition.
 */
#include "runtime/HxPipeSequence.h"

#include <algorithm>
#include <cstring>

#include "runtime/HxConsts.h"

namespace tessaly {

using namespace HxPipeConsts;

namespace {
[[noreturn]] void RaiseOutOfRange() {
    throw ArgumentException(SPositionOutOfRange);
}
} // namespace

// ---- THxReadOnlySequence

THxReadOnlySequence::THxReadOnlySequence(THxBufferSegment* startSegment, int32_t startIndex,
                                         THxBufferSegment* endSegment, int32_t endIndex)
    : FStartSegment(startSegment), FStartIndex(startIndex), FEndSegment(endSegment), FEndIndex(endIndex) {
    // Catches only null segments and negative indexes; the order and range of the two positions
    // are for the Slice methods to check before they call Make.
    if (!startSegment || !endSegment || startIndex < 0 || endIndex < 0)
        throw ArgumentException("");
}

std::unique_ptr<THxReadOnlySequence> THxReadOnlySequence::Make(const THxSequencePosition& start,
                                                               const THxSequencePosition& end) {
    return std::make_unique<THxReadOnlySequence>(start.Segment, start.Index, end.Segment, end.Index);
}

int64_t THxReadOnlySequence::GetLength() const {
    if (IsSingleSegment())
        return static_cast<int64_t>(FEndIndex) - FStartIndex;
    return THxBufferSegment::GetLength(FStartSegment, FStartIndex, FEndSegment, FEndIndex);
}

THxMemoryRef THxReadOnlySequence::GetFirst() const {
    // Stops at the end index, because the segment may hold committed bytes that lie past the end
    // of this sequence.
    if (IsSingleSegment())
        return THxMemoryRefHelper::Slice(FStartSegment->Memory(), FStartIndex, FEndIndex - FStartIndex);
    return THxMemoryRefHelper::Slice(FStartSegment->Memory(), FStartIndex);
}

bool THxReadOnlySequence::WithinAbsolute(int64_t absolute) const {
    // Both ends count as inside, since the place just after the last byte is a valid point to cut.
    return absolute >= GetStart().Absolute() && absolute <= GetEnd().Absolute();
}

// Walks forward from segment by offset bytes, bounded by `bound`. A start position
// (strict) that falls on a segment boundary moves to index 0 of the next segment; an
// end position (endInclusive) stays at the end of the earlier one.
THxSequencePosition THxReadOnlySequence::Walk(THxBufferSegment* segment, int64_t offset,
                                              const THxSequencePosition& bound, bool endInclusive) {
    // With segments of 100 and 50 bytes ahead of the bound, offset 100 is index 100 of the first
    // for an end position, but index 0 of the second for a start position. A start also passes
    // over empty segments before the bound.
    while (segment && segment != bound.Segment) {
        const int32_t count = segment->Memory().Count;
        if (endInclusive ? offset <= count : offset < count)
            return {segment, static_cast<int32_t>(offset)};
        offset -= count;
        segment = segment->NextSegment();
    }
    // The last segment is limited by the bound's index, not by its committed count. A null segment
    // means the links ran out before the bound was reached. Checking first also keeps the cast
    // below within 32 bits.
    if (!segment || offset > bound.Index)
        throw ArgumentException("");
    return {segment, static_cast<int32_t>(offset)};
}

THxSequencePosition THxReadOnlySequence::Seek(const THxSequencePosition& origin, int64_t offset) const {
    if (!origin.Segment)
        RaiseOutOfRange();
    // The end segment is handled apart because its limit is FEndIndex, which may be lower than its
    // committed count. With FEndIndex 50 and an origin at index 20, offset 30 gives the end itself
    // and 31 raises.
    if (origin.Segment == FEndSegment) {
        if (static_cast<int64_t>(FEndIndex) - origin.Index < offset)
            throw ArgumentException("Offset");
        return {origin.Segment, static_cast<int32_t>(origin.Index + offset)};
    }
    const int64_t left = static_cast<int64_t>(origin.Segment->Memory().Count) - origin.Index;
    // Strictly greater, so an offset that exactly uses up this segment moves on to the next one,
    // in line with Walk for a start position. GetPosition has already refused negative offsets.
    if (left > offset)
        return {origin.Segment, static_cast<int32_t>(origin.Index + offset)};
    if (left < 0)
        RaiseOutOfRange();
    return Walk(origin.Segment->NextSegment(), offset - left, GetEnd(), false);
}

THxSequencePosition THxReadOnlySequence::SeekEnd(const THxSequencePosition& begin, int64_t length,
                                                 const THxSequencePosition& bound) const {
    // A length that exactly uses up the segment stays in it: count 100, index 40 and length 60 end
    // at index 100, while 61 goes on to index 1 of a non-empty next segment. The first segment is
    // tested only against its committed count, so a caller that begins in the end segment must
    // check FEndIndex itself.
    const int64_t left = static_cast<int64_t>(begin.Segment->Memory().Count) - begin.Index;
    if (left < length) {
        if (left < 0)
            RaiseOutOfRange();
        return Walk(begin.Segment->NextSegment(), length - left, bound, true);
    }
    return {begin.Segment, static_cast<int32_t>(begin.Index + length)};
}

THxSequencePosition THxReadOnlySequence::GetPosition(int64_t offset) const {
    return GetPosition(offset, GetStart());
}

THxSequencePosition THxReadOnlySequence::GetPosition(int64_t offset,
                                                     const THxSequencePosition& origin) const {
    if (offset < 0)
        throw ArgumentException("Offset");
    return Seek(origin, offset);
}

THxSequencePosition THxReadOnlySequence::PositionOf(uint8_t value) const {
    if (IsSingleSegment()) {
        // IndexOf counts from FStartIndex, which is added back to get an index within the segment.
        const int32_t i =
            THxMemoryRefHelper::IndexOf(FStartSegment->Memory(), FStartIndex, FEndIndex - FStartIndex, value);
        return i >= 0 ? THxSequencePosition{FStartSegment, FStartIndex + i} : THxSequencePosition{};
    }
    const THxMemoryRef first = FStartSegment->Memory();
    int32_t i = THxMemoryRefHelper::IndexOf(first, FStartIndex, first.Count - FStartIndex, value);
    if (i >= 0)
        return {FStartSegment, FStartIndex + i};
    THxBufferSegment* segment = FStartSegment->NextSegment();
    for (; segment && segment != FEndSegment; segment = segment->NextSegment()) {
        i = THxMemoryRefHelper::IndexOf(segment->Memory(), value);
        if (i >= 0)
            return {segment, i};
    }
    // FEndSegment is never null, so this fails when the links run out early, and the value then
    // counts as not found. The last segment is searched only up to FEndIndex.
    if (segment == FEndSegment) {
        i = THxMemoryRefHelper::IndexOf(segment->Memory(), 0, FEndIndex, value);
        if (i >= 0)
            return {segment, i};
    }
    return {};
}

// Steps through the sequence one window at a time: position goes in as the place to read and comes
// out as the start of the next segment. The end segment's window still returns true but leaves an
// empty position, so the following call returns false. A window can be empty, for example when the
// end index is 0, so only false marks the end.
bool THxReadOnlySequence::TryGet(THxSequencePosition& position, THxMemoryRef& memory) const {
    THxBufferSegment* segment = position.Segment;
    if (!segment) {
        memory = THxMemoryRef{};
        return false;
    }
    if (segment == FEndSegment) {
        memory = THxMemoryRefHelper::Slice(segment->Memory(), position.Index, FEndIndex - position.Index);
        position = THxSequencePosition{};
        return true;
    }
    THxBufferSegment* next = segment->NextSegment();
    // Raised before memory and position are written, so both keep their values.
    if (!next)
        throw InvalidOperationException(SEndPositionNotReached);
    memory = THxMemoryRefHelper::Slice(segment->Memory(), position.Index);
    position = THxSequencePosition{next, 0};
    return true;
}

std::unique_ptr<THxReadOnlySequence> THxReadOnlySequence::Slice(int64_t start, int64_t length) const {
    if (start < 0 || length < 0)
        throw ArgumentException("Start, Count");
    THxSequencePosition begin, end;
    if (IsSingleSegment()) {
        // Indexes 10 to 50 with start 15 and length 20 give 25 to 45; from there a length above 25
        // raises.
        if (static_cast<int64_t>(FEndIndex) - FStartIndex < start)
            throw ArgumentException("Start");
        begin = {FStartSegment, static_cast<int32_t>(FStartIndex + start)};
        if (static_cast<int64_t>(FEndIndex) - begin.Index < length)
            throw ArgumentException("Count");
        end = {FStartSegment, static_cast<int32_t>(begin.Index + length)};
        return Make(begin, end);
    }
    // What the first segment holds from the start index on. With 100 bytes committed and start
    // index 40 it is 60, so start 59 stays in this segment and start 60 is looked for from the
    // next one.
    const int64_t left = static_cast<int64_t>(FStartSegment->Memory().Count) - FStartIndex;
    if (start < left) {
        begin = {FStartSegment, static_cast<int32_t>(FStartIndex + start)};
        end = SeekEnd(begin, length, GetEnd());
        return Make(begin, end);
    }
    if (left < 0)
        RaiseOutOfRange();
    begin = Walk(FStartSegment->NextSegment(), start - left, GetEnd(), false);
    // SeekEnd would accept the end segment's whole committed count, so the length is tested
    // against FEndIndex here.
    if (begin.Segment == FEndSegment) {
        if (static_cast<int64_t>(FEndIndex) - begin.Index < length)
            throw ArgumentException("Count");
        end = {begin.Segment, static_cast<int32_t>(begin.Index + length)};
    } else {
        end = SeekEnd(begin, length, GetEnd());
    }
    return Make(begin, end);
}

std::unique_ptr<THxReadOnlySequence> THxReadOnlySequence::Slice(int64_t start,
                                                                const THxSequencePosition& end) const {
    if (start < 0)
        throw ArgumentException("Start");
    if (end.Index < 0)
        throw ArgumentException("EndPos");
    // A position without a segment stands for the start of the sequence.
    const THxSequencePosition e = end.Segment ? end : GetStart();
    if (!WithinAbsolute(e.Absolute()))
        RaiseOutOfRange();
    if (e.Segment == FStartSegment) {
        if (static_cast<int64_t>(e.Index) - FStartIndex < start)
            throw ArgumentException("Start");
        return Make({FStartSegment, static_cast<int32_t>(FStartIndex + start)}, e);
    }
    if (e.Absolute() < GetStart().Absolute() + start)
        throw ArgumentException("Start");
    const int64_t left = static_cast<int64_t>(FStartSegment->Memory().Count) - FStartIndex;
    if (start < left)
        return Make({FStartSegment, static_cast<int32_t>(FStartIndex + start)}, e);
    if (left < 0)
        RaiseOutOfRange();
    // Bounded by e, not by the end of the sequence: when start and e meet at the end of a segment,
    // the walk stops in e's segment and the slice cannot begin after its own end.
    return Make(Walk(FStartSegment->NextSegment(), start - left, e, false), e);
}

std::unique_ptr<THxReadOnlySequence> THxReadOnlySequence::Slice(const THxSequencePosition& start,
                                                                int64_t length) const {
    if (length < 0)
        throw ArgumentException("Count");
    if (start.Index < 0)
        throw ArgumentException("Start");
    const THxSequencePosition b = start.Segment ? start : GetStart();
    if (IsSingleSegment()) {
        if (b.Segment != FStartSegment || b.Index < FStartIndex || b.Index > FEndIndex)
            RaiseOutOfRange();
        if (static_cast<int64_t>(FEndIndex) - b.Index < length)
            throw ArgumentException("Count");
        return Make(b, {b.Segment, static_cast<int32_t>(b.Index + length)});
    }
    if (!WithinAbsolute(b.Absolute()))
        RaiseOutOfRange();
    // Raises "Count" ahead of the walk, and is the only limit when b lies in the end segment. With
    // FEndIndex 50, 80 bytes committed and b at index 40, SeekEnd alone would turn length 20 into
    // index 60.
    if (GetEnd().Absolute() < b.Absolute() + length)
        throw ArgumentException("Count");
    return Make(b, SeekEnd(b, length, GetEnd()));
}

std::unique_ptr<THxReadOnlySequence> THxReadOnlySequence::Slice(const THxSequencePosition& start,
                                                                const THxSequencePosition& end) const {
    if (IsSingleSegment()) {
        // As unsigned values negative indexes become huge, -1 turning into 4294967295, so these
        // three comparisons reject them along with wrong order and positions outside the sequence.
        if (start.Segment != FStartSegment || end.Segment != FStartSegment ||
            static_cast<uint32_t>(end.Index) < static_cast<uint32_t>(start.Index) ||
            static_cast<uint32_t>(start.Index) < static_cast<uint32_t>(FStartIndex) ||
            static_cast<uint32_t>(FEndIndex) < static_cast<uint32_t>(end.Index))
            RaiseOutOfRange();
    } else {
        // Indexes in different segments cannot be compared, so order and range are judged by
        // absolute position.
        const int64_t b = start.Absolute(), e = end.Absolute();
        if (e < b || !WithinAbsolute(b) || !WithinAbsolute(e))
            RaiseOutOfRange();
    }
    return Make(start, end);
}

std::unique_ptr<THxReadOnlySequence> THxReadOnlySequence::Slice(const THxSequencePosition& start) const {
    if (IsSingleSegment()) {
        if ((start.Segment && start.Segment != FStartSegment) || start.Index < FStartIndex ||
            start.Index > FEndIndex)
            RaiseOutOfRange();
    } else if (!WithinAbsolute(start.Absolute())) {
        RaiseOutOfRange();
    }
    return Make(start.Segment ? start : GetStart(), GetEnd());
}

std::unique_ptr<THxReadOnlySequence> THxReadOnlySequence::Slice(int64_t start) const {
    if (start < 0)
        throw ArgumentException("Start");
    // Keeps the start position as it is. GetPosition(0) would move a start that sits at the end of
    // its segment into a later one.
    if (start == 0)
        return Make(GetStart(), GetEnd());
    return Make(GetPosition(start), GetEnd());
}

// Copies are bounded by the length measured from the running indexes, whatever the
// segments hold, so a chain that disagrees with them can never overrun the array.
TBytes THxReadOnlySequence::ToArray() const {
    const int64_t length = GetLength();
    TBytes bytes(static_cast<size_t>(std::max<int64_t>(length, 0)));
    if (bytes.empty())
        return bytes;
    size_t done = 0;
    const auto append = [&](const THxMemoryRef& window) {
        const size_t n = std::min(bytes.size() - done, static_cast<size_t>(window.Count));
        // An empty window may have a null pointer, which memcpy must not be given even for 0
        // bytes.
        if (n)
            std::memcpy(bytes.data() + done, window.Data(), n);
        done += n;
    };
    if (IsSingleSegment()) {
        append(GetFirst());
        return bytes;
    }
    append(THxMemoryRefHelper::Slice(FStartSegment->Memory(), FStartIndex));
    THxBufferSegment* segment = FStartSegment->NextSegment();
    for (; done < bytes.size() && segment && segment != FEndSegment; segment = segment->NextSegment())
        append(segment->Memory());
    // The loop also stops once the array is full, with segment possibly still before the end
    // segment; null means that the links ran out.
    if (!segment)
        throw InvalidOperationException(SEndPositionNotReached);
    if (FEndIndex > 0 && segment == FEndSegment)
        append(THxMemoryRefHelper::Slice(segment->Memory(), 0, FEndIndex));
    return bytes;
}

// ---- THxReadOnlyStream

THxReadOnlyStream::THxReadOnlyStream(const THxReadOnlySequence* sequence) : FSequence(sequence) {
    if (!sequence)
        throw ArgumentException("ReadOnlySequence");
    // Read and Seek go back to the sequence, so it must outlive the stream. It may start in the
    // middle of a chain, and FStartOffset is what makes stream offsets count from 0.
    FPosition = sequence->GetStart();
    FStartOffset = FPosition.Absolute();
}

int32_t THxReadOnlyStream::Read(void* buffer, int32_t count) {
    const THxSequencePosition end = FSequence->GetEnd();
    int32_t done = 0;
    THxBufferSegment* segment = FPosition.Segment;
    int32_t index = FPosition.Index;
    while (count > 0 && segment) {
        // In the end segment the limit is the end index, since more bytes may be committed there
        // than belong to the sequence.
        const int32_t available = (segment == end.Segment ? end.Index : segment->Memory().Count) - index;
        if (available > 0) {
            const int32_t n = std::min(available, count);
            THxMemoryRefHelper::CopyTo(segment->Memory(), index, static_cast<uint8_t*>(buffer) + done, n);
            index += n;
            // Saved only after a copy. A read that stops at a segment's end leaves the position
            // there, and the next read finds 0 bytes available and follows the link. Reading 12
            // bytes from segments of 10 and 5 copies 10 and 2 and stops at index 2 of the second.
            FPosition = {segment, index};
            done += n;
            count -= n;
        }
        if (segment == end.Segment)
            break;
        segment = segment->NextSegment();
        index = 0;
    }
    return done;
}

int32_t THxReadOnlyStream::Write(const void* buffer, int32_t count) {
    (void)buffer;
    (void)count;
    // Raises whatever the arguments are, even for a count of 0.
    throw Exception(SStreamIsReadOnly);
}

int64_t THxReadOnlyStream::Seek(int64_t offset, TSeekOrigin origin) {
    // Moves only forward from the chosen origin; with soEnd, 0 is the one offset that also passes
    // the size check below.
    if (offset < 0)
        throw ArgumentException("Offset");
    const int64_t size = FSequence->GetLength();
    const int64_t current = FPosition.Absolute() - FStartOffset;
    int64_t base = 0;
    switch (origin) {
    case soBeginning:
        base = 0;
        break;
    case soCurrent:
        base = current;
        break;
    case soEnd:
        base = size;
        break;
    default:
        throw ArgumentException("Origin");
    }
    // Compared before adding, so a huge offset cannot overflow.
    if (offset > size - base)
        throw EHxError(sePositionMoreSize);
    const int64_t target = base + offset;
    // GetPosition walks from the start of the sequence, which is where target counts from; an
    // unchanged target skips that walk.
    if (target != current)
        FPosition = FSequence->GetPosition(target);
    return target;
}

} // namespace tessaly
