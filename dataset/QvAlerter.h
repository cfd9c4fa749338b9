#pragma once
// The base of a database-event alerter: the state and the property interface a
// driver's alerter would build on. Listening for server events is left to a
// subclass; no driver in this system has one, so nothing creates an alerter.

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/RtlObject.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

class Exception;
class TQvConnection;
class TQvTransaction;

using TQvAlerterEventCallback = std::function<void(const std::string& eventName, const std::string& message)>;
using TQvAlerterErrorCallback = std::function<void(const Exception& e)>;

class TQvAlerter : public TObject {
    TESSALY_CLASS(TQvAlerter, TObject)
public:
    TQvAlerter() = default;

    // References only: neither is counted or checked.
    virtual void SetConnection(TQvConnection* connection) { FConnection = connection; }
    virtual void SetTransaction(TQvTransaction* transaction) { FTransaction = transaction; }
    // Property 5 is accepted and changes nothing; any other id is an internal error.
    virtual bool SetProp(int32_t prop, const Variant& value);
    // A subclass answers its own properties; the base refuses every one.
    virtual bool GetProp(int32_t prop, Variant& value);
    // Abstract: "Abstract method called" unless a driver's alerter supplies them.
    virtual void SendEvent(const std::string& eventName, const std::string& message);
    virtual void Start();
    virtual void Stop();
    virtual bool GetStateFlag() const { return FStateFlag; }

    TQvConnection* Connection() const { return FConnection; }
    TQvTransaction* Transaction() const { return FTransaction; }
    TStringList& EventNames() { return FEventNames; }

private:
    TQvConnection* FConnection = nullptr;
    TQvTransaction* FTransaction = nullptr;
    TStringList FEventNames;
    bool FStateFlag = false;
};

} // namespace tessaly
