#include "transport/HxTCPServerThread.h"

#include <sys/socket.h>

#include <exception>

#include "runtime/QvFunctions.h"
#include "transport/QvVio.h"

namespace tessaly {

THxTCPServerThread::THxTCPServerThread(const THxTCPServerThreadEvents& events, const std::string& bindAddress,
                                       int32_t bindPort, TIPVersion ipVersion, int32_t receiveTimeout,
                                       bool keepAlive, int32_t backlog, int32_t maxConnections)
    : TThread(ServerThreadStackSize), FStartEvent(CreateEvent(false)), FEvents(events),
      FMaxConnections(maxConnections) {
    // A failure here leaves with the exception; members free the transport and event.
    CreateListener(bindAddress, bindPort, ipVersion, receiveTimeout, keepAlive, backlog);
    Start();
}

void THxTCPServerThread::CreateListener(const std::string& bindAddress, int32_t bindPort,
                                        TIPVersion ipVersion, int32_t receiveTimeout, bool keepAlive,
                                        int32_t backlog) {
    FVio = TQvVio::Create<TQvVioTcp>();
    FVio->SetBindAddress(bindAddress);
    FVio->SetBindPort(bindPort);
    FVio->SetIPVersion(ipVersion);
    FVio->SetReceiveTimeout(receiveTimeout);
    if (FEvents.OnBeforeBind)
        FEvents.OnBeforeBind(this);
    FVio->Bind();
    FVio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0);
    FVio->Listen(backlog);
}

THxTCPServerThread::~THxTCPServerThread() {
    // Terminate first, so that the loop does not wait again; closing the listener
    // ends a wait in progress; the start event releases a thread never started.
    Terminate();
    try {
        FVio->Close();
    } catch (...) {
        // Closing is best effort here; the thread is joined either way.
    }
    FStartEvent->SetEvent();
    WaitFor(INFINITE);
}

void THxTCPServerThread::StartAccepting() {
    FStartEvent->SetEvent();
}

bool THxTCPServerThread::CheckIfStopListen() {
    if (FMaxConnections > 0 && AcceptedCount() >= FMaxConnections)
        return true;
    bool needStop = false;
    if (FEvents.OnCheckIfStopListen)
        FEvents.OnCheckIfStopListen(this, needStop);
    return needStop;
}

void THxTCPServerThread::Execute() {
    FStartEvent->WaitFor(INFINITE);
    // Released by destruction before accepting ever began: nothing to report.
    if (Terminated()) {
        FStopped.store(true, std::memory_order_release);
        return;
    }
    std::exception_ptr failure;
    try {
        if (FEvents.OnStart)
            FEvents.OnStart(this);
        AcceptLoop();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (FEvents.OnStop)
            FEvents.OnStop(this);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    FStopped.store(true, std::memory_order_release);
    if (failure)
        std::rethrow_exception(failure); // kept as the thread's fatal exception
}

void THxTCPServerThread::AcceptLoop() {
    while (!Terminated() && !CheckIfStopListen()) {
        bool ready = false;
        try {
            ready = FVio->WaitForData(-1);
        } catch (const Exception&) {
            // Terminate and then Close is how the owner stops the loop: a close that
            // comes before the wait begins is that stop too, not a failure.
            if (Terminated())
                break;
            throw;
        }
        if (!ready || Terminated())
            continue;
        try {
            AcceptOne();
        } catch (const Exception& e) {
            // The loop goes on; a failing OnError itself ends it.
            if (FEvents.OnError)
                FEvents.OnError(this, e);
        }
    }
    FVio->Close();
}

void THxTCPServerThread::AcceptOne() {
    int64_t socket = InvalidSocketHandle;
    TSockAddrPtr addr;
    FVio->Accept(socket, addr);
    FAcceptedCount.fetch_add(1, std::memory_order_acq_rel);
    std::unique_ptr<TQvVioTcp> vio = FVio->CreateForSocket(socket, std::move(addr));
    // Without a handler the connection is closed at once.
    if (FEvents.OnAfterAccept)
        FEvents.OnAfterAccept(this, std::move(vio));
}

} // namespace tessaly
