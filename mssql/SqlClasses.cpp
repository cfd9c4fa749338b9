/*
 * Server-specific pieces layered on the general data-access classes: reading host and port out of
 * a server name, copying field descriptions, sizing a loader column's value array, and running a
 * command's method on a worker thread. The thread wrapper supplies only the work and the way its
 * exception is copied; state, waiting and delivery stay in TQvThreadWrapper.
 */
#include "mssql/SqlClasses.h"

#include "mssql/SqlCommand.h"
#include "runtime/QvParser.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

using namespace SqlClassesConsts;

namespace {

constexpr int32_t lxColonSymbol = 16;
constexpr int32_t lxCommaSymbol = 12;
constexpr size_t MaxStrippedNameLength = 1000;

// Folds only a to z, so the result does not depend on a locale. Both texts must end together:
// "tcp" matches "TCP", "TCPX" does not.
bool SameTextAscii(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x >= 'a' && x <= 'z' ? x - 32 : x) != (y >= 'a' && y <= 'z' ? y - 32 : y))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

} // namespace

// ---------------------------------------------------------------------------
// TSqlConnector

void TSqlConnector::ParseTcpServerName(std::string& server, int32_t& port) {
    std::unique_ptr<TParser> parser = TParser::Create(server);
    parser->SetOmitBlank(true);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);
    // No decimal separator: "1433.5" is a number, a symbol and a number, never a float.
    parser->SetDecSeparator('\0');
    // Every word is a name: a host called like a keyword keeps its spelling and is
    // still read as the host.
    parser->SetOmitKeywords(true);
    // Work on a copy: an early return or a bad port leaves the caller's server as it was, and a
    // lone "TCP" stays the host name.
    std::string result = server;
    int32_t state = 0;
    std::string lexem;
    for (int32_t code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
        switch (state) {
        case 0:
            if (code == lcIdent && SameTextAscii(lexem, "TCP")) {
                state = 1;
            } else if (code == lcIdent || code == lcNumber) {
                result = lexem;
                state = 2;
            } else {
                return;
            }
            break;
        case 1:
            if (code != lxColonSymbol)
                return;
            // The copy still holds the whole input, prefix included; state 2 appends, so it must
            // start empty. "tcp:db1,1433" ends as "db1" and 1433.
            result.clear();
            state = 2;
            break;
        case 2:
            if (code == lxCommaSymbol)
                state = 3;
            else
                result += lexem;
            break;
        default:
            if (code == lcNumber) {
                int32_t value = 0;
                if (!TryStrToInt(lexem, value))
                    throw EConvertError(FormatArgs, SInvalidInteger, lexem);
                port = value;
            }
            break;
        }
    }
    server = result;
}

// Splits at the first comma: "db1 , 1433" gives "db1" and 1433. Without a comma both arguments
// stay untouched; a port that is not an integer becomes 0 instead of raising.
void TSqlConnector::SplitServerPort(std::string& server, int32_t& port) {
    const size_t comma = server.find(',');
    if (comma == std::string::npos)
        return;
    const std::string portText(TrimText(std::string_view(server).substr(comma + 1)));
    int32_t value = 0;
    port = TryStrToInt(portText, value) ? value : 0;
    server = std::string(TrimText(std::string_view(server).substr(0, comma)));
}

// ---------------------------------------------------------------------------
// TSqlFieldDesc

void TSqlFieldDesc::Assign(const TFieldDesc& source) {
    TQvFieldDesc::Assign(source);
    // A source of another class has none of these fields, so the current values stay.
    if (const auto* sql = dynamic_cast<const TSqlFieldDesc*>(&source)) {
        FBaseCatalogName = sql->FBaseCatalogName;
        FBaseSchemaName = sql->FBaseSchemaName;
        FBaseTableName = sql->FBaseTableName;
        FIsTimestamp = sql->FIsTimestamp;
        FIsLong = sql->FIsLong;
    }
}

// ---------------------------------------------------------------------------
// TSqlLoaderColumn

void TSqlLoaderColumn::AllocValues(int32_t count) {
    if (count < 1) {
        FreeValues();
        return;
    }
    if (!FValues)
        FValues = std::make_unique<TVariantArray>();
    FValues->resize(static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------
// TSqlThreadWrapper

TSqlThreadWrapper::TSqlThreadWrapper(TSqlCommand* command, TRunMethod runMethod)
    : TQvThreadWrapper(false), FCommand(command), FRunMethod(std::move(runMethod)) {}

// The wait belongs here, not only in the base destructor: by then FRunMethod and the DoRun and
// CloneException overrides would be gone while the worker could still use them.
TSqlThreadWrapper::~TSqlThreadWrapper() {
    Stop(INFINITE);
}

void TSqlThreadWrapper::DoRun() {
    if (FRunMethod)
        FRunMethod();
}

// Runs on the worker, with HandleException holding FLock, so the command must still be alive. The
// connector makes the copy; if any link to it is null, only the message survives.
std::unique_ptr<Exception> TSqlThreadWrapper::CloneException(const Exception& e) {
    TQvConnection* connection = FCommand != nullptr ? FCommand->GetConnection() : nullptr;
    TQvConnector* connector = connection != nullptr ? connection->GetConnector() : nullptr;
    if (connector == nullptr)
        return std::make_unique<Exception>(e.Message());
    return connector->CloneException(e);
}

// ---------------------------------------------------------------------------
// Plain routines

std::string StripParamPrefix(const std::string& name) {
    // One prefix goes: "@@x" becomes "@x". The length cap applies only to prefixed names.
    if (!name.empty() && name[0] == '@')
        return name.substr(1, MaxStrippedNameLength);
    return name;
}

TGUID TextToGuid(const std::string& text) {
    std::string s(TrimText(text));
    // Each brace is added separately, so "{ab" becomes "{ab}". Shorter text goes to the conversion
    // as it is, and fails there.
    if (s.size() > 1) {
        if (s.front() != '{')
            s.insert(s.begin(), '{');
        if (s.back() != '}')
            s.push_back('}');
    }
    TGUID guid{};
    if (!TryStrToGuid(s, guid))
        throw EConvertError(FormatArgs, SInvalidGuid, s);
    return guid;
}

// Never returns; a named component puts its name before the message.
void DataAccessError(const std::string& msg, const TComponent* component) {
    if (component != nullptr && !component->Name().empty())
        throw Exception(FormatArgs, "%s: %s", component->Name(), msg);
    throw Exception(msg);
}

} // namespace tessaly
