#pragma once
// The WebSocket library's unit list: registers the TLS library's units (and so the
// transports and the HTTP client below them), then its own in start-up order.

namespace tessaly {

void RegisterWebSocketUnits();

} // namespace tessaly
