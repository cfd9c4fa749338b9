#pragma once
// The table loader of a TDS connection: rows are collected in the parameter arrays of
// one parameterised INSERT and sent a batch at a time (RowsPerBatch rows, 1000 by
// default) through an ordinary command of the connection.
//
// Every part of the table name and every column name goes into the statements through
// the SQL Server naming rules (quoted where needed, "]" doubled), so a name such as
// `t; DROP TABLE x` stays one name of one statement.
//
// TTDS7Loader adds identity values (KeepIdentity) with SET IDENTITY_INSERT around the
// load. A failure to switch it back OFF after the load is raised from Finish, after
// everything else is released: the session would otherwise keep IDENTITY_INSERT ON
// while the load reported success.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/QvLoader.h"
#include "dataset/QvParamDesc.h"

namespace tessaly {

class TBlob;
class TQvCommand;
class TQvRecordSet;
class TFieldDesc;

namespace TdsLoaderConsts {
constexpr const char* SOnlyDirectSupported = "Only Direct supported";
constexpr const char* SFieldsCountLessColumns = "Table fields count < Columns.Count";
} // namespace TdsLoaderConsts

constexpr int32_t propLoaderKeepIdentity = 1066;
constexpr int32_t propLoaderOption1067 = 1067;
constexpr int32_t propLoaderRowsPerBatch = 1068;
constexpr int32_t propLoaderOption1069 = 1069;
constexpr int32_t propLoaderOption1070 = 1070;
constexpr int32_t propLoaderOption1071 = 1071;
constexpr int32_t propLoaderOption1072 = 1072;

class TTDSLoader : public TQvLoader {
    TESSALY_CLASS(TTDSLoader, TQvLoader)
public:
    ~TTDSLoader() override;

    bool IsLoading() const { return FCommand != nullptr; }
    TQvLoaderColumnClass GetColumnClass() const override;
    void Prepare() override;
    // The row count is only a hint; batches keep RowsPerBatch rows.
    void Prepare(int32_t rowCount) override;
    void Reset() override;
    void FlushRows() override;
    void Finish() override;
    void PutColumnData(int32_t col, int32_t row, const Variant& value) override;

    // The normalised name of the target table, known after Prepare.
    const std::string& FullTableName() const { return FFullTableName; }
    int32_t RowsPerBatch() const { return FRowsPerBatch; }
    void SetRowsPerBatch(int32_t value) { FRowsPerBatch = value; }
    int32_t BatchSize() const { return FBatchSize; }
    TQvCommand* Command() const { return FCommand.get(); }
    TQvRecordSet* RecordSet() const { return FRecordSet.get(); }

protected:
    TTDSLoader();

    void InternalPrepare() override;
    bool IsPutColumnDataAllowed() override { return IsLoading(); }
    // Whether the column stays out of the INSERT (identity, rowversion, read-only).
    virtual bool IsColumnSkipped(const TFieldDesc& field, TParamDesc& param);
    virtual void BeforeLoad() {}
    virtual void AfterLoad() {}
    // The placeholder of a parameter in the VALUES list.
    virtual std::string GetParamMarker(const TParamDesc& param) const;
    virtual bool IsParamSkipped(const TParamDesc&) const { return false; }

    // A new command of the connection's class on the loader's connection.
    std::unique_ptr<TQvCommand> NewCommand() const;
    // Quoted where the name needs it, always with QuoteNames set; "]" doubled.
    std::string QuoteName(const std::string& name) const;

private:
    void PutRowToParams(int32_t item);
    void ClearCell(Variant& value);
    void ExecuteBatch();
    void FreePrepared();

    std::vector<Variant> FValues;
    // The BLOBs made for text given to large binary columns; one reference each.
    std::vector<TBlob*> FBlobs;
    std::string FFullTableName;
    int32_t FRowsPerBatch = 0;
    int32_t FBatchSize = 0;
    int32_t FFirstRow = 0;
    std::unique_ptr<TQvCommand> FCommand;
    std::unique_ptr<TQvRecordSet> FRecordSet;
};

class TTDS7Loader : public TTDSLoader {
    TESSALY_CLASS(TTDS7Loader, TTDSLoader)
public:
    ~TTDS7Loader() override;

    void FillColumn(TQvLoaderColumn& column, const TFieldDesc& field) override;
    bool SetProp(int32_t prop, const Variant& value) override;
    bool GetProp(int32_t prop, Variant& value) override;
    TQvLoaderColumnClass GetColumnClass() const override;
    void Prepare() override;
    void Prepare(int32_t rowCount) override;

    bool KeepIdentity() const { return FKeepIdentity; }
    // The statement that switches explicit identity values on or off for the table.
    std::string IdentityInsertSQL(bool on) const;

protected:
    friend class TQvLoader; // Create<T>
    TTDS7Loader() = default;

    bool IsColumnSkipped(const TFieldDesc& field, TParamDesc& param) override;
    void BeforeLoad() override;
    void AfterLoad() override;
    std::string GetParamMarker(const TParamDesc& param) const override;

private:
    void CheckDirectProvider();
    void RunIdentityInsert(TQvCommand& command, bool on);

    bool FKeepIdentity = false;
    bool FOption1067 = false;
    int32_t FOption1069 = 0;
    bool FOption1070 = false;
    bool FOption1071 = false;
    bool FOption1072 = false;
    std::unique_ptr<TQvCommand> FIdentityCommand;
};

} // namespace tessaly
