// The HTTP client's connection against a real server: requests written by the
// request object and replies read by the response, one after another on one
// connection; closing once; refusals of what it cannot build; pooled connections
// kept only when the reply left them at the start of the next message.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <netinet/tcp.h>

#include "runtime/RtlAssert.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

// The server is ended when the test is done with it (not by its own time limit, which
// a slow test on a loaded machine could outlast, nor waited for at the end).
class TServer {
public:
    TServer()
        : FProcess({"/usr/bin/python3",
                    (std::filesystem::path(__FILE__).parent_path() / "peers" / "http_server.py").string()}) {
        Port = std::atoi(FProcess.ReadLine().c_str());
    }
    int32_t Port = 0;

private:
    testutil::TPeerProcess FProcess;
};

std::string Exchange(THxSecureConnection* c, const std::string& url, THxRequestMethod method = rmGET,
                     const std::string& body = {}, bool* reusable = nullptr) {
    TQvHttpWebRequest request(url);
    request.SetMethod(method);
    if (!body.empty()) {
        request.WriteBuffer(TBytes(body.begin(), body.end()));
        request.SetContentLength(static_cast<int64_t>(body.size()));
    }
    request.ParseAddress();
    request.CheckRequest();
    request.AttachConnection(c);
    request.SendRequest();
    THxHttpWebResponse response;
    response.AttachConnection(c);
    response.RetrieveHeaders();
    const std::string text = response.ReadAsString();
    if (reusable)
        *reusable = response.ConnectionReusable();
    // Destroying the request drops its reference only; Disconnect would close.
    return text;
}

TEST(HxHttpConnection, SequentialRequestsShareOneConnection) {
    TServer server;
    ASSERT_GT(server.Port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port);
    TQvSecureConnectionParameters p;
    p.Hostname = "127.0.0.1";
    p.Port = server.Port;
    p.Timeout = 10;
    auto* c = new THxSecureConnection();
    c->Init(p);
    EXPECT_FALSE(c->IsValid());
    c->Connect();
    EXPECT_TRUE(c->IsValid());
    bool reusable = false;
    EXPECT_EQ(Exchange(c, base + "/a b"), "1 1 GET /a%20b ");
    EXPECT_EQ(Exchange(c, base + "/p", rmPOST, "x=1", &reusable), "1 2 POST /p x=1");
    EXPECT_TRUE(reusable);
    EXPECT_EQ(Exchange(c, base + "/close", rmGET, {}, &reusable), "1 3 GET /close ");
    EXPECT_FALSE(reusable);
    c->Release();
    c->Release();
    EXPECT_FALSE(c->IsValid());
    EXPECT_FALSE(c->GetConnected());
    TQvWebHandler::Release(c);

    // Abort from the request closes the connection it is sent on; Disconnect ends it.
    auto* a = new THxSecureConnection();
    a->Init(p);
    a->Connect();
    {
        TQvHttpWebRequest request(base + "/x");
        request.AttachConnection(a);
        EXPECT_EQ(a->RefCount(), 2);
        request.Abort();
        EXPECT_TRUE(request.Aborted());
        EXPECT_FALSE(a->GetConnected());
        EXPECT_FALSE(request.GetIsSecure());
        request.Disconnect();
        EXPECT_EQ(a->RefCount(), 1);
    }
    TQvWebHandler::Release(a);

    auto* d = new THxSecureConnection();
    d->Init(p);
    d->Connect();
    EXPECT_EQ(Exchange(d, base + "/quit"), "3 1 GET /quit ");
    d->Disconnect();
    d->Release();
    EXPECT_FALSE(d->IsValid());
    TQvWebHandler::Release(d);
}

// One request as the sender makes it over a pooled connection; the response hands
// the connection back when it goes.
std::string Fetch(const TQvSecureConnectionParameters& p, const std::string& url, bool readBody = true) {
    THxSecureConnection* c = THxConnectionPoolManager::GetConnection(p);
    c->AddRef();
    std::string text;
    try {
        if (!c->Valid())
            c->Connect();
        TQvHttpWebRequest request(url);
        request.ParseAddress();
        request.CheckRequest();
        request.AttachConnection(c);
        request.SendRequest();
        THxHttpWebResponse response;
        response.AttachConnection(c);
        response.RetrieveHeaders();
        text = readBody ? response.ReadAsString() : response.StatusDescription();
    } catch (...) {
        c->Release();
        TQvWebHandler::Release(c);
        throw;
    }
    TQvWebHandler::Release(c);
    return text;
}

std::string ConnectionNo(const std::string& reply) {
    return reply.substr(0, reply.find(' '));
}

TEST(HxHttpConnection, PooledConnectionsAreKeptOnlyAtAMessageBoundary) {
    TServer server;
    ASSERT_GT(server.Port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port);
    TQvSecureConnectionParameters p;
    p.Hostname = "127.0.0.1";
    p.Port = server.Port;
    p.Timeout = 10;
    p.ConnectionGroupName = "boundary";
    // Whether the next request may travel on the connection the reply came on. The
    // server keeps every connection open but the one of "/toend".
    const struct {
        const char* path;
        bool body;
        bool reused;
    } cases[] = {
        {"/n", true, true},      {"/chunked", true, true}, {"/long", false, true},  {"/extra", true, false},
        {"/toend", true, false}, {"/http10", true, false}, {"/close", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        const std::string reply = Fetch(p, base + k.path, k.body);
        const std::string before = ConnectionNo(Fetch(p, base + "/n"));
        const std::string after = ConnectionNo(Fetch(p, base + "/n"));
        EXPECT_EQ(before, after);
        if (k.body) {
            EXPECT_NE(reply.find(k.path), std::string::npos) << reply;
            EXPECT_EQ(ConnectionNo(reply) == before, k.reused) << reply << " then " << before;
        }
    }
    // The unread body was drained, so its connection served the next request.
    const std::string first = ConnectionNo(Fetch(p, base + "/n"));
    Fetch(p, base + "/long", false);
    EXPECT_EQ(ConnectionNo(Fetch(p, base + "/n")), first);
    Fetch(p, base + "/quit");
    THxConnectionPoolManager::Clear();
}

TEST(HxHttpConnection, BackgroundReceivingStreamAndSocketInformation) {
    std::string got;
    testutil::TScriptedServer server([&](int fd) {
        testutil::SendAll(fd, "hello");
        got = testutil::RecvExact(fd, 4);
    });
    TQvSecureConnectionParameters p;
    p.Hostname = "127.0.0.1";
    p.Port = server.Port();
    p.Timeout = 5;
    auto* c = new THxSecureConnection();
    c->Init(p);
    c->Connect();
    EXPECT_EQ(c->GetLocalAddress(), "127.0.0.1");
    EXPECT_GT(c->GetLocalPort(), 0);
    EXPECT_EQ(c->GetRemotePort(), server.Port());
    c->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, 1);
    EXPECT_EQ(dynamic_cast<TQvVioTcp*>(c->Vio())->GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);

    // The handler runs on the transport's receive thread once data waits.
    TEvent arrived;
    c->SetOnAsyncReceive([&](TObject*) { arrived.SetEvent(); });
    EXPECT_EQ(arrived.WaitFor(10000), wrSignaled);
    c->SetOnAsyncReceive({});
    EXPECT_FALSE(c->GetOnAsyncReceive());

    THxSecureConnectionStream stream(c);
    char buf[16] = {};
    int32_t n = 0;
    while (n < 5) {
        const int32_t r = stream.Read(buf + n, 5 - n);
        if (r <= 0)
            break;
        n += r;
    }
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hello");
    EXPECT_EQ(stream.Write("ping", 4), 4);
    EXPECT_EQ(stream.Seek(int64_t(100), soBeginning), 0);
    EXPECT_EQ(stream.Size(), 0);
    server.Join();
    EXPECT_EQ(got, "ping");

    int closed = 0;
    c->SetOnClose([&](TObject*) { ++closed; });
    c->Release();
    c->Release();
    EXPECT_EQ(closed, 1);
    TQvWebHandler::Release(c);
    EXPECT_THROW(THxSecureConnectionStream(nullptr), EAssertionFailed);
}

TEST(HxHttpConnection, RefusesWhatItCannotBuild) {
    const auto expect = [](const std::function<void()>& f, const char* text) {
        try {
            f();
            ADD_FAILURE() << text;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    auto* c = new THxSecureConnection();
    TQvSecureConnectionParameters qv;
    qv.IsSecure = true;
    expect([&] { c->Init(qv); }, "Secure connection is not available");
    THxSecureConnectionParameters hx;
    hx.IsSecure = true;
    expect([&] { c->Init(hx); }, "Secure connection is not available");
    // The supplied transport is refused and freed (ASan reports it otherwise).
    expect([&] { c->InitWithTransport(qv, std::make_unique<TQvVioTcp>()); },
           "Secure connection is not available");
    expect([&] { c->InitWithTransport(qv, nullptr); }, "Invalid input arguments");
    TQvSecureConnectionParameters plain;
    plain.Hostname = "127.0.0.1";
    c->Init(plain);
    expect([&] { c->Init(plain); }, "Secure connection is already created");
    // Writing on a connection that was never opened raises instead of writing nothing.
    uint8_t b[1] = {0};
    EXPECT_THROW(c->Write(b, 0, 1), SocketException);
    TQvWebHandler::Release(c);

    TQvSecureConnectionParameters dead;
    dead.Hostname = "127.0.0.1";
    dead.Port = 1;
    dead.Timeout = 5;
    auto* d = new THxSecureConnection();
    d->Init(dead);
    EXPECT_THROW(d->Connect(), SocketException);
    EXPECT_FALSE(d->IsValid());
    TQvWebHandler::Release(d);
}

} // namespace
} // namespace tessaly
