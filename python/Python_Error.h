#pragma once
// The DB-API exception classes and the one road by which a failure becomes a pending
// Python exception.
//
// TPythonErrorType creates the classes once, keeps them by name (letter case
// ignored) and builds instances carrying the data-access side's error attributes,
// all as str. TPythonErrorHandler, one per informative object, looks a class up by
// name (the table's prefix tried first, so "OperationalError" finds
// "TdsOperationalError" in this module) and sets the Python error.
//
// Every Python-callable function of the module runs its work through PyGuard (or
// catches itself) so that no C++ exception ever reaches the interpreter.

#include "python/PythonApi.h"

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/Python_Object.h"

namespace tessaly {

namespace PythonErrorConsts {
constexpr const char* SExceptionClassNotFound = "exception class \"%s\" does not exist";
constexpr const char* SDuplicateException = "exception class \"%s\" is defined twice";
constexpr const char* SUnknownException = "Unknown exception";
} // namespace PythonErrorConsts

// Raised when the interpreter's own error is already pending and must reach Python
// unchanged.
TESSALY_DECLARE_EXCEPTION(EPythonErrorPending, Exception)

// Raises EPythonErrorPending when `result` is null (a failed C-API call).
template <class T> T* CheckPy(T* result) {
    if (result == nullptr)
        throw EPythonErrorPending("Python error");
    return result;
}
inline void CheckPy(int result) {
    if (result < 0)
        throw EPythonErrorPending("Python error");
}

class TPythonErrorType : public TPythonObjectType {
    TESSALY_CLASS(TPythonErrorType, TPythonObjectType)
public:
    explicit TPythonErrorType(TObject* owner);
    ~TPythonErrorType() override;

    // Builds the class hierarchy; always reports success (a class the interpreter
    // could not create stays absent, and its subclasses derive from Exception).
    bool InitType(TObject* context) override;
    virtual std::string GetErrorPrefix() const { return std::string(); }
    // A new instance of cls for the caught exception, or nullptr when calling the
    // class failed (its error pending).
    virtual PyObject* CreateError(PyObject* cls, const std::exception& e);
    // The text a Python error carries for the exception.
    virtual std::string ErrorText(const std::exception& e) const { return e.what(); }
    // The class an exception is raised as when its operation names `cls`: a module
    // may choose a subclass by what the exception says (borrowed).
    virtual PyObject* ClassOfError(PyObject* cls, const std::exception&) const { return cls; }
    // Whether an operation naming className is raised as the prefixed class when the
    // module has one.
    virtual bool RaisesPrefixed(const std::string& /*className*/) const { return true; }

    PyObject* CreateException(const std::string& name, PyObject* base, const std::string& doc);
    PyObject* CreateSubException(const std::string& name, const std::string& baseName,
                                 const std::string& doc);
    PyObject* FindException(const std::string& name) const;
    int32_t GetExceptionCount() const { return static_cast<int32_t>(FExceptions.size()); }
    PyObject* GetException(int32_t index) const;
    std::string GetExceptionName(int32_t index) const;
    void ClearExceptions();

private:
    // Sorted by name, letter case ignored; one reference per class.
    std::vector<std::pair<std::string, PyObject*>> FExceptions;
};

class TPythonErrorHandler : public TObject {
    TESSALY_CLASS(TPythonErrorHandler, TObject)
public:
    explicit TPythonErrorHandler(TObject* owner) : FOwner(owner) {}

    void RaiseError(const std::string& className, const std::string& message);
    void RaiseErrorClass(PyObject* cls, const std::string& message);
    void RaiseException(const std::string& className, const std::exception& e);
    void RaiseExceptionInstance(PyObject* cls, PyObject* instance);
    TObject* Owner() const { return FOwner; }

protected:
    void DoRaise(PyObject* cls, const std::string& message);
    void DoRaiseInstance(PyObject* cls, PyObject* instance);

private:
    // The class for a name: the prefixed name first, then the name itself; nullptr
    // with `message` replaced by the not-found text when neither exists.
    PyObject* FindClass(const std::string& className, std::string& message) const;

    TObject* FOwner;
};

// The module's reporter: the current module's, or a process-wide one when no
// module object exists (an object that outlived its module still reports).
TPythonErrorHandler* ModuleErrorHandler();

// Runs `work`; a C++ exception becomes the DB-API class `className` through
// `handler` (memory exhaustion becomes MemoryError), and `failure` is returned.
template <class R, class F>
R PyGuard(TPythonErrorHandler* handler, const char* className, R failure, F&& work) noexcept {
    try {
        return work();
    } catch (const EPythonErrorPending&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        try {
            handler->RaiseException(className, e);
        } catch (...) {
            PyErr_NoMemory();
        }
    } catch (...) {
        try {
            handler->RaiseError(className, PythonErrorConsts::SUnknownException);
        } catch (...) {
            PyErr_NoMemory();
        }
    }
    return failure;
}

} // namespace tessaly
