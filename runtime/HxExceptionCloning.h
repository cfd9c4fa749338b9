#pragma once
// Copies of caught exceptions, to raise again on another thread after the caught
// object is gone (pipes, the TLS record layer, WebSocket and hub clients, secure
// transports).
//
// The copy is chosen by the exact class name of the exception, never by inheritance:
// EHxError keeps its message and code; the general exception classes
// (ArgumentException, InvalidDataException, InvalidOperationException, JSONException,
// OperationCanceledException) keep class and message; classes of higher libraries
// (SocketException, HttpException, WebSocketException, HubException) are copied by
// the cloner their library registers here when its units start, as the runtime cannot
// see them. Every other exception, descendants of the named classes included (an
// EHxAlertError too), comes back as a plain Exception with the message only.

#include <functional>
#include <memory>
#include <string_view>

#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

// A new EHxError with e's message and code.
std::unique_ptr<EHxError> CloneHxError(const EHxError& e);

// A new exception equal to e by the rules above; nullptr for nullptr. Raises nothing
// of its own.
std::unique_ptr<Exception> CloneException(const Exception* e);

// Copies an exception whose class name is the one registered; it receives only
// exceptions of that exact class name.
using TExceptionCloner = std::function<std::unique_ptr<Exception>(const Exception& e)>;

// Registers (or replaces) the cloner of a class name; the names handled here
// (EHxError and the general classes) cannot be taken over. Call from unit
// initialisation, and unregister in the matching finalisation.
void RegisterExceptionCloner(std::string_view className, TExceptionCloner cloner);
void UnregisterExceptionCloner(std::string_view className);

namespace HxExceptionCloningConsts {
constexpr const char* SClonerNameReserved = "Exception class %s is cloned by the runtime itself";
} // namespace HxExceptionCloningConsts

void HxExceptionCloningInitialize();
void HxExceptionCloningFinalize();

} // namespace tessaly
