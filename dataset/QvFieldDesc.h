#pragma once
// The field descriptor of the data-access layer, the holder of a staged ("smart")
// fetch, and the abstract SQL generator the staged fetch asks for its statements.
//
// TQvFieldDesc adds to the storage description how the database declared the
// column, the type mapping that changes the type and length the user sees, the
// field-encryption slots, the table the column belongs to, a cached quoted name and
// the expression a computed column comes from.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemData.h"
#include "dataset/QvParamDesc.h"
#include "dataset/QvSQLInfo.h"
#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlException.h"

namespace tessaly {

// Encrypts one value of a field; see TParamDesc's TEncryptionMethod.
using TFieldCryptMethod = TEncryptionMethod;

// What a decryption made of a stored value.
enum TQvDecryptedDataType : uint8_t { ddtDecrypted = 0, ddtNonEncrypted = 1, ddtError = 2 };
// Decrypts one stored value in place: Length is the stored length in (characters for
// codes 1 and 3, bytes otherwise) and the plain length in bytes out.
using TDecryptionMethod =
    std::function<void(void* data, uint16_t dataType, uint32_t& length, TQvDecryptedDataType& result)>;

class TQvFieldDesc : public TFieldDesc {
    TESSALY_CLASS(TQvFieldDesc, TFieldDesc)
public:
    explicit TQvFieldDesc(TRecordSetClass recordSetClass) : TFieldDesc(recordSetClass) {}

    // The mapped length and type while an on-demand converter is set.
    uint16_t GetLength() const override;
    uint16_t GetDataType() const override;
    // Copies the column description and the mapping; encryption, table, cached
    // names and expression stay. The source must be a TQvFieldDesc.
    void Assign(const TFieldDesc& source) override;
    virtual void UpdateReadOnly(bool otherTablesReadOnly, const TQvTableInfo* updatingTable);
    // ActualName, quoted when quoteAll is set or the name needs it; remembered per
    // flag for the descriptor's life.
    virtual std::string GetActualNameQuoted(const TSQLInfo& sqlInfo, bool quoteAll);

    uint16_t DBType = 0;
    int32_t DBLength = 0;
    int32_t DBScale = 0;
    TQvMapRule* MapRule = nullptr;
    int32_t MapLength = -1;
    int32_t MapScale = -1;
    bool MapHasValueLen = false;
    TOnDemandConverter* OnDemandConverter = nullptr;
    TFieldCryptMethod EncryptMethod;
    TDecryptionMethod DecryptMethod;
    int32_t EncryptionBit = -1;
    TQvTableInfo* TableInfo = nullptr;
    std::string Expression;

private:
    std::string FActualNameQuoted[2];
};

// Raised by the staged fetch when a stage cannot be built.
TESSALY_DECLARE_EXCEPTION(ESmartFetchError, Exception)

class TSmartFetchInfo;

// The statements a record set needs beyond the user's own: the driver's generator
// implements them. The argument lists are the generator's own.
class TSQLGenerator : public TObject {
    TESSALY_CLASS(TSQLGenerator, TObject)
public:
    virtual std::unique_ptr<TSQLGenerator> CloneGenerator() const = 0;
    virtual std::string GenerateTableSQL(const std::string& tableName, const std::string& orderFields) = 0;
    virtual std::string GenerateRecCountSQL(bool useBaseSQL) = 0;
    virtual std::string GenerateSelectValues(const std::string& valuesList) = 0;
    virtual std::string GenerateEmptyTableSQL(const std::string& tableName) = 0;
    virtual std::string GenerateSmartFetchMetaInfoSQL() = 0;
    virtual std::string GenerateSmartFetchKeyOnlySQL(const std::vector<TFieldDesc*>& keyFields) = 0;
    virtual std::string GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& info, const void* firstItem,
                                                       int32_t rowCount) = 0;
    virtual void PrepareSmartFetchDataByKeySQL(TSmartFetchInfo& info, const std::string& sql) = 0;
};

enum TSmartFetchState : uint8_t { sfNone = 0, sfMetaInfo = 1, sfKeyOnly = 2, sfDataByKey = 3 };

// What the stages of one staged fetch share.
class TSmartFetchInfo : public TObject {
    TESSALY_CLASS(TSmartFetchInfo, TObject)
public:
    // Keeps its own clone of the record set's generator.
    explicit TSmartFetchInfo(const TSQLGenerator& generator) : FSQLGenerator(generator.CloneGenerator()) {}

    TSQLGenerator* SQLGenerator() const { return FSQLGenerator.get(); }
    TJmParamsInfo& ParamsInfo() { return FParamsInfo; }

    bool Prepared = false;
    // The key columns; the descriptors belong to the record set.
    std::vector<TFieldDesc*> KeyFields;
    // The prepared data-by-key statement, cut where the key condition goes in.
    std::string SQLHead;
    std::string SQLTail;

private:
    std::unique_ptr<TSQLGenerator> FSQLGenerator;
    TJmParamsInfo FParamsInfo;
};

} // namespace tessaly
