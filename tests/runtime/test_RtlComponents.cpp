/*
 * Builds small component trees and property texts and checks ownership, removal notices and
 * streamed loading. Watchers append each notice and their own destruction to a log owned by the
 * test, so the log has to outlive them. The loading half registers a class, writes one object as
 * text and reads that text into others, where setters record or apply values depending on the
 * loading state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/RtlComponents.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {
namespace {

// The log pointer is borrowed. The destructor body can still call Name() because the TComponent
// part is destroyed after it.
class TWatcher : public TComponent {
public:
    TWatcher(TComponent* owner, std::vector<std::string>* log) : TComponent(owner), FLog(log) {}
    ~TWatcher() override { FLog->push_back("freed " + Name()); }
    TComponent* Watched = nullptr;

protected:
    // A removal notice is the last moment the pointer may be compared, so a matching Watched is
    // cleared here. Without that it would dangle once the component is gone.
    void Notification(TComponent* component, TOperation operation) override {
        FLog->push_back(Name() + (operation == opInsert ? " +" : " -") + component->Name());
        if (operation == opRemove && component == Watched)
            Watched = nullptr;
    }

private:
    std::vector<std::string>* FLog;
};

TEST(Component, OwnerFreesItsComponentsLastFirst) {
    std::vector<std::string> log;
    auto* owner = new TWatcher(nullptr, &log);
    owner->SetName("owner");
    auto* a = new TWatcher(owner, &log);
    a->SetName("a");
    auto* b = new TWatcher(owner, &log);
    b->SetName("b");
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(owner->Components(1), b);
    EXPECT_EQ(b->Owner(), owner);
    EXPECT_THROW(owner->Components(2), EListError);
    // With a gone, b is the only component left for the owner to free, so the final log entry is
    // predictable.
    delete a; // leaves its owner's list
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner;
    // The owner's own destructor body logs "freed owner" first. Its base destructor then frees b,
    // which makes "freed b" the last entry.
    EXPECT_EQ(log.back(), "freed b");
}

TEST(Component, FreeNotificationClearsTheWatchersReference) {
    std::vector<std::string> log;
    TWatcher watcher(nullptr, &log);
    watcher.SetName("w");
    {
        TWatcher watched(nullptr, &log);
        watched.SetName("x");
        watcher.Watched = &watched;
        // The two components have no owner in common, so this link is what brings the opRemove
        // notice when watched leaves the block.
        watcher.FreeNotification(&watched);
    }
    EXPECT_EQ(watcher.Watched, nullptr);
    // The link goes both ways: a watcher freed first is forgotten by the watched one.
    auto* other = new TWatcher(nullptr, &log);
    auto* shortLived = new TWatcher(nullptr, &log);
    other->FreeNotification(shortLived);
    // If shortLived stayed in the list of other, deleting other next would notify a freed object.
    delete shortLived;
    delete other;
}

// A setting that needs another (Open needs Target): while loading it is recorded
// and applied by Loaded, whatever order the stream gives them in.
class TLoadable : public TComponent {
    TESSALY_CLASS(TLoadable, TComponent)
public:
    explicit TLoadable(TComponent* owner) : TComponent(owner) {}
    bool Open() const { return FOpen; }
    void SetOpen(bool value) {
        // No check of the target happens here, since the text may give Open before Target. FOpen
        // stays unchanged until Loaded.
        if (Loading()) {
            FStreamedOpen = value;
            return;
        }
        if (value && FTarget.empty())
            throw EListError("no target");
        FOpen = value;
    }
    const std::string& Target() const { return FTarget; }
    void SetTarget(const std::string& value) { FTarget = value; }
    int32_t LoadedCalls = 0;
    bool LoadingSeenInLoaded = true;

protected:
    void Loaded() override {
        // The base call has to come first because it ends the loading state. Otherwise SetOpen
        // below would only record the value again.
        TComponent::Loaded();
        ++LoadedCalls;
        LoadingSeenInLoaded = Loading();
        const bool open = FStreamedOpen;
        // Cleared before SetOpen, which can throw, so that a recorded value is used at most once.
        FStreamedOpen = false;
        if (open)
            SetOpen(true);
    }

private:
    bool FOpen = false;
    bool FStreamedOpen = false;
    std::string FTarget;
};

TEST(Component, AReaderSetsThePropertiesThenCallsLoaded) {
    RegisterClass<TLoadable, TComponent>(
        [](TClassBuilder<TLoadable>& b) {
            // Registration order is the order in the written text, which is how Open ends up ahead
            // of Target.
            b.Property("Open", &TLoadable::Open, &TLoadable::SetOpen);
            b.Property("Target", &TLoadable::Target, &TLoadable::SetTarget);
        },
        []() -> TObject* { return new TLoadable(nullptr); });
    TLoadable written(nullptr);
    written.SetName("db");
    written.SetTag(7);
    written.SetTarget("host");
    written.SetOpen(true);
    // Name and Tag come first, Open before the Target it needs.
    const std::string text = WriteObjectProperties(&written);
    EXPECT_EQ("Name=db\r\nTag=7\r\nOpen=True\r\nTarget=host\r\n", text);

    TLoadable read(nullptr);
    ReadObjectProperties(&read, text);
    EXPECT_TRUE(read.Open());
    EXPECT_EQ("db", read.Name());
    EXPECT_EQ(7, read.Tag());
    EXPECT_EQ(1, read.LoadedCalls);
    EXPECT_FALSE(read.LoadingSeenInLoaded);
    EXPECT_FALSE(read.Loading());

    // A read that fails ends the loading state without Loaded; a failing Loaded raises
    // to the reader's caller.
    TLoadable failed(nullptr);
    // Open=True is only recorded when the unknown name raises, so FOpen is still false afterwards.
    EXPECT_THROW(ReadObjectProperties(&failed, "Open=True\r\nNoSuch=1\r\n"), EPropertyError);
    EXPECT_FALSE(failed.Loading());
    EXPECT_EQ(0, failed.LoadedCalls);
    EXPECT_FALSE(failed.Open());
    TLoadable noTarget(nullptr);
    // Here the reading succeeds and Loaded raises from SetOpen. The base Loaded has already run by
    // then, so Loading() is false.
    EXPECT_THROW(ReadObjectProperties(&noTarget, "Open=True\r\n"), EListError);
    EXPECT_FALSE(noTarget.Loading());
    EXPECT_FALSE(noTarget.Open());
}

} // namespace
} // namespace tessaly
