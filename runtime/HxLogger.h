#pragma once
// A small logging facility: a logger hands each text to a handler its owner assigns
// (three message channels and one error channel), the Log class passes texts to a
// logger that may be absent, and WriteToLogFile appends one time-stamped line to a
// log file in the current directory.
//
// Each side of the library (the secure-communication side and the database road) has
// its own process-wide logger, created with no handlers. The Python module assigns the
// secure side's handlers (they pass each text on to Python's logging), and the SSH
// tunnel logs there the host keys it trusts on first use. Whoever logs must not pass
// secrets (passwords, keys, tokens) in a message, since the handler and the log file
// keep them in clear.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

using THxLogMessageEvent = std::function<void(TObject* Sender, const std::string& Message)>;
// E is the exception that caused the error, or nullptr.
using THxLogErrorEvent = std::function<void(TObject* Sender, const std::string& Message, const Exception* E)>;

class THxLogger : public TObject {
    TESSALY_CLASS(THxLogger, TObject)
public:
    THxLogger() = default;
    ~THxLogger() override = default;
    THxLogger(const THxLogger&) = delete;
    THxLogger& operator=(const THxLogger&) = delete;

    // Each calls its handler, when assigned, under the logger's lock (recursive: a
    // handler may log through the same logger). A handler's exception passes on.
    virtual void LogMessage1(const std::string& Message);
    virtual void LogMessage2(const std::string& Message);
    virtual void LogMessage3(const std::string& Message);
    virtual void LogError(const std::string& Message, const Exception* E);

    THxLogMessageEvent OnLogMessage1;
    THxLogMessageEvent OnLogMessage2;
    THxLogMessageEvent OnLogMessage3;
    THxLogErrorEvent OnLogError;

private:
    void Call(const THxLogMessageEvent& handler, const std::string& message);

    TCriticalSection FLock;
};

// Class operations that log to a logger that may be absent (nullptr: nothing happens,
// nothing is formatted).
class Log {
public:
    Log() = delete;

    static void Message1(THxLogger* Logger, const std::string& Message);
    static void Message2(THxLogger* Logger, const std::string& Message);
    static void Message3(THxLogger* Logger, const std::string& Message);
    // With an exception the logged text is Message, CR LF and the exception's message.
    static void Error(THxLogger* Logger, const std::string& Message, const Exception* E);

    template <class... Args>
    static void Message1Fmt(THxLogger* Logger, std::string_view Fmt, const Args&... args) {
        if (Logger != nullptr)
            Logger->LogMessage1(Format(Fmt, args...));
    }
    template <class... Args>
    static void Message2Fmt(THxLogger* Logger, std::string_view Fmt, const Args&... args) {
        if (Logger != nullptr)
            Logger->LogMessage2(Format(Fmt, args...));
    }
    template <class... Args>
    static void Message3Fmt(THxLogger* Logger, std::string_view Fmt, const Args&... args) {
        if (Logger != nullptr)
            Logger->LogMessage3(Format(Fmt, args...));
    }
    template <class... Args>
    static void ErrorFmt(THxLogger* Logger, std::string_view Fmt, const Exception* E, const Args&... args) {
        if (Logger != nullptr)
            Error(Logger, Format(Fmt, args...), E);
    }
};

// The process-wide loggers: of the secure-communication side and of the database road.
// nullptr outside the unit's lifetime.
THxLogger* DefaultLogger();
THxLogger* TdsDefaultLogger();

// "./log.log": the log file, relative to the current directory.
std::string GetLogFileName();
// The date-time text of a log line: "yyyy-mm-dd hh:nn:ss", the time left out at
// exactly midnight.
std::string LogDateTimeText(double dateTime);
// Appends "<local date-time>\t<Message>\r\n" to the log file, creating it (readable
// by its owner only) when it does not exist. An existing file is never emptied, and a
// symbolic link in its place is not followed. Never raises: a file that cannot be
// opened or written is ignored.
void WriteToLogFile(const std::string& Message);

void HxLoggerInitialize();
void HxLoggerFinalize();

} // namespace tessaly
