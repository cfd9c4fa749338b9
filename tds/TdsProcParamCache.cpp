/*
 * Keeps procedure parameter rows in an ordered map keyed by database and procedure name, beside
 * the session's current and login database names and a flag for servers without descriptions. One
 * mutex guards all of this state, and the methods that touch it take the lock themselves, so none
 * may be called while it is held. Rows go in and out by value, which leaves callers no reference
 * into the map. NamesAProcedure uses no cache state: it scans a statement's text, and its verdict
 * tells a caller whether kept rows may be outdated.
 */
#include "tds/TdsProcParamCache.h"

#include <cctype>
#include <memory>

#include "mssql/MSParser.h"
#include "runtime/RtlException.h"

namespace tessaly {

void TTDSProcParamCache::SetCurrentDatabase(const std::string& database) {
    std::lock_guard<std::mutex> guard(FLock);
    FCurrentDatabase = database;
}

std::string TTDSProcParamCache::CurrentDatabase() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FCurrentDatabase;
}

void TTDSProcParamCache::MarkLoginDatabase() {
    std::lock_guard<std::mutex> guard(FLock);
    // Copies whatever was announced last, so the login's database must have been set before this
    // call.
    FLoginDatabase = FCurrentDatabase;
}

std::string TTDSProcParamCache::LoginDatabase() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FLoginDatabase;
}

bool TTDSProcParamCache::Find(const std::string& database, const std::string& name,
                              TTDSProcParamRows& rows) const {
    std::lock_guard<std::mutex> guard(FLock);
    // Keys compare byte for byte: "p", "P" and "dbo.p" are three entries.
    const auto found = FEntries.find({database, name});
    if (found == FEntries.end())
        return false;
    rows = found->second;
    return true;
}

void TTDSProcParamCache::Store(const std::string& database, const std::string& name, TTDSProcParamRows rows) {
    std::lock_guard<std::mutex> guard(FLock);
    TKey key{database, name};
    // Only a new key at the limit evicts; replacing a kept one does not. The victim is the lowest
    // key in map order, not the oldest: at 512 entries one goes, one comes, and the count stays
    // 512.
    if (FEntries.size() >= MaxEntries && FEntries.find(key) == FEntries.end())
        FEntries.erase(FEntries.begin());
    FEntries[std::move(key)] = std::move(rows);
}

void TTDSProcParamCache::Forget(const std::string& database, const std::string& name) {
    std::lock_guard<std::mutex> guard(FLock);
    FEntries.erase({database, name});
}

void TTDSProcParamCache::SetNoDescription(bool value) {
    std::lock_guard<std::mutex> guard(FLock);
    FNoDescription = value;
}

bool TTDSProcParamCache::NoDescription() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FNoDescription;
}

void TTDSProcParamCache::Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FEntries.clear();
    // A new login may reach another server, so the flag goes too; both database names stay.
    FNoDescription = false;
}

void TTDSProcParamCache::ForgetTemporary() {
    std::lock_guard<std::mutex> guard(FLock);
    for (auto it = FEntries.begin(); it != FEntries.end();) {
        // "#p", "dbo.#p" and "[#p]" alike: a temporary procedure's name holds a "#".
        if (it->first.second.find('#') != std::string::npos)
            it = FEntries.erase(it);
        else
            ++it;
    }
}

void TTDSProcParamCache::SessionReset() {
    // Runs before the lock is taken, because it locks FLock itself and a std::mutex locked twice
    // by one thread deadlocks.
    ForgetTemporary();
    std::lock_guard<std::mutex> guard(FLock);
    FCurrentDatabase = FLoginDatabase;
}

size_t TTDSProcParamCache::Count() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FEntries.size();
}

namespace {

// The text of a string literal ('...' or N'...', "''" standing for "'") names a procedure.
bool StringNamesAProcedure(const std::string& literal) {
    const size_t open = literal.find('\'');
    if (open == std::string::npos || literal.size() < open + 2)
        return false;
    std::string text;
    text.reserve(literal.size());
    // Starts behind the opening quote, past any N, and stops before the closing one. A doubled
    // quote is added once: N'a''b' gives a'b.
    for (size_t i = open + 1; i + 1 < literal.size(); ++i) {
        text += literal[i];
        if (literal[i] == '\'' && literal[i + 1] == '\'')
            ++i;
    }
    // Strings within strings recurse; each level loses at least its two quotes, so this ends.
    return TTDSProcParamCache::NamesAProcedure(text);
}

} // namespace

bool TTDSProcParamCache::NamesAProcedure(const std::string& sql) {
    // Most statements hold no "proc" at all: the lexer reads only those that do.
    bool maybe = false;
    // Adding 4 to i, rather than subtracting it from the size, keeps texts under four characters
    // from wrapping the unsigned size.
    for (size_t i = 0; i + 4 <= sql.size() && !maybe; ++i)
        maybe = std::tolower(static_cast<unsigned char>(sql[i])) == 'p' &&
                std::tolower(static_cast<unsigned char>(sql[i + 1])) == 'r' &&
                std::tolower(static_cast<unsigned char>(sql[i + 2])) == 'o' &&
                std::tolower(static_cast<unsigned char>(sql[i + 3])) == 'c';
    if (!maybe)
        return false;
    try {
        std::unique_ptr<TMSParser> parser = TMSParser::Create(sql);
        parser->SetOmitBlank(true);
        parser->SetOmitComment(true);
        // StringNamesAProcedure looks for the quotes and finds nothing in a lexeme without them.
        parser->SetQuotedString(true);
        std::string lexem;
        for (int32_t code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
            if (code == lxProc || code == lxProcedure)
                return true;
            // A string may be a statement the session runs (EXEC sp_executesql N'CREATE
            // PROCEDURE ...', EXEC ('...')): its text counts as the statement's own.
            if (code == lcString && StringNamesAProcedure(lexem))
                return true;
        }
    } catch (const Exception&) {
        // A text the lexer cannot read may still reach the server: it may name one.
        return true;
    }
    return false;
}

} // namespace tessaly
