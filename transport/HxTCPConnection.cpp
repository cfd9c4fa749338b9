#include "transport/HxTCPConnection.h"

#include <exception>

#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"
#include "transport/QvVio.h"

namespace tessaly {

namespace {

// The handler installed on the transport. Copies of it may outlive the connection
// (a later handler can keep one to chain to it), so it reaches the connection only
// through the shared link, which the destructor cuts.
struct TCloseHandler {
    std::shared_ptr<THxTCPConnection::TCloseLink> Link;

    void operator()(TObject* sender) const {
        TNotifyEvent own;
        TNotifyEvent prev;
        THxTCPConnection* connection = nullptr;
        {
            std::lock_guard<std::mutex> guard(Link->Lock);
            connection = Link->Connection;
            if (connection != nullptr)
                own = Link->OnClose;
            prev = Link->PrevOnClose;
        }
        std::exception_ptr failure;
        try {
            if (own)
                own(connection);
        } catch (...) {
            failure = std::current_exception();
        }
        // The previous handler runs also when ours failed.
        if (prev)
            prev(sender);
        if (failure)
            std::rethrow_exception(failure);
    }
};

void CheckRange(size_t size, int32_t offset, int32_t count) {
    if (offset < 0 || static_cast<size_t>(offset) > size)
        throw ArgumentException(QvVioConsts::SBufferOffset);
    if (count < 0 || static_cast<size_t>(count) > size - static_cast<size_t>(offset))
        throw ArgumentException(QvVioConsts::SBufferCount);
}

} // namespace

THxTCPConnection::THxTCPConnection() : FLink(std::make_shared<TCloseLink>()) {
    FOwnedVio = TQvVio::Create<TQvVioTcp>();
    FVio = FOwnedVio.get();
    Attach();
}

THxTCPConnection::THxTCPConnection(TQvVioTcp* vio, bool ownsVio) : FLink(std::make_shared<TCloseLink>()) {
    if (vio == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (ownsVio)
        FOwnedVio.reset(vio);
    FVio = vio;
    FLink->PrevOnClose = vio->OnClose();
    Attach();
}

void THxTCPConnection::Attach() {
    FLink->Connection = this;
    FVio->SetOnClose(TCloseHandler{FLink});
}

THxTCPConnection::~THxTCPConnection() {
    if (FOwnedVio) {
        // Closes the transport while the connection is still whole.
        FOwnedVio.reset();
    } else {
        // Hand the transport its previous handler back, unless it no longer holds
        // ours (it fired, or somebody replaced it): then leave what is there alone.
        TLockGuard guard(FVio->Lock());
        const TNotifyEvent current = FVio->OnClose();
        const auto* handler = current.target<TCloseHandler>();
        if (handler != nullptr && handler->Link == FLink)
            FVio->SetOnClose(FLink->PrevOnClose);
    }
    std::lock_guard<std::mutex> guard(FLink->Lock);
    FLink->Connection = nullptr;
    FLink->OnClose = nullptr;
}

int32_t THxTCPConnection::ReadNoWait(TBytes& buffer, int32_t offset, int32_t count) {
    CheckRange(buffer.size(), offset, count);
    return FVio->ReadNoWait(buffer.data(), offset, count);
}

int32_t THxTCPConnection::Write(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckRange(buffer.size(), offset, count);
    return FVio->Write(buffer.data(), offset, count);
}

TNotifyEvent THxTCPConnection::GetOnClose() {
    std::lock_guard<std::mutex> guard(FLink->Lock);
    return FLink->OnClose;
}

void THxTCPConnection::SetOnClose(TNotifyEvent value) {
    std::lock_guard<std::mutex> guard(FLink->Lock);
    FLink->OnClose = std::move(value);
}

} // namespace tessaly
