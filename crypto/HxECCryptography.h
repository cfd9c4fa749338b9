#pragma once
// Elliptic-curve objects: the curve of every EC key, its points and private scalars,
// key generation, scalar multiplication, SEC 1 point encoding and ECDSA (DER or SSH
// form) over prime fields (THxECCryptographyFp) and binary fields
// (THxECCryptographyF2m), and the X25519/Ed25519 curve (THxECCryptographyX25519).
//
// Secrets and time: on prime curves every product with a secret scalar (GenerateKey,
// MultiplyPoint for ECDH, the nonce of Sign) runs on fixed-width Montgomery field
// elements with complete addition formulas, a fixed-length window and a table read
// whole for each digit; k^-1 mod n and the products with the private key are fixed
// width too; products with the base point read a table of its multiples. Verify
// works on public data: a width-5 wNAF of u1 and u2 summed in one doubling chain
// (Jacobian coordinates on the same fixed-width field). P-256 runs all of this on a
// field of its own (HxP256.h) with the same rules; a scalar of n or more, never a key or
// nonce, still takes the generic path. Binary curves are legacy (no TLS or SSH default
// offers them): they keep the big-integer formulas, which are not constant-time, and multiply by a blinded
// scalar k + r*h*n (r random, 64 bits) so the sequence of operations does not follow the key.
//
// Scalars are drawn uniformly from [1, n-1] by rejection; the ECDSA hash is cut to the
// bit length of n. ECDSA verify accepts both s and n - s (high-S signatures), as other
// common implementations do: a signature is malleable, so a caller that needs one
// encoding per signed message must demand s <= n/2 itself. Ed25519 verify is
// cofactorless and accepts small-order public keys (see HxCurve25519.h). Objects hold
// one user at a time and take no lock.

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/HxECFixedField.h"
#include "crypto/HxNamedCurves.h"
#include "crypto/QvBigInteger.h"
#include "crypto/QvRNG.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace HxECCryptographyConsts {
constexpr const char* SAbstractMethod = "Abstract method called";
constexpr const char* SAssignError = "Cannot assign a %s to a %s";
constexpr const char* SNoRandomSource = "Internal Error";
} // namespace HxECCryptographyConsts

// The private scalar of an X25519 or Ed25519 key: 32 bytes, wiped when freed.
class T32BytesField : public TPersistent {
    TESSALY_CLASS(T32BytesField, TPersistent)
public:
    T32BytesField();
    ~T32BytesField() override;
    T32BytesField(const T32BytesField&) = delete;
    T32BytesField& operator=(const T32BytesField&) = delete;
    static std::unique_ptr<T32BytesField> Create() { return std::make_unique<T32BytesField>(); }
    // The first 32 bytes; fewer than 32 raise seInvalidInputArgs: a short key must not
    // turn into the all-zero key.
    static std::unique_ptr<T32BytesField> CreateFromBytes(const TBytes& bytes);

    void Assign(const TPersistent* source) override;
    bool IsEqual(const T32BytesField* other) const;
    TBytes GetBytes() const;

    uint8_t Data[32];
};

// Points. Their fields are public: the key code and the TLS and SSH engines fill and
// read them directly.
class THxCustomECPoint : public TObject {
    TESSALY_CLASS(THxCustomECPoint, TObject)
public:
    // Both abstract here.
    virtual void Assign(const THxCustomECPoint* source);
    virtual bool IsEqual(const THxCustomECPoint* other) const;

protected:
    // "Cannot assign a <source> to a <this>".
    [[noreturn]] void AssignError(const THxCustomECPoint* source) const;
};

// A point of a prime or binary curve. Z = 1: affine (X, Y); Z = 0: the point at
// infinity; other Z only inside the big-integer formulas (Jacobian on prime curves,
// Lopez-Dahab on binary ones).
class THxECPointBI : public THxCustomECPoint {
    TESSALY_CLASS(THxECPointBI, THxCustomECPoint)
public:
    void Assign(const THxCustomECPoint* source) override;
    // Representations, not projective equivalence: each coordinate this point holds
    // must be held equal by Other.
    bool IsEqual(const THxCustomECPoint* other) const override;

    std::unique_ptr<TBigInteger> X, Y, Z;
};

class THxECPointX25519 : public THxCustomECPoint {
    TESSALY_CLASS(THxECPointX25519, THxCustomECPoint)
public:
    THxECPointX25519();
    void Assign(const THxCustomECPoint* source) override;
    bool IsEqual(const THxCustomECPoint* other) const override;

    uint8_t Data[32];
};

class THxCustomECCryptography;
struct TFixedCurve;
namespace ECFixed {
class TMontField;
}

// The elliptic-curve part of a key; the key owns all three objects.
struct THxECData {
    THxECName ECName = x25519;
    std::unique_ptr<THxCustomECCryptography> Cryptography;
    std::unique_ptr<THxCustomECPoint> PublicPoint;
    // A TBigInteger on prime and binary curves, a T32BytesField for X25519 and
    // Ed25519; nil for a public key.
    std::unique_ptr<TPersistent> PrivateKey;
};

class THxCustomECCryptography : public TObject {
    TESSALY_CLASS(THxCustomECCryptography, TObject)
public:
    ~THxCustomECCryptography() override = default;
    THxCustomECCryptography(const THxCustomECCryptography&) = delete;
    THxCustomECCryptography& operator=(const THxCustomECCryptography&) = delete;

    virtual int32_t GetKeySize() const;
    // Source must be of exactly this class (EConvertError otherwise); copies
    // IsNamedCurve and Size, not UseSSHSignatureFormat. Nil does nothing.
    virtual void Assign(const THxCustomECCryptography* source);
    virtual bool IsSameCurve(const THxCustomECCryptography* other) const;
    // The class names of the points and private keys this curve takes.
    virtual const char* GetPointClass() const;
    virtual const char* GetPrivateKeyClass() const;
    virtual std::unique_ptr<THxCustomECPoint> MultiplyPoint(const THxCustomECPoint* point,
                                                            const TPersistent* privateKey);
    virtual std::unique_ptr<THxCustomECPoint> DecodePoint(const TBytes& data, int32_t offset, int32_t count);
    virtual TBytes EncodePoint(const THxCustomECPoint* point) const;
    // A fresh key pair in the record (what it held before is freed); a null random
    // source takes the process-wide one.
    virtual void GenerateKey(THxECData& keyData, const std::shared_ptr<IHxRandom>& random);
    virtual TBytes Sign(const TBytes& hash, const TPersistent* privateKey, const THxCustomECPoint* publicKey);
    virtual bool Verify(const TBytes& hash, const TBytes& signature, const THxCustomECPoint* publicKey);

    // SEC 1 octet string: the value's big-endian bytes, left-filled with zeros to Size.
    TBytes BigIntegerToOctetString(const TBigInteger& value) const;

    bool IsNamedCurve = false;
    int32_t Size = 0; // bytes per coordinate and per private scalar
    bool UseSSHSignatureFormat = false;

    // Where Sign and GenerateKey draw when not given a source: the process-wide
    // generator unless set (tests give a source of their own).
    void SetRandom(std::shared_ptr<IHxRandom> random) { FRandom = std::move(random); }

protected:
    THxCustomECCryptography() = default;
    // Construction steps after the C++ constructor, where virtual calls reach the class.
    virtual void Init() {}
    virtual void InitFromParameters(const THxECParameters& params);
    template <class T> static std::unique_ptr<T> Construct() {
        std::unique_ptr<T> obj(new T());
        obj->Init();
        return obj;
    }
    template <class T> static std::unique_ptr<T> ConstructFrom(const THxECParameters& params) {
        std::unique_ptr<T> obj(new T());
        obj->Init();
        obj->InitFromParameters(params);
        return obj;
    }
    // The given source, else this object's, else the process-wide one.
    std::shared_ptr<IHxRandom> RandomSource(const std::shared_ptr<IHxRandom>& random) const;
    [[noreturn]] static void Abstract();
    // Raises EConvertError unless source is of exactly this object's class.
    void CheckSameClass(const THxCustomECCryptography* source) const;

    std::shared_ptr<IHxRandom> FRandom;
};

// Curves computed with big integers; the point formulas come from the subclasses.
class THxECCryptographyBI : public THxCustomECCryptography {
    TESSALY_CLASS(THxECCryptographyBI, THxCustomECCryptography)
public:
    ~THxECCryptographyBI() override;
    THxECCryptographyBI();

    int32_t GetKeySize() const override;
    void Assign(const THxCustomECCryptography* source) override;
    bool IsSameCurve(const THxCustomECCryptography* other) const override;
    const char* GetPointClass() const override { return THxECPointBI::StaticClassName(); }
    const char* GetPrivateKeyClass() const override { return TBigInteger::StaticClassName(); }
    // Point must be an affine THxECPointBI, the scalar a TBigInteger; a product at
    // infinity raises sePointInfinitive.
    std::unique_ptr<THxCustomECPoint> MultiplyPoint(const THxCustomECPoint* point,
                                                    const TPersistent* privateKey) override;
    std::unique_ptr<THxCustomECPoint> DecodePoint(const TBytes& data, int32_t offset, int32_t count) override;
    TBytes EncodePoint(const THxCustomECPoint* point) const override;
    void GenerateKey(THxECData& keyData, const std::shared_ptr<IHxRandom>& random) override;
    TBytes Sign(const TBytes& hash, const TPersistent* privateKey,
                const THxCustomECPoint* publicKey) override;
    bool Verify(const TBytes& hash, const TBytes& signature, const THxCustomECPoint* publicKey) override;

    // The point formulas (in place where one point is named; R may be A, A may be B).
    virtual void NegatePoint(THxECPointBI& point) const;
    virtual void AddPoints(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) const;
    virtual void DoublePoint(const THxECPointBI& a, THxECPointBI& r) const;
    virtual void NormalizePoint(THxECPointBI& point) const;
    virtual bool NeedsAffinePoints() const { return false; }
    virtual bool IsPointOnCurve(const THxECPointBI& point) const;
    virtual void PrepareCurve();

    // A uniform scalar in [1, n-1] (see the unit's header).
    TBigInteger GenerateRandomScalar(const std::shared_ptr<IHxRandom>& random) const;
    // Width-5 non-adjacent form, least significant digit first.
    static void ComputeWNAF(const TBigInteger& k, std::vector<int32_t>& digits);
    // K * Point by the wNAF over the formulas above: variable time, for public scalars.
    std::unique_ptr<THxECPointBI> MultiplyPointWNAF(const THxECPointBI& point, const TBigInteger& k) const;
    static void SetPointToInfinity(THxECPointBI& point);
    static void CopyPoint(const THxECPointBI& source, THxECPointBI& dest);
    // A sum with the point at infinity on either side is the other point: copies it to
    // r and answers true; false when both points are finite.
    static bool AddInfinity(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r);

    std::unique_ptr<TBigInteger> P, A, B, N;
    std::unique_ptr<THxECPointBI> G;
    TBytes Seed;
    int32_t Cofactor = 0;

protected:
    void InitFromParameters(const THxECParameters& params) override;
    // Secret scalar times an affine point; the subclass chooses the method.
    virtual std::unique_ptr<THxECPointBI> MultiplySecret(const THxECPointBI& point, const TBigInteger& k);
    // s = k^-1 (e + d r) mod n, with k and d secret.
    TBigInteger SignatureS(const TBigInteger& k, const TBigInteger& d, const TBigInteger& r,
                           const TBigInteger& e);
    // Whether the x of u1 G + u2 Q is r modulo n (public values).
    virtual bool CheckSignature(const TBigInteger& u1, const THxECPointBI& q, const TBigInteger& u2,
                                const TBigInteger& r);
    // r = a^-1 mod n in the Montgomery form of FScalarField, a nonzero and below n.
    virtual void InvertScalar(ECFixed::TFe& r, const ECFixed::TFe& a);
    // The hash as an integer cut to the bit length of n.
    TBigInteger HashToInteger(const TBytes& hash) const;
    void CheckReady() const;
    // Whether a decoded coordinate is an element of the field.
    virtual bool IsFieldElement(const TBigInteger& value) const;

    // The fixed-width field of n for signing, built at first use; PrepareCurve drops it.
    std::unique_ptr<ECFixed::TMontField> FScalarField;
};

class THxECCryptographyFp : public THxECCryptographyBI {
    TESSALY_CLASS(THxECCryptographyFp, THxECCryptographyBI)
public:
    static std::unique_ptr<THxECCryptographyFp> Create() { return Construct<THxECCryptographyFp>(); }
    static std::unique_ptr<THxECCryptographyFp> CreateFromParameters(const THxECParameters& params) {
        return ConstructFrom<THxECCryptographyFp>(params);
    }
    ~THxECCryptographyFp() override;

    void NegatePoint(THxECPointBI& point) const override;
    void AddPoints(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) const override;
    void DoublePoint(const THxECPointBI& a, THxECPointBI& r) const override;
    void NormalizePoint(THxECPointBI& point) const override;
    bool IsPointOnCurve(const THxECPointBI& point) const override;
    void PrepareCurve() override;

    // K * Point on fixed-width field elements, the same operations for every K of one
    // length; also for scalars of n or more. Raises sePointInfinitive for infinity.
    std::unique_ptr<THxECPointBI> MultiplyPointConstantTime(const THxECPointBI& point, const TBigInteger& k);

    // P-256 runs on its own field (HxP256.h) while this holds; tests clear it to
    // compare with the generic fixed-width path.
    bool UseDedicatedField = true;

protected:
    THxECCryptographyFp();
    friend class THxCustomECCryptography;
    std::unique_ptr<THxECPointBI> MultiplySecret(const THxECPointBI& point, const TBigInteger& k) override;
    void InvertScalar(ECFixed::TFe& r, const ECFixed::TFe& a) override;
    // The same wNAF digits, summed on the fixed-width field.
    bool CheckSignature(const TBigInteger& u1, const THxECPointBI& q, const TBigInteger& u2,
                        const TBigInteger& r) override;

private:
    // The fixed-width fields of p and n, built from the parameters at first use and
    // dropped whenever PrepareCurve runs again.
    TFixedCurve& Fixed();
    std::unique_ptr<TFixedCurve> FFixed;
    bool FP256 = false; // the parameters are P-256's, set with FFixed
};

class THxECCryptographyF2m : public THxECCryptographyBI {
    TESSALY_CLASS(THxECCryptographyF2m, THxECCryptographyBI)
public:
    static std::unique_ptr<THxECCryptographyF2m> Create() { return Construct<THxECCryptographyF2m>(); }
    static std::unique_ptr<THxECCryptographyF2m> CreateFromParameters(const THxECParameters& params) {
        return ConstructFrom<THxECCryptographyF2m>(params);
    }

    void NegatePoint(THxECPointBI& point) const override;
    void AddPoints(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) const override;
    void DoublePoint(const THxECPointBI& a, THxECPointBI& r) const override;
    void NormalizePoint(THxECPointBI& point) const override;
    bool NeedsAffinePoints() const override { return true; }
    bool IsPointOnCurve(const THxECPointBI& point) const override;
    void PrepareCurve() override;

    // Lopez-Dahab (a = 0 or 1; B affine) and affine formulas (any a).
    void AddPointsLopezDahab(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) const;
    void DoublePointLopezDahab(const THxECPointBI& a, THxECPointBI& r) const;
    void AddPointsAffine(const THxECPointBI& a, const THxECPointBI& b, THxECPointBI& r) const;
    void DoublePointAffine(const THxECPointBI& a, THxECPointBI& r) const;

    int32_t ABitCount = 0;

protected:
    THxECCryptographyF2m() = default;
    friend class THxCustomECCryptography;
    bool IsFieldElement(const TBigInteger& value) const override;
    std::unique_ptr<THxECPointBI> MultiplySecret(const THxECPointBI& point, const TBigInteger& k) override;
};

// Which rule an X25519 curve object applies to derive a public point.
enum THxX25519PreHashType : uint8_t {
    phPure, // X25519: the 32 bytes as scalar times u = 9
    phHash, // Ed25519: the 32 bytes as seed
    phCtx   // not supported
};

class THxECCryptographyX25519 : public THxCustomECCryptography {
    TESSALY_CLASS(THxECCryptographyX25519, THxCustomECCryptography)
public:
    static std::unique_ptr<THxECCryptographyX25519> Create() { return Construct<THxECCryptographyX25519>(); }
    // The row names this class; its values are the unit's own constants.
    static std::unique_ptr<THxECCryptographyX25519> CreateFromParameters(const THxECParameters&) {
        return Create();
    }

    int32_t GetKeySize() const override { return 8 * Size; }
    void Assign(const THxCustomECCryptography* source) override;
    bool IsSameCurve(const THxCustomECCryptography* other) const override;
    const char* GetPointClass() const override { return THxECPointX25519::StaticClassName(); }
    const char* GetPrivateKeyClass() const override { return T32BytesField::StaticClassName(); }
    // X25519; a result of all zeros (a small-order peer point) raises sePointInfinitive.
    std::unique_ptr<THxCustomECPoint> MultiplyPoint(const THxCustomECPoint* point,
                                                    const TPersistent* privateKey) override;
    std::unique_ptr<THxCustomECPoint> DecodePoint(const TBytes& data, int32_t offset, int32_t count) override;
    TBytes EncodePoint(const THxCustomECPoint* point) const override;
    void GenerateKey(THxECData& keyData, const std::shared_ptr<IHxRandom>& random) override;
    // Ed25519 of the message as it stands, whatever PreHashType holds.
    TBytes Sign(const TBytes& message, const TPersistent* privateKey,
                const THxCustomECPoint* publicKey) override;
    bool Verify(const TBytes& message, const TBytes& signature, const THxCustomECPoint* publicKey) override;

    std::unique_ptr<THxECPointX25519> ComputePublicPoint(const T32BytesField& privateKey) const;

    THxX25519PreHashType PreHashType = phPure;

protected:
    THxECCryptographyX25519() = default;
    friend class THxCustomECCryptography;
    void Init() override { Size = 32; }
};

// The class column of the named-curve table.
struct THxECCryptographyClass {
    const char* ClassName;
    std::unique_ptr<THxCustomECCryptography> (*Create)();
    std::unique_ptr<THxCustomECCryptography> (*CreateFromParameters)(const THxECParameters& params);
};

// The curve object of a named curve, built from its row.
std::unique_ptr<THxCustomECCryptography> CreateNamedCurve(THxECName name);

} // namespace tessaly
