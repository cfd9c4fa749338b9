// Distribution points, information access, revocation-list extensions and signed
// certificate timestamps.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "Asn1TestUtil.h"
#include "TestUtil.h"
#include "pki/HxCertificateExtension.h"
#include "pki/HxCertificateExtensionCRL.h"
#include "pki/HxCertificateExtensionSCT.h"

using namespace tessaly;
using namespace tessaly::asn1test;

namespace {

// The text bytes go out unchanged under the given tag. The tests use it for context-tagged names
// as well as for times, 0x17 for UTCTime and 0x18 for GeneralizedTime.
TBytes Str(uint8_t tag, const std::string& text) {
    return Tlv(tag, TBytes(text.begin(), text.end()));
}

// Makes the extension through the factory and checks that it came out as T. On a mismatch it
// records a failure and returns null while the original object is still owned and gets destroyed;
// on success, ownership moves to the typed pointer.
template <class T> std::unique_ptr<T> Decoded(const std::string& oid, const TBytes& value) {
    auto extension = CreateExtension(oid, false, value);
    auto* typed = dynamic_cast<T*>(extension.get());
    EXPECT_NE(typed, nullptr) << oid << " made a " << extension->ClassName();
    if (typed == nullptr)
        return nullptr;
    extension.release();
    return std::unique_ptr<T>(typed);
}

// One version-1 SCT: log id of 32 bytes `log`, the time, extensions and signature.
TBytes Sct(uint8_t log, int64_t ms, const TBytes& extensions, uint8_t hash, uint8_t sig,
           const TBytes& signature) {
    // The leading 0 is the version octet, and the text shows it as v1. The fixed fields add up to
    // 47 octets: 1 version, 32 log id, 8 time, 2 extension length, 2 algorithm codes and 2
    // signature length. Extensions and signature come on top, so a two-octet signature without
    // extensions makes 49.
    TBytes out{0};
    out.insert(out.end(), 32, log);
    // Writes the time with its most significant octet first, as the format requires: i = 7 shifts
    // by 56 bits and i = 0 by none. The cast to unsigned keeps the shift free of sign extension.
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(ms) >> (8 * i)));
    // The length is written even when there are no extensions, because the algorithm codes that
    // follow are found by skipping this many octets.
    out.push_back(static_cast<uint8_t>(extensions.size() >> 8));
    out.push_back(static_cast<uint8_t>(extensions.size()));
    out.insert(out.end(), extensions.begin(), extensions.end());
    out.push_back(hash);
    out.push_back(sig);
    out.push_back(static_cast<uint8_t>(signature.size() >> 8));
    out.push_back(static_cast<uint8_t>(signature.size()));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// A two-octet length, high octet first: 300 becomes 01 2C. Sizes above 65535 lose their upper
// bits, so the callers have to stay below that.
TBytes U16(size_t n) {
    return TBytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// The extension value: an OCTET STRING around the list, each SCT in its slot.
TBytes SctList(std::initializer_list<TBytes> scts) {
    TBytes body;
    // Each SCT gets its own length in front. The reader depends on it to find where the next one
    // starts.
    for (const TBytes& s : scts)
        body = Cat({body, U16(s.size()), s});
    // There are two lengths around the body: the list length of two octets inside, and the ASN.1
    // length of the OCTET STRING outside. They have to agree, and the refusal tests break exactly
    // such relations.
    return Tlv(0x04, Cat({U16(body.size()), body}));
}

const char* const SctOid = "1.3.6.1.4.1.11129.2.4.2";

} // namespace

// ---- distribution points

TEST(HxCRLDistributionPoints, ReasonsNamesAndTexts) {
    struct {
        // The content of the BIT STRING without its tag and length. The first octet counts the
        // unused bits, and the flags follow from the top bit down, so 01 60 is 0110 0000 and sets
        // bits 1 and 2.
        const char* Bits;
        const char* Text;
    } cases[] = {
        {"01 60", "Key Compromise, CA Compromise"},
        {"07 00 80", "AA Compromise"},
        {"07 80", ""},
        {"00", ""},
        {"00 7F 80 FF",
         "Key Compromise, CA Compromise, Affiliation Changed, Superseded, Cessation Of Operation, "
         "Certificate Hold, Privilege Withdrawn, AA Compromise"},
    };
    // Bit 0 is unused in the reason flags, so 07 80 sets a bit and still yields no reason. Bits
    // past 8 are ignored as well: in 00 7F 80 FF the last octet adds nothing. A lone 00 is an
    // empty bit string and gives the empty set.
    for (const auto& c : cases) {
        // A point with only its reasons.
        const TBytes value = Tlv(0x30, Tlv(0x30, Tlv(0x81, H(c.Bits))));
        auto dp = Decoded<THxCertCRLDistributionPointsExtension>("2.5.29.31", value);
        ASSERT_EQ(dp->DistributionPoints().Count(), 1);
        EXPECT_EQ(THxCRLDistributionPoint::ReasonsToText(dp->DistributionPoints().GetPoint(0)->Reasons()),
                  c.Text);
        // The heading ends in a line break and the next part brings its own separator, so a
        // semicolon opens the line after the heading. With an empty set the heading stands alone.
        EXPECT_EQ(dp->GetText(), std::string("[1]CRL Distribution Point \r\n") +
                                     (*c.Text ? std::string("; \r\nCRL Reasons=") + c.Text : ""));
    }
    THxCRLReasons all;
    // The set is built by hand because its last two members, Remove From CRL and Unspecified, have
    // no flag bit and cannot come from a decoded point. The loop relies on the enumeration running
    // without gaps between these two ends.
    for (int r = crKeyCompromise; r <= crUnspecified; ++r)
        all.Include(static_cast<THxCRLReason>(r));
    EXPECT_EQ(THxCRLDistributionPoint::ReasonsToText(all),
              "Key Compromise, CA Compromise, Affiliation Changed, Superseded, Cessation Of Operation, "
              "Certificate Hold, Privilege Withdrawn, AA Compromise, Remove From CRL, Unspecified");

    // Full name with reasons; a relative name; a point with only a CRL issuer; an
    // empty point.
    const TBytes full =
        Tlv(0x30, Cat({Tlv(0xA0, Tlv(0xA0, Str(0x86, "http://crl"))), Tlv(0x81, H("01 60"))}));
    // Tag A1 inside the point name selects the relative form and replaces the SET tag, so a single
    // attribute pair follows directly: common name with the value b.
    const TBytes relative = Tlv(0x30, Tlv(0xA0, Tlv(0xA1, H("30 08 06 03 55 04 03 0C 01 62"))));
    const TBytes issuer = Tlv(0x30, Tlv(0xA2, Str(0x82, "ca.example")));
    // All fields of a point are optional, so an empty SEQUENCE is still a point and keeps its
    // number in the text.
    const TBytes empty = Tlv(0x30, TBytes());
    auto dp = Decoded<THxCertCRLDistributionPointsExtension>("2.5.29.31",
                                                             Tlv(0x30, Cat({full, relative, issuer, empty})));
    ASSERT_EQ(dp->DistributionPoints().Count(), 4);
    const THxCRLDistributionPoint* rel = dp->DistributionPoints().GetPoint(1);
    ASSERT_EQ(rel->DistributionPoint().Count(), 1);
    // The relative name is kept as one entry in the same list as full names, under a kind of its
    // own. A caller has to check that kind before taking the value for a complete name, since it
    // is only the last step below the issuer.
    EXPECT_EQ(rel->DistributionPoint().GetName(0)->Kind(), "Relative Name");
    EXPECT_EQ(rel->DistributionPoint().GetName(0)->Value(), THxOId("2.5.4.3").GetDisplayName() + "=b");
    // The fields appear in the order name, reasons, issuer, and an absent one leaves out its
    // label. The third point has neither name nor reasons, which puts the separator directly after
    // its heading.
    EXPECT_EQ(dp->GetText(),
              "[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http://crl; \r\n"
              "CRL Reasons=Key Compromise, CA Compromise; \r\n"
              "[2]CRL Distribution Point \r\nDistribution Point Name: \r\nRelative Name: " +
                  rel->DistributionPoint().GetName(0)->Value() +
                  "; \r\n[3]CRL Distribution Point \r\n; \r\nCRL Issuer: \r\nDNSName=ca.example"
                  "; \r\n[4]CRL Distribution Point \r\n");
    // A freshest CRL reads and prints alike and keeps its class when cloned.
    auto freshest = Decoded<THxCertFreshestCRLExtension>("2.5.29.46", dp->Value());
    // It is decoded from the raw value of the first extension, so equal texts mean equal reading
    // of the same bytes.
    EXPECT_EQ(freshest->GetText(), dp->GetText());
    EXPECT_STREQ(freshest->Clone()->ClassName(), "THxCertFreshestCRLExtension");
    // Assign gives the target points of its own.
    auto other = Decoded<THxCertCRLDistributionPointsExtension>("2.5.29.31", H("30 00"));
    EXPECT_EQ(other->GetText(), "");
    // The target starts without points and ends up with four. The differing addresses show that
    // the points were copied, so destroying either extension leaves the other usable.
    other->Assign(dp.get());
    ASSERT_EQ(other->DistributionPoints().Count(), 4);
    EXPECT_NE(other->DistributionPoints().GetPoint(0), dp->DistributionPoints().GetPoint(0));
    THxCRLDistributionPointList list;
    EXPECT_EQ(CodeOf([&] { list.SetPoint(0, nullptr); }), seInvalidInputArgs);
}

// The two classes share one structure and differ in the heading, so the same value goes through
// both and the second text is derived from the first.
TEST(HxInfoAccess, AuthorityAndSubjectTexts) {
    const TBytes ocsp =
        Tlv(0x30, Cat({Tlv(0x06, EncodeOId("1.3.6.1.5.5.7.48.1")), Str(0x86, "http://ocsp")}));
    const TBytes other = Tlv(0x30, Cat({Tlv(0x06, EncodeOId("1.2.3.4")), Str(0x82, "x")}));
    const TBytes value = Tlv(0x30, Cat({ocsp, other}));
    auto aia = Decoded<THxCertAuthorityInfoAccessExtension>("1.3.6.1.5.5.7.1.1", value);
    ASSERT_EQ(aia->AccessDescriptions().Count(), 2);
    // The method prints as its name with the dotted form in brackets; for one without a known
    // name, the dotted form stands in both places.
    EXPECT_EQ(aia->GetText(),
              "[1]Authority Info Access \r\nAccess Method=On-line Certificate Status Protocol "
              "(1.3.6.1.5.5.7.48.1); \r\nAlternative Name: URL=http://ocsp; \r\n"
              "[2]Authority Info Access \r\nAccess Method=1.2.3.4 (1.2.3.4); \r\n"
              "Alternative Name: DNSName=x");
    auto sia = Decoded<THxCertSubjectInfoAccessExtension>("1.3.6.1.5.5.7.1.11", value);
    std::string expected = aia->GetText();
    // Replaces the 14 characters of the heading word by word until none is left. It comes to an
    // end because the replacement does not contain the text being searched for.
    for (size_t at; (at = expected.find("Authority Info")) != std::string::npos;)
        expected.replace(at, 14, "Subject Info");
    EXPECT_EQ(sia->GetText(), expected);
    EXPECT_EQ(Decoded<THxCertSubjectInfoAccessExtension>("1.3.6.1.5.5.7.1.11", H("30 00"))->GetText(), "");
    // A clone of an access description is independent.
    auto copy = aia->AccessDescriptions().GetInfoAccess(0)->Clone();
    // Overwrites the clone with the second description, identifier and location alike. The first
    // description in the extension has to keep its OCSP method.
    static_cast<THxInfoAccess*>(copy.get())->Assign(aia->AccessDescriptions().GetInfoAccess(1));
    EXPECT_EQ(aia->AccessDescriptions().GetInfoAccess(0)->AccessMethod().Value(), "1.3.6.1.5.5.7.48.1");
    EXPECT_STREQ(aia->Clone()->ClassName(), "THxCertAuthorityInfoAccessExtension");
}

// ---- revocation lists and entries

TEST(HxCRLExtensions, NumbersReasonsDatesAndIssuers) {
    struct {
        // CRL numbers show the content octets of the INTEGER as upper-case hex, with leading zeros
        // kept. FF stays FF and is not turned into -1, and 00 FF keeps both octets, so two
        // encodings of equal length and content are what compares equal.
        const char* Hex;
        const char* Number;
    } numbers[] = {{"02 01 00", "00"}, {"02 01 FF", "FF"}, {"02 02 01 2C", "012C"}, {"02 02 00 FF", "00FF"}};
    for (const auto& n : numbers) {
        EXPECT_EQ(Decoded<THxCRLNumberExtension>("2.5.29.20", H(n.Hex))->GetText(),
                  std::string("CRL Number: ") + n.Number);
        // The delta indicator takes the same inputs through its own accessor, which returns the
        // number without the label that the text puts in front.
        EXPECT_EQ(Decoded<THxCRLDeltaIndicatorExtension>("2.5.29.27", H(n.Hex))->BaseCRLNumber(), n.Number);
    }
    EXPECT_EQ(Decoded<THxCRLDeltaIndicatorExtension>("2.5.29.27", H("02 01 05"))->GetText(),
              "Base CRL Number: 05");

    struct {
        // An ENUMERATED value whose code is not the bit number used in the reason flags above: AA
        // compromise is code 10 here but bit 8 there. The two decoders must therefore not share
        // one mapping.
        const char* Hex;
        THxCRLReason Reason;
        const char* Name;
    } reasons[] = {
        {"0A 01 00", crUnspecified, "Unspecified"},
        {"0A 01 07", crUnspecified, "Unspecified"},
        {"0A 01 0B", crUnspecified, "Unspecified"},
        {"0A 01 FF", crUnspecified, "Unspecified"},
        {"0A 01 01", crKeyCompromise, "Key Compromise"},
        {"0A 01 06", crCertificateHold, "Certificate Hold"},
        {"0A 01 08", crRemoveFromCRL, "Remove From CRL"},
        {"0A 01 09", crPrivilegeWithdrawn, "Privilege Withdrawn"},
        {"0A 01 0A", crAACompromise, "AA Compromise"},
    };
    // Codes without a meaning do not fail. 7 is unassigned, 0B lies past the end and FF is
    // negative; each reads as Unspecified, the same result as the real code 0.
    for (const auto& r : reasons) {
        auto code = Decoded<THxCRLReasonCodeExtension>("2.5.29.21", H(r.Hex));
        EXPECT_EQ(code->Reason(), r.Reason) << r.Hex;
        EXPECT_EQ(code->GetText(), std::string("CRL Reason: ") + r.Name);
    }
    // Nine octets starting with 01 make 2 to the power of 64, too large for a 64-bit integer. This
    // is a conversion error and carries a different code from a value with the wrong structure, so
    // a caller that catches just the latter would let it through.
    EXPECT_EQ(CodeOf([] { CreateExtension("2.5.29.21", false, H("0A 09 01 00 00 00 00 00 00 00 00")); }),
              seCannotConvert);

    // The same instant as UTCTime and GeneralizedTime; midnight prints the date alone.
    auto utc = Decoded<THxCRLInvalidityDateExtension>("2.5.29.24", Str(0x17, "240305130509Z"));
    auto gen = Decoded<THxCRLInvalidityDateExtension>("2.5.29.24", Str(0x18, "20240305130509Z"));
    // The two-digit year 24 has to be read as 2024 for the two values to be equal. The tag tells
    // the decoder how many year digits to expect.
    EXPECT_EQ(utc->InvalidityDate(), gen->InvalidityDate());
    EXPECT_EQ(utc->GetText(), "Invalidity Date: 2024-03-05 13:05:09");
    EXPECT_EQ(Decoded<THxCRLInvalidityDateExtension>("2.5.29.24", Str(0x18, "20240305000000Z"))->GetText(),
              "Invalidity Date: 2024-03-05");

    // An empty list of names is accepted, and the heading is printed even so, unlike the
    // alternative name extensions, whose text would be empty.
    EXPECT_EQ(Decoded<THxCRLCertificateIssuerExtension>("2.5.29.29", H("30 00"))->GetText(),
              "Certificate Issuer: \r\n");
    auto issuer = Decoded<THxCRLCertificateIssuerExtension>(
        "2.5.29.29",
        Tlv(0x30, Cat({Str(0x82, "a"), Tlv(0xA4, H("30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61"))})));
    // Several names share one line, separated by a semicolon, and the directory name has its own
    // label.
    EXPECT_EQ(issuer->GetText(), "Certificate Issuer: \r\nDNSName=a; Directory Address: CN=a");
}

TEST(HxCRLExtensions, IssuingDistributionPoint) {
    // An empty SEQUENCE means that the defaults hold: no name, no reasons and the four flags
    // false. The flags are printed even when false, whereas the name and the reasons appear only
    // when there is something to show.
    auto empty = Decoded<THxCRLIssuingDistributionPointExtension>("2.5.29.28", H("30 00"));
    EXPECT_EQ(empty->DistributionPoint().Count(), 0);
    EXPECT_TRUE(empty->OnlySomeReasons().Empty());
    EXPECT_EQ(empty->GetText(), "Issuing CRL Distribution Point \r\nOnly Contains User Certs=False; \r\n"
                                "Only Contains CA Certs=False; \r\nIndirect CRL=False; \r\n"
                                "Only Contains Attribute Certs=False");
    // Every field: a full name, user certs only, some reasons, indirect.
    const TBytes value = Tlv(0x30, Cat({Tlv(0xA0, Tlv(0xA0, Str(0x86, "http://crl"))), H("81 01 FF"),
                                        H("83 02 05 60"), H("84 01 FF")}));
    // The fields are told apart by context tag: 81 user certificates, 83 reasons, 84 indirect. In
    // 83 02 05 60 five bits are unused and 60 sets bits 1 and 2, the same two reasons as in the
    // distribution point test.
    auto idp = Decoded<THxCRLIssuingDistributionPointExtension>("2.5.29.28", value);
    EXPECT_TRUE(idp->OnlyContainsUserCerts());
    EXPECT_FALSE(idp->OnlyContainsCACerts());
    EXPECT_TRUE(idp->IndirectCRL());
    EXPECT_FALSE(idp->OnlyContainsAttributeCerts());
    // The name is followed by a bare line break, while the other fields end in a semicolon before
    // theirs.
    EXPECT_EQ(idp->GetText(),
              "Issuing CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http://crl\r\n"
              "Only Contains User Certs=True; \r\nOnly Contains CA Certs=False; \r\n"
              "Only Some Reasons=Key Compromise, CA Compromise; \r\nIndirect CRL=True; \r\n"
              "Only Contains Attribute Certs=False");
    const TBytes relative = Tlv(
        0x30, Cat({Tlv(0xA0, Tlv(0xA1, H("30 08 06 03 55 04 03 0C 01 62"))), H("82 01 FF"), H("85 01 FF")}));
    // This input sets the two flags the earlier one left out, tag 82 for CA certificates and 85
    // for attribute certificates. Both are reported as given, so a caller that needs them to
    // exclude each other has to check for itself.
    idp = Decoded<THxCRLIssuingDistributionPointExtension>("2.5.29.28", relative);
    ASSERT_EQ(idp->DistributionPoint().Count(), 1);
    EXPECT_EQ(idp->DistributionPoint().GetName(0)->Kind(), "Relative Name");
    EXPECT_TRUE(idp->OnlyContainsCACerts());
    EXPECT_TRUE(idp->OnlyContainsAttributeCerts());
}

// ---- signed certificate timestamps

TEST(HxSignedCertificateTimestamps, MinimalListsAndAlgorithms) {
    // The 53-byte list: one SCT with no extensions and a two-byte signature.
    const TBytes sct = Sct(0x11, 0, TBytes(), 4, 3, H("AB CD"));
    ASSERT_EQ(sct.size(), 49u);
    const TBytes value = SctList({sct});
    // The SCT of 49 octets gains 2 for its slot length, 2 for the list length and 2 for the OCTET
    // STRING header, which makes 55.
    ASSERT_EQ(value.size(), 55u);
    auto ext = Decoded<THxCertSignedCertificateTimestampListExtension>(SctOid, value);
    ASSERT_EQ(ext->SignedCertificateTimestamps().Count(), 1);
    const THxSignedCertificateTimestamp* t = ext->SignedCertificateTimestamps().GetTimestamp(0);
    EXPECT_EQ(t->Version(), 0);
    EXPECT_EQ(t->LogId(), TBytes(32, 0x11));
    // The algorithms are single codes and not ASN.1 identifiers: 4 stands for SHA-256 and 3 for
    // elliptic curve.
    EXPECT_EQ(t->HashAlgorithm(), haSHA2_256);
    EXPECT_EQ(t->SignatureAlgorithm(), aaEC);
    EXPECT_EQ(t->Signature(), H("AB CD"));
    const std::string lines = t->GetText();
    EXPECT_EQ(lines.substr(0, 4), "v1\r\n");
    // The time is printed in the local zone, so the test checks the version at the start and the
    // algorithm lines at the end but leaves out the time between them.
    EXPECT_NE(lines.find("\r\nSHA256\r\nEC\r\nabcd\r\n"), std::string::npos);
    // The list adds a line break after each entry, the last included, so the whole text is not
    // simply the entry texts joined.
    EXPECT_EQ(ext->GetText(), lines + "\r\n");

    // The 48-octet SCT (one-octet signature); two in a list, an extension skipped,
    // and the algorithm codes.
    const TBytes small = Sct(0x22, 1000, TBytes(), 0, 0, H("01"));
    ASSERT_EQ(small.size(), 48u);
    // Three extension octets have to be skipped by their length for the signature to be found. The
    // codes 9 and 7 stand for no known algorithm.
    const TBytes withExt = Sct(0x33, 0, H("DE AD BE"), 9, 7, H("02 03"));
    ext = Decoded<THxCertSignedCertificateTimestampListExtension>(SctOid, SctList({small, withExt}));
    ASSERT_EQ(ext->SignedCertificateTimestamps().Count(), 2);
    EXPECT_EQ(ext->SignedCertificateTimestamps().GetTimestamp(0)->SignatureAlgorithm(), aaRSA);
    const THxSignedCertificateTimestamp* second = ext->SignedCertificateTimestamps().GetTimestamp(1);
    // Unknown codes are handled differently in the two fields: an unknown hash gives none, an
    // unknown signature code gives RSA. RSA in the result is therefore no proof that the log named
    // it.
    EXPECT_EQ(second->HashAlgorithm(), haNone);
    EXPECT_EQ(second->SignatureAlgorithm(), aaRSA);
    EXPECT_EQ(second->Signature(), H("02 03"));
    EXPECT_EQ(ext->GetText(), ext->SignedCertificateTimestamps().GetTimestamp(0)->GetText() + "\r\n" +
                                  second->GetText() + "\r\n");
    // Code 4 is covered by the first timestamp above. Code 7 is the first one past the known
    // hashes and has to give none.
    const std::pair<uint8_t, THxHashAlgorithm> hashes[] = {{1, haMD5},      {2, haSHA1},     {3, haSHA2_224},
                                                           {5, haSHA2_384}, {6, haSHA2_512}, {7, haNone}};
    for (const auto& [code, hash] : hashes)
        EXPECT_EQ(SCTHashAlgorithm(code), hash);
    EXPECT_EQ(SCTSignatureAlgorithm(2), aaDSA);
    EXPECT_EQ(SCTSignatureAlgorithm(1), aaRSA);

    // Another version keeps only its version byte; the rest of its slot is not read.
    const TBytes v2{1, 9, 9, 9};
    // The slot length lets the reader step over a version it does not know. The three octets after
    // the version would be far too short for a version 1 entry, yet the list is accepted.
    ext = Decoded<THxCertSignedCertificateTimestampListExtension>(SctOid, SctList({v2}));
    const THxSignedCertificateTimestamp* other = ext->SignedCertificateTimestamps().GetTimestamp(0);
    EXPECT_EQ(other->Version(), 1);
    EXPECT_TRUE(other->LogId().empty());
    EXPECT_EQ(other->GetText().substr(0, 4), "v2\r\n");
    // The fields that were not read still print their initial values, NONE and DSA with an empty
    // signature. Check the version before relying on any of them.
    EXPECT_NE(other->GetText().find("\r\nNONE\r\nDSA\r\n\r\n"), std::string::npos);
    // A lone octet after the last SCT ends the list.
    TBytes lone = Cat({U16(sct.size()), sct, TBytes{0}});
    // A slot needs two octets for its length, so a single one cannot start another. It is counted
    // in the list length, which keeps the outer lengths in agreement and leaves this as the one
    // irregularity.
    EXPECT_EQ(Decoded<THxCertSignedCertificateTimestampListExtension>(
                  SctOid, Tlv(0x04, Cat({U16(lone.size()), lone})))
                  ->SignedCertificateTimestamps()
                  .Count(),
              1);
}

TEST(HxSignedCertificateTimestamps, MalformedListsAndSlotsAreRefused) {
    const TBytes sct = Sct(0x11, 0, TBytes(), 4, 3, H("AB CD"));
    TBytes shortSig = sct;
    // Cutting off the two signature octets makes the signature length the last two octets of the
    // entry. Setting these to 0 gives 47 octets that are consistent in themselves, so the refusal
    // comes from the empty signature and not from missing data.
    shortSig.resize(sct.size() - 2);
    shortSig[shortSig.size() - 2] = 0;
    shortSig[shortSig.size() - 1] = 0;
    // Each value breaks one relation in the nesting of octet string, list, slot and entry. The
    // entry of 46 octets falls one short of the 47 fixed ones; the final empty value has no
    // element to read at all.
    const TBytes cases[] = {
        Tlv(0x04, H("00 00")),                            // list length 0
        Tlv(0x04, H("00 01 00")),                         // list length 1
        Tlv(0x04, H("00")),                               // no list length
        Tlv(0x04, H("00 03 00 00 00")),                   // list length disagrees
        Tlv(0x04, H("00 02 00 00")),                      // SCT length 0
        Tlv(0x04, H("00 04 00 05 00 00")),                // SCT length past the list
        SctList({shortSig}),                              // signature length 0
        SctList({TBytes(sct.begin(), sct.begin() + 46)}), // version 0, fewer than 47 octets
        Str(0x0C, "x"),                                   // not an OCTET STRING
        TBytes(),
    };
    for (const TBytes& value : cases)
        EXPECT_EQ(CodeOf([&] { CreateExtension(SctOid, false, value); }), seWrongExtensionData)
            << testutil::ToHex(value.data(), value.size());

    // An SCT is bounded by its slot: fields that run on into the next SCT's bytes,
    // and slot bytes left after the signature, are refused.
    const TBytes next = Sct(0x22, 0, TBytes(), 4, 3, H("01"));
    // The first slot is declared 2 octets shorter and ends right after the signature length, which
    // still asks for 2. The octets behind it belong to the next slot, whose length is raised so
    // that the list adds up. A reader that checked just the end of the list would take them as the
    // signature.
    TBytes overrun = Cat({U16(sct.size() - 2), TBytes(sct.begin(), sct.end() - 2), U16(2 + next.size() - 2),
                          H("AB CD"), TBytes(next.begin(), next.end() - 2)});
    EXPECT_EQ(CodeOf([&] {
                  CreateExtension(SctOid, false, Tlv(0x04, Cat({U16(overrun.size()), overrun})));
              }),
              seWrongExtensionData);
    // The fields of the entry end after 49 octets but the slot holds 50. The octet left over makes
    // the list malformed, unlike the lone octet after the last slot, which is accepted.
    const TBytes leftover = Cat({sct, H("00")});
    EXPECT_EQ(CodeOf([&] { CreateExtension(SctOid, false, SctList({leftover})); }), seWrongExtensionData);
    // A signature length that reaches past the slot.
    TBytes longSig = sct;
    // The third octet from the end is the low half of the signature length. It now asks for 3
    // octets where the slot has 2 left, and the second entry makes sure that more bytes do follow
    // in memory.
    longSig[longSig.size() - 3] = 3;
    EXPECT_EQ(CodeOf([&] {
                  CreateExtension(SctOid, false, SctList({longSig, next}));
              }),
              seWrongExtensionData);
    THxSignedCertificateTimestampList list;
    EXPECT_EQ(CodeOf([&] { list.SetTimestamp(0, nullptr); }), seInvalidInputArgs);
}

TEST(HxSignedCertificateTimestamps, TimesUseTheOffsetOfTheirInstant) {
    {
        // The sign in a POSIX zone string is reversed, so -1 means one hour ahead of UTC. The
        // block ends this zone's scope before the next one is set.
        testutil::TZoneScope zone("<+01>-1");
        // Day 25569 is 1970-01-01 in day numbers that begin at 1899-12-30. One hour is 1/24 of a
        // day, so the start of Unix time reads as 01:00 local time.
        EXPECT_DOUBLE_EQ(UnixMsToLocalDateTime(0), 25569.0 + 1.0 / 24);
    }
    // Central European time: +1 in winter, +2 in summer, whatever today is.
    testutil::TZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2024-01-15 12:00:00Z and 2024-07-15 12:00:00Z.
    const int64_t winter = 1705320000000;
    const int64_t summer = 1721044800000;
    // Both times go into one list and are printed in one call, so a single offset taken for the
    // whole text would get one of them wrong.
    auto ext = Decoded<THxCertSignedCertificateTimestampListExtension>(
        SctOid, SctList({Sct(1, winter, TBytes(), 4, 3, H("01")), Sct(2, summer, TBytes(), 4, 3, H("01"))}));
    const std::string text = ext->GetText();
    // Noon UTC becomes 13:00 in January and 14:00 in July. The result must not depend on the
    // season in which the test runs.
    EXPECT_NE(text.find("\r\n2024-01-15 13:00:00\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n2024-07-15 14:00:00\r\n"), std::string::npos) << text;
    // Just before and after the spring change (2024-03-31 01:00Z).
    const int64_t change = 1711846800000;
    // One second before the change the offset is still +1, so 00:59:59Z reads 01:59:59. At the
    // change itself it is +2 and 01:00Z reads 03:00; the local hour from 02:00 does not exist on
    // that day.
    EXPECT_EQ(detail::ExtensionDateTimeText(UnixMsToLocalDateTime(change - 1000)), "2024-03-31 01:59:59");
    EXPECT_EQ(detail::ExtensionDateTimeText(UnixMsToLocalDateTime(change)), "2024-03-31 03:00:00");
    // A time past year 9999 (the field holds 64 bits of milliseconds) shows its day
    // number instead of failing the text.
    const TDateTime far = UnixMsToLocalDateTime(INT64_MAX);
    // The largest value is about 1.07e11 days, far past the roughly 3 million days that reach year
    // 9999. The conversion has to carry it without overflow, and the text then falls back to the
    // number, of which the first digit is checked.
    EXPECT_GT(far, 1e8);
    EXPECT_EQ(detail::ExtensionDateTimeText(far).substr(0, 1), "1");
    // Local midnight to the second shows the date alone; milliseconds do not count.
    EXPECT_EQ(detail::ExtensionDateTimeText(UnixMsToLocalDateTime(1705273200000 + 250)), "2024-01-15");
}
