#pragma once
// Type casts: the argument forms of `addtypecast` (shared by the connection and the
// cursor) and the conversion of one Python value kind into another that a cast asks for.

#include "python/PythonApi.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "python/Python_Types.h"

namespace tessaly {

class TPythonDbObject;
class TData;
class TFieldDesc;
class TQvRecordSet;
class TOnDemandConverter;

namespace PythonTypeCastConsts {
constexpr const char* SIncorrectNumberOfArguments = "incorrect number of arguments";
constexpr const char* SInvalidPythonType = "invalid python type";
constexpr const char* SInvalidDatabaseType = "invalid database type";
constexpr const char* SIncorrectArgumentType = "incorrect argument type";
} // namespace PythonTypeCastConsts

// The body of connection.addtypecast and cursor.addtypecast: adds one cast rule per
// database type or column the arguments name, through the owner's AddTypeCast and
// AddTypeCastByName. Returns None (new reference), or nullptr with the error raised
// through the owner's error handler. Casts added before a failing item stay.
PyObject* ParseTypeCastArgs(TPythonDbObject* owner, PyObject* args);

// The field data type and length a cast to `python` gives: an int N is text of length
// N, a type object the data type of its values' kind with length -1. False when
// `python` is neither, or its kind has no data type.
bool ReadCastPythonType(PyObject* python, uint16_t& dataType, int32_t& fieldLength);

// Whether a cast to `dataType` lets a value that does not convert through: a cast to a
// number (or a Boolean) refuses text that is no such number, or out of its range, with
// a DataError naming the column and the value, where it would otherwise give an
// invented 0 or the range's end. A cast to text keeps cutting a value to its length.
bool CastIgnoresErrors(uint16_t dataType);

// Splits a time text at its decimal separator: "10:20:30.5" gives "10:20:30" and
// 500000 (microseconds; the digits are padded to six, never cut, so seven digits give
// a value the time constructor refuses). Looking from the end, a blank or a time
// separator before any decimal separator means no fraction.
void SplitTimeFraction(const std::string& text, std::string& rest, int32_t& fraction);

// True for trimmed text that holds a time of day and no date ("10:20:30"): a cast to a
// date or a date-time refuses it rather than invent the day.
bool HoldsOnlyATime(std::string_view text);

// `value` (of kind `fromKind`) as a value of kind `toKind`: the value itself when the
// kinds agree. Returns a new reference, or nullptr for "cannot convert" (an exception
// is pending only when the interpreter refused a conversion it was asked for).
PyObject* ApplyTypeCast(PyObject* value, TPythonType fromKind, TPythonType toKind);

// What a value of a cast column must pass before its cast applies, decided once per
// column when its result opens. The converters under a cast read more than a cast may
// take: an integer from "0x10" or "1e3", a Boolean from "1.5", a date of day 0 from
// text that is none or only a time of day (a cast to a date lets a date-time be cut,
// so its converter's faults are let through), and a pair of types with no converter
// at all left the value as it was. Text is read as the server's own CAST reads it,
// except that a time of day alone is never given a date.
enum TCastCheck : uint8_t {
    ccNone,
    ccIntegerText,    // text cast to an integer: decimal digits with an optional sign
    ccBooleanText,    // text cast to a Boolean: an integer's text, or true or false
    ccTemporalText,   // text cast to a time: text that reads as a date, a time or both
    ccDateText,       // text cast to a date or a date-time: text that reads as one with a date
    ccNoConversion,   // a cast to a number or a Boolean that no converter applies
    ccTimeToDate,     // a TIME cast to a date: it has no date to give
    ccTimeToDateTime, // a TIME cast to a date-time: it has no date to give
    ccDateToTime,     // a DATE cast to a time: it has no time of day to give
    ccFloatBoolean    // a float cast to a Boolean: an integer, as the cast to an integer takes
};
TCastCheck CastCheckOf(TFieldDesc* field);

// How a date or time column cast to a date, a time or text is read. The record set
// sets a rule aside when the column's data type already is the rule's (a TIME is held
// as a timestamp, which is a datetime.datetime's target too), and finds no converter
// from a date-time to a time: the cast's target is taken from the rule itself.
struct TTemporalCast {
    // The column's own value of the kind below, read without the record set's
    // converter: the column's own kind (a DATETIMEOFFSET stays aware), or the time of
    // day of a date-time.
    bool Own = false;
    TPythonType Kind = ptUnknown;
    // A refusal (see TCastCheck), ccNone otherwise.
    TCastCheck Check = ccNone;
    // A TIME cast to text: the converter that writes its time of day alone (the
    // timestamp's own writes the day 0 before it); nullptr otherwise.
    TOnDemandConverter* TextConverter = nullptr;
};
TTemporalCast TemporalCastOf(TQvRecordSet& recordSet, TFieldDesc* field);

// Raises EDataMappingError (a DataError) naming the field and the value when the
// non-null value of the field in `record` fails `check`.
void CheckCastValue(TData& data, TFieldDesc* field, const void* record, TCastCheck check);

// A cast's converter that raised on a value out of its range (a DECIMAL(38) past 64
// bits cast to an integer or a Boolean): the same fault as a DataError naming the field
// and the value.
[[noreturn]] void RaiseCastOutOfRange(TData& data, TFieldDesc* field, const void* record);

// Frees the value a field read handed out when it is not the record's own storage
// (`native` false: a converted copy), when the scope ends.
struct TFieldDataRelease {
    void* Data;
    bool Native;
    ~TFieldDataRelease() {
        if (!Native)
            std::free(Data);
    }
};

} // namespace tessaly
