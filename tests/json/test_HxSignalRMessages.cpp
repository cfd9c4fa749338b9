// Hub messages: constructors' checks, ownership of object values, headers, text forms,
// the shared ping, and the invocation caller.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/CLRClasses.h"
#include "json/HxSignalRMessages.h"

namespace tessaly {
namespace {

// Counts live instances, so a test sees which objects a message freed.
class TTracked : public TObject {
    // Each object counts itself in and out of the caller's int, so tests can compare that int
    // before and after a message dies. The int is held by reference and must outlive the objects.
    TESSALY_CLASS(TTracked, TObject)
public:
    explicit TTracked(int& live) : FLive(live) { ++FLive; }
    ~TTracked() override { --FLive; }

private:
    int& FLive;
};

// An object value is a reference Variant whose type is varEmpty. It holds only the pointer:
// destroying the Variant leaves the object alone, so a test must either hand the object to an
// owning message or delete it.
Variant ObjectValue(TObject* obj) {
    return Variant::FromRef(varEmpty, obj);
}

TEST(THxHubMessages, TextForms) {
    // The texts are made while the table is built; the loop below only compares. An empty
    // invocation id prints as "", but an empty error or item prints as <null>.
    const struct {
        const char* Name;
        std::string Text;
        std::string Expected;
    } cases[] = {
        {"short invocation", THxInvocationMessage("Send", {}, false, false).ToString(),
         "InvocationMessage { InvocationId: \"\", Target: \"Send\", Arguments: [  ], StreamIds: [  ] }"},
        {"stream invocation",
         THxStreamInvocationMessage("3", "Count", {Variant("a"), Variant::Null(), Variant(int32_t(5))}, false,
                                    {"s1", "s2"})
             .ToString(),
         "StreamInvocation { InvocationId: \"3\", Target: \"Count\", Arguments: [ a, <null>, 5 ], StreamIds: "
         "[ s1, "
         "s2 ] }"},
        {"leading empty elements add no separator",
         THxInvocationMessage("7", "T", {Variant(""), Variant("b")}, false, false, {"", "", "x"}).ToString(),
         "InvocationMessage { InvocationId: \"7\", Target: \"T\", Arguments: [ b ], StreamIds: [ x ] }"},
        {"completion, neither", THxCompletionMessage::CreateWithoutResult("7")->ToString(),
         "Completion { InvocationId: \"7\", Error: <null> }"},
        {"completion, error", THxCompletionMessage::CreateWithError("7", "failed")->ToString(),
         "Completion { InvocationId: \"7\", Error: \"failed\" }"},
        {"completion, null result", THxCompletionMessage::CreateWithResult("7", Variant::Null())->ToString(),
         "Completion { InvocationId: \"7\", Error: <null>, Result: <null> }"},
        {"completion, 42", THxCompletionMessage::CreateWithResult("7", Variant(int32_t(42)))->ToString(),
         "Completion { InvocationId: \"7\", Error: <null>, Result: 42 }"},
        {"stream item, empty", THxStreamItemMessage("7", Variant()).ToString(),
         "StreamItem { InvocationId: \"7\", Item: <null> }"},
    };
    // EXPECT, not ASSERT, so one wrong text does not hide the cases behind it.
    for (const auto& c : cases)
        EXPECT_EQ(c.Text, c.Expected) << c.Name;
}

TEST(THxHubMessages, EmptyTargetRaisesBeforeTakingTheArguments) {
    int live = 0;
    auto* obj = new TTracked(live);
    // The same array goes to both constructors with ownership asked for. A constructor that freed
    // the object before checking the target would leave the second one a dangling pointer.
    const TVariantArray args{ObjectValue(obj)};
    try {
        THxInvocationMessage("1", "", args, false, true, {});
        FAIL() << "no exception";
    } catch (const ArgumentException& e) {
        // The message is the bare parameter name, with no sentence around it.
        EXPECT_EQ(e.Message(), "Target");
    }
    EXPECT_THROW(THxStreamInvocationMessage("1", "", args, true, {}), ArgumentException);
    // Still one live object: a constructor that raises has not taken ownership, so the caller
    // deletes it.
    EXPECT_EQ(live, 1);
    delete obj;
}

TEST(THxHubMessages, OwnedObjectArgumentsAreFreedOthersSurvive) {
    int live = 0;
    auto* kept = new TTracked(live);
    auto* other = new TTracked(live);
    int32_t plain = 5;
    {
        // Not owned: both survive.
        THxInvocationMessage m("Send", {ObjectValue(kept)}, false, false);
    }
    // The message and its Variants are gone, yet both objects live, because the ownership flag was
    // False.
    EXPECT_EQ(live, 2);
    {
        // Owned: the object value goes; a by-reference value of another type is left.
        THxInvocationMessage m("1", "Send",
                               {ObjectValue(kept), Variant::FromRef(varInteger, &plain), Variant(3)}, false,
                               true, {});
    }
    // Only kept was freed, so the count falls from 2 to 1. The reference to plain points at a
    // stack variable, which must not be deleted.
    EXPECT_EQ(live, 1);
    { THxStreamItemMessage item("1", ObjectValue(other)); }
    // A stream item takes no ownership flag; it frees an object item by itself.
    EXPECT_EQ(live, 0);
    auto* result = new TTracked(live);
    {
        // An error with HasResult False: accepted, and the result is still freed.
        THxCompletionMessage m("1", "failed", ObjectValue(result), false);
        EXPECT_EQ(m.Error(), "failed");
    }
    EXPECT_EQ(live, 0);
}

TEST(THxHubMessages, ErrorAndResultTogetherAreRefusedLeavingTheResultToTheCaller) {
    int live = 0;
    auto* result = new TTracked(live);
    try {
        // The message's destructor does not run when its constructor raises, so the result stays
        // with the caller, as the count of 1 shows.
        THxCompletionMessage("1", "failed", ObjectValue(result), true);
        FAIL() << "no exception";
    } catch (const ArgumentException& e) {
        EXPECT_EQ(e.Message(), "Expected either \"Error\" or \"Result\" to be provided, but not both");
    }
    EXPECT_EQ(live, 1);
    delete result;
}

TEST(THxHubMessages, SetHeadersCopiesAndReplaces) {
    THxCancelInvocationMessage m("1");
    // Setting nullptr on a message that has no headers leaves it without a list, not with an empty
    // one.
    m.SetHeaders(nullptr);
    EXPECT_EQ(m.Headers(), nullptr);
    TStrValueStringList first;
    first.Add("a", "1");
    first.Add("b", "2");
    m.SetHeaders(&first);
    // Kept to show below that the second SetHeaders refills this same list object instead of
    // putting a new one in its place.
    TStrValueStringList* list = m.Headers();
    ASSERT_NE(list, nullptr);
    TStrValueStringList second;
    second.Add("c", "3");
    m.SetHeaders(&second);
    EXPECT_EQ(m.Headers(), list);
    // Replaced, not merged: "a" and "b" are gone and only "c" is left.
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(list->GetKey(0), "c");
    EXPECT_EQ(list->GetValue(0), "3");
    // Emptying the source must not reach the message, which holds its own copies of the pairs.
    second.Clear();
    EXPECT_EQ(list->GetCount(), 1);
    m.SetHeaders(nullptr);
    EXPECT_EQ(m.Headers(), nullptr);
}

TEST(THxHubMessages, SharedPingIsOneObject) {
    // Checked first, because two null pointers would pass the equality below.
    EXPECT_NE(THxPingMessage::SharedInstance(), nullptr);
    EXPECT_EQ(THxPingMessage::SharedInstance(), THxPingMessage::SharedInstance());
}

// The handlers log before they raise, so a call shows up in Calls even when its exception is
// swallowed. Raise affects Item and Fail; Complete does not raise.
struct TCallLog {
    std::vector<std::string> Calls;
    bool Raise = false;
    void Item(TObject*, const Variant& v) {
        Calls.push_back("item " + VarToStr(v));
        if (Raise)
            throw Exception("callback failed");
    }
    void Complete(TObject*, const Variant& v) { Calls.push_back("complete " + VarToStr(v)); }
    void Fail(TObject*, Exception* e) {
        Calls.push_back("fail " + e->Message());
        if (Raise)
            throw ArgumentException("again");
    }
};

TEST(THxInvocationCaller, DispatchesSwallowsAndAssigns) {
    THxInvocationCaller none;
    Exception error("boom");
    // With no handlers bound the three calls must simply do nothing.
    none.DoWriteItem(Variant(1));
    none.DoComplete(Variant(1));
    none.DoFail(&error);

    TCallLog log;
    log.Raise = true;
    THxInvocationCaller caller;
    caller.OnWriteItem = THxOnWriteItem::Bind<&TCallLog::Item>(&log);
    caller.OnComplete = THxOnComplete::Bind<&TCallLog::Complete>(&log);
    caller.OnFail = THxOnFail::Bind<&TCallLog::Fail>(&log);
    caller.DoWriteItem(Variant("a"));
    // The handler raised on "a"; that "b" is logged too shows the exception neither escaped nor
    // unbound the handler.
    caller.DoWriteItem(Variant("b"));
    caller.DoComplete(Variant(int32_t(7)));
    // Here the failure handler itself raises, and that exception must not escape either.
    caller.DoFail(&error);
    EXPECT_EQ(log.Calls, (std::vector<std::string>{"item a", "item b", "complete 7", "fail boom"}));

    // Assignment copies all three, nil ones included.
    THxInvocationCaller target;
    target.OnComplete = caller.OnComplete;
    target.Assign(&caller);
    EXPECT_TRUE(SameMethod(target.OnWriteItem, caller.OnWriteItem));
    EXPECT_TRUE(SameMethod(target.OnFail, caller.OnFail));
    // The handlers set by the previous Assign must be cleared, not kept where the source has none.
    target.Assign(&none);
    EXPECT_FALSE(target.OnWriteItem);
    EXPECT_FALSE(target.OnComplete);
    EXPECT_FALSE(target.OnFail);

    TStrValueStringList unrelated;
    // Assigning from an object of a class the list does not know raises.
    EXPECT_THROW(unrelated.Assign(&caller), Exception);
}

} // namespace
} // namespace tessaly
