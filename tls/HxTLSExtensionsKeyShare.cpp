// The key-share extension: local shares with their own key material (EC pairs through
// the key object, RFC 7919 exponents through big integers) and the peer's shares read
// and checked on their curve or in their group.

#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

namespace {

bool IsCurveGroup(THxKExNamedGroupType group) {
    // Curve groups come first in the enumeration and share their ordinals with THxECName, so the
    // casts in MakeKeyMaterial and Decode hold only while that order is kept.
    return group < kex_ffDHE2048;
}

const TBigInteger& PrimeOf(THxKExNamedGroupType group) {
    // Takes a finite-field group only: the subtraction makes kex_ffDHE2048 index 0, and a curve
    // would give a negative one, so callers ask IsCurveGroup first.
    return FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(group - kex_ffDHE2048));
}

int32_t PrimeBytes(THxKExNamedGroupType group) {
    // The fixed width of a public value in the group, 2048 / 8 = 256 bytes for ffdhe2048.
    return PrimeOf(group).BitCount() / 8;
}

int32_t GroupIndexOfCode(uint16_t code) {
    for (int i = 0; i < HxKExNamedGroupCount; ++i)
        if (NamedGroupCodes[i] == code)
            return i;
    return -1;
}

} // namespace

TTLSKeyShareExtension::TTLSKeyShareExtension() = default;

TTLSKeyShareExtension::~TTLSKeyShareExtension() {
    Clear();
}

void TTLSKeyShareExtension::CheckIndex(int index) const {
    // Bounded by Count, not Capacity: slots past Count exist in the array but hold no share.
    if (index < 0 || index >= Count)
        throw Exception(FormatArgs, HxConsts::SListIndexError, index);
}

THxKExNamedGroupType TTLSKeyShareExtension::Groups(int index) const {
    CheckIndex(index);
    return FEntries[index].Group;
}

THxKey* TTLSKeyShareExtension::Keys(int index) const {
    CheckIndex(index);
    // Borrowed from the entry, so Clear or Decode may end its life. Null for a finite-field share,
    // for a decoded one, and for a copied one whose key has not been made yet.
    return FEntries[index].Key.get();
}

THxCustomECPoint* TTLSKeyShareExtension::PeerPoints(int index) const {
    CheckIndex(index);
    return FEntries[index].PeerPoint.get();
}

TBigInteger* TTLSKeyShareExtension::DHPrivates(int index) const {
    CheckIndex(index);
    return FEntries[index].DHPrivate.get();
}

TBigInteger* TTLSKeyShareExtension::DHPublics(int index) const {
    CheckIndex(index);
    // After Add this is the local public value, after Decode the peer's; DHPrivates tells them
    // apart, being set only together with a local pair.
    return FEntries[index].DHPublic.get();
}

const THxKeyShareEntry& TTLSKeyShareExtension::Entry(int index) const {
    CheckIndex(index);
    return FEntries[index];
}

void TTLSKeyShareExtension::Clear() {
    // Replacing an entry drops its key, points and big integers; Decode and AssignTo rely on this
    // to start from empty slots.
    for (THxKeyShareEntry& entry : FEntries)
        entry = THxKeyShareEntry();
    Count = 0;
    GreaseType = gtNone;
}

void TTLSKeyShareExtension::MakeKeyMaterial(THxKeyShareEntry& entry) {
    const THxInstance& instance = Instance != nullptr ? *Instance : DatabaseRoadInstance();
    std::shared_ptr<IHxRandom> random = instance.Random();
    if (!random)
        throw Exception("Internal Error");
    if (IsCurveGroup(entry.Group)) {
        std::shared_ptr<THxKey> key = THxKey::Create(instance);
        key->GenerateEC(static_cast<THxECName>(entry.Group), random);
        entry.Key = std::move(key);
        return;
    }
    const TBigInteger& p = PrimeOf(entry.Group);
    // An exponent of half the prime's length, as RFC 7919 groups allow.
    TBytes bytes(static_cast<size_t>(p.BitCount() / 16));
    random->Random(bytes.data(), static_cast<int32_t>(bytes.size()));
    auto priv = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(bytes));
    std::fill(bytes.begin(), bytes.end(), 0);
    entry.DHPublic = std::make_unique<TBigInteger>(FFDHE_G().ModPow(*priv, p));
    entry.DHPrivate = std::move(priv);
}

void TTLSKeyShareExtension::Add(THxKExNamedGroupType group) {
    for (int i = 0; i < Count; ++i)
        if (FEntries[i].Group == group)
            throw EHxError(seDuplicateKExNamedGroup);
    if (Count >= Capacity)
        throw EHxError(seInvalidInputArgs);
    THxKeyShareEntry entry;
    entry.Group = group;
    // Made before the entry is stored and counted, so a failure here leaves the list as it was.
    MakeKeyMaterial(entry);
    FEntries[Count++] = std::move(entry);
}

TBytes TTLSKeyShareExtension::KeyExchangeValue(int index) {
    CheckIndex(index);
    THxKeyShareEntry& entry = FEntries[index];
    if (IsCurveGroup(entry.Group)) {
        // A share copied by AssignTo has a group but no key; it gets its own here, at first use,
        // and keeps it so that later calls give the same value.
        if (!entry.Key)
            MakeKeyMaterial(entry);
        const THxECData& ec = entry.Key->ECData();
        return ec.Cryptography->EncodePoint(ec.PublicPoint.get());
    }
    if (!entry.DHPrivate)
        MakeKeyMaterial(entry);
    // A value with leading zero bytes is still sent at the prime's full width, the only length
    // Decode accepts.
    return entry.DHPublic->GetBytesPadded(PrimeBytes(entry.Group));
}

void TTLSKeyShareExtension::Encode(THandshakeMessage& message) {
    int shares = ConnectionEnd == ceServer ? std::min(Count, 1) : Count;
    if (HelloRetryRequest && ConnectionEnd == ceServer) {
        if (shares > 0)
            message.WriteUInt16(NamedGroupCodes[FEntries[0].Group]);
        return;
    }
    // Values are built first because the client's list length is written ahead of the shares, and
    // a value too long for its 16-bit length then stops the work before anything is written.
    std::vector<TBytes> values;
    values.reserve(static_cast<size_t>(shares));
    for (int i = 0; i < shares; ++i) {
        values.push_back(KeyExchangeValue(i));
        CheckVectorLength(values.back(), 2);
    }
    if (ConnectionEnd == ceClient) {
        // Each share costs its value plus 2 bytes of group and 2 of length, so one 32-byte value
        // makes 36; the GREASE share adds 2 + 2 + 1 = 5, for a total of 41.
        size_t total = GreaseType != gtNone ? 5 : 0;
        for (const TBytes& v : values)
            total += v.size() + 4;
        if (total > 0xFFFF)
            throw EHxError(seInvalidInputArgs);
        message.WriteUInt16(static_cast<uint16_t>(total));
        if (GreaseType != gtNone) {
            message.WriteUInt16(GreaseValues[GreaseType]);
            message.WriteUInt16(1);
            message.WriteUInt8(0);
        }
    }
    for (int i = 0; i < shares; ++i) {
        message.WriteUInt16(NamedGroupCodes[FEntries[i].Group]);
        message.WriteVector16(values[static_cast<size_t>(i)]);
    }
}

void TTLSKeyShareExtension::Decode(THandshakeMessage& message) {
    Clear();
    // A client's body holds at least the list's length (which may be 0, asking for a
    // retry); nothing at all is a malformed extension, not an empty offer.
    if (message.Remaining() == 0) {
        if (ConnectionEnd == ceServer)
            throw EHxError(seInvalidMessage);
        return;
    }
    int32_t remaining;
    if (ConnectionEnd == ceClient) {
        remaining = message.Remaining();
    } else {
        remaining = message.ReadUInt16();
        if (remaining != message.Remaining())
            throw EHxError(seInvalidMessage);
    }
    while (remaining > 0) {
        uint16_t code = message.ReadUInt16();
        remaining -= 2;
        int32_t index = GroupIndexOfCode(code);
        if (index < 0) {
            // A client can only be answered in a group it knows; a server passes over unknown
            // groups, GREASE among them, by their length.
            if (ConnectionEnd == ceClient)
                throw EHxError(seInvalidEllipticCurveName);
            if (remaining > 1) {
                int32_t length = message.ReadUInt16();
                remaining -= length + 2;
                if (remaining < 0)
                    throw EHxError(seWrongExtensionData);
                message.Skip(length);
            }
            continue;
        }
        auto group = static_cast<THxKExNamedGroupType>(index);
        for (int i = 0; i < Count; ++i)
            if (FEntries[i].Group == group)
                throw EHxError(seDuplicateKExNamedGroup);
        if (Count >= Capacity)
            throw EHxError(seInvalidMessage);
        THxKeyShareEntry& entry = FEntries[Count];
        entry.Group = group;
        ++Count;
        if (remaining <= 1 && ConnectionEnd == ceClient)
            continue; // a HelloRetryRequest names the group alone
        int32_t length = message.ReadUInt16();
        // With 36 bytes left, the group code takes 2 and a 32-byte value 32 + 2, leaving 0; a
        // length that reaches past the list turns the count negative.
        remaining -= length + 2;
        if (remaining < 0)
            throw EHxError(seWrongExtensionData);
        // An empty key_exchange is a share that is no point and no value of the group: an
        // invalid share like any other, which RFC 8446 4.2.8 answers with
        // illegal_parameter (the entry itself is whole).
        if (length == 0)
            throw EHxError(IsCurveGroup(group) ? seWrongECPointFormat : seWrongExtensionData);
        TBytes value = message.ReadBytes(length);
        if (IsCurveGroup(group)) {
            entry.Curve = CreateNamedCurve(static_cast<THxECName>(group));
            try {
                entry.PeerPoint = entry.Curve->DecodePoint(value, 0, length);
            } catch (const EHxError&) {
                throw EHxError(seWrongECPointFormat);
            }
            // Z = 0 in projective coordinates is the point at infinity, which would make the
            // shared secret independent of the private key. Point classes without a Z skip this
            // test.
            auto* point = dynamic_cast<THxECPointBI*>(entry.PeerPoint.get());
            if (point != nullptr && (!point->Z || point->Z->BitCount() == 0))
                throw EHxError(seWrongECPointFormat);
        } else {
            const TBigInteger& p = PrimeOf(group);
            if (length != PrimeBytes(group))
                throw EHxError(seWrongExtensionData);
            auto y = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(value));
            // 1 and p - 1 would force the shared secret to +-1: only 2 ... p - 2 is taken.
            TBigInteger upper = p.SubtractInt64(1);
            if (y->LessThan(TBigInteger::CreateFromInt64(2)) || y->GreaterOrEqual(upper))
                throw EHxError(seWrongExtensionData);
            entry.DHPublic = std::move(y);
        }
    }
    // The server picks one group, so a second share is refused even when both are well formed.
    if (ConnectionEnd == ceClient && Count != 1)
        throw EHxError(seInvalidEllipticCurveName);
}

void TTLSKeyShareExtension::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<TTLSKeyShareExtension*>(dest)) {
        // Without this, the Clear below would empty the source before it is copied.
        if (d == this)
            return;
        d->Clear();
        d->GreaseType = GreaseType;
        d->Count = Count;
        d->Instance = Instance;
        // Only the groups are copied, not the key material, so the two objects share no private
        // key; the copy makes its own in KeyExchangeValue.
        for (int i = 0; i < Count; ++i)
            d->FEntries[i].Group = FEntries[i].Group;
        return;
    }
    TTLSHelloExtension::AssignTo(dest);
}

} // namespace tessaly
