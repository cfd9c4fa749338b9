#pragma once
// The decimal Variant kind: a Variant holding a TBcd, so exact decimals pass through
// parameter and field values without a detour through Double. It is a custom kind,
// registered when the runtime units start; it casts to the numeric, currency and text
// kinds and compares by decimal value.

#include "runtime/RtlBcd.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

// The payload object of a decimal Variant.
class TFMTBcdData : public TObject {
    TESSALY_CLASS(TFMTBcdData, TObject)
public:
    explicit TFMTBcdData(const TBcd& bcd) : FBcd(bcd) {}
    const TBcd& Bcd() const { return FBcd; }

private:
    TBcd FBcd;
};

// The kind's type code (varFirstCustom or later); raises EVariantError before the
// runtime units have started.
TVarType VarFMTBcd();
Variant VarFMTBcdCreate(const TBcd& bcd);
bool VarIsFMTBcd(const Variant& v);
// The decimal of a decimal Variant; any other kind raises EVariantTypeCastError.
const TBcd& VarToFMTBcd(const Variant& v);

void RtlVarBcdInitialize();
void RtlVarBcdFinalize();

} // namespace tessaly
