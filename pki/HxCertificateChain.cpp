#include "pki/HxCertificateChain.h"

#include "runtime/QvStrFunctions.h"

namespace tessaly {

namespace {

constexpr const char* EmailAttribute = "1.2.840.113549.1.9.1";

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

// A host against a DNS constraint: the name itself or any name below it; a base
// starting with "." only names below it; an empty base every name.
bool ChainDNSMatches(const std::string& host, const std::string& base) {
    const std::string h = ChainLower(host);
    const std::string b = ChainLower(base);
    if (b.empty())
        return true;
    if (b[0] == '.')
        return h.size() > b.size() && h.compare(h.size() - b.size(), b.size(), b) == 0;
    if (h == b)
        return true;
    return h.size() > b.size() && h.compare(h.size() - b.size(), b.size(), b) == 0 &&
           h[h.size() - b.size() - 1] == '.';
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

// The base's RDNs begin the name.
bool ChainDirectoryMatches(const THxDistinguishedName& name, const THxDistinguishedName& base) {
    if (base.GetCount() > name.GetCount())
        return false;
    for (int i = 0; i < base.GetCount(); ++i)
        if (!name.GetRDN(i)->IsEqual(base.GetRDN(i)))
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

struct TChainName {
    std::string Kind;
    std::string Value;
    const THxDistinguishedName* Directory = nullptr;
};

bool ChainNameMatches(const TChainName& name, const THxGeneralName& base) {
    if (name.Kind == "DirectoryName")
        return ChainDirectoryMatches(*name.Directory, base.DirectoryName());
    if (name.Kind == "DNSName")
        return ChainDNSMatches(name.Value, base.Value());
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

} // namespace

bool THxCertificateChain::NameConstraintsAllow(const THxCertNameConstraintsExtension& constraints,
                                               THxCertificate& certificate) {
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
    if (const auto* san =
            certificate.GetExtensions()->FindExtension<THxCertSubjectAlternativeNameExtension>()) {
        const THxGeneralNames& list = san->GeneralNames();
        for (int i = 0; i < list.Count(); ++i) {
            const THxGeneralName* name = list.GetName(i);
            for (const char* kind : {"DNSName", "Rfc822Name", "URL", "IPAddress", "DirectoryName"})
                if (SameText(name->Kind(), kind))
                    names.push_back({kind, name->Value(),
                                     SameText(kind, "DirectoryName") ? &name->DirectoryName() : nullptr});
        }
    }
    for (const TChainName& name : names) {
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

    // Each CA above position 0 binds the certificates below it.
    for (size_t j = 1; j < chain.size(); ++j) {
        THxCertificate& ca = *chain[j];
        THxExtensions* extensions = ca.GetExtensions();
        if (const auto* bc = extensions->FindExtension<THxCertBasicConstraintsExtension>()) {
            if (bc->CA() && bc->HasPathLenConstraint()) {
                // Intermediate CAs between this one and the leaf; self-issued ones
                // do not count.
                int64_t below = 0;
                for (size_t k = 1; k < j; ++k)
                    if (!chain[k]->GetIssuerName()->IsEqual(chain[k]->GetSubjectName()))
                        ++below;
                if (below > bc->PathLenConstraint())
                    status.Include(csInvalidBasicConstraints);
            }
        }
        if (const auto* nc = extensions->FindExtension<THxCertNameConstraintsExtension>()) {
            for (size_t k = 0; k < j; ++k) {
                // Self-issued intermediates are outside the constraints.
                if (k > 0 && chain[k]->GetIssuerName()->IsEqual(chain[k]->GetSubjectName()))
                    continue;
                if (!NameConstraintsAllow(*nc, *chain[k]))
                    status.Include(csOtherError);
            }
        }
    }
}

} // namespace tessaly
