// Converter benchmark rows: nanoseconds per call of the converters on the fetch hot
// path, each called through its converter pointer as the record set calls it, on a
// value at an odd address (record slots have no alignment).
//
//   bench_converters          one "name ns" line per row

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "bench/BenchUtil.h"
#include "datatypes/QvConverterManager.h"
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

// `sourceLen` is the value's length in characters where the source is text.
double MeasureBytes(const TRow& row, const void* value, size_t size, int32_t sourceLen) {
    alignas(8) uint8_t source[256];
    alignas(8) uint8_t dest[256];
    std::memcpy(source + 1, value, size);
    TConvertInfo ci;
    ci.Source = source + 1;
    ci.SourceLen = sourceLen;
    ci.Dest = dest + 1;
    ci.DestScale = row.DestScale;
    // The volatile pointer keeps the call from being folded away.
    TConvertProcedure volatile convert = row.Convert;
    return TimeIt([&] {
        // Converters report lengths back through both fields.
        ci.SourceLen = sourceLen;
        ci.DestLen = row.DestLen;
        convert(ci);
    });
}

template <class T> double Measure(const TRow& row, const T& value) {
    return MeasureBytes(row, &value, sizeof value, 0);
}

void Print(const char* name, double ns) {
    std::printf("%-32s %8.1f\n", name, ns);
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

    const std::string digits = "-1234567";
    const TRow stringToInt32{"StringToInt32", DC::StringToInt32, 0, 0};
    Print(stringToInt32.Name,
          MeasureBytes(stringToInt32, digits.c_str(), digits.size() + 1, int32_t(digits.size())));
    // 50 characters, a few beyond US-ASCII, as a UTF-16 text held in the record.
    std::u16string wide;
    while (wide.size() < 50)
        wide += u"Stra\u00dfe 12, K\u00f6ln ";
    wide.resize(50);
    const TRow wideToString{"WideStringToString (50 chars)", DC::WideStringToString, 120, 0};
    Print(wideToString.Name,
          MeasureBytes(wideToString, wide.c_str(), (wide.size() + 1) * 2, int32_t(wide.size())));
    const TRow timeStampToString{"SQLTimeStampToString", DC::SQLTimeStampToString, 40, 0};
    Print(timeStampToString.Name, Measure(timeStampToString, TSQLTimeStamp{2024, 3, 5, 10, 11, 12, 0}));

    // The look-up made once per column when its converter is chosen.
    TConverterManager manager;
    const uint16_t pairs[][2] = {
        {dtInt32, dtString}, {dtWideString, dtString}, {dtSQLTimeStamp, dtDateTime}, {dtGuid, dtFixedBinary}};
    size_t next = 0;
    const TOnDemandConverter* volatile found = nullptr;
    Print("FindOnDemandConverter", bench::TimeIt([&] {
              const uint16_t* pair = pairs[next++ & 3];
              found = manager.FindOnDemandConverter(pair[0], pair[1]);
          }));
    (void)found;
    StopUnits();
    return 0;
}
