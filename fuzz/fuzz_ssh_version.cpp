// Fuzz target: the reader of the server's identification line over outside bytes that
// arrive in pieces. It may only accept a line that passes the line check, keep every
// byte after the line for the packet layer, or refuse with EHxError (or the number
// conversion's EConvertError for a non-numeric protocol version); it never reads past
// the preamble limits.
//
// Input: byte 0 is the size of every piece (1 to 256); the rest is what the server
// sends.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/RtlUnits.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/SshUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// Hands out the input a piece at a time; the end of the input is a closed socket.
class TPieceConnection : public TSsh2Connection {
public:
    TPieceConnection(const TSshConnectionParameters& p, const uint8_t* data, size_t size, size_t piece)
        : TSsh2Connection(p), FData(data), FSize(size), FPiece(piece) {}
    TDataPacket& ReadData(int32_t needed) override {
        if (needed < 1 && FBuffer.HasData())
            return FBuffer;
        if (FPos >= FSize)
            throw EHxError(seSocketClosed);
        const size_t n = std::min(FPiece, FSize - FPos);
        FBuffer.Append(FData + FPos, static_cast<int32_t>(n));
        FPos += n;
        Check(FPos <= static_cast<size_t>(SshVersion::MaxPreambleBytes) + 2 * 256 + 4096);
        return FBuffer;
    }
    TDataPacket FBuffer;
    size_t Delivered() const { return FPos; }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPiece;
    size_t FPos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterSshUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size < 1)
        return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    TSshConnectionParameters p;
    TPieceConnection connection(p, data + 1, size - 1, piece);
    std::string line;
    try {
        connection.ReceiveVersion(line);
    } catch (const EHxError&) {
        return 0;
    } catch (const EConvertError&) {
        return 0;
    }
    // The accepted line passes the check again, and what followed it is still there.
    // Rebuilt with CR LF: the check takes one CR and the LF off, so a line that keeps a
    // CR of its own (a server that sent CR CR LF, whose version string then ends in CR,
    // and is hashed so in the key exchange) reads back unchanged.
    std::string again = line + "\r\n";
    Check(TSshConnection::CheckServerVersion(again) && again == line);
    const std::string input(reinterpret_cast<const char*>(data + 1), connection.Delivered());
    const size_t rest = static_cast<size_t>(connection.FBuffer.Unread());
    Check(rest < input.size());
    const std::string before = input.substr(0, input.size() - rest);
    Check(before.back() == '\n');
    std::string head = before.substr(0, before.size() - 1);
    if (!head.empty() && head.back() == '\r')
        head.pop_back();
    Check(head.size() >= line.size() && head.compare(head.size() - line.size(), line.size(), line) == 0);
    return 0;
}
