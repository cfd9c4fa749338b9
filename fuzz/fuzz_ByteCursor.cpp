// The byte cursor and builder: the input is a run of records, each a kind byte that
// picks a length prefix and a field of that length. Whatever parses must build back to
// the very same bytes; a partial cursor must ask for more exactly where a complete one
// finds the input cut short.

#include "FuzzUtil.h"
#include "runtime/RtlByteBuilder.h"
#include "runtime/RtlByteCursor.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

constexpr TLengthPrefix CPrefixes[] = {lpUInt8,    lpUInt16LE, lpUInt16BE, lpUInt24LE,
                                       lpUInt24BE, lpUInt32LE, lpUInt32BE};

void ParseRecord(TByteCursor& c, TByteBuilder& out) {
    const uint8_t kind = c.ReadUInt8("kind");
    const TLengthPrefix prefix = CPrefixes[kind % 7];
    c.SubPrefixed(prefix, "field", [&](TByteCursor& field) {
        out.WriteUInt8(kind);
        out.Prefixed(prefix, "field", [&] { out.WriteBytes(field.ReadSpan(field.Remaining())); });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TByteCursor whole(data, size);
    TByteBuilder rebuilt;
    size_t parsed = 0;
    bool malformed = false;
    try {
        while (!whole.Empty()) {
            ParseRecord(whole, rebuilt);
            parsed = whole.Position();
        }
    } catch (const EByteCursorError&) {
        malformed = true;
    }
    fuzz::Check(rebuilt.Size() == parsed, "rebuilt size");
    for (size_t i = 0; i < parsed; ++i)
        fuzz::Check(rebuilt.Bytes()[i] == data[i], "rebuilt bytes");

    // Streaming the same bytes: every whole record parses, and the first cut one is
    // "need more", never an error, since nothing after it has arrived.
    TByteCursor stream(data, size);
    stream.SetPartial(true);
    TByteBuilder ignored;
    TReadStatus status = rsDone;
    while (!stream.Empty() && status == rsDone)
        status = stream.Attempt([&](TByteCursor& c) { ParseRecord(c, ignored); });
    fuzz::Check(stream.Position() == parsed, "partial parse stops where the complete one did");
    fuzz::Check((status == rsNeedMore) == malformed, "need more exactly where the input is cut");
    return 0;
}
