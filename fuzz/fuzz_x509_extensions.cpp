// Fuzz target: every extension class's decoder over outside bytes. Decoding may
// only refuse with the library's errors (a value that does not fit its class, an
// INTEGER too long, malformed DER or dates); what decodes must show its text, and a
// clone and an object assigned from it must decode to the same text.
//
// Input: byte 0 picks a row of the extension factory (one past the last row: an
// identifier no row names), the rest is the extension value.

#include <cstdint>
#include <cstdlib>

#include "pki/HxCertificateExtension.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

void Extension(const std::string& oid, const TBytes& value) {
    std::unique_ptr<THxCertificateExtension> extension;
    try {
        extension = CreateExtension(oid, false, value);
    } catch (const EHxError& e) {
        Check(e.ErrorCode() == seWrongExtensionData || e.ErrorCode() == seCannotConvert ||
              e.ErrorCode() == seWrongDataFormat);
        return;
    } catch (const EConvertError&) {
        // A date field that is no date.
        return;
    }
    Check(extension->Value() == value && extension->OId().Value() == oid);
    const std::string text = extension->GetText();
    auto clone = extension->Clone();
    auto* copy = static_cast<THxCertificateExtension*>(clone.get());
    Check(std::string(copy->ClassName()) == extension->ClassName() && copy->GetText() == text);
    copy->Assign(extension.get());
    Check(copy->GetText() == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    const auto& rows = ExtensionFactoryRows();
    const size_t row = data[0] % (rows.size() + 1);
    const std::string oid = row < rows.size() ? rows[row].OId : "1.2.3.4";
    Extension(oid, TBytes(data + 1, data + size));
    return 0;
}
