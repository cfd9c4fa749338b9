#pragma once
// A record set, command, connection and generator service for the SQL generator's
// tests: columns and tables set by the test, the old and new row as buffers the
// service hands out, the statement texts as the service's answers.
//
// RecordOracle writes each generated statement, when TESSALY_SQLGEN_SQL_FILE names
// a file, for sqlgen_sqlite.py (run by CTest), which prepares or runs it in SQLite.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemDataTestUtil.h"
#include "dataset/QvRecordSet.h"
#include "mssql/JmSQLGenerator.h"
#include "mssql/MSParser.h"
#include "mssql/MSSQLInfo.h"
#include "mssql/SqlClasses.h"
#include "runtime/RtlException.h"

namespace tessaly::testutil {

// Descriptors and table infos of the SQL family, which carry what the server reports
// of a column's table and the highest rowversion fetched.
class TSqlFieldClassFunctions : public TQvRecordSetClassFunctions {
public:
    std::unique_ptr<TFieldDesc> NewFieldDesc() const override {
        return std::make_unique<TSqlFieldDesc>(this);
    }
};

class TGenCommand : public TQvCommand {
public:
    TTableInfoClass GetTableInfoClass() const override { return TSqlTableInfo::ClassRef(); }
    TSQLParserClass GetParserClass() const override { return TMSParser::ClassRef(); }
    TSQLInfoClass GetSQLInfoClass() const override { return TMSSQLInfo::ClassRef(); }
    bool GetPrepared() override { return FState >= csPrepared; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    void Execute() override { FState = csExecuted; }

private:
    TCursorState FState = csInactive;
};

class TGenTransaction : public TQvTransaction {};

// Answers what the SQL Server connection answers: provider, database, version.
class TGenConnection : public TQvConnection {
public:
    TCommandClass GetCommandClass() override { return TQvCommand::ClassOf<TGenCommand>(); }
    TTransactionClass GetTransactionClass() override { return &TQvTransaction::New<TGenTransaction>; }
    std::string GetServerVersion() override { return Version; }
    bool GetProp(int32_t prop, Variant& value) override {
        if (prop == 1028) {
            value = Variant(Provider);
            return true;
        }
        if (prop == propInitialCatalog) {
            value = Variant(Database);
            return true;
        }
        return TQvConnection::GetProp(prop, value);
    }
    std::string Version = "15.00.2000";
    int32_t Provider = 4;
    std::string Database = "shop";
};

class TGenRecordSet : public TQvRecordSet {
    TESSALY_CLASS(TGenRecordSet, TQvRecordSet)
public:
    std::vector<TMemColumn> Columns;
    int32_t CursorType = 0;

    TRecordSetClass GetClass() const override {
        static const TSqlFieldClassFunctions functions;
        return &functions;
    }
    TFieldDesc* F(const std::string& name) const { return FieldByName(name); }
    TSqlFieldDesc* SF(const std::string& name) const {
        return static_cast<TSqlFieldDesc*>(FieldByName(name));
    }
    // Describes the columns, all of table `table` (the updating table).
    void Start(std::vector<TMemColumn> columns, const std::string& table, const std::string& keys = "") {
        Columns = std::move(columns);
        SetProp(propFetchRows, Variant(int32_t(10)));
        Open();
        TablesInfo()->Add()->SetTableName(GetCommand()->GetSQLInfo()->NormalizeName(table, false, false));
        for (int i = 0; i < Fields().Count(); ++i)
            static_cast<TQvFieldDesc*>(Fields()[i])->TableInfo = TablesInfo()->GetItem(0);
        SetProp(propUpdatingTable, Variant(table));
        SetProp(propKeyFields, Variant(keys));
    }
    bool GetProp(int32_t prop, Variant& value) override {
        if (prop == 1009) {
            value = Variant(CursorType);
            return true;
        }
        return TQvRecordSet::GetProp(prop, value);
    }
    // Field flags changed: the updating table's key, data and identity fields again.
    void Redescribe() { SetProp(propUpdatingTable, Variant(UpdatingTable())); }

protected:
    void CreateCommand() override {
        AdoptCommand(TQvCommand::Create<TGenCommand>());
        GetCommand()->SetCommandType(ctCursor);
    }
    void InternalCreateFieldDescs() override { AddColumns(*this, Columns); }
    void FetchBlockRows(PBlockHeader, bool, int32_t& rowsFetched) override {
        rowsFetched = 0;
        GetCommand()->SetCursorState(csFetched);
    }
};

class TGenService : public TSQLGeneratorService {
public:
    void* GetOldRecBuf() override { return OldBuf; }
    void* GetNewRecBuf() override { return NewBuf; }
    bool ParamNameInUse(const std::string& name) override { return name == NameInUse; }
    std::string GetUserSQL() override { return UserSQL; }
    std::string GetFinalSQL() override { return FinalSQL.empty() ? UserSQL : FinalSQL; }
    void* OldBuf = nullptr;
    void* NewBuf = nullptr;
    std::string NameInUse;
    std::string UserSQL;
    std::string FinalSQL;
};

inline TGenService& ServiceOf(TJmSQLGenerator& generator) {
    return static_cast<TGenService&>(*generator.Service());
}

inline std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// The parameter names recorded, in order.
inline std::vector<std::string> NamesOf(const TJmParamsInfo& params) {
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i)
        names.push_back(params.GetItem(i)->ParamName);
    return names;
}

// A record buffer whose BLOBs are freed with it.
class TRowBuf {
public:
    explicit TRowBuf(TData& data) : FData(data), FBuf(data) {}
    ~TRowBuf() { FData.FreeComplexFields(FBuf.Get(), true); }
    TRowBuf(const TRowBuf&) = delete;
    TRowBuf& operator=(const TRowBuf&) = delete;
    void* Get() const { return FBuf.Get(); }

private:
    TData& FData;
    TRecBuf FBuf;
};

inline bool IsNullValue(const Variant& value) {
    return value.IsNull() || value.IsEmpty();
}

// Every recorded marker, placed by its part's offset, must be a "?" of the text.
inline void ExpectMarkersAt(TJmSQLGenerator& generator, const TJmParamsInfo& params, const std::string& sql) {
    for (int i = 0; i < params.Count(); ++i) {
        const TJmParamInfo& p = *params.GetItem(i);
        const int32_t at = generator.GetParamOffset(p) + p.StartPosition;
        ASSERT_GE(at, 1) << p.ParamName;
        ASSERT_LE(at, static_cast<int32_t>(sql.size())) << p.ParamName;
        EXPECT_EQ(sql[static_cast<size_t>(at - 1)], '?') << p.ParamName << " in " << sql;
        EXPECT_EQ(p.EndPosition, p.StartPosition + 1);
    }
}

// One record for the SQLite oracle: a kind ("prepare" or "count"), then the texts.
inline void RecordOracle(const std::string& kind, const std::vector<std::string>& texts) {
    const char* path = std::getenv("TESSALY_SQLGEN_SQL_FILE");
    if (path == nullptr)
        return;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << kind;
    for (const std::string& t : texts)
        out << '\x1f' << t;
    out << '\0';
}

} // namespace tessaly::testutil
