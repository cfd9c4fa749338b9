#pragma once
// What certificate and revocation-list checks find, as members of a set the caller
// owns rather than as exceptions, and the error code under which the TLS engine
// reports each status.

#include <array>
#include <cstdint>

#include "runtime/HxConsts.h"
#include "runtime/RtlSets.h"

namespace tessaly {

enum THxCertificateStatus : uint8_t {
    csValid,
    csOtherError,
    csExpired,
    csInsecureSignature,
    csForbiddenSignature,
    csInvalidPolicies,
    csUnknownCriticalExtension,
    csCRLNotFound,
    csCRLIsNotValid,
    csCertificateIsRevoked,
    csInvalidBasicConstraints,
    csInvalidKeyUsage,
    csIssuerNotEqualSubject,
    csInvalidSubjectName,
    csUntrustedRoot,
    csInvalidSignature,
    // A name of the certificate outside the name constraints of a CA above it.
    csNameConstraintViolation,
    // A certificate that cannot be used at all: an extension that appears twice (which
    // of the two holds is ambiguous), a field that does not decode, or a public key of
    // a kind or on a curve this library cannot use or past the sizes any signer uses.
    csUnusableCertificate,
    // Names and name constraints that would take more comparisons to check than any
    // chain needs (THxCertificateChain::MaxNameConstraintComparisons): refused
    // unchecked.
    csNameConstraintsTooComplex
};

constexpr int HxCertificateStatusCount = 19;
// Bytes of the stored form.
constexpr size_t HxCertificateStatusBytes = (HxCertificateStatusCount + 7) / 8;

using THxCertificateStatusSet = TEnumSet<THxCertificateStatus, HxCertificateStatusCount>;

// Indexed by status; csValid gives seSuccess, every other status the code whose
// message describes it.
extern const THxErrorCode CertificateStatusErrorCodes[HxCertificateStatusCount];

// The set's stored form: status n is bit n mod 8 of byte n div 8 (the first 16
// statuses fill the first two bytes).
std::array<uint8_t, HxCertificateStatusBytes> CertificateStatusSetToBytes(const THxCertificateStatusSet& set);
THxCertificateStatusSet
CertificateStatusSetFromBytes(const std::array<uint8_t, HxCertificateStatusBytes>& bytes);

} // namespace tessaly
