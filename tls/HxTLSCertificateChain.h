#pragma once
// The check of a TLS peer's certificate chain against the trust sources.
//
// The trust sources are the options' CACertificate (when set, the only one), else the
// system roots (the instance's store over the CA bundle) and the options'
// TrustedStorage; every certificate in them is an anchor a chain may end at, a root or
// not. A root is never taken from the peer's message: the chain is built from the leaf
// through the certificates the peer sent to an anchor (THxCertificateChain::BuildChain:
// issuers by name, key identifier and signature, with bounded backtracking, so a
// cross-signed CA and a CA's key rollover build). A received certificate that an anchor
// stands for (same subject and key) ends the chain at that anchor. When no chain reaches
// an anchor, the received list followed by issuer names (within the builder's bounds)
// is checked to say what is wrong, and the chain stays untrusted whatever that finds;
// name constraints bind no such chain, so a peer's CA of its own making with a great
// many subtrees costs nothing to compare.
// An anchor from CACertificate or TrustedStorage is held to the unknown-critical-
// extension rule; a system root is taken as the system gives it.
//
// Then the leaf's name (the expected host held to the CAs' name constraints too), key
// usage and extended key usage (critical or not) are checked, and the owner's
// validation event has the last word. With a revocation-list loader (OnObtainCRL) the
// check runs twice: first without it, and only a chain that passes that first check
// (bar what the ignore options relax) is checked again with lists fetched, since the
// distribution points are the peer's to choose. The result is a status set; the handshake layer
// reports its most serious status that no ignore option relaxes (ReportedStatus) as a
// bad_certificate alert with that status's error (CertificateStatusErrors).

#include <string>

#include "pki/HxCertificateChain.h"
#include "pki/HxCertificateStatus.h"
#include "pki/HxStorage.h"
#include "tls/HxSecurityOptions.h"

namespace tessaly {

namespace HxTLSCertificateChainConsts {
constexpr const char* ServerAuthOId = "1.3.6.1.5.5.7.3.1";
constexpr const char* ClientAuthOId = "1.3.6.1.5.5.7.3.2";
constexpr const char* AnyExtendedKeyUsageOId = "2.5.29.37.0";
constexpr const char* CommonNameOId = "2.5.4.3";
} // namespace HxTLSCertificateChainConsts

// The error reported for each status, indexed by status.
inline const auto& CertificateStatusErrors = CertificateStatusErrorCodes;

// The statuses the options' ignore flags take out of consideration:
// IgnoreServerCertificateValidity {csOtherError, csExpired},
// IgnoreServerCertificateConstraints {csInvalidBasicConstraints, csInvalidKeyUsage},
// IgnoreServerCertificateInsecurity {csInsecureSignature}. Nothing relaxes the others
// (csNameConstraintViolation and csUnusableCertificate among them; the chain check
// sets csOtherError only beside csUntrustedRoot).
THxCertificateStatusSet RelaxedStatuses(const THxSecurityOptions& options);

class THxTLSCertificateChain {
public:
    THxTLSCertificateChain() = delete;

    // The received chain, leaf first, checked against CACertificate, `systemRoots` (may
    // be null) and TrustedStorage. With the options' OrderCertificateChain the received
    // list is put in issuing order in place; nothing is added to it. An empty list
    // raises EHxError seCertificateNotExists; nothing else the certificates hold raises
    // (a field that does not decode is csUnusableCertificate).
    //
    // A leaf that equals a certificate of the trust sources byte for byte is a pinned
    // certificate, whose name is then checked. A self-signed one is otherwise trusted
    // only through TrustSelfSignedCertificate, which skips the name check as well: any
    // name can be written into such a certificate, so the option is an explicit
    // opt-out like TrustServerCertificate. Otherwise it is {csOtherError,
    // csUntrustedRoot}.
    //
    // `timeUp` (may be empty) is asked as the check goes (THxChainTimeUp); once it says
    // the time is up the check ends there, with csUntrustedRoot among the statuses, and
    // neither fetches revocation lists nor calls the validation event.
    static THxCertificateStatusSet ValidateChain(THxCertificateArray& certificates,
                                                 const THxSecurityOptions& options, THxStorage* systemRoots,
                                                 const THxChainTimeUp& timeUp = {});
    // The same with the system roots of the leaf's instance.
    static THxCertificateStatusSet ValidateChain(THxCertificateArray& certificates,
                                                 const THxSecurityOptions& options);

    // Whether a DNS name of a certificate covers `hostName`. Labels are compared with
    // ASCII case folded (other bytes as they are: international names are compared in
    // their ASCII form). The only wildcard is "*" as the whole left-most label of a name
    // of three or more labels, standing for exactly one non-empty label; a "*" anywhere
    // else matches nothing, and "?" and "[" are plain characters. One trailing dot is
    // dropped; a name with any other empty label matches nothing.
    static bool MatchHostName(const std::string& hostName, const std::string& certificateName);

    // The status to report: the highest-numbered status of the set that the options do
    // not relax; csValid when there is none (the chain is accepted).
    static THxCertificateStatus ReportedStatus(const THxCertificateStatusSet& status,
                                               const THxSecurityOptions& options);
};

} // namespace tessaly
