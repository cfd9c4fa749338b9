/*
 * Supplies the Python module's identity texts, its documentation strings and its number and date
 * format settings. The identity texts build on each other: the DBMS name feeds the short name, the
 * product name and the home page, and GetDescription joins them with a description set at
 * start-up. The format settings and the two replaceable texts sit in unit objects, filled by
 * PythonConstsInitialize and the setters and emptied by PythonConstsFinalize. A read outside that
 * span gets an empty text or the library's default settings instead of a null. The other doc texts
 * are literals and need no start-up.
 */
#include "python/Python_Consts.h"

#include <memory>

#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

TUnitObject<TFormatSettings> GPythonFormatSettings{"The module's format settings", "Python_Consts"};
TUnitObject<std::string> GModuleDescription{"The module description", "Python_Consts"};
TUnitObject<std::string> GConnectDoc{"The documentation of connect", "Python_Consts"};

// Lets the getters below return a reference whether or not a text was set; callers see an empty
// string and need no null test.
const std::string& TextOrEmpty(const TUnitObject<std::string>& text) {
    // Static, so that the reference returned for an unset text stays valid after the call; a local
    // string would be gone by then.
    static const std::string empty;
    const std::string* value = text.Find();
    return value != nullptr ? *value : empty;
}

} // namespace

// ---- TPythonModuleInfo ---------------------------------------------------------------

// The base knows no module: an empty name stops module creation with its message.
std::string TPythonModuleInfo::GetModuleName() const {
    return std::string();
}

std::string TPythonModuleInfo::GetDBMSName() const {
    return std::string();
}

// Makes the DBMS name fit for a path: spaces are dropped and capitals lowered, so "SQL Server"
// becomes "sqlserver". An empty name gives an empty result.
std::string TPythonModuleInfo::GetDBMSShortName() const {
    std::string result;
    // The string GetDBMSName returns is a temporary, which the range-for keeps alive until the
    // loop ends.
    for (const char c : GetDBMSName()) {
        if (c == ' ')
            continue;
        // Lowers A to Z by arithmetic, with no use of the locale: 'S' - 'A' + 'a' is 's'. Every
        // other character passes unchanged, digits, punctuation and the bytes of non-ASCII UTF-8
        // letters included.
        result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return result;
}

// Relative, with no leading slash, because GetHomePage puts it after a slash of its own. "SQL
// Server" gives python/sqlserver; an empty DBMS name leaves just "python/".
std::string TPythonModuleInfo::GetHomePagePath() const {
    return "python/" + GetDBMSShortName();
}

std::string TPythonModuleInfo::GetVersion() const {
    return std::string();
}

// The DBMS name is used as it stands here, spaces and capitals kept: "SQL Server" gives "DB-API
// Connector for SQL Server". With an empty name the text ends in "for " and its blank.
std::string TPythonModuleInfo::GetProductName() const {
    return "DB-API Connector for " + GetDBMSName();
}

std::string TPythonModuleInfo::GetFullProductName() const {
    return "Velmor " + GetProductName();
}

std::string TPythonModuleInfo::GetHomePage() const {
    return "https://www.velmor.example/" + GetHomePagePath();
}

// Blocks are parted by an empty line, written as two CR LF pairs like those in the doc texts
// below. Nothing is left out when a part is empty: without a module description two separators
// follow each other, and without a version the line reads "Version: " and stops.
std::string TPythonModuleInfo::GetDescription() const {
    return GetFullProductName() + "\r\n\r\n" + PythonDocs::ModuleDescription() +
           "\r\n\r\nVersion: " + GetVersion() + "\r\n\r\nHomepage:\r\n    " + GetHomePage();
}

const TPythonModuleInfo& TPythonModuleInfo::Class() {
    // Built on the first call and shared by all later ones; C++ makes that first construction run
    // once even when threads race for it. The object is of this class itself, so its module name,
    // DBMS name and version are empty.
    static const TPythonModuleInfo info;
    return info;
}

// Position matters to code that indexes this array: 0 is "named" (:name markers) and 1 is "qmark"
// (? markers), both spelled as DB-API's paramstyle wants them. The fixed size of 2 makes the
// compiler refuse a third name until the size is changed too.
const char* const PythonParamStyleNames[2] = {"named", "qmark"};

// Before PythonConstsInitialize and after PythonConstsFinalize there is no settings object, and
// the library's current defaults stand in. The reference points into shared state, so take it
// afresh for each use instead of keeping it past the finalizer.
const TFormatSettings& PythonFormatSettings() {
    const TFormatSettings* settings = GPythonFormatSettings.Find();
    return settings != nullptr ? *settings : DefaultFormatSettings();
}

// ---- doc texts -----------------------------------------------------------------------

namespace PythonDocs {

// Returns a reference to the stored string, not a copy: do not hold it across a call of
// SetModuleDescription, which puts another string in its place.
const std::string& ModuleDescription() {
    return TextOrEmpty(GModuleDescription);
}

const std::string& ConnectDoc() {
    return TextOrEmpty(GConnectDoc);
}

// Set once by a unit's start-up; a second call replaces the text.
void SetModuleDescription(const std::string& text) {
    // The old text is let go before the new one is started. On the first call there is none yet,
    // so this relies on Stop doing nothing for an empty unit object.
    GModuleDescription.Stop();
    GModuleDescription.Start(std::make_unique<std::string>(text));
}

// Replaces the text in the same two steps as SetModuleDescription; a reference taken earlier from
// ConnectDoc belongs to the text that is dropped here.
void SetConnectDoc(const std::string& text) {
    GConnectDoc.Stop();
    GConnectDoc.Start(std::make_unique<std::string>(text));
}

// The compiler joins adjacent literals with nothing between them, so each line of text carries its
// own \r\n; leaving one out runs two lines together. Being literals, these texts stay valid until
// the process ends, after PythonConstsFinalize too.
const char* const DateDoc = "Creates an object that holds a date value.\r\n"
                            "\r\n"
                            "SYNTAX\r\n"
                            "\r\n"
                            "    Date(year, month, day)\r\n"
                            "\r\n"
                            "ARGUMENTS\r\n"
                            "\r\n"
                            "    `year`, `month`, `day`\r\n"
                            "        Integers: the year (1 to 9999), the month (1 to 12) and the day\r\n"
                            "        of the month.\r\n"
                            "\r\n"
                            "RETURN VALUE\r\n"
                            "\r\n"
                            "    A `datetime.date` object. Values that `datetime.date` refuses raise\r\n"
                            "    its ValueError.";

// Halves to even means that 0.5 microseconds becomes 0 and 1.5 becomes 2. The remark covers a
// second such as 1.9999996: its fraction rounds to 1000000 microseconds, one more than the 999999
// that datetime.time accepts.
const char* const TimeDoc = "Creates an object that holds a time value.\r\n"
                            "\r\n"
                            "SYNTAX\r\n"
                            "\r\n"
                            "    Time(hour, minute, second[, tzinfo])\r\n"
                            "\r\n"
                            "ARGUMENTS\r\n"
                            "\r\n"
                            "    `hour`, `minute`\r\n"
                            "        Integers: the hour (0 to 23) and the minute (0 to 59).\r\n"
                            "    `second`\r\n"
                            "        A number of seconds (0 to 59); its fraction becomes microseconds,\r\n"
                            "        rounded to the nearest (halves to even).\r\n"
                            "    `tzinfo`\r\n"
                            "        Optional: the time zone object passed to `datetime.time`.\r\n"
                            "\r\n"
                            "RETURN VALUE\r\n"
                            "\r\n"
                            "    A `datetime.time` object.\r\n"
                            "\r\n"
                            "REMARKS\r\n"
                            "\r\n"
                            "    A fraction that rounds up to a whole second is refused by `datetime.time`.";

const char* const TimestampDoc = "Creates an object that holds a timestamp value.\r\n"
                                 "\r\n"
                                 "SYNTAX\r\n"
                                 "\r\n"
                                 "    Timestamp(year, month, day[, hour, minute, second, tzinfo])\r\n"
                                 "\r\n"
                                 "ARGUMENTS\r\n"
                                 "\r\n"
                                 "    `year`, `month`, `day`\r\n"
                                 "        Integers: the date.\r\n"
                                 "    `hour`, `minute`\r\n"
                                 "        Optional integers; 0 when left out.\r\n"
                                 "    `second`\r\n"
                                 "        Optional number of seconds; its fraction becomes microseconds,\r\n"
                                 "        rounded to the nearest (halves to even); 0 when left out.\r\n"
                                 "    `tzinfo`\r\n"
                                 "        Optional: the time zone object passed to `datetime.datetime`.\r\n"
                                 "\r\n"
                                 "RETURN VALUE\r\n"
                                 "\r\n"
                                 "    A `datetime.datetime` object.\r\n"
                                 "\r\n"
                                 "REMARKS\r\n"
                                 "\r\n"
                                 "    With only a date the value is midnight of that day.";

// The offset can move the result to another day: 79200 ticks is 22:00 UTC on 1970-01-01, and with
// an offset of two hours ahead the date is 1970-01-02.
const char* const DateFromTicksDoc =
    "Creates an object that holds a date value from the given ticks value\r\n"
    "(number of seconds since the epoch).\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    DateFromTicks(ticks)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `ticks`\r\n"
    "        Seconds since 1970-01-01 00:00 UTC.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    A `datetime.date` object: the local date at that instant, taken\r\n"
    "    with the current offset from UTC.";

const char* const TimeFromTicksDoc =
    "Creates an object that holds a time value from the given ticks value (number\r\n"
    "of seconds since the epoch).\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    TimeFromTicks(ticks)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `ticks`\r\n"
    "        Seconds since 1970-01-01 00:00 UTC; the fraction becomes\r\n"
    "        microseconds.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    A `datetime.time` object: the local time of day at that instant,\r\n"
    "    taken with the current offset from UTC.";

// Unlike the date form this keeps the fraction: with an offset of two hours ahead, 0.25 ticks is
// 1970-01-01 02:00:00 and 250000 microseconds.
const char* const TimestampFromTicksDoc =
    "Creates an object that holds a timestamp value from the given ticks value\r\n"
    "(number of seconds since the epoch).\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    TimestampFromTicks(ticks)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `ticks`\r\n"
    "        Seconds since 1970-01-01 00:00 UTC; the fraction becomes\r\n"
    "        microseconds.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    A `datetime.datetime` object: the local date and time at that\r\n"
    "    instant, taken with the current offset from UTC.";

// The copy is part of the promise: changing a bytearray after the call leaves the binary object as
// it was. A str can hold more bytes than characters, since "é" takes two in UTF-8.
const char* const BinaryFunctionDoc =
    "Creates an object that holds binary data.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    Binary(value)\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `value`\r\n"
    "        A str (stored as its UTF-8 bytes), bytes, bytearray, array.array,\r\n"
    "        binary or any other object that exports a buffer.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    A `binary` object holding a copy of the bytes.";

const char* const BinaryTypeDoc =
    "This type object describes an object that holds binary data. By default, this\r\n"
    "type is used for the values of binary and image columns, and a parameter\r\n"
    "given as a `binary` object is bound as a BLOB.\r\n"
    "\r\n"
    "ATTRIBUTES\r\n"
    "\r\n"
    "    `value`\r\n"
    "        The bytes held, as a bytes object; assigning a new value stores\r\n"
    "        a copy of it. The object exports its bytes read-only through the\r\n"
    "        buffer protocol.";

const char* const BinaryValueDoc = "Description of the `binary.value` member is not available yet.";

// An int is looked up among the codes, the keys of the dict, and a str among the names, its
// values. The name match is exact, so a name in another case is not found. len() counts codes, so
// two codes that share a name count as two.
const char* const DbTypeDoc = "Type objects are used to establish type correspondence\r\n"
                              "between the type codes of result columns and the DB API type groups.\r\n"
                              "\r\n"
                              "SYNTAX\r\n"
                              "\r\n"
                              "    code in STRING\r\n"
                              "    code == STRING\r\n"
                              "\r\n"
                              "ATTRIBUTES\r\n"
                              "\r\n"
                              "    `name`\r\n"
                              "        The name of the group, for example STRING.\r\n"
                              "    `values`\r\n"
                              "        A dict mapping each database type code of the group to the\r\n"
                              "        name of its database type.\r\n"
                              "\r\n"
                              "REMARKS\r\n"
                              "\r\n"
                              "    The module defines the groups STRING, BINARY, NUMBER, DATETIME,\r\n"
                              "    ROWID and SPECIFIC. A type code (an int) is in a group when the\r\n"
                              "    group holds it, and then also compares equal to the group; a type\r\n"
                              "    name (a str) is in a group when one of its values equals it\r\n"
                              "    exactly. Other kinds of values raise NotSupportedError.\r\n"
                              "    len() gives the number of codes of the group, and the group reads\r\n"
                              "    as a sequence of (code, name) tuples.\r\n"
                              "    str() shows the dict of values.";

const char* const SpecificDoc = "Description of the `specific` class is not available yet.";
const char* const NaNDoc = "Description of the `NaN` type is not available yet.";
const char* const InfinityDoc = "Description of the `Infinity` type is not available yet.";
const char* const NegInfinityDoc = "Description of the `NegInfinity` type is not available yet.";

// Warning stands beside Error, not under it, so a handler for Error lets a Warning pass. The
// parent class that each of these texts names has to agree with the base given to the exception
// where it is created.
const char* const WarningDoc =
    "This exception is raised for important warnings like data truncations while\r\n"
    "inserting, etc. The `Warning` exception is a subclass of the Python\r\n"
    "`Exception` class.";
const char* const ErrorDoc =
    "This exception is the base class of all error exceptions. You can use\r\n"
    "it to catch all errors with a single `except` statement. The `Error` exception\r\n"
    "is a subclass of the Python `Exception` class.";
// A sibling of DatabaseError: a handler for DatabaseError does not catch it. Using a closed
// connection raises this class.
const char* const InterfaceErrorDoc =
    "This exception is raised for errors that are related to the database interface\r\n"
    "rather than the database itself. The `InterfaceError` exception is a subclass\r\n"
    "of `Error`.";
const char* const DatabaseErrorDoc =
    "This exception is raised for errors that are related to the database.\r\n"
    "The `DatabaseError` exception is a subclass of `Error`.";
const char* const DataErrorDoc =
    "This exception is raised for errors caused by issues with the processed data\r\n"
    "like division by zero, numeric value out of range, etc. The `DataError`\r\n"
    "exception is a subclass of `DatabaseError`.";
// Also the class raised when a call has waited its whole command time-out for another thread's
// call on the same connection.
const char* const OperationalErrorDoc =
    "This exception is raised for errors that are related to the database operation\r\n"
    "and not necessarily under the control of the developer, for example,\r\n"
    "an unexpected disconnect occurs, the data source name isn't found,\r\n"
    "a transaction couldn't be processed, a memory allocation error occurred\r\n"
    "during processing, etc. The OperationalError exception is a subclass\r\n"
    "of `DatabaseError`.";
const char* const IntegrityErrorDoc =
    "This exception raised when the relational integrity of the database\r\n"
    "is affected, for example, a foreign key check fails. The `IntegrityError`\r\n"
    "exception is a subclass of `DatabaseError`.";
const char* const InternalErrorDoc =
    "This exception is raised when the database encounters an internal error,\r\n"
    "for example, the cursor isn't valid anymore, the transaction is out of sync,\r\n"
    "etc. The `InternalError` exception is a subclass of `DatabaseError`.";
const char* const ProgrammingErrorDoc =
    "This exception is raised for programming errors, for example, table not found\r\n"
    "or already exists, syntax error in the SQL statement, wrong number\r\n"
    "of parameters specified, etc. The `ProgrammingError` exception is a subclass\r\n"
    "of `DatabaseError`.";
const char* const NotSupportedErrorDoc =
    "This exception is raised when a method or database API isn't supported\r\n"
    "by the database, for example, requesting a `rollback()` on a connection\r\n"
    "that doesn't support transactions or has transactions turned off.\r\n"
    "The `NotSupportedError` exception is a subclass of `DatabaseError`.";

} // namespace PythonDocs

// ---- unit ----------------------------------------------------------------------------

// Every conversion of the library that relies on the default settings uses the
// module's separators and patterns, whatever the locale.
void PythonConstsInitialize() {
    // Starts from a copy of the current defaults, so the fields not assigned below keep their
    // values.
    auto settings = std::make_unique<TFormatSettings>(DefaultFormatSettings());
    settings->DecimalSeparator = '.';
    settings->ThousandSeparator = ' ';
    settings->DateSeparator = '-';
    // With these patterns 5 March 2024, seven minutes past two in the afternoon, reads 2024-03-05
    // and 14:07:00.
    settings->ShortDateFormat = "yyyy-mm-dd";
    settings->TimeSeparator = ':';
    settings->LongTimeFormat = "hh:mm:ss";
    // Has to come before the next line: the move leaves `settings` null, and dereferencing it
    // afterwards would be undefined.
    SetDefaultFormatSettings(*settings);
    GPythonFormatSettings.Start(std::move(settings));
}

// Also drops the two texts that the setters stored, after which their getters return an empty
// string. The library defaults set at start-up are not put back, so PythonFormatSettings then
// falls back to whatever defaults are in force.
void PythonConstsFinalize() {
    GConnectDoc.Stop();
    GModuleDescription.Stop();
    GPythonFormatSettings.Stop();
}

} // namespace tessaly
