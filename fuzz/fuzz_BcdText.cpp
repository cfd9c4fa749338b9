// Decimal text to the packed decimal: anything read is written back as text that
// reads as the same value.

#include "FuzzUtil.h"
#include "runtime/RtlBcd.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    for (const char separator : {'.', ','}) {
        TBcd value;
        if (!TryStrToBcd(text, value, separator)) {
            // Broken aborts instead of throwing, so the catch below cannot swallow it; an
            // exception other than EConvertError escapes and also ends the run.
            try {
                StrToBcd(text, separator);
                fuzz::Broken("StrToBcd reads what TryStrToBcd refuses");
            } catch (const EConvertError&) {
            }
            // The other separator still gets its turn.
            continue;
        }
        const std::string written = BcdToStr(value, separator);
        TBcd again;
        fuzz::Check(TryStrToBcd(written, again, separator), "written text reads back");
        fuzz::Check(BcdCompare(value, again) == 0, "written text keeps the value");
        // Stricter than the value check: a second writing must give the identical string, not just
        // an equal number.
        fuzz::Check(BcdToStr(again, separator) == written, "the text form is stable");
        // The result is dropped, so only a crash or an escaping exception counts here.
        BcdToStrPlaces(value, separator);
    }
    return 0;
}
