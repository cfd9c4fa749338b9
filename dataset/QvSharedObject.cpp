#include "dataset/QvSharedObject.h"

#include "dataset/QvAccess.h"

namespace tessaly {

void TQvSharedObject::GetAsString(std::string&) const {
    RaiseAbstract();
}

void TQvSharedObject::SetAsString(const std::string&) {
    FIsNull = false;
}

void TQvSharedObject::Assign(const TQvSharedObject& source) {
    FIsNull = source.GetIsNull();
}

} // namespace tessaly
