// Extension objects: the factory and the list, every certificate-side class, their
// display texts and their refusals.

#include <gtest/gtest.h>

#include <functional>

#include "Asn1TestUtil.h"
#include "TestUtil.h"
#include "pki/HxCertificateExtension.h"
#include "pki/HxCertificateExtensionCRL.h"
#include "pki/HxCertificateExtensionSCT.h"

using namespace tessaly;
using namespace tessaly::asn1test;

namespace {

// Wraps the encoded identifier in tag 0x06, OBJECT IDENTIFIER. EncodeOId supplies the content
// octets alone, so the tag and length have to come from Tlv.
TBytes Oid(const std::string& dotted) {
    return Tlv(0x06, EncodeOId(dotted));
}

// The tag is the caller's choice, so this builds much more than IA5String: 0x0C UTF8String, 0x1E
// BMPString, 0x18 GeneralizedTime and context tags such as 0x82 pass through it too. The
// characters are copied as they are, so a caller using a two-byte string type has to supply both
// bytes of each character.
TBytes Ia5(uint8_t tag, const std::string& text) {
    return Tlv(tag, TBytes(text.begin(), text.end()));
}

// One Extension: identifier, critical flag when given, value.
TBytes Extension(const std::string& oid, int critical, const TBytes& value) {
    TBytes body = Oid(oid);
    // A negative value leaves the BOOLEAN out, which tests the default of not critical. 0 writes
    // an explicit 00 and any other value from 1 up writes FF, so absent and explicitly false can
    // be told apart in the input.
    if (critical >= 0)
        body = Cat({body, Tlv(0x01, TBytes{static_cast<uint8_t>(critical ? 0xFF : 0)})});
    // The value is already encoded when it arrives, and the OCTET STRING goes around it as a
    // whole.
    return Tlv(0x30, Cat({body, Tlv(0x04, value)}));
}

// Builds an extension through the factory and hands it back as its concrete class. The caller owns
// the raw pointer that comes back and has to wrap it at once, as Decoded does. A class other than
// T is recorded as a test failure and gives null, so callers that dereference the result rely on
// the right class being made.
template <class T> T* Make(const std::string& oid, const TBytes& value) {
    auto extension = CreateExtension(oid, false, value);
    auto* typed = dynamic_cast<T*>(extension.get());
    EXPECT_NE(typed, nullptr) << oid << " made a " << extension->ClassName();
    if (typed == nullptr)
        return nullptr;
    // Ownership is given up only after the cast has succeeded. On the null path above, the smart
    // pointer still holds the object and destroys it.
    extension.release();
    return typed;
}

// The hex form of Make for short literal values, with the result owned from the start. Values
// assembled with Tlv and Cat go to Make directly.
template <class T> std::unique_ptr<T> Decoded(const std::string& oid, const std::string& hex) {
    return std::unique_ptr<T>(Make<T>(oid, H(hex)));
}

} // namespace

// ---- factory and list

TEST(HxCertificateExtensionFactory, EveryIdentifierMapsToItsClass) {
    // The last three rows are identifiers that have no factory row and fall back to the generic
    // class. They have to be counted out when this table is compared with the factory's own, so an
    // added fallback row also changes the subtraction below.
    const std::pair<const char*, const char*> rows[] = {
        {"2.5.29.10", "THxCertBasicConstraintsExtension"},
        {"2.5.29.19", "THxCertBasicConstraintsExtension"},
        {"2.5.29.15", "THxCertKeyUsageExtension"},
        {"2.5.29.37", "THxCertExtendedKeyUsageExtension"},
        {"2.5.29.14", "THxCertSubjectKeyIdExtension"},
        {"2.5.29.35", "THxCertAuthorityKeyIdExtension"},
        {"2.5.29.1", "THxCertAuthorityKeyIdExtension"},
        {"2.5.29.17", "THxCertSubjectAlternativeNameExtension"},
        {"2.5.29.18", "THxCertIssuerAlternativeNameExtension"},
        {"2.5.29.9", "THxCertSubjectDirectoryAttributesExtension"},
        {"2.5.29.32", "THxCertPoliciesExtension"},
        {"2.5.29.33", "THxCertPolicyMappingsExtension"},
        {"2.5.29.31", "THxCertCRLDistributionPointsExtension"},
        {"2.5.29.46", "THxCertFreshestCRLExtension"},
        {"1.3.6.1.5.5.7.1.1", "THxCertAuthorityInfoAccessExtension"},
        {"1.3.6.1.5.5.7.1.11", "THxCertSubjectInfoAccessExtension"},
        {"2.5.29.20", "THxCRLNumberExtension"},
        {"2.5.29.27", "THxCRLDeltaIndicatorExtension"},
        {"2.5.29.28", "THxCRLIssuingDistributionPointExtension"},
        {"2.5.29.21", "THxCRLReasonCodeExtension"},
        {"2.5.29.24", "THxCRLInvalidityDateExtension"},
        {"2.5.29.29", "THxCRLCertificateIssuerExtension"},
        {"1.3.6.1.4.1.11129.2.4.2", "THxCertSignedCertificateTimestampListExtension"},
        {"2.5.29.30", "THxCertNameConstraintsExtension"},
        // Only exact identifiers match: one that merely begins like a row does not.
        {"2.5.29.170", "THxCertificateExtension"},
        {"2.5.29", "THxCertificateExtension"},
        {"1.2.3.4", "THxCertificateExtension"},
    };
    for (const auto& [oid, name] : rows)
        EXPECT_STREQ(ExtensionClassFor(oid).Name, name) << oid;
    // 27 rows here less the 3 fallbacks leaves 24, which has to equal the factory's own count. A
    // class registered in the factory without a row in this table therefore fails here and cannot
    // go untested.
    EXPECT_EQ(ExtensionFactoryRows().size(), std::size(rows) - 3);
    // Each row's maker makes the row's class.
    for (const THxExtensionFactoryRow& row : ExtensionFactoryRows()) {
        // An empty value holds no ASN.1 element at all, so each specialised class has to refuse it
        // while it is being made. The makers are called straight from their rows, which bypasses
        // the identifier lookup. Reaching the line after the call means that a decoder took
        // nothing for valid data.
        try {
            auto made = row.Make(row.OId, false, TBytes());
            ADD_FAILURE() << row.OId << " accepted an empty value";
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seWrongExtensionData) << row.OId;
        }
    }
}

// An unknown identifier is not an error. The object keeps the flag, the identifier and the raw
// value, and shows the value as lower-case hex without separators; an empty value, which the
// specialised classes refuse, gives an empty text here.
TEST(HxCertificateExtensionFactory, GenericExtensionKeepsItsBytes) {
    auto generic = CreateExtension("1.2.3.4", true, H("30 03 01 01 FF"));
    EXPECT_STREQ(generic->ClassName(), "THxCertificateExtension");
    EXPECT_TRUE(generic->Critical());
    EXPECT_EQ(generic->OId().Value(), "1.2.3.4");
    EXPECT_EQ(generic->GetText(), "30030101ff");
    EXPECT_EQ(CreateExtension("1.2.3.4", false, TBytes())->GetText(), "");
}

TEST(HxCertificateExtensionFactory, CloneKeepsTheClassAndAssignDecodesTheSourceBytes) {
    // A generic object with the key-usage identifier stays generic when cloned.
    auto generic =
        THxCertificateExtension::Create<THxCertificateExtension>("2.5.29.15", false, H("03 02 05 A0"));
    auto clone = generic->Clone();
    EXPECT_STREQ(clone->ClassName(), "THxCertificateExtension");
    // A key-usage object assigned from it decodes the source's bytes.
    auto usage = THxCertificateExtension::Create<THxCertKeyUsageExtension>("2.5.29.15", false, H("03 01 00"));
    // The target begins with an empty bit string and takes over 03 02 05 A0. The first content
    // octet says that 5 bits are unused, and A0 is 1010 0000, so bits 0 and 2 are set: digital
    // signature and key encipherment.
    usage->Assign(generic.get());
    EXPECT_TRUE(usage->KeyUsage().Has(kfDigitalSignature));
    EXPECT_TRUE(usage->KeyUsage().Has(kfKeyEncipherment));
    auto usageClone = usage->Clone();
    EXPECT_STREQ(usageClone->ClassName(), "THxCertKeyUsageExtension");
    // Comparing the decoded sets shows that the clone carries the usages themselves and not just
    // the right class name.
    EXPECT_EQ(static_cast<THxCertKeyUsageExtension*>(usageClone.get())->KeyUsage(), usage->KeyUsage());
    // Assigned from basic constraints: the value does not fit, the copy stays.
    auto bc = CreateExtension("2.5.29.19", false, H("30 03 01 01 FF"));
    // A failed Assign is not rolled back. The identifier has become that of basic constraints by
    // the time decoding throws, and the earlier usages are gone, so code that catches this error
    // must not go on using the target as if it still held its former value.
    EXPECT_EQ(CodeOf([&] { usage->Assign(bc.get()); }), seWrongExtensionData);
    EXPECT_EQ(usage->OId().Value(), "2.5.29.19");
    EXPECT_TRUE(usage->KeyUsage().Empty());
    // Null and an object that is no extension are refused with a different code from a value that
    // does not decode, so a caller can tell a wrong argument from wrong data.
    EXPECT_EQ(CodeOf([&] { usage->Assign(nullptr); }), seAssignError);
    THxPolicy notAnExtension;
    EXPECT_EQ(CodeOf([&] { usage->Assign(&notAnExtension); }), seAssignError);
}

TEST(HxExtensions, ParseFindAndStopAtTheFirstBadExtension) {
    // Tag 0x82 is the context tag [2] of a general name, the DNS name.
    const TBytes san1 = Tlv(0x30, Ia5(0x82, "one"));
    const TBytes san2 = Tlv(0x30, Ia5(0x82, "two"));
    // The four extensions cover the flag in its three forms: absent, true, and false written out.
    // Two share the subject alternative name identifier with different names, so that the lookup
    // below has to choose between them.
    const TBytes good =
        Tlv(0x30, Cat({Extension("2.5.29.17", -1, san1), Extension("2.5.29.17", 1, san2),
                       Extension("2.5.29.46", 0, H("30 00")), Extension("1.2.3", -1, H("05 00"))}));
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_EXTENSIONS_DESC, good));
    THxExtensions list;
    // The list is filled from the parsed tree and not from the bytes, so the compiler has to have
    // parsed them against the extensions description first.
    THxASNUtils::ParseExtensions(&list, asn.GetRoot());
    ASSERT_EQ(list.Count(), 4);
    EXPECT_FALSE(list.GetExtension(0)->Critical());
    EXPECT_TRUE(list.GetExtension(1)->Critical());
    // With two extensions of the same class the lookup returns the earlier one. The list keeps the
    // duplicate and does not reject it, so the second is reachable by index alone.
    auto* san = list.FindExtension<THxCertSubjectAlternativeNameExtension>();
    ASSERT_NE(san, nullptr);
    EXPECT_EQ(san, list.GetExtension(0));
    EXPECT_EQ(san->GetText(), "DNSName=one");
    // Exact class: a freshest CRL is not a CRL distribution points extension, and
    // the alternative-name base finds neither name extension.
    EXPECT_EQ(list.FindExtensionByClass(ClassRef<THxCertCRLDistributionPointsExtension>()), nullptr);
    EXPECT_EQ(list.FindExtension<THxCertAlternativeNameExtension>(), nullptr);
    // The same list does hold a freshest CRL, which shows that the null results above come from
    // the exact class match and not from a missing item.
    EXPECT_NE(list.FindExtension<THxCertFreshestCRLExtension>(), nullptr);
    // A copy of the list decodes its own objects of the same classes.
    THxExtensions copy;
    // Assign on the list makes new objects, so the pointers differ while classes and texts agree.
    // Changing an item of the copy leaves the source alone.
    copy.Assign(&list);
    ASSERT_EQ(copy.Count(), 4);
    EXPECT_NE(copy.GetExtension(0), list.GetExtension(0));
    EXPECT_STREQ(copy.GetExtension(2)->ClassName(), "THxCertFreshestCRLExtension");
    EXPECT_EQ(copy.GetExtension(1)->GetText(), "DNSName=two");
    // A null item and an item of a foreign class fail with different codes. The second goes in
    // through the untyped setter, which checks the class at run time because the compiler cannot.
    EXPECT_EQ(CodeOf([&] { copy.SetExtension(0, nullptr); }), seInvalidInputArgs);
    EXPECT_EQ(CodeOf([&] { copy.SetItems(0, std::make_unique<THxPolicy>()); }), seInvalidObjectClass);
    // Setting an occupied index replaces the item there. The former subject alternative name gives
    // way to a generic extension whose text is its single octet.
    copy.SetExtension(0, CreateExtension("1.2.3", false, H("01")));
    EXPECT_EQ(copy.GetExtension(0)->GetText(), "01");

    // The third of five does not decode: two stay, none after it is read.
    const TBytes bad =
        Tlv(0x30, Cat({Extension("2.5.29.17", -1, san1), Extension("2.5.29.14", -1, H("04 01 AA")),
                       Extension("2.5.29.15", -1, H("04 01 00")), Extension("1.2.3", -1, H("05 00")),
                       Extension("2.5.29.19", -1, H("30 00"))}));
    // The outer structure of the bad input is well formed, so the parse succeeds. The trouble is
    // in the third value: 04 01 00 is an OCTET STRING where key usage needs a BIT STRING, and that
    // shows up only when the extension object is made.
    ASSERT_TRUE(asn.Parse(asn1_EXTENSIONS_DESC, bad));
    EXPECT_EQ(CodeOf([&] { list.Parse(asn.GetRoot()); }), seWrongExtensionData);
    // The list held four items before this call. A count of 2 shows that the old items were
    // dropped first and that the two decoded before the error remain, so a list whose Parse threw
    // is a partial result.
    EXPECT_EQ(list.Count(), 2);

    // A certificate without extensions gives an empty list.
    THxASN1Compiler none;
    // Prepare sets up the description without any input, so the root exists but has no extensions
    // below it.
    none.Prepare(asn1_EXTENSIONS_DESC);
    list.Parse(none.GetRoot());
    EXPECT_EQ(list.Count(), 0);
}

// ---- key and constraint extensions

TEST(HxCertificateExtensions, BasicConstraints) {
    struct {
        const char* Oid;
        const char* Hex;
        bool CA;
        bool HasLen;
        // Stays 0 when the length is absent and also when it is negative, so 0 by itself does not
        // mean a constraint of zero. It has to be read together with HasPathLenConstraint and
        // PathLenNegative.
        int32_t Len;
        const char* Text;
    } cases[] = {
        {"2.5.29.19", "30 00", false, false, 0, "Subject Type=End Entity; Path Length Constraint=None"},
        {"2.5.29.19", "30 06 01 01 FF 02 01 00", true, true, 0, "Subject Type=CA; Path Length Constraint=0"},
        {"2.5.29.19", "30 03 01 01 FF", true, false, 0, "Subject Type=CA; Path Length Constraint=None"},
        {"2.5.29.19", "30 04 02 02 00 80", false, true, 128,
         "Subject Type=End Entity; Path Length Constraint=128"},
        {"2.5.29.10", "30 04 03 02 07 80", true, false, 0, "Subject Type=CA; Path Length Constraint=None"},
        {"2.5.29.10", "30 04 03 02 06 40", false, false, 0,
         "Subject Type=End Entity; Path Length Constraint=None"},
        {"2.5.29.10", "30 06 03 01 00 02 01 03", false, true, 3,
         "Subject Type=End Entity; Path Length Constraint=3"},
        // Past the largest 32-bit count: that count, not a wrapped (negative) one.
        {"2.5.29.19", "30 07 01 01 FF 02 02 7F FF", true, true, 32767,
         "Subject Type=CA; Path Length Constraint=32767"},
        {"2.5.29.19", "30 09 01 01 FF 02 04 7F FF FF FF", true, true, INT32_MAX,
         "Subject Type=CA; Path Length Constraint=2147483647"},
        {"2.5.29.19", "30 0A 01 01 FF 02 05 00 80 00 00 00", true, true, INT32_MAX,
         "Subject Type=CA; Path Length Constraint=2147483647"},
        {"2.5.29.19", "30 0D 01 01 FF 02 08 7F FF FF FF FF FF FF FF", true, true, INT32_MAX,
         "Subject Type=CA; Path Length Constraint=2147483647"},
        {"2.5.29.19", "30 0A 01 01 FF 02 05 01 00 00 00 00", true, true, INT32_MAX,
         "Subject Type=CA; Path Length Constraint=2147483647"},
        // Nine octets (2^64) are clamped before any conversion: no error.
        {"2.5.29.19", "30 0E 01 01 FF 02 09 01 00 00 00 00 00 00 00 00", true, true, INT32_MAX,
         "Subject Type=CA; Path Length Constraint=2147483647"},
        // A negative length (FF is -1) is no count at all, not 255.
        {"2.5.29.19", "30 06 01 01 FF 02 01 FF", true, true, 0,
         "Subject Type=CA; Path Length Constraint=Negative"},
        {"2.5.29.19", "30 07 01 01 FF 02 02 80 00", true, true, 0,
         "Subject Type=CA; Path Length Constraint=Negative"},
    };
    for (const auto& c : cases) {
        auto bc = Decoded<THxCertBasicConstraintsExtension>(c.Oid, c.Hex);
        ASSERT_NE(bc, nullptr);
        EXPECT_EQ(bc->CA(), c.CA) << c.Hex;
        // A negative length still counts as present. Code that tests this flag alone would take it
        // for a path length of 0.
        EXPECT_EQ(bc->HasPathLenConstraint(), c.HasLen) << c.Hex;
        EXPECT_EQ(bc->PathLenConstraint(), c.Len) << c.Hex;
        // The table has no column for the negative flag; the expected value is taken from whether
        // the expected text contains the word Negative.
        EXPECT_EQ(bc->PathLenNegative(), std::string(c.Text).find("Negative") != std::string::npos) << c.Hex;
        EXPECT_EQ(bc->GetText(), c.Text);
    }
    // 04 00 is a complete element, but an OCTET STRING and not the SEQUENCE the structure calls
    // for.
    EXPECT_EQ(CodeOf([] { CreateExtension("2.5.29.19", false, H("04 00")); }), seWrongExtensionData);
}

// Bits of a BIT STRING are numbered from the top of the first content octet after the unused-bit
// count. In 03 03 07 00 80 the first octet is 00 and the top bit of the second is bit 8, Decipher
// Only, so the decoder has to look beyond one octet.
TEST(HxCertificateExtensions, KeyUsage) {
    struct {
        const char* Hex;
        const char* Text;
    } cases[] = {
        {"03 02 05 A0", "Digital Signature, Key Encipherment"},
        {"03 03 07 00 80", "Decipher Only"},
        {"03 03 07 80 80", "Digital Signature, Decipher Only"},
        {"03 01 00", ""},
        // Bytes after the structure are ignored.
        {"03 02 05 A0 00 00", "Digital Signature, Key Encipherment"},
        {"03 03 00 FF 80",
         "Digital Signature, Non-Repudiation, Key Encipherment, Data Encipherment, Key Agreement, "
         "Certificate Signing, CRL Signing, Encipher Only, Decipher Only"},
    };
    for (const auto& c : cases) {
        auto ku = Decoded<THxCertKeyUsageExtension>("2.5.29.15", c.Hex);
        ASSERT_NE(ku, nullptr);
        EXPECT_EQ(ku->GetText(), c.Text) << c.Hex;
    }
    // 06 is 0000 0110, which sets bits 5 and 6: certificate signing and CRL signing. The count of
    // 2 rules out a stray neighbour.
    auto ku = Decoded<THxCertKeyUsageExtension>("2.5.29.15", "03 02 01 06");
    EXPECT_TRUE(ku->KeyUsage().Has(kfKeyCertSign));
    EXPECT_TRUE(ku->KeyUsage().Has(kfCRLSign));
    EXPECT_EQ(ku->KeyUsage().Count(), 2u);
}

TEST(HxCertificateExtensions, ExtendedKeyUsageKeyIdentifiers) {
    // Three identifiers: client authentication, one that has no known name, and the single octet
    // 2A. That octet is 42, which is 1 times 40 plus 2, and gives the two-part identifier 1.2.
    auto eku = Decoded<THxCertExtendedKeyUsageExtension>(
        "2.5.29.37", "30 12 06 08 2B 06 01 05 05 07 03 02 06 03 2A 03 04 06 01 2A");
    ASSERT_EQ(eku->Usages().Count(), 3);
    EXPECT_EQ(eku->Usages().GetOId(0)->Value(), "1.3.6.1.5.5.7.3.2");
    EXPECT_EQ(eku->Usages().GetOId(1)->Value(), "1.2.3.4");
    // The comparison starts at the first separator, so it does not depend on the display name of
    // the first purpose. Without a known name, the dotted form stands both as the name and in the
    // brackets.
    EXPECT_EQ(eku->GetText().substr(eku->GetText().find(", ")), ", 1.2.3.4 (1.2.3.4), 1.2 (1.2)");

    // The same purpose twice stays twice.
    eku = Decoded<THxCertExtendedKeyUsageExtension>("2.5.29.37", "30 0A 06 03 2A 03 04 06 03 2A 03 04");
    ASSERT_EQ(eku->Usages().Count(), 2);
    EXPECT_EQ(eku->GetText(), "1.2.3.4 (1.2.3.4), 1.2.3.4 (1.2.3.4)");

    // Key identifiers print in lower-case hex while serial numbers print in upper case. Code that
    // compares either as text has to keep to the matching case.
    EXPECT_EQ(Decoded<THxCertSubjectKeyIdExtension>("2.5.29.14", "04 03 AB CD EF")->GetText(), "abcdef");
    // The serial number is the content of the integer octet by octet. The leading 00, which only
    // keeps the value positive, is not stripped.
    EXPECT_EQ(Decoded<THxCertAuthorityKeyIdExtension>("2.5.29.35", "30 04 82 02 00 FF")->CertSerialNumber(),
              "00FF");

    auto aki = Decoded<THxCertAuthorityKeyIdExtension>("2.5.29.35", "30 04 80 02 01 02");
    // With neither issuer nor serial number present the text ends after the key identifier,
    // without a trailing separator.
    EXPECT_EQ(aki->GetText(), "KeyID=0102");
    EXPECT_EQ(aki->CertSerialNumber(), "");
    // Issuer and serial (content 00 8F kept whole).
    aki = Decoded<THxCertAuthorityKeyIdExtension>("2.5.29.35",
                                                  "30 0F A1 09 86 07 68 74 74 70 3A 2F 2F 82 02 00 8F");
    EXPECT_EQ(aki->KeyIdentifier(), "");
    EXPECT_EQ(aki->CertSerialNumber(), "008F");
    ASSERT_EQ(aki->CertIssuer().Count(), 1);
    EXPECT_EQ(aki->CertIssuer().GetName(0)->Kind(), "URL");
    // The key identifier label is printed even though the field is absent, so the text begins with
    // an empty KeyID in front of the issuer.
    EXPECT_EQ(aki->GetText(),
              "KeyID=; \r\nCertificate Issuer: \r\nURL=http://; \r\nCertificate SerialNumber=008F");
    // The older form: bare directory names, of no kind.
    const TBytes cnA = H("30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61");
    // Here the issuer tag A1 holds a distinguished name directly, where the newer extension holds
    // a list of tagged general names. Both identifiers make the same class, so the decoder has to
    // tell the two layouts apart.
    auto old = std::unique_ptr<THxCertAuthorityKeyIdExtension>(Make<THxCertAuthorityKeyIdExtension>(
        "2.5.29.1", Tlv(0x30, Cat({Tlv(0x80, H("AA")), Tlv(0xA1, cnA), Tlv(0x82, H("05"))}))));
    ASSERT_EQ(old->CertIssuer().Count(), 1);
    // The bare name carries no general-name tag, hence the empty kind. In the text it stands as
    // CN=a without the label that a tagged directory name would get.
    EXPECT_EQ(old->CertIssuer().GetName(0)->Kind(), "");
    EXPECT_EQ(old->CertIssuer().GetName(0)->Value(), "CN=a");
    EXPECT_EQ(old->CertIssuer().GetName(0)->DirectoryName().GetText(), "CN=a");
    EXPECT_EQ(old->GetText(), "KeyID=aa; \r\nCertificate Issuer: \r\nCN=a; \r\nCertificate SerialNumber=05");
}

// ---- policies

TEST(HxCertificateExtensions, PoliciesAndMappings) {
    // A CPS qualifier: its identifier followed directly by an IA5String, with no further structure
    // around the address.
    const TBytes cps = Tlv(0x30, Cat({Oid("1.3.6.1.5.5.7.2.1"), Ia5(0x16, "http://cps")}));
    const TBytes noticeText = Tlv(0x30, Cat({Oid("1.3.6.1.5.5.7.2.2"), Tlv(0x30, Ia5(0x0C, "Hello"))}));
    // A user notice with both parts: a reference made of an organisation and a list holding notice
    // number 1, then an explicit text as BMPString. The length 4 given to the string is needed
    // because its first byte is zero, and without it the text would come out empty.
    const TBytes noticeRef =
        Tlv(0x30, Cat({Oid("1.3.6.1.5.5.7.2.2"),
                       Tlv(0x30, Cat({Tlv(0x30, Cat({Ia5(0x16, "Org"), Tlv(0x30, H("02 01 01"))})),
                                      Ia5(0x1E, std::string("\0H\0i", 4))}))}));
    const TBytes p1 = Tlv(0x30, Oid("1.2.3.4"));
    const TBytes p2 = Tlv(0x30, Cat({Oid("2.5.29.32.0"), Tlv(0x30, Cat({cps, noticeText, noticeRef}))}));
    auto policies = std::unique_ptr<THxCertPoliciesExtension>(
        Make<THxCertPoliciesExtension>("2.5.29.32", Tlv(0x30, Cat({p1, p2}))));
    ASSERT_EQ(policies->Policies().Count(), 2);
    // Points at an object that the policies extension owns, so it is valid only while that
    // extension lives and its list is unchanged.
    const THxPolicy* second = policies->Policies().GetPolicy(1);
    EXPECT_EQ(policies->Policies().GetPolicy(0)->Qualifiers.size(), 0u);
    ASSERT_EQ(second->Qualifiers.size(), 3u);
    EXPECT_EQ(second->Qualifiers[0].CPSuri, "http://cps");
    // A notice without a reference leaves the organisation empty, and the text further down then
    // omits its label.
    EXPECT_EQ(second->Qualifiers[1].Organization, "");
    EXPECT_EQ(second->Qualifiers[1].ExplicitText, "Hello");
    EXPECT_EQ(second->Qualifiers[2].Organization, "Org");
    EXPECT_EQ(second->Qualifiers[2].ExplicitText, "Hi");
    // The display names are looked up here and not spelled out, so the expected text follows the
    // name table when an entry there is reworded.
    const std::string any = THxOId("2.5.29.32.0").GetDisplayName();
    const std::string cpsName = THxOId("1.3.6.1.5.5.7.2.1").GetDisplayName();
    const std::string unName = THxOId("1.3.6.1.5.5.7.2.2").GetDisplayName();
    // Policies are numbered from 1 and qualifiers as policy and position, so [2,3] is the third
    // qualifier of the second policy. The notice number is left out of the text.
    EXPECT_EQ(policies->GetText(),
              "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3.4; \r\n"
              "[2]Certificate Policy: \r\nPolicy Identifier=" +
                  any + "; \r\n[2,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=" + cpsName +
                  "; Qualifier: http://cps; \r\n[2,2]Policy Qualifier Info: \r\n"
                  "Policy Qualifier Id=" +
                  unName +
                  "; Qualifier: Explicit Text=Hello; \r\n"
                  "[2,3]Policy Qualifier Info: \r\nPolicy Qualifier Id=" +
                  unName + "; Qualifier: Organization=Org; Explicit Text=Hi");
    // A clone of a policy is independent.
    auto copy = second->Clone();
    // Clone returns the base type, so a cast is needed to reach the qualifiers. Writing through it
    // would show up in the source if the two shared their qualifier storage.
    static_cast<THxPolicy*>(copy.get())->Qualifiers[0].CPSuri = "x";
    EXPECT_EQ(second->Qualifiers[0].CPSuri, "http://cps");

    // Another qualifier kind, and a CPS qualifier holding a user notice, are refused.
    const TBytes other =
        Tlv(0x30, Cat({Oid("1.2.3.4"), Tlv(0x30, Tlv(0x30, Cat({Oid("1.2.3"), Ia5(0x16, "x")})))}));
    // A qualifier identifier that is neither of the two known ones makes the whole extension fail;
    // it is not skipped.
    EXPECT_EQ(CodeOf([&] { CreateExtension("2.5.29.32", false, Tlv(0x30, other)); }), seWrongExtensionData);
    const TBytes cpsNotice =
        Tlv(0x30, Cat({Oid("1.2.3.4"),
                       Tlv(0x30, Tlv(0x30, Cat({Oid("1.3.6.1.5.5.7.2.1"), Tlv(0x30, Ia5(0x0C, "x"))})))}));
    // The identifier decides which form the qualifier must have. A user notice under the CPS
    // identifier is well-formed ASN.1 but does not fit, and is refused.
    EXPECT_EQ(CodeOf([&] { CreateExtension("2.5.29.32", false, Tlv(0x30, cpsNotice)); }),
              seWrongExtensionData);
    EXPECT_EQ(Decoded<THxCertPoliciesExtension>("2.5.29.32", "30 00")->GetText(), "");

    // Each mapping is a pair in a fixed order, issuer policy first and subject policy second. The
    // text labels the two by position, so swapping them would swap their meaning.
    auto mappings = std::unique_ptr<THxCertPolicyMappingsExtension>(Make<THxCertPolicyMappingsExtension>(
        "2.5.29.33", Tlv(0x30, Cat({Tlv(0x30, Cat({Oid("1.2.3"), Oid("1.2.4")})),
                                    Tlv(0x30, Cat({Oid("2.5.29.32.0"), Oid("1.2.5")}))}))));
    ASSERT_EQ(mappings->PolicyMappings().Count(), 2);
    EXPECT_EQ(mappings->GetText(), "Issuer Domain Policy=1.2.3, Subject Domain Policy=1.2.4; \r\n"
                                   "Issuer Domain Policy=" +
                                       any + ", Subject Domain Policy=1.2.5");
    THxPolicyList list;
    EXPECT_EQ(CodeOf([&] { list.SetPolicy(0, nullptr); }), seInvalidInputArgs);
}

// ---- names

TEST(HxCertificateExtensions, AlternativeNamesAndDirectoryAttributes) {
    const TBytes names =
        Tlv(0x30, Cat({Ia5(0x82, "a.example"), Ia5(0x82, "b.example"), Ia5(0x81, "me@example")}));
    auto san = std::unique_ptr<THxCertSubjectAlternativeNameExtension>(
        Make<THxCertSubjectAlternativeNameExtension>("2.5.29.17", names));
    ASSERT_EQ(san->GeneralNames().Count(), 3);
    EXPECT_EQ(san->GeneralNames().GetName(2)->Kind(), "Rfc822Name");
    EXPECT_EQ(san->GetText(), "DNSName=a.example; DNSName=b.example; Rfc822Name=me@example");
    // The issuer class gets the same bytes and has to print the same text, since the two
    // extensions differ in identifier and class but not in content.
    auto ian = std::unique_ptr<THxCertIssuerAlternativeNameExtension>(
        Make<THxCertIssuerAlternativeNameExtension>("2.5.29.18", names));
    EXPECT_EQ(ian->GetText(), san->GetText());
    // Each clone reports its own class even though the content is alike, which matters because the
    // list looks extensions up by exact class.
    EXPECT_STREQ(ian->Clone()->ClassName(), "THxCertIssuerAlternativeNameExtension");
    EXPECT_STREQ(san->Clone()->ClassName(), "THxCertSubjectAlternativeNameExtension");
    EXPECT_EQ(Decoded<THxCertSubjectAlternativeNameExtension>("2.5.29.17", "30 00")->GetText(), "");

    // Two attributes, the first with two values.
    const TBytes attrs =
        Tlv(0x30, Cat({Tlv(0x30, Cat({Oid("2.5.4.3"), Tlv(0x31, Cat({Ia5(0x0C, "x"), Ia5(0x13, "y")}))})),
                       Tlv(0x30, Cat({Oid("1.2.3.4"), Tlv(0x31, Ia5(0x18, "19710101000000Z"))}))}));
    auto sda = std::unique_ptr<THxCertSubjectDirectoryAttributesExtension>(
        Make<THxCertSubjectDirectoryAttributesExtension>("2.5.29.9", attrs));
    ASSERT_EQ(sda->Attributes().Count(), 2);
    EXPECT_EQ(sda->Attributes().GetAttribute(0)->GetCount(), 2);
    const std::string cn = THxOId("2.5.4.3").GetDisplayName();
    // The 10 added to the name length covers the colon, space, both values with their separator,
    // and the semicolon, space and line break that end the attribute.
    EXPECT_EQ(sda->GetText().substr(0, cn.size() + 10), cn + ": x, y; \r\n");
    // Only the identifier and its colon are compared, so the test does not fix how the time value
    // after it is written.
    EXPECT_EQ(sda->GetText().substr(cn.size() + 10, 9), "1.2.3.4: ");
    // A value that does not read as its type shows its octets instead of failing
    // the whole text.
    auto badTime = std::unique_ptr<THxCertSubjectDirectoryAttributesExtension>(
        Make<THxCertSubjectDirectoryAttributesExtension>(
            "2.5.29.9",
            Tlv(0x30, Tlv(0x30, Cat({Oid("1.2.3.4"), Tlv(0x31, Ia5(0x18, "197 0101120000Z"))})))));
    // The space inside the year makes the time unreadable, so its 15 characters appear as hex: 31
    // 39 37 20 for the first four, and 5a for the final Z.
    EXPECT_EQ(badTime->GetText(), "1.2.3.4: 31393720303130313132303030305a");
}

TEST(HxCertificateExtensions, NameConstraintsKeepKindsMasksAndDirectoryNames) {
    const TBytes cnA = H("30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61");
    // permitted: DNS .example.com, IP 10.0.0.0/8 (min 0 written out, max 4);
    // excluded: e-mail example.org, directory CN=a.
    const TBytes permitted = Tlv(
        0xA0,
        Cat({Tlv(0x30, Ia5(0x82, ".example.com")),
             Tlv(0x30, Cat({Tlv(0x87, H("0A000000 FF000000")), Tlv(0x80, H("00")), Tlv(0x81, H("04"))}))}));
    // A directory name sits inside tag A4 with its own SEQUENCE kept, because a name is a choice
    // type and has to be tagged explicitly. The e-mail name under 0x81 replaces the string tag
    // instead.
    const TBytes excluded = Tlv(0xA1, Cat({Tlv(0x30, Ia5(0x81, "example.org")), Tlv(0x30, Tlv(0xA4, cnA))}));
    auto nc = std::unique_ptr<THxCertNameConstraintsExtension>(
        Make<THxCertNameConstraintsExtension>("2.5.29.30", Tlv(0x30, Cat({permitted, excluded}))));
    ASSERT_EQ(nc->PermittedSubtrees().Count(), 2);
    ASSERT_EQ(nc->ExcludedSubtrees().Count(), 2);
    const THxGeneralSubtree* ip = nc->PermittedSubtrees().GetSubtree(1);
    EXPECT_EQ(ip->Base().Kind(), "IPAddress");
    EXPECT_EQ(ip->Base().Value(), "0a 00 00 00 ff 00 00 00");
    EXPECT_EQ(ip->Minimum(), 0);
    EXPECT_TRUE(ip->HasMaximum());
    EXPECT_EQ(ip->Maximum(), 4);
    // A missing maximum means no upper bound, which differs from a maximum of 0, so HasMaximum has
    // to be asked before Maximum is used.
    EXPECT_FALSE(nc->PermittedSubtrees().GetSubtree(0)->HasMaximum());
    EXPECT_EQ(nc->ExcludedSubtrees().GetSubtree(0)->Base().Kind(), "Rfc822Name");
    const THxGeneralName& dir = nc->ExcludedSubtrees().GetSubtree(1)->Base();
    EXPECT_EQ(dir.Kind(), "DirectoryName");
    EXPECT_EQ(dir.DirectoryName().GetText(), "CN=a");
    // A minimum of 0 is left out of the text even when it was encoded, while the maximum appears
    // when present. The two groups are joined by a separator and each has its own heading.
    EXPECT_EQ(nc->GetText(),
              "Permitted: \r\nDNSName=.example.com; \r\nIPAddress=0a 00 00 00 ff 00 00 00; Maximum=4; "
              "\r\nExcluded: \r\nRfc822Name=example.org; \r\nDirectory Address: CN=a");
    // Both subtree groups are optional, so an empty SEQUENCE decodes and prints nothing, not even
    // the headings.
    EXPECT_EQ(Decoded<THxCertNameConstraintsExtension>("2.5.29.30", "30 00")->GetText(), "");
    // 31 is the tag of a SET, so the value is refused although it is just as empty as the one
    // accepted above.
    EXPECT_EQ(CodeOf([] { CreateExtension("2.5.29.30", false, H("31 00")); }), seWrongExtensionData);
}
