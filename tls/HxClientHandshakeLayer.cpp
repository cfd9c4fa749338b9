#include "tls/HxClientHandshakeLayer.h"

#include <algorithm>

#include "crypto/QvBitUtils.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

using namespace HxClientHandshakeLayerConsts;

namespace {

// The encoded length of a point of the curve: the u coordinate of x25519, the
// uncompressed form of the others.
int32_t PointLength(const THxCustomECCryptography& curve, THxECName name) {
    return name == x25519 ? 32 : 2 * curve.Size + 1;
}

bool GroupOffered(const TTLSHelloExtensions* own, THxKExNamedGroupType group) {
    const auto* groups = own != nullptr ? own->Find<TTLSSupportedGroupsExtension>() : nullptr;
    if (groups == nullptr)
        return false;
    for (int i = 0; i < groups->Count; ++i)
        if (groups->Items(i) == group)
            return true;
    return false;
}

TBigInteger ReadNumber(THandshakeMessage& message, int32_t& length) {
    length = message.ReadUInt16();
    const TBytes bytes = message.ReadBytes(length);
    return TBigInteger::CreateFromBytes(bytes);
}

} // namespace

TClientKeyExchange::TClientKeyExchange(THandshakeLayer& layer, const THxInstance* instance,
                                       std::shared_ptr<IHxRandom> random)
    : FLayer(layer), FInstance(instance), FRandom(std::move(random)) {
    if (!FRandom)
        throw EHxError(seInternalError);
}

TClientKeyExchange::~TClientKeyExchange() {
    Clear();
}

void TClientKeyExchange::Clear() {
    if (FDHPrime)
        FDHPrime->SetZero();
    if (FDHServerPublic)
        FDHServerPublic->SetZero();
    FDHPrime.reset();
    FDHGenerator.reset();
    FDHServerPublic.reset();
    FECDHKey.reset();
    FServerECPoint.reset();
}

void TClientKeyExchange::IllegalDHParameters() {
    FLayer.SendAlert(alFatal, adIllegalParameter);
    throw EHxAlertError::CreateFmt(SIllegalDHParameters, seIllegalKeyShareParameters);
}

void TClientKeyExchange::ReadServerParameters(THandshakeMessage& message, THxSSLCipherAlgorithm suite,
                                              const THxSecurityOptions& options,
                                              const TTLSHelloExtensions* own) {
    switch (KeyExchangeKindOf(suite)) {
    case ckeAnonymous:
    case ckeDHE:
        ReadDHParameters(message, options);
        break;
    case ckeECDHE:
        ReadECParameters(message, own);
        break;
    default:
        throw EHxError(seErrorServerKeyExchangeNonExportable);
    }
}

void TClientKeyExchange::ReadDHParameters(THandshakeMessage& message, const THxSecurityOptions& options) {
    FDHPrime.reset();
    FDHGenerator.reset();
    FDHServerPublic.reset();
    const int32_t minBytes = options.MinDHEKeyLength / 8;
    int32_t length = 0;
    TBigInteger p = ReadNumber(message, length);
    // The length that counts is the number's, not the field's: leading zero bytes add
    // nothing to the group.
    if (length < minBytes || (p.BitCount() + 7) / 8 < minBytes)
        throw EHxError(seErrorDiffieHelmanKeyLength);
    TBigInteger g = ReadNumber(message, length);
    TBigInteger ys = ReadNumber(message, length);
    if (length < minBytes)
        throw EHxError(seErrorDiffieHelmanKeyLength);
    // g and Ys in 2 ... p - 2: 0, 1 and p - 1 leave a secret of 0, 1 or +-1, and an
    // even p is no prime.
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    const TBigInteger pMinus1 = p.SubtractInt64(1);
    if (!p.IsOdd() || g.LessThan(two) || g.GreaterOrEqual(pMinus1) || ys.LessThan(two) ||
        ys.GreaterOrEqual(pMinus1))
        IllegalDHParameters();
    FDHPrime = std::make_unique<TBigInteger>(std::move(p));
    FDHGenerator = std::make_unique<TBigInteger>(std::move(g));
    FDHServerPublic = std::make_unique<TBigInteger>(std::move(ys));
}

void TClientKeyExchange::ReadECParameters(THandshakeMessage& message, const TTLSHelloExtensions* own) {
    FECDHKey.reset();
    FServerECPoint.reset();
    if (message.ReadUInt8() != ECCurveTypeCodes[ecdtNamedCurve])
        throw EHxError(seECurveDomainTypeNotSupported);
    const THxECName curve = TCipherSuites::CodeToECName(message.ReadUInt16());
    // A curve the client never listed is one it did not agree to compute on.
    if (!GroupOffered(own, static_cast<THxKExNamedGroupType>(curve)))
        FLayer.SendAlertAndFail(adIllegalParameter, seVerifyKeyExAlgFailed);
    auto key = THxKey::Create(FInstance != nullptr ? *FInstance : DatabaseRoadInstance());
    key->GenerateEC(curve, FRandom);
    THxCustomECCryptography& cryptography = *key->ECData().Cryptography;
    const int32_t expected = PointLength(cryptography, curve);
    if (message.ReadUInt8() != expected)
        throw EHxError(seInvalidMessage);
    const TBytes point = message.ReadBytes(expected);
    std::unique_ptr<THxCustomECPoint> decoded;
    try {
        decoded = cryptography.DecodePoint(point, 0, expected);
    } catch (const EHxError&) {
        FLayer.SendAlertAndFail(adIllegalParameter, seWrongECPointFormat);
    }
    FECDHKey = std::move(key);
    FServerECPoint = std::move(decoded);
}

TBytes TClientKeyExchange::WriteClientKeyExchange(THandshakeMessage& out, THxSSLCipherAlgorithm suite,
                                                  const THxSSLProtocols& offered, THxSSLProtocol current,
                                                  THxKey* serverKey) {
    switch (KeyExchangeKindOf(suite)) {
    case ckeAnonymous:
    case ckeDHE:
        return WriteDH(out);
    case ckeECDHE:
        return WriteECDH(out);
    case ckeRSA:
        return WriteRSA(out, offered, current, serverKey);
    default:
        FLayer.SendAlertAndFail(adInternalError, seInvalidCipherAlgorithm);
    }
}

TBytes TClientKeyExchange::WriteDH(THandshakeMessage& out) {
    // A suite of this kind whose ServerKeyExchange never came has nothing to agree on.
    if (!FDHPrime || !FDHGenerator || !FDHServerPublic)
        FLayer.SendAlertAndFail(adInternalError, seInternalError);
    const TBigInteger& p = *FDHPrime;
    const int32_t k = (p.BitCount() + 7) / 8;
    TBytes x(p.BitCount() < 2048 ? 64 : 128);
    for (int32_t draw = 0; draw < MaxDHDraws; ++draw) {
        FRandom->Random(x.data(), static_cast<int32_t>(x.size()));
        if (x[0] > 0x7F)
            x[0] >>= 1;
        else if (x[0] == 0)
            x[0] = 1;
        TBigInteger exponent = TBigInteger::CreateFromBytes(x);
        TBigInteger z = FDHServerPublic->ModPow(exponent, p);
        // A secret shorter than p would lose its leading zeros on one side only when
        // peers disagree on stripping them; one of full length needs no such rule.
        if ((z.BitCount() + 7) / 8 != k) {
            exponent.SetZero();
            z.SetZero();
            continue;
        }
        const TBigInteger yc = FDHGenerator->ModPow(exponent, p);
        exponent.SetZero();
        SecureZero(x);
        TBytes premaster = z.GetBytesPadded(k);
        z.SetZero();
        out.WriteVector16(yc.GetBytesPadded(k));
        return premaster;
    }
    SecureZero(x);
    FLayer.SendAlertAndFail(adInternalError, seInternalError);
}

TBytes TClientKeyExchange::WriteECDH(THandshakeMessage& out) {
    if (!FECDHKey || !FServerECPoint)
        FLayer.SendAlertAndFail(adInternalError, seInternalError);
    const THxECData& ec = FECDHKey->ECData();
    std::unique_ptr<THxCustomECPoint> shared;
    try {
        shared = ec.Cryptography->MultiplyPoint(FServerECPoint.get(), ec.PrivateKey.get());
    } catch (const EHxError& e) {
        if (e.ErrorCode() == sePointInfinitive)
            throw EHxError(seIllegalKeyShareParameters);
        throw;
    }
    TBytes premaster;
    if (auto* u = dynamic_cast<THxECPointX25519*>(shared.get())) {
        premaster.assign(u->Data, u->Data + sizeof u->Data);
        SecureZero(u->Data, sizeof u->Data);
        if (std::all_of(premaster.begin(), premaster.end(), [](uint8_t b) { return b == 0; }))
            throw EHxError(seIllegalKeyShareParameters);
    } else {
        auto* point = dynamic_cast<THxECPointBI*>(shared.get());
        if (point == nullptr || !point->X || !point->Z || point->Z->BitCount() == 0)
            throw EHxError(seIllegalKeyShareParameters);
        premaster = point->X->GetBytesPadded(ec.Cryptography->Size);
        point->X->SetZero();
        if (point->Y)
            point->Y->SetZero();
    }
    const TBytes encoded = ec.Cryptography->EncodePoint(ec.PublicPoint.get());
    out.WriteVector8(encoded);
    return premaster;
}

TBytes TClientKeyExchange::WriteRSA(THandshakeMessage& out, const THxSSLProtocols& offered,
                                    THxSSLProtocol current, THxKey* key) {
    if (key == nullptr)
        throw EHxError(seServerCertificateNotReceived);
    if (key->GetAlgorithm() != aaRSA)
        FLayer.SendAlertAndFail(adHandshakeFailure, seInvalidPublicKeyAlgorithm);
    // The version of the hello, not the one chosen: a server that sees a lower one in
    // the secret knows the client was talked down.
    const THxSSLVersionRec version =
        THxSSLVersionHelper::ProtocolToVersionRec(THxSSLVersionHelper::GetMaxProtocol(offered));
    TBytes premaster(48);
    premaster[0] = version.Major;
    premaster[1] = version.Minor;
    FRandom->RandomRange(premaster, 2, 46);
    const TBytes encrypted = key->Encrypt(premaster, THxPaddingMode::pmPKCS2);
    if (current == spSsl3)
        out.WriteBytes(encrypted);
    else
        out.WriteVector16(encrypted);
    return premaster;
}

} // namespace tessaly
