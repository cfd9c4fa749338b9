#pragma once
// The HTTP/1.1 request: its properties, body and the exact bytes of its head and
// body on a connection. THxHttpWebRequestBase is the one implementation; the
// database road's TQvHttpWebRequest adds TSSLOptions and the I/O handler, the
// tunnels' THxHttpWebRequest the TLS client options the TLS library registers.
//
// A request is prepared and sent by one thread; only Abort may come from another,
// and it takes RequestLock. While a connection is attached the request is
// "executed" and every setter refuses.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/CLRClasses.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpSettings.h"
#include "transport/QvWebHandler.h"

namespace tessaly {

class TQvIOHandler;
class THxHttpWebResponse;
class THxSecureConnection;
class THxSecureConnectionParametersBase;

enum THxRequestMethod : uint8_t {
    rmGET,
    rmHEAD,
    rmOPTIONS,
    rmPOST,
    rmPUT,
    rmDELETE,
    rmTRACE,
    rmCONNECT,
    rmPATCH
};
const char* RequestMethodName(THxRequestMethod m);
// OPTIONS, POST, PUT, DELETE, TRACE and PATCH.
bool MethodHasBody(THxRequestMethod m);

// Sequential read and write of the request body, as stream consumers expect it.
class ISequentialStream {
public:
    virtual ~ISequentialStream() = default;
    virtual int32_t ISequentialStreamRead(void* dest, uint32_t count, uint32_t* read) = 0;
    virtual int32_t ISequentialStreamWrite(const void* data, uint32_t count, uint32_t* written) = 0;
};

using THxOnGetNextChunkDataEvent =
    std::function<void(TObject* sender, const uint8_t*& buffer, int32_t& count)>;
using THxBeforeSendDataEvent =
    std::function<void(TObject* sender, int64_t offset, int64_t count, bool& cancel)>;

// A component (owner, name, tag, free notification) on both roads: an owner frees its
// requests with itself.
class THxHttpWebRequestBase : public TComponent, public ISequentialStream {
    TESSALY_CLASS(THxHttpWebRequestBase, TComponent)
public:
    ~THxHttpWebRequestBase() override;

    // ---- string properties written into header lines unchanged
    const std::string& Accept() const { return FAccept; }
    void SetAccept(const std::string& v) { SetString(FAccept, v); }
    const std::string& Connection() const { return FConnection; }
    void SetConnection(const std::string& v) { SetString(FConnection, v); }
    const std::string& ConnectionGroupName() const { return FConnectionGroupName; }
    void SetConnectionGroupName(const std::string& v) { SetString(FConnectionGroupName, v); }
    const std::string& ContentType() const { return FContentType; }
    void SetContentType(const std::string& v) { SetString(FContentType, v); }
    const std::string& Expect() const { return FExpect; }
    void SetExpect(const std::string& v) { SetString(FExpect, v); }
    const std::string& From() const { return FFrom; }
    void SetFrom(const std::string& v) { SetString(FFrom, v); }
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& v) { SetString(FHost, v); }
    const std::string& Range() const { return FRange; }
    void SetRange(const std::string& v) { SetString(FRange, v); }
    const std::string& Referer() const { return FReferer; }
    void SetReferer(const std::string& v) { SetString(FReferer, v); }
    const std::string& Upgrade() const { return FUpgrade; }
    void SetUpgrade(const std::string& v) { SetString(FUpgrade, v); }
    const std::string& UserAgent() const { return FUserAgent; }
    void SetUserAgent(const std::string& v) { SetString(FUserAgent, v); }
    const std::string& TransferEncoding() const { return FTransferEncoding; }
    // "binary" is refused while SendChunked is set.
    void SetTransferEncoding(const std::string& v);
    const std::string& RequestUri() const { return FRequestUri; }
    // The RequestUri as streamed and published: without a password its user information holds.
    std::string RequestUriWithoutPassword() const;
    // Trimmed of blanks and control characters; also becomes Address.
    void SetRequestUri(const std::string& v);

    // ---- values
    int64_t ContentLength() const { return FContentLength; }
    void SetContentLength(int64_t v) { SetValue(FContentLength, v); }
    TDateTime Date() const { return FDate; }
    void SetDate(TDateTime v) { SetValue(FDate, v); }
    TDateTime IfModifiedSince() const { return FIfModifiedSince; }
    void SetIfModifiedSince(TDateTime v) { SetValue(FIfModifiedSince, v); }
    THxRequestMethod Method() const { return FMethod; }
    void SetMethod(THxRequestMethod v);
    THxRequestMethod OriginalMethod() const { return FOriginalMethod; }
    // The sender's tunnel CONNECT: Method rmCONNECT, OriginalMethod the caller's.
    void SetOriginalMethod(THxRequestMethod v) { FOriginalMethod = v; }
    TIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion v) { SetValue(FIPVersion, v); }
    // 0: no redirect is followed; a 3xx fails the send ("Redirect not followed: ...",
    // naming the URL, the status and the Location).
    int32_t MaximumAutomaticRedirections() const { return FMaximumAutomaticRedirections; }
    void SetMaximumAutomaticRedirections(int32_t v) { SetValue(FMaximumAutomaticRedirections, v); }
    int32_t MaximumAutomaticReconnections() const { return FMaximumAutomaticReconnections; }
    void SetMaximumAutomaticReconnections(int32_t v) { SetValue(FMaximumAutomaticReconnections, v); }
    int32_t SendBlockSize() const { return FSendBlockSize; }
    void SetSendBlockSize(int32_t v) { SetValue(FSendBlockSize, v); }
    bool WaitForTLSData() const { return FWaitForTLSData; }
    void SetWaitForTLSData(bool v) { SetValue(FWaitForTLSData, v); }
    TStream* RequestStream() const { return FRequestStream; }
    // Not owned; read from its current position when SendChunked is set.
    void SetRequestStream(TStream* v) { SetValue(FRequestStream, v); }
    const THxHttpStatusCodes& AllowedStatusCodes() const { return FAllowedStatusCodes; }
    void SetAllowedStatusCodes(const THxHttpStatusCodes& v) { SetValue(FAllowedStatusCodes, v); }
    bool KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(bool v);
    int32_t ReadWriteTimeout() const { return FReadWriteTimeout; }
    void SetReadWriteTimeout(int32_t v);
    // A deadline (monotonic milliseconds; 0: none) for the whole exchange's reads: the
    // reply's head within it as well as within the read time-out, and the response
    // keeps it for its body (THxHttpWebResponse::SetDeadline). `seconds` is the bound
    // it stands for, which a time-out's text names; 0: what is left now, rounded up.
    uint64_t Deadline() const { return FDeadline; }
    void SetDeadline(uint64_t tick, int32_t seconds = 0) {
        FDeadline = tick;
        FDeadlineSeconds = DeadlineBoundSeconds(tick, seconds);
    }
    int32_t DeadlineSeconds() const { return FDeadlineSeconds; }
    bool SendChunked() const { return FSendChunked; }
    void SetSendChunked(bool v);

    // ---- owned objects; the setters copy the values in
    THxRequestCachePolicy* CachePolicy() const { return FCachePolicy.get(); }
    void SetCachePolicy(const THxRequestCachePolicy* v) { AssignInto(FCachePolicy.get(), v); }
    TStringList* Cookies() const { return FCookies.get(); }
    void SetCookies(const TStringList* v) { AssignInto(FCookies.get(), v); }
    THxNetworkCredential* Credentials() const { return FCredentials.get(); }
    void SetCredentials(const THxNetworkCredential* v) { AssignInto(FCredentials.get(), v); }
    THxWebRequestHeaderCollection* Headers() const { return FHeaders.get(); }
    void SetHeaders(const THxWebHeaderCollection* v) { AssignInto(FHeaders.get(), v); }
    THxVersion* ProtocolVersion() const { return FProtocolVersion.get(); }
    void SetProtocolVersion(const THxVersion* v) { AssignInto(FProtocolVersion.get(), v); }
    THxWebProxy* Proxy() const { return FProxy.get(); }
    void SetProxy(const THxWebProxy* v) { AssignInto(FProxy.get(), v); }

    // The stored text form of Headers (name=value lines).
    std::string HeadersText() const { return FHeaders->GetNameValueText(); }
    void SetHeadersText(const std::string& text) { FHeaders->SetNameValueText(text); }

    // ---- events
    THxOnGetNextChunkDataEvent OnGetNextChunkData;
    THxBeforeSendDataEvent BeforeSendData;
    TNotifyEvent OnConnected;
    TNotifyEvent OnAuthenticationNeeded;
    TNotifyEvent BeforeSendRequest;
    TNotifyEvent AfterSendRequest;
    TNotifyEvent AfterRetrieveHeaders;
    // Replaces the instance's random source for the Digest cnonce when set.
    std::function<void(uint8_t* buffer, int32_t count)> DigestRandom;
    void DoBeforeSendRequest();
    void DoAfterSendRequest();
    void DoAfterRetrieveHeaders();

    // ---- body
    void WriteBuffer(const TBytes& bytes, int32_t offset, int32_t count);
    void WriteBuffer(const TBytes& bytes);
    // Replaces the body by the rest of the stream (raises when it exceeds 2 GB - 1).
    void WriteStream(TStream* stream);
    // name=value strings, form-encoded and joined with "&".
    void WriteUrlEncodedData(const TStrings* strings, Encoding* encoding = nullptr);
    int32_t ISequentialStreamRead(void* dest, uint32_t count, uint32_t* read) override;
    int32_t ISequentialStreamWrite(const void* data, uint32_t count, uint32_t* written) override;
    // The body, cut to ContentLength when that is set and shorter.
    void GetRequestData(TBytes& bytes) const;
    const TBytes& RequestBuffer() const { return FRequestBuffer; }

    // ---- state
    int64_t SentBytes() const { return FSentBytes; }
    int32_t LastStatusCode() const { return FLastStatusCode; }
    const std::string& LastStatusText() const { return FLastStatusText; }
    // Whether the last send followed a redirect (303, or 301 or 302 after a POST) that
    // turned the request into a GET without the body it was given: the reply is not
    // the answer to that body, which the server never got from this request.
    bool BodyDropped() const { return FBodyDropped; }
    THxHttpStatusCode GetStatusCode() const { return StatusCodeFromNumber(FLastStatusCode); }
    bool Aborted();
    // Sets Aborted and ends the attached connection; callable from another thread.
    void Abort();
    // Releases the connection and empties the body; the request accepts changes again.
    void Disconnect();
    TQvWebHandler* CurrentConnection() const { return FCurrentConnection; }
    // Takes a counted reference to the connection the request is sent on.
    void AttachConnection(TQvWebHandler* connection);
    bool GetIsSecure() const;
    void CheckNotExecuted() const;

    // ---- address and its parts (filled by ParseAddress)
    const std::string& Address() const { return FAddress; }
    void SetAddress(const std::string& v) { FAddress = v; }
    const std::string& Protocol() const { return FProtocol; }
    const std::string& HostName() const { return FHostName; }
    const std::string& PortText() const { return FPortText; }
    const std::string& Path() const { return FPath; }
    const std::string& Document() const { return FDocument; }
    const std::string& Params() const { return FParams; }
    const std::string& Query() const { return FQuery; }
    const std::string& Fragment() const { return FFragment; }
    int32_t Port() const { return FPort; }
    // Splits Address; an empty scheme becomes "http:", the port comes from the
    // digits after ":" or the scheme's default; user information in the URL fills
    // Credentials ("bob:" and "bob" alike are user bob with an empty password, sent as
    // Basic "bob:").
    void ParseAddress();
    // The host as it goes into a Host line or a CONNECT target: an IPv6 literal in
    // brackets.
    std::string HostForHeader() const;

    static std::string GetDefaultPort(const std::string& scheme);
    TQvProxyType GetProxyType() const;
    // Keeps "keep-alive" or "close" in Connection according to KeepAlive.
    void UpdateConnectionValue();

    // ---- sending
    void CheckRequest();
    // The request line and header block, checked for line breaks before any byte is
    // written.
    std::string ComposeHead();
    void SendRequest(THxCancellationToken* token = nullptr);
    void WriteBody(THxCancellationToken* token);
    void WriteData(const uint8_t* data, int32_t count, THxCancellationToken* token);
    void WriteChunkSize(int32_t count);
    void GetNextChunk(const uint8_t*& data, int32_t& count);

    // The request target as the request line writes it (never the URL's fragment).
    std::string RequestTarget() const;

    // ---- the send loop
    // Sends the request (following redirects, retrying 502, 503 and 504 and a broken
    // pooled connection, answering one Digest challenge) and returns the response
    // with its head read and its body on the connection. The caller owns it.
    std::unique_ptr<THxHttpWebResponse> GetResponse(THxCancellationToken* token = nullptr);
    void InternalGetResponse(THxHttpWebResponse& response, THxCancellationToken* token);
    // Raises OperationCanceledException "Operation canceled" once Abort has run.
    void CheckCanceled();
    // Answers a Digest challenge: True when the request now carries the answer in its
    // "Authorization" header.
    bool TryDigestAuthentication(const std::string& challenge);
    // The pause between retries; Abort and the send's token end it early. A test may
    // replace it (an empty function restores the real wait).
    static void SetRetryWaitHook(std::function<void(uint32_t ms)> hook);

protected:
    // withUri: from a URL (trimmed), WaitForTLSData True.
    THxHttpWebRequestBase(TComponent* owner, const std::string* uri);
    void InitRequest();
    // Ends the connection when Abort runs (a secure connection is disconnected).
    virtual void AbortConnection(TQvWebHandler* connection);
    // The connection parameters of one attempt with the instance's TLS part filled.
    virtual std::unique_ptr<THxSecureConnectionParametersBase> CreateConnectionParameters() const = 0;
    // Called just before an https attempt switches its connection to TLS.
    virtual void BeforeSecure(THxSecureConnection& connection) { (void)connection; }

private:
    void SetString(std::string& field, const std::string& v) {
        CheckNotExecuted();
        field = v;
    }
    template <class T> void SetValue(T& field, const T& v) {
        CheckNotExecuted();
        field = v;
    }
    void AssignInto(TPersistent* field, const TPersistent* v) {
        CheckNotExecuted();
        field->Assign(v);
    }
    void CheckNotChunked() const;
    void AppendBody(const uint8_t* data, size_t count);
    std::unique_ptr<THxSecureConnectionParametersBase> AttemptParameters(bool secure) const;
    void OpenConnection(THxSecureConnectionParametersBase& parameters, bool pooled);
    void DropConnection(THxHttpWebResponse& response);
    // Closes a connection this request holds and hands it back to its pool, also when
    // an abort closed it first.
    static void GiveUpConnection(THxSecureConnection& connection);
    void WaitBeforeRetry(uint32_t ms, THxCancellationToken* token);
    void WakeRetryWait();
    // A Location as the URL it names, resolved against this request's URL as a
    // reference ("next.php", "../x", "?a=1", "//host/x"); an absolute one as it is.
    std::string ResolveLocation(const std::string& location) const;
    bool FollowRedirect(THxHttpWebResponse& response, std::string location);
    // The seconds a time-out's text names: the deadline's bound once it passed, else the
    // read time-out given.
    int32_t NamedBound(int32_t seconds) const;
    // The text of a 401 or 407 that ends the send: the URL (or proxy), the status and
    // what the request tried.
    std::string AuthenticationFailure(const THxHttpWebResponse& response, bool digestTried) const;

    std::string FAccept, FConnection, FConnectionGroupName, FContentType, FExpect, FFrom, FHost, FRange,
        FReferer;
    std::string FRequestUri, FTransferEncoding, FUpgrade, FUserAgent;
    std::unique_ptr<THxRequestCachePolicy> FCachePolicy;
    std::unique_ptr<TStringList> FCookies;
    std::unique_ptr<THxNetworkCredential> FCredentials;
    std::unique_ptr<THxWebRequestHeaderCollection> FHeaders;
    std::unique_ptr<THxVersion> FProtocolVersion;
    std::unique_ptr<THxWebProxy> FProxy;
    int64_t FContentLength = -1;
    TDateTime FDate = 0;
    TDateTime FIfModifiedSince = 0;
    bool FKeepAlive = true;
    THxRequestMethod FMethod = rmGET;
    THxRequestMethod FOriginalMethod = rmGET;
    int32_t FReadWriteTimeout = 15;
    uint64_t FDeadline = 0;
    int32_t FDeadlineSeconds = 0;
    TIPVersion FIPVersion = ivIPv4;
    int32_t FMaximumAutomaticRedirections = 50;
    int32_t FMaximumAutomaticReconnections = 10;
    bool FWaitForTLSData = false;
    int64_t FSentBytes = 0;
    bool FSendChunked = false;
    int32_t FSendBlockSize = 16384;
    int32_t FLastStatusCode = 0;
    std::string FLastStatusText;
    THxHttpStatusCodes FAllowedStatusCodes;
    TStream* FRequestStream = nullptr;
    TBytes FRequestBuffer;
    bool FAborted = false;
    TCriticalSection FRequestLock;
    TQvWebHandler* FCurrentConnection = nullptr;
    // The pool's hand-out number of CurrentConnection when a pool lent it (0: a
    // private connection); once it differs the pool has it back and may have lent it
    // to another request, which Disconnect must not close.
    uint64_t FHandOut = 0;
    // Set by Abort and the send's token, so a pause between retries ends at once.
    TEvent FWakeEvent{true, false};
    // Whether any byte of the caller's request went out in this send.
    bool FRequestWritten = false;
    bool FBodyDropped = false;
    std::string FAddress, FProtocol, FHostName, FPortText, FPath, FDocument, FParams, FQuery, FFragment;
    int32_t FPort = 0;
};

// The database road's request.
class TQvHttpWebRequest : public THxHttpWebRequestBase {
    TESSALY_CLASS(TQvHttpWebRequest, THxHttpWebRequestBase)
public:
    explicit TQvHttpWebRequest(const std::string& uri) : THxHttpWebRequestBase(nullptr, &uri) {}
    TSSLOptions* SSLOptions() const { return FSSLOptions.get(); }
    void SetSSLOptions(const TSSLOptions* v) {
        CheckNotExecuted();
        FSSLOptions->Assign(v);
    }
    // Not owned: the I/O handler that carries TLS for the tunnel.
    TQvIOHandler* IOHandler() const { return FIOHandler; }
    void SetIOHandler(TQvIOHandler* v) {
        CheckNotExecuted();
        FIOHandler = v;
    }

protected:
    std::unique_ptr<THxSecureConnectionParametersBase> CreateConnectionParameters() const override;

private:
    std::unique_ptr<TSSLOptions> FSSLOptions = std::make_unique<TSSLOptions>();
    TQvIOHandler* FIOHandler = nullptr;
};

// The tunnels' request. The component constructor (an owner, or none): empty
// RequestUri, WaitForTLSData False. From a URL: no owner.
class THxHttpWebRequest : public THxHttpWebRequestBase {
    TESSALY_CLASS(THxHttpWebRequest, THxHttpWebRequestBase)
public:
    explicit THxHttpWebRequest(TComponent* owner = nullptr);
    explicit THxHttpWebRequest(const std::string& uri);
    // Null until the TLS library has registered its options factory.
    IHxSSLClientOptions* SSLOptions() const { return FSSLOptions.get(); }
    void SetSSLOptions(const IHxSSLClientOptions* v);
    // The TLS session every https handshake of this request offers to resume; null:
    // none. The TLS library's type, shared with whoever handed it in.
    THxSSLSessionInfo* SSLSessionInfo() const { return FSSLSessionInfo.get(); }
    void SetSSLSessionInfo(std::shared_ptr<THxSSLSessionInfo> v);
    // SSLSessionInfo becomes a copy of the session of the other request's connection.
    // Without a connection or a TLS session there: HttpException "The operation is not
    // allowed when the request is not executed".
    void GetSSLSessionInfo(const THxHttpWebRequest* request);

protected:
    std::unique_ptr<THxSecureConnectionParametersBase> CreateConnectionParameters() const override;
    void BeforeSecure(THxSecureConnection& connection) override;
    // A component being freed that SSLOptions name (their certificate storage) is let
    // go of, so the next send does not reach a freed storage.
    void Notification(TComponent* component, TOperation operation) override;

private:
    std::unique_ptr<IHxSSLClientOptions> FSSLOptions = CreateHxSSLClientOptions();
    std::shared_ptr<THxSSLSessionInfo> FSSLSessionInfo;
};

// Registers the requests for component streaming ("name=value" lines, each only when
// it differs from its default): a THxHttpWebRequest writes its Name and Tag, then
// Accept, CachePolicy, Connection, ConnectionGroupName, ContentLength, ContentType,
// Cookies, Credentials, Date, Expect, From, Host, IfModifiedSince, KeepAlive, Method,
// Proxy, Range, ReadWriteTimeout, Referer, RequestUri (without the password of its user
// information, as the options' Url), TransferEncoding, Upgrade,
// UserAgent, IPVersion, MaximumAutomaticRedirections, MaximumAutomaticReconnections,
// SendChunked, SendBlockSize and SSLOptions (objects as nested lines), then Headers as
// "HeadersText" and ProtocolVersion as its text ("1.0"; 1.1 is the default). Also
// registers THxRequestCachePolicy (Level).
//
// Never streamed: the credentials' secrets (Credentials.Password, Credentials.Token and
// the proxy's Proxy.Credentials.Password and Token) and the Authorization and
// Proxy-Authorization lines of Headers; user names, domains and the authentication
// type are. Not streamed either: the events, RequestStream and the TLS options'
// Storage, which refer to other objects and have no meaning in a name=value stream;
// and the state of a send (the body, the connection, the last status).
void HxHttpRequestInitialize();
void HxHttpRequestFinalize();

} // namespace tessaly
