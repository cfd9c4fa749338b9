#pragma once
// Header collections of HTTP requests and responses, the request's cache policy,
// the status enumeration and the HTTP client's exception.

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/CLRStringBuilder.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace HxHttpConsts {
constexpr const char* SHeaderRestricted =
    "The '%s' header must be modified using the appropriate property or method";
constexpr const char* SHeaderInvalidChar = "The '%s' header holds a line break or a NUL character";
constexpr const char* SHeaderControlChar = "The '%s' header holds the control character 0x%.2X";
constexpr const char* STargetInvalidChar = "The request target holds a line break or a NUL character";
// The part named ("user name", "password"), never its value.
constexpr const char* SUserInfoBadEscape =
    "The %s in the URL's user information holds an invalid percent-escape: a \"%%\" must be followed by two "
    "hex digits (write \"%%25\" for \"%%\")";
constexpr const char* SUserInfoControlChar =
    "The %s in the URL's user information holds a control character (escaped or not), which cannot be sent";
constexpr const char* SRequestExecuted = "The operation is not allowed when the request is executed";
constexpr const char* SRequestNotExecuted = "The operation is not allowed when the request is not executed";
constexpr const char* SBinaryTransferEncoding =
    "TransferEncoding can not be 'binary' when SendChunked is set";
constexpr const char* SBufferedWhenChunked = "You can not write buffered data when SendChunked is set";
constexpr const char* SContentBodyVerb = "Cannot send a content-body with the %s verb-type";
constexpr const char* SContentLengthRequired = "ContentLength must be set for POST or PUT requests";
constexpr const char* SRequestStreamRequired = "RequestStream must be assigned when SendChunked is set";
constexpr const char* SBufferedDataWithChunked = "Buffered data should not be wrote when SendChunked is set";
constexpr const char* SStreamWithoutChunked = "RequestStream is used only when SendChunked is set";
constexpr const char* SWriteContentLength =
    "You must write ContentLength bytes to the request buffer before calling GetResponse";
constexpr const char* SChunkedNeedsSendChunked = "SendChunked must be set when TransferEncoding is set";
constexpr const char* SDataSendingCanceled = "Data sending canceled";
constexpr const char* SStreamTooLarge = "The stream's remaining %d bytes do not fit in the request buffer";
} // namespace HxHttpConsts

// The error of the HTTP client: the numeric status of the answer that caused it
// (0 when none) and the server's own text.
class HttpException : public Exception {
public:
    explicit HttpException(std::string message, int32_t status = 0, std::string serverMessage = {})
        : Exception(std::move(message)), FNumericStatusCode(status),
          FServerMessage(std::move(serverMessage)) {}
    TESSALY_EXCEPTION(HttpException, Exception)
    int32_t NumericStatusCode() const { return FNumericStatusCode; }
    const std::string& ServerMessage() const { return FServerMessage; }

private:
    int32_t FNumericStatusCode;
    std::string FServerMessage;
};

enum THxHttpStatusCode : uint8_t {
    scAccepted,
    scAlreadyReported,
    scBadGateway,
    scBadRequest,
    scConflict,
    scContinue,
    scCreated,
    scEarlyHints,
    scExpectationFailed,
    scFailedDependency,
    scForbidden,
    scFound,
    scGatewayTimeout,
    scGone,
    scHttpVersionNotSupported,
    scIMUsed,
    scInsufficientStorage,
    scInternalServerError,
    scLengthRequired,
    scLocked,
    scLoopDetected,
    scMethodNotAllowed,
    scMisdirectedRequest,
    scMovedPermanently,
    scMultipleChoices,
    scMultiStatus,
    scNetworkAuthenticationRequired,
    scNoContent,
    scNonAuthoritativeInformation,
    scNotAcceptable,
    scNotExtended,
    scNotFound,
    scNotImplemented,
    scNotModified,
    scOK,
    scPartialContent,
    scPaymentRequired,
    scPermanentRedirect,
    scPreconditionFailed,
    scPreconditionRequired,
    scProcessing,
    scProxyAuthenticationRequired,
    scRedirect,
    scRedirectKeepVerb,
    scRedirectMethod,
    scRequestedRangeNotSatisfiable,
    scRequestEntityTooLarge,
    scRequestHeaderFieldsTooLarge,
    scRequestTimeout,
    scRequestUriTooLong,
    scResetContent,
    scSeeOther,
    scServiceUnavailable,
    scSwitchingProtocols,
    scTemporaryRedirect,
    scTooManyRequests,
    scUnauthorized,
    scUnavailableForLegalReasons,
    scUnprocessableEntity,
    scUnsupportedMediaType,
    scUnused,
    scUpgradeRequired,
    scUseProxy,
    scVariantAlsoNegotiates,
    scUnknown
};
// The number of each status, in enumeration order (scUnknown is 0).
int32_t HttpStatusNumber(THxHttpStatusCode code);
// The first status of the table with that number; scUnknown when none.
THxHttpStatusCode StatusCodeFromNumber(int32_t code);

// A set of statuses (65 bits).
class THxHttpStatusCodes {
public:
    bool Contains(THxHttpStatusCode c) const { return (FBits[c / 64] >> (c % 64)) & 1; }
    void Include(THxHttpStatusCode c) { FBits[c / 64] |= uint64_t{1} << (c % 64); }
    void Exclude(THxHttpStatusCode c) { FBits[c / 64] &= ~(uint64_t{1} << (c % 64)); }
    bool Empty() const { return FBits[0] == 0 && FBits[1] == 0; }

private:
    uint64_t FBits[2] = {0, 0};
};

enum THxRequestCacheLevel : uint8_t { clDefault = 0, clNoCacheNoStore = 1, clReload = 2 };

class THxRequestCachePolicy : public TPersistent {
    TESSALY_CLASS(THxRequestCachePolicy, TPersistent)
public:
    explicit THxRequestCachePolicy(THxRequestCacheLevel level = clDefault) : Level(level) {}
    THxRequestCacheLevel Level;

protected:
    void AssignTo(TPersistent* dest) const override;
};

// The 19 names only a request property may write.
extern const char* const RestrictedHeaders[19];

// An ordered name/value list; names compare without regard to ASCII case and the
// first of a name wins a lookup; repeated names are kept.
class THxWebHeaderCollection : public TStrValueStringList {
    TESSALY_CLASS(THxWebHeaderCollection, TStrValueStringList)
public:
    THxWebHeaderCollection() : FTextBuilder(1024) {}

    // Every item as name, separator, value, CR LF.
    std::string GetTextWithSeparator(const std::string& separator);
    virtual std::string GetText() { return GetTextWithSeparator(": "); }
    std::string GetNameValueText() { return GetTextWithSeparator("="); }
    // Clears, then adds one item per line (split at "=" after at least one character).
    void SetNameValueText(const std::string& text);

    // When set, replaces the restricted-name check of a request collection.
    std::function<void(const std::string& name, const std::string& value)> OnCheckHeader;

protected:
    AnsiStringBuilder FTextBuilder;
};

class THxHttpWebRequestBase;

class THxWebRequestHeaderCollection : public THxWebHeaderCollection {
    TESSALY_CLASS(THxWebRequestHeaderCollection, THxWebHeaderCollection)
public:
    explicit THxWebRequestHeaderCollection(THxHttpWebRequestBase* request) : FRequest(request) {}
    // The request's header block: every line it writes, in a fixed order. Raises
    // HttpException naming the header when a name or value holds CR, LF or NUL.
    std::string GetText() override;

protected:
    void BeforeInsert(const std::string& key, const std::string& value) override;

private:
    void AddLine(std::string_view name, std::string_view value);
    THxHttpWebRequestBase* FRequest;
};

class THxWebResponseHeaderCollection : public THxWebHeaderCollection {
    TESSALY_CLASS(THxWebResponseHeaderCollection, THxWebHeaderCollection)
public:
    explicit THxWebResponseHeaderCollection(TObject* response) : FResponse(response) {}
    TObject* Response() const { return FResponse; }

private:
    TObject* FResponse;
};

// The unit: registers the copier of HttpException that carries it across threads.
void HxHttpInitialize();
void HxHttpFinalize();

// True when the text holds CR, LF or NUL, which would end or split a header line.
bool HasLineBreakOrNul(std::string_view s);
// The first control character of the text (0x00 to 0x1F and 0x7F) other than HTAB
// (and, when the tab is not allowed either, HTAB too); -1 when there is none.
int32_t FirstControlCharacter(std::string_view s, bool tabAllowed);

} // namespace tessaly
