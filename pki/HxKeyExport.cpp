// Key export: the key or its public part written in one of the key file formats, as
// an armoured block, one line or raw DER.

#include <string>

#include "crypto/QvBitUtils.h"
#include "pki/HxKey.h"
#include "pki/HxKeyFileOpenSSH.h"
#include "pki/HxKeyFilePEM.h"
#include "pki/HxKeyFileSSH2.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/HxUtils.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace {

// Writes a key to a stream, a file or a byte array. ExportToStream refuses unfit combinations of
// format, password, cipher and comment, picks the marker lines and the encoded body for the
// format, and then writes begin marker, headers, base64 text and end marker in that order. Two
// paths leave early, because one-line public keys and raw DER have no markers. ExportToFile opens
// the file and hands it to ExportToStream, while ExportToData goes its own way and returns an
// unarmoured body. The key is read under the item lock.
constexpr int32_t kExportPEMWidth = 64;
// Private SSH2 blocks wrap at 70 characters; the other armoured blocks, the public SSH2 one
// included, keep 64.
constexpr int32_t kExportSSH2PrivateWidth = 70;
constexpr const char* kExportComment = "Comment: ";

bool IsX25519Row(const THxECData& ec) {
    return dynamic_cast<const THxECCryptographyX25519*>(ec.Cryptography.get()) != nullptr;
}

// The plain structure leaves no copy behind once it is written.
class TExportWipe {
public:
    // Holds a reference, so the guard can be set up while the buffer is still empty and wipes what
    // it contains at the end of the scope, also after an exception.
    explicit TExportWipe(TBytes& bytes) : FBytes(bytes) {}
    ~TExportWipe() { SecureZero(FBytes); }
    TExportWipe(const TExportWipe&) = delete;
    TExportWipe& operator=(const TExportWipe&) = delete;

private:
    TBytes& FBytes;
};

} // namespace

void THxKey::ExportToStream(TStream* stream, bool publicOnly, const std::string& password,
                            THxSymmetricAlgorithm cipher, THxKeyFormat format, const std::string& comment) {
    if (!Ready())
        throw EHxError(seKeyNotReady);
    // The item's line buffer and the key's values stay still while the key is written.
    TLockGuard guard(ItemLock());
    if (!publicOnly && !GetIsPrivate())
        throw EHxError(seKeyNotPrivate);
    // This leaves kfDefault, kfPKCS1 and kfIETF for a public part.
    if (publicOnly && (format == kfDER || format == kfPKCS8 || format == kfPKCS8enc))
        throw EHxError(seNotCompatibleFormatWithPublicKeyOnly);
    // These outputs are not enciphered; without the check the password would be ignored silently.
    if (!password.empty() && (publicOnly || format == kfDER || format == kfPKCS8))
        throw EHxError(seNotCompatibleFormatWithPassphrase);
    // A comment therefore never meets the PEM encryption headers, which belong to private keys in
    // other formats.
    if (!comment.empty() && !publicOnly && format != kfIETF)
        throw EHxError(seNotCompatibleFormatWithComment);
    if (format == kfIETF && !publicOnly) {
        if (FAlgorithm == aaEC)
            throw EHxError(seNotCompatibleFormatWithECKey);
        // EncodeSSH2PrivateKeyBlob gets no cipher argument, so a request for another cipher has to
        // be stopped here.
        if (!password.empty() && cipher != saTripleDES_cbc)
            throw EHxError(seCipherNotSupported);
    }

    std::string begin, end;
    TBytes body;
    TExportWipe wipe(body);
    bool pemEncryption = false;
    int32_t width = kExportPEMWidth;
    auto pem = [&](const char* label) {
        begin = std::string("-----BEGIN ") + label + "-----";
        end = std::string("-----END ") + label + "-----";
    };
    auto ssh2 = [&](const char* label) {
        begin = std::string("---- BEGIN ") + label + " ----";
        end = std::string("---- END ") + label + " ----";
    };
    switch (format) {
    case kfDefault:
    case kfPKCS1:
        // kfDefault and kfPKCS1 differ only for the public part: one SSH line against a PEM block.
        if (publicOnly && format == kfDefault) {
            WriteOneLinePublicKey(stream, EncodeSSHPublicKeyBlob(), comment);
            return;
        }
        if (publicOnly) {
            pem(FAlgorithm == aaRSA   ? "RSA PUBLIC KEY"
                : FAlgorithm == aaDSA ? "DSA PUBLIC KEY"
                                      : "PUBLIC KEY");
            body = EncodePKCS1Key(true);
        } else if (FAlgorithm == aaEC && IsX25519Row(FEC)) {
            // The password protects the OpenSSH body itself: no PEM headers.
            pem("OPENSSH PRIVATE KEY");
            body = EncodeOpenSSHPrivateKey(*this, password, cipher);
        } else {
            pem(FAlgorithm == aaRSA   ? "RSA PRIVATE KEY"
                : FAlgorithm == aaDSA ? "DSA PRIVATE KEY"
                                      : "EC PRIVATE KEY");
            body = EncodePKCS1Key(false);
            // The body is still plain here. Enciphering waits until the begin marker is out,
            // because EncryptPEMBody writes its headers to the stream itself.
            pemEncryption = !password.empty();
        }
        break;
    case kfDER:
        body = EncodePKCS8Key();
        stream->WriteBytes(body);
        return;
    case kfPKCS8:
        pem("PRIVATE KEY");
        body = EncodePKCS8Key();
        break;
    case kfPKCS8enc:
        pem("ENCRYPTED PRIVATE KEY");
        body = EncodeEncryptedPKCS8Key(password, cipher);
        break;
    case kfIETF:
        if (publicOnly) {
            ssh2("SSH2 PUBLIC KEY");
            body = EncodeSSHPublicKeyBlob();
        } else {
            ssh2("SSH2 ENCRYPTED PRIVATE KEY");
            body = EncodeSSH2PrivateKeyBlob(*this, password);
            width = kExportSSH2PrivateWidth;
        }
        break;
    default:
        throw EHxError(seWrongDataFormat);
    }

    TStreamUtils::WriteString(stream, begin);
    if (pemEncryption) {
        // The padding goes in place, so the plain bytes are never copied elsewhere.
        body.reserve(body.size() + 16);
        EncryptPEMBody(*stream, password, cipher, body, RandomSource(nullptr));
    }
    if (!comment.empty()) {
        const std::string header = kExportComment + comment;
        WriteWrappedLines(stream, TBytes(header.begin(), header.end()), width, true);
    }
    TBytes text = TBase64::Encode(body);
    // The base64 text of a plain key reveals as much as the key, so it is wiped as well.
    TExportWipe wipeText(text);
    WriteWrappedLines(stream, text, width, false);
    TStreamUtils::WriteString(stream, end);
}

void THxKey::ExportToFile(const std::string& fileName, bool publicOnly, const std::string& password,
                          THxSymmetricAlgorithm cipher, THxKeyFormat format, const std::string& comment) {
    // A private key file is its owner's alone, enciphered or not.
    TFileStream file(fileName, fmCreate, publicOnly ? 0666 : 0600);
    ExportToStream(&file, publicOnly, password, cipher, format, comment);
}

// Gives the private encoding when the key has a private part and the public one otherwise, without
// password or armour. The caller owns the bytes and has to wipe them.
TBytes THxKey::ExportToData() {
    if (!Ready())
        throw EHxError(seKeyNotReady);
    TLockGuard guard(ItemLock());
    return EncodePKCS1Key(!GetIsPrivate());
}

} // namespace tessaly
