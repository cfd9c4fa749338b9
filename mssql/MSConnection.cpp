/*
 * Opens, sets up, checks and closes a SQL Server session through a connector object, and gives the
 * base connection the factories it builds its helpers from. Those factories sit in one
 * process-wide set that must be filled before the first connection. Connect creates or resets the
 * connector, bounds the whole exchange in time, logs in and then runs InitSession, which sends the
 * session options as one batch. FConnector is what the methods talk to, while FOwnsConnector says
 * whether this object may close it or merely borrows it from another connection. The server's
 * edition is read on demand and shared between connections through a locked cache, and SetProp and
 * GetProp map numbered properties onto the stored options.
 */
#include "mssql/MSConnection.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "dataset/QvRecordSet.h"
#include "mssql/MSConsts.h"
#include "mssql/MSDataTypeMap.h"
#include "mssql/MSSQLGenerator.h"
#include "mssql/QvConnectionPool.h"
#include "mssql/SqlClasses.h"
#include "mssql/SqlCommand.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace {

// The command's time-out property (seconds).
constexpr int32_t kCommandTimeoutProp = 92;

// SERVERPROPERTY returns sql_variant, so both columns are cast to plain types. ReadServerEdition
// relies on the order: the edition text comes first, the engine number second.
constexpr const char* SEditionSQL = "SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128)),       "
                                    "CAST(SERVERPROPERTY('ENGINEEDITION') AS INT)";
// @@IDENTITY covers the whole session, so an insert made by a trigger can change what this
// returns.
constexpr const char* SIdentitySQL = "SELECT @@IDENTITY";
// A batch holding nothing but a comment makes a full round trip, yet runs no statement and returns
// no rows.
constexpr const char* SCheckConnectionSQL = "/* Check connection */";
// This and the next constant are compared with the ENGINEEDITION number, the second column of
// SEditionSQL.
constexpr int32_t kEngineDedicatedPool = 6;
constexpr int32_t kEngineServerlessPool = 11;

// Written once at start-up, before any connection exists; read afterwards.
TMSConnectionClasses GClasses;

// The edition a server answered, by the server and database a session reached: each
// unpooled connect to it would otherwise spend a round trip, and the server a query,
// to learn it again. The database (and the login, whose default it may be) is part of
// the key: the pools one host serves differ.
struct TEditionCache {
    // Guards Editions. It is held for a lookup or a store, not while a server is being queried, so
    // one slow server does not hold up connections to others.
    std::mutex Lock;
    // Maps the key built in ReadServerEdition to the edition text and the engine number, kept
    // together so that a hit fills both fields at once.
    std::unordered_map<std::string, std::pair<std::string, int32_t>> Editions;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe, so no start-up order matters.
TEditionCache& EditionCache() {
    static TEditionCache cache;
    return cache;
}

} // namespace

// Does not return: the getters below rely on this exception to keep them from handing out a null
// factory.
void RaiseMSClassNotRegistered(const char* what) {
    throw Exception(std::string("No SQL Server ") + what + " class is registered");
}

// Replaces the whole set without a lock and returns the old one, so a caller can put it back
// later. A field left null in the new set makes the matching getter throw, or fall back where it
// has a fallback.
TMSConnectionClasses SetMSConnectionClasses(const TMSConnectionClasses& classes) {
    TMSConnectionClasses previous = GClasses;
    GClasses = classes;
    return previous;
}

const TMSConnectionClasses& MSConnectionClasses() {
    return GClasses;
}

// ---------------------------------------------------------------------------
// TMSSQLConnection: construction and classes

TMSSQLConnection::~TMSSQLConnection() {
    // The base cannot reach our Disconnect from its destructor; an error of the
    // closing session must not escape a destructor.
    try {
        // Closes the connector only when this object owns it; a borrowed one stays open for its
        // owner.
        Disconnect();
    } catch (...) {
    }
    // The internal transaction and command hold contexts on the connector's protocol.
    FreeInternalObjects();
    FreeConnector();
}

// Quotes the name as a bracketed identifier and doubles each closing bracket, so that it cannot
// end the identifier early: a]b gives USE [a]]b]. An opening bracket needs no doubling.
std::string TMSSQLConnection::UseDatabaseSQL(const std::string& name) {
    std::string sql = "USE [";
    for (const char c : name) {
        sql += c;
        if (c == ']')
            sql += ']';
    }
    sql += ']';
    return sql;
}

// Besides answering yes, this puts the cursor state back to inactive, so the next user of the
// command does not inherit the state its last run left behind.
bool TMSSQLConnection::CanReuseCommand(TQvCommand* command) {
    // Every internal command comes from the one registered command class.
    command->SetCursorState(csInactive);
    return true;
}

// Internal commands run the session's own statements, so they take the connection time-out as
// their command time-out. OwnRequest changes it for one run and puts this same value back.
void TMSSQLConnection::InitCommand(TQvCommand* command) {
    command->SetProp(kCommandTimeoutProp, Variant(FOptions.ConnectionTimeout));
}

bool TMSSQLConnection::CanReuseRecordSet(TQvRecordSet*) {
    return true;
}

TCommandClass TMSSQLConnection::GetCommandClass() {
    if (GClasses.Command == nullptr)
        RaiseMSClassNotRegistered("command");
    return GClasses.Command;
}

TQvRecordSetFactory TMSSQLConnection::GetRecordSetClass() {
    if (GClasses.RecordSet == nullptr)
        RaiseMSClassNotRegistered("record set");
    return GClasses.RecordSet;
}

// The one getter here that does not throw for an empty registration: the base transaction class
// serves instead.
TTransactionClass TMSSQLConnection::GetTransactionClass() {
    return GClasses.Transaction != nullptr ? GClasses.Transaction : TQvTransaction::ClassRef();
}

TQvLoaderClass TMSSQLConnection::GetLoaderClass() {
    if (GClasses.Loader == nullptr)
        RaiseMSClassNotRegistered("loader");
    return GClasses.Loader;
}

// Major version 8 is SQL Server 2000 and 9 is SQL Server 2005, so version 8 takes the older class
// when one is registered and the general one otherwise. Without a connector the version reads as 0
// and counts as older too, so the choice is only meaningful once the server is known.
TQvMetaDataClass TMSSQLConnection::GetMetaDataClass() {
    const TQvMetaDataClass metaDataClass = GetServerMajorVersion() < 9 && GClasses.MetaData2000 != nullptr
                                               ? GClasses.MetaData2000
                                               : GClasses.MetaData;
    if (metaDataClass == nullptr)
        RaiseMSClassNotRegistered("metadata");
    return metaDataClass;
}

std::unique_ptr<TQvMapRules> TMSSQLConnection::CreateMapRules() {
    return std::make_unique<TMSMapRules>();
}

// ---------------------------------------------------------------------------
// connector and life cycle

void TMSSQLConnection::CreateConnector() {
    if (GClasses.Connector == nullptr)
        RaiseMSClassNotRegistered("connector");
    // The owning pointer and the working pointer are set together. The other methods use
    // FConnector alone, because it may also point to a connector owned by another connection.
    FOwnedConnector = GClasses.Connector(this);
    FConnector = FOwnedConnector.get();
    // The transport options are handed over once, at creation; ResetConnector does not pass them
    // again when the connector is reused.
    FConnector->SetTransportOptions(HttpOptions(), ProxyOptions(), SSLOptions(), SSHOptions());
}

// For a borrowed connector this only drops the pointer, since FOwnedConnector is then empty. The
// working pointer is cleared first, so it does not dangle while the connector is destroyed.
void TMSSQLConnection::FreeConnector() {
    FConnector = nullptr;
    FOwnedConnector.reset();
}

// Readies an existing connector for another login. The old session is closed before the connect
// information is rebuilt. Only the direct provider rebuilds it and resets the internal
// transaction, whose state belonged to the closed session.
void TMSSQLConnection::ResetConnector() {
    FConnector->Disconnect();
    if (FProvider == prDirect) {
        FConnector->PrepareConnectInfo();
        GetInternalTransaction()->Reset();
    }
}

// Does nothing on an open connection, and in that case leaves a fixed deadline in place. Otherwise
// it returns with the session set up, or passes the error on with the connection marked closed; a
// fail-over exception is the exception to this and ends here.
void TMSSQLConnection::Connect(const std::string& connectString) {
    if (GetConnected())
        return;
    // A deadline set for this connect is its own: a later one fixes its own again.
    const uint64_t fixed = std::exchange(FConnectDeadline, 0);
    try {
        // A borrowed connector is neither created nor reset here, because it still belongs to the
        // connection it came from.
        if (FOwnsConnector) {
            if (FConnector == nullptr)
                CreateConnector();
            else
                ResetConnector();
        }
        if (FConnector == nullptr)
            RaiseMSClassNotRegistered("connector");
        // The login and the session's own statements after it end within the
        // connection time-out together: by the deadline a pooled connect fixed as it
        // began (its check of an idle session had the rest of it), else from now.
        struct TDeadline {
            // Lifts the deadline on every way out of the block, so later commands are not cut off
            // by the connect's limit. It is built before the limit is set, so it also cleans up
            // when setting it fails. Its destructor swallows errors because a second exception
            // during unwinding would end the program.
            TQvConnector* Connector;
            ~TDeadline() {
                try {
                    Connector->SetSessionDeadline(0);
                } catch (...) {
                }
            }
        } deadline{FConnector};
        // Only a TSqlConnector can take an absolute tick. Any other connector, a connect without a
        // fixed deadline or a time-out of 0 gets the relative limit, counted from now.
        auto* sql = dynamic_cast<TSqlConnector*>(FConnector);
        if (fixed != 0 && sql != nullptr && FOptions.ConnectionTimeout > 0)
            sql->SetSessionDeadlineAt(fixed, FOptions.ConnectionTimeout);
        else
            FConnector->SetSessionDeadline(FOptions.ConnectionTimeout);
        // The connector logs in first, since the set-up batch that follows needs a live session.
        FConnector->Connect();
        TQvConnection::Connect(connectString);
        try {
            // Still runs under the deadline armed above. With a time-out of 15 seconds and a login
            // that took 10, the set-up statements have about 5 left.
            InitSession();
        } catch (const Exception& e) {
            if (sql != nullptr)
                sql->SetUpFailed(e);
            throw;
        }
    } catch (const EFailOver&) {
    } catch (...) {
        // InitSession marks the connection as connected before it sends its statements, so a
        // failure there would otherwise leave a half-prepared session that looks usable.
        SetConnectedFlag(false);
        throw;
    }
}

void TMSSQLConnection::Disconnect() {
    if (!GetConnected())
        return;
    // The flag falls before the connector is closed: if closing throws, the connection already
    // counts as closed and a second call does nothing.
    SetConnectedFlag(false);
    if (FOwnsConnector && FConnector != nullptr)
        FConnector->Disconnect();
}

// A lost session shows as the exception of ExecSQL; CheckIsValid is the variant that answers with
// a flag instead.
void TMSSQLConnection::Ping() {
    ExecSQL("SELECT 1");
}

// Copies settings, not the session: the connector and a pending connect deadline stay behind. A
// source of another class yields only what the base copies.
void TMSSQLConnection::Assign(const TQvConnection& source) {
    TQvConnection::Assign(source);
    const auto* ms = dynamic_cast<const TMSSQLConnection*>(&source);
    if (ms == nullptr)
        return;
    FHostName = ms->FHostName;
    FInstanceName = ms->FInstanceName;
    // Calls the base directly, because the override below refuses an empty name on an open
    // connection and would pass the name on to the connector.
    TQvConnection::SetDatabase(ms->Database());
    FPort = ms->FPort;
    FIPVersion = ms->FIPVersion;
    // When the provider differs, this closes the current session, drops the connector and marks
    // this object as an owner again.
    SetProvider(ms->FProvider);
    FOptions = ms->FOptions;
}

// Makes this object share the session of the source. The source must outlive that use, because
// only a plain pointer to its connector is taken. With a null source the call merely disconnects.
void TMSSQLConnection::AssignConnect(TQvConnection* source) {
    if (source == this)
        return;
    Disconnect();
    if (source == nullptr)
        return;
    // Must come before the connector is taken over: Assign can reach SetProvider, which would drop
    // the borrowed pointer and set FOwnsConnector back to true.
    Assign(*source);
    GetInternalTransaction()->AssignState(*source->GetInternalTransaction());
    auto* ms = dynamic_cast<TMSSQLConnection*>(source);
    // Frees a connector of our own that survived the steps above, just before FConnector is
    // pointed elsewhere.
    FOwnedConnector.reset();
    FConnector = ms != nullptr ? ms->FConnector : nullptr;
    SetConnectedFlag(source->GetConnected());
    // The connector stays the source's: this object never disconnects or frees it.
    FOwnsConnector = false;
}

// The statement goes out before the value is stored, so if the server refuses it the old level
// stays on record. On a closed connection the level is only stored, and InitSession sends it at
// the next connect.
void TMSSQLConnection::SetIsolationLevel(TQvIsolationLevel value) {
    if (GetConnected() && FProvider != prCompact) {
        std::string sql;
        TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, value);
        ExecSQL(sql);
    }
    TQvConnection::SetIsolationLevel(value);
}

// Splits at the first backslash: db1\reports gives host db1 and instance reports. A plain db1
// clears the instance, so none is left over from an earlier server name.
void TMSSQLConnection::SetServer(const std::string& value) {
    TQvConnection::SetServer(value);
    const size_t slash = value.find('\\');
    if (slash == std::string::npos) {
        FHostName = value;
        FInstanceName.clear();
    } else {
        FHostName = value.substr(0, slash);
        FInstanceName = value.substr(slash + 1);
    }
}

// Tests the session with a real round trip and reports failure through the result rather than an
// exception. A closed connection is invalid without any traffic.
bool TMSSQLConnection::CheckIsValid() {
    SetIsValid(GetConnected());
    if (GetConnected()) {
        // A pool's test of an idle session has a short bound of its own for the whole
        // exchange (the cancel of a reply that never came included), whatever the
        // command time-out: a server gone mute costs the test no more than that. A take's
        // test ends by its connect's deadline too, when that comes first.
        const int32_t limit = FOptions.ConnectionTimeout > 0
                                  ? std::min(SessionCheckLimitSeconds, FOptions.ConnectionTimeout)
                                  : SessionCheckLimitSeconds;
        auto* sql = dynamic_cast<TSqlConnector*>(FConnector);
        try {
            // An absolute tick in milliseconds: a limit of 3 seconds gives now plus 3001. If the
            // connect deadline is only 1200 ms away, the smaller value wins and the test ends by
            // then.
            const uint64_t own = GetMonotonicTickCount64() + uint64_t(limit) * 1000 + 1;
            if (sql != nullptr)
                sql->SetSessionDeadlineAt(FConnectDeadline != 0 ? std::min(own, FConnectDeadline) : own,
                                          limit);
            else if (FConnector != nullptr)
                FConnector->SetSessionDeadline(limit);
            ExecSQL(SCheckConnectionSQL);
        } catch (...) {
            SetIsValid(false);
        }
        // Runs after a failed test as well: the short bound must not stay on the connector, so it
        // is replaced by the pending connect deadline or lifted. A session whose deadline cannot
        // be set counts as invalid.
        try {
            ArmConnectDeadline();
        } catch (...) {
            SetIsValid(false);
        }
    }
    return IsValid();
}

// Takes an absolute monotonic tick, 0 meaning none. An open session is bounded at once; a closed
// one keeps the value until Connect uses it up.
void TMSSQLConnection::SetConnectDeadline(uint64_t tickMs) {
    FConnectDeadline = tickMs;
    if (GetConnected())
        ArmConnectDeadline();
}

// Puts the stored deadline on the connector, or passes 0 to lift the present one. A connector that
// is no TSqlConnector cannot take an absolute tick, so its limit is lifted as well.
void TMSSQLConnection::ArmConnectDeadline() {
    if (FConnector == nullptr)
        return;
    auto* sql = dynamic_cast<TSqlConnector*>(FConnector);
    if (FConnectDeadline != 0 && sql != nullptr)
        sql->SetSessionDeadlineAt(FConnectDeadline, FOptions.ConnectionTimeout);
    else
        FConnector->SetSessionDeadline(0);
}

std::string TMSSQLConnection::GetServerVersion() {
    return FConnector != nullptr ? FConnector->ServerVersion : std::string();
}

// Also forms part of the edition cache key, so a server that reports a new version is asked for
// its edition again.
std::string TMSSQLConnection::GetServerVersionFull() {
    if (FConnector == nullptr)
        return "";
    return FConnector->ServerName + " " + FConnector->ServerVersion;
}

std::string TMSSQLConnection::GetProtocolVersion() {
    return FConnector != nullptr ? std::to_string(FConnector->GetProtocolVersionNumber()) : std::string();
}

std::string TMSSQLConnection::GetClientVersion() {
    return FConnector != nullptr ? FConnector->GetClientVersion() : std::string();
}

std::string TMSSQLConnection::GetClientVersionFull() {
    return FConnector != nullptr ? FConnector->GetClientVersionFull() : std::string();
}

// Returns 0 without a connector, which callers comparing versions will see as older than any real
// server.
int32_t TMSSQLConnection::GetServerMajorVersion() {
    return FConnector != nullptr ? FConnector->ServerMajorVersion : 0;
}

// ---------------------------------------------------------------------------
// session

void TMSSQLConnection::InitSession() {
    // The new session may have reached another server or database, so what was learned in the last
    // one is dropped. Empty text and 0 mean not read yet.
    FServerEdition.clear();
    FEngineEdition = 0;
    // Set before the first statement, because the edition checks below may run a query and the
    // batch itself goes through ExecSQL on this connection.
    SetConnectedFlag(true);

    // The statements are gathered and sent together, so the whole set-up costs one round trip,
    // apart from a possible edition query. With no option to change, nothing is sent.
    std::string batch;
    auto add = [&batch](const std::string& statement) {
        batch += statement;
        batch += ";\r";
    };
    std::string sql;
    // The provider is tested first, so the direct provider never pays for an edition query here;
    // only the automatic one has to ask about a serverless pool.
    if (FOptions.UseNoBrowseTable && (FProvider == prDirect || (FProvider == prAuto && !IsServerlessPool())))
        add("SET NO_BROWSETABLE ON");
    // Only the OFF case is sent. With the option on, the session keeps the setting it has after
    // login.
    if (!FOptions.QuotedIdentifier) {
        TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, false);
        add(sql);
    }
    if (FProvider != prCompact && FOptions.SetLockTimeout) {
        TCustomMSSQLGenerator::GenerateLockTimeoutSQL(sql, FOptions.DefaultLockTimeout);
        add(sql);
    }
    // A dedicated pool gets no isolation statement. This check is what makes most sessions read
    // the edition, unless the cache already holds it.
    if (!IsDedicatedPool()) {
        // Read committed counts as not chosen here, so the level of the internal transaction takes
        // over. A level set on the connection itself wins over it.
        if (IsolationLevel() == ilReadCommitted) {
            Variant level;
            GetInternalTransaction()->GetProp(propIsolationLevel, level);
            const auto transactionLevel = static_cast<TQvIsolationLevel>(level.AsInteger());
            if (transactionLevel != ilReadCommitted)
                TQvConnection::SetIsolationLevel(transactionLevel);
        }
        // Read committed is the server's own default and needs no statement.
        if (IsolationLevel() != ilReadCommitted) {
            TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, IsolationLevel());
            add(sql);
        }
    }
    if (!batch.empty())
        ExecSQL(batch);
}

// Sends no statement itself; the connector is told the name and does what it needs to. An empty
// name is allowed only while closed, where it leaves the choice to the login's default database.
void TMSSQLConnection::SetDatabase(const std::string& name) {
    if (GetConnected() && name.empty())
        DataAccessError(MSConsts::SWrongDatabaseName);
    TQvConnection::SetDatabase(name);
    if (FConnector != nullptr)
        FConnector->SetDatabase(name);
}

// Accepts only the automatic and the direct provider, and checks this before anything changes, so
// a refused value leaves an open session intact. Setting the present provider again returns early
// and keeps the session too.
void TMSSQLConnection::SetProvider(TMSProvider value) {
    if (value != prAuto && value != prDirect)
        throw Exception(MSConsts::SOnlyDirectModeSupported);
    if (value == FProvider)
        return;
    FProvider = value;
    // A connection left marked connected without its connector would reach a freed
    // object on its next statement: close the session first.
    Disconnect();
    FreeConnector();
    FOwnsConnector = true;
}

// On a closed connection there is nothing to send, since InitSession reads the stored option at
// the next connect. The option itself is changed by SetProp, not here.
void TMSSQLConnection::SetQuotedIdentifier(bool value) {
    if (!GetConnected())
        return;
    std::string sql;
    TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, value);
    ExecSQL(sql);
}

// Acts on the current session alone and leaves DefaultLockTimeout as it is. The next connect sends
// that default again when SetLockTimeout is on among the options.
void TMSSQLConnection::SetLockTimeout(int32_t milliseconds) {
    std::string sql;
    TCustomMSSQLGenerator::GenerateLockTimeoutSQL(sql, milliseconds);
    ExecSQL(sql);
}

// The server changes the password during a login that carries both the old and the new one, so an
// open session must be closed first. On success the connection ends as it began, open or closed.
// On failure the old password is put back and the error passed on, but the closed session is not
// reopened.
void TMSSQLConnection::ChangePassword(const std::string& newPassword) {
    const bool wasConnected = GetConnected();
    const std::string oldPassword = GetPassword();
    Disconnect();
    FOptions.OldPassword = oldPassword;
    // Runs on both outcomes. The old password must not remain in the options, or a later ordinary
    // login would ask for another change.
    auto finish = [&] {
        FOptions.OldPassword.clear();
        if (!wasConnected)
            Disconnect();
    };
    SetPassword(newPassword);
    try {
        Connect("");
    } catch (...) {
        SetPassword(oldPassword);
        finish();
        throw;
    }
    finish();
}

// ---------------------------------------------------------------------------
// the server

int64_t TMSSQLConnection::SessionTranCount(int32_t seconds) {
    Variant value;
    // No row is no count either: read as none, it would let the driver end or keep
    // levels the server still holds.
    if (!QueryFirstRow("SELECT @@TRANCOUNT", value, nullptr, seconds))
        throw Exception(MSConsts::SLevelReadWithoutRow);
    // The count decides which levels the driver ends or keeps: an answer that is no
    // count (a text, a fraction, a NULL, a negative or a number past the INT the server
    // counts in) is refused by its value, never read as some other number of levels.
    const bool count = VarIsOrdinal(value) && value.VType() != varBoolean &&
                       (value.VType() == varUInt64
                            ? value.AsUInt64() <= uint64_t(std::numeric_limits<int32_t>::max())
                            : value.AsInt64() >= 0 && value.AsInt64() <= std::numeric_limits<int32_t>::max());
    if (!count) {
        const std::string shown = value.IsNull() ? std::string("NULL") : "'" + value.AsString() + "'";
        throw Exception(Format("The server answered SELECT @@TRANCOUNT with %s, which is no count of "
                               "transaction levels",
                               shown));
    }
    return value.AsInt64();
}

// Runs one statement of the driver's own with its own time-out and a mark for its kind. A negative
// number of seconds is raised to 0. Errors pass through after the shared command has been given
// back.
void TMSSQLConnection::OwnRequest(TOwnRequestKind kind, const std::string& sql, int32_t seconds) {
    std::unique_ptr<TQvCommand> command = GetInternalCommand();
    // The command is shared with the session's own set-up statements, which keep the
    // Connection Timeout.
    struct TRestore {
        TQvCommand* Command;
        int32_t Seconds;
        ~TRestore() {
            try {
                Command->SetProp(propOwnRequest, Variant(-1));
                Command->SetProp(propCommandTimeout, Variant(Seconds));
            } catch (...) {
            }
        }
    };
    try {
        // Lives inside the try block, so both properties are back in place before the command is
        // released, after success and failure alike. Declared before the properties are set, it
        // also covers a failure between the two.
        const TRestore restore{command.get(), FOptions.ConnectionTimeout};
        command->SetProp(propCommandTimeout, Variant(std::max(seconds, 0)));
        command->SetProp(propOwnRequest, Variant(int32_t(kind)));
        command->SetSQL(sql);
        command->Execute();
    } catch (...) {
        ReleaseInternalCommand(command);
        throw;
    }
    ReleaseInternalCommand(command);
}

// Reads the first row of a query, one column or two. Returns false, with the outputs untouched,
// when there is no row or too few columns. A negative seconds leaves the record set's time-out
// alone; 0 or more sets it and marks the request as a level read.
bool TMSSQLConnection::QueryFirstRow(const std::string& sql, Variant& first, Variant* second,
                                     int32_t seconds) {
    std::unique_ptr<TQvRecordSet> recordSet = GetRecordSetClass()();
    recordSet->SetConnection(this);
    recordSet->SetProp(propFetchAll, Variant(true));
    if (seconds >= 0) {
        recordSet->SetProp(propCommandTimeout, Variant(seconds));
        recordSet->SetProp(propOwnRequest, Variant(int32_t(orLevelRead)));
    }
    recordSet->SetSQL(sql);
    void* recBuf = nullptr;
    bool found = false;
    try {
        recordSet->Open();
        const int32_t needed = second != nullptr ? 2 : 1;
        if (recordSet->Fields().Count() >= needed) {
            recordSet->AllocRecBuf(recBuf);
            recordSet->SetToBegin();
            recordSet->GetNextRecord(recBuf);
            // The end can only be seen after trying to read a row, so this test separates an empty
            // result from a first row.
            if (!recordSet->GetEof()) {
                recordSet->GetFieldAsVariant(recordSet->Fields()[0], recBuf, first);
                if (second != nullptr)
                    recordSet->GetFieldAsVariant(recordSet->Fields()[1], recBuf, *second);
                found = true;
            }
        }
    } catch (...) {
        // The buffer is a raw pointer with no owner, so it is freed on this path and on the normal
        // one. An error from closing is swallowed here, so that the caller sees the one that came
        // first.
        TData::FreeRecBuf(recBuf);
        try {
            recordSet->Close();
        } catch (...) {
        }
        throw;
    }
    TData::FreeRecBuf(recBuf);
    recordSet->Close();
    return found;
}

// Fills both edition fields from the cache or by a query, and returns at once when they are known.
// It may leave them unset when the server gives no usable answer; the next check then asks again.
void TMSSQLConnection::ReadServerEdition() {
    if (FProvider == prCompact) {
        FServerEdition = "compact edition";
        FEngineEdition = -1;
    }
    if ((!FServerEdition.empty() && FEngineEdition != 0) || FReadingEdition)
        return;
    // Only a server that named itself in its login answer is known again by its key.
    const std::string version = GetServerVersionFull();
    std::string key;
    if (FConnector != nullptr && !FConnector->ServerVersion.empty()) {
        // For host DB1, no instance, port 1433, database Sales and user App, the key starts
        // db1\:1433|sales|App. Host, instance and database are lowered so that spelling does not
        // split entries; the user name keeps its case, since logins can differ by it.
        key = LowerCase(FHostName) + "\\" + LowerCase(FInstanceName) + ":" + std::to_string(FPort) + "|" +
              LowerCase(Database()) + "|" + GetUsername() + "|" + version;
        TEditionCache& cache = EditionCache();
        const std::lock_guard<std::mutex> guard(cache.Lock);
        const auto found = cache.Editions.find(key);
        if (found != cache.Editions.end()) {
            FServerEdition = found->second.first;
            FEngineEdition = found->second.second;
            return;
        }
    }
    // Running the query may lead back to an edition check on this same connection. While the flag
    // is set such a call returns at once with the fields still unset, instead of recursing.
    FReadingEdition = true;
    try {
        Variant edition, engine;
        if (QueryFirstRow(SEditionSQL, edition, &engine)) {
            FServerEdition = edition.IsNull() ? std::string() : edition.AsString();
            FEngineEdition = engine.IsNull() ? 0 : engine.AsInteger();
        }
    } catch (...) {
        FReadingEdition = false;
        throw;
    }
    FReadingEdition = false;
    // Stores complete answers only, so a partial one is not passed on to other connections. Two
    // threads may have asked the same server at once, in which case the later result replaces the
    // earlier. When 256 entries are held, all are dropped before the new one goes in.
    if (!key.empty() && !FServerEdition.empty() && FEngineEdition != 0) {
        TEditionCache& cache = EditionCache();
        const std::lock_guard<std::mutex> guard(cache.Lock);
        // A program that reaches very many servers keeps a bounded list.
        if (cache.Editions.size() >= 256)
            cache.Editions.clear();
        cache.Editions.insert_or_assign(key, std::make_pair(FServerEdition, FEngineEdition));
    }
}

// Empties the shared list only. An open connection keeps the edition in its own fields until its
// next InitSession.
void TMSSQLConnection::ForgetServerEditions() {
    TEditionCache& cache = EditionCache();
    const std::lock_guard<std::mutex> guard(cache.Lock);
    cache.Editions.clear();
}

// Azure SQL Database reports the edition text SQL Azure. The comparison ignores case, and an
// edition that could not be read gives false.
bool TMSSQLConnection::IsSqlAzure() {
    if (FServerEdition.empty())
        ReadServerEdition();
    return LowerCase(FServerEdition) == "sql azure";
}

// May cost a query on first use. If the number stays 0 the answer is false, and the next call
// tries again.
bool TMSSQLConnection::IsDedicatedPool() {
    if (FEngineEdition == 0)
        ReadServerEdition();
    return FEngineEdition == kEngineDedicatedPool;
}

bool TMSSQLConnection::IsServerlessPool() {
    if (FEngineEdition == 0)
        ReadServerEdition();
    return FEngineEdition == kEngineServerlessPool;
}

// Gives 0 when the session has produced no identity value, since the server then answers NULL;
// callers cannot tell this from a real identity of 0.
int64_t TMSSQLConnection::GetLastIdentity() {
    if (FProvider == prCompact)
        return 0;
    Variant value;
    if (!QueryFirstRow(SIdentitySQL, value, nullptr) || value.IsNull() || value.IsEmpty())
        return 0;
    return value.AsInt64();
}

// ---------------------------------------------------------------------------
// properties

bool TMSSQLConnection::SetProp(int32_t prop, const Variant& value) {
    TMSSQLConnectionOptions& o = FOptions;
    switch (prop) {
    // The deadline is a 64-bit tick count, so it is read as a 64-bit value and not cut to an
    // integer.
    case propConnectDeadline:
        SetConnectDeadline(uint64_t(value.AsInt64()));
        return true;
    case propConnectionTimeout:
        o.ConnectionTimeout = value.AsInteger();
        return true;
    case propInitialCatalog:
        SetDatabase(value.AsString());
        return true;
    case propPort: {
        // 0 stands for the default port; anything else outside a TCP port's range
        // would be cut to 16 bits on its way to the socket (65536 + p reaching p).
        const int64_t port = value.AsInt64();
        // Checked in 64 bits before narrowing, so 65536 is refused and not stored as something
        // else. The old port stays when the value is refused.
        if (port < 0 || port > 65535)
            throw Exception(FormatArgs, MSConsts::SPortOutOfRange, port);
        FPort = int32_t(port);
        return true;
    }
    case propMultipleConnections:
        o.MultipleConnections = value.AsBoolean();
        return true;
    case propIPVersion:
        FIPVersion = static_cast<TIPVersion>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propAuthentication:
        o.Authentication = static_cast<TMSAuthentication>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propQuotedIdentifier: {
        const bool on = value.AsBoolean();
        // The statement is sent before the option is stored, so an error leaves the option
        // matching the session. An unchanged value costs no round trip.
        if (on != o.QuotedIdentifier)
            SetQuotedIdentifier(on);
        o.QuotedIdentifier = on;
        return true;
    }
    case propOption1017:
        o.Option1017 = value.AsString();
        return true;
    case propEncrypt:
        o.Encrypt = value.AsBoolean();
        return true;
    case propOption1019:
        o.Option1019 = value.AsString();
        return true;
    case propPacketSize:
        o.PacketSize = value.AsInteger();
        return true;
    case propOption1021:
        o.Option1021 = value.AsInteger();
        return true;
    case propOption1022:
        o.Option1022 = value.AsInteger();
        return true;
    case propApplicationName:
        o.ApplicationName = value.AsString();
        return true;
    case propOption1025:
        o.Option1025 = value.AsString();
        return true;
    case propAutoTranslate:
        o.AutoTranslate = value.AsBoolean();
        return true;
    case propProvider:
        // More than a stored option: a different provider closes the open session and drops the
        // connector.
        SetProvider(static_cast<TMSProvider>(static_cast<uint8_t>(value.AsInteger())));
        return true;
    case propOption1030:
        o.Option1030 = value.AsBoolean();
        return true;
    case propOption1031:
        o.Option1031 = value.AsString();
        return true;
    case propMultipleActiveResultSets:
        o.MultipleActiveResultSets = value.AsBoolean();
        return true;
    case propOldPassword:
        o.OldPassword = value.AsString();
        return true;
    case propMaxDatabaseSize:
        o.MaxDatabaseSize = value.AsInteger();
        return true;
    case propOption1042:
        o.Option1042 = value.AsString();
        return true;
    case propTrustServerCertificate:
        o.TrustServerCertificate = value.AsBoolean();
        return true;
    case propTempFileDirectory:
        o.TempFileDirectory = value.AsString();
        return true;
    case propTempFileMaxSize:
        o.TempFileMaxSize = value.AsInteger();
        return true;
    case propDefaultLockEscalation:
        o.DefaultLockEscalation = value.AsInteger();
        return true;
    case propDefaultLockTimeout:
        // Read by InitSession, so an open session keeps its present lock time-out until the next
        // connect.
        o.DefaultLockTimeout = value.AsInteger();
        return true;
    case propAutoshrinkThreshold:
        o.AutoshrinkThreshold = value.AsInteger();
        return true;
    case propMaxBufferSize:
        o.MaxBufferSize = value.AsInteger();
        return true;
    case propFlushInterval:
        o.FlushInterval = value.AsInteger();
        return true;
    case propCompactCommitMode:
        o.CompactCommitMode = static_cast<TCompactCommitMode>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propOption1058:
        o.Option1058 = value.AsInteger();
        return true;
    case propOption1059:
        o.Option1059 = value.AsInteger();
        return true;
    case propInitMode:
        o.InitMode = static_cast<TMSInitMode>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propWideMemos:
        o.WideMemos = value.AsBoolean();
        return true;
    case propCompactVersion:
        o.CompactVersion = static_cast<TCompactVersion>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propSetLockTimeout:
        o.SetLockTimeout = value.AsBoolean();
        return true;
    case propNativeClientVersion:
        o.NativeClientVersion = static_cast<TNativeClientVersion>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propLocaleIdentifier:
        // Read through 64 bits because an unsigned 32-bit value can pass the signed limit:
        // 3000000000 is kept as it is.
        o.LocaleIdentifier = static_cast<uint32_t>(value.AsInt64());
        return true;
    case propOption1079:
        o.Option1079 = value.AsBoolean();
        return true;
    case propApplicationIntent:
        o.ApplicationIntent = static_cast<TApplicationIntent>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propOption1081:
        o.Option1081 = value.AsBoolean();
        return true;
    case propOLEDBVersion:
        o.OLEDBVersion = static_cast<TMSOLEDBVersion>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propOption1083:
        o.Option1083 = value.AsString();
        return true;
    case propTrustSelfSignedCertificate:
        o.TrustSelfSignedCertificate = value.AsBoolean();
        return true;
    case propHostNameInCertificate:
        o.HostNameInCertificate = value.AsString();
        return true;
    case propServerCertificate:
        o.ServerCertificate = value.AsString();
        return true;
    case propAllowLegacyTls:
        o.AllowLegacyTls = value.AsBoolean();
        return true;
    case propCharset:
        o.Charset = value.AsString();
        return true;
    case propOLEDBEncryptType:
        o.OLEDBEncryptType = static_cast<TMSOLEDBEncryptType>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propUseNoBrowseTable:
        // Takes effect in the next InitSession; an open session is not changed.
        o.UseNoBrowseTable = value.AsBoolean();
        return true;
    default:
        return TQvConnection::SetProp(prop, value);
    }
}

bool TMSSQLConnection::GetProp(int32_t prop, Variant& value) {
    const TMSSQLConnectionOptions& o = FOptions;
    // Cleared first, so a caller's old value cannot pass for an answer when the base does not know
    // the property either.
    value = Variant();
    switch (prop) {
    case propConnectionTimeout:
        value = Variant(o.ConnectionTimeout);
        return true;
    case propInitialCatalog:
        value = Variant(Database());
        return true;
    case propPort:
        value = Variant(FPort);
        return true;
    case propLastIdentity:
        // Unlike the stored options, this asks the server each time and can therefore throw or
        // wait.
        value = Variant(GetLastIdentity());
        return true;
    case propMultipleConnections:
        value = Variant(o.MultipleConnections);
        return true;
    case propIPVersion:
        value = Variant(static_cast<int32_t>(FIPVersion));
        return true;
    case propAuthentication:
        value = Variant(static_cast<int32_t>(o.Authentication));
        return true;
    case propQuotedIdentifier:
        value = Variant(o.QuotedIdentifier);
        return true;
    case propOption1017:
        value = Variant(o.Option1017);
        return true;
    case propEncrypt:
        value = Variant(o.Encrypt);
        return true;
    case propOption1019:
        value = Variant(o.Option1019);
        return true;
    case propPacketSize:
        value = Variant(o.PacketSize);
        return true;
    case propApplicationName:
        value = Variant(o.ApplicationName);
        return true;
    case propOption1025:
        value = Variant(o.Option1025);
        return true;
    case propAutoTranslate:
        value = Variant(o.AutoTranslate);
        return true;
    case propProvider:
        value = Variant(static_cast<int32_t>(FProvider));
        return true;
    case propOption1030:
        value = Variant(o.Option1030);
        return true;
    case propOption1031:
        value = Variant(o.Option1031);
        return true;
    case propMultipleActiveResultSets:
        value = Variant(o.MultipleActiveResultSets);
        return true;
    case propMaxDatabaseSize:
        value = Variant(o.MaxDatabaseSize);
        return true;
    case propOption1042:
        value = Variant(o.Option1042);
        return true;
    case propTrustServerCertificate:
        value = Variant(o.TrustServerCertificate);
        return true;
    case propDefaultLockTimeout:
        value = Variant(o.DefaultLockTimeout);
        return true;
    case propSetLockTimeout:
        value = Variant(o.SetLockTimeout);
        return true;
    case propOption1079:
        value = Variant(o.Option1079);
        return true;
    case propApplicationIntent:
        value = Variant(static_cast<int32_t>(o.ApplicationIntent));
        return true;
    case propOption1081:
        value = Variant(o.Option1081);
        return true;
    case propOption1083:
        value = Variant(o.Option1083);
        return true;
    case propTrustSelfSignedCertificate:
        value = Variant(o.TrustSelfSignedCertificate);
        return true;
    case propHostNameInCertificate:
        value = Variant(o.HostNameInCertificate);
        return true;
    case propServerCertificate:
        value = Variant(o.ServerCertificate);
        return true;
    case propAllowLegacyTls:
        value = Variant(o.AllowLegacyTls);
        return true;
    case propCharset:
        value = Variant(o.Charset);
        return true;
    case propOLEDBEncryptType:
        value = Variant(static_cast<int64_t>(o.OLEDBEncryptType));
        return true;
    case propUseNoBrowseTable:
        value = Variant(o.UseNoBrowseTable);
        return true;
    default:
        // Properties without a case here are left to the base, whose result tells the caller
        // whether the property is known.
        return TQvConnection::GetProp(prop, value);
    }
}

} // namespace tessaly
