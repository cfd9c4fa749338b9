#pragma once
// Root object class of the object model the libraries are written in: every class
// that is tested by class name, owned by an object list or cloned across threads
// derives from TObject and states its name and base once with TESSALY_CLASS.

#include <string_view>

namespace tessaly {

class TObject {
public:
    virtual ~TObject() = default;
    static constexpr const char* StaticClassName() { return "TObject"; }
    virtual const char* ClassName() const { return "TObject"; }
    // True when this object's class or one of its ancestors bears `name`
    // (exact, case-sensitive), walking up to the root.
    virtual bool InheritsFromClassName(std::string_view name) const { return name == "TObject"; }
};

// Declares the class-name members of `Name`, whose direct base is `Base`.
#define TESSALY_CLASS(Name, Base)                                                                            \
public:                                                                                                      \
    static constexpr const char* StaticClassName() {                                                         \
        return #Name;                                                                                        \
    }                                                                                                        \
    const char* ClassName() const override {                                                                 \
        return #Name;                                                                                        \
    }                                                                                                        \
    bool InheritsFromClassName(std::string_view n) const override {                                          \
        return n == #Name || Base::InheritsFromClassName(n);                                                 \
    }

// The class-name tests the libraries use instead of class identity, so that
// same-named classes of different families pass alike. A null object is in no class.
inline bool InheritsFromClassName(const TObject* obj, std::string_view name) {
    return obj != nullptr && obj->InheritsFromClassName(name);
}

template <class T> bool IsClassByName(const TObject* obj) {
    return InheritsFromClassName(obj, T::StaticClassName());
}

template <class T> bool IsClass(const TObject* obj) {
    return dynamic_cast<const T*>(obj) != nullptr;
}

} // namespace tessaly
