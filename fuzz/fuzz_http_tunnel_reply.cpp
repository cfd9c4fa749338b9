// Random bytes as the body of an HTTP tunnel script's reply, sent with a length or in
// chunks of the size the first byte names: the flag check, and for a transfer reply
// the tunnel lines after it. Every input ends; a reply passes the check only when it
// starts "OK:"; a failure is an HttpException; tunnel lines give a keep-alive period
// of whole seconds from 1 up.

#include <cstring>
#include <string>

#include "FuzzUtil.h"
#include "runtime/RtlException.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvVioHttp.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

class TMemoryConnection : public TQvWebHandler {
public:
    explicit TMemoryConnection(std::string data) : FData(std::move(data)) {}
    bool GetConnected() override { return true; }

protected:
    ~TMemoryConnection() override = default;
    int32_t InternalWrite(const uint8_t*, int32_t, int32_t count) override { return count; }
    void RaiseLastError() override { throw SocketException("end of input"); }
    int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override {
        const size_t n = std::min<size_t>({static_cast<size_t>(count), FData.size() - FPos, size_t{13}});
        std::memcpy(buffer + offset, FData.data() + FPos, n);
        FPos += n;
        return static_cast<int32_t>(n);
    }

private:
    std::string FData;
    size_t FPos = 0;
};

std::string Framed(std::string_view body, uint8_t mode) {
    const size_t chunk = mode >> 1;
    if (chunk == 0)
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t p = 0; p < body.size(); p += chunk) {
        const std::string_view c = body.substr(p, chunk);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size;
        out += c;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const std::string_view body = fuzz::AsText(data + 1, size - 1);
    THttpOptions options;
    options.SetUrl("http://127.0.0.1:1/tunnel.php");
    auto vio = TQvVio::Create<TQvVioHttp>(nullptr, &options, nullptr, "db", 1433, ivIPv4);
    vio->SetReceiveTimeout(mode & 1 ? 0 : 30);
    auto* connection = new TMemoryConnection(Framed(body, mode));
    {
        THxHttpWebResponse response;
        response.AttachConnection(connection);
        bool flagPassed = false;
        try {
            response.RetrieveHeaders();
            vio->CheckResponse(response);
            flagPassed = true;
            fuzz::Check(body.substr(0, 3) == "OK:", "only an OK: reply passes the check");
            vio->ReadTunnelInfo(response);
            const int32_t period = vio->PingInterval();
            fuzz::Check(period >= 1000 && (period % 1000 == 0 || period == INT32_MAX),
                        "the keep-alive period is whole seconds from one up");
        } catch (const HttpException&) {
        } catch (const Exception&) {
            fuzz::Check(!flagPassed, "the tunnel lines fail only with HttpException");
        }
    }
    fuzz::Check(connection->RefCount() == 1, "the response drops its reference");
    TQvWebHandler::Release(connection);
    return 0;
}
