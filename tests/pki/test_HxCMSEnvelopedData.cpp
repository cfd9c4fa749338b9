// Enveloped data: our messages decrypted by `openssl cms -decrypt`, openssl's
// decrypted by us, recipient infos of every kind written back as read, and the
// checks on keys, IVs and padding.

#include <gtest/gtest.h>

#include <functional>

#include "Asn1TestUtil.h"
#include "CMSTestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"

using namespace tessaly;
using namespace tessaly::cmstest;
using namespace tessaly::asn1test;

namespace {

// The names are those openssl takes for -inform, so the result goes straight into its command
// line. Whatever is neither PEM nor S/MIME counts as DER.
const char* FormName(THxCMSEncoding encoding) {
    return encoding == cePEM ? "PEM" : encoding == ceSMIME ? "SMIME" : "DER";
}

// Init comes first because it makes the content key that AddRecipient then encrypts for each
// certificate; Encode comes last. If `key` is given it receives the content key, with which a test
// can encrypt contents of its own.
TBytes Envelope(const TBytes& content, THxSymmetricAlgorithm cipher, THxCMSEncoding encoding,
                const std::vector<THxCertificate*>& recipients, TBytes* key = nullptr) {
    THxCMSEnvelopedData data;
    data.Init(content, cipher);
    for (THxCertificate* certificate : recipients) {
        THxCMSRecipient recipient(certificate);
        data.AddRecipient(&recipient);
    }
    // Has to be copied before Encode, which wipes the key.
    if (key != nullptr)
        *key = data.FContentEncryptionKey;
    data.FEncoding = encoding;
    TBytes out;
    data.Encode(out);
    return out;
}

// The byte-array road: the text forms are brought to DER first, then decoded and decrypted. Errors
// of any step reach the caller, so FailureOf around Open covers all three.
TBytes Open(const TBytes& message, THxCertificate* certificate) {
    TBytes der, plain;
    THxCMSData::DecodeData(der, message);
    THxCMSEnvelopedData data;
    data.Decode(der);
    data.Decrypt(plain, certificate);
    return plain;
}

// The stream road to the same result as Open. DecodeStream reports the form it found in
// `encoding`, and that decides which of the two streams is decoded next.
TBytes OpenStream(const TBytes& message, THxCertificate* certificate) {
    TBytesStream in(message);
    TBytesStream der;
    THxCMSEncoding encoding;
    THxCMSData::DecodeStream(&in, &der, encoding);
    THxCMSEnvelopedData data;
    TStream* source = &in;
    if (encoding != ceDER) {
        // Writing has left the position at the end, so the stream must go back to its start before
        // it is read. A message that is already DER is read from `in` itself.
        der.SetPosition(0);
        source = &der;
    }
    data.DecodeStream(source);
    TBytesStream out;
    data.DecryptToStream(certificate, &out);
    return out.BytesCopy();
}

// Gives the same bytes on every run. The term i * 7 alone would repeat after 256 bytes; i / 251
// shifts it, so byte 0 is 0 but byte 256 is 1, and a block lost, repeated or moved shows up in a
// comparison.
TBytes Pattern(size_t size) {
    TBytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t(i * 7 + i / 251);
    return out;
}

// The DER message again with `content` (an encoded element, or nothing) in place of
// its EncryptedContent; `octets` gets the encrypted octets of the original.
TBytes WithEncryptedContent(const TBytes& der, const TBytes& content, TBytes* octets = nullptr) {
    THxASN1Compiler asn;
    EXPECT_TRUE(asn.Parse(asn1_ENVELOPED_DATA_DESC, der));
    THxLexemInfo* info = asn.GetValueByName("EncryptedContentInfo");
    if (octets != nullptr)
        *octets = info->GetValueByName("EncryptedContent")->GetAsBytes();
    // `content` goes in with its own tag and length, so the caller picks the form: 0x80 in front
    // of the octets gives the normal one, an empty array leaves the element out.
    const TBytes encryptedInfo =
        DerTlv(0x30, Cat({info->GetValueByName("ContentType")->GetEncodedData(),
                          info->GetValueByName("ContentEncryptionAlgorithm")->GetEncodedData(), content}));
    // The surrounding elements cannot be copied because their lengths change with the content.
    // They are built again from the inside out, while version and recipient infos are taken over
    // byte for byte.
    const TBytes enveloped =
        DerTlv(0x30, Cat({asn.GetValueByName("Version")->GetEncodedData(),
                          asn.GetValueByName("RecipientInfos")->GetEncodedData(), encryptedInfo}));
    return DerTlv(0x30, Cat({asn.GetValueByName("ContentType")->GetEncodedData(), DerTlv(0xA0, enveloped)}));
}

} // namespace

// Runs each cipher with each form. Both recipients are tried with openssl and then with our two
// decoding roads, so one message is opened four times.
TEST(HxCMSEnvelopedData, OpensslDecryptsOurs) {
    auto rsa = LoadIdentity(RSA());
    auto rsa2 = LoadIdentity(RSA2());
    // 1000 is a multiple of 8 but not of 16: Triple DES has to add a whole block of padding, AES
    // adds 8 bytes. Both give 1008 bytes.
    const TBytes content = Pattern(1000);
    for (THxSymmetricAlgorithm cipher : {saAES128_cbc, saAES192_cbc, saAES256_cbc, saTripleDES_cbc})
        for (THxCMSEncoding encoding : {ceDER, cePEM, ceSMIME}) {
            SCOPED_TRACE(std::to_string(int(cipher)) + " " + FormName(encoding));
            const TBytes message = Envelope(content, cipher, encoding, {rsa.get(), rsa2.get()});
            const std::string file = Folder() / "env.msg";
            WriteBytes(file, message);
            for (const std::string& who : {RSA(), RSA2()}) {
                int status = 0;
                const std::string out = Shell(
                    "openssl cms -decrypt -binary -inform " + std::string(FormName(encoding)) + " -in " +
                        file + " -recip " + who + ".crt -inkey " + who + ".key -out " + Folder() / "dec.bin",
                    &status);
                EXPECT_EQ(status, 0) << out;
                EXPECT_EQ(ReadBytes(Folder() / "dec.bin"), content);
            }
            // The byte road opens with the first recipient and the stream road with the second, so
            // a recipient info that is not the first in the list gets found too.
            EXPECT_EQ(Open(message, rsa.get()), content);
            EXPECT_EQ(OpenStream(message, rsa2.get()), content);
        }
}

TEST(HxCMSEnvelopedData, WeDecryptOpenssls) {
    auto rsa = LoadIdentity(RSA());
    auto rsa2 = LoadIdentity(RSA2());
    // 777 leaves 9 bytes over in blocks of 16 and 1 in blocks of 8, so both block sizes end with 7
    // bytes of padding.
    const TBytes content = Pattern(777);
    const std::string contentFile = Folder() / "env_content.bin";
    WriteBytes(contentFile, content);
    for (const char* cipher : {"-aes128", "-aes192", "-aes256", "-des3"})
        for (const char* form : {"DER", "PEM", "SMIME"}) {
            SCOPED_TRACE(std::string(cipher) + " " + form);
            const std::string file = Folder() / "theirs.env";
            int status = 0;
            const std::string out =
                Shell("openssl cms -encrypt -binary " + std::string(cipher) + " -in " + contentFile +
                          " -outform " + form + " -out " + file + " " + RSA() + ".crt " + RSA2() + ".crt",
                      &status);
            // The same file name serves every pass. Going on after a failure could read the
            // message of the pass before and compare the wrong one.
            ASSERT_EQ(status, 0) << out;
            const TBytes message = ReadBytes(file);
            EXPECT_EQ(Open(message, rsa.get()), content);
            EXPECT_EQ(OpenStream(message, rsa2.get()), content);
        }
}

// What is not read is refused by name: authenticated enveloped data (openssl with a
// GCM content cipher) and RSA-OAEP key transport.
TEST(HxCMSEnvelopedData, UnsupportedFormsAreNamed) {
    auto rsa = LoadIdentity(RSA());
    const std::string contentFile = Folder() / "unsupported.txt";
    WriteText(contentFile, "not for us");
    const struct {
        const char* Options;
        const char* Named;
    } cases[] = {{"-aes-256-gcm", "AuthEnvelopedData"},
                 {"-aes-256-cbc -keyopt rsa_padding_mode:oaep", "RSA-OAEP key transport"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Options);
        const std::string file = Folder() / "unsupported.der";
        int status = 0;
        const std::string out =
            // -keyopt applies to the -recip before it.
            Shell("openssl cms -encrypt -binary -in " + contentFile + " -outform DER -out " + file +
                      " -recip " + RSA() + ".crt " + c.Options,
                  &status);
        ASSERT_EQ(status, 0) << out;
        const TBytes message = ReadBytes(file);
        // Each function covers decoding and decryption together, so the test does not fix which of
        // the two steps refuses, just that the message names the form.
        for (const auto& open : {std::function<TBytes()>([&] { return Open(message, rsa.get()); }),
                                 std::function<TBytes()>([&] { return OpenStream(message, rsa.get()); })}) {
            const TFailure f = FailureOf([&] { open(); });
            EXPECT_NE(f.Message.find(c.Named), std::string::npos) << f.Message;
        }
    }
}

// Makes one message for each kind of recipient info and checks that decoding loses nothing,
// including for the kinds that cannot be decrypted here.
TEST(HxCMSEnvelopedData, RecipientInfosWrittenBackAsRead) {
    const std::string contentFile = Folder() / "ri_content.txt";
    WriteText(contentFile, "recipient infos");
    const std::string ec = EC();
    struct TCase {
        std::string Options;
        THxCMSRecipientInfoType Kind;
    };
    // Each entry pairs the openssl options that add a recipient with the kind that must be read
    // from the result. The options give exactly one recipient, which is what the count below
    // relies on.
    const TCase cases[] = {
        {ec + ".crt", ritKeyAgreement},
        {"-secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 0A0B0C", ritKEK},
        {"-pwri_password s3cret", ritPassword},
        {"-keyid " + RSA() + ".crt", ritKeyTransport},
    };
    auto rsa = LoadIdentity(RSA());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Options);
        const std::string file = Folder() / "ri.der";
        int status = 0;
        const std::string out = Shell("openssl cms -encrypt -binary -aes128 -in " + contentFile +
                                          " -outform DER -out " + file + " " + c.Options,
                                      &status);
        ASSERT_EQ(status, 0) << out;
        const TBytes der = ReadBytes(file);
        THxCMSEnvelopedData data;
        data.Decode(der);
        ASSERT_EQ(data.FRecipientInfos->Count(), 1);
        THxCMSRecipientInfo* info = data.FRecipientInfos->GetRecipientInfo(0);
        EXPECT_EQ(info->FRecipientInfoType, c.Kind);
        // The element as encoded again equals the element read.
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(asn1_ENVELOPED_DATA_DESC, der));
        TBytes again;
        // The info encodes itself from its parsed fields, while the expected bytes come from a
        // separate parse of the message, so a field dropped or reordered makes the two differ.
        info->Encode(again);
        EXPECT_EQ(BytesToHex(again),
                  BytesToHex(asn.GetValueByName("RecipientInfos")->GetItem(0)->GetEncodedData()));
        // A clone must carry everything the encoding needs, whatever the kind.
        auto copy = info->Clone();
        TBytes cloned;
        static_cast<THxCMSRecipientInfo*>(copy.get())->Encode(cloned);
        EXPECT_EQ(cloned, again);
        // Only key transport decrypts here.
        TBytes plain;
        // FailureOf gives seSuccess when nothing is thrown. The other kinds do not fail in
        // decoding; they are passed over when a recipient info for the certificate is looked for,
        // hence the not-found code.
        const THxErrorCode code = FailureOf([&] { data.Decrypt(plain, rsa.get()); }).Code;
        EXPECT_EQ(code, c.Kind == ritKeyTransport ? seSuccess : seRecipientInfoNotFound);
    }
}

TEST(HxCMSEnvelopedData, ParametersSizesAndVersion) {
    auto rsa = LoadIdentity(RSA());
    struct TCase {
        THxSymmetricAlgorithm Cipher;
        // Params is the size of the encoded IV: a tag byte, a length byte and one cipher block.
        // That makes 2 + 16 = 18 for AES and 2 + 8 = 10 for Triple DES.
        size_t Key, Params;
    };
    for (const TCase& c : {TCase{saAES128_cbc, 16, 18}, TCase{saTripleDES_cbc, 24, 10}}) {
        THxCMSEnvelopedData data;
        data.Init(Pattern(32), c.Cipher);
        THxCMSRecipient recipient(rsa.get());
        data.AddRecipient(&recipient);
        EXPECT_EQ(data.FContentEncryptionKey.size(), c.Key);
        const TBytes& params = data.FContentEncryptionAlgorithm->Parameters();
        ASSERT_EQ(params.size(), c.Params);
        // 0x04 is the tag of an OCTET STRING, and the byte after it is the length of the IV, 16 or
        // 8.
        EXPECT_EQ(params[0], 0x04);
        EXPECT_EQ(params[1], c.Params - 2);
        TBytes out;
        data.Encode(out);
        THxCMSEnvelopedData read;
        read.Decode(out);
        // 32 bytes under AES: 48 encrypted bytes; under Triple DES: 40.
        EXPECT_EQ(read.FContentInfo->FContent.size(), c.Cipher == saAES128_cbc ? 48u : 40u);
        THxASN1Compiler asn;
        ASSERT_TRUE(asn.Parse(asn1_ENVELOPED_DATA_DESC, out));
        // Version 0 goes with recipients named by issuer and serial number; the key identifier
        // recipient further down raises it to 2.
        EXPECT_EQ(asn.GetValueByName("Version")->GetAsInteger(), 0);
        // The key is wiped after encoding; adding a recipient now would give the
        // earlier ones a key that no longer opens the message.
        EXPECT_TRUE(data.FContentEncryptionKey.empty());
        EXPECT_EQ(FailureOf([&] { data.AddRecipient(&recipient); }).Code, seDataNotEncrypted);
        // One Init serves one Encode: without the content key a second message cannot be written
        // from the same object.
        EXPECT_EQ(FailureOf([&] { data.Encode(out); }).Code, seDataNotEncrypted);
    }
    THxCMSEnvelopedData data;
    EXPECT_EQ(FailureOf([&] { data.Init(Pattern(3), saAES128_ctr); }).Code, seCipherNotSupported);
    auto small = LoadIdentity(RSA512());
    // The refused Init before does not spoil the object; it is started here with a cipher that is
    // supported.
    data.Init(Pattern(3), saAES128_cbc);
    THxCMSRecipient weak(small.get());
    // The recipient is refused when it is added, not when the message is encoded.
    EXPECT_EQ(FailureOf([&] { data.AddRecipient(&weak); }).Code, seSmallCertificateKeyLength);
    auto ec = LoadIdentity(EC());
    THxCMSRecipient ecRecipient(ec.get());
    EXPECT_EQ(FailureOf([&] { data.AddRecipient(&ecRecipient); }).Code, seECCannotEncrypt);
    // A subject-key-identifier recipient gives version 2.
    THxCMSRecipient keyId(sitSubjectKeyIdentifier, rsa.get());
    data.AddRecipient(&keyId);
    TBytes out;
    data.Encode(out);
    THxASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(asn1_ENVELOPED_DATA_DESC, out));
    EXPECT_EQ(asn.GetValueByName("Version")->GetAsInteger(), 2);
    // The two refused recipients have left nothing that harms the message: the one accepted after
    // them opens it.
    EXPECT_EQ(Open(out, rsa.get()), Pattern(3));
}

// Takes one good message and damages one thing at a time: the padding, the encrypted key, the IV,
// and the content of a stream. `key` and `iv` let the test encrypt plain text of its own choosing,
// so that the padding check is reached with a known last block.
TEST(HxCMSEnvelopedData, PaddingWrapAndIVChecks) {
    auto rsa = LoadIdentity(RSA());
    TBytes key;
    const TBytes message = Envelope(Pattern(20), saAES128_cbc, ceDER, {rsa.get()}, &key);
    THxCMSEnvelopedData data;
    data.Decode(message);
    // Skips the tag and length bytes of the encoded parameters and keeps the 16 bytes of the IV.
    TBytes iv(data.FContentEncryptionAlgorithm->Parameters().begin() + 2,
              data.FContentEncryptionAlgorithm->Parameters().end());
    // A last block of our choosing under the message's key.
    auto withLastBlock = [&](const TBytes& plain) {
        // A new cipher for every call: in CBC mode the state left by one message would change the
        // first block of the next.
        auto cipher = CipherFactory::CreateCipher(saAES128_cbc, key, iv);
        TBytes encrypted = plain;
        cipher->EncryptMemory(encrypted.data(), encrypted.data(), int32_t(encrypted.size()));
        // Replaces the content in the decoded object and leaves the recipient info alone, so
        // Decrypt recovers the true key and the outcome depends on the last block.
        data.FContentInfo->FContent = encrypted;
        TBytes out;
        return FailureOf([&] { data.Decrypt(out, rsa.get()); }).Code;
    };
    // 32 bytes ending in four bytes of value 4: valid padding that leaves 28 bytes of content. The
    // cases below each change this one.
    TBytes good = Pattern(32);
    std::fill(good.end() - 4, good.end(), uint8_t(4));
    EXPECT_EQ(withLastBlock(good), seSuccess);
    TBytes zero = good;
    zero.back() = 0;
    EXPECT_EQ(withLastBlock(zero), seIPCorruptData) << "a last byte of 0";
    TBytes inner = good;
    // Index 29 lies inside the padding, which covers 28 to 31. The last byte still says 4, so
    // checking that byte alone would let this pass.
    inner[inner.size() - 3] = 5;
    EXPECT_EQ(withLastBlock(inner), seIPCorruptData) << "a wrong byte inside the padding";
    TBytes large = good;
    // 17 is more than the block size of 16, so it cannot be a padding length.
    large.back() = 17;
    EXPECT_EQ(withLastBlock(large), seIPCorruptData);
    // 29 bytes, which is not a multiple of 16.
    TBytes partial = TBytes(good.begin(), good.end() - 3);
    EXPECT_EQ(withLastBlock(partial), seIPCorruptData) << "not a whole number of blocks";

    // A key that does not unwrap fails like a bad content: it is replaced by a random
    // key, so the content's padding fails with the same error, save for the one time in
    // about 256 that a random key leaves a padding that holds (and garbage, never the
    // message). Several wrong wraps make a failure certain in practice.
    TBytes out;
    int32_t failures = 0;
    for (int32_t flip = 0; flip < 16; ++flip) {
        THxCMSEnvelopedData broken;
        broken.Decode(message);
        auto* info = broken.FRecipientInfos->GetRecipientInfo(0);
        // Changes one bit in a different byte each time, from byte 10 to byte 25 of the encrypted
        // key. The message is decoded anew in each pass, so the changes do not add up.
        info->FEncryptedKey[size_t(10 + flip)] ^= 0x40;
        const TFailure wrap = FailureOf([&] { broken.Decrypt(out, rsa.get()); });
        if (wrap.Code == seSuccess) {
            // With a random key the padding can hold by chance. That is allowed as long as the
            // output is not the real content.
            EXPECT_NE(out, Pattern(20)) << "flip " << flip;
            continue;
        }
        ++failures;
        EXPECT_EQ(wrap.Code, seIPCorruptData) << "flip " << flip;
        // The text is compared as well as the code: a different wording would tell a failed key
        // from a failed padding.
        EXPECT_EQ(wrap.Message, ErrorMessages[seIPCorruptData]) << "flip " << flip;
    }
    // About 16/256 passes are expected to get through by chance, so fewer than 8 failures in 16 is
    // out of reach of bad luck.
    EXPECT_GE(failures, 8);

    // A message without IV is refused, not read with a zero IV.
    THxCMSEnvelopedData noIV;
    noIV.Decode(message);
    // A decoded algorithm is read-only, so it has to be unlocked before its parameters can be
    // taken away.
    noIV.FContentEncryptionAlgorithm->SetReadOnly(false);
    noIV.FContentEncryptionAlgorithm->SetParameters(TBytes());
    EXPECT_EQ(FailureOf([&] { noIV.Decrypt(out, rsa.get()); }).Code, seWrongDataFormat);

    // Failed stream decryption leaves nothing behind. The content is sure to fail at its
    // padding (a last byte of 0) after whole blocks of plain text came out before it: a
    // block of random bytes would hold a padding that passes once in about 256 runs.
    TBytesStream sink;
    // Content already in the target must survive: a failed decryption takes back its own output,
    // not what stood there before.
    sink.WriteBytes(Bytes("kept"));
    TBytes badEnd = Pattern(70000);
    // 70000 is a multiple of 16, so this adds a full block of 16 zeros and gives 70016 bytes. The
    // last byte is then 0, which no valid padding has.
    badEnd.resize(70000 + 16 - 70000 % 16, 0);
    auto cipher = CipherFactory::CreateCipher(saAES128_cbc, key, iv);
    cipher->EncryptMemory(badEnd.data(), badEnd.data(), int32_t(badEnd.size()));
    data.FContentInfo->FContent = badEnd;
    EXPECT_EQ(FailureOf([&] { data.DecryptToStream(rsa.get(), &sink); }).Code, seIPCorruptData);
    EXPECT_EQ(Text(sink.BytesCopy()), "kept");

    auto rsa2 = LoadIdentity(RSA2());
    // A certificate the message was not made for is a different case from a damaged key and has
    // its own code.
    EXPECT_EQ(FailureOf([&] { Open(message, rsa2.get()); }).Code, seRecipientInfoNotFound);
}

// Sends contents of several sizes through the stream functions and reads them back as bytes, then
// decrypts the DER form into its own stream.
TEST(HxCMSEnvelopedData, StreamedContentAndInPlaceDecryption) {
    auto rsa = LoadIdentity(RSA());
    // 64512 is a multiple of 16 and of 3, so it ends on a cipher block and on a Base64 group at
    // once; 64513 is one byte past that. A content of 0 bytes still encrypts to one block of
    // padding, which is why it can be told from a missing content.
    for (size_t size : {size_t(0), size_t(64512), size_t(64513), size_t(8) << 20})
        for (THxCMSEncoding encoding : {ceDER, cePEM}) {
            if (size > 64513 && encoding != ceDER)
                continue; // the seams are those of the smaller sizes
            SCOPED_TRACE(std::to_string(size) + " " + FormName(encoding));
            const TBytes content = Pattern(size);
            TBytesStream source(content);
            THxCMSEnvelopedData data;
            data.Init(&source, saAES256_cbc);
            THxCMSRecipient recipient(rsa.get());
            data.AddRecipient(&recipient);
            data.FEncoding = encoding;
            TBytesStream message;
            data.EncodeToStream(&message);
            // The text form is the DER form in Base64, whatever the seam.
            TBytes der;
            // Written by the stream road and read by the byte road, so both must agree on the
            // format.
            THxCMSData::DecodeData(der, message.BytesCopy());
            THxCMSEnvelopedData read;
            read.Decode(der);
            TBytes plain;
            read.Decrypt(plain, rsa.get());
            EXPECT_TRUE(plain == content);
            if (encoding == ceDER) {
                // Decrypted into the stream the message was read from: the content
                // replaces the message.
                message.SetPosition(0);
                THxCMSEnvelopedData inPlace;
                inPlace.DecodeStream(&message);
                // Decoding has moved the position. The plain text is to replace the message from
                // its first byte, so the stream goes back to the start before it is used as the
                // target.
                message.SetPosition(0);
                inPlace.DecryptToStream(rsa.get(), &message);
                // The plain text is shorter than the message, so the stream must be cut as well as
                // overwritten; otherwise the end of the message would stay behind it.
                EXPECT_EQ(message.Size(), int64_t(size));
                EXPECT_TRUE(message.BytesCopy() == content);
            }
        }
}

// A message whose encrypted content is missing, empty or in a form not read is refused:
// it never decrypts to an empty content. (The constructed form of a BER encoder, a
// [0] of OCTET STRING pieces, once passed for no content at all, whatever the key.)
TEST(HxCMSEnvelopedData, MissingOrConstructedContentIsRefused) {
    auto rsa = LoadIdentity(RSA());
    const TBytes message = Envelope(Pattern(5000), saAES128_cbc, ceDER, {rsa.get()});
    TBytes octets;
    // Called for the encrypted octets alone; the message it returns is not used.
    WithEncryptedContent(message, TBytes(), &octets);
    // Putting the original octets back must give the original message byte for byte. This shows
    // that the refusals below come from the content put in and not from the rebuilding.
    ASSERT_EQ(WithEncryptedContent(message, DerTlv(0x80, octets)), message) << "the rebuilt message";
    TBytes pieces;
    // 5000 bytes encrypt to 5008, so this makes five pieces of 1000 bytes and a last one of 8;
    // std::min keeps that last one inside the array.
    for (size_t i = 0; i < octets.size(); i += 1000)
        pieces = Cat({pieces, DerTlv(0x04, TBytes(octets.begin() + i,
                                                  octets.begin() + std::min(octets.size(), i + 1000)))});
    // Absent and constructed contents are format errors. An empty element is present but holds no
    // block and so no padding, which gives the corrupt-data code instead.
    const struct {
        const char* Name;
        TBytes Content;
        THxErrorCode Code;
    } cases[] = {
        {"absent", TBytes(), seWrongDataFormat},
        {"constructed", DerTlv(0xA0, pieces), seWrongDataFormat},
        {"constructed, indefinite", Cat({TBytes{0xA0, 0x80}, pieces, TBytes{0, 0}}), seWrongDataFormat},
        {"empty", DerTlv(0x80, TBytes()), seIPCorruptData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TBytes hostile = WithEncryptedContent(message, c.Content);
        THxCMSEnvelopedData data;
        // Decoding may already refuse the message, provided the code is the expected one. If it
        // accepts it, the decryption roads below must refuse.
        const TFailure decoded = FailureOf([&] { data.Decode(hostile); });
        if (decoded.Code != seSuccess) {
            EXPECT_EQ(decoded.Code, c.Code) << decoded.Message;
            continue;
        }
        TBytes plain;
        const TFailure bytes = FailureOf([&] { data.Decrypt(plain, rsa.get()); });
        EXPECT_EQ(bytes.Code, c.Code) << bytes.Message;
        if (c.Code == seWrongDataFormat)
            EXPECT_NE(bytes.Message.find("no encrypted content"), std::string::npos) << bytes.Message;
        // The caller's array must not hold partial output after a refusal.
        EXPECT_TRUE(plain.empty());
        TBytesStream sink;
        sink.WriteBytes(Bytes("kept"));
        EXPECT_EQ(FailureOf([&] { data.DecryptToStream(rsa.get(), &sink); }).Code, c.Code);
        EXPECT_EQ(Text(sink.BytesCopy()), "kept");
        TBytesStream in(hostile);
        THxCMSEnvelopedData streamed;
        // Not wrapped in FailureOf: a message accepted from bytes must be accepted from a stream
        // too, and the refusal has to come from the decryption.
        streamed.DecodeStream(&in);
        TBytesStream out;
        EXPECT_EQ(FailureOf([&] { streamed.DecryptToStream(rsa.get(), &out); }).Code, c.Code);
        EXPECT_EQ(out.Size(), 0);
    }
}
