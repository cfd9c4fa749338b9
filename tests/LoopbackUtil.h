#pragma once
// Loopback sockets for tests and their peers, free of the project's libraries and of
// the test framework, so any test program (and a header that starts a peer) can use them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace tessaly::testutil {

// A client socket connected to 127.0.0.1:port, or -1 when nothing accepts there. Not
// inherited by the peers a test starts.
inline int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback port nobody listens on right now, for a peer to be started on: taken at
// random below the system's range of ephemeral ports and found free by a bind. A port a
// bind to 0 picked is one that every other bind to 0 on the machine may be handed once
// it is closed (the listeners of the test programs and peers running beside), and a
// peer that starts slowly loses it so now and then (a list server once found its port
// taken); below that range only another such choice can meet it. The system's choice
// for a bind to 0 where that range leaves no room below it.
inline int LoopbackFreePort() {
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low))
        low = 32768;
    constexpr int floor = 10000;
    if (low > floor + 1000) {
        std::random_device seed;
        std::mt19937 gen(seed());
        std::uniform_int_distribution<int> pick(floor, low - 1);
        for (int attempt = 0; attempt < 64; ++attempt) {
            const int port = pick(gen);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (free)
                return port;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Called in a child between fork and exec: the peer is killed when the test program
// ends, a crash or a kill included, so a red run leaves no server behind to hold ports
// or answer the next run. `parent` is the program's id from before the fork; a program
// gone before the request took effect ends the child at once. (The signal follows the
// forking thread: peers are started by the threads that keep them.)
inline void DieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
}

// The same for a peer started through popen's shell: the shell is replaced by setpriv,
// which asks for the signal and then runs the command.
inline std::string DieWithParentCommand(const std::string& command) {
    return "exec /usr/bin/setpriv --pdeathsig KILL -- " + command;
}

} // namespace tessaly::testutil
