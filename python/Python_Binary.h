#pragma once
// The `binary` type: an immutable copy of some bytes, made from a str (its UTF-8
// form, whole), bytes, bytearray, array.array, another binary or any object that
// exports a buffer. It exports its bytes read-only, compares for equality with bytes,
// str and binary objects, and shows them through the attribute `value`.
//
// An object that holds no value (made by the construction slot alone, or after a
// failed assignment) behaves as the empty bytes everywhere.

#include "python/PythonApi.h"

#include "python/Python_Object.h"

namespace tessaly {

namespace PythonBinaryConsts {
constexpr const char* SIncorrectArgumentCount = "incorrect number of arguments";
constexpr const char* SIncorrectArgumentType = "incorrect argument type";
constexpr const char* SCannotDeleteValue = "the value of a binary object cannot be deleted";
} // namespace PythonBinaryConsts

// The layout of a binary object.
struct TPyBinaryObject {
    PyObject_HEAD Py_buffer* Value;
    TPythonObject* Backing;
};

class TPythonBinary : public TPythonObject {
    TESSALY_CLASS(TPythonBinary, TPythonObject)
public:
    static std::unique_ptr<TPythonBinary> Create() {
        return Construct(std::unique_ptr<TPythonBinary>(new TPythonBinary()));
    }

protected:
    TPythonBinary() = default;
};

class TPythonBinaryType : public TPythonObjectType {
    TESSALY_CLASS(TPythonBinaryType, TPythonObjectType)
public:
    using TPythonObjectType::TPythonObjectType;
    TPythonObjectClass GetObjectClass() const override { return TPythonObjectClass::Of<TPythonBinary>(); }
    bool InitType(TObject* context) override;
    TPythonObject* CreateObject() override;

private:
    PyBufferProcs FBufferProcs{};
};

// Stores a copy of source's bytes in the value field: 0, or -1 with an error pending.
int BinaryFromObject(PyObject* source, Py_buffer*& value);
void ReleaseBinaryValue(Py_buffer*& value);

} // namespace tessaly
