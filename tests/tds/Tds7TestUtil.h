#pragma once
// Peers of the token-stream tests: a TDS 7 context whose reply comes from scripted
// packets, a builder of reply tokens, and a text form of every decoded value that a
// Python client's values can be compared with.

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "runtime/RtlUnicode.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsClasses.h"
#include "tds/TdsTestUtil.h"

namespace tessaly::testutil {

// A protocol object whose version, MARS setting and events a test sets directly.
class TReplyProtocol : public TTestProtocol {
public:
    void SetMARS(bool value) { FSettings.MultipleActiveResultSets = value; }
    static std::unique_ptr<TReplyProtocol> New() { return Create<TReplyProtocol>(); }
};

// A TDS 7 context over scripted packets (each packet: its body and the end flag).
class TReplyContext : public TTDS7CommandContext {
public:
    explicit TReplyContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    ~TReplyContext() override { AbandonReading(); }

    void ReceivePacket(int32_t& length, bool& last) override {
        if (Packets.empty()) {
            SetResponseComplete(true);
            throw SocketException::CreateWithCode("scripted connection reset", 104);
        }
        length = int32_t(Packets.front().Body.size());
        last = Packets.front().Last;
        Offset = 0;
        if (length == 0) {
            Packets.pop_front();
            SetResponseComplete(last);
        }
    }
    void ReceiveBuffer(uint8_t* buffer, int32_t count, bool last) override {
        const TBytes& body = Packets.front().Body;
        std::memcpy(buffer, body.data() + Offset, size_t(count));
        Offset += size_t(count);
        if (Offset == body.size())
            Packets.pop_front();
        SetResponseComplete(last);
    }
    // A message cut into packets at the given body sizes (the rest in the last).
    void Script(const TBytes& message, const std::vector<size_t>& sizes = {}) {
        size_t at = 0;
        for (const size_t n : sizes) {
            Packets.push_back({TBytes(message.begin() + long(at), message.begin() + long(at + n)), false});
            at += n;
        }
        Packets.push_back({TBytes(message.begin() + long(at), message.end()), true});
        SetResponseComplete(false);
        ReadStream().Clear();
    }
    // Cut into packets of `size` bytes.
    void ScriptEvery(const TBytes& message, size_t size) {
        std::vector<size_t> sizes(message.size() > size ? (message.size() - 1) / size : 0, size);
        Script(message, sizes);
    }
    void SetLastPacketType(uint8_t type) { FPacketType = type; }
    void SetAttentionPending() { FAttentionSent = true; }

    struct TPacket {
        TBytes Body;
        bool Last;
    };
    std::deque<TPacket> Packets;
    size_t Offset = 0;

    static std::unique_ptr<TReplyContext> New(TTDSProtocol* protocol) {
        return Create<TReplyContext>(protocol);
    }
};

// Hex digits, blanks between them ignored.
inline TBytes Bytes(std::string_view hex) {
    std::string digits;
    for (const char c : hex)
        if (c != ' ')
            digits += c;
    return FromHex(digits);
}

// Reply tokens, little-endian.
struct TTokens {
    TBytes B;
    TTokens& U8(uint8_t v) {
        B.push_back(v);
        return *this;
    }
    TTokens& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
    TTokens& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
    TTokens& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
    TTokens& Raw(const TBytes& v) {
        B.insert(B.end(), v.begin(), v.end());
        return *this;
    }
    TTokens& Hex(std::string_view hex) { return Raw(Bytes(hex)); }
    TTokens& Wide(const std::u16string& s) {
        for (const char16_t c : s)
            U16(uint16_t(c));
        return *this;
    }
    TTokens& BVarChar(const std::u16string& s) { return U8(uint8_t(s.size())).Wide(s); }
    TTokens& USVarChar(const std::u16string& s) { return U16(uint16_t(s.size())).Wide(s); }
    // DONE-class token; the count is 8 bytes unless `wide` is false.
    TTokens& Done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t count, bool wide = true) {
        U8(token).U16(status).U16(curCmd);
        return wide ? U64(count) : U32(uint32_t(count));
    }
    // ERROR (0xAA) or INFO (0xAB) with a line number of `lineWidth` bytes.
    TTokens& Message(uint8_t token, int32_t number, uint8_t state, uint8_t cls, const std::u16string& text,
                     uint32_t line, int lineWidth = 4) {
        TTokens body;
        body.U32(uint32_t(number)).U8(state).U8(cls).USVarChar(text).BVarChar(u"srv").BVarChar(u"proc");
        if (lineWidth == 4)
            body.U32(line);
        else
            body.U16(uint16_t(line));
        U8(token).U16(uint16_t(body.B.size()));
        return Raw(body.B);
    }
    // COLMETADATA of columns given as their TYPE_INFO bytes (TDS 7.2+: 4-byte user
    // type), each named c<i>.
    TTokens& ColMetaData(const std::vector<std::string>& typeInfos, uint32_t userType = 0) {
        U8(0x81).U16(uint16_t(typeInfos.size()));
        for (size_t i = 0; i < typeInfos.size(); ++i) {
            U32(userType).U16(0x0001).Hex(typeInfos[i]);
            BVarChar(u"c" + Utf8ToUtf16(std::to_string(i)));
        }
        return *this;
    }
};

// Keeps each message sent (its packet type and body) and answers it with a DONE.
class TCaptureContext : public TReplyContext {
public:
    explicit TCaptureContext(TTDSProtocol* protocol) : TReplyContext(protocol) {}
    void SendPacket(uint8_t packetType, uint8_t) override {
        const TBytes& buffer = WriteStream().GetBuffer();
        Sent.push_back({packetType, TBytes(buffer.begin() + 8, buffer.begin() + WriteStream().Size())});
        TTokens reply;
        reply.Done(0xFD, 0, 0, 0, Protocol()->TdsVersion() >= TdsVersions::Tds72);
        Script(reply.B);
    }
    struct TSent {
        uint8_t Type;
        TBytes Body;
    };
    std::vector<TSent> Sent;
    static std::unique_ptr<TCaptureContext> New(TTDSProtocol* protocol) {
        return Create<TCaptureContext>(protocol);
    }
};

inline std::string Two(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

inline std::string StampText(const TSQLTimeStamp& t, bool date, bool time) {
    std::string s;
    if (date) {
        std::string y = std::to_string(t.Year);
        s = std::string(4 - y.size(), '0') + y + "-" + Two(t.Month) + "-" + Two(t.Day);
    }
    if (time) {
        std::string f = std::to_string(t.Fractions);
        f = std::string(6 - f.size(), '0') + f;
        s += (date ? " " : "") + Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second) + "." + f;
    }
    return s;
}

// A Variant as text: byte arrays in hex, offset timestamps with their zone.
inline std::string VariantText(const Variant& v) {
    if (v.VType() == varByteArray) {
        Variant copy(v);
        const int32_t count = VarArrayHighBound(copy, 1) - VarArrayLowBound(copy, 1) + 1;
        const uint8_t* data = static_cast<const uint8_t*>(VarArrayLock(copy));
        const std::string hex = ToHex(data, size_t(count));
        VarArrayUnlock(copy);
        return "bytes " + hex;
    }
    if (v.VType() == varDate)
        return StampText(DateTimeToSQLTimeStamp(v.AsDateTime()), true, true);
    if (VarIsSQLTimeStampOffset(v)) {
        const TSQLTimeStampOffset t = VariantToSQLTimeStampOffset(v);
        return std::to_string(t.Year) + "-" + std::to_string(t.Month) + "-" + std::to_string(t.Day) + " " +
               std::to_string(t.Hour) + ":" + std::to_string(t.Minute) + " " +
               std::to_string(t.TimeZoneHour) + ":" + std::to_string(t.TimeZoneMinute);
    }
    return VarToStr(v);
}

// ---- values as text (the form the Python recorder writes for its client's values)

inline std::string HexOf(const uint8_t* p, size_t n) {
    return ToHex(p, n);
}

// Digits of a 128-bit little-endian magnitude with the point at `scale`, trailing
// fraction zeros dropped.
inline std::string DecimalText(const DB_NUMERIC& n) {
    uint32_t words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = uint32_t(n.val[4 * i]) | uint32_t(n.val[4 * i + 1]) << 8 |
                   uint32_t(n.val[4 * i + 2]) << 16 | uint32_t(n.val[4 * i + 3]) << 24;
    std::string digits;
    for (int guard = 0; guard < 60 && (words[0] | words[1] | words[2] | words[3]) != 0; ++guard) {
        uint64_t rem = 0;
        for (int i = 3; i >= 0; --i) {
            const uint64_t cur = rem << 32 | words[i];
            words[i] = uint32_t(cur / 10);
            rem = cur % 10;
        }
        digits.insert(digits.begin(), char('0' + rem));
    }
    const size_t scale = n.scale;
    if (digits.size() <= scale)
        digits.insert(0, scale + 1 - digits.size(), '0');
    std::string text = digits.substr(0, digits.size() - scale);
    std::string fraction = digits.substr(digits.size() - scale);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    if (!fraction.empty())
        text += "." + fraction;
    if (n.sign != 1 && text != "0")
        text = "-" + text;
    return text;
}

inline std::string Utf16Hex(const uint8_t* p, size_t n) {
    const std::string u = Utf16ToUtf8(DecodeUtf16LE(p, n));
    return ToHex(reinterpret_cast<const uint8_t*>(u.data()), u.size());
}

// One value of a result column as text: numbers in decimal, floats as their IEEE
// bytes, text as the hex of its UTF-8, bytes in hex, dates and times ISO-like with six
// fraction digits, offsets as the value's own clock time and "+HH:MM".
inline std::string CellText(TTDS7CommandContext& context, const TTDSFieldInfo& info, TTDSCellValue& cell) {
    using namespace TdsTypes;
    if (cell.IsNull)
        return "NULL";
    const uint8_t* p = cell.Data.data();
    const int32_t n = int32_t(cell.Data.size());
    auto le = [&](int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | p[i];
        return v;
    };
    const TTdsTypeDatails& d = *info.TypeDetails;
    switch (info.TdsType) {
    case INT1TYPE:
        return std::to_string(p[0]);
    case INT2TYPE:
        return std::to_string(int16_t(le(2)));
    case INT4TYPE:
        return std::to_string(int32_t(le(4)));
    case INT8TYPE:
        return std::to_string(int64_t(le(8)));
    case BITTYPE:
        return p[0] ? "1" : "0";
    case FLT4TYPE:
    case FLT8TYPE:
        return "f" + HexOf(p, size_t(n));
    case MONEYTYPE:
    case MONEY4TYPE:
        return DecimalText(TTDSCommandContext::MoneyToNumeric(p, n));
    case DECIMALNTYPE:
    case NUMERICNTYPE:
        return DecimalText(TTDSCommandContext::BytesToNumeric(info.Precision, info.Scale, p, n));
    case GUIDTYPE: {
        const std::string h = HexOf(p, 16);
        auto sw = [&](size_t at, size_t bytes) {
            std::string out;
            for (size_t i = bytes; i-- > 0;)
                out += h.substr(2 * (at + i), 2);
            return out;
        };
        return sw(0, 4) + "-" + sw(4, 2) + "-" + sw(6, 2) + "-" + h.substr(16, 4) + "-" + h.substr(20);
    }
    case DATENTYPE:
    case TIMENTYPE:
    case DATETIME2NTYPE:
    case DATETIM4TYPE:
    case DATETIMETYPE: {
        TSQLTimeStamp t{};
        TTDS7CommandContext::BytesToSQLTimeStamp(info.TdsType, info.Scale, p, n, t);
        return StampText(t, info.TdsType != TIMENTYPE, info.TdsType != DATENTYPE);
    }
    case DATETIMEOFFSETNTYPE: {
        TSQLTimeStampOffset t{};
        TTDS7CommandContext::BytesToSQLTimeStampOffset(info.Scale, n, p, t);
        const TSQLTimeStamp local = SQLTimeStampOffsetToLocal(t);
        const int minutes = t.TimeZoneHour * 60 + (t.TimeZoneHour < 0 ? -t.TimeZoneMinute : t.TimeZoneMinute);
        const int a = minutes < 0 ? -minutes : minutes;
        return StampText(local, true, true) + (minutes < 0 ? "-" : "+") + Two(a / 60) + ":" + Two(a % 60);
    }
    case SSVARIANTTYPE: {
        const Variant v = context.ReadColumnValue(cell);
        if (cell.IsNull)
            return "NULL";
        if (v.VType() == varString) {
            const std::string s = v.AsString();
            return "v" + HexOf(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        }
        return "v" + VariantText(v);
    }
    default:
        break;
    }
    if (d.IsAnsi) {
        const Variant v = context.BytesToStringVariant(info, p, n);
        const std::string s = v.AsString();
        return HexOf(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    if (d.IsUnicode)
        return Utf16Hex(p, size_t(n));
    return HexOf(p, size_t(n));
}

// Every row of every result of the reply the context holds, one line per row; a
// result starts with a line of its column names.
inline std::string ReplyText(TTDS7CommandContext& context) {
    std::string out;
    for (int results = 0; results < 100; ++results) {
        context.NextResult();
        if (!context.FieldInfos().empty() && context.RowToken()) {
            out += "#";
            for (const TTDSFieldInfo& f : context.FieldInfos())
                out += " " + f.Name;
            out += "\n";
        }
        TTDSCellValues cells(context.FieldInfos().size());
        for (int rows = 0; rows < 100000 && context.FetchRow(cells, false); ++rows) {
            for (size_t i = 0; i < cells.size(); ++i)
                out += (i ? " " : "") + CellText(context, context.FieldInfos()[i], cells[i]);
            out += "\n";
        }
        if (context.ResponseComplete() && !context.ReadStream().HasData())
            break;
    }
    return out;
}

// A TDS 7 protocol logged in to the test server; server errors raise ETDSError.
inline std::unique_ptr<TTDS7Protocol> LoginToTestServer(const TTdsTestServer& server) {
    auto protocol = TTDS7Protocol::New();
    protocol->CreateVio("127.0.0.1", server.Port());
    protocol->SetTimeout(10);
    TTDSConnectionSettings settings;
    settings.UserName = server.User();
    settings.Password = server.Password();
    settings.ServerName = "127.0.0.1";
    settings.ApplicationName = "tessaly-tests";
    protocol->Connect(
        settings, false,
        [](int32_t code, const std::string& msg, TObject*) {
            throw SocketException::CreateWithCode(msg, code);
        },
        [](const TTDSServerErrorContextArray& errors, TObject*) { CreateServerError(errors)->Raise(); },
        nullptr);
    return protocol;
}

} // namespace tessaly::testutil
