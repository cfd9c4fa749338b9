// Format with a format string from outside: it formats or refuses with EConvertError,
// and never reads an argument as another type or past the last one.

#include <algorithm>
#include <cstring>
#include <string>

#include "FuzzUtil.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

template <class... Args> void TryFormat(std::string_view format, const Args&... args) {
    try {
        Format(format, args...);
    } catch (const EConvertError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view format, rest;
    fuzz::SplitAtZero(fuzz::AsText(data, size), format, rest);
    int64_t number = 0;
    double real = 0;
    if (!rest.empty()) {
        std::memcpy(&number, rest.data(), std::min(rest.size(), sizeof number));
        std::memcpy(&real, rest.data(), std::min(rest.size(), sizeof real));
    }
    const std::string text(rest);
    TryFormat(format);
    TryFormat(format, text);
    TryFormat(format, number, text, real);
    TryFormat(format, static_cast<int32_t>(number), static_cast<uint64_t>(number), real, text, number);
    TryFormat(format, real, static_cast<const void*>(data), std::u16string(u"\u00E9"));
    return 0;
}
