// Attributes, distinguished names and general names.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "Asn1TestUtil.h"
#include "TestUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxCertificateChain.h"
#include "pki/HxInstance.h"
#include "pki/HxX509Names.h"
#include "runtime/RtlUnicode.h"

using namespace tessaly;
using namespace tessaly::testutil;
using namespace tessaly::asn1test;

namespace {

std::string HexString(const TBytes& b) {
    return ToHex(b.data(), b.size());
}

std::unique_ptr<THxRelativeDistinguishedName>
Rdn(std::initializer_list<std::pair<const char*, const char*>> cns) {
    auto rdn = std::make_unique<THxRelativeDistinguishedName>();
    for (const auto& [oid, value] : cns)
        rdn->Add(oid, value, dtUTF8String);
    return rdn;
}

} // namespace

TEST(HxASN1Attribute, EncodeAndValueEquality) {
    EXPECT_EQ(HexString(THxASN1Attribute("2.5.4.3", "AB", dtPrintableString).Encode()), "0603550403130241"
                                                                                        "42");
    EXPECT_EQ(HexString(THxASN1Attribute("2.5.4.3", "abc", dtPrintableString).Data()), "616263");
    THxASN1Attribute printable("2.5.4.3", "Test", dtPrintableString), utf8("2.5.4.3", "Test", dtUTF8String),
        other("2.5.4.10", "Test", dtPrintableString);
    EXPECT_FALSE(printable.IsValueEqual(&utf8));
    EXPECT_TRUE(printable.IsValueEqual(&other));
    EXPECT_EQ(utf8.GetValueAsString(), "Test");
}

// Prepared values (what name constraints compare): case, outer and repeated inner
// white space and the string type do not count; letters outside ASCII fold in
// Latin-1, Greek and Cyrillic; in a string type of escapes (GeneralString) bytes that
// are not UTF-8 stand for themselves.
TEST(HxASN1Attribute, PreparedValueEquality) {
    struct TRow {
        const char* A;
        THxASN1DataType TypeA;
        const char* B;
        THxASN1DataType TypeB;
        bool Equal;
    };
    const TRow rows[] = {
        {"Evil Corp", dtPrintableString, "EVIL CORP", dtPrintableString, true},
        {"Evil Corp", dtPrintableString, "Evil Corp", dtUTF8String, true},
        {"Evil Corp", dtPrintableString, " Evil  Corp ", dtPrintableString, true},
        {"Evil Corp", dtPrintableString, "Evil\tCorp", dtIA5String, true},
        {"Evil Corp", dtPrintableString, "EvilCorp", dtPrintableString, false},
        {"Evil Corp", dtPrintableString, "Evil Corps", dtPrintableString, false},
        {"\xc3\x89VIL", dtUTF8String, "\xc3\xa9vil", dtUTF8String, true},
        {"\xce\x91\xce\x92", dtUTF8String, "\xce\xb1\xce\xb2", dtUTF8String, true},
        {"\xd0\x81\xd0\x96", dtUTF8String, "\xd1\x91\xd0\xb6", dtUTF8String, true},
        {"\xc3\x89vil", dtUTF8String, "Evil", dtUTF8String, false},
        {"\xff\xfe", dtGeneralString, "\xff\xfe", dtGeneralString, true},
        {"\xff\xfe", dtGeneralString, "\xff\xfd", dtGeneralString, false},
        {"", dtPrintableString, "  ", dtUTF8String, true},
    };
    for (const TRow& row : rows) {
        THxASN1Attribute a("2.5.4.10", TBytes(row.A, row.A + strlen(row.A)), row.TypeA);
        THxASN1Attribute b("2.5.4.10", TBytes(row.B, row.B + strlen(row.B)), row.TypeB);
        EXPECT_EQ(a.IsValuePreparedEqual(&b), row.Equal) << row.A << " / " << row.B;
        EXPECT_EQ(b.IsValuePreparedEqual(&a), row.Equal) << row.B << " / " << row.A;
    }
    // A TeletexString is read as Latin-1; a BMPString as UTF-16.
    THxASN1Attribute teletex("2.5.4.10", TBytes{0xC9, 'V', 'I', 'L'}, dtTeletexString);
    THxASN1Attribute utf8("2.5.4.10", TBytes{0xC3, 0xA9, 'v', 'i', 'l'}, dtUTF8String);
    THxASN1Attribute bmp("2.5.4.10", TBytes{0x00, 0xE9, 0x00, 'V', 0x00, 'i', 0x00, 'L'}, dtBMPString);
    EXPECT_TRUE(teletex.IsValuePreparedEqual(&utf8));
    EXPECT_TRUE(bmp.IsValuePreparedEqual(&utf8));
    // Values of no string type compare exactly, and never equal a string.
    THxASN1Attribute octets("2.5.4.10", TBytes{'a'}, dtOctetString),
        upper("2.5.4.10", TBytes{'A'}, dtOctetString);
    THxASN1Attribute text("2.5.4.10", TBytes{'a'}, dtUTF8String);
    EXPECT_TRUE(octets.IsValuePreparedEqual(&octets));
    EXPECT_FALSE(octets.IsValuePreparedEqual(&upper));
    EXPECT_FALSE(octets.IsValuePreparedEqual(&text));
    // Issuer chaining keeps the exact comparison.
    THxASN1Attribute printable("2.5.4.10", "Evil Corp", dtPrintableString);
    THxASN1Attribute utf8Name("2.5.4.10", "Evil Corp", dtUTF8String);
    EXPECT_FALSE(printable.IsValueEqual(&utf8Name));
    EXPECT_TRUE(printable.IsValuePreparedEqual(&utf8Name));
}

// RFC 4518's mapping: format characters and variation selectors go, every Unicode
// space is a space, case folds over the whole of Unicode (full folding: ß is ss) and
// compatibility forms decompose (fullwidth, mathematical and circled letters,
// ligatures, precomposed letters, Hangul syllables).
TEST(HxASN1Attribute, PreparedValueMapsUnicode) {
    struct TRow {
        const char* A;
        const char* B;
        bool Equal;
    };
    const TRow rows[] = {
        {"Evil Corp", "Ev\u00adil Corp", true},      // soft hyphen
        {"Evil Corp", "Evil\u2003Corp", true},       // em space
        {"Evil Corp", "Evil\u3000Corp", true},       // ideographic space
        {"Evil Corp", "Evil \u200bCorp", true},      // zero-width space
        {"Evil Corp", "Evil\u200bCorp", false},      // ... is no space
        {"Evil Corp", "Evil\u2028Corp\u0085", true}, // line separator, NEL
        {"Evil Corp", "\ufeffEvil\ufe0f C\u034forp\ufffc", true},
        {"Evil Corp", "Evil\x7f\u1806 Corp\u200e", true},
        {"Evil Corp", "\uff25\uff56\uff49\uff4c\u3000\uff23\uff4f\uff52\uff50", true},
        {"Evil Corp", "\U0001d404\U0001d42f\U0001d422\U0001d425 Corp", true}, // mathematical bold
        {"Evil Corp", "Evil-Corp", false},
        {"Evil Corp", "Evil\u2010Corp", false},
        {"\u0100BOLS", "\u0101bols", true}, // Latin Extended-A
        {"\u0141\u00d3D\u0179", "\u0142\u00f3d\u017a", true},
        {"\u0540\u0531\u0545", "\u0570\u0561\u0575", true},             // Armenian
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", true}, // final sigma
        {"\u03bf\u03b4\u03bf\u03c3", "\u03bf\u03b4\u03bf\u03c2", true},
        {"Stra\u00dfe", "STRASSE", true},
        {"\u1e9e", "ss", true},
        {"Stra\u00dfe", "Strase", false},
        {"\U00010400", "\U00010428", true}, // Deseret, beyond the BMP
        {"\u13a0", "\uab70", true},         // Cherokee folds to its capitals
        {"\u1c90", "\u10d0", true},         // Georgian
        {"\u212a", "k", true},              // Kelvin sign
        {"\u0130", "i\u0307", true},
        {"\u0130", "i", false},
        {"\ufb01ne", "FINE", true}, // ligature
        {"\u2460", "1", true},      // circled digit
        {"\u00e9", "e\u0301", true},
        {"\u00c9", "E\u0301", true},
        {"\u00e9", "e", false},
        {"\ud55c", "\u1112\u1161\u11ab", true}, // a Hangul syllable and its jamo
        {"\ud55c", "\u1112\u1161", false},
    };
    for (const TRow& row : rows) {
        THxASN1Attribute a("2.5.4.10", TBytes(row.A, row.A + strlen(row.A)), dtUTF8String);
        THxASN1Attribute b("2.5.4.10", TBytes(row.B, row.B + strlen(row.B)), dtUTF8String);
        EXPECT_EQ(a.IsValuePreparedEqual(&b), row.Equal) << HexText(row.A) << " / " << HexText(row.B);
        EXPECT_EQ(b.IsValuePreparedEqual(&a), row.Equal) << HexText(row.B) << " / " << HexText(row.A);
    }
    // Capitals and their small letters in blocks the old folding left out, and in those
    // it had: each pair prepares alike, in UTF-8 and as a UniversalString.
    struct TBlock {
        char32_t First;
        char32_t Last;
        char32_t Step;
        int32_t Delta;
    };
    const TBlock blocks[] = {{0x100, 0x12E, 2, 1},    {0x531, 0x556, 1, 0x30},   {0x391, 0x3A1, 1, 0x20},
                             {0x400, 0x40F, 1, 0x50}, {0x410, 0x42F, 1, 0x20},   {0x10400, 0x10427, 1, 0x28},
                             {0xFF21, 0xFF3A, 1, 0},  {0x2C00, 0x2C2F, 1, 0x30}, {0x1E00, 0x1E94, 2, 1}};
    int pairs = 0;
    for (const TBlock& block : blocks)
        for (char32_t c = block.First; c <= block.Last; c += block.Step) {
            const char32_t small = block.Delta != 0 ? c + block.Delta : c - 0xFF21 + 'a';
            std::string upper, lower;
            AppendUtf8(upper, c);
            AppendUtf8(lower, small);
            THxASN1Attribute a("2.5.4.3", TBytes(upper.begin(), upper.end()), dtUTF8String);
            THxASN1Attribute b("2.5.4.3", TBytes(lower.begin(), lower.end()), dtUTF8String);
            THxASN1Attribute wide("2.5.4.3", TBytes{0, uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)},
                                  dtUniversalString);
            EXPECT_TRUE(a.IsValuePreparedEqual(&b)) << std::hex << uint32_t(c);
            EXPECT_TRUE(wide.IsValuePreparedEqual(&b)) << std::hex << uint32_t(c);
            ++pairs;
        }
    EXPECT_GT(pairs, 300);
}

// A BMPString of odd length or with a lone surrogate, a UniversalString of a length
// not a multiple of four or holding no code point, and a restricted string holding an
// octet outside its type's set (the UTF-8 of "École" in a PrintableString must not
// read as the UTF8String "École") are malformed: they match nothing, themselves
// included, and mark the name that holds them.
TEST(HxASN1Attribute, MalformedStringsMatchNothing) {
    const std::pair<TBytes, THxASN1DataType> malformed[] = {
        {{0x00, 'E', 0x00}, dtBMPString},
        {{0x00, 'E', 0xD8, 0x00}, dtBMPString},
        {{0xD8, 0x00, 0x00, 'E'}, dtBMPString},
        {{0x00, 'E', 0xDC, 0x00}, dtBMPString},
        {{0x00, 0x00, 0x00, 'E', 0x00}, dtUniversalString},
        {{0x00, 0x11, 0x00, 0x00}, dtUniversalString},
        {{0x00, 0x00, 0xD8, 0x00}, dtUniversalString},
        {{0xC3, 0x89, 'c', 'o', 'l', 'e'}, dtPrintableString},
        {{'L', 0xE9, 'a', 'f'}, dtPrintableString},
        {{'L', '!', 'f'}, dtPrintableString},
        {{'L', 0x00, 'f'}, dtPrintableString},
        {{0xC3, 0x89, 'c', 'o', 'l', 'e'}, dtIA5String},
        {{'L', 0x80}, dtIA5String},
        {{'1', '2', 'a'}, dtNumericString},
        {{'1', '-', '2'}, dtNumericString},
        {{'L', 0x01, 'f'}, dtVisibleString},
        {{'L', 0x7F}, dtVisibleString},
        {{'L', 0xE9}, dtVisibleString},
        // A UTF8String that is not UTF-8: cut short, an overlong space (two and three
        // octets), a surrogate, past U+10FFFF, a stray continuation octet, octets no
        // UTF-8 holds.
        {{'l', 'e', 'a', 'f', 0xC3}, dtUTF8String},
        {{'E', 'v', 'i', 'l', 0xC0, 0xA0, 'C', 'o', 'r', 'p'}, dtUTF8String},
        {{'E', 'v', 'i', 'l', 0xE0, 0x80, 0xA0, 'C', 'o', 'r', 'p'}, dtUTF8String},
        {{'L', 0xED, 0xA0, 0x80}, dtUTF8String},
        {{'L', 0xF4, 0x90, 0x80, 0x80}, dtUTF8String},
        {{'L', 0xE2, 0x82, 'f'}, dtUTF8String},
        {{'L', 0x80, 'f'}, dtUTF8String},
        {{'L', 0xFE, 0xFF}, dtUTF8String},
    };
    for (const auto& [data, type] : malformed) {
        THxASN1Attribute value("2.5.4.3", data, type);
        std::string text;
        EXPECT_TRUE(value.IsMalformedText()) << HexString(data);
        EXPECT_FALSE(value.PreparedValueText(text)) << HexString(data);
        EXPECT_FALSE(value.IsValuePreparedEqual(&value)) << HexString(data);
        THxDistinguishedName name;
        name.Add("2.5.4.10", "Good Corp", dtPrintableString);
        EXPECT_FALSE(name.HasMalformedText());
        auto rdn = std::make_unique<THxRelativeDistinguishedName>();
        rdn->Add(std::make_unique<THxASN1Attribute>("2.5.4.3", data, type));
        name.Add(std::move(rdn));
        EXPECT_TRUE(name.HasMalformedText()) << HexString(data);
    }
    // A surrogate pair is one code point; an empty value is well formed.
    const char* deseret = "\U00010428";
    THxASN1Attribute utf8("2.5.4.3", TBytes(deseret, deseret + strlen(deseret)), dtUTF8String);
    THxASN1Attribute pair("2.5.4.3", TBytes{0xD8, 0x01, 0xDC, 0x00}, dtBMPString);
    THxASN1Attribute universal("2.5.4.3", TBytes{0x00, 0x01, 0x04, 0x00}, dtUniversalString);
    EXPECT_FALSE(pair.IsMalformedText());
    EXPECT_TRUE(pair.IsValuePreparedEqual(&utf8));
    EXPECT_TRUE(universal.IsValuePreparedEqual(&utf8));
    EXPECT_FALSE(THxASN1Attribute("2.5.4.3", TBytes{}, dtBMPString).IsMalformedText());
    EXPECT_FALSE(THxASN1Attribute("2.5.4.3", TBytes{0x00, 'E', 0x00}, dtOctetString).IsMalformedText());
    // Each restricted type's whole set is well formed (PrintableString with the ASCII
    // that deployed certificates put there), a TeletexString reads as Latin-1, and
    // UTF-8 holds every code point up to U+10FFFF outside the surrogates.
    const char* ecole = "\xC3\x89"
                        "cole";
    const THxASN1Attribute utf8Ecole("2.5.4.10", TBytes(ecole, ecole + strlen(ecole)), dtUTF8String);
    const std::tuple<std::string, THxASN1DataType, const char*> wellFormed[] = {
        {"Aa Zz 09 '()+,-./:=?", dtPrintableString, "aa zz 09 '()+,-./:=?"},
        {"*.leaf & co_1@x", dtPrintableString, "*.leaf & co_1@x"},
        {"0123 456789", dtNumericString, "0123 456789"},
        {"Mail\x01~!", dtIA5String, "mail~!"},
        {" !~Leaf", dtVisibleString, "!~leaf"},
        {"\xC9"
         "cole",
         dtTeletexString,
         "e\xCC\x81"
         "cole"},
        {"L\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", dtUTF8String,
         "l\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [data, type, prepared] : wellFormed) {
        THxASN1Attribute value("2.5.4.10", TBytes(data.begin(), data.end()), type);
        std::string text;
        EXPECT_FALSE(value.IsMalformedText()) << data;
        EXPECT_TRUE(value.PreparedValueText(text)) << data;
        EXPECT_EQ(text, prepared) << data;
        EXPECT_TRUE(value.IsValuePreparedEqual(&value)) << data;
    }
    EXPECT_TRUE(THxASN1Attribute("2.5.4.10", TBytes{0xC9, 'c', 'o', 'l', 'e'}, dtTeletexString)
                    .IsValuePreparedEqual(&utf8Ecole));
    EXPECT_FALSE(THxASN1Attribute("2.5.4.10", TBytes(ecole, ecole + strlen(ecole)), dtPrintableString)
                     .IsValuePreparedEqual(&utf8Ecole));
}

// Leaves under a CA that excludes O=Evil Corp and four names in other scripts, and
// under one that permits only O=Good Corp and O=École (some with UTF8Strings that are
// not UTF-8), beside `openssl verify`'s verdict on the
// same chains (tests/vectors/pki/names/make_name_vectors.py made the files and
// recorded it). openssl folds ASCII case and ASCII spaces only, so it lets through the
// Unicode writings of an excluded name; rows where we differ say why. Every row goes
// through the name-constraint check, two through the whole chain's validation.
TEST(HxNameConstraintVectors, DirectoryNamesBesideOpensslVerify) {
    const auto load = [](const std::string& file) {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->ImportFromFile(VectorFile("pki", "names/" + file).string());
        return certificate;
    };
    const auto root = load("root.pem");
    std::map<std::string, std::shared_ptr<THxCertificate>> cas{{"exclude.pem", load("exclude.pem")},
                                                               {"permit.pem", load("permit.pem")}};
    std::ifstream in(VectorFile("pki", "names/manifest.txt"));
    std::string line;
    int rows = 0, differ = 0, chains = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        ASSERT_EQ(fields.size(), 6u) << line;
        SCOPED_TRACE(fields[0] + ": openssl " + fields[4]);
        const bool opensslAccepts = fields[2] == "1", weAccept = fields[3] == "1";
        ASSERT_EQ(cas.count(fields[1]), 1u);
        const auto leaf = load("leaf_" + fields[0] + ".pem");
        const auto* constraints =
            cas[fields[1]]->GetExtensions()->FindExtension<THxCertNameConstraintsExtension>();
        ASSERT_NE(constraints, nullptr);
        EXPECT_EQ(THxCertificateChain::NameConstraintsAllow(*constraints, *leaf, true), weAccept);
        // The whole chain for a few rows (the signature checks cost more than the rest).
        if (fields[0] == "evil_soft_hyphen" || fields[0] == "good_cn_bmp_odd_length" ||
            fields[0] == "ecole_printable_utf8" || fields[0] == "evil_utf8_overlong_space") {
            THxCertificateStatusSet status;
            THxCertificateChain::VerifyChain(THxObtainCRLEvent(), {leaf, cas[fields[1]], root}, status);
            EXPECT_EQ(status, THxCertificateStatusSet{csNameConstraintViolation});
            ++chains;
        }
        if (opensslAccepts != weAccept) {
            EXPECT_NE(fields[5], "-");
            ++differ;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 42);
    EXPECT_EQ(differ, 16);
    EXPECT_EQ(chains, 4);
}

TEST(HxASN1Attribute, UnknownTagSurvivesARoundTrip) {
    // A value of universal tag 0D, and one under a context tag.
    for (const char* value : {"0d020102", "a503020109"}) {
        TBytes der = FromHex("0603550403");
        const TBytes v = FromHex(value);
        der.insert(der.end(), v.begin(), v.end());
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(asn1_ATTR_AND_VALUE_DESC, der));
        auto attribute = AttributeFromNode("2.5.4.3", asn.GetValueByName("AttrValue"));
        EXPECT_EQ(attribute->Encode(), der) << value;
        THxPKCS7Attribute pkcs7;
        pkcs7.SetAttrType(THxOId("2.5.4.3"));
        pkcs7.AddValue(std::move(attribute));
        THxPKCS7Attribute back;
        THxASN1Compiler parsed;
        ASSERT_TRUE(parsed.Parse(asn1_ATTRIBUTE_DESC, pkcs7.Encode()));
        back.Parse(parsed.GetRoot());
        ASSERT_EQ(back.GetCount(), 1);
        EXPECT_EQ(back.Encode(), pkcs7.Encode());
        EXPECT_EQ(back.GetValue(0)->EncodedValue(), v);
    }
}

TEST(HxDistinguishedName, TextLookupAndRoundTrip) {
    THxDistinguishedName name;
    name.Add("2.5.4.6", "US", dtPrintableString);
    name.Add("2.5.4.10", "Example", dtUTF8String);
    name.Add("2.5.4.3", "Host", dtUTF8String);
    EXPECT_EQ(name.GetText(), "C=US; O=Example; CN=Host");
    for (const char* key : {"cn", "CN", "2.5.4.3"})
        EXPECT_EQ(name.IndexOfOId(key), 2) << key;
    EXPECT_EQ(name.GetValueByOId("o"), "Example");
    try {
        name.GetValueByOId("OU");
        ADD_FAILURE();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seDistinguishedNameNotFound);
        EXPECT_NE(std::string(e.what()).find("OU"), std::string::npos);
    }
    EXPECT_THROW(name.GetValue(name.GetAttrCount()), Exception);
    const TBytes der = name.Encode();
    THxDistinguishedName back;
    back.Decode(der, 0, static_cast<int32_t>(der.size()));
    EXPECT_TRUE(back.IsEqual(&name));
    EXPECT_EQ(back.Encode(), der);
    THxDistinguishedName empty;
    EXPECT_EQ(HexString(empty.Encode()), "3000");
    EXPECT_EQ(empty.IndexOfOId("CN"), -1);
    EXPECT_TRUE(empty.IsEqual(&empty));
    EXPECT_FALSE(empty.IsEqual(nullptr));
}

TEST(HxDistinguishedName, DecodeOfOtherBytesRaisesAndEmpties) {
    THxDistinguishedName name;
    name.Add("2.5.4.3", "Host", dtUTF8String);
    const TBytes notAName = FromHex("020105");
    EXPECT_EQ(CodeOf([&] { name.Decode(notAName, 0, 3); }), seWrongDataFormat);
    EXPECT_EQ(name.GetCount(), 0);
}

TEST(HxRelativeDistinguishedName, EqualityIsOneToOneAndSymmetric) {
    auto aa = Rdn({{"2.5.4.3", "a"}, {"2.5.4.3", "a"}});
    auto ab = Rdn({{"2.5.4.3", "a"}, {"2.5.4.3", "b"}});
    auto ba = Rdn({{"2.5.4.3", "b"}, {"2.5.4.3", "a"}});
    EXPECT_FALSE(aa->IsEqual(ab.get()));
    EXPECT_FALSE(ab->IsEqual(aa.get()));
    EXPECT_TRUE(ab->IsEqual(ba.get()));
    EXPECT_TRUE(ba->IsEqual(ab.get()));
    // Case and string type count.
    auto upper = Rdn({{"2.5.4.3", "A"}, {"2.5.4.3", "b"}});
    EXPECT_FALSE(ab->IsEqual(upper.get()));
    THxDistinguishedName one, two;
    one.Add("2.5.4.6", "US", dtPrintableString);
    one.Add("2.5.4.3", "Test", dtPrintableString);
    two.Add("2.5.4.6", "US", dtPrintableString);
    two.Add("2.5.4.3", "Test", dtUTF8String);
    EXPECT_FALSE(one.IsEqual(&two));
    // RDN order counts.
    THxDistinguishedName three;
    three.Add("2.5.4.3", "Test", dtPrintableString);
    three.Add("2.5.4.6", "US", dtPrintableString);
    EXPECT_FALSE(one.IsEqual(&three));
}

// Small RDNs are matched pair by pair, large ones by their sorted keys: both give the
// same answers. Each case is checked as written and with twenty more attributes
// (the same in both) around it.
TEST(HxRelativeDistinguishedName, LargeRDNsMatchAsSmallOnes) {
    struct TValue {
        const char* OId;
        TBytes Data;
        THxASN1DataType Type;
    };
    const auto text = [](const char* oid, const char* value, THxASN1DataType type = dtUTF8String) {
        return TValue{oid, TBytes(value, value + std::strlen(value)), type};
    };
    struct TCase {
        std::vector<TValue> A, B;
        bool Equal, PreparedEqual;
    };
    const TCase cases[] = {
        {{text("2.5.4.3", "a"), text("2.5.4.3", "b")},
         {text("2.5.4.3", "b"), text("2.5.4.3", "a")},
         true,
         true},
        {{text("2.5.4.3", "a"), text("2.5.4.3", "a")},
         {text("2.5.4.3", "a"), text("2.5.4.3", "b")},
         false,
         false},
        {{text("2.5.4.3", "a"), text("2.5.4.3", "b"), text("2.5.4.3", "b")},
         {text("2.5.4.3", "a"), text("2.5.4.3", "a"), text("2.5.4.3", "b")},
         false,
         false},
        // The identifier counts; the string type and case count only unprepared.
        {{text("2.5.4.3", "a")}, {text("2.5.4.10", "a")}, false, false},
        {{text("2.5.4.3", "Test", dtPrintableString)}, {text("2.5.4.3", "test")}, false, true},
        {{text("2.5.4.3", "Test  Corp")}, {text("2.5.4.3", " test corp ")}, false, true},
        // A malformed string matches nothing prepared, not even itself.
        {{TValue{"2.5.4.3", {'L', 0xC3}, dtUTF8String}},
         {TValue{"2.5.4.3", {'L', 0xC3}, dtUTF8String}},
         true,
         false},
        // Octets that are no string are compared as octets.
        {{TValue{"2.5.4.3", {0x01, 0x00, 0x02}, dtOctetString}},
         {TValue{"2.5.4.3", {0x01, 0x00, 0x02}, dtOctetString}},
         true,
         true},
        {{TValue{"2.5.4.3", {0x01, 0x00, 0x02}, dtOctetString}},
         {TValue{"2.5.4.3", {0x01, 0x00, 0x03}, dtOctetString}},
         false,
         false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        for (const int padding : {0, 20}) {
            THxRelativeDistinguishedName a, b;
            for (int p = 0; p < padding; ++p)
                a.Add("2.5.4.11", "unit " + std::to_string(p), dtUTF8String);
            for (const TValue& v : cases[i].A)
                a.Add(std::make_unique<THxASN1Attribute>(v.OId, v.Data, v.Type));
            for (const TValue& v : cases[i].B)
                b.Add(std::make_unique<THxASN1Attribute>(v.OId, v.Data, v.Type));
            for (int p = padding - 1; p >= 0; --p)
                b.Add("2.5.4.11", "unit " + std::to_string(p), dtUTF8String);
            EXPECT_EQ(a.IsEqual(&b), cases[i].Equal) << "case " << i << ", padding " << padding;
            EXPECT_EQ(b.IsEqual(&a), cases[i].Equal) << "case " << i << ", padding " << padding;
            EXPECT_EQ(a.IsPreparedEqual(&b), cases[i].PreparedEqual)
                << "case " << i << ", padding " << padding;
            EXPECT_EQ(b.IsPreparedEqual(&a), cases[i].PreparedEqual)
                << "case " << i << ", padding " << padding;
        }
}

// A peer can write one RDN of thousands of attributes into an issuer name and the same
// ones in reverse order into a subject (a certificate message holds 9,000): matched
// pair by pair that was 40,000,000 comparisons for each comparison of the two names (a
// second of a release build's CPU per handshake, past its time-out), sorted it is a
// few milliseconds. The bound, on processor time, is loose.
TEST(HxRelativeDistinguishedName, ThousandsOfAttributesCostNoSquare) {
    constexpr int Count = 10000;
    THxRelativeDistinguishedName forward, backward, other;
    for (int i = 0; i < Count; ++i) {
        forward.Add("2.5.4.3", std::to_string(i), dtUTF8String);
        backward.Add("2.5.4.3", std::to_string(Count - 1 - i), dtUTF8String);
        other.Add("2.5.4.3", std::to_string(i == 0 ? Count : Count - 1 - i), dtUTF8String);
    }
    const std::clock_t start = std::clock();
    EXPECT_TRUE(forward.IsEqual(&backward));
    EXPECT_TRUE(forward.IsPreparedEqual(&backward));
    EXPECT_FALSE(forward.IsEqual(&other));
    EXPECT_FALSE(forward.IsPreparedEqual(&other));
    EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 5.0);
}

TEST(HxGeneralNames, KindsValuesAndComparison) {
    // SAN: DNS x, URI x, IP 10.0.0.1, other name 1.2.3.4 = UTF8 "xyz", directory CN=a.
    TBytes der = FromHex("820178"
                         "860178"
                         "87040a000001"
                         "a00c06032a0304a0050c0378797a"
                         "a40e300c310a300806035504030c0161");
    der.insert(der.begin(), {0x30, static_cast<uint8_t>(der.size())});
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, der));
    THxGeneralNames names;
    names.Parse(asn.GetValueByName("GeneralNames"));
    ASSERT_EQ(names.Count(), 5);
    EXPECT_EQ(names.GetName(0)->GetText(), "DNSName=x");
    EXPECT_EQ(names.GetName(1)->Kind(), "URL");
    EXPECT_EQ(names.GetName(2)->Value(), "0a 00 00 01");
    EXPECT_EQ(names.GetName(3)->GetText(), "OtherName: 1.2.3.4=xyz");
    EXPECT_EQ(names.GetName(4)->GetText(), "Directory Address: CN=a");
    // DNS "x" is not URI "x"; kinds decide first.
    EXPECT_FALSE(names.GetName(0)->IsEqual(names.GetName(1)));
    THxGeneralName upper;
    upper.SetKind("DNSName");
    upper.SetValue("X");
    EXPECT_TRUE(names.GetName(0)->IsEqual(&upper));
    EXPECT_EQ(names.FindByKind("dnsname"), names.GetName(0));
    THxDistinguishedName cnA, empty;
    cnA.Add("2.5.4.3", "a", dtUTF8String);
    EXPECT_TRUE(names.HasName(&cnA));
    // An empty name matches no name of another kind.
    THxGeneralNames noDirectory;
    noDirectory.Add(upper.Clone());
    EXPECT_FALSE(noDirectory.HasName(&empty));
    EXPECT_FALSE(noDirectory.HasName(nullptr));
}

TEST(HxASN1Attribute, BooleanValueIsHeldAsDer) {
    // A TRUE written as 0A reads as TRUE and encodes as FF, so it decodes to itself.
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_ATTR_AND_VALUE_DESC, FromHex("060355040301010a")));
    auto attribute = AttributeFromNode("2.5.4.3", asn.GetValueByName("AttrValue"));
    EXPECT_EQ(HexString(attribute->Encode()), "060355040301"
                                              "01ff");
}
