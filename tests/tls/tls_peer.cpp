// tls_peer: a TLS client on the client component (tls/HxSSLClient.h), and a TLS
// server on the secure socket (tls/HxSecureSocket.h) with the server handshake layer, for the peer tests and
// the benchmarks.
//
//   tls_peer connect HOST PORT [--min V] [--max V] [--ciphers NAME,...] [--ca FILE]
//            [--host NAME] [--trust] [--cert FILE --key FILE] [--reconnect N]
//            [--key-update] [--async] [--proxy socks5://H:P|http://H:P] [--keylog FILE]
//            [--timeout SECONDS]
//   tls_peer serve --cert FILE --key FILE [--port N] [--min V] [--max V]
//            [--ciphers NAME,...] [--tickets N] [--request-cert CA] [--renegotiation]
//            [--record-size-limit N] [--connections N] [--www] [--quiet] [--async]
//            [--keylog FILE] [--timeout SECONDS]
//
// V is one of ssl3, 1.0, 1.1, 1.2, 1.3; suites go by the table's names. It reads standard
// input to its end, connects and handshakes, prints "tls V SUITE full|resumed", sends
// the input, prints what comes back until the peer closes or is silent for a second,
// and sends close_notify. A failure, a peer that ends the connection without
// close_notify among them, prints "error TEXT" and exits 1. Defaults: TLS 1.0
// to TLS 1.2; every non-anonymous suite, the client component's default order first;
// the system roots plus --ca; the host name checked and sent is HOST unless --host says otherwise.
// --reconnect N makes N more connections, each offering to resume the session of the
// one before; --key-update asks the peer for a KeyUpdate (TLS 1.3) before sending the
// input, and reads on until the peer has answered it. With TLS 1.3 and --cert the
// client offers post-handshake authentication.
// --async reads in the background: replies arrive through the client's OnAsyncReceive
// (called on the receive thread), and the main thread only waits for them. --proxy
// connects through a SOCKS 5 or HTTP CONNECT proxy. The client opens plain and then
// switches to TLS, as the component's users do.
//
// serve listens on 127.0.0.1 (port 0: any free one), prints "port N", then per
// connection "tls V SUITE full|resumed" (or "error TEXT", on one line) and echoes what it receives
// until the client closes; after --connections connections (0: no limit) it exits.
// --www answers the first request (a line ending in an empty line, as `openssl s_time
// -www` sends) with a short HTTP reply and closes instead of echoing; --quiet leaves out
// the per-connection lines (benchmarks). Each connection runs on the secure socket;
// --async makes its controller read in the background, the handshake included, on the
// transport's receive thread.
//
// --timeout SECONDS (both ends, 15 by default) is the time-out of each connection, its
// handshake included.
//
// --keylog FILE (both ends) appends the sessions' keys to FILE (created with mode 0600)
// in the NSS key-log format, for the tests that check them against the wire. The file
// decrypts the sessions: tests only.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/QvRNG.h"
#include "pki/HxCertificate.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/RtlUnits.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxSSLClient.h"
#include "tls/HxSecureController.h"
#include "tls/HxSecureSocket.h"
#include "tls/HxServerHandshakeLayer.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"
#include "transport/QvVioTcp.h"

using namespace tessaly;

namespace {

constexpr int WaitMs = 15000;
constexpr int SilenceMs = 1000;

struct TArguments {
    std::string Host;
    int Port = 0;
    THxSSLProtocol Min = spTls1;
    THxSSLProtocol Max = spTls12;
    std::string Ciphers;
    std::string CA;
    std::string HostName;
    bool Trust = false;
    std::string Cert;
    std::string Key;
    int Reconnect = 0;
    bool KeyUpdate = false;
    bool Async = false;
    std::string Proxy;
    std::string KeyLog;
    int TimeoutMs = WaitMs;
};

// Appends each key-log line to `path` (mode 0600); the file stays open until exit.
THxKeyLogEvent KeyLogTo(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Exception("cannot open the key log " + path);
    std::shared_ptr<FILE> file(::fdopen(fd, "a"), [](FILE* f) {
        if (f != nullptr)
            std::fclose(f);
    });
    if (!file) {
        ::close(fd);
        throw Exception("cannot open the key log " + path);
    }
    return [file](const std::string& line) {
        std::fprintf(file.get(), "%s\n", line.c_str());
        std::fflush(file.get());
    };
}

THxSSLProtocol ParseVersion(const std::string& text) {
    static const std::map<std::string, THxSSLProtocol> versions{
        {"ssl3", spSsl3}, {"1.0", spTls1}, {"1.1", spTls11}, {"1.2", spTls12}, {"1.3", spTls13}};
    auto found = versions.find(text);
    if (found == versions.end())
        throw Exception("unknown version " + text);
    return found->second;
}

std::string VersionText(THxSSLProtocol protocol) {
    switch (protocol) {
    case spSsl3:
        return "ssl3";
    case spTls1:
        return "1.0";
    case spTls11:
        return "1.1";
    case spTls12:
        return "1.2";
    default:
        return "1.3";
    }
}

TArguments Parse(int argc, char** argv) {
    if (argc < 4 || std::string(argv[1]) != "connect")
        throw Exception("usage: tls_peer connect HOST PORT [--min V] [--max V] [--ciphers NAME,...] "
                        "[--ca FILE] [--host NAME] [--trust] [--cert FILE --key FILE] [--reconnect N] "
                        "[--key-update] [--async] [--proxy socks5://H:P|http://H:P] [--keylog FILE] "
                        "[--timeout SECONDS]");
    TArguments a;
    a.Host = argv[2];
    a.Port = std::stoi(argv[3]);
    a.HostName = a.Host;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw Exception("missing value of " + option);
            return argv[++i];
        };
        if (option == "--min")
            a.Min = ParseVersion(value());
        else if (option == "--max")
            a.Max = ParseVersion(value());
        else if (option == "--ciphers")
            a.Ciphers = value();
        else if (option == "--ca")
            a.CA = value();
        else if (option == "--host")
            a.HostName = value();
        else if (option == "--trust")
            a.Trust = true;
        else if (option == "--cert")
            a.Cert = value();
        else if (option == "--key")
            a.Key = value();
        else if (option == "--reconnect")
            a.Reconnect = std::stoi(value());
        else if (option == "--key-update")
            a.KeyUpdate = true;
        else if (option == "--async")
            a.Async = true;
        else if (option == "--proxy")
            a.Proxy = value();
        else if (option == "--keylog")
            a.KeyLog = value();
        else if (option == "--timeout")
            a.TimeoutMs = std::stoi(value()) * 1000;
        else
            throw Exception("unknown option " + option);
    }
    if (a.Cert.empty() != a.Key.empty())
        throw Exception("--cert and --key go together");
    return a;
}

THxSSLCipherAlgorithmArray Suites(const std::string& names) {
    THxSSLCipherAlgorithmArray suites;
    if (names.empty()) {
        // The client component's default order (forward-secret AEAD first, then CBC,
        // RSA key transport last), then the table's other non-anonymous suites.
        THxSSLCipherSuites defaults;
        AddDefaultCipherSuites(defaults, false);
        suites = defaults.GetCipherAlgorithms();
        for (int s = caRSA_RC4_128_MD5; s < caAES_128_GCM_SHA256; ++s) {
            const auto suite = static_cast<THxSSLCipherAlgorithm>(s);
            if (std::find(suites.begin(), suites.end(), suite) == suites.end())
                suites.push_back(suite);
        }
        return suites;
    }
    size_t start = 0;
    while (start <= names.size()) {
        size_t comma = names.find(',', start);
        if (comma == std::string::npos)
            comma = names.size();
        suites.push_back(TCipherSuites::NameToCipherSuite(names.substr(start, comma - start)));
        start = comma + 1;
    }
    return suites;
}

// The proxy of --proxy: socks5://HOST:PORT or http://HOST:PORT (CONNECT).
void SetProxy(TProxyOptions& proxy, const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t colon = url.rfind(':');
    if (scheme == std::string::npos || colon == std::string::npos || colon < scheme + 3)
        throw Exception("--proxy takes socks5://HOST:PORT or http://HOST:PORT, not " + url);
    const std::string kind = url.substr(0, scheme);
    if (kind == "socks5")
        proxy.SetSocksVersion(svSocks5);
    else if (kind == "http")
        proxy.SetSocksVersion(svNoSocks);
    else
        throw Exception("unknown proxy kind " + kind);
    proxy.SetHostname(url.substr(scheme + 3, colon - scheme - 3));
    proxy.SetPort(std::stoi(url.substr(colon + 1)));
    proxy.SetResolveDNS(true);
}

// One connection through the client component; `resume` (may be null) is offered for
// resumption, `saved` receives the session afterwards.
void RunOne(const TArguments& a, const std::string& input, THxSSLSessionInfo* resume,
            THxSSLSessionInfo& saved) {
    auto storage = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
    THxSSLClient client(nullptr);
    client.SetHostName(a.Host);
    client.SetPort(a.Port);
    client.SetIPVersion(a.Host.find(':') != std::string::npos ? ivIPv6 : ivIPv4);
    client.SetTimeout(a.TimeoutMs / 1000);
    if (!a.Proxy.empty())
        SetProxy(client.ProxyOptions(), a.Proxy);
    THxSSLProtocols protocols;
    for (int p = a.Min; p <= a.Max; ++p)
        protocols.Include(static_cast<THxSSLProtocol>(p));
    client.SetProtocols(protocols);
    client.CipherSuites().Clear();
    for (THxSSLCipherAlgorithm suite : Suites(a.Ciphers))
        client.CipherSuites().Add()->SetCipherAlgorithm(suite);
    THxSSLSecurityOptions& security = client.SecurityOptions();
    security.TrustServerCertificate = a.Trust;
    security.ServerName = a.HostName;
    security.SetUseSecureSessionResumption(true);
    if (!a.KeyLog.empty())
        security.OnKeyLog = KeyLogTo(a.KeyLog);
    if (a.Max == spTls13 && !a.Cert.empty())
        client.ClientHelloExtensions().FindOrAdd<TTLSPostHandshakeAuthExtension>();
    if (!a.CA.empty()) {
        storage->ImportCertificates(a.CA, "ca");
        security.TrustStorageCertificates = true;
    }
    if (!a.Cert.empty()) {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->ImportFromFile(a.Cert);
        certificate->GetKey()->ImportFromFile(a.Key, "");
        certificate->SetName("client");
        storage->GetCertificates()->Add(certificate);
        client.SetCertName("client");
    }
    client.SetStorage(storage.get());
    client.SetUseAsyncReceive(a.Async);
    std::mutex arrivalLock;
    std::condition_variable arrived;
    int arrivals = 0;
    if (a.Async) {
        client.SetEventsCallMode(ecDirectly);
        client.SetOnAsyncReceive([&](TObject*) {
            std::lock_guard<std::mutex> guard(arrivalLock);
            ++arrivals;
            arrived.notify_all();
        });
    }
    if (resume != nullptr)
        client.AssignSessionInfo(resume);
    client.SetConnected(true);
    client.SetIsSecure(true);
    auto& socket = static_cast<TSecureSocket&>(*client.Connection());
    TSecureController& controller = *socket.Controller();
    THandshakeLayer& layer = *controller.RecordLayer().HandshakeLayer();
    std::printf("tls %s %s %s\n", VersionText(layer.GetProtocol()).c_str(),
                TCipherSuites::CipherSuiteToName(controller.GetSessionInfo().CipherAlgorithm()).c_str(),
                layer.PeerCertificate() == nullptr && resume != nullptr ? "resumed" : "full");
    std::fflush(stdout);
    if (a.KeyUpdate)
        client.Renegotiate();
    if (!input.empty())
        client.WriteBuffer(reinterpret_cast<const uint8_t*>(input.data()),
                           static_cast<int32_t>(input.size()));
    // Replies until the peer closes or stays silent for a second. With --key-update the
    // second of silence counts only from the peer's answer on: a peer may pause after
    // reading the KeyUpdate (s_server -rev sleeps a second when a read brings no data),
    // and its reply may follow the answer in a later segment.
    socket.Options().Timeout = SilenceMs;
    const auto answerDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    bool silentSinceAnswer = false;
    const auto keyUpdatePending = [&] {
        if (!a.KeyUpdate || layer.GetProtocol() != spTls13 ||
            std::chrono::steady_clock::now() >= answerDeadline)
            return false;
        if (layer.RenegotiationRequested())
            return true;
        // The window that just ended may have begun before the answer came.
        const bool again = !silentSinceAnswer;
        silentSinceAnswer = true;
        return again;
    };
    uint8_t buffer[16384];
    while (true) {
        if (socket.GetAvailable() == 0) {
            bool more = false;
            if (a.Async) {
                // The reader wakes this thread; data that came before the wait counts.
                std::unique_lock<std::mutex> guard(arrivalLock);
                const int seen = arrivals;
                more = arrived.wait_for(guard, std::chrono::milliseconds(SilenceMs),
                                        [&] { return arrivals != seen; }) ||
                       socket.GetAvailable() > 0 || controller.Closed();
            } else {
                more = socket.Vio()->BufferedCount() > 0 || socket.Vio()->WaitForData(SilenceMs);
            }
            if (!more && keyUpdatePending())
                continue;
            if (!more)
                break;
        }
        int32_t n = 0;
        try {
            n = client.ReadBuffer(buffer, sizeof buffer);
        } catch (const SocketException&) {
            if (keyUpdatePending())
                continue;
            break; // silent for a second
        }
        // A session cut without close_notify raises (after the data that came whole) and
        // ends the run with "error TEXT"; a close_notify reads as 0.
        if (n <= 0)
            break;
        std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
        std::fflush(stdout);
    }
    saved.Assign(&controller.GetSessionInfo());
    saved.SetResumable(true);
    client.SetConnected(false);
}

int Run(const TArguments& a) {
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    THxSSLSessionInfo previous;
    THxSSLSessionInfo next;
    for (int i = 0; i <= a.Reconnect; ++i) {
        RunOne(a, input, i == 0 ? nullptr : &previous, next);
        previous.Assign(&next);
        previous.SetResumable(true);
    }
    return 0;
}

// ---- serve

struct TServeArguments {
    int Port = 0;
    THxSSLProtocol Min = spTls1;
    THxSSLProtocol Max = spTls12;
    std::string Ciphers;
    std::string Cert;
    std::string Key;
    int Tickets = 0;
    std::string RequestCert;
    bool Renegotiation = false;
    int RecordSizeLimit = 0;
    int Connections = 0;
    bool Www = false;
    bool Quiet = false;
    bool Async = false;
    std::string KeyLog;
    int TimeoutMs = WaitMs;
};

TServeArguments ParseServe(int argc, char** argv) {
    TServeArguments a;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw Exception("missing value of " + option);
            return argv[++i];
        };
        if (option == "--port")
            a.Port = std::stoi(value());
        else if (option == "--min")
            a.Min = ParseVersion(value());
        else if (option == "--max")
            a.Max = ParseVersion(value());
        else if (option == "--ciphers")
            a.Ciphers = value();
        else if (option == "--cert")
            a.Cert = value();
        else if (option == "--key")
            a.Key = value();
        else if (option == "--tickets")
            a.Tickets = std::stoi(value());
        else if (option == "--request-cert")
            a.RequestCert = value();
        else if (option == "--renegotiation")
            a.Renegotiation = true;
        else if (option == "--record-size-limit")
            a.RecordSizeLimit = std::stoi(value());
        else if (option == "--connections")
            a.Connections = std::stoi(value());
        else if (option == "--www")
            a.Www = true;
        else if (option == "--quiet")
            a.Quiet = true;
        else if (option == "--async")
            a.Async = true;
        else if (option == "--keylog")
            a.KeyLog = value();
        else if (option == "--timeout")
            a.TimeoutMs = std::stoi(value()) * 1000;
        else
            throw Exception("unknown option " + option);
    }
    if (a.Cert.empty() || a.Key.empty())
        throw Exception("usage: tls_peer serve --cert FILE --key FILE [--port N] [--min V] [--max V] "
                        "[--ciphers NAME,...] [--tickets N] [--request-cert CA] [--renegotiation] "
                        "[--record-size-limit N] [--connections N] [--www] [--quiet] [--async] "
                        "[--keylog FILE] [--timeout SECONDS]");
    return a;
}

// The listening transport on 127.0.0.1 (port 0: any free one); prints "port N".
std::unique_ptr<TQvVioTcp> Listen(int port) {
    auto listener = TQvVioTcp::Create(nullptr, "", "", 0, ivIPv4);
    listener->SetBindPort(port);
    listener->Bind();
    listener->Listen(16);
    std::printf("port %d\n", listener->GetLocalPort());
    std::fflush(stdout);
    return listener;
}

void PrintSession(TSecureSocket& socket, const TServeArguments& a) {
    if (a.Quiet)
        return;
    TSecureController& controller = *socket.Controller();
    auto& layer = static_cast<TServerHandshakeLayer&>(*controller.RecordLayer().HandshakeLayer());
    std::printf("tls %s %s %s\n", VersionText(layer.GetProtocol()).c_str(),
                TCipherSuites::CipherSuiteToName(controller.GetSessionInfo().CipherAlgorithm()).c_str(),
                layer.Abbreviated() ? "resumed" : "full");
    std::fflush(stdout);
}

// One Receive; 0 when the client closed (with or without close_notify).
int32_t ReceiveOrEnd(TSecureSocket& socket, uint8_t* buffer, int32_t count) {
    try {
        return socket.Receive(buffer, 0, count);
    } catch (const EHxError& e) {
        if (e.ErrorCode() == seConnectionClosed)
            return 0;
        throw;
    }
}

// One connection on the secure socket: handshake, report, echo until the client closes
// (or answer one request). With --async the socket's controller reads in the background
// and the handshake runs on its reader's thread: the first Receive waits for it, so the
// session is reported once that Receive returns.
void ServeOne(TSecureSocket& socket, THxSecurityOptions& options, const TServeArguments& a) {
    TTLSHelloExtensions received;
    TTLSHelloExtensions answer;
    options.ClientHelloExtensions = &received;
    options.ServerHelloExtensions = &answer;
    socket.SetTimeout(a.TimeoutMs / 1000);
    socket.SetSecurityOptions(options);
    socket.SetIsSecure(true);
    if (!a.Async)
        PrintSession(socket, a);
    uint8_t buffer[16384];
    int32_t n = ReceiveOrEnd(socket, buffer, sizeof buffer);
    if (a.Async) {
        // A client may close right after the handshake (s_time without -www); one that
        // closes before our Finished never had a session.
        if (n <= 0 && !socket.Controller()->RecordLayer().HandshakeLayer()->OwnFinishedSent())
            return;
        PrintSession(socket, a);
    }
    if (a.Www) {
        std::string request;
        while (n > 0) {
            request.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
            if (request.find("\r\n\r\n") != std::string::npos || request.size() >= sizeof buffer)
                break;
            n = ReceiveOrEnd(socket, buffer, sizeof buffer);
        }
        // A client that only handshakes closes without a request.
        if (n <= 0)
            return;
        static const char reply[] = "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\n\r\ntls_peer\r\n";
        socket.Write(reinterpret_cast<const uint8_t*>(reply), 0, static_cast<int32_t>(sizeof reply - 1));
        socket.Shutdown();
        return;
    }
    while (n > 0) {
        socket.Write(buffer, 0, n);
        n = ReceiveOrEnd(socket, buffer, sizeof buffer);
    }
    socket.Shutdown();
}

int Serve(const TServeArguments& a) {
    THxSecurityOptions options;
    options.ConnectionEnd = ceServer;
    for (int p = a.Min; p <= a.Max; ++p)
        options.Protocols.Include(static_cast<THxSSLProtocol>(p));
    options.SetCipherAlgorithms(Suites(a.Ciphers));
    options.Timeout = a.TimeoutMs;
    options.NewSessionTicketCount = a.Tickets;
    options.AllowRenegotiation = a.Renegotiation;
    options.RecordSizeLimit = a.RecordSizeLimit;
    if (!a.KeyLog.empty())
        options.OnKeyLog = KeyLogTo(a.KeyLog);
    options.UseAsyncReceive = a.Async;
    options.StartAsyncReceive = a.Async;
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->ImportFromFile(a.Cert);
    certificate->GetKey()->ImportFromFile(a.Key, "");
    options.OnCertificateRequest = [certificate](const THxDistinguishedNameList*, THxCertificateArray& list) {
        list.push_back(certificate);
    };
    std::unique_ptr<THxCryptoAPIStorage> trusted;
    if (!a.RequestCert.empty()) {
        options.RequestClientCertificate = true;
        trusted = std::make_unique<THxCryptoAPIStorage>(nullptr, TunnelInstance());
        trusted->SetKeychainPath(a.RequestCert);
        options.TrustedStorage = trusted.get();
    }
    auto listener = Listen(a.Port);
    for (int served = 0; a.Connections == 0 || served < a.Connections; ++served) {
        while (!listener->WaitForData(WaitMs)) {
        }
        int64_t handle = -1;
        TSockAddrPtr address;
        try {
            listener->Accept(handle, address);
        } catch (const Exception&) {
            continue;
        }
        auto socket = TSecureSocket::CreateForVio(
            listener->CreateForSocket(handle, std::move(address)).release(), true);
        socket->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1);
        try {
            ServeOne(*socket, options, a);
        } catch (const Exception& e) {
            // One line per connection, whatever the message holds: the harness reads the
            // server's report of each connection as its next line.
            std::string message = e.Message();
            std::replace(message.begin(), message.end(), '\n', ' ');
            std::printf("error %s\n", message.c_str());
            std::fflush(stdout);
        }
        try {
            socket->Close();
        } catch (const Exception&) {
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        RegisterTlsUnits();
        StartUnits();
        const int code = argc > 1 && std::string(argv[1]) == "serve" ? Serve(ParseServe(argc, argv))
                                                                     : Run(Parse(argc, argv));
        StopUnits();
        return code;
    } catch (const Exception& e) {
        std::printf("error %s\n", e.Message().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}
