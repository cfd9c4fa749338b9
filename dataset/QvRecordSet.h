#pragma once
// The driver-neutral record set: the in-memory record set tied to one command.
//
// Its life cycle (prepare, open, fetch, close, unprepare) follows the command's
// (prepare, execute, cursor states, unprepare). Rows come in blocks of FetchRows
// items allocated in one piece: a descendant's FetchBlockRows writes the records of
// a block, and the block's used items are linked onto the end of the chain in
// place, so no row is copied after it was stored. Uni-directional, the record set
// keeps one block and reuses it for every further fetch.
//
// The SQL Server and TDS record sets derive from this class, create their command in
// CreateCommand and fill in execution and fetching; each override of an operation
// here calls this version, since the flags and cursor-state resets are done nowhere
// else.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/MemDataBlocks.h"
#include "dataset/MemDataRecords.h"
#include "dataset/QvAccess.h"
#include "dataset/QvFieldDesc.h"
#include "dataset/QvProps.h"
#include "dataset/QvSQLInfo.h"
#include "runtime/RtlException.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvRecordSetConsts {
constexpr const char* SOpeningWasCanceled = "Query opening was canceled during data fetching";
constexpr const char* SIndexFieldNamesWithUniDirectional =
    "IndexFieldNames must be empty when UniDirectional is True";
constexpr const char* SWrongUpdatingTable = "Wrong UpdatingTable value - table %s is unknown";
constexpr const char* SFieldNotFound = "Field %s not found";
constexpr const char* SEncryptionNotSupported = "Data type can't be encrypted: %s";
constexpr const char* SInvalidFetchRows = "Invalid FetchRows value %s: must be from 1 to 65535";
} // namespace QvRecordSetConsts

// Property ids of the record set.
constexpr int32_t propUniDirectional = 10;
constexpr int32_t propFetchRows = 11;
constexpr int32_t propFetchAll = 12;
constexpr int32_t propReservedFlag = 14;
constexpr int32_t propInlineLongValues = 15;
constexpr int32_t propIndexFieldNames = 17;
constexpr int32_t propStaticBaseTable = 30;
constexpr int32_t propLockFetchAll = 33;
constexpr int32_t propExtendedFieldsInfo = 37;
constexpr int32_t propAlwaysRequestFieldsInfo = 38;
constexpr int32_t propFieldOrigins = 39;
constexpr int32_t propIgnoredOption = 41;
constexpr int32_t propEncryptedFields = 42;
constexpr int32_t propRefreshWithSQL = 84;
constexpr int32_t propMarkReadOnlyFields = 85;
constexpr int32_t propKeyFields = 86;
constexpr int32_t propUpdatingTable = 87;
constexpr int32_t propPrefetchedFields = 89;
constexpr int32_t propLiveBlock = 90;
constexpr int32_t propTrackChangedFields = 94;

enum TFieldOrigins : uint8_t { foNone = 0, foField = 1, foTableAndField = 2, foTableAliasAndField = 3 };

// Field descriptors of the record set's own list; not owned.
using TFieldDescArray = std::vector<TFieldDesc*>;
struct TKeyAndDataFields {
    TFieldDescArray KeyFieldDescs;
    TFieldDescArray DataFieldDescs;
};

using TBeforeFetchProc = std::function<void(bool& cancel)>;
using TAfterFetchProc = std::function<void()>;
using TDataChangeProc = std::function<void()>;

// What the record set needs of a field encryptor: one value at a time. Text (codes 1
// and 3) is stored encrypted as the hexadecimal text of the encrypted bytes.
class TQvValueEncryptor {
public:
    virtual ~TQvValueEncryptor() = default;
    virtual Variant EncryptValue(const void* data, uint16_t dataType, uint32_t& length) = 0;
    // A value too short or without the encryptor's tag is left alone (ddtNonEncrypted);
    // damaged data raises "Invalid encrypted data size" or "Encrypted data is corrupt".
    // For code 31 `data` is the blob, whose contents are replaced.
    virtual void DecryptValue(void* data, uint16_t dataType, uint32_t& length,
                              TQvDecryptedDataType& result) = 0;
};

// Class functions of the record set: its descriptors are TQvFieldDesc.
class TQvRecordSetClassFunctions : public TDataClassFunctions {
public:
    std::unique_ptr<TFieldDesc> NewFieldDesc() const override;
};
TRecordSetClass QvRecordSetClass();

class TQvRecordSet : public TMemData {
    TESSALY_CLASS(TQvRecordSet, TMemData)
public:
    ~TQvRecordSet() override;

    TRecordSetClass GetClass() const override { return QvRecordSetClass(); }

    // -- command
    TQvCommand* GetCommand() const { return FCommand; }
    TQvConnection* GetConnection() const { return FCommand != nullptr ? FCommand->GetConnection() : nullptr; }
    virtual void SetCommand(TQvCommand* value) { FCommand = value; }
    // Takes ownership of the command a descendant's CreateCommand made and hands it
    // to SetCommand.
    void AdoptCommand(std::unique_ptr<TQvCommand> command);
    void FreeCommand();
    virtual void SetConnection(TQvConnection* value) { FCommand->SetConnection(value); }
    virtual void SetTransaction(TQvTransaction* value) { FCommand->SetTransaction(value); }
    virtual void SetSQL(const std::string& value) { FCommand->SetSQL(value); }
    void SetTrimFixedChar(bool value) override;

    // -- life cycle
    void Prepare() override;
    void UnPrepare() override;
    virtual void ResetPrepared();
    // Executes the command for `iters` parameter sets from set `offset`: once when a
    // single set is asked for and no parameter carries an array, else as a batch.
    virtual void ExecCommand(int32_t iters, int32_t offset);
    // Executes the query again into this record set; the field descriptors stay.
    void Reopen() override;
    bool IsFullReopen() override { return false; }
    virtual bool NeedInitFieldsOnPrepare();
    virtual bool NeedInitFields();

    // -- fetching
    virtual void ExecuteAndFetch(bool disableInitFields);
    bool Fetch(bool fetchBack = false) override;
    virtual bool FetchBlock(bool fetchBack);
    virtual void FetchAll();
    virtual void BreakFetch() { FFetchCanceled = true; }
    virtual void EndBreakFetch() {}
    virtual bool IsFetchFinished();
    virtual bool IsQuery();
    virtual bool UsesServerCursor() { return false; }
    // The error a later statement of the same request raised while the reply was read
    // past this record set's rows, which stay readable; taking it clears it.
    std::exception_ptr TakeLaterError() { return std::exchange(FLaterError, nullptr); }
    void GetNextRecord(void* recBuf) override;
    void GetPriorRecord(void* recBuf) override;
    void DeleteRecord() override;
    void SortItems() override;
    void RefreshFilterStates() override;

    // -- options
    virtual bool SetProp(int32_t prop, const Variant& value);
    virtual bool GetProp(int32_t prop, Variant& value);
    virtual bool FieldNamesCaseSensitive() { return true; }
    virtual bool SkipExtFieldsInfo() { return true; }
    virtual void AssignFieldsTableInfo() {}
    bool NeedConvertEOL() const override;

    // -- updating table and key fields
    // The updating table's info: the first table of the query until an updating table
    // is named; nil when it is unknown.
    TQvTableInfo* GetUpdatingTableInfo() const;
    void ResolveUpdatingTable();
    void ClearKeyFieldsCache();
    void ClearUpdatingTableInfo();
    void GetKeyAndDataFields(TKeyAndDataFields& keyAndData, bool allTables, bool withReadOnly);
    void GetCachedKeyFields(TFieldDescArray& fields, bool allTables);
    void GetCachedDataFields(TFieldDescArray& fields, bool allTables, bool withReadOnly);
    virtual void GetKeyFieldDescs(TFieldDescArray& fields, bool allTables);
    virtual void GetDataFieldDescs(TFieldDescArray& fields, bool allTables, bool withReadOnly);
    virtual bool CanUseAllKeyFields() { return false; }
    virtual bool CanUpdateIdentityField() { return false; }
    virtual int32_t IndexOfTableByAltName(const std::string&) { return -1; }
    virtual void DetectIdentityField();
    // The descriptors of a ';'-separated name list; blank entries are skipped.
    void ParseFieldNames(TFieldDescArray& fields, const std::string& names, bool raiseIfMissing);
    TFieldDesc* IdentityField() const { return FIdentityField; }
    int32_t UpdatingTableIndex() const { return FUpdatingTableIndex; }
    bool UpdatingTableAdded() const { return FUpdatingTableAdded; }

    // -- mapped values
    // Reads through the field's converter when it has one and needConvert is set.
    void GetDataFromBuf(TFieldDesc* field, const void* source, uint16_t& len, void* dest,
                        bool needConvert) override;
    // Writes through the converter when `flag` (use mapping) is set; a refused value
    // leaves the stored one as it was.
    void PutDataToBuf(TFieldDesc* field, void* dest, void* lenPtr, const void* source, uint16_t len,
                      bool flag = false, bool noRound = false) override;
    // A converted copy of a mapped field's value, of the caller's to free with
    // std::free; the stored value itself for any other field.
    void* GetMappedDataBuf(TFieldDesc* field, void* dataBuf, uint16_t& len, uint16_t& dataType,
                           bool& hasParent, bool& isFixed, bool& nativeBuffer) override;
    // For dtDate, dtTime and dtDateTime a new buffer of the internal form (converted
    // from the TDateTime at buf when `convert` is set); buf itself for other types.
    static void* ToInternalDateBuf(void* buf, uint16_t dataType, bool convert);
    static void FromInternalDateBuf(const void* source, void* dest, uint16_t dataType);

    // -- type mapping and field encryption
    virtual TOnDemandConverter* GetFieldMapping(TQvFieldDesc* field, TQvMapRule*& rule);
    virtual TOnDemandConverter* GetMapping(const std::string& name, uint16_t dataType, uint16_t dbType,
                                           int32_t dbLength, int32_t dbScale, TQvMapRule*& rule);
    TQvMapRule* FindMapRule(const std::string& name, uint16_t dbType, int32_t dbLength, int32_t dbScale);
    // The converter a column is fetched through; none for an encrypted column, which
    // is always stored as it arrives.
    TFetchConverter* FindFieldFetchConverter(const std::string& name, uint16_t dbType, int32_t dbLength,
                                             int32_t dbScale);
    static bool DataTypesCompatible(uint16_t ruleType, uint16_t dataType);
    static bool FieldMatchesMapRule(const TFieldDesc* field, const TQvMapRule* rule);
    // The database type's name, or the data-type code when the type is not catalogued.
    static std::string GetDataTypeName(const TFieldDesc* field);
    virtual bool IsEncryptableDataType(uint16_t dataType);
    virtual uint16_t GetEncryptionDataType(uint16_t dataType) { return dataType; }
    bool IsEncryptedField(const std::string& name);
    // Not owned; nil leaves every field plain.
    void SetEncryptor(TQvValueEncryptor* value) { FEncryptor = value; }
    TQvValueEncryptor* Encryptor() const { return FEncryptor; }
    bool GetChanged(TFieldDesc* field, const void* recBuf) override;
    void SetChanged(TFieldDesc* field, void* recBuf, bool value) override;
    int32_t GetChangedBitsSize() const;
    void ClearChangedBits(void* recBuf);
    bool GetFieldDecrypted(TFieldDesc* field, const void* recBuf) const;
    void SetFieldDecrypted(TFieldDesc* field, void* recBuf, bool value);
    int32_t GetDecryptedBitsSize() const;
    int32_t ChangedBitsOffset() const { return FChangedBitsOffset; }
    int32_t DecryptedBitsOffset() const { return FDecryptedBitsOffset; }
    // Decrypts the encrypted fields of the record after the item header in place.
    void DecryptRecord(PItemHeader item);

    // -- records
    void SetNull(TFieldDesc* field, void* recBuf, bool value) override;
    void InitRecord(void* recBuf) override;
    void SetSourceData(TData* source) override;
    void SourceChanged() override;

    bool UniDirectional() const { return FUniDirectional; }
    int32_t FetchRows() const { return FFetchRows; }
    bool FetchAllRows() const { return FFetchAll; }
    bool EndOfFetch() const { return FEndOfFetch; }
    bool FetchCanceled() const { return FFetchCanceled; }
    bool InFetchBlock() const { return FInFetchBlock; }
    int32_t RowsFetched() const { return FRowsFetched; }
    bool InlineLongValues() const { return FInlineLongValues; }
    bool StaticBaseTable() const { return FStaticBaseTable; }
    bool RefreshWithSQL() const { return FRefreshWithSQL; }
    bool MarkReadOnlyFields() const { return FMarkReadOnlyFields; }
    bool TrackChangedFields() const { return FTrackChangedFields; }
    const std::string& EncryptedFields() const { return FEncryptedFields; }
    const std::string& KeyFields() const { return FKeyFields; }
    const std::string& UpdatingTable() const { return FUpdatingTable; }
    TSmartFetchState SmartFetchState() const { return FSmartFetchState; }
    TQvTablesInfo* TablesInfo() const { return FTablesInfo.get(); }
    TQvMapRules* MapRules() const { return FMapRules.get(); }

    // Hooks of the embedding code; an empty one is skipped.
    TBoolProc AfterExecute;
    TBeforeFetchProc BeforeFetch;
    TAfterFetchProc AfterFetch;
    TDataChangeProc DataChanged;

protected:
    std::exception_ptr FLaterError;

    TQvRecordSet() = default;
    // The command first: the storage set-up of the inherited Init needs its class.
    void Init() override;
    // A descendant creates its command and hands it to SetCommand.
    virtual void CreateCommand() { RaiseAbstract(); }

    void CreateStorage() override;
    void FreeStorage() override;
    void InternalPrepare() override;
    void InternalUnPrepare() override;
    void InternalOpen(bool disableInitFields) override;
    void InternalClose() override;
    void ClearFields() override;
    void CheckIndexFields() override;
    void InitSortColumn(TSortColumn* sortColumn) override;
    // A new field list: the key and data caches name descriptors of the old one.
    void InternalInitFields() override;
    // The described fields, then their mapping rules and encryption methods.
    void CreateFieldDescs() override;
    // The record gains the changed-field and decrypted-field bit areas.
    void InitRecordSize() override;

    // Steps of FetchBlock, in the order it takes them.
    virtual void AllocFetchBuffer() {}
    virtual void FreeFetchBuffer();
    // Writes up to the block's ItemCount records into its slots (record k at 44 bytes
    // past slot k); the base fetches none.
    virtual void FetchBlockRows(PBlockHeader block, bool fetchBack, int32_t& rowsFetched);
    virtual void AfterFetchBlock(PBlockHeader, bool) {}
    virtual void OnFetchEnd(bool) {}
    // True swallows a failure of a block fetch.
    virtual bool HandleFetchError(const Exception&) { return false; }
    virtual bool CanFetch(bool) { return true; }
    virtual void InitFetchedBlock(PBlockHeader block);
    virtual void ProcessFetchedRows(PBlockHeader block, int32_t count, bool fetchBack);
    virtual void DoBeforeFetch(bool& cancel);
    virtual void DoAfterFetch();
    virtual bool NeedUnprepareAfterFetch() { return false; }
    virtual bool ForceInitFields() { return false; }

    void LinkFetchedBlock(PBlockHeader block, int32_t count, bool fetchBack);
    void FreeBlockComplexFields(PBlockHeader block);
    // Where the field descriptors are described and laid out before the first block;
    // the base builds them when they must be built again.
    virtual void CheckFieldDescs();

    TQvCommand* FCommand = nullptr;
    bool FUniDirectional = false;
    int32_t FFetchRows = 0;
    bool FFetchAll = false;
    bool FLockFetchAll = false;
    bool FEndOfFetch = false;
    bool FReservedFlag = true;
    bool FInlineLongValues = true;
    bool FExtendedFieldsInfo = false;
    bool FAlwaysRequestFieldsInfo = false;
    TFieldOrigins FFieldOrigins = foNone;
    bool FStaticBaseTable = false;
    bool FRefreshWithSQL = false;
    bool FMarkReadOnlyFields = false;
    std::string FKeyFields;
    std::string FUpdatingTable;
    void* FFetchBuffer = nullptr;
    int32_t FFetchBufferSize = 0;
    bool FFetchCanceled = false;
    int32_t FRowsFetched = 0;
    bool FTrackChangedFields = false;
    bool FFieldsChanged = false;
    bool FInFetchBlock = false;
    std::string FEncryptedFields;
    TSmartFetchState FSmartFetchState = sfNone;
    std::string FPrefetchedFields;
    bool FLiveBlock = true;
    std::shared_ptr<TQvTablesInfo> FTablesInfo;
    bool FUpdatingTableAdded = false;
    int32_t FUpdatingTableIndex = 0;
    TFieldDesc* FIdentityField = nullptr;
    TFieldDescArray FCachedKeyFields[2];
    bool FKeyFieldsCached[2] = {false, false};
    TFieldDescArray FCachedDataFields[2];
    bool FDataFieldsCached[2] = {false, false};
    TConvertInfo FConvertInfo;
    int32_t FChangedBitsOffset = 0;
    int32_t FDecryptedBitsOffset = 0;
    // Fields with a decryption method when the record layout was made: none (the usual
    // case) spares every null-flag write the search for its bit.
    int32_t FDecryptableCount = 0;
    TQvValueEncryptor* FEncryptor = nullptr;
    bool FExtFieldsInfoDone = false;

private:
    // Forgets every descriptor of the field list it was given.
    void ForgetFieldDescs();
    // Moves the current item one visible record on, fetching a block at the end of
    // the chain; false when no row is left.
    bool MoveFetching(bool backward);
    // The names of FEncryptedFields, normalised and upper-cased.
    std::vector<std::string> EncryptedFieldNames();
    int32_t CountDecryptableFields() const;
    [[noreturn]] void RaiseMappingError(TFieldDesc* field, TConvertStatus status, const void* value,
                                        int32_t valueLen, uint16_t dataType, uint16_t subDataType);

    std::unique_ptr<TQvCommand> FOwnedCommand;
    std::unique_ptr<TQvMapRules> FMapRules;
};

} // namespace tessaly
