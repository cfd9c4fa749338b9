// The TDS 7 login: PRELOGIN, LOGIN7 and the login response, and the tokens that change
// the session rather than a command's result (LOGINACK, ENVCHANGE).

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/RtlFormat.h"
#include "runtime/RtlUnicode.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

namespace PreLoginOptions {
constexpr uint8_t Version = 0x00;
constexpr uint8_t Encryption = 0x01;
constexpr uint8_t InstOpt = 0x02;
constexpr uint8_t ThreadId = 0x03;
constexpr uint8_t Mars = 0x04;
constexpr uint8_t TraceId = 0x05;
constexpr uint8_t Terminator = 0xFF;
} // namespace PreLoginOptions

// The ENCRYPTION byte on the wire.
constexpr uint8_t EncryptOff = 0x00;
constexpr uint8_t EncryptOn = 0x01;
constexpr uint8_t EncryptNotSupported = 0x02;
constexpr uint8_t EncryptRequired = 0x03;

namespace EnvChanges {
constexpr uint8_t Database = 1;
constexpr uint8_t Language = 2;
constexpr uint8_t Charset = 3;
constexpr uint8_t PacketSize = 4;
constexpr uint8_t SqlCollation = 7;
constexpr uint8_t BeginTransaction = 8;
constexpr uint8_t CommitTransaction = 9;
constexpr uint8_t RollbackTransaction = 10;
constexpr uint8_t EnlistTransaction = 11;
constexpr uint8_t DefectTransaction = 12;
constexpr uint8_t TransactionEnded = 17;
constexpr uint8_t Routing = 20;
} // namespace EnvChanges

// Bounds of the login's messages. A PRELOGIN table is a few dozen bytes and its
// offsets are 16-bit; a TLS flight of a real server is a few KB (its certificate
// chain included); a login reply carries LOGINACK, a few ENVCHANGEs and messages.
constexpr int32_t PreLoginReplyLimit = 65536;
constexpr int32_t LoginReplyLimit = 1048576;

constexpr int32_t Login7FixedSize = 94;
constexpr uint8_t OptionFlags1 = 0xE0;       // fUseDB, fDatabase, fSetLang
constexpr uint8_t OptionFlags2 = 0x03;       // fLanguage, fODBC
constexpr uint8_t IntSecurityFlag = 0x80;    // fIntSecurity
constexpr uint8_t ReadOnlyIntentFlag = 0x20; // TypeFlags

[[noreturn]] void RaisePreLoginFault(const std::string& message) {
    throw ETDSProtocolError("PRELOGIN reply: " + message);
}

void PutLE16(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

void PutLE32(uint8_t* p, uint32_t value) {
    PutLE16(p, value);
    PutLE16(p + 2, value >> 16);
}

// The name a program is known by when it gives none: its file name without the path.
std::string ProgramName() {
    const char* name = program_invocation_short_name;
    return name != nullptr ? std::string(name) : std::string();
}

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Zeroes secret bytes in a way the compiler keeps.
void Wipe(void* p, size_t n) {
    if (n > 0)
        explicit_bzero(p, n);
}

// A decimal text as a positive number; 0 when it is none.
int64_t PositiveNumber(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return 0;
    int64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A context with the TDS 7 token loop for the protocol's own messages.
class TLoginContext : public TTDS7CommandContext {
public:
    explicit TLoginContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
};

} // namespace

// ---- life cycle

void TTDS7Protocol::Init() {
    TTDSProtocol::Init();
    FSecuritySession = ssNone;
    SetLoginAcknowledged(false);
    FTdsVersion = TdsVersions::Tds74;
    FTransactionDescriptor = 0;
    FLoginContext = TTDSCommandContext::Create<TLoginContext>(this);
}

TTDS7Protocol::~TTDS7Protocol() {
    try {
        Disconnect();
    } catch (...) {
    }
    FLoginContext.reset();
}

void TTDS7Protocol::SetTransactionContext(TTDS7TransactionContext* context) {
    if ((FTransactionContext == nullptr) != (context == nullptr))
        FTransactionContext = context;
}

void TTDS7Protocol::AdoptTransaction(TTDS7TransactionContext* context) {
    if (FTransactionContext != nullptr || FTransactionDescriptor == 0)
        return;
    context->Descriptor = std::exchange(FTransactionDescriptor, 0);
    FTransactionContext = context;
}

// ---- login

void TTDS7Protocol::Connect(const TTDSConnectionSettings& settings, bool encrypt,
                            TTDSOnSocketError onSocketError, TTDSOnServerError onServerError,
                            TTDSOnServerInfo onServerInfo) {
    // TDS 7.0 has no PRELOGIN to agree on TLS: refused before the transport opens, so
    // not one byte goes to the server.
    if (encrypt && FTdsVersion < TdsVersions::Tds71)
        throw Exception(SServerNoEncryption);
    // The whole login, the transport's connect included, ends within the connection
    // time-out, whatever the server sends meanwhile; a caller that set a deadline of
    // its own (the connector, for the session's set-up as well) keeps it.
    const bool ownDeadline = !HasDeadline();
    if (ownDeadline)
        SetDeadline(GetTimeout());
    TTDSReadMemoryStream& reply = FLoginContext->ReadStream();
    struct TLoginBounds {
        TTDS7Protocol* Protocol;
        TTDSReadMemoryStream& Reply;
        bool OwnDeadline;
        ~TLoginBounds() {
            Reply.SetMessageLimit(0, "");
            if (OwnDeadline)
                Protocol->ClearDeadline();
        }
    } bounds{this, reply, ownDeadline};
    TTDSProtocol::Connect(settings, encrypt, std::move(onSocketError), std::move(onServerError),
                          std::move(onServerInfo));
    FServerEncryption = PreLoginNoAnswer;
    // Without a PRELOGIN (a TDS 7.0 server) there is no negotiated encryption, so the
    // login goes without TLS.
    FEncryptionAnswer = eaNone;
    FLoginContext->ResetState();
    FMarsGranted = false;
    if (FTdsVersion >= TdsVersions::Tds71) {
        SendPreLogin(encrypt);
        reply.Reset();
        reply.SetMessageLimit(PreLoginReplyLimit, "PRELOGIN reply");
        reply.ReadToEnd();
        ProcessPreLoginReply(reply);
        CheckEncryptionAnswer(encrypt);
    }
    // A server that did not agree to MARS (or a version without it) would read SMP
    // headers as TDS packets: the connection runs without it, one request at a time.
    if (!FMarsGranted)
        FSettings.MultipleActiveResultSets = false;
    FLoginAckSeen = false;
    SendLogin7(FSettings);
    reply.SetMessageLimit(LoginReplyLimit, "login reply");
    FLoginContext->ReadReply();
    // A reply without LOGINACK is a failed login even when no error handler raised.
    if (!FLoginAckSeen)
        throw Exception(SLoginNotAcknowledged);
    ProcParams().MarkLoginDatabase();
}

bool TTDS7Protocol::ServerRequiresEncryption() const {
    return FServerEncryption == EncryptRequired;
}

void TTDS7Protocol::CheckEncryptionAnswer(bool encrypt) {
    // Asked for, the whole session must be encrypted: a server answering off would
    // protect the login only.
    if (encrypt && FEncryptionAnswer != eaSession)
        throw Exception(SServerNoEncryption);
}

void TTDS7Protocol::SendPreLogin(bool encrypt) {
    const std::string& instance = FSettings.InstanceName;
    if (instance.size() > size_t(MaxLoginTextLength))
        throw Exception(FormatArgs, SServerNameTooLong, instance, MaxLoginTextLength);
    const bool tds72 = FTdsVersion >= TdsVersions::Tds72;
    struct TOption {
        uint8_t Token;
        uint16_t Length;
    };
    const TOption options[] = {{PreLoginOptions::Version, 6},
                               {PreLoginOptions::Encryption, 1},
                               {PreLoginOptions::InstOpt, uint16_t(instance.size() + 1)},
                               {PreLoginOptions::ThreadId, 4},
                               {PreLoginOptions::Mars, 1}};
    const int32_t count = tds72 ? 5 : 4;

    TTDSWriteMemoryStream& s = FLoginContext->WriteStream();
    s.Clear();
    s.Reserve(TTDSPacketHeader::Size);
    uint16_t offset = uint16_t(5 * count + 1);
    for (int32_t i = 0; i < count; ++i) {
        s.WriteByte(options[i].Token);
        s.WriteWord(Swap16(offset));
        s.WriteWord(Swap16(options[i].Length));
        offset = uint16_t(offset + options[i].Length);
    }
    s.WriteByte(PreLoginOptions::Terminator);
    if (tds72)
        s.WriteBytes({0x09, 0x00, 0x00, 0x00, 0x00, 0x00});
    else
        s.WriteBytes({0x08, 0x00, 0x01, 0x55, 0x00, 0x00});
    // Off still lets a server that can encrypt protect the login.
    s.WriteByte(encrypt ? EncryptOn : EncryptOff);
    s.WriteBuf(instance.data(), int32_t(instance.size()));
    s.WriteByte(0);
    s.WriteUInt32(0);
    if (tds72)
        s.WriteByte(FSettings.MultipleActiveResultSets ? 1 : 0);
    FLoginContext->SendPacket(TdsPacketTypes::PreLogin, 0);
}

void TTDS7Protocol::ProcessPreLoginReply(TTDSReadMemoryStream& stream) {
    const int64_t size = stream.GetSize() - stream.GetPosition();
    TBytes body(size_t(size > 0 ? size : 0));
    if (!body.empty())
        stream.ReadBuf(body.data(), int32_t(body.size()));
    ProcessPreLoginReply(body);
}

void TTDS7Protocol::ProcessPreLoginReply(const TBytes& body) {
    TByteCursor table(body, &RaisePreLoginFault);
    while (!table.Empty()) {
        const uint8_t token = table.ReadUInt8("option token");
        if (token == PreLoginOptions::Terminator)
            return;
        const uint16_t offset = table.ReadUInt16BE("option offset");
        const uint16_t length = table.ReadUInt16BE("option length");
        if (length == 0)
            continue;
        if (size_t(offset) + length > body.size())
            throw ETDSProtocolError(FormatArgs, SPreLoginOptionOutside, int32_t(token), int32_t(body.size()));
        const uint8_t first = body[offset];
        switch (token) {
        case PreLoginOptions::Encryption:
            FServerEncryption = first;
            if (first == EncryptOff)
                FEncryptionAnswer = eaLoginOnly;
            else if (first == EncryptOn || first == EncryptRequired)
                FEncryptionAnswer = eaSession;
            else if (first == EncryptNotSupported)
                FEncryptionAnswer = eaNone;
            break;
        case PreLoginOptions::InstOpt:
            if (first == 0x01) {
                Disconnect();
                throw Exception(std::string(SInstanceMismatch) + FSettings.InstanceName);
            }
            break;
        case PreLoginOptions::Mars:
            FMarsGranted = first == 0x01;
            break;
        case PreLoginOptions::Version:
        case PreLoginOptions::ThreadId:
        case PreLoginOptions::TraceId:
            break;
        default:
            // An option this client does not know ends the table.
            return;
        }
    }
}

void TTDS7Protocol::ObfuscatePassword(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(((bytes[i] << 4) | (bytes[i] >> 4)) ^ 0xA5);
}

void TTDS7Protocol::SendLogin7(const TTDSConnectionSettings& settings) {
    const std::string appName = settings.ApplicationName.empty() ? ProgramName() : settings.ApplicationName;
    const std::string serverName = settings.InstanceName.empty()
                                       ? settings.ServerName
                                       : settings.ServerName + "\\" + settings.InstanceName;
    const auto tooLong = [](const std::string& text) { return text.size() > size_t(MaxLoginTextLength); };
    if (tooLong(settings.UserName))
        throw Exception(FormatArgs, SUserNameTooLong, settings.UserName, MaxLoginTextLength);
    if (tooLong(settings.Password))
        throw Exception(FormatArgs, SPasswordTooLong, int32_t(settings.Password.size()), MaxLoginTextLength);
    if (tooLong(appName))
        throw Exception(FormatArgs, SAppNameTooLong, appName, MaxLoginTextLength);
    if (tooLong(serverName))
        throw Exception(FormatArgs, SServerNameTooLong, serverName, MaxLoginTextLength);
    if (tooLong(FClientInterfaceName))
        throw Exception(FormatArgs, SCltIntNameTooLong, FClientInterfaceName, MaxLoginTextLength);
    if (tooLong(settings.Language))
        throw Exception(FormatArgs, SLanguageTooLong, settings.Language, MaxLoginTextLength);
    if (tooLong(settings.Database))
        throw Exception(FormatArgs, SDatabaseTooLong, settings.Database, MaxLoginTextLength);
    if (settings.IntegratedSecurity)
        throw Exception(SWindowsAuthentication);
    // TLS first, with the write buffer still free for its PRELOGIN packets; a failed
    // handshake raises here, before a byte of LOGIN7 exists.
    if (FEncryptionAnswer != eaNone)
        StartEncryption();

    uint8_t fixed[Login7FixedSize] = {};
    PutLE32(fixed + 4, FTdsVersion);
    PutLE32(fixed + 8, PacketSize());
    PutLE32(fixed + 12, ClientProgVer);
    fixed[24] = OptionFlags1;
    fixed[25] = settings.IntegratedSecurity ? uint8_t(OptionFlags2 | IntSecurityFlag) : OptionFlags2;
    fixed[26] = settings.ReadOnlyIntent && FTdsVersion >= TdsVersions::Tds74 ? ReadOnlyIntentFlag : 0;

    TTDSWriteMemoryStream& s = FLoginContext->WriteStream();
    s.Clear();
    s.Reserve(TTDSPacketHeader::Size);
    s.Reserve(Login7FixedSize);
    int32_t current = Login7FixedSize;
    int64_t passwordAt = 0;
    int32_t passwordBytes = 0;
    const auto writeText = [&](int32_t pairAt, const std::string& text, bool password) {
        std::u16string wide = Utf8ToUtf16(text);
        const uint16_t units = uint16_t(wide.size());
        PutLE16(fixed + pairAt, uint32_t(current));
        PutLE16(fixed + pairAt + 2, units);
        if (units == 0)
            return;
        TBytes bytes(size_t(units) * 2);
        for (size_t i = 0; i < units; ++i) {
            bytes[2 * i] = uint8_t(wide[i]);
            bytes[2 * i + 1] = uint8_t(wide[i] >> 8);
        }
        if (password) {
            ObfuscatePassword(bytes.data(), bytes.size());
            passwordAt = s.Size();
            passwordBytes = int32_t(bytes.size());
        }
        s.WriteBuf(bytes.data(), int32_t(bytes.size()));
        current += int32_t(bytes.size());
        Wipe(bytes.data(), bytes.size());
        Wipe(wide.data(), wide.size() * sizeof(char16_t));
    };
    writeText(36, EnvironmentValue("COMPUTERNAME"), false);
    writeText(40, settings.UserName, false);
    writeText(44, settings.Password, true);
    writeText(48, appName, false);
    writeText(52, serverName, false);
    writeText(56, std::string(), false); // Extension
    writeText(60, FClientInterfaceName, false);
    writeText(64, settings.Language, false);
    writeText(68, settings.Database, false);
    PutLE16(fixed + 78, uint32_t(current)); // SSPI, no bytes
    PutLE16(fixed + 82, uint32_t(current)); // AtchDBFile
    if (FTdsVersion >= TdsVersions::Tds72)
        PutLE16(fixed + 86, uint32_t(current)); // ChangePassword, empty
    PutLE32(fixed, uint32_t(current));
    s.WriteAt(fixed, Login7FixedSize, TTDSPacketHeader::Size);
    try {
        FLoginContext->SendPacket(TdsPacketTypes::Login7, 0);
    } catch (...) {
        if (passwordBytes > 0)
            Wipe(s.GetBuffer().data() + passwordAt, size_t(passwordBytes));
        if (FEncryptionAnswer == eaLoginOnly)
            StopEncryption();
        throw;
    }
    // The scrambled password does not stay in the buffer the next request reuses.
    if (passwordBytes > 0)
        Wipe(s.GetBuffer().data() + passwordAt, size_t(passwordBytes));
    // Only LOGIN7 was to be protected: the rest of the connection is plain TDS.
    if (FEncryptionAnswer == eaLoginOnly)
        StopEncryption();
}

// ---- LOGINACK

void TTDS7Protocol::ProcessLoginAck(TByteCursor& token) {
    token.ReadUInt8("LOGINACK interface");
    const uint32_t received = token.ReadUInt32BE("LOGINACK TDS version");
    FTdsVersion = received;
    switch (received) {
    case 0x07000000:
    case 0x07010000:
        FTdsVersion = TdsVersions::Tds70;
        break;
    case TdsVersions::Tds70:
    case TdsVersions::Tds71:
    case TdsVersions::Tds72:
    case TdsVersions::Tds73A:
    case TdsVersions::Tds73B:
    case TdsVersions::Tds74:
        break;
    default:
        throw Exception(FormatArgs, SUnknownServerVersion, received);
    }
    SetLoginAcknowledged(true);
    FLoginAckSeen = true;
    const std::string progName = ReadTokenText(token, lpUInt8, "LOGINACK program name");
    const int32_t major = token.ReadUInt8("LOGINACK major version");
    const int32_t minor = token.ReadUInt8("LOGINACK minor version");
    const int32_t buildHi = token.ReadUInt8("LOGINACK build number");
    const int32_t buildLow = token.ReadUInt8("LOGINACK build number");
    if (OnLoginAck)
        OnLoginAck({Variant(progName), Variant(Format("%d.%d.%d", major, minor, buildHi * 256 + buildLow)),
                    Variant(major), Variant(minor)});
}

// ---- ENVCHANGE

void TTDS7Protocol::ProcessEnvChange(TByteCursor& token) {
    const uint8_t type = token.ReadUInt8("ENVCHANGE type");
    const auto texts = [&token](const TTDSOnProtocolEvent& event) {
        std::string value = ReadTokenText(token, lpUInt8, "ENVCHANGE new value");
        std::string old = ReadTokenText(token, lpUInt8, "ENVCHANGE old value");
        if (event)
            event({Variant(value), Variant(old)});
        return value;
    };
    switch (type) {
    case EnvChanges::Database:
        ProcParams().SetCurrentDatabase(texts(OnDatabaseChanged));
        break;
    case EnvChanges::Language:
        texts(OnLanguageChanged);
        break;
    case EnvChanges::Charset:
        texts(OnCharsetChanged);
        break;
    case EnvChanges::PacketSize: {
        std::string value = ReadTokenText(token, lpUInt8, "ENVCHANGE new value");
        std::string old = ReadTokenText(token, lpUInt8, "ENVCHANGE old value");
        const int64_t size = PositiveNumber(value);
        // The range a login accepts: a wider size would be cut to 16 bits. The server's
        // own text is shown: a number too long or no number at all has no size to show.
        if (size < MinPacketSize || size > MaxPacketSize)
            throw ETDSProtocolError(FormatArgs, SServerPacketSizeOutOfRange, value.c_str());
        SetPacketSize(uint16_t(size));
        if (OnPacketSizeChanged)
            OnPacketSizeChanged({Variant(value), Variant(old)});
        break;
    }
    case EnvChanges::SqlCollation:
        ProcessCollationChange(token);
        break;
    case EnvChanges::BeginTransaction:
    case EnvChanges::EnlistTransaction: {
        const uint64_t descriptor = ReadTransactionDescriptor(token);
        CountTransactionBegin();
        if (FTransactionContext == nullptr) {
            FTransactionDescriptor = descriptor;
        } else {
            FTransactionContext->Descriptor = descriptor;
            FTransactionDescriptor = 0;
        }
        break;
    }
    case EnvChanges::CommitTransaction:
    case EnvChanges::RollbackTransaction:
    case EnvChanges::DefectTransaction:
    case EnvChanges::TransactionEnded:
        ReadTransactionDescriptor(token);
        CountTransactionEnd();
        FTransactionDescriptor = 0;
        if (FTransactionContext != nullptr) {
            FTransactionContext->Descriptor = 0;
            FTransactionContext->Status = 0;
            FTransactionContext = nullptr;
        }
        break;
    case EnvChanges::Routing:
        ProcessRouting(token);
        break;
    default:
        // The rest of the token is passed over by the dispatcher.
        break;
    }
}

uint64_t TTDS7Protocol::ReadTransactionDescriptor(TByteCursor& token) {
    const uint8_t length = token.ReadUInt8("transaction descriptor length");
    uint64_t descriptor = 0;
    if (length != 0) {
        if (length != 8)
            throw ETDSProtocolError(FormatArgs, STransactionDescriptorLength, int32_t(length));
        descriptor = token.ReadUInt64LE("transaction descriptor");
    }
    if (!token.Empty() && token.ReadUInt8("old transaction descriptor length") == 8)
        token.Skip(8, "old transaction descriptor");
    return descriptor;
}

void TTDS7Protocol::ProcessCollationChange(TByteCursor& token) {
    const size_t length = size_t(token.ReadUInt8("collation length"));
    const std::span<const uint8_t> value = token.ReadSpan(length, "collation");
    if (length < 4)
        throw ETDSProtocolError(FormatArgs, SCollationTooShort, int32_t(length));
    // The 20-bit LCID and the first four flag bits; the server's own flags, version
    // and sort id are not kept.
    const uint32_t lcid = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16;
    FCollation.LcidLow = uint16_t(lcid & 0xFFFF);
    FCollation.LcidHighAndFlags = uint16_t(((lcid >> 16) & 0x0F) | ClientCollationFlags);
    FCollation.SortId = 0;
    SetCodePage(LCIDCodePages()[lcid & 0xFFFF]);
    if (OnCollationChanged) {
        const int32_t first4 = int32_t(lcid | uint32_t(value[3]) << 24);
        OnCollationChanged({Variant(first4)});
    }
}

void TTDS7Protocol::ProcessRouting(TByteCursor& token) {
    const uint16_t length = token.ReadUInt16LE("routing data length");
    if (length == 0)
        return;
    TByteCursor data = token.Sub(length, "routing data");
    if (data.ReadUInt8("routing protocol") != 0)
        throw Exception(SRoutingProtocol);
    const uint16_t port = data.ReadUInt16LE("routing port");
    if (port == 0)
        throw Exception(SRoutingPortZero);
    const std::string server = ReadTokenText(data, lpUInt16LE, "routing server");
    SetRouting(server, port);
}

} // namespace tessaly
