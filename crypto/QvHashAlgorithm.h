#pragma once
// The base of every message digest and keyed digest: one streaming protocol for all
// of them. Feed bytes in any number of pieces (Update, TransformBlock), finish
// (TransformFinalBlock, which leaves the digest in HashValue and does nothing else),
// then Initialize before the next message; or hash a whole buffer in one call
// (ComputeHash), which re-initialises by itself.
//
// Bytes fed and not yet finished belong to the digest of a following ComputeHash: the
// one-shot forms do not reset first. A digest handed out is a value of its own; a
// later final step never changes it.
//
// Objects come from the concrete class's Create(), which returns an initialised
// object the caller owns; a hash class is a value (THashAlgorithmClass, taken with
// T::ClassRef()) so that one call site can create MD5 or SHA-1 by the class it is
// given. A caller that shares an object converts the owner into a
// std::shared_ptr<IHashTransform>.
//
// The byte-array forms refuse a range outside the array (ArgumentException "Offset"
// or "Count") before touching the state; the pointer forms trust the caller.

#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/QvTypes.h"
#include "runtime/RtlObject.h"

namespace tessaly {

class THashAlgorithm;

// The interface view of a hash or MAC: the digest of a buffer or of a range of it,
// and the digest length. A MAC of the algorithm factory is handed out this way.
class IHashTransform {
public:
    virtual ~IHashTransform() = default;
    virtual TBytes ComputeHash(const TBytes& buffer) = 0;
    virtual TBytes ComputeHash(const TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual int32_t GetHashSize() const = 0;
};

// A hash class as a value: creates objects of the class it was taken from and
// answers its digest length without an object. A default-made value is no class
// (Assigned() false).
class THashAlgorithmClass {
public:
    using TCreate = std::unique_ptr<THashAlgorithm> (*)();
    using TDigestSize = int32_t (*)();

    THashAlgorithmClass() = default;
    THashAlgorithmClass(const char* name, TCreate create, TDigestSize digestSize)
        : FName(name), FCreate(create), FDigestSize(digestSize) {}

    template <class T> static THashAlgorithmClass Of() {
        return THashAlgorithmClass(
            T::StaticClassName(), []() -> std::unique_ptr<THashAlgorithm> { return T::Create(); },
            &T::GetDigestSize);
    }

    bool Assigned() const { return FCreate != nullptr; }
    const char* ClassName() const { return FName; }
    // A new initialised object of the class; the class must be assigned.
    std::unique_ptr<THashAlgorithm> Create() const { return FCreate(); }
    int32_t GetDigestSize() const { return FDigestSize != nullptr ? FDigestSize() : 0; }

    friend bool operator==(const THashAlgorithmClass& a, const THashAlgorithmClass& b) {
        return std::strcmp(a.FName, b.FName) == 0;
    }

private:
    const char* FName = "";
    TCreate FCreate = nullptr;
    TDigestSize FDigestSize = nullptr;
};

class THashAlgorithm : public TObject, public IHashTransform {
    TESSALY_CLASS(THashAlgorithm, TObject)
public:
    ~THashAlgorithm() override;
    THashAlgorithm(const THashAlgorithm&) = delete;
    THashAlgorithm& operator=(const THashAlgorithm&) = delete;

    // The digest length of the class; 0 for the base.
    static int32_t GetDigestSize() { return 0; }
    // The class of this object; no class for the keyed digests, which are built from
    // arguments rather than through a class value.
    virtual THashAlgorithmClass GetClass() const { return THashAlgorithmClass(); }
    // The digest length of this object: its class's, unless a keyed digest answers
    // for its inner hash.
    int32_t GetHashSize() const override { return GetClass().GetDigestSize(); }

    // Back to the state of an empty message.
    virtual void Initialize() = 0;

    void Update(const TBytes& buffer, int32_t offset, int32_t count);
    void Update(const void* data, int32_t count);

    // Feeds the input range and copies it to output at outputOffset, unless output is
    // the input array at the same offset (then nothing is copied); returns the count.
    int32_t TransformBlock(const TBytes& input, int32_t inputOffset, int32_t inputCount, TBytes& output,
                           int32_t outputOffset);
    // Pointer form: output may be null or the input itself, and then nothing is copied.
    int32_t TransformBlock(const void* input, int32_t count, void* output);

    // Feeds the last bytes (none for a null pointer or a count of 0), finishes, stores
    // the digest in HashValue and sets State to 0; it does not call Initialize.
    void TransformFinalBlock(const TBytes& buffer, int32_t offset, int32_t count);
    void TransformFinalBlock(const void* data = nullptr, int32_t count = 0);
    void TransformFinalBuffer(const TBytes& buffer, int32_t count);

    // The digest of the bytes fed so far plus these; the object is initialised again
    // afterwards. State is left as it was.
    TBytes ComputeHash(const TBytes& buffer) override;
    TBytes ComputeHash(const TBytes& buffer, int32_t offset, int32_t count) override;
    TBytes ComputeHashRange(const TBytes& buffer, int32_t offset, int32_t count) {
        return ComputeHash(buffer, offset, count);
    }
    TBytes ComputeHash(const void* data, int32_t count);

    // The digest of the last final step; empty before the first.
    const TBytes& HashValue() const { return FHashValue; }
    // 1 once bytes were fed through Update or TransformBlock; 0 after a final step,
    // in a new object and after the Initialize of a keyed digest.
    int32_t State() const { return FState; }

protected:
    THashAlgorithm() = default;

    // The second step of Create: a digest is ready for data once created.
    virtual void Init() { Initialize(); }
    template <class T> static std::unique_ptr<T> Construct() {
        std::unique_ptr<T> obj(new T());
        obj->Init();
        return obj;
    }

    // Absorbs count bytes at data; a null pointer or a count below 1 absorbs nothing.
    virtual void HashCore(const uint8_t* data, int32_t count) = 0;
    // Completes the message and returns its digest; the state is spent afterwards.
    virtual TBytes HashFinal() = 0;

    TBytes FHashValue;
    int32_t FState = 0;
};

// Declares the class-level members of a hash class: its name and base, its digest
// length, its Create() and its class value.
#define TESSALY_HASH_CLASS(Name, Base, DigestSize)                                                           \
    TESSALY_CLASS(Name, Base)                                                                                \
    friend class ::tessaly::THashAlgorithm;                                                                  \
                                                                                                             \
public:                                                                                                      \
    static int32_t GetDigestSize() {                                                                         \
        return DigestSize;                                                                                   \
    }                                                                                                        \
    static std::unique_ptr<Name> Create() {                                                                  \
        return Construct<Name>();                                                                            \
    }                                                                                                        \
    static ::tessaly::THashAlgorithmClass ClassRef() {                                                       \
        return ::tessaly::THashAlgorithmClass::Of<Name>();                                                   \
    }                                                                                                        \
    ::tessaly::THashAlgorithmClass GetClass() const override {                                               \
        return ClassRef();                                                                                   \
    }

} // namespace tessaly
