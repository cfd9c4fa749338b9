#pragma once
// Peers of the TDS client tests: a command context that serves scripted packets with
// no transport, a protocol over any transport, a socket-pair TDS peer, and the TDS test
// server started as a child process with a raw login (PRELOGIN, LOGIN7) of our own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "mssql/MSConnection.h"
#include "mssql/SqlCommand.h"
#include "runtime/QvTypes.h"
#include "tds/Tds7Net.h"
#include "tds/TdsConnector.h"
#include "tds/TdsProtocol.h"
#include "transport/SocketTestUtil.h"
#include "transport/TransportTestUtil.h"

namespace tessaly::testutil {

// A context whose packets come from a script (no protocol): each packet is its body
// and the end-of-message flag. An empty script answers a failing receive.
class TScriptedContext : public TTDSCommandContext {
public:
    struct TPacket {
        TBytes Body;
        bool Last;
    };

    TScriptedContext() : TTDSCommandContext(nullptr) { SetResponseComplete(false); }

    void ReceivePacket(int32_t& length, bool& last) override {
        if (Packets.empty()) {
            SetResponseComplete(true);
            throw SocketException::CreateWithCode("scripted connection reset", 104);
        }
        length = int32_t(Packets.front().Body.size());
        last = Packets.front().Last;
        Offset = 0;
        ++Received;
        if (length == 0)
            Packets.pop_front();
    }
    void ReceiveBuffer(uint8_t* buffer, int32_t count, bool) override {
        const TBytes& body = Packets.front().Body;
        std::memcpy(buffer, body.data() + Offset, size_t(count));
        Offset += size_t(count);
        if (Offset == body.size())
            Packets.pop_front();
    }

    // Splits `message` into packets at the given body sizes (the rest in the last).
    void Script(const TBytes& message, const std::vector<size_t>& sizes) {
        size_t at = 0;
        for (const size_t n : sizes) {
            Packets.push_back({TBytes(message.begin() + long(at), message.begin() + long(at + n)), false});
            at += n;
        }
        Packets.push_back({TBytes(message.begin() + long(at), message.end()), true});
    }

    std::deque<TPacket> Packets;
    size_t Offset = 0;
    int Received = 0;

    static std::unique_ptr<TScriptedContext> New() { return Create<TScriptedContext>(); }
};

// A protocol over a transport the test hands in.
class TTestProtocol : public TTDSProtocol {
public:
    bool SupportsAttention() override { return true; }
    void UseVio(std::unique_ptr<TQvVio> vio) { SetVio(std::move(vio)); }
    void UseSocket(int fd, int32_t receiveTimeoutMs = 10000) {
        auto vio = std::make_unique<TFdVio>(fd, receiveTimeoutMs);
        vio->Connect();
        UseVio(std::move(vio));
    }
    static std::unique_ptr<TTestProtocol> New() { return Create<TTestProtocol>(); }
};

// A context of a protocol (the TDS 7 write buffer).
class TTestContext : public TTDSCommandContext {
public:
    explicit TTestContext(TTDSProtocol* protocol) : TTDSCommandContext(protocol) {}
    TTDSWriteMemoryStreamClass GetWriteStreamClass() const override {
        return &TTDS7WriteMemoryStream::Create;
    }
    // After the protocol sent a request (what the packet exchange does).
    void RequestSent() { SetResponseComplete(Protocol()->ResponseComplete()); }
    static std::unique_ptr<TTestContext> New(TTDSProtocol* protocol) {
        return Create<TTestContext>(protocol);
    }
};

// One packet as the wire carries it.
inline std::string WirePacket(uint8_t type, uint8_t status, const std::string& body, uint8_t id = 1) {
    std::string p(8, '\0');
    const size_t length = body.size() + 8;
    p[0] = char(type);
    p[1] = char(status);
    p[2] = char(length >> 8);
    p[3] = char(length);
    p[6] = char(id);
    return p + body;
}

// ---- the SQL Server Browser's side

// A UDP socket on a free loopback port: a Browser stand-in that answers as a test
// scripts it, or stays silent.
struct TUdpSocket {
    int Fd = -1;
    uint16_t Port = 0;
    TUdpSocket() {
        Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
    }
    ~TUdpSocket() { ::close(Fd); }
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;
    // The next request and its sender, or false after timeoutMs.
    bool Receive(sockaddr_in& from, int timeoutMs) const {
        if (!PollFd(Fd, POLLIN, timeoutMs))
            return false;
        char buffer[64];
        socklen_t len = sizeof from;
        return ::recvfrom(Fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0;
    }
    void SendTo(const sockaddr_in& to, const TBytes& data) const {
        ::sendto(Fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

// Hex digits as a test writes them, grouped by spaces, in the lower case ToHex answers.
inline std::string SpacedHex(std::string_view spaced) {
    std::string out;
    for (const char c : spaced)
        if (c != ' ')
            out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---- the TDS test server

// The server as a child process on a free port, with a login made up for the run.
class TTdsTestServer {
public:
    explicit TTdsTestServer(std::vector<std::string> extra = {}) {
        std::random_device rd;
        FPassword = "Pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
        const auto servers = std::filesystem::path(__FILE__).parent_path().parent_path() / "servers";
        std::vector<std::string> argv = {"/usr/bin/python3",      "-m", "tdsserver", "--port", "0", "--user",
                                         User() + ":" + FPassword};
        argv.insert(argv.end(), extra.begin(), extra.end());
        FProcess =
            std::make_unique<TPeerProcess>(argv, std::vector<std::string>{"PYTHONPATH=" + servers.string()});
        // One bound for the start, however the server's lines come: a loaded machine can
        // hold an interpreter's start up for many seconds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string said;
        for (int i = 0; i < 64 && FPort == 0 && !FProcess->OutputEnded(); ++i) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            const std::string line = FProcess->ReadLine(int(left.count()));
            const size_t colon = line.rfind(':');
            if (line.rfind("listening on", 0) == 0 && colon != std::string::npos)
                FPort = std::atoi(line.c_str() + colon + 1);
            else if (!line.empty())
                said += line + "\n";
        }
        if (FPort != 0)
            return;
        // A server that never serves is reported as that, with its exit and its last
        // words, rather than as whatever a client's connection to no port fails with.
        const int status = FProcess->Wait(FProcess->OutputEnded() ? 5000 : 0);
        said += FProcess->ReadAll(1000);
        if (said.size() > 2000)
            said = "..." + said.substr(said.size() - 2000);
        throw std::runtime_error(
            (status >= 0
                 ? "the TDS test server exited with status " + std::to_string(status) + " before serving"
                 : std::string("the TDS test server printed no port within 60 s")) +
            ": " + said);
    }
    int Port() const { return FPort; }
    static std::string User() { return "tessaly_test"; }
    const std::string& Password() const { return FPassword; }

private:
    std::unique_ptr<TPeerProcess> FProcess;
    std::string FPassword;
    int FPort = 0;
};

// Body of a PRELOGIN without encryption (ENCRYPT_NOT_SUP) and MARS off.
inline void WritePreLogin(TTDSWriteMemoryStream& s) {
    const uint8_t options[][2] = {{0x00, 6}, {0x01, 1}, {0x02, 1}, {0x03, 4}, {0x04, 1}};
    uint16_t offset = 5 * 5 + 1;
    for (const auto& o : options) {
        s.WriteByte(o[0]);
        s.WriteWord(Swap16(offset));
        s.WriteWord(Swap16(uint16_t(o[1])));
        offset = uint16_t(offset + o[1]);
    }
    s.WriteByte(0xFF);
    s.WriteBytes({16, 0, 0, 0, 0, 0}); // version
    s.WriteByte(0x02);                 // no encryption
    s.WriteByte(0x00);                 // instance
    s.WriteUInt32(0);                  // thread id
    s.WriteByte(0x00);                 // MARS off
}

// LOGIN7 at TDS 7.4: the fixed part with offsets back-patched once the texts are in.
inline void WriteLogin7(TTDSWriteMemoryStream& s, const std::string& user, const std::string& password,
                        uint32_t packetSize) {
    const int64_t start = s.Size();
    const auto wide = [](const std::string& t) { return std::u16string(t.begin(), t.end()); };
    s.WriteUInt32(0); // length, patched
    s.WriteUInt32(TdsVersions::Tds74);
    s.WriteUInt32(packetSize);
    s.WriteUInt32(7);
    s.WriteUInt32(uint32_t(::getpid()));
    s.WriteUInt32(0);
    s.WriteBytes({0xE0, 0x03, 0x00, 0x00}); // option flags 1, 2, type flags, flags 3
    s.WriteInt32(0);                        // time zone
    s.WriteUInt32(0x0409);                  // collation LCID
    const int64_t table = s.Size();
    s.Reserve(9 * 4 + 6 + 3 * 4 + 4); // nine offset/length pairs, client id, three more pairs, SSPI long
    std::u16string obfuscated = wide(password);
    for (char16_t& c : obfuscated) {
        uint8_t lo = uint8_t(c), hi = uint8_t(c >> 8);
        lo = uint8_t(((lo << 4) | (lo >> 4)) ^ 0xA5);
        hi = uint8_t(((hi << 4) | (hi >> 4)) ^ 0xA5);
        c = char16_t(lo | (hi << 8));
    }
    const std::u16string fields[] = {u"tdstest", wide(user), obfuscated, u"tessaly-tests", u"127.0.0.1", u"",
                                     u"tessaly", u"",        u""};
    int64_t at = table;
    for (const std::u16string& f : fields) {
        const uint16_t pair[2] = {uint16_t(s.Size() - start), uint16_t(f.size())};
        uint8_t bytes[4] = {uint8_t(pair[0]), uint8_t(pair[0] >> 8), uint8_t(pair[1]), uint8_t(pair[1] >> 8)};
        s.WriteAt(bytes, 4, at);
        at += 4;
        s.WriteWideString(f);
    }
    const uint8_t zeros[6] = {};
    s.WriteAt(zeros, 6, at); // client id
    at += 6;
    for (int i = 0; i < 3; ++i, at += 4) {
        const uint16_t offset = uint16_t(s.Size() - start);
        const uint8_t bytes[4] = {uint8_t(offset), uint8_t(offset >> 8), 0, 0};
        s.WriteAt(bytes, 4, at);
    }
    s.WriteAt(zeros, 4, at); // SSPI long
    const uint32_t length = uint32_t(s.Size() - start);
    const uint8_t len[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                            uint8_t(length >> 24)};
    s.WriteAt(len, 4, start);
}

// Sends a message built by `write` and reads its whole reply; returns the reply body.
template <class F>
TBytes Exchange(TTDSProtocol& protocol, TTDSCommandContext& context, uint8_t type, F&& write) {
    TTDSWriteMemoryStream& s = context.WriteStream();
    s.Clear();
    s.Reserve(8);
    write(s);
    protocol.WritePacket(type, 0, s, -1);
    context.SetResponseComplete(false);
    TTDSReadMemoryStream& r = context.ReadStream();
    r.Reset();
    r.ReadToEnd();
    TBytes body(size_t(r.GetSize()));
    r.ReadBuf(body.data(), int32_t(body.size()));
    return body;
}

// Connects to the server and logs in; the reply to LOGIN7 must carry a LOGINACK.
inline void LoginToTestServer(TTestProtocol& protocol, TTDSCommandContext& context,
                              const TTdsTestServer& server, uint16_t packetSize) {
    protocol.SetPacketSize(packetSize);
    protocol.CreateVio("127.0.0.1", server.Port());
    protocol.SetTimeout(10);
    protocol.Connect(
        TTDSConnectionSettings(), false,
        [](int32_t code, const std::string& msg, TObject*) {
            throw SocketException::CreateWithCode(msg, code);
        },
        [](const TTDSServerErrorContextArray&, TObject*) {}, nullptr);
    const TBytes prelogin = Exchange(protocol, context, TdsPacketTypes::PreLogin, WritePreLogin);
    ASSERT_FALSE(prelogin.empty());
    const TBytes login = Exchange(protocol, context, TdsPacketTypes::Login7, [&](TTDSWriteMemoryStream& s) {
        WriteLogin7(s, server.User(), server.Password(), packetSize);
    });
    ASSERT_NE(std::find(login.begin(), login.end(), 0xAD), login.end()) << "no LOGINACK";
}

// An SQL batch at TDS 7.2 and later: ALL_HEADERS with the transaction descriptor 0.
inline void WriteSqlBatch(TTDSWriteMemoryStream& s, const std::u16string& sql) {
    s.WriteUInt32(22);
    s.WriteUInt32(18);
    s.WriteWord(2);
    s.WriteUInt64(0);
    s.WriteUInt32(1);
    s.WriteWideString(sql);
}

// ---- live suites: the test server with its request log, a connection, the peers

// A request-log path in the temporary folder, unique to the run; `tag` names the suite.
inline std::string TempLogPath(const std::string& tag) {
    std::random_device rd;
    return (std::filesystem::temp_directory_path() / ("tessaly-" + tag + "-" + std::to_string(rd()) + ".log"))
        .string();
}

// The test server writing each request to a log of its own, removed with it.
struct TLoggedTdsServer {
    explicit TLoggedTdsServer(const std::string& tag, std::vector<std::string> extra = {})
        : LogPath(TempLogPath(tag)), Server(WithLog(std::move(extra), LogPath)) {}
    ~TLoggedTdsServer() { std::filesystem::remove(LogPath); }
    static std::vector<std::string> WithLog(std::vector<std::string> extra, const std::string& path) {
        extra.insert(extra.end(), {"--request-log", path});
        return extra;
    }

    std::string LogPath;
    TTdsTestServer Server;
};

// The test certificates of tdsserver.tlscerts (ca.pem, leaf-rsa.pem/.key, ...), made once
// per program in a temporary folder; empty when they could not be made.
inline const std::string& TlsTestPkiDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/tessaly-tds-tls-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr)
            return std::string();
        const auto servers = std::filesystem::path(__FILE__).parent_path().parent_path() / "servers";
        const std::string command = "PYTHONPATH=" + servers.string() +
                                    " /usr/bin/python3 -m tdsserver.tlscerts " + made + " >/dev/null";
        return std::system(command.c_str()) == 0 ? std::string(made) : std::string();
    }();
    return dir;
}

// A SQL Server connection to the test server, not yet logged in.
inline std::unique_ptr<TMSSQLConnection> TestServerConnection(int32_t port, const std::string& user,
                                                              const std::string& password) {
    auto connection = TQvConnection::Create<TMSSQLConnection>();
    connection->SetServer("127.0.0.1");
    connection->SetProp(propPort, Variant(port));
    connection->SetProp(propConnectionTimeout, Variant(int32_t(10)));
    connection->SetUsername(user);
    connection->SetPassword(password);
    return connection;
}

// Logged in to the test server through the TDS connector, in `database`.
inline std::unique_ptr<TMSSQLConnection> LiveConnection(const TTdsTestServer& server,
                                                        const std::string& database = "tessaly") {
    auto connection = TestServerConnection(server.Port(), server.User(), server.Password());
    if (!database.empty())
        connection->SetDatabase(database);
    connection->CreateConnector();
    connection->Connector()->Connect();
    return connection;
}

// A command on `connection` running `sql`, with a time-out long enough for a loaded machine.
inline std::unique_ptr<TQvCommand> LiveCommand(TMSSQLConnection* connection, const std::string& sql) {
    std::unique_ptr<TQvCommand> command = connection->GetCommandClass()();
    command->SetConnection(connection);
    command->SetProp(propCommandTimeout, Variant(int32_t(30)));
    command->SetSQL(sql);
    return command;
}

// What a peer script of tests/tds/peers printed (stdout and stderr) and its exit status.
struct TPeerOutput {
    int Status = -1;
    std::string Text;
};

inline TPeerOutput RunPeerScript(const std::string& script, const std::string& args) {
    // Run where it lies: a peer finds the test server beside it.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "peers" / script;
    // The arguments are words apart by spaces; the run has a bound, whatever the peer does.
    std::vector<std::string> argv = {"/usr/bin/python3", path.string()};
    for (size_t start = 0; start < args.size();) {
        const size_t space = std::min(args.find(' ', start), args.size());
        if (space > start)
            argv.push_back(args.substr(start, space - start));
        start = space + 1;
    }
    const TPeerRun run = RunPeer(argv, 300000);
    TPeerOutput out;
    out.Status = run.Status;
    out.Text = run.Output;
    return out;
}

} // namespace tessaly::testutil
