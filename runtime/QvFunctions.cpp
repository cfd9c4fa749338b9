#include "runtime/QvFunctions.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "runtime/CLRClasses.h"

namespace tessaly {

namespace {
std::atomic<TIsClassFunc> GIsClassFunc{nullptr};

// The primes GetSmallPrimeDivisor tries, largest first.
constexpr int32_t CSmallPrimes[] = {7, 5, 3, 2};
} // namespace

// ---- events and threads

std::unique_ptr<TEvent> CreateEvent(bool initialState) {
    return std::make_unique<TEvent>(true, initialState);
}

bool IsMainThread() {
    return TThread::CurrentThreadID() == MainThreadID();
}

bool IsCurrentThread(uint64_t threadID) {
    return TThread::CurrentThreadID() == threadID;
}

void SynchronizeThreadMethod(TThread* thread, const TMethod& method) {
    if (method)
        TThread::Synchronize(thread, [&method] { method(); });
}

void SynchronizeThreadMethod(TThread* thread, const std::function<void()>& method) {
    TThread::Synchronize(thread, method);
}

void SynchronizeMethod(const TMethod& method) {
    SynchronizeThreadMethod(nullptr, method);
}

void SynchronizeMethod(const std::function<void()>& method) {
    TThread::Synchronize(nullptr, method);
}

void SynchronizeProc(void (*proc)()) {
    if (proc)
        TThread::Synchronize(nullptr, [proc] { proc(); });
}

// ---- class membership

bool IsClass(const TObject* obj, const TClassRef& cls) {
    return obj != nullptr && cls.IsInstance(obj);
}

bool IsClassByName(const TObject* obj, const TClassRef& cls) {
    return InheritsFromClassName(obj, cls.Name);
}

bool IsClassFunc(const TObject* obj, const TClassRef& cls) {
    const TIsClassFunc func = GIsClassFunc.load(std::memory_order_acquire);
    // Before start-up (static objects, tests without units) the module's choice holds.
    return func != nullptr ? func(obj, cls) : IsClassByName(obj, cls);
}

void SetIsClassFunc(TIsClassFunc func) {
    GIsClassFunc.store(func, std::memory_order_release);
}

TIsClassFunc GetIsClassFunc() {
    const TIsClassFunc func = GIsClassFunc.load(std::memory_order_acquire);
    return func != nullptr ? func : static_cast<TIsClassFunc>(&IsClassByName);
}

void QvFunctionsInitialize() {
    // This code always runs inside a shared library, whose same-named classes of the
    // two families must pass alike: the name-based test.
    TIsClassFunc expected = nullptr;
    GIsClassFunc.compare_exchange_strong(expected, static_cast<TIsClassFunc>(&IsClassByName),
                                         std::memory_order_acq_rel);
}

void QvFunctionsFinalize() {
    GIsClassFunc.store(nullptr, std::memory_order_release);
}

// ---- variant arrays

void CreateVariantArray(Variant& result, const TIntArr& bounds, TVarType elementType) {
    result = VarArrayCreate(bounds.data(), bounds.size(), elementType);
}

void SafeArrayCheck(int32_t hr) {
    if (hr < 0)
        SafeArrayError(hr);
}

// ---- bits

float QvBitConverter::Int32BitsToSingle(int32_t value) {
    float result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

int32_t QvBitConverter::SingleToInt32Bits(float value) {
    int32_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

TBytes QvBitConverter::GetBytes(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    TBytes result(8);
    for (size_t i = 0; i < 8; ++i)
        result[i] = static_cast<uint8_t>(bits >> (8 * i));
    return result;
}

double QvBitConverter::ToDouble(const uint8_t* bytes) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    double result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

double QvBitConverter::ToDouble(const TBytes& bytes, int32_t startIndex) {
    if (startIndex < 0 || bytes.size() < 8 || static_cast<size_t>(startIndex) > bytes.size() - 8)
        throw ArgumentException("Value");
    return ToDouble(bytes.data() + startIndex);
}

int32_t GetSmallPrimeDivisor(int32_t n, int32_t limit) {
    int64_t result = 1;
    for (const int32_t p : CSmallPrimes) {
        for (;;) {
            if (n < 2)
                return static_cast<int32_t>(result);
            if (n % p != 0)
                break;
            const int64_t product = result * p;
            if (product == limit)
                return static_cast<int32_t>(product);
            if (product > limit)
                break;
            result = product;
            n /= p;
        }
    }
    return static_cast<int32_t>(result);
}

// ---- module and process

std::string GetModuleFileName() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&GetSmallPrimeDivisor), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    std::string path = info.dli_fname;
    char target[1024];
    const ssize_t len = readlink(path.c_str(), target, sizeof target);
    if (len > 0 && static_cast<size_t>(len) < sizeof target)
        path.assign(target, static_cast<size_t>(len));
    return path;
}

std::string GetModuleFilePath() {
    const std::string file = GetModuleFileName();
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

void GetProcessOwnerName(std::string& name) {
    const uid_t uid = getuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE: grow the buffer a bounded number of times.
    for (int attempt = 0; attempt < 6; ++attempt) {
        const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc != ERANGE)
            break;
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_name != nullptr)
        name = found->pw_name;
    else
        name = uid == 0 ? std::string("root") : std::to_string(uid);
}

} // namespace tessaly
