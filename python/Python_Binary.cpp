/*
 * Implements the Python type that holds bytes for use as a value. Construction and assignment to
 * its attribute both end in BinaryFromObject, which turns the source into one bytes object owned
 * by a heap-allocated Py_buffer in the Value field. Printing, comparison and buffer export read
 * that field and accept a null there. ReleaseBinaryValue is the counterpart that drops the
 * reference and the description, and it runs before each new value is stored and at deallocation.
 */
#include "python/Python_Binary.h"

#include <cstring>

#include "python/Python_Consts.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"

namespace tessaly {

using namespace PythonBinaryConsts;

namespace {

TPyBinaryObject* AsBinary(PyObject* self) {
    return reinterpret_cast<TPyBinaryObject*>(self);
}

// The held bytes object (borrowed), or nullptr when the object holds no value.
PyObject* HeldBytes(PyObject* self) {
    Py_buffer* value = AsBinary(self)->Value;
    return value != nullptr ? value->obj : nullptr;
}

// A description that owns `bytes` (a new reference).
Py_buffer* DescribeBytes(PyObject* bytes) {
    // Value-initialised, so shape, strides and format stay null. The buffer pointer leads into the
    // bytes object itself and is valid only while the reference in obj is held; for b"abc" the
    // length is 3.
    auto* value = new Py_buffer{};
    value->obj = bytes;
    value->buf = PyBytes_AS_STRING(bytes);
    value->len = PyBytes_GET_SIZE(bytes);
    value->itemsize = 1;
    value->readonly = 1;
    value->ndim = 1;
    return value;
}

// ---- slots

PyObject* BinaryNew(PyTypeObject*, PyObject*, PyObject*) {
    // The constructor arguments are ignored here and read by BinaryInit; until that succeeds the
    // object holds no value.
    return PyGuard(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr),
                   [&]() -> PyObject* {
                       TPythonModuleType* moduleType = ModuleTypeSingleton();
                       if (moduleType == nullptr || moduleType->BinaryType() == nullptr) {
                           PyErr_SetString(PyExc_TypeError, "the binary type is not available");
                           return nullptr;
                       }
                       TPythonObject* backing = moduleType->BinaryType()->CreateObject();
                       return backing != nullptr ? backing->GetPyObject() : nullptr;
                   });
}

int BinaryInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyGuard(ModuleErrorHandler(), "ProgrammingError", -1, [&]() -> int {
        // Counted before parsing so that a wrong number is reported through PyGuard and not as the
        // parser's TypeError. Positional and keyword arguments count alike: binary(x) and
        // binary(value=x) both give 1, while binary(other=x) passes here and fails in the parser.
        if (GetArgCount(args, kwargs) != 1)
            throw Exception(SIncorrectArgumentCount);
        static const char* keywords[] = {"value", nullptr};
        PyObject* source = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &source))
            return -1;
        // Reached only once the arguments have parsed, so a repeated __init__ with a bad keyword
        // keeps the old value.
        ReleaseBinaryValue(AsBinary(self)->Value);
        return BinaryFromObject(source, AsBinary(self)->Value);
    });
}

void BinaryDealloc(PyObject* self) {
    TPyBinaryObject* object = AsBinary(self);
    // The object owns its backing, which CreateObject stored here; both it and the value must go
    // before tp_free gives back the memory that holds their pointers.
    delete object->Backing;
    object->Backing = nullptr;
    ReleaseBinaryValue(object->Value);
    Py_TYPE(self)->tp_free(self);
}

PyObject* BinaryRepr(PyObject* self) {
    PyObject* bytes = HeldBytes(self);
    if (bytes == nullptr)
        return PyUnicode_FromFormat("<%s object at %p; value=b''>", Py_TYPE(self)->tp_name, self);
    return PyUnicode_FromFormat("<%s object at %p; value=%R>", Py_TYPE(self)->tp_name, self, bytes);
}

// Gives the bytes literal, not decoded text: a value made from "ab" prints as b'ab'.
PyObject* BinaryStr(PyObject* self) {
    PyObject* bytes = HeldBytes(self);
    return bytes != nullptr ? PyObject_Repr(bytes) : PyUnicode_FromString("b''");
}

// Reduces the other operand to a pointer and a length, then compares bytes. A str is compared by
// its UTF-8 form, so a binary of b"\xc3\xa9" equals "é". Kinds outside the three cases return
// NotImplemented, which lets Python try the other operand.
PyObject* BinaryRichCompare(PyObject* self, PyObject* other, int op) {
    const char* data = nullptr;
    Py_ssize_t length = 0;
    switch (GetPythonType(other)) {
    case ptUnicode:
        data = PyUnicode_AsUTF8AndSize(other, &length);
        if (data == nullptr) {
            // A text without a UTF-8 form equals no bytes.
            PyErr_Clear();
            return PyBool_FromLong(op == Py_NE);
        }
        break;
    case ptBytes:
        data = PyBytes_AS_STRING(other);
        length = PyBytes_GET_SIZE(other);
        break;
    case ptBinary:
        // An operand without a value leaves the null pointer and length 0 set above, and so equals
        // empty bytes.
        if (Py_buffer* value = AsBinary(other)->Value) {
            data = static_cast<const char*>(value->buf);
            length = value->len;
        }
        break;
    default:
        Py_RETURN_NOTIMPLEMENTED;
    }
    // There is no ordering: with NotImplemented from both sides, binary < bytes ends in Python's
    // TypeError.
    if (op != Py_EQ && op != Py_NE)
        Py_RETURN_NOTIMPLEMENTED;
    const Py_buffer* own = AsBinary(self)->Value;
    const char* ownData = own != nullptr ? static_cast<const char*>(own->buf) : nullptr;
    const Py_ssize_t ownLength = own != nullptr ? own->len : 0;
    bool equal = ownLength == length;
    // memcmp runs only for equal, non-zero lengths, so neither pointer can be null there. Two
    // objects sharing one bytes object have the same pointer and need no scan.
    if (equal && length > 0 && ownData != data)
        equal = std::memcmp(ownData, data, static_cast<size_t>(length)) == 0;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The view owns a reference to the held bytes object, so it stays valid whatever
// later happens to the binary object. A writable view is refused: the bytes are
// immutable.
int BinaryGetBuffer(PyObject* self, Py_buffer* view, int flags) {
    if (view == nullptr) {
        PyErr_SetObject(PyExc_BufferError, self);
        return -1;
    }
    // Borrowed from the object; PyBuffer_FillInfo takes the view's own reference.
    PyObject* bytes = HeldBytes(self);
    TPyRef empty;
    if (bytes == nullptr) {
        // A view needs an owner even with no bytes in it. This local reference ends with the
        // function, and the one taken by the view keeps the empty object alive.
        empty.Reset(PyBytes_FromStringAndSize(nullptr, 0));
        if (!empty)
            return -1;
        bytes = empty.Get();
    }
    return PyBuffer_FillInfo(view, bytes, PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), 1, flags);
}

// Hands out the held bytes object itself with a new reference, not a copy, and None when there is
// no value.
PyObject* BinaryGetValue(PyObject* self, void*) {
    PyObject* bytes = HeldBytes(self);
    return PyNewRef(bytes != nullptr ? bytes : Py_None);
}

int BinarySetValue(PyObject* self, PyObject* source, void*) {
    // A null source is how Python signals `del obj.value`; refusing it before the release leaves
    // the current value intact.
    if (source == nullptr) {
        PyErr_SetString(PyExc_TypeError, SCannotDeleteValue);
        return -1;
    }
    ReleaseBinaryValue(AsBinary(self)->Value);
    return BinaryFromObject(source, AsBinary(self)->Value);
}

} // namespace

// Safe to repeat, since the field is null after the first call. The field is cleared before the
// reference is dropped, so nothing run by that drop can find a description about to be deleted.
// Exported views hold references of their own and are unaffected.
void ReleaseBinaryValue(Py_buffer*& value) {
    if (value == nullptr)
        return;
    Py_buffer* old = value;
    value = nullptr;
    old->buf = nullptr;
    Py_XDECREF(old->obj);
    delete old;
}

// The old value goes first, so a failed conversion leaves the field null and not holding the
// earlier bytes. A str is tested before the buffer protocol, which it does not support.
int BinaryFromObject(PyObject* source, Py_buffer*& value) {
    ReleaseBinaryValue(value);
    return PyGuard(ModuleErrorHandler(), "ProgrammingError", -1, [&]() -> int {
        const TPythonType kind = GetPythonType(source);
        if (kind == ptUnicode) {
            // The whole text: a NUL character is data like any other.
            PyObject* bytes = PyUnicode_AsUTF8String(source);
            if (bytes == nullptr)
                return -1;
            // Guards the new reference while DescribeBytes allocates; if that throws, the bytes
            // are freed. Once the description owns them, Release gives up the guard's claim
            // without dropping the reference.
            TPyRef owned(bytes);
            value = DescribeBytes(bytes);
            owned.Release();
            return 0;
        }
        if (PyObject_CheckBuffer(source)) {
            Py_buffer view;
            // PyBUF_ND without strides obliges the exporter to offer C-contiguous memory, so
            // view.len bytes can be copied in one run. A sliced memoryview with a step is refused
            // by its exporter, whose error stays pending.
            if (PyObject_GetBuffer(source, &view, PyBUF_ND) < 0)
                return -1;
            // An exact bytes object is immutable and is shared by reference. Others, a bytearray
            // or a bytes subclass among them, are copied, so later changes to the source do not
            // show here.
            PyObject* bytes = PyBytes_CheckExact(source)
                                  ? PyNewRef(source)
                                  : PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
            PyBuffer_Release(&view);
            if (bytes == nullptr)
                return -1;
            TPyRef owned(bytes);
            value = DescribeBytes(bytes);
            owned.Release();
            return 0;
        }
        PyErr_SetString(PyExc_BufferError, SIncorrectArgumentType);
        return -1;
    });
}

// ---- TPythonBinaryType ---------------------------------------------------------------

bool TPythonBinaryType::InitType(TObject* context) {
    // A repeated call must not add the attribute a second time.
    if (Ready())
        return true;
    AddGetSet("value", BinaryGetValue, BinarySetValue, PythonDocs::BinaryValueDoc);
    PyTypeObject* type = TypeObject();
    SetTypeName(ModuleTypeInfo(Owner()).GetModuleName() + ".binary");
    // Instances need room for Value and Backing behind the Python object header; AsBinary casts to
    // this layout.
    type->tp_basicsize = sizeof(TPyBinaryObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    SetTypeDoc(PythonDocs::BinaryTypeDoc);
    type->tp_new = BinaryNew;
    type->tp_init = BinaryInit;
    type->tp_dealloc = BinaryDealloc;
    type->tp_repr = BinaryRepr;
    type->tp_str = BinaryStr;
    type->tp_richcompare = BinaryRichCompare;
    FBufferProcs = PyBufferProcs{};
    FBufferProcs.bf_getbuffer = BinaryGetBuffer;
    // The type keeps only this pointer, so the table is a member and must live as long as the type
    // does.
    type->tp_as_buffer = &FBufferProcs;
    // Comes last, so that the base initialisation sees the slots, size and flags set above.
    return TPythonObjectType::InitType(context);
}

// Links the Python object back to its backing, without which BinaryDealloc would have nothing to
// delete. A null from the base passes through to BinaryNew, which returns it.
TPythonObject* TPythonBinaryType::CreateObject() {
    TPythonObject* backing = TPythonObjectType::CreateObject();
    if (backing != nullptr)
        AsBinary(backing->GetPyObject())->Backing = backing;
    return backing;
}

} // namespace tessaly
