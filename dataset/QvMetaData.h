#pragma once
// Catalogue requests in one driver-neutral form. The caller names a kind ("tables",
// "columns", ...) and passes restrictions as name=value lines; the answer is always
// the same in-memory result object, laid out with fixed column names, types and
// lengths per kind, so code that reads "TABLE_NAME" works whatever the server.
//
// The base answers the two kinds that describe the catalogue itself ("metadatakinds"
// and "restrictions") and lays out every result; a driver subclass runs the queries
// of the other kinds on RecordSet, copies their rows into the result and may add
// kinds and columns after the base ones (the base columns keep their numbers).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemDataRecords.h"
#include "dataset/QvAccess.h"
#include "dataset/QvRecordSet.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvMetaDataConsts {
constexpr const char* SUnsupportedMetaDataKind = "Unsupported metadata kind";
} // namespace QvMetaDataConsts

// A cursor over one data object with one record buffer and 1-based field access.
// The buffer of a result row owns the out-of-record values InitRecord creates until
// AppendRecord hands them to the stored row; a row dropped before that (an error
// between the two, a second InitRecord, the helper's end) frees them, so nothing
// leaks and nothing is freed twice.
class TDataHelper {
public:
    explicit TDataHelper(TData* data) : FData(data) {}
    ~TDataHelper();
    TDataHelper(const TDataHelper&) = delete;
    TDataHelper& operator=(const TDataHelper&) = delete;

    // A buffer of the data's current record size: call it once the layout is final.
    void AllocBuffer();
    void FreeBuffer();
    // Every field NULL; BLOB and other object fields get fresh objects.
    void InitRecord();
    // The buffer becomes the data's new last row.
    void AppendRecord();
    // Reads the next row into the buffer; false at the end of the data.
    bool NextRecord();
    // Field 1 is the first descriptor of the data's field list.
    void GetFieldValue(int32_t fieldNo, Variant& value);
    Variant GetFieldValue(int32_t fieldNo);
    void SetFieldValue(int32_t fieldNo, const Variant& value);

    TData* Data() const { return FData; }
    void* RecBuf() const { return FRecBuf; }

private:
    TFieldDesc* Field(int32_t fieldNo) const;
    void DropOwnedValues();

    TData* FData;
    void* FRecBuf = nullptr;
    // The buffer holds objects that no stored row owns yet.
    bool FOwnsValues = false;
};

// Restriction lines: name=value, names without regard to case, the first line wins.
using TRestrictions = TStrings;

class TQvMetaData : public TObject {
    TESSALY_CLASS(TQvMetaData, TObject)
public:
    // Builds through Init, which asks the driver for its record set.
    template <class T> static std::unique_ptr<T> Create() {
        std::unique_ptr<T> metaData(new T());
        static_cast<TQvMetaData*>(metaData.get())->Init();
        return metaData;
    }
    // The class reference a connection hands out.
    template <class T> static TQvMetaDataClass ClassOf() {
        return []() -> std::unique_ptr<TQvMetaData> { return Create<T>(); };
    }
    ~TQvMetaData() override;
    TQvMetaData(const TQvMetaData&) = delete;
    TQvMetaData& operator=(const TQvMetaData&) = delete;

    // The kind is trimmed and lower-cased; an empty one lists the kinds. The result
    // belongs to this object and is replaced by the next request.
    virtual TData* GetMetaData(TQvConnection* connection, TQvTransaction* transaction,
                               const std::string& metaDataKind, const TRestrictions& restrictions);
    // The kind names, sorted without regard to case (a driver's own kinds included).
    void GetMetaDataKindsList(TStrings& list);
    // The restriction names of a kind; the kind is trimmed and lower-cased first.
    void GetRestrictionsList(TStrings& list, const std::string& metaDataKind);

    TMemData* ResultData() const { return FResultData.get(); }
    TQvRecordSet* RecordSet() const { return FRecordSet.get(); }
    TDataHelper& ResultHelper() const { return *FResultHelper; }
    TDataHelper& RecordSetHelper() const { return *FRecordSetHelper; }
    // Put between a column and a quoted value by AddWhere.
    const std::string& ComparisonOperator() const { return FComparisonOperator; }
    void SetComparisonOperator(std::string value) { FComparisonOperator = std::move(value); }

    // A comma-separated list of object types: trimmed, upper-cased, sorted, each once;
    // never empty (one empty text when no type is named).
    static void ParseTypes(const std::string& objectTypes, TStringList& typesList);
    // One flag per known type: all set for an empty text, else those named.
    static void ParseTypeFlags(std::vector<bool>& flags, const std::string& objectTypes,
                               const std::vector<std::string>& allTypes);

protected:
    TQvMetaData() = default;
    virtual void Init();

    // A record set of the driver's class for the catalogue queries.
    virtual std::unique_ptr<TQvRecordSet> CreateRecordSet() { RaiseAbstract(); }
    // Dispatch by the exact (already lower-cased) kind; a driver answers its own kinds
    // and passes the rest here.
    virtual TData* InternalGetMetaData(const std::string& metaDataKind, const TRestrictions& restrictions);
    virtual void CreateMetaDataKindsFields();
    virtual void InternalGetMetaDataKindsList(TStringList& list);
    virtual TData* GetMetaDataKinds();
    virtual void CreateRestrictionsFields();
    virtual void InternalGetRestrictionsList(TStrings& list, const std::string& metaDataKind);
    virtual TData* GetRestrictions(const TRestrictions& restrictions);
    virtual void CreateTablesFields();
    virtual TData* GetTables(const TRestrictions&) { RaiseAbstract(); }
    virtual void CreateColumnsFields();
    virtual TData* GetColumns(const TRestrictions&) { RaiseAbstract(); }
    virtual void CreateProceduresFields();
    virtual TData* GetProcedures(const TRestrictions&) { RaiseAbstract(); }
    virtual void CreateProcedureParametersFields();
    virtual TData* GetProcedureParameters(const TRestrictions&) { RaiseAbstract(); }
    virtual void CreateIndexesFields();
    virtual TData* GetIndexes(const TRestrictions&) { RaiseAbstract(); }
    virtual void CreateIndexColumnsFields();
    virtual TData* GetIndexColumns(const TRestrictions&) { RaiseAbstract(); }
    virtual void CreateConstraintsFields();
    virtual TData* GetConstraints(const TRestrictions&) { RaiseAbstract(); }
    virtual void CreateConstraintColumnsFields();
    virtual TData* GetConstraintColumns(const TRestrictions&) { RaiseUnsupportedKind(); }
    virtual TData* GetDatabases(const TRestrictions&) { RaiseUnsupportedKind(); }
    virtual void CreateDatabasesFields();
    virtual TData* GetDataTypes(const TRestrictions&) { RaiseUnsupportedKind(); }
    virtual TData* GetUsers(const TRestrictions&) { RaiseUnsupportedKind(); }
    virtual TData* GetRoles(const TRestrictions&) { RaiseUnsupportedKind(); }
    virtual TData* GetUserDefinedTypes(const TRestrictions&) { RaiseUnsupportedKind(); }
    virtual TData* GetPackages(const TRestrictions&) { RaiseUnsupportedKind(); }

    // Appends one column to the result's layout. A length <= 0 is no declared length.
    void AddField(const std::string& name, uint16_t dataType, int32_t length = -1);
    // Starts a layout: the result's field list emptied.
    void ClearResultFields();
    // Ends a layout: the result lays its record out again.
    void InitResultFields();
    // Copies one row from RecordSetHelper's buffer to ResultHelper's, field
    // sourceFieldNos[i] into field destFieldNos[i] (converted to its type).
    void CopyRecord(const std::vector<int32_t>& sourceFieldNos, const std::vector<int32_t>& destFieldNos);
    // Appends "name <op> 'value'" (or "name IS NULL" for an empty value with addNull)
    // to whereText, joined by " AND ". `name` is written into the SQL as it stands, so
    // it must come from the driver's code, never from a caller; a caller's text reaches
    // this only as `value`, which is always a quoted literal with its quotes doubled.
    void AddWhere(std::string& whereText, const std::string& name, const std::string& value,
                  bool addNull = false);
    [[noreturn]] static void RaiseUnsupportedKind();
    // Sorts kind names as the kind list delivers them: without regard to case.
    static void SortKindNames(TStrings& list);

private:
    // Destroyed in reverse: the helpers, then the record set, then the result.
    std::unique_ptr<TMemData> FResultData;
    std::unique_ptr<TQvRecordSet> FRecordSet;
    std::unique_ptr<TDataHelper> FRecordSetHelper;
    std::unique_ptr<TDataHelper> FResultHelper;
    std::string FComparisonOperator = "=";
};

} // namespace tessaly
