#pragma once
// The SQL family's small classes and plain routines, between the driver-neutral core
// and the TDS client: the connector base with its server-name readers, the table
// info that remembers a table's highest rowversion, the field descriptor with the
// base names of a column, the loader column that buffers one column of a load batch,
// and the routines for parameter names, GUID text and errors.
//
// The command and record set of the family (SqlCommand, SqlRecordSet) and the TDS
// classes derive from these.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dataset/MemData.h"
#include "dataset/QvAccess.h"
#include "dataset/QvFieldDesc.h"
#include "dataset/QvLoader.h"
#include "dataset/QvParamDesc.h"
#include "dataset/QvSQLInfo.h"
#include "mssql/QvThread.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace SqlClassesConsts {
constexpr const char* SInvalidGuid = "'%s' is not a valid GUID value";
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
} // namespace SqlClassesConsts

// The work of a worker thread: a method of a command or record set, bound to it.
using TRunMethod = std::function<void()>;

// ---- connector --------------------------------------------------------------------

class TSqlConnector : public TQvConnector {
    TESSALY_CLASS(TSqlConnector, TQvConnector)
public:
    using TQvConnector::TQvConnector;

    // The session's set-up statements after the login failed with e: they share the
    // connect's one limit, and a connector may raise what its connect would have
    // raised for the same failure (a time-out names the connect's bound). Returns to
    // let e pass as it is.
    virtual void SetUpFailed(const Exception& e) { (void)e; }
    // SetSessionDeadline's limit at a monotonic tick (milliseconds) fixed before, so a
    // connect has what is left of a longer one (a pooled connect's, whose check of an
    // idle session came first); seconds is the bound its time-out names, tick 0 ends it.
    // By default whole seconds from now.
    virtual void SetSessionDeadlineAt(uint64_t tickMs, int32_t seconds) {
        SetSessionDeadline(tickMs != 0 ? seconds : 0);
    }

    // Reads "tcp:host,port" (the prefix and the port are optional). Blanks and
    // comments between the parts disappear ("my host" gives "myhost"); a text that
    // starts with a symbol stays as it is; Port changes only when a number follows
    // the comma. Raises EConvertError for a port number beyond the integer range.
    static void ParseTcpServerName(std::string& server, int32_t& port);
    // "host,port": Server becomes the trimmed text before the first comma, Port the
    // number after it (0 when that is no integer). Without a comma nothing changes.
    static void SplitServerPort(std::string& server, int32_t& port);
};

// ---- table info ---------------------------------------------------------------------

class TSqlTableInfo : public TQvTableInfo {
    TESSALY_CLASS(TSqlTableInfo, TQvTableInfo)
public:
    using TQvTableInfo::TQvTableInfo;
    static std::unique_ptr<TQvTableInfo> New(TQvTablesInfo* owner) {
        return std::make_unique<TSqlTableInfo>(owner);
    }
    static TTableInfoClass ClassRef() { return &TSqlTableInfo::New; }

    // The table's own name as the server reports it for a result column (no catalog,
    // no schema).
    std::string FBaseTableName;
    // The highest rowversion fetched for the table. Rowversions are 8 bytes compared
    // as unsigned numbers (the server's order), so the largest ones keep their place
    // above the small ones.
    uint64_t FMaxTimestamp = 0;
};

// ---- field descriptor -----------------------------------------------------------------

class TSqlFieldDesc : public TQvFieldDesc {
    TESSALY_CLASS(TSqlFieldDesc, TQvFieldDesc)
public:
    using TQvFieldDesc::TQvFieldDesc;

    // The base names and the two flags travel with the column description, so a
    // clone's descriptors still know their table.
    void Assign(const TFieldDesc& source) override;

    std::string FBaseCatalogName;
    std::string FBaseSchemaName;
    std::string FBaseTableName;
    // The table's rowversion column.
    bool FIsTimestamp = false;
    // TEXT, NTEXT or IMAGE.
    bool FIsLong = false;
};

// ---- loader column -----------------------------------------------------------------------

class TSqlLoaderColumn : public TQvLoaderColumn {
    TESSALY_CLASS(TSqlLoaderColumn, TQvLoaderColumn)
public:
    TSqlLoaderColumn() = default;
    ~TSqlLoaderColumn() override { FreeValues(); }

    // Count values, one a row of a load batch. Values below the new length survive a
    // resize; a count below 1 frees them.
    void AllocValues(int32_t count);
    void FreeValues() { FValues.reset(); }

    // The buffered values, or null before AllocValues.
    TVariantArray* Values() const { return FValues.get(); }

    // Takes no part in the loader's INSERT.
    bool FSkipped = false;
    // The INSERT's parameter bound to this column; the loader owns it.
    TParamDesc* FParam = nullptr;

private:
    std::unique_ptr<TVariantArray> FValues;
};

// ---- thread wrapper ------------------------------------------------------------------------

class TSqlCommand;

// Runs one method of a command or record set on a worker thread. The creator sets the
// handlers and calls Start.
class TSqlThreadWrapper : public TQvThreadWrapper {
    TESSALY_CLASS(TSqlThreadWrapper, TQvThreadWrapper)
public:
    TSqlThreadWrapper(TSqlCommand* command, TRunMethod runMethod);
    // Stops the worker while this class's part still exists: the work runs in it.
    ~TSqlThreadWrapper() override;

    TSqlCommand* Command() const { return FCommand; }

protected:
    void DoRun() override;
    // The connector's copy, which keeps a server error's details; without a
    // connector the base class with the message.
    std::unique_ptr<Exception> CloneException(const Exception& e) override;

private:
    TSqlCommand* FCommand;
    TRunMethod FRunMethod;
};

// ---- plain routines --------------------------------------------------------------------------

// "@name" gives "name" (at most 1000 characters of it); any other name stays.
std::string StripParamPrefix(const std::string& name);

// A GUID from its text with or without braces; blanks and control characters at
// either end are ignored. Raises EConvertError for malformed text.
TGUID TextToGuid(const std::string& text);

// Raises the base exception with msg, prefixed by "name: " when a component with a
// name is given.
[[noreturn]] void DataAccessError(const std::string& msg, const TComponent* component = nullptr);

template <class... Args>
[[noreturn]] void DataAccessErrorFmt(const TComponent* component, std::string_view fmt, const Args&... args) {
    DataAccessError(Format(fmt, args...), component);
}

} // namespace tessaly
