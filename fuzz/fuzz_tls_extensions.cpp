// Fuzz target: hello-extension blocks from a peer. The block is read into a list at
// either end as one of the messages that carry extensions; a read that fails fails
// with EHxError and leaves no object behind (LeakSanitizer). What was read is written
// back at the sending end, read again at the reading end, and must write the same
// bytes the second time: the reader never reads past the block, and what it keeps
// describes the block it read.
//
// Input: byte 0 picks the reading end (bit 0) and the message (bits 1-2); the rest is
// the block, its two-byte length first.

#include <cstdint>
#include <cstdlib>

#include "TlsFuzzUtil.h"
#include "tls/HxTLSExtensions.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::unique_ptr<THandshakeMessage> View(THxHandshakeType type, const TBytes& body) {
    auto data = std::make_shared<TBytes>();
    data->push_back(THxLayersHelper::HandshakeTypeToCode(type));
    data->push_back(static_cast<uint8_t>(body.size() >> 16));
    data->push_back(static_cast<uint8_t>(body.size() >> 8));
    data->push_back(static_cast<uint8_t>(body.size()));
    data->insert(data->end(), body.begin(), body.end());
    return THandshakeMessage::CreateFromBuffer(data, 0);
}

// The sending end writes what the reading end read. Key shares carry no local key
// material once read: a server's is written in its retry form (the group alone), a
// client's list of peer values is left out rather than given fresh keys.
TBytes WriteBack(TTLSHelloExtensions& list, THxSSLConnectionEnd sender, THxHandshakeType type) {
    // Each GREASE object draws its own value; one fixed value makes the writes comparable.
    for (int i = 0; i < list.Count(); ++i)
        if (auto* grease = dynamic_cast<TTLSGreaseExtension*>(list.Items(i)))
            grease->GreaseCode = 0x0A0A;
    // A client's list whose names were all of other types than host_name kept none; its
    // writer would send one empty name, which no reader takes.
    if (auto* names = list.Find<TTLSServerNameExtension>();
        names != nullptr && sender == ceClient && names->ServerNames.empty())
        list.Remove<TTLSServerNameExtension>();
    if (auto* share = list.Find<TTLSKeyShareExtension>()) {
        if (sender == ceClient)
            list.Remove<TTLSKeyShareExtension>();
        else
            share->HelloRetryRequest = true;
    }
    if (auto* psk = list.Find<TTLSPreSharedKeyExtension>())
        for (int i = 0; i < psk->Count(); ++i) {
            psk->GetTicket(i)->ReceivedTime = 1;
            psk->GetTicket(i)->Lifetime = 0xFFFFFFFF;
            psk->CurrentTime = 2;
        }
    THandshakeMessage m;
    m.Init(type);
    list.Encode(m, sender, spTls12);
    return TBytes(m.Data().begin() + m.BodyOffset(), m.Data().begin() + m.WritePosition());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    fuzz::StartTlsUnitsOnce();
    static const THxHandshakeType types[] = {htClientHello, htServerHello, htEncryptedExtensions,
                                             htNewSessionTicket};
    const THxSSLConnectionEnd reader = (data[0] & 1) != 0 ? ceServer : ceClient;
    const THxSSLConnectionEnd sender = reader == ceServer ? ceClient : ceServer;
    const THxHandshakeType type = types[(data[0] >> 1) & 3];
    const TBytes block(data + 1, data + size);

    TTLSHelloExtensions list;
    auto view = View(type, block);
    try {
        list.Decode(*view, reader);
    } catch (const EHxError&) {
        return 0;
    }
    Check(view->ReadPosition() <= view->WritePosition());

    TBytes first;
    try {
        first = WriteBack(list, sender, type);
    } catch (const EHxError&) {
        // A value read that its writer refuses (a name past its prefix after decoding,
        // an out-of-range field): nothing more to compare.
        return 0;
    }
    TTLSHelloExtensions again;
    auto second = View(type, first);
    again.Decode(*second, reader);
    Check(second->Remaining() == 0);
    Check(WriteBack(again, sender, type) == first);
    return 0;
}
