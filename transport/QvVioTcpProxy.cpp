// The client side of the proxy handshakes (SOCKS 4, SOCKS 5 with the user name and
// password method, HTTP CONNECT) and the SOCKS server end of an accepted connection.
//
// Every reply is read until it is complete and never past its end: the bytes after a
// reply belong to the tunnelled stream. Credentials go only to the proxy; no error
// text carries them.

#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "runtime/HxBase64.h"
#include "runtime/RtlByteCursor.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "transport/HxHttpParser.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

using namespace QvVioTcpConsts;

namespace {

constexpr int32_t SocksBufferSize = 1024;
constexpr int32_t HttpHeadBufferSize = 1024;
constexpr int32_t HttpFirstRead = 16;
constexpr uint8_t Socks4Granted = 90;
constexpr uint8_t Socks4Rejected = 91;
constexpr uint8_t Socks5GeneralFailure = 1;
constexpr uint8_t Socks5CommandNotSupported = 7;
constexpr uint8_t Socks5AddressTypeNotSupported = 8;
constexpr uint8_t SocksNoAcceptableMethod = 0xFF;
constexpr uint8_t SocksNoAuthentication = 0;
constexpr uint8_t SocksUserPassword = 2;
constexpr uint8_t SocksConnectCommand = 1;

std::string WithCode(const char* text, int code) {
    return Format("%s [%d]", text, code);
}

void CheckSocksValueLength(const std::string& value, const char* what) {
    if (value.size() > 255)
        throw SocketException(Format(SSocksValueTooLong, what));
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The total length of a SOCKS 5 request or reply whose address starts at offset 4,
// from its address type and (for a name) its length byte; 0 for an unknown type.
int32_t Socks5MessageLength(uint8_t type, uint8_t nameLength) {
    switch (type) {
    case 1:
        return 10;
    case 3:
        return 7 + nameLength;
    case 4:
        return 22;
    default:
        return 0;
    }
}

bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// Marks a proxy handshake as under way for the errors of its reads and writes.
class THandshakeScope {
public:
    THandshakeScope(const char*& slot, const char* name) : FSlot(slot) { FSlot = name; }
    ~THandshakeScope() { FSlot = nullptr; }
    THandshakeScope(const THandshakeScope&) = delete;
    THandshakeScope& operator=(const THandshakeScope&) = delete;

private:
    const char*& FSlot;
};

} // namespace

// ---- helpers

void TQvVioTcp::ProxyAddress(std::string& host, int32_t& port) {
    host = FProxyOptions.Hostname();
    port = FProxyOptions.Port();
    if (host.empty() && FProxyOptions.SystemProxyFound())
        FProxyOptions.GetSystemProxy(host, port);
}

void TQvVioTcp::RaiseProxyError() {
    if (FProxyHandshake == nullptr)
        RaiseLastError();
    std::string host;
    int32_t port = 0;
    ProxyAddress(host, port);
    const std::string last = LastErrorMessage();
    // A read of 0 bytes records no error: the proxy closed the connection, as one of
    // another kind does on a request it cannot read.
    if (last.empty()) {
        const bool http = std::string_view(FProxyHandshake) == "HTTP CONNECT";
        const std::string kind = http ? std::string("an HTTP") : std::string("a ") + FProxyHandshake;
        throw SocketException(Format(SProxyClosed, host, port, FProxyHandshake, kind));
    }
    throw SocketException(Format(SProxyFailed, host, port, FProxyHandshake, last), LastError());
}

int32_t TQvVioTcp::ReadProxyBytes(uint8_t* buffer, int32_t offset, int32_t count) {
    if (FProxyDeadline != 0) {
        const uint64_t now = GetMonotonicTickCount64();
        const bool ready =
            now < FProxyDeadline &&
            WaitForData(static_cast<int32_t>(std::min<uint64_t>(FProxyDeadline - now, INT32_MAX)));
        if (!ready && GetMonotonicTickCount64() >= FProxyDeadline) {
            std::string host;
            int32_t port = 0;
            ProxyAddress(host, port);
            // Without a handshake of ours under way it is the SOCKS server end's read.
            std::string message =
                FProxyHandshake == nullptr
                    ? Format(SSocksRequestTimedOut, FProxyDeadlineSeconds)
                    : Format(SProxyTimedOut, host, port, FProxyHandshake, FProxyDeadlineSeconds);
            SetLastError(ETIMEDOUT, message);
            throw SocketException(std::move(message), ETIMEDOUT);
        }
    }
    return ReadNoWait(buffer, offset, count);
}

void TQvVioTcp::ReadExact(uint8_t* buffer, int32_t count) {
    int32_t got = 0;
    while (got < count) {
        const int32_t n = ReadProxyBytes(buffer, got, count - got);
        if (n <= 0)
            RaiseProxyError();
        got += n;
    }
}

void TQvVioTcp::WriteAll(const std::vector<uint8_t>& bytes) {
    const auto count = static_cast<int32_t>(bytes.size());
    if (Write(bytes.data(), 0, count) < count)
        RaiseProxyError();
}

void TQvVioTcp::WriteSocksAddress(TByteBuilder& buffer, const std::string& host, int32_t port) {
    const uint32_t ipv4 = InetAddr(host.c_str());
    if (ipv4 != InetAddrNone) {
        buffer.WriteUInt8(1);
        buffer.WriteBytes(&ipv4, 4);
    } else if (!FProxyOptions.ResolveDNS()) {
        CheckSocksValueLength(host, "host name");
        buffer.WriteUInt8(3);
        buffer.WriteUInt8(static_cast<uint8_t>(host.size()));
        buffer.WriteText(host);
    } else {
        TAddrInfoPtr info;
        if (GetAddrInfo(host, FIPVersion, info) != 0 || !info) {
            const int32_t code = GetSocketErrorCode();
            std::string message = Format(SUnknownHost, host, LastResolverError(), code, code);
            SetLastError(code, message);
            throw SocketException(std::move(message), code);
        }
        if (info->Family == AF_INET6) {
            buffer.WriteUInt8(4);
            buffer.WriteBytes(reinterpret_cast<const sockaddr_in6*>(&info->Addr)->sin6_addr.s6_addr, 16);
        } else {
            buffer.WriteUInt8(1);
            buffer.WriteBytes(&reinterpret_cast<const sockaddr_in*>(&info->Addr)->sin_addr.s_addr, 4);
        }
    }
    buffer.WriteUInt16BE(static_cast<uint16_t>(port));
}

// ---- SOCKS 4

void TQvVioTcp::Socks4Connect() {
    const THandshakeScope scope(FProxyHandshake, "SOCKS 4");
    uint32_t address = InetAddr(FHostname.c_str());
    if (address == InetAddrNone) {
        // SOCKS 4 carries an IPv4 address only: names are resolved here.
        TAddrInfoPtr info;
        if (GetAddrInfo(FHostname, ivIPv4, info) != 0 || !info) {
            const int32_t code = GetSocketErrorCode();
            std::string message = Format(SUnknownHost, FHostname, LastResolverError(), code, code);
            SetLastError(code, message);
            throw SocketException(std::move(message), code);
        }
        address = reinterpret_cast<const sockaddr_in*>(&info->Addr)->sin_addr.s_addr;
    }
    TByteBuilder request;
    request.WriteUInt8(4);
    request.WriteUInt8(SocksConnectCommand);
    request.WriteUInt16BE(static_cast<uint16_t>(FPort));
    request.WriteBytes(&address, 4);
    request.WriteText(FProxyOptions.Username());
    request.WriteUInt8(0);
    WriteAll(request.Bytes());

    uint8_t reply[8];
    ReadExact(reply, sizeof reply);
    // The reply's version is 0 (some servers echo 4): a SOCKS 5 server's answer to this
    // request is no grant, whatever its second byte.
    if (reply[0] != 0 && reply[0] != 4)
        throw SocketException(Format(SNotSocksReply, 4, reply[0]));
    if (reply[1] != Socks4Granted)
        throw SocketException(SSocksAccessDenided);
}

// ---- SOCKS 5

void TQvVioTcp::Socks5Connect() {
    const THandshakeScope scope(FProxyHandshake, "SOCKS 5");
    const std::string& username = FProxyOptions.Username();
    const std::string& password = FProxyOptions.Password();
    CheckSocksValueLength(username, "user name");
    CheckSocksValueLength(password, "password");
    const bool offerPassword = !username.empty();

    TByteBuilder greeting;
    greeting.WriteUInt8(5);
    if (offerPassword) {
        greeting.WriteUInt8(2);
        greeting.WriteUInt8(SocksNoAuthentication);
        greeting.WriteUInt8(SocksUserPassword);
    } else {
        greeting.WriteUInt8(1);
        greeting.WriteUInt8(SocksNoAuthentication);
    }
    WriteAll(greeting.Bytes());

    uint8_t choice[2];
    ReadExact(choice, 2);
    // A method we did not offer is as good as a refusal.
    const bool accepted = choice[0] == 5 && (choice[1] == SocksNoAuthentication ||
                                             (choice[1] == SocksUserPassword && offerPassword));
    if (!accepted)
        throw SocketException(SSocksAccessDenided);

    if (choice[1] == SocksUserPassword) {
        TByteBuilder login;
        login.WriteUInt8(1);
        login.WriteUInt8(static_cast<uint8_t>(username.size()));
        login.WriteText(username);
        login.WriteUInt8(static_cast<uint8_t>(password.size()));
        login.WriteText(password);
        WriteAll(login.Bytes());
        uint8_t status[2];
        ReadExact(status, 2);
        if (status[1] != 0)
            throw SocketException(SSocksAccessDenided);
    }

    TByteBuilder request;
    request.WriteUInt8(5);
    request.WriteUInt8(SocksConnectCommand);
    request.WriteUInt8(0);
    WriteSocksAddress(request, FHostname, FPort);
    WriteAll(request.Bytes());

    // Only the reply itself is taken from the connection. Bytes after it are the
    // destination's: a server that speaks first (SSH sends its identification at once)
    // can have its first bytes arrive in the proxy's reply segment, and they belong to
    // the stream, so they are neither read here nor taken for an overlong reply.
    uint8_t reply[SocksBufferSize];
    ReadExact(reply, 4);
    if (reply[0] != 5)
        throw SocketException(Format(SNotSocksReply, 5, reply[0]));
    if (reply[1] != 0)
        throw SocketException(WithCode(SSocksAccessDenided, reply[1]));
    int32_t length = 0;
    if (reply[3] == 3) {
        ReadExact(reply + 4, 1);
        length = Socks5MessageLength(3, reply[4]);
    } else {
        length = Socks5MessageLength(reply[3], 0);
    }
    if (length == 0)
        throw SocketException(WithCode(SUnknownSocksAddressType, reply[3]));
    const int32_t have = reply[3] == 3 ? 5 : 4;
    ReadExact(reply + have, length - have);
}

// ---- HTTP CONNECT

void TQvVioTcp::HttpProxyConnect() {
    const THandshakeScope scope(FProxyHandshake, "HTTP CONNECT");
    const std::string& username = FProxyOptions.Username();
    const std::string& password = FProxyOptions.Password();
    // A line break would let a value add lines of its own to the request.
    if (HasLineBreak(FHostname))
        throw SocketException(Format(SHttpProxyLineBreak, "host name"));
    if (HasLineBreak(FUserAgent))
        throw SocketException(Format(SHttpProxyLineBreak, "user agent"));
    if (HasLineBreak(username) || HasLineBreak(password))
        throw SocketException(Format(SHttpProxyLineBreak, "credentials"));

    std::string agentLine;
    const auto first = std::find_if_not(FUserAgent.begin(), FUserAgent.end(), IsBlankOrControl);
    if (first != FUserAgent.end())
        agentLine = "\r\nUser-Agent: " + FUserAgent;
    // An IPv6 literal is bracketed, or its colons would run into the port.
    const bool bracket = FHostname.find(':') != std::string::npos && FHostname.front() != '[';
    const std::string host = bracket ? "[" + FHostname + "]" : FHostname;
    std::string request;
    if (username.empty()) {
        request = Format("CONNECT %s:%d HTTP/1.0%s\r\n\r\n", host, FPort, agentLine);
    } else {
        const std::string pair = username + ":" + password;
        const TBytes encoded = TBase64::Encode(TBytes(pair.begin(), pair.end()));
        request = Format("CONNECT %s:%d HTTP/1.1%s\r\nProxy-Authorization: Basic %s\r\n\r\n", host, FPort,
                         agentLine, std::string(encoded.begin(), encoded.end()));
    }
    WriteAll(TBytes(request.begin(), request.end()));

    std::string proxyHost = FProxyOptions.Hostname();
    int32_t proxyPort = FProxyOptions.Port();
    if (proxyHost.empty() && !FProxyOptions.GetSystemProxy(proxyHost, proxyPort))
        proxyHost = "(system)";
    if (proxyHost.find(':') != std::string::npos && proxyHost.front() != '[')
        proxyHost = "[" + proxyHost + "]";
    const std::string proxy = proxyHost + ":" + std::to_string(proxyPort);
    // Interim replies (1xx) may come before the answer: dropped, a bounded number of
    // them, all within the handshake's one deadline.
    std::string response;
    for (int32_t interim = 0;; ++interim) {
        ReadHttpProxyResponse(response);
        const bool informational = response.size() >= 12 && response.compare(0, 7, "HTTP/1.") == 0 &&
                                   response[9] == '1' && std::isdigit(static_cast<uint8_t>(response[10])) &&
                                   std::isdigit(static_cast<uint8_t>(response[11])) &&
                                   response.compare(9, 3, "101") != 0;
        if (!informational)
            break;
        if (interim >= MaxProxyInterimReplies)
            throw SocketException(Format(SHttpProxyTooManyInterim, proxy, MaxProxyInterimReplies));
    }
    CheckHttpProxyResponse(response, proxy);
}

void TQvVioTcp::ReadHttpProxyResponse(std::string& response) {
    uint8_t buffer[HttpHeadBufferSize];
    int32_t received = ReadProxyBytes(buffer, 0, HttpFirstRead);
    if (received < 1)
        RaiseProxyError();
    // States: 0 nothing, 1 CR, 2 CR LF, 3 CR LF CR, 4 the empty line.
    int state = 0;
    int32_t scanned = 0;
    const auto scan = [&] {
        for (; scanned < received && state < 4; ++scanned) {
            const uint8_t b = buffer[scanned];
            if (b == 13)
                state = state == 2 ? 3 : 1;
            else if (b == 10)
                state = state == 1 ? 2 : state == 3 ? 4 : 0;
            else
                state = 0;
        }
    };
    scan();
    while (state < 4) {
        if (received + 4 >= HttpHeadBufferSize)
            throw SocketException(SHttpResponseTooLarge);
        // No more than can still belong to the head.
        const int32_t n = ReadProxyBytes(buffer, received, 4 - state);
        if (n < 1)
            RaiseProxyError();
        received += n;
        scan();
    }
    response.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(scanned - 4));
}

void TQvVioTcp::CheckHttpProxyResponse(const std::string& response, const std::string& proxy) {
    const std::string version = response.substr(0, 9);
    if (version != "HTTP/1.1 " && version != "HTTP/1.0 ")
        throw SocketException(SUnknownHttpVersion + version);
    if (response.size() < 12 || response.compare(9, 3, "200") != 0) {
        // The status line alone: the header lines after it (a challenge, the proxy's
        // own) would spread the text over many lines; control characters are shown as "?".
        std::string status = response.substr(9, response.find_first_of("\r\n", 9) - 9);
        for (char& c : status)
            if (static_cast<uint8_t>(c) < 32 || c == 127)
                c = '?';
        std::string message = Format(SHttpProxyRefused, status, proxy);
        // A login it asks for names its schemes: a proxy that takes Digest only is not
        // answered (the login here is Basic), and the user learns why.
        if (response.compare(9, 3, "407") == 0) {
            std::string challenges;
            size_t at = response.find("\r\n");
            while (at != std::string::npos) {
                const size_t start = at + 2;
                at = response.find("\r\n", start);
                const std::string line = response.substr(start, at == std::string::npos ? at : at - start);
                std::string name, value;
                THxHttpParser::SplitHeaderLine(line, name, value);
                if (SameText(TrimText(name), "Proxy-Authenticate") && !value.empty())
                    challenges += (challenges.empty() ? "" : ", ") + value;
            }
            const std::string schemes = THxHttpParser::ChallengeSchemes(challenges);
            if (!schemes.empty())
                message += Format(SHttpProxyAsksFor, schemes);
        }
        throw SocketException(message);
    }
}

// ---- SOCKS server end

void TQvVioTcp::ReadSocksRequest(std::string& host, int32_t& port) {
    host.clear();
    port = 0;
    const TProxyDeadlineScope deadline(this, GetMonotonicTickCount64(), GetReceiveTimeout());
    uint8_t head[2];
    ReadExact(head, 2);
    if (head[0] == 4) {
        FPeerSocksVersion = svSocks4;
        uint8_t fixed[6];
        ReadExact(fixed, 6);
        // A NUL-terminated field (the user id; a SOCKS 4a host name), read a byte at a
        // time so that nothing after it is taken.
        int32_t total = 8;
        const auto readText = [&](std::string& out) {
            for (;;) {
                uint8_t c;
                ReadExact(&c, 1);
                if (c == 0)
                    return;
                if (++total >= SocksBufferSize)
                    throw SocketException(SSocksRequestTooLarge);
                out.push_back(static_cast<char>(c));
            }
        };
        std::string userId;
        readText(userId);
        // Only CONNECT is served: anything else is refused in the client's protocol
        // (91, rejected) before the close, not by a bare close.
        if (head[1] != SocksConnectCommand) {
            WriteAll({0, Socks4Rejected, 0, 0, 0, 0, 0, 0});
            throw SocketException(SUnsupportedCommandType);
        }
        port = (fixed[0] << 8) | fixed[1];
        // 0.0.0.x (x not 0) announces a host name after the user id.
        if (fixed[2] == 0 && fixed[3] == 0 && fixed[4] == 0 && fixed[5] != 0) {
            readText(host);
            return;
        }
        host = Format("%d.%d.%d.%d", fixed[2], fixed[3], fixed[4], fixed[5]);
        return;
    }
    if (head[0] != 5)
        throw SocketException(SUnknownSocksVersion);
    FPeerSocksVersion = svSocks5;
    uint8_t methods[255];
    ReadExact(methods, head[1]);
    const uint8_t* begin = methods;
    const uint8_t* end = methods + head[1];
    // The listener asks for no login: a client that does not offer to go without one
    // is told that none of its methods is acceptable, then closed.
    if (std::find(begin, end, SocksNoAuthentication) == end) {
        WriteAll({5, SocksNoAcceptableMethod});
        throw SocketException(SUnsupportedAuthType);
    }
    WriteAll({5, SocksNoAuthentication});

    // The fixed part first: what follows depends on the address type, and a type
    // not known here has no length to read.
    uint8_t request[SocksBufferSize];
    ReadExact(request, 4);
    if (request[0] != 5)
        throw SocketException(SUnknownSocksVersion);
    const auto refuse = [this](uint8_t code, const char* text) {
        WriteAll({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
        throw SocketException(text);
    };
    if (request[1] != SocksConnectCommand)
        refuse(Socks5CommandNotSupported, SUnsupportedCommandType);
    if (Socks5MessageLength(request[3], 0) == 0)
        refuse(Socks5AddressTypeNotSupported, SUnknownSocksAddressType);
    ReadExact(request + 4, 1);
    const int32_t length = Socks5MessageLength(request[3], request[4]);
    ReadExact(request + 5, length - 5);
    TByteCursor cursor(request + 4, static_cast<size_t>(length - 4));
    switch (request[3]) {
    case 1: {
        const auto a = cursor.ReadSpan(4);
        host = Format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        break;
    }
    case 3: {
        const auto name = cursor.ReadSpan(cursor.ReadUInt8());
        host.assign(reinterpret_cast<const char*>(name.data()), name.size());
        break;
    }
    default: {
        for (int i = 0; i < 8; ++i)
            host += Format(i == 0 ? "%.4X" : ":%.4X", cursor.ReadUInt16BE());
        break;
    }
    }
    port = cursor.ReadUInt16BE();
}

void TQvVioTcp::WriteSocksReply(const std::string& host, int32_t port) {
    TByteBuilder reply;
    switch (FPeerSocksVersion) {
    case svSocks4:
        reply.WriteUInt8(0);
        reply.WriteUInt8(Socks4Granted);
        reply.WriteZeros(6);
        break;
    case svSocks5:
        reply.WriteUInt8(5);
        reply.WriteUInt8(0);
        reply.WriteUInt8(0);
        WriteSocksAddress(reply, host, port);
        break;
    default:
        throw SocketException(SUnknownSocksVersion);
    }
    WriteAll(reply.Bytes());
}

void TQvVioTcp::WriteSocksFailure() noexcept {
    try {
        if (FPeerSocksVersion == svSocks4)
            WriteAll({0, Socks4Rejected, 0, 0, 0, 0, 0, 0});
        else if (FPeerSocksVersion == svSocks5)
            WriteAll({5, Socks5GeneralFailure, 0, 1, 0, 0, 0, 0, 0, 0});
    } catch (...) {
        // The client closed first: it has its answer.
    }
}

} // namespace tessaly
