// The driver-neutral record set over a test command that hands out preset rows:
// execution once or as a batch, the block fetch and its failures, uni-directional
// reading, cancelling, reopening and the options.
//
// RecordSetOracle.ReplaysRowsFromFile serves tests/python/test_recordset_sqlite.py:
// it reads rows made by SQLite from TESSALY_RECORDSET_ROWS, fetches them through the
// record set in the mode TESSALY_RECORDSET_FETCH names ("all" or a block size) and
// writes what it reads back to TESSALY_RECORDSET_OUT.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "MemDataTestUtil.h"
#include "OracleRecords.h"
#include "dataset/MemDataRaw.h"
#include "dataset/QvEncryption.h"
#include "dataset/QvRecordSet.h"

namespace tessaly {
namespace {

using testutil::TMemColumn;

// Mapping rules whose converters come from the default conversion table.
class TTestMapRules : public TQvMapRules {
public:
    // One manager serves all rule objects and lives until the program ends, so converter pointers
    // looked up through it can be compared between calls.
    TConverterManager* GetConverterManager() const override {
        static TConverterManager manager;
        return &manager;
    }
};

// Plays the server's part. Execute rewinds to the first preset row, the record set's
// FetchBlockRows takes rows from Next onwards, and the cursor state is shared by both sides
// through SetCursorState.
class TRowCommand : public TQvCommand {
public:
    TSQLParserClass GetParserClass() const override { return TSQLParser::ClassRef(); }
    std::unique_ptr<TQvMapRules> CreateMapRules() const override { return std::make_unique<TTestMapRules>(); }
    // Prepared is read off the cursor state, so it relies on the states after csPrepared having
    // greater values.
    bool GetPrepared() override { return GetCursorState() >= csPrepared; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    void Execute() override {
        // Logged before the failure check, so a failed execution leaves an entry as well.
        Log.push_back("exec iters=" + std::to_string(BatchIters()) +
                      " offset=" + std::to_string(BatchOffset()));
        if (FailExecute)
            throw Exception("execution failed");
        // Every execution starts again at the first row; Blocks is left alone and keeps counting
        // across executions.
        Next = 0;
        FState = csExecuted;
    }
    // Differs from Execute in logging the arguments it is given rather than the command's own
    // properties. The log's first word therefore tells which way was taken.
    void ExecuteBatch(int32_t iters, int32_t offset) override {
        Log.push_back("batch iters=" + std::to_string(iters) + " offset=" + std::to_string(offset));
        Next = 0;
        FState = csExecuted;
    }

    std::vector<std::vector<Variant>> Rows;
    size_t Next = 0;
    // Counts block fetches over the command's whole life, failed ones included. To make the first
    // fetch of a later open fail, a test sets FailAtBlock to Blocks + 1.
    int Blocks = 0;
    int FailAtBlock = 0;           // this block fetch fails (0: none)
    bool FailAfterFetched = false; // the failing fetch first ends the cursor
    bool FailExecute = false;
    std::vector<std::string> Log;

private:
    TCursorState FState = csInactive;
};

// A record set whose rows come from TRowCommand. It supplies the command, the field descriptions
// and the rows of a block; the block handling, navigation and options under test are those of
// TQvRecordSet.
class TTestRecordSet : public TQvRecordSet {
    TESSALY_CLASS(TTestRecordSet, TQvRecordSet)
public:
    std::vector<TMemColumn> Columns = {{"ID", dtInt32}, {"Name", dtString, 20}};
    // Called for each field as it is described, which lets a test change a descriptor before the
    // open goes on to use it.
    std::function<void(TQvFieldDesc*)> Describe;

    // The cast holds because CreateCommand adopts a TRowCommand.
    TRowCommand* Cmd() const { return static_cast<TRowCommand*>(GetCommand()); }
    TFieldDesc* F(int i) const { return Fields()[i]; }
    bool EofFlag() const { return FEof; }
    int FreeBufferCalls = 0;
    using TQvRecordSet::ExecuteAndFetch;

protected:
    void CreateCommand() override {
        AdoptCommand(TQvCommand::Create<TRowCommand>());
        // Marks the command as one that returns rows. With ctStatement, Prepare describes no
        // fields.
        GetCommand()->SetCommandType(ctCursor);
    }
    void InternalCreateFieldDescs() override {
        testutil::AddColumns(*this, Columns, [this](TFieldDesc* f) {
            if (Describe)
                Describe(static_cast<TQvFieldDesc*>(f));
        });
    }
    void FreeFetchBuffer() override {
        ++FreeBufferCalls;
        TQvRecordSet::FreeFetchBuffer();
    }
    // Fills the block's slots in order and reports how many hold rows. The cursor ends only on a
    // block that is not full: with 4 rows and blocks of 4, the first call fills up and leaves the
    // state alone, and a second call returns 0 rows and sets csFetched.
    void FetchBlockRows(PBlockHeader block, bool, int32_t& rowsFetched) override {
        // Set before the failure below can throw, so the caller never sees a stale count.
        rowsFetched = 0;
        TRowCommand* cmd = Cmd();
        // The counter goes up before the comparison: 1 makes the first fetch fail, and 0 matches
        // none.
        if (++cmd->Blocks == cmd->FailAtBlock) {
            // Ending the cursor first lets a test see that the state found after the error was put
            // there by the record set's own clean-up.
            if (cmd->FailAfterFetched)
                cmd->SetCursorState(csFetched);
            throw Exception("fetch failed");
        }
        while (rowsFetched < block->ItemCount && cmd->Next < cmd->Rows.size()) {
            void* rec = GetRecordPtr(BlockMan().Slot(block, rowsFetched));
            InitRecord(rec);
            // BLOB values are kept outside the record, so their objects have to exist before the
            // loop stores into them.
            CreateComplexFields(rec, true);
            const std::vector<Variant>& row = cmd->Rows[cmd->Next++];
            for (size_t i = 0; i < row.size(); ++i)
                PutFieldAsVariant(F(static_cast<int>(i)), rec, row[i]);
            ++rowsFetched;
        }
        // Both parts matter: without the second, a full last block would end the cursor at once
        // and the case of an empty extra fetch could not occur.
        if (cmd->Next >= cmd->Rows.size() && rowsFetched < block->ItemCount)
            cmd->SetCursorState(csFetched);
    }
};

// Rows are numbered from 1 and named "row1", "row2" and so on. The set is returned closed, so a
// test can still change columns, options or failures before opening it.
std::unique_ptr<TTestRecordSet> MakeSet(int rows, int32_t fetchRows) {
    auto rs = TData::Create<TTestRecordSet>();
    for (int i = 1; i <= rows; ++i)
        rs->Cmd()->Rows.push_back({Variant(int32_t(i)), Variant("row" + std::to_string(i))});
    rs->SetProp(propFetchRows, Variant(fetchRows));
    return rs;
}

// Walks the items already in memory and fetches nothing, so it shows which rows are loaded at that
// moment.
std::vector<int32_t> Ids(TTestRecordSet& rs) {
    std::vector<int32_t> out;
    for (PItemHeader i = rs.FirstItem(); i != nullptr; i = i->Next) {
        Variant v;
        rs.GetFieldAsVariant(rs.F(0), rs.GetRecordPtr(i), v);
        out.push_back(v.AsInteger());
    }
    return out;
}

// An empty result means that nothing was thrown; a comparison with a message then fails.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// ---- creation -----------------------------------------------------------------------

// A record set that makes no command of its own, or whose command cannot be made.
class TCommandlessRecordSet : public TQvRecordSet {
    TESSALY_CLASS(TCommandlessRecordSet, TQvRecordSet)
public:
    bool Fail = false;

protected:
    // TData::Create builds the object, and the constructors here are protected.
    friend class TData;
    TCommandlessRecordSet() = default;
    // The flag has to arrive through the constructor: the command is made during creation, before
    // a caller could set the field.
    explicit TCommandlessRecordSet(bool fail) : Fail(fail) {}
    void CreateCommand() override {
        if (Fail)
            throw Exception("no command today");
        // The base version raises "Abstract method called", which is the first of the two failures
        // checked below.
        TQvRecordSet::CreateCommand();
    }
};

TEST(QvRecordSet, ACommandThatCannotBeMadeFailsTheCreationCleanly) {
    // The storage the destructor frees does not exist yet when the command is made.
    EXPECT_EQ(ErrorOf([] { TData::Create<TCommandlessRecordSet>(); }), "Abstract method called");
    EXPECT_EQ(ErrorOf([] { TData::Create<TCommandlessRecordSet>(true); }), "no command today");
}

// ---- execution ----------------------------------------------------------------------

TEST(QvRecordSet, ExecCommandChoosesSingleOrBatchExecution) {
    auto rs = MakeSet(0, 10);
    TRowCommand* cmd = rs->Cmd();
    // The command's own batch settings must not leak into a run: ExecCommand's arguments replace
    // them, and the first log entry reads iters=1 offset=0.
    cmd->SetProp(propBatchIters, Variant(int32_t(5)));
    cmd->SetProp(propBatchOffset, Variant(int32_t(3)));
    rs->ExecCommand(1, 0);
    // Batch execution is chosen by any one of three things: an offset other than 0, more than one
    // iteration, or, further down, a parameter bound to an array.
    rs->ExecCommand(1, 3);
    rs->ExecCommand(5, 0);
    TParamDesc* p = cmd->AddParam();
    p->SetArraySize(2);
    rs->ExecCommand(1, 0);
    EXPECT_EQ(cmd->Log, (std::vector<std::string>{"exec iters=1 offset=0", "batch iters=1 offset=3",
                                                  "batch iters=5 offset=0", "batch iters=1 offset=0"}));
}

TEST(QvRecordSet, ExecCommandClearsTheCancelOnlyWhenItSucceeds) {
    auto rs = MakeSet(3, 10);
    // Cancels before anything has run. The failing execution has to leave this request standing,
    // and the successful one removes it.
    rs->BreakFetch();
    rs->Cmd()->FailExecute = true;
    EXPECT_EQ(ErrorOf([&] { rs->ExecCommand(1, 0); }), "execution failed");
    EXPECT_TRUE(rs->FetchCanceled());
    rs->Cmd()->FailExecute = false;
    rs->ExecCommand(1, 0);
    EXPECT_FALSE(rs->FetchCanceled());
}

TEST(QvRecordSet, PrepareDescribesTheFieldsOfAQueryOnce) {
    auto rs = MakeSet(2, 10);
    rs->Prepare();
    EXPECT_TRUE(rs->Prepared());
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csPrepared);
    ASSERT_EQ(rs->Fields().Count(), 2);
    // The descriptor's address is kept to show that the second Prepare does not describe the
    // fields anew.
    TFieldDesc* first = rs->F(0);
    rs->Prepare();
    EXPECT_EQ(rs->F(0), first);
    rs->UnPrepare();
    EXPECT_FALSE(rs->Prepared());
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csInactive);

    auto statement = MakeSet(0, 10);
    // A statement returns no rows, so it becomes prepared without any fields.
    statement->Cmd()->SetCommandType(ctStatement);
    statement->Prepare();
    EXPECT_TRUE(statement->Prepared());
    EXPECT_EQ(statement->Fields().Count(), 0);
}

TEST(QvRecordSet, AFailedOpenResetsTheCursorState) {
    // Prepared, the cursor goes back to prepared; the record set stays prepared.
    auto rs = MakeSet(5, 2);
    rs->Prepare();
    rs->Cmd()->FailAtBlock = 1;
    // The failing fetch leaves csFetched behind, so finding csPrepared afterwards proves a reset.
    rs->Cmd()->FailAfterFetched = true;
    EXPECT_EQ(ErrorOf([&] { rs->Open(); }), "fetch failed");
    EXPECT_FALSE(rs->Active());
    EXPECT_TRUE(rs->Prepared());
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csPrepared);
    EXPECT_EQ(rs->FirstItem(), nullptr);

    // Not prepared, the command is unprepared and inactive.
    auto plain = MakeSet(5, 2);
    plain->Cmd()->FailAtBlock = 1;
    plain->Cmd()->FailAfterFetched = true;
    // Without a Prepare of its own the open has nothing to go back to, so the command ends
    // inactive instead of prepared.
    EXPECT_EQ(ErrorOf([&] { plain->Open(); }), "fetch failed");
    EXPECT_EQ(plain->Cmd()->GetCursorState(), csInactive);
    EXPECT_FALSE(plain->Prepared());
}

// ---- the block fetch ----------------------------------------------------------------

TEST(QvRecordSet, AFullBlockLeavesTheResultOpenAndTheNextFetchFindsNothing) {
    auto rs = MakeSet(4, 4);
    rs->Open();
    EXPECT_EQ(Ids(*rs), (std::vector<int32_t>{1, 2, 3, 4}));
    // The row count equals the block size, so no short block has signalled the end and the cursor
    // is still fetching although every row is loaded.
    EXPECT_FALSE(rs->EndOfFetch());
    EXPECT_EQ(rs->GetRecordCount(), 4);
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csFetching);
    // This fetch gets 0 rows, returns false and ends the cursor. Its empty block is not kept, as
    // the count of 1 below shows.
    EXPECT_FALSE(rs->Fetch(false));
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csFetched);
    EXPECT_EQ(Ids(*rs), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(rs->GetRecordCount(), 4);
    EXPECT_EQ(rs->BlockMan().BlockCount(), 1u);
}

TEST(QvRecordSet, AShortBlockPutsItsSpareItemsOnTheFreeList) {
    // Three rows in a block of five: slots 0 to 2 are in use with orders 1 to 3, and slots 3 and 4
    // are spare.
    auto rs = MakeSet(3, 5);
    rs->Open();
    EXPECT_TRUE(rs->EndOfFetch());
    EXPECT_EQ(rs->GetRecordCount(), 3);
    PBlockHeader block = rs->BlockMan().FirstBlock();
    ASSERT_NE(block, nullptr);
    // The conversion to int makes a copy, because the EXPECT macros take references and these
    // block and item fields are packed.
    EXPECT_EQ(int(block->UsedItems), 3);
    for (int k = 0; k < 5; ++k) {
        PItemHeader item = rs->BlockMan().Slot(block, k);
        if (k < 3) {
            EXPECT_EQ(int(item->Flag), ItemInUse);
            const int32_t order = item->Order; // packed: read by value
            EXPECT_EQ(order, k + 1);
        } else {
            EXPECT_EQ(int(item->Flag), ItemFree);
        }
    }
    // An appended row takes a spare item of the block.
    testutil::TRecBuf rec(*rs, false);
    rs->PutFieldAsVariant(rs->F(0), rec, Variant(int32_t(9)));
    rs->AppendRecord(rec);
    // Four used items in the same block: the new row went into a spare slot instead of a block of
    // its own.
    EXPECT_EQ(int(block->UsedItems), 4);
    EXPECT_EQ(Ids(*rs), (std::vector<int32_t>{1, 2, 3, 9}));
}

TEST(QvRecordSet, BlocksAreFetchedWhileTheCallerReads) {
    auto rs = MakeSet(7, 3);
    rs->Open();
    // Opening loads the first block and no more, 3 of the 7 rows.
    EXPECT_EQ(Ids(*rs).size(), 3u);
    std::vector<int32_t> seen;
    rs->SetToBegin();
    // SetToBegin stands before the first row, so the first GetNextRecord moves onto row 1. With
    // nullptr no record is copied out; the values are read from the current item. Stepping past
    // rows 3 and 6 fetches the next blocks.
    for (rs->GetNextRecord(nullptr); !rs->GetEof(); rs->GetNextRecord(nullptr)) {
        Variant v;
        rs->GetFieldAsVariant(rs->F(0), rs->GetRecordPtr(rs->GetCurrentItem()), v);
        seen.push_back(v.AsInteger());
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(rs->GetRecordCount(), 7);
    // The third block holds one row out of three, and this short block ended the cursor.
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csFetched);
}

TEST(QvRecordSet, FetchAllReadsEveryRowOnOpen) {
    auto rs = MakeSet(10, 3);
    // Ten rows in blocks of 3 arrive as 3, 3, 3 and 1, all within Open.
    rs->SetProp(propFetchAll, Variant(true));
    rs->Open();
    EXPECT_EQ(Ids(*rs).size(), 10u);
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csFetched);
    EXPECT_EQ(rs->GetRecordCount(), 10);
}

TEST(QvRecordSet, AFailedBlockLeavesTheChainAsItWas) {
    auto rs = MakeSet(10, 2);
    rs->Open();
    EXPECT_TRUE(rs->Fetch(false));
    // The first block came with Open and the second with the Fetch above, so the third call is the
    // next one.
    rs->Cmd()->FailAtBlock = 3;
    EXPECT_EQ(ErrorOf([&] { rs->Fetch(false); }), "fetch failed");
    EXPECT_EQ(Ids(*rs), (std::vector<int32_t>{1, 2, 3, 4}));
    // The last item must not point into the abandoned block; anyone walking the chain would run
    // into freed memory.
    EXPECT_TRUE(rs->LastItem()->Next == nullptr);
    EXPECT_TRUE(rs->EofFlag());
    EXPECT_EQ(rs->BlockMan().BlockCount(), 2u);
    // The flag that marks a fetch in progress has to be cleared on the error path as well.
    EXPECT_FALSE(rs->InFetchBlock());
}

TEST(QvRecordSet, BreakFetchCancelsUntilTheNextExecution) {
    auto rs = MakeSet(5, 2);
    rs->Open();
    rs->BreakFetch();
    // A cancelled set refuses to fetch with an exception, even though three rows are still
    // waiting.
    EXPECT_EQ(ErrorOf([&] { rs->Fetch(false); }), QvRecordSetConsts::SOpeningWasCanceled);
    rs->ExecCommand(1, 0);
    EXPECT_TRUE(rs->Fetch(false));
}

TEST(QvRecordSet, ABeforeFetchHookThatCancelsEndsTheCursor) {
    auto rs = MakeSet(5, 2);
    rs->Open();
    int afterCalls = 0;
    // A hook that cancels is not an error: Fetch returns false, the cursor counts as ended,
    // AfterFetch is not called and the rows already loaded stay.
    rs->BeforeFetch = [](bool& cancel) { cancel = true; };
    rs->AfterFetch = [&] { ++afterCalls; };
    EXPECT_FALSE(rs->Fetch(false));
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csFetched);
    EXPECT_EQ(afterCalls, 0);
    EXPECT_EQ(Ids(*rs).size(), 2u);
}

TEST(QvRecordSet, AfterExecuteHookHearsHowTheOpenEnded) {
    auto rs = MakeSet(5, 2);
    std::vector<bool> calls;
    rs->AfterExecute = [&](bool ok) { calls.push_back(ok); };
    rs->Open();
    rs->Close();
    // The first open already used up some block numbers, so the failure is set for the next one,
    // which is the first fetch of the second open.
    rs->Cmd()->FailAtBlock = rs->Cmd()->Blocks + 1;
    EXPECT_EQ(ErrorOf([&] { rs->Open(); }), "fetch failed");
    // The execution itself succeeds both times. The false comes from the failed first fetch, so
    // the hook reports on the whole open.
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST(QvRecordSet, UniDirectionalReadingKeepsOneBlock) {
    auto rs = MakeSet(8, 3);
    rs->SetProp(propUniDirectional, Variant(true));
    rs->Open();
    std::vector<int32_t> seen;
    rs->SetToBegin();
    for (rs->GetNextRecord(nullptr); !rs->GetEof(); rs->GetNextRecord(nullptr)) {
        Variant v;
        rs->GetFieldAsVariant(rs->F(0), rs->GetRecordPtr(rs->GetCurrentItem()), v);
        seen.push_back(v.AsInteger());
        // Each new block takes the place of the one before, so memory use does not grow with the
        // number of rows.
        EXPECT_LE(rs->BlockMan().BlockCount(), 1u);
        // The first item must not point back to rows that have been dropped.
        EXPECT_TRUE(rs->FirstItem()->Prev == nullptr);
        // Row 5 is the middle of the second block, with rows on both sides of it, so a step back
        // can be told apart from reaching the block's edge.
        if (v.AsInteger() == 5) {
            EXPECT_EQ(Ids(*rs), (std::vector<int32_t>{4, 5, 6}));
            // Stepping back does not go to row 4 but before the start of the block. The two steps
            // forward return to row 5, and the loop's own step goes on to 6, so seen still lists
            // each row once.
            rs->GetPriorRecord(nullptr);
            EXPECT_TRUE(rs->GetBof());
            rs->GetNextRecord(nullptr); // back to the first row of the block
            rs->GetNextRecord(nullptr);
        }
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // After the end no block is left, and appending still finds free items.
    testutil::TRecBuf rec(*rs, false);
    rs->AppendRecord(rec);
}

TEST(QvRecordSet, ACloneFetchesThroughItsSource) {
    auto rs = MakeSet(6, 2);
    rs->Open();
    auto clone = TData::Create<TTestRecordSet>();
    // The clone shares the source's rows and table list. Its Fetch brings the source's second
    // block in, which makes 4 rows there.
    clone->SetSourceData(rs.get());
    EXPECT_EQ(clone->TablesInfo(), rs->TablesInfo());
    EXPECT_TRUE(clone->Fetch(false));
    EXPECT_EQ(Ids(*rs).size(), 4u);
    clone->Reopen(); // a clone does not reopen
    EXPECT_EQ(Ids(*rs).size(), 4u);
    // The table list belongs to the source and has to survive the end of the clone.
    clone.reset();
    EXPECT_NE(rs->TablesInfo(), nullptr);
}

TEST(QvRecordSet, ReopenExecutesAgainAndKeepsTheFields) {
    auto rs = MakeSet(3, 10);
    rs->Open();
    TFieldDesc* first = rs->F(0);
    EXPECT_EQ(rs->Cmd()->GetCursorState(), csFetched);
    // Added after the first execution, so it can only appear if the reopen really runs the command
    // again.
    rs->Cmd()->Rows.push_back({Variant(int32_t(4)), Variant("row4")});
    rs->Reopen();
    EXPECT_TRUE(rs->Active());
    // Same address as before: the rows are read anew, but the field descriptors are kept, and so
    // are pointers callers hold to them.
    EXPECT_EQ(rs->F(0), first);
    EXPECT_EQ(Ids(*rs), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(rs->Cmd()->Log.size(), 2u);
}

TEST(QvRecordSet, ComplexValuesOfDroppedRowsAreReleased) {
    // BLOB values live outside the record; reused and failed blocks let them go
    // (AddressSanitizer reports a leak otherwise).
    auto rs = TData::Create<TTestRecordSet>();
    // The second column is a BLOB, so each of the nine records owns a value outside its own
    // memory.
    rs->Columns = {{"ID", dtInt32}, {"Data", dtBlob}};
    for (int i = 1; i <= 9; ++i)
        rs->Cmd()->Rows.push_back(
            {Variant(int32_t(i)), Variant::FromBytes(std::vector<uint8_t>(100, uint8_t(i)))});
    rs->SetProp(propFetchRows, Variant(int32_t(4)));
    rs->SetProp(propUniDirectional, Variant(true));
    rs->Open();
    // In uni-directional mode rows 5 to 8 replace rows 1 to 4, whose BLOBs have to be released at
    // this point.
    EXPECT_TRUE(rs->Fetch(false));
    // Now a fetch fails after a block was already in use, the second way in which values can be
    // dropped.
    rs->Cmd()->FailAtBlock = rs->Cmd()->Blocks + 1;
    EXPECT_EQ(ErrorOf([&] { rs->Fetch(false); }), "fetch failed");
    rs->Close();
    rs->SetProp(propUniDirectional, Variant(false));
    // Switches the failure off. The scrollable reopening then reads all nine rows in blocks of 4,
    // 4 and 1.
    rs->Cmd()->FailAtBlock = 0;
    rs->Open();
    rs->FetchAll();
    EXPECT_EQ(Ids(*rs).size(), 9u);
}

TEST(QvRecordSet, AnOpenWithoutAValidBlockSizeIsRefused) {
    // Made without MakeSet, so FetchRows is never set and keeps its initial 0.
    auto rs = TData::Create<TTestRecordSet>();
    rs->Cmd()->Rows.push_back({Variant(int32_t(1)), Variant("a")});
    EXPECT_NE(ErrorOf([&] { rs->Open(); }).find("Invalid FetchRows value 0"), std::string::npos);
}

// ---- options ------------------------------------------------------------------------

TEST(QvRecordSet, Properties) {
    auto rs = MakeSet(0, 10);
    EXPECT_EQ(ErrorOf([&] { rs->SetProp(99, Variant(true)); }),
              "Internal error in TQvRecordSet.SetProp.\r\nInvalid Prop: 99");
    Variant v;
    EXPECT_EQ(ErrorOf([&] { rs->GetProp(10, v); }),
              "Internal error in TQvRecordSet.GetProp.\r\nInvalid Prop: 10");
    // 258 is 0x102, and only the low byte is kept, so 2 comes back.
    rs->SetProp(propFieldOrigins, Variant(int32_t(258)));
    rs->GetProp(propFieldOrigins, v);
    EXPECT_EQ(v.AsInteger(), 2);
    EXPECT_TRUE(rs->SetProp(propIgnoredOption, Variant("anything")));

    rs->SetProp(propUniDirectional, Variant(true));
    // Fetching all rows and keeping one block exclude each other, and uni-directional reading wins
    // in both orders: the option is ignored when set afterwards, as here, and switched off when it
    // was set before, as checked next.
    rs->SetProp(propFetchAll, Variant(true));
    rs->GetProp(propFetchAll, v);
    EXPECT_FALSE(v.AsBoolean());
    rs->SetProp(propUniDirectional, Variant(false));
    rs->SetProp(propFetchAll, Variant(true));
    rs->SetProp(propUniDirectional, Variant(true));
    EXPECT_FALSE(rs->FetchAllRows());
    rs->SetProp(propUniDirectional, Variant(false));
    rs->SetProp(propLockFetchAll, Variant(true));
    // The locked option is accepted without an error but not changed, so the return value does not
    // tell whether it took effect.
    EXPECT_TRUE(rs->SetProp(propFetchAll, Variant(true)));
    EXPECT_FALSE(rs->FetchAllRows());

    rs->SetProp(propKeyFields, Variant("ID;Name"));
    rs->GetProp(propKeyFields, v);
    EXPECT_EQ(v.AsString(), "ID;Name");
    EXPECT_TRUE(rs->InlineLongValues());
}

TEST(QvRecordSet, FetchRowsOutsideTheBlockRangeIsRefused) {
    auto rs = MakeSet(0, 25);
    // The nearest values on either side of the accepted range of 1 to 65535, and a negative one.
    // The message names the refused number, and the 25 set before stays in force.
    for (int32_t bad : {0, -1, 65536}) {
        const std::string error = ErrorOf([&] { rs->SetProp(propFetchRows, Variant(bad)); });
        EXPECT_NE(error.find(std::to_string(bad)), std::string::npos) << error;
        EXPECT_EQ(rs->FetchRows(), 25);
    }
    // Counted as a difference because earlier calls may have freed the buffer too. The first
    // change to 65535 frees it once; repeating the same value does nothing.
    const int before = rs->FreeBufferCalls;
    rs->SetProp(propFetchRows, Variant(int32_t(65535)));
    rs->SetProp(propFetchRows, Variant(int32_t(65535)));
    EXPECT_EQ(rs->FreeBufferCalls, before + 1);
}

TEST(QvRecordSet, IndexFieldNamesNeedAScrollableSet) {
    auto rs = MakeSet(4, 2);
    rs->SetProp(propUniDirectional, Variant(true));
    rs->Open();
    // Sorting needs all rows at hand, which a set that keeps one block cannot offer.
    EXPECT_EQ(ErrorOf([&] { rs->SetProp(propIndexFieldNames, Variant("ID")); }),
              QvRecordSetConsts::SIndexFieldNamesWithUniDirectional);
    rs->Close();
    rs->SetProp(propUniDirectional, Variant(false));
    // Loads 2 of the 4 rows. The sort set below has to fetch the others, or the order 4, 3, 2, 1
    // could not come out.
    rs->Open();
    // Sorting reads every row first.
    rs->SetProp(propIndexFieldNames, Variant("ID DESC"));
    EXPECT_EQ(Ids(*rs), (std::vector<int32_t>{4, 3, 2, 1}));
}

// ---- key fields, updating table, mapped values -------------------------------------

TEST(QvRecordSetKeys, KeyListSkipsBlanksAndRefusesUnknownNames) {
    auto rs = MakeSet(1, 10);
    rs->Open();
    // The blank entry and the trailing semicolon are skipped. The keys come back in the order of
    // the list.
    rs->SetProp(propKeyFields, Variant("ID; ;Name;"));
    TFieldDescArray keys;
    rs->GetCachedKeyFields(keys, false);
    EXPECT_EQ(keys, (TFieldDescArray{rs->F(0), rs->F(1)}));
    // Setting the list does not check the names; the error comes when the keys are looked up. That
    // it comes at all shows that the keys cached above were dropped.
    rs->SetProp(propKeyFields, Variant("ID;Nope"));
    EXPECT_EQ(ErrorOf([&] { rs->GetCachedKeyFields(keys, false); }), "Field Nope not found");
    // Without a key list the identity field is the key.
    rs->SetProp(propKeyFields, Variant(""));
    rs->TablesInfo()->Add()->SetTableName("T");
    auto* id = static_cast<TQvFieldDesc*>(rs->F(0));
    id->SetIsAutoIncrement(true);
    // The identity field is looked for in the updating table, so the field has to be tied to that
    // table before propUpdatingTable is set.
    id->TableInfo = rs->TablesInfo()->GetItem(0);
    rs->SetProp(propUpdatingTable, Variant("T"));
    EXPECT_EQ(rs->IdentityField(), rs->F(0));
    rs->GetCachedKeyFields(keys, true);
    EXPECT_EQ(keys, (TFieldDescArray{rs->F(0)}));
}

TEST(QvRecordSetKeys, UpdatingTableIsFoundByNameOrAlias) {
    auto rs = MakeSet(1, 10);
    rs->Open();
    // No tables listed: the named table is added.
    rs->SetProp(propUpdatingTable, Variant("Orders"));
    EXPECT_EQ(rs->UpdatingTableIndex(), 0);
    EXPECT_TRUE(rs->UpdatingTableAdded());
    EXPECT_EQ(rs->GetUpdatingTableInfo()->TableName(), "Orders");
    TQvTableInfo* second = rs->TablesInfo()->Add();
    second->SetTableName("Lines");
    second->SetTableAlias("l");
    // "l" is the alias of Lines, not its name, and selects index 1.
    rs->SetProp(propUpdatingTable, Variant("l"));
    EXPECT_EQ(rs->UpdatingTableIndex(), 1);
    // Once tables are listed, an unknown name is refused; it is added only while the list is
    // empty, as "Orders" was.
    EXPECT_EQ(ErrorOf([&] { rs->SetProp(propUpdatingTable, Variant("Other")); }),
              "Wrong UpdatingTable value - table Other is unknown");
    // An empty value falls back to the first table of the list.
    rs->SetProp(propUpdatingTable, Variant(""));
    EXPECT_EQ(rs->GetUpdatingTableInfo()->TableName(), "Orders");
}

TEST(QvRecordSetKeys, DataFieldsAreTheUpdatingTablesWritableFields) {
    auto rs = MakeSet(1, 10);
    rs->Open();
    rs->TablesInfo()->Add()->SetTableName("T");
    rs->SetProp(propUpdatingTable, Variant("T"));
    // Ties ID to the updating table. Name gets no table and is therefore left out of the data
    // fields.
    static_cast<TQvFieldDesc*>(rs->F(0))->TableInfo = rs->TablesInfo()->GetItem(0);
    TFieldDescArray data;
    rs->GetCachedDataFields(data, false, false);
    EXPECT_EQ(data, (TFieldDescArray{rs->F(0)}));
    // The first call for a switch decides what is cached.
    rs->GetCachedDataFields(data, false, true);
    EXPECT_EQ(data, (TFieldDescArray{rs->F(0)}));
    // Made read-only before the first call that passes true as the second argument, so nothing has
    // been cached for that switch yet.
    rs->F(1)->SetReadOnly(true);
    rs->GetCachedDataFields(data, true, false);
    EXPECT_EQ(data, (TFieldDescArray{rs->F(0)}));
}

TEST(QvRecordSetKeys, ANewFieldListDropsTheCachedDescriptors) {
    // AddressSanitizer reports a read of a freed descriptor otherwise.
    auto rs = MakeSet(1, 10);
    rs->Open();
    rs->SetProp(propKeyFields, Variant("Name"));
    TFieldDescArray keys;
    rs->GetCachedKeyFields(keys, false);
    rs->Close();
    // Changed while closed, so the next open describes new fields and frees the old ones. The key
    // list is kept as text and has to be resolved against the new descriptors.
    rs->Columns = {{"Code", dtInt32}, {"Name", dtString, 10}};
    rs->Open();
    rs->GetCachedKeyFields(keys, false);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], rs->F(1));
    EXPECT_EQ(keys[0]->Name(), "Name");
}

// Text of an int32 and back, as a converter of a mapping rule: negative numbers are
// refused on reading, non-digits on writing (after scribbling on the target).
TConvertStatus IntToText(TConvertInfo& info) {
    const int32_t v = memraw::Read<int32_t>(info.Source, info.SourceOffset);
    if (v < 0)
        return csValueOutOfRange;
    const std::string text = std::to_string(v);
    // Copies the terminator too, while DestLen leaves it out: 42 writes three bytes and reports 2.
    std::memcpy(info.Dest, text.c_str(), text.size() + 1);
    info.DestLen = static_cast<int32_t>(text.size());
    return csSuccess;
}

TConvertStatus TextToInt(TConvertInfo& info) {
    const std::string text(static_cast<const char*>(info.Source), static_cast<size_t>(info.SourceLen));
    // Written before the digits are checked, so a caller that converted straight into the record
    // would lose the stored value when the text is refused.
    memraw::Write<int32_t>(info.Dest, 0, 0x7F7F7F7F);
    for (char c : text)
        if (c < '0' || c > '9')
            return csInvalidDataMapping;
    memraw::Write<int32_t>(info.Dest, 0, std::stoi(text));
    return csSuccess;
}

TEST(QvRecordSetMapping, MappedValuesGoThroughTheConverter) {
    auto rs = MakeSet(0, 10);
    rs->Cmd()->Rows = {{Variant(int32_t(42)), Variant("a")}, {Variant(int32_t(-5)), Variant("b")}};
    rs->Open();
    TOnDemandConverter converter;
    converter.SourceDataType = dtInt32;
    converter.DestDataType = dtString;
    converter.GetDataConverter = IntToText;
    converter.PutDataConverter = TextToInt;
    auto* id = static_cast<TQvFieldDesc*>(rs->F(0));
    // Attached after Open, so the record still stores plain int32 values and conversion happens on
    // each access. The field only points to this local converter.
    id->OnDemandConverter = &converter;
    // The longest text an int32 can have, "-2147483648", is 11 characters.
    id->MapLength = 11;
    id->MapHasValueLen = true;

    void* first = rs->GetRecordPtr(rs->FirstItem());
    char text[32] = {};
    uint16_t len = 0;
    bool blank = false;
    rs->GetField(id, first, text, len, true, blank);
    EXPECT_EQ(std::string(text, len), "42");
    uint16_t l = 0, type = 0;
    bool parent = true, fixed = true, native = true;
    // The converted value comes back in a newly allocated buffer, and native turns false to say
    // so; the caller then has to free it. The flags start as true, so the false checked here was
    // set by the call.
    void* copy = rs->GetMappedDataBuf(id, static_cast<uint8_t*>(first) + id->DataOffset(), l, type, parent,
                                      fixed, native);
    EXPECT_FALSE(native);
    EXPECT_EQ(type, dtString);
    EXPECT_EQ(std::string(static_cast<char*>(copy), l), "42");
    std::free(copy);

    void* second = rs->GetRecordPtr(rs->LastItem());
    // Row 2 holds -5, which IntToText refuses. The error names the field, the reason and the
    // stored value.
    EXPECT_EQ(ErrorOf([&] { rs->GetField(id, second, text, len, true, blank); }),
              FormatConvertStatusMessage("ID", csValueOutOfRange, "-5"));

    // Text goes in and an int32 is stored: "77" with length 2 reads back as 77 below.
    rs->PutField(id, first, "77", 2, true);
    Variant v;
    rs->GetFieldAsVariant(id, first, v);
    EXPECT_EQ(v.AsInteger(), 77);
    // A refused value leaves the stored one as it was.
    EXPECT_THROW(rs->PutField(id, first, "7x", 2, true), EDataMappingError);
    rs->GetFieldAsVariant(id, first, v);
    EXPECT_EQ(v.AsInteger(), 77);
    // converter is destroyed before rs, so the field must let go of it first.
    id->OnDemandConverter = nullptr;
}

TEST(QvRecordSetMapping, DateBuffersTakeTheInternalForm) {
    // The fraction .5 is half a day, 12 * 3600 * 1000 = 43200000 milliseconds. The time form drops
    // the day, so converting back gives 0.5 and not 45000.5.
    const double dateTime = 45000.5; // noon
    // For a date or time type the result is a newly allocated buffer that the caller frees.
    void* internal = TQvRecordSet::ToInternalDateBuf(const_cast<double*>(&dateTime), dtTime, true);
    EXPECT_EQ(memraw::Read<int32_t>(internal), 12 * 3600 * 1000);
    double back = 0;
    TQvRecordSet::FromInternalDateBuf(internal, &back, dtTime);
    EXPECT_DOUBLE_EQ(back, 0.5);
    std::free(internal);
    int32_t plain = 5;
    // Other types need no conversion and get their own pointer back, which here is a local
    // variable and must not be freed.
    EXPECT_EQ(TQvRecordSet::ToInternalDateBuf(&plain, dtInt32, true), &plain);
}

// ---- type mapping and field encryption ---------------------------------------------

// The real encryptor with a password, counting the values it is asked to decrypt.
class TTestEncryptor : public TQvEncryptor {
public:
    // The password is set at construction, so values sealed by one instance can be read by the
    // same instance later in a fetch.
    TTestEncryptor() { SetPassword("record-set"); }
    // Encrypts a text the way a stored value would be, to give the tests ciphertext to put into
    // their rows.
    std::vector<uint8_t> Seal(const std::string& plain) {
        uint32_t length = static_cast<uint32_t>(plain.size());
        return EncryptBytes(plain.data(), length);
    }
    static std::string Hex(const std::vector<uint8_t>& bytes) {
        // Two digits per byte; the text gets its full size first because the conversion writes
        // straight into it.
        std::string text(bytes.size() * 2, '\0');
        BufferToHexText(bytes.data(), text.data(), static_cast<int32_t>(bytes.size()));
        return text;
    }
    void DecryptValue(void* data, uint16_t dataType, uint32_t& length,
                      TQvDecryptedDataType& result) override {
        // Counted before the call goes on to the real decryption, so values that turn out to be
        // damaged or plain count as well.
        ++Calls;
        TQvEncryptor::DecryptValue(data, dataType, length, result);
    }
    int Calls = 0;
};

TEST(QvRecordSetMapping, AVarBinaryColumnMappedToTextUsesTheFixedBinaryConverter) {
    auto rs = MakeSet(0, 10);
    rs->Columns = {{"Bin", dtVarBinary, 8}, {"ID", dtInt32}};
    // Rules have to be there before Open, as they are matched to the columns while the fields are
    // described.
    auto* rule = static_cast<TQvMapRule*>(rs->MapRules()->Add());
    rule->FieldName = "Bin";
    rule->FieldType = dtString;
    // A rule that says what the column already is maps nothing.
    auto* same = static_cast<TQvMapRule*>(rs->MapRules()->Add());
    same->FieldName = "ID";
    same->FieldType = dtInt32;
    rs->Open();
    auto* bin = static_cast<TQvFieldDesc*>(rs->F(0));
    TConverterManager* manager = rs->MapRules()->GetConverterManager();
    // Checked first, because two null pointers would also satisfy the comparison that follows.
    ASSERT_NE(manager->FindOnDemandConverter(dtFixedBinary, dtString), nullptr);
    EXPECT_EQ(bin->OnDemandConverter, manager->FindOnDemandConverter(dtFixedBinary, dtString));
    EXPECT_EQ(bin->MapRule, rule);
    // Once mapped, the field reports the type of the rule and no longer that of the column.
    EXPECT_EQ(bin->GetDataType(), dtString);
    EXPECT_EQ(static_cast<TQvFieldDesc*>(rs->F(1))->MapRule, nullptr);
    // No rule, no fetch converter; an encrypted column never gets one.
    EXPECT_EQ(rs->FindFieldFetchConverter("Other", 999, -1, -1), nullptr);
    TTestEncryptor encryptor;
    rs->SetEncryptor(&encryptor);
    rs->SetProp(propEncryptedFields, Variant("Bin"));
    EXPECT_EQ(rs->FindFieldFetchConverter("Bin", 0, -1, -1), nullptr);
    // The encryptor is destroyed before rs and has to be detached first. In the encryption tests
    // below it is declared ahead of the record set and needs no such step.
    rs->SetEncryptor(nullptr);
}

std::u16string Wide(const std::string& s) {
    // Widens character by character, which is right for ASCII such as the hexadecimal digits used
    // here.
    return std::u16string(s.begin(), s.end());
}

TEST(QvRecordSetEncryption, ListedFieldsAreDecryptedOnFetch) {
    TTestEncryptor encryptor;
    auto rs = MakeSet(0, 10);
    rs->Columns = {{"ID", dtInt32}, {"S", dtString, 200}, {"W", dtWideString, 200}, {"B", dtVarBinary, 200}};
    // Gives the column B a different actual name, so the list below can name it by that instead of
    // by "B".
    rs->Describe = [](TQvFieldDesc* f) {
        if (f->Name() == "B")
            f->SetActualName("bin_col");
    };
    const std::string sealedHex = TTestEncryptor::Hex(encryptor.Seal("secret"));
    // A UTF-16 column's plaintext is the text's UTF-16 bytes.
    const std::string sealedWideHex =
        TTestEncryptor::Hex(encryptor.Seal(std::string("s\0e\0c\0r\0e\0t\0", 12)));
    // The binary column takes the encrypted bytes directly, where the two text columns hold them
    // as hexadecimal digits.
    const std::vector<uint8_t> sealed = encryptor.Seal("bytes");
    rs->Cmd()->Rows = {
        {Variant(int32_t(1)), Variant(sealedHex), Variant(Wide(sealedWideHex)), Variant::FromBytes(sealed)},
        {Variant(int32_t(2)), Variant("plain"), Variant(u""), Variant::Null()},
    };
    rs->SetEncryptor(&encryptor);
    // The list mixes both separators, a blank, a quoted name, different case and an actual name.
    // All three fields must still be found.
    rs->SetProp(propEncryptedFields, Variant("s; \"W\",BIN_COL"));
    rs->Open();
    EXPECT_TRUE(rs->IsEncryptedField("w"));
    EXPECT_FALSE(rs->IsEncryptedField("ID"));
    // One bit per encrypted field, so three fields fit into one byte of the record.
    EXPECT_EQ(rs->GetDecryptedBitsSize(), 1);
    void* first = rs->GetRecordPtr(rs->FirstItem());
    void* second = rs->GetRecordPtr(rs->LastItem());
    Variant v;
    rs->GetFieldAsVariant(rs->F(1), first, v);
    EXPECT_EQ(v.AsString(), "secret");
    rs->GetFieldAsVariant(rs->F(2), first, v);
    EXPECT_EQ(v.AsString(), "secret");
    rs->GetFieldAsVariant(rs->F(3), first, v);
    EXPECT_EQ(VarArrayToBytes(v), std::vector<uint8_t>({'b', 'y', 't', 'e', 's'}));
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(rs->GetFieldDecrypted(rs->F(i), first)) << i;
    // Not encrypted, empty or NULL: left as fetched, bit clear.
    rs->GetFieldAsVariant(rs->F(1), second, v);
    EXPECT_EQ(v.AsString(), "plain");
    for (int i = 1; i <= 3; ++i)
        EXPECT_FALSE(rs->GetFieldDecrypted(rs->F(i), second)) << i;
    // Three calls for the first row and one for "plain", which is tried and found not encrypted.
    // The empty text and the NULL never reach the encryptor.
    EXPECT_EQ(encryptor.Calls, 4);
    // A value the application writes counts as plain.
    rs->PutFieldAsVariant(rs->F(3), second, Variant::FromBytes(std::vector<uint8_t>{1}));
    // The bit was clear after the fetch, so it is the write that sets it.
    EXPECT_TRUE(rs->GetFieldDecrypted(rs->F(3), second));
}

TEST(QvRecordSetEncryption, DamagedValuesFailTheFetch) {
    TTestEncryptor encryptor;
    auto rs = MakeSet(0, 10);
    rs->Columns = {{"ID", dtInt32}, {"Name", dtString, 200}};
    // Cut inside a block, and one whole block short so that the stored length no
    // longer fits.
    const std::string good = TTestEncryptor::Hex(encryptor.Seal("a value long enough"));
    // Two hexadecimal digits make a byte. The first row loses its last 8 digits, 4 bytes; the
    // second loses 16 digits, 8 bytes, from the middle and keeps its last 40.
    rs->Cmd()->Rows = {
        {Variant(int32_t(1)), Variant(good.substr(0, good.size() - 8))},
        {Variant(int32_t(2)), Variant(good.substr(0, good.size() - 56) + good.substr(good.size() - 40))}};
    rs->SetEncryptor(&encryptor);
    rs->SetProp(propEncryptedFields, Variant("Name"));
    EXPECT_EQ(ErrorOf([&] { rs->Open(); }), "Invalid encrypted data size");
    // The first damaged row stops the fetch, so it has to go before the second one can be reached.
    rs->Cmd()->Rows.erase(rs->Cmd()->Rows.begin());
    EXPECT_EQ(ErrorOf([&] { rs->Open(); }), "Encrypted data is corrupt");
    EXPECT_FALSE(rs->Active());
}

TEST(QvRecordSetEncryption, AFieldThatCannotBeEncryptedIsNamedByItsDatabaseType) {
    TTestEncryptor encryptor;
    // The type registry may be absent. The expected message then carries the number 9, which is
    // dtInt32, in place of the registered name.
    if (DBTypeInfos() != nullptr)
        DBTypeInfos()->Add(399, "testint", false, false);
    auto rs = MakeSet(1, 10);
    // Gives the integer column the database type registered above, so the message can name it.
    rs->Describe = [](TQvFieldDesc* f) { f->DBType = 399; };
    rs->SetEncryptor(&encryptor);
    rs->SetProp(propEncryptedFields, Variant("ID"));
    const std::string name = DBTypeInfos() != nullptr ? "testint" : "9";
    EXPECT_EQ(ErrorOf([&] { rs->Open(); }), "Data type can't be encrypted: " + name);
}

TEST(QvRecordSetEncryption, BitAreasTakeOneByteForEightFields) {
    TTestEncryptor encryptor;
    auto rs = MakeSet(0, 10);
    rs->Columns.clear();
    std::string names;
    // 17 fields need 17 bits: two full bytes and one more bit, which makes 3 bytes.
    for (int i = 0; i < 17; ++i) {
        rs->Columns.push_back({"F" + std::to_string(i), dtString, 3});
        names += "F" + std::to_string(i) + ";";
    }
    rs->SetEncryptor(&encryptor);
    rs->SetProp(propEncryptedFields, Variant(names));
    rs->Open();
    EXPECT_EQ(rs->GetDecryptedBitsSize(), 3);
    // Field 8 is the ninth, the first that no longer fits into byte 0.
    EXPECT_EQ(static_cast<TQvFieldDesc*>(rs->F(8))->EncryptionBit, 0x101);
    // The record size stays even although the bit area adds an odd 3 bytes.
    EXPECT_EQ(rs->RecordSize() % 2, 0);

    auto tracked = MakeSet(0, 10);
    tracked->Columns.clear();
    for (int i = 0; i < 9; ++i)
        tracked->Columns.push_back({"C" + std::to_string(i), dtInt32});
    tracked->SetProp(propTrackChangedFields, Variant(true));
    tracked->Cmd()->Rows = {std::vector<Variant>(9, Variant(int32_t(1)))};
    tracked->Open();
    EXPECT_EQ(tracked->GetChangedBitsSize(), 2);
    // Change tracking and decryption have separate areas: nine tracked fields take 2 bytes, and
    // without encrypted fields the other area takes none.
    EXPECT_EQ(tracked->GetDecryptedBitsSize(), 0);
    EXPECT_EQ(tracked->RecordSize() % 2, 0);
    testutil::TRecBuf rec(*tracked, false);
    EXPECT_FALSE(tracked->GetChanged(tracked->F(8), rec));
    // Field 8 is the first bit of the second byte and field 7 the last of the first, so a wrong
    // byte or mask would show up in the neighbour.
    tracked->PutFieldAsVariant(tracked->F(8), rec, Variant(int32_t(5)));
    EXPECT_TRUE(tracked->GetChanged(tracked->F(8), rec));
    EXPECT_FALSE(tracked->GetChanged(tracked->F(7), rec));
}

// ---- the connection's internal record set -------------------------------------------

// The rows of the query the slot test opens.
std::vector<std::vector<Variant>> GRowsForSelect = {{Variant(int32_t(1)), Variant("a")}};

// Supplies the classes a connection needs to build its internal record set: the row command, a
// plain transaction and the test record set.
class TSlotConnection : public TQvConnection {
public:
    TCommandClass GetCommandClass() override { return TQvCommand::ClassOf<TRowCommand>(); }
    TTransactionClass GetTransactionClass() override { return &TQvTransaction::New<TQvTransaction>; }
    TQvRecordSetFactory GetRecordSetClass() override {
        return [] {
            std::unique_ptr<TQvRecordSet> rs = TData::Create<TTestRecordSet>();
            // Set in the factory, because a new record set has no valid block size and would
            // refuse to open.
            rs->SetProp(propFetchRows, Variant(int32_t(10)));
            return rs;
        };
    }
};

TEST(QvRecordSetSlot, OpenSQLHandsOutTheRowsOrNil) {
    auto connection = TQvConnection::Create<TSlotConnection>();
    std::unique_ptr<TQvRecordSet> rs = connection->GetInternalRecordSet();
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->GetConnection(), connection.get());
    // The internal set is given its own options: it fetches all rows and keeps long values out of
    // line, while a set made directly has InlineLongValues on.
    EXPECT_TRUE(rs->FetchAllRows());
    EXPECT_FALSE(rs->InlineLongValues());
    // The plain pointer is kept only to recognise the same object later; the connection owns it
    // after the release.
    TQvRecordSet* cached = rs.get();
    // Takes the pointer by reference and leaves it null, so the caller cannot go on using a set
    // that is back in the cache.
    connection->ReleaseInternalRecordSet(rs);
    EXPECT_EQ(rs, nullptr);

    // No rows: nil, and the record set goes back to the cache.
    EXPECT_EQ(connection->OpenSQL("DELETE FROM t"), nullptr);
    std::unique_ptr<TQvRecordSet> again = connection->GetInternalRecordSet();
    EXPECT_EQ(again.get(), cached);
    // The rows are given to the cached object itself, since OpenSQL below takes that one and not a
    // new set.
    static_cast<TTestRecordSet*>(again.get())->Cmd()->Rows = GRowsForSelect;
    connection->ReleaseInternalRecordSet(again);
    std::unique_ptr<TQvRecordSet> rows = connection->OpenSQL("SELECT 1");
    ASSERT_NE(rows, nullptr);
    EXPECT_TRUE(rows->Active());
    EXPECT_EQ(rows->GetRecordCount(), 1);
    EXPECT_EQ(rows->GetCommand()->SQL(), "SELECT 1");
}

// ---- SQLite replay ------------------------------------------------------------------

// A value as the oracle writes it: a tag, then the text. N null, I integer, F float
// in C99 hexadecimal form, T text, B hexadecimal bytes.
Variant DecodeValue(const std::string& s) {
    // Every record needs at least its tag; substr throws std::out_of_range on an empty string.
    const std::string body = s.substr(1);
    switch (s[0]) {
    case 'I':
        return Variant(int64_t(std::strtoll(body.c_str(), nullptr, 10)));
    case 'F':
        // strtod also reads the hexadecimal form, which carries the exact bits, so no rounding
        // separates the two sides.
        return Variant(std::strtod(body.c_str(), nullptr));
    case 'T':
        return Variant(body);
    case 'B': {
        std::vector<uint8_t> bytes;
        // Takes digits in pairs: "0aff" gives the bytes 0x0a and 0xff. A single digit left at the
        // end is ignored.
        for (size_t i = 0; i + 1 < body.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(body.substr(i, 2), nullptr, 16)));
        return Variant::FromBytes(bytes);
    }
    default:
        // Covers the tag N and also any tag that is not known.
        return Variant::Null();
    }
}

// The reverse of DecodeValue, except that the column's type picks the tag, not the Variant's own.
// Null is handled first, as it has no value for the branches below to read.
std::string EncodeValue(const Variant& v, uint16_t dataType) {
    if (v.IsNull())
        return "N";
    char buf[64];
    switch (dataType) {
    case dtInt64:
        return "I" + std::to_string(v.AsInt64());
    case dtDouble:
        std::snprintf(buf, sizeof buf, "%a", v.AsDouble());
        return std::string("F") + buf;
    case dtBlob: {
        std::string out = "B";
        for (uint8_t b : VarArrayToBytes(v)) {
            // The fixed width keeps the leading zero; without it 0x0a would become one digit and
            // shift the pairs after it.
            std::snprintf(buf, sizeof buf, "%02x", b);
            out += buf;
        }
        return out;
    }
    default:
        return "T" + v.AsString();
    }
}

TEST(RecordSetOracle, ReplaysRowsFromFile) {
    const char* in = std::getenv("TESSALY_RECORDSET_ROWS");
    const char* out = std::getenv("TESSALY_RECORDSET_OUT");
    const char* mode = std::getenv("TESSALY_RECORDSET_FETCH");
    // All three variables are needed, the fetch mode included.
    if (in == nullptr || out == nullptr || mode == nullptr)
        GTEST_SKIP() << "run by tests/python/test_recordset_sqlite.py";
    const std::vector<std::string> records = testutil::ReadNulRecords(in);
    auto rs = TData::Create<TTestRecordSet>();
    rs->Columns = {{"ID", dtInt64}, {"R", dtDouble}, {"Name", dtString, 100}, {"Data", dtBlob}};
    const size_t width = rs->Columns.size();
    // The records form one flat list, four per row in column order. A remainder means a broken
    // input, and the loop below would read past its end.
    ASSERT_EQ(records.size() % width, 0u);
    for (size_t r = 0; r < records.size(); r += width) {
        std::vector<Variant> row;
        for (size_t c = 0; c < width; ++c)
            row.push_back(DecodeValue(records[r + c]));
        rs->Cmd()->Rows.push_back(std::move(row));
    }
    // Fetching all rows still works block by block, so a valid block size is set here as well.
    if (std::string(mode) == "all") {
        rs->SetProp(propFetchRows, Variant(int32_t(25)));
        rs->SetProp(propFetchAll, Variant(true));
    } else {
        // A mode that is not a number becomes 0, which SetProp refuses as a block size.
        rs->SetProp(propFetchRows, Variant(int32_t(std::atoi(mode))));
    }
    rs->Open();
    std::ofstream output(out, std::ios::binary);
    int64_t rows = 0;
    rs->SetToBegin();
    // In block mode this loop also brings in the later blocks, so the output covers all rows and
    // not just those loaded by Open.
    for (rs->GetNextRecord(nullptr); !rs->GetEof(); rs->GetNextRecord(nullptr)) {
        void* rec = rs->GetRecordPtr(rs->GetCurrentItem());
        for (size_t c = 0; c < width; ++c) {
            Variant v;
            rs->GetFieldAsVariant(rs->F(static_cast<int>(c)), rec, v);
            // The declared column type decides the tag, and each value ends with a NUL as in the
            // input, so the reader can split both files the same way.
            output << EncodeValue(v, rs->Columns[c].DataType) << '\0';
        }
        ++rows;
    }
    // The rows seen by the reader and the count kept by the record set both have to agree with the
    // input, whichever fetch mode was used.
    EXPECT_EQ(rows, static_cast<int64_t>(records.size() / width));
    EXPECT_EQ(rs->GetRecordCount(), rows);
}

} // namespace
} // namespace tessaly
