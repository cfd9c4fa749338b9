#pragma once
// Sets over small enumerations. A status or capability set is tested with Has(),
// never compared whole where a single member is meant.
//
// TEnumSet<E>: one bit per ordinal of E, as the component model's set types are.
// TFlags<E, U>: the bits of a wire field (packet status, DONE status, column flags),
// where each member of E is already its mask:
//
//     enum TDoneStatus : uint16_t { dsMore = 0x01, dsError = 0x02, dsCount = 0x10 };
//     TFlags<TDoneStatus, uint16_t> status(c.ReadUInt16LE("status"));
//     if (status.Has(dsCount)) ...
//
// Bits no member names are kept, so a value read from the wire is written back as it came.

#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

namespace tessaly {

template <class E, size_t N = 64> class TEnumSet {
public:
    constexpr TEnumSet() = default;
    TEnumSet(std::initializer_list<E> members) {
        for (E e : members)
            Include(e);
    }

    bool Has(E e) const { return FBits.test(Index(e)); }
    TEnumSet& Include(E e) {
        FBits.set(Index(e));
        return *this;
    }
    TEnumSet& Exclude(E e) {
        FBits.reset(Index(e));
        return *this;
    }
    bool Empty() const { return FBits.none(); }
    size_t Count() const { return FBits.count(); }
    void Clear() { FBits.reset(); }

    TEnumSet operator|(const TEnumSet& other) const { return TEnumSet(FBits | other.FBits); }
    TEnumSet operator&(const TEnumSet& other) const { return TEnumSet(FBits & other.FBits); }
    TEnumSet operator-(const TEnumSet& other) const { return TEnumSet(FBits & ~other.FBits); }
    TEnumSet& operator|=(const TEnumSet& other) {
        FBits |= other.FBits;
        return *this;
    }
    bool operator==(const TEnumSet& other) const { return FBits == other.FBits; }
    bool operator!=(const TEnumSet& other) const { return FBits != other.FBits; }

private:
    explicit TEnumSet(const std::bitset<N>& bits) : FBits(bits) {}
    static size_t Index(E e) { return static_cast<size_t>(e); }

    std::bitset<N> FBits;
};

template <class E, class U> class TFlags {
    static_assert(std::is_unsigned_v<U>, "TFlags holds an unsigned wire field");

public:
    constexpr TFlags() = default;
    constexpr explicit TFlags(U bits) : FBits(bits) {}
    constexpr TFlags(std::initializer_list<E> members) {
        for (E e : members)
            FBits |= Mask(e);
    }

    // Every bit of the member's mask is set. A member whose mask is 0 is never held.
    constexpr bool Has(E e) const { return Mask(e) != 0 && (FBits & Mask(e)) == Mask(e); }
    constexpr bool HasAny(TFlags other) const { return (FBits & other.FBits) != 0; }
    constexpr TFlags& Include(E e) {
        FBits = static_cast<U>(FBits | Mask(e));
        return *this;
    }
    constexpr TFlags& Exclude(E e) {
        FBits = static_cast<U>(FBits & ~Mask(e));
        return *this;
    }
    constexpr TFlags& Set(E e, bool on) { return on ? Include(e) : Exclude(e); }
    constexpr U Bits() const { return FBits; }
    constexpr bool Empty() const { return FBits == 0; }
    // The bits outside the given members: flags this side does not know.
    constexpr U Unknown(TFlags known) const { return static_cast<U>(FBits & ~known.FBits); }

    constexpr TFlags operator|(TFlags other) const { return TFlags(static_cast<U>(FBits | other.FBits)); }
    constexpr TFlags operator&(TFlags other) const { return TFlags(static_cast<U>(FBits & other.FBits)); }
    constexpr TFlags& operator|=(TFlags other) {
        FBits = static_cast<U>(FBits | other.FBits);
        return *this;
    }
    constexpr bool operator==(const TFlags& other) const = default;

private:
    static constexpr U Mask(E e) { return static_cast<U>(e); }

    U FBits = 0;
};

} // namespace tessaly
