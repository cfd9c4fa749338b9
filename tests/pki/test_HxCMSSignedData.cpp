// Signed data: our signatures verified by `openssl cms -verify`, openssl's and
// python3-cryptography's verified by us, the default signer's layout and the checks
// that bind the signature to its content.

#include <gtest/gtest.h>

#include "CMSTestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"

using namespace tessaly;
using namespace tessaly::cmstest;

namespace {

// Gives the spelling that openssl expects after -inform. Any value other than cePEM and ceSMIME
// counts as DER.
const char* FormName(THxCMSEncoding encoding) {
    return encoding == cePEM ? "PEM" : encoding == ceSMIME ? "SMIME" : "DER";
}

// Signs with one signer and returns the encoded message. The signer's options are all set before
// Sign uses them, while attached matters only to Encode: the signature is made the same way
// whether or not the content travels with it.
TBytes SignWith(THxCertificate* certificate, const TBytes& content, bool attached, THxCMSEncoding encoding,
                bool pss = false, bool attributes = true, THxHashAlgorithm hash = haSHA2_256) {
    THxCMSSignerInfo signer(certificate);
    signer.SetHashAlgorithm(hash);
    if (pss)
        signer.SetSignatureAlgorithmType(saRSA_PSS_Encryption);
    // An empty set means no signed attributes, so the signature covers the content directly
    // instead of covering attributes that hold its digest. This decides which error a changed
    // content gives later.
    if (!attributes)
        signer.SetIncludedAttributes(THxCMSIncludedAttributes());
    THxCMSSignedData data;
    data.SetContent(content);
    data.Sign(&signer);
    data.FEncoding = encoding;
    TBytes out;
    data.Encode(out, attached);
    return out;
}

// Takes a message in any of the three forms and returns the outcome as a code, seSuccess included.
// A null content means that none was supplied, while a pointer to empty bytes supplies empty
// content; the tests depend on that difference.
THxErrorCode VerifyCode(THxCertificate* certificate, const TBytes& message, const TBytes* content) {
    return FailureOf([&] {
               TBytes der;
               THxCMSData::DecodeData(der, message);
               THxCMSSignedData data;
               data.Decode(der);
               if (content != nullptr)
                   data.SetDetachedContent(*content);
               data.Verify(certificate);
           })
        .Code;
}

} // namespace

TEST(HxCMSSignedData, OpensslVerifiesOurs) {
    const TBytes content = Bytes("Tessaly signs this line.\nAnd a second one.\n");
    const std::string contentFile = Folder() / "content.txt";
    WriteBytes(contentFile, content);
    struct TCase {
        std::string Identity;
        bool Pss;
        bool Attributes;
        THxHashAlgorithm Hash;
    };
    // The cases mix RSA with PKCS#1 and PSS padding and EC, with and without signed attributes,
    // over several digests. Each runs in three encodings, attached and detached, which makes 36
    // messages.
    const TCase cases[] = {{RSA(), false, true, haSHA2_256}, {RSA(), true, true, haSHA2_256},
                           {RSA(), false, false, haSHA1},    {EC(), false, true, haSHA2_384},
                           {EC(), false, false, haSHA2_256}, {RSA(), true, false, haSHA2_512}};
    for (const TCase& c : cases) {
        auto certificate = LoadIdentity(c.Identity);
        for (THxCMSEncoding encoding : {ceDER, cePEM, ceSMIME})
            for (bool attached : {true, false}) {
                SCOPED_TRACE(c.Identity + " pss=" + std::to_string(c.Pss) +
                             " attrs=" + std::to_string(c.Attributes) + " " + FormName(encoding) +
                             (attached ? " attached" : " detached"));
                const TBytes message =
                    SignWith(certificate.get(), content, attached, encoding, c.Pss, c.Attributes, c.Hash);
                const std::string file = Folder() / "ours.msg";
                WriteBytes(file, message);
                int status = 0;
                // -binary keeps openssl from converting line ends, which would change the digest.
                // A detached message needs -content to name the signed file; an attached one
                // carries its content along.
                const std::string out =
                    Shell("openssl cms -verify -noverify -binary -inform " + std::string(FormName(encoding)) +
                              " -in " + file + (attached ? "" : " -content " + contentFile) + " -out " +
                              Folder() / "verified.txt",
                          &status);
                EXPECT_EQ(status, 0) << out;
                // openssl writes out the content it verified, so this also shows that an attached
                // message holds exactly the bytes that were signed.
                EXPECT_EQ(ReadText(Folder() / "verified.txt"), Text(content));
                // And we read back what we wrote.
                EXPECT_EQ(VerifyCode(certificate.get(), message, attached ? nullptr : &content), seSuccess);
            }
    }
}

TEST(HxCMSSignedData, WeVerifyOpenssls) {
    // The CR LF pair and the control bytes would not survive a text conversion, so signing has to
    // work on the raw bytes.
    const TBytes content = Bytes("Content signed by the openssl command, binary mode.\r\n\x01\x02");
    const std::string contentFile = Folder() / "content2.bin";
    WriteBytes(contentFile, content);
    struct TCase {
        std::string Identity;
        std::string Options;
    };
    // Beyond digest and padding, -noattr signs the content without attributes, and -keyid names
    // the signer by subject key identifier instead of issuer and serial number. Our side has to
    // find the certificate either way.
    const TCase cases[] = {{RSA(), "-md sha256"},
                           {RSA(), "-md sha1"},
                           {RSA(), "-md sha256 -keyopt rsa_padding_mode:pss"},
                           {RSA(), "-md sha384 -noattr"},
                           {RSA(), "-md sha256 -keyid"},
                           {EC(), "-md sha256"},
                           {EC(), "-md sha512 -noattr"}};
    for (const TCase& c : cases) {
        auto certificate = LoadIdentity(c.Identity);
        for (const char* form : {"DER", "PEM", "SMIME"})
            for (bool attached : {true, false}) {
                SCOPED_TRACE(c.Identity + " " + c.Options + " " + form +
                             (attached ? " attached" : " detached"));
                const std::string file = Folder() / "theirs.msg";
                int status = 0;
                const std::string out =
                    Shell("openssl cms -sign -binary -signer " + c.Identity + ".crt -inkey " + c.Identity +
                              ".key " + c.Options + " -in " + contentFile + " -outform " + form +
                              (attached ? " -nodetach" : "") + " -out " + file,
                          &status);
                // Every pass writes to the same file name. Without this stop, a failed openssl run
                // would leave the previous message in place, and the checks below would read that
                // one.
                ASSERT_EQ(status, 0) << out;
                // Detached S/MIME is multipart/signed: the signature part is read, the
                // content is passed beside it.
                const TBytes message = ReadBytes(file);
                EXPECT_EQ(VerifyCode(certificate.get(), message, attached ? nullptr : &content), seSuccess);
                // A changed content byte is caught by the message digest (or the signature).
                TBytes changed = content;
                // Index 3 is the "t" of "Content"; flipping the lowest bit turns 0x74 into 0x75, a
                // "u". The length stays the same, so only the value of the content can give it
                // away.
                changed[3] ^= 1;
                // Only a detached message takes its content from the caller here; in an attached
                // one the signed bytes travel inside the message.
                if (!attached) {
                    // With signed attributes the stored digest no longer matches; with -noattr
                    // there is no stored digest, and the signature itself fails. Both codes are
                    // therefore right, depending on the case.
                    const THxErrorCode code = VerifyCode(certificate.get(), message, &changed);
                    EXPECT_TRUE(code == seInvalidMessageDigest || code == seInvalidSignature) << code;
                }
            }
    }
}

// DSA signers both ways: ours under SHA-1, SHA-224 and SHA-256 (the identifier naming
// the digest) for openssl cms -verify, openssl's DSA signatures for us.
TEST(HxCMSSignedData, DSASignersAgreeWithOpenssl) {
    auto certificate = LoadIdentity(DSA());
    const TBytes content = Bytes("A DSA-signed line.\n");
    const std::string contentFile = Folder() / "dsa_content.txt";
    WriteBytes(contentFile, content);
    // OId is the name openssl prints for the signature identifier, and Md is the value for its -md
    // option. Each row keeps these in step with the digest given to our signer.
    const struct {
        THxHashAlgorithm Hash;
        const char* OId;
        const char* Md;
    } hashes[] = {{haSHA1, "dsaWithSHA1", "sha1"},
                  {haSHA2_224, "dsa_with_SHA224", "sha224"},
                  {haSHA2_256, "dsa_with_SHA256", "sha256"}};
    for (const auto& h : hashes) {
        for (bool attributes : {true, false}) {
            for (bool attached : {true, false}) {
                SCOPED_TRACE(std::string(h.Md) + (attributes ? " attrs" : " noattr") +
                             (attached ? " attached" : " detached"));
                // The false before attributes turns PSS off, a padding that belongs to RSA and has
                // no meaning for a DSA key.
                const TBytes message =
                    SignWith(certificate.get(), content, attached, ceDER, false, attributes, h.Hash);
                const std::string file = Folder() / "ours_dsa.msg";
                WriteBytes(file, message);
                int status = 0;
                std::string out = Shell("openssl cms -verify -noverify -binary -inform DER -in " + file +
                                            (attached ? "" : " -content " + contentFile) + " -out " +
                                            Folder() / "dsa_verified.txt",
                                        &status);
                EXPECT_EQ(status, 0) << out;
                EXPECT_EQ(ReadText(Folder() / "dsa_verified.txt"), Text(content));
                // Verification alone would not show which identifier was written, so the structure
                // is printed and searched for the name that ties DSA to this digest.
                out = Shell("openssl cms -cmsout -print -inform DER -in " + file);
                EXPECT_NE(out.find(h.OId), std::string::npos) << out;
                EXPECT_EQ(VerifyCode(certificate.get(), message, attached ? nullptr : &content), seSuccess);

                const std::string theirs = Folder() / "theirs_dsa.msg";
                out = Shell("openssl cms -sign -binary -signer " + DSA() + ".crt -inkey " + DSA() +
                                ".key -md " + h.Md + (attributes ? "" : " -noattr") + " -in " + contentFile +
                                " -outform DER" + (attached ? " -nodetach" : "") + " -out " + theirs,
                            &status);
                ASSERT_EQ(status, 0) << out;
                // The opposite direction with the same digest and options: openssl signs and our
                // code verifies, so an error shared by our own signer and verifier cannot hide.
                EXPECT_EQ(VerifyCode(certificate.get(), ReadBytes(theirs), attached ? nullptr : &content),
                          seSuccess);
                TBytes changed = content;
                // Turns the leading "A", 0x41, into "@", 0x40. As the content is only passed
                // separately for detached messages, the check is limited to them.
                changed[0] ^= 1;
                if (!attached) {
                    const THxErrorCode code = VerifyCode(certificate.get(), ReadBytes(theirs), &changed);
                    EXPECT_TRUE(code == seInvalidMessageDigest || code == seInvalidSignature) << code;
                }
            }
        }
    }
    // A digest the DSA identifiers do not name is refused by name.
    const TFailure f =
        FailureOf([&] { SignWith(certificate.get(), content, true, ceDER, false, true, haSHA2_512); });
    // SHA-512 worked with RSA above, so the refusal comes from the pairing with DSA. It happens
    // while signing, before a message exists, and the text has to mention the digest.
    EXPECT_EQ(f.Code, seUnknownSignatureAlgorithm);
    EXPECT_NE(f.Message.find("SHA"), std::string::npos) << f.Message;
}

// Empty content is content: openssl's signatures over it verify, attached and
// detached, and ours over it verify for openssl.
TEST(HxCMSSignedData, EmptyContentSignsAndVerifies) {
    auto certificate = LoadIdentity(RSA());
    // Its address is passed as the detached content. That is not the same as passing null: the
    // content is there and has zero length.
    const TBytes empty;
    const std::string emptyFile = Folder() / "empty.txt";
    WriteBytes(emptyFile, empty);
    for (bool attributes : {true, false}) {
        for (bool attached : {true, false}) {
            SCOPED_TRACE(std::string(attributes ? "attrs" : "noattr") +
                         (attached ? " attached" : " detached"));
            const std::string theirs = Folder() / "theirs_empty.msg";
            int status = 0;
            std::string out =
                Shell("openssl cms -sign -binary -signer " + RSA() + ".crt -inkey " + RSA() +
                          ".key -md sha256" + (attributes ? "" : " -noattr") + " -in " + emptyFile +
                          " -outform DER" + (attached ? " -nodetach" : "") + " -out " + theirs,
                      &status);
            ASSERT_EQ(status, 0) << out;
            EXPECT_EQ(VerifyCode(certificate.get(), ReadBytes(theirs), attached ? nullptr : &empty),
                      seSuccess);
            // Content that is not empty does not verify against it.
            const TBytes one{'x'};
            // This runs for attached messages too. Content handed over by the caller is not
            // ignored in favour of the empty content inside the message; if it were, verification
            // would succeed here.
            const THxErrorCode code = VerifyCode(certificate.get(), ReadBytes(theirs), &one);
            EXPECT_TRUE(code == seInvalidMessageDigest || code == seInvalidSignature) << code;

            // The same combination in the other direction: our signer must also treat zero bytes
            // as content, and write a message that openssl accepts.
            const TBytes message = SignWith(certificate.get(), empty, attached, ceDER, false, attributes);
            const std::string ours = Folder() / "ours_empty.msg";
            WriteBytes(ours, message);
            out =
                Shell("openssl cms -verify -noverify -binary -inform DER -in " + ours +
                          (attached ? "" : " -content " + emptyFile) + " -out " + Folder() / "empty_out.txt",
                      &status);
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(ReadText(Folder() / "empty_out.txt"), "");
            // For a detached message the pointer to empty bytes is essential, since null would be
            // reported as missing content.
            EXPECT_EQ(VerifyCode(certificate.get(), message, attached ? nullptr : &empty), seSuccess);
        }
    }
    // A detached signature read without its content still says so.
    const TBytes detached = SignWith(certificate.get(), Bytes("abc"), false, ceDER);
    // The counterpart to the empty cases: null still means that nothing was given, so accepting
    // empty content must not weaken this error.
    EXPECT_EQ(VerifyCode(certificate.get(), detached, nullptr), seContentDataNotFound);
}

TEST(HxCMSSignedData, PythonCryptographySignerVerifies) {
    const std::string base = RSA();
    const std::string script = Folder() / "pysign.py";
    // The script takes the path of the key pair without extension and an output prefix. It signs
    // the same bytes twice, once with the content inside and once without, and adds "attached" or
    // "detached" to the prefix.
    WriteText(script,
              "import sys\n"
              "from cryptography import x509\n"
              "from cryptography.hazmat.primitives import hashes, serialization\n"
              "from cryptography.hazmat.primitives.serialization import pkcs7\n"
              "cert = x509.load_pem_x509_certificate(open(sys.argv[1] + '.crt','rb').read())\n"
              "key = serialization.load_pem_private_key(open(sys.argv[1] + '.key','rb').read(), None)\n"
              "for name, opts in (('attached', [pkcs7.PKCS7Options.Binary]),\n"
              "                   ('detached', [pkcs7.PKCS7Options.Binary, "
              "pkcs7.PKCS7Options.DetachedSignature])):\n"
              "    out = pkcs7.PKCS7SignatureBuilder().set_data(b'python content').add_signer(cert, key, "
              "hashes.SHA256()).sign(serialization.Encoding.DER, opts)\n"
              "    open(sys.argv[2] + name, 'wb').write(out)\n");
    int status = 0;
    // The / operator binds tighter than +, so the folder and "py_" are joined into a path before
    // being appended to the command.
    const std::string out = Shell("python3 " + script + " " + base + " " + Folder() / "py_", &status);
    ASSERT_EQ(status, 0) << out;
    auto certificate = LoadIdentity(base);
    const TBytes content = Bytes("python content");
    EXPECT_EQ(VerifyCode(certificate.get(), ReadBytes(Folder() / "py_attached"), nullptr), seSuccess);
    EXPECT_EQ(VerifyCode(certificate.get(), ReadBytes(Folder() / "py_detached"), &content), seSuccess);
    // The same detached file verified just above with its content. Without it, the code must name
    // the absent content and not a bad signature.
    EXPECT_EQ(VerifyCode(certificate.get(), ReadBytes(Folder() / "py_detached"), nullptr),
              seContentDataNotFound);
}

TEST(HxCMSSignedData, DefaultSignerLayout) {
    auto certificate = LoadIdentity(RSA());
    const TBytes content = Bytes("hello");
    THxCMSSignerInfo signer(certificate.get());
    // Version 1 goes with a signer named by issuer and serial number, which is what the
    // constructor gives when no identifier type is passed.
    EXPECT_EQ(signer.GetVersion(), 1);
    THxCMSSignedData data;
    data.SetContent(content);
    data.Sign(&signer);
    THxCMSSignature* signature = data.FSignatures->GetSignature(0);
    // Stops the test here if the count differs, because the lines below fetch the attributes by
    // index. Their order is checked along with their types.
    ASSERT_EQ(signature->FSignedAttributes->Count(), 3);
    EXPECT_EQ(signature->FSignedAttributes->GetAttribute(0)->AttrType().Value(), HxCMSConsts::IdContentType);
    EXPECT_EQ(signature->FSignedAttributes->GetAttribute(1)->AttrType().Value(),
              HxCMSConsts::IdMessageDigest);
    EXPECT_EQ(signature->FSignedAttributes->GetAttribute(2)->AttrType().Value(), HxCMSConsts::IdSigningTime);
    EXPECT_EQ(signature->GetContentType(), HxCMSConsts::IdData);
    // The attribute holds the digest of the content alone, with no ASN.1 header around it, which
    // is why a plain hash of the bytes has to match.
    EXPECT_EQ(signature->GetMessageDigest(), CipherFactory::CreateHash(haSHA2_256)->ComputeHash(content));
    // Signing time is UTC now, whole seconds.
    EXPECT_LT(std::abs(signature->GetSigningTime() - NowUTC()), 120.0 / 86400);
    // The signature is PKCS#1 v1.5 over the digest of the attributes under the SET tag.
    TBytes set = signature->FSignedAttributes->Encode();
    // In the message the attributes carry the implicit tag [0], 0xA0, but CMS computes the
    // signature over them as a SET OF, tag 0x31. Only this first byte differs; hashing the
    // encoding as it stands would not match the signature.
    ASSERT_EQ(set[0], 0xA0);
    set[0] = 0x31;
    // Checks the signature against the certificate directly, without going through Verify, so the
    // signing rule is tested on its own.
    EXPECT_TRUE(certificate->VerifyHash(CipherFactory::CreateHash(haSHA2_256)->ComputeHash(set),
                                        signature->FSignature, haSHA2_256, THxPaddingMode::pmPKCS1));
    const TBytes info = signature->Encode();
    // SEQUENCE (long length) { INTEGER 1 ...
    EXPECT_EQ(BytesToHex(TBytes(info.begin() + 4, info.begin() + 7)), BytesToHex(TBytes{0x02, 0x01, 0x01}));
    const std::string hex = BytesToHex(info);
    // The last two bytes, 05 00, are an explicit NULL as the algorithm's parameters. Searching for
    // them together with the identifier shows that they are not left out.
    EXPECT_NE(hex.find(BytesToHex(
                  TBytes{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00})),
              std::string::npos)
        << "rsaEncryption with NULL";
    // A signing time outside 1950..2049 is a GeneralizedTime.
    signer.SetSigningTime(EncodeDateTime(2051, 3, 4, 5, 6, 7, 0));
    const THxASN1Attribute* time = signer.FindSignedAttribute(HxCMSConsts::IdSigningTime)->GetValue(0);
    EXPECT_EQ(time->DataType(), dtGeneralizedTime);
    // GeneralizedTime has a four-digit year, so 2051 is written in full.
    EXPECT_EQ(Text(time->Data()), "20510304050607Z");
    // The last second that still fits UTCTime, whose year has two digits: 2049 is written as 49.
    // Reading it back must give 2049 again and not 1949.
    signer.SetSigningTime(EncodeDateTime(2049, 12, 31, 23, 59, 59, 0));
    EXPECT_EQ(Text(signer.FindSignedAttribute(HxCMSConsts::IdSigningTime)->GetValue(0)->Data()),
              "491231235959Z");
    EXPECT_EQ(signer.GetSigningTime(), EncodeDateTime(2049, 12, 31, 23, 59, 59, 0));
}

TEST(HxCMSSignedData, SignatureBindsContent) {
    auto certificate = LoadIdentity(RSA());
    auto other = LoadIdentity(RSA2());
    const TBytes content = Bytes("the content that was signed");
    const TBytes detached = SignWith(certificate.get(), content, false, ceDER);
    const TBytes attached = SignWith(certificate.get(), content, true, ceDER);
    EXPECT_EQ(VerifyCode(certificate.get(), detached, &content), seSuccess);
    // A detached signature without its content does not verify.
    EXPECT_EQ(VerifyCode(certificate.get(), detached, nullptr), seContentDataNotFound);
    TBytes changed = content;
    // Flips the case of the last letter, from "d" to "D". Signed attributes are present here, so
    // exactly the digest error is expected, unlike the tests that accept either code.
    changed.back() ^= 0x20;
    EXPECT_EQ(VerifyCode(certificate.get(), detached, &changed), seInvalidMessageDigest);
    // A missing signer is reported as such.
    EXPECT_EQ(VerifyCode(other.get(), attached, nullptr), seSignatureNotFound);
    // A changed signature value.
    TBytes broken = attached;
    // The signature value stands at the end of the encoding, so the fifth byte from the end lies
    // inside it. The structure still parses and the digest still matches, leaving only the
    // signature to fail.
    broken[broken.size() - 5] ^= 1;
    EXPECT_EQ(VerifyCode(certificate.get(), broken, nullptr), seInvalidSignature);

    // Verifying a PSS signature leaves the certificate key's own PSS parameters alone.
    const THxPSSParams before = certificate->GetKey()->PSSParams();
    // Signing uses SHA-512 with PSS, while the key's own parameters were saved before. They are
    // compared after both signing and verifying, so a change by either step would show.
    const TBytes pss = SignWith(certificate.get(), content, true, ceDER, true, true, haSHA2_512);
    EXPECT_EQ(VerifyCode(certificate.get(), pss, nullptr), seSuccess);
    EXPECT_EQ(certificate->GetKey()->PSSParams().HashAlgorithm, before.HashAlgorithm);
    EXPECT_EQ(certificate->GetKey()->PSSParams().SaltLength, before.SaltLength);

    // The content-type attribute names the encapsulated type, whatever it is.
    {
        THxCMSContentInfo nested;
        // The bytes are no real envelope; only the type given with them matters. Signing treats
        // the content as opaque and copies the type into the content-type attribute.
        nested.SetContent(THxOId(HxCMSConsts::IdEnvelopedData), content);
        THxCMSSignedData data;
        data.SetContentInfo(&nested);
        THxCMSSignerInfo signer(certificate.get());
        data.Sign(&signer);
        EXPECT_EQ(data.FSignatures->GetSignature(0)->GetContentType(), HxCMSConsts::IdEnvelopedData);
        TBytes out;
        data.Encode(out, true);
        EXPECT_EQ(VerifyCode(certificate.get(), out, nullptr), seSuccess);
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(asn1_SIGNED_DATA_DESC, out));
        // CMS requires version 3 as soon as the encapsulated content is of a type other than plain
        // data, even with a signer of version 1.
        EXPECT_EQ(asn.GetValueByName("Version")->GetAsInteger(), 3);
    }

    // Signed attributes without a message digest, or naming another content type.
    for (int variant = 0; variant < 2; ++variant) {
        THxCMSSignerInfo signer(certificate.get());
        THxCMSIncludedAttributes set;
        set.Include(ciaContentType).Include(ciaSigningTime);
        if (variant == 1) {
            set.Include(ciaMessageDigest);
            signer.SetContentType("1.2.840.113549.1.7.3");
        }
        signer.SetIncludedAttributes(set);
        THxCMSSignedData data;
        data.SetContent(content);
        data.Sign(&signer);
        TBytes out;
        data.Encode(out, true);
        EXPECT_EQ(VerifyCode(certificate.get(), out, nullptr),
                  variant == 0 ? seMessageDigestNotExists : seInvalidSignature);
    }
}

TEST(HxCMSSignedData, VersionAndDigestAlgorithms) {
    auto certificate = LoadIdentity(RSA());
    THxCMSSignedData data;
    data.SetContent(Bytes("content"));
    THxCMSSignerInfo first(certificate.get());
    data.Sign(&first);
    // The same signer signs twice on purpose: both signatures are kept, while its digest algorithm
    // and its certificate must be listed once.
    data.Sign(&first);
    THxCMSSignerInfo third(certificate.get());
    third.SetHashAlgorithm(haSHA1);
    data.Sign(&third);
    TBytes out;
    data.Encode(out, true);
    THxCMSSignedData read;
    read.Decode(out);
    EXPECT_EQ(read.FSignatures->Count(), 3);
    ASSERT_EQ(read.FDigestAlgorithms.size(), 2u);
    // These are SHA-1 and SHA-256. SHA-1 comes first although its signer was added last, so the
    // list does not follow the order of signing.
    EXPECT_EQ(read.FDigestAlgorithms[0], "1.3.14.3.2.26");
    EXPECT_EQ(read.FDigestAlgorithms[1], "2.16.840.1.101.3.4.2.1");
    // All three signatures use one certificate, so it is embedded once and not once for each
    // signer.
    EXPECT_EQ(read.FCertificates.size(), 1u);
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_SIGNED_DATA_DESC, out));
    EXPECT_EQ(asn.GetValueByName("Version")->GetAsInteger(), 1);
    // A subject-key-identifier signer raises the version to 3.
    THxCMSSignerInfo keyId(sitSubjectKeyIdentifier, certificate.get());
    // Added to the same object, which is then encoded again. One signer of this kind among four is
    // enough to raise the version of the whole message.
    data.Sign(&keyId);
    data.Encode(out, true);
    ASSERT_TRUE(asn.Parse(asn1_SIGNED_DATA_DESC, out));
    EXPECT_EQ(asn.GetValueByName("Version")->GetAsInteger(), 3);
    // What openssl reads in our output.
    const std::string file = Folder() / "print.der";
    WriteBytes(file, out);
    int status = 0;
    const std::string printed = Shell("openssl cms -cmsout -print -inform DER -in " + file, &status);
    ASSERT_EQ(status, 0) << printed;
    // openssl prints its own names for the fields, so finding them shows that another
    // implementation reads the attributes, the version and both digests as intended.
    for (const char* field : {"contentType", "messageDigest", "signingTime", "version: 3", "sha1", "sha256"})
        EXPECT_NE(printed.find(field), std::string::npos) << field << "\n" << printed;
    // Small RSA keys do not sign.
    auto small = LoadIdentity(RSA512());
    THxCMSSignerInfo weak(small.get());
    // The key is refused when Sign is called; creating the signer information for it still works.
    EXPECT_EQ(FailureOf([&] { data.Sign(&weak); }).Code, seSmallCertificateKeyLength);
}
