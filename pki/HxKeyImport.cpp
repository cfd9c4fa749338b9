// Key import: the format of a key file recognised from its first line (or, for binary
// data, from its DER structure), the named binary formats and the Microsoft key blob.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/QvBitUtils.h"
#include "pki/HxASN1.h"
#include "pki/HxKey.h"
#include "pki/HxKeyFileOpenSSH.h"
#include "pki/HxKeyFilePEM.h"
#include "pki/HxKeyFilePuTTY.h"
#include "pki/HxKeyFileSSH2.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

constexpr int64_t kImportReadLimit = 10485760;
constexpr const char* kImportStreamAtEnd = "Key is broken: Stream.Position = Stream.Size";
constexpr std::string_view kPEMBeginPrefix = "-----BEGIN ";
constexpr std::string_view kSSH2BeginPrefix = "---- BEGIN ";
constexpr const char* kSPKIRSA = "1.2.840.113549.1.1.1";
constexpr const char* kSPKIDSA = "1.2.840.10040.4.1";

// Microsoft key blob fields.
constexpr uint8_t kBlobPublic = 6;
constexpr uint8_t kBlobPrivate = 7;
constexpr uint32_t kBlobRSASign = 0x2400;
constexpr uint32_t kBlobRSAExchange = 0xA400;
constexpr uint32_t kBlobDSS = 0x2200;
constexpr uint32_t kBlobRSA1 = 0x31415352;
constexpr uint32_t kBlobRSA2 = 0x32415352;
constexpr uint32_t kBlobDSS1 = 0x31535344;
constexpr uint32_t kBlobDSS2 = 0x32535344;

std::string PEMBeginLine(const char* label) {
    return std::string("-----BEGIN ") + label + "-----";
}
std::string PEMEndLine(const char* label) {
    return std::string("-----END ") + label + "-----";
}
std::string SSH2BeginLine(const char* label) {
    return std::string("---- BEGIN ") + label + " ----";
}
std::string SSH2EndLine(const char* label) {
    return std::string("---- END ") + label + " ----";
}

bool HasPrefixText(const std::string& line, std::string_view prefix) {
    return line.size() >= prefix.size() && SameText(std::string_view(line).substr(0, prefix.size()), prefix);
}

// Lines split at CR LF, LF or CR; a text that ends with a break has no empty last line.
std::vector<std::string> SplitKeyLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
            ++end;
        lines.push_back(text.substr(start, end - start));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

// Key text and bodies leave no copy behind, however the import ends.
class TImportWipe {
public:
    explicit TImportWipe(TBytes& bytes) : FBytes(&bytes) {}
    explicit TImportWipe(std::string& text) : FText(&text) {}
    explicit TImportWipe(std::vector<std::string>& lines) : FLines(&lines) {}
    ~TImportWipe() {
        if (FBytes != nullptr)
            SecureZero(*FBytes);
        if (FText != nullptr)
            SecureZero(FText->data(), FText->size());
        if (FLines != nullptr)
            for (std::string& line : *FLines)
                SecureZero(line.data(), line.size());
    }
    TImportWipe(const TImportWipe&) = delete;
    TImportWipe& operator=(const TImportWipe&) = delete;

private:
    TBytes* FBytes = nullptr;
    std::string* FText = nullptr;
    std::vector<std::string>* FLines = nullptr;
};

uint32_t BlobUInt32(const TBytes& data, size_t offset) {
    if (offset + 4 > data.size())
        throw EHxError(seInvalidInputArgs);
    return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 | uint32_t(data[offset + 2]) << 16 |
           uint32_t(data[offset + 3]) << 24;
}

// A little-endian number of the blob; the cursor moves past it.
std::unique_ptr<TBigInteger> BlobNumber(const TBytes& data, uint64_t& offset, uint64_t length) {
    if (offset + length > data.size())
        throw EHxError(seInvalidInputArgs);
    TBytes bigEndian = TBigInteger::LittleToBigEndian(data, int32_t(offset), int32_t(length));
    offset += length;
    auto value = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(bigEndian));
    SecureZero(bigEndian);
    return value;
}

} // namespace

void THxKey::DecodeDecipheredKey(bool encrypted, const std::string& password,
                                 const std::function<void()>& decode) {
    if (!encrypted) {
        decode();
        return;
    }
    // Bytes deciphered under a wrong passphrase do not decode as a key; a key that
    // decodes but is refused for what it is (its curve, its algorithm) was opened.
    try {
        decode();
    } catch (const EHxError& e) {
        if ((e.ErrorCode() != seBrokenKey && e.ErrorCode() != seWrongDataFormat &&
             e.ErrorCode() != seUnexpectedEOP) ||
            IsPassphraseError(e))
            throw;
        FreeData();
        SetReadyFlag(false);
    }
    if (!Ready())
        RaisePassphraseError(password);
}

// ---------------------------------------------------------------- stream and file

void THxKey::ImportFromStream(TStream* stream, const std::string& password, std::string& comment) {
    {
        TLockGuard guard(ItemLock());
        SetReady(false);
        FreeData();
        comment.clear();
        try {
            const int64_t start = stream->Position();
            const int64_t size = stream->Size();
            if (start >= size)
                throw EHxError::CreateFmt(kImportStreamAtEnd, seBrokenKey);
            TBytes raw(size_t(std::min(size - start, kImportReadLimit)));
            TImportWipe wipeRaw(raw);
            size_t got = 0;
            while (got < raw.size()) {
                const int32_t n = stream->Read(raw.data() + got, int32_t(raw.size() - got));
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            raw.resize(got);
            std::string text(raw.begin(), raw.end());
            TImportWipe wipeText(text);
            size_t begin = text.find(kPEMBeginPrefix);
            if (begin == std::string::npos)
                begin = text.find(kSSH2BeginPrefix);
            if (begin != std::string::npos && begin > 0)
                text.erase(0, begin);
            std::vector<std::string> lines = SplitKeyLines(text);
            TImportWipe wipeLines(lines);
            if (!ImportTextLines(lines, password, comment)) {
                ImportBinary(raw, password);
                if (!Ready())
                    ImportStoredItemData(stream, start);
            }
            if (!Ready())
                FreeData();
        } catch (...) {
            FreeData();
            SetReadyFlag(false);
            throw;
        }
    }
    CheckKeyReady();
    Changed();
}

void THxKey::ImportFromStream(TStream* stream, const std::string& password) {
    std::string comment;
    ImportFromStream(stream, password, comment);
}

void THxKey::ImportFromFile(const std::string& fileName, const std::string& password, std::string& comment) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    ImportFromStream(&file, password, comment);
}

void THxKey::ImportFromFile(const std::string& fileName, const std::string& password) {
    std::string comment;
    ImportFromFile(fileName, password, comment);
}

bool THxKey::ImportTextLines(std::vector<std::string>& lines, const std::string& password,
                             std::string& comment) {
    const std::string first = lines.empty() ? std::string() : lines[0];
    if (HasPrefixText(first, "PuTTY-User-Key-File-3") || HasPrefixText(first, "PuTTY-User-Key-File-2")) {
        ReadPuTTYKeyFile(*this, lines, password, comment);
        return true;
    }
    if (HasPrefixText(first, "ssh-rsa") || HasPrefixText(first, "ssh-dss") || HasPrefixText(first, "ecdsa") ||
        HasPrefixText(first, "ssh-ed25519")) {
        TBytes blob;
        ParseOneLinePublicKey(first, blob, comment);
        DecodeSSHPublicKeyBlob(blob);
        return true;
    }

    // The PEM blocks of one algorithm's own DER structure.
    struct TPKCS1Block {
        const char* Label;
        THxAsymmetricAlgorithm Algorithm;
        bool IsPublic;
    };
    static const TPKCS1Block kPKCS1Blocks[] = {
        {"RSA PRIVATE KEY", aaRSA, false}, {"RSA PUBLIC KEY", aaRSA, true}, {"DSA PRIVATE KEY", aaDSA, false},
        {"DSA PUBLIC KEY", aaDSA, true},   {"EC PRIVATE KEY", aaEC, false},
    };
    for (const TPKCS1Block& block : kPKCS1Blocks) {
        if (first != PEMBeginLine(block.Label))
            continue;
        bool encrypted = false;
        TBytes body = block.IsPublic ? ReadArmouredBody(lines, PEMEndLine(block.Label), comment)
                                     : ReadEncryptedPEMBody(lines, password, PEMEndLine(block.Label), comment,
                                                            &encrypted);
        TImportWipe wipe(body);
        DecodeDecipheredKey(encrypted, password, [&] {
            // The EC label holds SEC 1 alone. The bare 25519 value a DER file may be is
            // two bytes of header: a wrong passphrase would leave it once in 65,536.
            if (block.Algorithm == aaEC)
                DecodeECPrivateKey(body, TBytes());
            else
                DecodePKCS1Key(body, block.Algorithm, block.IsPublic);
        });
        return true;
    }
    if (first == PEMBeginLine("OPENSSH PRIVATE KEY")) {
        TBytes body = ReadEncryptedPEMBody(lines, password, PEMEndLine("OPENSSH PRIVATE KEY"), comment);
        TImportWipe wipe(body);
        // The body carries the key's comment too, and the caller gets it.
        DecodeOpenSSHPrivateKey(*this, body, password, &comment);
        return true;
    }
    if (first == PEMBeginLine("EC PARAMETERS")) {
        TBytes params = ReadArmouredBody(lines, PEMEndLine("EC PARAMETERS"), comment);
        const std::string end = PEMEndLine("EC PARAMETERS");
        auto after = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() == end.size() && SameText(line, end);
        });
        std::vector<std::string> rest(after == lines.end() ? lines.end() : after + 1, lines.end());
        TImportWipe wipeRest(rest);
        if (rest.empty() || rest[0] != PEMBeginLine("EC PRIVATE KEY"))
            RaiseBrokenKey();
        bool encrypted = false;
        TBytes body = ReadEncryptedPEMBody(rest, password, PEMEndLine("EC PRIVATE KEY"), comment, &encrypted);
        TImportWipe wipe(body);
        DecodeDecipheredKey(encrypted, password, [&] { DecodeECPrivateKey(body, params); });
        return true;
    }
    if (first == PEMBeginLine("PUBLIC KEY")) {
        const TBytes body = ReadArmouredBody(lines, PEMEndLine("PUBLIC KEY"), comment);
        if (!DecodeOpenSSLKey(body, true))
            for (THxAsymmetricAlgorithm algorithm : {aaRSA, aaDSA, aaEC})
                if (!Ready())
                    DecodePKCS1Key(body, algorithm, true);
        return true;
    }
    if (first == PEMBeginLine("PRIVATE KEY")) {
        TBytes body = ReadArmouredBody(lines, PEMEndLine("PRIVATE KEY"), comment);
        TImportWipe wipe(body);
        DecodePKCS8Key(body);
        return true;
    }
    if (first == PEMBeginLine("ENCRYPTED PRIVATE KEY")) {
        const TBytes body = ReadArmouredBody(lines, PEMEndLine("ENCRYPTED PRIVATE KEY"), comment);
        DecodeEncryptedPKCS8Key(body, password);
        return true;
    }
    if (first == SSH2BeginLine("SSH2 ENCRYPTED PRIVATE KEY")) {
        TBytes body = ReadArmouredBody(lines, SSH2EndLine("SSH2 ENCRYPTED PRIVATE KEY"), comment);
        TImportWipe wipe(body);
        DecodeSSH2PrivateKeyBlob(*this, body, password);
        return true;
    }
    if (first == SSH2BeginLine("SSH2 PUBLIC KEY")) {
        const TBytes body = ReadArmouredBody(lines, SSH2EndLine("SSH2 PUBLIC KEY"), comment);
        DecodeSSHPublicKeyBlob(body);
        return true;
    }
    return false;
}

void THxKey::ImportBinary(const TBytes& raw, const std::string& password) {
    THxAsymmetricAlgorithm algorithm = aaRSA;
    bool isPublic = false;
    // Bytes that are no key of a form are tried as the next form: every reader's
    // error is taken as "not this form".
    if (DetectDERKeyType(raw, algorithm, isPublic)) {
        try {
            if (!DecodePKCS1Key(raw, algorithm, isPublic) && isPublic && algorithm != aaEC)
                DecodeOpenSSLKey(raw, true);
        } catch (const Exception&) {
            FreeData();
            SetReadyFlag(false);
        }
    }
    if (!Ready()) {
        try {
            DecodePKCS8Key(raw);
        } catch (const EHxError& e) {
            FreeData();
            SetReadyFlag(false);
            if (e.ErrorCode() == seUnknownAlgorithm)
                throw;
        } catch (const Exception&) {
            FreeData();
            SetReadyFlag(false);
        }
    }
    // An EncryptedPrivateKeyInfo as DER, as openssl pkcs8 -outform DER writes it: a
    // password that does not open it is said so.
    if (!Ready()) {
        try {
            DecodeEncryptedPKCS8Key(raw, password);
        } catch (const EHxError& e) {
            FreeData();
            SetReadyFlag(false);
            if (IsPassphraseError(e) || e.ErrorCode() == seUnknownAlgorithm ||
                e.ErrorCode() == seUnsupportedKeyEncryption)
                throw;
        } catch (const Exception&) {
            FreeData();
            SetReadyFlag(false);
        }
    }
}

void THxKey::ImportStoredItemData(TStream* stream, int64_t position) {
    // A key file in the file storage's own protected form. The storage's reader takes
    // untagged bytes for key text and reports what no reader takes as a broken key;
    // fewer than 5 bytes are no item data at all.
    stream->SetPosition(position);
    THxStorage::ReadObjData(stream, this, saTripleDES_cbc, std::string());
}

// ---------------------------------------------------------------- named binary formats

bool THxKey::DetectDERKeyType(const TBytes& data, THxAsymmetricAlgorithm& algorithm, bool& isPublic) {
    struct TForm {
        THxASN1Description Description;
        THxAsymmetricAlgorithm Algorithm;
        bool IsPublic;
    };
    static const TForm kForms[] = {
        {asn1_RSA_PRIVATE_KEY_PKCS1_DESC, aaRSA, false}, {asn1_DSA_PRIVATE_KEY_PKCS1_DESC, aaDSA, false},
        {asn1_DSA_PUBLIC_KEY_PKCS1_DESC, aaDSA, true},   {asn1_RSA_PUBLIC_KEY_PKCS1_DESC, aaRSA, true},
        {asn1_EC_PRIVATE_KEY_DESC, aaEC, false},         {asn1_EC_PUBLIC_KEY_DESC, aaEC, true},
    };
    for (const TForm& form : kForms) {
        THxASN1Compiler asn;
        bool parsed = false;
        try {
            parsed = asn.Parse(form.Description, data);
        } catch (const Exception&) {
            parsed = false;
        }
        if (!parsed)
            continue;
        algorithm = form.Algorithm;
        isPublic = form.IsPublic;
        // The public-key info has one shape for every algorithm: its OID tells RSA and
        // DSA keys from EC ones.
        if (form.Description == asn1_EC_PUBLIC_KEY_DESC) {
            const std::string oid =
                asn.GetRoot()->FindByName("Algorithm")->FindByName("Algorithm")->GetAsOId();
            if (oid == kSPKIRSA)
                algorithm = aaRSA;
            else if (oid == kSPKIDSA)
                algorithm = aaDSA;
        }
        return true;
    }
    return false;
}

void THxKey::ImportFromData(const TBytes& data, THxKeyExFormat format, THxAsymmetricAlgorithm algorithm,
                            bool isPublic) {
    TLockGuard guard(ItemLock());
    SetReady(false);
    FreeData();
    try {
        switch (format) {
        case kefDefault:
            DecodePKCS1Key(data, algorithm, isPublic);
            break;
        case kefPKCS8:
            DecodePKCS8Key(data);
            break;
        case kefOpenSSL:
            DecodeOpenSSLKey(data, isPublic);
            break;
        case kefPVK:
            DecodeMSKeyBlob(data);
            break;
        default:
            throw EHxError(seWrongDataFormat);
        }
        CheckKeyReady();
    } catch (...) {
        FreeData();
        SetReadyFlag(false);
        throw;
    }
}

void THxKey::ImportFromMSBlob(const TBytes& data) {
    TLockGuard guard(ItemLock());
    SetReady(false);
    FreeData();
    try {
        DecodeMSKeyBlob(data);
    } catch (...) {
        FreeData();
        SetReadyFlag(false);
        throw;
    }
}

void THxKey::DecodeMSKeyBlob(const TBytes& data) {
    if (data.size() < 16)
        RaiseBrokenKey();
    const uint8_t type = data[0];
    if (type != kBlobPublic && type != kBlobPrivate)
        throw EHxError(seWrongDataFormat);
    const bool isPrivate = type == kBlobPrivate;
    const uint32_t algorithmId = BlobUInt32(data, 4);
    const uint32_t magic = BlobUInt32(data, 8);
    const uint64_t bits = BlobUInt32(data, 12);
    uint64_t at = 16;
    if (algorithmId == kBlobRSASign || algorithmId == kBlobRSAExchange) {
        if (magic != (isPrivate ? kBlobRSA2 : kBlobRSA1))
            RaiseBrokenKey();
        FAlgorithm = aaRSA;
        THxRSAData d;
        d.E = BlobNumber(data, at, 4);
        d.N = BlobNumber(data, at, bits / 8);
        if (isPrivate) {
            d.P = BlobNumber(data, at, bits / 16);
            d.Q = BlobNumber(data, at, bits / 16);
            // The two CRT exponents are computed again: some writers leave them zero.
            at += 2 * (bits / 16);
            d.InverseQ = BlobNumber(data, at, bits / 16);
            d.D = BlobNumber(data, at, bits / 8);
        }
        FRSA = std::move(d);
        if (isPrivate)
            CompleteRSAPrivateKey();
    } else if (algorithmId == kBlobDSS) {
        if (magic != (isPrivate ? kBlobDSS2 : kBlobDSS1))
            RaiseBrokenKey();
        FAlgorithm = aaDSA;
        THxDSAData d;
        d.P = BlobNumber(data, at, bits / 8);
        d.Q = BlobNumber(data, at, 20);
        d.G = BlobNumber(data, at, bits / 8);
        if (isPrivate)
            d.X = BlobNumber(data, at, 20);
        else
            d.Y = BlobNumber(data, at, bits / 8);
        if (d.P->IsZeroOrNegative())
            RaiseBrokenKey();
        FDSA = std::move(d);
        if (isPrivate)
            ComputeDSAPublicKey();
    } else {
        throw EHxError(seWrongDataFormat);
    }
    SetReadyFlag(true);
}

} // namespace tessaly
