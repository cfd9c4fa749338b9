#pragma once
// An sshd on 127.0.0.1 with its own configuration, host keys, authorized keys and a
// throwaway account made for the run (root only: Start says why it cannot run
// otherwise), and the process and file helpers it needs. Nothing here comes from the
// certificate or SSH libraries, so tests of the data road (whose names those libraries
// share) can start the server too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackUtil.h"

namespace tessaly::testutil {

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A process started with its output to `log`, stopped by its own id.
class TServerProcess {
public:
    TServerProcess() = default;
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;
    ~TServerProcess() { Stop(); }

    // Ready once the port accepts and, when `readyText` is given, the log holds it: the
    // port may be another process's listener (taken between choosing the port and the
    // server's bind), which only the server's own words tell apart. A server that ends
    // before it is ready fails the start at once.
    bool Start(const std::vector<std::string>& argv, const std::filesystem::path& log, int port,
               const std::string& readyText = "") {
        const pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            DieWithParent(parent);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Up to 10 s for the server to listen.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
                FPid = -1;
                return false;
            }
            const int fd = ConnectLoopback(port);
            if (fd >= 0) {
                ::close(fd);
                if (readyText.empty() || ReadText(log).find(readyText) != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A server can take SIGTERM between its last look at the exit flag and its next wait,
    // and then sleeps on (seen with dropbear on a loaded machine, holding the test program
    // for a quarter of an hour): after 5 s it is killed.
    void Stop() {
        if (FPid <= 0)
            return;
        ::kill(FPid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(FPid, nullptr, WNOHANG) != 0) {
                FPid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
};

// Runs a shell command, again while it fails, up to ten times 300 ms apart: the account
// tools (useradd, chpasswd, userdel) fail while another process holds the lock of the
// password files, as test programs running side by side do.
inline bool RunRetrying(const std::string& command) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (std::system(command.c_str()) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

// Starts sshd on 127.0.0.1 with `settings` (its configuration lines besides address and
// port), written to `config`, its output in `log`. When another process takes the free
// port before sshd binds it, sshd ends and another port is tried, five times at most.
// The port, or 0.
inline int StartSshd(TServerProcess& process, const std::filesystem::path& config,
                     const std::filesystem::path& log, const std::string& settings) {
    // sshd started as root wants its privilege-separation directory.
    if (::geteuid() == 0)
        ::mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = LoopbackFreePort();
        std::ofstream(config) << "ListenAddress 127.0.0.1\nPort " << port << "\n" << settings;
        if (process.Start({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()}, log, port,
                          "Server listening on 127.0.0.1 port " + std::to_string(port) + "."))
            return port;
        process.Stop();
    }
    return 0;
}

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
        // A host key of each type, as a stock server holds them: a client must get the
        // one it knows, whichever that is ("host" is the Ed25519 one).
        if (!Run("ssh-keygen -q -N '' -t ed25519 -f " + dir + "/host") ||
            !Run("ssh-keygen -q -N '' -t rsa -b 2048 -f " + dir + "/host_rsa") ||
            !Run("ssh-keygen -q -N '' -t ecdsa -b 256 -f " + dir + "/host_ecdsa") ||
            !Run("ssh-keygen -q -N '' -t ed25519 -f " + dir + "/id_ed25519"))
            return "ssh-keygen failed";
        std::ofstream(Dir / "authorized_keys") << ReadText(Dir / "id_ed25519.pub");
        ::chmod((Dir / "authorized_keys").c_str(), 0644);
        std::random_device random;
        Password = "Pw";
        for (int i = 0; i < 12; ++i)
            Password += "0123456789abcdefghijklmnopqrstuv"[random() & 31];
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
            dir + "/host_rsa\nHostKey " + dir + "/host_ecdsa\nHostKey " + dir + "/host\nAuthorizedKeysFile " +
            dir +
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

} // namespace tessaly::testutil
