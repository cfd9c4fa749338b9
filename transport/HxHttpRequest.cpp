/*
 * Collects the settings and body of an HTTP request, turns them into a request head, and writes
 * both to an attached connection. ParseAddress splits the address into the parts RequestTarget
 * joins again, and CheckRequest establishes what WriteBody relies on, so both have to run before
 * SendRequest, as does AttachConnection. One buffer serves two ways of sending: it holds the whole
 * body when the length is known, and is the read block for a stream sent in chunks. The attached
 * connection doubles as the "executed" mark that locks many setters until Disconnect drops it. A
 * lock lets another thread abort while the owner sends or disconnects. The last part covers TLS
 * settings and registers the properties for streaming.
 */
#include "transport/HxHttpRequest.h"

#include <cstring>
#include <limits>

#include "runtime/RtlFormat.h"
#include "runtime/RtlTypeInfo.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpParser.h"

namespace tessaly {

namespace {

// Indexed by the method's enum value, so the order here has to follow the enum; the name list
// registered for the Method property has the same order.
const char* const MethodNames[] = {"GET",    "HEAD",  "OPTIONS", "POST", "PUT",
                                   "DELETE", "TRACE", "CONNECT", "PATCH"};

// Schemes are stored with their colon, the form FProtocol has, so a lookup for "https" without it
// finds no row.
const char* const DefaultPorts[][2] = {
    {"http:", "80"},   {"https:", "443"}, {"ws:", "80"},    {"wss:", "443"},    {"ftp:", "21"},
    {"telnet:", "23"}, {"smtp:", "25"},   {"whois:", "43"}, {"whois++:", "63"}, {"gopher:", "70"},
    {"pop3:", "110"},  {"nntp:", "119"},  {"news:", "119"}, {"imap2:", "143"},  {"irc:", "194"},
    {"wais:", "210"},  {"imap3:", "220"}, {"ldap:", "389"}};

std::string TrimUri(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) < 33)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) < 33)
        --e;
    return s.substr(b, e - b);
}

} // namespace

const char* RequestMethodName(THxRequestMethod m) {
    // A value past the last method falls back to GET instead of indexing beyond the table.
    return m <= rmPATCH ? MethodNames[m] : "GET";
}

// Tells whether SendRequest goes on to WriteBody. It allows a body without demanding one: a DELETE
// with no length set passes here and WriteBody then writes nothing.
bool MethodHasBody(THxRequestMethod m) {
    return m == rmOPTIONS || m == rmPOST || m == rmPUT || m == rmDELETE || m == rmTRACE || m == rmPATCH;
}

THxHttpWebRequestBase::THxHttpWebRequestBase(TComponent* owner, const std::string* uri) : TComponent(owner) {
    InitRequest();
    if (uri) {
        FRequestUri = TrimUri(*uri);
        FAddress = FRequestUri;
        FWaitForTLSData = true;
    }
}

// The starting values that are also registered as property defaults in HxHttpRequestInitialize
// (such as 15, 50, 10 and 16384) have to be changed in both places.
void THxHttpWebRequestBase::InitRequest() {
    FCachePolicy = std::make_unique<THxRequestCachePolicy>(clDefault);
    FCredentials = std::make_unique<THxNetworkCredential>();
    FHeaders = std::make_unique<THxWebRequestHeaderCollection>(this);
    FProtocolVersion = std::make_unique<THxVersion>(1, 1);
    FProxy = std::make_unique<THxWebProxy>();
    FCookies = std::make_unique<TStringList>();
    // -1 means that no length was given, which differs from 0, an explicitly empty body:
    // CheckRequest accepts a POST with 0 but refuses one with -1 unless it is chunked.
    FContentLength = -1;
    FKeepAlive = true;
    FMethod = rmGET;
    FOriginalMethod = rmGET;
    FReadWriteTimeout = 15;
    FIPVersion = ivIPv4;
    FMaximumAutomaticRedirections = 50;
    FMaximumAutomaticReconnections = 10;
    FSendChunked = false;
    FSendBlockSize = 16384;
    FAllowedStatusCodes = THxHttpStatusCodes();
}

// Gives back the reference AttachConnection took, if Disconnect has not done so already.
THxHttpWebRequestBase::~THxHttpWebRequestBase() {
    if (FCurrentConnection)
        TQvWebHandler::Release(FCurrentConnection);
}

// An attached connection is the sign that the request is under way. Once Disconnect has cleared
// it, the guarded setters work again and the object can be prepared for another exchange.
void THxHttpWebRequestBase::CheckNotExecuted() const {
    if (FCurrentConnection)
        throw HttpException(HxHttpConsts::SRequestExecuted);
}

void THxHttpWebRequestBase::SetTransferEncoding(const std::string& v) {
    CheckNotExecuted();
    if (FSendChunked && SameText(v, "binary"))
        throw ArgumentException(HxHttpConsts::SBinaryTransferEncoding);
    FTransferEncoding = v;
}

std::string THxHttpWebRequestBase::RequestUriWithoutPassword() const {
    return THxHttpParser::UrlWithoutPassword(FRequestUri);
}

// FAddress starts out equal to the request URI and is the one ParseAddress reads, so assigning a
// new URI also replaces an address set apart from it.
void THxHttpWebRequestBase::SetRequestUri(const std::string& v) {
    CheckNotExecuted();
    FRequestUri = TrimUri(v);
    FAddress = FRequestUri;
}

void THxHttpWebRequestBase::SetMethod(THxRequestMethod v) {
    CheckNotExecuted();
    FMethod = v;
    FOriginalMethod = v;
}

// The comparison comes before the check, so assigning the value already held is accepted even
// while a connection is attached; only a real change raises.
void THxHttpWebRequestBase::SetKeepAlive(bool v) {
    if (v == FKeepAlive)
        return;
    CheckNotExecuted();
    FKeepAlive = v;
    UpdateConnectionValue();
}

void THxHttpWebRequestBase::SetReadWriteTimeout(int32_t v) {
    if (v == FReadWriteTimeout)
        return;
    CheckNotExecuted();
    FReadWriteTimeout = v;
}

void THxHttpWebRequestBase::SetSendChunked(bool v) {
    CheckNotExecuted();
    FSendChunked = v;
    // The other half of the rule in SetTransferEncoding: whichever of the two is set last,
    // "binary" and chunked sending do not end up together. Here the encoding gives way, there the
    // assignment is refused.
    if (v && SameText(FTransferEncoding, "binary"))
        FTransferEncoding = "chunked";
}

void THxHttpWebRequestBase::DoBeforeSendRequest() {
    if (BeforeSendRequest)
        BeforeSendRequest(this);
}
void THxHttpWebRequestBase::DoAfterSendRequest() {
    if (AfterSendRequest)
        AfterSendRequest(this);
}
void THxHttpWebRequestBase::DoAfterRetrieveHeaders() {
    if (AfterRetrieveHeaders)
        AfterRetrieveHeaders(this);
}

// ---- body

void THxHttpWebRequestBase::CheckNotChunked() const {
    // Buffered data and chunked sending exclude each other, because a chunked send from a stream
    // overwrites FRequestBuffer with its read blocks.
    if (FSendChunked)
        throw HttpException(HxHttpConsts::SBufferedWhenChunked);
}

void THxHttpWebRequestBase::AppendBody(const uint8_t* data, size_t count) {
    FRequestBuffer.insert(FRequestBuffer.end(), data, data + count);
}

// Appends to what is already buffered, so a body can be built from several calls. The caller keeps
// offset and count within bytes; a count of zero or less adds nothing.
void THxHttpWebRequestBase::WriteBuffer(const TBytes& bytes, int32_t offset, int32_t count) {
    CheckNotChunked();
    if (count <= 0)
        return;
    AppendBody(bytes.data() + offset, static_cast<size_t>(count));
}

void THxHttpWebRequestBase::WriteBuffer(const TBytes& bytes) {
    WriteBuffer(bytes, 0, static_cast<int32_t>(bytes.size()));
}

// Takes the stream from its current position to its end. Unlike WriteBuffer this replaces the
// buffered body, and the swap comes last, so an exception from the read leaves the earlier body
// intact.
void THxHttpWebRequestBase::WriteStream(TStream* stream) {
    CheckNotChunked();
    const int64_t rest = stream->Size() - stream->Position();
    // A longer rest would be cut by a 32-bit count; the body would go out short.
    if (rest > std::numeric_limits<int32_t>::max())
        throw HttpException(Format(HxHttpConsts::SStreamTooLarge, rest));
    const int32_t n = rest > 0 ? static_cast<int32_t>(rest) : 0;
    TBytes buffer(static_cast<size_t>(n));
    const int32_t got = n > 0 ? stream->Read(buffer.data(), n) : 0;
    buffer.resize(static_cast<size_t>(got > 0 ? got : 0));
    FRequestBuffer.swap(buffer);
}

// Joins the entries with "&" and encodes name and value apart, so that the "=" between them stays
// literal. The split is at the first "=": "a=b=c" gives the name "a" and the value "b=c". An entry
// without "=" is encoded whole. The result is added behind any body already buffered.
void THxHttpWebRequestBase::WriteUrlEncodedData(const TStrings* strings, Encoding* encoding) {
    std::string text;
    for (int32_t i = 0; i < strings->Count(); ++i) {
        const std::string& s = (*strings)[i];
        if (i)
            text += '&';
        const size_t eq = s.find('=');
        if (eq == std::string::npos)
            text += UrlEncode(s, encoding);
        else
            text += UrlEncode(s.substr(0, eq), encoding) + "=" + UrlEncode(s.substr(eq + 1), encoding);
    }
    WriteBuffer(TBytes(text.begin(), text.end()));
}

int32_t THxHttpWebRequestBase::ISequentialStreamWrite(const void* data, uint32_t count, uint32_t* written) {
    CheckNotChunked();
    if (written)
        *written = count;
    if (data)
        AppendBody(static_cast<const uint8_t*>(data), count);
    return 0;
}

// The number of bytes is the smallest of what is asked for, the declared length and what is
// buffered: with count 8, a length of 4 and 10 bytes buffered, 4 are copied. A length of -1 sets
// no limit. Both output pointers may be null.
int32_t THxHttpWebRequestBase::ISequentialStreamRead(void* dest, uint32_t count, uint32_t* read) {
    int64_t n = count;
    if (FContentLength != -1 && FContentLength < n)
        n = FContentLength;
    if (static_cast<int64_t>(FRequestBuffer.size()) < n)
        n = static_cast<int64_t>(FRequestBuffer.size());
    if (n < 0)
        n = 0;
    if (read)
        *read = static_cast<uint32_t>(n);
    if (dest && n > 0)
        std::memcpy(dest, FRequestBuffer.data(), static_cast<size_t>(n));
    return 0;
}

// Returns a copy of the body as it would be sent with a known length: 10 buffered bytes and a
// length of 4 give the first 4, while -1 gives all of them.
void THxHttpWebRequestBase::GetRequestData(TBytes& bytes) const {
    bytes = FRequestBuffer;
    if (FContentLength != -1 && FContentLength >= 0 && FContentLength < static_cast<int64_t>(bytes.size()))
        bytes.resize(static_cast<size_t>(FContentLength));
}

// ---- state

bool THxHttpWebRequestBase::Aborted() {
    TLockGuard guard(FRequestLock);
    return FAborted;
}

// Meant to be called from another thread. The lock is held through the close, so Disconnect cannot
// clear the field and drop the reference while the connection is being used here. The flag and the
// event are set even with no connection attached, so an abort that comes before the connection is
// not lost.
void THxHttpWebRequestBase::Abort() {
    TLockGuard guard(FRequestLock);
    if (FCurrentConnection)
        AbortConnection(FCurrentConnection);
    FAborted = true;
    FWakeEvent.SetEvent();
}

void THxHttpWebRequestBase::AbortConnection(TQvWebHandler* connection) {
    // Closing the transport makes a read or write blocked on another thread fail.
    if (auto* c = dynamic_cast<THxSecureConnection*>(connection))
        c->Disconnect();
}

// Ends the request's hold on its connection and empties the body buffer, after which the setters
// are open again. The body is cleared even when no connection was attached.
void THxHttpWebRequestBase::Disconnect() {
    if (FCurrentConnection) {
        TQvWebHandler* c = FCurrentConnection;
        // The hand-out number noted at attach time tells whether the loan is still this request's.
        // If 7 was noted and the connection now reports 8, it has been lent again and must not be
        // closed here. With 0 there is no number to compare, so the connection is given up.
        const uint64_t loan = FHandOut;
        {
            // The field is cleared under the lock before the connection is closed, so a later
            // Abort finds null. The slow part, closing, then runs outside the lock and does not
            // hold up Abort or Aborted.
            TLockGuard guard(FRequestLock);
            FCurrentConnection = nullptr;
            FHandOut = 0;
        }
        // A pooled connection the response has handed back belongs to the pool again,
        // which may have lent it to another request: only the reference goes.
        // Over TLS the closing alert gets what is left of the request's deadline.
        const TWriteDeadlineScope limit(Deadline());
        if (auto* sc = dynamic_cast<THxSecureConnection*>(c))
            if (loan == 0 || sc->HandOut() == loan)
                GiveUpConnection(*sc);
        // Dropped last, because the steps above still use the object and this reference keeps it
        // alive for them.
        TQvWebHandler::Release(c);
    }
    FRequestBuffer.clear();
}

void THxHttpWebRequestBase::GiveUpConnection(THxSecureConnection& connection) {
    connection.Release();
    // An abort from another thread may have closed it first, which leaves it on loan
    // to this request: handed back now, or its pool's reference and slot would stay
    // with a connection nobody holds.
    connection.ReturnToPool();
}

// Takes a reference of its own, which Disconnect or the destructor gives back. A second connection
// is refused while one is attached, so no reference is overwritten. The pointer and its hand-out
// number are set under one lock since they are only meaningful together.
void THxHttpWebRequestBase::AttachConnection(TQvWebHandler* connection) {
    CheckNotExecuted();
    connection->AddRef();
    auto* sc = dynamic_cast<THxSecureConnection*>(connection);
    TLockGuard guard(FRequestLock);
    FCurrentConnection = connection;
    FHandOut = sc ? sc->HandOut() : 0;
}

bool THxHttpWebRequestBase::GetIsSecure() const {
    auto* c = dynamic_cast<THxSecureConnection*>(FCurrentConnection);
    return c && c->GetIsSecure();
}

// ---- address

void THxHttpWebRequestBase::ParseAddress() {
    // Reads FAddress and fills the protocol, host, port, path and query fields that the target and
    // the connection are built from. It has to run again after the address changes, as the setters
    // do not split it.
    std::string user, password;
    THxHttpParser::ParseURL(FAddress, FProtocol, user, password, FHostName, FPortText, FPath, FDocument,
                            FParams, FQuery, FFragment);
    if (FProtocol.empty())
        FProtocol = "http:";
    // An address without a user leaves credentials that were set separately as they are.
    if (!user.empty()) {
        // Escaped as RFC 3986 asks: a password holding "@", ":" or "%" can only be
        // written so, and is sent as the user meant it.
        std::string decodedUser, decodedPassword;
        bool badEscape = false;
        if (!THxHttpParser::DecodeUserInfo(user, decodedUser, badEscape))
            throw HttpException(
                Format(badEscape ? HxHttpConsts::SUserInfoBadEscape : HxHttpConsts::SUserInfoControlChar,
                       "user name"));
        // Both parts are decoded before either is stored, so a bad escape in the password does not
        // leave the new user name beside the old password.
        if (!THxHttpParser::DecodeUserInfo(password, decodedPassword, badEscape))
            throw HttpException(
                Format(badEscape ? HxHttpConsts::SUserInfoBadEscape : HxHttpConsts::SUserInfoControlChar,
                       "password"));
        FCredentials->SetUserName(decodedUser);
        FCredentials->SetPassword(decodedPassword);
    }
    // The port text carries its separator in front: ":8080" yields the digits "8080" and port
    // 8080. Text that is empty, longer than five digits or not purely digits falls back to the
    // scheme's default.
    const std::string digits = FPortText.size() > 1 ? FPortText.substr(1) : std::string();
    int64_t port = 0;
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits)
        ok = ok && c >= '0' && c <= '9';
    if (ok)
        for (char c : digits)
            port = port * 10 + (c - '0');
    // GetDefaultPort returns a number for an unknown scheme too, so the conversion has digits to
    // work on.
    if (!ok)
        port = std::stoi(GetDefaultPort(FProtocol));
    FPort = static_cast<int32_t>(port);
}

// A colon inside a host name marks an IPv6 address, which needs brackets to keep its colons apart
// from the one before the port: "::1" becomes "[::1]", and a CONNECT to port 443 then asks for
// "[::1]:443".
std::string THxHttpWebRequestBase::HostForHeader() const {
    if (FHostName.find(':') != std::string::npos)
        return "[" + FHostName + "]";
    return FHostName;
}

// Compares without regard to case and answers "80" for a scheme not in the table.
std::string THxHttpWebRequestBase::GetDefaultPort(const std::string& scheme) {
    for (const auto& row : DefaultPorts)
        if (SameText(scheme, row[0]))
            return row[1];
    return "80";
}

TQvProxyType THxHttpWebRequestBase::GetProxyType() const {
    // A SOCKS version set on the proxy decides first; the scheme is looked at only without one.
    if (FProxy->SocksVersion() == svNoSocks) {
        if (SameText(FProtocol, "http:"))
            return ptHttp;
        if (SameText(FProtocol, "https:"))
            return ptHttps;
    }
    return ptSocks;
}

// Edits single entries of the list instead of overwriting FConnection, since the caller may have
// put other tokens in it. The opposite token is cleared in both branches so that the header does
// not ask for both.
void THxHttpWebRequestBase::UpdateConnectionValue() {
    if (FKeepAlive) {
        FConnection = THxHttpParser::SetListItem(FConnection, "close", "");
        FConnection = THxHttpParser::SetListItem(FConnection, "keep-alive", "keep-alive");
    } else {
        FConnection = THxHttpParser::SetListItem(FConnection, "keep-alive", "");
        FConnection = THxHttpParser::SetListItem(FConnection, "close", "close");
    }
}

// ---- sending

void THxHttpWebRequestBase::CheckRequest() {
    // Any length counts here, even 0: a GET or HEAD goes out without announcing a body at all.
    if ((FMethod == rmGET || FMethod == rmHEAD) && (FContentLength >= 0 || FSendChunked))
        throw HttpException(Format(HxHttpConsts::SContentBodyVerb, std::string(RequestMethodName(FMethod))));
    // Without a length or chunks the server could not tell where the body ends. Of the methods
    // that may carry a body, only POST and PUT are held to this.
    if ((FMethod == rmPOST || FMethod == rmPUT) && FContentLength == -1 && !FSendChunked)
        throw HttpException(HxHttpConsts::SContentLengthRequired);
    if (FSendChunked) {
        if (!FRequestStream && !OnGetNextChunkData)
            throw HttpException(HxHttpConsts::SRequestStreamRequired);
        // WriteBody reuses this buffer as its read block for a stream, which would destroy a body
        // stored in it.
        if (!FRequestBuffer.empty())
            throw HttpException(HxHttpConsts::SBufferedDataWithChunked);
    } else {
        if (FRequestStream)
            throw HttpException(HxHttpConsts::SStreamWithoutChunked);
        // WriteBody reads FContentLength bytes straight from the buffer, so a shorter buffer would
        // be read past its end. A longer one is allowed, and just the first FContentLength bytes
        // are sent.
        if (FContentLength > 0 && static_cast<int64_t>(FRequestBuffer.size()) < FContentLength)
            throw HttpException(HxHttpConsts::SWriteContentLength);
        // The header would promise chunk framing while the body goes out unframed.
        if (FTransferEncoding == "chunked")
            throw HttpException(HxHttpConsts::SChunkedNeedsSendChunked);
    }
}

std::string THxHttpWebRequestBase::RequestTarget() const {
    std::string target;
    // CONNECT names a host and port instead of a resource, so path and query are left out.
    if (FMethod == rmCONNECT)
        return HostForHeader() + ":" + std::to_string(FPort);
    // The fragment stays with the client: it names a part of the answer, not of what
    // is asked for.
    const std::string raw = FPath + FDocument + FParams + FQuery;
    // "+" would name another resource on most servers; %20 is the space in a path.
    for (char c : raw)
        target += c == ' ' ? std::string("%20") : std::string(1, c);
    return target;
}

// Puts together the request line, the header lines and the empty line that ends the head. It is
// not a pure getter: it may set FTransferEncoding.
std::string THxHttpWebRequestBase::ComposeHead() {
    // Has to happen before the header text is made below, so that the server is told to expect
    // chunks.
    if (FSendChunked && FTransferEncoding.empty())
        FTransferEncoding = "chunked";
    const std::string target = RequestTarget();
    // A line break here would end the request line early and turn the rest of the target into
    // header lines.
    if (HasLineBreakOrNul(target))
        throw HttpException(HxHttpConsts::STargetInvalidChar);
    std::string head = std::string(RequestMethodName(FMethod)) + " " + target + " HTTP/" +
                       FProtocolVersion->ToText() + "\r\n";
    head += FHeaders->GetText();
    head += "\r\n";
    return head;
}

// Needs an attached connection and a request that passed CheckRequest; neither is tested again
// here. Cancellation is looked at after the head and after each block of the body, so it surfaces
// between writes, with part of the request possibly handed over already.
void THxHttpWebRequestBase::SendRequest(THxCancellationToken* token) {
    // The exchange's deadline bounds the upload as it bounds the reply: a server that
    // stops reading the body, or takes it a byte at a time, ends the send there, however
    // many writes the body takes (each of which the socket's own time-out bounds alone).
    const TWriteDeadlineScope writeLimit(FDeadline);
    const std::string head = ComposeHead();
    // The head and the start of a body of known length leave in one write: a small
    // body written apart goes in a segment of its own behind the head. (A chunked body
    // is streamed: each chunk goes when it is given.) A request that fails midway is
    // not sent on (its connection is given up), so nothing buffered goes out later.
    const bool body = MethodHasBody(FMethod);
    const bool joined = body && !FSendChunked;
    if (joined)
        FCurrentConnection->StartWriteBuffering();
    FCurrentConnection->Write(reinterpret_cast<const uint8_t*>(head.data()), 0,
                              static_cast<int32_t>(head.size()));
    if (token)
        token->ThrowIfCancellationRequested();
    if (body)
        WriteBody(token);
    if (joined)
        FCurrentConnection->StopWriteBuffering();
}

void THxHttpWebRequestBase::WriteBody(THxCancellationToken* token) {
    // Counting starts anew for each send, so a repeated request sends its body from the first
    // byte.
    FSentBytes = 0;
    if (!FSendChunked) {
        // With a length of 40000 and blocks of 16384 this writes 16384, 16384 and 7232 bytes. A
        // block size of zero or less sends the rest in one piece, and a length of 0 or -1 sends
        // nothing.
        while (FSentBytes < FContentLength) {
            int64_t n = FContentLength - FSentBytes;
            if (FSendBlockSize > 0 && FSendBlockSize < n)
                n = FSendBlockSize;
            // CheckRequest made sure the buffer holds ContentLength bytes.
            WriteData(FRequestBuffer.data() + FSentBytes, static_cast<int32_t>(n), token);
        }
        return;
    }
    if (!FRequestStream && !OnGetNextChunkData)
        throw HttpException(HxHttpConsts::SRequestStreamRequired);
    // From here on the buffer is the read block for the stream. Its size is the block size if one
    // is set, else the declared length, else 16384. Data from the event needs no block, as the
    // handler supplies its own memory.
    if (FRequestStream) {
        size_t size = 16384;
        if (FSendBlockSize > 0)
            size = static_cast<size_t>(FSendBlockSize);
        else if (FContentLength >= 1 && FContentLength <= std::numeric_limits<int32_t>::max())
            size = static_cast<size_t>(FContentLength);
        FRequestBuffer.assign(size, 0);
    }
    static const uint8_t CrLf[] = {'\r', '\n'};
    // Without a length the loop runs until the source has no more data; with one it also ends once
    // that many bytes are sent.
    while (FContentLength == -1 || FSentBytes < FContentLength) {
        const uint8_t* data = nullptr;
        int32_t count = 0;
        GetNextChunk(data, count);
        // An empty chunk is the end mark of a chunked body, so it must not be written inside the
        // loop.
        if (count <= 0)
            break;
        WriteChunkSize(count);
        WriteData(data, count, token);
        FCurrentConnection->Write(CrLf, 0, 2);
    }
    // The zero-size chunk and the empty line after it end the body; without them the server would
    // go on waiting for more. An exception in the loop skips them, which leaves the body visibly
    // incomplete.
    WriteChunkSize(0);
    FCurrentConnection->Write(CrLf, 0, 2);
}

// Chunk sizes are plain hexadecimal without a prefix: 16384 is written as "4000" and 10 as "A". A
// 32-bit value takes at most eight digits, so the buffer has room.
void THxHttpWebRequestBase::WriteChunkSize(int32_t count) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(count));
    FCurrentConnection->WriteLine(hex);
}

void THxHttpWebRequestBase::GetNextChunk(const uint8_t*& data, int32_t& count) {
    if (!FRequestStream) {
        data = nullptr;
        // Preset to zero so that a handler which sets nothing ends the body. Memory the handler
        // points to has to stay valid until the chunk is written, because it is not copied here.
        count = 0;
        OnGetNextChunkData(this, data, count);
        return;
    }
    // The last read is cut to the declared length: with 20000 bytes and blocks of 16384, the
    // second call asks for 3616.
    int64_t want = static_cast<int64_t>(FRequestBuffer.size());
    if (FContentLength != -1 && FContentLength - FSentBytes < want)
        want = FContentLength - FSentBytes;
    count = want > 0 ? FRequestStream->Read(FRequestBuffer.data(), static_cast<int32_t>(want)) : 0;
    data = FRequestBuffer.data();
}

void THxHttpWebRequestBase::WriteData(const uint8_t* data, int32_t count, THxCancellationToken* token) {
    // The handler sees the bytes sent before this block, so 0 at the first call, and a total of -1
    // when no length is set. Cancelling raises before the block is written; in a chunked body its
    // size line is already out by then, so the connection cannot carry on with another request.
    if (BeforeSendData) {
        bool cancel = false;
        BeforeSendData(this, FSentBytes, FContentLength, cancel);
        if (cancel)
            throw OperationCanceledException(HxHttpConsts::SDataSendingCanceled);
    }
    FCurrentConnection->Write(data, 0, count);
    FSentBytes += count;
    if (token)
        token->ThrowIfCancellationRequested();
}

// ---- the tunnels' request

THxHttpWebRequest::THxHttpWebRequest(TComponent* owner) : THxHttpWebRequestBase(owner, nullptr) {
    // The storage the options name notifies this request when it is freed.
    if (FSSLOptions)
        FSSLOptions->SetOwnerComponent(this);
}

THxHttpWebRequest::THxHttpWebRequest(const std::string& uri) : THxHttpWebRequestBase(nullptr, &uri) {
    if (FSSLOptions)
        FSSLOptions->SetOwnerComponent(this);
}

// The options hold references to components without owning them, so they are told of a removal
// before the base class handles it.
void THxHttpWebRequest::Notification(TComponent* component, TOperation operation) {
    if (operation == opRemove && FSSLOptions)
        FSSLOptions->ComponentRemoved(component);
    THxHttpWebRequestBase::Notification(component, operation);
}

void THxHttpWebRequest::SetSSLSessionInfo(std::shared_ptr<THxSSLSessionInfo> v) {
    CheckNotExecuted();
    FSSLSessionInfo = std::move(v);
}

// Stores into this request a copy of the TLS session of another, executed request, so that
// BeforeSecure can pass it to a new connection. A null request, one with no secure connection and
// one with no session all raise the same exception, and the session info held before then stays.
void THxHttpWebRequest::GetSSLSessionInfo(const THxHttpWebRequest* request) {
    auto* connection = request ? dynamic_cast<THxSecureConnection*>(request->CurrentConnection()) : nullptr;
    std::shared_ptr<THxSSLSessionInfo> copy;
    if (connection && connection->SSLClient())
        copy = connection->SSLClient()->CopySessionInfo();
    if (!copy)
        throw HttpException(HxHttpConsts::SRequestNotExecuted);
    FSSLSessionInfo = std::move(copy);
}

void THxHttpWebRequest::BeforeSecure(THxSecureConnection& connection) {
    // A pooled connection that is already secure has its session.
    if (FSSLSessionInfo && !connection.GetIsSecure())
        connection.AssignSessionInfo(FSSLSessionInfo.get());
}

void THxHttpWebRequest::SetSSLOptions(const IHxSSLClientOptions* v) {
    CheckNotExecuted();
    if (!v)
        return;
    // Options already present are filled in place, which keeps the object and its owner; only a
    // fresh clone needs the owner set. The caller keeps its own object in both cases, and null
    // changes nothing.
    if (FSSLOptions) {
        FSSLOptions->CopyFrom(*v);
        return;
    }
    FSSLOptions = v->Clone();
    FSSLOptions->SetOwnerComponent(this);
}

// ---- streaming

namespace {

// Lines that carry a secret: the caller's own Authorization and the Digest answer the
// sender leaves in Headers.
bool IsCredentialHeader(const std::string& name) {
    return SameText(name, "Authorization") || SameText(name, "Proxy-Authorization");
}

// Writes one "name=value" line per header, in the collection's order. Credential lines are left
// out, so a request loaded from a stream needs them set again.
std::string StreamedHeadersText(const THxWebHeaderCollection& headers) {
    std::string text;
    for (int32_t i = 0; i < headers.GetCount(); ++i)
        if (!IsCredentialHeader(headers.GetKey(i)))
            text += headers.GetKey(i) + "=" + headers.GetValue(i) + "\r\n";
    return text;
}

void DefineRequestProperties(TObject* instance, TFiler& filer) {
    auto* self = static_cast<THxHttpWebRequestBase*>(instance);
    // Built once, because the same text decides whether the property is written and is what gets
    // written. If the credential lines were the only ones, it is empty and the property is
    // skipped.
    const std::string headers = StreamedHeadersText(*self->Headers());
    filer.DefineProperty(
        "HeadersText", [self](const std::string& text) { self->SetHeadersText(text); },
        [headers] { return headers; }, !headers.empty());
    // 1.1 is the version InitRequest sets, so only a different one needs storing.
    const THxVersion http11(1, 1);
    filer.DefineProperty(
        "ProtocolVersion",
        [self](const std::string& text) {
            // Whole or not at all: a text that does not parse leaves the version as it was.
            THxVersion version;
            version.Parse(text);
            self->SetProtocolVersion(&version);
        },
        [self] { return self->ProtocolVersion()->ToText(); }, !self->ProtocolVersion()->IsEqual(http11));
}

} // namespace

void HxHttpRequestInitialize() {
    RegisterClass<THxRequestCachePolicy, TPersistent>(
        [](TClassBuilder<THxRequestCachePolicy>& b) {
            b.Field("Level", &THxRequestCachePolicy::Level,
                    EnumTypeInfo("THxRequestCacheLevel", {"clDefault", "clNoCacheNoStore", "clReload"}));
        },
        DefaultFactory<THxRequestCachePolicy>());
    using T = THxHttpWebRequestBase;
    RegisterClass<T, TComponent>([](TClassBuilder<T>& b) {
        b.Property("Accept", &T::Accept, &T::SetAccept);
        b.Object("CachePolicy", &T::CachePolicy, ClassTypeInfoOf<THxRequestCachePolicy>());
        b.Property("Connection", &T::Connection, &T::SetConnection);
        b.Property("ConnectionGroupName", &T::ConnectionGroupName, &T::SetConnectionGroupName);
        // The defaults in this list repeat the values set by InitRequest and must stay equal to
        // them, or a stored request could come back with other settings.
        b.Property("ContentLength", &T::ContentLength, &T::SetContentLength).Default = -1;
        b.Property("ContentType", &T::ContentType, &T::SetContentType);
        b.Object("Cookies", &T::Cookies, ClassTypeInfoOf<TStringList>());
        b.Object("Credentials", &T::Credentials, ClassTypeInfoOf<THxNetworkCredential>());
        b.Property("Date", &T::Date, &T::SetDate, TypeInfoDateTime());
        b.Property("Expect", &T::Expect, &T::SetExpect);
        b.Property("From", &T::From, &T::SetFrom);
        b.Property("Host", &T::Host, &T::SetHost);
        b.Property("IfModifiedSince", &T::IfModifiedSince, &T::SetIfModifiedSince, TypeInfoDateTime());
        b.Property("KeepAlive", &T::KeepAlive, &T::SetKeepAlive).Default = 1;
        b.Property("Method", &T::Method, &T::SetMethod,
                   EnumTypeInfo("THxRequestMethod", {"rmGET", "rmHEAD", "rmOPTIONS", "rmPOST", "rmPUT",
                                                     "rmDELETE", "rmTRACE", "rmCONNECT", "rmPATCH"}));
        b.Object("Proxy", &T::Proxy, ClassTypeInfoOf<THxWebProxy>());
        b.Property("Range", &T::Range, &T::SetRange);
        b.Property("ReadWriteTimeout", &T::ReadWriteTimeout, &T::SetReadWriteTimeout).Default = 15;
        b.Property("Referer", &T::Referer, &T::SetReferer);
        // Read through the variant without the password but written through the normal setter, so
        // the password in an address does not reach the stream by way of this property.
        b.Property("RequestUri", &T::RequestUriWithoutPassword, &T::SetRequestUri);
        b.Property("TransferEncoding", &T::TransferEncoding, &T::SetTransferEncoding);
        b.Property("Upgrade", &T::Upgrade, &T::SetUpgrade);
        b.Property("UserAgent", &T::UserAgent, &T::SetUserAgent);
        b.Property("IPVersion", &T::IPVersion, &T::SetIPVersion,
                   EnumTypeInfo("TIPVersion", {"ivIPv4", "ivIPv6", "ivIPBoth"}));
        b.Property("MaximumAutomaticRedirections", &T::MaximumAutomaticRedirections,
                   &T::SetMaximumAutomaticRedirections)
            .Default = 50;
        b.Property("MaximumAutomaticReconnections", &T::MaximumAutomaticReconnections,
                   &T::SetMaximumAutomaticReconnections)
            .Default = 10;
        b.Property("SendChunked", &T::SendChunked, &T::SetSendChunked);
        b.Property("SendBlockSize", &T::SendBlockSize, &T::SetSendBlockSize).Default = 16384;
        b.DefineProperties(&DefineRequestProperties);
    });
    RegisterClass<THxHttpWebRequest, T>(
        [](TClassBuilder<THxHttpWebRequest>& b) {
            // The TLS library's options object, reached as the persistent object it is.
            b.Object("SSLOptions", &THxHttpWebRequest::SSLOptions, ClassTypeInfoOf<TPersistent>());
        },
        []() -> TObject* { return new THxHttpWebRequest(static_cast<TComponent*>(nullptr)); });
}

void HxHttpRequestFinalize() {}

} // namespace tessaly
