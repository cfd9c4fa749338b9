#pragma once
// The TDS record sets: the record-set engine on the reply of a TDS command.
//
// Opening runs the command; the reply stays open at its first row, and the engine
// pulls the rows out of the connection block by block. Every received cell is
// converted straight into the block's record: one row of cells is reused for every
// row, and the end of a result is seen on the last row read (the token loop stops at
// the next row or at the end), so nothing is read ahead.
//
// Without MARS one connection carries one reply at a time: a record set that has not
// read its result to the end keeps the connection busy until the rows end, until it
// closes, or until opening fails. Closing early sends one attention (only while rows
// are still pending and the reply is incomplete), then reads and drops the rest; every
// read is bounded by the connection's receive time-out, which the command sets from
// its command time-out.
//
// TTDS7RecordSet is the one the SQL Server connection hands out: it decides how each
// received column becomes a field (type, length, flags, base table, database type)
// and carries the cursor type with the checks that go with server cursors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mssql/MSClasses.h"
#include "mssql/MSConnection.h"
#include "mssql/MSSQLInfo.h"
#include "mssql/SqlRecordSet.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsCommand.h"

namespace tessaly {

namespace TdsRecordSetConsts {
constexpr const char* SFieldIndexOutOfRange = "Field index out of range";
constexpr const char* SNotImplementedYet = "Not implemented yet";
constexpr const char* SNoRowsReturned = "SQL statement doesn't return rows";
constexpr const char* SWrongTableNameParts = "Wrong amount of parameters %d in TableName %s";
constexpr const char* STimestampLength = "A rowversion value of %d bytes: rowversions have 8";
} // namespace TdsRecordSetConsts

// Record-set property codes the TDS 7 record set answers itself.
constexpr int32_t propRecordSet1008 = 1008;
constexpr int32_t propCursorType = 1009;
constexpr int32_t propRecordSet1010 = 1010;
constexpr int32_t propWideStrings = 1023;
constexpr int32_t propRecordSet1073 = 1073;
constexpr int32_t propRecordSet1074 = 1074;
constexpr int32_t propRecordSet1075 = 1075;
constexpr int32_t propRecordSet1078 = 1078;

// Sub-type bits of a field: UTF-16 on the server, fixed length, a decimal column, a
// TIME column, a user-defined type.
constexpr uint16_t SubTypeNational = 0x8000;
constexpr uint16_t SubTypeFixed = 5;
constexpr uint16_t SubTypeDecimal = 0xCA;
constexpr uint16_t SubTypeTime = 0xFC;
constexpr uint16_t SubTypeUDT = 0x65;

class TTDSRecordSet : public TSqlRecordSet {
    TESSALY_CLASS(TTDSRecordSet, TSqlRecordSet)
public:
    // Closes here: the engine's destructor no longer reaches this class's close.
    ~TTDSRecordSet() override;

    void SetCommand(TQvCommand* value) override;
    TTDSCommand* GetTDSCommand() const { return FTDSCommand; }

    // False only for a record set whose rows do not come from executing its command
    // (the table-type record set): then nothing is executed.
    bool ExecuteOnOpen() const { return FExecuteOnOpen; }
    void SetExecuteOnOpen(bool value) { FExecuteOnOpen = value; }
    bool FetchStarted() const { return FFetchStarted; }
    // A server error met among the rows of the result being read (a division by zero
    // in the fourth row) ends the result there instead of failing the fetch: the rows
    // before it stay, and the error is kept for TakeLaterError. Off by default: a
    // caller turns it on when it raises that error after those rows.
    bool KeepRowsBeforeError() const { return FKeepRowsBeforeError; }
    void SetKeepRowsBeforeError(bool value) { FKeepRowsBeforeError = value; }
    // The last open failed only because the statement answered without a result set
    // (SELECT ... INTO, a SELECT that assigns variables): nrRan when it ran (its row
    // count stands, and a caller that runs statements of every kind reports success),
    // nrDescribed when only its description was asked for (it has not run yet).
    enum TNoResult : uint8_t { nrNone, nrRan, nrDescribed };
    TNoResult OpenFoundNoResult() const { return FOpenFoundNoResult; }
    // The rows that statement counted (nrRan), -1 when it counted none.
    int64_t NoResultRowsAffected() const { return FNoResultRowsAffected; }

    // After an execution: did rows come back.
    bool IsQuery() override;
    // Fetched to the end (or never started) and no result half-read.
    bool IsFetchFinished() override;
    bool IsEndOfResult() override;
    // The next result of the reply; true when it describes rows (the cursor state is
    // then csExecuted and the engine describes the fields again).
    bool OpenNextResult() override;
    [[noreturn]] void RaiseNotImplemented() override;

    void ExecCommand(int32_t iters, int32_t offset) override;
    void Reopen() override;
    // Ends the reply and the prepared statement at once.
    void ForceUnPrepare();

    // ---- reading a reply
    // Reads the row ahead and the rest of the current result and drops them, with
    // one attention first when rows are still pending and the reply is incomplete
    // (unless atEnd or noAttention). A borrowed connection goes back afterwards.
    void FinishResult(bool atEnd, bool noAttention);
    // Every result of the reply dropped; the context's reply state is reset. The rows
    // the reply counted go to rowsAffected when given (-1 when it counted none).
    void SkipResults(int64_t* rowsAffected = nullptr);
    // After this record set's result: the rest of the reply read and dropped, the first
    // server error in it kept for TakeLaterError (none with OpenNext, whose later
    // results are the caller's, nor on a server cursor).
    void ReadLaterResults();
    // A read of the reply that timed out: the request is cancelled (or the connection
    // closed when that fails, which closed tells) and true returned; false for any other
    // failure.
    bool CancelTimedOutReply(const Exception& failure, bool& closed);
    // A read that ran out of the command's time-out is raised in the command's words
    // (TTDSCommand::TimedOutError); any other failure returns, for the caller to raise.
    void RaiseIfTimedOut(const Exception& failure, bool cancelled, bool closed);
    void ReadRowValues(void* record, int32_t row);
    void ReadFieldValue(TFieldDesc* field, void* record, int32_t row);
    // The number of 8-bit characters (or UTF-16 bytes) a received value of byteCount
    // bytes gives for the field.
    int32_t AnsiLength(const TFieldDesc* field, int32_t byteCount) const;
    int32_t WideLength(const TFieldDesc* field, int32_t byteCount) const;
    bool GetTrimFlag(bool fixed) const { return fixed ? TrimFixedChar() : TrimVarChar(); }
    bool IsFieldChanged(TFieldDesc* field, void* oldRecord, void* newRecord);

    // The cells of the row being read (one row; one cell per received column).
    TTDSCellValues& RowCells() { return FRowCells; }

    // The row at the reply's position into the row's cells (Context().FetchRow), with
    // a server error after that row kept as KeepRowsBeforeError says.
    bool FetchResultRow();

    // ---- what the TDS 7 class and the server-cursor fetch supply
    virtual void ApplyCursorType() {}
    virtual bool NoRowsToFetch() { return false; }
    // count when a row was pending and is now in the row's cells, else 0 (and the
    // fetch is finished).
    virtual int32_t ReadFirstRow(int32_t count, bool fetchBack);
    virtual void FinishFetch(bool fetchBack);
    // Fills the descriptor from the context's column `index`, or frees it (resets
    // the pointer) when the column is not to become a field.
    virtual void FillFieldDesc(std::unique_ptr<TFieldDesc>& fieldDesc, int32_t index) = 0;

    virtual void ReadAnsiString(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data, void* dest,
                                int32_t& len);
    virtual void ReadWideString(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data, void* dest,
                                int32_t& len);
    virtual void ReadAnsiStringByRef(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                                     void* dest, int32_t& len);
    virtual void ReadWideStringByRef(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data,
                                     void* dest, int32_t& len);

protected:
    TTDSRecordSet() = default;
    void Init() override;

    TTDSCommandContext& Context() { return FTDSCommand->Context(); }
    TTDSProtocol* Protocol() const { return FTDSCommand != nullptr ? FTDSCommand->GetProtocol() : nullptr; }

    void InternalPrepare() override;
    void InternalUnPrepare() override;
    void InternalOpen(bool disableInitFields) override;
    void InternalClose() override;
    void InternalInitFields() override;
    // The fields of the reply's current result.
    void InternalCreateFieldDescs() override;
    // Also when the result's columns differ from those the fields were made from (an
    // execution of a prepared statement answering with other types): the fields are
    // described anew, never read as another type.
    bool NeedInitFields() override;
    // The first fetch of a result sets the fetch up; then the row ahead is read.
    bool CanFetch(bool fetchBack) override;
    void FetchBlockRows(PBlockHeader block, bool fetchBack, int32_t& rowsFetched) override;
    void DoAfterFetch() override;

    bool FCursorFetchStarted = false;

private:
    // The 8-bit text of a received value in a string-heap buffer, clipped to what the
    // field holds.
    void* StoreAnsi(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data, int32_t& len);
    void* StoreWide(TFieldDesc* field, const TTDSFieldInfo& info, const uint8_t* data, int32_t& len);
    // The bytes of UTF-16 text a field keeps of a value of byteCount bytes.
    int32_t WideMaxBytes(const TFieldDesc* field, int32_t byteCount) const;
    void ResizeRowCells();

    // What of a column decides how its values are read and kept.
    struct TColumnShape {
        uint8_t TdsType = 0;
        uint32_t Length = 0;
        uint16_t Precision = 0;
        uint16_t Scale = 0;
        bool IsHidden = false;
        uint16_t LcidLow = 0;
        uint16_t LcidHighAndFlags = 0;
        uint8_t SortId = 0;
        bool operator==(const TColumnShape&) const = default;
    };
    static std::vector<TColumnShape> ShapeOf(const TTDSFieldInfos& infos);

    TTDSCommand* FTDSCommand = nullptr;
    // The columns the fields were made from.
    std::vector<TColumnShape> FFieldsShape;
    bool FExecuteOnOpen = true;
    bool FFetchStarted = false;
    TNoResult FOpenFoundNoResult = nrNone;
    bool FKeepRowsBeforeError = false;
    int64_t FNoResultRowsAffected = -1;
    bool FDescribing = false;
    TTDSCellValues FRowCells;
};

// Class functions of the TDS 7 record set: descriptors are TMSFieldDesc.
class TTDS7RecordSetClassFunctions : public TSqlRecordSetClassFunctions {
public:
    std::unique_ptr<TFieldDesc> NewFieldDesc() const override;
};
TRecordSetClass TDS7RecordSetClass();

class TTDS7RecordSet : public TTDSRecordSet {
    TESSALY_CLASS(TTDS7RecordSet, TTDSRecordSet)
public:
    static std::unique_ptr<TQvRecordSet> New() { return TData::Create<TTDS7RecordSet>(); }

    TRecordSetClass GetClass() const override { return TDS7RecordSetClass(); }
    TCommandClass GetCommandClass() const override;
    void SetCommand(TQvCommand* value) override;
    TTDS7Command* GetTDS7Command() const { return FTDS7Command; }

    bool SetProp(int32_t prop, const Variant& value) override;
    bool GetProp(int32_t prop, Variant& value) override;

    bool WideStrings() const { return FWideStrings; }
    bool WideMemos() const { return FWideMemos; }
    TMSCursorType CursorType() const { return FCursorType; }
    // The connection's wide-memo setting, or the record set's without a connection.
    bool UseWideMemos();

    // The cursor type in effect: the command's (which the server may have changed when
    // a cursor opened), or dynamic for an updatable base-table cursor.
    TMSCursorType GetEffectiveCursorType();
    bool IsServerCursor() const override;
    bool IsStaticOrKeysetCursor() const override;
    bool IsDynamicCursor() const override;
    // UTF-16 on the server (the field's sub-type bit 15).
    bool IsFlaggedLongText(const TFieldDesc* field) const override;
    void ApplyCursorType() override;

    void FillFieldDesc(std::unique_ptr<TFieldDesc>& fieldDesc, int32_t index) override;
    // The SQL Server database-type code of a field type (0 for none).
    static uint16_t GetDBType(uint16_t dataType, bool isLong, bool fixed, bool timestamp, int32_t length);
    // The identifiers of a (possibly quoted, dotted) table name, in order.
    static void ParseTableName(const std::string& text, std::vector<std::string>& names);

    int32_t CursorRowNo = 0;

    // ---- server-cursor fetch and positioned changes (Tds7Cursor.cpp)
    // Rows come from a server cursor, one sp_cursorfetch a block.
    bool IsCursorData() const { return IsServerCursor(); }
    bool NoRowsToFetch() override;
    // A row deleted since the cursor was built (ROWSTAT 2) is passed over for the
    // next one in the same direction.
    int32_t ReadFirstRow(int32_t count, bool fetchBack) override;
    // A server cursor stays open for further fetches.
    void FinishFetch(bool fetchBack) override;
    // With the cursor-update option each goes through sp_cursor, naming the columns
    // it sends; otherwise the data's own handler runs.
    void InternalAppend(void* record) override;
    void InternalUpdate(void* record) override;
    void InternalDelete() override;

protected:
    TTDS7RecordSet() = default;
    friend class TData;
    void Init() override;
    void InternalOpen(bool disableInitFields) override;
    // Static and keyset cursors number their rows by the cursor's own row number.
    void ProcessFetchedRows(PBlockHeader block, int32_t count, bool fetchBack) override;

private:
    TMSCursorType EffectiveCursorType() const;
    // One sp_cursorfetch of the block and its first row into the row's cells: count,
    // or 0 when no row came.
    int32_t FetchCursorRows(TMSCursorType type, int32_t count, bool fetchBack);
    bool FetchedRowDeleted();
    // A dynamic cursor that ran past an end is moved one step back inside.
    void EndCursorFetch(TMSCursorType type, int32_t count, bool fetchBack);
    bool ChangesThroughCursor() const;
    // The base table of the first field, where sp_cursor sends inserts and updates.
    std::string CursorTableName() const;
    // Base catalog, schema and table of the column, and its table entry.
    void FillBaseTable(TMSFieldDesc& field, const TTDSFieldInfo& info);

    TTDS7Command* FTDS7Command = nullptr;
    bool FWideStrings = true;
    bool FWideMemos = true;
    TMSCursorType FCursorType = ctDefaultResultSet;
};

} // namespace tessaly
