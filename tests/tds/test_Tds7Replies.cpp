// Replies of the TDS test server replayed through the token stream: every type case at
// TDS 7.1 to 7.4, cut into small odd packets, and with PLP values of unknown length in
// chunks of 3 bytes, each decoded to the values pytds reads for the same rows. The
// Python recorder (peers/record_replies.py) writes the packets as the wire carried them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include "tds/Tds7TestUtil.h"
#include "tds/TdsClasses.h"

namespace tessaly {
namespace {

using namespace testutil;

// The recording is made once per run, into the build's temporary directory.
const std::vector<TVectorBlock>& Recorded() {
    static const std::vector<TVectorBlock> blocks = [] {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "peers" / "record_replies.py";
        const auto output = std::filesystem::temp_directory_path() /
                            ("tessaly_tds_replies_" + std::to_string(::getpid()) + ".vec");
        const std::string command = "/usr/bin/python3 " + script.string() + " " + output.string();
        if (std::system(command.c_str()) != 0)
            return std::vector<TVectorBlock>();
        std::vector<TVectorBlock> read = ReadVectorFile(output);
        std::filesystem::remove(output);
        return read;
    }();
    return blocks;
}

// Packets as the wire carried them, into the context's script.
void ScriptWire(TReplyContext& context, const TBytes& wire) {
    size_t at = 0;
    while (at + 8 <= wire.size()) {
        const size_t length = size_t(wire[at + 2]) << 8 | wire[at + 3];
        ASSERT_GE(length, 8u);
        ASSERT_LE(at + length, wire.size());
        context.Packets.push_back(
            {TBytes(wire.begin() + long(at + 8), wire.begin() + long(at + length)), (wire[at + 1] & 1) != 0});
        at += length;
    }
    ASSERT_EQ(at, wire.size());
    context.SetResponseComplete(false);
}

TEST(TTDS7Replies, EveryTypeCaseDecodesToTheValuesPytdsReads) {
    const std::vector<TVectorBlock>& blocks = Recorded();
    ASSERT_GE(blocks.size(), 300u) << "the recorder did not run";
    int failures = 0;
    std::set<std::string> configurations;
    for (const TVectorBlock& b : blocks) {
        const std::string name = b.at("Case");
        configurations.insert(name.substr(0, name.find(' ')));
        auto protocol = TReplyProtocol::New();
        protocol->SetTdsVersion(uint32_t(std::stoul(b.at("Version"), nullptr, 16)));
        protocol->SetLoginAcknowledged(true);
        protocol->SetOnServerError(
            [](const TTDSServerErrorContextArray& errors, TObject*) { CreateServerError(errors)->Raise(); });
        auto context = TReplyContext::New(protocol.get());
        context->SetTranslateChars(true);
        ScriptWire(*context, FromHex(b.at("Packets")));
        const std::string expected = FromHexText(b.at("Expect"));
        std::string got;
        try {
            got = ReplyText(*context);
        } catch (const Exception& e) {
            got = "error: " + e.Message();
        }
        if (got != expected && ++failures <= 20)
            ADD_FAILURE() << name << "\n got:\n"
                          << got.substr(0, 600) << "\n expected:\n"
                          << expected.substr(0, 600);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(configurations.size(), 7u);
}

// The most memory the process has held so far, in KiB.
long MaxRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(TTDS7Replies, HostileRepliesRaiseTheirErrorWithoutAllocatingByAnnouncedLengths) {
    const auto blocks = ReadVectorFile(VectorFile("tds", "hostile_replies.vec"));
    ASSERT_GE(blocks.size(), 8u);
    for (const TVectorBlock& b : blocks) {
        const TBytes reply = Bytes(b.at("Reply"));
        for (const size_t cut : {size_t(0), size_t(7)}) {
            const std::string name = b.at("Case") + (cut != 0 ? " (cut into 7-byte packets)" : "");
            auto protocol = TReplyProtocol::New();
            protocol->SetLoginAcknowledged(true);
            protocol->SetOnServerError([](const TTDSServerErrorContextArray& errors, TObject*) {
                CreateServerError(errors)->Raise();
            });
            auto context = TReplyContext::New(protocol.get());
            // Every read is this thread's own: no background reader.
            context->SetMultipleConnections(true);
            if (cut != 0)
                context->ScriptEvery(reply, cut);
            else
                context->Script(reply);
            const long before = MaxRssKb();
            std::string error = "(no error)";
            try {
                context->BeginReadReply();
                for (int results = 0; results < 16; ++results) {
                    TTDSCellValues cells(context->FieldInfos().size());
                    while (context->FetchRow(cells, false)) {
                    }
                    if (context->ResponseComplete() && !context->ReadStream().HasData())
                        break;
                    context->NextResult();
                }
            } catch (const Exception& e) {
                error = e.Message();
            }
            EXPECT_EQ(error, b.at("Error")) << name;
            EXPECT_LT(MaxRssKb() - before, 64 * 1024) << name << ": allocated by an announced length";
            // A protocol fault leaves the connection out of step: it is broken for good.
            EXPECT_EQ(protocol->Broken(), b.at("Breaks") == "yes") << name;
            EXPECT_TRUE(context->ResponseComplete()) << name;
            // A DONE's count is unsigned: above 2^63 - 1 it stays a count.
            if (b.contains("RowsAffected")) {
                EXPECT_TRUE(context->RowsCounted()) << name;
                EXPECT_EQ(std::to_string(uint64_t(context->RowsAffected())), b.at("RowsAffected")) << name;
            }
        }
    }
}

} // namespace
} // namespace tessaly
