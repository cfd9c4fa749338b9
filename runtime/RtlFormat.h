#pragma once
// Text formatting with typed arguments.
//
// Format("Field %s not found", name) understands the specifier syntax the message
// tables are written in:  "%" [index ":"] ["-"] [width] ["." precision] type
// with the types d u x X s f e g n p and "%%" for a percent sign; width and precision
// may be "*" (taken from the next argument). An explicit index ("%0:s") selects the
// argument and later specifiers continue after it. Outside text is only ever an
// argument, never the format: a mismatch between a specifier and its argument raises
// EConvertError instead of reading the wrong type.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessaly {

struct FormatTag {};
// Marks a formatting constructor: throw EListError(FormatArgs, SListIndexError, i).
inline constexpr FormatTag FormatArgs{};

class TFormatArg {
public:
    enum TKind : uint8_t { fkSigned, fkUnsigned, fkFloat, fkString, fkPointer };

    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    TFormatArg(T v) : FKind(fkSigned), FWide(sizeof(T) > 4), FInt(static_cast<int64_t>(v)) {}
    template <
        class T,
        std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
    TFormatArg(T v) : FKind(fkUnsigned), FWide(sizeof(T) > 4), FUInt(static_cast<uint64_t>(v)) {}
    TFormatArg(bool v) : FKind(fkSigned), FWide(false), FInt(v ? 1 : 0) {}
    TFormatArg(double v) : FKind(fkFloat), FFloat(v) {}
    TFormatArg(float v) : FKind(fkFloat), FFloat(v) {}
    TFormatArg(long double v) : FKind(fkFloat), FFloat(static_cast<double>(v)) {}
    TFormatArg(std::string_view v) : FKind(fkString), FStr(v) {}
    TFormatArg(const std::string& v) : FKind(fkString), FStr(v) {}
    TFormatArg(const char* v) : FKind(fkString), FStr(v ? v : "") {}
    // UTF-16 text is formatted as UTF-8; the converted copy lives in the argument.
    TFormatArg(const std::u16string& v);
    TFormatArg(const void* v) : FKind(fkPointer), FUInt(reinterpret_cast<uintptr_t>(v)) {}

    TFormatArg(const TFormatArg&) = delete;
    TFormatArg& operator=(const TFormatArg&) = delete;

    TKind Kind() const { return FKind; }
    bool Wide() const { return FWide; }
    int64_t AsSigned() const { return FInt; }
    uint64_t AsUnsigned() const { return FUInt; }
    double AsFloat() const { return FFloat; }
    std::string_view AsString() const { return FStr; }

private:
    TKind FKind;
    bool FWide = false;
    union {
        int64_t FInt = 0;
        uint64_t FUInt;
        double FFloat;
    };
    std::string_view FStr;
    std::string FOwned;
};

std::string FormatV(std::string_view fmt, const TFormatArg* args, size_t count);

template <class... Args> std::string Format(std::string_view fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatV(fmt, nullptr, 0);
    } else {
        const TFormatArg list[] = {TFormatArg(args)...};
        return FormatV(fmt, list, sizeof...(Args));
    }
}

// Raises EConvertError with the text. Formatting sits below the exception root, whose
// messages it formats, so the root's unit defines this and formatting only calls it.
[[noreturn]] void RaiseFormatError(const std::string& message);

std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits);

} // namespace tessaly
