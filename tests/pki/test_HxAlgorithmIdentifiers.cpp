// Object identifiers, algorithm identifiers, PSS and OAEP parameters.

#include <gtest/gtest.h>

#include <functional>

#include "Asn1TestUtil.h"
#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxAlgorithmIdentifiers.h"

using namespace tessaly;
using namespace tessaly::testutil;
using namespace tessaly::asn1test;

namespace {

// SEQUENCE { [0] sha256, [1] mgf1(sha256), [2] 32 } as openssl writes it.
const char* PssSha256 =
    "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503"
    "0402010500a203020120";

} // namespace

// An empty SEQUENCE stands for the defaults in both directions: a new object encodes to it, and
// decoding it restores them.
TEST(HxPSSParams, DefaultsAndEmptySequence) {
    THxPSSParams p;
    EXPECT_EQ(ToHex(p.Encode().data(), p.Encode().size()), "3000");
    // Set to a value that is not the default, so that Decode has to reset it and cannot pass by
    // leaving the field alone.
    p.HashAlgorithm = haSHA2_512;
    p.Decode(FromHex("3000"));
    EXPECT_EQ(p.HashAlgorithm, haSHA1);
    EXPECT_EQ(p.MaskGenHashAlgorithm, haSHA1);
    EXPECT_EQ(p.SaltLength, 20);
    EXPECT_EQ(p.TrailerField, 0);
    // A trailer field of 0 is left out of the encoding, while 1 is written even though it is the
    // standard's default: a3 03 wraps the INTEGER 02 01 01, five bytes in all.
    p.TrailerField = 1;
    EXPECT_EQ(ToHex(p.Encode().data(), p.Encode().size()), "3005a303020101");
}

TEST(HxPSSParams, Sha256RoundTripAndSha512) {
    THxPSSParams p;
    p.Decode(FromHex(PssSha256));
    EXPECT_EQ(p.HashAlgorithm, haSHA2_256);
    EXPECT_EQ(p.MaskGenHashAlgorithm, haSHA2_256);
    EXPECT_EQ(p.SaltLength, 32);
    // The NULL parameters of the hash identifiers come back as they were read.
    const TBytes again = p.Encode();
    EXPECT_EQ(again, FromHex(PssSha256));
    THxPSSParams q;
    q.Decode(again);
    EXPECT_EQ(q.HashAlgorithm, haSHA2_256);
    EXPECT_EQ(q.SaltLength, 32);
    // Changes made after a decode must reach the next Encode, although the object also brings back
    // details of what it read.
    q.HashAlgorithm = haSHA2_512;
    q.MaskGenHashAlgorithm = haSHA2_512;
    q.SaltLength = 64;
    THxPSSParams r;
    r.Decode(q.Encode());
    EXPECT_EQ(r.HashAlgorithm, haSHA2_512);
    EXPECT_EQ(r.MaskGenHashAlgorithm, haSHA2_512);
    EXPECT_EQ(r.SaltLength, 64);
}

TEST(HxPSSParams, FailedDecodeChangesNothing) {
    THxPSSParams p;
    // 48 differs from the default of 20, so a failed Decode that reset the object would be noticed
    // too.
    p.SaltLength = 48;
    EXPECT_EQ(CodeOf([&] { p.Decode(TBytes()); }), seInvalidInputArgs);
    // A well-formed INTEGER, but not the SEQUENCE that is expected.
    EXPECT_EQ(CodeOf([&] { p.Decode(FromHex("0201FF")); }), seWrongDataFormat);
    // SHA-256 for the hash, then a mask function that is not MGF1.
    EXPECT_EQ(CodeOf([&] {
                  p.Decode(FromHex("3020a00f300d06096086480165030402010500a10d300b06092a864886f70d010109"));
              }),
              seUnknownMGFId);
    // The hash comes before the mask function in that input, so SHA-1 here shows that nothing is
    // stored until the whole structure has been accepted.
    EXPECT_EQ(p.HashAlgorithm, haSHA1);
    EXPECT_EQ(p.SaltLength, 48);
}

// The label hash is kept in step with the hash algorithm, whether that is set directly or taken
// over by Assign: 20 bytes for SHA-1, 32 for SHA-256, 48 for SHA-384.
TEST(HxOAEPParams, LabelHashFollowsTheHash) {
    THxOAEPParams p;
    // The first two bytes are enough, since a length byte of 00 says that no content follows.
    EXPECT_EQ(ToHex(p.Encode().data(), 2), "3000");
    EXPECT_EQ(p.GetLabelHash().size(), 20u);
    // SHA-1 of "" and SHA-256 of "".
    EXPECT_EQ(ToHex(p.GetLabelHash().data(), 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    p.SetHashAlgorithm(haSHA2_256);
    EXPECT_EQ(ToHex(p.GetLabelHash().data(), 32),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    THxOAEPParams other;
    other.SetHashAlgorithm(haSHA2_384);
    p.Assign(&other);
    EXPECT_EQ(p.GetLabelHash().size(), 48u);
    THxOAEPParams decoded;
    decoded.Decode(FromHex("3000"));
    EXPECT_EQ(decoded.HashAlgorithm(), haSHA1);
}

TEST(HxOAEPParams, FailedDecodeChangesNothing) {
    THxOAEPParams p;
    p.SetHashAlgorithm(haSHA2_384);
    EXPECT_EQ(CodeOf([&] { p.Decode(TBytes()); }), seInvalidInputArgs);
    // This is an ASN.1 NULL: readable, but of the wrong type.
    EXPECT_EQ(CodeOf([&] { p.Decode(FromHex("0500")); }), seWrongDataFormat);
    EXPECT_EQ(CodeOf([&] {
                  p.Decode(FromHex("3020a00f300d06096086480165030402010500a10d300b06092a864886f70d010109"));
              }),
              seUnknownMGFId);
    EXPECT_EQ(p.HashAlgorithm(), haSHA2_384);
    // The label hash must survive along with the algorithm; if only one of them were kept, the two
    // would no longer match.
    EXPECT_EQ(p.GetLabelHash().size(), 48u);
}

TEST(HxOId, ValueNameAndNotifications) {
    THxOId oid;
    int changing = 0, changed = 0;
    oid.OnChanging = [&](TObject*) { ++changing; };
    oid.OnChanged = [&](TObject*) { ++changed; };
    oid.SetValue("2.5.4.3");
    // Setting the value it already has raises neither event, so both counters stay at 1.
    oid.SetValue("2.5.4.3");
    EXPECT_EQ(oid.Name(), "CN");
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(changed, 1);
    oid.SetValue("1.2.3.4.5.6.7.8.9");
    // An identifier without a known name has an empty Name, and GetDisplayName falls back to the
    // dotted value.
    EXPECT_EQ(oid.Name(), "");
    EXPECT_EQ(oid.GetDisplayName(), "1.2.3.4.5.6.7.8.9");
    // The lookup ignores case, yet Name then returns the spelling that was passed in, "cn" and not
    // "CN".
    oid.SetName("cn");
    EXPECT_EQ(oid.Value(), "2.5.4.3");
    EXPECT_EQ(oid.Name(), "cn");
    // A name that is not known leaves the value as it was and raises no error, unlike malformed
    // text given to SetValue.
    oid.SetName("unknown name");
    EXPECT_EQ(oid.Value(), "2.5.4.3");
    // Text that is no identifier is refused, naming it.
    for (const char* bad : {"2.5.x", "2..5", "2.5.", "25", ".2.5"}) {
        // The texts cover a letter in an arc, an empty arc in the middle, at the end and at the
        // start, and a single arc without a dot.
        try {
            oid.SetValue(bad);
            ADD_FAILURE() << bad;
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seWrongDataFormat);
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
    oid.SetReadOnly(true);
    // The read-only check comes even before assigning an object to itself could be treated as no
    // change.
    EXPECT_EQ(CodeOf([&] { oid.Assign(&oid); }), seChangingReadOnlyObject);
    EXPECT_EQ(CodeOf([&] { oid.SetValue("2.5.4.6"); }), seChangingReadOnlyObject);
}

TEST(HxSignatureAlgorithmIdentifier, Derivations) {
    struct Case {
        const char* oid;
        THxHashAlgorithm hash;
        THxPaddingMode padding;
    } cases[] = {{"1.2.840.10045.4.3.2", haSHA2_256, THxPaddingMode::pmNone},
                 {"1.2.840.113549.1.1.11", haSHA2_256, THxPaddingMode::pmPKCS1},
                 {"1.2.840.113549.1.1.5", haSHA1, THxPaddingMode::pmPKCS1},
                 {"1.2.840.113549.1.1.4", haMD5, THxPaddingMode::pmPKCS1},
                 {"1.3.101.112", haNone, THxPaddingMode::pmNone},
                 {"1.2.840.10045.4.3.3", haSHA2_384, THxPaddingMode::pmNone}};
    for (const Case& c : cases) {
        THxSignatureAlgorithmIdentifier id;
        id.SetAlgorithm(THxOId(c.oid));
        EXPECT_EQ(id.HashAlgorithm(), c.hash) << c.oid;
        EXPECT_EQ(id.PaddingMode(), c.padding) << c.oid;
        // The PSS parameters keep their defaults when the algorithm is not PSS.
        EXPECT_EQ(id.PSSParams().SaltLength, 20) << c.oid;
    }
}

TEST(HxSignatureAlgorithmIdentifier, PssFromParsedNode) {
    THxASN1Compiler asn;
    TBytes der = FromHex("300b06092a864886f70d01010a");
    const TBytes params = FromHex(PssSha256);
    der.insert(der.end(), params.begin(), params.end());
    // The first length byte still covers the identifier alone. With 13 + 54 = 67 bytes it becomes
    // 65; one byte is enough for lengths below 128.
    der[1] = static_cast<uint8_t>(der.size() - 2);
    ASSERT_TRUE(asn.Parse(asn1_EC_PUBLIC_KEY_DESC, [&] {
        // An AlgorithmIdentifier inside a SubjectPublicKeyInfo shape.
        TBytes spki = {0x30, 0};
        spki.insert(spki.end(), der.begin(), der.end());
        // A BIT STRING with no unused bits and one zero byte completes the outer shape, which
        // serves only to provide an Algorithm node. The outer length becomes 2 + 67 + 4 - 2 = 71.
        for (uint8_t b : FromHex("03020000"))
            spki.push_back(b);
        spki[1] = static_cast<uint8_t>(spki.size() - 2);
        return spki;
    }()));
    THxSignatureAlgorithmIdentifier id;
    // Set before Parse on purpose: read-only refuses the setters, but Parse still fills the object
    // and leaves the flag on.
    id.SetReadOnly(true);
    id.Parse(asn.GetValueByName("Algorithm"));
    EXPECT_TRUE(id.ReadOnly());
    EXPECT_EQ(id.PaddingMode(), THxPaddingMode::pmPSS);
    // For PSS this stays at SHA-1 whatever the parameters say, so code that needs the signature's
    // hash has to read PSSParams.
    EXPECT_EQ(id.HashAlgorithm(), haSHA1);
    EXPECT_EQ(id.PSSParams().HashAlgorithm, haSHA2_256);
    EXPECT_EQ(id.Parameters(), params);
    // The clone is a plain algorithm identifier with the same contents.
    std::unique_ptr<THxPersistent> clone = id.Clone();
    EXPECT_STREQ(clone->ClassName(), "THxASN1AlgorithmIdentifier");
    EXPECT_EQ(static_cast<THxASN1AlgorithmIdentifier*>(clone.get())->Parameters(), params);
}

TEST(HxSignatureAlgorithmIdentifier, UnknownAlgorithmChangesNothing) {
    THxSignatureAlgorithmIdentifier id;
    id.SetAlgorithm(THxOId("1.2.840.10045.4.3.2"));
    EXPECT_EQ(CodeOf([&] { id.SetAlgorithm(THxOId("2.16.840.1.101.3.4.3.3")); }), seUnknownHashAlgorithm);
    // Plain RSA encryption names no signature hash, so this class refuses it, and Clear fails with
    // the same code.
    EXPECT_EQ(CodeOf([&] { id.SetRSAEncryption(); }), seUnknownHashAlgorithm);
    EXPECT_EQ(CodeOf([&] { id.Clear(); }), seUnknownHashAlgorithm);
    // RSASSA-PSS without parameters, or with a bad mask function.
    EXPECT_EQ(CodeOf([&] { id.SetAlgorithm(THxOId("1.2.840.113549.1.1.10")); }), seInvalidInputArgs);
    // After all the refused calls the identifier, its hash and its parameters are still those of
    // the one successful SetAlgorithm.
    EXPECT_EQ(id.Algorithm().Value(), "1.2.840.10045.4.3.2");
    EXPECT_EQ(id.HashAlgorithm(), haSHA2_256);
    EXPECT_TRUE(id.Parameters().empty());

    // The base class does not derive a hash, so it accepts plain RSA and gives it the NULL
    // parameters 05 00.
    THxASN1AlgorithmIdentifier plain;
    plain.SetRSAEncryption();
    EXPECT_EQ(plain.Parameters(), FromHex("0500"));
    EXPECT_EQ(plain.Algorithm().Name(), "RSA");
    plain.SetReadOnly(true);
    EXPECT_EQ(CodeOf([&] { plain.Clear(); }), seChangingReadOnlyObject);
}
