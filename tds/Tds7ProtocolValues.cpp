// The TDS 7 value reader and the conversions of the types TDS 7 added.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/RtlFormat.h"

#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlVarBcd.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

constexpr int64_t MaxInt = 2147483647;
// These two negative totals are the only ones a chunked value may announce; ReadCellValue rejects
// other negative totals as a broken packet.
constexpr int64_t PlpNull = -1;
constexpr int64_t PlpUnknownLength = -2;
// A value's buffer grows by at most this much ahead of the bytes that arrived: a
// length a reply announces costs memory only once its bytes are there.
constexpr int64_t ReadStep = 64 * 1024;
// Days from 0001-01-01 to the client date-time type's day 0, 1899-12-30.
constexpr int64_t DaysTo18991230 = 693593;
constexpr uint64_t SecondsPerDay = 86400;

// The index is the exponent. Scales are checked to lie in 0..7 before they reach this table, which
// keeps indexes such as 7 - scale and 8 - scale inside it.
constexpr uint64_t PowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Walks from the last byte down, as the last byte is the most significant: the bytes 10 27 (hex)
// give 0x2710, or 10000. A count of at most 8 fits the result.
uint64_t LoadLE(const uint8_t* p, int32_t count) {
    uint64_t v = 0;
    for (int32_t i = count - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Writes the low count bytes, lowest first, and drops the higher ones, so the caller must know
// that the value fits.
void StoreLE(uint8_t* p, uint64_t v, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The civil date of a day count from 0001-01-01 (proleptic Gregorian).
void DaysToDate(int64_t days, uint16_t& year, uint16_t& month, uint16_t& day) {
    // Shifted to a count from 0000-03-01, so a leap day ends its year.
    const int64_t z = days + 306;
    // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment for a
    // negative z makes the division round down, so that doe stays in 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the era's final day
    // only: doe 146096 would otherwise give year 400 instead of 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and the 153 days of each five-month run give the month lengths
    // without a table. Day count 0 traces as z = 306, yoe = 0, doy = 306, mp = 10, d = 1, m = 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next civil
    // year. For day count 0 this turns year 0 into year 1.
    year = uint16_t(yoe + era * 400 + (m <= 2 ? 1 : 0));
    month = uint16_t(m);
    day = uint16_t(d);
}

// The day count from 0001-01-01 of a civil date.
int64_t DateToDays(int64_t year, int64_t month, int64_t day) {
    // The inverse of DaysToDate, using the same year that starts in March. For 1899-12-30: era 4,
    // yoe 299, doy 304, doe 109511, and 4 * 146097 + 109511 - 306 = 693593, which is
    // DaysTo18991230.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 306;
}

// The checks a correct server never fails: a scale of at most 7 digits, and a value
// exactly as long as its scale makes it.
void CheckTimeValue(uint8_t tdsType, int32_t scale, int32_t len, int32_t datePart, const char* name) {
    // datePart is the number of bytes after the ticks: 0 for a time, 3 for a day count, 5 for a
    // day count and an offset. The callers index PowersOfTen by scale and read buf at fixed
    // places, so this check has to come before any decoding.
    if (scale < 0 || scale > 7 || len != TTDS7CommandContext::TimeLength(scale) + datePart)
        throw ETDSProtocolError(FormatArgs, SWrongTimeValue, len, scale, name);
    (void)tdsType;
}

// Milliseconds of a tick count, rounded; one past the day is the day's last.
int64_t TicksToMSec(uint64_t ticks, int32_t scale) {
    // First brings the ticks to units of 100 ns, then rounds half up. At scale 7 the last tick of
    // a day, 863999999999, becomes 86400000, so a result can equal a whole day.
    return int64_t((ticks * PowersOfTen[7 - scale] + 5000) / 10000);
}

// Appends count bytes of the stream to data, one step at a time.
void AppendFromStream(TTDSReadMemoryStream& stream, TBytes& data, int64_t count) {
    // The buffer is enlarged only for the step about to be read. If ReadBuf throws, data holds at
    // most one step more than the bytes already read.
    while (count > 0) {
        const int32_t n = int32_t(std::min(count, ReadStep));
        const size_t at = data.size();
        data.resize(at + size_t(n));
        stream.ReadBuf(data.data() + at, n);
        count -= n;
    }
}

} // namespace

// The width is the smallest that holds a day's ticks at the scale: 8640000 at scale 2 fits 3
// bytes, 864000000 at scale 4 fits 4, and 864000000000 at scale 7 needs 5. Reading and encoding
// both place the day count by this result, so they must agree on it.
int32_t TTDS7CommandContext::TimeLength(int32_t scale) {
    return scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
}

// ---- reading

void TTDS7CommandContext::ReadCellValue(const TTDSFieldInfo& info, TTDSCellValue& cell, bool skip) {
    // Consumes exactly one value, whether or not it is skipped, so that the stream stands at the
    // next one. The null paths and skip leave cell.Data as it was; a caller has to look at IsNull,
    // and at its own skip flag, before using Data.
    TTDSReadMemoryStream& stream = ReadStream();
    cell.IsPLP = info.ValueForm == vfPLP;
    int64_t length;
    switch (info.ValueForm) {
    case vfPLP: {
        const int64_t total = stream.ReadInt64();
        // A null has no chunks and no closing zero chunk, so reading on would eat into the next
        // value.
        if (total == PlpNull) {
            cell.IsNull = true;
            return;
        }
        if (total < 0 && total != PlpUnknownLength)
            throw ETDSProtocolError(SBrokenPacket);
        if (total > MaxInt)
            throw ETDSProtocolError(FormatArgs, SDataLengthExceedsMaxInt, total);
        cell.IsNull = false;
        // The announced total is used as a hint only, capped at ReadStep; the chunks that arrive
        // decide the real size.
        if (!skip) {
            cell.Data.clear();
            cell.Data.reserve(size_t(std::min(total < 0 ? 0 : total, ReadStep)));
        }
        int64_t offset = 0;
        // Chunks follow until one of length 0, which is read even when the total is known or is 0.
        // A value of 10 bytes may come as chunks of 6 and 4, then 0.
        for (;;) {
            const uint32_t chunk = stream.ReadUInt32();
            if (chunk == 0)
                break;
            // Summed in 64 bits, since a chunk length alone can exceed an int32. Passing this
            // check is also what makes the narrowing to int32_t in Skip valid.
            if (offset + int64_t(chunk) > MaxInt)
                throw ETDSProtocolError(FormatArgs, SDataLengthExceedsMaxInt, offset + int64_t(chunk));
            // Checked before the chunk is read: with a total of 10 and 6 bytes taken, a chunk of 5
            // is refused without touching its bytes.
            if (total >= 0 && offset + int64_t(chunk) > total)
                throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, offset + int64_t(chunk), total);
            if (skip)
                stream.Skip(int32_t(chunk));
            else
                AppendFromStream(stream, cell.Data, chunk);
            offset += chunk;
        }
        // A known total that the chunks did not fill is a broken value, not zeros.
        if (total >= 0 && offset != total)
            throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, offset, total);
        if (offset % 2 != 0 && info.TypeDetails != nullptr && info.TypeDetails->IsUnicode)
            throw ETDSProtocolError(FormatArgs, SOddUnicodeLength, offset);
        return;
    }
    case vfTextPtr: {
        const uint8_t pointerLength = stream.ReadByte();
        // With no text pointer the value is null and nothing else follows. Otherwise the pointer
        // and the 8 bytes of timestamp after it are passed over to reach the length.
        if (pointerLength == 0) {
            cell.IsNull = true;
            return;
        }
        stream.Skip(pointerLength + 8);
        length = stream.ReadInt32();
        break;
    }
    case vfByteLength:
        length = stream.ReadByte();
        // Both 0 and 0xFF mean null here, so this form cannot carry an empty value. In the word
        // and long forms below, 0 is an empty value that is not null.
        if (length == 0 || length == 0xFF) {
            cell.IsNull = true;
            return;
        }
        break;
    case vfWordLength:
        length = stream.ReadWord();
        if (length == 0xFFFF) {
            cell.IsNull = true;
            return;
        }
        break;
    case vfLongLength:
        length = stream.ReadInt32();
        if (length == -1) {
            cell.IsNull = true;
            return;
        }
        break;
    default:
        // A fixed-width type has no length prefix; its column description gives the width.
        length = info.Length;
        break;
    }
    // Runs before the skip as well, since a wrong length would misplace every later read. It also
    // catches negative lengths other than the null marker, such as a negative length after a text
    // pointer.
    if (length < 0 || length > int64_t(info.Length))
        throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, length, int64_t(info.Length));
    // Half a UTF-16 unit would be dropped without a word.
    if (length % 2 != 0 && info.TypeDetails != nullptr && info.TypeDetails->IsUnicode)
        throw ETDSProtocolError(FormatArgs, SOddUnicodeLength, length);
    cell.IsNull = false;
    if (skip) {
        stream.Skip(int32_t(length));
        return;
    }
    // Up to 64 KiB the buffer is sized in one go, and any earlier content is overwritten or cut
    // off. Longer values are cleared first because AppendFromStream adds to what is there.
    if (length <= ReadStep) {
        cell.Data.resize(size_t(length));
        if (length > 0)
            stream.ReadBuf(cell.Data.data(), int32_t(length));
        return;
    }
    cell.Data.clear();
    AppendFromStream(stream, cell.Data, length);
}

// ---- dates and times

void TTDS7CommandContext::DecodeTimeTicks(uint64_t ticks, TSQLTimeStamp& timeStamp, int32_t scale) {
    // Fills only the clock fields and Fractions; the callers set the date. At scale 3, 45296789
    // ticks split into 45296 seconds and 789 units, giving 12:34:56 and 789000 microseconds. At
    // scale 0 the ticks are whole seconds.
    uint64_t seconds = ticks;
    timeStamp.Fractions = 0;
    if (scale > 0) {
        const uint64_t units = ticks % PowersOfTen[scale];
        // Microseconds: a seventh digit is dropped, never rounded (rounding would move
        // 23:59:59.9999999 into the next day).
        timeStamp.Fractions =
            uint32_t(scale <= 6 ? units * PowersOfTen[6 - scale] : units / PowersOfTen[scale - 6]);
        seconds = ticks / PowersOfTen[scale];
    }
    timeStamp.Second = uint16_t(seconds % 60);
    timeStamp.Minute = uint16_t(seconds / 60 % 60);
    timeStamp.Hour = uint16_t(seconds / 3600);
}

// Gives days since 1899-12-30 with the time as a fraction, at millisecond precision. An offset is
// covered by the length check but not applied, so a DATETIMEOFFSET yields its stored UTC time.
// Types not handled here go to the base class.
TDateTime TTDS7CommandContext::BytesToDateTime(uint8_t tdsType, int32_t scale, const uint8_t* buf,
                                               int32_t len) {
    using namespace TdsTypes;
    switch (tdsType) {
    case DATENTYPE:
        if (len != 3)
            throw ETDSProtocolError(FormatArgs, SWrongTimeValue, len, 0, "DATE");
        return double(int64_t(LoadLE(buf, 3)) - DaysTo18991230);
    case TIMENTYPE: {
        CheckTimeValue(tdsType, scale, len, 0, "TIME");
        const int64_t ms = TicksToMSec(LoadLE(buf, len), scale);
        // Rounding can reach 86400000, which would read as the next day at midnight; a bare time
        // is held at 23:59:59.999 instead.
        return ms < 86400000 ? double(ms) / 86400000.0 : double(86400000 - 1) / 86400000.0;
    }
    case DATETIME2NTYPE:
    case DATETIMEOFFSETNTYPE: {
        const bool offset = tdsType == DATETIMEOFFSETNTYPE;
        CheckTimeValue(tdsType, scale, len, offset ? 5 : 3, offset ? "DATETIMEOFFSET" : "DATETIME2");
        const int32_t timeLength = TimeLength(scale);
        const int64_t ms = TicksToMSec(LoadLE(buf, timeLength), scale);
        const double fraction = double(ms % 86400000) / 86400000.0;
        const double days = double(int64_t(LoadLE(buf + timeLength, 3)) - DaysTo18991230);
        // In this date-time type the whole part is the day and the size of the fraction is the
        // time, even before day 0. So 1899-12-29 06:00 is -1 - 0.25 = -1.25, not -0.75.
        return days < 0 ? days - fraction : days + fraction;
    }
    default:
        return TTDSCommandContext::BytesToDateTime(tdsType, scale, buf, len);
    }
}

// Works on the ticks directly instead of going through BytesToDateTime, which keeps microseconds
// that the millisecond rounding would lose.
void TTDS7CommandContext::BytesToSQLTimeStamp(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len,
                                              TSQLTimeStamp& timeStamp) {
    using namespace TdsTypes;
    switch (tdsType) {
    case DATENTYPE:
        if (len != 3)
            throw ETDSProtocolError(FormatArgs, SWrongTimeValue, len, 0, "DATE");
        // A date has no time part, so the clear is what sets the clock fields to zero.
        timeStamp = TSQLTimeStamp{};
        DaysToDate(int64_t(LoadLE(buf, 3)), timeStamp.Year, timeStamp.Month, timeStamp.Day);
        return;
    case TIMENTYPE:
        CheckTimeValue(tdsType, scale, len, 0, "TIME");
        DecodeTimeTicks(LoadLE(buf, len), timeStamp, scale);
        // A bare time gets the client date-time type's day 0 as its date, in line with
        // BytesToDateTime, which returns only a fraction for it.
        timeStamp.Year = 1899;
        timeStamp.Month = 12;
        timeStamp.Day = 30;
        return;
    case DATETIME2NTYPE:
    case DATETIMEOFFSETNTYPE: {
        const bool offset = tdsType == DATETIMEOFFSETNTYPE;
        CheckTimeValue(tdsType, scale, len, offset ? 5 : 3, offset ? "DATETIMEOFFSET" : "DATETIME2");
        const int32_t timeLength = TimeLength(scale);
        DecodeTimeTicks(LoadLE(buf, timeLength), timeStamp, scale);
        DaysToDate(int64_t(LoadLE(buf + timeLength, 3)), timeStamp.Year, timeStamp.Month, timeStamp.Day);
        return;
    }
    default:
        TTDSCommandContext::BytesToSQLTimeStamp(tdsType, scale, buf, len, timeStamp);
        return;
    }
}

void TTDS7CommandContext::BytesToSQLTimeStampOffset(int32_t scale, int32_t len, const uint8_t* buf,
                                                    TSQLTimeStampOffset& timeStamp) {
    CheckTimeValue(TdsTypes::DATETIMEOFFSETNTYPE, scale, len, 5, "DATETIMEOFFSET");
    // The layout is ticks, 3 bytes of days, then 2 bytes of signed offset in minutes. The length
    // check above guarantees at least 8 bytes, so counting back from len stays inside buf.
    const int16_t offset = int16_t(buf[len - 2] | buf[len - 1] << 8);
    if (offset > MaxOffsetMinutes || offset < -MaxOffsetMinutes)
        throw ETDSProtocolError(FormatArgs, SWrongOffsetValue, int32_t(offset));
    TSQLTimeStamp local{};
    DecodeTimeTicks(LoadLE(buf, len - 5), local, scale);
    DaysToDate(int64_t(LoadLE(buf + len - 5, 3)), local.Year, local.Month, local.Day);
    // Relies on TSQLTimeStampOffset starting with the same layout as TSQLTimeStamp. A field added
    // to one of them must keep that prefix, here and in the copies of EncodeDateTimeOffset and
    // ReadColumnValue.
    std::memcpy(&timeStamp, &local, sizeof(local));
    // The zone record's rule: the hours carry the sign of the whole offset, the minutes
    // are what remains (0..59), negative only when the hours are 0.
    const int32_t hours = offset / 60;
    const int32_t minutes = offset % 60;
    timeStamp.TimeZoneHour = int16_t(hours);
    // Division truncates toward zero, so -330 gives -5 and -30, stored as -5 and 30. An offset of
    // -30 gives 0 and -30, and the minutes keep the sign because an hour of 0 cannot show it.
    timeStamp.TimeZoneMinute = int16_t(hours != 0 && minutes < 0 ? -minutes : minutes);
}

// Writes TimeLength(scale) bytes of ticks and 3 bytes of days; buf must have room for them, 8
// bytes at scale 7.
void TTDS7CommandContext::EncodeDateTime2(const TSQLTimeStamp& timeStamp, int32_t scale, uint8_t* buf) {
    if (scale < 0 || scale > 7)
        throw ETDSProtocolError(FormatArgs, SWrongTimeValue, 0, scale, "DATETIME2");
    uint64_t fraction = 0;
    uint64_t carry = 0;
    if (scale > 0) {
        const uint64_t nanoseconds = uint64_t(timeStamp.Fractions) * 1000;
        // Keeps one digit more than the scale, then rounds on it. At scale 3, 123456 microseconds
        // become 1234, then 1239 / 10 = 123.
        fraction = (nanoseconds / PowersOfTen[8 - scale] + 5) / 10;
        // Rounding up can fill a whole second: 999600 microseconds at scale 3 give 1000, which
        // does not fit three digits and is carried into the seconds.
        if (fraction >= PowersOfTen[scale]) {
            fraction = 0;
            carry = 1;
        }
    }
    uint64_t seconds =
        timeStamp.Second + uint64_t(timeStamp.Minute) * 60 + carry + uint64_t(timeStamp.Hour) * 3600;
    int64_t dayCarry = 0;
    // The carry can also pass midnight, so 23:59:59.9996 at scale 3 is written as 00:00:00.000 of
    // the next day.
    if (seconds >= SecondsPerDay) {
        seconds = 0;
        dayCarry = 1;
    }
    const int32_t timeLength = TimeLength(scale);
    // The reverse of DecodeTimeTicks: 12:34:56.789 at scale 3 is 789 + 1000 * 45296 = 45296789.
    StoreLE(buf, fraction + PowersOfTen[scale] * seconds, timeLength);
    const int64_t days = DateToDays(timeStamp.Year, timeStamp.Month, timeStamp.Day) + dayCarry;
    StoreLE(buf + timeLength, uint64_t(days), 3);
}

void TTDS7CommandContext::EncodeDateTimeOffset(const TSQLTimeStampOffset& timeStamp, int32_t scale,
                                               uint8_t* buf) {
    // The clock fields are written as they stand, with no shift by the offset, so the caller must
    // pass them in UTC already. buf needs TimeLength(scale) + 5 bytes. A bad scale throws in
    // EncodeDateTime2 before anything is written.
    TSQLTimeStamp utc;
    std::memcpy(&utc, &timeStamp, sizeof(utc));
    EncodeDateTime2(utc, scale, buf);
    // The zone record's rule read back: hours with the sign, minutes what remains.
    const int32_t hours = timeStamp.TimeZoneHour;
    const int32_t minutes = std::abs(int32_t(timeStamp.TimeZoneMinute));
    // Hours -5 with minutes 30 give -330. With hours 0 the minutes are taken with their own sign,
    // so 0 and -30 give -30.
    const int32_t offset = hours < 0   ? hours * 60 - minutes
                           : hours > 0 ? hours * 60 + minutes
                                       : timeStamp.TimeZoneMinute;
    const int32_t at = TimeLength(scale) + 3;
    // The cast keeps the two's complement bits: -330 is stored as 0xFEB6, which
    // BytesToSQLTimeStampOffset reads back as -330.
    StoreLE(buf + at, uint16_t(offset), 2);
}

// ---- text and sql_variant

Variant TTDS7CommandContext::BytesToStringVariant(const TTDSFieldInfo& info, const uint8_t* buf,
                                                  int32_t len) {
    // A field without type details is decoded as UTF-16 too, so single-byte text needs TypeDetails
    // with IsAnsi set.
    if (info.TypeDetails == nullptr || !info.TypeDetails->IsAnsi) {
        return Variant(DecodeUtf16LE(buf, size_t(len < 0 ? 0 : len)));
    }
    if (len <= 0)
        return Variant(std::string());
    const TBytes bytes(buf, buf + len);
    // Without translation the server's bytes are passed on unchanged. With it, they are converted
    // from the collation's encoding to the default one, unless both are the same object.
    if (FTranslateChars) {
        Encoding* source = GetEncoding(info.Collation);
        Encoding* target = Encoding::Default();
        if (source != target) {
            const TBytes converted = Encoding::Convert(source, target, bytes);
            return Variant(std::string(converted.begin(), converted.end()));
        }
    }
    return Variant(std::string(bytes.begin(), bytes.end()));
}

// Decodes a sql_variant that ReadCellValue has already loaded into cell.Data: a base type byte, a
// property count, the properties, then the value in the remaining bytes. It reads nothing from the
// stream.
Variant TTDS7CommandContext::ReadColumnValue(TTDSCellValue& cell) {
    using namespace TdsTypes;
    if (cell.Data.size() < 2) {
        // An empty value is NULL; one shorter than its two type bytes is broken.
        if (cell.Data.empty()) {
            cell.IsNull = true;
            return Variant();
        }
        throw ETDSProtocolError(FormatArgs, SBrokenVariant, int32_t(cell.Data[0]));
    }
    const uint8_t* data = cell.Data.data();
    const int32_t total = int32_t(cell.Data.size());
    const uint8_t baseType = data[0];
    const TTdsTypeDatails& details = (*FTypeTable)[baseType];
    const uint8_t propCount = data[1];
    // An entry without a name is a type the table does not know. The reads of props below are
    // bounded only by this match, so VariantPropBytes must be at least 7 for character types, 2
    // for decimals and 1 for types with a time scale.
    if (details.TypeName.empty() || details.VariantPropBytes != propCount || propCount > total - 2)
        throw ETDSProtocolError(FormatArgs, SBrokenVariant, int32_t(baseType));
    const uint8_t* props = data + 2;
    const uint8_t* value = props + propCount;
    // Cannot go negative, since propCount was held to total - 2. A BIGVARCHRTYPE value of 3
    // characters has 2 + 7 + 3 = 12 bytes in all, leaving 3.
    int32_t length = total - 2 - propCount;
    TTDSFieldInfo info;
    info.TdsType = baseType;
    info.TypeDetails = &details;
    int32_t maxLength = MaxVariantLength;
    if (details.IsCharacter) {
        // Character properties are 5 bytes of collation followed by a 2-byte maximum length;
        // binary ones have the maximum length alone.
        info.Collation.LcidLow = uint16_t(props[0] | props[1] << 8);
        info.Collation.LcidHighAndFlags = uint16_t(props[2] | props[3] << 8);
        info.Collation.SortId = props[4];
        maxLength = props[5] | props[6] << 8;
    } else if (details.IsDecimal) {
        info.Precision = props[0];
        info.Scale = props[1];
    } else if (baseType == TIMENTYPE || baseType == DATETIME2NTYPE || baseType == DATETIMEOFFSETNTYPE) {
        info.Scale = props[0];
    } else if (details.IsBinary && propCount == 2) {
        maxLength = props[0] | props[1] << 8;
    }
    // Class 0 is held to 1..8 bytes and class 2 to the maximum from its properties, or
    // MaxVariantLength if they give none. Class 1 is left to the cap below and to the decoders.
    switch (details.LengthClass) {
    case 0:
        if (length < 1 || length > 8)
            throw ETDSProtocolError(FormatArgs, SBrokenVariant, int32_t(baseType));
        break;
    case 1:
        break;
    case 2:
        if (length > maxLength)
            throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, length, maxLength);
        break;
    default:
        throw ETDSProtocolError(FormatArgs, SUnknownVariantLengthType, details.LengthClass);
    }
    if (length > MaxVariantLength)
        throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, length, MaxVariantLength);
    // A value of no bytes behind a valid header is not null: it becomes the empty or zero value of
    // its type, and integer 0 for types not listed. Handling it here lets the single-byte cases
    // below read value[0] without a check.
    if (length == 0) {
        switch (baseType) {
        case GUIDTYPE:
            return Variant(std::string("{00000000-0000-0000-0000-000000000000}"));
        case BINARYTYPE:
        case BIGVARBINTYPE:
        case BIGBINARYTYPE:
            return Variant::FromBytes(TBytes());
        case BITNTYPE:
            return Variant(false);
        case BIGVARCHRTYPE:
            return Variant(std::string());
        case NVARCHARTYPE:
            return Variant(std::u16string());
        default:
            return Variant(int32_t(0));
        }
    }
    // The class check accepts 1 to 8 bytes for a fixed type, so an INT8TYPE with 4 bytes gets past
    // it. Each decoder that reads a set width must call this first.
    auto need = [&](int32_t width) {
        if (length < width)
            throw ETDSProtocolError(FormatArgs, SBrokenVariant, int32_t(baseType));
    };
    switch (baseType) {
    case GUIDTYPE: {
        need(16);
        // The first three groups are little-endian numbers and the last eight bytes are printed in
        // stored order. The leading bytes 33 22 11 00 therefore print as 00112233.
        const uint32_t d1 = uint32_t(LoadLE(value, 4));
        const uint32_t d2 = uint32_t(LoadLE(value + 4, 2));
        const uint32_t d3 = uint32_t(LoadLE(value + 6, 2));
        const bool braces = Protocol() != nullptr && Protocol()->GuidWithBraces();
        const std::string text = Format(braces ? "{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}"
                                               : "%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x",
                                        d1, d2, d3, uint32_t(value[8]), uint32_t(value[9]),
                                        uint32_t(value[10]), uint32_t(value[11]), uint32_t(value[12]),
                                        uint32_t(value[13]), uint32_t(value[14]), uint32_t(value[15]));
        return Variant(text);
    }
    case INTNTYPE:
        switch (length) {
        case 1:
            // One byte is unsigned, 0..255, while the wider integers are signed.
            return Variant(value[0]);
        case 2:
            return Variant(int16_t(LoadLE(value, 2)));
        case 4:
            return Variant(int32_t(LoadLE(value, 4)));
        case 8:
            return Variant(int64_t(LoadLE(value, 8)));
        default:
            throw ETDSProtocolError(FormatArgs, SVariantIntNLength, length);
        }
    case DATENTYPE:
    case TIMENTYPE:
    case DATETIME2NTYPE:
    case DATETIM4TYPE:
    case DATETIMETYPE:
    case DATETIMNTYPE:
        return Variant::FromDate(BytesToDateTime(baseType, info.Scale, value, length));
    case DATETIMEOFFSETNTYPE: {
        // The value's own clock time with its offset, as a column of the type keeps it.
        TSQLTimeStampOffset stamp;
        BytesToSQLTimeStampOffset(info.Scale, length, value, stamp);
        const TSQLTimeStamp local = SQLTimeStampOffsetToLocal(stamp);
        // Replaces only the clock fields; the zone hour and minute set by
        // BytesToSQLTimeStampOffset stay in place.
        std::memcpy(&stamp, &local, sizeof(local));
        Variant result;
        CreateSQLTimeStampOffsetVariant(result, stamp);
        return result;
    }
    case INT1TYPE:
        return Variant(value[0]);
    case BITTYPE:
    case BITNTYPE:
        return Variant(value[0] != 0);
    case INT2TYPE:
        need(2);
        return Variant(int16_t(LoadLE(value, 2)));
    case INT4TYPE:
        need(4);
        return Variant(int32_t(LoadLE(value, 4)));
    case FLT4TYPE: {
        need(4);
        float f;
        // Copied because value can start at any address, where a direct float read might be
        // misaligned. Unlike LoadLE this takes the bytes in host order, so it expects a
        // little-endian host.
        std::memcpy(&f, value, 4);
        return Variant(f);
    }
    case MONEYTYPE:
    case MONEYNTYPE:
    case MONEY4TYPE:
        // The scaled integer keeps every digit; a double loses those past the 15th.
        return VarFMTBcdCreate(CurrencyToBcd(MoneyToCurrency(value, length)));
    case FLT8TYPE: {
        need(8);
        double d;
        std::memcpy(&d, value, 8);
        return Variant(d);
    }
    case FLTNTYPE:
        // The nullable float has no width in its type byte, so the length chooses between float
        // and double, and any other length is refused.
        if (length == 4) {
            float f;
            std::memcpy(&f, value, 4);
            return Variant(f);
        }
        if (length == 8) {
            double d;
            std::memcpy(&d, value, 8);
            return Variant(d);
        }
        throw ETDSProtocolError(FormatArgs, SVariantFltNLength, length);
    case DECIMALNTYPE:
    case NUMERICNTYPE:
        return VarFMTBcdCreate(NumericToBcd(info.Precision, info.Scale, value, length));
    case INT8TYPE:
        need(8);
        return Variant(int64_t(LoadLE(value, 8)));
    case BINARYTYPE:
    case BIGVARBINTYPE:
    case BIGBINARYTYPE:
        return Variant::FromBytes(value, size_t(length));
    case BIGVARCHRTYPE:
    case NVARCHARTYPE:
        // info carries the collation read from the properties, which BytesToStringVariant needs to
        // choose the source encoding.
        return BytesToStringVariant(info, value, length);
    default:
        // Reached by a type that the table describes but that has no case here; a type added to
        // the table for variants needs one above.
        throw ETDSProtocolError(FormatArgs, SUnknownVarFieldType, int32_t(baseType));
    }
}

} // namespace tessaly
