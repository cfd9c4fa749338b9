// Internet dates from outside headers: the readers never raise, and a date they read
// is written back in HTTP form and read again as the same second.

#include <cmath>
#include <string>

#include "FuzzUtil.h"
#include "runtime/QvDateFunctions.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    std::string rest(text);
    TDateTime value = 0;
    const bool read = TryInternetStrToDateTime(rest, value);
    fuzz::Check(read || value == 0, "a failed read leaves a zero date");
    RawStrInternetToDateTime(text);
    StrInternetToDateTime(text);
    const TDateTime zone = TimeZoneToDateTime(text);
    fuzz::Check(std::isfinite(zone) && std::fabs(zone) < 2, "a zone offset is less than two days");
    TimeZoneNameToOffset(text);
    DayNameIndex(text);
    MonthNameIndex(text);
    if (read && value > -693593.0 && value < 2958465.0) {
        const std::string http = DateTimeToHttpStr(value);
        const TDateTime back = RawStrInternetToDateTime(http);
        fuzz::Check(std::fabs(back - value) < 1.0 / 86400.0, "an HTTP date reads back to the second");
    }
    return 0;
}
