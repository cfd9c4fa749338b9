#pragma once
// The exception of errors the server reports, and how the messages of one stretch of
// a reply become one such exception.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/QvTypes.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

class ETDSError : public EQvError {
public:
    ETDSError(int32_t errorCode, std::string msg) : EQvError(errorCode, std::move(msg)) {}
    TESSALY_EXCEPTION(ETDSError, EQvError)

    // Copies the source, the codes and the message (what a re-raise on another
    // thread needs); the server fields stay.
    virtual void Assign(const ETDSError& source);

    int32_t TDS_error_code = 0;
    int32_t error_source = 1;
    std::string server_name;
    std::string proc_name;
    uint8_t state = 0;
    uint8_t severity_class = 0;
    uint16_t line_number = 0;
};

// A request of a call that was not sent: the requests before it spent the call's command
// time-out (one answered past it, before its cancel was acknowledged, counts as done).
// Nothing of it reached the server, so there is nothing to cancel and nothing to read:
// the cancel paths, which look for a wait that ran out, leave it as it is.
class ETDSCallTimeSpent : public ETDSError {
public:
    using ETDSError::ETDSError;
    TESSALY_EXCEPTION(ETDSCallTimeSpent, ETDSError)
};

// One message as an exception: its number, text and server fields.
std::unique_ptr<ETDSError> CreateServerError(const TTDSServerErrorContext& message);
// The messages of one stretch of a reply as one exception: the first message's fields,
// and every text, the last first, each followed by a line break.
std::unique_ptr<ETDSError> CreateServerError(const TTDSServerErrorContextArray& messages);
// The highest severity class among the messages.
uint8_t MaxServerErrorClass(const TTDSServerErrorContextArray& messages);

} // namespace tessaly
