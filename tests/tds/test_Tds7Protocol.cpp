// The TDS 7 token stream: the dispatcher and its stops, DONE bookkeeping, server
// messages, column metadata, values and their conversions, output values and fetch.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/RtlVarBcd.h"
#include "tds/Tds7TestUtil.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// Feeds hand-built TDS byte streams to the command context and checks the columns, cells, counts,
// errors and cancel state that result. TReply plays a scripted reply without a socket: Run reads
// to the first stop, FetchRow takes rows, and NextResult goes on to the next result.
// TAttentionPeer works over a socket pair, TTcpProtocol over loopback TCP, and TStalledMars over a
// connection whose server does not read. The version and the login state belong before the read,
// because they change the width of token fields.
struct TReply {
    explicit TReply(uint32_t version = TdsVersions::Tds74) : Protocol(TReplyProtocol::New()) {
        Protocol->SetTdsVersion(version);
        Protocol->SetLoginAcknowledged(true);
        // Errors are stored before the class is looked at, so a test can inspect them after the
        // raise. Below class 11 the handler returns and reading goes on. The handlers hold this,
        // so a TReply must stay where it was built.
        Protocol->SetOnServerError([this](const TTDSServerErrorContextArray& errors, TObject*) {
            Errors = errors;
            if (MaxServerErrorClass(errors) >= 11)
                CreateServerError(errors)->Raise();
        });
        Protocol->SetOnServerInfo(
            [this](const TTDSServerErrorContext& info, TObject*) { Infos.push_back(info); });
        Context = TReplyContext::New(Protocol.get());
    }
    // sizes cuts the reply into packets: {22} puts 22 bytes in the first and the rest in a second,
    // and an empty list sends it whole. NextResult runs inside, so errors of the reply come out of
    // this call. The reference returned lives as long as the TReply.
    TReplyContext& Run(const TTokens& tokens, const std::vector<size_t>& sizes = {}) {
        Context->Script(tokens.B, sizes);
        Context->NextResult();
        return *Context;
    }

    std::unique_ptr<TReplyProtocol> Protocol;
    std::unique_ptr<TReplyContext> Context;
    TTDSServerErrorContextArray Errors;
    std::vector<TTDSServerErrorContext> Infos;
};

// Catches Exception and its descendants; another kind of exception passes through and fails the
// test. The "(no error)" text lets success be compared like a message.
template <class F> std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no error)";
}

// The first argument of TTokens::Done. In the status word after it, 0x01 announces more results,
// 0x02 an error, 0x10 a valid count and 0x20 the acknowledgement of an attention.
const uint8_t DONE = 0xFD, DONEPROC = 0xFE, DONEINPROC = 0xFF;

// ---- tokens

TEST(TTDS7Tokens, RaisesOnTokensItDoesNotKnow) {
    // Three refusals are told apart: a byte below the token range, an unknown token within it, and
    // a known token without support. The message must name the byte in hexadecimal, since it is
    // the one clue to where the stream went wrong.
    const struct {
        std::string Bytes;
        std::string Error;
    } cases[] = {
        {"78", "Unknown Token 78"},
        {"E4 0000", "Unknown Token E4"},
        {"10", "Token 10 below minimal"},
        {"88", "Token 88 Not implemented yet"},
        {"D3", "Token D3 Not implemented yet"},
        {"A6 0000", "Token A6 Not implemented yet"},
        {"01", "Token 01 below minimal"},
    };
    for (const auto& c : cases) {
        TReply r;
        TTokens t;
        t.Hex(c.Bytes);
        EXPECT_EQ(ErrorOf([&] { r.Run(t); }), c.Error) << c.Bytes;
    }
}

TEST(TTDS7Tokens, ReadsADoneCountOfFourBytesBeforeVersion72AndEightFrom72) {
    for (const uint32_t version : {TdsVersions::Tds71, TdsVersions::Tds72, TdsVersions::Tds74}) {
        const bool wide = version >= TdsVersions::Tds72;
        TReply r(version);
        TTokens t;
        // 0x100000002 does not fit in four bytes: the narrow form keeps its low half, 2, while the
        // wide form keeps it whole. The later DONE also has to replace the 7 of the first one.
        t.Done(DONEINPROC, 0x10, 0xC3, 7, wide).Done(DONE, 0x10, 0xC3, 0x100000002ull, wide);
        r.Run(t);
        EXPECT_EQ(r.Context->RowsAffected(), wide ? 0x100000002ll : 2) << std::hex << version;
        // An empty stream shows that the count was read at the right width. With the wrong one,
        // four bytes would be left over or missing.
        EXPECT_FALSE(r.Context->ReadStream().HasData());
    }
}

TEST(TTDS7Tokens, BeforeLoginAckADoneCountIsEightBytesWhenMoreFollow) {
    TReply r;
    r.Protocol->SetLoginAcknowledged(false);
    TTokens t;
    // A DONE with a four-byte count, although the version is 7.4. With no login acknowledged and
    // nothing behind those four bytes, the reader must settle for them and not wait for four more.
    t.Done(DONE, 0x10, 0xC3, 5, false);
    r.Run(t);
    EXPECT_EQ(r.Context->RowsAffected(), 5);
}

TEST(TTDS7Tokens, AResultWithoutRowsStopsAfterItsDone) {
    TReply r;
    TTokens t;
    // Run must return with the second DONE unread. Its count of 3 may not show yet, so
    // RowsAffected is the 0 of the first.
    t.ColMetaData({"2604"}).Done(DONE, 0x10, 0xC1, 0).Done(DONE, 0x10, 0xC3, 3);
    TReplyContext& c = r.Run(t);
    EXPECT_EQ(c.FieldInfos().size(), 1u);
    EXPECT_FALSE(c.RowToken());
    EXPECT_TRUE(c.ReadStream().HasData()) << "stopped after the result's DONE";
    EXPECT_EQ(c.RowsAffected(), 0);
}

TEST(TTDS7Tokens, StopsAtEachRowAndAtTheEndOfAResultThatMoreResultsFollow) {
    TReply r;
    TTokens t;
    t.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").U8(0xD1).Hex("0402000000");
    t.Done(DONE, 0x11, 0xC1, 2).ColMetaData({"2602", "2601"}).U8(0xD1).Hex("020500").Hex("0106");
    t.Done(DONE, 0x10, 0xC1, 1);
    TReplyContext& c = r.Run(t);
    ASSERT_TRUE(c.RowToken());
    // The caller sizes the cells, one per column of the current result; the second result below
    // needs a new list of two.
    TTDSCellValues cells(1);
    ASSERT_TRUE(c.FetchRow(cells, false));
    EXPECT_EQ(ToHex(cells[0].Data.data(), 4), "01000000");
    ASSERT_TRUE(c.FetchRow(cells, false));
    EXPECT_EQ(ToHex(cells[0].Data.data(), 4), "02000000");
    // FetchRow hands over the row the reader stands on and then reads ahead to the next stop.
    // Delivering the second row therefore already takes in the DONE, and the count of 2 is known
    // before a fetch answers false.
    EXPECT_TRUE(c.EndOfResult());
    EXPECT_EQ(c.RowsAffected(), 2);
    EXPECT_FALSE(c.FetchRow(cells, false)) << "nothing after the end of the result";
    EXPECT_EQ(c.FieldInfos().size(), 1u) << "the second COLMETADATA waits for the next-result step";
    c.NextResult();
    ASSERT_EQ(c.FieldInfos().size(), 2u);
    EXPECT_EQ(c.FieldInfos()[0].TdsType, TdsTypes::INT2TYPE);
    TTDSCellValues two(2);
    ASSERT_TRUE(c.FetchRow(two, false));
    EXPECT_EQ(two[1].Data, TBytes{6});
    EXPECT_FALSE(c.FetchRow(two, false));
    EXPECT_EQ(c.RowsAffected(), 1);
}

TEST(TTDS7Tokens, ADoneWithMoreBeforeAnEnvChangeDoesNotStop) {
    TReply r;
    TTokens t;
    t.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONE, 0x11, 0xC1, 1);
    // The DONE before it promised more, but an environment change is no result. The reader goes
    // through it to the last DONE, so the fetch of the single row leaves nothing in the stream.
    t.U8(0xE3).U16(3).Hex("010000").Done(DONE, 0x10, 0xC3, 9);
    TReplyContext& c = r.Run(t);
    TTDSCellValues cells(1);
    ASSERT_TRUE(c.FetchRow(cells, false));
    EXPECT_FALSE(c.EndOfResult());
    EXPECT_FALSE(c.ReadStream().HasData()) << "the ENVCHANGE and the last DONE were read in the same loop";
}

TEST(TTDS7Tokens, TakesAQueryCountOnlyWhenRowsArrivedSinceTheLastDone) {
    // For the command 0xC1 the count needs the 0x10 status and a row since the columns: with both
    // it is 4, without the row 0. For 0xC3 the status alone is enough. Without 0x10 the number is
    // ignored for both.
    const struct {
        uint16_t CurCmd;
        uint16_t Status;
        bool Rows;
        int64_t Expected;
    } cases[] = {
        {0xC1, 0x10, true, 4},  {0xC1, 0x10, false, 0}, {0xC3, 0x10, false, 4},
        {0xC3, 0x00, false, 0}, {0xC1, 0x00, true, 0},
    };
    for (const auto& k : cases) {
        TReply r;
        TTokens t;
        t.ColMetaData({"2604"});
        if (k.Rows)
            t.U8(0xD1).Hex("0401000000");
        t.Done(DONE, k.Status, k.CurCmd, 4);
        TReplyContext& c = r.Run(t);
        TTDSCellValues cells(1);
        // With a row in the reply the DONE is read while that row is fetched, so the loop must run
        // before the count is looked at.
        while (c.FetchRow(cells, false)) {
        }
        EXPECT_EQ(c.RowsAffected(), k.Expected) << k.CurCmd << " " << k.Status << " " << k.Rows;
    }
}

// SELECT INTO and a SELECT that assigns variables end in one counted DONE naming the
// statement SELECT, without columns or rows: the count is the rows they handled (it was
// dropped for want of rows, and rowcount read 0).
TEST(TTDS7Tokens, TakesTheCountOfAQueryThatDescribedNoResult) {
    TTokens lone, inProc, afterResult;
    lone.Done(DONE, 0x10, 0xC1, 3);
    // The DONEPROC that closes the procedure has no valid count, and must leave the 4 of the
    // statement before it in place.
    inProc.Done(DONEINPROC, 0x11, 0xC1, 4).Done(DONEPROC, 0x00, 0xE0, 0);
    // The first DONE ends the described, empty result. The second has no columns of its own, so
    // its count of 2 stands: the mark that columns were seen may not outlive the DONE of their
    // result.
    afterResult.ColMetaData({"2604"}).Done(DONE, 0x11, 0xC1, 0).Done(DONE, 0x10, 0xC1, 2);
    const std::pair<TTokens*, int64_t> cases[] = {{&lone, 3}, {&inProc, 4}, {&afterResult, 2}};
    for (const auto& [tokens, expected] : cases) {
        TReply r;
        TReplyContext& c = r.Run(*tokens);
        TTDSCellValues cells(1);
        // FetchRow alone would stop at the first result. Bytes still in the stream mean another
        // token follows, so the loop goes on until there is neither a row nor data.
        while (c.FetchRow(cells, false) || c.ReadStream().HasData())
            c.NextResult();
        EXPECT_EQ(c.RowsAffected(), expected);
    }
}

TEST(TTDS7Tokens, AnAcknowledgementOfAnAttentionNeverSentBreaksTheConnection) {
    // It was taken as the end of the statement's reply: an unasked reply became the next
    // statement's.
    TReply r;
    TTokens t;
    t.Done(DONE, 0x20, 0, 0);
    EXPECT_EQ(ErrorOf([&] { r.Run(t); }),
              "The server acknowledged a cancel that was never sent: its replies are out of step with the "
              "requests");
    // The error alone would let the connection be used again. The broken mark is what makes a
    // later SendPacket refuse with SConnectionBroken.
    EXPECT_TRUE(r.Protocol->Broken());
}

TEST(TTDS7Tokens, ADoneInProcBeforeAnotherResultStops) {
    TReply r;
    TTokens t;
    // Both results belong to one procedure. If reading went on after the DONEINPROC, the SMALLINT
    // column would replace the INT column before the caller had seen it.
    t.ColMetaData({"2604"}).Done(DONEINPROC, 0x11, 0xC1, 0).ColMetaData({"2602"}).Done(DONEPROC, 0, 0, 0);
    TReplyContext& c = r.Run(t);
    EXPECT_EQ(c.FieldInfos()[0].TdsType, TdsTypes::INT4TYPE);
    c.NextResult();
    EXPECT_EQ(c.FieldInfos()[0].TdsType, TdsTypes::INT2TYPE);
}

// The reader's first result is the reply's first result with columns, rows or none: a
// later result's columns never replace it, nor does a later error end it early.
TEST(TTDS7Tokens, TheFirstResultWithColumnsEndsTheFirstRead) {
    struct TCase {
        const char* Name;
        TTokens Reply;
        // Whether the first result holds a row; the empty one must still end the first read.
        bool Row;
    };
    TTokens empty, inProc, message;
    empty.ColMetaData({"2604"})
        .Done(DONE, 0x11, 0xC1, 0)
        .ColMetaData({"2602"})
        .U8(0xD1)
        .Hex("020700")
        .Done(DONE, 0x10, 0xC1, 1);
    inProc.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONEINPROC, 0x11, 0xC1, 1);
    // Class 16 lies above the limit of 11 at which TReply's handler raises. The error belongs to
    // what follows the first result, so it may not surface while the row is fetched; the
    // NextResult call at the end of the loop is where it must be thrown.
    inProc.Message(0xAA, 50000, 1, 16, u"boom", 1).Done(DONEINPROC, 0x03, 0, 0).Done(DONEPROC, 0x02, 0, 0);
    message.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONEINPROC, 0x11, 0xC1, 1);
    // A message of class 0 raises nothing. It stands between two results and must neither end the
    // second one nor bring its columns forward.
    message.Message(0xAB, 0, 1, 0, u"note", 1).ColMetaData({"2602"}).U8(0xD1).Hex("020700");
    message.Done(DONEINPROC, 0x10, 0xC1, 1).Done(DONEPROC, 0, 0, 0);
    const TCase cases[] = {{"empty first result", empty, false},
                           {"error after the rows", inProc, true},
                           {"message between results", message, true}};
    for (const TCase& k : cases) {
        TReply r;
        r.Context->Script(k.Reply.B);
        // Run is not used here because it calls NextResult. The first packet is loaded by hand so
        // that ResumeResult, the step under test, has tokens to read.
        r.Context->ReadStream().ReadNextPacket();
        r.Context->ResumeResult();
        TReplyContext& c = *r.Context;
        ASSERT_EQ(c.FieldInfos().size(), 1u) << k.Name;
        EXPECT_EQ(c.FieldInfos()[0].TdsType, TdsTypes::INT4TYPE) << k.Name;
        EXPECT_EQ(c.RowToken(), k.Row) << k.Name;
        TTDSCellValues cells(1);
        EXPECT_EQ(c.FetchRow(cells, false), k.Row) << k.Name;
        EXPECT_FALSE(c.FetchRow(cells, false)) << k.Name;
        EXPECT_EQ(c.FieldInfos()[0].TdsType, TdsTypes::INT4TYPE) << k.Name;
        // Shows that the reader has not read ahead into the error while it delivered the first
        // result.
        EXPECT_TRUE(r.Errors.empty()) << k.Name;
        // The next result is read only when asked for.
        if (k.Name == std::string("error after the rows")) {
            EXPECT_THROW(c.NextResult(), ETDSError);
        } else {
            c.NextResult();
            EXPECT_EQ(c.FieldInfos()[0].TdsType, TdsTypes::INT2TYPE) << k.Name;
        }
    }
}

TEST(TTDS7Tokens, ReturnStatusIsKept) {
    TReply r;
    TTokens t;
    t.U8(0x79).U32(uint32_t(-5)).Done(DONEPROC, 0, 0, 0);
    EXPECT_EQ(r.Run(t).ReturnStatus(), -5);
}

TEST(TTDS7Tokens, DiscardsRowsWhileAnAttentionIsOutstanding) {
    TReply r;
    TTokens first;
    first.ColMetaData({"2604"})
        .U8(0xD1)
        .Hex("0401000000")
        .U8(0xD1)
        .Hex("0402000000")
        .Done(DONE, 0x01, 0xC1, 2);
    TTokens ack;
    ack.Done(DONE, 0x20, 0, 0);
    // The first packet ends exactly after the first row. The column description takes 16 bytes
    // (token 1, count 2, user type 4, flags 2, type 2, name 5) and the row 6, together 22. The
    // second row is then still to be received when the attention is marked.
    TReplyContext& c = r.Run(first, {22});
    ASSERT_TRUE(c.RowToken());
    // Marks an attention as sent without a socket. Rows read from here on are dropped until a DONE
    // with status 0x20 arrives, in this case in a message of its own.
    c.SetAttentionPending();
    c.Packets.push_back({ack.B, true});
    TTDSCellValues cells(1);
    // The row the reader already stood on is still delivered. The same call reads on, drops the
    // second row, passes the DONE without the acknowledgement and loads the next message.
    EXPECT_TRUE(c.FetchRow(cells, false));
    EXPECT_FALSE(c.AttentionSent()) << "the DONE_ATTN of the next message acknowledged it";
    EXPECT_TRUE(c.Packets.empty());
    EXPECT_EQ(ToHex(cells[0].Data.data(), 4), "01000000") << "the second row was dropped";
}

TEST(TTDS7Tokens, ReadsOrderColInfoAndTableNames) {
    TReply r;
    TTokens t;
    t.ColMetaData({"2604", "2604", "2604"});
    // Three column numbers in six bytes. They count from 1, so 2 marks f[1]; 9 and 0 name no
    // column of this result and must be passed over without touching memory outside the list.
    t.U8(0xA9).U16(6).U16(2).U16(9).U16(0);
    TTokens tab;
    // A name is a count of parts followed by the parts. They are joined with dots, and a part with
    // a blank is put in brackets, so that the result can be used in a statement.
    tab.U8(2).USVarChar(u"dbo").USVarChar(u"my table").U8(1).USVarChar(u"t2");
    t.U8(0xA4).U16(uint16_t(tab.B.size())).Raw(tab.B);
    TTokens info;
    // An entry is column number, table number and status bits: 0x04 expression, 0x08 key, 0x10
    // hidden, 0x20 a differing base name. The third has 0x30, so it is hidden and a name follows;
    // without the 0x20 bit the reader must not look for one.
    info.Hex("010104").Hex("020108").Hex("030230").BVarChar(u"base");
    t.U8(0xA5).U16(uint16_t(info.B.size())).Raw(info.B);
    t.Done(DONE, 0x10, 0xC1, 0);
    TReplyContext& c = r.Run(t);
    const TTDSFieldInfos& f = c.FieldInfos();
    EXPECT_TRUE(f[1].IsOrdered);
    EXPECT_FALSE(f[0].IsOrdered || f[2].IsOrdered);
    ASSERT_EQ(c.TableNames().size(), 2u);
    EXPECT_EQ(c.TableNames()[0], "dbo.[my table]");
    EXPECT_EQ(c.TableNames()[1], "t2");
    EXPECT_TRUE(f[0].IsExpression);
    EXPECT_TRUE(f[1].IsKey);
    EXPECT_TRUE(f[2].IsHidden);
    EXPECT_EQ(f[2].TableNumber, 2);
    EXPECT_EQ(f[2].BaseColumnName, "base");
}

TEST(TTDS7Tokens, RefusesMalformedSmallTokensWithoutReadingPastThem) {
    const struct {
        std::string Name;
        TTokens Body;
        uint8_t Token;
        std::string Error;
    } cases[] = {
        {"five-part table name",
         TTokens().U8(5).USVarChar(u"a").USVarChar(u"b").USVarChar(u"c").USVarChar(u"d").USVarChar(u"e"),
         0xA4, "Broken packet, a table name of 5 parts"},
        {"table name past its token", TTokens().U8(1).U16(40).Wide(u"ab"), 0xA4, ""},
        {"message text past its token", TTokens().U32(1).U8(1).U8(16).U16(300).Wide(u"x"), 0xAA, ""},
    };
    for (const auto& k : cases) {
        TReply r;
        TTokens t;
        // The token's own length is true to its body while lengths inside it claim more, such as
        // 40 characters where 2 are present. The reader has to stop at the end of the token;
        // otherwise the DONE behind it would be taken for text.
        t.U8(k.Token).U16(uint16_t(k.Body.B.size())).Raw(k.Body.B).Done(DONE, 0, 0, 0);
        const std::string error = ErrorOf([&] { r.Run(t); });
        if (!k.Error.empty())
            EXPECT_EQ(error, k.Error) << k.Name;
        else
            EXPECT_EQ(error.rfind("Unexpected end of data", 0), 0u) << k.Name << ": " << error;
    }
}

// ---- attention

class TSocketContext : public TTDS7CommandContext {
public:
    // Keeps the packet sending and receiving of the TDS 7 context, where TReplyContext takes its
    // packets from a script.
    explicit TSocketContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
};

struct TAttentionPeer {
    explicit TAttentionPeer(bool mars) : Protocol(TReplyProtocol::New()) {
        Protocol->SetMARS(mars);
        Protocol->UseSocket(Pair.Ours, 5000);
        // The protocol has taken the socket over. Clearing the field keeps the pair from acting on
        // a descriptor it no longer owns.
        Pair.Ours = -1;
        Protocol->SetPacketSize(512);
        Context = TTDSCommandContext::Create<TSocketContext>(Protocol.get());
    }
    void SendBatch() {
        TTDSWriteMemoryStream& s = Context->WriteStream();
        s.Clear();
        // Leaves room for the 8-byte packet header in front of the text. The eight characters take
        // 16 bytes in UTF-16, so the peer sees 24.
        s.Reserve(8);
        s.WriteWideString(u"select 1");
        Context->SendPacket(TdsPacketTypes::SqlBatch, 0);
        // Takes the request off the peer's end, so that later reads there see what was sent after
        // it. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(RecvExact(Pair.Theirs, 24).size(), 24u);
    }
    // The reply cut short by the attention, then the acknowledgement in a message of its own.
    void SendCutReplyAndAcknowledgement() {
        // Its DONE has neither the more bit nor the acknowledgement bit, so taken alone this looks
        // like a finished reply. With an attention outstanding the reader has to go on to the next
        // message.
        TTokens cut;
        cut.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONE, 0x00, 0xC1, 1);
        TTokens ack;
        ack.Done(DONE, 0x20, 0, 0);
        Pair.Send(WirePacket(4, 1, std::string(cut.B.begin(), cut.B.end())) +
                  WirePacket(4, 1, std::string(ack.B.begin(), ack.B.end())));
    }
    TSocketPair Pair;
    std::unique_ptr<TReplyProtocol> Protocol;
    std::unique_ptr<TSocketContext> Context;
};

TEST(TTDS7Attention, SendsOneEightByteAttentionPacketWhileAReplyIsPending) {
    TAttentionPeer peer(false);
    peer.SendBatch();
    EXPECT_FALSE(peer.Context->ResponseComplete());
    peer.Context->SendAttention();
    EXPECT_TRUE(peer.Context->AttentionSent());
    const std::string packet = RecvExact(peer.Pair.Theirs, 8);
    // A bare header: type 06, end-of-message mark 01 and length 0008 in network byte order. The
    // length counts the header itself, so there is no payload.
    EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()), "0601000800000100");
    peer.Context->SendAttention();
    // The third argument limits the wait to 200 ms, and an empty string means that nothing came. A
    // second attention would bring a second acknowledgement, which would then count as one never
    // asked for.
    EXPECT_EQ(RecvExact(peer.Pair.Theirs, 1, 200), "") << "an outstanding attention is not repeated";

    peer.SendCutReplyAndAcknowledgement();
    peer.Context->ReadStream().ReadNextPacket();
    peer.Context->NextResult();
    EXPECT_FALSE(peer.Context->AttentionSent());
    EXPECT_TRUE(peer.Context->ResponseComplete());
    EXPECT_FALSE(peer.Context->ReadStream().HasData());
}

TEST(TTDS7Attention, AnAcknowledgementLoadedWithTheCutReplyEndsTheReply) {
    // A cancel from another thread marks the reply open again just after the reader has
    // loaded its last packet: the reader then loads the acknowledgement too before it
    // reads a token. Both are in the stream; nothing more comes from the server, and the
    // reply must end there instead of waiting for a packet that never comes.
    TAttentionPeer peer(false);
    // One second instead of an endless wait: if the reader asks for a packet that does not come,
    // NextResult reports an error and the test fails instead of hanging.
    peer.Protocol->SetReceiveTimeout(1);
    // Both in the stream, as the reader on another thread loaded them.
    const auto loadBoth = [&peer] {
        peer.SendBatch();
        peer.Context->SendAttention();
        ASSERT_EQ(RecvExact(peer.Pair.Theirs, 8).size(), 8u);
        peer.SendCutReplyAndAcknowledgement();
        peer.Context->ReadStream().ReadNextPacket();
        ASSERT_TRUE(peer.Context->ResponseComplete());
        // Where the cancel's mark lands after that load.
        peer.Context->SetResponseComplete(false);
        peer.Context->ReadStream().ReadNextPacket();
        ASSERT_TRUE(peer.Context->ResponseComplete());
    };
    // The ASSERTs inside the lambda leave the lambda only. This wrapper is what stops the test
    // when the setup failed.
    ASSERT_NO_FATAL_FAILURE(loadBoth());
    EXPECT_EQ(ErrorOf([&] { peer.Context->NextResult(); }), "(no error)");
    EXPECT_FALSE(peer.Context->AttentionSent());
    EXPECT_TRUE(peer.Context->ResponseComplete());
    EXPECT_FALSE(peer.Context->ReadStream().HasData());
    // The command's end reads to the acknowledgement the same way when it is buffered.
    ASSERT_NO_FATAL_FAILURE(loadBoth());
    EXPECT_EQ(ErrorOf([&] { peer.Context->ProcessToEnd(); }), "(no error)");
    EXPECT_FALSE(peer.Context->AttentionSent());
    EXPECT_TRUE(peer.Context->ResponseComplete());
}

TEST(TTDS7Exchange, BeginReadReplyReturnsAtTheFirstRowWhileTheRestArrivesInTheBackground) {
    TAttentionPeer peer(false);
    peer.SendBatch();
    TTokens first;
    first.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000");
    TTokens second;
    second.U8(0xD1).Hex("0402000000");
    TTokens third;
    third.U8(0xD1).Hex("0403000000").Done(DONE, 0x10, 0xC1, 3);
    // The second argument of WirePacket is 0, so the message is unfinished. BeginReadReply must
    // still return, since the peer sends the rest after the checks below; waiting for the whole
    // reply would block here.
    peer.Pair.Send(WirePacket(4, 0, std::string(first.B.begin(), first.B.end())));
    peer.Context->BeginReadReply();
    EXPECT_TRUE(peer.Context->RowToken());
    EXPECT_FALSE(peer.Context->ResponseComplete());
    peer.Pair.Send(WirePacket(4, 0, std::string(second.B.begin(), second.B.end()), 2) +
                   WirePacket(4, 1, std::string(third.B.begin(), third.B.end()), 3));
    TTDSCellValues cells(1);
    std::string values;
    // Fetching has to wait for packets that arrive while it runs. The low byte of the three INT
    // values comes first, which makes the text "123" and also proves their order.
    while (peer.Context->FetchRow(cells, false))
        values += std::to_string(cells[0].Data[0]);
    EXPECT_EQ(values, "123");
    EXPECT_EQ(peer.Context->RowsAffected(), 3);
    EXPECT_TRUE(peer.Context->ResponseComplete());
}

TEST(TTDS7Exchange, LettingGoOfAContextMidReplyStopsTheBackgroundReaderAndBreaksTheConnection) {
    // The first packet of an sp_unprepare reply carried a result, the rest came later:
    // the context was freed while the reader still received into its stream.
    TAttentionPeer peer(false);
    peer.SendBatch();
    TTokens first;
    first.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000");
    peer.Pair.Send(WirePacket(4, 0, std::string(first.B.begin(), first.B.end())));
    peer.Context->BeginReadReply();
    ASSERT_TRUE(peer.Context->RowToken());
    ASSERT_FALSE(peer.Context->ResponseComplete());
    // Detaching in mid-reply has to stop the background receive before it returns, because the
    // context and its stream are freed next. Busy() must be false at that point and not some time
    // later.
    peer.Context->SetProtocol(nullptr);
    EXPECT_TRUE(peer.Protocol->Broken());
    EXPECT_FALSE(peer.Protocol->Reader().Busy());
    peer.Context.reset();
    TTokens rest;
    rest.U8(0xD1).Hex("0402000000").Done(DONE, 0x10, 0xC1, 2);
    // Sent after the context is gone: these late bytes must find no reader that would store them
    // in freed memory.
    peer.Pair.Send(WirePacket(4, 1, std::string(rest.B.begin(), rest.B.end()), 2));
    // The reply is out of step with the next request: nothing more goes out.
    auto next = TTDSCommandContext::Create<TSocketContext>(peer.Protocol.get());
    EXPECT_EQ(ErrorOf([&] { next->SendPacket(TdsPacketTypes::SqlBatch, 0); }), TdsConsts::SConnectionBroken);
}

// A protocol over a real TCP connection, as a connection has it, and the socket of the
// server's end.
struct TTcpProtocol {
    // Declared first so that it listens before the constructor body asks for its port.
    TLoopbackListener Listener;
    std::unique_ptr<TReplyProtocol> Protocol = TReplyProtocol::New();
    // The struct does not close this descriptor; the test that uses it has to. It stays -1 if the
    // constructor did not get as far as Accept.
    int Server = -1;
    TTcpProtocol() {
        auto vio = TQvVioTcp::Create(nullptr, "", "127.0.0.1", Listener.Port(), ivIPv4);
        // One thread can connect and then accept, because the listening socket completes the
        // connection in its backlog.
        vio->Connect();
        Server = Listener.Accept();
        Protocol->UseVio(std::move(vio));
        Protocol->SetPacketSize(512);
    }
};

TEST(TTDS7Exchange, BytesWaitingBeforeARequestBreakTheConnectionInsteadOfAnsweringIt) {
    // A second whole reply after the one asked for was read as the next request's reply
    // (its row of 777 returned by the next "select 1"). Over a TCP transport, as a
    // connection has it.
    TTcpProtocol tcp;
    ASSERT_GE(tcp.Server, 0);
    auto& protocol = tcp.Protocol;
    const int server = tcp.Server;
    auto context = TTDSCommandContext::Create<TSocketContext>(protocol.get());
    // Returns what SendPacket does and is used twice: the first call must succeed and the second
    // must raise.
    const auto send = [&] {
        TTDSWriteMemoryStream& s = context->WriteStream();
        s.Clear();
        s.Reserve(8);
        s.WriteWideString(u"select 1");
        context->SendPacket(TdsPacketTypes::SqlBatch, 0);
    };
    send();
    ASSERT_EQ(RecvExact(server, 24).size(), 24u);
    TTokens reply, stale;
    reply.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONE, 0x10, 0xC1, 1);
    // 09 03 is 3 * 256 + 9 = 777, a value that cannot be mistaken for the 1 of the proper reply.
    stale.ColMetaData({"2604"}).U8(0xD1).Hex("0409030000").Done(DONE, 0x10, 0xC1, 1);
    // Both replies go out in one write, so the second is on its way to the client before the next
    // request is tried.
    SendAll(server, WirePacket(4, 1, std::string(reply.B.begin(), reply.B.end())) +
                        WirePacket(4, 1, std::string(stale.B.begin(), stale.B.end())));
    context->BeginReadReply();
    TTDSCellValues cells(1);
    ASSERT_TRUE(context->FetchRow(cells, false));
    EXPECT_EQ(cells[0].Data, (TBytes{1, 0, 0, 0}));
    EXPECT_FALSE(context->FetchRow(cells, false));
    ASSERT_TRUE(context->ResponseComplete());
    // The check has to come before the write. Once the request is out, the waiting bytes cannot be
    // told from its answer.
    EXPECT_EQ(ErrorOf(send), TdsConsts::SUnaskedReply);
    EXPECT_TRUE(protocol->Broken());
    EXPECT_EQ(RecvExact(server, 1, 200), "") << "the request did not go out";
    ::close(server);
}

TEST(TTDS7Exchange, AServerThatClosedTheConnectionIsNoUnaskedData) {
    // The end of the stream reads as readable to a poll: the request goes out and its
    // receive reports the closed connection, as before. That receive breaks the
    // protocol: a connection whose stream ended carries no further request (a pool
    // once kept such a session and handed it out again).
    TTcpProtocol tcp;
    ASSERT_GE(tcp.Server, 0);
    auto& protocol = tcp.Protocol;
    const int server = tcp.Server;
    ::close(server);
    auto context = TTDSCommandContext::Create<TSocketContext>(protocol.get());
    TTDSWriteMemoryStream& s = context->WriteStream();
    s.Clear();
    s.Reserve(8);
    s.WriteWideString(u"select 1");
    // The system accepts the first write even though the peer has closed, so sending must succeed
    // here and the protocol is not yet broken. The receive that follows finds the end.
    EXPECT_EQ(ErrorOf([&] { context->SendPacket(TdsPacketTypes::SqlBatch, 0); }), "(no error)");
    EXPECT_FALSE(protocol->Broken());
    const std::string error = ErrorOf([&] { context->BeginReadReply(); });
    // The exact text is left open, because the receive may meet an end of stream or a reset. It
    // must differ from the unasked-reply error, since the server sent nothing.
    EXPECT_NE(error, TdsConsts::SUnaskedReply);
    EXPECT_NE(error, "(no error)");
    EXPECT_TRUE(protocol->Broken());
    EXPECT_TRUE(protocol->Unusable());
}

TEST(TTDS7Exchange, AnIdleConnectionIsUnusableOnceItsServerEndedItOrSentWhatNoRequestAskedFor) {
    // What a pool asks of an idle session before it hands it out, without a request:
    // a session the server ended while it sat idle was handed out again and again.
    struct TCase {
        const char* Name;
        // A plain function pointer, which is enough because the lambdas in the list capture
        // nothing.
        void (*Server)(int socket);
        bool Unusable;
        // Whether Server has closed the socket already. Closing it again at the end of the loop
        // could hit a descriptor that has since been given out anew.
        bool Closes;
    };
    const TCase cases[] = {
        {"idle and open", [](int) {}, false, false},
        {"ended by the server", [](int socket) { ::close(socket); }, true, true},
        {"reset by the server",
         [](int socket) {
             // Lingering switched on with a time of zero makes close() send a reset instead of an
             // orderly end, so the client meets an error rather than an end of stream.
             const linger abort{1, 0};
             ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             ::close(socket);
         },
         true, true},
        {"sent data unasked", [](int socket) { ASSERT_EQ(::send(socket, "x", 1, 0), 1); }, true, false},
    };
    for (const TCase& c : cases) {
        TTcpProtocol tcp;
        ASSERT_GE(tcp.Server, 0) << c.Name;
        c.Server(tcp.Server);
        // The server's segment crosses the loopback at once; a loaded machine may
        // still take a moment to deliver it.
        bool unusable = tcp.Protocol->Unusable();
        // Waits up to 200 * 10 ms, two seconds, and only where the session is expected to become
        // unusable. The idle case is judged by a single look, since no wait could prove that
        // nothing will come.
        for (int i = 0; c.Unusable && !unusable && i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            unusable = tcp.Protocol->Unusable();
        }
        EXPECT_EQ(unusable, c.Unusable) << c.Name;
        EXPECT_FALSE(tcp.Protocol->Broken()) << c.Name << ": looking breaks nothing";
        if (!c.Unusable) {
            // Unusable has two sources, the state of the socket and the protocol's own mark. This
            // open, silent connection shows the second one by itself.
            tcp.Protocol->MarkBroken();
            EXPECT_TRUE(tcp.Protocol->Unusable()) << c.Name << ", then broken";
        }
        if (!c.Closes)
            ::close(tcp.Server);
    }
}

TEST(TTDS7Exchange, ADetachedContextRaisesInsteadOfReadingWithoutAConnection) {
    // The skip of a result that another result followed, inside connect(): SIGSEGV.
    auto context = TTDSCommandContext::Create<TSocketContext>(nullptr);
    // Without this the context has no open reply and there would be nothing to skip. It brings
    // SkipReply to the point where it needs a connection.
    context->SetResponseComplete(false);
    EXPECT_EQ(ErrorOf([&] { context->SkipReply(); }), TdsConsts::SReplyWithoutConnection);
    // The reply is closed in spite of the error, so a later cleanup does not try to read it again.
    EXPECT_TRUE(context->ResponseComplete());
}

TEST(TTDS7Exchange, ReadReplyReceivesTheWholeReplyFirstAndSkipReplyDropsTheRest) {
    TReply r;
    TTokens t;
    t.U8(0xE3).U16(3).Hex("010000").Done(DONE, 0x10, 0xC3, 4);
    // The token and its length take the first 3 bytes, and the next 2 are part of its 3-byte body,
    // so both cuts fall inside the first token. ReadReply needs no packet loaded beforehand and
    // must collect the three before it answers.
    r.Context->Script(t.B, {3, 2});
    r.Context->ReadReply();
    EXPECT_TRUE(r.Context->Packets.empty());
    EXPECT_EQ(r.Context->RowsAffected(), 4);

    TTokens rows;
    rows.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONE, 0x10, 0xC1, 1);
    // 12 bytes end inside the 16 of the column description. Skipping must therefore work from a
    // half-received token and still fetch and drop the remaining packets.
    r.Context->Script(rows.B, {12, 3});
    r.Context->ReadStream().ReadNextPacket();
    r.Context->SkipReply();
    EXPECT_TRUE(r.Context->Packets.empty());
    EXPECT_TRUE(r.Context->ResponseComplete());
}

TEST(TTDS7Exchange, AReceiveFailureMidReplyLeavesTheResponseComplete) {
    TReply r;
    TTokens t;
    t.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONE, 0x10, 0xC1, 1);
    r.Context->Script(t.B, {12});
    // Takes away the packet with the end of the reply. The reader, cut off within the column
    // description, asks for it and gets the receive error.
    r.Context->Packets.pop_back();
    r.Context->ReadStream().ReadNextPacket();
    EXPECT_FALSE(r.Context->ResponseComplete());
    EXPECT_THROW(r.Context->NextResult(), SocketException);
    // A response left open would make the next cleanup wait for data on a connection that just
    // failed.
    EXPECT_TRUE(r.Context->ResponseComplete());
}

TEST(TTDS7Attention, SendsNothingWithNothingPendingWithOrWithoutMars) {
    for (const bool mars : {true, false}) {
        TAttentionPeer peer(mars);
        peer.Context->SendAttention();
        EXPECT_FALSE(peer.Context->AttentionSent());
        EXPECT_EQ(RecvExact(peer.Pair.Theirs, 1, 200), "") << mars;
    }
}

// ---- server messages

TEST(TTDS7Messages, TwoErrorsBecomeOneErrorWithTheLastTextFirst) {
    TReply r;
    TTokens t;
    t.Message(0xAB, 0, 1, 0, u"printed", 3)
        .Message(0xAA, 208, 1, 16, u"A", 7)
        .Message(0xAA, 50000, 2, 14, u"B", 9);
    t.Done(DONE, 0x02, 0xC3, 0);
    try {
        r.Run(t);
        FAIL() << "no error raised";
    } catch (const ETDSError& e) {
        // The texts run from the last message to the first. The number, class and line are those
        // of A, which came first and has the higher class, 16 against 14.
        EXPECT_EQ(e.Message(), "B\r\nA");
        EXPECT_EQ(e.ErrorCode(), 208);
        EXPECT_EQ(e.severity_class, 16);
        EXPECT_EQ(e.line_number, 7);
        EXPECT_EQ(e.server_name, "srv");
        EXPECT_EQ(e.proc_name, "proc");
        EXPECT_EQ(e.error_source, 1);
        EXPECT_EQ(e.TDS_error_code, 208);
    }
    ASSERT_EQ(r.Infos.size(), 1u);
    EXPECT_EQ(r.Infos[0].MsgText, "printed");
    EXPECT_EQ(r.Errors.size(), 2u);
    EXPECT_FALSE(r.Context->ReadStream().HasData()) << "errors are reported when the loop ends";
}

TEST(TTDS7Messages, APrintGoesToTheInfoEventOnlyAndTheClassAloneDecides) {
    TReply r;
    TTokens t;
    // The second message uses the error token 0xAA but has class 10. It has to reach the info
    // handler, so the token is not what decides; the error handler is not called and Errors stays
    // empty.
    t.Message(0xAB, 0, 1, 0, u"hello", 1).Message(0xAA, 5, 1, 10, u"error token of class 10", 1);
    t.Done(DONE, 0, 0, 0);
    EXPECT_NO_THROW(r.Run(t));
    ASSERT_EQ(r.Infos.size(), 2u);
    EXPECT_EQ(r.Infos[0].MsgText, "hello");
    EXPECT_TRUE(r.Errors.empty());
    auto info = CreateServerError(r.Infos[0]);
    EXPECT_EQ(info->Message(), "hello");
}

TEST(TTDS7Messages, AssignCopiesTheCodesAndTheMessage) {
    TTDSServerErrorContext m;
    m.Number = 547;
    m.MsgText = "conflict";
    m.ServerName = "srv";
    m.Class = 16;
    auto source = CreateServerError(m);
    // Set to something other than the number, so that the check below can tell whether this field
    // is copied for itself or derived from the error code.
    source->TDS_error_code = 104;
    ETDSError copy(0, "");
    copy.Assign(*source);
    EXPECT_EQ(copy.ErrorCode(), 547);
    EXPECT_EQ(copy.Message(), "conflict");
    EXPECT_EQ(copy.TDS_error_code, 104);
    EXPECT_EQ(copy.server_name, "") << "the server fields stay";
}

TEST(TTDS7Messages, LineNumberWidthFollowsVersionAndLogin) {
    const struct {
        uint32_t Version;
        uint8_t LastPacket;
        int Width;
    } cases[] = {
        {TdsVersions::Tds71, TdsPacketTypes::SqlBatch, 2},
        {TdsVersions::Tds72, TdsPacketTypes::SqlBatch, 4},
        {TdsVersions::Tds74, TdsPacketTypes::Login7, 2},
        {TdsVersions::Tds74, TdsPacketTypes::Sspi, 2},
    };
    for (const auto& k : cases) {
        TReply r(k.Version);
        // The packet type the reply answers. For the two login types the line number has two bytes
        // even at 7.4, because the version is not in force until the login is through.
        r.Context->SetLastPacketType(k.LastPacket);
        TTokens t;
        t.Message(0xAB, 1, 1, 0, u"m", k.Width == 4 ? 0x12345u : 0x2345u, k.Width)
            .Done(DONE, 0, 0, 0, k.Version >= TdsVersions::Tds72);
        r.Run(t);
        ASSERT_EQ(r.Infos.size(), 1u);
        EXPECT_EQ(r.Infos[0].LineNumber, k.Width == 4 ? 0x12345 : 0x2345);
        // The error object keeps 16 bits: 0x12345 becomes 0x2345. The narrow cases send 0x2345, so
        // one expectation serves both widths.
        EXPECT_EQ(CreateServerError(r.Infos[0])->line_number, 0x2345) << "the low 16 bits";
    }
}

// ---- metadata

TEST(TTDS7MetaData, MapsNullableTypesByLengthAndReadsScales) {
    // A nullable type is replaced by the fixed type of its length: 26 04 becomes 0x38, and 68 00
    // becomes 0x1F. For the date types the byte after the type is the scale: 2A 03 gives scale 3
    // and a Length of 27, the precision in the type table and not a byte count. 6A 11 26 10 reads
    // as length 17, precision 38 and scale 16.
    const struct {
        std::string TypeInfo;
        uint8_t Type;
        uint32_t Length;
        uint16_t Precision;
        uint16_t Scale;
    } cases[] = {
        {"2604", 0x38, 4, 0, 0},        {"2601", 0x30, 1, 0, 0},
        {"2608", 0x7F, 8, 0, 0},        {"6800", 0x1F, 0, 0, 0},
        {"6801", 0x32, 1, 0, 0},        {"6D04", 0x3B, 4, 7, 0},
        {"6D08", 0x3E, 8, 15, 0},       {"6E04", 0x7A, 4, 10, 4},
        {"6E08", 0x3C, 8, 19, 4},       {"6F04", 0x3A, 4, 0, 0},
        {"6F08", 0x3D, 8, 0, 0},        {"2A03", 0x2A, 27, 0, 3},
        {"2907", 0x29, 16, 0, 7},       {"2B00", 0x2B, 34, 0, 0},
        {"28", 0x28, 10, 0, 0},         {"2410", 0x24, 16, 0, 0},
        {"6A112610", 0x6A, 17, 38, 16}, {"A7FFFF0904D00034", 0xA7, 0xFFFF, 0, 0},
        {"3C", 0x3C, 8, 0, 0},          {"E7C8000904D00034", 0xE7, 200, 0, 0},
    };
    for (const auto& k : cases) {
        TReply r;
        TTokens t;
        t.ColMetaData({k.TypeInfo}).Done(DONE, 0x10, 0xC1, 0);
        // The reference points into the context, which r keeps alive for the rest of the loop
        // body. at() turns a missing column into an exception instead of a read past the list.
        const TTDSFieldInfo& f = r.Run(t).FieldInfos().at(0);
        EXPECT_EQ(f.TdsType, k.Type) << k.TypeInfo;
        EXPECT_EQ(f.Length, k.Length) << k.TypeInfo;
        EXPECT_EQ(f.Precision, k.Precision) << k.TypeInfo;
        EXPECT_EQ(f.Scale, k.Scale) << k.TypeInfo;
        EXPECT_EQ(f.Name, "c0");
    }
}

// Lengths and types are checked while the columns are read. A nullable integer of 3 bytes has no
// fixed type to become, and a scale of 8 exceeds the 7 digits a time can have. Letting either
// through would put the reader out of step in the rows.
TEST(TTDS7MetaData, RefusesImpossibleTypeInformation) {
    const struct {
        std::string TypeInfo;
        std::string Error;
    } cases[] = {
        {"2603", "Unacceptable length 3"}, {"6802", "Unacceptable length 2"},
        {"6D02", "Unacceptable length 2"}, {"01", "Unknown Sql type 1"},
        {"2A08", "Unacceptable length 8"}, {"2E", "Unknown Sql type 2E"},
    };
    for (const auto& k : cases) {
        TReply r;
        TTokens t;
        t.ColMetaData({k.TypeInfo}).Done(DONE, 0x10, 0xC1, 0);
        EXPECT_EQ(ErrorOf([&] { r.Run(t); }), k.Error) << k.TypeInfo;
    }
}

TEST(TTDS7MetaData, ReadsTextTableNamesTimestampsAndKeepsOrEmptiesTheDescription) {
    TReply r;
    TTokens t;
    // TEXT at 7.2: length, collation, two-part table name, then the column name.
    t.U8(0x81).U16(2).U32(0).U16(1).Hex("23FFFFFF7F0904D00034").U8(2).USVarChar(u"dbo").USVarChar(u"t");
    // User type 80 on the 8-byte binary column is what makes it a timestamp; the type byte alone
    // says binary.
    t.BVarChar(u"txt").U32(80).U16(0).Hex("AD0800").BVarChar(u"ts").Done(DONE, 0x10, 0xC1, 0);
    TReplyContext& c = r.Run(t);
    ASSERT_EQ(c.FieldInfos().size(), 2u);
    EXPECT_EQ(c.FieldInfos()[0].TableName, "dbo.t");
    EXPECT_EQ(c.FieldInfos()[0].Name, "txt");
    EXPECT_TRUE(c.FieldInfos()[1].IsTimestamp);
    EXPECT_FALSE(c.FieldInfos()[0].IsTimestamp);

    // A column count of 0xFFFF means that no metadata is sent. The previous description has to
    // survive, because it is the one that tells how the coming rows are laid out.
    TTokens keep;
    keep.U8(0x81).U16(0xFFFF).Done(DONE, 0x10, 0xC1, 0);
    r.Run(keep);
    EXPECT_EQ(c.FieldInfos().size(), 2u) << "0xFFFF keeps the previous description";
    EXPECT_FALSE(c.RowsSeen());

    // Clears what the two replies before left behind, so that ResultSetSeen below speaks of the
    // reply with 0 columns alone.
    c.ResetState();
    TTokens none;
    none.U8(0x81).U16(0).Done(DONE, 0, 0xC3, 0);
    r.Run(none);
    EXPECT_TRUE(c.FieldInfos().empty());
    EXPECT_FALSE(c.ResultSetSeen());
}

TEST(TTDS7MetaData, ChoosesTheCodePageBySortIdThenByLcid) {
    TReply r;
    TTDSCollation sortId{0x0409, 0x00D0, 52};
    EXPECT_EQ(r.Context->GetEncoding(sortId), Encoding::GetEncoding(1252));
    TTDSCollation russian{0x0419, 0x00D0, 0};
    EXPECT_EQ(r.Context->GetEncoding(russian), Encoding::GetEncoding(1251));
    TTDSCollation japanese{0x0411, 0x00D0, 0};
    EXPECT_EQ(r.Context->GetEncoding(japanese), Encoding::GetEncoding(932));
    TTDSCollation none{0, 0, 0};
    EXPECT_EQ(r.Context->GetEncoding(none), Encoding::Default());
}

TEST(TTDS7MetaData, ContextsOnSeveralThreadsGetOneEncodingPerCodePage) {
    const TTDSCollation collations[] = {{0x0419, 0x00D0, 0},
                                        {0x0411, 0x00D0, 0},
                                        {0x0408, 0x00D0, 0},
                                        {0x0409, 0x00D0, 198},
                                        {0x0412, 0x00D0, 0}};
    // Sized before the threads start. A thread then writes to its own element and the outer list
    // does not move, so no lock is needed. What the threads share is the lookup of encodings.
    std::vector<std::vector<Encoding*>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            TReply r;
            for (const TTDSCollation& c : collations)
                seen[t].push_back(r.Context->GetEncoding(c));
        });
    for (std::thread& t : threads)
        t.join();
    // Pointers are compared: for one code page the threads must have received the same object, not
    // equal copies.
    for (size_t t = 1; t < seen.size(); ++t)
        EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen[0][0], Encoding::GetEncoding(1251));
    // This collation has the locale 0x0409, which in the other test stands beside code page 1252,
    // but the sort id 198. Code page 936 shows that the sort id is looked at before the locale.
    EXPECT_EQ(seen[0][3], Encoding::GetEncoding(936));
}

TEST(TTDS7MetaData, ReadsNoCollationAtVersion70AndTwoByteUserTypesBefore72) {
    TReply r(TdsVersions::Tds70);
    TTokens t;
    // At 7.0 the user type has two bytes and the length C800 is followed directly by the name. A
    // reader that expected the five collation bytes here would swallow the name and the start of
    // the DONE.
    t.U8(0x81).U16(1).U16(0).U16(1).Hex("E7C800").BVarChar(u"n").Done(DONE, 0x10, 0xC1, 0, false);
    const TTDSFieldInfo& f = r.Run(t).FieldInfos().at(0);
    EXPECT_EQ(f.Length, 200u);
    EXPECT_EQ(f.Collation.LcidLow, 0);
    EXPECT_EQ(f.Name, "n");
}

// ---- values

TEST(TTDS7Values, ANullBitmapRowMarksItsNullColumns) {
    TReply r;
    TTokens t;
    // Nine columns need two bitmap bytes, and the lowest bit belongs to the first column. In FE 01
    // bit 0 is clear, so column 0 has a value; the other seven bits and bit 0 of the second byte
    // make columns 1 to 8 NULL. Just one value follows, 01 01.
    t.ColMetaData(std::vector<std::string>(9, "2601"))
        .U8(0xD2)
        .Hex("FE01")
        .Hex("0101")
        .Done(DONE, 0x10, 0xC1, 1);
    TReplyContext& c = r.Run(t);
    TTDSCellValues cells(9);
    ASSERT_TRUE(c.FetchRow(cells, false));
    EXPECT_FALSE(cells[0].IsNull);
    EXPECT_EQ(cells[0].Data, TBytes{1});
    for (int i = 1; i < 9; ++i)
        EXPECT_TRUE(cells[size_t(i)].IsNull) << i;
}

TEST(TTDS7Values, ANullBitmapRowOfAWideResultReadsEveryColumn) {
    TReply r;
    TTokens t;
    const size_t columns = 4096;
    t.ColMetaData(std::vector<std::string>(columns, "2601")).U8(0xD2);
    // 4096 columns take 512 bitmap bytes. The last one is 0x7F, which leaves its top bit clear, so
    // the final column is the one with a value. A bitmap buffer sized for fewer columns would show
    // here.
    for (size_t i = 0; i < columns / 8; ++i)
        t.U8(i + 1 == columns / 8 ? 0x7F : 0xFF);
    t.Hex("0109").Done(DONE, 0x10, 0xC1, 1);
    TReplyContext& c = r.Run(t);
    TTDSCellValues cells(columns);
    ASSERT_TRUE(c.FetchRow(cells, false));
    EXPECT_FALSE(cells[columns - 1].IsNull);
    EXPECT_EQ(cells[columns - 1].Data, TBytes{9});
    EXPECT_TRUE(cells[0].IsNull && cells[columns - 2].IsNull);
}

TEST(TTDS7Values, ReadsPlpValuesOfKnownAndUnknownLength) {
    // A value starts with an eight-byte total, then chunks with four-byte lengths, and a chunk of
    // length 0 ends it. FE and seven FF mean an unknown total, eight FF mean NULL without chunks.
    // A known total must agree with the chunks: 3 + 4 is the announced 7, while 3 of 5 is an
    // error. A total above 2147483647 is refused before a chunk is read.
    const struct {
        std::string Value;
        bool Null;
        std::string Data;
        std::string Error;
    } cases[] = {
        {"FEFFFFFFFFFFFFFF 03000000616263 0400000064656667 00000000", false, "61626364656667", ""},
        {"0700000000000000 03000000616263 0400000064656667 00000000", false, "61626364656667", ""},
        {"FFFFFFFFFFFFFFFF", true, "", ""},
        {"0000000000000000 00000000", false, "", ""},
        {"FDFFFFFFFFFFFFFF 00000000", false, "", "Broken packet"},
        {"0000008000000000 00000000", false, "", "Data length 2147483648 exceeds MaxInt"},
        {"0500000000000000 0300000061626300000000", false, "",
         "Broken packet, data length 3 exceeds field length 5"},
    };
    for (const auto& k : cases) {
        TReply r;
        TTokens t;
        t.ColMetaData({"A7FFFF0904D00034"}).U8(0xD1).Hex(k.Value).Done(DONE, 0x10, 0xC1, 1);
        TReplyContext& c = r.Run(t);
        TTDSCellValues cells(1);
        const std::string error = ErrorOf([&] { c.FetchRow(cells, false); });
        if (!k.Error.empty()) {
            EXPECT_EQ(error, k.Error) << k.Value;
            continue;
        }
        EXPECT_EQ(error, "(no error)") << k.Value;
        EXPECT_EQ(cells[0].IsNull, k.Null) << k.Value;
        // Set for the NULL value as well, since it follows from the column's type and not from the
        // data.
        EXPECT_TRUE(cells[0].IsPLP);
        EXPECT_EQ(ToHex(cells[0].Data.data(), cells[0].Data.size()), k.Data) << k.Value;
    }
}

TEST(TTDS7Values, ReadsEachLengthFormAndRefusesAValueLongerThanItsColumn) {
    // NULL looks different for the length forms: 00 in one byte, FFFF in two, FFFFFFFF in four.
    // For a two-byte length 0000 is an empty text and not NULL. A length above the column's is
    // refused, so the cell cannot be made larger than its description allows.
    const struct {
        std::string TypeInfo;
        std::string Value;
        std::string Text;
        std::string Error;
    } cases[] = {
        {"2604", "00", "NULL", ""},
        {"2604", "0400000080", "-2147483648", ""},
        {"2604", "0801000000", "", "Broken packet, data length 8 exceeds field length 4"},
        {"A70A000904D00034", "FFFF", "NULL", ""},
        {"A70A000904D00034", "0000", "", ""},
        {"A704000904D00034", "050061626364", "", "Broken packet, data length 5 exceeds field length 4"},
        {"38", "FFFFFFFF", "-1", ""},
        {"6200010000", "FFFFFFFF", "NULL", ""},
        {"2410", "10 FF19966F868B11D0B42D00C04FC964FF", "6f9619ff-8b86-d011-b42d-00c04fc964ff", ""},
        {"22FFFFFF7F 0104 00", "00", "NULL", ""},
        {"22FFFFFF7F 0104 00", "10 00112233445566778899AABBCCDDEEFF 0000000000000000 03000000 010203",
         "010203", ""},
    };
    for (const auto& k : cases) {
        TReply r;
        TTokens t;
        // An image column carries its table name between type and column name, which ColMetaData
        // is not used for, so this description is written by hand.
        if (k.TypeInfo.rfind("22", 0) == 0)
            t.U8(0x81).U16(1).U32(0).U16(1).Hex("22FFFFFF7F").U8(1).USVarChar(u"t").BVarChar(u"c0");
        else
            t.ColMetaData({k.TypeInfo});
        t.U8(0xD1).Hex(k.Value).Done(DONE, 0x10, 0xC1, 1);
        TReplyContext& c = r.Run(t);
        TTDSCellValues cells(1);
        const std::string error = ErrorOf([&] { c.FetchRow(cells, false); });
        if (!k.Error.empty()) {
            EXPECT_EQ(error, k.Error) << k.TypeInfo;
            continue;
        }
        ASSERT_EQ(error, "(no error)") << k.TypeInfo;
        EXPECT_EQ(CellText(c, c.FieldInfos()[0], cells[0]), k.Text) << k.TypeInfo << " " << k.Value;
    }
}

TEST(TTDS7Values, ConvertsMoney) {
    // Money is a count of ten-thousandths. The eight-byte form sends its high half first, with the
    // bytes of a half in little-endian order: 00000000 10270000 is 0x2710, 10000, which is 1. The
    // four-byte form is a single signed number, so FFFFFFFF is -0.0001.
    const struct {
        std::string Bytes;
        std::string Text;
        double Double;
    } cases[] = {
        {"0000000010270000", "1", 1.0},
        {"FFFFFFFF", "-0.0001", -0.0001},
        {"00000080", "-214748.3648", -214748.3648},
        {"0000008000000000", "-922337203685477.5808", -922337203685477.5808},
        {"FFFFFF7FFFFFFFFF", "922337203685477.5807", 922337203685477.5807},
        {"00000000", "0", 0},
    };
    for (const auto& k : cases) {
        const TBytes b = Bytes(k.Bytes);
        EXPECT_EQ(DecimalText(TTDSCommandContext::MoneyToNumeric(b.data(), int32_t(b.size()))), k.Text);
        EXPECT_DOUBLE_EQ(TTDSCommandContext::MoneyToDouble(b.data(), int32_t(b.size())), k.Double);
        const DB_NUMERIC n = TTDSCommandContext::MoneyToNumeric(b.data(), int32_t(b.size()));
        EXPECT_EQ(n.precision, b.size() == 4 ? 10 : 19);
        EXPECT_EQ(n.scale, 4);
    }
    // A null pointer with a size of 3: the size has to be refused before the bytes are touched.
    EXPECT_EQ(ErrorOf([] { TTDSCommandContext::MoneyToCurrency(nullptr, 3); }),
              "Packet reading error: Wrong Currency size 3");
}

TEST(TTDS7Values, ConvertsDatesAndTimes) {
    // DATETIME counts days from 1900 and 300ths of a second: 2C01 is 300, one second.
    // SMALLDATETIME counts minutes: 9F05 is 1439, 23:59. TIME(0) counts seconds: F0B000 is 45296,
    // which is 12:34:56.
    const struct {
        uint8_t Type;
        int32_t Scale;
        std::string Bytes;
        std::string Stamp;
    } cases[] = {
        {0x3D, 0, "000000002C010000", "1900-01-01 00:00:01.000000"},
        {0x3D, 0, "462EFFFF00000000", "1753-01-01 00:00:00.000000"},
        {0x3D, 0, "7F242D00FF818B01", "9999-12-31 23:59:59.997000"},
        {0x3A, 0, "00000000", "1900-01-01 00:00:00.000000"},
        {0x3A, 0, "FFFF9F05", "2079-06-06 23:59:00.000000"},
        {0x28, 0, "000000", "0001-01-01"},
        {0x28, 0, "DAB937", "9999-12-31"},
        {0x29, 7, "FFBF692AC9", "23:59:59.999999"},
        {0x29, 0, "F0B000", "12:34:56.000000"},
        {0x2A, 7, "0000000000000000", "0001-01-01 00:00:00.000000"},
        {0x2A, 7, "FFBF692AC9DAB937", "9999-12-31 23:59:59.999999"},
        {0x2A, 3, "EBD8BF0119410B", "2020-05-17 08:09:10.123000"},
        {0x2A, 2, "FFD583DAB937", "9999-12-31 23:59:59.990000"},
    };
    for (const auto& k : cases) {
        const TBytes b = Bytes(k.Bytes);
        TSQLTimeStamp t{};
        TTDS7CommandContext::BytesToSQLTimeStamp(k.Type, k.Scale, b.data(), int32_t(b.size()), t);
        // The two flags choose whether date and time are printed: TIME has no date and DATE has no
        // time.
        EXPECT_EQ(StampText(t, k.Type != 0x29, k.Type != 0x28), k.Stamp) << k.Bytes;
        // A seventh digit is dropped on reading, so only shorter scales come back whole.
        if (k.Type == 0x2A && k.Scale != 7) {
            uint8_t back[8] = {};
            TTDS7CommandContext::EncodeDateTime2(t, k.Scale, back);
            EXPECT_EQ(ToHex(back, b.size()), ToHex(b.data(), b.size())) << "round trip " << k.Bytes;
        }
    }
    // DATETIME day 0 tick 300 is the client's day 2 and one second.
    const TBytes dt = Bytes("000000002C010000");
    EXPECT_DOUBLE_EQ(TTDS7CommandContext::BytesToDateTime(0x3D, 0, dt.data(), 8), 2 + 1.0 / 86400);
    // TIME(7) one tick below midnight: the last millisecond of the day.
    const TBytes tm = Bytes("FFBF692AC9");
    EXPECT_DOUBLE_EQ(TTDS7CommandContext::BytesToDateTime(0x29, 7, tm.data(), 5),
                     (86400000.0 - 1) / 86400000.0);
    const TBytes d = Bytes("DAB937");
    // The client's day number for the last date DATE can hold. A date alone gives a whole number,
    // with no fraction for the time.
    EXPECT_DOUBLE_EQ(TTDS7CommandContext::BytesToDateTime(0x28, 0, d.data(), 3), 2958465);
    // The size has to fit the scale: at scale 7 the time takes five bytes, so four are refused and
    // not padded.
    EXPECT_EQ(ErrorOf([&] { TTDS7CommandContext::BytesToDateTime(0x29, 7, tm.data(), 4); }),
              "Packet reading error: 4 bytes of scale 7 are no TIME value");
    EXPECT_EQ(ErrorOf([&] { TTDS7CommandContext::BytesToDateTime(0x30, 0, tm.data(), 4); }),
              "Packet reading error: DateTime type 48");
    EXPECT_EQ(ErrorOf([&] { TTDS7CommandContext::BytesToDateTime(0x3D, 0, tm.data(), 5); }),
              "Packet reading error: Wrong TDS_DATETIMNTYPE size 5");
}

TEST(TTDS7Values, KeepsTheOffsetRecordRuleAndRefusesOffsetsBeyond14Hours) {
    // The hour carries the sign and the minute is positive: -330 is -5 and 30. When the hour is 0
    // it cannot carry a sign, so the minute does: -30 is 0 and -30. Encoding has to undo both
    // forms.
    const struct {
        int16_t Offset;
        int16_t Hour;
        int16_t Minute;
    } cases[] = {{-330, -5, 30}, {-30, 0, -30},  {330, 5, 30}, {0, 0, 0},
                 {840, 14, 0},   {-840, -14, 0}, {-59, 0, -59}};
    for (const auto& k : cases) {
        TBytes b = Bytes("00000000000000DAB937");
        b.resize(10);
        // The layout is five bytes of time, three of date at 5 to 7 and two of offset at 8 and 9,
        // low byte first. These lines move the date to its place before the offset is written
        // behind it.
        b[3] = 0;
        b[5] = 0xDA;
        b[6] = 0xB9;
        b[7] = 0x37;
        b[8] = uint8_t(k.Offset);
        b[9] = uint8_t(uint16_t(k.Offset) >> 8);
        TSQLTimeStampOffset t{};
        TTDS7CommandContext::BytesToSQLTimeStampOffset(7, 10, b.data(), t);
        EXPECT_EQ(t.TimeZoneHour, k.Hour) << k.Offset;
        EXPECT_EQ(t.TimeZoneMinute, k.Minute) << k.Offset;
        EXPECT_EQ(t.Year, 9999);
        uint8_t back[10];
        TTDS7CommandContext::EncodeDateTimeOffset(t, 7, back);
        EXPECT_EQ(ToHex(back, 10), ToHex(b.data(), 10)) << k.Offset;
    }
    TBytes bad = Bytes("00000000000000DAB9374903"); // 841
    // Removes two of the leading zero bytes, which leaves ten: five of time, DAB937 and 4903.
    // 0x0349 is 841 minutes, one more than the 14 hours allowed.
    bad.erase(bad.begin() + 5);
    bad.erase(bad.begin() + 5);
    TSQLTimeStampOffset t{};
    EXPECT_EQ(ErrorOf([&] { TTDS7CommandContext::BytesToSQLTimeStampOffset(7, 10, bad.data(), t); }),
              "Wrong TDS_DATETIMEOFFSETNTYPE offset value 841");
}

TEST(TTDS7Values, EncodesDateTime2RoundingHalfUpWithCarries) {
    TSQLTimeStamp t{2020, 12, 31, 23, 59, 59, 999999};
    uint8_t b[8];
    // At scale 2 the fraction .999999 rounds up to a full second. The carry must run through
    // minute, hour, day and month into the next year; without it the time would hold 24:00:00,
    // which is no valid value.
    TTDS7CommandContext::EncodeDateTime2(t, 2, b);
    TSQLTimeStamp back{};
    // At scale 2 the value has six bytes, three of time and three of date, so the last two of the
    // buffer are not passed on.
    TTDS7CommandContext::BytesToSQLTimeStamp(0x2A, 2, b, 6, back);
    EXPECT_EQ(StampText(back, true, true), "2021-01-01 00:00:00.000000");
    // 5000 microseconds are exactly half of a hundredth, the case that tells rounding half up from
    // cutting off.
    t = {2020, 1, 1, 0, 0, 0, 5000};
    TTDS7CommandContext::EncodeDateTime2(t, 2, b);
    TTDS7CommandContext::BytesToSQLTimeStamp(0x2A, 2, b, 6, back);
    EXPECT_EQ(StampText(back, true, true), "2020-01-01 00:00:00.010000") << "half up";
    t = {2020, 1, 1, 0, 0, 0, 123456};
    TTDS7CommandContext::EncodeDateTime2(t, 7, b);
    TTDS7CommandContext::BytesToSQLTimeStamp(0x2A, 7, b, 8, back);
    EXPECT_EQ(StampText(back, true, true), "2020-01-01 00:00:00.123456");
}

TEST(TTDS7Values, DecodesSqlVariantValues) {
    // The data holds a base type, the number of property bytes, the properties and the value. In
    // 6A 02 05 02 01 96000000 the properties are precision 5 and scale 2, the sign byte 1 means
    // positive, and 0x96 is 150, which gives 1.5. A wrong property count, a value longer than its
    // stated maximum, a missing value or an undefined base type is refused.
    const struct {
        std::string Data;
        std::string Text;
        std::string Error;
    } cases[] = {
        {"3000C8", "200", ""},
        {"3800 00000080", "-2147483648", ""},
        {"26002A000000", "42", ""},
        {"A7070904D00034 0A00 616263", "616263", ""},
        {"E7070904D00034 0A00 61006200", "ab", ""},
        {"6A0205020196000000", "1.5", ""},
        {"2400FF19966F868B11D0B42D00C04FC964FF", "6f9619ff-8b86-d011-b42d-00c04fc964ff", ""},
        {"A5020A00", "bytes ", ""},
        {"A7060904D0000A00 616263", "", "Broken sql_variant value of base type 167"},
        {"A7070904D00034 0200 616263", "", "Broken packet, data length 3 exceeds field length 2"},
        {"3000", "", "Broken sql_variant value of base type 48"},
        {"6A020A02", "0", ""},
        {"FF00", "", "Broken sql_variant value of base type 255"},
    };
    for (const auto& k : cases) {
        TReply r;
        TTDSCellValue cell;
        cell.Data = Bytes(k.Data);
        Variant v;
        const std::string error = ErrorOf([&] { v = r.Context->ReadColumnValue(cell); });
        if (!k.Error.empty()) {
            EXPECT_EQ(error, k.Error) << k.Data;
            continue;
        }
        if (k.Text.rfind("Unknown", 0) == 0) {
            EXPECT_EQ(error, k.Text);
            continue;
        }
        ASSERT_EQ(error, "(no error)") << k.Data;
        // Text in a code page comes back as raw bytes in a string, so it is compared in
        // hexadecimal.
        if (v.VType() == varString && k.Data.rfind("A7", 0) == 0) {
            const std::string s = v.AsString();
            EXPECT_EQ(HexOf(reinterpret_cast<const uint8_t*>(s.data()), s.size()), k.Text);
        } else {
            EXPECT_EQ(VariantText(v), k.Text) << k.Data;
        }
    }
    TReply r;
    TTDSCellValue empty;
    EXPECT_TRUE(r.Context->ReadColumnValue(empty).IsEmpty());
    // Reading an empty cell also sets IsNull on the cell itself, which is therefore passed by a
    // reference that can be changed.
    EXPECT_TRUE(empty.IsNull);
}

TEST(TTDS7Values, SqlVariantDateTimeOffsetKeepsItsOwnClockTime) {
    // 2020-01-01 10:00 UTC with offset +02:00 reads 12:00 +02:00.
    TReply r;
    TTDSCellValue cell;
    TTokens t;
    // Three header bytes (base type, property count, scale 7) and ten of value. The memcpy at
    // offset 3 writes the encoder's bytes over those ten.
    t.Hex("2B0107").Hex("00C0AB2F86").U8(0).U8(0).U8(0).U16(120);
    cell.Data = t.B;
    TSQLTimeStampOffset utc{2020, 1, 1, 10, 0, 0, 0, 2, 0};
    uint8_t b[10];
    TTDS7CommandContext::EncodeDateTimeOffset(utc, 7, b);
    std::memcpy(cell.Data.data() + 3, b, 10);
    const Variant v = r.Context->ReadColumnValue(cell);
    EXPECT_EQ(VariantText(v), "2020-1-1 12:0 2:0");
}

// ---- splitting

TBytes MixedReply(size_t bigValue) {
    // The seven columns use different length forms: one byte, two bytes, chunked with known and
    // unknown total, and a length implied by the scale. A packet cut thus falls into each kind of
    // field at some point.
    TTokens t;
    t.ColMetaData({"2604", "E7C8000904D00034", "6A0A1202", "2B07", "A5FFFF", "A7FFFF0904D00034", "2410"});
    for (int row = 0; row < 3; ++row) {
        t.U8(0xD1).Hex("04").U32(uint32_t(row * 1000003));
        t.U16(10).Wide(u"\u65e5\u672c\u0416xy");
        t.Hex("0A 01 D2029649 00000000 00");
        t.Hex("0A 0010ACD153 DAB937").U16(uint16_t(-330));
        t.U64(bigValue);
        // Chunks of at most 30000 bytes, closed by a length of 0. 200000 bytes make six full
        // chunks and one of 20000; 5 bytes make a single one. The total announced before must
        // equal their sum.
        for (size_t at = 0; at < bigValue; at += 30000) {
            const size_t n = std::min<size_t>(30000, bigValue - at);
            t.U32(uint32_t(n));
            // The byte depends on its position and on the row, so a byte that is lost, doubled or
            // shifted at a packet border changes the text.
            for (size_t i = 0; i < n; ++i)
                t.U8(uint8_t((at + i) * 7 + size_t(row)));
        }
        t.U32(0);
        t.Hex("FEFFFFFFFFFFFFFF 03000000616263 00000000");
        t.Hex("10 FF19966F868B11D0B42D00C04FC964FF");
    }
    t.Done(DONE, 0x10, 0xC1, 3);
    return t.B;
}

std::string Decode(const TBytes& reply, const std::vector<size_t>& sizes) {
    TReply r;
    r.Context->Script(reply, sizes);
    return ReplyText(*r.Context);
}

TEST(TTDS7Split, ASmallReplyCutAtEveryByteDecodesToTheSameValues) {
    const TBytes reply = MixedReply(5);
    const std::string whole = Decode(reply, {});
    // The comparisons below prove only that cuts change nothing. This line first makes sure that
    // the uncut text holds properly decoded values: 10:00 UTC less 330 minutes is 04:30.
    ASSERT_NE(whole.find("9999-12-31 04:30:00.000000-05:30"), std::string::npos) << whole;
    ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 4);
    for (size_t at = 1; at < reply.size(); ++at)
        ASSERT_EQ(Decode(reply, {at}), whole) << "cut at " << at;
    // The middle packet of 7 bytes lets one value stretch over three packets, which a single cut
    // cannot do.
    for (size_t at = 1; at + 7 < reply.size(); at += 5)
        ASSERT_EQ(Decode(reply, {at, 7}), whole) << "cuts at " << at << " and " << at + 7;
}

TEST(TTDS7Split, ALargeReplyAcrossPageBoundariesDecodesToTheSameValues) {
    const TBytes reply = MixedReply(200000);
    const std::string whole = Decode(reply, {});
    for (const size_t packet : {size_t(512 - 8), size_t(4088), size_t(32759), size_t(65532), size_t(70001)}) {
        std::vector<size_t> sizes(reply.size() / packet, packet);
        // The packets listed are full ones and what remains forms the last. When the size divides
        // evenly one is taken off, so that the final packet is not empty.
        if (reply.size() % packet == 0)
            sizes.pop_back();
        ASSERT_EQ(Decode(reply, sizes), whole) << "packets of " << packet;
    }
}

// ---- output values and fetch

struct TParams {
    std::vector<std::string> Log;
    // Both events write into one log, so their order can be checked. They hold this, hence a
    // TParams must not be moved after it is built.
    TTDSOnParamSetNull SetNull = [this](int32_t idx, int32_t, bool isNull) {
        Log.push_back("null " + std::to_string(idx) + " " + (isNull ? "1" : "0"));
    };
    TTDSOnParamSetValue SetValue = [this](int32_t idx, int32_t, const Variant& v) {
        Log.push_back("value " + std::to_string(idx) + " " + std::to_string(v.VType()) + " " +
                      VariantText(v));
    };
};

TEST(TTDS7OutputValues, StoresEachTypeThroughTheParameterEvents) {
    // An entry is the Idx, the Variant type and the text. For the nullable integer the size of the
    // data picks the type: one byte gives type 17 and 200, two bytes give type 2 and -2, and three
    // are refused. The text expected for a decimal is the same in either form, and user type 8
    // asks for the double.
    const struct {
        uint8_t Type;
        uint32_t UserType;
        std::string Bytes;
        std::string Logged;
    } cases[] = {
        {0x26, 0, "C8", "value 3 17 200"},
        {0x30, 0, "C8", "value 3 17 200"},
        {0x26, 0, "FEFF", "value 3 2 -2"},
        {0x26, 0, "FFFFFFFFFFFFFF7F", "value 3 20 9223372036854775807"},
        {0x26, 0, "010203", "Unknown TDS_INTNTYPE Data.Size 3"},
        {0x6D, 0, "0102", "Unknown TDS_FLTNTYPE Data.Size 2"},
        {0x25, 0, "", ""},
        {0x2D, 0, "0102", "value 3 8209 bytes 0102"},
        {0x32, 0, "01", "value 3 11 True"},
        {0x6C, 8, "0196000000", "value 3 5 1.5"},
        {0x3C, 0, "0000000010270000", "value 3 5 1"},
        {0x10, 0, "01", "Unknown FieldInfo.TdsFieldType 16"},
        // text is the TDS 7 context's own
        {0xE7, 0, "6100", "value 3 258 a"},
    };
    for (const auto& k : cases) {
        TReply r;
        TParams p;
        TTDSParamRef ref;
        ref.Idx = 3;
        ref.UserType = k.UserType;
        TTDSFieldInfo info;
        info.TdsType = k.Type;
        info.Precision = 5;
        info.Scale = 2;
        info.TypeDetails = &Tds7TypeTable()[k.Type];
        TTDSCellValue cell;
        cell.Data = Bytes(k.Bytes);
        const std::string error =
            ErrorOf([&] { r.Context->StoreParamValue(p.SetNull, p.SetValue, nullptr, ref, info, cell); });
        ASSERT_GE(p.Log.size(), 1u);
        // The not-null event comes before the value is converted, so it is logged even for the
        // types that then raise.
        EXPECT_EQ(p.Log[0], "null 3 0");
        if (k.Logged.rfind("Unknown", 0) == 0) {
            EXPECT_EQ(error, k.Logged);
            continue;
        }
        EXPECT_EQ(error, "(no error)") << int(k.Type);
        if (k.Logged.empty()) {
            EXPECT_EQ(p.Log.size(), 1u) << "an empty binary delivers nothing";
            continue;
        }
        ASSERT_EQ(p.Log.size(), 2u);
        // Only as much of the entry as the table lists is compared.
        EXPECT_EQ(p.Log[1].substr(0, k.Logged.size()), k.Logged) << p.Log[1];
    }
    TReply r;
    TParams p;
    TTDSParamRef ref;
    TTDSFieldInfo info;
    info.TdsType = 0x6C;
    info.Precision = 5;
    info.Scale = 2;
    TTDSCellValue cell;
    cell.Data = Bytes("0196000000");
    r.Context->StoreParamValue(p.SetNull, p.SetValue, nullptr, ref, info, cell);
    // The type number is asked for at run time, because the BCD Variant type is not a fixed
    // constant like 5 or 17.
    EXPECT_EQ(p.Log.at(1), "value 0 " + std::to_string(VarFMTBcd()) + " 1.5") << "a decimal is a BCD";
    cell.IsNull = true;
    p.Log.clear();
    r.Context->StoreParamValue(p.SetNull, p.SetValue, nullptr, ref, info, cell);
    // A NULL raises the null event alone; the bytes still in the cell are not delivered.
    EXPECT_EQ(p.Log, std::vector<std::string>{"null 0 1"});
}

TEST(TTDS7OutputValues, AnOutputTextWithoutBlobCreatesOneAndFillsIt) {
    TReply r;
    // Null at first, so the context finds no blob to fill. It must then create one, hand it over
    // through the value event and write the text into that same object.
    TSharedObject* given = nullptr;
    r.Context->OnParamGetObject = [&](int32_t, int32_t) { return given; };
    r.Context->OnParamSetValue = [&](int32_t, int32_t, const Variant& v) {
        given = dynamic_cast<TSharedObject*>(static_cast<TObject*>(v.RawRef()));
    };
    TTDSParamRef ref;
    TTDSFieldInfo info;
    info.TdsType = 0x23;
    info.TypeDetails = &Tds7TypeTable()[0x23];
    TTDSCellValue cell;
    cell.Data = Bytes("616263");
    r.Context->StoreParamValue(nullptr, r.Context->OnParamSetValue, nullptr, ref, info, cell);
    auto* blob = dynamic_cast<TBlob*>(given);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->GetSize(), 3u);
    char text[4] = {};
    blob->Read(0, 3, text);
    EXPECT_STREQ(text, "abc");
    // The event stored a bare pointer, so the test is left holding the new blob and has to let go
    // of it.
    TSharedObject::Release(blob);
}

TEST(TTDS7OutputValues, ReadsReturnValuesAndHandsThemOn) {
    struct TContext : TReplyContext {
        using TReplyContext::TReplyContext;
        void ProcessReturnValue(uint16_t ordinal, const std::string& name, uint8_t status,
                                const TTDSFieldInfo& info, const TTDSCellValue& cell) override {
            // Logs the arguments as they arrive. Type 56 is 0x38: the nullable integer of length 4
            // has been mapped to its fixed type by then, and the name still has its at sign.
            Seen += std::to_string(ordinal) + name + std::to_string(status) + ":" +
                    std::to_string(info.TdsType) + ":" + ToHex(cell.Data.data(), cell.Data.size()) + ";";
        }
        std::string Seen;
    };
    auto protocol = TReplyProtocol::New();
    protocol->SetLoginAcknowledged(true);
    auto c = TTDSCommandContext::Create<TContext>(protocol.get());
    TTokens t;
    t.U8(0xAC).U16(2).BVarChar(u"@p").U8(1).U32(0).U16(1).Hex("2604").Hex("0407000000");
    t.Done(DONEPROC, 0, 0, 0);
    c->Script(t.B);
    c->NextResult();
    EXPECT_EQ(c->Seen, "2@p1:56:07000000;");
}

TEST(TTDS7Fetch, AnswersFalseAfterTheEndOfTheResult) {
    TReply r;
    TTokens t;
    t.ColMetaData({"2604"}).U8(0xD1).Hex("0401000000").Done(DONE, 0x11, 0xC1, 1);
    t.ColMetaData({"2604"}).Done(DONE, 0x10, 0xC1, 0);
    TReplyContext& c = r.Run(t);
    TTDSCellValues cells(1);
    EXPECT_TRUE(c.FetchRow(cells, false));
    EXPECT_TRUE(c.EndOfResult());
    EXPECT_FALSE(c.FetchRow(cells, false));
    EXPECT_TRUE(c.ReadStream().HasData()) << "nothing read";
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

using namespace testutil;

TEST(TTDS7StoreText, StoresCharacterDataAsUtf8OrUtf16TranslatedTrimmedAndClipped) {
    auto protocol = TReplyProtocol::New();
    auto context = TReplyContext::New(protocol.get());
    context->SetTranslateChars(true);
    TStringHeap heap;
    TTDSFieldInfo cyrillic;
    cyrillic.TdsType = TdsTypes::BIGVARCHRTYPE;
    cyrillic.TypeDetails = &Tds7TypeTable()[TdsTypes::BIGVARCHRTYPE];
    cyrillic.Collation = {0x0419, 0x00D0, 0};
    const TBytes privet = {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, ' ', ' ', 0};
    // The length goes in as the size of the source and comes back as the size of the result, so it
    // is set anew before the calls that follow.
    int32_t len = int32_t(privet.size());
    // With trimming switched on, the closing zero and the two blanks must go, and the six letters
    // are translated from code page 1251 to UTF-8.
    auto* ansi = static_cast<const char*>(
        context->StoreAnsiValue(cyrillic, privet.data(), len, 100, true, false, heap));
    EXPECT_EQ(std::string(ansi, size_t(len)), "Привет");
    len = int32_t(privet.size());
    // Returns a count of characters and not of bytes: the limit of 8 bytes leaves four of the six
    // letters.
    auto* wide = static_cast<const char16_t*>(
        context->StoreWideValue(cyrillic, privet.data(), len, 8, false, false, heap));
    EXPECT_EQ(std::u16string(wide, size_t(len)), u"Прив") << "clipped to 8 bytes";

    TTDSFieldInfo unicode;
    unicode.TdsType = TdsTypes::NVARCHARTYPE;
    unicode.TypeDetails = &Tds7TypeTable()[TdsTypes::NVARCHARTYPE];
    const TBytes ja = {0xE5, 0x65, 0x2C, 0x67};
    len = 4;
    ansi =
        static_cast<const char*>(context->StoreAnsiValue(unicode, ja.data(), len, 100, false, false, heap));
    EXPECT_EQ(std::string(ansi, size_t(len)), "日本");
    // No data and a null pointer must still give a readable, terminated empty text, because
    // callers look at the first character.
    len = 0;
    ansi = static_cast<const char*>(context->StoreAnsiValue(unicode, nullptr, len, 100, false, false, heap));
    EXPECT_EQ(len, 0);
    EXPECT_EQ(ansi[0], 0);
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// A TDS 7 protocol set up for MARS over a real TCP connection, with no login, whose
// server reads nothing: once Fill has run, the client's buffers take no more.
class TMarsOverTcp : public TTDS7Protocol {
public:
    static std::unique_ptr<TMarsOverTcp> New() { return Create<TMarsOverTcp>(); }
    void UseMars() { FSettings.MultipleActiveResultSets = true; }
};

struct TStalledMars {
    explicit TStalledMars(int32_t connectionTimeout) {
        // The settings come before CreateVio and the time-out before Connect, so that the
        // connection is made with both in place.
        Protocol->UseMars();
        Protocol->CreateVio("127.0.0.1", Listener.Port());
        Protocol->SetTimeout(connectionTimeout);
        Protocol->Vio()->Connect();
        Server = Listener.Accept();
        Protocol->SetPacketSize(4096);
    }
    ~TStalledMars() { ::close(Server); }
    int Socket() const { return int(dynamic_cast<TQvVioTcp*>(Protocol->Vio())->GetSocket()); }
    void Fill() const {
        std::vector<char> junk(65536, 0);
        // Writes past the protocol, straight to the socket, until a send that may not block fails.
        // At most 4096 * 64 KiB, 256 MiB, go out, so the loop ends even if the buffers are very
        // large. After that the protocol's next write has to wait.
        for (int i = 0; i < 4096 && ::send(Socket(), junk.data(), junk.size(), MSG_DONTWAIT) > 0; ++i) {
        }
    }
    // How long work took, ended by a shutdown of the client's socket after ten seconds.
    std::chrono::steady_clock::duration Time(const std::function<void()>& work) const {
        // The work runs on a thread of its own so that this one can end it. Time is taken before
        // the shutdown, which wakes a blocked call and lets join() return. An exception leaving
        // the thread would end the program, so the work passed in must catch its own.
        std::atomic<bool> done{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([&] {
            work();
            done = true;
        });
        while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto took = std::chrono::steady_clock::now() - start;
        if (!done)
            ::shutdown(Socket(), SHUT_RDWR);
        worker.join();
        return took;
    }
    TLoopbackListener Listener;
    std::unique_ptr<TMarsOverTcp> Protocol = TMarsOverTcp::New();
    int Server = -1;
};

TEST(TTDS7MarsWrites, AControlPacketToAServerThatStoppedReadingWaitsNoLongerThanTheConnectionTimeout) {
    // A FIN (here of a session given up at a close) went out with no write limit at all:
    // to a server that stopped reading, once the socket's buffers were full, it waited
    // for ever, the multiplexer's session lock held.
    TStalledMars mars(1);
    ASSERT_GE(mars.Server, 0);
    int holder = 0;
    // The session is opened before Fill, while its first packet can still be sent. Closing it
    // later is then the write that meets the full buffers.
    const TSMPSessionInfoPtr session = mars.Protocol->GetSMPSession(&holder);
    mars.Fill();
    const auto took = mars.Time([&] {
        try {
            mars.Protocol->CloseSMPSession(session->SessionId);
        } catch (const Exception&) {
        }
    });
    // The limit is one second. Five leave room for a slow machine and stay below the ten at which
    // Time would end the wait itself.
    EXPECT_LT(took, std::chrono::seconds(5));
    // The FIN could not go whole: the stream is out of step, the connection broken.
    EXPECT_TRUE(mars.Protocol->Broken());
}

TEST(TTDS7MarsWrites, ARequestsNewSessionOpensWithinTheRequestsOwnLimit) {
    // The SYN of a request's new session went out before the request's write limit was
    // set: it waited as long as the transport let it, and then read only "Write error".
    TStalledMars mars(8);
    ASSERT_GE(mars.Server, 0);
    auto context = TTDSCommandContext::Create<TSocketContext>(mars.Protocol.get());
    // One second for the request against eight for the connection: a wait below four seconds shows
    // which of the two ended it.
    context->SetDeadline(1);
    TTDSWriteMemoryStream& s = context->WriteStream();
    s.Clear();
    s.Reserve(8);
    s.WriteWideString(u"select 1");
    // The session does not exist yet. SendPacket has to open it, so its opening packet is the
    // first to meet the full buffers.
    mars.Fill();
    std::string error;
    const auto took =
        mars.Time([&] { error = ErrorOf([&] { context->SendPacket(TdsPacketTypes::SqlBatch, 0); }); });
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_EQ(error, Format(TdsConsts::SRequestNotRead, 1));
    EXPECT_TRUE(mars.Protocol->Broken());
}

TEST(TTDS7MarsWrites, ARequestCutWhileItWaitsForTheServersWindowBreaksTheConnection) {
    // The server takes the first packets and grants no more window; the request, part of
    // it sent, always ends as one cut part-way and the connection is not kept.
    // - By its own limit: the wait rounded the time left down and ended a hair early, and
    //   the request was then taken for a wait that may still be cancelled.
    // - By its own limit, not the transport's receive time-out, which every command sets
    //   as it begins (another thread's, shorter): that ended it at 1 s reading "Timeout
    //   expired", the session alone closed.
    // - With no limit of its own, by the receive time-out: the session alone was closed and
    //   the connection kept, as if the server had never seen a byte of this one.
    struct TRow {
        int32_t ReceiveTimeout; // 0: the connection's as set up
        int32_t Limit;          // the request's own, 0: none
        int32_t AtLeastMs;
    };
    // The first row lets the request's limit run alone. The second sets a receive time-out of 1 s
    // beside a limit of 2 s, and at least 1900 ms prove that the limit won. The third has no
    // limit, so the receive time-out must end the wait.
    for (const TRow& row : {TRow{0, 1, 0}, TRow{1, 2, 1900}, TRow{1, 0, 0}}) {
        SCOPED_TRACE(row.Limit);
        TStalledMars mars(30);
        ASSERT_GE(mars.Server, 0);
        int holder = 0;
        const TSMPSessionInfoPtr session = mars.Protocol->GetSMPSession(&holder);
        if (row.ReceiveTimeout > 0)
            mars.Protocol->SetReceiveTimeout(row.ReceiveTimeout);
        // Fill is not called here: the socket still takes data, and it is the session's send
        // window that stops the request part-way.
        TTDSWriteMemoryStream request;
        request.Clear();
        request.Reserve(8);
        // Ten packets of 4 KiB: more than the four the window lets out before an ACK.
        request.WriteWideString(std::u16string(20000, u'x'));
        std::string error;
        const auto took = mars.Time([&] {
            error = ErrorOf([&] {
                mars.Protocol->WritePacket(TdsPacketTypes::SqlBatch, 0, request, session->SessionId,
                                           row.Limit);
            });
        });
        EXPECT_GE(took, std::chrono::milliseconds(row.AtLeastMs));
        EXPECT_LT(took, std::chrono::seconds(5));
        // With a limit of its own the error must name it. Without one the wording is left open and
        // the broken connection is what counts.
        if (row.Limit > 0)
            EXPECT_EQ(error, Format(TdsConsts::SRequestNotRead, row.Limit));
        else
            EXPECT_NE(error, "(no error)");
        EXPECT_TRUE(mars.Protocol->Broken());
    }
}

TEST(TTDS7MarsWrites, AReplyIsWaitedForByItsOwnLimitNotTheReceiveTimeoutAnotherCommandSet) {
    // The reply's wait took the nearer of its own limit and the transport's receive
    // time-out, which another thread's command with a shorter time-out had set: it ended
    // at that command's second, not its own two.
    TStalledMars mars(30);
    ASSERT_GE(mars.Server, 0);
    auto context = TTDSCommandContext::Create<TSocketContext>(mars.Protocol.get());
    context->SetDeadline(2);
    TTDSWriteMemoryStream& s = context->WriteStream();
    s.Clear();
    s.Reserve(8);
    s.WriteWideString(u"select 1");
    context->SendPacket(TdsPacketTypes::SqlBatch, 0);
    // Set after the request went out, as another command on the same connection would. The wait
    // must last its own two seconds and not this one; 1900 ms allow for coarse timers.
    mars.Protocol->SetReceiveTimeout(1);
    int32_t length = 0;
    bool last = false;
    const auto took = mars.Time([&] { ErrorOf([&] { context->ReceivePacket(length, last); }); });
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(TTDS7MarsWrites, ARequestWaitsForAnotherSessionsStalledWriteNoLongerThanItsOwnLimit) {
    // The multiplexer's write lock was held across the transport write: with the server no
    // longer reading, a request on another session waited out the first request's limit
    // (8 s) on the lock, past its own (1 s).
    TStalledMars mars(30);
    ASSERT_GE(mars.Server, 0);
    int a = 0, b = 0;
    const TSMPSessionInfoPtr first = mars.Protocol->GetSMPSession(&a);
    const TSMPSessionInfoPtr second = mars.Protocol->GetSMPSession(&b);
    TSMPSession* stalled = mars.Protocol->SMPProtocol()->FindSession(first->SessionId);
    // Read before the writer starts, so that the change awaited below can come from its packet
    // alone.
    const uint32_t sent = stalled->SeqNumForSend();
    mars.Fill();
    const auto request = [](TTDSWriteMemoryStream& s) {
        s.Clear();
        s.Reserve(8);
        s.WriteWideString(u"select 1");
    };
    TTDSWriteMemoryStream firstRequest, secondRequest;
    request(firstRequest);
    request(secondRequest);
    std::thread writer([&] {
        // Swallows the writer's error. It is expected, since its connection is shut down, and must
        // not leave the thread.
        ErrorOf([&] {
            mars.Protocol->WritePacket(TdsPacketTypes::SqlBatch, 0, firstRequest, first->SessionId, 8);
        });
    });
    // The first request holds the lock once its packet is numbered, right before the write.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stalled->SeqNumForSend() == sent && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string error;
    const auto took = mars.Time([&] {
        error = ErrorOf([&] {
            mars.Protocol->WritePacket(TdsPacketTypes::SqlBatch, 0, secondRequest, second->SessionId, 1);
        });
    });
    ::shutdown(mars.Socket(), SHUT_RDWR);
    writer.join();
    // The second request's limit is 1 s and the first one's 8 s, so less than four seconds shows
    // that it did not wait for the first to give up.
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_EQ(error, Format(TdsConsts::SRequestNotRead, 1));
    EXPECT_TRUE(mars.Protocol->Broken());
}

} // namespace
} // namespace tessaly
