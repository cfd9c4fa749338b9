// Fuzz target: a certificate read from outside bytes (PEM or DER), every getter, its
// key and its extensions. Refusals must be the library's errors for data it cannot
// process; what loads must export the bytes it was given and keep its answers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pki/HxCertificate.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// The refusals a certificate may give for data it cannot process.
bool Refusal(const EHxError& e) {
    switch (e.ErrorCode()) {
    case seWrongCertContext:
    case seUnexpectedEndStorageContent:
    case seWrongDataFormat:
    case seWrongExtensionData:
    case seCannotConvert:
    case seInvalidPublicKeyAlgorithm:
    case seBrokenKey:
    case seUnknownHashAlgorithm:
    case seUnknownMGFId:
    case seUnknownEllipticCurveId:
    case seUnsupportedECParameters:
    case sePointInfinitive:
    case seWrongECPointFormat:
    case seUnknownECParametersFormat:
    case seWrongEllipticCurvesParameters:
    case seInvalidInputArgs:
        return true;
    default:
        return false;
    }
}

template <class F> void Try(F&& step) {
    try {
        step();
    } catch (const EHxError& e) {
        if (!Refusal(e))
            std::fprintf(stderr, "unexpected error %d: %s\n", int(e.ErrorCode()), e.Message().c_str());
        Check(Refusal(e));
    } catch (const EConvertError&) {
        // A validity time that is no time.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    TBytesStream stream(TBytes(data, data + size));
    auto certificate = THxCertificate::Create(TunnelInstance());
    try {
        certificate->ImportFromData(&stream);
    } catch (const EHxError& e) {
        Check(Refusal(e));
        Check(!certificate->Ready());
        return 0;
    }
    Check(certificate->Ready());
    const TBytes der = certificate->GetRawData();
    TBytesStream out;
    certificate->ExportToStream(&out, cfCER);
    Check(out.BytesCopy() == der);
    Try([&] {
        certificate->GetSubject();
        certificate->GetIssuer();
        Check(certificate->GetSerialNumber() == certificate->GetSerialNumber());
        certificate->GetVersion();
        certificate->GetSignature();
        certificate->GetFingerprintText(haSHA1);
    });
    Try([&] { certificate->GetNotBefore(), certificate->GetNotAfter(); });
    Try([&] { certificate->GetSignatureAlgorithm(); });
    Try([&] {
        THxExtensions* extensions = certificate->GetExtensions();
        for (int i = 0; i < extensions->Count(); ++i)
            extensions->GetExtension(i)->GetText();
        certificate->GetSubjectKeyIdentifier();
    });
    Try([&] {
        auto key = certificate->GetKey();
        Check(key == certificate->GetKey());
        key->GetBitCount();
    });
    Try([&] { certificate->GetIsSelfSigned(); });
    return 0;
}
