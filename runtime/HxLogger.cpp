/*
 * Delivers log texts to handlers an owner assigns and, independently, appends time-stamped lines
 * to a file. Log's functions filter out a missing logger and pass on to THxLogger, which runs the
 * handler under its own lock, so threads sharing a logger take turns. The two process-wide loggers
 * exist between HxLoggerInitialize and HxLoggerFinalize; WriteToLogFile needs neither of them and
 * serialises its writers with a separate lock.
 */
#include "runtime/HxLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "runtime/RtlDateTime.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

// ---- THxLogger

void THxLogger::Call(const THxLogMessageEvent& handler, const std::string& message) {
    TLockGuard guard(FLock);
    if (handler)
        handler(this, message);
}

void THxLogger::LogMessage1(const std::string& Message) {
    Call(OnLogMessage1, Message);
}
void THxLogger::LogMessage2(const std::string& Message) {
    Call(OnLogMessage2, Message);
}
void THxLogger::LogMessage3(const std::string& Message) {
    Call(OnLogMessage3, Message);
}

void THxLogger::LogError(const std::string& Message, const Exception* E) {
    TLockGuard guard(FLock);
    if (OnLogError)
        OnLogError(this, Message, E);
}

// ---- Log

void Log::Message1(THxLogger* Logger, const std::string& Message) {
    if (Logger != nullptr)
        Logger->LogMessage1(Message);
}

void Log::Message2(THxLogger* Logger, const std::string& Message) {
    if (Logger != nullptr)
        Logger->LogMessage2(Message);
}

void Log::Message3(THxLogger* Logger, const std::string& Message) {
    if (Logger != nullptr)
        Logger->LogMessage3(Message);
}

void Log::Error(THxLogger* Logger, const std::string& Message, const Exception* E) {
    if (Logger == nullptr)
        return;
    // Message() needs an exception to ask. "Send failed" with an exception saying "timeout" is
    // logged as "Send failed", CR LF, "timeout".
    if (E == nullptr)
        Logger->LogError(Message, nullptr);
    else
        Logger->LogError(Message + "\r\n" + E->Message(), E);
}

// ---- process-wide loggers and the log file

namespace {

TUnitObject<THxLogger> GDefaultLogger{"The default logger", "HxLogger"};
TUnitObject<THxLogger> GTdsDefaultLogger{"The database-road default logger", "HxLogger"};

// One lock for every writer of the one file, whichever side writes: lines never
// interleave.
std::mutex& LogFileLock() {
    // A function-local static is built on first use, under the language's own guard, so a write
    // during another unit's start-up finds it ready.
    static std::mutex lock;
    return lock;
}

} // namespace

// No logger before start-up or after shut-down: callers then log nothing.
THxLogger* DefaultLogger() {
    return GDefaultLogger.Find();
}
THxLogger* TdsDefaultLogger() {
    return GTdsDefaultLogger.Find();
}

std::string GetLogFileName() {
    return "./log.log";
}

std::string LogDateTimeText(double dateTime) {
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(dateTime, year, month, day, hour, minute, second, msec);
    std::string text = Format("%.4d-%.2d-%.2d", year, month, day);
    // Midnight means four zero parts: 5 ms past it msec is 5, so " 00:00:00" is still added.
    if (hour != 0 || minute != 0 || second != 0 || msec != 0)
        text += Format(" %.2d:%.2d:%.2d", hour, minute, second);
    return text;
}

void WriteToLogFile(const std::string& Message) {
    try {
        // The line is complete before the lock is taken, which keeps formatting out of the locked
        // stretch.
        const std::string line = LogDateTimeText(Now()) + "\t" + Message + "\r\n";
        std::lock_guard<std::mutex> guard(LogFileLock());
        // Append, never truncate: a failed open must not wipe what the file holds.
        const int fd =
            ::open(GetLogFileName().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return;
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // A write may take part of the line: with 50 of 80 bytes written, the loop goes on at
            // offset 50 with 30 left.
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::close(fd);
    } catch (...) {
    }
}

void HxLoggerInitialize() {
    GDefaultLogger.Start(std::make_unique<THxLogger>());
    GTdsDefaultLogger.Start(std::make_unique<THxLogger>());
}

void HxLoggerFinalize() {
    GTdsDefaultLogger.Stop();
    GDefaultLogger.Stop();
}

} // namespace tessaly
