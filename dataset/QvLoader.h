#pragma once
// The driver-neutral base of a loader: the target columns, the loading properties,
// the order in which cells may arrive (row 1 first, then the current row or the
// next one, never a skipped or revisited row) and the row counters. Drivers derive
// the statement or bulk-protocol side from it. The loader rolls nothing back: a
// failed row is simply not counted.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemData.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvLoaderConsts {
constexpr const char* STableNameNotDefined = "TableName must be defined";
constexpr const char* SInvalidColumnNumber = "Invalid column number";
constexpr const char* SInvalidRowNumber = "Invalid row number";
constexpr const char* SPutDataOutsideEvent =
    "The PutColumnData method must be called from the OnPutData event only";
constexpr const char* SInvalidColumnName = "Invalid column name";
constexpr const char* SListIndexError = "List index out of bounds (%d)";
} // namespace QvLoaderConsts

constexpr int32_t propLoaderQuoteNames = 21;
constexpr int32_t propLoaderNullValuesAfterRow = 98;

class TQvConnection;
class TQvTransaction;
class TQvRecordSet;
class TQvLoader;
using TQvLoaderClass = std::unique_ptr<TQvLoader> (*)();

class TQvLoaderColumn : public TObject {
    TESSALY_CLASS(TQvLoaderColumn, TObject)
public:
    TQvLoaderColumn() = default;

    virtual void SetDataType(uint16_t value) { DataType = value; }

    int32_t ActualFieldNo = -1;
    std::string Name;
    uint16_t DataType = 0;
    uint16_t SubDataType = 0;
    int32_t Size = 0;
    int32_t DataSize = 0;
    int32_t Precision = 0;
    int32_t Scale = 0;
};

using TQvLoaderColumnClass = std::unique_ptr<TQvLoaderColumn> (*)();

// Owns its columns.
class TQvLoaderColumns {
public:
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TQvLoaderColumn* GetItem(int32_t index) const;
    void SetItem(int32_t index, std::unique_ptr<TQvLoaderColumn> column);
    TQvLoaderColumn* Add(std::unique_ptr<TQvLoaderColumn> column);
    void Clear() { FItems.clear(); }
    // Names compared in upper case; -1 when absent.
    int32_t IndexOf(const std::string& name) const;
    TQvLoaderColumn* FindColumn(const std::string& name) const;
    // "Invalid column name" when absent.
    TQvLoaderColumn* ColumnByName(const std::string& name) const;

private:
    std::vector<std::unique_ptr<TQvLoaderColumn>> FItems;
};

class TQvLoader : public TObject {
    TESSALY_CLASS(TQvLoader, TObject)
public:
    TQvLoader() = default;

    // Builds through Init, so that a descendant's set-up (its command) takes part.
    template <class T> static std::unique_ptr<T> Create() {
        std::unique_ptr<T> loader(new T());
        static_cast<TQvLoader*>(loader.get())->Init();
        return loader;
    }
    // The class reference a connection hands out.
    template <class T> static TQvLoaderClass ClassOf() {
        return []() -> std::unique_ptr<TQvLoader> { return Create<T>(); };
    }

    virtual void SetConnection(TQvConnection* connection) { FConnection = connection; }
    virtual void SetTransaction(TQvTransaction* transaction) { FTransaction = transaction; }
    // Copies a field descriptor of the table into a loader column.
    virtual void FillColumn(TQvLoaderColumn& column, const TFieldDesc& field);
    // Driver loaders answer their own ids first and pass the rest here: 21 quotes
    // every column name, 98 writes NULL for a column a row does not give.
    virtual bool SetProp(int32_t prop, const Variant& value);
    virtual bool GetProp(int32_t prop, Variant& value);
    virtual TQvLoaderColumnClass GetColumnClass() const;
    virtual void Prepare();
    // The base ignores the count; a bulk loader takes it as its batch size.
    virtual void Prepare(int32_t rowCount);
    virtual void Reset();
    virtual void FlushRows() {}
    virtual void Finish() {}
    // Col is 0-based, Row 1-based: the first cell belongs to row 1, every later one
    // to the current row or the next.
    virtual void PutColumnData(int32_t col, int32_t row, const Variant& value);

    // Replaces the columns with the table's own, as the server describes them; a
    // read-only column is left out while SkipReadOnlyFields is set.
    void CreateColumns();
    // Gives each column that lacks it the position of the table's column of that
    // name (letter case ignored); no column is added or removed.
    void FillColumnsFieldNo();
    void CheckTableName() const;
    // Takes or drops the loader's reference to a shared object (a BLOB) a value
    // carries; other values are left alone.
    void HoldObjectValue(const Variant& value);
    void ReleaseObjectValue(const Variant& value);
    // Steps back over a row that is being filled and not yet written.
    void DiscardRow();

    TQvConnection* Connection() const { return FConnection; }
    TQvTransaction* Transaction() const { return FTransaction; }
    const std::string& TableName() const { return FTableName; }
    void SetTableName(std::string value) { FTableName = std::move(value); }
    TQvLoaderColumns& Columns() { return FColumns; }
    int32_t LastRow() const { return FLastRow; }
    int32_t LoadedRows() const { return FLoadedRows; }
    bool SkipReadOnlyFields() const { return FSkipReadOnlyFields; }
    void SetSkipReadOnlyFields(bool value) { FSkipReadOnlyFields = value; }
    bool HasObjectValues() const { return FHasObjectValues; }
    bool QuoteNames() const { return FQuoteNames; }
    bool NullValuesAfterRow() const { return FNullValuesAfterRow; }

protected:
    virtual void Init() {}
    virtual void InternalPrepare() {}
    virtual void DoPutColumnData(int32_t, int32_t, const Variant&) {}
    virtual bool IsPutColumnDataAllowed() { return true; }
    void SetLoadedRows(int32_t value) { FLoadedRows = value; }

private:
    // The table's columns described by the server: a query that returns no row.
    std::unique_ptr<TQvRecordSet> OpenColumnsQuery();

    TQvConnection* FConnection = nullptr;
    TQvTransaction* FTransaction = nullptr;
    std::string FTableName;
    TQvLoaderColumns FColumns;
    int32_t FLastRow = 0;
    int32_t FLoadedRows = 0;
    bool FSkipReadOnlyFields = true;
    bool FHasObjectValues = false;
    bool FQuoteNames = false;
    bool FNullValuesAfterRow = true;
};

class TQvCommand;

// Writes every row with one execution of a prepared "INSERT INTO" statement. A
// driver supplies CreateCommand (a command of its own class, stored by SetCommand).
//
// A shared value (a BLOB) given for a column is held by the loader for as long as
// a parameter may still send it: until the column gets another value, the row's
// parameters are set to NULL, or the loader is reset. Each reference is dropped
// exactly once, also when a later row does not give that column.
class TQvSimpleLoader : public TQvLoader {
    TESSALY_CLASS(TQvSimpleLoader, TQvLoader)
public:
    ~TQvSimpleLoader() override;

    void Reset() override;
    void FlushRows() override;
    void Finish() override;
    void PutColumnData(int32_t col, int32_t row, const Variant& value) override;

    TQvCommand* Command() const { return FCommand.get(); }
    // The statement text built from the table and column names.
    std::string InsertSQL();

protected:
    TQvSimpleLoader() = default;
    // Creates the command; then the command takes its text as final, unscanned.
    void Init() override;
    virtual void CreateCommand() { RaiseAbstractLoader(); }
    virtual void ExecuteRow();
    void SetCommand(std::unique_ptr<TQvCommand> command);
    void InternalPrepare() override;
    void DoPutColumnData(int32_t col, int32_t row, const Variant& value) override;
    bool IsPutColumnDataAllowed() override;
    void ClearRowValues();

private:
    [[noreturn]] static void RaiseAbstractLoader();
    void ReleaseHeld(size_t index);
    void ReleaseAllHeld();

    std::unique_ptr<TQvCommand> FCommand;
    // Per column: the shared value the loader holds a reference to, or empty.
    std::vector<Variant> FHeld;
};

} // namespace tessaly
