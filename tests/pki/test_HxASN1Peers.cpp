// Structures made by the openssl command and python3-cryptography, decoded with our
// templates and compared field by field with the peers' reading
// (tests/pki/peers/make_peers.py writes both; CTest runs it as a fixture and passes
// its folder in TESSALY_PKI_PEERS).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"

#include "pki/HxASN1.h"
#include "pki/HxX509Names.h"
#include "runtime/RtlDateTime.h"

using namespace tessaly;
using namespace tessaly::keyfiletest;

namespace {

// Compares the ASN.1 decoder's results with field values and element positions that other tools
// recorded for the same files. LoadManifest turns manifest.txt into one record per file, and the
// test parses each file with the template named there. Walk follows a field's path to a node and
// ValueOf renders that node in the peer's notation. CheckSpans then looks up the position of the
// located elements, and at the end the tree is built again and compared. This map resolves the
// manifest's template names; it comes from the same list as the templates, so a new entry there
// needs no change here.
const std::map<std::string, THxASN1Description>& TemplatesByName() {
    static const std::map<std::string, THxASN1Description> names = {
#define TESSALY_ASN1_TEMPLATE(name, text) {#name, name},
#include "pki/HxASN1Templates.inc"
#undef TESSALY_ASN1_TEMPLATE
    };
    return names;
}

struct TPeerField {
    std::string Path, Kind, Value;
};

struct TPeerFile {
    std::string Name, Template;
    bool Der = false;
    bool Complete = false;
    // Pairs of content offset and content length. The offset is that of the first byte after the
    // header, counted from the start of the root element.
    std::set<std::pair<int64_t, int64_t>> Spans;
    std::vector<TPeerField> Fields;
};

std::string PeerFolder() {
    const char* dir = std::getenv("TESSALY_PKI_PEERS");
    return dir != nullptr ? dir : "";
}

// A line's first word selects its meaning, and other words are ignored. Span and field lines
// belong to the latest file line, so a file line must come before them. If the manifest cannot be
// opened the list is empty, which the test's minimum count turns into a failure.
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
            int der = 0, complete = 0;
            s >> f.Name >> f.Template >> der >> complete;
            f.Der = der != 0;
            f.Complete = complete != 0;
            files.push_back(f);
        } else if (kind == "span") {
            int64_t offset, length;
            // One line may carry many pairs: "span 4 10 6 3" adds {4, 10} and {6, 3}.
            while (s >> offset >> length)
                files.back().Spans.insert({offset, length});
        } else if (kind == "field") {
            TPeerField f;
            s >> f.Path >> f.Kind;
            // The value is the rest of the line because names and texts may contain spaces. Only
            // the single separating space is removed; further leading spaces belong to the value.
            std::getline(s, f.Value);
            if (!f.Value.empty() && f.Value[0] == ' ')
                f.Value.erase(0, 1);
            files.back().Fields.push_back(f);
        }
    }
    return files;
}

std::string UpperHex(const TBytes& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// Path parts are separated by "/". A name is looked up in the compiler for the first part and
// below the current node after that; "#2" takes item 2 of the current node. A path such as
// "A/#0/B" must therefore start with a name, as there is no node to index yet.
THxLexemInfo* Walk(THxASN1Compiler& asn, const std::string& path) {
    THxLexemInfo* node = nullptr;
    std::istringstream s(path);
    std::string part;
    while (std::getline(s, part, '/')) {
        if (part[0] == '#')
            node = node->GetItem(std::stoi(part.substr(1)));
        else
            node = node == nullptr ? asn.GetValueByName(part) : node->GetValueByName(part);
    }
    return node;
}

// A Name as the peer renders it; "!" marks a name that does not encode back.
std::string NameText(THxLexemInfo* node) {
    THxDistinguishedName name;
    name.Parse(node);
    std::string text;
    for (int i = 0; i < name.GetCount(); ++i) {
        std::vector<std::string> pairs;
        for (int j = 0; j < name.GetRDN(i)->GetCount(); ++j) {
            const THxASN1Attribute* a = name.GetRDN(i)->GetAttribute(j);
            pairs.push_back(a->OId().Value() + "=" + a->GetValueAsString());
        }
        // The attributes of one RDN form a SET, so their order means nothing and sorting makes the
        // text comparable. The order of the RDNs themselves is significant and is kept.
        std::sort(pairs.begin(), pairs.end());
        text += i > 0 ? "," : "";
        for (size_t k = 0; k < pairs.size(); ++k)
            text += (k > 0 ? "+" : "") + pairs[k];
    }
    // The mark makes the text differ from the peer's plain rendering, so one comparison covers
    // both reading and encoding.
    return name.Encode() == node->GetEncodedData() ? text : "!" + text;
}

// The node's content is itself an encoding, so it is parsed a second time with a compiler of its
// own. That compiler must outlive the use of its nodes here. The final build checks the inner
// structure as NameText does for names.
std::string GeneralNamesText(THxLexemInfo* node) {
    const TBytes value = node->GetAsBytes();
    THxASN1Compiler asn;
    if (!asn.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, value))
        return "no match";
    THxGeneralNames names;
    names.Parse(asn.GetValueByName("GeneralNames"));
    std::string text;
    for (int i = 0; i < names.Count(); ++i)
        text += (i > 0 ? " ;; " : "") + names.GetName(i)->Kind() + "=" + names.GetName(i)->Value();
    return asn.Build() == value ? text : "!" + text;
}

// Any kind other than "pss" is taken as OAEP. Hashes appear as the numbers of our own constants,
// so the manifest has to use the same numbers. PSS parameters with nothing but defaults end in
// ",20,0", for salt length and trailer field.
std::string ParamsText(const TBytes& der, const std::string& kind) {
    if (kind == "pss") {
        THxPSSParams p;
        p.Decode(der);
        std::string text = std::to_string(p.HashAlgorithm) + "," + std::to_string(p.MaskGenHashAlgorithm) +
                           "," + std::to_string(p.SaltLength) + "," + std::to_string(p.TrailerField);
        return p.Encode() == der ? text : "!" + text;
    }
    THxOAEPParams p;
    p.Decode(der);
    std::string text = std::to_string(p.HashAlgorithm()) + "," + std::to_string(p.MaskGenHashAlgorithm);
    return p.Encode() == der ? text : "!" + text;
}

// An unknown kind returns a message instead of a value, so a misspelt kind in the manifest shows
// up as a mismatch.
std::string ValueOf(THxLexemInfo* node, const std::string& kind) {
    if (kind == "dn")
        return NameText(node);
    if (kind == "gn")
        return GeneralNamesText(node);
    if (kind == "pss" || kind == "oaep")
        return ParamsText(node->GetValueByName("Parameters")->GetEncodedData(), kind);
    if (kind == "oid")
        return node->GetAsOId();
    if (kind == "hex")
        return UpperHex(node->GetAsBytes());
    if (kind == "int")
        return std::to_string(node->GetAsInteger());
    if (kind == "text")
        return node->GetAsString();
    if (kind == "null")
        return node->GetIsNull() ? "1" : "0";
    if (kind == "count")
        return std::to_string(node->GetCount());
    if (kind == "time") {
        int y, m, d, h, mi, s, ms;
        DecodeDateTime(node->GetAsDateTime(), y, m, d, h, mi, s, ms);
        char text[32];
        // Milliseconds are left out: 5 March 2024, 07:08:09 gives "20240305070809".
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", y, m, d, h, mi, s);
        return text;
    }
    return "unknown kind " + kind;
}

// Every element we located, outside nested encodings, is one the peer lists too.
void CheckSpans(THxLexemInfo* node, const TPeerFile& file, int64_t base, int& checked) {
    if (node->GetIsNull() && node->Parent() != nullptr)
        return;
    const THxASN1DataType type = node->GetDataType();
    // The root, elements without a header and CHOICE nodes are not looked up, but their children
    // still are. A CHOICE has no tag of its own; the alternative chosen is what stands in the
    // data.
    if (node->Parent() != nullptr && node->GetHeaderSize() > 0 && type != dtChoice) {
        // With base 0, an element at offset 10 with a 2-byte header and 5 content bytes is looked
        // up as {12, 5}.
        EXPECT_TRUE(file.Spans.count({node->GetOffset() + node->GetHeaderSize() - base, node->GetSize()}))
            << file.Name << ": " << node->Name() << " at " << node->GetOffset();
        ++checked;
    }
    // asn1parse does not look inside OCTET and BIT STRINGs.
    if (type == dtOctetString || type == dtBit)
        return;
    auto* complex = dynamic_cast<THxComplexLexemInfo*>(node);
    if (complex == nullptr)
        return;
    if (type == dtChoice) {
        // A negative index means that no alternative was chosen, so there is nothing to descend
        // into.
        if (complex->ChoiceIndex() >= 0)
            CheckSpans(complex->Items(complex->ChoiceIndex()), file, base, checked);
        return;
    }
    // Counted items are walked when there are some; otherwise the node's own members are.
    if (node->GetCount() > 0) {
        for (int32_t i = 0; i < node->GetCount(); ++i)
            CheckSpans(node->GetItem(i), file, base, checked);
        return;
    }
    for (int32_t i = 0; i < complex->ItemCount(); ++i)
        CheckSpans(complex->Items(i), file, base, checked);
}

} // namespace

TEST(HxASN1Peers, FieldsSpansAndRoundTrips) {
    const std::string dir = PeerFolder();
    if (dir.empty())
        GTEST_SKIP() << "TESSALY_PKI_PEERS is not set (CTest runs this with the peer fixture)";
    const std::vector<TPeerFile> files = LoadManifest(dir);
    // Without this minimum an empty or shortened manifest would pass with little or nothing
    // compared.
    ASSERT_GE(files.size(), 26u);
    for (const TPeerFile& file : files) {
        SCOPED_TRACE(file.Name + " as " + file.Template);
        const TBytes der = ReadBytes(dir + "/" + file.Name);
        ASSERT_FALSE(der.empty());
        ASSERT_TRUE(TemplatesByName().count(file.Template));
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(TemplatesByName().at(file.Template), der));
        for (const TPeerField& f : file.Fields) {
            // A path of "-" means the whole file is a parameter structure, so it is decoded from
            // the file's bytes and not from a node.
            if (f.Path == "-") {
                EXPECT_EQ(ParamsText(der, f.Kind), f.Value);
                continue;
            }
            THxLexemInfo* node = nullptr;
            // A path that cannot be followed fails that field alone, and the remaining fields are
            // still compared.
            try {
                node = Walk(asn, f.Path);
            } catch (const Exception& e) {
                ADD_FAILURE() << f.Path << ": " << e.what();
                continue;
            }
            EXPECT_EQ(ValueOf(node, f.Kind), f.Value) << f.Path;
        }
        int checked = 0;
        CheckSpans(asn.RootNode(), file, asn.RootNode()->GetOffset(), checked);
        // Guards against a walk that skipped everything and so reported no mismatch.
        EXPECT_GT(checked, 0);
        // A file the template describes whole comes back byte for byte (the CMS
        // files too, which the peer's DER reader re-sorts); otherwise what is built
        // decodes to the same fields and builds to itself.
        const TBytes built = asn.Build();
        if (file.Complete) {
            EXPECT_EQ(built, der);
        } else {
            THxASN1Compiler again;
            ASSERT_TRUE(again.Parse(TemplatesByName().at(file.Template), built));
            for (const TPeerField& f : file.Fields) {
                // Fields with path "-" read the original bytes, so repeating them would say
                // nothing about the rebuilt ones.
                if (f.Path != "-") {
                    EXPECT_EQ(ValueOf(Walk(again, f.Path), f.Kind), f.Value) << f.Path;
                }
            }
            EXPECT_EQ(again.Build(), built);
        }
    }
}
