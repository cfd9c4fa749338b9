/*
 * Cells that arrive one by one are turned into batched INSERTs. InternalPrepare reads the table's
 * fields, gives each column that is not skipped a parameter with room for a whole batch, and calls
 * BeforeLoad. PutColumnData gathers the current row in FValues; the next row's first cell makes
 * PutRowToParams copy it into the arrays, and ExecuteBatch sends a full batch. The last row has no
 * successor, so FlushRows has to send it before AfterLoad runs and FreePrepared drops the command.
 * TTDS7Loader decides which columns are skipped and switches identity inserts around the load.
 */
#include "tds/TdsLoader.h"

#include <exception>

#include "dataset/MemDataBlob.h"
#include "dataset/QvAccess.h"
#include "dataset/QvProps.h"
#include "dataset/QvRecordSet.h"
#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSClasses.h"
#include "mssql/MSConnection.h"
#include "mssql/MSSQLInfo.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Text, binary and large types take their length from each value, not from the column.
bool HasValueSizedParam(uint16_t dataType) {
    switch (dataType) {
    case dtString:
    case dtStringByRef:
    case dtWideString:
    case dtWideStringByRef:
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef:
    case dtBlob:
    case dtMemo:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// TTDSLoader

TTDSLoader::TTDSLoader() {
    // Read-only fields take part in the INSERT unless the caller turns skipping on;
    // TTDS7Loader::IsColumnSkipped reads this setting.
    SetSkipReadOnlyFields(false);
}

TTDSLoader::~TTDSLoader() {
    FreePrepared();
}

// InternalPrepare and PutRowToParams cast the columns statically to TSqlLoaderColumn, so an
// override has to hand out a type derived from it.
TQvLoaderColumnClass TTDSLoader::GetColumnClass() const {
    return []() -> std::unique_ptr<TQvLoaderColumn> { return std::make_unique<TSqlLoaderColumn>(); };
}

void TTDSLoader::Prepare() {
    TQvLoader::Prepare();
}

// Goes through the virtual Prepare(), so a derived class's checks run for this form too.
void TTDSLoader::Prepare(int32_t) {
    Prepare();
}

void TTDSLoader::Reset() {
    TQvLoader::Reset();
    // Array places are counted as LastRow() - FFirstRow, so this has to go back to the start
    // together with the base class's state.
    FFirstRow = 0;
}

// The INSERT and the identity statements both come from here and so share one connection and
// transaction. IDENTITY_INSERT is a setting of the session and would not help an INSERT sent on
// another one.
std::unique_ptr<TQvCommand> TTDSLoader::NewCommand() const {
    Assert(Connection() != nullptr, "TTDSLoader needs a connection");
    std::unique_ptr<TQvCommand> command = Connection()->GetCommandClass()();
    command->SetConnection(Connection());
    command->SetTransaction(Transaction());
    return command;
}

std::string TTDSLoader::QuoteName(const std::string& name) const {
    return MSSQLInfo().QuoteIfNeeded(name);
}

std::string TTDSLoader::GetParamMarker(const TParamDesc& param) const {
    return "@" + param.GetName();
}

// InternalPrepare calls this for every column, so a concrete loader has to override it; reaching
// this body is an error.
bool TTDSLoader::IsColumnSkipped(const TFieldDesc&, TParamDesc&) {
    RaiseAbstract();
}

void TTDSLoader::InternalPrepare() {
    FreePrepared();
    // The default is written back, so RowsPerBatch() reports 1000 from here on.
    if (FRowsPerBatch <= 0)
        FRowsPerBatch = 1000;
    // Fixed for the whole load, because the parameter arrays are sized from it; a later
    // SetRowsPerBatch counts from the next preparation.
    FBatchSize = FRowsPerBatch;

    // The full name from its parts, each quoted where needed; the catalog only when
    // it is not the current database.
    const TMSSQLInfo& info = MSSQLInfo();
    std::string catalog, schema, name;
    info.SplitObjectName(TrimBlanks(TableName()), catalog, schema, name);
    FFullTableName = QuoteName(name);
    // With a catalog but no schema the dot is still written, which keeps the schema's place in the
    // name. With Sales as the current database, Sales.dbo.Items becomes dbo.Items, while
    // Stock.dbo.Items keeps all three parts.
    if (!schema.empty() || !catalog.empty())
        FFullTableName = QuoteName(schema) + "." + FFullTableName;
    if (!catalog.empty() && !SameText(info.UnQuote(catalog), Connection()->Database()))
        FFullTableName = QuoteName(catalog) + "." + FFullTableName;

    // FCommand is what IsLoading tests, so any failure below has to free it again, or a
    // half-prepared loader would accept cells.
    try {
        FRecordSet = Connection()->GetRecordSetClass()();
        FRecordSet->SetConnection(Connection());
        FRecordSet->SetTransaction(Transaction());
        FRecordSet->SetProp(propFetchAll, Variant(true));
        // Returns no rows, only the description of the table's fields.
        FRecordSet->SetSQL("select top 0 * from " + FFullTableName);
        FRecordSet->Open();
        TFieldDescs& fields = FRecordSet->Fields();
        TQvLoaderColumns& columns = Columns();
        if (fields.Count() < columns.Count())
            throw Exception(TdsLoaderConsts::SFieldsCountLessColumns);

        FCommand = NewCommand();
        // One cell for each column, skipped ones included, because PutColumnData indexes by column
        // number.
        FValues.assign(static_cast<size_t>(columns.Count()), Variant());

        std::string insertText, valuesText;
        std::vector<std::pair<int32_t, TParamDesc*>> markers;
        for (int32_t i = 0; i < columns.Count(); ++i) {
            auto* column = static_cast<TSqlLoaderColumn*>(columns.GetItem(i));
            TFieldDesc* field = FRecordSet->FieldByName(column->Name);
            std::unique_ptr<TParamDesc> param = FCommand->GetParamDescClass()();
            // Numbered by column position, so skipped columns leave gaps: with the second of three
            // skipped, the names are p1 and p3.
            param->SetName(Format("p%d", i + 1));
            param->SetDataType(column->DataType);
            param->SetParamType(pdInput);
            column->ActualFieldNo = field->ActualFieldNo();
            if (!HasValueSizedParam(column->DataType))
                param->SetSize(field->Length());
            column->FSkipped = IsColumnSkipped(*field, *param);
            column->FParam = nullptr;
            if (column->FSkipped)
                continue;
            // Room for a full batch; a shorter last batch passes its own row count to
            // ExecuteBatch.
            param->SetArraySize(FBatchSize);
            TParamDesc* kept = param.get();
            // The command's parameter list takes ownership here. The column keeps a plain pointer,
            // which FreePrepared clears before it destroys the command.
            FCommand->Params().Add(param.release());
            column->FParam = kept;

            insertText += insertText.empty() ? "INSERT INTO " + FFullTableName + " (" : ", ";
            insertText += QuoteNames() ? MSSQLInfo().Quote(column->Name) : QuoteName(column->Name);
            if (!valuesText.empty())
                valuesText += ", ";
            // Taken after the separator and before the marker, so it is the marker's own
            // zero-based place in the VALUES list.
            markers.emplace_back(static_cast<int32_t>(valuesText.size()), kept);
            valuesText += GetParamMarker(*kept);
        }

        FCommand->SetProp(propSkipSQLParsing, Variant(true));
        const std::string head = insertText + ") VALUES (";
        FCommand->SetSQL(head + valuesText + ")");
        // The markers' places are known from the build, so no scan of the text (whose
        // quoted names may hold anything) is needed.
        for (const auto& [offset, param] : markers) {
            // For "INSERT INTO t (a, b) VALUES (" the head has 29 characters. Two "?" markers lie
            // at offsets 0 and 3, giving the ranges 29 to 30 and 32 to 33, the end not included.
            const int32_t start = static_cast<int32_t>(head.size()) + offset;
            const int32_t length = static_cast<int32_t>(GetParamMarker(*param).size());
            FCommand->AddParamInfo("", start, start + length, param);
        }
        // Comes last because an override may use the open record set and the full table name, and
        // inside the try so that its failure also frees everything.
        BeforeLoad();
    } catch (...) {
        FreePrepared();
        throw;
    }
}

void TTDSLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
    // Row numbers here start at 1 while LastRow() starts at 0, so LastRow() + 2 is the row after
    // the current one. With LastRow() at 999 and FFirstRow at 0, a cell for row 1001 stores the
    // finished row in place 999 and sends 1000 rows. This must happen before the new value
    // overwrites a cell of the finished row.
    if (LastRow() != -1 && row == LastRow() + 2) {
        PutRowToParams(LastRow() - FFirstRow);
        if (LastRow() + 1 - FFirstRow >= FBatchSize)
            ExecuteBatch();
    }
    TQvLoader::PutColumnData(col, row, value);
    Variant& cell = FValues[static_cast<size_t>(col)];
    ReleaseObjectValue(cell);
    cell = value;
    HoldObjectValue(cell);
}

void TTDSLoader::PutRowToParams(int32_t item) {
    TQvLoaderColumns& columns = Columns();
    for (int32_t i = 0; i < columns.Count(); ++i) {
        auto* column = static_cast<TSqlLoaderColumn*>(columns.GetItem(i));
        Variant& value = FValues[static_cast<size_t>(i)];
        try {
            if (!column->FSkipped && column->FParam != nullptr) {
                TParamDesc* param = column->FParam;
                // Text for a large binary column is wrapped in a blob that FBlobs keeps alive
                // until FreePrepared, since the parameter array refers to it until the batch is
                // sent. Empty text is marked as NULL.
                if (column->DataType == dtBlob && VarIsStr(value)) {
                    auto* blob = new TBlob();
                    FBlobs.push_back(blob);
                    blob->SetAsAnsiString(VarToStr(value));
                    param->SetItemObject(item, blob);
                    param->SetItemNull(item, blob->IsEmpty());
                } else {
                    // Array places are used again by each batch, so the earlier value is cleared
                    // before the new one goes in.
                    param->SetItemValue(item, Variant());
                    param->SetItemValue(item, value);
                }
            }
        } catch (...) {
            // The cell gives up its value on failure as well, under the same NullValuesAfterRow
            // rule.
            ClearCell(value);
            throw;
        }
        ClearCell(value);
    }
}

// With NullValuesAfterRow off the next row repeats the cell, and a shared value in it
// keeps the loader's reference until the cell is overwritten or the load ends.
void TTDSLoader::ClearCell(Variant& value) {
    if (!NullValuesAfterRow())
        return;
    ReleaseObjectValue(value);
    // A column that gets no value in the next row is then loaded as NULL.
    value = Variant::Null();
}

void TTDSLoader::ExecuteBatch() {
    // The rows from FFirstRow to LastRow(), both included: 1000 and 1249 give 250.
    const int32_t pending = LastRow() + 1 - FFirstRow;
    TParamDescs& params = FCommand->Params();
    if (params.Count() > 0 && params.GetItem(0)->GetArraySize() > 1)
        FCommand->ExecuteBatch(pending, 0);
    else
        FCommand->Execute();
    // Moved on only after the command succeeded; the next row then takes place 0 of the arrays.
    FFirstRow = LastRow() + 1;
    SetLoadedRows(FFirstRow);
}

void TTDSLoader::FlushRows() {
    // Nothing is waiting when FFirstRow has passed LastRow(), as with 0 and -1 before the first
    // row.
    if (!IsLoading() || FFirstRow > LastRow())
        return;
    // The last row is still in FValues, because only a cell of a following row would have moved it
    // to the arrays.
    PutRowToParams(LastRow() - FFirstRow);
    ExecuteBatch();
}

void TTDSLoader::Finish() {
    TQvLoader::Finish();
    std::exception_ptr failure;
    // AfterLoad has to run while the command still exists. Its exception is held back so that the
    // release and Reset happen first, and is then thrown on to the caller.
    if (IsLoading()) {
        try {
            AfterLoad();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    FreePrepared();
    Reset();
    if (failure)
        std::rethrow_exception(failure);
}

// Also serves as the clean start of InternalPrepare and can be called when nothing is prepared.
// The blobs are released after the command, whose parameters refer to them.
void TTDSLoader::FreePrepared() {
    for (Variant& value : FValues)
        ReleaseObjectValue(value);
    FValues.clear();
    TQvLoaderColumns& columns = Columns();
    for (int32_t i = 0; i < columns.Count(); ++i)
        if (auto* column = dynamic_cast<TSqlLoaderColumn*>(columns.GetItem(i)))
            column->FParam = nullptr;
    FCommand.reset();
    FRecordSet.reset();
    for (TBlob* blob : FBlobs)
        TSharedObject::Release(blob);
    FBlobs.clear();
}

// ---------------------------------------------------------------------------
// TTDS7Loader

TTDS7Loader::~TTDS7Loader() {
    // A loader dropped in the middle of a load still switches explicit identity
    // values off, so the session is left as it was found.
    if (IsLoading()) {
        // Done here because the base destructor could no longer reach this class's AfterLoad. An
        // exception must not leave a destructor, so it is dropped.
        try {
            AfterLoad();
        } catch (...) {
        }
    }
}

void TTDS7Loader::FillColumn(TQvLoaderColumn& column, const TFieldDesc& field) {
    TTDSLoader::FillColumn(column, field);
    if (auto* msColumn = dynamic_cast<TMSLoaderColumn*>(&column))
        msColumn->IsWide = (field.SubDataType() & 0x8000) != 0;
}

bool TTDS7Loader::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propLoaderKeepIdentity:
        // Read during preparation, to choose the columns and the identity statement, and again in
        // AfterLoad, so it must keep its value from Prepare to Finish.
        FKeepIdentity = value.AsBoolean();
        return true;
    case propLoaderOption1067:
        FOption1067 = value.AsBoolean();
        return true;
    case propLoaderRowsPerBatch:
        SetRowsPerBatch(value.AsInteger());
        return true;
    case propLoaderOption1069:
        FOption1069 = value.AsInteger();
        return true;
    case propLoaderOption1070:
        FOption1070 = value.AsBoolean();
        return true;
    case propLoaderOption1071:
        FOption1071 = value.AsBoolean();
        return true;
    case propLoaderOption1072:
        FOption1072 = value.AsBoolean();
        return true;
    default:
        return TTDSLoader::SetProp(prop, value);
    }
}

bool TTDS7Loader::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propLoaderKeepIdentity:
        value = Variant(FKeepIdentity);
        return true;
    case propLoaderOption1067:
        value = Variant(FOption1067);
        return true;
    case propLoaderRowsPerBatch:
        value = Variant(RowsPerBatch());
        return true;
    case propLoaderOption1069:
        value = Variant(FOption1069);
        return true;
    case propLoaderOption1070:
        value = Variant(FOption1070);
        return true;
    case propLoaderOption1071:
        value = Variant(FOption1071);
        return true;
    case propLoaderOption1072:
        value = Variant(FOption1072);
        return true;
    default:
        return TTDSLoader::GetProp(prop, value);
    }
}

TQvLoaderColumnClass TTDS7Loader::GetColumnClass() const {
    return []() -> std::unique_ptr<TQvLoaderColumn> { return std::make_unique<TMSLoaderColumn>(); };
}

void TTDS7Loader::CheckDirectProvider() {
    Assert(Connection() != nullptr, "TTDS7Loader needs a connection");
    Variant provider;
    Connection()->GetProp(propProvider, provider);
    // The connection knows no provider but the direct one: "auto" is that one too.
    if (provider.IsNull() || provider.IsEmpty() ||
        (provider.AsInteger() != prDirect && provider.AsInteger() != prAuto))
        throw Exception(TdsLoaderConsts::SOnlyDirectSupported);
}

void TTDS7Loader::Prepare() {
    // Checked first, so a refused provider stops the call before the base class prepares anything.
    CheckDirectProvider();
    TTDSLoader::Prepare();
}

void TTDS7Loader::Prepare(int32_t) {
    Prepare();
}

// All markers look alike, so a parameter is tied to its place only by the position InternalPrepare
// records with AddParamInfo.
std::string TTDS7Loader::GetParamMarker(const TParamDesc&) const {
    return "?";
}

// A kept identity column still has to pass the other two tests. Timestamp columns are left out in
// every case, because SQL Server generates their values and refuses explicit ones.
bool TTDS7Loader::IsColumnSkipped(const TFieldDesc& field, TParamDesc&) {
    if (field.IsAutoIncrement() && !FKeepIdentity)
        return true;
    if (SkipReadOnlyFields() && field.ReadOnly())
        return true;
    const auto* sqlField = dynamic_cast<const TSqlFieldDesc*>(&field);
    return sqlField != nullptr && sqlField->FIsTimestamp;
}

std::string TTDS7Loader::IdentityInsertSQL(bool on) const {
    return "SET IDENTITY_INSERT " + FullTableName() + (on ? " ON" : " OFF");
}

void TTDS7Loader::RunIdentityInsert(TQvCommand& command, bool on) {
    command.SetSQL(IdentityInsertSQL(on));
    command.Execute();
}

// Looks at the table's own fields, since SET IDENTITY_INSERT fails on a table without an identity
// column.
void TTDS7Loader::BeforeLoad() {
    FIdentityCommand.reset();
    bool hasIdentity = false;
    TFieldDescs& fields = RecordSet()->Fields();
    for (int i = 0; i < fields.Count() && !hasIdentity; ++i)
        hasIdentity = fields[i]->IsAutoIncrement();
    if (!hasIdentity)
        return;
    std::unique_ptr<TQvCommand> command = NewCommand();
    if (FKeepIdentity) {
        // Without it every row's identity value is refused: the load cannot run.
        RunIdentityInsert(*command, true);
        // Stored only after the statement succeeded, so AfterLoad switches off only what was
        // really switched on.
        FIdentityCommand = std::move(command);
        return;
    }
    // Only a precaution for a session that left it ON; a user who may not alter the
    // table is refused here and still loads.
    try {
        RunIdentityInsert(*command, false);
        FIdentityCommand = std::move(command);
    } catch (const Exception&) {
    }
}

void TTDS7Loader::AfterLoad() {
    // Moved out first, so the command is gone even if the statement throws, and a second call does
    // nothing.
    std::unique_ptr<TQvCommand> command = std::move(FIdentityCommand);
    if (command && FKeepIdentity)
        RunIdentityInsert(*command, false);
}

} // namespace tessaly
