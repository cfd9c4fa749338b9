// The HTTP client's send loop: one connection per attempt (lent by a pool or the
// request's own), the client's CONNECT through an HTTP proxy, the switch to TLS,
// then redirects, retries after 502, 503 or 504, one more try when a reused idle
// connection fails before any byte of the reply, one Digest answer and the caller's
// authentication event, and the mapping of whatever ended the send to the exception
// the caller sees (a read time-out at once, naming the URL and the limit).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "runtime/RtlFormat.h"
#include "runtime/RtlMethod.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpParser.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvIOHandler.h"
#include "transport/QvVio.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

namespace HxHttpSendConsts {
constexpr const char* SOperationCanceled = "Operation canceled";
constexpr const char* SInsecureRedirect =
    "The redirect from %s to %s is refused: a secure request does not continue without TLS";
constexpr const char* SUseProxyRefused = "The redirect to a proxy (305 Use Proxy) is refused";
constexpr const char* SRedirectWithoutLocation = "%s answered %d %s without a Location to follow";
constexpr const char* SRedirectLoop = "Redirect loop: %s answered %d %s with a Location to itself";
constexpr const char* SRedirectNotFollowed = "Redirect not followed: %s answered %d %s with the Location %s";
constexpr const char* SRedirectSchemeRefused =
    "The redirect from %s to a \"%s\" URL is refused: the client speaks http, https, ws and wss only";
constexpr const char* STooManyRedirects =
    "Too many redirects: %s answered %d %s after the %d redirects allowed from %s were followed";
constexpr const char* SAuthenticationFailed = "Authentication failed: %s answered %d %s to %s%s";
constexpr const char* SProxyAuthenticationFailed =
    "Proxy authentication failed: the proxy %s:%d answered %d %s to CONNECT %s with %s%s";
constexpr const char* SServerAsksFor = "; it asks for %s";
constexpr const char* SReplyTimeout = "Time-out: no reply from %s within the read time-out of %d s";
constexpr const char* SRequestNotTaken = "Time-out: the server at %s did not take the request within %d s";
constexpr const char* SReplyHeadTimeout =
    "Time-out: the reply from %s did not complete its head within the read time-out of %d s";
constexpr const char* SProxyReplyTimeout =
    "Time-out: the proxy %s:%d did not answer the CONNECT to %s within the read time-out of %d s";
constexpr const char* SProxyReplyHeadTimeout = "Time-out: the proxy %s:%d did not complete its answer to the "
                                               "CONNECT to %s within the read time-out of %d s";
constexpr const char* SProxyNotHttp = "The proxy on host '%s' port %d answered the HTTP CONNECT request with "
                                      "what is not HTTP (is it an HTTP proxy?)";
// An error body is kept for the exception up to this size; the rest is left unread
// and the connection is closed.
constexpr int32_t MaxErrorBody = 1 << 20;
} // namespace HxHttpSendConsts

using namespace HxHttpSendConsts;

namespace {

std::mutex GRetryHookLock;
std::function<void(uint32_t)> GRetryHook;

bool IsRedirection(int32_t status) {
    return status >= 300 && status <= 308;
}

bool IsRetryStatus(int32_t status) {
    return status == 502 || status == 503 || status == 504;
}

std::string UrlForMessage(const std::string& url) {
    return THxHttpParser::UrlForMessage(url);
}

// Every value of a header field that may come on several lines (a challenge for each
// scheme), joined as one list.
std::string HeaderValues(const THxWebHeaderCollection& headers, const char* name) {
    std::string out;
    for (int32_t i = 0; i < headers.GetCount(); ++i)
        if (SameText(headers.GetKey(i), name) && !headers.GetValue(i).empty())
            out += (out.empty() ? "" : ", ") + headers.GetValue(i);
    return out;
}

// Control characters of outside text in an error text, as "?".
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// A resolved Location for an error text, as every URL in a text is shown (no user
// information, no query); what is no URL at all is shown up to its query. Control
// characters, outside text, as "?" either way.
std::string LocationForMessage(const std::string& location) {
    if (location.find("//") != std::string::npos)
        return Printable(UrlForMessage(location));
    return Printable(location.substr(0, location.find_first_of("?#")));
}

// The scheme of an absolute reference with its colon ("https:"), else empty.
std::string SchemeOf(const std::string& reference) {
    if (reference.empty() || !std::isalpha(static_cast<uint8_t>(reference[0])))
        return {};
    for (size_t i = 1; i < reference.size(); ++i) {
        const char c = reference[i];
        if (c == ':')
            return reference.substr(0, i + 1);
        if (!std::isalnum(static_cast<uint8_t>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

bool IsWebScheme(const std::string& scheme) {
    return SameText(scheme, "http:") || SameText(scheme, "https:") || SameText(scheme, "ws:") ||
           SameText(scheme, "wss:");
}

// The "." and ".." segments of a merged path taken out (RFC 3986, 5.2.4): "/a/b/../c"
// is "/a/c", and no ".." climbs above the root.
std::string RemoveDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0 || in.compare(0, 3, "/./") == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            const size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const size_t next = in.find('/', 1);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// Whether bytes that came could begin an HTTP status line ("HTTP/").
bool StartsAsHttp(std::string_view bytes) {
    constexpr std::string_view http = "HTTP/";
    const size_t n = std::min(bytes.size(), http.size());
    for (size_t i = 0; i < n; ++i)
        if ((bytes[i] >= 'a' && bytes[i] <= 'z' ? bytes[i] - 32 : bytes[i]) != http[i])
            return false;
    return true;
}

bool IsSecureScheme(const std::string& scheme) {
    return SameText(scheme, "https:") || SameText(scheme, "wss:");
}

// Scheme, host and port of a URL as the send loop reads it.
struct TOrigin {
    std::string Scheme, Host;
    int32_t Port = 0;
};

TOrigin OriginOf(const std::string& url) {
    std::string scheme, user, password, host, port, path, document, params, query, fragment;
    THxHttpParser::ParseURL(url, scheme, user, password, host, port, path, document, params, query, fragment);
    if (scheme.empty())
        scheme = "http:";
    TOrigin o;
    o.Scheme = scheme;
    o.Host = host;
    int32_t n = 0;
    if (port.size() > 1 && TryStrToInt(port.substr(1), n))
        o.Port = n;
    else
        o.Port = std::stoi(THxHttpWebRequestBase::GetDefaultPort(scheme));
    return o;
}

bool SameOrigin(const TOrigin& a, const TOrigin& b) {
    return SameText(a.Scheme, b.Scheme) && SameText(a.Host, b.Host) && a.Port == b.Port;
}

// The error body as text, at most MaxErrorBody bytes of it, read within the read
// time-out as a whole: it is part of the answer GetResponse waits for, and a server
// sending it a byte at a time must not hold that. What came by then is the text.
std::string ReadErrorBody(THxHttpWebResponse& response, bool& cut) {
    std::string text;
    cut = false;
    uint8_t piece[16384];
    // As the response's own deadline, so that a read it ends hands out what came.
    struct TDeadline {
        THxHttpWebResponse& Response;
        uint64_t Saved;
        int32_t SavedSeconds;
        ~TDeadline() { Response.SetDeadline(Saved, SavedSeconds); }
    } restore{response, response.Deadline(), response.DeadlineSeconds()};
    if (response.ReadTimeout() > 0) {
        const uint64_t bound =
            GetMonotonicTickCount64() + static_cast<uint64_t>(response.ReadTimeout()) * 1000u;
        if (restore.Saved == 0 || bound < restore.Saved)
            response.SetDeadline(bound);
    }
    while (static_cast<int32_t>(text.size()) < MaxErrorBody) {
        const int32_t want =
            std::min<int32_t>(sizeof piece, MaxErrorBody - static_cast<int32_t>(text.size()));
        int32_t n = 0;
        try {
            n = response.Read(piece, 0, want);
        } catch (const SocketException&) {
            if (response.Deadline() == 0 || GetMonotonicTickCount64() < response.Deadline() ||
                response.BodyFailed())
                throw;
            cut = true;
            return text;
        }
        if (n <= 0)
            return text;
        text.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
    }
    cut = true;
    return text;
}

// The read time-out in seconds when the connection's last read ended by it, else 0.
int32_t ReadTimeoutSeconds(THxSecureConnection& connection, const SocketException& e, int32_t limit) {
    if (const int32_t seconds = connection.LastReadTimedOut(); seconds > 0)
        return seconds;
    // A TLS client keeps no transport here: its error's code tells.
    const int32_t code = e.ErrorCode();
    return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT ? std::max(limit, 1) : 0;
}

std::string MessageOf(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Exception& x) {
        return x.Message();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return std::string();
    }
}

} // namespace

void THxHttpWebRequestBase::SetRetryWaitHook(std::function<void(uint32_t ms)> hook) {
    std::lock_guard<std::mutex> guard(GRetryHookLock);
    GRetryHook = std::move(hook);
}

void THxHttpWebRequestBase::CheckCanceled() {
    TLockGuard guard(FRequestLock);
    if (FAborted)
        throw OperationCanceledException(SOperationCanceled);
}

void THxHttpWebRequestBase::WakeRetryWait() {
    FWakeEvent.SetEvent();
}

void THxHttpWebRequestBase::WaitBeforeRetry(uint32_t ms, THxCancellationToken* token) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> guard(GRetryHookLock);
        hook = GRetryHook;
    }
    if (hook)
        hook(ms);
    else
        FWakeEvent.WaitFor(ms);
    CheckCanceled();
    if (token)
        token->ThrowIfCancellationRequested();
}

std::unique_ptr<THxHttpWebResponse> THxHttpWebRequestBase::GetResponse(THxCancellationToken* token) {
    auto response = std::make_unique<THxHttpWebResponse>();
    response->SetReadTimeout(FReadWriteTimeout);
    response->SetDeadline(FDeadline, FDeadlineSeconds);
    InternalGetResponse(*response, token);
    return response;
}

std::unique_ptr<THxSecureConnectionParametersBase>
THxHttpWebRequestBase::AttemptParameters(bool secure) const {
    std::unique_ptr<THxSecureConnectionParametersBase> p = CreateConnectionParameters();
    const THxWebProxy& proxy = *FProxy;
    const bool httpProxy = !proxy.Address().empty() && proxy.SocksVersion() == svNoSocks;
    p->ConnectionGroupName = FConnectionGroupName;
    // A pooled connection through an HTTP proxy is a tunnel to one origin: the origin
    // joins the pool key, or a later request to another server would be sent down it.
    if (!FConnectionGroupName.empty() &&
        (httpProxy || (proxy.UseSystemSettings() && proxy.SocksVersion() == svNoSocks)))
        p->ConnectionGroupName += "\n" + HostForHeader() + ":" + std::to_string(FPort);
    if (httpProxy) {
        p->Hostname = proxy.Address();
        p->Port = proxy.Port();
    } else {
        p->Hostname = FHostName;
        p->Port = FPort;
    }
    p->IPVersion = FIPVersion;
    p->Timeout = FReadWriteTimeout;
    // The connect and a TLS handshake wait no longer than the exchange's deadline.
    if (FDeadline != 0) {
        const uint64_t now = GetMonotonicTickCount64();
        const int32_t left =
            FDeadline <= now
                ? 1
                : static_cast<int32_t>(std::min<uint64_t>((FDeadline - now + 999) / 1000, INT32_MAX));
        if (p->Timeout <= 0 || left < p->Timeout)
            p->Timeout = left;
    }
    p->IsSecure = secure;
    p->WaitForTLSData = FWaitForTLSData;
    TProxyOptions& o = *p->ProxyOptions();
    o.SetHostname(proxy.Address());
    o.SetPort(proxy.Port());
    o.SetUsername(proxy.Credentials()->UserName());
    o.SetPassword(proxy.Credentials()->Password());
    o.SetSocksVersion(proxy.SocksVersion());
    o.SetUseSystemSettings(proxy.UseSystemSettings());
    // The client makes its own CONNECT; the transport only reaches the proxy.
    o.SetIgnoreHttpProxy(true);
    // A value, not the request: the pool keeps a copy of these parameters.
    const TQvProxyType type = GetProxyType();
    o.SetOnSelectProxyType([type](TQvProxyType& t) { t = type; });
    return p;
}

std::unique_ptr<THxSecureConnectionParametersBase> TQvHttpWebRequest::CreateConnectionParameters() const {
    auto p = std::make_unique<TQvSecureConnectionParameters>();
    p->SSLOptions()->Assign(FSSLOptions.get());
    p->SSLOptions()->SetServerName(HostName());
    p->IOHandler = FIOHandler;
    if (FIOHandler)
        FIOHandler->SetWaitForTLSData(WaitForTLSData());
    return p;
}

std::unique_ptr<THxSecureConnectionParametersBase> THxHttpWebRequest::CreateConnectionParameters() const {
    auto p = std::make_unique<THxSecureConnectionParameters>();
    if (p->SSLOptions() && FSSLOptions) {
        p->SSLOptions()->CopyFrom(*FSSLOptions);
        p->SSLOptions()->SetTargetHost(HostName());
    }
    return p;
}

void THxHttpWebRequestBase::OpenConnection(THxSecureConnectionParametersBase& parameters, bool pooled) {
    if (!pooled) {
        auto* c = new THxSecureConnection();
        try {
            c->Init(parameters);
            AttachConnection(c);
        } catch (...) {
            TQvWebHandler::Release(c);
            throw;
        }
        // The request's reference is the one that stays.
        TQvWebHandler::Release(c);
        return;
    }
    THxSecureConnection* c = THxConnectionPoolManager::GetConnection(parameters);
    try {
        AttachConnection(c);
    } catch (...) {
        c->Release();
        throw;
    }
    c->SetTimeout(FReadWriteTimeout);
}

void THxHttpWebRequestBase::DropConnection(THxHttpWebResponse& response) {
    TQvWebHandler* c = FCurrentConnection;
    if (!c)
        return;
    {
        TLockGuard guard(FRequestLock);
        FCurrentConnection = nullptr;
        FHandOut = 0;
    }
    // Closed and taken out of its pool: a connection that served a redirect, a retry
    // or a challenge is not reused. Nothing more of its server's is waited for: over
    // TLS the closing alert goes if it fits at once. The wait for the server's answer
    // to it took a read time-out of its own before the next attempt, out of the
    // exchange's one deadline, from a server that kept the connection without reading.
    if (auto* sc = dynamic_cast<THxSecureConnection*>(c)) {
        const TWriteDeadlineScope limit(GetMonotonicTickCount64());
        GiveUpConnection(*sc);
    }
    if (response.SecureConnection() == c)
        response.AttachConnection(nullptr);
    TQvWebHandler::Release(c);
}

int32_t THxHttpWebRequestBase::NamedBound(int32_t seconds) const {
    // The exchange's deadline ended the wait: the bound the caller set, not the read
    // time-out it left (a routed login's tunnel waits only what the first login left
    // of the one Connection Timeout, which its text names).
    if (FDeadline != 0 && FDeadlineSeconds > 0 && GetMonotonicTickCount64() >= FDeadline)
        return FDeadlineSeconds;
    return seconds;
}

std::string THxHttpWebRequestBase::ResolveLocation(const std::string& location) const {
    if (!SchemeOf(location).empty())
        return location;
    // A network-path reference ("//host/x") keeps the scheme.
    if (location.compare(0, 2, "//") == 0)
        return FProtocol + location;
    // Anything else keeps the scheme, host and port text of the URL it answered.
    const std::string origin = FProtocol + "//" + HostForHeader() + FPortText;
    const size_t end = location.find_first_of("?#");
    std::string path = location.substr(0, end);
    std::string rest = end == std::string::npos ? std::string() : location.substr(end);
    const std::string base = FPath + FDocument;
    if (path.empty()) {
        // "?q" is this path with another query; "#f" this very URL.
        if (!rest.empty() && rest[0] == '#')
            rest = FQuery + rest;
        return origin + base + FParams + rest;
    }
    // A relative path ("next.php", "../x") is taken from the folder of this one.
    if (path[0] != '/')
        path = base.substr(0, base.rfind('/') + 1) + path;
    return origin + RemoveDotSegments(path) + rest;
}

bool THxHttpWebRequestBase::FollowRedirect(THxHttpWebResponse& response, std::string location) {
    const int32_t status = response.NumericStatusCode();
    if (status == 305)
        throw HttpException(SUseProxyRefused, status);
    // Only what the client speaks: another scheme's URL (ftp:, file:, mailto:) would be
    // asked for over HTTP at a port of its default.
    if (const std::string scheme = SchemeOf(location); !IsWebScheme(scheme))
        throw HttpException(
            Format(SRedirectSchemeRefused, UrlForMessage(FAddress), Printable(scheme.substr(0, 16))), status);
    const TOrigin from{FProtocol, FHostName, FPort};
    const TOrigin to = OriginOf(location);
    if (IsSecureScheme(from.Scheme) && !IsSecureScheme(to.Scheme))
        throw HttpException(Format(SInsecureRedirect, from.Scheme, to.Scheme), status);
    const bool sameOrigin = SameOrigin(from, to);
    if (!sameOrigin) {
        // Another server gets none of what was meant for this one: the credentials
        // (the URL's user information was copied into them), a Digest or caller's
        // Authorization header, the cookies (the list and a caller's own Cookie line)
        // and a caller's Proxy-Authorization line, which inside the tunnel reaches the
        // server. The proxy's own credentials stay: they go to the same proxy, on the
        // CONNECT only.
        FCredentials->SetUserName(std::string());
        FCredentials->SetPassword(std::string());
        FCredentials->SetToken(std::string());
        for (int32_t i = FHeaders->GetCount() - 1; i >= 0; --i)
            if (SameText(FHeaders->GetKey(i), "Authorization") || SameText(FHeaders->GetKey(i), "Cookie") ||
                SameText(FHeaders->GetKey(i), "Proxy-Authorization"))
                FHeaders->Delete(i);
        FCookies->Clear();
    } else if (response.Cookies()->Count() > 0) {
        FCookies->Assign(response.Cookies());
    }
    FAddress = location;
    // 303 asks for the result elsewhere, and 301 or 302 after a POST are followed the
    // same way by every client: the next request is a GET without the body, so a
    // body the server may have acted on is never sent twice. 307 and 308 keep the
    // method and the body by their definition.
    const bool toGet = FMethod == rmCONNECT || (status == 303 && FMethod != rmHEAD && FMethod != rmGET) ||
                       ((status == 301 || status == 302) && FMethod == rmPOST);
    if (toGet) {
        // The caller learns that its body was not sent (BodyDropped).
        if (MethodHasBody(FMethod) && (FSendChunked || FContentLength > 0 || !FRequestBuffer.empty()))
            FBodyDropped = true;
        FMethod = rmGET;
        FOriginalMethod = rmGET;
        FSendChunked = false;
        FTransferEncoding.clear();
    }
    return true;
}

std::string THxHttpWebRequestBase::AuthenticationFailure(const THxHttpWebResponse& response,
                                                         bool digestTried) const {
    const int32_t status = response.NumericStatusCode();
    if (response.Method() == rmCONNECT) {
        const THxNetworkCredential& pc = *FProxy->Credentials();
        const std::string tried = !pc.UserName().empty()
                                      ? Format("Basic credentials of user \"%s\"", pc.UserName())
                                      : std::string("no credentials");
        const std::string asks =
            THxHttpParser::ChallengeSchemes(HeaderValues(*response.Headers(), "Proxy-Authenticate"));
        return Format(SProxyAuthenticationFailed, FProxy->Address(), FProxy->Port(), status,
                      response.StatusDescription(), HostForHeader() + ":" + std::to_string(FPort), tried,
                      asks.empty() ? std::string() : Format(SServerAsksFor, asks));
    }
    bool ownHeader = false;
    for (int32_t i = 0; i < FHeaders->GetCount() && !ownHeader; ++i)
        ownHeader = SameText(FHeaders->GetKey(i), "Authorization");
    std::string tried;
    if (digestTried)
        tried = Format("a Digest answer for user \"%s\"", FCredentials->UserName());
    else if (ownHeader)
        tried = "the caller's Authorization header";
    else if (FCredentials->AuthenticationType() == watBearerToken && !FCredentials->Token().empty())
        tried = "a Bearer token";
    else if (FCredentials->AuthenticationType() == watBasic && !FCredentials->UserName().empty())
        tried = Format("Basic credentials of user \"%s\"", FCredentials->UserName());
    else
        tried = "a request without credentials";
    const std::string asks = THxHttpParser::ChallengeSchemes(
        HeaderValues(*response.Headers(), status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate"));
    return Format(SAuthenticationFailed, UrlForMessage(FAddress), status, response.StatusDescription(), tried,
                  asks.empty() ? std::string() : Format(SServerAsksFor, asks));
}

void THxHttpWebRequestBase::InternalGetResponse(THxHttpWebResponse& response, THxCancellationToken* token) {
    CheckCanceled();
    CheckNotExecuted();
    CheckRequest();
    FLastStatusCode = 0;
    FLastStatusText.clear();
    {
        TLockGuard guard(FRequestLock);
        if (!FAborted)
            FWakeEvent.ResetEvent();
    }
    FRequestWritten = false;
    FBodyDropped = false;
    std::string errorBody;
    int32_t retries = 0, redirects = 0;
    bool digestTried = false, staleRetried = false;

    // The token wakes a pause between retries as Abort does.
    const TMethod wake = TMethod::Bind<&THxHttpWebRequestBase::WakeRetryWait>(this);
    struct TWakeRegistration {
        THxCancellationToken* Token;
        TMethod Wake;
        ~TWakeRegistration() {
            if (Token)
                Token->Unregister(Wake);
        }
    } registration{token, wake};
    if (token)
        token->Register(wake);

    try {
        bool repeat;
        do {
            repeat = false;
            // An attempt that fails before its reply is not named as the status the one
            // before it got (a redirect's "Found").
            response.SetNumericStatusCode(0);
            DoBeforeSendRequest();
            ParseAddress();
            const bool secure = IsSecureScheme(FProtocol);
            const bool pooled = !FConnectionGroupName.empty() && FKeepAlive;
            {
                std::unique_ptr<THxSecureConnectionParametersBase> parameters = AttemptParameters(secure);
                CheckCanceled();
                OpenConnection(*parameters, pooled);
            }
            auto* connection = static_cast<THxSecureConnection*>(FCurrentConnection);
            response.AttachConnection(connection);
            response.SetNumericStatusCode(0);
            if (token)
                token->ThrowIfCancellationRequested();
            CheckCanceled();

            // An idle connection the pool lent is open already; only such a one may have
            // been closed by the server while it waited.
            const bool reused = connection->Valid();
            if (!reused) {
                try {
                    connection->Connect(token, FDeadline);
                } catch (const SocketException& e) {
                    throw SocketException(OneLineErrorText(e.Message()), e.ErrorCode());
                }
                FProxy->SetSystemProxyUsed(connection->GetSystemProxyUsed());
                if ((!FProxy->Address().empty() || FProxy->SystemProxyUsed()) &&
                    FProxy->SocksVersion() == svNoSocks && FMethod != rmCONNECT) {
                    FOriginalMethod = FMethod;
                    bool connectSent = false;
                    try {
                        CheckCanceled();
                        FMethod = rmCONNECT;
                        SendRequest(token);
                        connectSent = true;
                        response.SetMethod(rmCONNECT);
                        response.SetResponseUri(FAddress);
                        CheckCanceled();
                        response.RetrieveHeaders(token);
                    } catch (const SocketException& e) {
                        FMethod = FOriginalMethod;
                        if (const int32_t seconds =
                                connectSent ? ReadTimeoutSeconds(*connection, e, FReadWriteTimeout) : 0;
                            seconds > 0)
                            throw SocketException(
                                Format(response.HeadStarted() ? SProxyReplyHeadTimeout : SProxyReplyTimeout,
                                       FProxy->Address(), FProxy->Port(),
                                       HostForHeader() + ":" + std::to_string(FPort), NamedBound(seconds)),
                                ETIMEDOUT);
                        // A proxy of another kind (SOCKS) answers a request it cannot
                        // read with bytes of its own protocol and closes the connection:
                        // named as the proxy, as every road does.
                        if (connectSent && response.HeadStarted() && !response.StatusLineRead() &&
                            !Aborted() && !StartsAsHttp(connection->UnreadBytes()))
                            throw SocketException(Format(SProxyNotHttp, FProxy->Address(), FProxy->Port()),
                                                  e.ErrorCode());
                        // Or closes it without a byte.
                        if (connectSent && !response.HeadStarted() && !Aborted()) {
                            const std::string last =
                                connection->Vio() ? connection->Vio()->LastErrorMessage() : std::string();
                            if (last.empty())
                                throw SocketException(Format(QvVioTcpConsts::SProxyClosed, FProxy->Address(),
                                                             FProxy->Port(), "HTTP CONNECT", "an HTTP"),
                                                      e.ErrorCode());
                            throw SocketException(Format(QvVioTcpConsts::SProxyFailed, FProxy->Address(),
                                                         FProxy->Port(), "HTTP CONNECT",
                                                         OneLineErrorText(last)),
                                                  e.ErrorCode());
                        }
                        throw;
                    } catch (const HttpException& e) {
                        FMethod = FOriginalMethod;
                        if (std::string_view(e.Message()) == HxHttpResponseConsts::SUnknownProtocol)
                            throw SocketException(Format(SProxyNotHttp, FProxy->Address(), FProxy->Port()));
                        throw;
                    } catch (...) {
                        FMethod = FOriginalMethod;
                        throw;
                    }
                    FMethod = FOriginalMethod;
                }
            }

            const int32_t tunnel = response.NumericStatusCode();
            if (tunnel == 0 || tunnel == 200) {
                response.SetNumericStatusCode(0);
                bool awaitingReply = false;
                try {
                    if (secure) {
                        BeforeSecure(*connection);
                        CheckCanceled();
                        connection->SetIsSecure(true);
                    }
                    FOriginalMethod = FMethod;
                    CheckCanceled();
                    FRequestWritten = true;
                    SendRequest(token);
                    DoAfterSendRequest();
                    if (OnConnected)
                        OnConnected(this);
                    CheckCanceled();
                    response.SetMethod(FMethod);
                    // The texts of the reply's own failures name the URL it answers.
                    response.SetResponseUri(FAddress);
                    awaitingReply = true;
                    response.RetrieveHeaders(token);
                    awaitingReply = false;
                    DoAfterRetrieveHeaders();
                } catch (const SocketException& e) {
                    // A server that took the request and stays silent is not asked again.
                    if (const int32_t seconds =
                            awaitingReply ? ReadTimeoutSeconds(*connection, e, FReadWriteTimeout) : 0;
                        seconds > 0)
                        throw SocketException(
                            Format(response.HeadStarted() ? SReplyHeadTimeout : SReplyTimeout,
                                   UrlForMessage(FAddress), NamedBound(seconds)),
                            ETIMEDOUT);
                    // A write the exchange's deadline ended: a server that stopped reading the
                    // request (sent in part, so never sent again).
                    if (!awaitingReply && FDeadline != 0 && e.ErrorCode() == ETIMEDOUT &&
                        GetMonotonicTickCount64() >= FDeadline)
                        throw SocketException(
                            Format(SRequestNotTaken, UrlForMessage(FAddress), DeadlineSeconds()), ETIMEDOUT);
                    // What fails on a reused idle connection before any byte of the reply
                    // is a connection the server closed while it waited: sent once more on
                    // another. Never a body-carrying write that may have reached the
                    // server, which may have acted on it already.
                    const bool replyStarted = awaitingReply && response.HeadStarted();
                    if (!pooled || !reused || replyStarted || staleRetried ||
                        FMaximumAutomaticReconnections < 1 ||
                        ((FMethod == rmPOST || FMethod == rmPATCH) && FRequestWritten))
                        throw;
                    staleRetried = true;
                    repeat = true;
                }
            }

            const int32_t status = response.NumericStatusCode();
            // A proxy that refuses the CONNECT is named, as on every other road: its bare
            // reason ("Forbidden", "Bad Gateway") read as the server's.
            const auto statusError = [&] {
                if (response.Method() != rmCONNECT)
                    return HttpException(response.StatusDescription(), status, errorBody);
                std::string reason = Format("%d %s", status, response.StatusDescription());
                for (char& c : reason)
                    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
                        c = '?';
                return HttpException(Format(QvVioTcpConsts::SHttpProxyRefused, reason,
                                            FProxy->Address() + ":" + std::to_string(FProxy->Port())),
                                     status, errorBody);
            };
            // A proxy's 502, 503 or 504 to the CONNECT is its refusal of the tunnel, as
            // every other answer but 200 is: not asked again (below, named as the proxy's).
            if (IsRetryStatus(status) && response.Method() != rmCONNECT) {
                if ((FMethod == rmPOST || FMethod == rmPATCH) && FRequestWritten)
                    throw statusError();
                if (++retries > FMaximumAutomaticReconnections)
                    throw statusError();
                uint32_t waitMs = static_cast<uint32_t>(retries) * 1000u;
                if (status == 503) {
                    if (response.RetryAfter() <= 0 || response.RetryAfter() > FReadWriteTimeout)
                        throw statusError();
                    waitMs = static_cast<uint32_t>(response.RetryAfter()) * 1000u;
                }
                // The retries are part of the one exchange: a wait that would end at or
                // past its deadline fails now with the status, rather than sleep only to
                // find no time left.
                if (FDeadline != 0 && GetMonotonicTickCount64() + waitMs >= FDeadline)
                    throw statusError();
                WaitBeforeRetry(waitMs, token);
                repeat = true;
            } else if (IsRedirection(status) && response.Method() == rmCONNECT) {
                // A proxy's redirect is its refusal of the tunnel: the CONNECT is not sent
                // elsewhere.
                throw statusError();
            } else if (IsRedirection(status)) {
                // This head's own Location: the response keeps an earlier one when a
                // later head names none.
                const std::string found = response.Headers()->GetValueByKey("Location");
                const std::string here = UrlForMessage(FAddress);
                if (found.empty())
                    throw HttpException(
                        Format(SRedirectWithoutLocation, here, status, response.StatusDescription()), status);
                // Resolved against this URL: a relative one ("next.php", "?a=1", "../x")
                // names a place on this server, never a host of its own name.
                const std::string location = ResolveLocation(found);
                // A caller that follows none (the tunnel, whose every request is the
                // script's) gets the redirect as its failure, with where it pointed.
                if (FMaximumAutomaticRedirections <= 0)
                    throw HttpException(Format(SRedirectNotFollowed, here, status,
                                               response.StatusDescription(), LocationForMessage(location)),
                                        status);
                if (location == FAddress)
                    throw HttpException(Format(SRedirectLoop, here, status, response.StatusDescription()),
                                        status);
                if (++redirects > FMaximumAutomaticRedirections)
                    throw HttpException(Format(STooManyRedirects, here, status, response.StatusDescription(),
                                               FMaximumAutomaticRedirections, UrlForMessage(FRequestUri)),
                                        status);
                repeat = FollowRedirect(response, location);
            } else if (status >= 400) {
                CheckCanceled();
                if ((response.ContentLength() > 0 || response.IsChunked()) &&
                    !FAllowedStatusCodes.Contains(StatusCodeFromNumber(status))) {
                    bool cut = false;
                    errorBody = ReadErrorBody(response, cut);
                }
                if (status == 401) {
                    if (!digestTried &&
                        TryDigestAuthentication(response.Headers()->GetValueByKey("WWW-Authenticate"))) {
                        digestTried = true;
                        repeat = true;
                    } else if (OnAuthenticationNeeded) {
                        OnAuthenticationNeeded(this);
                        repeat = true;
                    }
                }
                if (!repeat) {
                    if (status == 401 || status == 407)
                        throw HttpException(AuthenticationFailure(response, digestTried), status, errorBody);
                    throw statusError();
                }
            } else if (response.Method() == rmCONNECT && FMethod != rmCONNECT && status != 200) {
                // Only a 200 opens the tunnel: any other answer (a 101, another 2xx) is
                // the proxy's, and handed on as the reply it passed for the answer to a
                // request that was never sent.
                throw statusError();
            }

            if (repeat) {
                DropConnection(response);
                CheckCanceled();
            }
        } while (repeat);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (OnConnected)
            OnConnected(this);
        FLastStatusCode = response.NumericStatusCode();
        FLastStatusText = response.StatusDescription();
        if (FLastStatusText.empty())
            FLastStatusText = MessageOf(error);
        if (FLastStatusCode != 0 && FAllowedStatusCodes.Contains(StatusCodeFromNumber(FLastStatusCode)))
            return;
        DropConnection(response);
        // Abort closes the transport under a blocked read or write: the failure it
        // causes is the cancellation, whatever it looks like (a read begun just after
        // the close finds no connection and no status line, which fails as an unknown
        // protocol).
        if (FLastStatusCode == 0 && Aborted()) {
            try {
                std::rethrow_exception(error);
            } catch (const OperationCanceledException&) {
                throw;
            } catch (...) {
                throw OperationCanceledException(SOperationCanceled);
            }
        }
        if (FLastStatusCode != 0 && FLastStatusCode != 200) {
            // The loop's own HttpException for this status (a refused redirect, the
            // error with its body) keeps its text; anything else raised while the
            // status was known becomes the status's error.
            try {
                std::rethrow_exception(error);
            } catch (const HttpException& e) {
                if (e.NumericStatusCode() == FLastStatusCode)
                    throw;
            } catch (...) {
            }
            throw HttpException(FLastStatusText, FLastStatusCode, errorBody);
        }
        std::rethrow_exception(error);
    }
    if (OnConnected)
        OnConnected(this);
    response.SetResponseUri(FAddress);
}

} // namespace tessaly
