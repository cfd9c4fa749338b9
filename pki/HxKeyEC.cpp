// EC keys in DER: the SEC 1 ECPrivateKey, the SubjectPublicKeyInfo of EC, X25519 and
// Ed25519 keys, the bare private value of the x25519 row, the domain parameters, and
// the EC keys of certificates.

#include <string>

#include "crypto/HxNamedCurves.h"
#include "pki/HxASN1.h"
#include "pki/HxKey.h"
#include "pki/HxKeyFileOpenSSH.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

constexpr const char* kECPublicKey = "1.2.840.10045.2.1";
constexpr const char* kECRestricted = "1.2.840.10045.2.2";
constexpr const char* kX25519Legacy = "1.3.101.100";
constexpr const char* kX25519 = "1.3.101.110";
constexpr const char* kEd25519 = "1.3.101.112";
constexpr const char* kPrimeField = "1.2.840.10045.1.1";
constexpr const char* kBinaryField = "1.2.840.10045.1.2";
constexpr const char* kTrinomialBasis = "1.2.840.10045.1.2.3.2";
constexpr const char* kPentanomialBasis = "1.2.840.10045.1.2.3.3";

[[noreturn]] void RaiseECFormat() {
    throw EHxError(seUnknownECParametersFormat);
}

bool ParseECStructure(THxASN1Compiler& asn, THxASN1Description description, const TBytes& data) {
    try {
        return asn.Parse(description, data);
    } catch (const Exception&) {
        return false;
    }
}

TBigInteger ECUnsigned(THxLexemInfo* node) {
    return TBigInteger::CreateFromBytes(node->GetAsBigInteger());
}

// The bit string's octets without its unused-bits octet.
TBytes BitStringOctets(THxLexemInfo* node) {
    TBytes bytes = node->GetAsBytes();
    return bytes;
}

// The cofactor of a curve whose base point order n exceeds 4 sqrt(q), q the field
// size: (q + 1 + n / 2) div n.
int64_t ExpectedCofactor(const THxECCryptographyBI& curve) {
    TBigInteger q = *curve.P;
    if (dynamic_cast<const THxECCryptographyF2m*>(&curve) != nullptr)
        q = TBigInteger::CreateFromInt64(1).ShiftLeft(curve.P->BitCount() - 1);
    return q.AddInt64(1).Add(curve.N->ShiftRight(1)).Divide(*curve.N).ToInt64();
}

// A curve coefficient as its shortest big-endian octets; zero is one zero octet.
TBytes MinimalOctets(const TBigInteger& value) {
    TBytes bytes = value.GetBytes();
    while (bytes.size() > 1 && bytes[0] == 0)
        bytes.erase(bytes.begin());
    if (bytes.empty())
        bytes.push_back(0);
    return bytes;
}

std::unique_ptr<THxECCryptographyX25519> NewX25519(bool ed) {
    auto curve = THxECCryptographyX25519::Create();
    curve->PreHashType = ed ? phHash : phPure;
    return curve;
}

} // namespace

void THxKey::LoadECParameters(THxLexemInfo* choice) {
    THxLexemInfo* selected = choice != nullptr ? choice->GetSelected() : nullptr;
    if (selected == nullptr)
        RaiseECFormat();
    if (SameText(selected->Name(), "Named")) {
        const THxECName name = OIDToECName(selected->GetAsOId());
        FEC.ECName = name;
        FEC.Cryptography = CreateNamedCurve(name);
        return;
    }
    if (!SameText(selected->Name(), "Specified"))
        RaiseECFormat();
    // Explicit parameters: read them into a curve of their own, then find the table
    // row with the same curve. A curve of no row is refused: checking a signature on
    // parameters the signer chose proves nothing.
    std::unique_ptr<THxECCryptographyBI> curve;
    const std::string fieldType = selected->FindByName("FieldType")->GetAsOId();
    THxLexemInfo* field = selected->FindByName("FieldID")->FindByName("Params")->GetSelected();
    if (field == nullptr)
        RaiseECFormat();
    if (fieldType == kPrimeField) {
        if (!SameText(field->Name(), "PrimeP"))
            RaiseECFormat();
        auto fp = THxECCryptographyFp::Create();
        fp->P = std::make_unique<TBigInteger>(ECUnsigned(field));
        curve = std::move(fp);
    } else if (fieldType == kBinaryField) {
        if (!SameText(field->Name(), "CharacteristicTwo"))
            RaiseECFormat();
        auto f2m = THxECCryptographyF2m::Create();
        const int64_t m = field->FindByName("M")->GetAsInteger();
        THxLexemInfo* basis = field->FindByName("Params")->GetSelected();
        if (basis == nullptr || m < 1 || m > 1024)
            RaiseECFormat();
        TBigInteger poly = TBigInteger::CreateFromInt64(1);
        auto addTerm = [&](int64_t k) {
            if (k < 1 || k >= m)
                RaiseECFormat();
            poly.SetBit(uint32_t(k));
        };
        poly.SetBit(uint32_t(m));
        if (SameText(basis->Name(), "Trinomial")) {
            addTerm(basis->GetAsInteger());
        } else if (SameText(basis->Name(), "Pentanomial")) {
            addTerm(basis->FindByName("k1")->GetAsInteger());
            addTerm(basis->FindByName("k2")->GetAsInteger());
            addTerm(basis->FindByName("k3")->GetAsInteger());
        } else {
            RaiseECFormat();
        }
        f2m->P = std::make_unique<TBigInteger>(poly);
        curve = std::move(f2m);
    } else {
        RaiseECFormat();
    }
    THxLexemInfo* curveNode = selected->FindByName("Curve");
    curve->Size = (curve->P->BitCount() + 7) / 8;
    curve->A =
        std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(curveNode->FindByName("A")->GetAsBytes()));
    curve->B =
        std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(curveNode->FindByName("B")->GetAsBytes()));
    curve->N = std::make_unique<TBigInteger>(ECUnsigned(selected->FindByName("Order")));
    THxLexemInfo* cofactor = selected->FindByName("Cofactor");
    curve->Cofactor = cofactor->GetIsNull() ? 0 : int32_t(cofactor->GetAsInteger());
    THxLexemInfo* seed = curveNode->FindByName("Seed");
    if (seed != nullptr && !seed->GetIsNull())
        curve->Seed = seed->GetAsBytes();
    curve->PrepareCurve();
    // The decoder wants a complete curve: a stand-in base point until the real one is read.
    curve->G = std::make_unique<THxECPointBI>();
    curve->G->X = std::make_unique<TBigInteger>(TBigInteger::CreateFromInt64(0));
    curve->G->Y = std::make_unique<TBigInteger>(TBigInteger::CreateFromInt64(0));
    curve->G->Z = std::make_unique<TBigInteger>(TBigInteger::CreateFromInt64(1));
    const TBytes base = selected->FindByName("Base")->GetAsBytes();
    std::unique_ptr<THxCustomECPoint> g = curve->DecodePoint(base, 0, int32_t(base.size()));
    curve->G.reset(static_cast<THxECPointBI*>(g.release()));
    for (const THxECParameters& row : EllipticCurvesParameters) {
        if (row.Name == x25519)
            continue;
        std::unique_ptr<THxCustomECCryptography> named = CreateNamedCurve(row.Name);
        auto* table = dynamic_cast<THxECCryptographyBI*>(named.get());
        if (table == nullptr || !table->IsSameCurve(curve.get()))
            continue;
        // A cofactor, when given, is part of the parameters that must be the row's: the
        // curve's order over the base point's, which Hasse's bound makes the nearest
        // integer to (q + 1) / n for these curves.
        if (curve->Cofactor != 0 && curve->Cofactor != ExpectedCofactor(*table))
            break;
        // The key computes on the row's curve but keeps the file's form: it is written
        // again as explicit parameters, with the file's seed and (absent) cofactor.
        table->IsNamedCurve = false;
        table->Seed = curve->Seed;
        table->Cofactor = curve->Cofactor;
        FEC.ECName = row.Name;
        FEC.Cryptography = std::move(named);
        return;
    }
    throw EHxError(seUnsupportedECParameters);
}

void THxKey::DecodeECParameters(const TBytes& params) {
    THxASN1Compiler asn;
    if (params.empty() || !ParseECStructure(asn, asn1_EC_DOMAIN_PARAMS_DESC, params))
        RaiseECFormat();
    LoadECParameters(asn.GetRoot());
}

TBytes THxKey::EncodeECParameters() const {
    if (!FEC.Cryptography || dynamic_cast<THxECCryptographyX25519*>(FEC.Cryptography.get()) != nullptr)
        throw EHxError(seUnsupportedECParameters);
    THxASN1Compiler asn;
    if (!asn.Prepare(asn1_EC_DOMAIN_PARAMS_DESC))
        RaiseECFormat();
    THxLexemInfo* root = asn.GetRoot();
    if (FEC.Cryptography->IsNamedCurve) {
        root->SelectChoice("Named");
        root->GetSelected()->SetAsOId(ECNameToOID(FEC.ECName));
        return asn.Build();
    }
    const auto* curve = dynamic_cast<const THxECCryptographyBI*>(FEC.Cryptography.get());
    if (curve == nullptr || !curve->P || !curve->A || !curve->B || !curve->N || !curve->G)
        throw EHxError(seUnsupportedECParameters);
    root->SelectChoice("Specified");
    THxLexemInfo* specified = root->GetSelected();
    specified->FindByName("Version")->SetAsInteger(1);
    THxLexemInfo* fieldId = specified->FindByName("FieldID");
    THxLexemInfo* field = fieldId->FindByName("Params");
    if (dynamic_cast<const THxECCryptographyFp*>(curve) != nullptr) {
        fieldId->FindByName("FieldType")->SetAsOId(kPrimeField);
        field->SelectChoice("PrimeP");
        field->GetSelected()->SetAsBigInteger(curve->P->GetBytes());
    } else if (dynamic_cast<const THxECCryptographyF2m*>(curve) != nullptr) {
        fieldId->FindByName("FieldType")->SetAsOId(kBinaryField);
        field->SelectChoice("CharacteristicTwo");
        THxLexemInfo* two = field->GetSelected();
        const TIntArr exponents = curve->P->GetPolyExponents();
        two->FindByName("M")->SetAsInteger(exponents[0]);
        THxLexemInfo* basis = two->FindByName("Params");
        if (exponents.size() == 3) {
            two->FindByName("Basis")->SetAsOId(kTrinomialBasis);
            basis->SelectChoice("Trinomial");
            basis->GetSelected()->SetAsInteger(exponents[1]);
        } else if (exponents.size() == 5) {
            two->FindByName("Basis")->SetAsOId(kPentanomialBasis);
            basis->SelectChoice("Pentanomial");
            THxLexemInfo* terms = basis->GetSelected();
            terms->FindByName("k1")->SetAsInteger(exponents[3]);
            terms->FindByName("k2")->SetAsInteger(exponents[2]);
            terms->FindByName("k3")->SetAsInteger(exponents[1]);
        } else {
            throw EHxError(seUnsupportedECParameters);
        }
    } else {
        throw EHxError(seUnsupportedECParameters);
    }
    THxLexemInfo* curveNode = specified->FindByName("Curve");
    curveNode->FindByName("A")->SetAsBytes(MinimalOctets(*curve->A));
    curveNode->FindByName("B")->SetAsBytes(MinimalOctets(*curve->B));
    if (!curve->Seed.empty())
        curveNode->FindByName("Seed")->SetAsBytes(curve->Seed);
    specified->FindByName("Base")->SetAsBytes(curve->EncodePoint(curve->G.get()));
    specified->FindByName("Order")->SetAsBigInteger(curve->N->GetBytes());
    // An absent cofactor stays absent: 0 is no cofactor any reader accepts.
    if (curve->Cofactor > 0)
        specified->FindByName("Cofactor")->SetAsInteger(curve->Cofactor);
    return asn.Build();
}

TBytes THxKey::EncodeX25519Parameters() const {
    const auto* curve = dynamic_cast<const THxECCryptographyX25519*>(FEC.Cryptography.get());
    THxASN1Compiler asn;
    if (curve == nullptr || !asn.Prepare(asn1_X25519_PUBLIC_KEY_PARAMS_DESC))
        throw EHxError(seUnsupportedECParameters);
    asn.GetRoot()->SetAsInteger(curve->PreHashType == phHash ? 2 : 1);
    return asn.Build();
}

bool THxKey::DecodeECPrivateKey(const TBytes& data, const TBytes& extParams) {
    FAlgorithm = aaEC;
    THxASN1Compiler asn;
    if (!ParseECStructure(asn, asn1_EC_PRIVATE_KEY_DESC, data))
        return false;
    FEC.Cryptography.reset();
    THxLexemInfo* params = asn.GetValueByName("Params");
    if (params != nullptr && !params->GetIsNull())
        LoadECParameters(asn.GetRoot()->FindByName("Params"));
    else if (!extParams.empty())
        DecodeECParameters(extParams);
    else
        RaiseECFormat();
    auto* curve = dynamic_cast<THxECCryptographyBI*>(FEC.Cryptography.get());
    if (curve == nullptr)
        RaiseECFormat();
    auto d = std::make_unique<TBigInteger>(
        TBigInteger::CreateFromBytes(asn.GetValueByName("PrivateKey")->GetAsBytes()));
    // The public point is computed, never taken from the file: a file's point that is
    // not its scalar's would make a key that signs what it cannot verify.
    if (d->IsZeroOrNegative() || d->GreaterOrEqual(*curve->N))
        RaiseBrokenKey();
    FEC.PublicPoint = curve->MultiplyPoint(curve->G.get(), d.get());
    FEC.PrivateKey = std::move(d);
    SetReadyFlag(true);
    return true;
}

bool THxKey::DecodeX25519PrivateKey(const TBytes& data, bool ed) {
    FAlgorithm = aaEC;
    THxASN1Compiler asn;
    if (!ParseECStructure(asn, asn1_EC_POINT_DESC, data))
        return false;
    const TBytes octets = asn.GetRoot()->GetAsBytes();
    if (octets.size() != 32)
        return false;
    FEC.ECName = x25519;
    auto curve = NewX25519(ed);
    auto seed = T32BytesField::CreateFromBytes(octets);
    FEC.PublicPoint = curve->ComputePublicPoint(*seed);
    FEC.PrivateKey = std::move(seed);
    FEC.Cryptography = std::move(curve);
    SetReadyFlag(true);
    return true;
}

void THxKey::DecodeX25519Parameters(const TBytes& params, bool ed) {
    FEC.ECName = x25519;
    if (!params.empty()) {
        THxASN1Compiler asn;
        if (!ParseECStructure(asn, asn1_X25519_PUBLIC_KEY_PARAMS_DESC, params))
            RaiseECFormat();
        const int64_t variant = asn.GetRoot()->GetAsInteger();
        if (variant != 1 && variant != 2)
            RaiseECFormat();
        ed = variant == 2;
    }
    FEC.Cryptography = NewX25519(ed);
}

bool THxKey::DecodeECPublicKey(const TBytes& data) {
    THxASN1Compiler asn;
    if (!ParseECStructure(asn, asn1_EC_PUBLIC_KEY_DESC, data))
        return false;
    THxLexemInfo* algorithm = asn.GetRoot()->FindByName("Algorithm");
    const std::string oid = algorithm->FindByName("Algorithm")->GetAsOId();
    THxLexemInfo* paramsNode = algorithm->FindByName("Parameters");
    const TBytes params = paramsNode->GetIsNull() ? TBytes() : paramsNode->GetEncodedData();
    if (oid == kECPublicKey) {
        DecodeECParameters(params);
    } else if (oid == kECRestricted) {
        THxASN1Compiler restricted;
        if (!ParseECStructure(restricted, asn1_EC_PK_RESTRICTIONS_DESC, params))
            RaiseECFormat();
        LoadECParameters(restricted.GetRoot()->FindByName("EcDomain"));
    } else if (oid == kX25519Legacy || oid == kX25519) {
        DecodeX25519Parameters(params, false);
    } else if (oid == kEd25519) {
        DecodeX25519Parameters(params, true);
    } else {
        RaiseECFormat();
    }
    const TBytes point = BitStringOctets(asn.GetValueByName("SubjectPublicKey"));
    FEC.PublicPoint = FEC.Cryptography->DecodePoint(point, 0, int32_t(point.size()));
    SetReadyFlag(true);
    return true;
}

TBytes THxKey::EncodeECKey(bool publicOnly) const {
    if (!FEC.Cryptography || !FEC.PublicPoint)
        throw EHxError(seWrongDataFormat);
    const auto* x25519 = dynamic_cast<const THxECCryptographyX25519*>(FEC.Cryptography.get());
    THxASN1Compiler asn;
    if (!publicOnly) {
        // The private form of the x25519 row is the body of an OpenSSH key file
        // without passphrase; SEC 1 has no place for its seed.
        if (x25519 != nullptr)
            return EncodeOpenSSHPrivateKey(*this, std::string(), saAES256_ctr);
        const auto* d = dynamic_cast<const TBigInteger*>(FEC.PrivateKey.get());
        if (d == nullptr || !asn.Prepare(asn1_EC_PRIVATE_KEY_DESC))
            throw EHxError(seWrongDataFormat);
        asn.GetValueByName("Version")->SetAsInteger(1);
        asn.GetValueByName("PrivateKey")->SetAsBytes(FEC.Cryptography->BigIntegerToOctetString(*d));
        asn.GetRoot()->FindByName("Params")->SetEncodedData(EncodeECParameters());
        asn.GetValueByName("PublicKey")->SetAsBytes(FEC.Cryptography->EncodePoint(FEC.PublicPoint.get()));
        return asn.Build();
    }
    if (!asn.Prepare(asn1_EC_PUBLIC_KEY_DESC))
        throw EHxError(seWrongDataFormat);
    THxLexemInfo* algorithm = asn.GetRoot()->FindByName("Algorithm");
    if (x25519 != nullptr) {
        // RFC 8410's identifiers, without parameters: what every peer reads.
        algorithm->FindByName("Algorithm")->SetAsOId(x25519->PreHashType == phHash ? kEd25519 : kX25519);
    } else {
        algorithm->FindByName("Algorithm")->SetAsOId(kECPublicKey);
        algorithm->FindByName("Parameters")->SetEncodedData(EncodeECParameters());
    }
    asn.GetValueByName("SubjectPublicKey")->SetAsBytes(FEC.Cryptography->EncodePoint(FEC.PublicPoint.get()));
    return asn.Build();
}

void THxKey::DecodeCertificateECKey(const TBytes& pointBytes, const TBytes& params) {
    FAlgorithm = aaEC;
    DecodeECParameters(params);
    FEC.PublicPoint = FEC.Cryptography->DecodePoint(pointBytes, 0, int32_t(pointBytes.size()));
    SetReadyFlag(true);
}

void THxKey::DecodeCertificateX25519Key(const TBytes& pointBytes, bool ed) {
    FAlgorithm = aaEC;
    FEC.ECName = x25519;
    FEC.Cryptography = NewX25519(ed);
    FEC.PublicPoint = FEC.Cryptography->DecodePoint(pointBytes, 0, int32_t(pointBytes.size()));
    SetReadyFlag(true);
}

} // namespace tessaly
