#pragma once
// The thin layer between the module and the interpreter's C API: the kinds of
// Python values, reference counting, the interpreter's singletons, built-in types
// and exceptions, attributes from native values, and text between Python objects and
// 8-bit strings. Everything here runs with the interpreter lock held.

#include "python/PythonApi.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tessaly {

// The kinds of Python values, with the names that messages use (PythonTypeNames).
enum TPythonType : uint8_t {
    ptUnknown,
    ptNone,
    ptType,
    ptLong,
    ptFloat,
    ptUnicode,
    ptBytes,
    ptBinary,
    ptDate,
    ptTime,
    ptDateTime,
    ptBool,
    ptTuple,
    ptList,
    ptDict,
    ptArray,
    ptDbType,
    ptDescription,
    ptCallable,
    ptIterator,
    ptSpecific,
    ptNaN,
    ptInfinity,
    ptNegInfinity,
    ptObject
};

constexpr int PythonTypeCount = ptObject + 1;
extern const char* const PythonTypeNames[PythonTypeCount];

// ---- classification

TPythonType GetPythonType(PyObject* object);
TPythonType GetPythonTypeOfType(PyTypeObject* type);

// ---- reference counting

inline void PyIncRef(PyObject* object) {
    Py_INCREF(object);
}
inline void PyXIncRef(PyObject* object) {
    Py_XINCREF(object);
}
inline void PyDecRef(PyObject* object) {
    Py_DECREF(object);
}
inline void PyXDecRef(PyObject* object) {
    Py_XDECREF(object);
}
template <class T> void PyClear(T*& variable) {
    Py_CLEAR(variable);
}
inline PyObject* PyNewRef(PyObject* object) {
    Py_INCREF(object);
    return object;
}

// One owned reference; moves, never copies. Release() hands the reference over.
class TPyRef {
public:
    TPyRef() = default;
    // Takes over a new reference (nullptr allowed).
    explicit TPyRef(PyObject* owned) : FObject(owned) {}
    static TPyRef Borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return TPyRef(borrowed);
    }
    TPyRef(const TPyRef&) = delete;
    TPyRef& operator=(const TPyRef&) = delete;
    TPyRef(TPyRef&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
    TPyRef& operator=(TPyRef&& other) noexcept {
        if (this != &other)
            Reset(std::exchange(other.FObject, nullptr));
        return *this;
    }
    ~TPyRef() { Py_XDECREF(FObject); }

    PyObject* Get() const { return FObject; }
    explicit operator bool() const { return FObject != nullptr; }
    PyObject* Release() { return std::exchange(FObject, nullptr); }
    void Reset(PyObject* owned = nullptr) {
        PyObject* old = std::exchange(FObject, owned);
        Py_XDECREF(old);
    }

private:
    PyObject* FObject = nullptr;
};

// ---- interpreter objects (borrowed)

inline PyObject* PyNone() {
    return Py_None;
}
inline PyObject* PyTrue() {
    return Py_True;
}
inline PyObject* PyFalse() {
    return Py_False;
}
inline PyObject* PyNotImplemented() {
    return Py_NotImplemented;
}
inline PyTypeObject* PyTypeType() {
    return &PyType_Type;
}
inline PyTypeObject* PyLongType() {
    return &PyLong_Type;
}
inline PyTypeObject* PyFloatType() {
    return &PyFloat_Type;
}
inline PyTypeObject* PyBoolType() {
    return &PyBool_Type;
}
inline PyTypeObject* PyBytesType() {
    return &PyBytes_Type;
}
inline PyTypeObject* PyUnicodeType() {
    return &PyUnicode_Type;
}
inline PyTypeObject* PyDictType() {
    return &PyDict_Type;
}
inline PyTypeObject* PyTupleType() {
    return &PyTuple_Type;
}
inline PyTypeObject* PyListType() {
    return &PyList_Type;
}
inline bool PyDictCheck(PyObject* object) {
    return PyDict_Check(object);
}
inline bool PyTupleCheck(PyObject* object) {
    return PyTuple_Check(object);
}
inline bool PyListCheck(PyObject* object) {
    return PyList_Check(object);
}
inline PyObject* PyExcException() {
    return PyExc_Exception;
}
inline PyObject* PyExcImportError() {
    return PyExc_ImportError;
}
inline PyObject* PyExcIndexError() {
    return PyExc_IndexError;
}
inline PyObject* PyExcValueError() {
    return PyExc_ValueError;
}
inline PyObject* PyExcStopIteration() {
    return PyExc_StopIteration;
}
inline PyObject* PyExcBufferError() {
    return PyExc_BufferError;
}
inline PyObject* PyExcAttributeError() {
    return PyExc_AttributeError;
}

// ---- attributes; an absent name is the empty name. A value that cannot be built
// leaves the attribute unset with the interpreter's error pending.

void SetAttrBool(PyObject* object, const char* name, bool value);
void SetAttrInt(PyObject* object, const char* name, int32_t value);
// An absent value is the empty text; the bytes are read as UTF-8.
void SetAttrString(PyObject* object, const char* name, const char* value);

// ---- text

// A new reference: the UTF-8 bytes of a str (nullptr with the error pending when it
// has no UTF-8 form), a bytes object itself, or nullptr for anything else.
PyObject* PyObjectToUTF8(PyObject* object);
// The UTF-8 text of a str or the bytes of a bytes object, whole (zero bytes
// included); the empty text for None and every other kind.
void PyObjectToString(std::string& text, PyObject* object);
std::string PyObjectToString(PyObject* object);
// Decodes UTF-8 bytes, invalid sequences replaced, and releases the caller's
// reference to them; nullptr gives nullptr.
PyObject* UTF8ToPyUnicode(PyObject* bytes);
// A str from 8-bit text read as UTF-8, invalid sequences replaced.
PyObject* StringToPyUnicode(const std::string& text);

// A heap copy of the text with its terminating zero, owned by the caller and freed
// with FreeCString; the empty text gives nullptr (a missing doc in a table).
char* KeepCString(const std::string& text);
void FreeCString(char* text);

// ---- arguments

// The number of positional plus keyword arguments; an absent or None tuple or dict
// counts 0.
Py_ssize_t GetArgCount(PyObject* args, PyObject* kwargs);

} // namespace tessaly
