// Fuzz target: a leaf from outside bytes under a fixed P-256 CA (path length 0, a
// name constraint), verified as a chain with a revocation handler that has no lists.
// Verification turns every fault into a status, data that does not decode included
// (it raises nothing), and a leaf passes only with the signed part the CA signed (the
// seed's).

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "PkiFuzzUtil.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificateChain.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

const uint8_t kRoot[] = {
#include "fuzz_x509_chain_root.inc"
};
const uint8_t kSignedLeaf[] = {
#include "fuzz_x509_chain_leaf.inc"
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    fuzz::StartPkiUnitsOnce();
    static const std::shared_ptr<THxCertificate> root = [] {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->SetRawData(nullptr, nullptr, TBytes(kRoot, kRoot + sizeof(kRoot)));
        return certificate;
    }();
    auto leaf = THxCertificate::Create(TunnelInstance());
    try {
        leaf->SetRawData(nullptr, nullptr, TBytes(data, data + size));
    } catch (const EHxError& e) {
        Check(e.ErrorCode() == seWrongCertContext);
        return 0;
    }
    int calls = 0;
    THxObtainCRLEvent handler = [&](TObject*, const THxGeneralNames&, bool, std::shared_ptr<THxCRL>& crl) {
        ++calls;
        crl.reset();
    };
    // Verification raises nothing for what the leaf holds: every fault is a status.
    THxCertificateStatusSet status;
    try {
        THxCertificateChain::VerifyChain(handler, {leaf, root}, status);
    } catch (const Exception& e) {
        std::fprintf(stderr, "VerifyChain raised: %s\n", e.Message().c_str());
        std::abort();
    }
    Check(calls <= 64);
    if (status.Empty()) {
        static const TBytes signedPart = [] {
            auto certificate = THxCertificate::Create(TunnelInstance());
            certificate->SetRawData(nullptr, nullptr, TBytes(kSignedLeaf, kSignedLeaf + sizeof(kSignedLeaf)));
            return certificate->GetTBSBytes();
        }();
        Check(leaf->GetTBSBytes() == signedPart);
    }
    return 0;
}
