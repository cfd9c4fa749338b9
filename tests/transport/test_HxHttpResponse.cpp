// The response reader: status lines, headers, delimited, chunked and to-end bodies,
// the framing errors, and a differential table against Python's http.client.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "HttpPeerUtil.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvVio.h"

namespace tessaly {
namespace {

// Serves a script of byte pieces, one per receive; nothing more after them.
class TScriptConnection : public TQvWebHandler {
public:
    std::deque<std::string> Pieces;
    bool GetConnected() override { return true; }

protected:
    ~TScriptConnection() override = default;
    int32_t InternalWrite(const uint8_t*, int32_t, int32_t count) override { return count; }
    void RaiseLastError() override { throw SocketException("closed by peer"); }
    int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override {
        if (Pieces.empty())
            return 0;
        std::string& p = Pieces.front();
        const int32_t n = std::min<int32_t>(count, static_cast<int32_t>(p.size()));
        std::memcpy(buffer + offset, p.data(), static_cast<size_t>(n));
        p.erase(0, static_cast<size_t>(n));
        if (p.empty())
            Pieces.pop_front();
        return n;
    }
};

struct TServed {
    std::unique_ptr<THxHttpWebResponse> R = std::make_unique<THxHttpWebResponse>();
    explicit TServed(std::deque<std::string> pieces) {
        auto* c = new TScriptConnection();
        c->Pieces = std::move(pieces);
        R->AttachConnection(c);
        TQvWebHandler::Release(c);
    }
    THxHttpWebResponse* operator->() const { return R.get(); }
};

TEST(HxHttpResponse, StatusLines) {
    struct TCase {
        const char* Line;
        int32_t Code;
        const char* Description;
    };
    const TCase cases[] = {
        {"HTTP/1.1 200 OK", 200, "OK"},
        {"http/1.1 200 OK", 200, "OK"},
        // A line ending right after its code carries that code (it read as 0, and a
        // "HTTP/1.1 101" answering a WebSocket handshake was refused).
        {"HTTP/1.1 204 ", 204, ""},
        {"HTTP/1.1 200", 200, ""},
        {"HTTP/1.1  200 OK", 0, "200 OK"},
        {"HTTP/1.0 404 Not Found Here", 404, "Not Found Here"},
    };
    for (const TCase& c : cases) {
        TServed s({std::string(c.Line) + "\r\n\r\n"});
        s->RetrieveHeaders();
        EXPECT_EQ(s->NumericStatusCode(), c.Code) << c.Line;
        EXPECT_EQ(s->StatusDescription(), c.Description) << c.Line;
    }
    TServed v({"HTTP/1.1 200 OK\r\n\r\n"});
    v->RetrieveHeaders();
    EXPECT_EQ(v->ProtocolVersion()->ToText(), "1.1");
    TServed bad({"HTTP/2 200 OK\r\n\r\n"});
    EXPECT_THROW(bad->RetrieveHeaders(), EConvertError);
    TServed other({"ICY 200 OK\r\n\r\n"});
    try {
        other->RetrieveHeaders();
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_STREQ(e.what(), "Unknown protocol");
    }
}

TEST(HxHttpResponse, HeadersAndCookies) {
    TServed s({"HTTP/1.1 302 Found\r\nSet-Cookie: id=1; Path=/; HttpOnly\r\nSet-Cookie: b=2\r\n"
               "Location: /next\r\nRetry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\nServer: x\r\n"
               "Transfer-Encoding: gzip, CHUNKED \r\nContent-Length: 10\r\n\r\n0\r\n\r\n"});
    s->RetrieveHeaders();
    EXPECT_EQ(s->Cookies()->Text(), "id=1\r\nPath=/\r\nHttpOnly\r\n");
    EXPECT_EQ(s->Headers()->GetCount(), 7);
    EXPECT_EQ(s->Location(), "/next");
    EXPECT_EQ(s->RetryAfter(), 0);
    EXPECT_TRUE(s->IsChunked());
    EXPECT_EQ(s->GetHeaderValue("server"), "x");
    try {
        s->GetHeaderValue("Nope");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "\"Nope\" header field is not found");
    }
    EXPECT_EQ(s->ReadAsString(), "");

    TServed g({"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 10\r\n\r\n"});
    g->RetrieveHeaders();
    EXPECT_EQ(g->ContentLength(), -1);
    // A length that is no decimal number, or lines that disagree, leave the body's
    // end unknown: the head is refused at once, naming what it held.
    struct TLengthCase {
        const char* Lines;
        const char* Error; // null: accepted, the body is "abcde"
    };
    const TLengthCase lengths[] = {
        {"Content-Length: abc", "Protocol error: Content-Length \"abc\" is not a length"},
        {"Content-Length: -1", "Protocol error: Content-Length \"-1\" is not a length"},
        {"Content-Length: -5", "Protocol error: Content-Length \"-5\" is not a length"},
        {"Content-Length: +5", "Protocol error: Content-Length \"+5\" is not a length"},
        {"Content-Length: 5\r\nContent-Length: 6", "Protocol error: the Content-Length lines differ (\"5\")"},
        {"Content-Length: 5, 6", "Protocol error: the Content-Length lines differ (\"5, 6\")"},
        {"Content-Length: 5\r\ncontent-length: 5", nullptr},
        {"Content-Length: 5, 5", nullptr},
    };
    for (const TLengthCase& c : lengths) {
        TServed n({std::string("HTTP/1.1 200 OK\r\n") + c.Lines + "\r\n\r\nabcdeNEXT"});
        if (c.Error == nullptr) {
            n->RetrieveHeaders();
            EXPECT_EQ(n->ReadAsString(), "abcde") << c.Lines;
            continue;
        }
        try {
            n->RetrieveHeaders();
            ADD_FAILURE() << c.Lines;
        } catch (const HttpException& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
        EXPECT_FALSE(n->ConnectionReusable()) << c.Lines;
    }
    // A second head keeps Location when it names none.
    s->AttachConnection(nullptr);
    TServed t({"HTTP/1.1 200 OK\r\nLocation: /a\r\n\r\n"});
    t->RetrieveHeaders();
    auto* c = new TScriptConnection();
    c->Pieces = {"HTTP/1.1 200 OK\r\n\r\n"};
    t->AttachConnection(c);
    TQvWebHandler::Release(c);
    t->RetrieveHeaders();
    EXPECT_EQ(t->Location(), "/a");
}

TEST(HxHttpResponse, ChunkedBodies) {
    TServed s(
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"});
    s->RetrieveHeaders();
    uint8_t b[100];
    EXPECT_EQ(s->Read(b, 0, 100), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "hello");
    EXPECT_EQ(s->Read(b, 0, 100), 0);
    EXPECT_EQ(s->Headers()->GetValueByKey("X-T"), "1");
    EXPECT_EQ(s->ContentLength(), 5);
    EXPECT_EQ(s->BytesRead(), 5);
    EXPECT_TRUE(s->ConnectionReusable());

    TServed two({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"});
    two->RetrieveHeaders();
    std::vector<int64_t> sizes;
    two->OnProgress = [&](TObject*, int64_t, int64_t current, bool&) { sizes.push_back(current); };
    EXPECT_EQ(two->ReadAsString(), "abcdefg");
    EXPECT_EQ(sizes, (std::vector<int64_t>{3, 7}));

    // Framing errors end the body.
    const char* broken[] = {"3\r\nabcXY0\r\n\r\n", "3\r\nabc", "80000000\r\n", "FFFFFFFFF\r\n"};
    for (const char* body : broken) {
        TServed e({std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + body});
        e->RetrieveHeaders();
        try {
            e->ReadAsString();
            ADD_FAILURE() << body;
        } catch (const HttpException& x) {
            EXPECT_STREQ(x.what(), "Protocol error: message is invalid") << body;
        }
        EXPECT_FALSE(e->IsChunked());
        EXPECT_EQ(e->Read(b, 0, 100), 0);
        EXPECT_FALSE(e->ConnectionReusable());
    }
    TServed shortChunk({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"});
    shortChunk->RetrieveHeaders();
    try {
        shortChunk->Read(b, 0, 100);
        shortChunk->Read(b, 0, 100);
        ADD_FAILURE();
    } catch (const HttpException& x) {
        EXPECT_STREQ(x.what(), "The connection closed before the end of the chunked body, after 3 bytes");
    }
    // A size that is no hexadecimal number fails the first read, and a body whose
    // stream ends before its last chunk never reads as complete.
    struct TCutCase {
        const char* Body;
        const char* Error;
    };
    const TCutCase cuts[] = {
        {"-5\r\nabcde\r\n0\r\n\r\n", "Protocol error: chunk size \"-5\" is not a hexadecimal number"},
        {" 5\r\nabcde\r\n0\r\n\r\n", "Protocol error: chunk size \" 5\" is not a hexadecimal number"},
        {"3\r\nabc\r\n", "The connection closed before the end of the chunked body, after 3 bytes"},
        {"", "The connection closed before the end of the chunked body, after 0 bytes"},
    };
    for (const TCutCase& c : cuts) {
        TServed e({std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + c.Body});
        e->RetrieveHeaders();
        try {
            e->ReadAsString();
            ADD_FAILURE() << c.Body;
        } catch (const HttpException& x) {
            EXPECT_STREQ(x.what(), c.Error);
        }
        EXPECT_FALSE(e->ConnectionReusable()) << c.Body;
    }
}

// A body that ends before its announced length is a failure from every reader, never
// a shorter body.
TEST(HxHttpResponse, ABodyCutShortRaises) {
    const char* head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::function<void(THxHttpWebResponse&)> readers[] = {
        [](THxHttpWebResponse& r) { r.ReadAsString(); },
        [](THxHttpWebResponse& r) {
            TBytes b;
            r.ReadAsBytes(b);
        },
        [](THxHttpWebResponse& r) {
            uint8_t b[200];
            while (r.Read(b, 0, sizeof b) > 0) {
            }
        },
        [](THxHttpWebResponse& r) {
            TMemoryStream m;
            r.ReadToStream(&m);
        },
    };
    for (const auto& read : readers) {
        TServed s({head, "123456789"});
        s->RetrieveHeaders();
        try {
            read(*s.R);
            ADD_FAILURE();
        } catch (const HttpException& e) {
            EXPECT_STREQ(e.what(), "The connection closed after 9 of the body's 100 bytes");
        }
        EXPECT_FALSE(s->ConnectionReusable());
    }
}

TEST(HxHttpResponse, HeadSizeIsBounded) {
    std::deque<std::string> pieces = {"HTTP/1.1 200 OK\r\n"};
    for (int i = 0; i < 40000; ++i)
        pieces.push_back("X-Filler: " + std::string(90, 'a') + "\r\n");
    TServed s(pieces);
    try {
        s->RetrieveHeaders();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(),
                     "Protocol error: the head of the reply from the server exceeds the limit of 3276800 "
                     "bytes (interim replies included)");
    }
}

TEST(HxHttpResponse, BodiesAndReuse) {
    TServed len({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo", "NEXT"});
    len->RetrieveHeaders();
    EXPECT_FALSE(len->ConnectionReusable());
    EXPECT_EQ(len->ReadAsString(), "hello");
    EXPECT_TRUE(len->ConnectionReusable());

    TServed toEnd({"HTTP/1.1 200 OK\r\n\r\n\xC3\xA9t\xC3\xA9", "!"});
    toEnd->RetrieveHeaders();
    TBytes bytes;
    toEnd->ReadAsBytes(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "\xC3\xA9t\xC3\xA9!");
    EXPECT_FALSE(toEnd->ConnectionReusable());

    TServed close({"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"});
    close->RetrieveHeaders();
    EXPECT_FALSE(close->ConnectionReusable());
    TServed old({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"});
    old->RetrieveHeaders();
    EXPECT_FALSE(old->ConnectionReusable());

    // Destroying drains a delimited body.
    auto* c = new TScriptConnection();
    c->Pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", std::string(1048576, 'x'), "NEXT"};
    {
        THxHttpWebResponse r;
        r.AttachConnection(c);
        r.RetrieveHeaders();
    }
    uint8_t next[4];
    EXPECT_EQ(c->Read(next, 0, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(next), 4), "NEXT");
    EXPECT_EQ(c->RefCount(), 1);
    TQvWebHandler::Release(c);

    TServed com({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"});
    com->RetrieveHeaders();
    uint32_t got = 0, written = 9;
    uint8_t b[8];
    EXPECT_EQ(com->ISequentialStreamRead(b, 8, &got), 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(com->ISequentialStreamWrite(b, 8, &written), 1);
    EXPECT_EQ(written, 0u);
}

// Our reading in the oracle's form; "REFUSED" when we raise.
std::string Ours(const std::string& raw) {
    TServed s({raw});
    try {
        s->RetrieveHeaders();
        std::string out =
            "STATUS " + std::to_string(s->NumericStatusCode()) + " " + s->StatusDescription() + "\n";
        for (int32_t i = 0; i < s->Headers()->GetCount(); ++i)
            out += "H " + s->Headers()->GetKey(i) + ": " + s->Headers()->GetValue(i) + "\n";
        const std::string body = s->ReadAsString();
        return out + "BODY " + testutil::HexText(body) + "\nEND\n";
    } catch (const Exception&) {
        return "REFUSED\n";
    }
}

std::string Oracle(const std::string& raw) {
    return testutil::ReadByPeer("http_client_read.py", raw, "hxhttp_resp", "GET");
}

// The same raw replies read by http.client give the same status, headers and body,
// or both refuse. Trailers differ by design (we add them to the headers; http.client
// drops them), so the table holds none.
TEST(HxHttpResponse, HttpClientDifferential) {
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: t\r\n\r\nhello",
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<b>no</b>",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nX-A: 1\r\nX-A: 2\r\n\r\nuntil the end",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
        "SPDY/3 200 OK\r\n\r\n",
        // Bodies cut short: both refuse.
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n123456789",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
    };
    for (const std::string& raw : cases)
        EXPECT_EQ(Ours(raw), Oracle(raw)) << raw;
}

} // namespace
} // namespace tessaly
