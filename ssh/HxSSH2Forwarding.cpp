// The connection's side of channels and port forwarding: opening and accepting
// channels, remote-forwarding requests and their replies, and the channel opens and
// global requests the server starts.

#include <algorithm>

#include "crypto/HxReaderWriter.h"
#include "runtime/RtlStrings.h"
#include "ssh/HxSSH2Channel.h"
#include "ssh/HxSSH2Connection.h"

namespace tessaly {

using SshChannel::ReasonConnectFailed;
using SshChannel::ReasonProhibited;
using SshChannel::ReasonResourceShortage;
using SshChannel::ReasonUnknownType;

// ---- channels

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenDirectChannel(const std::string& host, int32_t port,
                                                                 const std::string& originatorHost,
                                                                 int32_t originatorPort,
                                                                 TSsh2ChannelEvents events) {
    if (host.empty())
        throw EHxError(seWrongHostname);
    // Opened on the caller's thread (a flow's set-up): the connection stays until it
    // returns, and the channel is on its table, or gone, by then.
    const TSsh2GatePass pass(*FSendGate);
    // The server's channel number, window and packet limit are unknown until it confirms, hence
    // -1, 0 and 0. AcceptChannel has them from the request and passes them in.
    auto channel = std::make_unique<TSsh2Channel>(this, ctForwardedLocalToRemote, -1, 0, 0);
    channel->SetEvents(std::move(events));
    // Events first, then the table, then the send: once the channel is registered the receive
    // thread can reach it, and the server's answer may come before SendPayload returns.
    channel->Register();
    TSSHDataStream s;
    s.WriteByte(SshChannel::MsgChannelOpen);
    s.WriteString("direct-tcpip");
    s.WriteInt32(channel->LocalId);
    // Window and packet size here are this side's limits on what the server may send, not the
    // other way round.
    s.WriteInt32(FParameters->WindowSize);
    s.WriteInt32(FParameters->MaxPacketSize);
    s.WriteString(host);
    s.WriteInt32(port);
    s.WriteString(originatorHost);
    s.WriteInt32(originatorPort);
    SendPayload(s.Data(), 0, s.Count());
    // Returned once the request is sent, without waiting for the server's answer, so the channel
    // is not open yet.
    return channel;
}

// Follows the same steps and order as OpenDirectChannel; the message ends after the packet size
// because a session has no destination or originator.
std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenSessionChannel(TSsh2ChannelEvents events) {
    const TSsh2GatePass pass(*FSendGate);
    auto channel = std::make_unique<TSsh2Channel>(this, ctSession, -1, 0, 0);
    channel->SetEvents(std::move(events));
    channel->Register();
    TSSHDataStream s;
    s.WriteByte(SshChannel::MsgChannelOpen);
    s.WriteString("session");
    s.WriteInt32(channel->LocalId);
    s.WriteInt32(FParameters->WindowSize);
    s.WriteInt32(FParameters->MaxPacketSize);
    SendPayload(s.Data(), 0, s.Count());
    return channel;
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::AcceptChannel(const TChannelRequest& request,
                                                             TSsh2ChannelEvents events) {
    // Nothing could be sent on a channel whose packets may hold no data.
    if (request.RemoteMaxPacket == 0)
        throw EHxError::CreateFmt("%s: the maximum packet size is 0", seOpenChannelError,
                                  ErrorMessages[seOpenChannelError]);
    const TSsh2GatePass pass(*FSendGate);
    auto channel = std::make_unique<TSsh2Channel>(this, request.ChannelType, request.RemoteId,
                                                  request.RemoteWindow, request.RemoteMaxPacket);
    channel->SetEvents(std::move(events));
    // Open before the receive thread can reach it: the server may send data as soon as
    // the confirmation is out, and the accepting thread (a flow's set-up) may not have
    // returned from the send by then. A message to a channel not yet open is read as
    // the answer to an open, which closed this one (without a CLOSE) and lost the data.
    channel->SetOpened();
    channel->Register();
    TSSHDataStream s;
    s.WriteByte(SshChannel::MsgOpenConfirmation);
    // The recipient's number comes first, then the sender's: for a server channel 7 accepted as
    // local channel 3, the message carries 7 and then 3.
    s.WriteInt32(request.RemoteId);
    s.WriteInt32(channel->LocalId);
    s.WriteInt32(FParameters->WindowSize);
    s.WriteInt32(FParameters->MaxPacketSize);
    try {
        SendPayload(s.Data(), 0, s.Count());
    } catch (...) {
        // The confirmation did not leave: no CLOSE is owed for it.
        channel->SetOpenFailed("Opening channel failed: the confirmation was not sent");
        // Unwinding destroys the channel, so its state had to be settled before this.
        throw;
    }
    return channel;
}

// ---- remote forwarding

void TSsh2Connection::SendGlobalRequest(const std::string& name, const std::string& address, int32_t port,
                                        std::shared_ptr<TPortForwardingEvent> event) {
    TSSHDataStream s;
    s.WriteByte(SshConnection::MsgGlobalRequest);
    s.WriteString(name);
    // A reply is always asked for. Replies carry no name or number and are matched by order alone,
    // so a request without one would shift every later match.
    s.WriteBool(true);
    s.WriteString(address);
    s.WriteInt32(port);
    const TSsh2GatePass pass(*FSendGate);
    // In line and on the wire in the same order.
    TLockGuard order(FGlobalRequestLock);
    // A caller that does not care about the outcome still gets an entry. Without it, the reply to
    // a cancel would be taken as the answer to the forward request sent after it.
    auto entry = event ? std::move(event) : std::make_shared<TPortForwardingEvent>();
    {
        // Queued before the send, as the reply may arrive before SendPayload returns. FForwardLock
        // is released again before sending because RequestSucceeded needs it to deliver replies;
        // FGlobalRequestLock alone keeps the order.
        TLockGuard guard(FForwardLock);
        FPendingRequests.push_back(entry);
    }
    try {
        SendPayload(s.Data(), 0, s.Count());
    } catch (...) {
        TLockGuard guard(FForwardLock);
        // Looked up by pointer rather than taken from the back: the lock was free during the send,
        // so the entry may already have been removed by a reply.
        auto at = std::find(FPendingRequests.begin(), FPendingRequests.end(), entry);
        if (at != FPendingRequests.end())
            FPendingRequests.erase(at);
        throw;
    }
}

// Returns without the outcome, and adds nothing to FForwardedPorts. Channels the server opens for
// this port are refused unless a matching entry exists; RequestRemotePortForwarding is the call
// that makes one.
void TSsh2Connection::SendGlobalForwardRequest(const std::string& address, int32_t port) {
    SendGlobalRequest("tcpip-forward", address, port, nullptr);
}

void TSsh2Connection::SendGlobalCancelForwardRequest(const std::string& address, int32_t port) {
    SendGlobalRequest("cancel-tcpip-forward", address, port, nullptr);
}

bool TSsh2Connection::RequestRemotePortForwarding(const std::string& bindAddress, int32_t bindPort,
                                                  const std::string& destHost, int32_t destPort,
                                                  int32_t timeoutMs) {
    if (bindAddress.empty())
        throw EHxError(seWrongHostname);
    // The wait too: the connection's close ends it at once and waits for it.
    const TSsh2GatePass pass(*FSendGate);
    // Shared with the queue, so the object outlives this call when the wait times out and the late
    // reply still has something to write to.
    auto event = std::make_shared<TPortForwardingEvent>();
    SendGlobalRequest("tcpip-forward", bindAddress, bindPort, event);
    // A timeout of zero or less does not wait at all. The result of the wait is not used:
    // Answered, read under the lock, decides, so a reply landing just after the timeout still
    // counts.
    event->Event.WaitFor(static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0));
    // A request that timed out stays in line until its reply comes: that reply must
    // not be given to a later request.
    TLockGuard guard(FForwardLock);
    // False covers both a refusal and a timeout, so it does not prove that the server declined.
    if (!event->Answered || !event->Success)
        return false;
    FForwardedPorts.push_back(TForwardedPort{bindPort, bindAddress, destHost, destPort});
    return true;
}

void TSsh2Connection::CancelRemotePortForwarding(const std::string& bindAddress, int32_t bindPort) {
    if (bindAddress.empty())
        throw EHxError(seWrongHostname);
    const TSsh2GatePass pass(*FSendGate);
    {
        // Marked first: an open arriving meanwhile is refused.
        TLockGuard guard(FForwardLock);
        // Every match is marked, since the same address and port may have been recorded more than
        // once. The entry stays in the list with port -1, which FindForwardedPort can never match
        // because it rejects ports of 0 and below.
        for (TForwardedPort& port : FForwardedPorts)
            if (port.RemotePort == bindPort && SameText(port.BindAddress, bindAddress))
                port.RemotePort = -1;
    }
    // Sent after the block above has released FForwardLock, which SendGlobalRequest takes itself.
    // The server's reply is not waited for.
    SendGlobalCancelForwardRequest(bindAddress, bindPort);
}

bool TSsh2Connection::FindForwardedPort(bool isForwarded, const std::string& host, int32_t port,
                                        std::string& destHost, int32_t& destPort) {
    // On false the host is left empty and destPort is left as the caller had it.
    destHost.clear();
    if (!isForwarded || port <= 0)
        return false;
    TLockGuard guard(FForwardLock);
    for (const TForwardedPort& p : FForwardedPorts)
        if (p.RemotePort == port && SameText(p.BindAddress, host)) {
            destHost = p.DestHost;
            destPort = p.DestPort;
            return true;
        }
    return false;
}

// Hands out a copy taken under the lock. Cancelled forwardings are still in it, with RemotePort
// -1.
std::vector<TForwardedPort> TSsh2Connection::ForwardedPorts() {
    TLockGuard guard(FForwardLock);
    return FForwardedPorts;
}

// Takes failures as well as successes: code tells which, and the oldest pending request receives
// the answer.
void TSsh2Connection::RequestSucceeded(uint8_t code) {
    ResetKeepAliveCounter();
    std::shared_ptr<TPortForwardingEvent> event;
    {
        TLockGuard guard(FForwardLock);
        // A reply with nothing in line is dropped, though it has already reset the keep-alive
        // counter.
        if (FPendingRequests.empty())
            return;
        event = FPendingRequests.front();
        FPendingRequests.pop_front();
        event->Success = code == SshConnection::MsgRequestSuccess;
        event->Answered = true;
    }
    // Both flags are set before the signal, so a woken waiter finds them in place. Signalling
    // outside the lock lets that waiter take FForwardLock at once, and the local pointer keeps the
    // event alive meanwhile.
    event->Event.SetEvent();
}

// ---- what the server starts

void TSsh2Connection::SendChannelOpenFailure(int32_t remoteId, int32_t reason) {
    TSSHDataStream s;
    s.WriteByte(SshChannel::MsgOpenFailure);
    s.WriteInt32(remoteId);
    s.WriteInt32(reason);
    // The description and the language tag; the message format requires both fields even when
    // empty.
    s.WriteString("");
    s.WriteString("");
    SendPayload(s.Data(), 0, s.Count());
}

// Answers the server only when the open is refused. For an open that is taken up, the confirmation
// is sent by AcceptChannel, given this request.
void TSsh2Connection::ProcessChannelOpen(TSSH2DataReader& r) {
    TChannelRequest request;
    const std::string type = SshConnection::WireText(r.ReadString());
    request.RemoteId = r.ReadInt32();
    request.RemoteWindow = r.ReadUInt32();
    request.RemoteMaxPacket = r.ReadUInt32();
    int32_t reason = 0;
    if (type == "direct-tcpip" || type == "forwarded-tcpip") {
        const std::string host = SshConnection::WireText(r.ReadString());
        const int32_t port = r.ReadInt32();
        // The originator's address and port are read past and not handed on.
        r.ReadString();
        r.ReadUInt32();
        request.ChannelType = ctForwardedRemoteToLocal;
        // Only "forwarded-tcpip" can pass; "direct-tcpip" is always refused here. With port 8080
        // on "localhost" recorded for "db" port 5432, an open naming localhost and 8080 leaves
        // Host "db" and Port 5432 in the request.
        if (!FindForwardedPort(type == "forwarded-tcpip", host, port, request.Host, request.Port)) {
            reason = ReasonProhibited;
        } else if (!FParameters->OnEstablishPortForwarding) {
            // Nobody would ever answer it: refused rather than left open on the server.
            reason = ReasonProhibited;
        } else {
            // The handler reports trouble by throwing, and the type picks the reason the server is
            // told. Handlers are tried in order, so the general Exception has to stay last.
            try {
                FParameters->OnEstablishPortForwarding(request);
            } catch (const ESshFlowsFull&) {
                reason = ReasonResourceShortage;
            } catch (const SocketException&) {
                reason = ReasonConnectFailed;
            } catch (const Exception&) {
                reason = ReasonProhibited;
            }
        }
    } else if (type == "session") {
        // Permission is asked before the session handler runs, so a refused session never reaches
        // it.
        if (!AcceptSessionChannel()) {
            reason = ReasonProhibited;
        } else {
            try {
                request.Host.clear();
                request.Port = 0;
                request.ChannelType = ctSession;
                if (FParameters->OnEstablishSession)
                    FParameters->OnEstablishSession(request);
                else
                    reason = ReasonProhibited;
            } catch (const Exception&) {
                reason = ReasonProhibited;
            }
        }
    } else {
        reason = ReasonUnknownType;
    }
    // Zero means the open was taken up; the protocol's reason codes start at 1, so none of them
    // can be mistaken for it.
    if (reason != 0)
        SendChannelOpenFailure(request.RemoteId, reason);
}

void TSsh2Connection::SendGlobalRequestReply(bool wantReply, uint8_t code) {
    if (!wantReply)
        return;
    const TBytes reply{code};
    SendPayload(reply);
}

bool TSsh2Connection::CheckForwarding(const std::string& host, int32_t port) {
    TSshConnectionParameters& p = *FParameters;
    if (!p.OnRemotePortForwardingRequest() || !p.OnEstablishRemotePortForwarding)
        return false;
    // The client's own permission is the starting value, and what allow holds after the hook has
    // run is the answer.
    bool allow = ConnectionInfo().ChannelPermissions.Has(cpAllowRemoteForwarding);
    // The cast gives null when the connection's info is not a THxSSHClientInfo, so the hook must
    // be ready for that.
    p.OnRemotePortForwardingRequest()(this, dynamic_cast<THxSSHClientInfo*>(&ConnectionInfo()), host, port,
                                      allow);
    return allow;
}

// Unlike CheckForwarding, the hook has no say in the result: with both handlers set the cancel
// goes ahead.
bool TSsh2Connection::CheckCancelForwarding(const std::string& host, int32_t port) {
    TSshConnectionParameters& p = *FParameters;
    if (!p.OnCancelRemotePortForwardingRequest() || !p.OnCancelRemotePortForwarding)
        return false;
    p.OnCancelRemotePortForwardingRequest()(this, dynamic_cast<THxSSHClientInfo*>(&ConnectionInfo()), host,
                                            port);
    return true;
}

void TSsh2Connection::ProcessGlobalRequest(TSSH2DataReader& r) {
    const std::string name = SshConnection::WireText(r.ReadString());
    const bool wantReply = r.ReadBool();
    // Failure is the starting value, so unknown request names and denied requests are answered
    // with it. Success is set only after the handler has returned.
    uint8_t code = SshConnection::MsgRequestFailure;
    try {
        if (name == "tcpip-forward") {
            const std::string address = SshConnection::WireText(r.ReadString());
            const int32_t port = r.ReadInt32();
            if (CheckForwarding(address, port)) {
                FParameters->OnEstablishRemotePortForwarding(address, port);
                code = SshConnection::MsgRequestSuccess;
            }
        } else if (name == "cancel-tcpip-forward") {
            const std::string address = SshConnection::WireText(r.ReadString());
            const int32_t port = r.ReadInt32();
            if (CheckCancelForwarding(address, port)) {
                FParameters->OnCancelRemotePortForwarding(address, port);
                code = SshConnection::MsgRequestSuccess;
            }
        }
    } catch (...) {
        // The server matches replies by order too, so it gets its answer before the exception goes
        // on.
        SendGlobalRequestReply(wantReply, SshConnection::MsgRequestFailure);
        throw;
    }
    // Outside the try block, so an error while sending this reply cannot cause a second one.
    SendGlobalRequestReply(wantReply, code);
}

} // namespace tessaly
