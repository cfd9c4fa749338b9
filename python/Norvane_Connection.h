#pragma once
// The SQL Server binding of the Python connection: a SQL Server connection behind it,
// the Python keys with every SQL Server key, and the direct TDS provider.

#include "python/PythonApi.h"

#include "python/Python_Connection.h"

namespace tessaly {

class TNorvaneConnection : public TPythonConnection {
    TESSALY_CLASS(TNorvaneConnection, TPythonConnection)
public:
    static std::unique_ptr<TNorvaneConnection> Create() {
        return Construct(std::unique_ptr<TNorvaneConnection>(new TNorvaneConnection()));
    }
    void Connect() override;
    TQvConnectionClass GetConnectionClass() const override;
    TConnectionStringBuilderClass GetConnectionStringBuilderClass() const override;

protected:
    TNorvaneConnection() = default;
    void SessionTaken(TQvConnection* connection) override;
    // With the codes of a statement's time-out: TDS_error_code 110 (ETIMEDOUT), no server
    // severity.
    void RaiseCallWaitTimedOut(int32_t seconds) override;
    void SetCallBudget(int64_t ms) override;
    int64_t CallBudget() const override;
};

class TNorvaneConnectionType : public TPythonConnectionType {
    TESSALY_CLASS(TNorvaneConnectionType, TPythonConnectionType)
public:
    using TPythonConnectionType::TPythonConnectionType;
    TPythonObjectClass GetObjectClass() const override {
        return TPythonObjectClass::Of<TNorvaneConnection>();
    }
};

} // namespace tessaly
