// Fuzz target: the server handshake layer fed what a client sends (plaintext records:
// ClientHello, Certificate, ClientKeyExchange, CertificateVerify, change_cipher_spec,
// alerts, anything else). Whatever the bytes, only exceptions of the library's own
// kinds leave, and what the server sends is whole records of the four TLS content
// types.
//
// Input: byte 0 picks the options (bits 0-1: SSL 3.0 to TLS 1.2, TLS 1.0 to 1.2, TLS 1.2
// alone, TLS 1.1 alone; bit 2 a client certificate requested; bit 3 renegotiation
// allowed; bit 4 session tickets; bit 5 the extended master secret required; bit 6 TLS 1.3
// allowed as well, with its suites; bit 7 P-384 the only TLS 1.3 group, so that most
// hellos get a HelloRetryRequest); byte 1 where the bytes are cut in two deliveries; the
// rest is the wire.

#include <cstdint>
#include <cstdlib>

#include "TlsFuzzUtil.h"
#include "crypto/QvRNG.h"
#include "tls/HxServerHandshakeLayer.h"
#include "tls/HxTLSExtensions.h"

using namespace tessaly;

namespace {

// A throw-away 1024-bit RSA test certificate and its key (small, so that each input's
// private operation stays quick). It protects nothing.
constexpr const char* TestCertificate = "-----BEGIN CERTIFICATE-----\n"
                                        "MIIB/DCCAWWgAwIBAgIUDK/FgUTVtbBr/nTgEPZAES8/lbYwDQYJKoZIhvcNAQEL\n"
                                        "BQAwDzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMTUwNDI5MTRaGA8yMTI2MTEyMTA0\n"
                                        "MjkxNFowDzENMAsGA1UEAwwEZnV6ejCBnzANBgkqhkiG9w0BAQEFAAOBjQAwgYkC\n"
                                        "gYEAw4SY+dV+8bG4Xo7qkeYJAjejGNYXVdAvpjHILIBRtCs/cdM5jf3z2atwxCin\n"
                                        "5ZhYMSdhXkLsloRZ05KSLKFGbVf/q/vlc5Yi+0NzE2CTXOOOomb4AAcBjSVHNZpY\n"
                                        "k8JxXnfzSAAw+WhaDp+Fy54YLgOvASMusbGdJItyifTvYzsCAwEAAaNTMFEwHQYD\n"
                                        "VR0OBBYEFAJdZ+j6hzG7AlrXKhqbbuwmnpWsMB8GA1UdIwQYMBaAFAJdZ+j6hzG7\n"
                                        "AlrXKhqbbuwmnpWsMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQELBQADgYEA\n"
                                        "HrF3uikxby4j33J3EsLV7SssT/6NPYTHmyXM9KNyDSkMnNOXMHKzbB3bbf4VyoBp\n"
                                        "blobNNmHsEU/kUmJBzCU52a6OBTQKWdFALu99Y6qN18PNnou/ks0tzcjuFGcZQh/\n"
                                        "DLUVupAwa9kE0irUnotLGuL+wq5ML1a4kr0dNiLevgY=\n"
                                        "-----END CERTIFICATE-----\n";
constexpr const char* TestKey = "-----BEGIN PRIVATE KEY-----\n"
                                "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMOEmPnVfvGxuF6O\n"
                                "6pHmCQI3oxjWF1XQL6YxyCyAUbQrP3HTOY3989mrcMQop+WYWDEnYV5C7JaEWdOS\n"
                                "kiyhRm1X/6v75XOWIvtDcxNgk1zjjqJm+AAHAY0lRzWaWJPCcV5380gAMPloWg6f\n"
                                "hcueGC4DrwEjLrGxnSSLcon072M7AgMBAAECgYA91RNj/2bUHPZHwT7hwTQcJWhJ\n"
                                "FHvwwZQwJRI/MJ2mMv8vijNremLB9fwFrS3b6GALu36JhvS3bUfTJ0lfH+nbYPcB\n"
                                "WlpXvfQYgm4LU2gLbQLWL0/c2y/RGEI8QQ1BiBRcacPRUiZNPiYIX+/9msZs+x3t\n"
                                "JUbVOOGU67wWHCSxgQJBAO05k55DNse7SWDf0H6473DYBxhZGf6+69VXfj5Qi+xx\n"
                                "ifsfLgxDlAzOnlpCBUlFlY1Rsekvqcr6zYggOqRSp6ECQQDS/f6oVxbIxlPO+ox0\n"
                                "kuBncgP/a+Jc+/NZ03MJ/3OM51fPA3GzAwTPyFNePDifuPs0/QmfYPLOz20B4FSy\n"
                                "hq1bAkEAvzNG7apS/szPKct7Kog4RQV5QoCeWRrczglE8UjOXnZstgC9hpj5PRFT\n"
                                "xH+t7w6sqUiNUttdyQI4ol0HpuYPwQJBAL8I7ivpPl3nBDbhL47U9Y1z9B6txbS/\n"
                                "AqUQCJbCzhKD3EM5MRcN4qtnC+TEzdgAGqLtgGrn0rBhqqcKQGWr/wUCQDzftGC4\n"
                                "SyJVx0IhOJi2mm9R3m5jE8br9eBK00eqJvumidX/mikcLcQEswKLEvk3dXRJ/rQH\n"
                                "wx0YjkWtBjdVvNs=\n"
                                "-----END PRIVATE KEY-----\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000)
        return 0;
    static const std::shared_ptr<THxCertificate> certificate = [] {
        fuzz::StartTlsUnitsOnce();
        return fuzz::LoadTestCertificate(TestCertificate, TestKey);
    }();
    THxSecurityOptions options;
    TTLSHelloExtensions received;
    TTLSHelloExtensions answer;
    options.ConnectionEnd = ceServer;
    options.ClientHelloExtensions = &received;
    options.ServerHelloExtensions = &answer;
    options.TrustServerCertificate = true;
    THxSSLCipherAlgorithmArray suites = fuzz::SuitesBelowTls13();
    options.SetCipherAlgorithms(suites);
    options.OnCertificateRequest = [](const THxDistinguishedNameList*, THxCertificateArray& list) {
        list.push_back(certificate);
    };
    switch (data[0] & 3) {
    case 0:
        options.Protocols = {spSsl3, spTls1, spTls11, spTls12};
        break;
    case 1:
        options.Protocols = {spTls1, spTls11, spTls12};
        break;
    case 2:
        options.Protocols = {spTls12};
        break;
    default:
        options.Protocols = {spTls11};
        break;
    }
    options.RequestClientCertificate = (data[0] & 4) != 0;
    options.AllowRenegotiation = (data[0] & 8) != 0;
    options.NewSessionTicketCount = (data[0] & 16) != 0 ? 1 : 0;
    if ((data[0] & 32) != 0)
        options.ExtendedMasterSecretMode = emsmRequire;
    if ((data[0] & 64) != 0) {
        options.Protocols.Include(spTls13);
        for (int s = caAES_128_GCM_SHA256; s <= caCHACHA20_POLY1305_SHA256; ++s)
            suites.push_back(static_cast<THxSSLCipherAlgorithm>(s));
        options.SetCipherAlgorithms(suites);
    }
    if ((data[0] & 128) != 0)
        options.KExNamedGroups = THxKExNamedGroupTypes{kex_secp384r1};
    TRecordLayer layer(&options, HandshakeLayerClass<TServerHandshakeLayer>(), THxRandom::Create());
    TReceiveBuffer application(16384);
    fuzz::DeliverWireInTwo(layer, data, size, application);
    fuzz::CheckWholeRecords(fuzz::TakeSent(layer));
    return 0;
}
