// The extension list (order, padding, filters, reading by code, duplicates, length
// faults) and the name, size and negotiation kinds.

#include <gtest/gtest.h>

#include "ExtensionTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// Builds extension lists with AddNew and AddUnknown or decodes them from hex, then compares exact
// bytes, item order and error codes. The list owns what is added to it; the raw pointers the tests
// keep are borrowed. The end passed to an encode is the sender's and the end passed to a decode is
// the reader's, so ceServer on a decode means a client's bytes. Writing is not read-only: it can
// reorder the list and add or drop its padding item, which is why Kinds and Count are looked at
// after a write.
std::vector<TTLSExtensionType> Kinds(const TTLSHelloExtensions& list) {
    std::vector<TTLSExtensionType> kinds;
    for (int i = 0; i < list.Count(); ++i)
        kinds.push_back(list.Items(i)->GetExtensionType());
    return kinds;
}

// The unique_ptr frees the object if Add throws and lets go only after Add has returned, since
// from then on the list deletes it. The pointer handed back is good only while the item stays in
// the list.
template <class T> T* AddNew(TTLSHelloExtensions& list) {
    auto e = std::make_unique<T>();
    T* raw = e.get();
    EXPECT_GE(list.Add(raw), 0);
    e.release();
    return raw;
}

// TypeCode has to be set before Add, because unknown extensions are told apart by that code when
// the list looks for duplicates.
TTLSUnknownExtension* AddUnknown(TTLSHelloExtensions& list, uint16_t code, size_t size) {
    auto e = std::make_unique<TTLSUnknownExtension>();
    e->TypeCode = code;
    e->Data = TBytes(size, 0x5A);
    EXPECT_GE(list.Add(e.get()), 0);
    return e.release();
}

} // namespace

TEST(HxTLSExtensions, EmptyListWritesNoBlockAndNoPadding) {
    TTLSHelloExtensions list;
    EXPECT_EQ(EncodeMessage(list, ceClient, spTls12), B({1, 0, 0, 0}));
    EXPECT_EQ(list.Count(), 0);
    // A list holding a padding extension alone (as read from a peer's block) writes what
    // an empty one writes: its block read back is empty, and so must its second write be.
    TTLSHelloExtensions padded;
    AddNew<TTLSClientHelloPaddingExtension>(padded)->PaddingLength = 3;
    EXPECT_EQ(EncodeMessage(padded, ceServer, spTls12), B({1, 0, 0, 0}));
    EXPECT_EQ(padded.Count(), 0);
}

TEST(HxTLSExtensions, GreaseGoesFirstAndShortHelloIsPaddedTo512) {
    TTLSHelloExtensions list;
    AddNew<TTLSServerNameExtension>(list)->ServerNames = {"db"};
    AddNew<TTLSSupportedGroupsExtension>(list)->Add(kex_x25519);
    auto* grease = AddNew<TTLSGreaseExtension>(list);
    // The 38 bytes stand between the four-byte header and the block, so the block length is at 42
    // and the first extension code at 44. Unpadded the message has 4 + 38 + 2 + 11 + 8 + 4 = 67
    // bytes, so padding needs its 4 header bytes and 441 more to reach 512.
    const TBytes message = EncodeMessage(list, ceClient, spTls12, htClientHello, 38);
    EXPECT_EQ(message.size(), 512u);
    // GREASE trades places with the first item instead of pushing the others along, so the server
    // name ends up in third place. Padding is then appended.
    EXPECT_EQ(Kinds(list), (std::vector<TTLSExtensionType>{etGrease, etSupportedGroups, etServerName,
                                                           etClientHelloPadding}));
    // The first extension of the block is the GREASE one with an empty body.
    EXPECT_EQ(message[4 + 38 + 2] << 8 | message[4 + 38 + 3], grease->GreaseCode);
    EXPECT_EQ(message[4 + 38 + 4], 0);
    EXPECT_EQ(message[4 + 38 + 5], 0);
    // Writing again works the padding out afresh: one padding object, same bytes.
    EXPECT_EQ(EncodeMessage(list, ceClient, spTls12, htClientHello, 38), message);
    EXPECT_EQ(list.Count(), 4);
}

TEST(HxTLSExtensions, PaddingAt507And508Bytes) {
    // Header 4 + block length 2 + unknown extension 4 + n: n = 497 gives 507 bytes.
    for (size_t n : {497u, 498u}) {
        TTLSHelloExtensions list;
        AddUnknown(list, 9999, n);
        const TBytes message = EncodeMessage(list, ceClient, spTls12);
        // 507 bytes and a 4-byte padding header leave room for one byte to make 512. At 508 the
        // header alone would reach 512, and the message goes out as it is.
        if (n == 497) {
            EXPECT_EQ(message.size(), 512u);
            auto* padding = list.Find<TTLSClientHelloPaddingExtension>();
            ASSERT_NE(padding, nullptr);
            EXPECT_EQ(padding->PaddingLength, 1);
        } else {
            EXPECT_EQ(message.size(), 508u);
            EXPECT_EQ(list.Find<TTLSClientHelloPaddingExtension>(), nullptr);
        }
    }
    // A server's block is never padded.
    TTLSHelloExtensions list;
    AddUnknown(list, 9999, 3);
    EXPECT_EQ(EncodeMessage(list, ceServer, spTls12, htServerHello).size(), 4u + 2 + 4 + 3);
}

TEST(HxTLSExtensions, PreSharedKeyGoesLastAndStopsPadding) {
    TTLSHelloExtensions list;
    // Added first, so the write has to move it. TLS 1.3 wants this extension last because its
    // binders are computed over the hello that comes before them, and padding placed after it
    // would break that rule.
    auto* psk = AddNew<TTLSPreSharedKeyExtension>(list);
    AddUnknown(list, 0x0099, 1);
    AddNew<TTLSExtendedMasterSecretExtension>(list);
    THxNewSessionTicket ticket;
    ticket.Ticket = B({1, 2, 3});
    ticket.Lifetime = 600;
    ticket.ReceivedTime = 1000;
    // Equal to ReceivedTime, so the ticket has age 0, well within its 600 seconds. An expired
    // ticket would make the write throw.
    psk->CurrentTime = 1000;
    psk->AddTicket(ticket);
    const TBytes message = EncodeMessage(list, ceClient, spTls12);
    EXPECT_EQ(Kinds(list),
              (std::vector<TTLSExtensionType>{etExtendedMasterSecret, etUnknown, etPreSharedKey}));
    EXPECT_LT(message.size(), 512u);
    EXPECT_EQ(list.Find<TTLSClientHelloPaddingExtension>(), nullptr);
    // The binder room is the message's last 32 bytes.
    EXPECT_EQ(message[message.size() - 33], 32);
}

TEST(HxTLSExtensions, GreaseThirdOfFourSwapsWithFirst) {
    TTLSHelloExtensions list;
    AddNew<TTLSServerNameExtension>(list);
    AddNew<TTLSExtendedMasterSecretExtension>(list);
    AddNew<TTLSGreaseExtension>(list);
    AddNew<TTLSCookieExtension>(list);
    // A server's TLS 1.2 block gets the same swap as a client's. The server name moves to index 2,
    // where GREASE was, and indexes 1 and 3 stay put.
    EncodeBlock(list, ceServer, spTls12, htServerHello);
    EXPECT_EQ(Kinds(list),
              (std::vector<TTLSExtensionType>{etGrease, etExtendedMasterSecret, etServerName, etCookie}));
}

TEST(HxTLSExtensions, Tls13ServerHelloAndEncryptedExtensionsSplitTheKinds) {
    TTLSHelloExtensions list;
    AddNew<TTLSSupportedVersionsExtension>(list);
    AddNew<TTLSCookieExtension>(list)->Cookie = B({7});
    AddNew<TTLSServerNameExtension>(list);
    // The ServerHello takes the version (4 + 2 bytes) and the cookie (4 + 3 bytes), which gives
    // the block length 13. The server name is passed over but not removed.
    EXPECT_EQ(EncodeBlock(list, ceServer, spTls13, htServerHello),
              B({0, 13, 0, 0x2B, 0, 2, 3, 4, 0, 0x2C, 0, 3, 0, 1, 7}));
    // The same list now yields the one item the ServerHello left out. A server writes the name
    // with an empty body, hence 4 bytes.
    EXPECT_EQ(EncodeBlock(list, ceServer, spTls13, htEncryptedExtensions), B({0, 4, 0, 0, 0, 0}));
    // Everything filtered out still writes the block length 0.
    TTLSHelloExtensions only;
    AddNew<TTLSServerNameExtension>(only);
    EXPECT_EQ(EncodeBlock(only, ceServer, spTls13, htServerHello), B({0, 0}));
}

TEST(HxTLSExtensions, AddRefusesDuplicates) {
    TTLSHelloExtensions list;
    AddNew<TTLSServerNameExtension>(list);
    TTLSServerNameExtension second;
    try {
        list.Add(&second);
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seExtensionClassDuplicated);
        EXPECT_EQ(e.Message(), "Extension class is duplicated: TTLSServerNameExtension");
    }
    AddNew<TTLSGreaseExtension>(list);
    TTLSGreaseExtension grease;
    // A second GREASE is not an error: Add returns -1, the list keeps the one it has, and the
    // refused object stays with the caller.
    EXPECT_EQ(list.Add(&grease), -1);
    EXPECT_EQ(list.Count(), 2);
    // Kinds compare by kind: the certificate list and the plain one coexist.
    AddNew<TTLSSignatureAlgorithmsCertExtension>(list);
    AddNew<TTLSSignatureAlgorithmsExtension>(list);
    // Unknown extensions share one class, so the code decides: 0x0099 twice is refused, 0x0098
    // beside 0x0099 is taken.
    AddUnknown(list, 0x0099, 0);
    TTLSUnknownExtension unknown;
    unknown.TypeCode = 0x0099;
    ExpectHxError([&] { list.Add(&unknown); }, seExtensionClassDuplicated);
    unknown.TypeCode = 0x0098;
    EXPECT_GE(list.Add(&unknown), 0);
    // Add took this stack object over, so it must be taken out again before the list is destroyed
    // and tries to delete it.
    list.Extract(&unknown);
}

TEST(HxTLSExtensions, ReadByCode) {
    // GREASE, a second GREASE (dropped), the server-name acknowledgement, channel id,
    // and the unknown code 9999.
    TTLSHelloExtensions list;
    // Block length 0x17 is 23: GREASE 4, second GREASE 5 with its one-byte body, server name 4,
    // channel id 4, unknown 6. The dropped extension's body must still be stepped over, or the
    // later ones would be read out of place.
    DecodeBlock(list, FromHex("00171a1a00002a2a0001000000000075500000270f0002abcd"), ceClient);
    ASSERT_EQ(Kinds(list),
              (std::vector<TTLSExtensionType>{etGrease, etServerName, etTLSChannelId, etUnknown}));
    EXPECT_TRUE(list.Find<TTLSServerNameExtension>()->ServerNames.empty());
    auto* unknown = list.Find<TTLSUnknownExtension>();
    EXPECT_EQ(unknown->GetTypeCode(), 9999);
    EXPECT_EQ(unknown->Data, B({0xAB, 0xCD}));
    // Written back: the unknown extension as it came.
    TTLSHelloExtensions back;
    back.Add(new TTLSUnknownExtension);
    back.Items(0)->Assign(unknown);
    EXPECT_EQ(EncodeBlock(back, ceServer, spTls12, htServerHello), FromHex("0006270f0002abcd"));
}

TEST(HxTLSExtensions, ReadRefusesRepeatedKinds) {
    TTLSHelloExtensions list;
    ExpectHxError(
        [&] {
            DecodeBlock(list,
                        FromHex("000800170000"
                                "00170000"),
                        ceServer);
        },
        seExtensionClassDuplicated);
    // The first one stays: a failed decode does not roll back what it had read.
    EXPECT_EQ(list.Count(), 1);
    list.Clear();
    ExpectHxError(
        [&] {
            DecodeBlock(list,
                        FromHex("000900990001aa"
                                "00990000"),
                        ceServer);
        },
        seExtensionClassDuplicated);
}

// The largest block a hello carries, 16,000 unknown empty extensions: each is read once
// and a repeat is found wherever it stands, after the others or against the list's own.
TEST(HxTLSExtensions, ManyExtensionsAndTheirRepeats) {
    // Codes from 3000 up that no one assigned, GREASE values passed over (a second
    // GREASE extension is dropped, not refused).
    std::vector<int> codes;
    // A GREASE value has two equal bytes that end in A, such as 0x3A3A. Four of them lie in this
    // range, so the 16,000 codes run from 0x3000 to 0x6E83 and stay below the channel id code
    // 0x7550.
    for (int code = 0x3000; codes.size() < 16000; ++code)
        if ((code >> 8) != (code & 0xFF) || (code & 0x0F) != 0x0A)
            codes.push_back(code);
    // Builds a block of count empty extensions, then one more with the code repeat unless that is
    // negative. The loop runs one step past count for this, and a repeat of -1 ends it there.
    const auto block = [&](int count, int repeat) {
        TBytes body;
        for (int i = 0; i <= count; ++i) {
            const int code = i < count ? codes[static_cast<size_t>(i)] : repeat;
            if (code < 0)
                break;
            body.insert(body.end(), {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0});
        }
        // The length has two bytes: 16,000 extensions of 4 bytes are 64,000, under the limit of
        // 65,535.
        TBytes out{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    TTLSHelloExtensions list;
    DecodeBlock(list, block(16000, -1), ceServer);
    ASSERT_EQ(list.Count(), 16000);
    EXPECT_EQ(list.Items(15999)->GetTypeCode(), codes[15999]);
    TTLSHelloExtensions copy;
    copy.Assign(list);
    ASSERT_EQ(copy.Count(), 16000);
    EXPECT_EQ(copy.Items(7)->GetTypeCode(), codes[7]);
    TTLSHelloExtensions repeated;
    ExpectHxError([&] { DecodeBlock(repeated, block(15000, codes[14999]), ceServer); },
                  seExtensionClassDuplicated);
    EXPECT_EQ(repeated.Count(), 15000);
    // A second block read into a list that holds the kinds already.
    ExpectHxError([&] { DecodeBlock(list, block(1, -1), ceServer); }, seExtensionClassDuplicated);
    TTLSHelloExtensions known;
    AddNew<TTLSExtendedMasterSecretExtension>(known);
    ExpectHxError([&] { DecodeBlock(known, FromHex("000400170000"), ceServer); }, seExtensionClassDuplicated);
}

TEST(HxTLSExtensions, LengthsThatDoNotAddUp) {
    // Each row is read as a client's block. In the first, the block claims 16 bytes and 6 follow.
    // In the second, the extension claims 3 bytes while the block of 6 leaves room for 2; the
    // extra ff keeps the message itself long enough, so only the check against the block can catch
    // it.
    const struct {
        const char* Case;
        const char* Block;
    } cases[] = {
        {"block longer than the message", "0010001c00024001"},
        {"extension longer than its block", "0006001c00034001ff"},
        {"extension header cut", "0003001c00"},
        {"trailing byte in an extension", "0007001c0003400100"},
        {"server-name list shorter than its data", "000c0000000800050000026462ff"},
        {"server-name list longer than its data", "000b0000000700070000026462"},
        {"odd group list", "0009000a000500030017ff"},
        {"odd signature list", "0009000d000500030403ff"},
        {"ALPN name past its list", "000a00100006000405683232"},
        {"point-format count past its data", "0007000b0003030001"},
        {"PSK-mode count short", "0007002d0003010001"},
        {"version list odd", "0008002b000403030403"},
        {"renegotiation length past its data", "0007ff01000303aabb"},
        {"more binders than identities", "00130029000f000700010a00000000000401010102"},
        {"identity past its list", "00110029000d000600030a0b0c000000000000"},
        // Vectors of at least one element, and a body where none belongs.
        {"point formats without a body", "0004000b0000"},
        {"point-format list empty", "0005000b000100"},
        {"extended master secret with a body", "00050017000100"},
        {"key share without its list", "000400330000"},
        {"key share entry without its value", "0008003300040002001d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        // A new list per row, since items read before a fault stay and could turn a later row into
        // a duplicate error.
        TTLSHelloExtensions list;
        ExpectHxError([&] { DecodeBlock(list, FromHex(c.Block), ceServer); }, seInvalidMessage);
    }
    // An entry whose value is empty adds up: it is an invalid share of its group, as a
    // bad point or value is, not a malformed block.
    TTLSHelloExtensions list;
    ExpectHxError([&] { DecodeBlock(list, FromHex("000a003300060004001d0000"), ceServer); },
                  seWrongECPointFormat);
    ExpectHxError(
        [&] {
            DecodeBlock(list,
                        FromHex("000a0033000600040100"
                                "0000"),
                        ceServer);
        },
        seWrongExtensionData);
}

TEST(HxTLSExtensions, FindAddRemoveAndDeepCopy) {
    TTLSHelloExtensions list;
    auto* cert = AddNew<TTLSSignatureAlgorithmsCertExtension>(list);
    // Find also accepts a derived class: the certificate list is found as a plain signature list.
    // Duplicate checks go by the exact kind, so the two do not agree on this pair.
    EXPECT_EQ(list.Find<TTLSSignatureAlgorithmsExtension>(), cert);
    auto* names = list.FindOrAdd<TTLSServerNameExtension>();
    EXPECT_EQ(list.FindOrAdd<TTLSServerNameExtension>(), names);
    names->ServerNames = {"a.test"};
    AddUnknown(list, 0x0099, 2);
    TTLSHelloExtensions copy;
    copy.Assign(list);
    ASSERT_EQ(copy.Count(), 3);
    // Each item is copied as its own class. A copy made as the base class would be written under
    // the wrong code.
    EXPECT_STREQ(copy.Items(0)->ClassName(), "TTLSSignatureAlgorithmsCertExtension");
    copy.Find<TTLSServerNameExtension>()->ServerNames[0] = "b.test";
    EXPECT_EQ(names->ServerNames[0], "a.test");
    EXPECT_EQ(copy.Find<TTLSUnknownExtension>()->GetTypeCode(), 0x0099);
    EXPECT_EQ(copy.Find<TTLSUnknownExtension>()->Data, TBytes(2, 0x5A));
    // SetItems replaces the item at index 0, so cert must not be used from here on.
    list.SetItems(0, new TTLSCookieExtension);
    EXPECT_EQ(list.Find<TTLSSignatureAlgorithmsExtension>(), nullptr);
    list.Remove<TTLSServerNameExtension>();
    list.Remove<TTLSServerNameExtension>();
    EXPECT_EQ(list.Find<TTLSServerNameExtension>(), nullptr);
    EXPECT_EQ(TTLSHelloExtensions::GetExtensionClass(0x0000), ExtensionClassOf<TTLSServerNameExtension>());
    EXPECT_EQ(TTLSHelloExtensions::GetExtensionClass(0xFAFA), ExtensionClassOf<TTLSGreaseExtension>());
    EXPECT_EQ(TTLSHelloExtensions::GetExtensionClass(0x0099), ExtensionClassOf<TTLSUnknownExtension>());
}

TEST(HxTLSExtensions, GreaseBodiesAndValues) {
    TTLSHelloExtensions list;
    // Any length and content, at both ends (RFC 8701 lets a sender vary both).
    for (size_t length : {0, 1, 2, 16, 300})
        for (THxSSLConnectionEnd end : {ceServer, ceClient}) {
            SCOPED_TRACE(length);
            EXPECT_NE(DecodeOne<TTLSGreaseExtension>(list, TBytes(length, 0x5A), end), nullptr);
        }
    // The constructor sets the code, so 64 objects are tried. The mask checks that both low
    // nibbles are A, the second test that the bytes are equal: 0x3A4A would pass the first and
    // fail the second.
    for (int i = 0; i < 64; ++i) {
        TTLSGreaseExtension g;
        EXPECT_EQ(g.GreaseCode & 0x0F0F, 0x0A0A);
        EXPECT_EQ(g.GreaseCode >> 8, g.GreaseCode & 0xFF);
    }
}

TEST(HxTLSExtensions, ServerName) {
    TTLSServerNameExtension e;
    // With no name set the client writes one empty name: list length 3, type 0, name length 0. The
    // write also stores that empty name in ServerNames, so the object has changed afterwards.
    EXPECT_EQ(EncodeBody(e, ceClient), B({0, 3, 0, 0, 0}));
    EXPECT_EQ(e.ServerNames, std::vector<std::string>{""});
    e.ServerNames = {"dbserver"};
    EXPECT_EQ(EncodeBody(e, ceClient), FromHex("000b00000864627365727665"
                                               "72"));
    EXPECT_EQ(EncodeBody(e, ceServer), TBytes());
    TTLSHelloExtensions list;
    EXPECT_TRUE(DecodeOne<TTLSServerNameExtension>(list, TBytes(), ceClient)->ServerNames.empty());
    EXPECT_EQ(DecodeOne<TTLSServerNameExtension>(list,
                                                 FromHex("000b00000864627365727665"
                                                         "72"),
                                                 ceServer)
                  ->ServerNames,
              std::vector<std::string>{"dbserver"});
    // A name type other than host_name is skipped: the list is open to new types.
    EXPECT_EQ(
        DecodeOne<TTLSServerNameExtension>(list, FromHex("000a01000264620000026462"), ceServer)->ServerNames,
        std::vector<std::string>{"db"});
    // A client's body names at least one name of at least one byte.
    for (const char* malformed : {"", "0000", "0003000000", "00050000036462", "00040000016400"}) {
        // In turn: no list, an empty list, an empty name, a name that claims 3 bytes with 2
        // present, and a stray byte after a complete name.
        SCOPED_TRACE(malformed);
        ExpectHxError([&] { DecodeOne<TTLSServerNameExtension>(list, FromHex(malformed), ceServer); },
                      seInvalidMessage);
    }
    e.ServerNames = {std::string(65536, 'a')};
    ExpectHxError([&] { EncodeBody(e, ceClient); }, seInvalidInputArgs);
}

TEST(HxTLSExtensions, FragmentAndRecordSizes) {
    TTLSMaxFragmentLengthExtension m;
    m.MaxFragmentLength = mfl_2_11;
    EXPECT_EQ(EncodeBody(m, ceClient), B({3}));
    EXPECT_EQ(m.GetMaxFragmentLength(), 2048);
    TTLSHelloExtensions list;
    EXPECT_EQ(DecodeOne<TTLSMaxFragmentLengthExtension>(list, B({4}), ceClient)->GetMaxFragmentLength(),
              4096);
    for (int bad : {0, 5})
        ExpectHxError([&] { DecodeOne<TTLSMaxFragmentLengthExtension>(list, B({bad}), ceClient); },
                      seWrongExtensionData);
    // The enum is not the wire code. Wire value 4 was read above as 4096, but enum value 4 is out
    // of range and cannot be written.
    m.MaxFragmentLength = static_cast<THxMaxFragmentLengthType>(4);
    ExpectHxError([&] { EncodeBody(m, ceClient); }, seInvalidInputArgs);

    TTLSRecordSizeLimitExtension r;
    EXPECT_EQ(EncodeBody(r, ceClient), B({0x40, 0x00}));
    for (uint16_t ok : {64, 16385}) {
        r.SetRecordSizeLimit(ok);
        EXPECT_EQ(r.RecordSizeLimit, ok);
    }
    for (uint16_t bad : {63, 16386}) {
        ExpectHxError([&] { r.SetRecordSizeLimit(bad); }, seWrongExtensionData);
        // A refused value leaves the old one in place, here the 16385 set last in the loop above.
        EXPECT_EQ(r.RecordSizeLimit, 16385);
    }
    EXPECT_EQ(DecodeOne<TTLSRecordSizeLimitExtension>(list, B({0x40, 0x01}), ceClient)->RecordSizeLimit,
              16385);
    ExpectHxError(
        [&] {
            DecodeOne<TTLSRecordSizeLimitExtension>(list, B({0, 63}), ceClient);
        },
        seWrongExtensionData);
    // A body cut short is a malformed message; a complete body with a bad number gets
    // seWrongExtensionData.
    ExpectHxError([&] { DecodeOne<TTLSRecordSizeLimitExtension>(list, B({0x40}), ceClient); },
                  seInvalidMessage);
}

TEST(HxTLSExtensions, ProtocolNamesStatusTimestampsChannelId) {
    TTLSApplicationLayerProtocolNegotiationExtension a;
    a.ProtocolNames = {"h2", "h2c"};
    // Each name has a one-byte length, so the list is (1 + 2) + (1 + 3) = 7 bytes.
    EXPECT_EQ(EncodeBody(a, ceClient), FromHex("0007026832036832"
                                               "63"));
    a.ProtocolNames = {"ab", "abcdefgh"};
    EXPECT_EQ(EncodeBody(a, ceServer), FromHex("000c02616208616263646566676"
                                               "8"));
    TTLSHelloExtensions list;
    EXPECT_EQ(DecodeOne<TTLSApplicationLayerProtocolNegotiationExtension>(list,
                                                                          FromHex("0007026832036832"
                                                                                  "63"),
                                                                          ceClient)
                  ->ProtocolNames,
              (std::vector<std::string>{"h2", "h2c"}));
    a.ProtocolNames = {std::string(256, 'x')};
    ExpectHxError([&] { EncodeBody(a, ceClient); }, seInvalidInputArgs);

    TTLSCertificateStatusRequestExtension s;
    // Status type 1 (OCSP), then two empty vectors with two-byte lengths, responder ids and
    // request extensions.
    EXPECT_EQ(EncodeBody(s, ceClient), B({1, 0, 0, 0, 0}));
    EXPECT_EQ(EncodeBody(s, ceServer), B({1, 0, 0, 0, 0}));
    EXPECT_NE(DecodeOne<TTLSCertificateStatusRequestExtension>(list, B({1, 0, 0, 0, 0}), ceServer), nullptr);
    // A server's acknowledgement is empty.
    EXPECT_NE(DecodeOne<TTLSCertificateStatusRequestExtension>(list, TBytes(), ceClient), nullptr);
    ExpectHxError(
        [&] {
            DecodeOne<TTLSCertificateStatusRequestExtension>(list, B({1, 0, 0, 0}), ceServer);
        },
        seInvalidMessage);

    TTLSSignedCertificateTimestampExtension t;
    EXPECT_EQ(EncodeBody(t, ceClient), TBytes());
    EXPECT_NE(DecodeOne<TTLSSignedCertificateTimestampExtension>(list, B({0, 2, 9, 9}), ceClient), nullptr);
    TTLSChannelIdExtension c;
    EXPECT_EQ(EncodeBody(c, ceClient), TBytes());
}
