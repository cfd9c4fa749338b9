#pragma once
// Shared by the fuzz targets that need a certificate with its key.

#include <memory>
#include <string>

#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/RtlStreams.h"

namespace tessaly::fuzz {

// A certificate and its private key from PEM texts (throw-away test material).
inline std::shared_ptr<THxCertificate> LoadTestCertificate(const char* certificatePem, const char* keyPem) {
    auto certificate = THxCertificate::Create(TunnelInstance());
    const std::string pem = certificatePem;
    TBytesStream certificateStream(TBytes(pem.begin(), pem.end()));
    certificate->ImportFromData(&certificateStream);
    const std::string key = keyPem;
    TBytesStream keyStream(TBytes(key.begin(), key.end()));
    certificate->GetKey()->ImportFromStream(&keyStream, "");
    return certificate;
}

} // namespace tessaly::fuzz
