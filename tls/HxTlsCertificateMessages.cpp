/*
 * Writes and parses the certificate list, the certificate types and the authority names of
 * handshake bodies held in a THandshakeMessage. The two list writers reserve a length field,
 * append the entries and then patch the length in, since the total is known only at the end. The
 * readers consume from the message's read position, so in a request the types have to be read
 * before the authorities. In the two list readers a bad length or entry ends in DecodeError, which
 * leaves by exception.
 */
#include "tls/HxTlsCertificateMessages.h"

#include <string>

#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxX509Names.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace {

// The throw after the callback covers both an empty callback and one that returns. The readers
// depend on this: they carry on after a failed check as if it had passed, with no return of their
// own.
[[noreturn]] void DecodeError(const TTlsAlertFailure& fail) {
    if (fail)
        fail(adDecodeError, seInvalidMessage);
    throw EHxAlertError(seInvalidMessage);
}

} // namespace

void WriteCertificateList(THandshakeMessage& message, const THxCertificateArray* certificates) {
    const int32_t lengthAt = message.WritePosition();
    message.Reserve(3);
    if (certificates != nullptr) {
        for (const std::shared_ptr<THxCertificate>& certificate : *certificates) {
            if (!certificate)
                continue;
            const TBytes& der = certificate->GetRawData();
            CheckVectorLength(der, 3);
            message.WriteVector24(der);
        }
    }
    // The three reserved bytes don't count towards the length. Two certificates of 500 and 700
    // bytes occupy 503 + 703 bytes, so 1206 is stored at lengthAt.
    const int32_t length = message.WritePosition() - lengthAt - 3;
    if (length >= (1 << 24))
        throw EHxError(seInvalidInputArgs);
    message.PutUInt24(static_cast<uint32_t>(length), lengthAt);
}

void ReadCertificateList(THandshakeMessage& message, const THxInstance& instance,
                         THxCertificateArray& certificates, const TTlsAlertFailure& fail) {
    // The size test has to come first, because ReadUInt24 consumes the three bytes that
    // Remaining() is then compared without.
    if (message.Remaining() < 3 || static_cast<int32_t>(message.ReadUInt24()) > message.Remaining())
        DecodeError(fail);
    // The entries run to the end of the body, whatever the list length said.
    while (message.Remaining() > 0) {
        if (message.Remaining() < 3)
            DecodeError(fail);
        const auto length = static_cast<int32_t>(message.ReadUInt24());
        if (length > message.Remaining())
            DecodeError(fail);
        TBytesStream stream(message.ReadBytes(length));
        std::shared_ptr<THxCertificate> certificate = THxCertificate::Create(instance);
        try {
            certificate->ImportFromData(&stream);
        } catch (const Exception&) {
            certificate.reset();
            DecodeError(fail);
        }
        // The name is taken before the push, so it equals the entry's index. An array that already
        // holds two certificates gives the next one the name "2".
        certificate->SetName(std::to_string(certificates.size()));
        certificates.push_back(std::move(certificate));
    }
}

void WriteCertificateTypes(THandshakeMessage& message) {
    message.WriteUInt8(2);
    message.WriteUInt8(HxTlsCertificateMessagesConsts::RsaSign);
    message.WriteUInt8(HxTlsCertificateMessagesConsts::EcdsaSign);
}

bool ReadCertificateTypes(THandshakeMessage& message) {
    const uint8_t count = message.ReadUInt8();
    bool acceptable = false;
    // There is no early exit on a match: every type byte has to be consumed so that the read
    // position ends at the field that follows. A count of zero returns false.
    for (int i = 0; i < count; ++i) {
        const uint8_t type = message.ReadUInt8();
        acceptable |= type == HxTlsCertificateMessagesConsts::RsaSign ||
                      type == HxTlsCertificateMessagesConsts::EcdsaSign;
    }
    return acceptable;
}

void WriteCertificateAuthorities(THandshakeMessage& message, const THxDistinguishedNameList* names) {
    const int32_t lengthAt = message.WritePosition();
    message.Reserve(2);
    if (names != nullptr) {
        for (int i = 0; i < names->Count(); ++i) {
            const THxDistinguishedName* name = names->GetName(i);
            if (name == nullptr)
                continue;
            const TBytes der = name->Encode();
            CheckVectorLength(der, 2);
            message.WriteVector16(der);
        }
    }
    // Each name costs its own size plus a two-byte prefix: names of 100 and 80 bytes give 102 + 82
    // = 184.
    const int32_t length = message.WritePosition() - lengthAt - 2;
    if (length > 0xFFFF)
        throw EHxError(seInvalidInputArgs);
    message.PutUInt16(static_cast<uint16_t>(length), lengthAt);
}

std::unique_ptr<THxDistinguishedNameList> ReadCertificateAuthorities(THandshakeMessage& message,
                                                                     const TTlsAlertFailure& fail) {
    auto names = std::make_unique<THxDistinguishedNameList>();
    if (message.Remaining() == 0)
        return names;
    try {
        int32_t total = message.ReadUInt16();
        while (total > 0) {
            const int32_t length = message.ReadUInt16();
            if (length == 0)
                break;
            if (length > message.Remaining())
                throw EHxError(seInvalidMessage);
            auto name = std::make_unique<THxDistinguishedName>();
            // Decode works in place on the message buffer at the current offset; the Skip below is
            // what moves the read position past the name.
            name->Decode(message.Data(), message.ReadPosition(), length);
            names->Add(std::move(name));
            message.Skip(length);
            total -= length + 2;
        }
    } catch (const Exception&) {
        names.reset();
        DecodeError(fail);
    }
    return names;
}

} // namespace tessaly
