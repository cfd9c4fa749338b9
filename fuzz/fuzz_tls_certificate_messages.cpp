// Fuzz target: the Certificate and CertificateRequest bodies below TLS 1.3 as every
// version's protocol object reads them from peer bytes. A malformed body ends in
// EHxError (the decode_error alert's exception among them) and nothing else; what was
// read is written again and read back to the same certificates or names.
//
// Input: byte 0 picks the message (bit 0: Certificate or CertificateRequest) and the
// version (bits 1-2: SSL 3.0, TLS 1.0, 1.1, 1.2); the rest is the body.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "TlsFuzzUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxX509Names.h"
#include "tls/HxHandshakeProtocol.h"
#include "tls/HxTlsCertificateMessages.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::unique_ptr<THandshakeMessage> Message(THxHandshakeType type, const uint8_t* body, size_t size) {
    auto m = std::make_unique<THandshakeMessage>();
    m->Init(type);
    m->WriteBuffer(TBytes(body, body + size), 0, static_cast<int32_t>(size));
    m->WriteHeader();
    return m;
}

void Certificates(THandshakeProtocolService& protocol, const uint8_t* body, size_t size) {
    auto m = Message(htCertificate, body, size);
    THxCertificateArray read;
    try {
        protocol.ReadCertificate(*m, read);
    } catch (const EHxError&) {
        return;
    }
    Check(m->Remaining() == 0);
    for (size_t i = 0; i < read.size(); ++i)
        Check(read[i] && !read[i]->GetRawData().empty() && read[i]->Name() == std::to_string(i));
    THandshakeMessage again;
    again.Init(htCertificate);
    protocol.WriteCertificate(again, &read);
    again.WriteHeader();
    THxCertificateArray second;
    protocol.ReadCertificate(again, second);
    Check(second.size() == read.size());
    for (size_t i = 0; i < read.size(); ++i)
        Check(second[i]->GetRawData() == read[i]->GetRawData());
}

void Request(THandshakeProtocolService& protocol, const uint8_t* body, size_t size) {
    auto m = Message(htCertificateRequest, body, size);
    std::unique_ptr<THxDistinguishedNameList> names;
    try {
        names = protocol.ReadCertificateRequest(*m);
    } catch (const EHxError&) {
        return;
    }
    if (!names)
        return;
    THandshakeMessage again;
    again.Init(htCertificateRequest);
    protocol.WriteCertificateRequest(again, names.get());
    again.WriteHeader();
    std::unique_ptr<THxDistinguishedNameList> second = protocol.ReadCertificateRequest(again);
    Check(second && second->Count() == names->Count() && again.Remaining() == 0);
    for (int i = 0; i < names->Count(); ++i)
        Check(second->GetName(i)->IsEqual(names->GetName(i)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    fuzz::StartTlsUnitsOnce();
    static const THxSSLProtocol protocols[] = {spSsl3, spTls1, spTls11, spTls12};
    std::unique_ptr<THandshakeProtocolService> protocol =
        CreateHandshakeProtocol(protocols[(data[0] >> 1) % 4], nullptr, ceClient);
    if (data[0] & 1)
        Request(*protocol, data + 1, size - 1);
    else
        Certificates(*protocol, data + 1, size - 1);
    return 0;
}
