#include "python/Python_DateTime.h"

namespace tessaly {

namespace {

TPythonDateTime_CAPI* GDateTime = nullptr;
TPythonArray_CAPI* GArray = nullptr;

// Reads the named attributes of an imported module into the fields; the module
// reference is dropped at once.
void ImportTypes(const char* moduleName, std::initializer_list<std::pair<const char*, PyObject**>> fields) {
    PyObject* module = PyImport_ImportModule(moduleName);
    if (module == nullptr)
        return;
    for (const auto& [name, field] : fields) {
        *field = PyObject_GetAttrString(module, name);
        if (*field == nullptr)
            break;
    }
    Py_DECREF(module);
}

} // namespace

TPythonDateTime_CAPI::TPythonDateTime_CAPI() {
    ImportTypes("datetime", {{"date", &DateType}, {"datetime", &DateTimeType}, {"time", &TimeType}});
}

TPythonDateTime_CAPI::~TPythonDateTime_CAPI() {
    Py_XDECREF(DateType);
    Py_XDECREF(DateTimeType);
    Py_XDECREF(TimeType);
}

TPythonArray_CAPI::TPythonArray_CAPI() {
    ImportTypes("array", {{"array", &ArrayType}});
}

TPythonArray_CAPI::~TPythonArray_CAPI() {
    Py_XDECREF(ArrayType);
}

TPythonDateTime_CAPI* PythonDateTime() {
    return GDateTime;
}

TPythonArray_CAPI* PythonArray() {
    return GArray;
}

void SetPythonBindings(TPythonDateTime_CAPI* dateTime, TPythonArray_CAPI* array) {
    GDateTime = dateTime;
    GArray = array;
}

bool IsInstanceOfBound(PyObject* object, PyObject* boundType) {
    return boundType != nullptr && PyType_Check(boundType) &&
           PyType_IsSubtype(Py_TYPE(object), reinterpret_cast<PyTypeObject*>(boundType));
}

} // namespace tessaly
