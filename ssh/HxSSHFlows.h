#pragma once
// Forwarding flows: one TCP socket joined to one direct SSH channel, each direction on a
// thread of its own (TRWThread) doing what its handler says. The same thread shape
// drains a channel (TReadChannelHandler) or feeds a subsystem processor. TListRWFlows
// keeps the threads of one owner; it has its own lock, since a listening thread or the
// connection's receive thread adds flows while the application's thread stops them.
//
// A flow ends when either side closes: the socket's reader sees the end and closes the
// channel; the channel's reader drains what is left to the socket, then interrupts the
// socket's reader (which reports the end once through the channel's DoSocketDisconnect
// and closes the socket) and waits for it. A read that fails because Interrupt closed
// the socket is no error: the handler keeps a flag for that.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/RtlThreads.h"
#include "ssh/HxSSHChannel.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

class THxSSHSubSystemProcessor : public TObject {
    TESSALY_CLASS(THxSSHSubSystemProcessor, TObject)
public:
    explicit THxSSHSubSystemProcessor(THxSSHChannel* channel) : FChannel(channel) {}
    // Data waits on the channel; the processor reads it itself.
    virtual void ProcessData() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;

protected:
    THxSSHChannel* FChannel;
};

class TRWHandler : public TObject {
    TESSALY_CLASS(TRWHandler, TObject)
public:
    static constexpr int32_t BufferSize = 32768;
    explicit TRWHandler(THxSSHChannel* channel) : FChannel(channel) {}

    virtual void CheckState();
    virtual void Prepare();
    virtual bool IsActive() { return true; }
    virtual bool WaitForData() { return true; }
    virtual int32_t ReadData() = 0;
    virtual void WriteData(int32_t count) = 0;
    virtual void DoError(const Exception& e);
    virtual void AfterTransfer() {}
    virtual void Interrupt() {}
    virtual void Finish() {}
    THxSSHChannel* Channel() const { return FChannel; }
    // The owner is stopping the flow: what fails from here on is the stop, not an error.
    void SetStopping() { FStopping = true; }
    bool Stopping() const { return FStopping; }

protected:
    THxSSHChannel* FChannel;
    TBytes FBuffer;
    std::atomic<bool> FStopping{false};
};

// Socket to channel; does not own the socket or the channel.
class TSocketToChannelTransfer : public TRWHandler {
    TESSALY_CLASS(TSocketToChannelTransfer, TRWHandler)
public:
    TSocketToChannelTransfer(THxSSHChannel* channel, TQvVioTcp* socket)
        : TRWHandler(channel), FSocket(socket) {}
    void CheckState() override;
    bool IsActive() override;
    // Waits for the socket in slices, so that termination is seen between them.
    bool WaitForData() override;
    int32_t ReadData() override;
    void WriteData(int32_t count) override;
    void DoError(const Exception& e) override;
    void Interrupt() override;
    void Finish() override;

private:
    std::atomic<bool> FEOF{false};
    std::atomic<bool> FInterrupted{false};
    TQvVioTcp* FSocket;
};

// Channel to socket; owns both, and frees the socket, then the channel.
class TChannelToSocketTransfer : public TRWHandler {
    TESSALY_CLASS(TChannelToSocketTransfer, TRWHandler)
public:
    TChannelToSocketTransfer(std::unique_ptr<THxSSHChannel> channel, std::unique_ptr<TQvVioTcp> socket);
    ~TChannelToSocketTransfer() override;
    void CheckState() override;
    bool IsActive() override;
    int32_t ReadData() override;
    void WriteData(int32_t count) override;
    void Interrupt() override;

private:
    std::unique_ptr<TQvVioTcp> FSocket;
    std::unique_ptr<THxSSHChannel> FOwnedChannel;
};

// Drains a channel (its data goes out through the channel's read event); owns it.
class TReadChannelHandler : public TRWHandler {
    TESSALY_CLASS(TReadChannelHandler, TRWHandler)
public:
    explicit TReadChannelHandler(std::unique_ptr<THxSSHChannel> channel);
    ~TReadChannelHandler() override;
    bool IsActive() override;
    int32_t ReadData() override;
    void WriteData(int32_t count) override { (void)count; }
    void Interrupt() override;

private:
    std::unique_ptr<THxSSHChannel> FOwnedChannel;
};

// Feeds a channel to a subsystem processor; owns both.
class TSubSystemHandler : public TRWHandler {
    TESSALY_CLASS(TSubSystemHandler, TRWHandler)
public:
    TSubSystemHandler(std::unique_ptr<THxSSHChannel> channel,
                      std::unique_ptr<THxSSHSubSystemProcessor> processor);
    ~TSubSystemHandler() override;
    void CheckState() override;
    void Prepare() override;
    bool IsActive() override;
    bool WaitForData() override;
    int32_t ReadData() override { return 0; }
    void WriteData(int32_t count) override;
    void Interrupt() override;
    void Finish() override;

private:
    std::unique_ptr<THxSSHSubSystemProcessor> FProcessor;
    std::unique_ptr<THxSSHChannel> FOwnedChannel;
};

class TRWThread : public TThread {
    TESSALY_CLASS(TRWThread, TThread)
public:
    static constexpr size_t StackSize = 4194304;
    // Starts at once. Owns the handler and the partner thread.
    TRWThread(std::unique_ptr<TRWHandler> handler, std::unique_ptr<TRWThread> partner);
    // Waits for its own thread, then frees the partner (waiting for it) and the handler.
    ~TRWThread() override;
    TRWHandler& Handler() { return *FHandler; }
    // Marks both directions as stopping, then interrupts this one (its end interrupts
    // the partner).
    void Stop();
    // This thread or its partner has this id.
    bool RunsOn(uint64_t threadId);

protected:
    void Execute() override;

private:
    std::unique_ptr<TRWThread> FPartner;
    std::unique_ptr<TRWHandler> FHandler;
};

class TListRWFlows;

class TFlowSetUpThread;

// What a flow's set-up does with its socket before the flow runs: reads what the client
// asks (a SOCKS request), takes a flow's place (TFlowSetUpThread::TakeFlowSlot) and
// opens the channel, which it returns connected.
using TFlowSetUp = std::function<std::unique_ptr<THxSSHChannel>(TQvVioTcp& socket, TFlowSetUpThread& setUp)>;
using TFlowSetUpFailure = std::function<void(const Exception& e)>;

// Sets one flow up on a thread of its own, then hands socket and channel to its list as
// a flow. A client slow to say what it wants holds only this thread, for as long as its
// socket's time-out lets it. Starts at once.
class TFlowSetUpThread : public TThread {
    TESSALY_CLASS(TFlowSetUpThread, TThread)
public:
    TFlowSetUpThread(TListRWFlows* flows, std::unique_ptr<TQvVioTcp> socket, TFlowSetUp setUp,
                     TFlowSetUpFailure onFailure);
    // Waits for its own thread; a socket not handed over goes with it.
    ~TFlowSetUpThread() override;
    // The set-up is abandoned: a read of the client's ends (its socket is shut down),
    // and what fails from here on is reported as nothing.
    void Stop();
    // Execute has returned or is past its last use of the list.
    bool Done() const { return FDone.load(std::memory_order_acquire); }
    // The flow runs (counted as a flow from then on), or the set-up failed.
    bool Settled() const { return FSettled.load(std::memory_order_acquire); }
    // Stop was called: the set-up is being abandoned.
    bool Stopping() const { return FStopping.load(std::memory_order_acquire); }
    // Counts the set-up as a flow from now on (it opens its channel) when the list
    // holds fewer than `max` flows so counted; false, and nothing counted, otherwise.
    bool TakeFlowSlot(int32_t max);

protected:
    void Execute() override;

private:
    TListRWFlows* FFlows;
    TCriticalSection FSocketLock; // guards FSocket against Stop while it is handed over
    std::unique_ptr<TQvVioTcp> FSocket;
    TFlowSetUp FSetUp;
    TFlowSetUpFailure FOnFailure;
    std::atomic<bool> FStopping{false};
    std::atomic<bool> FDone{false};
    std::atomic<bool> FSettled{false};
    // Holds a flow's place (guarded by the list's lock).
    bool FFlowSlot = false;
    friend class TListRWFlows;
};

class TListRWFlows : public TObject {
    TESSALY_CLASS(TListRWFlows, TObject)
public:
    TListRWFlows() = default;
    ~TListRWFlows() override;

    // The flow owns the channel and the socket from here on.
    // `from`: the set-up handing it over, settled in the same step.
    void AddFlow(std::unique_ptr<THxSSHChannel> channel, std::unique_ptr<TQvVioTcp> socket,
                 TFlowSetUpThread* from = nullptr);
    // A flow whose set-up runs on its own thread first (TFlowSetUpThread): a set-up
    // under way until it settles, and a flow as well once it took a flow's place.
    void AddSetUp(std::unique_ptr<TQvVioTcp> socket, TFlowSetUp setUp, TFlowSetUpFailure onFailure);
    // A set-up that counts as a flow from its start, when fewer than `max` flows are
    // counted (decided and added in one step); false, and nothing started, otherwise.
    bool AddCountedSetUp(int32_t max, std::unique_ptr<TQvVioTcp> socket, TFlowSetUp setUp,
                         TFlowSetUpFailure onFailure);
    void AddReader(std::unique_ptr<THxSSHChannel> channel);
    void AddSubSystem(std::unique_ptr<THxSSHChannel> channel,
                      std::unique_ptr<THxSSHSubSystemProcessor> processor);
    // Frees the threads of both lists that have ended (never waits for one that is
    // still unwinding).
    void RemoveFinished();
    // Stops and frees every thread, the set-ups' first; returns once all have ended.
    void StopAll();
    // The flows, and the set-ups that took a flow's place and open their channel.
    int32_t FlowCount();
    // The set-ups under way (not settled yet), whether they took a flow's place or not.
    int32_t SetUpCount();
    // Waits until fewer than `max` set-ups are under way: true then; false when
    // `timeoutMs` (negative: no bound) passed first or `stop` turned true (it is asked
    // every few milliseconds).
    bool WaitForSetUpBelow(int32_t max, int32_t timeoutMs, const std::function<bool()>& stop);
    int32_t ReaderCount();

private:
    TCriticalSection FLock;
    // Set whenever a set-up settles: a wait for a set-up's place looks again. Before the
    // lists: a set-up still ending while they are freed signals it.
    TEvent FSetUpSettled{false, false};
    std::vector<std::unique_ptr<TRWThread>> FFlows;
    std::vector<std::unique_ptr<TRWThread>> FReaders;
    std::vector<std::unique_ptr<TFlowSetUpThread>> FSetUps;
    int32_t FlowCountLocked() const;
    friend class TFlowSetUpThread;
};

} // namespace tessaly
