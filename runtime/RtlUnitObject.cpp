/*
 * Builds and throws the start-order exceptions outside the template, so TUnitObject instantiations
 * for different types share this code.
 */
#include "runtime/RtlUnitObject.h"

namespace tessaly::detail {

void RaiseUnitNotStarted(const char* name, const char* unit) {
    throw EUnitNotStarted(FormatArgs, RtlUnitObjectConsts::SNotStarted, name, unit);
}

void RaiseUnitStartedTwice(const char* name, const char* unit) {
    throw EUnitStartedTwice(FormatArgs, RtlUnitObjectConsts::SStartedTwice, name, unit);
}

} // namespace tessaly::detail
