// The DER structures of RSA and DSA keys: PKCS#1 and its DSA counterpart, the fixed
// algorithm-identifier forms (SubjectPublicKeyInfo and a private-key info without
// version) and a certificate's DSA key.

#include <span>

#include "pki/HxASN1.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

std::unique_ptr<TBigInteger> Field(const THxASN1Compiler& asn, const char* name) {
    const THxLexemInfo* node = asn.GetValueByName(name);
    if (node == nullptr)
        THxKey::RaiseBrokenKey();
    return std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(node->GetAsBigInteger()));
}

void SetField(THxASN1Compiler& asn, const char* name, const std::unique_ptr<TBigInteger>& value) {
    THxLexemInfo* node = asn.GetValueByName(name);
    if (node == nullptr || !value)
        throw EHxError(seWrongDataFormat);
    node->SetAsBigInteger(value->GetBytes());
}

// Bytes that are not the structure are no key here, however they fail: the engine
// answers false for a mismatch and raises for a length past the end.
bool ParseAs(THxASN1Compiler& asn, THxASN1Description description, const TBytes& data) {
    try {
        return asn.Parse(description, data);
    } catch (const Exception&) {
        return false;
    }
}

} // namespace

bool THxKey::DecodePKCS1Key(const TBytes& data, THxAsymmetricAlgorithm algorithm, bool isPublic) {
    FAlgorithm = algorithm;
    THxASN1Compiler asn;
    switch (algorithm) {
    case aaDSA: {
        if (!ParseAs(asn, isPublic ? asn1_DSA_PUBLIC_KEY_PKCS1_DESC : asn1_DSA_PRIVATE_KEY_PKCS1_DESC, data))
            return false;
        THxDSAData d;
        d.P = Field(asn, "P");
        d.Q = Field(asn, "Q");
        d.G = Field(asn, "G");
        d.Y = Field(asn, "Y");
        if (!isPublic) {
            d.X = Field(asn, "X");
            // The file's Y must be the public value of its X: a key whose two halves
            // disagree signs what it cannot verify.
            if (d.P->IsZeroOrNegative() || !d.G->ModPow(*d.X, *d.P).IsEqual(*d.Y))
                RaiseBrokenKey();
        }
        FDSA = std::move(d);
        break;
    }
    case aaRSA: {
        if (!ParseAs(asn, isPublic ? asn1_RSA_PUBLIC_KEY_PKCS1_DESC : asn1_RSA_PRIVATE_KEY_PKCS1_DESC, data))
            return false;
        THxRSAData d;
        d.N = Field(asn, "PubMod");
        d.E = Field(asn, "PubExp");
        if (!isPublic) {
            d.D = Field(asn, "D");
            d.P = Field(asn, "P");
            d.Q = Field(asn, "Q");
            d.InverseQ = Field(asn, "U");
        }
        FRSA = std::move(d);
        if (!isPublic)
            CompleteRSAPrivateKey();
        break;
    }
    case aaEC:
        if (isPublic)
            return DecodeECPublicKey(data);
        return DecodeECPrivateKey(data, TBytes()) || DecodeX25519PrivateKey(data, false);
    default:
        return false;
    }
    SetReadyFlag(true);
    return true;
}

bool THxKey::DecodeOpenSSLKey(const TBytes& data, bool isPublic) {
    struct TForm {
        THxASN1Description Description;
        THxAsymmetricAlgorithm Algorithm;
    };
    static const TForm kPublic[] = {{asn1_RSA_PUBLIC_KEY_OPENSSL_DESC, aaRSA},
                                    {asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2, aaRSA},
                                    {asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, aaDSA}};
    static const TForm kPrivate[] = {{asn1_RSA_PRIVATE_KEY_OPENSSL_DESC, aaRSA},
                                     {asn1_DSA_PRIVATE_KEY_OPENSSL_DESC, aaDSA}};
    std::unique_ptr<THxASN1Compiler> match;
    THxAsymmetricAlgorithm algorithm = aaRSA;
    for (const TForm& form : isPublic ? std::span<const TForm>(kPublic) : std::span<const TForm>(kPrivate)) {
        auto asn = std::make_unique<THxASN1Compiler>();
        if (ParseAs(*asn, form.Description, data)) {
            match = std::move(asn);
            algorithm = form.Algorithm;
            break;
        }
    }
    if (!match)
        return false;
    const THxASN1Compiler& asn = *match;
    FAlgorithm = algorithm;
    if (algorithm == aaDSA) {
        THxDSAData d;
        d.P = Field(asn, "P");
        d.Q = Field(asn, "Q");
        d.G = Field(asn, "G");
        if (isPublic)
            d.Y = Field(asn, "Y");
        else
            d.X = Field(asn, "X");
        FDSA = std::move(d);
        if (!isPublic) {
            if (FDSA.P->IsZeroOrNegative())
                RaiseBrokenKey();
            ComputeDSAPublicKey();
        }
    } else {
        THxRSAData d;
        d.N = Field(asn, "PubMod");
        d.E = Field(asn, "PubExp");
        if (!isPublic) {
            d.D = Field(asn, "D");
            d.P = Field(asn, "P");
            d.Q = Field(asn, "Q");
            d.InverseQ = Field(asn, "U");
        }
        FRSA = std::move(d);
        if (!isPublic)
            CompleteRSAPrivateKey();
    }
    SetReadyFlag(true);
    return true;
}

void THxKey::DecodeCertificateDSAKey(const TBytes& keyBits, const TBytes& parameters) {
    FAlgorithm = aaDSA;
    THxASN1Compiler bits, params;
    if (!ParseAs(bits, asn1_DSA_CERT_PUBLIC_KEY_DESC, keyBits) || parameters.empty() ||
        !ParseAs(params, asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, parameters))
        RaiseBrokenKey();
    THxDSAData d;
    d.Y = Field(bits, "Y");
    d.P = Field(params, "P");
    d.Q = Field(params, "Q");
    d.G = Field(params, "G");
    FDSA = std::move(d);
    SetReadyFlag(true);
}

TBytes THxKey::EncodePKCS1Key(bool publicOnly) const {
    THxASN1Compiler asn;
    switch (FAlgorithm) {
    case aaDSA:
        if (!asn.Prepare(publicOnly ? asn1_DSA_PUBLIC_KEY_PKCS1_DESC : asn1_DSA_PRIVATE_KEY_PKCS1_DESC))
            throw EHxError(seWrongDataFormat);
        if (!publicOnly) {
            asn.GetValueByName("Version")->SetAsInteger(0);
            SetField(asn, "X", FDSA.X);
        }
        SetField(asn, "P", FDSA.P);
        SetField(asn, "Q", FDSA.Q);
        SetField(asn, "G", FDSA.G);
        SetField(asn, "Y", FDSA.Y);
        break;
    case aaRSA:
        if (!asn.Prepare(publicOnly ? asn1_RSA_PUBLIC_KEY_PKCS1_DESC : asn1_RSA_PRIVATE_KEY_PKCS1_DESC))
            throw EHxError(seWrongDataFormat);
        if (!publicOnly) {
            asn.GetValueByName("Version")->SetAsInteger(0);
            SetField(asn, "D", FRSA.D);
            SetField(asn, "P", FRSA.P);
            SetField(asn, "Q", FRSA.Q);
            SetField(asn, "U", FRSA.InverseQ);
            SetField(asn, "DP", FRSA.DP);
            SetField(asn, "DQ", FRSA.DQ);
        }
        SetField(asn, "PubMod", FRSA.N);
        SetField(asn, "PubExp", FRSA.E);
        break;
    case aaEC:
        return EncodeECKey(publicOnly);
    default:
        throw EHxError(seWrongDataFormat);
    }
    return asn.Build();
}

} // namespace tessaly
