/*
 * Registers the SQL Server connection-string keys with the driver-neutral builder and sets the
 * rules for their values. Two constant tables describe the keys; the InitParams methods walk them
 * through AddKey, each calling its base class first, so the shared keys are in place before the
 * SQL Server ones. FindInvalidChar is the single test of which characters may stand unquoted, and
 * both the check of a given value and the question whether a value needs quotes rest on it.
 * ConvertStrToVariant adds the word forms of the encryption key and leaves every other conversion
 * to the base class.
 */
#include "mssql/MSConnectionString.h"

#include <array>

#include "runtime/QvStrFunctions.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlUnicode.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

using namespace QvConnectionStringConsts;

namespace {

// One row of the key tables, kept to plain constants so that the tables can be constexpr; AddKey
// turns it into a registered parameter.
struct TMSKey {
    const char* Name;
    // Five places is the most a row can have, and "Data Source" and "User ID" fill them all. A
    // sixth synonym does not compile until the array grows.
    std::array<const char*, 5> Synonyms; // unused places are null
    // The code is the same whichever synonym was written, which is why IsSecretParam and
    // ConvertStrToVariant compare codes and not names.
    int32_t Code;
    TVarType DataType;
    // Text keys default to the empty text, Booleans to Default != 0, integers and
    // enumerations to Default.
    int64_t Default;
    // A function and not a pointer to the information itself, because that object is built at run
    // time, on the first call. Null for keys that are not enumerations.
    const TEnumTypeInfo& (*EnumType)();
};

// Kept apart from CKeys because the custom builder registers these rows alone; a class derived
// from it gets them without the rest.
constexpr TMSKey CServerKeys[] = {
    {"Data Source",
     {"Host", "Server", "Address", "Addr", "Network Address"},
     propDataSource,
     varString,
     0,
     nullptr},
    {"Initial Catalog", {"Database"}, propInitialCatalog, varString, 0, nullptr},
};

// "Port" follows in its own registration: 0 counts as its default too.
constexpr TMSKey CKeys[] = {
    {"User ID", {"UserID", "UID", "User", "User Name", "UserName"}, propUserID, varString, 0, nullptr},
    {"Password", {"PWD"}, propPassword, varString, 0, nullptr},
    {"Connection Timeout",
     {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"},
     propConnectionTimeout,
     varInteger,
     15,
     nullptr},
    {"IP Version", {"IPVersion"}, propIPVersion, varEnumeration, ivIPv4, &IPVersionTypeInfo},
    {"Application Intent",
     {"ApplicationIntent"},
     propApplicationIntent,
     varEnumeration,
     aiReadWrite,
     &ApplicationIntentTypeInfo},
    {"Auto Translate", {"AutoTranslate"}, propAutoTranslate, varBoolean, 1, nullptr},
    {"MultipleConnections", {"Multiple Connections"}, propMultipleConnections, varBoolean, 0, nullptr},
    {"Application Name", {"ApplicationName", "AppName", "App"}, propApplicationName, varString, 0, nullptr},
    {"Packet Size", {"PacketSize"}, propPacketSize, varInteger, 4096, nullptr},
    // "MARS Connectionion" is accepted as it has always been spelled.
    {"MultipleActiveResultSets",
     {"Multiple Active Result Sets", "MARS Connectionion", "MARS"},
     propMultipleActiveResultSets,
     varBoolean,
     0,
     nullptr},
    {"Charset", {}, propCharset, varString, 0, nullptr},
    {"Use Http", {"UseHttp"}, propUseHttp, varBoolean, 0, nullptr},
    {"Http Url", {"HttpUrl"}, propHttpUrl, varString, 0, nullptr},
    {"Http User Name", {"Http Username", "HttpUsername"}, propHttpUserName, varString, 0, nullptr},
    {"Http Password", {"HttpPassword"}, propHttpPassword, varString, 0, nullptr},
    {"Http Token", {"HttpToken"}, propHttpToken, varString, 0, nullptr},
    {"Http Authentication Type",
     {"HttpAuthenticationType"},
     propHttpAuthenticationType,
     varEnumeration,
     atBasic,
     &HttpAuthenticationTypeTypeInfo},
    {"Http Trust Server Certificate",
     {"HttpTrustServerCertificate"},
     propHttpTrustServerCertificate,
     varBoolean,
     0,
     nullptr},
    {"Proxy Host Name", {"Proxy Hostname", "ProxyHostname"}, propProxyHostName, varString, 0, nullptr},
    {"Proxy Port", {"ProxyPort"}, propProxyPort, varInteger, 0, nullptr},
    {"Proxy User Name", {"Proxy Username", "ProxyUsername"}, propProxyUserName, varString, 0, nullptr},
    {"Proxy Password", {"ProxyPassword"}, propProxyPassword, varString, 0, nullptr},
    {"Use SSH", {"UseSSH"}, propUseSSH, varBoolean, 0, nullptr},
    {"SSH Host Name", {"SSH Hostname", "SSHHostname"}, propSSHHostName, varString, 0, nullptr},
    {"SSH Port", {"SSHPort"}, propSSHPort, varInteger, 22, nullptr},
    {"SSH User Name", {"SSH Username", "SSHUsername"}, propSSHUserName, varString, 0, nullptr},
    {"SSH Password", {"SSHPassword"}, propSSHPassword, varString, 0, nullptr},
    {"SSH Client Key", {"SSH ClientKey", "SSHClientKey"}, propSSHClientKey, varString, 0, nullptr},
    {"SSH Client Key Password",
     {"SSH ClientKeyPassword", "SSHClientKeyPassword"},
     propSSHClientKeyPassword,
     varString,
     0,
     nullptr},
    {"SSH Server Key", {"SSH ServerKey", "SSHServerKey"}, propSSHServerKey, varString, 0, nullptr},
    {"SSH Storage Path", {"SSH StoragePath", "SSHStoragePath"}, propSSHStoragePath, varString, 0, nullptr},
    // The server's certificate is not trusted unless a key says so.
    {"Trust Server Certificate",
     {"TrustServerCertificate"},
     propTrustServerCertificate,
     varBoolean,
     0,
     nullptr},
    {"Trust Self Signed Certificate",
     {"TrustSelfSignedCertificate"},
     propTrustSelfSignedCertificate,
     varBoolean,
     0,
     nullptr},
    {"Host Name In Certificate", {"HostNameInCertificate"}, propHostNameInCertificate, varString, 0, nullptr},
    {"Server Certificate", {"ServerCertificate"}, propServerCertificate, varString, 0, nullptr},
    {"Use Encryption for Data", {"Encryption", "Encrypt"}, propEncrypt, varBoolean, 0, nullptr},
    // TLS 1.2 only unless an old server needs TLS 1.0 or 1.1 (and 3DES).
    {"Allow Legacy TLS", {"AllowLegacyTLS"}, propAllowLegacyTls, varBoolean, 0, nullptr},
    {"Use No Browse Table", {"UseNoBrowseTable"}, propUseNoBrowseTable, varBoolean, 1, nullptr},
};

// The keys that hold secrets; their values never appear in a message.
constexpr int32_t CSecretCodes[] = {propPassword,      propHttpPassword, propHttpToken,
                                    propProxyPassword, propSSHPassword,  propSSHClientKeyPassword};

// Skips the null places, since building a std::string from a null pointer is undefined. A row with
// no synonyms, such as "Charset", gives an empty list.
std::vector<std::string> SynonymsOf(const TMSKey& key) {
    std::vector<std::string> result;
    for (const char* synonym : key.Synonyms)
        if (synonym != nullptr)
            result.emplace_back(synonym);
    return result;
}

// The variant's type has to follow DataType: for "Packet Size" the result is the 32-bit integer
// 4096, for "Auto Translate" the stored 1 becomes true.
Variant DefaultOf(const TMSKey& key) {
    switch (key.DataType) {
    case varBoolean:
        return Variant(key.Default != 0);
    case varInteger:
        return Variant(static_cast<int32_t>(key.Default));
    // Enumerations stay 64 bits wide, unlike integers, which are narrowed.
    case varEnumeration:
        return Variant(key.Default);
    // Text keys end here, and their Default is not read.
    default:
        return Variant("");
    }
}

// Passes on the address of the enumeration's information, which stays good because each EnumType
// function returns a static object.
void AddKey(TConnectionStringBuilder& builder, const TMSKey& key) {
    builder.AddParam(ppNormal, key.Name, SynonymsOf(key), key.Code, key.DataType, DefaultOf(key),
                     key.EnumType != nullptr ? &key.EnumType() : nullptr);
}

// Matches by name, ignoring case, because FindInvalidChar is given the key's text and no code. The
// names repeat the "Password" row of CKeys, so a synonym added there must be added here too.
bool IsPasswordKey(const std::string& key) {
    return SameText(key, "Password") || SameText(key, "PWD");
}

// Blank, "!" to ":", "@", "A" to "Z", "\", "_", "a" to "z" and "|".
bool IsPlainChar(uint8_t c) {
    // The first range runs from the blank to the colon and so takes in digits, both quote marks,
    // the comma and the hyphen. It stops just before the semicolon; the equals sign, square
    // brackets, braces, control characters and every byte from 0x80 up are outside too.
    return (c >= ' ' && c <= ':') || c == '@' || (c >= 'A' && c <= 'Z') || c == '\\' || c == '_' ||
           (c >= 'a' && c <= 'z') || c == '|';
}

// The character that starts at `pos`: a whole UTF-8 sequence, so that the message
// naming it stays valid text; a byte that starts no well-formed sequence alone.
std::string CharAt(const std::string& value, size_t pos) {
    // NextCharIndex counts from 1, hence the added one. For a two-byte character at offset 3 the
    // index is 4 and the next one 6, so two bytes are taken.
    const auto index = static_cast<int32_t>(pos) + 1;
    std::string ch = value.substr(pos, static_cast<size_t>(NextCharIndex(value, index) - index));
    // A malformed sequence comes back from the round trip as U+FFFD.
    if (Utf16ToUtf8(Utf8ToUtf16(ch)) != ch)
        ch.resize(1);
    return ch;
}

} // namespace

const TEnumTypeInfo& IPVersionTypeInfo() {
    // Built on the first call and kept until the program ends, so the builder may hold its
    // address.
    static const TEnumTypeInfo info{"TIPVersion", {"ivIPv4", "ivIPv6", "ivIPBoth"}};
    return info;
}

const TEnumTypeInfo& ApplicationIntentTypeInfo() {
    static const TEnumTypeInfo info{"TApplicationIntent", {"aiReadWrite", "aiReadOnly"}};
    return info;
}

const TEnumTypeInfo& HttpAuthenticationTypeTypeInfo() {
    static const TEnumTypeInfo info{"THttpAuthenticationType", {"atBasic", "atBearerToken"}};
    return info;
}

// ---- TCustomMSConnectionStringBuilder -------------------------------------------------

void TCustomMSConnectionStringBuilder::InitParams() {
    TQvConnectionStringBuilder::InitParams();
    for (const TMSKey& key : CServerKeys)
        AddKey(*this, key);
}

// ---- TMSConnectionStringBuilder -------------------------------------------------------

void TMSConnectionStringBuilder::InitParams() {
    TCustomMSConnectionStringBuilder::InitParams();
    // Registered by hand because a TMSKey row has room for one default only.
    AddParamEx(ppNormal, "Port", {}, propPort, varInteger, Variant(int32_t(1433)), {Variant(int32_t(0))});
    for (const TMSKey& key : CKeys)
        AddKey(*this, key);
}

// Returns the zero-based offset of the first byte that needs quotes, or -1 when there is none:
// "a;b" gives 1, an empty value -1. A password key gives -1 whatever its value.
int32_t TMSConnectionStringBuilder::FindInvalidChar(const std::string& key, const std::string& value) {
    if (IsPasswordKey(key))
        return -1;
    // Going byte by byte is enough: all bytes of a multi-byte character fail the test, so the
    // offset found is that of its first byte, where CharAt has to begin.
    for (size_t i = 0; i < value.size(); ++i)
        if (!IsPlainChar(static_cast<uint8_t>(value[i])))
            return static_cast<int32_t>(i);
    return -1;
}

void TMSConnectionStringBuilder::CheckParamValue(const std::string& name, const std::string& value,
                                                 bool quoted) {
    // Quotes lift the restriction on characters altogether.
    if (quoted)
        return;
    const int32_t i = FindInvalidChar(name, value);
    // Offset 0 is a hit as well, so the comparison must include it.
    if (i >= 0)
        throw Exception(FormatArgs, SConnectParamInvalidChar, CharAt(value, static_cast<size_t>(i)));
}

// A new key that holds a secret must be added to CSecretCodes as well as to CKeys; otherwise this
// returns false for it.
bool TMSConnectionStringBuilder::IsSecretParam(const TConnectionStringParam& param) {
    for (const int32_t code : CSecretCodes)
        if (param.Code == code)
            return true;
    return false;
}

// The encryption key is a Boolean that also takes words, compared without regard to case or
// surrounding blanks: " Mandatory " gives true. Other texts for it, and all other keys, go to the
// base class with the value untrimmed.
Variant TMSConnectionStringBuilder::ConvertStrToVariant(TConnectionStringParam& param,
                                                        const std::string& value) {
    if (param.Code == propEncrypt) {
        const std::string_view t = TrimText(value);
        if (SameText(t, "mandatory"))
            return Variant(true);
        if (SameText(t, "optional"))
            return Variant(false);
        // Refused with a message of its own and not taken as another way to say "mandatory".
        if (SameText(t, "strict"))
            throw EConvertError(SEncryptStrict);
    }
    return TConnectionStringBuilder::ConvertStrToVariant(param, value);
}

// Uses the same scan as CheckParamValue, so a value accepted here also passes that check when it
// is read back without quotes.
bool TMSConnectionStringBuilder::IsValueAllowedUnquoted(const std::string& key, const std::string& value) {
    return FindInvalidChar(key, value) < 0;
}

} // namespace tessaly
