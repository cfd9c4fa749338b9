#pragma once
// The chain walk: each certificate checked against the next, the last one alone, and
// the rules that bind a certificate to every CA above it (path lengths, name
// constraints).
//
// The walk consults no trust store: a list that ends in a self-signed certificate
// verifies without csUntrustedRoot, whatever that certificate is. The caller decides
// trust by what it puts last: a trust anchor from its own store (the TLS chain builder
// appends one found by the issuer name of the last certificate it received).

#include <functional>
#include <memory>
#include <vector>

#include "pki/HxCertificate.h"

namespace tessaly {

// Asked now and then while a chain is built or checked (before each signature check,
// every few thousand steps of name comparison): true once the caller's time for it is
// up, which ends the work at that point. Empty: no limit.
using THxChainTimeUp = std::function<bool()>;

class THxCertificateChain {
public:
    THxCertificateChain() = delete;
    // Leaf first. Starts the set as exactly {csUntrustedRoot}; every certificate's
    // statuses gather in it. A certificate anywhere in the chain whose key is RSA or DSA
    // under 2048 bits, or a curve under 224 bits, adds csInsecureSignature; under 1024
    // and 160 bits (a 0-bit modulus among them) csForbiddenSignature; a key that cannot
    // be read (an unknown kind or curve) or is past THxKey's bounds (GetIsWithinBounds)
    // csUnusableCertificate. A negative path length adds csInvalidBasicConstraints.
    // Nothing is raised for what a certificate holds: a field that does not decode adds
    // csUnusableCertificate.
    //
    // Name constraints are checked only on a chain that reaches its anchor (no
    // csUntrustedRoot, no csInvalidSignature): a name outside a CA's constraints adds
    // csNameConstraintViolation, and names and subtrees that would take more than
    // MaxNameConstraintComparisons comparisons csNameConstraintsTooComplex, unchecked.
    // When `timeUp` says the time is up the check ends there with csUntrustedRoot.
    //
    // Revocation lists (with `onObtainCRL`): each certificate's under the one above it;
    // the last one's (unless it is self-signed) under a certificate `trusted` gives (the
    // caller's trust anchors) named as its issuer (and that issued it) or as a point's
    // CRL issuer, or under itself when it is named as its own issuer, never under one
    // below it: without such a signer its points have no list (csCRLNotFound), and no
    // list of theirs is asked for.
    static void VerifyChain(const THxObtainCRLEvent& onObtainCRL,
                            const std::vector<std::shared_ptr<THxCertificate>>& chain,
                            THxCertificateStatusSet& status, const THxChainTimeUp& timeUp = {},
                            const THxFindTrustedCertificates& trusted = {});
    // The same for a chain whose last certificate is a trust anchor the caller chose
    // (from its trust store): the chain ends there without csUntrustedRoot, whether that
    // certificate is a root or an intermediate the caller trusts (unless the time ran
    // out).
    static void VerifyAnchoredChain(const THxObtainCRLEvent& onObtainCRL,
                                    const std::vector<std::shared_ptr<THxCertificate>>& chain,
                                    THxCertificateStatusSet& status, const THxChainTimeUp& timeUp = {},
                                    const THxFindTrustedCertificates& trusted = {});

    // The most comparisons of a name against a subtree one check spends, counted before
    // any is made as the sum, over each CA with name constraints and each certificate
    // below it, of the certificate's names (its subject, each of the subject's
    // attributes, each alternative name) times the CA's subtrees (permitted and
    // excluded). One build (BuildChain) spends at most as many over all the paths it
    // checks.
    static constexpr uint64_t MaxNameConstraintComparisons = uint64_t(1) << 20;

    // The longest chain a build returns, and the most signature checks one build spends.
    static constexpr size_t MaxChainLength = 16;
    static constexpr int MaxSignatureChecks = 64;
    // A chain from `leaf` through `intermediates` (the certificates a peer sent, in any
    // order) to one of `anchors` (any certificate the caller trusts, a root or not).
    // An issuer is a certificate named as the child's issuer whose key verifies the
    // child's signature (a key past THxKey's bounds verifies nothing and costs no
    // check); those whose subject key identifier is the child's authority key
    // identifier are tried first, and a dead end (an untrusted root, no issuer, a loop)
    // backs up to the next candidate. A self-issued intermediate (a CA's new key signed
    // by its old one) is followed like any other. A path that reaches an anchor but
    // breaks a name constraint of a CA on it backs up too. True, with the chain leaf
    // first and the anchor last, when one is found within the bounds above; when only
    // paths that break a name constraint (or are past the comparisons' cap) reach an
    // anchor, the first of them (whose check reports the violation). False, with no
    // chain, once `timeUp` says the time is up.
    static bool BuildChain(const std::shared_ptr<THxCertificate>& leaf,
                           const std::vector<std::shared_ptr<THxCertificate>>& intermediates,
                           const std::vector<std::shared_ptr<THxCertificate>>& anchors,
                           std::vector<std::shared_ptr<THxCertificate>>& chain,
                           const THxChainTimeUp& timeUp = {});
    // The names of `certificate` (subject, its e-mail attributes, the DNS, e-mail, IP
    // and URI names of its subject alternative name) against the CA's constraints. For
    // an end entity without DNS names, a common name written like a host name (letters,
    // digits, "-", "_", "*" and at least one dot) is a DNS name too: the host check
    // falls back to it. A directory name holding a malformed string (an odd-length
    // BMPString, a lone surrogate, a UTF8String that is not UTF-8) is allowed by no CA
    // that constrains directory names. False past MaxNameConstraintComparisons.
    static bool NameConstraintsAllow(const THxCertNameConstraintsExtension& constraints,
                                     THxCertificate& certificate, bool endEntity = false);
    // An IP address (4 or 16 octets) against the constraints' iPAddress subtrees: inside
    // one permitted (when there are any) and inside none excluded. A subtree of the
    // other address family contains nothing of this one.
    static bool IPAddressAllowed(const THxCertNameConstraintsExtension& constraints, const TBytes& address);
    // A DNS name (or a host) against the constraints' DNS subtrees. A wildcard name
    // ("*.example.test") passes a permitted subtree only when all it can stand for is
    // inside it, and an excluded one when nothing it can stand for is inside it. A name
    // that does not normalise passes only where no DNS subtree applies.
    static bool DNSNameAllowed(const THxCertNameConstraintsExtension& constraints, const std::string& name);
    // A DNS name as the constraint check and the host match both compare it: ASCII
    // letters in lower case, one trailing dot dropped. False for an empty name and a
    // name with an empty label (a leading dot, two dots in a row).
    static bool NormalizeDNSName(const std::string& name, std::string& normalized);
    // The same subject and the same key (a trust anchor's test): a key that cannot be
    // read (a kind or curve we do not know) is nobody's.
    static bool SameSubjectAndKey(THxCertificate& a, THxCertificate& b);
};

} // namespace tessaly
