// Peak memory of reading one revocation list as certificate validation reads it: load
// the file, check its signature against the issuer and, when it holds, look for
// critical extensions it cannot act on and look one certificate up (a list whose
// signature does not hold is refused there, as revocation checking refuses it). Each measurement runs in a
// child of its own, so the peak (getrusage's ru_maxrss) is that of the reading alone; a child that only
// starts the units gives the floor. For bench/crl_memory_vs_openssl.py, which writes the list; prints
//
//     crl_floor_kib <peak of a child that reads nothing>
//     crl_peak_kib <peak of the child that reads the list>
//     crl_cpu_s <processor seconds of the reading>
//     crl_revoked <1 when the issuer's own serial was found listed>
//     crl_refused <1 when the signature did not hold>
//
//     bench_crl_memory LIST.der ISSUER.der

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "pki/HxCRL.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

long PeakKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int ReadList(const char* listFile, const char* issuerFile) {
    RegisterPkiUnits();
    StartUnits();
    std::ifstream in(issuerFile, std::ios::binary);
    const TBytes issuerDer{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto issuer = THxCertificate::Create(TunnelInstance());
    issuer->SetRawData(nullptr, nullptr, issuerDer);
    const double start = CpuSeconds();
    auto crl = THxCRL::Create(TunnelInstance());
    crl->LoadFromFile(listFile);
    THxCertificateStatusSet status;
    crl->VerifyCRL(issuer.get(), status);
    const bool refused = status.Has(csInvalidSignature);
    bool unknown = false;
    bool revoked = false;
    if (!refused) {
        unknown = crl->HasUnknownCriticalExtension();
        THxCRLReason reason = crUnspecified;
        revoked = crl->IsRevoked(issuer.get(), reason);
    }
    const double cpu = CpuSeconds() - start;
    std::printf("crl_peak_kib %ld\ncrl_cpu_s %.3f\ncrl_revoked %d\ncrl_refused %d\n", PeakKib(), cpu,
                revoked ? 1 : 0, refused ? 1 : 0);
    std::fflush(stdout);
    crl.reset();
    issuer.reset();
    StopUnits();
    // A refused list is a result; anything else beside the signature is a fault.
    status.Exclude(csInvalidSignature);
    return status.Empty() && !unknown ? 0 : 1;
}

int Floor() {
    RegisterPkiUnits();
    StartUnits();
    std::printf("crl_floor_kib %ld\n", PeakKib());
    std::fflush(stdout);
    StopUnits();
    return 0;
}

int InChild(int (*body)()) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0)
        std::_Exit(body());
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 2;
    return WEXITSTATUS(status);
}

const char* GListFile = nullptr;
const char* GIssuerFile = nullptr;

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_crl_memory LIST.der ISSUER.der\n");
        return 2;
    }
    GListFile = argv[1];
    GIssuerFile = argv[2];
    const int floor = InChild(&Floor);
    const int read = InChild([] { return ReadList(GListFile, GIssuerFile); });
    return floor != 0 ? floor : read;
}
