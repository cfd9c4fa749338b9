// The argument forms of addtypecast, the value conversions a cast asks for, and the
// split of a time text's fraction.

#include "PythonTestUtil.h"

#include <tuple>
#include <vector>

#include "datatypes/QvDataTypeMap.h"
#include "python/NorvaneModule.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Object.h"
#include "python/Python_TypeCast.h"

namespace tessaly {
namespace {

using testutil::EnsureModule;
using testutil::Eval;
using testutil::TakeError;
using TError = std::pair<std::string, std::string>;
using TCast = std::tuple<int, std::string, uint16_t, int32_t>; // code, column name, data type, length

// Records the rules it is given instead of adding them to a record set; a rule for
// code 329 (Xml) is refused as the data-access layer refuses an invalid mapping.
class TRecordingCasts : public TPythonDbObject {
public:
    static std::unique_ptr<TRecordingCasts> Create() {
        return Construct(std::unique_ptr<TRecordingCasts>(new TRecordingCasts()));
    }
    void AddTypeCast(uint16_t dbType, uint16_t dataType, int32_t fieldLength) override {
        if (dbType == 329)
            throw EQvError(-7, "Invalid mapping rule");
        Casts.emplace_back(dbType, "", dataType, fieldLength);
    }
    void AddTypeCastByName(const char* name, uint16_t dataType, int32_t fieldLength) override {
        Casts.emplace_back(0, name, dataType, fieldLength);
    }
    std::vector<TCast> Casts;
};

class PythonTypeCast : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(EnsureModule(), nullptr);
        Owner = TRecordingCasts::Create();
    }
    void TearDown() override { EXPECT_EQ(PyErr_Occurred(), nullptr); }

    // Runs addtypecast on the argument tuple `args`; the error raised, if any.
    TError Run(const char* args) {
        TPyRef tuple(Eval(args));
        EXPECT_TRUE(tuple && PyTuple_Check(tuple.Get())) << args;
        TPyRef result(ParseTypeCastArgs(Owner.get(), tuple.Get()));
        if (result) {
            EXPECT_EQ(result.Get(), Py_None);
            return {};
        }
        return TakeError();
    }

    std::unique_ptr<TRecordingCasts> Owner;
};

TEST_F(PythonTypeCast, EveryArgumentFormAddsItsRules) {
    // A time parameter may go as a timestamp; a cast to a time keeps a time of its own.
    const uint16_t moduleTime = CurrentModule()->GetTimeDataType();
    const uint16_t timeType = moduleTime == dtSQLTimeStamp ? dtPythonSQLTime : moduleTime;
    const std::pair<const char*, std::vector<TCast>> cases[] = {
        {"(304, str)", {{304, "", dtString, -1}}},
        {"(304, 20)", {{304, "", dtString, 20}}},
        {"((304, 305), str)", {{304, "", dtString, -1}, {305, "", dtString, -1}}},
        {"([304, 'price'], float)", {{304, "", dtDouble, -1}, {0, "price", dtDouble, -1}}},
        {"({304: str, 311: datetime.date},)", {{304, "", dtString, -1}, {311, "", dtDate, -1}}},
        {"({'when': datetime.time},)", {{0, "when", timeType, -1}}},
        {"('price', int)", {{0, "price", dtInt64, -1}}},
        {"(304, bytes)", {{304, "", dtFixedBinary, -1}}},
        {"(304, type(tessaly.Binary(b'')))", {{304, "", dtBlob, -1}}},
        {"(304, bool)", {{304, "", dtBoolean, -1}}},
        {"(311, datetime.datetime)", {{311, "", dtSQLTimeStamp, -1}}},
    };
    for (const auto& [args, expected] : cases) {
        Owner->Casts.clear();
        EXPECT_EQ(Run(args), TError()) << args;
        EXPECT_EQ(Owner->Casts, expected) << args;
    }
}

TEST_F(PythonTypeCast, AGroupCastsEachOfItsCodes) {
    EXPECT_EQ(Run("(tessaly.NUMBER, float)"), TError());
    TPyRef codes(Eval("list(tessaly.NUMBER.values)"));
    ASSERT_TRUE(codes);
    ASSERT_EQ(static_cast<size_t>(PyList_GET_SIZE(codes.Get())), Owner->Casts.size());
    for (size_t i = 0; i < Owner->Casts.size(); ++i) {
        EXPECT_EQ(std::get<0>(Owner->Casts[i]), PyLong_AsLong(PyList_GET_ITEM(codes.Get(), i)));
        EXPECT_EQ(std::get<2>(Owner->Casts[i]), dtDouble);
    }
}

TEST_F(PythonTypeCast, ArgumentErrorsNameTheirFault) {
    const std::pair<const char*, TError> cases[] = {
        {"()", {"ProgrammingError", "incorrect number of arguments"}},
        {"(304, str, 1)", {"ProgrammingError", "incorrect number of arguments"}},
        {"(304,)", {"ProgrammingError", "invalid python type"}},
        {"(304, None)", {"ProgrammingError", "invalid python type"}},
        {"(304, 'str')", {"ProgrammingError", "invalid python type"}},
        {"(304, [str])", {"ProgrammingError", "invalid python type"}},
        {"(304, list)", {"ProgrammingError", "invalid python type"}},
        {"(304, dict)", {"ProgrammingError", "invalid python type"}},
        {"(304, True)", {"ProgrammingError", "invalid python type"}},
        {"(304, 2**40)", {"ProgrammingError", "invalid python type"}},
        {"({304: 'x'},)", {"ProgrammingError", "invalid python type"}},
        {"(999, str)", {"ProgrammingError", "invalid database type"}},
        {"(-1, str)", {"ProgrammingError", "invalid database type"}},
        {"(2**70, str)", {"ProgrammingError", "invalid database type"}},
        {"(1.5, str)", {"ProgrammingError", "incorrect argument type"}},
        {"(None, str)", {"ProgrammingError", "incorrect argument type"}},
        {"((304, 1.5), str)", {"ProgrammingError", "incorrect argument type"}},
        {"(329, str)", {"TdsOperationalError", "Invalid mapping rule"}},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(Run(args), expected) << args;
}

TEST_F(PythonTypeCast, CastsBeforeAFailingItemStay) {
    EXPECT_EQ(Run("((304, 305, 999, 306), str)"), (TError{"ProgrammingError", "invalid database type"}));
    EXPECT_EQ(Owner->Casts, (std::vector<TCast>{{304, "", dtString, -1}, {305, "", dtString, -1}}));
    Owner->Casts.clear();
    EXPECT_EQ(Run("({304: str, 'c': None},)"), (TError{"ProgrammingError", "invalid python type"}));
    EXPECT_EQ(Owner->Casts, (std::vector<TCast>{{304, "", dtString, -1}}));
}

TEST_F(PythonTypeCast, SplitTimeFractionReadsMicroseconds) {
    const std::tuple<const char*, const char*, int32_t> cases[] = {
        {"10:20:30.5", "10:20:30", 500000},
        {"10:20:30", "10:20:30", 0},
        {"10:20:30.1234567", "10:20:30", 1234567},
        {"10:20:30.000001", "10:20:30", 1},
        {".5", ".5", 0},
        {"10:20:30.5 PM", "10:20:30.5 PM", 0},
        {"2020-01-02 10:20:30.25", "2020-01-02 10:20:30", 250000},
        {"1.5:30", "1.5:30", 0},
        {"", "", 0},
    };
    for (const auto& [text, rest, fraction] : cases) {
        std::string gotRest;
        int32_t gotFraction = -1;
        SplitTimeFraction(text, gotRest, gotFraction);
        EXPECT_EQ(gotRest, rest) << text;
        EXPECT_EQ(gotFraction, fraction) << text;
    }
}

TEST_F(PythonTypeCast, ApplyTypeCastConvertsBetweenKinds) {
    const std::tuple<const char*, TPythonType, const char*> cases[] = {
        {"'0x1F'", ptLong, "31"},
        {"' 42 '", ptLong, "42"},
        {"'2.5'", ptFloat, "2.5"},
        {"12", ptUnicode, "'12'"},
        {"'ab'", ptUnicode, "'ab'"},
        {"' 2020-01-02 '", ptDate, "datetime.date(2020, 1, 2)"},
        {"'10:20:30.5'", ptTime, "datetime.time(10, 20, 30, 500000)"},
        {"'2020-01-02 10:20:30.25'", ptDateTime, "datetime.datetime(2020, 1, 2, 10, 20, 30, 250000)"},
        {"b'ab'", ptBytes, "b'ab'"},
    };
    for (const auto& [value, to, expected] : cases) {
        TPyRef v(Eval(value));
        TPyRef got(ApplyTypeCast(v.Get(), GetPythonType(v.Get()), to));
        ASSERT_TRUE(got) << value;
        TPyRef want(Eval(expected));
        EXPECT_EQ(PyObject_RichCompareBool(got.Get(), want.Get(), Py_EQ), 1) << value;
    }
    TPyRef binary(ApplyTypeCast(TPyRef(Eval("b'ab'")).Get(), ptBytes, ptBinary));
    ASSERT_TRUE(binary);
    EXPECT_EQ(GetPythonType(binary.Get()), ptBinary);
}

TEST_F(PythonTypeCast, ApplyTypeCastGivesNothingItCannotMake) {
    // Nothing, without an exception.
    const std::pair<const char*, TPythonType> quiet[] = {
        {"12", ptFloat},
        {"1.5", ptLong},
        {"'no date'", ptDate},
        {"12", ptDate},
        {"'x'", ptTuple},
        // A time of day alone has no date to give (it read as 1899-12-30).
        {"'10:20:30'", ptDate},
        {"' 10:20 '", ptDateTime},
    };
    for (const auto& [value, to] : quiet) {
        TPyRef v(Eval(value));
        EXPECT_EQ(ApplyTypeCast(v.Get(), GetPythonType(v.Get()), to), nullptr) << value;
        EXPECT_EQ(PyErr_Occurred(), nullptr) << value;
    }
    // The interpreter's own refusals stay pending.
    const std::pair<const char*, TPythonType> refused[] = {
        {"'twelve'", ptLong},
        {"'1,5'", ptFloat},
        {"'10:20:30.1234567'", ptTime},
    };
    for (const auto& [value, to] : refused) {
        TPyRef v(Eval(value));
        EXPECT_EQ(ApplyTypeCast(v.Get(), GetPythonType(v.Get()), to), nullptr) << value;
        EXPECT_EQ(TakeError().first, "ValueError") << value;
    }
}

} // namespace
} // namespace tessaly
