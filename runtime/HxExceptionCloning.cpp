/*
 * Copies a caught exception by the exact name its class reports, trying three routes in turn.
 * EHxError is copied here together with its code, a name the runtime does not reserve goes to a
 * cloner from the registry, and what remains falls to CopyException. The registry is a map behind
 * a mutex that exists between HxExceptionCloningInitialize and HxExceptionCloningFinalize, so
 * registering has to come after the former, while lookups and unregistering tolerate its absence.
 */
#include "runtime/HxExceptionCloning.h"

#include <map>
#include <mutex>
#include <string>

#include "runtime/CLRClasses.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

// Class names the runtime copies itself.
constexpr std::string_view BuiltInNames[] = {
    "EHxError",      "ArgumentException",          "InvalidDataException", "InvalidOperationException",
    "JSONException", "OperationCanceledException",
};

bool IsBuiltIn(std::string_view name) {
    for (const auto n : BuiltInNames)
        if (n == name)
            return true;
    return false;
}

struct TClonerRegistry {
    std::mutex Lock;
    std::map<std::string, TExceptionCloner, std::less<>> Cloners;
};

// Registration happens in unit start-up, after this unit's, so the registry exists
// before any registrant runs; a lookup before start-up or after shut-down finds nothing.
TUnitObject<TClonerRegistry> GRegistry{"The exception cloner registry", "HxExceptionCloning"};

TExceptionCloner FindCloner(std::string_view name) {
    TClonerRegistry* registry = GRegistry.Find();
    if (registry == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(registry->Lock);
    const auto it = registry->Cloners.find(name);
    // The cloner is returned by value, so it runs after the lock is released and may itself use
    // the registry.
    return it == registry->Cloners.end() ? nullptr : it->second;
}

} // namespace

std::unique_ptr<EHxError> CloneHxError(const EHxError& e) {
    auto copy = std::make_unique<EHxError>(EHxError::CreateMsg(e.Message()));
    copy->SetErrorCode(e.ErrorCode());
    return copy;
}

std::unique_ptr<Exception> CloneException(const Exception* e) {
    if (e == nullptr)
        return nullptr;
    const std::string_view name = e->ClassName();
    // The name decides and the cast just gives typed access to ErrorCode: a descendant that
    // reports its own class name skips this branch even though the cast would succeed.
    if (name == EHxError::StaticClassName()) {
        if (const auto* hx = dynamic_cast<const EHxError*>(e))
            return CloneHxError(*hx);
    }
    if (!IsBuiltIn(name)) {
        if (const TExceptionCloner cloner = FindCloner(name))
            return cloner(*e);
    }
    // The general classes by name, anything else as a plain Exception.
    return CopyException(e);
}

void RegisterExceptionCloner(std::string_view className, TExceptionCloner cloner) {
    // Checked before the registry is touched: CloneException does not look up a reserved name, so
    // such a cloner would stay unused.
    if (IsBuiltIn(className))
        throw InvalidOperationException(FormatArgs, HxExceptionCloningConsts::SClonerNameReserved, className);
    TClonerRegistry& registry = GRegistry.Get();
    std::lock_guard<std::mutex> guard(registry.Lock);
    registry.Cloners.insert_or_assign(std::string(className), std::move(cloner));
}

void UnregisterExceptionCloner(std::string_view className) {
    TClonerRegistry* registry = GRegistry.Find();
    if (registry == nullptr)
        return;
    std::lock_guard<std::mutex> guard(registry->Lock);
    const auto it = registry->Cloners.find(className);
    if (it != registry->Cloners.end())
        registry->Cloners.erase(it);
}

void HxExceptionCloningInitialize() {
    GRegistry.Start(std::make_unique<TClonerRegistry>());
}

void HxExceptionCloningFinalize() {
    GRegistry.Stop();
}

} // namespace tessaly
