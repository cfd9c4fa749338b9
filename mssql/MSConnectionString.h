#pragma once
// The connection-string keys of a SQL Server connection: each stands for one
// property of the connection, addressed by its code, so this table also fixes the
// connection's property codes. Every key has the normal priority: keys apply in the
// order of the string and are written in the order of the table.

#include <cstdint>
#include <string>

#include "dataset/QvProps.h"
#include "mssql/QvConnectionString.h"

namespace tessaly {

enum TApplicationIntent : uint8_t { aiReadWrite, aiReadOnly };

// Property codes of the SQL Server connection's own keys (the others are the
// driver-neutral connection's, dataset/QvProps.h).
constexpr int32_t propEncrypt = 1018;
constexpr int32_t propPacketSize = 1020;
constexpr int32_t propApplicationName = 1024;
constexpr int32_t propAutoTranslate = 1026;
constexpr int32_t propMultipleActiveResultSets = 1032;
constexpr int32_t propTrustServerCertificate = 1045;
constexpr int32_t propApplicationIntent = 1080;
constexpr int32_t propTrustSelfSignedCertificate = 1084;
constexpr int32_t propHostNameInCertificate = 1085;
constexpr int32_t propServerCertificate = 1086;
constexpr int32_t propCharset = 1087;
constexpr int32_t propUseNoBrowseTable = 1089;
constexpr int32_t propAllowLegacyTls = 1090;

// The member names of the enumerations the keys take, written as declared and read
// in any letter case.
const TEnumTypeInfo& IPVersionTypeInfo();
const TEnumTypeInfo& ApplicationIntentTypeInfo();
const TEnumTypeInfo& HttpAuthenticationTypeTypeInfo();

// The server and the database ("Data Source", "Initial Catalog").
class TCustomMSConnectionStringBuilder : public TQvConnectionStringBuilder {
    TESSALY_CLASS(TCustomMSConnectionStringBuilder, TQvConnectionStringBuilder)
protected:
    friend class TConnectionStringBuilder;
    TCustomMSConnectionStringBuilder() = default;
    void InitParams() override;
};

// Every SQL Server key. When it splits a string itself, an unquoted value may hold
// only blanks, "!" to ":", "@", ASCII letters, "\", "_" and "|", except the
// password's; a value outside that set is written quoted.
class TMSConnectionStringBuilder : public TCustomMSConnectionStringBuilder {
    TESSALY_CLASS(TMSConnectionStringBuilder, TCustomMSConnectionStringBuilder)
public:
    // The first character of `value` that `key` may not hold unquoted, or -1.
    static int32_t FindInvalidChar(const std::string& key, const std::string& value);

protected:
    friend class TConnectionStringBuilder;
    TMSConnectionStringBuilder() = default;
    void InitParams() override;
    void CheckParamValue(const std::string& name, const std::string& value, bool quoted) override;
    bool IsSecretParam(const TConnectionStringParam& param) override;
    bool IsValueAllowedUnquoted(const std::string& key, const std::string& value) override;
    // Encrypt also takes mandatory (true) and optional (false); strict, which needs TDS 8,
    // is refused saying so.
    Variant ConvertStrToVariant(TConnectionStringParam& param, const std::string& value) override;
};

} // namespace tessaly
