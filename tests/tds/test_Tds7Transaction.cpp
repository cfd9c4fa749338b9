// Transactions: the transaction-manager requests byte for byte, the SQL texts of the
// older servers with their names quoted, the connection checks, and a transaction run
// against the TDS test server whose request log shows the descriptor every request
// carried; tedious runs the same steps against the same server for comparison.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mssql/MSConnection.h"
#include "runtime/PythonOracle.h"
#include "tds/Tds7TestUtil.h"
#include "tds/Tds7Transaction.h"

namespace tessaly {
namespace {

using namespace testutil;

// The 22 bytes that open each request body here: total length 22 (0x16), one header of 18 bytes
// (0x12) with type 2, an 8-byte transaction descriptor that is zero outside a transaction, and an
// outstanding request count of 1. Integers are little-endian.
constexpr const char* AllHeaders = "16000000 12000000 0200 0000000000000000 01000000";

TEST(TTDS7TransactionRequests, RequestBytes) {
    using namespace TdsTmRequests;
    struct Case {
        uint8_t Type;
        TQvIsolationLevel Level;
        std::string Name;
        std::string Payload;
        bool BeginNext = false;
    };
    // A payload is the 2-byte request type, then its fields. The byte before a name counts bytes,
    // not characters, so "t1" gives 04 and "sp1" gives 06. ilCustom goes out as level 00. Commit
    // and rollback end with a flags byte, and only when its value is 01 do the next transaction's
    // level and name follow.
    const Case cases[] = {
        {BeginXact, ilSnapshot, "", "0500 05 00"},
        {BeginXact, ilReadCommitted, "", "0500 02 00"},
        {BeginXact, ilCustom, "t1", "0500 00 04 74003100"},
        {SaveXact, ilCustom, "sp1", "0900 06 730070003100"},
        {CommitXact, ilCustom, "", "0700 00 00"},
        {RollbackXact, ilCustom, "", "0800 00 00"},
        {RollbackXact, ilCustom, "sp1", "0800 06 730070003100 00"},
        // fBeginXact, the next transaction's isolation level and its empty name.
        {CommitXact, ilReadCommitted, "", "0700 00 01 02 00", true},
        {RollbackXact, ilSnapshot, "", "0800 00 01 05 00", true},
        {GetDtcAddress, ilCustom, "", "0000 0000"},
        {PromoteXact, ilCustom, "", "0600"},
    };
    auto protocol = TReplyProtocol::New();
    protocol->SetLoginAcknowledged(true);
    protocol->SetTdsVersion(TdsVersions::Tds74);
    for (const Case& c : cases) {
        // A new context for each case keeps Sent down to the one request under test.
        auto context = TCaptureContext::New(protocol.get());
        context->SendTransactionManagerRequest(protocol.get(), c.Type, c.Level, c.Name, {}, c.BeginNext);
        ASSERT_EQ(context->Sent.size(), 1u);
        EXPECT_EQ(context->Sent[0].Type, TdsPacketTypes::TransactionManager);
        const TBytes& body = context->Sent[0].Body;
        const TBytes expected = Bytes(std::string(AllHeaders) + c.Payload);
        // Comparing hex text rather than the byte vectors makes a failure show both requests in
        // readable form.
        EXPECT_EQ(ToHex(body.data(), body.size()), ToHex(expected.data(), expected.size()))
            << int(c.Type) << " " << c.Name;
    }
}

TEST(TTDS7TransactionRequests, RefusedBeforeAnythingIsSent) {
    using namespace TdsTmRequests;
    struct Case {
        uint32_t Version;
        uint8_t Type;
        std::string Name;
        bool Busy;
        const char* Error;
    };
    // The name's length travels in one byte that counts UTF-16 bytes: 127 units make 254, while
    // 128 would make 256 and no longer fit. The emoji case has only 127 characters, but its last
    // one is a surrogate pair, so it counts 126 + 2 = 128 units.
    const std::string longest(127, 'n');
    const Case cases[] = {
        {TdsVersions::Tds74, SaveXact, longest + "n", false,
         "Transaction or savepoint name of 128 UTF-16 code units: at most 127 fit in a request"},
        // A character outside the BMP takes two code units.
        {TdsVersions::Tds74, SaveXact, std::string(126, 'n') + "\xF0\x9F\x98\x80", false,
         "Transaction or savepoint name of 128 UTF-16 code units: at most 127 fit in a request"},
        {TdsVersions::Tds74, 3, "", false, "Transaction manager request type 3 is not one this client sends"},
        {TdsVersions::Tds74, 10, "", false,
         "Transaction manager request type 10 is not one this client sends"},
        {TdsVersions::Tds71, BeginXact, "", false,
         "Transaction manager request type 5 needs TDS 7.2 or later"},
        {TdsVersions::Tds74, BeginXact, "", true, "Connection is busy with results for another command"},
    };
    for (const Case& c : cases) {
        auto protocol = TReplyProtocol::New();
        protocol->SetLoginAcknowledged(true);
        protocol->SetTdsVersion(c.Version);
        // A response that is not complete stands for another command's unread results, which is
        // what the busy case needs.
        protocol->SetResponseComplete(!c.Busy);
        auto context = TCaptureContext::New(protocol.get());
        try {
            context->SendTransactionManagerRequest(protocol.get(), c.Type, ilCustom, c.Name, {});
            // ADD_FAILURE records the failure without leaving the loop, so the checks on Sent and
            // on the lock still run for this case.
            ADD_FAILURE() << "no error: " << c.Error;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
        }
        // The refusal has to come before the first packet; a request that was partly sent would
        // leave the server waiting or answering out of step.
        EXPECT_TRUE(context->Sent.empty()) << c.Error;
        // The lock was left: another thread could take it.
        EXPECT_TRUE(protocol->LockObject().TryEnter());
        protocol->LockObject().Leave();
    }
    // The longest name that fits.
    auto protocol = TReplyProtocol::New();
    protocol->SetLoginAcknowledged(true);
    auto context = TCaptureContext::New(protocol.get());
    context->SendTransactionManagerRequest(protocol.get(), SaveXact, ilCustom, longest, {});
    ASSERT_EQ(context->Sent.size(), 1u);
    // Offset 24 is the name's length byte, after 22 bytes of headers and 2 of request type. The
    // value is 127 * 2 = 254.
    EXPECT_EQ(context->Sent[0].Body[24], 254);
}

TEST(TTDS7TransactionTexts, OlderServersGetSqlTextsWithNamesQuotedWhereNeeded) {
    // The second argument is the server's major version. In the text for version 8 the IF governs
    // only the SELECT, which returns no rows; SAVE TRANSACTION runs whatever @@TRANCOUNT is.
    EXPECT_EQ(TTDS7Transaction::SavepointSQL("sp1", 8),
              "IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; SAVE TRANSACTION sp1");
    EXPECT_EQ(TTDS7Transaction::SavepointSQL("sp1", 9), "SAVE TRANSACTION sp1");
    EXPECT_EQ(TTDS7Transaction::RollbackToSavepointSQL("sp1"), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION sp1");
    // A name stays bare when it starts with an ASCII letter or underscore and goes on with ASCII
    // letters, digits, _, $, # or @. Anything else is put in brackets with each ] doubled, so the
    // text after "x]" remains part of the name and does not become a statement.
    const std::pair<const char*, const char*> names[] = {
        {"sp1", "sp1"},
        {"_a$#@1", "_a$#@1"},
        {"a b", "[a b]"},
        {"x]; DROP TABLE t --", "[x]]; DROP TABLE t --]"},
        {"@v", "[@v]"},
        {"1a", "[1a]"},
        {"caf\xC3\xA9", "[caf\xC3\xA9]"},
    };
    for (const auto& [name, quoted] : names) {
        EXPECT_EQ(TTDS7Transaction::QuoteSavepointName(name), quoted);
        // The SQL builder quotes the name itself, so callers hand it the raw name.
        EXPECT_EQ(TTDS7Transaction::RollbackToSavepointSQL(name),
                  std::string("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION ") + quoted);
    }
}

TEST(TTDS7TransactionConnections, EveryOperationChecksTheOneConnection) {
    // Neither connection is ever opened. The two-connection case still reports the count, which
    // shows that the number of connections is checked before their state.
    auto first = TQvConnection::Create<TMSSQLConnection>();
    auto second = TQvConnection::Create<TMSSQLConnection>();
    struct Case {
        std::vector<TQvConnection*> Connections;
        const char* Error;
    };
    const Case cases[] = {
        {{}, "There are no connections in the transaction"},
        {{first.get(), second.get()}, "There are more than one connection in the transaction"},
        {{first.get()}, "One of the connections in the transaction is not active"},
    };
    for (const Case& c : cases) {
        TTDS7Transaction transaction;
        for (TQvConnection* connection : c.Connections)
            transaction.AddConnection(connection);
        // The same list runs for each case because all five operations must give the same error,
        // with StartTransaction no exception: it does not open an inactive connection.
        const std::function<void()> operations[] = {
            [&] { transaction.StartTransaction(); },
            [&] { transaction.Commit(); },
            [&] { transaction.Rollback(); },
            [&] { transaction.Savepoint("s"); },
            [&] { transaction.RollbackToSavepoint("s"); },
        };
        for (const auto& operation : operations) {
            try {
                operation();
                ADD_FAILURE() << "no error: " << c.Error;
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), c.Error);
            }
        }
        // A refused StartTransaction must not leave the object believing that a transaction is
        // open.
        EXPECT_FALSE(transaction.GetInTransaction());
    }
}

TEST(TTDS7TransactionConnections, TheSqlServerConnectionHandsOutThisTransaction) {
    auto connection = TQvConnection::Create<TMSSQLConnection>();
    // GetTransactionClass returns a factory; the second pair of parentheses calls it to make the
    // object.
    const std::unique_ptr<TQvTransaction> transaction = connection->GetTransactionClass()();
    EXPECT_NE(dynamic_cast<TTDS7Transaction*>(transaction.get()), nullptr);
}

// ---- against the test server

class TLiveBatchContext : public TTDS7CommandContext {
public:
    explicit TLiveBatchContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    static std::unique_ptr<TLiveBatchContext> New(TTDSProtocol* protocol) {
        return Create<TLiveBatchContext>(protocol);
    }
    // Runs a batch to its end; the first column of the first result's rows, in hex.
    std::vector<std::string> Run(const std::string& sql) {
        SetCommandText(sql);
        ParamRefs().clear();
        ResetState();
        WriteExecute(false);
        std::vector<std::string> rows;
        // The columns are known only once WriteExecute has returned. A statement without a result
        // set, such as an INSERT, leaves the list empty and no row is fetched.
        TTDSCellValues cells(FieldInfos().size());
        if (!cells.empty())
            while (FetchRow(cells, false))
                rows.push_back(cells[0].IsNull ? "NULL" : ToHex(cells[0].Data.data(), cells[0].Data.size()));
        // Reads whatever is left of the reply; until it is complete, the next request on this
        // connection would be refused as busy.
        ProcessToEnd();
        return rows;
    }
};

// One field of a JSON line of the request log, as its raw text ("" when absent).
std::string JsonField(const std::string& line, const std::string& key) {
    // The tag includes the colon and one space, so the key "tm" does not match the value in
    // "kind": "tm". The log has to be written with exactly that spacing.
    const std::string tag = "\"" + key + "\": ";
    const size_t at = line.find(tag);
    if (at == std::string::npos)
        return "";
    size_t end = at + tag.size();
    // A string value keeps its quotes, which is why callers compare with "\"batch\"". It ends at
    // the next quote, so values must not contain escaped ones. Other values run to the next comma
    // or closing brace.
    if (line[end] == '"')
        end = line.find('"', end + 1) + 1;
    else
        while (end < line.size() && line[end] != ',' && line[end] != '}')
            ++end;
    return line.substr(at + tag.size(), end - at - tag.size());
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(TTDS7TransactionLive, EveryRequestCarriesTheOpenTransactionsDescriptor) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    using namespace TdsTmRequests;
    // Declared outside the loop because the peer script is given the paths of all three logs after
    // the last version has run.
    TScratchDir dir;
    std::string peerArgs;
    for (const char* version : {"7.2", "7.3B", "7.4"}) {
        const std::string log = dir.File(std::string("tm-") + version + ".jsonl");
        peerArgs += std::string(" ") + version + "=" + log;
        // Kept outside the inner block, which destroys the server before its log is read; the
        // log's descriptors are compared with this value afterwards.
        uint64_t descriptor = 0;
        {
            TTdsTestServer server({"--tds-version", version, "--request-log", log});
            ASSERT_GT(server.Port(), 0);
            auto protocol = LoginToTestServer(server);
            auto batch = TLiveBatchContext::New(protocol.get());
            auto tm = TLiveBatchContext::New(protocol.get());
            TTDS7TransactionContext transaction;
            // Created before any transaction, so the later rollback undoes rows but leaves the
            // table in place.
            batch->Run("CREATE TABLE #tr (a int)");
            // The context must be attached before the begin request, since the descriptor in the
            // server's reply is stored there and later requests from both command contexts take it
            // from the protocol.
            protocol->SetTransactionContext(&transaction);
            tm->SendTransactionManagerRequest(protocol.get(), BeginXact, ilReadCommitted, "", {});
            // Copied now because the commit sets the field back to zero.
            descriptor = transaction.Descriptor;
            ASSERT_NE(descriptor, 0u) << version;
            batch->Run("INSERT INTO #tr VALUES (1)");
            tm->SendTransactionManagerRequest(protocol.get(), SaveXact, ilCustom, "sp1", {});
            batch->Run("INSERT INTO #tr VALUES (2)");
            tm->SendTransactionManagerRequest(protocol.get(), RollbackXact, ilCustom, "sp1", {});
            // Rolling back to a savepoint keeps the transaction open, so the context stays
            // attached; the commit below detaches it, and it has to be attached again before the
            // next begin.
            EXPECT_EQ(protocol->TransactionContext(), &transaction);
            tm->SendTransactionManagerRequest(protocol.get(), CommitXact, ilCustom, "", {});
            EXPECT_EQ(transaction.Descriptor, 0u);
            EXPECT_EQ(protocol->TransactionContext(), nullptr);
            // Only row 1 survives, as row 2 was undone by the savepoint rollback. The cell is an
            // int in little-endian hex.
            EXPECT_EQ(batch->Run("SELECT a FROM #tr"), std::vector<std::string>{"01000000"});
            protocol->SetTransactionContext(&transaction);
            tm->SendTransactionManagerRequest(protocol.get(), BeginXact, ilSnapshot, "", {});
            EXPECT_NE(transaction.Descriptor, 0u);
            batch->Run("INSERT INTO #tr VALUES (3)");
            tm->SendTransactionManagerRequest(protocol.get(), RollbackXact, ilCustom, "", {});
            // The count is 1 again: row 3 went with the rollback.
            EXPECT_EQ(batch->Run("SELECT COUNT(*) FROM #tr"), std::vector<std::string>{"01000000"});
            // A server error reaches the caller, and the connection goes on.
            try {
                tm->SendTransactionManagerRequest(protocol.get(), RollbackXact, ilCustom, "nosuch", {});
                ADD_FAILURE() << "no error for a rollback outside a transaction";
            } catch (const ETDSError&) {
            }
            EXPECT_EQ(batch->Run("SELECT 1"), std::vector<std::string>{"01000000"});
        }
        // kind, type and descriptor of every request as the server saw it
        std::vector<std::string> seen;
        for (const std::string& line : ReadLines(log)) {
            const std::string kind = JsonField(line, "kind");
            if (kind != "\"batch\"" && kind != "\"tm\"")
                continue;
            const std::string d = JsonField(line, "descriptor");
            // D is the first transaction's descriptor, compared as decimal text; "other" is any
            // further nonzero value.
            const std::string shown = d == "0" ? "0" : d == std::to_string(descriptor) ? "D" : "other";
            std::string what =
                kind == "\"tm\"" ? JsonField(line, "tm") + JsonField(line, "tm_name") : "batch";
            // An absent name or error reads as "", so a begin shows as its bare type and a request
            // without an error gets no suffix.
            seen.push_back(what + " " + shown + (JsonField(line, "error").empty() ? "" : " error"));
        }
        // A begin carries 0 because its descriptor arrives only with the reply, while a commit or
        // rollback still carries the descriptor of the transaction it ends.
        const std::vector<std::string> expected = {
            "batch 0",
            "\"BEGIN_XACT\" 0",
            "batch D",
            "\"SAVE_XACT\"\"sp1\" D",
            "batch D",
            "\"ROLLBACK_XACT\"\"sp1\" D",
            "\"COMMIT_XACT\" D",
            "batch 0",
            "\"BEGIN_XACT\" 0",
            // the second transaction has a descriptor of its own
            "batch other",
            "\"ROLLBACK_XACT\" other",
            "batch 0",
            "\"ROLLBACK_XACT\"\"nosuch\" 0 error",
            "batch 0",
        };
        EXPECT_EQ(seen, expected) << version;
    }

    // tedious runs the same steps against the same server: the same requests, decoded
    // the same, with the same outcome.
    const TPeerOutput peer = RunPeerScript("compare_tm.py", peerArgs);
    // Status is a raw wait status, so the exit code needs the macros. Exit code 3 means the script
    // could not make the comparison, and its output becomes the skip message.
    if (WIFEXITED(peer.Status) && WEXITSTATUS(peer.Status) == 3)
        GTEST_SKIP() << peer.Text;
    EXPECT_EQ(peer.Status, 0) << peer.Text;
    // Exit code 0 alone would also pass a script that compared nothing.
    EXPECT_NE(peer.Text.find("compared"), std::string::npos) << peer.Text;
}

} // namespace
} // namespace tessaly
