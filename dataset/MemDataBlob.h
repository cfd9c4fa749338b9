#pragma once
// Large values (binary data, 8-bit text, UTF-16 text) held as a chain of pieces, and
// the BLOB objects that records and parameters share.
//
// A piece is one block: a packed 34-byte header followed by its data area. The value
// is the concatenation of the first Used bytes of every piece in chain order; any
// piece may have room left and pieces with Used 0 may stand anywhere (a cut leaves
// them behind), so every position is counted by Used, never by capacity.

#include <cstdint>
#include <string>

#include "dataset/MemDataSharedObject.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

#pragma pack(push, 1)
struct TPieceHeader {
    intptr_t Blob; // owner mark: non-zero while linked into a chain
    int32_t Size;  // capacity of the data area
    int32_t Used;  // bytes of the value at the start of the data area
    TPieceHeader* Prev;
    TPieceHeader* Next;
    uint16_t Reserved;
};
#pragma pack(pop)
static_assert(sizeof(TPieceHeader) == 34, "a piece's data starts 34 bytes past its header");
using PPieceHeader = TPieceHeader*;

// Process-wide defaults that each new blob data copies (65536 and 1114112 less the header).
extern int32_t DefaultPieceSize;
extern int32_t DefaultLargePieceSize;

void* PieceData(PPieceHeader piece);
PPieceHeader NextPiece(PPieceHeader piece);
int32_t* PieceUsedPtr(PPieceHeader piece);

class TQvBlobData : public TSharedObject {
    TESSALY_CLASS(TQvBlobData, TSharedObject)
public:
    TQvBlobData();
    ~TQvBlobData() override;

    virtual uint32_t GetSize() const;
    // Growing appends one zero-filled full piece; NullFlag is left alone.
    virtual void SetSize(uint32_t newSize);
    virtual void Clear();
    virtual void Truncate(uint32_t newSize);
    // Count 0 reads to the end; returns the bytes copied.
    virtual uint32_t Read(uint32_t position, uint32_t count, void* dest) const;
    // Overwrites existing bytes and appends the rest; a position beyond the end is the end.
    virtual void Write(uint32_t position, uint32_t count, const void* source);

    bool IsEmpty() const { return FFirstPiece == nullptr || FFirstPiece->Used == 0; }
    bool IsNull() const { return FNullFlag && IsEmpty(); }
    bool NullFlag() const { return FNullFlag; }
    void SetNullFlag(bool value) { FNullFlag = value; }
    PPieceHeader FirstPiece() const { return FFirstPiece; }
    int32_t PieceSize() const { return FPieceSize; }
    void SetPieceSize(int32_t value) { FPieceSize = value; }
    int32_t LargePieceSize() const { return FLargePieceSize; }
    void SetLargePieceSize(int32_t value) { FLargePieceSize = value; }
    int32_t GetMaxPieceSize() const { return FPieceSize > FLargePieceSize ? FPieceSize : FLargePieceSize; }

    static void AllocPiece(PPieceHeader& piece, int32_t size);
    void ReallocPiece(PPieceHeader& piece, int32_t newSize);
    void DeletePiece(PPieceHeader piece);
    void AppendPiece(PPieceHeader piece);
    void RemovePiece(PPieceHeader piece);
    void CompressPiece(PPieceHeader& piece);
    void Compact();
    // Packs pieces smaller than newPieceSize (0: the whole size) into full pieces of
    // that capacity; larger pieces stay whole; empty ones go.
    void Defrag(int32_t newPieceSize = 0);
    // Dest takes over this object's pieces; this object keeps a one-piece copy.
    void CopyTo(TQvBlobData* dest);

    void ExpandLineBreaks() { ConvertLineBreaks(false, true); }
    void CollapseLineBreaks() { ConvertLineBreaks(false, false); }
    void ExpandLineBreaksUnicode() { ConvertLineBreaks(true, true); }
    void CollapseLineBreaksUnicode() { ConvertLineBreaks(true, false); }

    static uint32_t TranslatePositionToUni(uint32_t position) { return position * 2; }
    static uint32_t TranslatePositionToAnsi(uint32_t position) { return position / 2; }
    // Text measures in the default code page over the whole value, so a character
    // whose bytes are split between pieces is measured once, whole.
    uint32_t GetSizeAnsi() const;
    uint32_t GetSizeUni() const;

private:
    void FreePieces();
    void ConvertLineBreaks(bool unicode, bool expand);
    TBytes ReadAll() const;
    void ReplaceWith(const uint8_t* data, size_t size, int32_t pieceSize);

    PPieceHeader FFirstPiece = nullptr;
    int32_t FPieceSize;
    int32_t FLargePieceSize;
    bool FNullFlag = true;
};

class TBlob : public TSharedObject {
    TESSALY_CLASS(TBlob, TSharedObject)
public:
    static constexpr uint8_t ValidMarkValue = 221;

    explicit TBlob(bool isUnicode = false);
    ~TBlob() override;

    void CheckValid() const;
    virtual TBlob* CreateClone() const;
    virtual TQvBlobData* CreateBlobData() const;
    virtual void CheckValue() const {}
    // A new blob (always a TBlob) sharing the rollback view's data, the current data
    // (shareData) or nothing.
    TBlob* Clone(bool fromRollback = false, bool shareData = true);
    void ShareData(TBlob* source) { SetData(source->FData); }
    TQvBlobData* GetData() const { return FData; }
    void SetData(TQvBlobData* value);

    uint32_t Read(uint32_t position, uint32_t count, void* dest);
    void Write(uint32_t position, uint32_t count, const void* source);
    void Truncate(uint32_t newSize);
    virtual void Clear();
    virtual uint32_t GetSize() const { return FData->GetSize(); }
    virtual void SetSize(uint32_t newSize) { FData->SetSize(newSize); }
    bool IsEmpty();
    bool IsNull();

    std::string GetAsAnsiString();
    void SetAsAnsiString(const std::string& value);
    // An odd last byte of UTF-16 data becomes a unit whose high byte is 0.
    std::u16string GetAsWideString();
    // An 8-bit blob stores the text as UTF-8.
    void SetAsWideString(const std::u16string& value);
    std::string GetAsString() { return GetAsAnsiString(); }
    void SetAsString(const std::string& value) { SetAsAnsiString(value); }
    TBytes GetAsBytes();
    void SetAsBytes(const TBytes& value);

    bool IsUnicode() const { return FIsUnicode; }
    virtual void SetIsUnicode(bool value);
    virtual uint32_t GetSizeAnsi() const;
    virtual uint32_t GetSizeUni() const;
    uint32_t TranslatePositionToUni(uint32_t position) const;
    uint32_t TranslatePositionToAnsi(uint32_t position) const;
    void ExpandLineBreaks();
    void CollapseLineBreaks();

    bool RollbackEnabled() const { return FRollbackEnabled; }
    void EnableRollback() { FRollbackEnabled = true; }
    void DisableRollback() { FRollbackEnabled = false; }
    void CheckCached() const;
    virtual void SaveToRollback();
    bool CanRollback() const { return FRollback != nullptr; }
    virtual void Commit();
    virtual void Cancel();
    bool GetUseRollback() const { return FStoredData != nullptr; }
    void SetUseRollback(bool value);

    PPieceHeader GetFirstPiece() const { return FData->FirstPiece(); }
    void AllocPiece(PPieceHeader& piece, int32_t size) { TQvBlobData::AllocPiece(piece, size); }
    void ReallocPiece(PPieceHeader& piece, int32_t newSize) { FData->ReallocPiece(piece, newSize); }
    void DeletePiece(PPieceHeader piece) { FData->DeletePiece(piece); }
    void AppendPiece(PPieceHeader piece) { FData->AppendPiece(piece); }
    void RemovePiece(PPieceHeader piece) { FData->RemovePiece(piece); }
    void CompressPiece(PPieceHeader& piece) { FData->CompressPiece(piece); }
    void Compact() { FData->Compact(); }
    virtual void Defrag(int32_t newPieceSize = 0) { FData->Defrag(newPieceSize); }
    int32_t GetPieceSize() const { return FData->PieceSize(); }
    void SetPieceSize(int32_t value) { FData->SetPieceSize(value); }
    int32_t GetLargePieceSize() const { return FData->GetMaxPieceSize(); }
    void SetLargePieceSize(int32_t value) { FData->SetLargePieceSize(value); }

    virtual void LoadFromStream(TStream& stream);
    virtual void SaveToStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName);
    void Assign(TBlob* source);

private:
    void RollbackStep() {
        if (FRollbackEnabled && FRollback == nullptr)
            SaveToRollback();
    }

    TQvBlobData* FData = nullptr;
    bool FIsUnicode;
    bool FRollbackEnabled = false;
    TQvBlobData* FRollback = nullptr;
    TQvBlobData* FStoredData = nullptr;
    uint8_t FValidMark = 0;
};

// Kept for its place in the class tree: the data is stored uncompressed.
class TCompressedBlob : public TBlob {
    TESSALY_CLASS(TCompressedBlob, TBlob)
public:
    using TBlob::TBlob;
};

} // namespace tessaly
