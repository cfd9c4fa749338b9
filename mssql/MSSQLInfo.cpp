/*
 * Answers the SQL Server layer's small questions about names and numbers: whether an identifier is
 * already quoted, how to split or quote one, which provider a text names, and which data type or
 * parameter direction an OLE DB number means. The only shared state is one naming-rules object,
 * held between its unit's start and stop; the rest works on its arguments alone. Provider lookups
 * run both ways: enumerations become a name, and a name gives back its provider and, through
 * separate functions, its version. Unknown text falls back to a default in those lookups, while
 * invalid enumeration values and parameter directions raise.
 */
#include "mssql/MSSQLInfo.h"

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSConsts.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

// ---------------------------------------------------------------------------
// TMSSQLInfo

bool TMSSQLInfo::IsQuoted(const std::string& value) const {
    // Both ends must belong to the same form. A text such as [a].[b] starts and ends with brackets
    // but holds an undoubled "]" inside, so it is two names and not one quoted name.
    return IsQuotedWith(value, '[', ']') || IsQuotedWith(value, '"', '"');
}

std::string TMSSQLInfo::NamesFromList(const TStrings& list, bool normalize, const std::string&) const {
    // The qualified call is needed: an unqualified one would dispatch back to this override and
    // never end.
    return TSQLInfo::NamesFromList(list, normalize, ",");
}

void TMSSQLInfo::SplitObjectName(const std::string& name, std::string& catalog, std::string& schema,
                                 std::string& objectName) const {
    // All three outputs are overwritten, whatever they held before the call.
    TSQLObjectInfo info;
    TSQLInfo::SplitObjectName(name, info);
    catalog = info.Catalog;
    schema = info.Schema;
    objectName = info.Name;
}

std::string TMSSQLInfo::QuoteNamePart(const std::string& part) const {
    // Brackets are tested first, so they decide when a part holds both kinds of character: a].b
    // becomes "a].b" and needs no doubling, whereas a.b becomes [a.b]. An empty part matches
    // neither test and stays empty.
    if (part.find_first_of("[]") != std::string::npos)
        return EncloseWith(part, '"', '"');
    if (part.find_first_of(". -\"") != std::string::npos)
        return EncloseWith(part, '[', ']');
    return part;
}

namespace {
TUnitObject<TMSSQLInfo> GMSSQLInfo{"The SQL Server naming rules", "MSSQLInfo"};
} // namespace

TMSSQLInfo& MSSQLInfo() {
    return GMSSQLInfo.Get();
}

void MSSQLInfoInitialize() {
    // RegisterMssqlUnits pairs this with the finalizer below and lists it after the parser unit.
    GMSSQLInfo.Start(std::make_unique<TMSSQLInfo>(TSQLParserClass()));
}

void MSSQLInfoFinalize() {
    GMSSQLInfo.Stop();
}

// ---------------------------------------------------------------------------
// providers

std::string GetProviderName(TMSProvider provider, TCompactVersion compactVersion,
                            TNativeClientVersion nativeClientVersion, TMSOLEDBVersion oledbVersion) {
    // Each version argument counts only for its own provider. The automatic settings resolve to a
    // fixed name without looking at what is installed: 2005 for the native client, 4.0 for
    // Compact, 18 for MSOLEDB.
    switch (provider) {
    case prAuto:
    case prSQL:
        return MSConsts::SProviderSQLOLEDB;
    case prNativeClient:
        switch (nativeClientVersion) {
        case ncAuto:
        case nc2005:
            return MSConsts::SProviderNativeClient;
        case nc2008:
            return MSConsts::SProviderNativeClient10;
        case nc2012:
            return MSConsts::SProviderNativeClient11;
        default:
            break;
        }
        break;
    case prCompact:
        switch (compactVersion) {
        case cvAuto:
        case cv40:
            return MSConsts::SProviderCompact40;
        case cv30:
            return MSConsts::SProviderCompact;
        case cv35:
            return MSConsts::SProviderCompact35;
        default:
            break;
        }
        break;
    case prDirect:
        return MSConsts::SProviderTDS;
    case prMSOLEDB:
        switch (oledbVersion) {
        case oleAuto:
        case ole18:
            return MSConsts::SProviderMSOLEDBSQL;
        case ole19:
            return MSConsts::SProviderMSOLEDBSQL19;
        default:
            break;
        }
        break;
    default:
        break;
    }
    // Reached by a provider outside the enumeration, and also by an invalid version, whose inner
    // default only leaves the inner switch.
    throw EAssertionFailed("GetProviderName");
}

namespace {
// A name that is not carried (empty) matches nothing.
bool SameProvider(const std::string& upper, const char* name) {
    // The first argument must already be in upper case, because only the name is converted here.
    return *name != '\0' && upper == UpperCase(name);
}
} // namespace

TMSProvider GetProvider(const std::string& text) {
    struct TEntry {
        const char* Name;
        TMSProvider Provider;
    };
    // Several names share one provider, so the version is lost in this lookup; callers get it from
    // the version functions below.
    static constexpr TEntry entries[] = {
        {MSConsts::SProviderTDS, prDirect},
        {MSConsts::SProviderSQLOLEDB, prSQL},
        {MSConsts::SProviderMSOLEDBSQL, prMSOLEDB},
        {MSConsts::SProviderMSOLEDBSQL19, prMSOLEDB},
        {MSConsts::SProviderNativeClient, prNativeClient},
        {MSConsts::SProviderNativeClient10, prNativeClient},
        {MSConsts::SProviderNativeClient11, prNativeClient},
        {MSConsts::SProviderCompact, prCompact},
        {MSConsts::SProviderCompact35, prCompact},
        {MSConsts::SProviderCompact40, prCompact},
    };
    const std::string upper = UpperCase(text);
    for (const TEntry& entry : entries)
        if (SameProvider(upper, entry.Name))
            return entry.Provider;
    // Empty or unknown text ends here, and GetProviderName treats prAuto like prSQL.
    return prAuto;
}

TCompactVersion GetCompactVersion(const std::string& text) {
    const std::string upper = UpperCase(text);
    if (SameProvider(upper, MSConsts::SProviderCompact))
        return cv30;
    if (SameProvider(upper, MSConsts::SProviderCompact35))
        return cv35;
    if (SameProvider(upper, MSConsts::SProviderCompact40))
        return cv40;
    // Any other text counts as automatic, which GetProviderName turns into the 4.0 name.
    return cvAuto;
}

TNativeClientVersion GetNativeClientVersion(const std::string& text, bool explicitVersion) {
    const std::string upper = UpperCase(text);
    if (SameProvider(upper, MSConsts::SProviderNativeClient11))
        return nc2012;
    if (SameProvider(upper, MSConsts::SProviderNativeClient10))
        return nc2008;
    // ncAuto and nc2005 share one provider name, so the text cannot tell them apart and the
    // caller's flag decides. Unrelated text takes this path too.
    return explicitVersion ? nc2005 : ncAuto;
}

TMSOLEDBVersion GetMSOLEDBVersion(const std::string& text, bool explicitVersion) {
    if (SameProvider(UpperCase(text), MSConsts::SProviderMSOLEDBSQL19))
        return ole19;
    // As with the native client, the name shared by oleAuto and ole18 needs the flag to settle it.
    return explicitVersion ? ole18 : oleAuto;
}

bool IsCompactVersion(int32_t majorVersion) {
    return majorVersion == 3 || majorVersion == 4;
}

// ---------------------------------------------------------------------------
// OLE DB numbers

bool OLEDBTypeToDataType(uint16_t oledbType, bool isLong, bool isFixed, bool currencyAllowed, bool bcdAllowed,
                         bool currencyOnlyIfFits, int32_t precision, int32_t scale, bool wideStrings,
                         bool wideMemos, uint16_t& dataType, TMSProvider provider) {
    // Collected in a local so that the output is written only once a type has been found.
    uint16_t result;
    switch (oledbType) {
    case 2:
        result = dtInt16;
        break;
    case 3:
        result = dtInt32;
        break;
    case 4:
        result = dtSingle;
        break;
    case 5:
        result = dtDouble;
        break;
    case 6:
        result = dtCurrency;
        break;
    case 7:
    case 135:
    case 146:
        result = dtDateTime;
        break;
    case 11:
        result = dtBoolean;
        break;
    case 12:
        result = dtVariant;
        break;
    case 17:
        result = dtUInt8;
        break;
    case 18:
        // The unsigned types are kept for Compact only; every other provider, prAuto included,
        // gets dtInt32 here and for 19.
        result = provider == prCompact ? dtUInt16 : dtInt32;
        break;
    case 19:
        result = provider == prCompact ? dtUInt32 : dtInt32;
        break;
    case 20:
        result = dtInt64;
        break;
    case 21:
        result = dtUInt64;
        break;
    case 72:
        result = dtGuid;
        break;
    case 128:
        // A long column becomes a blob even when it is also marked fixed.
        result = isLong ? dtBlob : (isFixed ? dtFixedBinary : dtVarBinary);
        break;
    case 129:
        result = isLong ? dtMemo : dtString;
        break;
    case 130:
        if (isLong)
            result = wideStrings && wideMemos ? dtWideMemo : dtMemo;
        else
            result = wideStrings ? dtWideString : dtString;
        break;
    // With currencyOnlyIfFits and both types allowed, precision 10 and scale 2 give currency,
    // while precision 18 gives BCD. Without BCD that second case ends as a double, since the later
    // currency branch requires the flag to be off. With the flag off, BCD wins over currency at
    // any size.
    case 131:
        // A currency value holds 4 decimals and 15 integer digits: only a numeric
        // known to fit may take it before the exact type is considered.
        if (currencyOnlyIfFits && currencyAllowed && precision < 16 && scale < 5)
            result = dtDecimalCurrency;
        else if (bcdAllowed)
            result = dtDecimalBCD;
        else if (currencyAllowed && !currencyOnlyIfFits)
            result = dtDecimalCurrency;
        else
            result = dtDouble;
        break;
    case 132:
        result = dtBlob;
        break;
    case 133:
        result = dtDate;
        break;
    case 141:
        result = dtXml;
        break;
    case 143:
        result = dtTable;
        break;
    case 145:
        result = dtTime;
        break;
    default:
        return false;
    }
    dataType = result;
    return true;
}

TParamDirection OLEDBParamTypeToParamDirection(uint16_t paramType) {
    switch (paramType) {
    case 1:
        return pdInput;
    case 2:
        return pdInputOutput;
    case 4:
        return pdResult;
    default:
        throw EAssertionFailed(Format(MSConsts::SInvalidValue, static_cast<int32_t>(paramType)));
    }
}

} // namespace tessaly
