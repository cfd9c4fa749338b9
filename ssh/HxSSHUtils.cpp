/*
 * Holds the state of SSH connections and SFTP sessions in plain records and turns a size text into
 * bytes. A connection record owns its algorithm lists and at most one TCP connection object, while
 * a session record only borrows the connection record. Terminal settings have their streamed
 * fields described by HxSSHUtilsInitialize, which must run before they are streamed. The records
 * take no lock, so threads sharing one must serialise their access.
 */
#include "ssh/HxSSHUtils.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "runtime/RtlException.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {

namespace HxSSHUtilsConsts {
constexpr const char* SClientVersion2 = "SSH-2.0-Velmor_10.5";
constexpr const char* SClientVersion1 = "SSH-1.5-Velmor-1.0";
constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
} // namespace HxSSHUtilsConsts

// The derived record is already destroyed when this runs, so OnDestroy may use Sender to find the
// list entry but not to read the record's fields. An exception leaving the handler would terminate
// the program.
TQvListItem::~TQvListItem() {
    if (OnDestroy)
        OnDestroy(this);
}

THxSSHConnectionInfo::THxSSHConnectionInfo() = default;

THxSSHConnectionInfo::~THxSSHConnectionInfo() = default;

THxTCPConnection* THxSSHConnectionInfo::GetTCPConnection() {
    if (!FTCPConnection)
        FTCPConnection = std::make_unique<THxTCPConnection>();
    return FTCPConnection.get();
}

void THxSSHConnectionInfo::SetTCPConnection(TQvVioTcp* vio) {
    // The old connection is destroyed before the new one is built, so the two never coexist;
    // pointers from GetTCPConnection dangle from here on.
    FTCPConnection.reset();
    FTCPConnection = std::make_unique<THxTCPConnection>(vio, false);
}

void THxSSHConnectionInfo::SetCiphersClient(const THxSSHCiphers& list) {
    if (&list != &FCiphersClient)
        FCiphersClient.Assign(&list);
}

void THxSSHConnectionInfo::SetCiphersServer(const THxSSHCiphers& list) {
    if (&list != &FCiphersServer)
        FCiphersServer.Assign(&list);
}

void THxSSHConnectionInfo::SetHMACAlgorithms(const THxSSHHMacAlgorithms& list) {
    if (&list != &FHMACAlgorithms)
        FHMACAlgorithms.Assign(&list);
}

// A null record is accepted and gives an empty text. The text is a snapshot: later changes to the
// record do not reach it.
THxSFTPSessionInfo::THxSFTPSessionInfo(THxSSHConnectionInfo* connectionInfo)
    : FConnectionInfo(connectionInfo),
      FUserText2(connectionInfo != nullptr ? connectionInfo->UserText2 : "") {}

void THxTerminalInfo::AssignTo(TPersistent* dest) const {
    if (auto* other = dynamic_cast<THxTerminalInfo*>(dest)) {
        other->Cols = Cols;
        other->Rows = Rows;
        other->Height = Height;
        other->Width = Width;
        other->TerminalType = TerminalType;
        return;
    }
    TPersistent::AssignTo(dest);
}

std::string TSshUtils::SSHClientVersionString(bool ssh1) {
    return ssh1 ? HxSSHUtilsConsts::SClientVersion1 : HxSSHUtilsConsts::SClientVersion2;
}

int64_t ParseRekeyLimit(std::string& text) {
    if (text.empty())
        return 0;
    double multiplier = 1024;
    std::string_view number(text);
    // The unit order decides, not the position: "10K5G" matches G first, leaving "10K5", which is
    // refused below. "1.5M/h" is cut to "1.5M" and gives 1.5 * 1048576 = 1572864; a bare "2" gives
    // 2048.
    for (const auto& [letter, factor] : {std::pair{'G', 1073741824.0}, {'M', 1048576.0}, {'K', 1024.0}}) {
        const size_t at = text.find(letter);
        if (at != std::string::npos) {
            multiplier = factor;
            text.resize(at + 1);
            number = std::string_view(text).substr(0, at);
            break;
        }
    }
    // Without the cast, bytes from 0x80 up would count as blanks where char is signed.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!number.empty() && blank(number.front()))
        number.remove_prefix(1);
    while (!number.empty() && blank(number.back()))
        number.remove_suffix(1);
    // from_chars reads "." as the decimal mark whatever the process's locale says.
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    const double bytes = std::nearbyint(value * multiplier); // the default rounding: halves to even
    // Blanks alone end here, unlike empty text. from_chars accepts "inf" and "nan", hence the
    // finite test. The upper bound is exclusive because 2^63 is exact as a double but does not fit
    // int64_t: "8589934592G" is refused.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(bytes) || bytes < -9223372036854775808.0 || bytes >= 9223372036854775808.0)
        throw EConvertError(FormatArgs, HxSSHUtilsConsts::SInvalidFloat, std::string(number));
    return static_cast<int64_t>(bytes);
}

} // namespace tessaly

namespace tessaly {

void HxSSHUtilsInitialize() {
    RegisterClass<THxTerminalInfo, TPersistent>(
        [](TClassBuilder<THxTerminalInfo>& b) {
            // These defaults repeat the member initialisers of THxTerminalInfo; change both
            // together.
            b.Field("Cols", &THxTerminalInfo::Cols).Default = 80;
            b.Field("Rows", &THxTerminalInfo::Rows).Default = 25;
            b.Field("Height", &THxTerminalInfo::Height).Default = 480;
            b.Field("Width", &THxTerminalInfo::Width).Default = 640;
            b.DefineProperties([](TObject* instance, TFiler& filer) {
                auto* self = static_cast<THxTerminalInfo*>(instance);
                filer.DefineProperty(
                    "TerminalType", [self](const std::string& text) { self->TerminalType = text; },
                    [self] { return self->TerminalType; }, self->TerminalTypeStored());
            });
        },
        DefaultFactory<THxTerminalInfo>());
}

void HxSSHUtilsFinalize() {}

} // namespace tessaly
