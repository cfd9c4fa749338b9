// The TDS table loader over the stand-in protocol classes: the statements it builds,
// how rows are cut into batches, the identity-insert statements around a load, and
// names that must stay one name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "mssql/MSParser.h"
#include "mssql/MSStubs.h"
#include "mssql/SqlRecordSet.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsLoader.h"

namespace tessaly {
namespace {

using msstubs::ErrorOf;
using msstubs::World;

// What the loader's commands sent: the statements, and each batch's rows as "v|v".
struct TSent {
    // Holds one entry per inserted row in sending order, whether the row went out in a batch or
    // alone, so a test can check content and count across batch borders.
    std::vector<std::string> Rows;
    std::vector<std::string> Identity;
    std::vector<std::string> Blobs;
    static TSent& Get() {
        // This static outlives a single test, so SetUp assigns a fresh TSent, and a test that runs
        // a second load resets it again in between.
        static TSent sent;
        return sent;
    }
};

// Turns a parameter value into comparable text. Null and empty variants both become "~", which
// keeps a column that got no value apart from one holding an empty string.
std::string Cell(const Variant& v) {
    if (v.IsNull() || v.IsEmpty())
        return "~";
    // The static_cast is unchecked: a varObjectRef variant reaching this point must hold a TBlob.
    // The "blob:" prefix lets a test tell a value sent as an object from the same text sent
    // plainly.
    if (v.VType() == varObjectRef)
        return "blob:" + static_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsAnsiString();
    return VarToStr(v);
}

// Records what would have been sent. Batches arrive through ExecuteBatch and single statements
// through Execute; both read their values back from the bound parameters with RowAt.
class TLoaderCommand : public msstubs::TStubCommand {
    TESSALY_CLASS(TLoaderCommand, msstubs::TStubCommand)
public:
    void ExecuteBatch(int32_t iters, int32_t offset) override {
        // The base method is not called here, so this override writes its own log line. The "batch
        // " prefix and the row count are what Statements() and the expected lines rely on.
        World().Log.push_back(Format("batch %d %s", iters, SQL()));
        // offset is the first array item and iters the number of items, so iters 500 with offset 0
        // reads items 0 to 499.
        for (int32_t i = offset; i < offset + iters; ++i)
            TSent::Get().Rows.push_back(RowAt(i));
    }
    void Execute() override {
        // Runs first, so an exception from the base call leaves Rows without the failed row.
        TStubCommand::Execute();
        // rfind with position 0 is a prefix test. "SET IDENTITY_INSERT t ON" contains INSERT but
        // does not start with it, so it adds no row.
        if (SQL().rfind("INSERT", 0) == 0)
            TSent::Get().Rows.push_back(RowAt(0));
    }

private:
    std::string RowAt(int32_t item) {
        std::string row;
        for (int32_t p = 0; p < Params().Count(); ++p) {
            TParamDesc* param = Params().GetItem(p);
            // An array parameter holds one value per row and item selects it. A parameter with
            // array size 1 has a single value and item is ignored, which is why Execute can pass
            // 0.
            const Variant v = param->GetArraySize() > 1 ? param->GetItemValue(item) : param->GetValue();
            row += (p > 0 ? "|" : "") + Cell(v);
        }
        return row;
    }
};

// Describes columns named "id" as identity, "rv" as the rowversion and "ro" read-only.
class TLoaderRecordSet : public msstubs::TStubRecordSet {
    TESSALY_CLASS(TLoaderRecordSet, msstubs::TStubRecordSet)
public:
    TRecordSetClass GetClass() const override { return SqlRecordSetClass(); }

protected:
    void InternalCreateFieldDescs() override {
        // The base call has to come first, because the loop below only adjusts descriptions that
        // already exist.
        TStubRecordSet::InternalCreateFieldDescs();
        for (int i = 0; i < Fields().Count(); ++i) {
            TFieldDesc* field = Fields()[i];
            // The flag is assigned from the comparison, so columns with other names are explicitly
            // set to false.
            field->SetIsAutoIncrement(field->Name() == "id");
            field->SetReadOnly(field->Name() == "ro");
            // Only a TSqlFieldDesc has the timestamp flag; descriptions of another type are passed
            // over.
            if (auto* sqlField = dynamic_cast<TSqlFieldDesc*>(field))
                sqlField->FIsTimestamp = field->Name() == "rv";
        }
    }
};

class TdsLoader : public msstubs::StubFixture {
protected:
    void SetUp() override {
        StubFixture::SetUp();
        TSent::Get() = TSent();
        AnswerEdition("Developer Edition", 3);
        // Starts from the current class set and replaces two entries, so the other classes stay as
        // they were.
        TMSConnectionClasses classes = MSConnectionClasses();
        classes.Command = TQvCommand::ClassOf<TLoaderCommand>();
        classes.RecordSet = [] {
            std::unique_ptr<TQvRecordSet> rs = TData::Create<TLoaderRecordSet>();
            rs->SetProp(propFetchRows, Variant(int32_t(25)));
            return rs;
        };
        SetMSConnectionClasses(classes);
        Conn = TQvConnection::Create<TMSSQLConnection>();
        Conn->SetProp(propProvider, Variant(int32_t(prDirect)));
        Conn->Connect("");
        Loader = TQvLoader::Create<TTDS7Loader>();
        Loader->SetConnection(Conn.get());
    }
    void TearDown() override {
        // The loader was given a raw pointer to the connection, so it is released before the
        // connection, and both go before the base fixture is torn down.
        Loader.reset();
        Conn.reset();
        StubFixture::TearDown();
    }
    // The table `name` (as the loader will write it) has these columns; the loader
    // loads `loaded` of them.
    void Table(const std::string& name, const std::string& fullName,
               const std::vector<testutil::TMemColumn>& fields, const std::vector<std::string>& loaded) {
        // The key must equal the loader's metadata query character for character, hence fullName
        // with its quoting and not name. The answer has columns but no rows.
        World().Answers["select top 0 * from " + fullName] = {fields, {}};
        Loader->SetTableName(name);
        for (const std::string& column : loaded) {
            // GetColumnClass() returns a factory, and the second pair of parentheses calls it to
            // create the column.
            std::unique_ptr<TQvLoaderColumn> c = Loader->GetColumnClass()();
            c->Name = column;
            // A loaded name that matches none of the fields keeps the data type the column was
            // created with.
            for (const auto& f : fields)
                if (f.Name == column)
                    c->SetDataType(f.DataType);
            Loader->Columns().Add(std::move(c));
        }
    }
    // Fills rows in order, numbered from 1, while columns count from 0. Column 0 gets the row
    // number and the others "r" plus that number, so with two columns row 2 reads "2|r2".
    void Put(int32_t rows) {
        for (int32_t row = 1; row <= rows; ++row)
            for (int32_t col = 0; col < Loader->Columns().Count(); ++col)
                Loader->PutColumnData(col, row, col == 0 ? Variant(row) : Variant("r" + std::to_string(row)));
    }
    // Keeps just the executed statements and batches, in log order, so other log entries do not
    // disturb the comparisons.
    std::vector<std::string> Statements() const {
        std::vector<std::string> out;
        for (const std::string& line : World().Log)
            if (line.rfind("exec ", 0) == 0 || line.rfind("batch ", 0) == 0)
                out.push_back(line);
        return out;
    }
    std::unique_ptr<TMSSQLConnection> Conn;
    std::unique_ptr<TTDS7Loader> Loader;
};

using Lines = std::vector<std::string>;
const std::vector<testutil::TMemColumn> CAB = {{"a", dtInt32}, {"b", dtString, 20}};

TEST_F(TdsLoader, BuildsOneInsertWithPositionalMarkers) {
    Table("t", "t", CAB, {"a", "b"});
    Loader->Prepare();
    TQvCommand* command = Loader->Command();
    ASSERT_NE(command, nullptr);
    const std::string sql = command->SQL();
    EXPECT_EQ(sql, "INSERT INTO t (a, b) VALUES (?, ?)");
    ASSERT_EQ(command->Params().Count(), 2);
    EXPECT_EQ(command->Params().GetItem(0)->GetName(), "p1");
    EXPECT_EQ(command->Params().GetItem(1)->GetName(), "p2");
    // Each recorded marker spans exactly its "?", bound to its parameter.
    TJmParamsInfo& info = command->ParamsInfo();
    ASSERT_EQ(info.Count(), 2);
    for (int32_t i = 0; i < 2; ++i) {
        const TJmParamInfo* p = info.GetItem(i);
        // StartPosition counts from 0 and EndPosition is one past the marker. In this statement
        // the first "?" spans 29 to 30 and the second 32 to 33.
        EXPECT_EQ(sql.substr(static_cast<size_t>(p->StartPosition),
                             static_cast<size_t>(p->EndPosition - p->StartPosition)),
                  "?");
        EXPECT_EQ(p->ParamRef, command->Params().GetItem(i));
    }
    Loader->Finish();
    EXPECT_FALSE(Loader->IsLoading());
}

TEST_F(TdsLoader, SendsRowsInBatchesOfRowsPerBatch) {
    Table("t", "t", CAB, {"a", "b"});
    Loader->Prepare();
    EXPECT_EQ(Loader->BatchSize(), 1000);
    Put(2500);
    // 2500 rows do not divide evenly by 1000, so the last 500 form a partial batch that must be
    // out once FlushRows returns.
    Loader->FlushRows();
    Loader->Finish();
    const std::string insert = "INSERT INTO t (a, b) VALUES (?, ?)";
    EXPECT_EQ(Statements(), (Lines{"batch 1000 " + insert, "batch 1000 " + insert, "batch 500 " + insert}));
    ASSERT_EQ(TSent::Get().Rows.size(), 2500u);
    EXPECT_EQ(TSent::Get().Rows[0], "1|r1");
    // Rows counts from 0 and the loader from 1, so index 1000 is the first row of the second
    // batch. A batch that reused old array items would show up here.
    EXPECT_EQ(TSent::Get().Rows[1000], "1001|r1001");
    EXPECT_EQ(TSent::Get().Rows[2499], "2500|r2500");
    EXPECT_EQ(Loader->LoadedRows(), 0); // reset by Finish

    // One row a batch: a plain execution per row.
    World().Log.clear();
    // The log and the recorded rows are both cleared, so the exact comparisons below see the
    // second load alone.
    TSent::Get() = TSent();
    Loader->SetProp(propLoaderRowsPerBatch, Variant(int32_t(1)));
    Loader->Prepare();
    Put(3);
    Loader->FlushRows();
    Loader->Finish();
    EXPECT_EQ(Statements(), (Lines{"exec " + insert, "exec " + insert, "exec " + insert}));
    EXPECT_EQ(TSent::Get().Rows, (Lines{"1|r1", "2|r2", "3|r3"}));
}

TEST_F(TdsLoader, RefusesRowsOutOfOrderAndOutsideALoad) {
    Table("t", "t", CAB, {"a", "b"});
    EXPECT_EQ(ErrorOf([&] { Loader->PutColumnData(0, 1, Variant(1)); }),
              "The PutColumnData method must be called from the OnPutData event only");
    Loader->Prepare();
    Loader->PutColumnData(0, 1, Variant(1));
    // Row 1 is current, so asking for row 3 skips row 2 and is refused.
    EXPECT_EQ(ErrorOf([&] { Loader->PutColumnData(0, 3, Variant(3)); }), "Invalid row number");
    // Two columns are loaded, so the valid indexes are 0 and 1.
    EXPECT_EQ(ErrorOf([&] { Loader->PutColumnData(2, 1, Variant(3)); }), "Invalid column number");
    Loader->Finish();

    // This makes three loader columns against a table of two fields. Prepare must fail and also
    // leave the loader outside a load.
    Loader->Columns().Add(Loader->GetColumnClass()());
    EXPECT_EQ(ErrorOf([&] { Loader->Prepare(); }), "Table fields count < Columns.Count");
    EXPECT_FALSE(Loader->IsLoading());
}

TEST_F(TdsLoader, NamesStayOneQuotedName) {
    // Plain parts stay bare and others are bracketed, with an inner "]" doubled. A dot separates
    // parts unless it is already inside brackets, so "[a.b]" stays whole.
    const std::pair<std::string, std::string> cases[] = {
        {"my table", "[my table]"},
        {"a]b", "[a]]b]"},
        {"t; DROP TABLE x", "[t; DROP TABLE x]"},
        {"dbo.t", "dbo.t"},
        {"[my db].dbo.[a.b]", "[my db].dbo.[a.b]"},
        {"x.y; DROP TABLE z --", "x.[y; DROP TABLE z --]"},
    };
    for (const auto& [name, full] : cases) {
        // Table() appends its columns, so those of the previous case must go first.
        Loader->Columns().Clear();
        World().Log.clear();
        Table(name, full, {{"my col", dtInt32}, {"b", dtInt32}}, {"my col", "b"});
        Loader->Prepare();
        const std::string sql = Loader->Command()->SQL();
        EXPECT_EQ(sql, "INSERT INTO " + full + " ([my col], b) VALUES (?, ?)") << name;
        std::unique_ptr<TMSParser> parser = TMSParser::Create(sql);
        std::string lexem;
        for (int32_t code = parser->GetNext(lexem); code != 0; code = parser->GetNext(lexem))
            EXPECT_NE(code, 17) << "a second statement in " << sql;
        Loader->Finish();
    }
    // The table and columns of the last case are still in place. The option adds brackets to the
    // plain column b, while the plain part x of the table name stays bare.
    Loader->SetProp(propLoaderQuoteNames, Variant(true));
    Loader->Prepare();
    EXPECT_EQ(Loader->Command()->SQL(), "INSERT INTO x.[y; DROP TABLE z --] ([my col], [b]) VALUES (?, ?)");
    Loader->Finish();
}

TEST_F(TdsLoader, IdentityInsertAroundTheLoad) {
    const std::vector<testutil::TMemColumn> fields = {
        {"id", dtInt32}, {"a", dtInt32}, {"rv", dtVarBinary, 8}};
    Table("t", "t", fields, {"id", "a", "rv"});
    // Without KeepIdentity: the identity and rowversion columns stay out; OFF first.
    Loader->Prepare();
    // The index refers to the loader's columns, not to the statement's parameters. The 7 for id is
    // accepted but not sent, so the recorded row is just "8".
    Loader->PutColumnData(0, 1, Variant(7));
    Loader->PutColumnData(1, 1, Variant(8));
    Loader->FlushRows();
    Loader->Finish();
    EXPECT_EQ(Statements(),
              (Lines{"exec SET IDENTITY_INSERT t OFF", "batch 1 INSERT INTO t (a) VALUES (?)"}));
    EXPECT_EQ(TSent::Get().Rows, Lines{"8"});

    World().Log.clear();
    TSent::Get() = TSent();
    // With the option on, id joins the insert and ON precedes the rows, with OFF following them.
    // The rowversion column is still left out.
    Loader->SetProp(propLoaderKeepIdentity, Variant(true));
    Loader->Prepare();
    Loader->PutColumnData(0, 1, Variant(7));
    Loader->PutColumnData(1, 1, Variant(8));
    Loader->FlushRows();
    Loader->Finish();
    EXPECT_EQ(Statements(),
              (Lines{"exec SET IDENTITY_INSERT t ON", "batch 1 INSERT INTO t (id, a) VALUES (?, ?)",
                     "exec SET IDENTITY_INSERT t OFF"}));
    EXPECT_EQ(TSent::Get().Rows, Lines{"7|8"});
}

TEST_F(TdsLoader, FailedIdentityInsertOffIsReported) {
    Table("t", "t", {{"id", dtInt32}, {"a", dtInt32}}, {"id", "a"});
    // A refused OFF before a load without identity values does not stop the load.
    World().Fail = [](const std::string& sql) { return sql == "SET IDENTITY_INSERT t OFF"; };
    Loader->Prepare();
    // Column 0 is passed over for this row, which works because id is not part of the insert here.
    Loader->PutColumnData(1, 1, Variant(8));
    Loader->FlushRows();
    Loader->Finish();
    EXPECT_EQ(TSent::Get().Rows, Lines{"8"});

    // After a load with identity values it is an error, and the loader is released.
    Loader->SetProp(propLoaderKeepIdentity, Variant(true));
    Loader->Prepare();
    Loader->PutColumnData(0, 1, Variant(7));
    Loader->PutColumnData(1, 1, Variant(8));
    Loader->FlushRows();
    // The rows are already flushed; the error comes from the OFF that Finish sends. The loading
    // state must end despite the exception, since the same loader is prepared again below.
    EXPECT_EQ(ErrorOf([&] { Loader->Finish(); }), "statement failed");
    EXPECT_FALSE(Loader->IsLoading());

    // ON refused: the rows could not go in, so the load does not start.
    World().Fail = [](const std::string& sql) { return sql == "SET IDENTITY_INSERT t ON"; };
    EXPECT_EQ(ErrorOf([&] { Loader->Prepare(); }), "statement failed");
    EXPECT_FALSE(Loader->IsLoading());
}

TEST_F(TdsLoader, TextForLargeBinaryColumnsTravelsAsBlob) {
    Table("t", "t", {{"a", dtInt32}, {"b", dtBlob}}, {"a", "b"});
    Loader->Prepare();
    Loader->PutColumnData(0, 1, Variant(1));
    Loader->PutColumnData(1, 1, Variant("bytes"));
    // Row 2 gets no value for b and must arrive as "~", showing that the blob of row 1 is not
    // carried over.
    Loader->PutColumnData(0, 2, Variant(2));
    Loader->FlushRows();
    Loader->Finish();
    EXPECT_EQ(TSent::Get().Rows, (Lines{"1|blob:bytes", "2|~"}));
}

} // namespace
} // namespace tessaly
