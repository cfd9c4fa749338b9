#pragma once
// The slow peer of tests/servers/trickle_peer.py as a child process: a relay to a real
// server or a scripted answer, whose bytes toward the client go one per gap, are held
// back, or whose reading of the client stops. The tests of every road that promises a
// bound for a whole operation meet it (see the script's own description for the
// options and the control lines).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "transport/SocketTestUtil.h"

namespace tessaly::testutil {

class TTricklePeer {
public:
    // `options` are the script's (e.g. {"--send", "HTTP/1.1 200 OK\\r\\n", "--gap", "0.5"}).
    explicit TTricklePeer(const std::vector<std::string>& options) {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "servers" / "trickle_peer.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        FProcess = std::make_unique<TPeerProcess>(argv);
        // "listening on 127.0.0.1:PORT control CPORT"
        const std::string line = FProcess->ReadLine();
        const size_t colon = line.find(':');
        const size_t control = line.find(" control ");
        if (line.rfind("listening on", 0) == 0 && colon != std::string::npos &&
            control != std::string::npos) {
            FPort = std::atoi(line.c_str() + colon + 1);
            FControlPort = std::atoi(line.c_str() + control + 9);
        }
    }
    int Port() const { return FPort; }
    bool Started() const { return FPort > 0; }
    // Sends one control line ("down trickle", "down pass", "down stall", "up noread",
    // "gap 0.2"); true once the peer has taken it.
    bool Control(const std::string& line) const {
        const int fd = ConnectLoopback(FControlPort);
        if (fd < 0)
            return false;
        const std::string text = line + "\n";
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        char answer[8] = {};
        ok =
            ok && PollFd(fd, POLLIN, 10000) && ::read(fd, answer, 3) == 3 && std::string(answer, 3) == "ok\n";
        ::close(fd);
        return ok;
    }
    // The peer's next event line ("accepted 1", "client-closed 1", "closed 1"), or ""
    // after timeoutMs.
    std::string NextEvent(int timeoutMs) { return FProcess->ReadLine(timeoutMs); }

private:
    std::unique_ptr<TPeerProcess> FProcess;
    int FPort = 0;
    int FControlPort = 0;
};

} // namespace tessaly::testutil
