#pragma once
// The TLS I/O handler of the database road, made where the TLS library's headers do
// not meet the data library's (their enumerations share names).

#include <memory>

#include "transport/QvIOHandler.h"

namespace tessaly {

// A new TLS I/O handler without owner. With `internal`, TLS runs over that handler's
// stream (which the caller keeps and frees after the handler's transports).
std::unique_ptr<TQvIOHandler> CreateTdsSSLIOHandler(TQvIOHandler* internal = nullptr);

} // namespace tessaly
