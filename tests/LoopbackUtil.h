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

// A loopback port nobody listens on right now (the system's choice for a bind to 0).
inline int LoopbackFreePort() {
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
