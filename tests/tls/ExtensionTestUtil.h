#pragma once
// Helpers of the hello-extension tests: bodies and blocks written into a fresh
// handshake message and read back from a view, as the handshake layers do.

#include <memory>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly::testutil {

// The body bytes one extension writes at `end`.
inline TBytes EncodeBody(TTLSHelloExtension& e, THxSSLConnectionEnd end) {
    THandshakeMessage m;
    m.Init(htClientHello);
    e.ConnectionEnd = end;
    e.Encode(m);
    return TBytes(m.Data().begin() + m.BodyOffset(), m.Data().begin() + m.WritePosition());
}

// A read-only message of `type` whose body is `body`.
inline std::unique_ptr<THandshakeMessage> MessageView(THxHandshakeType type, const TBytes& body) {
    auto data = std::make_shared<TBytes>();
    data->push_back(THxLayersHelper::HandshakeTypeToCode(type));
    data->push_back(static_cast<uint8_t>(body.size() >> 16));
    data->push_back(static_cast<uint8_t>(body.size() >> 8));
    data->push_back(static_cast<uint8_t>(body.size()));
    data->insert(data->end(), body.begin(), body.end());
    return THandshakeMessage::CreateFromBuffer(data, 0);
}

// The block (its two-byte length included) read into `list` at `end`.
inline void DecodeBlock(TTLSHelloExtensions& list, const TBytes& block, THxSSLConnectionEnd end,
                        THxHandshakeType type = htClientHello) {
    auto m = MessageView(type, block);
    list.Decode(*m, end);
}

// One extension's body read through a list, so that the list's length checks apply.
template <class T> T* DecodeOne(TTLSHelloExtensions& list, const TBytes& body, THxSSLConnectionEnd end) {
    TBytes block;
    const size_t n = body.size() + 4;
    block = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    T probe;
    const uint16_t code = probe.GetTypeCode();
    block.push_back(static_cast<uint8_t>(code >> 8));
    block.push_back(static_cast<uint8_t>(code));
    block.push_back(static_cast<uint8_t>(body.size() >> 8));
    block.push_back(static_cast<uint8_t>(body.size()));
    block.insert(block.end(), body.begin(), body.end());
    list.Clear();
    DecodeBlock(list, block, end);
    return list.Find<T>();
}

// The whole message a list writes: header, `prefix` bytes, then the block.
inline TBytes EncodeMessage(TTLSHelloExtensions& list, THxSSLConnectionEnd end, THxSSLProtocol protocol,
                            THxHandshakeType type = htClientHello, int prefix = 0) {
    THandshakeMessage m;
    m.Init(type);
    m.WriteBytes(TBytes(static_cast<size_t>(prefix), 0));
    list.Encode(m, end, protocol);
    m.WriteHeader();
    return m.MessageBytes();
}

// The block alone.
inline TBytes EncodeBlock(TTLSHelloExtensions& list, THxSSLConnectionEnd end, THxSSLProtocol protocol,
                          THxHandshakeType type = htClientHello) {
    TBytes message = EncodeMessage(list, end, protocol, type);
    return TBytes(message.begin() + 4, message.end());
}

} // namespace tessaly::testutil
