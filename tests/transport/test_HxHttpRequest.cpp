// The request object: defaults, setters, body writers, the header block, the
// checks before sending, and the bytes written, read back by h11.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "HttpPeerUtil.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlTypeInfo.h"
#include "transport/HxHttpRequest.h"
#include "transport/QvVio.h"

namespace tessaly {
namespace {

// Records every write, byte for byte, and the size of each.
class TMemoryWebHandler : public TQvWebHandler {
public:
    bool GetConnected() override { return true; }
    std::string Written;
    std::vector<int32_t> Writes;

protected:
    ~TMemoryWebHandler() override = default;
    int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) override {
        Written.append(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
        Writes.push_back(count);
        return count;
    }
    void RaiseLastError() override { throw SocketException("closed"); }
    int32_t InternalRead(uint8_t*, int32_t, int32_t) override { return 0; }
};

// Sends the request on a memory connection (as the sender does: parse the address,
// check, attach, write) and returns the bytes; the request is disconnected after.
std::string Send(THxHttpWebRequestBase& r, TMemoryWebHandler** keep = nullptr) {
    auto* h = new TMemoryWebHandler();
    r.ParseAddress();
    r.CheckRequest();
    r.AttachConnection(h);
    try {
        r.SendRequest();
    } catch (...) {
        r.Disconnect();
        TQvWebHandler::Release(h);
        throw;
    }
    std::string out = h->Written;
    if (keep)
        *keep = h;
    else
        TQvWebHandler::Release(h);
    r.Disconnect();
    return out;
}

// h11's reading of the bytes (see peers/h11_read.py).
std::string H11(const std::string& bytes) {
    return testutil::ReadByPeer("h11_read.py", bytes, "hxhttp_h11");
}

TEST(HxHttpRequest, Defaults) {
    TQvHttpWebRequest r(" \thttps://h/x \r\n");
    EXPECT_EQ(r.RequestUri(), "https://h/x");
    EXPECT_EQ(r.Address(), "https://h/x");
    EXPECT_EQ(r.Method(), rmGET);
    EXPECT_TRUE(r.KeepAlive());
    EXPECT_EQ(r.ContentLength(), -1);
    EXPECT_EQ(r.ReadWriteTimeout(), 15);
    EXPECT_EQ(r.MaximumAutomaticRedirections(), 50);
    EXPECT_EQ(r.MaximumAutomaticReconnections(), 10);
    EXPECT_EQ(r.SendBlockSize(), 16384);
    EXPECT_EQ(r.ProtocolVersion()->ToText(), "1.1");
    EXPECT_TRUE(r.WaitForTLSData());
    EXPECT_FALSE(r.GetIsSecure());
    EXPECT_EQ(r.GetStatusCode(), scUnknown);
    THxHttpWebRequest owned;
    EXPECT_EQ(owned.RequestUri(), "");
    EXPECT_FALSE(owned.WaitForTLSData());

    EXPECT_EQ(THxHttpWebRequestBase::GetDefaultPort("WSS:"), "443");
    EXPECT_EQ(THxHttpWebRequestBase::GetDefaultPort("mailto:"), "80");
    EXPECT_EQ(THxHttpWebRequestBase::GetDefaultPort(""), "80");
    EXPECT_EQ(THxHttpWebRequestBase::GetDefaultPort("ldap:"), "389");

    EXPECT_EQ(StatusCodeFromNumber(200), scOK);
    EXPECT_EQ(StatusCodeFromNumber(302), scFound);
    EXPECT_EQ(StatusCodeFromNumber(307), scRedirectKeepVerb);
    EXPECT_EQ(StatusCodeFromNumber(999), scUnknown);
    EXPECT_EQ(StatusCodeFromNumber(0), scUnknown);
}

// A request as a component: a new one writes nothing; one with every streamed setting
// changed writes Name and Tag first, each setting once, nested objects as
// "Owner.Name" lines, and reads back equal into a request the class registry makes.
// The credentials' secrets and the Authorization lines are never written.
TEST(HxHttpRequest, AComponentStreamHoldsTheChangedSettings) {
    THxHttpWebRequest written;
    EXPECT_EQ(WriteObjectProperties(&written), "");

    written.SetName("crlRequest");
    written.SetTag(42);
    written.SetAccept("application/pkix-crl");
    written.CachePolicy()->Level = clNoCacheNoStore;
    written.SetConnection("Upgrade");
    written.SetConnectionGroupName("lists");
    written.SetContentLength(3);
    written.SetContentType("text/plain");
    written.Cookies()->Add("a=1");
    written.Cookies()->Add("b=2");
    written.Credentials()->SetAuthenticationType(watDigest);
    written.Credentials()->SetDomain("corp");
    written.Credentials()->SetUserName("alice");
    written.Credentials()->SetPassword("alice-secret");
    written.Credentials()->SetToken("alice-token");
    written.SetDate(45000.5);
    written.SetExpect("100-continue");
    written.SetFrom("ops@example.test");
    written.Headers()->Add("X-Trace", "1");
    written.Headers()->Add("Authorization", "Bearer header-secret");
    written.Headers()->Add("X-Other", "two");
    written.SetHost("h.example.test");
    written.SetIfModifiedSince(44000.25);
    written.SetKeepAlive(false);
    written.SetMethod(rmPOST);
    written.ProtocolVersion()->Parse("1.0");
    written.Proxy()->SetAddress("proxy.example.test");
    written.Proxy()->SetPort(3128);
    written.Proxy()->SetSocksVersion(svSocks5);
    written.Proxy()->SetUseSystemSettings(true);
    written.Proxy()->Credentials()->SetUserName("pu");
    written.Proxy()->Credentials()->SetPassword("proxy-secret");
    written.SetRange("bytes=0-9");
    written.SetReadWriteTimeout(7);
    written.SetReferer("https://ref.example.test/");
    written.SetRequestUri("https://h.example.test/ca.crl");
    written.SetTransferEncoding("gzip");
    written.SetUpgrade("websocket");
    written.SetUserAgent("tessaly-test");
    written.SetIPVersion(ivIPv6);
    written.SetMaximumAutomaticRedirections(3);
    written.SetMaximumAutomaticReconnections(0);
    written.SetSendChunked(true);
    written.SetSendBlockSize(1024);

    const std::string text = WriteObjectProperties(&written);
    EXPECT_EQ(
        text,
        "Name=crlRequest\r\nTag=42\r\nAccept=application/pkix-crl\r\n"
        "CachePolicy.Level=clNoCacheNoStore\r\nConnection=Upgrade, close\r\nConnectionGroupName=lists\r\n"
        "ContentLength=3\r\nContentType=text/plain\r\nCookies=a=1\\r\\nb=2\\r\\n\r\n"
        "Credentials.AuthenticationType=watDigest\r\nCredentials.Domain=corp\r\n"
        "Credentials.UserName=alice\r\nDate=45000.5\r\nExpect=100-continue\r\n"
        "From=ops@example.test\r\nHost=h.example.test\r\nIfModifiedSince=44000.25\r\n"
        "KeepAlive=False\r\nMethod=rmPOST\r\nProxy.Address=proxy.example.test\r\n"
        "Proxy.Credentials.UserName=pu\r\nProxy.Port=3128\r\nProxy.SocksVersion=svSocks5\r\n"
        "Proxy.UseSystemSettings=True\r\nRange=bytes=0-9\r\nReadWriteTimeout=7\r\n"
        "Referer=https://ref.example.test/\r\nRequestUri=https://h.example.test/ca.crl\r\n"
        "TransferEncoding=gzip\r\nUpgrade=websocket\r\nUserAgent=tessaly-test\r\nIPVersion=ivIPv6\r\n"
        "MaximumAutomaticRedirections=3\r\nMaximumAutomaticReconnections=0\r\nSendChunked=True\r\n"
        "SendBlockSize=1024\r\nHeadersText=X-Trace=1\\r\\nX-Other=two\\r\\n\r\nProtocolVersion=1.0\r\n");
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("token"), std::string::npos);

    std::unique_ptr<TObject> made = FindClassInfo("THxHttpWebRequest")->Create();
    auto* read = dynamic_cast<THxHttpWebRequest*>(made.get());
    ASSERT_NE(read, nullptr);
    ReadObjectProperties(read, text);
    EXPECT_EQ(WriteObjectProperties(read), text);
    EXPECT_EQ(read->Name(), "crlRequest");
    EXPECT_EQ(read->Tag(), 42);
    EXPECT_EQ(read->Accept(), written.Accept());
    EXPECT_EQ(read->CachePolicy()->Level, clNoCacheNoStore);
    EXPECT_EQ(read->Connection(), written.Connection());
    EXPECT_EQ(read->ConnectionGroupName(), written.ConnectionGroupName());
    EXPECT_EQ(read->ContentLength(), 3);
    EXPECT_EQ(read->ContentType(), written.ContentType());
    EXPECT_EQ(read->Cookies()->Text(), written.Cookies()->Text());
    EXPECT_EQ(read->Credentials()->AuthenticationType(), watDigest);
    EXPECT_EQ(read->Credentials()->Domain(), "corp");
    EXPECT_EQ(read->Credentials()->UserName(), "alice");
    EXPECT_EQ(read->Credentials()->Password(), "");
    EXPECT_EQ(read->Credentials()->Token(), "");
    EXPECT_EQ(read->Date(), written.Date());
    EXPECT_EQ(read->Expect(), written.Expect());
    EXPECT_EQ(read->From(), written.From());
    EXPECT_EQ(read->Headers()->GetNameValueText(), "X-Trace=1\r\nX-Other=two\r\n");
    EXPECT_EQ(read->Host(), written.Host());
    EXPECT_EQ(read->IfModifiedSince(), written.IfModifiedSince());
    EXPECT_FALSE(read->KeepAlive());
    EXPECT_EQ(read->Method(), rmPOST);
    EXPECT_EQ(read->ProtocolVersion()->ToText(), "1.0");
    EXPECT_EQ(read->Proxy()->Address(), "proxy.example.test");
    EXPECT_EQ(read->Proxy()->Port(), 3128);
    EXPECT_EQ(read->Proxy()->SocksVersion(), svSocks5);
    EXPECT_TRUE(read->Proxy()->UseSystemSettings());
    EXPECT_EQ(read->Proxy()->Credentials()->UserName(), "pu");
    EXPECT_EQ(read->Proxy()->Credentials()->Password(), "");
    EXPECT_EQ(read->Range(), written.Range());
    EXPECT_EQ(read->ReadWriteTimeout(), 7);
    EXPECT_EQ(read->Referer(), written.Referer());
    EXPECT_EQ(read->RequestUri(), written.RequestUri());
    EXPECT_EQ(read->Address(), written.RequestUri());
    EXPECT_EQ(read->TransferEncoding(), "gzip");
    EXPECT_EQ(read->Upgrade(), written.Upgrade());
    EXPECT_EQ(read->UserAgent(), written.UserAgent());
    EXPECT_EQ(read->IPVersion(), ivIPv6);
    EXPECT_EQ(read->MaximumAutomaticRedirections(), 3);
    EXPECT_EQ(read->MaximumAutomaticReconnections(), 0);
    EXPECT_TRUE(read->SendChunked());
    EXPECT_EQ(read->SendBlockSize(), 1024);

    // A version that does not parse is refused, and the version read before stays.
    EXPECT_THROW(ReadObjectProperties(read, "ProtocolVersion=1.x\r\n"), EConvertError);
    EXPECT_EQ(read->ProtocolVersion()->ToText(), "1.0");
}

// A URL is streamed without the password of its user information, the user kept: the
// request's RequestUri and the options' Url (the TLS client's HttpOptions) alike. The
// request itself still goes to the URL as set.
TEST(HxHttpRequest, StreamedUrlsHoldNoPassword) {
    const struct {
        const char* Url;
        const char* Streamed;
    } cases[] = {
        {"https://alice:url-secret@h.example.test/ca.crl", "https://alice@h.example.test/ca.crl"},
        {"https://alice:p:w@h.example.test:8443/a?b=c", "https://alice@h.example.test:8443/a?b=c"},
        {"http://:pw@h.example.test/", "http://@h.example.test/"},
        {"alice:pw@h.example.test:8080/x", "alice@h.example.test:8080/x"},
        {"https://alice@h.example.test/", "https://alice@h.example.test/"},
        {"https://h.example.test/a:b@c", "https://h.example.test/a:b@c"},
        {"https://h.example.test?u=a:b@c", "https://h.example.test?u=a:b@c"},
        {"https://[::1]:443/x", "https://[::1]:443/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Url);
        THxHttpWebRequest request(static_cast<TComponent*>(nullptr));
        request.SetRequestUri(c.Url);
        EXPECT_EQ(WriteObjectProperties(&request), std::string("RequestUri=") + c.Streamed + "\r\n");
        EXPECT_EQ(request.RequestUri(), c.Url);
        THttpOptions options;
        options.SetUrl(c.Url);
        EXPECT_EQ(WriteObjectProperties(&options), std::string("Url=") + c.Streamed + "\r\n");
        EXPECT_EQ(options.Url(), c.Url);
    }
}

TEST(HxHttpRequest, HttpExceptionCrossesThreadsWhole) {
    const HttpException e("gone", 410, "server text");
    const std::unique_ptr<Exception> copy = CloneException(&e);
    const auto* h = dynamic_cast<const HttpException*>(copy.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Message(), "gone");
    EXPECT_EQ(h->NumericStatusCode(), 410);
    EXPECT_EQ(h->ServerMessage(), "server text");
}

TEST(HxHttpRequest, ProxyType) {
    TQvHttpWebRequest ws("ws://h/"), https("HTTPS://h/"), socks("http://h/");
    ws.ParseAddress();
    https.ParseAddress();
    socks.Proxy()->SetSocksVersion(svSocks5);
    socks.ParseAddress();
    EXPECT_EQ(ws.GetProxyType(), ptSocks);
    EXPECT_EQ(https.GetProxyType(), ptHttps);
    EXPECT_EQ(socks.GetProxyType(), ptSocks);
}

TEST(HxHttpRequest, SettersAndBody) {
    TQvHttpWebRequest r("http://h/");
    r.SetTransferEncoding("BINARY");
    r.SetSendChunked(true);
    EXPECT_EQ(r.TransferEncoding(), "chunked");
    EXPECT_THROW(r.SetTransferEncoding("binary"), ArgumentException);
    EXPECT_EQ(r.TransferEncoding(), "chunked");
    // Every body writer refuses while chunked and leaves the buffer alone.
    EXPECT_THROW(r.WriteBuffer(TBytes{1}), HttpException);
    TMemoryStream ms;
    EXPECT_THROW(r.WriteStream(&ms), HttpException);
    TStringList sl;
    EXPECT_THROW(r.WriteUrlEncodedData(&sl), HttpException);
    uint32_t w = 0;
    EXPECT_THROW(r.ISequentialStreamWrite("x", 1, &w), HttpException);
    EXPECT_TRUE(r.RequestBuffer().empty());
    r.SetSendChunked(false);

    r.WriteBuffer(TBytes{1, 2, 3});
    r.WriteBuffer(TBytes{9, 4, 5, 6, 7, 9}, 1, 4);
    EXPECT_EQ(r.RequestBuffer(), (TBytes{1, 2, 3, 4, 5, 6, 7}));
    ms.WriteBytes(TBytes{1, 2, 3, 4, 5});
    ms.SetPosition(3);
    r.WriteStream(&ms);
    EXPECT_EQ(r.RequestBuffer(), (TBytes{4, 5}));

    TQvHttpWebRequest f("http://h/");
    sl.Add("a=1");
    sl.Add("b");
    sl.Add("x=y z");
    f.WriteUrlEncodedData(&sl);
    EXPECT_EQ(std::string(f.RequestBuffer().begin(), f.RequestBuffer().end()), "a=1&b&x=y+z");

    TQvHttpWebRequest s("http://h/");
    s.WriteBuffer(TBytes{1, 2, 3});
    uint8_t out[4] = {};
    uint32_t got = 0;
    for (int i = 0; i < 2; ++i) {
        s.ISequentialStreamRead(out, 2, &got);
        EXPECT_EQ(got, 2u);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 2);
    }
}

// A stream whose rest is 3 GB: the buffered body cannot hold it whole.
class THugeStream : public TStream {
public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        if (origin == soBeginning)
            FPos = offset;
        else if (origin == soCurrent)
            FPos += offset;
        else
            FPos = 3000000000LL + offset;
        return FPos;
    }

private:
    int64_t FPos = 0;
};

TEST(HxHttpRequest, WriteStreamRefusesMoreThanTheBufferHolds) {
    TQvHttpWebRequest r("http://h/");
    r.WriteBuffer(TBytes{7});
    THugeStream s;
    EXPECT_THROW(r.WriteStream(&s), HttpException);
    EXPECT_EQ(r.RequestBuffer(), TBytes{7});
}

TEST(HxHttpRequest, ExecutedRequestRefusesChanges) {
    TQvHttpWebRequest r("http://h/");
    auto* h = new TMemoryWebHandler();
    r.AttachConnection(h);
    r.SetKeepAlive(true); // unchanged: no check
    try {
        r.SetKeepAlive(false);
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_STREQ(e.what(), "The operation is not allowed when the request is executed");
    }
    EXPECT_THROW(r.SetAccept("x"), HttpException);
    EXPECT_THROW(r.SetProxy(r.Proxy()), HttpException);
    EXPECT_TRUE(r.KeepAlive());
    EXPECT_EQ(h->RefCount(), 2);
    r.Abort();
    EXPECT_TRUE(r.Aborted());
    r.Disconnect();
    EXPECT_EQ(h->RefCount(), 1);
    r.SetAccept("x");
    TQvWebHandler::Release(h);
}

TEST(HxHttpRequest, HeaderCollections) {
    TQvHttpWebRequest r("http://h/");
    try {
        r.Headers()->Add("content-type", "x");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(),
                     "The 'content-type' header must be modified using the appropriate property or method");
    }
    EXPECT_EQ(r.Headers()->GetCount(), 0);
    THxWebResponseHeaderCollection resp(nullptr);
    resp.Add("Content-Type", "a");
    resp.Add("X", "1");
    resp.Add("x", "2");
    resp.Add("", "lost");
    const std::string text = resp.GetNameValueText();
    EXPECT_EQ(text, "Content-Type=a\r\nX=1\r\nx=2\r\n=lost\r\n");
    THxWebResponseHeaderCollection back(nullptr);
    back.SetNameValueText(text);
    ASSERT_EQ(back.GetCount(), 4);
    EXPECT_EQ(back.GetValueByKey("x"), "1");
    EXPECT_EQ(back.GetKey(3), "=lost");
    // A restricted line stops the load and keeps what came before it.
    EXPECT_THROW(r.SetHeadersText("A=1\nHost=h\nB=2"), Exception);
    EXPECT_EQ(r.Headers()->GetCount(), 1);
    r.Headers()->OnCheckHeader = [](const std::string&, const std::string&) {};
    r.Headers()->Add("Upgrade", "websocket");
    EXPECT_EQ(r.Headers()->GetCount(), 2);
}

TEST(HxHttpRequest, HeaderBlock) {
    struct TCase {
        const char* What;
        const char* Url;
        std::function<void(THxHttpWebRequestBase&)> Set;
        const char* Want;
    };
    const TCase cases[] = {
        {"defaults", "http://h/p", [](auto&) {}, "Host: h\r\nConnection: keep-alive\r\n"},
        {"close", "http://h/p", [](auto& r) { r.SetKeepAlive(false); }, "Host: h\r\nConnection: close\r\n"},
        {"port", "http://h:8080/p", [](auto&) {}, "Host: h:8080\r\nConnection: keep-alive\r\n"},
        {"Host property", "http://h:8080/p", [](auto& r) { r.SetHost("o"); },
         "Host: o\r\nConnection: keep-alive\r\n"},
        {"IPv6", "http://[::1]:8080/p", [](auto&) {}, "Host: [::1]:8080\r\nConnection: keep-alive\r\n"},
        {"upgrade token", "http://h/", [](auto& r) { r.SetConnection("Upgrade"); },
         "Host: h\r\nConnection: Upgrade, keep-alive\r\n"},
        {"proxy", "https://h/",
         [](auto& r) {
             r.Proxy()->SetAddress("px");
             r.Proxy()->Credentials()->SetUserName("u");
             r.Proxy()->Credentials()->SetPassword("p");
         },
         // The proxy's lines go on the client's CONNECT only (the case below).
         "Host: h\r\nConnection: keep-alive\r\n"},
        {"socks proxy", "http://h/",
         [](auto& r) {
             r.Proxy()->SetAddress("px");
             r.Proxy()->SetSocksVersion(svSocks5);
         },
         "Host: h\r\nConnection: keep-alive\r\n"},
        // A user name with an empty password is a login (it sent none).
        {"empty passwords", "http://h/",
         [](auto& r) {
             r.Proxy()->SetAddress("px");
             r.Proxy()->Credentials()->SetUserName("u");
             r.Credentials()->SetUserName("u");
             r.SetKeepAlive(false);
         },
         "Host: h\r\nAuthorization: Basic dTo=\r\nConnection: close\r\n"},
        {"everything", "http://h/",
         [](auto& r) {
             r.CachePolicy()->Level = clNoCacheNoStore;
             r.Credentials()->SetAuthenticationType(watBearerToken);
             r.Credentials()->SetToken("tok");
             r.SetDate(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0));
             r.SetAccept("*/*");
             r.SetReferer("http://r/");
             r.Cookies()->Add("a=1");
             r.Cookies()->Add("b=x y");
             r.SetMethod(rmPOST);
             r.SetContentType("text/plain");
             r.SetContentLength(0);
             r.Headers()->Add("X-A", "1");
             r.Headers()->Add("X-A", "2");
             r.SetUserAgent("ua");
         },
         "Host: h\r\nCache-Control: no-store,no-cache\r\nPragma: no-cache\r\nAuthorization: Bearer tok\r\n"
         "Connection: keep-alive\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nAccept: */*\r\nReferer: "
         "http://r/\r\n"
         "Cookie: a=1;\"b=x y\"\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nX-A: 1\r\nX-A: 2\r\n"
         "User-Agent: ua\r\n"},
        {"GET has no length", "http://h/", [](auto& r) { r.SetContentLength(0); },
         "Host: h\r\nConnection: keep-alive\r\n"},
        {"tunnel CONNECT", "https://h/",
         [](auto& r) {
             r.Proxy()->SetAddress("px");
             r.CachePolicy()->Level = clReload;
             r.Credentials()->SetUserName("u");
             r.Credentials()->SetPassword("p");
             r.Cookies()->Add("a=1");
             r.Headers()->Add("X", "1");
             r.SetUserAgent("ua");
             r.SetMethod(rmCONNECT);
             r.SetOriginalMethod(rmGET);
         },
         "Host: h\r\nProxy-Connection: keep-alive\r\nPort: 443\r\nUser-Agent: ua\r\n"},
    };
    for (const TCase& c : cases) {
        TQvHttpWebRequest r(c.Url);
        c.Set(r);
        r.ParseAddress();
        EXPECT_EQ(r.Headers()->GetText(), c.Want) << c.What;
    }
}

TEST(HxHttpRequest, CheckRequestTexts) {
    struct TCase {
        std::function<void(THxHttpWebRequestBase&)> Set;
        const char* Want;
    };
    TMemoryStream stream;
    const TCase cases[] = {
        {[](auto& r) { r.SetContentLength(0); }, "Cannot send a content-body with the GET verb-type"},
        {[](auto& r) {
             r.SetMethod(rmHEAD);
             r.SetSendChunked(true);
         },
         "Cannot send a content-body with the HEAD verb-type"},
        {[](auto& r) { r.SetMethod(rmPOST); }, "ContentLength must be set for POST or PUT requests"},
        {[](auto& r) {
             r.SetMethod(rmPUT);
             r.SetSendChunked(true);
         },
         "RequestStream must be assigned when SendChunked is set"},
        {[&](auto& r) {
             r.SetMethod(rmPUT);
             r.WriteBuffer(TBytes{1});
             r.SetSendChunked(true);
             r.SetRequestStream(&stream);
         },
         "Buffered data should not be wrote when SendChunked is set"},
        {[](auto& r) {
             r.SetMethod(rmPOST);
             r.SetContentLength(3);
             r.WriteBuffer(TBytes{1});
         },
         "You must write ContentLength bytes to the request buffer before calling GetResponse"},
        {[](auto& r) {
             r.SetMethod(rmDELETE);
             r.SetTransferEncoding("chunked");
         },
         "SendChunked must be set when TransferEncoding is set"},
        {[&](auto& r) {
             r.SetMethod(rmPOST);
             r.SetContentLength(0);
             r.SetRequestStream(&stream);
         },
         "RequestStream is used only when SendChunked is set"},
    };
    for (const TCase& c : cases) {
        TQvHttpWebRequest r("http://h/");
        c.Set(r);
        try {
            r.CheckRequest();
            ADD_FAILURE() << c.Want;
        } catch (const HttpException& e) {
            EXPECT_STREQ(e.what(), c.Want);
        }
    }
    TQvHttpWebRequest del("http://h/x");
    del.SetMethod(rmDELETE);
    EXPECT_EQ(Send(del), "DELETE /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
}

// Byte-exact heads and bodies: spaces in the target as %20, the fragment kept on the
// client (it was sent), the chunk sizes in upper-case hex, three writes per chunk, a
// body of known length in the head's write.
TEST(HxHttpRequest, BytesOnTheWire) {
    TQvHttpWebRequest get("http://h/a b/c d.txt;p?q=1 2#frag");
    EXPECT_EQ(Send(get),
              "GET /a%20b/c%20d.txt;p?q=1%202 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
    TQvHttpWebRequest bare("http://h/#top");
    EXPECT_EQ(Send(bare), "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");

    TQvHttpWebRequest con("https://h/x");
    con.SetMethod(rmCONNECT);
    EXPECT_EQ(Send(con).substr(0, 27), "CONNECT h:443 HTTP/1.1\r\nHos");

    // A body of known length leaves with the head in one write.
    TQvHttpWebRequest small("http://h/w");
    small.SetMethod(rmPOST);
    small.SetContentLength(3);
    small.WriteBuffer(TBytes{'a', 'b', 'c'});
    TMemoryWebHandler* one = nullptr;
    const std::string sent = Send(small, &one);
    EXPECT_EQ(sent.substr(sent.size() - 7), "\r\n\r\nabc");
    EXPECT_EQ(one->Writes, std::vector<int32_t>{static_cast<int32_t>(sent.size())});
    TQvWebHandler::Release(one);

    TQvHttpWebRequest post("http://h/u");
    post.SetMethod(rmPOST);
    post.SetSendChunked(true);
    TMemoryStream s;
    s.WriteBytes(TBytes(300, 'a'));
    s.SetPosition(0);
    post.SetRequestStream(&s);
    post.SetSendBlockSize(255);
    TMemoryWebHandler* h = nullptr;
    const std::string bytes = Send(post, &h);
    const std::string head =
        "POST /u HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(bytes, head + "FF\r\n" + std::string(255, 'a') + "\r\n2D\r\n" + std::string(45, 'a') +
                         "\r\n0\r\n\r\n");
    EXPECT_EQ(h->Writes,
              (std::vector<int32_t>{static_cast<int32_t>(head.size()), 4, 255, 2, 4, 45, 2, 3, 2}));
    TQvWebHandler::Release(h);

    // ContentLength caps a chunked stream.
    TQvHttpWebRequest capped("http://h/u");
    capped.SetMethod(rmPUT);
    capped.SetSendChunked(true);
    capped.SetContentLength(10);
    s.SetPosition(0);
    capped.SetRequestStream(&s);
    const std::string c = Send(capped);
    EXPECT_EQ(c.substr(c.find("\r\n\r\n") + 4), "A\r\naaaaaaaaaa\r\n0\r\n\r\n");
}

TEST(HxHttpRequest, BeforeSendDataOffsets) {
    TQvHttpWebRequest r("http://h/");
    r.SetMethod(rmPOST);
    r.SetContentLength(40000);
    r.WriteBuffer(TBytes(40000, 7));
    std::vector<std::pair<int64_t, int64_t>> calls;
    r.BeforeSendData = [&](TObject*, int64_t offset, int64_t count, bool&) {
        calls.emplace_back(offset, count);
    };
    Send(r);
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 40000}, {16384, 40000}, {32768, 40000}}));

    TQvHttpWebRequest c("http://h/");
    c.SetMethod(rmPOST);
    c.SetContentLength(1);
    c.WriteBuffer(TBytes{1});
    c.BeforeSendData = [](TObject*, int64_t, int64_t, bool& cancel) { cancel = true; };
    EXPECT_THROW(Send(c), OperationCanceledException);
}

// A line break in any header, in the host or in the target is refused, naming it,
// before a byte is written.
TEST(HxHttpRequest, LineBreaksRefusedBeforeWriting) {
    struct TCase {
        const char* Url;
        std::function<void(THxHttpWebRequestBase&)> Set;
        const char* Want;
    };
    const auto bad = std::string("x\r\nEvil: 1");
    const TCase cases[] = {
        {"http://h/", [&](auto& r) { r.SetHost(bad); }, "Host"},
        {"http://h/", [&](auto& r) { r.SetUserAgent(bad); }, "User-Agent"},
        {"http://h/", [&](auto& r) { r.SetReferer(bad); }, "Referer"},
        {"http://h/", [&](auto& r) { r.SetAccept("a\nb"); }, "Accept"},
        {"http://h/", [&](auto& r) { r.Cookies()->Add(bad); }, "Cookie"},
        {"http://h/", [&](auto& r) { r.Headers()->Add("X-Ok", bad); }, "X-Ok"},
        {"http://h/", [&](auto& r) { r.Headers()->Add("X\r\nY", "1"); }, "X\r\nY"},
        {"http://h/", [&](auto& r) { r.Headers()->Add("X-Nul", std::string("a\0b", 3)); }, "X-Nul"},
        {"http://h/",
         [&](auto& r) {
             r.SetMethod(rmPOST);
             r.SetContentLength(0);
             r.SetContentType(bad);
         },
         "Content-Type"},
        {"http://h/", [&](auto& r) { r.SetConnection("Upgrade\r\n"); }, "Connection"},
        {"http://h\rx/", [](auto&) {}, "Host"},
        {"http://h/",
         [&](auto& r) {
             r.Proxy()->SetAddress("px");
             r.Credentials()->SetAuthenticationType(watBearerToken);
             r.Credentials()->SetToken(bad);
         },
         "Authorization"},
    };
    for (const TCase& c : cases) {
        TQvHttpWebRequest r(c.Url);
        c.Set(r);
        TMemoryWebHandler* h = nullptr;
        try {
            Send(r, &h);
            ADD_FAILURE() << c.Want;
        } catch (const HttpException& e) {
            EXPECT_EQ(e.Message(),
                      "The '" + std::string(c.Want) + "' header holds a line break or a NUL character");
        }
        EXPECT_EQ(h, nullptr);
    }
    // Every other control character but the tab is refused too, naming the byte.
    struct TControlCase {
        std::string Name, Value;
        int Byte; // -1: sent
    };
    const TControlCase controls[] = {
        {"X-A",
         std::string("a\x01"
                     "b"),
         0x01},
        {"X-A", "a\x1B[2J", 0x1B},
        {"X-A", "a\x1F", 0x1F},
        {"X-A", "a\x7F", 0x7F},
        {"X\x01Y", "1", 0x01},
        {"X\tY", "1", 0x09},
        {"X-A", "a\tb", -1},
        {"X-A", "caf\xC3\xA9", -1},
    };
    for (const TControlCase& c : controls) {
        TQvHttpWebRequest r("http://h/");
        r.Headers()->Add(c.Name, c.Value);
        if (c.Byte < 0) {
            EXPECT_NE(Send(r).find(c.Name + ": " + c.Value + "\r\n"), std::string::npos) << c.Value;
            continue;
        }
        TMemoryWebHandler* h = nullptr;
        try {
            Send(r, &h);
            ADD_FAILURE() << c.Value;
        } catch (const HttpException& e) {
            EXPECT_EQ(e.Message(),
                      Format("The '%s' header holds the control character 0x%.2X", c.Name, c.Byte));
        }
        EXPECT_EQ(h, nullptr);
    }
    for (const char* url : {"http://h/a\r\nb", "http://h/a\nb", "http://h/?q\rz"}) {
        TQvHttpWebRequest r(url);
        EXPECT_THROW(Send(r), HttpException) << url;
    }
    // The CONNECT target carries the host: refused through its Host line too.
    TQvHttpWebRequest con(std::string("https://h\nx/"));
    con.SetMethod(rmCONNECT);
    EXPECT_THROW(Send(con), HttpException);
}

// The URL's user information is a login whenever it names a user: "bob:" is bob with an
// empty password, and "bob" alone is read the same way (as curl reads it); both used to
// send no Authorization at all. So is a proxy's user name without a password, on the
// CONNECT, as the transport's own CONNECT sends it.
TEST(HxHttpRequest, AUserNameInTheUrlIsALoginWithAnEmptyPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://bob:pw@h/", "Authorization: Basic Ym9iOnB3\r\n"},
        {"http://bob:@h/", "Authorization: Basic Ym9iOg==\r\n"},
        {"http://bob@h/", "Authorization: Basic Ym9iOg==\r\n"},
        {"http://:pw@h/", nullptr},
        {"http://h/", nullptr},
    };
    for (const auto& [url, line] : cases) {
        TQvHttpWebRequest r(url);
        const std::string head = Send(r);
        if (line != nullptr)
            EXPECT_NE(head.find(line), std::string::npos) << url << head;
        else
            EXPECT_EQ(head.find("Authorization"), std::string::npos) << url << head;
    }
    TQvHttpWebRequest con("https://h/x");
    con.SetMethod(rmCONNECT);
    con.Proxy()->SetAddress("px");
    con.Proxy()->Credentials()->SetUserName("pu");
    EXPECT_NE(Send(con).find("Proxy-Authorization: Basic cHU6\r\n"), std::string::npos);
}

// h11, a strict HTTP/1.1 parser, reads every kind of request written here back to
// the same method, target, headers and body.
TEST(HxHttpRequest, H11ReadsEveryRequest) {
    struct TCase {
        const char* What;
        const char* Url;
        std::function<void(THxHttpWebRequestBase&)> Set;
        std::string Want;
    };
    static std::string chunks[] = {"hello ", "world"};
    static int next = 0;
    TMemoryStream stream;
    stream.WriteBytes(TBytes(40000, 'z'));
    const TCase cases[] = {
        {"GET", "http://h:81/a b?x=1", [](auto&) {},
         "REQUEST GET /a%20b?x=1 1.1\nH Host: h:81\nH Connection: keep-alive\nBODY \nEND\n"},
        {"HEAD with cache and Basic", "http://h/",
         [](auto& r) {
             r.SetMethod(rmHEAD);
             r.CachePolicy()->Level = clReload;
             r.Credentials()->SetUserName("Aladdin");
             r.Credentials()->SetPassword("open sesame");
         },
         "REQUEST HEAD / 1.1\nH Host: h\nH Cache-Control: no-cache\nH Pragma: no-cache\n"
         "H Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\nH Connection: keep-alive\nBODY \nEND\n"},
        {"POST buffered through a proxy, Bearer", "http://h/f",
         [](auto& r) {
             r.SetMethod(rmPOST);
             r.Proxy()->SetAddress("px");
             r.Credentials()->SetAuthenticationType(watBearerToken);
             r.Credentials()->SetToken("t0k");
             r.SetContentType("application/x-www-form-urlencoded");
             TStringList form;
             form.Add("a=1 2");
             r.WriteUrlEncodedData(&form);
             r.SetContentLength(static_cast<int64_t>(r.RequestBuffer().size()));
         },
         "REQUEST POST /f 1.1\nH Host: h\n"
         "H Authorization: Bearer t0k\nH Connection: keep-alive\n"
         "H Content-Type: application/x-www-form-urlencoded\nH Content-Length: 5\nBODY " +
             testutil::HexText("a=1+2") + "\nEND\n"},
        {"POST chunked from a stream", "http://h/s",
         [&](auto& r) {
             r.SetMethod(rmPOST);
             r.SetSendChunked(true);
             stream.SetPosition(0);
             r.SetRequestStream(&stream);
         },
         "REQUEST POST /s 1.1\nH Host: h\nH Connection: keep-alive\nH Transfer-Encoding: chunked\nBODY " +
             testutil::HexText(std::string(40000, 'z')) + "\nEND\n"},
        {"PATCH chunked from OnGetNextChunkData", "http://h/e",
         [](auto& r) {
             r.SetMethod(rmPATCH);
             r.SetSendChunked(true);
             next = 0;
             r.OnGetNextChunkData = [](TObject*, const uint8_t*& buf, int32_t& count) {
                 if (next < 2) {
                     buf = reinterpret_cast<const uint8_t*>(chunks[next].data());
                     count = static_cast<int32_t>(chunks[next].size());
                     ++next;
                 }
             };
         },
         "REQUEST PATCH /e 1.1\nH Host: h\nH Connection: keep-alive\nH Transfer-Encoding: chunked\nBODY " +
             testutil::HexText("hello world") + "\nEND\n"},
        {"DELETE without body", "http://h/d", [](auto& r) { r.SetMethod(rmDELETE); },
         "REQUEST DELETE /d 1.1\nH Host: h\nH Connection: keep-alive\nBODY \nEND\n"},
        {"CONNECT to an IPv6 literal", "https://[::1]:8443/",
         [](auto& r) {
             r.SetMethod(rmCONNECT);
             r.SetUserAgent("tessaly");
         },
         "REQUEST CONNECT [::1]:8443 1.1\nH Host: [::1]:8443\nH Connection: keep-alive\nH User-Agent: "
         "tessaly\n"
         "BODY \nEND\n"},
    };
    for (const TCase& c : cases) {
        TQvHttpWebRequest r(c.Url);
        c.Set(r);
        EXPECT_EQ(H11(Send(r)), c.Want) << c.What;
    }
}

} // namespace
} // namespace tessaly
