#include "tls/HxTLSCertificateChain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "pki/HxCertificate.h"
#include "pki/HxCertificateChain.h"
#include "pki/HxCertificateExtension.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxX509Names.h"

namespace tessaly {

using namespace HxTLSCertificateChainConsts;

namespace {

using TCertificatePtr = std::shared_ptr<THxCertificate>;

// Names that do not decode name nobody: such a certificate is neither self-named nor
// anybody's issuer here, and the check of the chain calls it unusable.
bool SelfNamed(THxCertificate& certificate) {
    try {
        return certificate.GetIssuerName()->IsEqual(certificate.GetSubjectName());
    } catch (const Exception&) {
        return false;
    }
}

// Whether `certificate` is named as `child`'s issuer.
bool NamedIssuerOf(THxCertificate& certificate, THxCertificate& child) {
    try {
        return certificate.GetSubjectName()->IsEqual(child.GetIssuerName());
    } catch (const Exception&) {
        return false;
    }
}

bool SelfSigned(THxCertificate& certificate) {
    return certificate.GetIsSelfSigned();
}

// The certificates the chain may be anchored at: CACertificate alone when it is set,
// else the system roots and then the trusted storage.
class TTrustSources {
public:
    TTrustSources(const THxSecurityOptions& options, THxStorage* systemRoots) {
        if (options.CACertificate != nullptr) {
            FCACertificate = options.CACertificate;
            FAnchors.push_back(Borrowed(FCACertificate));
            return;
        }
        if (systemRoots != nullptr)
            FRoots = systemRoots->GetCertificates();
        if (options.TrustedStorage != nullptr)
            FTrusted = options.TrustedStorage->GetCertificates();
        for (const auto& list : {FRoots, FTrusted})
            if (list)
                for (int32_t i = 0; i < list->Count(); ++i)
                    if (TCertificatePtr certificate = list->GetCertificate(i))
                        FAnchors.push_back(certificate);
    }

    // The first trusted certificate for which `match` holds, CACertificate first.
    template <class F> TCertificatePtr Find(F&& match) const {
        if (FCACertificate != nullptr)
            return match(*FCACertificate) ? Borrowed(FCACertificate) : nullptr;
        for (const auto& list : {FRoots, FTrusted}) {
            if (!list)
                continue;
            for (int32_t i = 0; i < list->Count(); ++i) {
                TCertificatePtr certificate = list->GetCertificate(i);
                if (certificate && match(*certificate))
                    return certificate;
            }
        }
        return nullptr;
    }

    bool HasCACertificate() const { return FCACertificate != nullptr; }
    // Whether `certificate` is the CACertificate or one of the trusted storage's: a
    // certificate the caller chose, as opposed to one of the system's roots. Compared
    // by content: a pinned leaf or a root the peer sent along ends the chain as the
    // peer's copy, not the caller's.
    bool FromCaller(const THxCertificate* certificate) const {
        if (certificate == nullptr)
            return false;
        const TBytes& raw = certificate->GetRawData();
        if (FCACertificate != nullptr)
            return FCACertificate->GetRawData() == raw;
        if (FTrusted)
            for (int32_t i = 0; i < FTrusted->Count(); ++i)
                if (FTrusted->GetCertificate(i)->GetRawData() == raw)
                    return true;
        return false;
    }
    // Every trusted certificate, each an anchor a chain may end at.
    const std::vector<TCertificatePtr>& Anchors() const { return FAnchors; }
    THxCertificate* CACertificate() const { return FCACertificate; }

    // The first certificate named `subject` in the system roots, else (when `trusted`)
    // in the trusted storage.
    TCertificatePtr FindIssuer(const THxDistinguishedName* subject, bool trusted) const {
        if (FRoots)
            if (TCertificatePtr found = FindBySubjectName(*FRoots, subject))
                return found;
        if (trusted && FTrusted)
            return FindBySubjectName(*FTrusted, subject);
        return nullptr;
    }
    TCertificatePtr FindInRoots(const THxDistinguishedName* subject) const {
        return FRoots ? FindBySubjectName(*FRoots, subject) : nullptr;
    }
    // Every trusted certificate named `subject`: the signers a revocation list of the
    // chain's last certificate may have.
    void FindAll(const THxDistinguishedName* subject, std::vector<TCertificatePtr>& found) const {
        const auto named = [subject](THxCertificate& certificate) {
            try {
                return certificate.GetSubjectName()->IsEqual(subject);
            } catch (const Exception&) {
                return false;
            }
        };
        if (FCACertificate != nullptr) {
            if (named(*FCACertificate))
                found.push_back(Borrowed(FCACertificate));
            return;
        }
        for (const auto& list : {FRoots, FTrusted}) {
            if (!list)
                continue;
            for (int32_t i = 0; i < list->Count(); ++i)
                if (TCertificatePtr certificate = list->GetCertificate(i); certificate && named(*certificate))
                    found.push_back(certificate);
        }
    }

private:
    // CACertificate belongs to the options' owner: a pointer that does not free it.
    static TCertificatePtr Borrowed(THxCertificate* certificate) {
        return TCertificatePtr(certificate, [](THxCertificate*) {});
    }

    THxCertificate* FCACertificate = nullptr;
    std::shared_ptr<THxCertificateList> FRoots;
    std::shared_ptr<THxCertificateList> FTrusted;
    std::vector<TCertificatePtr> FAnchors;
};

// The walk by names takes at most this many received certificates, so that with the
// one or two trusted ones it completes with it stays within the chain builder's
// bounds (length, and so signature checks).
constexpr size_t MaxNamedWalk = THxCertificateChain::MaxChainLength - 2;

// The received chain in issuing order from the leaf, up to (not including) the first
// self-named certificate and at most MaxNamedWalk long; with `reorder` the received
// list takes that order in place.
std::vector<TCertificatePtr> FollowIssuers(THxCertificateArray& certificates, bool reorder) {
    std::vector<TCertificatePtr> chain{certificates.front()};
    THxCertificateArray ordered = certificates;
    if (!SelfNamed(*certificates.front())) {
        for (size_t j = 1; j < ordered.size() && chain.size() < MaxNamedWalk; ++j) {
            THxCertificate& child = *chain.back();
            auto found = std::find_if(ordered.begin() + static_cast<std::ptrdiff_t>(j), ordered.end(),
                                      [&](const TCertificatePtr& c) { return NamedIssuerOf(*c, child); });
            if (found == ordered.end())
                break;
            std::rotate(ordered.begin() + static_cast<std::ptrdiff_t>(j), found, found + 1);
            if (SelfNamed(*ordered[j]))
                break;
            chain.push_back(ordered[j]);
        }
    }
    if (reorder)
        certificates = ordered;
    return chain;
}

// The received chain followed by names completed by the trust sources: ended at a
// certificate a trusted one stands for (same subject, same key), else completed with
// the trusted certificate named as the last one's issuer.
void CompleteNamedChain(std::vector<TCertificatePtr>& chain, const TTrustSources& trust) {
    TCertificatePtr anchor;
    for (size_t i = 1; i < chain.size() && !anchor; ++i) {
        anchor = trust.Find(
            [&](THxCertificate& t) { return THxCertificateChain::SameSubjectAndKey(*chain[i], t); });
        if (anchor)
            chain.resize(i);
    }
    if (anchor) {
        chain.push_back(anchor);
        if (!SelfSigned(*anchor))
            if (TCertificatePtr root = trust.FindInRoots(anchor->GetIssuerName()))
                chain.push_back(root);
    } else if (trust.HasCACertificate()) {
        chain.push_back(TCertificatePtr(trust.CACertificate(), [](THxCertificate*) {}));
    } else if (TCertificatePtr root = trust.FindIssuer(chain.back()->GetIssuerName(), false)) {
        chain.push_back(root);
    } else if (TCertificatePtr trusted = trust.FindIssuer(chain.back()->GetIssuerName(), true)) {
        chain.push_back(trusted);
        if (!SelfSigned(*trusted))
            if (TCertificatePtr root = trust.FindInRoots(trusted->GetIssuerName()))
                chain.push_back(root);
    }
}

// The chain followed by issuer names alone, for a chain no anchor verifies: the
// received list up to the first self-named certificate (within the builder's bounds),
// completed as above. Checking it says what is wrong; it never makes the chain
// trusted.
std::vector<TCertificatePtr> NamedChain(THxCertificateArray& certificates, bool reorder,
                                        const TTrustSources& trust) {
    std::vector<TCertificatePtr> chain = FollowIssuers(certificates, reorder);
    // A name that does not decode (the last certificate's issuer, a trusted one's
    // subject) completes nothing; the check of the chain says what is wrong.
    try {
        CompleteNamedChain(chain, trust);
    } catch (const Exception&) {
    }
    return chain;
}

// The received list in the order of the chain built: the leaf, the received
// certificates the chain runs through, then the others as they came.
void PutInChainOrder(THxCertificateArray& certificates, const std::vector<TCertificatePtr>& chain) {
    THxCertificateArray ordered{certificates.front()};
    for (size_t i = 1; i < chain.size(); ++i)
        if (std::find(certificates.begin() + 1, certificates.end(), chain[i]) != certificates.end())
            ordered.push_back(chain[i]);
    for (size_t i = 1; i < certificates.size(); ++i)
        if (std::find(ordered.begin(), ordered.end(), certificates[i]) == ordered.end())
            ordered.push_back(certificates[i]);
    certificates = std::move(ordered);
}

// The octets of an IP literal host ("192.0.2.1", "2001:db8::1", "[2001:db8::1]");
// empty for a host that is no address.
TBytes AddressOctets(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    uint8_t buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1)
        return TBytes(buffer, buffer + 4);
    if (inet_pton(AF_INET6, host.c_str(), buffer) == 1)
        return TBytes(buffer, buffer + 16);
    return {};
}

// An iPAddress name's value as the certificate library gives it: hex octets,
// separators ignored.
TBytes HexOctets(const std::string& text) {
    TBytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

bool SameKind(const std::string& kind, const char* expected) {
    return kind.size() == std::char_traits<char>::length(expected) &&
           std::equal(kind.begin(), kind.end(), expected, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Whether the leaf carries the expected host: an address only as an iPAddress name of
// the same octets; a name through the DNS names, or the common name when there are
// none.
bool HostMatches(THxCertificate& leaf, const std::string& host) {
    const auto* alternative = leaf.GetExtensions()->FindExtension<THxCertSubjectAlternativeNameExtension>();
    const TBytes address = AddressOctets(host);
    bool dnsNamePresent = false;
    if (alternative != nullptr) {
        const THxGeneralNames& names = alternative->GeneralNames();
        for (int i = 0; i < names.Count(); ++i) {
            const THxGeneralName* name = names.GetName(i);
            if (!address.empty()) {
                if (SameKind(name->Kind(), "IPAddress") && HexOctets(name->Value()) == address)
                    return true;
            } else if (SameKind(name->Kind(), "DNSName")) {
                dnsNamePresent = true;
                if (THxTLSCertificateChain::MatchHostName(host, name->Value()))
                    return true;
            }
        }
    }
    if (!address.empty() || dnsNamePresent)
        return false;
    const THxDistinguishedName* subject = leaf.GetSubjectName();
    const int index = subject->IndexOfOId(CommonNameOId);
    return index >= 0 && THxTLSCertificateChain::MatchHostName(host, subject->GetValue(index));
}

// The labels of a name the constraint check normalises the same way; none for a name
// that does not normalise (an empty label).
std::vector<std::string> Labels(const std::string& name) {
    std::string normalized;
    std::vector<std::string> labels;
    if (!THxCertificateChain::NormalizeDNSName(name, normalized))
        return labels;
    size_t start = 0;
    while (start <= normalized.size()) {
        size_t dot = normalized.find('.', start);
        if (dot == std::string::npos)
            dot = normalized.size();
        labels.push_back(normalized.substr(start, dot - start));
        start = dot + 1;
    }
    return labels;
}

// The expected host against the constraints of every CA above the leaf, an address
// against the iPAddress subtrees and a name against the DNS subtrees: the names in the
// leaf are checked, but a host that only matches through a rule of the host match
// (case, a trailing dot, a wildcard) must not slip past an excluded subtree.
bool HostAllowedByConstraints(const std::vector<TCertificatePtr>& chain, const std::string& host) {
    const TBytes address = AddressOctets(host);
    for (size_t j = 1; j < chain.size(); ++j)
        if (const auto* nc = chain[j]->GetExtensions()->FindExtension<THxCertNameConstraintsExtension>()) {
            if (address.empty() ? !THxCertificateChain::DNSNameAllowed(*nc, host)
                                : !THxCertificateChain::IPAddressAllowed(*nc, address))
                return false;
        }
    return true;
}

} // namespace

THxCertificateStatusSet RelaxedStatuses(const THxSecurityOptions& options) {
    THxCertificateStatusSet relaxed;
    if (options.IgnoreServerCertificateValidity)
        relaxed.Include(csOtherError).Include(csExpired);
    if (options.IgnoreServerCertificateConstraints)
        relaxed.Include(csInvalidBasicConstraints).Include(csInvalidKeyUsage);
    if (options.IgnoreServerCertificateInsecurity)
        relaxed.Include(csInsecureSignature);
    return relaxed;
}

THxCertificateStatus THxTLSCertificateChain::ReportedStatus(const THxCertificateStatusSet& status,
                                                            const THxSecurityOptions& options) {
    const THxCertificateStatusSet relaxed = RelaxedStatuses(options);
    for (int bit = HxCertificateStatusCount - 1; bit >= 1; --bit) {
        const auto s = static_cast<THxCertificateStatus>(bit);
        if (status.Has(s) && !relaxed.Has(s))
            return s;
    }
    return csValid;
}

bool THxTLSCertificateChain::MatchHostName(const std::string& hostName, const std::string& certificateName) {
    const std::vector<std::string> host = Labels(hostName);
    const std::vector<std::string> name = Labels(certificateName);
    if (host.empty() || host.size() != name.size())
        return false;
    const bool wildcard = name.size() >= 3 && name[0] == "*";
    for (size_t i = 0; i < name.size(); ++i) {
        if (i == 0 && wildcard)
            continue;
        if (name[i].find('*') != std::string::npos || host[i] != name[i])
            return false;
    }
    return true;
}

THxCertificateStatusSet THxTLSCertificateChain::ValidateChain(THxCertificateArray& certificates,
                                                              const THxSecurityOptions& options) {
    if (certificates.empty() || !certificates.front())
        throw EHxError(seCertificateNotExists);
    return ValidateChain(certificates, options, &certificates.front()->Instance().SystemRootStorage());
}

namespace {

// One check of the chain; `loader` (may be empty) fetches revocation lists. The
// certificates the check ran over, leaf first, go to `checked`.
THxCertificateStatusSet CheckChain(THxCertificateArray& certificates, const THxSecurityOptions& options,
                                   THxStorage* systemRoots, const THxObtainCRLEvent& loader,
                                   const THxChainTimeUp& timeUp, std::vector<TCertificatePtr>& checked) {
    const TTrustSources trust(options, systemRoots);
    // The signers a list of the chain's anchor may have: the trust sources' certificates
    // alone, never one the peer sent (anybody can write a CA of the anchor's issuer's
    // name and sign a list with it).
    const THxFindTrustedCertificates trustedSigners = [&trust](const THxDistinguishedName* subject,
                                                               std::vector<TCertificatePtr>& found) {
        trust.FindAll(subject, found);
    };
    const TCertificatePtr leafPointer = certificates.front();
    THxCertificate& leaf = *leafPointer;
    THxCertificateStatusSet status;
    bool checkHost = !options.ExpectedHostName.empty();
    std::vector<TCertificatePtr> chain;

    // A leaf that is itself in a trust source (a pinned certificate) anchors itself.
    const bool pinned =
        static_cast<bool>(trust.Find([&](THxCertificate& t) { return t.GetRawData() == leaf.GetRawData(); }));
    if (pinned) {
        chain = FollowIssuers(certificates, options.OrderCertificateChain);
        chain.resize(1);
        THxCertificateChain::VerifyAnchoredChain(loader, chain, status, timeUp, trustedSigners);
    } else if (SelfSigned(leaf)) {
        chain = FollowIssuers(certificates, options.OrderCertificateChain);
        chain.resize(1);
        if (options.TrustSelfSignedCertificate)
            checkHost = false;
        else
            status = {csOtherError, csUntrustedRoot};
    } else {
        std::vector<TCertificatePtr> received;
        for (size_t i = 1; i < certificates.size(); ++i)
            if (certificates[i])
                received.push_back(certificates[i]);
        if (THxCertificateChain::BuildChain(leafPointer, received, trust.Anchors(), chain, timeUp)) {
            if (options.OrderCertificateChain)
                PutInChainOrder(certificates, chain);
            THxCertificateChain::VerifyAnchoredChain(loader, chain, status, timeUp, trustedSigners);
        } else {
            // No chain to an anchor within the bounds: the walk by names alone names
            // what is wrong (name constraints bind no such chain: a CA that reaches no
            // anchor vouches for nothing), and whatever it finds the chain is not
            // trusted.
            chain = NamedChain(certificates, options.OrderCertificateChain, trust);
            THxCertificateChain::VerifyChain(loader, chain, status, timeUp, trustedSigners);
            status.Include(csUntrustedRoot);
        }
    }
    // An anchor the caller gave (CACertificate, the trusted storage) is held to the
    // critical-extension rule like the certificates under it; the system's roots are
    // taken as the system gives them.
    // A field that does not decode in any of the checks below (an anchor's or the
    // leaf's extension, a name constraint, a name) makes its certificate unusable.
    if (!chain.empty() && trust.FromCaller(chain.back().get()))
        CertificateCheckGuarded(status, [&] { chain.back()->CheckCriticalExtensions(status); });

    CertificateCheckGuarded(status, [&] {
        if (checkHost && (!HostMatches(leaf, options.ExpectedHostName) ||
                          !HostAllowedByConstraints(chain, options.ExpectedHostName)))
            status.Include(csInvalidSubjectName);
    });
    CertificateCheckGuarded(status, [&] {
        const THxExtensions* extensions = leaf.GetExtensions();
        if (const auto* usage = extensions->FindExtension<THxCertKeyUsageExtension>())
            if (!usage->KeyUsage().Has(kfDigitalSignature))
                status.Include(csInvalidKeyUsage);
        // Extended key usage limits the purposes whatever its criticality: a certificate
        // issued for client auth, code or mail alone is no server's (nor a server-only
        // one a client's), and an empty list allows nothing. anyExtendedKeyUsage allows
        // all.
        if (const auto* purposes = extensions->FindExtension<THxCertExtendedKeyUsageExtension>()) {
            // A server checks its client's certificate, whose purpose is client auth.
            const char* purpose = options.ConnectionEnd == ceServer ? ClientAuthOId : ServerAuthOId;
            bool allowed = false;
            for (int i = 0; i < purposes->Usages().Count(); ++i) {
                const std::string& usage = purposes->Usages().GetOId(i)->Value();
                allowed = allowed || usage == purpose || usage == AnyExtendedKeyUsageOId;
            }
            if (!allowed)
                status.Include(csInvalidKeyUsage);
        }
    });
    checked = std::move(chain);
    return status;
}

} // namespace

THxCertificateStatusSet THxTLSCertificateChain::ValidateChain(THxCertificateArray& certificates,
                                                              const THxSecurityOptions& options,
                                                              THxStorage* systemRoots,
                                                              const THxChainTimeUp& timeUp) {
    if (certificates.empty() || !certificates.front())
        throw EHxError(seCertificateNotExists);
    std::vector<TCertificatePtr> chain;
    // A check the time ran out on proves nothing; its caller ends with its time-out.
    const auto timeIsUp = [&] { return timeUp && timeUp(); };
    // The distribution points come from the peer's own certificates, forged ones
    // included: lists are fetched only for a chain that passes to a trust anchor
    // without them, so a peer cannot make this end request URLs of its choosing.
    THxCertificateStatusSet status = CheckChain(certificates, options, systemRoots, nullptr, timeUp, chain);
    if (!timeIsUp() && options.OnObtainCRL && ReportedStatus(status, options) == csValid)
        status = CheckChain(certificates, options, systemRoots, options.OnObtainCRL, timeUp, chain);
    if (timeIsUp())
        return status.Include(csUntrustedRoot);
    if (options.OnRemoteCertificateValidation)
        options.OnRemoteCertificateValidation(nullptr, chain.front().get(), chain, status);
    return status;
}

} // namespace tessaly
