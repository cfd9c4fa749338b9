// The text forms of CMS messages and the signed data.

#include <algorithm>
#include <cstring>

#include "pki/HxCMS.h"
#include "pki/HxCMSInternal.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

constexpr int32_t EncodeBufferSize = 87424;

bool StartsWithNoCase(const uint8_t* data, size_t size, const char* text) {
    const size_t n = std::strlen(text);
    if (size < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = data[i], t = uint8_t(text[i]);
        if (c >= 'a' && c <= 'z')
            c = uint8_t(c - 32);
        if (t >= 'a' && t <= 'z')
            t = uint8_t(t - 32);
        if (c != t)
            return false;
    }
    return true;
}

int Base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Reads a PEM or S/MIME text from a stream and writes the DER it carries: Base64 lines
// of any length, white space between them, "=" only as the padding of the last group.
class TTextBodyReader {
public:
    TTextBodyReader(TStream* src, TStream* dest, THxCMSEncoding encoding)
        : FSrc(src), FDest(dest), FEncoding(encoding) {
        FIn.resize(65536);
        FOut.reserve(49152 + 3);
    }

    void Run() {
        if (FEncoding == cePEM) {
            SkipBeginLine();
        } else {
            const std::string boundary = MultipartBoundary(ReadHeaders());
            if (!boundary.empty())
                SeekSignaturePart(boundary);
        }
        bool lineStart = true;
        bool footerSeen = false;
        int c;
        while ((c = Next()) >= 0) {
            if (footerSeen) {
                if (!IsSpace(uint8_t(c)))
                    hxcms::Raise(seWrongDataFormat);
                continue;
            }
            if (c == '\r' || c == '\n') {
                lineStart = true;
                continue;
            }
            if (c == ' ' || c == '\t')
                continue;
            if (c == '-' && lineStart && FEncoding == cePEM) {
                ReadFooter();
                footerSeen = true;
                continue;
            }
            if (c == '-' && lineStart && !FBoundary.empty()) {
                // The boundary after the signature part; the rest is the epilogue.
                std::string line = "-";
                if (!ReadLine(line, FBoundary.size() + 2) || line.rfind("--" + FBoundary, 0) != 0)
                    hxcms::Raise(seWrongDataFormat);
                break;
            }
            lineStart = false;
            if (c == '=') {
                // Padding: only in the last group, after two or three characters.
                if (FCount < 2)
                    hxcms::Raise(seWrongDataFormat);
                ++FPads;
                if (FCount + FPads > 4)
                    hxcms::Raise(seWrongDataFormat);
                if (FCount + FPads == 4)
                    FlushGroup();
                continue;
            }
            const int v = Base64Value(uint8_t(c));
            if (v < 0 || FEnded || FPads > 0)
                hxcms::Raise(seWrongDataFormat);
            FGroup = (FGroup << 6) | uint32_t(v);
            if (++FCount == 4)
                FlushGroup();
        }
        if (FCount != 0 || FPads != 0 || (FEncoding == cePEM && !footerSeen))
            hxcms::Raise(seWrongDataFormat);
        WriteOut();
    }

private:
    static bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    int Next() {
        if (FPos == FLen) {
            FLen = FSrc->Read(FIn.data(), int32_t(FIn.size()));
            FPos = 0;
            if (FLen <= 0) {
                FLen = 0;
                return -1;
            }
        }
        return FIn[size_t(FPos++)];
    }

    void FlushGroup() {
        if (FEnded)
            hxcms::Raise(seWrongDataFormat);
        uint32_t group = FGroup << (6 * FPads);
        const int bytes = 3 - FPads;
        const uint8_t b[3] = {uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)};
        FOut.insert(FOut.end(), b, b + bytes);
        if (FPads > 0)
            FEnded = true;
        FGroup = 0;
        FCount = 0;
        FPads = 0;
        if (FOut.size() >= 49152)
            WriteOut();
    }

    void WriteOut() {
        if (!FOut.empty())
            FDest->WriteBuffer(FOut.data(), int32_t(FOut.size()));
        FOut.clear();
    }

    // The rest of the begin line and its line end.
    void SkipBeginLine() {
        int c;
        while ((c = Next()) >= 0 && c != '\n' && c != '\r')
            if (!IsSpace(uint8_t(c)) && c != '-' && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') &&
                !(c >= '0' && c <= '9'))
                hxcms::Raise(seWrongDataFormat);
        if (c < 0)
            hxcms::Raise(seWrongDataFormat);
    }

    // MIME headers end at the first empty line (LF LF, or CR LF CR LF). Returns them,
    // folded lines joined (at most 64 KiB are kept).
    std::string ReadHeaders() {
        std::string headers;
        std::string line;
        while (ReadLine(line, 65536)) {
            if (line.empty())
                return headers;
            if (headers.size() < 65536)
                headers += (line[0] == ' ' || line[0] == '\t' ? "" : "\n") + line;
        }
        hxcms::Raise(seWrongDataFormat);
    }

    // The boundary of a multipart/signed entity; empty for a single body.
    static std::string MultipartBoundary(const std::string& headers) {
        std::string lower = headers;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
        const size_t type = lower.find("\ncontent-type:");
        if (type == std::string::npos)
            return std::string();
        const size_t end = lower.find('\n', type + 1);
        const std::string value =
            lower.substr(type, end == std::string::npos ? std::string::npos : end - type);
        if (value.find("multipart/signed") == std::string::npos)
            return std::string();
        const size_t at = value.find("boundary=");
        if (at == std::string::npos)
            hxcms::Raise(seWrongDataFormat);
        // The parameter as written (boundaries are case-sensitive).
        std::string boundary = headers.substr(type + at + 9, value.size() - at - 9);
        if (!boundary.empty() && boundary[0] == '"') {
            const size_t close = boundary.find('"', 1);
            if (close == std::string::npos)
                hxcms::Raise(seWrongDataFormat);
            boundary = boundary.substr(1, close - 1);
        } else {
            boundary = boundary.substr(0, boundary.find_first_of("; \t"));
        }
        if (boundary.empty() || boundary.size() > 70)
            hxcms::Raise(seWrongDataFormat);
        return boundary;
    }

    // Moves to the body of the part that holds the signature, past the signed
    // content (the caller passes that content to the verification itself).
    void SeekSignaturePart(const std::string& boundary) {
        const std::string delimiter = "--" + boundary;
        std::string line;
        while (ReadLine(line, delimiter.size() + 2)) {
            if (line.rfind(delimiter, 0) != 0)
                continue;
            if (line.compare(delimiter.size(), 2, "--") == 0)
                break;
            std::string lower = ReadHeaders();
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z')
                    c = char(c + 32);
            if (lower.find("pkcs7-signature") != std::string::npos) {
                FBoundary = boundary;
                return;
            }
        }
        hxcms::Raise(seWrongDataFormat);
    }

    // One line without its line end, of which the first `keep` characters are kept;
    // false at the end of the data.
    bool ReadLine(std::string& line, size_t keep) {
        if (line != "-")
            line.clear();
        int c;
        bool any = !line.empty();
        while ((c = Next()) >= 0) {
            any = true;
            if (c == '\n')
                break;
            if (c != '\r' && line.size() < keep)
                line += char(c);
        }
        return any;
    }

    void ReadFooter() {
        std::string line = "-";
        int c;
        while ((c = Next()) >= 0 && c != '\n' && c != '\r') {
            if (line.size() > 64)
                hxcms::Raise(seWrongDataFormat);
            line += char(c);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const auto* p = reinterpret_cast<const uint8_t*>(line.data());
        const bool cms = line.size() == std::strlen(HxCMSConsts::PEMFooter) &&
                         StartsWithNoCase(p, line.size(), HxCMSConsts::PEMFooter);
        const bool pkcs7 = line.size() == 19 && StartsWithNoCase(p, line.size(), "-----END PKCS7-----");
        if (!cms && !pkcs7)
            hxcms::Raise(seWrongDataFormat);
        if (FCount != 0 || FPads != 0)
            hxcms::Raise(seWrongDataFormat);
    }

    TStream* FSrc;
    TStream* FDest;
    THxCMSEncoding FEncoding;
    TBytes FIn;
    int32_t FPos = 0;
    int32_t FLen = 0;
    TBytes FOut;
    uint32_t FGroup = 0;
    int FCount = 0;
    int FPads = 0;
    bool FEnded = false;
    // Set in a multipart/signed entity: the signature part ends at its boundary.
    std::string FBoundary;
};

THxCMSEncoding DetectForm(const uint8_t* data, size_t size) {
    if (StartsWithNoCase(data, size, HxCMSConsts::PEMHeader) ||
        StartsWithNoCase(data, size, "-----BEGIN PKCS7-----"))
        return cePEM;
    if (StartsWithNoCase(data, size, "MIME-Version"))
        return ceSMIME;
    return ceDER;
}

} // namespace

// ---------------------------------------------------------------- THxCMSData

THxCMSData::THxCMSData() : FEncodeBuffer(EncodeBufferSize) {}

THxCMSData::~THxCMSData() {
    ClearCertificates();
}

void THxCMSData::GetPEMHeader(TBytes& header) const {
    std::string text;
    if (FEncoding == cePEM)
        text = std::string(HxCMSConsts::PEMHeader) + "\n";
    else if (FEncoding == ceSMIME)
        text = "MIME-Version: 1.0\n"
               "Content-Disposition: attachment; filename=\"smime.p7m\"\n"
               "Content-Type: application/pkcs7-mime; smime-type=" +
               FSMIMEType +
               "; name=\"smime.p7m\"\n"
               "Content-Transfer-Encoding: base64\n\n";
    header.assign(text.begin(), text.end());
}

void THxCMSData::GetPEMFooter(TBytes& footer) const {
    std::string text;
    if (FEncoding == cePEM)
        text = std::string(HxCMSConsts::PEMFooter) + "\n";
    footer.assign(text.begin(), text.end());
}

void THxCMSData::WritePEMHeader(TStream* stream) const {
    TBytes header;
    GetPEMHeader(header);
    if (!header.empty())
        stream->WriteBytes(header);
}

void THxCMSData::WritePEMFooter(TStream* stream) const {
    TBytes footer;
    GetPEMFooter(footer);
    if (!footer.empty())
        stream->WriteBytes(footer);
}

void THxCMSData::EncodeData(TBytes& dest, const TBytes& data, int32_t offset, int32_t count) const {
    if (FEncoding == ceDER) {
        dest = data;
        return;
    }
    dest.clear();
    dest.reserve(size_t(count / 48 + 1) * 65);
    for (int32_t i = 0; i < count; i += 48) {
        const int32_t n = std::min(48, count - i);
        const TBytes line = TBase64::EncodeRange(data, offset + i, n);
        dest.insert(dest.end(), line.begin(), line.end());
        dest.push_back('\n');
    }
}

void THxCMSData::WriteEncoded(const TBytes& data, int32_t offset, int32_t count, TStream* stream, bool last,
                              int32_t& rest) {
    rest = 0;
    if (FEncoding == ceDER) {
        if (count > 0)
            stream->WriteBuffer(data.data() + offset, count);
        return;
    }
    const int32_t usable = int32_t(FEncodeBuffer.size()) - 65;
    int32_t pos = 0;
    int32_t outCount = 0;
    while (count >= 48) {
        TBase64::EncodeBuffer(data.data(), offset, 48, FEncodeBuffer.data(), pos, outCount);
        FEncodeBuffer[size_t(pos + 64)] = '\n';
        offset += 48;
        count -= 48;
        pos += 65;
        if (pos >= usable) {
            stream->WriteBuffer(FEncodeBuffer.data(), pos);
            pos = 0;
        }
    }
    if (pos > 0)
        stream->WriteBuffer(FEncodeBuffer.data(), pos);
    if (!last) {
        rest = count;
        return;
    }
    if (count > 0) {
        TBase64::EncodeBuffer(data.data(), offset, count, FEncodeBuffer.data(), 0, outCount);
        FEncodeBuffer[size_t(outCount)] = '\n';
        stream->WriteBuffer(FEncodeBuffer.data(), outCount + 1);
    }
}

void THxCMSData::DecodeData(TBytes& dest, const TBytes& src, THxCMSEncoding& encoding) {
    if (src.empty())
        hxcms::Raise(seInvalidInputArgs);
    if (src.size() <= 40)
        hxcms::Raise(seWrongDataFormat);
    encoding = DetectForm(src.data(), src.size());
    if (encoding == ceDER) {
        dest = src;
        return;
    }
    TBytesStream in(src);
    TBytesStream out;
    TTextBodyReader(&in, &out, encoding).Run();
    dest = out.BytesCopy();
}

void THxCMSData::DecodeData(TBytes& dest, const TBytes& src) {
    THxCMSEncoding encoding;
    DecodeData(dest, src, encoding);
}

void THxCMSData::DecodeStream(TStream* src, TStream* dest, THxCMSEncoding& encoding) {
    if (src == nullptr || dest == nullptr || src == dest)
        hxcms::Raise(seInvalidInputArgs);
    const int64_t start = src->Position();
    if (src->Size() - start <= 40)
        hxcms::Raise(seWrongDataFormat);
    uint8_t head[21];
    src->ReadBuffer(head, 21);
    encoding = DetectForm(head, 21);
    src->SetPosition(start);
    if (encoding == ceDER)
        return;
    TTextBodyReader(src, dest, encoding).Run();
}

// ---------------------------------------------------------------- THxCMSSignedData

THxCMSSignedData::THxCMSSignedData()
    : FContentInfo(std::make_unique<THxCMSContentInfo>()), FSignatures(std::make_unique<THxCMSSignatures>()) {
    SetContentReadOnly(true);
}

THxCMSSignedData::~THxCMSSignedData() = default;

namespace {

// Lifts the content info's read-only flag for one operation.
class TContentWriter {
public:
    explicit TContentWriter(THxCMSContentInfo& info) : FInfo(info) { FInfo.SetReadOnly(false); }
    ~TContentWriter() { FInfo.SetReadOnly(true); }
    TContentWriter(const TContentWriter&) = delete;
    TContentWriter& operator=(const TContentWriter&) = delete;

private:
    THxCMSContentInfo& FInfo;
};

std::shared_ptr<THxCertificate> Shared(THxCertificate* certificate) {
    return std::static_pointer_cast<THxCertificate>(certificate->shared_from_this());
}

} // namespace

void THxCMSSignedData::SetContentInfo(const THxCMSContentInfo* contentInfo) {
    if (contentInfo == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    {
        TContentWriter writer(*FContentInfo);
        FContentInfo->Assign(contentInfo);
    }
    FSignatures->Clear();
}

void THxCMSSignedData::SetContent(const TBytes& data) {
    {
        TContentWriter writer(*FContentInfo);
        FContentInfo->SetData(data);
    }
    FSignatures->Clear();
}

void THxCMSSignedData::ClearContent() {
    TContentWriter writer(*FContentInfo);
    FContentInfo->FContent.clear();
    FContentInfo->FContentStream.Init(nullptr, 0, 0);
    FContentInfo->FContentPresent = false;
}

void THxCMSSignedData::SetContentStream(TStream* stream) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    {
        TContentWriter writer(*FContentInfo);
        FContentInfo->SetDataStream(stream);
    }
    FSignatures->Clear();
}

void THxCMSSignedData::SetDetachedContent(const TBytes& data) {
    TContentWriter writer(*FContentInfo);
    const THxOId type(FContentInfo->FContentType.Value());
    FContentInfo->SetContent(type, data);
}

void THxCMSSignedData::SetDetachedContentStream(TStream* stream) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    TContentWriter writer(*FContentInfo);
    const THxOId type(FContentInfo->FContentType.Value());
    FContentInfo->SetContentStream(type, stream);
}

void THxCMSSignedData::GiveContent(THxCMSSignature* signature) const {
    signature->FContent = FContentInfo->FContent;
    signature->FContentStream.Init(FContentInfo->FContentStream.Stream(),
                                   FContentInfo->FContentStream.Position(),
                                   FContentInfo->FContentStream.Size());
    signature->FEContentType = FContentInfo->FContentType.Value();
    signature->FContentPresent = FContentInfo->FContentPresent;
}

THxCMSSignature* THxCMSSignedData::FindSignature(THxCertificate* certificate) const {
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    for (int i = 0; i < FSignatures->Count(); ++i)
        if (FSignatures->GetSignature(i)->FSid->CheckCertificateMatching(certificate))
            return FSignatures->GetSignature(i);
    hxcms::Raise(seSignatureNotFound);
}

void THxCMSSignedData::Sign(const THxCMSSignerInfo* signerInfo) {
    if (signerInfo == nullptr || signerInfo->FCertificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    auto signature = std::make_unique<THxCMSSignature>();
    signature->SetReadOnly(false);
    signature->Assign(signerInfo);
    GiveContent(signature.get());
    signature->Sign();
    signature->SetReadOnly(true);
    FSignatures->Add(std::move(signature));
    THxCertificate* certificate = signerInfo->FCertificate;
    const std::string serial = certificate->GetSerialNumber();
    for (const auto& carried : FCertificates)
        if (carried->GetSerialNumber() == serial &&
            carried->GetIssuerName()->IsEqual(certificate->GetIssuerName()))
            return;
    FCertificates.push_back(Shared(certificate));
}

void THxCMSSignedData::Verify(THxCertificate* certificate) {
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    THxCMSSignature* signature = FindSignature(certificate);
    signature->FCertificate = certificate;
    GiveContent(signature);
    signature->Verify(FContentInfo->FContentType.Value());
}

void THxCMSSignedData::Decode(const TBytes& data) {
    if (data.empty())
        hxcms::Raise(seInvalidInputArgs);
    THxASN1Compiler asn;
    if (!asn.Parse(asn1_SIGNED_DATA_DESC, data))
        hxcms::Raise(seWrongDataFormat);
    Parse(asn, false);
}

void THxCMSSignedData::DecodeStream(TStream* stream) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    THxASN1Compiler asn;
    if (!asn.Compile(asn1_SIGNED_DATA_DESC, stream))
        hxcms::Raise(seWrongDataFormat);
    Parse(asn, true);
}

namespace {

// The certificates of a SignedData or an OriginatorInfo, created for the tunnel
// instance: only X.509 certificates are taken.
void ParseCertificates(THxLexemInfo* list, THxCMSCertificates& certificates) {
    if (list->GetIsNull())
        return;
    for (int32_t i = 0; i < list->GetCount(); ++i) {
        THxLexemInfo* item = list->GetItem(i);
        THxLexemInfo* selected = item->GetSelected();
        if (selected == nullptr || selected == item)
            selected = item->GetValueByName("CertificateDesc");
        if (selected == nullptr || selected->Name() != "Certificate")
            hxcms::Raise(seUnknownCertFormat);
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->SetRawData(nullptr, nullptr, selected->GetEncodedData());
        certificates.push_back(certificate);
    }
}

} // namespace

void THxCMSSignedData::Parse(THxASN1Compiler& asn, bool fromStream) {
    TContentWriter writer(*FContentInfo);
    ClearCertificates();
    FDigestAlgorithms.clear();
    FContentInfo->Clear();
    FSignatures->Clear();
    if (asn.GetValueByName("ContentType")->GetAsOId() != HxCMSConsts::IdSignedData)
        hxcms::Raise(seNotSignedData);
    THxLexemInfo* digests = asn.GetValueByName("DigestAlgorithms");
    for (int32_t i = 0; i < digests->GetCount(); ++i) {
        const std::string oid = digests->GetItem(i)->GetValueByName("Algorithm")->GetAsOId();
        if (std::find(FDigestAlgorithms.begin(), FDigestAlgorithms.end(), oid) == FDigestAlgorithms.end())
            FDigestAlgorithms.push_back(oid);
    }
    std::sort(FDigestAlgorithms.begin(), FDigestAlgorithms.end());
    FContentInfo->FContentType.SetValue(asn.GetValueByName("eContentType")->GetAsOId());
    THxLexemInfo* content = asn.GetValueByName("eContent");
    if (!content->GetIsNull()) {
        FContentInfo->FContentPresent = true;
        const TBytes element = fromStream ? TBytes() : content->GetEncodedData();
        if (fromStream && !content->Lexem().IsIndefinite) {
            const THxStreamInfoRec info = content->GetStreamInfo();
            FContentInfo->FContentStream.AssignRecord(info);
            // A constructed (BER) string cannot be read as one range: take its octets.
            uint8_t tag = 0;
            info.Stream->SetPosition(content->GetOffset());
            info.Stream->ReadBuffer(&tag, 1);
            if ((tag & 0x20) != 0) {
                FContentInfo->FContentStream.Init(nullptr, 0, 0);
                FContentInfo->FContent = content->GetAsBytes();
            }
        } else {
            FContentInfo->FContent = content->GetAsBytes();
        }
    }
    ParseCertificates(asn.GetValueByName("Certificates"), FCertificates);
    THxLexemInfo* signers = asn.GetValueByName("SignerInfos");
    for (int32_t i = 0; i < signers->GetCount(); ++i) {
        auto signature = std::make_unique<THxCMSSignature>();
        THxCMSSignature* added = signature.get();
        FSignatures->Add(std::move(signature));
        added->FCertificates = &FCertificates;
        GiveContent(added);
        added->Parse(signers->GetItem(i));
    }
}

void THxCMSSignedData::Encode(TBytes& data, bool includeContent) {
    TBytesStream stream;
    EncodeToStream(&stream, includeContent);
    data = stream.BytesCopy();
}

void THxCMSSignedData::EncodeToStream(TStream* stream, bool includeContent) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    if (FSignatures->Count() == 0)
        hxcms::Raise(seDataNotSigned);
    FSMIMEType = "signed-data";
    THxASN1Compiler asn;
    asn.Prepare(asn1_SIGNED_DATA_DESC);
    asn.GetValueByName("ContentType")->SetAsOId(HxCMSConsts::IdSignedData);
    int32_t version = FContentInfo->FContentType.Value() == HxCMSConsts::IdData ? 1 : 3;
    asn.GetValueByName("eContentType")->SetAsOId(FContentInfo->FContentType.Value());
    const bool streamed = includeContent && FContentInfo->HasStream();
    THxLexemInfo* content = asn.GetValueByName("eContent");
    if (streamed)
        content->SetPreDefinedSize(FContentInfo->FContentStream.Size());
    else if (includeContent && (FContentInfo->FContentPresent || !FContentInfo->FContent.empty()))
        content->SetAsBytes(FContentInfo->FContent);
    if (!FCertificates.empty()) {
        THxLexemInfo* list = asn.GetValueByName("Certificates");
        list->SetCount(int32_t(FCertificates.size()));
        for (size_t i = 0; i < FCertificates.size(); ++i)
            list->GetItem(int32_t(i))->SetEncodedData(FCertificates[i]->GetRawData());
    }
    FDigestAlgorithms.clear();
    THxLexemInfo* signers = asn.GetValueByName("SignerInfos");
    signers->SetCount(FSignatures->Count());
    for (int i = 0; i < FSignatures->Count(); ++i) {
        THxCMSSignature* signature = FSignatures->GetSignature(i);
        signers->GetItem(i)->SetEncodedData(signature->Encode());
        const std::string oid = signature->FDigestAlgorithm->Algorithm().Value();
        if (std::find(FDigestAlgorithms.begin(), FDigestAlgorithms.end(), oid) == FDigestAlgorithms.end())
            FDigestAlgorithms.push_back(oid);
        version = std::max(version, signature->GetVersion());
    }
    std::sort(FDigestAlgorithms.begin(), FDigestAlgorithms.end());
    THxLexemInfo* digests = asn.GetValueByName("DigestAlgorithms");
    digests->SetCount(int32_t(FDigestAlgorithms.size()));
    for (size_t i = 0; i < FDigestAlgorithms.size(); ++i) {
        digests->GetItem(int32_t(i))->GetValueByName("Algorithm")->SetAsOId(FDigestAlgorithms[i]);
    }
    asn.GetValueByName("Version")->SetAsInteger(version);
    TBytes der = asn.Build();
    WritePEMHeader(stream);
    int32_t rest = 0;
    if (!streamed) {
        WriteEncoded(der, 0, int32_t(der.size()), stream, true, rest);
    } else {
        const int32_t offset = int32_t(content->GetOffset());
        WriteEncoded(der, 0, offset, stream, false, rest);
        TBytes tail;
        WriteContentStream(stream, der, offset - rest, rest, tail);
        if (int32_t(tail.size()) > offset)
            hxcms::Raise(seInternalError);
        const int32_t start = offset - int32_t(tail.size());
        std::copy(tail.begin(), tail.end(), der.begin() + start);
        WriteEncoded(der, start, int32_t(der.size()) - start, stream, true, rest);
    }
    WritePEMFooter(stream);
}

void THxCMSSignedData::WriteContentStream(TStream* stream, const TBytes& head, int32_t headOffset,
                                          int32_t headCount, TBytes& tail) {
    if (stream == nullptr || FContentInfo->FContentStream.Stream() == nullptr || headCount > 48)
        hxcms::Raise(seInvalidInputArgs);
    TBytes buffer(hxcms::ContentPiece + 48);
    std::copy(head.begin() + headOffset, head.begin() + headOffset + headCount, buffer.begin());
    int32_t filled = headCount;
    TStream* source = FContentInfo->FContentStream.Stream();
    source->SetPosition(FContentInfo->FContentStream.Position());
    int64_t remaining = FContentInfo->FContentStream.Size();
    int32_t rest = 0;
    while (remaining > 0) {
        const int32_t piece = int32_t(std::min<int64_t>(remaining, hxcms::ContentPiece - filled));
        source->ReadBuffer(buffer.data() + filled, piece);
        filled += piece;
        remaining -= piece;
        if (filled == hxcms::ContentPiece) {
            WriteEncoded(buffer, 0, filled, stream, false, rest);
            filled = 0;
        }
    }
    WriteEncoded(buffer, 0, filled, stream, false, rest);
    tail.assign(buffer.begin() + (filled - rest), buffer.begin() + filled);
}

} // namespace tessaly
