#pragma once
// Error codes of the secure-communication code (ciphers, certificates, TLS, SSH,
// pipes, secure transports) and the exception that carries them. Callers raise by code
// and may test ErrorCode() instead of the text. The code table is the one source of
// each code's message; the same enumeration and texts serve the TLS inside TDS.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/RtlException.h"

namespace tessaly {

enum THxErrorCode : uint16_t {
    seSuccess,
    seInternalError,
    seInvalidInputArgs,
    seInvalidInputArg,
    seNotOverriddenMethod,
    seInvalidObjectClass,
    seAssignError,
    seInvalidEncData,
    seClientOpened,
    seServerOpened,
    seClientClosed,
    seServerClosed,
    seInvalidCipherAlgorithm,
    seInvalidHashAlgorithm,
    seInvalidCompressionAlgorithm,
    seInvalidPublicKeyAlgorithm,
    seInvalidKeyExchangeAlgorithm,
    seInvalidSignatureAlgorithm,
    seUnknownHashAlgorithm,
    seUnknownSignatureAlgorithm,
    seCompressionNotSupported,
    seCompressorNotAssigned,
    seAcceptTimedOut,
    seConnectionNotSecure,
    seSourceConnectionNotSecure,
    seInvalidReplyCode,
    seEventHandlerNotDefined,
    seConnectionNotDefined,
    seChannelNotDefined,
    seConnectionTimeout,
    seCannotSendData,
    seCannotSendClientData,
    seCannotListenPF,
    seHostKeysNotFound,
    seHostKeyNotVerifed,
    seUnexpectedEOP,
    seNoPacketReceived,
    seAuthenticationFailed,
    seTimeoutSession,
    seVerifyKeyExAlgFailed,
    seVerifyHostKeyFailed,
    seVerifyEncAlgFailed,
    seVerifyCompressAlgFailed,
    seVerifyMacAlgFailed,
    seInvalidServerVersion,
    seNotCompatibleServerVersion,
    seInvalidPacketSize,
    seInvalidPaddingSize,
    seEmptyUsername,
    seClientNotDefined,
    seOpenChannelError,
    seBadKeyAlgorithm,
    seNotDirectChannel,
    sePrivateKeyNotFound,
    seNotEnoughData,
    seUnsupportedSessionType,
    seUnsupportedRequestType,
    seServerNotSupportShell,
    seClientE_OutOfRange,
    seServerF_OutOfRange,
    seRemoteAndDirectSet,
    seDynamicAndDirectSet,
    seRemoteAndDynamicSet,
    seChannelFailedAdministrativelyProhibited,
    sePasswdNotSupported,
    seUnknownReplyExtensionType,
    seUnknownFileType,
    seUnknownTextHintValue,
    seUnsupportedAttribute,
    seUnsupportedBlockMode,
    seUnsupportedExtensionName,
    seUnsupportedFileAttrData,
    seServerNotSupportSFTP,
    seUnsupportedSFTPOperation,
    seUnknownSFTPClientVersion,
    seUnknownSFTPServerVersion,
    seSFTPClientActive,
    seInvalidFileHandle,
    seStreamReadError,
    seSFTPServerError,
    sePathNotAllowed,
    seImpersonationLogonUserFail,
    seImpersonateUserFail,
    seSFTPInitializationFail,
    seOperationNotAllowedWhenNonBlocking,
    seFileDownloadInterrupted,
    seFileUploadInterrupted,
    seUnexpectedPacketType,
    seUnknownMessageType,
    seUnexpectedPacket,
    seInvalidMessage,
    seInvalidMessageLength,
    seCorruptMessage,
    seSocketClosed,
    seConnectionClosed,
    seConnectionClosedWithMessage,
    seWrongHostname,
    seWrongPort,
    seHashVerificationNotCorrespond,
    seCannotWriteSocketData,
    seSocketNotConnected,
    seInvalidEllipticCurveName,
    seUnknownProtocolVersion,
    seIllegalRandomParameter,
    seIllegalSessionIDParameter,
    seIllegalKeyShareParameters,
    seErrorServerKeyExchangeNonExportable,
    seErrorServerKeyExchangePublicKey,
    sePeerCertificateNotReceived,
    seServerCertificateNotReceived,
    seECurveDomainTypeNotSupported,
    seErrorHandshakeProcedure,
    seErrorPublicKeyLength,
    seErrorDiffieHelmanKeyLength,
    seFailureAlert,
    seNotAgreeOnProtocol,
    seMissingExtension,
    seNormalConnectionIsNotSupported,
    seServerCertificateNotSpecified,
    seCertificateMustBePrivate,
    seSsl3PseudoRandomError,
    seInvalidOperation,
    seWrongExtensionData,
    seInvalidRenegotiationInfo,
    seRenegotiationDenied,
    seUnknownExtensionClass,
    seUnsupportedExtension,
    seReceivedExtensionDuplicated,
    seDataSentAfterShutdown,
    seSessionTicketDenied,
    seSourceSessionTicketAbsent,
    seExtensionClassDuplicated,
    seCertificateNotCorrespondToCertificateRequest,
    seCertificateNotCorrespondToRequiredSignatureAlgorithms,
    seInvalidSignatureSchemeAlgorithm,
    seCookiesInInitialClientHello,
    seSSLNegotiationCommandFailed,
    seExtendedMasterSecretModeRequired,
    seDuplicateKExNamedGroup,
    seSesionTicketTimeExpired,
    seCryptoAPIStorageNotSupportUsers,
    seCryptoAPIStorageNotSupportCRLs,
    seObjNotReady,
    seKeyNotReady,
    seBrokenKey,
    seStorageNoSet,
    seIPCorruptData,
    seHashChangedAfterWrite,
    sePositiveOverflow,
    seNegativeUnderflow,
    seValueHasNoInverse,
    seInvalidBigIntegerRadix,
    seBitCountMultiple,
    seUseGenerateECMethod,
    seNotPositiveExponents,
    seCSPError,
    seNotCompatibleFormatWithPublicKeyOnly,
    seNotCompatibleFormatWithECKey,
    seNotCompatibleFormatWithPassphrase,
    seNotCompatibleFormatWithComment,
    seNullName,
    seCannotSignData,
    seCannotDecryptData,
    seDSACannotEncrypt,
    seECCannotEncrypt,
    seCipherNotSupported,
    seKeyAuthNotSupported,
    seWrongDataFormat,
    seObjectNotFound,
    seKeyPathNotFound,
    seObjectAlreadyExists,
    seKeyNotPrivate,
    seObjNameMissing,
    seDuplicateObjName,
    seUserNameMissing,
    seDuplicateUserName,
    seCertificateNameMissing,
    seDuplicateCertificateName,
    seCertificateNotExists,
    seCertificateNotReady,
    seCRLNotReady,
    seLargeExpLength,
    seCertificateNotValid,
    seCertNotValidityPeriod,
    seCertCANotValid,
    seCertKeyUsageNotValid,
    seIssuerNotEqualSubject,
    seInvalidSubjectName,
    seCertNotTrusted,
    seCertSignatureNotValid,
    seInsecureSignature,
    seForbiddenSignature,
    seInvalidPolicies,
    seUnknownCriticalExtension,
    seCRLNotFound,
    seCRLIsNotValid,
    seCertificateIsRevoked,
    seNonCertificate,
    seEmptyStorageName,
    seErrorRequestingIssuer,
    seErrorRequestingSubject,
    seCannotFindCertificate,
    seBadKeyData,
    seErrorSigningData,
    seErrorVerifyingData,
    seErrorEncryptingData,
    seUnableFindCertChain,
    seUnableVerifyCert,
    seDistinguishedNameNotFound,
    seCertStorageCannotBeChanged,
    seWrongCertContext,
    seWrongCRLContext,
    seCertKeyCannotBeChanged,
    seCannotOpenRegistry,
    seCannotFindProviderName,
    seChangingReadOnlyStorage,
    seUnknownAlgorithm,
    seUnknownMGFId,
    seImproperPaddingMode,
    seChangingReadOnlyObject,
    sewNAFError,
    sePointInfinitive,
    seUnknownECParametersFormat,
    seUnsupportedECParameters,
    seUnknownEllipticCurveId,
    seECCryptographyNotInitialized,
    seWrongECPointFormat,
    seWrongEllipticCurvesParameters,
    sePreHashTypeNotSupported,
    seWrongPKCS12Context,
    sePKCS12DataBroken,
    seCertificateSignNotSet,
    seCertificateEncNotSet,
    sePasswordNotSpecified,
    seUnsupportedKeyEncryption,
    seUnsupportedBCryptParameters,
    seUnexpectedEndStorageContent,
    seEmptyFileExtension,
    seCannotConvert,
    seChoiceLexemNotDefined,
    seDataTypeIsSet,
    seLexemNotFound,
    seCertificateNotCorrespondToRecipient,
    seNullSubjectKeyIdentifier,
    seStorageAndCertNoSet,
    seCertificateNotDefined,
    seUnknownCertFormat,
    seContentDataNotFound,
    seSignatureNotFound,
    seInvalidIdentifierType,
    seInvalidRecipientInfo,
    seRecipientInfoNotSupported,
    seEncryptionAlgorithmReadOnly,
    seDataNotEncrypted,
    seDataNotSigned,
    seSmallCertificateKeyLength,
    seRecipientInfoNotFound,
    seInvalidSignature,
    seMessageDigestNotExists,
    seInvalidMessageDigest,
    seAttributeCannotBeIncluded,
    seNotSignedData,
    seNotEnvelopedData,
    seFTPClientActive,
    seFTPClientNotConnected,
    seFTPServerError,
    seFTPInvalidPortFormat,
    seFTPOperationCancelled,
    seFTPSetNoPassiveModeWithUseNATFastConnection,
    seFTPSetUseExtendedDataAddressWithIPv6,
    seFTPSetUseExtendedDataAddressWithUseNATFastConnection,
    seFTPSetUseClearingControlChannelWithNoTLS,
    seFTPSetEncryptDataChannelWithNoTLS,
    seFTPSetEncryptDataChannelAfterCCC,
    seFTPEncryptionNoCompatibility,
    seFTPSiteToSiteWhenNATFastConnection,
    seFTPIPVersionsDifferent,
    seFTPTransferModesDifferent,
    seFTPDataProtectionDifferent,
    seFTPSSCNNotSupported,
    seStartPositionMoreSize,
    seStartPositionMoreEnd,
    seStartPositionMorePosition,
    sePositionMoreSize,
    seConsumedPositionLessPosition,
    seExaminedPositionLessConsumed,
    sePositionChanged,
    seSizeCanNotBeChanged,
    seSMTPServerError,
    seSMTPClientActive,
    seSMTPClientNotConnected,
    seAttachCannotBeEncodedWhenTransferEncodingSet,
    seSASLNotReady,
    seSASLNotSupported,
    seSASLMechanismRequired,
    seUnknownOTPMethod,
    seClientIdNotDefined,
    seClientSecretNotDefined,
    seMalformedAuthResponse,
    seOAUTH2AuthorizationError,
    seTimeoutWithoutReceivingMessage,
    sePropertyNotDefined
};

constexpr int HxErrorCodeCount = static_cast<int>(sePropertyNotDefined) + 1;

namespace HxConsts {
constexpr const char* SInternalError = "Internal Error";
constexpr const char* SInvalidInputArgs = "Invalid input arguments";
constexpr const char* SInvalidInputArg = "Invalid input argument: %s";
constexpr const char* SNotOverriddenMethod = "Method must be overridden in the inherited class";
constexpr const char* SInvalidObjectClass = "Invalid object class: %s expected instead of %s";
constexpr const char* SAssignError = "Cannot assign a %s to a %s";
constexpr const char* SInvalidEncData = "Encrypted data is corrupt";
constexpr const char* SClientOpened = "Changing an option is not allowed when the client is open";
constexpr const char* SServerOpened = "Changing an option is not allowed when the server is open";
constexpr const char* SClientClosed = "Changing an option is not allowed when the client is closed";
constexpr const char* SServerClosed = "Changing an option is not allowed when the server is closed";
constexpr const char* SInvalidCipherAlgorithm = "Invalid cipher algorithm";
constexpr const char* SInvalidHashAlgorithm = "Invalid hash algorithm";
constexpr const char* SInvalidCompressionAlgorithm = "Invalid compression algorithm";
constexpr const char* SInvalidPublicKeyAlgorithm = "Invalid public key algorithm";
constexpr const char* SInvalidKeyExchangeAlgorithm = "Invalid key exchange algorithm";
constexpr const char* SInvalidSignatureAlgorithm = "Invalid signature algorithm";
constexpr const char* SUnknownHashAlgorithm = "Unknown hash algorithm";
constexpr const char* SUnknownSignatureAlgorithm = "Unknown signature algorithm";
constexpr const char* SCompressionNotSupported = "Compression is not supported by server";
constexpr const char* SCompressorNotAssigned = "Compressor is not assigned";
constexpr const char* SAcceptTimedOut = "Error on accepting of incoming connection attempt: Accept timed out";
constexpr const char* SConnectionNotSecure = "Connection is not secure";
constexpr const char* SSourceConnectionNotSecure = "Source connection is not secure";
constexpr const char* SInvalidReplyCode = "Reply code is invalid: %s";
constexpr const char* SEventHandlerNotDefined = "The %s event handler is not defined";
constexpr const char* SConnectionNotDefined = "Connection is not defined";
constexpr const char* SChannelNotDefined = "SSH channel is not defined";
constexpr const char* SConnectionTimeout = "Connection timeout expired";
constexpr const char* SCannotSendData = "Cannot send data to server";
constexpr const char* SCannotSendClientData = "Cannot send data to client";
constexpr const char* SCannotListenPF = "Cannot listen forwarded port";
constexpr const char* SHostKeysNotFound = "Host keys not found";
constexpr const char* SHostKeyNotVerifed = "Host key not verified";
constexpr const char* SUnexpectedEOP = "Unexpected end of data packet";
constexpr const char* SNoPacketReceived = "Cannot authenticate - no packet received";
constexpr const char* SAuthenticationFailed = "Authentication failed ";
constexpr const char* STimeoutSession = "Timeout expired, session has not responded";
constexpr const char* SVerifyKeyExAlgFailed = "The negotiation of key exchange algorithm is failed";
constexpr const char* SVerifyHostKeyFailed = "The negotiation of host key algorithm is failed";
constexpr const char* SVerifyEncAlgFailed = "The negotiation of encryption algorithm is failed";
constexpr const char* SVerifyCompressAlgFailed = "The negotiation of compression algorithm is failed";
constexpr const char* SVerifyMacAlgFailed = "The negotiation of mac algorithm is failed";
constexpr const char* SInvalidServerVersion = "Format of server version is invalid (%s)";
constexpr const char* SNotCompatibleServerVersion =
    "The protocol version of server is not compatible for SSH%d";
constexpr const char* SInvalidPacketSize = "Packet size %d is invalid";
constexpr const char* SInvalidPaddingSize = "Received padding length exceeds packet size";
constexpr const char* SEmptyUsername = "User name is not set";
constexpr const char* SClientNotDefined = "Client not defined";
constexpr const char* SOpenChannelError = "Open Channel Error";
constexpr const char* SBadKeyAlgorithm = "Algorithm of key %s is not %s";
constexpr const char* SNotDirectChannel = "Direct mode must be set";
constexpr const char* SPrivateKeyNotFound = "Private key not found";
constexpr const char* SNotEnoughData = "There is no enough data to read";
constexpr const char* SUnsupportedSessionType = "Unsupported session type: %s";
constexpr const char* SUnsupportedRequestType = "Unsupported request type: %s";
constexpr const char* SServerNotSupportShell = "SSH server does not support shell";
constexpr const char* SClientE_OutOfRange = "Client kex \"e\" is out of range";
constexpr const char* SServerF_OutOfRange = "Server kex \"f\" is out of range";
constexpr const char* SRemoteAndDirectSet = "Remote must be False when Direct is set";
constexpr const char* SDynamicAndDirectSet = "Dynamic must be False when Direct is set";
constexpr const char* SRemoteAndDynamicSet = "Remote must be False when Dynamic is set";
constexpr const char* SChannelFailedAdministrativelyProhibited =
    "Opening channel is administratively prohibited";
constexpr const char* SPasswdNotSupported = "SSH server does not support passwd command";
constexpr const char* SUnknownReplyExtensionType = "Unknown reply extension packet type";
constexpr const char* SUnknownFileType = "Unknown file type";
constexpr const char* SUnknownTextHintValue = "Unknown text-hint value";
constexpr const char* SUnsupportedAttribute = "Unsupported attribute";
constexpr const char* SUnsupportedBlockMode = "Unsupported block mode";
constexpr const char* SUnsupportedExtensionName = "Unsupported extension name";
constexpr const char* SUnsupportedFileAttrData = "Unsupported file attributes data";
constexpr const char* SServerNotSupportSFTP = "SSH server does not support SFTP protocol";
constexpr const char* SUnsupportedSFTPOperation = "Current SFTP version does not support this operation";
constexpr const char* SUnknownSFTPClientVersion = "Unknown SFTP client version";
constexpr const char* SUnknownSFTPServerVersion = "Unknown SFTP server version";
constexpr const char* SSFTPClientActive = "Cannot perform initialization on an active SFTP client";
constexpr const char* SInvalidFileHandle = "Invalid file handle";
constexpr const char* SStreamReadError = "Stream read error";
constexpr const char* SSFTPServerError = "SFTP server error occurred: %s";
constexpr const char* SPathNotAllowed = "Path is not allowed";
constexpr const char* SImpersonationLogonUserFail = "Impersonation logon user fail: %s";
constexpr const char* SImpersonateUserFail = "Impersonate user fail: %s";
constexpr const char* SSFTPInitializationFail = "SFTP Initialization fail: %s";
constexpr const char* SOperationNotAllowedWhenNonBlocking =
    "The operation is not allowed when NonBlocking is True";
constexpr const char* SFileDownloadInterrupted = "File download interrupted by user";
constexpr const char* SFileUploadInterrupted = "File upload interrupted by user";
constexpr const char* SUnexpectedPacketType = "Protocol error: unexpected packet type";
constexpr const char* SUnknownMessageType = "Protocol error: unknown message type";
constexpr const char* SUnexpectedPacket = "Protocol error: unexpected packet";
constexpr const char* SInvalidMessage = "Protocol error: message is invalid";
constexpr const char* SInvalidMessageLength = "Protocol error: message length is invalid";
constexpr const char* SCorruptMessage = "Protocol error: message is corrupt";
constexpr const char* SSocketClosed = "Socket closed. Cannot receive data";
constexpr const char* SConnectionClosed = "Connection is closed";
constexpr const char* SConnectionClosedWithMessage =
    "Connection was closed by the other side with message: \r\n%s";
constexpr const char* SWrongHostname = "Wrong host name";
constexpr const char* SWrongPort = "Wrong port number";
constexpr const char* SHashVerificationNotCorrespond =
    "The computed hash verification does not correspond to the recieved";
constexpr const char* SCannotWriteSocketData = "Cannot write data to socket";
constexpr const char* SSocketNotConnected = "Socket not connected";
constexpr const char* SInvalidEllipticCurveName = "Invalid Elliptic Curve name";
constexpr const char* SUnknownProtocolVersion = "Unknown protocol version";
constexpr const char* SIllegalRandomParameter =
    "Illegal random parameter was received in the ServerHello message";
constexpr const char* SIllegalSessionIDParameter =
    "Illegal session ID parameter was received in the ServerHello message";
constexpr const char* SIllegalKeyShareParameters =
    "Illegal Key Share parameters were received in the ServerHello message";
constexpr const char* SErrorServerKeyExchangeNonExportable =
    "The ServerKeyExchange message should not be sent for non-exportable ciphers";
constexpr const char* SErrorServerKeyExchangePublicKey =
    "The server public key from the ServerKeyExchange message is of non-exportable length";
constexpr const char* SPeerCertificateNotReceived =
    "The peer certificate for authentication was not received from the other side";
constexpr const char* SServerCertificateNotReceived =
    "The server certificate for authentication was not received from server";
constexpr const char* SECurveDomainTypeNotSupported = "Elliptic Curve domain type is not supported";
constexpr const char* SErrorHandshakeProcedure =
    "The handshake procedure was not completed successfully before application data was received";
constexpr const char* SErrorPublicKeyLength = "The pulic key length should be at least 1024 bits";
constexpr const char* SErrorDiffieHelmanKeyLength =
    "The Diffie-Helman key length should be at least 1024 bits";
constexpr const char* SFailureAlert = "The other side has sent a failure alert: [%d]";
constexpr const char* SNotAgreeOnProtocol =
    "The client and server could not agree on the protocol version to use";
constexpr const char* SMissingExtension = "Required extension is missing";
constexpr const char* SNormalConnectionIsNotSupported =
    "Only changing from a normal connection to a secure connection is supported";
constexpr const char* SServerCertificateNotSpecified = "The server certificate is not specified";
constexpr const char* SCertificateMustBePrivate = "If a certificate is specified, it must have a private key";
constexpr const char* SSsl3PseudoRandomError = "The SSL3 pseudo random function can only output 416 bytes";
constexpr const char* SInvalidOperation = "Invalid operation";
constexpr const char* SWrongExtensionData = "Wrong extension data";
constexpr const char* SInvalidRenegotiationInfo = "Invalid renegotiation info";
constexpr const char* SRenegotiationDenied = "Renegotiation is denied";
constexpr const char* SUnknownExtensionClass = "Unknown extension class type: %s";
constexpr const char* SUnsupportedExtension = "Unsupported extension: %s";
constexpr const char* SReceivedExtensionDuplicated = "Received extension is duplicated: %s";
constexpr const char* SDataSentAfterShutdown =
    "Invalid SSL server behaviour - data was sent after the shutdown alert";
constexpr const char* SSessionTicketDenied = "Session Ticket extension is denied";
constexpr const char* SSourceSessionTicketAbsent = "Source client does not have Session ticket";
constexpr const char* SExtensionClassDuplicated = "Extension class is duplicated: %s";
constexpr const char* SCertificateNotCorrespondToCertificateRequest =
    "The certificate does not correspond to the received Certificate Request";
constexpr const char* SCertificateNotCorrespondToRequiredSignatureAlgorithms =
    "The certificate does not correspond to the required signature algorithms";
constexpr const char* SInvalidSignatureSchemeAlgorithm = "Invalid Signature Scheme algorithm";
constexpr const char* SCookiesInInitialClientHello = "Client must not use cookies in its initial ClientHello";
constexpr const char* SSSLNegotiationCommandFailed = "SSL negotiation command is failed";
constexpr const char* SExtendedMasterSecretModeRequired = "The Extended Master Secret mode is required";
constexpr const char* SDuplicateKExNamedGroup = "KEx named group is duplicated";
constexpr const char* SSesionTicketTimeExpired = "Sesion ticket time expired";
constexpr const char* SCryptoAPIStorageNotSupportUsers =
    "THxCryptoAPIStorage does not support the Users list";
constexpr const char* SCryptoAPIStorageNotSupportCRLs = "THxCryptoAPIStorage does not support the CRLs list";
constexpr const char* SObjNotReady = "%s is not ready";
constexpr const char* SKeyNotReady = "Key is not ready";
constexpr const char* SBrokenKey = "Key is broken";
constexpr const char* SStorageNoSet = "Storage is no set";
constexpr const char* SIPCorruptData = "Invalid PKCS1 padding, data is corrupt";
constexpr const char* SHashChangedAfterWrite =
    "Hash key cannot be changed after the first write to the stream";
constexpr const char* SPositiveOverflow = "Value positive overflow";
constexpr const char* SNegativeUnderflow = "Value negative underflow";
constexpr const char* SValueHasNoInverse = "The BigInteger value has no inverse";
constexpr const char* SInvalidBigIntegerRadix = "Radix must be in following range: [2..36]";
constexpr const char* SBitCountMultiple = "BitCount must be divisible 128";
constexpr const char* SUseGenerateECMethod = "Use the GenerateEC method to generate ECC key";
constexpr const char* SNotPositiveExponents = "Only positive exponent is allowed";
constexpr const char* SCSPError = "CryptoServiceProvider Error";
constexpr const char* SNotCompatibleFormatWithPublicKeyOnly =
    "KeyFormat is not compatible with the PublicKeyOnly mode";
constexpr const char* SNotCompatibleFormatWithECKey =
    "Key format is not compatible with the Elliptic Curve key";
constexpr const char* SNotCompatibleFormatWithPassphrase = "KeyFormat does not support Passphrase";
constexpr const char* SNotCompatibleFormatWithComment = "KeyFormat does not support Comments";
constexpr const char* SNullName = "Name cannot be empty";
constexpr const char* SCannotSignData = "The data can not be signed by a non private key";
constexpr const char* SCannotDecryptData = "The data can not be decrypted by a non private key";
constexpr const char* SDSACannotEncrypt = "The data can not be encrypted by a DSA key";
constexpr const char* SECCannotEncrypt = "The data can not be encrypted by a EC key";
constexpr const char* SCipherNotSupported = "This cipher algorithm is not supported";
constexpr const char* SKeyAuthNotSupported = "Public key authentication is not permitted for this user";
constexpr const char* SWrongDataFormat = "Wrong data format";
constexpr const char* SObjectNotFound = "Object not found";
constexpr const char* SKeyPathNotFound = "KeyPath not found";
constexpr const char* SObjectAlreadyExists = "An object named %s already exists";
constexpr const char* SKeyNotPrivate = "Key not private";
constexpr const char* SObjNameMissing = "Object name missing";
constexpr const char* SDuplicateObjName = "Object name is duplicated";
constexpr const char* SUserNameMissing = "User name missing";
constexpr const char* SDuplicateUserName = "User name is duplicated";
constexpr const char* SCertificateNameMissing = "Certificate name missing";
constexpr const char* SDuplicateCertificateName = "Certificate name is duplicated";
constexpr const char* SCertificateNotExists = "Certificate not exists";
constexpr const char* SCertificateNotReady = "Certificate is not ready";
constexpr const char* SCRLNotReady = "CRL is not ready";
constexpr const char* SLargeExpLength = "Exponent length is too large";
constexpr const char* SCertificateNotValid = "The certificate is not valid";
constexpr const char* SCertNotValidityPeriod = "The certificate is not within its validity period";
constexpr const char* SCertCANotValid =
    "The basic constraints of the certificate are not valid, or they are missing";
constexpr const char* SCertKeyUsageNotValid = "The certificate key usage extension is not valid";
constexpr const char* SIssuerNotEqualSubject =
    "The certificate issuer is not equal to the parent certificate subject";
constexpr const char* SInvalidSubjectName =
    "The certificate subject name is not complies the server DNS name";
constexpr const char* SCertNotTrusted = "The certificate is not trusted by the trust provider";
constexpr const char* SCertSignatureNotValid = "The certificate signature is not valid";
constexpr const char* SInsecureSignature = "The certificate has insecure signature";
constexpr const char* SForbiddenSignature = "The certificate has forbidden signature";
constexpr const char* SInvalidPolicies = "The certificate policies extension is not valid";
constexpr const char* SUnknownCriticalExtension = "The certificate contains unknown critical extension";
constexpr const char* SCRLNotFound = "The CRL is not found";
constexpr const char* SCRLIsNotValid = "The CRL is not valid";
constexpr const char* SCertificateIsRevoked = "The certificate is revoked";
constexpr const char* SNonCertificate = "Data does not contain a certificate";
constexpr const char* SEmptyStorageName = "The storage name cannot be empty";
constexpr const char* SErrorRequestingIssuer = "An error occurred when requesting the issuer name";
constexpr const char* SErrorRequestingSubject = "An error occurred when requesting the subject name";
constexpr const char* SCannotFindCertificate = "The certificate could not be found in the storage";
constexpr const char* SBadKeyData = "Could not import key from the data: %s";
constexpr const char* SErrorSigningData = "An error occurred when signing data: %s";
constexpr const char* SErrorVerifyingData = "An error occurred when verifying data: %s";
constexpr const char* SErrorEncryptingData = "An error occurred when encrypting data: %s";
constexpr const char* SUnableFindCertChain = "Unable to find the certificate chain";
constexpr const char* SUnableVerifyCert = "Unable to verify the certificate: %s";
constexpr const char* SDistinguishedNameNotFound = "Distinguished name %s not found";
constexpr const char* SCertStorageCannotBeChanged = "Ceritificate's storage cannot be changed";
constexpr const char* SWrongCertContext = "Wrong certificate context";
constexpr const char* SWrongCRLContext = "Wrong CRL context";
constexpr const char* SCertKeyCannotBeChanged = "Certificate key cannot be changed";
constexpr const char* SCannotOpenRegistry = "Cannot access a registry key";
constexpr const char* SCannotFindProviderName = "Cannot find specified provider name";
constexpr const char* SChangingReadOnlyStorage = "Cannot change read-only storage";
constexpr const char* SUnknownAlgorithms = "Unknown algorithm %s";
constexpr const char* SUnknownMGFId = "Unknown mask generation function identifier";
constexpr const char* SImproperPaddingMode = "Padding mode is improper";
constexpr const char* SChangingReadOnlyObject = "Object is read-only and cannot be changed";
constexpr const char* SwNAFError = "Error on Non-Adjacent Form comptuting";
constexpr const char* SPointInfinitive = "Point is Infinitive";
constexpr const char* SUnknownECParametersFormat = "Unknown EC parameters format";
constexpr const char* SUnsupportedECParameters = "Unsupported EC parameters";
constexpr const char* SUnknownEllipticCurveId = "Unknown Elliptic Curve identifier";
constexpr const char* SECCryptographyNotInitialized = "ECCryptography is not initialized";
constexpr const char* SWrongECPointFormat = "Wrong Elliptic Curve point format";
constexpr const char* SWrongEllipticCurvesParameters = "Wrong Elliptic Curves parameters";
constexpr const char* SPreHashTypeNotSupported = "This PreHash type is not supported";
constexpr const char* SWrongPKCS12Context = "Wrong PKCS #12 format";
constexpr const char* SPKCS12DataBroken = "PKCS #12 data is broken";
constexpr const char* SCertificateSignNotSet = "CertificateSign is not set";
constexpr const char* SCertificateEncNotSet = "CertificateEnc is not set";
constexpr const char* SPasswordNotSpecified = "Password not specified";
constexpr const char* SUnsupportedKeyEncryption = "Unsupported key encryption";
constexpr const char* SUnsupportedBCryptParameters = "Unsupported BCrypt parameters";
constexpr const char* SUnexpectedEndStorageContent = "Unexpected end of storage item content";
constexpr const char* SEmptyFileExtension = "Empty file extension is not supported";
constexpr const char* SCannotConvert = "Value cannot be converted to specified data type";
constexpr const char* SChoiceLexemNotDefined = "Choice lexem is not defined";
constexpr const char* SDataTypeIsSet = "Data type is already set";
constexpr const char* SLexemNotFound = "Lexem '%s' not found";
constexpr const char* SCertificateNotCorrespondToRecipient =
    "The certificate does not correspond to the recipient identifier";
constexpr const char* SNullSubjectKeyIdentifier = "The subject key identifier cannot be empty";
constexpr const char* SStorageAndCertNoSet = "Neither storage nor certificate is specified";
constexpr const char* SCertificateNotDefined = "The certificate is not defined";
constexpr const char* SUnknownCertFormat = "Unknown certificate format";
constexpr const char* SContentDataNotFound = "Content data not found";
constexpr const char* SSignatureNotFound = "Signature not found";
constexpr const char* SInvalidIdentifierType = "Invalid identifier type";
constexpr const char* SInvalidRecipientInfo = "Invalid recipient info type";
constexpr const char* SRecipientInfoNotSupported = "The recipient info type is not supported";
constexpr const char* SEncryptionAlgorithmReadOnly =
    "Encryption algorithm can be changed only by the Init method";
constexpr const char* SDataNotEncrypted = "Data must be encrypted before encoding";
constexpr const char* SDataNotSigned = "Data must be signed before encoding";
constexpr const char* SSmallCertificateKeyLength =
    "The message should not be encrypted because the certificate key length should be at least 1024 bits";
constexpr const char* SRecipientInfoNotFound =
    "Recipient Info matching the specified certificate not found in the Recipient Infos list";
constexpr const char* SInvalidSignature = "The signature is corrupt or invalid";
constexpr const char* SMessageDigestNotExists =
    "The signer information does not contain the stored message digest";
constexpr const char* SInvalidMessageDigest =
    "Data integrity of the message signer information is not verified";
constexpr const char* SAttributeCannotBeIncluded = "The %s attribute cannot be included manually";
constexpr const char* SNotSignedData = "Data type is not signed data type";
constexpr const char* SNotEnvelopedData = "Data type is not enveloped data type";
constexpr const char* SFTPClientActive = "FTP client is already connected";
constexpr const char* SFTPClientNotConnected = "FTP client not connected";
constexpr const char* SFTPServerError = "FTP server error occurred: %s";
constexpr const char* SFTPInvalidPortFormat = "Invalid Port format: %s";
constexpr const char* SFTPOperationCancelled = "Operation is cancelled";
constexpr const char* SFTPSetNoPassiveModeWithUseNATFastConnection =
    "Can not set non passive mode when UseNATFastConnection is set";
constexpr const char* SFTPSetUseExtendedDataAddressWithIPv6 =
    "UseExtendedDataAddress must be True when IPVersion is IPv6";
constexpr const char* SFTPSetUseExtendedDataAddressWithUseNATFastConnection =
    "UseExtendedDataAddress must be True when UseNATFastConnection is set";
constexpr const char* SFTPSetUseClearingControlChannelWithNoTLS =
    "Can not set UseClearingControlChannel when TLS is no used";
constexpr const char* SFTPSetEncryptDataChannelWithNoTLS =
    "Can not set EncryptDataChannel when TLS is no used";
constexpr const char* SFTPSetEncryptDataChannelAfterCCC =
    "Can not set EncryptDataChannel after CCC command was sent";
constexpr const char* SFTPEncryptionNoCompatibility =
    "EncryptDataChannel and UseClearingControlChannel must be False when TLS protocol is no used";
constexpr const char* SFTPSiteToSiteWhenNATFastConnection =
    "Site to Site transfer is not permitted when NAT fast connection is used";
constexpr const char* SFTPIPVersionsDifferent = "IP versions must be the same";
constexpr const char* SFTPTransferModesDifferent = "Transfer modes must be the same";
constexpr const char* SFTPDataProtectionDifferent = "Data protection is different on site to site transfer";
constexpr const char* SFTPSSCNNotSupported = "SSCN is not supported on both servers";
constexpr const char* SStartPositionMoreSize = "Start position can not be more than Size";
constexpr const char* SStartPositionMoreEnd = "Start position can not be more than End position";
constexpr const char* SStartPositionMorePosition = "Start position can not be less than Position";
constexpr const char* SPositionMoreSize = "Position can not be more than Size";
constexpr const char* SConsumedPositionLessPosition = "Consumed position can not be less than Position";
constexpr const char* SExaminedPositionLessConsumed = "Examined position can not be less than Consumed";
constexpr const char* SPositionChanged = "Position was be changed in another thread";
constexpr const char* SSizeCanNotBeChanged = "Size can not be changed";
constexpr const char* SSMTPServerError = "SMTP server error occurred: %s";
constexpr const char* SSMTPClientActive = "SMTP client is already connected";
constexpr const char* SSMTPClientNotConnected = "SMTP client not connected";
constexpr const char* SAttachCannotBeEncodedWhenTransferEncodingSet =
    "Message attachments cannot be encoded when ContentTransferEncoding is set";
constexpr const char* SSASLNotReady = "The specified SASL handlers are not ready";
constexpr const char* SSASLNotSupported = "The specified SASL handlers are not supported: %s";
constexpr const char* SSASLMechanismRequired = "SASL mechanism is required to authenticate server";
constexpr const char* SUnknownOTPMethod = "Unknown OTP method";
constexpr const char* SClientIdNotDefined = "The ClientId is not defined";
constexpr const char* SClientSecretNotDefined = "The ClientSecret is not defined";
constexpr const char* SMalformedAuthResponse = "Malformed OAUTH2 authorization response: %s";
constexpr const char* SOAUTH2AuthorizationError = "OAUTH2 authorization error: %s";
constexpr const char* STimeoutWithoutReceivingMessage =
    "Timeout elapsed without receiving an access token from OAUTH2 server";
constexpr const char* SPropertyNotDefined = "The %s property is not defined";

// Texts raised directly (not through the code table).
constexpr const char* SObjNameNotFound = "%s \"%s\" not found";
constexpr const char* SListIndexError = "List index out of bounds (%d)";
constexpr const char* SReadingTimedOut = "The reading timed out after %d milliseconds";
constexpr const char* SWritingTimedOut = "The writing timed out after %d milliseconds";
constexpr const char* SAsyncEventProcessorNotStarted = "Async event processor must be started";
constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";
constexpr const char* SInternalErrorInvalidValue = "Internal error in %s.\r\nInvalid %s: %s";
constexpr const char* SInvalidIV = "Invalid Initialization Vector";
constexpr const char* SInvalidKeySize =
    "Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes";
constexpr const char* SNotInitialized = "%s is not initialized. Set Key first";
constexpr const char* SGCMCannotBeUsed =
    "GCM supports only symmetric block ciphers whose block size is 128 bits";
constexpr const char* SGCMModeMustBeUsed = "GCM mode must be used";
} // namespace HxConsts

// Message of each code, indexed by the code; the entry of seSuccess is empty.
extern const char* const ErrorMessages[HxErrorCodeCount];

class EHxError : public Exception {
    TESSALY_EXCEPTION(EHxError, Exception)
public:
    // The message is the code's table text as is: placeholders stay unformatted.
    explicit EHxError(THxErrorCode code);
    // The message is `format` formatted with the arguments (the caller's text, not
    // the table's); a mismatch raises the formatter's EConvertError instead.
    template <class... Args>
    static EHxError CreateFmt(std::string_view format, THxErrorCode code, const Args&... args) {
        return EHxError(Format(format, args...), code);
    }
    // The message unchanged, code seInternalError.
    static EHxError CreateMsg(std::string message) { return EHxError(std::move(message), seInternalError); }

    THxErrorCode ErrorCode() const { return FErrorCode; }
    void SetErrorCode(THxErrorCode code) { FErrorCode = code; }

protected:
    EHxError(std::string message, THxErrorCode code) : Exception(std::move(message)), FErrorCode(code) {}

private:
    THxErrorCode FErrorCode;
};

// A TLS alert received from or sent to the peer.
class EHxAlertError : public EHxError {
    TESSALY_EXCEPTION(EHxAlertError, EHxError)
public:
    using EHxError::EHxError;
    template <class... Args>
    static EHxAlertError CreateFmt(std::string_view format, THxErrorCode code, const Args&... args) {
        return EHxAlertError(Format(format, args...), code);
    }

protected:
    EHxAlertError(std::string message, THxErrorCode code) : EHxError(std::move(message), code) {}
};

} // namespace tessaly
