#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SocketTestUtil.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"
#include "transport/HxTCPConnection.h"

namespace tessaly {
namespace {

using namespace testutil;

std::unique_ptr<TQvVioTcp> ConnectedVio(int port) {
    auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", port, ivIPv4);
    vio->SetReceiveTimeout(5);
    vio->Connect();
    return vio;
}

TEST(HxTCPConnection, WrappedTransportFiresOwnCloseThenThePreviousHandler) {
    TLoopbackListener listener;
    auto vio = ConnectedVio(listener.Port());
    std::vector<std::string> calls;
    vio->SetOnClose(
        [&calls, v = vio.get()](TObject* sender) { calls.push_back(sender == v ? "prev(vio)" : "prev(?)"); });
    THxTCPConnection conn(vio.get(), false);
    EXPECT_FALSE(conn.OwnsVio());
    EXPECT_EQ(conn.GetVio(), vio.get());
    conn.SetOnClose([&calls, &conn](TObject* sender) {
        calls.push_back(sender == &conn ? "own(conn)" : "own(?)");
        throw Exception("raised by the handler");
    });
    EXPECT_FALSE(conn.IsClosed());
    conn.Close(); // the transport swallows the handler's exception
    EXPECT_TRUE(conn.IsClosed());
    EXPECT_EQ(calls, (std::vector<std::string>{"own(conn)", "prev(vio)"}));
    vio->Close(); // fires once per closing
    EXPECT_EQ(calls.size(), 2u);
}

TEST(HxTCPConnection, MissingTransportRaisesInvalidInputArguments) {
    try {
        THxTCPConnection conn(nullptr, false);
        FAIL();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
        EXPECT_STREQ(e.what(), "Invalid input arguments");
    }
}

// Run under AddressSanitizer: a freed connection must not be reached by a later
// close of the transport it wrapped, neither through the transport's handler nor
// through a copy of it that another handler kept.
TEST(HxTCPConnection, FreedWrapperIsNotReachedByALaterClose) {
    TLoopbackListener listener;
    for (const bool chained : {false, true}) {
        auto vio = ConnectedVio(listener.Port());
        int prevCalls = 0;
        int ownCalls = 0;
        vio->SetOnClose([&prevCalls](TObject*) { ++prevCalls; });
        auto conn = std::make_unique<THxTCPConnection>(vio.get(), false);
        // Touches the connection: after it is freed, AddressSanitizer would report it.
        conn->SetOnClose([&ownCalls](TObject* sender) {
            ownCalls += static_cast<THxTCPConnection*>(sender)->OwnsVio() ? 10 : 1;
        });
        if (chained) {
            TNotifyEvent kept = vio->OnClose();
            vio->SetOnClose([kept](TObject* sender) { kept(sender); });
        }
        conn.reset();
        EXPECT_TRUE(static_cast<bool>(vio->OnClose()));
        vio->Close();
        EXPECT_EQ(prevCalls, 1) << chained;
        EXPECT_EQ(ownCalls, 0) << chained;
    }
}

TEST(HxTCPConnection, OwnedTransportForwardsThroughTheInterface) {
    TLoopServer echo(EchoClient);
    bool closed = false;
    {
        IHxTCPConnectionPtr conn = std::make_shared<THxTCPConnection>();
        // Without a socket: a write reports, it does not raise.
        const uint8_t byte = 1;
        EXPECT_EQ(conn->Write(&byte, 1), 0);
        EXPECT_EQ(conn->GetLastError(), "Error on data writing to the connection: Invalid socket");
        conn->SetHostname("127.0.0.1");
        conn->SetPort(echo.Port());
        conn->SetIPVersion(ivIPv4);
        conn->SetConnectionTimeout(5);
        conn->SetReceiveTimeout(5);
        conn->SetSendTimeout(5);
        EXPECT_EQ(conn->GetConnectionTimeout(), 5);
        EXPECT_EQ(conn->GetSendTimeout(), 5);
        EXPECT_EQ(conn->GetReceiveTimeout(), 5);
        conn->SetOnClose([&closed](TObject*) { closed = true; });
        conn->Connect();
        EXPECT_TRUE(conn->GetConnected());
        EXPECT_EQ(conn->GetHostname(), "127.0.0.1");
        EXPECT_EQ(conn->GetPort(), echo.Port());
        EXPECT_EQ(conn->GetIPVersion(), ivIPv4);
        EXPECT_EQ(conn->GetRemoteAddress(), "127.0.0.1");
        EXPECT_EQ(conn->GetRemotePort(), echo.Port());
        EXPECT_EQ(conn->GetLocalAddress(), "127.0.0.1");
        EXPECT_GT(conn->GetLocalPort(), 0);
        EXPECT_NE(conn->GetLocalSockAddr(), nullptr);
        EXPECT_NE(conn->GetRemoteSockAddr(), nullptr);
        EXPECT_THROW(conn->SetPort(1), SocketException); // endpoint of a connected transport
        const std::string text = "ping";
        EXPECT_EQ(conn->Write(reinterpret_cast<const uint8_t*>(text.data()), 4), 4);
        ASSERT_TRUE(conn->WaitForData(5000));
        std::string back;
        while (back.size() < 4 && conn->WaitForData(5000)) {
            uint8_t buf[8];
            const int32_t n = conn->ReadNoWait(buf, 8);
            ASSERT_GT(n, 0);
            back.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        EXPECT_EQ(back, "ping");
        // The byte-array forms stay inside the array.
        auto* obj = static_cast<THxTCPConnection*>(conn.get());
        TBytes buf(4);
        EXPECT_THROW(obj->Write(buf, 3, 2), ArgumentException);
        EXPECT_THROW(obj->ReadNoWait(buf, 5, 0), ArgumentException);
        EXPECT_THROW(obj->ReadNoWait(buf, 0, -1), ArgumentException);
        EXPECT_EQ(obj->Write(TBytes{'a', 'b', 'c'}, 1, 2), 2);
        ASSERT_TRUE(conn->WaitForData(5000));
        EXPECT_GT(obj->ReadNoWait(buf, 1, 3), 0);
        EXPECT_EQ(buf[1], 'b');
        EXPECT_FALSE(closed);
    } // the last reference frees the connection and its transport
    EXPECT_TRUE(closed);
}

} // namespace
} // namespace tessaly
