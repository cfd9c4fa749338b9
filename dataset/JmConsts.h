#pragma once
// Messages of the record-set engine meant for its users.

namespace tessaly {

namespace JmConsts {
constexpr const char* SFieldNotFound = "Field %s not found";
constexpr const char* SCannotConvertType = "Cannot convert type";
constexpr const char* SNeedBlobType = "Field is not BLOB";
constexpr const char* SInvalidBlob = "Invalid BLOB";
constexpr const char* SBlobMustBeCached = "Blob must be in cached mode";
constexpr const char* SInvalidSharedObject = "Invalid SharedObject";
constexpr const char* SAttributeNotFount = "Attribute %s not found";
// A caller's value that a field cannot hold whole is refused, not cut.
constexpr const char* SValueTooLong = "Value for field %s is too long: %d given, at most %d allowed";
} // namespace JmConsts

} // namespace tessaly
