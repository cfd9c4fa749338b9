/*
 * Keeps the table that leads from a local number to a channel, reads the server's identification
 * line and hands received bytes to waiting readers. Register puts a channel on the table,
 * FindChannel and ReleaseChannel bracket a delivery to it, and Detach or CloseChannels takes it
 * off. Where two locks nest, the channel's own is taken first and the connection's inside it. A
 * session being cleaned up first bars new channels, then passes its failure to those still listed
 * as it closes them.
 */
#include "ssh/HxClient.h"

#include <algorithm>

#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

namespace {

[[noreturn]] void RaisePreambleTooLong() {
    throw EHxError::CreateFmt("Format of server version is invalid (no identification line within the "
                              "first %d lines or %d bytes)",
                              seInvalidServerVersion, SshVersion::MaxPreambleLines,
                              SshVersion::MaxPreambleBytes);
}

// A decimal number, else the runtime's conversion error naming the text.
int32_t VersionNumber(const std::string& text) {
    int32_t value = 0;
    // Signs, blanks and an empty text fail here, before TryStrToInt sees them; digits that
    // TryStrToInt refuses raise the same error.
    bool digits = !text.empty();
    for (char c : text)
        digits = digits && c >= '0' && c <= '9';
    if (!digits || !TryStrToInt(text, value))
        throw EConvertError(FormatArgs, "'%s' is not a valid integer value", text);
    return value;
}

} // namespace

// ---- TSshConnection

TSshConnection::TSshConnection(const TSshConnectionParameters& parameters)
    : FChannelGuard(THxSemaphore::Create()), FParameters(std::make_unique<TSshConnectionParameters>()) {
    FParameters->Assign(&parameters);
}

// Virtual calls no longer reach a derived override from here, so a derived class must run its own
// clean-up in its own destructor. FCleanedUp makes a repeated run harmless.
TSshConnection::~TSshConnection() {
    TSshConnection::Cleanup();
}

void TSshConnection::Cleanup() {
    if (FCleanedUp)
        return;
    FCleanedUp = true;
    // Comes before the closing: AddChannel refuses from now on, so the table only shrinks and the
    // loop in CloseChannels comes to an end.
    SetNotConnected(true);
    CloseChannels();
}

bool TSshConnection::NotConnected() {
    TLockGuard guard(FLock);
    return FNotConnected;
}

void TSshConnection::SetNotConnected(bool value) {
    TLockGuard guard(FLock);
    FNotConnected = value;
}

std::string TSshConnection::Failure() {
    TLockGuard guard(FLock);
    return FFailure;
}

THxErrorCode TSshConnection::FailureCode() {
    TLockGuard guard(FLock);
    return FFailureCode;
}

bool TSshConnection::GetClosed() {
    return !FSocket || NotConnected() || FSocket->GetClosed();
}

int32_t TSshConnection::AddChannel(TSshChannel* channel) {
    TLockGuard guard(FLock);
    if (FNotConnected)
        return 0;
    FChannels.push_back(channel);
    // Under the table's lock, which the receive thread's lookup takes too.
    channel->LocalId = ++FLastChannelId;
    return channel->LocalId;
}

TSshChannel* TSshConnection::FindChannel(int32_t id) {
    TLockGuard guard(FLock);
    if (FNotConnected)
        return nullptr;
    for (TSshChannel* channel : FChannels)
        if (channel->LocalId == id) {
            // Marked while the table is still locked. RemoveChannel needs the same lock, so a
            // Detach either came before this lookup or finds the guard busy and waits. Each
            // channel returned needs one ReleaseChannel; a null result leaves the guard untouched.
            FChannelGuard->Enter();
            return channel;
        }
    return nullptr;
}

void TSshConnection::ReleaseChannel() {
    FChannelGuard->Leave();
}

void TSshConnection::RemoveChannel(TSshChannel* channel, IHxSemaphorePtr& guard) {
    TLockGuard lock(FLock);
    const auto it = std::find(FChannels.begin(), FChannels.end(), channel);
    if (it != FChannels.end())
        FChannels.erase(it);
    // Handed out even when CloseChannels has already taken the channel off the table, since a
    // delivery to it may still be running.
    guard = FChannelGuard;
}

int32_t TSshConnection::ChannelCount() {
    TLockGuard guard(FLock);
    return static_cast<int32_t>(FChannels.size());
}

void TSshConnection::CloseChannels() {
    for (;;) {
        TSshChannel* channel = nullptr;
        std::string failure;
        THxErrorCode failureCode = seSuccess;
        IHxSemaphorePtr closing;
        {
            TLockGuard guard(FLock);
            if (FChannels.empty())
                break;
            channel = FChannels.front();
            failure = FFailure;
            failureCode = FFailureCode;
            // Off the table and busy under the lock its owner's Detach takes too: either
            // the owner removed it first and it is not seen here, or it waits for us.
            FChannels.erase(FChannels.begin());
            closing = channel->FClosing;
            closing->Enter();
        }
        // Set before the close wakes the channel's readers, so that they find it.
        if (!failure.empty())
            channel->SetFailure(failureCode, failure);
        try {
            channel->Close();
        } catch (const Exception&) {
            // One channel's failure to close does not keep the others open.
        }
        // Tried even after a failed Close, because the channel must drop its pointer to this
        // connection.
        try {
            channel->Detach();
        } catch (const Exception&) {
        }
        // The channel may be gone from here on.
        closing->Leave();
    }
}

void TSshConnection::AdjustChannelWindows() {
    std::vector<TSshChannel*> channels;
    {
        TLockGuard guard(FLock);
        if (FNotConnected)
            return;
        channels = FChannels;
    }
    // Outside the table lock: a channel's own lock is never taken under it. The guard
    // keeps a channel detached meanwhile from going away under us.
    FChannelGuard->Enter();
    try {
        for (TSshChannel* channel : channels) {
            // The copy was made before the guard was busy, so an entry may have left since. Its
            // pointer is only compared until the table confirms it; from then on the owner's
            // Detach has to wait.
            bool registered;
            {
                TLockGuard guard(FLock);
                registered = std::find(FChannels.begin(), FChannels.end(), channel) != FChannels.end();
            }
            if (registered) {
                channel->KeysRenewed();
                channel->AdjustWindow();
            }
        }
    } catch (...) {
        FChannelGuard->Leave();
        throw;
    }
    FChannelGuard->Leave();
}

void TSshConnection::SendVersion(const std::string& version) {
    const std::string line = version + "\r\n";
    FSocket->Write(reinterpret_cast<const uint8_t*>(line.data()), 0, static_cast<int32_t>(line.size()));
}

// Walks the buffer by offsets, line by line. With "hi" and "SSH-2.0-x", each ended by CR LF, from
// offset 4, the first line feed is at 7, so 4 bytes are consumed and start becomes 8; the next is
// at 18, and start ends at 19, behind the identification line.
void TSshConnection::ReceiveVersion(std::string& line) {
    line.clear();
    TDataPacket* b = &ReadData(0);
    // Bytes from `start` on belong to the line being read; nothing before the
    // identification line is kept, and nothing moves until it is found.
    int32_t start = b->ReadPos();
    int32_t scan = start;
    int32_t lines = 0;
    int32_t consumed = 0;
    for (;;) {
        // Fetched again on each pass, because a read may grow the buffer and move its bytes.
        const uint8_t* data = b->Data().data();
        int32_t lf = -1;
        for (int32_t i = scan; i < b->WritePos(); ++i)
            if (data[i] == '\n') {
                lf = i;
                break;
            }
        if (lf < 0) {
            // An unfinished line counts too: with start at 4 and nothing consumed, a WritePos of
            // 65541 means 65537 pending bytes and raises.
            if (consumed + b->WritePos() - start > SshVersion::MaxPreambleBytes)
                RaisePreambleTooLong();
            scan = b->WritePos();
            b->SetReadPos(b->WritePos());
            b = &ReadData(0);
            continue;
        }
        std::string candidate(reinterpret_cast<const char*>(data) + start,
                              static_cast<size_t>(lf + 1 - start));
        consumed += lf + 1 - start;
        start = lf + 1;
        scan = start;
        ++lines;
        if (CheckServerVersion(candidate)) {
            // May step back from WritePos, where a wait above left it, so that bytes received
            // behind the line stay unread for the packet layer.
            b->SetReadPos(start);
            b->Compact();
            line = candidate;
            return;
        }
        if (lines >= SshVersion::MaxPreambleLines || consumed > SshVersion::MaxPreambleBytes)
            RaisePreambleTooLong();
    }
}

// Tells banner lines from the identification line and cuts the line end off the latter in place.
// "SSH-2.0-x" has its second dash at 7, which gives "2.0", major 2 and minor 0. "SSH-1.99-x" gives
// 1 and 99 and passes as well; "SSH-1.5-x" raises.
bool TSshConnection::CheckServerVersion(std::string& line) {
    // The size includes the line end, so "SSH-2.0" plus a line feed, eight bytes, is passed over
    // like a banner line.
    if (line.size() <= 8)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
        if (c != "ssh-"[i])
            return false;
    }
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t dash = line.find('-', 4);
    if (dash == std::string::npos)
        throw EHxError::CreateFmt(ErrorMessages[seInvalidServerVersion], seInvalidServerVersion, line);
    const std::string version = line.substr(4, dash - 4);
    const size_t dot = version.find('.');
    if (dot == std::string::npos)
        throw EHxError::CreateFmt(ErrorMessages[seInvalidServerVersion], seInvalidServerVersion, line);
    const int32_t major = VersionNumber(version.substr(0, dot));
    const int32_t minor = VersionNumber(version.substr(dot + 1));
    if (major != 2 && !(major == 1 && minor == 99))
        throw EHxError::CreateFmt(ErrorMessages[seNotCompatibleServerVersion], seNotCompatibleServerVersion,
                                  2);
    return true;
}

// ---- TSshChannel

TSshChannel::TSshChannel(TSshConnection* connection, THxChannelType channelType)
    : ChannelType(channelType), FConnection(connection),
      FReceiveBuffer(std::make_unique<TReceiveBuffer>(65536)), FClosing(THxSemaphore::Create()) {
    if (connection == nullptr)
        throw EHxError(seInvalidInputArgs);
}

void TSshChannel::Register() {
    FConnection->AddChannel(this);
}

// Does not detach: NotifyClosed is pure virtual here, so a registered channel has to be detached
// while its derived part still exists.
TSshChannel::~TSshChannel() = default;

void TSshChannel::Detach() {
    IHxSemaphorePtr guard;
    const IHxSemaphorePtr closing = FClosing;
    {
        TLockGuard lock(FLock);
        if (FConnection == nullptr)
            return;
        try {
            NotifyClosed();
        } catch (...) {
            FConnection->RemoveChannel(this, guard);
            FConnection = nullptr;
            throw;
        }
        FConnection->RemoveChannel(this, guard);
        FConnection = nullptr;
    }
    // Waited for outside the channel's lock, since the delivery still running may need that lock
    // to finish.
    if (guard)
        guard->WaitFor();
    // Returns at once for the closer itself.
    closing->WaitFor();
}

void TSshChannel::SetEOF() {
    Eof = true;
    FReceiveBuffer->Close();
}

void TSshChannel::SetOpened() {
    OpenError.clear();
    Opened = true;
    FOpenEvent.SetEvent();
}

void TSshChannel::SetOpenFailed(const std::string& message) {
    OpenError = message;
    Opened = false;
    FOpenEvent.SetEvent();
}

bool TSshChannel::GetClosed() {
    TLockGuard lock(FLock);
    return FClosed || FConnection == nullptr || FConnection->GetClosed();
}

bool TSshChannel::WaitForOpen(int32_t timeoutMs) {
    // True says only that an answer came, also after SetOpenFailed; Opened holds the outcome. A
    // timeoutMs of -1 becomes 4294967295 in the cast.
    return FOpenEvent.WaitFor(static_cast<uint32_t>(timeoutMs)) == wrSignaled;
}

int32_t TSshChannel::GetDataLength() {
    return FReceiveBuffer->DataLength();
}

int32_t TSshChannel::ReadData(TBytes& buffer, int32_t offset, int32_t count) {
    return FReceiveBuffer->Read(buffer.data(), offset, count);
}

int32_t TSshChannel::ReadToStream(TStream& stream) {
    return FReceiveBuffer->ReadToStream(stream);
}

bool TSshChannel::WaitForData(int32_t count, int32_t timeoutMs) {
    // Window held back while much waits unread would keep a reader that wants more than
    // that waiting for ever: it is given back, and not held again below what it wants.
    FWantedBytes.store(count);
    if (count > FReceiveBuffer->DataLength() && FReceiveBuffer->EndWriterPause(false))
        AdjustWindow();
    const bool got = FReceiveBuffer->WaitForData(count, static_cast<uint32_t>(timeoutMs));
    FWantedBytes.store(0);
    return got;
}

std::string TSshChannel::Failure() {
    TLockGuard lock(FLock);
    return FFailure;
}

void TSshChannel::SetFailure(THxErrorCode code, const std::string& text) {
    TLockGuard lock(FLock);
    // The first failure stays. An empty text counts as none: it neither blocks a later one nor
    // gets raised.
    if (FFailure.empty()) {
        FFailure = text;
        FFailureCode = code;
    }
}

void TSshChannel::RaiseFailure() {
    TLockGuard lock(FLock);
    // The text goes in as an argument, so a percent sign in it is not taken for a format.
    if (!FFailure.empty())
        throw EHxError::CreateFmt("%s", FFailureCode, FFailure);
}

} // namespace tessaly
