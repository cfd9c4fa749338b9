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

std::unique_ptr<TBigInteger> KeyField(const THxASN1Compiler& asn, const char* name) {
    const THxLexemInfo* node = asn.GetValueByName(name);
    if (node == nullptr)
        THxKey::RaiseBrokenKey();
    return std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(node->GetAsBigInteger()));
}

void SetKeyField(THxASN1Compiler& asn, const char* name, const std::unique_ptr<TBigInteger>& value) {
    THxLexemInfo* node = asn.GetValueByName(name);
    if (node == nullptr || !value)
        throw EHxError(seWrongDataFormat);
    node->SetAsBigInteger(value->GetBytes());
}

// Bytes that are not the structure are no key here, however they fail: the engine
// answers false for a mismatch and raises for a length past the end.
bool ParseKeyDER(THxASN1Compiler& asn, THxASN1Description description, const TBytes& data) {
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
        if (!ParseKeyDER(asn, isPublic ? asn1_DSA_PUBLIC_KEY_PKCS1_DESC : asn1_DSA_PRIVATE_KEY_PKCS1_DESC,
                         data))
            return false;
        THxDSAData d;
        d.P = KeyField(asn, "P");
        d.Q = KeyField(asn, "Q");
        d.G = KeyField(asn, "G");
        d.Y = KeyField(asn, "Y");
        if (!isPublic) {
            d.X = KeyField(asn, "X");
            // The file's Y must be the public value of its X: a key whose two halves
            // disagree signs what it cannot verify.
            if (d.P->IsZeroOrNegative() || !d.G->ModPow(*d.X, *d.P).IsEqual(*d.Y))
                RaiseBrokenKey();
        }
        FDSA = std::move(d);
        break;
    }
    case aaRSA: {
        if (!ParseKeyDER(asn, isPublic ? asn1_RSA_PUBLIC_KEY_PKCS1_DESC : asn1_RSA_PRIVATE_KEY_PKCS1_DESC,
                         data))
            return false;
        THxRSAData d;
        d.N = KeyField(asn, "PubMod");
        d.E = KeyField(asn, "PubExp");
        if (!isPublic) {
            d.D = KeyField(asn, "D");
            d.P = KeyField(asn, "P");
            d.Q = KeyField(asn, "Q");
            d.InverseQ = KeyField(asn, "U");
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
        if (ParseKeyDER(*asn, form.Description, data)) {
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
        d.P = KeyField(asn, "P");
        d.Q = KeyField(asn, "Q");
        d.G = KeyField(asn, "G");
        if (isPublic)
            d.Y = KeyField(asn, "Y");
        else
            d.X = KeyField(asn, "X");
        FDSA = std::move(d);
        if (!isPublic) {
            if (FDSA.P->IsZeroOrNegative())
                RaiseBrokenKey();
            ComputeDSAPublicKey();
        }
    } else {
        THxRSAData d;
        d.N = KeyField(asn, "PubMod");
        d.E = KeyField(asn, "PubExp");
        if (!isPublic) {
            d.D = KeyField(asn, "D");
            d.P = KeyField(asn, "P");
            d.Q = KeyField(asn, "Q");
            d.InverseQ = KeyField(asn, "U");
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
    if (!ParseKeyDER(bits, asn1_DSA_CERT_PUBLIC_KEY_DESC, keyBits) || parameters.empty() ||
        !ParseKeyDER(params, asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, parameters))
        RaiseBrokenKey();
    THxDSAData d;
    d.Y = KeyField(bits, "Y");
    d.P = KeyField(params, "P");
    d.Q = KeyField(params, "Q");
    d.G = KeyField(params, "G");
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
            SetKeyField(asn, "X", FDSA.X);
        }
        SetKeyField(asn, "P", FDSA.P);
        SetKeyField(asn, "Q", FDSA.Q);
        SetKeyField(asn, "G", FDSA.G);
        SetKeyField(asn, "Y", FDSA.Y);
        break;
    case aaRSA:
        if (!asn.Prepare(publicOnly ? asn1_RSA_PUBLIC_KEY_PKCS1_DESC : asn1_RSA_PRIVATE_KEY_PKCS1_DESC))
            throw EHxError(seWrongDataFormat);
        if (!publicOnly) {
            asn.GetValueByName("Version")->SetAsInteger(0);
            SetKeyField(asn, "D", FRSA.D);
            SetKeyField(asn, "P", FRSA.P);
            SetKeyField(asn, "Q", FRSA.Q);
            SetKeyField(asn, "U", FRSA.InverseQ);
            SetKeyField(asn, "DP", FRSA.DP);
            SetKeyField(asn, "DQ", FRSA.DQ);
        }
        SetKeyField(asn, "PubMod", FRSA.N);
        SetKeyField(asn, "PubExp", FRSA.E);
        break;
    case aaEC:
        return EncodeECKey(publicOnly);
    default:
        throw EHxError(seWrongDataFormat);
    }
    return asn.Build();
}

} // namespace tessaly
