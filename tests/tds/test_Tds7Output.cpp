// Output parameters, statement handles and return status in scripted replies: which
// parameter reference a RETURNVALUE reaches (by name, by ordinal, after the result
// parameter's shift), and what value it delivers.

#include <gtest/gtest.h>

#include <map>

#include "datatypes/QvTimeStamp.h"
#include "runtime/PythonOracle.h"
#include "tds/Tds7TestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace TdsTypes;

// Deliveries to the command's parameters as the events see them.
struct TDelivered {
    // Keyed by the Idx of the parameter reference. Null flags and values arrive through separate
    // events and are kept apart, so a missing key in Values means that no value was delivered.
    // Test that with count(), because operator[] would insert an entry.
    std::map<int32_t, bool> Nulls;
    std::map<int32_t, Variant> Values;
};

struct OutputFixture : ::testing::Test {
    // Declared before Context, which is built on it, so that it is also destroyed after it.
    std::unique_ptr<TReplyProtocol> Protocol = TReplyProtocol::New();
    std::unique_ptr<TReplyContext> Context = TReplyContext::New(Protocol.get());
    TDelivered Got;

    void SetUp() override {
        // The login state takes part in how tokens are read, as the DONE and line number tests of
        // the protocol show, so it is set before a reply is scripted.
        Protocol->SetLoginAcknowledged(true);
        Context->OnParamSetNull = [this](int32_t idx, int32_t, bool value) { Got.Nulls[idx] = value; };
        Context->OnParamSetValue = [this](int32_t idx, int32_t, const Variant& value) {
            Got.Values[idx] = value;
        };
    }
    void Version(uint32_t version) { Protocol->SetTdsVersion(version); }
    bool Tds72() const { return Protocol->TdsVersion() >= TdsVersions::Tds72; }
    TTDSParamRef& Ref(const std::string& name, TParamDirection direction) {
        TTDSParamRef ref;
        ref.Name = name;
        // Adding 10 keeps the Idx apart from the position: the first reference gets 10, the second
        // 11. A delivery that used the position by mistake would land on a key the tests do not
        // expect.
        ref.Idx = int32_t(Context->ParamRefs().size()) + 10;
        ref.Direction = direction;
        Context->ParamRefs().push_back(ref);
        // The reference points into the list; use it before the next call, which may move the
        // elements.
        return Context->ParamRefs().back();
    }
    // A RETURNVALUE of the given TYPE_INFO and value bytes (value with its length prefix).
    TTokens ReturnValue(uint16_t ordinal, const std::u16string& name, const std::string& typeInfo,
                        const std::string& value) {
        TTokens body;
        body.BVarChar(name).U8(0x01);
        // The user type takes four bytes from 7.2 on and two below it. A wrong width would shift
        // the TYPE_INFO behind it.
        if (Tds72())
            body.U32(0);
        else
            body.U16(0);
        body.U16(0x0001).Hex(typeInfo).Hex(value);
        TTokens t;
        // From 7.2 on the two bytes after the token are the ordinal; below it they are the length
        // of the body. That is why the body is built first, and why the ordinal argument has no
        // effect at 7.1.
        t.U8(0xAC).U16(Tds72() ? ordinal : uint16_t(body.B.size()));
        return t.Raw(body.B);
    }
    // The tokens are taken by value, so the closing DONE is added to a copy. Its count has to
    // match the version set at that moment, hence Version before Run.
    void Run(TTokens t) {
        t.Done(0xFE, 0, 0, 0, Tds72());
        Context->Script(t.B);
        Context->ProcessToEnd();
    }
};

TEST_F(OutputFixture, ValuesReachTheirParametersByNameAndByOrdinal) {
    struct Case {
        uint32_t Version;
        uint16_t Ordinal;
        std::u16string Name;
        int32_t Expected; // the Idx reached; -1 for none
    };
    // sp_executesql with parameters a (input) and x (output): the text and the
    // declarations come first, so the base is 2.
    const Case cases[] = {
        {TdsVersions::Tds74, 3, u"@x", 11},  {TdsVersions::Tds74, 3, u"", 11},
        {TdsVersions::Tds74, 3, u"@@X", 11}, {TdsVersions::Tds72, 3, u"x", 11},
        {TdsVersions::Tds71, 0, u"@x", 11},
    };
    for (const Case& c : cases) {
        // One context serves the whole list of cases, so references and deliveries are cleared. A
        // value left from the case before could otherwise satisfy this one.
        Context->ParamRefs().clear();
        Got = TDelivered();
        Version(c.Version);
        Ref("a", pdInput);
        Ref("x", pdInputOutput);
        // Without a name the ordinal decides: 3 less the base of 2 is position 1, which is x, and
        // Ref gave x the Idx 11. With a name, leading at signs are dropped and case is ignored, so
        // "@@X" finds x as well.
        Context->SetParamOrdinalBase(2);
        Run(ReturnValue(c.Ordinal, c.Name, "26 04", "04 2A000000"));
        ASSERT_EQ(Got.Values.count(c.Expected), 1u) << std::hex << c.Version;
        EXPECT_EQ(Got.Values[c.Expected].AsInteger(), 42);
        EXPECT_FALSE(Got.Nulls[c.Expected]);
    }
}

TEST_F(OutputFixture, ReturnStatusReachesTheResultParameterAndShiftsTheOrdinals) {
    // EXEC @r = p @a, @b OUTPUT: the result parameter is not sent, so the server counts
    // b as ordinal 1.
    Version(TdsVersions::Tds74);
    // The positions are RETURN_VALUE 0, a 1 and b 2, with Idx 10, 11 and 12. The server's ordinal
    // 1 has to be moved up by one for the result parameter to reach b; unmoved it would hit the
    // input a.
    Ref("RETURN_VALUE", pdResult);
    Ref("a", pdInput);
    Ref("b", pdInputOutput);
    Context->SetParamOrdinalBase(0);
    TTokens t;
    // The status is a signed number in four bytes: the cast gives the two's complement pattern,
    // which must read back as -6.
    t.U8(0x79).U32(uint32_t(-6));
    t.Raw(ReturnValue(1, u"", "26 04", "04 07000000").B);
    Run(t);
    EXPECT_EQ(Context->ReturnStatus(), -6);
    EXPECT_EQ(Got.Values[10].AsInteger(), -6);
    EXPECT_EQ(Got.Values[12].AsInteger(), 7);
    EXPECT_EQ(Got.Values.count(11), 0u);
}

TEST_F(OutputFixture, StatementHandles) {
    struct Case {
        uint32_t Version;
        std::u16string Name;
        std::string Value;
        int32_t Handle;
    };
    // At 7.4 the value becomes the handle without a name, at 7.1 it comes under the reserved name,
    // whose leading at signs do not matter. A value of length 0 is NULL and leaves -1.
    const Case cases[] = {
        {TdsVersions::Tds74, u"", "04 07000000", 7},
        {TdsVersions::Tds74, u"", "00", -1},
        {TdsVersions::Tds71, u"@ReservedParamName_StatementID", "04 07000000", 7},
        {TdsVersions::Tds71, u"@@ReservedParamName_StatementID", "04 09000000", 9},
        {TdsVersions::Tds71, u"ReservedParamName_StatementID", "00", -1},
    };
    for (const Case& c : cases) {
        Version(c.Version);
        // Seeded with a number no case expects, so that 7, 9 and -1 alike prove that the reply
        // wrote the handle.
        Context->SetStatementHandle(123);
        Context->SetExpectHandle(true);
        Run(ReturnValue(0, c.Name, "26 04", c.Value));
        EXPECT_EQ(Context->StatementHandle(), c.Handle) << std::hex << c.Version;
        // A statement handle is taken by the context itself and must not reach the command's
        // parameters.
        EXPECT_TRUE(Got.Values.empty());
    }
}

TEST_F(OutputFixture, ValuesForInputsOrUnknownNamesAreRefused) {
    struct Case {
        uint32_t Version;
        uint16_t Ordinal;
        std::u16string Name;
        const char* Error;
    };
    // The index in the message shows how the lookup ended. Ordinal 2 less the base of 2 is 0, the
    // input a; 9 less 2 is 7, past the two references; a name that is not found gives -1.
    const Case cases[] = {
        {TdsVersions::Tds74, 0, u"@a", "ParamIdx 0 param is pdInput or wrong index"},
        {TdsVersions::Tds74, 0, u"@nosuch", "ParamIdx -1 param is pdInput or wrong index"},
        {TdsVersions::Tds74, 2, u"", "ParamIdx 0 param is pdInput or wrong index"},
        {TdsVersions::Tds74, 9, u"", "ParamIdx 7 param is pdInput or wrong index"},
        // An at sign inside a name belongs to it: "q@x" is not x.
        {TdsVersions::Tds74, 0, u"@q@x", "ParamIdx -1 param is pdInput or wrong index"},
    };
    for (const Case& c : cases) {
        Context->ParamRefs().clear();
        Version(c.Version);
        Ref("a", pdInput);
        Ref("x", pdInputOutput);
        Context->SetParamOrdinalBase(2);
        TTokens t = ReturnValue(c.Ordinal, c.Name, "26 04", "04 01000000");
        t.Done(0xFE, 0, 0, 0, Tds72());
        Context->Script(t.B);
        try {
            Context->ProcessToEnd();
            // Recorded without leaving the loop, so one accepted value does not hide the cases
            // after it.
            ADD_FAILURE() << "no error for " << c.Error;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
        }
    }
    EXPECT_TRUE(Got.Values.empty());
}

TEST_F(OutputFixture, BelowTds72AnUnnamedValueIsKnownByItsPlaceAmongTheValues) {
    // p @a, @x OUTPUT, @y OUTPUT: the second value is y's, a third has no parameter.
    Version(TdsVersions::Tds71);
    // The positions give Idx 10 to 13. Inputs and the result parameter do not take part in the
    // count of values, so the second value goes to y, Idx 13, although y is the fourth reference.
    Ref("RETURN_VALUE", pdResult);
    Ref("a", pdInput);
    Ref("x", pdInputOutput);
    Ref("y", pdOutput);
    TTokens t;
    t.U8(0x79).U32(0);
    t.Raw(ReturnValue(0, u"@x", "26 04", "04 01000000").B);
    t.Raw(ReturnValue(0, u"", "26 04", "04 02000000").B);
    Run(t);
    EXPECT_EQ(Got.Values[12].AsInteger(), 1);
    EXPECT_EQ(Got.Values[13].AsInteger(), 2);
    TTokens more;
    more.U8(0x79).U32(0);
    for (int i = 0; i < 3; ++i)
        more.Raw(ReturnValue(0, u"", "26 04", "04 03000000").B);
    more.Done(0xFE, 0, 0, 0, false);
    Context->Script(more.B);
    try {
        Context->ProcessToEnd();
        ADD_FAILURE() << "a third value without a parameter was taken";
    } catch (const Exception& e) {
        // This text has no index, unlike the refusals at 7.4: at 7.1 the token carries no ordinal
        // that could be reported.
        EXPECT_EQ(e.Message(), "Param is not handled");
    }
}

TEST_F(OutputFixture, ValuesWithoutParameterReferencesAreReadAndDropped) {
    Version(TdsVersions::Tds74);
    // Even with nobody to receive it, a value must be consumed by the layout of its type, or the
    // next token would be looked for in the middle of it. Reaching the end of the response shows
    // that both were read whole.
    TTokens t = ReturnValue(1, u"", "E7 4000 0904D00034", "0400 6F006B00");
    t.Raw(ReturnValue(2, u"@y", "26 04", "04 01000000").B);
    Run(t);
    EXPECT_TRUE(Got.Values.empty());
    EXPECT_TRUE(Context->ResponseComplete());
}

TEST_F(OutputFixture, DeliveredValues) {
    Version(TdsVersions::Tds74);
    struct Case {
        const char* Id;
        std::string TypeInfo;
        std::string Value;
        uint32_t UserType;
        std::string Expected; // the Variant's text; "<none>" when nothing is delivered
        bool Null = false;
    };
    const Case cases[] = {
        {"null int", "26 04", "00", 0, "<none>", true},
        {"guid", "24 10", "10 33221100 5544 7766 8899AABBCCDDEEFF", 0,
         "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
        {"bigint", "26 08", "08 FEFFFFFFFFFFFFFF", 0, "-2"},
        {"empty varbinary", "A5 1000", "0000", 0, "<none>"},
        {"binary", "AD 0200", "0200 00FF", 0, "<bytes 00ff>"},
        {"nvarchar", "E7 4000 0904D00034", "0400 6F006B00", 0, "ok"},
        {"nchar", "EF 0400 0904D00034", "0400 6F006B00", 0, "ok"},
        // sql_variant: TINYINT 200; DECIMAL(5,2) 123.45 as BCD, or as a double for user
        // type 8
        {"variant tinyint", "62 10000000", "03000000 30 00 C8", 0, "200"},
        {"variant decimal", "62 10000000", "09000000 6A 02 05 02 01 39300000", 0, "123.45"},
        {"variant decimal as double", "62 10000000", "09000000 6A 02 05 02 01 39300000", 8, "123.45"},
    };
    for (const Case& c : cases) {
        Context->ParamRefs().clear();
        Got = TDelivered();
        // The user type decides the form of a decimal: the last two cases send the same bytes and
        // differ in this field alone.
        Ref("x", pdOutput).UserType = c.UserType;
        Context->SetParamOrdinalBase(0);
        Run(ReturnValue(0, u"@x", c.TypeInfo, c.Value));
        // The flag tells two kinds of missing value apart. The null int sets it, while the empty
        // varbinary clears it and still delivers nothing.
        EXPECT_EQ(Got.Nulls[10], c.Null) << c.Id;
        std::string text = "<none>";
        if (Got.Values.count(10) != 0) {
            const Variant& v = Got.Values[10];
            if (const TVarArray* a = v.ArrayPtr()) {
                text = "<bytes " + ToHex(a->Data(), a->ElementCount()) + ">";
            } else {
                text = v.AsString();
            }
            // Both decimal forms print as 123.45, so the Variant's type is what tells the double
            // from the BCD.
            if (c.UserType == 8) {
                EXPECT_EQ(v.VType(), varDouble) << c.Id;
            }
        }
        EXPECT_EQ(text, c.Expected) << c.Id;
    }
}

TEST_F(OutputFixture, DateTimeOffsetOutputsGiveTheLocalClockWithTheOffsetAsColumnsDo) {
    // 2024-03-01 10:00 UTC at +02:00 and at -05:30, DATETIMEOFFSET(0).
    Version(TdsVersions::Tds74);
    struct Case {
        std::string Value;
        TSQLTimeStampOffset Expected;
    };
    // The wire holds UTC and an offset in minutes. 10:00 plus 120 minutes is 12:00; 10:00 less 330
    // minutes is 04:30. The second offset is written -5 and 30: the hour carries the sign and the
    // minute stays positive.
    const Case cases[] = {
        {"08 A08C00 81460B 7800", {2024, 3, 1, 12, 0, 0, 0, 2, 0}},
        {"08 A08C00 81460B B6FE", {2024, 3, 1, 4, 30, 0, 0, -5, 30}},
    };
    for (const Case& c : cases) {
        Context->ParamRefs().clear();
        Got = TDelivered();
        Ref("x", pdOutput);
        Run(ReturnValue(0, u"@x", "2B 00", c.Value));
        ASSERT_TRUE(VarIsSQLTimeStampOffset(Got.Values[10]));
        const TSQLTimeStampOffset got = VariantToSQLTimeStampOffset(Got.Values[10]);
        EXPECT_EQ(CompareSQLTimeStampOffsets(got, c.Expected), 0) << c.Value;
        // Hour and zone are checked one by one as well, so that a stamp of the same instant
        // written in another zone would not pass.
        EXPECT_EQ(got.Hour, c.Expected.Hour);
        EXPECT_EQ(got.TimeZoneHour, c.Expected.TimeZoneHour);
        EXPECT_EQ(got.TimeZoneMinute, c.Expected.TimeZoneMinute);
    }
}

// ---- against the test server

class TLiveOutputContext : public TTDS7CommandContext {
public:
    explicit TLiveOutputContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    static std::unique_ptr<TLiveOutputContext> New(TTDSProtocol* protocol) {
        auto context = Create<TLiveOutputContext>(protocol);
        auto* c = context.get();
        // The lambdas hold a plain pointer to the context that stores them, so they live no longer
        // than it does. The returned address points into Values: add the parameters before
        // executing, because a later Add may move the elements.
        c->OnParamGetValue = [c](int32_t idx, int32_t) { return &c->Values[size_t(idx)]; };
        c->OnParamSetNull = [c](int32_t idx, int32_t, bool value) {
            // A false flag announces that a value follows through OnParamSetValue, so the entry is
            // left alone here.
            if (value)
                c->Values[size_t(idx)] = Variant::Null();
        };
        c->OnParamSetValue = [c](int32_t idx, int32_t, const Variant& value) {
            c->Values[size_t(idx)] = value;
        };
        return context;
    }
    void Add(const std::string& name, TParamDirection direction, const Variant& value) {
        TTDSParamRef ref;
        ref.Name = name;
        // Idx is the position in Values, so both lists have to grow together, once per Add.
        ref.Idx = int32_t(ParamRefs().size());
        ref.Direction = direction;
        ref.HasValue = true;
        ref.TdsType = TdsTypes::INTNTYPE;
        ref.UserType = 7;
        ParamRefs().push_back(ref);
        Values.push_back(value);
    }
    std::vector<Variant> Values;
};

TEST(TTDS7OutputLive, OutputsOfExecuteSqlAndTheServersInputValueSwitch) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    for (const char* version : {"7.1", "7.4"}) {
        for (const bool fault : {false, true}) {
            std::vector<std::string> args = {"--tds-version", version};
            if (fault)
                args.push_back("--returnvalue-for-input");
            TTdsTestServer server(args);
            ASSERT_GT(server.Port(), 0);
            auto protocol = LoginToTestServer(server);
            auto context = TLiveOutputContext::New(protocol.get());
            context->Add("a", pdInput, Variant(int32_t(5)));
            context->Add("x", pdInputOutput, Variant::Null());
            // y starts with 1, so the NULL checked at the end must have come from the server.
            context->Add("y", pdInputOutput, Variant(int32_t(1)));
            context->SetCommandText("SET @x = @a + 1; SET @y = NULL");
            try {
                context->WriteExecute(false);
                context->ProcessToEnd();
                EXPECT_FALSE(fault) << version;
            } catch (const Exception& e) {
                // The statement text came back: an input, never a parameter's value.
                EXPECT_TRUE(fault) << e.Message();
                // At 7.4 the statement text comes back as ordinal 0, and 0 less the base of 2 is
                // -2. At 7.1 there is no ordinal to compute with, hence the other text.
                EXPECT_EQ(e.Message(), std::string(version) == "7.1"
                                           ? "Param is not handled"
                                           : "ParamIdx -2 param is pdInput or wrong index");
            }
            // These values hold in the faulty run too: x and y were stored before the statement
            // text raised, and the input kept its 5.
            EXPECT_EQ(context->Values[0].AsInteger(), 5);
            EXPECT_EQ(context->Values[1].AsInteger(), 6) << version;
            EXPECT_TRUE(context->Values[2].IsNull()) << version;
        }
    }
}

TEST(TTDS7OutputLive, OutputsAndReturnStatusOfAProcedureCalledByName) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    for (const char* version : {"7.1", "7.2", "7.4"}) {
        TTdsTestServer server({"--tds-version", version});
        ASSERT_GT(server.Port(), 0);
        auto protocol = LoginToTestServer(server);
        auto setup = TLiveOutputContext::New(protocol.get());
        setup->SetCommandText("CREATE PROCEDURE p_out @a int, @b int OUTPUT, @c int OUTPUT AS "
                              "BEGIN SET @b = @a * 2; SET @c = NULL; RETURN -6 END");
        setup->WriteExecute(false);
        setup->ProcessToEnd();
        // The result parameter is not sent: the server counts a as 0, b as 1.
        auto context = TLiveOutputContext::New(protocol.get());
        // The result parameter takes position 0, so a, b and c are 1, 2 and 3 in Values, while the
        // server's count for b is 1. b must end as 21 * 2 = 42 in Values[2], and c, which starts
        // as 5, must turn NULL.
        context->Add("RETURN_VALUE", pdResult, Variant::Null());
        context->Add("a", pdInput, Variant(int32_t(21)));
        context->Add("b", pdInputOutput, Variant::Null());
        context->Add("c", pdInputOutput, Variant(int32_t(5)));
        context->WriteStoredProcCall("p_out");
        context->ProcessToEnd();
        EXPECT_EQ(context->ReturnStatus(), -6) << version;
        EXPECT_EQ(context->Values[0].AsInteger(), -6) << version;
        EXPECT_EQ(context->Values[1].AsInteger(), 21);
        EXPECT_EQ(context->Values[2].AsInteger(), 42) << version;
        EXPECT_TRUE(context->Values[3].IsNull()) << version;
    }
}

} // namespace
} // namespace tessaly
