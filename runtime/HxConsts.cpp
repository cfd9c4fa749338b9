/*
 * Builds the message table from the shared code rows and gives exceptions raised by code their
 * text.
 */
#include "runtime/HxConsts.h"

namespace tessaly {

const char* const ErrorMessages[HxErrorCodeCount] = {
#define TESSALY_HX_ERROR(number, code, name, text) HxConsts::name,
#include "runtime/HxErrorCodes.inc"
#undef TESSALY_HX_ERROR
};

// A code past the table gets an empty message.
EHxError::EHxError(THxErrorCode code)
    : Exception(code < HxErrorCodeCount ? ErrorMessages[code] : ""), FErrorCode(code) {}

} // namespace tessaly
