// Peak memory of one TLS client handshake whose server certificate names a large
// revocation list served over plain http: the path a client takes with revocation
// checking on (the list's download, its signature check, the cache under
// $HOME/CRL, the look-up), for bench/crl_download_memory.py, which makes the list, the
// servers and the cache folder and runs each case in a process of its own.
//
//     bench_crl_download CA.pem PORT [--no-lists]
//
// THxSSLClient trusts CA.pem (a storage holding it, TrustStorageCertificates) and
// switches to TLS with localhost:PORT. --no-lists turns revocation checking off: the
// handshake's own floor. Prints
//
//     crl_peak_kib <the process's peak resident set, VmHWM>
//     crl_start_kib <its resident set once the units are started>
//     crl_error <the switch's error code; 0 when it succeeded>
//     crl_seconds <wall time of the switch>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "pki/HxCertificate.h"
#include "pki/HxStorage.h"
#include "runtime/RtlException.h"
#include "runtime/RtlUnits.h"
#include "tls/HxSSLClient.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

// A field of /proc/self/status in KiB. The peak is VmHWM, this process's own: a
// process started by one holding much memory inherits that as its ru_maxrss.
long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string name = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0)
            return std::stol(line.substr(name.size()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_crl_download CA.pem PORT [--no-lists]\n");
        return 2;
    }
    const bool lists = !(argc > 3 && std::strcmp(argv[3], "--no-lists") == 0);
    RegisterTlsUnits();
    StartUnits();
    int error = 0;
    double seconds = 0;
    const long start = StatusKib("VmRSS");
    {
        THxMemoryStorage storage(nullptr, TunnelInstance());
        storage.ImportCertificates(argv[1], "");
        THxSSLClient client(nullptr);
        client.SetStorage(&storage);
        client.SecurityOptions().TrustStorageCertificates = true;
        client.SecurityOptions().DisableCRLValidation = !lists;
        client.SetHostName("localhost");
        client.SetPort(std::atoi(argv[2]));
        client.SetTimeout(60);
        const auto begin = std::chrono::steady_clock::now();
        try {
            client.SetConnected(true);
            client.SetIsSecure(true);
        } catch (const EHxError& e) {
            error = e.ErrorCode();
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s\n", e.Message().c_str());
            error = -1;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        client.SetConnected(false);
    }
    std::printf("crl_peak_kib %ld\ncrl_start_kib %ld\ncrl_error %d\ncrl_seconds %.2f\n", StatusKib("VmHWM"),
                start, error, seconds);
    std::fflush(stdout);
    StopUnits();
    return error == -1 ? 1 : 0;
}
