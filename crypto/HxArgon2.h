#pragma once
// Argon2 version 0x13 (RFC 9106) in its three variants: Argon2d (data-dependent
// addressing), Argon2i (data-independent) and Argon2id (independent in the first half
// of the first pass). Key files give its parameters, so cost is bounded: memory and
// passes above the ceilings of THxKdfCostLimits raise EHxError
// seUnsupportedKeyEncryption before any memory is taken.
//
// An object serves one hash: set the fields, call Hash. Lanes are filled one after
// another on the calling thread; the result equals a parallel run's. The block memory
// and the buffers holding the password are overwritten before they are released.
// Different objects may hash on different threads.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/QvTypes.h"

namespace tessaly {

// One block: 128 little-endian 64-bit words.
using TUInt64Array128 = std::array<uint64_t, 128>;

struct TArgon2Lane {
    std::vector<TUInt64Array128> Blocks;
};
using PArgon2Lane = TArgon2Lane*;
using TArgon2LaneArray = std::vector<TArgon2Lane>;

// The source of J1 (low 32 bits) and J2 (high 32 bits) for the blocks of one segment.
class IArgon2PseudoRands {
public:
    virtual ~IArgon2PseudoRands() = default;
    virtual uint64_t GetPseudoRand(int32_t index, int32_t lane, int32_t prevIndex) = 0;
};

class TArgon2 {
public:
    explicit TArgon2(int32_t hashLength);
    virtual ~TArgon2();
    TArgon2(const TArgon2&) = delete;
    TArgon2& operator=(const TArgon2&) = delete;

    // The RFC's type value y.
    virtual int32_t GetArgon2Type() const = 0;

    // HashLength bytes of tag. Raises InvalidOperationException for a tag above 1024
    // bytes, no pass, under 4 KiB of memory, no lane, or under 4 blocks per lane.
    // MemorySize holds the memory used (a multiple of 4 lanes' worth) afterwards.
    void Hash(TBytes& tag, const TBytes& password);

    TBytes AssociatedData;
    TBytes Salt;
    TBytes Secret;
    int32_t DegreeOfParallelism = 0;
    // KiB.
    int32_t MemorySize = 0;
    int32_t Iterations = 0;
    int32_t HashLength = 0;

protected:
    virtual std::unique_ptr<IArgon2PseudoRands>
    CreatePseudoRands(int32_t lanes, int32_t segmentLength, int32_t pass, int32_t lane, int32_t slice) = 0;
    std::unique_ptr<IArgon2PseudoRands> CreateIndependentRands(int32_t segmentLength, int32_t pass,
                                                               int32_t lane, int32_t slice);
    std::unique_ptr<IArgon2PseudoRands> CreateDependentRands();

    TUInt64Array128 ZeroBlock{};
    TArgon2LaneArray Lanes;

private:
    void Validate() const;
    TBytes InitialHash(const TBytes& password) const;
    void Initialize(const TBytes& h0);
    void FillMemory();
    void Finalize(TBytes& tag);
    void WipeLanes();
};

class TArgon2d : public TArgon2 {
public:
    using TArgon2::TArgon2;
    int32_t GetArgon2Type() const override { return 0; }

protected:
    std::unique_ptr<IArgon2PseudoRands> CreatePseudoRands(int32_t lanes, int32_t segmentLength, int32_t pass,
                                                          int32_t lane, int32_t slice) override;
};

class TArgon2i : public TArgon2 {
public:
    using TArgon2::TArgon2;
    int32_t GetArgon2Type() const override { return 1; }

protected:
    std::unique_ptr<IArgon2PseudoRands> CreatePseudoRands(int32_t lanes, int32_t segmentLength, int32_t pass,
                                                          int32_t lane, int32_t slice) override;
};

class TArgon2id : public TArgon2i {
public:
    using TArgon2i::TArgon2i;
    int32_t GetArgon2Type() const override { return 2; }

protected:
    std::unique_ptr<IArgon2PseudoRands> CreatePseudoRands(int32_t lanes, int32_t segmentLength, int32_t pass,
                                                          int32_t lane, int32_t slice) override;
};

// Address blocks made up front for a data-independent segment.
class TPseudoRandsArgon2i : public IArgon2PseudoRands {
public:
    explicit TPseudoRandsArgon2i(std::vector<uint64_t> values) : FValues(std::move(values)) {}
    uint64_t GetPseudoRand(int32_t index, int32_t lane, int32_t prevIndex) override;

private:
    std::vector<uint64_t> FValues;
};

// The first word of the previous block.
class TPseudoRandsArgon2d : public IArgon2PseudoRands {
public:
    explicit TPseudoRandsArgon2d(const TArgon2LaneArray& lanes) : FLanes(lanes) {}
    uint64_t GetPseudoRand(int32_t index, int32_t lane, int32_t prevIndex) override;

private:
    const TArgon2LaneArray& FLanes;
};

} // namespace tessaly
