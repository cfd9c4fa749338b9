#pragma once
// Signed certificate timestamps embedded in a certificate (the TLS-encoded
// SignedCertificateTimestampList inside an OCTET STRING). They are decoded for
// inspection and display; no log signature is checked.
//
// Every timestamp is read inside its own length slot: fields that run past the slot,
// or slot bytes left over after the signature, raise seWrongExtensionData.

#include <cstdint>
#include <memory>
#include <string>

#include "pki/HxCertificateExtension.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/RtlDateTime.h"

namespace tessaly {

class THxSignedCertificateTimestamp : public THxPersistent {
    TESSALY_CLASS(THxSignedCertificateTimestamp, THxPersistent)
public:
    // The version octet; 0 is version 1, the only one read past this octet.
    int32_t Version() const { return FVersion; }
    const TBytes& LogId() const { return FLogId; }
    // Local time, with the offset from UTC in force at that instant.
    TDateTime Timestamp() const { return FTimestamp; }
    THxHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
    THxAsymmetricAlgorithm SignatureAlgorithm() const { return FSignatureAlgorithm; }
    const TBytes& Signature() const { return FSignature; }

    // Reads the timestamp that fills data[offset, offset + count) exactly.
    void Decode(const TBytes& data, size_t offset, size_t count);
    // Six lines, each ended by CR LF.
    std::string GetText() const;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    int32_t FVersion = 0;
    TBytes FLogId;
    TDateTime FTimestamp = 0;
    THxHashAlgorithm FHashAlgorithm = haNone;
    THxAsymmetricAlgorithm FSignatureAlgorithm = aaDSA;
    TBytes FSignature;
};

class THxSignedCertificateTimestampList : public THxPersistentObjectList {
    TESSALY_CLASS(THxSignedCertificateTimestampList, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxSignedCertificateTimestamp>(); }
    THxSignedCertificateTimestamp* GetTimestamp(int index) const {
        return static_cast<THxSignedCertificateTimestamp*>(Items(index));
    }
    void SetTimestamp(int index, std::unique_ptr<THxSignedCertificateTimestamp> value) {
        SetItems(index, std::move(value));
    }
    // Every timestamp's text followed by one more CR LF.
    std::string GetText() const;
};

class THxCertSignedCertificateTimestampListExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertSignedCertificateTimestampListExtension, THxCertificateExtension)
    const THxSignedCertificateTimestampList& SignedCertificateTimestamps() const { return FTimestamps; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override { return FTimestamps.GetText(); }

private:
    THxSignedCertificateTimestampList FTimestamps;
};

// The hash and signature algorithms of the TLS codes an SCT carries (unknown hash
// codes give haNone, unknown signature codes aaRSA).
THxHashAlgorithm SCTHashAlgorithm(uint8_t code);
THxAsymmetricAlgorithm SCTSignatureAlgorithm(uint8_t code);
// Milliseconds since 1970-01-01 UTC as local date-time, with the local offset in
// force at that instant (not today's).
TDateTime UnixMsToLocalDateTime(int64_t ms);

} // namespace tessaly
