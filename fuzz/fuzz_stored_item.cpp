// Fuzz target: the stored form of storage items read back (ReadObjData) into a key, a
// user, a certificate and a revocation list, and the user record reader alone. They
// may raise the library's exceptions, never crash, hang or leak; the loading flag is
// clear after every read; a user that reads writes a record and protected item data
// that read back to the same record.
//
// Input: byte 0 picks the item (modulo 5; 4 is the bare user record), byte 1 the
// password (even: none, odd: "pw"), the rest is the data (at most 16 KiB).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/HxKeyDerivation.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "pki/HxUser.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// A user that read: its record, and its protected item data under `password`, read
// into a fresh user, give the same record.
void CheckUserRoundTrip(THxUser& user, const std::string& password) {
    const TBytes record = user.SaveToBytes(true);
    auto again = THxUser::Create(TunnelInstance());
    again->SetName(user.Name());
    again->LoadFromBytes(record);
    Check(again->SaveToBytes(true) == record);
    TBytesStream stream;
    THxStorage::WriteObjData(&stream, &user, saTripleDES_cbc, password, true);
    stream.SetPosition(0);
    auto third = THxUser::Create(TunnelInstance());
    third->SetName(user.Name());
    THxStorage::ReadObjData(&stream, third.get(), saTripleDES_cbc, password);
    Check(third->SaveToBytes(true) == record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        // Encrypted key files name their own iteration count: keep every input quick.
        THxKdfCostLimits::MaxIterations = 64;
        THxKdfCostLimits::MaxScryptWork = 64;
        return true;
    }();
    (void)started;
    if (size < 2 || size > 16386)
        return 0;
    const TBytes body(data + 2, data + size);
    const std::string password = (data[1] & 1) != 0 ? "pw" : "";
    std::shared_ptr<THxStorageItem> item;
    switch (data[0] % 5) {
    case 0:
        item = THxKey::Create(TunnelInstance());
        break;
    case 2:
        item = THxCertificate::Create(TunnelInstance());
        break;
    case 3:
        item = THxCRL::Create(TunnelInstance());
        break;
    default:
        item = THxUser::Create(TunnelInstance());
        item->SetName("u");
        break;
    }
    try {
        if (data[0] % 5 == 4) {
            static_cast<THxUser&>(*item).LoadFromBytes(body);
        } else {
            TBytesStream stream(body);
            THxStorage::ReadObjData(&stream, item.get(), saTripleDES_cbc, password);
        }
    } catch (const Exception&) {
        // Refusals are the expected answer to most inputs.
    }
    Check(!item->Loading());
    if (auto* user = dynamic_cast<THxUser*>(item.get()); user != nullptr && user->Ready()) {
        try {
            CheckUserRoundTrip(*user, password);
        } catch (const Exception&) {
            // A key the user holds may be one no blob kind carries (an X25519 key).
        }
    }
    return 0;
}
