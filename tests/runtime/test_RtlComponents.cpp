#include <gtest/gtest.h>

#include <vector>

#include "runtime/RtlComponents.h"

namespace tessaly {
namespace {

class TWatcher : public TComponent {
public:
    TWatcher(TComponent* owner, std::vector<std::string>* log) : TComponent(owner), FLog(log) {}
    ~TWatcher() override { FLog->push_back("freed " + Name()); }
    TComponent* Watched = nullptr;

protected:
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
    delete a; // leaves its owner's list
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner;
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
        watcher.FreeNotification(&watched);
    }
    EXPECT_EQ(watcher.Watched, nullptr);
    // The link goes both ways: a watcher freed first is forgotten by the watched one.
    auto* other = new TWatcher(nullptr, &log);
    auto* shortLived = new TWatcher(nullptr, &log);
    other->FreeNotification(shortLived);
    delete shortLived;
    delete other;
}

} // namespace
} // namespace tessaly
