#pragma once
// What the TLS tests and the TLS fuzz targets both need of a record layer; free of the
// test framework, so that the fuzz build includes it too.

#include <cstdint>

#include "runtime/HxPipe.h"
#include "tls/HxLayers.h"

namespace tessaly::testutil {

// Everything the record layer has written and nobody has taken yet.
inline TBytes Drain(TRecordLayer& layer) {
    THxReadResult result;
    TBytes out;
    if (!layer.PipeReader()->TryRead(result) || !result.Buffer)
        return out;
    THxSequencePosition position = result.Buffer->GetStart();
    THxMemoryRef memory;
    while (result.Buffer->TryGet(position, memory))
        out.insert(out.end(), memory.Data(), memory.Data() + memory.Count);
    layer.PipeReader()->AdvanceTo(result.Buffer->GetEnd());
    return out;
}

// A handshake message: its type, its 24-bit length and the body.
inline TBytes Message(uint8_t type, const TBytes& body) {
    TBytes m{type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// A plain record of the type, its version 3.`minor`.
inline TBytes Record(uint8_t type, const TBytes& body, uint8_t minor = 3) {
    TBytes r{type, 3, minor, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

} // namespace tessaly::testutil
