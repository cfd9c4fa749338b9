/*
 * Maps cipher suites, signature schemes and curves between enum values, wire codes and names. The
 * scans return the matching row's index cast to the enum, so each table's row order must follow
 * its enum. Unknown input gives caNone or HxNoSignatureScheme in two of the code lookups and
 * raises EHxError in the other scans.
 */
#include "tls/HxCipherSuites.h"

#include "crypto/HxNamedCurves.h"
#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

const TCipherSuiteInfo& TCipherSuites::Info(THxSSLCipherAlgorithm suite) {
    // caNone passes this check and gets its own row; only values past the tables raise.
    if (suite >= HxSSLCipherAlgorithmCount)
        throw EHxError(seInvalidCipherAlgorithm);
    return CipherSuiteInfos[suite];
}

THxSSLCipherAlgorithm TCipherSuites::CodeToCipherSuite(uint16_t code) {
    for (int s = 0; s < HxSSLCipherAlgorithmCount; ++s) {
        if (CipherSuiteCodes[s] == code)
            return static_cast<THxSSLCipherAlgorithm>(s);
    }
    return caNone;
}

void TCipherSuites::WriteCipherSuiteCode(THxSSLCipherAlgorithm suite, TBytes& buffer, int32_t offset) {
    // The sum is taken in 64 bits so an offset near the int32_t maximum cannot overflow. With 10
    // bytes, offset 8 passes and 9 raises.
    if (suite >= HxSSLCipherAlgorithmCount || offset < 0 ||
        static_cast<int64_t>(buffer.size()) < static_cast<int64_t>(offset) + 2)
        throw EHxError(seInvalidInputArgs);
    buffer[static_cast<size_t>(offset)] = static_cast<uint8_t>(CipherSuiteCodes[suite] >> 8);
    buffer[static_cast<size_t>(offset) + 1] = static_cast<uint8_t>(CipherSuiteCodes[suite]);
}

std::string TCipherSuites::CipherSuiteToName(THxSSLCipherAlgorithm suite) {
    (void)Info(suite);
    // Info was called only for its range check, which guards this index.
    return CipherSuiteNames[suite];
}

THxSSLCipherAlgorithm TCipherSuites::NameToCipherSuite(std::string_view name) {
    std::string text = UpperCase(name);
    for (char& c : text) {
        if (c == '-')
            c = '_';
    }
    // Runs after the dashes are replaced, so "TLS-RSA-WITH-" is already "TLS_RSA_WITH_" and is
    // found here.
    if (const size_t with = text.find("WITH_"); with != std::string::npos)
        text.erase(with, 5);
    if (text.rfind("TLS_", 0) == 0)
        text.erase(0, 4);
    for (int s = 0; s < HxSSLCipherAlgorithmCount; ++s) {
        if (SameText(text, CipherSuiteNames[s]))
            return static_cast<THxSSLCipherAlgorithm>(s);
    }
    throw EHxError(seInvalidCipherAlgorithm);
}

uint8_t TCipherSuites::CodeToSignatureScheme(uint16_t code) {
    for (int s = 0; s < HxSSLSignatureSchemeCount; ++s) {
        if (SignatureSchemeCodes[s] == code)
            return static_cast<uint8_t>(s);
    }
    return HxNoSignatureScheme;
}

THxECName TCipherSuites::CodeToECName(uint16_t code) {
    // Stops at the curves although the table goes on: 0x0017 gives index 8, while 0x0100 at index
    // 26 is never reached and raises.
    for (int g = 0; g < EllipticCurveCount; ++g) {
        if (NamedGroupCodes[g] == code)
            return static_cast<THxECName>(g);
    }
    throw EHxError(seInvalidEllipticCurveName);
}

THxECName TCipherSuites::OIDToECName(std::string_view oid) {
    // The qualification is needed: unqualified, the name would find this member and recurse
    // without end.
    return ::tessaly::OIDToECName(oid);
}

std::string TCipherSuites::ECNameToOID(THxECName name) {
    return ::tessaly::ECNameToOID(name);
}

THxECName TCipherSuites::SSHNameToECName(std::string_view name) {
    return ::tessaly::SSHNameToECName(name);
}

std::string TCipherSuites::ECNameToSSHName(THxECName name) {
    return ::tessaly::ECNameToSSHName(name);
}

TCipherSuite::~TCipherSuite() {
    // The destructor body runs before the members are destroyed, so the bytes are wiped while the
    // buffers are still owned.
    SecureZero(LocalIV);
    SecureZero(RemoteIV);
}

} // namespace tessaly
