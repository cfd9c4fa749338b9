#pragma once
// Small bases and helpers of the secure-communication code: owned collections that
// read and write themselves as one comma list (algorithm lists), persistent objects
// that clone themselves and an owning list of them, the location of a run of bytes in
// a stream, line-oriented text on streams, the zlib compressor of the SSH transport
// and the TLS record layer, and lock entry and exit.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/CLRClasses.h"
#include "runtime/CLREncoding.h"
#include "runtime/HxConsts.h"
#include "runtime/QvFunctions.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlCollections.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace HxUtilsConsts {
constexpr const char* SNil = "nil";
constexpr const char* SStream = "Stream";
constexpr const char* SCompressError = "Compression failed: %s";
constexpr const char* SDecompressError = "Decompression failed: %s";
} // namespace HxUtilsConsts

// ---- collections

// An item that is written as and read from one piece of text (an algorithm's name).
class THxCollectionItem : public TCollectionItem {
    TESSALY_CLASS(THxCollectionItem, TCollectionItem)
public:
    using TCollectionItem::TCollectionItem;
    virtual std::string GetAsString() const { return std::string(); }
    virtual void SetAsString(const std::string& value) { (void)value; }
};

using THxCollectionItemClass = TCollectionItemClass;

class THxCollection : public TOwnedCollection {
    TESSALY_CLASS(THxCollection, TOwnedCollection)
public:
    THxCollection(TPersistent* owner, TCollectionItemClass itemClass) : TOwnedCollection(owner, itemClass) {}

    // Called with the collection when it or one of its items changed (once per
    // outermost BeginUpdate/EndUpdate).
    std::function<void(TObject* Sender)> OnChanged;

protected:
    void Update(TCollectionItem* item) override;
};

// The texts of all items joined by "," without blanks; "" for an empty collection.
std::string ListToString(const TCollection* collection);
// Rebuilds the collection from a comma list: pieces trimmed, empty pieces dropped,
// one item per piece set through SetAsString. A text equal to ListToString of the
// collection changes nothing and fires no change.
void StringToCollection(TCollection* collection, const std::string& text);

// ---- persistent objects

class THxPersistent : public TObject {
    TESSALY_CLASS(THxPersistent, TObject)
public:
    // A new object of the same class with the same content.
    virtual std::unique_ptr<THxPersistent> Clone() const = 0;
    // Copies a source of this class (or a descendant); otherwise AssignError.
    virtual void Assign(const THxPersistent* Source) = 0;

protected:
    // EHxError seAssignError "Cannot assign a <source class or nil> to a <own class>".
    [[noreturn]] void AssignError(const THxPersistent* Source) const;
};

// An owning list of persistent objects of one class (GetItemClassType).
class THxPersistentObjectList : public TObject {
    TESSALY_CLASS(THxPersistentObjectList, TObject)
public:
    THxPersistentObjectList() = default;
    ~THxPersistentObjectList() override = default;
    THxPersistentObjectList(const THxPersistentObjectList&) = delete;
    THxPersistentObjectList& operator=(const THxPersistentObjectList&) = delete;

    virtual TClassRef GetItemClassType() const { return ClassRef<THxPersistent>(); }
    // Clears, then appends a clone of each item of Source (nil entries skipped).
    virtual void Assign(const THxPersistentObjectList* Source);

    // Raises EHxError seInvalidObjectClass unless the item is of GetItemClassType;
    // a missing item raises seInvalidInputArgs.
    void CheckItemClass(const THxPersistent* item) const;

    // The list takes the item over; a rejected item is freed and the list unchanged.
    int Add(std::unique_ptr<THxPersistent> item);
    void Insert(int index, std::unique_ptr<THxPersistent> item);
    THxPersistent* Items(int index) const { return static_cast<THxPersistent*>(FList.Items(index)); }
    // Puts the item in place and frees the one that was there.
    void SetItems(int index, std::unique_ptr<THxPersistent> item);
    void Delete(int index) { FList.Delete(index); }
    // Frees the item and returns its index; -1 (nothing freed) when it is not here.
    int Remove(THxPersistent* item) { return FList.Remove(item); }
    int IndexOf(const THxPersistent* item) const { return FList.IndexOf(item); }
    int Count() const { return FList.Count(); }
    // Frees every item, the last one first.
    void Clear();

private:
    TQvObjectList FList;
};

// ---- stream location

struct THxStreamInfoRec {
    TStream* Stream = nullptr;
    int64_t Position = 0;
    int64_t Size = 0;
};

// Where a run of bytes lies in a stream (the stream is not owned).
class THxStreamInfo : public TObject {
    TESSALY_CLASS(THxStreamInfo, TObject)
public:
    THxStreamInfo() = default;
    THxStreamInfo(TStream* stream, int64_t position, int64_t size) { Init(stream, position, size); }

    void Init(TStream* stream, int64_t position, int64_t size);
    // Raises EHxError seInvalidInputArgs for a missing source.
    void Assign(const THxStreamInfo* source);
    void AssignRecord(const THxStreamInfoRec& rec);

    TStream* Stream() const { return FStream; }
    int64_t Position() const { return FPosition; }
    int64_t Size() const { return FSize; }

private:
    TStream* FStream = nullptr;
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

// ---- text lines on streams

class TStreamUtils : public TObject {
    TESSALY_CLASS(TStreamUtils, TObject)
public:
    // Writes the text's UTF-8 bytes, then one line feed (an empty text: the line
    // feed alone).
    static void WriteString(TStream* stream, const std::string& text);

    // Reads one line ending in LF, CR or CR LF (the ending is consumed, not returned),
    // decoded with `encoding` (UTF-8 when null). At most maxLength bytes make a line
    // (negative: no limit); a longer line comes back in pieces. True when a line was
    // read, an empty one included; false only at the end of the stream. The stream is
    // left just after what was consumed.
    bool ReadLine(TStream* stream, std::string& line, int32_t maxLength = -1, Encoding* encoding = nullptr);

private:
    TBytes FBuffer;
};

// ---- compression

// The compressor of one direction of an SSH transport or a TLS connection.
class IHxCompression {
public:
    virtual ~IHxCompression() = default;
    // Compresses Input[InOffset .. InOffset+InCount) into Output at OutOffset.
    // OutCount comes in as the room left there and goes back as the number of bytes
    // produced; when the room is too small, Output grows, so no byte is ever dropped.
    // Flush ends the output at a byte boundary the peer can decode completely.
    virtual void Compress(const TBytes& Input, int32_t InOffset, int32_t InCount, TBytes& Output,
                          int32_t OutOffset, int32_t& OutCount, bool Flush) = 0;
    // Decompresses Input[InOffset .. InOffset+InCount) into Output at OutOffset.
    // OutCount comes in as the room left and goes back as the bytes produced; InOffset
    // and InCount advance past the input consumed. True when all the input has been
    // dealt with; false when the call stopped for lack of room (grow the output and
    // call again with the rest). Corrupt input raises EHxError.
    virtual bool Decompress(const TBytes& Input, int32_t& InOffset, int32_t& InCount, TBytes& Output,
                            int32_t OutOffset, int32_t& OutCount) = 0;
};

using IHxCompressionPtr = std::shared_ptr<IHxCompression>;

// A zlib stream per direction (RFC 1950 framing, as the SSH "zlib" and
// "zlib@openssh.com" methods and the TLS DEFLATE method use it).
class THxZCompression : public TObject, public IHxCompression {
    TESSALY_CLASS(THxZCompression, TObject)
public:
    THxZCompression();
    ~THxZCompression() override;
    THxZCompression(const THxZCompression&) = delete;
    THxZCompression& operator=(const THxZCompression&) = delete;

    static IHxCompressionPtr Create() { return std::make_shared<THxZCompression>(); }

    void Compress(const TBytes& Input, int32_t InOffset, int32_t InCount, TBytes& Output, int32_t OutOffset,
                  int32_t& OutCount, bool Flush) override;
    bool Decompress(const TBytes& Input, int32_t& InOffset, int32_t& InCount, TBytes& Output,
                    int32_t OutOffset, int32_t& OutCount) override;

private:
    struct TZStreams;
    std::unique_ptr<TZStreams> FZ;
};

// ---- locks

// Enters the critical section (the same thread may enter again).
inline void AcquireLock(TCriticalSection& lock) {
    lock.Enter();
}
// Leaves it once.
inline void ReleaseLock(TCriticalSection& lock) {
    lock.Leave();
}

} // namespace tessaly
