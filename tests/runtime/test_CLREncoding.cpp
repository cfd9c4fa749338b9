/*
 * Checks the Encoding classes in front and the TEncoding converters behind them, from UTF-8 and
 * UTF-16 to single-byte and multi-byte code pages. Narrow strings hold UTF-8 and wide ones UTF-16,
 * so many cases compare one text by several routes. Shared instances are compared by pointer, and
 * errors by class and exact message. Encoding objects are cached for the whole process, so tests
 * must not assume that a code page has not been asked for before. The last part replays vectors
 * from a file whose expected results come from Python's codecs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "runtime/CLREncoding.h"
#include "runtime/QvStrFunctions.h"

using namespace tessaly;

namespace {

using tessaly::testutil::B;
using tessaly::testutil::FromHex;

std::string Str(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

// Turns the outcome of a call into one string such as "EEncodingError: invalid count [2]", so
// class and text are checked together. A call that raises nothing gives "no exception", and an
// exception outside the Exception hierarchy passes through.
template <class F> std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "no exception";
}

} // namespace

TEST(CLREncoding, SharedInstancesAndFixedCodePages) {
    EXPECT_EQ(Encoding::Default(), Encoding::UTF8());
    EXPECT_EQ(Encoding::GetEncoding(65001), Encoding::UTF8());
    EXPECT_EQ(Encoding::GetEncoding(1200), Encoding::Unicode());
    EXPECT_EQ(Encoding::GetEncoding(1201), Encoding::BigEndianUnicode());
    EXPECT_EQ(Encoding::GetEncoding(20127), Encoding::ASCII());
    EXPECT_FALSE(Encoding::Default()->IsSingleByte());
    EXPECT_TRUE(Encoding::ASCII()->IsSingleByte());
    EXPECT_TRUE(IsClassByName<UnicodeEncoding>(Encoding::BigEndianUnicode()));
    EXPECT_TRUE(IsClassByName<ANSIEncoding>(Encoding::ASCII()));
}

TEST(CLREncoding, CodePageCacheKeepsOneObjectPerCodePage) {
    // Uses a page other than the system's own, so the class and cache checks below do not depend
    // on the machine's setting.
    const uint32_t cp = DefaultSystemCodePage() == 866 ? 855 : 866;
    const int32_t before = Encoding::CachedCodePageCount();
    Encoding* a = Encoding::GetEncoding(cp);
    Encoding* b = Encoding::GetEncoding(cp);
    EXPECT_EQ(a, b);
    ASSERT_TRUE(IsClassByName<CodePageEncoding>(a));
    EXPECT_EQ(static_cast<CodePageEncoding*>(a)->CodePage(), cp);
    // An upper limit and not an equality, because an earlier test in the same process may already
    // have cached this page.
    EXPECT_LE(Encoding::CachedCodePageCount(), before + 1);
    EXPECT_GE(Encoding::CachedCodePageCount(), 1);
}

TEST(CLREncoding, ConcurrentFirstRequestsShareOneObject) {
    // Several threads asking for the same new code pages at once must all get the one
    // cached object of each.
    static constexpr uint32_t kPages[] = {28592, 28595, 20866, 10000};
    // Each thread appends only to its own inner vector, and the outer one is not resized after
    // this, so no lock is needed.
    std::vector<std::vector<Encoding*>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] {
            for (uint32_t cp : kPages)
                seen[t].push_back(Encoding::GetEncoding(cp));
        });
    for (auto& th : threads)
        th.join();
    // Compares the object addresses with those of the first thread; a second object made in a race
    // would differ.
    for (size_t t = 1; t < seen.size(); ++t)
        EXPECT_EQ(seen[t], seen[0]);
}

TEST(CLREncoding, UnknownCodePageFailsCleanly) {
    EXPECT_EQ(MessageOf([] { Encoding::GetEncoding(12345); }),
              "EEncodingError: Code page 12345 is not supported");
    EXPECT_THROW(Encoding::GetEncoding(52936), EEncodingError) << "HZ is not in the platform's converters";
}

TEST(CLREncoding, Utf16LittleAndBigEndian) {
    EXPECT_EQ(Encoding::Unicode()->GetBytesFromWide(u"AB"), B({0x41, 0, 0x42, 0}));
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytesFromWide(u"AB"), B({0, 0x41, 0, 0x42}));
    EXPECT_EQ(Encoding::Unicode()->GetBytes("AB"), B({0x41, 0, 0x42, 0}));
    EXPECT_EQ(Encoding::Unicode()->GetWideString(B({0x41, 0, 0x42})), u"A") << "an odd last byte is ignored";
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetWideString(B({0, 0x41, 0x20, 0xAC})), u"A\u20AC");
    // AC 20 is U+20AC with the low byte first, and the narrow result holds it as the three bytes
    // of UTF-8.
    EXPECT_EQ(Encoding::Unicode()->GetAnsiString(B({0xAC, 0x20})), "\xE2\x82\xAC");
    // Unpaired surrogates pass through the UTF-16 encodings unchecked.
    EXPECT_EQ(Encoding::Unicode()->GetBytesFromWide(std::u16string(1, char16_t(0xD800))), B({0x00, 0xD8}));
}

TEST(CLREncoding, BigEndianBufferWriteAndRangeRead) {
    TBytes buf(6, 0xEE);
    // The character index counts from 1 and the byte index from 0. Index 2 with count 2 takes "AB"
    // out of "xAB", and the result is the number of bytes written, 4, not of characters.
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytesFromWideToBuffer(u"xAB", 2, 2, buf, 2), 4);
    EXPECT_EQ(buf, B({0xEE, 0xEE, 0, 0x41, 0, 0x42}));
    const TBytes src = B({0xFF, 0xFF, 0, 0x43, 0, 0x44, 0xFF});
    // Here both numbers are in bytes: four bytes from index 2 make two characters.
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetWideStringRange(src, 2, 4), u"CD");
}

TEST(CLREncoding, Utf8BufferWriteChecksRoom) {
    TBytes two(2, 0);
    // U+00E9 takes two bytes in UTF-8, and only one is left after index 1.
    EXPECT_EQ(MessageOf([&] { Encoding::UTF8()->GetBytesFromWideToBuffer(u"\u00E9", 1, 1, two, 1); }),
              "Exception: Invalid buffer length");
    EXPECT_EQ(two, B({0, 0})) << "nothing is written when the text does not fit";
    EXPECT_EQ(Encoding::UTF8()->GetBytesFromWideToBuffer(u"\u00E9", 1, 1, two, 0), 2);
    EXPECT_EQ(two, B({0xC3, 0xA9}));
    TBytes four(4, 0);
    EXPECT_EQ(Encoding::UTF8()->GetBytesFromWideToBuffer(u"abc", 0, 10, four, 0), 3)
        << "a char index below 1 counts as 1 and the count is cut at the end of the text";
}

TEST(CLREncoding, Utf8PassesBytesThrough) {
    const std::string s = "caf\xC3\xA9";
    EXPECT_EQ(Str(Encoding::UTF8()->GetBytes(s)), s);
    EXPECT_EQ(Encoding::UTF8()->GetStringRange(B({'x', 0xC3, 0xA9, 'y'}), 1, 2), "\xC3\xA9");
    EXPECT_EQ(Encoding::UTF8()->GetWideString(B({0xC3, 0xA9})), u"\u00E9");
    // 0x80 is a continuation byte with no lead byte, so it becomes one question mark and the text
    // after it is kept.
    EXPECT_EQ(Encoding::UTF8()->GetWideString(B({0x41, 0x80, 0x42})), u"A?B");
    TBytes buf(5, 0);
    // Takes "ell", from the second character on, and puts it at buf[1] to buf[3]; the bytes on
    // either side must stay 0.
    EXPECT_EQ(Encoding::UTF8()->GetBytesToBuffer("hello", 2, 3, buf, 1), 3);
    EXPECT_EQ(buf, B({0, 'e', 'l', 'l', 0}));
}

TEST(CLREncoding, MaxCounts) {
    // The limits are worst cases worked out from the count alone. Ten UTF-16 units need up to 3
    // bytes each in UTF-8, so 30, and always 2 each in UTF-16, so 20. Ten bytes hold at most 10
    // UTF-8 characters but only 5 UTF-16 units.
    struct TCase {
        Encoding* Enc;
        int32_t MaxBytes;
        int32_t MaxChars;
    };
    const TCase cases[] = {{Encoding::UTF8(), 30, 10},
                           {Encoding::Unicode(), 20, 5},
                           {Encoding::BigEndianUnicode(), 20, 5},
                           {Encoding::ANSI(), 10, 10},
                           {Encoding::ASCII(), 10, 10},
                           {Encoding::GetEncoding(1251 == DefaultSystemCodePage() ? 1250 : 1251), 10, 10}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.Enc->GetMaxByteCount(10), c.MaxBytes) << c.Enc->ClassName();
        EXPECT_EQ(c.Enc->GetMaxCharCount(10), c.MaxChars) << c.Enc->ClassName();
    }
}

TEST(CLREncoding, AsciiConvertsLikeTheAnsiCodePage) {
    // Deliberate: code page 20127 answers with the ANSI converter, so a character
    // outside US-ASCII is not replaced by the ASCII encoding itself.
    const std::u16string e = u"\u00E9";
    EXPECT_EQ(Encoding::ASCII()->GetBytesFromWide(e), Encoding::ANSI()->GetBytesFromWide(e));
    // The exact byte E9 holds only where the ANSI code page is 1252; elsewhere just the equality
    // above can be checked.
    if (GetSystemAnsiEncoding()->CodePage() == 1252) {
        EXPECT_EQ(Encoding::ASCII()->GetBytesFromWide(e), B({0xE9}));
        EXPECT_EQ(Encoding::ASCII()->GetString(B({0xE9})), "\xC3\xA9");
    }
}

TEST(CLREncoding, CodePageRangeEncodingChecks) {
    Encoding* enc = Encoding::GetEncoding(DefaultSystemCodePage() == 1251 ? 1250 : 1251);
    TBytes buf(4, 0);
    EXPECT_EQ(enc->GetBytesFromWideToBuffer(u"abcd", 1, 4, buf, 0), 4);
    EXPECT_EQ(Str(buf), "abcd");
    TBytes empty;
    struct TCase {
        std::u16string Text;
        int32_t CharIndex, CharCount;
        TBytes* Bytes;
        int32_t ByteIndex;
        const char* Message;
    };
    // The buffer has four bytes, so index 5 lies outside it. In "ab" only one character is left
    // from position 2, so a count of 2 is refused, and position 0 is refused because characters
    // count from 1.
    const TCase cases[] = {
        {u"ab", 1, 1, &empty, 0, "EEncodingError: invalid destination array"},
        {u"ab", 1, 1, &buf, -1, "EEncodingError: invalid destination index [-1]"},
        {u"ab", 1, 1, &buf, 5, "EEncodingError: invalid destination index [5]"},
        {u"ab", 2, 2, &buf, 0, "EEncodingError: invalid count [2]"},
        {u"ab", 0, 1, &buf, 0, "EEncodingError: character index out of bounds [0]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf([&] {
                      TEncoding::Create(1251)->GetBytes(c.Text, c.CharIndex, c.CharCount, *c.Bytes,
                                                        c.ByteIndex);
                  }),
                  c.Message);
    // The shared instance reports a bad character index just as the converter behind it does; it
    // does not raise it to 1 as UTF-8 does.
    EXPECT_EQ(MessageOf([&] { enc->GetBytesFromWideToBuffer(u"ab", 0, 1, buf, 0); }),
              "EEncodingError: character index out of bounds [0]");
    // Bytes beyond the array's end are dropped, not written.
    TBytes two(2, 0);
    // Unlike UTF-8, which raises when the room is too small, a code page encoding writes what fits
    // and returns that number. Callers have to compare the result with what they expected.
    EXPECT_EQ(enc->GetBytesFromWideToBuffer(u"abcd", 1, 4, two, 0), 2);
    EXPECT_EQ(Str(two), "ab");
}

TEST(CLREncoding, RangeReadersRefuseRangesOutsideTheArray) {
    const TBytes b = B({1, 2, 3});
    EXPECT_EQ(Encoding::Unicode()->GetWideStringRange(b, 10, 0), u"") << "count 0 never touches the array";
    EXPECT_THROW(Encoding::Unicode()->GetWideStringRange(b, 2, 4), EEncodingError);
    EXPECT_THROW(Encoding::UTF8()->GetStringRange(b, -1, 1), EEncodingError);
    // The message speaks of a destination although this is a read; the text is part of what is
    // checked.
    EXPECT_EQ(MessageOf([&] { Encoding::GetEncoding(1251)->GetWideStringRange(b, 4, 1); }),
              "EEncodingError: invalid destination index [4]");
}

TEST(CLREncoding, ConvertRange) {
    const TBytes b = B({'a', 'b', 'c', 'd'});
    EXPECT_EQ(Encoding::ConvertRange(Encoding::UTF8(), Encoding::UTF8(), b, 1, 2), B({'b', 'c'}));
    EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::Unicode(), B({0xC3, 0xA9})), B({0xE9, 0x00}));
    Encoding* cp1251 = Encoding::GetEncoding(1251);
    // CF F0 are two Cyrillic letters, U+041F and U+0440, and each takes two bytes in UTF-8.
    EXPECT_EQ(Encoding::Convert(cp1251, Encoding::UTF8(), B({0xCF, 0xF0})), B({0xD0, 0x9F, 0xD1, 0x80}));
    // The same two letters as UTF-16, followed by U+304B, a Japanese character that code page 1251
    // lacks, so it ends as a question mark.
    EXPECT_EQ(Encoding::Convert(Encoding::Unicode(), cp1251, B({0x1F, 0x04, 0x40, 0x04, 0x4B, 0x30})),
              B({0xCF, 0xF0, '?'}));
}

TEST(CLREncoding, StatefulAndEbcdicReplacementStaysInTheCodePage) {
    // "?" for an unmappable character is written in the code page itself: 6F in EBCDIC,
    // and in ASCII mode between the escape sequences of ISO-2022-JP.
    EXPECT_EQ(TEncoding::Create(37)->GetBytes(u"A\u4E2D"), B({0xC1, 0x6F}));
    // The text mixes a Japanese and a Cyrillic character, which the page can hold, with U+00E9,
    // which it cannot. It is checked by decoding it again: a replacement written in the wrong mode
    // would spoil its neighbours, including the final x.
    const TBytes jis = TEncoding::Create(50220)->GetBytes(u"\u65E5\u0436\u00E9x");
    EXPECT_EQ(TEncoding::Create(50220)->GetString(jis.data(), jis.size()), u"\u65E5\u0436?x");
    EXPECT_TRUE(TEncoding::Create(37)->IsSingleByte());
    EXPECT_FALSE(TEncoding::Create(65001)->IsSingleByte());
    EXPECT_FALSE(TEncoding::Create(1201)->IsSingleByte());
}

TEST(CLREncoding, InvalidBytesDecodeAsQuestionMarks) {
    // 81 alone is a truncated lead byte in code page 932.
    EXPECT_EQ(TEncoding::Create(932)->GetString(B({'a', 0x81}).data(), 2), u"a?");
    // The array made by B lives until the end of the whole expression, so the pointer stays valid
    // during the call.
    EXPECT_EQ(TEncoding::Create(65001)->GetString(B({'a', 0xFF, 'b'}).data(), 3), u"a?b");
}

TEST(CLREncoding, CompleteByteCountStopsBeforeACutCharacter) {
    // Complete is the length of the longest start of Bytes that does not end inside a character;
    // what follows has to wait for more input. In the first row 82 A0 is a whole pair and the last
    // 82 opens another, so 3 of 4 bytes count.
    struct TCase {
        uint32_t CodePage;
        TBytes Bytes;
        int32_t Complete;
    };
    const TCase cases[] = {
        {932, B({'a', 0x82, 0xA0, 0x82}), 3},   // lead byte of a second character
        {932, B({'a', 0x82, 0xA0}), 3},         // ends on a whole character
        {932, B({'a', 0xFF, 'b'}), 3},          // a byte that starts nothing is whole
        {54936, B({'a', 0x81, 0x30, 0x81}), 1}, // four-byte form cut after three
        {1252, B({'a', 0x82, 0xA0, 0x82}), 4},  // one byte a character
        {65001, B({'a', 0xE3, 0x81}), 1},       // UTF-8 sequence cut after two
        {65001, B({'a', 0xE3, 0x81, 0x82}), 4},
    };
    for (const TCase& c : cases) {
        Encoding* enc = Encoding::GetEncoding(c.CodePage);
        EXPECT_EQ(enc->GetCompleteByteCount(c.Bytes, static_cast<int32_t>(c.Bytes.size())), c.Complete)
            << c.CodePage;
    }
    // The count is clamped to the array.
    EXPECT_EQ(Encoding::GetEncoding(932)->GetCompleteByteCount(B({'a', 'b'}), 10), 2);
    // A negative count is raised to 0, so the result can be used as a length.
    EXPECT_EQ(Encoding::GetEncoding(932)->GetCompleteByteCount(B({'a', 'b'}), -1), 0);
}

// ---- the independent oracle: Python's codecs (tests/vectors/encoding/make_vectors.py)

namespace {

// One block of the vector file. Text and Decoded are both UTF-8 and are kept apart because
// decoding Bytes need not give Text back when the page had to replace a character.
struct TVector {
    uint32_t CodePage = 0;
    std::string Codec;
    std::string Text;
    TBytes Bytes;
    std::string Decoded;
};

std::vector<TVector> LoadVectors() {
    std::vector<TVector> out;
    for (auto& block : testutil::ReadVectorFile(testutil::VectorFile("encoding", "codepages.vec"))) {
        // A block without a code page holds no case and is skipped.
        if (!block.count("CodePage"))
            continue;
        TVector v;
        v.CodePage = static_cast<uint32_t>(std::stoul(block["CodePage"]));
        v.Codec = block["Codec"];
        // The text fields are stored as hex of their UTF-8 bytes, so they need FromHex and then
        // Str. A missing key reads as an empty string.
        v.Text = Str(FromHex(block["Text"]));
        v.Bytes = FromHex(block["Bytes"]);
        v.Decoded = Str(FromHex(block["Decoded"]));
        out.push_back(v);
    }
    return out;
}

} // namespace

TEST(CLREncoding, CodePagesAgreeWithPythonCodecs) {
    const auto vectors = LoadVectors();
    // With an empty list the loop below would check nothing and still pass, so the number of cases
    // is checked first.
    ASSERT_GE(vectors.size(), 60u) << "codepages.vec missing or short";
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.Codec + " " + v.Text);
        Encoding* enc = Encoding::GetEncoding(v.CodePage);
        EXPECT_EQ(enc->GetBytes(v.Text), v.Bytes);
        // The same text given as UTF-16 must yield the same bytes as the UTF-8 call above.
        EXPECT_EQ(enc->GetBytesFromWide(DecodeUtf8(v.Text)), v.Bytes);
        EXPECT_EQ(enc->GetString(v.Bytes), v.Decoded);
        // The platform converter alone, whatever the shared instance in front of it.
        const auto conv = TEncoding::Create(v.CodePage);
        EXPECT_EQ(conv->GetBytes(DecodeUtf8(v.Text)), v.Bytes);
        EXPECT_EQ(EncodeUtf8(conv->GetString(v.Bytes.data(), v.Bytes.size())), v.Decoded);
    }
}

TEST(CLREncoding, CodePageNamesOpenInThePlatform) {
    // Every code page the table names must open, or callers get a late surprise.
    static constexpr uint32_t kPages[] = {
        37,   437,  850,  866,   874,   932,   936,   949,   950,   1250,  1251,  1252,  1253,  1254,  1255,
        1256, 1257, 1258, 10000, 20127, 20866, 21866, 28591, 28605, 50220, 51932, 51949, 54936, 65000, 65001};
    // Creates the converters directly, so an instance cached by another test cannot hide a page
    // that does not open.
    for (uint32_t cp : kPages)
        EXPECT_NO_THROW(TEncoding::Create(cp)) << cp;
}
