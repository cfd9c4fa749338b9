// Bytes per second through one direct-tcpip channel: connects to an SSH server on
// 127.0.0.1, logs on with a key file, opens a channel to a sink on 127.0.0.1 that
// answers one byte once it has all the bytes, sends them, and times from the first byte
// sent to that answer. ssh_channel_vs_openssh.py sets it beside ssh -L and scp.
//
//   bench_ssh_channel PORT USER KEYFILE HOSTKEY_PUB SINKPORT MIB CIPHER MAC

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/RtlUnits.h"
#include "ssh/HxSSH2Channel.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/SshUnits.h"
#include "transport/QvVioTcp.h"

using namespace tessaly;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: bench_ssh_channel PORT USER KEYFILE HOSTKEY_PUB SINKPORT MIB CIPHER MAC\n");
        return 2;
    }
    RegisterSshUnits();
    StartUnits();
    const int port = std::atoi(argv[1]);
    const int sinkPort = std::atoi(argv[5]);
    const int64_t total = static_cast<int64_t>(std::atoi(argv[6])) << 20;

    auto clientKey = THxKey::Create(TunnelInstance());
    clientKey->ImportFromFile(argv[3], "");
    TBytes blob;
    std::string comment;
    THxKey::ParseOneLinePublicKey(ReadText(argv[4]), blob, comment);
    auto hostKey = THxKey::Create(TunnelInstance());
    hostKey->ImportSSHPublicKeyBlob(blob);

    TSshConnectionParameters p;
    p.KeyExchangeAlgorithms = "curve25519-sha256";
    p.HostKeyAlgorithms = "ssh-ed25519";
    p.CompressionClient = "none";
    p.CompressionServer = "none";
    p.ServerKey = hostKey.get();
    p.User = argv[2];
    p.Authentication = atPublicKey;
    p.ClientKey = clientKey.get();

    TQvVioTcp vio(nullptr, "", "127.0.0.1", port, ivIPv4);
    vio.SetReceiveTimeout(30000);
    vio.Connect();
    TSsh2Connection connection(p);
    THxSSHCiphers ciphers;
    ciphers.SetAsString(argv[7]);
    THxSSHHMacAlgorithms macs;
    macs.SetAsString(argv[8]);
    connection.ConnectionInfo().SetCiphersClient(ciphers);
    connection.ConnectionInfo().SetCiphersServer(ciphers);
    connection.ConnectionInfo().SetHMACAlgorithms(macs);
    connection.Connect(&vio);
    auto channel = connection.OpenDirectChannel("127.0.0.1", sinkPort, "localhost", 4000);
    channel->Timeout = 30000;
    if (!channel->WaitForOpen(30000) || !channel->Opened) {
        std::fprintf(stderr, "open failed: %s\n", channel->OpenError.c_str());
        return 1;
    }
    const TBytes block(1 << 20, 0x5a);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(block.size()))
        if (channel->WriteData(block, 0, static_cast<int32_t>(block.size())) !=
            static_cast<int32_t>(block.size())) {
            std::fprintf(stderr, "short write\n");
            return 1;
        }
    if (!channel->WaitForData(1, 60000)) {
        std::fprintf(stderr, "no answer from the sink\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("mib_per_second %.1f\n", static_cast<double>(total) / 1048576.0 / seconds);
    channel->Close();
    connection.Disconnect("bye");
    return 0;
}
