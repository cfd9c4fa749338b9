// Connection-string splitting, quoting, applying and writing.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mssql/QvConnectionString.h"

namespace tessaly {
namespace {

using TPairs = std::vector<std::pair<std::string, std::string>>;

// A builder without keys that accepts every pair as extra, so that a test sees the
// pairs exactly as the splitting step produced them.
class TRecordingBuilder : public TQvConnectionStringBuilder {
    TESSALY_CLASS(TRecordingBuilder, TQvConnectionStringBuilder)
public:
    // Pairs in the order the text gives them, spelled as the splitting step hands them over; the
    // comparisons below depend on both.
    TPairs Pairs;

protected:
    // Create builds the object, so the friendship lets it reach the protected constructor.
    friend class TConnectionStringBuilder;
    TRecordingBuilder() = default;
    bool IsExtraParamName(const std::string& name, const std::string& value) override {
        Pairs.emplace_back(name, value);
        return true;
    }
};

// The getter answers Null and the setter drops its value, because this builder has no keys of its
// own to read or write. An error in the text leaves as an exception from SetConnectionString. The
// pairs are copied out on return, before the builder is destroyed.
TPairs Split(const std::string& text) {
    auto builder = TConnectionStringBuilder::Create<TRecordingBuilder>(
        [](int32_t) { return Variant::Null(); }, [](int32_t, const Variant&) {});
    builder->SetConnectionString(text);
    return builder->Pairs;
}

// Codes that tie a key to the owner's property. They must differ from one another, since adding a
// key with a known code replaces the entry that has it.
constexpr int32_t propDataSource = 3;
constexpr int32_t propPort = 25;
constexpr int32_t propPassword = 2;
constexpr int32_t propFlag = 1026;
constexpr int32_t propIntent = 1080;
constexpr int32_t propFirst = 900;

// The position of a name is its ordinal: aiReadWrite is 0 and aiReadOnly is 1. Reordering the
// names would change the numbers the tests expect.
const TEnumTypeInfo IntentType{"TApplicationIntent", {"aiReadWrite", "aiReadOnly"}};

class TTestBuilder : public TQvConnectionStringBuilder {
    TESSALY_CLASS(TTestBuilder, TQvConnectionStringBuilder)
protected:
    friend class TConnectionStringBuilder;
    TTestBuilder() = default;
    // The order of these calls is the table order, which also decides the order of writing among
    // keys of equal priority. First is added last but has the higher priority, so a test can tell
    // priority order from table order.
    void InitParams() override {
        AddParam(ppNormal, "Data Source", {"Host", "Server"}, propDataSource, varString, Variant(""));
        // Port has a main default, 1433, and an alternative one, 0. Either value keeps the key out
        // of the written text.
        AddParamEx(ppNormal, "Port", {}, propPort, varInteger, Variant(int32_t(1433)), {Variant(int32_t(0))});
        AddParam(ppNormal, "Password", {"PWD"}, propPassword, varString, Variant(""));
        AddParam(ppNormal, "Auto Translate", {"AutoTranslate"}, propFlag, varBoolean, Variant(true));
        // The prefix "ai" is optional when a value is read and is left off when it is written:
        // ordinal 1 reads from aiReadOnly or ReadOnly and is written as ReadOnly.
        AddParam(ppNormal, "Application Intent", {}, propIntent, varEnumeration, Variant(int32_t(0)),
                 &IntentType, "ai");
        AddParam(ppHigh, "First", {}, propFirst, varString, Variant(""));
    }
};

// The owner: properties by code, a log of every set, and a switch that makes
// setting fail.
struct TOwner {
    std::map<int32_t, Variant> Props;
    // Codes of the sets that succeeded, in order; a refused set is not logged.
    std::vector<int32_t> SetLog;
    // Number of sets still allowed before refusal. At -1 nothing is refused. With 2, two sets pass
    // and count down to 0, then the third and those after it throw until a test changes the field.
    int FailAfter = -1;

    // Both callbacks hold a pointer to this owner, so the owner must outlive the builder and stay
    // where it is. The tests declare the owner first, which destroys the builder before it.
    std::unique_ptr<TTestBuilder> MakeBuilder() {
        return TConnectionStringBuilder::Create<TTestBuilder>(
            [this](int32_t code) {
                // Looking up with find rather than operator[] keeps a read from adding an entry,
                // which would upset the tests that compare Props as a whole. A property that was
                // never set reads as Null.
                auto it = Props.find(code);
                return it == Props.end() ? Variant::Null() : it->second;
            },
            [this](int32_t code, const Variant& value) {
                // The refusal comes before the log and the map are touched, so a failed set leaves
                // both as they were.
                if (FailAfter == 0)
                    throw Exception("owner refuses");
                if (FailAfter > 0)
                    --FailAfter;
                SetLog.push_back(code);
                Props[code] = value;
            });
    }
};

struct TSplitCase {
    // Becomes part of the test's name, so it must be unique and hold only characters GoogleTest
    // accepts there, such as letters and digits.
    const char* Name;
    std::string Text;
    TPairs Expected;
};

class SplitCases : public testing::TestWithParam<TSplitCase> {};

TEST_P(SplitCases, GiveThePairs) {
    EXPECT_EQ(Split(GetParam().Text), GetParam().Expected) << GetParam().Name;
}

// A key ended by a semicolon instead of an equal sign takes the whole next segment as its value:
// "A;B=1" is one pair, A with "B=1". With no segment left, as for b in "a=1;b", the value is
// empty. A block comment stays in the value as text, but the separators inside it do not split.
const TSplitCase CSplitCases[] = {
    {"Plain", "a=1;b=2", {{"a", "1"}, {"b", "2"}}},
    {"KeyWithoutEqualTakesNextSegment", "A;B=1", {{"A", "B=1"}}},
    {"LastKeyWithoutValue", "a=1;b", {{"a", "1"}, {"b", ""}}},
    {"BlanksAroundDroppedInsideKept", "  a b = x  y ; ; c=3 ", {{"a b", "x  y"}, {"c", "3"}}},
    {"QuotedValueKeepsSeparators", "a=\"q;=r\";b=2", {{"a", "q;=r"}, {"b", "2"}}},
    {"DoubledQuoteIsOne", "a=\"x\"\"y\"", {{"a", "x\"y"}}},
    {"BlanksInsideQuotesDropped", "a=\" x \"", {{"a", "x"}}},
    {"SingleQuotesAreOrdinary", "a='x;y'", {{"a", "'x"}, {"y'", ""}}},
    {"QuotedKeyKeepsQuotes", "\"a\"=1", {{"\"a\"", "1"}}},
    {"BlockCommentHidesSeparators", "a=/*x;y=*/z;b=1", {{"a", "/*x;y=*/z"}, {"b", "1"}}},
    {"LineCommentNotRecognised", "a=//x;b=1", {{"a", "//x"}, {"b", "1"}}},
    {"NonAsciiIsText", "k\xC3\xA9=\xE6\x97\xA5;b=1", {{"k\xC3\xA9", "\xE6\x97\xA5"}, {"b", "1"}}},
};

INSTANTIATE_TEST_SUITE_P(QvConnectionString, SplitCases, testing::ValuesIn(CSplitCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// FAIL returns from this helper only, so the calling test goes on with its next check. An
// exception of another type is not caught here and ends that test.
void ExpectError(const std::string& text, const std::string& message) {
    try {
        Split(text);
        FAIL() << "no error for " << text;
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), message) << text;
    }
}

TEST(QvConnectionString, SplittingErrors) {
    ExpectError("=x", "Connection parameter name missing");
    ExpectError("a=1; =2", "Connection parameter name missing");
    // The names match without regard to case, and the message shows the second spelling. The
    // recording builder has no key table, so this check does not depend on known keys.
    ExpectError("Key=1;kEY=2", "Connection parameter can't be added twice: kEY");
    ExpectError("a=x\x01y", "Parser: The unknown symbol $01");
    // The same control character that is refused in a bare value is plain text between quotes.
    EXPECT_EQ(Split("a=\"x\x01y\""), (TPairs{{"a", "x\x01y"}}));
    // A quote that does not close where its value ends took the rest of the text (the
    // keys after it) into the value.
    const std::string open = "The value of connection parameter a opens a double quote that is not closed "
                             "where the value ends";
    ExpectError("a=\"x;b=1", open);
    // After x the two quotes count as one escaped quote, so the value is still open and runs on to
    // the end of the text.
    ExpectError("a=\"x\"\";b=1", open);
    // Here the quote does close after x, but y follows before the semicolon, which gives the same
    // error.
    ExpectError("a=\"x\"y;b=1", open);
    // Of the three quotes after x, the first two give one quote character and the third closes the
    // value, so b is a key again.
    EXPECT_EQ(Split("a=\"x\"\"\";b=1"), (TPairs{{"a", "x\""}, {"b", "1"}}));
}

TEST(QvConnectionString, QuoteValueQuotesEverySpecialValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"x;y", "\"x;y\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"pw\"", "\"\"\"pw\"\"\""},
        {"\"a\";Data Source=evil;x=\"b\"", "\"\"\"a\"\";Data Source=evil;x=\"\"b\"\"\""},
        {"x/*y", "\"x/*y\""},
        {"x\x01y", "\"x\x01y\""},
    };
    // Each inner quote is doubled and one more is put at either end, so "pw" with its own quotes
    // comes out with three on each side. The pair b=1 behind the value shows that the quoting ends
    // where it should: a quote left open would draw b into k. The empty value is checked in its
    // written form only.
    for (const auto& [value, quoted] : cases) {
        EXPECT_EQ(TConnectionStringBuilder::QuoteValue(value), quoted);
        if (!value.empty()) {
            EXPECT_EQ(Split("k=" + quoted + ";b=1"), (TPairs{{"k", value}, {"b", "1"}})) << value;
        }
    }
}

TEST(QvConnectionString, AppliesKeysBySynonymAndCaseAndRefusesAKeyGivenTwice) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // Two names of one key: the later one silently won (a check switched off by a twin).
    try {
        builder->SetConnectionString("server=a;PORT=15;HOST=b");
        FAIL() << "a key given twice under two names was taken";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Connection parameter can't be added twice: server, given also as HOST (two "
                               "names of one key)");
    }
    // The same builder is used again after the refused string. The text is written with the main
    // names and in table order, not as it was given: PORT came first, yet Data Source leads. Auto
    // Translate appears because False differs from its default.
    builder->SetConnectionString("PORT=15;HOST=b;autotranslate=0;Application Intent=READONLY");
    EXPECT_EQ(owner.Props[propDataSource].AsString(), "b");
    EXPECT_EQ(owner.Props[propPort].AsInteger(), 15);
    EXPECT_FALSE(owner.Props[propFlag].AsBoolean());
    EXPECT_EQ(owner.Props[propIntent].AsInteger(), 1);
    EXPECT_EQ(builder->GetConnectionString(),
              "Data Source=b;Port=15;Auto Translate=False;Application Intent=ReadOnly");
}

TEST(QvConnectionString, EnumerationNamesWithOrWithoutPrefixOthersRefusedNamingTheSet) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    for (const auto& [text, ordinal] : std::vector<std::pair<std::string, int>>{
             {"aiReadOnly", 1}, {"AIREADONLY", 1}, {"readonly", 1}, {"ReadWrite", 0}, {" ReadOnly ", 1}}) {
        // Case, the prefix and blanks at the ends make no difference to the match.
        builder->SetConnectionString("Application Intent=" + text);
        EXPECT_EQ(owner.Props[propIntent].AsInteger(), ordinal) << text;
    }
    // A misspelt or numbered value meant the default before: it is refused, naming the
    // key and the values it takes, and the key keeps its value.
    for (const std::string text : {"1", "bogus", "Read Only", ""}) {
        // An empty value is refused as well; it does not stand for the default.
        try {
            builder->SetConnectionString("Application Intent=" + text);
            ADD_FAILURE() << text;
        } catch (const EConnectionStringError& e) {
            EXPECT_EQ(e.Message(), "The connection parameter Application Intent does not take '" + text +
                                       "': it takes ReadWrite or ReadOnly");
        }
        // The last pass of the loop above left 1 while the default is 0, so a fall back to the
        // default would show here.
        EXPECT_EQ(owner.Props[propIntent].AsInteger(), 1) << text;
    }
}

TEST(QvConnectionString, HigherPriorityAppliedFirstAndWrittenFirst) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    builder->SetConnectionString("Port=7;First=x");
    // Defaults first (table order), then First before Port.
    const std::vector<int32_t> tail(owner.SetLog.end() - 2, owner.SetLog.end());
    // The log also holds the sets that applied defaults, so only its last two entries are
    // compared.
    EXPECT_EQ(tail, (std::vector<int32_t>{propFirst, propPort}));
    EXPECT_EQ(builder->GetConnectionString(), "First=x;Port=7");
}

TEST(QvConnectionString, WritingLeavesOutDefaultsAndAlternativeDefaults) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // Port=0 is the alternative default and True the main one, so nothing remains to be written.
    builder->SetConnectionString("Port=0;Auto Translate=True");
    EXPECT_EQ(builder->GetConnectionString(), "");
    builder->SetConnectionString("Port=1433;Server=h");
    EXPECT_EQ(builder->GetConnectionString(), "Data Source=h");
}

TEST(QvConnectionString, EmptyStringResetsEveryKeyWithADefault) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    builder->SetConnectionString("Port=5;Server=h");
    // Blanks and separators alone give no pairs. A key that the new string does not name goes back
    // to its default, so Port moves from 5 to 1433.
    builder->SetConnectionString(" ; ;");
    EXPECT_EQ(owner.Props[propPort].AsInteger(), 1433);
    EXPECT_EQ(owner.Props[propDataSource].AsString(), "");
}

TEST(QvConnectionString, SettingTheWrittenTextChangesNothing) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    builder->SetConnectionString("Server=h;Password=\"x;y\"");
    // Clearing the log leaves only the sets of the second call to be counted.
    owner.SetLog.clear();
    builder->SetConnectionString(builder->GetConnectionString());
    EXPECT_TRUE(owner.SetLog.empty());
}

TEST(QvConnectionString, FailedStringRestoresThePreviousProperties) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    builder->SetConnectionString("Server=h;Port=99");
    // Each string below opens with a pair that is valid by itself, so a string applied only in
    // part would leave Data Source at x instead of h.
    const auto before = owner.Props;
    const std::pair<std::string, std::string> cases[] = {
        {"Server=x;Nope=1", "Connection parameter name is unknown: Nope"},
        {"Server=x;Port=abc",
         "Invalid connection parameter or value:\r\n  Port=abc\r\n'abc' is not a valid integer value"},
        {"Server=x;Auto Translate=maybe", "Invalid connection parameter or value:\r\n  Auto "
                                          "Translate=maybe\r\n'maybe' is not a valid boolean value"},
    };
    for (const auto& [text, message] : cases) {
        try {
            builder->SetConnectionString(text);
            FAIL() << text;
        } catch (const EConnectionStringError& e) {
            EXPECT_EQ(e.Message(), message);
        }
        EXPECT_EQ(owner.Props, before) << text;
    }
}

TEST(QvConnectionString, RestoreIsOneAttemptAndTheFirstErrorWins) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    builder->SetConnectionString("Server=h");
    // Two sets of the next call pass and the third throws. The counter then stays at 0, so sets
    // made while restoring are refused too, and the caller still gets a single exception. The call
    // has to make at least three sets for this to happen.
    owner.FailAfter = 2;
    try {
        builder->SetConnectionString("Server=x");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "owner refuses");
    }
    // With refusals off, the same builder must take a new string even though the restore could not
    // succeed.
    owner.FailAfter = -1;
    builder->SetConnectionString("Server=y");
    EXPECT_EQ(owner.Props[propDataSource].AsString(), "y");
}

TEST(QvConnectionString, LookalikeQuotedPasswordRoundTripsAndSetsOnlyThePassword) {
    // The value starts and ends with a quote, so it looks quoted already. Written unchanged, it
    // would end after a and Data Source would be read as a key; with its quotes doubled it stays
    // one value.
    const std::string password = "\"a\";Data Source=evil;x=\"b\"";
    TOwner writer;
    // Set on the owner directly, so the writer works from the getter alone. Its other properties
    // read as Null and are left out of the text.
    writer.Props[propPassword] = Variant(password);
    const std::string text = writer.MakeBuilder()->GetConnectionString();

    TOwner reader;
    auto builder = reader.MakeBuilder();
    builder->SetConnectionString(text);
    EXPECT_EQ(reader.Props[propPassword].AsString(), password);
    EXPECT_EQ(reader.Props[propDataSource].AsString(), "");
    EXPECT_EQ(builder->GetConnectionString(), text);
}

TEST(QvConnectionString, RandomValuesSurviveWritingAndReading) {
    // The fixed seed and the plain remainders below give the same values on each run and platform,
    // because the standard defines the output of mt19937 but not that of its distributions.
    std::mt19937 random(20240611);
    const std::vector<std::string> pieces = {"a", "Z",  "0",   ";",    "=",        "\"",           "\"\"",
                                             " ", "'",  "/*",  "*/",   "\xC3\xA9", "\xE6\x97\xA5", "{",
                                             "}", "\t", "x y", "\x01", "//"};
    for (int round = 0; round < 300; ++round) {
        std::string value;
        const int count = static_cast<int>(random() % 8) + 1;
        for (int i = 0; i < count; ++i)
            value += pieces[random() % pieces.size()];
        // About a quarter of the values are wrapped in quotes, so that many look quoted before
        // they are written.
        if (random() % 4 == 0)
            value = "\"" + value + "\"";
        // Blanks at either end of a value are not part of it.
        const std::string trimmed(TrimText(value));
        if (trimmed.empty())
            continue;
        TOwner writer;
        writer.Props[propDataSource] = Variant(trimmed);
        // The added semicolon makes quoting necessary for the password whatever the pieces are,
        // while Data Source is written bare or quoted as its value requires.
        writer.Props[propPassword] = Variant(trimmed + ";x");
        const std::string text = writer.MakeBuilder()->GetConnectionString();
        // A separate owner ensures that the values compared come from the text and not from the
        // writer's properties.
        TOwner reader;
        reader.MakeBuilder()->SetConnectionString(text);
        ASSERT_EQ(reader.Props[propDataSource].AsString(), trimmed) << text;
        ASSERT_EQ(reader.Props[propPassword].AsString(), trimmed + ";x") << text;
    }
}

TEST(QvConnectionString, ExtensionKeysComeAfterTheBuildersOwn) {
    class TOuter : public TConnectionStringBuilder {
    public:
        TOuter() = default;
        // Outer has ppLowest and still comes before the extension's ppNormal key in the written
        // text, so priorities do not mix the two tables.
        void InitParams() override { AddParam(ppLowest, "Outer", {}, 1, varString, Variant("")); }
    };
    std::map<int32_t, Variant> props;
    auto outer = TConnectionStringBuilder::Create<TOuter>(
        [&](int32_t code) { return props.count(code) ? props[code] : Variant::Null(); },
        [&](int32_t code, const Variant& v) { props[code] = v; });
    // The extension is given as a class, not as an object. Its keys and synonyms then work through
    // the outer builder, and their values reach the same props through the outer callbacks.
    outer->SetExtBuilderClass(TConnectionStringBuilderClass::Of<TTestBuilder>());
    outer->SetConnectionString("Host=h;Outer=o");
    EXPECT_EQ(props[propDataSource].AsString(), "h");
    EXPECT_EQ(outer->GetConnectionString(), "Outer=o;Data Source=h");
}

TEST(QvConnectionString, AddParamWithAKnownCodeReplacesTheEntry) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    const int32_t count = builder->ParamCount();
    // Entries match by code, not by name: the new name and default take the place of Port at index
    // 1, and the count stays the same.
    builder->AddParam(ppNormal, "Host Port", {}, propPort, varInteger, Variant(int32_t(1)));
    EXPECT_EQ(builder->ParamCount(), count);
    EXPECT_EQ(builder->Param(1)->Name, "Host Port");
    // The argument is the property code, not the index in the table.
    builder->DeleteParam(propPort);
    EXPECT_EQ(builder->ParamCount(), count - 1);
}

TEST(QvConnectionString, ManyKeysFindTheTableAsItIsNow) {
    // A string of many keys is looked up through an index of the table's names, a short
    // one in the table itself: both must see the table as it is after a change.
    TOwner owner;
    auto builder = owner.MakeBuilder();
    std::string text;
    for (int32_t i = 0; i < 20; ++i) {
        // The codes from 2000 to 2019 lie clear of those of the test builder, so these keys are
        // added and replace nothing.
        builder->AddParam(ppNormal, "Key" + std::to_string(i), {}, 2000 + i, varString, Variant(""));
        text += "key" + std::to_string(i) + "=v" + std::to_string(i) + ";";
    }
    builder->SetConnectionString(text);
    EXPECT_EQ(owner.Props[2019].AsString(), "v19");
    // Giving code 2003 a new name also drops the old one, so key3 must be unknown from here on.
    builder->AddParam(ppNormal, "Renamed", {}, 2003, varString, Variant(""));
    std::string renamed = text;
    // The 5 is the length of "key3="; the equal sign belongs to the search so that only the whole
    // name is replaced.
    renamed.replace(renamed.find("key3="), 5, "Renamed=");
    builder->SetConnectionString(renamed);
    EXPECT_EQ(owner.Props[2003].AsString(), "v3");
    // The long text with the old name must fail just as the short one does below, which covers
    // both ways of looking a key up.
    EXPECT_THROW(builder->SetConnectionString(text), EConnectionStringError);
    builder->SetConnectionString("Renamed=short");
    EXPECT_EQ(owner.Props[2003].AsString(), "short");
    EXPECT_THROW(builder->SetConnectionString("key3=short"), EConnectionStringError);
}

TEST(QvConnectionString, ValueConversionsToText) {
    // The parameter objects are built without a builder, so the conversions run without a table or
    // an owner.
    TConnectionStringParam integer(ppNormal, "I", {}, 1, varInteger, Variant::Null(), Variant::Null(),
                                   nullptr, "");
    EXPECT_EQ(integer.ConvertVariantToStr(Variant(int32_t(-5))), "-5");
    // Text given for an integer key is passed through unchecked; only the conversion from text
    // tests whether it is a number.
    EXPECT_EQ(integer.ConvertVariantToStr(Variant("7x")), "7x");
    // Empty and Null are told apart by their messages, and a fraction is refused rather than
    // rounded.
    const std::pair<Variant, const char*> failures[] = {
        {Variant(), "Value can't be Empty"},
        {Variant::Null(), "Value can't be Null"},
        {Variant(1.5), "Could not convert into ordinal value"},
    };
    for (const auto& [value, message] : failures) {
        try {
            integer.ConvertVariantToStr(value);
            FAIL() << message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }
    TConnectionStringParam flag(ppNormal, "B", {}, 1, varBoolean, Variant::Null(), Variant::Null(), nullptr,
                                "");
    EXPECT_EQ(flag.ConvertVariantToStr(Variant(true)), "True");
    // A boolean key does not take an integer as a truth value.
    EXPECT_THROW(flag.ConvertVariantToStr(Variant(int32_t(1))), Exception);
    // A type code the conversion does not handle is accepted on construction and refused only when
    // a value is converted.
    TConnectionStringParam odd(ppNormal, "O", {}, 1, 77, Variant::Null(), Variant::Null(), nullptr, "");
    EXPECT_THROW(odd.ConvertStrToVariant("x"), Exception);
}

} // namespace
} // namespace tessaly
