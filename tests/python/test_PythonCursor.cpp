// The cursor inside an embedded interpreter, over a record set of preset rows and a
// stand-in connection: field values to Python objects, Python values to parameters,
// and the cursor's execute / fetch / state rules as a program sees them.

#include "PythonTestUtil.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>

#include "dataset/PresetRecordSet.h"
#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "mssql/MSDataTypeMap.h"
#include "mssql/SqlCommand.h"
#include "python/NorvaneModule.h"
#include "python/Python_Cursor.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Values.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlVarBcd.h"

namespace tessaly {
namespace {

using testutil::EnsureModule;
using testutil::Eval;
using testutil::TakeError;
using TError = std::pair<std::string, std::string>;

// Declared ahead of its definition because PyEquals compares reprs and the tests print them in
// their failure messages.
std::string Repr(PyObject* object);

// True when the Python object equals the value of the expression, with the same type
// and the same repr (so a Decimal's scale counts too).
bool PyEquals(PyObject* object, const std::string& expression) {
    // Eval hands over a new reference, which TPyRef releases on every return path. An expression
    // that fails to evaluate has already printed its error, and the comparison then counts as
    // unequal.
    TPyRef expected(Eval(expression));
    if (!expected || object == nullptr)
        return false;
    // Python equality crosses types: True == 1 and 1 == 1.0 both hold. Without this check a
    // boolean field that came back as the int 1 would pass for True.
    if (Py_TYPE(object) != Py_TYPE(expected.Get()))
        return false;
    // The comparison answers -1 when it raises, so only an exact 1 counts as equal.
    // Decimal('1.50') == Decimal('1.5') is true in Python; the reprs differ, which is what catches
    // a lost scale.
    return PyObject_RichCompareBool(object, expected.Get(), Py_EQ) == 1 &&
           Repr(object) == Repr(expected.Get());
}

// Also takes a null pointer, for which PyObject_Repr gives the text "<NULL>", so a failed
// conversion can still be printed in a test's message. "<error>" appears only when the repr itself
// raises.
std::string Repr(PyObject* object) {
    TPyRef text(PyObject_Repr(object));
    return text ? PyObjectToString(text.Get()) : "<error>";
}

// ---- a stand-in connection

// A command that knows queries from other statements, counts the rows of an array
// execution and answers the rows affected.
class TTestCommand : public testutil::TPresetCommand {
public:
    // The command type is set after the base call, so this choice has the last word. The match is
    // case-sensitive and at position 0: "SELECT 1" becomes a cursor command, while "select 1" or "
    // SELECT 1" would count as a plain statement.
    void SetSQL(const std::string& value) override {
        TPresetCommand::SetSQL(value);
        const bool query = value.rfind("SELECT", 0) == 0;
        SetCommandType(query ? ctCursor : ctStatement);
    }
    void Execute() override {
        TPresetCommand::Execute();
        Executions.push_back(1);
        Affected = 1;
    }
    // Records the whole batch as one entry holding its number of parameter sets and does not go
    // through Execute. Three sets therefore add a single 3 rather than three 1s, which lets a test
    // tell an array execution from a loop of single ones.
    void ExecuteBatch(int32_t iters, int32_t) override {
        Executions.push_back(iters);
        Affected = iters;
    }
    // Rows affected come from the last execution recorded here; the cursor tests see them as
    // `rowcount`. Any other property is left to the base command.
    bool GetProp(int32_t prop, Variant& value) override {
        if (prop == propRowsAffected) {
            value = Variant(Affected);
            return true;
        }
        return TPresetCommand::GetProp(prop, value);
    }
    // One entry per execution call, in call order and kept across statements: 1 for a single
    // execution, the number of sets for a batch.
    std::vector<int32_t> Executions;
    int32_t Affected = 0;
};

class TTestRecordSet : public testutil::TPresetRecordSet {
protected:
    // Replaces the base's command with TTestCommand, so that statements run through this record
    // set are counted. StatementsWithoutRows relies on it when it casts the command back to
    // TTestCommand.
    void CreateCommand() override { AdoptCommand(TQvCommand::Create<TTestCommand>()); }
};

class TTestConnection : public testutil::TPresetConnection {
public:
    // The connection's record sets are made by this factory, which is how TTestRecordSet, and
    // through it TTestCommand, get underneath a cursor without the cursor knowing of them.
    TQvRecordSetFactory GetRecordSetClass() override {
        return []() -> std::unique_ptr<TQvRecordSet> { return TData::Create<TTestRecordSet>(); };
    }
};

// Plays both roles of a connection object: the C++ side backing a Python object, and the host that
// cursors ask for their connection, their transaction and their requests. It keeps counts of those
// calls and holds one Python reference for each listed cursor.
class TTestHost : public TPythonDbObject, public TPythonCursorHost {
public:
    static std::unique_ptr<TTestHost> Create() {
        return Construct(std::unique_ptr<TTestHost>(new TTestHost()));
    }
    TQvConnection* CursorConnection() override { return Connection.get(); }
    // Adding a listed cursor or removing an unlisted one does nothing, so each entry matches
    // exactly one reference.
    void ListCursor(TPythonCursor* cursor, bool add) override {
        auto at = std::find(Cursors.begin(), Cursors.end(), cursor);
        if (add && at == Cursors.end()) {
            Cursors.push_back(cursor);
            Py_INCREF(cursor->GetPyObject());
        } else if (!add && at != Cursors.end()) {
            // The entry goes before the reference. Dropping the last reference can free the
            // cursor, and the list must not still point at it then.
            Cursors.erase(at);
            Py_DECREF(cursor->GetPyObject());
        }
    }
    // As the connection's: a transaction begun for a preparation is unused until an
    // execution runs in it.
    bool BeginStatementTransaction(bool execution) override {
        // Counted before the autocommit test, so Begun is the number of times the host was asked,
        // not the number of transactions started.
        ++Begun;
        if (Autocommit)
            return false;
        // True tells the caller that nothing has run in the transaction yet. A preparation only
        // reads the flag; an execution also clears it. For a first DELETE, the preparation starts
        // the transaction and gets true, its execution gets true as well, and the next DELETE gets
        // false both times.
        if (InTransaction)
            return execution ? std::exchange(Unused, false) : Unused;
        InTransaction = true;
        Unused = !execution;
        return true;
    }
    void EndStatementTransaction() override { ++Ended; }
    void ConfirmStatementTransaction() override {}
    void CheckStatementLevels(bool) override {}
    void CancelStatementTransaction() override {
        // Both flags are cleared, so the next statement begins a new transaction instead of
        // joining the cancelled one.
        ++Cancelled;
        InTransaction = false;
        Unused = false;
    }
    // Runs the work with the interpreter lock released, as a slow server call would be, so the
    // work must not touch Python objects.
    void Request(const std::function<void()>& work) override {
        std::exception_ptr error;
        ++Requests;
        // This macro opens a block that Py_END_ALLOW_THREADS closes and saves the thread state in
        // it. An exception leaving the block would skip the restore and return to Python code
        // without the lock, so it is caught and carried out in `error`.
        Py_BEGIN_ALLOW_THREADS;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        Py_END_ALLOW_THREADS;
        // What another thread does once this request has let go of the connection.
        if (AfterRequest)
            std::exchange(AfterRequest, nullptr)();
        // Rethrown only once the lock is held again, since whoever handles it may raise a Python
        // exception. AfterRequest has run by then, for failed work too, and was emptied first so
        // that it fires once even if it makes requests itself.
        if (error)
            std::rethrow_exception(error);
    }
    // A cursor whose call is running stays listed until that call ends.
    void CloseAll() {
        // Iterates over a copy because closing a cursor can call ListCursor to remove it, which
        // would invalidate the iterators of Cursors.
        for (TPythonCursor* cursor : std::vector<TPythonCursor*>(Cursors))
            cursor->Close();
    }
    // Optional hook that a test sets to make something happen between two requests of one
    // statement.
    std::function<void()> AfterRequest;

    // Owned here; CursorConnection lends out the bare pointer, so cursors must let go of it before
    // the host is deleted.
    std::unique_ptr<TTestConnection> Connection = std::make_unique<TTestConnection>();
    std::vector<TPythonCursor*> Cursors;
    int Requests = 0;
    // On by default, so BeginStatementTransaction starts nothing unless a test switches this off
    // first.
    bool Autocommit = true;
    bool InTransaction = false;
    // Meaningful only while InTransaction is true: the transaction was begun for a preparation and
    // no execution has claimed it yet.
    bool Unused = false;
    int Begun = 0;
    int Ended = 0;
    int Cancelled = 0;

protected:
    TTestHost() = default;
};

// The Python side of the stand-in connection: the backed layout, nothing more.
PyTypeObject* TestConnectionType() {
    // The type object is static because Python keeps pointers to a type for as long as the type is
    // in use. The lambda fills its slots once, before PyType_Ready completes the rest.
    static PyTypeObject type = [] {
        PyTypeObject t{};
        t.tp_name = "testconnection";
        t.tp_basicsize = sizeof(TPyBackedObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_new = PyType_GenericNew;
        // Cursors are closed while the host still exists, because closing calls back into
        // ListCursor and may need the connection. An object whose Backing was not yet set casts to
        // null and is simply freed.
        t.tp_dealloc = [](PyObject* self) {
            auto* host = dynamic_cast<TTestHost*>(BackingObjectOf(self));
            if (host != nullptr) {
                host->CloseAll();
                delete host;
            }
            Py_TYPE(self)->tp_free(self);
        };
        return t;
    }();
    // Also static, so PyType_Ready runs once however many tests ask for the type. A failure is
    // remembered and gives null from then on.
    static bool ready = PyType_Ready(&type) == 0;
    return ready ? &type : nullptr;
}

// Gives every test its own connection object and host. Python code reaches them through the names
// `conn` and `Cursor`, while the C++ side reads counters and sets switches through Host.
class PythonCursor : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(EnsureModule(), nullptr);
        // Registered before any cursor is made, because the scripts pass `conn`, an object of this
        // type, to `Cursor`.
        SetPythonConnectionTypeObject(TestConnectionType());
        FConnection.Reset(PyType_GenericAlloc(TestConnectionType(), 0));
        auto host = TTestHost::Create();
        Host = host.get();
        Host->SetPyObject(FConnection.Get());
        // Ownership moves from the unique_ptr to the Python object, whose dealloc deletes the
        // host. Host stays a borrowed pointer, valid only while that object lives.
        reinterpret_cast<TPyBackedObject*>(FConnection.Get())->Backing = host.release();
        // This is the builtins dictionary despite the variable's name. Run and Eval both use it as
        // `__builtins__`, so names placed here are visible in every script without being passed
        // in.
        PyObject* globals = PyEval_GetBuiltins();
        PyDict_SetItemString(globals, "conn", FConnection.Get());
        PyDict_SetItemString(globals, "Cursor", PythonCursorType()->TypeAsObject());
    }
    void TearDown() override {
        // The builtins hold their own references to the connection. Both names must go, or the
        // connection object and its host would outlive the test.
        PyObject* globals = PyEval_GetBuiltins();
        PyDict_DelItemString(globals, "conn");
        PyDict_DelItemString(globals, "Cursor");
        FConnection.Reset();
        // Checked last so that it also covers an exception left behind by destroying the
        // connection. Tests that expect an error must therefore take or clear it themselves.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    // Rows every query of the stand-in answers.
    void Rows(std::vector<testutil::TMemColumn> columns, std::vector<std::vector<Variant>> rows) {
        // Must be called before the query runs. The text of the query plays no part: "SELECT 1"
        // answers these same columns and rows.
        Host->Connection->Columns = std::move(columns);
        Host->Connection->Rows = std::move(rows);
    }
    // Runs Python statements with `conn` and `Cursor` at hand; the error, if any.
    TError Run(const std::string& code) {
        // A new dictionary for each call, so variables of one script are not seen by the next.
        // Cursors a script made and did not close survive it, because the host holds them.
        PyObject* globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* r = PyRun_String(("import tessaly, datetime, decimal\n" + code).c_str(), Py_file_input,
                                   globals, globals);
        Py_XDECREF(r);
        Py_DECREF(globals);
        // On failure the exception is still pending here, with a null result. TakeError clears it
        // and returns its class name and message; a script that ran through gives an empty pair,
        // which the tests compare with TError{}.
        return TakeError();
    }
    TPythonCursor* NewCursor() {
        TPyRef cursor(PyObject_CallOneArg(PythonCursorType()->TypeAsObject(), FConnection.Get()));
        EXPECT_TRUE(cursor);
        // The stand-in lists the cursor and holds it.
        return cursor ? static_cast<TPythonCursor*>(BackingObjectOf(cursor.Get())) : nullptr;
    }

    TTestHost* Host = nullptr;

private:
    TPyRef FConnection;
};

// ---- field values to Python objects

struct TFieldCase {
    // The data type and sub type together select the Python kind: the same timestamp bytes become
    // a datetime with sub type 0 and a time with dtPythonSQLTime.
    uint16_t DataType;
    uint16_t SubType;
    std::vector<uint8_t> Bytes;
    // Counted in the type's own units: UTF-16 units for wide text, bytes for narrow text and
    // binary. The fixed-size cases leave it 0.
    int32_t Length;
    // A Python expression, evaluated and compared by PyEquals, so type and scale are part of the
    // expectation.
    std::string Expected;
};

// Copies the value's memory as it stands, in the machine's own byte order, which is how
// FieldToPython is handed a field. Only for trivially copyable types.
template <class T> std::vector<uint8_t> BytesOf(const T& value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

TEST_F(PythonCursor, FieldValuesBecomeTheirPythonObjects) {
    TSQLTimeStamp stamp{2024, 2, 29, 23, 59, 59, 123456};
    // The hour carries the sign for the whole offset: -5 and 30 mean minus five and a half hours,
    // not minus four and a half. With hour 0 there is no sign to carry, so `nearZero` puts it on
    // the minutes.
    TSQLTimeStampOffset west{2024, 2, 29, 23, 59, 59, 5, -5, 30};
    TSQLTimeStampOffset east{2001, 1, 1, 0, 0, 0, 0, 14, 0};
    TSQLTimeStampOffset nearZero{2001, 1, 1, 0, 0, 0, 0, 0, -30};
    const std::u16string wide(u"a\0b\u00e9\U0001F600", 6);
    std::vector<uint8_t> wideBytes(wide.size() * 2);
    std::memcpy(wideBytes.data(), wide.data(), wideBytes.size());
    // Twenty digits before the point and six after are more than a double can hold, and the
    // trailing zeros show whether the scale survives.
    const TBcd bcd = StrToBcd("-12345678901234567890.123400");
    const TBcd small = StrToBcd("0.0010");
    const TBcd whole = StrToBcd("100");
    // Dates count days with 0001-01-01 as 1, so 738945 is 2024-02-29. Times count milliseconds:
    // the 15005 at the end is 15.005 seconds, 5000 microseconds in Python. A date-time combines
    // the two, day number times 86400000 plus the milliseconds of the day.
    const TFieldCase cases[] = {
        {7, 0, BytesOf(int8_t(-1)), 0, "-1"},
        {9, 0, BytesOf(int32_t(-1)), 0, "-1"},
        {13, 0, BytesOf(uint32_t(0xFFFFFFFF)), 0, "4294967295"},
        {14, 0, BytesOf(uint64_t(1) << 63), 0, "2**63"},
        {10, 0, BytesOf(int64_t(-(int64_t(1) << 62))), 0, "-(2**62)"},
        {dtDouble, 0, BytesOf(0.1), 0, "0.1"},
        {dtSingle, 0, BytesOf(0.5f), 0, "0.5"},
        {dtBoolean, 0, BytesOf(uint16_t(0xFFFF)), 0, "True"},
        {dtBoolean, 0, BytesOf(uint16_t(0)), 0, "False"},
        // Exact numbers keep every digit and their scale.
        {dtDecimalBCD, 0, BytesOf(bcd), 0, "decimal.Decimal('-12345678901234567890.123400')"},
        {dtDecimalBCD, 0, BytesOf(small), 0, "decimal.Decimal('0.0010')"},
        {dtDecimalBCD, 0, BytesOf(whole), 0, "decimal.Decimal('100')"},
        // The SQL Server record set keeps MONEY as a double: four places come back exact.
        {dtCurrency, 0, BytesOf(1.5), 0, "decimal.Decimal('1.5000')"},
        {dtCurrency, 0, BytesOf(-92233720368.5477), 0, "decimal.Decimal('-92233720368.5477')"},
        {dtDecimalCurrency, 0, BytesOf(int64_t(-922337203685477580)), 0,
         "decimal.Decimal('-92233720368547.7580')"},
        {dtSQLTimeStamp, 0, BytesOf(stamp), 0, "datetime.datetime(2024, 2, 29, 23, 59, 59, 123456)"},
        {dtSQLTimeStamp, dtPythonSQLTime, BytesOf(stamp), 0, "datetime.time(23, 59, 59, 123456)"},
        {dtSQLTimeStampOffset, 0, BytesOf(west), 0,
         "datetime.datetime(2024, 2, 29, 23, 59, 59, 5, "
         "tzinfo=datetime.timezone(-datetime.timedelta(hours=5, minutes=30)))"},
        {dtSQLTimeStampOffset, 0, BytesOf(east), 0,
         "datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=14)))"},
        {dtSQLTimeStampOffset, 0, BytesOf(nearZero), 0,
         "datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(minutes=-30)))"},
        {dtDate, 0, BytesOf(int32_t(738945)), 0, "datetime.date(2024, 2, 29)"},
        {dtTime, 0, BytesOf(int32_t(13 * 3600000 + 14 * 60000 + 15005)), 0,
         "datetime.time(13, 14, 15, 5000)"},
        {dtDateTime, 0, BytesOf(double(738945) * 86400000 + 86399999), 0,
         "datetime.datetime(2024, 2, 29, 23, 59, 59, 999000)"},
        // UTF-16 text is taken whole: a zero unit is a character like any other.
        {dtWideString, 0, wideBytes, int32_t(wide.size()), "'a\\x00b\\u00e9\\U0001F600'"},
        {dtString, 0, {'x', 0, 'y'}, 3, "'x\\x00y'"},
        {dtVarBinary, 0, {0, 1, 2}, 3, "b'\\x00\\x01\\x02'"},
        {dtGuid, 0, {'{', 'A', '}'}, 3, "'{A}'"},
    };
    TPythonModule* module = CurrentModule();
    // No connection is attached: the value conversions work on a bare cursor, so these tests need
    // no statement.
    auto cursor = TNorvaneCursor::Create();
    for (const TFieldCase& c : cases) {
        const TPythonType kind = module->GetPythonTypeOf(c.DataType, c.SubType);
        TPyRef value(cursor->FieldToPython(c.Bytes.data(), kind, c.DataType, c.SubType, c.Length));
        EXPECT_TRUE(PyEquals(value.Get(), c.Expected))
            << c.DataType << ": " << Repr(value.Get()) << " vs " << c.Expected;
        // A failed conversion leaves its exception pending. It is cleared so that it does not
        // disturb the next case or fail TearDown as well.
        PyErr_Clear();
    }
}

TEST_F(PythonCursor, InvalidUTF8TextRaisesTheDecodingError) {
    auto cursor = TNorvaneCursor::Create();
    // The byte 0xFF cannot occur in UTF-8. The array has no terminator, so the length 2 passed
    // below is what bounds the read.
    const char bad[] = {'\xff', 'a'};
    TPyRef value(cursor->FieldToPython(bad, ptUnicode, dtString, 0, 2));
    EXPECT_FALSE(value);
    EXPECT_EQ(TakeError().first, "UnicodeDecodeError");
}

TEST_F(PythonCursor, OutputValuesAreReadInTheirOwnForm) {
    auto cursor = TNorvaneCursor::Create();
    Variant offset;
    CreateSQLTimeStampOffsetVariant(offset, TSQLTimeStampOffset{2020, 5, 6, 7, 8, 9, 10, -5, 30});
    // Currency variants are scaled by 10000, so 15000 is 1.5, and here it comes back without
    // padding, unlike the four places of a currency field. Variant dates count from 1899-12-30,
    // which puts 2.5 at noon on 1900-01-01. Null gives None whatever the declared type.
    const std::pair<Variant, std::pair<uint16_t, std::string>> cases[] = {
        {Variant(int32_t(42)), {9, "42"}},
        {Variant::FromCurrency(15000), {dtCurrency, "decimal.Decimal('1.5')"}},
        {VarFMTBcdCreate(StrToBcd("1.50")), {dtDecimalBCD, "decimal.Decimal('1.50')"}},
        {Variant(std::u16string(u"ab")), {dtWideString, "'ab'"}},
        {Variant(std::string("ab")), {dtString, "'ab'"}},
        {Variant::FromBytes(std::vector<uint8_t>{1, 2}), {dtVarBinary, "b'\\x01\\x02'"}},
        {offset,
         {dtSQLTimeStampOffset, "datetime.datetime(2020, 5, 6, 7, 8, 9, 10, "
                                "tzinfo=datetime.timezone(-datetime.timedelta(hours=5, minutes=30)))"}},
        {Variant::FromDate(2.5), {dtDateTime, "datetime.datetime(1900, 1, 1, 12, 0)"}},
        {Variant::Null(), {9, "None"}},
    };
    for (const auto& [value, expected] : cases) {
        // A declared size longer than the value is never read past.
        TPyRef object(cursor->VariantToPython(value, expected.first, 8000));
        EXPECT_TRUE(PyEquals(object.Get(), expected.second))
            << Repr(object.Get()) << " vs " << expected.second;
    }
}

// ---- Python values to parameters

struct TParamCase {
    std::string Python;
    // The type ValueDataType should pick. It is checked even for values whose conversion is then
    // refused, such as 10**38.
    uint16_t DataType;
    std::string Check; // the bound value's text, or the error message
};

TEST_F(PythonCursor, ValuesBindAsTheTypesThatKeepThem) {
    // The cases sit on the limits. -2**63 still fits 64 bits, while 2**64 moves to decimal.
    // Decimals stop at 38 digits: 10**38 - 1 has 38 and binds, 10**38 has 39 and is refused, as
    // are 39 decimal places. A positive exponent is written out, so 1E+3 binds as 1000.
    const TParamCase cases[] = {
        {"7", 10, "7"},
        {"-2**63", 10, "-9223372036854775808"},
        {"2**64", dtDecimalBCD, "18446744073709551616"},
        {"-(10**38 - 1)", dtDecimalBCD, "-99999999999999999999999999999999999999"},
        {"10**38", dtDecimalBCD, "invalid parameter value"},
        {"True", dtBoolean, "True"},
        {"2.5", dtDouble, "2.5"},
        {"decimal.Decimal('1.50')", dtDecimalBCD, "1.50"},
        {"decimal.Decimal('-0.000001')", dtDecimalBCD, "-0.000001"},
        {"decimal.Decimal('1E+3')", dtDecimalBCD, "1000"},
        {"decimal.Decimal('1E+38')", dtDecimalBCD, "invalid parameter value"},
        {"decimal.Decimal('NaN')", dtDecimalBCD, "invalid parameter value"},
        {"decimal.Decimal('0.' + '1' * 39)", dtDecimalBCD, "invalid parameter value"},
        {"'\\u00e9\\x00\\U0001F600'", dtWideString, "utf16:4"},
        {"b'\\x00' * 70000", dtVarBinary, "bytes:70000"},
        {"bytearray(b'ab')", dtVarBinary, "bytes:2"},
        {"datetime.datetime(2020, 1, 2, 3, 4, 5, 6)", dtSQLTimeStamp, "2020-01-02 03:04:05.000006"},
        {"datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(-datetime.timedelta(hours=5, "
         "minutes=30)))",
         dtSQLTimeStampOffset, "2020-01-02 03:04:05 -5:30"},
        {"datetime.date(2020, 1, 2)", dtDate, "2020-01-02 00:00:00.000000"},
        {"datetime.time(13, 14, 15)", dtSQLTimeStamp, "0001-01-01 13:14:15.000000"},
        {"[1]", 0, "unsupported value type"},
        {"tessaly.NaN", 0, "unsupported value type"},
    };
    auto cursor = TNorvaneCursor::Create();
    for (const TParamCase& c : cases) {
        TPyRef value(Eval(c.Python));
        ASSERT_TRUE(value) << c.Python;
        std::string text;
        // Both the choice of type and the conversion can throw. The message then becomes the text,
        // so accepted and refused values are compared with Check in the same way.
        try {
            const uint16_t dataType = TPythonCursor::ValueDataType(value.Get(), 0);
            EXPECT_EQ(dataType, c.DataType) << c.Python;
            const Variant v = cursor->PythonToParamValue(value.Get(), dataType);
            // Each type is turned to text in a form that shows what could be lost: scale for
            // decimals, number of units for text, size for binary, and offset or microseconds for
            // times. The remaining types use the variant's own text.
            if (dataType == dtDecimalBCD)
                text = BcdToStrPlaces(VariantToBcd(v));
            else if (dataType == dtWideString)
                text = "utf16:" + std::to_string(v.WidePtr()->size());
            else if (dataType == dtVarBinary)
                text = "bytes:" + std::to_string(VarArrayToBytes(v).size());
            else if (dataType == dtSQLTimeStampOffset) {
                const TSQLTimeStampOffset s = VariantToSQLTimeStampOffset(v);
                text = Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d %d:%d", int(s.Year), int(s.Month), int(s.Day),
                              int(s.Hour), int(s.Minute), int(s.Second), int(s.TimeZoneHour),
                              int(s.TimeZoneMinute));
            } else if (dataType == dtSQLTimeStamp || dataType == dtDate) {
                const TSQLTimeStamp s = VariantToSQLTimeStamp(v);
                text = Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.6d", int(s.Year), int(s.Month), int(s.Day),
                              int(s.Hour), int(s.Minute), int(s.Second), int(s.Fractions));
            } else if (dataType == dtBoolean)
                text = v.AsBoolean() ? "True" : "False";
            else
                text = v.AsString();
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.Check) << c.Python;
        PyErr_Clear();
    }
}

TEST_F(PythonCursor, TextIsBoundWhole) {
    auto cursor = TNorvaneCursor::Create();
    TPyRef value(Eval("'a\\x00\\u00e9\\U0001F600z'"));
    const Variant v = cursor->PythonToParamValue(value.Get(), dtWideString);
    // Compared as a counted string of six units, so a text cut at the embedded zero or a split
    // surrogate pair would show.
    EXPECT_EQ(*v.WidePtr(), std::u16string(u"a\0\u00e9\U0001F600z", 6));
}

// The parameters of one statement, bound from a Python argument.
struct TBound {
    TParamDescs Params;
    TPythonParamInfoRec Info;
};

// Binds the way a statement does: BindParams matches the argument to the parameters, then
// SetParamValues fills them. A `row` of -1 fills all sets as an array; otherwise it is the
// zero-based set to take. `error` is written only on failure, so a caller reusing the string must
// clear it.
std::unique_ptr<TBound> Bind(TPythonCursor& cursor, std::vector<std::string> names, const std::string& values,
                             bool many, int32_t row, std::string& error) {
    auto bound = std::make_unique<TBound>();
    for (const std::string& name : names) {
        auto* p = new TParamDesc();
        p->SetName(name);
        bound->Params.Add(p);
    }
    TPyRef argument(Eval(values));
    try {
        // A throw here skips SetParamValues, and the parameters are still returned, only partly
        // bound. Tests look at `error` before relying on them.
        cursor.BindParams(bound->Info, bound->Params, argument.Get(), many);
        cursor.SetParamValues(bound->Params, bound->Info.Count, bound->Info.Params, row);
    } catch (const std::exception& e) {
        error = e.what();
    }
    return bound;
}

TEST_F(PythonCursor, ParametersMatchByPositionOrName) {
    auto cursor = TNorvaneCursor::Create();
    // Names match without regard to case. A lone value, None included, counts as a set of one,
    // which is why None against a statement without parameters is reported as giving 1 where 0 are
    // taken.
    const std::tuple<std::vector<std::string>, std::string, std::string> cases[] = {
        {{"a", "b"}, "(1, 'x')", ""},
        {{"a", "b", "c"},
         "(1, 'x')",
         "incorrect number of parameter values: the statement takes 3, parameter set 1 gives 2"},
        {{"id"}, "{'ID': 5}", ""},
        {{"id"}, "{'nope': 5}", "parameter `nope` not found"},
        {{"a"}, "5", ""},
        {{"a"}, "decimal.Decimal('2.5')", ""},
        {{"a"}, "None", ""},
        {{},
         "None",
         "incorrect number of parameter values: the statement takes 0, parameter set 1 gives 1 (its markers "
         "are ? "
         "and :name; %s and %(name)s are no markers here)"},
    };
    for (const auto& [names, values, expected] : cases) {
        std::string error;
        auto bound = Bind(*cursor, names, values, false, 0, error);
        EXPECT_EQ(error, expected) << values;
    }
    std::string error;
    auto bound = Bind(*cursor, {"id"}, "{'ID': 5}", false, 0, error);
    EXPECT_EQ(bound->Params.GetItem(0)->GetDataType(), 10);
    EXPECT_EQ(bound->Params.GetItem(0)->GetValue().AsInt64(), 5);
}

TEST_F(PythonCursor, ArrayBindingTakesTheFirstValueThatIsNotNone) {
    auto cursor = TNorvaneCursor::Create();
    std::string error;
    // The leading None says nothing about the type, so the column takes it from the 1 in the
    // second set and all three sets are bound in one array.
    auto bound = Bind(*cursor, {"a"}, "[(None,), (1,), (3,)]", true, -1, error);
    ASSERT_EQ(error, "");
    TParamDesc* p = bound->Params.GetItem(0);
    EXPECT_EQ(p->GetDataType(), 10);
    EXPECT_EQ(p->GetArraySize(), 3);
    // The None may be held as an empty or a null variant; the test accepts either.
    EXPECT_TRUE(p->GetItemValue(0).IsEmpty() || p->GetItemValue(0).IsNull());
    EXPECT_EQ(p->GetItemValue(2).AsInt64(), 3);
    // A column of ints with one past 64 bits goes as DECIMAL as a whole.
    bound = Bind(*cursor, {"a"}, "[(1,), (2**70,)]", true, -1, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(bound->Params.GetItem(0)->GetDataType(), dtDecimalBCD);
    // An int column cannot take text, so binding it as one array fails. The message counts
    // parameters and sets from 1, hence set 2.
    bound = Bind(*cursor, {"a"}, "[(1,), ('x',)]", true, -1, error);
    EXPECT_EQ(error, "invalid parameter value 'x' for parameter 1 of parameter set 2");
    error.clear();
    // Set by set, each execution takes its own value's type.
    bound = Bind(*cursor, {"a"}, "[(1,), ('x',)]", true, 1, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(bound->Params.GetItem(0)->GetDataType(), dtWideString);
}

TEST_F(PythonCursor, InputSizesAreCheckedAgainstTheParameters) {
    auto cursor = TNorvaneCursor::Create();
    TPyRef sizes(Eval("(int, str)"));
    // The sizes are only stored here. Their number and kind are judged when parameters are bound,
    // which is why the errors below come out of Bind.
    cursor->SetInputSizes(sizes.Get());
    std::string error;
    Bind(*cursor, {"a"}, "(1,)", false, 0, error);
    EXPECT_EQ(error, "incorrect number of inputsizes, expected 1");
    // A type object is a size (one that leaves the type to the value); a float is none.
    TPyRef typed(Eval("(tessaly.STRING,)"));
    cursor->SetInputSizes(typed.Get());
    error.clear();
    Bind(*cursor, {"a"}, "(1,)", false, 0, error);
    EXPECT_EQ(error, "");
    TPyRef bad(Eval("(1.5,)"));
    cursor->SetInputSizes(bad.Get());
    error.clear();
    Bind(*cursor, {"a"}, "(1,)", false, 0, error);
    EXPECT_EQ(error, "invalid inputsize, must be an `int` or Type Object");
}

// ---- the cursor as a program sees it

TEST_F(PythonCursor, QueryRowsDescriptionAndStates) {
    // After the type come the size for text, and precision and scale for decimals. The script
    // expects to find 20, 18 and 4 again in the description.
    Rows({{"id", 9}, {"name", dtWideString, 20}, {"amount", dtDecimalBCD, 18, 4}},
         {{Variant(int32_t(1)), Variant(std::u16string(u"\u00e9t\u00e9")),
           VarFMTBcdCreate(StrToBcd("1.5000"))},
          {Variant(int32_t(2)), Variant::Null(), Variant::Null()},
          {Variant(int32_t(3)), Variant(std::u16string(u"c")), VarFMTBcdCreate(StrToBcd("-0.0001"))}});
    // One cursor is walked from NEW to CLOSED, and each step depends on the position left by the
    // one before. After one fetchone, fetchmany() takes a single row because arraysize is 1,
    // leaving rownumber at 2 of 3. Valid scroll targets are rows 0 to 2, so 3 and -1 raise
    // IndexError. Each `raise AssertionError` inside a try makes a missing exception fail the
    // script.
    const TError error = Run(R"(
c = Cursor(conn)
assert repr(c).endswith('cursor state: NEW>'), repr(c)
assert c.description is None and c.rowcount == -1 and c.rownumber is None and c.arraysize == 1
assert c.lastrowid is None and c.connection is conn
r = c.execute('SELECT id, name, amount FROM t')
assert r is c and repr(c).endswith('EXECUTED>')
assert [d[0] for d in c.description] == ['id', 'name', 'amount']
name, type_code, display_size, internal_size, precision, scale, null_ok = c.description[2]
assert (precision, scale, display_size) == (18, 4, None), c.description[2]
assert c.description[1][2] == 20 and c.description[1][4] is None
assert c.description[0][-1] is True
try:
    c.description[0][7]
    raise AssertionError('index 7')
except IndexError as e:
    assert str(e) == 'index out of range'
assert c.rowcount == 3 and c.rownumber == 0
assert c.fetchone() == (1, '\u00e9t\u00e9', decimal.Decimal('1.5000'))
assert c.fetchmany() == [(2, None, None)]
assert c.rownumber == 2
assert c.fetchall() == [(3, 'c', decimal.Decimal('-0.0001'))]
assert repr(c).endswith('FETCHED>')
assert c.fetchone() is None and c.fetchall() == [] and c.fetchmany(5) == []
c.scroll(0, 'ABSOLUTE')
assert [r[0] for r in c] == [1, 2, 3]
assert list(c) == []
try:
    c.next()
    raise AssertionError('StopIteration')
except StopIteration as e:
    assert e.value is c
c.scroll(2, mode='absolute')
assert c.fetchone()[0] == 3
for value, mode, kind in ((3, 'absolute', IndexError), (-1, 'relative', IndexError), (0, 'sideways', tessaly.ProgrammingError)):
    try:
        c.scroll(0, 'absolute')
        c.scroll(value, mode)
        raise AssertionError((value, mode))
    except kind:
        pass
c.rowtype = ' dict '
c.execute('SELECT id, name, amount FROM t')
assert c.fetchone() == {'id': 1, 'name': '\u00e9t\u00e9', 'amount': decimal.Decimal('1.5000')}
c.rowtype = list
assert c.fetchone() == [2, None, None]
for bad in ('object', 'set', 1, 'Tuple'):
    try:
        c.rowtype = bad
        if bad != 'Tuple':
            raise AssertionError(bad)
    except tessaly.ProgrammingError as e:
        assert str(e) == 'invalid row type'
c.arraysize = 0
assert len(c.fetchmany()) == 1 and c.arraysize == 1
c.close()
assert repr(c).endswith('CLOSED>') and c.rowcount == -1 and c.rownumber is None and c.connection is None
for call in (c.close, c.fetchone, lambda: c.execute('SELECT 1'), c.cleartypecast, lambda: c.addtypecast(304, str), c.next):
    try:
        call()
        raise AssertionError(call)
    except tessaly.InterfaceError as e:
        assert str(e) == 'the cursor already closed'
)");
    EXPECT_EQ(error, TError{}) << error.second;
}

TEST_F(PythonCursor, StatementsWithoutRows) {
    Rows({{"id", 9}}, {{Variant(int32_t(1))}});
    // Bytes are refused as query text by execute but taken by executemany. Values may be given to
    // execute as one argument or spread over several. An empty sequence of sets is valid and
    // affects 0 rows.
    const TError error = Run(R"(
c = Cursor(conn)
for text, message in ((None, 'no query specified'), (b'SELECT 1', 'invalid query specified'), (' \r\n', 'invalid query specified')):
    try:
        c.execute() if text is None else c.execute(text)
        raise AssertionError(text)
    except tessaly.ProgrammingError as e:
        assert str(e) == message, str(e)
try:
    c.executemany('  ', [])
    raise AssertionError('empty')
except tessaly.ProgrammingError as e:
    assert str(e) == 'cannot execute a cursor with an empty query'
c.execute('UPDATE t SET a = 1')
assert c.rowcount == 1 and c.description is None
try:
    c.fetchone()
    raise AssertionError('rows')
except tessaly.ProgrammingError as e:
    assert str(e) == 'the cursor does not return rows'
c.executemany(b'INSERT INTO t VALUES (?, ?)', [(1, 'a'), (2, 'b'), (3, None)])
assert c.rowcount == 3
c.executemany('INSERT INTO t VALUES (?, ?)', [])
assert c.rowcount == 0
c.execute('INSERT INTO t VALUES (?, ?)', 5, 'x')
assert c.rowcount == 1
try:
    c.execute('INSERT INTO t VALUES (?, ?)')
    raise AssertionError('no values')
except tessaly.ProgrammingError as e:
    assert isinstance(e, tessaly.OperationalError)
    assert str(e).startswith('incorrect number of parameter values: the statement takes 2'), str(e)
n = Cursor(conn, 'named')
n.execute('SELECT 1')
try:
    n.execute('SELECT 1')
    raise AssertionError('named')
except tessaly.ProgrammingError as e:
    assert str(e) == 'named cursor can not be executed more than once'
)");
    EXPECT_EQ(error, TError{}) << error.second;
    // The host lists cursors in the order they were made, so the front one is `c`, still listed
    // because the script does not close it. `n` has a command of its own, and its query is not
    // counted here.
    auto* command = dynamic_cast<TTestCommand*>(Host->Cursors.front()->RecordSet()->GetCommand());
    ASSERT_NE(command, nullptr);
    // The update, one array execution of three sets, nothing for the empty sequence,
    // then the single insert.
    EXPECT_EQ(command->Executions, (std::vector<int32_t>{1, 3, 1}));
}

TEST_F(PythonCursor, EveryStatementAsksForTheStatementTransaction) {
    // Must be set before the script runs; with autocommit on, the host would be asked but would
    // start no transaction.
    Host->Autocommit = false;
    const TError error = Run(R"(
c = Cursor(conn)
c.execute('DELETE FROM t')
c.execute('DELETE FROM t')
c.execute('SELECT 1')
)");
    EXPECT_EQ(error, TError{});
    // Asked for both deletes (the same text again too) and for the query, before the
    // preparation and again with the execution (Python code run between the two may
    // have ended the transaction).
    EXPECT_EQ(Host->Begun, 6);
    EXPECT_EQ(Host->Ended, 1);
    // Makes the host forget the first script's transaction, in which statements have already run.
    // The next preparation then begins a new, unused one.
    Host->InTransaction = false;
    EXPECT_EQ(Run("c = Cursor(conn)\nc.execute('DELETE FROM t WHERE a = ?', [1, 2])").first,
              "TdsProgrammingError");
    // Two values for one marker fail before anything executes. The transaction begun for the
    // preparation is still unused, so it is cancelled rather than left open.
    EXPECT_EQ(Host->Cancelled, 1);
}

TEST_F(PythonCursor, ACloseDuringACallLeavesTheTeardownToThatCall) {
    Rows({{"id", 9}}, {{Variant(int32_t(1))}});
    // The connection closes its cursors between two requests of a statement, as a
    // close by another thread would: the statement's record set stays until the call
    // ends, which reports the close and then tears the cursor down.
    Host->AfterRequest = [this] { Host->CloseAll(); };
    const TError error = Run(R"(
c = Cursor(conn)
try:
    c.execute('UPDATE t SET a = 1')
    raise AssertionError('closed')
except tessaly.InterfaceError as e:
    assert str(e) == 'the cursor already closed', str(e)
assert c.connection is None
try:
    c.fetchone()
    raise AssertionError('fetch')
except tessaly.InterfaceError:
    pass
)");
    EXPECT_EQ(error, TError{}) << error.second;
    // Empty only after the running call has ended and torn the cursor down, which also gives back
    // the host's reference.
    EXPECT_TRUE(Host->Cursors.empty());
}

TEST_F(PythonCursor, ClosingTheConnectionClosesItsCursorsAndClearsTheirLink) {
    const TError error = Run(R"(
c = Cursor(conn)
d = Cursor(conn)
del d
)");
    // `del d` removes only the script's name for the cursor; the host's reference keeps the object
    // alive, so both are still listed.
    EXPECT_EQ(error, TError{});
    // The stand-in holds every cursor until it is closed.
    EXPECT_EQ(Host->Cursors.size(), 2u);
    TPyRef c(PyObject_GetAttrString(PyImport_AddModule("builtins"), "conn"));
    std::vector<PyObject*> objects;
    // Takes an extra reference to each cursor object, because CloseAll drops the host's and the
    // object could be gone before its `connection` is read below.
    for (TPythonCursor* cursor : Host->Cursors)
        objects.push_back(PyNewRef(cursor->GetPyObject()));
    Host->CloseAll();
    for (PyObject* object : objects) {
        TPyRef connection(PyObject_GetAttrString(object, "connection"));
        EXPECT_EQ(connection.Get(), Py_None);
        Py_DECREF(object);
    }
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// ---- the module's time converters

struct TPyTime {
    // Used only to hold the parts for comparison. The converter's own form is ten packed bytes,
    // three 16-bit numbers and then the fraction at offset 6; this struct is padded, with the
    // fraction at 8, so it is not copied over as a whole.
    uint16_t Hour, Minute, Second;
    uint32_t Fraction;
};

// The source is passed with its length in bytes, so the converter can tell where the text ends
// without a terminator.
TConvertStatus ConvertText(TConvertProcedure proc, const std::string& text, void* dest) {
    TConvertInfo info;
    info.Source = text.data();
    info.SourceLen = int32_t(text.size());
    info.Dest = dest;
    return proc(info);
}

TEST(PythonTimeConverters, TextToTimes) {
    uint8_t raw[10] = {};
    ASSERT_EQ(ConvertText(TPythonDataConverters::StrToPythonTime, " 13:14:15 ", raw), csSuccess);
    TPyTime t;
    std::memcpy(&t.Hour, raw, 2);
    std::memcpy(&t.Minute, raw + 2, 2);
    std::memcpy(&t.Second, raw + 4, 2);
    EXPECT_EQ(std::make_tuple(t.Hour, t.Minute, t.Second), std::make_tuple(13, 14, 15));
    TSQLTimeStamp stamp{};
    // Text without a date still fills a whole timestamp: the year checked below is the current
    // local one. When the text has a date, as in the later case, that date is kept.
    ASSERT_EQ(ConvertText(TPythonDataConverters::StrToSQLTime, "13:14:15", &stamp), csSuccess);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(stamp.Year, local.tm_year + 1900);
    EXPECT_EQ(stamp.Hour, 13);
    ASSERT_EQ(ConvertText(TPythonDataConverters::StrToSQLTime, "2020-01-02 13:14:15", &stamp), csSuccess);
    EXPECT_EQ(std::make_tuple(stamp.Year, stamp.Month, stamp.Day, stamp.Second),
              std::make_tuple(2020, 1, 2, 15));
    EXPECT_EQ(ConvertText(TPythonDataConverters::StrToSQLTime, "not a time", &stamp), csInvalidDateTimeValue);
}

TEST(PythonTimeConverters, TimesToText) {
    const auto toText = [](TConvertProcedure proc, const void* source, int32_t scale, int32_t room,
                           std::string& text) {
        // Zero-filled so that the text reads as empty if a converter fails without writing. The
        // room passed in must stay below 64, so that a terminating zero is left.
        char dest[64] = {};
        TConvertInfo info;
        info.Source = source;
        info.SourceScale = scale;
        info.Dest = dest;
        info.DestLen = room;
        const TConvertStatus status = proc(info);
        text = dest;
        return status;
    };
    // Hour, minute and second as 16-bit numbers, low byte first. The fraction is in microseconds:
    // 5000 gives ".005" at scale 3, and at scale 0 it is dropped along with the point.
    uint8_t time[10] = {13, 0, 14, 0, 15, 0};
    const uint32_t fraction = 5000;
    std::memcpy(time + 6, &fraction, 4);
    std::string text;
    EXPECT_EQ(toText(TPythonDataConverters::PythonTimeToStr, time, 3, 60, text), csSuccess);
    EXPECT_EQ(text, "13:14:15.005");
    EXPECT_EQ(toText(TPythonDataConverters::PythonTimeToStr, time, 0, 60, text), csSuccess);
    EXPECT_EQ(text, "13:14:15");
    // Hours run from 0 to 23, so 24 is the first value out of range.
    time[0] = 24;
    EXPECT_EQ(toText(TPythonDataConverters::PythonTimeToStr, time, 0, 60, text), csInvalidDateTimeValue);
    EXPECT_EQ(text, "");
    const TSQLTimeStamp stamp{2020, 1, 2, 13, 14, 15, 0};
    EXPECT_EQ(toText(TPythonDataConverters::SQLTimeToStr, &stamp, 0, 60, text), csSuccess);
    EXPECT_EQ(text, "13:14:15");
    // "13:14:15" needs eight characters and only five are offered, so the converter reports
    // overflow instead of a shortened time.
    EXPECT_EQ(toText(TPythonDataConverters::SQLTimeToStr, &stamp, 0, 5, text), csValueOverflow);
}

TEST(PythonTimeConverters, AreRegisteredWithTheSqlServerManager) {
    // The pairs go both ways because parameters need text to time and results need time to text. A
    // null converter means the pair was not registered; the message names it by its type numbers.
    for (const auto& [from, to] : {std::pair{dtPythonTime, dtString},
                                   {dtString, dtPythonTime},
                                   {dtPythonSQLTime, dtString},
                                   {dtString, dtPythonSQLTime},
                                   {dtPythonSQLTime, dtWideString},
                                   {dtWideString, dtPythonSQLTime}})
        EXPECT_NE(MSConverterManager()->FindOnDemandConverter(from, to), nullptr) << from << "->" << to;
}

} // namespace
} // namespace tessaly
