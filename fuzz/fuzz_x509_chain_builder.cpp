// Fuzz target: the chain builder over a fixed pool of certificates in which several
// share a subject (two roots of one name, rollover links both ways, intermediates of
// one name under either root, self-issued certificates that point at each other).
// Whatever is received and trusted, the build stays within its bounds, and a chain it
// returns runs from the leaf by names and verified signatures to one of the anchors,
// with no certificate twice; verifying that chain raises nothing.
//
// Input: byte 0 picks the leaf; bytes 1-2 are a mask of the pool's certificates that
// are anchors; each next byte up to 0xFF picks a received certificate; the bytes after
// 0xFF are one more received certificate as DER (the fuzzer's own).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "PkiFuzzUtil.h"
#include "pki/HxCertificateChain.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

struct TPoolEntry {
    const uint8_t* Data;
    size_t Size;
};

#include "fuzz_x509_chain_builder_pool.inc"

constexpr size_t PoolSize = sizeof(kPool) / sizeof(kPool[0]);
constexpr size_t MaxReceived = 32;

using TCertificatePtr = std::shared_ptr<THxCertificate>;

// Fresh objects each run: a certificate caches what it found (self-signed or not).
TCertificatePtr FromPool(size_t index) {
    const TPoolEntry& entry = kPool[index % PoolSize];
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->SetRawData(nullptr, nullptr, TBytes(entry.Data, entry.Data + entry.Size));
    return certificate;
}

bool Contains(const std::vector<TCertificatePtr>& list, const TCertificatePtr& certificate) {
    for (const TCertificatePtr& c : list)
        if (c == certificate)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 8192)
        return 0;
    fuzz::StartPkiUnitsOnce();

    std::vector<TCertificatePtr> pool;
    for (size_t i = 0; i < PoolSize; ++i)
        pool.push_back(FromPool(i));
    const TCertificatePtr leaf = pool[data[0] % PoolSize];
    const unsigned mask = data[1] | (static_cast<unsigned>(data[2]) << 8);
    std::vector<TCertificatePtr> anchors;
    for (size_t i = 0; i < PoolSize && i < 16; ++i)
        if ((mask >> i) & 1)
            anchors.push_back(pool[i]);
    std::vector<TCertificatePtr> received;
    size_t at = 3;
    for (; at < size && data[at] != 0xFF && received.size() < MaxReceived; ++at)
        received.push_back(pool[data[at] % PoolSize]);
    if (at < size && data[at] == 0xFF && at + 1 < size) {
        auto extra = THxCertificate::Create(TunnelInstance());
        try {
            extra->SetRawData(nullptr, nullptr, TBytes(data + at + 1, data + size));
            received.push_back(extra);
        } catch (const EHxError&) {
        } catch (const EConvertError&) {
        }
    }

    std::vector<TCertificatePtr> chain;
    bool built = false;
    try {
        built = THxCertificateChain::BuildChain(leaf, received, anchors, chain);
    } catch (const EHxError&) {
        // Only the fuzzer's own certificate may hold data that cannot be read at all.
        Check(at < size);
        return 0;
    } catch (const EConvertError&) {
        Check(at < size);
        return 0;
    }
    if (!built) {
        Check(chain.empty());
        return 0;
    }
    Check(!chain.empty() && chain.size() <= THxCertificateChain::MaxChainLength);
    Check(chain.front() == leaf);
    Check(Contains(anchors, chain.back()));
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        Check(chain[i]->GetIssuerName()->IsEqual(chain[i + 1]->GetSubjectName()));
        Check(chain[i]->VerifySignature(chain[i + 1].get()));
        for (size_t j = i + 1; j < chain.size(); ++j)
            Check(chain[i] != chain[j] && chain[i]->GetRawData() != chain[j]->GetRawData());
        // Between the leaf and the anchor only received certificates.
        if (i > 0)
            Check(Contains(received, chain[i]));
    }
    THxCertificateStatusSet status;
    THxCertificateChain::VerifyAnchoredChain(nullptr, chain, status);
    Check(!status.Has(csInvalidSignature) && !status.Has(csIssuerNotEqualSubject) &&
          !status.Has(csUntrustedRoot));
    return 0;
}
