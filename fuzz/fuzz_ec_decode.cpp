// Fuzz target: SEC 1 point decoding over outside bytes, on every named curve. It may
// not crash or read outside its input, and may refuse only with "Wrong Elliptic Curve
// point format". A point it takes lies on the curve and encodes back to the same bytes.
//
// Input: byte 0 picks the curve (modulo the table's rows), the rest is the encoding.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypto/CryptoUnits.h"
#include "crypto/HxECCryptography.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    // The binary curves' products choose their path by the processor-feature record.
    static const bool started = [] {
        RegisterCryptoUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    static std::unique_ptr<THxCustomECCryptography> curves[EllipticCurveCount];
    auto& curve = curves[data[0] % EllipticCurveCount];
    if (!curve)
        curve = CreateNamedCurve(THxECName(data[0] % EllipticCurveCount));
    const TBytes bytes(data, data + size);
    std::unique_ptr<THxCustomECPoint> point;
    try {
        point = curve->DecodePoint(bytes, 1, int32_t(size - 1));
    } catch (const EHxError& e) {
        if (e.ErrorCode() != seWrongECPointFormat)
            std::abort();
        return 0;
    }
    if (curve->EncodePoint(point.get()) != TBytes(data + 1, data + size))
        std::abort();
    if (auto* bi = dynamic_cast<THxECCryptographyBI*>(curve.get())) {
        const auto& p = dynamic_cast<const THxECPointBI&>(*point);
        if (p.Z->BitCount() != 0 && !bi->IsPointOnCurve(p))
            std::abort();
    }
    return 0;
}
