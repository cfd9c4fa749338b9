#pragma once
// The module: its type object (the module definition, its functions and every type
// object, built and readied once per process) and the backing object of the module
// object (its error reporter, the special-number instances, the type-code groups and
// the mapping between Python value kinds and data types).
//
// Import builds the module type once, readies its types (a type that failed to ready
// is readied again by the next import; a readied one never is), then creates a
// module object with its attributes, in this order: the functions, the exception
// classes, STRING, BINARY, NUMBER, DATETIME, ROWID, binary, SPECIFIC, NaN, Infinity,
// connection_pool, apilevel, threadsafety, paramstyle, version. A failure ends the import with the
// pending error, or an ImportError carrying the message, and leaves nothing
// half-built behind.

#include "python/PythonApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/Python_Consts.h"
#include "python/Python_Object.h"

namespace tessaly {

class TDBTypeInfos;
class TPythonErrorType;
class TPythonBinaryType;
class TPythonCursorType;
class TPythonDescriptionType;
class TPythonDbTypesType;
class TPythonCustomSpecificType;
class TPythonSpecialNumberType;
class TPythonDateTime_CAPI;
class TPythonArray_CAPI;
class TPythonModule;
class TPythonModuleType;
class TPythonObjectType;
class TPythonConnectionPooling;

namespace PythonModuleConsts {
constexpr const char* STypeInitFailed = "`%s` type object initialization failed";
constexpr const char* SCannotFindTypeInfo = "cannot find type info for ";
constexpr const char* SConnectNotAvailable = "connections are not available in this build of the module";
constexpr const char* SInvalidTicks = "ticks value %s is outside the range of dates";
constexpr const char* SInvalidSeconds = "second value %s is out of range";
} // namespace PythonModuleConsts

// The dbtype groups.
enum TPythonDbType : uint8_t { pdString, pdBinary, pdNumber, pdDateTime, pdRowId, pdSpecific };
using TPythonDbTypeArray = std::vector<int32_t>;
TPythonDbTypeArray MakeDbTypeArray(std::initializer_list<int32_t> codes);

using TPythonModuleClass = TPythonClassRef<TPythonModule>;
using TPythonModuleTypeClass = TPythonClassRef<TPythonModuleType>;

// ---- the module type object

class TPythonModuleType : public TPythonCustomType {
    TESSALY_CLASS(TPythonModuleType, TPythonCustomType)
public:
    static std::unique_ptr<TPythonModuleType> Create() {
        return Construct(std::unique_ptr<TPythonModuleType>(new TPythonModuleType()));
    }
    ~TPythonModuleType() override;

    // Fills the method table and the module definition.
    virtual void RegisterMethods();
    // Readies every type object not readied yet; raises naming the first that fails.
    virtual void InitTypes();

    virtual TPythonModuleClass GetModuleClass() const;
    virtual const TPythonModuleInfo& GetModuleInfoClass() const;
    virtual std::unique_ptr<TPythonErrorType> CreateErrorType();
    virtual std::unique_ptr<TPythonBinaryType> CreateBinaryType();
    virtual std::unique_ptr<TPythonDbTypesType> CreateDbTypesType();
    virtual std::unique_ptr<TPythonObjectType> CreateConnectionType();
    virtual std::unique_ptr<TPythonCursorType> CreateCursorType();

    PyModuleDef* ModuleDef() const { return FModuleDef.get(); }
    TPythonErrorType* ErrorType() const { return FErrorType.get(); }
    TPythonBinaryType* BinaryType() const { return FBinaryType.get(); }
    TPythonDbTypesType* DbTypesType() const { return FDbTypesType.get(); }
    TPythonCursorType* CursorType() const { return FCursorType.get(); }
    TPythonDescriptionType* DescriptionType() const { return FDescriptionType.get(); }
    TPythonCustomSpecificType* SpecificType() const { return FSpecificType.get(); }
    TPythonSpecialNumberType* NaNType() const { return FNaNType.get(); }
    TPythonSpecialNumberType* InfinityType() const { return FInfinityType.get(); }
    TPythonSpecialNumberType* NegInfinityType() const { return FNegInfinityType.get(); }
    TPythonObjectType* ConnectionType() const { return FConnectionType.get(); }
    TPythonObjectType* PoolType() const { return FPoolType.get(); }
    TPythonObjectType* PoolingType() const { return FPoolingType.get(); }

    // The identity of the module being built (the singleton's, else the base's).
    static const TPythonModuleInfo& ModuleInfo();

protected:
    TPythonModuleType();
    // The construction steps that call virtuals: the type objects, then the methods.
    virtual void Init();
    template <class T> static std::unique_ptr<T> Construct(std::unique_ptr<T> moduleType) {
        static_cast<TPythonModuleType*>(moduleType.get())->Init();
        return moduleType;
    }

private:
    std::unique_ptr<PyModuleDef> FModuleDef;
    std::unique_ptr<TPythonErrorType> FErrorType;
    std::unique_ptr<TPythonBinaryType> FBinaryType;
    std::unique_ptr<TPythonDbTypesType> FDbTypesType;
    std::unique_ptr<TPythonCursorType> FCursorType;
    std::unique_ptr<TPythonDescriptionType> FDescriptionType;
    std::unique_ptr<TPythonCustomSpecificType> FSpecificType;
    std::unique_ptr<TPythonSpecialNumberType> FNaNType;
    std::unique_ptr<TPythonSpecialNumberType> FInfinityType;
    std::unique_ptr<TPythonSpecialNumberType> FNegInfinityType;
    std::unique_ptr<TPythonObjectType> FConnectionType;
    std::unique_ptr<TPythonObjectType> FPoolType;
    std::unique_ptr<TPythonObjectType> FPoolingType;
    TKeptStrings FDefStrings;
};

// ---- the module backing object

class TPythonModule : public TPythonInformativeObject {
    TESSALY_CLASS(TPythonModule, TPythonInformativeObject)
public:
    static std::unique_ptr<TPythonModule> Create() {
        return Construct(std::unique_ptr<TPythonModule>(new TPythonModule()));
    }
    ~TPythonModule() override;

    virtual TDBTypeInfos* GetDBTypeInfos() const;
    virtual void GetTypeCodes(TPythonDbTypeArray& codes, TPythonDbType group) const;
    virtual void AddTypeObjects();
    virtual void AddExceptions();
    // The `connection_pool` object, kept by this object as long as it lives.
    virtual void AddConnectionPool();
    // Creates the module object and adds its attributes; on failure releases it,
    // leaves PyObject empty and raises (or returns with the interpreter's error
    // pending when the interpreter could not create it).
    virtual void CreateModuleObject();
    virtual TPythonParamStyle GetParamStyle() const { return psNamed; }

    // Value kinds and data types.
    virtual uint16_t GetTimeDataType() const;
    virtual uint16_t GetDataTypeOf(TPythonType kind, int32_t size, uint16_t& subType) const;
    virtual uint16_t GetDataTypeOfSpecific(PyTypeObject* specificType, uint16_t& subType) const;
    virtual TPythonType GetPythonTypeOf(uint16_t dataType, uint16_t subType) const;

    void MakeDbTypeObject(const std::string& name, const TPythonDbTypeArray& codes);

    PyObject* NaNObject() const { return FNaNObject; }
    PyObject* InfinityObject() const { return FInfinityObject; }
    PyObject* NegInfinityObject() const { return FNegInfinityObject.Get(); }
    TPythonDateTime_CAPI* DateTime() const { return FDateTime.get(); }
    TPythonArray_CAPI* Array() const { return FArray.get(); }
    TPythonConnectionPooling* Pooling() const { return FPooling; }

protected:
    TPythonModule();
    // Creates the module object with its attributes, then the datetime and array
    // bindings; raises, or leaves the interpreter's error pending with no module
    // object, when one of them cannot be had.
    void Init() override;
    void AddObject(const char* name, PyObject* object);

private:
    PyObject* FNaNObject = nullptr;
    PyObject* FInfinityObject = nullptr;
    TPyRef FNegInfinityObject;
    std::unique_ptr<TPythonDateTime_CAPI> FDateTime;
    std::unique_ptr<TPythonArray_CAPI> FArray;
    TPyRef FConnectionPool;
    TPythonConnectionPooling* FPooling = nullptr;
};

// The process-wide module type, or nullptr before the first import.
TPythonModuleType* ModuleTypeSingleton();
// The backing object of the most recent module object, or nullptr.
TPythonModule* CurrentModule();
// The identity a type object's owner (a module type) gives, else the current one.
const TPythonModuleInfo& ModuleTypeInfo(TObject* owner);

// The import: the module object, or nullptr with a Python exception pending.
PyObject* CreateModule(const TPythonModuleTypeClass& moduleTypeClass);
// The free function of the module definition.
void ModuleFree(void* module);

// The library's units stop when the interpreter has finished (for units that the
// import itself started).
void StopUnitsAtInterpreterExit();

void PythonModuleInitialize();
void PythonModuleFinalize();

} // namespace tessaly
