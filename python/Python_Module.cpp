/*
 * Builds the driver's Python module, supplies its DB-API functions and maps between Python value
 * kinds and the library's data types. CreateModule starts the shared module type on first use,
 * readies its Python types and creates a backing object, whose Init makes and fills the module
 * object. The list of backing objects, the current module and the datetime and array bindings are
 * shared state; the module functions take their types from the bindings and the module type. Unit
 * initialisation has to start the list before an import, and teardown withdraws the current module
 * before the objects behind it go.
 */
#include "python/Python_Module.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSConnection.h"
#include "mssql/QvConnectionString.h"
#include "python/Python_Binary.h"
#include "python/Python_Connection.h"
#include "python/Python_Cursor.h"
#include "python/Python_DateTime.h"
#include "python/Python_DbTypes.h"
#include "python/Python_Error.h"
#include "python/Python_Pool.h"
#include "runtime/QvDateFunctions.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlUnitObject.h"
#include "runtime/RtlUnits.h"

namespace tessaly {

using namespace PythonModuleConsts;

namespace {

using TModuleList = std::vector<std::unique_ptr<TPythonModule>>;

// The module type is built by the first import; the backing objects of the module
// objects live until their module object is freed.
TUnitObject<TPythonModuleType> GModuleType{"The module type", "Python_Module"};
// Owns the backing objects, in order of creation. CreateModule appends and ModuleFree removes, so
// the last entry is the newest module still alive.
TUnitObject<TModuleList> GModules{"The module objects", "Python_Module"};
// Borrowed from GModules. Outside start and interpreter exit it changes through SetCurrentModule,
// which keeps the bindings in step with it.
TPythonModule* GCurrentModule = nullptr;

// When the interpreter has finished, the objects of this unit stay as they are for
// the rest of the process: the interpreter's objects they hold are no longer anyone's
// to release, and freeing them at the process's end would only hand those to the
// leak checker. The library's units then stop in reverse order, when the import
// started them.
TPythonModuleType* GKeptModuleType = nullptr;
TModuleList* GKeptModules = nullptr;
// Set by StopUnitsAtInterpreterExit and cleared when InterpreterExit acts on it, before the units
// stop.
bool GStopUnitsAtInterpreterExit = false;

// Registered with Py_AtExit, so it runs once the interpreter is finalised and no Python object may
// be touched. The list and the module type are taken out of their holders before StopUnits;
// otherwise PythonModuleFinalize would destroy them and release references into a dead
// interpreter.
void InterpreterExit() {
    GCurrentModule = nullptr;
    SetPythonBindings(nullptr, nullptr);
    GKeptModules = GModules.Take().release();
    GKeptModuleType = GModuleType.Take().release();
    if (GStopUnitsAtInterpreterExit) {
        GStopUnitsAtInterpreterExit = false;
        StopUnits();
    }
}

// Handed to PyModule_Create2, which compares it with the interpreter's own module API version and
// warns when they differ.
constexpr int ModuleApiVersion = 1013;

std::string DoubleText(double value) {
    return FloatToStr(value);
}

// ---- dates from ticks

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, so a leap day is the last day of
    // its shifted year and needs no special case. For 1970-01-01 this gives y 1969, era 4, yoe
    // 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down first to get the floor:
    // year -1 belongs to era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is converted to unsigned and the sum wraps, which still gives the right month index:
    // March gives 0, December 9, January 10 and February 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same March-based year. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is January 1; the last line then moves the year from 1969 to
// 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of a
    // 400-year era: for doe 146096 the sum is 145999 and the year 399, where without it 146000 /
    // 365 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// A local date and time as SplitTicks hands it to the three FromTicks functions, each of which
// uses the fields its type needs.
struct TTicksParts {
    int Year, Month, Day, Hour, Minute, Second, Microsecond;
};

// The local date and time of a ticks value, with the process's current offset from
// UTC for every instant. Raises when the value is no date of years 1 to 9999.
TTicksParts SplitTicks(double ticks) {
    // A coarse range with a day to spare at each end, because the zone offset is not applied yet.
    // It keeps the conversion to int64_t below within range; the exact limit is the year check
    // further down.
    static const int64_t minSeconds = DaysFromCivil(1, 1, 1) * 86400 - 86400;
    static const int64_t maxSeconds = DaysFromCivil(9999, 12, 31) * 86400 + 2 * 86400;
    // Floor, not truncation, so the fraction is never negative: -0.25 splits into second -1 and
    // 750000 microseconds.
    const double whole = std::floor(ticks);
    // NaN makes both comparisons false, so the isfinite test is what rejects it.
    if (!std::isfinite(ticks) || whole < static_cast<double>(minSeconds) ||
        whole > static_cast<double>(maxSeconds))
        throw Exception(Format(SInvalidTicks, DoubleText(ticks)));
    // The offset is added to the UTC seconds before the split into days, so the date moves along
    // with the hour.
    const int64_t local = static_cast<int64_t>(whole) + GetTimeZoneOffsetSeconds();
    int64_t days = local / 86400;
    int64_t secondOfDay = local % 86400;
    // The remainder of a negative count is negative or zero. For local second -1 the division
    // gives day 0 and remainder -1, which becomes day -1 and second 86399, that is 1969-12-31
    // 23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    int64_t year;
    TTicksParts parts{};
    CivilFromDays(days, year, parts.Month, parts.Day);
    // Rejects the values that passed the coarse check but fall outside years 1 to 9999 once the
    // offset is added.
    if (year < 1 || year > 9999)
        throw Exception(Format(SInvalidTicks, DoubleText(ticks)));
    parts.Year = static_cast<int>(year);
    parts.Hour = static_cast<int>(secondOfDay / 3600);
    parts.Minute = static_cast<int>(secondOfDay / 60 % 60);
    parts.Second = static_cast<int>(secondOfDay % 60);
    parts.Microsecond = static_cast<int>(std::nearbyint((ticks - whole) * 1000000.0));
    return parts;
}

// Whole seconds and microseconds (rounded to the nearest, halves to even) of a
// number of seconds; ValueError for a value no datetime type could take.
bool SplitSeconds(double second, int& whole, int& microsecond) {
    // 12.5 gives 12 and 500000. A negative value also rounds down, so -0.5 gives -1 and 500000,
    // and the datetime type then refuses the second.
    const double floorValue = std::floor(second);
    // Written as a negated condition so that NaN, for which both comparisons are false, is
    // rejected as well. The bounds make the conversion to int below well defined; whether the
    // second suits a clock is left to the datetime type.
    if (!(floorValue >= std::numeric_limits<int32_t>::min() &&
          floorValue <= std::numeric_limits<int32_t>::max())) {
        PyErr_Format(PyExc_ValueError, SInvalidSeconds, DoubleText(second).c_str());
        return false;
    }
    whole = static_cast<int>(floorValue);
    microsecond = static_cast<int>(std::nearbyint((second - floorValue) * 1000000.0));
    return true;
}

// Picks one type out of the current module's datetime binding. The result is borrowed; null comes
// with ImportError set, so a caller just returns null.
PyObject* BoundType(PyObject* TPythonDateTime_CAPI::*field) {
    TPythonDateTime_CAPI* binding = PythonDateTime();
    PyObject* type = binding != nullptr ? binding->*field : nullptr;
    if (type == nullptr)
        PyErr_SetString(PyExc_ImportError, "the datetime module is not available");
    return type;
}

// ---- module functions

// The connection type called with the arguments as given.
PyObject* ModuleConnectWork(PyObject*, PyObject* args, PyObject* kwargs) {
    // The module type may have no connection type, and then connect raises NotSupportedError
    // instead of calling through null.
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    if (moduleType == nullptr || moduleType->ConnectionType() == nullptr) {
        ModuleErrorHandler()->RaiseError("NotSupportedError", SConnectNotAvailable);
        return nullptr;
    }
    // kwargs is null when the caller gave no keywords, which PyObject_Call accepts. An error
    // raised by the connection type stays pending and passes through the guard unchanged.
    return PyObject_Call(moduleType->ConnectionType()->TypeAsObject(), args, kwargs);
}

// Parses only; the range of year, month and day is checked by the date type, whose ValueError
// reaches the caller as it is.
PyObject* ModuleDateWork(PyObject*, PyObject* args) {
    int year, month, day;
    if (!PyArg_ParseTuple(args, "iii", &year, &month, &day))
        return nullptr;
    PyObject* type = BoundType(&TPythonDateTime_CAPI::DateType);
    return type != nullptr ? PyObject_CallFunction(type, "iii", year, month, day) : nullptr;
}

// The second may have a fraction: Time(10, 30, 15.25) becomes 10:30:15 with 250000 microseconds.
PyObject* ModuleTimeWork(PyObject*, PyObject* args) {
    int hour, minute;
    double second;
    PyObject* tzinfo = nullptr;
    if (!PyArg_ParseTuple(args, "iid|O", &hour, &minute, &second, &tzinfo))
        return nullptr;
    int whole, microsecond;
    if (!SplitSeconds(second, whole, microsecond))
        return nullptr;
    PyObject* type = BoundType(&TPythonDateTime_CAPI::TimeType);
    if (type == nullptr)
        return nullptr;
    // An absent tzinfo is left out of the call, because a null object for the "O" format would be
    // an error. An explicit None is passed on to the type.
    if (tzinfo == nullptr)
        return PyObject_CallFunction(type, "iiii", hour, minute, whole, microsecond);
    return PyObject_CallFunction(type, "iiiiO", hour, minute, whole, microsecond, tzinfo);
}

// The time parts are optional and start at zero, so Timestamp(2024, 5, 6) is midnight of that day.
PyObject* ModuleTimestampWork(PyObject*, PyObject* args) {
    int year, month, day, hour = 0, minute = 0;
    double second = 0;
    PyObject* tzinfo = nullptr;
    if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hour, &minute, &second, &tzinfo))
        return nullptr;
    int whole, microsecond;
    if (!SplitSeconds(second, whole, microsecond))
        return nullptr;
    PyObject* type = BoundType(&TPythonDateTime_CAPI::DateTimeType);
    if (type == nullptr)
        return nullptr;
    if (tzinfo == nullptr)
        return PyObject_CallFunction(type, "iiiiiii", year, month, day, hour, minute, whole, microsecond);
    return PyObject_CallFunction(type, "iiiiiiiO", year, month, day, hour, minute, whole, microsecond,
                                 tzinfo);
}

// Shared frame of the three ticks functions. A wrong argument leaves Python's own TypeError; the
// exception SplitTicks throws is turned into ProgrammingError by the guard here, which is why
// these functions are registered without Guarded.
template <class F> PyObject* FromTicks(PyObject* args, F&& make) {
    double ticks;
    if (!PyArg_ParseTuple(args, "d", &ticks))
        return nullptr;
    return PyGuard(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* { return make(SplitTicks(ticks)); });
}

// The date is the local one: with an offset of zero, ticks of -1 give 1969-12-31.
PyObject* ModuleDateFromTicks(PyObject*, PyObject* args) {
    return FromTicks(args, [](const TTicksParts& p) -> PyObject* {
        PyObject* type = BoundType(&TPythonDateTime_CAPI::DateType);
        return type != nullptr ? PyObject_CallFunction(type, "iii", p.Year, p.Month, p.Day) : nullptr;
    });
}

PyObject* ModuleTimeFromTicks(PyObject*, PyObject* args) {
    return FromTicks(args, [](const TTicksParts& p) -> PyObject* {
        PyObject* type = BoundType(&TPythonDateTime_CAPI::TimeType);
        return type != nullptr
                   ? PyObject_CallFunction(type, "iiii", p.Hour, p.Minute, p.Second, p.Microsecond)
                   : nullptr;
    });
}

PyObject* ModuleTimestampFromTicks(PyObject*, PyObject* args) {
    return FromTicks(args, [](const TTicksParts& p) -> PyObject* {
        PyObject* type = BoundType(&TPythonDateTime_CAPI::DateTimeType);
        return type != nullptr ? PyObject_CallFunction(type, "iiiiiii", p.Year, p.Month, p.Day, p.Hour,
                                                       p.Minute, p.Second, p.Microsecond)
                               : nullptr;
    });
}

// The argument tuple goes to the binary type untouched, so checking the arguments is that type's
// work.
PyObject* ModuleBinaryWork(PyObject*, PyObject* args) {
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    if (moduleType == nullptr || moduleType->BinaryType() == nullptr) {
        PyErr_SetString(PyExc_ImportError, "the binary type is not available");
        return nullptr;
    }
    return PyObject_CallObject(moduleType->BinaryType()->TypeAsObject(), args);
}

// Every module function runs inside the guard: no C++ exception reaches the
// interpreter.
PyObject* ModuleConnect(PyObject* self, PyObject* args, PyObject* kwargs) {
    // A C++ exception during connect is raised as InterfaceError, where the other module functions
    // use ProgrammingError.
    return PyGuard(ModuleErrorHandler(), "InterfaceError", static_cast<PyObject*>(nullptr),
                   [&] { return ModuleConnectWork(self, args, kwargs); });
}

// The work function is a template argument, so each use is a plain function with the signature the
// method table needs, and no context has to be carried along.
template <PyObject* (*Work)(PyObject*, PyObject*)> PyObject* Guarded(PyObject* self, PyObject* args) {
    return PyGuard(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr),
                   [&] { return Work(self, args); });
}

// Moves the pointer and the datetime and array bindings together. The bindings are owned by the
// module, so this has to run before the current module is destroyed.
void SetCurrentModule(TPythonModule* module) {
    GCurrentModule = module;
    SetPythonBindings(module != nullptr ? module->DateTime() : nullptr,
                      module != nullptr ? module->Array() : nullptr);
}

} // namespace

TPythonDbTypeArray MakeDbTypeArray(std::initializer_list<int32_t> codes) {
    return TPythonDbTypeArray(codes);
}

// ---- TPythonModuleType ---------------------------------------------------------------

TPythonModuleType::TPythonModuleType() : FModuleDef(std::make_unique<PyModuleDef>()) {
    *FModuleDef = PyModuleDef{};
}

// Withdraws the process-wide cursor and connection types only while they are still this object's
// own, so that a registration made by someone else survives. It releases Python references and
// therefore needs a live interpreter; InterpreterExit keeps the object alive for that reason.
TPythonModuleType::~TPythonModuleType() {
    if (PythonCursorType() == FCursorType.get())
        SetPythonCursorTypes(nullptr, nullptr);
    if (FConnectionType && PythonConnectionTypeObject() == FConnectionType->TypeObject())
        SetPythonConnectionTypeObject(nullptr);
    // The interpreter's copy of the first module object's attributes.
    Py_CLEAR(FModuleDef->m_base.m_copy);
}

// Makes the C++ side of each type with this object as owner; InitTypes readies the Python types
// later. A null connection type is tolerated: InitTypes skips it and connect reports it.
void TPythonModuleType::Init() {
    FErrorType = CreateErrorType();
    FBinaryType = CreateBinaryType();
    FDbTypesType = CreateDbTypesType();
    FCursorType = CreateCursorType();
    FDescriptionType = std::make_unique<TPythonDescriptionType>(this);
    FSpecificType = std::make_unique<TPythonSpecificType>(this);
    FNaNType = std::make_unique<TPythonNaNType>(this);
    FInfinityType = std::make_unique<TPythonInfinityType>(this);
    FNegInfinityType = std::make_unique<TPythonNegInfinityType>(this);
    FConnectionType = CreateConnectionType();
    FPoolType = std::make_unique<TPythonConnectionPoolType>(this);
    FPoolingType = std::make_unique<TPythonConnectionPoolingType>(this);
    RegisterMethods();
}

// The class CreateModule instantiates, once for each module object.
TPythonModuleClass TPythonModuleType::GetModuleClass() const {
    return TPythonModuleClass::Of<TPythonModule>();
}

const TPythonModuleInfo& TPythonModuleType::GetModuleInfoClass() const {
    return TPythonModuleInfo::Class();
}

std::unique_ptr<TPythonErrorType> TPythonModuleType::CreateErrorType() {
    return std::make_unique<TPythonErrorType>(this);
}

std::unique_ptr<TPythonBinaryType> TPythonModuleType::CreateBinaryType() {
    return std::make_unique<TPythonBinaryType>(this);
}

std::unique_ptr<TPythonDbTypesType> TPythonModuleType::CreateDbTypesType() {
    return std::make_unique<TPythonDbTypesType>(this);
}

std::unique_ptr<TPythonCursorType> TPythonModuleType::CreateCursorType() {
    return std::make_unique<TPythonCursorType>(this);
}

std::unique_ptr<TPythonObjectType> TPythonModuleType::CreateConnectionType() {
    return std::make_unique<TPythonConnectionType>(this);
}

void TPythonModuleType::RegisterMethods() {
    using namespace PythonDocs;
    // ModuleConnect takes a third argument, so its pointer goes through a neutral function type to
    // fit the table. METH_KEYWORDS is what makes the interpreter pass all three and must stay with
    // it.
    AddMethod("connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ModuleConnect)),
              METH_VARARGS | METH_KEYWORDS, ConnectDoc());
    AddMethod("Date", Guarded<ModuleDateWork>, METH_VARARGS, DateDoc);
    AddMethod("Time", Guarded<ModuleTimeWork>, METH_VARARGS, TimeDoc);
    AddMethod("Timestamp", Guarded<ModuleTimestampWork>, METH_VARARGS, TimestampDoc);
    AddMethod("DateFromTicks", ModuleDateFromTicks, METH_VARARGS, DateFromTicksDoc);
    AddMethod("TimeFromTicks", ModuleTimeFromTicks, METH_VARARGS, TimeFromTicksDoc);
    AddMethod("TimestampFromTicks", ModuleTimestampFromTicks, METH_VARARGS, TimestampFromTicksDoc);
    AddMethod("Binary", Guarded<ModuleBinaryWork>, METH_VARARGS, BinaryFunctionDoc);

    PyModuleDef* def = FModuleDef.get();
    def->m_base = PyModuleDef_HEAD_INIT;
    // Tells the interpreter that the module keeps its state in globals. It then holds a copy of
    // the module's attributes in m_copy for a repeated import, and the destructor drops that copy.
    def->m_size = -1;
    def->m_methods = Methods();
    // The interpreter calls this when a module object is freed, which is how the matching backing
    // object gets destroyed.
    def->m_free = ModuleFree;
    const TPythonModuleInfo& info = GetModuleInfoClass();
    const std::string name = info.GetModuleName();
    if (name.empty() || ModuleDescription().empty() || ConnectDoc().empty())
        throw Exception(PythonConsts::SModuleNameMissing);
    // PyModuleDef stores bare character pointers. The texts here are temporary, so FDefStrings
    // keeps copies for the definition to point to.
    def->m_name = FDefStrings.Keep(name);
    def->m_doc = FDefStrings.Keep(info.GetDescription());
}

// Runs at each CreateModule and takes up only the types that are not ready yet. The names in the
// table serve the error message alone.
void TPythonModuleType::InitTypes() {
    const std::pair<TPythonObjectType*, const char*> types[] = {
        {FErrorType.get(), "Error"},
        {FBinaryType.get(), "binary"},
        {FDbTypesType.get(), "typecast"},
        {FSpecificType.get(), "specific"},
        {FNaNType.get(), "NaN"},
        {FInfinityType.get(), "infinity"},
        {FNegInfinityType.get(), "neginfinity"},
        {FConnectionType.get(), "connection"},
        {FCursorType.get(), "cursor"},
        {FDescriptionType.get(), "description"},
        {FPoolType.get(), "connection_pool"},
        {FPoolingType.get(), "connection_pool"},
    };
    for (const auto& [type, name] : types) {
        if (type == nullptr || type->Ready())
            continue;
        if (!type->InitType(nullptr)) {
            // The interpreter's reason is kept as the cause of the import error.
            PyErr_Clear();
            throw Exception(Format(STypeInitFailed, name));
        }
    }
}

// Before a module type has been started, the base description answers.
const TPythonModuleInfo& TPythonModuleType::ModuleInfo() {
    const TPythonModuleType* moduleType = GModuleType.Find();
    return moduleType != nullptr ? moduleType->GetModuleInfoClass() : TPythonModuleInfo::Class();
}

// An owner that is itself a module type answers directly, without the singleton. Any other owner,
// null included, gets the singleton's information.
const TPythonModuleInfo& ModuleTypeInfo(TObject* owner) {
    if (auto* moduleType = dynamic_cast<TPythonModuleType*>(owner))
        return moduleType->GetModuleInfoClass();
    return TPythonModuleType::ModuleInfo();
}

// ---- TPythonModule -------------------------------------------------------------------

TPythonModule::TPythonModule() = default;

// Runs with the interpreter alive: from the module object's free function (also
// while the interpreter finalises) or from the unit's finalisation.
TPythonModule::~TPythonModule() {
    // FPooling points into the object FConnectionPool holds, so it is cleared before that
    // reference is dropped. The two constants may still be null when creation stopped early, hence
    // Py_XDECREF.
    FPooling = nullptr;
    FConnectionPool.Reset();
    Py_XDECREF(FNaNObject);
    Py_XDECREF(FInfinityObject);
}

void TPythonModule::Init() {
    TPythonInformativeObject::Init();
    CreateModuleObject();
    // Null here means PyModule_Create2 failed with its error pending. A failure while filling the
    // module leaves CreateModuleObject as an exception instead.
    if (GetPyObject() == nullptr)
        throw EPythonErrorPending("module object");
    FDateTime = std::make_unique<TPythonDateTime_CAPI>();
    FArray = std::make_unique<TPythonArray_CAPI>();
    if (!FDateTime->Complete() || !FArray->Complete()) {
        PyObject* module = GetPyObject();
        // Detached before the reference is dropped, so this backing object does not go on pointing
        // at a freed module object.
        SetPyObject(nullptr);
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "the datetime and array modules are required");
        // Keeps the pending import error while the half-built module object goes.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_DECREF(module);
        PyErr_Restore(type, value, traceback);
        throw EPythonErrorPending("datetime or array");
    }
}

TDBTypeInfos* TPythonModule::GetDBTypeInfos() const {
    return DBTypeInfos();
}

// The base module has no codes for any group, so its type objects end up with empty dictionaries.
void TPythonModule::GetTypeCodes(TPythonDbTypeArray& codes, TPythonDbType) const {
    codes.clear();
}

// PyModule_AddObjectRef takes a reference of its own, so the caller still owns the one it passed
// and has to release or keep it.
void TPythonModule::AddObject(const char* name, PyObject* object) {
    CheckPy(PyModule_AddObjectRef(GetPyObject(), name, object));
}

// A class the interpreter could not create is null and is left out of the module.
void TPythonModule::AddExceptions() {
    TPythonErrorType* errorType = ModuleTypeSingleton()->ErrorType();
    for (int32_t i = 0; i < errorType->GetExceptionCount(); ++i)
        if (PyObject* cls = errorType->GetException(i))
            AddObject(errorType->GetExceptionName(i).c_str(), cls);
}

// The attribute is a single pooling instance, not a type. FConnectionPool takes over the new
// reference, and FPooling is a borrowed typed pointer to the same object.
void TPythonModule::AddConnectionPool() {
    TPythonObject* backing = CheckPy(ModuleTypeSingleton()->PoolingType()->CreateObject());
    FConnectionPool.Reset(backing->GetPyObject());
    FPooling = static_cast<TPythonConnectionPooling*>(backing);
    AddObject("connection_pool", FConnectionPool.Get());
}

// Publishes one type object whose dictionary maps each code to its type name in lower case. A code
// without type information throws, which makes the import fail.
void TPythonModule::MakeDbTypeObject(const std::string& name, const TPythonDbTypeArray& codes) {
    TPyRef group(CheckPy(PyObject_CallNoArgs(ModuleTypeSingleton()->DbTypesType()->TypeAsObject())));
    TPyRef values(CheckPy(PyDict_New()));
    TDBTypeInfos* infos = GetDBTypeInfos();
    for (const int32_t code : codes) {
        // The range is checked before narrowing, since 65541 would wrap to 5 and quietly find
        // another type.
        const TDBTypeInfo* info = infos != nullptr && code >= 0 && code <= 0xFFFF
                                      ? infos->FindTypeInfo(static_cast<uint16_t>(code))
                                      : nullptr;
        if (info == nullptr)
            throw Exception(SCannotFindTypeInfo + std::to_string(code));
        TPyRef key(CheckPy(PyLong_FromLong(code)));
        TPyRef text(CheckPy(StringToPyUnicode(LowerCase(info->Name()))));
        CheckPy(PyDict_SetItem(values.Get(), key.Get(), text.Get()));
    }
    auto* object = reinterpret_cast<TPyDbTypeObject*>(group.Get());
    // The dictionary's reference passes to the object, and the macro stores the new value before
    // it releases the old one.
    Py_XSETREF(object->Values, values.Release());
    SetDbTypeName(group.Get(), name);
    AddObject(name.c_str(), group.Get());
}

void TPythonModule::AddTypeObjects() {
    const std::pair<TPythonDbType, const char*> groups[] = {
        {pdString, "STRING"},     {pdBinary, "BINARY"}, {pdNumber, "NUMBER"},
        {pdDateTime, "DATETIME"}, {pdRowId, "ROWID"},
    };
    // Reused from group to group, so GetTypeCodes has to clear it first, as the base one does;
    // otherwise the STRING codes would turn up in BINARY too.
    TPythonDbTypeArray codes;
    for (const auto& [group, name] : groups) {
        GetTypeCodes(codes, group);
        MakeDbTypeObject(name, codes);
    }
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    AddObject("binary", moduleType->BinaryType()->TypeAsObject());
    GetTypeCodes(codes, pdSpecific);
    MakeDbTypeObject(UpperCase(TPythonCustomSpecificType::GetTypeName()), codes);

    // The new reference stays in the field until the destructor; the module attribute holds a
    // second one. The same goes for the infinity object.
    FNaNObject = CheckPy(PyObject_CallNoArgs(moduleType->NaNType()->TypeAsObject()));
    AddObject("NaN", FNaNObject);
    FInfinityObject = CheckPy(PyObject_CallNoArgs(moduleType->InfinityType()->TypeAsObject()));
    AddObject("Infinity", FInfinityObject);
    // Kept by the backing object but not added as a module attribute.
    FNegInfinityObject.Reset(CheckPy(PyObject_CallNoArgs(moduleType->NegInfinityType()->TypeAsObject())));
}

void TPythonModule::CreateModuleObject() {
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    PyObject* module = PyModule_Create2(moduleType->ModuleDef(), ModuleApiVersion);
    // Set before the module is filled, because AddObject finds the module through GetPyObject.
    SetPyObject(module);
    if (module == nullptr)
        return;
    try {
        AddExceptions();
        AddTypeObjects();
        AddConnectionPool();
        TPyRef apilevel(CheckPy(PyUnicode_FromString("2.0")));
        AddObject("apilevel", apilevel.Get());
        // In DB-API terms, threads may share the module and its connections, but not cursors.
        TPyRef threadsafety(CheckPy(PyLong_FromLong(2)));
        AddObject("threadsafety", threadsafety.Get());
        TPyRef paramstyle(CheckPy(PyUnicode_FromString(PythonParamStyleNames[GetParamStyle()])));
        AddObject("paramstyle", paramstyle.Get());
        TPyRef version(CheckPy(StringToPyUnicode(moduleType->GetModuleInfoClass().GetVersion())));
        AddObject("version", version.Get());
        // The kinds of request the driver sends on its own, by their names in the code:
        // the suite holds each to its documented bound.
        TPyRef kinds(CheckPy(PyTuple_New(Py_ssize_t(OwnRequestKindCount))));
        // PyTuple_SET_ITEM takes over each new reference, so no TPyRef guards it. If a string
        // fails, the tuple is released with empty slots, which its deallocation allows.
        for (size_t i = 0; i < OwnRequestKindCount; ++i)
            PyTuple_SET_ITEM(kinds.Get(), Py_ssize_t(i),
                             CheckPy(PyUnicode_FromString(OwnRequestKindNames[i])));
        AddObject("_own_request_kinds", kinds.Get());
    } catch (...) {
        // Undoes the half-filled module. Freeing it can run Python code that disturbs the error
        // indicator, so a pending error is set aside meanwhile; the C++ exception then carries on
        // to CreateModule.
        SetPyObject(nullptr);
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_DECREF(module);
        PyErr_Restore(type, value, traceback);
        throw;
    }
}

// ---- value kinds and data types

uint16_t TPythonModule::GetTimeDataType() const {
    // The one place that names the data type GetDataTypeOf gives for time values.
    return dtTime;
}

// The size matters for text alone: 65535 is still dtString and 65536 becomes dtMemo. Plain bytes
// and the binary wrapper map to different types, and a kind not listed gives dtUnknown. The
// subtype is always 0 here.
uint16_t TPythonModule::GetDataTypeOf(TPythonType kind, int32_t size, uint16_t& subType) const {
    subType = 0;
    switch (kind) {
    case ptLong:
        return dtInt64;
    case ptFloat:
        return dtDouble;
    case ptUnicode:
        return size > 65535 ? dtMemo : dtString;
    case ptBytes:
        return dtFixedBinary;
    case ptBinary:
        return dtBlob;
    case ptDate:
        return dtDate;
    case ptTime:
        return GetTimeDataType();
    case ptDateTime:
        return dtSQLTimeStamp;
    case ptBool:
        return dtBoolean;
    default:
        return dtUnknown;
    }
}

// The base module knows no data type for specific Python types.
uint16_t TPythonModule::GetDataTypeOfSpecific(PyTypeObject*, uint16_t& subType) const {
    subType = 0;
    return dtUnknown;
}

// The range tests rely on the numeric order of the data type constants and come before the switch,
// so a type inside a range never reaches it. Inserting or renumbering a constant can change the
// result without any compile error.
TPythonType TPythonModule::GetPythonTypeOf(uint16_t dataType, uint16_t) const {
    if (dataType >= dtString && dataType <= dtFixedWideString)
        return ptUnicode;
    if (dataType >= 7 && dataType <= 14)
        return ptLong;
    if (dataType >= dtSingle && dataType <= dtDecimalBCD)
        return ptFloat;
    if (dataType >= dtDateTime && dataType <= dtSQLTimeStampOffset)
        return ptDateTime;
    if (dataType >= dtFixedBinary && dataType <= dtVarBinaryByRef)
        return ptBytes;
    if ((dataType >= 35 && dataType <= 38) || dataType == 40)
        return ptSpecific;
    switch (dataType) {
    case dtDate:
        return ptDate;
    case dtTime:
    case 251:
    case 252:
        return ptTime;
    case dtBoolean:
        return ptBool;
    case dtBlob:
        return ptBinary;
    case dtMemo:
    case dtWideMemo:
    case dtXml:
    case dtGuid:
        return ptUnicode;
    default:
        return ptUnknown;
    }
}

// ---- import --------------------------------------------------------------------------

TPythonModuleType* ModuleTypeSingleton() {
    // Looks up without starting anything: null until CreateModule has started the module type, so
    // callers that can run earlier must check.
    return GModuleType.Find();
}

TPythonModule* CurrentModule() {
    return GCurrentModule;
}

// Returns the module object's own reference to the interpreter; the backing object stays in
// GModules until ModuleFree. On failure it returns null with an error set, as the import protocol
// requires.
PyObject* CreateModule(const TPythonModuleTypeClass& moduleTypeClass) {
    try {
        TModuleList& modules = GModules.Get();
        // Asked before GetOrStart, which starts the module type, so further modules do not
        // register the exit function again.
        if (!GModuleType.Started())
            Py_AtExit(InterpreterExit);
        TPythonModuleType& moduleType = GModuleType.GetOrStart([&] { return moduleTypeClass.Create(); });
        // Has to precede the creation of the module, which calls these types to make its
        // constants, type objects and pool.
        moduleType.InitTypes();
        SetPythonCursorTypes(moduleType.CursorType(), moduleType.DescriptionType());
        std::unique_ptr<TPythonModule> module = moduleType.GetModuleClass().Create();
        PyObject* result = module->GetPyObject();
        // The list takes ownership before the module becomes current. Later growth moves only the
        // smart pointers, so GCurrentModule stays valid.
        modules.push_back(std::move(module));
        SetCurrentModule(modules.back().get());
        return result;
    } catch (const EPythonErrorPending&) {
        // An error that is already pending, such as a failed import of datetime, reaches Python
        // unchanged; the text below is only a fallback.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "the module could not be created");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, PythonErrorConsts::SUnknownException);
    }
    return nullptr;
}

// Frees the backing object of the module object being freed, if it is one of ours;
// a module object made from the interpreter's copy of the module has none.
void ModuleFree(void* module) {
    // Null when the list is not running, for instance after PythonModuleFinalize; there is nothing
    // left to free then.
    TModuleList* modules = GModules.Find();
    if (modules == nullptr)
        return;
    auto it =
        std::find_if(modules->begin(), modules->end(), [module](const std::unique_ptr<TPythonModule>& m) {
            return m->GetPyObject() == module;
        });
    if (it == modules->end())
        return;
    // Held in a local so that the list is already consistent, and the current module and bindings
    // already moved on, when the destructor runs at the end of the function.
    std::unique_ptr<TPythonModule> freed = std::move(*it);
    modules->erase(it);
    // The newest remaining module takes over. With A, B and C loaded, freeing C makes B current,
    // while freeing A changes nothing.
    if (freed.get() == GCurrentModule)
        SetCurrentModule(modules->empty() ? nullptr : modules->back().get());
}

// ---- unit ----------------------------------------------------------------------------

void StopUnitsAtInterpreterExit() {
    GStopUnitsAtInterpreterExit = true;
}

void PythonModuleInitialize() {
    // Starts only the list; the module type waits for the first import.
    GCurrentModule = nullptr;
    GModules.Start(std::make_unique<TModuleList>());
}

// Runs with the interpreter alive (a program that embeds it stops the units before
// ending it); a module object that outlives this has no backing object any more.
void PythonModuleFinalize() {
    // The bindings go first because the modules own them. The modules go before the module type,
    // since they hold instances of the types it owns.
    SetCurrentModule(nullptr);
    GModules.Stop();
    GModuleType.Stop();
}

} // namespace tessaly
