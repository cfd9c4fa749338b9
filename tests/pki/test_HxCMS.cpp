// CMS parts: signer and recipient identifiers, originator keys, the standard signed
// attributes kept by a signer info, S/MIME capabilities and the content info.

#include <gtest/gtest.h>

#include "CMSTestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"

using namespace tessaly;
using namespace tessaly::cmstest;

namespace {

// A certificate without a subject key identifier.
std::string WithoutKeyIdentifier() {
    const std::string base = Folder() / "noski";
    // The files are made once and found again by later calls, which then get the same key and
    // certificate.
    if (ReadText(base + ".crt").empty()) {
        int status = 0;
        const std::string out =
            Shell("openssl req -new -nodes -newkey rsa:1024 -keyout " + base + ".key -subj /CN=noski -out " +
                      base + ".csr && openssl x509 -req -in " + base + ".csr -signkey " + base +
                      ".key -out " + base + ".crt -days 30",
                  &status);
        // An ASSERT cannot be used here: it returns without a value, and this function returns a
        // string.
        EXPECT_EQ(status, 0) << out;
    }
    return base;
}

} // namespace

// Follows one identifier object through its forms. Init resets it to a certificate before each
// variation, so a mismatch comes from the one field changed after it.
TEST(HxCMSIdentifiers, MatchingAndEncoding) {
    auto rsa = LoadIdentity(RSA());
    auto other = LoadIdentity(RSA2());
    auto bare = LoadIdentity(WithoutKeyIdentifier());

    THxCMSSubjectIdentifier id;
    // Asking for the key identifier form fails when the certificate has none; there is no silent
    // change to issuer and serial number.
    EXPECT_EQ(FailureOf([&] { id.Init(sitSubjectKeyIdentifier, bare.get()); }).Code,
              seNullSubjectKeyIdentifier);
    // Without a type argument Init accepts such a certificate, and matching then rests on issuer
    // and serial number.
    id.Init(bare.get());
    EXPECT_EQ(id.FSubjectKeyIdentifier, "");
    EXPECT_TRUE(id.CheckCertificateMatching(bare.get()));
    EXPECT_FALSE(id.CheckCertificateMatching(rsa.get()));

    // Key identifiers match without regard to case.
    id.Init(sitSubjectKeyIdentifier, rsa.get());
    // Changes the case of the letters and nothing else, so the value stays the same hexadecimal
    // number.
    std::string upper = id.FSubjectKeyIdentifier;
    for (char& c : upper)
        c = char(toupper(c));
    id.FSubjectKeyIdentifier = upper;
    EXPECT_TRUE(id.CheckCertificateMatching(rsa.get()));
    EXPECT_FALSE(id.CheckCertificateMatching(other.get()));

    // Same issuer, other serial; same serial, other issuer.
    id.Init(rsa.get());
    // Both fields must agree: replacing either one alone is enough to lose the match.
    id.FSerialNumber = other->GetSerialNumber();
    EXPECT_FALSE(id.CheckCertificateMatching(rsa.get()));
    id.Init(rsa.get());
    id.FIssuer->Assign(other->GetIssuerName());
    EXPECT_FALSE(id.CheckCertificateMatching(rsa.get()));

    // A key identifier with and without its date, through a recipient encrypted key.
    for (TDateTime date : {TDateTime(0), EncodeDateTime(2031, 5, 6, 7, 8, 9, 0)}) {
        THxCMSSubjectIdentifier keyId;
        keyId.Init(sitKeyIdentifier, rsa.get());
        keyId.FDate = date;
        const TBytes der = keyId.Encode();
        EXPECT_EQ(der[0], 0xA0);
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(asn1_RECIPIENT_KEY_IDENTIFIER_DESC, der));
        EXPECT_EQ(asn.GetValueByName("Date")->GetIsNull(), date == 0);
        THxCMSKeyAgreeRecipientInfo kari;
        kari.FRecipientIdentifier->Assign(&keyId);
        kari.FOriginator->FIdentifierType = oitPublicKeyInfo;
        kari.FOriginator->FAlgorithm->SetAlgorithm(THxOId("1.3.101.110"));
        // Equal bytes make the start of the key easy to find: the sequence searched for below ends
        // with the first 0x42, so the key must follow its algorithm directly.
        kari.FOriginator->FPublicKey = TBytes(32, 0x42);
        kari.FKeyEncryptionAlgorithm->SetAlgorithm(THxOId("2.16.840.1.101.3.4.1.5"));
        kari.FEncryptedKey = TBytes(24, 0x11);
        TBytes encoded;
        kari.Encode(encoded);
        THxASN1Compiler envelope;
        ASSERT_TRUE(envelope.Parse(asn1_KEY_AGREE_RECIPIENT_INFO_DESC, encoded));
        // An originator key without parameters is written without them.
        EXPECT_NE(BytesToHex(encoded).find(
                      BytesToHex(TBytes{0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x6E, 0x03, 0x21, 0x00, 0x42})),
                  std::string::npos);
        // Takes in just the recipient identifier from the encoded element, then compares type,
        // date and key identifier with what was written.
        THxCMSKeyAgreeRecipientInfo read;
        read.FRecipientIdentifier->Parse(envelope.GetValueByName("Rid"));
        EXPECT_EQ(read.FRecipientIdentifier->FSubjectIdentifierType, sitKeyIdentifier);
        EXPECT_EQ(read.FRecipientIdentifier->FDate, date);
        EXPECT_EQ(read.FRecipientIdentifier->FSubjectKeyIdentifier, keyId.FSubjectKeyIdentifier);
    }

    // A read-only identifier refuses changes but still parses.
    THxCMSSubjectIdentifier locked;
    locked.SetReadOnly(true);
    // Assign and Init are refused with the same code, so a caller can test for one error whichever
    // way it tried to change the object.
    EXPECT_EQ(FailureOf([&] { locked.Assign(&id); }).Code, seChangingReadOnlyObject);
    EXPECT_EQ(FailureOf([&] { locked.Init(rsa.get()); }).Code, seChangingReadOnlyObject);
}

// Goes from a default signer info through its attributes and digests to signing. The steps build
// on each other: the digest checks use the algorithm set just before them, and the signature is
// assigned from `keyed`.
TEST(HxCMSSignerInfo, StandardAttributes) {
    auto rsa = LoadIdentity(RSA());
    THxCMSSignerInfo signer;
    // Version 1 goes with identification by issuer and serial number; the signer identified by its
    // key further down reports 3.
    EXPECT_EQ(signer.GetVersion(), 1);
    EXPECT_EQ(signer.FDigestAlgorithm->Algorithm().Value(), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(signer.FSignatureAlgorithm->Parameters(), (TBytes{0x05, 0x00}));
    EXPECT_EQ(signer.FSignedAttributes->Count(), 0);
    // No attributes encode to no bytes at all, not to an empty set.
    EXPECT_EQ(signer.FSignedAttributes->Encode(), TBytes());
    signer.SetIncludedAttributes(THxCMSIncludedAttributes());
    EXPECT_EQ(signer.FSignedAttributes->Count(), 0);
    THxCMSIncludedAttributes set;
    set.Include(ciaContentType).Include(ciaSigningTime);
    signer.SetIncludedAttributes(set);
    ASSERT_EQ(signer.FSignedAttributes->Count(), 2);
    // The attributes have a fixed place: content type comes first, signing time second.
    EXPECT_EQ(signer.FSignedAttributes->GetAttribute(0)->AttrType().Value(), HxCMSConsts::IdContentType);
    EXPECT_EQ(signer.FSignedAttributes->GetAttribute(1)->AttrType().Value(), HxCMSConsts::IdSigningTime);
    // 0xA0 is the [0] tag under which a signer info carries its signed attributes.
    EXPECT_EQ(signer.FSignedAttributes->Encode()[0], 0xA0);
    const TDateTime time = signer.GetSigningTime();
    // Widening the set must not stamp a new time: an attribute already present keeps its value.
    signer.SetIncludedAttributes(THxCMSIncludedAttributes(set).Include(ciaMessageDigest));
    EXPECT_EQ(signer.GetSigningTime(), time);
    // A time of 0 removes the attribute, so the included set, which reflects the attributes
    // present, loses the flag as well.
    signer.SetSigningTime(0);
    EXPECT_EQ(signer.GetSigningTime(), 0);
    EXPECT_FALSE(signer.GetIncludedAttributes().Has(ciaSigningTime));

    signer.SetHashAlgorithm(haSHA2_384);
    EXPECT_EQ(signer.FDigestAlgorithm->Algorithm().Value(), "2.16.840.1.101.3.4.2.2");
    TBytesStream stream(Bytes("0123456789abcdefghij"));
    // A count of 0 means the whole stream from its start, even though the position is 5. A count
    // above 0 starts at the current position: 10 bytes from position 5 are "56789abcde".
    stream.SetPosition(5);
    EXPECT_EQ(signer.ComputeDigest(&stream, 0), signer.ComputeDigest(Bytes("0123456789abcdefghij")));
    // The call before has read the stream, so the position must be set again.
    stream.SetPosition(5);
    EXPECT_EQ(signer.ComputeDigest(&stream, 10), signer.ComputeDigest(Bytes("56789abcde")));
    // SetMessageDigest has not been called yet, so the error is a missing digest and not a wrong
    // one.
    EXPECT_EQ(FailureOf([&] { signer.VerifyDigest(TBytes()); }).Code, seMessageDigestNotExists);
    signer.SetMessageDigest(signer.ComputeDigest(Bytes("x")));
    // VerifyDigest takes the content, not its digest, and reports through exceptions: returning at
    // all is the success.
    signer.VerifyDigest(Bytes("x"));
    EXPECT_EQ(FailureOf([&] { signer.VerifyDigest(Bytes("y")); }).Code, seInvalidMessageDigest);

    THxCMSSignerInfo keyed(sitSubjectKeyIdentifier, rsa.get());
    EXPECT_EQ(keyed.GetVersion(), 3);
    // Setting the certificate builds the identifier anew as issuer and serial number, replacing
    // the key identifier form asked for in the constructor.
    keyed.SetCertificate(rsa.get());
    EXPECT_EQ(keyed.FSid->FSubjectIdentifierType, sitIssuerAndSerialNumber);
    auto clone = keyed.Clone();
    // The clone points to the same certificate object as the original, so that object has to
    // outlive both. The link to a certificate list is not taken over.
    EXPECT_EQ(static_cast<THxCMSSignerInfo*>(clone.get())->FCertificate, rsa.get());
    EXPECT_EQ(static_cast<THxCMSSignerInfo*>(clone.get())->FCertificates, nullptr);

    // Signing twice keeps the first digest and time; a clone carries no signature.
    THxCMSSignature signature;
    // Must come before Assign and Sign: a read-only object refuses changes, as the last check of
    // this test shows.
    signature.SetReadOnly(false);
    signature.Assign(&keyed);
    signature.FContent = Bytes("first");
    signature.Sign();
    const TBytes digest = signature.GetMessageDigest();
    // Changed content is not picked up by a second Sign, because the digest attribute already
    // exists and is kept. After this call the digest is still that of "first".
    signature.FContent = Bytes("second");
    signature.Sign();
    EXPECT_EQ(signature.GetMessageDigest(), digest);
    auto copy = signature.Clone();
    EXPECT_TRUE(static_cast<THxCMSSignature*>(copy.get())->FSignature.empty());
    EXPECT_TRUE(static_cast<THxCMSSignature*>(copy.get())->FContent.empty());
    signature.SetReadOnly(true);
    EXPECT_EQ(FailureOf([&] { signature.SetHashAlgorithm(haSHA1); }).Code, seChangingReadOnlyObject);
}

// Reads a message signed by openssl, which adds its S/MIME capabilities as a signed attribute by
// default, and checks that our encoding of the parsed list gives the same bytes.
TEST(HxCMSSignerInfo, SMIMECapabilitiesFromOpenssl) {
    const std::string contentFile = Folder() / "caps.txt";
    WriteText(contentFile, "capabilities");
    const std::string file = Folder() / "caps.der";
    int status = 0;
    const std::string out = Shell("openssl cms -sign -nodetach -binary -signer " + RSA() + ".crt -inkey " +
                                      RSA() + ".key -in " + contentFile + " -outform DER -out " + file,
                                  &status);
    ASSERT_EQ(status, 0) << out;
    THxCMSSignedData data;
    data.Decode(ReadBytes(file));
    // GetSignature(0) below depends on there being a signature.
    ASSERT_EQ(data.FSignatures->Count(), 1);
    THxCMSSignature* signature = data.FSignatures->GetSignature(0);
    EXPECT_TRUE(signature->GetIncludedAttributes().Has(ciaSMIMEAttribute));
    // Guards against a list that was read as empty or cut short, for which the comparison below
    // would say little.
    ASSERT_GT(signature->FSMIMEAttributes->Count(), 3);
    // The list encodes to the value openssl wrote.
    const THxASN1Attribute* value =
        signature->FindSignedAttribute(HxCMSConsts::IdSMIMECapabilities)->GetValue(0);
    const TBytes encoded = signature->FSMIMEAttributes->Encode();
    // The capability list may encode with more bytes in front than the attribute value has, so the
    // tail is compared. This check keeps the subtraction from the end inside the buffer.
    ASSERT_GE(encoded.size(), value->Data().size());
    EXPECT_EQ(BytesToHex(TBytes(encoded.end() - value->Data().size(), encoded.end())),
              BytesToHex(value->Data()));
    // The carried certificate is found for the signer and can go.
    EXPECT_NE(signature->FCertificate, nullptr);
    data.ClearCertificates();
    EXPECT_TRUE(data.FCertificates.empty());
}

// A content stream is taken from the position it has when SetDataStream is called up to its end;
// the bytes before that position are not content.
TEST(HxCMSContentInfo, StreamRangesAndReadOnly) {
    THxCMSContentInfo info;
    TBytesStream stream(Bytes("abcdef"));
    // At the end of a 6-byte stream the range is 6 - 6 = 0 bytes, which is an empty content and
    // not an error.
    stream.SetPosition(6);
    info.SetDataStream(&stream);
    EXPECT_EQ(info.FContentStream.Size(), 0);
    EXPECT_TRUE(info.GetContent().empty());
    stream.SetPosition(2);
    info.SetDataStream(&stream);
    // Read twice on purpose: getting the content must not use the stream up.
    EXPECT_EQ(Text(info.GetContent()), "cdef");
    EXPECT_EQ(Text(info.GetContent()), "cdef");
    info.SetReadOnly(true);
    EXPECT_EQ(FailureOf([&] { info.SetData(Bytes("x")); }).Code, seChangingReadOnlyObject);
    EXPECT_EQ(FailureOf([&] { info.Clear(); }).Code, seChangingReadOnlyObject);
    // The refused calls changed nothing, and reading is still allowed on a read-only object.
    EXPECT_EQ(Text(info.GetContent()), "cdef");
}
