#include "python/Python_DbTypes.h"

#include "python/Python_Consts.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"

namespace tessaly {

using namespace PythonDbTypesConsts;

namespace {

TPyDbTypeObject* AsDbType(PyObject* self) {
    return reinterpret_cast<TPyDbTypeObject*>(self);
}

// ---- dbtype slots

Py_ssize_t DbTypeLength(PyObject* self) {
    PyObject* values = AsDbType(self)->Values;
    return values != nullptr ? PyDict_Size(values) : 0;
}

PyObject* DbTypeItem(PyObject* self, Py_ssize_t index) {
    PyObject* values = AsDbType(self)->Values;
    if (values != nullptr && index >= 0) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        for (Py_ssize_t i = 0; PyDict_Next(values, &pos, &key, &value); ++i)
            if (i == index)
                return PyTuple_Pack(2, key, value);
    }
    PyErr_SetString(PyExc_IndexError, "dbtype index out of range");
    return nullptr;
}

// 1, 0, or -1 with the error pending.
int DbTypeContainsValue(PyObject* values, PyObject* candidate, TPythonType kind) {
    if (values == nullptr)
        return 0;
    if (kind == ptLong)
        return PyDict_Contains(values, candidate);
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(values, &pos, &key, &value)) {
        if (!PyUnicode_Check(value))
            continue;
        const int rc = PyUnicode_Compare(value, candidate);
        if (rc == 0)
            return 1;
        if (rc == -1 && PyErr_Occurred())
            return -1;
    }
    return 0;
}

int DbTypeContains(PyObject* self, PyObject* candidate) {
    return PyGuard(ModuleErrorHandler(), "NotSupportedError", -1, [&]() -> int {
        const TPythonType kind = GetPythonType(candidate);
        if (kind != ptLong && kind != ptUnicode)
            throw Exception(SIncorrectArgumentType);
        return DbTypeContainsValue(AsDbType(self)->Values, candidate, kind);
    });
}

PyObject* DbTypeStr(PyObject* self) {
    PyObject* values = AsDbType(self)->Values;
    return values != nullptr ? PyObject_Str(values) : PyUnicode_FromString("{}");
}

PyObject* DbTypeRichCompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE)
        Py_RETURN_NOTIMPLEMENTED;
    int equal;
    if (GetPythonType(other) == ptLong) {
        equal = DbTypeContainsValue(AsDbType(self)->Values, other, ptLong);
        if (equal < 0)
            return nullptr;
    } else if (GetPythonType(other) == ptDbType) {
        equal = self == other;
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Groups stay usable as dict keys: they hash by identity, as they compare.
Py_hash_t DbTypeHash(PyObject* self) {
    return _Py_HashPointer(self);
}

void DbTypeDealloc(PyObject* self) {
    TPyDbTypeObject* object = AsDbType(self);
    FreeCString(object->Name);
    object->Name = nullptr;
    Py_CLEAR(object->Values);
    Py_TYPE(self)->tp_free(self);
}

// ---- special numbers

bool IsNaN(PyObject* object) {
    return GetPythonType(object) == ptNaN;
}

PyObject* NaNRichCompare(PyObject* self, PyObject* other, int op) {
    (void)self;
    switch (op) {
    case Py_EQ:
        return PyBool_FromLong(IsNaN(other));
    case Py_NE:
        return PyBool_FromLong(!IsNaN(other));
    default:
        Py_RETURN_FALSE;
    }
}

// Every NaN equals every other, so all hash alike.
Py_hash_t NaNHash(PyObject* self) {
    return _Py_HashPointer(Py_TYPE(self));
}

PyObject* InfinityNegative(PyObject*) {
    TPythonModule* module = CurrentModule();
    if (module != nullptr && module->NegInfinityObject() != nullptr)
        return PyNewRef(module->NegInfinityObject());
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    if (moduleType == nullptr || moduleType->NegInfinityType() == nullptr) {
        PyErr_SetString(PyExc_TypeError, "bad operand type for unary -");
        return nullptr;
    }
    return PyObject_CallNoArgs(moduleType->NegInfinityType()->TypeAsObject());
}

void SpecialNumberDealloc(PyObject* self) {
    Py_TYPE(self)->tp_free(self);
}

} // namespace

void SetDbTypeName(PyObject* dbtype, const std::string& name) {
    TPyDbTypeObject* object = AsDbType(dbtype);
    char* copy = KeepCString(name);
    FreeCString(object->Name);
    object->Name = copy;
}

// ---- TPythonDbTypesType --------------------------------------------------------------

bool TPythonDbTypesType::InitType(TObject* context) {
    if (Ready())
        return true;
    AddMember("name", T_STRING, offsetof(TPyDbTypeObject, Name), READONLY, "");
    AddMember("values", T_OBJECT, offsetof(TPyDbTypeObject, Values), READONLY, "");
    PySequenceMethods* sequence = SequenceMethods();
    sequence->sq_length = DbTypeLength;
    sequence->sq_item = DbTypeItem;
    sequence->sq_contains = DbTypeContains;
    PyTypeObject* type = TypeObject();
    SetTypeName(ModuleTypeInfo(Owner()).GetModuleName() + ".dbtype");
    type->tp_basicsize = sizeof(TPyDbTypeObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    SetTypeDoc(PythonDocs::DbTypeDoc);
    type->tp_as_sequence = sequence;
    type->tp_alloc = PyType_GenericAlloc;
    type->tp_new = PyType_GenericNew;
    type->tp_dealloc = DbTypeDealloc;
    type->tp_str = DbTypeStr;
    type->tp_richcompare = DbTypeRichCompare;
    type->tp_hash = DbTypeHash;
    return TPythonSequenceType::InitType(context);
}

// ---- specific ------------------------------------------------------------------------

void TPythonCustomSpecificType::InitTypeSlots() {
    PyTypeObject* type = TypeObject();
    SetTypeName(ModuleTypeInfo(Owner()).GetModuleName() + "." + GetTypeName());
    type->tp_basicsize = GetBasicSize();
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
}

bool TPythonCustomSpecificType::InitType(TObject* context) {
    if (Ready())
        return true;
    InitTypeSlots();
    return TPythonObjectType::InitType(context);
}

void TPythonSpecificType::InitTypeSlots() {
    TPythonCustomSpecificType::InitTypeSlots();
    SetTypeDoc(PythonDocs::SpecificDoc);
}

// ---- special numbers -----------------------------------------------------------------

void TPythonSpecialNumberType::InitTypeSlots() {
    PyTypeObject* type = TypeObject();
    SetTypeName(ModuleTypeInfo(Owner()).GetModuleName() + "." + PythonTypeNames[GetNumberKind()]);
    type->tp_basicsize = sizeof(PyObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type->tp_alloc = PyType_GenericAlloc;
    type->tp_new = PyType_GenericNew;
    type->tp_dealloc = SpecialNumberDealloc;
}

bool TPythonSpecialNumberType::InitType(TObject* context) {
    if (Ready())
        return true;
    InitTypeSlots();
    return TPythonObjectType::InitType(context);
}

void TPythonNaNType::InitTypeSlots() {
    TPythonSpecialNumberType::InitTypeSlots();
    SetTypeDoc(PythonDocs::NaNDoc);
    TypeObject()->tp_richcompare = NaNRichCompare;
    TypeObject()->tp_hash = NaNHash;
}

void TPythonInfinityType::InitTypeSlots() {
    TPythonSpecialNumberType::InitTypeSlots();
    SetTypeDoc(PythonDocs::InfinityDoc);
    FNumberMethods = PyNumberMethods{};
    FNumberMethods.nb_negative = InfinityNegative;
    TypeObject()->tp_as_number = &FNumberMethods;
}

void TPythonNegInfinityType::InitTypeSlots() {
    TPythonSpecialNumberType::InitTypeSlots();
    SetTypeDoc(PythonDocs::NegInfinityDoc);
}

} // namespace tessaly
