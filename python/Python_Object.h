#pragma once
// The framework every Python object of the module stands on.
//
// Type objects (TPythonObjectType and its kin) each own one interpreter type record
// and the method, member and getset tables the interpreter reads, with every C
// string in them. Backing objects (TPythonObject and its kin) hold the state of one
// Python object on the C++ side; the Python object owns its backing object, which
// keeps only a plain back pointer. TPythonSequence builds tuples, lists and dicts
// item by item and reads any Python object as a sequence of items.
//
// Everything here runs under the interpreter lock: reference counts and tables have
// no lock of their own.

#include "python/PythonApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/Python_Types.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"

namespace tessaly {

namespace PythonObjectConsts {
constexpr const char* SUnsupportedSequenceType = "unsupported seqence type";
constexpr const char* SCannotAddItem = "cannot add an item to the %s";
constexpr const char* SAddTypeCastMustBeOverriden = "The AddTypeCast procedure must be overriden";
constexpr const char* SClearTypeCastMustBeOverriden = "The ClearTypeCast procedure must be overriden";
} // namespace PythonObjectConsts

class TPythonErrorHandler;
class TPythonObject;

// Class reference of a backing-object family: creates an object of the class it was
// taken from.
template <class TBase> class TPythonClassRef {
public:
    using TCreate = std::unique_ptr<TBase> (*)();
    TPythonClassRef() = default;
    TPythonClassRef(const char* name, TCreate create) : FName(name), FCreate(create) {}
    template <class T> static TPythonClassRef Of() {
        return TPythonClassRef(T::StaticClassName(), []() -> std::unique_ptr<TBase> { return T::Create(); });
    }
    bool Assigned() const { return FCreate != nullptr; }
    const char* ClassName() const { return FName; }
    std::unique_ptr<TBase> Create() const { return FCreate(); }

private:
    const char* FName = "";
    TCreate FCreate = nullptr;
};

using TPythonObjectClass = TPythonClassRef<TPythonObject>;

// ---- backing objects

class TPythonObject : public TObject {
    TESSALY_CLASS(TPythonObject, TObject)
public:
    static std::unique_ptr<TPythonObject> Create() {
        return Construct(std::unique_ptr<TPythonObject>(new TPythonObject()));
    }
    ~TPythonObject() override = default;
    TPythonObject(const TPythonObject&) = delete;
    TPythonObject& operator=(const TPythonObject&) = delete;

    // The Python object this object backs; no reference is held.
    PyObject* GetPyObject() const { return FPyObject; }
    void SetPyObject(PyObject* object) { FPyObject = object; }
    PyTypeObject* GetPyType() const { return FPyObject != nullptr ? Py_TYPE(FPyObject) : nullptr; }

protected:
    TPythonObject() = default;
    // The construction steps that need virtual calls; descendants call the inherited
    // one first.
    virtual void Init() {}
    template <class T> static std::unique_ptr<T> Construct(std::unique_ptr<T> object) {
        static_cast<TPythonObject*>(object.get())->Init();
        return object;
    }

private:
    PyObject* FPyObject = nullptr;
};

class TPythonInformativeObject : public TPythonObject {
    TESSALY_CLASS(TPythonInformativeObject, TPythonObject)
public:
    ~TPythonInformativeObject() override;
    TPythonErrorHandler* ErrorHandler() const { return FErrorHandler.get(); }

protected:
    TPythonInformativeObject();

private:
    std::unique_ptr<TPythonErrorHandler> FErrorHandler;
};

class TPythonDbObject : public TPythonInformativeObject {
    TESSALY_CLASS(TPythonDbObject, TPythonInformativeObject)
public:
    // Cast rules for fetched values; the connection and the cursor provide them.
    virtual void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t fieldLength);
    virtual void AddTypeCastByName(const char* dbTypeName, uint16_t dataType, int32_t fieldLength);
    virtual void ClearTypeCast();
    // True when the process-wide database-type table knows the code.
    bool IsValidDbType(uint16_t code) const;

protected:
    TPythonDbObject() = default;
};

// ---- Python object layouts

// The layout of every object that has a backing object: the header, one word the
// type uses for itself, then the backing object.
struct TPyBackedObject {
    PyObject_HEAD void* OwnWord;
    TPythonObject* Backing;
};

inline TPythonObject* BackingObjectOf(PyObject* object) {
    return reinterpret_cast<TPyBackedObject*>(object)->Backing;
}

// ---- type objects

// A list of the C strings a type object hands to the interpreter; freed with it.
class TKeptStrings {
public:
    TKeptStrings() = default;
    TKeptStrings(const TKeptStrings&) = delete;
    TKeptStrings& operator=(const TKeptStrings&) = delete;
    ~TKeptStrings();
    // A kept copy, or nullptr for the empty text.
    const char* Keep(const std::string& text);

private:
    std::vector<char*> FStrings;
};

class TPythonCustomType : public TObject {
    TESSALY_CLASS(TPythonCustomType, TObject)
public:
    TPythonCustomType();
    ~TPythonCustomType() override;
    TPythonCustomType(const TPythonCustomType&) = delete;
    TPythonCustomType& operator=(const TPythonCustomType&) = delete;

    void AddMethod(const std::string& name, PyCFunction handler, int flags, const std::string& doc);
    // Ends with the all-zero terminator. Appending may move the table, so it is
    // handed to the interpreter only after the last append.
    PyMethodDef* Methods() { return FMethods.data(); }
    int32_t MethodCount() const { return static_cast<int32_t>(FMethods.size()) - 1; }

protected:
    const char* Keep(const std::string& text) { return FStrings.Keep(text); }

private:
    TKeptStrings FStrings;
    std::vector<PyMethodDef> FMethods;
};

class TPythonObjectType : public TPythonCustomType {
    TESSALY_CLASS(TPythonObjectType, TPythonCustomType)
public:
    explicit TPythonObjectType(TObject* owner);
    ~TPythonObjectType() override;

    void AddMember(const std::string& name, int typeCode, Py_ssize_t offset, int flags,
                   const std::string& doc);
    void AddGetSet(const std::string& name, getter get, setter set, const std::string& doc,
                   void* closure = nullptr);
    PyMemberDef* Members() { return FMembers.data(); }
    PyGetSetDef* GetSets() { return FGetSets.data(); }

    // The backing class of this type's objects.
    virtual TPythonObjectClass GetObjectClass() const;
    // Fills the type record and readies it; false with the interpreter's error
    // pending when readying fails. A readied type is not readied again.
    virtual bool InitType(TObject* context);
    // A new backing object with its new Python object (reference count 1); nullptr
    // with MemoryError pending when the interpreter cannot allocate.
    virtual TPythonObject* CreateObject();

    TObject* Owner() const { return FOwner; }
    PyTypeObject* TypeObject() const { return FTypeObject.get(); }
    PyObject* TypeAsObject() const { return reinterpret_cast<PyObject*>(FTypeObject.get()); }
    bool Ready() const { return FReady; }

protected:
    // The type record's name and doc, kept by this object.
    void SetTypeName(const std::string& name);
    void SetTypeDoc(const std::string& doc);
    // Readies the filled record (the last step of every InitType).
    bool ReadyType();
    void MarkReady() { FReady = true; }

private:
    TObject* FOwner;
    std::unique_ptr<PyTypeObject> FTypeObject;
    std::vector<PyMemberDef> FMembers;
    std::vector<PyGetSetDef> FGetSets;
    bool FReady = false;
};

class TPythonSequenceType : public TPythonObjectType {
    TESSALY_CLASS(TPythonSequenceType, TPythonObjectType)
public:
    using TPythonObjectType::TPythonObjectType;
    PySequenceMethods* SequenceMethods() { return &FSequenceMethods; }

private:
    PySequenceMethods FSequenceMethods{};
};

class TPythonMappingType : public TPythonSequenceType {
    TESSALY_CLASS(TPythonMappingType, TPythonSequenceType)
public:
    using TPythonSequenceType::TPythonSequenceType;
    PyMappingMethods* MappingMethods() { return &FMappingMethods; }

private:
    PyMappingMethods FMappingMethods{};
};

// ---- sequences

class TPythonSequence : public TObject {
    TESSALY_CLASS(TPythonSequence, TObject)
public:
    // A builder of a tuple or list of Count items (each None; Count below 1 counts
    // 1), or of a dict.
    TPythonSequence(TPythonType kind, int64_t count);
    // A reader of any object as a sequence of items; an array is read through its
    // list and an iterator is drained into a list (raises when the interpreter
    // refuses, with its error pending).
    static std::unique_ptr<TPythonSequence> CreateFrom(PyObject* object);
    ~TPythonSequence() override;
    TPythonSequence(const TPythonSequence&) = delete;
    TPythonSequence& operator=(const TPythonSequence&) = delete;

    // Each consumes the caller's reference to value where it stores it.
    void AddItem(PyObject* value);
    void SetItem(int64_t index, PyObject* value);
    void SetItemByName(const std::string& name, PyObject* value);
    // Borrowed results; nullptr with IndexError pending outside a tuple or list.
    PyObject* GetItem(int64_t index);
    PyObject* GetNamedItem(int64_t index, std::string& key);

    TPythonType Kind() const { return FKind; }
    PyObject* Sequence() const { return FSequence; }
    // Hands the held reference to the caller.
    PyObject* ReleaseSequence() { return std::exchange(FSequence, nullptr); }
    int64_t Count() const { return FCount; }
    int64_t Position() const { return FPosition; }

private:
    TPythonSequence() = default;
    [[noreturn]] void RaiseCannotAdd() const;

    TPythonType FKind = ptUnknown;
    PyObject* FSequence = nullptr;
    int64_t FCount = 0;
    int64_t FPosition = 0;
};

} // namespace tessaly
