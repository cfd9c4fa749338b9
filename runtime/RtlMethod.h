#pragma once
// Method pointers: a routine bound to an object, as the component model's events are.

#include <utility>
#include <vector>

namespace tessaly {

// A routine bound to an object: the pair the event handlers and cancellation
// callbacks of the libraries are made of. Code is a plain function that receives the
// object as its first argument; two methods are the same when both Code and Data are.
//
// A member function is bound through a per-member trampoline, so every member has its
// own Code and the same member bound to two objects differs by Data:
//     TMethod m = TMethod::Bind<&TPipeReader::Cancelled>(reader);
// A free routine binds directly: TMethod{&OnCancel, context}.
template <class... Args> struct TMethodOf {
    using TCode = void (*)(void* data, Args... args);

    TCode Code = nullptr;
    void* Data = nullptr;

    explicit operator bool() const { return Code != nullptr; }
    void operator()(Args... args) const { Code(Data, std::forward<Args>(args)...); }
    friend bool operator==(const TMethodOf& a, const TMethodOf& b) = default;

    template <auto Member, class T> static TMethodOf Bind(T* object) {
        return TMethodOf{&Trampoline<Member, T>, const_cast<void*>(static_cast<const void*>(object))};
    }

private:
    template <auto Member, class T> static void Trampoline(void* data, Args... args) {
        (static_cast<T*>(data)->*Member)(std::forward<Args>(args)...);
    }
};

using TMethod = TMethodOf<>;
using TMethodArray = std::vector<TMethod>;

template <class... Args> bool SameMethod(const TMethodOf<Args...>& a, const TMethodOf<Args...>& b) {
    return a.Code == b.Code && a.Data == b.Data;
}

} // namespace tessaly
