/*
 * Maps each certificate status to its error code and converts a status set to and from a fixed
 * array of bytes, with the enum's numeric values serving as both table index and bit number.
 */
#include "pki/HxCertificateStatus.h"

namespace tessaly {

// Rows must stay in enum order. A status inserted in the middle of the enum without its row here
// would shift the code of every later one, and the compiler accepts a table that is too short.
const THxErrorCode CertificateStatusErrorCodes[HxCertificateStatusCount] = {
    seSuccess,                       // csValid
    seCertificateNotValid,           // csOtherError
    seCertNotValidityPeriod,         // csExpired
    seInsecureSignature,             // csInsecureSignature
    seForbiddenSignature,            // csForbiddenSignature
    seInvalidPolicies,               // csInvalidPolicies
    seUnknownCriticalExtension,      // csUnknownCriticalExtension
    seCRLNotFound,                   // csCRLNotFound
    seCRLIsNotValid,                 // csCRLIsNotValid
    seCertificateIsRevoked,          // csCertificateIsRevoked
    seCertCANotValid,                // csInvalidBasicConstraints
    seCertKeyUsageNotValid,          // csInvalidKeyUsage
    seIssuerNotEqualSubject,         // csIssuerNotEqualSubject
    seInvalidSubjectName,            // csInvalidSubjectName
    seCertNotTrusted,                // csUntrustedRoot
    seCertSignatureNotValid,         // csInvalidSignature
    seCertNameConstraintViolated,    // csNameConstraintViolation
    seCertNotUsable,                 // csUnusableCertificate
    seCertNameConstraintsTooComplex, // csNameConstraintsTooComplex
};

std::array<uint8_t, HxCertificateStatusBytes>
CertificateStatusSetToBytes(const THxCertificateStatusSet& set) {
    // Zeroed because the loop only sets bits. Status 17, csUnusableCertificate, goes to byte 2,
    // bit 1, the value 0x02.
    std::array<uint8_t, HxCertificateStatusBytes> bytes{};
    for (int n = 0; n < HxCertificateStatusCount; ++n)
        if (set.Has(static_cast<THxCertificateStatus>(n)))
            bytes[static_cast<size_t>(n / 8)] |= static_cast<uint8_t>(1u << (n % 8));
    return bytes;
}

THxCertificateStatusSet
CertificateStatusSetFromBytes(const std::array<uint8_t, HxCertificateStatusBytes>& bytes) {
    THxCertificateStatusSet set;
    // Stops at the last known status, so bits 3 to 7 of the third byte are ignored and are lost
    // when the set is written again.
    for (int n = 0; n < HxCertificateStatusCount; ++n)
        if (bytes[static_cast<size_t>(n / 8)] & (1u << (n % 8)))
            set.Include(static_cast<THxCertificateStatus>(n));
    return set;
}

} // namespace tessaly
