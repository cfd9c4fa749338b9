// An encrypted MARS session under ThreadSanitizer: two command threads, each with a
// request of its own in flight on the same TLS session, take turns as the module's
// request lock has them do; whichever thread reads takes the other session's records
// off the transport too, so the TLS session is used from both threads.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "tds/Tds7Protocol.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

class TThreadContext : public TTDS7CommandContext {
public:
    explicit TThreadContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    static std::unique_ptr<TThreadContext> New(TTDSProtocol* protocol) {
        return Create<TThreadContext>(protocol);
    }
    // Rows of one batch, counted, `turn` held for the send and for every 200 rows.
    int Count(const std::string& sql, std::mutex& turn) {
        {
            std::lock_guard<std::mutex> hold(turn);
            SetCommandText(sql);
            WriteExecute(false);
        }
        TTDSCellValues cells(FieldInfos().size());
        int rows = 0;
        bool more = true;
        while (more) {
            std::lock_guard<std::mutex> hold(turn);
            for (int i = 0; i < 200 && (more = FetchRow(cells, false)); ++i)
                ++rows;
            if (!more)
                SkipReply();
        }
        return rows;
    }
};

TEST(Tds7TlsThreads, TwoCommandThreadsShareAnEncryptedMarsSession) {
    const std::string& pki = TlsTestPkiDir();
    ASSERT_FALSE(pki.empty());
    TTdsTestServer server({"--tls-cert", pki + "/leaf-rsa.pem", "--tls-key", pki + "/leaf-rsa.key"});
    auto protocol = TTDS7Protocol::New();
    protocol->CreateVio("127.0.0.1", server.Port());
    protocol->SetTimeout(20);
    TTDSConnectionSettings settings;
    settings.UserName = server.User();
    settings.Password = server.Password();
    settings.ServerName = "localhost";
    settings.ServerCertificate = pki + "/ca.pem";
    settings.MultipleActiveResultSets = true;
    protocol->Connect(
        settings, true,
        [](int32_t code, const std::string& msg, TObject*) {
            throw SocketException::CreateWithCode(msg, code);
        },
        [](const TTDSServerErrorContextArray& errors, TObject*) {
            throw Exception(errors.empty() ? "server error" : errors.front().MsgText);
        },
        nullptr);
    ASSERT_TRUE(protocol->IsMARS());
    ASSERT_EQ(protocol->SecuritySession(), ssSSL);
    auto a = TThreadContext::New(protocol.get());
    auto b = TThreadContext::New(protocol.get());
    int rowsA = 0, rowsB = 0;
    std::string errorA, errorB;
    std::mutex turn;
    const auto run = [&turn](TThreadContext& context, int& rows, std::string& error) {
        try {
            for (int i = 0; i < 5; ++i)
                rows += context.Count("SELECT value FROM generate_series(1, 2000)", turn);
        } catch (const Exception& e) {
            error = e.Message();
        }
    };
    std::thread ta(run, std::ref(*a), std::ref(rowsA), std::ref(errorA));
    std::thread tb(run, std::ref(*b), std::ref(rowsB), std::ref(errorB));
    ta.join();
    tb.join();
    EXPECT_EQ(errorA, "");
    EXPECT_EQ(errorB, "");
    EXPECT_EQ(rowsA, 10000);
    EXPECT_EQ(rowsB, 10000);
    a.reset();
    b.reset();
    protocol->Disconnect();
}

} // namespace
} // namespace tessaly
