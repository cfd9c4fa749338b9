// An encrypted MARS session under ThreadSanitizer: the multiplexer's reader takes TLS
// records off the transport while two command threads send their requests through the
// same TLS session, each in a MARS session of its own.

#include <gtest/gtest.h>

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
    // Rows of one batch, counted.
    int Count(const std::string& sql) {
        SetCommandText(sql);
        WriteExecute(false);
        TTDSCellValues cells(FieldInfos().size());
        int rows = 0;
        while (FetchRow(cells, false))
            ++rows;
        SkipReply();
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
    const auto run = [](TThreadContext& context, int& rows, std::string& error) {
        try {
            for (int i = 0; i < 5; ++i)
                rows += context.Count("SELECT value FROM generate_series(1, 2000)");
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
