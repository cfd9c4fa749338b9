#include "python/NorvaneModule.h"

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSDataTypeMap.h"
#include "python/Norvane_Connection.h"
#include "python/Python_Cursor.h"
#include "python/Python_Pool.h"
#include "python/Python_Values.h"
#include "runtime/HxLogger.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlUnits.h"
#include "tds/TdsClasses.h"
#include "tds/TdsUnits.h"
#include "transport/QvVio.h"

namespace tessaly {

namespace {

const char* const NorvaneModuleDescription =
    "tessaly is a Python DB-API 2.0 driver for SQL Server. It speaks the server's\r\n"
    "wire protocol itself and needs nothing installed beside Python.";

const char* const NorvaneConnectDoc =
    "Creates a new database connection.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    connect([connection_string][, key=value ...])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `connection_string`\r\n"
    "        Pairs of a key and a value joined by \"=\" and separated by \";\".\r\n"
    "        A value holding \";\", \"=\" or a double quote is written between\r\n"
    "        double quotes, with inner double quotes doubled.\r\n"
    "    `key=value`\r\n"
    "        Further pairs, appended after the connection string in the\r\n"
    "        order given.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    A `connection` object.";

} // namespace

const TNorvaneModuleInfo& TNorvaneModuleInfo::Class() {
    static const TNorvaneModuleInfo info;
    return info;
}

// Server error numbers by the DB-API family they belong to; any other server error
// stays TdsOperationalError (deadlocks, time-outs, lost connections among them).
struct TErrorFamily {
    int32_t Number;
    const char* Family;
};
constexpr TErrorFamily ServerErrorFamilies[] = {
    {2627, "IntegrityError"},   // duplicate key in a constraint
    {2601, "IntegrityError"},   // duplicate key in a unique index
    {515, "IntegrityError"},    // NULL into a NOT NULL column
    {547, "IntegrityError"},    // foreign key or check constraint
    {208, "ProgrammingError"},  // unknown object
    {2812, "ProgrammingError"}, // unknown stored procedure (a misspelt statement too)
    {4121, "ProgrammingError"}, // unknown function
    {195, "ProgrammingError"},  // not a recognised built-in function
    {207, "ProgrammingError"},  // unknown column
    {102, "ProgrammingError"},  // syntax
    {156, "ProgrammingError"},  // syntax near a keyword
    {105, "ProgrammingError"},  // syntax: a string without its closing quote
    {113, "ProgrammingError"},  // syntax: a block comment without its end mark
    {229, "ProgrammingError"},  // permission denied on an object
    {230, "ProgrammingError"},  // permission denied on a column
    {8134, "DataError"},        // divide by zero
    {3623, "DataError"},        // invalid floating-point operation (the square root of -1, LOG(0))
    {8115, "DataError"},        // arithmetic overflow
    {220, "DataError"},         // arithmetic overflow of a small type
    {232, "DataError"},         // arithmetic overflow of a type's range
    {517, "DataError"},         // a date moved past its type's range (DATEADD)
    {535, "DataError"},         // DATEDIFF's count overflows an int
    {1007, "DataError"},        // a number past the 38 digits of the numeric types
    {244, "DataError"},         // a converted text overflows a small integer column
    {248, "DataError"},         // a converted text overflows an int column
    {236, "DataError"},         // a converted text overflows money
    {237, "DataError"},         // a money value too large for the type it converts to
    {2628, "DataError"},        // text or binary data would be truncated
    {8152, "DataError"},        // text or binary data would be truncated
    {245, "DataError"},         // conversion of a value
    {8114, "DataError"},        // conversion of a value
    {8169, "DataError"},        // conversion of text to a uniqueidentifier
    {235, "DataError"},         // conversion of text to money
    {293, "DataError"},         // conversion of text to smallmoney
    {241, "DataError"},         // conversion of a date or time
    {295, "DataError"},         // conversion of text to a smalldatetime
    {242, "DataError"},         // a date or time out of the range of the type it converts to
    {296, "DataError"},         // a date out of the range of smalldatetime
    {289, "DataError"},         // a date or time built from parts that make none
    {536, "DataError"},         // a negative length given to SUBSTRING
    {537, "DataError"},         // a negative length given to LEFT, SUBSTRING and their kind
};

bool TNorvaneErrorType::InitType(TObject* context) {
    if (Ready())
        return true;
    const bool result = TPythonErrorType::InitType(context);
    PyObject* operational = CreateSubException(GetErrorPrefix() + "OperationalError", "OperationalError",
                                               PythonDocs::OperationalErrorDoc);
    // Each family's class is both the module's server error and the DB-API family's
    // class: a handler of either catches it.
    const std::pair<const char*, const char* const*> families[] = {
        {"IntegrityError", &PythonDocs::IntegrityErrorDoc},
        {"ProgrammingError", &PythonDocs::ProgrammingErrorDoc},
        {"DataError", &PythonDocs::DataErrorDoc},
    };
    for (const auto& [family, doc] : families) {
        PyObject* base = FindException(family);
        if (operational == nullptr || base == nullptr)
            break;
        TPyRef bases(PyTuple_Pack(2, operational, base));
        if (!bases)
            break;
        CreateException(GetErrorPrefix() + family, bases.Get(), *doc);
    }
    PyErr_Clear();
    return result;
}

PyObject* TNorvaneErrorType::ClassOfError(PyObject* cls, const std::exception& e) const {
    // The caller's faults in the DB-API family they belong to, as the server's are.
    // A value a type cast cannot convert is a fault of the data, as a parameter's is.
    const char* callerFamily = dynamic_cast<const EPythonParamFault*>(&e) != nullptr   ? "ProgrammingError"
                               : dynamic_cast<const EPythonValueFault*>(&e) != nullptr ? "DataError"
                               : dynamic_cast<const EDataMappingError*>(&e) != nullptr ? "DataError"
                                                                                       : nullptr;
    if (callerFamily != nullptr && cls == FindException(GetErrorPrefix() + "OperationalError")) {
        PyObject* family = FindException(GetErrorPrefix() + callerFamily);
        return family != nullptr ? family : cls;
    }
    const auto* error = dynamic_cast<const ETDSError*>(&e);
    // Only the server's own messages carry a severity class.
    if (error == nullptr || error->severity_class == 0 ||
        cls != FindException(GetErrorPrefix() + "OperationalError"))
        return cls;
    for (const TErrorFamily& entry : ServerErrorFamilies)
        if (entry.Number == error->ErrorCode()) {
            PyObject* family = FindException(GetErrorPrefix() + entry.Family);
            return family != nullptr ? family : cls;
        }
    return cls;
}

bool TNorvaneErrorType::RaisesPrefixed(const std::string& className) const {
    for (const char* family : {"IntegrityError", "ProgrammingError", "DataError"})
        if (SameText(className, family))
            return false;
    return true;
}

std::string TNorvaneErrorType::ErrorText(const std::exception& e) const {
    const auto* error = dynamic_cast<const ETDSError*>(&e);
    if (error != nullptr && error->ErrorCode() != 0)
        return e.what();
    return OneLineErrorText(e.what());
}

PyObject* TNorvaneErrorType::CreateError(PyObject* cls, const std::exception& e) {
    PyObject* instance = TPythonErrorType::CreateError(cls, e);
    const auto* error = dynamic_cast<const ETDSError*>(&e);
    if (instance == nullptr || error == nullptr)
        return instance;
    // One code in both attributes: a server error's number, or the code an error of
    // this side carries (-1, or the errno of a wait that ran out), never 0.
    const bool serverError = error->ErrorCode() != 0;
    const int32_t code = serverError                  ? error->TDS_error_code
                         : error->TDS_error_code != 0 ? error->TDS_error_code
                                                      : -1;
    const std::pair<const char*, std::string> attributes[] = {
        {"error_code", std::to_string(serverError ? error->ErrorCode() : code)},
        {"TDS_error_code", std::to_string(code)},
        {"error_source", std::to_string(error->error_source)},
        {"server_name", error->server_name},
        {"proc_name", error->proc_name},
        {"state", std::to_string(error->state)},
        {"severity_class", std::to_string(error->severity_class)},
        {"line_number", std::to_string(error->line_number)},
    };
    // An attribute whose text cannot be made is skipped; the rest are still set.
    for (const auto& [name, value] : attributes) {
        SetAttrString(instance, name, value.c_str());
        PyErr_Clear();
    }
    return instance;
}

std::unique_ptr<TPythonErrorType> TNorvaneModuleType::CreateErrorType() {
    return std::make_unique<TNorvaneErrorType>(this);
}

std::unique_ptr<TPythonCursorType> TNorvaneModuleType::CreateCursorType() {
    return std::make_unique<TNorvaneCursorType>(this);
}

std::unique_ptr<TPythonObjectType> TNorvaneModuleType::CreateConnectionType() {
    return std::make_unique<TNorvaneConnectionType>(this);
}

void TNorvaneModule::GetTypeCodes(TPythonDbTypeArray& codes, TPythonDbType group) const {
    switch (group) {
    case pdString:
        codes = MakeDbTypeArray({317, 318, 319, 320, 321, 322});
        break;
    case pdBinary:
        codes = MakeDbTypeArray({323, 324, 325});
        break;
    case pdNumber:
        // 306 stands for both Decimal and Numeric.
        codes = MakeDbTypeArray({301, 302, 303, 304, 305, 306, 306, 307, 308, 309, 310});
        break;
    case pdDateTime:
        codes = MakeDbTypeArray({311, 312, 313, 314, 315, 316, 326});
        break;
    case pdRowId:
        codes = MakeDbTypeArray({327});
        break;
    default:
        TPythonModule::GetTypeCodes(codes, group);
        break;
    }
}

uint16_t TNorvaneModule::GetTimeDataType() const {
    return dtSQLTimeStamp;
}

TPythonType TNorvaneModule::GetPythonTypeOf(uint16_t dataType, uint16_t subType) const {
    if (dataType == dtSQLTimeStamp && subType == dtPythonSQLTime)
        return ptTime;
    switch (dataType) {
    case 311:
        return ptDateTime;
    case 313:
        return ptDate;
    case 314:
        return ptTime;
    default:
        return TPythonModule::GetPythonTypeOf(dataType, subType);
    }
}

// ---- import and units ----------------------------------------------------------------

// The first import starts the library's units; they stop in reverse order when the
// interpreter has finished (the interpreter never unloads an extension library).
PyObject* NorvaneModuleInit() {
    if (!UnitsStarted()) {
        try {
            RegisterPythonUnits();
            StartUnits();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_ImportError, e.what());
            return nullptr;
        }
        StopUnitsAtInterpreterExit();
    }
    return CreateModule(TPythonModuleTypeClass::Of<TNorvaneModuleType>());
}

void RegisterPythonUnits() {
    RegisterTdsUnits();
    RegisterUnit("Python_Consts", &PythonConstsInitialize, &PythonConstsFinalize);
    RegisterUnit("Python_Module", &PythonModuleInitialize, &PythonModuleFinalize);
    RegisterUnit("Python_Pool", &PythonPoolInitialize, &PythonPoolFinalize);
    RegisterUnit("NorvaneModule", &NorvaneModuleInitialize, &NorvaneModuleFinalize);
}

namespace {

// Hands a text the library logs to Python's logger "tessaly". Any thread: the
// connecting one has given up the interpreter lock for its network waits. A failure
// of the logging call is dropped, and an error the caller had set stays.
void LogToPython(int level, const std::string& message) {
    if (!Py_IsInitialized())
        return;
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (TPyRef logging{PyImport_ImportModule("logging")}) {
        if (TPyRef logger{PyObject_CallMethod(logging.Get(), "getLogger", "s", "tessaly")}) {
            TPyRef done(PyObject_CallMethod(logger.Get(), "log", "is#", level, message.data(),
                                            static_cast<Py_ssize_t>(message.size())));
        }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    PyGILState_Release(state);
}

} // namespace

void NorvaneModuleInitialize() {
    // The module's own time types convert to and from text in every record set and
    // parameter of the process.
    TPythonConverterManager::RegisterConverters(*MSConverterManager());
    PythonDocs::SetModuleDescription(NorvaneModuleDescription);
    PythonDocs::SetConnectDoc(NorvaneConnectDoc);
    // What the secure side logs (an SSH host key trusted on first use) reaches the
    // application through Python's logging: messages at INFO, errors at ERROR.
    if (THxLogger* logger = DefaultLogger()) {
        const auto info = [](TObject*, const std::string& message) { LogToPython(20, message); };
        logger->OnLogMessage1 = info;
        logger->OnLogMessage2 = info;
        logger->OnLogMessage3 = info;
        logger->OnLogError = [](TObject*, const std::string& message, const Exception*) {
            LogToPython(40, message);
        };
    }
}

void NorvaneModuleFinalize() {
    if (THxLogger* logger = DefaultLogger()) {
        logger->OnLogMessage1 = nullptr;
        logger->OnLogMessage2 = nullptr;
        logger->OnLogMessage3 = nullptr;
        logger->OnLogError = nullptr;
    }
}

} // namespace tessaly
