/*
 * Sets the default key-exchange groups, checks and trims a few settings before a session uses
 * them, and copies one set of options onto another. CheckCanStart only reads and throws, while
 * CapSessionTicketLifetime changes the stored field in place. AssignTo copies field by field, so a
 * field added to the class reaches copies only once a line for it is added there.
 */
#include "tls/HxSecurityOptions.h"

#include <algorithm>

#include "runtime/HxConsts.h"

namespace tessaly {

THxSecurityOptions::THxSecurityOptions()
    : KExNamedGroups{kex_x25519,    kex_secp256r1, kex_secp256k1, kex_secp384r1, kex_secp521r1, kex_sect283r1,
                     kex_sect283k1, kex_sect409r1, kex_sect409k1, kex_sect571r1, kex_sect571k1, kex_ffDHE2048,
                     kex_ffDHE3072, kex_ffDHE4096, kex_ffDHE6144, kex_ffDHE8192} {}

// 30 gives 30000. INT32_MAX / 1000 is 2147483, so 2147483 still gives 2147483000, while 2147484
// gives INT32_MAX.
int32_t THxSecurityOptions::SecondsToTimeout(int64_t seconds) {
    if (seconds <= 0 || seconds > INT32_MAX / 1000)
        return INT32_MAX;
    return static_cast<int32_t>(seconds * 1000);
}

// The first failed check throws, so options with neither a protocol nor a suite report the
// protocol. A client end passes without a certificate handler.
void THxSecurityOptions::CheckCanStart() const {
    if (Protocols.Empty())
        throw EHxError(seNormalConnectionIsNotSupported);
    if (CipherAlgorithms.empty())
        throw EHxError(seInvalidCipherAlgorithm);
    if (ConnectionEnd == ceServer && !OnCertificateRequest)
        throw EHxError(seServerCertificateNotSpecified);
}

// Only lowers the value: 1000000 becomes 604800, 600 stays 600, and zero or a negative number is
// left as it is.
void THxSecurityOptions::CapSessionTicketLifetime() {
    SessionTicketLifetime =
        std::min(SessionTicketLifetime, HxSecurityOptionsConsts::MaxSessionTicketLifetime);
}

void THxSecurityOptions::AssignTo(TPersistent* dest) const {
    auto* other = dynamic_cast<THxSecurityOptions*>(dest);
    // A null destination lands here too, because dynamic_cast of null gives null; the base class
    // then decides what happens.
    if (other == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    if (other == this)
        return;
    other->SetCipherAlgorithms(CipherAlgorithms);
    other->Compression = Compression;
    other->Protocols = Protocols;
    other->ConnectionEnd = ConnectionEnd;
    // The handlers are std::function objects, so what they captured by value is copied along,
    // while what they captured by pointer or reference is shared by both option sets.
    other->OnCertificateRequest = OnCertificateRequest;
    other->OnRemoteCertificateValidation = OnRemoteCertificateValidation;
    other->OnObtainCRL = OnObtainCRL;
    other->OnNeedVerifyCertificate = OnNeedVerifyCertificate;
    // Pointers are copied as pointers from here on: both option sets then use the same object.
    other->CACertificate = CACertificate;
    other->TrustedStorage = TrustedStorage;
    other->IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
    other->IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
    other->IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
    other->TrustSelfSignedCertificate = TrustSelfSignedCertificate;
    other->TrustServerCertificate = TrustServerCertificate;
    other->ExpectedHostName = ExpectedHostName;
    other->OrderCertificateChain = OrderCertificateChain;
    other->DisableInsertEmptyFragment = DisableInsertEmptyFragment;
    other->DisableCloseSocketOnShutdownAlert = DisableCloseSocketOnShutdownAlert;
    other->DisableCloseOnDestroy = DisableCloseOnDestroy;
    other->UseAsyncReceive = UseAsyncReceive;
    other->StartAsyncReceive = StartAsyncReceive;
    other->MinDHEKeyLength = MinDHEKeyLength;
    other->UseClientInitiatedRenegotiation = UseClientInitiatedRenegotiation;
    other->Timeout = Timeout;
    other->ExtendedMasterSecretMode = ExtendedMasterSecretMode;
    other->ClientHelloExtensions = ClientHelloExtensions;
    other->ServerHelloExtensions = ServerHelloExtensions;
    other->SessionInfo = SessionInfo;
    other->AllowRenegotiation = AllowRenegotiation;
    other->RecordSizeLimit = RecordSizeLimit;
    other->CertificateAuthorities = CertificateAuthorities;
    other->RequestClientCertificate = RequestClientCertificate;
    other->SessionTicketLifetime = SessionTicketLifetime;
    other->NewSessionTicketCount = NewSessionTicketCount;
    other->KExNamedGroups = KExNamedGroups;
    other->AfterClientHelloMessage = AfterClientHelloMessage;
    other->OnCreateNewSessionTicket = OnCreateNewSessionTicket;
    other->OnDecodeTicket = OnDecodeTicket;
    other->OnGetTicketNameAndPassword = OnGetTicketNameAndPassword;
    other->OnGetPasswordByTicketName = OnGetPasswordByTicketName;
    other->OnKeyLog = OnKeyLog;
}

} // namespace tessaly
