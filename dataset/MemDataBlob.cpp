#include "dataset/MemDataBlob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dataset/JmConsts.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

int32_t DefaultPieceSize = 65536 - static_cast<int32_t>(sizeof(TPieceHeader));
int32_t DefaultLargePieceSize = 1114112 - static_cast<int32_t>(sizeof(TPieceHeader));

namespace {

uint8_t* DataOf(PPieceHeader piece) {
    return reinterpret_cast<uint8_t*>(piece) + sizeof(TPieceHeader);
}

// The default code page of 8-bit text is UTF-8.
std::string WideToAnsi(std::u16string_view s) {
    return Utf16ToUtf8(s);
}
std::u16string AnsiToWide(std::string_view s) {
    return Utf8ToUtf16(s);
}

std::u16string BytesToWide(const uint8_t* data, size_t size) {
    std::u16string result((size + 1) / 2, u'\0');
    // Little-endian units; an odd last byte is the low byte of a unit whose high byte is 0.
    for (size_t i = 0; i < size; ++i)
        result[i / 2] |= static_cast<char16_t>(data[i] << ((i & 1) * 8));
    return result;
}

} // namespace

void* PieceData(PPieceHeader piece) {
    return piece == nullptr ? nullptr : DataOf(piece);
}
PPieceHeader NextPiece(PPieceHeader piece) {
    return piece == nullptr ? nullptr : piece->Next;
}
int32_t* PieceUsedPtr(PPieceHeader piece) {
    return piece == nullptr ? nullptr : &piece->Used;
}

// ---- TQvBlobData --------------------------------------------------------------------

TQvBlobData::TQvBlobData() : FPieceSize(DefaultPieceSize), FLargePieceSize(DefaultLargePieceSize) {}

TQvBlobData::~TQvBlobData() {
    FreePieces();
}

void TQvBlobData::FreePieces() {
    PPieceHeader p = FFirstPiece;
    FFirstPiece = nullptr;
    while (p != nullptr) {
        PPieceHeader next = p->Next;
        std::free(p);
        p = next;
    }
}

uint32_t TQvBlobData::GetSize() const {
    uint64_t size = 0;
    for (PPieceHeader p = FFirstPiece; p != nullptr; p = p->Next)
        size += static_cast<uint32_t>(p->Used);
    return static_cast<uint32_t>(size);
}

void TQvBlobData::SetSize(uint32_t newSize) {
    const uint32_t size = GetSize();
    if (newSize < size) {
        Truncate(newSize);
    } else if (newSize > size) {
        PPieceHeader piece;
        AllocPiece(piece, static_cast<int32_t>(newSize - size));
        std::memset(DataOf(piece), 0, static_cast<size_t>(piece->Size));
        piece->Used = piece->Size;
        AppendPiece(piece);
    }
}

void TQvBlobData::Clear() {
    Truncate(0);
    FNullFlag = true;
}

void TQvBlobData::Truncate(uint32_t newSize) {
    if (newSize == 0) {
        FreePieces();
        return;
    }
    uint64_t start = 0;
    PPieceHeader p = FFirstPiece;
    while (p != nullptr && newSize > start + static_cast<uint32_t>(p->Used)) {
        start += static_cast<uint32_t>(p->Used);
        p = p->Next;
    }
    if (p == nullptr)
        return;
    p->Used = static_cast<int32_t>(newSize - start);
    for (p = p->Next; p != nullptr; p = p->Next)
        p->Used = 0;
}

uint32_t TQvBlobData::Read(uint32_t position, uint32_t count, void* dest) const {
    const uint32_t size = GetSize();
    if (FFirstPiece == nullptr || position >= size)
        return 0;
    if (count == 0 || count > size - position)
        count = size - position;
    auto* out = static_cast<uint8_t*>(dest);
    uint32_t copied = 0;
    uint64_t start = 0;
    for (PPieceHeader p = FFirstPiece; p != nullptr && copied < count; p = p->Next) {
        const uint64_t end = start + static_cast<uint32_t>(p->Used);
        const uint64_t at = position + copied;
        if (at < end) {
            const uint32_t offset = static_cast<uint32_t>(at - start);
            const uint32_t n = std::min<uint32_t>(count - copied, static_cast<uint32_t>(p->Used) - offset);
            std::memcpy(out + copied, DataOf(p) + offset, n);
            copied += n;
        }
        start = end;
    }
    return copied;
}

void TQvBlobData::Write(uint32_t position, uint32_t count, const void* source) {
    FNullFlag = false;
    if (count == 0)
        return;
    const auto* src = static_cast<const uint8_t*>(source);
    const uint32_t size = GetSize();
    uint32_t at = std::min(position, size);
    uint32_t copied = 0;

    // Overwrite the bytes that exist, counting positions by Used only: spare room in a
    // piece followed by data is never written into, so later bytes never shift.
    uint64_t start = 0;
    PPieceHeader lastWithData = nullptr;
    for (PPieceHeader p = FFirstPiece; p != nullptr; p = p->Next) {
        const uint64_t end = start + static_cast<uint32_t>(p->Used);
        if (copied < count && at < end) {
            const uint32_t offset = static_cast<uint32_t>(at - start);
            const uint32_t n = std::min<uint32_t>(count - copied, static_cast<uint32_t>(p->Used) - offset);
            std::memcpy(DataOf(p) + offset, src + copied, n);
            copied += n;
            at += n;
        }
        if (p->Used > 0)
            lastWithData = p;
        start = end;
    }
    if (copied == count)
        return;

    // Append: first into the room left from the last piece holding data onwards.
    for (PPieceHeader p = lastWithData != nullptr ? lastWithData : FFirstPiece;
         p != nullptr && copied < count; p = p->Next) {
        const uint32_t n = std::min<uint32_t>(count - copied, static_cast<uint32_t>(p->Size - p->Used));
        std::memcpy(DataOf(p) + p->Used, src + copied, n);
        p->Used += static_cast<int32_t>(n);
        copied += n;
    }
    // Then in new pieces sized from the whole count.
    const int32_t capacity =
        static_cast<int32_t>(std::min<uint64_t>(count, static_cast<uint64_t>(GetMaxPieceSize())));
    while (copied < count) {
        PPieceHeader p;
        AllocPiece(p, capacity);
        AppendPiece(p);
        const uint32_t n = std::min<uint32_t>(count - copied, static_cast<uint32_t>(p->Size));
        std::memcpy(DataOf(p), src + copied, n);
        p->Used = static_cast<int32_t>(n);
        copied += n;
    }
}

void TQvBlobData::AllocPiece(PPieceHeader& piece, int32_t size) {
    Assert(size >= 1);
    void* block = std::malloc(sizeof(TPieceHeader) + static_cast<size_t>(size));
    if (block == nullptr)
        throw std::bad_alloc();
    piece = static_cast<PPieceHeader>(block);
    piece->Blob = 0;
    piece->Size = size;
    piece->Used = 0;
    piece->Prev = nullptr;
    piece->Next = nullptr;
}

void TQvBlobData::ReallocPiece(PPieceHeader& piece, int32_t newSize) {
    if (newSize == 0) {
        DeletePiece(piece);
        piece = nullptr;
        return;
    }
    if (newSize == piece->Size)
        return;
    Assert(newSize > 0);
    void* block = std::realloc(piece, sizeof(TPieceHeader) + static_cast<size_t>(newSize));
    if (block == nullptr)
        throw std::bad_alloc();
    piece = static_cast<PPieceHeader>(block);
    piece->Size = newSize;
    piece->Used = std::min(piece->Used, newSize);
    if (piece->Blob != 0) {
        if (piece->Prev == nullptr)
            FFirstPiece = piece;
        else
            piece->Prev->Next = piece;
        if (piece->Next != nullptr)
            piece->Next->Prev = piece;
    }
}

void TQvBlobData::DeletePiece(PPieceHeader piece) {
    if (piece->Blob != 0)
        RemovePiece(piece);
    std::free(piece);
}

void TQvBlobData::AppendPiece(PPieceHeader piece) {
    piece->Blob = reinterpret_cast<intptr_t>(this);
    piece->Next = nullptr;
    if (FFirstPiece == nullptr) {
        piece->Prev = nullptr;
        FFirstPiece = piece;
        return;
    }
    PPieceHeader last = FFirstPiece;
    while (last->Next != nullptr)
        last = last->Next;
    last->Next = piece;
    piece->Prev = last;
}

void TQvBlobData::RemovePiece(PPieceHeader piece) {
    Assert(piece->Blob != 0);
    if (piece == FFirstPiece) {
        FFirstPiece = piece->Next;
        if (FFirstPiece != nullptr)
            FFirstPiece->Prev = nullptr;
    } else {
        if (piece->Prev != nullptr)
            piece->Prev->Next = piece->Next;
        if (piece->Next != nullptr)
            piece->Next->Prev = piece->Prev;
    }
    piece->Blob = 0;
}

void TQvBlobData::CompressPiece(PPieceHeader& piece) {
    if (piece->Used < piece->Size)
        ReallocPiece(piece, piece->Used);
}

void TQvBlobData::Compact() {
    PPieceHeader p = FFirstPiece;
    while (p != nullptr) {
        PPieceHeader next = p->Next;
        CompressPiece(p);
        p = next;
    }
}

void TQvBlobData::Defrag(int32_t newPieceSize) {
    if (FFirstPiece == nullptr)
        return;
    const int64_t total = GetSize();
    int64_t target = newPieceSize;
    if (newPieceSize == 0 || newPieceSize > total)
        target = total;
    int64_t remain = total;
    auto nextWithData = [](PPieceHeader q) {
        while (q != nullptr && q->Used == 0)
            q = q->Next;
        return q;
    };
    auto deleteAfter = [this](PPieceHeader q) {
        while (q->Next != nullptr)
            DeletePiece(q->Next);
    };

    PPieceHeader p = FFirstPiece;
    while (p != nullptr) {
        if (p->Used == 0) {
            PPieceHeader next = p->Next;
            DeletePiece(p);
            p = next;
            continue;
        }
        if (p->Used >= target || p->Used == remain) {
            remain -= p->Used;
            p = p->Next;
            continue;
        }
        ReallocPiece(p, static_cast<int32_t>(target));
        int32_t dst = p->Used;
        PPieceHeader src = nextWithData(p->Next);
        int32_t srcOff = 0;
        for (;;) {
            const int32_t n = std::min(p->Size - dst, src->Used - srcOff);
            std::memmove(DataOf(p) + dst, DataOf(src) + srcOff, static_cast<size_t>(n));
            dst += n;
            srcOff += n;
            if (srcOff == src->Used) {
                src = nextWithData(src->Next);
                if (src == nullptr) {
                    p->Used = dst;
                    deleteAfter(p);
                    return;
                }
                srcOff = 0;
            }
            if (dst == p->Size) {
                p->Used = p->Size;
                p = p->Next;
                if (p->Size < target) {
                    const bool isSrc = p == src;
                    ReallocPiece(p, static_cast<int32_t>(target));
                    if (isSrc)
                        src = p;
                }
                dst = 0;
            }
        }
    }
}

void TQvBlobData::CopyTo(TQvBlobData* dest) {
    dest->Truncate(0);
    dest->FNullFlag = FNullFlag;
    const uint32_t size = GetSize();
    if (FFirstPiece == nullptr || size == 0)
        return;
    PPieceHeader copy;
    AllocPiece(copy, static_cast<int32_t>(size));
    copy->Used = static_cast<int32_t>(Read(0, size, DataOf(copy)));
    dest->FFirstPiece = FFirstPiece;
    FFirstPiece = nullptr;
    AppendPiece(copy);
}

TBytes TQvBlobData::ReadAll() const {
    TBytes bytes(GetSize());
    if (!bytes.empty())
        Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
    return bytes;
}

void TQvBlobData::ReplaceWith(const uint8_t* data, size_t size, int32_t pieceSize) {
    FreePieces();
    const size_t capacity = pieceSize > 0 ? static_cast<size_t>(pieceSize) : size;
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(capacity, size - done);
        PPieceHeader p;
        AllocPiece(p, static_cast<int32_t>(n));
        std::memcpy(DataOf(p), data + done, n);
        p->Used = static_cast<int32_t>(n);
        AppendPiece(p);
        done += n;
    }
}

void TQvBlobData::ConvertLineBreaks(bool unicode, bool expand) {
    if (FFirstPiece == nullptr)
        return;
    // The whole value is converted at once, so a pair split between pieces (even across
    // an empty piece) is still recognised as a pair.
    const TBytes in = ReadAll();
    const size_t unit = unicode ? 2 : 1;
    const size_t units = in.size() / unit;
    auto at = [&](size_t i) -> uint16_t {
        return unicode ? static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8) : in[i];
    };
    TBytes out;
    out.reserve(expand ? in.size() * 2 : in.size());
    auto put = [&](uint16_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        if (unicode)
            out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < units; ++i) {
        const uint16_t u = at(i);
        if (u == 13 && i + 1 < units && at(i + 1) == 10) {
            if (expand)
                put(13);
            put(10);
            ++i;
        } else if (u == 10 && expand) {
            put(13);
            put(10);
        } else {
            put(u);
        }
    }
    // A stray odd byte of UTF-16 data is kept as it was.
    for (size_t i = units * unit; i < in.size(); ++i)
        out.push_back(in[i]);
    ReplaceWith(out.data(), out.size(), FPieceSize);
}

uint32_t TQvBlobData::GetSizeAnsi() const {
    const TBytes bytes = ReadAll();
    std::u16string wide(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return static_cast<uint32_t>(WideToAnsi(wide).size());
}

uint32_t TQvBlobData::GetSizeUni() const {
    const TBytes bytes = ReadAll();
    return static_cast<uint32_t>(
        AnsiToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).size() * 2);
}

// ---- TBlob --------------------------------------------------------------------------

TBlob::TBlob(bool isUnicode) : FIsUnicode(isUnicode), FValidMark(ValidMarkValue) {
    FData = CreateBlobData();
}

TBlob::~TBlob() {
    FValidMark = 0;
    if (FStoredData != nullptr) {
        // The view was left on: the parked current data is the one this blob holds.
        std::swap(FData, FStoredData);
        FStoredData = nullptr;
    }
    try {
        TSharedObject::Free(FData);
        TSharedObject::Free(FRollback);
    } catch (...) {
    }
}

void TBlob::CheckValid() const {
    if (FValidMark != ValidMarkValue)
        throw Exception(JmConsts::SInvalidBlob);
}

TBlob* TBlob::CreateClone() const {
    return new TBlob(FIsUnicode);
}

TQvBlobData* TBlob::CreateBlobData() const {
    return new TQvBlobData();
}

TBlob* TBlob::Clone(bool fromRollback, bool shareData) {
    TBlob* result = CreateClone();
    try {
        if (fromRollback) {
            const bool old = GetUseRollback();
            SetUseRollback(true);
            try {
                result->SetData(FData);
            } catch (...) {
                SetUseRollback(old);
                throw;
            }
            SetUseRollback(old);
        } else if (shareData) {
            result->SetData(FData);
        }
    } catch (...) {
        TSharedObject::Free(result);
        throw;
    }
    return result;
}

void TBlob::SetData(TQvBlobData* value) {
    if (value == FData)
        return;
    Assert(!GetUseRollback());
    Assert(value != nullptr);
    value->AddRef();
    TSharedObject::Free(FData);
    FData = value;
}

uint32_t TBlob::Read(uint32_t position, uint32_t count, void* dest) {
    CheckValid();
    CheckValue();
    return FData->Read(position, count, dest);
}

void TBlob::Write(uint32_t position, uint32_t count, const void* source) {
    CheckValid();
    RollbackStep();
    FData->Write(position, count, source);
}

void TBlob::Truncate(uint32_t newSize) {
    RollbackStep();
    FData->Truncate(newSize);
}

void TBlob::Clear() {
    if (!IsNull()) {
        RollbackStep();
        FData->Clear();
    } else if (FData->FirstPiece() != nullptr) {
        FData->Clear();
    }
}

bool TBlob::IsEmpty() {
    CheckValue();
    return FData->IsEmpty();
}

bool TBlob::IsNull() {
    CheckValue();
    return FData->IsNull();
}

std::string TBlob::GetAsAnsiString() {
    if (FIsUnicode)
        return WideToAnsi(GetAsWideString());
    std::string result(GetSize(), '\0');
    if (!result.empty())
        result.resize(Read(0, 0, result.data()));
    return result;
}

void TBlob::SetAsAnsiString(const std::string& value) {
    if (FIsUnicode) {
        SetAsWideString(AnsiToWide(value));
        return;
    }
    Clear();
    Write(0, static_cast<uint32_t>(value.size()), value.data());
}

std::u16string TBlob::GetAsWideString() {
    if (!FIsUnicode)
        return AnsiToWide(GetAsAnsiString());
    const TBytes bytes = GetAsBytes();
    return BytesToWide(bytes.data(), bytes.size());
}

void TBlob::SetAsWideString(const std::u16string& value) {
    if (!FIsUnicode) {
        const std::string utf8 = Utf16ToUtf8(value);
        SetAsBytes(TBytes(utf8.begin(), utf8.end()));
        return;
    }
    Clear();
    TBytes bytes(value.size() * 2);
    for (size_t i = 0; i < value.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(value[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(value[i] >> 8);
    }
    Write(0, static_cast<uint32_t>(bytes.size()), bytes.data());
}

TBytes TBlob::GetAsBytes() {
    TBytes result(GetSize());
    if (!result.empty())
        result.resize(Read(0, 0, result.data()));
    return result;
}

void TBlob::SetAsBytes(const TBytes& value) {
    Clear();
    Write(0, static_cast<uint32_t>(value.size()), value.data());
}

void TBlob::SetIsUnicode(bool value) {
    if (FIsUnicode == value)
        return;
    if (GetSize() == 0) {
        FIsUnicode = value;
        return;
    }
    const std::string text = GetAsAnsiString();
    FIsUnicode = value;
    SetAsAnsiString(text);
}

uint32_t TBlob::GetSizeAnsi() const {
    Assert(FIsUnicode);
    return FData->GetSizeAnsi();
}

uint32_t TBlob::GetSizeUni() const {
    Assert(!FIsUnicode);
    return FData->GetSizeUni();
}

uint32_t TBlob::TranslatePositionToUni(uint32_t position) const {
    Assert(FIsUnicode);
    return TQvBlobData::TranslatePositionToUni(position);
}

uint32_t TBlob::TranslatePositionToAnsi(uint32_t position) const {
    Assert(!FIsUnicode);
    return TQvBlobData::TranslatePositionToAnsi(position);
}

void TBlob::ExpandLineBreaks() {
    CheckValid();
    CheckValue();
    RollbackStep();
    if (FIsUnicode)
        FData->ExpandLineBreaksUnicode();
    else
        FData->ExpandLineBreaks();
}

void TBlob::CollapseLineBreaks() {
    CheckValid();
    CheckValue();
    RollbackStep();
    if (FIsUnicode)
        FData->CollapseLineBreaksUnicode();
    else
        FData->CollapseLineBreaks();
}

void TBlob::CheckCached() const {
    if (!FRollbackEnabled)
        throw Exception(JmConsts::SBlobMustBeCached);
}

void TBlob::SaveToRollback() {
    CheckCached();
    FRollback = CreateBlobData();
    FData->CopyTo(FRollback);
}

void TBlob::Commit() {
    if (FRollback != nullptr) {
        TQvBlobData* old = FRollback;
        FRollback = nullptr;
        TSharedObject::Free(old);
    }
}

void TBlob::Cancel() {
    if (FRollback != nullptr) {
        TQvBlobData* current = FData;
        FData = FRollback;
        FRollback = nullptr;
        TSharedObject::Free(current);
    }
}

void TBlob::SetUseRollback(bool value) {
    if (value) {
        if (FStoredData == nullptr && FRollback != nullptr) {
            FStoredData = FData;
            FData = FRollback;
        }
    } else if (FStoredData != nullptr) {
        FData = FStoredData;
        FStoredData = nullptr;
    }
}

void TBlob::LoadFromStream(TStream& stream) {
    Clear();
    const int64_t size = stream.Size();
    if (size == 0)
        return;
    stream.SetPosition(0);
    const int32_t chunk = GetPieceSize() > 0 ? GetPieceSize() : 65536;
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    int64_t position = 0;
    while (position < size) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(chunk, size - position));
        // A stream may hand over fewer bytes than asked (pipes, sockets): read the whole
        // chunk or raise, never store the stale part of the buffer.
        stream.ReadBuffer(buffer.data(), n);
        Write(static_cast<uint32_t>(position), static_cast<uint32_t>(n), buffer.data());
        position += n;
    }
}

void TBlob::SaveToStream(TStream& stream) {
    stream.SetSize(0);
    stream.SetPosition(0);
    const int32_t chunk = GetPieceSize() > 0 ? GetPieceSize() : 65536;
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    uint32_t position = 0;
    for (;;) {
        const uint32_t n = Read(position, static_cast<uint32_t>(chunk), buffer.data());
        if (n == 0)
            break;
        stream.WriteBuffer(buffer.data(), static_cast<int32_t>(n));
        position += n;
    }
}

void TBlob::LoadFromFile(const std::string& fileName) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TBlob::SaveToFile(const std::string& fileName) {
    TFileStream stream(fileName, fmCreate);
    SaveToStream(stream);
}

void TBlob::Assign(TBlob* source) {
    if (source == this)
        return;
    if (source->FData == FData) {
        // Clearing data shared with the source would wipe the source before a byte is
        // copied: the value as it stands goes to the rollback copy (when kept), then
        // this blob takes data of its own.
        RollbackStep();
        TQvBlobData* own = CreateBlobData();
        own->SetPieceSize(FData->PieceSize());
        own->SetLargePieceSize(FData->LargePieceSize());
        SetData(own);
        TSharedObject::Free(own);
    }
    Clear();
    SetIsUnicode(source->IsUnicode());
    std::vector<uint8_t> buffer(65536);
    uint32_t position = 0;
    for (;;) {
        const uint32_t n = source->Read(position, static_cast<uint32_t>(buffer.size()), buffer.data());
        if (n == 0)
            break;
        Write(position, n, buffer.data());
        position += n;
    }
}

} // namespace tessaly
