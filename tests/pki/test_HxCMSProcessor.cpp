// The CMS processor: properties, the text forms, one-call operations on bytes,
// streams and files, and what stays on disk after a failure.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "CMSTestUtil.h"
#include "pki/HxFileStorage.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"

using namespace tessaly;
using namespace tessaly::cmstest;

namespace {

// Each byte depends on its index alone, so a shorter pattern is a prefix of a longer one:
// Pattern(4999) is Pattern(5000) without its last byte. Tests below use this to pass content that
// differs only in its length.
TBytes Pattern(size_t size) {
    TBytes out(size);
    // The product i * 13 alone would repeat every 256 bytes; adding i / 509 shifts the sequence by
    // one at every 509th index, which helps a comparison notice blocks that were dropped or
    // swapped. At i = 509 the sum is 6617 + 1 = 6618, stored as 218 instead of 217.
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t(i * 13 + i / 509);
    return out;
}

// A stream that records the largest single read or write it serves.
class TPieceStream : public TBytesStream {
public:
    using TBytesStream::Read;
    using TBytesStream::TBytesStream;
    using TBytesStream::Write;
    // Records the count asked for, before the base class serves it, so a request for the whole
    // stream shows in full even if fewer bytes come back. The using declarations above keep the
    // base overloads visible that these overrides would otherwise hide.
    int32_t Read(void* buffer, int32_t count) override {
        MaxPiece = std::max(MaxPiece, count);
        return TBytesStream::Read(buffer, count);
    }
    int32_t Write(const void* buffer, int32_t count) override {
        MaxPiece = std::max(MaxPiece, count);
        return TBytesStream::Write(buffer, count);
    }
    // One high-water mark shared by reads and writes and never reset, so a check on one operation
    // has to come before the stream is used for the next one.
    int32_t MaxPiece = 0;
};

// This overload throws when the path cannot be queried, so such an error fails the test instead of
// passing for an absent file.
bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

} // namespace

TEST(HxCMSProcessor, DefaultsAndProperties) {
    THxCMSProcessor processor(nullptr);
    EXPECT_EQ(processor.DigestAlgorithm(), haSHA2_256);
    EXPECT_EQ(processor.EncryptionAlgorithm(), saAES192_cbc);
    EXPECT_EQ(processor.Storage(), nullptr);
    EXPECT_EQ(processor.Certificate(), nullptr);
    EXPECT_EQ(processor.CertificateName(), "");
    TBytes out;
    // With neither a certificate nor a storage to search, the operation fails on the storage. Sign
    // reports the same code below, so both resolve their certificate in the same order.
    const TFailure failure = FailureOf([&] { processor.Encrypt(out, Bytes("data"), cePEM); });
    EXPECT_EQ(failure.Code, seStorageNoSet);
    EXPECT_EQ(failure.Message, "Storage is no set");
    EXPECT_EQ(FailureOf([&] { processor.Sign(out, Bytes("data"), true, cePEM); }).Code, seStorageNoSet);
    // A refused cipher must leave the former setting in place, which the next line checks: the
    // value is still the default and not the rejected one.
    EXPECT_EQ(FailureOf([&] { processor.SetEncryptionAlgorithm(saAES128_ctr); }).Code, seCipherNotSupported);
    EXPECT_EQ(processor.EncryptionAlgorithm(), saAES192_cbc);
    EXPECT_EQ(FailureOf([&] { processor.SetDigestAlgorithm(haNone); }).Code, seUnknownHashAlgorithm);
    // MD5 is accepted as a setting, unlike haNone. It stays set until SHA-256 is put back before
    // the signing further down.
    processor.SetDigestAlgorithm(haMD5);
    EXPECT_EQ(processor.DigestAlgorithm(), haMD5);

    auto certificate = LoadIdentity(RSA());
    processor.SetCertificateName("name");
    // The certificate object and the certificate name exclude each other: setting either one
    // clears the other. Both directions are checked, so an operation never has two competing
    // sources for its certificate.
    processor.SetCertificate(certificate.get());
    EXPECT_EQ(processor.CertificateName(), "");
    processor.SetCertificateName("other");
    EXPECT_EQ(processor.Certificate(), nullptr);

    // The certificate found by name in a storage; the link goes when the storage does.
    const std::string folder = Folder() / "store";
    std::filesystem::create_directories(folder);
    auto storage = std::make_unique<THxFileStorage>(nullptr, TunnelInstance());
    storage->SetPath(folder);
    // The name given here is the key for the lookup: the processor is later told only "signer" and
    // has to find this certificate through the storage.
    certificate->SetName("signer");
    storage->GetCertificates()->Add(certificate);
    processor.SetStorage(storage.get());
    processor.SetCertificateName("signer");
    processor.SetDigestAlgorithm(haSHA2_256);
    // No certificate object is set at this point, since setting the name cleared it. Signing and
    // the verification after it both have to resolve "signer" through the storage.
    processor.Sign(out, Bytes("by name"), true, ceDER);
    processor.Verify(out);
    // With a storage present but no certificate of that name, the code is seCertificateNotDefined.
    // That differs from the seStorageNoSet seen at the top, where there was nothing to search.
    processor.SetCertificateName("missing");
    EXPECT_EQ(FailureOf([&] { processor.Verify(out); }).Code, seCertificateNotDefined);
    // The storage is destroyed while the processor is still alive, so the processor must drop its
    // pointer by itself; otherwise Storage() would return a dangling address.
    storage.reset();
    EXPECT_EQ(processor.Storage(), nullptr);
}

TEST(HxCMSProcessor, TextForms) {
    TBytes out;
    // 48 bytes make 16 Base64 groups, which is 64 characters and exactly one full line. The text
    // then has three line ends: after the header, the body and the footer. A writer that added an
    // empty line after a full one would give four.
    THxCMSProcessor::EncodeData(out, Pattern(48), cePEM);
    std::string text = Text(out);
    EXPECT_EQ(text.rfind("-----BEGIN CMS-----\n", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // The header with its line end takes 20 characters, so substr(20, 64) is the body line. The
    // replace call swaps all 64 filler characters for it, and the search proves that the footer
    // follows directly.
    EXPECT_NE(
        text.find("\n" + std::string(64, 'x').replace(0, 64, text.substr(20, 64)) + "\n-----END CMS-----\n"),
        std::string::npos);
    // One byte more gives 17 groups, or 68 characters, so a second line of four begins at 20 + 65
    // = 85, where 65 is a full line and its line end. The single leftover byte fills two
    // characters, and "==" stands at 87 and 88.
    THxCMSProcessor::EncodeData(out, Pattern(49), cePEM);
    text = Text(out);
    EXPECT_EQ(text.substr(20 + 65, 5), text.substr(20 + 65, 4) + "\n");
    EXPECT_EQ(text.substr(20 + 65 + 2, 2), "==");
    TBytes back;
    THxCMSProcessor::DecodeData(back, out);
    EXPECT_EQ(back, Pattern(49));
    // Forty bytes or fewer are refused in every form.
    EXPECT_EQ(FailureOf([&] { THxCMSProcessor::DecodeData(back, Pattern(40)); }).Code, seWrongDataFormat);
    // Empty input has its own code and counts as a bad argument, not as a bad format.
    EXPECT_EQ(FailureOf([&] { THxCMSProcessor::DecodeData(back, TBytes()); }).Code, seInvalidInputArgs);
    // At 41 bytes the input passes through unchanged although the pattern is no ASN.1 structure.
    // Decoding here only removes the text form; it does not check the DER.
    THxCMSProcessor::DecodeData(back, Pattern(41));
    EXPECT_EQ(back, Pattern(41));

    // Lines of any length, CR LF or LF, lower-case armour; "=" only at the end.
    const TBytes der = Pattern(300);
    // 300 bytes are 100 whole groups, so the body is 400 characters without padding. That lets the
    // cases below cut or extend it and know exactly which rule they break.
    const std::string body = Text(TBase64::Encode(der));
    // Slices the body at any width; substr shortens the last slice by itself. The header is in
    // lower case and the footer in upper case, so the two must be matched without regard to case
    // independently of each other.
    auto wrap = [&](size_t width, const std::string& eol) {
        std::string s = "-----begin cms-----" + eol;
        for (size_t i = 0; i < body.size(); i += width)
            s += body.substr(i, width) + eol;
        return s + "-----END CMS-----" + eol;
    };
    // Width 17 is the hard one: it is no multiple of four, so groups straddle line ends and the
    // decoder has to carry a partial group over. The last width puts all 400 characters on one
    // line.
    for (size_t width : {size_t(64), size_t(76), size_t(17), body.size()})
        for (const char* eol : {"\n", "\r\n"}) {
            THxCMSProcessor::DecodeData(back, Bytes(wrap(width, eol)));
            EXPECT_EQ(back, der) << width;
            // The same text goes through the stream decoder as well, so both decoders must accept
            // the same variations.
            TBytesStream in(Bytes(wrap(width, eol)));
            TBytesStream decoded;
            THxCMSProcessor::DecodeStream(&in, &decoded);
            EXPECT_EQ(decoded.BytesCopy(), der) << width;
        }
    // 31 bytes leave one over after ten groups, so this text is 44 characters ending in "==".
    // Joined to itself, it puts padding in the middle of the data.
    const std::string padded = Text(TBase64::Encode(Pattern(31)));
    // Four separate faults: padding before the end, no footer, 399 characters (99 groups and three
    // left over), and a character outside the Base64 alphabet. Each has to give the same code from
    // memory and from a stream.
    for (const std::string& bad : {"-----BEGIN CMS-----\n" + padded + padded + "\n-----END CMS-----\n",
                                   "-----BEGIN CMS-----\n" + body + "\n",
                                   "-----BEGIN CMS-----\n" + body.substr(1) + "\n-----END CMS-----\n",
                                   "-----BEGIN CMS-----\n" + body + "*\n-----END CMS-----\n"}) {
        EXPECT_EQ(FailureOf([&] { THxCMSProcessor::DecodeData(back, Bytes(bad)); }).Code, seWrongDataFormat)
            << bad;
        TBytesStream in(Bytes(bad));
        TBytesStream decoded;
        EXPECT_EQ(FailureOf([&] { THxCMSProcessor::DecodeStream(&in, &decoded); }).Code, seWrongDataFormat);
    }
    // The stream forms of the writer.
    TBytesStream source(der);
    TBytesStream encoded;
    // The stream writer must produce the very bytes of the memory writer, line breaks included.
    // For ceDER the writer adds nothing, so the output equals the input.
    THxCMSProcessor::EncodeStream(&source, &encoded, cePEM);
    THxCMSProcessor::EncodeData(out, der, cePEM);
    EXPECT_EQ(encoded.BytesCopy(), out);
    THxCMSProcessor::EncodeData(out, der, ceDER);
    EXPECT_EQ(out, der);
}

TEST(HxCMSProcessor, MessagesInEveryForm) {
    auto rsa = LoadIdentity(RSA());
    auto other = LoadIdentity(RSA2());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    const TBytes content = Pattern(5000);
    for (THxCMSEncoding encoding : {cePEM, ceSMIME, ceDER}) {
        TBytes message, plain;
        processor.Encrypt(message, content, encoding);
        // The expected first bytes of each form; 0x30 is the tag of the ASN.1 SEQUENCE that a DER
        // message opens with. The call to rfind with position 0 tests for a prefix without
        // searching further.
        const std::string start = encoding == cePEM     ? "-----BEGIN CMS-----\n"
                                  : encoding == ceSMIME ? "MIME-Version: 1.0\n"
                                                        : "\x30";
        EXPECT_EQ(Text(message).rfind(start, 0), 0u);
        // Decrypt is not told which encoding was used, so it has to recognise the form from the
        // message itself.
        processor.Decrypt(plain, message);
        EXPECT_EQ(plain, content);
        TBytes signedMessage;
        processor.SignAndEncrypt(signedMessage, content, encoding);
        processor.DecryptAndVerify(plain, signedMessage);
        EXPECT_EQ(plain, content);
        // This message was encrypted but never signed. It can be deciphered, so the refusal has to
        // come from the content not being signed data.
        EXPECT_EQ(FailureOf([&] { processor.DecryptAndVerify(plain, message); }).Code, seWrongDataFormat);
        processor.Sign(signedMessage, content, true, encoding);
        processor.Verify(signedMessage);
        // With false the content is left out of the message. Verification then needs it from the
        // caller and reports seContentDataNotFound when it is not given.
        processor.Sign(signedMessage, content, false, encoding);
        EXPECT_EQ(FailureOf([&] { processor.Verify(signedMessage); }).Code, seContentDataNotFound);
        processor.Verify(signedMessage, content);
        // The content passed here lacks only its last byte, so every byte present is right and it
        // is the digest over the full length that fails.
        EXPECT_EQ(FailureOf([&] { processor.Verify(signedMessage, Pattern(4999)); }).Code,
                  seInvalidMessageDigest);
        TBytesStream source(signedMessage);
        TBytesStream detachedContent(content);
        // The stream form takes the detached content as its third argument. It signals failure by
        // throwing, so returning normally is the result being tested.
        processor.VerifyStream(&source, nullptr, &detachedContent);
    }
    TBytes message, plain;
    processor.Encrypt(message, content, ceDER);
    processor.SetCertificate(other.get());
    // The message names only the first certificate as recipient. A processor holding another one
    // finds no entry for itself, which is a different error from damaged data.
    EXPECT_EQ(FailureOf([&] { processor.Decrypt(plain, message); }).Code, seRecipientInfoNotFound);
}

TEST(HxCMSProcessor, Streams) {
    auto rsa = LoadIdentity(RSA());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    // The small size fits into one read of 65536, so the bound on the source proves nothing there;
    // at 8 MiB, a single read of everything would ask for 8388608 bytes and fail it.
    for (size_t size : {size_t(64513), size_t(8) << 20}) {
        SCOPED_TRACE(size);
        const TBytes content = Pattern(size);
        TPieceStream source(content);
        TPieceStream message;
        processor.EncryptStream(&source, &message, cePEM);
        // Content and message move in pieces, never whole.
        EXPECT_LE(source.MaxPiece, 65536);
        // The message bound is higher than the content bound because Base64 writes four characters
        // for every three bytes. It is checked before decryption, whose reads would count in the
        // same field.
        EXPECT_LE(message.MaxPiece, 87360);
        // Decrypted in place into an empty stream: exactly the content, at position 0.
        message.SetPosition(0);
        TBytesStream plain;
        processor.DecryptStream(&message, &plain);
        // The caller can read the plain text straight away, without setting the position back
        // first.
        EXPECT_EQ(plain.Position(), 0);
        EXPECT_TRUE(plain.BytesCopy() == content);
        TPieceStream signSource(content);
        TPieceStream signedMessage;
        processor.SignStream(&signSource, &signedMessage, true, cePEM);
        EXPECT_LE(signSource.MaxPiece, 65536);
        EXPECT_LE(signedMessage.MaxPiece, 87360);
        signedMessage.SetPosition(0);
        processor.VerifyStream(&signedMessage, nullptr);
        if (size > 64513)
            continue; // streaming holds at 8 MiB; the rest is size-independent
        // A stream holding more than the content is cut after it.
        TBytesStream longer(Pattern(size + 100000));
        // The message was already read by the first decryption, so it is set back to its start
        // before the second one.
        message.SetPosition(0);
        // The stream held 164513 bytes before, and its first 64513 equal the content by the way
        // Pattern works. The comparison therefore turns on the length: leftover bytes at the end
        // would fail it.
        processor.DecryptStream(&message, &longer);
        EXPECT_TRUE(longer.BytesCopy() == content);

        TBytesStream both;
        signSource.SetPosition(0);
        // The scratch stream is optional: null is passed here and again when the message is
        // decrypted and verified.
        processor.SignAndEncryptStream(&signSource, &both, nullptr, ceDER);
        both.SetPosition(0);
        TBytesStream out;
        processor.DecryptAndVerifyStream(&both, &out, nullptr);
        EXPECT_TRUE(out.BytesCopy() == content);
    }
}

TEST(HxCMSProcessor, FilesLeaveNoPlainTextBehind) {
    auto rsa = LoadIdentity(RSA());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    const std::string plainFile = Folder() / "plain.bin";
    const std::string encrypted = Folder() / "enc.p7m";
    const std::string decrypted = Folder() / "dec.bin";
    const std::string temp = Folder() / "temp.bin";
    WriteBytes(plainFile, Pattern(100000));
    processor.EncryptFile(plainFile, encrypted, cePEM);
    // The destination already exists with other content. Decryption has to replace it, and the
    // result must still be readable and writable by its owner alone.
    WriteText(decrypted, "old");
    processor.DecryptFile(encrypted, decrypted);
    EXPECT_EQ(ReadBytes(decrypted), Pattern(100000));
    struct stat st {};
    ASSERT_EQ(stat(decrypted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A damaged message: no destination, no temporary file. A line of the Base64 is cut
    // out of the middle: the content stops short of the length its header gives, after
    // much plain text came out. (A changed byte in an enciphered block is no sure test:
    // the padding it leaves passes once in about 256 runs.)
    std::string text = ReadText(encrypted);
    // Starting from the middle, the next line end plus one is the start of a whole line. Erasing
    // up to and including that line's own end keeps the remaining text well formed.
    size_t cut = text.size() / 2;
    cut = text.find('\n', cut) + 1;
    const size_t lineEnd = text.find('\n', cut);
    ASSERT_NE(lineEnd, std::string::npos);
    // A carriage return or a dash would mean that the line is not pure Base64. With whole groups
    // removed, the text still decodes, so the failure has to come from the shortened message.
    ASSERT_EQ(text.substr(cut, lineEnd - cut).find_first_of("\r-"), std::string::npos);
    ASSERT_EQ((lineEnd - cut) % 4, 0u) << "whole Base64 groups";
    text.erase(cut, lineEnd + 1 - cut);
    const std::string damaged = Folder() / "damaged.p7m";
    WriteText(damaged, text);
    // The earlier result is removed first, so a file found after the failure can only have been
    // left by the failed call.
    std::filesystem::remove(decrypted);
    EXPECT_NE(FailureOf([&] { processor.DecryptFile(damaged, decrypted); }).Code, seSuccess);
    EXPECT_FALSE(Exists(decrypted));
    // The source cannot be opened, and the destination must not appear as an empty file.
    EXPECT_THROW(processor.EncryptFile(Folder() / "missing.bin", encrypted + "2", ceDER), Exception);
    EXPECT_FALSE(Exists(encrypted + "2"));

    processor.SignAndEncryptFile(plainFile, encrypted, temp, ceDER);
    EXPECT_FALSE(Exists(temp)) << "the signed plain content is removed";
    processor.DecryptAndVerifyFile(encrypted, decrypted, temp);
    EXPECT_EQ(ReadBytes(decrypted), Pattern(100000));
    EXPECT_FALSE(Exists(temp)) << "the decrypted signed data is removed";
    processor.SignFile(plainFile, encrypted, false, ceSMIME);
    // The empty second argument means no temporary file, and the third names the detached content.
    // Without that content, the next call has to fail.
    processor.VerifyFile(encrypted, "", plainFile);
    EXPECT_NE(FailureOf([&] { processor.VerifyFile(encrypted, ""); }).Code, seSuccess);
    // Catches scratch files whose names extend that of a .bin file, such as dec.bin. with a
    // suffix. The files made by this test end in .bin and do not match.
    for (const auto& entry : std::filesystem::directory_iterator(Folder().Path))
        EXPECT_EQ(entry.path().filename().string().find(".bin."), std::string::npos) << entry.path();
}

TEST(HxCMSProcessor, OpensslReadsProcessorOutput) {
    auto rsa = LoadIdentity(RSA());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    const std::string file = Folder() / "proc.msg";
    const std::string out = Folder() / "proc.out";
    for (THxCMSEncoding encoding : {cePEM, ceSMIME, ceDER}) {
        const char* form = encoding == cePEM ? "PEM" : encoding == ceSMIME ? "SMIME" : "DER";
        TBytes message;
        processor.SignAndEncrypt(message, Bytes("nested"), encoding);
        WriteBytes(file, message);
        int status = 0;
        std::string result = Shell("openssl cms -decrypt -inform " + std::string(form) + " -in " + file +
                                       " -recip " + RSA() + ".crt -inkey " + RSA() + ".key -out " + out,
                                   &status);
        EXPECT_EQ(status, 0) << result;
        // The decrypted output is itself a signed message, in DER whatever the outer form was,
        // hence the fixed -inform DER. The -noverify option skips the check of the signer's
        // certificate chain, not that of the signature.
        result =
            Shell("openssl cms -verify -noverify -inform DER -in " + out + " -out " + out + ".txt", &status);
        EXPECT_EQ(status, 0) << result;
        EXPECT_EQ(ReadText(out + ".txt"), "nested");
    }
}

// openssl's sign-then-encrypt (a signed message enveloped as plain data) decrypts and
// verifies in one step, in memory and through files; plain data that is no signed
// message is still refused.
TEST(HxCMSProcessor, DecryptAndVerifyReadsOpensslsSignThenEncrypt) {
    auto rsa = LoadIdentity(RSA());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    const std::string plain = Folder() / "ste_plain.txt";
    const std::string signedFile = Folder() / "ste_signed.der";
    const std::string enveloped = Folder() / "ste_enveloped.der";
    const std::string notSigned = Folder() / "ste_plain_enveloped.der";
    WriteText(plain, "signed, then encrypted");
    int status = 0;
    std::string out = Shell("openssl cms -sign -nodetach -binary -in " + plain + " -signer " + RSA() +
                                ".crt -inkey " + RSA() + ".key -outform DER -out " + signedFile,
                            &status);
    ASSERT_EQ(status, 0) << out;
    // The same openssl command envelopes both the signed file and the bare text, so the two
    // messages differ only in what they contain.
    for (const auto& [in, to] : {std::pair{signedFile, enveloped}, std::pair{plain, notSigned}}) {
        out = Shell("openssl cms -encrypt -binary -aes256 -in " + in + " -outform DER -out " + to + " " +
                        RSA() + ".crt",
                    &status);
        ASSERT_EQ(status, 0) << out;
    }
    TBytes result;
    processor.DecryptAndVerify(result, ReadBytes(enveloped));
    EXPECT_EQ(std::string(result.begin(), result.end()), "signed, then encrypted");
    const std::string decrypted = Folder() / "ste_decrypted.txt";
    processor.DecryptAndVerifyFile(enveloped, decrypted, "");
    EXPECT_EQ(ReadText(decrypted), "signed, then encrypted");
    EXPECT_NE(FailureOf([&] { processor.DecryptAndVerify(result, ReadBytes(notSigned)); }).Code, seSuccess);
}

// A temporary file that names the source, the destination or the content is refused
// before any file is touched: it was truncated or removed as the scratch file, which
// lost the source or the result (reported as success), or left the signed plain text
// under the destination's name.
TEST(HxCMSProcessor, TemporaryFileNamingAnotherFileIsRefused) {
    auto rsa = LoadIdentity(RSA());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    const std::string plainFile = Folder() / "alias_plain.bin";
    const std::string message = Folder() / "alias_msg.p7m";
    const std::string signedFile = Folder() / "alias_signed.p7m";
    const std::string dest = Folder() / "alias_out.bin";
    WriteBytes(plainFile, Pattern(100000));
    processor.SignAndEncryptFile(plainFile, message, "", ceDER);
    processor.SignFile(plainFile, signedFile, false, cePEM);
    // Another spelling of the path to the message file. Comparing the names as strings would miss
    // it, so this case needs a check that sees both as one file.
    const std::string spelledOther = Folder() / "./alias_msg.p7m";
    const struct {
        const char* Name;
        std::function<void()> Call;
    } cases[] = {
        {"verify, temp is source", [&] { processor.VerifyFile(signedFile, signedFile, plainFile); }},
        {"verify, temp is content", [&] { processor.VerifyFile(signedFile, plainFile, plainFile); }},
        {"sign and encrypt, temp is source",
         [&] { processor.SignAndEncryptFile(plainFile, dest, plainFile, ceDER); }},
        {"sign and encrypt, temp is destination",
         [&] { processor.SignAndEncryptFile(plainFile, dest, dest, ceDER); }},
        {"decrypt and verify, temp is source",
         [&] { processor.DecryptAndVerifyFile(message, dest, spelledOther); }},
        {"decrypt and verify, temp is destination",
         [&] { processor.DecryptAndVerifyFile(message, dest, dest); }},
    };
    // Taken once, after all inputs exist and before the first case runs. Each case is compared
    // with these copies, so damage done by one call cannot pass for the starting state of the
    // next.
    const TBytes plainBefore = ReadBytes(plainFile), messageBefore = ReadBytes(message),
                 signedBefore = ReadBytes(signedFile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFailure failure = FailureOf(c.Call);
        EXPECT_EQ(failure.Code, seInvalidInputArgs);
        EXPECT_NE(failure.Message.find("temporary file"), std::string::npos) << failure.Message;
        EXPECT_TRUE(ReadBytes(plainFile) == plainBefore);
        EXPECT_TRUE(ReadBytes(message) == messageBefore);
        EXPECT_TRUE(ReadBytes(signedFile) == signedBefore);
        EXPECT_FALSE(Exists(dest));
    }
    // Names of distinct files still work.
    processor.DecryptAndVerifyFile(message, dest, Folder() / "alias_temp.bin");
    // Runs last because it creates dest, whose absence every case above relies on.
    EXPECT_TRUE(ReadBytes(dest) == Pattern(100000));
}

// A failed stream decryption cuts what it wrote back to where the stream stood: the DER
// of a text-form message (written into the destination before it is decrypted there),
// and the decrypted signed data of a decrypt-and-verify whose signature does not hold.
TEST(HxCMSProcessor, FailedStreamsAreCutBack) {
    auto rsa = LoadIdentity(RSA());
    auto other = LoadIdentity(RSA2());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    THxCMSProcessor stranger(nullptr);
    stranger.SetCertificate(other.get());
    TBytes forOther, whole;
    stranger.Encrypt(forOther, Pattern(100000), cePEM);
    processor.Encrypt(whole, Pattern(100000), cePEM);
    const std::string text = Text(whole);
    // The Base64 is complete but the footer is gone, so the error can show only after the body has
    // been read. The other message fails because it is meant for another recipient.
    const TBytes unfinished = Bytes(text.substr(0, text.find("-----END")));
    for (const TBytes& message : {forOther, unfinished}) {
        TBytesStream source(message);
        TBytesStream dest;
        // Leaves the stream at position 4 with four bytes before it. After the failure, both size
        // and position have to be back at 4.
        dest.WriteBytes(Bytes("kept"));
        EXPECT_NE(FailureOf([&] { processor.DecryptStream(&source, &dest); }).Code, seSuccess);
        EXPECT_TRUE(Text(dest.BytesCopy()) == "kept") << dest.Size();
        EXPECT_EQ(dest.Position(), 4);
    }
    // Refused before any DER was written: the stream keeps what it held after its position.
    TBytesStream badStart(Bytes("-----BEGIN CMS-----\n*" + text.substr(21)));
    // Built from bytes, this stream stands at 0, so "kept" lies after its position. Cutting back
    // to the position would empty it, which is wrong when nothing was written. In the input, "*"
    // takes the place of the first Base64 character, at index 20.
    TBytesStream held(Bytes("kept"));
    EXPECT_EQ(FailureOf([&] { processor.DecryptStream(&badStart, &held); }).Code, seWrongDataFormat);
    EXPECT_EQ(Text(held.BytesCopy()), "kept");

    // Signed by another signer, then encrypted for us; and plain data, not signed.
    TBytes signedByOther;
    stranger.Sign(signedByOther, Pattern(100000), true, ceDER);
    THxCMSContentInfo inner;
    // Labels the stranger's message as signed data inside the envelope. The envelope is then
    // addressed to our certificate, so decryption succeeds and only the signature check can refuse
    // it.
    inner.SetContent(THxOId(HxCMSConsts::IdSignedData), signedByOther);
    THxCMSEnvelopedData envelope;
    envelope.Init(&inner, saAES128_cbc);
    THxCMSRecipient recipient(rsa.get());
    envelope.AddRecipient(&recipient);
    TBytes badSignature, notSigned;
    envelope.Encode(badSignature);
    processor.Encrypt(notSigned, Pattern(100000), ceDER);
    for (const TBytes& message : {badSignature, notSigned}) {
        TBytesStream source(message);
        TBytesStream dest, temp;
        // The scratch stream starts with seven bytes of its own. They must survive, while the
        // decrypted data written after them has to go.
        temp.WriteBytes(Bytes("scratch"));
        EXPECT_NE(FailureOf([&] { processor.DecryptAndVerifyStream(&source, &dest, &temp); }).Code,
                  seSuccess);
        EXPECT_TRUE(Text(temp.BytesCopy()) == "scratch") << temp.Size();
        EXPECT_EQ(dest.Size(), 0);
    }
}

// A destination that cannot be written fails with its name and the reason, and nothing
// is left beside it.
TEST(HxCMSProcessor, UnwritableDestinationIsNamed) {
    auto rsa = LoadIdentity(RSA());
    THxCMSProcessor processor(nullptr);
    processor.SetCertificate(rsa.get());
    const std::string plainFile = Folder() / "unwritable_plain.bin";
    const std::string message = Folder() / "unwritable.p7m";
    WriteBytes(plainFile, Pattern(1000));
    processor.EncryptFile(plainFile, message, ceDER);
    const std::string folder = Folder() / "unwritable_dir";
    std::filesystem::create_directories(folder);
    const struct {
        std::string Dest;
        const char* Reason;
    } cases[] = {{folder, "Is a directory"}, {folder + "/missing/out.bin", "No such file or directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Dest);
        const std::string error = keyfiletest::ErrorOf([&] { processor.DecryptFile(message, c.Dest); });
        EXPECT_NE(error.find("\"" + c.Dest + "\""), std::string::npos) << error;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    }
    // Neither a scratch file nor the absent subfolder may have been created. The loop below looks
    // for leftovers beside the directory whose names start with its name and a dot.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    for (const auto& entry : std::filesystem::directory_iterator(Folder().Path))
        EXPECT_EQ(entry.path().filename().string().rfind("unwritable_dir.", 0), std::string::npos)
            << entry.path();
}
