#pragma once
// Shared by the fuzz targets of the TDS client: its units start once, a protocol that
// a target sets up without a login, a transport that hands out the input as the
// server's bytes, and a context whose packets come from the input.

#include <algorithm>
#include <cstring>
#include <deque>

#include "FuzzUtil.h"
#include "runtime/RtlUnits.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsClasses.h"
#include "tds/TdsUnits.h"
#include "transport/QvVio.h"

namespace tessaly::fuzz {

inline void StartTdsUnitsOnce() {
    StartLibraryUnitsOnce<RegisterTdsUnits>();
}

// The TDS versions a target picks from with one input byte.
inline uint32_t PickTdsVersion(uint8_t b) {
    static const uint32_t versions[] = {TdsVersions::Tds71, TdsVersions::Tds72, TdsVersions::Tds73B,
                                        TdsVersions::Tds74};
    return versions[b % 4];
}

// The server's side of the wire: reads take the input in chunks of at most `Chunk`
// bytes; once it is spent a read fails as a reset connection. Writes are swallowed.
class TInputVio : public TQvVio {
public:
    TInputVio(const uint8_t* data, size_t size, int32_t chunk) : FData(data), FSize(size), FChunk(chunk) {}
    ~TInputVio() override { CloseForDestruction(); }
    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
        ClearLastError();
        if (FAt >= FSize) {
            SetLastError(104, "Connection reset");
            return 0;
        }
        const int32_t n = int32_t(std::min<size_t>({size_t(count), size_t(FChunk), FSize - FAt}));
        std::memcpy(buffer + offset, FData + FAt, size_t(n));
        FAt += size_t(n);
        return n;
    }
    int32_t WriteNoWait(const uint8_t*, int32_t, int32_t count) override {
        ClearLastError();
        return count;
    }
    bool WaitForData(int32_t) override { return FAt < FSize; }
    void Shutdown() override {}
    void DoClose() override {}

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FAt = 0;
    int32_t FChunk;
};

// A TDS 7 protocol whose transport a target hands in; server errors raise.
class TFuzzProtocol : public TTDS7Protocol {
public:
    void UseVio(std::unique_ptr<TQvVio> vio) { SetVio(std::move(vio)); }
    static std::unique_ptr<TFuzzProtocol> New() {
        auto protocol = Create<TFuzzProtocol>();
        return protocol;
    }
};

// A protocol as after a login: version and packet size set, errors raised.
inline void SetLoggedIn(TTDSProtocol& protocol, uint32_t version) {
    protocol.SetTdsVersion(version);
    protocol.SetLoginAcknowledged(true);
    protocol.SetOnServerError(
        [](const TTDSServerErrorContextArray& errors, TObject*) { CreateServerError(errors)->Raise(); });
}

// Every row of every result the context's reply holds, each value read as a caller
// reads it; every loop is bounded.
inline void ReadWholeReply(TTDS7CommandContext& context) {
    for (int results = 0; results < 64; ++results) {
        context.NextResult();
        TTDSCellValues cells(context.FieldInfos().size());
        for (int rows = 0; rows < 4096 && context.FetchRow(cells, false); ++rows)
            for (size_t i = 0; i < cells.size(); ++i) {
                const TTDSFieldInfo& info = context.FieldInfos()[i];
                if (cells[i].IsNull)
                    continue;
                if (info.TdsType == TdsTypes::SSVARIANTTYPE)
                    (void)context.ReadColumnValue(cells[i]);
                else if (info.TypeDetails != nullptr &&
                         (info.TypeDetails->IsAnsi || info.TypeDetails->IsUnicode))
                    (void)context.BytesToStringVariant(info, cells[i].Data.data(),
                                                       int32_t(cells[i].Data.size()));
            }
        if (context.ResponseComplete() && !context.ReadStream().HasData())
            return;
    }
}

} // namespace tessaly::fuzz

#define TESSALY_FUZZ_INIT_TDS                                                                                \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                                                     \
        tessaly::fuzz::StartTdsUnitsOnce();                                                                  \
        return 0;                                                                                            \
    }
