#pragma once
// The DB-API type objects (`dbtype`: STRING, BINARY, NUMBER, DATETIME, ROWID,
// SPECIFIC), the `specific` base type of database-specific values, and the special
// numbers NaN, Infinity and -Infinity.
//
// A group answers `in` for a type code (an int, by its keys) or a type name (a str,
// by its values, exact); any other kind raises NotSupportedError. A group also
// compares equal to an int code it holds, so that description[i][1] == STRING works
// as the DB-API expects; two groups compare by identity.

#include "python/PythonApi.h"

#include <string>

#include "python/Python_Object.h"

namespace tessaly {

namespace PythonDbTypesConsts {
constexpr const char* SIncorrectArgumentType = "incorrect argument type";
} // namespace PythonDbTypesConsts

// The layout of a dbtype object: no backing object.
struct TPyDbTypeObject {
    PyObject_HEAD char* Name;
    PyObject* Values;
};

// The backing class a dbtype type names; never instantiated (dbtype objects are
// plain allocations).
class TPyDbTypes : public TPythonObject {
    TESSALY_CLASS(TPyDbTypes, TPythonObject)
public:
    static std::unique_ptr<TPyDbTypes> Create() {
        return Construct(std::unique_ptr<TPyDbTypes>(new TPyDbTypes()));
    }

protected:
    TPyDbTypes() = default;
};

class TPythonDbTypesType : public TPythonSequenceType {
    TESSALY_CLASS(TPythonDbTypesType, TPythonSequenceType)
public:
    using TPythonSequenceType::TPythonSequenceType;
    TPythonObjectClass GetObjectClass() const override { return TPythonObjectClass::Of<TPyDbTypes>(); }
    bool InitType(TObject* context) override;
};

// Sets the group's name (a kept copy, freed with the object).
void SetDbTypeName(PyObject* dbtype, const std::string& name);

class TPythonCustomSpecificType : public TPythonObjectType {
    TESSALY_CLASS(TPythonCustomSpecificType, TPythonObjectType)
public:
    using TPythonObjectType::TPythonObjectType;
    bool InitType(TObject* context) override;
    static Py_ssize_t GetBasicSize() { return sizeof(PyTypeObject); }
    static std::string GetTypeName() { return "specific"; }

protected:
    virtual void InitTypeSlots();
};

class TPythonSpecificType : public TPythonCustomSpecificType {
    TESSALY_CLASS(TPythonSpecificType, TPythonCustomSpecificType)
public:
    using TPythonCustomSpecificType::TPythonCustomSpecificType;

protected:
    void InitTypeSlots() override;
};

class TPythonSpecialNumberType : public TPythonObjectType {
    TESSALY_CLASS(TPythonSpecialNumberType, TPythonObjectType)
public:
    using TPythonObjectType::TPythonObjectType;
    bool InitType(TObject* context) override;
    virtual TPythonType GetNumberKind() const = 0;

protected:
    virtual void InitTypeSlots();
};

class TPythonNaNType : public TPythonSpecialNumberType {
    TESSALY_CLASS(TPythonNaNType, TPythonSpecialNumberType)
public:
    using TPythonSpecialNumberType::TPythonSpecialNumberType;
    TPythonType GetNumberKind() const override { return ptNaN; }

protected:
    void InitTypeSlots() override;
};

class TPythonInfinityType : public TPythonSpecialNumberType {
    TESSALY_CLASS(TPythonInfinityType, TPythonSpecialNumberType)
public:
    using TPythonSpecialNumberType::TPythonSpecialNumberType;
    TPythonType GetNumberKind() const override { return ptInfinity; }

protected:
    void InitTypeSlots() override;

private:
    PyNumberMethods FNumberMethods{};
};

class TPythonNegInfinityType : public TPythonSpecialNumberType {
    TESSALY_CLASS(TPythonNegInfinityType, TPythonSpecialNumberType)
public:
    using TPythonSpecialNumberType::TPythonSpecialNumberType;
    TPythonType GetNumberKind() const override { return ptNegInfinity; }

protected:
    void InitTypeSlots() override;
};

} // namespace tessaly
