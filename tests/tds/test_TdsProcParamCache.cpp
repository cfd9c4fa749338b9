// The session's descriptions of procedures: found by database and name as stored,
// dropped one at a time, all at once or the temporary ones, bounded in number; and
// which statement texts may change a procedure.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tds/TdsProcParamCache.h"

namespace tessaly {
namespace {

// A return value row and one parameter row. Two calls differ in the parameter's name alone, so
// comparing whole results with == tells which Store a later Find answered from.
TTDSProcParamRows Rows(const std::string& name) {
    return {{"@RETURN_VALUE", "int", 3, 4, 0, 0}, {name, "nvarchar", 130, 1, 20, 10}};
}

TEST(TdsProcParamCache, KeepsEachProcedureByDatabaseAndName) {
    TTDSProcParamCache cache;
    TTDSProcParamRows found;
    // The same vector serves the later lookups too, so each comparison below depends on Find
    // overwriting what the one before left.
    EXPECT_FALSE(cache.Find("db", "p", found));
    cache.Store("db", "p", Rows("@a"));
    // The same name under another database is a second entry. If the name alone were the key, this
    // Store would replace @a and the next comparison would see @b.
    cache.Store("other", "p", Rows("@b"));
    ASSERT_TRUE(cache.Find("db", "p", found));
    EXPECT_EQ(found, Rows("@a"));
    ASSERT_TRUE(cache.Find("other", "p", found));
    EXPECT_EQ(found, Rows("@b"));
    EXPECT_FALSE(cache.Find("db", "q", found));
    // Stored again: the new rows replace the old.
    cache.Store("db", "p", Rows("@c"));
    ASSERT_TRUE(cache.Find("db", "p", found));
    EXPECT_EQ(found, Rows("@c"));
    // Three stores but two keys, as the third replaced the rows of db and p.
    EXPECT_EQ(cache.Count(), 2u);
    cache.Forget("db", "p");
    EXPECT_FALSE(cache.Find("db", "p", found));
    EXPECT_TRUE(cache.Find("other", "p", found));
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0u);
}

TEST(TdsProcParamCache, AResetDropsOnlyTemporaryProcedures) {
    TTDSProcParamCache cache;
    // Four of the six are temporary: the # may open the name, follow a schema, stand inside
    // brackets or be doubled. That leaves p and dbo.p, which count as two entries because names
    // are kept as given.
    for (const char* name : {"p", "#t", "dbo.#t2", "[#t3]", "##g", "dbo.p"})
        cache.Store("db", name, Rows("@a"));
    cache.ForgetTemporary();
    TTDSProcParamRows found;
    EXPECT_EQ(cache.Count(), 2u);
    EXPECT_TRUE(cache.Find("db", "p", found));
    EXPECT_TRUE(cache.Find("db", "dbo.p", found));
    EXPECT_FALSE(cache.Find("db", "#t", found));
    // The reset takes the session back to its login's database, which the server does not
    // announce.
    cache.SetCurrentDatabase("tessaly");
    // Marks the database current at this moment, so it has to come before the switch to master;
    // the reset below returns to the marked one.
    cache.MarkLoginDatabase();
    cache.SetCurrentDatabase("master");
    cache.Store("master", "#t", Rows("@a"));
    cache.SessionReset();
    EXPECT_EQ(cache.CurrentDatabase(), "tessaly");
    EXPECT_FALSE(cache.Find("master", "#t", found));
    EXPECT_TRUE(cache.Find("db", "p", found));
}

TEST(TdsProcParamCache, KeepsAtMostItsBoundOfProcedures) {
    TTDSProcParamCache cache;
    // Fifty distinct names more than the bound, so fifty entries have to give way.
    for (size_t i = 0; i < TTDSProcParamCache::MaxEntries + 50; ++i)
        cache.Store("db", "p" + std::to_string(i), Rows("@a"));
    EXPECT_EQ(cache.Count(), TTDSProcParamCache::MaxEntries);
    TTDSProcParamRows found;
    // The newest entry must survive the making of room. Which older ones go is left open.
    EXPECT_TRUE(cache.Find("db", "p" + std::to_string(TTDSProcParamCache::MaxEntries + 49), found));
    // Storing one it holds takes no other's place.
    cache.Store("db", "p" + std::to_string(TTDSProcParamCache::MaxEntries + 49), Rows("@b"));
    EXPECT_EQ(cache.Count(), TTDSProcParamCache::MaxEntries);
}

TEST(TdsProcParamCache, ThreadsSharingTheSessionUseItAtOnce) {
    TTDSProcParamCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cache, t] {
            // Find writes into this vector, so each thread needs its own.
            TTDSProcParamRows found;
            for (int i = 0; i < 500; ++i) {
                // All threads work on the same 40 names, each one step ahead of the next: at i = 0
                // they touch p0, p1, p2 and p3.
                const std::string name = "p" + std::to_string((i + t) % 40);
                if (!cache.Find("db", name, found))
                    cache.Store("db", name, Rows("@a"));
                if (i % 97 == 0)
                    cache.Forget("db", name);
                if (i % 199 == 0)
                    cache.SetCurrentDatabase("db" + std::to_string(t));
            }
        });
    // The threads hold the cache by reference, and destroying a thread that was not joined ends
    // the program.
    for (std::thread& thread : threads)
        thread.join();
    // An upper bound, not an exact count: a Forget may be the last thing that happened to a name,
    // depending on how the threads interleave.
    EXPECT_LE(cache.Count(), 40u);
}

TEST(TdsProcParamCache, StatementsThatMayChangeAProcedure) {
    // Each pair is a text and the expected answer. Upper and lower case count alike and the short
    // form proc is enough, but the word has to stand alone: process_id and processing do not
    // match. Strings are searched, nested ones included, while comments and bracketed identifiers
    // are not.
    const std::pair<const char*, bool> cases[] = {
        {"CREATE PROCEDURE p AS SELECT 1", true},
        {"alter proc p @a int as return @a", true},
        {"IF OBJECT_ID('p') IS NOT NULL DROP PROCEDURE p", true},
        {"create or alter procedure dbo.p as return 0", true},
        {"SELECT 1", false},
        {"SELECT process_id FROM t", false},
        // a string may be a statement the session runs
        {"EXEC sp_executesql N'CREATE PROCEDURE p @a int OUTPUT AS SET @a = 1'", true},
        {"EXEC ('EXEC (''ALTER PROC p AS RETURN 1'')')", true},
        {"SELECT 'CREATE PROCEDURE p' AS text", true},
        {"SELECT 'processing', N'it''s' AS text", false},
        {"SELECT 1 /* drop procedure p */", false},
        {"SELECT [procedure] FROM t", false},
        {"EXEC sp_procedure_params_rowset 'p'", false},
        {"", false},
    };
    for (const auto& [sql, names] : cases)
        EXPECT_EQ(TTDSProcParamCache::NamesAProcedure(sql), names) << sql;
}

} // namespace
} // namespace tessaly
