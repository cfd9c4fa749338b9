/*
 * Pins the two fixed mappings of certificate statuses: a set of them to and from three bytes, and
 * each single status to its error code and message. Both rest on the numeric values of the status
 * enum, which serve as bit positions in the first mapping and as a table index in the second.
 * Moving or inserting a status therefore shifts the stored bits as well as the table rows, and the
 * tests fail on either.
 */
#include <gtest/gtest.h>

#include <string>

#include "pki/HxCertificateStatus.h"

namespace tessaly {
namespace {

// Status n goes to byte n / 8, bit n % 8, with the lowest bit first. The three bytes have room for
// 24 statuses.
TEST(HxCertificateStatus, SetIsStoredBitByBit) {
    using TBytes3 = std::array<uint8_t, 3>;
    // csExpired is 2, so byte 0 gets 1 << 2 = 0x04. csInvalidSignature is 15, so byte 1 gets 1 <<
    // 7 = 0x80.
    EXPECT_EQ(CertificateStatusSetToBytes({csExpired, csInvalidSignature}), (TBytes3{0x04, 0x80, 0x00}));
    EXPECT_EQ(CertificateStatusSetToBytes({csUntrustedRoot}), (TBytes3{0x00, 0x40, 0x00}));
    // Status 17 is the second bit of the third byte: 17 / 8 = 2 and 17 % 8 = 1, which gives 0x02.
    EXPECT_EQ(CertificateStatusSetToBytes({csUnusableCertificate}), (TBytes3{0x00, 0x00, 0x02}));
    EXPECT_EQ(CertificateStatusSetToBytes({csNameConstraintsTooComplex}), (TBytes3{0x00, 0x00, 0x04}));
    EXPECT_EQ(CertificateStatusSetToBytes({}), (TBytes3{0x00, 0x00, 0x00}));
    const THxCertificateStatusSet all{csValid,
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
                                      csNameConstraintViolation,
                                      csUnusableCertificate,
                                      csNameConstraintsTooComplex};
    // Nineteen statuses fill bits 0 to 18: two full bytes, then three bits, 0x07. A new status at
    // the end of the enum has to be added to the set above, and changes this last byte.
    EXPECT_EQ(CertificateStatusSetToBytes(all), (TBytes3{0xFF, 0xFF, 0x07}));
    // The way back: 0x04 is bit 2, 0x80 in byte 1 is bit 15, and 0x01 in byte 2 is bit 16.
    EXPECT_EQ(CertificateStatusSetFromBytes({0x04, 0x80, 0x01}),
              (THxCertificateStatusSet{csExpired, csInvalidSignature, csNameConstraintViolation}));
    EXPECT_EQ(CertificateStatusSetFromBytes({0xFF, 0xFF, 0x07}), all);
}

// The rows must stand in enum order, because the loop takes a row's position as the status value.
// The messages are compared word for word, so changing a text in the library means changing it
// here.
TEST(HxCertificateStatus, EveryStatusMapsToItsCodeAndMessage) {
    struct TRow {
        THxCertificateStatus Status;
        THxErrorCode Code;
        const char* Message;
    };
    const TRow rows[] = {
        {csValid, seSuccess, ""},
        {csOtherError, seCertificateNotValid, "The certificate is not valid"},
        {csExpired, seCertNotValidityPeriod, "The certificate is not within its validity period"},
        {csInsecureSignature, seInsecureSignature, "The certificate has insecure signature"},
        {csForbiddenSignature, seForbiddenSignature, "The certificate has forbidden signature"},
        {csInvalidPolicies, seInvalidPolicies, "The certificate policies extension is not valid"},
        {csUnknownCriticalExtension, seUnknownCriticalExtension,
         "The certificate contains unknown critical extension"},
        {csCRLNotFound, seCRLNotFound, "The CRL is not found"},
        {csCRLIsNotValid, seCRLIsNotValid, "The CRL is not valid"},
        {csCertificateIsRevoked, seCertificateIsRevoked, "The certificate is revoked"},
        {csInvalidBasicConstraints, seCertCANotValid,
         "The basic constraints of the certificate are not valid, or they are missing"},
        {csInvalidKeyUsage, seCertKeyUsageNotValid, "The certificate key usage extension is not valid"},
        {csIssuerNotEqualSubject, seIssuerNotEqualSubject,
         "The certificate issuer is not equal to the parent certificate subject"},
        {csInvalidSubjectName, seInvalidSubjectName,
         "The certificate subject name is not complies the server DNS name"},
        {csUntrustedRoot, seCertNotTrusted, "The certificate is not trusted by the trust provider"},
        {csInvalidSignature, seCertSignatureNotValid, "The certificate signature is not valid"},
        {csNameConstraintViolation, seCertNameConstraintViolated,
         "A name in the certificate is outside the name constraints of a CA above it"},
        {csUnusableCertificate, seCertNotUsable,
         "The certificate cannot be used: an extension appears in it twice, a field of it does not decode, "
         "or "
         "its public key is of a kind, on a curve or of a size that is not supported"},
        {csNameConstraintsTooComplex, seCertNameConstraintsTooComplex,
         "Checking the names in the certificates against the name constraints of the CAs above them takes "
         "more than 1,048,576 comparisons"},
    };
    // A status added to the enum and its count without a row here stops the test before the loop,
    // so it cannot go in without an expected code and message.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(HxCertificateStatusCount));
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Catches a row that is out of place or repeated, and with it a renumbered enum.
        EXPECT_EQ(rows[i].Status, static_cast<THxCertificateStatus>(i));
        EXPECT_EQ(CertificateStatusErrorCodes[rows[i].Status], rows[i].Code) << i;
        // Turned into a std::string so that the characters are compared, not the pointers.
        EXPECT_EQ(std::string(ErrorMessages[rows[i].Code]), rows[i].Message) << i;
        // An error object built from the code alone has to carry the same text as the table.
        EXPECT_EQ(EHxError(rows[i].Code).Message(), rows[i].Message) << i;
    }
}

} // namespace
} // namespace tessaly
