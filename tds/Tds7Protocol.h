#pragma once
// The TDS 7 command context: the token dispatcher with its small tokens (DONE,
// RETURNSTATUS, ORDER, TABNAME, COLINFO), column metadata and collations, the value
// reader and the value conversions of the types TDS 7 added (dates and times with a
// scale, sql_variant), and the encoders of dates and times for parameters.
//
// Each column's value framing is settled once, when its metadata arrives (ValueForm);
// the row loop then reads every value into its cell's reused bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/QvTransaction.h"
#include "tds/TdsProtocol.h"
#include "tds/TdsSMPProtocol.h"
#include "tds/TdsTlsSession.h"

namespace tessaly {

// One MARS session the protocol has opened, as command contexts hold it: a session
// carries one request and its reply at a time, so a context that sends takes it
// (Free False) and it is free again once the last packet of the reply has arrived.
// Shared: a context may keep it after the protocol has closed the session, which then
// answers every use with an error instead of reaching another session that reuses
// the id.
class TSMPSessionInfo : public TObject {
    TESSALY_CLASS(TSMPSessionInfo, TObject)
public:
    // The id of a session that has been closed.
    static constexpr int32_t ClosedSessionId = -2;

    std::atomic<int32_t> SessionId{ClosedSessionId};
    // No context waits for a reply on this session.
    std::atomic<bool> Free{true};
    // The context that took it last (compared only, never followed); under the
    // protocol's session lock.
    const void* Holder = nullptr;
};
using TSMPSessionInfoPtr = std::shared_ptr<TSMPSessionInfo>;

class TTDS7CommandContext : public TTDSCommandContext {
    TESSALY_CLASS(TTDS7CommandContext, TTDSCommandContext)
public:
    static constexpr int32_t MaxVariantLength = 8016;
    static constexpr int32_t MaxOffsetMinutes = 840;

    // Stops a pass of the background reader before this object goes.
    ~TTDS7CommandContext() override;

    // A context of another protocol, or of none, gives up its MARS session first.
    void SetProtocol(TTDSProtocol* protocol) override;
    TTDSWriteMemoryStreamClass GetWriteStreamClass() const override {
        return &TTDS7WriteMemoryStream::Create;
    }
    bool IsTDS72() const;

    // ---- packet exchange under MARS (Tds7Mars.cpp): every request but the login's
    // goes in the context's own session, taken before the send and free again with
    // the last packet of its reply.
    void SendPacket(uint8_t packetType, uint8_t status) override;
    int32_t SessionID() const override;
    void ReceivePacket(int32_t& length, bool& last) override;
    void ReceiveBuffer(uint8_t* buffer, int32_t count, bool last) override;
    const TSMPSessionInfoPtr& SMPSession() const { return FSMPSession; }
    // Ends the pending reply early. Outside MARS, SkipReply. Under MARS no attention
    // cancels a request, so the rest of the reply is read away within timeoutMs in all
    // (below 0: the receive time-out); past it, or when a receive times out, the
    // session is closed instead (the server ends its request at the FIN) and the
    // connection with its other sessions goes on.
    void DrainReply(int32_t timeoutMs = -1);

    // ---- tokens
    void ProcessToken(bool& stop) override;
    void ReadDone();
    void ReadOrder(TByteCursor& token);
    void ReadTabName(TByteCursor& token);
    void ReadColInfo(TByteCursor& token);
    // A RETURNVALUE: its ordinal, name, status, metadata and value, handed to
    // ProcessReturnValue.
    void ReadReturnValue(uint16_t ordinal);
    // The output-parameter step (Tds7Output.cpp), called with the value just read: the
    // statement handle, or the value handed to the parameter it names or counts to.
    virtual void ProcessReturnValue(uint16_t ordinal, const std::string& name, uint8_t status,
                                    const TTDSFieldInfo& info, const TTDSCellValue& cell);
    // Output values of the types TDS 7 added; the rest by the base.
    void StoreParamValue(const TTDSOnParamSetNull& onSetNull, const TTDSOnParamSetValue& onSetValue,
                         const TTDSOnParamGetObject& onGetObject, const TTDSParamRef& paramRef,
                         const TTDSFieldInfo& info, const TTDSCellValue& cell) override;

    // ---- metadata
    void ReadColMetaData();
    void ReadColumnMetaData(TTDSFieldInfo& info, uint16_t index);
    void ReadTypeInfo(TTDSFieldInfo& info);
    void ReadSpecialTypeInfo(TTDSFieldInfo& info);
    void ReadCollation(TTDSFieldInfo& info);
    Encoding* GetEncoding(const TTDSCollation& collation) override;
    Encoding* GetClientEncoding() override { return Encoding::UTF8(); }
    void SetDefaultCollation(const std::string& cultureName);
    const TTDSCollation& DefaultCollation() const { return FDefaultCollation; }

    // ---- values
    void ReadCellValue(const TTDSFieldInfo& info, TTDSCellValue& cell, bool skip) override;
    Variant BytesToStringVariant(const TTDSFieldInfo& info, const uint8_t* buf, int32_t len) override;
    // A sql_variant cell; an empty cell becomes NULL.
    Variant ReadColumnValue(TTDSCellValue& cell) override;

    // The legacy types by the base, DATE, TIME, DATETIME2 and DATETIMEOFFSET here
    // (the offset not applied).
    static TDateTime BytesToDateTime(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len);
    // Fractions in microseconds; a seventh digit is dropped, never rounded.
    static void BytesToSQLTimeStamp(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len,
                                    TSQLTimeStamp& timeStamp);
    // Date and time in UTC with the offset: hours toward zero, minutes with the sign
    // of the whole offset unless the hours are 0 (-330 is -5 and 30, -30 is 0 and -30).
    static void BytesToSQLTimeStampOffset(int32_t scale, int32_t len, const uint8_t* buf,
                                          TSQLTimeStampOffset& timeStamp);
    static void DecodeTimeTicks(uint64_t ticks, TSQLTimeStamp& timeStamp, int32_t scale);
    static void EncodeDateTime2(const TSQLTimeStamp& timeStamp, int32_t scale, uint8_t* buf);
    static void EncodeDateTimeOffset(const TSQLTimeStampOffset& timeStamp, int32_t scale, uint8_t* buf);
    // Bytes of the time part for a scale (3, 4 or 5).
    static int32_t TimeLength(int32_t scale);

    // ---- requests (Tds7Requests.cpp). Each clears the write buffer, writes ALL_HEADERS
    // from TDS 7.2 on, the request, sends it and reads the start of the reply.
    // An SQL batch without parameters, else sp_executesql (text, declarations, values).
    void WriteExecute(bool describeOnly) override;
    // The sets of an array execution, one sp_executesql each, in the request being built.
    void WriteExecuteSets();
    // What runs a set after the first of a request only while the unit's levels stand:
    // the outer text (and the last set's, which checks them after the set too), its
    // declarations, and the names it passes the statement and the statement's
    // declarations by (none for a statement without parameters).
    struct TSetGuard {
        std::string Text;
        std::string LastText;
        std::string Outer;
        std::string Statement;
        std::string Declarations;
    };
    TSetGuard SetGuard() const;
    // One set through the guard: its text, its declarations, then the statement, the
    // statement's declarations and the set's values.
    void WriteGuardedSet(const TSetGuard& guard, const Variant& text, bool last);
    // An RPC by name with every parameter value, unnamed.
    void WriteStoredProcCall(const std::string& procName) override;
    // sp_prepare (11), sp_execute (12) or sp_unprepare (15) with the statement handle.
    void WritePrepare(int32_t procID, int32_t& handle) override;
    // The parameter-description procedure named by the command text.
    void WriteDescribeProcParams(const std::string& schema, const std::string& procName, int32_t groupNumber);
    // A server-cursor procedure; the first fixedCount parameters go unnamed from TDS
    // 7.2 on, the rest named. The whole reply is read; answers the return status.
    int32_t WriteCursorRequest(int32_t procID, uint16_t optionFlags, int32_t fixedCount);
    void WriteAllHeaders();
    // One transaction-manager request through `protocol` (under its lock), its whole
    // reply read; ENVCHANGE tokens in it move the transaction descriptor. A commit or a
    // rollback with `beginNext` has the server begin the next transaction at `level`
    // in the same request.
    // Its writes and its reply end by the context's time-out (SetDeadline): past it the
    // server is asked to stop, as for a statement, and the connection is closed when it
    // does not acknowledge that within the time-out again.
    void SendTransactionManagerRequest(TTDSProtocol* protocol, uint8_t requestType, TQvIsolationLevel level,
                                       const std::string& name, const TBytes& data, bool beginNext = false);

private:
    // A transaction-manager request whose wait ran out under the context's own
    // time-out: cancelled, or its connection closed, and the command time-out's text
    // raised. Returns false for any other failure, which the caller passes on, and true
    // when the reply ended before the cancel's acknowledgement: the request was done.
    bool CancelLateRequest(TTDSProtocol* protocol, const Exception& failure, uint8_t requestType);

public:
    // Session state the requests carry: the transaction descriptor of ALL_HEADERS and
    // the server collation of 8-bit values, from the TDS 7 protocol's login and
    // environment changes (the values set here serve a context of another protocol);
    // and the query-notification request the command sets.
    uint64_t TransactionDescriptor() const;
    void SetTransactionDescriptor(uint64_t value) { FTransactionDescriptor = value; }
    const TTDSCollation& ServerCollation() const;
    void SetServerCollation(const TTDSCollation& value) { FServerCollation = value; }
    bool NotificationRequest = false;
    std::string NotifyId;
    std::string SSBDeployment;
    int32_t NotifyTimeout = 0;

    // ---- parameters (Tds7Params.cpp)
    // The declared type of one parameter ("INT", "NVARCHAR(4000)", "NUMERIC(12,3)", ...),
    // " OUTPUT" added unless it is an input.
    std::string GetParamDeclaration(const TTDSParamRef& ref, const Variant* value);
    // Whether a reference is declared " OUTPUT": only a value wanted back is.
    static bool IsDeclaredOutput(const TTDSParamRef& ref);
    // Whether a reference is a variable of the list (a repeat of a name is not).
    bool IsDeclared(const TTDSParamRef& ref) const;
    // "@name" of ParamRefs[index] as the list declares it.
    std::string DeclaredName(size_t index) const;
    // The declaration list of ParamRefs. A name that is not an identifier or is over
    // 128 bytes long is refused.
    std::string GetParamDeclarations();
    // The declaration list as one NTEXT parameter, refused before anything is written
    // as GetParamDeclarations refuses it.
    void WriteParamDeclarations();
    void WriteParamDeclarations(const std::string& list);
    // ParamRefs[fromIndex..toIndex] as RPC parameters, "@" names only when withNames.
    void WriteParamValues(bool withNames, int32_t fromIndex, int32_t toIndex);
    // Name, status, TYPE_INFO and value of one parameter.
    void WriteParam(const TTDSParamRef& ref, const Variant* value);
    void WriteByteLenValue(uint8_t tdsType, uint32_t userType, int32_t scale, const Variant& value);
    void WriteUShortLenValue(uint8_t tdsType, bool isLong, const Variant& value);
    void WriteLongLenValue(uint8_t tdsType, bool withMaxLength, const Variant& value);
    void AddVariantParam(bool withMaxLength, const Variant& value);
    // The collation written beside 8-bit text: the client's own when it translates
    // characters, else the server's.
    TTDSCollation ParamCollation(bool isAnsi) const;
    void WriteCollation(TTDSWriteMemoryStream& buffer, bool isAnsi);
    void WriteTvpColumnMetadata(bool isTimestamp, uint16_t flags, uint16_t dataType, uint8_t tdsType,
                                const TTdsTypeDatails& entry, const TTDSCollation& collation,
                                const std::string& columnName, uint16_t length, uint16_t scale, int32_t size);
    uint8_t GetVarlenSize(const TTDSParamRef& ref, const TTdsTypeDatails& entry);
    uint32_t GetValueLength(const TTdsTypeDatails& entry, const Variant* value);

    int32_t StatementHandle() const { return FStatementHandle; }
    void SetStatementHandle(int32_t value) { FStatementHandle = value; }
    int32_t ParamOrdinalBase() const { return FParamOrdinalBase; }
    void SetParamOrdinalBase(int32_t value) { FParamOrdinalBase = value; }
    bool ExpectHandle() const { return FExpectHandle; }
    void SetExpectHandle(bool value) { FExpectHandle = value; }

protected:
    friend class TTDSCommandContext; // Create<T>
    explicit TTDS7CommandContext(TTDSProtocol* protocol) : TTDSCommandContext(protocol) {}
    void Init() override;
    bool IsSelectDone(uint16_t status, uint16_t curCmd) override;
    uint32_t Version() const;

    // Hands the session back: free when its reply has been read, else closed (its
    // unread reply must never reach the next context that takes it).
    void ReleaseSMPSession();

    TSMPSessionInfoPtr FSMPSession;
    int32_t FStatementHandle = -1;
    int32_t FParamOrdinalBase = 0;
    bool FExpectHandle = false;
    TTDSCollation FDefaultCollation;
    TTDSFieldInfo FReturnInfo;
    uint64_t FTransactionDescriptor = 0;
    TTDSCollation FServerCollation;
    TTDSCellValue FReturnCell;
};

// ---- the TDS 7 protocol: login and session state

// What protects the transport.
enum TSecuritySession : uint8_t { ssNone, ssSSL, ssSSPI };

// The server's PRELOGIN encryption answer as the login acts on it.
enum TTDSEncryptionAnswer : uint8_t { eaLoginOnly = 0, eaSession = 1, eaNone = 2 };

// The transaction a command runs in while one is open: the descriptor the server gave
// it, which every request of the transaction carries back.
class TTDS7TransactionContext : public TObject {
    TESSALY_CLASS(TTDS7TransactionContext, TObject)
public:
    uint64_t Descriptor = 0;
    // Cleared with the descriptor when the server ends the transaction.
    int32_t Status = 0;
};

// One SQL Server connection's protocol object: PRELOGIN, LOGIN7 and the login
// response, then the state that the server's LOGINACK and ENVCHANGE tokens change
// (version, packet size, collation, transaction descriptor, routing).
//
// TLS inside TDS (Tds7Tls.cpp): PRELOGIN offers encryption off (0x00) or on (0x01);
// when the server's answer allows it, the TLS handshake runs inside PRELOGIN packets
// before LOGIN7 is built, then LOGIN7 (answer off) or the whole session (answer on or
// required) goes in TLS records straight on the transport. A TLS failure ends the login
// before LOGIN7 is written, so the password never leaves in clear to a server that
// asked for encryption.
class TTDS7Protocol : public TTDSProtocol {
    TESSALY_CLASS(TTDS7Protocol, TTDSProtocol)
public:
    static constexpr int32_t MaxLoginTextLength = 128;
    static constexpr uint32_t ClientProgVer = 0x0683F2F8;

    ~TTDS7Protocol() override;

    bool SupportsAttention() override { return true; }
    // Sends sp_unprepare for every statement handle whose release waited.
    void UnprepareDeferred() override;
    // PRELOGIN (from TDS 7.1), LOGIN7 and the login response. Encryption asked for
    // needs a server answering on or required ("SQL Server does not support
    // encryption" otherwise, and always for TDS 7.0, which has no PRELOGIN).
    void Connect(const TTDSConnectionSettings& settings, bool encrypt, TTDSOnSocketError onSocketError,
                 TTDSOnServerError onServerError, TTDSOnServerInfo onServerInfo) override;

    void SendPreLogin(bool encrypt);
    // The reply body is read on a checked cursor: an option whose data lie outside the
    // message is a protocol fault.
    void ProcessPreLoginReply(TTDSReadMemoryStream& stream);
    void ProcessPreLoginReply(const TBytes& body);
    void SendLogin7(const TTDSConnectionSettings& settings);

    void ProcessLoginAck(TByteCursor& token) override;
    void ProcessEnvChange(TByteCursor& token) override;
    void ProcessSSPI(TByteCursor& token) override { (void)token; }
    // Attaches or detaches the running transaction; replacing one context by another
    // changes nothing.
    void SetTransactionContext(TTDS7TransactionContext* context);
    // A transaction the server began while no context was attached (the begin that a
    // commit or rollback request asks for follows the end that let go of the context)
    // becomes `context`'s, which is attached again.
    void AdoptTransaction(TTDS7TransactionContext* context);
    TTDS7TransactionContext* TransactionContext() const { return FTransactionContext; }
    uint64_t TransactionDescriptor() const { return FTransactionDescriptor; }
    // The session holds no transaction any more, whatever was announced.
    void ForgetTransactionDescriptor() { FTransactionDescriptor = 0; }

    TTDS7CommandContext& LoginContext() { return *FLoginContext; }
    TSecuritySession SecuritySession() const { return FSecuritySession; }
    uint8_t EncryptionAnswer() const { return FEncryptionAnswer; }
    // The server's PRELOGIN answer was "required".
    bool ServerRequiresEncryption() const;
    const TTDSCollation& Collation() const { return FCollation; }
    const std::string& ClientInterfaceName() const { return FClientInterfaceName; }

    // ---- TLS inside TDS (Tds7Tls.cpp)
    // Sets up the session's TLS objects and runs the whole client handshake through
    // PRELOGIN packets; on failure everything is freed again and the error passes on.
    void StartEncryption();
    // Frees the TLS objects without a close_notify; the transport is plain again.
    void StopEncryption();
    // The controller's byte callbacks: PRELOGIN messages while the handshake runs,
    // raw transport bytes once TLS is established.
    void WriteHandshakeData(const uint8_t* buffer, int32_t offset, int32_t count);
    int32_t ReadHandshakeData(uint8_t* buffer, int32_t offset, int32_t count);
    // The controller closed the session: the transport goes too.
    void HandleTlsClose();
    // The server's certificate is checked unless trust is turned off or only the login
    // is encrypted.
    void NeedCertificateCheck(bool& check) const;
    // The name the server's certificate must carry: HostNameInCertificate, or the
    // server connected to (the routed one after routing).
    std::string ExpectedHostName() const;
    int32_t ReadFromVio(uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count) override;
    bool UnaskedDataWaiting(int32_t sessionID) override;
    // Decrypted bytes the TLS session holds that the transport no longer shows.
    bool TlsDataBuffered() const;
    // A TLS record part-read when a bounded wait ended.
    bool TlsRecordCut() const;
    // The session while TLS runs, else null.
    TTdsTlsSession* TlsSession() const { return FTlsSession.get(); }
    void SetClientInterfaceName(const std::string& value) { FClientInterfaceName = value; }

    // The LOGIN7 password rule: each byte of the UTF-16LE text with its halves swapped,
    // then combined with 0xA5.
    static void ObfuscatePassword(uint8_t* bytes, size_t count);

    static std::unique_ptr<TTDS7Protocol> New() { return Create<TTDS7Protocol>(); }

    // ---- MARS (Tds7Mars.cpp)
    // Closes the MARS sessions (FIN on each) before the transport goes.
    void Disconnect() override;
    // A free session for `holder`, taken at once (a new one when none is free): two
    // requests never share a session. The multiplexer is created at the first call.
    TSMPSessionInfoPtr GetSMPSession(const void* holder);
    // Takes `info` again for the context that held it last, when it is still open,
    // free and no other context took it meanwhile.
    bool ReclaimSMPSession(TSMPSessionInfo& info, const void* holder);
    // Gives a free session back to the pool; one with a reply pending is closed.
    void ReleaseSMPSession(TSMPSessionInfo& info, const void* holder);
    // Closes one session and forgets it (its contexts get an error on every use); the
    // connection and the other sessions stay. Without sendFin the session is only
    // forgotten: the peer has closed it, and its id may already be a new session's.
    void CloseSMPSession(int32_t sessionId, bool sendFin = true);
    TSMPProtocol* SMPProtocol() const { return FSMPProtocol.get(); }
    int32_t SMPSessionCount();

protected:
    friend class TTDSProtocol;
    int32_t WriteSession(int32_t sessionID, const uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t ReadSession(int32_t sessionID, uint8_t* buffer, int32_t offset, int32_t count) override;
    bool MultiplexedStreamFailed(int32_t limitMs) override;
    // The most packets one idle check hands out (each bounded by the check's limit).
    static constexpr int32_t IdleCheckMaxPackets = 4096;
    TTDS7Protocol() = default;
    void Init() override;

private:
    static uint64_t ReadTransactionDescriptor(TByteCursor& token);
    void ProcessCollationChange(TByteCursor& token);
    void ProcessRouting(TByteCursor& token);
    void CheckEncryptionAnswer(bool encrypt);

    std::unique_ptr<TTDS7CommandContext> FLoginContext;
    TSecuritySession FSecuritySession = ssNone;
    // No encryption until a PRELOGIN answer says otherwise: a login without PRELOGIN
    // (TDS 7.0) has negotiated no TLS.
    uint8_t FEncryptionAnswer = eaNone;
    // The raw ENCRYPTION byte of the last PRELOGIN reply.
    static constexpr uint8_t PreLoginNoAnswer = 0xFF;
    uint8_t FServerEncryption = PreLoginNoAnswer;
    std::unique_ptr<TTdsTlsSession> FTlsSession;
    // A LOGINACK arrived in the current login's reply.
    bool FLoginAckSeen = false;
    TTDSCollation FCollation;
    std::string FClientInterfaceName;
    TTDS7TransactionContext* FTransactionContext = nullptr;
    uint64_t FTransactionDescriptor = 0;
    // The server said yes to MARS in its PRELOGIN reply.
    bool FMarsGranted = false;
    // Lock order: FSessionLock, then the multiplexer's own locks.
    TCriticalSection FSessionLock;
    std::vector<TSMPSessionInfoPtr> FSessionInfos;
    std::unique_ptr<TSMPProtocol> FSMPProtocol;

    // An SMP failure as the packet layer reports it (a SocketException); a time-out
    // closes only its session, anything else breaks the connection.
    [[noreturn]] void RaiseSessionError(int32_t sessionID, bool keepOnTimeout = false);
};

} // namespace tessaly
