// PuTTY key files, versions 2 and 3.

#include "pki/HxKeyFilePuTTY.h"

#include <charconv>
#include <memory>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxArgon2.h"
#include "crypto/HxECCryptography.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/HxNamedCurves.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/QvBitUtils.h"
#include "pki/HxKey.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Turns the lines of a PuTTY private key file into a key. ParseLines collects headers and blobs
// into a TPuTTYFile, and ReadPuTTYKeyFile works on that record: it decodes the public blob on a
// scratch key, deciphers the private blob in place with what DeriveKeys returns, and checks the
// MAC. The order matters, since the MAC is taken over the deciphered bytes and no private number
// is parsed before it matches. The algorithm found in the public blob, not the type name in the
// header, then decides how the private fields are read.
constexpr const char* kMacKeyText = "putty-private-key-file-mac-key";
// DeriveKeys cuts this output into a 32-byte key, a 16-byte IV and a 32-byte MAC key: 32 + 16 + 32
// = 80. Argon2 hashes the requested length as well, so another value would change even the first
// bytes.
constexpr int32_t kArgon2Output = 80;
// The largest lane count Argon2 defines.
constexpr int64_t kMaxArgon2Lanes = 0xFFFFFF;

// Wipes an array when the scope ends, by return or by exception. It holds a reference, so it can
// be set up while the array is still empty and wipes what the array holds at the end. The array
// must be declared before its guard, so that it is destroyed after it.
class TWipeGuard {
public:
    explicit TWipeGuard(TBytes& bytes) : FBytes(bytes) {}
    ~TWipeGuard() { SecureZero(FBytes); }
    TWipeGuard(const TWipeGuard&) = delete;
    TWipeGuard& operator=(const TWipeGuard&) = delete;

private:
    TBytes& FBytes;
};

// Cuts bytes up to 32 (blanks, tabs, line ends) from both ends, so " ssh-rsa\r" gives "ssh-rsa".
// The cast to uint8_t keeps bytes above 127, as in a UTF-8 comment, from comparing as negative and
// being cut.
std::string Strip(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && uint8_t(text[first]) <= 32)
        ++first;
    while (last > first && uint8_t(text[last - 1]) <= 32)
        --last;
    return text.substr(first, last - first);
}

// The whole text must be a number that fits 64 bits: "8192" gives 8192, while "12x", an empty text
// and an overflowing one give `otherwise`. A leading minus is accepted, so callers must still
// check the range.
int64_t Decimal(const std::string& text, int64_t otherwise) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && at == end && !text.empty() ? value : otherwise;
}

TBytes Bytes(const std::string& text) {
    return TBytes(text.begin(), text.end());
}

// Writes the length as four bytes, high byte first, and then the bytes; a 7-byte text starts with
// 0, 0, 0, 7. The MAC is computed over fields in this form, so the prefix is part of the format.
void AppendString(TBytes& out, const TBytes& bytes) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(bytes.size() >> shift));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

TBytes Digest(THxHashAlgorithm hash, const TBytes& data) {
    return CipherFactory::CreateHash(hash)->ComputeHash(data);
}

struct TPuTTYFile {
    int32_t Version = 0;
    std::string TypeName, Encryption, KeyDerivation, Comment;
    int64_t Memory = 0, Passes = 0, Parallelism = 0;
    // PrivateBlob holds the bytes as stored in the file until ReadPuTTYKeyFile deciphers them in
    // place; its wipe guard covers both states.
    TBytes Salt, MAC, PublicBlob, PrivateBlob;
    bool HasEncryption = false;
};

// Headers are taken in whatever order they come, unknown names are passed over, and a repeated
// header replaces the earlier value. Fields without a header keep their zero or empty defaults,
// which the caller has to judge.
TPuTTYFile ParseLines(const std::vector<std::string>& lines) {
    TPuTTYFile file;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = Strip(lines[i]);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = Strip(line.substr(0, colon));
        const std::string value = Strip(line.substr(colon + 1));
        if (SameText(name, "PuTTY-User-Key-File-3") || SameText(name, "PuTTY-User-Key-File-2")) {
            file.Version = SameText(name, "PuTTY-User-Key-File-3") ? 3 : 2;
            file.TypeName = value;
            // The ECDSA types are matched by prefix because the curve follows in the name, as in
            // "ecdsa-sha2-nistp256".
            if (!SameText(value, "ssh-dss") && !SameText(value, "ssh-rsa") &&
                !SameText(value, "ssh-ed25519") &&
                !(value.size() >= 5 && SameText(value.substr(0, 5), "ecdsa")))
                throw EHxError::CreateFmt(HxConsts::SUnknownAlgorithms, seUnknownAlgorithm, value);
        } else if (SameText(name, "Encryption")) {
            file.Encryption = value;
            file.HasEncryption = true;
        } else if (SameText(name, "Comment")) {
            file.Comment = value;
        } else if (SameText(name, "Key-Derivation")) {
            file.KeyDerivation = value;
        } else if (SameText(name, "Argon2-Memory")) {
            file.Memory = Decimal(value, 0);
        } else if (SameText(name, "Argon2-Passes")) {
            file.Passes = Decimal(value, 0);
        } else if (SameText(name, "Argon2-Parallelism")) {
            file.Parallelism = Decimal(value, 0);
        } else if (SameText(name, "Argon2-Salt")) {
            file.Salt = HexToBytesLenient(value);
        } else if (SameText(name, "Private-MAC")) {
            file.MAC = HexToBytesLenient(value);
        } else if (SameText(name, "Public-Lines") || SameText(name, "Private-Lines")) {
            const int64_t count = Decimal(value, -1);
            // A count that is not a number arrives as -1 and fails here. The right side is the
            // number of lines left after the header: with 10 lines and the header at index 7, two
            // are left and a count of 3 is refused. Since i is below lines.size(), the subtraction
            // cannot wrap, and the loop below stays inside the vector.
            if (count < 1 || uint64_t(count) > lines.size() - 1 - i)
                THxKey::RaiseBrokenKey();
            std::string base64;
            for (int64_t n = 0; n < count; ++n)
                base64 += lines[++i];
            TBytes& blob = SameText(name, "Public-Lines") ? file.PublicBlob : file.PrivateBlob;
            blob = TBase64::Decode(Bytes(base64));
            SecureZero(base64.data(), base64.size());
        }
    }
    return file;
}

// The AES key and IV (and, in version 3, the MAC key) for an enciphered file.
void DeriveKeys(const TPuTTYFile& file, const std::string& passphrase, TBytes& key, TBytes& iv,
                TBytes& macKey) {
    const TBytes password = Bytes(passphrase);
    if (file.Version == 3) {
        std::unique_ptr<TArgon2> argon2;
        if (SameText(file.KeyDerivation, "Argon2i"))
            argon2 = std::make_unique<TArgon2i>(kArgon2Output);
        else if (SameText(file.KeyDerivation, "Argon2d"))
            argon2 = std::make_unique<TArgon2d>(kArgon2Output);
        else if (SameText(file.KeyDerivation, "Argon2id"))
            argon2 = std::make_unique<TArgon2id>(kArgon2Output);
        else
            throw EHxError(seUnsupportedKeyEncryption);
        // Values past 32 bits would wrap into small ones; the memory and passes
        // ceilings are applied by the deriver itself.
        if (file.Memory > THxKdfCostLimits::MaxArgon2Memory.load())
            THxKdfCostLimits::Check("Argon2-Memory", file.Memory, THxKdfCostLimits::MaxArgon2Memory.load());
        if (file.Passes > THxKdfCostLimits::MaxArgon2Passes.load())
            THxKdfCostLimits::Check("Argon2-Passes", file.Passes, THxKdfCostLimits::MaxArgon2Passes.load());
        if (file.Parallelism > kMaxArgon2Lanes)
            THxKdfCostLimits::Check("Argon2-Parallelism", file.Parallelism, int32_t(kMaxArgon2Lanes));
        // The casts to int32_t rely on the ceilings having been applied above. A missing or
        // unreadable header arrives here as 0.
        argon2->DegreeOfParallelism = int32_t(file.Parallelism);
        argon2->Iterations = int32_t(file.Passes);
        argon2->MemorySize = int32_t(file.Memory);
        argon2->Salt = file.Salt;
        TBytes output;
        // Set up before Hash fills the array, so the derived bytes are wiped even if one of the
        // following calls throws.
        TWipeGuard wipeOutput(output);
        argon2->Hash(output, password);
        key.assign(output.begin(), output.begin() + 32);
        iv.assign(output.begin() + 32, output.begin() + 48);
        macKey.assign(output.begin() + 48, output.begin() + 80);
        return;
    }
    // Version 2 stretches the passphrase with two SHA-1 runs that differ in a four-byte counter in
    // front, 0 and then 1. macKey stays untouched in this branch; ReadPuTTYKeyFile computes it for
    // version 2.
    TBytes first{0, 0, 0, 0};
    first.insert(first.end(), password.begin(), password.end());
    TBytes second{0, 0, 0, 1};
    second.insert(second.end(), password.begin(), password.end());
    key = Digest(haSHA1, first);
    TBytes tail = Digest(haSHA1, second);
    // SHA-1 gives 20 bytes, so 12 bytes of the second digest fill the key up to 20 + 12 = 32.
    key.insert(key.end(), tail.begin(), tail.begin() + 12);
    iv.assign(16, 0);
    SecureZero(first);
    SecureZero(second);
    SecureZero(tail);
}

// Builds a new curve object of the same kind, so that the finished key owns its own and shares
// nothing with the scratch key. The x25519 case is separate because PreHashType has to be set on
// the concrete class before the object is returned by its base type.
std::unique_ptr<THxCustomECCryptography> SameCurve(const THxECData& ec) {
    if (ec.ECName == x25519) {
        auto curve = THxECCryptographyX25519::Create();
        curve->PreHashType = phHash;
        return curve;
    }
    return CreateNamedCurve(ec.ECName);
}

} // namespace

void ReadPuTTYKeyFile(THxKey& key, const std::vector<std::string>& lines, const std::string& passphrase,
                      std::string& comment) {
    TPuTTYFile file = ParseLines(lines);
    // Declared before anything below can throw, so that a failed MAC or a bad field also leaves
    // the blob wiped.
    TWipeGuard wipePrivate(file.PrivateBlob);
    if (file.PublicBlob.empty())
        THxKey::RaiseBrokenKey();
    // The public blob is read on a scratch key so that a failure below leaves the
    // caller's key untouched.
    const std::shared_ptr<THxKey> stated = THxKey::Create(key.Instance());
    stated->DecodeSSHPublicKeyBlob(file.PublicBlob);
    if (!stated->Ready())
        THxKey::RaiseBrokenKey();
    const THxAsymmetricAlgorithm algorithm = stated->GetAlgorithm();

    if (!file.PrivateBlob.empty()) {
        // A file counts as enciphered unless the header says "none" in any letter case. The flag
        // also decides whether the passphrase enters the version 2 MAC key and which error a
        // mismatch raises.
        const bool enciphered = !SameText(file.Encryption, "none");
        TBytes macKey;
        TWipeGuard wipeMacKey(macKey);
        if (enciphered) {
            // An empty passphrase is turned away here, before the costly derivation runs.
            if (passphrase.empty())
                THxKey::RaisePassphraseError(passphrase);
            TBytes cipherKey, iv;
            TWipeGuard wipeKey(cipherKey);
            TWipeGuard wipeIV(iv);
            DeriveKeys(file, passphrase, cipherKey, iv, macKey);
            const THxSymmetricAlgorithm cipherAlgorithm = CipherFactory::SSHNameToCipher(file.Encryption);
            const auto cipher = CipherFactory::CreateCipher(cipherAlgorithm, cipherKey, iv);
            const auto decryptor = cipher->CreateDecryptor();
            // The blob must be whole blocks before it is deciphered: with 16-byte blocks, 592
            // bytes pass (37 blocks) and 600 do not. The test for a positive size avoids a
            // division by zero.
            const int32_t block = CipherFactory::GetBlockSize(cipherAlgorithm);
            if (block > 0 && file.PrivateBlob.size() % size_t(block) != 0)
                THxKey::RaiseBrokenKey();
            // The padding stays at the end of the blob. It must not be cut off here, because the
            // MAC below covers it; the field readers simply stop before it.
            decryptor->TransformBlock(file.PrivateBlob, 0, int32_t(file.PrivateBlob.size()));
        }
        THxHMACAlgorithm mac = hmacSHA2_256;
        if (file.Version != 3) {
            // Version 2 takes its MAC key from SHA-1 over the fixed text, followed by the
            // passphrase when the file is enciphered. Version 3 uses what DeriveKeys left in
            // macKey.
            mac = hmacSHA1;
            TBytes text = Bytes(kMacKeyText);
            if (enciphered)
                text.insert(text.end(), passphrase.begin(), passphrase.end());
            macKey = Digest(haSHA1, text);
            SecureZero(text);
        }
        TBytes macInput;
        TWipeGuard wipeMacInput(macInput);
        // The order of the five fields is fixed by the format. The texts go in as spelled in the
        // file, although they are compared elsewhere without regard to letter case; a normalised
        // spelling would give another MAC.
        AppendString(macInput, Bytes(file.TypeName));
        AppendString(macInput, Bytes(file.Encryption));
        AppendString(macInput, Bytes(file.Comment));
        AppendString(macInput, file.PublicBlob);
        AppendString(macInput, file.PrivateBlob);
        // The sizes are compared first because ConstantTimeCompare gets one length for both
        // arrays; a missing or short Private-MAC line would otherwise be read past its end.
        const TBytes computed = CipherFactory::CreateHMAC(mac, macKey)->ComputeHash(macInput);
        // The MAC covers the deciphered blob and, in version 2, the passphrase: a
        // mismatch in an enciphered file is how a wrong passphrase shows.
        if (computed.size() != file.MAC.size() ||
            ConstantTimeCompare(computed.data(), file.MAC.data(), int32_t(computed.size())) != 0) {
            // Without encipherment there is no passphrase to blame, so the same mismatch is
            // reported as a broken key.
            if (enciphered)
                THxKey::RaisePassphraseError(passphrase);
            THxKey::RaiseBrokenKey();
        }
    }

    TSSHDataReader in(file.PrivateBlob);
    const bool isPrivate = !file.PrivateBlob.empty();
    switch (algorithm) {
    case aaDSA: {
        const THxDSAData& from = stated->DSAData();
        THxDSAData data;
        // The public numbers are copied, as the scratch key keeps ownership of its own.
        data.P = std::make_unique<TBigInteger>(*from.P);
        data.Q = std::make_unique<TBigInteger>(*from.Q);
        data.G = std::make_unique<TBigInteger>(*from.G);
        data.Y = std::make_unique<TBigInteger>(*from.Y);
        if (isPrivate)
            data.X = std::make_unique<TBigInteger>(in.ReadBigInteger());
        key.SetDSAKey(std::move(data));
        break;
    }
    case aaRSA: {
        const THxRSAData& from = stated->RSAData();
        THxRSAData data;
        data.E = std::make_unique<TBigInteger>(*from.E);
        data.N = std::make_unique<TBigInteger>(*from.N);
        if (isPrivate) {
            // The reads advance through the blob, so their order is that of the format: D, P, Q,
            // InverseQ. E and N come from the public blob.
            data.D = std::make_unique<TBigInteger>(in.ReadBigInteger());
            data.P = std::make_unique<TBigInteger>(in.ReadBigInteger());
            data.Q = std::make_unique<TBigInteger>(in.ReadBigInteger());
            data.InverseQ = std::make_unique<TBigInteger>(in.ReadBigInteger());
        }
        key.SetRSAKey(std::move(data));
        break;
    }
    case aaEC: {
        const THxECData& from = stated->ECData();
        THxECData data;
        data.ECName = from.ECName;
        data.Cryptography = SameCurve(from);
        // The point crosses over as bytes: the scratch key's curve encodes it and the new curve
        // decodes it. The bytes are used again below to check an Ed25519 seed.
        const TBytes point = from.Cryptography->EncodePoint(from.PublicPoint.get());
        data.PublicPoint = data.Cryptography->DecodePoint(point, 0, int32_t(point.size()));
        if (isPrivate) {
            if (auto* ed = dynamic_cast<THxECCryptographyX25519*>(data.Cryptography.get())) {
                TBytes privateKey = in.ReadString();
                TWipeGuard wipeKey(privateKey);
                // A short string would leave an all-zero seed, and a seed of another
                // key beside this public key would sign with a mismatched pair.
                if (privateKey.size() < 32)
                    THxKey::RaiseBrokenKey();
                // Bytes behind the 32-byte seed are dropped; the size test above makes sure that
                // this can only shorten the string.
                privateKey.resize(32);
                auto seed = T32BytesField::CreateFromBytes(privateKey);
                if (ed->EncodePoint(ed->ComputePublicPoint(*seed).get()) != point)
                    THxKey::RaiseBrokenKey();
                data.PrivateKey = std::move(seed);
            } else {
                data.PrivateKey = std::make_unique<TBigInteger>(in.ReadBigInteger());
            }
        }
        key.SetECKey(std::move(data));
        break;
    }
    default:
        THxKey::RaiseBrokenKey();
    }
    // Assigned last, so a file that fails leaves the caller's comment as it was.
    comment = file.Comment;
}

} // namespace tessaly
