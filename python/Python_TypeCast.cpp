#include "python/Python_TypeCast.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "dataset/MemData.h"
#include "dataset/QvFieldDesc.h"
#include "dataset/QvRecordSet.h"
#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "python/NorvaneModule.h"
#include "python/Python_Binary.h"
#include "python/Python_Consts.h"
#include "python/Python_DateTime.h"
#include "python/Python_DbTypes.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Object.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

using namespace PythonTypeCastConsts;

namespace {

// Raised inside ParseTypeCastArgs for an argument error: the class and the text.
struct TCastArgumentError {
    const char* ClassName;
    const char* Message;
};

[[noreturn]] void ArgumentError(const char* message) {
    throw TCastArgumentError{"ProgrammingError", message};
}

bool IsPyInt(PyObject* object) {
    return GetPythonType(object) == ptLong;
}

void AddCastForCode(TPythonDbObject* owner, long code, uint16_t dataType, int32_t fieldLength) {
    if (code < 0 || code > UINT16_MAX || !owner->IsValidDbType(static_cast<uint16_t>(code)))
        ArgumentError(SInvalidDatabaseType);
    owner->AddTypeCast(static_cast<uint16_t>(code), dataType, fieldLength);
}

long CodeOf(PyObject* item) {
    long code = PyLong_AsLong(item);
    if (code == -1 && PyErr_Occurred()) {
        // a value past a C long is no database type either
        PyErr_Clear();
        ArgumentError(SInvalidDatabaseType);
    }
    return code;
}

void AddCastForDbType(TPythonDbObject* owner, PyObject* item, uint16_t dataType, int32_t fieldLength) {
    switch (GetPythonType(item)) {
    case ptLong:
        AddCastForCode(owner, CodeOf(item), dataType, fieldLength);
        return;
    case ptUnicode: {
        Py_ssize_t size = 0;
        const char* name = CheckPy(PyUnicode_AsUTF8AndSize(item, &size));
        owner->AddTypeCastByName(std::string(name, static_cast<size_t>(size)).c_str(), dataType, fieldLength);
        return;
    }
    case ptDescription: {
        TPyRef code(CheckPy(PyObject_GetAttrString(item, "type_code")));
        if (!IsPyInt(code.Get()))
            ArgumentError(SInvalidDatabaseType);
        AddCastForCode(owner, CodeOf(code.Get()), dataType, fieldLength);
        return;
    }
    default:
        ArgumentError(SIncorrectArgumentType);
    }
}

void AddCastsForGroup(TPythonDbObject* owner, PyObject* group, uint16_t dataType, int32_t fieldLength) {
    PyObject* values = reinterpret_cast<TPyDbTypeObject*>(group)->Values;
    if (values == nullptr || !PyDict_Check(values))
        return;
    // Codes are checked and cast one by one in the group's own order.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(values, &pos, &key, &value)) {
        if (!IsPyInt(key))
            ArgumentError(SInvalidDatabaseType);
        AddCastForCode(owner, CodeOf(key), dataType, fieldLength);
    }
}

void ParseCasts(TPythonDbObject* owner, PyObject* args) {
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count == 0 || count > 2)
        ArgumentError(SIncorrectNumberOfArguments);
    PyObject* types = PyTuple_GET_ITEM(args, 0);
    PyObject* python = count == 2 ? PyTuple_GET_ITEM(args, 1) : Py_None;
    TPythonType kind = GetPythonType(types);
    uint16_t dataType = 0;
    int32_t fieldLength = 0;
    if (!ReadCastPythonType(python, dataType, fieldLength) && kind != ptDict)
        ArgumentError(SInvalidPythonType);
    switch (kind) {
    case ptLong:
    case ptUnicode:
        AddCastForDbType(owner, types, dataType, fieldLength);
        break;
    case ptTuple:
    case ptList: {
        TPyRef items(CheckPy(PySequence_Fast(types, "")));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.Get());
        for (Py_ssize_t i = 0; i < n; ++i)
            AddCastForDbType(owner, PySequence_Fast_GET_ITEM(items.Get(), i), dataType, fieldLength);
        break;
    }
    case ptDict: {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(types, &pos, &key, &value)) {
            uint16_t entryType = 0;
            int32_t entryLength = 0;
            if (!ReadCastPythonType(value, entryType, entryLength))
                ArgumentError(SInvalidPythonType);
            AddCastForDbType(owner, key, entryType, entryLength);
        }
        break;
    }
    case ptDbType:
        AddCastsForGroup(owner, types, dataType, fieldLength);
        break;
    default:
        ArgumentError(SIncorrectArgumentType);
    }
}

} // namespace

bool ReadCastPythonType(PyObject* python, uint16_t& dataType, int32_t& fieldLength) {
    if (IsPyInt(python)) {
        long length = PyLong_AsLong(python);
        if ((length == -1 && PyErr_Occurred()) || length < INT32_MIN || length > INT32_MAX) {
            PyErr_Clear();
            return false;
        }
        dataType = dtString;
        fieldLength = static_cast<int32_t>(length);
        return true;
    }
    if (!PyType_Check(python))
        return false;
    TPythonModule* module = CurrentModule();
    if (module == nullptr)
        return false;
    uint16_t subType = 0;
    const TPythonType kind = GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(python));
    dataType = module->GetDataTypeOf(kind, 0, subType);
    // A time parameter goes as a timestamp on the first day; a cast to a time is its
    // own target, or it would give a date-time, and read a time of day alone as one
    // on day 0.
    if (kind == ptTime && dataType == dtSQLTimeStamp)
        dataType = dtPythonSQLTime;
    fieldLength = -1;
    return dataType != dtUnknown;
}

bool CastIgnoresErrors(uint16_t dataType) {
    const bool number = dataType >= dtInt8 && dataType <= dtDecimalBCD;
    return !number && dataType != dtBoolean;
}

PyObject* ParseTypeCastArgs(TPythonDbObject* owner, PyObject* args) {
    TPythonErrorHandler* handler =
        owner->ErrorHandler() != nullptr ? owner->ErrorHandler() : ModuleErrorHandler();
    try {
        ParseCasts(owner, args);
        return PyNewRef(Py_None);
    } catch (const TCastArgumentError& e) {
        try {
            handler->RaiseError(e.ClassName, e.Message);
        } catch (...) {
            PyErr_NoMemory();
        }
        return nullptr;
    } catch (const EPythonErrorPending&) {
        return nullptr;
    } catch (...) {
        // A rule the data-access layer refuses arrives as its own exception.
        return PyGuard(handler, "OperationalError", static_cast<PyObject*>(nullptr),
                       []() -> PyObject* { throw; });
    }
}

void SplitTimeFraction(const std::string& text, std::string& rest, int32_t& fraction) {
    const TFormatSettings& fs = PythonFormatSettings();
    rest = text;
    fraction = 0;
    for (size_t i = text.size(); i-- > 0;) {
        char c = text[i];
        if (c == ' ' || c == fs.TimeSeparator)
            return;
        if (c == fs.DecimalSeparator) {
            if (i == 0)
                return;
            std::string digits = text.substr(i + 1);
            while (digits.size() < 6)
                digits += '0';
            int64_t value = 0;
            for (char d : digits) {
                if (d < '0' || d > '9' || value > INT32_MAX / 10)
                    return;
                value = value * 10 + (d - '0');
            }
            if (value > INT32_MAX)
                return;
            rest = text.substr(0, i);
            fraction = static_cast<int32_t>(value);
            return;
        }
    }
}

bool HoldsOnlyATime(std::string_view text) {
    // As the date-time reader splits its text: a time separator with no blank before
    // it begins the text's only part, a time of day.
    const size_t separator = text.find(PythonFormatSettings().TimeSeparator);
    return separator != std::string_view::npos &&
           text.substr(0, separator).find(' ') == std::string_view::npos;
}

namespace {

std::string Trimmed(const char* text, Py_ssize_t size) {
    Py_ssize_t b = 0;
    Py_ssize_t e = size;
    while (b < e && static_cast<unsigned char>(text[b]) < 33)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) < 33)
        --e;
    return std::string(text + b, static_cast<size_t>(e - b));
}

// The text of a str, trimmed; false for any other kind.
bool TrimmedText(PyObject* value, TPythonType kind, std::string& text) {
    if (kind != ptUnicode)
        return false;
    Py_ssize_t size = 0;
    const char* utf8 = CheckPy(PyUnicode_AsUTF8AndSize(value, &size));
    text = Trimmed(utf8, size);
    return true;
}

PyObject* TemporalFromText(PyObject* value, TPythonType kind, TPythonType toKind) {
    std::string text;
    if (!TrimmedText(value, kind, text))
        return nullptr;
    if (toKind != ptTime && HoldsOnlyATime(text))
        return nullptr;
    TPythonDateTime_CAPI* dt = PythonDateTime();
    if (dt == nullptr || !dt->Complete())
        return nullptr;
    int32_t fraction = 0;
    if (toKind != ptDate) {
        std::string rest;
        SplitTimeFraction(text, rest, fraction);
        text = rest;
    }
    double when = 0;
    if (!TryStrToDateTime(text, when, PythonFormatSettings()))
        return nullptr;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    DecodeDate(when, year, month, day);
    DecodeTime(when, hour, minute, second, msec);
    switch (toKind) {
    case ptDate:
        return PyObject_CallFunction(dt->DateType, "iii", year, month, day);
    case ptTime:
        return PyObject_CallFunction(dt->TimeType, "iiii", hour, minute, second, fraction);
    default:
        return PyObject_CallFunction(dt->DateTimeType, "iiiiiii", year, month, day, hour, minute, second,
                                     fraction);
    }
}

} // namespace

namespace {

bool IsTextDataType(uint16_t dataType) {
    switch (dataType) {
    case dtString:
    case dtStringByRef:
    case dtWideString:
    case dtWideStringByRef:
    case dtFixedString:
    case dtFixedWideString:
    case dtMemo:
    case dtWideMemo:
        return true;
    default:
        return false;
    }
}

bool IsTemporalDataType(uint16_t dataType) {
    switch (dataType) {
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
    case dtPythonTime:
    case dtPythonSQLTime:
        return true;
    default:
        return false;
    }
}

bool IsTimeDataType(uint16_t dataType) {
    return dataType == dtTime || dataType == dtPythonTime || dataType == dtPythonSQLTime;
}

// A column that holds a time of day and no date (TIME: a timestamp of the time subtype).
bool HoldsTimeOfDay(const TFieldDesc* field) {
    return IsTimeDataType(field->DataType()) ||
           (field->DataType() == dtSQLTimeStamp && field->SubDataType() == dtPythonSQLTime);
}

// The value as text, for the check and for the message.
std::string CastValueText(TData& data, TFieldDesc* field, const void* record) {
    Variant value;
    data.GetFieldAsVariant(field, record, value);
    if (value.IsNull() || value.IsEmpty())
        return std::string();
    // A timestamp's variant has no text of its own; a time of day's date is none.
    if (VarIsSQLTimeStamp(value))
        return FormatSQLTimeStamp(HoldsTimeOfDay(field) ? "hh:nn:ss" : "yyyy-mm-dd hh:nn:ss",
                                  VariantToSQLTimeStamp(value), PythonFormatSettings());
    if (VarIsSQLTimeStampOffset(value))
        return FormatSQLTimeStamp("yyyy-mm-dd hh:nn:ss", SQLTimeStampPart(VariantToSQLTimeStampOffset(value)),
                                  PythonFormatSettings());
    return value.AsString();
}

[[noreturn]] void RaiseCastFault(TFieldDesc* field, TConvertStatus status, const std::string& text) {
    throw EDataMappingError(FormatConvertStatusMessage(field->Name(), status, text));
}

// An integer as the server's own CAST reads one from text: an optional sign and
// decimal digits, blanks around them; no base prefix, point or exponent.
bool IsPlainInteger(const std::string& text) {
    size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The field's own converter, run on the value with its faults reported, into a scratch
// buffer the value never leaves: what the cast itself would read, without the leniency
// that lets a date-time be cut to its date.
TConvertStatus StrictConversion(TData& data, TQvFieldDesc* field, const void* record) {
    uint16_t len = 0;
    bool blank = false;
    bool native = true;
    void* source = data.GetFieldData(record, field, len, blank, native);
    TFieldDataRelease release{source, native};
    // Wider than any date or time a converter writes, and aligned for each.
    alignas(16) uint8_t scratch[64] = {};
    TConvertInfo info;
    info.StringHeap = &data.StringHeap();
    info.Source = source;
    info.SourceLen = field->HasValueLen() ? len : field->Length();
    info.SourceScale = field->Scale();
    info.Dest = scratch;
    info.DestLen = sizeof scratch;
    info.DestScale = field->MapScale;
    info.IgnoreConvertErrors = false;
    info.Format = field->MapRule != nullptr ? field->MapRule->Format : std::string();
    return field->OnDemandConverter->GetDataConverter(info);
}

} // namespace

TCastCheck CastCheckOf(TFieldDesc* field) {
    auto* qf = dynamic_cast<TQvFieldDesc*>(field);
    if (qf == nullptr || qf->MapRule == nullptr)
        return ccNone;
    const uint16_t to = qf->MapRule->FieldType;
    // A time of day has no date to give a date or a date-time: its converter gave day 0
    // (1899-12-30), as the server's CAST of a TIME to a DATE refuses to.
    if (HoldsTimeOfDay(field) && IsTemporalDataType(to) && !IsTimeDataType(to))
        return to == dtDate ? ccTimeToDate : ccTimeToDateTime;
    if (qf->OnDemandConverter == nullptr)
        return CastIgnoresErrors(to) ? ccNone : ccNoConversion;
    // The converter takes any float but 0 for True (0.5, 1e300, a NaN); a Boolean takes
    // what an integer takes, as from a DECIMAL.
    const uint16_t from = field->DataType();
    if (to == dtBoolean && (from == dtSingle || from == dtDouble || from == dtExtended))
        return ccFloatBoolean;
    if (!IsTextDataType(field->DataType()))
        return ccNone;
    if (to >= dtInt8 && to <= dtUInt64)
        return ccIntegerText;
    if (to == dtBoolean)
        return ccBooleanText;
    if (!IsTemporalDataType(to))
        return ccNone;
    return IsTimeDataType(to) ? ccTemporalText : ccDateText;
}

void CheckCastValue(TData& data, TFieldDesc* field, const void* record, TCastCheck check) {
    switch (check) {
    case ccIntegerText: {
        const std::string raw = CastValueText(data, field, record);
        const std::string text = Trimmed(raw.data(), Py_ssize_t(raw.size()));
        if (!IsPlainInteger(text))
            RaiseCastFault(field, csInvalidIntegerValue, text);
        return;
    }
    case ccBooleanText: {
        // The server's CAST to bit takes an integer (any but 0 is true) or the words;
        // a fraction or an exponent is refused, as by the cast to an integer.
        const std::string raw = CastValueText(data, field, record);
        const std::string text = Trimmed(raw.data(), Py_ssize_t(raw.size()));
        if (!IsPlainInteger(text) && !SameText(text, "true") && !SameText(text, "false"))
            RaiseCastFault(field, csInvalidBooleanValue, text);
        return;
    }
    case ccTemporalText:
    case ccDateText: {
        const TConvertStatus status = StrictConversion(data, static_cast<TQvFieldDesc*>(field), record);
        const std::string raw = CastValueText(data, field, record);
        const std::string text = Trimmed(raw.data(), Py_ssize_t(raw.size()));
        // A time of day alone reads as day 0 (1899-12-30), a date no one wrote.
        if ((status != csSuccess && status != csDataTruncated && status != csFractionTruncated) ||
            (check == ccDateText && HoldsOnlyATime(text)))
            RaiseCastFault(field, csInvalidDateTimeValue, text);
        return;
    }
    case ccNoConversion:
        RaiseCastFault(field, csInvalidDataMapping, CastValueText(data, field, record));
    case ccFloatBoolean: {
        Variant value;
        data.GetFieldAsVariant(field, record, value);
        if (value.IsNull() || value.IsEmpty())
            return;
        const double d = value.AsDouble();
        // The limits of a 64-bit integer, as the cast to an integer reads a float.
        if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            RaiseCastFault(field, csValueOutOfRange, CastValueText(data, field, record));
        if (std::trunc(d) != d)
            RaiseCastFault(field, csFractionTruncated, CastValueText(data, field, record));
        return;
    }
    case ccTimeToDate:
    case ccTimeToDateTime:
    case ccDateToTime: {
        // Named with both types: the value alone does not say why it has no conversion.
        const char* why = check == ccTimeToDate       ? "a TIME has no date for datetime.date"
                          : check == ccTimeToDateTime ? "a TIME has no date for datetime.datetime"
                                                      : "a DATE has no time of day for datetime.time";
        throw EDataMappingError(FormatConvertStatusMessage(field->Name(), csInvalidDataMapping,
                                                           CastValueText(data, field, record)) +
                                " (" + why + ")");
    }
    default:
        return;
    }
}

TTemporalCast TemporalCastOf(TQvRecordSet& recordSet, TFieldDesc* field) {
    TTemporalCast result;
    auto* qf = dynamic_cast<TQvFieldDesc*>(field);
    TPythonModule* module = CurrentModule();
    if (qf == nullptr || module == nullptr)
        return result;
    const TQvMapRule* rule = qf->MapRule != nullptr
                                 ? qf->MapRule
                                 : recordSet.FindMapRule(qf->Name(), qf->DBType, qf->DBLength, qf->DBScale);
    if (rule == nullptr)
        return result;
    const TPythonType own =
        HoldsTimeOfDay(field) ? ptTime : module->GetPythonTypeOf(field->DataType(), field->SubDataType());
    if (own != ptDate && own != ptTime && own != ptDateTime)
        return result;
    const TPythonType target = module->GetPythonTypeOf(rule->FieldType, 0);
    if (target == own) {
        // The value is of the cast's kind already: it stays as the column gives it.
        result.Own = true;
        result.Kind = own;
    } else if (target == ptTime && own == ptDateTime) {
        result.Own = true;
        result.Kind = ptTime;
    } else if (target == ptTime && own == ptDate) {
        result.Check = ccDateToTime;
    } else if (own == ptTime && (target == ptDate || target == ptDateTime)) {
        // A date would be one no one wrote (day 0, or the server's 1900-01-01).
        result.Check = target == ptDate ? ccTimeToDate : ccTimeToDateTime;
    } else if (own == ptTime && IsTextDataType(rule->FieldType) && qf->OnDemandConverter != nullptr &&
               recordSet.MapRules() != nullptr) {
        result.TextConverter = recordSet.MapRules()->GetConverterManager()->FindOnDemandConverter(
            dtPythonSQLTime, rule->FieldType);
    }
    return result;
}

void RaiseCastOutOfRange(TData& data, TFieldDesc* field, const void* record) {
    RaiseCastFault(field, csValueOutOfRange, CastValueText(data, field, record));
}

PyObject* ApplyTypeCast(PyObject* value, TPythonType fromKind, TPythonType toKind) {
    if (fromKind == toKind)
        return PyNewRef(value);
    switch (toKind) {
    case ptLong:
        return fromKind == ptUnicode ? PyLong_FromUnicodeObject(value, 0) : nullptr;
    case ptFloat:
        return fromKind == ptUnicode ? PyFloat_FromString(value) : nullptr;
    case ptUnicode:
        return PyObject_Str(value);
    case ptBytes:
        return PyObject_Bytes(value);
    case ptBinary: {
        TPythonModuleType* moduleType = ModuleTypeSingleton();
        if (moduleType == nullptr || moduleType->BinaryType() == nullptr)
            return nullptr;
        TPyRef bytes(PyObject_Bytes(value));
        if (!bytes)
            return nullptr;
        return PyObject_CallFunctionObjArgs(moduleType->BinaryType()->TypeAsObject(), bytes.Get(), nullptr);
    }
    case ptDate:
    case ptTime:
    case ptDateTime:
        return TemporalFromText(value, fromKind, toKind);
    default:
        return nullptr;
    }
}

} // namespace tessaly
