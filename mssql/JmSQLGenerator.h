#pragma once
// The SQL generator: the statements a record set needs besides its own query.
//
// A statement is built in six parts (header, fields, middle, values, condition,
// footer) filled independently and joined at the end, so that a dialect can change
// one part without rewriting the rest. Every parameter marker the generator writes
// is recorded with its field, name, direction and position in a TJmParamsInfo the
// caller passes in, and the caller binds values from that record. Markers are always
// "?": the positions, not the names, tie a value to its marker.
//
// What only the owner knows (the old and new record buffers of the row being
// written, the command's statement texts) comes through a TSQLGeneratorService the
// generator owns. One generator serves one record set on one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/QvAccess.h"
#include "dataset/QvFieldDesc.h"
#include "dataset/QvParamDesc.h"
#include "dataset/QvRecordSet.h"
#include "dataset/QvSQLInfo.h"
#include "runtime/CLRStringBuilder.h"
#include "runtime/QvSQLParser.h"

namespace tessaly {

namespace JmSQLGeneratorConsts {
constexpr const char* SBadTableInfoName = "TableInfo name must be provided";
constexpr const char* SBadStatementType = "Bad statement type";
constexpr const char* SNoKeyFields = "Key fields not found";
constexpr const char* SEmptySQLStatement = "No SQL statement provided";
constexpr const char* SOnlySelectAllowed = "Only SELECT statement is allowed";
constexpr const char* SInternalErrorInvalidValue = "Internal error in %s.\r\nInvalid %s: %s";
} // namespace JmSQLGeneratorConsts

// The kind of statement a generator is asked for.
enum _TStatementType : uint8_t {
    _stQuery = 0,
    _stInsert = 1,
    _stUpdate = 2,
    _stDelete = 3,
    _stLock = 4,
    _stRefresh = 5,
    _stCustom = 6,
    _stRefreshQuick = 7,
    _stRefreshCheckDeleted = 8,
    _stBatchUpdate = 9,
    _stRecCount = 10
};

// What the generator asks of its owner. The buffers and texts have no useful
// default: an owner that never asks for a statement needing them may leave them.
class TSQLGeneratorService : public TObject {
    TESSALY_CLASS(TSQLGeneratorService, TObject)
public:
    TSQLGeneratorService() = default;
    template <class T> static std::unique_ptr<TSQLGeneratorService> New() { return std::make_unique<T>(); }

    [[noreturn]] virtual void RaiseError(const std::string& message);
    // The row as it was before the change, and the row with its changes.
    virtual void* GetOldRecBuf();
    virtual void* GetNewRecBuf();
    // Lets the owner report a BLOB as changed when the BLOB object shows no change.
    virtual bool BlobFieldModified(TFieldDesc*) { return false; }
    // Asked for refresh statements only: a true answer numbers the parameter name.
    virtual bool ParamNameInUse(const std::string&) { return false; }
    // The command's text as the application wrote it, and the text sent to the server.
    virtual std::string GetUserSQL();
    virtual std::string GetFinalSQL();
};
using TSQLGeneratorServiceClass = std::unique_ptr<TSQLGeneratorService> (*)();

class TJmSQLGenerator : public TSQLGenerator {
    TESSALY_CLASS(TJmSQLGenerator, TSQLGenerator)
public:
    explicit TJmSQLGenerator(TSQLGeneratorServiceClass serviceClass);
    ~TJmSQLGenerator() override;
    TJmSQLGenerator(const TJmSQLGenerator&) = delete;
    TJmSQLGenerator& operator=(const TJmSQLGenerator&) = delete;

    // Also takes the record set's command; nil unbinds both.
    void SetRecordSet(TQvRecordSet* recordSet);
    TQvRecordSet* RecordSet() const { return FRecordSet; }
    TQvCommand* Command() const { return FCommand; }
    TSQLGeneratorService* Service() const { return FService.get(); }
    TSQLGeneratorServiceClass ServiceClass() const { return FServiceClass; }
    TQvTableInfo* TableInfo() const { return FTableInfo; }

    // The main entry: the statement of the given type for the updating table, its
    // markers recorded in paramsInfo (emptied first). An index of 0 or more goes
    // into every parameter name; -1 leaves it out. The empty text when the record
    // set has no updating table (paramsInfo is then left alone).
    virtual std::string GenerateSQL(TJmParamsInfo& paramsInfo, _TStatementType statementType,
                                    bool modifiedFieldsOnly, int32_t index = -1);

    // -- TSQLGenerator
    std::unique_ptr<TSQLGenerator> CloneGenerator() const override;
    std::string GenerateTableSQL(const std::string& tableName, const std::string& orderFields) override;
    std::string GenerateRecCountSQL(bool useUserSQL) override;
    std::string GenerateSelectValues(const std::string& valuesList) override;
    std::string GenerateEmptyTableSQL(const std::string& tableName) override;
    std::string GenerateSmartFetchMetaInfoSQL() override;
    std::string GenerateSmartFetchKeyOnlySQL(const std::vector<TFieldDesc*>& primaryKeyFields) override;
    // Binds through the command's own parameter-position collection.
    std::string GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& info, const void* firstItem,
                                               int32_t rowCount) override;
    virtual std::string GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& info, TJmParamsInfo& paramsInfo,
                                                       const void* firstItem, int32_t rowCount);
    void PrepareSmartFetchDataByKeySQL(TSmartFetchInfo& info, const std::string& sql) override;

    // -- parts and names
    virtual void Clear();
    virtual bool FieldIsNullEx(TFieldDesc* field, bool useOld, TData* data, void* oldRecBuf, void* newRecBuf);
    virtual bool FieldIsNull(TFieldDesc* field, bool useOld);
    virtual bool FieldModifiedEx(TFieldDesc* field, TData* data, void* oldRecBuf, void* newRecBuf);
    virtual bool FieldModified(TFieldDesc* field);
    virtual std::string GetFieldTableName(TFieldDesc* field);
    virtual std::string IndexToFieldAlias(const std::string& indexText);
    // -1 unless alias is "_" followed by a decimal number.
    virtual int32_t DecodeFieldIndex(const std::string& alias);
    virtual int32_t MaxParamNameLength() { return 2147483647; }
    virtual char ParamMarker() { return ':'; }
    virtual bool UseUnnamedParams() { return FUnnamedParams; }
    virtual std::string UnnamedParamText(TJmParamsInfo&) { return "?"; }
    virtual void AddParam(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb, TFieldDesc* field,
                          _TStatementType statementType, TParamDirection paramType, int32_t index, bool old,
                          bool noDuplicateCheck);
    virtual void AddFieldToInsertSQL(TJmParamsInfo& paramsInfo, TFieldDesc* field, int32_t index);
    virtual void AddFieldToUpdateSQL(TJmParamsInfo& paramsInfo, TFieldDesc* field, bool modifiedFieldsOnly,
                                     int32_t index);
    virtual void AddFieldToRefreshSQL(TFieldDesc* field);
    virtual void AddFieldToCondition(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb, TFieldDesc* field,
                                     _TStatementType statementType, int32_t index);

    // -- statements into the parts
    virtual void GenerateInsertSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                   const TFieldDescArray& dataFields, bool modifiedFieldsOnly, int32_t index);
    virtual void GenerateUpdateSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                   const TFieldDescArray& dataFields, bool modifiedFieldsOnly, int32_t index);
    virtual void GenerateDeleteSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                   const TFieldDescArray& dataFields, int32_t index);
    virtual void GenerateLockSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                 const TFieldDescArray& dataFields, int32_t index);
    virtual void GenerateRefreshSQLSelectPart(const TFieldDescArray& keyFields,
                                              const TFieldDescArray& dataFields);
    virtual void GenerateRefreshSQLFromPart();
    virtual void GenerateRefreshSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                    const TFieldDescArray& dataFields);
    virtual void GenerateRefreshQuickSQL(TJmParamsInfo& paramsInfo, const TFieldDescArray& keyFields,
                                         const TFieldDescArray& dataFields);
    virtual void GenerateRefreshCheckDeletedSQL(const TFieldDescArray& keyFields,
                                                const TFieldDescArray& dataFields);
    virtual void GenerateConditions(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb,
                                    _TStatementType statementType, const TFieldDescArray& keyFields,
                                    const TFieldDescArray& dataFields, int32_t index);

    // -- helpers shared with the dialects
    // The number of characters in front of the item's part in the assembled text.
    int32_t GetParamOffset(const TJmParamInfo& paramInfo) const;
    TSQLInfo* GetSQLInfo() const;
    TSQLParserClass GetParserClass() const;
    TQvConnection* GetConnection() const;
    bool QuoteNamesOption() const;
    bool RefreshByQuery() const;
    std::string QuoteName(const std::string& name) const;
    std::string NormalizeName(const std::string& name, bool quoteNames) const;
    std::string GetFieldNameForSQL(TFieldDesc* field, bool qualify) const;
    std::string AssembleSQL() const;
    static std::string ParamPrefix() { return "P_"; }
    // Writes "SELECT", every data field that has a table, " FROM " and their tables.
    void AddRefreshSelectListAllFields();
    std::string GetFromClause(const std::string& sql) const;
    std::string GetWhereClause(const std::string& sql) const;
    std::string AddWhereCondition(const std::string& sql, const std::string& condition) const;
    std::string SetOrderByClause(const std::string& sql, const std::string& orderFields) const;
    // Records a key parameter and appends its descriptor to the command's list.
    TParamDesc* AddKeyParam(TJmParamsInfo& paramsInfo, AnsiStringBuilder& sb, TFieldDesc* field,
                            _TStatementType statementType, TParamDirection paramType, int32_t index);

    AnsiStringBuilder& HeaderSB() { return FHeaderSB; }
    AnsiStringBuilder& FieldsSB() { return FFieldsSB; }
    AnsiStringBuilder& MiddleSB() { return FMiddleSB; }
    AnsiStringBuilder& ValuesSB() { return FValuesSB; }
    AnsiStringBuilder& ConditionSB() { return FConditionSB; }
    AnsiStringBuilder& FooterSB() { return FFooterSB; }

protected:
    // `count` characters from the 1-based position `from`; a range reaching past
    // either end is cut to the text.
    static std::string Slice(const std::string& text, int64_t from, int64_t count);
    // A new generator of this one's class, for CloneGenerator.
    virtual std::unique_ptr<TJmSQLGenerator> NewInstance(TSQLGeneratorServiceClass serviceClass) const;
    void* OldRecBuf();
    void* NewRecBuf();
    // The record set's own query, which the staged fetch rewrites.
    virtual std::string OriginalSQL() const;
    void AddKeyFieldToSelectList(TFieldDesc* field);
    void InternalGenerateSQL(std::string& sql, TJmParamsInfo& paramsInfo, _TStatementType statementType,
                             bool modifiedFieldsOnly, int32_t index, TQvTableInfo* tableInfo,
                             const TFieldDescArray& keyFields, const TFieldDescArray& dataFields);

    bool FUnnamedParams = true;

private:
    // Whether the dialect takes quoted parameter names; every dialect we speak does.
    bool ParamQuoteAllowed() const { return true; }
    // The key descriptors the last data-by-key run appended to the command.
    void RemoveKeyParams();

    std::unique_ptr<TSQLGeneratorService> FService;
    TSQLGeneratorServiceClass FServiceClass;
    TQvRecordSet* FRecordSet = nullptr;
    TQvCommand* FCommand = nullptr;
    TQvTableInfo* FTableInfo = nullptr;
    AnsiStringBuilder FHeaderSB{100};
    AnsiStringBuilder FFieldsSB{100};
    AnsiStringBuilder FMiddleSB{100};
    AnsiStringBuilder FValuesSB{100};
    AnsiStringBuilder FConditionSB{100};
    AnsiStringBuilder FFooterSB{100};
    void* FOldRecBuf = nullptr;
    void* FNewRecBuf = nullptr;
    bool FOldRecBufSet = false;
    bool FNewRecBufSet = false;
    std::vector<TParamDesc*> FKeyParams;
};

} // namespace tessaly
