// Fuzz target: chain validation over certificates from outside bytes, as a TLS peer
// sends them. Whatever the certificates hold, validation answers with a status and
// raises nothing: the TLS chain check (against the last certificate as the CA
// certificate or as the trusted storage, with a host name or without, as a client or a
// server), the chain builder, and the walk over the list as received (with a
// revocation handler that has no lists). Any exception that leaves them fails.
//
// Input: byte 0 holds the options (bit 0: the anchor in the trusted storage rather
// than as the CA certificate; bit 1: an expected host name; bit 2: a server checking
// its client; bit 3: the list kept in the order received); then certificates, each a
// 16-bit big-endian length and that many bytes of DER, the leaf first and the anchor
// last. Bytes that are no certificate at all are dropped.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "PkiFuzzUtil.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificateChain.h"
#include "pki/HxStorage.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"
#include "tls/HxTLSCertificateChain.h"

using namespace tessaly;

namespace {

using TCertificatePtr = std::shared_ptr<THxCertificate>;

constexpr size_t MaxCertificates = 12;

[[noreturn]] void Fail(const char* where, const char* what) {
    std::fprintf(stderr, "%s raised: %s\n", where, what);
    std::abort();
}

// Runs one validation step; any exception out of it fails the run.
template <class F> void MustNotRaise(const char* where, F&& step) {
    try {
        step();
    } catch (const Exception& e) {
        Fail(where, e.Message().c_str());
    } catch (const std::exception& e) {
        Fail(where, e.what());
    } catch (...) {
        Fail(where, "an exception of no known type");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384)
        return 0;
    fuzz::StartPkiUnitsOnce();

    const uint8_t flags = data[0];
    THxCertificateArray certificates;
    for (size_t at = 1; at + 2 <= size && certificates.size() < MaxCertificates;) {
        const size_t length = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at)
            break;
        auto certificate = THxCertificate::Create(TunnelInstance());
        try {
            certificate->SetRawData(nullptr, nullptr, TBytes(data + at, data + at + length));
            certificates.push_back(certificate);
        } catch (const EHxError&) {
        }
        at += length;
    }
    if (certificates.size() < 2)
        return 0;

    const TCertificatePtr anchor = certificates.back();
    THxCertificateArray received(certificates.begin(), certificates.end() - 1);
    THxMemoryStorage trusted(nullptr, TunnelInstance());
    THxSecurityOptions options;
    if (flags & 1) {
        // Storing is no part of validation: an anchor the store refuses ends the run.
        try {
            trusted.GetCertificates()->Add(anchor);
        } catch (const Exception&) {
            return 0;
        }
        options.TrustedStorage = &trusted;
    } else {
        options.CACertificate = anchor.get();
    }
    if (flags & 2)
        options.ExpectedHostName = "db.example.test";
    if (flags & 4)
        options.ConnectionEnd = ceServer;
    options.OrderCertificateChain = (flags & 8) == 0;

    MustNotRaise("ValidateChain", [&] { THxTLSCertificateChain::ValidateChain(received, options, nullptr); });

    std::vector<TCertificatePtr> intermediates(certificates.begin() + 1, certificates.end() - 1);
    std::vector<TCertificatePtr> chain;
    MustNotRaise("BuildChain", [&] {
        THxCertificateChain::BuildChain(certificates.front(), intermediates, {anchor}, chain);
    });
    if (!chain.empty()) {
        THxCertificateStatusSet status;
        MustNotRaise("VerifyAnchoredChain",
                     [&] { THxCertificateChain::VerifyAnchoredChain(nullptr, chain, status); });
    }

    int calls = 0;
    THxObtainCRLEvent handler = [&](TObject*, const THxGeneralNames&, bool, std::shared_ptr<THxCRL>& crl) {
        ++calls;
        crl.reset();
    };
    const std::vector<TCertificatePtr> asReceived(certificates.begin(), certificates.end());
    THxCertificateStatusSet status;
    MustNotRaise("VerifyChain", [&] { THxCertificateChain::VerifyChain(handler, asReceived, status); });
    return 0;
}
