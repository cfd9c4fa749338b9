// Fuzz target: the SSH wire reader over outside bytes. The reader may refuse input only
// with "Unexpected end of data packet"; a failed fixed-size read must leave Position
// alone, a failed length-prefixed read must have moved it by its length field at most,
// and Position never passes Limit. Whatever was read must come back unchanged when
// the writer writes it and the reader reads that again.
//
// Input: byte 0 is the number of operations n (up to 32), bytes 1..n pick them, the
// rest is the data read.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/HxReaderWriter.h"
#include "runtime/HxConsts.h"

using namespace tessaly;

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

struct TValue {
    uint8_t Op;
    int64_t Number = 0;
    TBytes Bytes;
    TBigInteger Big;
};

constexpr int kOps = 13;
constexpr int32_t kBufferRoom = 64;

// One read; the reader raises when it refuses.
void ReadOne(TSSHDataReader& r, uint8_t op, TValue& v) {
    v.Op = op;
    switch (op % kOps) {
    case 0:
        v.Number = r.ReadByte();
        break;
    case 1:
        v.Number = r.PeekByte();
        break;
    case 2:
        v.Number = r.ReadBool();
        break;
    case 3:
        v.Number = r.ReadWord();
        break;
    case 4:
        v.Number = r.ReadInt32();
        break;
    case 5:
        v.Number = r.ReadUInt32();
        break;
    case 6:
        v.Number = r.ReadInt64();
        break;
    case 7:
        v.Bytes = r.ReadBytes(op >> 4);
        break;
    case 8:
        v.Bytes = r.ReadString();
        break;
    case 9: {
        TBytes buffer(kBufferRoom);
        const int32_t n = r.ReadStringToBuffer(buffer, 0, kBufferRoom);
        v.Bytes.assign(buffer.begin(), buffer.begin() + n);
        break;
    }
    case 10:
        v.Big = r.ReadBigInteger();
        break;
    case 11:
        v.Big = r.ReadCheckedBigInteger();
        break;
    default:
        v.Bytes = r.ReadRest();
        break;
    }
}

void WriteOne(TSSH2DataStream& s, const TValue& v) {
    switch (v.Op % kOps) {
    case 0:
    case 2:
        s.WriteByte(static_cast<uint8_t>(v.Number));
        break;
    case 1:
        break; // a peek takes nothing
    case 3:
        s.WriteWord(static_cast<uint16_t>(v.Number));
        break;
    case 4:
    case 5:
        s.WriteInt32(v.Number);
        break;
    case 6:
        s.WriteInt64(v.Number);
        break;
    case 7:
    case 12:
        s.WriteBuf(v.Bytes);
        break;
    case 8:
    case 9:
        s.WriteAsString(v.Bytes);
        break;
    case 10:
        s.WriteBigInteger(v.Big);
        break;
    default:
        s.WriteBigIntegerWithBitCount(v.Big);
        break;
    }
}

bool Same(const TValue& a, const TValue& b) {
    switch (a.Op % kOps) {
    case 2:
        return (a.Number != 0) == (b.Number != 0);
    case 10:
    case 11:
        return a.Big.IsEqual(b.Big);
    default:
        return a.Number == b.Number && a.Bytes == b.Bytes;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t n = data[0] % 33;
    if (size < 1 + n)
        return 0;
    const std::vector<uint8_t> ops(data + 1, data + 1 + n);
    const TBytes wire(data + 1 + n, data + size);

    TSSH2DataReader r(wire);
    std::vector<TValue> read;
    for (uint8_t op : ops) {
        const int32_t before = r.Position();
        TValue v;
        try {
            ReadOne(r, op, v);
        } catch (const EHxError& e) {
            Check(e.ErrorCode() == seUnexpectedEOP);
            const int kind = op % kOps;
            const bool prefixed = kind == 8 || kind == 9 || kind == 10 || kind == 11;
            Check(r.Position() == before || (prefixed && r.Position() == before + 4));
            break;
        }
        Check(r.Position() >= before && r.Position() <= r.Limit());
        read.push_back(std::move(v));
    }

    TSSH2DataStream s(0);
    for (const TValue& v : read)
        WriteOne(s, v);
    const TBytes written = s.ToBytes();
    TSSH2DataReader again(written);
    for (const TValue& v : read) {
        if (v.Op % kOps == 1)
            continue; // a peek sees whatever the next value wrote
        TValue w;
        ReadOne(again, v.Op, w); // must not raise
        Check(Same(v, w));
    }
    return 0;
}
