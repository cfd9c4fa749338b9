#pragma once
// Socket peers of the socket transport tests: a loopback listener, a scripted server
// that runs one function on the first client, an echo server and a tiny HTTP
// responder, and a child process (a proxy under test) that is always killed. Every
// wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackUtil.h"
#include "transport/QvVioOptions.h"

namespace tessaly::testutil {

inline bool PollFd(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// Exactly n bytes (fewer when the peer closes or timeoutMs passes between bytes).
inline std::string RecvExact(int fd, size_t n, int timeoutMs = 5000) {
    std::string out;
    while (out.size() < n && PollFd(fd, POLLIN, timeoutMs)) {
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Up to and including the first empty line.
inline std::string RecvHead(int fd, int timeoutMs = 5000) {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos && out.size() < 65536 && PollFd(fd, POLLIN, timeoutMs)) {
        char c;
        if (::recv(fd, &c, 1, 0) != 1)
            break;
        out.push_back(c);
    }
    return out;
}

inline void SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// A listening socket on the loopback address of the family, port chosen by the system.
class TLoopbackListener {
public:
    explicit TLoopbackListener(bool ipv6 = false, int backlog = 16) {
        FFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ::listen(FFd, backlog);
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&s), &len);
        FPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
    ~TLoopbackListener() { ::close(FFd); }
    int Port() const { return FPort; }
    int Fd() const { return FFd; }
    // The next client, or -1 after timeoutMs.
    int Accept(int timeoutMs = 5000) const {
        if (!PollFd(FFd, POLLIN, timeoutMs))
            return -1;
        return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int FFd = -1;
    int FPort = 0;
};

// A loopback listener whose backlog is full: further connects hang without an answer.
class TFullListener : public TLoopbackListener {
public:
    TFullListener() : TLoopbackListener(false, 0) {
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(Port()));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            FFillers.push_back(fd);
        }
    }
    ~TFullListener() {
        for (int fd : FFillers)
            ::close(fd);
    }

private:
    std::vector<int> FFillers;
};

// Runs `script` on the first client of a loopback listener, on its own thread.
class TScriptedServer {
public:
    explicit TScriptedServer(std::function<void(int fd)> script, bool ipv6 = false) : FListener(ipv6) {
        FThread = std::thread([this, script = std::move(script)] {
            const int fd = FListener.Accept();
            if (fd < 0)
                return;
            script(fd);
            ::close(fd);
        });
    }
    ~TScriptedServer() { Join(); }
    int Port() const { return FListener.Port(); }
    // Waits for the script to end; what it recorded may be read afterwards.
    void Join() {
        if (FThread.joinable())
            FThread.join();
    }

private:
    TLoopbackListener FListener;
    std::thread FThread;
};

// Serves clients until destroyed, each on its own thread with `handler`.
class TLoopServer {
public:
    explicit TLoopServer(std::function<void(int fd)> handler, bool ipv6 = false) : FListener(ipv6) {
        FThread = std::thread([this, handler = std::move(handler)] {
            while (!FStop.load()) {
                const int fd = FListener.Accept(50);
                if (fd < 0)
                    continue;
                std::lock_guard<std::mutex> guard(FLock);
                FClients.emplace_back([fd, handler] {
                    handler(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~TLoopServer() {
        FStop.store(true);
        FThread.join();
        for (auto& t : FClients)
            t.join();
    }
    int Port() const { return FListener.Port(); }

private:
    TLoopbackListener FListener;
    std::atomic<bool> FStop{false};
    std::thread FThread;
    std::mutex FLock;
    std::vector<std::thread> FClients;
};

// Echoes what each client sends until it closes (at most 5 s of silence).
inline void EchoClient(int fd) {
    char buf[4096];
    while (PollFd(fd, POLLIN, 5000)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        SendAll(fd, std::string(buf, static_cast<size_t>(n)));
    }
}

// Answers one HTTP request with the body "ok".
inline void HttpOkClient(int fd) {
    if (RecvHead(fd).empty())
        return;
    SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// Options for a proxy listening on 127.0.0.1:port.
inline TProxyOptions LoopbackProxy(int port, TQvSocksVersion version, const std::string& user = "",
                                   const std::string& password = "", bool resolveDNS = true) {
    TProxyOptions proxy;
    proxy.SetHostname("127.0.0.1");
    proxy.SetPort(port);
    proxy.SetSocksVersion(version);
    proxy.SetUsername(user);
    proxy.SetPassword(password);
    proxy.SetResolveDNS(resolveDNS);
    return proxy;
}

inline std::string FindProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

// A free loopback TCP port for a peer that wants one on its command line (see
// LoopbackFreePort: below the system's range of ephemeral ports).
inline int FreePort() {
    return LoopbackFreePort();
}

// The same, for a peer started long after its port is chosen (one that certificates
// made at a program's start name in their distribution points).
inline int LongLivedPort() {
    return LoopbackFreePort();
}

// True once something accepts connections on 127.0.0.1:port (polled for timeoutMs).
// The default bound is long: a peer's interpreter can take many seconds to start on
// a loaded machine, and the wait still ends if it never does.
inline bool WaitForPort(int port, int timeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ConnectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child process with its output (stdout and stderr) in a pipe; killed, and reaped
// with a bound, when the object goes.
class TPeerProcess {
public:
    // Its standard output on the pipe read here, and its standard error too unless
    // `stderrToo` is false (then it stays the test program's).
    explicit TPeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          bool stderrToo = true) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            DieWithParent(parent);
            ::dup2(fds[1], 1);
            if (stderrToo)
                ::dup2(fds[1], 2);
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::setpgid(0, 0);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        FOut = fds[0];
    }
    ~TPeerProcess() {
        if (FPid > 0) {
            ::kill(-FPid, SIGTERM);
            ::kill(FPid, SIGTERM);
            if (!Reap(3000)) {
                ::kill(-FPid, SIGKILL);
                ::kill(FPid, SIGKILL);
                Reap(3000);
            }
        }
        if (FOut >= 0)
            ::close(FOut);
    }
    // The next line of output, or what came of it after timeoutMs (one bound for the
    // whole line, however slowly its bytes come) or at its end (OutputEnded()). The
    // default bound is long for the same reason as WaitForPort's: a test server's first
    // line comes after its interpreter has started, which a loaded machine can hold up
    // for many seconds.
    std::string ReadLine(int timeoutMs = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        while (Readable(end)) {
            char c;
            if (::read(FOut, &c, 1) != 1) {
                FEnded = true;
                break;
            }
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return line;
    }
    // Whether the output has ended (the process closed it, mostly by ending).
    bool OutputEnded() const { return FEnded; }
    // Waits for the process to end: its exit status, or -1 after timeoutMs.
    int Wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                FWaitStatus = status;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Everything left on the output (after the process ended).
    std::string ReadAll(int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string out;
        char buf[4096];
        while (Readable(end)) {
            const ssize_t n = ::read(FOut, buf, sizeof buf);
            if (n <= 0) {
                FEnded = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    bool Started() const { return FPid > 0; }
    // The status waitpid gave once Wait saw the process end; -1 before.
    int WaitStatus() const { return FWaitStatus; }

private:
    // Whether output is there to read before `end` (never once it has passed, so that a
    // peer that never stops writing cannot hold a read either).
    bool Readable(std::chrono::steady_clock::time_point end) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        return left > 0 && PollFd(FOut, POLLIN, static_cast<int>(left));
    }
    bool Reap(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(FPid, nullptr, WNOHANG) == FPid)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    pid_t FPid = -1;
    int FOut = -1;
    bool FEnded = false;
    int FWaitStatus = -1;
};

// A peer program run to its end: its wait status (as waitpid gives it; -1 when it did not
// end within the bound, and then it is killed) and what it printed.
struct TPeerRun {
    int Status = -1;
    std::string Output;
};

// Runs argv with one bound for the whole run, reading its standard output (and its
// standard error unless `stderrToo` is false) until it ends.
inline TPeerRun RunPeer(const std::vector<std::string>& argv, int timeoutMs = 120000, bool stderrToo = true) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TPeerProcess process(argv, {}, stderrToo);
    TPeerRun run;
    run.Output = process.ReadAll(timeoutMs);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    process.Wait(std::max<int>(1000, int(left.count())));
    run.Status = process.WaitStatus();
    return run;
}

// A scratch folder removed with the object.
class TTempDir {
public:
    TTempDir() {
        char pattern[] = "/tmp/tessaly-XXXXXX";
        FPath = ::mkdtemp(pattern);
        ::chmod(FPath.c_str(), 0777);
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    const std::string& Path() const { return FPath; }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = FPath + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0644);
        return path;
    }

private:
    std::string FPath;
};

// A real HTTP proxy (tinyproxy or squid) with the login pu/pp, on a free port of
// 127.0.0.1, from a config of the test's own.
class TLoginProxyPeer {
public:
    explicit TLoginProxyPeer(const std::string& name) {
        Binary = FindProgram(name);
        if (Binary.empty())
            return;
        Port = FreePort();
        const std::string d = FDir.Path();
        std::vector<std::string> argv;
        if (name == "tinyproxy") {
            const std::string conf = FDir.Write(
                "tinyproxy.conf", "Port " + std::to_string(Port) +
                                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                      "BasicAuth pu pp\nLogLevel Error\nLogFile \"" +
                                      d + "/tinyproxy.log\"\n");
            argv = {Binary, "-d", "-c", conf};
        } else {
            // pu:pp in the htpasswd form of basic_ncsa_auth (openssl passwd -apr1).
            FDir.Write("passwd", "pu:$apr1$Vv6vXdJq$k7BVeVjVF6MWZ3qNBjZAU1\n");
            const std::string conf = FDir.Write(
                "squid.conf",
                "http_port 127.0.0.1:" + std::to_string(Port) + "\npid_filename " + d +
                    "/squid.pid\ncache_log " + d + "/cache.log\naccess_log none\ncache deny all\n" +
                    "cache_mem 8 MB\ncoredump_dir " + d + "\nshutdown_lifetime 0 seconds\n" +
                    "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/passwd\n" +
                    "acl local src 127.0.0.1/32\nacl login proxy_auth REQUIRED\n" +
                    "http_access deny !local\nhttp_access allow login\nhttp_access deny all\n");
            argv = {Binary, "-N", "-f", conf};
        }
        FProcess = std::make_unique<TPeerProcess>(argv);
        Ready = WaitForPort(Port, 30000);
    }
    std::string Binary;
    int Port = 0;
    bool Ready = false;

private:
    TTempDir FDir;
    std::unique_ptr<TPeerProcess> FProcess;
};

// nginx in the foreground on a config of the test's own: its pid, error log and
// temporary paths in a scratch folder, whose www folder is the server's root (a test
// puts its files there before Start). The test names the ports it listens on.
class TNginxPeer {
public:
    TNginxPeer() : Binary(FindProgram("nginx")) {}
    // The scratch folder; the served files go below Dir() + "/www".
    const std::string& Dir() const { return FDir.Path(); }
    // Starts nginx with `http` added to its http block and `server` (its listen lines
    // first) to its one server block; whether every port of `ports` accepts within
    // timeoutMs.
    bool Start(const std::string& http, const std::string& server, std::initializer_list<int> ports,
               int timeoutMs) {
        const std::string& d = FDir.Path();
        std::filesystem::create_directories(d + "/www");
        const std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
            "error_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
            "http {\n  access_log off;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
            "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
            "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n  default_type application/octet-stream;\n" + http +
            "  server {\n" + server + "    root " + d + "/www;\n  }\n}\n";
        const std::string path = FDir.Write("nginx.conf", conf);
        FProcess = std::make_unique<TPeerProcess>(
            std::vector<std::string>{Binary, "-p", d, "-e", d + "/error.log", "-c", path});
        for (int port : ports)
            if (!WaitForPort(port, timeoutMs))
                return false;
        return true;
    }
    // nginx's error log.
    std::string Log() const {
        std::ifstream in(FDir.Path() + "/error.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string Binary;

private:
    TTempDir FDir;
    std::unique_ptr<TPeerProcess> FProcess;
};

} // namespace tessaly::testutil
