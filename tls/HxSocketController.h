#pragma once
// The secure controller of a secure socket: besides what every controller does, it
// reads its transport in the background when the options ask for it
// (StartAsyncReceive). Each read is one asynchronous read of the transport straight
// into the controller's record buffer; its completion (ReadCompleted, on the
// transport's receive thread) processes the records, answers what needs answering and
// starts the next read.
//
// The end of the transport before any close_notify is a truncation, not an end: the
// session closes with EHxError seConnectionClosed, which the next Receive raises once
// the bytes already decrypted have been read. After a close_notify (received or sent)
// the end is clean. Either end, and a failure, wakes the owner through the receive
// buffer's OnDataReceived, as data does.
//
// Background reading is stopped (StopBackgroundRead) before the controller is freed
// and before its owner reads the transport itself: one reader at a time, and no
// completion running in a freed controller.

#include <mutex>

#include "tls/HxSecureController.h"
#include "transport/QvVio.h"

namespace tessaly {

namespace HxSocketControllerConsts {
constexpr int32_t BackgroundReadSize = 36864;
// A background read goes on reading what the transport already holds, up to this many
// reads, until the waiting reader has WakeUpBytes decrypted bytes.
constexpr int32_t MaxReadsPerWakeUp = 8;
constexpr int32_t WakeUpBytes = 65536;
// Decrypted bytes the background reader lets wait for the owner before it stops reading
// the transport (the rest waits in the socket, and the peer is held back by TCP); it
// reads on once the owner has taken half of them. Running further ahead kept megabytes
// in the receive buffer, written and read back out of the processor's caches.
constexpr int32_t ReadAheadBytes = 262144;
constexpr const char* SClosedWithoutCloseNotify = "Connection is closed without close_notify";
} // namespace HxSocketControllerConsts

class TSecureSocketController : public TSecureController {
    TESSALY_CLASS(TSecureSocketController, TSecureController)
public:
    using TSecureController::TSecureController;
    // Stops background reading (waiting for a running completion) before the base
    // destructor closes the session.
    ~TSecureSocketController() override;

    // The transport read in the background; not owned. Set right after construction.
    void SetVio(TQvVio* vio) { FVio = vio; }
    TQvVio* Vio() const { return FVio; }

    // The inherited Connect (a client's whole handshake), then the first background
    // read when the options ask for one. A failure closes the session with it and is
    // raised again.
    void Connect() override;
    // The completion of one background read, on the transport's receive thread. Never
    // raises: a failure closes the session with it.
    void ReadCompleted(const IHxAsyncResultPtr& result);
    // No completion runs once this returns (unless called from inside one, which then
    // starts no further read), and none starts until the next Connect.
    void StopBackgroundRead();
    // True while a background read is pending or running (or held back by ReadAheadBytes).
    bool BackgroundReading() const;
    // From now on the background reader reads to the end whatever waits unread: the
    // owner closes, and the peer's last records (close_notify) are to be seen.
    void ReadToTheEnd();

protected:
    // Records decrypted so far must not wait for the rest of a partial one that has
    // not arrived yet: a reader waiting for them wakes first.
    void BeforeWaitingForTransport() override;
    bool WaitForTransport(int32_t leftMs) override;
    void HandshakeNeedsReading() override;

private:
    // Starts one asynchronous read unless background reading was stopped.
    void StartRead();
    // The owner took half of what held the reader back: the next read, on the owner's
    // thread. A failure to start it closes the session.
    void ResumeRead();
    // What follows processing: the end of the session after the peer's close_notify,
    // or the next read.
    void AfterRecords(THxSSLStatus status);
    // The transport's end met by a read: closes the session, cleanly only after a
    // close_notify.
    void TransportEnded();
    // The session's end met by the reader (the peer's close_notify, the end of the
    // transport, a failure), once it is recorded: OnDataReceived runs once more, so that
    // an owner waiting for it reads what happened.
    void TellOwnerOfEnd();
    // Reads into the record buffer what the transport holds now, without waiting;
    // -1: nothing there (or background reading stopped meanwhile), 0: the end. A
    // failure of the transport is raised.
    int32_t ReadWaitingBytes();
    bool CloseNotifySeen() const;
    bool PeerCloseNotifySeen() const;

    TQvVio* FVio = nullptr;
    mutable std::mutex FReadLock;
    bool FReading = false;
    bool FStopped = false;
};

} // namespace tessaly
