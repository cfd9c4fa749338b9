// Decimal128 conversions: 16 bytes in their canonical encoding print as a text that
// converts back to the same 16 bytes; any text converts, or is refused, without a
// fault, and what converts prints as a text that converts back to the same value.

#include <cstring>

#include "FuzzUtil.h"
#include "json/HxJson.h"
#include "json/JsonUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterJsonUnits();
    StartUnits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 16) {
        TBinaryDecimal128 bits;
        std::memcpy(&bits.Low, data, 8);
        std::memcpy(&bits.High, data + 8, 8);
        const std::string text = Decimal128ToString(bits);
        TBinaryDecimal128 back;
        fuzz::Check(StringToDecimal128(text, back), "a printed Decimal128 converts");
        // Printing again gives the same text: the value survives even where the
        // encoding was not canonical.
        fuzz::Check(Decimal128ToString(back) == text, "a printed Decimal128 prints the same");
        const uint32_t combination = static_cast<uint32_t>(bits.High >> 58) & 0x1F;
        const bool nan = combination == 31;
        const bool elevenForm = (combination >> 3) == 3 && combination < 30;
        unsigned __int128 coefficient =
            (static_cast<unsigned __int128>(bits.High & 0x1FFFFFFFFFFFFull) << 64) | bits.Low;
        unsigned __int128 limit = 1;
        for (int i = 0; i < 34; ++i)
            limit *= 10;
        const bool canonical =
            !nan && !elevenForm && coefficient < limit &&
            (combination != 30 || (bits.Low == 0 && (bits.High & 0x03FFFFFFFFFFFFFFull) == 0));
        if (canonical)
            fuzz::Check(back == bits, "canonical bytes come back");
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    TBinaryDecimal128 value;
    if (StringToDecimal128(text, value)) {
        TBinaryDecimal128 again;
        fuzz::Check(StringToDecimal128(Decimal128ToString(value), again) && again == value,
                    "a converted text prints as the same value");
    } else {
        fuzz::Check(value.High == 0x7C00000000000000ull && value.Low == 0, "a refused text gives NaN");
    }
    return 0;
}
