/*
 * Hands out the concrete TLS handler as its base type, sparing callers the TLS headers.
 */
#include "tds/TdsSSLIOHandler.h"

#include "tls/HxSSLIOHandler.h"

namespace tessaly {

std::unique_ptr<TQvIOHandler> CreateTdsSSLIOHandler(TQvIOHandler* internal) {
    auto handler = std::make_unique<TSSLIOHandler>(nullptr);
    handler->SetInternalIOHandler(internal);
    return handler;
}

} // namespace tessaly
