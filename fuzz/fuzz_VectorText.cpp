// Vector text: whatever a vector reads, it writes as text that reads back to the same
// vector (same dimensions, indexes and values) and is written again unchanged. The
// first byte picks the vector type.

#include <cstring>

#include "FuzzUtil.h"
#include "datatypes/QvVector.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

const uint16_t CTypes[] = {dtVectorFloat16,       dtVectorFloat32,       dtVectorFloat64,
                           dtVectorInt8,          dtVectorUInt8,         dtVectorBit,
                           dtSparseVectorFloat16, dtSparseVectorFloat32, dtSparseVectorFloat64,
                           dtSparseVectorInt8,    dtSparseVectorUInt8};

// Holds the creator's reference for one input.
struct TVectorRef {
    TQvVector* V;
    explicit TVectorRef(uint16_t type) : V(new TQvVector(type, 0)) {}
    ~TVectorRef() { TSharedObject::Free(V); }
    TVectorRef(const TVectorRef&) = delete;
    TVectorRef& operator=(const TVectorRef&) = delete;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint16_t type = CTypes[data[0] % (sizeof(CTypes) / sizeof(CTypes[0]))];
    const std::string text(fuzz::AsText(data + 1, size - 1));
    TVectorRef first(type);
    try {
        first.V->SetAsString(text);
    } catch (const Exception&) {
        return 0;
    }
    std::string written;
    first.V->GetAsString(written);
    TVectorRef again(type);
    try {
        again.V->SetAsString(written);
    } catch (const Exception&) {
        fuzz::Broken("written text reads back");
    }
    fuzz::Check(again.V->Dimensions() == first.V->Dimensions(), "the dimensions survive");
    fuzz::Check(again.V->Indexes() == first.V->Indexes(), "the indexes survive");
    const void* a = nullptr;
    const void* b = nullptr;
    int32_t sizeA = 0, sizeB = 0;
    first.V->GetBytes(a, sizeA);
    again.V->GetBytes(b, sizeB);
    fuzz::Check(sizeA == sizeB && (sizeA == 0 || std::memcmp(a, b, static_cast<size_t>(sizeA)) == 0),
                "the values survive bit for bit");
    std::string rewritten;
    again.V->GetAsString(rewritten);
    fuzz::Check(rewritten == written, "the text form is stable");
    return 0;
}
