// The key object: data, sizes, equality, fingerprints, copies, EC pairs, dependents.

#include "pki/HxKey.h"

#include <string>

#include "crypto/HxAlgorithmSupport.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace {

// Null stays null, so the copy of a public key has no private value either and GetIsPrivate
// answers the same for both.
std::unique_ptr<TBigInteger> CopyValue(const std::unique_ptr<TBigInteger>& value) {
    return value ? std::make_unique<TBigInteger>(*value) : nullptr;
}

// An absent value is unequal to anything, another absent value included.
bool SameValue(const std::unique_ptr<TBigInteger>& a, const std::unique_ptr<TBigInteger>& b) {
    return a && b && a->IsEqual(*b);
}

// The copy must be of the source's own class, so the dynamic type picks the Create. Whatever is
// neither X25519 nor F2m is taken as Fp; a new curve class needs its own branch here.
std::unique_ptr<THxCustomECCryptography> NewCurveOfClass(const THxCustomECCryptography& source) {
    std::unique_ptr<THxCustomECCryptography> curve;
    if (dynamic_cast<const THxECCryptographyX25519*>(&source) != nullptr)
        curve = THxECCryptographyX25519::Create();
    else if (dynamic_cast<const THxECCryptographyF2m*>(&source) != nullptr)
        curve = THxECCryptographyF2m::Create();
    else
        curve = THxECCryptographyFp::Create();
    curve->Assign(&source);
    return curve;
}

std::unique_ptr<THxCustomECPoint> CopyPoint(const THxCustomECPoint& source) {
    std::unique_ptr<THxCustomECPoint> point;
    if (dynamic_cast<const THxECPointX25519*>(&source) != nullptr)
        point = std::make_unique<THxECPointX25519>();
    else
        point = std::make_unique<THxECPointBI>();
    point->Assign(&source);
    return point;
}

// The private value is either a 32-byte field or a big integer. Another type gives nullptr, and
// the copied key would then count as public.
std::unique_ptr<TPersistent> CopyPrivate(const TPersistent& source) {
    if (const auto* bytes = dynamic_cast<const T32BytesField*>(&source)) {
        auto copy = T32BytesField::Create();
        copy->Assign(bytes);
        return copy;
    }
    if (const auto* value = dynamic_cast<const TBigInteger*>(&source))
        return std::make_unique<TBigInteger>(*value);
    return nullptr;
}

// Values compare only within one representation: a 32-byte field never equals a big integer, even
// for the same number. Null is unequal to everything, as in SameValue.
bool SamePrivate(const TPersistent* a, const TPersistent* b) {
    if (a == nullptr || b == nullptr)
        return false;
    const auto* ba = dynamic_cast<const T32BytesField*>(a);
    const auto* bb = dynamic_cast<const T32BytesField*>(b);
    if (ba != nullptr && bb != nullptr)
        return ba->IsEqual(bb);
    const auto* ia = dynamic_cast<const TBigInteger*>(a);
    const auto* ib = dynamic_cast<const TBigInteger*>(b);
    return ia != nullptr && ib != nullptr && ia->IsEqual(ib);
}

} // namespace

THxKey::THxKey(const THxInstance& instance) : THxStorageItem(instance) {}

THxKey::~THxKey() {
    // The base destructor cannot reach this class's FreeData; the members wipe
    // themselves as they go.
    FreeData();
}

const THxStorageItemClass& THxKey::ItemClass() const {
    return StorageItemClassOf<THxKey>();
}

void THxKey::RaiseInvalidAlgorithm(const char* operation) const {
    throw Exception(
        Format(HxKeyConsts::SInternalError, operation, "FAlgorithm", std::to_string(int(FAlgorithm))));
}

int32_t THxKey::GetKeySize() const {
    if (!Ready())
        return 0;
    switch (FAlgorithm) {
    case aaDSA:
        // Rounds up to whole bytes: 1024 bits give 1031 / 8 = 128, and 1025 bits give 1032 / 8 =
        // 129.
        return FDSA.P ? (FDSA.P->BitCount() + 7) / 8 : 0;
    case aaRSA:
        return FRSA.N ? (FRSA.N->BitCount() + 7) / 8 : 0;
    case aaEC:
        return FEC.Cryptography ? FEC.Cryptography->Size : 0;
    default:
        RaiseInvalidAlgorithm("THxKey.GetKeySize");
    }
}

int32_t THxKey::GetBitCount() const {
    if (!Ready())
        return 0;
    switch (FAlgorithm) {
    case aaDSA:
        return FDSA.P ? FDSA.P->BitCount() : 0;
    case aaRSA:
        return FRSA.N ? FRSA.N->BitCount() : 0;
    case aaEC:
        return FEC.Cryptography ? FEC.Cryptography->GetKeySize() : 0;
    default:
        RaiseInvalidAlgorithm("THxKey.GetBitCount");
    }
}

bool THxKey::GetIsWithinBounds() const {
    if (!Ready())
        return false;
    switch (FAlgorithm) {
    case aaRSA: {
        if (!FRSA.N || !FRSA.E || FRSA.N->IsNegative() || FRSA.E->IsNegative())
            return false;
        const int32_t exponentBits = FRSA.E->BitCount();
        // At least two bits and odd means at least 3: the exponent 1 has one bit and fails, while
        // 65537 has 17 bits and passes.
        return FRSA.N->BitCount() <= MaxRSAModulusBits && exponentBits >= 2 &&
               exponentBits <= MaxRSAExponentBits && FRSA.E->IsOdd();
    }
    case aaDSA: {
        if (!FDSA.P || !FDSA.Q || !FDSA.G || FDSA.P->IsNegative() || FDSA.Q->IsNegative())
            return false;
        const int32_t qBits = FDSA.Q->BitCount();
        return FDSA.P->BitCount() <= MaxDSAPrimeBits && (qBits == 160 || qBits == 224 || qBits == 256);
    }
    // Curve keys land here and pass without a look at their data. Unlike the size accessors, this
    // method does not raise for an unknown algorithm.
    default:
        return true;
    }
}

// One member decides for each family. SetRSAKey relies on the same rule: without D it drops the
// other private values, so a key is never half private.
bool THxKey::GetIsPrivate() const {
    if (!Ready())
        return false;
    switch (FAlgorithm) {
    case aaDSA:
        return FDSA.X != nullptr;
    case aaRSA:
        return FRSA.D != nullptr;
    case aaEC:
        return FEC.PrivateKey != nullptr;
    default:
        RaiseInvalidAlgorithm("THxKey.GetIsPrivate");
    }
}

bool THxKey::IsEqual(const THxStorageItem* item) const {
    const auto* other = dynamic_cast<const THxKey*>(item);
    if (other == nullptr || !THxStorageItem::IsEqual(item))
        return false;
    // Loading fills the data; the comparison itself changes nothing.
    const_cast<THxKey*>(this)->CheckReady();
    const_cast<THxKey*>(other)->CheckReady();
    if (FAlgorithm != other->FAlgorithm)
        return false;
    // A private key therefore equals its own public half; the private values count only when both
    // sides have them.
    const bool both = GetIsPrivate() && other->GetIsPrivate();
    switch (FAlgorithm) {
    case aaDSA: {
        const THxDSAData &a = FDSA, &b = other->FDSA;
        if (!SameValue(a.G, b.G) || !SameValue(a.P, b.P) || !SameValue(a.Q, b.Q) || !SameValue(a.Y, b.Y))
            return false;
        return !both || SameValue(a.X, b.X);
    }
    case aaRSA: {
        const THxRSAData &a = FRSA, &b = other->FRSA;
        if (!SameValue(a.E, b.E) || !SameValue(a.N, b.N))
            return false;
        // DP and DQ are left out because they follow from D, P and Q.
        return !both || (SameValue(a.D, b.D) && SameValue(a.P, b.P) && SameValue(a.Q, b.Q) &&
                         SameValue(a.InverseQ, b.InverseQ));
    }
    case aaEC: {
        const THxECData &a = FEC, &b = other->FEC;
        // A key without a curve or a point is unequal to everything, itself included. The curves
        // are compared before the points, since coordinates mean nothing across different curves.
        if (!a.Cryptography || !b.Cryptography || !a.PublicPoint || !b.PublicPoint)
            return false;
        if (!a.Cryptography->IsSameCurve(b.Cryptography.get()) ||
            !a.PublicPoint->IsEqual(b.PublicPoint.get()))
            return false;
        return !both || SamePrivate(a.PrivateKey.get(), b.PrivateKey.get());
    }
    default:
        return false;
    }
}

TBytes THxKey::GetFingerprint(THxHashAlgorithm hash) {
    // The blob encoder does not test Ready, so the key has to be loaded here first.
    CheckReady();
    std::unique_ptr<THashAlgorithm> h = CipherFactory::CreateHash(hash);
    return h->ComputeHash(EncodeSSHPublicKeyBlob());
}

std::string THxKey::GetFingerprintText(THxHashAlgorithm hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const TBytes digest = GetFingerprint(hash);
    std::string text;
    for (size_t i = 0; i < digest.size(); ++i) {
        // The separator goes before every pair but the first, so n bytes give 3n - 1 characters:
        // the bytes 0A FF become "0a:ff", and an empty digest gives an empty text.
        if (i > 0)
            text += ':';
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

TBytes THxKey::ExportSSHPublicKeyBlob() {
    CheckReady();
    return EncodeSSHPublicKeyBlob();
}

void THxKey::ImportSSHPublicKeyBlob(const TBytes& blob) {
    {
        TLockGuard guard(ItemLock());
        SetReady(false);
        try {
            DecodeSSHPublicKeyBlob(blob);
        } catch (...) {
            // The decoder may have filled some values before it failed; they are dropped so that
            // no mixture of old and new data stays behind. The rethrow also skips Changed, so a
            // failed import is neither saved nor announced.
            FreeData();
            throw;
        }
    }
    Changed();
}

void THxKey::SetPSSParams(const THxPSSParams& params) {
    TLockGuard guard(ItemLock());
    FPSSParams.Assign(&params);
}

void THxKey::SetOAEPParams(const THxOAEPParams& params) {
    TLockGuard guard(ItemLock());
    FOAEPParams.Assign(&params);
}

// The list holds weak pointers, so the key does not keep its dependents alive, and no ownership
// cycle arises when a dependent holds the key.
void THxKey::AddDependent(const std::shared_ptr<THxStorageItem>& item) {
    if (!item || dynamic_cast<IHxKeyDependent*>(item.get()) == nullptr)
        return;
    TLockGuard guard(ItemLock());
    FDependents.push_back(item);
}

void THxKey::RemoveDependent(const THxStorageItem* item) {
    TLockGuard guard(ItemLock());
    for (auto it = FDependents.begin(); it != FDependents.end(); ++it) {
        // Matches only while the item is still owned by a shared_ptr, because an expired entry
        // locks to null. One call removes one entry, so an item added twice needs two calls.
        if (it->lock().get() == item) {
            FDependents.erase(it);
            return;
        }
    }
}

void THxKey::CheckKeyReady() const {
    if (!Ready())
        RaiseBrokenKey();
}

void THxKey::RaiseBrokenKey() {
    throw EHxError(seBrokenKey);
}

void THxKey::RaisePassphraseError(const std::string& passphrase) {
    if (passphrase.empty())
        throw EHxError::CreateFmt(HxKeyConsts::SPassphraseRequired, sePasswordNotSpecified);
    throw EHxError::CreateFmt(HxKeyConsts::SWrongPassphrase, seBrokenKey);
}

// The texts are compared because the code seBrokenKey is also raised by RaiseBrokenKey for plain
// bad data. Both messages must stay free of format placeholders, or the raised text would no
// longer equal the constant.
bool THxKey::IsPassphraseError(const EHxError& error) {
    return error.Message() == HxKeyConsts::SPassphraseRequired ||
           error.Message() == HxKeyConsts::SWrongPassphrase;
}

void THxKey::RaiseUnsupportedKeyAlgorithm(const std::string& name) {
    throw EHxError::CreateFmt(HxKeyConsts::SUnsupportedKeyAlgorithm, seUnknownAlgorithm, name);
}

void THxKey::SetStorageList(const std::shared_ptr<THxStorageList>& value) {
    // Setting the same list again skips the check, so it succeeds even for a key that a
    // certificate uses.
    if (value != StorageList()) {
        TLockGuard guard(ItemLock());
        for (const std::weak_ptr<THxStorageItem>& weak : FDependents) {
            const std::shared_ptr<THxStorageItem> item = weak.lock();
            // An expired entry gives a null item, the cast of null gives null, and the entry is
            // passed over. Dependents that are not certificates do not hold the key back.
            const auto* dependent = dynamic_cast<const IHxKeyDependent*>(item.get());
            if (dependent != nullptr && dependent->IsCertificate())
                throw EHxError(seCertStorageCannotBeChanged);
        }
    }
    THxStorageItem::SetStorageList(value);
}

void THxKey::Assign(const TPersistent* source) {
    THxStorageItem::Assign(source);
    // Assigning a key to itself changes nothing, so nobody is told.
    if (source != this && dynamic_cast<const THxKey*>(source) != nullptr)
        NotifyDependents();
}

// Saving comes first: if it raises, the dependents are not told.
void THxKey::Changed() {
    SaveToStorage();
    NotifyDependents();
}

// Strong references are collected under the lock and called after it. This keeps each item alive
// through its call and lets KeyChanged add or remove dependents without disturbing the loop. An
// exception from one item stops the loop, and the items after it are not told.
void THxKey::NotifyDependents() {
    std::vector<std::shared_ptr<THxStorageItem>> dependents;
    {
        TLockGuard guard(ItemLock());
        for (const std::weak_ptr<THxStorageItem>& weak : FDependents)
            if (std::shared_ptr<THxStorageItem> item = weak.lock())
                dependents.push_back(std::move(item));
    }
    // The reference cast would throw on a wrong type, but AddDependent admits only items that
    // implement IHxKeyDependent.
    for (const std::shared_ptr<THxStorageItem>& item : dependents)
        dynamic_cast<IHxKeyDependent&>(*item).KeyChanged(*this);
}

// The order is the caller's source, the key's own, then the instance's, so a source set by
// SetRandom wins over the instance's but not over an argument.
std::shared_ptr<IHxRandom> THxKey::RandomSource(const std::shared_ptr<IHxRandom>& random) const {
    if (random)
        return random;
    if (FRandom)
        return FRandom;
    if (!Instance().Random())
        throw Exception(HxKeyConsts::SNoRandom);
    return Instance().Random();
}

// Takes over the algorithm, the values and the scheme parameters. The random source, the
// dependents and the blinding pair are not copied: the first two belong to this object, and
// FreeData has dropped the pair.
void THxKey::InternalAssign(const THxStorageItem* source) {
    const auto* other = dynamic_cast<const THxKey*>(source);
    // A null source fails the first test, so its instance is never read. Instances are compared by
    // address: a key of the other road is refused even when its data would fit.
    if (other == nullptr || &source->Instance() != &Instance())
        RaiseInvalidObjectClass(StaticClassName(), source != nullptr ? source->ClassName() : "nil");
    // Must come before FreeData, which would otherwise destroy the very values about to be copied.
    if (other == this)
        return;
    TLockGuard guard(ItemLock());
    FreeData();
    // The source's lock keeps its values still while they are copied.
    TLockGuard sourceGuard(other->ItemLock());
    FAlgorithm = other->FAlgorithm;
    switch (FAlgorithm) {
    case aaDSA:
        FDSA.X = CopyValue(other->FDSA.X);
        FDSA.G = CopyValue(other->FDSA.G);
        FDSA.P = CopyValue(other->FDSA.P);
        FDSA.Q = CopyValue(other->FDSA.Q);
        FDSA.Y = CopyValue(other->FDSA.Y);
        break;
    case aaRSA:
        FRSA.D = CopyValue(other->FRSA.D);
        FRSA.P = CopyValue(other->FRSA.P);
        FRSA.Q = CopyValue(other->FRSA.Q);
        FRSA.InverseQ = CopyValue(other->FRSA.InverseQ);
        FRSA.DP = CopyValue(other->FRSA.DP);
        FRSA.DQ = CopyValue(other->FRSA.DQ);
        FRSA.E = CopyValue(other->FRSA.E);
        FRSA.N = CopyValue(other->FRSA.N);
        break;
    case aaEC:
        FEC.ECName = other->FEC.ECName;
        // FreeData has already reset these three pointers, so a part missing in the source stays
        // null here.
        if (other->FEC.Cryptography)
            FEC.Cryptography = NewCurveOfClass(*other->FEC.Cryptography);
        if (other->FEC.PublicPoint)
            FEC.PublicPoint = CopyPoint(*other->FEC.PublicPoint);
        if (other->FEC.PrivateKey)
            FEC.PrivateKey = CopyPrivate(*other->FEC.PrivateKey);
        break;
    default:
        break;
    }
    FPSSParams.Assign(&other->FPSSParams);
    FOAEPParams.Assign(&other->FOAEPParams);
    // Readiness is copied as it stands, so a copy of a key without loaded data is not taken for a
    // usable one.
    SetReadyFlag(other->Ready());
}

// InternalAssign and the setters call this with the item lock already held, so that lock has to be
// re-entrant. The algorithm, the curve name, the scheme parameters and the dependents survive, and
// Ready is left to the caller.
void THxKey::FreeData() {
    TLockGuard guard(ItemLock());
    FDSA = THxDSAData();
    FRSA = THxRSAData();
    // The pair belongs to the old N and E and goes with them.
    FRSABlinding = TRSABlinding();
    FEC.Cryptography.reset();
    FEC.PublicPoint.reset();
    FEC.PrivateKey.reset();
}

// Ready is dropped first and set again only after every check has passed. A failure clears the
// data and rethrows before Changed, so neither the storage nor the dependents see a broken key.
void THxKey::SetRSAKey(THxRSAData data) {
    {
        TLockGuard guard(ItemLock());
        SetReady(false);
        FAlgorithm = aaRSA;
        FRSA = std::move(data);
        try {
            if (!FRSA.E || !FRSA.N || FRSA.N->IsZeroOrNegative() || FRSA.E->IsZeroOrNegative())
                RaiseBrokenKey();
            // D marks a private key, which must then bring P, Q and InverseQ; DP and DQ may be
            // absent because CompleteRSAPrivateKey recomputes them.
            if (FRSA.D) {
                if (!FRSA.P || !FRSA.Q || !FRSA.InverseQ)
                    RaiseBrokenKey();
                CompleteRSAPrivateKey();
                // Ties the factors to the modulus. With P = 11, Q = 3 and InverseQ = 4 (3 * 4 = 12
                // = 1 mod 11), N = 33 passes and N = 35 raises.
                if (!FRSA.P->Multiply(*FRSA.Q).IsEqual(*FRSA.N))
                    RaiseBrokenKey();
            } else {
                FRSA.P.reset();
                FRSA.Q.reset();
                FRSA.InverseQ.reset();
                FRSA.DP.reset();
                FRSA.DQ.reset();
            }
        } catch (...) {
            FreeData();
            throw;
        }
        SetReadyFlag(true);
    }
    Changed();
}

void THxKey::SetDSAKey(THxDSAData data) {
    {
        TLockGuard guard(ItemLock());
        SetReady(false);
        FAlgorithm = aaDSA;
        FDSA = std::move(data);
        try {
            if (!FDSA.G || !FDSA.P || !FDSA.Q || FDSA.P->IsZeroOrNegative() || FDSA.Q->IsZeroOrNegative())
                RaiseBrokenKey();
            // Y may be missing only when X is there to compute it from; a key with neither is
            // refused.
            if (!FDSA.Y) {
                if (!FDSA.X)
                    RaiseBrokenKey();
                ComputeDSAPublicKey();
            }
        } catch (...) {
            FreeData();
            throw;
        }
        SetReadyFlag(true);
    }
    Changed();
}

void THxKey::SetECKey(THxECData data) {
    {
        TLockGuard guard(ItemLock());
        SetReady(false);
        FAlgorithm = aaEC;
        FEC.ECName = data.ECName;
        FEC.Cryptography = std::move(data.Cryptography);
        FEC.PublicPoint = std::move(data.PublicPoint);
        FEC.PrivateKey = std::move(data.PrivateKey);
        try {
            if (!FEC.Cryptography)
                RaiseBrokenKey();
            if (!FEC.PublicPoint) {
                // Only an x25519-row curve with a 32-byte private value can have its missing point
                // computed here. On other curves the caller must supply the point, or the key is
                // refused.
                auto* x25519 = dynamic_cast<THxECCryptographyX25519*>(FEC.Cryptography.get());
                const auto* seed = dynamic_cast<const T32BytesField*>(FEC.PrivateKey.get());
                if (x25519 != nullptr && seed != nullptr)
                    FEC.PublicPoint = x25519->ComputePublicPoint(*seed);
                else
                    RaiseBrokenKey();
            }
        } catch (...) {
            FreeData();
            throw;
        }
        SetReadyFlag(true);
    }
    Changed();
}

void THxKey::GenerateEC(THxECName name, const std::shared_ptr<IHxRandom>& random) {
    {
        TLockGuard guard(ItemLock());
        SetReady(false);
        FEC.ECName = name;
        try {
            FEC.Cryptography = CreateNamedCurve(name);
            // GenerateKey writes its results into FEC itself, so the curve must already be in
            // place and the lock held.
            FEC.Cryptography->GenerateKey(FEC, RandomSource(random));
        } catch (...) {
            FreeData();
            throw;
        }
        // Set only after generation has succeeded, unlike in the setters, which name the algorithm
        // before their checks.
        FAlgorithm = aaEC;
        SetReadyFlag(true);
    }
    Changed();
}

void HxKeyInitialize() {
    RegisterStorageItemClass(ikKey, &StorageItemClassOf<THxKey>());
}

void HxKeyFinalize() {
    // Withdraws the registration only while it is still this class's own, so a class registered
    // for ikKey in the meantime stays.
    if (RegisteredStorageItemClass(ikKey) == &StorageItemClassOf<THxKey>())
        RegisterStorageItemClass(ikKey, nullptr);
}

} // namespace tessaly
