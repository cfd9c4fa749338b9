// What a remote procedure call returns besides rows: the values of its output
// parameters (RETURNVALUE), matched to the command's parameter references by name or
// by ordinal, the statement handle of a prepared statement, and the procedure's
// return status (RETURNSTATUS) handed to a leading result parameter.

#include <cstring>

#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;
using namespace TdsTypes;

namespace {

constexpr const char* StatementIdName = "ReservedParamName_StatementID";

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool SameAsciiName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

int32_t LoadInt32LE(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

std::string GuidText(const uint8_t* p) {
    const uint32_t d1 = uint32_t(LoadInt32LE(p));
    const uint32_t d2 = uint32_t(p[4] | p[5] << 8);
    const uint32_t d3 = uint32_t(p[6] | p[7] << 8);
    return Format("{%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}", d1, d2, d3, uint32_t(p[8]),
                  uint32_t(p[9]), uint32_t(p[10]), uint32_t(p[11]), uint32_t(p[12]), uint32_t(p[13]),
                  uint32_t(p[14]), uint32_t(p[15]));
}

} // namespace

// ---- matching

int32_t TTDSCommandContext::FindParamIndex(const std::string& name) const {
    for (size_t i = 0; i < FParamRefs.size(); ++i)
        if (SameAsciiName(FParamRefs[i].Name, name))
            return int32_t(i);
    return -1;
}

void TTDSCommandContext::ProcessReturnStatus() {
    // The status comes before the call's output values.
    FReturnValuesSeen = 0;
    if (FParamRefs.empty() || FParamRefs.front().Direction != pdResult)
        return;
    if (!OnParamSetValue)
        throw EAssertionFailed(SNoParamValueEvent);
    OnParamSetValue(FParamRefs.front().Idx, FParamRefs.front().ItemIdx, Variant(FReturnStatus));
}

void TTDS7CommandContext::ProcessReturnValue(uint16_t ordinal, const std::string& name, uint8_t status,
                                             const TTDSFieldInfo& info, const TTDSCellValue& cell) {
    (void)status;
    const auto storeHandle = [&] {
        const bool isInt = info.TdsType == INT4TYPE || (info.TdsType == INTNTYPE && info.Length == 4);
        if (!isInt)
            throw EAssertionFailed(FormatArgs, SStatementHandleType, int32_t(info.TdsType));
        if (cell.IsNull) {
            FStatementHandle = -1;
            return;
        }
        if (cell.Data.size() < 4)
            throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, 4, int32_t(cell.Data.size()));
        FStatementHandle = LoadInt32LE(cell.Data.data());
    };
    const int32_t count = int32_t(FParamRefs.size());
    const auto checked = [&](int32_t index, const char* message) {
        if (index < 0 || index >= count || FParamRefs[size_t(index)].Direction == pdInput) {
            if (message == SParamNotHandled)
                throw Exception(SParamNotHandled);
            throw Exception(FormatArgs, SParamIdxInput, index);
        }
        return index;
    };

    int32_t index;
    if (!name.empty()) {
        // Only the leading at signs go: one inside a name is part of it, and cutting up
        // to it would hand the value to another parameter.
        const size_t start = name.find_first_not_of('@');
        const std::string plain = start == std::string::npos ? std::string() : name.substr(start);
        if (plain == StatementIdName) {
            storeHandle();
            return;
        }
        if (FParamRefs.empty())
            return;
        index = checked(FindParamIndex(plain), SParamIdxInput);
    } else if (!IsTDS72()) {
        // Without an ordinal a value is known by its place: the values arrive in the
        // order of the output parameters sent (a result parameter not sent has none).
        if (FParamRefs.empty())
            return;
        index = -1;
        for (int32_t i = 0, seen = 0; i < count && index < 0; ++i) {
            const TTDSParamRef& ref = FParamRefs[size_t(i)];
            const bool sent = ref.SameAs < 0 && (ref.Direction != pdResult || FResultParamPassed);
            if (sent && ref.Direction != pdInput && ref.Direction != pdUnknown && seen++ == FReturnValuesSeen)
                index = i;
        }
        checked(index, SParamNotHandled);
    } else if (ordinal == 0 && FExpectHandle) {
        storeHandle();
        return;
    } else {
        if (FParamRefs.empty())
            return;
        // The ordinal counts the values sent: a repeat of a name went with its first.
        index = int32_t(ordinal) - FParamOrdinalBase;
        for (int32_t i = 0; i < count && i <= index; ++i)
            if (FParamRefs[size_t(i)].SameAs >= 0)
                ++index;
        index = checked(index, SParamIdxInput);
    }
    ++FReturnValuesSeen;
    const TTDSParamRef ref = FParamRefs[size_t(index)];
    StoreParamValue(OnParamSetNull, OnParamSetValue, OnParamGetObject, ref, info, cell);
    // The markers that repeat its name are the same variable.
    for (int32_t i = index + 1; i < count; ++i)
        if (FParamRefs[size_t(i)].SameAs == index)
            StoreParamValue(OnParamSetNull, OnParamSetValue, OnParamGetObject, FParamRefs[size_t(i)], info,
                            cell);
}

// ---- values

void TTDS7CommandContext::StoreParamValue(const TTDSOnParamSetNull& onSetNull,
                                          const TTDSOnParamSetValue& onSetValue,
                                          const TTDSOnParamGetObject& onGetObject,
                                          const TTDSParamRef& paramRef, const TTDSFieldInfo& info,
                                          const TTDSCellValue& cell) {
    const uint8_t type = info.TdsType;
    switch (type) {
    case GUIDTYPE:
    case DATENTYPE:
    case TIMENTYPE:
    case DATETIME2NTYPE:
    case DATETIMEOFFSETNTYPE:
    case SSVARIANTTYPE:
    case INT8TYPE:
    case BIGVARBINTYPE:
    case BIGBINARYTYPE:
    case BIGVARCHRTYPE:
    case BIGCHARTYPE:
    case NVARCHARTYPE:
    case NCHARTYPE:
    case XMLTYPE:
    case NTEXTTYPE:
    case IMAGETYPE:
        break;
    default:
        TTDSCommandContext::StoreParamValue(onSetNull, onSetValue, onGetObject, paramRef, info, cell);
        return;
    }
    // A sql_variant holds no NULL of a base type: its NULL is the empty value.
    const bool isNull = cell.IsNull || (type == SSVARIANTTYPE && cell.Data.empty());
    if (onSetNull)
        onSetNull(paramRef.Idx, paramRef.ItemIdx, isNull);
    if (isNull || !onSetValue)
        return;
    const int32_t n = int32_t(cell.Data.size());
    const uint8_t* p = cell.Data.data();
    const auto deliver = [&](const Variant& value) { onSetValue(paramRef.Idx, paramRef.ItemIdx, value); };
    const auto need = [&](int32_t width) {
        if (n < width)
            throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, width, n);
    };
    const auto text = [&](const TTDSFieldInfo& field, const uint8_t* bytes, int32_t length) {
        if (OnParamIsObject && OnParamIsObject(paramRef.Idx, paramRef.ItemIdx))
            ReadParamBlob(paramRef, field, cell);
        else
            deliver(BytesToStringVariant(field, bytes, length));
    };
    switch (type) {
    case GUIDTYPE:
        need(16);
        deliver(Variant(GuidText(p)));
        return;
    case DATENTYPE:
    case TIMENTYPE:
    case DATETIME2NTYPE:
        deliver(Variant::FromDate(BytesToDateTime(type, info.Scale, p, n)));
        return;
    case DATETIMEOFFSETNTYPE: {
        // The value's own clock time with its offset, as a column of the type gives it:
        // the wire carries UTC.
        TSQLTimeStampOffset stamp;
        BytesToSQLTimeStampOffset(info.Scale, n, p, stamp);
        const TSQLTimeStamp local = SQLTimeStampOffsetToLocal(stamp);
        std::memcpy(&stamp, &local, sizeof(local));
        Variant value;
        CreateSQLTimeStampOffsetVariant(value, stamp);
        deliver(value);
        return;
    }
    case INT8TYPE:
        need(8);
        deliver(Variant(int64_t(uint64_t(uint32_t(LoadInt32LE(p + 4))) << 32 | uint32_t(LoadInt32LE(p)))));
        return;
    case BIGVARBINTYPE:
    case BIGBINARYTYPE:
        if (n > 0)
            deliver(Variant::FromBytes(cell.Data));
        return;
    case BIGVARCHRTYPE:
    case BIGCHARTYPE:
    case NVARCHARTYPE:
    case NCHARTYPE:
    case XMLTYPE:
        text(info, p, n);
        return;
    case NTEXTTYPE:
    case IMAGETYPE:
        ReadParamBlob(paramRef, info, cell);
        return;
    default:
        break;
    }

    // sql_variant: the base type, the count of property bytes, the properties, the value.
    need(2);
    const uint8_t baseType = p[0];
    const int32_t propCount = p[1];
    need(2 + propCount);
    const uint8_t* value = p + 2 + propCount;
    const int32_t length = n - 2 - propCount;
    switch (baseType) {
    case DECIMALNTYPE:
    case NUMERICNTYPE:
        if (paramRef.UserType == 8) {
            need(4);
            deliver(Variant(NumericToDouble(p[2], p[3], value, length)));
            return;
        }
        break;
    case BIGVARBINTYPE:
    case BIGBINARYTYPE:
        if (length == 0)
            return;
        break;
    case BIGVARCHRTYPE:
    case BIGCHARTYPE:
    case NVARCHARTYPE:
    case NCHARTYPE:
        if (OnParamIsObject && OnParamIsObject(paramRef.Idx, paramRef.ItemIdx)) {
            // The parameter's BLOB receives the text alone, in the variant's collation.
            TTDSFieldInfo field = info;
            field.TdsType = baseType;
            field.TypeDetails = &(*FTypeTable)[baseType];
            if (propCount >= 5 && Version() >= TdsVersions::Tds71) {
                field.Collation.LcidLow = uint16_t(p[2] | p[3] << 8);
                field.Collation.LcidHighAndFlags = uint16_t(p[4] | p[5] << 8);
                field.Collation.SortId = p[6];
            }
            TTDSCellValue textCell;
            textCell.Data.assign(value, value + length);
            ReadParamBlob(paramRef, field, textCell);
            return;
        }
        break;
    default:
        break;
    }
    TTDSCellValue copy = cell;
    deliver(ReadColumnValue(copy));
}

} // namespace tessaly
