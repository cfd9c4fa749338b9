// Key files and PKCS #12 files as the peers write them, made by each test: an empty
// PKCS #12 password in both of its encodings (openssl, openssl -legacy,
// python3-cryptography), a wrong or missing passphrase told the same way in every
// format (PEM, PKCS #8, PuTTY, OpenSSH, SSH2, PKCS #12) and a broken file told apart,
// OpenSSH DSA keys, DER and scrypt EncryptedPrivateKeyInfo, keys of algorithms this
// system does not read named in the refusal, and no SSH form for an X25519 key.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "KeyFileTestUtil.h"
#include "TestUtil.h"
#include "crypto/HxKeyDerivation.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxPKCS12.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly::key_passphrase_test {
namespace {

using namespace testutil;
using namespace keyfiletest;

// One RSA key and certificate per program, the source of every file below.
struct TPeerFiles {
    // Holds all files the tests make. As a member it is built before the constructor body, which
    // needs its path, and it lives as long as the object.
    TScratchDir Dir;
    // The key is written without encryption (-nodes), since later commands and Reference read it
    // with no passphrase. The check is an EXPECT because an ASSERT returns from the function,
    // which a constructor does not allow.
    TPeerFiles() {
        const std::string out = Shell("cd " + Dir.Path.string() +
                                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.pem"
                                      " -out rsa.crt -subj /CN=peer -days 3");
        EXPECT_TRUE(std::filesystem::exists(Dir / "rsa.pem")) << out;
    }
    std::string operator/(const std::string& name) const { return Dir / name; }
};

// The static is built on the first call, so openssl makes the key once and the tests that follow
// share it. They also share the directory, so a test that reuses a file name overwrites the
// earlier file.
const TPeerFiles& Files() {
    static TPeerFiles files;
    return files;
}

// Commands run inside the scratch directory and can use bare file names. A non-zero status marks
// the test as failed but does not stop it, so a later step may fail too because its file was not
// written.
std::string RunPeer(const std::string& command) {
    int status = 0;
    const std::string out = Shell("cd " + Files().Dir.Path.string() + " && " + command, &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// Runs the import on a new key and hands back the code and message of its failure. The tests below
// read a code of seSuccess as an import that went through.
TFailure ImportFailure(const std::string& file, const std::string& password) {
    return FailureOf([&] {
        auto key = THxKey::Create(TunnelInstance());
        key->ImportFromFile(Files() / file, password);
    });
}

// Does not catch anything: an import that fails throws out of the test body. Where the message
// matters, the tests call ImportFailure first.
std::shared_ptr<THxKey> ImportKey(const std::string& file, const std::string& password) {
    auto key = THxKey::Create(TunnelInstance());
    key->ImportFromFile(Files() / file, password);
    return key;
}

// The RSA key of rsa.pem, read plain, to compare the others with.
std::shared_ptr<THxKey> Reference() {
    return ImportKey("rsa.pem", "");
}

struct TPKCS12Read {
    size_t Keys = 0, Certificates = 0;
    // True only when the file held exactly one key and that key equals the one in rsa.pem.
    bool KeyIsReference = false;
};

TPKCS12Read ReadPKCS12(const std::string& file, const std::string& password) {
    THxPKCS12Processor processor(TunnelInstance());
    TFileStream stream(Files() / file, fmOpenRead);
    processor.ImportFromStream(&stream, password);
    TPKCS12Read r;
    r.Keys = processor.FKeys.size();
    r.Certificates = processor.FCertificates.size();
    // The count is tested first, so the first element is not touched when the file gave no key.
    r.KeyIsReference = r.Keys == 1 && Reference()->IsEqual(processor.FKeys[0]->FItem.get());
    return r;
}

// Drops the result of the read and keeps only how it ended, with the same meaning as
// ImportFailure.
TFailure PKCS12Failure(const std::string& file, const std::string& password) {
    return FailureOf([&] { ReadPKCS12(file, password); });
}

// ---------------------------------------------------------------- PKCS #12, empty password

TEST(HxKeyFilesPassphrase, PKCS12WithAnEmptyPasswordReadsFromEveryWriter) {
    RunPeer("openssl pkcs12 -export -inkey rsa.pem -in rsa.crt -passout pass: -out empty.p12");
    // Same key, certificate and empty password as above, but with the older algorithms that
    // -legacy selects.
    RunPeer("openssl pkcs12 -export -legacy -inkey rsa.pem -in rsa.crt -passout pass: -out empty_legacy.p12");
    // This writer is told to use no encryption at all, where openssl was given a password that is
    // empty. The reader gets an empty string in both cases and has to cope with either.
    RunPeer("/usr/bin/python3 -c \"from cryptography.hazmat.primitives.serialization import pkcs12, "
            "NoEncryption, "
            "load_pem_private_key; from cryptography import x509; "
            "k = load_pem_private_key(open('rsa.pem', 'rb').read(), None); "
            "c = x509.load_pem_x509_certificate(open('rsa.crt', 'rb').read()); "
            "open('empty_crypto.p12', 'wb').write(pkcs12.serialize_key_and_certificates(b'n', k, c, None, "
            "NoEncryption()))\"");
    for (const char* file : {"empty.p12", "empty_legacy.p12", "empty_crypto.p12"}) {
        const TFailure f = PKCS12Failure(file, "");
        // An ASSERT, so that a refused file stops here with its message; the plain read on the
        // next line would throw.
        ASSERT_EQ(f.Code, seSuccess) << file << ": " << f.Message;
        const TPKCS12Read r = ReadPKCS12(file, "");
        EXPECT_EQ(r.Certificates, 1u) << file;
        EXPECT_TRUE(r.KeyIsReference) << file;
        // A password where the file has none is a wrong one.
        EXPECT_EQ(PKCS12Failure(file, "x").Message, HxKeyConsts::SWrongPassphrase) << file;
    }
}

// PKCS #12 encodes a password as two-byte characters followed by two zero bytes. An empty one can
// therefore be just those two zero bytes or nothing at all, and the last argument chooses the
// first form. The two forms derive different keys, so a file made with one does not verify with
// the other.
TEST(HxKeyFilesPassphrase, PKCS12KdfEncodesAnEmptyPasswordInEitherForm) {
    // openssl's derivation of the MAC key for "" (the terminator form) and for no
    // password at all (no bytes), both taken from the file openssl itself verifies.
    TBytes none, terminator;
    const TBytes salt = FromHex("0102030405060708");
    THxKeyDerivationProcessor::PKCS12KDF(none, haSHA1, "", salt, kpMacKey, 1, 20);
    THxKeyDerivationProcessor::PKCS12KDF(terminator, haSHA1, "", salt, kpMacKey, 1, 20, true);
    EXPECT_NE(none, terminator);
    // A password that is not empty is encoded one way only.
    TBytes a, b;
    THxKeyDerivationProcessor::PKCS12KDF(a, haSHA1, "pw", salt, kpMacKey, 1, 20);
    THxKeyDerivationProcessor::PKCS12KDF(b, haSHA1, "pw", salt, kpMacKey, 1, 20, true);
    // Here "pw" is 00 70 00 77 00 00 with or without the flag, so both calls must agree.
    EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------- wrong and missing passphrase

TEST(HxKeyFilesPassphrase, WrongOrMissingPassphraseIsSaidTheSameWayInEveryFormat) {
    // The passphrase contains a space, which is why the commands below put it in single quotes.
    const std::string pass = "right pass";
    // The traditional form keeps the cipher and its IV in PEM header lines; the PKCS #8 files that
    // follow carry them inside the structure.
    RunPeer("openssl pkey -in rsa.pem -traditional -aes256 -passout 'pass:" + pass + "' -out pem_trad.pem");
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -passout 'pass:" + pass + "' -out pkcs8.pem");
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -passout 'pass:" + pass +
            "' -outform DER -out pkcs8.der");
    // This scheme derives its key with the PKCS #12 function, unlike the PBES2 files above.
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -v1 PBE-SHA1-3DES -passout 'pass:" + pass +
            "' -out pkcs8_p12.pem");
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -scrypt -scrypt_N 1024 -passout 'pass:" + pass +
            "' -out pkcs8_scrypt.pem");
    // ssh-keygen -p rewrites its file in place, so it works on a copy; rsa.pem must stay plain for
    // Reference. The mode is narrowed because ssh-keygen refuses a private key that others can
    // read.
    RunPeer("cp rsa.pem openssh.pem && chmod 600 openssh.pem && ssh-keygen -q -p -N '" + pass +
            "' -f openssh.pem");
    // puttygen takes the new passphrase from a file and not from the command line.
    WriteText(Files() / "pass.txt", pass + "\n");
    RunPeer("openssl pkey -in rsa.pem -traditional -out rsa_trad.pem");
    RunPeer("puttygen rsa_trad.pem -O private --ppk-param memory=1024,passes=1 -o putty3.ppk"
            " --new-passphrase pass.txt");
    RunPeer("puttygen rsa_trad.pem -O private --ppk-param version=2 -o putty2.ppk --new-passphrase pass.txt");
    RunPeer("openssl pkcs12 -export -inkey rsa.pem -in rsa.crt -passout 'pass:" + pass + "' -out pass.p12");
    // Without a MAC a wrong password cannot be noticed before the contents are deciphered. The
    // message must nevertheless be the same as for pass.p12, where the MAC gives it away.
    RunPeer("openssl pkcs12 -export -inkey rsa.pem -in rsa.crt -nomac -passout 'pass:" + pass +
            "' -out nomac.p12");
    RunPeer("openssl pkcs12 -export -legacy -inkey rsa.pem -in rsa.crt -nomac -passout 'pass:" + pass +
            "' -out nomac_legacy.p12");
    // An SSH2 file written by this system (no peer writes the private form).
    {
        auto key = Reference();
        TMemoryStream out;
        key->ExportToStream(&out, false, pass, saTripleDES_cbc, kfIETF, "");
        // Copies the bytes out of the stream while it still exists; the pointer from Memory is the
        // stream's own buffer.
        WriteBytes(Files() / "ssh2.key", TBytes(static_cast<const uint8_t*>(out.Memory()),
                                                static_cast<const uint8_t*>(out.Memory()) + out.Size()));
    }

    for (const char* file : {"pem_trad.pem", "pkcs8.pem", "pkcs8.der", "pkcs8_p12.pem", "pkcs8_scrypt.pem",
                             "openssh.pem", "putty3.ppk", "putty2.ppk", "ssh2.key"}) {
        const TFailure right = ImportFailure(file, pass);
        // The right passphrase has to work first. If the format were not read at all, the failures
        // below would say nothing about the passphrase.
        ASSERT_EQ(right.Code, seSuccess) << file << ": " << right.Message;
        EXPECT_TRUE(ImportKey(file, pass)->IsEqual(Reference().get())) << file;
        const TFailure wrong = ImportFailure(file, "wrong pass");
        // Salts and IVs are new in each run, so the noise a wrong passphrase deciphers to differs
        // as well. Code and message must not depend on where in that noise the reader gives up.
        EXPECT_EQ(wrong.Message, HxKeyConsts::SWrongPassphrase) << file;
        EXPECT_EQ(wrong.Code, seBrokenKey) << file;
        const TFailure missing = ImportFailure(file, "");
        // An empty passphrase on an encrypted file counts as missing and not as wrong, so a caller
        // can tell when to ask for one.
        EXPECT_EQ(missing.Message, HxKeyConsts::SPassphraseRequired) << file;
        EXPECT_EQ(missing.Code, sePasswordNotSpecified) << file;
    }
    for (const char* file : {"pass.p12", "nomac.p12", "nomac_legacy.p12"}) {
        // ReadPKCS12 compares with the reference key, so this also shows that the file held
        // exactly one key.
        EXPECT_EQ(ReadPKCS12(file, pass).KeyIsReference, true) << file;
        EXPECT_EQ(PKCS12Failure(file, "wrong pass").Message, HxKeyConsts::SWrongPassphrase) << file;
        EXPECT_EQ(PKCS12Failure(file, "").Message, HxKeyConsts::SPassphraseRequired) << file;
    }
}

TEST(HxKeyFilesPassphrase, BrokenFilesSayBrokenNotPassphrase) {
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -passout pass:pw -out broken_pkcs8.pem");
    // The armour cut in the middle of the body: the structure does not decode before
    // anything is deciphered.
    const std::string text = ReadText(Files() / "broken_pkcs8.pem");
    const std::vector<std::string> lines = Lines(text);
    // Keeps the BEGIN line, two lines of the body and the last line. openssl writes 64 characters
    // to a line, so 128 characters remain, which is 96 bytes and far fewer than the outer length
    // promises.
    std::string cut = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines.back() + "\n";
    WriteText(Files() / "broken_pkcs8_cut.pem", cut);
    // The password is the right one, so the refusal can only come from the damage.
    const TFailure f = ImportFailure("broken_pkcs8_cut.pem", "pw");
    EXPECT_EQ(f.Code, seBrokenKey);
    EXPECT_EQ(f.Message, "Key is broken");
    // A PKCS #12 file cut short is a wrong format whatever the password.
    RunPeer("openssl pkcs12 -export -inkey rsa.pem -in rsa.crt -passout pass:pw -out cut.p12");
    TBytes p12 = ReadBytes(Files() / "cut.p12");
    // Half of the file is gone while its outer length still states the whole, so the structure
    // fails before a password comes into play.
    p12.resize(p12.size() / 2);
    WriteBytes(Files() / "cut.p12", p12);
    EXPECT_EQ(PKCS12Failure("cut.p12", "pw").Code, seWrongPKCS12Context);
    // A second password must give the same code, or a damaged file would look like a mistyped
    // password.
    EXPECT_EQ(PKCS12Failure("cut.p12", "other").Code, seWrongPKCS12Context);
}

// ---------------------------------------------------------------- formats peers write

TEST(HxKeyFilesPassphrase, OpenSSHDsaKeysRead) {
    // The old files are removed first because ssh-keygen asks before it overwrites, and the shared
    // directory still holds them when the tests are repeated in one process.
    RunPeer("rm -f dsa_ssh dsa_ssh.pub && ssh-keygen -q -t dsa -N '' -C dsa -f dsa_ssh");
    RunPeer("rm -f dsa_ssh_enc dsa_ssh_enc.pub && ssh-keygen -q -t dsa -N 'dsa pass' -f dsa_ssh_enc");
    for (const auto& [file, pass] :
         {std::pair<std::string, std::string>{"dsa_ssh", ""}, {"dsa_ssh_enc", "dsa pass"}}) {
        auto key = ImportKey(file, pass);
        ASSERT_TRUE(key->Ready()) << file;
        EXPECT_EQ(key->GetAlgorithm(), aaDSA);
        // X is the private number, so its presence shows that more than the public half was read.
        ASSERT_NE(key->DSAData().X, nullptr);
        // The public key is the one ssh-keygen states.
        const std::string line = ReadText(Files() / (file + ".pub"));
        auto stated = THxKey::Create(TunnelInstance());
        TBytesStream in(ToBytes(line));
        // The import gets a bare stream with no file name, so the one-line public form must be
        // recognised from its content.
        stated->ImportFromStream(&in, "");
        EXPECT_TRUE(stated->IsEqual(key.get())) << file;
    }
    EXPECT_EQ(ImportFailure("dsa_ssh_enc", "wrong").Message, HxKeyConsts::SWrongPassphrase);
}

TEST(HxKeyFilesPassphrase, DerAndScryptEncryptedPrivateKeyInfoRead) {
    // DER has no armour line to name its type, so the reader must tell an encrypted key from a
    // plain one by the structure alone.
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -passout pass:pw -outform DER -out epki.der");
    // No cost is given here, unlike the N of 1024 used for pkcs8_scrypt.pem, so the default costs
    // of openssl have to fit under the scrypt ceilings.
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -scrypt -passout pass:pw -out epki_scrypt.pem");
    RunPeer("openssl pkcs8 -topk8 -in rsa.pem -scrypt -passout pass:pw -outform DER -out epki_scrypt.der");
    for (const char* file : {"epki.der", "epki_scrypt.pem", "epki_scrypt.der"})
        EXPECT_TRUE(ImportKey(file, "pw")->IsEqual(Reference().get())) << file;
}

TEST(HxKeyFilesPassphrase, ScryptMatchesItsPublishedVectors) {
    // RFC 7914 section 12, the first two vectors.
    TBytes key;
    THxKeyDerivationProcessor::Scrypt(key, "", TBytes(), 16, 1, 1, 64);
    EXPECT_EQ(ToHex(key.data(), key.size()),
              "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
              "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
    // The key still holds the 64 bytes of the first vector, so the comparison also shows that the
    // output is replaced and not appended to.
    THxKeyDerivationProcessor::Scrypt(key, "password", ToBytes("NaCl"), 1024, 8, 16, 64);
    EXPECT_EQ(ToHex(key.data(), key.size()),
              "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
              "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
    // Costs outside the ceiling and an N that is no power of two are refused.
    for (const auto& [n, r, p] : {std::tuple<int64_t, int64_t, int64_t>{15, 1, 1},
                                  {1, 1, 1},
                                  {1 << 20, 8, 1},
                                  {16, 0, 1},
                                  {16, 1, 0},
                                  {int64_t(1) << 40, 1, 1}})
        EXPECT_EQ(FailureOf([&, n = n, r = r, p = p] {
                      // The cases come in this order: 15 is no power of two; 1 is one, but N must
                      // be greater than 1; 2^20 with r of 8 needs 128 * 8 * 2^20 bytes, which is 1
                      // GiB; then a zero r and a zero p; last an N of 2^40, which no longer fits
                      // in 32 bits.
                      THxKeyDerivationProcessor::Scrypt(key, "pw", TBytes(), n, r, p, 32);
                  }).Code,
                  seUnsupportedKeyEncryption)
            << n << " " << r << " " << p;
}

TEST(HxKeyFilesPassphrase, KeysOfOtherAlgorithmsAreRefusedByName) {
    // An RSA-PSS key holds ordinary RSA numbers but carries its own algorithm identifier, and it
    // is by that identifier that the refusal must name it.
    RunPeer("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out pss.pem");
    RunPeer("openssl genpkey -algorithm ED448 -out ed448.pem");
    RunPeer("openssl genpkey -algorithm X448 -out x448.pem");
    // Here the algorithm is visible only after deciphering, so the refusal must keep its name and
    // not turn into a complaint about the passphrase.
    RunPeer("openssl pkcs8 -topk8 -in ed448.pem -v2 aes-256-cbc -passout pass:pw -out ed448_enc.pem");
    RunPeer("openssl pkey -in ed448.pem -outform DER -out ed448.der");
    const struct {
        const char* File;
        const char* Password;
        // The spelling expected at the end of the message, which differs from the one on the
        // command line: ED448 there, Ed448 here.
        const char* Name;
    } cases[] = {{"pss.pem", "", "RSA-PSS"},
                 {"ed448.pem", "", "Ed448"},
                 {"x448.pem", "", "X448"},
                 {"ed448_enc.pem", "pw", "Ed448"},
                 {"ed448.der", "", "Ed448"}};
    for (const auto& c : cases) {
        const TFailure f = ImportFailure(c.File, c.Password);
        // The code alone would not show which algorithm was met, so the full message is compared
        // on the next line.
        EXPECT_EQ(f.Code, seUnknownAlgorithm) << c.File;
        EXPECT_EQ(f.Message, std::string("Unsupported key algorithm: ") + c.Name) << c.File;
    }
}

TEST(HxKeyFilesPassphrase, AnX25519KeyHasNoSSHForm) {
    RunPeer("openssl genpkey -algorithm X25519 -out x25519.pem");
    RunPeer("openssl genpkey -algorithm ED25519 -out ed25519.pem");
    // The import itself must succeed. X25519 serves key agreement and SSH has no public key type
    // for it, so the refusal belongs to the export.
    auto x = ImportKey("x25519.pem", "");
    EXPECT_EQ(FailureOf([&] { x->ExportSSHPublicKeyBlob(); }).Code, seUnknownAlgorithm);
    EXPECT_EQ(FailureOf([&] {
                  TMemoryStream out;
                  // The stream export must refuse with the same code as the bare blob above.
                  x->ExportToStream(&out, true, "", saAES256_cbc, kfDefault, "");
              }).Code,
              seUnknownAlgorithm);
    // The Ed25519 key still has its ssh-ed25519 blob.
    auto ed = ImportKey("ed25519.pem", "");
    const TBytes blob = ed->ExportSSHPublicKeyBlob();
    // The blob opens with the length 00 00 00 0B, so the 11 letters of the type name lie at
    // offsets 4 to 14.
    EXPECT_EQ(std::string(blob.begin() + 4, blob.begin() + 15), "ssh-ed25519");
}

} // namespace
} // namespace tessaly::key_passphrase_test
