#include "ssh/HxSSHFlows.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <exception>

#include "runtime/HxConsts.h"
#include "transport/QvVioSocket.h"

namespace tessaly {

namespace {
// The socket reader's wait slice: termination is noticed between two slices.
constexpr int32_t SocketWaitSliceMs = 200;
} // namespace

// ---- TRWHandler

void TRWHandler::CheckState() {
    assert(FChannel != nullptr);
}

void TRWHandler::Prepare() {
    FBuffer.assign(BufferSize, 0);
}

void TRWHandler::DoError(const Exception& e) {
    FChannel->DoError(e);
}

// ---- TSocketToChannelTransfer

void TSocketToChannelTransfer::CheckState() {
    TRWHandler::CheckState();
    assert(FSocket != nullptr);
}

bool TSocketToChannelTransfer::IsActive() {
    return !FEOF && !FInterrupted && FSocket->GetConnected();
}

bool TSocketToChannelTransfer::WaitForData() {
    if (FSocket->BufferedCount() > 0)
        return true;
    try {
        return FSocket->WaitForData(SocketWaitSliceMs);
    } catch (const SocketException&) {
        if (FInterrupted)
            return false;
        throw;
    }
}

int32_t TSocketToChannelTransfer::ReadData() {
    const int32_t n = FSocket->ReadNoWait(FBuffer.data(), 0, BufferSize);
    if (n < 1) {
        FEOF = true;
        const std::string text = FSocket->LastErrorMessage();
        if (!text.empty())
            throw SocketException(text, FSocket->LastError());
    }
    return n;
}

void TSocketToChannelTransfer::WriteData(int32_t count) {
    if (count <= 0)
        return;
    if (FChannel->Write(FBuffer, 0, count) < count)
        throw EHxError(seCannotSendData);
}

void TSocketToChannelTransfer::DoError(const Exception& e) {
    // A read that failed because Interrupt closed the socket under it is the end of the
    // flow, not an error.
    if (FInterrupted && dynamic_cast<const SocketException*>(&e) != nullptr)
        return;
    TRWHandler::DoError(e);
}

void TSocketToChannelTransfer::Interrupt() {
    if (FInterrupted.exchange(true))
        return;
    std::string peer;
    try {
        peer = FSocket->GetRemoteAddress() + ":" + std::to_string(FSocket->GetRemotePort());
    } catch (const Exception&) {
        // The address is only for the report.
    }
    try {
        FChannel->DoSocketDisconnect(FChannel, peer);
    } catch (const Exception& e) {
        TRWHandler::DoError(e);
    }
    // Shut down, not closed: the reader may be inside a receive on this socket, and a
    // closed descriptor could be reused under it. The socket is closed when the flow
    // is freed, after both threads have ended.
    try {
        FSocket->ShutdownSocket(SHUT_RDWR);
    } catch (const Exception&) {
        // Closed already.
    }
}

void TSocketToChannelTransfer::Finish() {
    FChannel->InternalDisconnect();
}

// ---- TChannelToSocketTransfer

TChannelToSocketTransfer::TChannelToSocketTransfer(std::unique_ptr<THxSSHChannel> channel,
                                                   std::unique_ptr<TQvVioTcp> socket)
    : TRWHandler(channel.get()), FSocket(std::move(socket)), FOwnedChannel(std::move(channel)) {}

TChannelToSocketTransfer::~TChannelToSocketTransfer() {
    // Closed without lingering: an accepted socket inherits the listener's linger time,
    // and a local end that reads nothing held each close (one flow after the other, so
    // a forward's Disconnect, or the accept of the next client) for that long. What is
    // still queued goes out after the close as before.
    if (FSocket) {
        const linger off{0, 0};
        SetSockOpt(FSocket->GetSocket(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    FSocket.reset();
    FOwnedChannel.reset();
}

void TChannelToSocketTransfer::CheckState() {
    TRWHandler::CheckState();
    assert(FSocket != nullptr);
}

bool TChannelToSocketTransfer::IsActive() {
    return FChannel->Connected() || FChannel->InCount() > 0;
}

int32_t TChannelToSocketTransfer::ReadData() {
    const int32_t n = FChannel->ReadAvailable(FBuffer);
    if (n < 1)
        THxSSHChannelUtils::CheckClosed(FChannel);
    return n;
}

void TChannelToSocketTransfer::WriteData(int32_t count) {
    if (count <= 0)
        return;
    if (FSocket->Write(FBuffer.data(), 0, count) < count)
        throw SocketException(FSocket->LastErrorMessage(), FSocket->LastError());
}

void TChannelToSocketTransfer::Interrupt() {
    // The stop ends this thread's own wait first: a write to a local client that reads
    // nothing blocks in the kernel until its socket is shut down (not closed: the write
    // may be under way, and a closed descriptor could be reused under it).
    try {
        FSocket->ShutdownSocket(SHUT_RDWR);
    } catch (const Exception&) {
        // Closed already.
    }
    FChannel->InternalDisconnect();
}

// ---- TReadChannelHandler

TReadChannelHandler::TReadChannelHandler(std::unique_ptr<THxSSHChannel> channel)
    : TRWHandler(channel.get()), FOwnedChannel(std::move(channel)) {}

TReadChannelHandler::~TReadChannelHandler() = default;

bool TReadChannelHandler::IsActive() {
    return FChannel->Connected() || FChannel->InCount() > 0;
}

int32_t TReadChannelHandler::ReadData() {
    return FChannel->ReadAvailable(FBuffer);
}

void TReadChannelHandler::Interrupt() {
    FChannel->InternalDisconnect();
}

// ---- TSubSystemHandler

TSubSystemHandler::TSubSystemHandler(std::unique_ptr<THxSSHChannel> channel,
                                     std::unique_ptr<THxSSHSubSystemProcessor> processor)
    : TRWHandler(channel.get()), FProcessor(std::move(processor)), FOwnedChannel(std::move(channel)) {}

TSubSystemHandler::~TSubSystemHandler() {
    FProcessor.reset();
    FOwnedChannel.reset();
}

void TSubSystemHandler::CheckState() {
    TRWHandler::CheckState();
    assert(FProcessor != nullptr);
}

void TSubSystemHandler::Prepare() {
    FProcessor->Start();
}

bool TSubSystemHandler::IsActive() {
    return FChannel->Connected() || FChannel->InCount() > 0;
}

bool TSubSystemHandler::WaitForData() {
    THxSSHChannelUtils::WaitForData(FChannel, 1, SshChannelComponent::MaxWaitMs);
    return FChannel->InCount() > 0;
}

void TSubSystemHandler::WriteData(int32_t count) {
    (void)count;
    FProcessor->ProcessData();
}

void TSubSystemHandler::Interrupt() {
    FChannel->InternalDisconnect();
}

void TSubSystemHandler::Finish() {
    FProcessor->Stop();
}

// ---- TRWThread

TRWThread::TRWThread(std::unique_ptr<TRWHandler> handler, std::unique_ptr<TRWThread> partner)
    : TThread(StackSize), FPartner(std::move(partner)), FHandler(std::move(handler)) {
    Start();
}

TRWThread::~TRWThread() {
    // The handler and the partner go only after this thread has ended.
    while (!WaitFor(60000)) {
    }
    FPartner.reset();
    FHandler.reset();
}

void TRWThread::Execute() {
    FHandler->CheckState();
    try {
        FHandler->Prepare();
        while (!Terminated() && FHandler->IsActive()) {
            if (FHandler->WaitForData() && !Terminated()) {
                const int32_t n = FHandler->ReadData();
                FHandler->WriteData(n);
            }
        }
        FHandler->AfterTransfer();
    } catch (const Exception& e) {
        try {
            if (!FHandler->Stopping())
                FHandler->DoError(e);
        } catch (const Exception&) {
            // An error event that fails itself ends nothing more than the flow.
        }
    }
    Terminate();
    std::exception_ptr failure;
    try {
        FHandler->Finish();
    } catch (...) {
        failure = std::current_exception();
    }
    if (FPartner) {
        FPartner->Terminate();
        try {
            FPartner->FHandler->Interrupt();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        while (!FPartner->WaitFor(60000)) {
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

bool TRWThread::RunsOn(uint64_t threadId) {
    return ThreadID() == threadId || (FPartner && FPartner->ThreadID() == threadId);
}

void TRWThread::Stop() {
    Terminate();
    FHandler->SetStopping();
    if (FPartner)
        FPartner->FHandler->SetStopping();
    FHandler->Interrupt();
}

// ---- TFlowSetUpThread

TFlowSetUpThread::TFlowSetUpThread(TListRWFlows* flows, std::unique_ptr<TQvVioTcp> socket, TFlowSetUp setUp,
                                   TFlowSetUpFailure onFailure)
    : TThread(TRWThread::StackSize), FFlows(flows), FSocket(std::move(socket)), FSetUp(std::move(setUp)),
      FOnFailure(std::move(onFailure)) {
    Start();
}

TFlowSetUpThread::~TFlowSetUpThread() {
    while (!WaitFor(60000)) {
    }
    FSocket.reset();
}

void TFlowSetUpThread::Execute() {
    try {
        std::unique_ptr<THxSSHChannel> channel = FSetUp(*FSocket, *this);
        std::unique_ptr<TQvVioTcp> socket;
        {
            TLockGuard guard(FSocketLock);
            if (!FStopping)
                socket = std::move(FSocket);
        }
        // Stopped while it opened the channel: the channel and the socket go with this
        // thread, and no flow starts after the stop.
        if (socket)
            FFlows->AddFlow(std::move(channel), std::move(socket), this);
    } catch (const Exception& e) {
        {
            TLockGuard guard(FSocketLock);
            FSocket.reset();
        }
        FSettled.store(true, std::memory_order_release);
        try {
            if (!FStopping && FOnFailure)
                FOnFailure(e);
        } catch (const Exception&) {
            // An error event that fails itself ends nothing more than the set-up.
        }
    }
    FSettled.store(true, std::memory_order_release);
    // A wait for a set-up's place looks again.
    FFlows->FSetUpSettled.SetEvent();
    FDone.store(true, std::memory_order_release);
}

bool TFlowSetUpThread::TakeFlowSlot(int32_t max) {
    TLockGuard guard(FFlows->FLock);
    if (FFlowSlot)
        return true;
    if (FFlows->FlowCountLocked() >= max)
        return false;
    FFlowSlot = true;
    return true;
}

void TFlowSetUpThread::Stop() {
    Terminate();
    TLockGuard guard(FSocketLock);
    FStopping = true;
    // Shut down, not closed: the set-up may be inside a receive on it.
    if (FSocket) {
        try {
            FSocket->ShutdownSocket(SHUT_RDWR);
        } catch (const Exception&) {
            // Closed already.
        }
    }
}

// ---- TListRWFlows

TListRWFlows::~TListRWFlows() = default;

void TListRWFlows::AddFlow(std::unique_ptr<THxSSHChannel> channel, std::unique_ptr<TQvVioTcp> socket,
                           TFlowSetUpThread* from) {
    THxSSHChannel* channelView = channel.get();
    TQvVioTcp* socketView = socket.get();
    auto socketToChannel = std::make_unique<TRWThread>(
        std::make_unique<TSocketToChannelTransfer>(channelView, socketView), nullptr);
    // From here the second handler owns the channel and the socket; if it cannot be
    // made, the first thread is stopped before they go.
    std::unique_ptr<TRWThread> channelToSocket;
    try {
        auto handler = std::make_unique<TChannelToSocketTransfer>(std::move(channel), std::move(socket));
        channelToSocket = std::make_unique<TRWThread>(std::move(handler), std::move(socketToChannel));
    } catch (...) {
        if (socketToChannel) {
            socketToChannel->Terminate();
            socketToChannel->Handler().Interrupt();
            socketToChannel.reset();
        }
        throw;
    }
    {
        TLockGuard guard(FLock);
        FFlows.push_back(std::move(channelToSocket));
        if (from != nullptr)
            from->FSettled.store(true, std::memory_order_release);
    }
    RemoveFinished();
}

void TListRWFlows::AddSetUp(std::unique_ptr<TQvVioTcp> socket, TFlowSetUp setUp,
                            TFlowSetUpFailure onFailure) {
    auto thread =
        std::make_unique<TFlowSetUpThread>(this, std::move(socket), std::move(setUp), std::move(onFailure));
    {
        TLockGuard guard(FLock);
        FSetUps.push_back(std::move(thread));
    }
    RemoveFinished();
}

bool TListRWFlows::AddCountedSetUp(int32_t max, std::unique_ptr<TQvVioTcp> socket, TFlowSetUp setUp,
                                   TFlowSetUpFailure onFailure) {
    {
        TLockGuard guard(FLock);
        if (FlowCountLocked() >= max)
            return false;
        // Its thread reads the place only under this lock, so it is taken before that
        // thread can ask.
        auto thread = std::make_unique<TFlowSetUpThread>(this, std::move(socket), std::move(setUp),
                                                         std::move(onFailure));
        thread->FFlowSlot = true;
        FSetUps.push_back(std::move(thread));
    }
    RemoveFinished();
    return true;
}

void TListRWFlows::AddReader(std::unique_ptr<THxSSHChannel> channel) {
    auto thread =
        std::make_unique<TRWThread>(std::make_unique<TReadChannelHandler>(std::move(channel)), nullptr);
    {
        TLockGuard guard(FLock);
        FReaders.push_back(std::move(thread));
    }
    RemoveFinished();
}

void TListRWFlows::AddSubSystem(std::unique_ptr<THxSSHChannel> channel,
                                std::unique_ptr<THxSSHSubSystemProcessor> processor) {
    auto thread = std::make_unique<TRWThread>(
        std::make_unique<TSubSystemHandler>(std::move(channel), std::move(processor)), nullptr);
    {
        TLockGuard guard(FLock);
        FReaders.push_back(std::move(thread));
    }
    RemoveFinished();
}

void TListRWFlows::RemoveFinished() {
    std::vector<std::unique_ptr<TRWThread>> finished;
    std::vector<std::unique_ptr<TFlowSetUpThread>> finishedSetUps;
    {
        TLockGuard guard(FLock);
        // Ended, not only told to end: a flow that is unwinding may still wait for its
        // other direction (a write waiting for the server's window), and the receive
        // thread, which frees them too, must never wait for that.
        for (auto* list : {&FFlows, &FReaders})
            for (size_t i = list->size(); i-- > 0;)
                if ((*list)[i]->Finished()) {
                    finished.push_back(std::move((*list)[i]));
                    list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
                }
        // A set-up that calls this from AddFlow is not Done yet, so it never joins itself.
        for (size_t i = FSetUps.size(); i-- > 0;)
            if (FSetUps[i]->Done()) {
                finishedSetUps.push_back(std::move(FSetUps[i]));
                FSetUps.erase(FSetUps.begin() + static_cast<std::ptrdiff_t>(i));
            }
    }
    // Joined outside the lock.
    finished.clear();
    finishedSetUps.clear();
}

void TListRWFlows::StopAll() {
    // The set-ups first: one that ends now adds no flow after the flows were stopped.
    for (;;) {
        std::unique_ptr<TFlowSetUpThread> setUp;
        {
            TLockGuard guard(FLock);
            if (FSetUps.empty())
                break;
            setUp = std::move(FSetUps.back());
            FSetUps.pop_back();
        }
        setUp->Stop();
        setUp.reset();
    }
    std::exception_ptr failure;
    // A flow of the calling thread (its handler stops the list) is stopped but kept: it
    // cannot wait for itself, and it ends on its own once its handler returns.
    std::vector<std::unique_ptr<TRWThread>> own;
    const uint64_t self = TThread::CurrentThreadID();
    for (auto* list : {&FFlows, &FReaders}) {
        for (;;) {
            std::unique_ptr<TRWThread> thread;
            {
                TLockGuard guard(FLock);
                if (list->empty())
                    break;
                thread = std::move(list->back());
                list->pop_back();
            }
            try {
                if (!thread->Terminated())
                    thread->Stop();
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
            if (thread->RunsOn(self))
                own.push_back(std::move(thread));
            else
                thread.reset();
        }
    }
    if (!own.empty()) {
        TLockGuard guard(FLock);
        for (auto& thread : own)
            FFlows.push_back(std::move(thread));
    }
    if (failure)
        std::rethrow_exception(failure);
}

int32_t TListRWFlows::FlowCountLocked() const {
    const auto opening =
        std::count_if(FSetUps.begin(), FSetUps.end(), [](const std::unique_ptr<TFlowSetUpThread>& s) {
            return s->FFlowSlot && !s->Settled();
        });
    return static_cast<int32_t>(FFlows.size() + static_cast<size_t>(opening));
}

int32_t TListRWFlows::FlowCount() {
    TLockGuard guard(FLock);
    return FlowCountLocked();
}

int32_t TListRWFlows::SetUpCount() {
    TLockGuard guard(FLock);
    return static_cast<int32_t>(
        std::count_if(FSetUps.begin(), FSetUps.end(),
                      [](const std::unique_ptr<TFlowSetUpThread>& s) { return !s->Settled(); }));
}

bool TListRWFlows::WaitForSetUpBelow(int32_t max, int32_t timeoutMs, const std::function<bool()>& stop) {
    const uint64_t start = GetMonotonicTickCount64();
    for (;;) {
        if (SetUpCount() < max)
            return true;
        if (stop && stop())
            return false;
        uint32_t step = 20;
        if (timeoutMs >= 0) {
            const uint64_t spent = GetMonotonicTickCount64() - start;
            if (spent >= static_cast<uint64_t>(timeoutMs))
                return false;
            step = static_cast<uint32_t>(std::min<uint64_t>(step, static_cast<uint64_t>(timeoutMs) - spent));
        }
        // A settling set-up wakes the wait at once; the step only lets `stop` be asked.
        FSetUpSettled.WaitFor(step);
    }
}

int32_t TListRWFlows::ReaderCount() {
    TLockGuard guard(FLock);
    return static_cast<int32_t>(FReaders.size());
}

} // namespace tessaly
