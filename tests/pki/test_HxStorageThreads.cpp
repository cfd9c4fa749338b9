// One memory storage shared by threads that add, rename, look up, reload and remove
// items, while another invalidates the lists and flips ReadOnly (also run under
// ThreadSanitizer, which reports any lock taken against the list -> item -> storage
// order).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StorageTestItems.h"

namespace tessaly {
namespace {

using TKey = storage_test::THxKey;

TEST(HxStorageThreads, WorkersAndInvalidateShareOneMemoryStorage) {
    storage_test::TItemClassScope classes;
    THxMemoryStorage storage(nullptr, TunnelInstance());
    constexpr int Workers = 4;
    constexpr int Rounds = 150;
    std::atomic<int> done{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Workers; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < Rounds; ++r) {
                const std::string name = "k" + std::to_string(t) + "_" + std::to_string(r);
                try {
                    auto key = std::make_shared<TKey>(TunnelInstance());
                    key->SetName(name);
                    key->Import("data" + name);
                    auto keys = storage.GetKeys();
                    keys->Add(key);
                    key->SetName(name + "r");
                    if (auto found = keys->FindItem(name + "R"); found && found != key)
                        ++unexpected;
                    keys->HasEqualItem(key.get());
                    // Reloading from a memory storage fails: it holds no copy.
                    key->SetReady(false);
                    try {
                        key->SetReady(true);
                    } catch (const EHxError&) {
                    }
                    key->Import("again" + name);
                    keys->Remove(key);
                    if (key->StorageList() != nullptr)
                        ++unexpected;
                } catch (const EHxError& e) {
                    // A write that met ReadOnly, or a name a detached list no longer has.
                    if (e.ErrorCode() != seChangingReadOnlyStorage && e.ErrorCode() != seStorageNoSet &&
                        e.ErrorCode() != seObjectNotFound && e.ErrorCode() != seDuplicateObjName)
                        ++unexpected;
                }
            }
            ++done;
        });
    threads.emplace_back([&] {
        for (int r = 0; r < 2000 && done.load() < Workers; ++r) {
            storage.Invalidate();
            if (r % 50 == 0) {
                storage.SetReadOnly(true);
                storage.SetReadOnly(false);
            }
            std::this_thread::yield();
        }
    });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Whatever the interleaving, the storage is consistent and usable afterwards.
    auto keys = storage.GetKeys();
    for (int32_t i = keys->Count() - 1; i >= 0; --i)
        EXPECT_EQ(keys->GetItem(i)->StorageList(), keys);
    keys->Clear();
    EXPECT_EQ(keys->Count(), 0);
}

} // namespace
} // namespace tessaly
