/*
 * Raises format errors as EConvertError and turns the exception in flight into an owned copy.
 */
#include "runtime/RtlException.h"

#include <new>

namespace tessaly {

void RaiseFormatError(const std::string& message) {
    throw EConvertError(message);
}

std::unique_ptr<Exception> CaptureCurrentException() {
    try {
        // Outside a catch block this rethrow would end the program. Exception is caught before its
        // base std::exception, so Clone can keep the dynamic class.
        throw;
    } catch (const Exception& e) {
        return e.Clone();
    } catch (const std::exception& e) {
        return std::make_unique<Exception>(e.what());
    } catch (...) {
        return std::make_unique<Exception>("Unknown exception");
    }
}

} // namespace tessaly
