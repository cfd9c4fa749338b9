// SQL Server Browser lookups of named instances.

#include "tds/TdsBrowser.h"

#include <algorithm>
#include <memory>

#include "runtime/QvDateFunctions.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "tds/TdsConsts.h"
#include "transport/QvVioUdp.h"

namespace tessaly {

namespace {

constexpr uint8_t InstanceListRequest = 0x03; // every instance of the host
constexpr int32_t ReplyHeaderSize = 3;
// A record alternates names and values: in
// "ServerName;HOST;InstanceName;SQL1;IsClustered;No;Version;1.0;tcp;1433;;" index 3 is SQL1, 8 is
// tcp and 9 is 1433, so ten fields are the fewest that reach the port.
constexpr size_t MinRecordFields = 10;
constexpr size_t InstanceField = 3;
constexpr size_t ProtocolField = 8;
constexpr size_t PortField = 9;
const std::string RecordStart = "ServerName";

// Empty fields are kept, so positions hold: "a;;b" gives three fields. When no semicolon is left,
// npos - start exceeds the remaining length and substr clamps it to the rest of the text.
std::vector<std::string> SplitFields(const std::string& record) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t semicolon = record.find(';', start);
        fields.push_back(record.substr(start, semicolon - start));
        if (semicolon == std::string::npos)
            return fields;
        start = semicolon + 1;
    }
}

} // namespace

std::string BrowserHost(const std::string& server) {
    return LowerCase(server) == "(local)" || server == "." ? std::string("localhost") : server;
}

int32_t FindInstancePort(const uint8_t* reply, int32_t size, const std::string& instance, bool& hasRecords) {
    hasRecords = false;
    if (size <= ReplyHeaderSize)
        return 0;
    // 7-bit text: anything above is not part of a record.
    std::string text(reinterpret_cast<const char*>(reply) + ReplyHeaderSize, size_t(size - ReplyHeaderSize));
    for (char& c : text)
        if (static_cast<unsigned char>(c) > 0x7F)
            c = '?';
    size_t p = text.find(RecordStart);
    if (p == std::string::npos)
        return 0;
    // Set before the instance is looked for, so the caller can tell a list without it from a
    // datagram that is no list; both return 0.
    hasRecords = true;
    const std::string wanted = UpperCase(instance);
    while (p < text.size()) {
        // The search starts behind the current marker, or it would find the same record again; the
        // last record runs to the end of the text.
        size_t q = text.find(RecordStart, p + RecordStart.size());
        if (q == std::string::npos)
            q = text.size();
        const std::vector<std::string> fields = SplitFields(text.substr(p, q - p));
        // The count is tested first, because a shorter record has no port field to index.
        if (fields.size() >= MinRecordFields && UpperCase(fields[ProtocolField]) == "TCP" &&
            UpperCase(fields[InstanceField]) == wanted) {
            int32_t port = 0;
            if (!TryStrToInt(fields[PortField], port))
                throw EConvertError(FormatArgs, QvDateConsts::SInvalidInteger, fields[PortField]);
            // A port the transport would cut to 16 bits is not this instance's.
            if (port < 1 || port > 65535)
                throw EConvertError(FormatArgs, TdsConsts::SBrowserPortOutOfRange, port);
            return port;
        }
        p = q;
    }
    return 0;
}

int32_t ResolveServer(const TBrowserLookup& lookup) {
    const std::string host = BrowserHost(lookup.Server);
    auto udp = std::make_unique<TQvVioUdp>(host, lookup.BrowserPort, lookup.IPVersion);
    udp->CreateSocket();
    udp->SetReceiveTimeout(TBrowserLookup::RoundSeconds);
    const uint64_t start = GetMonotonicTickCount64();
    std::vector<uint8_t> buffer(TBrowserLookup::ReplyBufferSize);
    for (int32_t round = 0; round < TBrowserLookup::MaxRounds; ++round) {
        if (lookup.TimeLimitMs > 0 && int64_t(GetMonotonicTickCount64() - start) >= lookup.TimeLimitMs)
            break;
        // The reply is read into this same buffer, so the request byte has to be set again in each
        // round.
        buffer[0] = InstanceListRequest;
        if (udp->Write(buffer.data(), 0, 1) <= 0)
            break;
        bool fromHost = false;
        const int32_t n = udp->ReadWithTimeout(buffer.data(), 0, int32_t(buffer.size()), fromHost);
        // A read that yields nothing ends the lookup, while a datagram from elsewhere only uses up
        // its round and the request is sent again.
        if (n <= 0)
            break;
        // Only the host's Browser itself answers: the same address and the port asked.
        if (!fromHost || udp->FromPort() != uint16_t(lookup.BrowserPort))
            continue;
        bool hasRecords = false;
        const int32_t port = FindInstancePort(buffer.data(), n, lookup.Instance, hasRecords);
        // The first reply with records settles the lookup, even with 0 for an unlisted instance;
        // one without records leads to another round.
        if (hasRecords)
            return port;
    }
    return 0;
}

} // namespace tessaly
