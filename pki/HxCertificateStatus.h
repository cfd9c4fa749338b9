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
    csInvalidSignature
};

constexpr int HxCertificateStatusCount = 16;

using THxCertificateStatusSet = TEnumSet<THxCertificateStatus, HxCertificateStatusCount>;

// Indexed by status; csValid gives seSuccess, every other status the code whose
// message describes it.
extern const THxErrorCode CertificateStatusErrorCodes[HxCertificateStatusCount];

// The set's stored form: 2 bytes, status n is bit n mod 8 of byte n div 8.
std::array<uint8_t, 2> CertificateStatusSetToBytes(const THxCertificateStatusSet& set);
THxCertificateStatusSet CertificateStatusSetFromBytes(const std::array<uint8_t, 2>& bytes);

} // namespace tessaly
