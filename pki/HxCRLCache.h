#pragma once
// Revocation lists for certificate checks: looked up in the instance's process-wide
// cache (a file storage over the folder "CRL" under HOME: one PEM file per list, named
// by the SHA-1 of its URL, written whole and owner-only by the file storage)
// and in the caller's storage, downloaded over http or https when allowed, and
// otherwise left to the application's event.
//
// A cached or stored list is only a candidate: the revocation walk checks every list
// it is given against its signer (THxCRL::VerifyCRL) before it believes it, so a list
// planted in the cache folder cannot clear a revoked certificate. A downloaded list is
// kept (in the cache, and in the caller's storage in place of its copy) only once its
// signature holds for the check that asked for it (the caller's `trusted` test, the
// revocation walk's CRLTrustedByCurrentCheck for the TLS client): nothing a forger
// sends is written anywhere. A list asked for fresh (out of date, or refused on its
// signature) is dropped from the cache before the download.
//
// Downloads are bounded: 15 s for the whole download (connects, the TLS handshake of an
// https download, every head and the body), at most five redirections, a body of at
// most 64 MiB; a stalled, trickling or hostile server fails the download, which then
// falls through to the event.
//
// An https download checks its server's certificate against the system roots, as
// any request does, but without revocation lists: the check of a list's server never
// asks for lists itself, so a server whose certificate names the very list it serves
// ends in one download, never in a loop or a wait for itself. (The list needs no
// channel it can trust: its signature is checked against its issuer.)
//
// One list is downloaded once at a time: a caller that wants a list of the same URL for
// the same cache while another downloads it waits for that download's result (and
// gets nothing when it fails) rather than fetch and write the list a second time.
//
// Both instances keep their own cache object over the same folder: each sees the
// other's files when its list is next read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxStorage.h"
#include "pki/HxX509Names.h"

namespace tessaly {

class TProxyOptions;

namespace HxCRLCacheConsts {
constexpr const char* SCacheFolder = "CRL";
constexpr int32_t DownloadTimeout = 15;
constexpr int32_t MaxRedirections = 5;
constexpr int64_t MaxCRLSize = int64_t(64) << 20;
// Seconds a caller waits for another's download of the same list: longer than that
// download's own bounds allow it to take.
constexpr uint32_t DownloadWaitTimeout = 600;
constexpr int32_t ReadPieceSize = 32768;
constexpr const char* SOnlyHttp = "Revocation lists are downloaded over http or https only: \"%s\"";
constexpr const char* SCRLTooLarge = "The revocation list at \"%s\" is larger than %d bytes";
} // namespace HxCRLCacheConsts

// The item name of a list downloaded from `url`: the SHA-1 of its UTF-8 bytes in 40
// lower-case hexadecimal digits.
std::string GetItemNameByUrl(const std::string& url);

// HOME + "/CRL"; empty when HOME is unset or empty: the root folder is no place for
// a cache, and the process then keeps none.
std::string CRLCachePath();

// The list of one distribution point: the first name whose text begins with "http"
// (letter case kept: "HTTP..." and LDAP names are never used) is looked up in the
// instance's cache and in `storage`; with `update` False the one found (both found:
// the one whose signature `trusted` says holds when only one's does, else the later
// next update, the storage's on a tie) is the answer. Otherwise, when
// allowed, the list is downloaded and is the answer; when `trusted` says its
// signature holds, it also replaces the storage's copy (when it held one) and the
// cache's (which, with `update`, was dropped before the download). Failures of
// look-ups, download and storing are dropped; then `onObtainCRL`, when given, decides.
// `crl` belongs to a list or to the event's side (or, when not kept, to the caller
// alone).
//
// `deadline` (a GetMonotonicTickCount64 time; 0 for none) is the caller's own bound, a
// handshake's time-out: a download started here, and a wait for another caller's,
// ends by it when it comes before their own bounds, and none starts once it passed.
// Whether a list's signature holds under a key the asking check trusts.
using THxCRLTrustedTest = std::function<bool(THxCRL& crl)>;

void ObtainCRL(const THxInstance& instance, TObject* sender, THxStorage* storage, bool allowLoadByHttp,
               const TProxyOptions* proxyOptions, const THxObtainCRLEvent& onObtainCRL,
               const THxGeneralNames& distributionPointName, bool update, std::shared_ptr<THxCRL>& crl,
               uint64_t deadline = 0, const THxCRLTrustedTest& trusted = {});

// Callers waiting now for another's download of the same list.
int32_t CRLDownloadWaiters();

} // namespace tessaly
