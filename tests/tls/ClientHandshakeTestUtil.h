#pragma once
// Helpers of the client-handshake tests: the database road's offer (versions, suites,
// extensions) and hex strings with placeholders.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestUtil.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly::testutil {

// The 28 suites of the TDS login, in its order.
inline THxSSLCipherAlgorithmArray RoadSuites() {
    return {caRSA_3DES_168_CBC_SHA,
            caRSA_AES_128_CBC_SHA,
            caRSA_AES_256_CBC_SHA,
            caRSA_AES_128_CBC_SHA256,
            caRSA_AES_256_CBC_SHA256,
            caRSA_AES_128_GCM_SHA256,
            caRSA_AES_256_GCM_SHA384,
            caDHE_RSA_3DES_168_CBC_SHA,
            caDHE_RSA_AES_128_CBC_SHA,
            caDHE_RSA_AES_256_CBC_SHA,
            caDHE_RSA_AES_128_CBC_SHA256,
            caDHE_RSA_AES_256_CBC_SHA256,
            caDHE_RSA_AES_128_GCM_SHA256,
            caDHE_RSA_AES_256_GCM_SHA384,
            caECDHE_RSA_3DES_168_CBC_SHA,
            caECDHE_RSA_AES_128_CBC_SHA,
            caECDHE_RSA_AES_256_CBC_SHA,
            caECDHE_RSA_AES_128_CBC_SHA256,
            caECDHE_RSA_AES_256_CBC_SHA384,
            caECDHE_RSA_AES_128_GCM_SHA256,
            caECDHE_RSA_AES_256_GCM_SHA384,
            caECDHE_ECDSA_3DES_168_CBC_SHA,
            caECDHE_ECDSA_AES_128_CBC_SHA,
            caECDHE_ECDSA_AES_256_CBC_SHA,
            caECDHE_ECDSA_AES_128_CBC_SHA256,
            caECDHE_ECDSA_AES_256_CBC_SHA384,
            caECDHE_ECDSA_AES_128_GCM_SHA256,
            caECDHE_ECDSA_AES_256_GCM_SHA384};
}

// Options and hello lists as the TDS login sets them: SSL 3.0 to TLS 1.2, the 28 suites,
// no compression, signature_algorithms (all schemes), renegotiation_info and
// extended_master_secret, no empty fragment.
struct TRoadOptions {
    THxSecurityOptions Options;
    TTLSHelloExtensions Own;
    TTLSHelloExtensions Received;

    TRoadOptions() {
        Options.Protocols = THxSSLProtocols{spSsl3, spTls1, spTls11, spTls12};
        Options.SetCipherAlgorithms(RoadSuites());
        Options.DisableInsertEmptyFragment = true;
        Own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
        Own.Add(new TTLSRenegotiationIndicationExtension());
        Own.Add(new TTLSExtendedMasterSecretExtension());
        Options.ClientHelloExtensions = &Own;
        Options.ServerHelloExtensions = &Received;
    }
};

// Compares `actual` with a hex template in which "??" stands for any byte; blanks are
// ignored.
inline void ExpectBytesMatch(const TBytes& actual, std::string pattern) {
    std::string compact;
    for (char c : pattern)
        if (c != ' ' && c != '\n')
            compact.push_back(c);
    ASSERT_EQ(actual.size() * 2, compact.size()) << "length";
    for (size_t i = 0; i < actual.size(); ++i) {
        const std::string want = compact.substr(2 * i, 2);
        if (want == "??")
            continue;
        ASSERT_EQ(static_cast<int>(actual[i]), std::stoi(want, nullptr, 16)) << "byte " << i;
    }
}

} // namespace tessaly::testutil
