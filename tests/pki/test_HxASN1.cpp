// The template compiler, the node values, the decoder and the encoder.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Asn1TestUtil.h"
#include "TestUtil.h"
#include "pki/HxASN1.h"
#include "runtime/RtlDateTime.h"

using namespace tessaly;
using namespace tessaly::testutil;
using namespace tessaly::asn1test;

namespace {

// Checks the ASN.1 template compiler, value readers and writers, decoder and encoder by comparing
// their results with octets written out as hex. A test compiles a template text, or gives a
// THxASN1Compiler a tree through Prepare, Parse or Compile, then reaches fields by name and often
// builds the tree back into octets. Parse has three outcomes that the tests keep apart: true for a
// match, false for well-formed input of another shape, and an EHxError for a broken encoding,
// which CodeOf turns into its code. Build needs a tree first, so Prepare or Parse comes before it.
std::string Hx(const TBytes& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The blank goes before every octet but the first, so nothing trails and the result
        // compares equal to literals such as "00 C3".
        if (i > 0)
            out += ' ';
        out += d[bytes[i] >> 4];
        out += d[bytes[i] & 15];
    }
    return out;
}

// A compiled template text outside the catalogue.
std::unique_ptr<THxRootLexemInfo> CompileText(const std::string& text) {
    auto root = std::make_unique<THxRootLexemInfo>();
    // The range is given by its first and last index, so the text must not be empty: size() - 1
    // would wrap around to the largest size_t.
    THxASN1Compiler::ParseTemplate(text, 0, text.size() - 1, root.get());
    return root;
}

// One field of a template, set on a prepared tree, as the encoder writes it.
TBytes Encoded(THxASN1Description description, const std::function<void(THxASN1Compiler&)>& fill) {
    // A new compiler for each call keeps fields set by one caller out of the next result. The
    // callback runs between Prepare and Build, so it sees the bare template tree.
    THxASN1Compiler asn;
    asn.Prepare(description);
    fill(asn);
    return asn.Build();
}

// A one-field tree (asn1_EC_POINT_DESC is a bare OCTSTR; asn1_X25519_PUBLIC_KEY_PARAMS_DESC
// a bare ENUM) is too narrow for most values, so values are checked on the record.
THxLexemData Written(THxASN1DataType type, const std::function<void(THxLexemData&)>& write) {
    THxLexemData data;
    // The type is set before the writer runs because the writers choose the encoding by it: the
    // same WriteAsString parses hex for an octet string but stores two octets per character for a
    // BMPString.
    data.DataType = type;
    write(data);
    return data;
}

} // namespace

TEST(HxASN1Compiler, AllEightyTemplatesCompile) {
    // The cast walks the enumerators by number from 0, so the test covers a new template as soon
    // as ASN1DescriptionCount includes it.
    for (int d = 0; d < ASN1DescriptionCount; ++d) {
        THxASN1Compiler asn;
        EXPECT_TRUE(asn.Prepare(static_cast<THxASN1Description>(d))) << d;
        EXPECT_NE(asn.GetRoot(), nullptr) << d;
    }
}

TEST(HxASN1Compiler, TagOctets) {
    // The expected octets add up from the context class 0x80, the constructed bit 0x20 and the tag
    // number. An explicit tag wraps another element and is constructed, so [3] SEQ[] gives 0xA3.
    // An IMPLICIT one keeps the form of its type: a primitive INT under [2] gives 0x82, a SET
    // under [1] gives 0xA1. An ANY without a tag reports 0xFF.
    struct Case {
        const char* text;
        uint8_t tag;
    } cases[] = {{"\"Params\" OPTIONAL [0] CHOICE {\"A\" OID, \"B\" SEQ {INT}} ", 0xA0},
                 {"[0] IMPLICIT OCTSTR ", 0x80},
                 {"[0] IMPLICIT SET[] {INT} ", 0xA0},
                 {"[1] IMPLICIT SET[] {INT} ", 0xA1},
                 {"[3] SEQ[] {INT} ", 0xA3},
                 {"ANY ", 0xFF},
                 {"\"Value\" [0] ANY ", 0xA0},
                 {"[2] IMPLICIT INT ", 0x82}};
    for (const Case& c : cases) {
        auto root = CompileText(c.text);
        // This has to stop the test, since the next line reads item 0.
        ASSERT_EQ(root->ItemCount(), 1) << c.text;
        EXPECT_EQ(root->Items(0)->Tag(), c.tag) << c.text;
    }
}

TEST(HxASN1Compiler, LanguageForms) {
    // Two unnamed top-level elements without a comma between them.
    auto root =
        CompileText("SEQ {OID(1.2.840.10040.4.1), SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}}BIT {\"Y\" INT} ");
    ASSERT_EQ(root->ItemCount(), 2);
    EXPECT_EQ(root->Items(0)->GetDataType(), dtSequence);
    EXPECT_EQ(root->Items(1)->GetDataType(), dtBit);
    // The lookup starts at the root and still finds Y inside the BIT, so FindByName searches below
    // the top level.
    EXPECT_EQ(root->FindByName("Y")->GetDataType(), dtInteger);
    // The inner SEQ counts as one item beside the OID, giving 2; P, Q and G belong to that inner
    // node.
    EXPECT_EQ(static_cast<THxComplexLexemInfo*>(root->Items(0))->ItemCount(), 2);
    // A name glued to its keyword, and two blanks before one.
    EXPECT_NO_THROW(CompileText("\"AuthSafei\"SEQ {\"A\" INT} "));
    EXPECT_NO_THROW(CompileText("\"KeyDerivationFunc\"  SEQ {\"A\" INT} "));
    // CHOICE of plain types becomes a simple choice; one with an ANY does not.
    root = CompileText("\"T\" CHOICE {UTCTIME, GENTIME} ");
    // A simple choice is a single node that remembers its allowed types, so no alternative has to
    // be selected by name.
    EXPECT_EQ(root->Items(0)->GetDataType(), dtSimpleChoice);
    EXPECT_TRUE(root->Items(0)->AllowedTypes().Has(dtGeneralizedTime));
    root = CompileText("\"V\" CHOICE {OCTSTR, IA5STR, ANY} ");
    EXPECT_EQ(root->Items(0)->GetDataType(), dtChoice);
}

TEST(HxASN1Compiler, MalformedTextsRaise) {
    // [31] fails because tag numbers in a single octet end at 30; all five low bits set announce a
    // tag number in further octets. IMPLICIT fails on ANY because it replaces the tag of its type,
    // and ANY has none.
    for (const char* text :
         {"\"Name INT ", "optional INT ", "IMPLICIT [0] INT ", "INT[ ", "SEQ ", "CHOICE ", "[0 INT ", "FOO ",
          "[0] IMPLICIT ANY ", "OID(1.2 ", "[31] INT ", "[x] INT ", "SEQ {INT "})
        EXPECT_EQ(CodeOf([&] { CompileText(text); }), seWrongDataFormat) << text;
}

TEST(HxASN1Compiler, BuildWithoutTreeRaises) {
    THxASN1Compiler asn;
    EXPECT_EQ(CodeOf([&] { asn.Build(); }), seInternalError);
    // The failed Build leaves no half-made tree behind.
    EXPECT_EQ(asn.GetRoot(), nullptr);
}

TEST(HxASN1Values, Integers) {
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_EC_SIGN_DESC, H("30 07 02 01 FF 02 02 00 80")));
    THxLexemInfo* r = asn.GetValueByName("R");
    // The content octet FF reads as 255, not as the -1 of two's complement, although
    // WriteAsInteger below writes -1 as FF. Reading back a negative number therefore does not
    // return it.
    EXPECT_EQ(r->GetAsInteger(), 255);
    EXPECT_EQ(r->GetAsString(), "FF");
    EXPECT_EQ(Hx(r->GetAsBigInteger()), "FF");
    // The content is 00 80; the leading zero that keeps the number positive is not part of the
    // magnitude.
    EXPECT_EQ(Hx(asn.GetValueByName("S")->GetAsBigInteger()), "80");

    // The writer uses the shortest two's complement form. 128 needs a leading 00 because 80 alone
    // means -128, and -129 needs FF 7F because 7F alone means 127. INT64_MIN fills all eight
    // octets.
    struct Case {
        int64_t value;
        const char* der;
    } cases[] = {{0, "00"},       {127, "7F"}, {128, "00 80"},
                 {256, "01 00"},  {-1, "FF"},  {-128, "80"},
                 {-129, "FF 7F"}, {-5, "FB"},  {INT64_MIN, "80 00 00 00 00 00 00 00"}};
    for (const Case& c : cases)
        EXPECT_EQ(
            Hx(Written(dtInteger, [&](THxLexemData& d) { THxASN1Writer::WriteAsInteger(d, c.value); }).Data),
            c.der)
            << c.value;
    // The big integer writer takes an unsigned magnitude. C3 has its top bit set, so a 00 goes in
    // front to keep it from reading as negative.
    EXPECT_EQ(
        Hx(Written(dtInteger, [](THxLexemData& d) { THxASN1Writer::WriteAsBigInteger(d, H("C3")); }).Data),
        "00 C3");
}

TEST(HxASN1Values, ObjectIdentifiers) {
    // The first two arcs share one subidentifier, 40 * first + second: 2.5 gives 85 = 55 hex, and
    // 2.999 gives 1079 = 8 * 128 + 55, written 88 37. The later rows cross the places where
    // another group of seven bits is needed, then go past 32 bits and, with the last arc under
    // 2.25, past 64 bits.
    struct Case {
        const char* dotted;
        const char* der;
    } cases[] = {{"2.5.29.19", "55 1D 13"},
                 {"1.2.840.113549.1.1.1", "2A 86 48 86 F7 0D 01 01 01"},
                 {"2.999.3", "88 37 03"},
                 {"1.2.128", "2A 81 00"},
                 {"1.2.16384", "2A 81 80 00"},
                 {"1.2.4294967296", "2A 90 80 80 80 00"},
                 {"2.25.329800735698586629295641978511506172918",
                  "69 83 F0 9D A7 EB CF DE E0 C7 A1 A7 B2 C0 94 "
                  "8C C8 F9 D7 76"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Hx(EncodeOId(c.dotted)), c.der) << c.dotted;
        const TBytes der = H(c.der);
        EXPECT_EQ(DecodeOId(der.data(), der.size()), c.dotted) << c.der;
    }
    // A non-minimal subidentifier (leading 80) and a cut-off one.
    for (const char* bad : {"2A 80 01", "80 01", "2A 86"}) {
        // An opening 80 adds seven zero bits, so 2A 80 01 would be a second spelling of 1.2.1. In
        // 2A 86 the last octet has its high bit set and promises another that is not there.
        const TBytes der = H(bad);
        EXPECT_EQ(CodeOf([&] { DecodeOId(der.data(), der.size()); }), seWrongDataFormat) << bad;
    }
    // Bad dotted text gives seCannotConvert, where bad octets give seWrongDataFormat.
    EXPECT_EQ(CodeOf([] { EncodeOId("1.2.x"); }), seCannotConvert);
    TBytes set = Encoded(asn1_PUBLIC_KEY_DESC, [](THxASN1Compiler& asn) {
        // Two nested fields are called Algorithm: the lookup from the tree gives the outer one,
        // and the lookup from that node gives the object identifier inside it.
        THxLexemInfo* algorithm = asn.GetValueByName("Algorithm");
        algorithm->GetValueByName("Algorithm")->SetAsOId("1.2.840.113549.1.1.1");
        // The parameters are an open field, so a type is picked before a value is given. The empty
        // string then gives the NULL its empty content, the 05 00 expected below.
        algorithm->GetValueByName("Parameters")->SetDataType(dtNull);
        algorithm->GetValueByName("Parameters")->SetAsString("");
        asn.GetValueByName("PublicKey")->SetAsBytes(H("01"));
    });
    EXPECT_NE(Hx(set).find("06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), std::string::npos) << Hx(set);
}

TEST(HxASN1Values, Times) {
    // The reader is called on a bare record, with null for the node it would otherwise belong to.
    auto read = [](THxASN1DataType type, const std::string& text) {
        THxLexemData d;
        d.DataType = type;
        d.Data.assign(text.begin(), text.end());
        return THxASN1Reader::ReadAsDateTime(nullptr, d);
    };
    int y, m, dd, h, mi, s, ms;
    // A UTCTime year has two digits: 49 means 2049 and 50 means 1950, the two sides of the split.
    DecodeDateTime(read(dtUTCTime, "491231235959Z"), y, m, dd, h, mi, s, ms);
    EXPECT_EQ(y, 2049);
    EXPECT_EQ(m, 12);
    EXPECT_EQ(dd, 31);
    // Packs the time into one number, 23 * 10000 + 59 * 100 + 59 = 235959, so one check covers
    // three values.
    EXPECT_EQ(h * 10000 + mi * 100 + s, 235959);
    DecodeDateTime(read(dtUTCTime, "500101000000Z"), y, m, dd, h, mi, s, ms);
    EXPECT_EQ(y, 1950);
    DecodeDateTime(read(dtGeneralizedTime, "20500101000000Z"), y, m, dd, h, mi, s, ms);
    EXPECT_EQ(y, 2050);
    // Missing seconds and a fraction of a second give seCannotConvert. A text with all its digits
    // that ends in + instead of Z gives seWrongDataFormat.
    EXPECT_EQ(CodeOf([&] { read(dtUTCTime, "4912312359Z"); }), seCannotConvert);
    EXPECT_EQ(CodeOf([&] { read(dtUTCTime, "491231235959+"); }), seWrongDataFormat);
    EXPECT_EQ(CodeOf([&] { read(dtGeneralizedTime, "20500101000000.5Z"); }), seCannotConvert);

    // The writer may change the type of the record, so the lambda hands the type back beside the
    // text.
    auto write = [](THxASN1DataType type, TDateTime value, THxASN1DataType& written) {
        THxLexemData d;
        d.DataType = type;
        THxASN1Writer::WriteAsDateTime(d, value);
        written = d.DataType;
        return std::string(d.Data.begin(), d.Data.end());
    };
    THxASN1DataType t;
    EXPECT_EQ(write(dtUTCTime, EncodeDate(1999, 12, 31), t), "991231000000Z");
    EXPECT_EQ(t, dtUTCTime);
    // UTCTime holds 1950 to 2049; other years switch to GeneralizedTime.
    EXPECT_EQ(write(dtUTCTime, EncodeDate(2050, 1, 1), t), "20500101000000Z");
    EXPECT_EQ(t, dtGeneralizedTime);
    EXPECT_EQ(write(dtUTCTime, EncodeDate(1949, 12, 31), t), "19491231000000Z");
    EXPECT_EQ(t, dtGeneralizedTime);
    // A field that allows either time type starts unresolved; 2030 fits UTCTime, so the writer
    // settles on that type.
    EXPECT_EQ(write(dtSimpleChoice, EncodeDateTime(2030, 6, 1, 12, 0, 0, 0), t), "300601120000Z");
    EXPECT_EQ(t, dtUTCTime);
}

TEST(HxASN1Values, TextsBitsAndBooleans) {
    // The text of an octet string is hex. Colons, blanks and both letter cases are accepted, and
    // it reads back in lower case with blanks between the octets.
    THxLexemData oct =
        Written(dtOctetString, [](THxLexemData& d) { THxASN1Writer::WriteAsString(d, "0a:0B 0c"); });
    EXPECT_EQ(Hx(oct.Data), "0A 0B 0C");
    EXPECT_EQ(THxASN1Reader::ReadAsString(nullptr, oct), "0a 0b 0c");
    // A BIT STRING starts with its count of unused bits. The writer puts that 00 in front and the
    // readers take it off, so callers see whole octets. As text it comes back in upper case,
    // unlike an octet string.
    THxLexemData bit = Written(dtBit, [](THxLexemData& d) { THxASN1Writer::WriteAsBytes(d, H("FF")); });
    EXPECT_EQ(Hx(bit.Data), "00 FF");
    EXPECT_EQ(Hx(THxASN1Reader::ReadAsBytes(nullptr, bit)), "FF");
    EXPECT_EQ(THxASN1Reader::ReadAsString(nullptr, bit), "FF");
    // The text is UTF-8 on the caller's side: C3 A9 is the single character U+00E9, stored as 00
    // E9 here and as 00 00 00 E9 in a UniversalString.
    THxLexemData bmp =
        Written(dtBMPString, [](THxLexemData& d) { THxASN1Writer::WriteAsString(d, "A\xC3\xA9"); });
    EXPECT_EQ(Hx(bmp.Data), "00 41 00 E9");
    EXPECT_EQ(THxASN1Reader::ReadAsString(nullptr, bmp), "A\xC3\xA9");
    THxLexemData ucs =
        Written(dtUniversalString, [](THxLexemData& d) { THxASN1Writer::WriteAsString(d, "\xC3\xA9"); });
    EXPECT_EQ(Hx(ucs.Data), "00 00 00 E9");
    THxLexemData yes = Written(dtBoolean, [](THxLexemData& d) { THxASN1Writer::WriteAsBoolean(d, true); });
    EXPECT_EQ(Hx(yes.Data), "FF");
    EXPECT_EQ(
        CodeOf([] { Written(dtInteger, [](THxLexemData& d) { THxASN1Writer::WriteAsBoolean(d, true); }); }),
        seCannotConvert);
}

TEST(HxASN1Tree, NamesChoicesAndRepetitions) {
    THxASN1Compiler asn;
    asn.Prepare(asn1_DISTINGUISHED_NAME_FORMAT);
    THxLexemInfo* rdns = asn.GetRoot();
    rdns->SetCount(3);
    // A list can shrink as well as grow. With no elements left, even index 0 is out of range.
    rdns->SetCount(1);
    EXPECT_EQ(rdns->GetCount(), 1);
    rdns->SetCount(0);
    EXPECT_EQ(CodeOf([&] { rdns->GetItem(0); }), seInvalidInputArgs);
    EXPECT_EQ(CodeOf([&] { asn.GetValueByName("NoSuchField"); }), seLexemNotFound);
    // AttrType is still found although the list is now empty, but it is not a repetition, so it
    // takes no count.
    EXPECT_EQ(CodeOf([&] { asn.GetValueByName("AttrType")->SetCount(2); }), seCannotConvert);

    asn.Prepare(asn1_EC_DOMAIN_PARAMS_DESC);
    THxLexemInfo* choice = asn.GetRoot();
    EXPECT_EQ(CodeOf([&] { choice->SelectChoice("Nothing"); }), seInvalidInputArgs);
    // Alternatives are matched without regard to case, and the node keeps the spelling of the
    // template.
    choice->SelectChoice("named");
    EXPECT_EQ(choice->GetSelected()->Name(), "Named");

    asn.Prepare(asn1_ATTR_AND_VALUE_DESC);
    THxLexemInfo* value = asn.GetValueByName("AttrValue");
    value->SetDataType(dtPrintableString);
    // A type can be given to an open field once; a different one afterwards is refused, which
    // protects a value already stored under the first.
    EXPECT_EQ(CodeOf([&] { value->SetDataType(dtIA5String); }), seDataTypeIsSet);
}

TEST(HxASN1Decode, RsaPublicKeyAndTrailingBytes) {
    // The contents are 10 + 3 = 13 = 0D octets. The modulus carries a leading 00 because C3 has
    // its top bit set; reading drops that zero and Build puts it back.
    const TBytes key = H("30 0D 02 08 00 C3 01 02 03 04 05 06 02 01 03");
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, key));
    EXPECT_EQ(Hx(asn.GetValueByName("PubMod")->GetAsBigInteger()), "C3 01 02 03 04 05 06");
    EXPECT_EQ(asn.GetValueByName("PubExp")->GetAsInteger(), 3);
    EXPECT_EQ(asn.Build(), key);
    TBytes trailing = key;
    trailing.push_back(0xAB);
    trailing.push_back(0xCD);
    // Octets after the outer element do not make Parse fail, so a true result does not mean that
    // the whole input was used.
    EXPECT_TRUE(asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, trailing));
    // An INTEGER where a SEQUENCE belongs is a mismatch, not an error.
    EXPECT_FALSE(asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, H("02 01 05")));
}

TEST(HxASN1Decode, MalformedLengthsAndTagsRaise) {
    // Each row breaks one rule. 89 and 85 announce more length octets than the four that are
    // accepted, even where the value itself would be small. 0E promises 14 octets where 6 follow,
    // and the inner 05 promises 5 where its container has 4 left. FF FF FF FF would turn negative
    // in a signed 32-bit length. 1F and 3F have all five low bits set, the mark of a tag number in
    // further octets.
    struct Case {
        const char* der;
        const char* why;
    } cases[] = {{"30 89 01 02 03 04 05 06 07 08 09 00", "nine length octets"},
                 {"30 85 00 00 00 00 03 02 01 05", "five length octets"},
                 {"30 0E 02 01 05 02 01 03", "length past the input"},
                 {"30 06 02 05 05 02 01 03", "inner length past its container"},
                 {"30 84 FF FF FF FF 02 01", "huge length"},
                 {"1F 81 01 02", "high tag number"},
                 {"30 04 3F 02 01 05", "high tag number inside"}};
    for (const Case& c : cases) {
        THxASN1Compiler asn;
        EXPECT_EQ(CodeOf([&] { asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, H(c.der)); }), seWrongDataFormat)
            << c.why;
    }
    // A length in the long form where the short one would do is read (BER).
    THxASN1Compiler asn;
    EXPECT_TRUE(asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, H("30 81 06 02 01 05 02 01 03")));
}

TEST(HxASN1Decode, HostileNestingStops) {
    // An ANY read as indefinite SEQUENCEs nested a thousand deep.
    TBytes der = H("30 80");
    for (int i = 0; i < 1000; ++i) {
        der.push_back(0x30);
        der.push_back(0x80);
    }
    // The outer SEQUENCE and the thousand inside it need 1001 end marks, so the input is complete
    // and depth is the one thing left to refuse.
    for (int i = 0; i < 1001; ++i) {
        der.push_back(0);
        der.push_back(0);
    }
    THxASN1Compiler asn;
    EXPECT_EQ(CodeOf([&] {
                  // The template starts with the attribute type, so an object identifier has to
                  // come before the value that is under test.
                  asn.Parse(asn1_ATTR_AND_VALUE_DESC, [&] {
                      TBytes withOid = H("06 03 55 04 03");
                      withOid.insert(withOid.end(), der.begin(), der.end());
                      return withOid;
                  }());
              }),
              seWrongDataFormat);
    // Ten levels are fine, and the indefinite element's size includes its end octets.
    TBytes shallow = H("06 03 55 04 03 30 80 30 80 02 01 07 00 00 00 00");
    ASSERT_TRUE(asn.Parse(asn1_ATTR_AND_VALUE_DESC, shallow));
    THxLexemInfo* value = asn.GetValueByName("AttrValue");
    EXPECT_EQ(value->GetDataType(), dtSequence);
    // Header and size together cover 30 80 30 80 (4), 02 01 07 (3) and two end marks (4), which
    // makes 11 octets.
    EXPECT_EQ(value->GetHeaderSize() + value->GetSize(), 11);
}

namespace {

TBytes Repeated(const TBytes& element, int count) {
    TBytes out;
    for (int i = 0; i < count; ++i)
        out.insert(out.end(), element.begin(), element.end());
    return out;
}

} // namespace

TEST(HxASN1Decode, HostileListsKeepNodesInProportionToTheirSize) {
    // Ten thousand seven-octet list elements that choose the smallest alternative of a
    // CHOICE whose other alternatives hold dozens of fields: an other-type
    // RecipientInfo (OID 1.2, a NULL) and an other-format certificate.
    constexpr int count = 10000;
    const TBytes oid12 = H("06 01 2A");
    // The contents take 5 octets, so with tag and length an element is 7 octets long.
    const TBytes ori = DerTlv(0xA4, Cat({oid12, H("05 00")}));
    const TBytes other = DerTlv(0xA3, Cat({oid12, H("05 00")}));
    // The list alone is 70,000 octets, 11170 in hex, so its length needs three octets. DerTlv
    // writes as many as the size takes; the two-octet long form of Tlv would cut it off.
    const TBytes enveloped = DerTlv(
        0x30, Cat({H("06 09 2A 86 48 86 F7 0D 01 07 03"),
                   DerTlv(0xA0, DerTlv(0x30, Cat({H("02 01 00"), DerTlv(0x31, Repeated(ori, count)),
                                                  H("30 18 06 09 2A 86 48 86 F7 0D 01 07 01"
                                                    "   30 0B 06 09 60 86 48 01 65 03 04 01 02")})))}));
    const TBytes signedData = DerTlv(
        0x30, Cat({H("06 09 2A 86 48 86 F7 0D 01 07 02"),
                   DerTlv(0xA0, DerTlv(0x30, Cat({H("02 01 01 31 00 30 0B 06 09 2A 86 48 86 F7 0D 01 07 01"),
                                                  DerTlv(0xA0, Repeated(other, count)), H("31 00")})))}));
    struct Case {
        const char* label;
        THxASN1Description description;
        // The rows refer to the buffers built above instead of copying them, so those must outlive
        // the table.
        const TBytes& der;
        const char* list;
        const char* choice;
        const char* chosen;
    };
    const Case cases[] = {
        {"RecipientInfos", asn1_ENVELOPED_DATA_DESC, enveloped, "RecipientInfos", "RecipientInfo", "ori"},
        {"Certificates", asn1_SIGNED_DATA_DESC, signedData, "Certificates", "CertificateDesc", "Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(c.description, c.der));
        // A full template copy per element kept about eighty nodes per element (eleven
        // per octet); the chosen alternative, and the others emptied, keep nine.
        EXPECT_LE(CountASN1Nodes(asn.RootNode()), 2 * c.der.size());
        // The readers still see each element's choice and its fields, and the tree
        // builds back to the octets it was read from.
        THxLexemInfo* list = asn.GetValueByName(c.list);
        ASSERT_EQ(list->GetCount(), count);
        // The first and the last element are enough to show that the list was read to its end.
        for (int32_t i : {0, count - 1}) {
            THxLexemInfo* element = list->GetItem(i);
            THxLexemInfo* selected = element->GetValueByName(c.choice);
            EXPECT_EQ(selected->Name(), c.chosen);
            // The first letter picks the field to look up: "ori" starts with a small o, "Other"
            // with a capital one.
            EXPECT_EQ(selected->FindByName(c.chosen[0] == 'o' ? "OriType" : "OtherCertFormat")->GetAsOId(),
                      "1.2");
        }
        EXPECT_EQ(asn.Build(), c.der);
    }
}

// Lists whose smallest element still costs many nodes (an empty distribution point, a
// DNS name of no octets) are refused once their elements would pass the decode's
// budget of nodes, instead of taking some 2 KB of memory per octet of input; lists of
// real elements, many of them, still read.
TEST(HxASN1Decode, ListElementsStayWithinTheNodeBudget) {
    struct Case {
        const char* label;
        THxASN1Description description;
        const char* list;
        TBytes element;
        int count; // enough that the elements' nodes pass the floor of the budget
        bool refused;
    };
    // 82 is the [2] tag of a DNS name and 14 hex is 20, the count of letters that follow.
    const TBytes dnsName = Cat({H("82 14"), TBytes(20, 'a')});
    // From the inside out this is a 24-octet URI under [6], then the two [0] layers around it,
    // then the SEQUENCE: 26, 28, 30 and 32 octets.
    const TBytes point = DerTlv(0x30, DerTlv(0xA0, DerTlv(0xA0, Cat({H("86 18"), TBytes(24, 'u')}))));
    // The refused inputs are the smaller ones, about 40,000 and 80,000 octets against 220,000 and
    // 320,000 for those that read. What counts is the number of nodes in proportion to the octets,
    // not the size of the input.
    const Case cases[] = {
        {"empty distribution points", asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC, "CRLDistributionPoints",
         H("30 00"), 20000, true},
        {"empty DNS names", asn1_ALTERNATIVE_NAME_EXTENSION_DESC, "GeneralNames", H("82 00"), 40000, true},
        {"DNS names of 20 octets", asn1_ALTERNATIVE_NAME_EXTENSION_DESC, "GeneralNames", dnsName, 10000,
         false},
        {"distribution points with a URI", asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC,
         "CRLDistributionPoints", point, 10000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TBytes der = DerTlv(0x30, Repeated(c.element, c.count));
        THxASN1Compiler asn;
        if (c.refused) {
            EXPECT_EQ(CodeOf([&] { asn.Parse(c.description, der); }), seWrongDataFormat);
            // A refused input leaves no tree to count or build.
            continue;
        }
        ASSERT_TRUE(asn.Parse(c.description, der));
        // The budget is a fixed floor plus a share for each octet of input, so short inputs with
        // many optional fields still fit.
        EXPECT_LE(CountASN1Nodes(asn.RootNode()), DecodeNodeFloor + DecodeNodesPerOctet * der.size());
        EXPECT_EQ(asn.GetValueByName(c.list)->GetCount(), c.count);
        EXPECT_EQ(asn.Build(), der);
    }
}

TEST(HxASN1Decode, IndefiniteSequenceField) {
    THxASN1Compiler asn;
    EXPECT_TRUE(asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, H("30 80 02 01 05 02 01 03 00 00")));
    // The size counts both INTEGERs and the end mark: 3 + 3 + 2 = 8.
    EXPECT_EQ(asn.GetRoot()->GetSize(), 8);
    // Other octets in place of the end mark are a mismatch and give false; input that stops before
    // the end mark is broken and raises.
    EXPECT_FALSE(asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, H("30 80 02 01 05 02 01 03 01 01")));
    EXPECT_EQ(CodeOf([&] { asn.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, H("30 80 02 01 05 02 01 03")); }),
              seWrongDataFormat);
}

TEST(HxASN1Decode, FixedObjectIdentifierMustMatch) {
    THxASN1Compiler asn;
    asn.Prepare(asn1_RSA_PKCS8_KEY_DESC);
    // No field was set, yet the object identifier and the NULL are written, since both come from
    // the template.
    const TBytes unset = asn.Build();
    EXPECT_EQ(Hx(unset), "30 0F 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    TBytes ec = H("30 16 02 01 00 30 09 06 07 2A 86 48 CE 3D 02 01 05 00 04 04 30 02 02 00");
    // The input carries 1.2.840.10045.2.1 where the template fixes 1.2.840.113549.1.1.1. That is a
    // mismatch and not an error, so a caller can go on to try another template.
    EXPECT_FALSE(asn.Parse(asn1_RSA_PKCS8_KEY_DESC, ec));
}

TEST(HxASN1Decode, TimeChoice) {
    // A CRL's thisUpdate: a GeneralizedTime picks the GENTIME type; a PrintableString
    // resolves neither alternative.
    const std::string gen = "20500101000000Z";
    // The tag is the one thing that differs between the two lists. The text is a valid time in
    // both, so the result depends on the tag alone.
    auto crlWith = [&](uint8_t tag) {
        TBytes time = {tag, static_cast<uint8_t>(gen.size())};
        time.insert(time.end(), gen.begin(), gen.end());
        // The optional version is left out and the issuer is an empty name, so the time follows
        // directly after them.
        TBytes tbs = DerTlv(0x30, Cat({H("30 0A 06 08 2A 86 48 CE 3D 04 03 02"), H("30 00"), time}));
        return DerTlv(0x30, Cat({tbs, H("30 0A 06 08 2A 86 48 CE 3D 04 03 02 03 02 00 FF")}));
    };
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_CERTIFICATE_LIST_DESC, crlWith(0x18)));
    EXPECT_EQ(asn.GetValueByName("ThisUpdate")->GetDataType(), dtGeneralizedTime);
    int y, m, d, h, mi, sec, ms;
    DecodeDateTime(asn.GetValueByName("ThisUpdate")->GetAsDateTime(), y, m, d, h, mi, sec, ms);
    EXPECT_EQ(y, 2050);
    EXPECT_FALSE(asn.Parse(asn1_CERTIFICATE_LIST_DESC, crlWith(0x13)));
}

TEST(HxASN1Encode, HeadersAndNull) {
    // One octet for the tag, then the length: 127 fits in one octet, 128 takes 81 80 and 256 takes
    // 82 01 00.
    EXPECT_EQ(THxASN1Compiler::HeaderSize(127), 2);
    EXPECT_EQ(THxASN1Compiler::HeaderSize(128), 3);
    EXPECT_EQ(THxASN1Compiler::HeaderSize(256), 4);
    for (size_t n : {127u, 128u, 256u}) {
        TBytes out = Encoded(asn1_EC_POINT_DESC,
                             [&](THxASN1Compiler& asn) { asn.GetRoot()->SetAsBytes(TBytes(n, 7)); });
        EXPECT_EQ(out.size(), n + THxASN1Compiler::HeaderSize(static_cast<int64_t>(n))) << n;
        if (n == 128) {
            EXPECT_EQ(Hx(TBytes(out.begin(), out.begin() + 3)), "04 81 80");
        }
        if (n == 256) {
            EXPECT_EQ(Hx(TBytes(out.begin(), out.begin() + 4)), "04 82 01 00");
        }
    }
    TBytes rsa = Encoded(asn1_RSA_PUBLIC_KEY_PKCS1_DESC, [](THxASN1Compiler& asn) {
        asn.GetValueByName("PubMod")->SetAsBigInteger(H("C3"));
        asn.GetValueByName("PubExp")->SetAsBigInteger(H("01 00 01"));
    });
    // The modulus C3 gains a leading 00, while the exponent 01 00 01 needs none, so the contents
    // are 4 + 5 = 9 octets.
    EXPECT_EQ(Hx(rsa), "30 09 02 02 00 C3 02 03 01 00 01");
}

TEST(HxASN1Encode, AbsentMandatoryFieldRaisesNamingIt) {
    THxASN1Compiler asn;
    asn.Prepare(asn1_RSA_PUBLIC_KEY_PKCS1_DESC);
    asn.GetValueByName("PubMod")->SetAsBigInteger(H("C3"));
    // CodeOf would keep just the code; the test needs the message, to see that it names the
    // missing field.
    try {
        asn.Build();
        FAIL() << "built without PubExp";
    } catch (const EHxError& e) {
        EXPECT_NE(std::string(e.what()).find("PubExp"), std::string::npos) << e.what();
    }
}

TEST(HxASN1Encode, ChoiceWithoutSelectionRaises) {
    THxASN1Compiler asn;
    asn.Prepare(asn1_EC_DOMAIN_PARAMS_DESC);
    // Giving the node a size selects no alternative, so Build still cannot tell what to write.
    asn.GetRoot()->SetPreDefinedSize(0);
    EXPECT_EQ(CodeOf([&] { asn.Build(); }), seChoiceLexemNotDefined);
    asn.Prepare(asn1_EC_DOMAIN_PARAMS_DESC);
    asn.GetRoot()->SelectChoice("Named");
    asn.GetValueByName("Named")->SetAsOId("1.2.840.10045.3.1.7");
    // A CHOICE adds no octets of its own; the output is the selected object identifier and nothing
    // around it.
    EXPECT_EQ(Hx(asn.Build()), "06 08 2A 86 48 CE 3D 03 01 07");
}

TEST(HxASN1Encode, ExplicitTagLongForms) {
    // [0] explicit around a SEQUENCE of 126 and 127 content octets: the outer length
    // takes the long form while the inner one stays short.
    for (size_t n : {126u, 127u}) {
        TBytes out = Encoded(asn1_EC_PRIVATE_KEY_DESC, [&](THxASN1Compiler& asn) {
            asn.GetValueByName("Version")->SetAsInteger(1);
            asn.GetValueByName("PrivateKey")->SetAsBytes(H("01"));
            THxLexemInfo* params = asn.GetValueByName("Params");
            params->SelectChoice("Specified");
            // The alternative receives a complete element with its header. Resizing to n + 2 keeps
            // the two header octets and fills the n content octets with 05.
            params->GetSelected()->SetEncodedData([&] {
                TBytes seq = {0x30, static_cast<uint8_t>(n)};
                seq.resize(n + 2, 0x05);
                return seq;
            }());
        });
        // 30 81 L 02 01 01 04 01 01 A0 81 (n+2) 30 n ...
        ASSERT_GT(out.size(), 14u);
        // The outer header takes 3 octets and the version and key 3 each, so [0] starts at 9. For
        // n = 126 the inner element is 128 octets long, giving A0 81 80 around 30 7E.
        EXPECT_EQ(Hx(TBytes(out.begin() + 9, out.begin() + 14)),
                  Hx(TBytes{0xA0, 0x81, static_cast<uint8_t>(n + 2), 0x30, static_cast<uint8_t>(n)}));
    }
}

TEST(HxASN1Encode, PredefinedContentIsLeftOut) {
    THxASN1Compiler asn;
    asn.Prepare(asn1_SIGNED_DATA_DESC);
    asn.GetValueByName("ContentType")->SetAsOId("1.2.840.113549.1.7.2");
    asn.GetValueByName("Version")->SetAsInteger(1);
    asn.GetValueByName("DigestAlgorithms")->SetPreDefinedSize(0);
    asn.GetValueByName("eContentType")->SetAsOId("1.2.840.113549.1.7.1");
    THxLexemInfo* content = asn.GetValueByName("eContent");
    // Announces 1000 octets that the tree does not hold. The lengths around the field count them,
    // but Build leaves them out, so the caller has to put exactly that many in at the field's
    // offset.
    content->SetPreDefinedSize(1000);
    asn.GetValueByName("SignerInfos")->SetPreDefinedSize(0);
    TBytes out = asn.Build();
    // The two headers before the content announce 1004 and 1000 octets.
    const int64_t at = content->GetOffset();
    // The next check reads the 8 octets before the content, so the offset must be at least that
    // large.
    ASSERT_GE(at, 8);
    // 03 E8 is 1000; 03 EC is 1004, the content and its own 4-octet header.
    EXPECT_EQ(Hx(TBytes(out.begin() + at - 8, out.begin() + at)), "A0 82 03 EC 04 82 03 E8");
    // After the gap comes just the empty SignerInfos set, 31 00.
    EXPECT_EQ(static_cast<int64_t>(out.size()), at + 2);
}

TEST(HxASN1Decode, CrlWithoutNextUpdateAndEntryLessExtensions) {
    // TBSCertList: v2, algorithm, issuer CN=a, thisUpdate, no nextUpdate, no entries,
    // [0] extensions with a CRL number.
    const TBytes tbs = DerTlv(0x30, Cat({H("02 01 01 30 0A 06 08 2A 86 48 CE 3D 04 03 02"),
                                         H("30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61"),
                                         H("17 0D 32 34 30 31 30 31 30 30 30 30 30 30 5A"),
                                         H("A0 0E 30 0C 30 0A 06 03 55 1D 14 04 03 02 01 01")}));
    const TBytes crl = DerTlv(0x30, Cat({tbs, H("30 0A 06 08 2A 86 48 CE 3D 04 03 02 03 02 00 FF")}));
    for (THxASN1Description d : {asn1_CERTIFICATE_LIST_DESC, asn1_PARTIAL_CERTIFICATE_LIST_DESC}) {
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(d, crl)) << d;
        // An absent optional field stays in the tree as a null node, so the lookup succeeds. After
        // thisUpdate the next tag is A0, which makes the decoder pass over nextUpdate and the
        // entries.
        EXPECT_TRUE(asn.GetValueByName("NextUpdate")->GetIsNull());
        EXPECT_TRUE(asn.GetValueByName("RevokedCertificates")->GetIsNull()) << d;
        THxLexemInfo* exts = asn.GetValueByName("CrlExtensions");
        ASSERT_FALSE(exts->GetIsNull()) << d;
        EXPECT_EQ(exts->GetCount(), 1);
        EXPECT_EQ(asn.GetValueByName("ExtnID")->GetAsOId(), "2.5.29.20");
        EXPECT_EQ(asn.Build(), crl) << d;
    }
}

TEST(HxASN1Decode, UnknownTagInAnyRoundTrips) {
    // An attribute value of universal tag 0D (no type of ours) and a constructed [5].
    for (const char* value : {"0D 02 01 02", "A5 03 02 01 09", "13 02 41 42"}) {
        TBytes der = H("06 03 55 04 03");
        const TBytes v = H(value);
        der.insert(der.end(), v.begin(), v.end());
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(asn1_ATTR_AND_VALUE_DESC, der)) << value;
        // The encoded data is the whole element with tag and length, so a type the decoder does
        // not know can still be written back unchanged.
        EXPECT_EQ(asn.GetValueByName("AttrValue")->GetEncodedData(), v) << value;
        EXPECT_EQ(asn.Build(), der) << value;
    }
}

TEST(HxASN1Encode, AbsentAnyIsLeftOut) {
    // An Ed25519 key's algorithm identifier has no parameters.
    TBytes key = Encoded(asn1_Ed25519_PKCS8_KEY_DESC, [](THxASN1Compiler& asn) {
        asn.GetValueByName("Version")->SetAsInteger(0);
        asn.GetValueByName("PrivateKeyPoint")->SetAsBytes(TBytes(32, 0x11));
    });
    // The algorithm SEQUENCE holds 5 octets, the identifier alone, with no NULL after it. The key
    // is an octet string inside another: 20 hex is 32 octets, and 22 hex adds the inner header.
    // The comparison stops where the key itself begins.
    EXPECT_EQ(Hx(TBytes(key.begin(), key.begin() + 16)), "30 2E 02 01 00 30 05 06 03 2B 65 70 04 22 04 20");
}

namespace {

// Maps the template names used in the vector files to their enumerators. The macro turns each
// template of the included list into a pair of its spelled name and its value, so a new template
// needs no entry here. The map is built on the first call, and at() throws on a name it does not
// hold.
const std::map<std::string, THxASN1Description>& TemplateNames() {
    static const std::map<std::string, THxASN1Description> names = {
#define TESSALY_ASN1_TEMPLATE(name, text) {#name, name},
#include "pki/HxASN1Templates.inc"
#undef TESSALY_ASN1_TEMPLATE
    };
    return names;
}

} // namespace

TEST(HxASN1Vectors, WycheproofKeysDecodeAndBuildBack) {
    const auto blocks = ReadVectorFile(VectorFile("asn1", "keys.vec"));
    // A floor on the count keeps a cut-off or empty file from passing with nothing tested.
    ASSERT_GE(blocks.size(), 400u);
    for (const auto& b : blocks) {
        const TBytes der = FromHex(b.at("Der"));
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(TemplateNames().at(b.at("Template")), der)) << b.at("Case");
        EXPECT_EQ(asn.Build(), der) << b.at("Case");
    }
}

TEST(HxASN1Vectors, HandMadeStructures) {
    const auto blocks = ReadVectorFile(VectorFile("asn1", "handmade.vec"));
    ASSERT_GE(blocks.size(), 16u);
    for (const auto& b : blocks) {
        THxASN1Compiler asn;
        std::string result;
        try {
            result =
                asn.Parse(TemplateNames().at(b.at("Template")), FromHex(b.at("Der"))) ? "match" : "mismatch";
        } catch (const EHxError& e) {
            // Another error code puts its message in the result, so the failed comparison shows
            // what was raised.
            result = e.ErrorCode() == seWrongDataFormat ? "error" : e.what();
        }
        EXPECT_EQ(result, b.at("Result")) << b.at("Case");
    }
}

TEST(HxASN1Decode, FromAFileStreamFromItsPosition) {
    // A caller's file stream positioned after a prefix: fields are read where they lie
    // in the stream, and a large value is reached as a stream range.
    const std::string path = ::testing::TempDir() + "asn1_stream.der";
    const TBytes content(300, 0x5A);
    const TBytes info =
        DerTlv(0x30, Cat({H("06 03 2A 03 04"), H("30 05 06 03 2A 03 05"), DerTlv(0x80, content)}));
    // The two octets AB CD stand before the structure and are not part of it; the 300 content
    // octets come last.
    const TBytes der = Cat({H("AB CD"), DerTlv(0x30, Cat({H("02 01 00"), info}))});
    {
        // The inner block closes the file before it is opened again for reading.
        TFileStream out(path, fmCreate);
        out.WriteBytes(der);
    }
    {
        TFileStream in(path, fmOpenRead);
        // Compile starts at the stream's current position, so the prefix has to be skipped first.
        in.SetPosition(2);
        // Declared after the stream and so destroyed before it: the fields are read from the
        // stream on demand, which must therefore outlive the compiler.
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Compile(asn1_ENCRYPTED_DATA_DESC, &in));
        EXPECT_EQ(asn.GetValueByName("Version")->GetAsInteger(), 0);
        EXPECT_EQ(asn.GetValueByName("ContentType")->GetAsOId(), "1.2.3.4");
        THxLexemInfo* encrypted = asn.GetValueByName("EncryptedContent");
        const THxStreamInfoRec range = encrypted->GetStreamInfo();
        EXPECT_EQ(range.Stream, &in);
        EXPECT_EQ(range.Size, 300);
        // The position counts from the start of the stream, prefix included: the file has 329
        // octets, so the content starts at 29.
        EXPECT_EQ(range.Position, static_cast<int64_t>(der.size() - 300));
        EXPECT_EQ(encrypted->GetAsBytes(), content);
    }
    // Runs after the block above has closed the reading stream.
    std::remove(path.c_str());
}
