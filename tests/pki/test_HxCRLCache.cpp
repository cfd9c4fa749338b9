// Revocation lists obtained for certificate checks: the cache folder, downloads from a
// local HTTP server made of python's http.server (tests/pki/peers/crl_server.py:
// lists, a 404, a body that is no list, a redirection loop, a stalled reply), through
// tinyproxy and dante, and the event as the last resort.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestUtil.h"
#include "TricklePeer.h"
#include "pki/HxCRLCache.h"
#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlThreads.h"
#include "transport/HxHttpHeaders.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

// The CRL server peer, on a free port, with its files in a folder of its own.
struct TCRLServer {
    TTempDir Dir;
    std::unique_ptr<TPeerProcess> Process;
    int Port = 0;
    TCRLServer() {
        const std::string script = VectorFile("../pki/peers", "crl_server.py").string();
        Process =
            std::make_unique<TPeerProcess>(std::vector<std::string>{"/usr/bin/python3", script, Dir.Path()});
        const std::string line = Process->ReadLine();
        if (line.rfind("PORT ", 0) == 0)
            Port = std::stoi(line.substr(5));
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    void Stop() { Process.reset(); }
    // The test a check that trusts the server's CA gives: the list's signature holds
    // under the CA.
    THxCRLTrustedTest Trusted() const {
        auto ca = THxCertificate::Create(TunnelInstance());
        ca->ImportFromFile(Dir.Path() + "/ca.pem");
        return [ca](THxCRL& crl) { return crl.VerifySignature(ca.get()); };
    }
};

std::unique_ptr<THxFileStorage> MakeCache(THxInstance& instance, const std::string& path) {
    auto cache = std::make_unique<THxFileStorage>(nullptr, instance);
    cache->SetPath(path);
    return cache;
}

// Points the instance's cache at a folder of the test's and puts the process's own
// back at the end.
struct TCacheScope {
    THxInstance& Instance;
    std::string Path;
    TCacheScope(THxInstance& instance, const std::string& path) : Instance(instance), Path(path) {
        Restart();
    }
    // A new cache object over the same folder, as another process (or the other
    // instance) would have: it reads the folder afresh.
    void Restart() {
        Instance.CRLCacheStorageObject().Stop();
        if (!Path.empty())
            Instance.CRLCacheStorageObject().Start(MakeCache(Instance, Path));
    }
    ~TCacheScope() {
        Instance.CRLCacheStorageObject().Stop();
        if (!CRLCachePath().empty())
            Instance.CRLCacheStorageObject().Start(MakeCache(Instance, CRLCachePath()));
    }
};

std::unique_ptr<THxGeneralNames> PointNames(const std::vector<std::string>& urls) {
    auto names = std::make_unique<THxGeneralNames>();
    for (const std::string& url : urls) {
        auto name = std::make_unique<THxGeneralName>();
        name->SetKind("uniformResourceIdentifier");
        name->SetValue(url);
        names->Add(std::move(name));
    }
    return names;
}

struct TEventLog {
    int Calls = 0;
    bool LastUpdate = false;
    std::shared_ptr<THxCRL> Answer;
    THxObtainCRLEvent Event() {
        return [this](TObject*, const THxGeneralNames&, bool update, std::shared_ptr<THxCRL>& crl) {
            ++Calls;
            LastUpdate = update;
            crl = Answer;
        };
    }
};

std::shared_ptr<THxCRL> Obtain(THxInstance& instance, const std::unique_ptr<THxGeneralNames>& names,
                               bool update, THxStorage* storage = nullptr,
                               const THxObtainCRLEvent& event = nullptr, bool allow = true,
                               const TProxyOptions* proxy = nullptr, const THxCRLTrustedTest& trusted = {}) {
    std::shared_ptr<THxCRL> crl;
    ObtainCRL(instance, nullptr, storage, allow, proxy, event, *names, update, crl, 0, trusted);
    return crl;
}

size_t FilesIn(const std::string& folder) {
    if (!fs::exists(folder))
        return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(HxCRLCache, ItemNameIsTheSha1OfTheUrl) {
    const std::string url = "http://crl.example.test/ca.crl";
    TTempDir dir;
    const std::string file = dir.Write("url", url);
    const std::string sum = [&] {
        TPeerProcess p({"/usr/bin/sha1sum", file});
        return p.ReadLine().substr(0, 40);
    }();
    EXPECT_EQ(GetItemNameByUrl(url), sum);
    EXPECT_NE(GetItemNameByUrl("HTTP://crl.example.test/ca.crl"), sum);
}

TEST(HxCRLCache, NoCacheWithoutHome) {
    const char* old = getenv("HOME");
    const std::string saved = old ? old : "";
    unsetenv("HOME");
    EXPECT_EQ(CRLCachePath(), "");
    setenv("HOME", "", 1);
    EXPECT_EQ(CRLCachePath(), "");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(CRLCachePath(), "/home/someone/CRL");
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

// The first check downloads and writes <sha1>.crl; later ones, in a new cache object
// (another process, or the other instance) and with the server gone, find the file.
TEST(HxCRLCache, DownloadIsCachedAndFoundOffline) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir home;
    const std::string folder = home.Path() + "/CRL";
    TCacheScope road(DatabaseRoadInstance(), folder);
    TCacheScope tunnel(TunnelInstance(), folder);

    const std::string url = server.Url("/crl.der");
    // LDAP and an upper-case scheme are passed over; the first http name is used.
    const auto names = PointNames(
        {"ldap://ldap.example.test/cn=CA", "HTTP://127.0.0.1:1/never", url, server.Url("/crl.pem")});
    auto crl =
        Obtain(DatabaseRoadInstance(), names, false, nullptr, nullptr, true, nullptr, server.Trusted());
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->Name(), GetItemNameByUrl(url));
    EXPECT_EQ(crl->GetRevokedCertificates()->Count(), 1);
    const std::string file = folder + "/" + GetItemNameByUrl(url) + ".crl";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::directory_iterator(folder)->path(), file); // no temporary file left

    server.Stop();
    tunnel.Restart();
    auto again = Obtain(TunnelInstance(), names, false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetRawData(), crl->GetRawData());
    EXPECT_EQ(&again->Instance(), &TunnelInstance());
    road.Restart();
    ASSERT_NE(Obtain(DatabaseRoadInstance(), names, false), nullptr);

    // Asked for a fresh copy with the server gone and no event: nothing, and the copy it
    // had (out of date, or refused on its signature, for the check that asks) is gone.
    EXPECT_EQ(Obtain(DatabaseRoadInstance(), names, true), nullptr);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Obtain(DatabaseRoadInstance(), names, false), nullptr);
    // Without downloads the event decides, and is told it is asked for an update.
    TEventLog log;
    EXPECT_EQ(Obtain(DatabaseRoadInstance(), names, true, nullptr, log.Event(), false), nullptr);
    EXPECT_EQ(log.Calls, 1);
    EXPECT_TRUE(log.LastUpdate);
}

// Two callers refreshing one list at once: the second waits for the first's download
// and takes its list; the server is asked once and the cache holds one copy.
TEST(HxCRLCache, OneDownloadPerListAtATime) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir home;
    const std::string folder = home.Path() + "/CRL";
    TCacheScope road(DatabaseRoadInstance(), folder);
    const auto names = PointNames({server.Url("/held")});
    std::shared_ptr<THxCRL> first, second;
    const THxCRLTrustedTest trusted = server.Trusted();
    const auto obtain = [&] {
        return Obtain(DatabaseRoadInstance(), names, true, nullptr, nullptr, true, nullptr, trusted);
    };
    std::thread a([&] { first = obtain(); });
    // The server holds the first download until the second caller waits for it.
    EXPECT_EQ(server.Process->ReadLine(), "GET /held");
    std::thread b([&] { second = obtain(); });
    for (int i = 0; i < 5000 && CRLDownloadWaiters() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(CRLDownloadWaiters(), 1);
    std::ofstream(server.Dir.Path() + "/release").put('x');
    a.join();
    b.join();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(CRLDownloadWaiters(), 0);
    EXPECT_EQ(server.Process->ReadLine(200), ""); // no second request
    EXPECT_EQ(DatabaseRoadInstance().CRLCacheStorage()->GetCRLs()->Count(), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // The next refresh downloads again.
    ASSERT_NE(obtain(), nullptr);
    EXPECT_EQ(server.Process->ReadLine(), "GET /held");
}

// Two checks of different trust sharing one download: each keeps the list only under its
// own test. The downloader's decides the cache, the waiter's its own storage's copy; a
// list one trusts is never kept for the other.
TEST(HxCRLCache, ASharedDownloadIsKeptUnderEachCallersOwnTest) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    const std::string url = server.Url("/held");
    const THxCRLTrustedTest ca = server.Trusted();
    const THxCRLTrustedTest nobody = [](THxCRL&) { return false; };
    for (const bool downloaderTrusts : {true, false}) {
        SCOPED_TRACE(downloaderTrusts ? "the downloader trusts the list" : "the waiter trusts the list");
        TTempDir home;
        const std::string folder = home.Path() + "/CRL";
        TCacheScope road(DatabaseRoadInstance(), folder);
        std::unique_ptr<THxMemoryStorage> storages[2];
        std::shared_ptr<THxCRL> mine[2];
        for (int i = 0; i < 2; ++i) {
            storages[i] = std::make_unique<THxMemoryStorage>(nullptr, DatabaseRoadInstance());
            mine[i] = THxCRL::Create(DatabaseRoadInstance());
            mine[i]->LoadFromFile(server.Dir.Path() + "/forged.der");
            mine[i]->SetName(GetItemNameByUrl(url));
            storages[i]->GetCRLs()->Add(mine[i]);
        }
        const THxCRLTrustedTest tests[2] = {downloaderTrusts ? ca : nobody, downloaderTrusts ? nobody : ca};
        std::shared_ptr<THxCRL> got[2];
        const auto obtain = [&](int i) {
            got[i] = Obtain(DatabaseRoadInstance(), PointNames({url}), true, storages[i].get(), nullptr, true,
                            nullptr, tests[i]);
        };
        fs::remove(server.Dir.Path() + "/release");
        std::thread a(obtain, 0);
        EXPECT_EQ(server.Process->ReadLine(), "GET /held");
        std::thread b(obtain, 1);
        for (int i = 0; i < 5000 && CRLDownloadWaiters() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::ofstream(server.Dir.Path() + "/release").put('x');
        a.join();
        b.join();
        ASSERT_NE(got[0], nullptr);
        EXPECT_EQ(got[1], got[0]);
        EXPECT_EQ(FilesIn(folder), downloaderTrusts ? 1u : 0u);
        EXPECT_EQ(storages[0]->GetCRLs()->FindCRL(GetItemNameByUrl(url)) == mine[0], !downloaderTrusts);
        EXPECT_EQ(storages[1]->GetCRLs()->FindCRL(GetItemNameByUrl(url)) == mine[1], downloaderTrusts);
    }
}

TEST(HxCRLCache, UpdateReplacesTheStoredAndTheCachedCopy) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir home;
    const std::string folder = home.Path() + "/CRL";
    TCacheScope road(DatabaseRoadInstance(), folder);
    const std::string url = server.Url("/crl.pem");
    const auto names = PointNames({url});

    // The application's storage holds a copy under the URL's name: it is the answer,
    // without download.
    THxMemoryStorage storage(nullptr, DatabaseRoadInstance());
    auto mine = THxCRL::Create(DatabaseRoadInstance());
    mine->LoadFromFile(server.Dir.Path() + "/crl.der");
    mine->SetName(GetItemNameByUrl(url));
    storage.GetCRLs()->Add(mine);
    EXPECT_EQ(Obtain(DatabaseRoadInstance(), names, false, &storage), mine);
    EXPECT_FALSE(fs::exists(folder));

    const THxCRLTrustedTest trusted = server.Trusted();
    auto fresh = Obtain(DatabaseRoadInstance(), names, true, &storage, nullptr, true, nullptr, trusted);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, mine);
    EXPECT_TRUE(fs::exists(folder + "/" + GetItemNameByUrl(url) + ".crl"));
    auto stored = storage.GetCRLs()->FindCRL(GetItemNameByUrl(url));
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, mine);
    EXPECT_EQ(stored->GetRawData(), fresh->GetRawData());
    EXPECT_EQ(storage.GetCRLs()->Count(), 1);

    // A read-only storage keeps its copy; the download is still the answer.
    storage.SetReadOnly(true);
    auto third = Obtain(DatabaseRoadInstance(), names, true, &storage, nullptr, true, nullptr, trusted);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(storage.GetCRLs()->Count(), 1);
}

// Nothing of a list is kept before its signature holds: a list of the CA's name signed
// by another key, or any list when the caller gives no test, is handed back (the check
// that asked refuses it) but written nowhere, neither to the cache folder nor in place
// of the caller's stored copy. The CA's own list is kept.
TEST(HxCRLCache, ADownloadIsKeptOnlyOnceItsSignatureHolds) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir home;
    const std::string folder = home.Path() + "/CRL";
    TCacheScope road(DatabaseRoadInstance(), folder);
    const THxCRLTrustedTest trusted = server.Trusted();
    THxMemoryStorage storage(nullptr, DatabaseRoadInstance());
    auto mine = THxCRL::Create(DatabaseRoadInstance());
    mine->LoadFromFile(server.Dir.Path() + "/crl.der");
    mine->SetName(GetItemNameByUrl(server.Url("/forged")));
    storage.GetCRLs()->Add(mine);
    const struct {
        const char* Path;
        bool Test;
        bool Kept;
    } cases[] = {{"/forged", true, false}, {"/crl.der", false, false}, {"/crl.der", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + (c.Test ? " tested" : " untested"));
        auto crl = Obtain(DatabaseRoadInstance(), PointNames({server.Url(c.Path)}), true, &storage, nullptr,
                          true, nullptr, c.Test ? trusted : THxCRLTrustedTest());
        ASSERT_NE(crl, nullptr);
        EXPECT_EQ(crl->StorageList() != nullptr, c.Kept);
        EXPECT_EQ(FilesIn(folder), c.Kept ? 1u : 0u);
    }
    EXPECT_EQ(storage.GetCRLs()->FindCRL(GetItemNameByUrl(server.Url("/forged"))), mine);
}

// A copy in the cache that the asking check does not trust (planted, or kept by a check
// that trusted another signer) does not hide the caller's stored copy that it does,
// however late a next update it names: without downloads the check would have been
// left with no list at all.
TEST(HxCRLCache, ACopyTheCheckTrustsIsTheAnswer) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir home;
    const std::string folder = home.Path() + "/CRL";
    TCacheScope road(DatabaseRoadInstance(), folder);
    const std::string url = server.Url("/crl.der");
    fs::create_directories(folder);
    fs::copy_file(server.Dir.Path() + "/forged.der", folder + "/" + GetItemNameByUrl(url) + ".crl");
    road.Restart();
    THxMemoryStorage storage(nullptr, DatabaseRoadInstance());
    auto mine = THxCRL::Create(DatabaseRoadInstance());
    mine->LoadFromFile(server.Dir.Path() + "/crl.der");
    mine->SetName(GetItemNameByUrl(url));
    storage.GetCRLs()->Add(mine);
    const auto names = PointNames({url});
    EXPECT_EQ(
        Obtain(DatabaseRoadInstance(), names, false, &storage, nullptr, false, nullptr, server.Trusted()),
        mine);
    // Without a test the later next update is the answer, as before.
    const auto untested = Obtain(DatabaseRoadInstance(), names, false, &storage, nullptr, false);
    ASSERT_NE(untested, nullptr);
    EXPECT_NE(untested, mine);
}

// A 404, a body that is no list, a redirection loop and a stalled reply all end in
// the event within the time-outs; a redirection to a list is followed.
TEST(HxCRLCache, FailedDownloadsFallThroughToTheEvent) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir home;
    TCacheScope road(DatabaseRoadInstance(), home.Path() + "/CRL");
    auto answer = THxCRL::Create(DatabaseRoadInstance());
    answer->LoadFromFile(server.Dir.Path() + "/crl.der");
    for (const char* path : {"/missing", "/bad", "/loop", "/stall"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Obtain(DatabaseRoadInstance(), PointNames({server.Url(path)}), false), nullptr) << path;
        TEventLog log;
        log.Answer = answer;
        if (std::string(path) != "/stall") {
            EXPECT_EQ(
                Obtain(DatabaseRoadInstance(), PointNames({server.Url(path)}), false, nullptr, log.Event()),
                answer)
                << path;
            EXPECT_EQ(log.Calls, 1) << path;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::seconds(HxCRLCacheConsts::DownloadTimeout * 3))
            << path;
    }
    EXPECT_FALSE(fs::exists(home.Path() + "/CRL"));
    EXPECT_NE(Obtain(DatabaseRoadInstance(), PointNames({server.Url("/redir")}), false), nullptr);

    try {
        THxCRL::LoadFromUrl(TunnelInstance(), server.Url("/missing"), nullptr);
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.NumericStatusCode(), 404);
    }
    // Bodies past the cap and other schemes are refused before anything is decoded.
    try {
        THxCRL::LoadFromUrl(DatabaseRoadInstance(), server.Url("/huge"), nullptr);
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.Message(), Format("The revocation list at \"%s\" is larger than %d bytes",
                                      server.Url("/huge"), HxCRLCacheConsts::MaxCRLSize));
    }
    // Without a length the body is read up to the cap, and refused past it.
    try {
        THxCRL::LoadFromUrl(DatabaseRoadInstance(), server.Url("/huge-unsized"), nullptr);
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.Message(), Format("The revocation list at \"%s\" is larger than %d bytes",
                                      server.Url("/huge-unsized"), HxCRLCacheConsts::MaxCRLSize));
    }
    try {
        THxCRL::LoadFromUrl(TunnelInstance(), "ftp://127.0.0.1:1/ca.crl", nullptr);
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.Message(),
                  "Revocation lists are downloaded over http or https only: \"ftp://127.0.0.1:1/ca.crl\"");
    }
    try {
        THxCRL::LoadFromUrl(TunnelInstance(), server.Url("/bad"), nullptr);
        ADD_FAILURE();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.Message(), "Wrong CRL context");
    }
}

// A list server that sends an octet just inside each read's time-out ends the download
// at its one bound of 15 s as a whole, on both instances' roads, and the list counts as
// not found (a body of 1,000,000 octets sent so took the handshake past 180 s).
TEST(HxCRLCache, ATrickledDownloadEndsAtItsBoundAsAWhole) {
    TTricklePeer server({"--wait-for", "\\r\\n\\r\\n", "--send",
                         "HTTP/1.1 200 OK\\r\\nContent-Length: 1000000\\r\\n\\r\\n0123456789abcdef",
                         "--trickle-after", "\\r\\n\\r\\n", "--gap", "5"});
    ASSERT_TRUE(server.Started());
    TTempDir home;
    TCacheScope road(DatabaseRoadInstance(), home.Path() + "/CRL");
    TCacheScope tunnel(TunnelInstance(), home.Path() + "/CRL");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/ca.crl";
    std::shared_ptr<THxCRL> found[2];
    int64_t ms[2] = {0, 0};
    THxInstance* instances[2] = {&DatabaseRoadInstance(), &TunnelInstance()};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            const auto start = std::chrono::steady_clock::now();
            found[i] = Obtain(*instances[i], PointNames({url}), false);
            ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          start)
                        .count();
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(found[i], nullptr) << i;
        EXPECT_GE(ms[i], HxCRLCacheConsts::DownloadTimeout * 1000 - 100) << i;
        // The margin is for a loaded machine; a second bound would take 30 s.
        EXPECT_LT(ms[i], HxCRLCacheConsts::DownloadTimeout * 1000 + 6000) << i;
    }
}

// A body with no length that trickles in (the connection's end would end it) is held to
// the caller's bound as a whole too: 4,000 octets at 100 a second are no list after 1 s.
TEST(HxCRLCache, AnUnsizedTrickledBodyEndsAtTheCallersBound) {
    TTricklePeer server({"--wait-for", "\\r\\n\\r\\n", "--send",
                         "HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n\\r\\n" + std::string(4000, 'x'),
                         "--trickle-after", "\\r\\n\\r\\n", "--gap", "0.01"});
    ASSERT_TRUE(server.Started());
    TTempDir home;
    TCacheScope road(DatabaseRoadInstance(), home.Path() + "/CRL");
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/ca.crl";
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<THxCRL> crl;
    ObtainCRL(DatabaseRoadInstance(), nullptr, nullptr, true, nullptr, nullptr, *PointNames({url}), false,
              crl, GetMonotonicTickCount64() + 1000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(crl, nullptr);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 5000);
}

// The caller's own bound (a handshake's time-out) ends a stalled download, and a wait
// for another caller's download of the same list, when it comes first: each before had
// its own bound only (15 s, and up to ten minutes for the wait). Once it passed no
// download starts. The bounds are loose.
TEST(HxCRLCache, TheCallersDeadlineEndsADownloadAndAWait) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir home;
    TCacheScope road(DatabaseRoadInstance(), home.Path() + "/CRL");
    const auto obtain = [&](const std::string& path, uint64_t deadline) {
        std::shared_ptr<THxCRL> crl;
        ObtainCRL(DatabaseRoadInstance(), nullptr, nullptr, true, nullptr, nullptr,
                  *PointNames({server.Url(path)}), true, crl, deadline);
        return crl;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(obtain("/stall", GetMonotonicTickCount64() + 1000), nullptr);
    EXPECT_EQ(server.Process->ReadLine(), "GET /stall");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));

    // The first caller's download is held by the server; the second waits for it until
    // its own deadline.
    std::shared_ptr<THxCRL> first;
    std::thread holder([&] { first = obtain("/held", 0); });
    EXPECT_EQ(server.Process->ReadLine(), "GET /held");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(obtain("/held", GetMonotonicTickCount64() + 1000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    std::ofstream(server.Dir.Path() + "/release").put('x');
    holder.join();
    EXPECT_NE(first, nullptr);

    // A deadline that passed asks the server nothing.
    EXPECT_EQ(obtain("/crl.pem", GetMonotonicTickCount64() - 1), nullptr);
    EXPECT_EQ(server.Process->ReadLine(200), "");
    EXPECT_NE(obtain("/crl.pem", GetMonotonicTickCount64() + 60000), nullptr);
}

TEST(HxCRLCache, WithoutACacheDownloadsAreNotKept) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TCacheScope none(TunnelInstance(), "");
    EXPECT_EQ(TunnelInstance().CRLCacheStorage(), nullptr);
    auto crl = Obtain(TunnelInstance(), PointNames({server.Url("/crl.der")}), false);
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->StorageList(), nullptr);
}

TEST(HxCRLCache, DownloadsThroughProxies) {
    TCRLServer server;
    ASSERT_GT(server.Port, 0);
    TTempDir dir;
    std::vector<std::unique_ptr<TPeerProcess>> proxies;
    std::vector<std::pair<int, TQvSocksVersion>> ports;
    const std::string tinyproxy = FindProgram("tinyproxy");
    if (!tinyproxy.empty()) {
        const int port = FreePort();
        const std::string conf = dir.Write(
            "tinyproxy.conf",
            Format("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n",
                   port));
        proxies.push_back(
            std::make_unique<TPeerProcess>(std::vector<std::string>{tinyproxy, "-d", "-c", conf}));
        ports.push_back({port, svNoSocks});
    }
    const std::string danted = FindProgram("danted");
    if (!danted.empty()) {
        const int port = FreePort();
        const std::string conf =
            dir.Write("danted.conf", Format("logoutput: stderr\ninternal: 127.0.0.1 port = %d\n"
                                            "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                            "user.privileged: root\nuser.unprivileged: nobody\n"
                                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n",
                                            port));
        proxies.push_back(std::make_unique<TPeerProcess>(
            std::vector<std::string>{danted, "-f", conf, "-N", "1", "-p", dir.Path() + "/danted.pid"}));
        ports.push_back({port, svSocks5});
    }
    if (ports.empty())
        GTEST_SKIP() << "neither tinyproxy nor dante-server is installed";
    TCacheScope none(DatabaseRoadInstance(), "");
    for (const auto& [port, version] : ports) {
        ASSERT_TRUE(WaitForPort(port));
        const TProxyOptions proxy = LoopbackProxy(port, version);
        auto crl = Obtain(DatabaseRoadInstance(), PointNames({server.Url("/crl.der")}), false, nullptr,
                          nullptr, true, &proxy);
        EXPECT_NE(crl, nullptr) << "proxy version " << int(version);
    }
    const std::string log = server.Process->ReadLine(5000);
    EXPECT_EQ(log, "GET /crl.der");
}

} // namespace
} // namespace tessaly
