// The TDS 7 login: PRELOGIN and LOGIN7 bytes, the PRELOGIN reply and the refusal of
// encryption a server will not give, LOGINACK and ENVCHANGE, and real logins to the
// test server at each TDS version (cross-checked with pytds and FreeTDS tsql).

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "runtime/RtlUnicode.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

TBytes Hex(std::string text) {
    std::erase(text, ' ');
    return FromHex(text);
}

// A TDS 7 protocol whose settings a test sets and whose sent bytes it can capture.
class TLoginProtocol : public TTDS7Protocol {
public:
    TTDSConnectionSettings& MutableSettings() { return FSettings; }
    void UseVio(std::unique_ptr<TQvVio> vio) { SetVio(std::move(vio)); }
    int32_t WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count) override {
        Sent.insert(Sent.end(), buffer + offset, buffer + offset + count);
        return Capture ? count : TTDS7Protocol::WriteToVio(buffer, offset, count);
    }
    // The bodies of what was sent, packet headers removed.
    TBytes SentBody() const { return Sent.size() < 8 ? TBytes() : TBytes(Sent.begin() + 8, Sent.end()); }

    bool Capture = true;
    TBytes Sent;
    static std::unique_ptr<TLoginProtocol> New() { return Create<TLoginProtocol>(); }
};

// A protocol that captures what it sends (a socket pair stands in for the transport).
std::unique_ptr<TLoginProtocol> Capturing(TSocketPair& pair) {
    auto protocol = TLoginProtocol::New();
    protocol->UseVio(std::make_unique<TFdVio>(pair.Ours, 2000));
    pair.Ours = -1;
    return protocol;
}

uint16_t LE16(const TBytes& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

// ---- PRELOGIN

struct TPreLoginCase {
    uint32_t Version;
    std::string Instance;
    bool Mars;
    const char* Body;
};

TEST(Tds7Login, PreLoginBytesAtEachVersionBand) {
    const TPreLoginCase cases[] = {
        // 5 options at 7.2 and later: data from offset 26, 39 bytes in all, ENCRYPTION 0x00 (off).
        {TdsVersions::Tds74, "", false,
         "00001A0006 0100200001 0200210001 0300220004 0400260001 FF 090000000000 00 00 00000000 00"},
        {TdsVersions::Tds72, "", true,
         "00001A0006 0100200001 0200210001 0300220004 0400260001 FF 090000000000 00 00 00000000 01"},
        // 4 options below 7.2: data from offset 21, another client version, no MARS.
        {TdsVersions::Tds71, "", false,
         "0000150006 01001B0001 02001C0001 03001D0004 FF 080001550000 00 00 00000000"},
        // An instance name of 10 characters takes 11 bytes.
        {TdsVersions::Tds74, "SQLEXPRESS", false,
         "00001A0006 0100200001 020021000B 03002C0004 0400300001 FF 090000000000 00 "
         "53514C455850524553530000000000 "
         "00"},
    };
    for (const TPreLoginCase& c : cases) {
        TSocketPair pair;
        auto protocol = Capturing(pair);
        protocol->SetTdsVersion(c.Version);
        protocol->MutableSettings().InstanceName = c.Instance;
        protocol->MutableSettings().MultipleActiveResultSets = c.Mars;
        protocol->SendPreLogin(false);
        EXPECT_EQ(ToHex(protocol->SentBody().data(), protocol->SentBody().size()),
                  ToHex(Hex(c.Body).data(), Hex(c.Body).size()))
            << c.Instance << " " << std::hex << c.Version;
        EXPECT_EQ(protocol->Sent[0], TdsPacketTypes::PreLogin);
    }
    // Encryption asked for is ENCRYPTION 0x01 (on).
    TSocketPair pair;
    auto protocol = Capturing(pair);
    protocol->SendPreLogin(true);
    EXPECT_EQ(protocol->SentBody().at(32), 0x01);
}

TEST(Tds7Login, PreLoginReplyGivesTheEncryptionAnswer) {
    struct TCase {
        const char* Body;
        uint8_t Answer;
    };
    const TCase cases[] = {
        {"0100060001 FF 02", eaNone},
        {"0100060001 FF 00", eaLoginOnly},
        {"0100060001 FF 01", eaSession},
        {"0100060001 FF 03", eaSession}, // required is treated as on
        {"0100060001 FF 07", eaNone},    // an unknown value leaves the answer alone
        // An unknown option before ENCRYPTION ends the table: the answer stays.
        {"0900070001 0100080001 FF 00 01", eaNone},
        // Options of length 0 are passed over; VERSION, THREADID, MARS are ignored.
        {"0000100006 0300000000 0100160001 FF 0F0000000000 01", eaSession},
    };
    for (const TCase& c : cases) {
        auto protocol = TLoginProtocol::New();
        protocol->ProcessPreLoginReply(Hex(c.Body));
        EXPECT_EQ(protocol->EncryptionAnswer(), c.Answer) << c.Body;
    }
}

TEST(Tds7Login, PreLoginReplyFaults) {
    auto protocol = TLoginProtocol::New();
    // An option whose data lie outside the reply.
    EXPECT_THROW(protocol->ProcessPreLoginReply(Hex("0100F00001 FF")), ETDSProtocolError);
    // A table cut inside an entry.
    EXPECT_THROW(protocol->ProcessPreLoginReply(Hex("010006")), ETDSProtocolError);
    // The server does not know the instance: the transport is closed first.
    TSocketPair pair;
    auto named = Capturing(pair);
    named->MutableSettings().InstanceName = "DEV";
    try {
        named->ProcessPreLoginReply(Hex("0200060001 FF 01"));
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), std::string(TdsConsts::SInstanceMismatch) + "DEV");
    }
    EXPECT_EQ(named->Vio(), nullptr);
}

// ---- LOGIN7

TEST(Tds7Login, Login7Layout) {
    ::unsetenv("COMPUTERNAME");
    struct TCase {
        uint32_t Version;
        bool ReadOnly;
        uint8_t TypeFlags;
        bool ChangePasswordOffset;
    };
    const TCase cases[] = {
        {TdsVersions::Tds74, true, 0x20, true},
        {TdsVersions::Tds73B, true, 0x00, true}, // read-only intent only from 7.4
        {TdsVersions::Tds71, false, 0x00, false},
    };
    for (const TCase& c : cases) {
        TSocketPair pair;
        auto protocol = Capturing(pair);
        protocol->SetTdsVersion(c.Version);
        protocol->SetPacketSize(8192);
        protocol->SetClientInterfaceName("Velmor TDS");
        TTDSConnectionSettings settings;
        settings.UserName = "sa";
        settings.Password = "ab";
        settings.ApplicationName = "app";
        settings.ServerName = "srv";
        settings.InstanceName = "I";
        settings.ReadOnlyIntent = c.ReadOnly;
        protocol->SendLogin7(settings);
        const TBytes b = protocol->SentBody();
        ASSERT_EQ(protocol->Sent[0], TdsPacketTypes::Login7);
        // Fixed part: 94 bytes whatever the version, then the texts.
        EXPECT_EQ(ToHex(b.data(), 28), std::string("8a000000") +
                                           ToHex(reinterpret_cast<const uint8_t*>(&c.Version), 4) +
                                           "00200000" + "f8f28306" + "00000000" + "00000000" + "e003" +
                                           (c.TypeFlags ? "20" : "00") + "00");
        EXPECT_EQ(b.size(), 0x8Au);
        // (offset, count) of host, user, password, app, server, extension, library,
        // language, database: no COMPUTERNAME gives (94, 0).
        const uint16_t pairs[][2] = {{94, 0},  {94, 2},   {98, 2},  {102, 3}, {108, 5},
                                     {118, 0}, {118, 10}, {138, 0}, {138, 0}};
        for (size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(LE16(b, 36 + 4 * i), pairs[i][0]) << i;
            EXPECT_EQ(LE16(b, 38 + 4 * i), pairs[i][1]) << i;
        }
        EXPECT_EQ(ToHex(b.data() + 72, 6), "000000000000");
        EXPECT_EQ(LE16(b, 78), 138); // SSPI at the end, no bytes
        EXPECT_EQ(LE16(b, 80), 0);
        EXPECT_EQ(LE16(b, 86), c.ChangePasswordOffset ? 138 : 0);
        EXPECT_EQ(LE16(b, 88), 0);
        // The user and the server (with its instance) in clear; the password "ab" with
        // each byte's halves swapped, then combined with 0xA5.
        EXPECT_EQ(ToHex(b.data() + 94, 4), "73006100");
        EXPECT_EQ(ToHex(b.data() + 98, 4), "b3a583a5");
        EXPECT_EQ(ToHex(b.data() + 108, 10), "7300720076005c004900");
    }
}

TEST(Tds7Login, PasswordObfuscationIsTheStandardRule) {
    // Each byte: 0x61 -> 0x16 ^ 0xA5 = 0xB3; 0x00 -> 0xA5.
    TBytes bytes = Hex("6100620000D8");
    TTDS7Protocol::ObfuscatePassword(bytes.data(), bytes.size());
    EXPECT_EQ(ToHex(bytes.data(), bytes.size()), "b3a583a5a528");
}

TEST(Tds7Login, EmptyApplicationNameSendsTheProgramName) {
    TSocketPair pair;
    auto protocol = Capturing(pair);
    TTDSConnectionSettings settings;
    protocol->SendLogin7(settings);
    const TBytes b = protocol->SentBody();
    const std::u16string app(reinterpret_cast<const char16_t*>(b.data() + LE16(b, 48)), LE16(b, 50));
    EXPECT_EQ(app, Utf8ToUtf16(program_invocation_short_name));
    // The empty database sits at the current end with count 0.
    EXPECT_EQ(LE16(b, 68), LE16(b, 0));
    EXPECT_EQ(LE16(b, 70), 0);
}

TEST(Tds7Login, OverlongTextsAreRefusedBeforeAnythingIsSent) {
    const std::string ok(128, 'u'), tooLong(129, 'u');
    struct TCase {
        std::string TTDSConnectionSettings::*Field;
        std::string Expected;
    };
    const TCase cases[] = {
        {&TTDSConnectionSettings::UserName, Format(TdsConsts::SUserNameTooLong, tooLong, 128)},
        // The password is never shown, only its length.
        {&TTDSConnectionSettings::Password, "Password of 129 bytes length exceeds maxlength 128"},
        {&TTDSConnectionSettings::ApplicationName, Format(TdsConsts::SAppNameTooLong, tooLong, 128)},
        {&TTDSConnectionSettings::Language, Format(TdsConsts::SLanguageTooLong, tooLong, 128)},
        {&TTDSConnectionSettings::Database, Format(TdsConsts::SDatabaseTooLong, tooLong, 128)},
    };
    for (const TCase& c : cases) {
        TSocketPair pair;
        auto protocol = Capturing(pair);
        TTDSConnectionSettings settings;
        settings.*c.Field = ok;
        EXPECT_NO_THROW(protocol->SendLogin7(settings));
        protocol->Sent.clear();
        settings.*c.Field = tooLong;
        try {
            protocol->SendLogin7(settings);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Expected);
        }
        EXPECT_TRUE(protocol->Sent.empty());
    }
    TSocketPair pair;
    auto protocol = Capturing(pair);
    TTDSConnectionSettings settings;
    settings.ServerName = std::string(127, 's');
    settings.InstanceName = "I"; // server, backslash, instance: 129 bytes
    EXPECT_THROW(protocol->SendLogin7(settings), Exception);
    settings.IntegratedSecurity = true;
    settings.InstanceName.clear();
    try {
        protocol->SendLogin7(settings);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), TdsConsts::SWindowsAuthentication);
    }
    EXPECT_TRUE(protocol->Sent.empty());
}

// ---- LOGINACK and ENVCHANGE

TBytes LoginAck(const char* version, int major, int minor, int hi, int low) {
    TBytes b = Hex(std::string("74") + version);
    const std::u16string name = u"SQL";
    b.push_back(uint8_t(name.size()));
    for (const char16_t c : name) {
        b.push_back(uint8_t(c));
        b.push_back(0);
    }
    for (const int v : {major, minor, hi, low})
        b.push_back(uint8_t(v));
    return b;
}

TEST(Tds7Login, LoginAckVersions) {
    struct TCase {
        const char* Bytes;
        uint32_t Version;
    };
    const TCase accepted[] = {{"07000000", TdsVersions::Tds70},  {"07010000", TdsVersions::Tds70},
                              {"71000001", TdsVersions::Tds71},  {"72090002", TdsVersions::Tds72},
                              {"730A0003", TdsVersions::Tds73A}, {"730B0003", TdsVersions::Tds73B},
                              {"74000004", TdsVersions::Tds74}};
    for (const TCase& c : accepted) {
        auto protocol = TLoginProtocol::New();
        std::vector<Variant> data;
        protocol->OnLoginAck = [&](const std::vector<Variant>& d) { data = d; };
        const TBytes body = LoginAck(c.Bytes, 15, 0, 0x10, 0x99);
        TByteCursor token(body);
        protocol->ProcessLoginAck(token);
        EXPECT_EQ(protocol->TdsVersion(), c.Version) << c.Bytes;
        EXPECT_TRUE(protocol->LoginAcknowledged());
        ASSERT_EQ(data.size(), 4u);
        EXPECT_EQ(data[0].AsString(), "SQL");
        EXPECT_EQ(data[1].AsString(), "15.0.4249");
        EXPECT_EQ(data[2].AsInteger(), 15);
        EXPECT_EQ(data[3].AsInteger(), 0);
    }
    for (const char* bad : {"71000000", "06000000", "75000005"}) {
        auto protocol = TLoginProtocol::New();
        const TBytes body = LoginAck(bad, 15, 0, 0, 0);
        TByteCursor token(body);
        try {
            protocol->ProcessLoginAck(token);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(),
                      "Unknown server protocol version " + std::string(bad).erase(0, bad[0] == '0'));
        }
        EXPECT_FALSE(protocol->LoginAcknowledged());
    }
}

void EnvChange(TTDS7Protocol& protocol, const std::string& hex) {
    const TBytes body = Hex(hex);
    TByteCursor token(body);
    protocol.ProcessEnvChange(token);
}

TEST(Tds7Login, EnvChangePacketSize) {
    auto protocol = TLoginProtocol::New();
    std::vector<Variant> seen;
    protocol->OnPacketSizeChanged = [&](const std::vector<Variant>& d) { seen = d; };
    EnvChange(*protocol, "04 04 3800300030003000 04 3400300039003600"); // "8000", "4096"
    EXPECT_EQ(protocol->PacketSize(), 8000);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].AsString(), "8000");
    EXPECT_EQ(seen[1].AsString(), "4096");
    // Outside the range a login accepts (70000 was cut to 4464, 65536 to 0), or no
    // number at all: refused, and the size stays.
    // The message shows the server's own value: sizes past 9 digits and no numbers at
    // all were shown as "Packet size 0".
    const auto utf16 = [](const std::string& text) {
        std::string hex;
        for (const char c : text)
            hex += ToHex(reinterpret_cast<const uint8_t*>(&c), 1) + "00";
        return hex;
    };
    for (const std::string text :
         {"70000", "65536", "511", "32768", "0", "abc", "2147483648", "2147483647", "-1", "4294967296"}) {
        const uint8_t length = uint8_t(text.size());
        const std::string hex = "04 " + ToHex(&length, 1) + utf16(text) + " 00";
        try {
            EnvChange(*protocol, hex);
            ADD_FAILURE() << text;
        } catch (const ETDSProtocolError& e) {
            EXPECT_EQ(e.Message(),
                      "The server's packet size \"" + text + "\" is outside the range 512 to 32767");
        }
        EXPECT_EQ(protocol->PacketSize(), 8000) << text;
    }
    EnvChange(*protocol, "04 03 350031003200 00"); // "512"
    EXPECT_EQ(protocol->PacketSize(), 512);
}

TEST(Tds7Login, EnvChangeCollation) {
    struct TCase {
        const char* Value;
        const char* Collation;
        int32_t CodePage;
        int32_t Event;
    };
    const TCase cases[] = {
        {"0904D03400", "0904d00000", 1252, 0x34D00409},
        {"0704D13400", "0704d10000", 1252, 0x34D10407}, // a German sort variant: word 1 0x00D1
        {"1904D00000", "1904d00000", 1251, 0x00D00419},
    };
    for (const TCase& c : cases) {
        auto protocol = TLoginProtocol::New();
        int32_t event = 0;
        protocol->OnCollationChanged = [&](const std::vector<Variant>& d) { event = d.at(0).AsInteger(); };
        EnvChange(*protocol, std::string("07 05") + c.Value + "00");
        const TTDSCollation& got = protocol->Collation();
        EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(&got), 5), c.Collation);
        EXPECT_EQ(protocol->GetCodePage(), c.CodePage);
        EXPECT_EQ(event, c.Event);
    }
    auto protocol = TLoginProtocol::New();
    EXPECT_THROW(EnvChange(*protocol, "07 03 090400 00"), ETDSProtocolError);
}

TEST(Tds7Login, EnvChangeTransactionDescriptors) {
    auto protocol = TLoginProtocol::New();
    EnvChange(*protocol, "08 08 0102030405060708 00");
    EXPECT_EQ(protocol->TransactionDescriptor(), 0x0807060504030201u);
    EnvChange(*protocol, "09 00 08 0102030405060708");
    EXPECT_EQ(protocol->TransactionDescriptor(), 0u);

    TTDS7TransactionContext context;
    protocol->SetTransactionContext(&context);
    EnvChange(*protocol, "08 08 1100000000000000 00");
    EXPECT_EQ(context.Descriptor, 0x11u);
    EXPECT_EQ(protocol->TransactionDescriptor(), 0u);
    TTDS7TransactionContext other;
    protocol->SetTransactionContext(&other); // one context is not replaced by another
    EXPECT_EQ(protocol->TransactionContext(), &context);
    context.Status = 5;
    EnvChange(*protocol, "0A 00 08 1100000000000000");
    EXPECT_EQ(context.Descriptor, 0u);
    EXPECT_EQ(context.Status, 0);
    EXPECT_EQ(protocol->TransactionContext(), nullptr);

    EXPECT_THROW(EnvChange(*protocol, "08 04 01020304 00"), ETDSProtocolError);
}

TEST(Tds7Login, EnvChangeRouting) {
    auto protocol = TLoginProtocol::New();
    EnvChange(*protocol, "14 0000 0000");
    EXPECT_FALSE(protocol->RoutingRequested());
    // Protocol 0, port 1500, "h2".
    EnvChange(*protocol, "14 0900 00 DC05 0200 68003200 0000");
    EXPECT_TRUE(protocol->RoutingRequested());
    EXPECT_EQ(protocol->RoutingServer(), "h2");
    EXPECT_EQ(protocol->RoutingPort(), 1500u);
    try {
        EnvChange(*protocol, "14 0900 01 DC05 0200 68003200 0000");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), TdsConsts::SRoutingProtocol);
    }
    try {
        EnvChange(*protocol, "14 0900 00 0000 0200 68003200 0000");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), TdsConsts::SRoutingPortZero);
    }
    // Types the protocol does not act on return after the type byte.
    EnvChange(*protocol, "13 05 41004200430044004500 00");
}

// ---- real logins

struct TLoginResult {
    std::string ServerVersion;
    std::string Database;
};

// Logs a fresh protocol in to the server; server errors raise as ETDSError.
std::unique_ptr<TLoginProtocol> LogIn(const TTdsTestServer& server, TLoginResult& result,
                                      const std::string& password, const std::string& database = "",
                                      bool encrypt = false) {
    auto protocol = TLoginProtocol::New();
    protocol->Capture = false;
    protocol->SetClientInterfaceName("Velmor TDS");
    protocol->CreateVio("127.0.0.1", server.Port());
    protocol->SetTimeout(10);
    protocol->OnLoginAck = [&](const std::vector<Variant>& d) { result.ServerVersion = d.at(1).AsString(); };
    protocol->OnDatabaseChanged = [&](const std::vector<Variant>& d) {
        result.Database = d.at(0).AsString();
    };
    TTDSConnectionSettings settings;
    settings.UserName = server.User();
    settings.Password = password;
    settings.ServerName = "127.0.0.1";
    settings.Database = database;
    settings.ApplicationName = "tessaly-tests";
    protocol->Connect(
        settings, encrypt,
        [](int32_t code, const std::string& msg, TObject*) {
            throw SocketException::CreateWithCode(msg, code);
        },
        [](const TTDSServerErrorContextArray& errors, TObject*) { CreateServerError(errors)->Raise(); },
        nullptr);
    return protocol;
}

// What pytds and tsql report for the same login (tests/tds/peers/login_peers.py).
std::string PeerLogins(const TTdsTestServer& server, const std::string& tds, const std::string& password) {
    const auto peers = std::filesystem::path(__FILE__).parent_path() / "peers" / "login_peers.py";
    TPeerProcess peer({"/usr/bin/python3", peers.string(), "--port", std::to_string(server.Port()), "--user",
                       server.User(), "--password", password, "--tds", tds});
    std::string out;
    for (int i = 0; i < 2; ++i) {
        const std::string line = peer.ReadLine(40000);
        if (line.empty())
            break;
        out += line + "\n";
    }
    return out;
}

TEST(Tds7Login, LogsInAtEveryVersionAsThePeersDo) {
    struct TCase {
        const char* Switch;
        uint32_t Version;
    };
    const TCase cases[] = {
        {"7.1", TdsVersions::Tds71},   {"7.2", TdsVersions::Tds72}, {"7.3A", TdsVersions::Tds73A},
        {"7.3B", TdsVersions::Tds73B}, {"7.4", TdsVersions::Tds74},
    };
    for (const TCase& c : cases) {
        TTdsTestServer server({"--tds-version", c.Switch, "--server-version", "15.0.4249.2"});
        ASSERT_GT(server.Port(), 0);
        TLoginResult result;
        auto protocol = LogIn(server, result, server.Password(), "tessaly");
        EXPECT_EQ(protocol->TdsVersion(), c.Version) << c.Switch;
        EXPECT_EQ(result.ServerVersion, "15.0.4249");
        EXPECT_EQ(result.Database, "tessaly");
        EXPECT_TRUE(protocol->LoginAcknowledged());
        EXPECT_EQ(protocol->PacketSize(), 4096);
        EXPECT_EQ(protocol->GetCodePage(), 1252);
        // The peers log in to the same server with the same settings and see the same.
        const std::string peers = PeerLogins(server, c.Switch, server.Password());
        EXPECT_NE(peers.find(Format("pytds ok %X 15.0.4249", c.Version)), std::string::npos) << peers;
        EXPECT_NE(peers.find("tsql ok"), std::string::npos) << peers;
    }
}

TEST(Tds7Login, ServerErrorsOfTheLogin) {
    TTdsTestServer server;
    TLoginResult result;
    try {
        LogIn(server, result, server.Password() + "x");
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.ErrorCode(), 18456);
        EXPECT_EQ(e.severity_class, 14);
        EXPECT_EQ(e.Message(), "Login failed for user '" + server.User() + "'.");
    }
    const std::string peers = PeerLogins(server, "7.4", server.Password() + "x");
    EXPECT_NE(peers.find("pytds error 18456"), std::string::npos) << peers;
    EXPECT_NE(peers.find("tsql error 18456"), std::string::npos) << peers;
    try {
        LogIn(server, result, server.Password(), "nosuchdb");
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.ErrorCode(), 4060);
        EXPECT_NE(e.Message().find("Cannot open database \"nosuchdb\""), std::string::npos);
    }
}

// ---- encryption a server will not give

TEST(Tds7Login, EncryptOnAtTds70FailsBeforeAnyByteIsSent) {
    // TDS 7.0 (a reconnect after such a server's LOGINACK) has no PRELOGIN to agree on TLS.
    TLoopbackListener listener;
    auto protocol = TLoginProtocol::New();
    protocol->Capture = false;
    protocol->CreateVio("127.0.0.1", listener.Port());
    protocol->SetTdsVersion(TdsVersions::Tds70);
    TTDSConnectionSettings settings;
    settings.Password = "secret";
    try {
        protocol->Connect(
            settings, true, [](int32_t, const std::string&, TObject*) {},
            [](const TTDSServerErrorContextArray&, TObject*) {}, nullptr);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), TdsConsts::SServerNoEncryption);
    }
    EXPECT_TRUE(protocol->Sent.empty());
    EXPECT_EQ(listener.Accept(100), -1); // not even a connection
}

TEST(Tds7Login, EncryptOnFailsAfterPreLoginUnlessTheServerEncryptsTheSession) {
    // Off would protect the login only, not supported nothing: either way the client
    // stops after PRELOGIN, the password unsent.
    for (const uint8_t answer : {uint8_t(0x00), uint8_t(0x02)}) {
        std::string afterPreLogin;
        TScriptedServer peer([&](int fd) {
            const std::string head = RecvExact(fd, 8);
            if (head.size() < 8)
                return;
            RecvExact(fd, size_t(uint8_t(head[2]) << 8 | uint8_t(head[3])) - 8);
            const std::string reply = FromHexText("0100060001FF") + char(answer);
            SendAll(fd, WirePacket(TdsPacketTypes::Reply, 1, reply));
            // Whatever comes until the client closes.
            for (int i = 0; i < 100; ++i) {
                const std::string more = RecvHead(fd, 2000);
                if (more.empty())
                    break;
                afterPreLogin += more;
            }
        });
        auto protocol = TLoginProtocol::New();
        protocol->Capture = false;
        protocol->CreateVio("127.0.0.1", peer.Port());
        protocol->SetTimeout(5);
        TTDSConnectionSettings settings;
        settings.UserName = "u";
        settings.Password = "secret";
        try {
            protocol->Connect(
                settings, true, [](int32_t, const std::string&, TObject*) {},
                [](const TTDSServerErrorContextArray&, TObject*) {}, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), TdsConsts::SServerNoEncryption);
        }
        protocol->Disconnect();
        peer.Join();
        EXPECT_EQ(afterPreLogin, "") << int(answer);
        EXPECT_EQ(protocol->Sent.size(), 8u + 39u); // the PRELOGIN and nothing else
    }
}

// A protocol whose transport breaks as the first LOGIN7 packet goes out inside TLS.
class TBrokenLogin7Protocol : public TLoginProtocol {
public:
    int32_t WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count) override {
        if (SecuritySession() == ssSSL && count > 0 && buffer[offset] == TdsPacketTypes::Login7) {
            SawLogin7InTls = true;
            Vio()->Shutdown();
        }
        return TLoginProtocol::WriteToVio(buffer, offset, count);
    }
    bool SawLogin7InTls = false;
    static std::unique_ptr<TBrokenLogin7Protocol> New() { return Create<TBrokenLogin7Protocol>(); }
};

TEST(Tds7Login, LoginOnlyTlsEndsWhenTheLogin7SendFails) {
    // The server answers "off", so TLS protects LOGIN7 alone. When that send fails the
    // login fails with the transport's error, the TLS session is gone (nothing later may
    // read or write through it) and the scrambled password is not left in the buffer.
    const std::string pki = TlsTestPkiDir();
    ASSERT_FALSE(pki.empty()) << "tdsserver.tlscerts made no certificates";
    TTdsTestServer server({"--tls-cert", pki + "/leaf-rsa.pem", "--tls-key", pki + "/leaf-rsa.key"});
    auto protocol = TBrokenLogin7Protocol::New();
    protocol->Capture = false;
    protocol->CreateVio("127.0.0.1", server.Port());
    protocol->SetTimeout(10);
    TTDSConnectionSettings settings;
    settings.UserName = server.User();
    settings.Password = "pw-" + server.Password();
    settings.ServerName = "127.0.0.1";
    EXPECT_THROW(
        protocol->Connect(
            settings, false,
            [](int32_t code, const std::string& msg, TObject*) {
                throw SocketException::CreateWithCode(msg, code);
            },
            [](const TTDSServerErrorContextArray& errors, TObject*) { CreateServerError(errors)->Raise(); },
            nullptr),
        SocketException);
    EXPECT_TRUE(protocol->SawLogin7InTls);
    EXPECT_EQ(protocol->EncryptionAnswer(), eaLoginOnly);
    EXPECT_EQ(protocol->SecuritySession(), ssNone);
    EXPECT_EQ(protocol->TlsSession(), nullptr);
    std::u16string wide(settings.Password.begin(), settings.Password.end());
    TBytes scrambled(reinterpret_cast<const uint8_t*>(wide.data()),
                     reinterpret_cast<const uint8_t*>(wide.data()) + wide.size() * 2);
    TTDS7Protocol::ObfuscatePassword(scrambled.data(), scrambled.size());
    const TBytes& buffer = protocol->LoginContext().WriteStream().GetBuffer();
    EXPECT_EQ(std::search(buffer.begin(), buffer.end(), scrambled.begin(), scrambled.end()), buffer.end());
    protocol->Disconnect();
}

TEST(Tds7Login, DroppedAfterLoginLeavesAWorkingLoginAndThenASocketError) {
    TTdsTestServer server({"--drop-after-login"});
    TLoginResult result;
    auto protocol = LogIn(server, result, server.Password());
    EXPECT_TRUE(protocol->LoginAcknowledged());
    // The next exchange finds the connection closed by the server.
    TTDS7CommandContext& context = protocol->LoginContext();
    EXPECT_THROW(
        {
            context.WriteStream().Clear();
            context.WriteStream().Reserve(8);
            WriteSqlBatch(context.WriteStream(), u"select 1");
            context.SendPacket(TdsPacketTypes::SqlBatch, 0);
            context.ReadReply();
        },
        SocketException);
}

} // namespace
} // namespace tessaly
