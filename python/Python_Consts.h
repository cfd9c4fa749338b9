#pragma once
// The module's constants: its identity (TPythonModuleInfo), the doc texts of every
// documented Python object, the parameter-style names, the defaults of the Python
// layer's settings and the module's number and date format settings, which start-up
// installs as the process-wide defaults.
//
// Doc texts follow one layout: a summary, then sections ("SYNTAX", "ARGUMENTS",
// "RETURN VALUE", "REMARKS", "ATTRIBUTES"), each a heading, an empty line and a body
// indented by four blanks; lines end with CR LF and the last has no line break.

#include <cstdint>
#include <string>

#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlObject.h"

namespace tessaly {

namespace PythonConsts {
constexpr const char* SModuleNameMissing = "the TPythonModuleInfo.GetModuleName method must be overriden";
} // namespace PythonConsts

// The module's identity. Never instantiated as such: every operation is a class
// function, answered by the one object of each class.
class TPythonModuleInfo : public TObject {
    TESSALY_CLASS(TPythonModuleInfo, TObject)
public:
    virtual std::string GetModuleName() const;
    virtual std::string GetDBMSName() const;
    virtual std::string GetDBMSShortName() const;
    virtual std::string GetHomePagePath() const;
    virtual std::string GetVersion() const;

    std::string GetProductName() const;
    std::string GetFullProductName() const;
    std::string GetHomePage() const;
    // The module's documentation: product, description, version and home page.
    std::string GetDescription() const;

    static const TPythonModuleInfo& Class();
};

enum TPythonParamStyle : uint8_t { psNamed, psQMark };
extern const char* const PythonParamStyleNames[2];

// A time of day of the Python layer.
struct TPythonTime {
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint32_t Fraction; // microseconds
};

// Defaults of the Python layer's settings.
constexpr bool DefaultConnectionPoolingEnabled = false;
constexpr bool DefaultDisablePooling = false;
constexpr int32_t DefaultPoolId = 0;
constexpr int32_t DefaultPoolMinSize = 0;
constexpr int32_t DefaultPoolMaxSize = 100;
constexpr int32_t DefaultPoolLifetime = 0;
constexpr bool DefaultPoolValidate = false;

// The module's format settings (also the process-wide defaults after start-up).
const TFormatSettings& PythonFormatSettings();

namespace PythonDocs {
// Filled at start-up by the SQL Server module's unit; module creation needs both.
const std::string& ModuleDescription();
const std::string& ConnectDoc();
void SetModuleDescription(const std::string& text);
void SetConnectDoc(const std::string& text);

extern const char* const DateDoc;
extern const char* const TimeDoc;
extern const char* const TimestampDoc;
extern const char* const DateFromTicksDoc;
extern const char* const TimeFromTicksDoc;
extern const char* const TimestampFromTicksDoc;
extern const char* const BinaryFunctionDoc;
extern const char* const BinaryTypeDoc;
extern const char* const BinaryValueDoc;
extern const char* const DbTypeDoc;
extern const char* const SpecificDoc;
extern const char* const NaNDoc;
extern const char* const InfinityDoc;
extern const char* const NegInfinityDoc;

extern const char* const WarningDoc;
extern const char* const ErrorDoc;
extern const char* const InterfaceErrorDoc;
extern const char* const DatabaseErrorDoc;
extern const char* const DataErrorDoc;
extern const char* const OperationalErrorDoc;
extern const char* const IntegrityErrorDoc;
extern const char* const InternalErrorDoc;
extern const char* const ProgrammingErrorDoc;
extern const char* const NotSupportedErrorDoc;
} // namespace PythonDocs

void PythonConstsInitialize();
void PythonConstsFinalize();

} // namespace tessaly
