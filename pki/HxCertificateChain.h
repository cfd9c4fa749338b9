#pragma once
// The chain walk: each certificate checked against the next, the last one alone, and
// the rules that bind a certificate to every CA above it (path lengths, name
// constraints).
//
// The walk consults no trust store: a list that ends in a self-signed certificate
// verifies without csUntrustedRoot, whatever that certificate is. The caller decides
// trust by what it puts last: a trust anchor from its own store (the TLS chain builder
// appends one found by the issuer name of the last certificate it received).

#include <memory>
#include <vector>

#include "pki/HxCertificate.h"

namespace tessaly {

class THxCertificateChain {
public:
    THxCertificateChain() = delete;
    // Leaf first. Starts the set as exactly {csUntrustedRoot}; every certificate's
    // statuses gather in it.
    static void VerifyChain(const THxObtainCRLEvent& onObtainCRL,
                            const std::vector<std::shared_ptr<THxCertificate>>& chain,
                            THxCertificateStatusSet& status);
    // The names of `certificate` (subject, its e-mail attributes, the DNS, e-mail, IP
    // and URI names of its subject alternative name) against the CA's constraints.
    static bool NameConstraintsAllow(const THxCertNameConstraintsExtension& constraints,
                                     THxCertificate& certificate);
};

} // namespace tessaly
