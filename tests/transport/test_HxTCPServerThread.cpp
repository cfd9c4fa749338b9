/*
 * Runs a real THxTCPServerThread against clients on the loopback address and checks when it
 * accepts, when it stops and which handlers are called. A TRecorder supplies handlers that count
 * calls and keep accepted connections and error texts. The constructor already binds and listens,
 * so a test reads the port first, then calls StartAccepting, connects its clients, and waits for
 * the thread or destroys the server. The last constructor argument limits the accepted
 * connections, and 0 sets no limit. The recorder is declared before its server because the
 * handlers point to it and must not outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "SocketTestUtil.h"
#include "transport/HxTCPServerThread.h"

namespace tessaly {
namespace {

using namespace testutil;

// Counts of every handler and what they received, shared with the server thread.
struct TRecorder {
    std::mutex Lock;
    int BeforeBind = 0;
    int Start = 0;
    int Stop = 0;
    int Checks = 0;
    std::vector<std::unique_ptr<TQvVioTcp>> Accepted;
    std::vector<std::string> Errors;
    TEvent Checked{false, false}; // set at each question

    // The handlers capture this recorder by pointer. With withAccept false, OnAfterAccept stays
    // empty, which gives a server whose connections nobody takes.
    THxTCPServerThreadEvents Events(bool withAccept = true) {
        THxTCPServerThreadEvents e;
        e.OnBeforeBind = [this](TObject*) { Count(BeforeBind); };
        e.OnStart = [this](TObject*) { Count(Start); };
        e.OnStop = [this](TObject*) { Count(Stop); };
        if (withAccept)
            e.OnAfterAccept = [this](TObject*, std::unique_ptr<TQvVioTcp> vio) {
                std::lock_guard<std::mutex> guard(Lock);
                Accepted.push_back(std::move(vio));
            };
        e.OnCheckIfStopListen = [this](TObject*, bool&) {
            // The count goes up before the event is set, so a test woken by Checked finds the
            // question already counted. Count has released Lock by then.
            Count(Checks);
            Checked.SetEvent();
        };
        e.OnError = [this](TObject*, const Exception& ex) {
            std::lock_guard<std::mutex> guard(Lock);
            Errors.push_back(ex.what());
        };
        return e;
    }
    void Count(int& counter) {
        std::lock_guard<std::mutex> guard(Lock);
        ++counter;
    }
    // Takes a reference so that the value is read under the lock; passed by value, it would be
    // read before the lock is taken. Lock is not recursive, so a caller must not hold it already.
    int Get(const int& counter) {
        std::lock_guard<std::mutex> guard(Lock);
        return counter;
    }
};

TEST(HxTCPServerThread, AcceptsExactlyMaxConnectionsThenStops) {
    TRecorder rec;
    THxTCPServerThread server(rec.Events(), "", 0, ivIPv4, 30, true, 3, 2);
    // An empty bind address listens on the loopback address only.
    EXPECT_EQ(server.Vio()->GetLocalAddress(), "127.0.0.1");
    // Port 0 lets the system pick a free port, so the clients need the real number from the bound
    // socket.
    const int port = server.Vio()->GetLocalPort();
    server.StartAccepting();
    const int a = ConnectLoopback(port);
    const int b = ConnectLoopback(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // After this wait the thread has ended, which is why rec.Accepted can be read below without
    // the lock.
    ASSERT_TRUE(server.WaitFor(10000));
    EXPECT_TRUE(server.Stopped());
    EXPECT_EQ(server.FatalException(), nullptr);
    EXPECT_EQ(server.AcceptedCount(), 2);
    EXPECT_EQ(rec.Get(rec.Start), 1);
    EXPECT_EQ(rec.Get(rec.Stop), 1);
    // The limit is checked before asking the handler: only before each of two waits.
    EXPECT_EQ(rec.Get(rec.Checks), 2);
    EXPECT_EQ(ConnectLoopback(port), -1); // the listener is closed
    ASSERT_EQ(rec.Accepted.size(), 2u);
    // Accepted connections carry data and inherit keep-alive.
    EXPECT_EQ(rec.Accepted[0]->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
    SendAll(a, "hi");
    uint8_t buf[2] = {};
    rec.Accepted[0]->SetReceiveTimeout(5);
    EXPECT_EQ(rec.Accepted[0]->Read(buf, 0, 2), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
    ::close(a);
    ::close(b);
}

TEST(HxTCPServerThread, NeverStartedAcceptsNothingAndIsDestroyedInBoundedTime) {
    TRecorder rec;
    const auto begin = std::chrono::steady_clock::now();
    int client = -1;
    {
        THxTCPServerThread server(rec.Events(), "127.0.0.1", 0, ivIPv4, 30, false, 3, 0);
        client = ConnectLoopback(server.Vio()->GetLocalPort()); // waits in the backlog
        ASSERT_GE(client, 0);
        EXPECT_FALSE(rec.Checked.WaitFor(50) == wrSignaled);
        EXPECT_FALSE(server.Stopped());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // OnBeforeBind runs as part of the constructor, so it counts 1 here, while a thread that was
    // not started reaches neither OnStart nor OnStop.
    EXPECT_EQ(rec.Get(rec.BeforeBind), 1);
    EXPECT_EQ(rec.Get(rec.Start), 0);
    EXPECT_EQ(rec.Get(rec.Checks), 0);
    EXPECT_EQ(rec.Get(rec.Stop), 0);
    EXPECT_TRUE(rec.Accepted.empty());
    ::close(client);
}

TEST(HxTCPServerThread, DestroyingAWaitingThreadEnds) {
    TRecorder rec;
    const auto begin = std::chrono::steady_clock::now();
    {
        THxTCPServerThread server(rec.Events(), "", 0, ivIPv4, 30, false, 3, 0);
        server.StartAccepting();
        ASSERT_EQ(rec.Checked.WaitFor(5000), wrSignaled); // it is in, or about to enter, the wait
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // The destructor waits for the thread, so OnStop has been counted by now; a server that was
    // not started gives 0 instead.
    EXPECT_EQ(rec.Get(rec.Stop), 1);
}

TEST(HxTCPServerThread, TerminateThenCloseEndsAWaitingThread) {
    TRecorder rec;
    THxTCPServerThread server(rec.Events(), "", 0, ivIPv4, 30, false, 3, 0);
    server.StartAccepting();
    ASSERT_EQ(rec.Checked.WaitFor(5000), wrSignaled);
    // The request to end comes before the close, so a thread whose wait is broken by Close can
    // take it as a stop and not as a failure; FatalException must stay null.
    server.Terminate();
    server.Vio()->Close();
    ASSERT_TRUE(server.WaitFor(5000));
    EXPECT_TRUE(server.Stopped());
    EXPECT_EQ(server.FatalException(), nullptr);
    EXPECT_EQ(server.AcceptedCount(), 0);
    EXPECT_EQ(rec.Get(rec.Stop), 1);
}

TEST(HxTCPServerThread, HandlerFailuresGoToOnErrorAndAFailingOnErrorEndsTheThread) {
    // Both rounds throw for each connection they are given. With the recording OnError the thread
    // carries on to its limit of 2; with an OnError that throws too, it ends after one connection
    // and the second exception becomes FatalException.
    for (const bool failingOnError : {false, true}) {
        TRecorder rec;
        THxTCPServerThreadEvents events = rec.Events();
        events.OnAfterAccept = [](TObject*, std::unique_ptr<TQvVioTcp>) { throw Exception("not wanted"); };
        if (failingOnError)
            events.OnError = [](TObject*, const Exception& e) {
                throw Exception(std::string("again: ") + e.what());
            };
        THxTCPServerThread server(events, "", 0, ivIPv4, 30, false, 3, 2);
        const int port = server.Vio()->GetLocalPort();
        server.StartAccepting();
        const int a = ConnectLoopback(port);
        // In the failing round the listener closes after the first connection, so the result of a
        // second connect would depend on timing; none is made and -1 stands for that.
        const int b = failingOnError ? -1 : ConnectLoopback(port);
        ASSERT_TRUE(server.WaitFor(10000));
        EXPECT_TRUE(server.Stopped());
        EXPECT_EQ(rec.Get(rec.Stop), 1);
        if (failingOnError) {
            // A connection counts as accepted even though its handler threw.
            EXPECT_EQ(server.AcceptedCount(), 1);
            ASSERT_NE(server.FatalException(), nullptr);
            EXPECT_STREQ(server.FatalException()->what(), "again: not wanted");
        } else {
            EXPECT_EQ(server.AcceptedCount(), 2);
            EXPECT_EQ(server.FatalException(), nullptr);
            std::lock_guard<std::mutex> guard(rec.Lock);
            EXPECT_EQ(rec.Errors, (std::vector<std::string>{"not wanted", "not wanted"}));
        }
        ::close(a);
        if (b >= 0)
            ::close(b);
    }
}

TEST(HxTCPServerThread, StopAnswerAndBindFailures) {
    TRecorder rec;
    THxTCPServerThreadEvents events = rec.Events();
    events.OnCheckIfStopListen = [&rec](TObject*, bool& needStop) {
        rec.Count(rec.Checks);
        // The first question counts 1, and 1 >= 2 is false, so the thread waits and accepts a
        // client. The second counts 2 and stops it. The limit is 0, so this answer is what ends
        // the thread.
        needStop = rec.Get(rec.Checks) >= 2; // stop after the first wait ends
    };
    THxTCPServerThread server(events, "", 0, ivIPv4, 30, false, 3, 0);
    const int port = server.Vio()->GetLocalPort();
    server.StartAccepting();
    const int a = ConnectLoopback(port);
    ASSERT_TRUE(server.WaitFor(10000));
    EXPECT_EQ(server.AcceptedCount(), 1);
    EXPECT_EQ(rec.Get(rec.Checks), 2);
    ::close(a);

    // The port is taken: the constructor raises on the caller's thread.
    TLoopbackListener taken;
    TRecorder rec2;
    EXPECT_THROW(THxTCPServerThread(rec2.Events(), "127.0.0.1", taken.Port(), ivIPv4, 30, false, 3, 0),
                 SocketException);
    // OnBeforeBind had run before the bind failed. The check must precede the next server, which
    // shares rec2 and raises the count again.
    EXPECT_EQ(rec2.Get(rec2.BeforeBind), 1);
    // Every address only when asked for by name.
    THxTCPServerThread all(rec2.Events(), "0.0.0.0", 0, ivIPv4, 30, false, 3, 0);
    EXPECT_EQ(all.Vio()->GetLocalAddress(), "0.0.0.0");
}

// Independent clients: Python sockets see each connection accepted and closed at
// once when nobody takes it; socat reads what the accept handler sends.
TEST(HxTCPServerThread, PythonAndSocatClients) {
    {
        TRecorder rec;
        THxTCPServerThread server(rec.Events(false), "", 0, ivIPv4, 30, false, 3, 0);
        server.StartAccepting();
        const std::string script =
            "import socket, sys\n"
            "for i in range(3):\n"
            "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)\n"
            "    print('closed' if s.recv(16) == b'' else 'data')\n"
            "    s.close()\n";
        TPeerProcess py({"/usr/bin/python3", "-c", script, std::to_string(server.Vio()->GetLocalPort())});
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(py.ReadLine(), "closed") << i;
        EXPECT_EQ(py.Wait(5000), 0);
        EXPECT_EQ(server.AcceptedCount(), 3);
    }
    const std::string socat = FindProgram("socat");
    if (socat.empty())
        GTEST_SKIP() << "socat is not installed (Debian package socat; scripts/deps.sh installs it)";
    THxTCPServerThreadEvents events;
    events.OnAfterAccept = [](TObject*, std::unique_ptr<TQvVioTcp> vio) {
        const std::string hello = "hello from the server thread\n";
        vio->Write(reinterpret_cast<const uint8_t*>(hello.data()), 0, static_cast<int32_t>(hello.size()));
        // The close gives socat the end of its input, so it can exit with status 0.
        vio->Close();
    };
    // With a limit of 1 the thread ends by itself after socat's connection, which the wait below
    // relies on.
    THxTCPServerThread server(events, "", 0, ivIPv4, 30, true, 3, 1);
    server.StartAccepting();
    // The option -u copies one way, from the socket to the output, and -T5 ends socat after five
    // idle seconds.
    TPeerProcess peer(
        {socat, "-u", "-T5", "TCP:127.0.0.1:" + std::to_string(server.Vio()->GetLocalPort()), "STDOUT"});
    EXPECT_EQ(peer.ReadLine(), "hello from the server thread");
    EXPECT_EQ(peer.Wait(5000), 0);
    ASSERT_TRUE(server.WaitFor(5000));
    EXPECT_EQ(server.AcceptedCount(), 1);
}

} // namespace
} // namespace tessaly
