// Fuzz target: handshake messages read from peer bytes. A view is made over the input
// at a chosen offset (refused when its header or body passes the end); a message of a
// known type rebuilt by the writers gives its bytes back; then a run of readers, some
// on narrowed windows, never reads outside the view, and a refused read moves nothing.
//
// Input: byte 0 picks the view's offset (modulo 8) and the reader run's start in the
// bytes; the rest is the array the view is made over.

#include <cstdint>
#include <cstdlib>

#include "TlsFuzzUtil.h"
#include "tls/HxSSLMessages.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

void Rebuild(const THandshakeMessage& view) {
    THandshakeMessage again;
    again.Init(view.MessageType());
    again.WriteBuffer(view.Data(), view.BodyOffset(), view.BodyLength());
    again.WriteHeader();
    const TBytes original(view.Data().begin() + (view.BodyOffset() - THandshakeMessage::HeaderSize),
                          view.Data().begin() + view.WritePosition());
    Check(again.MessageBytes() == original);
}

void RunReaders(THandshakeMessage& m, const TBytes& ops, size_t start) {
    const int32_t end = m.WritePosition();
    for (size_t i = 0; i < 64 && !ops.empty(); ++i) {
        const uint8_t op = ops[(start + i) % ops.size()];
        const int32_t before = m.ReadPosition();
        const int32_t count = static_cast<int8_t>(ops[(start + i + 1) % ops.size()]);
        try {
            switch (op % 9) {
            case 0:
                m.ReadUInt8();
                break;
            case 1:
                m.ReadUInt16();
                break;
            case 2:
                m.ReadUInt24();
                break;
            case 3:
                m.ReadUInt32();
                break;
            case 4:
                m.ReadInt64();
                break;
            case 5:
                Check(static_cast<int32_t>(m.ReadBytes(count).size()) == count);
                break;
            case 6:
                m.Skip(count);
                break;
            case 7: {
                TBytes dest(8);
                m.ReadBuffer(dest, op % 4, count);
                break;
            }
            default:
                // A window of `count` bytes from the read position, as extension readers make.
                m.SetWritePosition(m.ReadPosition() + count);
                break;
            }
        } catch (const EHxError&) {
            Check(m.ReadPosition() == before);
        }
        Check(m.ReadPosition() <= m.WritePosition() && m.WritePosition() <= end);
        Check(m.Remaining() >= 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    fuzz::StartTlsUnitsOnce();
    auto bytes = std::make_shared<TBytes>(data + 1, data + size);
    std::unique_ptr<THandshakeMessage> view;
    try {
        view = THandshakeMessage::CreateFromBuffer(bytes, data[0] % 8);
    } catch (const EHxError&) {
        const int32_t offset = data[0] % 8;
        // Refused only when the header or the body does not fit.
        Check(bytes->size() < static_cast<size_t>(offset) + 4 ||
              bytes->size() < static_cast<size_t>(offset) + 4 +
                                  ((size_t((*bytes)[offset + 1]) << 16) |
                                   (size_t((*bytes)[offset + 2]) << 8) | (*bytes)[offset + 3]));
        return 0;
    }
    Check(view->WritePosition() <= static_cast<int32_t>(bytes->size()));
    if (view->MessageType() != htNothing)
        Rebuild(*view);
    RunReaders(*view, *bytes, data[0]);
    return 0;
}
