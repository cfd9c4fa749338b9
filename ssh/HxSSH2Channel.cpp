#include "ssh/HxSSH2Channel.h"

#include <algorithm>

#include "runtime/RtlFormat.h"
#include "ssh/HxSSH2Connection.h"
#include "transport/QvVio.h"

namespace tessaly {

namespace {

std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return text;
}

std::string OpenFailureText(int32_t reason, const std::string& description) {
    if (!description.empty())
        return description;
    switch (reason) {
    case 1:
        return "Opening channel is administratively prohibited";
    case 2:
        return "Opening channel failed - connection failed";
    case 3:
        return "Opening channel failed - unknown channel type";
    default:
        return Format("Opening channel failed with error code %d", reason);
    }
}

bool IsSocketClosed(const EHxError& e) {
    return e.ErrorCode() == seSocketClosed;
}

} // namespace

TSsh2Channel::TSsh2Channel(TSsh2Connection* connection, THxChannelType channelType, int32_t remoteId,
                           uint32_t remoteWindow, uint32_t remoteMaxPacket)
    : TSshChannel(connection, channelType), FSsh2Connection(connection), FSendGate(connection->SendGate()),
      FLocalWindowIncrement(connection->Parameters().WindowSize),
      FLocalWindow(connection->Parameters().WindowSize), FRemoteWindow(remoteWindow),
      FRemoteMaxPacket(remoteMaxPacket), FLocalMaxPacket(connection->Parameters().MaxPacketSize) {
    RemoteId = remoteId;
    // A reader that has taken the held-back bytes down to half the cap lets the
    // server go on (on the reader's thread). A send that fails there is the session's
    // failure, which reaches the reader its own way.
    FReceiveBuffer->SetOnWriterResume([this] {
        try {
            AdjustWindow();
        } catch (const Exception&) {
        }
    });
}

int32_t TSsh2Channel::UnreadCap() const {
    const int64_t cap = std::max<int64_t>(SshChannel::UnreadWindows * FLocalWindowIncrement,
                                          static_cast<int64_t>(FWantedBytes.load()) + 1);
    return static_cast<int32_t>(std::min<int64_t>(cap, INT32_MAX));
}

TSsh2Channel::~TSsh2Channel() {
    try {
        Detach();
    } catch (const Exception&) {
        // Detaching fires OnClose; its failure must not escape a destructor.
    }
}

TSsh2Connection* TSsh2Channel::Connection2() {
    return FConnection != nullptr ? FSsh2Connection : nullptr;
}

void TSsh2Channel::SetRemote(int32_t remoteId, uint32_t remoteWindow, uint32_t remoteMaxPacket) {
    RemoteId = remoteId;
    {
        TLockGuard guard(FWindowLock);
        FRemoteWindow = remoteWindow;
    }
    FRemoteMaxPacket = remoteMaxPacket;
}

void TSsh2Channel::SendNow(TSSHDataStream& stream, bool detachedToo, bool mayOwe) {
    TSsh2Connection* connection = nullptr;
    {
        // Through the gate, under the lock the connection's close detaches under: the
        // connection does not go before this send returns, and a channel that outlived
        // it finds the gate shut.
        TLockGuard guard(FLock);
        connection = Connection2();
        if (connection == nullptr && detachedToo)
            connection = FSsh2Connection;
        if (connection != nullptr && !FSendGate->Enter())
            connection = nullptr;
    }
    try {
        if (connection == nullptr)
            throw EHxError(seConnectionNotDefined);
        if (mayOwe)
            connection->SendOrOwePayload(stream.Data(), 0, stream.Count());
        else
            connection->SendPayload(stream.Data(), 0, stream.Count());
    } catch (const SocketException& e) {
        if (connection != nullptr) {
            // A write the transport refused for good (an HTTP tunnel's script that
            // refused it) ends the session with its words, as a read's failure does: the
            // writer's short write alone read as a server that closed the connection. The
            // channel keeps them even when the close reached it first without a word.
            if (connection->FailOnRefusedWrite(e))
                SetFailure(connection->FailureCode(), connection->Failure());
            FSendGate->Leave();
        }
        stream.Clear();
        throw;
    } catch (...) {
        if (connection != nullptr)
            FSendGate->Leave();
        stream.Clear();
        throw;
    }
    FSendGate->Leave();
    stream.Clear();
}

void TSsh2Channel::SendChannelPacket(TSSHDataStream& stream) {
    {
        TLockGuard guard(FLock);
        // Nothing follows this side's CLOSE: the server may have freed the channel.
        if (FClosed) {
            stream.Clear();
            return;
        }
    }
    SendNow(stream);
}

void TSsh2Channel::SendPendingLocked(bool& closeNow) {
    bool adjust = false;
    {
        TLockGuard guard(FLock);
        closeNow = FClosePending;
        FClosePending = false;
        adjust = FAdjustPending && !FClosed;
        FAdjustPending = false;
        // A detached channel gives no window back; the CLOSE it owes still goes out
        // (a server's CLOSE detaches the channel at once, while the writer that is to
        // answer it may still be sending).
        if (Connection2() == nullptr)
            adjust = false;
    }
    if (adjust) {
        {
            TLockGuard guard(FLock);
            TSsh2Connection* connection = Connection2();
            // During a key re-exchange the connection gives window back when it ends.
            if (connection == nullptr || connection->IsKeyExchanging())
                adjust = false;
        }
        // The window under WindowLock alone: ReceiveLock may be held by the receive
        // thread while a data event of the owner's runs, which may write.
        while (adjust) {
            {
                TLockGuard window(FWindowLock);
                if (FLocalWindow > SshChannel::WindowLowMark)
                    break;
            }
            FAdjustStream.WriteByte(SshChannel::MsgWindowAdjust);
            FAdjustStream.WriteInt32(RemoteId);
            FAdjustStream.WriteInt32(FLocalWindowIncrement);
            // Counted before it leaves: the server's data sent on it may reach the
            // receive thread before this send returns, and data past the window is
            // refused. A send that fails ends the session anyway.
            {
                TLockGuard window(FWindowLock);
                FLocalWindow += FLocalWindowIncrement;
            }
            // Never waits for another thread's send: the reader that took held-back
            // bytes (on its own thread) may be the one the server waits for.
            SendNow(FAdjustStream, false, true);
        }
    }
    if (closeNow) {
        TSSHDataStream s(16);
        s.WriteByte(SshChannel::MsgClose);
        s.WriteInt32(RemoteId);
        SendNow(s, true);
    }
}

void TSsh2Channel::RunPending(bool wait) {
    for (;;) {
        if (wait)
            FSendLock.Enter();
        else if (!FSendLock.TryEnter())
            return; // the holder runs what is owed before it leaves
        bool closeNow = false;
        try {
            SendPendingLocked(closeNow);
        } catch (...) {
            FSendLock.Leave();
            throw;
        }
        FSendLock.Leave();
        // Owed while this thread held the lock, by a thread whose try failed: run here.
        {
            TLockGuard guard(FLock);
            if (!FClosePending && !FAdjustPending)
                return;
        }
        wait = false;
    }
}

int32_t TSsh2Channel::WriteData(const TBytes& buffer, int32_t offset, int32_t count) {
    if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(buffer.size()))
        throw EHxError(seInvalidInputArgs);
    if (GetClosed())
        return 0;
    int32_t sent = 0;
    while (sent < count) {
        uint32_t window = 0;
        for (;;) {
            {
                TLockGuard guard(FWindowLock);
                window = FRemoteWindow;
            }
            if (window > 0)
                break;
            if (GetClosed())
                return sent;
            if (!WaitWithinWriteBounds(FWindowEvent))
                return sent;
            FWindowEvent.ResetEvent();
        }
        if (!WaitForHeldMessages())
            return sent;
        // The check and the send are one step under SendLock, which a CLOSE needs too:
        // no data may follow this side's CLOSE, since the server frees the channel once
        // both CLOSEs have passed and ends the whole session on data for a freed channel.
        bool done = false;
        FSendLock.Enter();
        try {
            uint32_t n = 0;
            if (GetClosed()) {
                done = true;
            } else {
                TLockGuard guard(FWindowLock);
                n = std::min({FRemoteWindow, FRemoteMaxPacket, static_cast<uint32_t>(count - sent)});
            }
            if (n > 0) {
                FDataStream.WriteByte(SshChannel::MsgData);
                FDataStream.WriteInt32(RemoteId);
                FDataStream.WriteAsStringPart(buffer, offset + sent, static_cast<int32_t>(n));
                try {
                    SendNow(FDataStream);
                    sent += static_cast<int32_t>(n);
                    TLockGuard guard(FWindowLock);
                    FRemoteWindow -= n;
                } catch (const SocketException&) {
                    done = true;
                } catch (const EHxError& e) {
                    // The transport went away: what went out before is all that did.
                    if (!IsSocketClosed(e))
                        throw;
                    done = true;
                }
            }
            try {
                bool closeNow = false;
                SendPendingLocked(closeNow);
            } catch (const Exception&) {
                // What a closer left to this writer: the closer's concern, not the data's.
            }
        } catch (...) {
            FSendLock.Leave();
            throw;
        }
        FSendLock.Leave();
        try {
            RunPending(false);
        } catch (const Exception&) {
        }
        if (done)
            return sent;
    }
    return sent;
}

bool TSsh2Channel::WaitForHeldMessages() {
    for (;;) {
        // Reset before the look: an exchange that ends after it still wakes the wait.
        FHeldEvent.ResetEvent();
        {
            TLockGuard guard(FLock);
            TSsh2Connection* connection = Connection2();
            // The receive thread (a handler of its own that writes) ends the exchange
            // itself: it never waits for it.
            if (FClosed || connection == nullptr || connection->ReceivingHere() ||
                connection->HeldBytes() < SshChannel::HeldLimit)
                return true;
        }
        if (!WaitWithinWriteBounds(FHeldEvent))
            return false;
    }
}

bool TSsh2Channel::WaitWithinWriteBounds(TEvent& event) {
    // The writer's own limit, when nearer, ends the wait as a socket's does: a short
    // write, told to the writer, not a session that stopped answering.
    uint32_t waitMs = static_cast<uint32_t>(Timeout > 0 ? Timeout : 0);
    const int64_t left = WriteDeadlineLeftMs();
    const bool limited = left >= 0 && uint64_t(left) <= waitMs;
    if (limited)
        waitMs = static_cast<uint32_t>(left);
    if (event.WaitFor(waitMs) == wrSignaled)
        return true;
    if (limited)
        return false;
    throw EHxError(seTimeoutSession);
}

void TSsh2Channel::KeysRenewed() {
    FHeldEvent.SetEvent();
}

void TSsh2Channel::Close() {
    bool first = false;
    {
        TLockGuard lock(FLock);
        if (!FClosed) {
            first = true;
            FClosed = true;
            FClosePending = FConnection != nullptr && !FConnection->GetClosed() && Opened;
        }
    }
    if (first) {
        SetEOF();
        FWindowEvent.SetEvent();
        FHeldEvent.SetEvent();
        // An opener still waiting for the server's answer learns of the close now (a
        // failed session closes every channel), not at its time-out.
        FOpenEvent.SetEvent();
    }
    // Sent now when no writer is mid-send, else by that writer right after its data.
    RunPending(false);
}

void TSsh2Channel::SendEof() {
    // Not after CLOSE, for the reason WriteData gives.
    FSendLock.Enter();
    try {
        if (!GetClosed()) {
            TSSHDataStream s(16);
            s.WriteByte(SshChannel::MsgEof);
            s.WriteInt32(RemoteId);
            SendNow(s);
        }
    } catch (...) {
        FSendLock.Leave();
        throw;
    }
    try {
        bool closeNow = false;
        SendPendingLocked(closeNow);
    } catch (const Exception&) {
        // A closer's CLOSE left to this thread: the closer's concern.
    }
    FSendLock.Leave();
    try {
        RunPending(false);
    } catch (const Exception&) {
    }
}

void TSsh2Channel::NotifyClosed() {
    std::function<void(TSsh2Channel*)> handler = std::move(OnClose);
    OnClose = nullptr;
    if (handler)
        handler(this);
}

void TSsh2Channel::AdjustWindow() {
    // Held back while the reader has much to take (the end of a key exchange gives every
    // channel its window back, this one only once it is read).
    if (FReceiveBuffer->WriterPaused())
        return;
    {
        TLockGuard guard(FLock);
        if (FClosed)
            return;
        FAdjustPending = true;
    }
    RunPending(false);
}

int32_t TSsh2Channel::GetLocalWindow() {
    TLockGuard guard(FWindowLock);
    return static_cast<int32_t>(FLocalWindow);
}

uint32_t TSsh2Channel::GetRemoteWindow() {
    TLockGuard guard(FWindowLock);
    return FRemoteWindow;
}

void TSsh2Channel::SetOnDataReceived(std::function<void(TObject* Sender)> handler) {
    FReceiveBuffer->SetOnDataReceived(std::move(handler));
}

void TSsh2Channel::SetOnClose(std::function<void(TSsh2Channel* Sender)> handler) {
    TLockGuard guard(FLock);
    OnClose = std::move(handler);
}

void TSsh2Channel::SetEvents(TSsh2ChannelEvents events) {
    if (events.OnDataReceived)
        SetOnDataReceived(std::move(events.OnDataReceived));
    if (events.OnClose)
        SetOnClose(std::move(events.OnClose));
}

void TSsh2Channel::ProcessOpenReply(uint8_t code, TSSH2DataReader& reader) {
    if (code == SshChannel::MsgOpenConfirmation) {
        const int32_t remoteId = reader.ReadInt32();
        const uint32_t window = reader.ReadUInt32();
        const uint32_t maxPacket = reader.ReadUInt32();
        SetRemote(remoteId, window, maxPacket);
        if (maxPacket == 0) {
            // No data could ever be sent: the channel is refused, and the server's end
            // of it closed.
            SetOpenFailed("Opening channel failed - the server's maximum packet size is 0");
            TSSHDataStream s(16);
            s.WriteByte(SshChannel::MsgClose);
            s.WriteInt32(remoteId);
            try {
                SendChannelPacket(s);
            } catch (...) {
                Close();
                throw;
            }
            Close();
            return;
        }
        SetOpened();
        FWindowEvent.SetEvent();
        return;
    }
    if (code == SshChannel::MsgOpenFailure) {
        const int32_t reason = reader.ReadInt32();
        const std::string description =
            SshConnection::PrintableText(SshConnection::WireText(reader.ReadString()));
        SetOpenFailed(OpenFailureText(reason, description));
    } else {
        SetOpenFailed(Format("Opening channel failed; packet type = %d", static_cast<int32_t>(code)));
    }
    Close();
}

void TSsh2Channel::ProcessMessage(uint8_t code, TSSH2DataReader& reader) {
    if (!Opened) {
        bool closed = false;
        {
            TLockGuard guard(FLock);
            closed = FClosed;
        }
        if (OpenError.empty() && !closed)
            ProcessOpenReply(code, reader);
        return;
    }
    switch (code) {
    case SshChannel::MsgWindowAdjust: {
        const uint32_t add = reader.ReadUInt32();
        {
            // A window may not grow past 2^32 - 1: wrapped, it read as nearly nothing
            // and every write waited out its time-out against a server that had
            // granted all it could.
            TLockGuard guard(FWindowLock);
            if (add > UINT32_MAX - FRemoteWindow)
                throw ESshChannelViolation::CreateFmt(
                    "Protocol error: the server's window adjustment of %u bytes on channel %d takes the "
                    "window of %u bytes past 2^32 - 1",
                    seInvalidMessageLength, add, LocalId, FRemoteWindow);
            FRemoteWindow += add;
        }
        FWindowEvent.SetEvent();
        break;
    }
    case SshChannel::MsgData:
        ProcessData(reader, false);
        break;
    case SshChannel::MsgExtendedData:
        ProcessData(reader, true);
        break;
    case SshChannel::MsgEof:
        if (ChannelType == ctSession)
            ReportExitStatus();
        Close();
        break;
    case SshChannel::MsgClose:
        Close();
        Detach();
        break;
    case SshChannel::MsgRequest:
        ProcessChannelRequest(reader);
        break;
    case SshChannel::MsgFailure:
        if (ChannelType == ctSession)
            Close();
        break;
    default:
        // 91 and 92 on an open channel and success replies.
        break;
    }
}

void TSsh2Channel::ProcessData(TSSH2DataReader& reader, bool extended) {
    TLockGuard guard(FReceiveLock);
    int32_t n = 0;
    try {
        if (extended)
            reader.ReadUInt32(); // the data type: stderr or another, dropped alike
        // Only the bytes inside the message are ever taken; a length past them, or
        // negative, is a malformed message.
        const int32_t rest = reader.GetRest();
        if (static_cast<int32_t>(FReceiveScratch.size()) < rest)
            FReceiveScratch.resize(static_cast<size_t>(rest));
        n = reader.ReadStringToBuffer(FReceiveScratch, 0, rest);
    } catch (const EHxError& e) {
        throw ESshChannelViolation::CreateFmt("%s", e.ErrorCode(), e.Message());
    }
    if (n > FLocalMaxPacket)
        throw ESshChannelViolation::CreateFmt("%s (%d bytes of data, %d announced)", seInvalidMessageLength,
                                              ErrorMessages[seInvalidMessageLength], n, FLocalMaxPacket);
    bool low = false;
    {
        // A server that sends past the window it was given is refused, not buffered:
        // taking its data whole let it fill memory without bound however little the
        // reader took.
        TLockGuard window(FWindowLock);
        if (n > FLocalWindow)
            throw ESshChannelViolation::CreateFmt(
                "Protocol error: the server sent %d bytes of data on channel %d past the window it was given "
                "(%d left)",
                seInvalidMessageLength, n, LocalId, static_cast<int32_t>(std::max<int64_t>(FLocalWindow, 0)));
        FLocalWindow -= n;
        low = FLocalWindow <= SshChannel::WindowLowMark;
    }
    // Extended data is dropped here, so it is read at once; data is given back only
    // while the reader keeps up (see UnreadWindows).
    if (!extended)
        FReceiveBuffer->Write(FReceiveScratch.data(), 0, n);
    if (low && (extended || !FReceiveBuffer->PauseWriter(UnreadCap())))
        AdjustWindow();
}

// ---- requests

void TSsh2Channel::SendRequest(const std::string& type, bool wantReply,
                               const std::function<void(TSSHDataStream&)>& fields) {
    TSSHDataStream s;
    s.WriteByte(SshChannel::MsgRequest);
    s.WriteInt32(RemoteId);
    s.WriteString(type);
    s.WriteBool(wantReply);
    if (fields)
        fields(s);
    SendChannelPacket(s);
}

void TSsh2Channel::SendEnv(const std::string& name, const std::string& value) {
    SendRequest("env", false, [&](TSSHDataStream& s) {
        s.WriteString(name);
        s.WriteString(value);
    });
}

void TSsh2Channel::SendPtyRequest(const THxTerminalInfo& info) {
    SendRequest("pty-req", false, [&](TSSHDataStream& s) {
        s.WriteString(info.TerminalType);
        s.WriteInt32(info.Cols);
        s.WriteInt32(info.Rows);
        s.WriteInt32(info.Width);
        s.WriteInt32(info.Height);
        s.WriteString("");
    });
}

void TSsh2Channel::SendWindowChange(const THxTerminalInfo& info) {
    SendRequest("window-change", false, [&](TSSHDataStream& s) {
        s.WriteInt32(info.Cols);
        s.WriteInt32(info.Rows);
        s.WriteInt32(info.Width);
        s.WriteInt32(info.Height);
    });
}

void TSsh2Channel::SendShell() {
    SendRequest("shell", false, nullptr);
}

void TSsh2Channel::SendExec(const std::string& command) {
    SendRequest("exec", false, [&](TSSHDataStream& s) { s.WriteString(command); });
}

void TSsh2Channel::SendSubsystem(const std::string& name) {
    SendRequest("subsystem", true, [&](TSSHDataStream& s) { s.WriteString(name); });
}

void TSsh2Channel::SendBreak(uint32_t milliseconds) {
    SendRequest("break", true, [&](TSSHDataStream& s) { s.WriteInt32(milliseconds); });
}

void TSsh2Channel::SendExitStatus(int32_t status) {
    if (ExitStatus == 0)
        ExitStatus = status;
    SendRequest("exit-status", false, [&](TSSHDataStream& s) { s.WriteInt32(status); });
}

void TSsh2Channel::SendKeepAlive() {
    SendRequest(SshConnection::KeepAliveRequest, true, nullptr);
}

void TSsh2Channel::ReportExitStatus() {
    int32_t status = 0;
    if (OnGetExitStatus)
        OnGetExitStatus(status);
    SendExitStatus(status);
}

void TSsh2Channel::CheckRequestAllowed(const std::string& requestType, bool& closeAfter) {
    TLockGuard guard(FLock);
    TSsh2Connection* connection = Connection2();
    if (connection == nullptr || !connection->Parameters().PeerRequestsEnabled)
        throw EHxError::CreateFmt(ErrorMessages[seUnsupportedRequestType], seUnsupportedRequestType,
                                  requestType);
    if (!connection->ConnectionInfo().ChannelPermissions.Has(cpAllowShell)) {
        closeAfter = true;
        throw EHxError(seChannelFailedAdministrativelyProhibited);
    }
}

void TSsh2Channel::ProcessChannelRequest(TSSH2DataReader& reader) {
    const std::string type = AsciiLower(SshConnection::WireText(reader.ReadString()));
    const bool wantReply = reader.ReadBool();
    uint8_t reply = SshChannel::MsgFailure;
    bool closeAfter = false;
    auto answer = [&] {
        if (wantReply) {
            TSSHDataStream s(16);
            s.WriteByte(reply);
            s.WriteInt32(RemoteId);
            SendChannelPacket(s);
        }
        if (closeAfter)
            Close();
    };
    try {
        const std::string keepAlive = SshConnection::KeepAliveRequest;
        std::string request;
        std::string command;
        bool serve = false;
        if (type == "env") {
            CheckRequestAllowed(type, closeAfter);
        } else if (type == "pty-req") {
            CheckRequestAllowed(type, closeAfter);
            TerminalInfo.TerminalType = SshConnection::WireText(reader.ReadString());
            TerminalInfo.Cols = reader.ReadInt32();
            TerminalInfo.Rows = reader.ReadInt32();
            TerminalInfo.Width = reader.ReadInt32();
            TerminalInfo.Height = reader.ReadInt32();
            reply = SshChannel::MsgSuccess;
        } else if (type == "exit-status") {
            ExitStatus = reader.ReadInt32();
        } else if (type.compare(0, 10, keepAlive, 0, 10) == 0) {
            reply = SshChannel::MsgSuccess;
        } else if (type == SshChannel::SimpleRequest) {
            reply = SshChannel::MsgSuccess;
        } else if (ChannelType == ctSession) {
            if (type == "shell") {
                CheckRequestAllowed(type, closeAfter);
                request = "shell";
                serve = true;
            } else if (type == "exec") {
                CheckRequestAllowed(type, closeAfter);
                command = SshConnection::WireText(reader.ReadString());
                request = "exec";
                serve = true;
            } else if (type == "subsystem") {
                const std::string name = SshConnection::WireText(reader.ReadString());
                if (name != "sftp")
                    throw EHxError::CreateFmt(ErrorMessages[seUnsupportedSessionType],
                                              seUnsupportedSessionType, type + " : " + name);
                TSsh2Connection* connection = Connection2();
                if (connection == nullptr ||
                    !connection->ConnectionInfo().ChannelPermissions.Has(cpAllowSFTP)) {
                    closeAfter = true;
                    throw EHxError(seChannelFailedAdministrativelyProhibited);
                }
                request = name;
                serve = true;
            } else {
                throw EHxError::CreateFmt(ErrorMessages[seUnsupportedSessionType], seUnsupportedSessionType,
                                          type);
            }
        }
        if (serve) {
            try {
                TLockGuard guard(FLock);
                TSsh2Connection* connection = Connection2();
                if (connection != nullptr) {
                    if (!connection->Parameters().OnOpenSession)
                        throw EHxError(seUnexpectedPacketType);
                    connection->Parameters().OnOpenSession(this, &TerminalInfo, request, command);
                }
                reply = SshChannel::MsgSuccess;
            } catch (const Exception&) {
                closeAfter = true;
            }
        }
    } catch (...) {
        answer();
        throw;
    }
    answer();
}

} // namespace tessaly
