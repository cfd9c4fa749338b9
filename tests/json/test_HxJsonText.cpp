// JSON text: the text writer, the serializer, the text reader with its lexer, and
// the deserializer; the public parsing suite as a table.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "JsonTestUtil.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"
#include "json/HxJsonPool.h"
#include "json/HxJsonTape.h"

namespace tessaly {
namespace {

using testutil::Canonical;

TQvJSONValuePtr Parse(const std::string& text, TJSONStringType type = jsAnsiString) {
    TJSONDeserializer d;
    return d.FromText(text, nullptr, type);
}

std::string RoundTrip(const std::string& text) {
    auto tree = Parse(text);
    return tree ? tree->GetAsString() : std::string("<none>");
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "<no error>";
}

// ---------------------------------------------------------------------------
// Writer

TEST(HxJsonTextWriter, SeparatorsAndCommaStepBack) {
    TJSONTextWriter w;
    w.Clear();
    w.WriteObjectBegin(0);
    w.WriteValueSeparator();
    w.WriteString("a", false, false);
    w.WriteNameSeparator();
    w.WriteArrayBegin(0);
    w.WriteValueSeparator();
    w.WriteInt32(1);
    w.WriteValueSeparator();
    w.WriteValueSeparator();
    w.WriteArrayEnd();
    w.WriteValueSeparator();
    w.WriteObjectEnd();
    EXPECT_EQ(w.GetAsString(), "{\"a\":[1]}");
    EXPECT_EQ(w.LastTag(), jtObjectEnd);
    w.Clear();
    EXPECT_EQ(w.LastTag(), jtNone);
    w.WriteObjectBegin(0);
    w.WriteObjectEnd();
    w.WriteArrayBegin(0);
    w.WriteArrayEnd();
    EXPECT_EQ(w.GetAsString(), "{}[]");
}

TEST(HxJsonTextWriter, Escapes) {
    TJSONTextWriter w;
    w.Clear();
    w.WriteText(std::string("q\"b\\s/\x01\t\b\f\n\r\x1F\x7F\xC3\xA9", 16), true);
    EXPECT_EQ(w.GetAsString(), "q\\\"b\\\\s\\/\\u0001\\t\\b\\f\\n\\r\\u001F\x7F\xC3\xA9");
    w.Clear();
    w.WriteText("q\"\x01", false);
    EXPECT_EQ(w.GetAsString(), "q\"\x01");
    w.Clear();
    w.WriteWideString(u"\u00e9\U0001F600", false, true);
    EXPECT_EQ(w.GetAsString(), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
    w.Clear();
    w.WriteText(std::string("\0", 1), true);
    EXPECT_EQ(w.GetAsString(), "\\u0000");
}

// What the reader takes beyond JSON goes out as JSON: a number's leading "+" is
// dropped, bytes of 8-bit text that are no UTF-8 become U+FFFD, and a number text that
// is no number at all is refused rather than written.
TEST(HxJsonTextWriter, OutputIsAlwaysJson) {
    EXPECT_EQ(RoundTrip("[+1,+2.5e3,-0]"), "[1,2.5e3,-0]");
    const std::pair<std::string, std::string> texts[] = {
        {"[\"a\xFF"
         "b\"]",
         "[\"a\xEF\xBF\xBD"
         "b\"]"},
        {"[\"\xC3\"]", "[\"\xEF\xBF\xBD\"]"},
        {"[\"\xED\xA0\x80\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
        {"[\"\xC0\xAF\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
        {"{\"\xF4\x90\x80\x80\":1}", "{\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\":1}"},
        {"[\"\xF4\x8F\xBF\xBF\xC3\xA9\"]", "[\"\xF4\x8F\xBF\xBF\xC3\xA9\"]"},
    };
    for (const auto& [text, expected] : texts)
        EXPECT_EQ(RoundTrip(text), expected) << text;
    TQvJSONNumber bad(nullptr, "12abc", jtInt32);
    TJSONSerializer serializer;
    EXPECT_EQ(ErrorOf([&] { serializer.ToText(&bad); }), "Invalid JSON number: 12abc");
}

TEST(HxJsonTextWriter, NumbersDatesAndExtendedForms) {
    TJSONTextWriter w;
    const auto text = [&w](const std::function<void()>& write) {
        w.Clear();
        write();
        return w.GetAsString();
    };
    EXPECT_EQ(text([&] { w.WriteInt64(-5, false); }), "-5");
    EXPECT_EQ(text([&] { w.WriteInt64(-5, true); }), "{\"$numberLong\":\"-5\"}");
    EXPECT_EQ(text([&] { w.WriteInt32(INT32_MIN); }), "-2147483648");
    EXPECT_EQ(text([&] { w.WriteDateTime(EncodeDateTime(2024, 1, 2, 12, 0, 0, 7)); }),
              "{\"$date\":\"2024-01-02 12:00:00.007\"}");
    EXPECT_EQ(text([&] { w.WriteBinary(TBytes{}, 128); }), "{\"$binary\":\"\",\"$type\":\"128\"}");
    EXPECT_EQ(text([&] { w.WriteMinKey(); }), "{\"$minkey\":1}");
    EXPECT_EQ(text([&] { w.WriteMaxKey(); }), "{\"$maxkey\":1}");
    EXPECT_EQ(text([&] { w.WriteUndefined(); }), "{\"$undefined\":true}");
    EXPECT_EQ(text([&] { w.WriteDecimal128("1.5"); }), "{\"$numberDecimal\":\"1.5\"}");
    EXPECT_EQ(text([&] { w.WriteRegex("a\"", "i"); }), "{\"$regex\":\"a\\\"\",\"$options\":\"i\"}");
}

TEST(HxJsonTextWriter, DoublesAreShortestRoundTrip) {
    const std::pair<double, const char*> cases[] = {{1.0, "1"},
                                                    {0.5, "0.5"},
                                                    {1e20, "1E20"},
                                                    {-2.5, "-2.5"},
                                                    {0.1, "0.1"},
                                                    {1e-7, "1E-7"},
                                                    {123456.0, "123456"},
                                                    {0.001, "0.001"},
                                                    {1e15, "1E15"},
                                                    {-0.0, "-0"},
                                                    {5e-324, "5E-324"},
                                                    {1.7976931348623157e308, "1.7976931348623157E308"},
                                                    {std::nan(""), "null"},
                                                    {HUGE_VAL, "null"},
                                                    {-HUGE_VAL, "null"}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(JSONDoubleToText(value), expected) << value;
    // Every shortest text reads back to the very same double.
    uint64_t bits = 0x3FF0000000000001ull;
    for (int i = 0; i < 2000; ++i) {
        bits = bits * 6364136223846793005ull + 1442695040888963407ull;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d))
            continue;
        const std::string t = JSONDoubleToText(d);
        EXPECT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
        EXPECT_LE(t.size(), 24u);
    }
}

TEST(HxJsonTextWriter, CalcSize) {
    TQvJSONBoolean f(nullptr, false);
    EXPECT_EQ(TJSONTextWriter::CalcSize(&f), 5);
    EXPECT_EQ(f.Size(), 5);
    auto tree = Parse("{\"ab\":false,\"c\":\"xyz\"}");
    TJSONTextWriter::TSizeList list;
    EXPECT_EQ(TJSONTextWriter::CalcSize(tree.get(), &list), static_cast<int32_t>(tree->GetAsString().size()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, "ab");
    TQvJSONBytes bytes(nullptr);
    EXPECT_EQ(ErrorOf([&] { TJSONTextWriter::CalcSize(&bytes); }),
              "Internal error in TJSONTextWriter.CalcSize.\r\nInvalid Value.Tag: 23");
}

TEST(HxJsonTextWriter, CallersStreamStaysTheCallers) {
    TMemoryStream stream;
    {
        TJSONTextWriter w(&stream);
        EXPECT_EQ(w.LastTag(), jtNone);
        EXPECT_FALSE(w.OwnsStream());
        w.WriteNull();
    }
    EXPECT_EQ(stream.Size(), 4);
}

// ---------------------------------------------------------------------------
// Serializer

TEST(HxJsonSerializer, TokensAndEscapedNames) {
    EXPECT_EQ(RoundTrip("{\"a\":[1,\"x\"],\"b\":null}"), "{\"a\":[1,\"x\"],\"b\":null}");
    EXPECT_EQ(RoundTrip("{}"), "{}");
    EXPECT_EQ(RoundTrip("[]"), "[]");
    // A name holding a quote is escaped, so the text stays JSON and reads back.
    auto tree = Parse("{\"q\\\"n\":\"v\\\"w\"}");
    EXPECT_EQ(tree->GetAsString(), "{\"q\\\"n\":\"v\\\"w\"}");
    EXPECT_EQ(static_cast<TQvJSONObject&>(*tree).Pairs()[0]->NameText(), "q\"n");
    TJSONSerializer s;
    EXPECT_EQ(s.ToText(nullptr), "");
    TQvJSONAnsiString bare(nullptr, "a/b");
    EXPECT_EQ(s.ToText(&bare), "\"a\\/b\"");
    TQvJSONInt64 big(nullptr, 5);
    EXPECT_EQ(big.GetAsString(), "{\"$numberLong\":\"5\"}");
    TQvJSONNumber n(nullptr, "5", jtInt64);
    EXPECT_EQ(s.ToText(&n), "5");
}

TEST(HxJsonSerializer, ToStreamLeavesLaterTextAlone) {
    TMemoryStream stream;
    TJSONSerializer s;
    auto tree = Parse("[1,2]");
    s.ToStream(tree.get(), &stream);
    EXPECT_EQ(s.ToText(tree.get()), "[1,2]");
    EXPECT_EQ(stream.Size(), 5);
}

TEST(HxJsonSerializer, EveryKindRoundTripsThroughText) {
    const std::string text =
        "{\"s\":\"a\\u00e9\\n\",\"n\":-1.5e3,\"i\":12,\"b\":true,\"z\":null,"
        "\"o\":{\"$oid\":\"0123456789ABCDEF01234567\"},\"l\":{\"$numberLong\":\"-9223372036854775808\"},"
        "\"d\":{\"$date\":\"2024-01-02 12:00:00.007\"},\"c\":{\"$code\":\"f()\"},"
        "\"cs\":{\"$code\":\"g\",\"$scope\":{\"x\":1}},\"u\":{\"$undefined\":true},"
        "\"r\":{\"$regex\":\"^a\\\\d\",\"$options\":\"i\"},\"t\":{\"$timestamp\":{\"t\":4294967295,\"i\":2}},"
        "\"bin\":{\"$binary\":\"AQID\",\"$type\":\"128\"},\"mn\":{\"$minkey\":1},\"mx\":{\"$maxkey\":1},"
        "\"p\":{\"$ref\":\"c\\\"x\",\"$id\":\"0123456789ABCDEF01234567\"},\"dec\":{\"$numberDecimal\":\"1.5E-"
        "7\"}}";
    for (TJSONStringType type : {jsAnsiString, jsWideString}) {
        auto tree = Parse(text, type);
        ASSERT_TRUE(tree);
        const std::string written = tree->GetAsString();
        auto again = Parse(written, type);
        ASSERT_TRUE(again) << written;
        EXPECT_TRUE(tree->IsEqual(again.get())) << written;
        EXPECT_EQ(again->GetAsString(), written);
        auto* object = static_cast<TQvJSONObject*>(tree.get());
        EXPECT_EQ(object->FindValue("s")->GetAsString(), "a\xC3\xA9\n");
        EXPECT_EQ(object->FindValue("t.t")->Tag(), jtInt32);
        EXPECT_EQ(static_cast<TQvJSONInt32*>(object->FindValue("t.t"))->Value(), -1);
        EXPECT_EQ(object->FindValue("cs.scope.x")->GetAsString(), "1");
        EXPECT_EQ(object->FindValue("bin")->Tag(), jtBinary);
        EXPECT_EQ(object->FindValue("p.ref")->GetAsString(), "c\"x");
    }
}

// ---------------------------------------------------------------------------
// Reader

std::vector<TQvJSONTag> Tags(const std::string& text) {
    TJSONTextReader r;
    r.SetText(text);
    r.BeginRead();
    std::vector<TQvJSONTag> tags;
    for (int i = 0; i < 50; ++i) {
        const TQvJSONTag tag = r.ReadTag();
        tags.push_back(tag);
        if (tag == jtNone)
            break;
        if (tag == jtString) {
            std::string s;
            r.ReadString(s);
        } else if (tag == jtBoolean) {
            r.ReadBoolean();
        } else if (tag == jtNumber) {
            std::string n;
            TQvJSONTag kind;
            r.ReadNumber(n, kind);
        }
    }
    r.EndRead();
    return tags;
}

TEST(HxJsonTextReader, TokensAndTags) {
    EXPECT_EQ(Tags("{\"a\":[1,\"x\"],\"b\":null}"),
              (std::vector<TQvJSONTag>{jtObject, jtString, jtColon, jtArray, jtNumber, jtComma, jtString,
                                       jtArrayEnd, jtComma, jtString, jtColon, jtNull, jtObjectEnd, jtNone}));
    EXPECT_EQ(Tags(""), (std::vector<TQvJSONTag>{jtNone}));
    EXPECT_EQ(Tags("{}"), (std::vector<TQvJSONTag>{jtObject, jtObjectEnd, jtNone}));
    EXPECT_EQ(Tags("'x'"), (std::vector<TQvJSONTag>{jtNone}));
    EXPECT_EQ(Tags("/* c */"), (std::vector<TQvJSONTag>{jtNone}));
    EXPECT_EQ(Tags("and"), (std::vector<TQvJSONTag>{jtNone}));
    EXPECT_EQ(Tags("NULL True word"), (std::vector<TQvJSONTag>{jtNull, jtBoolean, jtString, jtNone}));
    EXPECT_EQ(Tags("{\"$OID\":"), (std::vector<TQvJSONTag>{jtObjectId, jtColon, jtNone}));
    EXPECT_EQ(Tags("{\"$type\":1}")[0], jtObject);
}

TEST(HxJsonTextReader, BareWordsCommasAndTrailingText) {
    EXPECT_EQ(RoundTrip("[1,,2,]"), "[1,2]");
    EXPECT_EQ(RoundTrip("{\"a\":1 \"b\":2}"), "{\"a\":1,\"b\":2}");
    EXPECT_EQ(RoundTrip("{\"a\":1} trailing"), "{\"a\":1}");
    EXPECT_EQ(RoundTrip("{word:other}"), "{\"word\":\"other\"}");
    EXPECT_EQ(RoundTrip("[True,FALSE,NULL]"), "[true,false,null]");
    EXPECT_EQ(RoundTrip("{\"k\":1,\"k\":2}"), "{\"k\":1,\"k\":2}");
    EXPECT_EQ(RoundTrip(""), "<none>");
    EXPECT_EQ(RoundTrip(" \t\r\n"), "<none>");
}

// The strict switch takes RFC 8259 JSON only; what it refuses names the offset. The
// wider forms stay readable with the switch off.
TEST(HxJsonTextReader, StrictTakesJsonOnly) {
    TJSONDeserializer strict;
    strict.SetStrict(true);
    for (const char* text : {"{\"a\":[1,2.5e3,-0,true,false,null,\"\\u00e9\\n\\/\"]}", " [ ] ", "{}", "\"x\"",
                             "0", "{\"a\":{\"b\":[]} , \"c\" : 1}\r\n"}) {
        auto tree = strict.FromText(text);
        ASSERT_TRUE(tree) << text;
        TJSONDeserializer lenient;
        EXPECT_TRUE(tree->IsEqual(lenient.FromText(text).get())) << text;
    }
    const std::pair<const char*, const char*> refused[] = {
        {"[1,2]] x", "Invalid JSON at offset 5: text after the value"},
        {"{\"a\":1} trailing", "Invalid JSON at offset 8: text after the value"},
        {"{\"a\":NaN}", "Invalid JSON at offset 5: a bare word"},
        {"truex", "Invalid JSON at offset 0: a bare word"},
        {"[Infinity]", "Invalid JSON at offset 1: a bare word"},
        {"[True]", "Invalid JSON at offset 1: a bare word"},
        {"{word:1}", "Invalid JSON at offset 1: a bare word"},
        {"\"\\u12\"", "Invalid JSON at offset 0: a string that is not JSON"},
        {"[\"\\q\"]", "Invalid JSON at offset 1: a string that is not JSON"},
        {"{\"a\\x\":1}", "Invalid JSON at offset 1: a string that is not JSON"},
        {"[\"a\tb\"]", "Invalid JSON at offset 1: a string that is not JSON"},
        {"[\"\xFF\"]", "Invalid JSON at offset 1: a string that is not JSON"},
        {"[+1]", "Invalid JSON at offset 1: a number that is not JSON"},
        {"[1,,2]", "Invalid JSON at offset 3: a comma out of place"},
        {"[1,]", "Invalid JSON at offset 3: a comma out of place"},
        {"[,1]", "Invalid JSON at offset 1: a comma out of place"},
        {"[1 2]", "Invalid JSON at offset 3: a missing comma"},
        {"{\"a\":1 \"b\":2}", "Invalid JSON at offset 7: a missing comma"},
        {"{\"a\":1,}", "Invalid JSON at offset 7: a comma out of place"},
        {"{,\"a\":1}", "Invalid JSON at offset 1: a comma out of place"},
        {"'a'", "Invalid JSON: no value at offset 0"},
    };
    for (const auto& [text, message] : refused) {
        EXPECT_EQ(ErrorOf([&, text = text] { strict.FromText(text); }), message) << text;
        TJSONDeserializer lenient;
        if (std::string(text) != "'a'") {
            EXPECT_EQ(ErrorOf([&, text = text] { lenient.FromText(text); }), "<no error>") << text;
        }
    }
    // Texts that neither mode reads: strict reading names where and what, from text
    // and from a stream; the default reading keeps its own texts.
    const std::tuple<const char*, const char*, const char*> broken[] = {
        {"[1,#2]", "Invalid JSON at offset 3: a character that is not JSON", "Invalid Array"},
        {"[1,@]", "Invalid JSON at offset 3: a character that is not JSON", "Invalid Array"},
        {"[1,\x7F]", "Invalid JSON at offset 3: a character that is not JSON", "Invalid Array"},
        {"[1,~]", "Invalid JSON at offset 3: a character that is not JSON", "Invalid Array"},
        {"{\"a\"#1}", "Invalid JSON at offset 4: a missing colon", "Invalid Object"},
        {"{\"a\":1]", "Invalid JSON at offset 6: a bracket out of place", "Invalid Object"},
        {"[1}", "Invalid JSON at offset 2: a bracket out of place", "Invalid Array"},
        {"{\"a\":}", "Invalid JSON at offset 5: a bracket out of place", "Invalid value"},
        {"[:1]", "Invalid JSON at offset 1: a colon out of place", "Invalid value"},
        {"{\"a\":,1}", "Invalid JSON at offset 5: a comma out of place", "Invalid value"},
        {"[1,2", "Invalid JSON at offset 4: the end of the text", "Invalid Array"},
        {"{\"a\":1", "Invalid JSON at offset 6: the end of the text", "Invalid Object"},
        {"[\"ab]", "Invalid JSON at offset 1: a string left open", "Invalid Array"},
        {"[1,'a']", "Invalid JSON at offset 3: a string that is not JSON", "Invalid Array"},
        {"[1,\f2]", "Invalid JSON at offset 3: a control character outside a string",
         "Parser: The unknown symbol $0C"},
    };
    for (const auto& [text, message, lenientMessage] : broken) {
        EXPECT_EQ(ErrorOf([&, text = text] { strict.FromText(text); }), message) << text;
        EXPECT_EQ(ErrorOf([&, text = text] {
                      TMemoryStream stream;
                      stream.WriteBuffer(text, static_cast<int32_t>(std::strlen(text)));
                      stream.SetPosition(0);
                      strict.FromStream(&stream);
                  }),
                  message)
            << text;
        EXPECT_EQ(ErrorOf([&, text = text] { TJSONDeserializer().FromText(text); }), lenientMessage) << text;
    }
}

// Only blanks read as no value; anything else that gives none is an error naming
// where it stands.
TEST(HxJsonTextReader, InputWithoutAValueIsAnError) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"abc", "0"}, {"]", "0"},    {"}", "0"},   {",", "0"},         {":", "0"},       {".5", "0"},
        {"'a'", "0"},   {"\x7F", "0"}, {"  ]", "2"}, {"\n\"a\\\"", "1"}, {"/* c */", "0"}, {"and", "0"},
    };
    for (const auto& [text, offset] : cases)
        EXPECT_EQ(ErrorOf([&, text = text] { Parse(text); }),
                  std::string("Invalid JSON: no value at offset ") + offset)
            << text;
}

TEST(HxJsonTextReader, StructuralErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"a\" 1}", "Invalid Object"},
        {"{\"a\":1", "Invalid Object"},
        {"[1}", "Invalid Array"},
        {"[:]", "Invalid value"},
        {"[1", "Invalid Array"},
        {"{\"a\":]", "Invalid value"},
        {"[tru]", "<no error>"},
        {"{\"$minkey\":1.0}", "Invalid Key"},
        {"{\"$timestamp\":{\"t\":-1,\"i\":1}}", "Invalid TimeStamp"},
        {"{\"$timestamp\":{\"i\":1,\"t\":1}}", "Invalid TimeStamp"},
        {"{\"$timestamp\":{\"t\":4294967296,\"i\":1}}", "Invalid TimeStamp"},
        {"{\"$binary\":\"AA\",\"$type\":0}", "Invalid Binary"},
        {"{\"$binary\":\"AA\",\"$type\":\"256\"}", "Invalid Binary"},
        {"{\"$code\":\"x\",\"y\":1}", "Invalid JavaScript"},
        {"{\"$scope\":{\"x\":1}}", "Invalid JavaScript"},
        {"{\"$oid\":\"0123\"}", "Invalid ObjectId"},
        {"{\"$numberLong\":\"9223372036854775808\"}", "Invalid Int64"},
        {"{\"$date\":\"2024-13-01\"}", "Invalid DateTime"},
        {"{\"$undefined\":false}", "Invalid Undefined"},
        {"{\"$ref\":\"c\",\"id\":\"0123456789ABCDEF01234567\"}", "Invalid DBPointer"},
        {"{\"$regex\":\"a\",\"options\":\"i\"}", "Invalid Regex"},
        {"{\"$numberDecimal\":\"1\",}", "Invalid Decimal128"},
        {"[\x01]", "Parser: The unknown symbol $01"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(ErrorOf([&, text = text] { Parse(text); }), message) << text;
}

TEST(HxJsonTextReader, Numbers) {
    const std::tuple<const char*, const char*, TQvJSONTag> good[] = {
        {"0", "0", jtInt32},
        {"-1.5", "-1.5", jtDouble},
        {"+7", "+7", jtInt32},
        {"1e5", "1e5", jtDouble},
        {"1E+5", "1E+5", jtDouble},
        {"2E-3", "2E-3", jtDouble},
        {"-0", "-0", jtInt32},
        {"1.5e-300", "1.5e-300", jtDouble},
        {"123456789012345678901234567890", "123456789012345678901234567890", jtInt32},
    };
    for (const auto& [text, expected, kind] : good) {
        auto tree = Parse(std::string("[") + text + "]");
        ASSERT_TRUE(tree) << text;
        auto* n = static_cast<TQvJSONNumber*>(static_cast<TQvJSONArray&>(*tree).Elements()[0]);
        EXPECT_EQ(n->GetValue(), expected);
        EXPECT_EQ(n->NumberType(), kind) << text;
    }
    for (const char* bad : {"12abc", "-", "1.2.3", "01", "1.", "1e", "- 1", "--1", "1e5x", "0x10", "1.e5"})
        EXPECT_EQ(ErrorOf([&] { Parse(std::string("[") + bad + "]"); }), "Invalid Number") << bad;
}

TEST(HxJsonTextReader, UnicodeEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"\\u00e9", "\xC3\xA9"},
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
        {"\\uD800", "\xEF\xBF\xBD"},
        {"\\uDC00x", "\xEF\xBF\xBD"
                     "x"},
        {"\\uD800\\u0041", "\xEF\xBF\xBD"
                           "A"},
        {"\\u12", "\\u12"},
        {"\\uZZZZ", "\\uZZZZ"},
        {"\\q", "\\q"},
        {"a\\", "a\\"},
        {"\\u0000", std::string("\0", 1).c_str()},
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
    };
    for (const auto& [escaped, expected] : cases) {
        std::string result;
        TJSONTextReader::Unescape(result, escaped);
        if (std::string(escaped) == "\\u0000")
            EXPECT_EQ(result, std::string("\0", 1));
        else
            EXPECT_EQ(result, expected) << escaped;
    }
    // A string that holds an escaped quote is one lexeme; one ending in two
    // backslashes is closed by the quote after them.
    EXPECT_EQ(RoundTrip("[\"a\\\"b\",\"c\\\\\"]"), "[\"a\\\"b\",\"c\\\\\"]");
    EXPECT_EQ(ErrorOf([&] { Parse("\"a\\\""); }), "Invalid JSON: no value at offset 0");
}

TEST(HxJsonTextReader, LongDecimalTextIsNeverCut) {
    const std::string digits(1000, '7');
    auto tree = Parse("{\"$numberDecimal\":\"" + digits + "\"}");
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->Tag(), jtDecimal128);
    EXPECT_EQ(static_cast<TQvJSONString&>(*tree).GetValue(), digits);
}

TEST(HxJsonTextReader, SkipValueStopsBeforeTheNextToken) {
    for (const char* value :
         {"12", "-1.5e3", "\"s,}\"", "{\"x\":[1,{}]}", "[1,[2]]", "null", "{\"$oid\":\"x\"}"}) {
        for (const char* rest : {",\"n\":1}", "}"}) {
            TJSONTextReader r;
            r.SetText(std::string("{\"k\":") + value + rest);
            r.BeginRead();
            ASSERT_EQ(r.ReadTag(), jtObject);
            ASSERT_EQ(r.ReadTag(), jtString);
            std::string name;
            r.ReadString(name);
            ASSERT_TRUE(r.ReadValueSeparator());
            r.SkipValue();
            EXPECT_EQ(r.ReadTag(), rest[0] == ',' ? jtComma : jtObjectEnd) << value << rest;
        }
    }
}

TEST(HxJsonTextReader, StreamsAndPositions) {
    TMemoryStream stream;
    const std::string text = "0123456789[1]";
    stream.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
    stream.SetPosition(10);
    {
        TJSONTextReader r;
        EXPECT_EQ(r.Stream(), nullptr);
        EXPECT_EQ(r.Size(), -1);
        EXPECT_TRUE(r.OwnsStream());
        r.SetStream(&stream);
        EXPECT_EQ(r.StartPosition(), 10);
        EXPECT_FALSE(r.OwnsStream());
        r.BeginRead();
        EXPECT_EQ(r.GetPosition(), 10);
        EXPECT_EQ(r.ReadTag(), jtArray);
        EXPECT_EQ(r.GetTagPosition(), 10);
        EXPECT_EQ(r.GetPosition(), 11);
        EXPECT_EQ(ErrorOf([&] { r.ReadInt32(); }),
                  "The TJSONTextReader.ReadInt32 function must be overriden");
        EXPECT_EQ(ErrorOf([&] { r.ReadDouble(); }),
                  "The TJSONTextReader.ReadDouble function must be overriden");
        r.EndRead();
    }
    EXPECT_EQ(stream.Size(), 13);
    TJSONTextReader empty;
    EXPECT_THROW(empty.BeginRead(), ArgumentException);
    stream.SetPosition(10);
    TJSONDeserializer d;
    auto tree = d.FromStream(&stream);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->StartPosition(), 10);
    EXPECT_EQ(tree->EndPosition(), 13);
    EXPECT_EQ(tree->Stream(), &stream);
}

// ---------------------------------------------------------------------------
// Deserializer

TEST(HxJsonDeserializer, StringTypesAndContexts) {
    int context = 0;
    TJSONDeserializer d;
    auto tree = d.FromText(
        "[{\"a\":\"x\",\"r\":{\"$regex\":\"p\",\"$options\":\"\"}},\"y\",1,{\"$numberDecimal\":\"2\"}]",
        &context, jsWideString);
    auto& array = static_cast<TQvJSONArray&>(*tree);
    EXPECT_EQ(array.Context(), nullptr);
    auto& object = static_cast<TQvJSONObject&>(*array.Elements()[0]);
    EXPECT_EQ(object.Context(), &context);
    EXPECT_EQ(object.FindValue("0.a")->Context(), &context);
    EXPECT_EQ(object.Pairs()[0]->Name()->StringType(), jsWideString);
    EXPECT_EQ(static_cast<TQvJSONString*>(object.FindValue("0.a"))->StringType(), jsWideString);
    EXPECT_EQ(static_cast<TQvJSONRegex*>(object.FindValue("0.r"))->Pattern()->StringType(), jsWideString);
    EXPECT_EQ(static_cast<TQvJSONString*>(array.Elements()[1])->StringType(), jsWideString);
    EXPECT_EQ(array.Elements()[1]->Context(), nullptr);
    EXPECT_EQ(static_cast<TQvJSONString*>(array.Elements()[2])->StringType(), jsAnsiString);
    EXPECT_EQ(static_cast<TQvJSONString*>(array.Elements()[3])->StringType(), jsAnsiString);
    // One reader serves every call.
    const TCustomJSONReader* reader = d.Reader();
    d.FromText("1");
    EXPECT_EQ(d.Reader(), reader);
}

TEST(HxJsonDeserializer, FromReaderLeavesTheReaderBehindTheValue) {
    TJSONTextReader r;
    r.SetText("[{\"a\":[1,2]},\"next\"]");
    r.BeginRead();
    ASSERT_EQ(r.ReadTag(), jtArray);
    TJSONDeserializer d;
    auto first = d.FromReader(&r);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetAsString(), "{\"a\":[1,2]}");
    EXPECT_EQ(r.ReadTag(), jtComma);
    auto second = d.FromReader(&r);
    EXPECT_EQ(second->GetAsString(), "next");
    EXPECT_EQ(r.ReadTag(), jtArrayEnd);
    EXPECT_EQ(d.FromReader(&r), nullptr);
    r.EndRead();
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSALY_JSON_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSALY_JSON_TEST_SANITIZED 1
#endif
#ifdef TESSALY_JSON_TEST_SANITIZED
constexpr size_t JsonTestStackFactor = 16;
#else
constexpr size_t JsonTestStackFactor = 1;
#endif

std::string Nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(HxJsonDeserializer, DepthLimit) {
    EXPECT_TRUE(Parse(Nested(512)));
    EXPECT_EQ(ErrorOf([] { Parse(Nested(513)); }), "JSON nesting is deeper than 512 levels");
    EXPECT_EQ(ErrorOf([] { Parse(std::string(100000, '[')); }), "JSON nesting is deeper than 512 levels");
    TJSONDeserializer d;
    d.SetMaxDepth(3);
    EXPECT_TRUE(d.FromText("{\"a\":[{}]}"));
    EXPECT_EQ(ErrorOf([&] { d.FromText("{\"a\":[{\"b\":[]}]}"); }), "JSON nesting is deeper than 3 levels");

    // A tree built in code deeper than the limit is refused before any byte.
    auto root = std::make_unique<TQvJSONArray>(nullptr);
    TQvJSONArray* tip = root.get();
    for (int i = 0; i < 600; ++i) {
        auto next = std::make_unique<TQvJSONArray>(tip);
        TQvJSONArray* raw = next.get();
        tip->Elements().Add(next.release());
        tip = raw;
    }
    TJSONSerializer s;
    EXPECT_EQ(ErrorOf([&] { s.ToText(root.get()); }), "JSON nesting is deeper than 512 levels");
    EXPECT_EQ(ErrorOf([&] { TJSONTextWriter::CalcSize(root.get()); }),
              "JSON nesting is deeper than 512 levels");
    TMemoryStream stream;
    EXPECT_THROW(s.ToStream(root.get(), &stream), JSONException);
    EXPECT_EQ(stream.Size(), 0);
}

// A descendant of the deserializer reads every text by the general, lexer-driven walk
// instead of the one pass FromText takes for plain JSON held in memory.
class TGeneralWalk : public TJSONDeserializer {};

// Text `limit` levels deep, arrays alone and objects over arrays, read by either walk
// under `limit`, written back, copied and compared: true when every step gives the text
// or tree it should.
bool DeepestTextsRoundTrip(int32_t limit) {
    const int half = limit / 2;
    std::string deep;
    for (int i = 0; i < half; ++i)
        deep += "{\"k\":";
    deep += "[" + Nested(limit - half - 1) + "]";
    for (int i = 0; i < half; ++i)
        deep += "}";
    for (const std::string& input : {Nested(limit), deep}) {
        TJSONDeserializer onePass;
        TGeneralWalk general;
        for (TJSONDeserializer* d : {&onePass, static_cast<TJSONDeserializer*>(&general)}) {
            d->SetMaxDepth(limit);
            auto tree = d->FromText(input, nullptr, jsAnsiString);
            TJSONSerializer s;
            s.SetMaxDepth(limit);
            if (!tree || s.ToText(tree.get()) != input)
                return false;
            auto copy = tree->Clone(nullptr, nullptr);
            if (!tree->IsEqual(copy.get()))
                return false;
        }
    }
    return true;
}

// `body` run on a thread of its own with a stack of `bytes`: what it answers.
bool RunOnStack(size_t bytes, const std::function<bool()>& body) {
    struct TRun {
        const std::function<bool()>* Body;
        bool Ok = false;
        static void* Main(void* arg) {
            auto* run = static_cast<TRun*>(arg);
            run->Ok = (*run->Body)();
            return nullptr;
        }
    } run{&body};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, &TRun::Main, &run) == 0;
    if (started)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return started && run.Ok;
}

// The deepest input the default limit lets through is read (by either walk), written,
// compared and freed on a thread with a 4 MiB stack, a worker thread's.
TEST(HxJsonDeserializer, DeepestTreeFitsASmallStack) {
    EXPECT_TRUE(RunOnStack(4 << 20, [] { return DeepestTextsRoundTrip(DefaultJSONMaxDepth); }));
}

// A caller may raise the limit only as far as a worker thread's 4 MiB stack takes: the
// deepest text the highest limit lets through is read, written, copied and compared
// there, and a limit past it is refused when set, where it let text deep enough end the
// process by overflowing the stack. (A sanitizer build's frames are many times an
// optimised build's, so there the thread gets 16 times the stack.)
TEST(HxJsonDeserializer, TheHighestLimitStillFitsASmallStack) {
    for (int32_t bad : {0, -1, MaxJSONMaxDepth + 1, 100000}) {
        const std::string expected =
            "The JSON nesting limit " + std::to_string(bad) + " is outside 1 to 4096";
        EXPECT_EQ(ErrorOf([&] { TJSONDeserializer().SetMaxDepth(bad); }), expected);
        EXPECT_EQ(ErrorOf([&] { TJSONSerializer().SetMaxDepth(bad); }), expected);
    }
    EXPECT_TRUE(
        RunOnStack((4 << 20) * JsonTestStackFactor, [] { return DeepestTextsRoundTrip(MaxJSONMaxDepth); }));
}

// ---------------------------------------------------------------------------
// FromText reads a text held in memory in one pass of its own; a descendant of the
// deserializer goes the general token-by-token walk. Both must give the same tree,
// member for member (class, size, path, context, stream and span), or the same error.

void DumpTree(const TQvJSONValue* value, const TStream* stream, std::string& out) {
    if (value == nullptr) {
        out += "-";
        return;
    }
    out += std::string(value->ClassName()) + "/" + std::to_string(value->Tag()) + "/" +
           std::to_string(value->Size()) + "/" + value->Path() + "/" +
           std::to_string(reinterpret_cast<uintptr_t>(value->Context())) + "/" +
           (value->Stream() == nullptr  ? "0"
            : value->Stream() == stream ? "S"
                                        : "?") +
           "/" + std::to_string(value->StartPosition()) + "-" + std::to_string(value->EndPosition()) + "/" +
           (value->Parent() != nullptr ? "p" : "r") + ":";
    if (const auto* wide = dynamic_cast<const TQvJSONWideString*>(value)) {
        for (char16_t unit : wide->Value())
            out += std::to_string(unit) + ",";
    } else if (const auto* number = dynamic_cast<const TQvJSONNumber*>(value)) {
        out += number->Value() + "#" + std::to_string(number->NumberType());
    } else if (const auto* text = dynamic_cast<const TQvJSONAnsiString*>(value)) {
        out += testutil::HexText(text->Value());
    } else if (const auto* pair = dynamic_cast<const TQvJSONPair*>(value)) {
        if (pair->Name() != nullptr && pair->Name()->Parent() != pair)
            out += "!name-parent";
        out += "(";
        DumpTree(pair->Name(), stream, out);
        out += "=";
        DumpTree(pair->Value(), stream, out);
        out += ")";
    } else if (const auto* object = dynamic_cast<const TQvJSONObject*>(value)) {
        for (const TQvJSONPair* member : object->Pairs()) {
            out += member->Parent() == value ? "" : "!parent";
            DumpTree(member, stream, out);
            out += ";";
        }
    } else if (const auto* array = dynamic_cast<const TQvJSONArray*>(value)) {
        for (const TQvJSONValue* element : array->Elements()) {
            out += element->Parent() == value ? "" : "!parent";
            DumpTree(element, stream, out);
            out += ";";
        }
    } else {
        out += value->GetAsString();
    }
}

template <class D> std::string ReadAndDump(const std::string& text, TJSONStringType type, bool strict) {
    D reader;
    reader.SetStrict(strict);
    int context = 0;
    try {
        auto tree = reader.FromText(text, &context, type);
        const auto* own = dynamic_cast<const TJSONStreamReader*>(reader.Reader());
        std::string dump;
        DumpTree(tree.get(), own != nullptr ? own->Stream() : nullptr, dump);
        // The context is the local's address: the same in both runs, compared as "C".
        const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&context));
        for (size_t at = dump.find(address); at != std::string::npos; at = dump.find(address, at + 1))
            dump.replace(at, address.size(), "C");
        return dump;
    } catch (const Exception& e) {
        return std::string("error ") + e.ClassName() + ": " + e.Message();
    }
}

// Random JSON with random blanks: every kind of value, escapes and non-ASCII text,
// numbers in every form, names that are or look like the extended-JSON keys.
class TJsonTextMaker {
public:
    explicit TJsonTextMaker(uint32_t seed) : FRandom(seed) {}
    std::string Make() {
        std::string out;
        Blanks(out);
        Value(out, 0);
        Blanks(out);
        return out;
    }

private:
    uint32_t Pick(uint32_t n) { return FRandom() % n; }
    void Blanks(std::string& out) {
        static const char* blanks[] = {"", "", "", " ", "\n", "\r\n  ", "\t", "    "};
        out += blanks[Pick(8)];
    }
    void String(std::string& out) {
        static const char* pieces[] = {"a",
                                       "word",
                                       "\\\"",
                                       "\\\\",
                                       "\\/",
                                       "\\b",
                                       "\\f\\n\\r\\t",
                                       "\\u0041",
                                       "\\u00e9",
                                       "\\ud83d\\ude00",
                                       "\\ud800",
                                       "\\udc00x",
                                       "\xc3\xa9",
                                       "\xe4\xb8\x80",
                                       "\xf0\x9f\x98\x80",
                                       "$oid",
                                       "$numberLong",
                                       "$OID",
                                       "\\u0024oid",
                                       "0123456789abcdef",
                                       "\x01",
                                       "\xff",
                                       "'",
                                       "/",
                                       "e+5"};
        out += '"';
        for (uint32_t n = Pick(6); n > 0; --n)
            out += pieces[Pick(sizeof pieces / sizeof *pieces)];
        out += '"';
    }
    void Number(std::string& out) {
        static const char* numbers[] = {"0",
                                        "-0",
                                        "7",
                                        "-12",
                                        "1.5",
                                        "-0.25",
                                        "1e5",
                                        "1E+5",
                                        "2e-3",
                                        "-1.5E+3",
                                        "123456789012345678901234567890",
                                        "0.1",
                                        "1.0e0",
                                        "4294967296",
                                        "-9223372036854775809",
                                        "3.14159265358979"};
        out += numbers[Pick(sizeof numbers / sizeof *numbers)];
    }
    void Value(std::string& out, int depth) {
        const uint32_t kind = Pick(depth < 5 ? 8 : 5);
        switch (kind) {
        case 0:
            out += Pick(2) ? "true" : "false";
            break;
        case 1:
            out += "null";
            break;
        case 2:
        case 3:
            Number(out);
            break;
        case 4:
            String(out);
            break;
        case 5:
        case 6: {
            out += '{';
            for (uint32_t n = Pick(5), i = 0; i < n; ++i) {
                if (i > 0)
                    out += ',';
                Blanks(out);
                String(out);
                Blanks(out);
                out += ':';
                Blanks(out);
                Value(out, depth + 1);
                Blanks(out);
            }
            out += '}';
            break;
        }
        default: {
            out += '[';
            for (uint32_t n = Pick(6), i = 0; i < n; ++i) {
                if (i > 0)
                    out += ',';
                Blanks(out);
                Value(out, depth + 1);
                Blanks(out);
            }
            out += ']';
            break;
        }
        }
    }
    std::mt19937 FRandom;
};

TEST(HxJsonDeserializer, InMemoryReadingMatchesTheGeneralWalk) {
    std::vector<std::string> texts = {
        "",
        " \n",
        "{}",
        "[]",
        "[ ]",
        "{ }",
        "0",
        "-",
        "-a",
        "\"a\"",
        "true",
        "True",
        "truex",
        "nul",
        "null1",
        "[1,2]] x",
        "[1 2]",
        "[1,,2]",
        "[,1]",
        "[1,]",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "{,\"a\":1}",
        "{a:1}",
        "{\"a\":1 \"b\":2}",
        "[1e5]",
        "[1e5x]",
        "[+1]",
        "[01]",
        "[1.]",
        "[.5]",
        "[1.5e]",
        "[-]",
        "[- 1]",
        "[1:2]",
        "[1\"a\"]",
        "[1/*c*/]",
        "[1]//c",
        "{\"$oid\":\"0123456789abcdef01234567\"}",
        "{\"$OID\":1}",
        "{\"\\u0024oid\":\"0123456789abcdef01234567\"}",
        "{\"a\":1,\"$oid\":2}",
        "{\"$type\":1}",
        "{\"$numberLong\":\"12\"}",
        "{\"$date\":\"2020-01-02T03:04:05Z\"}",
        "{\"$minkey\":1}",
        "{\"$timestamp\":{\"t\":1,\"i\":2}}",
        "[\"\\ud800\"]",
        "[\"\\u12\"]",
        "[\"\\q\"]",
        "[\"a",
        "[\"a\\\"]",
        "\xef\xbb\xbf[1]",
        "[\x7f]",
        "[\"\x01\"]",
        "[\"\xff\"]",
        "['a']",
        "[NaN]",
        "[Infinity]",
        "{\"a\":NaN}",
        "[1]\x00",
        "[\"a\"\x00]",
        "{\"a\":[{\"b\":{\"c\":[1,{\"d\":\"e\"}]}}],\"a.b\":{\"\":[[],{}]}}",
        "[{\"$oid\":\"0123456789abcdef01234567\"},{\"x\":{\"$date\":\"2020-01-02\"}},"
        "[{\"$code\":\"f\",\"$scope\":{\"a\":[1]}}],{\"$regex\":\"a\",\"$options\":\"i\"}]"};
    for (const auto& entry : std::filesystem::directory_iterator(testutil::JsonVectorFile("json", "")))
        if (entry.path().extension() == ".json")
            texts.push_back(testutil::ReadWholeFile(entry.path().string()));
    TJsonTextMaker maker(20261215);
    std::mt19937 cut(7);
    static const char breakers[] = ",:[]{}\"\\ e+-.$/\x80\x01";
    for (int i = 0; i < 250; ++i) {
        std::string text = maker.Make();
        texts.push_back(text);
        // The same text with one byte changed, put in or taken out, or cut short.
        std::string bent = text;
        const size_t at = bent.empty() ? 0 : cut() % bent.size();
        switch (cut() % 4) {
        case 0:
            if (!bent.empty())
                bent[at] = breakers[cut() % (sizeof breakers - 1)];
            break;
        case 1:
            bent.insert(at, 1, breakers[cut() % (sizeof breakers - 1)]);
            break;
        case 2:
            if (!bent.empty())
                bent.erase(at, 1);
            break;
        default:
            bent.resize(at);
            break;
        }
        texts.push_back(bent);
    }
    int fast = 0;
    for (const std::string& text : texts)
        for (const TJSONStringType type : {jsAnsiString, jsWideString})
            for (const bool strict : {false, true}) {
                // The suite's two long texts are nestings far past the depth limit,
                // which the one pass leaves to the general walk whole (and which unwind
                // slowly); the suite table reads them.
                if (text.size() > 1100)
                    continue;
                const std::string expected = ReadAndDump<TGeneralWalk>(text, type, strict);
                ASSERT_EQ(ReadAndDump<TJSONDeserializer>(text, type, strict), expected)
                    << "text: " << testutil::HexText(text) << " wide " << type << " strict " << strict;
                fast += expected.rfind("error ", 0) != 0;
            }
    // Most of the corpus reads; the rest fails alike.
    EXPECT_GT(fast, 1000);
}

// A tree read from text builds a container's members when they are first read; a tree
// changed before that must still carry the paths it was read with, exactly as the
// general walk's tree (built whole as it is read) does after the same change.
TEST(HxJsonDeserializer, PathsOfAChangedTreeMatchTheGeneralWalk) {
    const std::string text = R"({"a":{"b":[1,{"c":2},3]},"d":[4,5],"e":"x"})";
    const auto member = [](const TQvJSONValue* object, const char* name) {
        return static_cast<const TQvJSONObject*>(object)->FindPair(name);
    };
    const auto element = [](const TQvJSONValue* array, int32_t index) {
        return static_cast<const TQvJSONArray*>(array)->Elements()[index];
    };
    // Each change reaches its node through const accessors, as a reader of the tree does,
    // and hands back what it takes out of the tree.
    using TChange = std::function<TQvJSONValuePtr(TQvJSONValue*)>;
    const std::vector<std::pair<const char*, TChange>> changes = {
        {"rename",
         [&](TQvJSONValue* root) {
             member(root, "a")->Name()->SetValue("z");
             return TQvJSONValuePtr();
         }},
        {"name length",
         [&](TQvJSONValue* root) {
             member(root, "a")->Name()->SetValueLength(0);
             return TQvJSONValuePtr();
         }},
        {"take a value", [&](TQvJSONValue* root) { return member(root, "a")->SetValue(nullptr); }},
        {"replace a name",
         [&](TQvJSONValue* root) {
             TQvJSONPair* pair = member(root, "d");
             return TQvJSONValuePtr(pair->SetName(std::make_unique<TQvJSONAnsiString>(pair, "q")).release());
         }},
        {"extract",
         [&](TQvJSONValue* root) {
             auto* array = static_cast<TQvJSONArray*>(member(member(root, "a")->Value(), "b")->Value());
             return TQvJSONValuePtr(array->Elements().Extract(0));
         }},
        {"remove element",
         [&](TQvJSONValue* root) {
             auto* array = static_cast<TQvJSONArray*>(member(member(root, "a")->Value(), "b")->Value());
             array->RemoveElement(element(array, 0));
             return TQvJSONValuePtr();
         }},
        {"reparent",
         [&](TQvJSONValue* root) {
             element(member(member(root, "a")->Value(), "b")->Value(), 1)->SetParent(root);
             return TQvJSONValuePtr();
         }},
        {"set path",
         [&](TQvJSONValue* root) {
             member(root, "a")->Value()->SetPath("p");
             return TQvJSONValuePtr();
         }},
        {"move",
         [&](TQvJSONValue* root) {
             TQvJSONValuePtr taken = member(root, "a")->SetValue(nullptr);
             static_cast<TQvJSONArray*>(member(root, "d")->Value())->AddElement(std::move(taken));
             return TQvJSONValuePtr();
         }},
        {"assign",
         [&](TQvJSONValue* root) {
             element(member(root, "d")->Value(), 0)->Assign(*element(member(root, "d")->Value(), 1));
             return TQvJSONValuePtr();
         }},
        {"clone",
         [&](TQvJSONValue* root) {
             return element(member(member(root, "a")->Value(), "b")->Value(), 1)->Clone(nullptr, nullptr);
         }},
        {"remove pair",
         [&](TQvJSONValue* root) {
             static_cast<TQvJSONObject*>(root)->RemovePair(member(root, "a"));
             return TQvJSONValuePtr();
         }},
        {"set the root's path first",
         [&](TQvJSONValue* root) {
             root->SetPath("r");
             return TQvJSONValuePtr();
         }},
        {"set an item",
         [&](TQvJSONValue* root) {
             auto* array = static_cast<TQvJSONArray*>(member(member(root, "a")->Value(), "b")->Value());
             std::unique_ptr<TQvJSONValue, TQvJSONValueDeleter> null(new TQvJSONNull(array));
             return TQvJSONValuePtr(array->Elements().SetItem(1, std::move(null)).release());
         }},
        {"extract a container, then read it",
         [&](TQvJSONValue* root) {
             auto* array = static_cast<TQvJSONArray*>(member(member(root, "a")->Value(), "b")->Value());
             TQvJSONValuePtr taken(array->Elements().Extract(1));
             std::string dump;
             DumpTree(element(array, 1), nullptr, dump);
             return taken;
         }},
    };
    const auto changed = [&](auto reader, const TChange& change, TJSONStringType type) {
        TQvJSONValuePtr root = reader.FromText(text, nullptr, type);
        TQvJSONValuePtr taken = change(root.get());
        std::string dump;
        DumpTree(root.get(), nullptr, dump);
        dump += " | ";
        DumpTree(taken.get(), nullptr, dump);
        return dump;
    };
    for (const auto& [name, change] : changes)
        for (TJSONStringType type : {jsAnsiString, jsWideString})
            EXPECT_EQ(changed(TJSONDeserializer(), change, type), changed(TGeneralWalk(), change, type))
                << name << " wide " << type;
    // Paths first asked for on several threads at once come out whole on each.
    TQvJSONValuePtr tree = TJSONDeserializer().FromText(text);
    std::string expected;
    DumpTree(TGeneralWalk().FromText(text).get(), nullptr, expected);
    std::vector<std::string> dumps(4);
    std::vector<std::thread> readers;
    for (std::string& dump : dumps)
        readers.emplace_back([&tree, &dump] { DumpTree(tree.get(), nullptr, dump); });
    for (std::thread& reader : readers)
        reader.join();
    for (const std::string& dump : dumps)
        EXPECT_EQ(dump, expected);
}

// A tree read from text is compact until it is read: no node per value, and writing it
// builds none; reading a list builds its members (a node per value was 195 node slabs
// here), from text and from a stream alike.
TEST(HxJsonDeserializer, ATreeReadFromTextBuildsNodesWhereItIsRead) {
    std::string text = "[0";
    for (int i = 1; i < 100000; ++i)
        text += ",0";
    text += "]";
    for (const bool stream : {false, true}) {
        TMemoryStream input;
        input.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
        input.SetPosition(0);
        const size_t before = JSONPoolSlabCount();
        TJSONDeserializer reader;
        TQvJSONValuePtr tree = stream ? reader.FromStream(&input) : reader.FromText(text);
        EXPECT_EQ(TJSONSerializer().ToText(tree.get()), text);
        const TQvJSONElements& elements = static_cast<const TQvJSONArray*>(tree.get())->Elements();
        EXPECT_EQ(elements.Count(), 100000);
        EXPECT_LE(JSONPoolSlabCount() - before, 1u) << stream;
        EXPECT_EQ(elements[99999]->Path(), "99999");
        EXPECT_EQ(elements[99999]->Parent(), tree.get());
        EXPECT_GT(JSONPoolSlabCount() - before, 100u) << stream;
    }
}

// Texts too long for their entry are kept in chunks; one longer than a chunk takes one
// of its own and leaves the chunk being filled to the texts after it (each such text
// left a chunk of 64 KiB behind it holding one short text: twice the text in all).
TEST(HxJsonDeserializer, LongTextsAmongShortOnesTakeTheirOwnSize) {
    std::string text = "[";
    for (int i = 0; i < 40; ++i)
        text += std::string(i > 0 ? "," : "") + "\"1234567\",\"" + std::string(70000, 'x') + "\"";
    text += "]";
    for (const bool stream : {false, true}) {
        TMemoryStream input;
        input.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
        input.SetPosition(0);
        TJSONDeserializer reader;
        TQvJSONValuePtr tree = stream ? reader.FromStream(&input) : reader.FromText(text);
        const TJSONTape* tape = static_cast<const TQvJSONArray*>(tree.get())->Elements().CompactTape();
        ASSERT_NE(tape, nullptr);
        EXPECT_LE(tape->TextBytes(), text.size() + 64 * 1024) << stream;
        EXPECT_EQ(TJSONSerializer().ToText(tree.get()), text) << stream;
        EXPECT_EQ(static_cast<const TQvJSONArray*>(tree.get())->Elements()[78]->GetAsString(), "1234567");
    }
}

// What is taken out of a tree read from text outlives the tree: a container whose own
// members were never read, and a value the reader built as a node (the extended form).
TEST(HxJsonDeserializer, MembersTakenFromATreeReadFromTextOutliveIt) {
    TQvJSONValuePtr tree = TJSONDeserializer().FromText(
        R"({"a":[[1,2],{"b":[3,"t"]}],"c":[{"$oid":"0123456789abcdef01234567"}]})");
    auto* root = static_cast<TQvJSONObject*>(tree.get());
    auto* a = static_cast<TQvJSONArray*>(root->FindPair("a")->Value());
    TQvJSONValuePtr inner(a->Elements().Extract(1));
    auto* c = static_cast<TQvJSONArray*>(root->FindPair("c")->Value());
    TQvJSONValuePtr oid(c->Elements().Extract(0));
    tree.reset();
    EXPECT_EQ(inner->GetAsString(), R"({"b":[3,"t"]})");
    EXPECT_EQ(inner->Path(), "a.1");
    EXPECT_EQ(static_cast<TQvJSONObject*>(inner.get())->FindValue("a.1.b.1")->GetAsString(), "t");
    EXPECT_EQ(oid->Tag(), jtObjectId);
    EXPECT_EQ(oid->Path(), "c.0");
    EXPECT_EQ(oid->GetAsString(), R"({"$oid":"0123456789ABCDEF01234567"})");
}

// Threads reading one tree at once are handed the same nodes: each list is built once.
TEST(HxJsonDeserializer, ThreadsReadingATreeAtOnceGetTheSameNodes) {
    const TQvJSONValuePtr tree =
        TJSONDeserializer().FromText(R"({"a":[{"b":1},{"c":[2,[3,{"d":4}]]}],"e":"x","f":[[],{}]})");
    const std::function<void(const TQvJSONValue*, std::vector<const TQvJSONValue*>&)> walk =
        [&](const TQvJSONValue* value, std::vector<const TQvJSONValue*>& seen) {
            seen.push_back(value);
            if (const auto* object = dynamic_cast<const TQvJSONObject*>(value))
                for (int32_t i = 0; i < object->Pairs().Count(); ++i)
                    walk(object->Pairs()[i]->Value(), seen);
            else if (const auto* array = dynamic_cast<const TQvJSONArray*>(value))
                for (int32_t i = 0; i < array->Elements().Count(); ++i)
                    walk(array->Elements()[i], seen);
        };
    std::vector<std::vector<const TQvJSONValue*>> seen(4);
    std::vector<std::thread> readers;
    for (auto& nodes : seen)
        readers.emplace_back([&] { walk(tree.get(), nodes); });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(seen[0].size(), 15u);
    for (const auto& nodes : seen)
        EXPECT_EQ(nodes, seen[0]);
}

// The first read of a list takes the lock of its own tree only: while one thread builds
// the members of a large object, threads reading other trees go on (a lock for every
// tree held them until the large one was built).
TEST(HxJsonDeserializer, ATreeBeingBuiltHoldsUpNoOtherTree) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
        text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    text += "}";
    const TQvJSONValuePtr large = TJSONDeserializer().FromText(text);
    std::vector<TQvJSONValuePtr> small;
    for (int i = 0; i < 200; ++i)
        small.push_back(TJSONDeserializer().FromText(R"({"a":[1,2],"b":{"c":3}})"));
    std::atomic<bool> building{false};
    std::atomic<bool> built{false};
    std::thread builder([&] {
        building = true;
        EXPECT_EQ(static_cast<const TQvJSONObject*>(large.get())->Pairs().Count(), 100000);
        built = true;
    });
    while (!building)
        std::this_thread::yield();
    for (const TQvJSONValuePtr& tree : small)
        EXPECT_EQ(static_cast<const TQvJSONObject*>(tree.get())->FindPair("b")->Value()->GetAsString(),
                  R"({"c":3})");
    EXPECT_FALSE(built.load());
    builder.join();
}

// ---------------------------------------------------------------------------
// A leading byte order mark, member names under strict reading, raw control
// characters and the repair of ill-formed UTF-8.

std::string TextFromStream(const std::string& bytes, int64_t at, TJSONStringType type, bool strict,
                           int64_t* start = nullptr) {
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream.SetPosition(at);
    TJSONDeserializer d;
    d.SetStrict(strict);
    try {
        auto tree = d.FromStream(&stream, nullptr, type);
        if (tree && start != nullptr)
            *start = tree->StartPosition();
        return tree ? tree->GetAsString() : std::string("<none>");
    } catch (const Exception& e) {
        return e.Message();
    }
}

template <class D> std::string TextFromText(const std::string& text, TJSONStringType type, bool strict) {
    D d;
    d.SetStrict(strict);
    try {
        auto tree = d.FromText(text, nullptr, type);
        return tree ? tree->GetAsString() : std::string("<none>");
    } catch (const Exception& e) {
        return e.Message();
    }
}

// RFC 8259 lets a reader pass over a byte order mark, and a file saved with one must
// not read as the string "\ufeff" with the document dropped behind it: the document is
// the value, from text (either walk) and from a stream wherever the stream starts.
// Strict reading takes JSON text only and names the mark.
TEST(HxJsonTextReader, LeadingByteOrderMarkIsPassedOver) {
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string doc : {"[1]", "{\"a\":[\"x\",null]}", " \"s\" ", "true", "-12.5", "\r\n{}"}) {
        for (const TJSONStringType type : {jsAnsiString, jsWideString}) {
            const std::string want = TextFromText<TJSONDeserializer>(doc, type, false);
            EXPECT_EQ(TextFromText<TJSONDeserializer>(bom + doc, type, false), want) << doc;
            EXPECT_EQ(TextFromText<TGeneralWalk>(bom + doc, type, false), want) << doc;
            int64_t start = -1;
            EXPECT_EQ(TextFromStream("xyz" + bom + doc, 3, type, false, &start), want) << doc;
            // Offsets still count the mark: they are offsets into the input (a
            // container's span starts where the blanks before it start).
            if (doc.find_first_of("[{") != std::string::npos) {
                EXPECT_EQ(start, 6) << doc;
            }
            EXPECT_EQ(TextFromText<TJSONDeserializer>(bom + doc, type, true),
                      "Invalid JSON at offset 0: a byte order mark")
                << doc;
            EXPECT_EQ(TextFromText<TGeneralWalk>(bom + doc, type, true),
                      "Invalid JSON at offset 0: a byte order mark")
                << doc;
            EXPECT_EQ(TextFromStream("xyz" + bom + doc, 3, type, true),
                      "Invalid JSON at offset 3: a byte order mark")
                << doc;
        }
    }
    // A mark alone, or with blanks, holds no value; a cut mark, or one anywhere but in
    // front, is no mark.
    EXPECT_EQ(TextFromText<TJSONDeserializer>(bom, jsAnsiString, false), "<none>");
    EXPECT_EQ(TextFromText<TGeneralWalk>(bom + " \n", jsAnsiString, false), "<none>");
    EXPECT_EQ(TextFromStream(bom, 0, jsAnsiString, false), "<none>");
    EXPECT_EQ(TextFromText<TJSONDeserializer>("\xEF\xBB[1]", jsAnsiString, false), "\xEF\xBB");
    EXPECT_EQ(TextFromText<TJSONDeserializer>(" " + bom + "[1]", jsAnsiString, true),
              "Invalid JSON at offset 1: a bare word");
    // The objects' reader goes through the same text reader.
    TJSONTextReader reader;
    reader.SetText(bom + "{\"k\":1}");
    reader.BeginRead();
    EXPECT_EQ(reader.ReadTag(), jtObject);
    EXPECT_EQ(reader.GetPosition(), 4);
    reader.EndRead();
}

// Only the one mark that starts the text is passed over. A second mark, one behind a
// blank, or one inside the document is refused where it stands, by either walk, from
// text and from a stream (as Python's json refuses all of them): it never reads as the
// string "\ufeff" with the rest of the document dropped. Strict reading refuses the
// leading mark already.
TEST(HxJsonTextReader, AMarkBeyondTheLeadingOneIsRefusedAtItsOffset) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::pair<std::string, int> refused[] = {
        {bom + bom + "[1]", 3},
        {" " + bom + "[1]", 1},
        {bom + " " + bom + "{\"a\":1}", 4},
        {"\r\n" + bom + bom + "\"s\"", 2},
        {bom + bom, 3},
        {bom + "\t" + bom + "true", 4},
        {"[1," + bom + "2]", 3},
        {"{\"a\":" + bom + "1}", 5},
        {bom + "[" + bom + "]", 4},
        {"{" + bom + "\"a\":1}", 1},
    };
    for (const auto& [text, offset] : refused) {
        for (const TJSONStringType type : {jsAnsiString, jsWideString}) {
            const std::string want =
                "Invalid JSON at offset " + std::to_string(offset) + ": a byte order mark";
            EXPECT_EQ(TextFromText<TJSONDeserializer>(text, type, false), want) << text;
            EXPECT_EQ(TextFromText<TGeneralWalk>(text, type, false), want) << text;
            EXPECT_EQ(TextFromStream("xyz" + text, 3, type, false),
                      "Invalid JSON at offset " + std::to_string(offset + 3) + ": a byte order mark")
                << text;
        }
    }
    EXPECT_EQ(TextFromText<TJSONDeserializer>(bom + bom + "[1]", jsAnsiString, true),
              "Invalid JSON at offset 0: a byte order mark");
}

// A string or a bare word of many stream blocks (64 KiB each) is read in time linear
// in its length: the lexer used to look every character of such a lexeme up from the
// first stored block, so it cost time that grew with the square of the length (16 MiB
// from a stream: 6.9 s against 1.3 s from text). Each road (a stream, and text: its
// bare words the lexer reads too, its strings the in-memory pass) reads 12 MiB as one
// lexeme and as 12,288 lexemes of 1 KiB; the one lexeme may cost a few times more (it
// is scanned, then read again), never the tens of times the quadratic walk cost. A
// ratio, not a time: absolute speeds belong to bench/.
TEST(HxJsonTextReader, LongLexemesCostLinearTime) {
    const size_t length = size_t{12} << 20;
    const size_t pieces = length / 1024;
    using TClock = std::chrono::steady_clock;
    const auto read = [](const std::string& text, bool stream) {
        const auto start = TClock::now();
        TQvJSONValuePtr tree;
        if (stream) {
            TMemoryStream source;
            source.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
            source.SetPosition(0);
            tree = TJSONDeserializer().FromStream(&source);
        } else {
            tree = TJSONDeserializer().FromText(text);
        }
        EXPECT_TRUE(tree);
        return std::chrono::duration<double>(TClock::now() - start).count();
    };
    const auto many = [&](const std::string& quote) {
        const std::string piece = quote + std::string(1024 - 2 * quote.size() - 1, 'w') + quote + ",";
        std::string text = "[";
        text.reserve(length + 2);
        for (size_t i = 0; i < pieces; ++i)
            text += piece;
        return text + "]";
    };
    const std::string word(length, 'w');
    const struct {
        const char* Name;
        std::string One;
        std::string Many;
        bool Stream;
    } rows[] = {
        {"a string from a stream", "\"" + word + "\"", many("\""), true},
        {"a bare word from a stream", word, many(""), true},
        {"a bare word from text", word, many(""), false},
        {"a string from text", "\"" + word + "\"", many("\""), false},
    };
    for (const auto& row : rows) {
        // Measured again (twice at most, the least times kept) when the ratio fails: a
        // loaded machine can stall one measurement, never all three of a quadratic cost.
        double one = read(row.One, row.Stream);
        double split = read(row.Many, row.Stream);
        for (int again = 0; again < 2 && one >= 6 * std::max(split, 0.05); ++again) {
            one = std::min(one, read(row.One, row.Stream));
            split = std::min(split, read(row.Many, row.Stream));
        }
        EXPECT_LT(one, 6 * std::max(split, 0.05)) << row.Name << ": 1 KiB lexemes " << split << " s";
    }
}

// Text is read as UTF-8: a UTF-16 or UTF-32 text with its byte order mark is refused
// where it starts, in both modes, by either walk and from a stream (read byte by byte
// it was the bare word "\ufffd\ufffd" with the document dropped behind it). The same
// bytes anywhere but at the start are no mark.
TEST(HxJsonTextReader, WideByteOrderMarksAreRefusedAtTheStart) {
    using namespace std::string_literals;
    const std::pair<std::string, const char*> refused[] = {
        {"\xFF\xFE[\0001\0]\0"s, "a UTF-16 byte order mark"},
        {"\xFE\xFF\0[\0001\0]"s, "a UTF-16 byte order mark"},
        {"\xFF\xFE\0\0[\0\0\0]\0\0\0"s, "a UTF-32 byte order mark"},
        {"\0\0\xFE\xFF\0\0\0[\0\0\0]"s, "a UTF-32 byte order mark"},
        {"\xFF\xFE"s, "a UTF-16 byte order mark"},
        {"\xFE\xFF\"\0"s, "a UTF-16 byte order mark"},
    };
    for (const auto& [text, what] : refused) {
        for (const TJSONStringType type : {jsAnsiString, jsWideString}) {
            for (const bool strict : {false, true}) {
                const std::string want = "Invalid JSON at offset 0: "s + what;
                EXPECT_EQ(TextFromText<TJSONDeserializer>(text, type, strict), want) << strict;
                EXPECT_EQ(TextFromText<TGeneralWalk>(text, type, strict), want) << strict;
                EXPECT_EQ(TextFromStream("xyz" + text, 3, type, strict), "Invalid JSON at offset 3: "s + what)
                    << strict;
            }
        }
    }
    // Behind a UTF-8 mark or inside the document the bytes are a bare word as before.
    EXPECT_EQ(TextFromText<TJSONDeserializer>("\xEF\xBB\xBF\xFF\xFE", jsAnsiString, false), "\xFF\xFE");
    EXPECT_EQ(TextFromText<TJSONDeserializer>("[\xFF\xFE]", jsAnsiString, false),
              "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]");
}

// A UTF-16 or UTF-32 text without a mark is told by its zero bytes and refused where
// it starts, in both modes, by either walk and from a stream (it read as the lexer's
// "Parser: The unknown symbol $00"). A zero byte inside a string is no such text.
TEST(HxJsonTextReader, WideTextWithoutAMarkIsRefusedAtTheStart) {
    using namespace std::string_literals;
    const std::pair<std::string, const char*> refused[] = {
        {"[\0001\0]\0"s, "UTF-16 text"},
        {"\0[\0001\0]"s, "UTF-16 text"},
        {"1\0"s, "UTF-16 text"},
        {"\0\x31"s, "UTF-16 text"},
        {"{\0\"\0a\0\"\0:\0001\0}\0"s, "UTF-16 text"},
        {"[\0\0\0001\0\0\0]\0\0\0"s, "UTF-32 text"},
        {"\0\0\0[\0\0\0001\0\0\0]"s, "UTF-32 text"},
        {"7\0\0\0"s, "UTF-32 text"},
    };
    for (const auto& [text, what] : refused) {
        for (const TJSONStringType type : {jsAnsiString, jsWideString}) {
            for (const bool strict : {false, true}) {
                const std::string want = "Invalid JSON at offset 0: "s + what;
                EXPECT_EQ(TextFromText<TJSONDeserializer>(text, type, strict), want)
                    << testutil::HexText(text);
                EXPECT_EQ(TextFromText<TGeneralWalk>(text, type, strict), want) << testutil::HexText(text);
                EXPECT_EQ(TextFromStream("xyz" + text, 3, type, strict), "Invalid JSON at offset 3: "s + what)
                    << testutil::HexText(text);
            }
        }
    }
    // Not strict, a raw zero byte inside a string stays readable.
    EXPECT_EQ(TextFromText<TJSONDeserializer>("[\"\0\"]"s, jsAnsiString, false), "[\"\\u0000\"]");
}

// Strict reading: a member name is a string, and anything else in its place is
// refused where it stands, by either walk and from a stream.
TEST(HxJsonTextReader, StrictMemberNamesAreStrings) {
    const std::pair<const char*, int> refused[] = {
        {"{1:1}", 1},         {"{1.5:1}", 1},        {"{true:1}", 1},      {"{false:2}", 1},
        {"{\"a\":1,2:3}", 7}, {"{null:1}", 1},       {"{ -1:1}", 2},       {"{[]:1}", 1},
        {"{{}:1}", 1},        {"{ {\"a\":1}:1}", 2}, {"{\"a\":{7:1}}", 6}, {"[{\"a\":1},{0:1}]", 10},
    };
    for (const auto& [text, offset] : refused) {
        const std::string message =
            "Invalid JSON at offset " + std::to_string(offset) + ": a member name that is not a string";
        for (const TJSONStringType type : {jsAnsiString, jsWideString}) {
            EXPECT_EQ(TextFromText<TJSONDeserializer>(text, type, true), message) << text;
            EXPECT_EQ(TextFromText<TGeneralWalk>(text, type, true), message) << text;
            EXPECT_EQ(TextFromStream(text, 0, type, true), message) << text;
        }
    }
    // Not strict, a number, true or false there reads as a name of its text.
    EXPECT_EQ(TextFromText<TJSONDeserializer>("{1.5:1,true:2,\"a\":1,2:3}", jsAnsiString, false),
              "{\"1.5\":1,\"true\":2,\"a\":1,\"2\":3}");
    // A caller that reads names itself with a strict reader gets the same refusal.
    TJSONTextReader reader;
    reader.SetText("{1:2}");
    reader.SetStrict(true);
    reader.BeginRead();
    ASSERT_EQ(reader.ReadTag(), jtObject);
    ASSERT_EQ(reader.ReadTag(), jtNumber);
    std::string name;
    int32_t size = 0;
    EXPECT_EQ(ErrorOf([&] { reader.ReadAnsiString(name, true, true, size); }),
              "Invalid JSON at offset 1: a member name that is not a string");
    reader.EndRead();
}

// A raw control character inside a string: RFC 8259 refuses every one, and so does
// strict reading. The default reading, as the lexer scans a string from quote to quote,
// takes each of them as it stands (the writer escapes it again), in values and names
// alike, by either walk and from a stream. Outside a string only tab, line feed and
// carriage return are blanks.
TEST(HxJsonTextReader, RawControlCharactersInStrings) {
    for (int c = 0; c < 0x20; ++c) {
        const std::string ch(1, static_cast<char>(c));
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
        const std::string written = c == 8    ? "\\b"
                                    : c == 9  ? "\\t"
                                    : c == 10 ? "\\n"
                                    : c == 12 ? "\\f"
                                    : c == 13 ? "\\r"
                                              : escaped;
        const std::pair<std::string, std::string> cases[] = {
            {"[\"a" + ch + "a\"]", "[\"a" + written + "a\"]"},
            {"{\"a" + ch + "\":1}", "{\"a" + written + "\":1}"},
        };
        for (const auto& [text, want] : cases)
            for (const TJSONStringType type : {jsAnsiString, jsWideString}) {
                SCOPED_TRACE("control " + std::to_string(c) + (type == jsWideString ? " wide" : ""));
                EXPECT_EQ(TextFromText<TJSONDeserializer>(text, type, false), want);
                EXPECT_EQ(TextFromText<TGeneralWalk>(text, type, false), want);
                EXPECT_EQ(TextFromStream(text, 0, type, false), want);
                const std::string refused = "Invalid JSON at offset 1: a string that is not JSON";
                EXPECT_EQ(TextFromText<TJSONDeserializer>(text, type, true), refused);
                EXPECT_EQ(TextFromText<TGeneralWalk>(text, type, true), refused);
                EXPECT_EQ(TextFromStream(text, 0, type, true), refused);
            }
        const std::string bare = "[" + ch + "1]";
        const bool blank = c == 9 || c == 10 || c == 13;
        for (const bool strict : {false, true}) {
            const std::string got = TextFromText<TGeneralWalk>(bare, jsAnsiString, strict);
            if (blank) {
                EXPECT_EQ(got, "[1]") << c;
            } else if (strict) {
                EXPECT_EQ(got, "Invalid JSON at offset 1: a control character outside a string") << c;
            } else {
                EXPECT_EQ(got.rfind("Parser: The unknown symbol", 0), 0u) << c << ": " << got;
            }
            EXPECT_EQ(TextFromText<TJSONDeserializer>(bare, jsAnsiString, strict), got) << c;
        }
    }
}

// Ill-formed UTF-8 in a string is written with one U+FFFD per maximal subpart, the
// same whether the tree holds the text as 8-bit or as UTF-16: the expected texts are
// Python's bytes.decode('utf-8', 'replace') of the inputs (the Unicode recommendation).
TEST(HxJsonTextWriter, IllFormedUtf8IsRepairedAsPythonDoes) {
    const std::pair<const char*, const char*> python[] = {
        {"61f18080e180c262806380bf64", "61efbfbdefbfbdefbfbd62efbfbd63efbfbdefbfbd64"},
        {"f48fbf3e", "efbfbd3e"},
        {"eda080", "efbfbdefbfbdefbfbd"},
        {"edbfbf", "efbfbdefbfbdefbfbd"},
        {"c0af", "efbfbdefbfbd"},
        {"e080af", "efbfbdefbfbdefbfbd"},
        {"f0808080", "efbfbdefbfbdefbfbdefbfbd"},
        {"f4908080", "efbfbdefbfbdefbfbdefbfbd"},
        {"f8888080", "efbfbdefbfbdefbfbdefbfbd"},
        {"e180", "efbfbd"},
        {"e18041", "efbfbd41"},
        {"f18080", "efbfbd"},
        {"c2", "efbfbd"},
        {"ff", "efbfbd"},
        {"fe41", "efbfbd41"},
        {"80bf", "efbfbdefbfbd"},
        {"c3a9e282acf09f9880", "c3a9e282acf09f9880"},
        {"efbfbd", "efbfbd"},
    };
    const auto bytes = [](const std::string& hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    };
    for (const auto& [input, repaired] : python) {
        const std::string text = bytes(input);
        const std::string want = bytes(repaired);
        EXPECT_EQ(JSONValidUtf8(text), want) << input;
        EXPECT_EQ(JSONUtf8ToUtf16(text), Utf8ToUtf16(want)) << input;
        // Written from an 8-bit string and from a UTF-16 one read from the same bytes.
        TQvJSONArray array(nullptr);
        array.AddElement(TQvJSONValuePtr(new TQvJSONAnsiString(&array, text)));
        EXPECT_EQ(array.GetAsString(), "[\"" + want + "\"]") << input;
        EXPECT_EQ(TextFromText<TJSONDeserializer>("[\"" + text + "\"]", jsWideString, false),
                  "[\"" + want + "\"]")
            << input;
        EXPECT_EQ(TextFromText<TGeneralWalk>("[\"" + text + "\"]", jsWideString, false), "[\"" + want + "\"]")
            << input;
        EXPECT_EQ(TextFromText<TGeneralWalk>("[\"" + text + "\"]", jsAnsiString, false), "[\"" + want + "\"]")
            << input;
    }
}

// ---------------------------------------------------------------------------
// The public parsing suite

std::map<std::string, std::string> ReadListFile(const std::string& name) {
    std::map<std::string, std::string> lines;
    std::ifstream in(testutil::JsonVectorFile("json", name));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.find(' ');
        lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return lines;
}

TEST(HxJsonSuite, ParsingSuiteTable) {
    const auto expected = ReadListFile("expected_y.txt");
    const auto accepted = ReadListFile("accepted_n.txt");
    const auto outcomes = ReadListFile("outcomes_i.txt");
    int counted = 0;
    std::ofstream record;
    if (const char* path = std::getenv("TESSALY_JSON_SUITE_RECORD"))
        record.open(path);
    const auto dir = testutil::JsonVectorFile("json", "");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string text = testutil::ReadWholeFile((dir / name).string());
        std::string outcome;
        std::string canonical;
        try {
            auto tree = Parse(text);
            outcome = tree ? "accepted" : "refused";
            canonical = Canonical(tree.get());
        } catch (const Exception& e) {
            outcome = "refused";
        }
        if (record.is_open())
            record << name << " " << outcome << "\n";
        ++counted;
        switch (name[0]) {
        case 'y':
            EXPECT_EQ(outcome, "accepted") << name;
            EXPECT_EQ(canonical, expected.count(name) ? expected.at(name) : "<no expected value>") << name;
            break;
        case 'n':
            if (accepted.count(name))
                EXPECT_EQ(outcome, "accepted") << name << " is listed as accepted";
            else
                EXPECT_EQ(outcome, "refused") << name;
            break;
        default:
            EXPECT_EQ(outcome, outcomes.count(name) ? outcomes.at(name) : "<no recorded outcome>") << name;
            break;
        }
    }
    EXPECT_EQ(counted, 318);
}

// Strict reading against the suite: every y_ file reads to its value, every n_ file is
// refused (the rules the default reading adds, listed in accepted_n.txt, are off), by
// either walk and from a stream.
TEST(HxJsonSuite, StrictReadingTakesJsonOnly) {
    const auto expected = ReadListFile("expected_y.txt");
    const auto dir = testutil::JsonVectorFile("json", "");
    int counted = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json" || name[0] == 'i')
            continue;
        const std::string text = testutil::ReadWholeFile(entry.path().string());
        // The two deepest nestings unwind slowly; the depth limit's tests cover them.
        if (text.size() > 100000)
            continue;
        ++counted;
        for (int road = 0; road < 3; ++road) {
            std::string outcome;
            std::string canonical;
            try {
                TQvJSONValuePtr tree;
                TMemoryStream stream;
                if (road == 2) {
                    stream.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
                    stream.SetPosition(0);
                }
                TJSONDeserializer onePass;
                TGeneralWalk general;
                TJSONDeserializer& d = road == 1 ? general : onePass;
                d.SetStrict(true);
                tree = road == 2 ? d.FromStream(&stream) : d.FromText(text);
                outcome = tree ? "accepted" : "refused";
                canonical = Canonical(tree.get());
            } catch (const Exception& e) {
                outcome = "refused";
                // Whatever strict reading refuses, it says where; the depth limit is no
                // rule of the grammar and keeps the text it has in both modes.
                const std::string what = e.what();
                if (what.rfind("JSON nesting is deeper", 0) != 0)
                    EXPECT_NE(what.find(" offset "), std::string::npos)
                        << name << " road " << road << ": " << what;
            }
            if (name[0] == 'y') {
                EXPECT_EQ(outcome, "accepted") << name << " road " << road;
                EXPECT_EQ(canonical, expected.count(name) ? expected.at(name) : "<no expected value>")
                    << name << " road " << road;
            } else {
                EXPECT_EQ(outcome, "refused") << name << " road " << road;
            }
        }
    }
    EXPECT_GT(counted, 280);
}

// ---------------------------------------------------------------------------
// A stream that hands out a few bytes per read, as a pipe or socket does: the tree read
// from it is the tree read from the text held whole, member for member (class, size,
// path, context, span), and a text refused is refused with the same words and offset.

class TTrickleStream : public TStream {
public:
    TTrickleStream(std::string bytes, int32_t chunk) : FBytes(std::move(bytes)), FChunk(chunk) {}
    int32_t Read(void* buffer, int32_t count) override {
        const int64_t left = static_cast<int64_t>(FBytes.size()) - FPosition;
        const auto n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>({left, count, FChunk})));
        std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == soBeginning ? 0
                             : origin == soCurrent ? FPosition
                                                   : static_cast<int64_t>(FBytes.size());
        FPosition = std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(FBytes.size()));
        return FPosition;
    }

private:
    std::string FBytes;
    int32_t FChunk;
    int64_t FPosition = 0;
};

std::string ReadTrickledAndDump(const std::string& text, int32_t chunk, TJSONStringType type, bool strict) {
    TTrickleStream stream(text, chunk);
    TJSONDeserializer reader;
    reader.SetStrict(strict);
    int context = 0;
    try {
        auto tree = reader.FromStream(&stream, &context, type);
        std::string dump;
        DumpTree(tree.get(), &stream, dump);
        const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&context));
        for (size_t at = dump.find(address); at != std::string::npos; at = dump.find(address, at + 1))
            dump.replace(at, address.size(), "C");
        return dump;
    } catch (const Exception& e) {
        return std::string("error ") + e.ClassName() + ": " + e.Message();
    }
}

TEST(HxJsonSuite, AStreamFedAFewBytesAtATimeReadsAsTheText) {
    std::vector<std::string> texts;
    const auto dir = testutil::JsonVectorFile("json", "");
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json" && entry.file_size() < 100000)
            texts.push_back(testutil::ReadWholeFile(entry.path().string()));
    TJsonTextMaker maker(4242);
    for (int i = 0; i < 100; ++i)
        texts.push_back(maker.Make());
    // Escapes, surrogate pairs, raw NUL and ill-formed UTF-8 split at every place.
    texts.push_back(
        "[\"a\\u00e9b\\ud83d\\ude00c\\ud800\\udc00\\ud800x\\udc00\\u0000\\\\\\\"\\/\\b\\f\\n\\r\\t\"]");
    static const char raw[] = "[\"raw\0nul\",\"\xc3\xa9\xf0\x9f\x98\x80\xff\xc3\",\"\xed\xa0\x80\"]";
    texts.push_back(std::string(raw, sizeof raw - 1));
    texts.push_back("{\"a\":1,\"a\":2,\"A\":3,\"b\":{\"a\":4},\"a\":5,\"\":[1e400,-0,18446744073709551616]}");
    int failures = 0;
    for (const std::string& text : texts)
        for (const bool strict : {false, true})
            for (TJSONStringType type : {jsAnsiString, jsWideString}) {
                const std::string want = ReadAndDump<TJSONDeserializer>(text, type, strict);
                for (int32_t chunk : {1, 2, 3, 7}) {
                    const std::string got = ReadTrickledAndDump(text, chunk, type, strict);
                    if (got != want && ++failures <= 5)
                        ADD_FAILURE() << testutil::HexText(text.substr(0, 80)) << " strict " << strict
                                      << " wide " << type << " chunk " << chunk << "\n"
                                      << want.substr(0, 400) << "\n"
                                      << got.substr(0, 400);
                }
            }
    EXPECT_EQ(failures, 0);
}

// Writing a tree read from text (compact, partly read or read whole) gives the text the
// general walk's tree gives, to a string and to a stream.
TEST(HxJsonSuite, WritingATreeReadFromTextMatchesTheGeneralWalk) {
    std::vector<std::string> texts;
    const auto dir = testutil::JsonVectorFile("json", "");
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json" && entry.file_size() < 100000)
            texts.push_back(testutil::ReadWholeFile(entry.path().string()));
    TJsonTextMaker maker(777);
    for (int i = 0; i < 100; ++i)
        texts.push_back(maker.Make());
    texts.push_back(
        R"([{"$oid":"0123456789abcdef01234567"},{"a":{"$numberLong":"5"},"b":[{"$regex":"x","$options":"i"}]}])");
    const auto write = [](TJSONDeserializer&& reader, const std::string& text, TJSONStringType type,
                          int levels) {
        try {
            TQvJSONValuePtr tree = reader.FromText(text, nullptr, type);
            const std::function<void(const TQvJSONValue*, int)> read = [&](const TQvJSONValue* value,
                                                                           int level) {
                if (level <= 0 || value == nullptr)
                    return;
                if (const auto* object = dynamic_cast<const TQvJSONObject*>(value))
                    for (const TQvJSONPair* pair : object->Pairs())
                        read(pair->Value(), level - 1);
                else if (const auto* array = dynamic_cast<const TQvJSONArray*>(value))
                    for (const TQvJSONValue* element : array->Elements())
                        read(element, level - 1);
            };
            read(tree.get(), levels);
            TJSONSerializer serializer;
            const std::string out = serializer.ToText(tree.get());
            TMemoryStream stream;
            serializer.ToStream(tree.get(), &stream);
            std::string streamed(static_cast<size_t>(stream.Size()), '\0');
            stream.SetPosition(0);
            stream.ReadBuffer(streamed.data(), static_cast<int32_t>(streamed.size()));
            return out == streamed ? out : "to a stream: " + streamed;
        } catch (const Exception& e) {
            return std::string("error ") + e.Message();
        }
    };
    int failures = 0;
    for (const std::string& text : texts)
        for (TJSONStringType type : {jsAnsiString, jsWideString})
            for (int levels : {0, 1, 2, 600}) {
                const std::string got = write(TJSONDeserializer(), text, type, levels);
                const std::string want = write(TGeneralWalk(), text, type, levels);
                if (got != want && ++failures <= 5)
                    ADD_FAILURE() << text.substr(0, 200) << " wide " << type << " levels read " << levels
                                  << "\n"
                                  << got.substr(0, 300) << "\n"
                                  << want.substr(0, 300);
            }
    EXPECT_EQ(failures, 0);
}
} // namespace
} // namespace tessaly
