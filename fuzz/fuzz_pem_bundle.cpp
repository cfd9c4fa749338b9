// Fuzz target: the trust store's bundle reader over outside text. Refusals must be
// the library's errors for text it cannot read; every certificate it takes is Ready,
// named by its subject, and its PEM reads back to the same bytes. A block is taken
// only where a BEGIN line stands, so no more certificates come out than BEGIN lines.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pki/HxCryptoAPIStorage.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

bool Refusal(const EHxError& e) {
    switch (e.ErrorCode()) {
    case seWrongCertContext:
    case seUnexpectedEndStorageContent:
    case seWrongDataFormat:
    case seWrongExtensionData:
    case seCannotConvert:
    case seInvalidInputArgs:
        return true;
    default:
        return false;
    }
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::shared_ptr<THxCertificate>> certificates;
    try {
        certificates = ReadPEMCertificates(TunnelInstance(), text);
    } catch (const EHxError& e) {
        if (!Refusal(e))
            std::fprintf(stderr, "unexpected error %d: %s\n", int(e.ErrorCode()), e.Message().c_str());
        Check(Refusal(e));
        return 0;
    } catch (const EConvertError&) {
        // A name attribute whose value is no text.
        return 0;
    }
    Check(certificates.size() <= CountOf(text, "-----BEGIN "));
    for (const auto& certificate : certificates) {
        Check(certificate->Ready());
        Check(certificate->Name() == certificate->GetSubject());
        TBytesStream pem;
        certificate->ExportToStream(&pem, cfPEM);
        const TBytes bytes = pem.BytesCopy();
        auto again = ReadPEMCertificates(TunnelInstance(), std::string(bytes.begin(), bytes.end()));
        Check(again.size() == 1 && again[0]->GetRawData() == certificate->GetRawData());
    }
    return 0;
}
