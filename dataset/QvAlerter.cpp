/*
 * Gives the base class its defaults: apart from setting property 5, each operation defined here
 * ends in an exception until a subclass overrides it.
 */
#include "dataset/QvAlerter.h"

#include "dataset/QvAccess.h"

namespace tessaly {

bool TQvAlerter::SetProp(int32_t prop, const Variant&) {
    if (prop == 5)
        return true;
    RaiseInvalidProp("TQvAlerter.SetProp", prop);
}

bool TQvAlerter::GetProp(int32_t, Variant&) {
    throw Exception(FormatArgs, QvAccessConsts::SFunctionMustBeOverriden, std::string("TQvAlerter.GetProp"));
}

void TQvAlerter::SendEvent(const std::string&, const std::string&) {
    RaiseAbstract();
}

void TQvAlerter::Start() {
    RaiseAbstract();
}

void TQvAlerter::Stop() {
    RaiseAbstract();
}

} // namespace tessaly
