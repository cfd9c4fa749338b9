// The TDS 7 token dispatcher, its small tokens and the column metadata.

#include "tds/Tds7Protocol.h"

#include <algorithm>

#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

namespace Tokens {
constexpr uint8_t ReturnStatus = 0x79;
constexpr uint8_t ColMetaData = 0x81;
constexpr uint8_t TabName = 0xA4;
constexpr uint8_t ColInfo = 0xA5;
constexpr uint8_t Order = 0xA9;
constexpr uint8_t Error = 0xAA;
constexpr uint8_t Info = 0xAB;
constexpr uint8_t ReturnValue = 0xAC;
constexpr uint8_t LoginAck = 0xAD;
constexpr uint8_t Row = 0xD1;
constexpr uint8_t NbcRow = 0xD2;
constexpr uint8_t EnvChange = 0xE3;
constexpr uint8_t Sspi = 0xED;
constexpr uint8_t Done = 0xFD;
constexpr uint8_t DoneProc = 0xFE;
constexpr uint8_t DoneInProc = 0xFF;
} // namespace Tokens

// Lowest token byte ProcessToken accepts; a smaller one raises STokenBelowMinimal before anything
// is read for it.
constexpr uint8_t MinToken = 0x22;
constexpr uint16_t SelectCommand = 0xC1;
constexpr uint16_t DoneCount = 0x10;
constexpr uint32_t TimestampUserType = 80;
constexpr uint8_t MaxTableNameParts = 4;

[[noreturn]] void RaiseUnknownToken(uint8_t token) {
    throw ETDSProtocolError(FormatArgs, SUnknownToken, int32_t(token));
}
[[noreturn]] void RaiseNotImplemented(uint8_t token) {
    throw ETDSProtocolError(FormatArgs, STokenNotImplemented, int32_t(token));
}

bool IsPlainNameChar(char c, bool first) {
    // The cast matters where char is signed: without it, bytes of 0x80 and above would be negative
    // and the first test could never accept them.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '@' || c == '#')
        return true;
    return !first && ((c >= '0' && c <= '9') || c == '$');
}

// A name part as the server's SQL reads it back: brackets (the closing one doubled)
// unless it is a plain identifier.
std::string QuoteIfNeeded(const std::string& name) {
    // An empty name is not plain, so it comes out as []. The first character may not be a digit or
    // $, so x2 stays as it is while 2x becomes [2x]. A name holding a dot is bracketed too, which
    // keeps that dot apart from the ones ReadTabName puts between parts. Example: a]b becomes
    // [a]]b].
    bool plain = !name.empty();
    for (size_t i = 0; plain && i < name.size(); ++i)
        plain = IsPlainNameChar(name[i], i == 0);
    if (plain)
        return name;
    std::string quoted = "[";
    for (const char c : name) {
        quoted += c;
        if (c == ']')
            quoted += ']';
    }
    return quoted + "]";
}

} // namespace

TTDS7CommandContext::~TTDS7CommandContext() {
    // Reading is abandoned before the session is handed back, because the release frees or closes
    // the session depending on whether its reply has been read. Both calls may throw, and an
    // exception leaving a destructor would end the program, so failures are swallowed here.
    try {
        AbandonReading();
        ReleaseSMPSession();
    } catch (...) {
    }
}

void TTDS7CommandContext::Init() {
    TTDSCommandContext::Init();
    FSMPSession.reset();
    FTypeTable = &Tds7TypeTable();
    // -1 stands for no statement handle; it is the field's initial value as well.
    FStatementHandle = -1;
    FDefaultCollation.LcidLow = 0;
}

void TTDS7CommandContext::SetProtocol(TTDSProtocol* protocol) {
    // This has to come before the base call: the session belongs to the protocol that is still
    // attached at this point.
    ReleaseSMPSession();
    TTDSCommandContext::SetProtocol(protocol);
}

uint32_t TTDS7CommandContext::Version() const {
    // Without a protocol the context behaves as TDS 7.4, so IsTDS72 is true and the 7.2 layouts
    // apply.
    return Protocol() != nullptr ? Protocol()->TdsVersion() : TdsVersions::Tds74;
}

bool TTDS7CommandContext::IsTDS72() const {
    return Version() >= TdsVersions::Tds72;
}

bool TTDS7CommandContext::IsSelectDone(uint16_t status, uint16_t curCmd) {
    // Both conditions are needed: status 0x11 with command 0xC1 counts as a select's end, while
    // status 0x01 with the same command carries no row count and does not.
    return curCmd == SelectCommand && (status & DoneCount) != 0;
}

void TTDS7CommandContext::SetDefaultCollation(const std::string& cultureName) {
    const int32_t lcid = cultureName.empty() ? 0 : CultureNameToLCID(cultureName);
    // The LCID is split over two fields: 0x10407 gives LcidLow 0x0407, and its bits 16 to 19, here
    // 1, go into LcidHighAndFlags together with the client flags. An LCID of 0 sets only LcidLow
    // and leaves the flags as they were.
    FDefaultCollation.LcidLow = uint16_t(lcid);
    if (lcid != 0)
        FDefaultCollation.LcidHighAndFlags = uint16_t(((lcid >> 16) & 0x0F) | ClientCollationFlags);
}

// ---- tokens

void TTDS7CommandContext::ProcessToken(bool& stop) {
    stop = false;
    const uint8_t token = FToken;
    if (token < MinToken)
        throw ETDSProtocolError(FormatArgs, STokenBelowMinimal, int32_t(token));
    // FRowToken describes the current token only, while FRowsSeen and FRowsSinceDone stay set
    // until other code clears them; ReadColMetaData does so for FRowsSeen.
    FRowToken = token == Tokens::Row || token == Tokens::NbcRow;
    FRowsSeen = FRowsSeen || FRowToken;
    FRowsSinceDone = FRowsSinceDone || FRowToken;
    // Stops with the token's byte in FToken and its body still unread, so the caller can go on
    // from there. Once an attention has been sent this exit is off: tokens must be consumed here
    // until the reply ends.
    if ((FRowToken || FEndOfResult) && !FAttentionSent) {
        stop = true;
        return;
    }
    TTDSReadMemoryStream& stream = ReadStream();
    // Bits 4 and 5 of the token choose the branch: 0x81 gives 0 (column metadata), 0xD1 gives 1
    // (rows), 0xA9 and 0xE3 give 2 (a two-byte field follows), 0x79 and 0xFD give 3 (fixed
    // layouts, handled after this switch). A new token has to be added to the branch its bits lead
    // to.
    switch ((token >> 4) & 3) {
    case 0:
        if (token == Tokens::ColMetaData)
            ReadColMetaData();
        else if (token == 0x88)
            RaiseNotImplemented(token);
        else
            RaiseUnknownToken(token);
        return;
    case 1:
        if (token == Tokens::Row || token == Tokens::NbcRow) {
            // Rows that arrive while an attention is outstanding are dropped.
            FCellValues.resize(FFieldInfos.size());
            // The row is still parsed, with skip set, because only walking its values finds where
            // the next token begins.
            ReadRow(FCellValues, true);
        } else if (token == 0xD3) {
            RaiseNotImplemented(token);
        } else {
            RaiseUnknownToken(token);
        }
        return;
    case 2: {
        // Tokens are sorted out before the two-byte field is read, so an unsupported one raises
        // its own error rather than a failure from reading a body.
        switch (token) {
        case 0x22:
        case 0xA6:
        case 0xA7:
        case 0xA8:
        case 0xE2:
            // RaiseNotImplemented does not return, so these cases cannot fall through to the break
            // below.
            RaiseNotImplemented(token);
        case Tokens::TabName:
        case Tokens::ColInfo:
        case Tokens::Order:
        case Tokens::Error:
        case Tokens::Info:
        case Tokens::ReturnValue:
        case Tokens::LoginAck:
        case Tokens::EnvChange:
        case Tokens::Sspi:
            break;
        default:
            RaiseUnknownToken(token);
        }
        const uint16_t length = stream.ReadWord();
        if (token == Tokens::ReturnValue && IsTDS72()) {
            // From 7.2 on these two bytes are the parameter's ordinal, not a length.
            ReadReturnValue(length);
            return;
        }
        if (token == Tokens::ReturnValue) {
            // Before 7.2 the length bounds the token. With the stream at 100 and a length of 20
            // the end is 120: reading that stops at 115 skips the last 5 bytes, and reading that
            // reaches 121 is a broken packet.
            const int64_t end = stream.GetPosition() + length;
            stream.SetTokenEnd(end);
            ReadReturnValue(0);
            if (stream.GetPosition() > end)
                throw ETDSProtocolError(SBrokenPacket);
            stream.SkipToTokenEnd();
            return;
        }
        // The token is read whole; its handler works on a checked cursor over it.
        TByteCursor body = ReadTokenBody(length);
        switch (token) {
        case Tokens::TabName:
            ReadTabName(body);
            break;
        case Tokens::ColInfo:
            ReadColInfo(body);
            break;
        case Tokens::Order:
            ReadOrder(body);
            break;
        case Tokens::Error:
        case Tokens::Info:
            ReadMessage(body);
            break;
        case Tokens::LoginAck:
            // The body has already left the stream, so without a protocol the token is simply
            // dropped and the next one is still in step. The same holds for the two cases below.
            if (Protocol() != nullptr)
                Protocol()->ProcessLoginAck(body);
            break;
        case Tokens::EnvChange:
            if (Protocol() != nullptr)
                Protocol()->ProcessEnvChange(body);
            break;
        // Only Sspi arrives here, as the first switch has rejected every other value.
        default:
            if (Protocol() != nullptr)
                Protocol()->ProcessSSPI(body);
            break;
        }
        return;
    }
    default:
        break;
    }
    switch (token) {
    case Tokens::ReturnStatus:
        FReturnStatus = stream.ReadInt32();
        ProcessReturnStatus();
        // When the list begins with a result parameter and FResultParamPassed is unset, the
        // ordinal base moves down by one, which affects the return values handled after this
        // status.
        if (!FParamRefs.empty() && FParamRefs.front().Direction == pdResult && !FResultParamPassed)
            --FParamOrdinalBase;
        return;
    case Tokens::Done:
    case Tokens::DoneProc:
        ReadDone();
        // A DONE without a result set that has columns does not stop the loop, so the statements
        // of a batch that return no rows are passed over.
        if (!FResultSetSeen || FFieldInfos.empty())
            return;
        stop = true;
        // The peek is made only if more results are announced and the reply is unfinished or has
        // bytes left; otherwise there may be no next byte to look at.
        if (FMoreResults && (!ResponseComplete() || stream.HasData())) {
            const uint8_t next = stream.PeekByte();
            if (next == Tokens::EnvChange || next == Tokens::Done || next == Tokens::DoneProc ||
                next == Tokens::DoneInProc) {
                // FEndOfResult must be cleared along with stop, or the next ProcessToken call
                // would leave at its early exit without reading the token peeked here.
                FEndOfResult = false;
                stop = false;
            }
        }
        return;
    case Tokens::DoneInProc:
        // ReadDone comes first because it updates FResultSetSeen and the reply state that the test
        // below relies on.
        ReadDone();
        // A statement of a procedure that ended a result with columns ends the caller's
        // result here: what follows (a message, the next statement) is read after it.
        if ((!ResponseComplete() || stream.HasData()) && FResultSetSeen && !FFieldInfos.empty() &&
            (ResultEnded() || stream.PeekByte() == Tokens::ColMetaData))
            stop = true;
        return;
    default:
        RaiseUnknownToken(token);
    }
}

void TTDS7CommandContext::ReadDone() {
    TTDSReadMemoryStream& stream = ReadStream();
    const uint16_t status = stream.ReadWord();
    const uint16_t curCmd = stream.ReadWord();
    // The count takes 4 bytes before TDS 7.2 and 8 from then on. Taking the wrong width would
    // leave the stream 4 bytes off, and the next token byte would be read from the middle of a
    // field.
    int64_t count;
    if (Protocol() != nullptr && !Protocol()->LoginAcknowledged()) {
        // Before the login is acknowledged the width is not known yet: a reply to a
        // login holds nothing after its last DONE, so 4 more bytes mean 8 in all.
        const uint32_t low = stream.ReadUInt32();
        if (stream.HasData())
            count = int64_t(uint64_t(stream.ReadUInt32()) << 32 | low);
        else
            count = int64_t(low);
    } else if (!IsTDS72()) {
        count = int64_t(stream.ReadUInt32());
    } else {
        count = stream.ReadInt64();
    }
    // Recorded before ProcessDoneStatus, so that call already sees the result set. A counted
    // select sets the flag even if no column metadata did.
    FResultSetSeen = FResultSetSeen || IsSelectDone(status, curCmd);
    ProcessDoneStatus(status, curCmd, count);
}

void TTDS7CommandContext::ReadOrder(TByteCursor& token) {
    // Each entry is a two-byte, 1-based column number: the bytes 02 00 01 00 mark FFieldInfos[1]
    // and then FFieldInfos[0]. Numbers that are 0 or past the last column are ignored, and the
    // position within the sort order is not kept.
    const size_t count = token.Remaining() / 2;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t column = token.ReadUInt16LE("order column");
        if (column != 0 && column <= FFieldInfos.size())
            FFieldInfos[column - 1].IsOrdered = true;
    }
}

void TTDS7CommandContext::ReadTabName(TByteCursor& token) {
    while (!token.Empty()) {
        // Before TDS 7.1 an entry is a single name with no count byte. From 7.1 on the count comes
        // first: 2 parts, dbo and Order Details, are stored as dbo.[Order Details].
        const uint8_t parts = Version() < TdsVersions::Tds71 ? 1 : token.ReadUInt8("table name parts");
        if (parts > MaxTableNameParts)
            throw ETDSProtocolError(FormatArgs, STableNameParts, int32_t(parts));
        std::string name;
        for (uint8_t i = 0; i < parts; ++i) {
            if (!name.empty())
                name += '.';
            name += QuoteIfNeeded(ReadTokenText(token, lpUInt16LE, "table name"));
        }
        FTableNames.push_back(std::move(name));
    }
}

void TTDS7CommandContext::ReadColInfo(TByteCursor& token) {
    // Entries are matched to the columns by position, so the column number is read only to move
    // past it. FFieldInfos must therefore already hold the metadata of this result.
    for (TTDSFieldInfo& info : FFieldInfos) {
        token.ReadUInt8("column number");
        info.TableNumber = token.ReadUInt8("table number");
        const uint8_t status = token.ReadUInt8("column status");
        info.IsExpression = (status & 0x04) != 0;
        info.IsKey = (status & 0x08) != 0;
        info.IsHidden = (status & 0x10) != 0;
        // The base name is on the wire only when this bit is set, so it must not be read
        // otherwise. Status 0x28 means a key column (0x08) followed by a base name (0x20).
        if ((status & 0x20) != 0) {
            info.BaseColumnName = ReadTokenText(token, lpUInt8, "base column name");
        }
    }
}

void TTDS7CommandContext::ReadReturnValue(uint16_t ordinal) {
    TTDSReadMemoryStream& stream = ReadStream();
    const std::string name = stream.ReadBVarChar(false);
    const uint8_t status = stream.ReadByte();
    // Starts from a blank description, so that fields this value's type does not fill, such as
    // collation or scale, are not left over from the previous return value.
    FReturnInfo = TTDSFieldInfo();
    ReadColumnMetaData(FReturnInfo, 0);
    FReturnCell.IsNull = false;
    ReadCellValue(FReturnInfo, FReturnCell, false);
    // Only the hand-over is inside the try. A protocol error raised while reading the name,
    // metadata or value means the stream is out of step, and it has to pass on unchanged.
    try {
        ProcessReturnValue(ordinal, name, status, FReturnInfo, FReturnCell);
    } catch (const ETDSProtocolError& e) {
        // The token was read whole: a value this side cannot take is the call's error,
        // and the rest of the reply is still in step, so the connection stays.
        throw Exception(e.Message());
    }
}

// ---- metadata

void TTDS7CommandContext::ReadColMetaData() {
    TTDSReadMemoryStream& stream = ReadStream();
    FRowsSeen = false;
    const uint16_t count = stream.ReadWord();
    // 0xFFFF announces no new metadata. Returning before the clear keeps the earlier column
    // descriptions in place.
    if (count == 0xFFFF)
        return;
    FResultSetSeen = FResultSetSeen || count >= 1;
    FColumnsSinceDone = FColumnsSinceDone || count >= 1;
    FFieldInfos.clear();
    // The descriptions grow as their bytes arrive: a count alone costs no memory.
    FFieldInfos.reserve(std::min<size_t>(count, 256));
    const bool tds72 = IsTDS72();
    for (uint16_t i = 0; i < count; ++i) {
        // The reference holds for this pass only: beyond the reserved 256 entries, the next
        // emplace_back may move the vector's elements.
        TTDSFieldInfo& info = FFieldInfos.emplace_back();
        ReadColumnMetaData(info, i);
        if (info.TypeDetails->IsLob) {
            // Large-object columns carry their table name between the type information and the
            // column name. Before 7.2 it is one name without a count byte. The parts are joined
            // with dots but, unlike in ReadTabName, not quoted.
            const uint8_t parts = tds72 ? stream.ReadByte() : 1;
            if (parts > MaxTableNameParts)
                throw ETDSProtocolError(FormatArgs, STableNameParts, int32_t(parts));
            info.TableName.clear();
            for (uint8_t p = 0; p < parts; ++p) {
                if (p > 0)
                    info.TableName += '.';
                info.TableName += stream.ReadUSVarChar(false);
            }
        }
        info.Name = stream.ReadBVarChar(false);
        info.IsTimestamp = info.UserType == TimestampUserType;
    }
}

void TTDS7CommandContext::ReadColumnMetaData(TTDSFieldInfo& info, uint16_t index) {
    TTDSReadMemoryStream& stream = ReadStream();
    info.FieldNo = index;
    info.ActualFieldNo = index;
    // The user type is 4 bytes wide from TDS 7.2 on and 2 bytes before.
    info.UserType = IsTDS72() ? stream.ReadUInt32() : stream.ReadWord();
    info.Flags = stream.ReadWord();
    info.FieldDescKind = fdkData;
    info.TdsType = stream.ReadByte();
    info.TypeDetails = &(*FTypeTable)[info.TdsType];
    // An empty type name marks a byte the table does not describe. Reading cannot go on past it,
    // since the layout of what follows is unknown.
    if (info.TypeDetails->TypeName.empty())
        throw ETDSProtocolError(FormatArgs, SUnknownSqlType, int32_t(info.TdsType));
    ReadTypeInfo(info);
}

void TTDS7CommandContext::ReadTypeInfo(TTDSFieldInfo& info) {
    using namespace TdsTypes;
    TTDSReadMemoryStream& stream = ReadStream();
    // These details stay those of the type on the wire, even when info.TdsType is replaced below.
    // An INTN column of length 4 becomes INT4TYPE for the conversions, yet its values keep the
    // framing of the wire type's length class.
    const TTdsTypeDatails& details = *info.TypeDetails;
    const uint8_t wireType = info.TdsType;
    switch (details.LengthClass) {
    case 1: {
        // DATE has no length byte; reading one would take the first byte of the next field.
        if (wireType != DATENTYPE)
            info.Length = stream.ReadByte();
        if (details.IsNullableFixed) {
            struct TMapping {
                uint8_t From;
                uint32_t Length;
                uint8_t To;
                uint16_t Precision;
            };
            static constexpr TMapping Mappings[] = {
                {INTNTYPE, 1, INT1TYPE, 0},         {INTNTYPE, 2, INT2TYPE, 0},
                {INTNTYPE, 4, INT4TYPE, 0},         {INTNTYPE, 8, INT8TYPE, 0},
                {BITNTYPE, 0, NULLTYPE, 0},         {BITNTYPE, 1, BITTYPE, 0},
                {FLTNTYPE, 4, FLT4TYPE, 7},         {FLTNTYPE, 8, FLT8TYPE, 15},
                {MONEYNTYPE, 4, MONEY4TYPE, 10},    {MONEYNTYPE, 8, MONEYTYPE, 19},
                {DATETIMNTYPE, 4, DATETIM4TYPE, 0}, {DATETIMNTYPE, 8, DATETIMETYPE, 0},
            };
            const TMapping* found = nullptr;
            // Type and length must match together: FLTNTYPE with 8 gives FLT8TYPE and precision
            // 15, while INTNTYPE with 3 finds nothing and is refused.
            for (const TMapping& m : Mappings)
                if (m.From == wireType && m.Length == info.Length)
                    found = &m;
            if (found == nullptr)
                throw ETDSProtocolError(FormatArgs, SUnacceptableLength, int32_t(info.Length));
            info.TdsType = found->To;
            if (wireType == FLTNTYPE || wireType == MONEYNTYPE) {
                info.Precision = found->Precision;
                info.Scale = uint16_t(details.Scale);
            }
        } else {
            switch (wireType) {
            case GUIDTYPE:
                info.Length = 16;
                break;
            case VARBINARYTYPE:
            case VARCHARTYPE:
            case DECIMALNTYPE:
            case NUMERICNTYPE:
                break;
            case DATENTYPE:
                info.Length = uint32_t(details.Precision);
                break;
            case TIMENTYPE:
            case DATETIME2NTYPE:
            case DATETIMEOFFSETNTYPE:
                // The byte is the scale; a value of more than 7 digits has no encoding.
                if (info.Length > 7)
                    throw ETDSProtocolError(FormatArgs, SUnacceptableLength, int32_t(info.Length));
                // The byte just read is moved to Scale and Length is then taken from the type
                // table, so the order of these two lines matters: a byte of 3 gives Scale 3.
                info.Scale = uint16_t(info.Length);
                info.Length = uint32_t(details.Precision);
                break;
            default:
                throw ETDSProtocolError(FormatArgs, STypeNotDefined, int32_t(wireType));
            }
        }
        break;
    }
    case 2:
        info.Length = stream.ReadWord();
        break;
    case 3:
        info.Length = stream.ReadUInt32();
        break;
    default:
        // No length is on the wire for the remaining classes, so the table's size is used;
        // ReadSpecialTypeInfo may replace it for a UDT.
        info.Length = uint32_t(details.MaxSize);
        ReadSpecialTypeInfo(info);
        break;
    }
    // These bytes follow the length directly. A NUMERIC(12,3) column sends 12 and then 3 here.
    if (details.IsCharacter) {
        ReadCollation(info);
    } else if (details.IsDecimal) {
        info.Precision = stream.ReadByte();
        info.Scale = stream.ReadByte();
    }
    // The framing of every value of the column, settled once.
    const bool plp =
        IsTDS72() && details.MaxCapable && (info.Length == 0xFFFF || details.IsUDT || details.IsXML);
    // PLP and text pointers are tested before the length class, because such types can have one
    // too: a class 2 type with length 0xFFFF would otherwise be read as vfWordLength. With a
    // length of 8000 it is exactly that.
    if (plp)
        info.ValueForm = vfPLP;
    else if (details.HasTextPtr)
        info.ValueForm = vfTextPtr;
    else
        info.ValueForm = details.LengthClass == 1   ? vfByteLength
                         : details.LengthClass == 2 ? vfWordLength
                         : details.LengthClass == 3 ? vfLongLength
                                                    : vfFixed;
}

void TTDS7CommandContext::ReadSpecialTypeInfo(TTDSFieldInfo& info) {
    TTDSReadMemoryStream& stream = ReadStream();
    // Below TDS 7.2 nothing is read for this type, and Length keeps the table's value. The last
    // name has a two-byte length where the first three have one byte, so the calls cannot be
    // swapped.
    if (info.TdsType == TdsTypes::UDTTYPE && IsTDS72()) {
        info.Length = stream.ReadWord();
        info.UDTMetaData.DbName = stream.ReadBVarChar(false);
        info.UDTMetaData.SchemaName = stream.ReadBVarChar(false);
        info.UDTMetaData.TypeName = stream.ReadBVarChar(false);
        info.UDTMetaData.AssemblyQualifiedName = stream.ReadUSVarChar(false);
    } else if (info.TdsType == TdsTypes::XMLTYPE) {
        // A zero byte means the column has no schema collection, and no names follow it.
        if (stream.ReadByte() != 0) {
            info.XMLMetaData.DbName = stream.ReadBVarChar(false);
            info.XMLMetaData.OwningSchema = stream.ReadBVarChar(false);
            info.XMLMetaData.XmlSchemaCollection = stream.ReadUSVarChar(false);
        }
    }
}

void TTDS7CommandContext::ReadCollation(TTDSFieldInfo& info) {
    // TDS 7.0 sends no collation; the field keeps its defaults and the stream is not touched.
    if (Version() < TdsVersions::Tds71)
        return;
    uint8_t bytes[5];
    ReadStream().ReadBuf(bytes, 5);
    // Both words are little-endian: 09 04 D0 00 34 gives LcidLow 0x0409, LcidHighAndFlags 0x00D0
    // and SortId 0x34.
    info.Collation.LcidLow = uint16_t(bytes[0] | bytes[1] << 8);
    info.Collation.LcidHighAndFlags = uint16_t(bytes[2] | bytes[3] << 8);
    info.Collation.SortId = bytes[4];
}

Encoding* TTDS7CommandContext::GetEncoding(const TTDSCollation& collation) {
    // The sort id decides first, the LCID is consulted only when that yields no code page, and the
    // default encoding serves when neither does.
    uint32_t codePage = SortIdToCodePage(collation.SortId);
    if (codePage == 0)
        codePage = LCIDCodePages()[collation.LcidLow];
    if (codePage == 0)
        return Encoding::Default();
    // The encodings' own cache creates each code page once, under its lock: contexts
    // on several threads may ask at once.
    return Encoding::GetEncoding(codePage);
}

} // namespace tessaly
