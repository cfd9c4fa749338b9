#pragma once
// The base of every symmetric cipher: key, IV, counter and chaining state, the four
// modes (ECB, CBC, CTR and the authenticated mode cmGCM) over the cipher's own block
// operation, and the interface view the protocol layers drive.
//
// A cipher supplies its parameters, its key expansion and the transformation of one
// block in place (EncryptBlock, DecryptBlock); the authenticated ciphers also fill the
// four authentication hooks. The engines hand whole runs of blocks to the bulk
// routines (EncryptECB ... DecryptGCM), whose defaults apply the per-block hooks one
// after the other; a cipher with a faster way over many blocks overrides them and
// must give the same bytes and leave the same state. Partial blocks are always worked
// in the work block, never in the caller's memory.
//
// No padding is added or removed anywhere: a CBC tail of t bytes is the XOR with the
// first t bytes of the enciphered feedback register (and the register then takes the
// XOR of the whole enciphered block), an ECB tail goes through EncryptBlock in both
// directions (callers give block ciphers whole blocks in ECB), and a CTR tail uses one
// counter value whole, discarding the rest of that key-stream block.
//
// Setting a key clears the IV, the counter and the chaining state: set the IV after
// the key. In cmGCM every engine call is one complete message whose tag GetTag gives
// afterwards; decryption compares the tag itself and, when it differs, zero-fills the
// deciphered bytes before it raises "Encrypted data is corrupt".
//
// Objects are shared: Create() returns a std::shared_ptr and CreateEncryptor /
// CreateDecryptor hand out the same object as ICryptoTransform. One object serves one
// direction of one connection, one thread at a time; it takes no lock. Key schedule,
// IV, chaining value, work block, tag and the authentication buffers are overwritten
// when the object is freed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/QvCryptoTransformIntf.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlObject.h"

namespace tessaly {

namespace QvSymmetricAlgorithmConsts {
constexpr const char* SInvalidEncData = "Encrypted data is corrupt";
constexpr const char* SNoTransformDirection =
    "%s has no direction yet: call CreateEncryptor or CreateDecryptor first";
constexpr const char* SInvalidCipherMode = "Invalid cipher mode %d";
constexpr const char* SNoNonceCounter = "%s has no nonce counter: its block is %d bytes, not 12 or more";
} // namespace QvSymmetricAlgorithmConsts

// Legal key lengths in bits: MinSize + k * SkipSize for k >= 0, up to MaxSize; a
// SkipSize of 0 allows MinSize only.
struct TKeySizes {
    int32_t MaxSize = 0;
    int32_t MinSize = 0;
    int32_t SkipSize = 0;
};

class TSymmetricAlgorithm;

// What a transform view runs: EncryptBlocks after CreateEncryptor, DecryptBlocks after
// CreateDecryptor.
using TTransformBlockMethod = void (TSymmetricAlgorithm::*)(const void* source, int32_t srcOffset,
                                                            int32_t dataSize, void* dest, int32_t dstOffset);

// A cipher class as a value (T::ClassRef()): creates objects of its class and answers
// its parameters without an object. A default-made value is no class.
class TSymmetricAlgorithmClass {
public:
    using TCreate = std::shared_ptr<TSymmetricAlgorithm> (*)();
    using TGetParams = void (*)(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);

    TSymmetricAlgorithmClass() = default;
    TSymmetricAlgorithmClass(const char* name, TCreate create, TGetParams getParams)
        : FName(name), FCreate(create), FGetParams(getParams) {}

    template <class T> static TSymmetricAlgorithmClass Of() {
        return TSymmetricAlgorithmClass(
            T::StaticClassName(), []() -> std::shared_ptr<TSymmetricAlgorithm> { return T::Create(); },
            &T::GetAlgorithmParams);
    }

    bool Assigned() const { return FCreate != nullptr; }
    const char* ClassName() const { return FName; }
    // A new unkeyed object of the class; the class must be assigned.
    std::shared_ptr<TSymmetricAlgorithm> Create() const { return FCreate(); }
    void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) const;

    friend bool operator==(const TSymmetricAlgorithmClass& a, const TSymmetricAlgorithmClass& b) {
        return std::strcmp(a.FName, b.FName) == 0;
    }

private:
    const char* FName = "";
    TCreate FCreate = nullptr;
    TGetParams FGetParams = nullptr;
};

class TSymmetricAlgorithm : public TObject,
                            public ICryptoTransform,
                            public std::enable_shared_from_this<TSymmetricAlgorithm> {
    TESSALY_CLASS(TSymmetricAlgorithm, TObject)
public:
    ~TSymmetricAlgorithm() override;
    TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
    TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;

    // The base has no block, no schedule and no legal key.
    static void GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes);
    virtual TSymmetricAlgorithmClass GetClass() const { return TSymmetricAlgorithmClass(); }

    // ---- key and IV
    // KeySize := the key's length, then the cipher's key expansion; a length the class
    // does not allow raises the key-size text and leaves the object unkeyed with every
    // buffer zero.
    void SetKey(const TBytes& key);
    // An empty value is ignored; otherwise SetIVRange over the whole value.
    void SetIV(const TBytes& value);
    // The first count bytes of the IV := buffer[offset ..], the rest of the IV keeps its
    // bytes, and the feedback register := the IV. Count 0 (block size above 1) or above
    // the block size raises "Invalid Initialization Vector" and changes nothing.
    void SetIVRange(const void* buffer, int32_t offset, int32_t count) override;
    void SetIVRange(const TBytes& buffer, int32_t offset, int32_t count) override;
    // KeySize or BlockSize bytes from the system's random source, then SetKey or SetIV.
    virtual void GenerateKey();
    virtual void GenerateIV();
    // Key-set flag off; IV, feedback register, work block, key schedule and tag zero.
    void ClearBuffers();
    // IV, feedback register and tag zero.
    virtual void ClearIV();
    bool IsLegalKeySize(int32_t bits) const;
    // Work block := feedback register, then feedback register := IV: in CBC the next
    // call starts from the IV again.
    virtual void Reset();

    // ---- mode, authentication data and tag
    TCipherMode GetMode() const override { return FMode; }
    // Choosing cmGCM needs a block of a multiple of 16 bytes ("GCM supports only ...";
    // the mode stays) and, with a key set, prepares the authentication.
    void SetMode(TCipherMode value) override;
    // Kept until replaced; authenticated at the start of every message.
    void SetAdditionalData(const TBytes& value) override;
    void SetAdditionalDataRange(const void* buffer, int32_t offset, int32_t count) override;
    void SetAdditionalDataRange(const TBytes& buffer, int32_t offset, int32_t count) override;
    // The tag the next authenticated decryptions must reproduce; kept until replaced.
    void SetExpectedTag(const void* buffer, int32_t offset, int32_t count) override;
    void SetExpectedTag(const TBytes& buffer, int32_t offset, int32_t count) override;
    // A 16-byte copy of the last message's tag; outside cmGCM "GCM mode must be used".
    TBytes GetTag() const override;

    // ---- counters
    // The IV as one big-endian number of BlockSize bytes, plus one (wrapping).
    void IncrementCounter() override;
    // Bytes 4 .. 11 of the IV as one big-endian 64-bit number, plus one (wrapping);
    // the nonce step of the 12-byte AES-GCM nonce. A block under 12 bytes has no such
    // field and raises.
    void IncrementNonceCounter() override;

    // ---- the engines, in place
    void EncryptData(void* data, int32_t count);
    void DecryptData(void* data, int32_t count);
    // Copies count bytes from source to dest when they differ, then runs the engine on
    // dest.
    void EncryptMemory(const void* source, void* dest, int32_t count);
    void DecryptMemory(const void* source, void* dest, int32_t count);
    // The same between source + srcOffset and dest + dstOffset.
    void EncryptBlocks(const void* source, int32_t srcOffset, int32_t dataSize, void* dest,
                       int32_t dstOffset);
    void DecryptBlocks(const void* source, int32_t srcOffset, int32_t dataSize, void* dest,
                       int32_t dstOffset);
    void EncryptBlocks(const TBytes& source, int32_t srcOffset, int32_t dataSize, TBytes& dest,
                       int32_t dstOffset);
    void DecryptBlocks(const TBytes& source, int32_t srcOffset, int32_t dataSize, TBytes& dest,
                       int32_t dstOffset);
    // EncryptMemory in place, then Reset.
    void EncryptAndReset(void* buffer, int32_t count);
    // Authenticates buffer[offset .. offset + count - 1] without transforming it (the
    // counter steps once first, whatever the mode); tag := a copy of the result.
    void ComputeMac(TBytes& tag, const void* buffer, int32_t offset, int32_t count) override;
    void ComputeMac(TBytes& tag, const TBytes& buffer, int32_t offset, int32_t count) override;

    // ---- the transform view
    std::shared_ptr<ICryptoTransform> CreateEncryptor();
    std::shared_ptr<ICryptoTransform> CreateDecryptor();
    void TransformBlock(TBytes& buffer, int32_t offset, int32_t count) override;
    void TransformBlock(void* buffer, int32_t offset, int32_t count) override;
    int32_t TransformBlock(const TBytes& source, int32_t srcOffset, int32_t count, TBytes& dest,
                           int32_t dstOffset) override;
    int32_t TransformBlock(const void* source, int32_t srcOffset, int32_t count, void* dest,
                           int32_t dstOffset) override;
    void TransformFinalBlock(TBytes& buffer, int32_t offset, int32_t count) override;
    void TransformFinalBlock(void* buffer, int32_t offset, int32_t count) override;

    // ---- state, for callers and tests
    int32_t GetBlockSize() const override { return FBlockSize; }
    int32_t KeySize() const { return FKeySize; }
    int32_t ScheduleSize() const { return FScheduleSize; }
    const TKeySizes& KeySizes() const { return FKeySizes; }
    bool KeySet() const { return FKeySet; }
    // BlockSize bytes each.
    const uint8_t* IV() const { return FIV; }
    const uint8_t* FeedbackRegister() const { return FFeedback; }

protected:
    TSymmetricAlgorithm() = default;

    // The steps of Create: parameters from the class, buffers allocated zero, mode CBC.
    virtual void Init();
    template <class T> static std::shared_ptr<T> Construct() {
        std::shared_ptr<T> obj(new T());
        obj->Init();
        return obj;
    }

    // ---- the authentication hooks; the base's do nothing
    // Derives what the authenticator needs from the key (needs the key).
    virtual void PrepareAuthentication() {}
    // Starts one message and authenticates the additional data.
    virtual void BeginAuthentication() {}
    // Absorbs count bytes (1 to BlockSize; a short piece counts as zero-padded).
    virtual void UpdateAuthentication(const uint8_t* /*data*/, int32_t /*count*/) {}
    // Completes the message of dataCount bytes and leaves the tag in the tag buffer.
    virtual void FinishAuthentication(int32_t /*dataCount*/) {}

    // ---- the cipher's own operations
    // One block in place at data + 4 * wordOffset (any byte alignment). Count 0 is a
    // whole block; a stream cipher transforms count bytes, a block cipher ignores it.
    virtual void EncryptBlock(uint8_t* /*data*/, int32_t /*wordOffset*/, int32_t /*count*/) {}
    virtual void DecryptBlock(uint8_t* /*data*/, int32_t /*wordOffset*/, int32_t /*count*/) {}
    // CheckKey first, then the schedule, then FinishKeySetup(iv).
    virtual void ExpandKey(const TBytes& /*key*/, const uint8_t* /*iv*/) {}
    // Unkeys and clears every buffer, then refuses a length the class does not allow.
    void CheckKey(int32_t keyLength);
    // iv null: the (zero) IV is enciphered in place; another buffer: its BlockSize bytes
    // become the IV; the IV buffer itself: nothing. Then feedback := IV, keyed, and in
    // cmGCM the authentication is prepared.
    void FinishKeySetup(const uint8_t* iv);

    // ---- bulk routines over whole blocks in place (blocks >= 1)
    virtual void EncryptECB(uint8_t* data, size_t blocks);
    virtual void DecryptECB(uint8_t* data, size_t blocks);
    // Chains from the feedback register and leaves the last ciphertext block in it.
    virtual void EncryptCBC(uint8_t* data, size_t blocks);
    // Leaves the last ciphertext block in the feedback register and the work block.
    virtual void DecryptCBC(uint8_t* data, size_t blocks);
    // Per block: key stream from the IV (counter block), XOR, IncrementCounter.
    virtual void CryptCTR(uint8_t* data, size_t blocks);
    // Per block: IncrementCounter, key stream, XOR, then the ciphertext authenticated;
    // decryption authenticates the ciphertext before it deciphers it.
    virtual void EncryptGCM(uint8_t* data, size_t blocks);
    virtual void DecryptGCM(uint8_t* data, size_t blocks);

    // Enciphers a copy of the counter block into the work block.
    void KeyStreamBlock();
    void XorBlockInto(uint8_t* data, const uint8_t* with, size_t count) const;

    TTransformBlockMethod FTransform = nullptr;
    TKeySizes FKeySizes;
    bool FKeySet = false;
    TCipherMode FMode = cmCBC;
    int32_t FScheduleSize = 0;
    int32_t FKeySize = 0;
    int32_t FBlockSize = 0;
    int32_t FBlockWords = 0;
    // The raw blocks, carved from one allocation: feedback register, work block (the
    // saved feedback), IV / counter block and tag (16 bytes), then the key schedule.
    uint8_t* FFeedback = nullptr;
    uint8_t* FWorkBlock = nullptr;
    uint8_t* FIV = nullptr;
    uint8_t* FTag = nullptr;
    uint8_t* FKeySchedule = nullptr;
    TBytes FAdditionalData;
    TBytes FExpectedTag;

private:
    void CheckEngine(int32_t count) const;
    void RunEngine(bool encrypt, void* data, int32_t count);
    void RunBlocks(bool encrypt, const void* source, int32_t srcOffset, int32_t dataSize, void* dest,
                   int32_t dstOffset);
    // Raises "Encrypted data is corrupt" after zero-filling the data unless the tag
    // buffer equals the 16-byte expected tag.
    void CheckTag(uint8_t* data, int32_t count);
    void RunTransform(const void* source, int32_t srcOffset, int32_t count, void* dest, int32_t dstOffset);
    std::shared_ptr<ICryptoTransform> SelfAsTransform();

    std::unique_ptr<uint8_t[]> FStorage;
    size_t FStorageSize = 0;
};

// Declares the class-level members of a cipher class: its name and base, its Create()
// and its class value. The class also declares its static GetAlgorithmParams.
#define TESSALY_CIPHER_CLASS(Name, Base)                                                                     \
    TESSALY_CLASS(Name, Base)                                                                                \
    friend class ::tessaly::TSymmetricAlgorithm;                                                             \
                                                                                                             \
public:                                                                                                      \
    static std::shared_ptr<Name> Create() {                                                                  \
        return Construct<Name>();                                                                            \
    }                                                                                                        \
    static ::tessaly::TSymmetricAlgorithmClass ClassRef() {                                                  \
        return ::tessaly::TSymmetricAlgorithmClass::Of<Name>();                                              \
    }                                                                                                        \
    ::tessaly::TSymmetricAlgorithmClass GetClass() const override {                                          \
        return ClassRef();                                                                                   \
    }

} // namespace tessaly
