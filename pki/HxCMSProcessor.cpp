// The CMS processor component: sign, verify, encrypt and decrypt on bytes, streams and
// files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxCMS.h"
#include "pki/HxCMSInternal.h"
#include "pki/HxCertificate.h"
#include "pki/HxStorage.h"
#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

// Implements the processor's CMS operations by driving four long-lived message objects: signed
// data, signer info, enveloped data and recipient. An operation finds its certificate through
// ResolveCertificate, loads the shared objects in a fixed order, then encodes, or decodes and
// checks. As that state belongs to the processor, one operation must finish before another starts
// on the same instance. File methods wrap the stream methods: they open the source first, write to
// a staged file and commit it last, so an exception leaves the destination name as it was. The
// combined operations chain signing into enveloping, and decryption into verification.
constexpr int32_t CopyBlock = 65536;
constexpr int32_t EncodePiece = 64512; // 1,344 Base64 groups of 48 bytes

// Moves the range through one buffer of at most CopyBlock bytes: 150,000 bytes go as 65,536,
// 65,536 and 18,928. A count of zero or less copies nothing and gives an empty buffer, but the
// source is still moved to the given position.
void CopyRange(TStream* source, int64_t position, int64_t count, TStream* dest) {
    TBytes buffer(size_t(std::min<int64_t>(std::max<int64_t>(count, 0), CopyBlock)));
    source->SetPosition(position);
    while (count > 0) {
        const int32_t piece = int32_t(std::min<int64_t>(count, CopyBlock));
        source->ReadBuffer(buffer.data(), piece);
        dest->WriteBuffer(buffer.data(), piece);
        count -= piece;
    }
}

// A file created beside its final name, readable by its owner only, that takes that
// name only when Commit is called; otherwise it is removed. The final file never
// holds a partial result.
class TStagedFile {
public:
    explicit TStagedFile(const std::string& fileName) : FFileName(fileName) {
        // mkstemp needs the six X characters at the end and overwrites them in place, so pattern
        // holds the real name afterwards. Keeping the file in the destination's directory lets
        // Commit use rename, which does not work across file systems.
        std::string pattern = fileName + ".XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            CreateError();
        // Set before any content is written. A rename keeps the mode of the renamed file, so the
        // final file is also owner-only, even where it replaces one with wider permissions.
        fchmod(fd, S_IRUSR | S_IWUSR);
        close(fd);
        FTempName = pattern;
        // The destructor does not run for an object whose constructor throws, so the file made by
        // mkstemp has to be removed here.
        try {
            FStream = std::make_unique<TFileStream>(FTempName, fmCreate);
        } catch (...) {
            unlink(FTempName.c_str());
            throw;
        }
    }
    ~TStagedFile() {
        FStream.reset();
        if (!FCommitted)
            unlink(FTempName.c_str());
    }
    // A copy would share the temporary name, and two destructors would then act on one file.
    TStagedFile(const TStagedFile&) = delete;
    TStagedFile& operator=(const TStagedFile&) = delete;

    TStream* Stream() const { return FStream.get(); }
    // Closes the stream, then renames over the final name. Stream() returns null from here on, so
    // all writing must be finished. If the rename fails, FCommitted stays false and the destructor
    // removes the temporary file.
    void Commit() {
        FStream.reset();
        if (std::rename(FTempName.c_str(), FFileName.c_str()) != 0)
            CreateError();
        FCommitted = true;
    }

private:
    // The final name and what the system said, as the file streams report it.
    [[noreturn]] void CreateError() const {
        // Read before anything else can change errno; call this directly after the system call
        // that failed.
        const std::string reason = std::strerror(errno);
        throw EFCreateError(FormatArgs, RtlStreamsConsts::SFCreateErrorEx, FFileName, reason);
    }

    std::string FFileName;
    std::string FTempName;
    std::unique_ptr<TFileStream> FStream;
    bool FCommitted = false;
};

// A scratch file of the caller's name, owner-only, removed when done.
class TScratchFile {
public:
    explicit TScratchFile(const std::string& fileName) : FFileName(fileName) {
        // Removing an old file first gives a new one under this name: an earlier file's
        // permissions are not inherited, and a symbolic link or hard link of that name is dropped
        // rather than written through.
        unlink(fileName.c_str());
        FStream = std::make_unique<TFileStream>(fileName, fmCreate, S_IRUSR | S_IWUSR);
        // The mode given at creation is subject to the process umask; this sets it exactly.
        chmod(fileName.c_str(), S_IRUSR | S_IWUSR);
    }
    ~TScratchFile() {
        FStream.reset();
        unlink(FFileName.c_str());
    }
    TScratchFile(const TScratchFile&) = delete;
    TScratchFile& operator=(const TScratchFile&) = delete;
    TStream* Stream() const { return FStream.get(); }

private:
    std::string FFileName;
    std::unique_ptr<TFileStream> FStream;
};

// What an enveloped message may hold to be verified once decrypted: signed data, or
// plain data that is a signed message (how openssl's sign-then-encrypt wraps it; the
// decode then refuses anything else).
bool SignedContentType(const std::string& oid) {
    return oid == HxCMSConsts::IdSignedData || oid == HxCMSConsts::IdData;
}

std::unique_ptr<TFileStream> OpenSource(const std::string& fileName) {
    return std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
}

// Whether two names reach one file: the same file when both exist (a hard link or
// another spelling included), else the same path.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    std::error_code error;
    const std::filesystem::path one = std::filesystem::weakly_canonical(a, error);
    if (error)
        return false;
    const std::filesystem::path other = std::filesystem::weakly_canonical(b, error);
    return !error && one == other;
}

// The temporary file is created (truncated) or removed as scratch: naming a file the
// operation reads or writes would destroy it. Share modes are not enforced here, so
// nothing else stops it.
void RefuseTemporaryNaming(const std::string& tempFileName, const std::string& other, const char* role) {
    if (!tempFileName.empty() && !other.empty() && SameFile(tempFileName, other))
        throw EHxError::CreateFmt(HxCMSConsts::STemporaryNamesAnotherFile, seInvalidInputArgs, tempFileName,
                                  role);
}

} // namespace

THxCMSProcessor::THxCMSProcessor(TComponent* owner)
    : TComponent(owner), FContentTypeOId(std::make_unique<THxOId>()),
      FEnvelopedData(std::make_unique<THxCMSEnvelopedData>()),
      FRecipient(std::make_unique<THxCMSRecipient>()), FSignedData(std::make_unique<THxCMSSignedData>()),
      FSignerInfo(std::make_unique<THxCMSSignerInfo>()) {}

// Withdraws the free notification, so the storage does not later notify a processor that no longer
// exists.
THxCMSProcessor::~THxCMSProcessor() {
    SetStorage(nullptr);
}

// Keeps the notification registered with exactly the storage in use: the old one is released
// before the new one is taken. The storage is not owned, and null is allowed.
void THxCMSProcessor::SetStorage(THxStorage* value) {
    if (value == FStorage)
        return;
    if (FStorage != nullptr)
        FStorage->RemoveFreeNotification(this);
    FStorage = value;
    if (FStorage != nullptr)
        FStorage->FreeNotification(this);
}

// Called when a component goes away. The pointer is cleared directly, not through SetStorage,
// because the storage is already being destroyed and must not be called back. A later lookup by
// name then raises seStorageNoSet.
void THxCMSProcessor::Notification(TComponent* component, TOperation operation) {
    if (component == FStorage && operation == opRemove)
        FStorage = nullptr;
    TComponent::Notification(component, operation);
}

// The name and the certificate object are alternatives: setting a new value for one clears the
// other, so ResolveCertificate has a single choice to follow.
void THxCMSProcessor::SetCertificateName(const std::string& value) {
    if (value == FCertificateName)
        return;
    FCertificateName = value;
    FCertificate = nullptr;
}

void THxCMSProcessor::SetCertificate(THxCertificate* value) {
    if (value == FCertificate)
        return;
    FCertificate = value;
    FCertificateName.clear();
}

void THxCMSProcessor::SetDigestAlgorithm(THxHashAlgorithm value) {
    if (value == haNone)
        hxcms::Raise(seUnknownHashAlgorithm);
    // The returned identifier is not used. The lookup comes before the assignment, so if it raises
    // for an algorithm it cannot map, the previous setting stays.
    CipherFactory::HashAlgorithmToOId(value);
    FDigestAlgorithm = value;
}

void THxCMSProcessor::SetEncryptionAlgorithm(THxSymmetricAlgorithm value) {
    CipherFactory::CipherToOId(value);
    FEncryptionAlgorithm = value;
}

// Copies the settings only, not the message objects or the last resolved certificate. The storage
// goes through its setter so that the target registers for its own notification. Name and
// certificate are copied as fields, because their setters would clear one another.
void THxCMSProcessor::AssignTo(TPersistent* target) const {
    auto* dest = dynamic_cast<THxCMSProcessor*>(target);
    if (dest == nullptr) {
        TComponent::AssignTo(target);
        return;
    }
    dest->SetStorage(FStorage);
    dest->FCertificateName = FCertificateName;
    dest->FCertificate = FCertificate;
    dest->FDigestAlgorithm = FDigestAlgorithm;
    dest->FEncryptionAlgorithm = FEncryptionAlgorithm;
}

// An assigned certificate wins over the name. Otherwise the name is looked up in the storage at
// each call, so a changed storage takes effect at once. Without a storage this raises
// seStorageNoSet; with one that lacks the name, seCertificateNotDefined. The returned pointer is
// not owned by the caller, and the next lookup replaces the reference held in FResolved.
THxCertificate* THxCMSProcessor::ResolveCertificate() {
    if (FCertificate != nullptr)
        return FCertificate;
    if (FStorage == nullptr)
        hxcms::Raise(seStorageNoSet);
    auto certificate = FStorage->GetCertificates()->FindCertificate(FCertificateName);
    if (!certificate)
        hxcms::Raise(seCertificateNotDefined);
    // The storage's list keeps the certificate; the reference keeps it for this call.
    FResolved = certificate;
    return certificate.get();
}

// ---------------------------------------------------------------- forms

void THxCMSProcessor::EncodeData(TBytes& result, const TBytes& data, THxCMSEncoding encoding) {
    if (encoding == ceDER) {
        result = data;
        return;
    }
    THxCMSData form;
    form.FEncoding = encoding;
    TBytes header, body, footer;
    form.GetPEMHeader(header);
    form.EncodeData(body, data, 0, int32_t(data.size()));
    form.GetPEMFooter(footer);
    result = header;
    result.insert(result.end(), body.begin(), body.end());
    result.insert(result.end(), footer.begin(), footer.end());
}

// Encodes from the source's current position to its end, without holding the whole content. With
// 150,000 bytes left, two full pieces take 129,024 and the last call gets 20,976 with the final
// flag set. Full pieces end on a 48-byte group, so no Base64 group spans two calls. The variable
// rest is handed to each call and must not be reset between them.
void THxCMSProcessor::EncodeStream(TStream* source, TStream* dest, THxCMSEncoding encoding) {
    if (source == nullptr || dest == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    THxCMSData form;
    form.FEncoding = encoding;
    form.WritePEMHeader(dest);
    int64_t remaining = source->Size() - source->Position();
    TBytes buffer(static_cast<size_t>(EncodePiece));
    int32_t rest = 0;
    while (remaining >= EncodePiece) {
        source->ReadBuffer(buffer.data(), EncodePiece);
        form.WriteEncoded(buffer, 0, EncodePiece, dest, false, rest);
        remaining -= EncodePiece;
    }
    if (remaining > 0) {
        source->ReadBuffer(buffer.data(), int32_t(remaining));
        form.WriteEncoded(buffer, 0, int32_t(remaining), dest, true, rest);
    }
    form.WritePEMFooter(dest);
}

void THxCMSProcessor::DecodeData(TBytes& result, const TBytes& data) {
    THxCMSData::DecodeData(result, data);
}

// The static decode writes to dest only for a text form. For DER it reports the encoding and
// leaves the source at the data, so the remaining bytes are copied here unchanged.
void THxCMSProcessor::DecodeStream(TStream* source, TStream* dest) {
    THxCMSEncoding encoding;
    THxCMSData::DecodeStream(source, dest, encoding);
    if (encoding == ceDER)
        CopyRange(source, source->Position(), source->Size() - source->Position(), dest);
}

// ---------------------------------------------------------------- encryption

void THxCMSProcessor::Encrypt(TBytes& result, const TBytes& data, THxCMSEncoding encoding) {
    FEnvelopedData->ClearCertificates();
    FEnvelopedData->Init(data, FEncryptionAlgorithm);
    FRecipient->SetCertificate(sitIssuerAndSerialNumber, ResolveCertificate());
    FEnvelopedData->AddRecipient(FRecipient.get());
    FEnvelopedData->FEncoding = encoding;
    FEnvelopedData->Encode(result);
    // Replaces the content with an empty one, so the plain text does not stay in the processor
    // after the call. The algorithm named here does not matter for later calls, since each
    // encryption passes its own to Init.
    FEnvelopedData->Init(TBytes(), saTripleDES_cbc);
}

void THxCMSProcessor::EncryptStream(TStream* source, TStream* dest, THxCMSEncoding encoding) {
    FEnvelopedData->ClearCertificates();
    FEnvelopedData->Init(source, FEncryptionAlgorithm);
    FRecipient->SetCertificate(sitIssuerAndSerialNumber, ResolveCertificate());
    FEnvelopedData->AddRecipient(FRecipient.get());
    FEnvelopedData->FEncoding = encoding;
    FEnvelopedData->EncodeToStream(dest);
}

// The staged file has a name of its own, so source and destination may be the same file: the
// source is read through its open handle until the rename replaces the name.
void THxCMSProcessor::EncryptFile(const std::string& sourceFileName, const std::string& destFileName,
                                  THxCMSEncoding encoding) {
    auto source = OpenSource(sourceFileName);
    TStagedFile dest(destFileName);
    EncryptStream(source.get(), dest.Stream(), encoding);
    dest.Commit();
}

// Accepts DER or a text form. The decoded envelope stays in FEnvelopedData afterwards, and
// DecryptAndVerify reads its content type from there.
void THxCMSProcessor::Decrypt(TBytes& result, const TBytes& data) {
    TBytes der;
    THxCMSData::DecodeData(der, data);
    FEnvelopedData->Decode(der);
    FEnvelopedData->Decrypt(result, ResolveCertificate());
}

// Writes the plain text at dest's current position and leaves dest positioned at its start. For a
// text form dest must also be readable and seekable, since it first receives the DER. With dest at
// 10 and 500 bytes of DER, the envelope is read back from 10 and the plain text is written from 10
// too.
void THxCMSProcessor::DecryptStream(TStream* source, TStream* dest) {
    if (source == nullptr || dest == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    const int64_t position = dest->Position();
    // Starts as DER so that, if the decode throws before it has recognised a form, the handler
    // below leaves dest alone.
    THxCMSEncoding encoding = ceDER;
    // Stays -1 until the decode has finished. The handler then measures a partial decode itself,
    // while dest still stands at the end of what was written.
    int64_t written = -1;
    try {
        THxCMSData::DecodeStream(source, dest, encoding);
        written = dest->Position() - position;
        if (encoding == ceDER) {
            FEnvelopedData->DecodeStream(source);
        } else {
            // The DER lands in dest and is decrypted in place there.
            dest->SetPosition(position);
            FEnvelopedData->DecodeStream(dest);
        }
        dest->SetPosition(position);
        FEnvelopedData->DecryptToStream(ResolveCertificate(), dest);
    } catch (...) {
        // A text form wrote its DER into dest: cut back, as a failed decryption does.
        // A stream nothing was written to keeps what it held.
        if (written < 0)
            written = dest->Position() - position;
        if (encoding != ceDER && written > 0) {
            dest->SetSize(position);
            dest->SetPosition(position);
        }
        throw;
    }
    dest->SetPosition(position);
}

void THxCMSProcessor::DecryptFile(const std::string& sourceFileName, const std::string& destFileName) {
    auto source = OpenSource(sourceFileName);
    TStagedFile dest(destFileName);
    DecryptStream(source.get(), dest.Stream());
    dest.Commit();
}

// ---------------------------------------------------------------- signing

void THxCMSProcessor::Sign(TBytes& result, const TBytes& data, bool includeContent, THxCMSEncoding encoding) {
    THxCertificate* certificate = ResolveCertificate();
    FSignerInfo->SetCertificate(certificate);
    FSignerInfo->SetHashAlgorithm(FDigestAlgorithm);
    FSignedData->ClearCertificates();
    FSignedData->SetContent(data);
    FSignedData->Sign(FSignerInfo.get());
    FSignedData->FEncoding = encoding;
    FSignedData->Encode(result, includeContent);
    // Nothing of the message is kept: neither its signatures nor its bytes.
    FSignedData->SetContent(TBytes());
    FSignedData->ClearContent();
}

// Same steps as Sign, but the content is read from the source stream and the message is written to
// dest.
void THxCMSProcessor::SignStream(TStream* source, TStream* dest, bool includeContent,
                                 THxCMSEncoding encoding) {
    THxCertificate* certificate = ResolveCertificate();
    FSignerInfo->SetCertificate(certificate);
    FSignerInfo->SetHashAlgorithm(FDigestAlgorithm);
    FSignedData->ClearCertificates();
    FSignedData->SetContentStream(source);
    FSignedData->Sign(FSignerInfo.get());
    FSignedData->FEncoding = encoding;
    FSignedData->EncodeToStream(dest, includeContent);
}

void THxCMSProcessor::SignFile(const std::string& sourceFileName, const std::string& destFileName,
                               bool includeContent, THxCMSEncoding encoding) {
    auto source = OpenSource(sourceFileName);
    TStagedFile dest(destFileName);
    SignStream(source.get(), dest.Stream(), includeContent, encoding);
    dest.Commit();
}

// Returns normally only when the verification succeeds; failure is reported by an exception. This
// form takes the content from the message itself, so a detached signature needs the overload with
// a content argument.
void THxCMSProcessor::Verify(const TBytes& data) {
    TBytes der;
    THxCMSData::DecodeData(der, data);
    FSignedData->Decode(der);
    FSignedData->Verify(ResolveCertificate());
}

void THxCMSProcessor::Verify(const TBytes& data, const TBytes& content) {
    TBytes der;
    THxCMSData::DecodeData(der, data);
    FSignedData->Decode(der);
    // The detached content must be set after Decode, which loads the message, and before Verify,
    // which needs it.
    FSignedData->SetDetachedContent(content);
    FSignedData->Verify(ResolveCertificate());
}

void THxCMSProcessor::VerifyStream(TStream* source, TStream* tempStream) {
    VerifyStream(source, tempStream, nullptr);
}

// The temporary stream receives the decoded DER of a text form; for DER input the message is read
// straight from the source. A null tempStream means a memory stream, and a null content means that
// the message carries its own.
void THxCMSProcessor::VerifyStream(TStream* source, TStream* tempStream, TStream* content) {
    if (source == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    std::unique_ptr<TMemoryStream> own;
    if (tempStream == nullptr) {
        own = std::make_unique<TMemoryStream>();
        tempStream = own.get();
    }
    const int64_t position = tempStream->Position();
    THxCMSEncoding encoding;
    THxCMSData::DecodeStream(source, tempStream, encoding);
    if (encoding == ceDER) {
        FSignedData->DecodeStream(source);
    } else {
        // The decode leaves the stream at the end of the DER, so it is moved back to where the DER
        // begins.
        tempStream->SetPosition(position);
        FSignedData->DecodeStream(tempStream);
    }
    if (content != nullptr)
        FSignedData->SetDetachedContentStream(content);
    FSignedData->Verify(ResolveCertificate());
}

void THxCMSProcessor::VerifyFile(const std::string& sourceFileName, const std::string& tempFileName) {
    VerifyFile(sourceFileName, tempFileName, std::string());
}

// Both name checks come before the temporary file is created, because fmCreate would empty the
// source or the content. The temporary file is an ordinary one here and stays on disk afterwards;
// with an empty name the decoded message is held in memory.
void THxCMSProcessor::VerifyFile(const std::string& sourceFileName, const std::string& tempFileName,
                                 const std::string& contentFileName) {
    RefuseTemporaryNaming(tempFileName, sourceFileName, "source");
    RefuseTemporaryNaming(tempFileName, contentFileName, "content");
    auto source = OpenSource(sourceFileName);
    std::unique_ptr<TFileStream> temp;
    if (!tempFileName.empty())
        temp = std::make_unique<TFileStream>(tempFileName, fmCreate);
    std::unique_ptr<TFileStream> content;
    if (!contentFileName.empty())
        content = OpenSource(contentFileName);
    VerifyStream(source.get(), temp.get(), content.get());
}

// ---------------------------------------------------------------- combined

void THxCMSProcessor::SignAndEncrypt(TBytes& result, const TBytes& data, THxCMSEncoding encoding) {
    TBytes signedData;
    // The inner message carries its content, since the receiving side has no other source for it,
    // and is always DER; the requested encoding applies to the outer envelope only.
    Sign(signedData, data, true, ceDER);
    THxCMSContentInfo content;
    // Labels the enveloped content as signed data, which is one of the two types DecryptAndVerify
    // accepts.
    FContentTypeOId->SetValue(HxCMSConsts::IdSignedData);
    content.SetContent(*FContentTypeOId, signedData);
    FEnvelopedData->ClearCertificates();
    FEnvelopedData->Init(&content, FEncryptionAlgorithm);
    FRecipient->SetCertificate(sitIssuerAndSerialNumber, ResolveCertificate());
    FEnvelopedData->AddRecipient(FRecipient.get());
    FEnvelopedData->FEncoding = encoding;
    FEnvelopedData->Encode(result);
    FEnvelopedData->Init(TBytes(), saTripleDES_cbc);
}

// The signed message is built in tempStream, or in memory when that is null, and then enveloped
// from there into dest. The temporary stream must be readable and seekable, because it is moved
// back to its starting position before the second step.
void THxCMSProcessor::SignAndEncryptStream(TStream* source, TStream* dest, TStream* tempStream,
                                           THxCMSEncoding encoding) {
    std::unique_ptr<TMemoryStream> own;
    if (tempStream == nullptr) {
        own = std::make_unique<TMemoryStream>();
        tempStream = own.get();
    }
    const int64_t position = tempStream->Position();
    SignStream(source, tempStream, true, ceDER);
    tempStream->SetPosition(position);
    THxCMSContentInfo content;
    FContentTypeOId->SetValue(HxCMSConsts::IdSignedData);
    content.SetContentStream(*FContentTypeOId, tempStream);
    FEnvelopedData->ClearCertificates();
    FEnvelopedData->Init(&content, FEncryptionAlgorithm);
    FRecipient->SetCertificate(sitIssuerAndSerialNumber, ResolveCertificate());
    FEnvelopedData->AddRecipient(FRecipient.get());
    FEnvelopedData->FEncoding = encoding;
    FEnvelopedData->EncodeToStream(dest);
}

// Local objects are destroyed in reverse order, so the staged output is closed before the scratch
// file is removed, on success and on an exception alike.
void THxCMSProcessor::SignAndEncryptFile(const std::string& sourceFileName, const std::string& destFileName,
                                         const std::string& tempFileName, THxCMSEncoding encoding) {
    RefuseTemporaryNaming(tempFileName, sourceFileName, "source");
    RefuseTemporaryNaming(tempFileName, destFileName, "destination");
    auto source = OpenSource(sourceFileName);
    // The signed content is the plain text the message hides: its scratch file goes
    // when done, as the decrypting side's does.
    std::unique_ptr<TScratchFile> temp;
    if (!tempFileName.empty())
        temp = std::make_unique<TScratchFile>(tempFileName);
    TStagedFile dest(destFileName);
    SignAndEncryptStream(source.get(), dest.Stream(), temp ? temp->Stream() : nullptr, encoding);
    dest.Commit();
}

// The content type is checked after decryption, as Decrypt fills in FEnvelopedData, and before the
// bytes are parsed as signed data. The result is assigned only after Verify returns, so a message
// that fails leaves the caller's result untouched.
void THxCMSProcessor::DecryptAndVerify(TBytes& result, const TBytes& data) {
    TBytes signedData;
    Decrypt(signedData, data);
    if (!SignedContentType(FEnvelopedData->FContentInfo->FContentType.Value()))
        hxcms::Raise(seWrongDataFormat);
    FSignedData->Decode(signedData);
    FSignedData->Verify(ResolveCertificate());
    result = FSignedData->FContentInfo->GetContent();
}

// Only dest is checked here, because it is not used until the end; DecryptStream checks the
// source. The decrypted message goes to tempStream first. On success it stays there, so a caller
// who passes a stream has to dispose of that plain text.
void THxCMSProcessor::DecryptAndVerifyStream(TStream* source, TStream* dest, TStream* tempStream) {
    if (dest == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    std::unique_ptr<TMemoryStream> own;
    if (tempStream == nullptr) {
        own = std::make_unique<TMemoryStream>();
        tempStream = own.get();
    }
    const int64_t position = tempStream->Position();
    DecryptStream(source, tempStream);
    try {
        if (!SignedContentType(FEnvelopedData->FContentInfo->FContentType.Value()))
            hxcms::Raise(seWrongDataFormat);
        tempStream->SetPosition(position);
        FSignedData->DecodeStream(tempStream);
        // Verified before anything reaches dest; a detached signature has no content
        // here and fails the verification.
        FSignedData->Verify(ResolveCertificate());
    } catch (...) {
        // The decrypted content did not verify: none of it stays in the caller's stream.
        tempStream->SetSize(position);
        tempStream->SetPosition(position);
        throw;
    }
    // The decoded content is held either as a range of a stream or as bytes, and whichever is
    // present is written out. Empty content writes nothing.
    const THxCMSContentInfo& content = *FSignedData->FContentInfo;
    if (content.FContentStream.Stream() != nullptr)
        CopyRange(content.FContentStream.Stream(), content.FContentStream.Position(),
                  content.FContentStream.Size(), dest);
    else if (!content.FContent.empty())
        dest->WriteBytes(content.FContent);
}

// A failed decryption or verification raises before Commit, so an existing destination file keeps
// its old content and the scratch file with the decrypted message is removed.
void THxCMSProcessor::DecryptAndVerifyFile(const std::string& sourceFileName, const std::string& destFileName,
                                           const std::string& tempFileName) {
    RefuseTemporaryNaming(tempFileName, sourceFileName, "source");
    RefuseTemporaryNaming(tempFileName, destFileName, "destination");
    auto source = OpenSource(sourceFileName);
    std::unique_ptr<TScratchFile> temp;
    if (!tempFileName.empty())
        temp = std::make_unique<TScratchFile>(tempFileName);
    TStagedFile dest(destFileName);
    DecryptAndVerifyStream(source.get(), dest.Stream(), temp ? temp->Stream() : nullptr);
    dest.Commit();
}

} // namespace tessaly
