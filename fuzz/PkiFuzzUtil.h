#pragma once
// Shared by the fuzz targets of the certificate library: its start-up, and a
// certificate with its key.

#include <memory>
#include <string>

#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

namespace tessaly::fuzz {

// Starts the library's units once per program, with the certificate clock fixed inside
// every seed certificate's validity, so that a run judges an input the same whatever
// the day.
inline void StartPkiUnitsOnce() {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        SetCertificateClock(TunnelInstance(), [] { return EncodeDateTime(2030, 6, 1, 12, 0, 0, 0); });
        return true;
    }();
    (void)started;
}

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
