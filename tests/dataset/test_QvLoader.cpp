// The loader base: cell order, column checks, properties, the table-name check and
// the references it takes on shared values.
//
// LoaderOracle.LoadsCellsFromFile serves tests/python/test_loader_sqlite.py: it reads
// a load from TESSALY_LOADER_JOB (NUL-ended records: the table name, "1" or "0" for
// NULL values after a row, the column count and names, then column, row and value of
// each cell), reads the table's columns through CreateColumns, loads the cells and
// writes to TESSALY_LOADER_OUT the column query, the INSERT text, the rows counted
// and each execution's values, for SQLite to run. BLOB cells are given as shared
// BLOBs that only the loader holds once handed over.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OracleRecords.h"
#include "PresetRecordSet.h"
#include "dataset/QvAccess.h"
#include "dataset/QvLoader.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

// Records what reaches the driver side.
class TCountingLoader : public TQvLoader {
public:
    // Counts the cells that passed the checks in PutColumnData. A refused cell must leave it
    // unchanged.
    int Stored = 0;
    bool Allowed = true;

protected:
    void DoPutColumnData(int32_t, int32_t, const Variant&) override { ++Stored; }
    bool IsPutColumnDataAllowed() override { return Allowed; }
};

// Gives a loader that is ready for its first cell, with LastRow at -1. Columns are named by letter
// from 'A', so 2 gives A and B, and the count should stay within 26.
std::unique_ptr<TCountingLoader> PreparedLoader(int columns) {
    auto loader = std::make_unique<TCountingLoader>();
    loader->SetTableName("T");
    for (int i = 0; i < columns; ++i) {
        // GetColumnClass returns a factory and the second pair of parentheses calls it, so the
        // loader decides which column type is built. Add then takes over ownership.
        std::unique_ptr<TQvLoaderColumn> column = loader->GetColumnClass()();
        column->Name = std::string(1, static_cast<char>('A' + i));
        loader->Columns().Add(std::move(column));
    }
    loader->Prepare();
    return loader;
}

// Returns the text of the Exception that the call throws, or an empty string if it throws nothing,
// so a missing error fails the comparison. Exceptions of other types are not caught here and end
// the test.
std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

TEST(QvLoader, FirstCellMustBelongToRowOne) {
    auto loader = PreparedLoader(2);
    const Variant v(int32_t(1));
    // Columns count from 0 and rows from 1, while LastRow counts from 0 and is -1 before the first
    // cell. With two columns, row 0, a start at row 2 and column 2 are each out of range.
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 0, v); }), "Invalid row number");
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 2, v); }), "Invalid row number");
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(2, 1, v); }), "Invalid column number");
    EXPECT_EQ(loader->LastRow(), -1);
    loader->PutColumnData(1, 1, v);
    loader->PutColumnData(0, 1, v);
    // The same cell may be given twice within a row, and both calls reach the driver side. Columns
    // may also come in any order, as column 1 before column 0 shows.
    loader->PutColumnData(0, 1, v);
    EXPECT_EQ(loader->LastRow(), 0);
    loader->PutColumnData(0, 2, v);
    // The current row is now 2. Only that row or the next is accepted, so going back to 1 and
    // jumping to 4 both fail and leave LastRow at 1.
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 1, v); }), "Invalid row number");
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 4, v); }), "Invalid row number");
    EXPECT_EQ(loader->LastRow(), 1);
    // The four are the two cells of column 0 in row 1, the one of column 1, and the first cell of
    // row 2. None of the five refused calls is among them.
    EXPECT_EQ(loader->Stored, 4);
}

TEST(QvLoader, RefusedCellOutsideTheDataEventLeavesTheCounters) {
    auto loader = PreparedLoader(1);
    loader->Allowed = false;
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 1, Variant()); }),
              "The PutColumnData method must be called from the OnPutData event only");
    // The permission check has to come before the row counter moves. Otherwise the refused cell
    // would count as the start of row 1.
    EXPECT_EQ(loader->LastRow(), -1);
    EXPECT_EQ(loader->Stored, 0);
}

TEST(QvLoader, DiscardRowStepsBackOverAnUnwrittenRow) {
    auto loader = PreparedLoader(1);
    loader->PutColumnData(0, 1, Variant(int32_t(1)));
    // Discarding takes LastRow from 0 back to -1, so the next cell must again be for row 1.
    // Without the step back, row 1 would be repeated as the current row instead of started anew.
    loader->DiscardRow();
    EXPECT_EQ(loader->LastRow(), -1);
    loader->PutColumnData(0, 1, Variant(int32_t(2)));
    EXPECT_EQ(loader->LastRow(), 0);
}

TEST(QvLoader, BlankTableNameFailsBeforeAnythingElse) {
    for (const char* name : {"", "   "}) {
        TCountingLoader loader;
        loader.SetTableName(name);
        EXPECT_EQ(MessageOf([&] { loader.Prepare(); }), "TableName must be defined");
        // A new loader has LastRow 0, and a successful Prepare sets it to -1. The 0 here proves
        // that the name was checked before any state was reset.
        EXPECT_EQ(loader.LastRow(), 0);
    }
}

TEST(QvLoader, PropertiesQuoteNamesAndNullValuesAfterRow) {
    TQvLoader loader;
    EXPECT_FALSE(loader.QuoteNames());
    EXPECT_TRUE(loader.NullValuesAfterRow());
    // Both properties are set to the opposite of their defaults, so the reads below can only pass
    // if the values were really stored.
    EXPECT_TRUE(loader.SetProp(21, Variant(true)));
    EXPECT_TRUE(loader.SetProp(98, Variant(false)));
    Variant value;
    EXPECT_TRUE(loader.GetProp(21, value));
    EXPECT_TRUE(value.AsBoolean());
    EXPECT_TRUE(loader.GetProp(98, value));
    EXPECT_FALSE(value.AsBoolean());
    // An unknown property number throws instead of returning false, and the message names the
    // method and the number.
    EXPECT_EQ(MessageOf([&] { loader.SetProp(5, Variant(true)); }),
              "Internal error in TQvLoader.SetProp.\r\nInvalid Prop: 5");
    EXPECT_EQ(MessageOf([&] { loader.GetProp(5, value); }),
              "Internal error in TQvLoader.GetProp.\r\nInvalid Prop: 5");
}

TEST(QvLoaderColumns, LookupIgnoresCaseAndIndexesAreChecked) {
    auto loader = PreparedLoader(2);
    loader->Columns().GetItem(1)->Name = "NAME";
    TQvLoaderColumns& columns = loader->Columns();
    EXPECT_EQ(columns.IndexOf("name"), 1);
    // A missing name has three outcomes: IndexOf gives -1, FindColumn gives null and ColumnByName
    // throws. Callers choose by whether absence is an error for them.
    EXPECT_EQ(columns.IndexOf("absent"), -1);
    EXPECT_EQ(columns.FindColumn("absent"), nullptr);
    EXPECT_EQ(MessageOf([&] { columns.ColumnByName("absent"); }), "Invalid column name");
    EXPECT_EQ(MessageOf([&] { columns.GetItem(2); }), "List index out of bounds (2)");
    // -1 marks a column that has no field number yet; FillColumnsFieldNo relies on this to find
    // the columns it should number.
    EXPECT_EQ(columns.GetItem(0)->ActualFieldNo, -1);
}

// Each reference the loader takes is dropped by exactly one release.
TEST(QvLoader, HoldsAndReleasesSharedValuesOnce) {
    TQvLoader loader;
    TSharedObject* shared = new TVariantObject();
    // A new object starts with one reference, which belongs to the test. ToVariant adds none, so
    // the count reaches 2 only through HoldObjectValue.
    Variant ref;
    shared->ToVariant(ref);
    // Plain values carry no reference, so holding or releasing one must change nothing.
    loader.HoldObjectValue(Variant(int32_t(3)));
    EXPECT_FALSE(loader.HasObjectValues());
    loader.HoldObjectValue(ref);
    EXPECT_TRUE(loader.HasObjectValues());
    EXPECT_EQ(shared->RefCount(), 2);
    loader.ReleaseObjectValue(ref);
    loader.ReleaseObjectValue(Variant(int32_t(3)));
    EXPECT_EQ(shared->RefCount(), 1);
    // This drops the test's own reference, the last one left, after the loader has given its own
    // back.
    TSharedObject::Free(shared);
}

// Records each execution as the parameters' values (empty for NULL) and can fail
// the next one.
class TRecordingCommand : public TQvCommand {
public:
    std::vector<std::vector<Variant>> Rows;
    bool FailNext = false;
    TSQLParserClass GetParserClass() const override { return TSQLParser::ClassRef(); }
    bool GetPrepared() override { return FState >= csPrepared; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    void Execute() override {
        if (FailNext) {
            // The flag is cleared before the throw, so just one execution fails and a retry goes
            // through. The failed row is not added to Rows.
            FailNext = false;
            throw Exception("server refused the row");
        }
        std::vector<Variant> row;
        for (int32_t i = 0; i < Params().Count(); ++i) {
            TParamDesc* param = Params().GetItem(i);
            // Values are copied out because the same parameters are filled again for the next row.
            // NULL is stored as an empty Variant, which the tests detect with IsEmpty.
            row.push_back(param->GetNull() ? Variant() : param->GetValue());
        }
        Rows.push_back(row);
    }

private:
    TCursorState FState = csInactive;
};

class TTestSimpleLoader : public TQvSimpleLoader {
public:
    // The cast is valid because CreateCommand below installs this very command type. A subclass
    // that installs another type must not call it.
    TRecordingCommand& Recorder() { return *static_cast<TRecordingCommand*>(Command()); }

protected:
    void CreateCommand() override { SetCommand(TQvCommand::Create<TRecordingCommand>()); }
};

std::unique_ptr<TTestSimpleLoader> SimpleLoader(const std::string& table, std::vector<std::string> names) {
    // The command is already there when Create returns, before Prepare has run. A virtual call
    // made from a base constructor would not reach the CreateCommand override of the test class.
    auto loader = TQvSimpleLoader::Create<TTestSimpleLoader>();
    loader->SetTableName(table);
    for (const std::string& name : names) {
        std::unique_ptr<TQvLoaderColumn> column = loader->GetColumnClass()();
        column->Name = name;
        column->DataType = dtInt32;
        loader->Columns().Add(std::move(column));
    }
    return loader;
}

TEST(QvSimpleLoader, InsertTextListsTheColumnsAndMarkers) {
    auto loader = SimpleLoader("T", {"A", "B", "C"});
    loader->Prepare();
    EXPECT_EQ(loader->Command()->SQL(), "INSERT INTO T(A,B,C) VALUES (?,?,?)");
    // One parameter per column has to exist even though parsing of the text is skipped, since each
    // cell is written into the parameter at its column's index.
    EXPECT_EQ(loader->Command()->Params().Count(), 3);
    EXPECT_TRUE(loader->Command()->SkipSQLParsing());
    // An empty column list is not an error: both lists in the text are just left empty.
    auto bare = SimpleLoader("T", {});
    bare->Prepare();
    EXPECT_EQ(bare->Command()->SQL(), "INSERT INTO T() VALUES ()");
    auto quoted = SimpleLoader("my table", {"A", "b c"});
    // With quoting switched on even the plain name A is quoted. With it off, only names that need
    // quotes get them.
    quoted->SetProp(21, Variant(true));
    quoted->Prepare();
    EXPECT_EQ(quoted->Command()->SQL(), "INSERT INTO \"my table\"(\"A\",\"b c\") VALUES (?,?)");
}

// A table name never ends the statement: it stays one quoted name.
TEST(QvSimpleLoader, TableNameWithAStatementStaysOneName) {
    // QuoteNames is off here, so A stays bare while the table name is quoted for its spaces and
    // semicolon.
    auto loader = SimpleLoader("x; DROP TABLE y", {"A"});
    loader->Prepare();
    EXPECT_EQ(loader->Command()->SQL(), "INSERT INTO \"x; DROP TABLE y\"(A) VALUES (?)");
}

TEST(QvSimpleLoader, CellsBeforePrepareAreRefused) {
    auto loader = SimpleLoader("T", {"A"});
    // Reset alone does not open the loader for cells; Prepare must have run.
    loader->Reset();
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 1, Variant(int32_t(1))); }),
              "The PutColumnData method must be called from the OnPutData event only");
    auto blank = SimpleLoader(" ", {"A"});
    EXPECT_EQ(MessageOf([&] { blank->Prepare(); }), "TableName must be defined");
    // The name check comes before the INSERT text is built, so a failed Prepare leaves the command
    // without SQL.
    EXPECT_TRUE(blank->Command()->SQL().empty());
}

TEST(QvSimpleLoader, OneExecutionPerRowAndFlushWritesTheLast) {
    auto loader = SimpleLoader("T", {"A", "B"});
    loader->Prepare();
    // No row has been started, so there is nothing to write and no execution may happen.
    loader->FlushRows();
    EXPECT_TRUE(loader->Recorder().Rows.empty());
    for (int32_t row = 1; row <= 3; ++row) {
        loader->PutColumnData(1, row, Variant(row * 10));
        loader->PutColumnData(0, row, Variant(row));
    }
    // A row is executed when the first cell of the next one arrives. Row 2 triggers row 1, row 3
    // triggers row 2, and row 3 itself stays pending until FlushRows.
    EXPECT_EQ(loader->Recorder().Rows.size(), 2u);
    loader->FlushRows();
    EXPECT_EQ(loader->LoadedRows(), 3);
    // The flush above already wrote the pending row, so a second one must not send it again.
    loader->FlushRows();
    ASSERT_EQ(loader->Recorder().Rows.size(), 3u);
    // Values sit at their column's index and not in order of arrival: column 1 was given first,
    // yet the row reads 3, 30.
    EXPECT_EQ(loader->Recorder().Rows[2][0].AsInteger(), 3);
    EXPECT_EQ(loader->Recorder().Rows[2][1].AsInteger(), 30);
    loader->Finish();
    // Finish returns the loader to its state before the first cell and also removes the
    // parameters, so recorded rows have to be kept apart from them.
    EXPECT_EQ(loader->LastRow(), -1);
    EXPECT_EQ(loader->Command()->Params().Count(), 0);
}

TEST(QvSimpleLoader, ColumnMissingFromALaterRowIsNullOrRepeated) {
    for (bool nullAfterRow : {true, false}) {
        auto loader = SimpleLoader("T", {"A", "B"});
        loader->SetProp(98, Variant(nullAfterRow));
        loader->Prepare();
        loader->PutColumnData(0, 1, Variant(int32_t(1)));
        loader->PutColumnData(1, 1, Variant(int32_t(7)));
        // Row 2 gives only column 0. Column 1 is then NULL if parameters are cleared after each
        // row, and otherwise still holds the 7 from row 1.
        loader->PutColumnData(0, 2, Variant(int32_t(2)));
        loader->FlushRows();
        ASSERT_EQ(loader->Recorder().Rows.size(), 2u);
        const Variant& b = loader->Recorder().Rows[1][1];
        if (nullAfterRow)
            EXPECT_TRUE(b.IsEmpty());
        else
            EXPECT_EQ(b.AsInteger(), 7);
    }
}

// A skipped row still writes the current one first; a failed write is not counted
// and the row is tried again by FlushRows.
TEST(QvSimpleLoader, FailedRowIsNotCounted) {
    auto loader = SimpleLoader("T", {"A"});
    loader->Prepare();
    loader->PutColumnData(0, 1, Variant(int32_t(1)));
    // Any cell for another row first completes the current one, and only then is its number
    // checked. Row 1 is therefore written and counted although row 3 is refused.
    EXPECT_EQ(MessageOf([&] { loader->PutColumnData(0, 3, Variant(int32_t(3))); }), "Invalid row number");
    EXPECT_EQ(loader->LoadedRows(), 1);
    // Row 2 is still the next valid row after the refusal. Row 1 must be remembered as written
    // here, or it would be sent a second time.
    loader->PutColumnData(0, 2, Variant(int32_t(2)));
    loader->Recorder().FailNext = true;
    EXPECT_EQ(MessageOf([&] { loader->FlushRows(); }), "server refused the row");
    EXPECT_EQ(loader->LoadedRows(), 1);
    // The values of row 2 survived the failure, so this flush sends them without the cell being
    // put again.
    loader->FlushRows();
    EXPECT_EQ(loader->LoadedRows(), 2);
    // Row 1 went to the server once, although two cells started a later row.
    ASSERT_EQ(loader->Recorder().Rows.size(), 2u);
    EXPECT_EQ(loader->Recorder().Rows[1][0].AsInteger(), 2);
}

// Under AddressSanitizer: a shared value given in row 1 only is released once,
// whether row 2 writes NULL or repeats it, and never read after its release.
TEST(QvSimpleLoader, SharedValueHeldAcrossRowsIsReleasedOnce) {
    for (bool nullAfterRow : {true, false}) {
        auto loader = SimpleLoader("T", {"A", "B"});
        loader->Columns().GetItem(1)->DataType = dtVariant;
        loader->SetProp(98, Variant(nullAfterRow));
        loader->Prepare();
        TSharedObject* shared = new TVariantObject();
        Variant ref;
        shared->ToVariant(ref);
        loader->PutColumnData(1, 1, ref);
        // Giving the cell again must release the reference held for the first value. Otherwise the
        // count below would be 3 and not 2, one for the test and one for the loader.
        loader->PutColumnData(1, 1, ref);
        loader->PutColumnData(0, 1, Variant(int32_t(1)));
        EXPECT_EQ(shared->RefCount(), 2);
        loader->PutColumnData(0, 2, Variant(int32_t(2)));
        loader->PutColumnData(0, 3, Variant(int32_t(3)));
        loader->FlushRows();
        // Clearing after a row drops the loader's reference, which leaves 1. When values are
        // repeated, later rows still need the object, so the loader keeps its reference until
        // Finish.
        EXPECT_EQ(shared->RefCount(), nullAfterRow ? 1 : 2);
        loader->Finish();
        EXPECT_EQ(shared->RefCount(), 1);
        TSharedObject::Free(shared);
    }
}

// The columns come from a query that returns no row; the table name in it is one
// name whatever it holds, and the query's record set is freed also when it fails.
TEST(QvLoader, CreateColumnsDescribesTheTable) {
    using testutil::TPresetRecordSet;
    auto connection = TQvConnection::Create<testutil::TPresetConnection>();
    connection->Columns = {{"ID", dtInt32}, {"NAME", dtString, 20}, {"STAMP", dtVarBinary, 8}};
    connection->ReadOnlyColumns = {"STAMP"};
    TQvLoader loader;
    loader.SetConnection(connection.get());
    loader.SetTableName("x; DROP TABLE y");
    loader.CreateColumns();
    // STAMP is missing because read-only columns are skipped by default. ActualFieldNo counts from
    // 1, so ID and NAME get 1 and 2.
    ASSERT_EQ(loader.Columns().Count(), 2);
    const TQvLoaderColumn* id = loader.Columns().GetItem(0);
    const TQvLoaderColumn* name = loader.Columns().GetItem(1);
    EXPECT_EQ(id->Name, "ID");
    EXPECT_EQ(id->DataType, dtInt32);
    EXPECT_EQ(id->ActualFieldNo, 1);
    EXPECT_EQ(name->Size, 20);
    EXPECT_EQ(name->DataSize, 23);
    EXPECT_EQ(name->ActualFieldNo, 2);
    loader.SetSkipReadOnlyFields(false);
    loader.SetTableName("T");
    loader.CreateColumns();
    // The list is rebuilt and not extended: a second call that appended would give 5 columns
    // instead of 3.
    EXPECT_EQ(loader.Columns().Count(), 3);
    EXPECT_EQ(connection->Texts, (std::vector<std::string>{"SELECT * FROM \"x; DROP TABLE y\" WHERE 1=0",
                                                           "SELECT * FROM T WHERE 1=0"}));

    // The count of live record sets is taken before the failing call, so the comparison does not
    // depend on what earlier calls left.
    const int alive = TPresetRecordSet::Alive();
    connection->FailWith = "no such table";
    loader.SetTableName("my table");
    EXPECT_EQ(MessageOf([&] { loader.CreateColumns(); }), "no such table");
    // The three columns of the previous table are gone too, so a failed call never leaves another
    // table's columns behind.
    EXPECT_EQ(loader.Columns().Count(), 0);
    EXPECT_EQ(TPresetRecordSet::Alive(), alive);
    EXPECT_EQ(connection->Texts.back(), "SELECT * FROM \"my table\" WHERE 1=0");

    loader.SetTableName("  ");
    const size_t queries = connection->Texts.size();
    EXPECT_EQ(MessageOf([&] { loader.CreateColumns(); }), "TableName must be defined");
    EXPECT_EQ(MessageOf([&] { loader.FillColumnsFieldNo(); }), "TableName must be defined");
    // A blank name has to be refused before any query goes out, which the unchanged number of
    // texts shows.
    EXPECT_EQ(connection->Texts.size(), queries);
}

TEST(QvLoader, FillColumnsFieldNoNumbersTheColumnsThatLackIt) {
    auto connection = TQvConnection::Create<testutil::TPresetConnection>();
    connection->Columns = {{"ID", dtInt32}, {"NAME", dtString, 20}};
    TQvLoader loader;
    loader.SetConnection(connection.get());
    loader.SetTableName("T");
    for (const char* columnName : {"name", "absent", "ID"}) {
        std::unique_ptr<TQvLoaderColumn> column = loader.GetColumnClass()();
        column->Name = columnName;
        loader.Columns().Add(std::move(column));
    }
    loader.Columns().GetItem(2)->ActualFieldNo = 9;
    loader.FillColumnsFieldNo();
    ASSERT_EQ(loader.Columns().Count(), 3);
    // "name" matches NAME in spite of its case and gets 2, the place of that field in the query.
    // The unknown column keeps -1 and raises no error, and ID keeps its preset 9 although its
    // place is 1.
    EXPECT_EQ(loader.Columns().GetItem(0)->ActualFieldNo, 2);
    EXPECT_EQ(loader.Columns().GetItem(1)->ActualFieldNo, -1);
    EXPECT_EQ(loader.Columns().GetItem(2)->ActualFieldNo, 9);
}

TEST(QvLoader, ConnectionHandsOutItsLoaderClass) {
    TQvLoaderClass loaderClass = TQvLoader::ClassOf<TTestSimpleLoader>();
    std::unique_ptr<TQvLoader> loader = loaderClass();
    auto* simple = dynamic_cast<TTestSimpleLoader*>(loader.get());
    ASSERT_NE(simple, nullptr);
    // A loader made through the class reference must be set up as fully as one from Create, with
    // its command in place.
    EXPECT_TRUE(simple->Command()->SkipSQLParsing());
}

// Values as the oracle writes them: N (NULL), I<integer>, T<text>, B<hex bytes>.
std::string EncodeCell(const Variant& value) {
    // NULL and empty are tested first, because the conversions below expect a real value.
    if (value.IsNull() || value.IsEmpty())
        return "N";
    if (value.VType() == varObjectRef) {
        auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(value));
        std::string bytes(blob->GetSize(), '\0');
        blob->Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
        static const char* digits = "0123456789abcdef";
        std::string hex = "B";
        // The bytes are read as unsigned so that c >> 4 stays within 0 to 15. With a signed char,
        // a byte such as 0xff could give a negative index into digits.
        for (unsigned char c : bytes) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return hex;
    }
    if (VarIsOrdinal(value))
        return "I" + std::to_string(value.AsInt64());
    return "T" + VarToStr(value);
}

// The cell's value; a BLOB is handed over with the caller's reference already gone
// by the time the row is written.
Variant DecodeCell(const std::string& field, TBlob*& blob) {
    blob = nullptr;
    // An empty field is read as NULL, and so is any letter other than I, T or B. An empty text is
    // therefore written as a lone "T".
    switch (field.empty() ? 'N' : field[0]) {
    case 'I':
        return Variant(int64_t(std::stoll(field.substr(1))));
    case 'T':
        return Variant(field.substr(1));
    case 'B': {
        std::string bytes;
        // Digits are taken in pairs after the leading B: "B0aff" gives "0a" at 1 and "ff" at 3. A
        // single digit left at the end is ignored.
        for (size_t i = 1; i + 1 < field.size(); i += 2)
            bytes += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
        blob = new TBlob(false);
        blob->Write(0, static_cast<uint32_t>(bytes.size()), bytes.data());
        Variant ref;
        // The Variant takes no reference of its own, so the caller must free the object through
        // the blob argument, and only after the loader has taken its reference.
        blob->ToVariant(ref);
        return ref;
    }
    default:
        return Variant::Null();
    }
}

// Encodes each execution's values while the row is being written.
class TEncodingCommand : public TRecordingCommand {
public:
    std::vector<std::string> Encoded;
    // Unlike the base class, this keeps no Variants. The loader may drop the last reference to a
    // BLOB once the row is written, so its bytes have to be read now. The cells of all rows go
    // into one flat list, which the reader splits by the column count.
    void Execute() override {
        for (int32_t i = 0; i < Params().Count(); ++i) {
            TParamDesc* param = Params().GetItem(i);
            Encoded.push_back(param->GetNull() ? "N" : EncodeCell(param->GetValue()));
        }
    }
};

class TOracleLoader : public TQvSimpleLoader {
public:
    TEncodingCommand& Encoder() { return *static_cast<TEncodingCommand*>(Command()); }

protected:
    void CreateCommand() override { SetCommand(TQvCommand::Create<TEncodingCommand>()); }
};

TEST(LoaderOracle, LoadsCellsFromFile) {
    const char* in = std::getenv("TESSALY_LOADER_JOB");
    const char* out = std::getenv("TESSALY_LOADER_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_loader_sqlite.py";
    const std::vector<std::string> job = testutil::ReadNulRecords(in);
    ASSERT_GE(job.size(), 3u);
    const size_t columns = std::stoul(job[2]);
    ASSERT_GE(job.size(), 3 + columns);
    auto connection = TQvConnection::Create<testutil::TPresetConnection>();
    // dtVariant lets one column take integers, text and BLOBs in different rows.
    for (size_t i = 0; i < columns; ++i)
        connection->Columns.push_back({job[3 + i], dtVariant});
    auto loader = TQvLoader::Create<TOracleLoader>();
    loader->SetConnection(connection.get());
    loader->SetTableName(job[0]);
    loader->SetProp(propLoaderNullValuesAfterRow, Variant(job[1] == "1"));
    loader->CreateColumns();
    ASSERT_EQ(static_cast<size_t>(loader->Columns().Count()), columns);
    loader->Prepare();
    // Cells follow the three leading records and the names: with two columns the first one is at
    // 5, 6 and 7. A trailing group of fewer than three records is skipped.
    for (size_t i = 3 + columns; i + 2 < job.size(); i += 3) {
        TBlob* blob = nullptr;
        const Variant value = DecodeCell(job[i + 2], blob);
        loader->PutColumnData(std::stoi(job[i]), std::stoi(job[i + 1]), value);
        // From here the loader holds the only reference, so the row can be written correctly only
        // if PutColumnData took one.
        if (blob != nullptr)
            TSharedObject::Free(blob);
    }
    // The last row is still pending, so it has to be written before LoadedRows and the encoded
    // cells are read.
    loader->FlushRows();
    // Binary mode keeps line ends inside text cells as they are. The records end with NUL, so a
    // cell may contain line breaks.
    std::ofstream output(out, std::ios::binary);
    output << connection->Texts.at(0) << '\0' << loader->Command()->SQL() << '\0' << loader->LoadedRows()
           << '\0';
    for (const std::string& cell : loader->Encoder().Encoded)
        output << cell << '\0';
    loader->Finish();
}

} // namespace
} // namespace tessaly
