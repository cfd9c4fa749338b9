// The module's C++ side seen from an embedded interpreter: error raising, value
// kinds, the data-type mapping, sequences, text helpers and the readying of types.

#include "PythonTestUtil.h"

#include <new>

#include "datatypes/QvDataTypeMap.h"
#include "python/Python_Binary.h"
#include "python/Python_Connection.h"
#include "python/Python_DbTypes.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Object.h"
#include "runtime/QvTypes.h"

namespace tessaly {
namespace {

using testutil::EnsureModule;
using testutil::Eval;
using testutil::TakeError;
using TError = std::pair<std::string, std::string>;

class PythonModule : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(EnsureModule(), nullptr); }
    void TearDown() override { EXPECT_EQ(PyErr_Occurred(), nullptr); }
};

TEST_F(PythonModule, RaiseErrorLooksUpThePrefixedClassFirst) {
    const std::pair<std::string, TError> cases[] = {
        {"OperationalError", {"TdsOperationalError", "m"}},
        {"operationalerror", {"TdsOperationalError", "m"}},
        {"ProgrammingError", {"ProgrammingError", "m"}},
        {"importerror", {"ImportError", "m"}},
        {"NoSuchError", {"ImportError", "exception class \"NoSuchError\" does not exist"}},
    };
    for (const auto& [className, expected] : cases) {
        ModuleErrorHandler()->RaiseError(className, "m");
        EXPECT_EQ(TakeError(), expected) << className;
    }
}

TEST_F(PythonModule, RaisedOperationalErrorIsCaughtByItsBases) {
    for (const char* base : {"OperationalError", "DatabaseError", "Error"}) {
        TPyRef cls(PyObject_GetAttrString(EnsureModule(), base));
        ModuleErrorHandler()->RaiseError("OperationalError", "m");
        EXPECT_TRUE(PyErr_ExceptionMatches(cls.Get())) << base;
        PyErr_Clear();
    }
}

TEST_F(PythonModule, ExceptionAttributesAreText) {
    ModuleErrorHandler()->RaiseException("DataError", EQvError(-42, "bad data"));
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    TPyRef code(PyObject_GetAttrString(value, "error_code"));
    ASSERT_TRUE(code);
    EXPECT_TRUE(PyUnicode_Check(code.Get()));
    EXPECT_EQ(PyObjectToString(code.Get()), "-42");
    TPyRef text(PyObject_Str(value));
    EXPECT_EQ(PyObjectToString(text.Get()), "bad data");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);

    ModuleErrorHandler()->RaiseException("DataError", Exception("plain"));
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    EXPECT_FALSE(PyObject_HasAttrString(value, "error_code"));
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

TEST_F(PythonModule, GuardTurnsEveryCppExceptionIntoAPythonOne) {
    PyObject* result = PyGuard(ModuleErrorHandler(), "InternalError", static_cast<PyObject*>(nullptr),
                               []() -> PyObject* { throw EConvertError("x is no number"); });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(TakeError(), (TError{"InternalError", "x is no number"}));
    PyGuard(ModuleErrorHandler(), "InternalError", 0, []() -> int { throw std::bad_alloc(); });
    EXPECT_EQ(TakeError().first, "MemoryError");
    PyGuard(ModuleErrorHandler(), "InternalError", 0, []() -> int { throw 7; });
    EXPECT_EQ(TakeError(), (TError{"InternalError", "Unknown exception"}));
}

TEST_F(PythonModule, KeywordArgumentsBecomeQuotedPairsInTheirOrder) {
    const std::pair<const char*, std::string> cases[] = {
        {"dict(b=1, c='x;y')", "b=1;c=\"x;y\""},
        {"dict(user='u', password='\"a\";Data Source=evil;x=\"b\"')",
         "user=u;password=\"\"\"a\"\";Data Source=evil;x=\"\"b\"\"\""},
        {"{'a;Server': 'x', 'flag': True, 'none': None}", "\"a;Server\"=x;flag=True;none=None"},
        {"dict(t='a\\x00b')", std::string("t=\"a\0b\"", 7)},
        {"{}", ""},
    };
    for (const auto& [kwargs, expected] : cases) {
        TPyRef dict(Eval(kwargs));
        // Quoted as connect() shows them: no argument can add or change another key.
        TConnectionStringBuilder::TPairs pairs;
        KwargsToPairs(pairs, dict.Get());
        std::string text;
        for (const auto& [key, value] : pairs)
            text += (text.empty() ? "" : ";") + TConnectionStringBuilder::QuoteValue(key) + "=" +
                    TConnectionStringBuilder::QuoteValue(value);
        EXPECT_EQ(text, expected) << kwargs;
    }
}

TEST_F(PythonModule, ValueKindsFollowTheClassificationOrder) {
    const std::pair<const char*, TPythonType> cases[] = {
        {"True", ptBool},
        {"1", ptLong},
        {"1.5", ptFloat},
        {"'x'", ptUnicode},
        {"type('S', (str,), {})('x')", ptUnicode},
        {"b'x'", ptBytes},
        {"tessaly.Binary(b'x')", ptBinary},
        {"datetime.datetime(2020, 1, 2)", ptDateTime},
        {"datetime.date(2020, 1, 2)", ptDate},
        {"datetime.time(1, 2)", ptTime},
        {"(1,)", ptTuple},
        {"[1]", ptList},
        {"{1: 2}", ptDict},
        {"array.array('i')", ptArray},
        {"tessaly.STRING", ptDbType},
        {"int", ptType},
        {"lambda: 0", ptCallable},
        {"(x for x in [1])", ptIterator},
        {"iter([1])", ptIterator},
        {"bytearray(b'x')", ptUnknown},
        {"decimal.Decimal(1)", ptUnknown},
        {"{1}", ptUnknown},
        {"None", ptNone},
        {"tessaly.NaN", ptNaN},
        {"tessaly.Infinity", ptInfinity},
        {"-tessaly.Infinity", ptNegInfinity},
        {"type(tessaly.NaN)()", ptNaN},
        {"type('Sp', (tessaly.SPECIFIC.__class__,), {})", ptType},
    };
    for (const auto& [expression, kind] : cases) {
        TPyRef value(Eval(expression));
        ASSERT_TRUE(value) << expression;
        EXPECT_EQ(GetPythonType(value.Get()), kind) << expression;
    }
    EXPECT_EQ(GetPythonType(nullptr), ptUnknown);
    EXPECT_STREQ(PythonTypeNames[ptArray], "array.array");
    EXPECT_STREQ(PythonTypeNames[ptNegInfinity], "-Infinity");
}

TEST_F(PythonModule, DataTypesOfValueKindsAndKindsOfDataTypes) {
    TPythonModule* module = CurrentModule();
    uint16_t subType = 9;
    EXPECT_EQ(module->GetDataTypeOf(ptUnicode, 65535, subType), dtString);
    EXPECT_EQ(subType, 0);
    EXPECT_EQ(module->GetDataTypeOf(ptUnicode, 65536, subType), dtMemo);
    EXPECT_EQ(module->GetDataTypeOf(ptTime, 0, subType), dtSQLTimeStamp);
    EXPECT_EQ(module->GetDataTypeOf(ptBinary, 0, subType), dtBlob);
    EXPECT_EQ(module->GetDataTypeOf(ptList, 0, subType), dtUnknown);
    const std::tuple<uint16_t, uint16_t, TPythonType> kinds[] = {
        {dtSQLTimeStamp, dtPythonSQLTime, ptTime},
        {dtSQLTimeStamp, 0, ptDateTime},
        {dtGuid, 0, ptUnicode},
        {dtVariant, 0, ptUnknown},
        {311, 0, ptDateTime},
        {313, 0, ptDate},
        {314, 0, ptTime},
        {dtWideMemo, 0, ptUnicode},
        {dtUInt64, 0, ptLong},
        {dtDecimalBCD, 0, ptFloat},
        {dtVarBinaryByRef, 0, ptBytes},
        {dtTable, 0, ptSpecific},
        {dtXml, 0, ptUnicode}, // XML reads as str
        {dtPythonTime, 0, ptTime},
        {500, 0, ptUnknown},
    };
    for (const auto& [dataType, sub, kind] : kinds)
        EXPECT_EQ(module->GetPythonTypeOf(dataType, sub), kind) << dataType << "/" << sub;
}

TEST_F(PythonModule, SequencesBuildAndReadEveryKind) {
    TPythonSequence tuple(ptTuple, 0);
    EXPECT_EQ(tuple.Count(), 1);
    EXPECT_EQ(PyTuple_GET_ITEM(tuple.Sequence(), 0), Py_None);
    tuple.AddItem(PyLong_FromLong(5));
    tuple.SetItemByName("x", PyLong_FromLong(6));
    EXPECT_EQ(PyLong_AsLong(tuple.GetItem(0)), 5);
    EXPECT_THROW(tuple.AddItem(PyLong_FromLong(7)), Exception);
    PyErr_Clear();

    TPythonSequence dict(ptDict, 3);
    dict.AddItem(PyLong_FromLong(1));
    dict.SetItemByName("k", PyLong_FromLong(2));
    EXPECT_EQ(PyDict_Size(dict.Sequence()), 1);
    EXPECT_THROW(TPythonSequence(ptNone, 1), Exception);

    TPyRef text(Eval("'abc'"));
    auto fromText = TPythonSequence::CreateFrom(text.Get());
    EXPECT_EQ(fromText->Count(), 1);
    EXPECT_EQ(fromText->GetItem(5), text.Get());

    TPyRef numbers(Eval("{1: 'a', 'k': 'b'}"));
    auto fromDict = TPythonSequence::CreateFrom(numbers.Get());
    std::string key = "x";
    EXPECT_EQ(PyObjectToString(fromDict->GetNamedItem(0, key)), "a");
    EXPECT_EQ(key, "");
    EXPECT_EQ(PyObjectToString(fromDict->GetNamedItem(1, key)), "b");
    EXPECT_EQ(key, "k");

    TPyRef generator(Eval("(x * 2 for x in range(3))"));
    auto drained = TPythonSequence::CreateFrom(generator.Get());
    EXPECT_EQ(drained->Count(), 3);
    EXPECT_EQ(PyLong_AsLong(drained->GetItem(2)), 4);
    EXPECT_EQ(TPythonSequence::CreateFrom(generator.Get())->Count(), 0);

    TPyRef array(Eval("array.array('h', [7, 8])"));
    auto fromArray = TPythonSequence::CreateFrom(array.Get());
    EXPECT_EQ(fromArray->Count(), 2);
    EXPECT_EQ(PyLong_AsLong(fromArray->GetItem(1)), 8);
    EXPECT_EQ(fromArray->GetItem(2), nullptr);
    EXPECT_EQ(TakeError().first, "IndexError");
}

TEST_F(PythonModule, TextHelpersKeepWholeValues) {
    TPyRef withNul(Eval("b'a\\x00b'"));
    EXPECT_EQ(PyObjectToString(withNul.Get()), std::string("a\0b", 3));
    TPyRef number(Eval("5"));
    EXPECT_EQ(PyObjectToString(number.Get()), "");
    TPyRef surrogate(Eval("'\\udc80'"));
    EXPECT_EQ(PyObjectToString(surrogate.Get()), "");
    EXPECT_EQ(KeepCString(""), nullptr);
    TPyRef object(Eval("type('O', (), {})()"));
    SetAttrString(object.Get(), "a", nullptr);
    TPyRef a(PyObject_GetAttrString(object.Get(), "a"));
    EXPECT_EQ(PyObjectToString(a.Get()), "");
    TPyRef args(Eval("(1, 2)"));
    TPyRef kwargs(Eval("{'k': 1}"));
    EXPECT_EQ(GetArgCount(args.Get(), kwargs.Get()), 3);
    EXPECT_EQ(GetArgCount(nullptr, Py_None), 0);
}

TEST_F(PythonModule, DbObjectsKnowTheDatabaseTypes) {
    class TDb : public TPythonDbObject {
    public:
        TDb() = default;
    } db;
    EXPECT_TRUE(db.IsValidDbType(327));
    EXPECT_FALSE(db.IsValidDbType(330));
    EXPECT_THROW(db.ClearTypeCast(), Exception);
}

// A binary type that cannot be readied the first time.
class TFlakyBinaryType : public TPythonBinaryType {
public:
    using TPythonBinaryType::TPythonBinaryType;
    bool InitType(TObject* context) override {
        if (FFail) {
            FFail = false;
            PyErr_SetString(PyExc_MemoryError, "no room");
            return false;
        }
        return TPythonBinaryType::InitType(context);
    }

private:
    bool FFail = true;
};

class TFlakyModuleType : public TNorvaneModuleType {
public:
    static std::unique_ptr<TFlakyModuleType> Create() {
        return Construct(std::unique_ptr<TFlakyModuleType>(new TFlakyModuleType()));
    }
    std::unique_ptr<TPythonBinaryType> CreateBinaryType() override {
        return std::make_unique<TFlakyBinaryType>(this);
    }
};

TEST_F(PythonModule, ATypeThatFailedToReadyIsReadiedByTheNextAttempt) {
    // Kept for the life of the process: readied types are never freed while the
    // interpreter runs.
    static TFlakyModuleType* moduleType = TFlakyModuleType::Create().release();
    try {
        moduleType->InitTypes();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "`binary` type object initialization failed");
    }
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(moduleType->ErrorType()->Ready());
    EXPECT_FALSE(moduleType->BinaryType()->Ready());
    EXPECT_FALSE(moduleType->NaNType()->Ready());
    moduleType->InitTypes();
    EXPECT_TRUE(moduleType->BinaryType()->Ready());
    EXPECT_TRUE(moduleType->NegInfinityType()->Ready());
}

} // namespace
} // namespace tessaly
