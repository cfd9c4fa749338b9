#pragma once
// The SQL family's record set, the base of the TDS record sets.
//
// Beyond the driver-neutral record set it reads the FROM clause of its statement into
// the table list (so that the updating table, its key, identity and rowversion
// columns are known), keeps XML values as Unicode BLOBs and 8-bit integers in one
// byte, positions server cursors by fetching, and fetches all rows on a worker thread
// when its command is non-blocking.
//
// Background fetch: the worker links each block under the command's fetch lock, and
// every walk of the item chain by the caller runs under the same lock (Fetch,
// navigation), so the caller never reads links the worker is writing. The flags both
// threads touch are atomics; every wait for the worker is bounded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dataset/QvRecordSet.h"
#include "mssql/SqlClasses.h"
#include "mssql/SqlCommand.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace SqlRecordSetConsts {
constexpr const char* SLocalSortingServerCursor = "Local sorting is not compatible with server cursor types";
constexpr const char* STableNameCannotBeEmpty = "TableName cannot be empty";
constexpr const char* SFetchWaitTimeout = "The background fetch gave no rows within %d ms";
} // namespace SqlRecordSetConsts

constexpr int32_t propCursorUpdate = 45;
constexpr int32_t propQuoteNames = 21;

// Class functions of the SQL record set: XML is a BLOB type, 8-bit integers take one
// byte, and descriptors are TSqlFieldDesc. The TDS record set derives from it.
class TSqlRecordSetClassFunctions : public TQvRecordSetClassFunctions {
public:
    bool IsBlobDataType(uint16_t dataType) const override;
    int32_t GetFieldDataSize(uint16_t dataType, uint16_t length) const override;
    std::unique_ptr<TFieldDesc> NewFieldDesc() const override;
};
TRecordSetClass SqlRecordSetClass();

class TSqlRecordSet : public TQvRecordSet {
    TESSALY_CLASS(TSqlRecordSet, TQvRecordSet)
public:
    ~TSqlRecordSet() override;

    TRecordSetClass GetClass() const override { return SqlRecordSetClass(); }
    TSqlCommand* GetSqlCommand() const { return FSqlCommand; }
    void SetCommand(TQvCommand* value) override;

    // -- what the TDS record sets supply
    virtual TCommandClass GetCommandClass() const = 0;
    virtual bool IsServerCursor() const { return false; }
    virtual bool IsStaticOrKeysetCursor() const { return false; }
    virtual bool IsDynamicCursor() const { return false; }
    // Bit 15 of the field's sub data type marks TEXT/NTEXT read as long values.
    virtual bool IsFlaggedLongText(const TFieldDesc* field) const = 0;
    virtual bool IsEndOfResult() = 0;
    // True when the next result of the reply describes rows.
    virtual bool OpenNextResult() = 0;
    [[noreturn]] virtual void RaiseNotImplemented() = 0;
    // The background fetch swallows an exception for which this answers True.
    virtual bool IsIgnoredFetchError(const Exception&) const { return false; }
    virtual bool UseCoreKeyFields() const { return false; }
    bool UsesServerCursor() override { return IsServerCursor(); }

    // -- tables and special fields
    // Completes the table list from the FROM clause of the command's final SQL.
    void ParseTablesInfo();
    // catalog.schema.name without a catalog equal to the current one; each part
    // normalised (quoted where needed, always with QuoteNames on).
    void GetFullTableName(std::string& result, const std::string& catalog, const std::string& schema,
                          const std::string& name, const std::string& currentCatalog);
    void GetKeyFieldDescs(TFieldDescArray& fields, bool allTables) override;
    // The identity field and the rowversion field of the updating table.
    void DetectIdentityField() override;
    TFieldDesc* TimestampField() const { return FTimestampField; }
    // Raises the table's highest rowversion to the 8 bytes given (as the server sends
    // them, most significant first). Rowversions order as unsigned numbers: one with
    // the top bit set is the larger, not a negative one.
    static void RaiseMaxTimestamp(TSqlTableInfo& table, const uint8_t* rowversion);
    bool CanUseAllKeyFields() override { return true; }
    bool CanUpdateIdentityField() override { return true; }
    int32_t IndexOfTableByAltName(const std::string& name) override;
    bool FieldNamesCaseSensitive() override { return false; }
    // A stored procedure or a statement read result by result may describe other
    // columns on every execution: the fields are described again even when prepared.
    bool NeedInitFields() override;
    bool TablesAdded() const { return FTablesAdded; }
    void ClearTablesAdded() { FTablesAdded = false; }

    // -- values
    void GetFieldAsVariant(TFieldDesc* field, const void* recBuf, Variant& value,
                           bool useRollback = false) override;
    void CreateComplexField(void* recBuf, TFieldDesc* field) override;
    void FreeComplexField(void* recBuf, TFieldDesc* field) override;
    // The text of a string field: wide text as UTF-8, other types byte for byte; ""
    // for null.
    void GetFieldStrValue(std::string& result, const void* recBuf, TFieldDesc* field);
    bool GetGuidWithBraces() const;
    bool GetDisconnectedMode();

    // -- navigation, server cursors, sorting
    void SetToBegin() override;
    void SetToEnd() override;
    void GetNextRecord(void* recBuf) override;
    void GetPriorRecord(void* recBuf) override;
    void AppendRecord(void* recBuf) override;
    void DeleteRecord() override;
    void SetIndexFieldNames(const std::string& value) override;
    void SortItems() override;
    bool GetEof() const override;
    int32_t GetRecordCount() const override;

    // -- fetching
    bool Fetch(bool fetchBack = false) override;
    void FetchAll() override;
    void BreakFetch() override;
    // Waits, bounded, until the background fetch has ended; true when it has.
    bool WaitForFetchEnd(uint32_t timeoutMs);
    bool BackgroundFetchRunning() const { return FFetchThreadRunning.load(std::memory_order_acquire); }
    bool Fetching() const { return FFetching.load(std::memory_order_acquire); }
    // The longest wait of a navigation for the first rows of a background fetch.
    uint32_t FetchWaitTimeoutMs = 60000;

    // -- options
    bool SetProp(int32_t prop, const Variant& value) override;
    bool GetProp(int32_t prop, Variant& value) override;
    bool CursorUpdate() const { return FCursorUpdate; }

    // Read and written by the TDS record sets.
    bool FLastFetchBack = false;
    bool FCursorUpdate = true;
    bool FFetchPositioned = false;
    int32_t FFetchType = 0;
    int64_t FFetchRow = 0;

protected:
    TSqlRecordSet() = default;
    void Init() override;
    void CreateCommand() override;
    bool FetchBlock(bool fetchBack) override;
    void DoBeforeFetch(bool& cancel) override;
    void DoAfterFetch() override;
    // The exception of the background fetch, handed to the caller's next navigation.
    virtual void OnFetchException(const Exception& e, bool& fail);
    virtual void OnFetchTerminate();

private:
    std::string NormalizeNamePart(const std::string& part);
    void PositionedFetch(int64_t row);
    void FetchAllRows(bool background);
    bool OnFetchThread() const;
    void StopFetchThread();
    void RethrowFetchError();
    // Waits while the first block of a background fetch is still to come.
    void WaitForFirstRows() const;

    // Caller's thread only: how deep its navigation calls are nested.
    int32_t FNavigationDepth = 0;
    bool FTablesAdded = false;
    TSqlCommand* FSqlCommand = nullptr;
    bool FDisconnectedMode = false;
    TFieldDesc* FTimestampField = nullptr;

    std::unique_ptr<TAnonymousThread> FFetchThread;
    std::atomic<bool> FFetchThreadRunning{false};
    std::atomic<bool> FFetching{false};
    std::atomic<bool> FStopFetch{false};
    // Written by the worker before it clears FFetchThreadRunning (release), read by
    // the caller after it saw the flag clear (acquire).
    std::unique_ptr<Exception> FFetchError;
};

} // namespace tessaly
