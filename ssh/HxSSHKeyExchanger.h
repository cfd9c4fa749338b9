#pragma once
// One SSH-2 key exchange in the client role: KEXINIT out and in, negotiation of every
// algorithm, the method (fixed-group Diffie-Hellman, group exchange, ECDH on the NIST
// curves, curve25519), the exchange hash, the host key and its signature, and the
// NEWKEYS pair that switches each direction to the derived keys.
//
// One object serves one exchange: the first one, run synchronously by ExchangeKeys,
// or one re-key, driven packet by packet through ProcessPacket on the receive thread
// (the connection serialises StartKeyExchange with ProcessPacket).
//
// Strict key exchange: the first KEXINIT also offers the strict-mode marker. When the
// server's first KEXINIT carries its own marker, the connection runs strict for its
// whole life: the server's KEXINIT must be its first packet, nothing but the exchange's
// own messages may come before the first NEWKEYS, and every NEWKEYS starts that
// direction's sequence number at 0 again. Without it a peer in the path could delete
// packets at the start of the encrypted stream unnoticed.
//
// Host keys: the first exchange asks the stored server key or the validation event;
// every re-key must show exactly the key trusted then.
//
// K, the derived keys, the private exponent and the ephemeral key are wiped when the
// exchanger goes.

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/QvBigInteger.h"
#include "crypto/QvCryptoTransformIntf.h"
#include "crypto/QvHashAlgorithm.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "pki/HxKey.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxConsts.h"
#include "runtime/HxUtils.h"
#include "runtime/QvTypes.h"

namespace tessaly {

class TSsh2Connection;
class TSsh2Packet;

enum TKeyExchangeStatus : uint8_t {
    sINITIAL,
    sWAIT_INIT,
    sWAIT_DH_REPLY,
    sWAIT_DHE_GROUP,
    sWAIT_DHE_REPLY,
    sWAIT_ECDH_REPLY,
    sWAIT_NEWKEYS,
    sFINISHED
};

namespace SshKex {
constexpr uint8_t MsgDisconnect = 1;
constexpr uint8_t MsgIgnore = 2;
constexpr uint8_t MsgUnimplemented = 3;
constexpr uint8_t MsgDebug = 4;
constexpr uint8_t MsgKexInit = 20;
constexpr uint8_t MsgNewKeys = 21;
constexpr uint8_t MsgKexDHInit = 30;
constexpr uint8_t MsgKexDHReply = 31;
constexpr uint8_t MsgKexGexGroup = 31;
constexpr uint8_t MsgKexGexInit = 32;
constexpr uint8_t MsgKexGexReply = 33;
constexpr uint8_t MsgKexGexRequest = 34;
constexpr const char* ExtInfoClient = "ext-info-c";
constexpr const char* StrictClient = "kex-strict-c-v00@openssh.com";
constexpr const char* StrictServer = "kex-strict-s-v00@openssh.com";
// The group sizes a group-exchange server may answer with.
constexpr int32_t GexMinBits = 1024;
constexpr int32_t GexMaxBits = 8192;
} // namespace SshKex

// The objects of one direction, as the packet layer takes them.
struct TSshDirectionKeys {
    std::shared_ptr<TSymmetricAlgorithm> LengthCipher;
    std::shared_ptr<TSymmetricAlgorithm> PayloadCipher;
    std::shared_ptr<IHashTransform> Mac;
    bool LengthInClear = false;
    IHxCompressionPtr Compressor;
};

// RFC 4253 key derivation: HASH(mpint K || H || letter || session_id), extended by
// HASH(mpint K || H || key so far) until `size` bytes are made.
TBytes DeriveSshKey(THxHashAlgorithm hash, const TBytes& k, const TBytes& h, uint8_t letter,
                    const TBytes& sessionId, int32_t size);

// The client-list-first negotiation rule: the first name of the client's list (split
// at ",", empty names dropped, no trimming) that the server's list holds, compared
// ASCII case-insensitively. None: EHxError `code` with "<message> (<client> <-> <server>)".
std::string NegotiateSshAlgorithm(const std::string& clientList, const std::string& serverList,
                                  THxErrorCode code);

class TKeyExchanger : public TObject {
    TESSALY_CLASS(TKeyExchanger, TObject)
public:
    TKeyExchanger(TSsh2Connection* connection, const TBytes& sessionId);
    ~TKeyExchanger() override;
    TKeyExchanger(const TKeyExchanger&) = delete;
    TKeyExchanger& operator=(const TKeyExchanger&) = delete;

    virtual void ChooseAlgorithm(std::string& chosen, const std::string& clientList,
                                 const std::string& serverList, THxErrorCode code);
    virtual void GetClientToServerAlgorithms(TSshDirectionKeys& keys);
    virtual void GetServerToClientAlgorithms(TSshDirectionKeys& keys);
    // The whole exchange on the calling thread (the first one); every failure raises.
    virtual bool ExchangeKeys();
    // A re-key begun by the client: our KEXINIT.
    virtual void StartKeyExchange();
    // One received packet into the state machine (re-keys).
    virtual void ProcessPacket(const TSsh2Packet& packet);
    void ProcessPayload(const TBytes& payload);

    TKeyExchangeStatus Status() const { return FStatus; }
    bool ServerStarted() const { return FServerStarted; }
    THxKeyExchangeAlgorithm KeyExchangeAlgorithm() const { return FKeyExchangeAlgorithm; }
    const TBytes& ClientKexInit() const { return FClientKexInit; }
    const TBytes& ServerKexInit() const { return FServerKexInit; }
    const TBytes& ExchangeHash() const { return FExchangeHash; }
    const TBytes& SessionId() const { return FSessionId; }
    const TBytes& SharedSecret() const { return FSharedSecret; }
    int32_t MinGroupBits() const { return FMinGroupBits; }
    int32_t PreferredGroupBits() const { return FPreferredGroupBits; }
    int32_t MaxGroupBits() const { return FMaxGroupBits; }
    // True when the server's KEXINIT carried the strict-mode marker we offered.
    bool StrictOffered() const { return FStrictOffered; }

    // The steps, public for the tests and the fuzz targets.
    void SendKexInit();
    void ProcessKexInit(const TBytes& payload);
    void SendMethodInit();
    void SendKexDHInit();
    void ProcessKexDHReply(const TBytes& payload);
    void SendKexDHGexRequest();
    void ProcessKexDHGexGroup(const TBytes& payload);
    void SendKexDHGexInit();
    void ProcessKexDHGexReply(const TBytes& payload);
    void SendKexECDHInit();
    void ProcessKexECDHReply(const TBytes& payload);
    void SendNewKeys();
    void ProcessNewKeys(const TBytes& payload);
    TBytes DeriveKey(const TBytes& k, const TBytes& h, uint8_t letter, int32_t size) const;
    THxHashAlgorithm HashAlgorithm() const;
    // The host key and the signature over H; false when the key is not trusted.
    bool VerifyHostKey(const TBytes& hostKey, const TBytes& signature, const TBytes& h);
    std::shared_ptr<THxKey> VerifyServerSignature(const TBytes& hostKey, const TBytes& h,
                                                  const TBytes& signature, THxHashAlgorithm hash);

private:
    void ComputeDHExchangeHash(const TBytes& hostKey);
    void ComputeDHGexExchangeHash(const TBytes& hostKey);
    void ComputeECDHExchangeHash(const TBytes& hostKey);
    void WriteHashPrefix(class TSSHDataStream& s, const TBytes& hostKey) const;
    void FinishReply(const TBytes& hostKey, const TBytes& signature);
    TBigInteger MakePrivateExponent(int32_t bytes);
    void CheckServerExponent(const TBigInteger& p) const;
    void GetAlgorithms(TSshDirectionKeys& keys, THxSymmetricAlgorithm cipher, THxHMACAlgorithm mac,
                       THxCompressionAlgorithm compression, uint8_t ivLetter, uint8_t keyLetter,
                       uint8_t macLetter);
    void Send(const class TSSHDataStream& s);
    [[noreturn]] static void RaiseTrailing();

    TSsh2Connection* FConnection;
    bool FServerStarted = false;
    bool FFirst;
    bool FStrictOffered = false;
    TBytes FServerKexInit;
    TBytes FClientKexInit;
    TKeyExchangeStatus FStatus = sINITIAL;
    THxKeyExchangeAlgorithm FKeyExchangeAlgorithm = keCurve25519Sha256;
    int32_t FMinGroupBits = SshKex::GexMinBits;
    int32_t FPreferredGroupBits = 2048;
    int32_t FMaxGroupBits = SshKex::GexMaxBits;
    std::unique_ptr<TBigInteger> FGroupPrime;
    std::unique_ptr<TBigInteger> FGexPrime;
    std::unique_ptr<TBigInteger> FGenerator;
    std::unique_ptr<TBigInteger> FPrivateExponent;
    std::unique_ptr<TBigInteger> FClientExponent;
    std::unique_ptr<TBigInteger> FServerExponent;
    TBytes FSharedSecret;
    THxECName FCurveName = x25519;
    std::shared_ptr<THxKey> FEphemeralKey;
    TBytes FClientEphemeral;
    TBytes FServerEphemeral;
    THxHashAlgorithm FSignatureHashAlgorithm = haNone;
    TBytes FExchangeHash;
    TBytes FSessionId;
};

} // namespace tessaly
