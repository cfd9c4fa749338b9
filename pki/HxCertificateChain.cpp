#include "pki/HxCertificateChain.h"

#include <algorithm>
#include <map>

#include "pki/HxKey.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlException.h"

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
// Name comparisons (and names or subtrees prepared) between two looks at the clock:
// a look costs about as much as a few comparisons, and a few thousand of them take
// well under a millisecond.
constexpr uint32_t ChainStepsPerClockLook = 4096;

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

bool ChainEndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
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

bool ChainSelfIssued(THxCertificate& certificate) {
    return certificate.GetIssuerName()->IsEqual(certificate.GetSubjectName());
}

// ---- the work of a check: its clock and its share of name comparisons

// What a check may spend: name comparisons up to MaxNameConstraintComparisons, and
// time until the caller's clock says it is up. The clock is asked before each
// signature check and every ChainStepsPerClockLook steps of name work.
class TChainWork {
public:
    explicit TChainWork(const THxChainTimeUp& timeUp) : FClock(timeUp) {}

    // Whether the time is up, asking the clock now. Once up it stays up.
    bool TimeUp() {
        if (!FExpired && FClock && FClock())
            FExpired = true;
        return FExpired;
    }
    // One step of name work; false once the time is up (the clock asked every
    // ChainStepsPerClockLook steps).
    bool Step() {
        if (++FSteps < ChainStepsPerClockLook)
            return !FExpired;
        FSteps = 0;
        return !TimeUp();
    }
    bool WasTimeUp() const { return FExpired; }
    // Takes `comparisons` from what is left; false (taking nothing) when less is left.
    bool Take(uint64_t comparisons) {
        if (comparisons > FComparisonsLeft)
            return false;
        FComparisonsLeft -= comparisons;
        return true;
    }

private:
    const THxChainTimeUp& FClock;
    uint32_t FSteps = 0;
    bool FExpired = false;
    uint64_t FComparisonsLeft = THxCertificateChain::MaxNameConstraintComparisons;
};

// ---- names and subtrees in the forms the comparisons use, made once per check

enum TChainNameKind : uint8_t { nkNone, nkDNS, nkEmail, nkURI, nkIP, nkDirectory, nkOther };

TChainNameKind ChainKindOf(const std::string& kind) {
    static const std::pair<const char*, TChainNameKind> kinds[] = {
        {"DNSName", nkDNS},  {"Rfc822Name", nkEmail},        {"URL", nkURI},
        {"IPAddress", nkIP}, {"DirectoryName", nkDirectory}, {"OtherName", nkOther},
    };
    for (const auto& [text, value] : kinds)
        if (SameText(kind, text))
            return value;
    return nkNone;
}

// A directory name as the constraint check compares it: each RDN its attributes' keys
// in order, where two keys are equal exactly when IsValuePreparedEqual calls the values
// equal (the prepared text of a string, else the type and octets), so an RDN matches
// another one to one exactly when their sorted keys are equal. An RDN holding a
// malformed string matches nothing.
struct TChainRDN {
    std::vector<std::string> Keys;
    bool Malformed = false;
    bool operator==(const TChainRDN& other) const {
        return !Malformed && !other.Malformed && Keys == other.Keys;
    }
};

struct TChainDirectory {
    std::vector<TChainRDN> RDNs;
    bool Malformed = false;

    explicit TChainDirectory(const THxDistinguishedName& name) {
        RDNs.resize(static_cast<size_t>(name.GetCount()));
        for (int i = 0; i < name.GetCount(); ++i) {
            const THxRelativeDistinguishedName& rdn = *name.GetRDN(i);
            TChainRDN& form = RDNs[static_cast<size_t>(i)];
            for (int j = 0; j < rdn.GetCount(); ++j) {
                const THxASN1Attribute& value = *rdn.GetAttribute(j);
                if (value.IsMalformedText()) {
                    form.Malformed = true;
                    continue;
                }
                std::string key = value.OId().Value();
                key += '\0';
                std::string text;
                if (value.PreparedValueText(text)) {
                    key += 'T';
                    key += text;
                } else {
                    // Type, the octets' length, the octets, and a whole element kept
                    // for a tag of no type of ours: no two different values meet.
                    key += 'V';
                    key += static_cast<char>(value.DataType());
                    const uint64_t size = value.Data().size();
                    for (int shift = 56; shift >= 0; shift -= 8)
                        key += static_cast<char>((size >> shift) & 0xFF);
                    key.append(value.Data().begin(), value.Data().end());
                    key.append(value.EncodedValue().begin(), value.EncodedValue().end());
                }
                form.Keys.push_back(std::move(key));
            }
            std::sort(form.Keys.begin(), form.Keys.end());
            Malformed = Malformed || form.Malformed;
        }
    }
    // The base's RDNs begin this name, values compared as prepared (case, spaces and
    // string type do not count), so that no way of writing an excluded name slips past.
    bool Below(const TChainDirectory& base) const {
        if (base.RDNs.size() > RDNs.size())
            return false;
        for (size_t i = 0; i < base.RDNs.size(); ++i)
            if (!(RDNs[i] == base.RDNs[i]))
                return false;
        return true;
    }
};

// A DNS constraint's base: every name when empty; else the (normalised) name itself
// and the names below it, or below it only for a base written with a leading ".". A
// base that does not normalise matches nothing.
struct TChainDNSPattern {
    bool Any = false;
    bool Valid = false;
    bool BelowOnly = false;
    std::string Base;

    explicit TChainDNSPattern(const std::string& base) {
        if (base.empty()) {
            Any = true;
            return;
        }
        BelowOnly = base[0] == '.';
        Valid = THxCertificateChain::NormalizeDNSName(BelowOnly ? base.substr(1) : base, Base);
    }
    // `name` normalised.
    bool Matches(const std::string& name) const {
        if (Any)
            return true;
        if (!Valid)
            return false;
        if (!BelowOnly && name == Base)
            return true;
        return name.size() > Base.size() && ChainEndsWith(name, Base) &&
               name[name.size() - Base.size() - 1] == '.';
    }
};

struct TChainDNSSubtree {
    // The name and the names below it, as written.
    TChainDNSPattern Direct;
    // For a wildcard "*.rest": "x.rest" is inside the base for every label x exactly
    // when rest is the base or below it (a leading "." of the base dropped).
    TChainDNSPattern WildcardInside;
    // A base one label over some "rest" (the normalised base's parent): the wildcard
    // stands for it.
    std::string Parent;
    bool HasParent = false;

    explicit TChainDNSSubtree(const std::string& base)
        : Direct(base), WildcardInside(!base.empty() && base[0] == '.' ? base.substr(1) : base) {
        std::string normalized;
        if (!base.empty() && base[0] != '.' && THxCertificateChain::NormalizeDNSName(base, normalized)) {
            const size_t dot = normalized.find('.');
            if (dot != std::string::npos) {
                Parent = normalized.substr(dot + 1);
                HasParent = true;
            }
        }
    }
    // Some one-label name below `rest` inside the base.
    bool WildcardTouches(const std::string& rest) const {
        return WildcardInside.Matches(rest) || (HasParent && Parent == rest);
    }
};

struct TChainDNSName {
    bool Valid = false;
    bool Wildcard = false;
    std::string Normalized;
    std::string Rest;

    explicit TChainDNSName(const std::string& name) {
        Valid = THxCertificateChain::NormalizeDNSName(name, Normalized);
        Wildcard = Valid && Normalized.size() > 2 && Normalized.compare(0, 2, "*.") == 0;
        if (Wildcard)
            Rest = Normalized.substr(2);
    }
};

// A host (of a URI, or a mailbox's domain) against a host constraint: the host
// exactly, or below a "." base; an empty base every host. Compared in lower case.
struct TChainHostPattern {
    std::string Base;
    explicit TChainHostPattern(const std::string& base) : Base(ChainLower(base)) {}
    // `host` in lower case.
    bool Matches(const std::string& host) const {
        if (Base.empty())
            return true;
        if (Base[0] == '.')
            return host.size() > Base.size() && ChainEndsWith(host, Base);
        return host == Base;
    }
};

struct TChainMailbox {
    bool HasAt = false;
    std::string Local;
    // The domain in lower case (the whole text when there is no "@").
    std::string Domain;

    explicit TChainMailbox(const std::string& mailbox) {
        const size_t at = mailbox.rfind('@');
        HasAt = at != std::string::npos;
        Local = HasAt ? mailbox.substr(0, at) : std::string();
        Domain = ChainLower(HasAt ? mailbox.substr(at + 1) : mailbox);
    }
};

struct TChainMailboxSubtree {
    // A whole mailbox: the local part exactly, the domain in any case.
    bool Whole = false;
    TChainMailbox Mailbox;
    TChainHostPattern Host;

    explicit TChainMailboxSubtree(const std::string& base)
        : Whole(base.find('@') != std::string::npos), Mailbox(base), Host(base) {}
    bool Matches(const TChainMailbox& name) const {
        if (Whole)
            return name.HasAt && name.Local == Mailbox.Local && name.Domain == Mailbox.Domain;
        return Host.Matches(name.Domain);
    }
};

struct TChainAddressSubtree {
    // The network's octets followed by the mask's.
    TBytes NetAndMask;
    explicit TChainAddressSubtree(const std::string& base) : NetAndMask(ChainHexOctets(base)) {}
    bool Matches(const TBytes& address) const {
        if (address.empty() || NetAndMask.size() != address.size() * 2)
            return false;
        for (size_t i = 0; i < address.size(); ++i) {
            const uint8_t mask = NetAndMask[address.size() + i];
            if ((address[i] & mask) != (NetAndMask[i] & mask))
                return false;
        }
        return true;
    }
};

// The subtrees of one list (permitted or excluded) of a CA, by kind, each prepared once.
struct TChainSubtrees {
    std::vector<TChainDNSSubtree> DNS;
    std::vector<TChainMailboxSubtree> Mailboxes;
    std::vector<TChainHostPattern> URIs;
    std::vector<TChainAddressSubtree> Addresses;
    std::vector<TChainDirectory> Directories;
    bool OtherName = false;

    // Of the kinds in `kinds` (bits of TChainNameKind) only. False when the time ran
    // out on the way.
    bool Prepare(const THxGeneralSubtrees& list, uint32_t kinds, TChainWork& work) {
        for (int i = 0; i < list.Count(); ++i) {
            if (!work.Step())
                return false;
            const THxGeneralName& base = list.GetSubtree(i)->Base();
            const TChainNameKind kind = ChainKindOf(base.Kind());
            if ((kinds & (1u << kind)) == 0)
                continue;
            switch (kind) {
            case nkDNS:
                DNS.emplace_back(base.Value());
                break;
            case nkEmail:
                Mailboxes.emplace_back(base.Value());
                break;
            case nkURI:
                URIs.emplace_back(base.Value());
                break;
            case nkIP:
                Addresses.emplace_back(base.Value());
                break;
            case nkDirectory:
                Directories.emplace_back(base.DirectoryName());
                break;
            case nkOther:
                OtherName = true;
                break;
            default:
                break;
            }
        }
        return true;
    }
};

constexpr uint32_t ChainAllKinds =
    (1u << nkDNS) | (1u << nkEmail) | (1u << nkURI) | (1u << nkIP) | (1u << nkDirectory) | (1u << nkOther);

struct TChainConstraints {
    TChainSubtrees Permitted;
    TChainSubtrees Excluded;
};

// The names of a certificate the constraints bind: its subject, the subject's e-mail
// attributes, the DNS, e-mail, URI, address and directory names of its alternative
// names, and for an end entity without DNS names a common name written like a host.
struct TChainNames {
    std::vector<TChainDirectory> Directories;
    std::vector<TChainDNSName> DNS;
    std::vector<TChainMailbox> Mailboxes;
    std::vector<std::string> URIHosts;
    std::vector<TBytes> Addresses;
    bool OtherName = false;

    bool Prepare(THxCertificate& certificate, bool endEntity, TChainWork& work) {
        const THxDistinguishedName* subject = certificate.GetSubjectName();
        if (subject->GetCount() > 0) {
            Directories.emplace_back(*subject);
            for (int i = 0; i < subject->GetCount(); ++i) {
                const THxRelativeDistinguishedName* rdn = subject->GetRDN(i);
                for (int j = 0; j < rdn->GetCount(); ++j)
                    if (rdn->GetAttribute(j)->OId().Value() == EmailAttribute)
                        Mailboxes.emplace_back(rdn->GetValue(j));
            }
        }
        bool dnsNames = false;
        const auto* san =
            certificate.GetExtensions()->FindExtension<THxCertSubjectAlternativeNameExtension>();
        if (san != nullptr) {
            const THxGeneralNames& list = san->GeneralNames();
            for (int i = 0; i < list.Count(); ++i) {
                if (!work.Step())
                    return false;
                const THxGeneralName* name = list.GetName(i);
                switch (ChainKindOf(name->Kind())) {
                case nkDNS:
                    DNS.emplace_back(name->Value());
                    dnsNames = true;
                    break;
                case nkEmail:
                    Mailboxes.emplace_back(name->Value());
                    break;
                case nkURI:
                    URIHosts.push_back(ChainLower(ChainURIHost(name->Value())));
                    break;
                case nkIP:
                    Addresses.push_back(ChainHexOctets(name->Value()));
                    break;
                case nkDirectory:
                    Directories.emplace_back(name->DirectoryName());
                    break;
                case nkOther:
                    OtherName = true;
                    break;
                default:
                    break;
                }
            }
        }
        // A host name check falls back to the common name when there are no DNS names,
        // so a common name that reads as a host name is held to the DNS subtrees.
        if (endEntity && !dnsNames)
            for (int i = 0; i < subject->GetCount(); ++i) {
                const THxRelativeDistinguishedName* rdn = subject->GetRDN(i);
                for (int j = 0; j < rdn->GetCount(); ++j)
                    if (rdn->GetAttribute(j)->OId().Value() == CommonNameAttribute &&
                        ChainLooksLikeHostName(rdn->GetValue(j)))
                        DNS.emplace_back(rdn->GetValue(j));
            }
        return true;
    }
};

// How many names of a certificate the cap counts: its subject as a whole, each of the
// subject's attributes and each alternative name. Read without preparing anything.
uint64_t ChainNameCount(THxCertificate& certificate) {
    const THxDistinguishedName* subject = certificate.GetSubjectName();
    uint64_t count = 1;
    for (int i = 0; i < subject->GetCount(); ++i)
        count += static_cast<uint64_t>(subject->GetRDN(i)->GetCount());
    if (const auto* san =
            certificate.GetExtensions()->FindExtension<THxCertSubjectAlternativeNameExtension>())
        count += static_cast<uint64_t>(san->GeneralNames().Count());
    return count;
}

uint64_t ChainSubtreeCount(const THxCertNameConstraintsExtension& constraints) {
    return static_cast<uint64_t>(constraints.PermittedSubtrees().Count()) +
           static_cast<uint64_t>(constraints.ExcludedSubtrees().Count());
}

enum TChainNameVerdict : uint8_t { nvAllowed, nvViolation, nvTooComplex, nvTimeUp };

// A name inside one of the permitted subtrees of its kind when there are any (the
// first match ends the search), and inside none of the excluded ones; with
// `excludedAlways` every excluded subtree of its kind shuts it out.
template <class TName, class TSubtree, class TInside>
TChainNameVerdict ChainNameAllowed(const TName& name, const std::vector<TSubtree>& permitted,
                                   const std::vector<TSubtree>& excluded, TChainWork& work, TInside&& inside,
                                   bool excludedAlways = false) {
    if (!permitted.empty()) {
        bool allowed = false;
        for (const TSubtree& base : permitted) {
            if (!work.Step())
                return nvTimeUp;
            if (inside(name, base, false)) {
                allowed = true;
                break;
            }
        }
        if (!allowed)
            return nvViolation;
    }
    for (const TSubtree& base : excluded) {
        if (!work.Step())
            return nvTimeUp;
        if (excludedAlways || inside(name, base, true))
            return nvViolation;
    }
    return nvAllowed;
}

template <class TName, class TSubtree, class TInside>
TChainNameVerdict ChainNamesAllowed(const std::vector<TName>& names, const std::vector<TSubtree>& permitted,
                                    const std::vector<TSubtree>& excluded, TChainWork& work,
                                    TInside&& inside) {
    for (const TName& name : names) {
        const TChainNameVerdict verdict = ChainNameAllowed(name, permitted, excluded, work, inside);
        if (verdict != nvAllowed)
            return verdict;
    }
    return nvAllowed;
}

TChainNameVerdict ChainNamesAllowed(const TChainConstraints& constraints, const TChainNames& names,
                                    TChainWork& work) {
    const TChainSubtrees& permitted = constraints.Permitted;
    const TChainSubtrees& excluded = constraints.Excluded;
    // otherName forms are not compared: a certificate carrying one under a CA that
    // constrains them is refused rather than let through unchecked.
    if (names.OtherName && (permitted.OtherName || excluded.OtherName))
        return nvViolation;
    // A directory name we cannot read (a malformed BMPString, UniversalString or
    // UTF8String, a restricted string holding octets outside its set) cannot be shown
    // to be inside the permitted subtrees or outside the excluded.
    if (!permitted.Directories.empty() || !excluded.Directories.empty())
        for (const TChainDirectory& name : names.Directories)
            if (name.Malformed)
                return nvViolation;
    TChainNameVerdict verdict = ChainNamesAllowed(
        names.Directories, permitted.Directories, excluded.Directories, work,
        [](const TChainDirectory& name, const TChainDirectory& base, bool) { return name.Below(base); });
    if (verdict == nvAllowed)
        verdict = ChainNamesAllowed(names.Mailboxes, permitted.Mailboxes, excluded.Mailboxes, work,
                                    [](const TChainMailbox& name, const TChainMailboxSubtree& base, bool) {
                                        return base.Matches(name);
                                    });
    if (verdict == nvAllowed)
        verdict = ChainNamesAllowed(
            names.URIHosts, permitted.URIs, excluded.URIs, work,
            [](const std::string& host, const TChainHostPattern& base, bool) { return base.Matches(host); });
    if (verdict == nvAllowed)
        verdict = ChainNamesAllowed(names.Addresses, permitted.Addresses, excluded.Addresses, work,
                                    [](const TBytes& address, const TChainAddressSubtree& base, bool) {
                                        return base.Matches(address);
                                    });
    // A wildcard passes a permitted subtree only when all it can stand for is inside
    // it, and an excluded one only when nothing it can stand for is; a name that does
    // not normalise passes only where no DNS subtree applies.
    const auto dnsInside = [](const TChainDNSName& name, const TChainDNSSubtree& base, bool excluding) {
        if (excluding)
            return name.Wildcard ? base.WildcardTouches(name.Rest) : base.Direct.Matches(name.Normalized);
        return name.Valid && (name.Wildcard ? base.WildcardInside.Matches(name.Rest)
                                            : base.Direct.Matches(name.Normalized));
    };
    for (size_t i = 0; i < names.DNS.size() && verdict == nvAllowed; ++i)
        verdict =
            ChainNameAllowed(names.DNS[i], permitted.DNS, excluded.DNS, work, dnsInside, !names.DNS[i].Valid);
    return verdict;
}

// Every CA above position 0 holds the certificates below it to its name constraints;
// self-issued intermediates are outside them. The names and subtrees are counted
// first: a chain that would need more comparisons than `work` has left is refused
// before any is made. Each certificate's names and each CA's subtrees are prepared
// once, whatever the number of pairs they take part in.
TChainNameVerdict ChainNameConstraintsVerdict(const std::vector<std::shared_ptr<THxCertificate>>& chain,
                                              TChainWork& work) {
    struct TPair {
        size_t CA;
        size_t Certificate;
    };
    std::vector<TPair> pairs;
    std::vector<const THxCertNameConstraintsExtension*> extensions(chain.size(), nullptr);
    std::vector<uint64_t> nameCounts(chain.size(), 0);
    uint64_t comparisons = 0;
    for (size_t j = 1; j < chain.size(); ++j) {
        extensions[j] = chain[j]->GetExtensions()->FindExtension<THxCertNameConstraintsExtension>();
        if (extensions[j] == nullptr)
            continue;
        const uint64_t subtrees = ChainSubtreeCount(*extensions[j]);
        for (size_t k = 0; k < j; ++k) {
            if (k > 0 && ChainSelfIssued(*chain[k]))
                continue;
            if (nameCounts[k] == 0)
                nameCounts[k] = ChainNameCount(*chain[k]);
            pairs.push_back({j, k});
            // Both counts are below 2^31: the product fits, and the sum stops growing
            // past the cap.
            comparisons = std::min(comparisons + nameCounts[k] * subtrees,
                                   THxCertificateChain::MaxNameConstraintComparisons + 1);
        }
    }
    if (pairs.empty())
        return nvAllowed;
    if (!work.Take(comparisons))
        return nvTooComplex;
    std::map<size_t, TChainNames> names;
    std::map<size_t, TChainConstraints> constraints;
    for (const TPair& pair : pairs) {
        auto ca = constraints.find(pair.CA);
        if (ca == constraints.end()) {
            ca = constraints.emplace(pair.CA, TChainConstraints()).first;
            const THxCertNameConstraintsExtension& nc = *extensions[pair.CA];
            if (!ca->second.Permitted.Prepare(nc.PermittedSubtrees(), ChainAllKinds, work) ||
                !ca->second.Excluded.Prepare(nc.ExcludedSubtrees(), ChainAllKinds, work))
                return nvTimeUp;
        }
        auto certificate = names.find(pair.Certificate);
        if (certificate == names.end()) {
            certificate = names.emplace(pair.Certificate, TChainNames()).first;
            if (!certificate->second.Prepare(*chain[pair.Certificate], pair.Certificate == 0, work))
                return nvTimeUp;
        }
        const TChainNameVerdict verdict = ChainNamesAllowed(ca->second, certificate->second, work);
        if (verdict != nvAllowed)
            return verdict;
    }
    return nvAllowed;
}

// One kind of name against a CA's constraints, outside any chain check: no clock, and
// the cap of a check.
template <class TCheck>
bool ChainOneNameAllowed(const THxCertNameConstraintsExtension& constraints, TChainNameKind kind,
                         TCheck&& check) {
    const THxChainTimeUp none;
    TChainWork work(none);
    if (!work.Take(ChainSubtreeCount(constraints)))
        return false;
    TChainConstraints prepared;
    prepared.Permitted.Prepare(constraints.PermittedSubtrees(), 1u << kind, work);
    prepared.Excluded.Prepare(constraints.ExcludedSubtrees(), 1u << kind, work);
    TChainNames names;
    check(names);
    return ChainNamesAllowed(prepared, names, work) == nvAllowed;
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
    return ChainOneNameAllowed(constraints, nkDNS, [&](TChainNames& names) { names.DNS.emplace_back(name); });
}

bool THxCertificateChain::IPAddressAllowed(const THxCertNameConstraintsExtension& constraints,
                                           const TBytes& address) {
    return ChainOneNameAllowed(constraints, nkIP,
                               [&](TChainNames& names) { names.Addresses.push_back(address); });
}

bool THxCertificateChain::NameConstraintsAllow(const THxCertNameConstraintsExtension& constraints,
                                               THxCertificate& certificate, bool endEntity) {
    const THxChainTimeUp none;
    TChainWork work(none);
    if (!work.Take(ChainNameCount(certificate) * ChainSubtreeCount(constraints)))
        return false;
    TChainConstraints prepared;
    prepared.Permitted.Prepare(constraints.PermittedSubtrees(), ChainAllKinds, work);
    prepared.Excluded.Prepare(constraints.ExcludedSubtrees(), ChainAllKinds, work);
    TChainNames names;
    names.Prepare(certificate, endEntity, work);
    return ChainNamesAllowed(prepared, names, work) == nvAllowed;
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
                  const std::vector<TChainCertificate>& anchors, TChainWork& work)
        : FIntermediates(intermediates), FAnchors(anchors), FWork(work) {}

    // Depth first from the last certificate of `path`; true when it reaches an anchor
    // through CAs whose name constraints the path holds. A path to an anchor that
    // breaks one is kept (the first such) and the search backs up to the next
    // candidate, within the same bounds. The whole search stops when the time is up.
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
            if (FChecks >= THxCertificateChain::MaxSignatureChecks || FWork.TimeUp())
                return false;
            ++FChecks;
            if (!ChainSignedBy(child, *candidate.Certificate))
                continue;
            if (candidate.Anchor) {
                if (Complete(path, candidate.Certificate))
                    return true;
                if (FWork.WasTimeUp())
                    return false;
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
            if (FWork.WasTimeUp())
                return false;
            if (anchored)
                continue;
            path.push_back(candidate.Certificate);
            // A root nobody trusts ends nothing; a self-issued certificate of another key
            // goes on to the certificate of the older key.
            if (!candidate.Certificate->GetIsSelfSigned() && Extend(path))
                return true;
            path.pop_back();
            if (FWork.WasTimeUp())
                return false;
        }
        return false;
    }

    // The first path to an anchor that broke a name constraint; empty when none.
    const std::vector<TChainCertificate>& ConstraintBreaking() const { return FConstraintBreaking; }

private:
    // `anchor` ends `path`: true when the path holds the name constraints; otherwise
    // the path is remembered (the first one) and taken back. Every path checked takes
    // its comparisons from the one share of the whole search.
    bool Complete(std::vector<TChainCertificate>& path, const TChainCertificate& anchor) {
        path.push_back(anchor);
        // Constraints that do not decode hold nothing: the path is kept as a breaking
        // one, whose check then calls the certificate unusable.
        TChainNameVerdict verdict = nvViolation;
        try {
            verdict = ChainNameConstraintsVerdict(path, FWork);
        } catch (const Exception&) {
            verdict = nvViolation;
        }
        if (verdict == nvAllowed)
            return true;
        if (verdict != nvTimeUp && FConstraintBreaking.empty())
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
    TChainWork& FWork;
    std::vector<TChainCertificate> FConstraintBreaking;
    int FChecks = 0;
};

// The walk of VerifyChain; `anchored` when the caller vouches for the last certificate.
void ChainVerify(const THxObtainCRLEvent& onObtainCRL,
                 const std::vector<std::shared_ptr<THxCertificate>>& chain, THxCertificateStatusSet& status,
                 bool anchored, const THxChainTimeUp& timeUp, const THxFindTrustedCertificates& trusted) {
    status = THxCertificateStatusSet();
    status.Include(csUntrustedRoot);
    if (chain.empty())
        return;
    TChainWork work(timeUp);
    // A check cut short proves nothing: the chain stays untrusted, whatever its end.
    const auto cutShort = [&] {
        if (!work.TimeUp())
            return false;
        status.Include(csUntrustedRoot);
        return true;
    };
    const size_t last = chain.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        if (cutShort())
            return;
        chain[i]->VerifyCertificate(onObtainCRL, chain[i + 1].get(), status);
    }
    if (cutShort())
        return;
    // The last certificate's issuer is not in the chain: a list of it is believed only
    // under a certificate the caller trusts, or the last certificate itself when it is
    // named as its own issuer (a CA's new key signed by its old). Never one below it:
    // those the anchor vouches for, and a CA the anchor's key made of its issuer's name
    // would clear the very anchor that key belongs to.
    const THxFindTrustedCertificates signers = [&](const THxDistinguishedName* subject,
                                                   std::vector<std::shared_ptr<THxCertificate>>& found) {
        if (trusted)
            trusted(subject, found);
        CertificateCheckGuarded(status, [&] {
            if (chain[last]->GetSubjectName()->IsEqual(subject))
                found.push_back(chain[last]);
        });
    };
    chain[last]->VerifyCertificate(onObtainCRL, nullptr, status, signers);
    if (anchored)
        status.Exclude(csUntrustedRoot);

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
    // Name constraints bind only a chain that reaches its trust anchor, every
    // signature verified: in any other the CA that states them vouches for nothing,
    // and anybody can write a CA with a great many subtrees over a leaf with a great
    // many names. Such a chain is untrusted already.
    if (status.Has(csUntrustedRoot) || status.Has(csInvalidSignature))
        return;
    CertificateCheckGuarded(status, [&] {
        switch (ChainNameConstraintsVerdict(chain, work)) {
        case nvViolation:
            status.Include(csNameConstraintViolation);
            break;
        case nvTooComplex:
            status.Include(csNameConstraintsTooComplex);
            break;
        case nvTimeUp:
            status.Include(csUntrustedRoot);
            break;
        case nvAllowed:
            break;
        }
    });
}

} // namespace

bool THxCertificateChain::BuildChain(const std::shared_ptr<THxCertificate>& leaf,
                                     const std::vector<std::shared_ptr<THxCertificate>>& intermediates,
                                     const std::vector<std::shared_ptr<THxCertificate>>& anchors,
                                     std::vector<std::shared_ptr<THxCertificate>>& chain,
                                     const THxChainTimeUp& timeUp) {
    chain.clear();
    if (!leaf)
        return false;
    std::vector<TChainCertificate> path{leaf};
    TChainWork work(timeUp);
    TChainBuilder builder(intermediates, anchors, work);
    if (builder.Extend(path)) {
        chain = std::move(path);
        return true;
    }
    if (work.WasTimeUp())
        return false;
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
                                      THxCertificateStatusSet& status, const THxChainTimeUp& timeUp,
                                      const THxFindTrustedCertificates& trusted) {
    ChainVerify(onObtainCRL, chain, status, false, timeUp, trusted);
}

void THxCertificateChain::VerifyAnchoredChain(const THxObtainCRLEvent& onObtainCRL,
                                              const std::vector<std::shared_ptr<THxCertificate>>& chain,
                                              THxCertificateStatusSet& status, const THxChainTimeUp& timeUp,
                                              const THxFindTrustedCertificates& trusted) {
    ChainVerify(onObtainCRL, chain, status, true, timeUp, trusted);
}

bool THxCertificateChain::SameSubjectAndKey(THxCertificate& a, THxCertificate& b) {
    try {
        return a.GetSubjectName()->IsEqual(b.GetSubjectName()) && a.GetKey()->IsEqual(b.GetKey().get());
    } catch (const Exception&) {
        return false;
    }
}

} // namespace tessaly
