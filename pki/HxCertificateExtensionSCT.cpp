// Signed certificate timestamps.

#include "pki/HxCertificateExtensionSCT.h"

#include <cmath>
#include <ctime>

#include "crypto/HxAlgorithmSupport.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlByteCursor.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace {

constexpr const char* CRLF = "\r\n";
constexpr int64_t MsPerDay = 86400000;
// Day number of 1970-01-01 as a TDateTime, so ms = 0 gives 25569.0 before the local offset is
// added.
constexpr TDateTime UnixEpochDay = 25569;
// The fixed part of a version-1 timestamp: version, log id, time, extensions
// length, two algorithm octets and the signature length.
constexpr size_t SCTFixedSize = 1 + 32 + 8 + 2 + 2 + 2;

// Serves both as the cursor's error callback and as the failure path of the checks below. It drops
// the text and always throws, so nothing after a call to it runs.
void WrongData(const std::string&) {
    throw EHxError(seWrongExtensionData);
}

} // namespace

THxHashAlgorithm SCTHashAlgorithm(uint8_t code) {
    switch (code) {
    case 1:
        return haMD5;
    case 2:
        return haSHA1;
    case 3:
        return haSHA2_224;
    case 4:
        return haSHA2_256;
    case 5:
        return haSHA2_384;
    case 6:
        return haSHA2_512;
    default:
        return haNone;
    }
}

// A result of aaRSA does not prove that the code was 1: 0 or 7 gives it too.
THxAsymmetricAlgorithm SCTSignatureAlgorithm(uint8_t code) {
    switch (code) {
    case 2:
        return aaDSA;
    case 3:
        return aaEC;
    default:
        return aaRSA;
    }
}

// Seconds round down before 1970 as well: -1 ms gives -1 and -1001 ms gives -2, where plain
// division would give 0 and -1. Adding 1 before negating keeps the lowest int64_t from
// overflowing.
TDateTime UnixMsToLocalDateTime(int64_t ms) {
    // The offset of that instant, so that a time on the other side of a daylight
    // saving change is not an hour off. An instant the C library cannot place
    // keeps the UTC time.
    const int64_t seconds = ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;
    const time_t at = static_cast<time_t>(seconds);
    tm local{};
    long offset = 0;
    if (localtime_r(&at, &local) != nullptr)
        offset = local.tm_gmtoff;
    // The milliseconds survive as a fraction of the day: 43200000 ms at an offset of 3600 s gives
    // 0.5 + 25569 + 0.0417.
    return static_cast<double>(ms) / MsPerDay + UnixEpochDay + static_cast<double>(offset) / 86400.0;
}

// ---- THxSignedCertificateTimestamp

void THxSignedCertificateTimestamp::Decode(const TBytes& data, size_t offset, size_t count) {
    // Comparing count with what is left after offset, rather than adding the two, cannot wrap
    // around.
    if (offset > data.size() || count > data.size() - offset)
        throw EHxError(seInvalidInputArgs);
    TByteCursor c(data.data() + offset, count, &WrongData);
    // For another version the other fields keep what they held before the call.
    FVersion = c.ReadUInt8();
    // Only version 1 (0) is known: the rest of another version's slot is not read.
    if (FVersion != 0)
        return;
    // 47 bytes at least, tested only now so that a shorter slot of another version is still
    // accepted.
    if (count < SCTFixedSize)
        WrongData(std::string());
    FLogId = c.ReadBytes(32);
    FTimestamp = UnixMsToLocalDateTime(c.ReadInt64BE());
    // The extensions are stepped over and not kept, so GetText cannot show them.
    c.Skip(c.ReadUInt16BE());
    FHashAlgorithm = SCTHashAlgorithm(c.ReadUInt8());
    FSignatureAlgorithm = SCTSignatureAlgorithm(c.ReadUInt8());
    const uint16_t signatureLength = c.ReadUInt16BE();
    if (signatureLength == 0)
        WrongData(std::string());
    FSignature = c.ReadBytes(signatureLength);
    // Fields are stored as they are read, so a throw here or earlier leaves this object partly
    // filled.
    c.ExpectEnd();
}

std::string THxSignedCertificateTimestamp::GetText() const {
    return "v" + IntToStr(static_cast<int64_t>(FVersion) + 1) + CRLF + BytesToHex(FLogId) + CRLF +
           detail::ExtensionDateTimeText(FTimestamp) + CRLF +
           CipherFactory::HashAlgorithmToName(FHashAlgorithm) + CRLF +
           CipherFactory::PublicKeyAlgorithmToName(FSignatureAlgorithm) + CRLF + BytesToHex(FSignature) +
           CRLF;
}

std::unique_ptr<THxPersistent> THxSignedCertificateTimestamp::Clone() const {
    auto copy = std::make_unique<THxSignedCertificateTimestamp>();
    copy->Assign(this);
    return copy;
}

// A null source or one of another class ends in AssignError, which must not return because other
// is dereferenced below.
void THxSignedCertificateTimestamp::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxSignedCertificateTimestamp*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FVersion = other->FVersion;
    FLogId = other->FLogId;
    FTimestamp = other->FTimestamp;
    FHashAlgorithm = other->FHashAlgorithm;
    FSignatureAlgorithm = other->FSignatureAlgorithm;
    FSignature = other->FSignature;
}

std::string THxSignedCertificateTimestampList::GetText() const {
    std::string text;
    // The extra CR LF leaves a blank line after each timestamp.
    for (int i = 0; i < Count(); ++i)
        text += GetTimestamp(i)->GetText() + CRLF;
    return text;
}

// ---- THxCertSignedCertificateTimestampListExtension

void THxCertSignedCertificateTimestampListExtension::Decode(const TBytes& value) {
    // Cleared first, so a repeated call replaces the old list. If a later timestamp fails, those
    // added before it remain.
    FTimestamps.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC, value);
    // The cursor and every timestamp's Decode read from this copy, so the offsets below count from
    // its start, including the two length octets.
    const TBytes list = asn.GetRoot()->GetAsBytes();
    TByteCursor c(list, &WrongData);
    // With one 118-byte timestamp, its slot takes 120 bytes, total is 120 and the list is 122
    // bytes long.
    const uint16_t total = c.ReadUInt16BE();
    if (total < 2 || static_cast<size_t>(total) + 2 != list.size())
        WrongData(std::string());
    // A lone octet after the last timestamp ends the list.
    while (c.Remaining() >= 2) {
        const uint16_t length = c.ReadUInt16BE();
        if (length == 0)
            WrongData(std::string());
        // Taken after the length octets and before the skip, so it marks the timestamp's first
        // byte.
        const size_t at = c.Position();
        c.Skip(length);
        auto sct = std::make_unique<THxSignedCertificateTimestamp>();
        sct->Decode(list, at, length);
        FTimestamps.Add(std::move(sct));
    }
}

} // namespace tessaly
