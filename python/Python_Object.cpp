/*
 * Fills and readies interpreter type records, pairs new Python objects with their backing objects,
 * and builds or reads Python containers. A type object gathers its methods, members and getsets in
 * growing tables whose strings it owns; ReadyType then gives the interpreter plain pointers into
 * those tables, so they must be complete by that call. CreateObject relies on a readied type.
 * TPythonSequence holds one reference to its container and chooses each operation by the
 * container's kind; the cursor's parameter binding reads its arguments through CreateFrom and
 * GetNamedItem.
 */
#include "python/Python_Object.h"

#include "datatypes/QvDataTypeMap.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"

namespace tessaly {

using namespace PythonObjectConsts;

// ---- backing objects -----------------------------------------------------------------

TPythonInformativeObject::TPythonInformativeObject()
    : FErrorHandler(std::make_unique<TPythonErrorHandler>(this)) {}

TPythonInformativeObject::~TPythonInformativeObject() = default;

void TPythonDbObject::AddTypeCast(uint16_t, uint16_t, int32_t) {
    throw Exception(SAddTypeCastMustBeOverriden);
}

void TPythonDbObject::AddTypeCastByName(const char*, uint16_t, int32_t) {
    throw Exception(SAddTypeCastMustBeOverriden);
}

void TPythonDbObject::ClearTypeCast() {
    throw Exception(SClearTypeCastMustBeOverriden);
}

// Asks the current module's table first, since a module can override GetDBTypeInfos, and the
// process-wide one when no module object exists. With no table at all, no code is valid.
bool TPythonDbObject::IsValidDbType(uint16_t code) const {
    TPythonModule* module = CurrentModule();
    TDBTypeInfos* infos = module != nullptr ? module->GetDBTypeInfos() : DBTypeInfos();
    return infos != nullptr && infos->FindTypeInfo(code) != nullptr;
}

// ---- type objects --------------------------------------------------------------------

TKeptStrings::~TKeptStrings() {
    for (char* text : FStrings)
        FreeCString(text);
}

const char* TKeptStrings::Keep(const std::string& text) {
    char* copy = KeepCString(text);
    if (copy != nullptr) {
        try {
            // The list can fail to grow; the copy has no owner yet, so it is freed here before the
            // error goes on. Growth moves only the pointers, so strings already handed out stay
            // where they are.
            FStrings.push_back(copy);
        } catch (...) {
            FreeCString(copy);
            throw;
        }
    }
    return copy;
}

// The table starts with its all-zero terminator, so it can be handed over even with no methods.
TPythonCustomType::TPythonCustomType() : FMethods(1, PyMethodDef{}) {}

TPythonCustomType::~TPythonCustomType() = default;

void TPythonCustomType::AddMethod(const std::string& name, PyCFunction handler, int flags,
                                  const std::string& doc) {
    // The new entry overwrites the terminator and a fresh one is appended: after two calls the
    // table has three entries and MethodCount gives 2.
    PyMethodDef& slot = FMethods.back();
    slot.ml_name = Keep(name);
    slot.ml_meth = handler;
    slot.ml_flags = flags;
    slot.ml_doc = Keep(doc);
    FMethods.push_back(PyMethodDef{});
}

TPythonObjectType::TPythonObjectType(TObject* owner)
    : FOwner(owner), FTypeObject(std::make_unique<PyTypeObject>()), FMembers(1, PyMemberDef{}),
      FGetSets(1, PyGetSetDef{}) {
    *FTypeObject = PyTypeObject{};
}

// A readied record holds references of the interpreter's (its dict, bases and
// method order) and is known to its base by a weak reference: both go before the
// record does. Type objects are freed only with the interpreter running, when the
// units stop in a program that embeds it; no Python code uses them afterwards.
TPythonObjectType::~TPythonObjectType() {
    if (!FReady)
        return;
    PyTypeObject* type = FTypeObject.get();
    // Drops the interpreter's cached attribute lookups for this type while its dict and method
    // order are still there.
    PyType_Modified(type);
    PyObject* self = reinterpret_cast<PyObject*>(type);
    if (type->tp_weaklist != nullptr) {
        // The interpreter clears weak references only of an object no one holds.
        Py_SET_REFCNT(self, 0);
        PyObject_ClearWeakRefs(self);
    }
    // The descriptors in the dict hold the type: their release must not take its
    // count to zero, which would hand the record to the interpreter to free.
    Py_SET_REFCNT(self, PY_SSIZE_T_MAX / 2);
    Py_CLEAR(type->tp_dict);
    Py_CLEAR(type->tp_bases);
    Py_CLEAR(type->tp_mro);
    Py_CLEAR(type->tp_cache);
}

void TPythonObjectType::AddMember(const std::string& name, int typeCode, Py_ssize_t offset, int flags,
                                  const std::string& doc) {
    PyMemberDef& slot = FMembers.back();
    slot.name = Keep(name);
    slot.type = typeCode;
    slot.offset = offset;
    slot.flags = flags;
    slot.doc = Keep(doc);
    FMembers.push_back(PyMemberDef{});
}

void TPythonObjectType::AddGetSet(const std::string& name, getter get, setter set, const std::string& doc,
                                  void* closure) {
    PyGetSetDef& slot = FGetSets.back();
    slot.name = Keep(name);
    slot.get = get;
    slot.set = set;
    slot.doc = Keep(doc);
    // Passed as it is to the getter and setter on each access, so what it points to must live as
    // long as the type.
    slot.closure = closure;
    FGetSets.push_back(PyGetSetDef{});
}

TPythonObjectClass TPythonObjectType::GetObjectClass() const {
    return TPythonObjectClass::Of<TPythonObject>();
}

void TPythonObjectType::SetTypeName(const std::string& name) {
    FTypeObject->tp_name = Keep(name);
}

void TPythonObjectType::SetTypeDoc(const std::string& doc) {
    FTypeObject->tp_doc = Keep(doc);
}

bool TPythonObjectType::InitType(TObject*) {
    return ReadyType();
}

bool TPythonObjectType::ReadyType() {
    if (FReady)
        return true;
    PyTypeObject* type = FTypeObject.get();
    // The record is a static type: the module holds its one reference for as long as
    // the library is loaded, so the count never drops to zero.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(type), 1);
    // PyType_Ready builds the type's dict from these tables, so they are set before it. A method
    // added later could move the table and leave the interpreter with a dangling pointer.
    type->tp_methods = Methods();
    type->tp_members = Members();
    type->tp_getset = GetSets();
    if (PyType_Ready(type) < 0)
        return false;
    FReady = true;
    return true;
}

TPythonObject* TPythonObjectType::CreateObject() {
    // Made before the Python object, so that a failed allocation frees it on return.
    std::unique_ptr<TPythonObject> backing = GetObjectClass().Create();
    PyObject* object = PyType_GenericAlloc(TypeObject(), 0);
    if (object == nullptr)
        return nullptr;
    backing->SetPyObject(object);
    return backing.release();
}

// ---- sequences -----------------------------------------------------------------------

TPythonSequence::TPythonSequence(TPythonType kind, int64_t count) : FKind(kind) {
    // Applies to a dict too: it starts empty, yet Count reports the number asked for, at least 1.
    FCount = count < 1 ? 1 : count;
    switch (kind) {
    case ptTuple:
    case ptList: {
        PyObject* sequence = kind == ptTuple ? PyTuple_New(FCount) : PyList_New(FCount);
        if (sequence == nullptr)
            throw std::bad_alloc();
        // New slots are null, which Python code must never meet; None keeps a partly filled
        // container valid. SET_ITEM takes over a reference, hence a new one for each slot.
        for (int64_t i = 0; i < FCount; ++i) {
            if (kind == ptTuple)
                PyTuple_SET_ITEM(sequence, i, PyNewRef(Py_None));
            else
                PyList_SET_ITEM(sequence, i, PyNewRef(Py_None));
        }
        FSequence = sequence;
        break;
    }
    case ptDict:
        FSequence = PyDict_New();
        if (FSequence == nullptr)
            throw std::bad_alloc();
        break;
    default:
        throw Exception(SUnsupportedSequenceType);
    }
}

TPythonSequence::~TPythonSequence() {
    Py_XDECREF(FSequence);
}

std::unique_ptr<TPythonSequence> TPythonSequence::CreateFrom(PyObject* object) {
    std::unique_ptr<TPythonSequence> result(new TPythonSequence());
    // The reader holds a reference of its own, so the caller keeps the one it passed.
    result->FSequence = PyNewRef(object);
    result->FKind = GetPythonType(object);
    switch (result->FKind) {
    case ptUnknown:
        result->FCount = 0;
        break;
    case ptTuple:
    case ptList:
    case ptDict:
        result->FCount = PyObject_Size(object);
        break;
    case ptArray: {
        PyObject* list = PyObject_CallMethod(object, "tolist", nullptr);
        if (list == nullptr || !PyList_Check(list)) {
            Py_XDECREF(list);
            throw Exception(Format(SCannotAddItem, PythonTypeNames[ptArray]));
        }
        // The kind stays ptArray though a list is now held, which is why the item methods treat
        // ptArray as a list.
        Py_SETREF(result->FSequence, list);
        result->FCount = PyList_GET_SIZE(list);
        break;
    }
    case ptIterator: {
        TPyRef list(PyList_New(0));
        if (!list)
            throw std::bad_alloc();
        while (PyObject* item = PyIter_Next(object)) {
            const int rc = PyList_Append(list.Get(), item);
            Py_DECREF(item);
            if (rc < 0)
                throw Exception(Format(SCannotAddItem, PythonTypeNames[ptIterator]));
        }
        // PyIter_Next returns null both at the end and on an error; only the pending error tells a
        // failed iterator from a finished one.
        if (PyErr_Occurred())
            throw Exception(Format(SCannotAddItem, PythonTypeNames[ptIterator]));
        result->FCount = PyList_GET_SIZE(list.Get());
        Py_SETREF(result->FSequence, list.Release());
        break;
    }
    default:
        // Any other object is its own single item: for the int 5, Count is 1 and GetItem returns
        // the int.
        result->FCount = 1;
        break;
    }
    return result;
}

void TPythonSequence::RaiseCannotAdd() const {
    throw Exception(Format(SCannotAddItem, PythonTypeNames[FKind]));
}

void TPythonSequence::AddItem(PyObject* value) {
    switch (FKind) {
    case ptTuple:
        // Steals the reference even when the position is outside the tuple.
        if (PyTuple_SetItem(FSequence, FPosition, value) < 0)
            RaiseCannotAdd();
        break;
    case ptList:
    case ptArray: {
        const int rc = PyList_Append(FSequence, value);
        // PyList_Append takes its own reference, so the caller's is dropped here, before the
        // check, on failure as well.
        Py_XDECREF(value);
        if (rc < 0)
            RaiseCannotAdd();
        break;
    }
    default:
        // Nothing is stored, so the reference stays with the caller.
        return;
    }
    ++FPosition;
}

void TPythonSequence::SetItem(int64_t index, PyObject* value) {
    switch (FKind) {
    case ptTuple:
        if (PyTuple_SetItem(FSequence, index, value) < 0)
            RaiseCannotAdd();
        break;
    case ptList:
    case ptArray:
    case ptIterator:
        if (PyList_SetItem(FSequence, index, value) < 0)
            RaiseCannotAdd();
        break;
    default:
        return;
    }
    // Counts stores and ignores the index: after SetItem(3, x) on a new tuple, AddItem writes slot
    // 1.
    ++FPosition;
}

void TPythonSequence::SetItemByName(const std::string& name, PyObject* value) {
    if (FKind != ptDict)
        return;
    // Owned from here on, so the value is released on failure too; the dict takes its own
    // reference. A name already present has its value replaced.
    TPyRef owned(value);
    TPyRef key(StringToPyUnicode(name));
    if (!key || PyDict_SetItem(FSequence, key.Get(), owned.Get()) < 0)
        RaiseCannotAdd();
}

PyObject* TPythonSequence::GetItem(int64_t index) {
    std::string key;
    return GetNamedItem(index, key);
}

PyObject* TPythonSequence::GetNamedItem(int64_t index, std::string& key) {
    // An empty key tells the caller that the item goes by position; only a dict fills it.
    key.clear();
    switch (FKind) {
    case ptUnknown:
        return FSequence;
    case ptNone:
        return Py_None;
    case ptTuple:
        return PyTuple_GetItem(FSequence, index);
    case ptList:
    case ptArray:
    case ptIterator:
        return PyList_GetItem(FSequence, index);
    case ptDict: {
        // Both lists follow the dict's order, so one index picks a matching pair: index 1 of {"a":
        // 1, "b": 2} gives key b and value 2. They are rebuilt on each call, so the dict must not
        // change during a walk.
        TPyRef keys(PyDict_Keys(FSequence));
        TPyRef values(PyDict_Values(FSequence));
        if (!keys || !values)
            return nullptr;
        PyObject* keyObject = PyList_GetItem(keys.Get(), index);
        if (keyObject == nullptr)
            return nullptr;
        PyObjectToString(key, keyObject);
        // The dict holds the value, so it stays alive when the list goes.
        return PyList_GetItem(values.Get(), index);
    }
    default:
        return FSequence;
    }
}

} // namespace tessaly
