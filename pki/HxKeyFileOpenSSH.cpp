// The "openssh-key-v1" private key body.

#include "pki/HxKeyFileOpenSSH.h"

#include <cstring>
#include <string_view>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxECCryptography.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/HxNamedCurves.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// The 14 characters and their terminating zero byte.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// A full type name is this prefix plus the curve id, as in "ecdsa-sha2-nistp256" for "nistp256".
constexpr std::string_view kECDSAPrefix = "ecdsa-sha2-";
// Used for writing only. The reader takes the round count from the file, so a change here leaves
// existing files readable.
constexpr int32_t kWriteRounds = 16;
constexpr int32_t kSaltSize = 16;
// Written sections are padded to a multiple of 16, the AES block size, whether they are enciphered
// or not.
constexpr int32_t kSectionBlock = 16;

// Overwrites a buffer when the scope ends, however it ends.
class TWipeGuard {
public:
    // Only a reference is held, so the buffer must be declared before its guard: locals are
    // destroyed in reverse order, and the wipe then runs while the buffer still exists.
    explicit TWipeGuard(TBytes& bytes) : FBytes(bytes) {}
    ~TWipeGuard() { SecureZero(FBytes); }
    TWipeGuard(const TWipeGuard&) = delete;
    TWipeGuard& operator=(const TWipeGuard&) = delete;

private:
    TBytes& FBytes;
};

// Copies by length and does not stop at a zero byte, which matters for the magic, whose last
// character is one.
std::string AsText(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Both directions ask this before they call TransformSection, which has no handling for a tag.
bool IsTagged(THxSymmetricAlgorithm cipher) {
    return cipher == saAES256_gcm || cipher == saAES128_gcm || cipher == saChacha20Poly1305;
}

// Most significant byte first, as SSH data has it: 16 becomes 00 00 00 10.
void AppendUInt32(TBytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(value >> shift));
}

// Puts a four-byte length before the data: "none" becomes 00 00 00 04 and its four letters, and
// empty data becomes four zero bytes. The other overloads end up here.
void AppendString(TBytes& out, const uint8_t* data, size_t count) {
    AppendUInt32(out, uint32_t(count));
    out.insert(out.end(), data, data + count);
}

void AppendString(TBytes& out, const TBytes& bytes) {
    AppendString(out, bytes.data(), bytes.size());
}

void AppendString(TBytes& out, std::string_view text) {
    AppendString(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Enciphers or deciphers the private section in place with the key and IV that
// bcrypt_pbkdf derives for this cipher: exactly its key size plus its IV size,
// since bcrypt_pbkdf spreads its output by the requested length.
void TransformSection(TBytes& section, THxSymmetricAlgorithm algorithm, const std::string& passphrase,
                      const TBytes& salt, int32_t rounds, bool encrypt) {
    const int32_t keySize = CipherFactory::GetKeySize(algorithm);
    const int32_t ivSize = CipherFactory::GetIVSize(algorithm);
    TBytes derived;
    TWipeGuard wipeDerived(derived);
    THxKeyDerivationProcessor::BCryptPBKDF(derived, passphrase, salt, rounds, keySize + ivSize);
    // For aes256-ctr 48 bytes are derived: 0 to 31 are the key, 32 to 47 the IV. Each slice is a
    // copy of its own and needs its own guard.
    TBytes key(derived.begin(), derived.begin() + keySize);
    TWipeGuard wipeKey(key);
    TBytes iv(derived.begin() + keySize, derived.end());
    TWipeGuard wipeIV(iv);
    const std::shared_ptr<TSymmetricAlgorithm> cipher = CipherFactory::CreateCipher(algorithm, key, iv);
    const std::shared_ptr<ICryptoTransform> transform =
        encrypt ? cipher->CreateEncryptor() : cipher->CreateDecryptor();
    // A section that ends inside a block is refused: 40 bytes with a 16-byte block leave 8 over.
    const int32_t block = CipherFactory::GetBlockSize(algorithm);
    if (block > 0 && section.size() % size_t(block) != 0)
        throw EHxError(seWrongDataFormat);
    if (!section.empty())
        transform->TransformBlock(section, 0, int32_t(section.size()));
}

// The key fields of the private section, kept as read so that the key can be
// built twice: once to check it against the public string, once for the caller.
struct TOpenSSHFields {
    // Selects which of the fields below count. P and Q serve both RSA and DSA, and ECName matters
    // for aaEC only.
    THxAsymmetricAlgorithm Algorithm = aaRSA;
    TBigInteger N, E, D, InverseQ, P, Q;
    TBigInteger G, Y, X; // DSA, with P and Q
    THxECName ECName = x25519;
    TBytes Point; // the encoded public point of an ECDSA key
    TBytes Seed;  // the Ed25519 private seed
    TBigInteger PrivateValue;

    ~TOpenSSHFields() { SecureZero(Seed); }

    // Copies the numbers into new objects and moves those into the setter, so the fields survive
    // and a second call builds an equal key.
    void Fill(THxKey& key) const {
        if (Algorithm == aaRSA) {
            THxRSAData data;
            data.N = std::make_unique<TBigInteger>(N);
            data.E = std::make_unique<TBigInteger>(E);
            data.D = std::make_unique<TBigInteger>(D);
            data.InverseQ = std::make_unique<TBigInteger>(InverseQ);
            data.P = std::make_unique<TBigInteger>(P);
            data.Q = std::make_unique<TBigInteger>(Q);
            key.SetRSAKey(std::move(data));
            return;
        }
        if (Algorithm == aaDSA) {
            // Y is computed again from X: a stated Y that differs is refused below,
            // through the public string.
            if (P.IsZeroOrNegative() || Q.IsZeroOrNegative() || G.IsZeroOrNegative() ||
                X.IsZeroOrNegative() || !X.LessThan(Q))
                THxKey::RaiseBrokenKey();
            THxDSAData data;
            data.P = std::make_unique<TBigInteger>(P);
            data.Q = std::make_unique<TBigInteger>(Q);
            data.G = std::make_unique<TBigInteger>(G);
            data.X = std::make_unique<TBigInteger>(X);
            key.SetDSAKey(std::move(data));
            return;
        }
        THxECData data;
        data.ECName = ECName;
        if (ECName == x25519) {
            auto curve = THxECCryptographyX25519::Create();
            curve->PreHashType = phHash;
            data.Cryptography = std::move(curve);
            // No public point is set on this branch. ReadEd25519 has already compared the stored
            // public halves with the one computed from the seed.
            data.PrivateKey = T32BytesField::CreateFromBytes(Seed);
        } else {
            data.Cryptography = CreateNamedCurve(ECName);
            data.PublicPoint = data.Cryptography->DecodePoint(Point, 0, int32_t(Point.size()));
            data.PrivateKey = std::make_unique<TBigInteger>(PrivateValue);
        }
        key.SetECKey(std::move(data));
    }
};

// Expects a 32-byte public key, then a 64-byte string made of the seed and a second copy of the
// public key. Only the seed is kept; the public copies serve as checks.
void ReadEd25519(TSSHDataReader& in, TOpenSSHFields& fields) {
    const TBytes publicKey = in.ReadString();
    if (publicKey.size() != 32)
        throw EHxError(seWrongDataFormat);
    TBytes privateKey = in.ReadString();
    TWipeGuard wipePrivate(privateKey);
    if (privateKey.size() != 64)
        throw EHxError(seWrongDataFormat);
    fields.Algorithm = aaEC;
    fields.ECName = x25519;
    fields.Seed.assign(privateKey.begin(), privateKey.begin() + 32);
    // A public half that is not the seed's would let a signer sign under one key and
    // hash with another, which leaks the private scalar.
    auto curve = THxECCryptographyX25519::Create();
    curve->PreHashType = phHash;
    const auto seed = T32BytesField::CreateFromBytes(fields.Seed);
    const TBytes computed = curve->EncodePoint(curve->ComputePublicPoint(*seed).get());
    // Both copies must match, the separate string and bytes 32 to 63 of the private one. With one
    // test alone the other copy could differ unnoticed.
    if (computed != publicKey || !std::equal(publicKey.begin(), publicKey.end(), privateKey.begin() + 32))
        THxKey::RaiseBrokenKey();
}

// Reads curve id, public point and private value in this order, and accepts them only if the base
// point multiplied by the private value gives the stored point.
void ReadECDSA(TSSHDataReader& in, const std::string& type, TOpenSSHFields& fields) {
    const std::string id = AsText(in.ReadString());
    const THxECName name = SSHNameToECName(id);
    // The curve is named twice and both names must agree: "ecdsa-sha2-nistp256" followed by
    // "nistp384" is refused. The x25519 row is refused too, since Ed25519 keys have a type name
    // and a reader of their own.
    if (name == x25519 || !SameText(type, std::string(kECDSAPrefix) + id))
        THxKey::RaiseBrokenKey();
    fields.Algorithm = aaEC;
    fields.ECName = name;
    fields.Point = in.ReadString();
    fields.PrivateValue = in.ReadBigInteger();
    const std::unique_ptr<THxCustomECCryptography> curve = CreateNamedCurve(name);
    // N, G and MultiplyPoint are reached through this curve class, so a curve of another class
    // cannot be checked and is refused.
    auto* prime = dynamic_cast<THxECCryptographyBI*>(curve.get());
    if (prime == nullptr)
        THxKey::RaiseBrokenKey();
    const std::unique_ptr<THxCustomECPoint> point =
        prime->DecodePoint(fields.Point, 0, int32_t(fields.Point.size()));
    // The value must lie between 1 and N - 1. The point comparison below would not notice a value
    // that is too large, because adding N to a valid one gives the same point.
    if (fields.PrivateValue.IsZeroOrNegative() || fields.PrivateValue.GreaterOrEqual(*prime->N))
        THxKey::RaiseBrokenKey();
    const std::unique_ptr<THxCustomECPoint> computed =
        prime->MultiplyPoint(prime->G.get(), &fields.PrivateValue);
    if (!computed->IsEqual(point.get()))
        THxKey::RaiseBrokenKey();
}

} // namespace

// Reads the envelope in the order the encoder writes it: magic, cipher name, KDF name, KDF
// options, key count, public blob, private section. The section is then deciphered if need be,
// parsed into fields and checked, and the caller's key is filled last.
void DecodeOpenSSHPrivateKey(THxKey& key, const TBytes& body, const std::string& passphrase,
                             std::string* comment) {
    TSSHDataReader in(body);
    if (!SameText(AsText(in.ReadBytes(int32_t(kMagic.size()))), kMagic))
        throw EHxError(seWrongDataFormat);
    const std::string cipherName = AsText(in.ReadString());
    const std::string kdfName = AsText(in.ReadString());
    const TBytes kdfOptions = in.ReadString();
    // The format has room for several keys, but the reads below take one public blob and one
    // section, so the count must be exactly 1.
    if (in.ReadUInt32() != 1)
        throw EHxError(seWrongDataFormat);
    const TBytes publicBlob = in.ReadString();
    TBytes section = in.ReadString();
    TWipeGuard wipeSection(section);

    // The KDF name decides whether the section is enciphered; the cipher name is looked up on the
    // bcrypt path only.
    const bool encrypted = SameText(kdfName, "bcrypt");
    if (encrypted) {
        if (passphrase.empty())
            THxKey::RaisePassphraseError(passphrase);
        const THxSymmetricAlgorithm algorithm = CipherFactory::SSHNameToCipher(cipherName);
        // The tag sits behind the section and is not covered here: deciphering
        // without it would accept any altered section.
        if (IsTagged(algorithm))
            throw EHxError(seUnsupportedKeyEncryption);
        // The options are a nested salt string and round count. As the encoder writes them they
        // take 4 + 16 + 4 = 24 bytes.
        TSSHDataReader options(kdfOptions);
        const TBytes salt = options.ReadString();
        const int32_t rounds = options.ReadInt32();
        TransformSection(section, algorithm, passphrase, salt, rounds, false);
    } else if (!SameText(kdfName, "none")) {
        throw EHxError(seUnsupportedKeyEncryption);
    }

    TSSHDataReader sec(section);
    // The two check values are equal in any section deciphered with its passphrase.
    if (sec.ReadUInt32() != sec.ReadUInt32()) {
        // In an enciphered section differing values point to a wrong passphrase, in a plain one to
        // malformed data. C++ does not fix which of the two reads runs first, but a test for
        // equality does not depend on it.
        if (encrypted)
            THxKey::RaisePassphraseError(passphrase);
        throw EHxError(seWrongDataFormat);
    }
    const std::string type = AsText(sec.ReadString());
    TOpenSSHFields fields;
    if (SameText(type, "ssh-rsa")) {
        fields.Algorithm = aaRSA;
        fields.N = sec.ReadBigInteger();
        fields.E = sec.ReadBigInteger();
        fields.D = sec.ReadBigInteger();
        // The inverse of Q stands before P and Q here, unlike in PKCS#1, so the order of these
        // reads must be kept.
        fields.InverseQ = sec.ReadBigInteger();
        fields.P = sec.ReadBigInteger();
        fields.Q = sec.ReadBigInteger();
    } else if (SameText(type, "ssh-dss")) {
        fields.Algorithm = aaDSA;
        fields.P = sec.ReadBigInteger();
        fields.Q = sec.ReadBigInteger();
        fields.G = sec.ReadBigInteger();
        // Fill does not use Y, but it has to be read because X lies behind it.
        fields.Y = sec.ReadBigInteger();
        fields.X = sec.ReadBigInteger();
    } else if (SameText(type, "ssh-ed25519")) {
        ReadEd25519(sec, fields);
    } else if (type.size() >= kECDSAPrefix.size() &&
               SameText(type.substr(0, kECDSAPrefix.size()), kECDSAPrefix)) {
        // Only the prefix has been tested so far; ReadECDSA compares the rest of the name with the
        // curve id.
        ReadECDSA(sec, type, fields);
    } else {
        throw EHxError(seWrongDataFormat);
    }
    const std::string keyComment = AsText(sec.ReadString());

    // The public string must describe the private section's key; the key is built on
    // a scratch object first so that a mismatch leaves the caller's key as it was.
    const std::shared_ptr<THxKey> check = THxKey::Create(key.Instance());
    // One key is built from the private fields, the other from the public blob. The blob lies
    // outside the enciphered section, so a successful deciphering says nothing about it.
    fields.Fill(*check);
    const std::shared_ptr<THxKey> stated = THxKey::Create(key.Instance());
    stated->DecodeSSHPublicKeyBlob(publicBlob);
    if (!stated->IsEqual(check.get()))
        THxKey::RaiseBrokenKey();
    // Reached only after the checks have passed. The comment is handed over after the key, so a
    // refused body leaves that string untouched as well.
    fields.Fill(key);
    if (comment != nullptr)
        *comment = keyComment;
}

// Builds the section, enciphers it under a non-empty passphrase and wraps it in the clear
// envelope. The key must have the X25519 curve class, a 32-byte private field and a public point,
// which is tested before anything is encoded.
TBytes EncodeOpenSSHPrivateKey(const THxKey& key, const std::string& passphrase, THxSymmetricAlgorithm cipher,
                               const std::string& comment, const std::shared_ptr<IHxRandom>& random) {
    const THxECData& ec = key.ECData();
    const auto* curve = dynamic_cast<const THxECCryptographyX25519*>(ec.Cryptography.get());
    const auto* seed = dynamic_cast<const T32BytesField*>(ec.PrivateKey.get());
    if (key.GetAlgorithm() != aaEC || curve == nullptr || seed == nullptr || !ec.PublicPoint)
        throw Exception(HxKeyConsts::SNoRandom);
    const std::shared_ptr<IHxRandom> source = random ? random : key.Instance().Random();
    if (!source)
        throw Exception(HxKeyConsts::SNoRandom);
    // The body is written without a tag, so a tagged cipher is refused. With an empty passphrase
    // the cipher argument has no effect.
    if (!passphrase.empty() && IsTagged(cipher))
        throw EHxError(seUnsupportedKeyEncryption);

    const TBytes publicKey = curve->EncodePoint(ec.PublicPoint.get());
    TBytes section;
    TWipeGuard wipeSection(section);
    uint8_t check[4];
    // The same four random bytes go in twice. Under a wrong passphrase the two copies almost
    // certainly come out different, which is how the decoder notices it.
    source->Random(check, 4);
    section.insert(section.end(), check, check + 4);
    section.insert(section.end(), check, check + 4);
    AppendString(section, "ssh-ed25519");
    AppendString(section, publicKey);
    // Seed and public key are joined to 32 + 32 = 64 bytes, the length ReadEd25519 insists on.
    TBytes privateKey = seed->GetBytes();
    TWipeGuard wipePrivate(privateKey);
    privateKey.insert(privateKey.end(), publicKey.begin(), publicKey.end());
    AppendString(section, privateKey);
    AppendString(section, comment);
    // With the comment "eddsa-key" the section has 8 + 15 + 36 + 68 + 13 = 140 bytes; 140 % 16 is
    // 12, so the bytes 1 2 3 4 follow and make 144. A section that already fits gets a full 16
    // bytes.
    const size_t padding = kSectionBlock - section.size() % kSectionBlock;
    for (size_t i = 1; i <= padding; ++i)
        section.push_back(uint8_t(i));

    std::string cipherName = "none";
    std::string kdfName = "none";
    // Stays empty without a passphrase and is then still written, as a string of length zero,
    // because the reader expects the field.
    TBytes kdfOptions;
    if (!passphrase.empty()) {
        cipherName = CipherFactory::CipherToSSHName(cipher);
        kdfName = "bcrypt";
        TBytes salt(kSaltSize);
        source->Random(salt.data(), kSaltSize);
        AppendString(kdfOptions, salt);
        AppendUInt32(kdfOptions, kWriteRounds);
        // Has to come after the padding, as partial blocks are refused, and has to use the salt
        // and rounds just stored in the options, or the section could not be deciphered again.
        TransformSection(section, cipher, passphrase, salt, kWriteRounds, true);
    }

    TBytes body(kMagic.begin(), kMagic.end());
    AppendString(body, cipherName);
    AppendString(body, kdfName);
    AppendString(body, kdfOptions);
    AppendUInt32(body, 1);
    AppendString(body, key.EncodeSSHPublicKeyBlob());
    AppendString(body, section);
    return body;
}

} // namespace tessaly
