#pragma once
// Small platform services: manual-reset events, main-thread tests and hand-overs,
// the method pointers of RtlMethod.h, the process-wide class-membership test, pointer arithmetic with
// 32-bit offsets, bit reinterpretation of floats, a small factorisation routine and
// module/process queries.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlMethod.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

// ---- events and threads

// A new manual-reset event in the given state; the caller owns it.
std::unique_ptr<TEvent> CreateEvent(bool initialState);

// True on the thread that started the units (the thread that loaded the module).
bool IsMainThread();
bool IsCurrentThread(uint64_t threadID);

// Hand-overs "to the main thread". The main thread of this host is the Python thread,
// which runs no queue and may itself be waiting for the caller, so the method runs at
// once on the calling thread; a caller relies only on it having run on return.
void SynchronizeThreadMethod(TThread* thread, const TMethod& method);
void SynchronizeThreadMethod(TThread* thread, const std::function<void()>& method);
void SynchronizeMethod(const TMethod& method);
void SynchronizeMethod(const std::function<void()>& method);
void SynchronizeProc(void (*proc)());

// ---- class membership

// A class as a value: its name (for the name-based test) and an identity test.
struct TClassRef {
    const char* Name;
    bool (*IsInstance)(const TObject* obj);
};

template <class T> TClassRef ClassRef() {
    return TClassRef{T::StaticClassName(),
                     [](const TObject* obj) { return dynamic_cast<const T*>(obj) != nullptr; }};
}

// The language's test: the object's class is cls or derives from it.
bool IsClass(const TObject* obj, const TClassRef& cls);
// The object's class or an ancestor bears cls's name (a same-named class passes too).
bool IsClassByName(const TObject* obj, const TClassRef& cls);

using TIsClassFunc = bool (*)(const TObject* obj, const TClassRef& cls);

// The process-wide membership test that Assign operations and their kin call. This
// module is a shared library, so unit start-up chooses the name-based test (unless
// another choice was made first); it is written before any worker thread exists.
bool IsClassFunc(const TObject* obj, const TClassRef& cls);
template <class T> bool IsClassFunc(const TObject* obj) {
    return IsClassFunc(obj, ClassRef<T>());
}
// Null restores the start-up choice.
void SetIsClassFunc(TIsClassFunc func);
TIsClassFunc GetIsClassFunc();

void QvFunctionsInitialize();
void QvFunctionsFinalize();

// ---- pointers

inline void* PtrOffset(void* p, int32_t offset) {
    return static_cast<uint8_t*>(p) + offset;
}
inline const void* PtrOffset(const void* p, int32_t offset) {
    return static_cast<const uint8_t*>(p) + offset;
}
// The low 32 bits of a - b.
inline int32_t PtrSubtract(const void* a, const void* b) {
    return static_cast<int32_t>(
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a) - reinterpret_cast<uintptr_t>(b)));
}
// Addresses compare unsigned: 1, -1 or 0.
inline int32_t PtrCompare(const void* a, const void* b) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}
inline int32_t PtrCompare(const void* a, int32_t offsetA, const void* b, int32_t offsetB) {
    return PtrCompare(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(a) + static_cast<intptr_t>(offsetA)),
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(b) + static_cast<intptr_t>(offsetB)));
}
inline int32_t PtrCompare(const void* a, int64_t offsetA, const void* b, int64_t offsetB) {
    return PtrCompare(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(a) + static_cast<uintptr_t>(offsetA)),
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(b) + static_cast<uintptr_t>(offsetB)));
}

// ---- variant arrays

// A new variant array of the element type: bounds holds one (low, high) pair per
// dimension. Bad bounds or element types raise the variant layer's errors.
void CreateVariantArray(Variant& result, const TIntArr& bounds, TVarType elementType);
// Raises through SafeArrayError when the HRESULT reports a failure (bit 31 set).
void SafeArrayCheck(int32_t hr);

// ---- bits

class QvBitConverter {
public:
    QvBitConverter() = delete;
    static float Int32BitsToSingle(int32_t value);
    static int32_t SingleToInt32Bits(float value);
    // The 8 bytes of the double, least significant first, on any host.
    static TBytes GetBytes(double value);
    // 8 bytes, least significant first, read one by one (no alignment needed).
    static double ToDouble(const uint8_t* bytes);
    // The same from a byte array at startIndex; raises ArgumentException when fewer
    // than 8 bytes are there.
    static double ToDouble(const TBytes& bytes, int32_t startIndex = 0);
};

inline uint32_t ByteSwap32(uint32_t value) {
    return __builtin_bswap32(value);
}

// The largest product of the primes 7, 5, 3, 2 (tried from 7 down, each as often as
// it divides n) that stays at or below limit, returned at once when it reaches limit
// exactly; 1 when n < 2 or nothing fits.
int32_t GetSmallPrimeDivisor(int32_t n, int32_t limit);

// ---- module and process

// The file of the shared object (or executable) holding this code, links resolved;
// empty when it cannot be found.
std::string GetModuleFileName();
// Its directory with a trailing "/".
std::string GetModuleFilePath();
// The login name of the process's real user, from the user database (no shell, no
// external program); the decimal uid when the database has no entry.
void GetProcessOwnerName(std::string& name);

} // namespace tessaly
