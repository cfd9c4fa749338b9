/*
 * Finds curve rows by enumeration value through an array index, and by OID or SSH name through a
 * linear scan that returns the first match.
 */
#include "crypto/HxNamedCurves.h"

#include "runtime/HxConsts.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

const THxECParameters& CurveParameters(THxECName name) {
    if (name >= EllipticCurveCount)
        throw EHxError(seUnknownEllipticCurveId);
    // Indexing by name works because the header asserts at compile time that row i carries Name i.
    return EllipticCurvesParameters[name];
}

std::string ECNameToOID(THxECName name) {
    return CurveParameters(name).OId;
}

std::string ECNameToSSHName(THxECName name) {
    return CurveParameters(name).SSHName;
}

THxECName OIDToECName(std::string_view oid) {
    for (const THxECParameters& row : EllipticCurvesParameters)
        if (SameText(oid, row.OId))
            return row.Name;
    throw EHxError(seUnknownEllipticCurveId);
}

THxECName SSHNameToECName(std::string_view name) {
    for (const THxECParameters& row : EllipticCurvesParameters)
        if (SameText(name, row.SSHName))
            return row.Name;
    throw EHxError(seUnknownEllipticCurveId);
}

} // namespace tessaly
