#include "crypto/QvSymmetricAlgorithm.h"

#include <string>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvRNG.h"
#include "runtime/CLRBitConverter.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

constexpr int32_t TagSize = 16;

} // namespace

void TSymmetricAlgorithmClass::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize,
                                                  TKeySizes& keySizes) const {
    if (FGetParams != nullptr) {
        FGetParams(blockSize, scheduleSize, keySizes);
    } else {
        TSymmetricAlgorithm::GetAlgorithmParams(blockSize, scheduleSize, keySizes);
    }
}

void TSymmetricAlgorithm::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = 0;
    scheduleSize = 0;
    keySizes = TKeySizes();
}

void TSymmetricAlgorithm::Init() {
    GetClass().GetAlgorithmParams(FBlockSize, FScheduleSize, FKeySizes);
    FKeySize = FKeySizes.MaxSize / 8;
    FBlockWords = FBlockSize / 4;
    const size_t block = static_cast<size_t>(FBlockSize);
    FStorageSize = 3 * block + TagSize + static_cast<size_t>(FScheduleSize);
    FStorage = std::make_unique<uint8_t[]>(FStorageSize); // value-initialised: all zero
    FFeedback = FStorage.get();
    FWorkBlock = FFeedback + block;
    FIV = FWorkBlock + block;
    FTag = FIV + block;
    FKeySchedule = FTag + TagSize;
    FMode = cmCBC;
    FKeySet = false;
}

TSymmetricAlgorithm::~TSymmetricAlgorithm() {
    SecureZero(FStorage.get(), FStorageSize);
    SecureZero(FAdditionalData);
    SecureZero(FExpectedTag);
}

// ---- key and IV

void TSymmetricAlgorithm::SetKey(const TBytes& key) {
    FKeySize = static_cast<int32_t>(key.size());
    ExpandKey(key, FIV);
}

void TSymmetricAlgorithm::SetIV(const TBytes& value) {
    if (!value.empty())
        SetIVRange(value.data(), 0, static_cast<int32_t>(value.size()));
}

void TSymmetricAlgorithm::SetIVRange(const void* buffer, int32_t offset, int32_t count) {
    if (GetBlockSize() == 1 && count == 0)
        return;
    if (count <= 0 || count > FBlockSize)
        throw Exception(HxConsts::SInvalidIV);
    std::memcpy(FIV, static_cast<const uint8_t*>(buffer) + offset, static_cast<size_t>(count));
    std::memcpy(FFeedback, FIV, static_cast<size_t>(FBlockSize));
}

void TSymmetricAlgorithm::SetIVRange(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    SetIVRange(buffer.data(), offset, count);
}

void TSymmetricAlgorithm::GenerateKey() {
    TBytes key(static_cast<size_t>(FKeySize));
    SystemRandomBytes(key.data(), key.size());
    try {
        SetKey(key);
    } catch (...) {
        SecureZero(key);
        throw;
    }
    SecureZero(key);
}

void TSymmetricAlgorithm::GenerateIV() {
    TBytes iv(static_cast<size_t>(FBlockSize));
    SystemRandomBytes(iv.data(), iv.size());
    SetIV(iv);
}

void TSymmetricAlgorithm::ClearBuffers() {
    FKeySet = false;
    SecureZero(FStorage.get(), FStorageSize);
}

void TSymmetricAlgorithm::ClearIV() {
    const size_t block = static_cast<size_t>(FBlockSize);
    SecureZero(FIV, block);
    SecureZero(FFeedback, block);
    SecureZero(FTag, TagSize);
}

bool TSymmetricAlgorithm::IsLegalKeySize(int32_t bits) const {
    if (FKeySizes.SkipSize == 0)
        return bits == FKeySizes.MinSize;
    if (bits < FKeySizes.MinSize || bits > FKeySizes.MaxSize)
        return false;
    return (bits - FKeySizes.MinSize) % FKeySizes.SkipSize == 0;
}

void TSymmetricAlgorithm::Reset() {
    const size_t block = static_cast<size_t>(FBlockSize);
    std::memcpy(FWorkBlock, FFeedback, block);
    std::memcpy(FFeedback, FIV, block);
}

void TSymmetricAlgorithm::CheckKey(int32_t keyLength) {
    ClearBuffers();
    // A length in bits beyond int32 is certainly not legal; compare in 64 bits.
    const int64_t bits = static_cast<int64_t>(keyLength) * 8;
    if (keyLength < 0 || bits > INT32_MAX || !IsLegalKeySize(static_cast<int32_t>(bits))) {
        throw Exception(FormatArgs, HxConsts::SInvalidKeySize, std::string(ClassName()),
                        FKeySizes.MinSize / 8, FKeySizes.MaxSize / 8);
    }
}

void TSymmetricAlgorithm::FinishKeySetup(const uint8_t* iv) {
    const size_t block = static_cast<size_t>(FBlockSize);
    if (iv == nullptr)
        EncryptBlock(FIV, 0, 0);
    else if (iv != FIV)
        std::memcpy(FIV, iv, block);
    std::memcpy(FFeedback, FIV, block);
    FKeySet = true;
    if (FMode == cmGCM)
        PrepareAuthentication();
}

// ---- mode, authentication data and tag

void TSymmetricAlgorithm::SetMode(TCipherMode value) {
    if (value == FMode)
        return;
    if (value > cmGCM)
        throw Exception(FormatArgs, QvSymmetricAlgorithmConsts::SInvalidCipherMode,
                        static_cast<int32_t>(value));
    if (value == cmGCM) {
        if (FBlockSize % 16 != 0)
            throw Exception(HxConsts::SGCMCannotBeUsed);
        if (FKeySet)
            PrepareAuthentication();
    }
    FMode = value;
}

void TSymmetricAlgorithm::SetAdditionalData(const TBytes& value) {
    FAdditionalData.assign(value.begin(), value.end());
}

void TSymmetricAlgorithm::SetAdditionalDataRange(const void* buffer, int32_t offset, int32_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer) + offset;
    FAdditionalData.assign(p, p + (count > 0 ? count : 0));
}

void TSymmetricAlgorithm::SetAdditionalDataRange(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    SetAdditionalDataRange(buffer.data(), offset, count);
}

void TSymmetricAlgorithm::SetExpectedTag(const void* buffer, int32_t offset, int32_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer) + offset;
    FExpectedTag.assign(p, p + (count > 0 ? count : 0));
}

void TSymmetricAlgorithm::SetExpectedTag(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    SetExpectedTag(buffer.data(), offset, count);
}

TBytes TSymmetricAlgorithm::GetTag() const {
    if (FMode != cmGCM)
        throw Exception(HxConsts::SGCMModeMustBeUsed);
    return TBytes(FTag, FTag + TagSize);
}

// ---- counters

void TSymmetricAlgorithm::IncrementCounter() {
    for (int32_t i = FBlockSize - 1; i >= 0; --i) {
        if (++FIV[i] != 0)
            break;
    }
}

void TSymmetricAlgorithm::IncrementNonceCounter() {
    if (FBlockSize < 12) {
        throw Exception(FormatArgs, QvSymmetricAlgorithmConsts::SNoNonceCounter, std::string(ClassName()),
                        FBlockSize);
    }
    PutUInt64BE(GetUInt64BE(FIV, 4) + 1, FIV, 4);
}

// ---- bulk routines

void TSymmetricAlgorithm::XorBlockInto(uint8_t* data, const uint8_t* with, size_t count) const {
    XorBuffer(data, 0, with, static_cast<int32_t>(count));
}

void TSymmetricAlgorithm::KeyStreamBlock() {
    std::memcpy(FWorkBlock, FIV, static_cast<size_t>(FBlockSize));
    EncryptBlock(FWorkBlock, 0, 0);
}

void TSymmetricAlgorithm::EncryptECB(uint8_t* data, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i)
        EncryptBlock(data, static_cast<int32_t>(i) * FBlockWords, 0);
}

void TSymmetricAlgorithm::DecryptECB(uint8_t* data, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i)
        DecryptBlock(data, static_cast<int32_t>(i) * FBlockWords, 0);
}

void TSymmetricAlgorithm::EncryptCBC(uint8_t* data, size_t blocks) {
    const size_t block = static_cast<size_t>(FBlockSize);
    const uint8_t* chain = FFeedback;
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* p = data + i * block;
        XorBlockInto(p, chain, block);
        EncryptBlock(p, 0, 0);
        chain = p;
    }
    std::memcpy(FFeedback, chain, block);
}

void TSymmetricAlgorithm::DecryptCBC(uint8_t* data, size_t blocks) {
    const size_t block = static_cast<size_t>(FBlockSize);
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* p = data + i * block;
        std::memcpy(FWorkBlock, p, block);
        DecryptBlock(p, 0, 0);
        XorBlockInto(p, FFeedback, block);
        std::memcpy(FFeedback, FWorkBlock, block);
    }
}

void TSymmetricAlgorithm::CryptCTR(uint8_t* data, size_t blocks) {
    const size_t block = static_cast<size_t>(FBlockSize);
    for (size_t i = 0; i < blocks; ++i) {
        KeyStreamBlock();
        XorBlockInto(data + i * block, FWorkBlock, block);
        IncrementCounter();
    }
}

void TSymmetricAlgorithm::EncryptGCM(uint8_t* data, size_t blocks) {
    const size_t block = static_cast<size_t>(FBlockSize);
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* p = data + i * block;
        IncrementCounter();
        KeyStreamBlock();
        XorBlockInto(p, FWorkBlock, block);
        UpdateAuthentication(p, FBlockSize);
    }
}

void TSymmetricAlgorithm::DecryptGCM(uint8_t* data, size_t blocks) {
    const size_t block = static_cast<size_t>(FBlockSize);
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* p = data + i * block;
        UpdateAuthentication(p, FBlockSize);
        IncrementCounter();
        KeyStreamBlock();
        XorBlockInto(p, FWorkBlock, block);
    }
}

// ---- the engines

void TSymmetricAlgorithm::CheckEngine(int32_t count) const {
    if (!FKeySet)
        throw Exception(FormatArgs, HxConsts::SNotInitialized, std::string(ClassName()));
    if (count < 0)
        throw ArgumentException(CLRBitConverterConsts::SCount);
}

void TSymmetricAlgorithm::RunEngine(bool encrypt, void* data, int32_t count) {
    CheckEngine(count);
    auto* p = static_cast<uint8_t*>(data);
    const size_t block = static_cast<size_t>(FBlockSize);
    const size_t blocks = static_cast<size_t>(count) / block;
    const size_t tail = static_cast<size_t>(count) % block;
    uint8_t* last = p + blocks * block;
    switch (FMode) {
    case cmECB:
        if (blocks > 0)
            encrypt ? EncryptECB(p, blocks) : DecryptECB(p, blocks);
        // Both directions: only a stream cipher's tail comes back this way.
        if (tail > 0) {
            std::memcpy(FWorkBlock, last, tail);
            EncryptBlock(FWorkBlock, 0, static_cast<int32_t>(tail));
            std::memcpy(last, FWorkBlock, tail);
        }
        break;
    case cmCBC:
        if (blocks > 0)
            encrypt ? EncryptCBC(p, blocks) : DecryptCBC(p, blocks);
        // The same in both directions, so both sides stay in step.
        if (tail > 0) {
            std::memcpy(FWorkBlock, FFeedback, block);
            EncryptBlock(FWorkBlock, 0, static_cast<int32_t>(tail));
            XorBlockInto(last, FWorkBlock, tail);
            XorBlockInto(FFeedback, FWorkBlock, block);
        }
        break;
    case cmCTR:
        if (blocks > 0)
            CryptCTR(p, blocks);
        if (tail > 0) {
            KeyStreamBlock();
            XorBlockInto(last, FWorkBlock, tail);
            IncrementCounter();
        }
        // Whatever path ran, no key stream stays behind in the work block.
        SecureZero(FWorkBlock, block);
        break;
    case cmGCM:
        BeginAuthentication();
        if (blocks > 0)
            encrypt ? EncryptGCM(p, blocks) : DecryptGCM(p, blocks);
        if (tail > 0) {
            if (!encrypt)
                UpdateAuthentication(last, static_cast<int32_t>(tail));
            IncrementCounter();
            KeyStreamBlock();
            XorBlockInto(last, FWorkBlock, tail);
            if (encrypt)
                UpdateAuthentication(last, static_cast<int32_t>(tail));
        }
        FinishAuthentication(count);
        if (!encrypt)
            CheckTag(p, count);
        break;
    }
}

void TSymmetricAlgorithm::CheckTag(uint8_t* data, int32_t count) {
    // Every tag byte is examined; a tag of another length never matches.
    const bool lengthOk = FExpectedTag.size() == static_cast<size_t>(TagSize);
    const uint32_t diff = lengthOk ? ConstantTimeCompare(FTag, FExpectedTag.data(), TagSize) : 1;
    if (diff != 0) {
        // No unauthenticated plaintext is left for a caller that ignores the error.
        SecureZero(data, static_cast<size_t>(count));
        throw Exception(QvSymmetricAlgorithmConsts::SInvalidEncData);
    }
}

void TSymmetricAlgorithm::EncryptData(void* data, int32_t count) {
    RunEngine(true, data, count);
}

void TSymmetricAlgorithm::DecryptData(void* data, int32_t count) {
    RunEngine(false, data, count);
}

void TSymmetricAlgorithm::EncryptMemory(const void* source, void* dest, int32_t count) {
    RunBlocks(true, source, 0, count, dest, 0);
}

void TSymmetricAlgorithm::DecryptMemory(const void* source, void* dest, int32_t count) {
    RunBlocks(false, source, 0, count, dest, 0);
}

void TSymmetricAlgorithm::RunBlocks(bool encrypt, const void* source, int32_t srcOffset, int32_t dataSize,
                                    void* dest, int32_t dstOffset) {
    CheckEngine(dataSize);
    const auto* from = static_cast<const uint8_t*>(source) + srcOffset;
    auto* to = static_cast<uint8_t*>(dest) + dstOffset;
    // An empty message may come from an empty array, whose data pointer is null.
    if (from != to && dataSize > 0)
        std::memmove(to, from, static_cast<size_t>(dataSize));
    RunEngine(encrypt, to, dataSize);
}

void TSymmetricAlgorithm::EncryptBlocks(const void* source, int32_t srcOffset, int32_t dataSize, void* dest,
                                        int32_t dstOffset) {
    RunBlocks(true, source, srcOffset, dataSize, dest, dstOffset);
}

void TSymmetricAlgorithm::DecryptBlocks(const void* source, int32_t srcOffset, int32_t dataSize, void* dest,
                                        int32_t dstOffset) {
    RunBlocks(false, source, srcOffset, dataSize, dest, dstOffset);
}

void TSymmetricAlgorithm::EncryptBlocks(const TBytes& source, int32_t srcOffset, int32_t dataSize,
                                        TBytes& dest, int32_t dstOffset) {
    CheckByteRange(source, srcOffset, dataSize);
    CheckByteRange(dest, dstOffset, dataSize);
    RunBlocks(true, source.data(), srcOffset, dataSize, dest.data(), dstOffset);
}

void TSymmetricAlgorithm::DecryptBlocks(const TBytes& source, int32_t srcOffset, int32_t dataSize,
                                        TBytes& dest, int32_t dstOffset) {
    CheckByteRange(source, srcOffset, dataSize);
    CheckByteRange(dest, dstOffset, dataSize);
    RunBlocks(false, source.data(), srcOffset, dataSize, dest.data(), dstOffset);
}

void TSymmetricAlgorithm::EncryptAndReset(void* buffer, int32_t count) {
    EncryptMemory(buffer, buffer, count);
    Reset();
}

void TSymmetricAlgorithm::ComputeMac(TBytes& tag, const void* buffer, int32_t offset, int32_t count) {
    CheckEngine(count);
    const auto* p = static_cast<const uint8_t*>(buffer) + offset;
    BeginAuthentication();
    IncrementCounter();
    // Poly1305 takes long runs (one 64-byte block at a time kept it on its scalar path);
    // only the last run can end in a partial block. Other authenticators take one block.
    const bool longRuns = dynamic_cast<const TCipher_Chacha20Poly1305*>(this) != nullptr;
    const int32_t run = longRuns ? FBlockSize * 1024 : FBlockSize;
    for (int32_t done = 0; done < count; done += run)
        UpdateAuthentication(p + done, count - done < run ? count - done : run);
    FinishAuthentication(count);
    tag.assign(FTag, FTag + TagSize);
}

void TSymmetricAlgorithm::ComputeMac(TBytes& tag, const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    ComputeMac(tag, buffer.data(), offset, count);
}

// ---- the transform view

std::shared_ptr<ICryptoTransform> TSymmetricAlgorithm::SelfAsTransform() {
    return shared_from_this();
}

std::shared_ptr<ICryptoTransform> TSymmetricAlgorithm::CreateEncryptor() {
    FTransform = static_cast<TTransformBlockMethod>(&TSymmetricAlgorithm::EncryptBlocks);
    return SelfAsTransform();
}

std::shared_ptr<ICryptoTransform> TSymmetricAlgorithm::CreateDecryptor() {
    FTransform = static_cast<TTransformBlockMethod>(&TSymmetricAlgorithm::DecryptBlocks);
    return SelfAsTransform();
}

void TSymmetricAlgorithm::RunTransform(const void* source, int32_t srcOffset, int32_t count, void* dest,
                                       int32_t dstOffset) {
    if (FTransform == nullptr)
        throw Exception(FormatArgs, QvSymmetricAlgorithmConsts::SNoTransformDirection,
                        std::string(ClassName()));
    (this->*FTransform)(source, srcOffset, count, dest, dstOffset);
}

void TSymmetricAlgorithm::TransformBlock(TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    RunTransform(buffer.data(), offset, count, buffer.data(), offset);
}

void TSymmetricAlgorithm::TransformBlock(void* buffer, int32_t offset, int32_t count) {
    RunTransform(buffer, offset, count, buffer, offset);
}

int32_t TSymmetricAlgorithm::TransformBlock(const TBytes& source, int32_t srcOffset, int32_t count,
                                            TBytes& dest, int32_t dstOffset) {
    CheckByteRange(source, srcOffset, count);
    CheckByteRange(dest, dstOffset, count);
    RunTransform(source.data(), srcOffset, count, dest.data(), dstOffset);
    return count;
}

int32_t TSymmetricAlgorithm::TransformBlock(const void* source, int32_t srcOffset, int32_t count, void* dest,
                                            int32_t dstOffset) {
    RunTransform(source, srcOffset, count, dest, dstOffset);
    return count;
}

void TSymmetricAlgorithm::TransformFinalBlock(TBytes& buffer, int32_t offset, int32_t count) {
    TransformBlock(buffer, offset, count);
}

void TSymmetricAlgorithm::TransformFinalBlock(void* buffer, int32_t offset, int32_t count) {
    TransformBlock(buffer, offset, count);
}

} // namespace tessaly
