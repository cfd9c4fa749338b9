/*
 * Checks the holder for objects that live from the start to the stop of a unit, first with a small
 * counting class and then with the runtime's real units. A TUnitObject starts empty, is filled by
 * Start or by the first GetOrStart, and is emptied by Stop or Take. Get raises an error naming
 * object and unit while the holder is empty, whereas Find returns null. The last test stops and
 * restarts process-wide units, so each must be running again before later code uses it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CLREncoding.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/HxLogger.h"
#include "runtime/HxThread.h"
#include "runtime/QvParser.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlUnitObject.h"
#include "runtime/RtlVarBcd.h"

using namespace tessaly;

namespace {

// Alive counts the live instances, which shows whether the holder destroys what it was given; it
// is atomic because instances can be built on several threads.
struct TCounted {
    explicit TCounted(int v) : Value(v) { ++Alive; }
    ~TCounted() { --Alive; }
    int Value;
    static inline std::atomic<int> Alive{0};
};

// Turns the expected exception into its text. Other exception types pass through to the test, and
// "(no error)" matches none of the expected messages.
std::string NotStartedMessage(const std::function<void()>& use) {
    try {
        use();
    } catch (const EUnitNotStarted& e) {
        return e.Message();
    }
    return "(no error)";
}

} // namespace

TEST(RtlUnitObject, UseBeforeStartRaisesNamingObjectAndUnit) {
    TUnitObject<TCounted> object{"The test table", "TestUnit"};
    EXPECT_EQ(NotStartedMessage([&] { object.Get(); }),
              "The test table is not available: unit TestUnit has not started");
    EXPECT_EQ(object.Find(), nullptr);
    object.Start(std::make_unique<TCounted>(7));
    EXPECT_EQ(object.Get().Value, 7);
    // The refused second object must be destroyed and the first kept: Get still gives 7, and Alive
    // is 0 after a single Stop.
    EXPECT_THROW(object.Start(std::make_unique<TCounted>(8)), EUnitStartedTwice);
    EXPECT_EQ(object.Get().Value, 7);
    object.Stop();
    EXPECT_EQ(TCounted::Alive, 0);
    EXPECT_THROW(object.Get(), EUnitNotStarted);
    object.Stop(); // a second stop is harmless
}

TEST(RtlUnitObject, LazyStartBuildsOnceAcrossThreads) {
    TUnitObject<TCounted> object{"The lazy table", "TestUnit"};
    std::atomic<int> builds{0};
    std::vector<std::thread> threads;
    // Each thread writes just its own slot, and the slots are read after all threads have been
    // joined.
    std::vector<TCounted*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // All eight threads may arrive before the object exists; one runs the builder, and the
            // others get the same address.
            seen[i] = &object.GetOrStart([&] {
                ++builds;
                return std::make_unique<TCounted>(1);
            });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(builds, 1);
    for (TCounted* p : seen)
        EXPECT_EQ(p, object.Find());
    // Take moves ownership to the caller and leaves the holder not started, without destroying the
    // object.
    std::unique_ptr<TCounted> taken = object.Take();
    EXPECT_EQ(taken->Value, 1);
    EXPECT_FALSE(object.Started());
}

// Every process-wide object of the runtime raises the clear error when its unit is
// stopped, and works again once the unit starts.
TEST(RtlUnitObject, RuntimeObjectsRaiseWhileTheirUnitIsStopped) {
    struct TCase {
        const char* unit;
        void (*initialize)();
        void (*finalize)();
        std::function<void()> use;
    };
    const std::vector<TCase> cases = {
        {"CLREncoding", &CLREncodingInitialize, &CLREncodingFinalize, [] { Encoding::UTF8(); }},
        {"QvParser", &QvParserInitialize, &QvParserFinalize, [] { ParserKeywords(); }},
        {"HxParser", &HxParserInitialize, &HxParserFinalize, [] { HxParserSymbols(); }},
        {"RtlVarBcd", &RtlVarBcdInitialize, &RtlVarBcdFinalize, [] { VarFMTBcdCreate(TBcd()); }},
        {"HxExceptionCloning", &HxExceptionCloningInitialize, &HxExceptionCloningFinalize,
         [] { RegisterExceptionCloner("ETestOnly", nullptr); }},
        {"HxThread", &HxThreadInitialize, &HxThreadFinalize, [] { InitAsyncEventProcessor(); }},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.unit);
        tc.finalize();
        // The message is collected first and checked after the restart, so a failed expectation
        // does not leave the unit stopped for the next case.
        const std::string message = NotStartedMessage(tc.use);
        tc.initialize();
        EXPECT_NE(message.find("unit " + std::string(tc.unit) + " has not started"), std::string::npos)
            << message;
        EXPECT_NO_THROW(tc.use());
    }
    // Removes the entry that the use call added to the process-wide cloner table.
    UnregisterExceptionCloner("ETestOnly");
    // The loggers are optional: without the unit there is simply no logger.
    HxLoggerFinalize();
    EXPECT_EQ(DefaultLogger(), nullptr);
    HxLoggerInitialize();
    EXPECT_NE(DefaultLogger(), nullptr);
}
