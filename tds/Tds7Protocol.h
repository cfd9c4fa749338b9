#pragma once
// The TDS 7 command context: the token dispatcher with its small tokens (DONE,
// RETURNSTATUS, ORDER, TABNAME, COLINFO), column metadata and collations, the value
// reader and the value conversions of the types TDS 7 added (dates and times with a
// scale, sql_variant), and the encoders of dates and times for parameters.
//
// Each column's value framing is settled once, when its metadata arrives (ValueForm);
// the row loop then reads every value into its cell's reused bytes.

#include <cstdint>
#include <memory>
#include <string>

#include "tds/TdsProtocol.h"

namespace tessaly {

struct TSMPSessionInfo;

class TTDS7CommandContext : public TTDSCommandContext {
    TESSALY_CLASS(TTDS7CommandContext, TTDSCommandContext)
public:
    static constexpr int32_t MaxVariantLength = 8016;
    static constexpr int32_t MaxOffsetMinutes = 840;

    // Stops a pass of the background reader before this object goes.
    ~TTDS7CommandContext() override;

    void SetProtocol(TTDSProtocol* protocol) override;
    TTDSWriteMemoryStreamClass GetWriteStreamClass() const override {
        return &TTDS7WriteMemoryStream::Create;
    }
    bool IsTDS72() const;

    // ---- tokens
    void ProcessToken(bool& stop) override;
    void ReadDone();
    void ReadOrder(TByteCursor& token);
    void ReadTabName(TByteCursor& token);
    void ReadColInfo(TByteCursor& token);
    // A RETURNVALUE: its ordinal, name, status, metadata and value, handed to
    // ProcessReturnValue.
    void ReadReturnValue(uint16_t ordinal);
    // The output-parameter step (nothing here): called with the value just read.
    virtual void ProcessReturnValue(uint16_t ordinal, const std::string& name, uint8_t status,
                                    const TTDSFieldInfo& info, const TTDSCellValue& cell);

    // ---- metadata
    void ReadColMetaData();
    void ReadColumnMetaData(TTDSFieldInfo& info, uint16_t index);
    void ReadTypeInfo(TTDSFieldInfo& info);
    void ReadSpecialTypeInfo(TTDSFieldInfo& info);
    void ReadCollation(TTDSFieldInfo& info);
    Encoding* GetEncoding(const TTDSCollation& collation) override;
    Encoding* GetClientEncoding() override { return Encoding::UTF8(); }
    void SetDefaultCollation(const std::string& cultureName);
    const TTDSCollation& DefaultCollation() const { return FDefaultCollation; }

    // ---- values
    void ReadCellValue(const TTDSFieldInfo& info, TTDSCellValue& cell, bool skip) override;
    Variant BytesToStringVariant(const TTDSFieldInfo& info, const uint8_t* buf, int32_t len) override;
    // A sql_variant cell; an empty cell becomes NULL.
    Variant ReadColumnValue(TTDSCellValue& cell) override;

    // The legacy types by the base, DATE, TIME, DATETIME2 and DATETIMEOFFSET here
    // (the offset not applied).
    static TDateTime BytesToDateTime(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len);
    // Fractions in microseconds; a seventh digit is dropped, never rounded.
    static void BytesToSQLTimeStamp(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len,
                                    TSQLTimeStamp& timeStamp);
    // Date and time in UTC with the offset: hours toward zero, minutes with the sign
    // of the whole offset unless the hours are 0 (-330 is -5 and 30, -30 is 0 and -30).
    static void BytesToSQLTimeStampOffset(int32_t scale, int32_t len, const uint8_t* buf,
                                          TSQLTimeStampOffset& timeStamp);
    static void DecodeTimeTicks(uint64_t ticks, TSQLTimeStamp& timeStamp, int32_t scale);
    static void EncodeDateTime2(const TSQLTimeStamp& timeStamp, int32_t scale, uint8_t* buf);
    static void EncodeDateTimeOffset(const TSQLTimeStampOffset& timeStamp, int32_t scale, uint8_t* buf);
    // Bytes of the time part for a scale (3, 4 or 5).
    static int32_t TimeLength(int32_t scale);

    int32_t StatementHandle() const { return FStatementHandle; }
    void SetStatementHandle(int32_t value) { FStatementHandle = value; }
    int32_t ParamOrdinalBase() const { return FParamOrdinalBase; }
    void SetParamOrdinalBase(int32_t value) { FParamOrdinalBase = value; }
    bool ExpectHandle() const { return FExpectHandle; }
    void SetExpectHandle(bool value) { FExpectHandle = value; }

protected:
    explicit TTDS7CommandContext(TTDSProtocol* protocol) : TTDSCommandContext(protocol) {}
    void Init() override;
    bool IsSelectDone(uint16_t status, uint16_t curCmd) override;
    uint32_t Version() const;

    TSMPSessionInfo* FSMPSession = nullptr;
    int32_t FStatementHandle = -1;
    int32_t FParamOrdinalBase = 0;
    bool FExpectHandle = false;
    TTDSCollation FDefaultCollation;
    TTDSFieldInfo FReturnInfo;
    TTDSCellValue FReturnCell;
};

} // namespace tessaly
