// Certificates and revocation lists made by the openssl command and
// python3-cryptography with every kind of extension: our extension objects must hold
// what the peers read (tests/pki/peers/make_ext_peers.py makes the files and the
// readings; CTest runs it as a fixture and passes its folder in
// TESSALY_PKI_EXT_PEERS).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "TestUtil.h"

#include "pki/HxCertificateExtension.h"
#include "pki/HxCertificateExtensionCRL.h"
#include "pki/HxCertificateExtensionSCT.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlDateTime.h"

using namespace tessaly;
using namespace tessaly::keyfiletest;

namespace {

// One extension as the peer read it. Scope names the list it sits in: "c" for the file's own
// extensions, "e0", "e1" and so on for those of the revoked entry at that zero-based position.
// Index is the place inside that list, so the order of extensions is checked too.
struct TPeerExtension {
    std::string Scope;
    int Index = 0;
    std::string OId;
    bool Critical = false;
    std::vector<std::pair<std::string, std::string>> Fields;
};

// Kind "cert" has the test decode the file as a certificate; any other word has it decoded as a
// revocation list.
struct TPeerFile {
    std::string Name;
    std::string Kind;
    std::vector<TPeerExtension> Extensions;
};

// The first word of a line picks the record, and line order carries the nesting: "ext" adds to the
// last file and "f" to the last extension, so a "file" line must come before its "ext" lines and
// an "ext" line before its "f" lines. Lines with another first word are passed over. A manifest
// that cannot be opened gives an empty vector, which the test's file count rejects.
std::vector<TPeerFile> LoadManifest(const std::string& dir) {
    std::vector<TPeerFile> files;
    std::ifstream in(dir + "/manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "file") {
            TPeerFile f;
            s >> f.Name >> f.Kind;
            files.push_back(f);
        } else if (kind == "ext") {
            TPeerExtension e;
            int critical = 0;
            s >> e.Scope >> e.Index >> e.OId >> critical;
            e.Critical = critical != 0;
            files.back().Extensions.push_back(e);
        } else if (kind == "f") {
            std::string key, value;
            s >> key;
            // The value is the rest of the line, so it may contain spaces. Only the one space
            // after the key is dropped, and a key with nothing behind it is kept with an empty
            // value.
            std::getline(s, value);
            if (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            files.back().Extensions.back().Fields.emplace_back(key, value);
        }
    }
    return files;
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i > 0 ? separator : "") + parts[i];
    return out;
}

// A directory name as dotted=value pairs, "+" inside an RDN (sorted), "," between.
std::string NameText(const THxDistinguishedName& name) {
    std::vector<std::string> rdns;
    for (int i = 0; i < name.GetCount(); ++i) {
        std::vector<std::string> pairs;
        for (int j = 0; j < name.GetRDN(i)->GetCount(); ++j) {
            const THxASN1Attribute* a = name.GetRDN(i)->GetAttribute(j);
            pairs.push_back(a->OId().Value() + "=" + a->GetValueAsString());
        }
        std::sort(pairs.begin(), pairs.end());
        rdns.push_back(Join(pairs, "+"));
    }
    return Join(rdns, ",");
}

// Gives kind:value. A name with an empty kind is written with "-" in front of its directory name
// text, so it stays distinct from a real DirectoryName.
std::string NameOf(const THxGeneralName& name) {
    if (name.Kind().empty())
        return "-:" + NameText(name.DirectoryName());
    if (name.Kind() == "DirectoryName")
        return "DirectoryName:" + NameText(name.DirectoryName());
    // A copy, because the spaces of an IP address are removed from it: only the other characters
    // take part in the comparison.
    std::string value = name.Value();
    if (name.Kind() == "IPAddress")
        value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
    return name.Kind() + ":" + value;
}

std::string NamesOf(const THxGeneralNames& names) {
    std::vector<std::string> parts;
    for (int i = 0; i < names.Count(); ++i)
        parts.push_back(NameOf(*names.GetName(i)));
    return Join(parts, " ;; ");
}

std::string Flag(bool value) {
    return value ? "1" : "0";
}

// Gives fourteen digits, such as 20240102030405 for 2 January 2024, 03:04:05; milliseconds are
// dropped. There is no zone conversion here, so the text is UTC only if the value is, or if the
// process runs under UTC.
std::string UtcText(TDateTime value) {
    int y, m, d, h, mi, s, ms;
    DecodeDateTime(value, y, m, d, h, mi, s, ms);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", y, m, d, h, mi, s);
    return text;
}

// Only the base name of a subtree enters the text, so nothing else it holds is compared.
std::string SubtreesOf(const THxGeneralSubtrees& subtrees) {
    std::vector<std::string> parts;
    for (int i = 0; i < subtrees.Count(); ++i)
        parts.push_back(NameOf(subtrees.GetSubtree(i)->Base()));
    return Join(parts, " ;; ");
}

std::string AccessOf(const THxInfoAccessList& list) {
    std::vector<std::string> parts;
    for (int i = 0; i < list.Count(); ++i)
        parts.push_back(list.GetInfoAccess(i)->AccessMethod().Value() + "@" +
                        NameOf(list.GetInfoAccess(i)->AccessLocation()));
    return Join(parts, " ;; ");
}

// Our reading of one extension, in the peer's keys and forms.
std::map<std::string, std::string> FieldsOf(const THxCertificateExtension* e) {
    // The casts are tried from top to bottom and the first that fits fills the map, so a class
    // derived from another one in this chain has to be tried before it. CheckExtensions fails on a
    // manifest key that is missing here, but does not look at extra keys.
    std::map<std::string, std::string> f;
    if (auto* bc = dynamic_cast<const THxCertBasicConstraintsExtension*>(e)) {
        f["ca"] = Flag(bc->CA());
        // No constraint and a constraint of 0 mean different things, as 0 allows no further
        // intermediate CA below this one, so absence gets the word "none".
        f["pathlen"] = bc->HasPathLenConstraint() ? std::to_string(bc->PathLenConstraint()) : "none";
    } else if (auto* ku = dynamic_cast<const THxCertKeyUsageExtension*>(e)) {
        std::vector<std::string> flags;
        // Walks the enum upwards, so flags with values 5 and 6 give "5,6" with no sorting. A flag
        // outside these two ends would not be seen.
        for (int i = kfDigitalSignature; i <= kfDecipherOnly; ++i)
            if (ku->KeyUsage().Has(static_cast<THxKeyUsageFlag>(i)))
                flags.push_back(std::to_string(i));
        f["flags"] = Join(flags, ",");
    } else if (auto* eku = dynamic_cast<const THxCertExtendedKeyUsageExtension*>(e)) {
        std::vector<std::string> usages;
        for (int i = 0; i < eku->Usages().Count(); ++i)
            usages.push_back(eku->Usages().GetOId(i)->Value());
        f["usages"] = Join(usages, ",");
    } else if (auto* ski = dynamic_cast<const THxCertSubjectKeyIdExtension*>(e)) {
        f["keyid"] = ski->KeyIdentifier();
    } else if (auto* aki = dynamic_cast<const THxCertAuthorityKeyIdExtension*>(e)) {
        f["keyid"] = aki->KeyIdentifier();
        f["issuer"] = NamesOf(aki->CertIssuer());
        f["serial"] = aki->CertSerialNumber();
    } else if (auto* alt = dynamic_cast<const THxCertAlternativeNameExtension*>(e)) {
        f["names"] = NamesOf(alt->GeneralNames());
    } else if (auto* issuer = dynamic_cast<const THxCRLCertificateIssuerExtension*>(e)) {
        f["names"] = NamesOf(issuer->CertificateIssuer());
    } else if (auto* policies = dynamic_cast<const THxCertPoliciesExtension*>(e)) {
        std::vector<std::string> parts;
        for (int i = 0; i < policies->Policies().Count(); ++i) {
            const THxPolicy* p = policies->Policies().GetPolicy(i);
            std::vector<std::string> quals;
            // Id 1.3.6.1.5.5.7.2.1 is the CPS pointer; any other id is written as a user notice.
            // Policy 1.2.3 with a notice from Org saying Hi becomes 1.2.3[un=Org/Hi], and without
            // qualifiers it is 1.2.3[].
            for (const THxQualifier& q : p->Qualifiers)
                quals.push_back(q.QualifierId == "1.3.6.1.5.5.7.2.1"
                                    ? "cps=" + q.CPSuri
                                    : "un=" + q.Organization + "/" + q.ExplicitText);
            parts.push_back(p->PolicyIdentifier + "[" + Join(quals, "|") + "]");
        }
        f["policies"] = Join(parts, " ");
    } else if (auto* mappings = dynamic_cast<const THxCertPolicyMappingsExtension*>(e)) {
        std::vector<std::string> parts;
        for (int i = 0; i < mappings->PolicyMappings().Count(); ++i)
            parts.push_back(mappings->PolicyMappings().GetMapping(i)->IssuerDomainPolicy().Value() + ">" +
                            mappings->PolicyMappings().GetMapping(i)->SubjectDomainPolicy().Value());
        f["mappings"] = Join(parts, ",");
    } else if (auto* sda = dynamic_cast<const THxCertSubjectDirectoryAttributesExtension*>(e)) {
        std::vector<std::string> parts;
        for (int i = 0; i < sda->Attributes().Count(); ++i) {
            const THxPKCS7Attribute* a = sda->Attributes().GetAttribute(i);
            std::vector<std::string> values;
            // Values are compared as the hex of their data, so no string type has to be decoded
            // here.
            for (int j = 0; j < a->GetCount(); ++j)
                values.push_back(BytesToHex(a->GetValue(j)->Data()));
            parts.push_back(a->AttrType().Value() + "=" + Join(values, "|"));
        }
        f["attrs"] = Join(parts, ";");
    } else if (auto* dps = dynamic_cast<const THxCertCRLDistributionPointsExtension*>(e)) {
        std::vector<std::string> parts;
        for (int i = 0; i < dps->DistributionPoints().Count(); ++i) {
            const THxCRLDistributionPoint* p = dps->DistributionPoints().GetPoint(i);
            // The three labels are written even when a part is absent, so a missing name shows as
            // empty text after its label. Points are joined with " ## " because the names inside
            // them already use " ;; ".
            parts.push_back("dp=" + NamesOf(p->DistributionPoint()) +
                            "/r=" + THxCRLDistributionPoint::ReasonsToText(p->Reasons()) +
                            "/i=" + NamesOf(p->CRLIssuer()));
        }
        f["points"] = Join(parts, " ## ");
    } else if (auto* aia = dynamic_cast<const THxCertAuthorityInfoAccessExtension*>(e)) {
        f["access"] = AccessOf(aia->AccessDescriptions());
    } else if (auto* sia = dynamic_cast<const THxCertSubjectInfoAccessExtension*>(e)) {
        f["access"] = AccessOf(sia->AccessDescriptions());
    } else if (auto* nc = dynamic_cast<const THxCertNameConstraintsExtension*>(e)) {
        f["permitted"] = SubtreesOf(nc->PermittedSubtrees());
        f["excluded"] = SubtreesOf(nc->ExcludedSubtrees());
    } else if (auto* number = dynamic_cast<const THxCRLNumberExtension*>(e)) {
        f["number"] = number->CRLNumber();
    } else if (auto* delta = dynamic_cast<const THxCRLDeltaIndicatorExtension*>(e)) {
        f["base"] = delta->BaseCRLNumber();
    } else if (auto* idp = dynamic_cast<const THxCRLIssuingDistributionPointExtension*>(e)) {
        f["dp"] = NamesOf(idp->DistributionPoint());
        f["reasons"] = THxCRLDistributionPoint::ReasonsToText(idp->OnlySomeReasons());
        f["user"] = Flag(idp->OnlyContainsUserCerts());
        f["ca"] = Flag(idp->OnlyContainsCACerts());
        f["attr"] = Flag(idp->OnlyContainsAttributeCerts());
        f["indirect"] = Flag(idp->IndirectCRL());
    } else if (auto* reason = dynamic_cast<const THxCRLReasonCodeExtension*>(e)) {
        // The reason's enum value is the index into the name table, so the two must keep the same
        // order.
        f["reason"] = HxCertificateExtensionConsts::CRLReasonNames[reason->Reason()];
    } else if (auto* date = dynamic_cast<const THxCRLInvalidityDateExtension*>(e)) {
        f["date"] = UtcText(date->InvalidityDate());
    } else if (auto* scts = dynamic_cast<const THxCertSignedCertificateTimestampListExtension*>(e)) {
        std::vector<std::string> parts;
        const THxSignedCertificateTimestampList& list = scts->SignedCertificateTimestamps();
        for (int i = 0; i < list.Count(); ++i) {
            // The version is stored counting from zero, so 0 prints as "v1". A hash other than
            // SHA-256 or a signature algorithm other than EC prints as "?".
            const THxSignedCertificateTimestamp* t = list.GetTimestamp(i);
            // The process runs these under UTC (see the test), so local time is UTC.
            parts.push_back(
                "v" + std::to_string(t->Version() + 1) + "/" + BytesToHex(t->LogId()) + "/" +
                UtcText(t->Timestamp()) + "/" + (t->HashAlgorithm() == haSHA2_256 ? "SHA256" : "?") + "/" +
                (t->SignatureAlgorithm() == aaEC ? "EC" : "?") + "/" + BytesToHex(t->Signature()));
        }
        f["scts"] = Join(parts, " ## ");
    } else {
        f["hex"] = e->GetText();
    }
    return f;
}

// Compares one list with the manifest records of one scope and adds the number of compared fields
// to checked. An ASSERT leaves only this function, so after such a failure the test carries on
// with the next list, while the count check at the end here is skipped.
void CheckExtensions(const std::string& scope, const THxExtensions& list, const TPeerFile& file,
                     int& checked) {
    // Counts the peer's extensions of this scope; set against our list's size at the end, it
    // catches an extension that we hold and the peer does not.
    int expected = 0;
    for (const TPeerExtension& pe : file.Extensions) {
        if (pe.Scope != scope)
            continue;
        ++expected;
        SCOPED_TRACE(scope + " #" + std::to_string(pe.Index) + " " + pe.OId);
        // Index 2 in a list of 2 stops here, before GetExtension is called with it.
        ASSERT_LT(pe.Index, list.Count());
        const THxCertificateExtension* e = list.GetExtension(pe.Index);
        EXPECT_EQ(e->OId().Value(), pe.OId);
        EXPECT_EQ(e->Critical(), pe.Critical);
        EXPECT_STREQ(e->ClassName(), ExtensionClassFor(pe.OId).Name);
        const std::map<std::string, std::string> ours = FieldsOf(e);
        for (const auto& [key, value] : pe.Fields) {
            ASSERT_TRUE(ours.count(key)) << key;
            EXPECT_EQ(ours.at(key), value) << key;
            ++checked;
        }
        // Every class's text renders, and a clone decodes to the same text.
        EXPECT_EQ(e->Clone()->ClassName(), std::string(e->ClassName()));
        // The temporary that holds the clone lives until the end of this statement, so the raw
        // pointer must not be kept beyond it.
        EXPECT_EQ(static_cast<THxCertificateExtension*>(e->Clone().get())->GetText(), e->GetText());
    }
    EXPECT_EQ(list.Count(), expected);
}

} // namespace

TEST(HxCertificateExtensionPeers, EveryExtensionHoldsThePeersValues) {
    const char* dirVar = std::getenv("TESSALY_PKI_EXT_PEERS");
    // Unset and empty are treated alike: without the fixture the test reports a skip, not a
    // failure.
    if (dirVar == nullptr || *dirVar == 0)
        GTEST_SKIP() << "TESSALY_PKI_EXT_PEERS is not set (CTest runs this with the peer fixture)";
    const std::string dir = dirVar;
    // Has to live for the whole test, since UtcText prints times as it gets them and the peer's
    // times are UTC.
    testutil::TZoneScope utc("UTC0");
    const std::vector<TPeerFile> files = LoadManifest(dir);
    // An exact number, so adding or removing a generated file means changing it here too.
    ASSERT_EQ(files.size(), 7u);
    int checked = 0;
    std::map<std::string, int> classes;
    for (const TPeerFile& file : files) {
        SCOPED_TRACE(file.Name);
        const TBytes der = ReadBytes(dir + "/" + file.Name);
        ASSERT_FALSE(der.empty());
        THxASN1Compiler asn;
        THxExtensions list;
        if (file.Kind == "cert") {
            ASSERT_TRUE(asn.Parse(asn1_CERTIFICATE_DESC, der));
            THxASNUtils::ParseExtensions(&list, asn.GetValueByName("Extensions"));
            CheckExtensions("c", list, file, checked);
        } else {
            ASSERT_TRUE(asn.Parse(asn1_CERTIFICATE_LIST_DESC, der));
            // A revocation list's own extensions have scope "c", like a certificate's; those of
            // its entries are checked separately below.
            THxASNUtils::ParseExtensions(&list, asn.GetValueByName("CrlExtensions"));
            CheckExtensions("c", list, file, checked);
            THxLexemInfo* entries = asn.GetValueByName("RevokedCertificates");
            // The field is optional in a revocation list, so a null value counts as zero entries.
            const int32_t count = entries->GetIsNull() ? 0 : entries->GetCount();
            for (int32_t k = 0; k < count; ++k) {
                // The field's encoded bytes go through a second compiler that knows the extensions
                // structure. An entry without the field leaves the list empty and is still
                // checked, so the peer must have listed nothing for it either.
                THxLexemInfo* raw = entries->GetItem(k)->GetValueByName("CrlEntryExtensions");
                THxExtensions entry;
                if (!raw->GetIsNull()) {
                    THxASN1Compiler entryAsn;
                    ASSERT_TRUE(entryAsn.Parse(asn1_EXTENSIONS_DESC, raw->GetEncodedData()));
                    entry.Parse(entryAsn.GetRoot());
                }
                CheckExtensions("e" + std::to_string(k), entry, file, checked);
                for (int i = 0; i < entry.Count(); ++i)
                    ++classes[entry.GetExtension(i)->ClassName()];
            }
        }
        for (int i = 0; i < list.Count(); ++i)
            ++classes[list.GetExtension(i)->ClassName()];
    }
    // Every class of the factory met a peer's value.
    for (const THxExtensionFactoryRow& row : ExtensionFactoryRows())
        EXPECT_GT(classes[row.ClassOf().Name], 0) << row.ClassOf().Name;
    // The general class is asked for by name. A class that was not met has no key, so operator[]
    // adds it with 0 and the check fails.
    EXPECT_GT(classes["THxCertificateExtension"], 0);
    // Extension records without any "f" lines would satisfy the class counts without comparing a
    // single value; this lower bound rules that out.
    EXPECT_GT(checked, 80);
}
