#pragma once
// The bindings to the standard modules "datetime" and "array": their types, which the
// module calls to make values and tests values against. One of each per process,
// created with the module object and freed with it.

#include "python/PythonApi.h"

#include <memory>

#include "runtime/RtlObject.h"

namespace tessaly {

class TPythonDateTime_CAPI : public TObject {
    TESSALY_CLASS(TPythonDateTime_CAPI, TObject)
public:
    // Imports "datetime" and takes its date, datetime and time types; a failed import
    // or a missing attribute leaves the field empty with the error pending.
    TPythonDateTime_CAPI();
    ~TPythonDateTime_CAPI() override;
    TPythonDateTime_CAPI(const TPythonDateTime_CAPI&) = delete;
    TPythonDateTime_CAPI& operator=(const TPythonDateTime_CAPI&) = delete;

    bool Complete() const { return DateType != nullptr && DateTimeType != nullptr && TimeType != nullptr; }

    PyObject* DateType = nullptr;
    PyObject* DateTimeType = nullptr;
    PyObject* TimeType = nullptr;
};

class TPythonArray_CAPI : public TObject {
    TESSALY_CLASS(TPythonArray_CAPI, TObject)
public:
    TPythonArray_CAPI();
    ~TPythonArray_CAPI() override;
    TPythonArray_CAPI(const TPythonArray_CAPI&) = delete;
    TPythonArray_CAPI& operator=(const TPythonArray_CAPI&) = delete;

    bool Complete() const { return ArrayType != nullptr; }

    PyObject* ArrayType = nullptr;
};

// The process-wide bindings, or nullptr while no module object exists.
TPythonDateTime_CAPI* PythonDateTime();
TPythonArray_CAPI* PythonArray();
void SetPythonBindings(TPythonDateTime_CAPI* dateTime, TPythonArray_CAPI* array);

// True when `object`'s type derives from the bound type (false when it is absent).
bool IsInstanceOfBound(PyObject* object, PyObject* boundType);

} // namespace tessaly
