#pragma once
// The messages of the hub protocol as plain data objects, the value types a hub
// invocation carries, and the invocation caller that hands an invocation's outcome to
// whoever started it. The messages hold no protocol logic: the hub protocol
// (json/HxSignalRProtocol.h) reads and writes them, choosing the record type by class.
//
// Object values: a Variant whose type code is exactly 0x4000 (varByRef with no base
// type) carries an object in its pointer. Whoever holds such a Variant owns the object;
// a message frees the objects of its result, item and, when it owns its arguments, of
// its arguments.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"
#include "runtime/RtlMethod.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlTypeInfo.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace HxSignalRConsts {
constexpr const char* STarget = "Target";
constexpr const char* SExpectedErrorOrResult =
    "Expected either \"Error\" or \"Result\" to be provided, but not both";
constexpr const char* SNullText = "<null>";
} // namespace HxSignalRConsts

using TVariantArray = std::vector<Variant>;
using TStringDynArray = std::vector<std::string>;

// The type code of an object value.
constexpr TVarType varObjectValue = varByRef;

// The expected type of one hub-method parameter, result or stream item: the Variant
// type code to produce and, for 0x4000, the class of the object to create.
struct TExtTypeInfo {
    uint16_t VarType = 0;
    const TClassInfo* ObjClass = nullptr;
};
using TExtTypeInfoArray = std::vector<TExtTypeInfo>;

// True for a Variant of type code exactly 0x4000 holding an object.
inline bool IsObjectValue(const Variant& v) {
    return v.VType() == varObjectValue;
}
// Frees the object of an object value and empties the Variant; any other value is
// left alone.
void FreeObjectValue(Variant& v);

class THxHubMessage : public TObject {
    TESSALY_CLASS(THxHubMessage, TObject)
public:
    THxHubMessage() = default;
    THxHubMessage(const THxHubMessage&) = delete;
    THxHubMessage& operator=(const THxHubMessage&) = delete;
};

class THxHubInvocationMessage : public THxHubMessage {
    TESSALY_CLASS(THxHubInvocationMessage, THxHubMessage)
public:
    explicit THxHubInvocationMessage(const std::string& invocationId) : FInvocationId(invocationId) {}

    // nil until headers are set.
    TStrValueStringList* Headers() const { return FHeaders.get(); }
    // A copy of value's pairs in value's order (the caller keeps value); nil frees the
    // message's list.
    void SetHeaders(const TStrValueStringList* value);
    const std::string& InvocationId() const { return FInvocationId; }

private:
    std::unique_ptr<TStrValueStringList> FHeaders;
    std::string FInvocationId;
};

class THxHubMethodInvocationMessage : public THxHubInvocationMessage {
    TESSALY_CLASS(THxHubMethodInvocationMessage, THxHubInvocationMessage)
public:
    // ArgumentException "Target" for an empty target, before anything is stored: the
    // caller keeps its arguments' objects.
    THxHubMethodInvocationMessage(const std::string& invocationId, const std::string& target,
                                  TVariantArray arguments, bool argumentsAsArray, bool ownsArguments,
                                  TStringDynArray streamIds);
    ~THxHubMethodInvocationMessage() override;

    const std::string& Target() const { return FTarget; }
    const TStringDynArray& StreamIds() const { return FStreamIds; }
    const TVariantArray& Arguments() const { return FArguments; }
    bool ArgumentsAsArray() const { return FArgumentsAsArray; }
    bool OwnsArguments() const { return FOwnsArguments; }

protected:
    std::string GetArgumentsText() const;
    std::string GetStreamIdsText() const;

private:
    std::string FTarget;
    TStringDynArray FStreamIds;
    TVariantArray FArguments;
    bool FArgumentsAsArray = false;
    bool FOwnsArguments = false;
};

class THxInvocationMessage : public THxHubMethodInvocationMessage {
    TESSALY_CLASS(THxInvocationMessage, THxHubMethodInvocationMessage)
public:
    // No invocation id, no stream ids.
    THxInvocationMessage(const std::string& target, TVariantArray arguments, bool argumentsAsArray,
                         bool ownsArguments)
        : THxInvocationMessage(std::string(), target, std::move(arguments), argumentsAsArray, ownsArguments,
                               TStringDynArray()) {}
    THxInvocationMessage(const std::string& invocationId, const std::string& target, TVariantArray arguments,
                         bool argumentsAsArray, bool ownsArguments, TStringDynArray streamIds)
        : THxHubMethodInvocationMessage(invocationId, target, std::move(arguments), argumentsAsArray,
                                        ownsArguments, std::move(streamIds)) {}

    std::string ToString() const;
};

class THxStreamInvocationMessage : public THxHubMethodInvocationMessage {
    TESSALY_CLASS(THxStreamInvocationMessage, THxHubMethodInvocationMessage)
public:
    // argumentsAsArray: the arguments came, and go back, as one JSON array.
    THxStreamInvocationMessage(const std::string& invocationId, const std::string& target,
                               TVariantArray arguments, bool ownsArguments, TStringDynArray streamIds,
                               bool argumentsAsArray = false)
        : THxHubMethodInvocationMessage(invocationId, target, std::move(arguments), argumentsAsArray,
                                        ownsArguments, std::move(streamIds)) {}

    std::string ToString() const;
};

class THxHandshakeRequestMessage : public THxHubMessage {
    TESSALY_CLASS(THxHandshakeRequestMessage, THxHubMessage)
public:
    THxHandshakeRequestMessage(const std::string& protocol, int32_t version)
        : FProtocol(protocol), FVersion(version) {}
    const std::string& Protocol() const { return FProtocol; }
    int32_t Version() const { return FVersion; }

private:
    std::string FProtocol;
    int32_t FVersion;
};

class THxHandshakeResponseMessage : public THxHubMessage {
    TESSALY_CLASS(THxHandshakeResponseMessage, THxHubMessage)
public:
    THxHandshakeResponseMessage(int32_t minorVersion, const std::string& error)
        : FError(error), FMinorVersion(minorVersion) {}
    const std::string& Error() const { return FError; }
    int32_t MinorVersion() const { return FMinorVersion; }

private:
    std::string FError;
    int32_t FMinorVersion;
};

class THxCancelInvocationMessage : public THxHubInvocationMessage {
    TESSALY_CLASS(THxCancelInvocationMessage, THxHubInvocationMessage)
public:
    explicit THxCancelInvocationMessage(const std::string& invocationId)
        : THxHubInvocationMessage(invocationId) {}
};

class THxCloseMessage : public THxHubMessage {
    TESSALY_CLASS(THxCloseMessage, THxHubMessage)
public:
    explicit THxCloseMessage(const std::string& error) : FError(error) {}
    const std::string& Error() const { return FError; }

private:
    std::string FError;
};

class THxCompletionMessage : public THxHubInvocationMessage {
    TESSALY_CLASS(THxCompletionMessage, THxHubInvocationMessage)
public:
    // ArgumentException SExpectedErrorOrResult for an error with HasResult; the result's
    // object then stays with the caller. Otherwise the message owns it from here on.
    THxCompletionMessage(const std::string& invocationId, const std::string& error, const Variant& result,
                         bool hasResult);
    ~THxCompletionMessage() override;

    static std::unique_ptr<THxCompletionMessage> CreateWithError(const std::string& invocationId,
                                                                 const std::string& error);
    static std::unique_ptr<THxCompletionMessage> CreateWithResult(const std::string& invocationId,
                                                                  const Variant& result);
    static std::unique_ptr<THxCompletionMessage> CreateWithoutResult(const std::string& invocationId);

    const std::string& Error() const { return FError; }
    bool HasResult() const { return FHasResult; }
    const Variant& Result() const { return FResult; }
    std::string ToString() const;

private:
    std::string FError;
    bool FHasResult;
    Variant FResult;
};

class THxInvocationBindingFailureMessage : public THxHubInvocationMessage {
    TESSALY_CLASS(THxInvocationBindingFailureMessage, THxHubInvocationMessage)
public:
    THxInvocationBindingFailureMessage(const std::string& invocationId, const std::string& target,
                                       std::unique_ptr<Exception> bindingFailure)
        : THxHubInvocationMessage(invocationId), FBindingFailure(std::move(bindingFailure)), FTarget(target) {
    }
    Exception* BindingFailure() const { return FBindingFailure.get(); }
    const std::string& Target() const { return FTarget; }

private:
    std::unique_ptr<Exception> FBindingFailure;
    std::string FTarget;
};

class THxPingMessage : public THxHubMessage {
    TESSALY_CLASS(THxPingMessage, THxHubMessage)
public:
    THxPingMessage() = default;
    // One process-wide ping that callers never free; made on first use.
    static THxPingMessage* SharedInstance();
};

class THxStreamBindingFailureMessage : public THxHubMessage {
    TESSALY_CLASS(THxStreamBindingFailureMessage, THxHubMessage)
public:
    THxStreamBindingFailureMessage(const std::string& streamId, std::unique_ptr<Exception> bindingFailure)
        : FBindingFailure(std::move(bindingFailure)), FStreamId(streamId) {}
    Exception* BindingFailure() const { return FBindingFailure.get(); }
    const std::string& StreamId() const { return FStreamId; }

private:
    std::unique_ptr<Exception> FBindingFailure;
    std::string FStreamId;
};

class THxStreamItemMessage : public THxHubInvocationMessage {
    TESSALY_CLASS(THxStreamItemMessage, THxHubInvocationMessage)
public:
    // The object of an object-value item belongs to the message from here on.
    THxStreamItemMessage(const std::string& invocationId, const Variant& item)
        : THxHubInvocationMessage(invocationId), FItem(item) {}
    ~THxStreamItemMessage() override;
    const Variant& Item() const { return FItem; }
    std::string ToString() const;

private:
    Variant FItem;
};

// ---- Invocation caller -----------------------------------------------------------------

using THxOnWriteItem = TMethodOf<TObject*, const Variant&>;
using THxOnComplete = TMethodOf<TObject*, const Variant&>;
using THxOnFail = TMethodOf<TObject*, Exception*>;

// The three callbacks through which one invocation's outcome reaches its starter. A
// callback's exception is caught and dropped: the dispatcher returns normally (the
// starter's handler failing must not break the connection that delivers the outcome).
class THxInvocationCaller : public TPersistent {
    TESSALY_CLASS(THxInvocationCaller, TPersistent)
public:
    THxInvocationCaller() = default;

    THxOnWriteItem OnWriteItem;
    THxOnComplete OnComplete;
    THxOnFail OnFail;

    virtual void DoWriteItem(const Variant& item);
    virtual void DoComplete(const Variant& item);
    // e stays the caller's.
    virtual void DoFail(Exception* e);

protected:
    void AssignTo(TPersistent* dest) const override;
};

void HxSignalRMessagesInitialize();
void HxSignalRMessagesFinalize();

} // namespace tessaly
