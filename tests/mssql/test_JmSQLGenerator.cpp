// The SQL generator: statement layouts, parameter names and positions, the key
// condition, refresh and count statements, and the staged-fetch statements.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SQLGeneratorTestUtil.h"
#include "dataset/MemDataBlocks.h"

namespace tessaly {
namespace {

using testutil::ErrorOf;
using testutil::NamesOf;
using testutil::ServiceOf;
using testutil::TGenRecordSet;
using testutil::TGenService;
using testutil::TMemColumn;
using testutil::TRowBuf;

// A field's place in this list fixes its place in every generated column list and its alias in a
// refresh: OrderID is 0 and reads back as _0, Name is 3 and reads back as _3. Adding or reordering
// a column changes the expected texts of most tests below.
const std::vector<TMemColumn> OrderColumns = {
    {"OrderID", dtInt32}, {"ShipDate", dtInt32}, {"Qty", dtInt32}, {"Name", dtString, 20}};

// Holds all that one generation needs. The record set is declared first and so destroyed last,
// which the row buffers rely on: their destructors call back into it to free BLOBs. The generator
// and its service hold plain pointers to these objects and own none of them.
struct TFixture {
    std::unique_ptr<TGenRecordSet> RS = TData::Create<TGenRecordSet>();
    // The generator gets a factory and makes its own service from it. As the factory builds a
    // TGenService, the static_cast in ServiceOf is valid.
    std::unique_ptr<TJmSQLGenerator> Gen =
        std::make_unique<TJmSQLGenerator>(&TSQLGeneratorService::New<TGenService>);
    std::unique_ptr<TRowBuf> Old;
    std::unique_ptr<TRowBuf> New;
    TJmParamsInfo Params;

    TFixture(std::vector<TMemColumn> columns, const std::string& table, const std::string& keys,
             bool trackAssigned = false) {
        RS->SetProp(propTrackChangedFields, Variant(trackAssigned));
        RS->Start(std::move(columns), table, keys);
        // The buffers come after Start, because the record set only has its fields once Start has
        // opened it.
        Old = std::make_unique<TRowBuf>(*RS);
        New = std::make_unique<TRowBuf>(*RS);
        Gen->SetRecordSet(RS.get());
        // The service hands out these raw pointers, so a later change through PutOld or PutNew is
        // seen by the next Sql call without setting them again.
        ServiceOf(*Gen).OldBuf = Old->Get();
        ServiceOf(*Gen).NewBuf = New->Get();
    }
    // The same value into both rows.
    void Put(const std::string& field, const Variant& value) {
        // After this the two rows agree on the field, so a test that wants a difference calls
        // PutNew or PutOld afterwards.
        PutOld(field, value);
        PutNew(field, value);
    }
    void PutOld(const std::string& field, const Variant& value) { PutInto(Old->Get(), field, value); }
    void PutNew(const std::string& field, const Variant& value) { PutInto(New->Get(), field, value); }
    // Params is refilled by each statement, so names and positions read from it belong to the
    // latest call only. The default index of -1 gives plain parameter names; 0 and above put
    // "P_<index>_" in front.
    std::string Sql(_TStatementType type, bool modifiedOnly = false, int32_t index = -1) {
        return Gen->GenerateSQL(Params, type, modifiedOnly, index);
    }

private:
    void PutInto(void* buf, const std::string& field, const Variant& value) {
        // An empty Variant counts as NULL too, which is why the tests write Variant() to store
        // one.
        if (testutil::IsNullValue(value))
            RS->SetNull(RS->F(field), buf, true);
        else
            RS->PutFieldAsVariant(RS->F(field), buf, value);
    }
};

// ShipDate is NULL on purpose and part of the default key: the key condition must then say
// "ShipDate IS NULL", which takes no parameter. The key names are separated by semicolons.
std::unique_ptr<TFixture> Orders(const std::string& keys = "OrderID;ShipDate", bool trackAssigned = false) {
    auto f = std::make_unique<TFixture>(OrderColumns, "Orders", keys, trackAssigned);
    f->Put("OrderID", Variant(int32_t(7)));
    f->Put("ShipDate", Variant());
    f->Put("Qty", Variant(int32_t(2)));
    f->Put("Name", Variant("pen"));
    return f;
}

TEST(JmSQLGenerator, DataModificationStatements) {
    auto f = Orders();
    // Names lists the parameters in the order of their markers in Sql, not in key or column order.
    struct Case {
        _TStatementType Type;
        const char* Sql;
        std::vector<std::string> Names;
    };
    // The UPDATE has six mentions of key and data fields but five parameters. A NULL ShipDate
    // still takes a marker in SET, where a value is assigned, but none in WHERE, where it becomes
    // IS NULL. A lock statement yields an empty text and no parameters.
    const Case cases[] = {
        {_stInsert,
         "INSERT INTO Orders\n  (OrderID, ShipDate, Qty, Name)\nVALUES\n  (?, ?, ?, ?)",
         {"OrderID", "ShipDate", "Qty", "Name"}},
        {_stUpdate,
         "UPDATE Orders\nSET\n  OrderID = ?, ShipDate = ?, Qty = ?, Name = ?\nWHERE\n  OrderID = ? AND "
         "ShipDate IS NULL",
         {"OrderID", "ShipDate", "Qty", "Name", "Old_OrderID"}},
        {_stDelete, "DELETE FROM Orders\nWHERE\n  OrderID = ? AND ShipDate IS NULL", {"Old_OrderID"}},
        {_stLock, "", {}},
    };
    for (const Case& c : cases) {
        // The statement has to be generated before the names and markers are checked, because this
        // call is what fills Params.
        const std::string sql = f->Sql(c.Type);
        EXPECT_EQ(sql, c.Sql);
        EXPECT_EQ(NamesOf(f->Params), c.Names) << c.Sql;
        testutil::ExpectMarkersAt(*f->Gen, f->Params, sql);
        if (!sql.empty())
            testutil::RecordOracle("prepare", {sql, std::to_string(f->Params.Count())});
    }
    // The key parameter carries the old value; the first marker of a part is at 1.
    f->Sql(_stDelete);
    // Positions count from 1 within the text part that holds the marker. In "OrderID = ?" the
    // marker is character 11. The 27 characters before the condition, "DELETE FROM Orders", a line
    // break, "WHERE", a line break and two spaces, are what GetParamOffset adds, so in the whole
    // text it is character 38.
    const TJmParamInfo& key = *f->Params.GetItem(0);
    EXPECT_TRUE(key.Old);
    EXPECT_EQ(key.ParamType, pdInput);
    EXPECT_EQ(key.TextBuilder, &f->Gen->ConditionSB());
    EXPECT_EQ(key.StartPosition, 11);
    EXPECT_EQ(f->Sql(_stInsert, false, 0).substr(0, 6), "INSERT");
    EXPECT_EQ(f->Params.GetItem(0)->StartPosition, 1);
}

TEST(JmSQLGenerator, ParameterNamesCarryTheRunIndexAndTheOldPrefix) {
    auto f = Orders("OrderID");
    f->Sql(_stUpdate, false, 3);
    // The index prefix goes outside the Old_ prefix: P_3_Old_OrderID, not Old_P_3_OrderID. The key
    // and the SET value of OrderID thus keep distinct names within one run.
    EXPECT_EQ(NamesOf(f->Params), (std::vector<std::string>{"P_3_OrderID", "P_3_ShipDate", "P_3_Qty",
                                                            "P_3_Name", "P_3_Old_OrderID"}));
    // Index 0 is a real run index and gets its prefix; only the negative default leaves it out.
    f->Sql(_stDelete, false, 0);
    EXPECT_EQ(NamesOf(f->Params), (std::vector<std::string>{"P_0_Old_OrderID"}));
}

TEST(JmSQLGenerator, ModifiedFieldsOnly) {
    auto f = Orders("OrderID", true);
    // Orders has just written every field, so the marks are cleared to start from a row that
    // counts as unchanged. Old and new values are equal at this point as well.
    f->RS->ClearChangedBits(f->New->Get());
    // Nothing changed: no UPDATE at all, and nothing recorded.
    EXPECT_EQ(f->Sql(_stUpdate, true), "");
    EXPECT_EQ(f->Params.Count(), 0);
    f->PutNew("Qty", Variant(int32_t(5)));
    f->PutNew("Name", Variant());
    // Qty went from 2 to 5 and Name from "pen" to NULL, so both are set, the NULL through a
    // parameter. OrderID did not change and appears in the key condition alone.
    EXPECT_EQ(f->Sql(_stUpdate, true), "UPDATE Orders\nSET\n  Qty = ?, Name = ?\nWHERE\n  OrderID = ?");
    // An INSERT leaves out NULL columns unless the caller assigned the NULL.
    EXPECT_EQ(f->Sql(_stInsert, true), "INSERT INTO Orders\n  (OrderID, Qty)\nVALUES\n  (?, ?)");
    // Marking Name is the only difference from the statement before, and it brings the column back
    // with its NULL.
    f->RS->SetChanged(f->RS->F("Name"), f->New->Get(), true);
    EXPECT_EQ(f->Sql(_stInsert, true), "INSERT INTO Orders\n  (OrderID, Qty, Name)\nVALUES\n  (?, ?, ?)");
}

TEST(JmSQLGenerator, NamesNeedingQuotesAreBracketed) {
    TFixture f({{"my id", dtInt32}, {"v", dtInt32}}, "my table", "my id");
    f.Put("my id", Variant(int32_t(1)));
    f.Put("v", Variant(int32_t(1)));
    const std::string sql = f.Sql(_stUpdate);
    EXPECT_EQ(sql, "UPDATE [my table]\nSET\n  [my id] = ?, v = ?\nWHERE\n  [my id] = ?");
    // Parameter names are quoted by the same rule as columns, and the prefix goes inside the
    // brackets: [Old_my id], not Old_[my id].
    EXPECT_EQ(NamesOf(f.Params), (std::vector<std::string>{"[my id]", "v", "[Old_my id]"}));
    testutil::RecordOracle("prepare", {sql, "3"});
    // Quote-all quotes every identifier the generator writes.
    f.RS->GetCommand()->SetProp(21, Variant(true));
    TFixture g({{"a", dtInt32}}, "t", "a");
    // The option belongs to a command, so this fixture needs it set on its own. Neither "t" nor
    // "a" would be bracketed without it.
    g.RS->GetCommand()->SetProp(21, Variant(true));
    g.Put("a", Variant(int32_t(1)));
    EXPECT_EQ(g.Sql(_stDelete), "DELETE FROM [t]\nWHERE\n  [a] = ?");
    EXPECT_EQ(NamesOf(g.Params), (std::vector<std::string>{"[Old_a]"}));
}

TEST(JmSQLGenerator, KeyConditionWithoutKeyFields) {
    // The identity field stands in for the key, else every non-BLOB column.
    TFixture f({{"ID", dtInt32}, {"Note", dtBlob}, {"V", dtInt32}}, "T", "");
    f.Put("ID", Variant(int32_t(1)));
    f.Put("V", Variant(int32_t(2)));
    // With no key named, ID and V together identify the row. Note is a BLOB column and stays out
    // of the comparison.
    EXPECT_EQ(f.Sql(_stDelete), "DELETE FROM T\nWHERE\n  ID = ? AND V = ?");
    static_cast<TQvFieldDesc*>(f.RS->F("ID"))->SetIsAutoIncrement(true);
    // Setting the flag alone is not enough: the updating table's identity field is worked out
    // again here, and the condition then narrows from two columns to ID.
    f.RS->Redescribe();
    EXPECT_EQ(f.Sql(_stDelete), "DELETE FROM T\nWHERE\n  ID = ?");

    // Both columns are of BLOB kinds, so nothing is left to compare. The generator raises instead
    // of writing a DELETE without a condition.
    TFixture blobs({{"Note", dtBlob}, {"Memo", dtMemo}}, "T", "");
    EXPECT_EQ(ErrorOf([&] { blobs.Sql(_stDelete); }), "Key fields not found");
}

TEST(JmSQLGenerator, RefusedStatementsAndMissingTables) {
    auto f = Orders();
    // The last value lies outside the named statement types and must be refused like the others.
    for (_TStatementType type : {_stQuery, _stCustom, _stBatchUpdate, static_cast<_TStatementType>(42)}) {
        // A valid DELETE first leaves parameters and text behind, so the checks below show that a
        // refused type clears both and does not merely find them empty.
        f->Sql(_stDelete);
        EXPECT_EQ(ErrorOf([&] { f->Sql(type); }), "Bad statement type");
        EXPECT_EQ(f->Params.Count(), 0);
        EXPECT_EQ(f->Gen->AssembleSQL(), "");
    }
    f->RS->GetUpdatingTableInfo()->SetTableName("");
    EXPECT_EQ(ErrorOf([&] { f->Sql(_stDelete); }), "TableInfo name must be provided");

    // Without an updating table there is nothing to write; the record is left alone.
    TFixture none(OrderColumns, "Orders", "OrderID");
    none.RS->TablesInfo()->Clear();
    none.RS->SetProp(propUpdatingTable, Variant(""));
    ASSERT_EQ(none.RS->UpdatingTableIndex(), -1);
    // The marker entry shows that the generator returns before it clears Params. This differs from
    // a refused type above, which empties the list.
    none.Params.AddInfo()->ParamName = "kept";
    EXPECT_EQ(none.Sql(_stInsert), "");
    EXPECT_EQ(NamesOf(none.Params), (std::vector<std::string>{"kept"}));
}

TEST(JmSQLGenerator, ParamOffsetRefusesPartsWithoutMarkers) {
    auto f = Orders();
    f->Sql(_stDelete);
    TJmParamInfo* item = f->Params.GetItem(0);
    // The part a marker lies in is known only by this pointer. The header never carries markers,
    // so no offset exists for it and the generator raises.
    item->TextBuilder = &f->Gen->HeaderSB();
    EXPECT_EQ(ErrorOf([&] { f->Gen->GetParamOffset(*item); }),
              "Internal error in TJmSQLGenerator.GetParamOffset.\r\nInvalid ParamInfo.SB: Unknown");
}

TEST(JmSQLGenerator, RefreshStatements) {
    auto f = Orders("OrderID");
    // The row is read back by its new key value; columns are named by position.
    f->PutNew("OrderID", Variant(int32_t(8)));
    std::string sql = f->Sql(_stRefresh);
    EXPECT_EQ(
        sql, "SELECT OrderID AS _0, ShipDate AS _1, Qty AS _2, Name AS _3 FROM Orders\nWHERE\n  OrderID = ?");
    EXPECT_EQ(NamesOf(f->Params), (std::vector<std::string>{"OrderID"}));
    EXPECT_FALSE(f->Params.GetItem(0)->Old);
    testutil::ExpectMarkersAt(*f->Gen, f->Params, sql);
    testutil::RecordOracle("prepare", {sql, "1"});
    // The service reports this one name as taken, and the generator moves on to P_1_OrderID, which
    // the service does not refuse.
    ServiceOf(*f->Gen).NameInUse = "OrderID";
    f->Sql(_stRefresh);
    EXPECT_EQ(NamesOf(f->Params), (std::vector<std::string>{"P_1_OrderID"}));

    // The quick refresh and the deleted-row check work on the command's query.
    ServiceOf(*f->Gen).UserSQL = "SELECT * FROM Orders WHERE Qty > 1 ORDER BY Name";
    // The query's own condition is put in parentheses before the key is added, so that an OR in it
    // could not let other rows through. Here the key parameter is named after the old row, unlike
    // in the full refresh.
    sql = f->Sql(_stRefreshQuick);
    EXPECT_EQ(sql, "SELECT * FROM Orders WHERE (Qty > 1) AND OrderID = ?  ORDER BY Name");
    EXPECT_EQ(NamesOf(f->Params), (std::vector<std::string>{"Old_OrderID"}));
    testutil::RecordOracle("prepare", {sql, "1"});
    // Only the key column is selected, and the query's ORDER BY Name gives way to the key order.
    // The row's own key is not tested, so there are no parameters.
    sql = f->Sql(_stRefreshCheckDeleted);
    EXPECT_EQ(sql, "SELECT OrderID FROM Orders WHERE Qty > 1 ORDER BY OrderID");
    testutil::RecordOracle("prepare", {sql, "0"});
    ServiceOf(*f->Gen).UserSQL = "SELECT * FROM Orders";
    EXPECT_EQ(f->Sql(_stRefreshCheckDeleted), "SELECT OrderID FROM Orders ORDER BY OrderID");

    // Refresh by the query: the application's query restricted to the row.
    f->RS->SetProp(propRefreshWithSQL, Variant(true));
    ServiceOf(*f->Gen).NameInUse.clear();
    // The service's text is still the plain query set above, without a WHERE, so the generator
    // adds one instead of extending a condition.
    sql = f->Sql(_stRefresh);
    EXPECT_EQ(sql, "SELECT * FROM Orders\nWHERE \n  OrderID = ? ");
    testutil::RecordOracle("prepare", {sql, "1"});
}

TEST(JmSQLGenerator, SingleStatements) {
    auto f = Orders();
    // The table name is quoted where it needs it, and blanks and tabs around the order list are
    // trimmed.
    EXPECT_EQ(f->Gen->GenerateTableSQL("my table", " Name DESC\t"),
              "SELECT * FROM [my table]\nORDER BY Name DESC\n");
    // An order list of white space alone counts as none, so no ORDER BY is written.
    EXPECT_EQ(f->Gen->GenerateTableSQL("t", " \r\n\t"), "SELECT * FROM t\n");
    EXPECT_EQ(f->Gen->GenerateSelectValues("1, 2"), "SELECT 1, 2");
    // A dotted name is quoted part by part: dbo stays as it is and only the second part gets
    // brackets.
    EXPECT_EQ(f->Gen->GenerateEmptyTableSQL("dbo.my table"), "DELETE FROM dbo.[my table]");
    ServiceOf(*f->Gen).UserSQL = "SELECT * FROM T";
    EXPECT_EQ(f->Gen->GenerateRecCountSQL(true), "SELECT COUNT(*) FROM (SELECT * FROM T)");
    ServiceOf(*f->Gen).UserSQL = "SELECT * FROM T;\n";
    EXPECT_EQ(f->Gen->GenerateRecCountSQL(true), "SELECT COUNT(*) FROM (SELECT * FROM T;\n)");
    // GetFinalSQL falls back to UserSQL when FinalSQL is empty, so clearing this one leaves the
    // generator with no query text from either.
    ServiceOf(*f->Gen).UserSQL.clear();
    EXPECT_EQ(ErrorOf([&] { f->Gen->GenerateRecCountSQL(true); }), "No SQL statement provided");
}

TEST(JmSQLGenerator, FieldAliasesDecode) {
    auto f = Orders();
    EXPECT_EQ(f->Gen->IndexToFieldAlias("3"), "_3");
    // An alias is an underscore followed by digits to the end; anything else gives -1, including a
    // sign or a trailing letter. The largest 32-bit value, 2147483647, is still accepted, and one
    // more gives -1 instead of wrapping round.
    const std::pair<const char*, int32_t> cases[] = {
        {"_0", 0},          {"_17", 17}, {"_x", -1},  {"_", -1},   {"", -1},
        {"7", -1},          {"_1x", -1}, {"_-1", -1}, {"x_1", -1}, {"_2147483647", 2147483647},
        {"_2147483648", -1}};
    for (const auto& [alias, index] : cases)
        EXPECT_EQ(f->Gen->DecodeFieldIndex(alias), index) << alias;
}

TEST(JmSQLGenerator, CloneIsANewGeneratorOfTheSameClassOnTheSameRecordSet) {
    auto f = Orders();
    // The clone points at the record set that f owns. As f is declared first it is destroyed last,
    // so the pointer stays valid.
    std::unique_ptr<TSQLGenerator> clone = f->Gen->CloneGenerator();
    auto* jm = dynamic_cast<TJmSQLGenerator*>(clone.get());
    ASSERT_NE(jm, nullptr);
    EXPECT_EQ(jm->RecordSet(), f->RS.get());
    EXPECT_EQ(jm->Command(), f->RS->GetCommand());
    // Each generator has a service of its own, so buffers or texts set later on one do not reach
    // the other.
    EXPECT_NE(jm->Service(), f->Gen->Service());
    EXPECT_NE(dynamic_cast<TGenService*>(jm->Service()), nullptr);
}

// ---- staged fetch ---------------------------------------------------------------------------

// Rows linked as the record set's storage links them.
class TRowChain {
public:
    explicit TRowChain(TGenRecordSet& rs) : FRS(rs) {}
    ~TRowChain() {
        for (void* p : FItems)
            std::free(p);
    }
    // Copying is ruled out because two copies would free the same items.
    TRowChain(const TRowChain&) = delete;
    TRowChain& operator=(const TRowChain&) = delete;
    // The two lists run in parallel: fields needs at least as many names as there are values.
    // Columns not named stay as InitRecord left them.
    void Add(const std::vector<Variant>& values, const std::vector<std::string>& fields) {
        // One block holds the item header with the record behind it. The zeroed memory leaves Next
        // null, so the newest item ends the chain.
        void* item = std::calloc(1, sizeof(TItemHeader) + static_cast<size_t>(FRS.RecordSize()));
        void* rec = TBlockManager::GetRecordPtr(static_cast<PItemHeader>(item));
        FRS.InitRecord(rec);
        for (size_t i = 0; i < values.size(); ++i) {
            if (testutil::IsNullValue(values[i]))
                FRS.SetNull(FRS.F(fields[i]), rec, true);
            else
                FRS.PutFieldAsVariant(FRS.F(fields[i]), rec, values[i]);
        }
        // The former last item is linked to the new one. The generator follows these links from
        // First, so the order of Add calls is the order of the keys.
        if (!FItems.empty())
            static_cast<PItemHeader>(FItems.back())->Next = static_cast<PItemHeader>(item);
        FItems.push_back(item);
    }
    const void* First() const { return FItems.empty() ? nullptr : FItems.front(); }

private:
    TGenRecordSet& FRS;
    std::vector<void*> FItems;
};

TEST(JmSQLGeneratorSmartFetch, LayoutAndKeyStages) {
    auto f = Orders("OrderID");
    // The staged-fetch statements are built from the command's own text, not from the service's
    // UserSQL used by the refresh tests.
    f->RS->GetCommand()->SetSQL("SELECT DISTINCT o.Qty, Name FROM Orders o WHERE Qty > 1 ORDER BY Name");
    // The false condition keeps the column list but lets no row through, so the statement serves
    // to describe the result.
    EXPECT_EQ(f->Gen->GenerateSmartFetchMetaInfoSQL(),
              "SELECT DISTINCT o.Qty, Name FROM Orders o WHERE (Qty > 1) AND 1=0  ORDER BY Name");
    // The whole select list is replaced, DISTINCT included, by the fields passed in. Everything
    // from FROM on is kept.
    const std::string keys = f->Gen->GenerateSmartFetchKeyOnlySQL({f->RS->F("OrderID"), f->RS->F("Qty")});
    EXPECT_EQ(keys, "SELECT OrderID, Qty FROM Orders o WHERE Qty > 1 ORDER BY Name");
    testutil::RecordOracle("prepare", {keys, "0"});

    f->RS->GetCommand()->SetSQL("WITH c AS (SELECT * FROM Orders) SELECT Qty FROM c");
    // An empty field list means the key fields. Only the outer select list is replaced; the one
    // inside the WITH clause stays.
    EXPECT_EQ(f->Gen->GenerateSmartFetchKeyOnlySQL({}),
              "WITH c AS (SELECT * FROM Orders) SELECT OrderID FROM c");
    f->RS->GetCommand()->SetSQL("EXEC p");
    // A text without a SELECT gives an empty result here, whereas preparing the data stage raises
    // for the same text.
    EXPECT_EQ(f->Gen->GenerateSmartFetchKeyOnlySQL({}), "");

    TFixture noKeys(OrderColumns, "Orders", "");
    // The catch names ESmartFetchError because the class matters here; ErrorOf would accept any
    // Exception with this message. Unlike a DELETE, the key stage does not fall back on all
    // columns.
    try {
        noKeys.Gen->GenerateSmartFetchKeyOnlySQL({});
        FAIL();
    } catch (const ESmartFetchError& e) {
        EXPECT_EQ(e.Message(), "Key fields not found");
    }
}

TEST(JmSQLGeneratorSmartFetch, DataByKeyRuns) {
    auto f = Orders("OrderID");
    TQvCommand* cmd = f->RS->GetCommand();
    // The two parameters lie on either side of the place where the key condition goes, so the test
    // covers markers before and after it.
    cmd->SetSQL("SELECT * FROM Orders WHERE Qty > :q ORDER BY :o");
    ASSERT_EQ(cmd->Params().Count(), 2);
    TSmartFetchInfo info(*f->Gen);
    info.KeyFields = {f->RS->F("OrderID")};
    // The info takes the positions of the query's own markers before the first run, because each
    // run rewrites the command's list.
    info.ParamsInfo().Assign(&cmd->ParamsInfo());
    f->Gen->PrepareSmartFetchDataByKeySQL(info, cmd->SQL());
    EXPECT_EQ(info.SQLHead, "SELECT * FROM Orders WHERE (Qty > ?) AND  ");
    EXPECT_EQ(info.SQLTail, " ORDER BY ?");

    // The second key is NULL and must become IS NULL without a parameter. The third row lies
    // beyond the runs of two and must not show up in them.
    TRowChain rows(*f->RS);
    rows.Add({Variant(int32_t(1))}, {"OrderID"});
    rows.Add({Variant()}, {"OrderID"});
    rows.Add({Variant(int32_t(3))}, {"OrderID"});
    TJmParamsInfo& positions = cmd->ParamsInfo();
    // The same run is generated three times to show that nothing piles up: there are three
    // parameters after each, q, one key and o.
    for (int run = 0; run < 3; ++run) {
        const std::string sql = f->Gen->GenerateSmartFetchDataByKeySQL(info, rows.First(), 2);
        EXPECT_EQ(sql,
                  "SELECT * FROM Orders WHERE (Qty > ?) AND  ((OrderID=?) OR (OrderID IS NULL))  ORDER BY ?");
        // Prefix, key, suffix: both lists in the order of the markers.
        EXPECT_EQ(NamesOf(positions), (std::vector<std::string>{"q", "P_0_OrderID", "o"}));
        ASSERT_EQ(cmd->Params().Count(), 3) << "run " << run;
        EXPECT_EQ(cmd->Params().GetItem(0)->GetName(), "q");
        EXPECT_EQ(cmd->Params().GetItem(1)->GetName(), "P_0_OrderID");
        EXPECT_EQ(cmd->Params().GetItem(1)->GetValue().AsInteger(), 1);
        EXPECT_EQ(cmd->Params().GetItem(2)->GetName(), "o");
        for (int i = 0; i < positions.Count(); ++i) {
            const TJmParamInfo& p = *positions.GetItem(i);
            // Unlike the positions of GenerateSQL, these count from the start of the whole
            // statement, so no part offset is added.
            EXPECT_EQ(sql[static_cast<size_t>(p.StartPosition - 1)], '?') << p.ParamName;
        }
        testutil::RecordOracle("prepare", {sql, "3"});
    }
    // A run past the end of the chain stops there; an empty run has no key.
    EXPECT_EQ(f->Gen->GenerateSmartFetchDataByKeySQL(info, rows.First(), 10),
              "SELECT * FROM Orders WHERE (Qty > ?) AND  ((OrderID=?) OR (OrderID IS NULL) OR (OrderID=?))  "
              "ORDER BY ?");
    // Two of the three keys have values, which with q and o makes four parameters.
    EXPECT_EQ(cmd->Params().Count(), 4);
    EXPECT_EQ(f->Gen->GenerateSmartFetchDataByKeySQL(info, nullptr, 5),
              "SELECT * FROM Orders WHERE (Qty > ?) AND  ()  ORDER BY ?");
    // The key parameters of the run before are gone again, and q and o remain.
    EXPECT_EQ(cmd->Params().Count(), 2);
}

TEST(JmSQLGeneratorSmartFetch, CompositeKeysAndQueriesWithoutSelect) {
    auto f = Orders("OrderID;Qty");
    TQvCommand* cmd = f->RS->GetCommand();
    cmd->SetSQL("SELECT * FROM Orders");
    TSmartFetchInfo info(*f->Gen);
    info.KeyFields = {f->RS->F("OrderID"), f->RS->F("Qty")};
    f->Gen->PrepareSmartFetchDataByKeySQL(info, cmd->SQL());
    TRowChain rows(*f->RS);
    rows.Add({Variant(int32_t(1)), Variant(int32_t(2))}, {"OrderID", "Qty"});
    const std::string sql = f->Gen->GenerateSmartFetchDataByKeySQL(info, rows.First(), 1);
    // The columns of one row are joined by AND inside their own parentheses, so that several rows
    // can be joined by OR around them. The query has no WHERE, so one is added.
    EXPECT_EQ(sql, "SELECT * FROM Orders\nWHERE  (((OrderID=?) AND (Qty=?))) ");
    // Both columns of a row share its index; the field name tells them apart.
    EXPECT_EQ(NamesOf(cmd->ParamsInfo()), (std::vector<std::string>{"P_0_OrderID", "P_0_Qty"}));
    testutil::RecordOracle("prepare", {sql, "2"});
    try {
        f->Gen->PrepareSmartFetchDataByKeySQL(info, "EXEC p");
        FAIL();
    } catch (const ESmartFetchError& e) {
        EXPECT_EQ(e.Message(), "Only SELECT statement is allowed");
    }
}

} // namespace
} // namespace tessaly
