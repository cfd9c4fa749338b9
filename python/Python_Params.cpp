// Python values to the parameters of the cursor's command: matching values to
// parameters by position or name, choosing each parameter's data type from its input
// size or its first value that is not None, and storing one value per set, or every
// set at once for an array execution.
//
// The data types a value binds as, so that nothing is lost on the way:
//   int       BIGINT, past 64 bits DECIMAL(38,0), past 38 digits refused;
//   Decimal   DECIMAL with its own precision and scale, past 38 digits refused;
//   str       NVARCHAR (every character, whatever the server's code page);
//   bytes     VARBINARY, whole at any length;
//   datetime  DATETIME2, or DATETIMEOFFSET with its offset when it is aware.

#include "python/PythonApi.h"

#include <cmath>
#include <limits>
#include <vector>

#include "dataset/QvAccess.h"
#include "dataset/QvParamDesc.h"
#include "dataset/QvRecordSet.h"
#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "python/NorvaneModule.h"
#include "python/Python_Binary.h"
#include "python/Python_Cursor.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Values.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlVarBcd.h"

namespace tessaly {

using namespace PythonCursorConsts;

namespace {

// An int that fits 64 bits: its value; false for a larger one.
bool IntValue(PyObject* value, int64_t& result) {
    int overflow = 0;
    result = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred())
        throw EPythonErrorPending("int");
    return overflow == 0;
}

// The decimal record of an int of up to 38 digits.
Variant BigIntValue(PyObject* value) {
    TPyRef text(CheckPy(PyObject_Str(value)));
    Py_ssize_t length = 0;
    const char* digits = CheckPy(PyUnicode_AsUTF8AndSize(text.Get(), &length));
    const Py_ssize_t count = length - (digits[0] == '-' ? 1 : 0);
    if (count > 38)
        throw EPythonValueFault(SInvalidParamValue);
    return VarFMTBcdCreate(StrToBcd(std::string_view(digits, size_t(length))));
}

// A number written as text ("12", " 2.5 "), read as the interpreter reads int(),
// float() or Decimal(): nullptr when the text is no such number (no error left
// pending).
PyObject* NumberOfText(PyObject* text, PyObject* kind) {
    PyObject* number = PyObject_CallOneArg(kind, text);
    if (number == nullptr)
        PyErr_Clear();
    return number;
}

// An integral float or Decimal (3.0, Decimal("3")) as an int; nullptr for a value with
// a fraction, an infinity or NaN (no error left pending).
PyObject* IntegralNumber(PyObject* value) {
    TPyRef whole(PyNumber_Long(value));
    if (!whole) {
        PyErr_Clear();
        return nullptr;
    }
    const int same = PyObject_RichCompareBool(whole.Get(), value, Py_EQ);
    if (same < 0)
        PyErr_Clear();
    return same == 1 ? whole.Release() : nullptr;
}

Variant DecimalValue(PyObject* value) {
    std::string text;
    if (!DecimalToText(value, text))
        throw EPythonValueFault(SInvalidParamValue);
    return VarFMTBcdCreate(StrToBcd(text));
}

Variant TimeStampValue(const TSQLTimeStamp& stamp) {
    Variant result;
    CreateSQLTimeStampVariant(result, stamp);
    return result;
}

// SQL Server's DATETIMEOFFSET keeps an offset of -14:00 to +14:00 and an instant whose
// UTC time falls in the years 1 to 9999: an aware datetime can hold more on both
// counts (an offset up to a day, year 1 at +05:00 is year 0 in UTC).
constexpr int32_t MaxOffsetMinutes = 14 * 60;

bool OffsetValueFits(const TSQLTimeStamp& stamp, int32_t minutes) {
    if (minutes < -MaxOffsetMinutes || minutes > MaxOffsetMinutes)
        return false;
    constexpr int64_t MinutesPerDay = 1440;
    const int64_t first = int64_t(EncodeDate(1, 1, 1)) * MinutesPerDay;
    const int64_t end = (int64_t(EncodeDate(9999, 12, 31)) + 1) * MinutesPerDay;
    const int64_t utc = int64_t(EncodeDate(stamp.Year, stamp.Month, stamp.Day)) * MinutesPerDay +
                        int64_t(stamp.Hour) * 60 + stamp.Minute - minutes;
    return utc >= first && utc < end;
}

Variant TimeStampOffsetValue(const TSQLTimeStamp& stamp, int32_t minutes) {
    if (!OffsetValueFits(stamp, minutes))
        throw EPythonValueFault(SInvalidParamValue);
    int16_t hour = 0;
    int16_t minute = 0;
    MinutesToTimeZone(minutes, hour, minute);
    Variant result;
    CreateSQLTimeStampOffsetVariant(result, SQLTimeStampWithZone(stamp, hour, minute));
    return result;
}

Variant BytesValue(PyObject* value) {
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0)
        throw EPythonErrorPending("buffer");
    Variant result = Variant::FromBytes(static_cast<const uint8_t*>(view.buf), size_t(view.len));
    PyBuffer_Release(&view);
    return result;
}

// repr() of a value for a message, cut to a readable length; a date or a time as its
// own text ("0001-01-01 00:00:00+05:00"), whose offset a cut repr would lose.
std::string ValueText(PyObject* value) {
    const bool temporal = IsPyDate(value) || IsPyTime(value);
    TPyRef text(temporal ? PyObject_Str(value) : PyObject_Repr(value));
    std::string result;
    if (!text)
        PyErr_Clear();
    else
        PyObjectToString(result, text.Get());
    constexpr size_t Longest = 60;
    if (result.size() > Longest)
        result = result.substr(0, Longest) + "...";
    return result;
}

// The qualified name of a value's type (uuid.UUID; a built-in type by its own name).
std::string TypeText(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    std::string result;
    TPyRef module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module)
        PyErr_Clear();
    else if (PyUnicode_Check(module.Get()) && PyUnicode_CompareWithASCIIString(module.Get(), "builtins") != 0)
        PyObjectToString(result, module.Get());
    TPyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
    std::string own;
    if (!name)
        PyErr_Clear();
    else
        PyObjectToString(own, name.Get());
    if (own.empty())
        own = type->tp_name;
    return result.empty() ? own : result + "." + own;
}

bool IsBytesLike(PyObject* value) {
    return PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value) ||
           GetPythonType(value) == ptBinary;
}

// Whether an object is read as a series of items: an iterator (a generator), or a
// sequence that is neither text nor bytes (an array, a range, a row, a class of the
// caller's with __getitem__).
bool IsItemSource(PyObject* value) {
    if (PyUnicode_Check(value) || IsBytesLike(value) || PyDict_Check(value))
        return false;
    return PyIter_Check(value) || PySequence_Check(value);
}

// The items of a sequence or iterator as a list of its own: each item is made once
// and held by the list; an iterator's error reaches the caller as it was raised.
std::unique_ptr<TPythonSequence> ListedItems(PyObject* values) {
    TPyRef list(CheckPy(PySequence_List(values)));
    return TPythonSequence::CreateFrom(list.Get());
}

// The parameter types that take text and those that take bytes, one list for the
// conversion and for the copy check beside it.
enum TParamTypeKind : uint8_t { pkText, pkBinary, pkOther };

TParamTypeKind ParamTypeKind(uint16_t dataType) {
    switch (dataType) {
    case dtString:
    case dtWideString:
    case dtMemo:
    case dtWideMemo:
    case dtFixedString:
    case dtFixedWideString:
        return pkText;
    case dtFixedBinary:
    case dtVarBinary:
    case dtBlob:
        return pkBinary;
    default:
        return pkOther;
    }
}

// Whether a value becomes its parameter's by a plain copy, which cannot fail.
bool ConvertsByCopy(PyObject* value, uint16_t dataType) {
    switch (ParamTypeKind(dataType)) {
    case pkText:
        return PyUnicode_Check(value);
    case pkBinary:
        return PyBytes_Check(value) || PyByteArray_Check(value);
    default:
        return false;
    }
}

} // namespace

// ---- data types of values

uint16_t TPythonCursor::ValueDataType(PyObject* value, int64_t) {
    if (value == nullptr || value == Py_None)
        return dtUnknown;
    if (PyBool_Check(value))
        return dtBoolean;
    if (PyLong_Check(value)) {
        int64_t v;
        return IntValue(value, v) ? uint16_t(10) /* dtInt64 */ : dtDecimalBCD;
    }
    if (PyFloat_Check(value))
        return dtDouble;
    if (PyUnicode_Check(value))
        return dtWideString;
    if (IsBytesLike(value))
        return dtVarBinary;
    if (IsPyDateTime(value)) {
        int32_t minutes;
        return PyDateTimeZone(value, minutes) ? dtSQLTimeStampOffset : dtSQLTimeStamp;
    }
    if (IsPyDate(value))
        return dtDate;
    if (IsPyTime(value))
        return dtSQLTimeStamp;
    if (IsPythonDecimal(value))
        return dtDecimalBCD;
    throw Exception(SUnsupportedValueType);
}

Variant TPythonCursor::PythonToParamValue(PyObject* value, uint16_t dataType) {
    int64_t integer = 0;
    TSQLTimeStamp stamp{};
    switch (dataType) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
        if (PyLong_Check(value)) {
            if (!IntValue(value, integer))
                throw EPythonValueFault(SInvalidParamValue);
            return Variant(integer);
        }
        // A whole number of another kind, or the text of one, is that int; a fraction
        // would be lost and is refused.
        if (IsPythonDecimal(value) || PyFloat_Check(value) || PyUnicode_Check(value)) {
            TPyRef whole(PyUnicode_Check(value)
                             ? NumberOfText(value, reinterpret_cast<PyObject*>(&PyLong_Type))
                             : IntegralNumber(value));
            if (!whole || !IntValue(whole.Get(), integer))
                throw EPythonValueFault(SInvalidParamValue);
            return Variant(integer);
        }
        break;
    case dtSingle:
    case dtDouble:
    case dtExtended:
        // SQL Server's FLOAT holds neither NaN nor an infinity: sent, either is the
        // server's error 8023 after the round trip, so it is refused here.
        if (PyFloat_Check(value) || PyLong_Check(value) || IsPythonDecimal(value)) {
            const double d = PyFloat_AsDouble(value);
            if (d == -1.0 && PyErr_Occurred()) {
                // An int too large for a float.
                PyErr_Clear();
                throw EPythonValueFault(SInvalidParamValue);
            }
            if (!std::isfinite(d))
                throw EPythonValueFault(SInvalidParamValue);
            return Variant(d);
        }
        if (PyUnicode_Check(value)) {
            TPyRef number(NumberOfText(value, reinterpret_cast<PyObject*>(&PyFloat_Type)));
            if (!number || !std::isfinite(PyFloat_AS_DOUBLE(number.Get())))
                throw EPythonValueFault(SInvalidParamValue);
            return Variant(PyFloat_AS_DOUBLE(number.Get()));
        }
        break;
    case dtCurrency:
    case dtDecimalCurrency:
    case dtDecimalBCD:
        if (PyLong_Check(value) && !PyBool_Check(value))
            return IntValue(value, integer) ? VarFMTBcdCreate(Int64ToBcd(integer)) : BigIntValue(value);
        if (IsPythonDecimal(value))
            return DecimalValue(value);
        if (PyFloat_Check(value)) {
            TBcd bcd;
            if (!TryDoubleToBcd(PyFloat_AS_DOUBLE(value), bcd))
                throw EPythonValueFault(SInvalidParamValue);
            return VarFMTBcdCreate(bcd);
        }
        if (PyUnicode_Check(value)) {
            PyTypeObject* decimal = PythonDecimalType();
            TPyRef number(decimal != nullptr ? NumberOfText(value, reinterpret_cast<PyObject*>(decimal))
                                             : nullptr);
            PyErr_Clear();
            if (!number)
                throw EPythonValueFault(SInvalidParamValue);
            return DecimalValue(number.Get());
        }
        break;
    case dtBoolean:
        if (PyBool_Check(value))
            return Variant(value == Py_True);
        if (PyLong_Check(value)) {
            if (!IntValue(value, integer) || (integer != 0 && integer != 1))
                throw EPythonValueFault(SInvalidParamValue);
            return Variant(integer == 1);
        }
        break;
    case dtDate:
        if (IsPyDate(value) && !IsPyDateTime(value)) {
            PyDateParts(value, stamp);
            return TimeStampValue(stamp);
        }
        break;
    case dtSQLTimeStamp:
    case dtPythonSQLTime:
        if (IsPyDateTime(value)) {
            int32_t minutes;
            if (PyDateTimeZone(value, minutes))
                throw EPythonValueFault(SInvalidParamValue);
            PyDateTimeParts(value, stamp);
            return TimeStampValue(stamp);
        }
        if (IsPyDate(value)) {
            PyDateParts(value, stamp);
            return TimeStampValue(stamp);
        }
        if (IsPyTime(value)) {
            PyTimeParts(value, stamp);
            return TimeStampValue(stamp);
        }
        break;
    case dtSQLTimeStampOffset:
        if (IsPyDateTime(value)) {
            int32_t minutes;
            // A naive value has no offset to bind; guessing one would move it.
            if (!PyDateTimeZone(value, minutes))
                throw EPythonValueFault(SInvalidParamValue);
            PyDateTimeParts(value, stamp);
            return TimeStampOffsetValue(stamp, minutes);
        }
        break;
    default:
        switch (ParamTypeKind(dataType)) {
        case pkText:
            if (PyUnicode_Check(value)) {
                std::u16string units;
                PyTextToUTF16(value, units);
                return Variant(std::move(units));
            }
            if (PyLong_Check(value) || PyFloat_Check(value) || IsPythonDecimal(value)) {
                TPyRef text(CheckPy(PyObject_Str(value)));
                std::u16string units;
                PyTextToUTF16(text.Get(), units);
                return Variant(std::move(units));
            }
            break;
        case pkBinary:
            if (IsBytesLike(value))
                return BytesValue(value);
            break;
        default:
            throw Exception(SInvalidParamType);
        }
        break;
    }
    // A value of another kind than the parameter's.
    if (ValueDataType(value, 0) != dtUnknown)
        throw EPythonValueFault(SInvalidParamValue);
    throw Exception(SUnsupportedValueType);
}

// ---- binding

void TPythonCursor::SetInputSizes(PyObject* sizes) {
    if (sizes == nullptr)
        FInputSizes = nullptr;
    else if (!PyTuple_Check(sizes) && !PyList_Check(sizes) && IsItemSource(sizes))
        FInputSizes = ListedItems(sizes);
    else
        FInputSizes = TPythonSequence::CreateFrom(sizes);
}

void TPythonCursor::SetInputSizesFromArgs(PyObject* args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count == 0) {
        SetInputSizes(nullptr);
        return;
    }
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    // A list is the sizes as a tuple is (PEP 249 asks for a sequence), never one size.
    // A type object is one size, though the module's are sequences of type codes.
    if (GetPythonType(first) != ptDbType && (PyTuple_Check(first) || IsItemSource(first)))
        SetInputSizes(first);
    else
        SetInputSizes(args);
}

void TPythonCursor::GetInputSizeInfo(TPythonParamInfo& info, int32_t index) {
    info.Kind = ptUnknown;
    info.DataType = 0;
    info.Size = 0;
    if (!FInputSizes)
        return;
    PyObject* item = CheckPy(FInputSizes->GetItem(index));
    switch (GetPythonType(item)) {
    case ptLong: {
        info.Kind = ptUnicode;
        int overflow = 0;
        info.Size = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (info.Size == -1 && PyErr_Occurred())
            throw EPythonErrorPending("int");
        if (overflow != 0) {
            TPyRef text(CheckPy(PyObject_Str(item)));
            throw EPythonParamFault(
                Format(SInputSizeOutOfRange, CheckPy(PyUnicode_AsUTF8(text.Get())), index + 1));
        }
        break;
    }
    case ptType: {
        info.Kind = GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(item));
        if (info.Kind == ptSpecific) {
            uint16_t sub = 0;
            if (TPythonModule* module = CurrentModule())
                info.DataType = module->GetDataTypeOfSpecific(reinterpret_cast<PyTypeObject*>(item), sub);
        }
        break;
    }
    // A type object says no more than None does: the value's own type decides.
    case ptNone:
    case ptDbType:
        break;
    default:
        throw Exception(SInvalidInputSize);
    }
}

void TPythonCursor::SetValueInfo(TPytonValueInfo& item, PyObject* value) {
    item.Value = value;
    item.Kind = GetPythonType(value);
    item.Size = 0;
    if (PyUnicode_Check(value))
        item.Size = PyUnicode_GET_LENGTH(value);
    else if (PyBytes_Check(value))
        item.Size = PyBytes_GET_SIZE(value);
}

namespace {

// The parameter argument as items: a tuple, list or dict is itself, an iterator or
// another sequence is listed; any other value (an int, a str, a Decimal, None) is one
// item.
std::unique_ptr<TPythonSequence> ParameterItems(PyObject* values) {
    if (PyTuple_Check(values) || PyList_Check(values) || PyDict_Check(values))
        return TPythonSequence::CreateFrom(values);
    if (IsItemSource(values))
        return ListedItems(values);
    TPyRef one(CheckPy(PyTuple_Pack(1, values)));
    return TPythonSequence::CreateFrom(one.Get());
}

// How a message names a parameter: by the name the caller bound it by, else by its
// place among the statement's parameters (from 1).
std::string ParamPlace(const TPythonParamInfo& info, int32_t index) {
    return info.BoundName.empty() ? std::to_string(index + 1) : "`" + info.BoundName + "`";
}

} // namespace

void TPythonCursor::BindParams(TPythonParamInfoRec& info, PyObject* values, bool many) {
    RequireRecordSet();
    BindParams(info, FRecordSet->GetCommand()->Params(), values, many);
}

void TPythonCursor::BindParams(TPythonParamInfoRec& info, TParamDescs& params, PyObject* values, bool many) {
    const int32_t paramCount = params.Count();
    // A procedure's return value takes no argument: the values go to the others. A
    // name several markers carry takes one value, which each of its parameters gets:
    // `first` is the parameter whose value a parameter shares.
    // An input size is given per value taken, in the same order.
    std::vector<int32_t> slots;
    std::vector<int32_t> first(static_cast<size_t>(paramCount));
    std::vector<int32_t> sizeIndex(static_cast<size_t>(paramCount));
    int32_t sizes = 0;
    for (int32_t i = 0; i < paramCount; ++i) {
        first[size_t(i)] = i;
        const bool result = params.GetItem(i)->GetParamType() == pdResult;
        const int32_t named = result ? -1 : params.IndexOfParam(params.GetItem(i)->GetName());
        if (named >= 0 && named < i && first[size_t(named)] == named) {
            first[size_t(i)] = named;
            sizeIndex[size_t(i)] = sizeIndex[size_t(named)];
            continue;
        }
        sizeIndex[size_t(i)] = sizes++;
        if (!result)
            slots.push_back(i);
    }
    if (FInputSizes && FInputSizes->Count() != sizes)
        throw Exception(Format(SIncorrectInputSizes, sizes));
    const auto match = [&](TPythonSequence& set, int32_t row) {
        if (set.Count() != int64_t(slots.size()))
            throw EPythonParamFault(
                Format(SParamCountOf, int32_t(slots.size()), row + 1, int32_t(set.Count())) +
                (set.Count() > int64_t(slots.size()) ? SMarkerStyles : ""));
        for (int64_t i = 0; i < set.Count(); ++i) {
            std::string key;
            PyObject* value = CheckPy(set.GetNamedItem(i, key));
            int32_t index = slots[size_t(i)];
            if (!key.empty()) {
                index = params.IndexOfParam(key);
                if (index < 0)
                    throw Exception(Format(SParamNotFound, key));
            }
            info.Owned.push_back(TPyRef::Borrow(value));
            for (int32_t j = index; j < paramCount; ++j) {
                if (first[size_t(j)] != index)
                    continue;
                SetValueInfo(info.Params[size_t(j)].Values[size_t(row)], value);
                info.Params[size_t(j)].BoundName = key;
            }
        }
    };
    const auto build = [&](int32_t rows) {
        info.Params.assign(size_t(paramCount), TPythonParamInfo{});
        for (int32_t i = 0; i < paramCount; ++i) {
            GetInputSizeInfo(info.Params[size_t(i)], sizeIndex[size_t(i)]);
            info.Params[size_t(i)].Values.assign(size_t(rows), TPytonValueInfo{});
        }
    };
    if (!many) {
        info.Count = 1;
        build(1);
        std::unique_ptr<TPythonSequence> set = ParameterItems(values);
        match(*set, 0);
        return;
    }
    // Every set is drawn before anything runs: an iterator that fails halfway runs
    // none of them.
    std::unique_ptr<TPythonSequence> sets;
    if (PyTuple_Check(values) || PyList_Check(values))
        sets = TPythonSequence::CreateFrom(values);
    else if (IsItemSource(values))
        sets = ListedItems(values);
    else
        throw EPythonParamFault(SIncorrectParamCount);
    info.Count = int32_t(sets->Count());
    build(info.Count);
    for (int32_t row = 0; row < info.Count; ++row) {
        std::string key;
        std::unique_ptr<TPythonSequence> set = ParameterItems(CheckPy(sets->GetNamedItem(row, key)));
        match(*set, row);
    }
}

void TPythonCursor::SetParamDataType(TParamDesc* param, uint16_t dataType, uint16_t subDataType) {
    param->SetDataType(dataType);
    param->SetSubDataType(subDataType);
    // Python's date-times hold microseconds: declare six fraction digits, or the
    // server keeps whole seconds of every value sent.
    if (dataType == dtSQLTimeStamp || dataType == dtSQLTimeStampOffset)
        param->SetScale(6);
}

void TPythonCursor::SetParamSize(TParamDesc* param, uint16_t, int64_t size) {
    // The longest value tells the command whether a MAX type is needed.
    param->SetSize(int32_t(std::min<int64_t>(size, std::numeric_limits<int32_t>::max())));
}

void TPythonCursor::SetParamValue(TParamDesc* param, int32_t index, PyObject* value) {
    if (value == Py_None) {
        param->SetItemNull(index, true);
        return;
    }
    param->SetItemValue(index, PythonToParamValue(value, param->GetDataType()));
}

void TPythonCursor::SetParamValues(TParamDescs& params, int32_t count, TPythonParamInfos& infos, int32_t row,
                                   bool deferred) {
    int32_t arraySize = 1;
    int32_t first = row;
    int32_t last = row;
    if (row < 0) {
        arraySize = count < 1 ? 1 : count;
        first = 0;
        last = count - 1;
    } else if (row >= count) {
        last = row - 1;
    }
    const int32_t paramCount = std::min<int32_t>(params.Count(), int32_t(infos.size()));
    for (int32_t i = 0; i < paramCount; ++i) {
        TParamDesc* param = params.GetItem(i);
        TPythonParamInfo& info = infos[size_t(i)];
        TPythonType kind = info.Kind;
        uint16_t dataType = info.DataType;
        int64_t size = kind != ptUnknown && info.Size > 0 ? info.Size : 0;
        // The first value that is not None decides, unless an input size did; an int
        // column holding a value past 64 bits goes as DECIMAL as a whole.
        // Numbers of several kinds widen the column: ints with floats go as FLOAT, with
        // Decimals as DECIMAL, so that no value of the column is refused or cut.
        PyObject* decider = nullptr;
        bool bigInt = false;
        bool anyInt = false;
        bool anyFloat = false;
        bool anyDecimal = false;
        for (int32_t j = first; j <= last; ++j) {
            const TPytonValueInfo& v = info.Values[size_t(j)];
            if (v.Value == nullptr || v.Value == Py_None)
                continue;
            if (decider == nullptr)
                decider = v.Value;
            if (PyLong_Check(v.Value) && !PyBool_Check(v.Value)) {
                int64_t ignored;
                bigInt = bigInt || !IntValue(v.Value, ignored);
                anyInt = true;
            } else if (PyFloat_Check(v.Value)) {
                anyFloat = true;
            } else if (IsPythonDecimal(v.Value)) {
                anyDecimal = true;
            }
            size = std::max(size, v.Size);
        }
        if (dataType == 0 && kind != ptUnknown && kind != ptNone) {
            uint16_t sub = 0;
            TPythonModule* module = CurrentModule();
            dataType = module != nullptr
                           ? module->GetDataTypeOf(kind, int32_t(std::min<int64_t>(size, 1 << 30)), sub)
                           : uint16_t(0);
            // Text from an input size still goes as Unicode text.
            if (dataType == dtString || dataType == dtMemo)
                dataType = dtWideString;
        }
        if (dataType == 0 && decider != nullptr) {
            try {
                dataType = ValueDataType(decider, 0);
            } catch (const Exception& e) {
                const bool valueFault = dynamic_cast<const EPythonValueFault*>(&e) != nullptr;
                if (std::string_view(e.what()) != SUnsupportedValueType && !valueFault)
                    throw;
                int32_t set = first;
                while (set < last && info.Values[size_t(set)].Value != decider)
                    ++set;
                // A value its type refuses (an offset with seconds) is named as any
                // value a parameter cannot take.
                if (valueFault)
                    throw EPythonValueFault(
                        Format(SParamValueAt, e.what(), ValueText(decider), ParamPlace(info, i), set + 1));
                throw EPythonParamFault(
                    Format(SValueTypeAt, TypeText(decider), ParamPlace(info, i), set + 1));
            }
            const bool number = dataType == 10 || dataType == dtDouble || dataType == dtDecimalBCD;
            if (number && (anyDecimal || (bigInt && !anyFloat)))
                dataType = dtDecimalBCD;
            else if (number && anyFloat && anyInt)
                dataType = dtDouble;
        }
        // A procedure's parameter keeps the type the server reported when no value
        // says otherwise (an output passed as None, the return value).
        // Its reported size stays too, so an output value is not cut to the input's.
        if (param->GetParamType() != pdUnknown) {
            if (dataType == 0)
                dataType = param->GetDataType();
            size = std::max<int64_t>(size, param->GetSize());
        }
        SetParamDataType(param, dataType, 0);
        SetParamSize(param, dataType, size);
        if (param->GetArraySize() != arraySize)
            param->SetArraySize(arraySize);
        param->SetNull(true);
        if (!deferred) {
            ConvertParamValues(param, info, i, first, last, arraySize);
            continue;
        }
        // A value its parameter cannot take is still refused before anything is sent:
        // each value whose conversion can fail is converted here and let go at once
        // (text to text and bytes to binary, a copy, never fail, and are the long ones).
        for (int32_t j = first; j <= last; ++j) {
            PyObject* value = info.Values[size_t(j)].Value;
            if (value == nullptr || value == Py_None || ConvertsByCopy(value, dataType))
                continue;
            ConvertParamValues(param, info, i, j, j, arraySize);
            param->SetItemNull(j, true);
        }
    }
}

// Converts sets `first` to `last` of one parameter's values into its items (its only
// value when arraySize is 1).
void TPythonCursor::ConvertParamValues(TParamDesc* param, TPythonParamInfo& info, int32_t i, int32_t first,
                                       int32_t last, int32_t arraySize) {
    for (int32_t j = first; j <= last; ++j) {
        PyObject* value = info.Values[size_t(j)].Value;
        if (value == nullptr)
            continue;
        try {
            SetParamValue(param, arraySize >= 2 ? j : 0, value);
        } catch (const EPythonErrorPending&) {
            throw;
        } catch (const Exception& e) {
            // The value that failed, by what the caller sees: its text (its type when
            // no parameter takes that kind), the parameter's place and the set it
            // came in.
            if (std::string_view(e.what()) == SUnsupportedValueType)
                throw EPythonParamFault(Format(SValueTypeAt, TypeText(value), ParamPlace(info, i), j + 1));
            const std::string text =
                Format(SParamValueAt, e.what(), ValueText(value), ParamPlace(info, i), j + 1);
            if (dynamic_cast<const EPythonValueFault*>(&e) != nullptr)
                throw EPythonValueFault(text);
            throw Exception(text);
        }
    }
}

void TPythonCursor::SetBatchSetValues(TParamDescs& params, TPythonParamInfos& infos, int32_t index) {
    const int32_t paramCount = std::min<int32_t>(params.Count(), int32_t(infos.size()));
    for (int32_t i = 0; i < paramCount; ++i) {
        TParamDesc* param = params.GetItem(i);
        if (index < param->GetArraySize() && size_t(index) < infos[size_t(i)].Values.size())
            ConvertParamValues(param, infos[size_t(i)], i, index, index, param->GetArraySize());
    }
}

} // namespace tessaly
