// The read buffer: packet bodies appended to 64 KiB pages, read as one stream.

#include <algorithm>
#include <bit>
#include <new>

#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnicode.h"
#include "tds/TdsConsts.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

using namespace TdsConsts;

// Buffers a reply's packet bodies in a list of pages that the receiving side appends to and the
// parser reads as one stream. Receives go through LoadPacketInto, on the caller's thread or on the
// background reader's. Reads that run past the known bytes go through Advance, which uses
// RequireMore and RequireData to pick up newer bytes or get the next packet. FLock guards the page
// list, and the current position is the reading side's own. Background reading must be stopped
// before Clear, which frees pages a receive may still be filling.
TStreamPage* TTDSReadMemoryStream::NewPage() {
    // Raw and not zeroed: the bytes are written by the receive before Used covers them.
    void* raw = ::operator new(sizeof(TStreamPage));
    auto* page = new (raw) TStreamPage;
    page->Used.store(0, std::memory_order_relaxed);
    return page;
}

void TTDSReadMemoryStream::FreePage(TStreamPage* page) {
    // Slots of pages already given back hold null, so ReleasePagesAfterFirst can pass every slot
    // here.
    if (page == nullptr)
        return;
    page->~TStreamPage();
    ::operator delete(page);
}

TTDSReadMemoryStream::TTDSReadMemoryStream(TTDSCommandContext* context) : FContext(context) {
    // The first page exists from here until the destructor, so FPages[0] and FPages.back() can be
    // used without an emptiness check.
    FPages.push_back(NewPage());
    FPageData = FPages[0]->Data;
}

TTDSReadMemoryStream::~TTDSReadMemoryStream() {
    // The background reader must not go on receiving into a buffer that is gone.
    if (FContext != nullptr && FContext->Protocol() != nullptr) {
        try {
            FContext->Protocol()->AbandonReading(this);
        } catch (...) {
        }
    }
    Clear();
    TLockGuard guard(FLock);
    // Clear keeps the first page for reuse, so it has to be freed separately.
    FreePage(FPages[0]);
    FPages.clear();
}

int64_t TTDSReadMemoryStream::GetSize() {
    TLockGuard guard(FLock);
    // A page is added only when the last one is full, and a freed page keeps its slot. Three slots
    // with 500 bytes in the last thus give 2 * PageDataSize + 500, even if the middle page is
    // gone.
    return int64_t(FPages.size() - 1) * PageDataSize + FPages.back()->Used.load(std::memory_order_acquire);
}

bool TTDSReadMemoryStream::HasData() {
    if (FPagePos < FPageEnd)
        return true;
    // FPageEnd is only the reader's last look at the page; bytes may have landed in it, or in a
    // later page, since then.
    TLockGuard guard(FLock);
    return FPages.size() > size_t(FPageIndex) + 1 ||
           FPages[size_t(FPageIndex)]->Used.load(std::memory_order_acquire) > FPagePos;
}

void TTDSReadMemoryStream::ReleasePagesAfterFirst() {
    for (size_t i = 1; i < FPages.size(); ++i)
        FreePage(FPages[i]);
    FPages.resize(1);
}

void TTDSReadMemoryStream::Clear() {
    TLockGuard guard(FLock);
    FTokenEnd = -1;
    FMarkIndex = -1;
    FMarkLost = false;
    ReleasePagesAfterFirst();
    FPages[0]->Used.store(0, std::memory_order_release);
    FPageData = FPages[0]->Data;
    FPageEnd = 0;
    FPageIndex = 0;
    FPagePos = 0;
}

void TTDSReadMemoryStream::Reset() {
    if (FContext->Protocol() == nullptr)
        return;
    // StopReading takes the lock a background pass holds, so it returns only after that pass has
    // ended and the thread has lost its stream. Clearing first could free the page being received
    // into.
    FContext->Protocol()->Reader().StopReading();
    Clear();
}

int32_t TTDSReadMemoryStream::PageCount() {
    TLockGuard guard(FLock);
    return static_cast<int32_t>(FPages.size());
}

bool TTDSReadMemoryStream::PageHeld(int32_t index) {
    TLockGuard guard(FLock);
    return index >= 0 && size_t(index) < FPages.size() && FPages[size_t(index)] != nullptr;
}

// ---- receiving

bool TTDSReadMemoryStream::LoadPacket() {
    return LoadPacketInto(true);
}

bool TTDSReadMemoryStream::DiscardPacket() {
    return LoadPacketInto(false);
}

bool TTDSReadMemoryStream::LoadPacketInto(bool keep) {
    // Returning true without a receive lets the loops that call until true end at once on a
    // finished reply.
    if (FContext->ResponseComplete())
        return true;
    int32_t length = 0;
    bool last = false;
    FContext->ReceivePacket(length, last);
    // Checked before any byte of the body is stored. With a limit of 100000 and 98000 bytes
    // buffered, a body of 4000 is refused; a limit of zero or less turns the check off.
    if (FMessageLimit > 0 && length > 0 && GetSize() + length > FMessageLimit) {
        // The body stays unread: the connection is out of step and goes.
        FContext->SetResponseComplete(true);
        if (TTDSProtocol* protocol = FContext->Protocol())
            protocol->MarkBroken();
        throw ETDSProtocolError(FormatArgs, SMessageTooLong, FMessageName, FMessageLimit);
    }
    if (length > 0 && !keep) {
        if (FScratch.size() < size_t(length)) {
            const int32_t packetSize =
                FContext->Protocol() != nullptr ? FContext->Protocol()->PacketSize() : 0;
            FScratch.resize(size_t(std::max(length, packetSize)));
        }
        FContext->ReceiveBuffer(FScratch.data(), length, last);
    } else if (length > 0) {
        TStreamPage* page;
        int32_t used;
        {
            // The lock covers only this look at the last page, so the parser can go on reading
            // during the receive. The page stays valid because the reader gives up a page only
            // when a later one exists.
            TLockGuard guard(FLock);
            page = FPages.back();
            used = page->Used.load(std::memory_order_relaxed);
        }
        // A packet split over two pages counts as received (and, when it is the last,
        // completes the response) only with its final piece.
        while (length > 0) {
            // With 1000 bytes free and a body of 4000, the first round receives 1000 with the last
            // flag held back, and the next puts 3000 on a fresh page and passes the flag on.
            if (PageDataSize - used < 1) {
                TStreamPage* fresh = NewPage();
                const int32_t n = std::min(length, PageDataSize);
                try {
                    FContext->ReceiveBuffer(fresh->Data, n, last && n == length);
                } catch (...) {
                    // The page is not in the list yet, so nothing else would free it.
                    FreePage(fresh);
                    throw;
                }
                TLockGuard guard(FLock);
                fresh->Used.store(n, std::memory_order_release);
                FPages.push_back(fresh);
                page = fresh;
                used = n;
                length -= n;
            } else {
                const int32_t n = std::min(length, PageDataSize - used);
                FContext->ReceiveBuffer(page->Data + used, n, last && n == length);
                used += n;
                TLockGuard guard(FLock);
                page->Used.store(used, std::memory_order_release);
                length -= n;
            }
        }
    }
    FContext->SetResponseComplete(last);
    return last;
}

template <class F> void TTDSReadMemoryStream::WithSocketErrors(F&& receive) {
    try {
        receive();
    } catch (const SocketException& e) {
        TTDSProtocol* protocol = FContext->Protocol();
        // Without a handler the exception goes on to the caller. If a handler returns, the receive
        // ends normally though it may have brought nothing, so callers must check for progress
        // themselves.
        if (protocol == nullptr || !protocol->OnSocketError())
            throw;
        protocol->OnSocketError()(e.ErrorCode(), e.Message(), FContext->Component());
    }
}

void TTDSReadMemoryStream::ReadNextPacket() {
    TTDSProtocol* protocol = FContext->Protocol();
    if (protocol == nullptr) {
        LoadPacket();
        return;
    }
    WithSocketErrors([&] { protocol->Reader().ReadNext(this, protocol->GetReceiveTimeout()); });
}

void TTDSReadMemoryStream::ReadToEnd() {
    TTDSProtocol* protocol = FContext->Protocol();
    if (protocol == nullptr) {
        while (!LoadPacket()) {
        }
        return;
    }
    WithSocketErrors([&] { protocol->Reader().ReadToEnd(this); });
}

void TTDSReadMemoryStream::SkipToEnd() {
    TTDSProtocol* protocol = FContext->Protocol();
    if (protocol == nullptr) {
        while (!DiscardPacket()) {
        }
        return;
    }
    WithSocketErrors([&] { protocol->Reader().SkipToEnd(this); });
}

// Expects the current bytes to be used up, since moving to the next page sets the position to 0.
// It may return with nothing new.
void TTDSReadMemoryStream::RequireData() {
    int32_t used;
    size_t count;
    {
        TLockGuard guard(FLock);
        used = FPages[size_t(FPageIndex)]->Used.load(std::memory_order_acquire);
        count = FPages.size();
    }
    // Bytes arrived since the last look; taking them needs no receive.
    if (FPageEnd < used) {
        FPageEnd = used;
        return;
    }
    if (used < PageDataSize) {
        // The current page is not full: the message continues in it.
        ReadNextPacket();
        TLockGuard guard(FLock);
        FPageEnd = FPages[size_t(FPageIndex)]->Used.load(std::memory_order_acquire);
        return;
    }
    if (count <= size_t(FPageIndex) + 1)
        ReadNextPacket();
    TLockGuard guard(FLock);
    if (FPages.size() <= size_t(FPageIndex) + 1)
        return;
    // The first page stays for the next message; others go once the reader leaves them,
    // unless the token under way began on them.
    if (FFreePages && FPageIndex > 0) {
        // A very long token would hold its pages without bound, so the mark is given up. If
        // MaxMarkedPages were 4, a token begun on page 2 would lose its mark when the reader
        // leaves page 6: pages 2 to 5 go here and 6 just below.
        if (FMarkIndex >= 0 && FPageIndex - FMarkIndex >= MaxMarkedPages) {
            FreeMarkedPages(FPageIndex);
            FMarkIndex = -1;
            FMarkLost = true;
        }
        if (FMarkIndex < 0) {
            FreePage(FPages[size_t(FPageIndex)]);
            // The slot stays as null, so later page indexes and GetSize remain right.
            FPages[size_t(FPageIndex)] = nullptr;
        }
    }
    ++FPageIndex;
    TStreamPage* page = FPages[size_t(FPageIndex)];
    FPageData = page->Data;
    FPageEnd = page->Used.load(std::memory_order_acquire);
    FPagePos = 0;
}

void TTDSReadMemoryStream::RequireMore() {
    const int32_t index = FPageIndex;
    const int32_t end = FPageEnd;
    RequireData();
    if (FPageIndex != index || FPageEnd != end)
        return;
    // Nothing new. While the message is incomplete the next attempt waits for it; once
    // it is complete, a failure the background reader saved explains the end best, and
    // otherwise the reader asks for more than the message holds.
    if (!FContext->ResponseComplete())
        return;
    if (TTDSProtocol* protocol = FContext->Protocol())
        WithSocketErrors([&] { protocol->Reader().CheckThreadError(); });
    // A background pass may have added its bytes and completed the reply after RequireData looked,
    // so the buffer is checked again before failing.
    if (HasData())
        return;
    throw ETDSProtocolError(SUnexpectedEndOfMessage);
}

// ---- token mark

void TTDSReadMemoryStream::FreeMarkedPages(int32_t end) {
    // Page 0 is never freed here. The caller holds FLock and must move or drop the mark
    // afterwards, as its page may be gone.
    for (int32_t i = std::max(FMarkIndex, 1); i < end; ++i) {
        FreePage(FPages[size_t(i)]);
        FPages[size_t(i)] = nullptr;
    }
}

void TTDSReadMemoryStream::MarkTokenStart() {
    // RequireData keeps pages while a mark is set, so those the previous token held are freed
    // here, up to but not including the current one.
    if (FMarkIndex >= 0 && FMarkIndex < FPageIndex && FFreePages) {
        TLockGuard guard(FLock);
        FreeMarkedPages(FPageIndex);
    }
    FMarkIndex = FPageIndex;
    FMarkPos = FPagePos;
    FMarkLost = false;
}

bool TTDSReadMemoryStream::RewindToTokenStart() {
    // With no mark set this returns true and leaves the position alone; false means the mark was
    // dropped and the token's start is gone.
    if (FMarkIndex < 0)
        return !FMarkLost;
    TLockGuard guard(FLock);
    TStreamPage* page = FPages[size_t(FMarkIndex)];
    FPageIndex = FMarkIndex;
    FPageData = page->Data;
    FPageEnd = page->Used.load(std::memory_order_acquire);
    FPagePos = FMarkPos;
    FTokenEnd = -1;
    return true;
}

// ---- reading

void TTDSReadMemoryStream::Advance(uint8_t* dest, int64_t count) {
    Assert(count >= 0, "Negative read count");
    while (count > 0) {
        const int32_t avail = FPageEnd - FPagePos;
        if (avail <= 0) {
            // May come back without new bytes, so the loop measures again instead of assuming
            // progress.
            RequireMore();
            continue;
        }
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(avail, count));
        if (dest != nullptr) {
            std::memcpy(dest, FPageData + FPagePos, size_t(n));
            dest += n;
        }
        FPagePos += n;
        count -= n;
    }
}

void TTDSReadMemoryStream::ReadBuf(void* dest, int32_t count) {
    // Requests within the known bytes are copied directly; those crossing a page or needing a
    // packet go to Advance.
    if (count > 0 && count <= FPageEnd - FPagePos) {
        std::memcpy(dest, FPageData + FPagePos, size_t(count));
        FPagePos += count;
        return;
    }
    Advance(static_cast<uint8_t*>(dest), count);
}

void TTDSReadMemoryStream::Skip(int32_t count) {
    Advance(nullptr, count);
}

void TTDSReadMemoryStream::Peek(void* dest, int32_t count, int32_t offset) {
    uint8_t* const savedData = FPageData;
    const int32_t savedEnd = FPageEnd;
    const int32_t savedIndex = FPageIndex;
    const int32_t savedPos = FPagePos;
    // Pages passed while looking ahead must survive, because restore goes back to them. Packets
    // received on the way stay buffered for the real read.
    FFreePages = false;
    const auto restore = [&] {
        FPageData = savedData;
        FPageEnd = savedEnd;
        FPageIndex = savedIndex;
        FPagePos = savedPos;
        FFreePages = true;
    };
    try {
        Advance(nullptr, offset);
        Advance(static_cast<uint8_t*>(dest), count);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

uint8_t TTDSReadMemoryStream::PeekByte() {
    if (FPagePos < FPageEnd)
        return FPageData[FPagePos];
    uint8_t b = 0;
    Peek(&b, 1, 0);
    return b;
}

void TTDSReadMemoryStream::SkipToTokenEnd() {
    if (FTokenEnd < 0)
        return;
    const int64_t gap = FTokenEnd - GetPosition();
    // Cleared before skipping, so a skip that throws is not tried again. With the end at 5000 and
    // the position at 4988, 12 bytes are skipped; a position past the end is not moved back.
    FTokenEnd = -1;
    if (gap > 0)
        Advance(nullptr, gap);
}

void TTDSReadMemoryStream::ReadString(std::string& dest, int32_t count, bool isAnsi) {
    if (count < 1) {
        dest.clear();
        return;
    }
    if (isAnsi) {
        dest.resize(size_t(count));
        Advance(reinterpret_cast<uint8_t*>(dest.data()), count);
        return;
    }
    // The count is in characters of two bytes each, low byte first: a count of 4 reads 8 bytes,
    // and "ab" followed by two NULs becomes "ab". The ANSI branch above keeps its NULs.
    std::vector<uint8_t> bytes(2 * size_t(count));
    Advance(bytes.data(), int64_t(bytes.size()));
    std::u16string text(size_t(count), u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // NULs that pad the end go; a NUL inside the text is a character of it.
    const size_t end = text.find_last_not_of(u'\0');
    text.resize(end == std::u16string::npos ? 0 : end + 1);
    dest = Utf16ToUtf8(text);
}

float TTDSReadMemoryStream::ReadSingle() {
    // The bits are taken over, not converted as a number: 0x3F800000 gives 1.0.
    return std::bit_cast<float>(ReadFixed<uint32_t>());
}

double TTDSReadMemoryStream::ReadDouble() {
    return std::bit_cast<double>(ReadFixed<uint64_t>());
}

TBytes TTDSReadMemoryStream::ReadBVarByte() {
    TBytes out(ReadByte());
    Advance(out.data(), int64_t(out.size()));
    return out;
}

TBytes TTDSReadMemoryStream::ReadUSVarByte() {
    TBytes out(ReadWord());
    Advance(out.data(), int64_t(out.size()));
    return out;
}

std::string TTDSReadMemoryStream::ReadBVarChar(bool isAnsi) {
    std::string out;
    // The prefix counts characters, so 5 means 10 bytes unless isAnsi is set.
    ReadString(out, ReadByte(), isAnsi);
    return out;
}

std::string TTDSReadMemoryStream::ReadUSVarChar(bool isAnsi) {
    std::string out;
    ReadString(out, ReadWord(), isAnsi);
    return out;
}

} // namespace tessaly
