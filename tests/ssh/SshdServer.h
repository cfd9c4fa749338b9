#pragma once
// An sshd on 127.0.0.1 with its own configuration, host key, authorized keys and a
// throwaway account made for the run (root only: Start says why it cannot run
// otherwise), and a loopback echo server that serves many clients at once.

#include <poll.h>
#include <pwd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "ssh/SshPeerUtil.h"

namespace tessaly::testutil {

class TSshdServer {
public:
    std::filesystem::path Dir;
    int Port = 0;
    std::string User;
    std::string Password;
    std::unique_ptr<TServerProcess> Process;

    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    // Empty when running; otherwise why not.
    std::string Start(const std::string& user, const std::string& extraConfig = "") {
        if (::geteuid() != 0)
            return "needs root for the test account";
        // One account per process: runs beside each other on one machine stay apart.
        User = user + std::to_string(::getpid());
        char pattern[] = "/tmp/tessaly-sshd-XXXXXX";
        Dir = ::mkdtemp(pattern);
        ::chmod(Dir.c_str(), 0755);
        const std::string dir = Dir.string();
        if (!Run("ssh-keygen -q -N '' -t ed25519 -f " + dir + "/host") ||
            !Run("ssh-keygen -q -N '' -t ed25519 -f " + dir + "/id_ed25519"))
            return "ssh-keygen failed";
        std::ofstream(Dir / "authorized_keys") << ReadText(Dir / "id_ed25519.pub");
        ::chmod((Dir / "authorized_keys").c_str(), 0644);
        TBytes random(12);
        TunnelInstance().Random()->Random(random.data(), static_cast<int32_t>(random.size()));
        Password = "Pw";
        for (uint8_t b : random)
            Password += "0123456789abcdefghijklmnopqrstuv"[b & 31];
        if (::getpwnam(User.c_str()) == nullptr) {
            if (!RunRetrying("useradd -M -s /bin/sh -d " + dir + " " + User))
                return "useradd failed";
        } else {
            RunRetrying("usermod -d " + dir + " -s /bin/sh " + User);
        }
        if (!RunRetrying("echo '" + User + ":" + Password + "' | chpasswd"))
            return "chpasswd failed";
        const std::string settings =
            "PidFile none\nUsePAM yes\nStrictModes no\nLogLevel VERBOSE\n"
            "HostKey " +
            dir + "/host\nAuthorizedKeysFile " + dir +
            "/authorized_keys\nPasswordAuthentication yes\n"
            "KbdInteractiveAuthentication yes\nPubkeyAuthentication yes\nAllowUsers " +
            User + "\nMaxStartups 100\nSubsystem sftp internal-sftp\n" + extraConfig;
        Process = std::make_unique<TServerProcess>();
        Port = StartSshd(*Process, Dir / "sshd_config", Dir / "sshd.log", settings);
        if (Port == 0)
            return "sshd did not start: " + ReadText(Dir / "sshd.log");
        return "";
    }

    void Stop() {
        Process.reset();
        if (!Dir.empty()) {
            if (!User.empty() && ::getpwnam(User.c_str()) != nullptr)
                RunRetrying("userdel " + User + " 2>/dev/null");
            std::error_code ignored;
            std::filesystem::remove_all(Dir, ignored);
            Dir.clear();
        }
    }
    std::string Log() const { return ReadText(Dir / "sshd.log"); }
};

// Echoes every client it accepts until the client closes; each wait bounded, every
// thread ended by the destructor.
class TMultiEchoServer {
public:
    TMultiEchoServer() {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 64);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        FAccept = std::thread([this] { AcceptLoop(); });
    }
    ~TMultiEchoServer() {
        FStop = true;
        FAccept.join();
        std::lock_guard<std::mutex> guard(FLock);
        for (std::thread& t : FClients)
            t.join();
        ::close(FListen);
    }
    int Port = 0;
    std::atomic<int> Accepted{0};

private:
    void AcceptLoop() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(FListen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++Accepted;
            std::lock_guard<std::mutex> guard(FLock);
            FClients.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd) {
        std::vector<char> buffer(65536);
        while (!FStop) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::send(fd, buffer.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                off += w;
            }
        }
        ::close(fd);
    }
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FAccept;
    std::mutex FLock;
    std::list<std::thread> FClients;
};

} // namespace tessaly::testutil
