// Random bytes as the reply to a request: the head and the body are read through a
// memory connection. Every input ends, a failure is an exception of ours, and the
// body read never holds more bytes than the input.

#include <cstring>
#include <string>

#include "FuzzUtil.h"
#include "runtime/RtlException.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvVio.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

// Hands out the input in receives of up to 7 bytes past the first zero-byte split,
// so lines and chunks straddle receives.
class TMemoryConnection : public TQvWebHandler {
public:
    explicit TMemoryConnection(std::string_view data) : FData(data) {}
    bool GetConnected() override { return true; }

protected:
    ~TMemoryConnection() override = default;
    int32_t InternalWrite(const uint8_t*, int32_t, int32_t count) override { return count; }
    void RaiseLastError() override { throw SocketException("end of input"); }
    int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override {
        const size_t n = std::min<size_t>({static_cast<size_t>(count), FData.size() - FPos, size_t{7}});
        std::memcpy(buffer + offset, FData.data() + FPos, n);
        FPos += n;
        return static_cast<int32_t>(n);
    }

private:
    std::string_view FData;
    size_t FPos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::AsText(data, size);
    auto* connection = new TMemoryConnection(input);
    {
        THxHttpWebResponse response;
        response.AttachConnection(connection);
        try {
            response.RetrieveHeaders();
            TBytes body;
            response.ReadAsBytes(body);
            fuzz::Check(body.size() <= size, "the body is no longer than the input");
            fuzz::Check(response.ContentLength() == -1 || response.BytesRead() <= response.ContentLength(),
                        "no more bytes than announced");
        } catch (const Exception&) {
        }
    }
    fuzz::Check(connection->RefCount() == 1, "the response drops its reference");
    TQvWebHandler::Release(connection);
    return 0;
}
