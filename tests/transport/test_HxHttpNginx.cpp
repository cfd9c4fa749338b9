// The HTTP client's pooled connections against nginx: the server counts the requests
// each connection carried ($connection_requests), so reuse is seen from the other
// side. nginx runs in the foreground from a config of the test's own (127.0.0.1, a
// free port, its pid, log and temporary paths in a scratch folder).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <utility>

#include "transport/HxHttpConnection.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

constexpr size_t BigSize = 64u << 20;

uint8_t BigByte(size_t i) {
    return static_cast<uint8_t>((i * 7) ^ (i >> 16));
}

class TNginx : public TNginxPeer {
public:
    TNginx() {
        if (Binary.empty())
            return;
        Port = FreePort();
        std::filesystem::create_directories(Dir() + "/www/files");
        {
            std::vector<uint8_t> big(BigSize);
            for (size_t i = 0; i < big.size(); ++i)
                big[i] = BigByte(i);
            std::ofstream(Dir() + "/www/files/big.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
        }
        const std::string answer = " return 200 \"$connection $connection_requests\"; }\n";
        // A password holding "@" and "%", which a URL can only carry escaped (nginx's
        // user file ends a password at a ":").
        std::filesystem::create_directories(Dir() + "/www/auth");
        std::ofstream(Dir() + "/www/auth/who.txt") << "in\n";
        std::ofstream(Dir() + "/users") << "alice:{PLAIN}" << AuthPassword << "\n";
        Ready = Start("  keepalive_requests 100;\n",
                      "    listen 127.0.0.1:" + std::to_string(Port) + ";\n" + "    location = /count {" +
                          answer + "    location = /limited { keepalive_requests 3;" + answer +
                          "    location = /close { keepalive_timeout 0;" + answer +
                          "    location /auth/ { auth_basic \"t\"; auth_basic_user_file " + Dir() +
                          "/users; add_header X-User $remote_user always; }\n" +
                          "    location = /authorization { return 200 \"$http_authorization\"; }\n",
                      {Port}, 60000);
    }

    static constexpr const char* AuthPassword = "s3cr@t%y";
    int Port = 0;
    bool Ready = false;
};

struct TReply {
    int32_t Status = 0;
    std::string Connection; // the reply's Connection header
    TBytes Body;
    std::string Text() const { return std::string(Body.begin(), Body.end()); }
};

// One GET as the sender makes it over a pooled connection.
TReply Get(const TQvSecureConnectionParameters& p, const std::string& path) {
    THxSecureConnection* c = THxConnectionPoolManager::GetConnection(p);
    c->AddRef();
    TReply reply;
    try {
        if (!c->Valid())
            c->Connect();
        TQvHttpWebRequest request("http://127.0.0.1:" + std::to_string(p.Port) + path);
        request.ParseAddress();
        request.CheckRequest();
        request.AttachConnection(c);
        request.SendRequest();
        THxHttpWebResponse response;
        response.AttachConnection(c);
        response.RetrieveHeaders();
        reply.Status = response.NumericStatusCode();
        response.Headers()->TryGetValue("Connection", reply.Connection);
        response.ReadAsBytes(reply.Body);
    } catch (...) {
        c->Release();
        TQvWebHandler::Release(c);
        throw;
    }
    TQvWebHandler::Release(c);
    return reply;
}

// "<connection> <requests on it>" as nginx numbers them.
std::pair<int, int> Counted(const TReply& r) {
    int connection = 0, requests = 0;
    std::sscanf(r.Text().c_str(), "%d %d", &connection, &requests);
    return {connection, requests};
}

class HxHttpNginx : public testing::Test {
protected:
    static void SetUpTestSuite() { FServer = new TNginx(); }
    static void TearDownTestSuite() {
        delete FServer;
        FServer = nullptr;
    }
    void SetUp() override {
        if (FServer->Binary.empty())
            GTEST_SKIP()
                << "nginx is not installed (Debian package nginx-light; scripts/deps.sh installs it)";
        ASSERT_TRUE(FServer->Ready) << FServer->Log();
    }
    TQvSecureConnectionParameters Params() const {
        TQvSecureConnectionParameters p;
        p.Hostname = "127.0.0.1";
        p.Port = FServer->Port;
        p.Timeout = 20;
        p.ConnectionGroupName = testing::UnitTest::GetInstance()->current_test_info()->name();
        return p;
    }
    static TNginx* FServer;
};

TNginx* HxHttpNginx::FServer = nullptr;

TEST_F(HxHttpNginx, SequentialRequestsReuseOnePooledConnection) {
    const auto p = Params();
    const auto first = Counted(Get(p, "/count"));
    EXPECT_EQ(first.second, 1);
    for (int i = 2; i <= 4; ++i)
        EXPECT_EQ(Counted(Get(p, "/count")), std::make_pair(first.first, i));

    // A 404 page has its length: the connection goes on.
    const TReply missing = Get(p, "/files/missing");
    EXPECT_EQ(missing.Status, 404);
    EXPECT_NE(missing.Text().find("404 Not Found"), std::string::npos);
    EXPECT_EQ(Counted(Get(p, "/count")), std::make_pair(first.first, 6));

    // 64 MiB by Content-Length, read whole, and the connection after it reused.
    const TReply big = Get(p, "/files/big.bin");
    EXPECT_EQ(big.Status, 200);
    ASSERT_EQ(big.Body.size(), BigSize);
    size_t wrong = 0;
    for (size_t i = 0; i < BigSize; ++i)
        wrong += big.Body[i] != BigByte(i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(Counted(Get(p, "/count")), std::make_pair(first.first, 8));
    THxConnectionPoolManager::Instance()->FindPool(p)->Clear();
}

// Percent-escapes in the URL's user information are decoded before they are sent:
// nginx takes "alice:s3cr%40t%25y@" for the password "s3cr@t%y", and a password short
// of its end is refused. With an escaped ":" as well, the Authorization header nginx
// sees is the one curl sends for the same URL.
TEST_F(HxHttpNginx, EscapesInTheUserInformationAreDecoded) {
    const std::string host = "@127.0.0.1:" + std::to_string(FServer->Port);
    TQvHttpWebRequest request("http://alice:s3cr%40t%25y" + host + "/auth/who.txt");
    std::unique_ptr<THxHttpWebResponse> response;
    ASSERT_NO_THROW(response = request.GetResponse());
    EXPECT_EQ(response->NumericStatusCode(), 200);
    std::string user;
    response->Headers()->TryGetValue("X-User", user);
    EXPECT_EQ(user, "alice");
    response.reset();
    TQvHttpWebRequest refused("http://alice:s3cr%40t" + host + "/auth/who.txt");
    EXPECT_THROW(refused.GetResponse(), HttpException);
    EXPECT_EQ(refused.LastStatusCode(), 401);

    const std::string url = "http://alice:s3cr%40t%3Ax%25y" + host + "/authorization";
    TQvHttpWebRequest echoed(url);
    const std::string ours = echoed.GetResponse()->ReadAsString();
    // base64("alice:s3cr@t:x%y")
    EXPECT_EQ(ours, "Basic YWxpY2U6czNjckB0OngleQ==");
    FILE* p = ::popen(("curl -s -m 20 '" + url + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    if (std::fgets(line, sizeof line, p) == nullptr)
        line[0] = 0;
    ::pclose(p);
    EXPECT_EQ(ours, std::string(line));
}

TEST_F(HxHttpNginx, AConnectionCloseReplyIsNeverReused) {
    const auto p = Params();
    const auto before = Counted(Get(p, "/count"));
    const TReply closing = Get(p, "/close");
    EXPECT_EQ(closing.Connection, "close");
    EXPECT_EQ(Counted(closing), std::make_pair(before.first, 2));
    const auto after = Counted(Get(p, "/count"));
    EXPECT_NE(after.first, before.first);
    EXPECT_EQ(after.second, 1);

    // keepalive_requests 3: the third reply says close, and the fourth request goes
    // out on a new connection instead of one the server has shut.
    auto limited = Params();
    limited.ConnectionGroupName += "-limited";
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < 7; ++i)
        seen.push_back(Counted(Get(limited, "/limited")));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, static_cast<int>(i % 3) + 1) << i;
        EXPECT_EQ(seen[i].first, seen[i - i % 3].first) << i;
        if (i % 3 == 0 && i > 0) {
            EXPECT_NE(seen[i].first, seen[i - 1].first) << i;
        }
    }
    THxConnectionPoolManager::Clear();
}

} // namespace
} // namespace tessaly
