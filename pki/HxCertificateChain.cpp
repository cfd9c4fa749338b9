#include "pki/HxCertificateChain.h"

#include <algorithm>

#include "pki/HxKey.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace {

constexpr const char* EmailAttribute = "1.2.840.113549.1.9.1";
constexpr const char* CommonNameAttribute = "2.5.4.3";
// Keys under these sizes are insecure (a status the caller may relax) ...
constexpr int32_t MinimumModulusBits = 2048;
constexpr int32_t MinimumCurveBits = 224;
// ... and under these broken (a status nothing relaxes).
constexpr int32_t FloorModulusBits = 1024;
constexpr int32_t FloorCurveBits = 160;

// Letters, digits, "-", "_" and "*" in labels around at least one dot: a common name
// that a host check may take for a host name.
bool ChainLooksLikeHostName(const std::string& text) {
    if (text.find('.') == std::string::npos)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '*' || c == '.'))
            return false;
    return true;
}

std::string ChainLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "c0 a8 00 01" to its octets.
TBytes ChainHexOctets(const std::string& text) {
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

// A normalised name against a DNS constraint: the name itself or any name below it;
// a base starting with "." only names below it; an empty base every name. A base that
// does not normalise matches nothing.
bool ChainDNSMatches(const std::string& name, const std::string& base) {
    if (base.empty())
        return true;
    const bool below = base[0] == '.';
    std::string b;
    if (!THxCertificateChain::NormalizeDNSName(below ? base.substr(1) : base, b))
        return false;
    if (!below && name == b)
        return true;
    return name.size() > b.size() && name.compare(name.size() - b.size(), b.size(), b) == 0 &&
           name[name.size() - b.size() - 1] == '.';
}

// A normalised "*.rest" name: every one-label name below `rest` inside the base.
bool ChainWildcardInside(const std::string& rest, const std::string& base) {
    if (base.empty())
        return true;
    // "x.rest" ends in ".base" for every label x exactly when rest is base or below it.
    return ChainDNSMatches(rest, base[0] == '.' ? base.substr(1) : base);
}

// Some one-label name below `rest` inside the base: all of them, or the base itself is
// one label over `rest`.
bool ChainWildcardTouches(const std::string& rest, const std::string& base) {
    if (ChainWildcardInside(rest, base))
        return true;
    std::string b;
    if (base.empty() || base[0] == '.' || !THxCertificateChain::NormalizeDNSName(base, b))
        return false;
    const size_t dot = b.find('.');
    return dot != std::string::npos && b.compare(dot + 1, std::string::npos, rest) == 0;
}

// A URI's host against a URI constraint: the host exactly, or below a "." base.
bool ChainHostMatches(const std::string& host, const std::string& base) {
    const std::string h = ChainLower(host);
    const std::string b = ChainLower(base);
    if (b.empty())
        return true;
    if (b[0] == '.')
        return h.size() > b.size() && h.compare(h.size() - b.size(), b.size(), b) == 0;
    return h == b;
}

bool ChainEmailMatches(const std::string& mailbox, const std::string& base) {
    const size_t at = mailbox.rfind('@');
    if (base.find('@') != std::string::npos) {
        // A whole mailbox: the local part exactly, the domain in any case.
        const size_t baseAt = base.rfind('@');
        return at != std::string::npos && mailbox.compare(0, at, base, 0, baseAt) == 0 &&
               ChainLower(mailbox.substr(at)) == ChainLower(base.substr(baseAt));
    }
    const std::string domain = at == std::string::npos ? mailbox : mailbox.substr(at + 1);
    return ChainHostMatches(domain, base);
}

bool ChainIPMatches(const std::string& address, const std::string& base) {
    const TBytes ip = ChainHexOctets(address);
    const TBytes net = ChainHexOctets(base);
    if (net.size() != ip.size() * 2 || ip.empty())
        return false;
    for (size_t i = 0; i < ip.size(); ++i) {
        const uint8_t mask = net[ip.size() + i];
        if ((ip[i] & mask) != (net[i] & mask))
            return false;
    }
    return true;
}

// The base's RDNs begin the name, values compared as prepared (case, spaces and
// string type do not count), so that no way of writing an excluded name slips past.
bool ChainDirectoryMatches(const THxDistinguishedName& name, const THxDistinguishedName& base) {
    if (base.GetCount() > name.GetCount())
        return false;
    for (int i = 0; i < base.GetCount(); ++i)
        if (!name.GetRDN(i)->IsPreparedEqual(base.GetRDN(i)))
            return false;
    return true;
}

std::string ChainURIHost(const std::string& uri) {
    size_t start = uri.find("://");
    if (start == std::string::npos)
        return std::string();
    start += 3;
    size_t end = uri.find_first_of("/?#", start);
    std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[')
        return authority.substr(1, authority.find(']') == std::string::npos ? std::string::npos
                                                                            : authority.find(']') - 1);
    const size_t colon = authority.find(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
}

enum TChainKeyVerdict : uint8_t { ckStrong, ckWeak, ckBroken, ckUnusable };

// RSA and DSA keys under 2048 bits and curves under 224 bits are weak, under 1024 and
// 160 bits broken (an empty modulus among them); a key that cannot be read (a kind or
// curve we do not know) or is past the sizes any signer uses makes its certificate
// unusable.
TChainKeyVerdict ChainKeyVerdict(THxCertificate& certificate) {
    try {
        const std::shared_ptr<THxKey> key = certificate.GetKey();
        if (!key || !key->GetIsWithinBounds())
            return ckUnusable;
        const int32_t bits = key->GetBitCount();
        const bool curve = key->GetAlgorithm() == aaEC;
        if (bits < (curve ? FloorCurveBits : FloorModulusBits))
            return ckBroken;
        return bits < (curve ? MinimumCurveBits : MinimumModulusBits) ? ckWeak : ckStrong;
    } catch (const Exception&) {
        return ckUnusable;
    }
}

struct TChainName {
    std::string Kind;
    std::string Value;
    const THxDistinguishedName* Directory = nullptr;
};

// DNS names are matched by DNSNameAllowed.
bool ChainNameMatches(const TChainName& name, const THxGeneralName& base) {
    if (name.Kind == "DirectoryName")
        return ChainDirectoryMatches(*name.Directory, base.DirectoryName());
    if (name.Kind == "Rfc822Name")
        return ChainEmailMatches(name.Value, base.Value());
    if (name.Kind == "URL")
        return ChainHostMatches(ChainURIHost(name.Value), base.Value());
    if (name.Kind == "IPAddress")
        return ChainIPMatches(name.Value, base.Value());
    return false;
}

bool ChainSameKind(const std::string& nameKind, const std::string& baseKind) {
    return SameText(nameKind, baseKind);
}

bool ChainHasKind(const THxGeneralNames& names, const char* kind) {
    for (int i = 0; i < names.Count(); ++i)
        if (SameText(names.GetName(i)->Kind(), kind))
            return true;
    return false;
}

bool ChainHasSubtreeOfKind(const THxGeneralSubtrees& subtrees, const char* kind) {
    for (int i = 0; i < subtrees.Count(); ++i)
        if (SameText(subtrees.GetSubtree(i)->Base().Kind(), kind))
            return true;
    return false;
}

bool ChainSelfIssued(THxCertificate& certificate) {
    return certificate.GetIssuerName()->IsEqual(certificate.GetSubjectName());
}

// Every CA above position 0 holds the certificates below it to its name constraints;
// self-issued intermediates are outside them.
bool ChainNameConstraintsHold(const std::vector<std::shared_ptr<THxCertificate>>& chain) {
    for (size_t j = 1; j < chain.size(); ++j) {
        const auto* nc = chain[j]->GetExtensions()->FindExtension<THxCertNameConstraintsExtension>();
        if (nc == nullptr)
            continue;
        for (size_t k = 0; k < j; ++k) {
            if (k > 0 && ChainSelfIssued(*chain[k]))
                continue;
            if (!THxCertificateChain::NameConstraintsAllow(*nc, *chain[k], k == 0))
                return false;
        }
    }
    return true;
}

} // namespace

bool THxCertificateChain::NormalizeDNSName(const std::string& name, std::string& normalized) {
    std::string out = ChainLower(name);
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    if (out.empty() || out.front() == '.' || out.find("..") != std::string::npos)
        return false;
    normalized = std::move(out);
    return true;
}

bool THxCertificateChain::DNSNameAllowed(const THxCertNameConstraintsExtension& constraints,
                                         const std::string& name) {
    std::string normalized;
    const bool valid = NormalizeDNSName(name, normalized);
    const bool wildcard = valid && normalized.size() > 2 && normalized.compare(0, 2, "*.") == 0;
    const std::string rest = wildcard ? normalized.substr(2) : std::string();
    const THxGeneralSubtrees& permitted = constraints.PermittedSubtrees();
    bool constrained = false;
    bool allowed = false;
    for (int i = 0; i < permitted.Count(); ++i) {
        const THxGeneralName& base = permitted.GetSubtree(i)->Base();
        if (!ChainSameKind("DNSName", base.Kind()))
            continue;
        constrained = true;
        if (valid &&
            (wildcard ? ChainWildcardInside(rest, base.Value()) : ChainDNSMatches(normalized, base.Value())))
            allowed = true;
    }
    if (constrained && !allowed)
        return false;
    const THxGeneralSubtrees& excluded = constraints.ExcludedSubtrees();
    for (int i = 0; i < excluded.Count(); ++i) {
        const THxGeneralName& base = excluded.GetSubtree(i)->Base();
        if (!ChainSameKind("DNSName", base.Kind()))
            continue;
        if (!valid ||
            (wildcard ? ChainWildcardTouches(rest, base.Value()) : ChainDNSMatches(normalized, base.Value())))
            return false;
    }
    return true;
}

bool THxCertificateChain::IPAddressAllowed(const THxCertNameConstraintsExtension& constraints,
                                           const TBytes& address) {
    std::string hex;
    for (uint8_t octet : address)
        hex += Format("%.2x", octet);
    const THxGeneralSubtrees& permitted = constraints.PermittedSubtrees();
    bool constrained = false;
    bool allowed = false;
    for (int i = 0; i < permitted.Count(); ++i) {
        const THxGeneralName& base = permitted.GetSubtree(i)->Base();
        if (!ChainSameKind("IPAddress", base.Kind()))
            continue;
        constrained = true;
        allowed = allowed || ChainIPMatches(hex, base.Value());
    }
    if (constrained && !allowed)
        return false;
    const THxGeneralSubtrees& excluded = constraints.ExcludedSubtrees();
    for (int i = 0; i < excluded.Count(); ++i) {
        const THxGeneralName& base = excluded.GetSubtree(i)->Base();
        if (ChainSameKind("IPAddress", base.Kind()) && ChainIPMatches(hex, base.Value()))
            return false;
    }
    return true;
}

bool THxCertificateChain::NameConstraintsAllow(const THxCertNameConstraintsExtension& constraints,
                                               THxCertificate& certificate, bool endEntity) {
    std::vector<TChainName> names;
    const THxDistinguishedName* subject = certificate.GetSubjectName();
    if (subject->GetCount() > 0) {
        names.push_back({"DirectoryName", std::string(), subject});
        for (int i = 0; i < subject->GetCount(); ++i) {
            const THxRelativeDistinguishedName* rdn = subject->GetRDN(i);
            for (int j = 0; j < rdn->GetCount(); ++j)
                if (rdn->GetAttribute(j)->OId().Value() == EmailAttribute)
                    names.push_back({"Rfc822Name", rdn->GetValue(j), nullptr});
        }
    }
    bool dnsNames = false;
    const auto* san = certificate.GetExtensions()->FindExtension<THxCertSubjectAlternativeNameExtension>();
    if (san != nullptr) {
        const THxGeneralNames& list = san->GeneralNames();
        for (int i = 0; i < list.Count(); ++i) {
            const THxGeneralName* name = list.GetName(i);
            for (const char* kind : {"DNSName", "Rfc822Name", "URL", "IPAddress", "DirectoryName"})
                if (SameText(name->Kind(), kind)) {
                    names.push_back({kind, name->Value(),
                                     SameText(kind, "DirectoryName") ? &name->DirectoryName() : nullptr});
                    dnsNames = dnsNames || SameText(kind, "DNSName");
                }
        }
    }
    // A host name check falls back to the common name when there are no DNS names, so
    // a common name that reads as a host name is held to the DNS subtrees.
    if (endEntity && !dnsNames)
        for (int i = 0; i < subject->GetCount(); ++i) {
            const THxRelativeDistinguishedName* rdn = subject->GetRDN(i);
            for (int j = 0; j < rdn->GetCount(); ++j)
                if (rdn->GetAttribute(j)->OId().Value() == CommonNameAttribute &&
                    ChainLooksLikeHostName(rdn->GetValue(j)))
                    names.push_back({"DNSName", rdn->GetValue(j), nullptr});
        }
    // otherName forms are not compared: a certificate carrying one under a CA that
    // constrains them is refused rather than let through unchecked.
    if (san != nullptr && ChainHasKind(san->GeneralNames(), "OtherName") &&
        (ChainHasSubtreeOfKind(constraints.PermittedSubtrees(), "OtherName") ||
         ChainHasSubtreeOfKind(constraints.ExcludedSubtrees(), "OtherName")))
        return false;
    const bool directorySubtrees = ChainHasSubtreeOfKind(constraints.PermittedSubtrees(), "DirectoryName") ||
                                   ChainHasSubtreeOfKind(constraints.ExcludedSubtrees(), "DirectoryName");
    for (const TChainName& name : names) {
        // A directory name we cannot read (a malformed BMPString or UniversalString, a
        // restricted string holding octets outside its set) cannot be shown to be
        // inside the permitted subtrees or outside the excluded.
        if (name.Kind == "DirectoryName" && directorySubtrees && name.Directory->HasMalformedText())
            return false;
        if (name.Kind == "DNSName") {
            if (!DNSNameAllowed(constraints, name.Value))
                return false;
            continue;
        }
        const THxGeneralSubtrees& permitted = constraints.PermittedSubtrees();
        bool constrained = false;
        bool allowed = false;
        for (int i = 0; i < permitted.Count(); ++i) {
            const THxGeneralName& base = permitted.GetSubtree(i)->Base();
            if (!ChainSameKind(name.Kind, base.Kind()))
                continue;
            constrained = true;
            if (ChainNameMatches(name, base))
                allowed = true;
        }
        if (constrained && !allowed)
            return false;
        const THxGeneralSubtrees& excluded = constraints.ExcludedSubtrees();
        for (int i = 0; i < excluded.Count(); ++i) {
            const THxGeneralName& base = excluded.GetSubtree(i)->Base();
            if (ChainSameKind(name.Kind, base.Kind()) && ChainNameMatches(name, base))
                return false;
        }
    }
    return true;
}

void THxCertificateChain::VerifyAnchoredChain(const THxObtainCRLEvent& onObtainCRL,
                                              const std::vector<std::shared_ptr<THxCertificate>>& chain,
                                              THxCertificateStatusSet& status) {
    VerifyChain(onObtainCRL, chain, status);
    if (!chain.empty())
        status.Exclude(csUntrustedRoot);
}

namespace {

using TChainCertificate = std::shared_ptr<THxCertificate>;

std::string ChainSubjectKeyId(THxCertificate& certificate) {
    const auto* id = certificate.GetExtensions()->FindExtension<THxCertSubjectKeyIdExtension>();
    return id != nullptr ? id->KeyIdentifier() : std::string();
}

std::string ChainAuthorityKeyId(THxCertificate& certificate) {
    const auto* id = certificate.GetExtensions()->FindExtension<THxCertAuthorityKeyIdExtension>();
    return id != nullptr ? id->KeyIdentifier() : std::string();
}

// Whether a certificate's key can sign anything: read, and within the sizes a signer
// uses. One that cannot is no issuer, and costs no signature check.
bool ChainKeyCanSign(THxCertificate& certificate) {
    try {
        const std::shared_ptr<THxKey> key = certificate.GetKey();
        return key && key->GetIsWithinBounds();
    } catch (const Exception&) {
        return false;
    }
}

// A signature that cannot be checked is one that does not verify.
bool ChainSignedBy(THxCertificate& child, THxCertificate& issuer) {
    try {
        return child.VerifySignature(&issuer);
    } catch (const Exception&) {
        return false;
    }
}

class TChainBuilder {
public:
    TChainBuilder(const std::vector<TChainCertificate>& intermediates,
                  const std::vector<TChainCertificate>& anchors)
        : FIntermediates(intermediates), FAnchors(anchors) {}

    // Depth first from the last certificate of `path`; true when it reaches an anchor
    // through CAs whose name constraints the path holds. A path to an anchor that
    // breaks one is kept (the first such) and the search backs up to the next
    // candidate, within the same bounds.
    bool Extend(std::vector<TChainCertificate>& path) {
        if (path.size() >= THxCertificateChain::MaxChainLength)
            return false;
        THxCertificate& child = *path.back();
        // A certificate whose issuer name or key identifier does not decode has no
        // issuer to look for; one whose subject does not is nobody's issuer.
        const THxDistinguishedName* issuerName = nullptr;
        std::string wanted;
        try {
            issuerName = child.GetIssuerName();
            wanted = ChainAuthorityKeyId(child);
        } catch (const Exception&) {
            return false;
        }
        struct TCandidate {
            TChainCertificate Certificate;
            bool Anchor;
            int Rank;
        };
        std::vector<TCandidate> candidates;
        auto consider = [&](const TChainCertificate& c, bool anchor) {
            try {
                if (!c || !c->GetSubjectName()->IsEqual(issuerName) || OnPath(path, *c))
                    return;
                // A matching key identifier first, an unknown one next, a different one last.
                const std::string id = wanted.empty() ? std::string() : ChainSubjectKeyId(*c);
                const int rank = id.empty() ? 1 : (id == wanted ? 0 : 2);
                candidates.push_back({c, anchor, rank});
            } catch (const Exception&) {
            }
        };
        for (const TChainCertificate& c : FAnchors)
            consider(c, true);
        for (const TChainCertificate& c : FIntermediates)
            consider(c, false);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const TCandidate& a, const TCandidate& b) { return a.Rank < b.Rank; });
        for (const TCandidate& candidate : candidates) {
            if (!ChainKeyCanSign(*candidate.Certificate))
                continue;
            if (FChecks >= THxCertificateChain::MaxSignatureChecks)
                return false;
            ++FChecks;
            if (!ChainSignedBy(child, *candidate.Certificate))
                continue;
            if (candidate.Anchor) {
                if (Complete(path, candidate.Certificate))
                    return true;
                continue;
            }
            // A received certificate that is one of the anchors (same subject and key)
            // ends the chain at that anchor.
            bool anchored = false;
            for (const TChainCertificate& anchor : FAnchors)
                if (anchor && !OnPath(path, *anchor) &&
                    THxCertificateChain::SameSubjectAndKey(*anchor, *candidate.Certificate)) {
                    anchored = true;
                    if (Complete(path, anchor))
                        return true;
                    break;
                }
            if (anchored)
                continue;
            path.push_back(candidate.Certificate);
            // A root nobody trusts ends nothing; a self-issued certificate of another key
            // goes on to the certificate of the older key.
            if (!candidate.Certificate->GetIsSelfSigned() && Extend(path))
                return true;
            path.pop_back();
        }
        return false;
    }

    // The first path to an anchor that broke a name constraint; empty when none.
    const std::vector<TChainCertificate>& ConstraintBreaking() const { return FConstraintBreaking; }

private:
    // `anchor` ends `path`: true when the path holds the name constraints; otherwise
    // the path is remembered (the first one) and taken back.
    bool Complete(std::vector<TChainCertificate>& path, const TChainCertificate& anchor) {
        path.push_back(anchor);
        // Constraints that do not decode hold nothing: the path is kept as a breaking
        // one, whose check then calls the certificate unusable.
        bool hold = false;
        try {
            hold = ChainNameConstraintsHold(path);
        } catch (const Exception&) {
            hold = false;
        }
        if (hold)
            return true;
        if (FConstraintBreaking.empty())
            FConstraintBreaking = path;
        path.pop_back();
        return false;
    }

    static bool OnPath(const std::vector<TChainCertificate>& path, THxCertificate& certificate) {
        for (const TChainCertificate& c : path)
            if (c.get() == &certificate || c->GetRawData() == certificate.GetRawData())
                return true;
        return false;
    }

    const std::vector<TChainCertificate>& FIntermediates;
    const std::vector<TChainCertificate>& FAnchors;
    std::vector<TChainCertificate> FConstraintBreaking;
    int FChecks = 0;
};

} // namespace

bool THxCertificateChain::BuildChain(const std::shared_ptr<THxCertificate>& leaf,
                                     const std::vector<std::shared_ptr<THxCertificate>>& intermediates,
                                     const std::vector<std::shared_ptr<THxCertificate>>& anchors,
                                     std::vector<std::shared_ptr<THxCertificate>>& chain) {
    chain.clear();
    if (!leaf)
        return false;
    std::vector<TChainCertificate> path{leaf};
    TChainBuilder builder(intermediates, anchors);
    if (builder.Extend(path)) {
        chain = std::move(path);
        return true;
    }
    // Only paths that break a name constraint reach an anchor: the first of them, whose
    // check then names the violation.
    if (!builder.ConstraintBreaking().empty()) {
        chain = builder.ConstraintBreaking();
        return true;
    }
    return false;
}

void THxCertificateChain::VerifyChain(const THxObtainCRLEvent& onObtainCRL,
                                      const std::vector<std::shared_ptr<THxCertificate>>& chain,
                                      THxCertificateStatusSet& status) {
    status = THxCertificateStatusSet();
    status.Include(csUntrustedRoot);
    if (chain.empty())
        return;
    const size_t last = chain.size() - 1;
    for (size_t i = 0; i < last; ++i)
        chain[i]->VerifyCertificate(onObtainCRL, chain[i + 1].get(), status);
    chain[last]->VerifyCertificate(onObtainCRL, nullptr, status);

    // Key strength anywhere in the chain, the anchor included: a key that can be broken
    // makes every signature it gives (or checks) worthless. A weak key is the insecure
    // status, which a caller relaxes explicitly as it does for SHA-1; a broken one is
    // forbidden, and one that cannot be read leaves its certificate unusable.
    for (const auto& certificate : chain) {
        switch (ChainKeyVerdict(*certificate)) {
        case ckWeak:
            status.Include(csInsecureSignature);
            break;
        case ckBroken:
            status.Include(csForbiddenSignature);
            break;
        case ckUnusable:
            status.Include(csUnusableCertificate);
            break;
        case ckStrong:
            break;
        }
        // A negative path length is outside the constraint's range: the extension, and
        // so the certificate, is invalid.
        CertificateCheckGuarded(status, [&] {
            const auto* bc = certificate->GetExtensions()->FindExtension<THxCertBasicConstraintsExtension>();
            if (bc != nullptr && bc->PathLenNegative())
                status.Include(csInvalidBasicConstraints);
        });
    }

    // Each CA above position 0 binds the certificates below it. A name or extension
    // that does not decode on the way makes the chain unusable (its certificate's
    // own check says so too) rather than raising.
    for (size_t j = 1; j < chain.size(); ++j) {
        CertificateCheckGuarded(status, [&] {
            THxCertificate& ca = *chain[j];
            THxExtensions* extensions = ca.GetExtensions();
            if (const auto* bc = extensions->FindExtension<THxCertBasicConstraintsExtension>()) {
                if (bc->CA() && bc->HasPathLenConstraint() && !bc->PathLenNegative()) {
                    // Intermediate CAs between this one and the leaf; self-issued ones
                    // do not count.
                    int64_t below = 0;
                    for (size_t k = 1; k < j; ++k)
                        if (!ChainSelfIssued(*chain[k]))
                            ++below;
                    if (below > bc->PathLenConstraint())
                        status.Include(csInvalidBasicConstraints);
                }
            }
        });
    }
    CertificateCheckGuarded(status, [&] {
        if (!ChainNameConstraintsHold(chain))
            status.Include(csNameConstraintViolation);
    });
}

bool THxCertificateChain::SameSubjectAndKey(THxCertificate& a, THxCertificate& b) {
    try {
        return a.GetSubjectName()->IsEqual(b.GetSubjectName()) && a.GetKey()->IsEqual(b.GetKey().get());
    } catch (const Exception&) {
        return false;
    }
}

} // namespace tessaly
