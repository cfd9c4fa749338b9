#include "dataset/QvLoader.h"

#include "dataset/MemDataSharedObject.h"
#include "dataset/QvAccess.h"
#include "dataset/QvRecordSet.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

TQvLoaderColumn* TQvLoaderColumns::GetItem(int32_t index) const {
    if (index < 0 || index >= Count())
        throw EListError(FormatArgs, QvLoaderConsts::SListIndexError, index);
    return FItems[static_cast<size_t>(index)].get();
}

void TQvLoaderColumns::SetItem(int32_t index, std::unique_ptr<TQvLoaderColumn> column) {
    GetItem(index);
    FItems[static_cast<size_t>(index)] = std::move(column);
}

TQvLoaderColumn* TQvLoaderColumns::Add(std::unique_ptr<TQvLoaderColumn> column) {
    FItems.push_back(std::move(column));
    return FItems.back().get();
}

int32_t TQvLoaderColumns::IndexOf(const std::string& name) const {
    const std::string upper = UpperCase(name);
    for (int32_t i = 0; i < Count(); ++i)
        if (UpperCase(FItems[static_cast<size_t>(i)]->Name) == upper)
            return i;
    return -1;
}

TQvLoaderColumn* TQvLoaderColumns::FindColumn(const std::string& name) const {
    const int32_t index = IndexOf(name);
    return index < 0 ? nullptr : FItems[static_cast<size_t>(index)].get();
}

TQvLoaderColumn* TQvLoaderColumns::ColumnByName(const std::string& name) const {
    TQvLoaderColumn* column = FindColumn(name);
    if (column == nullptr)
        throw Exception(QvLoaderConsts::SInvalidColumnName);
    return column;
}

void TQvLoader::FillColumn(TQvLoaderColumn& column, const TFieldDesc& field) {
    column.ActualFieldNo = field.ActualFieldNo();
    column.Name = field.Name();
    column.DataType = field.GetDataType();
    column.SubDataType = field.SubDataType();
    const uint16_t type = column.DataType;
    const bool numeric = (type >= dtInt8 && type <= dtDouble) || (type >= dtCurrency && type <= dtDecimalBCD);
    if (numeric) {
        column.Precision = field.Length();
        column.Scale = field.Scale();
    } else {
        column.Size = field.Length();
        column.DataSize = field.Size();
    }
}

bool TQvLoader::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propLoaderQuoteNames:
        FQuoteNames = value.AsBoolean();
        return true;
    case propLoaderNullValuesAfterRow:
        FNullValuesAfterRow = value.AsBoolean();
        return true;
    default:
        RaiseInvalidProp("TQvLoader.SetProp", prop);
    }
}

bool TQvLoader::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propLoaderQuoteNames:
        value = Variant(FQuoteNames);
        return true;
    case propLoaderNullValuesAfterRow:
        value = Variant(FNullValuesAfterRow);
        return true;
    default:
        RaiseInvalidProp("TQvLoader.GetProp", prop);
    }
}

TQvLoaderColumnClass TQvLoader::GetColumnClass() const {
    return []() { return std::make_unique<TQvLoaderColumn>(); };
}

void TQvLoader::Prepare() {
    FHasObjectValues = false;
    CheckTableName();
    Reset();
    InternalPrepare();
}

void TQvLoader::Prepare(int32_t) {
    Prepare();
}

void TQvLoader::Reset() {
    FLastRow = -1;
    FLoadedRows = 0;
}

void TQvLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
    if (col >= FColumns.Count())
        throw Exception(QvLoaderConsts::SInvalidColumnNumber);
    if (row < FLastRow + 1 || row < 1 || row > FLastRow + 2)
        throw Exception(QvLoaderConsts::SInvalidRowNumber);
    if (!IsPutColumnDataAllowed())
        throw Exception(QvLoaderConsts::SPutDataOutsideEvent);
    FLastRow = row - 1;
    DoPutColumnData(col, row, value);
}

std::unique_ptr<TQvRecordSet> TQvLoader::OpenColumnsQuery() {
    Assert(FConnection != nullptr, "TQvLoader: the columns of a table need a connection");
    std::unique_ptr<TQvRecordSet> recordSet = FConnection->GetRecordSetClass()();
    recordSet->SetConnection(FConnection);
    recordSet->SetTransaction(FTransaction);
    recordSet->SetProp(propFetchAll, Variant(true));
    // Normalised like the INSERT's table name, never sent as it stands: whatever the
    // text holds, it stays one (quoted) name and cannot start a second statement.
    const std::string table = recordSet->GetCommand()->GetSQLInfo()->NormalizeName(FTableName, false, false);
    recordSet->SetSQL("SELECT * FROM " + table + " WHERE 1=0");
    recordSet->Open();
    return recordSet;
}

void TQvLoader::CreateColumns() {
    CheckTableName();
    FColumns.Clear();
    std::unique_ptr<TQvRecordSet> recordSet = OpenColumnsQuery();
    const TQvLoaderColumnClass columnClass = GetColumnClass();
    TFieldDescs& fields = recordSet->Fields();
    for (int i = 0; i < fields.Count(); ++i) {
        const TFieldDesc* field = fields[i];
        // Parts of a structured column and calculated fields are no columns of the table.
        if (field->HasParent() || field->FieldDescKind() == fdkCalculated)
            continue;
        if (field->ReadOnly() && FSkipReadOnlyFields)
            continue;
        std::unique_ptr<TQvLoaderColumn> column = columnClass();
        FillColumn(*column, *field);
        FColumns.Add(std::move(column));
    }
    recordSet->Close();
}

void TQvLoader::FillColumnsFieldNo() {
    CheckTableName();
    std::unique_ptr<TQvRecordSet> recordSet = OpenColumnsQuery();
    for (int32_t i = 0; i < FColumns.Count(); ++i) {
        TQvLoaderColumn* column = FColumns.GetItem(i);
        if (column->ActualFieldNo >= 0)
            continue;
        // The record set's own look-up reads nested and source names too; a column
        // of the table is a top-level field of that name.
        TFieldDescs& fields = recordSet->Fields();
        for (int f = 0; f < fields.Count(); ++f)
            if (!fields[f]->HasParent() && SameText(fields[f]->Name(), column->Name)) {
                column->ActualFieldNo = fields[f]->ActualFieldNo();
                break;
            }
    }
    recordSet->Close();
}

void TQvLoader::CheckTableName() const {
    if (TrimText(FTableName).empty())
        throw Exception(QvLoaderConsts::STableNameNotDefined);
}

void TQvLoader::HoldObjectValue(const Variant& value) {
    if (value.VType() != varObjectRef)
        return;
    if (TSharedObject* shared = TSharedObject::FromVariant(value)) {
        shared->AddRef();
        FHasObjectValues = true;
    }
}

void TQvLoader::ReleaseObjectValue(const Variant& value) {
    if (value.VType() != varObjectRef)
        return;
    TSharedObject::Free(TSharedObject::FromVariant(value));
}

void TQvLoader::DiscardRow() {
    if (FLoadedRows <= FLastRow)
        --FLastRow;
}

// ---------------------------------------------------------------------------
// TQvSimpleLoader

TQvSimpleLoader::~TQvSimpleLoader() {
    try {
        ReleaseAllHeld();
    } catch (...) {
    }
}

void TQvSimpleLoader::RaiseAbstractLoader() {
    RaiseAbstract();
}

void TQvSimpleLoader::Init() {
    CreateCommand();
    if (FCommand)
        FCommand->SetProp(propSkipSQLParsing, Variant(true));
}

void TQvSimpleLoader::SetCommand(std::unique_ptr<TQvCommand> command) {
    FCommand = std::move(command);
}

void TQvSimpleLoader::Reset() {
    TQvLoader::Reset();
    ReleaseAllHeld();
    if (FCommand)
        FCommand->ClearParams();
}

std::string TQvSimpleLoader::InsertSQL() {
    TSQLInfo* info = FCommand->GetSQLInfo();
    std::string text;
    text.reserve(1024);
    text += "INSERT INTO ";
    // Normalised, never passed as it stands: any text stays one (quoted) name.
    text += info->NormalizeName(TableName(), false, false);
    text += '(';
    TQvLoaderColumns& columns = Columns();
    for (int32_t i = 0; i < columns.Count(); ++i) {
        if (i > 0)
            text += ',';
        text += info->NormalizeName(columns.GetItem(i)->Name, QuoteNames(), false);
    }
    text += ") VALUES (";
    for (int32_t i = 0; i < columns.Count(); ++i)
        text += i == 0 ? "?" : ",?";
    text += ')';
    return text;
}

void TQvSimpleLoader::InternalPrepare() {
    FCommand->Unprepare();
    FCommand->SetConnection(Connection());
    const std::string text = InsertSQL();
    TQvLoaderColumns& columns = Columns();
    TParamDescs& params = FCommand->Params();
    for (int32_t i = params.Count(); i < columns.Count(); ++i) {
        TQvLoaderColumn* column = columns.GetItem(i);
        std::unique_ptr<TParamDesc> param = FCommand->GetParamDescClass()();
        param->SetDataType(column->DataType);
        param->SetSize(column->Size);
        param->SetParamType(pdInput);
        params.Add(param.release());
    }
    FHeld.assign(static_cast<size_t>(columns.Count()), Variant());
    FCommand->SetSQL(text);
    FCommand->Prepare();
}

bool TQvSimpleLoader::IsPutColumnDataAllowed() {
    return FCommand && !FCommand->SQL().empty();
}

void TQvSimpleLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
    // The first cell of the next row writes the current one, unless a cell that
    // skipped a row has already written it: it must not go to the server twice.
    if (LastRow() != -1 && row > LastRow() + 1 && LoadedRows() <= LastRow())
        ExecuteRow();
    TQvLoader::PutColumnData(col, row, value);
}

void TQvSimpleLoader::DoPutColumnData(int32_t col, int32_t, const Variant& value) {
    TParamDesc* param = FCommand->Params().GetItem(col);
    param->SetValue(value);
    const size_t index = static_cast<size_t>(col);
    if (index < FHeld.size()) {
        ReleaseHeld(index);
        if (value.VType() == varObjectRef && TSharedObject::FromVariant(value) != nullptr) {
            HoldObjectValue(value);
            FHeld[index] = value;
        }
    }
}

void TQvSimpleLoader::ExecuteRow() {
    FCommand->Execute();
    SetLoadedRows(LastRow() + 1);
    ClearRowValues();
}

void TQvSimpleLoader::ClearRowValues() {
    if (!NullValuesAfterRow())
        return; // the next row repeats these values, references included
    TParamDescs& params = FCommand->Params();
    for (int32_t i = 0; i < params.Count(); ++i) {
        TParamDesc* param = params.GetItem(i);
        // A parameter must not keep pointing at a value the loader lets go of.
        if (static_cast<size_t>(i) < FHeld.size() && !FHeld[static_cast<size_t>(i)].IsEmpty()) {
            param->SetValue(Variant::Null());
            ReleaseHeld(static_cast<size_t>(i));
        }
        param->SetNull(true);
    }
}

void TQvSimpleLoader::FlushRows() {
    if (LoadedRows() <= LastRow())
        ExecuteRow();
}

void TQvSimpleLoader::Finish() {
    FCommand->Unprepare();
    Reset();
    TQvLoader::Finish();
}

void TQvSimpleLoader::ReleaseHeld(size_t index) {
    Variant held = FHeld[index];
    FHeld[index] = Variant();
    ReleaseObjectValue(held);
}

void TQvSimpleLoader::ReleaseAllHeld() {
    for (size_t i = 0; i < FHeld.size(); ++i)
        ReleaseHeld(i);
}

} // namespace tessaly
