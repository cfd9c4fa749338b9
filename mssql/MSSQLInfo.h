#pragma once
// The small, stateless rules of the SQL Server layer: the enumerations its
// connection and generator share, how SQL Server identifiers are quoted, recognised
// as quoted, split and listed, the provider names with their reverse lookups, and
// the two translations from OLE DB numbers that a stored procedure's parameter
// description arrives in.
//
// A quoted name is only ever one that a parser would read back as exactly one name:
// "[" ... "]" with every inner "]" doubled, or a double quote ... double quote with
// every inner double quote doubled. Anything else counts as unquoted and gets quoted
// (and its quote characters doubled) before it reaches SQL text.

#include <cstdint>
#include <functional>
#include <string>

#include "dataset/QvParamDesc.h"
#include "dataset/QvSQLInfo.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

// ---- enumerations of the SQL Server connection ---------------------------------------

enum TMSProvider : uint8_t {
    prAuto = 0,
    prSQL = 1,
    prNativeClient = 2,
    prCompact = 3,
    prDirect = 4,
    prMSOLEDB = 5
};
enum TMSAuthentication : uint8_t {
    auWindows = 0,
    auServer = 1,
    auADPassword = 2,
    auADIntegrated = 3,
    auADInteractive = 4,
    auActiveDirectoryMSI = 5,
    auSqlPassword = 6,
    auADServicePrincipal = 7
};
enum TMSInitMode : uint8_t { imReadOnly = 0, imReadWrite = 1, imExclusive = 2, imShareRead = 3 };
enum TNativeClientVersion : uint8_t { ncAuto = 0, nc2005 = 1, nc2008 = 2, nc2012 = 3 };
enum TCompactVersion : uint8_t { cvAuto = 0, cv30 = 1, cv35 = 2, cv40 = 3 };
enum TCompactCommitMode : uint8_t { cmAsynchCommit = 0, cmSynchCommit = 1 };
enum TMSOLEDBVersion : uint8_t { oleAuto = 0, ole18 = 1, ole19 = 2 };
enum TMSOLEDBEncryptType : uint8_t { etOptional = 0, etMandatory = 1, etStrict = 2 };
enum TMSOutputEncoding : uint8_t { oeANSI = 0, oeUTF8 = 1, oeUnicode = 2 };
enum TMSLastIdentityValueFunction : uint8_t { vfScopeIdentity = 0, vfIdentCurrent = 1, vfIdentity = 2 };
enum TMSCursorType : uint8_t {
    ctDefaultResultSet = 0,
    ctStatic = 1,
    ctKeyset = 2,
    ctDynamic = 3,
    ctBaseTable = 4
};
using TMSCursorTypes = TEnumSet<TMSCursorType, 8>;
// Told when a record set's cursor type changes under it.
using TCursorTypeChangedProc = std::function<void()>;

// ---- naming rules ----------------------------------------------------------------------

class TMSSQLInfo : public TSQLInfo {
    TESSALY_CLASS(TMSSQLInfo, TSQLInfo)
public:
    using TSQLInfo::TSQLInfo;
    static TSQLInfoClass ClassRef() { return &TSQLInfo::New<TMSSQLInfo>; }

    char LeftQuote() const override { return '['; }
    char RightQuote() const override { return ']'; }
    char ParamQuoteChar() const override { return ';'; }
    // [name] or "name", each well formed (its closing character doubled inside); the
    // base UnQuote undoes either form.
    bool IsQuoted(const std::string& value) const override;
    // The items joined by "," whatever separator is asked for.
    std::string NamesFromList(const TStrings& list, bool normalize,
                              const std::string& delimiter) const override;

    using TSQLInfo::SplitObjectName;
    // The rightmost three dot-separated parts; a fourth (a linked server) is dropped.
    void SplitObjectName(const std::string& name, std::string& catalog, std::string& schema,
                         std::string& objectName) const;
    // One name part as a server reports it, made safe to write back into SQL: a part
    // holding a bracket goes into double quotes, one holding ".", " ", "-" or a
    // double quote into brackets; the quote character inside is doubled.
    std::string QuoteNamePart(const std::string& part) const;
};

// The process-wide SQL Server naming rules (no lexer class), made and freed by unit
// "MSSQLInfo" of the ordered list.
TMSSQLInfo& MSSQLInfo();
void MSSQLInfoInitialize();
void MSSQLInfoFinalize();

// ---- providers -----------------------------------------------------------------------

std::string GetProviderName(TMSProvider provider, TCompactVersion compactVersion,
                            TNativeClientVersion nativeClientVersion, TMSOLEDBVersion oledbVersion);
TMSProvider GetProvider(const std::string& text);
TCompactVersion GetCompactVersion(const std::string& text);
TNativeClientVersion GetNativeClientVersion(const std::string& text, bool explicitVersion);
TMSOLEDBVersion GetMSOLEDBVersion(const std::string& text, bool explicitVersion);
bool IsCompactVersion(int32_t majorVersion);

// ---- OLE DB numbers ------------------------------------------------------------------

// False (and `dataType` untouched) for a type indicator that has no data type here.
bool OLEDBTypeToDataType(uint16_t oledbType, bool isLong, bool isFixed, bool currencyAllowed, bool bcdAllowed,
                         bool currencyOnlyIfFits, int32_t precision, int32_t scale, bool wideStrings,
                         bool wideMemos, uint16_t& dataType, TMSProvider provider);
// 1 input, 2 input-output, 4 return value; anything else raises EAssertionFailed
// "Invalid value N".
TParamDirection OLEDBParamTypeToParamDirection(uint16_t paramType);

} // namespace tessaly
