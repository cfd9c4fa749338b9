#pragma once
// String lists of the component model: an ordered list of text lines that may be
// read as "name=value" pairs. TStrings holds the operations every string list shares
// on top of a few storage primitives; TStringList stores the lines itself.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/RtlClasses.h"
#include "runtime/RtlObject.h"

namespace tessaly {

// The run-time library's 8-bit case conversions: only the ASCII letters a-z / A-Z
// change; every other byte (UTF-8 included) stays as it is.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Equality with the ASCII letters compared without regard to case.
bool SameText(std::string_view a, std::string_view b);

// The change notification of lists and persistent objects.
using TNotifyEvent = std::function<void(TObject* sender)>;

class TStrings : public TPersistent {
    TESSALY_CLASS(TStrings, TPersistent)
public:
    // ---- storage primitives
    virtual int32_t GetCount() const = 0;
    virtual const std::string& Get(int32_t index) const = 0;
    virtual void Put(int32_t index, const std::string& s) = 0;
    virtual void Insert(int32_t index, const std::string& s) = 0;
    virtual void Delete(int32_t index) = 0;
    virtual void Clear() = 0;

    int32_t Count() const { return GetCount(); }
    const std::string& Strings(int32_t index) const { return Get(index); }
    const std::string& operator[](int32_t index) const { return Get(index); }

    char NameValueSeparator() const { return FNameValueSeparator; }
    void SetNameValueSeparator(char value) { FNameValueSeparator = value; }

    int32_t Add(const std::string& s);
    // The line's text before the first separator; empty when it has none.
    std::string Names(int32_t index) const;
    // The line's text after the first separator; empty when it has none.
    std::string ValueFromIndex(int32_t index) const;
    // The value of the first line whose name equals `name` (ASCII case-insensitive).
    std::string Values(std::string_view name) const;
    // Replaces the value of the named line, appends "name=value" when absent, and
    // deletes the line when value is empty.
    void SetValues(const std::string& name, const std::string& value);
    int32_t IndexOf(std::string_view s) const;
    int32_t IndexOfName(std::string_view name) const;
    void AddStrings(const TStrings& source);

    // Lines joined with "\r\n" after each; SetText splits at "\r\n", "\n" or "\r".
    std::string Text() const;
    void SetText(std::string_view text);

    void BeginUpdate();
    void EndUpdate();
    int32_t UpdateCount() const { return FUpdateCount; }

    // Copies the lines (and the separator) of another string list.
    void Assign(const TPersistent* source) override;

protected:
    // Called when the outermost EndUpdate closes (and by descendants on changes).
    virtual void SetUpdateState(bool updating) { (void)updating; }
    // Case-insensitive over ASCII letters only, as keys are compared everywhere.
    static bool SameText(std::string_view a, std::string_view b);

private:
    char FNameValueSeparator = '=';
    int32_t FUpdateCount = 0;
};

class TStringList : public TStrings {
    TESSALY_CLASS(TStringList, TStrings)
public:
    TStringList() = default;
    TStringList(const TStringList&) = delete;
    TStringList& operator=(const TStringList&) = delete;

    int32_t GetCount() const override { return static_cast<int32_t>(FList.size()); }
    const std::string& Get(int32_t index) const override;
    void Put(int32_t index, const std::string& s) override;
    void Insert(int32_t index, const std::string& s) override;
    void Delete(int32_t index) override;
    void Clear() override;

    // Fired after each change while no update is open, and once when the outermost
    // EndUpdate closes.
    TNotifyEvent OnChange;

protected:
    void SetUpdateState(bool updating) override;
    void Changed();

private:
    void CheckIndex(int32_t index, bool allowEnd) const;
    std::vector<std::string> FList;
};

} // namespace tessaly
