#pragma once
// Error codes of the secure-communication code (ciphers, certificates, TLS, SSH,
// pipes, secure transports) and the exception that carries them. Callers raise by code
// and may test ErrorCode() instead of the text. The code table is the one source of
// each code's message; the same enumeration and texts serve the TLS inside TDS.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "runtime/RtlException.h"

namespace tessaly {

// One row per code in HxErrorCodes.inc makes the enumeration, the named texts and
// ErrorMessages, so the three cannot drift apart.
enum THxErrorCode : uint16_t {
#define TESSALY_HX_ERROR(number, code, name, text) code = number,
#include "runtime/HxErrorCodes.inc"
#undef TESSALY_HX_ERROR
};

namespace detail {
constexpr int HxErrorRowNumbers[] = {
#define TESSALY_HX_ERROR(number, code, name, text) number,
#include "runtime/HxErrorCodes.inc"
#undef TESSALY_HX_ERROR
};
constexpr bool HxErrorRowsInCodeOrder() {
    for (size_t i = 0; i < std::size(HxErrorRowNumbers); ++i)
        if (HxErrorRowNumbers[i] != static_cast<int>(i))
            return false;
    return true;
}
// A row moved, left out or numbered twice would give a code another code's text.
static_assert(HxErrorRowsInCodeOrder(), "HxErrorCodes.inc: rows must be numbered 0, 1, 2, ... in order");
} // namespace detail

constexpr int HxErrorCodeCount = static_cast<int>(std::size(detail::HxErrorRowNumbers));

namespace HxConsts {
#define TESSALY_HX_ERROR(number, code, name, text) constexpr const char* name = text;
#include "runtime/HxErrorCodes.inc"
#undef TESSALY_HX_ERROR

// Texts raised directly (not through the code table).
constexpr const char* SObjNameNotFound = "%s \"%s\" not found";
constexpr const char* SListIndexError = "List index out of bounds (%d)";
constexpr const char* SReadingTimedOut = "The reading timed out after %d milliseconds";
constexpr const char* SWritingTimedOut = "The writing timed out after %d milliseconds";
constexpr const char* SAsyncEventProcessorNotStarted = "Async event processor must be started";
constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
constexpr const char* SInternalErrorInvalidValue = "Internal error in %s.\r\nInvalid %s: %s";
constexpr const char* SInvalidIV = "Invalid Initialization Vector";
constexpr const char* SInvalidKeySize =
    "Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes";
constexpr const char* SNotInitialized = "%s is not initialized. Set Key first";
constexpr const char* SGCMCannotBeUsed =
    "GCM supports only symmetric block ciphers whose block size is 128 bits";
constexpr const char* SGCMModeMustBeUsed = "GCM mode must be used";
} // namespace HxConsts

// Message of each code, indexed by the code; the entry of seSuccess is empty.
extern const char* const ErrorMessages[HxErrorCodeCount];

class EHxError : public Exception {
    TESSALY_EXCEPTION(EHxError, Exception)
public:
    // The message is the code's table text as is: placeholders stay unformatted.
    explicit EHxError(THxErrorCode code);
    // The message is `format` formatted with the arguments (the caller's text, not
    // the table's); a mismatch raises the formatter's EConvertError instead.
    template <class... Args>
    static EHxError CreateFmt(std::string_view format, THxErrorCode code, const Args&... args) {
        return EHxError(Format(format, args...), code);
    }
    // The message unchanged, code seInternalError.
    static EHxError CreateMsg(std::string message) { return EHxError(std::move(message), seInternalError); }

    THxErrorCode ErrorCode() const { return FErrorCode; }
    void SetErrorCode(THxErrorCode code) { FErrorCode = code; }

protected:
    EHxError(std::string message, THxErrorCode code) : Exception(std::move(message)), FErrorCode(code) {}

private:
    THxErrorCode FErrorCode;
};

// A TLS alert received from or sent to the peer.
class EHxAlertError : public EHxError {
    TESSALY_EXCEPTION(EHxAlertError, EHxError)
public:
    using EHxError::EHxError;
    template <class... Args>
    static EHxAlertError CreateFmt(std::string_view format, THxErrorCode code, const Args&... args) {
        return EHxAlertError(Format(format, args...), code);
    }

protected:
    EHxAlertError(std::string message, THxErrorCode code) : EHxError(std::move(message), code) {}
};

} // namespace tessaly
