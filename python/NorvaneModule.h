#pragma once
// The SQL Server module `tessaly`: its identity, its exception table (every
// "OperationalError" raised as TdsOperationalError, a server error of the integrity,
// programming or data family as the subclass that is also that family's class), its
// type-code groups and its
// mapping between data types and Python value kinds.

#include "python/PythonApi.h"

#include "python/Python_Cursor.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"

namespace tessaly {

class TNorvaneModuleInfo : public TPythonModuleInfo {
    TESSALY_CLASS(TNorvaneModuleInfo, TPythonModuleInfo)
public:
    std::string GetModuleName() const override { return "tessaly"; }
    std::string GetDBMSName() const override { return "SQL Server"; }
    std::string GetVersion() const override { return "1.3.0"; }
    static const TNorvaneModuleInfo& Class();
};

class TNorvaneErrorType : public TPythonErrorType {
    TESSALY_CLASS(TNorvaneErrorType, TPythonErrorType)
public:
    using TPythonErrorType::TPythonErrorType;
    bool InitType(TObject* context) override;
    std::string GetErrorPrefix() const override { return "Tds"; }
    // Server errors also carry the server's number, source, state, class, server,
    // procedure and line, each as str.
    PyObject* CreateError(PyObject* cls, const std::exception& e) override;
    // A server's message as the server wrote it; a text of this side's on one line.
    std::string ErrorText(const std::exception& e) const override;
    // A server error raised as TdsOperationalError becomes the class of its family
    // (TdsIntegrityError, TdsProgrammingError, TdsDataError) by its number.
    PyObject* ClassOfError(PyObject* cls, const std::exception& e) const override;
    // The family classes derive from TdsOperationalError, so they are reached only
    // through a server error's number: an argument fault named ProgrammingError stays
    // ProgrammingError, which a handler of OperationalError does not catch.
    bool RaisesPrefixed(const std::string& className) const override;
};

class TNorvaneModule : public TPythonModule {
    TESSALY_CLASS(TNorvaneModule, TPythonModule)
public:
    static std::unique_ptr<TNorvaneModule> Create() {
        return Construct(std::unique_ptr<TNorvaneModule>(new TNorvaneModule()));
    }
    void GetTypeCodes(TPythonDbTypeArray& codes, TPythonDbType group) const override;
    // Python time values travel to SQL Server as timestamps.
    uint16_t GetTimeDataType() const override;
    TPythonType GetPythonTypeOf(uint16_t dataType, uint16_t subType) const override;

protected:
    TNorvaneModule() = default;
};

class TNorvaneCursor : public TPythonCursor {
    TESSALY_CLASS(TNorvaneCursor, TPythonCursor)
public:
    static std::unique_ptr<TNorvaneCursor> Create() {
        return Construct(std::unique_ptr<TNorvaneCursor>(new TNorvaneCursor()));
    }
    PyObject* GetLastRowId() override;
    // The SQL Server record set keeps MONEY as a 64-bit float.
    PyObject* FieldToPython(const void* value, TPythonType kind, uint16_t dataType, uint16_t subDataType,
                            int32_t length) override;

protected:
    TNorvaneCursor() = default;
    bool OpenStatementResult() override;
    bool RanWithoutResult() override;
    void SetupRecordSet() override;
};

// The SQL Server cursor type: callproc first in its method table.
class TNorvaneCursorType : public TPythonCursorType {
    TESSALY_CLASS(TNorvaneCursorType, TPythonCursorType)
public:
    using TPythonCursorType::TPythonCursorType;
    TPythonObjectClass GetObjectClass() const override;
    bool InitType(TObject* context) override;
};

class TNorvaneModuleType : public TPythonModuleType {
    TESSALY_CLASS(TNorvaneModuleType, TPythonModuleType)
public:
    static std::unique_ptr<TNorvaneModuleType> Create() {
        return Construct(std::unique_ptr<TNorvaneModuleType>(new TNorvaneModuleType()));
    }
    TPythonModuleClass GetModuleClass() const override { return TPythonModuleClass::Of<TNorvaneModule>(); }
    const TPythonModuleInfo& GetModuleInfoClass() const override { return TNorvaneModuleInfo::Class(); }
    std::unique_ptr<TPythonErrorType> CreateErrorType() override;
    std::unique_ptr<TPythonCursorType> CreateCursorType() override;
    std::unique_ptr<TPythonObjectType> CreateConnectionType() override;

protected:
    TNorvaneModuleType() = default;
};

// The sub data type of SQL Server TIME columns read as timestamps.
constexpr uint16_t dtPythonTime = 251;
constexpr uint16_t dtPythonSQLTime = 252;

// The import of `tessaly`: starts the library's units on first use, then creates the
// module (nullptr with a Python exception pending on failure).
PyObject* NorvaneModuleInit();

// The unit list of the module: every library below, then the module's own units.
void RegisterPythonUnits();

void NorvaneModuleInitialize();
void NorvaneModuleFinalize();

} // namespace tessaly
