/*
 * Checks THxSecurityOptions on its own, with no connection opened. The tests pin the values of a
 * fresh object, the settings CheckCanStart demands for each connection end, the capping of times,
 * and what Assign carries over. The Assign test changes the source afterwards to tell copied
 * values from shared pointers.
 */
#include "tls/HxSecurityOptions.h"

#include <gtest/gtest.h>

#include "TlsTestUtil.h"

using namespace tessaly;
using tessaly::testutil::ExpectHxError;

TEST(HxSecurityOptions, Defaults) {
    THxSecurityOptions o;
    EXPECT_TRUE(o.Protocols.Empty());
    EXPECT_TRUE(o.CipherAlgorithms.empty());
    EXPECT_EQ(o.Compression, csNone);
    EXPECT_EQ(o.ConnectionEnd, ceClient);
    EXPECT_EQ(o.MinDHEKeyLength, 1024);
    EXPECT_EQ(o.SessionTicketLifetime, 600);
    EXPECT_EQ(o.ExtendedMasterSecretMode, emsmAllow);
    EXPECT_EQ(o.Timeout, 0);
    EXPECT_EQ(o.ClientHelloExtensions, nullptr);
    // The exact count makes a group added to the defaults fail here, though only four are probed
    // by name.
    EXPECT_EQ(o.KExNamedGroups.Count(), 16u);
    EXPECT_TRUE(o.KExNamedGroups.Has(kex_x25519));
    EXPECT_TRUE(o.KExNamedGroups.Has(kex_ffDHE8192));
    EXPECT_FALSE(o.KExNamedGroups.Has(kex_secp224r1));
    EXPECT_FALSE(o.KExNamedGroups.Has(kex_sect233r1));
    // Keys are never logged unless asked for.
    EXPECT_FALSE(o.OnKeyLog);
}

TEST(HxSecurityOptions, StartChecks) {
    THxSecurityOptions o;
    // Protocols and cipher algorithms are both empty here, so this error also fixes the order:
    // protocols are checked first.
    ExpectHxError([&] { o.CheckCanStart(); }, seNormalConnectionIsNotSupported);
    o.Protocols = {spTls12};
    o.SetCipherAlgorithms({});
    ExpectHxError([&] { o.CheckCanStart(); }, seInvalidCipherAlgorithm);
    o.SetCipherAlgorithms({caECDHE_RSA_AES_128_GCM_SHA256});
    EXPECT_NO_THROW(o.CheckCanStart());
    o.ConnectionEnd = ceServer;
    ExpectHxError([&] { o.CheckCanStart(); }, seServerCertificateNotSpecified);
    // The callback adds no certificate and the check still passes, so an empty list can only show
    // up later, in the handshake.
    o.OnCertificateRequest = [](const THxDistinguishedNameList*, THxCertificateArray&) {};
    EXPECT_NO_THROW(o.CheckCanStart());
}

TEST(HxSecurityOptions, TimesAreCapped) {
    EXPECT_EQ(THxSecurityOptions::SecondsToTimeout(3), 3000);
    // The last whole second that fits: 2147483 * 1000 is 647 below INT32_MAX, and one second more
    // would overflow.
    EXPECT_EQ(THxSecurityOptions::SecondsToTimeout(2147483), 2147483000);
    EXPECT_EQ(THxSecurityOptions::SecondsToTimeout(3000000), INT32_MAX);
    // Zero gives the longest timeout, not an immediate one.
    EXPECT_EQ(THxSecurityOptions::SecondsToTimeout(0), INT32_MAX);
    THxSecurityOptions o;
    o.CapSessionTicketLifetime();
    EXPECT_EQ(o.SessionTicketLifetime, 600);
    o.SessionTicketLifetime = 1000000;
    o.CapSessionTicketLifetime();
    EXPECT_EQ(o.SessionTicketLifetime, 604800);
}

TEST(HxSecurityOptions, AssignCopiesValuesAndSharesReferences) {
    THxSSLSessionInfo session;
    THxSecurityOptions source;
    THxSSLCipherAlgorithmArray suites{caAES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA};
    source.SetCipherAlgorithms(suites);
    // Changes the caller's array after the call; the copy must still start with
    // caAES_128_GCM_SHA256.
    suites[0] = caNone;
    source.Protocols = {spTls12, spTls13};
    source.ExpectedHostName = "db.tls.test";
    source.SessionInfo = &session;
    // Only a recognizable address: no TTLSHelloExtensions lives there, so Assign must copy the
    // pointer without following it.
    source.ClientHelloExtensions = reinterpret_cast<TTLSHelloExtensions*>(&session);
    source.Timeout = 15000;
    source.DisableCloseOnDestroy = true;
    source.KExNamedGroups = {kex_x25519};
    int calls = 0;
    // Captures the counter by reference, so calls made through the copy show up in the same
    // variable.
    source.AfterClientHelloMessage = [&](TObject*, bool& cancel) {
        ++calls;
        cancel = true;
    };
    source.OnKeyLog = [&](const std::string&) { ++calls; };

    THxSecurityOptions copy;
    copy.Assign(&source);
    EXPECT_EQ(copy.CipherAlgorithms,
              (THxSSLCipherAlgorithmArray{caAES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA}));
    EXPECT_EQ(copy.Protocols, source.Protocols);
    EXPECT_EQ(copy.ExpectedHostName, "db.tls.test");
    EXPECT_EQ(copy.SessionInfo, &session);
    EXPECT_EQ(copy.ClientHelloExtensions, source.ClientHelloExtensions);
    EXPECT_EQ(copy.Timeout, 15000);
    EXPECT_TRUE(copy.DisableCloseOnDestroy);
    EXPECT_EQ(copy.KExNamedGroups, THxKExNamedGroupTypes{kex_x25519});
    bool cancel = false;
    copy.AfterClientHelloMessage(nullptr, cancel);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(calls, 1);
    copy.OnKeyLog("CLIENT_RANDOM");
    EXPECT_EQ(calls, 2);
    source.CipherAlgorithms.clear();
    EXPECT_EQ(copy.CipherAlgorithms.size(), 2u);

    THxSSLSessionInfo other;
    // A source of another class throws, and the Timeout assigned earlier must survive the failure.
    EXPECT_THROW(copy.Assign(&other), Exception);
    EXPECT_EQ(copy.Timeout, 15000);
}
