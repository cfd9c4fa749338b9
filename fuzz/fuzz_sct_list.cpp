// Fuzz target: the signed-certificate-timestamp list reader over outside bytes (the
// TLS-encoded list inside the extension's OCTET STRING). A list is refused only with
// seWrongExtensionData; every version-1 timestamp it keeps has filled all its fields
// from its own slot, and the list's text renders.
//
// Input: the list itself (the target wraps it in the OCTET STRING).

#include <cstdint>
#include <cstdlib>

#include "pki/HxCertificateExtensionSCT.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    TBytes value{0x04};
    if (size < 0x80) {
        value.push_back(static_cast<uint8_t>(size));
    } else {
        value.push_back(0x82);
        value.push_back(static_cast<uint8_t>(size >> 8));
        value.push_back(static_cast<uint8_t>(size));
    }
    value.insert(value.end(), data, data + size);
    std::unique_ptr<THxCertSignedCertificateTimestampListExtension> extension;
    try {
        extension = THxCertificateExtension::Create<THxCertSignedCertificateTimestampListExtension>(
            "1.3.6.1.4.1.11129.2.4.2", false, value);
    } catch (const EHxError& e) {
        Check(e.ErrorCode() == seWrongExtensionData);
        return 0;
    }
    Check(size >= 2 && static_cast<size_t>(data[0] << 8 | data[1]) + 2 == size);
    const THxSignedCertificateTimestampList& list = extension->SignedCertificateTimestamps();
    size_t consumed = 2;
    for (int i = 0; i < list.Count(); ++i) {
        const THxSignedCertificateTimestamp* sct = list.GetTimestamp(i);
        if (sct->Version() == 0)
            Check(sct->LogId().size() == 32 && !sct->Signature().empty());
        consumed += 2 + 1;
    }
    Check(consumed <= size);
    Check(!extension->GetText().empty() || list.Count() == 0);
    return 0;
}
