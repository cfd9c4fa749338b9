#pragma once
// The HTTP/1.1 response: reads a status line and header block from the connection
// the request went out on, then streams the body, delimited by Content-Length,
// chunked, or running to the end of what the connection delivers. One
// implementation for both instances (TQvHttpWebResponse is the same class).
//
// Used by one thread at a time. The connection is a counted reference; destroying
// the response drains what is left of a delimited body, hands a pooled connection
// back (closed unless ConnectionReusable) and drops the reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/CLRClasses.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpSettings.h"
#include "transport/QvWebHandler.h"

namespace tessaly {

namespace HxHttpResponseConsts {
constexpr const char* SUnknownProtocol = "Unknown protocol";
constexpr const char* SInvalidMessageLength = "Protocol error: message length is invalid";
constexpr const char* SInvalidMessage = "Protocol error: message is invalid";
constexpr const char* SDataReadingCanceled = "Data reading canceled";
constexpr const char* SHeaderFieldNotFound = "\"%s\" header field is not found";
constexpr const char* SBodyCut = "The connection closed after %d of the body's %d bytes";
constexpr const char* SChunkedBodyCut =
    "The connection closed before the end of the chunked body, after %d bytes";
constexpr const char* SBodyTimeout = "Time-out: no more of the body came within %d s, after %d bytes";
constexpr const char* SBodyDeadline = "Time-out: the body did not come within %d s, after %d bytes";
constexpr const char* SChunkSizeTimeout =
    "Time-out: the chunk size line of the body from %s did not come within %d s, after %d bytes";
constexpr const char* STrailerTimeout = "Time-out: the trailer of the body from %s did not come within %d s";
constexpr const char* SBadContentLength = "Protocol error: Content-Length \"%s\" is not a length";
constexpr const char* SContentLengthsDiffer = "Protocol error: the Content-Length lines differ (\"%s\")";
constexpr const char* SBadChunkSize = "Protocol error: chunk size \"%s\" is not a hexadecimal number";
constexpr const char* STooManyInterimReplies =
    "Protocol error: more than %d interim (1xx) replies came before the final one";
// The interim replies dropped before a final one, at most; their heads count in the
// final head's size cap and come within its read time-out.
constexpr int32_t MaxInterimReplies = 16;
// The whole head (or trailer) may not exceed what one line may hold.
constexpr int32_t MaxHeadSize = 3276800;
// A head or trailer over MaxHeadSize, or one line of it over what a line may hold.
constexpr const char* SHeadTooLarge =
    "Protocol error: the head of the reply from %s exceeds the limit of %d bytes (interim replies included)";
constexpr const char* SConnectHeadTooLarge =
    "Protocol error: the head of the proxy's reply to the CONNECT for %s exceeds the limit of %d bytes";
constexpr const char* STrailerTooLarge =
    "Protocol error: the trailer of the body from %s exceeds the limit of %d bytes";
// The most of a body's rest a response drops by reading it (SkipBody); the read
// time-out bounds the time it may take. Past either the connection is closed.
constexpr int32_t MaxSkippedBody = 4194304;
// The drop's time bound when no read time-out was set.
constexpr int32_t DefaultSkipSeconds = 15;
} // namespace HxHttpResponseConsts

using THxOnProgressEvent = std::function<void(TObject* sender, int64_t total, int64_t current, bool& cancel)>;

class THxHttpWebResponse : public TPersistent, public ISequentialStream {
    TESSALY_CLASS(THxHttpWebResponse, TPersistent)
public:
    THxHttpWebResponse();
    ~THxHttpWebResponse() override;
    THxHttpWebResponse(const THxHttpWebResponse&) = delete;
    THxHttpWebResponse& operator=(const THxHttpWebResponse&) = delete;

    // Reads one head: status line, header lines, and what they say of the body.
    void RetrieveHeaders(THxCancellationToken* token = nullptr);
    // Whether any byte of the head RetrieveHeaders reads (or read) has come.
    bool HeadStarted() const;
    // Whether the head's first line (the status line) has been read whole.
    bool StatusLineRead() const { return FHeadSize > 0; }

    // Up to count body bytes (a null buffer drops them); 0 at the end of the body.
    int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
    std::string ReadAsString();
    void ReadAsBytes(TBytes& bytes);
    int32_t ReadToStream(TStream* stream);
    bool WaitForData(int32_t timeoutMs);
    // Drops the rest of a delimited body (only what is buffered of an undelimited one);
    // nothing of a body that already failed (cut or stalled), whose connection is not
    // used again. At most MaxSkippedBody bytes within the read time-out (counted from
    // the call): a longer or slower rest, an endless stream, leaves the body unread and
    // the connection is not used again (the destructor closes it).
    void SkipBody();
    // The read time-out in seconds (the request's ReadWriteTimeout). It bounds the head
    // (status line and header lines) as a whole, each chunk size line with the CR LF
    // before it and the trailer as a whole, and SkipBody; a body the caller reads waits
    // it per read.
    void SetReadTimeout(int32_t seconds) { FReadTimeout = seconds; }
    int32_t ReadTimeout() const { return FReadTimeout; }
    // A deadline (monotonic milliseconds; 0: none) for every read of this response,
    // the head's and the body's: a read that finds it passed with some bytes returns
    // them, one with none raises SocketException (ETIMEDOUT) and leaves the body where
    // it was, so a later read goes on from there. `seconds` is the bound it stands for,
    // which the time-out's text names; 0: what is left now, rounded up.
    void SetDeadline(uint64_t tick, int32_t seconds = 0) {
        FDeadline = tick;
        FDeadlineSeconds = DeadlineBoundSeconds(tick, seconds);
    }
    uint64_t Deadline() const { return FDeadline; }
    int32_t DeadlineSeconds() const { return FDeadlineSeconds; }
    std::string GetHeaderValue(const std::string& name) const;
    void Abort();

    // Whether the connection stands at the start of the next message: the body had
    // an announced length (or chunks) and was read whole with nothing buffered after
    // it, the server did not ask to close, and the version is at least 1.1. A pool
    // keeps only such connections.
    bool ConnectionReusable() const;

    int32_t ISequentialStreamRead(void* dest, uint32_t count, uint32_t* read) override;
    int32_t ISequentialStreamWrite(const void* data, uint32_t count, uint32_t* written) override;

    TStringList* Cookies() const { return FCookies.get(); }
    THxWebResponseHeaderCollection* Headers() const { return FHeaders.get(); }
    THxRequestMethod Method() const { return FMethod; }
    void SetMethod(THxRequestMethod v) { FMethod = v; }
    THxVersion* ProtocolVersion() const { return FProtocolVersion.get(); }
    const std::string& Location() const { return FLocation; }
    const std::string& WWWAuthenticate() const { return FWWWAuthenticate; }
    int32_t NumericStatusCode() const { return FNumericStatusCode; }
    void SetNumericStatusCode(int32_t v) { FNumericStatusCode = v; }
    const std::string& StatusDescription() const { return FStatusDescription; }
    const std::string& ResponseUri() const { return FResponseUri; }
    void SetResponseUri(const std::string& v) { FResponseUri = v; }
    int32_t RetryAfter() const { return FRetryAfter; }
    int64_t ContentLength() const { return FContentLength; }
    int64_t BytesRead() const { return FBytesRead; }
    bool IsChunked() const { return FIsChunked; }
    // Whether the body failed (cut, stalled, malformed): nothing more is read of it.
    bool BodyFailed() const { return FBodyBroken; }
    THxHttpStatusCode StatusCode() const { return StatusCodeFromNumber(FNumericStatusCode); }
    std::string ContentEncoding() const { return FHeaders->GetValueByKey("Content-Encoding"); }
    std::string ContentType() const { return FHeaders->GetValueByKey("Content-Type"); }
    std::string Server() const { return FHeaders->GetValueByKey("Server"); }
    TDateTime LastModified() const;
    bool IsSecure() const;
    THxOnProgressEvent OnProgress;

    TQvWebHandler* SecureConnection() const { return FConnection; }
    // Takes a counted reference (and drops the one held before).
    void AttachConnection(TQvWebHandler* connection);

private:
    friend class THxHttpWebResponseHelper;
    // trailer: the line is the trailer's, not the head's (the cap's text says which).
    std::string ReadHeadLine(THxCancellationToken* token, int64_t& headSize, bool trailer = false);
    [[noreturn]] void RaiseHeadTooLarge(bool trailer) const;
    void ReadChunkSize();
    void ReadTrailer();
    int32_t ReadData(uint8_t* buffer, int32_t offset, int32_t count);
    // The body ended before its end (the stream closed or a read timed out): raises,
    // and the connection is not used again.
    [[noreturn]] void RaiseBodyCut();
    // Whether the caller's deadline (SetDeadline), not a bound of the response's own,
    // ended the last read: the body stays readable.
    bool CallerDeadlinePassed() const;
    [[noreturn]] void RaiseCallerDeadline();
    // The read time-out ended the read of a chunk size line or of the trailer: the text
    // names that part, the URL and the time-out; the body is broken.
    [[noreturn]] void RaisePartTimeout(const char* text, int32_t seconds, bool withBytes);
    // The CR LF after a chunk's data, waited for within the read time-out as a whole.
    void ReadChunkEnd();
    void DoProgress(int64_t total, int64_t current);

    std::unique_ptr<TStringList> FCookies = std::make_unique<TStringList>();
    std::unique_ptr<THxWebResponseHeaderCollection> FHeaders;
    THxRequestMethod FMethod = rmGET;
    std::unique_ptr<THxVersion> FProtocolVersion = std::make_unique<THxVersion>();
    std::string FLocation, FWWWAuthenticate, FStatusDescription, FResponseUri;
    int32_t FNumericStatusCode = 0;
    int32_t FRetryAfter = 0;
    int64_t FContentLength = -1;
    int64_t FBytesRead = 0;
    int64_t FHeadSize = 0;
    int32_t FReadTimeout = 0;
    uint64_t FDeadline = 0;
    int32_t FDeadlineSeconds = 0;
    bool FIsChunked = false;
    bool FChunkedBody = false;
    // A chunk's data was read whole and the CR LF after it is still to come.
    bool FChunkEndDue = false;
    bool FBodyBroken = false;
    TBytes FReadBuffer;
    TQvWebHandler* FConnection = nullptr;
};

using TQvHttpWebResponse = THxHttpWebResponse;

// Lets the WebSocket client take the connection over: whoever stores null takes
// over the response's reference.
class THxHttpWebResponseHelper {
public:
    static TQvWebHandler* GetSecureConnection(THxHttpWebResponse* r) { return r->FConnection; }
    static void SetSecureConnection(THxHttpWebResponse* r, TQvWebHandler* c) { r->FConnection = c; }
};

} // namespace tessaly
