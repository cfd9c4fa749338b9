/*
 * Checks Base64 and Base32 coding in their array, range, buffer and stream forms. B and S convert
 * between text and byte arrays so that expectations can be written as plain strings. Known vectors
 * come first, then lenient input, offsets and range errors, and seeded random data for round
 * trips. The stream tests use inputs long enough to be handled in several pieces, where a group of
 * four characters may be split between two of them.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/HxBase64.h"

namespace tessaly {
namespace {

TBytes B(const std::string& s) {
    return TBytes(s.begin(), s.end());
}
std::string S(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

struct TVector {
    const char* Plain;
    const char* Base64;
    const char* Base32;
};

// RFC 4648, section 10.
const TVector Rfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

TEST(HxBase64, Rfc4648Vectors) {
    for (const auto& v : Rfc4648) {
        EXPECT_EQ(S(TBase64::Encode(B(v.Plain))), v.Base64) << v.Plain;
        EXPECT_EQ(S(TBase64::Decode(B(v.Base64))), v.Plain) << v.Base64;
        EXPECT_EQ(S(TBase32::Encode(B(v.Plain))), v.Base32) << v.Plain;
        EXPECT_EQ(S(TBase32::Decode(B(v.Base32))), v.Plain) << v.Base32;
    }
}

TEST(HxBase64, LenientDecoding) {
    struct TCase {
        std::string Text;
        std::string Plain;
    };
    // Characters outside the alphabet are skipped, including bytes from 0x80 up and the URL-style
    // '-' and '_'. Decoding stops at a pad. A part group gives only its whole bytes: "QUJ" carries
    // 18 bits and yields two bytes, while a lone "Q" carries 6 and yields none.
    const TCase cases[] = {
        {"QUJD", "ABC"},
        {"QQ==", "A"},
        {"QQ", "A"},
        {"Q", ""},
        {"QU\r\nJD", "ABC"},
        {" Q U J D ", "ABC"},
        {"QU\x80\xFFJD", "ABC"},
        {"QQ==QUJD", "A"},
        {"QU-J_D", "ABC"},
        {"QUJ", "AB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(TBase64::Decode(B(c.Text))), c.Plain) << c.Text;
}

TEST(HxBase64, DecodeBufferCountsWholeGroupsUnlessFinal) {
    const TBytes text = B("QUJDRA");
    uint8_t out[8] = {};
    int32_t outCount = -1, rest = -1;
    bool final = false;
    // The last argument works both ways: going in, it tells whether the text ends here; coming
    // out, it tells whether a pad ended it. With false, "QUJD" counts as 3 bytes and "RA" is
    // reported as 2 characters left for the next call.
    TBase64::DecodeBuffer(text.data(), 0, 6, out, 0, outCount, rest, final);
    EXPECT_EQ(outCount, 3);
    EXPECT_EQ(rest, 2);
    EXPECT_FALSE(final);
    EXPECT_EQ(out[3], 'D'); // stored, though not counted
    final = true;
    TBase64::DecodeBuffer(text.data(), 0, 6, out, 0, outCount, rest, final);
    EXPECT_EQ(outCount, 4);

    // A pad in the middle ends the piece and counts the part group before it.
    const TBytes padded = B("QUJDRA==QUJD");
    // Must be reset, since the call above left it true and the check below is that the pad sets
    // it.
    final = false;
    TBase64::DecodeBuffer(padded.data(), 0, 12, out, 0, outCount, rest, final);
    EXPECT_TRUE(final);
    EXPECT_EQ(outCount, 4);

    // Offsets: outCount does not include outOffset.
    const TBytes framed = B("xxQUJD");
    uint8_t big[16] = {};
    final = false;
    TBase64::DecodeBuffer(framed.data(), 2, 4, big, 5, outCount, rest, final);
    EXPECT_EQ(outCount, 3);
    EXPECT_EQ(rest, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big + 5), 3), "ABC");
}

TEST(HxBase64, EncodeBufferAtAnOffset) {
    const TBytes data = B("..foob");
    uint8_t out[16] = {};
    int32_t outCount = 0;
    // Four bytes from offset 2 become two groups of four characters, the second padded, and
    // outCount again leaves out the output offset.
    TBase64::EncodeBuffer(data.data(), 2, 4, out, 3, outCount);
    EXPECT_EQ(outCount, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 3), 8), "Zm9vYg==");
}

TEST(HxBase64, RangesAreChecked) {
    const TBytes data = B("foobar");
    EXPECT_EQ(S(TBase64::EncodeRange(data, 3, 3)), "YmFy");
    EXPECT_EQ(S(TBase32::DecodeRange(B("xxMZXW6===yy"), 2, 8)), "foo");
    // The arguments are offset and count: 4 + 3 = 7 exceeds the 6 bytes of the array.
    EXPECT_THROW(TBase64::EncodeRange(data, 4, 3), Exception);
    EXPECT_THROW(TBase64::DecodeRange(data, -1, 2), Exception);
    EXPECT_THROW(TBase32::EncodeRange(data, 0, 7), Exception);
}

TEST(HxBase64, Base32IsUpperCaseOnly) {
    EXPECT_EQ(S(TBase32::Decode(B("MZXW6==="))), "foo");
    // Lower-case letters count as foreign characters and are skipped, so nothing is left to decode
    // and no error is raised.
    EXPECT_EQ(S(TBase32::Decode(B("mzxw6==="))), "");
    EXPECT_EQ(S(TBase32::Decode(B("MZ XW\r\n6"))), "foo");
    for (int n = 1; n <= 5; ++n) {
        const std::string text = S(TBase32::Encode(TBytes(n, 0xA5)));
        EXPECT_EQ(text.size(), 8u);
        // One to five bytes are 8 to 40 bits and need 2, 4, 5, 7 or 8 characters of 5 bits; pads
        // fill the rest of the eight.
        const int pads[] = {6, 4, 3, 1, 0};
        EXPECT_EQ(static_cast<int>(text.size() - text.find_last_not_of('=') - 1), pads[n - 1]) << n;
        EXPECT_EQ(TBase32::Decode(B(text)), TBytes(n, 0xA5));
    }
}

TEST(HxBase64, RoundTripsEveryLength) {
    // A fixed seed makes a failure repeatable. Lengths 0 to 69 cover each remainder of the 3-byte
    // and 5-byte groups as well as empty data.
    std::mt19937 rng(7);
    for (int n = 0; n < 70; ++n) {
        TBytes data(n);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        EXPECT_EQ(TBase64::Decode(TBase64::Encode(data)), data) << n;
        EXPECT_EQ(TBase32::Decode(TBase32::Encode(data)), data) << n;
    }
}

TEST(HxBase64, StreamsRejectMissingOrSharedStreams) {
    TBytesStream a, b;
    // The cases are no source, no destination, and one stream used as both.
    for (auto [src, dst] : {std::pair<TStream*, TStream*>{nullptr, &b}, {&a, nullptr}, {&a, &a}}) {
        try {
            TBase64::EncodeStream(src, dst);
            // Reached only when EncodeStream did not throw.
            ADD_FAILURE();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Invalid input arguments");
        }
        EXPECT_THROW(TBase64::DecodeStream(src, dst), Exception);
    }
}

TBytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    TBytes data(n);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

TEST(HxBase64, StreamsMatchTheArrayForms) {
    const TBytes data = RandomBytes(200000, 1);
    TBytesStream src(data), enc;
    TBase64::EncodeStream(&src, &enc);
    const TBytes text = enc.BytesCopy();
    EXPECT_EQ(text, TBase64::Encode(data));

    // Line breaks every 76 characters put group boundaries off the piece boundaries.
    TBytes wrapped;
    for (size_t i = 0; i < text.size(); i += 76) {
        // The minimum guards the last line: 200000 bytes encode to 266668 characters, which leaves
        // 60 for it.
        wrapped.insert(wrapped.end(), text.begin() + i, text.begin() + std::min(text.size(), i + 76));
        wrapped.push_back('\r');
        wrapped.push_back('\n');
    }
    TBytesStream in(wrapped), out;
    TBase64::DecodeStream(&in, &out);
    EXPECT_EQ(out.BytesCopy(), data);
}

TEST(HxBase64, StreamDecodingProgressesThroughPiecesWithoutAGroup) {
    struct TCase {
        std::string Text;
        std::string Plain;
    };
    const std::string blanks(140000, ' ');
    // Long runs of blanks make pieces that complete no group, so a piece without output must not
    // be taken for the end, and the characters of an open group must be carried over. In the last
    // two cases the group starts just before offset 65536 and ends after it.
    const TCase cases[] = {
        {blanks + "QUJD", "ABC"},
        {"QU" + blanks + "JD", "ABC"},
        {"QUJ" + blanks + "D" + blanks, "ABC"},
        {"Q" + blanks + "UJ" + blanks + "DRA==", "ABCD"},
        {blanks, ""},
        {std::string(65535, ' ') + "QQ", "A"},
        {std::string(65534, ' ') + "QUJD", "ABC"},
    };
    for (const auto& c : cases) {
        TBytesStream in(B(c.Text)), out;
        TBase64::DecodeStream(&in, &out);
        EXPECT_EQ(S(out.BytesCopy()), c.Plain) << c.Text.size();
    }
}

TEST(HxBase64, StreamDecodingCutsTheDestinationEncodingDoesNot) {
    TBytesStream in(B("QUJD")), out(B("0123456789"));
    out.SetPosition(2);
    TBase64::DecodeStream(&in, &out);
    // Decoding writes at position 2 and cuts off what followed, so "56789" is gone.
    EXPECT_EQ(S(out.BytesCopy()), "01ABC");

    TBytesStream plain(B("foo")), text(B("0123456789"));
    text.SetPosition(1);
    TBase64::EncodeStream(&plain, &text);
    // Encoding overwrites only four characters from position 1 and keeps the tail.
    EXPECT_EQ(S(text.BytesCopy()), "0Zm9v56789");

    // Decoding starts at the source's position.
    TBytesStream partial(B("xxxxQUJD")), dest;
    partial.SetPosition(4);
    TBase64::DecodeStream(&partial, &dest);
    EXPECT_EQ(S(dest.BytesCopy()), "ABC");
}

} // namespace
} // namespace tessaly
