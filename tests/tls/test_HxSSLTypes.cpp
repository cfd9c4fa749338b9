/*
 * Checks the TLS value types against fixed tables: protocol versions and sets, wire codes,
 * compression, cipher suite lists, the RFC 7919 primes, then sessions, tickets and the
 * asynchronous result. The early tests are stateless conversions, mostly run in both directions,
 * with bad input either mapped to an "unknown" value or raised as an error. The session tests
 * build their data with FillSession and Ticket and then change or destroy the source, so a copy
 * that shared memory would show. The last two tests follow completion: record the outcome, run the
 * callback, signal the waiters.
 */
#include "tls/HxSSLTypes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "runtime/RtlException.h"

using namespace tessaly;
using tessaly::testutil::ExpectHxError;

// ---- versions

TEST(HxSSLTypes, VersionBytesMapToProtocols) {
    // Versions outside the known range are clamped, not refused: 2.0 falls to spSsl3, and whatever
    // lies above 3.3, even 255.255, gives spTls12. 3.4 does not give spTls13, because TLS 1.3 is
    // not negotiated through this version field.
    struct {
        uint8_t Major, Minor;
        THxSSLProtocol Protocol;
    } cases[] = {{3, 0, spSsl3},  {2, 0, spSsl3},  {3, 1, spTls1},  {3, 2, spTls11},
                 {3, 3, spTls12}, {3, 4, spTls12}, {4, 0, spTls12}, {255, 255, spTls12}};
    for (const auto& c : cases)
        EXPECT_EQ(THxSSLVersionHelper::VersionRecToProtocol({c.Major, c.Minor}), c.Protocol)
            << int(c.Major) << "." << int(c.Minor);
    // Indexed by the protocol's ordinal, so the table has to follow the enum's order from spSsl3 =
    // 0 to spTls13 = 4. The last two entries are both 3 because TLS 1.3 keeps 3.3 in the version
    // field.
    const uint8_t minors[] = {0, 1, 2, 3, 3};
    for (int p = spSsl3; p <= spTls13; ++p) {
        const THxSSLVersionRec v = THxSSLVersionHelper::ProtocolToVersionRec(static_cast<THxSSLProtocol>(p));
        EXPECT_EQ(v.Major, 3);
        EXPECT_EQ(v.Minor, minors[p]) << p;
    }
}

TEST(HxSSLTypes, ProtocolSetBounds) {
    // Bit n stands for the protocol with ordinal n: 12 = 4 + 8 sets bits 2 and 3, which are
    // spTls11 and spTls12.
    const THxSSLProtocols twelve = ProtocolsFromBits(12);
    EXPECT_EQ(twelve, (THxSSLProtocols{spTls11, spTls12}));
    EXPECT_EQ(ProtocolsToBits(twelve), 12);
    EXPECT_EQ(THxSSLVersionHelper::GetMaxProtocol(twelve), spTls12);
    EXPECT_EQ(THxSSLVersionHelper::GetMinProtocol(twelve), spTls11);
    // An empty set yields spSsl3 from both calls, the same answer as a set holding just SSL 3. A
    // caller that must tell the two apart has to test for emptiness first.
    EXPECT_EQ(THxSSLVersionHelper::GetMaxProtocol(THxSSLProtocols()), spSsl3);
    EXPECT_EQ(THxSSLVersionHelper::GetMinProtocol(THxSSLProtocols()), spSsl3);
}

TEST(HxSSLTypes, SuitableProtocolIsTheHighestNotAboveTheOffer) {
    THxSSLProtocol p = spSsl3;
    EXPECT_TRUE(THxSSLVersionHelper::TryGetSuitableProtocol({spTls1, spTls12}, spTls13, p));
    EXPECT_EQ(p, spTls12);
    // The offer need not be a member of the set: 1.2 is above the offered 1.1 and is passed over,
    // which leaves 1.0.
    EXPECT_EQ(THxSSLVersionHelper::GetSuitableProtocol({spTls1, spTls12}, spTls11), spTls1);
    // A value the call could not have chosen for an offer of 1.1, so the check after it proves
    // that a failed search leaves the output argument alone.
    p = spTls13;
    EXPECT_FALSE(THxSSLVersionHelper::TryGetSuitableProtocol({spTls12, spTls13}, spTls11, p));
    EXPECT_EQ(p, spTls13);
    ExpectHxError(
        [] {
            THxSSLVersionHelper::GetSuitableProtocol({spTls12, spTls13}, spTls11);
        },
        seNotAgreeOnProtocol);
}

// ---- wire codes

TEST(HxSSLTypes, HandshakeTypeCodes) {
    // Walks the enum by number, so it relies on htNothing standing last and on the values before
    // it having no gaps. A type added before htNothing is covered here without further work.
    for (int t = htHelloRequest; t < htNothing; ++t) {
        const auto type = static_cast<THxHandshakeType>(t);
        EXPECT_EQ(THxLayersHelper::CodeToHandshakeType(THxLayersHelper::HandshakeTypeToCode(type)), type);
    }
    EXPECT_EQ(THxLayersHelper::CodeToHandshakeType(1), htClientHello);
    EXPECT_EQ(THxLayersHelper::CodeToHandshakeType(24), htKeyUpdate);
    EXPECT_EQ(THxLayersHelper::CodeToHandshakeType(254), htMessageHash);
    EXPECT_EQ(THxLayersHelper::CodeToHandshakeType(204), htChangeCipherSpec);
    // Gaps between the known codes and numbers beside them decode to htNothing instead of raising,
    // so the caller has to test for that value.
    for (int code : {3, 6, 7, 9, 17, 21, 23, 25, 200, 205, 253, 255})
        EXPECT_EQ(THxLayersHelper::CodeToHandshakeType(static_cast<uint8_t>(code)), htNothing) << code;
}

TEST(HxSSLTypes, ContentTypeAndAlertCodes) {
    // Ordered by wire code, starting at 20, so that code - 20 is the index: code 22 gives
    // types[2], which is ctHandshake.
    const THxContentType types[] = {ctChangeCipherSpec, ctAlert, ctHandshake, ctApplicationData, ctHeartBeat};
    for (int code = 20; code <= 24; ++code) {
        EXPECT_EQ(THxLayersHelper::CodeToContentType(static_cast<uint8_t>(code)), types[code - 20]);
        EXPECT_EQ(THxLayersHelper::ContentTypeToCode(types[code - 20]), code);
    }
    for (int code : {0, 19, 25, 255})
        EXPECT_EQ(THxLayersHelper::CodeToContentType(static_cast<uint8_t>(code)), ctUnknown) << code;
    // 0 is also among the codes decoded as ctUnknown above, so the unknown type survives a round
    // trip.
    EXPECT_EQ(THxLayersHelper::ContentTypeToCode(ctUnknown), 0);

    struct {
        THxAlertDescription Alert;
        uint8_t Code;
    } alerts[] = {{adCloseNotify, 0},          {adBadRecordMac, 20},          {adDecodeError, 50},
                  {adInternalError, 80},       {adInappropriateFallback, 86}, {adMissingExtension, 109},
                  {adUnknownPskIdentity, 115}, {adNoApplicationProtocol, 120}};
    for (const auto& a : alerts) {
        EXPECT_EQ(THxLayersHelper::AlertDescriptionToCode(a.Alert), a.Code);
        // Declared inside the loop so that a result left over from the previous row cannot satisfy
        // the comparison.
        THxAlertDescription back = adCloseNotify;
        EXPECT_TRUE(THxLayersHelper::TryCodeToAlertDescription(a.Code, back));
        EXPECT_EQ(back, a.Alert);
    }
    // Code 41 has no alert here. The preset value must survive the failed lookup, so the return
    // value is what tells a caller whether the output means anything.
    THxAlertDescription none = adUserCanceled;
    EXPECT_FALSE(THxLayersHelper::TryCodeToAlertDescription(41, none));
    EXPECT_EQ(none, adUserCanceled);
}

TEST(HxSSLTypes, CompressionCodes) {
    EXPECT_EQ(THxCompressionHelper::CompressionToCodes(csNone), TBytes({0}));
    // Allowed and required compression produce the same offer, so the bytes alone do not carry the
    // difference. Decoding is therefore not an exact inverse: code 1 comes back as csRequired,
    // even if csAllowed produced it.
    EXPECT_EQ(THxCompressionHelper::CompressionToCodes(csAllowed), TBytes({0, 1}));
    EXPECT_EQ(THxCompressionHelper::CompressionToCodes(csRequired), TBytes({0, 1}));
    EXPECT_EQ(THxCompressionHelper::CodeToCompression(0), csNone);
    EXPECT_EQ(THxCompressionHelper::CodeToCompression(1), csRequired);
    for (int code : {2, 64, 255})
        ExpectHxError([code] { THxCompressionHelper::CodeToCompression(static_cast<uint8_t>(code)); },
                      seInvalidCompressionAlgorithm);
}

// ---- the suite collection

TEST(HxSSLTypes, CipherSuiteCollectionTextForm) {
    THxSSLCipherSuites suites;
    suites.Add()->SetCipherAlgorithm(caRSA_AES_128_CBC_SHA);
    suites.Add()->SetCipherAlgorithm(caNone);
    EXPECT_EQ(ListToString(&suites), "RSA_AES_128_CBC_SHA,NONE");

    // Parsing replaces the two items already in the list, trims blanks and tabs round each name,
    // ignores case, takes '-' for '_' and accepts the standard spelling with TLS_ and _WITH_. The
    // second name thus ends up as ECDHE_RSA_AES_128_GCM_SHA256.
    StringToCollection(&suites,
                       " TLS_RSA_WITH_AES_256_CBC_SHA,\tecdhe-rsa-aes-128-gcm-sha256 ,AES_128_GCM_SHA256");
    EXPECT_EQ(suites.GetCipherAlgorithms(),
              (THxSSLCipherAlgorithmArray{caRSA_AES_256_CBC_SHA, caECDHE_RSA_AES_128_GCM_SHA256,
                                          caAES_128_GCM_SHA256}));
    EXPECT_EQ(suites.Items(1)->DisplayName(), "ECDHE_RSA_AES_128_GCM_SHA256");
    // One unknown name is enough to fail the call, even when a valid one comes before it.
    ExpectHxError([&] { StringToCollection(&suites, "RSA_AES_128_CBC_SHA,TLS_RSA_WITH_3DES_EDE_CBC_SHA"); },
                  seInvalidCipherAlgorithm);
}

TEST(HxSSLTypes, CipherSuiteItemSetAsStringAndAssign) {
    THxSSLCipherSuites suites;
    THxSSLCipherSuiteItem* item = suites.Add();
    // Trimming covers control characters as well as blanks: the line break in front and the \x01
    // at the end both go.
    item->SetAsString("\r\n TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 \x01");
    EXPECT_EQ(item->CipherAlgorithm(), caECDHE_ECDSA_CHACHA20_POLY1305_SHA256);
    // The name is resolved before the item is changed, so a refused text leaves the earlier
    // algorithm in place.
    ExpectHxError([&] { item->SetAsString("RC4"); }, seInvalidCipherAlgorithm);
    EXPECT_EQ(item->CipherAlgorithm(), caECDHE_ECDSA_CHACHA20_POLY1305_SHA256);
    THxSSLCipherSuiteItem* other = suites.Add();
    other->Assign(item);
    EXPECT_EQ(other->CipherAlgorithm(), caECDHE_ECDSA_CHACHA20_POLY1305_SHA256);
    EXPECT_EQ(item->GetAsString(), "ECDHE_ECDSA_CHACHA20_POLY1305_SHA256");
}

// ---- RFC 7919 groups

TEST(HxSSLTypes, FiniteFieldPrimesAreRfc7919s) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("tls", "ffdhe.vec"));
    ASSERT_EQ(blocks.size(), 5u);
    // The blocks in the vector file must stand in the order of the enum, since g serves both as
    // block index and as group. The primes are compared as text, so the file has to use upper-case
    // digits without leading zeros.
    for (size_t g = 0; g < blocks.size(); ++g) {
        const TBigInteger& p = FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(g));
        EXPECT_EQ(p.ToStringRadix(16), blocks[g].at("Prime")) << blocks[g].at("Group");
        EXPECT_EQ(p.BitCount(), std::stoi(blocks[g].at("Bits")));
        EXPECT_EQ(blocks[g].at("Group"), "ffdhe" + blocks[g].at("Bits"));
        EXPECT_FALSE(blocks[g].at("X").empty());
        // One object per group for the whole process.
        EXPECT_EQ(&p, &FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(g)));
    }
    // 2048 bits make 2048 / 4 = 512 hex digits. These primes begin and end with 64 one bits, hence
    // 16 F digits at each end.
    const std::string hex = FFDHE_PRIME(ffDHE2048).ToStringRadix(16);
    EXPECT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 16), std::string(16, 'F'));
    EXPECT_EQ(hex.substr(hex.size() - 16), std::string(16, 'F'));
    EXPECT_EQ(FFDHE_G().ToString(), "2");
}

// The groups are numbered 0 to 4, so 5 is the first value past them. The handler for EHxError has
// to precede the one for Exception: in the other order the base handler would take both kinds and
// the distinction would go untested.
TEST(HxSSLTypes, FiniteFieldPrimeOutsideTheFiveIsAnInternalError) {
    try {
        FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(5));
        ADD_FAILURE() << "no error";
    } catch (const EHxError&) {
        ADD_FAILURE() << "an internal error is the base exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Internal error in FFDHE_PRIME.\r\nInvalid FFGType: 5");
    }
}

// ---- sessions and tickets

namespace {

// Adds no data, just a class of its own. NewInstance is what lets a list that holds base pointers
// create a copy of the derived class; without the override a copied ticket would come out as the
// base class.
class TTestTicketExt : public THxNewSessionTicket {
    TESSALY_CLASS(TTestTicketExt, THxNewSessionTicket)
public:
    std::unique_ptr<THxNewSessionTicket> NewInstance() const override {
        return std::make_unique<TTestTicketExt>();
    }
};

// Derives the distinguishing fields from mark so that mixed-up tickets show. Mark 2 gives
// ReceivedTime 1002, AgeAdd 0xA0B0C0D2, nonce {2}, 40 ticket bytes of 2 and 32 binder bytes of 3.
// With ext set the object is a TTestTicketExt behind the same base pointer.
std::unique_ptr<THxNewSessionTicket> Ticket(uint8_t mark, bool ext = false) {
    std::unique_ptr<THxNewSessionTicket> t = ext ? std::unique_ptr<THxNewSessionTicket>(new TTestTicketExt)
                                                 : std::make_unique<THxNewSessionTicket>();
    t->ReceivedTime = 1000u + mark;
    t->Lifetime = 7200;
    t->AgeAdd = 0xA0B0C0D0u + mark;
    t->Nonce = TBytes{mark};
    t->Ticket = TBytes(40, mark);
    t->Binder = TBytes(32, static_cast<uint8_t>(mark + 1));
    return t;
}

void FillSession(THxSSLSessionInfo& s) {
    s.SetResumable(true);
    s.SetCipherAlgorithm(caECDHE_RSA_AES_128_GCM_SHA256);
    s.SetProtocol(spTls12);
    s.SetSessionID(TBytes(32, 0x5A));
    s.SetMasterSecret(TBytes(48, 0x33));
    s.SetExtendedMasterSecret(true);
    s.AddTicket(Ticket(1));
    s.AddTicket(Ticket(2));
}

} // namespace

TEST(HxSSLTypes, NotResumableDropsKeyAndTicketsOnly) {
    THxSSLSessionInfo s;
    FillSession(s);
    s.SetResumable(false);
    EXPECT_TRUE(s.MasterSecret().empty());
    EXPECT_FALSE(s.ExtendedMasterSecret());
    EXPECT_EQ(s.Tickets().Count(), 0);
    EXPECT_EQ(s.CipherAlgorithm(), caECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(s.Protocol(), spTls12);
    EXPECT_EQ(s.SessionID(), TBytes(32, 0x5A));
    // Setting an empty secret on a session that has none left must be harmless.
    s.SetMasterSecret(TBytes());
    EXPECT_TRUE(s.MasterSecret().empty());
}

TEST(HxSSLTypes, AssignedSessionKeepsItsOwnSecret) {
    THxSSLSessionInfo source;
    FillSession(source);
    source.SetTicketCounter(3);
    source.SetTicketNonce(TBytes{0, 3});
    THxSSLSessionInfo copy;
    copy.Assign(&source);
    // Separate buffers matter because the source is cleared next: with shared storage the copy
    // would lose its secret too.
    EXPECT_NE(copy.MasterSecret().data(), source.MasterSecret().data());
    source.Clear();
    EXPECT_EQ(copy.MasterSecret(), TBytes(48, 0x33));
    EXPECT_TRUE(copy.Resumable());
    EXPECT_TRUE(copy.ExtendedMasterSecret());
    EXPECT_EQ(copy.TicketCounter(), 3);
    EXPECT_EQ(copy.TicketNonce(), TBytes({0, 3}));
    ASSERT_EQ(copy.Tickets().Count(), 2);
    EXPECT_EQ(copy.Tickets().Tickets(1)->AgeAdd, 0xA0B0C0D2u);

    // Assign accepts an object of an unrelated class at compile time, so the mismatch has to be
    // refused at run time.
    TBigInteger notASession;
    EXPECT_THROW(copy.Assign(&notASession), Exception);
}

TEST(HxSSLTypes, TicketListCopiesTicketsWithTheirOwnClass) {
    THxNewSessionTicketList source;
    source.Add(Ticket(1, true));
    source.Add(Ticket(2));
    source.Add(Ticket(3, true));
    THxNewSessionTicketList copy;
    // Already in the target before Assign. The count of 3 rather than 4 afterwards shows that
    // Assign replaces the contents and does not append.
    copy.Add(Ticket(9));
    copy.Assign(source);
    ASSERT_EQ(copy.Count(), 3);
    ASSERT_EQ(source.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        const THxNewSessionTicket* a = source.Tickets(i);
        const THxNewSessionTicket* b = copy.Tickets(i);
        EXPECT_NE(a, b);
        EXPECT_EQ(std::string(a->ClassName()), std::string(b->ClassName())) << i;
        EXPECT_EQ(b->ReceivedTime, a->ReceivedTime);
        EXPECT_EQ(b->Lifetime, a->Lifetime);
        EXPECT_EQ(b->AgeAdd, a->AgeAdd);
        EXPECT_EQ(b->Nonce, a->Nonce);
        EXPECT_EQ(b->Ticket, a->Ticket);
        EXPECT_EQ(b->Binder, a->Binder);
    }
    EXPECT_NE(dynamic_cast<const TTestTicketExt*>(copy.Tickets(0)), nullptr);
    EXPECT_EQ(dynamic_cast<const TTestTicketExt*>(copy.Tickets(1)), nullptr);
    // Replaces the ticket in that slot and hands its ownership to the list. Valid indexes stay 0
    // to 2, so 3 is the first to raise.
    copy.SetTickets(1, Ticket(7));
    EXPECT_EQ(copy.Tickets(1)->Nonce, TBytes{7});
    EXPECT_THROW(copy.Tickets(3), EListError);
}

// ---- asynchronous result

TEST(HxSSLTypes, AsyncResultCompletesOnce) {
    int calls = 0;
    TObject state;
    auto result = THxAsyncResult::Create(
        [&](const IHxAsyncResultPtr& r) {
            ++calls;
            EXPECT_TRUE(r->IsCompleted());
            EXPECT_EQ(r->AsyncState(), &state);
        },
        &state);
    EXPECT_FALSE(result->IsCompleted());
    EXPECT_FALSE(result->AsyncWaitHandle()->IsSet());
    // The first completion wins: the second call neither runs the callback again nor wipes out the
    // stored failure.
    result->Complete(std::make_exception_ptr(std::runtime_error("failed")));
    result->Complete(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(result->AsyncWaitHandle()->IsSet());
    // CheckException hands the stored failure over once and forgets it, so the second call passes.
    EXPECT_THROW(result->CheckException(), std::runtime_error);
    EXPECT_NO_THROW(result->CheckException());

    auto late = THxAsyncResult::Create(nullptr, nullptr);
    late->Complete(nullptr);
    EXPECT_TRUE(late->AsyncWaitHandle()->IsSet()) << "a handle made after completion starts signalled";
}

TEST(HxSSLTypes, AsyncResultSignalsWaitersWhenTheCallbackRaises) {
    TCriticalSection lock;
    bool lockFreeDuringCallback = false;
    auto result = THxAsyncResult::Create(
        [&](const IHxAsyncResultPtr&) {
            // The lock is tried from another thread because its owner might be let in again even
            // while holding it. The join keeps the callback running until the answer is known.
            std::thread other([&] {
                lockFreeDuringCallback = lock.TryEnter();
                if (lockFreeDuringCallback)
                    lock.Leave();
            });
            other.join();
            throw std::runtime_error("callback failed");
        },
        nullptr, &lock);
    // Taken before completion, so Complete itself has to signal it. The waiter uses a bare
    // pointer, which stays valid because result outlives the join below.
    TEvent* handle = result->AsyncWaitHandle();
    std::thread waiter([&] { EXPECT_EQ(handle->WaitFor(60000), wrSignaled); });
    // Complete gives up the caller's lock round the callback and takes it back, so the caller must
    // hold it on entry. When the callback throws, the lock must still be retaken and the event set
    // before the exception gets out.
    lock.Enter();
    EXPECT_THROW(result->Complete(nullptr), std::runtime_error);
    // The lock is the caller's again after the call.
    bool heldAgain = false;
    // A failed TryEnter on a second thread means the lock is held. If it succeeds, the same thread
    // has to leave it again.
    std::thread probe([&] {
        heldAgain = !lock.TryEnter();
        if (!heldAgain)
            lock.Leave();
    });
    probe.join();
    lock.Leave();
    waiter.join();
    EXPECT_TRUE(lockFreeDuringCallback);
    EXPECT_TRUE(heldAgain);
    EXPECT_TRUE(handle->IsSet());
}
