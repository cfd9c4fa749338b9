// The session multiplexer against a scripted peer: what goes on the wire for each
// step, the window in both directions, the checks of every received header, and the
// bound on every wait.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TestUtil.h"
#include "tds/TdsSMPProtocol.h"
#include "transport/QvVio.h"

namespace tessaly {
namespace {

using testutil::FromHex;
using testutil::ToHex;

std::string Hex(std::string_view spaced) {
    std::string out;
    for (const char c : spaced)
        if (c != ' ')
            out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The peer's side of the wire: what we sent, and the bytes it has for us. An empty
// inbox answers a receive that timed out before its first byte.
struct TPeer {
    TBytes Out;
    std::deque<uint8_t> In;
    int Receives = 0;
    std::function<void()> OnEmpty;

    TSMOnSendData Send() {
        return [this](const uint8_t* data, int32_t offset, int32_t count) {
            Out.insert(Out.end(), data + offset, data + offset + count);
            return count;
        };
    }
    TSMOnReceiveData Receive() {
        return [this](uint8_t* data, int32_t offset, int32_t count) {
            ++Receives;
            if (In.empty() && OnEmpty)
                OnEmpty();
            int32_t n = 0;
            while (n < count && !In.empty()) {
                data[offset + n++] = In.front();
                In.pop_front();
            }
            return n;
        };
    }
    void Packet(uint8_t flags, uint16_t sid, uint32_t seq, uint32_t wndw, const TBytes& payload = {},
                uint32_t extraLength = 0) {
        TSMPPacketHeader h;
        h.Flags = flags;
        h.SID = sid;
        h.Length = uint32_t(TSMPPacketHeader::Size + payload.size() + extraLength);
        h.SeqNum = seq;
        h.Wndw = wndw;
        uint8_t raw[TSMPPacketHeader::Size];
        h.WriteTo(raw);
        In.insert(In.end(), raw, raw + sizeof raw);
        In.insert(In.end(), payload.begin(), payload.end());
        In.insert(In.end(), extraLength, 0);
    }
    // The packets sent since the last call, as hex, one per entry.
    std::vector<std::string> Sent() {
        std::vector<std::string> packets;
        size_t at = 0;
        while (at + TSMPPacketHeader::Size <= Out.size()) {
            const TSMPPacketHeader h = TSMPPacketHeader::ReadFrom(Out.data() + at);
            packets.push_back(ToHex(Out.data() + at, h.Length));
            at += h.Length;
        }
        Out.clear();
        return packets;
    }
};

constexpr uint8_t Ack = TSMPPacketHeader::FlagAck;
constexpr uint8_t Fin = TSMPPacketHeader::FlagFin;
constexpr uint8_t Data = TSMPPacketHeader::FlagData;
constexpr uint8_t Syn = TSMPPacketHeader::FlagSyn;

std::string ToHex(const TBytes& bytes) {
    return testutil::ToHex(bytes.data(), bytes.size());
}

std::string HeaderHex(uint8_t flags, uint16_t sid, uint32_t length, uint32_t seq, uint32_t wndw) {
    TSMPPacketHeader h;
    h.Flags = flags;
    h.SID = sid;
    h.Length = length;
    h.SeqNum = seq;
    h.Wndw = wndw;
    uint8_t raw[TSMPPacketHeader::Size];
    h.WriteTo(raw);
    return ToHex(raw, sizeof raw);
}

// A header with any LENGTH, and a few payload bytes after it.
void RawHeader(TPeer& p, uint8_t flags, uint32_t length) {
    const TBytes header = FromHex(HeaderHex(flags, 0, length, 1, 4) + "5300000000000000");
    p.In.insert(p.In.end(), header.begin(), header.end());
}

struct SMPFixture : ::testing::Test {
    TPeer Peer;
    TSMPProtocol Mux{Peer.Send(), Peer.Receive()};
};

TEST(TSMPProtocolCreate, RefusesMissingCallbacks) {
    TPeer peer;
    EXPECT_THROW(
        {
            try {
                TSMPProtocol mux(peer.Send(), nullptr);
            } catch (const ESMPError& e) {
                EXPECT_STREQ(e.what(), "Invalid data callback methods");
                throw;
            }
        },
        ESMPError);
}

TEST_F(SMPFixture, FirstSessionSendsSynThenEachTdsPacketAsOneDataPacket) {
    EXPECT_EQ(Mux.OpenSession(), 0);
    EXPECT_EQ(Peer.Sent(), std::vector<std::string>{Hex("53 01 00 00 10 00 00 00 00 00 00 00 04 00 00 00")});
    const TBytes first = FromHex("0101000C00000100AABBCCDD");
    const TBytes second = FromHex("01010009000002007E");
    Mux.Write(0, first.data(), 0, int32_t(first.size()));
    Mux.Write(0, second.data(), 0, int32_t(second.size()));
    EXPECT_EQ(Peer.Sent(), (std::vector<std::string>{HeaderHex(Data, 0, 28, 1, 4) + ToHex(first),
                                                     HeaderHex(Data, 0, 25, 2, 4) + ToHex(second)}));
    EXPECT_EQ(Peer.Receives, 0) << "nothing is awaited while the window is open";
}

TEST_F(SMPFixture, FifthDataPacketWaitsForThePeersWindowFive) {
    Mux.OpenSession();
    const TBytes packet = FromHex("0101000900000100FF");
    for (int i = 0; i < 4; ++i)
        Mux.Write(0, packet.data(), 0, int32_t(packet.size()));
    Peer.Sent();
    // Nothing arrives: the wait ends with a time-out, and nothing was sent.
    EXPECT_THROW(Mux.Write(0, packet.data(), 0, int32_t(packet.size())), ESMPTimeout);
    EXPECT_TRUE(Peer.Sent().empty());
    // An ACK that keeps the window at 4 is not enough; the one announcing 5 is.
    Peer.Packet(Ack, 0, 0, 4);
    Peer.Packet(Ack, 0, 0, 5);
    Mux.Write(0, packet.data(), 0, int32_t(packet.size()));
    EXPECT_EQ(Peer.Sent(), std::vector<std::string>{HeaderHex(Data, 0, 25, 5, 4) + ToHex(packet)});
    EXPECT_TRUE(Peer.In.empty());
}

TEST_F(SMPFixture, PacketReadInTwoPartsGrowsTheWindowPerReadAndAcksAtSix) {
    Mux.OpenSession();
    Peer.Sent();
    TBytes tds(4096);
    for (size_t i = 0; i < tds.size(); ++i)
        tds[i] = uint8_t(i * 7);
    Peer.Packet(Data, 0, 1, 4, tds);
    TBytes got(4096);
    EXPECT_EQ(Mux.Read(0, got.data(), 0, 8), 8);
    TSMPSession* session = Mux.FindSession(0);
    EXPECT_EQ(session->QueuedBytes(), 4088) << "the rest of the payload waits in the queue";
    EXPECT_EQ(session->HighWaterForRecv(), 5u);
    EXPECT_TRUE(Peer.Sent().empty()) << "one step of growth is announced with the next packet";
    EXPECT_EQ(Mux.Read(0, got.data(), 8, 4088), 4088);
    EXPECT_EQ(got, tds);
    EXPECT_EQ(Peer.Sent(), std::vector<std::string>{HeaderHex(Ack, 0, 16, 0, 6)});
    EXPECT_EQ(session->LastHighWaterForRecv(), 6u);
}

TEST_F(SMPFixture, DataPacketsAnnounceTheWindowSoNoAckIsOwed) {
    Mux.OpenSession();
    Peer.Packet(Data, 0, 1, 4, FromHex("01"));
    Peer.Packet(Data, 0, 2, 4, FromHex("02"));
    uint8_t b = 0;
    Mux.Read(0, &b, 0, 1);
    Peer.Sent();
    const TBytes request = FromHex("AA");
    Mux.Write(0, request.data(), 0, 1); // carries window 5
    Mux.Read(0, &b, 0, 1);              // 6: one step past what the DATA announced
    EXPECT_EQ(Peer.Sent(), std::vector<std::string>{HeaderHex(Data, 0, 17, 1, 5) + "aa"});
}

struct TFaultCase {
    const char* Name;
    std::function<void(TPeer&)> Script;
    const char* Message;
};

TEST_F(SMPFixture, EveryHeaderCheckHasItsError) {
    const TFaultCase cases[] = {
        {"repeated SEQNUM",
         [](TPeer& p) {
             p.Packet(Data, 0, 1, 4, FromHex("01"));
             p.Packet(Data, 0, 1, 4, FromHex("02"));
         },
         "Sequence number is not valid"},
        {"SEQNUM beyond our window", [](TPeer& p) { p.Packet(Data, 0, 5, 4, FromHex("01")); },
         "Sequence number is not valid"},
        {"ACK of LENGTH 20", [](TPeer& p) { p.Packet(Ack, 0, 0, 4, {}, 4); }, "Length is not valid"},
        {"FIN with a SEQNUM never sent", [](TPeer& p) { p.Packet(Fin, 0, 3, 4); },
         "Sequence number is not valid"},
        {"window shrinks",
         [](TPeer& p) {
             p.Packet(Ack, 0, 0, 6);
             p.Packet(Ack, 0, 0, 5);
         },
         "HighWaterForSend is not valid"},
        {"unknown session", [](TPeer& p) { p.Packet(Ack, 7, 0, 4); }, "Session ID is not found"},
        {"SYN from the peer", [](TPeer& p) { p.Packet(Syn, 0, 0, 4); }, "Flag is not valid"},
        {"two flags", [](TPeer& p) { p.Packet(Ack | Fin, 0, 0, 4); }, "Flag is not valid"},
        {"SMID other than 0x53", [](TPeer& p) { p.In.assign(16, 0); }, "SMID is not valid"},
        // Lengths no TDS packet has are refused before anything is allocated or read for
        // them (4 GiB was asked for; from 2^31 on the payload was parsed as headers).
        {"DATA of 4 GiB", [](TPeer& p) { RawHeader(p, Data, 0xFFFFFFFF); }, "Length is not valid"},
        {"DATA of 2^31 + 16", [](TPeer& p) { RawHeader(p, Data, 0x80000010); }, "Length is not valid"},
        {"DATA longer than a packet", [](TPeer& p) { RawHeader(p, Data, 16 + 32768); },
         "Length is not valid"},
    };
    for (const TFaultCase& c : cases) {
        TPeer peer;
        TSMPProtocol mux(peer.Send(), peer.Receive());
        mux.OpenSession();
        c.Script(peer);
        uint8_t buffer[8];
        std::string message;
        for (int i = 0; i < 4 && message.empty(); ++i) {
            try {
                mux.Read(0, buffer, 0, 8);
            } catch (const ESMPError& e) {
                message = e.what();
            }
        }
        EXPECT_EQ(message, c.Message) << c.Name;
    }
}

TEST(TSMPPacketHeader, APrefixIsJudgedByTheBytesItHas) {
    // An idle stream's check judged a lone byte only once 16 had come (a second later),
    // even one no header begins with.
    struct TCase {
        const char* Name;
        std::string Hex;
        bool Valid;
    };
    const TCase cases[] = {
        {"nothing yet", "", true},
        {"SMID alone", "53", true},
        {"a byte no header begins with", "00", false},
        {"a TDS packet's first byte", "04", false},
        {"ACK flag", "5302", true},
        {"SYN from the server", "5301", false},
        {"two flags", "5306", false},
        {"ACK up to its length", "530200001000", true},
        {"ACK of length 16", "5302000010000000", true},
        {"ACK of length 20", "5302000014000000", false},
        {"FIN of length 16", "5304000010000000", true},
        {"DATA of one packet", "5308000010020000", true},
        {"DATA beyond a packet", "5308000011020000", false},
        {"DATA shorter than a header", "530800000f000000", false},
        {"whole ACK header", "53020000100000000000000004000000", true},
    };
    for (const TCase& c : cases) {
        const TBytes bytes = FromHex(c.Hex);
        EXPECT_EQ(TSMPPacketHeader::PrefixValid(bytes.data(), int32_t(bytes.size()), 512), c.Valid) << c.Name;
    }
}

TEST_F(SMPFixture, DataOfAnotherSessionIsQueuedWhileOneIsRead) {
    EXPECT_EQ(Mux.OpenSession(), 0);
    EXPECT_EQ(Mux.OpenSession(), 1);
    Peer.Packet(Data, 1, 1, 4, FromHex("B1B2"));
    Peer.Packet(Ack, 1, 1, 5);
    Peer.Packet(Data, 0, 1, 4, FromHex("A1"));
    uint8_t buffer[4] = {};
    EXPECT_EQ(Mux.Read(0, buffer, 0, 4), 1);
    EXPECT_EQ(buffer[0], 0xA1);
    EXPECT_EQ(Mux.FindSession(1)->QueuedBytes(), 2);
    EXPECT_EQ(Mux.FindSession(1)->HighWaterForSend(), 5u);
    EXPECT_EQ(Mux.Read(1, buffer, 0, 4), 2);
    EXPECT_EQ(ToHex(buffer, 2), "b1b2");
    EXPECT_EQ(Peer.Receives, 5) << "header and payload of each DATA, the ACK's header, none for the queue";
}

TEST_F(SMPFixture, PeersFinEndsTheSessionWithOurFinAndFreesItsId) {
    Mux.OpenSession();
    Mux.OpenSession();
    Peer.Sent();
    Peer.Packet(Fin, 0, 0, 4);
    uint8_t buffer[4];
    EXPECT_EQ(Mux.Read(0, buffer, 0, 4), 0);
    EXPECT_EQ(Peer.Sent(), std::vector<std::string>{HeaderHex(Fin, 0, 16, 0, 4)});
    EXPECT_EQ(Mux.SessionCount(), 1);
    EXPECT_THROW(Mux.FindSession(0), ESMPError);
    EXPECT_EQ(Mux.OpenSession(), 0) << "the smallest id not in use";
}

TEST_F(SMPFixture, ClosedSessionDropsLateDataAndGoesAtThePeersFin) {
    Mux.OpenSession();
    Mux.OpenSession();
    Peer.Sent();
    Mux.CloseSession(0);
    EXPECT_EQ(Peer.Sent(), std::vector<std::string>{HeaderHex(Fin, 0, 16, 0, 4)});
    EXPECT_EQ(Mux.FindSession(0)->State(), ssFinSent);
    // The peer had a reply under way on session 0; it ends with its FIN.
    Peer.Packet(Data, 0, 1, 4, TBytes(5000, 0x11));
    Peer.Packet(Fin, 0, 1, 4);
    Peer.Packet(Data, 1, 1, 4, FromHex("C3"));
    uint8_t buffer[4];
    EXPECT_EQ(Mux.Read(1, buffer, 0, 4), 1);
    EXPECT_EQ(buffer[0], 0xC3);
    EXPECT_EQ(Mux.SessionCount(), 1);
    EXPECT_EQ(Mux.OpenSession(), 0);
    EXPECT_THROW(Mux.CloseSession(7), ESMPError);
}

TEST_F(SMPFixture, CloseAllSessionsSendsFinOnEachAndNeverRaises) {
    Mux.OpenSession();
    Mux.OpenSession();
    Mux.OpenSession();
    Peer.Sent();
    Mux.CloseSession(1);
    Peer.Sent();
    Mux.CloseAllSessions(); // session 1 refuses a second FIN: the round ends quietly
    EXPECT_EQ(Peer.Sent(), std::vector<std::string>{HeaderHex(Fin, 0, 16, 0, 4)});
    EXPECT_EQ(Mux.SessionCount(), 0);
}

TEST_F(SMPFixture, ReadOfAStreamCutInsideAPacketIsAReadError) {
    Mux.OpenSession();
    Peer.Packet(Data, 0, 1, 4, FromHex("0102030405"));
    Peer.In.resize(Peer.In.size() - 2);
    uint8_t buffer[2];
    try {
        Mux.Read(0, buffer, 0, 2);
        FAIL() << "no error";
    } catch (const ESMPTimeout&) {
        FAIL() << "a stream out of step is no time-out";
    } catch (const ESMPError& e) {
        EXPECT_STREQ(e.what(), "Read error");
    }
}

TEST_F(SMPFixture, WaitIsBoundedEvenWhileOtherSessionsKeepTalking) {
    using std::chrono::steady_clock;
    constexpr int32_t TimeoutMs = 40;
    Mux.OpenSession();
    Mux.OpenSession();
    Mux.SetReceiveTimeoutMs(TimeoutMs);
    uint32_t window = 4;
    int fed = 0;
    const auto start = steady_clock::now();
    // Another session's ACKs arrive every 2 ms for as long as the wait lasts: each is a
    // packet the wait consumes without being done. The peer falls silent only after ten
    // seconds, so a wait whose deadline restarted with every packet still ends (silence
    // is a time-out too) and fails the bound below instead of hanging the program.
    Peer.OnEmpty = [&] {
        if (steady_clock::now() - start > std::chrono::seconds(10))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Peer.Packet(Ack, 1, 0, ++window);
        ++fed;
    };
    uint8_t buffer[4];
    EXPECT_THROW(Mux.Read(0, buffer, 0, 4), ESMPTimeout);
    const auto elapsed = steady_clock::now() - start;
    // A slow machine only makes the wait longer, never shorter than its time-out; the
    // upper bound lies far above any scheduling delay and far below the peer's silence.
    EXPECT_GE(elapsed, std::chrono::milliseconds(TimeoutMs)) << fed << " ACKs arrived";
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << fed << " ACKs arrived";
}

TEST_F(SMPFixture, AWaitForTheTransportEndsNoSoonerThanItsDeadline) {
    // The time left was rounded down to whole milliseconds: the wait ended up to one early,
    // and a caller that then read the clock took its time-out for a failure with time
    // still left (a request cut part-way for one that could still be cancelled).
    using std::chrono::steady_clock;
    constexpr int32_t TimeoutMs = 40;
    Mux.OpenSession();
    Mux.SetReceiveTimeoutMs(TimeoutMs);
    // A transport with nothing to read, that waits exactly as long as it is asked to.
    Mux.SetOnWaitData([](int32_t timeoutMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    });
    for (int round = 0; round < 5; ++round) {
        const auto start = steady_clock::now();
        uint8_t buffer[4];
        EXPECT_THROW(Mux.Read(0, buffer, 0, 4), ESMPTimeout);
        EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(TimeoutMs)) << round;
    }
}

TEST_F(SMPFixture, WriteOnAClosedOrUnknownSessionIsRefused) {
    Mux.OpenSession();
    Mux.CloseSession(0);
    const uint8_t b = 1;
    EXPECT_THROW(Mux.Write(0, &b, 0, 1), ESMPError);
    EXPECT_THROW(Mux.Write(3, &b, 0, 1), ESMPError);
}

TEST(TSMPProtocolThreads, AWriterWaitsForTheWriteLockNoLongerThanItsOwnLimit) {
    // A writer whose transport write hangs (a server that stopped reading) holds the write
    // lock; another session's writer (a request's DATA, a FIN, the window update a read
    // owes) waited for it as long, past its own limit.
    TPeer peer;
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> stalled{false};
    TSMPProtocol mux(
        [&](const uint8_t* d, int32_t o, int32_t c) {
            const TSMPPacketHeader h = TSMPPacketHeader::ReadFrom(d + o);
            if (h.Flags == Data && h.SID == 0) {
                stalled = true;
                std::unique_lock<std::mutex> lock(gate);
                opened.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
            }
            return c;
        },
        peer.Receive());
    mux.OpenSession();
    mux.OpenSession();
    // Two packets for the second session: reading the second owes the peer a window update.
    peer.Packet(Data, 1, 1, 4, {1});
    peer.Packet(Data, 1, 2, 4, {2});
    uint8_t got = 0;
    ASSERT_EQ(mux.ReadWithin(1, &got, 0, 1, 200), 1);
    const uint8_t b = 1;
    std::thread first([&] { mux.Write(0, &b, 0, 1); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stalled && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stalled);
    const std::function<void()> writes[] = {
        [&] { mux.ReadWithin(1, &got, 0, 1, 200); },
        [&] {
            const TWriteDeadlineScope limit(GetMonotonicTickCount64() + 200);
            mux.Write(1, &b, 0, 1);
        },
        [&] {
            const TWriteDeadlineScope limit(GetMonotonicTickCount64() + 200);
            mux.CloseSession(1);
        },
    };
    for (const auto& write : writes) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(write(), ESMPTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    first.join();
    // The transport took nothing for as long as they could wait: the stream is given up.
    EXPECT_TRUE(mux.Failed());
}

TEST(TSMPProtocolThreads, TwoReadersOfTwoSessionsEachGetTheirOwnBytes) {
    // Whichever thread holds the transport receives packets of both sessions; each of
    // two threads reads only its own: neither loses nor steals a byte. The peer sends a
    // session's next packet only inside the window that session has announced.
    constexpr uint32_t Packets = 300;
    constexpr size_t Size = 257;
    std::mutex inLock;
    std::deque<uint8_t> in;
    uint32_t next[2] = {1, 1};
    int turn = 0;
    TSMPProtocol* muxPtr = nullptr;
    auto produce = [&]() {
        for (int tries = 0; tries < 2; ++tries, turn ^= 1) {
            const int sid = turn;
            if (next[sid] > Packets || next[sid] > muxPtr->FindSession(sid)->HighWaterForRecv())
                continue;
            TSMPPacketHeader h;
            h.Flags = Data;
            h.SID = uint16_t(sid);
            h.Length = uint32_t(16 + Size);
            h.SeqNum = next[sid];
            h.Wndw = 4;
            uint8_t raw[16];
            h.WriteTo(raw);
            in.insert(in.end(), raw, raw + 16);
            in.insert(in.end(), Size, uint8_t(next[sid] + 100 * sid));
            ++next[sid];
            turn ^= 1;
            return true;
        }
        return false;
    };
    std::atomic<int> acks{0};
    TSMPProtocol mux(
        [&](const uint8_t* d, int32_t o, int32_t c) {
            if (TSMPPacketHeader::ReadFrom(d + o).Flags == Ack)
                ++acks;
            return c;
        },
        [&](uint8_t* d, int32_t o, int32_t c) {
            std::lock_guard<std::mutex> g(inLock);
            // The other reader may still have to consume its queue before its window
            // opens: wait for that, bounded in time (generously: on a loaded machine the
            // other reader may not run for a while) rather than in tries.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (in.empty() && !produce() && std::chrono::steady_clock::now() < giveUp) {
                inLock.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                inLock.lock();
            }
            int32_t n = 0;
            while (n < c && !in.empty()) {
                d[o + n++] = in.front();
                in.pop_front();
            }
            return n;
        });
    muxPtr = &mux;
    mux.OpenSession();
    mux.OpenSession();
    auto reader = [&](int sid, std::string& fault) {
        TBytes buffer(Size);
        try {
            for (uint32_t i = 1; i <= Packets && fault.empty(); ++i) {
                int32_t got = 0;
                while (got < int32_t(Size)) {
                    // Odd sizes, so packets are split between reads.
                    const int32_t want = std::min<int32_t>(int32_t(Size) - got, 100);
                    const int32_t n = mux.Read(sid, buffer.data(), got, want);
                    if (n <= 0)
                        throw std::runtime_error("session ended");
                    got += n;
                }
                for (const uint8_t b : buffer)
                    if (b != uint8_t(i + 100 * sid))
                        fault = "packet " + std::to_string(i) + " of session " + std::to_string(sid);
            }
        } catch (const std::exception& e) {
            fault = e.what();
        }
    };
    std::string fault0, fault1;
    std::thread t0(reader, 0, std::ref(fault0));
    std::thread t1(reader, 1, std::ref(fault1));
    t0.join();
    t1.join();
    EXPECT_EQ(fault0, "");
    EXPECT_EQ(fault1, "");
    EXPECT_GT(acks.load(), 100) << "each session's reads keep announcing its window";
}

} // namespace
} // namespace tessaly
