#pragma once
// A thread that owns a listening TCP transport and hands each accepted connection,
// as a new TQvVioTcp, to a handler: the SSH channel's local port forwarding runs one.
//
// The constructor binds and listens on the calling thread (failures raise there);
// the thread then waits until StartAccepting. Handlers other than OnBeforeBind run
// on the server thread and must synchronise with their owner themselves. The loop
// ends on Terminate (noticed between waits), a stop answer, the connection limit or
// an escaping exception; Vio is closed, OnStop fires and Stopped is set.
//
// An empty bind address listens on the loopback address only (port forwarding must
// not face the network unless asked to); "0.0.0.0" or "::" listen everywhere.
//
// Destruction always ends: it terminates the thread, closes the listener (which ends
// a wait in progress) and releases a thread that never started accepting.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/HxAlgorithms.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

// Receives each accepted connection, which the handler owns from then on.
using THxAfterAcceptEvent = std::function<void(TObject* Sender, std::unique_ptr<TQvVioTcp> Vio)>;
// Asked before each wait; setting NeedStop ends the loop.
using THxCheckIfStopListenEvent = std::function<void(TObject* Sender, bool& NeedStop)>;

struct THxTCPServerThreadEvents {
    TNotifyEvent OnBeforeBind;
    TNotifyEvent OnStart;
    TNotifyEvent OnStop;
    THxAfterAcceptEvent OnAfterAccept;
    THxCheckIfStopListenEvent OnCheckIfStopListen;
    THxErrorEvent OnError;
};

class THxTCPServerThread : public TThread {
    TESSALY_CLASS(THxTCPServerThread, TThread)
public:
    static constexpr size_t ServerThreadStackSize = 4194304;

    // receiveTimeout in seconds applies to the listener only; keepAlive is inherited
    // by accepted connections; maxConnections 0 or less means no limit.
    THxTCPServerThread(const THxTCPServerThreadEvents& events, const std::string& bindAddress,
                       int32_t bindPort, TIPVersion ipVersion, int32_t receiveTimeout, bool keepAlive,
                       int32_t backlog, int32_t maxConnections);
    ~THxTCPServerThread() override;

    // Lets the accept loop begin; later calls do nothing more.
    void StartAccepting();
    // True at the connection limit, else what OnCheckIfStopListen answers.
    bool CheckIfStopListen();

    // The listening transport (the owner may read its port, or close it to end a wait).
    TQvVioTcp* Vio() const { return FVio.get(); }
    bool Stopped() const { return FStopped.load(std::memory_order_acquire); }
    int32_t AcceptedCount() const { return FAcceptedCount.load(std::memory_order_acquire); }
    int32_t MaxConnections() const { return FMaxConnections; }

protected:
    void Execute() override;

private:
    void CreateListener(const std::string& bindAddress, int32_t bindPort, TIPVersion ipVersion,
                        int32_t receiveTimeout, bool keepAlive, int32_t backlog);
    void AcceptLoop();
    void AcceptOne();

    std::unique_ptr<TEvent> FStartEvent;
    THxTCPServerThreadEvents FEvents;
    int32_t FMaxConnections;
    std::atomic<int32_t> FAcceptedCount{0};
    std::unique_ptr<TQvVioTcp> FVio;
    std::atomic<bool> FStopped{false};
};

} // namespace tessaly
