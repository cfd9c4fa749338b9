#pragma once
// The key derivations of the handshakes below TLS 1.3: the P_hash stream, the TLS 1.0/1.1
// PRF (MD5 and SHA-1 streams over the two halves of the secret, xored), the TLS 1.2 PRF
// (one SHA-256 or SHA-384 stream), the SSL 3.0 derivation ("A", "BB", "CCC" ... blocks),
// and what the handshakes compute with them: master secret, key block and Finished.
//
// Every stream is computed block by block on demand; successive GetBytes calls cut
// consecutive pieces of one output. Secrets, chaining values and output blocks are
// overwritten when an object is freed.

#include <cstdint>
#include <memory>

#include "crypto/HxHMAC.h"
#include "crypto/QvHash.h"
#include "runtime/HxAlgorithms.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

// P_hash(secret, seed) over one hash class.
class TExpansionDeriveBytes {
public:
    // An unassigned hash class or an empty seed raises EHxError seInvalidInputArgs; the
    // secret may be empty (an HMAC with an empty key).
    TExpansionDeriveBytes(const THashAlgorithmClass& hashClass, const TBytes& secret, const TBytes& seed);
    ~TExpansionDeriveBytes();
    TExpansionDeriveBytes(const TExpansionDeriveBytes&) = delete;
    TExpansionDeriveBytes& operator=(const TExpansionDeriveBytes&) = delete;

    // The next count bytes of the stream; a negative count raises seInvalidInputArgs.
    void GetBytes(TBytes& result, int32_t count);
    TBytes GetBytes(int32_t count) {
        TBytes r;
        GetBytes(r, count);
        return r;
    }

private:
    void Reset();
    void NextBlock();

    std::unique_ptr<THMAC> FHMAC;
    int32_t FHashSize = 0;
    TBytes FSeed;
    TBytes FCurrentBlock;
    int32_t FBlockPosition = 0;
    TBytes FChainingValue;
};

class TPseudoRandomDeriveBytes;
// The PRF of one protocol version: makes a ready PRF(secret, label, seed) stream.
using TPseudoRandomDeriveBytesClass = std::unique_ptr<TPseudoRandomDeriveBytes> (*)(const TBytes& secret,
                                                                                    const TBytes& label,
                                                                                    const TBytes& seed,
                                                                                    THxHashAlgorithm hash);

// One PRF computation. An empty label raises EHxError seInvalidInputArgs.
class TPseudoRandomDeriveBytes {
public:
    virtual ~TPseudoRandomDeriveBytes() = default;
    TPseudoRandomDeriveBytes(const TPseudoRandomDeriveBytes&) = delete;
    TPseudoRandomDeriveBytes& operator=(const TPseudoRandomDeriveBytes&) = delete;

    virtual void GetBytes(TBytes& result, int32_t count) = 0;
    TBytes GetBytes(int32_t count) {
        TBytes r;
        GetBytes(r, count);
        return r;
    }
    THxHashAlgorithm Hash() const { return FHash; }

protected:
    explicit TPseudoRandomDeriveBytes(THxHashAlgorithm hash) : FHash(hash) {}
    virtual void Initialize(const TBytes& secret, const TBytes& label, const TBytes& seed) = 0;
    static TBytes LabelAndSeed(const TBytes& label, const TBytes& seed);

private:
    THxHashAlgorithm FHash;
};

// TLS 1.0 and 1.1: P_MD5 over the first half of the secret xor P_SHA-1 over the last
// half (an odd length puts the middle byte in both). The hash argument plays no part.
class TPseudoRandomDeriveBytes1 : public TPseudoRandomDeriveBytes {
public:
    static std::unique_ptr<TPseudoRandomDeriveBytes> Create(const TBytes& secret, const TBytes& label,
                                                            const TBytes& seed, THxHashAlgorithm hash);
    void GetBytes(TBytes& result, int32_t count) override;
    using TPseudoRandomDeriveBytes::GetBytes;

protected:
    explicit TPseudoRandomDeriveBytes1(THxHashAlgorithm hash) : TPseudoRandomDeriveBytes(hash) {}
    void Initialize(const TBytes& secret, const TBytes& label, const TBytes& seed) override;

private:
    std::unique_ptr<TExpansionDeriveBytes> FMD5;
    std::unique_ptr<TExpansionDeriveBytes> FSHA1;
};

// TLS 1.2: P_SHA-384 for haSHA2_384, P_SHA-256 for every other hash (SHA-1 and MD5
// suites included).
class TPseudoRandomDeriveBytes12 : public TPseudoRandomDeriveBytes {
public:
    static std::unique_ptr<TPseudoRandomDeriveBytes> Create(const TBytes& secret, const TBytes& label,
                                                            const TBytes& seed, THxHashAlgorithm hash);
    void GetBytes(TBytes& result, int32_t count) override;
    using TPseudoRandomDeriveBytes::GetBytes;

protected:
    explicit TPseudoRandomDeriveBytes12(THxHashAlgorithm hash) : TPseudoRandomDeriveBytes(hash) {}
    void Initialize(const TBytes& secret, const TBytes& label, const TBytes& seed) override;

private:
    std::unique_ptr<TExpansionDeriveBytes> FExpander;
};

// The SSL 3.0 derivation: block n is MD5(secret || SHA-1(salt || secret || randoms)),
// salt n bytes of 0x40 + n, for n = 1 ... 26; a 27th block raises EHxError
// seSsl3PseudoRandomError, so one object yields at most 416 bytes.
class TSsl3DeriveBytes {
public:
    // randoms must hold 64 bytes (else seInvalidInputArgs): with keepOrder they enter
    // as given, without it their two halves swapped.
    TSsl3DeriveBytes(const TBytes& secret, const TBytes& randoms, bool keepOrder);
    ~TSsl3DeriveBytes();
    TSsl3DeriveBytes(const TSsl3DeriveBytes&) = delete;
    TSsl3DeriveBytes& operator=(const TSsl3DeriveBytes&) = delete;

    void GetBytes(TBytes& result, int32_t count);
    TBytes GetBytes(int32_t count) {
        TBytes r;
        GetBytes(r, count);
        return r;
    }

private:
    void Reset();
    void NextBlock();

    TBytes FSecret;
    TBytes FCurrentBlock;
    int32_t FBlockPosition = 0;
    TBytes FRandoms;
    std::unique_ptr<THash_MD5> FMD5;
    std::unique_ptr<THash_SHA1> FSHA1;
    int32_t FBlockCounter = 1;
};

// The ASCII labels of the derivations, without a terminator.
TBytes TlsLabel(const char* label);

// The 48-byte master secret: PRF(preMaster, label, seed) with "master secret" and
// client_random || server_random, or "extended master secret" and the session hash.
TBytes TlsMasterSecret(TPseudoRandomDeriveBytesClass prf, const TBytes& preMaster, const TBytes& seed,
                       const TBytes& label, THxHashAlgorithm suiteHash);
// SSL 3.0: the first 48 bytes of the derivation over client_random || server_random
// (randoms, 64 bytes).
TBytes Ssl3MasterSecret(const TBytes& preMaster, const TBytes& randoms);

// The pieces of a key block, in the order they are drawn; overwritten when freed.
struct TTlsKeyMaterial {
    TBytes ClientMAC, ServerMAC, ClientKey, ServerKey, ClientIV, ServerIV;
    TTlsKeyMaterial() = default;
    ~TTlsKeyMaterial();
    TTlsKeyMaterial(const TTlsKeyMaterial&) = delete;
    TTlsKeyMaterial& operator=(const TTlsKeyMaterial&) = delete;
    // The bytes drawn from the stream.
    int32_t Length() const;
};

// The TLS key block of a suite from the master secret and randoms (client_random ||
// server_random, 64 bytes; the derivation takes them swapped): MAC keys of the MAC
// hash's length (none for AEAD suites), keys of KeySize bytes, IVs of IVSize bytes.
void TlsKeyMaterial(TPseudoRandomDeriveBytesClass prf, const TBytes& master, const TBytes& randoms,
                    const TCipherSuiteInfo& info, TTlsKeyMaterial& result);
// The SSL 3.0 key block: MAC secrets of 16 (MD5) or 20 (SHA-1) bytes, keys of KeySize
// bytes, IVs of the cipher's block size (none for RC4, cmECB), whatever IVSize holds.
void Ssl3KeyMaterial(const TBytes& master, const TBytes& randoms, const TCipherSuiteInfo& info,
                     TTlsKeyMaterial& result);

// The cipher objects of both directions from a key block, placed for one end: the
// client's pieces are local on the client and remote on the server. Stream and CBC
// suites get HMACs (SSL 3.0: its record MAC) and empty fixed IVs, their CBC IV set in
// the cipher; AEAD suites get no MACs and the fixed IVs. A failure frees what was built.
std::unique_ptr<TCipherSuite> CreateTlsCipherSuite(TPseudoRandomDeriveBytesClass prf, const TBytes& master,
                                                   const TBytes& randoms, const TCipherSuiteInfo& info,
                                                   THxSSLConnectionEnd end);
std::unique_ptr<TCipherSuite> CreateSsl3CipherSuite(const TBytes& master, const TBytes& randoms,
                                                    const TCipherSuiteInfo& info, THxSSLConnectionEnd end);

// The 12 bytes of TLS Finished verify data for label ("client finished" or "server
// finished") over the transcript hash.
TBytes TlsFinishedVerifyData(TPseudoRandomDeriveBytesClass prf, const TBytes& master, const TBytes& label,
                             const TBytes& transcriptHash, THxHashAlgorithm suiteHash);
// The 36-byte SSL 3.0 Finished over the transcript for the sender ("CLNT" or "SRVR").
TBytes Ssl3FinishedVerifyData(const TBytes& master, const TBytes& transcript, int32_t transcriptLength,
                              const char* sender);

// How a received Finished body compares with the expected verify data: a body of
// another length is a decode error, one that differs anywhere a verification failure.
// The comparison takes the same time wherever the bodies differ.
enum class TFinishedCheck { Match, BadLength, Mismatch };
TFinishedCheck CheckFinished(const uint8_t* body, int32_t length, const TBytes& expected);

} // namespace tessaly
