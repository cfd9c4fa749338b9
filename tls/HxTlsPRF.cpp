/*
 * Derives the secrets of handshakes below TLS 1.3 and turns them into cipher suites and Finished
 * values. Each derivation is a stream that keeps one current block and a position in it; DrawBytes
 * cuts pieces from that block and asks for the next when it runs short. The PRF classes wrap one
 * or two P_hash streams, while SSL 3.0 has a stream of its own. A pre-master secret gives the
 * master secret, which gives the key material, which PlaceKeys sorts into local and remote
 * objects. Pieces must be drawn in a fixed order, because each draw moves the stream on.
 */
#include "tls/HxTlsPRF.h"

#include <algorithm>
#include <cstring>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxMD5SHA1CSP.h"
#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"
#include "tls/HxSsl3RecordMac.h"

namespace tessaly {

namespace {

// Copies count bytes of a block-by-block stream into result: the unread rest of the
// current block while it is shorter than what is missing (then the next block), else
// the missing bytes. A block used up exactly stays current; the next one is made only
// when more bytes are asked for.
template <class TNext>
void DrawBytes(TBytes& result, int32_t count, TBytes& block, int32_t& position, TNext next) {
    // block and position are references to the stream's own members, so next() has to refill the
    // one and set the other to 0 for the loop to go on. With 32-byte blocks a first request for 48
    // bytes copies 32, calls next(), copies 16 and leaves position at 16. A count of 0 yields an
    // empty result and makes no block.
    if (count < 0)
        throw EHxError(seInvalidInputArgs);
    // The old contents are overwritten before assign can release or reuse their storage, since
    // callers may pass in a buffer that held key bytes.
    SecureZero(result);
    result.assign(static_cast<size_t>(count), 0);
    int32_t done = 0;
    while (done < count) {
        const int32_t rest = static_cast<int32_t>(block.size()) - position;
        const int32_t missing = count - done;
        // Strictly less matters: a request that ends exactly at a block's end does not call
        // next(). The SSL 3.0 stream can therefore hand out its full 416 bytes without asking for
        // a 27th block, which would raise.
        if (rest < missing) {
            if (rest > 0)
                std::memcpy(result.data() + done, block.data() + position, static_cast<size_t>(rest));
            done += rest;
            next();
        } else {
            std::memcpy(result.data() + done, block.data() + position, static_cast<size_t>(missing));
            position += missing;
            done += missing;
        }
    }
}

} // namespace

// --- P_hash ---

TExpansionDeriveBytes::TExpansionDeriveBytes(const THashAlgorithmClass& hashClass, const TBytes& secret,
                                             const TBytes& seed) {
    if (!hashClass.Assigned() || seed.empty())
        throw EHxError(seInvalidInputArgs);
    FHMAC = THMAC::Create(hashClass, secret);
    FHashSize = FHMAC->GetHashSize();
    FSeed = seed;
    Reset();
}

TExpansionDeriveBytes::~TExpansionDeriveBytes() {
    SecureZero(FSeed);
    SecureZero(FCurrentBlock);
    SecureZero(FChainingValue);
}

// Computes A(1) = HMAC(seed) and then the first output block, so a new object has bytes ready and
// FChainingValue already holds A(2).
void TExpansionDeriveBytes::Reset() {
    SecureZero(FChainingValue);
    FHMAC->Initialize();
    FChainingValue = FHMAC->ComputeHash(FSeed);
    NextBlock();
}

void TExpansionDeriveBytes::NextBlock() {
    // output = HMAC(A(i) || seed), then A(i+1) = HMAC(A(i)).
    FHMAC->Initialize();
    // FChainingValue is itself an HMAC output, so FHashSize is its exact length.
    FHMAC->Update(FChainingValue.data(), FHashSize);
    FHMAC->TransformFinalBlock(FSeed.data(), static_cast<int32_t>(FSeed.size()));
    SecureZero(FCurrentBlock);
    FCurrentBlock = FHMAC->HashValue();
    FBlockPosition = 0;
    FHMAC->Initialize();
    // The chain moves on from A(i) alone, without the seed. The result goes into a local first
    // because FChainingValue is the input of this call and is wiped before it is replaced.
    TBytes next = FHMAC->ComputeHash(FChainingValue);
    SecureZero(FChainingValue);
    FChainingValue = std::move(next);
}

void TExpansionDeriveBytes::GetBytes(TBytes& result, int32_t count) {
    DrawBytes(result, count, FCurrentBlock, FBlockPosition, [this] { NextBlock(); });
}

// --- PRF ---

TBytes TPseudoRandomDeriveBytes::LabelAndSeed(const TBytes& label, const TBytes& seed) {
    // The label is the only part that must be present. An empty seed passes, since the joined
    // bytes that reach TExpansionDeriveBytes are still not empty.
    if (label.empty())
        throw EHxError(seInvalidInputArgs);
    TBytes r(label);
    r.insert(r.end(), seed.begin(), seed.end());
    return r;
}

// The signature matches TPseudoRandomDeriveBytesClass, so the function itself can be passed as the
// prf argument of the derivations below. If Initialize throws, the unique_ptr frees the half-built
// object.
std::unique_ptr<TPseudoRandomDeriveBytes> TPseudoRandomDeriveBytes1::Create(const TBytes& secret,
                                                                            const TBytes& label,
                                                                            const TBytes& seed,
                                                                            THxHashAlgorithm hash) {
    std::unique_ptr<TPseudoRandomDeriveBytes1> prf(new TPseudoRandomDeriveBytes1(hash));
    prf->Initialize(secret, label, seed);
    return prf;
}

void TPseudoRandomDeriveBytes1::Initialize(const TBytes& secret, const TBytes& label, const TBytes& seed) {
    TBytes labelSeed = LabelAndSeed(label, seed);
    // Rounding up makes the halves overlap on odd lengths. A 48-byte secret splits into 24 + 24; a
    // 5-byte one gives half = 3, so s1 holds bytes 0 to 2 and s2 bytes 2 to 4. An empty secret
    // gives two empty halves.
    const size_t half = (secret.size() + 1) / 2;
    TBytes s1(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(half));
    TBytes s2(secret.end() - static_cast<std::ptrdiff_t>(half), secret.end());
    // The halves are copies of secret bytes in plain vectors, so they are overwritten on the
    // failing path as well as on the normal one.
    try {
        FMD5 = std::make_unique<TExpansionDeriveBytes>(CipherFactory::GetHashClass(haMD5), s1, labelSeed);
        FSHA1 = std::make_unique<TExpansionDeriveBytes>(CipherFactory::GetHashClass(haSHA1), s2, labelSeed);
    } catch (...) {
        SecureZero(s1);
        SecureZero(s2);
        SecureZero(labelSeed);
        throw;
    }
    SecureZero(s1);
    SecureZero(s2);
    SecureZero(labelSeed);
}

// Both streams advance by the same count, which keeps them aligned across calls although their
// blocks differ in size. For the first 32 bytes MD5 uses two blocks of 16, while SHA-1 uses one of
// 20 and 12 bytes of its second.
void TPseudoRandomDeriveBytes1::GetBytes(TBytes& result, int32_t count) {
    TBytes sha1;
    FMD5->GetBytes(result, count);
    FSHA1->GetBytes(sha1, count);
    for (size_t i = 0; i < result.size(); ++i)
        result[i] ^= sha1[i];
    SecureZero(sha1);
}

std::unique_ptr<TPseudoRandomDeriveBytes> TPseudoRandomDeriveBytes12::Create(const TBytes& secret,
                                                                             const TBytes& label,
                                                                             const TBytes& seed,
                                                                             THxHashAlgorithm hash) {
    std::unique_ptr<TPseudoRandomDeriveBytes12> prf(new TPseudoRandomDeriveBytes12(hash));
    prf->Initialize(secret, label, seed);
    return prf;
}

// Hash() is already set by the constructor when Create calls this, and it selects the one P_hash
// that takes the whole, unsplit secret.
void TPseudoRandomDeriveBytes12::Initialize(const TBytes& secret, const TBytes& label, const TBytes& seed) {
    TBytes labelSeed = LabelAndSeed(label, seed);
    const THxHashAlgorithm h = Hash() == haSHA2_384 ? haSHA2_384 : haSHA2_256;
    try {
        FExpander =
            std::make_unique<TExpansionDeriveBytes>(CipherFactory::GetHashClass(h), secret, labelSeed);
    } catch (...) {
        SecureZero(labelSeed);
        throw;
    }
    SecureZero(labelSeed);
}

void TPseudoRandomDeriveBytes12::GetBytes(TBytes& result, int32_t count) {
    FExpander->GetBytes(result, count);
}

// --- SSL 3.0 ---

TSsl3DeriveBytes::TSsl3DeriveBytes(const TBytes& secret, const TBytes& randoms, bool keepOrder) {
    if (randoms.size() != 64)
        throw EHxError(seInvalidInputArgs);
    FSecret = secret;
    // The master secret is derived with the client's random first, the key block with the server's
    // first; keepOrder selects between the two.
    if (keepOrder) {
        FRandoms = randoms;
    } else {
        FRandoms.assign(randoms.begin() + 32, randoms.end());
        FRandoms.insert(FRandoms.end(), randoms.begin(), randoms.begin() + 32);
    }
    FMD5 = THash_MD5::Create();
    FSHA1 = THash_SHA1::Create();
    Reset();
}

TSsl3DeriveBytes::~TSsl3DeriveBytes() {
    SecureZero(FSecret);
    SecureZero(FCurrentBlock);
    SecureZero(FRandoms);
}

void TSsl3DeriveBytes::Reset() {
    FBlockCounter = 1;
    NextBlock();
}

void TSsl3DeriveBytes::NextBlock() {
    // The limit also protects salt, whose 26 bytes are just enough for the last block.
    if (FBlockCounter > 26)
        throw EHxError(seSsl3PseudoRandomError);
    const int32_t n = FBlockCounter;
    uint8_t salt[26];
    // Block 1 is salted with "A" (0x41), block 3 with "CCC" (three times 0x43) and block 26 with
    // 26 times "Z" (0x5A).
    std::memset(salt, 0x40 + n, static_cast<size_t>(n));
    FSHA1->Initialize();
    FSHA1->Update(salt, n);
    FSHA1->Update(FSecret.data(), static_cast<int32_t>(FSecret.size()));
    FSHA1->TransformFinalBlock(FRandoms.data(), static_cast<int32_t>(FRandoms.size()));
    TBytes inner = FSHA1->HashValue();
    // The secret enters twice, in the inner SHA-1 and again here ahead of its 20-byte result. The
    // MD5 output makes every block 16 bytes long.
    FMD5->Initialize();
    FMD5->Update(FSecret.data(), static_cast<int32_t>(FSecret.size()));
    FMD5->TransformFinalBlock(inner.data(), static_cast<int32_t>(inner.size()));
    SecureZero(inner);
    SecureZero(FCurrentBlock);
    FCurrentBlock = FMD5->HashValue();
    FSHA1->Initialize();
    FMD5->Initialize();
    FBlockPosition = 0;
    ++FBlockCounter;
}

void TSsl3DeriveBytes::GetBytes(TBytes& result, int32_t count) {
    DrawBytes(result, count, FCurrentBlock, FBlockPosition, [this] { NextBlock(); });
}

// --- What the handshakes compute ---

TBytes TlsLabel(const char* label) {
    return TBytes(label, label + std::strlen(label));
}

// The stream is a temporary that lives only for this call, so each master secret starts at the
// first byte of a new PRF output.
TBytes TlsMasterSecret(TPseudoRandomDeriveBytesClass prf, const TBytes& preMaster, const TBytes& seed,
                       const TBytes& label, THxHashAlgorithm suiteHash) {
    return prf(preMaster, label, seed, suiteHash)->GetBytes(48);
}

// The 48 bytes are exactly the blocks salted "A", "BB" and "CCC".
TBytes Ssl3MasterSecret(const TBytes& preMaster, const TBytes& randoms) {
    return TSsl3DeriveBytes(preMaster, randoms, true).GetBytes(48);
}

// The suite builders hold this struct as a local, so the key bytes are also overwritten when
// building a cipher or MAC throws.
TTlsKeyMaterial::~TTlsKeyMaterial() {
    for (TBytes* b : {&ClientMAC, &ServerMAC, &ClientKey, &ServerKey, &ClientIV, &ServerIV})
        SecureZero(*b);
}

int32_t TTlsKeyMaterial::Length() const {
    return static_cast<int32_t>(ClientMAC.size() + ServerMAC.size() + ClientKey.size() + ServerKey.size() +
                                ClientIV.size() + ServerIV.size());
}

namespace {

// TLS seeds the key expansion with server_random first, the reverse of the master secret. The size
// check keeps the iterator offsets of 32 within the vector.
TBytes SwappedRandoms(const TBytes& randoms) {
    if (randoms.size() != 64)
        throw EHxError(seInvalidInputArgs);
    TBytes r(randoms.begin() + 32, randoms.end());
    r.insert(r.end(), randoms.begin(), randoms.begin() + 32);
    return r;
}

// The order of these draws is the key block layout, and both ends must share it. With sizes 20, 16
// and 16 the MAC keys take bytes 0 to 39, the cipher keys 40 to 71 and the IVs 72 to 103. A size
// of 0 draws nothing and leaves the two pieces empty, and later pieces move up.
template <class TStream>
void DrawKeyMaterial(TStream& stream, int32_t macSize, int32_t keySize, int32_t ivSize,
                     TTlsKeyMaterial& result) {
    stream.GetBytes(result.ClientMAC, macSize);
    stream.GetBytes(result.ServerMAC, macSize);
    stream.GetBytes(result.ClientKey, keySize);
    stream.GetBytes(result.ServerKey, keySize);
    stream.GetBytes(result.ClientIV, ivSize);
    stream.GetBytes(result.ServerIV, ivSize);
}

} // namespace

void TlsKeyMaterial(TPseudoRandomDeriveBytesClass prf, const TBytes& master, const TBytes& randoms,
                    const TCipherSuiteInfo& info, TTlsKeyMaterial& result) {
    TBytes seed = SwappedRandoms(randoms);
    try {
        auto stream = prf(master, TlsLabel("key expansion"), seed, info.HashAlgorithm);
        // GCM authenticates records itself, so no MAC keys are drawn and the client key starts at
        // byte 0. HashAlgorithm still selects the PRF hash in the line above.
        const int32_t macSize = info.CipherMode == cmGCM ? 0 : CipherFactory::GetHashSize(info.HashAlgorithm);
        DrawKeyMaterial(*stream, macSize, info.KeySize, info.IVSize, result);
    } catch (...) {
        SecureZero(seed);
        throw;
    }
    SecureZero(seed);
}

void Ssl3KeyMaterial(const TBytes& master, const TBytes& randoms, const TCipherSuiteInfo& info,
                     TTlsKeyMaterial& result) {
    int32_t ivSize = 0;
    if (info.CipherMode != cmECB) {
        int32_t scheduleSize = 0;
        TKeySizes keySizes;
        // Only ivSize is used; the other two arguments are just required by the call. In cmECB
        // mode the lookup is skipped and ivSize stays 0.
        info.CipherClass().GetAlgorithmParams(ivSize, scheduleSize, keySizes);
    }
    // The randoms go in unswapped because keepOrder = false makes the constructor swap them.
    // Passing them through SwappedRandoms as well would undo the swap.
    TSsl3DeriveBytes stream(master, randoms, false);
    DrawKeyMaterial(stream, CipherFactory::GetHashSize(info.HashAlgorithm), info.KeySize, ivSize, result);
}

namespace {

std::shared_ptr<TSymmetricAlgorithm> MakeCipher(const TCipherSuiteInfo& info, const TBytes& key,
                                                const TBytes& iv) {
    std::shared_ptr<TSymmetricAlgorithm> cipher = info.CipherClass().Create();
    cipher->SetMode(info.CipherMode);
    cipher->SetKey(key);
    // For GCM the derived bytes are only the fixed part of a nonce that changes with each record,
    // so PlaceKeys stores them in the suite instead.
    if (info.CipherMode != cmGCM)
        cipher->SetIV(iv);
    return cipher;
}

// makeMac is the one step in which the protocols differ: TLS passes an HMAC factory, SSL 3.0 its
// record MAC. It is not called for GCM.
template <class TMakeMac>
std::unique_ptr<TCipherSuite> PlaceKeys(const TCipherSuiteInfo& info, const TTlsKeyMaterial& m,
                                        THxSSLConnectionEnd end, TMakeMac makeMac) {
    auto suite = std::make_unique<TCipherSuite>();
    const bool client = end == ceClient;
    // Each direction gets its own cipher object. Both ends derive the same material and place it
    // mirrored, so what the client encrypts with ClientKey the server decrypts with its
    // RemoteCipher. Any end other than ceClient is treated as the server.
    std::shared_ptr<TSymmetricAlgorithm> clientCipher = MakeCipher(info, m.ClientKey, m.ClientIV);
    std::shared_ptr<TSymmetricAlgorithm> serverCipher = MakeCipher(info, m.ServerKey, m.ServerIV);
    suite->LocalCipher = client ? clientCipher : serverCipher;
    suite->RemoteCipher = client ? serverCipher : clientCipher;
    if (info.CipherMode == cmGCM) {
        suite->LocalIV = client ? m.ClientIV : m.ServerIV;
        suite->RemoteIV = client ? m.ServerIV : m.ClientIV;
    } else {
        suite->LocalMAC = makeMac(client ? m.ClientMAC : m.ServerMAC);
        suite->RemoteMAC = makeMac(client ? m.ServerMAC : m.ClientMAC);
    }
    return suite;
}

} // namespace

std::unique_ptr<TCipherSuite> CreateTlsCipherSuite(TPseudoRandomDeriveBytesClass prf, const TBytes& master,
                                                   const TBytes& randoms, const TCipherSuiteInfo& info,
                                                   THxSSLConnectionEnd end) {
    TTlsKeyMaterial m;
    TlsKeyMaterial(prf, master, randoms, info, m);
    return PlaceKeys(info, m, end, [&](const TBytes& key) -> std::unique_ptr<TKeyedHashAlgorithm> {
        return THMAC::Create(CipherFactory::GetHashClass(info.HashAlgorithm), key);
    });
}

std::unique_ptr<TCipherSuite> CreateSsl3CipherSuite(const TBytes& master, const TBytes& randoms,
                                                    const TCipherSuiteInfo& info, THxSSLConnectionEnd end) {
    TTlsKeyMaterial m;
    Ssl3KeyMaterial(master, randoms, info, m);
    return PlaceKeys(info, m, end, [&](const TBytes& key) -> std::unique_ptr<TKeyedHashAlgorithm> {
        return TSsl3RecordMAC::Create(info.HashAlgorithm, key);
    });
}

// The transcript hash takes the place of the seed, and the label keeps the client's value apart
// from the server's.
TBytes TlsFinishedVerifyData(TPseudoRandomDeriveBytesClass prf, const TBytes& master, const TBytes& label,
                             const TBytes& transcriptHash, THxHashAlgorithm suiteHash) {
    return prf(master, label, transcriptHash, suiteHash)->GetBytes(12);
}

TBytes Ssl3FinishedVerifyData(const TBytes& master, const TBytes& transcript, int32_t transcriptLength,
                              const char* sender) {
    // transcript may be longer than the part to be hashed; only its first transcriptLength bytes
    // count. The sender must have four characters because exactly four are hashed below.
    if (transcriptLength < 0 || static_cast<size_t>(transcriptLength) > transcript.size() ||
        std::strlen(sender) != 4)
        throw EHxError(seInvalidInputArgs);
    std::unique_ptr<TMD5SHA1CryptoServiceProvider> hash = TMD5SHA1CryptoServiceProvider::Create();
    hash->SetProtocol(spSsl3);
    hash->SetMasterSecret(master);
    hash->Update(transcript.data(), transcriptLength);
    // The sender tag is hashed straight after the transcript, so the two ends get different values
    // over the same messages.
    hash->TransformFinalBlock(sender, 4);
    return hash->HashValue();
}

TFinishedCheck CheckFinished(const uint8_t* body, int32_t length, const TBytes& expected) {
    // The length has to be settled first, because the comparison reads length bytes from both
    // buffers. With 12 expected bytes, a 36-byte body returns BadLength without being read.
    if (length != static_cast<int32_t>(expected.size()))
        return TFinishedCheck::BadLength;
    return ConstantTimeCompare(body, expected.data(), length) == 0 ? TFinishedCheck::Match
                                                                   : TFinishedCheck::Mismatch;
}

} // namespace tessaly
