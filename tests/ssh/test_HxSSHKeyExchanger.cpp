// The key exchanger without a peer: key derivation against the published SHA-1 vector
// and OpenSSL's SSHKDF, the negotiation rule and its failure text, our KEXINIT, and the
// parsers' refusals (guessed packets, trailing bytes, weak group-exchange groups,
// f out of range, a long NEWKEYS).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crypto/HxReaderWriter.h"
#include "crypto/ModpGroupPrimes.h"
#include "crypto/QvRNG.h"
#include "runtime/HxUtils.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/SshTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// Takes two digits per step, so "0a" gives one byte, 10. An empty text gives no bytes, a last
// unpaired digit is dropped, and std::stoi throws when a pair does not start with a hex digit.
TBytes Hex(const std::string& text) {
    TBytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// High nibble first and in lower case: 0x1f becomes digits[1] and digits[15], "1f". Results are
// compared as plain strings, so any expected text must be in lower case too.
std::string ToHex(const TBytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Returns what the command wrote to its standard output, read to the end. A pipe that cannot be
// opened gives an empty string and the exit status is not looked at, so the caller has to judge
// the text itself.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// A connection that records what the exchanger sends instead of writing it.
class TRecordingConnection : public TSsh2Connection {
public:
    using TSsh2Connection::TSsh2Connection;
    // One entry per payload, in sending order. Each is a copy of its own, so it stays readable
    // after the sender has reused or freed its buffer.
    std::vector<TBytes> Sent;
    // Sets the inherited flag directly, which puts the connection in the state of a re-key without
    // running a handshake.
    void MarkFirstExchangeDone() { FFirstExchangeDone = true; }
    // Keeps just the slice the caller names, offset up to offset + count; the rest of data is not
    // part of the message.
    void SendPayload(const TBytes& data, int32_t offset, int32_t count) override {
        Sent.emplace_back(data.begin() + offset, data.begin() + offset + count);
    }
};

// Offers the library's default key exchange and host key names, so a change of those defaults
// shows up in the KEXINIT test. Compression is set to "none" explicitly, since an empty list makes
// SendKexInit fail.
TSshConnectionParameters DefaultParameters() {
    TSshConnectionParameters p;
    THxSSHKeyExchangeAlgorithms kex;
    SetDefaultKeyExchangeAlgorithms(kex);
    THxSSHHostKeyAlgorithms hostKeys;
    SetDefaultHostKeyAlgorithms(hostKeys);
    p.KeyExchangeAlgorithms = kex.GetAsString();
    p.HostKeyAlgorithms = hostKeys.OfferedNames();
    p.CompressionClient = "none";
    p.CompressionServer = "none";
    p.ClientVersion = "SSH-2.0-Test";
    p.ServerVersion = "SSH-2.0-Peer";
    return p;
}

struct TFixture {
    // Declared before Connection because members are built in this order and destroyed in reverse:
    // the parameters are filled before the constructor body uses them and outlive the connection
    // made from them.
    TSshConnectionParameters Params = DefaultParameters();
    std::unique_ptr<TRecordingConnection> Connection;
    TFixture() {
        Connection = std::make_unique<TRecordingConnection>(Params);
        // Ciphers and MACs are set on the connection info, not through the parameters. Both
        // directions get the same ciphers, which is why the KEXINIT test expects lists 2 and 3 to
        // be equal.
        THxSSHCiphers ciphers;
        SetDefaultCiphers(ciphers);
        THxSSHHMacAlgorithms macs;
        SetDefaultHMacAlgorithms(macs);
        Connection->ConnectionInfo().SetCiphersClient(ciphers);
        Connection->ConnectionInfo().SetCiphersServer(ciphers);
        Connection->ConnectionInfo().SetHMACAlgorithms(macs);
    }
};

// Unpacks a KEXINIT and checks its frame on the way: type 20, the 16 random bytes skipped, ten
// name lists, the guess flag, a zero word and nothing after it. The lists come back in wire order:
// key exchange, host key, two each for ciphers, MACs and compression, then languages. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
std::vector<std::string> ReadKexInit(const TBytes& payload, bool& follows) {
    TSSH2DataReader r(payload);
    EXPECT_EQ(r.ReadByte(), 20);
    r.ReadBytes(16);
    std::vector<std::string> lists;
    for (int i = 0; i < 10; ++i) {
        const TBytes s = r.ReadString();
        lists.emplace_back(s.begin(), s.end());
    }
    follows = r.ReadBool();
    EXPECT_EQ(r.ReadUInt32(), 0u);
    EXPECT_EQ(r.GetRest(), 0);
    return lists;
}

// Builds the peer's side of the same layout, with a constant cookie of sixteen 7s. The lists are
// written as given, so a test can send names that must be refused; follows sets the guess flag,
// and trailing adds one byte after the message's proper end.
TBytes ServerKexInit(const std::vector<std::string>& lists, bool follows = false, bool trailing = false) {
    TSSHDataStream s;
    s.WriteByte(20);
    s.WriteBuf(TBytes(16, 7));
    for (const std::string& list : lists)
        s.WriteString(list);
    s.WriteBool(follows);
    s.WriteInt32(0);
    if (trailing)
        s.WriteByte(0);
    return s.ToBytes();
}

// Gives one name per slot, each of them in our default offer, so the outcome of every slot is
// fixed and a test that changes one slot knows which negotiation fails. The last two, the
// languages, are empty.
std::vector<std::string> ServerLists(const std::string& kex) {
    return {
        kex, "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none", "",
        ""};
}

} // namespace

// NIST CAVS 14.1, the first SHA-1 case: IV "A" and encryption key "C".
TEST(HxSSHKeyExchanger, DeriveKeyCavsVector) {
    const TBytes mpint =
        Hex("0000008055bae931c07fd824bf10add1902b6fbc7c665347383498a686929ff5a25f8e40cb6645ea814fb1a5e0"
            "a11f852f86255641e5ed986e83a78bc8269480eac0b0dfd770cab92e7a28dd87ff452466d6ae867cead63b366b"
            "1c286e6c4811a9f14c27aea14c5171d49b78c06e3735d36e6a3be321dd5fc82308f34ee1cb17fba94a59");
    // Drops the mpint's four length bytes, 00000080 for 128 bytes. DeriveSshKey takes the bare K;
    // here the first byte is 0x55, its top bit clear, so there is no leading zero to drop as well.
    const TBytes k(mpint.begin() + 4, mpint.end());
    const TBytes h = Hex("a4ebd45934f56792b5112dcd75a1075fdc889245");
    // H also serves as the session identifier, as it does in a connection's first exchange. Eight
    // bytes are a cut of one 20-byte SHA-1 digest, while the 24 bytes below need a second round:
    // 20 from the first digest and 4 from the next.
    EXPECT_EQ(ToHex(DeriveSshKey(haSHA1, k, h, 'A', h, 8)), "e2f627c0b43f1ac1");
    EXPECT_EQ(ToHex(DeriveSshKey(haSHA1, k, h, 'C', h, 24)),
              "1ca9d310f86d51f6cb8e7007cb2b220d55c5281ce680b533");
}

// Every hash, keys shorter than, equal to and longer than the digest (the extension
// rounds), against OpenSSL's SSHKDF over random K, H and session identifier; K with
// its top bit set takes the mpint's leading zero.
TEST(HxSSHKeyExchanger, DeriveKeyMatchesOpenSsl) {
    struct THash {
        THxHashAlgorithm Algorithm;
        const char* Name;
    };
    const THash hashes[] = {
        {haSHA1, "SHA1"}, {haSHA2_256, "SHA256"}, {haSHA2_384, "SHA384"}, {haSHA2_512, "SHA512"}};
    std::shared_ptr<THxRandom> randomSource = THxRandom::Create();
    // The shared pointer above stays in scope for the whole test and keeps the object behind this
    // reference alive.
    THxRandom& random = *randomSource;
    int checked = 0;
    for (const THash& hash : hashes)
        for (int32_t size : {12, 16, 32, 64, 100}) {
            // The length of K varies with the key size: 12 gives 32 + 5 = 37 bytes, 64 gives 33. H
            // and the session identifier have the length of the hash's digest.
            TBytes k(static_cast<size_t>(32 + size % 7));
            TBytes h(static_cast<size_t>(CipherFactory::GetHashSize(hash.Algorithm)));
            TBytes sid(h.size());
            random.Random(k.data(), static_cast<int32_t>(k.size()));
            random.Random(h.data(), static_cast<int32_t>(h.size()));
            random.Random(sid.data(), static_cast<int32_t>(sid.size()));
            k[0] = static_cast<uint8_t>(size % 2 == 0 ? (k[0] | 0x80) : ((k[0] & 0x7F) | 1));
            // OpenSSL wants K already encoded as an mpint, while DeriveSshKey gets the bare bytes.
            // For the 37-byte K with its top bit set that means four length bytes, a zero and the
            // 37 bytes, 42 in all.
            TSSHDataStream mp;
            mp.WriteMPInt(k);
            for (char letter : {'A', 'F'}) {
                const std::string command =
                    "openssl kdf -keylen " + std::to_string(size) + " -kdfopt digest:" + hash.Name +
                    " -kdfopt hexkey:" + ToHex(mp.ToBytes()) + " -kdfopt hexxcghash:" + ToHex(h) +
                    " -kdfopt hexsession_id:" + ToHex(sid) + " -kdfopt type:" + letter + " SSHKDF 2>&1";
                // The command sends its error output to the same pipe, so a failure's text ends up
                // here too.
                std::string expected = RunCommand(command);
                // Keeps the hex digits alone, in lower case, so that separators and line ends drop
                // out: "E2:F6" becomes "e2f6", the form ToHex writes.
                std::string clean;
                for (char c : expected)
                    if (std::isxdigit(static_cast<unsigned char>(c)))
                        clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // An error text also contains letters from a to f, so the exact length, two digits
                // per byte, is what tells a key from a message. On a mismatch the test stops and
                // prints the raw output.
                ASSERT_EQ(clean.size(), static_cast<size_t>(2 * size)) << expected;
                EXPECT_EQ(ToHex(DeriveSshKey(hash.Algorithm, k, h, static_cast<uint8_t>(letter), sid, size)),
                          clean)
                    << hash.Name << " " << size << " " << letter;
                ++checked;
            }
        }
    // 4 hashes, 5 sizes and 2 letters make 40 comparisons; the count fails if a change to the
    // loops quietly leaves some out.
    EXPECT_EQ(checked, 40);
}

TEST(HxSSHKeyExchanger, NegotiationRule) {
    struct TCase {
        const char* Client;
        const char* Server;
        const char* Chosen;
    };
    // The first case shows that the client's order decides, not the server's. The second matches
    // without regard to case and returns the client's spelling. In the third both lists hold an
    // empty name, which must not count as a match, so the result is the later common name.
    const TCase cases[] = {
        {"aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr", "aes256-ctr"},
        {"aes128-ctr", "AES128-CTR", "aes128-ctr"},
        {"aes256-ctr,,aes128-ctr", "x,,aes128-ctr", "aes128-ctr"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(NegotiateSshAlgorithm(c.Client, c.Server, seVerifyEncAlgFailed), c.Chosen);
    // A blank before the name is part of it.
    ExpectHxError([] { NegotiateSshAlgorithm("aes128-ctr", " aes128-ctr", seVerifyEncAlgFailed); },
                  seVerifyEncAlgFailed);
    // With no common name the code passed in is the one thrown. It also selects the wording, here
    // for encryption, and the text shows both lists with the client's first.
    ExpectHxError([] { NegotiateSshAlgorithm("aes256-ctr,aes128-ctr", "3des-cbc", seVerifyEncAlgFailed); },
                  seVerifyEncAlgFailed,
                  "The negotiation of encryption algorithm is failed (aes256-ctr,aes128-ctr <-> 3des-cbc)");
}

// The default first KEXINIT: the lists in order, "ext-info-c" and the strict-mode
// marker last; a re-key's KEXINIT carries "ext-info-c" once and no marker.
TEST(HxSSHKeyExchanger, FirstKexInitOffersDefaultsAndStrictMarker) {
    TFixture f;
    TKeyExchanger first(f.Connection.get(), TBytes());
    first.SendKexInit();
    // Asserted, not just expected, because Sent[0] is read below and would be out of range if
    // nothing had been sent.
    ASSERT_EQ(f.Connection->Sent.size(), 1u);
    EXPECT_EQ(first.Status(), sWAIT_INIT);
    // Starts as true so that the check for false can pass only if ReadKexInit has read the flag
    // from the message.
    bool follows = true;
    const std::vector<std::string> lists = ReadKexInit(f.Connection->Sent[0], follows);
    EXPECT_FALSE(follows);
    EXPECT_EQ(lists[0],
              "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
              "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
              "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,ext-info-c,"
              "kex-strict-c-v00@openssh.com");
    EXPECT_EQ(lists[1], "rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                        "ecdsa-sha2-nistp256,ssh-ed25519");
    const std::string ciphers =
        "aes256-ctr,aes192-ctr,aes128-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
        "chacha20-poly1305@openssh.com";
    EXPECT_EQ(lists[2], ciphers);
    EXPECT_EQ(lists[3], ciphers);
    EXPECT_EQ(lists[4],
              "hmac-sha2-256,hmac-sha2-512,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com");
    EXPECT_EQ(lists[5], lists[4]);
    EXPECT_EQ(lists[6], "none");
    EXPECT_EQ(lists[7], "none");
    EXPECT_EQ(lists[8], "");
    EXPECT_EQ(lists[9], "");

    f.Connection->MarkFirstExchangeDone();
    TKeyExchanger rekey(f.Connection.get(), TBytes{1, 2, 3});
    // The re-key sees the first exchange done through the connection.
    rekey.SendKexInit();
    // Both exchangers send through the same connection, so the re-key's message is the last entry,
    // after the first KEXINIT.
    const std::vector<std::string> again = ReadKexInit(f.Connection->Sent.back(), follows);
    // Equal first and last positions rule out a second copy of the name, which would appear if a
    // re-key added it to a list that already held it.
    EXPECT_EQ(again[0].find("ext-info-c"), again[0].rfind("ext-info-c"));
}

TEST(HxSSHKeyExchanger, SendRefusesEmptyListsAndCompression) {
    struct TCase {
        // A plain function pointer is enough, since the lambdas in the table capture nothing and
        // convert to it.
        void (*Change)(TSshConnectionParameters&);
        THxErrorCode Code;
    };
    const TCase cases[] = {
        {[](TSshConnectionParameters& p) { p.KeyExchangeAlgorithms.clear(); }, seVerifyKeyExAlgFailed},
        {[](TSshConnectionParameters& p) { p.HostKeyAlgorithms.clear(); }, seVerifyHostKeyFailed},
        {[](TSshConnectionParameters& p) { p.CompressionServer.clear(); }, seVerifyCompressAlgFailed},
        // zlib's packet path is not offered.
        {[](TSshConnectionParameters& p) { p.CompressionClient = "zlib@openssh.com,none"; },
         seVerifyCompressAlgFailed},
    };
    for (const TCase& c : cases) {
        TFixture f;
        // The change goes through the connection's own parameters because the connection was
        // already built when the fixture was made.
        c.Change(f.Connection->Parameters());
        TKeyExchanger exchanger(f.Connection.get(), TBytes());
        ExpectHxError([&] { exchanger.SendKexInit(); }, c.Code);
        // The refusal has to come before anything is sent; a KEXINIT that went out first would
        // leave the peer waiting in an exchange this side has given up.
        EXPECT_TRUE(f.Connection->Sent.empty());
    }
}

TEST(HxSSHKeyExchanger, ServerKexInitRefusals) {
    {
        // Each block has a fresh fixture and exchanger, so the state left by one refused message
        // cannot cause the next refusal.
        TFixture f;
        TKeyExchanger e(f.Connection.get(), TBytes());
        e.SendKexInit();
        ExpectHxError([&] { e.ProcessKexInit(ServerKexInit(ServerLists("curve25519-sha256"), true)); },
                      seInvalidMessage, "Protocol error: message is invalid");
    }
    {
        TFixture f;
        TKeyExchanger e(f.Connection.get(), TBytes());
        e.SendKexInit();
        // "ext-info-c" is in our own offer too, so matching names alone would choose it. It is a
        // marker and not a method, so the choice itself has to be refused.
        ExpectHxError([&] { e.ProcessKexInit(ServerKexInit(ServerLists("ext-info-c"))); },
                      seInvalidKeyExchangeAlgorithm);
    }
    {
        TFixture f;
        TKeyExchanger e(f.Connection.get(), TBytes());
        e.SendKexInit();
        // The lists are acceptable and the guess flag is clear, so the one byte after the
        // message's end is the sole cause of the error.
        ExpectHxError([&] { e.ProcessKexInit(ServerKexInit(ServerLists("curve25519-sha256"), false, true)); },
                      seInternalError);
    }
    {
        TFixture f;
        TKeyExchanger e(f.Connection.get(), TBytes());
        e.SendKexInit();
        std::vector<std::string> lists = ServerLists("curve25519-sha256");
        // Slot 2 is the cipher from client to server. The other slots still match our offer, so
        // the encryption code can come from this one alone.
        lists[2] = "3des-cbc";
        ExpectHxError([&] { e.ProcessKexInit(ServerKexInit(lists)); }, seVerifyEncAlgFailed);
    }
    {
        TFixture f;
        TKeyExchanger e(f.Connection.get(), TBytes());
        // No KEXINIT of ours is needed here: the wrong type byte, 21 in place of 20, is refused
        // first.
        ExpectHxError([&] { e.ProcessKexInit(TBytes{21}); }, seUnexpectedPacketType);
    }
}

// The group-exchange group: the requested bounds, an odd prime and a generator in
// 2 .. p-2; anything else ends the exchange before x is made.
TEST(HxSSHKeyExchanger, GroupExchangeBounds) {
    TFixture f;
    const TBigInteger p2048 = DHPrime2048();
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    // Writes the server's group message: type 31, then p, then g. It is passed straight to the
    // parser, so these cases need no negotiation beforehand.
    auto group = [](const TBigInteger& p, const TBigInteger& g) {
        TSSHDataStream s;
        s.WriteByte(31);
        s.WriteBigInteger(p);
        s.WriteBigInteger(g);
        return s.ToBytes();
    };
    // 2^511 + 1 has 512 bits and is odd, so its size is what gets it refused, not its parity. The
    // numbers below are built the same way.
    const TBigInteger small = TBigInteger::CreateFromInt64(1).ShiftLeft(511).AddInt64(1);
    const TBigInteger big = TBigInteger::CreateFromInt64(1).ShiftLeft(9000).AddInt64(1);
    // One bit over the largest group asked for: refused on its size, before any power.
    const TBigInteger over = TBigInteger::CreateFromInt64(1).ShiftLeft(8192).AddInt64(1);
    // 2^8191 + 1 has exactly 8192 bits, the largest size accepted, while 2^8192 + 1 above has
    // 8193. The pair pins the limit to the bit.
    const TBigInteger largest = TBigInteger::CreateFromInt64(1).ShiftLeft(8191).AddInt64(1);
    // The prime is odd, so adding 1 makes an even number of the same accepted size.
    const TBigInteger even = p2048.Add(TBigInteger::CreateFromInt64(1));
    // Each row breaks one rule and keeps the others: three sizes, one parity, then the generators
    // 1 and p-1, which lie just outside 2 .. p-2 at either end.
    const struct {
        TBigInteger P, G;
    } refused[] = {{small, two},
                   {big, two},
                   {over, two},
                   {even, two},
                   {p2048, TBigInteger::CreateFromInt64(1)},
                   {p2048, p2048.Subtract(TBigInteger::CreateFromInt64(1))}};
    for (const auto& c : refused) {
        TKeyExchanger e(f.Connection.get(), TBytes());
        ExpectHxError([&] { e.ProcessKexDHGexGroup(group(c.P, c.G)); }, seInvalidMessage);
    }
    TKeyExchanger ok(f.Connection.get(), TBytes());
    // The generator p-2 is the top of the allowed range, and the 1024-bit prime shows that a size
    // well under 2048 is accepted.
    ok.ProcessKexDHGexGroup(group(DHPrime1024(), DHPrime1024().Subtract(two)));
    ok.ProcessKexDHGexGroup(group(largest, two));
    ok.ProcessKexDHGexGroup(group(p2048, two));
    ok.SendKexDHGexInit();
    EXPECT_EQ(ok.Status(), sWAIT_DHE_REPLY);
}

// f must lie in 1 .. p-1; p-1 passes the range test and fails later, at the host key.
TEST(HxSSHKeyExchanger, ServerExponentRange) {
    TFixture f;
    // The value of f sits between a host key and a signature that are plain junk. They do no harm
    // to the range cases, because f is checked before either of them is decoded.
    auto reply = [](const TBigInteger& value) {
        TSSHDataStream s;
        s.WriteByte(31);
        s.WriteString("not a key");
        s.WriteBigInteger(value);
        s.WriteString("sig");
        return s.ToBytes();
    };
    const TBigInteger& p = DHPrime2048();
    std::vector<TBytes> serverInit = {ServerKexInit(ServerLists("diffie-hellman-group14-sha256"))};
    // 0 and p are the nearest values outside the range at each end. Each gets a new exchanger,
    // taken through the whole order the reply needs: our KEXINIT, the server's, then our init
    // message.
    for (const TBigInteger& value : {TBigInteger::CreateFromInt64(0), TBigInteger::CreateCopy(p)}) {
        TKeyExchanger e(f.Connection.get(), TBytes());
        e.SendKexInit();
        e.ProcessKexInit(serverInit[0]);
        e.SendMethodInit();
        EXPECT_EQ(e.Status(), sWAIT_DH_REPLY);
        ExpectHxError([&] { e.ProcessKexDHReply(reply(value)); }, seServerF_OutOfRange,
                      "Server kex \"f\" is out of range");
    }
    TKeyExchanger e(f.Connection.get(), TBytes());
    e.SendKexInit();
    e.ProcessKexInit(serverInit[0]);
    e.SendMethodInit();
    // The error has to be some other one than the range error, so its code is compared by hand. A
    // reply that is accepted is reported by ADD_FAILURE, and an exception of another type would
    // escape and fail the test.
    try {
        e.ProcessKexDHReply(reply(p.Subtract(TBigInteger::CreateFromInt64(1))));
        ADD_FAILURE() << "a reply without a host key passed";
    } catch (const EHxError& error) {
        EXPECT_NE(error.ErrorCode(), seServerF_OutOfRange);
    }
}

TEST(HxSSHKeyExchanger, NewKeysMustBeOneByte) {
    TFixture f;
    TKeyExchanger e(f.Connection.get(), TBytes());
    // The first message has the right type but one byte too many, the second the right length but
    // the wrong type. Both give the same code.
    ExpectHxError([&] { e.ProcessNewKeys(TBytes{21, 0}); }, seUnexpectedPacketType);
    ExpectHxError([&] { e.ProcessNewKeys(TBytes{20}); }, seUnexpectedPacketType);
}

// An x25519 server share of the wrong length fails in the decoding.
TEST(HxSSHKeyExchanger, EcdhShareOfWrongLength) {
    TFixture f;
    TKeyExchanger e(f.Connection.get(), TBytes());
    e.SendKexInit();
    e.ProcessKexInit(ServerKexInit(ServerLists("curve25519-sha256")));
    e.SendMethodInit();
    // The same SendMethodInit call led to sWAIT_DH_REPLY for group14; the status shows that the
    // negotiated method chose the ECDH path, which the reply below depends on.
    ASSERT_EQ(e.Status(), sWAIT_ECDH_REPLY);
    TSSHDataStream s;
    s.WriteByte(31);
    s.WriteString("key");
    // An x25519 share has 32 bytes; this one has 31 and is otherwise well framed, so the string
    // itself reads correctly and the length check has to catch it.
    s.WriteAsString(TBytes(31, 9));
    s.WriteString("sig");
    ExpectHxError([&] { e.ProcessKexECDHReply(s.ToBytes()); }, seWrongECPointFormat);
}

// NIST shares: the point at infinity decodes but is refused by the multiplication; a
// wrong length, a missing 04 and a point off the curve fail in the decoding.
TEST(HxSSHKeyExchanger, NistShareRefusals) {
    // An uncompressed P-256 point is 1 + 32 + 32 = 65 bytes. With 04 in front, length and prefix
    // are right, and x and y, both made of 01 bytes, fail the curve equation.
    TBytes offCurve(65, 1);
    offCurve[0] = 4;
    // Right length again, but 02 marks a compressed point, which would have 33 bytes.
    TBytes noPrefix(65, 1);
    noPrefix[0] = 2;
    // The single zero byte encodes the point at infinity, hence its different code. The 64 bytes
    // of 04 start with a valid prefix, so the length alone is wrong there.
    const struct {
        TBytes Share;
        THxErrorCode Code;
    } cases[] = {{TBytes{0}, seInvalidInputArgs},
                 {TBytes(64, 4), seWrongECPointFormat},
                 {noPrefix, seWrongECPointFormat},
                 {offCurve, seWrongECPointFormat}};
    for (const auto& c : cases) {
        TFixture f;
        TKeyExchanger e(f.Connection.get(), TBytes());
        e.SendKexInit();
        std::vector<std::string> lists = ServerLists("ecdh-sha2-nistp256");
        e.ProcessKexInit(ServerKexInit(lists));
        e.SendMethodInit();
        TSSHDataStream s;
        s.WriteByte(31);
        s.WriteString("key");
        s.WriteAsString(c.Share);
        s.WriteString("sig");
        ExpectHxError([&] { e.ProcessKexECDHReply(s.ToBytes()); }, c.Code);
    }
}
