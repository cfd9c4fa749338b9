/*
 * Turns server messages into exception objects and copies their codes between them. A list of
 * messages goes through the single-message conversion for its first entry, whose number and server
 * fields stay, and then has its text replaced by the joined one. The objects are returned to the
 * caller, not thrown here.
 */
#include "tds/TdsClasses.h"

#include <algorithm>

namespace tessaly {

void ETDSError::Assign(const ETDSError& source) {
    error_source = source.error_source;
    SetErrorCode(source.ErrorCode());
    TDS_error_code = source.TDS_error_code;
    SetMessage(source.Message());
}

std::unique_ptr<ETDSError> CreateServerError(const TTDSServerErrorContext& message) {
    auto error = std::make_unique<ETDSError>(message.Number, message.MsgText);
    // The server's number is the TDS error code as well: programs test that field
    // for a server error (18456 for a refused login).
    error->TDS_error_code = message.Number;
    error->server_name = message.ServerName;
    error->proc_name = message.ProcName;
    error->state = message.State;
    error->severity_class = message.Class;
    error->line_number = uint16_t(message.LineNumber);
    return error;
}

// An empty list gives nullptr, so callers must test the result before using it.
std::unique_ptr<ETDSError> CreateServerError(const TTDSServerErrorContextArray& messages) {
    if (messages.empty())
        return nullptr;
    auto error = CreateServerError(messages.front());
    std::string text;
    // Each text is put in front of those before it: A, B, C become "C\r\nB\r\nA".
    for (const TTDSServerErrorContext& message : messages)
        text = text.empty() ? message.MsgText : message.MsgText + "\r\n" + text;
    error->SetMessage(text);
    return error;
}

uint8_t MaxServerErrorClass(const TTDSServerErrorContextArray& messages) {
    uint8_t result = 0;
    for (const TTDSServerErrorContext& message : messages)
        result = std::max(result, message.Class);
    return result;
}

} // namespace tessaly
