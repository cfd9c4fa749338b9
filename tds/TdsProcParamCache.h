#pragma once
// What a session learnt of the procedures it called: each procedure's parameter rows as
// the server's description gave them, so that a procedure is described once per session
// and not before every call. Kept by the protocol of the connection (the server's
// session) and shared by the threads that share the connection.
//
// An entry goes when it may no longer hold: the whole list when the session logs in
// again or runs a statement that names a procedure (CREATE, ALTER or DROP PROCEDURE), a
// temporary procedure's when the session is reset, and one procedure's when a call of it
// fails or its arguments do not fit, so that the server is asked again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaly {

// One row of a procedure's parameter description, as the server sent it.
struct TTDSProcParamRow {
    std::string Name;
    std::string TypeName;
    uint16_t DataType = 0;
    uint16_t ParameterType = 0;
    int64_t OctetLength = 0;
    int64_t MaxLength = 0;

    bool operator==(const TTDSProcParamRow&) const = default;
};

using TTDSProcParamRows = std::vector<TTDSProcParamRow>;

class TTDSProcParamCache {
public:
    // The most procedures kept: a program that calls more goes on, asking the server
    // again for those that were dropped.
    static constexpr size_t MaxEntries = 512;

    // The database the session is in, as the server's last announcement of it said: a
    // name without a database names a procedure of that one.
    void SetCurrentDatabase(const std::string& database);
    std::string CurrentDatabase() const;
    // The login is done: the database it left the session in is the one a reset goes
    // back to.
    void MarkLoginDatabase();
    std::string LoginDatabase() const;

    // The rows of `name` as called in `database`; false when they are not kept.
    bool Find(const std::string& database, const std::string& name, TTDSProcParamRows& rows) const;
    void Store(const std::string& database, const std::string& name, TTDSProcParamRows rows);
    void Forget(const std::string& database, const std::string& name);
    void Clear();
    // A session reset ends the session's temporary procedures ("#p").
    void ForgetTemporary();
    // A session reset: the temporary procedures end, and the session is in its login's
    // database again, which the server does not announce.
    void SessionReset();
    size_t Count() const;
    // The server has no procedure that describes a procedure's parameters (another
    // T-SQL server lacks the parameter rowset): calls go by name with their arguments as
    // inputs. Forgotten with the rest at a new login.
    void SetNoDescription(bool value);
    bool NoDescription() const;

    // Whether a statement text may create, change or drop a procedure: it holds the word
    // PROC or PROCEDURE (read by the SQL Server lexer, so a comment or a longer name does
    // not count), in its own text or in that of a string it holds, which it may run.
    static bool NamesAProcedure(const std::string& sql);

private:
    using TKey = std::pair<std::string, std::string>;
    mutable std::mutex FLock;
    std::map<TKey, TTDSProcParamRows> FEntries;
    std::string FCurrentDatabase;
    std::string FLoginDatabase;
    bool FNoDescription = false;
};

} // namespace tessaly
