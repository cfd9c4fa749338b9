#pragma once
// Root exception. Every named exception class derives from Exception and declares
// itself with TESSALY_EXCEPTION(Name, Base), which gives it a class name, a name-based
// ancestry test, a polymorphic Clone() (copy of the dynamic type, fields included) and
// Raise(), which throws the dynamic type. Clone + Raise carry an exception caught on a
// worker thread over to the thread that waits for the work.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/RtlFormat.h"
#include "runtime/RtlObject.h"

namespace tessaly {

class Exception : public std::exception, public TObject {
public:
    Exception() = default;
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    // Formats with typed arguments; the format string is always the program's own text.
    template <class... Args>
    Exception(FormatTag, std::string_view fmt, const Args&... args) : FMessage(Format(fmt, args...)) {}

    static constexpr const char* StaticClassName() { return "Exception"; }
    const char* ClassName() const override { return "Exception"; }
    bool InheritsFromClassName(std::string_view n) const override {
        return n == "Exception" || TObject::InheritsFromClassName(n);
    }
    virtual std::unique_ptr<Exception> Clone() const { return std::make_unique<Exception>(*this); }
    [[noreturn]] virtual void Raise() const { throw *this; }

    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

#define TESSALY_EXCEPTION(Name, Base)                                                                        \
    TESSALY_CLASS(Name, Base)                                                                                \
    std::unique_ptr<::tessaly::Exception> Clone() const override {                                           \
        return std::make_unique<Name>(*this);                                                                \
    }                                                                                                        \
    [[noreturn]] void Raise() const override {                                                               \
        throw *this;                                                                                         \
    }

// Declares an exception class that only carries a message.
#define TESSALY_DECLARE_EXCEPTION(Name, Base)                                                                \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        TESSALY_EXCEPTION(Name, Base)                                                                        \
    };

// Errors of the platform layer itself (conversion, list index, assignment).
TESSALY_DECLARE_EXCEPTION(EConvertError, Exception)
TESSALY_DECLARE_EXCEPTION(EListError, Exception)
TESSALY_DECLARE_EXCEPTION(EThread, Exception)
// An operation a base class leaves to its descendants was called on the base.
TESSALY_DECLARE_EXCEPTION(EAbstractError, Exception)
// The silent exception: ends an operation without an error being shown.
TESSALY_DECLARE_EXCEPTION(EAbort, Exception)
// Integer division by zero; raised with RtlExceptionConsts::SDivByZero.
TESSALY_DECLARE_EXCEPTION(EDivByZero, Exception)
// An index outside the bounds of an array.
TESSALY_DECLARE_EXCEPTION(ERangeError, Exception)
// An object used as a class it does not belong to.
TESSALY_DECLARE_EXCEPTION(EInvalidCast, Exception)

namespace RtlExceptionConsts {
constexpr const char* SDivByZero = "Division by zero";
constexpr const char* SInvalidCast = "Invalid class typecast";
} // namespace RtlExceptionConsts

// Captures the exception in flight (inside a catch block) as an owned copy of its
// dynamic class; anything that is not an Exception becomes a plain Exception with
// its what() text, or "Unknown exception".
std::unique_ptr<Exception> CaptureCurrentException();

} // namespace tessaly
