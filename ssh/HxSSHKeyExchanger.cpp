/*
 * Runs the client side of an SSH key exchange over a TSsh2Connection, from the negotiation of
 * algorithms to fresh keys for both directions. ExchangeKeys drives it by pulling packets one
 * after another, while StartKeyExchange and ProcessPayload let packets be pushed in, with FStatus
 * telling which message is due. On both roads a KEXINIT swap picks the method, the method's reply
 * gives the shared secret, the exchange hash binds that secret to the messages seen, and the host
 * key's signature over the hash is checked before keys are derived. The order matters: the hash
 * needs both KEXINIT payloads byte for byte, and key derivation needs the secret, the hash and the
 * session identifier. Checks that fail here throw EHxError and leave the exchange unfinished.
 */
#include "ssh/HxSSHKeyExchanger.h"

#include <algorithm>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/ModpGroupPrimes.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvCipherChacha20.h"
#include "pki/HxAlgorithmIdentifiers.h"
#include "pki/HxInstance.h"
#include "runtime/RtlFormat.h"
#include "ssh/HxSSH2Connection.h"

namespace tessaly {

namespace {

std::string KexText(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Empty names are dropped, so "a,,b" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    // The bound includes text.size() so that a text ending in a comma still ends cleanly: the last
    // pass finds no further comma, sets end to the size and moves start one past it.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Compares without regard to ASCII case. The folding is done by hand, so the result does not
// depend on the process locale; bytes outside a to z must match exactly.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// The match is on a whole item and exact in case, unlike SameName, so a longer name that merely
// contains the wanted one does not count.
bool ListHas(const std::string& list, const std::string& name) {
    for (const std::string& item : SplitNames(list))
        if (item == name)
            return true;
    return false;
}

// Works on the client's own list before it is sent: "none" passes, while an empty text or
// "zlib,none" throws.
void CheckCompressionText(const std::string& text) {
    if (text.empty())
        throw EHxError(seVerifyCompressAlgFailed);
    // The compressing packet path is not offered: only "none" goes on the wire.
    for (const std::string& name : SplitNames(text))
        if (name != "none")
            throw EHxError::CreateFmt("%s (only none is supported: %s)", seVerifyCompressAlgFailed,
                                      ErrorMessages[seVerifyCompressAlgFailed], text);
}

} // namespace

// Stretches the shared secret k and exchange hash h into `size` bytes, as SSH defines it: the
// first block hashes k, h, the letter and the session id, and further blocks hash k, h and all the
// key bytes so far. With SHA-1 and a size of 32, the first block gives 20 bytes, one more makes
// 40, and the last 8 are cut off. A size of zero or less gives an empty key.
TBytes DeriveSshKey(THxHashAlgorithm hash, const TBytes& k, const TBytes& h, uint8_t letter,
                    const TBytes& sessionId, int32_t size) {
    TBytes key;
    if (size <= 0)
        return key;
    {
        TSSHDataStream s;
        // The secret goes in as an SSH mpint but the hash as bare bytes without a length. The peer
        // builds the same input, so another encoding would give keys that do not match.
        s.WriteMPInt(k);
        s.WriteBuf(h);
        s.WriteByte(letter);
        s.WriteBuf(sessionId);
        TBytes input = s.ToBytes();
        key = CipherFactory::CreateHash(hash)->ComputeHash(input);
        SecureZero(input);
    }
    // The letter and session id are left out from the second block on; the growing key takes their
    // place. A SHA-256 key of 64 bytes takes one pass here, a key of 32 bytes takes none.
    while (static_cast<int32_t>(key.size()) < size) {
        TSSHDataStream s;
        s.WriteMPInt(k);
        s.WriteBuf(h);
        s.WriteBuf(key);
        TBytes input = s.ToBytes();
        TBytes more = CipherFactory::CreateHash(hash)->ComputeHash(input);
        key.insert(key.end(), more.begin(), more.end());
        SecureZero(input);
        SecureZero(more);
    }
    if (static_cast<int32_t>(key.size()) > size) {
        // The surplus is wiped before the resize, because shrinking a vector does not clear the
        // bytes it gives up.
        SecureZero(key.data() + size, key.size() - static_cast<size_t>(size));
        key.resize(static_cast<size_t>(size));
    }
    return key;
}

// The client's order decides: "a,b" against a server's "b,a" gives "a". The name comes back in the
// client's spelling, so the later lookups by name see a form the client itself listed. With no
// common name the given code is thrown with both lists in the text.
std::string NegotiateSshAlgorithm(const std::string& clientList, const std::string& serverList,
                                  THxErrorCode code) {
    const std::vector<std::string> server = SplitNames(serverList);
    for (const std::string& name : SplitNames(clientList))
        for (const std::string& offered : server)
            if (SameName(name, offered))
                return name;
    throw EHxError::CreateFmt("%s (%s <-> %s)", code, ErrorMessages[code], clientList, serverList);
}

// ---- TKeyExchanger

TKeyExchanger::TKeyExchanger(TSsh2Connection* connection, const TBytes& sessionId)
    : FConnection(connection), FFirst(!connection->FirstExchangeDone()), FSessionId(sessionId) {}

// Wipes the secret and the exchange hash before their buffers are freed. The connection is not
// owned, so its pointer is just cleared.
TKeyExchanger::~TKeyExchanger() {
    SecureZero(FSharedSecret);
    SecureZero(FExchangeHash);
    FEphemeralKey.reset();
    FPrivateExponent.reset();
    FConnection = nullptr;
}

void TKeyExchanger::RaiseTrailing() {
    throw EHxError::CreateMsg("Assertion failed: bytes after the last field of a key-exchange message");
}

void TKeyExchanger::ChooseAlgorithm(std::string& chosen, const std::string& clientList,
                                    const std::string& serverList, THxErrorCode code) {
    chosen = NegotiateSshAlgorithm(clientList, serverList, code);
}

void TKeyExchanger::Send(const TSSHDataStream& s) {
    FConnection->SendPayload(s.Data(), 0, s.Count());
}

// Builds and sends the client's KEXINIT and keeps its exact bytes for the exchange hash. The lists
// are checked first, so a missing or unsupported setting throws before anything is sent.
void TKeyExchanger::SendKexInit() {
    TSshConnectionParameters& p = FConnection->Parameters();
    THxSSHConnectionInfo& info = FConnection->ConnectionInfo();
    if (p.KeyExchangeAlgorithms.empty())
        throw EHxError(seVerifyKeyExAlgFailed);
    if (p.HostKeyAlgorithms.empty())
        throw EHxError(seVerifyHostKeyFailed);
    const std::string ciphersClient = info.CiphersClient().GetAsString();
    const std::string ciphersServer = info.CiphersServer().GetAsString();
    if (ciphersClient.empty() || ciphersServer.empty())
        throw EHxError(seVerifyEncAlgFailed);
    const std::string macs = info.HMACAlgorithms().GetAsString();
    if (macs.empty())
        throw EHxError(seVerifyMacAlgFailed);
    CheckCompressionText(p.CompressionClient);
    CheckCompressionText(p.CompressionServer);
    // The marker is added to the connection's parameters themselves and so outlasts this exchange;
    // the search keeps a re-key from adding it a second time.
    if (FConnection->ExtInfo && p.KeyExchangeAlgorithms.find(SshKex::ExtInfoClient) == std::string::npos)
        p.KeyExchangeAlgorithms += std::string(",") + SshKex::ExtInfoClient;
    // The strict-mode marker goes into this copy, not into the parameters, so ProcessKexInit,
    // which negotiates from the parameters, cannot pick it as a method.
    std::string kex = p.KeyExchangeAlgorithms;
    // The strict-mode marker belongs to the first exchange only.
    if (FFirst)
        kex += std::string(",") + SshKex::StrictClient;

    TSSHDataStream s;
    s.WriteByte(SshKex::MsgKexInit);
    // The random cookie makes this KEXINIT, and so the exchange hash, differ from one exchange to
    // the next even with the same lists.
    TBytes cookie(16);
    p.Random->Random(cookie.data(), 16);
    s.WriteBuf(cookie);
    s.WriteString(kex);
    s.WriteString(p.HostKeyAlgorithms);
    s.WriteString(ciphersClient);
    s.WriteString(ciphersServer);
    // One MAC list serves both directions, so it is written twice: client to server, then server
    // to client.
    s.WriteString(macs);
    s.WriteString(macs);
    s.WriteString(p.CompressionClient);
    s.WriteString(p.CompressionServer);
    // The two empty lists are the languages of each direction. The false that follows says that no
    // guessed key-exchange packet comes after this message, and the zero is the field SSH
    // reserves.
    s.WriteString("");
    s.WriteString("");
    s.WriteBool(false);
    s.WriteInt32(0);
    // Kept before sending because the server hashes these same bytes; a KEXINIT built again would
    // carry a new cookie and the signature check would fail.
    FClientKexInit = s.ToBytes();
    FStatus = sWAIT_INIT;
    // Once a KEXINIT is out, SSH bars higher-layer messages until the new keys are in use, so on a
    // re-key the hold is asked for before the send.
    if (!FFirst)
        FConnection->HoldHighMessages();
    Send(s);
}

// Reads the server's KEXINIT and settles the algorithms from it and the client's parameters. It
// does not need the client's KEXINIT to have gone out, which lets ProcessPayload answer an
// exchange the server began.
void TKeyExchanger::ProcessKexInit(const TBytes& payload) {
    FServerKexInit = payload;
    TSSH2DataReader r(payload);
    if (r.ReadByte() != SshKex::MsgKexInit)
        throw EHxError(seUnexpectedPacketType);
    r.ReadBytes(16);
    TSshConnectionParameters& p = FConnection->Parameters();
    THxSSHConnectionInfo& info = FConnection->ConnectionInfo();

    const std::string serverKex = KexText(r.ReadString());
    // Strict mode is settled in the first exchange alone; a marker in a later KEXINIT changes
    // nothing here.
    if (FFirst && ListHas(serverKex, SshKex::StrictServer)) {
        FStrictOffered = true;
        FConnection->SetStrictKex(true);
        // Under strict mode the server's KEXINIT must be the first packet it sent.
        if (FConnection->IncomingSequenceNumber() != 1)
            throw EHxError::CreateFmt("%s (strict key exchange: KEXINIT was not the first packet)",
                                      seUnexpectedPacket, ErrorMessages[seUnexpectedPacket]);
    }
    std::string kexName, hostKeyName, cipherClient, cipherServer, macClient, macServer, compClient,
        compServer;
    // The reader moves on with each list, so these calls must keep the wire order: key exchange,
    // host key, two ciphers, two MACs, two compressions. A common MAC is demanded even when the
    // chosen cipher brings its own authentication and GetAlgorithms then makes no MAC.
    ChooseAlgorithm(kexName, p.KeyExchangeAlgorithms, serverKex, seInvalidKeyExchangeAlgorithm);
    ChooseAlgorithm(hostKeyName, p.HostKeyAlgorithms, KexText(r.ReadString()), seVerifyHostKeyFailed);
    ChooseAlgorithm(cipherClient, info.CiphersClient().GetAsString(), KexText(r.ReadString()),
                    seVerifyEncAlgFailed);
    ChooseAlgorithm(cipherServer, info.CiphersServer().GetAsString(), KexText(r.ReadString()),
                    seVerifyEncAlgFailed);
    const std::string macs = info.HMACAlgorithms().GetAsString();
    ChooseAlgorithm(macClient, macs, KexText(r.ReadString()), seVerifyMacAlgFailed);
    ChooseAlgorithm(macServer, macs, KexText(r.ReadString()), seVerifyMacAlgFailed);
    ChooseAlgorithm(compClient, p.CompressionClient, KexText(r.ReadString()), seVerifyCompressAlgFailed);
    ChooseAlgorithm(compServer, p.CompressionServer, KexText(r.ReadString()), seVerifyCompressAlgFailed);
    // The two language lists are read and dropped, to bring the reader to the flag and the
    // reserved number.
    r.ReadString();
    r.ReadString();

    FKeyExchangeAlgorithm = CipherFactory::SSHNameToKeyExchange(kexName);
    info.CipherClient = CipherFactory::SSHNameToCipher(cipherClient);
    info.CipherServer = CipherFactory::SSHNameToCipher(cipherServer);
    info.HMACClient = CipherFactory::SSHNameToHMAC(macClient);
    info.HMACServer = CipherFactory::SSHNameToHMAC(macServer);
    info.CompressionClient = CipherFactory::SSHNameToCompression(compClient);
    info.CompressionServer = CipherFactory::SSHNameToCompression(compServer);

    // Sets what the method needs for its first message: a curve name for the elliptic methods or a
    // fixed prime for the numbered groups. The group-exchange methods set neither, since their
    // prime comes from the server in ProcessKexDHGexGroup.
    switch (FKeyExchangeAlgorithm) {
    case keCurve25519Sha256:
        FCurveName = x25519;
        break;
    case keECDHSha2Nistp521:
        FCurveName = secp521r1;
        break;
    case keECDHSha2Nistp384:
        FCurveName = secp384r1;
        break;
    case keECDHSha2Nistp256:
        FCurveName = secp256r1;
        break;
    case keDHGroup16Sha512:
        FGroupPrime = std::make_unique<TBigInteger>(TBigInteger::CreateCopy(DHPrime4096()));
        break;
    case keDHGroup18Sha512:
        FGroupPrime = std::make_unique<TBigInteger>(TBigInteger::CreateCopy(DHPrime8192()));
        break;
    case keDHGroup14Sha256:
    case keDHGroup14Sha1:
        FGroupPrime = std::make_unique<TBigInteger>(TBigInteger::CreateCopy(DHPrime2048()));
        break;
    case keDHGroup1Sha1:
        FGroupPrime = std::make_unique<TBigInteger>(TBigInteger::CreateCopy(DHPrime1024()));
        break;
    case keDHExchSha256:
    case keDHExchSha1:
        break;
    default:
        throw EHxError(seInvalidKeyExchangeAlgorithm);
    }

    info.HostKeyAlgorithmName = hostKeyName;
    info.HostKeyAlgorithm = CipherFactory::SSHNameToPublicKeyAlgorithm(hostKeyName);
    // May come out as haNone for a name without a hash of its own; VerifyServerSignature then
    // picks the hash from the key.
    FSignatureHashAlgorithm = CipherFactory::SSHNameToHashAlgorithm(hostKeyName);

    const bool follows = r.ReadBool();
    r.ReadUInt32();
    if (r.GetRest() != 0)
        RaiseTrailing();
    // A guessed first packet is never taken.
    if (follows)
        throw EHxError(seInvalidMessage);
}

// The hash of the key-exchange method, used for both the exchange hash and key derivation. It is
// separate from FSignatureHashAlgorithm, which belongs to the host key's signature. The default
// takes in the three SHA-1 methods.
THxHashAlgorithm TKeyExchanger::HashAlgorithm() const {
    switch (FKeyExchangeAlgorithm) {
    case keCurve25519Sha256:
    case keECDHSha2Nistp256:
    case keDHExchSha256:
    case keDHGroup14Sha256:
        return haSHA2_256;
    case keECDHSha2Nistp384:
        return haSHA2_384;
    case keECDHSha2Nistp521:
    case keDHGroup16Sha512:
    case keDHGroup18Sha512:
        return haSHA2_512;
    default:
        return haSHA1;
    }
}

// Gives a random exponent of `bytes` bytes, so 64 means up to 512 bits. The raw bytes are wiped
// once the number is built.
TBigInteger TKeyExchanger::MakePrivateExponent(int32_t bytes) {
    TBytes random(static_cast<size_t>(bytes));
    FConnection->Parameters().Random->Random(random.data(), bytes);
    TBigInteger x = TBigInteger::CreateFromBytes(random);
    SecureZero(random);
    return x;
}

void TKeyExchanger::SendMethodInit() {
    switch (FKeyExchangeAlgorithm) {
    case keCurve25519Sha256:
    case keECDHSha2Nistp521:
    case keECDHSha2Nistp384:
    case keECDHSha2Nistp256:
        SendKexECDHInit();
        break;
    case keDHExchSha256:
    case keDHExchSha1:
        SendKexDHGexRequest();
        break;
    default:
        SendKexDHInit();
        break;
    }
}

// Sends e = 2^x mod p for a fixed group. The exponent x stays in FPrivateExponent until the reply,
// where ProcessKexDHReply raises the server's value to it.
void TKeyExchanger::SendKexDHInit() {
    if (!FGroupPrime)
        throw EHxError(seInvalidKeyExchangeAlgorithm);
    FPrivateExponent = std::make_unique<TBigInteger>(MakePrivateExponent(64));
    FGenerator = std::make_unique<TBigInteger>(TBigInteger::CreateFromInt64(2));
    FClientExponent = std::make_unique<TBigInteger>(FGenerator->ModPow(*FPrivateExponent, *FGroupPrime));
    FStatus = sWAIT_DH_REPLY;
    TSSHDataStream s;
    s.WriteByte(SshKex::MsgKexDHInit);
    s.WriteBigInteger(*FClientExponent);
    Send(s);
}

// Accepts values from 1 to p-1. The callers run this before the power is taken, so a zero,
// negative or oversized value does not reach the shared secret.
void TKeyExchanger::CheckServerExponent(const TBigInteger& p) const {
    if (FServerExponent->IsZeroOrNegative() || FServerExponent->GreaterOrEqual(p))
        throw EHxError(seServerF_OutOfRange);
}

// Computes the secret as f^x mod p, f being the server's value. The secret must be in place before
// the hash, which includes it, and the hash before FinishReply, which checks the signature over
// it.
void TKeyExchanger::ProcessKexDHReply(const TBytes& payload) {
    TSSH2DataReader r(payload);
    if (r.ReadByte() != SshKex::MsgKexDHReply || !FGroupPrime || !FPrivateExponent)
        throw EHxError(seUnexpectedPacketType);
    const TBytes hostKey = r.ReadString();
    FServerExponent = std::make_unique<TBigInteger>(r.ReadBigInteger());
    const TBytes signature = r.ReadString();
    if (r.GetRest() != 0)
        RaiseTrailing();
    CheckServerExponent(*FGroupPrime);
    FSharedSecret = FServerExponent->ModPow(*FPrivateExponent, *FGroupPrime).GetBytes();
    ComputeDHExchangeHash(hostKey);
    FinishReply(hostKey, signature);
}

// Asks the server for a group within these bit sizes. The same three numbers go into the exchange
// hash, so they must not change between this request and the reply.
void TKeyExchanger::SendKexDHGexRequest() {
    FStatus = sWAIT_DHE_GROUP;
    TSSHDataStream s;
    s.WriteByte(SshKex::MsgKexGexRequest);
    s.WriteInt32(FMinGroupBits);
    s.WriteInt32(FPreferredGroupBits);
    s.WriteInt32(FMaxGroupBits);
    Send(s);
}

// Checks the server's prime and generator before either is stored, so a refused group leaves
// FGexPrime unset and SendKexDHGexInit has nothing to work with.
void TKeyExchanger::ProcessKexDHGexGroup(const TBytes& payload) {
    TSSH2DataReader r(payload);
    if (r.ReadByte() != SshKex::MsgKexGexGroup)
        throw EHxError(seUnexpectedPacketType);
    TBigInteger p = r.ReadBigInteger();
    TBigInteger g = r.ReadBigInteger();
    // A group outside what was asked for, an even modulus or a generator of order 1 or
    // 2 would let the server pick a weak or degenerate secret.
    const int32_t bits = p.BitCount();
    const char* fault = nullptr;
    if (bits < FMinGroupBits || bits > FMaxGroupBits)
        fault = "prime size outside the requested bounds";
    else if (!p.TestBit(0))
        fault = "even modulus";
    else if (g.LessThan(TBigInteger::CreateFromInt64(2)) ||
             g.GreaterThan(p.Subtract(TBigInteger::CreateFromInt64(2))))
        fault = "generator outside 2 to p-2";
    if (fault != nullptr)
        throw EHxError::CreateFmt("%s (group exchange: %s, prime of %d bits)", seInvalidMessage,
                                  ErrorMessages[seInvalidMessage], fault, bits);
    FGexPrime = std::make_unique<TBigInteger>(std::move(p));
    FGenerator = std::make_unique<TBigInteger>(std::move(g));
}

void TKeyExchanger::SendKexDHGexInit() {
    if (!FGexPrime)
        throw EHxError(seUnexpectedPacketType);
    // The exponent grows with the group: a prime of 2047 bits gets 64 random bytes, one of 2048
    // bits gets 128.
    FPrivateExponent =
        std::make_unique<TBigInteger>(MakePrivateExponent(FGexPrime->BitCount() < 2048 ? 64 : 128));
    FClientExponent = std::make_unique<TBigInteger>(FGenerator->ModPow(*FPrivateExponent, *FGexPrime));
    FStatus = sWAIT_DHE_REPLY;
    TSSHDataStream s;
    s.WriteByte(SshKex::MsgKexGexInit);
    s.WriteBigInteger(*FClientExponent);
    Send(s);
}

void TKeyExchanger::ProcessKexDHGexReply(const TBytes& payload) {
    TSSH2DataReader r(payload);
    if (r.ReadByte() != SshKex::MsgKexGexReply || !FGexPrime || !FPrivateExponent)
        throw EHxError(seUnexpectedPacketType);
    const TBytes hostKey = r.ReadString();
    FServerExponent = std::make_unique<TBigInteger>(r.ReadBigInteger());
    const TBytes signature = r.ReadString();
    if (r.GetRest() != 0)
        RaiseTrailing();
    CheckServerExponent(*FGexPrime);
    FSharedSecret = FServerExponent->ModPow(*FPrivateExponent, *FGexPrime).GetBytes();
    ComputeDHGexExchangeHash(hostKey);
    FinishReply(hostKey, signature);
}

// Makes a key pair for this exchange on the negotiated curve and sends its public point. The
// encoded point is kept, because the exchange hash needs the same bytes that were sent.
void TKeyExchanger::SendKexECDHInit() {
    FEphemeralKey = THxKey::Create(TunnelInstance());
    FEphemeralKey->GenerateEC(FCurveName, FConnection->Parameters().Random);
    const THxECData& ec = FEphemeralKey->ECData();
    FClientEphemeral = ec.Cryptography->EncodePoint(ec.PublicPoint.get());
    FStatus = sWAIT_ECDH_REPLY;
    TSSHDataStream s;
    s.WriteByte(SshKex::MsgKexDHInit);
    s.WriteAsString(FClientEphemeral);
    Send(s);
}

void TKeyExchanger::ProcessKexECDHReply(const TBytes& payload) {
    TSSH2DataReader r(payload);
    if (r.ReadByte() != SshKex::MsgKexDHReply || !FEphemeralKey)
        throw EHxError(seUnexpectedPacketType);
    const TBytes hostKey = r.ReadString();
    // Kept as received, since the hash takes the encoded point and not the decoded one.
    FServerEphemeral = r.ReadString();
    const TBytes signature = r.ReadString();
    if (r.GetRest() != 0)
        RaiseTrailing();
    const THxECData& ec = FEphemeralKey->ECData();
    std::unique_ptr<THxCustomECPoint> point =
        ec.Cryptography->DecodePoint(FServerEphemeral, 0, static_cast<int32_t>(FServerEphemeral.size()));
    std::unique_ptr<THxCustomECPoint> shared =
        ec.Cryptography->MultiplyPoint(point.get(), ec.PrivateKey.get());
    // The shared secret is the X coordinate of the product point. The two point classes hold it
    // differently, as a big integer or as 32 raw bytes, hence the two branches; another class
    // cannot be read and throws.
    if (auto* bi = dynamic_cast<THxECPointBI*>(shared.get())) {
        FSharedSecret = bi->X->GetBytes();
    } else if (auto* x = dynamic_cast<THxECPointX25519*>(shared.get())) {
        // The 32 bytes are taken as a big-endian number, and an mpint carries no needless leading
        // zeros, so they are skipped: two zero bytes in front leave a secret of 30 bytes. If all
        // 32 are zero, the server's point gave no usable secret and the exchange ends.
        size_t first = 0;
        while (first < 32 && x->Data[first] == 0)
            ++first;
        if (first == 32)
            throw EHxError(seIllegalKeyShareParameters);
        FSharedSecret.assign(x->Data + first, x->Data + 32);
        SecureZero(x->Data, 32);
    } else {
        throw EHxError(seInternalError);
    }
    ComputeECDHExchangeHash(hostKey);
    FinishReply(hostKey, signature);
}

// Writes the part of the hash input that the three method families share: both version strings,
// both KEXINIT payloads (client's first) and the host key blob. The order is fixed by SSH; the
// server signs a hash over the same sequence.
void TKeyExchanger::WriteHashPrefix(TSSHDataStream& s, const TBytes& hostKey) const {
    const TSshConnectionParameters& p = FConnection->Parameters();
    s.WriteString(p.ClientVersion);
    s.WriteString(p.ServerVersion);
    s.WriteAsString(FClientKexInit);
    s.WriteAsString(FServerKexInit);
    s.WriteAsString(hostKey);
}

void TKeyExchanger::ComputeDHExchangeHash(const TBytes& hostKey) {
    TSSHDataStream s;
    WriteHashPrefix(s, hostKey);
    s.WriteBigInteger(*FClientExponent);
    s.WriteBigInteger(*FServerExponent);
    s.WriteMPInt(FSharedSecret);
    TBytes input = s.ToBytes();
    FExchangeHash = CipherFactory::CreateHash(HashAlgorithm())->ComputeHash(input);
    // The input holds the shared secret in the clear, so it is wiped once hashed.
    SecureZero(input);
}

void TKeyExchanger::ComputeDHGexExchangeHash(const TBytes& hostKey) {
    TSSHDataStream s;
    WriteHashPrefix(s, hostKey);
    // Group exchange adds the requested sizes, the prime and the generator, so the server's
    // signature also covers the group; a group altered on the way would give another hash.
    s.WriteInt32(FMinGroupBits);
    s.WriteInt32(FPreferredGroupBits);
    s.WriteInt32(FMaxGroupBits);
    s.WriteBigInteger(*FGexPrime);
    s.WriteBigInteger(*FGenerator);
    s.WriteBigInteger(*FClientExponent);
    s.WriteBigInteger(*FServerExponent);
    s.WriteMPInt(FSharedSecret);
    TBytes input = s.ToBytes();
    FExchangeHash = CipherFactory::CreateHash(HashAlgorithm())->ComputeHash(input);
    SecureZero(input);
}

void TKeyExchanger::ComputeECDHExchangeHash(const TBytes& hostKey) {
    TSSHDataStream s;
    WriteHashPrefix(s, hostKey);
    s.WriteAsString(FClientEphemeral);
    s.WriteAsString(FServerEphemeral);
    s.WriteMPInt(FSharedSecret);
    TBytes input = s.ToBytes();
    FExchangeHash = CipherFactory::CreateHash(HashAlgorithm())->ComputeHash(input);
    SecureZero(input);
}

void TKeyExchanger::FinishReply(const TBytes& hostKey, const TBytes& signature) {
    if (!VerifyHostKey(hostKey, signature, FExchangeHash))
        throw EHxError(seHostKeyNotVerifed);
    // The first exchange's hash becomes the session id and stays so: a re-key is constructed with
    // the old id, which is not empty, and keeps it. It is set after the signature and key have
    // been accepted.
    if (FSessionId.empty())
        FSessionId = FExchangeHash;
}

// Returns whether the host key is trusted, after proving that the server holds its private half. A
// malformed blob, a wrong algorithm or a bad signature throws instead of returning false.
bool TKeyExchanger::VerifyHostKey(const TBytes& hostKey, const TBytes& signature, const TBytes& h) {
    TSshConnectionParameters& p = FConnection->Parameters();
    THxSSHConnectionInfo& info = FConnection->ConnectionInfo();
    TSSH2DataReader kr(hostKey);
    // Compares algorithms, not names: an RSA key blob is named "ssh-rsa" even when "rsa-sha2-256"
    // was negotiated for the signature.
    if (CipherFactory::SSHNameToPublicKeyAlgorithm(KexText(kr.ReadString())) != info.HostKeyAlgorithm)
        throw EHxError(seVerifyHostKeyFailed);
    TSSH2DataReader sr(signature);
    const std::string signatureName = KexText(sr.ReadString());
    // A signature under another name is taken if it is for the same kind of key and the client's
    // own list has that name. ChooseAlgorithm is called for its throw; `chosen` is not used
    // afterwards. The name and hash then follow the signature.
    if (signatureName != info.HostKeyAlgorithmName) {
        if (CipherFactory::SSHNameToPublicKeyAlgorithm(signatureName) != info.HostKeyAlgorithm)
            throw EHxError(seVerifyHostKeyFailed);
        std::string chosen;
        ChooseAlgorithm(chosen, p.HostKeyAlgorithms, signatureName, seVerifyHostKeyFailed);
        info.HostKeyAlgorithmName = signatureName;
        FSignatureHashAlgorithm = CipherFactory::SSHNameToHashAlgorithm(signatureName);
    }
    const TBytes signatureBytes = sr.ReadString();
    if (sr.GetRest() != 0)
        RaiseTrailing();
    std::shared_ptr<THxKey> key = VerifyServerSignature(hostKey, h, signatureBytes, FSignatureHashAlgorithm);

    // A re-key, begun by either side, must show the key trusted in the first exchange;
    // nothing is asked again.
    if (FConnection->FirstExchangeDone())
        return hostKey == FConnection->TrustedHostKey();
    bool trusted = false;
    // A given key that matches settles trust without asking. An error while it is made ready or
    // compared counts as no match, and the validation handler, if set, has the last word; without
    // one the key is refused.
    if (p.ServerKey != nullptr) {
        try {
            p.ServerKey->SetReady(true);
            trusted = key->IsEqual(p.ServerKey);
        } catch (const Exception&) {
            trusted = false;
        }
    }
    if (!trusted && p.OnServerKeyValidate) {
        bool accept = false;
        p.OnServerKeyValidate(this, key.get(), accept);
        trusted = accept;
    }
    if (trusted)
        FConnection->SetTrustedHostKey(hostKey);
    return trusted;
}

std::shared_ptr<THxKey> TKeyExchanger::VerifyServerSignature(const TBytes& hostKey, const TBytes& h,
                                                             const TBytes& signature, THxHashAlgorithm hash) {
    std::shared_ptr<THxKey> key = THxKey::Create(TunnelInstance());
    key->ImportSSHPublicKeyBlob(hostKey);
    if (key->GetAlgorithm() == aaEC) {
        if (!key->ECData().Cryptography)
            throw EHxError(seInternalError);
        // SSH carries an ECDSA signature as two mpints, not as the DER structure used in
        // certificates, so the key must be told before VerifyData.
        key->ECData().Cryptography->UseSSHSignatureFormat = true;
    }
    if (hash == haNone)
        hash = CipherFactory::GetSSHSignatureHashAlgorithm(key->GetAlgorithm(), key->GetECName());
    if (!key->VerifyData(h, signature, hash, THxPaddingMode::pmPKCS1))
        throw EHxError(seHostKeyNotVerifed);
    return key;
}

TBytes TKeyExchanger::DeriveKey(const TBytes& k, const TBytes& h, uint8_t letter, int32_t size) const {
    return DeriveSshKey(HashAlgorithm(), k, h, letter, FSessionId, size);
}

// Fills one direction's keys from the shared secret. Starting from an empty value matters, because
// the AEAD branches leave Mac unset. The letters keep the IV, cipher key and MAC key distinct,
// though they come from the same secret and hash.
void TKeyExchanger::GetAlgorithms(TSshDirectionKeys& keys, THxSymmetricAlgorithm cipher, THxHMACAlgorithm mac,
                                  THxCompressionAlgorithm compression, uint8_t ivLetter, uint8_t keyLetter,
                                  uint8_t macLetter) {
    keys = TSshDirectionKeys();
    if (cipher == saChacha20Poly1305) {
        // This cipher takes two keys of 32 bytes: bytes 0 to 31 encrypt the payload and bytes 32
        // to 63 the packet length. No IV or MAC key is derived for it.
        TBytes key = DeriveKey(FSharedSecret, FExchangeHash, keyLetter, 64);
        auto make = [&](size_t from) {
            auto c = TCipher_Chacha20Poly1305::Create();
            c->SetMode(cmCTR);
            TBytes half(key.begin() + static_cast<long>(from), key.begin() + static_cast<long>(from) + 32);
            c->SetKey(half);
            SecureZero(half);
            c->SetPlainPoly1305(true);
            return std::shared_ptr<TSymmetricAlgorithm>(c);
        };
        keys.LengthCipher = make(32);
        keys.PayloadCipher = make(0);
        keys.LengthInClear = true;
        SecureZero(key);
    } else {
        TBytes iv = DeriveKey(FSharedSecret, FExchangeHash, ivLetter, CipherFactory::GetIVSize(cipher));
        TBytes key = DeriveKey(FSharedSecret, FExchangeHash, keyLetter, CipherFactory::GetKeySize(cipher));
        // Here one cipher object serves the direction; PayloadCipher is left unset.
        keys.LengthCipher = CipherFactory::CreateCipher(cipher, key, iv);
        SecureZero(iv);
        SecureZero(key);
        if (cipher == saAES256_gcm || cipher == saAES128_gcm) {
            keys.LengthInClear = true;
        } else {
            TBytes macKey =
                DeriveKey(FSharedSecret, FExchangeHash, macLetter, CipherFactory::GetHMACSize(mac));
            keys.Mac = CipherFactory::CreateHMAC(mac, macKey);
            SecureZero(macKey);
            // With the encrypt-then-MAC variants the packet length travels unencrypted; with the
            // others it is encrypted along with the packet.
            keys.LengthInClear = mac == hmacSHA2_256_etm || mac == hmacSHA2_512_etm ||
                                 mac == hmacSHA2_224_etm || mac == hmacSHA2_384_etm || mac == hmacSHA1_etm;
        }
    }
    if (compression == csaZLib || compression == csaZLibOpenSSH)
        keys.Compressor = THxZCompression::Create();
}

// SSH assigns A, C and E to client-to-server and B, D and F to server-to-client for IV, cipher key
// and MAC key. Both ends must use the same letters or the first packet under new keys cannot be
// read.
void TKeyExchanger::GetClientToServerAlgorithms(TSshDirectionKeys& keys) {
    const THxSSHConnectionInfo& info = FConnection->ConnectionInfo();
    GetAlgorithms(keys, info.CipherClient, info.HMACClient, info.CompressionClient, 'A', 'C', 'E');
}

void TKeyExchanger::GetServerToClientAlgorithms(TSshDirectionKeys& keys) {
    const THxSSHConnectionInfo& info = FConnection->ConnectionInfo();
    GetAlgorithms(keys, info.CipherServer, info.HMACServer, info.CompressionServer, 'B', 'D', 'F');
}

// Changes the outgoing direction alone; incoming packets stay under the old keys until
// ProcessNewKeys sees the server's own message.
void TKeyExchanger::SendNewKeys() {
    TSshDirectionKeys keys;
    GetClientToServerAlgorithms(keys);
    FStatus = sWAIT_NEWKEYS;
    FConnection->SendNewKeys(FSessionId, keys);
}

// The message is a single byte. The incoming keys change at this point because the server's next
// packet is the first one under its new keys.
void TKeyExchanger::ProcessNewKeys(const TBytes& payload) {
    if (payload.size() != 1 || payload[0] != SshKex::MsgNewKeys)
        throw EHxError(seUnexpectedPacketType);
    TSshDirectionKeys keys;
    GetServerToClientAlgorithms(keys);
    FConnection->SetIncomingKeys(keys);
    FStatus = sFINISHED;
}

// Runs a whole exchange in one call, receiving its packets itself. It returns true or throws.
// After SendMethodInit, FStatus tells which reply is due; the default case is the fixed groups'
// sWAIT_DH_REPLY.
bool TKeyExchanger::ExchangeKeys() {
    FServerStarted = false;
    SendKexInit();
    ProcessKexInit(FConnection->ReceivePayload());
    SendMethodInit();
    switch (FStatus) {
    case sWAIT_ECDH_REPLY:
        ProcessKexECDHReply(FConnection->ReceivePayload());
        break;
    case sWAIT_DHE_GROUP:
        ProcessKexDHGexGroup(FConnection->ReceivePayload());
        SendKexDHGexInit();
        ProcessKexDHGexReply(FConnection->ReceivePayload());
        break;
    default:
        ProcessKexDHReply(FConnection->ReceivePayload());
        break;
    }
    SendNewKeys();
    ProcessNewKeys(FConnection->ReceivePayload());
    return true;
}

// Sends the KEXINIT and returns; the caller then hands the server's packets to ProcessPacket or
// ProcessPayload, which carry the exchange on from sWAIT_INIT.
void TKeyExchanger::StartKeyExchange() {
    FServerStarted = false;
    SendKexInit();
}

void TKeyExchanger::ProcessPacket(const TSsh2Packet& packet) {
    // Copies just the first Length() bytes of the packet's data, so that spare bytes behind them
    // neither enter the hash nor trip the checks for trailing data.
    ProcessPayload(TBytes(packet.Data().begin(), packet.Data().begin() + packet.Length()));
}

// Takes one payload per call and advances FStatus. Group exchange needs the most calls after the
// KEXINIT: group, reply and NEWKEYS. The handlers check the message number themselves, so a packet
// out of turn throws.
void TKeyExchanger::ProcessPayload(const TBytes& payload) {
    switch (FStatus) {
    // The server began this exchange: its KEXINIT is read first, then the client's KEXINIT and
    // first method message go out together, with no packet awaited between them.
    case sINITIAL:
        FServerStarted = true;
        ProcessKexInit(payload);
        SendKexInit();
        SendMethodInit();
        break;
    case sWAIT_INIT:
        ProcessKexInit(payload);
        SendMethodInit();
        break;
    case sWAIT_DH_REPLY:
        ProcessKexDHReply(payload);
        SendNewKeys();
        break;
    case sWAIT_DHE_GROUP:
        ProcessKexDHGexGroup(payload);
        SendKexDHGexInit();
        break;
    case sWAIT_DHE_REPLY:
        ProcessKexDHGexReply(payload);
        SendNewKeys();
        break;
    case sWAIT_ECDH_REPLY:
        ProcessKexECDHReply(payload);
        SendNewKeys();
        break;
    case sWAIT_NEWKEYS:
        ProcessNewKeys(payload);
        break;
    // A finished exchange ignores further payloads; a new one needs a new object, as no step sets
    // FStatus back to sINITIAL.
    case sFINISHED:
        break;
    }
}

} // namespace tessaly
