// Hub messages, their text forms and the invocation caller.

#include "json/HxSignalRMessages.h"

#include "runtime/CLRClasses.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace HxSignalRConsts;

namespace {

// Holds the one ping that SharedInstance gives out. Nothing is built at load time: GetOrStart
// makes the object on the first request and HxSignalRMessagesFinalize stops it, so a pointer taken
// from SharedInstance must not be used after that.
TUnitObject<THxPingMessage> GSharedPing{"The shared ping message", "HxSignalRMessages"};

// "<null>" for empty and null; an object value by its class name, as the object's
// content has no text of its own.
std::string ValueText(const Variant& v) {
    if (v.IsEmpty() || v.IsNull())
        return SNullText;
    if (IsObjectValue(v)) {
        // An object value with a null pointer still has the object type code, so it gets past the
        // IsEmpty and IsNull test and needs its own check before ClassName is called.
        const auto* obj = static_cast<const TObject*>(v.RawRef());
        return obj ? std::string(obj->ClassName()) : std::string(SNullText);
    }
    return VarToStr(v);
}

// The separator goes in only once the text so far is non-empty, so leading empty
// elements add nothing.
void AppendItem(std::string& text, const std::string& item) {
    if (!text.empty())
        text += ", ";
    text += item;
}

void FreeObjectValues(TVariantArray& values) {
    for (Variant& v : values)
        FreeObjectValue(v);
}

} // namespace

void FreeObjectValue(Variant& v) {
    if (!IsObjectValue(v))
        return;
    // Deleting through TObject* reaches the real class through the virtual destructor. Clear has
    // to follow, as the type code is what marks an object to free: left in place, the next
    // FreeObjectValue would delete the same object again.
    delete static_cast<TObject*>(v.RawRef());
    v.Clear();
}

// ---- THxHubInvocationMessage ----------------------------------------------------------

void THxHubInvocationMessage::SetHeaders(const TStrValueStringList* value) {
    if (value == nullptr) {
        FHeaders.reset();
        return;
    }
    if (!FHeaders)
        FHeaders = std::make_unique<TStrValueStringList>();
    // An existing list is emptied and refilled, so a pointer taken from Headers stays valid unless
    // null is passed. The value must be another list than the message's own, which is empty by the
    // time the loop reads.
    FHeaders->Clear();
    for (int32_t i = 0; i < value->GetCount(); ++i)
        FHeaders->Add(value->GetKey(i), value->GetValue(i));
}

// ---- THxHubMethodInvocationMessage ----------------------------------------------------

THxHubMethodInvocationMessage::THxHubMethodInvocationMessage(const std::string& invocationId,
                                                             const std::string& target,
                                                             TVariantArray arguments, bool argumentsAsArray,
                                                             bool ownsArguments, TStringDynArray streamIds)
    : THxHubInvocationMessage(invocationId) {
    // Tested before any field is set. A constructor that throws gets no destructor call, so the
    // argument objects remain the caller's, whatever ownsArguments says.
    if (target.empty())
        throw ArgumentException(STarget);
    FTarget = target;
    FArguments = std::move(arguments);
    FArgumentsAsArray = argumentsAsArray;
    FOwnsArguments = ownsArguments;
    FStreamIds = std::move(streamIds);
}

THxHubMethodInvocationMessage::~THxHubMethodInvocationMessage() {
    // Without ownership the Variants go, but the objects they point to stay with whoever passed
    // them in.
    if (FOwnsArguments)
        FreeObjectValues(FArguments);
}

std::string THxHubMethodInvocationMessage::GetArgumentsText() const {
    std::string text;
    // Arguments 1, null and 5 give "1, <null>, 5".
    for (const Variant& v : FArguments)
        AppendItem(text, ValueText(v));
    return text;
}

std::string THxHubMethodInvocationMessage::GetStreamIdsText() const {
    std::string text;
    for (const std::string& id : FStreamIds)
        AppendItem(text, id);
    return text;
}

std::string THxInvocationMessage::ToString() const {
    return Format(
        "InvocationMessage { InvocationId: \"%s\", Target: \"%s\", Arguments: [ %s ], StreamIds: [ %s ] }",
        InvocationId(), Target(), GetArgumentsText(), GetStreamIdsText());
}

std::string THxStreamInvocationMessage::ToString() const {
    return Format(
        "StreamInvocation { InvocationId: \"%s\", Target: \"%s\", Arguments: [ %s ], StreamIds: [ %s ] }",
        InvocationId(), Target(), GetArgumentsText(), GetStreamIdsText());
}

// ---- THxCompletionMessage ---------------------------------------------------------------

THxCompletionMessage::THxCompletionMessage(const std::string& invocationId, const std::string& error,
                                           const Variant& result, bool hasResult)
    : THxHubInvocationMessage(invocationId), FHasResult(hasResult) {
    // An empty error counts as no error, so an empty string with a result passes. On a throw
    // FResult is still unset and the destructor does not run, which leaves the result's object
    // untouched.
    if (!error.empty() && hasResult)
        throw ArgumentException(SExpectedErrorOrResult);
    FError = error;
    FResult = result;
}

THxCompletionMessage::~THxCompletionMessage() {
    FreeObjectValue(FResult);
}

std::unique_ptr<THxCompletionMessage> THxCompletionMessage::CreateWithError(const std::string& invocationId,
                                                                            const std::string& error) {
    return std::make_unique<THxCompletionMessage>(invocationId, error, Variant(), false);
}

std::unique_ptr<THxCompletionMessage> THxCompletionMessage::CreateWithResult(const std::string& invocationId,
                                                                             const Variant& result) {
    // HasResult is true here even when the result is a null Variant, which keeps "returned null"
    // apart from CreateWithoutResult.
    return std::make_unique<THxCompletionMessage>(invocationId, std::string(), result, true);
}

std::unique_ptr<THxCompletionMessage>
THxCompletionMessage::CreateWithoutResult(const std::string& invocationId) {
    return std::make_unique<THxCompletionMessage>(invocationId, std::string(), Variant(), false);
}

std::string THxCompletionMessage::ToString() const {
    const std::string errorText = FError.empty() ? std::string(SNullText) : "\"" + FError + "\"";
    std::string resultText;
    // The flag decides, not the value. Id 7 with result 5 reads: Completion { InvocationId: "7",
    // Error: <null>, Result: 5 }.
    if (FHasResult)
        resultText = ", Result: " + ValueText(FResult);
    return Format("Completion { InvocationId: \"%s\", Error: %s%s }", InvocationId(), errorText, resultText);
}

// ---- THxStreamItemMessage, THxPingMessage ----------------------------------------------

THxStreamItemMessage::~THxStreamItemMessage() {
    FreeObjectValue(FItem);
}

std::string THxStreamItemMessage::ToString() const {
    return Format("StreamItem { InvocationId: \"%s\", Item: %s }", InvocationId(), ValueText(FItem));
}

THxPingMessage* THxPingMessage::SharedInstance() {
    return &GSharedPing.GetOrStart([] { return std::make_unique<THxPingMessage>(); });
}

// ---- THxInvocationCaller ----------------------------------------------------------------

void THxInvocationCaller::DoWriteItem(const Variant& item) {
    if (!OnWriteItem)
        return;
    try {
        // The caller object goes along as the sender, so one handler can serve several invocations
        // and tell them apart.
        OnWriteItem(this, item);
    } catch (...) {
    }
}

void THxInvocationCaller::DoComplete(const Variant& item) {
    if (!OnComplete)
        return;
    try {
        OnComplete(this, item);
    } catch (...) {
    }
}

void THxInvocationCaller::DoFail(Exception* e) {
    if (!OnFail)
        return;
    try {
        OnFail(this, e);
    } catch (...) {
    }
}

void THxInvocationCaller::AssignTo(TPersistent* dest) const {
    // Copies from this object into dest. An unset callback is copied too and so clears the one
    // dest had; a dest of another class is left to the base.
    if (auto* caller = dynamic_cast<THxInvocationCaller*>(dest)) {
        caller->OnWriteItem = OnWriteItem;
        caller->OnComplete = OnComplete;
        caller->OnFail = OnFail;
        return;
    }
    TPersistent::AssignTo(dest);
}

void HxSignalRMessagesInitialize() {}

void HxSignalRMessagesFinalize() {
    GSharedPing.Stop();
}

} // namespace tessaly
