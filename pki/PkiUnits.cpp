// The certificate library's units with process-wide state, in start-up order, after
// those of the cryptography and transport libraries it builds on.

#include "pki/PkiUnits.h"

#include "crypto/CryptoUnits.h"
#include "pki/HxASN1.h"
#include "pki/HxBridge.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxCertificateExtension.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxFileStorage.h"
#include "pki/HxHttpDigestServices.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxOIdTable.h"
#include "pki/HxStorage.h"
#include "pki/HxUser.h"
#include "pki/SsoStorage.h"
#include "runtime/RtlUnits.h"
#include "transport/TransportUnits.h"

namespace tessaly {

void RegisterPkiUnits() {
    RegisterCryptoUnits();
    // The revocation-list downloads use the HTTP client.
    RegisterTransportUnits();
    RegisterUnit("HxASN1", &HxASN1Initialize, &HxASN1Finalize);
    RegisterUnit("HxOIdTable", &HxOIdTableInitialize, &HxOIdTableFinalize);
    RegisterUnit("HxInstance", &HxInstanceInitialize, &HxInstanceFinalize);
    RegisterUnit("HxHttpDigestServices", &HxHttpDigestServicesInitialize, &HxHttpDigestServicesFinalize);
    RegisterUnit("HxCertificateExtension", &HxCertificateExtensionInitialize,
                 &HxCertificateExtensionFinalize);
    RegisterUnit("HxKey", &HxKeyInitialize, &HxKeyFinalize);
    RegisterUnit("HxUser", &HxUserInitialize, &HxUserFinalize);
    RegisterUnit("HxCertificate", &HxCertificateInitialize, &HxCertificateFinalize);
    RegisterUnit("HxCRL", &HxCRLInitialize, &HxCRLFinalize);
    RegisterUnit("HxStorage", &HxStorageInitialize, &HxStorageFinalize);
    RegisterUnit("HxFileStorage", &HxFileStorageInitialize, &HxFileStorageFinalize);
    RegisterUnit("SsoStorage", &SsoStorageInitialize, &SsoStorageFinalize);
    RegisterUnit("HxCryptoAPIStorage", &HxCryptoAPIStorageInitialize, &HxCryptoAPIStorageFinalize);
    RegisterUnit("HxBridge", &HxBridgeInitialize, &HxBridgeFinalize);
}

} // namespace tessaly
