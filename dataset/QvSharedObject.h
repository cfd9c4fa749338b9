#pragma once
// The base of reference-counted values that carry their own null flag. A value type
// derives from TQvSharedObject, overrides GetAsString, SetAsString and Assign, and
// clears or copies the flag through the base's versions:
//
//     class TMyValue : public TQvSharedObject {
//         void GetAsString(std::string& text) override;           // required
//         void SetAsString(const std::string& text) override {    // parse, then
//             Parse(text); TQvSharedObject::SetAsString(text);    // clears IsNull
//         }
//         void Assign(const TQvSharedObject& source) override;    // value + flag
//     };
//
// Created with one reference (the creator's) and IsNull true; the last Release
// (TSharedObject::Free) destroys it.

#include <string>

#include "dataset/MemDataSharedObject.h"

namespace tessaly {

class TQvSharedObject : public TSharedObject {
    TESSALY_CLASS(TQvSharedObject, TSharedObject)
public:
    TQvSharedObject() = default;

    virtual bool GetIsNull() const { return FIsNull; }
    virtual void SetIsNull(bool value) { FIsNull = value; }
    // Abstract: "Abstract method called" unless the value type supplies it.
    virtual void GetAsString(std::string& text) const;
    // The base does not look at the text; it only marks the value as not null.
    virtual void SetAsString(const std::string& text);
    // The base copies the null flag only.
    virtual void Assign(const TQvSharedObject& source);

private:
    bool FIsNull = true;
};

} // namespace tessaly
