#pragma once
// The module's C++ tests run it inside an interpreter embedded in the test program:
// `tessaly` is registered as a built-in module before the interpreter starts, and
// the library's units are already started by the test main.

#include "python/PythonApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "python/NorvaneModule.h"
#include "python/Python_Types.h"

namespace tessaly::testutil {

// Starts the interpreter once and imports the module; returns the module (borrowed).
inline PyObject* EnsureModule() {
    static PyObject* module = nullptr;
    if (module == nullptr) {
        // Objects in the interpreter's own allocator would hide the pointers they
        // hold from the leak checker.
        setenv("PYTHONMALLOC", "malloc", 0);
        PyImport_AppendInittab("tessaly", &NorvaneModuleInit);
        Py_InitializeEx(0);
        module = PyImport_ImportModule("tessaly");
        if (module == nullptr)
            PyErr_Print();
    }
    return module;
}

// The value of a Python expression (a new reference), evaluated with `tessaly`,
// `datetime` and `array` imported.
inline PyObject* Eval(const std::string& expression) {
    EnsureModule();
    static PyObject* globals = nullptr;
    if (globals == nullptr) {
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* r =
            PyRun_String("import tessaly, datetime, array, decimal", Py_file_input, globals, globals);
        Py_XDECREF(r);
    }
    PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
    if (result == nullptr)
        PyErr_Print();
    return result;
}

// The pending exception's class name and message, cleared; empty when none.
inline std::pair<std::string, std::string> TakeError() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr)
        return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    std::string message;
    if (value != nullptr) {
        PyObject* text = PyObject_Str(value);
        message = PyObjectToString(text);
        Py_XDECREF(text);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return {name, message};
}

} // namespace tessaly::testutil
