#pragma once
// Random bytes for keys, IVs, nonces, salts, padding and random numbers.
//
// Every byte comes from the kernel's random source (getrandom(2)); interrupted and
// short reads are continued, and a failure raises: a generator never hands out weak
// bytes. IHxRandom is the one way callers draw; THxRandom and THxRandomLFSR keep the
// shape of the generators (their sizes, a lock and a byte counter), but no state of
// their own feeds the output, so seeding is accepted and changes nothing. Tests that
// need repeatable bytes give the code under test an IHxRandom of their own.
//
// Process-wide generators, each its own object behind the same code, started by the
// unit QvRNG and stopped at shut-down: SharedRandom() for the database road (TLS in
// TDS, keys and certificates, curve keys, HTTP digest nonces), HxSharedRandom() for
// the tunnels and the HTTP side, BigIntegerRandom() for random big integers and
// primality tests, EncryptionRandom() for the IVs and fill bytes of encrypted field
// values. Any thread may draw from any of them at any time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "runtime/QvTypes.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

class TStream;

namespace QvRNGConsts {
constexpr const char* SSystemRandomFailed = "The system random source failed: %s";
} // namespace QvRNGConsts

// Fills count bytes at buffer from getrandom(2), continuing after EINTR and short
// reads; any other failure raises Exception with SSystemRandomFailed.
void SystemRandomBytes(void* buffer, size_t count);

// The call SystemRandomBytes makes, replaceable so that tests can feed it interrupted,
// short and failing reads. Returns the call it replaced; null restores getrandom.
using TGetRandomCall = ssize_t (*)(void* buffer, size_t count, unsigned int flags);
TGetRandomCall SetGetRandomCall(TGetRandomCall call);

class IHxRandom {
public:
    virtual ~IHxRandom() = default;
    // Accepted for the callers that seed; the output does not depend on it.
    virtual void SeedBytes(const TBytes& data) = 0;
    // Random on buffer[offset ..]; the range must lie in the array ("Offset", "Count").
    virtual void RandomRange(TBytes& buffer, int32_t offset, int32_t count) = 0;
    // Fills count bytes at buffer; a count of 0 or less does nothing.
    virtual void Random(void* buffer, int32_t count) = 0;
};

class THxRandom : public TObject, public IHxRandom {
    TESSALY_CLASS(THxRandom, TObject)
public:
    static std::shared_ptr<THxRandom> Create();
    ~THxRandom() override = default;
    THxRandom(const THxRandom&) = delete;
    THxRandom& operator=(const THxRandom&) = delete;

    // The state size in bits: 32 here, 128 for THxRandomLFSR, whatever is asked.
    virtual void SetSize(int32_t newSize);
    int32_t Size() const { return FSize; }

    // Seeding is accepted and changes nothing: the kernel's generator is seeded by the
    // kernel.
    virtual void Seed(const void* data, int32_t offset, int32_t count);
    void SeedBytes(const TBytes& data) override;
    void SeedFromStream(TStream& stream);

    void Random(void* buffer, int32_t count) override;
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override;

    // Bytes handed out so far, wrapping at 2^32.
    uint32_t ByteCounter();

protected:
    THxRandom() = default;
    // The steps of Create after construction.
    virtual void Init() { SetSize(0); }
    template <class T> static std::shared_ptr<T> Construct() {
        std::shared_ptr<T> obj(new T());
        obj->Init();
        return obj;
    }

    int32_t FSize = 32;

private:
    // Guards the byte counter; the kernel call needs no lock.
    TCriticalSection FLock;
    uint32_t FByteCounter = 0;
};

class THxRandomLFSR : public THxRandom {
    TESSALY_CLASS(THxRandomLFSR, THxRandom)
    friend class THxRandom;

public:
    static std::shared_ptr<THxRandomLFSR> Create();
    void SetSize(int32_t newSize) override;

protected:
    THxRandomLFSR() = default;
};

// The process-wide generators (see the header comment). Raise EUnitNotStarted before
// the unit QvRNG has started and after it stopped.
std::shared_ptr<IHxRandom> SharedRandom();
std::shared_ptr<IHxRandom> HxSharedRandom();
std::shared_ptr<IHxRandom> BigIntegerRandom();
std::shared_ptr<IHxRandom> EncryptionRandom();

void QvRNGInitialize();
void QvRNGFinalize();

} // namespace tessaly
