#pragma once
// Text encodings.
//
// TEncoding is the platform's code-page converter: one Windows code page, converted
// through glibc's iconv, with "?" for whatever the code page cannot hold (both
// directions). The Encoding classes are the shared codecs everything else uses:
// UTF-8 (Encoding::Default), UTF-16 LE/BE, the ANSI code page of the locale, and one
// cached CodePageEncoding per further code page. Callers never create or free an
// Encoding; they stay valid until the unit is finalised.
//
// 8-bit strings handed to and returned by the encodings hold UTF-8 text; only byte
// arrays carry other code pages.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"

namespace tessaly {

namespace CLREncodingConsts {
constexpr const char* SInvalidBufferLength = "Invalid buffer length";
constexpr const char* SInvalidDestinationArray = "invalid destination array";
constexpr const char* SInvalidDestinationIndex = "invalid destination index [%d]";
constexpr const char* SInvalidCount = "invalid count [%d]";
constexpr const char* SCharIndexOutOfBounds = "character index out of bounds [%d]";
constexpr const char* SCodePageNotSupported = "Code page %u is not supported";
constexpr const char* SAbstractError = "Abstract Error";
} // namespace CLREncodingConsts

TESSALY_DECLARE_EXCEPTION(EEncodingError, Exception)

// The platform's converter for one code page. Thread-safe: conversions may run on
// several threads at once.
class TEncoding : public TObject {
    TESSALY_CLASS(TEncoding, TObject)
public:
    // Raises EEncodingError when iconv knows no converter for the code page.
    static std::unique_ptr<TEncoding> Create(uint32_t codePage);
    ~TEncoding() override;
    TEncoding(const TEncoding&) = delete;
    TEncoding& operator=(const TEncoding&) = delete;

    uint32_t CodePage() const { return FCodePage; }
    // False only for the UTF-16 and UTF code pages 1200, 1201, 65000 and 65001.
    bool IsSingleByte() const { return FIsSingleByte; }

    TBytes GetBytes(std::u16string_view chars) const;
    // Encodes chars[charIndex .. charIndex + charCount - 1] (1-based) into
    // bytes[byteIndex ..]; bytes beyond the array's end are dropped. Returns the
    // number of bytes copied. Argument errors raise EEncodingError.
    int32_t GetBytes(std::u16string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const;
    std::u16string GetString(const uint8_t* bytes, size_t count) const;
    // Decodes bytes[index .. index + count - 1]; an index or count outside the array
    // raises EEncodingError.
    std::u16string GetString(const TBytes& bytes, int32_t index, int32_t count) const;
    // The length of the longest prefix of bytes[0 .. count - 1] that does not end
    // inside a multi-byte character: a reader that decodes a text block by block keeps
    // the rest for the next block. Bytes that start no character count as whole.
    size_t CompleteLength(const uint8_t* bytes, size_t count) const;

private:
    struct TIconv;
    TEncoding(uint32_t codePage, std::unique_ptr<TIconv> encoder, std::unique_ptr<TIconv> decoder);

    uint32_t FCodePage;
    bool FIsSingleByte;
    std::unique_ptr<TIconv> FEncoder;
    std::unique_ptr<TIconv> FDecoder;
};

// The iconv name of a Windows code page, or nullptr when the table has none.
const char* CodePageToIconvName(uint32_t codePage);

// The process-wide converter for GetSystemAnsiCodePage(), created on first use
// (normally during start-up of the encodings) and freed at shut-down.
TEncoding* GetSystemAnsiEncoding();
void FreeSystemAnsiEncoding();
// Text in the locale's ANSI code page <-> UTF-8.
std::string AnsiToUtf8(const std::string& s);
std::string Utf8ToAnsi(const std::string& s);

class Encoding : public TObject {
    TESSALY_CLASS(Encoding, TObject)
public:
    Encoding(const Encoding&) = delete;
    Encoding& operator=(const Encoding&) = delete;

    bool IsSingleByte() const { return FIsSingleByte; }

    // CharIndex is 1-based and, with CharCount, counts 16-bit units of the text being
    // encoded (of the UTF-16 form of an 8-bit string), except in UTF8Encoding's
    // GetBytesToBuffer, where both count bytes. ByteIndex and Index are 0-based.
    virtual TBytes GetBytes(const std::string& s);
    virtual int32_t GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount,
                                     TBytes& bytes, int32_t byteIndex);
    virtual TBytes GetBytesFromWide(const std::u16string& w);
    virtual int32_t GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                             TBytes& bytes, int32_t byteIndex);
    virtual std::string GetAnsiString(const TBytes& b);
    virtual std::string GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count);
    virtual std::u16string GetWideString(const TBytes& b);
    virtual std::u16string GetWideStringRange(const TBytes& b, int32_t index, int32_t count);
    virtual int32_t GetMaxByteCount(int32_t charCount) { return charCount; }
    virtual int32_t GetMaxCharCount(int32_t byteCount) { return byteCount; }
    // How many of the first `count` bytes of b end on a character boundary (see
    // TEncoding::CompleteLength); count itself for encodings of one byte a character.
    virtual int32_t GetCompleteByteCount(const TBytes& b, int32_t count) { return CheckedCount(b, count); }

    std::string GetString(const TBytes& b) { return GetAnsiString(b); }
    std::string GetStringRange(const TBytes& b, int32_t index, int32_t count) {
        return GetAnsiStringRange(b, index, count);
    }

    static Encoding* Default() { return UTF8(); }
    static Encoding* UTF8();
    static Encoding* Unicode();
    static Encoding* BigEndianUnicode();
    static Encoding* ASCII();
    static Encoding* ANSI();
    // 1200, 1201, 20127 and 65001 give the shared instances, the process's default
    // code page the ANSI one; any other code page one cached CodePageEncoding.
    // Safe to call from several threads. Raises EEncodingError for a code page the
    // platform cannot convert, so callers can fall back.
    static Encoding* GetEncoding(uint32_t codePage);
    static TBytes Convert(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes);
    static TBytes ConvertRange(Encoding* srcEncoding, Encoding* dstEncoding, const TBytes& bytes,
                               int32_t index, int32_t count);
    // Number of CodePageEncoding objects in the cache (for diagnostics and tests).
    static int32_t CachedCodePageCount();

protected:
    Encoding() = default;
    // count, clamped to 0 .. b.size().
    static int32_t CheckedCount(const TBytes& b, int32_t count);
    bool FIsSingleByte = false;
};

class UTF8Encoding : public Encoding {
    TESSALY_CLASS(UTF8Encoding, Encoding)
public:
    UTF8Encoding() = default;
    TBytes GetBytes(const std::string& s) override;
    int32_t GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                             int32_t byteIndex) override;
    TBytes GetBytesFromWide(const std::u16string& w) override;
    int32_t GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                     TBytes& bytes, int32_t byteIndex) override;
    std::string GetAnsiString(const TBytes& b) override;
    std::string GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) override;
    std::u16string GetWideString(const TBytes& b) override;
    std::u16string GetWideStringRange(const TBytes& b, int32_t index, int32_t count) override;
    int32_t GetMaxByteCount(int32_t charCount) override { return 3 * charCount; }
    int32_t GetCompleteByteCount(const TBytes& b, int32_t count) override;
};

class UnicodeEncoding : public Encoding {
    TESSALY_CLASS(UnicodeEncoding, Encoding)
public:
    UnicodeEncoding() = default;
    TBytes GetBytes(const std::string& s) override;
    int32_t GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                             int32_t byteIndex) override;
    TBytes GetBytesFromWide(const std::u16string& w) override;
    int32_t GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                     TBytes& bytes, int32_t byteIndex) override;
    std::string GetAnsiString(const TBytes& b) override;
    std::string GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) override;
    std::u16string GetWideString(const TBytes& b) override;
    std::u16string GetWideStringRange(const TBytes& b, int32_t index, int32_t count) override;
    int32_t GetMaxByteCount(int32_t charCount) override { return 2 * charCount; }
    int32_t GetMaxCharCount(int32_t byteCount) override {
        return static_cast<int32_t>(static_cast<uint32_t>(byteCount) >> 1);
    }
};

class BigEndianUnicodeEncoding : public UnicodeEncoding {
    TESSALY_CLASS(BigEndianUnicodeEncoding, UnicodeEncoding)
public:
    BigEndianUnicodeEncoding() = default;
    int32_t GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                     TBytes& bytes, int32_t byteIndex) override;
    std::u16string GetWideStringRange(const TBytes& b, int32_t index, int32_t count) override;
};

// The locale's ANSI code page, through GetSystemAnsiEncoding's converter.
class ANSIEncoding : public Encoding {
    TESSALY_CLASS(ANSIEncoding, Encoding)
public:
    ANSIEncoding();
    TBytes GetBytes(const std::string& s) override;
    int32_t GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                             int32_t byteIndex) override;
    TBytes GetBytesFromWide(const std::u16string& w) override;
    int32_t GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                     TBytes& bytes, int32_t byteIndex) override;
    std::string GetAnsiString(const TBytes& b) override;
    std::string GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) override;
    std::u16string GetWideString(const TBytes& b) override;
    std::u16string GetWideStringRange(const TBytes& b, int32_t index, int32_t count) override;
    int32_t GetCompleteByteCount(const TBytes& b, int32_t count) override;

protected:
    TEncoding* FConverter;
};

// Answers for code page 20127 but converts exactly as the ANSI code page does:
// characters outside US-ASCII are not replaced by this encoding itself. Callers
// (JSON, TLS protocol names) only ever hand it ASCII text.
class ASCIIEncoding : public ANSIEncoding {
    TESSALY_CLASS(ASCIIEncoding, ANSIEncoding)
public:
    ASCIIEncoding();
};

class CodePageEncoding : public Encoding {
    TESSALY_CLASS(CodePageEncoding, Encoding)
public:
    // Raises EEncodingError when the platform cannot convert the code page.
    explicit CodePageEncoding(uint32_t codePage);
    uint32_t CodePage() const { return FCodePage; }

    TBytes GetBytes(const std::string& s) override;
    int32_t GetBytesToBuffer(const std::string& s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                             int32_t byteIndex) override;
    TBytes GetBytesFromWide(const std::u16string& w) override;
    int32_t GetBytesFromWideToBuffer(const std::u16string& w, int32_t charIndex, int32_t charCount,
                                     TBytes& bytes, int32_t byteIndex) override;
    std::string GetAnsiString(const TBytes& b) override;
    std::string GetAnsiStringRange(const TBytes& b, int32_t index, int32_t count) override;
    std::u16string GetWideString(const TBytes& b) override;
    std::u16string GetWideStringRange(const TBytes& b, int32_t index, int32_t count) override;
    int32_t GetCompleteByteCount(const TBytes& b, int32_t count) override;

private:
    uint32_t FCodePage;
    std::unique_ptr<TEncoding> FConverter;
};

// Unit start-up and shut-down of the shared encodings (registered in RuntimeUnits.cpp).
void CLREncodingInitialize();
void CLREncodingFinalize();

} // namespace tessaly
