/*
 * Draws funnel down one path: a generator's RandomRange checks the range and passes to Random,
 * which calls SystemRandomBytes, which loops over the function held in GGetRandom. The generator
 * objects add only a size and a locked byte counter. Four holders keep the process-wide instances;
 * QvRNGInitialize must fill them before the accessor functions are used, and QvRNGFinalize empties
 * them.
 */
#include "crypto/QvRNG.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

#include "crypto/QvBitUtils.h"
#include "runtime/RtlException.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

ssize_t KernelGetRandom(void* buffer, size_t count, unsigned int flags) {
    return ::getrandom(buffer, count, flags);
}

// Shared by all generators, so a replacement made through SetGetRandomCall affects every one of
// them.
std::atomic<TGetRandomCall> GGetRandom{&KernelGetRandom};

using TRandomRef = std::shared_ptr<IHxRandom>;

TUnitObject<TRandomRef> GSharedRandom{"The shared random generator", "QvRNG"};
TUnitObject<TRandomRef> GHxSharedRandom{"The secure side's random generator", "QvRNG"};
TUnitObject<TRandomRef> GBigIntegerRandom{"The big integers' random generator", "QvRNG"};
TUnitObject<TRandomRef> GEncryptionRandom{"The field encryption's random generator", "QvRNG"};

} // namespace

void SystemRandomBytes(void* buffer, size_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    // Loaded once, so one fill stays with the same function even if another thread swaps it
    // midway.
    const TGetRandomCall call = GGetRandom.load(std::memory_order_acquire);
    while (count > 0) {
        // Flags 0: the urandom pool, which blocks only until the kernel has seeded it.
        const ssize_t got = call(p, count, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because the wipe and the building of the message may overwrite errno.
            const int error = errno;
            // Nothing half-filled reaches a caller that catches and carries on.
            SecureZero(buffer, static_cast<size_t>(p - static_cast<uint8_t*>(buffer)) + count);
            // The wipe above spans the whole request: with 48 bytes asked and 16 delivered, p has
            // advanced 16 and count is 32, which gives 48 again.
            throw Exception(FormatArgs, QvRNGConsts::SSystemRandomFailed, std::string(std::strerror(error)));
        }
        p += got;
        count -= static_cast<size_t>(got);
    }
}

TGetRandomCall SetGetRandomCall(TGetRandomCall call) {
    return GGetRandom.exchange(call != nullptr ? call : &KernelGetRandom, std::memory_order_acq_rel);
}

// ---- THxRandom

std::shared_ptr<THxRandom> THxRandom::Create() {
    return Construct<THxRandom>();
}

void THxRandom::SetSize(int32_t /*newSize*/) {
    FSize = 32;
}

void THxRandom::Seed(const void* /*data*/, int32_t /*offset*/, int32_t /*count*/) {}

void THxRandom::SeedBytes(const TBytes& data) {
    Seed(data.data(), 0, static_cast<int32_t>(data.size()));
}

void THxRandom::SeedFromStream(TStream& /*stream*/) {}

void THxRandom::Random(void* buffer, int32_t count) {
    if (buffer == nullptr || count <= 0)
        return;
    // Runs outside the lock, so threads do not wait for each other's reads; if it throws, the
    // counter stays unchanged.
    SystemRandomBytes(buffer, static_cast<size_t>(count));
    TLockGuard guard(FLock);
    FByteCounter += static_cast<uint32_t>(count);
}

void THxRandom::RandomRange(TBytes& buffer, int32_t offset, int32_t count) {
    // Returns before the range check, so an empty request with a bad offset raises nothing.
    if (count <= 0)
        return;
    CheckByteRange(buffer, offset, count);
    Random(buffer.data() + offset, count);
}

uint32_t THxRandom::ByteCounter() {
    TLockGuard guard(FLock);
    return FByteCounter;
}

// ---- THxRandomLFSR

std::shared_ptr<THxRandomLFSR> THxRandomLFSR::Create() {
    return Construct<THxRandomLFSR>();
}

// Construct calls Init after the constructor has finished, so the virtual call reaches this
// override and 128 replaces the initial 32.
void THxRandomLFSR::SetSize(int32_t /*newSize*/) {
    FSize = 128;
}

// ---- the process-wide generators

std::shared_ptr<IHxRandom> SharedRandom() {
    return GSharedRandom.Get();
}

std::shared_ptr<IHxRandom> HxSharedRandom() {
    return GHxSharedRandom.Get();
}

std::shared_ptr<IHxRandom> BigIntegerRandom() {
    return GBigIntegerRandom.Get();
}

std::shared_ptr<IHxRandom> EncryptionRandom() {
    return GEncryptionRandom.Get();
}

void QvRNGInitialize() {
    // Each pass creates a separate object, so no two holders share a lock or counter.
    for (auto* holder : {&GSharedRandom, &GHxSharedRandom, &GBigIntegerRandom, &GEncryptionRandom})
        holder->Start(std::make_unique<TRandomRef>(THxRandomLFSR::Create()));
}

void QvRNGFinalize() {
    // Stops in the reverse of the starting order.
    for (auto* holder : {&GEncryptionRandom, &GBigIntegerRandom, &GHxSharedRandom, &GSharedRandom})
        holder->Stop();
}

} // namespace tessaly
