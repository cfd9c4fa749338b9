/*
 * Shows connection pool settings to Python as attributes and keeps them in C++ entries, one for
 * each pool id in use. A Python object holds only a pool id and a pointer to its pooling object;
 * the getters and setters go through PoolOf to the entry, so two objects with the same id and
 * pooling object see the same values. Indexing the pooling object makes such a view of another id.
 * The sweep functions work on the pool manager's validation thread instead. PythonPoolInitialize
 * and PythonPoolFinalize reset the manager index, the one piece of global state here.
 */
#include "python/Python_Pool.h"

#include <limits>

#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Types.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

using namespace PythonPoolConsts;

namespace {

const char* const PoolTypeDoc = "The settings of one connection pool.\r\n"
                                "\r\n"
                                "REMARKS\r\n"
                                "\r\n"
                                "    Item n of `connection_pool` is the pool whose connections name\r\n"
                                "    PoolId=n in their connection string.";
const char* const MinSizeDoc = "The number of idle connections the periodic validation keeps open.";
const char* const MaxSizeDoc = "The most idle connections the pool keeps.";
const char* const LifetimeDoc =
    "Milliseconds after the login when a connection is closed instead of being kept; 0: no limit.";
const char* const ValidateDoc = "Whether an idle connection is tested before it is handed out.";
const char* const EnabledDoc = "Whether connections are pooled at all.";
const char* const IdDoc = "The pool id.";
const char* const SweepDoc = "_sweep() -> int\r\n"
                             "\r\n"
                             "Starts a sweep of every pool now instead of at the end of the\r\n"
                             "interval (for tests); answers the value `_sweeps` reaches once it\r\n"
                             "has finished, 0 while no pooled connect has made the pools.";
const char* const SweepsDoc = "The number of sweeps finished so far.";

// -1 means that no index is set. SetPoolManagerIndex stores one, and both initialization and
// finalization put -1 back.
int32_t ManagerIndex = -1;

TPyConnectionPoolObject* AsPool(PyObject* self) {
    return reinterpret_cast<TPyConnectionPoolObject*>(self);
}

// The settings an object shows; creates the entry on first use.
TPythonConnectionPool& PoolOf(PyObject* self) {
    TPyConnectionPoolObject* object = AsPool(self);
    // An object fresh from PoolNew has no pooling object until PoolingItem links it. Its id can
    // still be read, but its settings end here, so callers must be ready for the exception.
    if (object->Pooling == nullptr)
        throw Exception(SInvalidValue);
    return *object->Pooling->GetPool(static_cast<int32_t>(object->PoolId));
}

// Python calls the getters through C, which a C++ exception must not cross, so work that can
// throw, as PoolOf does, runs under PyGuard. The cast gives the failure result the type PyObject*,
// which a bare nullptr does not have.
template <class F> PyObject* GuardGet(F&& work) {
    return PyGuard(ModuleErrorHandler(), "OperationalError", static_cast<PyObject*>(nullptr),
                   std::forward<F>(work));
}

// Reads an int setting: a Python int, else ProgrammingError. A value outside the
// 32-bit range is refused with the setting's own range message, never wrapped.
bool ReadIntSetting(PyObject* value, const char* rangeMessage, int32_t& result) {
    // Python passes a null value to a setter when the attribute is deleted, so `del pool.min_size`
    // is refused here like a wrong type.
    if (value == nullptr || GetPythonType(value) != ptLong) {
        ModuleErrorHandler()->RaiseError("ProgrammingError", SInvalidParamType);
        return false;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is both a legal number and the error result, so only a pending Python error tells them
    // apart. An overflow sets no Python error and goes on to the range test.
    if (number == -1 && PyErr_Occurred())
        return false;
    // The overflow flag has to be tested too: for 2**70 the call returns -1, which lies within the
    // range. 2147483648 fits a long long without overflow and is caught by the comparison with the
    // maximum.
    if (overflow != 0 || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
        ModuleErrorHandler()->RaiseError("OperationalError", rangeMessage);
        return false;
    }
    result = static_cast<int32_t>(number);
    return true;
}

bool ReadBoolSetting(PyObject* value, bool& result) {
    if (value == nullptr || GetPythonType(value) != ptBool) {
        ModuleErrorHandler()->RaiseError("ProgrammingError", SInvalidParamType);
        return false;
    }
    // True is a single object, so once the type is known comparing the pointers is enough.
    result = value == Py_True;
    return true;
}

// The setter is a template argument, so one body serves the three integer settings. Negative
// numbers pass ReadIntSetting and are refused later by SetCount, whose exception is raised inside
// the guard.
template <void (TPythonConnectionPool::*Set)(int32_t)>
int SetIntSetting(PyObject* self, PyObject* value, const char* rangeMessage) {
    return PyGuard(ModuleErrorHandler(), "OperationalError", -1, [&]() -> int {
        int32_t number;
        // The value is read before PoolOf runs, so a wrong type or an out-of-range number does not
        // create a pool entry.
        if (!ReadIntSetting(value, rangeMessage, number))
            return -1;
        (PoolOf(self).*Set)(number);
        return 0;
    });
}

PyObject* GetMinSize(PyObject* self, void*) {
    return GuardGet([&] { return PyLong_FromLong(PoolOf(self).MinPoolSize()); });
}
// The message is the one TPythonConnectionPool::SetMinPoolSize uses, so 2147483648 and -1 are
// refused with the same text. The other two integer settings keep the same pairing.
int SetMinSize(PyObject* self, PyObject* value, void*) {
    return SetIntSetting<&TPythonConnectionPool::SetMinPoolSize>(self, value, SInvalidPoolSize);
}
PyObject* GetMaxSize(PyObject* self, void*) {
    return GuardGet([&] { return PyLong_FromLong(PoolOf(self).MaxPoolSize()); });
}
int SetMaxSize(PyObject* self, PyObject* value, void*) {
    return SetIntSetting<&TPythonConnectionPool::SetMaxPoolSize>(self, value, SInvalidValue);
}
PyObject* GetLifetime(PyObject* self, void*) {
    return GuardGet([&] { return PyLong_FromLong(PoolOf(self).ConnectionLifeTime()); });
}
int SetLifetime(PyObject* self, PyObject* value, void*) {
    return SetIntSetting<&TPythonConnectionPool::SetConnectionLifeTime>(self, value,
                                                                        SInvalidConnectionLifetime);
}
PyObject* GetValidate(PyObject* self, void*) {
    return GuardGet([&] { return PyBool_FromLong(PoolOf(self).Validate()); });
}
int SetValidate(PyObject* self, PyObject* value, void*) {
    return PyGuard(ModuleErrorHandler(), "OperationalError", -1, [&]() -> int {
        bool flag;
        if (!ReadBoolSetting(value, flag))
            return -1;
        PoolOf(self).SetValidate(flag);
        return 0;
    });
}
// Needs no guard: a missing pooling object reads as False here instead of raising. The flag
// belongs to the pooling object and not to a single pool.
PyObject* GetEnabled(PyObject* self, void*) {
    TPythonConnectionPooling* pooling = AsPool(self)->Pooling;
    return PyBool_FromLong(pooling != nullptr && pooling->Enabled());
}
int SetEnabled(PyObject* self, PyObject* value, void*) {
    bool flag;
    if (!ReadBoolSetting(value, flag))
        return -1;
    if (TPythonConnectionPooling* pooling = AsPool(self)->Pooling)
        pooling->SetEnabled(flag);
    return 0;
}

PyObject* PoolRepr(PyObject* self) {
    return GuardGet([&]() -> PyObject* {
        const TPythonConnectionPool& pool = PoolOf(self);
        // The settings under the names of their attributes (and the README's).
        return PyUnicode_FromFormat("<connection_pool object at %p; min_size = %d, max_size = %d, "
                                    "lifetime = %d>",
                                    self, pool.MinPoolSize(), pool.MaxPoolSize(), pool.ConnectionLifeTime());
    });
}

PyObject* PoolingRepr(PyObject* self) {
    return GuardGet([&]() -> PyObject* {
        // PoolOf must come first: it throws when there is no pooling object, which lets the next
        // line use the pointer without a test. Like a getter, it adds the entry if the id has none
        // yet.
        const TPythonConnectionPool& pool = PoolOf(self);
        const bool enabled = AsPool(self)->Pooling->Enabled();
        return PyUnicode_FromFormat("<connection_pool object at %p; enabled=%s, min_size = %d, "
                                    "max_size = %d, lifetime = %d, validate = %s>",
                                    self, enabled ? "True" : "False", pool.MinPoolSize(), pool.MaxPoolSize(),
                                    pool.ConnectionLifeTime(), pool.Validate() ? "True" : "False");
    });
}

// Null when no manager is found or it has no thread; both callers answer 0 then.
TValidateThread* PoolSweeper() {
    TQvConnectionPoolManager* manager =
        TQvConnectionPoolManager::Find(TQvConnectionPoolManager::ClassOf<TPythonConnectionPoolManager>());
    return manager != nullptr ? manager->ValidateThread() : nullptr;
}

// Neither waits: the sweep runs on its own thread, and a test waits for its count.
PyObject* PoolingSweep(PyObject*, PyObject*) {
    return GuardGet([&]() -> PyObject* {
        TValidateThread* sweeper = PoolSweeper();
        return PyLong_FromLongLong(sweeper != nullptr ? sweeper->RequestSweep() : 0);
    });
}

PyObject* GetSweeps(PyObject*, void*) {
    return GuardGet([&]() -> PyObject* {
        TValidateThread* sweeper = PoolSweeper();
        return PyLong_FromLongLong(sweeper != nullptr ? sweeper->SweepCount() : 0);
    });
}

// Makes an unlinked object with the default id; PoolingItem then overwrites both fields.
PyObject* PoolNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object = PyType_GenericAlloc(type, 0);
    if (object != nullptr) {
        AsPool(object)->PoolId = DefaultPoolId;
        AsPool(object)->Pooling = nullptr;
    }
    return object;
}

// Leaves Pooling alone, because a view does not own it; PoolingDealloc is what deletes it.
void PoolDealloc(PyObject* self) {
    Py_TYPE(self)->tp_free(self);
}

// Item n: the settings object of pool n, linked to the same pooling object.
PyObject* PoolingItem(PyObject* self, Py_ssize_t index) {
    return GuardGet([&]() -> PyObject* {
        // PoolOf narrows the id to 32 bits. Without this test index 4294967296 would become 0 and
        // show the settings of pool 0.
        if (index < std::numeric_limits<int32_t>::min() || index > std::numeric_limits<int32_t>::max()) {
            ModuleErrorHandler()->RaiseError("OperationalError", SInvalidValue);
            return nullptr;
        }
        TPythonModuleType* moduleType = ModuleTypeSingleton();
        PyObject* pool = CheckPy(PyObject_CallNoArgs(moduleType->PoolType()->TypeAsObject()));
        // Only the id is stored, so indexing alone adds no entry; the first access to a setting
        // does. Indexing twice with 5 gives two objects that share the settings of pool 5.
        AsPool(pool)->PoolId = static_cast<long>(index);
        AsPool(pool)->Pooling = AsPool(self)->Pooling;
        return pool;
    });
}

PyObject* PoolingNew(PyTypeObject*, PyObject*, PyObject*) {
    return GuardGet([&]() -> PyObject* {
        TPythonObject* backing = ModuleTypeSingleton()->PoolingType()->CreateObject();
        return backing != nullptr ? backing->GetPyObject() : nullptr;
    });
}

// Pooling points to the C++ object behind this same Python object, as CreateObject set it. The
// pointer is read and cleared before the delete, and the Python memory goes last because self is
// used until then.
void PoolingDealloc(PyObject* self) {
    TPythonConnectionPooling* pooling = AsPool(self)->Pooling;
    AsPool(self)->Pooling = nullptr;
    delete pooling;
    Py_TYPE(self)->tp_free(self);
}

} // namespace

// ---- settings ------------------------------------------------------------------------

namespace {

// A setting that refuses a negative value with its own message and keeps the old one.
void SetCount(int32_t& field, int32_t value, const char* message) {
    if (value == field)
        return;
    if (value < 0)
        throw Exception(message);
    field = value;
}

} // namespace

void TPythonConnectionPool::SetMinPoolSize(int32_t value) {
    SetCount(FMinPoolSize, value, SInvalidPoolSize);
}

void TPythonConnectionPool::SetMaxPoolSize(int32_t value) {
    SetCount(FMaxPoolSize, value, SInvalidValue);
}

void TPythonConnectionPool::SetConnectionLifeTime(int32_t value) {
    SetCount(FConnectionLifeTime, value, SInvalidConnectionLifetime);
}

// Ids need not be consecutive or sorted, so the list is searched; AddPool keeps them unique. The
// pool stays owned by the list, and callers get a plain pointer.
TPythonConnectionPool* TPythonConnectionPools::FindPool(int32_t id) const {
    for (const auto& pool : FPools)
        if (pool->Id() == id)
            return pool.get();
    return nullptr;
}

TPythonConnectionPool* TPythonConnectionPools::AddPool(int32_t id, int32_t minSize, int32_t maxSize,
                                                       int32_t lifetime, bool validate) {
    if (FindPool(id) != nullptr)
        throw Exception(Format(SPoolExists, id));
    auto pool = std::make_unique<TPythonConnectionPool>(id);
    // The setters run before the pool joins the list. If one refuses its value, the exception
    // frees the new pool and the list stays as it was.
    pool->SetMinPoolSize(minSize);
    pool->SetMaxPoolSize(maxSize);
    pool->SetConnectionLifeTime(lifetime);
    pool->SetValidate(validate);
    FPools.push_back(std::move(pool));
    // The pointer stays valid when more pools are added, since growth moves the unique_ptr and not
    // the pool itself.
    return FPools.back().get();
}

// Never returns null: an unknown id gets an entry with the default settings. GetPool(3) adds pool
// 3 the first time and finds the same one the second time.
TPythonConnectionPool* TPythonConnectionPools::GetPool(int32_t id) {
    if (TPythonConnectionPool* pool = FindPool(id))
        return pool;
    return AddPool(id, DefaultPoolMinSize, DefaultPoolMaxSize, DefaultPoolLifetime, DefaultPoolValidate);
}

// The default pool exists from the start. CreateObject gives the pooling object the same id, so
// its own min_size and the like are the settings of this pool.
TPythonConnectionPooling::TPythonConnectionPooling() {
    FPools.AddPool(DefaultPoolId, DefaultPoolMinSize, DefaultPoolMaxSize, DefaultPoolLifetime,
                   DefaultPoolValidate);
}

// ---- types ---------------------------------------------------------------------------

void TPythonConnectionPoolType::RegisterMembers() {
    // T_LONG makes Python read the field as a C long at this offset, so PoolId must keep that
    // type.
    AddMember("id", T_LONG, offsetof(TPyConnectionPoolObject, PoolId), READONLY, IdDoc);
    AddGetSet("min_size", GetMinSize, SetMinSize, MinSizeDoc);
    AddGetSet("max_size", GetMaxSize, SetMaxSize, MaxSizeDoc);
    AddGetSet("lifetime", GetLifetime, SetLifetime, LifetimeDoc);
    AddGetSet("validate", GetValidate, SetValidate, ValidateDoc);
    PyTypeObject* type = TypeObject();
    type->tp_new = PoolNew;
    type->tp_dealloc = PoolDealloc;
    type->tp_repr = PoolRepr;
}

// The Ready test keeps a second call from registering the members again. Members, slots, size and
// flags are all set before the base InitType receives the type.
bool TPythonConnectionPoolType::InitType(TObject* context) {
    if (Ready())
        return true;
    RegisterMembers();
    PyTypeObject* type = TypeObject();
    SetTypeName("connection_pool");
    // PyType_GenericAlloc allocates by this size, so it must cover PoolId and Pooling.
    type->tp_basicsize = sizeof(TPyConnectionPoolObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    SetTypeDoc(PoolTypeDoc);
    return TPythonSequenceType::InitType(context);
}

void TPythonConnectionPoolingType::RegisterMembers() {
    // Must come first: it sets tp_new, tp_dealloc and tp_repr to the plain pool's functions, which
    // the lines below replace with the pooling versions.
    TPythonConnectionPoolType::RegisterMembers();
    AddGetSet("enabled", GetEnabled, SetEnabled, EnabledDoc);
    // Without a setter the count is read-only from Python.
    AddGetSet("_sweeps", GetSweeps, nullptr, SweepsDoc);
    AddMethod("_sweep", PoolingSweep, METH_NOARGS, SweepDoc);
    SequenceMethods()->sq_item = PoolingItem;
    PyTypeObject* type = TypeObject();
    type->tp_as_sequence = SequenceMethods();
    type->tp_new = PoolingNew;
    type->tp_dealloc = PoolingDealloc;
    type->tp_repr = PoolingRepr;
}

TPythonObject* TPythonConnectionPoolingType::CreateObject() {
    TPythonObject* backing = TPythonConnectionPoolType::CreateObject();
    if (backing != nullptr) {
        TPyConnectionPoolObject* object = AsPool(backing->GetPyObject());
        // The object is its own pooling object, so PoolOf treats it and its items alike. The cast
        // requires that the backing object made for this type is a TPythonConnectionPooling.
        object->Pooling = static_cast<TPythonConnectionPooling*>(backing);
        object->PoolId = DefaultPoolId;
    }
    return backing;
}

// ---- the manager ---------------------------------------------------------------------

int32_t TPythonConnectionPoolManager::GetPoolManagerIndex() {
    return ManagerIndex;
}

void TPythonConnectionPoolManager::SetPoolManagerIndex(int32_t index) {
    ManagerIndex = index;
}

// Null while there is no current module, so callers must test the result.
TPythonConnectionPooling* CurrentPooling() {
    TPythonModule* module = CurrentModule();
    return module != nullptr ? module->Pooling() : nullptr;
}

// Returns 0 when the timeout is missing, zero or negative. Otherwise it is the tick count at which
// the time is up: at tick 5000 a timeout of 15 seconds gives 5000 + 15000 + 1 = 20001.
uint64_t PooledConnectDeadline(TQvConnection& connection) {
    Variant value;
    if (!connection.GetProp(propConnectionTimeout, value))
        return 0;
    const int64_t seconds = value.AsInt64();
    return seconds > 0 ? GetMonotonicTickCount64() + uint64_t(seconds) * 1000 + 1 : 0;
}

void PythonPoolInitialize() {
    ManagerIndex = -1;
}

// The idle sessions go while the protocol units they use still run.
void PythonPoolFinalize() {
    FreePoolManager(TQvConnectionPoolManager::ClassOf<TPythonConnectionPoolManager>());
    // Cleared only after the manager is freed, which leaves the same value PythonPoolInitialize
    // sets.
    ManagerIndex = -1;
}

} // namespace tessaly
