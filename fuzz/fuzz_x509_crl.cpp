// Fuzz target: a revocation list read from outside bytes, its entries and their
// extensions, and the lookup of a fixed certificate's serial number, which must give
// the same answer before and after the entries are decoded, and agree with the entry
// objects where no entry extension can move an entry into another issuer's scope.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pki/HxCRL.h"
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
    case seWrongCRLContext:
    case seUnexpectedEndStorageContent:
    case seWrongDataFormat:
    case seWrongExtensionData:
    case seCannotConvert:
    case seUnknownHashAlgorithm:
    case seUnknownMGFId:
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
    }
}

// Serial 5001, issued by "CRL Root": the serial and issuer of the seed lists' entries.
const uint8_t kLeaf[] = {
#include "fuzz_x509_crl_leaf.inc"
};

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
    static const std::shared_ptr<THxCertificate> leaf = [] {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->SetRawData(nullptr, nullptr, TBytes(kLeaf, kLeaf + sizeof(kLeaf)));
        return certificate;
    }();
    TBytesStream stream(TBytes(data, data + size));
    auto crl = THxCRL::Create(TunnelInstance());
    try {
        crl->LoadFromStream(&stream);
    } catch (const EHxError& e) {
        Check(Refusal(e));
        Check(!crl->Ready());
        return 0;
    }
    Try([&] {
        crl->GetIssuer();
        crl->GetVersion();
        crl->GetSignature();
    });
    Try([&] { crl->GetThisUpdate(), crl->GetNextUpdate(); });
    Try([&] {
        THxExtensions* extensions = crl->GetExtensions();
        for (int i = 0; i < extensions->Count(); ++i)
            extensions->GetExtension(i)->GetText();
    });
    bool first = false;
    THxCRLReason firstReason = crUnspecified;
    bool looked = false;
    Try([&] {
        first = crl->IsRevoked(leaf.get(), firstReason);
        looked = true;
    });
    Try([&] {
        THxRevokedCertificates* entries = crl->GetRevokedCertificates();
        // The index and the entry objects are read apart; without entry extensions
        // (no other issuer's scope) they must agree on whether the serial is listed.
        // Serials are numbers: the octets a non-minimal form puts before one do not count.
        const auto minimal = [](std::string serial) {
            while (serial.size() > 2 && ((serial.compare(0, 2, "00") == 0 && serial[2] < '8') ||
                                         (serial.compare(0, 2, "FF") == 0 && serial[2] >= '8')))
                serial.erase(0, 2);
            return serial;
        };
        bool listed = false, plain = true;
        for (int i = 0; i < entries->Count(); ++i) {
            THxRevokedCertificate* entry = entries->GetRevokedCertificate(i);
            listed = listed || minimal(entry->SerialNumber()) == minimal(leaf->GetSerialNumber());
            plain = plain && entry->GetCrlEntryExtensions()->Count() == 0;
        }
        if (looked && plain)
            Check(listed == first);
    });
    Try([&] {
        THxCRLReason reason = crUnspecified;
        const bool again = crl->IsRevoked(leaf.get(), reason);
        if (looked)
            Check(again == first && reason == firstReason);
    });
    Try([&] { crl->HasUnknownCriticalExtension(); });
    return 0;
}
