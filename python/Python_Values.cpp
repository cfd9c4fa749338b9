/*
 * Converts database field values into Python objects and Python values back into native parts and
 * text. The free builders make Decimal, date, time and str objects, and TPythonCursor's methods
 * choose among them by the wanted kind and the field's data type, or by the data type and the
 * variant's own form. The readers go the other way, and the converters at the end translate
 * between text and the two time layouts that FieldToPython also reads. Failures take two routes: a
 * nullptr result from the interpreter's calls, with its error pending, or a C++ exception thrown
 * here.
 */
#include "python/PythonApi.h"

#include "python/Python_Values.h"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>

#include "dataset/MemData.h"
#include "dataset/MemDataBlob.h"
#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataConverters.h"
#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "python/NorvaneModule.h"
#include "python/Python_Binary.h"
#include "python/Python_Consts.h"
#include "python/Python_Cursor.h"
#include "python/Python_Error.h"
#include "python/Python_Module.h"
#include "python/Python_Types.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Process-wide lookups: they live as long as the interpreter, which never unloads an
// extension library, so they are never released.
PyTypeObject* GDecimalType = nullptr;
// Keyed by the offset in minutes. The map owns one reference to each zone and lends it out.
std::map<int32_t, PyObject*>* GTimeZones = nullptr;

// The datetime macros work through a pointer that is private to each source file and null until
// the import. Code here that uses them must have passed through this function first, or the macros
// would read through null.
void EnsureDateTimeApi() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr)
            throw EPythonErrorPending("datetime");
    }
}

// The largest precision SQL Server stores.
constexpr int MaxDecimalDigits = 38;

} // namespace

// Returns a borrowed reference: the cached pointer keeps the one that the attribute lookup gave. A
// failure is not cached, so the next call tries the import again.
PyTypeObject* PythonDecimalType() {
    if (GDecimalType == nullptr) {
        TPyRef module(PyImport_ImportModule("decimal"));
        if (!module)
            return nullptr;
        PyObject* type = PyObject_GetAttrString(module.Get(), "Decimal");
        if (type == nullptr)
            return nullptr;
        if (!PyType_Check(type)) {
            Py_DECREF(type);
            PyErr_SetString(PyExc_ImportError, "decimal.Decimal is not a type");
            return nullptr;
        }
        GDecimalType = reinterpret_cast<PyTypeObject*>(type);
    }
    return GDecimalType;
}

// A yes or no question, so a failed import of the decimal module is cleared and answered with
// false. Subclasses of Decimal count as Decimal.
bool IsPythonDecimal(PyObject* object) {
    PyTypeObject* type = PythonDecimalType();
    if (type == nullptr) {
        PyErr_Clear();
        return false;
    }
    return PyObject_TypeCheck(object, type);
}

// ---- builders

namespace {

// The Decimal constructor takes text exactly, digits and trailing zeros included, and does not
// round to the context's precision.
PyObject* DecimalOfText(const std::string& text) {
    PyTypeObject* type = PythonDecimalType();
    if (type == nullptr)
        return nullptr;
    TPyRef arg(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
    if (!arg)
        return nullptr;
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), arg.Get());
}

} // namespace

// With precision 5, places 2 and the digits 0 1 2 3 4, the integer part has 3 digits, the leading
// 0 is skipped and the text is "12.34". With precision 3, places 3 and the digits 0 0 5 there is
// no integer part, so a 0 is written before the point: "0.005".
PyObject* DecimalFromBcd(const TBcd& bcd) {
    // The digits straight from the record, with the record's own places: a hot path
    // of every fetched decimal, so no intermediate string object.
    const int precision = std::min<int>(bcd.Precision, TBcd::MaxDigits);
    // Capped at the precision so that precision - places, the index where the fraction starts,
    // does not fall below zero.
    const int places = std::min(bcd.Places(), precision);
    // Room for all digits and at most three more characters: the sign, the 0 before the point and
    // the point. No terminating zero is written; the length is carried in n.
    char text[TBcd::MaxDigits + 4];
    int n = 0;
    if (bcd.IsNegative())
        text[n++] = '-';
    int first = 0;
    // Stops at the start of the fraction, whose zeros are part of the value's scale and must stay.
    while (first < precision - places && bcd.Digit(first) == 0)
        ++first;
    if (first == precision - places)
        text[n++] = '0';
    for (int i = first; i < precision; ++i) {
        if (i == precision - places)
            text[n++] = '.';
        text[n++] = char('0' + bcd.Digit(i));
    }
    PyTypeObject* type = PythonDecimalType();
    if (type == nullptr)
        return nullptr;
    // The text is ASCII: copied into the string as it stands, never decoded.
    TPyRef arg(PyUnicode_New(n, 0x7F));
    if (!arg)
        return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(arg.Get()), text, size_t(n));
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), arg.Get());
}

// The value counts ten-thousandths: 12345 gives "1.2345" and -5 gives "-0.0005". The sign is
// written apart because the integer part of -5 is 0 and could not carry it.
PyObject* DecimalFromCurrency(int64_t scaled) {
    // Four places always: a MONEY column keeps its scale.
    const bool negative = scaled < 0;
    // Negated as an unsigned number, because the smallest int64_t has no positive counterpart and
    // negating it as signed would overflow.
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
    std::string digits = std::to_string(magnitude / 10000);
    char fraction[5];
    std::snprintf(fraction, sizeof fraction, "%04u", unsigned(magnitude % 10000));
    return DecimalOfText((negative ? "-" : "") + digits + "." + fraction);
}

// 0.1 becomes Decimal("0.1"), not the long binary expansion that Decimal gives when it is built
// from the float itself. Infinities and NaN are refused with a ValueError.
PyObject* DecimalFromDouble(double value) {
    if (!std::isfinite(value)) {
        PyErr_SetString(PyExc_ValueError, "the value is not a finite number");
        return nullptr;
    }
    // The shortest text that reads back to the same double, as repr() gives.
    char* text = PyOS_double_to_string(value, 'r', 0, 0, nullptr);
    if (text == nullptr)
        return nullptr;
    std::string copy(text);
    PyMem_Free(text);
    return DecimalOfText(copy);
}

// This and the two builders below leave range checks to Python's constructors: month 13 or hour 24
// gives nullptr with a ValueError pending. A datetime module that cannot be loaded is thrown
// instead.
PyObject* PyDateOf(int year, int month, int day) {
    EnsureDateTimeApi();
    return PyDate_FromDate(year, month, day);
}

PyObject* PyTimeOf(int hour, int minute, int second, int microsecond) {
    EnsureDateTimeApi();
    return PyTime_FromTime(hour, minute, second, microsecond);
}

PyObject* PyDateTimeOf(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    EnsureDateTimeApi();
    return PyDateTime_FromDateAndTime(year, month, day, hour, minute, second, microsecond);
}

// Fractions is handed over as microseconds without scaling, so the stamp must already hold it in
// that unit.
PyObject* PyDateTimeOf(const TSQLTimeStamp& s) {
    return PyDateTimeOf(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, int(s.Fractions));
}

// Returns a borrowed reference that belongs to the map; a caller that keeps the zone must take its
// own. Zones that could not be made are not stored.
PyObject* PyTimeZoneOf(int32_t minutes) {
    EnsureDateTimeApi();
    if (GTimeZones == nullptr)
        GTimeZones = new std::map<int32_t, PyObject*>();
    auto found = GTimeZones->find(minutes);
    if (found != GTimeZones->end())
        return found->second;
    PyObject* zone;
    if (minutes == 0) {
        zone = PyDateTime_TimeZone_UTC;
        // The UTC singleton is borrowed, while the map owns its entries, so a reference is taken
        // for it.
        Py_INCREF(zone);
    } else {
        // The delta is normalised by the interpreter: -330 minutes are -19800 seconds, held as -1
        // day and 66600 seconds. An offset of a whole day or more is refused when the zone is made
        // from it.
        TPyRef delta(PyDelta_FromDSU(0, minutes * 60, 0));
        if (!delta)
            return nullptr;
        zone = PyTimeZone_FromOffset(delta.Get());
        if (zone == nullptr)
            return nullptr;
    }
    GTimeZones->emplace(minutes, zone);
    return zone;
}

PyObject* PyDateTimeOf(const TSQLTimeStampOffset& s) {
    PyObject* zone = PyTimeZoneOf(SQLTimeStampOffsetMinutes(s));
    if (zone == nullptr)
        return nullptr;
    // Called through the table directly, since the plain macro has no argument for a zone.
    // PyTimeZoneOf has already loaded the table. The new object takes its own reference to the
    // zone, so the borrowed one is not released here.
    return PyDateTimeAPI->DateTime_FromDateAndTime(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second,
                                                   int(s.Fractions), zone, PyDateTimeAPI->DateTimeType);
}

PyObject* PyTextOfUTF16(const char16_t* text, size_t units) {
    // Widening a Latin-1 text needs no decoder; the rest goes through the
    // interpreter's UTF-16 decoder.
    Py_UCS4 widest = 0;
    // Or-ing the units does not give the largest one, but it shows whether any unit has a bit
    // above the 7-bit or the 8-bit range, which is all the two tests below ask.
    for (size_t i = 0; i < units; ++i)
        widest |= text[i];
    if (widest < 0x100) {
        // The limit must match the content: the interpreter keeps ASCII strings in a form of their
        // own, so a pure ASCII text has to be created with 0x7F. An empty text takes this path too
        // and gives an empty str.
        PyObject* result = PyUnicode_New(Py_ssize_t(units), widest < 0x80 ? 0x7F : 0xFF);
        if (result == nullptr)
            return nullptr;
        Py_UCS1* out = PyUnicode_1BYTE_DATA(result);
        for (size_t i = 0; i < units; ++i)
            out[i] = Py_UCS1(text[i]);
        return result;
    }
    // -1 fixes the order as little-endian, so a leading byte order mark is kept as a character
    // instead of being consumed. With "surrogatepass" a lone surrogate becomes a character of the
    // str rather than an error.
    int byteOrder = -1;
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), Py_ssize_t(units * 2), "surrogatepass",
                                 &byteOrder);
}

PyObject* PyTextOfUTF8(const char* text, size_t bytes) {
    // No error handler means strict decoding: invalid UTF-8 gives nullptr with a
    // UnicodeDecodeError pending, where StringToPyUnicode would put in replacement characters.
    return PyUnicode_DecodeUTF8(text, Py_ssize_t(bytes), nullptr);
}

// ---- readers

void PyTextToUTF16(PyObject* text, std::u16string& units) {
    if (PyUnicode_READY(text) < 0)
        throw EPythonErrorPending("str");
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    units.clear();
    // A str stores 1, 2 or 4 bytes per character, by its widest one. In the first two forms each
    // character is exactly one UTF-16 unit and is copied over; only the third can need surrogate
    // pairs.
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1* p = static_cast<const Py_UCS1*>(data);
        units.assign(p, p + length);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2* p = static_cast<const Py_UCS2*>(data);
        units.assign(p, p + length);
    } else {
        const Py_UCS4* p = static_cast<const Py_UCS4*>(data);
        units.reserve(size_t(length) + 8);
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = p[i];
            if (c < 0x10000) {
                units.push_back(char16_t(c));
            } else {
                // For U+1F600 the rest after subtracting 0x10000 is 0xF600; its upper bits, 0x3D,
                // give 0xD83D and its low ten bits, 0x200, give 0xDE00.
                units.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
                units.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
            }
        }
    }
}

// Writes plain digits without an exponent: 1.50 has the digits 1 5 0 and exponent -2 and gives
// "1.50", and 1E+3 gives "1000". False means no such text: NaN, an infinity or more than
// MaxDecimalDigits digits. `text` is changed only on success.
bool DecimalToText(PyObject* value, std::string& text) {
    TPyRef parts(CheckPy(PyObject_CallMethod(value, "as_tuple", nullptr)));
    // These three are borrowed from the tuple, so `parts` has to stay alive for as long as they
    // are used.
    PyObject* sign = PyTuple_GetItem(parts.Get(), 0);
    PyObject* digits = PyTuple_GetItem(parts.Get(), 1);
    PyObject* exponent = PyTuple_GetItem(parts.Get(), 2);
    if (sign == nullptr || digits == nullptr || exponent == nullptr)
        throw EPythonErrorPending("Decimal");
    // NaN and the infinities carry a letter code for their exponent.
    if (!PyLong_Check(exponent))
        return false;
    const long exp = PyLong_AsLong(exponent);
    // -1 is also a genuine exponent, that of 1.5, so only a pending error marks one that does not
    // fit a long. Such a value is reported as unfit rather than raised.
    if (exp == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    std::string all;
    const Py_ssize_t count = PyTuple_GET_SIZE(digits);
    for (Py_ssize_t i = 0; i < count; ++i)
        all.push_back(char('0' + PyLong_AsLong(PyTuple_GET_ITEM(digits, i))));
    // Leading zeros carry no precision; the scale stays what the value says.
    size_t first = 0;
    // Stops before the last digit, so zero keeps one "0".
    while (first + 1 < all.size() && all[first] == '0')
        ++first;
    all.erase(0, first);
    std::string integer;
    std::string fraction;
    if (exp >= 0) {
        // Zero is taken before the limit on the exponent, so Decimal("0E+50") gives "0" rather
        // than a refusal.
        if (all == "0") {
            integer = "0";
        } else {
            // Tested before the zeros are appended; a value such as 1E+1000000 would otherwise
            // build a string of a million characters just to be refused.
            if (exp > MaxDecimalDigits)
                return false;
            integer = all + std::string(size_t(exp), '0');
        }
    } else {
        const size_t places = size_t(-exp);
        if (places > MaxDecimalDigits)
            return false;
        // The digits 12345 with exponent -2 split into "123" and "45". With no more digits than
        // places the fraction is padded on the left: 5 with exponent -3 gives "0" and "005".
        if (all.size() > places) {
            integer = all.substr(0, all.size() - places);
            fraction = all.substr(all.size() - places);
        } else {
            integer = "0";
            fraction = std::string(places - all.size(), '0') + all;
        }
    }
    // A lone 0 before the point takes up no precision, so a value with 38 places and no integer
    // part still passes.
    const size_t integerDigits = integer == "0" ? 0 : integer.size();
    if (integerDigits + fraction.size() > MaxDecimalDigits)
        return false;
    text.clear();
    // A negative zero loses its sign: Decimal("-0.00") gives "0.00".
    if (PyLong_AsLong(sign) != 0 && (integer != "0" || fraction.find_first_not_of('0') != std::string::npos))
        text.push_back('-');
    text += integer;
    if (!fraction.empty())
        text += "." + fraction;
    return true;
}

// Also true for a datetime.datetime, which derives from date; a caller that must tell them apart
// has to ask IsPyDateTime first.
bool IsPyDate(PyObject* object) {
    EnsureDateTimeApi();
    return PyDate_Check(object);
}

bool IsPyTime(PyObject* object) {
    EnsureDateTimeApi();
    return PyTime_Check(object);
}

bool IsPyDateTime(PyObject* object) {
    EnsureDateTimeApi();
    return PyDateTime_Check(object);
}

// The three part readers take fields straight from the object's memory without checking its type,
// so the value must already be known to be of the right kind. This one also accepts a date-time
// and leaves the time of day at zero.
void PyDateParts(PyObject* value, TSQLTimeStamp& stamp) {
    std::memset(&stamp, 0, sizeof stamp);
    stamp.Year = uint16_t(PyDateTime_GET_YEAR(value));
    stamp.Month = uint16_t(PyDateTime_GET_MONTH(value));
    stamp.Day = uint16_t(PyDateTime_GET_DAY(value));
}

void PyTimeParts(PyObject* value, TSQLTimeStamp& stamp) {
    std::memset(&stamp, 0, sizeof stamp);
    // A time has no date, and a stamp with year, month and day 0 would be no real day, so the
    // first day of the calendar stands in.
    stamp.Year = 1;
    stamp.Month = 1;
    stamp.Day = 1;
    stamp.Hour = uint16_t(PyDateTime_TIME_GET_HOUR(value));
    stamp.Minute = uint16_t(PyDateTime_TIME_GET_MINUTE(value));
    stamp.Second = uint16_t(PyDateTime_TIME_GET_SECOND(value));
    stamp.Fractions = uint32_t(PyDateTime_TIME_GET_MICROSECOND(value));
}

void PyDateTimeParts(PyObject* value, TSQLTimeStamp& stamp) {
    // Goes first because it clears the whole stamp. The hours below use the DATE macros, as a
    // datetime.datetime is laid out differently from a datetime.time.
    PyDateParts(value, stamp);
    stamp.Hour = uint16_t(PyDateTime_DATE_GET_HOUR(value));
    stamp.Minute = uint16_t(PyDateTime_DATE_GET_MINUTE(value));
    stamp.Second = uint16_t(PyDateTime_DATE_GET_SECOND(value));
    stamp.Fractions = uint32_t(PyDateTime_DATE_GET_MICROSECOND(value));
}

// False means a value without an offset. UTC also leaves 0 in `minutes` but returns true, so the
// result has to be looked at, not the number alone.
bool PyDateTimeZone(PyObject* value, int32_t& minutes) {
    minutes = 0;
    TPyRef offset(CheckPy(PyObject_CallMethod(value, "utcoffset", nullptr)));
    if (offset.Get() == Py_None)
        return false;
    if (!PyDelta_Check(offset.Get()))
        throw EPythonValueFault(PythonValuesConsts::SOffsetNotMinutes);
    // Python keeps a negative offset as a negative day with positive seconds: -05:30 is -1 day and
    // 66600 seconds, which add up to -19800 and so to -330 minutes.
    const int64_t seconds =
        int64_t(PyDateTime_DELTA_GET_DAYS(offset.Get())) * 86400 + PyDateTime_DELTA_GET_SECONDS(offset.Get());
    // SQL Server keeps offsets in whole minutes; anything finer would be moved.
    if (seconds % 60 != 0 || PyDateTime_DELTA_GET_MICROSECONDS(offset.Get()) != 0)
        throw EPythonValueFault(PythonValuesConsts::SOffsetNotMinutes);
    minutes = int32_t(seconds / 60);
    return true;
}

} // namespace tessaly

namespace tessaly {

using namespace PythonCursorConsts;

// ---- the cursor's conversions of field values

namespace {

// Copies the bytes out because a field may start at an address that is not aligned for its type;
// reading through a cast pointer would be undefined there. T must be a plain type that may be
// copied byte by byte.
template <class T> T ReadAt(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const char* KindWord(TPythonType kind) {
    switch (kind) {
    case ptLong:
        return "int";
    case ptFloat:
        return "float";
    case ptUnicode:
        return "Unicode";
    case ptBytes:
        return "bytes";
    case ptBinary:
        return "Binary";
    case ptBool:
        return "bool";
    default:
        return PythonTypeNames[kind];
    }
}

// The end of each combination of kind and data type that FieldToPython has no reading for. It
// always throws.
[[noreturn]] void CannotCreate(TPythonType kind) {
    if (kind == ptDateTime)
        throw Exception(SUnsupportedValueType);
    throw Exception(Format(SCannotCreateFrom, KindWord(kind)));
}

// An object that is not a TBlob gives nullptr, which the memo and blob conversions below turn into
// None.
TBlob* BlobAt(const void* value) {
    return dynamic_cast<TBlob*>(TData::GetObjectFromBuf(value));
}

// A day number (1 = 0001-01-01) is the proleptic ordinal Python's dates use.
PyObject* DateOfDayNumber(int32_t day, bool asDateTime) {
    // 3652059 is the ordinal of 9999-12-31, the last day Python's dates can hold. Checking first
    // gives the module's own message in place of the interpreter's.
    if (day < 1 || day > 3652059)
        throw Exception(Format("'%d.%d' is not a valid timestamp", day, 0));
    EnsureDateTimeApi();
    TPyRef ordinal(CheckPy(PyLong_FromLong(day)));
    TPyRef date(CheckPy(PyObject_CallMethod(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType),
                                            "fromordinal", "O", ordinal.Get())));
    if (!asDateTime)
        return date.Release();
    // Taken apart and rebuilt at midnight, since the ordinal was turned into a plain date.
    return PyDateTimeOf(PyDateTime_GET_YEAR(date.Get()), PyDateTime_GET_MONTH(date.Get()),
                        PyDateTime_GET_DAY(date.Get()), 0, 0, 0, 0);
}

// Each division removes the unit just taken: 37230005 leaves 5 ms and 37230 s, then 30 s and 620
// min, then 20 min and 10 h. The hour has no upper limit here; 86400000 gives hour 24, which the
// time constructor refuses.
void SplitMilliseconds(int64_t ms, int& hour, int& minute, int& second, int& milli) {
    if (ms < 0)
        throw Exception(Format("'%d.%d' is not a valid timestamp", 693594, int32_t(ms)));
    milli = int(ms % 1000);
    ms /= 1000;
    second = int(ms % 60);
    ms /= 60;
    minute = int(ms % 60);
    hour = int(ms / 60);
}

} // namespace

// A negative length is read as an empty text, as it is in the wide version below.
PyObject* TPythonCursor::StringToPython(const char* value, int32_t length) {
    return PyTextOfUTF8(value, size_t(length < 0 ? 0 : length));
}

PyObject* TPythonCursor::WideStringToPython(const char16_t* value, int32_t length) {
    return PyTextOfUTF16(value, size_t(length < 0 ? 0 : length));
}

PyObject* TPythonCursor::MemoToPython(TObject* object) {
    auto* blob = dynamic_cast<TBlob*>(object);
    if (blob == nullptr || blob->IsNull())
        return PyNewRef(Py_None);
    // The blob itself says how its text is held: a Unicode one is read as UTF-16, any other as
    // UTF-8 bytes.
    if (blob->IsUnicode())
        return WideMemoToPython(blob);
    const std::string text = blob->GetAsAnsiString();
    return PyTextOfUTF8(text.data(), text.size());
}

PyObject* TPythonCursor::WideMemoToPython(TObject* object) {
    auto* blob = dynamic_cast<TBlob*>(object);
    if (blob == nullptr || blob->IsNull())
        return PyNewRef(Py_None);
    const std::u16string text = blob->GetAsWideString();
    return PyTextOfUTF16(text.data(), text.size());
}

PyObject* TPythonCursor::BytesToPython(const void* value, int32_t length) {
    // A length below 1 gives an empty bytes object and `value` is then not read, so it may be
    // null.
    return PyBytes_FromStringAndSize(static_cast<const char*>(value), length < 1 ? 0 : length);
}

PyObject* TPythonCursor::BytesToBinary(const void* value, int32_t length) {
    TPyRef bytes(BytesToPython(value, length));
    if (!bytes)
        return nullptr;
    TPythonModuleType* moduleType = ModuleTypeSingleton();
    // Without the module's type the plain bytes object is handed out, so the caller still gets the
    // data, just not wrapped.
    if (moduleType == nullptr || moduleType->BinaryType() == nullptr)
        return bytes.Release();
    return PyObject_CallOneArg(moduleType->BinaryType()->TypeAsObject(), bytes.Get());
}

PyObject* TPythonCursor::BlobToPython(TObject* object) {
    auto* blob = dynamic_cast<TBlob*>(object);
    if (blob == nullptr || blob->IsNull())
        return PyNewRef(Py_None);
    const TBytes bytes = blob->GetAsBytes();
    return BytesToPython(bytes.data(), int32_t(bytes.size()));
}

PyObject* TPythonCursor::BlobToBinary(TObject* object) {
    auto* blob = dynamic_cast<TBlob*>(object);
    if (blob == nullptr || blob->IsNull())
        return PyNewRef(Py_None);
    const TBytes bytes = blob->GetAsBytes();
    return BytesToBinary(bytes.data(), int32_t(bytes.size()));
}

// `kind` says what to make and `dataType` how the bytes at `value` are laid out. The outer switch
// goes by the first and the inner ones by the second; a pair with no case breaks out to
// CannotCreate at the end. `value` must point at a non-null field, as no null flag is looked at
// here.
PyObject* TPythonCursor::FieldToPython(const void* value, TPythonType kind, uint16_t dataType, uint16_t,
                                       int32_t length) {
    const void* held = nullptr;
    // For these types the record holds a pointer to the data, not the data, and `length` describes
    // what it points to. A null pointer is read below with length 0, which gives an empty value
    // and not None.
    if (dataType == dtStringByRef || dataType == dtWideStringByRef || dataType == dtVarBinaryByRef)
        held = ReadAt<const void*>(value);
    switch (kind) {
    case ptUnknown:
    case ptNone:
        return PyNewRef(Py_None);
    case ptLong:
        switch (dataType) {
        case 7: // signed 8 to 64 bits
            return PyLong_FromLong(ReadAt<int8_t>(value));
        case 8:
            return PyLong_FromLong(ReadAt<int16_t>(value));
        case 9:
            return PyLong_FromLong(ReadAt<int32_t>(value));
        case 10:
            return PyLong_FromLongLong(ReadAt<int64_t>(value));
        case 11: // unsigned 8 to 64 bits
            return PyLong_FromUnsignedLong(ReadAt<uint8_t>(value));
        case 12:
            return PyLong_FromUnsignedLong(ReadAt<uint16_t>(value));
        case 13:
            return PyLong_FromUnsignedLong(ReadAt<uint32_t>(value));
        case 14:
            // Needs the unsigned call: values from 2^63 up would come out negative through the
            // signed one.
            return PyLong_FromUnsignedLongLong(ReadAt<uint64_t>(value));
        }
        break;
    case ptFloat:
        switch (dataType) {
        case dtSingle:
            return PyFloat_FromDouble(ReadAt<float>(value));
        case dtDouble:
        case dtExtended:
            // Extended is read as the same 8-byte double as dtDouble, so that is what the record
            // has to hold for it.
            return PyFloat_FromDouble(ReadAt<double>(value));
        // Exact numbers keep every digit: a float would lose those past the 15th.
        case dtCurrency:
        case dtDecimalCurrency:
            return DecimalFromCurrency(ReadAt<int64_t>(value));
        case dtDecimalBCD:
            return DecimalFromBcd(*static_cast<const TBcd*>(value));
        }
        break;
    case ptUnicode:
        switch (dataType) {
        case dtString:
        case dtFixedString:
        case dtGuid:
            return StringToPython(static_cast<const char*>(value), length);
        case dtStringByRef:
            return StringToPython(static_cast<const char*>(held), held == nullptr ? 0 : length);
        case dtWideString:
        case dtFixedWideString:
            return WideStringToPython(static_cast<const char16_t*>(value), length);
        case dtWideStringByRef:
            return WideStringToPython(static_cast<const char16_t*>(held), held == nullptr ? 0 : length);
        case dtMemo:
        case dtXml:
            return MemoToPython(BlobAt(value));
        case dtWideMemo:
            return WideMemoToPython(BlobAt(value));
        }
        break;
    case ptBytes:
    case ptBinary: {
        const bool binary = kind == ptBinary;
        switch (dataType) {
        case dtFixedBinary:
        case dtVarBinary:
            return binary ? BytesToBinary(value, length) : BytesToPython(value, length);
        case dtVarBinaryByRef:
            return binary ? BytesToBinary(held, held == nullptr ? 0 : length)
                          : BytesToPython(held, held == nullptr ? 0 : length);
        case dtBlob:
            return binary ? BlobToBinary(BlobAt(value)) : BlobToPython(BlobAt(value));
        }
        break;
    }
    case ptDate:
        if (dataType == dtDate)
            return DateOfDayNumber(ReadAt<int32_t>(value), false);
        // The time of day is simply dropped; nothing is rounded to the next day.
        if (dataType == dtSQLTimeStamp) {
            const auto s = ReadAt<TSQLTimeStamp>(value);
            return PyDateOf(s.Year, s.Month, s.Day);
        }
        break;
    case ptTime: {
        int h, m, s, ms;
        switch (dataType) {
        case dtTime:
            SplitMilliseconds(ReadAt<int32_t>(value), h, m, s, ms);
            // The column counts milliseconds and Python microseconds, hence the factor of 1000
            // wherever SplitMilliseconds is used.
            return PyTimeOf(h, m, s, ms * 1000);
        case dtSQLTimeStamp:
        case dtPythonSQLTime: {
            const auto t = ReadAt<TSQLTimeStamp>(value);
            return PyTimeOf(t.Hour, t.Minute, t.Second, int(t.Fractions));
        }
        // A date-time's time of day, a DATETIMEOFFSET's on its own clock.
        case dtDateTime:
            // A dtDateTime is a double counting milliseconds, with the day number times 86400000
            // in it. The remainder is the time of day, and it is below 86400000, so it fits 32
            // bits.
            SplitMilliseconds(int32_t(int64_t(ReadAt<double>(value)) % 86400000), h, m, s, ms);
            return PyTimeOf(h, m, s, ms * 1000);
        case dtSQLTimeStampOffset: {
            const auto t = ReadAt<TSQLTimeStampOffset>(value);
            return PyTimeOf(t.Hour, t.Minute, t.Second, int(t.Fractions));
        }
        case dtPythonTime: {
            // hour, minute, second (16-bit each), then the microseconds.
            const auto* p = static_cast<const uint8_t*>(value);
            // This packed layout is the one StrToPythonTime writes. The microseconds start at
            // offset 6, which is not a multiple of four, so they have to go through ReadAt.
            return PyTimeOf(ReadAt<uint16_t>(p), ReadAt<uint16_t>(p + 2), ReadAt<uint16_t>(p + 4),
                            int(ReadAt<uint32_t>(p + 6)));
        }
        }
        break;
    }
    case ptDateTime: {
        int h, m, s, ms;
        switch (dataType) {
        case dtDate:
            return DateOfDayNumber(ReadAt<int32_t>(value), true);
        case dtTime:
            SplitMilliseconds(ReadAt<int32_t>(value), h, m, s, ms);
            // A time on its own has no date to give, so it is placed on 0001-01-01, the first day
            // Python can hold; the two time layouts below do the same.
            return PyDateTimeOf(1, 1, 1, h, m, s, ms * 1000);
        case dtDateTime: {
            const int64_t total = int64_t(ReadAt<double>(value));
            // Day numbers start at 1, so anything under one full day of milliseconds has no date.
            // 90000000 is day 1 with 3600000 left over: 0001-01-01 01:00.
            if (total < 86400000)
                throw Exception(Format("'%d.%d' is not a valid timestamp", int32_t(total / 86400000), 0));
            TPyRef date(DateOfDayNumber(int32_t(total / 86400000), false));
            SplitMilliseconds(total % 86400000, h, m, s, ms);
            return PyDateTimeOf(PyDateTime_GET_YEAR(date.Get()), PyDateTime_GET_MONTH(date.Get()),
                                PyDateTime_GET_DAY(date.Get()), h, m, s, ms * 1000);
        }
        case dtSQLTimeStamp:
            return PyDateTimeOf(ReadAt<TSQLTimeStamp>(value));
        case dtSQLTimeStampOffset:
            return PyDateTimeOf(ReadAt<TSQLTimeStampOffset>(value));
        case dtPythonTime: {
            const auto* p = static_cast<const uint8_t*>(value);
            return PyDateTimeOf(1, 1, 1, ReadAt<uint16_t>(p), ReadAt<uint16_t>(p + 2),
                                ReadAt<uint16_t>(p + 4), int(ReadAt<uint32_t>(p + 6)));
        }
        case dtPythonSQLTime: {
            const auto t = ReadAt<TSQLTimeStamp>(value);
            return PyDateTimeOf(1, 1, 1, t.Hour, t.Minute, t.Second, int(t.Fractions));
        }
        }
        break;
    }
    case ptBool:
        // The field is 16 bits wide and any non-zero value counts as true.
        if (dataType == dtBoolean)
            return PyNewRef(ReadAt<uint16_t>(value) != 0 ? Py_True : Py_False);
        break;
    default:
        throw Exception(SUnsupportedValueType);
    }
    CannotCreate(kind);
}

// Each value is made straight from the variant's own form, so no form is read as
// another and no text is read past its end.
PyObject* TPythonCursor::VariantToPython(const Variant& value, uint16_t dataType, int32_t) {
    // No kind is passed in, so the data type alone decides what is built, and the variant's own
    // form decides how it is read.
    if (value.IsEmpty() || value.IsNull())
        return PyNewRef(Py_None);
    switch (dataType) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
        return PyLong_FromLongLong(value.AsInt64());
    case 14:
        // Kept apart from the smaller integers, which all fit a signed 64-bit value; this one may
        // not.
        return PyLong_FromUnsignedLongLong(value.AsUInt64());
    case dtSingle:
    case dtDouble:
    case dtExtended:
        return PyFloat_FromDouble(value.AsDouble());
    case dtCurrency:
    case dtDecimalCurrency:
    case dtDecimalBCD:
        // Exact numbers become Decimal here too, as they do in FieldToPython, whichever of the
        // three types the column has.
        return DecimalFromBcd(VariantToBcd(value));
    case dtBoolean:
        return PyNewRef(value.AsBoolean() ? Py_True : Py_False);
    case dtFixedBinary:
    case dtVarBinary:
    case dtFixedBinaryByRef:
    case dtVarBinaryByRef:
    case dtBlob: {
        // Binary data may arrive as a byte array, as a blob object or as a string. They are tried
        // in this order, and the string's bytes are taken as they stand, without decoding.
        if (VarIsArray(value)) {
            const TBytes bytes = VarArrayToBytes(value);
            return BytesToPython(bytes.data(), int32_t(bytes.size()));
        }
        if (auto* blob = dynamic_cast<TBlob*>(VarToObjectRef(value)))
            return BlobToPython(blob);
        const std::string text = value.AsString();
        return BytesToPython(text.data(), int32_t(text.size()));
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtPythonSQLTime:
    case dtSQLTimeStampOffset: {
        // Only a value that really carries an offset gives an aware datetime. Any other value of
        // such a column goes on below and comes out without a zone.
        if (dataType == dtSQLTimeStampOffset && VarIsSQLTimeStampOffset(value))
            return PyDateTimeOf(VariantToSQLTimeStampOffset(value));
        // Timestamps are read as such; anything else is taken as a floating date-time and
        // converted, so that the three results below can all be built from one stamp.
        const TSQLTimeStamp s = VarIsSQLTimeStamp(value) || VarIsSQLTimeStampOffset(value)
                                    ? VariantToSQLTimeStamp(value)
                                    : DateTimeToSQLTimeStamp(value.AsDateTime());
        if (dataType == dtDate)
            return PyDateOf(s.Year, s.Month, s.Day);
        if (dataType == dtTime || dataType == dtPythonSQLTime)
            return PyTimeOf(s.Hour, s.Minute, s.Second, int(s.Fractions));
        return PyDateTimeOf(s);
    }
    default:
        break;
    }
    // Reached by the text types and all others without a case above. The variant's type is tested
    // before the object is asked for, and what is neither an object nor 8-bit text is read as wide
    // text.
    if (auto* blob = dynamic_cast<TBlob*>(value.VType() == varObjectRef ? VarToObjectRef(value) : nullptr))
        return blob->IsUnicode() ? WideMemoToPython(blob) : MemoToPython(blob);
    if (const std::string* text = value.AnsiPtr())
        return PyTextOfUTF8(text->data(), text->size());
    const std::u16string wide = value.AsWideString();
    return PyTextOfUTF16(wide.data(), wide.size());
}

} // namespace tessaly

// ---- the module's time converters

namespace tessaly {

namespace {

const TFormatSettings& TimeSettings(const TConvertInfo& info) {
    return info.FormatSettings != nullptr ? *info.FormatSettings : PythonFormatSettings();
}

// The source text trimmed; a time alone gets today's local date in front of it.
std::string TimeText(const TConvertInfo& info, std::string text) {
    const std::string_view trimmed = TrimText(text);
    text.assign(trimmed.begin(), trimmed.end());
    // A blank inside the text is taken to mean that a date is already there. This is why the text
    // is trimmed first: a blank at either end would otherwise count.
    if (text.find(' ') == std::string::npos) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        TSQLTimeStamp today{};
        // The C library counts years from 1900 and months from 0.
        today.Year = uint16_t(local.tm_year + 1900);
        today.Month = uint16_t(local.tm_mon + 1);
        today.Day = uint16_t(local.tm_mday);
        std::string date;
        // Written with the same short date format that ParseTime then reads, so the added date
        // parses whatever the format settings are.
        TDataConverters::SQLTimeStampToStr(&today, 0, date, TimeSettings(info).ShortDateFormat,
                                           TimeSettings(info));
        text = date + " " + text;
    }
    return text;
}

TConvertStatus ParseTime(TConvertInfo& info, const std::string& source, TSQLTimeStamp& stamp) {
    const TFormatSettings& settings = TimeSettings(info);
    // The stamp comes back with the date as well as the time; a caller that wants only the time of
    // day has to pick it out.
    return TDataConverters::StrToSQLTimeStamp(TimeText(info, source),
                                              settings.ShortDateFormat + " " + settings.LongTimeFormat,
                                              &stamp, info.IgnoreConvertErrors);
}

std::string AnsiSource(const TConvertInfo& info) {
    return std::string(static_cast<const char*>(info.Source), size_t(std::max(info.SourceLen, 0)));
}

// The copy's own status, a text that does not fit reported as an overflow.
TConvertStatus CopyText(TConvertInfo& info, const std::string& text, TConvertStatus status) {
    int32_t length = int32_t(text.size());
    const TConvertStatus copied =
        TDataConverters::CopyPAnsiChar(text.c_str(), 0, length, static_cast<char*>(info.Dest),
                                       info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
    // Set even when the conversion failed, so that SourceLen then describes the text and no longer
    // the source.
    info.SourceLen = length;
    // A failure to format outranks the result of the copy, which would otherwise hide it by
    // succeeding on an empty text.
    if (status != csSuccess)
        return status;
    return copied == csStringTruncated ? csValueOverflow : copied;
}

std::string SQLTimeText(TConvertInfo& info, TConvertStatus& status) {
    // The format is fitted to the destination's length before the date is removed from the result.
    const std::string format = TDataConverters::FitDateTimeFormat(info.Format, info.DestLen);
    std::string text;
    status =
        TDataConverters::SQLTimeStampToStr(info.Source, info.SourceScale, text, format, TimeSettings(info));
    // Everything up to the first blank is the date: "01.01.2024 10:20:30" becomes "10:20:30". A
    // text without a blank is kept whole.
    const size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        const std::string_view rest = TrimText(std::string_view(text).substr(blank + 1));
        text.assign(rest.begin(), rest.end());
    }
    return text;
}

} // namespace

TConvertStatus TPythonDataConverters::StrToPythonTime(TConvertInfo& info) {
    TSQLTimeStamp stamp{};
    const TConvertStatus status = ParseTime(info, AnsiSource(info), stamp);
    // The destination is left untouched on failure. On success it receives 10 bytes: three 16-bit
    // parts, then the 32-bit microseconds, with the date dropped.
    if (status == csSuccess) {
        auto* p = static_cast<uint8_t*>(info.Dest);
        const uint16_t parts[3] = {stamp.Hour, stamp.Minute, stamp.Second};
        std::memcpy(p, parts, sizeof parts);
        std::memcpy(p + 6, &stamp.Fractions, 4);
    }
    return status;
}

TConvertStatus TPythonDataConverters::PythonTimeToStr(TConvertInfo& info) {
    const auto* p = static_cast<const uint8_t*>(info.Source);
    uint16_t parts[3];
    uint32_t fraction;
    std::memcpy(parts, p, sizeof parts);
    std::memcpy(&fraction, p + 6, 4);
    std::string text;
    // Starts as a failure: a part out of range leaves the text empty, and this status is what
    // CopyText returns.
    TConvertStatus status = csInvalidDateTimeValue;
    if (parts[0] < 24 && parts[1] < 60 && parts[2] < 60) {
        char buffer[32];
        const char separator = TimeSettings(info).TimeSeparator;
        std::snprintf(buffer, sizeof buffer, "%02u%c%02u%c%02u", unsigned(parts[0]), separator,
                      unsigned(parts[1]), separator, unsigned(parts[2]));
        text = buffer;
        if (info.SourceScale > 0) {
            // Padded to six digits before it is cut, so that leading zeros survive: 5000
            // microseconds at scale 3 give "005000" and then "005". The cut does not round, so
            // 999999 at scale 2 gives ".99".
            std::snprintf(buffer, sizeof buffer, "%06u", unsigned(fraction));
            text += TimeSettings(info).DecimalSeparator;
            text += std::string(buffer).substr(0, size_t(std::min(info.SourceScale, 6)));
        }
        status = csSuccess;
    }
    return CopyText(info, text, status);
}

TConvertStatus TPythonDataConverters::StrToSQLTime(TConvertInfo& info) {
    // Parsed straight into the destination, which therefore holds a whole timestamp, date
    // included. Readers of dtPythonSQLTime use only its time of day.
    return ParseTime(info, AnsiSource(info), *static_cast<TSQLTimeStamp*>(info.Dest));
}

TConvertStatus TPythonDataConverters::WideStrToSQLTime(TConvertInfo& info) {
    const std::u16string wide(static_cast<const char16_t*>(info.Source), size_t(std::max(info.SourceLen, 0)));
    // Turned into UTF-8 so that wide and narrow text share one parser.
    return ParseTime(info, EncodeUtf8(wide), *static_cast<TSQLTimeStamp*>(info.Dest));
}

TConvertStatus TPythonDataConverters::SQLTimeToStr(TConvertInfo& info) {
    TConvertStatus status;
    const std::string text = SQLTimeText(info, status);
    return CopyText(info, text, status);
}

TConvertStatus TPythonDataConverters::SQLTimeToWideStr(TConvertInfo& info) {
    TConvertStatus status;
    const std::u16string text = DecodeUtf8(SQLTimeText(info, status));
    // Counted in UTF-16 units, not in bytes or in the length of the UTF-8 text it came from.
    int32_t length = int32_t(text.size());
    const TConvertStatus copied =
        TDataConverters::CopyPWideChar(text.c_str(), 0, length, static_cast<char16_t*>(info.Dest),
                                       info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
    info.SourceLen = length;
    if (status != csSuccess)
        return status;
    return copied == csStringTruncated ? csValueOverflow : copied;
}

void TPythonConverterManager::RegisterConverters(TConverterManager& manager) {
    using C = TPythonDataConverters;
    // Each pair of types is registered from both sides, with the two functions swapped: the first
    // converts from the first type to the second, the other one back. A change to one line needs
    // the same change in its mirror.
    manager.AddOnDemandConverter(dtPythonTime, dtString, C::PythonTimeToStr, C::StrToPythonTime);
    manager.AddOnDemandConverter(dtString, dtPythonTime, C::StrToPythonTime, C::PythonTimeToStr);
    manager.AddOnDemandConverter(dtPythonSQLTime, dtString, C::SQLTimeToStr, C::StrToSQLTime);
    manager.AddOnDemandConverter(dtString, dtPythonSQLTime, C::StrToSQLTime, C::SQLTimeToStr);
    manager.AddOnDemandConverter(dtPythonSQLTime, dtWideString, C::SQLTimeToWideStr, C::WideStrToSQLTime);
    manager.AddOnDemandConverter(dtWideString, dtPythonSQLTime, C::WideStrToSQLTime, C::SQLTimeToWideStr);
    // A cast of text to a time reads every kind of text column (held by reference, long)
    // as it reads to a timestamp, whose time of day it keeps.
    for (const uint16_t text : {dtStringByRef, dtWideStringByRef, dtMemo, dtWideMemo})
        if (manager.FindOnDemandConverter(text, dtPythonSQLTime) == nullptr)
            manager.AddOnDemandConverterWithDest(text, dtSQLTimeStamp, dtPythonSQLTime);
}

} // namespace tessaly
