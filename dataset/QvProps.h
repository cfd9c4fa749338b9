#pragma once
// Property ids. Connections, commands and record sets take and answer their
// properties through one integer-keyed pair of operations (SetProp, GetProp), and all
// of them share this one id space. The ids that connection-string keys stand for are
// the codes of those keys, so the key tables and the objects agree on them.

#include <cstdint>

namespace tessaly {

// Ids of the driver-neutral connection that connection-string keys set.
constexpr int32_t propUserID = 1;
constexpr int32_t propPassword = 2;
constexpr int32_t propDataSource = 3;
constexpr int32_t propConnectionTimeout = 4;
constexpr int32_t propInitialCatalog = 24;
constexpr int32_t propPort = 25;
constexpr int32_t propMultipleConnections = 46;
constexpr int32_t propUseHttp = 50;
constexpr int32_t propHttpUrl = 51;
constexpr int32_t propHttpUserName = 52;
constexpr int32_t propHttpPassword = 53;
constexpr int32_t propHttpToken = 54;
constexpr int32_t propHttpAuthenticationType = 55;
constexpr int32_t propHttpTrustServerCertificate = 56;
constexpr int32_t propProxyHostName = 57;
constexpr int32_t propProxyPort = 58;
constexpr int32_t propProxyUserName = 59;
constexpr int32_t propProxyPassword = 60;
constexpr int32_t propUseSSH = 74;
constexpr int32_t propSSHHostName = 75;
constexpr int32_t propSSHPort = 76;
constexpr int32_t propSSHUserName = 77;
constexpr int32_t propSSHPassword = 78;
constexpr int32_t propSSHClientKey = 79;
constexpr int32_t propSSHServerKey = 80;
constexpr int32_t propSSHStoragePath = 81;
constexpr int32_t propSSHClientKeyPassword = 82;
constexpr int32_t propIPVersion = 83;

// Ids of the driver-neutral connection, transaction and command that no
// connection-string key sets.
constexpr int32_t propConnAutoCommit = 5;
constexpr int32_t propParamCheck = 7;
constexpr int32_t propConvertEOL = 16;
constexpr int32_t propDisconnectedMode = 19;
constexpr int32_t propSkipSQLParsing = 20;
constexpr int32_t propIsolationLevel = 22;
constexpr int32_t propTransactionOption = 23;
constexpr int32_t propParamDescSetting = 26;
constexpr int32_t propUseDecimalCurrency = 27;
constexpr int32_t propUseDecimalBCD = 28;
constexpr int32_t propDefaultSortType = 34;
constexpr int32_t propLastInsertId = 35;
constexpr int32_t propGuidWithBraces = 47;
constexpr int32_t propBatchIters = 96;
constexpr int32_t propBatchOffset = 97;
constexpr int32_t propTimeKind = 101;

} // namespace tessaly
