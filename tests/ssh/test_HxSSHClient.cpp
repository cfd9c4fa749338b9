// The SSH client component and its channels. Without a server: the options' rules, the
// checks made before any network activity, the mode and stream refusals. Against sshd
// (root only, with a throwaway account): every authentication method, the server-key
// event and its one retry, the keep-alive ending a frozen session, direct, local,
// dynamic (curl and python3-socks) and remote forwarding, the shell, the subsystem and
// the password change through "passwd".

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pki/HxStorage.h"
#include "runtime/RtlException.h"
#include "ssh/HxSSHChannel.h"
#include "ssh/HxSSHFlows.h"
#include "ssh/SshTestUtil.h"
#include "ssh/SshdServer.h"
#include "transport/SocketTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

std::string ErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

int ConnectTo(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendWhole(int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Up to n bytes, each wait at most 20 s; fewer when the peer closes.
std::string ReceiveSome(int fd, size_t n, int waitMs = 20000) {
    std::string out;
    std::vector<char> buffer(65536);
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            break;
        const ssize_t got = ::recv(fd, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buffer.data(), static_cast<size_t>(got));
    }
    return out;
}

// Sets `remote` to ask the server to listen on its loopback `port` and bring what comes
// there to the local loopback `destPort`.
void SetRemoteForward(THxSSHChannel& remote, THxSSHClient& client, int port, int destPort) {
    remote.SetClient(&client);
    remote.SetRemote(true);
    remote.SetSourcePort(port);
    remote.SetDestHost("127.0.0.1");
    remote.SetDestPort(destPort);
}

// Opens `count` clients to the loopback `port`, each answered its `probe` byte (through
// the flow it opened), and adds them to `clients`, which the caller closes.
void OpenEchoedClients(int port, int count, const std::string& probe, std::vector<int>& clients) {
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(SendWhole(fd, probe));
        EXPECT_EQ(ReceiveSome(fd, 1), probe) << i;
    }
}

// Sockets of this host in SYN_SENT towards 127.0.0.1:port (a connect whose SYN is not
// answered), from /proc/net/tcp.
int SynSentTo(int port) {
    std::ifstream table("/proc/net/tcp");
    const std::string remote = Format("0100007F:%04X", port);
    std::string line;
    int count = 0;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "02")
            ++count;
    }
    return count;
}

// A client whose forwarded connections' channels count their errors.
class TErrorCountingClient : public THxSSHClient {
public:
    explicit TErrorCountingClient(std::atomic<int>& errors) : THxSSHClient(nullptr), FErrors(errors) {}
    std::unique_ptr<THxSSHChannel> CreateChannel() override {
        std::unique_ptr<THxSSHChannel> channel = THxSSHClient::CreateChannel();
        channel->OnError = [this](TObject*, const Exception&) { ++FErrors; };
        return channel;
    }

private:
    std::atomic<int>& FErrors;
};

std::string ChannelPattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

} // namespace

// ---- without a server

TEST(HxSSHClient, OptionsNormaliseTheirValues) {
    THxSSHClient client(nullptr);
    THxSSHClientOptions& o = client.Options();
    o.SetRekeyLimit("1g");
    EXPECT_EQ(o.RekeyLimit(), "1G");
    o.SetRekeyLimit(" 2 GB ");
    EXPECT_EQ(o.RekeyLimit(), "2 G");
    std::string text = o.RekeyLimit();
    EXPECT_EQ(ParseRekeyLimit(text), 2147483648LL);
    for (const char* bad : {"K", "abc"}) {
        EXPECT_THROW(o.SetRekeyLimit(bad), EConvertError) << bad;
        EXPECT_EQ(o.RekeyLimit(), "2 G");
    }
    const struct { int32_t In, Stored; } rates[] = {{150, 49}, {-30, 30}, {101, 0}, {100, 100}};
    for (const auto& r : rates) {
        o.SetMsgIgnoreRate(r.In);
        EXPECT_EQ(o.MsgIgnoreRate(), r.Stored) << r.In;
    }
    o.SetBindAddress("  127.0.0.1\t");
    EXPECT_EQ(o.BindAddress(), "127.0.0.1");
    EXPECT_EQ(o.ClientVersion(), TSshUtils::SSHClientVersionString());
    EXPECT_FALSE(o.ClientVersionStored());
}

// Host name and user are trimmed; a password is kept exactly (outer blanks are part of
// it). The storage check comes before the user check, both before any network use.
TEST(HxSSHClient, SettingsAndChecksBeforeConnecting) {
    THxSSHClient client(nullptr);
    EXPECT_EQ(client.Port(), 22);
    EXPECT_EQ(client.Timeout(), 30);
    client.SetHostName("  host.example ");
    client.SetUser(" me ");
    client.SetPassword(" secret ");
    EXPECT_EQ(client.HostName(), "host.example");
    EXPECT_EQ(client.User(), "me");
    EXPECT_EQ(client.Password(), " secret ");
    client.SetUser("");
    client.SetPort(0);
    ExpectHxError([&] { client.Connect(); }, seStorageNoSet, "Storage is no set");
    EXPECT_EQ(client.Port(), 22);
    THxMemoryStorage storage(nullptr, TunnelInstance());
    client.SetKeyStorage(&storage);
    ExpectHxError([&] { client.Connect(); }, seEmptyUsername, "User name is not set");
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.KeyExchangeAlgorithmsStored());
    client.CiphersClient().Items(0)->SetAlgorithm(saAES128_gcm);
    EXPECT_TRUE(client.CiphersClientStored());
}

// A control character in either password would end the line typed into the remote
// shell and run what follows: refused before any connection is made.
TEST(HxSSHClient, ChangePasswordRefusesControlCharacters) {
    THxSSHClient client(nullptr);
    client.SetPassword("old");
    ExpectHxError([&] { client.ChangePassword("new\nrm -rf ~"); }, seInvalidInputArgs);
    client.SetPassword("old\rid");
    ExpectHxError([&] { client.ChangePassword("new"); }, seInvalidInputArgs);
    EXPECT_EQ(client.ChannelCount(), 0);
}

TEST(HxSSHClient, ChannelRefusalsWithoutServer) {
    THxSSHChannel channel(nullptr);
    TBytes buffer(10);
    ExpectHxError([&] { channel.Read(buffer, 0, 10); }, seNotDirectChannel, "Direct mode must be set");
    ExpectHxError([&] { channel.Stream(); }, seNotDirectChannel);
    ExpectHxError([&] { THxSSHStream stream(&channel); }, seNotDirectChannel);
    channel.SetDirect(true);
    EXPECT_EQ(channel.Read(buffer, 0, 10), 0); // before the first connect
    EXPECT_EQ(channel.Read(buffer, 0, 0), 0);
    ExpectHxError([&] { channel.WriteString(""); }, seInvalidInputArgs);
    ExpectHxError([&] { channel.Read(buffer, 4, 10); }, seInvalidInputArgs);
    EXPECT_EQ(ErrorText([&] { channel.Stream().Position(); }), "Seek not implemented");
    EXPECT_EQ(ErrorText([&] { channel.Stream().SetSize(3); }), "SetSize not implemented");
    ExpectHxError([&] { channel.Connect(); }, seClientNotDefined, "Client not defined");
    uint32_t count = 7;
    uint8_t raw[4];
    EXPECT_EQ(channel.SequentialRead(raw, 4, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(SshChannelComponent::TimeoutMs(3000000), 2147483647);
    EXPECT_EQ(SshChannelComponent::TimeoutMs(0), 0);
    THxSSHSubSystem subsystem(nullptr);
    subsystem.SetSubsystem("sftp");
    EXPECT_EQ(subsystem.Subsystem(), "sftp");
}

// Assign copies a session's settings, its lists and options, not its connection.
TEST(HxSSHClient, AssignCopiesSettingsListsAndOptions) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    THxSSHClient a(nullptr);
    a.SetHostName("gateway");
    a.SetPort(2222);
    a.SetUser("me");
    a.SetPassword(" pw ");
    a.SetTimeout(9);
    a.SetAuthentication(atKeyboardInteractive);
    a.SetKeyStorage(&storage);
    a.SetPrivateKeyName("client");
    a.SetHostKeyName("host");
    a.CiphersClient().Add()->SetAlgorithm(saAES192_cbc);
    a.Options().SetRekeyLimit("2M");
    a.Options().SetBindAddress("127.0.0.2");
    a.HttpOptions().SetUrl("http://127.0.0.1/t.php");
    a.ProxyOptions().SetPort(3128);
    THxSSHClient b(nullptr);
    b.Assign(&a);
    EXPECT_EQ(b.HostName(), "gateway");
    EXPECT_EQ(b.Port(), 2222);
    EXPECT_EQ(b.User(), "me");
    EXPECT_EQ(b.Password(), " pw ");
    EXPECT_EQ(b.Timeout(), 9);
    EXPECT_EQ(b.Authentication(), atKeyboardInteractive);
    EXPECT_EQ(b.KeyStorage(), &storage);
    EXPECT_EQ(b.PrivateKeyName(), "client");
    EXPECT_EQ(b.HostKeyName(), "host");
    EXPECT_EQ(b.CiphersClient().GetAsString(), a.CiphersClient().GetAsString());
    EXPECT_EQ(b.CiphersServer().GetAsString(), a.CiphersServer().GetAsString());
    EXPECT_EQ(b.Options().RekeyLimit(), "2M");
    EXPECT_EQ(b.Options().BindAddress(), "127.0.0.2");
    EXPECT_EQ(b.HttpOptions().Url(), "http://127.0.0.1/t.php");
    EXPECT_EQ(b.ProxyOptions().Port(), 3128);
    EXPECT_FALSE(b.Connected());

    THxSSHChannel source(nullptr);
    source.SetClient(&a);
    source.SetDirect(true);
    source.SetDestHost("db");
    source.SetDestPort(1433);
    source.SetTimeout(4);
    source.SetEventsCallMode(ecDirectly);
    THxSSHChannel copy(nullptr);
    copy.Assign(&source);
    EXPECT_EQ(copy.Client(), &a);
    EXPECT_TRUE(copy.Direct());
    EXPECT_EQ(copy.DestHost(), "db");
    EXPECT_EQ(copy.DestPort(), 1433);
    EXPECT_EQ(copy.Timeout(), 4);
    EXPECT_EQ(copy.EventsCallMode(), ecDirectly);
}

// ---- against a scripted server (ssh_kex_peer.py) and a scripted proxy

namespace {

// A client for the scripted server, whose host key (new each run) it accepts.
void ConfigureScripted(THxSSHClient& client, THxMemoryStorage& storage, int port, int timeout) {
    client.SetHostName("127.0.0.1");
    client.SetPort(port);
    client.SetUser("tess");
    client.SetPassword("pw");
    client.SetKeyStorage(&storage);
    client.SetTimeout(timeout);
    client.OnServerKeyValidate = [](TObject*, THxKey*, bool& accept) { accept = true; };
}

} // namespace

// The one retry after an accepted key runs within the connect's time-out and reports the
// first failure (on one line without an empty part); a login the server never answers is not tried again, so
// the connect ends at the one time-out, not twice it.
TEST(HxSSHClient, TheRetryAfterAnAcceptedKeyStaysWithinTheOneTimeout) {
    {
        TScriptPeer peer("logins:bye,bye");
        ASSERT_GT(peer.Port(), 0);
        THxMemoryStorage storage(nullptr, TunnelInstance());
        THxSSHClient client(nullptr);
        ConfigureScripted(client, storage, peer.Port(), 10);
        try {
            client.Connect();
            ADD_FAILURE() << "connected";
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seConnectionClosedWithMessage);
            EXPECT_EQ(e.Message(),
                      "Connection was closed by the other side with message: \r\nlogin refused 1");
            // On one line, as the module shows it: no empty part where the line broke.
            EXPECT_EQ(OneLineErrorText(e.Message()),
                      "Connection was closed by the other side with message: login refused 1");
        }
        EXPECT_EQ(peer.Result(), "connections 2");
    }
    {
        TScriptPeer peer("logins:mute,mute");
        ASSERT_GT(peer.Port(), 0);
        THxMemoryStorage storage(nullptr, TunnelInstance());
        THxSSHClient client(nullptr);
        ConfigureScripted(client, storage, peer.Port(), 1);
        const auto start = std::chrono::steady_clock::now();
        ExpectHxError([&] { client.Connect(); }, seConnectionTimeout,
                      "Connection timeout expired: the SSH server did not complete the login within the "
                      "time-out of 1 s");
        // Twice the time-out before; the margin is for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
        EXPECT_EQ(peer.Result(), "connections 1");
    }
}

// A session that fails (the server sends data past the window it was given) is told to
// every channel of the client: the shell's OnAsyncError and a remote forward's OnError
// hear why, and the forward no longer reports itself connected.
TEST(HxSSHClient, ASessionFailureReachesTheChannelsEvents) {
    for (const std::string kind : {"session", "forwarded"}) {
        SCOPED_TRACE(kind);
        TScriptPeer peer("flood-" + kind, "ssh_paramiko_server.py");
        ASSERT_GT(peer.Port(), 0);
        THxMemoryStorage storage(nullptr, TunnelInstance());
        THxSSHClient client(nullptr);
        ConfigureScripted(client, storage, peer.Port(), 20);
        client.SetPassword("s3cret");
        std::mutex lock;
        std::vector<std::string> errors;
        const auto record = [&](TObject*, const Exception& e) {
            std::lock_guard<std::mutex> guard(lock);
            errors.push_back(e.Message());
        };
        TLoopbackListener sink; // takes the forwarded connection and reads nothing
        THxSSHShell shell(nullptr);
        THxSSHChannel remote(nullptr);
        if (kind == "session") {
            shell.SetClient(&client);
            shell.OnAsyncError = record;
            try {
                shell.Connect();
            } catch (const Exception&) {
                // The flood may end the session before the shell has started.
            }
        } else {
            remote.SetClient(&client);
            remote.SetRemote(true);
            remote.SetSourcePort(40000); // asked of the script, which opens no port
            remote.SetDestHost("127.0.0.1");
            remote.SetDestPort(sink.Port());
            remote.OnError = record;
            ASSERT_NO_THROW(remote.Connect());
        }
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> guard(lock);
            return !errors.empty();
        }));
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!errors.empty())
                EXPECT_NE(errors.front().find("past the window"), std::string::npos) << errors.front();
        }
        if (kind == "forwarded")
            EXPECT_FALSE(remote.Connected());
        client.Disconnect();
    }
}

// A connect deadline (what a refused password left for the keyboard-interactive login)
// is kept to the millisecond by the TCP connect: 0.4 s left is not a second, and the
// text names the time-out that was set, not the seconds left.
TEST(HxSSHClient, AConnectDeadlineBoundsTheTcpConnectToTheMillisecond) {
    TFullListener full;
    THxMemoryStorage storage(nullptr, TunnelInstance());
    THxSSHClient client(nullptr);
    ConfigureScripted(client, storage, full.Port(), 5);
    const auto start = std::chrono::steady_clock::now();
    client.SetConnectDeadline(start + std::chrono::milliseconds(400));
    const std::string text = ErrorText([&] { client.Connect(); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text,
              Format("Cannot connect to the SSH server on host '127.0.0.1' port %d: Connection timed out "
                     "after 5 seconds",
                     full.Port()));
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::milliseconds(900));
}

// A proxy's refusal of the CONNECT reads as one line: its status and the proxy, not its
// whole response head, and for a login it asks for (Digest only, which is not answered)
// the schemes (they were left out on this road).
TEST(HxSSHClient, AProxyRefusalNamesTheStatusAndTheProxy) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const int proxyPort = ntohs(a.sin_port);
    std::thread proxy([listener] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        const int fd = ::accept(listener, nullptr, nullptr);
        const std::string head = ReceiveSome(fd, 1, 5000);
        if (!head.empty())
            SendWhole(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest "
                          "realm=\"proxy\", nonce=\"abc\"\r\nVia: 1.1 proxy\r\nContent-Length: 0\r\n\r\n");
        ReceiveSome(fd, 1, 5000);
        ::close(fd);
    });
    THxMemoryStorage storage(nullptr, TunnelInstance());
    THxSSHClient client(nullptr);
    ConfigureScripted(client, storage, 22, 5);
    client.ProxyOptions().SetHostname("127.0.0.1");
    client.ProxyOptions().SetPort(proxyPort);
    EXPECT_EQ(ErrorText([&] { client.Connect(); }),
              "HTTP error: 407 Proxy Authentication Required from the HTTP proxy 127.0.0.1:" +
                  std::to_string(proxyPort) + "; it asks for Digest");
    proxy.join();
    ::close(listener);
}

// ---- against sshd

namespace {

class SshClientSshd : public ::testing::Test {
protected:
    static inline TSshdServer Server;
    static inline std::string SkipReason;

    static void SetUpTestSuite() { SkipReason = Server.Start("tessalysshc", "AcceptEnv TESSALY_*\n"); }
    static void TearDownTestSuite() { Server.Stop(); }

    void SetUp() override {
        if (!SkipReason.empty())
            GTEST_SKIP() << SkipReason;
        auto host = PublicKeyFromFile(Server.Dir / "host.pub");
        host->SetName("sshd");
        Storage.GetKeys()->Add(host);
        auto key = THxKey::Create(TunnelInstance());
        key->ImportFromFile((Server.Dir / "id_ed25519").string(), "");
        key->SetName(Server.User);
        Storage.GetKeys()->Add(key);
        ConfigureClient(Client);
    }

    void ConfigureClient(THxSSHClient& client) {
        client.SetHostName("127.0.0.1");
        client.SetPort(Server.Port);
        client.SetUser(Server.User);
        client.SetPassword(Server.Password);
        client.SetKeyStorage(&Storage);
        client.SetHostKeyName("sshd");
        client.SetTimeout(20);
    }

    // A direct channel through the client to the echo server.
    void DirectTo(THxSSHChannel& channel, int port) {
        channel.SetClient(&Client);
        channel.SetDirect(true);
        channel.SetDestHost("127.0.0.1");
        channel.SetDestPort(port);
    }

    THxMemoryStorage Storage{nullptr, TunnelInstance()};
    THxSSHClient Client{nullptr};
};

} // namespace

TEST_F(SshClientSshd, EveryMethodConnectsAndOptionsLockWhileOpen) {
    int afterConnect = 0;
    int afterDisconnect = 0;
    Client.AfterConnect = [&](TObject* sender) {
        EXPECT_EQ(sender, &Client);
        ++afterConnect;
    };
    Client.AfterDisconnect = [&](TObject*) { ++afterDisconnect; };
    Client.SetCompressionClient(csRequired); // the session still offers "none" only
    for (THxSSHAuthentication method : {atPassword, atPublicKey, atKeyboardInteractive}) {
        SCOPED_TRACE(int(method));
        Client.SetAuthentication(method);
        ASSERT_NO_THROW(Client.Connect()) << Server.Log();
        EXPECT_TRUE(Client.Connected());
        EXPECT_EQ(Client.ServerVersion().rfind("SSH-2.0-OpenSSH", 0), 0u) << Client.ServerVersion();
        // The same value passes; another is refused, and the value stays.
        Client.SetPort(Server.Port);
        ExpectHxError([&] { Client.SetPort(2222); }, seClientOpened,
                      "Changing an option is not allowed when the client is open");
        ExpectHxError([&] { Client.SetHostName(" 127.0.0.1"); }, seClientOpened);
        ExpectHxError([&] { Client.Options().SetServerAliveInterval(5); }, seClientOpened);
        Client.Options().SetSocketSendBufferSize(65536); // applied to the live socket at once
        auto* tcp = dynamic_cast<TQvVioTcp*>(Client.Vio());
        ASSERT_NE(tcp, nullptr);
        EXPECT_GE(tcp->GetSocketOption(SOL_SOCKET, SO_SNDBUF), 65536);
        THxSSHCiphers other;
        other.SetAsString("aes128-ctr");
        ExpectHxError([&] { Client.SetCiphersClient(other); }, seClientOpened);
        EXPECT_FALSE(Client.CiphersClientStored());
        Client.Disconnect();
        EXPECT_FALSE(Client.Connected());
        Client.Disconnect(); // nothing more happens
    }
    EXPECT_EQ(afterConnect, 3);
    EXPECT_EQ(afterDisconnect, 3);
    Client.SetCiphersClient(THxSSHCiphers()); // allowed while disconnected
    EXPECT_TRUE(Client.CiphersClientStored());
}

// Every kind of edit through a list's own reference is refused while connected and
// leaves the list as it was, the same items in the same places; after Disconnect the
// same edits go through.
TEST_F(SshClientSshd, ListEditsAreRefusedWhileConnectedAndUndone) {
    struct TList {
        const char* Name;
        THxCollection* List;
        std::function<void(const std::string&)> SetText;
    };
    const TList lists[] = {
        {"CiphersClient", &Client.CiphersClient(),
         [&](const std::string& t) { Client.CiphersClient().SetAsString(t); }},
        {"CiphersServer", &Client.CiphersServer(),
         [&](const std::string& t) { Client.CiphersServer().SetAsString(t); }},
        {"HMACAlgorithms", &Client.HMACAlgorithms(),
         [&](const std::string& t) { Client.HMACAlgorithms().SetAsString(t); }},
        {"KeyExchangeAlgorithms", &Client.KeyExchangeAlgorithms(),
         [&](const std::string& t) { Client.KeyExchangeAlgorithms().SetAsString(t); }},
        {"HostKeyAlgorithms", &Client.HostKeyAlgorithms(),
         [&](const std::string& t) { Client.HostKeyAlgorithms().SetAsString(t); }},
    };
    struct TEdit {
        const char* Name;
        std::function<void(const TList&)> Run;
    };
    const TEdit edits[] = {
        {"Add", [](const TList& l) { l.List->Add(); }},
        {"Insert", [](const TList& l) { l.List->Insert(0); }},
        {"Delete", [](const TList& l) { l.List->Delete(0); }},
        {"Clear", [](const TList& l) { l.List->Clear(); }},
        {"Assign",
         [](const TList& l) {
             THxCollection empty(nullptr, l.List->ItemClass());
             l.List->Assign(&empty);
         }},
        {"SetAsString",
         [](const TList& l) {
             l.SetText(static_cast<THxCollectionItem*>(l.List->Items(l.List->Count() - 1))->GetAsString());
         }},
        {"SetIndex", [](const TList& l) { l.List->Items(l.List->Count() - 1)->SetIndex(0); }},
        {"SetCollection",
         [](const TList& l) {
             TCollectionItem* item = l.List->Items(0);
             item->SetCollection(nullptr);
             delete item;
         }},
    };
    const auto snapshot = [](const THxCollection* list) {
        std::vector<TCollectionItem*> items;
        for (int i = 0; i < list->Count(); ++i)
            items.push_back(list->Items(i));
        return std::make_pair(items, ListToString(list));
    };
    Client.SetAuthentication(atPublicKey);
    ASSERT_NO_THROW(Client.Connect()) << Server.Log();
    for (const TList& list : lists) {
        ASSERT_GE(list.List->Count(), 2) << list.Name;
        for (const TEdit& edit : edits) {
            SCOPED_TRACE(std::string(list.Name) + " " + edit.Name);
            const auto before = snapshot(list.List);
            ExpectHxError([&] { edit.Run(list); }, seClientOpened,
                          "Changing an option is not allowed when the client is open");
            EXPECT_EQ(snapshot(list.List), before);
        }
    }
    EXPECT_TRUE(Client.Connected());
    Client.Disconnect();
    for (const TList& list : lists)
        for (const TEdit& edit : edits) {
            SCOPED_TRACE(std::string(list.Name) + " " + edit.Name);
            if (list.List->Count() < 2)
                list.List->Add();
            if (list.List->Count() < 2)
                list.List->Add();
            const auto before = snapshot(list.List);
            EXPECT_NO_THROW(edit.Run(list));
            EXPECT_NE(snapshot(list.List), before);
        }
}

// Without the key in the storage, the event decides; an accepted key followed by
// another failure than the authentication's makes exactly one more attempt, which
// expects the accepted key and asks nothing.
TEST_F(SshClientSshd, ServerKeyEventAndTheOneRetry) {
    Client.SetHostKeyName("missing");
    ExpectHxError([&] { Client.Connect(); }, seHostKeyNotVerifed, "Host key not verified");
    int asked = 0;
    Client.OnServerKeyValidate = [&](TObject*, THxKey*, bool& accept) {
        ++asked;
        accept = true;
    };
    ASSERT_NO_THROW(Client.Connect());
    EXPECT_EQ(asked, 1);
    Client.Disconnect();

    // Public key without the key in the storage: "Private key not found" after the
    // key exchange, so the retry runs; it fails the same way without asking again.
    const auto connections = [&] {
        const std::string log = Server.Log();
        size_t n = 0;
        for (size_t at = log.find("Connection from"); at != std::string::npos;
             at = log.find("Connection from", at + 1))
            ++n;
        return n;
    };
    Client.SetAuthentication(atPublicKey);
    Client.SetPrivateKeyName("absent");
    asked = 0;
    const size_t before = connections();
    ExpectHxError([&] { Client.Connect(); }, sePrivateKeyNotFound);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(WaitFor([&] { return connections() == before + 2; }, 5000)) << connections() - before;
    // An authentication failure is not retried.
    Client.SetAuthentication(atPassword);
    Client.SetPassword("wrong");
    asked = 0;
    const size_t again = connections();
    ExpectHxError([&] { Client.Connect(); }, seAuthenticationFailed);
    EXPECT_EQ(asked, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connections(), again + 1);
}

// A frozen server process: the keep-alive gives up after ServerAliveCountMax missed
// replies and AfterDisconnect runs once.
TEST_F(SshClientSshd, ServerAliveEndsAFrozenSession) {
    Client.Options().SetServerAliveInterval(1);
    Client.Options().SetServerAliveCountMax(2);
    std::atomic<int> disconnects{0};
    Client.AfterDisconnect = [&](TObject*) { ++disconnects; };
    ASSERT_NO_THROW(Client.Connect());
    // The session's own sshd process: the newest child of the listener.
    std::string pid;
    ASSERT_TRUE(WaitFor(
        [&] {
            FILE* p = ::popen(("pgrep -n -f 'sshd: " + Server.User + "(@notty)?$'").c_str(), "r");
            char line[32] = {};
            if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
                pid = line;
            if (p != nullptr)
                ::pclose(p);
            return std::atoi(pid.c_str()) > 0;
        },
        5000));
    const pid_t session = std::atoi(pid.c_str());
    ASSERT_EQ(::kill(session, SIGSTOP), 0);
    const bool ended = WaitFor([&] { return !Client.Connected(); }, 15000);
    ::kill(session, SIGCONT);
    ::kill(session, SIGTERM);
    EXPECT_TRUE(ended);
    // AfterDisconnect runs on the reading thread after the client already shows closed:
    // wait for it, then leave room for a second call, which must not come.
    EXPECT_TRUE(WaitFor([&] { return disconnects.load() >= 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(disconnects.load(), 1);
    Client.Disconnect();
    EXPECT_EQ(disconnects.load(), 1);
}

// A direct channel: the stream carries data both ways, a short read waits out the
// time-out and returns what came, reads after the server's close drain then give 0;
// mode conflicts are reported after OnConnect, the setters refuse while open.
TEST_F(SshClientSshd, DirectChannelAndStream) {
    TMultiEchoServer echo;
    THxSSHChannel channel(nullptr);
    DirectTo(channel, echo.Port);
    channel.SetTimeout(1);
    channel.SetEventsCallMode(ecDirectly);
    std::atomic<int> arrivals{0};
    int disconnects = 0;
    channel.OnAsyncReceive = [&](TObject*) { ++arrivals; };
    channel.OnDisconnect = [&](TObject*) { ++disconnects; };
    ASSERT_NO_THROW(channel.Connect()) << Server.Log();
    EXPECT_TRUE(Client.Connected());
    EXPECT_TRUE(channel.Connected());
    channel.Connect(); // a second connect opens nothing more
    ExpectHxError([&] { channel.SetDestPort(1); }, seClientOpened);
    channel.SetDestPort(echo.Port);
    THxSSHStream& stream = channel.Stream();
    EXPECT_EQ(&stream, &channel.Stream());
    const std::string ping = "ping";
    EXPECT_EQ(stream.Write(ping.data(), 4), 4);
    TBytes buffer(10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.Read(buffer, 0, 10), 4); // only 4 come: after the 1 s time-out
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "ping");
    EXPECT_GE(arrivals.load(), 1);
    channel.WriteString("pong");
    EXPECT_EQ(channel.ReadNoWait(buffer, 0, 10), 4);
    channel.Disconnect();
    EXPECT_FALSE(channel.Connected());
    EXPECT_EQ(disconnects, 1);

    THxSSHChannel conflict(nullptr);
    DirectTo(conflict, echo.Port);
    conflict.SetRemote(true);
    conflict.SetDynamic(true);
    int connects = 0;
    conflict.OnConnect = [&](TObject*) { ++connects; };
    ExpectHxError([&] { conflict.Connect(); }, seRemoteAndDirectSet);
    EXPECT_EQ(connects, 1);
    // A port nobody listens on: the server refuses the open with its own text.
    THxSSHChannel refused(nullptr);
    DirectTo(refused, FreePort());
    ExpectHxError([&] { refused.Connect(); }, seOpenChannelError);
}

// Local forwarding: clients of the listening port reach the echo server through sshd;
// 100,000 bytes come back whole; the 33rd simultaneous connection is closed at once and
// reported only through OnSocketDisconnect; the listener faces the loopback address only.
TEST_F(SshClientSshd, LocalForwardingFlowsAndTheirLimit) {
    TMultiEchoServer echo;
    THxSSHChannel forward(nullptr);
    forward.SetClient(&Client);
    forward.SetDestHost("127.0.0.1");
    forward.SetDestPort(echo.Port);
    std::atomic<int> socketConnects{0};
    std::atomic<int> socketDisconnects{0};
    std::mutex errorLock;
    std::vector<std::string> errors;
    forward.OnSocketConnect = [&](TObject*, const std::string&) { ++socketConnects; };
    forward.OnSocketDisconnect = [&](TObject*, const std::string&) { ++socketDisconnects; };
    forward.OnError = [&](TObject*, const Exception& e) {
        std::lock_guard<std::mutex> guard(errorLock);
        errors.push_back(e.Message());
    };
    ASSERT_NO_THROW(forward.Connect());
    ASSERT_TRUE(forward.Connected());
    const int port = forward.ListenPort();
    ASSERT_GT(port, 0);
    EXPECT_LT(ConnectTo("127.0.0.2", port), 0); // loopback address only

    {
        const int fd = ConnectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        const std::string data = ChannelPattern(100000);
        std::thread writer([&] { SendWhole(fd, data); });
        const std::string back = ReceiveSome(fd, data.size());
        writer.join();
        EXPECT_TRUE(back == data) << back.size();
        ::close(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return socketDisconnects.load() == 1; }));

    std::vector<int> clients;
    ASSERT_NO_FATAL_FAILURE(OpenEchoedClients(port, 32, "x", clients));
    const int extra = ConnectTo("127.0.0.1", port);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(ReceiveSome(extra, 1, 5000), ""); // closed without a byte
    ::close(extra);
    EXPECT_TRUE(WaitFor([&] { return socketDisconnects.load() == 2; }));
    for (int fd : clients)
        ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return socketDisconnects.load() == 34; }));
    EXPECT_EQ(socketConnects.load(), 34);
    forward.Disconnect();
    EXPECT_FALSE(forward.Connected());
    std::lock_guard<std::mutex> guard(errorLock);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Stopping every flow while data moves: no error is reported for the reads that the
// stop itself ends, and Disconnect returns with every flow gone.
TEST_F(SshClientSshd, StoppingRunningFlowsReportsNoError) {
    TMultiEchoServer echo;
    THxSSHChannel forward(nullptr);
    forward.SetClient(&Client);
    forward.SetDestHost("127.0.0.1");
    forward.SetDestPort(echo.Port);
    std::atomic<int> errors{0};
    forward.OnError = [&](TObject*, const Exception&) { ++errors; };
    ASSERT_NO_THROW(forward.Connect());
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectTo("127.0.0.1", forward.ListenPort());
        ASSERT_TRUE(SendWhole(fd, "y"));
        ASSERT_EQ(ReceiveSome(fd, 1), "y");
        clients.push_back(fd);
    }
    EXPECT_EQ(forward.Flows().FlowCount(), 4);
    forward.Disconnect();
    EXPECT_EQ(forward.Flows().FlowCount(), 0);
    for (int fd : clients) {
        EXPECT_EQ(ReceiveSome(fd, 1, 5000), ""); // closed by the stop
        ::close(fd);
    }
    EXPECT_EQ(errors.load(), 0);
}

// Dynamic forwarding: curl through SOCKS 5 (the proxy resolves the name) and SOCKS 4,
// and python3-socks, fetch a page from a loopback HTTP server.
TEST_F(SshClientSshd, DynamicForwardingServesSocksClients) {
    std::filesystem::path web = Server.Dir / "web";
    std::filesystem::create_directories(web);
    std::ofstream(web / "page.txt") << "through the tunnel\n";
    const int httpPort = FreePort();
    TServerProcess http;
    ASSERT_TRUE(http.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                            std::to_string(httpPort), "--directory", web.string()},
                           Server.Dir / "http.log", httpPort));
    THxSSHChannel socks(nullptr);
    socks.SetClient(&Client);
    socks.SetDynamic(true);
    ASSERT_NO_THROW(socks.Connect());
    const std::string proxy = "127.0.0.1:" + std::to_string(socks.ListenPort());
    EXPECT_LT(ConnectTo("127.0.0.2", socks.ListenPort()), 0);
    const std::string url = "http://localhost:" + std::to_string(httpPort) + "/page.txt";
    const std::string out = Server.Dir.string() + "/curl.out";
    for (const char* mode : {"--socks5-hostname", "--socks4"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove(out);
        const std::string command =
            "curl -s -m 20 " + std::string(mode) + " " + proxy + " -o " + out + " " + url + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(ReadText(out), "through the tunnel\n");
    }
    const std::string script = "import socks,sys\n"
                               "s=socks.socksocket()\n"
                               "s.set_proxy(socks.SOCKS5,'127.0.0.1'," +
                               std::to_string(socks.ListenPort()) +
                               ")\n"
                               "s.settimeout(20)\n"
                               "s.connect(('127.0.0.1'," +
                               std::to_string(httpPort) +
                               "))\n"
                               "s.sendall(b'GET /page.txt HTTP/1.0\\r\\n\\r\\n')\n"
                               "d=b''\n"
                               "while True:\n"
                               "    c=s.recv(4096)\n"
                               "    if not c: break\n"
                               "    d+=c\n"
                               "sys.stdout.write(d.decode().split('\\r\\n\\r\\n',1)[1])\n";
    std::ofstream(Server.Dir / "socks_client.py") << script;
    const std::string got =
        RunPeer({"/usr/bin/python3", (Server.Dir / "socks_client.py").string()}, 60000, false).Output;
    EXPECT_EQ(got, "through the tunnel\n");
    socks.Disconnect();
}

// A SOCKS client that stops in the middle of its request holds only itself: a second
// client is answered and served at once, and the first is closed at the channel's
// time-out.
TEST_F(SshClientSshd, ASlowSocksClientHoldsOnlyItself) {
    TMultiEchoServer echo;
    THxSSHChannel socks(nullptr);
    socks.SetClient(&Client);
    socks.SetDynamic(true);
    socks.SetTimeout(6);
    ASSERT_NO_THROW(socks.Connect());
    const int slow = ConnectTo("127.0.0.1", socks.ListenPort());
    ASSERT_GE(slow, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendWhole(slow, std::string("\x05\x01", 2)));
    // Queued behind the first: the listener takes the slow one first.
    const int quick = ConnectTo("127.0.0.1", socks.ListenPort());
    ASSERT_GE(quick, 0);
    ASSERT_TRUE(SendWhole(quick, std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(ReceiveSome(quick, 2, 10000), std::string("\x05\x00", 2));
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += static_cast<char>(echo.Port >> 8);
    request += static_cast<char>(echo.Port & 0xFF);
    ASSERT_TRUE(SendWhole(quick, request));
    const std::string reply = ReceiveSome(quick, 10, 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
    ASSERT_TRUE(SendWhole(quick, "through"));
    EXPECT_EQ(ReceiveSome(quick, 7), "through");
    // The slow one still meets its time-out: closed without an answer.
    EXPECT_EQ(ReceiveSome(slow, 1, 10000), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8000));
    ::close(slow);
    ::close(quick);
    socks.Disconnect();
}

// Hostile SOCKS clients of the forwarding listener: garbage is closed at once; a greeting
// without "no authentication", an unknown address type, a command other than CONNECT
// (BIND, UDP ASSOCIATE) and a SOCKS 4 request for another command get their refusal in
// their own protocol (05 FF, 05 08, 05 07, 91), then the close (they got 05 00, or the
// method choice and a bare close); a destination the server cannot reach is refused as
// SOCKS refuses; a crowd
// that each sends half a request and stops holds only their own set-ups
// (up to the flow limit), while a SOCKS 4a client asking for "localhost" is served;
// stopping the listener ends every set-up at once.
TEST_F(SshClientSshd, OddSocksClientsAreClosedAndHoldNoOneElse) {
    TMultiEchoServer echo;
    THxSSHChannel socks(nullptr);
    socks.SetClient(&Client);
    socks.SetDynamic(true);
    socks.SetTimeout(20);
    ASSERT_NO_THROW(socks.Connect());
    const int port = socks.ListenPort();
    const std::string echoPort{static_cast<char>(echo.Port >> 8), static_cast<char>(echo.Port & 0xFF)};
    std::vector<int> crowd;
    for (int i = 0; i < 20; ++i) {
        const int fd = ConnectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendWhole(fd, std::string("\x05\x01\x00\x05\x01", 5)));
        crowd.push_back(fd);
    }
    const std::string refusal5 = std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
    const std::pair<std::string, std::string> odd[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
        // The address type alone: nothing more is waited for.
        {std::string("\x05\x01\x00\x05\x01\x00\x07", 7), std::string("\x05\x00\x05\x08", 4) + refusal5},
        {std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01", 11) + echoPort,
         std::string("\x05\x00\x05\x07", 4) + refusal5},
        {std::string("\x05\x02\x02\x00\x05\x03\x00\x01\x7f\x00\x00\x01", 12) + echoPort,
         std::string("\x05\x00\x05\x07", 4) + refusal5},
        {std::string("\x04\x02", 2) + echoPort + std::string("\x7f\x00\x00\x01u\x00", 6),
         std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8)},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [request, answer] : odd) {
        const int fd = ConnectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendWhole(fd, request));
        // The refusal, then the end.
        EXPECT_EQ(ReceiveSome(fd, 64, 5000), answer) << request.size();
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    // A destination the server cannot reach is refused in the client's own protocol,
    // not by a bare close.
    const int closed = FreePort();
    const std::string closedPort{static_cast<char>(closed >> 8), static_cast<char>(closed & 0xFF)};
    const std::pair<std::string, std::string> refused[] = {
        {std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + closedPort,
         std::string("\x05\x00\x05\x01", 4)},
        {std::string("\x04\x01", 2) + closedPort + std::string("\x7f\x00\x00\x01u\x00", 6),
         std::string("\x00\x5b", 2)},
    };
    for (const auto& [request, answer] : refused) {
        const int fd = ConnectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendWhole(fd, request));
        EXPECT_EQ(ReceiveSome(fd, 64, 10000).substr(0, answer.size()), answer);
        ::close(fd);
    }
    const int good = ConnectTo("127.0.0.1", port);
    ASSERT_GE(good, 0);
    ASSERT_TRUE(SendWhole(good, std::string("\x04\x01", 2) + echoPort +
                                    std::string("\x00\x00\x00\x01me\x00localhost\x00", 17)));
    EXPECT_EQ(ReceiveSome(good, 8, 10000).substr(0, 2), std::string("\x00\x5a", 2));
    ASSERT_TRUE(SendWhole(good, "socks4a"));
    EXPECT_EQ(ReceiveSome(good, 7), "socks4a");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8000));
    const auto stop = std::chrono::steady_clock::now();
    socks.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(3000));
    for (int fd : crowd) {
        EXPECT_EQ(ReceiveSome(fd, 16, 5000).size(), 2u); // the method choice, then the end
        ::close(fd);
    }
    ::close(good);
}

// Clients still in their set-up are no flows: 32 idle local clients (the flow cap)
// closed every other client at once for as long as they stayed, up to the time-out.
// Now a good client behind them is served at once; only when as many set-ups as allowed
// are under way does a client wait, for one of them to end within its own bound, and is
// then served, not closed.
TEST_F(SshClientSshd, IdleSocksClientsShutNoOneOut) {
    TMultiEchoServer echo;
    // A long time-out first: the idle clients stay for the whole first part.
    auto socks = std::make_unique<THxSSHChannel>(nullptr);
    socks->SetClient(&Client);
    socks->SetDynamic(true);
    socks->SetTimeout(20);
    ASSERT_NO_THROW(socks->Connect());
    int port = socks->ListenPort();
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += static_cast<char>(echo.Port >> 8);
    request += static_cast<char>(echo.Port & 0xFF);
    // A client that asks at once and echoes a word through its flow.
    const auto served = [&](const char* word) {
        const int fd = ConnectTo("127.0.0.1", port);
        if (fd < 0)
            return std::string("no connection");
        std::string got;
        if (SendWhole(fd, std::string("\x05\x01\x00", 3) + request)) {
            got = ReceiveSome(fd, 12, 10000);
            if (got.size() == 12 && SendWhole(fd, word))
                got += ReceiveSome(fd, std::strlen(word), 10000);
        }
        ::close(fd);
        return got.size() > 12 ? got.substr(12) : "refused: " + std::to_string(got.size());
    };
    std::vector<int> idle;
    const auto openIdle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ConnectTo("127.0.0.1", port);
            if (fd >= 0)
                idle.push_back(fd);
        }
    };
    openIdle(SshForwarding::MaxFlows.load());
    // Wait (bounded) until the listener has taken them all.
    for (int i = 0; i < 1500 && socks->Flows().SetUpCount() < SshForwarding::MaxFlows.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(served("first"), "first");
    // Served before the idle clients' 20 s time-out, which a queued client would wait
    // for; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
    for (int fd : idle)
        ::close(fd);
    idle.clear();
    socks->Disconnect();

    // A short one: the queued client waits for the idle ones' time-out.
    socks = std::make_unique<THxSSHChannel>(nullptr);
    socks->SetClient(&Client);
    socks->SetDynamic(true);
    socks->SetTimeout(2);
    ASSERT_NO_THROW(socks->Connect());
    port = socks->ListenPort();

    const int32_t saved = SshForwarding::MaxSetUps.load();
    SshForwarding::MaxSetUps = 4;
    openIdle(4);
    for (int i = 0; i < 500 && socks->Flows().SetUpCount() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    start = std::chrono::steady_clock::now();
    // Queued until the idle ones meet their time-out (2 s from their start), then served.
    EXPECT_EQ(served("second"), "second");
    const auto waited = std::chrono::steady_clock::now() - start;
    SshForwarding::MaxSetUps = saved;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    // The margin is for a loaded machine.
    EXPECT_LT(waited, std::chrono::milliseconds(6000));
    for (int fd : idle)
        ::close(fd);
    socks->Disconnect();
}

// Remote forwarding asks sshd to listen on its loopback address; a client there reaches
// the local echo server through the client's own flows; Disconnect cancels it.
TEST_F(SshClientSshd, RemoteForwardingReachesLocalServerAndCancels) {
    TMultiEchoServer echo;
    THxSSHChannel remote(nullptr);
    const int port = FreePort();
    SetRemoteForward(remote, Client, port, echo.Port);
    EXPECT_EQ(remote.RemoteBindAddress(), "127.0.0.1");
    ASSERT_NO_THROW(remote.Connect()) << Server.Log();
    EXPECT_TRUE(remote.Connected());
    const auto forwarded = THxClientUtils::GetConnection(&Client)->ForwardedPorts();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].BindAddress, "127.0.0.1");
    const int fd = ConnectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string data = ChannelPattern(70000);
    ASSERT_TRUE(SendWhole(fd, data));
    EXPECT_TRUE(ReceiveSome(fd, data.size()) == data);
    ::close(fd);
    remote.Disconnect();
    EXPECT_FALSE(remote.Connected());
    EXPECT_TRUE(WaitFor([&] {
        const int probe = ConnectTo("127.0.0.1", port);
        if (probe >= 0)
            ::close(probe);
        return probe < 0;
    }));
    Client.Disconnect();
    EXPECT_EQ(Client.ForwardingFlows().FlowCount(), 0);
}

// The server's opens through remote forwards are bounded like a listener's clients: one
// past the bound is refused with the open-failure reply (sshd closes its client), and
// no flow starts for it; 300 opens had cost 603 threads.
TEST_F(SshClientSshd, RemoteForwardsRefuseOpensPastTheirBound) {
    TMultiEchoServer echo;
    const int32_t saved = SshForwarding::MaxFlows.exchange(2);
    THxSSHChannel remote(nullptr);
    const int port = FreePort();
    SetRemoteForward(remote, Client, port, echo.Port);
    ASSERT_NO_THROW(remote.Connect()) << Server.Log();
    std::vector<int> clients;
    ASSERT_NO_FATAL_FAILURE(OpenEchoedClients(port, 2, "r", clients));
    const int extra = ConnectTo("127.0.0.1", port);
    ASSERT_GE(extra, 0);
    SendWhole(extra, "s");
    EXPECT_EQ(ReceiveSome(extra, 1, 10000), ""); // closed without an echo
    ::close(extra);
    EXPECT_EQ(Client.ForwardingFlows().FlowCount(), 2);
    // A place freed is taken again.
    ::close(clients.back());
    clients.pop_back();
    EXPECT_TRUE(WaitFor([&] {
        Client.ForwardingFlows().RemoveFinished();
        return Client.ForwardingFlows().FlowCount() == 1;
    }));
    const int again = ConnectTo("127.0.0.1", port);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(SendWhole(again, "t"));
    EXPECT_EQ(ReceiveSome(again, 1), "t");
    clients.push_back(again);
    for (int fd : clients)
        ::close(fd);
    SshForwarding::MaxFlows = saved;
    remote.Disconnect();
    Client.Disconnect();
}

// A remote forward whose local target never answers the connect (a full backlog drops
// the SYN) holds only its own flow: the session's other channels (a second forward)
// keep exchanging data meanwhile, the failed connect answers the open within the
// client's time-out (sshd then ends its client's connection), and a Disconnect during
// such a connect ends at once and abandons it, its socket closed. The connect had run
// on the receive thread: every channel stalled, and the Disconnect waited, for the
// whole time-out.
TEST_F(SshClientSshd, RemoteForwardConnectThatHangsHoldsOnlyItsOwnFlow) {
    TFullListener silent;
    // Its fillers wait in SYN_SENT as well.
    const int fillers = SynSentTo(silent.Port());
    TMultiEchoServer echo;
    Client.SetTimeout(4);
    const auto forward = [&](THxSSHChannel& remote, int target) {
        const int port = FreePort();
        SetRemoteForward(remote, Client, port, target);
        remote.Connect();
        return port;
    };
    THxSSHChannel hanging(nullptr);
    THxSSHChannel live(nullptr);
    int hangingPort = 0;
    int livePort = 0;
    ASSERT_NO_THROW(hangingPort = forward(hanging, silent.Port())) << Server.Log();
    ASSERT_NO_THROW(livePort = forward(live, echo.Port)) << Server.Log();
    const int other = ConnectTo("127.0.0.1", livePort);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendWhole(other, "a"));
    ASSERT_EQ(ReceiveSome(other, 1), "a");

    auto start = std::chrono::steady_clock::now();
    const int stalled = ConnectTo("127.0.0.1", hangingPort);
    ASSERT_GE(stalled, 0);
    // The forward's local connect has begun and its SYN goes unanswered.
    ASSERT_TRUE(WaitFor([&] { return SynSentTo(silent.Port()) > fillers; }, 3000));
    for (const char* piece : {"b", "c"}) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendWhole(other, piece));
        EXPECT_EQ(ReceiveSome(other, 1, 3000), piece);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500)) << piece;
    }
    // Answered with the open-failure reply when the time-out ends: sshd closes its client.
    EXPECT_EQ(ReceiveSome(stalled, 1, 8000), "");
    const auto ended = std::chrono::steady_clock::now() - start;
    EXPECT_GE(ended, std::chrono::milliseconds(3000));
    EXPECT_LT(ended, std::chrono::milliseconds(7000));
    ::close(stalled);
    EXPECT_TRUE(WaitFor([&] {
        Client.ForwardingFlows().RemoveFinished();
        return Client.ForwardingFlows().FlowCount() == 1;
    }));

    // Pending again, and counted as a flow meanwhile; the Disconnect abandons it.
    const int again = ConnectTo("127.0.0.1", hangingPort);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(WaitFor([&] { return SynSentTo(silent.Port()) > fillers; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return Client.ForwardingFlows().FlowCount() == 2; }, 3000))
        << Client.ForwardingFlows().FlowCount();
    start = std::chrono::steady_clock::now();
    Client.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(Client.ForwardingFlows().FlowCount(), 0);
    EXPECT_TRUE(WaitFor([&] { return SynSentTo(silent.Port()) == fillers; }, 2000));
    ::close(again);
    ::close(other);
}

// A remote forward's flow that fails in one direction (its local end reset) while the
// other waits for the server's window (sshd's client reads nothing) unwinds on its own
// threads: the receive thread, taking the next open meanwhile, does not wait for it,
// and the session's other forward answers at once. The receive thread had joined the
// unwinding flow and held every channel until that write's time-out.
TEST_F(SshClientSshd, AnUnwindingRemoteFlowHoldsNotTheReceiveThread) {
    std::atomic<int> errors{0};
    TErrorCountingClient client(errors);
    ConfigureClient(client);
    client.SetTimeout(5);
    TLoopbackListener target;
    TMultiEchoServer echo;
    THxSSHChannel stuck(nullptr);
    THxSSHChannel live(nullptr);
    const int stuckPort = FreePort();
    const int livePort = FreePort();
    SetRemoteForward(stuck, client, stuckPort, target.Port());
    SetRemoteForward(live, client, livePort, echo.Port);
    ASSERT_NO_THROW(stuck.Connect()) << Server.Log();
    ASSERT_NO_THROW(live.Connect()) << Server.Log();
    const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(stuckPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int local = target.Accept(5000);
    ASSERT_GE(local, 0);
    // Sent until nothing more goes for half a second: the flow's writer waits for the
    // server's window (bounded: 64 MB, 30 s).
    const std::string chunk(65536, 'w');
    size_t total = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto moved = begin;
    bool quiet = false;
    while (!quiet && total < (size_t(64) << 20) &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(30)) {
        const ssize_t n = ::send(local, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<size_t>(n);
            moved = std::chrono::steady_clock::now();
        } else {
            quiet = std::chrono::steady_clock::now() - moved > std::chrono::milliseconds(500);
            PollFd(local, POLLOUT, 50);
        }
    }
    ASSERT_TRUE(quiet) << total;
    // Reset: the next byte from sshd's client fails the flow's other direction.
    const linger reset{1, 0};
    ::setsockopt(local, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(local);
    ASSERT_TRUE(SendWhole(reader, "x"));
    ASSERT_TRUE(WaitFor([&] { return errors.load() > 0; }, 3000));
    const auto start = std::chrono::steady_clock::now();
    const int other = ConnectTo("127.0.0.1", livePort);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendWhole(other, "e"));
    EXPECT_EQ(ReceiveSome(other, 1, 5000), "e");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    ::close(other);
    ::close(reader);
    client.Disconnect();
}

// ExecuteCommand returns the whole output of a command (3,000 bytes); in non-blocking
// mode it returns at once and the output is read afterwards. A shell without a terminal
// type sends no pty request; a subsystem channel reaches sshd's sftp server.
TEST_F(SshClientSshd, ShellCommandsAndSubsystem) {
    THxSSHShell shell(nullptr);
    shell.SetClient(&Client);
    shell.SetEventsCallMode(ecDirectly);
    const std::string output = shell.ExecuteCommand("head -c 3000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(output, std::string(3000, 'x'));
    // Environment lines: trimmed name and value; a line starting with "=" sends nothing.
    shell.SetEnvironment({" TESSALY_X = y z ", "=TESSALY_Y"});
    EXPECT_EQ(shell.ExecuteCommand("printf '%s|%s' \"$TESSALY_X\" \"$TESSALY_Y\""), "y z|");
    EXPECT_FALSE(shell.Connected());
    shell.NonBlocking = true;
    shell.TerminalInfo().TerminalType = "";
    EXPECT_EQ(shell.ExecuteCommand("tty; exit 4"), "");
    std::string text;
    ASSERT_TRUE(WaitFor([&] {
        text += shell.ReadString();
        return text.find('\n') != std::string::npos;
    }));
    EXPECT_EQ(text, "not a tty\n");
    EXPECT_TRUE(WaitFor([&] { return !shell.Connected(); }));
    // The exit status may follow the end of the output, where the shell already shows
    // itself disconnected (see SshdSession.ExecOutputAndExitStatus).
    EXPECT_TRUE(WaitFor([&] { return shell.ExitStatus() == 4; })) << shell.ExitStatus();

    THxSSHSubSystem sftp(nullptr);
    sftp.SetClient(&Client);
    sftp.SetSubsystem("sftp");
    sftp.SetEventsCallMode(ecDirectly);
    ASSERT_NO_THROW(sftp.Connect());
    ExpectHxError([&] { sftp.SetSubsystem("other"); }, seClientOpened);
    const TBytes init{0, 0, 0, 5, 1, 0, 0, 0, 3};
    EXPECT_EQ(sftp.Write(init, 0, 9), 9);
    TBytes reply(9);
    EXPECT_EQ(sftp.Read(reply, 0, 9), 9);
    EXPECT_EQ(reply[4], 2); // SSH_FXP_VERSION
    EXPECT_EQ(reply[8], 3);
    sftp.Disconnect();
}

// passwd through a shell: a wrong current password gets no "New password: " prompt;
// the right one changes it, and the new password logs on.
TEST_F(SshClientSshd, ChangePasswordThroughPasswd) {
    Client.SetTimeout(10);
    Client.SetPassword(Server.Password);
    ASSERT_NO_THROW(Client.Connect());
    Client.Disconnect();
    THxSSHClient wrong(nullptr);
    ConfigureClient(wrong);
    wrong.SetAuthentication(atPublicKey);
    wrong.SetPassword("not-the-password");
    wrong.SetTimeout(4);
    ExpectHxError([&] { wrong.ChangePassword("Xy7#new-pass-1"); }, seInvalidMessage,
                  "Protocol error: message is invalid");
    // Nothing in common with the old one, which pam_unix would refuse as too similar.
    TBytes random(14);
    TunnelInstance().Random()->Random(random.data(), static_cast<int32_t>(random.size()));
    std::string next = "N";
    for (uint8_t b : random)
        next += "ABCDEFGHJKLMNQRSTUVWXYZ%+=#"[b % 27];
    EXPECT_TRUE(Client.ChangePassword(next)) << Server.Log();
    Server.Password = next;
    Client.Disconnect();
    THxSSHClient again(nullptr);
    ConfigureClient(again);
    EXPECT_NO_THROW(again.Connect());
}

// The session reaches sshd through dante (SOCKS 5) and through the HTTP tunnel script.
TEST_F(SshClientSshd, ThroughSocks5AndHttpTunnel) {
    const int socksPort = FreePort();
    std::ofstream(Server.Dir / "danted.conf")
        << "logoutput: stderr\ninternal: 127.0.0.1 port = " << socksPort
        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
           "user.privileged: root\nuser.unprivileged: nobody\n"
           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    TServerProcess dante;
    ASSERT_TRUE(dante.Start({"/usr/sbin/danted", "-f", (Server.Dir / "danted.conf").string(), "-N", "1", "-p",
                             (Server.Dir / "danted.pid").string()},
                            Server.Dir / "danted.log", socksPort))
        << ReadText(Server.Dir / "danted.log");
    Client.ProxyOptions().SetHostname("127.0.0.1");
    Client.ProxyOptions().SetPort(socksPort);
    Client.ProxyOptions().SetSocksVersion(svSocks5);
    THxSSHShell shell(nullptr);
    shell.SetClient(&Client);
    shell.TerminalInfo().TerminalType = "";
    EXPECT_EQ(shell.ExecuteCommand("echo via socks"), "via socks\n");
    auto* tcp = dynamic_cast<TQvVioTcp*>(Client.Vio());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->GetRemotePort(), socksPort); // the socket leads to the proxy
    Client.Disconnect();

    const int httpPort = FreePort();
    TServerProcess script;
    ASSERT_TRUE(script.Start(
        {"/usr/bin/env", std::string("PYTHONPATH=") + TESSALY_SSH_PEERS_DIR + "/../servers",
         "/usr/bin/python3", "-m", "tunnelscript", "--port", std::to_string(httpPort), "--poll", "0.2"},
        Server.Dir / "tunnel.log", httpPort));
    TProxyOptions none;
    Client.SetProxyOptions(none);
    Client.HttpOptions().SetEnabled(true);
    Client.HttpOptions().SetUrl("http://127.0.0.1:" + std::to_string(httpPort) + "/tunnel.php");
    EXPECT_EQ(shell.ExecuteCommand("echo via http"), "via http\n") << ReadText(Server.Dir / "tunnel.log");
    EXPECT_EQ(Client.Vio()->ClassName(), std::string("THxVioHttp"));
    Client.Disconnect();
}

TEST(HxSSHClient, StreamingAndInterfaceEdges) {
    // Connected set while loading connects at Loaded (here: the storage check speaks).
    THxSSHClient client(nullptr);
    client.BeginLoading();
    client.SetConnected(true);
    EXPECT_FALSE(client.Connected());
    ExpectHxError([&] { client.Loaded(); }, seStorageNoSet);
    // The sequential-stream read of a channel that raises: 1, the count untouched.
    THxSSHChannel local(nullptr);
    uint32_t count = 7;
    uint8_t raw[4];
    EXPECT_EQ(local.SequentialRead(raw, 4, &count), 1);
    EXPECT_EQ(count, 7u);
    int disconnects = 0;
    local.OnDisconnect = [&](TObject*) { ++disconnects; };
    local.Disconnect(); // not listening: nothing fires
    EXPECT_EQ(disconnects, 0);
    // The server binds its loopback address unless GatewayPorts.
    const struct {
        TIPVersion Version;
        bool Gateway;
        const char* Address;
    } binds[] = {{ivIPv4, false, "127.0.0.1"},
                 {ivIPv6, false, "::1"},
                 {ivIPBoth, false, "127.0.0.1"},
                 {ivIPv4, true, "0.0.0.0"},
                 {ivIPv6, true, "::"}};
    for (const auto& b : binds) {
        local.SetIPVersion(b.Version);
        local.SetGatewayPorts(b.Gateway);
        EXPECT_EQ(local.RemoteBindAddress(), b.Address);
    }
}

// Data events in the asynchronous mode (an abort is quiet, another failure reaches
// OnAsyncError); reads after the server's close drain at once, then give 0; a change of
// key storage disconnects, and so does the storage's destruction; destroying a connected
// client detaches its channels.
TEST_F(SshClientSshd, ChannelEventsAndLifecycle) {
    std::atomic<int> receives{0};
    std::atomic<int> asyncErrors{0};
    THxSSHShell shell(nullptr);
    shell.SetClient(&Client);
    shell.NonBlocking = true;
    shell.TerminalInfo().TerminalType = "";
    shell.SetTimeout(5);
    shell.OnAsyncReceive = [&](TObject*) {
        if (receives++ == 0)
            throw EAbort("quiet");
        throw Exception("loud");
    };
    shell.OnAsyncError = [&](TObject*, const Exception& e) {
        EXPECT_EQ(e.Message(), "loud");
        ++asyncErrors;
    };
    shell.ExecuteCommand("printf abc; sleep 0.3; printf def");
    EXPECT_TRUE(WaitFor([&] { return !shell.Connected(); }));
    // The error handler runs after the receive handler has thrown: wait for its count.
    EXPECT_TRUE(
        WaitFor([&] { return receives.load() >= 2 && asyncErrors.load() == receives.load() - 1; }, 5000));
    EXPECT_EQ(asyncErrors.load(), receives.load() - 1);
    TBytes buffer(10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shell.Read(buffer, 0, 10), 6);
    EXPECT_EQ(shell.Read(buffer, 0, 10), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    ASSERT_TRUE(Client.Connected());
    THxMemoryStorage other(nullptr, TunnelInstance());
    Client.SetKeyStorage(&other);
    EXPECT_FALSE(Client.Connected());
    {
        THxMemoryStorage temporary(nullptr, TunnelInstance());
        temporary.GetKeys()->Add(Storage.GetKeys()->FindKey("sshd"));
        Client.SetKeyStorage(&temporary);
        ASSERT_NO_THROW(Client.Connect());
    }
    EXPECT_FALSE(Client.Connected());
    EXPECT_EQ(Client.KeyStorage(), nullptr);

    auto owner = std::make_unique<THxSSHClient>(nullptr);
    ConfigureClient(*owner);
    int afterDisconnect = 0;
    owner->AfterDisconnect = [&](TObject*) { ++afterDisconnect; };
    THxSSHShell attached(nullptr);
    attached.SetClient(owner.get());
    attached.Connect();
    EXPECT_EQ(owner->ChannelCount(), 1);
    ASSERT_TRUE(attached.Connected());
    owner.reset();
    EXPECT_EQ(attached.Client(), nullptr);
    EXPECT_FALSE(attached.Connected());
    EXPECT_EQ(afterDisconnect, 1);
}

// A destination that sends and closes at once: everything it sent reaches the local
// client before the flow closes the socket.
TEST_F(SshClientSshd, ServerCloseDrainsToTheLocalSocket) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string data = ChannelPattern(300000);
    std::thread sender([&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return;
        const int fd = ::accept(listener, nullptr, nullptr);
        SendWhole(fd, data);
        ::close(fd);
    });
    THxSSHChannel forward(nullptr);
    forward.SetClient(&Client);
    forward.SetDestHost("127.0.0.1");
    forward.SetDestPort(ntohs(a.sin_port));
    ASSERT_NO_THROW(forward.Connect());
    const int fd = ConnectTo("127.0.0.1", forward.ListenPort());
    ASSERT_GE(fd, 0);
    const std::string back = ReceiveSome(fd, data.size() + 1);
    EXPECT_TRUE(back == data) << back.size();
    ::close(fd);
    sender.join();
    ::close(listener);
}

namespace {

// Sends without end on `fd` until `stop` or the peer goes; `sent` counts what the
// kernel took. Each wait for room is 50 ms, so a stop is seen within it.
void Flood(int fd, const std::atomic<bool>& stop, std::atomic<int64_t>& sent) {
    const std::string piece(65536, 'f');
    while (!stop.load()) {
        if (!PollFd(fd, POLLOUT, 50))
            continue;
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return;
    }
}

// True once `sent` has not moved for 500 ms: every buffer on the way is full.
bool WaitUntilStalled(const std::atomic<int64_t>& sent) {
    int64_t last = -1;
    int still = 0;
    return WaitFor(
        [&] {
            const int64_t now = sent.load();
            still = now == last && now > 0 ? still + 1 : 0;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return still >= 5;
        },
        30000);
}

} // namespace

// A local end that stops reading while the far side sends without end holds a flow's
// thread in a blocking write to its socket: the forward's Disconnect and the client's
// end that write before they wait for the thread. Local and dynamic forwards: the local
// client stops reading; remote: the local destination does.
TEST_F(SshClientSshd, DisconnectEndsAFlowBlockedWritingToALocalEndThatReadsNothing) {
    for (const char* kind : {"local", "dynamic", "remote"}) {
        SCOPED_TRACE(kind);
        const std::string mode = kind;
        std::atomic<bool> stop{false};
        std::atomic<int64_t> sent{0};
        TLoopServer flood([&](int fd) { Flood(fd, stop, sent); });
        TLoopbackListener sink;
        THxSSHChannel forward(nullptr);
        forward.SetClient(&Client);
        forward.SetDynamic(mode == "dynamic");
        forward.SetRemote(mode == "remote");
        forward.SetDestHost("127.0.0.1");
        forward.SetDestPort(mode == "remote" ? sink.Port() : flood.Port());
        const int remotePort = mode == "remote" ? FreePort() : 0;
        if (mode == "remote")
            forward.SetSourcePort(remotePort);
        ASSERT_NO_THROW(forward.Connect()) << Server.Log();
        int quiet = -1; // the end that reads nothing
        int feeder = -1;
        std::thread feeding;
        if (mode == "remote") {
            feeder = ConnectTo("127.0.0.1", remotePort);
            ASSERT_GE(feeder, 0);
            quiet = sink.Accept(20000);
            feeding = std::thread([&] { Flood(feeder, stop, sent); });
        } else {
            quiet = ConnectTo("127.0.0.1", forward.ListenPort());
            if (mode == "dynamic") {
                SendAll(quiet, Bytes({5, 1, 0}));
                ASSERT_EQ(RecvExact(quiet, 2), Bytes({5, 0}));
                SendAll(quiet, Bytes({5, 1, 0, 1, 127, 0, 0, 1, flood.Port() >> 8, flood.Port() & 0xff}));
                ASSERT_EQ(RecvExact(quiet, 10).substr(0, 2), Bytes({5, 0}));
            }
        }
        ASSERT_GE(quiet, 0);
        EXPECT_TRUE(WaitUntilStalled(sent)) << sent.load();
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            forward.Disconnect();
            Client.Disconnect();
            done = true;
        });
        const bool ended = WaitFor([&] { return done.load(); }, 10000);
        EXPECT_TRUE(ended);
        // Closing the quiet end with data unread resets it: a write still blocked fails,
        // so a failure here does not hang the program too.
        ::close(quiet);
        stopper.join();
        EXPECT_FALSE(forward.Connected());
        EXPECT_EQ(Client.ForwardingFlows().FlowCount(), 0);
        stop = true;
        if (feeding.joinable())
            feeding.join();
        if (feeder >= 0)
            ::close(feeder);
    }
}

// Each local socket a forward accepted closed with the listener's linger time: with
// several local clients that read nothing, the forward's Disconnect took 5 s for each
// flow, one after the other (over 10 s for 4 of them).
TEST_F(SshClientSshd, DisconnectDoesNotLingerOverLocalClientsThatReadNothing) {
    for (const bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "dynamic" : "local");
        std::atomic<bool> stop{false};
        std::atomic<int64_t> sent{0};
        TLoopServer flood([&](int fd) { Flood(fd, stop, sent); });
        THxSSHChannel forward(nullptr);
        forward.SetClient(&Client);
        forward.SetDynamic(dynamic);
        forward.SetDestHost("127.0.0.1");
        forward.SetDestPort(flood.Port());
        ASSERT_NO_THROW(forward.Connect()) << Server.Log();
        std::vector<int> quiet;
        for (int i = 0; i < 3; ++i) {
            const int fd = ConnectTo("127.0.0.1", forward.ListenPort());
            ASSERT_GE(fd, 0);
            quiet.push_back(fd);
            if (dynamic) {
                SendAll(fd, Bytes({5, 1, 0}));
                ASSERT_EQ(RecvExact(fd, 2), Bytes({5, 0}));
                SendAll(fd, Bytes({5, 1, 0, 1, 127, 0, 0, 1, flood.Port() >> 8, flood.Port() & 0xff}));
                ASSERT_EQ(RecvExact(fd, 10).substr(0, 2), Bytes({5, 0}));
            }
        }
        EXPECT_TRUE(WaitUntilStalled(sent)) << sent.load();
        std::atomic<bool> done{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread stopper([&] {
            forward.Disconnect();
            done = true;
        });
        EXPECT_TRUE(WaitFor([&] { return done.load(); }, 4000));
        for (int fd : quiet)
            ::close(fd);
        stopper.join();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(4));
        EXPECT_FALSE(forward.Connected());
        stop = true;
    }
}

// A channel whose reader stops (a forwarded client that takes nothing) gave the server
// its window back as the data came, so all it sent piled up in memory: a SOCKS client
// that never read its echo made the process hold 450 MB in 8 s. The window is held back
// once four windows wait unread, so the server stops there; once read, what was held
// flows on, every byte of it.
TEST_F(SshClientSshd, AReaderThatStopsHoldsTheServersDataAtItsCap) {
    TMultiEchoServer echo;
    THxSSHChannel channel(nullptr);
    DirectTo(channel, echo.Port);
    channel.SetTimeout(20);
    ASSERT_NO_THROW(channel.Connect()) << Server.Log();
    constexpr int64_t total = 24 << 20;
    std::atomic<int64_t> sent{0};
    std::thread writer([&] {
        const TBytes piece(65536, 'w');
        while (sent.load() < total) {
            const int32_t n = channel.Write(piece, 0, static_cast<int32_t>(piece.size()));
            if (n <= 0)
                break;
            sent += n;
        }
    });
    // The writer fills what the echo server and sshd hold, then waits for window: the
    // count is watched for 3 s, and on (bounded) until a first window has come, however
    // slowly a loaded machine moves the data.
    int32_t most = 0;
    const auto watched = std::chrono::steady_clock::now();
    for (int i = 0; (i < 150 || most < (1 << 20)) &&
                    std::chrono::steady_clock::now() - watched < std::chrono::seconds(60);
         ++i) {
        most = std::max(most, channel.InCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Four windows of 1 MiB (the default), then what the last window still let come.
    EXPECT_LE(most, 5 << 20);
    EXPECT_GE(most, 1 << 20);
    int64_t got = 0;
    TBytes buffer(65536);
    const auto start = std::chrono::steady_clock::now();
    while (got < total && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        if (channel.InCount() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        got += channel.ReadNoWait(buffer, 0, static_cast<int32_t>(buffer.size()));
    }
    writer.join();
    EXPECT_EQ(sent.load(), total);
    EXPECT_EQ(got, total);
    channel.Disconnect();
}

// Timeout 0 is a 0 ms wait for the open result: the open fails at once, and the channel
// object waits on; reading Connected then waits for the confirmation still on its way.
TEST_F(SshClientSshd, TimeoutZeroFailsTheOpenAndConnectedWaitsForTheConfirmation) {
    TMultiEchoServer echo;
    THxSSHChannel channel(nullptr);
    DirectTo(channel, echo.Port);
    channel.SetTimeout(0);
    ExpectHxError([&] { channel.Connect(); }, seConnectionTimeout);
    channel.SetTimeout(10);
    EXPECT_TRUE(channel.Connected());
    channel.WriteString("late");
    TBytes buffer(4);
    EXPECT_EQ(channel.Read(buffer, 0, 4), 4);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "late");
}

namespace {

// Records the size of every piece a forwarding flow hands to its channel.
class TPieceCountingClient : public THxSSHClient {
public:
    using THxSSHClient::THxSSHClient;
    std::unique_ptr<THxSSHChannel> CreateChannel() override {
        auto channel = std::make_unique<THxSSHChannel>(nullptr);
        THxSSHChannelUtils::SetBeforeWriteData(
            channel.get(), [this](TObject*, THxSSHChannelInfo*, const TBytes*, int64_t, int32_t count) {
                std::lock_guard<std::mutex> guard(Lock);
                Pieces.push_back(count);
            });
        return channel;
    }
    std::mutex Lock;
    std::vector<int32_t> Pieces;
};

} // namespace

TEST_F(SshClientSshd, ForwardedBytesCrossInPiecesOfAtMost32768) {
    TMultiEchoServer echo;
    TPieceCountingClient client(nullptr);
    ConfigureClient(client);
    THxSSHChannel forward(nullptr);
    forward.SetClient(&client);
    forward.SetDestHost("127.0.0.1");
    forward.SetDestPort(echo.Port);
    ASSERT_NO_THROW(forward.Connect()) << Server.Log();
    const int fd = ConnectTo("127.0.0.1", forward.ListenPort());
    ASSERT_GE(fd, 0);
    const std::string data = ChannelPattern(100000);
    std::thread writer([&] { SendWhole(fd, data); });
    EXPECT_TRUE(ReceiveSome(fd, data.size()) == data);
    writer.join();
    ::close(fd);
    forward.Disconnect();
    std::lock_guard<std::mutex> guard(client.Lock);
    int64_t total = 0;
    for (int32_t piece : client.Pieces) {
        EXPECT_LE(piece, 32768);
        total += piece;
    }
    EXPECT_EQ(total, 100000);
    EXPECT_GE(client.Pieces.size(), 4u);
}

// No main-thread loop in an extension: ecSynchronous hands the data event to the
// receiving thread, as ecDirectly does.
TEST_F(SshClientSshd, SynchronousEventsRunOnTheReceivingThread) {
    // Declared before the channel: the event may still come until the channel is gone.
    std::mutex lock;
    std::vector<std::thread::id> threads;
    TMultiEchoServer echo;
    THxSSHChannel channel(nullptr);
    DirectTo(channel, echo.Port);
    channel.SetEventsCallMode(ecSynchronous);
    channel.OnAsyncReceive = [&](TObject*) {
        std::lock_guard<std::mutex> guard(lock);
        threads.push_back(std::this_thread::get_id());
    };
    ASSERT_NO_THROW(channel.Connect()) << Server.Log();
    channel.WriteString("sync");
    TBytes buffer(4);
    EXPECT_EQ(channel.Read(buffer, 0, 4), 4);
    // The event follows the bytes into the buffer, so the reader may get them first.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return !threads.empty();
    }));
    channel.Disconnect();
    std::lock_guard<std::mutex> guard(lock);
    for (const std::thread::id& id : threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

// The session's socket leaves from BindAddress: sshd sees the connection come from it.
TEST_F(SshClientSshd, BindAddressIsTheSessionsSourceAddress) {
    Client.Options().SetBindAddress("127.0.0.3");
    ASSERT_NO_THROW(Client.Connect()) << Server.Log();
    Client.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return Server.Log().find("Connection from 127.0.0.3 ") != std::string::npos; }))
        << Server.Log();
}

// One flipped byte in the server's stream after login (a relay corrupts it 200 KB in,
// mid-transfer) ends the session at once: the reader raises the MAC failure within a
// second, the channel and the client show closed, and sshd hears our DISCONNECT. Every
// packet protection the tunnel negotiates: counter mode with an HMAC, encrypt-then-MAC,
// AES-GCM and ChaCha20-Poly1305. The byte is one of some 16 KB of a packet: about once
// in 4,000 runs it is one of the packet's four length bytes, and the packet then reads
// as longer or shorter, which is too large to take (a size error) or waits for bytes
// that may never come, as it should. Such a run, and only such a run, is tried once
// more at another offset, which must end as above.
TEST_F(SshClientSshd, ACorruptedPacketEndsTheSessionAtOnce) {
    TMultiEchoServer echo;
    const struct {
        const char* Cipher;
        const char* Mac;
    } cases[] = {{"aes256-ctr", "hmac-sha2-256"},
                 {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
                 {"aes256-gcm@openssh.com", "hmac-sha2-256"},
                 {"chacha20-poly1305@openssh.com", "hmac-sha2-256"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Cipher);
        for (const int64_t flipAt : {int64_t(200000), int64_t(300007)}) {
            SCOPED_TRACE(flipAt);
            TByteFlipRelay relay(Server.Port, flipAt);
            THxSSHClient client(nullptr);
            ConfigureClient(client);
            client.SetPort(relay.Port);
            client.SetAuthentication(atPublicKey);
            client.CiphersClient().SetAsString(c.Cipher);
            client.CiphersServer().SetAsString(c.Cipher);
            client.HMACAlgorithms().SetAsString(c.Mac);
            ASSERT_NO_THROW(client.Connect()) << Server.Log();
            THxSSHChannel channel(nullptr);
            channel.SetClient(&client);
            channel.SetDirect(true);
            channel.SetDestHost("127.0.0.1");
            channel.SetDestPort(echo.Port);
            channel.SetTimeout(5);
            ASSERT_NO_THROW(channel.Connect());
            const auto disconnects = [] {
                const std::string log = Server.Log();
                int n = 0;
                for (size_t at = log.find(":5: The computed hash verification"); at != std::string::npos;
                     at = log.find(":5: The computed hash verification", at + 1))
                    ++n;
                return n;
            };
            const int before = disconnects();
            TBytes chunk(16384, 0x5a);
            TBytes in(65536);
            std::string error;
            THxErrorCode code = seSuccess;
            int64_t echoed = 0;
            bool stalled = false;
            for (int i = 0; i < 200 && error.empty() && !stalled; ++i) {
                try {
                    if (channel.Write(chunk, 0, int32_t(chunk.size())) < int32_t(chunk.size()))
                        channel.ReadNoWait(in, 0, int32_t(in.size())); // raises the failure
                    while (echoed < int64_t(i + 1) * int64_t(chunk.size()) && !stalled) {
                        const int32_t n = channel.ReadNoWait(in, 0, int32_t(in.size()));
                        stalled = n == 0;
                        echoed += n;
                    }
                } catch (const EHxError& e) {
                    error = e.Message();
                    code = e.ErrorCode();
                }
            }
            ASSERT_TRUE(relay.Flipped.load());
            if (flipAt == 200000 && (stalled || code == seInvalidPacketSize))
                continue; // a length byte: the next offset
            EXPECT_EQ(code, seHashVerificationNotCorrespond) << error;
            EXPECT_FALSE(stalled) << "the read waited out its time-out";
            EXPECT_NE(error.find("SSH session ended: The computed hash verification"), std::string::npos)
                << error;
            EXPECT_LT(std::chrono::steady_clock::now() - relay.FlippedAt, std::chrono::seconds(1));
            EXPECT_FALSE(client.Connected());
            EXPECT_TRUE(THxSSHChannelUtils::GetChannel(&channel)->GetClosed());
            // The server was told why (reason 5, MAC error).
            bool told = false;
            for (int i = 0; i < 100 && !told; ++i) {
                told = disconnects() > before;
                if (!told)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(told) << Server.Log();
            break;
        }
    }
}

// A server hardened to encrypt-then-MAC and counter-mode ciphers, whose only host-key
// algorithm is RSA with SHA-1 signatures: the default lists reach it through the EtM
// MACs, but its SHA-1 signature is refused; named as "ssh-rsa", it is accepted.
TEST_F(SshClientSshd, EtmOnlyServerAndSha1SignaturesOnlyWhenNamed) {
    TSshdServer hardened;
    const std::string why =
        hardened.Start("tessalysha1", "Ciphers aes256-ctr,aes128-ctr\n"
                                      "MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com\n"
                                      "HostKeyAlgorithms ssh-rsa\n");
    ASSERT_EQ(why, "");
    THxMemoryStorage storage{nullptr, TunnelInstance()};
    auto host = PublicKeyFromFile(hardened.Dir / "host_rsa.pub");
    host->SetName("sshd");
    storage.GetKeys()->Add(host);
    THxSSHClient client(nullptr);
    client.SetHostName("127.0.0.1");
    client.SetPort(hardened.Port);
    client.SetUser(hardened.User);
    client.SetPassword(hardened.Password);
    client.SetKeyStorage(&storage);
    client.SetHostKeyName("sshd");
    client.SetTimeout(20);
    EXPECT_EQ(
        client.HostKeyAlgorithms().OfferedNames(),
        "rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519");
    try {
        client.Connect();
        ADD_FAILURE() << "connected with a SHA-1 host-key signature";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seVerifyHostKeyFailed) << e.Message();
        EXPECT_NE(e.Message().find("ssh-rsa"), std::string::npos) << e.Message();
    }
    client.HostKeyAlgorithms().SetAsString("ssh-rsa");
    EXPECT_EQ(client.HostKeyAlgorithms().OfferedNames(), "rsa-sha2-256,rsa-sha2-512,ssh-rsa");
    ASSERT_NO_THROW(client.Connect()) << hardened.Log();
    EXPECT_EQ(client.ClientInfo().HMACClient, hmacSHA2_256_etm);
    EXPECT_EQ(client.ClientInfo().HMACServer, hmacSHA2_256_etm);
    EXPECT_EQ(client.ClientInfo().CipherClient, saAES256_ctr);
    client.Disconnect();
    hardened.Stop();
}
