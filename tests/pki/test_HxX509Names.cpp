// Attributes, distinguished names and general names.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Asn1TestUtil.h"
#include "TestUtil.h"
#include "pki/HxX509Names.h"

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
// Latin-1, Greek and Cyrillic; bytes that are not UTF-8 stand for themselves.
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
        {"\xff\xfe", dtUTF8String, "\xff\xfe", dtUTF8String, true},
        {"\xff\xfe", dtUTF8String, "\xff\xfd", dtUTF8String, false},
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
