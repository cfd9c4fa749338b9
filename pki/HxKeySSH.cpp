// The SSH public-key blob of a key and the one-line public key text.

#include <cassert>
#include <string>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxNamedCurves.h"
#include "crypto/HxReaderWriter.h"
#include "pki/HxKey.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {
// Followed by the curve's SSH name it makes the key type, and DecodeSSHPublicKeyBlob compares the
// two names through it.
constexpr const char* kBlobECDSAPrefix = "ecdsa-sha2-";

// Copies by length, so a zero byte inside the field stays in the text and makes the later name
// comparison fail instead of cutting the name short.
std::string BlobText(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
} // namespace

THxECName THxKey::SSHCurveName() const {
    // A curve read from explicit parameters keeps an ECName that need not describe it:
    // the blob names the table row with the same parameters, or nothing.
    if (FEC.Cryptography->IsNamedCurve || dynamic_cast<THxECCryptographyX25519*>(FEC.Cryptography.get()))
        return FEC.ECName;
    for (const THxECParameters& row : EllipticCurvesParameters) {
        if (row.Name == x25519)
            continue;
        // Compares the parameters themselves, building each table curve in turn; the first match
        // gives the name. x25519 was skipped because that curve has its own class and has already
        // returned above.
        if (CreateNamedCurve(row.Name)->IsSameCurve(FEC.Cryptography.get()))
            return row.Name;
    }
    throw EHxError(seUnknownEllipticCurveId);
}

// Writes the type name and then the public numbers in the order SSH fixes for that type, which is
// the order DecodeSSHPublicKeyBlob reads them in. No private part is written.
TBytes THxKey::EncodeSSHPublicKeyBlob() const {
    TSSHDataStream out;
    switch (FAlgorithm) {
    case aaDSA:
        out.WriteString(CipherFactory::GetSSHKeyAlgorithmName(aaDSA, FEC.ECName));
        out.WriteBigInteger(*FDSA.P);
        out.WriteBigInteger(*FDSA.Q);
        out.WriteBigInteger(*FDSA.G);
        out.WriteBigInteger(*FDSA.Y);
        break;
    case aaRSA:
        out.WriteString(CipherFactory::GetSSHKeyAlgorithmName(aaRSA, FEC.ECName));
        // SSH puts the exponent before the modulus; swapped, the blob would still parse but
        // describe another key.
        out.WriteBigInteger(*FRSA.E);
        out.WriteBigInteger(*FRSA.N);
        break;
    case aaEC: {
        assert(FEC.Cryptography);
        // The cast is the test for the curve class: a null result means a curve that goes under an
        // ecdsa-sha2 name.
        const auto* montgomery = dynamic_cast<const THxECCryptographyX25519*>(FEC.Cryptography.get());
        const bool ed25519 = montgomery != nullptr;
        // One curve object serves X25519 and Ed25519: an X25519 key (a Diffie-Hellman
        // key, its point a u-coordinate) has no SSH form, and written as ssh-ed25519
        // it would name a signing key that does not exist.
        if (montgomery != nullptr && montgomery->PreHashType != phHash)
            RaiseUnsupportedKeyAlgorithm("X25519 (SSH writes Ed25519 keys only)");
        const THxECName curve = ed25519 ? x25519 : SSHCurveName();
        out.WriteString(CipherFactory::GetSSHKeyAlgorithmName(aaEC, curve));
        // Ed25519 has its type name followed directly by the point. The ECDSA types repeat the
        // curve name in a field of its own, and a curve without an SSH name is refused.
        if (!ed25519) {
            const std::string id = ECNameToSSHName(curve);
            if (id.empty())
                throw EHxError(seUnknownEllipticCurveId);
            out.WriteString(id);
        }
        out.WriteAsString(FEC.Cryptography->EncodePoint(FEC.PublicPoint.get()));
        break;
    }
    default:
        assert(false && "a key of no algorithm has no blob");
        RaiseInvalidAlgorithm("THxKey.EncodeSSHPublicKeyBlob");
    }
    return out.ToBytes();
}

// Replaces the key's public part with the one in the blob. The type name read first decides which
// fields follow, and private values of the same algorithm are dropped so that they cannot stay
// beside a foreign public key.
void THxKey::DecodeSSHPublicKeyBlob(const TBytes& blob) {
    TSSHDataReader in(blob);
    const std::string type = BlobText(in.ReadString());
    FAlgorithm = CipherFactory::SSHNameToPublicKeyAlgorithm(type);
    switch (FAlgorithm) {
    case aaDSA:
        FDSA.X.reset();
        FDSA.P = std::make_unique<TBigInteger>(in.ReadBigInteger());
        FDSA.Q = std::make_unique<TBigInteger>(in.ReadBigInteger());
        FDSA.G = std::make_unique<TBigInteger>(in.ReadBigInteger());
        FDSA.Y = std::make_unique<TBigInteger>(in.ReadBigInteger());
        break;
    case aaRSA:
        // A fresh record clears the primes and private exponents along with the old E and N, which
        // are then filled from the blob.
        FRSA = THxRSAData();
        FRSA.E = std::make_unique<TBigInteger>(in.ReadBigInteger());
        FRSA.N = std::make_unique<TBigInteger>(in.ReadBigInteger());
        break;
    case aaEC: {
        FEC.PrivateKey.reset();
        FEC.PublicPoint.reset();
        if (SameText(type, "ssh-ed25519")) {
            auto curve = THxECCryptographyX25519::Create();
            // phHash is what marks this curve object as an Ed25519 key; without it
            // EncodeSSHPublicKeyBlob would take the key for X25519 and refuse to write it.
            curve->PreHashType = phHash;
            FEC.ECName = x25519;
            FEC.Cryptography = std::move(curve);
        } else {
            const std::string id = BlobText(in.ReadString());
            const THxECName name = SSHNameToECName(id);
            // The type names the curve too: a blob whose two names disagree (or an
            // ECDSA blob on the Ed25519 row) is no key.
            if (name == x25519 || !SameText(type, kBlobECDSAPrefix + id))
                RaiseBrokenKey();
            FEC.ECName = name;
            FEC.Cryptography = CreateNamedCurve(name);
        }
        const TBytes point = in.ReadString();
        FEC.PublicPoint = FEC.Cryptography->DecodePoint(point, 0, int32_t(point.size()));
        break;
    }
    default:
        RaiseBrokenKey();
    }
    // Bytes left after the last field mean the blob is not the key it claims to be. The ready flag
    // is set only once this test has passed.
    if (in.GetRest() != 0)
        RaiseBrokenKey();
    SetReadyFlag(true);
}

// Writes type, base64 and comment separated by single blanks and ended by a line feed. An empty
// comment still leaves the blank after the base64.
void THxKey::WriteOneLinePublicKey(TStream* stream, const TBytes& blob, const std::string& comment) {
    assert(!blob.empty());
    TSSHDataReader in(blob);
    // The type word is taken from the first field of the blob, so the text in front cannot
    // disagree with the encoded key.
    const TBytes type = in.ReadString();
    const TBytes base64 = TBase64::Encode(blob);
    const TBytes blank{' '};
    const TBytes lineFeed{'\n'};
    stream->Write(type.data(), int32_t(type.size()));
    stream->Write(blank.data(), 1);
    stream->Write(base64.data(), int32_t(base64.size()));
    stream->Write(blank.data(), 1);
    stream->Write(comment.data(), int32_t(comment.size()));
    stream->Write(lineFeed.data(), 1);
}

// Takes the first line apart at its first two blanks. From "ssh-rsa AAAA my key" the blob is
// decoded from AAAA and the comment is "my key", later blanks included. The type word is skipped,
// since the blob holds the type itself.
void THxKey::ParseOneLinePublicKey(const std::string& text, TBytes& blob, std::string& comment) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    comment.clear();
    const size_t first = line.find(' ');
    // A line without a blank has no base64 field: an empty text goes to the decoder and the
    // comment stays empty.
    const std::string field = first == std::string::npos ? std::string() : line.substr(first + 1);
    const size_t second = field.find(' ');
    const std::string base64 = field.substr(0, second);
    if (second != std::string::npos)
        comment = field.substr(second + 1);
    blob = TBase64::Decode(TBytes(base64.begin(), base64.end()));
}

} // namespace tessaly
