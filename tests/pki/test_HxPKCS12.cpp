// The PKCS #12 reader, the wallet header and the storage import, over files of real
// writers: openssl pkcs12 -export with each cipher and MAC choice, python3-cryptography's
// serializer, and files assembled with python3-asn1crypto around openssl-made parts
// (tests/pki/peers/pkcs12_peer.py writes them once per run, with a manifest of what
// each holds). Keys made through the imported certificates sign for openssl pkeyutl.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "PKCS12TestUtil.h"
#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxKeyDerivation.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxPKCS12.h"
#include "pki/HxStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly::pkcs12_reader_test {
namespace {

using namespace testutil;
using namespace keyfiletest;
using namespace pkcs12test;
namespace fs = std::filesystem;

// Reads the peer's files through THxPKCS12Processor and compares keys, certificates, CRLs and
// names with the manifest, then does the same for wallet headers and for imports into storages.
// TReader carries a certificate for signed and enveloped contents, while the failure helpers work
// without one and turn an exception into a code and a message, with seSuccess when nothing was
// thrown. Manifest blocks with a "Certs" entry describe PKCS #12 contents, the others wallet
// headers, so two tests share the list between them. The fault tests alter copies of a good file
// or lower the iteration ceiling for a short time.
const std::string kPassword = "pass word";

std::string HexText(const TBytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

// An empty text gives no parts instead of one empty part, so a manifest entry without keys matches
// an empty list. Empty parts inside are kept: "a||b" gives "a", "" and "b", and a nameless item
// does not shift the names behind it.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        // At the last part the position is npos. The length then comes out far too large, and
        // substr cuts it down to the end of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::shared_ptr<THxCertificate> LoadIdentity(const std::string& name, const THxInstance& instance) {
    auto certificate = THxCertificate::Create(instance);
    certificate->ImportFromFile(PeerFile(name + ".crt"));
    // The private key goes into the key object the certificate hands out, which is what lets the
    // certificate sign and decrypt afterwards.
    certificate->GetKey()->ImportFromFile(PeerFile(name + ".key"), "");
    return certificate;
}

// A processor that can open the signed and enveloped files (both made for rsa.crt).
struct TReader {
    // The processor is given plain pointers to this certificate. Members are destroyed in reverse
    // order, so Identity must stay declared before Processor to outlive it.
    std::shared_ptr<THxCertificate> Identity = LoadIdentity("rsa", TunnelInstance());
    THxPKCS12Processor Processor{TunnelInstance()};
    TReader() {
        Processor.FCertificateSign = Identity.get();
        Processor.FCertificateEnc = Identity.get();
    }
    void Read(const std::string& file, const std::string& password) {
        // The stream lives for this call alone; what was read stays in the processor for the test
        // to look at.
        TFileStream stream(PeerFile(file), fmOpenRead);
        Processor.ImportFromStream(&stream, password);
    }
};

// Each call works with a new processor that has no certificates set, so nothing carries over from
// an earlier read and signed or enveloped contents meet their own error.
TFailure ReadFailure(const std::string& file, const std::string& password,
                     const THxInstance& instance = TunnelInstance()) {
    return FailureOf([&] {
        THxPKCS12Processor processor(instance);
        TFileStream stream(PeerFile(file), fmOpenRead);
        processor.ImportFromStream(&stream, password);
    });
}

TFailure ReadBytesFailure(const TBytes& data, const std::string& password) {
    return FailureOf([&] {
        THxPKCS12Processor processor(TunnelInstance());
        TBytesStream stream(data);
        processor.ImportFromStream(&stream, password);
    });
}

// Builds a second key object straight from the manifest's hex, so that the imported key is
// compared with one that never passed through the PKCS #12 reader.
std::shared_ptr<THxKey> KeyOfPKCS8(const std::string& hex) {
    auto key = THxKey::Create(TunnelInstance());
    EXPECT_TRUE(key->DecodePKCS8Key(FromHex(hex)));
    return key;
}

// ---------------------------------------------------------------- peer files

TEST(HxPKCS12, EveryPeerFileReadsWithItsKeysCertificatesCRLsAndNames) {
    size_t files = 0;
    for (const TVectorBlock& b : Manifest()) {
        if (!b.contains("Certs"))
            continue;
        ++files;
        const std::string file = b.at("File");
        SCOPED_TRACE(file);
        TReader reader;
        ASSERT_NO_THROW(reader.Read(file, b.at("Password")));
        const THxPKCS12Processor& p = reader.Processor;

        const std::vector<std::string> keys = Split(b.at("Keys"), ',');
        const std::vector<std::string> keyNames = Split(b.at("KeyNames"), '|');
        ASSERT_EQ(p.FKeys.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            auto* key = dynamic_cast<THxKey*>(p.FKeys[i]->FItem.get());
            ASSERT_NE(key, nullptr);
            EXPECT_TRUE(key->GetIsPrivate());
            EXPECT_TRUE(key->IsEqual(KeyOfPKCS8(keys[i]).get())) << i;
            // The list of names may be shorter than the list of keys; a key beyond its end is
            // expected to have no name.
            EXPECT_EQ(p.FKeys[i]->FFriendlyName, i < keyNames.size() ? keyNames[i] : "");
        }

        const std::vector<std::string> certs = Split(b.at("Certs"), ',');
        const std::vector<std::string> certNames = Split(b.at("CertNames"), '|');
        const std::vector<std::string> certKey = Split(b.at("CertKey"), ',');
        ASSERT_EQ(p.FCertificates.size(), certs.size());
        for (size_t i = 0; i < certs.size(); ++i) {
            auto* certificate = dynamic_cast<THxCertificate*>(p.FCertificates[i]->FItem.get());
            ASSERT_NE(certificate, nullptr);
            EXPECT_EQ(HexText(certificate->GetRawData()), certs[i]) << i;
            EXPECT_EQ(p.FCertificates[i]->FFriendlyName, i < certNames.size() ? certNames[i] : "") << i;
            // CertKey gives for each certificate the index of its key among the keys read, or a
            // negative number for none. With "0,-1" the first certificate must hold key 0 and the
            // second just its public key.
            const int index = std::stoi(certKey.at(i));
            const auto key = certificate->GetKey();
            EXPECT_EQ(key->GetIsPrivate(), index >= 0) << i;
            if (index >= 0) {
                // The key sits in two places, in the key list and inside the certificate, and both
                // must be the same one.
                EXPECT_TRUE(key->IsEqual(p.FKeys.at(size_t(index))->FItem.get())) << i;
            }
        }

        const std::vector<std::string> crls = Split(b.at("CRLs"), ',');
        ASSERT_EQ(p.FCRLs.size(), crls.size());
        for (size_t i = 0; i < crls.size(); ++i)
            EXPECT_EQ(HexText(static_cast<THxCRL*>(p.FCRLs[i]->FItem.get())->GetRawData()), crls[i]);
        EXPECT_EQ(p.FSecrets.size(), size_t(std::stoi(b.at("Secrets"))));
    }
    // Without a lower bound an empty or shortened manifest would let the loop pass without having
    // checked anything.
    EXPECT_GE(files, size_t(20));
}

TEST(HxPKCS12, SecretsAndSkippedBags) {
    TReader reader;
    reader.Read("bags.p12", kPassword);
    ASSERT_EQ(reader.Processor.FSecrets.size(), 1u);
    EXPECT_EQ(reader.Processor.FSecrets[0]->FSecretTypeId, "1.2.3.4.5");
    EXPECT_EQ(Text(reader.Processor.FSecrets[0]->FSecretValue), "top secret");
    // A secret has no key or certificate object. Its content is in the type identifier and the
    // value, so code that walks the secrets must expect a null item.
    EXPECT_EQ(reader.Processor.FSecrets[0]->FItem, nullptr);
    // The bag of type ...10.1.7 left nothing; the nested bag's certificate stands where
    // the nested bag stood, before the one behind it.
    EXPECT_EQ(reader.Processor.FCertificates[1]->FFriendlyName, "nested ca");
    EXPECT_EQ(reader.Processor.FCertificates[2]->FFriendlyName, "after nested");
}

// The private key a certificate received signs for openssl pkeyutl.
TEST(HxPKCS12, ImportedCertificatesSignForOpenSSL) {
    TScratchDir dir;
    const TBytes message = ToBytes("signed through a PKCS #12 certificate");
    WriteBytes(dir / "msg.bin", message);
    // Both files are needed: the RSA and EC cases verify over the digest, while Ed25519 with
    // -rawin verifies over the message itself.
    WriteBytes(dir / "hash.bin", CipherFactory::CreateHash(haSHA2_256)->ComputeHash(message));
    struct TCase {
        const char* File;
        const char* Cert;
        THxHashAlgorithm Hash;
        const char* Options;
    };
    for (const TCase& c : {TCase{"default.p12", "rsa.crt", haSHA2_256, "-pkeyopt digest:sha256"},
                           TCase{"legacy.p12", "rsa.crt", haSHA2_256, "-pkeyopt digest:sha256"},
                           TCase{"p256.p12", "p256.crt", haSHA2_256, ""},
                           TCase{"ed25519.p12", "ed25519.crt", haNone, "-rawin"}}) {
        SCOPED_TRACE(c.File);
        TReader reader;
        reader.Read(c.File, kPassword);
        auto* certificate = static_cast<THxCertificate*>(reader.Processor.FCertificates.at(0)->FItem.get());
        TBytes signature = certificate->SignData(message, c.Hash, THxPaddingMode::pmPKCS1);
        // In this list 64 bytes with a hash means the P-256 signature. An Ed25519 signature has 64
        // bytes as well, but it must go to openssl unchanged, and haNone keeps it out.
        if (signature.size() == 64 && c.Hash != haNone) {
            // r || s as DER for openssl.
            auto integer = [](TBytes v) {
                // A DER integer uses as few bytes as it can. 00 00 7F loses both zeros, while 00
                // 80 keeps its one, since 80 alone would read as a negative number.
                while (v.size() > 1 && v[0] == 0 && v[1] < 0x80)
                    v.erase(v.begin());
                // The other half of the same rule: a value starting with 80 or more gets a zero in
                // front to stay positive.
                if (v[0] >= 0x80)
                    v.insert(v.begin(), 0);
                // Length and tag are put in front one after the other, so the length has to go
                // first for the tag to end up before it.
                v.insert(v.begin(), uint8_t(v.size()));
                v.insert(v.begin(), 0x02);
                return v;
            };
            TBytes body = integer(TBytes(signature.begin(), signature.begin() + 32));
            const TBytes s = integer(TBytes(signature.begin() + 32, signature.end()));
            body.insert(body.end(), s.begin(), s.end());
            // One length byte is enough: each integer has at most 33 bytes and a header of 2, so
            // the body stays within 70, below the 128 at which DER needs a longer form.
            body.insert(body.begin(), uint8_t(body.size()));
            body.insert(body.begin(), 0x30);
            signature = body;
        }
        WriteBytes(dir / "sig.bin", signature);
        const std::string input = c.Hash == haNone ? dir / "msg.bin" : dir / "hash.bin";
        const std::string options = std::string(c.Options) + " -in " + input;
        int status = 0;
        const std::string out = Shell("openssl pkeyutl -verify -certin -inkey " + PeerFile(c.Cert) + " " +
                                          options + " -sigfile " + (dir / "sig.bin"),
                                      &status);
        EXPECT_EQ(status, 0) << out;
        // The printed text is checked besides the exit status, so a command that ended well
        // without verifying would not pass.
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    }
}

// ---------------------------------------------------------------- faults

TEST(HxPKCS12, WrongPasswordWithMacFailsBeforeDecrypting) {
    // The MAC decides, whatever the contents would have said.
    for (const char* file : {"default.p12", "legacy.p12", "nomaciter.p12", "bags.p12", "plain.p12"}) {
        const TFailure f = ReadFailure(file, "wrong");
        // Code and message are both checked, because damaged content gives the same code.
        EXPECT_EQ(f.Code, seBrokenKey) << file;
        EXPECT_EQ(f.Message, HxKeyConsts::SWrongPassphrase) << file;
    }
}

TEST(HxPKCS12, WrongPasswordWithoutMac) {
    // Encrypted certificates and a shrouded key both say the password is wrong.
    EXPECT_EQ(ReadFailure("nomac_enc.p12", "wrong").Message, HxKeyConsts::SWrongPassphrase);
    EXPECT_EQ(ReadFailure("nomac.p12", "wrong").Message, HxKeyConsts::SWrongPassphrase);
    // Nothing encrypted: any password reads.
    EXPECT_EQ(ReadFailure("plain_nomac.p12", "wrong").Code, seSuccess);
}

// Offset of the last occurrence of `what` in `data`.
size_t LastIndexOf(const TBytes& data, const TBytes& what) {
    // The search takes the last match because the same identifier may occur earlier in the file,
    // while the MAC stands at the end of a PFX.
    const auto at = std::find_end(data.begin(), data.end(), what.begin(), what.end());
    EXPECT_NE(at, data.end());
    return size_t(at - data.begin());
}

TEST(HxPKCS12, DamagedFiles) {
    const TBytes good = ReadBytes(PeerFile("default.p12"));
    // The encoded identifier has nine bytes, so the case below changes its last one at offset 8
    // and leaves the DER structure whole.
    const TBytes sha256 = FromHex("608648016503040201");
    struct TCase {
        const char* Case;
        std::function<void(TBytes&)> Damage;
        THxErrorCode Code;
    };
    // The offsets rest on the layout of the file. The outer sequence takes a tag and three length
    // bytes, 0 to 3; then come 02 01 03 at 4 to 6, so byte 6 is the version. Behind the MAC digest
    // stand its salt and iteration count, so 40 bytes from the end still falls inside the digest.
    const TCase cases[] = {
        {"version 2", [](TBytes& d) { d[6] = 2; }, seWrongPKCS12Context},
        {"unknown MAC digest", [&](TBytes& d) { d[LastIndexOf(d, sha256) + 8] = 0x7F; },
         seUnknownHashAlgorithm},
        // A MAC that does not verify cannot tell a wrong password from a changed
        // byte; the text names both.
        {"MAC digest byte", [](TBytes& d) { d[d.size() - 40] ^= 1; }, seBrokenKey},
        {"content byte", [](TBytes& d) { d[d.size() / 2] ^= 1; }, seBrokenKey},
        {"cut", [](TBytes& d) { d.resize(d.size() / 2); }, seWrongPKCS12Context},
        {"not DER", [](TBytes& d) { d.assign(100, 0x41); }, seWrongPKCS12Context},
    };
    // These checks come before the loop because the cases write to fixed offsets. With another
    // layout they would damage something else than their names say.
    ASSERT_GT(good.size(), 100u);
    ASSERT_EQ(good[4], 0x02);
    ASSERT_EQ(good[6], 0x03);
    for (const TCase& c : cases) {
        // Each case gets its own copy, so the damages do not add up.
        TBytes data = good;
        c.Damage(data);
        EXPECT_EQ(ReadBytesFailure(data, kPassword).Code, c.Code) << c.Case;
    }
    // The unchanged bytes must read through the same helper, which ties the failures above to the
    // damage.
    EXPECT_EQ(ReadBytesFailure(good, kPassword).Code, seSuccess);
    EXPECT_EQ(ReadFailure("oddcert.p12", kPassword).Code, seWrongPKCS12Context);
}

TEST(HxPKCS12, IterationCountsObeyTheCeiling) {
    // The ceiling is one value for the whole process. exchange sets it and returns the old one in
    // a single step, and 2500 lies between the two counts used here, 2048 and 3000.
    const int32_t old = THxKdfCostLimits::MaxIterations.exchange(2500);
    // 3000 MAC iterations are refused before any hashing; 2048 pass.
    const TFailure f = ReadFailure("iter.p12", kPassword);
    const TFailure within = ReadFailure("default.p12", kPassword);
    // The contents of a file without MAC meet the ceiling in their PBE parameters.
    THxKdfCostLimits::MaxIterations = 100;
    const TFailure pbe = ReadFailure("nomac.p12", kPassword);
    // The old ceiling is put back before the first result is judged, so that the readings are the
    // one stretch of the test that runs under the lowered value.
    THxKdfCostLimits::MaxIterations = old;
    EXPECT_EQ(f.Code, seUnsupportedKeyEncryption);
    // The message must name the count that was refused, so a reader can see by how much the
    // ceiling was passed.
    EXPECT_NE(f.Message.find("3000"), std::string::npos) << f.Message;
    EXPECT_EQ(within.Code, seSuccess) << within.Message;
    EXPECT_EQ(pbe.Code, seUnsupportedKeyEncryption) << pbe.Message;
}

TEST(HxPKCS12, SignedAndEnvelopedContents) {
    // Without the certificates they need.
    EXPECT_EQ(ReadFailure("signed.p12", "").Code, seCertificateSignNotSet);
    EXPECT_EQ(ReadFailure("enveloped.p12", kPassword).Code, seCertificateEncNotSet);
    // The database road reads neither, like any unknown content type, and reads the rest.
    for (const char* file : {"signed.p12", "enveloped.p12"}) {
        const TFailure f = ReadFailure(file, kPassword, DatabaseRoadInstance());
        EXPECT_EQ(f.Code, seWrongPKCS12Context) << file;
        EXPECT_EQ(f.Message, "Wrong PKCS #12 format") << file;
    }
    // This is the other half of the check: the database road refuses those two content types and
    // not PKCS #12 as a whole.
    EXPECT_EQ(ReadFailure("bags.p12", kPassword, DatabaseRoadInstance()).Code, seSuccess);
    // A signature by another certificate does not verify.
    THxPKCS12Processor processor(TunnelInstance());
    auto other = LoadIdentity("p256", TunnelInstance());
    processor.FCertificateSign = other.get();
    TFileStream stream(PeerFile("signed.p12"), fmOpenRead);
    EXPECT_ANY_THROW(processor.ImportFromStream(&stream, ""));
    // A signature that fails must leave nothing behind: no certificate from the unverified content
    // may show up in the lists.
    EXPECT_TRUE(processor.FCertificates.empty());
}

TEST(HxPKCS12, StreamPositionAndClear) {
    const TBytes data = ReadBytes(PeerFile("plain.p12"));
    THxPKCS12Processor processor(TunnelInstance());
    // A stream just written is read from its start.
    TMemoryStream written;
    // After writing, the stream stands at its end, where there would be nothing left to read.
    written.WriteBuffer(data.data(), int32_t(data.size()));
    processor.ImportFromStream(&written, kPassword);
    EXPECT_EQ(processor.FCertificates.size(), 1u);
    // Otherwise from where it stands.
    TMemoryStream behind;
    const TBytes prefix{1, 2, 3};
    behind.WriteBuffer(prefix.data(), 3);
    behind.WriteBuffer(data.data(), int32_t(data.size()));
    // The three bytes in front are no beginning of a PFX, so a reader that went back to position 0
    // would fail here.
    behind.SetPosition(3);
    processor.ImportFromStream(&behind, kPassword);
    // Still one certificate after a second import into the same processor: an import replaces what
    // was read before and does not add to it.
    EXPECT_EQ(processor.FCertificates.size(), 1u);
    EXPECT_EQ(processor.FKeys.size(), 1u);
    processor.Clear();
    EXPECT_TRUE(processor.FKeys.empty() && processor.FCertificates.empty());
    // ImportFromFile reads the same.
    processor.ImportFromFile(PeerFile("plain.p12"), kPassword);
    EXPECT_EQ(processor.FKeys.size(), 1u);
}

// ---------------------------------------------------------------- wallet header

TEST(HxPKCS12, WalletHeaders) {
    size_t wallets = 0;
    for (const TVectorBlock& b : Manifest()) {
        if (b.contains("Certs"))
            continue;
        ++wallets;
        const std::string file = b.at("File");
        SCOPED_TRACE(file);
        TFileStream stream(PeerFile(file), fmOpenRead);
        std::string password;
        const TFailure f = FailureOf([&] { THxPKCS12Processor::ReadSSOPassword(password, &stream); });
        if (b.contains("WalletPassword")) {
            ASSERT_EQ(f.Code, seSuccess) << f.Message;
            // The password is compared in hex, byte for byte, so its bytes need not be printable.
            EXPECT_EQ(HexText(ToBytes(password)), b.at("WalletPassword"));
            // The stream stands at the PFX.
            EXPECT_EQ(stream.Position(), 77);
            continue;
        }
        // The entry says which message to expect. If it is the name of the error code itself, the
        // general text must come; otherwise it is a piece of a more exact message. The code is the
        // same in both cases.
        const std::string& error = b.at("Error");
        EXPECT_EQ(f.Code, sePKCS12DataBroken);
        if (error != "sePKCS12DataBroken")
            EXPECT_NE(f.Message.find(error), std::string::npos) << f.Message;
        else
            EXPECT_EQ(f.Message, "PKCS #12 data is broken");
    }
    EXPECT_GE(wallets, size_t(7));
    // Shorter than a header and one byte.
    TBytesStream shortStream(TBytes(45, 0xA1));
    std::string password;
    EXPECT_EQ(FailureOf([&] { THxPKCS12Processor::ReadSSOPassword(password, &shortStream); }).Code,
              sePKCS12DataBroken);
}

TEST(HxPKCS12, WalletPasswordOpensThePFXBehindTheHeader) {
    TFileStream stream(PeerFile("cwallet.sso"), fmOpenRead);
    std::string password;
    // Reading the header must come first. It yields the password and leaves the stream at the PFX,
    // so the same stream goes on to the import without being moved.
    THxPKCS12Processor::ReadSSOPassword(password, &stream);
    THxPKCS12Processor processor(TunnelInstance());
    processor.ImportFromStream(&stream, password);
    EXPECT_EQ(processor.FKeys.size(), 1u);
    EXPECT_EQ(processor.FCertificates.size(), 1u);
}

// ---------------------------------------------------------------- storage import

std::vector<std::string> Names(THxStorageList& list) {
    // The names come in list order, so the comparisons below check the order of the items as well
    // as their names.
    std::vector<std::string> names;
    for (int32_t i = 0; i < list.Count(); ++i)
        names.push_back(list.GetItem(i)->Name());
    return names;
}

using TNames = std::vector<std::string>;

TEST(HxPKCS12, StorageImportNamesItems) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    // No friendly names: key0 and crt0; the same file again adds nothing.
    storage.ImportFromPKCS12(PeerFile("plain.p12"), kPassword);
    storage.ImportFromPKCS12(PeerFile("plain.p12"), kPassword);
    EXPECT_EQ(Names(*storage.GetKeys()), TNames({"key0"}));
    EXPECT_EQ(Names(*storage.GetCertificates()), TNames({"crt0"}));
    // Another key: key1.
    storage.ImportFromPKCS12(PeerFile("p256.p12"), kPassword);
    EXPECT_EQ(Names(*storage.GetKeys()), TNames({"key0", "key1"}));
    EXPECT_EQ(Names(*storage.GetCertificates()), TNames({"crt0", "crt1"}));
    // Two certificates of one friendly name: the name, then the next free generated one.
    THxMemoryStorage twins(nullptr, TunnelInstance());
    twins.ImportFromPKCS12(PeerFile("twins.p12"), kPassword);
    // The second twin becomes crt1 although no crt0 exists in this storage, so a generated number
    // does not simply start at the lowest unused one.
    EXPECT_EQ(Names(*twins.GetCertificates()), TNames({"twin", "crt1"}));
    // Friendly names, the CRL, no secret; the certificate keeps its private key.
    THxMemoryStorage bags(nullptr, TunnelInstance());
    TFileStream stream(PeerFile("bags.p12"), fmOpenRead);
    bags.ImportFromPKCS12Stream(&stream, kPassword);
    EXPECT_EQ(Names(*bags.GetKeys()), TNames({"my key"}));
    // The order is that of the file, with the nested certificate in the place of its bag.
    EXPECT_EQ(Names(*bags.GetCertificates()), TNames({"my cert", "nested ca", "after nested"}));
    EXPECT_EQ(Names(*bags.GetCRLs()), TNames({"crl0"}));
    // The key is reached through the stored certificate and not through the key list, to show that
    // the import kept the two together.
    EXPECT_TRUE(bags.GetCertificates()->GetCertificate(0)->GetKey()->GetIsPrivate());
    // Blanks around a friendly name go.
    THxMemoryStorage blank(nullptr, TunnelInstance());
    blank.ImportFromPKCS12(PeerFile("blankname.p12"), kPassword);
    EXPECT_EQ(Names(*blank.GetCertificates()), TNames({"padded"}));
}

TEST(HxPKCS12, ProcessorImportTakesTheItems) {
    TReader reader;
    reader.Read("chain.p12", kPassword);
    THxMemoryStorage storage(nullptr, TunnelInstance());
    storage.ImportFromPKCS12Processor(&reader.Processor);
    EXPECT_EQ(Names(*storage.GetCertificates()), TNames({"leaf name", "Root CA"}));
    // The bags stay in the processor's list but are empty: their items now belong to the storage.
    // Code that still needs an item from a processor must take it before this import.
    for (const auto& bag : reader.Processor.FCertificates)
        EXPECT_EQ(bag->FItem, nullptr);
}

TEST(HxPKCS12, FileStorageRefusesAPathAsName) {
    TScratchDir dir;
    // The store is one level below the scratch directory. A name like "../escape" would then land
    // in the scratch directory itself, where the test can look for it and where it is removed with
    // the rest.
    fs::create_directories(dir / "store");
    THxFileStorage storage(nullptr, TunnelInstance());
    storage.SetPath(dir / "store");
    const TFailure f = FailureOf([&] { storage.ImportFromPKCS12(PeerFile("badname.p12"), kPassword); });
    EXPECT_EQ(f.Code, seInvalidInputArg);
    EXPECT_NE(f.Message.find("../escape"), std::string::npos) << f.Message;
    EXPECT_FALSE(fs::exists(dir / "escape.crt"));
    // The refused import leaves the storage without a certificate, and the same object must still
    // take a good file afterwards.
    EXPECT_EQ(storage.GetCertificates()->Count(), 0);
    // A good file lands as files named after the items.
    storage.ImportFromPKCS12(PeerFile("chain.p12"), kPassword);
    // A blank in a friendly name is kept in the file name, and certificate and key share the name
    // and differ in the extension.
    EXPECT_TRUE(fs::exists(dir / "store/leaf name.crt"));
    EXPECT_TRUE(fs::exists(dir / "store/leaf name.key"));
}

} // namespace
} // namespace tessaly::pkcs12_reader_test
