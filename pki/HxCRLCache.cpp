#include "pki/HxCRLCache.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxFileStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/HxHttpSettings.h"

namespace tessaly {

std::string GetItemNameByUrl(const std::string& url) {
    const TBytes digest = CipherFactory::CreateHash(haSHA1)->ComputeHash(TBytes(url.begin(), url.end()));
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

std::string CRLCachePath() {
    const std::string home = GetHomeDir();
    if (home.empty())
        return "";
    return home + "/" + HxCRLCacheConsts::SCacheFolder;
}

// ---- download

namespace {

// One GET through the HTTP client, which follows the redirects (at most
// MaxRedirections) and raises for any status of 400 or above.
TBytes Download(const THxInstance& instance, const std::string& url, const TProxyOptions* proxyOptions,
                uint64_t deadline) {
    std::unique_ptr<THxHttpWebRequestBase> request;
    if (instance.Kind() == hiDatabaseRoad) {
        request = std::make_unique<TQvHttpWebRequest>(url);
    } else {
        auto own = std::make_unique<THxHttpWebRequest>(url);
        // The server of an https list is checked without revocation lists: checking it
        // with them would ask for lists again, and a server whose own certificate names
        // the list it serves would wait for its own download. The list needs no more:
        // its signature is checked against its issuer before it is believed.
        if (own->SSLOptions() != nullptr)
            own->SSLOptions()->SetDisableCRLValidation(true);
        request = std::move(own);
    }
    if (proxyOptions != nullptr) {
        THxWebProxy proxy;
        proxy.SetAddress(proxyOptions->Hostname());
        proxy.SetPort(proxyOptions->Port());
        proxy.Credentials()->SetUserName(proxyOptions->Username());
        proxy.Credentials()->SetPassword(proxyOptions->Password());
        proxy.SetSocksVersion(proxyOptions->SocksVersion());
        proxy.SetUseSystemSettings(proxyOptions->UseSystemSettings());
        request->SetProxy(&proxy);
    }
    request->SetReadWriteTimeout(HxCRLCacheConsts::DownloadTimeout);
    // One bound for the whole download, redirections, heads and body: a server sending
    // an octet just inside each read's time-out cannot hold the handshake that asked.
    // The caller's own, when earlier, ends it sooner.
    const uint64_t own =
        GetMonotonicTickCount64() + static_cast<uint64_t>(HxCRLCacheConsts::DownloadTimeout) * 1000u;
    request->SetDeadline(deadline != 0 ? std::min(own, deadline) : own);
    request->SetMaximumAutomaticRedirections(HxCRLCacheConsts::MaxRedirections);
    request->ParseAddress();
    if (!SameText(request->Protocol(), "http:") && !SameText(request->Protocol(), "https:"))
        throw HttpException(Format(HxCRLCacheConsts::SOnlyHttp, url));
    const std::unique_ptr<THxHttpWebResponse> response = request->GetResponse();
    // A length announced past the cap is refused before a byte of the body is read:
    // reading it first only to refuse it spent the download's whole time on nothing.
    if (response->ContentLength() > HxCRLCacheConsts::MaxCRLSize)
        throw HttpException(Format(HxCRLCacheConsts::SCRLTooLarge, url, HxCRLCacheConsts::MaxCRLSize));
    // Read straight into the body. A length given is room taken once, and the body ends
    // there; without one the room doubles, never past the cap: 32 KiB pieces appended
    // to a growing body held half as much again while its last growth copied it. One
    // octet past the cap is room enough to see a body that goes past it.
    const size_t cap = static_cast<size_t>(HxCRLCacheConsts::MaxCRLSize);
    const size_t piece = static_cast<size_t>(HxCRLCacheConsts::ReadPieceSize);
    const int64_t announced = response->ContentLength();
    TBytes body;
    size_t room = 0;
    if (announced >= 0) {
        room = static_cast<size_t>(announced);
        body.reserve(room);
    }
    size_t size = 0;
    while (announced < 0 || size < room) {
        if (announced < 0 && room - size < piece) {
            room = std::min(std::max(room * 2, size + piece), cap + 1);
            body.reserve(room);
        }
        const size_t want = std::min(piece, room - size);
        if (want == 0)
            throw HttpException(Format(HxCRLCacheConsts::SCRLTooLarge, url, HxCRLCacheConsts::MaxCRLSize));
        body.resize(size + want);
        const int32_t n = response->Read(body.data(), static_cast<int32_t>(size), static_cast<int32_t>(want));
        if (n <= 0)
            break;
        size += static_cast<size_t>(n);
        if (size > cap)
            throw HttpException(Format(HxCRLCacheConsts::SCRLTooLarge, url, HxCRLCacheConsts::MaxCRLSize));
    }
    body.resize(size);
    return body;
}

std::shared_ptr<THxCRL> LoadCRLFromUrl(const THxInstance& instance, const std::string& url,
                                       const TProxyOptions* proxyOptions, uint64_t deadline) {
    // The body becomes the list's bytes as it is: a copy for a stream and another for
    // the list made a list at the size cap cost three times its bytes before its
    // signature was looked at.
    TBytes body = Download(instance, url, proxyOptions, deadline);
    auto crl = THxCRL::Create(instance);
    crl->SetName(GetItemNameByUrl(url));
    crl->LoadFromBytes(std::move(body));
    return crl;
}

} // namespace

std::shared_ptr<THxCRL> THxCRL::LoadFromUrl(const THxInstance& instance, const std::string& url,
                                            const TProxyOptions* proxyOptions) {
    return LoadCRLFromUrl(instance, url, proxyOptions, 0);
}

// ---- look-up

namespace {

std::shared_ptr<THxCRL> FindQuietly(THxStorage* storage, const std::string& name) {
    if (storage == nullptr)
        return nullptr;
    try {
        auto crl = storage->GetCRLs()->FindCRL(name);
        // An entry whose file no longer reads is no copy.
        if (crl && !crl->Ready())
            return nullptr;
        return crl;
    } catch (const Exception&) {
        return nullptr;
    }
}

// One download of a list in progress: callers that want the same list from the same
// cache meanwhile wait for its result instead of downloading and writing it again.
struct TCRLDownload {
    TEvent Done;
    std::shared_ptr<THxCRL> Result;
};

std::mutex& DownloadsLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::pair<const THxStorage*, std::string>, std::shared_ptr<TCRLDownload>>& Downloads() {
    static std::map<std::pair<const THxStorage*, std::string>, std::shared_ptr<TCRLDownload>> downloads;
    return downloads;
}

std::atomic<int32_t> DownloadWaiters{0};

// Of the cache's copy and the storage's, the one whose signature holds for the asking
// check when only one's does: a copy the cache kept for a check that trusted another
// signer (or one put in its folder by hand) names whatever next update it likes, and
// would hide the storage's good copy from a check that cannot download another.
// Otherwise the later next update, the storage's on a tie.
std::shared_ptr<THxCRL> LaterOrTrusted(const std::shared_ptr<THxCRL>& cached,
                                       const std::shared_ptr<THxCRL>& stored,
                                       const THxCRLTrustedTest& trusted) {
    if (trusted) {
        const auto holds = [&](THxCRL& crl) {
            try {
                return trusted(crl);
            } catch (const Exception&) {
                return false;
            }
        };
        const bool cachedHolds = holds(*cached);
        if (cachedHolds != holds(*stored))
            return cachedHolds ? cached : stored;
    }
    return cached->GetNextUpdate() > stored->GetNextUpdate() ? cached : stored;
}

// Takes a copy out of a storage, its file too; a storage that refuses keeps it.
void DropQuietly(THxStorage& storage, const std::shared_ptr<THxCRL>& crl) {
    try {
        storage.GetCRLs()->Remove(crl);
    } catch (const Exception&) {
    }
}

// Moves a fresh copy into the list in place of the old one.
void Replace(THxStorage& storage, const std::shared_ptr<THxCRL>& old, const std::shared_ptr<THxCRL>& fresh) {
    auto list = storage.GetCRLs();
    if (old)
        list->Remove(old);
    list->Add(fresh, false);
}

} // namespace

int32_t CRLDownloadWaiters() {
    return DownloadWaiters.load();
}

void ObtainCRL(const THxInstance& instance, TObject* sender, THxStorage* storage, bool allowLoadByHttp,
               const TProxyOptions* proxyOptions, const THxObtainCRLEvent& onObtainCRL,
               const THxGeneralNames& distributionPointName, bool update, std::shared_ptr<THxCRL>& crl,
               uint64_t deadline, const THxCRLTrustedTest& trusted) {
    crl.reset();
    std::string url;
    for (int i = 0; i < distributionPointName.Count(); ++i) {
        const std::string& value = distributionPointName.GetName(i)->Value();
        if (value.compare(0, 4, "http") == 0) {
            url = value;
            break;
        }
    }
    if (!url.empty()) {
        const std::string name = GetItemNameByUrl(url);
        THxStorage* cache = instance.CRLCacheStorage();
        std::shared_ptr<THxCRL> cached = FindQuietly(cache, name);
        const std::shared_ptr<THxCRL> stored = FindQuietly(storage, name);
        if (!update) {
            if (cached && stored)
                crl = LaterOrTrusted(cached, stored, trusted);
            else
                crl = cached ? cached : stored;
            if (crl)
                return;
        } else if (cached) {
            // Asked for a fresh copy, the cache lets go of the one it holds (out of date,
            // or not signed by the list's CA) before it downloads another: a list at the
            // cap is never held twice, and a copy that did not hold is not read again.
            DropQuietly(*cache, cached);
            cached.reset();
        }
        // The caller's time is up: no download starts, and no wait for another's.
        if (allowLoadByHttp && (deadline == 0 || GetMonotonicTickCount64() < deadline)) {
            const auto key = std::make_pair(static_cast<const THxStorage*>(cache), url);
            std::shared_ptr<TCRLDownload> download;
            bool mine = false;
            {
                std::lock_guard<std::mutex> guard(DownloadsLock());
                std::shared_ptr<TCRLDownload>& entry = Downloads()[key];
                if (!entry) {
                    entry = std::make_shared<TCRLDownload>();
                    mine = true;
                }
                download = entry;
            }
            if (!mine) {
                // Another caller is downloading this list: its result is ours. A wait
                // that outlasts every bound of that download gets nothing.
                // The caller's own bound, when earlier, ends the wait sooner.
                uint64_t waitMs = uint64_t(HxCRLCacheConsts::DownloadWaitTimeout) * 1000u;
                if (deadline != 0)
                    waitMs = std::min(waitMs, deadline - std::min(deadline, GetMonotonicTickCount64()));
                ++DownloadWaiters;
                const TWaitResult waited = download->Done.WaitFor(static_cast<uint32_t>(waitMs));
                --DownloadWaiters;
                if (waited == wrSignaled && download->Result) {
                    crl = download->Result;
                    // The caller's own storage takes the fresh copy as the downloader's
                    // did (once its signature holds for this caller's check), unless it
                    // is the same storage, which has it already.
                    try {
                        const std::shared_ptr<THxCRL> current = FindQuietly(storage, name);
                        if (storage != nullptr && current && current != crl && trusted && trusted(*crl))
                            Replace(*storage, current, crl);
                    } catch (const Exception&) {
                    }
                    return;
                }
            } else {
                // Whatever way this ends, the waiters are let go and the next caller
                // downloads afresh.
                struct TFinish {
                    std::pair<const THxStorage*, std::string> Key;
                    TCRLDownload& Download;
                    std::shared_ptr<THxCRL>& Result;
                    ~TFinish() {
                        Download.Result = Result;
                        {
                            std::lock_guard<std::mutex> guard(DownloadsLock());
                            Downloads().erase(Key);
                        }
                        Download.Done.SetEvent();
                    }
                } finish{key, *download, crl};
                bool kept = false;
                try {
                    crl = LoadCRLFromUrl(instance, url, proxyOptions, deadline);
                    // Nothing of a list is written anywhere before its signature holds: a
                    // list anyone on a plain-http path made is handed to the check that
                    // asked, which refuses it, and goes nowhere else.
                    if (trusted && trusted(*crl)) {
                        if (storage != nullptr && stored)
                            Replace(*storage, stored, crl);
                        if (cache != nullptr)
                            Replace(*cache, cached, crl);
                    }
                    kept = true;
                } catch (const Exception&) {
                    // A failed download or store falls through to the event with what it got.
                }
                if (kept)
                    return;
            }
        }
    }
    if (onObtainCRL)
        onObtainCRL(sender, distributionPointName, update, crl);
}

} // namespace tessaly
