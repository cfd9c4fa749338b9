// The SSH2 encrypted private key blob.

#include "pki/HxKeyFileSSH2.h"

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

// Reads and writes the SSH2 private key blob: magic number, total length, key type, cipher name
// and a string with the key numbers. DecodeSSH2PrivateKeyBlob takes the envelope apart, has
// Transform decipher the inner string when needed and hands it to DecodeSSH2Fields, which checks
// the numbers and sets the key. EncodeSSH2PrivateKeyBlob builds the same layout from the inside
// out and fills in the two lengths once the sizes are known. Both directions must keep the same
// order of numbers, because the blob does not name them.
constexpr uint32_t kMagic = 0x3F6FF9EB;
constexpr const char* kRSAType = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr const char* kDSAType = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
// The block size of DES in bytes; it also sets the length of the IV and the padding.
constexpr int32_t kBlock = 8;

class TWipeGuard {
public:
    // Keeps a reference, not a copy: the array has to outlive the guard and is wiped with the
    // contents it has when the scope ends.
    explicit TWipeGuard(TBytes& bytes) : FBytes(bytes) {}
    ~TWipeGuard() { SecureZero(FBytes); }
    TWipeGuard(const TWipeGuard&) = delete;
    TWipeGuard& operator=(const TWipeGuard&) = delete;

private:
    TBytes& FBytes;
};

std::string AsText(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// 3DES-CBC under MD5(P) || MD5(P || MD5(P))[0..8] and a zero IV, over whole blocks.
void Transform(TBytes& data, const std::string& passphrase, bool encrypt) {
    TBytes key;
    TWipeGuard wipeKey(key);
    // The 24 key bytes are more than one MD5 digest gives, so they are made of 16 bytes from the
    // first and 8 from the second.
    THxKeyDerivationProcessor::PBKDF1(key, haMD5, passphrase, TBytes(), 24, 1, true);
    const auto cipher = CipherFactory::CreateCipher(saTripleDES_cbc, key, TBytes(kBlock, 0));
    const auto transform = encrypt ? cipher->CreateEncryptor() : cipher->CreateDecryptor();
    // Bytes behind the last whole block are left as they are: of 45 bytes, 40 are transformed. The
    // encoder pads beforehand, so nothing is left over when writing.
    const size_t whole = data.size() - data.size() % kBlock;
    if (whole > 0)
        transform->TransformBlock(data, 0, int32_t(whole));
}

void AppendUInt32(TBytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(value >> shift));
}

void AppendString(TBytes& out, const TBytes& bytes) {
    AppendUInt32(out, uint32_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The length in front of the number counts bits, not bytes: 65537 is written as 17, followed by
// the three bytes 1, 0, 1.
void AppendBitCount(TBytes& out, const TBigInteger& value) {
    AppendUInt32(out, uint32_t(value.BitCount()));
    TBytes magnitude = value.GetBytes();
    // The magnitude without a sign byte: (bits + 7) div 8 bytes.
    const size_t size = (size_t(value.BitCount()) + 7) / 8;
    // Counting from the end drops a leading sign byte: for a 1024-bit number held in 129 bytes,
    // the last 128 are written.
    out.insert(out.end(), magnitude.end() - std::ptrdiff_t(size), magnitude.end());
    SecureZero(magnitude);
}

void DecodeSSH2Fields(THxKey& key, const TBytes& data, bool rsa) {
    TSSHDataReader fields(data);
    // Steps over the length the encoder puts in front of the numbers. Padding needs no removal,
    // since reading stops after the last number.
    fields.ReadUInt32();
    if (rsa) {
        THxRSAData values;
        values.E = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
        values.D = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
        values.N = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
        values.InverseQ = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
        values.Q = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
        values.P = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
        // The key's setter completes the numbers and requires N = P * Q.
        key.SetRSAKey(std::move(values));
        return;
    }
    // DSA blobs carry one more integer before the numbers, which the encoder writes as 0; without
    // this read, P would start four bytes too early.
    fields.ReadUInt32();
    THxDSAData values;
    values.P = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
    values.G = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
    values.Q = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
    values.Y = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
    // The check below wants 0 < X < Q and Y = G^X mod P. With P = 23, Q = 11, G = 4 and X = 3, Y
    // must be 64 mod 23 = 18. The signs are tested first, so ModPow does not run with a zero
    // modulus.
    values.X = std::make_unique<TBigInteger>(fields.ReadCheckedBigInteger());
    // Nothing else in the blob tells a wrong passphrase: numbers that do not belong
    // together would make a key that signs what nobody can verify.
    if (values.P->IsZeroOrNegative() || values.Q->IsZeroOrNegative() || values.X->IsZeroOrNegative() ||
        values.X->GreaterOrEqual(*values.Q) || !values.G->ModPow(*values.X, *values.P).IsEqual(*values.Y))
        THxKey::RaiseBrokenKey();
    key.SetDSAKey(std::move(values));
}

} // namespace

bool DecodeSSH2PrivateKeyBlob(THxKey& key, const TBytes& blob, const std::string& passphrase) {
    TSSHDataReader in(blob);
    if (in.ReadUInt32() != kMagic)
        return false;
    // The total length is read only to move on to the key type.
    in.ReadUInt32();
    const std::string type = AsText(in.ReadString());
    const bool rsa = type == kRSAType;
    if (!rsa && type != kDSAType)
        return false;
    const std::string cipher = AsText(in.ReadString());
    if (cipher != "3des-cbc" && cipher != "none")
        return false;
    TBytes data = in.ReadString();
    TWipeGuard wipeData(data);
    if (cipher == "3des-cbc")
        Transform(data, passphrase, false);

    // Kept outside the try block: without a cipher, a failure has nothing to do with the
    // passphrase and its own error must reach the caller.
    if (cipher == "none") {
        DecodeSSH2Fields(key, data, rsa);
        return true;
    }
    // Fields deciphered under a wrong passphrase do not read or do not belong together.
    try {
        // Errors from the key's setter are caught here too, so an RSA mismatch found there also
        // becomes a passphrase error.
        DecodeSSH2Fields(key, data, rsa);
    } catch (const EHxError&) {
        THxKey::RaisePassphraseError(passphrase);
    }
    return true;
}

TBytes EncodeSSH2PrivateKeyBlob(const THxKey& key, const std::string& passphrase) {
    TBytes data;
    TWipeGuard wipeData(data);
    // Holds the place of the length, which is filled in once the numbers have been appended.
    AppendUInt32(data, 0);
    std::string type;
    if (key.GetAlgorithm() == aaRSA) {
        const THxRSAData& v = key.RSAData();
        if (!v.D)
            THxKey::RaiseBrokenKey();
        type = kRSAType;
        for (const TBigInteger* value :
             {v.E.get(), v.D.get(), v.N.get(), v.InverseQ.get(), v.Q.get(), v.P.get()})
            AppendBitCount(data, *value);
    } else if (key.GetAlgorithm() == aaDSA) {
        const THxDSAData& v = key.DSAData();
        if (!v.X)
            THxKey::RaiseBrokenKey();
        type = kDSAType;
        AppendUInt32(data, 0);
        for (const TBigInteger* value : {v.P.get(), v.G.get(), v.Q.get(), v.Y.get(), v.X.get()})
            AppendBitCount(data, *value);
    } else {
        throw EHxError(seNotCompatibleFormatWithECKey);
    }
    // Taken before padding and without its own four bytes: 45 bytes of data give a length of 41.
    const uint32_t length = uint32_t(data.size() - 4);
    for (int shift = 24, i = 0; shift >= 0; shift -= 8, ++i)
        data[size_t(i)] = uint8_t(length >> shift);
    if (!passphrase.empty()) {
        // The outer % turns a full block of padding into none: 45 bytes get three bytes of value 3
        // and become 48, while 48 bytes get nothing.
        const size_t padding = (kBlock - data.size() % kBlock) % kBlock;
        data.insert(data.end(), padding, uint8_t(padding));
        Transform(data, passphrase, true);
    }
    TBytes blob;
    AppendUInt32(blob, kMagic);
    AppendUInt32(blob, 0);
    AppendString(blob, TBytes(type.begin(), type.end()));
    const std::string cipher = passphrase.empty() ? "none" : "3des-cbc";
    AppendString(blob, TBytes(cipher.begin(), cipher.end()));
    AppendString(blob, data);
    // Unlike the inner length, this one counts the whole blob, including the magic number and
    // itself; it goes to bytes 4 to 7.
    const uint32_t total = uint32_t(blob.size());
    for (int shift = 24, i = 4; shift >= 0; shift -= 8, ++i)
        blob[size_t(i)] = uint8_t(total >> shift);
    return blob;
}

} // namespace tessaly
