// Converter benchmark rows: nanoseconds per call of the converters on the fetch hot
// path, each called through its converter pointer as the record set calls it, on a
// value at an odd address (record slots have no alignment).
//
//   bench_converters          one "name ns" line per row

#include <cstdio>
#include <cstring>
#include <functional>

#include "bench/BenchUtil.h"
#include "datatypes/QvDataConverters.h"
#include "runtime/RtlUnits.h"

namespace tessaly {
void RegisterDataUnits();
}

using namespace tessaly;
using bench::TimeIt;

namespace {

// One conversion from a source slot into a target slot, both at odd addresses.
struct TRow {
    const char* Name;
    TConvertProcedure Convert;
    int32_t DestLen;
    int32_t DestScale;
};

template <class T> double Measure(const TRow& row, const T& value) {
    alignas(8) uint8_t source[64];
    alignas(8) uint8_t dest[64];
    std::memcpy(source + 1, &value, sizeof value);
    TConvertInfo ci;
    ci.Source = source + 1;
    ci.Dest = dest + 1;
    ci.DestScale = row.DestScale;
    // The volatile pointer keeps the call from being folded away.
    TConvertProcedure volatile convert = row.Convert;
    return TimeIt([&] {
        ci.DestLen = row.DestLen;
        convert(ci);
    });
}

} // namespace

int main() {
    RegisterDataUnits();
    StartUnits();
    using DC = TDataConverters;
    const TRow int32ToInt64{"Int32ToInt64", DC::Int32ToInt64, 0, 0};
    const TRow doubleToCurrency{"DoubleToDecimalCurrency", DC::DoubleToDecimalCurrency, 19, 4};
    const TRow bcdToDouble{"DecimalBCDToDouble", DC::DecimalBCDToDouble, 0, 0};
    const TRow int64ToString{"Int64ToString", DC::Int64ToString, 40, 0};
    const TRow int64ToStringLong{"Int64ToString (20 characters)", DC::Int64ToString, 40, 0};
    std::printf("%-32s %8.1f\n", int32ToInt64.Name, Measure(int32ToInt64, int32_t(-123456789)));
    std::printf("%-32s %8.1f\n", doubleToCurrency.Name, Measure(doubleToCurrency, 12345.6789));
    std::printf("%-32s %8.1f\n", bcdToDouble.Name, Measure(bcdToDouble, StrToBcd("-12345678.90123")));
    std::printf("%-32s %8.1f\n", int64ToString.Name, Measure(int64ToString, int64_t(1234567890123)));
    std::printf("%-32s %8.1f\n", int64ToStringLong.Name,
                Measure(int64ToStringLong, int64_t(-9223372036854775807LL - 1)));
    StopUnits();
    return 0;
}
