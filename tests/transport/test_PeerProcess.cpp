// The peer process every harness reads its peers through (SocketTestUtil.h): a peer
// that prints nothing, a byte at a time, or never ends makes the read end at its bound.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* Silent = "import time; time.sleep(60)";
const char* Trickle = "import sys, time\n"
                      "for _ in range(600):\n"
                      "    sys.stdout.write('x'); sys.stdout.flush(); time.sleep(0.05)\n";

TEST(PeerProcess, ALineReadEndsAtItsBoundHoweverTheBytesCome) {
    struct TCase {
        const char* Name;
        const char* Script;
    };
    for (const TCase& c : {TCase{"silent", Silent}, TCase{"a byte every 50 ms", Trickle}}) {
        SCOPED_TRACE(c.Name);
        TPeerProcess peer({"/usr/bin/python3", "-c", c.Script});
        const auto start = Clock::now();
        peer.ReadLine(1000);
        EXPECT_LT(SecondsSince(start), 5.0);
        EXPECT_FALSE(peer.OutputEnded());
    }
}

TEST(PeerProcess, ARunEndsAtItsBoundAndOtherwiseGivesStatusAndOutput) {
    auto start = Clock::now();
    const TPeerRun hung = RunPeer({"/usr/bin/python3", "-c", Trickle}, 1000);
    EXPECT_LT(SecondsSince(start), 8.0);
    EXPECT_EQ(hung.Status, -1);
    const TPeerRun done =
        RunPeer({"/usr/bin/python3", "-c", "import sys; print('said'); sys.exit(3)"}, 60000);
    ASSERT_TRUE(WIFEXITED(done.Status));
    EXPECT_EQ(WEXITSTATUS(done.Status), 3);
    EXPECT_EQ(done.Output, "said\n");
}

} // namespace
} // namespace tessaly
