#include "pki/HxCRLCache.h"

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxFileStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/HxEnvUtils.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStreams.h"
#include "transport/HxHttpConnection.h"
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

bool IsRedirection(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Location taken against the URL it answered: absolute, from the root, or beside.
std::string ResolveLocation(const THxHttpWebRequestBase& request, const std::string& location) {
    if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0)
        return location;
    // PortText keeps its ":", and is empty for the scheme's default port.
    const std::string origin = request.Protocol() + "//" + request.HostForHeader() + request.PortText();
    if (!location.empty() && location[0] == '/')
        return origin + location;
    return origin + request.Path() + location;
}

struct TRequestPair {
    std::unique_ptr<THxHttpWebRequestBase> Request;
    std::unique_ptr<THxSecureConnectionParametersBase> Parameters;
};

TRequestPair MakeRequest(const THxInstance& instance, const std::string& url) {
    TRequestPair pair;
    if (instance.Kind() == hiDatabaseRoad) {
        pair.Request = std::make_unique<TQvHttpWebRequest>(url);
        pair.Parameters = std::make_unique<TQvSecureConnectionParameters>();
    } else {
        pair.Request = std::make_unique<THxHttpWebRequest>(url);
        pair.Parameters = std::make_unique<THxSecureConnectionParameters>();
    }
    return pair;
}

// One GET: the body, or the next URL in `next` for a redirection.
TBytes GetOnce(const THxInstance& instance, const std::string& url, const TProxyOptions* proxyOptions,
               std::string& next) {
    TRequestPair pair = MakeRequest(instance, url);
    THxHttpWebRequestBase& request = *pair.Request;
    if (proxyOptions != nullptr) {
        THxWebProxy* proxy = request.Proxy();
        proxy->SetAddress(proxyOptions->Hostname());
        proxy->SetPort(proxyOptions->Port());
        proxy->Credentials()->SetUserName(proxyOptions->Username());
        proxy->Credentials()->SetPassword(proxyOptions->Password());
        proxy->SetSocksVersion(proxyOptions->SocksVersion());
        proxy->SetUseSystemSettings(proxyOptions->UseSystemSettings());
        pair.Parameters->ProxyOptions()->Assign(proxyOptions);
    }
    request.SetReadWriteTimeout(HxCRLCacheConsts::DownloadTimeout);
    request.ParseAddress();
    if (request.Protocol() != "http:")
        throw HttpException(Format(HxCRLCacheConsts::SOnlyHttp, url));
    request.CheckRequest();
    pair.Parameters->Hostname = request.HostName();
    pair.Parameters->Port = request.Port();
    pair.Parameters->Timeout = HxCRLCacheConsts::DownloadTimeout;

    auto* connection = new THxSecureConnection();
    struct TConnectionRef {
        THxSecureConnection* Connection;
        ~TConnectionRef() {
            Connection->Disconnect();
            TQvWebHandler::Release(Connection);
        }
    } ref{connection};
    connection->Init(*pair.Parameters);
    connection->Connect();
    request.AttachConnection(connection);
    request.SendRequest();
    THxHttpWebResponse response;
    response.AttachConnection(connection);
    response.RetrieveHeaders();
    const int32_t status = response.NumericStatusCode();
    if (IsRedirection(status)) {
        if (response.Location().empty())
            throw HttpException(Format(HxCRLCacheConsts::SRedirectWithoutLocation, url), status);
        next = ResolveLocation(request, response.Location());
        connection->Disconnect();
        return {};
    }
    if (status >= 400)
        throw HttpException(Format(HxCRLCacheConsts::SHttpError, status, response.StatusDescription()),
                            status, response.StatusDescription());
    TBytes body;
    TBytes piece(HxCRLCacheConsts::ReadPieceSize);
    for (;;) {
        const int32_t n = response.Read(piece.data(), 0, HxCRLCacheConsts::ReadPieceSize);
        if (n <= 0)
            break;
        if (static_cast<int64_t>(body.size()) + n > HxCRLCacheConsts::MaxCRLSize)
            throw HttpException(Format(HxCRLCacheConsts::SCRLTooLarge, url, HxCRLCacheConsts::MaxCRLSize));
        body.insert(body.end(), piece.begin(), piece.begin() + n);
    }
    connection->Disconnect();
    return body;
}

TBytes Download(const THxInstance& instance, const std::string& url, const TProxyOptions* proxyOptions) {
    std::string current = url;
    for (int32_t redirections = 0;; ++redirections) {
        std::string next;
        TBytes body = GetOnce(instance, current, proxyOptions, next);
        if (next.empty())
            return body;
        if (redirections >= HxCRLCacheConsts::MaxRedirections)
            throw HttpException(
                Format(HxCRLCacheConsts::STooManyRedirections, HxCRLCacheConsts::MaxRedirections, url));
        current = next;
    }
}

} // namespace

std::shared_ptr<THxCRL> THxCRL::LoadFromUrl(const THxInstance& instance, const std::string& url,
                                            const TProxyOptions* proxyOptions) {
    const TBytes body = Download(instance, url, proxyOptions);
    TBytesStream stream(body);
    auto crl = THxCRL::Create(instance);
    crl->SetName(GetItemNameByUrl(url));
    crl->LoadFromStream(&stream);
    return crl;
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

// Moves a fresh copy into the list in place of the old one.
void Replace(THxStorage& storage, const std::shared_ptr<THxCRL>& old, const std::shared_ptr<THxCRL>& fresh) {
    auto list = storage.GetCRLs();
    if (old)
        list->Remove(old);
    list->Add(fresh, false);
}

} // namespace

void ObtainCRL(const THxInstance& instance, TObject* sender, THxStorage* storage, bool allowLoadByHttp,
               const TProxyOptions* proxyOptions, const THxObtainCRLEvent& onObtainCRL,
               const THxGeneralNames& distributionPointName, bool update, std::shared_ptr<THxCRL>& crl) {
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
        const std::shared_ptr<THxCRL> cached = FindQuietly(cache, name);
        const std::shared_ptr<THxCRL> stored = FindQuietly(storage, name);
        if (!update) {
            if (cached && stored)
                crl = cached->GetNextUpdate() > stored->GetNextUpdate() ? cached : stored;
            else
                crl = cached ? cached : stored;
            if (crl)
                return;
        }
        if (allowLoadByHttp) {
            try {
                crl = THxCRL::LoadFromUrl(instance, url, proxyOptions);
                if (storage != nullptr && stored)
                    Replace(*storage, stored, crl);
                if (cache != nullptr)
                    Replace(*cache, cached, crl);
                return;
            } catch (const Exception&) {
                // A failed download or store falls through to the event with what it got.
            }
        }
    }
    if (onObtainCRL)
        onObtainCRL(sender, distributionPointName, update, crl);
}

} // namespace tessaly
