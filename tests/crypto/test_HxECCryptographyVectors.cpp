// Published vectors for the curve objects: RFC 6979's ECDSA cases (reproduced with the
// listed nonce, in both signature forms) and Wycheproof's ECDSA and ECDH cases.

#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "ECTestUtil.h"
#include "crypto/HxReaderWriter.h"

namespace tessaly {
namespace {

using namespace testutil;

THxECName CurveByName(const std::string& name) {
    static const std::pair<const char*, THxECName> names[] = {
        {"secp192r1", secp192r1}, {"secp224r1", secp224r1}, {"secp256r1", secp256r1},
        {"secp256k1", secp256k1}, {"secp384r1", secp384r1}, {"secp521r1", secp521r1},
        {"sect283k1", sect283k1}, {"sect283r1", sect283r1}, {"sect409k1", sect409k1},
        {"sect409r1", sect409r1}, {"sect571k1", sect571k1}, {"sect571r1", sect571r1}};
    for (const auto& [n, c] : names)
        if (name == n)
            return c;
    // ADD_FAILURE marks the test as failed but does not leave the function, so a curve still has
    // to be returned for the caller to go on with.
    ADD_FAILURE() << "unknown curve " << name;
    return secp256r1;
}

TEST(HxECCryptographyVectors, Rfc6979SignaturesAreReproducedAndVerify) {
    const auto blocks = ReadVectorFile(VectorFile("ec", "rfc6979.vec"));
    // Guards against a truncated vector file, with which the loop would pass after checking little
    // or nothing.
    ASSERT_GE(blocks.size(), 50u);
    for (const TVectorBlock& b : blocks) {
        SCOPED_TRACE(b.at("Curve") + " " + b.at("Hash") + " " + b.at("Msg"));
        auto c = CurveBI(CurveByName(b.at("Curve")));
        const TBigInteger x = Hex16(b.at("X"));
        // Derives the public point from the listed private key, so a wrong scalar multiplication
        // shows up here, before any signature is made.
        const auto q = c->MultiplyPoint(c->G.get(), &x);
        const auto& qb = dynamic_cast<const THxECPointBI&>(*q);
        EXPECT_TRUE(qb.X->IsEqual(Hex16(b.at("Ux"))));
        EXPECT_TRUE(qb.Y->IsEqual(Hex16(b.at("Uy"))));
        const std::string m = b.at("Msg");
        const TBytes hash = HashClassByName(b.at("Hash")).Create()->ComputeHash(TBytes(m.begin(), m.end()));
        const TBigInteger r = Hex16(b.at("R")), s = Hex16(b.at("S"));
        for (bool ssh : {false, true}) {
            c->UseSSHSignatureFormat = ssh;
            // Each pass needs its own queue, because signing uses up the nonce. With K as the only
            // queued bytes, r and s become predictable, and Left() == 0 confirms that Sign
            // consumed exactly those bytes.
            auto random = std::make_shared<TQueuedRandom>();
            random->Push(FromHex(b.at("K")));
            c->SetRandom(random);
            const TBytes sig = c->Sign(hash, &x, nullptr);
            EXPECT_EQ(random->Left(), 0u);
            TBigInteger gr, gs;
            if (ssh) {
                TSSH2DataReader in(sig);
                gr = in.ReadBigInteger();
                gs = in.ReadBigInteger();
                EXPECT_EQ(in.GetRest(), 0);
            } else {
                // SEQUENCE { INTEGER r, INTEGER s } with short lengths below 128 bytes.
                size_t i = sig[1] == 0x81 ? 3 : 2;
                // Reads one INTEGER at i and moves i past it, so the two calls below must stay in
                // the order r, s. With i = 2 and a 33-byte r, s starts at 2 + 2 + 33 = 37. On
                // secp521r1 the sequence can exceed 127 bytes; its length then takes the 81 form
                // and reading starts at 3.
                auto integer = [&] {
                    EXPECT_EQ(sig[i], 0x02);
                    const size_t len = sig[i + 1];
                    const TBytes v(sig.begin() + long(i + 2), sig.begin() + long(i + 2 + len));
                    i += 2 + len;
                    return TBigInteger::CreateFromBytes(v);
                };
                gr = integer();
                gs = integer();
                // Nothing may follow s inside the signature.
                EXPECT_EQ(i, sig.size());
            }
            EXPECT_TRUE(gr.IsEqual(r)) << gr.ToStringRadix(16);
            EXPECT_TRUE(gs.IsEqual(s)) << gs.ToStringRadix(16);
            // Runs while the format flag still has the value used for signing, so Verify is tested
            // on both forms.
            EXPECT_TRUE(c->Verify(hash, sig, q.get()));
        }
    }
}

TEST(HxECCryptographyVectors, WycheproofEcdsa) {
    const auto blocks = ReadVectorFile(VectorFile("ec", "wycheproof_ecdsa.vec"));
    ASSERT_GE(blocks.size(), 2000u);
    std::map<std::string, std::unique_ptr<THxECCryptographyBI>> curves;
    for (const TVectorBlock& b : blocks) {
        SCOPED_TRACE(b.at("Case"));
        // A new name inserts an empty pointer, and the reference lets the assignment below fill
        // that map entry. Later blocks for the same curve reuse the object.
        auto& c = curves[b.at("Curve")];
        if (!c)
            c = CurveBI(CurveByName(b.at("Curve")));
        const TBytes key = FromHex(b.at("Key"));
        // Stands outside the try block: the keys in these vectors are expected to decode, and an
        // exception here fails the test.
        const auto q = c->DecodePoint(key, 0, int32_t(key.size()));
        const std::string expected = b.at("Result");
        // Stays false when Verify throws, so a rejection by exception and one by return value
        // count alike. The only error code accepted is the one for wrong data format.
        bool ok = false;
        try {
            ok = c->Verify(FromHex(b.at("Hash")), FromHex(b.at("Sig")), q.get());
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seWrongDataFormat);
        }
        // "acceptable" cases are BER forms and the like: this codec takes DER only.
        EXPECT_EQ(ok, expected == "valid");
    }
}

TEST(HxECCryptographyVectors, WycheproofEcdh) {
    const auto blocks = ReadVectorFile(VectorFile("ec", "wycheproof_ecdh.vec"));
    ASSERT_GE(blocks.size(), 2000u);
    std::map<std::string, std::unique_ptr<THxECCryptographyBI>> curves;
    for (const TVectorBlock& b : blocks) {
        SCOPED_TRACE(b.at("Case"));
        auto& c = curves[b.at("Curve")];
        if (!c)
            c = CurveBI(CurveByName(b.at("Curve")));
        const TBytes pub = FromHex(b.at("Public"));
        const TBigInteger d = Hex16(b.at("Private"));
        const std::string result = b.at("Result");
        const TBytes shared = FromHex(b.at("Shared"));
        // Decoding and multiplication share the try block, since a bad public key may be refused
        // at either step. A "valid" case must get through with the listed secret, an "invalid" one
        // must throw, and any other result may throw, but if it gets through, its secret must
        // match.
        try {
            const auto q = c->DecodePoint(pub, 0, int32_t(pub.size()));
            const auto product = c->MultiplyPoint(q.get(), &d);
            const auto& p = dynamic_cast<const THxECPointBI&>(*product);
            EXPECT_NE(result, "invalid");
            // Compares whole octet strings, so a secret that lost its leading zero bytes would
            // fail.
            EXPECT_EQ(c->BigIntegerToOctetString(*p.X), shared);
        } catch (const EHxError& e) {
            EXPECT_NE(result, "valid") << e.Message();
        }
    }
}

} // namespace
} // namespace tessaly
