#pragma once
// Shared by the fuzz targets of the TLS engine: its units start once, what a record
// layer wrote is taken and checked to be whole records, the input's wire reaches a
// layer in two deliveries, and the offers several targets make.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzUtil.h"
#include "PkiFuzzUtil.h"
#include "runtime/RtlUnits.h"
#include "tests/tls/RecordLayerTestUtil.h"
#include "tls/HxLayers.h"
#include "tls/HxReceiveBuffer.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

namespace tessaly::fuzz {

inline void StartTlsUnitsOnce() {
    StartLibraryUnitsOnce<RegisterTlsUnits>();
}

// Everything the layer has written and nobody has taken yet.
inline TBytes TakeSent(TRecordLayer& layer) {
    return testutil::Drain(layer);
}

// The bytes are whole records of the four TLS content types (20 to 23).
inline void CheckWholeRecords(const TBytes& sent) {
    size_t at = 0;
    while (at < sent.size()) {
        Check(sent.size() - at >= 5, "a record header cut short");
        Check(sent[at] >= 20 && sent[at] <= 23 && sent[at + 1] == 3,
              "a record of an unknown type or version");
        at += 5 + (size_t(sent[at + 3]) << 8 | sent[at + 4]);
    }
    Check(at == sent.size(), "a record cut short");
}

// Hands the input's wire (what follows its first two bytes) to the layer in two
// deliveries, cut where byte 1 says; `afterEach(message, missing)` runs after each
// delivery. A refused record ends the session with an alert or an error: the
// exception stops the deliveries and is no finding.
template <typename AfterEach>
void DeliverWireInTwo(TRecordLayer& layer, const uint8_t* data, size_t size, TReceiveBuffer& application,
                      AfterEach afterEach) {
    TRecordMessage message;
    const int32_t wire = static_cast<int32_t>(size - 2);
    const int32_t cut = wire == 0 ? 0 : data[1] % (wire + 1);
    int32_t delivered = 0;
    try {
        for (int32_t end : {cut, wire}) {
            const int32_t n = end - delivered;
            message.EnsureSpace(n);
            std::copy(data + 2 + delivered, data + 2 + end, message.Data->begin() + message.WriteOffset);
            message.WriteOffset += n;
            delivered = end;
            int32_t missing = 0;
            layer.ProcessReceived(message, application, missing);
            afterEach(message, missing);
        }
    } catch (const Exception&) {
    }
}

inline void DeliverWireInTwo(TRecordLayer& layer, const uint8_t* data, size_t size,
                             TReceiveBuffer& application) {
    DeliverWireInTwo(layer, data, size, application, [](const TRecordMessage&, int32_t) {});
}

// Every suite below TLS 1.3's, in the engine's order.
inline THxSSLCipherAlgorithmArray SuitesBelowTls13() {
    THxSSLCipherAlgorithmArray suites;
    for (int s = caAnon_RC4_128_MD5; s < caAES_128_GCM_SHA256; ++s)
        suites.push_back(static_cast<THxSSLCipherAlgorithm>(s));
    return suites;
}

// A TLS 1.3 suite picked by two input bits (AES-128-GCM twice, so every value picks one).
inline THxSSLCipherAlgorithm PickTls13Suite(uint8_t b) {
    static const THxSSLCipherAlgorithm suites[] = {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384,
                                                   caCHACHA20_POLY1305_SHA256, caAES_128_GCM_SHA256};
    return suites[b & 3];
}

// The extensions a TLS 1.2 client offers: signature algorithms, renegotiation
// indication and the extended master secret.
inline void AddTls12ClientExtensions(TTLSHelloExtensions& own) {
    own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    own.Add(new TTLSRenegotiationIndicationExtension());
    own.Add(new TTLSExtendedMasterSecretExtension());
}

} // namespace tessaly::fuzz
