// Fuzz target: the key exchanger's parsers over outside messages: the server's KEXINIT,
// then the method's replies (ECDH, fixed-group and group-exchange) and NEWKEYS, with a
// fixed random source. Whatever the bytes, only EHxError comes out, and no exchange
// reaches NEWKEYS without a host key that verified.
//
// Input: messages, each a 2-byte big-endian length and its bytes, fed in order to the
// exchanger after our KEXINIT.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/RtlUnits.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/SshUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

class TFixedRandom : public IHxRandom {
public:
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(buffer.data() + offset, count);
    }
    void Random(void* buffer, int32_t count) override {
        auto* p = static_cast<uint8_t*>(buffer);
        for (int32_t i = 0; i < count; ++i)
            p[i] = static_cast<uint8_t>(FState = FState * 1103515245u + 12345u) | 1;
    }

private:
    uint32_t FState = 1;
};

// Records what would be sent; nothing reaches a socket.
class TQuietConnection : public TSsh2Connection {
public:
    using TSsh2Connection::TSsh2Connection;
    void SendPayload(const TBytes&, int32_t, int32_t) override {}
    void SendNewKeys(const TBytes&, const TSshDirectionKeys&) override { NewKeys = true; }
    void SetIncomingKeys(const TSshDirectionKeys&) override {}
    bool NewKeys = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterSshUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    TSshConnectionParameters p;
    p.Random = std::make_shared<TFixedRandom>();
    // The cheaper methods of each family: the large groups would only slow the run.
    p.KeyExchangeAlgorithms = "curve25519-sha256,ecdh-sha2-nistp256,diffie-hellman-group14-sha256,diffie-"
                              "hellman-group-exchange-sha256";
    p.HostKeyAlgorithms = "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-256";
    p.CompressionClient = "none";
    p.CompressionServer = "none";
    p.ClientVersion = "SSH-2.0-Fuzz";
    p.ServerVersion = "SSH-2.0-Server";
    bool asked = false;
    p.OnServerKeyValidate = [&asked](TObject*, THxKey*, bool& accept) {
        asked = true;
        accept = true;
    };
    TQuietConnection connection(p);
    THxSSHCiphers ciphers;
    ciphers.SetAsString("aes128-ctr,chacha20-poly1305@openssh.com,aes128-gcm@openssh.com");
    THxSSHHMacAlgorithms macs;
    macs.SetAsString("hmac-sha2-256,hmac-sha2-512-etm@openssh.com");
    connection.ConnectionInfo().SetCiphersClient(ciphers);
    connection.ConnectionInfo().SetCiphersServer(ciphers);
    connection.ConnectionInfo().SetHMACAlgorithms(macs);
    TKeyExchanger exchanger(&connection, TBytes());
    try {
        exchanger.SendKexInit();
        size_t pos = 0;
        while (pos + 2 <= size && exchanger.Status() != sFINISHED) {
            const size_t n = std::min<size_t>(size - pos - 2, (size_t(data[pos]) << 8) | data[pos + 1]);
            exchanger.ProcessPayload(TBytes(data + pos + 2, data + pos + 2 + n));
            pos += 2 + n;
        }
    } catch (const EHxError&) {
        return 0;
    }
    Check(!connection.NewKeys || asked);
    return 0;
}
