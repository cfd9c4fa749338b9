#pragma once
// The TDS side of one SQL Server connection: the login settings taken from the
// connection (a named instance resolved through the SQL Server Browser), the protocol
// object with its transport, the login with at most one routing redirection, the
// server's errors and messages handed to the connection's events, the current
// database, and one spare connection that a busy command can borrow.
//
// Every connect failure leaves the protocol disconnected and reaches the caller as
// ETDSError: the server's own errors as they came, anything else (a socket failure,
// a time-out) with TDS error code -1 and the failure's message.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mssql/MSConnection.h"
#include "mssql/SqlClasses.h"
#include "runtime/RtlThreads.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsBrowser.h"
#include "tds/TdsClasses.h"

namespace tessaly {

class TTDSConnector : public TSqlConnector {
    TESSALY_CLASS(TTDSConnector, TSqlConnector)
public:
    ~TTDSConnector() override;

    std::unique_ptr<Exception> CloneException(const Exception& e) const override;
    void Connect() override;
    void Disconnect() override;
    void SetSessionDeadline(int32_t seconds) override;
    void SetSessionDeadlineAt(uint64_t tickMs, int32_t seconds) override;
    // A wait of the session's set-up that ran out raises the connect's time-out text.
    void SetUpFailed(const Exception& e) override;
    bool SessionBroken() override;
    // The protocol's version code as major "." minor ("7.4").
    std::string GetProtocolVersionText() override;
    int32_t GetProtocolVersionNumber() override { return 7; }

    virtual TIPVersion GetIPVersion() { RaiseAbstract(); }
    virtual void SetupProtocol();
    virtual bool GetEncrypt() { return false; }
    virtual bool GetMultipleConnections() { return false; }

    bool IsServer9OrLater() const { return ServerMajorVersion >= 9; }
    // A connection for a command whose own connection is busy: the spare one, or a
    // new one with the owner's settings (not yet connected).
    std::unique_ptr<TMSSQLConnection> AcquireSpareConnection();
    void ReleaseSpareConnection(std::unique_ptr<TMSSQLConnection> connection);
    // The spare connection is kept only while this one is connected and busy.
    void DropIdleSpareConnection();

    // The protocol's events.
    void DoSocketError(int32_t errorCode, const std::string& msg, TObject* component);
    void DoServerError(const TTDSServerErrorContextArray& errors, TObject* component);
    void DoServerInfo(const TTDSServerErrorContext& info, TObject* component);
    void DoLoginAck(const std::vector<Variant>& data);
    void DoCollationChanged(const std::vector<Variant>& data);

    TTDSProtocol* Protocol() const { return FProtocol.get(); }
    TTDSConnectionSettings& Settings() { return FSettings; }
    TMSSQLConnection* Connection() const;
    bool HasSpareConnection() const { return FSpareConnection != nullptr; }
    std::string ServerProgramName;
    int32_t ServerMinorVersion = 0;

protected:
    explicit TTDSConnector(TQvConnection* owner) : TSqlConnector(owner) {}
    // Fills the settings, then creates the protocol (virtual steps of construction).
    virtual void Init();
    virtual std::unique_ptr<TTDSProtocol> CreateProtocol() { RaiseAbstract(); }
    // Why a following connect failure may be about the wrong port; empty when the
    // port was not a guess.
    std::string FPortNote;
    TTDSConnectionSettings FSettings;

private:
    // A wait of the connect that ran out, given as the error that ended it: nothing
    // when it is another failure; else the protocol is disconnected and the connect's
    // time-out raised, with where to and the bound.
    void RaiseIfConnectTimedOut(const ETDSError& e, int32_t seconds);
    [[noreturn]] void DeliverError(std::unique_ptr<ETDSError> error);
    void DeliverMessage(std::unique_ptr<ETDSError> message);
    void ConnectProtocol();

    std::unique_ptr<TTDSProtocol> FProtocol;
    std::unique_ptr<TMSSQLConnection> FSpareConnection;
    TCriticalSection FLock;
};

class TTDS7Connector : public TTDSConnector {
    TESSALY_CLASS(TTDS7Connector, TTDSConnector)
public:
    static constexpr int32_t MaxPacketSize = 16384;
    static constexpr const char* ClientInterfaceName = "Velmor TDS";

    // The factory the SQL Server connection calls (registered at start-up).
    static std::unique_ptr<TQvConnector> New(TMSSQLConnection* owner);

    void SetDatabase(const std::string& name) override;
    TIPVersion GetIPVersion() override;
    void SetupProtocol() override;
    bool GetEncrypt() override;
    bool GetMultipleConnections() override;
    void PrepareConnectInfo() override;
    // The instance's port from the Browser on `server`; 0 when it did not answer.
    int32_t ResolveServer(const std::string& server, const std::string& instance);

    // Where the Browser is asked (its own port unless a test runs a responder).
    int32_t BrowserPort = TBrowserLookup::DefaultPort;

protected:
    using TTDSConnector::TTDSConnector;
    std::unique_ptr<TTDSProtocol> CreateProtocol() override { return TTDS7Protocol::New(); }
};

// Registers the TDS connector with the SQL Server connection (unit start-up).
void TdsConnectorInitialize();
void TdsConnectorFinalize();

} // namespace tessaly
