#pragma once
// The connectionless transport of the instance lookup: single datagrams to and from
// one host and port, with the news of whether a reply came from that host. It is
// used without Connect: CreateSocket, then Write and Read or ReadWithTimeout.
//
//     auto udp = TQvVio::Create<TQvVioUdp>(host, 1434, ivIPv4);
//     udp->CreateSocket();
//     udp->SetReceiveTimeout(1);
//     udp->Write(request.data(), 0, 1);
//     bool fromHost = false;
//     int32_t n = udp->ReadWithTimeout(reply.data(), 0, 8192, fromHost);

#include <cstdint>
#include <string>

#include "transport/QvVioSocket.h"

namespace tessaly {

namespace QvVioUdpConsts {
constexpr const char* SConnectionlessSocket = "A datagram socket is a type of connectionless network socket";
constexpr const char* SCannotCreateSocket = "Cannot create UDP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SUnknownHost = "Unknown host '%s'.\r\nSocket Error Code: %d($%X)";
constexpr const char* SErrorOnDataReading =
    "Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SErrorOnDataWriting =
    "Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SSocketAlreadyCreated = "TQvVioUdp: the socket is already created";
constexpr const char* SReadNoWait = "TQvVioUdp.ReadNoWait";
constexpr const char* SWriteNoWait = "TQvVioUdp.WriteNoWait";
} // namespace QvVioUdpConsts

class TQvVioUdp : public TQvVioSocket {
    TESSALY_CLASS(TQvVioUdp, TQvVioSocket)
public:
    TQvVioUdp() = default;
    TQvVioUdp(const std::string& hostname, int32_t port, TIPVersion ipVersion)
        : TQvVioSocket(hostname, port, ipVersion) {}
    ~TQvVioUdp() override;

    // Sends to the all-ones address of the family instead of the host; set before
    // CreateSocket.
    bool Broadcast() const { return FBroadcast; }
    void SetBroadcast(bool value) { FBroadcast = value; }

    // Creates the datagram socket for the family of the host (of "localhost" when no
    // host is set). A host that does not resolve leaves its text in LastErrorMessage
    // and an IPv4 socket (IPv6 for ivIPv6). Raises when the system refuses a socket.
    void CreateSocket();
    // The host's record (of "localhost" with useLocal), resolved once; null with the
    // "Unknown host" text in LastErrorMessage when it does not resolve.
    TAddrInfo* ResolveAddress(bool useLocal);
    // Waits up to the receive time-out for one datagram and stores up to count bytes
    // of it: its length, 0 when nothing came in time (or the wait failed), -1 when the
    // receive failed. The rest of a longer datagram is lost.
    int32_t ReceiveFrom(uint8_t* buffer, int32_t offset, int32_t count);
    // ReceiveFrom, telling whether the datagram came from the host's address (any
    // port). Without a host fromHost stays false.
    int32_t ReadWithTimeout(uint8_t* buffer, int32_t offset, int32_t count, bool& fromHost);
    // The source port of the last datagram received (0 before any): a reply is only
    // the host's answer when it also comes from the port the request went to.
    uint16_t FromPort() const;

    // Raises: a datagram socket connects to nothing.
    void Connect() override;
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
    // One datagram, as ReceiveFrom.
    int32_t Read(uint8_t* buffer, int32_t offset, int32_t count) override;
    // One datagram of count bytes to the host and port: the bytes sent, or -1.
    int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
    // Frees the records, then closes the socket.
    void DoClose() override;

private:
    bool FBroadcast = false;
    TAddrInfoPtr FLocalAddrInfo;
    TAddrInfoPtr FHostAddrInfo;
    sockaddr_storage FFromAddr{};
};

} // namespace tessaly
