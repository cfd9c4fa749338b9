#include "python/Python_Error.h"

#include <algorithm>
#include <memory>

#include "python/Python_Consts.h"
#include "python/Python_Module.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

using namespace PythonErrorConsts;

namespace {

PyObject* MessageToPyUnicode(const std::string& message) {
    return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

TPythonErrorType* ModuleErrorType() {
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    return moduleType != nullptr ? moduleType->ErrorType() : nullptr;
}

} // namespace

// ---- TPythonErrorType ----------------------------------------------------------------

TPythonErrorType::TPythonErrorType(TObject* owner) : TPythonObjectType(owner) {}

TPythonErrorType::~TPythonErrorType() {
    ClearExceptions();
}

void TPythonErrorType::ClearExceptions() {
    std::vector<std::pair<std::string, PyObject*>> exceptions;
    exceptions.swap(FExceptions);
    for (auto& entry : exceptions)
        Py_XDECREF(entry.second);
}

PyObject* TPythonErrorType::CreateException(const std::string& name, PyObject* base, const std::string& doc) {
    const std::string qualified = TPythonModuleType::ModuleInfo().GetModuleName() + "." + name;
    auto pos = std::lower_bound(
        FExceptions.begin(), FExceptions.end(), name,
        [](const auto& entry, const std::string& key) { return CompareKeys(entry.first, key) < 0; });
    if (pos != FExceptions.end() && CompareKeys(pos->first, name) == 0)
        throw Exception(Format(SDuplicateException, name));
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc.c_str(), base, nullptr);
    FExceptions.insert(pos, {name, cls});
    return cls;
}

PyObject* TPythonErrorType::CreateSubException(const std::string& name, const std::string& baseName,
                                               const std::string& doc) {
    return CreateException(name, FindException(baseName), doc);
}

PyObject* TPythonErrorType::FindException(const std::string& name) const {
    for (const auto& entry : FExceptions)
        if (SameText(entry.first, name))
            return entry.second;
    return nullptr;
}

PyObject* TPythonErrorType::GetException(int32_t index) const {
    if (index < 0 || index >= GetExceptionCount())
        return nullptr;
    return FExceptions[static_cast<size_t>(index)].second;
}

std::string TPythonErrorType::GetExceptionName(int32_t index) const {
    if (index < 0 || index >= GetExceptionCount())
        return std::string();
    return FExceptions[static_cast<size_t>(index)].first;
}

bool TPythonErrorType::InitType(TObject*) {
    if (Ready())
        return true;
    using namespace PythonDocs;
    CreateException("Warning", nullptr, WarningDoc);
    CreateException("Error", nullptr, ErrorDoc);
    CreateSubException("InterfaceError", "Error", InterfaceErrorDoc);
    CreateSubException("DatabaseError", "Error", DatabaseErrorDoc);
    CreateSubException("DataError", "DatabaseError", DataErrorDoc);
    CreateSubException("OperationalError", "DatabaseError", OperationalErrorDoc);
    CreateSubException("IntegrityError", "DatabaseError", IntegrityErrorDoc);
    CreateSubException("InternalError", "DatabaseError", InternalErrorDoc);
    CreateSubException("ProgrammingError", "DatabaseError", ProgrammingErrorDoc);
    CreateSubException("NotSupportedError", "DatabaseError", NotSupportedErrorDoc);
    // A class the interpreter could not create stays absent; its error is not this
    // step's to report.
    PyErr_Clear();
    MarkReady();
    return true;
}

PyObject* TPythonErrorType::CreateError(PyObject* cls, const std::exception& e) {
    TPyRef message(MessageToPyUnicode(ErrorText(e)));
    if (!message)
        return nullptr;
    PyObject* instance = PyObject_CallOneArg(cls, message.Get());
    if (instance == nullptr)
        return nullptr;
    if (const auto* error = dynamic_cast<const EQvError*>(&e)) {
        const std::string code = std::to_string(error->ErrorCode());
        SetAttrString(instance, "error_code", code.c_str());
        PyErr_Clear();
    }
    return instance;
}

// ---- TPythonErrorHandler -------------------------------------------------------------

PyObject* TPythonErrorHandler::FindClass(const std::string& className, std::string& message) const {
    TPythonErrorType* errorType = ModuleErrorType();
    PyObject* cls = nullptr;
    if (errorType != nullptr) {
        if (errorType->RaisesPrefixed(className))
            cls = errorType->FindException(errorType->GetErrorPrefix() + className);
        if (cls == nullptr)
            cls = errorType->FindException(className);
    }
    if (cls == nullptr) {
        message = Format(SExceptionClassNotFound, className);
        cls = PyExc_ImportError;
    }
    return cls;
}

void TPythonErrorHandler::RaiseError(const std::string& className, const std::string& message) {
    if (SameText(className, "ImportError")) {
        DoRaise(PyExc_ImportError, message);
        return;
    }
    std::string text = message;
    PyObject* cls = FindClass(className, text);
    DoRaise(cls, text);
}

void TPythonErrorHandler::RaiseErrorClass(PyObject* cls, const std::string& message) {
    DoRaise(cls, message);
}

void TPythonErrorHandler::RaiseException(const std::string& className, const std::exception& e) {
    if (SameText(className, "ImportError")) {
        DoRaise(PyExc_ImportError, e.what());
        return;
    }
    std::string text = e.what();
    PyObject* cls = FindClass(className, text);
    TPythonErrorType* errorType = ModuleErrorType();
    if (cls == PyExc_ImportError || errorType == nullptr) {
        DoRaise(cls, text);
        return;
    }
    cls = errorType->ClassOfError(cls, e);
    TPyRef instance(errorType->CreateError(cls, e));
    if (!instance) {
        PyErr_Clear();
        DoRaise(cls, text);
        return;
    }
    DoRaiseInstance(cls, instance.Get());
}

void TPythonErrorHandler::RaiseExceptionInstance(PyObject* cls, PyObject* instance) {
    DoRaiseInstance(cls, instance);
}

// Messages are UTF-8 already (the program's 8-bit texts are); bytes that are not
// become replacement characters rather than a decoding error in place of the
// message.
void TPythonErrorHandler::DoRaise(PyObject* cls, const std::string& message) {
    TPyRef text(MessageToPyUnicode(message));
    if (!text)
        return;
    PyErr_SetObject(cls, text.Get());
}

void TPythonErrorHandler::DoRaiseInstance(PyObject* cls, PyObject* instance) {
    PyErr_SetObject(cls, instance);
}

TPythonErrorHandler* ModuleErrorHandler() {
    TPythonModule* module = CurrentModule();
    if (module != nullptr)
        return module->ErrorHandler();
    // It has no state: the exception table is found through the module type.
    static TPythonErrorHandler fallback(nullptr);
    return &fallback;
}

} // namespace tessaly
