// Fuzz target: a PKCS #12 file read with a fixed password and a low iteration ceiling
// (the MAC, the authenticated safe, encrypted contents, every bag kind, nesting, key
// pairing), then imported into a memory storage. It may raise the library's
// exceptions, never crash, hang or leak; every bag the reader keeps holds a Ready item
// (secrets excepted), and an item the import does not take equals one it took.
//
// Input: the DER of the file.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "crypto/HxKeyDerivation.h"
#include "pki/HxInstance.h"
#include "pki/HxPKCS12.h"
#include "pki/HxStorage.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        THxKdfCostLimits::MaxIterations = 64;
        THxKdfCostLimits::MaxScryptWork = 64;
        return true;
    }();
    (void)started;
    if (size > 16384)
        return 0;
    THxPKCS12Processor processor(TunnelInstance());
    TBytesStream stream(TBytes(data, data + size));
    try {
        processor.ImportFromStream(&stream, "pw");
    } catch (const Exception&) {
        // Refusals are the expected answer to most inputs.
        return 0;
    }
    for (const THxPKCS12Bags* list : {&processor.FKeys, &processor.FCertificates, &processor.FCRLs})
        for (const auto& bag : *list)
            if (!bag->FItem || !bag->FItem->Ready())
                std::abort();
    THxMemoryStorage storage(nullptr, TunnelInstance());
    try {
        storage.ImportFromPKCS12Processor(&processor);
    } catch (const Exception&) {
        return 0;
    }
    // An item the import left behind equals one of its list.
    const std::pair<const THxPKCS12Bags*, std::shared_ptr<THxStorageList>> lists[] = {
        {&processor.FKeys, storage.GetKeys()},
        {&processor.FCertificates, storage.GetCertificates()},
        {&processor.FCRLs, storage.GetCRLs()}};
    for (const auto& [bags, list] : lists)
        for (const auto& bag : *bags)
            if (bag->FItem && !list->HasEqualItem(bag->FItem.get()))
                std::abort();
    return 0;
}
