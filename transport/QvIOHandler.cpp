#include "transport/QvIOHandler.h"

#include <algorithm>

#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

[[noreturn]] void FunctionMustBeOverriden(const char* name) {
    throw Exception(FormatArgs, HxConsts::SFunctionMustBeOverriden, name);
}

[[noreturn]] void ProcedureMustBeOverriden(const char* name) {
    throw Exception(FormatArgs, HxConsts::SProcedureMustBeOverriden, name);
}

} // namespace

TQvIOHandler::TQvIOHandler(TComponent* owner) : TComponent(owner) {}

void TQvIOHandler::SetIsSecure(TObject*, bool) {}

bool TQvIOHandler::GetIsSecure(TObject*) {
    return false;
}

void TQvIOHandler::Renegotiate(TObject*) {
    ProcedureMustBeOverriden("TQvIOHandler.Renegotiate");
}

std::string TQvIOHandler::GetProtocolName() {
    return std::string();
}

void TQvIOHandler::Disconnect(TObject*) {
    ProcedureMustBeOverriden("TQvIOHandler.Disconnect");
}

void TQvIOHandler::NotifyHandle(TObject*) {}

int32_t TQvIOHandler::ReadNoWait(TObject*, uint8_t*, int32_t, int32_t) {
    FunctionMustBeOverriden("TQvIOHandler.ReadNoWait");
}

int32_t TQvIOHandler::Read(TObject*, uint8_t*, int32_t, int32_t) {
    FunctionMustBeOverriden("TQvIOHandler.Read");
}

int32_t TQvIOHandler::Write(TObject*, const uint8_t*, int32_t, int32_t) {
    FunctionMustBeOverriden("TQvIOHandler.Write");
}

bool TQvIOHandler::WaitForData(TObject*, int32_t) {
    FunctionMustBeOverriden("TQvIOHandler.WaitForData");
}

int32_t TQvIOHandler::GetTimeout(TObject*) {
    FunctionMustBeOverriden("TQvIOHandler.GetTimeout");
}

void TQvIOHandler::SetTimeout(TObject*, int32_t) {
    ProcedureMustBeOverriden("TQvIOHandler.SetTimeout");
}

void TQvIOHandler::Shutdown(TObject*) {}

void TQvIOHandler::RegisterClient(TObject* client) {
    FClients.push_back(client);
}

void TQvIOHandler::UnregisterClient(TObject* client) {
    const auto it = std::find(FClients.begin(), FClients.end(), client);
    if (it != FClients.end())
        FClients.erase(it);
}

void TQvIOHandlerUtils::RegisterClient(TQvIOHandler* handler, TObject* client) {
    if (handler != nullptr)
        handler->RegisterClient(client);
}

void TQvIOHandlerUtils::UnregisterClient(TQvIOHandler* handler, TObject* client) {
    if (handler != nullptr)
        handler->UnregisterClient(client);
}

} // namespace tessaly
