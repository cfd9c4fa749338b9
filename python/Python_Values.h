#pragma once
// Python objects from record and parameter values, and the parts of Python values
// that parameters need. The datetime C API and the standard-library types used here
// (decimal.Decimal, datetime.timezone) are looked up once per process, on first use,
// under the interpreter lock.
//
// Every builder returns a new reference, or nullptr with the interpreter's error
// pending.

#include "python/PythonApi.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaly {

struct TBcd;
struct TSQLTimeStamp;
struct TSQLTimeStampOffset;

namespace PythonValuesConsts {
constexpr const char* SDecimalTooLong = "invalid parameter value";
constexpr const char* SOffsetNotMinutes = "invalid parameter value";
} // namespace PythonValuesConsts

// decimal.Decimal, borrowed; nullptr with the import error pending.
PyTypeObject* PythonDecimalType();
bool IsPythonDecimal(PyObject* object);

// ---- builders

// Every digit of the record, with its own scale ("1.50" stays 1.50).
PyObject* DecimalFromBcd(const TBcd& bcd);
// An amount held as the value times 10^4.
PyObject* DecimalFromCurrency(int64_t scaled);
PyObject* DecimalFromDouble(double value);
PyObject* PyDateOf(int year, int month, int day);
PyObject* PyTimeOf(int hour, int minute, int second, int microsecond);
PyObject* PyDateTimeOf(int year, int month, int day, int hour, int minute, int second, int microsecond);
PyObject* PyDateTimeOf(const TSQLTimeStamp& stamp);
// The value's own clock time with datetime.timezone of its offset.
PyObject* PyDateTimeOf(const TSQLTimeStampOffset& stamp);
// datetime.timezone of the offset in minutes; borrowed, kept for the process.
PyObject* PyTimeZoneOf(int32_t minutes);
// The whole text: a zero unit inside it is a character like any other. Unpaired
// surrogates pass, as the server stores them.
PyObject* PyTextOfUTF16(const char16_t* text, size_t units);
// Strict UTF-8; invalid bytes leave UnicodeDecodeError pending.
PyObject* PyTextOfUTF8(const char* text, size_t bytes);

// ---- readers (the object's kind is checked by the caller)

// The UTF-16 units of a str, unpaired surrogates kept.
void PyTextToUTF16(PyObject* text, std::u16string& units);
// The digits of a finite Decimal as text for the decimal record ("-12.340"), and its
// precision (digits in all) and scale; false for NaN, infinities and values beyond
// 38 digits.
bool DecimalToText(PyObject* value, std::string& text);
// The fields of a date, time or datetime object. PyDateTimeZone gives false for a naive
// value and true with the offset in minutes for an aware one; it raises a value fault
// (EPythonValueFault) when the offset is not a whole number of minutes.
void PyDateParts(PyObject* value, TSQLTimeStamp& stamp);
void PyTimeParts(PyObject* value, TSQLTimeStamp& stamp);
void PyDateTimeParts(PyObject* value, TSQLTimeStamp& stamp);
bool PyDateTimeZone(PyObject* value, int32_t& minutes);

bool IsPyDate(PyObject* object);
bool IsPyTime(PyObject* object);
bool IsPyDateTime(PyObject* object);

} // namespace tessaly

namespace tessaly {

class TConverterManager;
struct TConvertInfo;
enum TConvertStatus : uint8_t;

// The converters between the module's own time types (251, a time of day alone; 252, a
// time of day in a timestamp) and text.
class TPythonDataConverters {
public:
    static TConvertStatus StrToPythonTime(TConvertInfo& info);
    static TConvertStatus PythonTimeToStr(TConvertInfo& info);
    static TConvertStatus StrToSQLTime(TConvertInfo& info);
    static TConvertStatus SQLTimeToStr(TConvertInfo& info);
    static TConvertStatus WideStrToSQLTime(TConvertInfo& info);
    static TConvertStatus SQLTimeToWideStr(TConvertInfo& info);
};

class TPythonConverterManager {
public:
    // Registers the six converters once per process.
    static void RegisterConverters(TConverterManager& manager);
};

} // namespace tessaly
