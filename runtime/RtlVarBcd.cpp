/*
 * Plugs exact decimals into Variant as a custom kind. One process-wide kind object supplies
 * copying, comparing and casting, and its address is what marks a Variant as decimal.
 * RtlVarBcdInitialize must have run before a decimal Variant is created; from then on
 * RtlVariant.cpp calls back into the kind when such a value is copied, compared or converted.
 */
#include "runtime/RtlVarBcd.h"

#include "runtime/RtlUnitObject.h"
#include <memory>

namespace tessaly {

namespace {

using namespace RtlVariantConsts;

class TFMTBcdVariantType : public TCustomVariantType {
    TESSALY_CLASS(TFMTBcdVariantType, TCustomVariantType)
public:
    std::string TypeName() const override { return "FMTBcd"; }

    std::unique_ptr<TObject> CopyPayload(const TObject& payload) const override {
        return std::make_unique<TFMTBcdData>(static_cast<const TFMTBcdData&>(payload).Bcd());
    }

    int Compare(const Variant& left, const Variant& right) const override {
        return BcdCompare(VarToFMTBcd(left), VarToFMTBcd(right));
    }

    // Integer targets other than varUInt64 give an Int64 Variant, and varDate gives a Double;
    // VarAsType reaches the exact kind by checking the range or relabelling the result itself.
    Variant CastTo(const Variant& source, TVarType target) const override {
        const TBcd& bcd = VarToFMTBcd(source);
        switch (target & varTypeMask) {
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            return Variant(BcdToInt64(bcd));
        case varUInt64:
            return Variant(BcdToUInt64(bcd));
        case varSingle:
        case varDouble:
        case varDate:
            return Variant(BcdToDouble(bcd));
        case varCurrency: {
            Currency c;
            if (!BCDToCurr(bcd, c))
                throw EVariantOverflowError(FormatArgs, SVarTypeConvertOverflow, TypeName(),
                                            VarTypeAsText(target));
            return Variant::FromCurrency(c);
        }
        case varBoolean:
            return Variant(BcdCompare(bcd, NullBcd()) != 0);
        case varString:
            return Variant(BcdToStr(bcd));
        case varOleStr:
        case varUString: {
            const std::string s = BcdToStr(bcd);
            return Variant(std::u16string(s.begin(), s.end()));
        }
        default:
            return TCustomVariantType::CastTo(source, target);
        }
    }
};

TUnitObject<TFMTBcdVariantType> GFMTBcdType{"The FMTBcd variant kind", "RtlVarBcd"};

const TFMTBcdVariantType& FMTBcdType() {
    return GFMTBcdType.Get();
}

} // namespace

TVarType VarFMTBcd() {
    return FMTBcdType().VarType();
}

Variant VarFMTBcdCreate(const TBcd& bcd) {
    return Variant::FromCustom(FMTBcdType(), std::make_unique<TFMTBcdData>(bcd));
}

bool VarIsFMTBcd(const Variant& v) {
    // Find instead of Get lets this answer False before the unit has started.
    const TFMTBcdVariantType* type = GFMTBcdType.Find();
    return type != nullptr && v.CustomType() == type;
}

const TBcd& VarToFMTBcd(const Variant& v) {
    if (!VarIsFMTBcd(v))
        throw EVariantTypeCastError(FormatArgs, SVarTypeCouldNotConvert, VarTypeAsText(v.VType()), "FMTBcd");
    // The cast holds because VarFMTBcdCreate pairs this kind with a TFMTBcdData; the reference
    // lives only as long as the payload in v.
    return static_cast<const TFMTBcdData*>(v.CustomPayload())->Bcd();
}

void RtlVarBcdInitialize() {
    // The base constructor assigns the type code, so the code depends on the order in which kinds
    // start.
    GFMTBcdType.Start(std::make_unique<TFMTBcdVariantType>());
}

void RtlVarBcdFinalize() {
    GFMTBcdType.Stop();
}

} // namespace tessaly
