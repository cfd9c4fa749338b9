// The requests a command sends after login: SQL batches and remote procedure calls
// with the fixed parameters of the system procedures. Each is built whole in the
// write buffer (the packet header's 8 bytes left free), so a failure while writing
// leaves nothing sent; the next request clears the buffer.

#include <algorithm>
#include <cctype>
#include <string>

#include "mssql/MSConsts.h"
#include "mssql/MSParser.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;
using namespace TdsTypes;

namespace {

constexpr uint16_t ProcExecuteSql = 10;
constexpr uint16_t ProcPrepare = 11;
constexpr uint16_t ProcExecute = 12;
constexpr uint16_t ProcUnprepare = 15;
constexpr uint32_t UserTypeInt = 7;
constexpr uint8_t StatusByRef = 0x01;
// What separates the calls of one request: 0x80 up to TDS 7.1, 0xFF from 7.2 on.
constexpr uint8_t RpcBatchFlag70 = 0x80;
constexpr uint8_t RpcBatchFlag72 = 0xFF;

void StartRequest(TTDS7CommandContext& context) {
    TTDSWriteMemoryStream& ws = context.WriteStream();
    ws.Clear();
    ws.Reserve(TTDSPacketHeader::Size);
    context.WriteAllHeaders();
}

void WriteProcName(TTDSWriteMemoryStream& ws, const std::string& name) {
    const std::u16string wide = DecodeUtf8(name);
    if (wide.size() > 0xFFFF)
        throw Exception(FormatArgs, SUSVarByteExceeds, int32_t(wide.size()), 0xFFFF);
    ws.WriteWord(uint16_t(wide.size()));
    ws.WriteWideString(wide);
}

} // namespace

uint64_t TTDS7CommandContext::TransactionDescriptor() const {
    // The running transaction's own descriptor, else the session's (0 outside one).
    if (const auto* protocol = dynamic_cast<const TTDS7Protocol*>(Protocol())) {
        if (protocol->TransactionContext() != nullptr)
            return protocol->TransactionContext()->Descriptor;
        return protocol->TransactionDescriptor();
    }
    return FTransactionDescriptor;
}

const TTDSCollation& TTDS7CommandContext::ServerCollation() const {
    if (const auto* protocol = dynamic_cast<const TTDS7Protocol*>(Protocol()))
        return protocol->Collation();
    return FServerCollation;
}

void TTDS7CommandContext::WriteAllHeaders() {
    if (!IsTDS72())
        return;
    TTDSWriteMemoryStream& ws = WriteStream();
    const std::u16string notifyId = DecodeUtf8(NotifyId);
    const std::u16string deployment = DecodeUtf8(SSBDeployment);
    uint32_t notificationLength = 0;
    if (NotificationRequest)
        notificationLength =
            uint32_t(10 + 2 * notifyId.size() + 2 * deployment.size() + (NotifyTimeout > 0 ? 4 : 0));
    ws.WriteUInt32(22 + notificationLength);
    ws.WriteUInt32(18);
    ws.WriteWord(2);
    ws.WriteUInt64(TransactionDescriptor());
    ws.WriteUInt32(1);
    if (NotificationRequest) {
        ws.WriteUInt32(notificationLength);
        ws.WriteWord(1);
        ws.WriteUSVarWideChar(notifyId, false);
        ws.WriteUSVarWideChar(deployment, false);
        if (NotifyTimeout > 0)
            ws.WriteInt32(NotifyTimeout);
    }
}

namespace {

// The procedure by ProcID from TDS 7.1 on, else by its name; then the option flags.
void WriteRpcHead(TTDS7CommandContext& context, uint32_t version, uint16_t procID, uint16_t optionFlags) {
    TTDSWriteMemoryStream& ws = context.WriteStream();
    if (version < TdsVersions::Tds71) {
        WriteProcName(ws, TdsProcNames[procID]);
    } else {
        ws.WriteWord(0xFFFF);
        ws.WriteWord(procID);
    }
    ws.WriteWord(optionFlags);
}

} // namespace

void TTDS7CommandContext::WriteExecute(bool describeOnly) {
    if (CommandText().empty())
        throw Exception(SCommandTextNotSet);
    StartRequest(*this);
    TTDSWriteMemoryStream& ws = WriteStream();
    FLevelChecks = FRpcSets > 1 && FRpcGuarded;
    FCallsEnded = 0;
    if (FRpcSets > 0) {
        WriteExecuteSets();
        SendPacket(TdsPacketTypes::Rpc, 0);
    } else if (FParamRefs.empty()) {
        std::string text = ConvertCallEscape(CommandText());
        if (describeOnly && !ContainsLexemCode(text, {lxTop}))
            text = AddTopZero(text);
        ws.WriteWideString(DecodeUtf8(text));
        SendPacket(TdsPacketTypes::SqlBatch, 0);
    } else {
        FParamOrdinalBase = 0;
        WriteRpcHead(*this, Version(), ProcExecuteSql, 0);
        const Variant text(ReplaceParamMarkers(ConvertCallEscape(CommandText())));
        TTDSParamRef ref;
        InitParamRef(ref, ptQuery, NTEXTTYPE, 0, 0);
        WriteParam(ref, &text);
        ++FParamOrdinalBase;
        WriteParamDeclarations();
        // By name, as declared: some servers take parameters of a statement only so.
        WriteParamValues(true, 0, int32_t(FParamRefs.size()) - 1);
        SendPacket(TdsPacketTypes::Rpc, 0);
    }
    BeginReadReply();
}

void TTDS7CommandContext::WriteExecuteSets() {
    // Each set is a call of its own, the caller's statement as written with that set's
    // values: the server runs it as it runs a lone execute of the set (its variables,
    // its RETURN, what it reads of the sets before it), and answers every call with
    // its own DONEPROC, the calls after a failing one included.
    const size_t per = size_t(FRpcRefsPerSet);
    if (per * size_t(FRpcSets) != FParamRefs.size())
        throw EAssertionFailed("WriteExecuteSets: references of the sets");
    TTDSWriteMemoryStream& ws = WriteStream();
    TTDSParamRefs all = std::move(FParamRefs);
    struct TRestore {
        TTDSParamRefs& Refs;
        TTDSParamRefs& All;
        ~TRestore() { Refs = std::move(All); }
    } restore{FParamRefs, all};
    // The markers become the names of the first set's references, every set's alike.
    FParamRefs.assign(all.begin(), all.begin() + std::ptrdiff_t(per));
    const Variant text(ReplaceParamMarkers(ConvertCallEscape(CommandText())));
    const TTDSParamRefs first = FParamRefs;
    TTDSParamRef textRef;
    InitParamRef(textRef, ptQuery, NTEXTTYPE, 0, 0);
    TSetGuard guard;
    if (FRpcGuarded && FRpcSets > 1)
        guard = SetGuard();
    for (int32_t set = 0; set < FRpcSets; ++set) {
        if (set > 0) {
            ws.WriteByte(IsTDS72() ? RpcBatchFlag72 : RpcBatchFlag70);
            const size_t base = size_t(set) * per;
            for (size_t i = 0; i < per; ++i) {
                TTDSParamRef ref = all[base + i];
                ref.Name = first[i].Name;
                ref.SameAs = first[i].SameAs;
                FParamRefs[i] = std::move(ref);
            }
        }
        FParamOrdinalBase = 0;
        WriteRpcHead(*this, Version(), ProcExecuteSql, 0);
        if (set == 0 || !FRpcGuarded) {
            // The transaction of the call stands when its request goes: the sets before
            // ran without an error, and a transaction they ended fails the call there.
            WriteParam(textRef, &text);
            ++FParamOrdinalBase;
            if (per > 0) {
                WriteParamDeclarations();
                WriteParamValues(true, 0, int32_t(per) - 1);
            }
            continue;
        }
        WriteGuardedSet(guard, text, set == FRpcSets - 1);
    }
}

TTDS7CommandContext::TSetGuard TTDS7CommandContext::SetGuard() const {
    // An error that ends the transaction at the server by itself (XACT_ABORT, a
    // deadlock, a trigger's) leaves the calls after it in the request to run outside
    // any: each later call runs the statement only while a transaction stands, through
    // an sp_executesql of its own that takes the statement, its declarations and
    // values as they are. The IF and the EXEC add no count and no row of their own.
    TSetGuard guard;
    // Names of variables match whatever their case.
    const auto taken = [this](const std::string& name) {
        const auto same = [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        };
        for (size_t i = 0; i < FParamRefs.size(); ++i) {
            const std::string declared = IsDeclared(FParamRefs[i]) ? DeclaredName(i) : std::string();
            if (std::equal(declared.begin(), declared.end(), name.begin(), name.end(), same))
                return true;
        }
        return false;
    };
    guard.Statement = "@stmt_set";
    guard.Declarations = "@params_set";
    while (taken(guard.Statement) || taken(guard.Declarations)) {
        guard.Statement += "_";
        guard.Declarations += "_";
    }
    bool declares = false;
    for (const TTDSParamRef& ref : FParamRefs)
        declares = declares || IsDeclared(ref);
    // A statement without parameters takes no declarations.
    if (!declares)
        guard.Declarations.clear();
    // The levels the unit holds, not merely one: a set's COMMIT of one of the caller's
    // levels leaves a transaction standing, but no longer the one the unit's savepoint
    // can undo. A set that finds fewer raises the ended-transaction error, and so does
    // the request's last one when it leaves fewer: the request itself tells the driver,
    // whatever the server announced.
    const std::string level = std::to_string(std::max<int64_t>(FRpcLevel, 1));
    std::string ended = MSConsts::SBatchTransactionEnded;
    for (size_t at = ended.find('\''); at != std::string::npos; at = ended.find('\'', at + 2))
        ended.insert(at, 1, '\'');
    const std::string raise = "RAISERROR(N'" + ended + "', 16, 1)";
    guard.Text = "IF @@TRANCOUNT >= " + level + " EXEC sp_executesql " + guard.Statement;
    if (declares)
        guard.Text += ", " + guard.Declarations;
    for (size_t i = 0; i < FParamRefs.size(); ++i) {
        if (!IsDeclared(FParamRefs[i]))
            continue;
        const std::string name = DeclaredName(i);
        guard.Text += ", " + name + " = " + name;
        if (IsDeclaredOutput(FParamRefs[i]))
            guard.Text += " OUTPUT";
    }
    guard.LastText = guard.Text + ";\rIF @@TRANCOUNT < " + level + " " + raise;
    guard.Text += " ELSE " + raise;
    // Below TDS 7.2 no type holds more than 4,000 characters but NTEXT.
    const char* textType = IsTDS72() ? " NVARCHAR(MAX)" : " NTEXT";
    guard.Outer = guard.Statement + textType;
    if (declares)
        guard.Outer += ", " + guard.Declarations + textType;
    return guard;
}

void TTDS7CommandContext::WriteGuardedSet(const TSetGuard& guard, const Variant& text, bool last) {
    const std::string inner = GetParamDeclarations();
    TTDSParamRef ref;
    InitParamRef(ref, ptQuery, NTEXTTYPE, 0, 0);
    const Variant outerText(last ? guard.LastText : guard.Text);
    WriteParam(ref, &outerText);
    ++FParamOrdinalBase;
    WriteParamDeclarations(inner.empty() ? guard.Outer : guard.Outer + ", " + inner);
    InitParamRef(ref, ptValue, NTEXTTYPE, 0, 0);
    ref.Name = guard.Statement;
    WriteParam(ref, &text);
    ++FParamOrdinalBase;
    if (!guard.Declarations.empty()) {
        const Variant declarations(inner);
        ref.Name = guard.Declarations;
        WriteParam(ref, &declarations);
        ++FParamOrdinalBase;
    }
    if (!FParamRefs.empty())
        WriteParamValues(true, 0, int32_t(FParamRefs.size()) - 1);
}

void TTDS7CommandContext::WritePrepare(int32_t procID, int32_t& handle) {
    try {
        FParamOrdinalBase = 0;
        StartRequest(*this);
        WriteRpcHead(*this, Version(), uint16_t(procID), 0);
        TTDSParamRef ref;
        InitParamRef(ref, ptValue, INTNTYPE, UserTypeInt, StatusByRef);
        if (procID != ProcExecute && !IsTDS72())
            ref.Name = "ReservedParamName_StatementID";
        const Variant handleValue(handle);
        WriteParam(ref, &handleValue);
        ++FParamOrdinalBase;
        if (procID == ProcPrepare) {
            FStatementHandle = handle;
            const Variant text(ReplaceParamMarkers(ConvertCallEscape(CommandText())));
            WriteParamDeclarations();
            InitParamRef(ref, ptQuery, NTEXTTYPE, 0, 0);
            WriteParam(ref, &text);
            ++FParamOrdinalBase;
            InitParamRef(ref, ptValue, INTNTYPE, UserTypeInt, 0);
            const Variant options(int32_t(1));
            WriteParam(ref, &options);
        } else if (procID == ProcExecute) {
            WriteParamValues(true, 0, int32_t(FParamRefs.size()) - 1);
        } else if (procID == ProcUnprepare) {
            FStatementHandle = -1;
        }
        FExpectHandle = true;
        FNonBlocking = false;
        SendPacket(TdsPacketTypes::Rpc, 0);
        BeginReadReply();
        if (procID == ProcPrepare) {
            // Column descriptions in the prepare reply describe nothing the caller reads.
            TTDSFieldInfos saved = FFieldInfos;
            try {
                ProcessToEnd();
            } catch (...) {
                FFieldInfos = std::move(saved);
                throw;
            }
            FFieldInfos = std::move(saved);
            handle = FStatementHandle;
        }
        FExpectHandle = false;
    } catch (...) {
        FExpectHandle = false;
        if (procID == ProcPrepare)
            handle = -1;
        throw;
    }
}

void TTDS7CommandContext::WriteStoredProcCall(const std::string& procName) {
    FParamOrdinalBase = 0;
    FReturnStatus = 0;
    StartRequest(*this);
    TTDSWriteMemoryStream& ws = WriteStream();
    WriteProcName(ws, procName);
    ws.WriteWord(0);
    ClearRepeatedNames();
    WriteParamValues(false, 0, int32_t(FParamRefs.size()) - 1);
    SendPacket(TdsPacketTypes::Rpc, 0);
    BeginReadReply();
}

void TTDS7CommandContext::WriteDescribeProcParams(const std::string& schema, const std::string& procName,
                                                  int32_t groupNumber) {
    FParamOrdinalBase = 0;
    StartRequest(*this);
    TTDSWriteMemoryStream& ws = WriteStream();
    WriteProcName(ws, ReplaceParamMarkers(ConvertCallEscape(CommandText())));
    ws.WriteWord(0);
    TTDSParamRef ref;
    InitParamRef(ref, ptValue, NVARCHARTYPE, 0, 0);
    const Variant name(procName);
    WriteParam(ref, &name);
    InitParamRef(ref, ptValue, INTNTYPE, UserTypeInt, 0);
    const Variant group(groupNumber);
    WriteParam(ref, &group);
    InitParamRef(ref, ptValue, NVARCHARTYPE, 0, 0);
    const Variant schemaValue = schema.empty() ? Variant::Null() : Variant(schema);
    WriteParam(ref, &schemaValue);
    const Variant null = Variant::Null();
    WriteParam(ref, &null);
    SendPacket(TdsPacketTypes::Rpc, 0);
    BeginReadReply();
}

int32_t TTDS7CommandContext::WriteCursorRequest(int32_t procID, uint16_t optionFlags, int32_t fixedCount) {
    FParamOrdinalBase = 0;
    FReturnStatus = 0;
    StartRequest(*this);
    WriteRpcHead(*this, Version(), uint16_t(procID), optionFlags);
    const int32_t last = int32_t(FParamRefs.size()) - 1;
    const bool named = !IsTDS72();
    if (fixedCount < 1) {
        WriteParamValues(named, 0, last);
    } else {
        WriteParamValues(named, 0, fixedCount - 1);
        // The optional parameters after the fixed ones are known by their names.
        if (last >= fixedCount)
            WriteParamValues(true, fixedCount, last);
    }
    SendPacket(TdsPacketTypes::Rpc, 0);
    // The whole reply is in memory before its tokens are read, so the connection is
    // free for other requests while the caller reads the fetched rows. The loop stops
    // at the first row (its body is the caller's to read: reading on would take row
    // bytes for tokens) or at the reply's end; each round ends one result of a reply
    // already received, so it is bounded by the reply's length.
    FRowToken = false;
    ReadReply();
    while (!FRowToken && ReadStream().HasData())
        NextResult();
    return FReturnStatus;
}

void TTDS7Protocol::UnprepareDeferred() {
    const std::vector<int32_t> handles = DeferredUnprepares();
    TTDSProtocol::UnprepareDeferred();
    TTDS7CommandContext& context = LoginContext();
    for (int32_t handle : handles)
        context.WritePrepare(ProcUnprepare, handle);
}

} // namespace tessaly
