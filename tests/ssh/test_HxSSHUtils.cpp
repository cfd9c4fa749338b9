// Session records, terminal settings, the identification line, size texts and the
// connection parameters.

#include <gtest/gtest.h>

#include <clocale>

#include "pki/HxInstance.h"
#include "runtime/RtlTypeInfo.h"
#include "ssh/HxSSHConnectionParameter.h"
#include "ssh/HxSSHUtils.h"
#include "ssh/SshTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

// ParseRekeyLimit takes its text by reference and cuts it back to the part it used, so each case
// checks both the byte count and the text left behind.
TEST(HxSSHUtils, ParseRekeyLimit) {
    struct TCase {
        const char* Text;
        // 64 bits wide because 2G, 2147483648, is one more than a signed 32-bit integer can hold.
        int64_t Bytes;
        const char* After;
    };
    // The factor is 1024 per step, so 1.5K gives 1.5 * 1024 = 1536. A number without a suffix
    // counts in K: 100 gives 102400, not 100. Reading stops after the first suffix, which is why
    // 2K5 gives 2048 and leaves 2K. Empty text gives 0 instead of an error, and blanks around the
    // number are accepted and kept.
    const TCase cases[] = {
        {"256M", 268435456, "256M"},
        {"512M", 536870912, "512M"},
        {"1G", 1073741824, "1G"},
        {"2G", 2147483648, "2G"},
        {"1.5K", 1536, "1.5K"},
        {"100", 102400, "100"},
        {"", 0, ""},
        {"1GB", 1073741824, "1G"},
        {"2K5", 2048, "2K"},
        {"10MK", 10485760, "10M"},
        {" 3 K", 3072, " 3 K"},
        {"0.0009765625K", 1, "0.0009765625K"},
        {"0.00146484375K", 2, "0.00146484375K"}, // 1.5 bytes: the even neighbour
        {"0.00244140625K", 2, "0.00244140625K"}, // 2.5 bytes: the even neighbour
    };
    for (const TCase& c : cases) {
        std::string text = c.Text;
        EXPECT_EQ(ParseRekeyLimit(text), c.Bytes) << c.Text;
        EXPECT_EQ(text, c.After) << c.Text;
    }
    // Suffixes count in upper case only, a suffix needs a number before it, and a comma is no
    // decimal mark. These raise an error, unlike surplus characters after a valid suffix, which
    // are dropped.
    for (const char* bad : {"M1G", "1k", "abc", "K", "1e30G", "1,5K"}) {
        std::string text = bad;
        EXPECT_THROW(ParseRekeyLimit(text), EConvertError) << bad;
    }
}

// A locale whose decimal mark is a comma changes nothing.
TEST(HxSSHUtils, ParseRekeyLimitIgnoresTheLocale) {
    // Copied into a string because a later setlocale call may overwrite the storage the returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    bool switched = false;
    // The first locale installed on the machine wins. C.UTF-8 has a point as its decimal mark, so
    // when only that one is found the parse runs without a comma locale.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"})
        if (std::setlocale(LC_ALL, name) != nullptr) {
            switched = true;
            break;
        }
    std::string text = "1.5K";
    const int64_t bytes = ParseRekeyLimit(text);
    // The locale belongs to the whole process, so it is put back before the result is checked and
    // before other tests run.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(bytes, 1536);
    (void)switched;
}

TEST(HxSSHUtils, VersionLineAndTerminal) {
    EXPECT_EQ(TSshUtils::SSHClientVersionString(false), "SSH-2.0-Velmor_10.5");
    EXPECT_EQ(TSshUtils::SSHClientVersionString(true), "SSH-1.5-Velmor-1.0");
    THxTerminalInfo terminal;
    EXPECT_EQ(terminal.Cols, 80);
    EXPECT_EQ(terminal.Rows, 25);
    EXPECT_EQ(terminal.Width, 640);
    EXPECT_EQ(terminal.Height, 480);
    // A property still at its empty default is left out of the text altogether, not written with
    // an empty value.
    EXPECT_EQ(WriteObjectProperties(&terminal).find("TerminalType"), std::string::npos);
    terminal.TerminalType = "VT100";
    EXPECT_NE(WriteObjectProperties(&terminal).find("TerminalType=VT100\r\n"), std::string::npos);
    THxTerminalInfo read;
    ReadObjectProperties(&read, WriteObjectProperties(&terminal));
    EXPECT_EQ(read.TerminalType, "VT100");
    terminal.Cols = 132;
    THxTerminalInfo copy;
    copy.Assign(&terminal);
    EXPECT_EQ(copy.Cols, 132);
    EXPECT_EQ(copy.TerminalType, "VT100");
    THxSSHCiphers notATerminal;
    // Assign accepts only a source type it knows; an unrelated object raises an exception.
    EXPECT_THROW(copy.Assign(&notATerminal), Exception);
}

// The storages' user checks fill the record through the interface.
TEST(HxSSHUtils, ConnectionRecordAsClientInfo) {
    THxSSHClientInfo info;
    info.User = "alice";
    // Values go in through the interface and are read back from the record's own fields, which
    // pins the mapping: the domain lands in UserText1 and the home path in UserText2.
    IHxSSHClientInfo* client = &info;
    EXPECT_EQ(client->GetUserName(), "alice");
    client->SetDomain("corp");
    client->SetHomePath("/home/alice");
    client->SetOSAuthentication(true);
    client->SetExtData("x");
    // The setter replaces the set instead of adding to it: a new record already allows
    // cpAllowSFTP, and afterwards only cpAllowShell of the two remains.
    client->SetChannelPermissions(THxSSHChannelPermissions{cpAllowShell});
    EXPECT_EQ(info.UserText1, "corp");
    EXPECT_EQ(info.UserText2, "/home/alice");
    EXPECT_TRUE(info.OSAuthentication);
    EXPECT_EQ(info.ExtData, "x");
    EXPECT_TRUE(info.ChannelPermissions.Has(cpAllowShell));
    EXPECT_FALSE(info.ChannelPermissions.Has(cpAllowSFTP));
}

TEST(HxSSHUtils, ConnectionRecords) {
    // Declared outside the inner block because the handler still writes to it while the record is
    // being destroyed.
    int destroyed = 0;
    {
        THxSSHClientInfo info;
        info.OnDestroy = [&](TObject*) { ++destroyed; };
        EXPECT_TRUE(info.ChannelPermissions.Has(cpAllowSFTP));
        EXPECT_EQ(info.CiphersClient().Count(), 0);
        THxSSHCiphers ciphers;
        SetDefaultCiphers(ciphers);
        THxSSHConnectionInfoUtils::SetCiphersClient(info, ciphers);
        // Hands the record its own list; a setter that cleared the target before copying would
        // lose all the entries here.
        THxSSHConnectionInfoUtils::SetCiphersClient(info, info.CiphersClient());
        EXPECT_EQ(info.CiphersClient().GetAsString(), ciphers.GetAsString());
        // Emptying the source shows that the record holds a copy: its six default entries stay.
        ciphers.Clear();
        EXPECT_EQ(info.CiphersClient().Count(), 6);
        THxSSHConnectionInfoUtils::SetUserText2(info, "second");
        THxSSHConnectionInfoUtils::SetCipherClient(info, saChacha20Poly1305);
        EXPECT_EQ(info.CipherClient, saChacha20Poly1305);
        THxSFTPSessionInfo sftp(&info);
        EXPECT_EQ(sftp.UserText2(), "second");
        THxSSHChannelInfo channel;
        THxSSHChannelInfoUtils::SetConnectionInfo(channel, &info);
        THxSSHChannelInfoUtils::SetDestPort(channel, -1);
        EXPECT_EQ(channel.ConnectionInfo, &info);
        THxTCPConnection* own = info.GetTCPConnection();
        // The record supplies a connection object even though none was set, and repeated calls
        // must return the same one.
        EXPECT_EQ(info.GetTCPConnection(), own);
        EXPECT_FALSE(own->GetConnected());
        ExpectHxError([&] { THxSSHConnectionInfoUtils::SetTCPConnection(info, nullptr); },
                      seInvalidInputArgs);
    }
    // The handler must have run exactly once. The session and channel records were declared after
    // the connection record, so they were destroyed before it and never outlived the object they
    // point to.
    EXPECT_EQ(destroyed, 1);
}

TEST(HxSSHConnectionParameter, DefaultsCopyAndHostKeys) {
    TSshConnectionParameters params;
    EXPECT_EQ(params.RekeyLimit, 1073741824);
    EXPECT_EQ(params.ServerAliveCountMax, 3);
    EXPECT_EQ(params.WindowSize, 1048576);
    EXPECT_EQ(params.MaxPacketSize, 131072);
    EXPECT_EQ(params.Authentication, atPassword);
    EXPECT_TRUE(params.PeerRequestsEnabled);
    EXPECT_TRUE(params.VerifyIncomingMac);

    auto rsa = THxKey::Create(TunnelInstance());
    rsa->Generate(aaRSA, 1024);
    // The name matters later: the refusal message for a wrong algorithm quotes it.
    rsa->SetName("k");
    auto ec = THxKey::Create(TunnelInstance());
    ec->GenerateEC(secp256r1);
    THxSSHClientInfo info;
    params.ConnectionInfo = &info;
    params.ServerKey = ec.get();
    params.SetPassword("secret");
    params.SetHostKey(aaRSA, rsa.get());
    EXPECT_EQ(params.GetHostKey(aaRSA), rsa.get());
    // A host key slot takes only a key of its own algorithm. The refused call must leave the slot
    // empty, as the next check shows.
    ExpectHxError([&] { params.SetHostKey(aaEC, rsa.get()); }, seBadKeyAlgorithm,
                  "Algorithm of key k is not ecdsa");
    EXPECT_EQ(params.GetHostKey(aaEC), nullptr);
    {
        auto copy = std::make_unique<TSshConnectionParameters>();
        copy->Assign(&params);
        EXPECT_EQ(copy->ServerKey, ec.get());
        EXPECT_EQ(copy->ConnectionInfo, &info);
        EXPECT_EQ(copy->GetHostKey(aaRSA), rsa.get());
        EXPECT_EQ(copy->Password(), "secret");
    }
    // The copy went without freeing what it shared.
    EXPECT_EQ(params.ServerKey->GetAlgorithm(), aaEC);
    EXPECT_EQ(info.CiphersClient().Count(), 0);
    // Null empties the slot, with no algorithm to match.
    params.SetHostKey(aaRSA, nullptr);
    EXPECT_EQ(params.GetHostKey(aaRSA), nullptr);
    THxTerminalInfo notParameters;
    EXPECT_THROW(notParameters.Assign(&params), Exception);
}
