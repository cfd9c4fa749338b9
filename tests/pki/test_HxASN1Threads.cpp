// The template cache under threads (also run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pki/HxASN1.h"

using namespace tessaly;

// Eight threads prepare all templates at once from an emptied cache, and the compile counter must
// rise by exactly the number of templates.
TEST(HxASN1Cache, EightThreadsCompileEachTemplateOnce) {
    ClearASN1Cache();
    const int32_t before = ASN1CompileCount();
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures] {
            for (int d = 0; d < ASN1DescriptionCount; ++d) {
                THxASN1Compiler asn;
                // Starting points differ by ten to mix the order of requests.
                asn.Prepare(static_cast<THxASN1Description>((d + t * 10) % ASN1DescriptionCount));
                if (asn.GetRoot() == nullptr)
                    ++failures[static_cast<size_t>(t)];
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ASN1CompileCount() - before, ASN1DescriptionCount);
    for (int f : failures)
        EXPECT_EQ(f, 0);
}
