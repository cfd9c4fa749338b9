#pragma once
// Sets over small enumerations: one bit per ordinal, as the component model's set
// types are. A status or capability set is tested with Has(), never compared whole
// where a single member is meant.

#include <bitset>
#include <cstddef>
#include <initializer_list>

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

} // namespace tessaly
