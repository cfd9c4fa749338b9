/*
 * Sorts Python values into the TPythonType kinds and carries attributes and text between Python
 * objects and native values. GetPythonType first compares an object with the singletons, which
 * need identity, and then hands its type to GetPythonTypeOfType, a chain of subtype tests whose
 * first match wins. The module's own types and the array and datetime C APIs may be absent, and
 * their tests then simply do not match. The text helpers meet at UTF-8 bytes: a str is encoded and
 * a bytes object is taken as it is.
 */
#include "python/Python_Types.h"

#include <cstring>

#include "python/Python_Binary.h"
#include "python/Python_Cursor.h"
#include "python/Python_DateTime.h"
#include "python/Python_DbTypes.h"
#include "python/Python_Module.h"

namespace tessaly {

// Indexed by the value of TPythonType, so the order here must follow the enum: ptDate is 8 and
// finds "datetime.date". A kind added to the enum needs its name at the same place.
const char* const PythonTypeNames[PythonTypeCount] = {
    "Unknown",           "None",   "type",        "int",           "float",
    "Unicode",           "bytes",  "binary",      "datetime.date", "datetime.time",
    "datetime.datetime", "bool",   "tuple",       "list",          "dict",
    "array.array",       "dbtype", "description", "callable",      "iterator",
    "specific",          "NaN",    "Infinity",    "-Infinity",     "Object"};

namespace {

bool IsSubtypeOf(PyTypeObject* type, PyTypeObject* base) {
    return base != nullptr && PyType_IsSubtype(type, base);
}

bool IsSubtypeOfBound(PyTypeObject* type, PyObject* base) {
    return base != nullptr && PyType_Check(base) &&
           PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base));
}

// A type that is missing or not yet ready gives nullptr. Both uses below take that as no match:
// IsSubtypeOf tests for it, and the direct comparisons hold it against a type already known not to
// be null.
PyTypeObject* ModuleTypeOf(TPythonObjectType* type) {
    return type != nullptr && type->Ready() ? type->TypeObject() : nullptr;
}

} // namespace

// Subclasses count as their base for nearly all kinds, so a narrower type has to be tested before
// the type it derives from. Moving a test can change the kind of existing values.
TPythonType GetPythonTypeOfType(PyTypeObject* type) {
    if (type == nullptr)
        return ptUnknown;
    if (PyType_IsSubtype(type, &PyType_Type))
        return ptType;
    // Python's bool derives from int; tested after PyLong_Type, True would be classified as
    // ptLong.
    if (PyType_IsSubtype(type, &PyBool_Type))
        return ptBool;
    if (PyType_IsSubtype(type, &PyLong_Type))
        return ptLong;
    if (PyType_IsSubtype(type, &PyUnicode_Type))
        return ptUnicode;
    if (PyType_IsSubtype(type, &PyFloat_Type))
        return ptFloat;
    if (PyType_IsSubtype(type, &PyTuple_Type))
        return ptTuple;
    if (PyType_IsSubtype(type, &PyList_Type))
        return ptList;
    if (PyType_IsSubtype(type, &PyDict_Type))
        return ptDict;
    if (PyType_IsSubtype(type, &PyBytes_Type))
        return ptBytes;
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    if (moduleType != nullptr && IsSubtypeOf(type, ModuleTypeOf(moduleType->BinaryType())))
        return ptBinary;
    if (TPythonArray_CAPI* array = PythonArray();
        array != nullptr && IsSubtypeOfBound(type, array->ArrayType))
        return ptArray;
    if (TPythonDateTime_CAPI* dt = PythonDateTime()) {
        // datetime.datetime derives from datetime.date, so it comes first; otherwise a date-time
        // would be taken for a date and lose its time of day.
        if (IsSubtypeOfBound(type, dt->DateTimeType))
            return ptDateTime;
        if (IsSubtypeOfBound(type, dt->DateType))
            return ptDate;
        if (IsSubtypeOfBound(type, dt->TimeType))
            return ptTime;
    }
    if (moduleType != nullptr) {
        if (IsSubtypeOf(type, ModuleTypeOf(moduleType->DbTypesType())))
            return ptDbType;
        if (IsSubtypeOf(type, ModuleTypeOf(moduleType->SpecificType())))
            return ptSpecific;
        // The items of cursor.description: casts take them for their type code.
        if (IsSubtypeOf(type, ModuleTypeOf(moduleType->DescriptionType())))
            return ptDescription;
        // The three special number types are matched exactly, without their subclasses.
        if (type == ModuleTypeOf(moduleType->NaNType()))
            return ptNaN;
        if (type == ModuleTypeOf(moduleType->InfinityType()))
            return ptInfinity;
        if (type == ModuleTypeOf(moduleType->NegInfinityType()))
            return ptNegInfinity;
    }
    // The interpreter fills this slot with _PyObject_NextNotImplemented for types that have no
    // working next, so a non-null slot alone does not prove an iterator. The test stands last so
    // that the more specific kinds win.
    if (type->tp_iternext != nullptr && type->tp_iternext != &_PyObject_NextNotImplemented)
        return ptIterator;
    return ptUnknown;
}

TPythonType GetPythonType(PyObject* object) {
    if (object == nullptr)
        return ptUnknown;
    if (object == Py_None)
        return ptNone;
    if (TPythonModule* module = CurrentModule()) {
        if (object == module->NaNObject())
            return ptNaN;
        if (object == module->InfinityObject())
            return ptInfinity;
        if (object == module->NegInfinityObject())
            return ptNegInfinity;
    }
    const TPythonType kind = GetPythonTypeOfType(Py_TYPE(object));
    // Only a value no other test claimed is looked at for `__call__`. A class is callable too but
    // stays ptType, and an iterator with a `__call__` stays ptIterator.
    if (kind == ptUnknown && PyObject_HasAttrString(object, "__call__"))
        return ptCallable;
    return kind;
}

// ---- attributes

void SetAttrBool(PyObject* object, const char* name, bool value) {
    PyObject_SetAttrString(object, name != nullptr ? name : "", value ? Py_True : Py_False);
}

void SetAttrInt(PyObject* object, const char* name, int32_t value) {
    PyObject* number = PyLong_FromLong(value);
    if (number == nullptr)
        return;
    PyObject_SetAttrString(object, name != nullptr ? name : "", number);
    // The attribute holds its own reference once set, so the one made here is dropped whether or
    // not the assignment succeeded.
    Py_DECREF(number);
}

void SetAttrString(PyObject* object, const char* name, const char* value) {
    PyObject* text = PyUnicode_FromString(value != nullptr ? value : "");
    if (text == nullptr)
        return;
    PyObject_SetAttrString(object, name != nullptr ? name : "", text);
    Py_DECREF(text);
}

// ---- text

PyObject* PyObjectToUTF8(PyObject* object) {
    if (object == nullptr)
        return nullptr;
    if (PyUnicode_Check(object))
        return PyUnicode_AsUTF8String(object);
    if (PyBytes_Check(object))
        return PyNewRef(object);
    return nullptr;
}

void PyObjectToString(std::string& text, PyObject* object) {
    text.clear();
    if (object == nullptr || object == Py_None)
        return;
    PyObject* bytes = PyObjectToUTF8(object);
    if (bytes == nullptr) {
        // A str holding a lone surrogate has no UTF-8 form. The pending error is dropped and the
        // text stays empty, so a caller cannot tell this case from an empty str.
        PyErr_Clear();
        return;
    }
    text.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
}

std::string PyObjectToString(PyObject* object) {
    std::string text;
    PyObjectToString(text, object);
    return text;
}

PyObject* UTF8ToPyUnicode(PyObject* bytes) {
    if (bytes == nullptr)
        return nullptr;
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "replace");
    // Released only after the decoder has read the buffer, and also when decoding failed, because
    // the reference was handed over by the call.
    Py_DECREF(bytes);
    return text;
}

PyObject* StringToPyUnicode(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

char* KeepCString(const std::string& text) {
    if (text.empty())
        return nullptr;
    char* copy = new char[text.size() + 1];
    // The size plus one takes the terminating zero along; zero bytes inside the text are copied
    // too, though a reader of a C string stops at the first of them.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void FreeCString(char* text) {
    delete[] text;
}

// ---- arguments

Py_ssize_t GetArgCount(PyObject* args, PyObject* kwargs) {
    Py_ssize_t count = 0;
    if (args != nullptr && args != Py_None)
        count += PyTuple_Size(args);
    if (kwargs != nullptr && kwargs != Py_None)
        count += PyDict_Size(kwargs);
    return count;
}

} // namespace tessaly
