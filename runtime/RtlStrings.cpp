/*
 * Provides ASCII-only case conversion and comparison, and the string list logic on top of it. The
 * shared operations of TStrings reach the lines only through the virtual storage primitives, so a
 * descendant that implements those gets the name/value, text and assignment functions with them.
 * TStringList keeps the lines in a vector and reports each modification through Changed. That call
 * stays silent while an update is open, and the EndUpdate that brings the counter back to zero
 * sends one notification for the whole batch.
 */
#include "runtime/RtlStrings.h"

#include "runtime/RtlException.h"

namespace tessaly {

namespace {
constexpr const char* SListIndexError = "List index out of bounds (%d)";

// Compares byte ranges instead of calling toupper, so the process locale has no influence and the
// bytes of a multi-byte UTF-8 character pass through unchanged.
char UpAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
} // namespace

std::string UpperCase(std::string_view s) {
    std::string result(s);
    for (char& c : result)
        c = UpAscii(c);
    return result;
}

std::string LowerCase(std::string_view s) {
    std::string result(s);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

bool SameText(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so unequal sizes settle the answer, and the loop below
    // can index b with a's bounds.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpAscii(a[i]) != UpAscii(b[i]))
            return false;
    return true;
}

bool TStrings::SameText(std::string_view a, std::string_view b) {
    // The qualification is needed: inside the class the plain name finds this member again and
    // would recurse.
    return tessaly::SameText(a, b);
}

int32_t TStrings::Add(const std::string& s) {
    const int32_t index = GetCount();
    Insert(index, s);
    return index;
}

std::string TStrings::Names(int32_t index) const {
    const std::string& line = Get(index);
    const size_t pos = line.find(FNameValueSeparator);
    return pos == std::string::npos ? std::string() : line.substr(0, pos);
}

std::string TStrings::ValueFromIndex(int32_t index) const {
    const std::string& line = Get(index);
    const size_t pos = line.find(FNameValueSeparator);
    // Only the first separator splits the line, so with '=' the line "a=b=c" has the value "b=c".
    return pos == std::string::npos ? std::string() : line.substr(pos + 1);
}

int32_t TStrings::IndexOf(std::string_view s) const {
    for (int32_t i = 0; i < GetCount(); ++i)
        if (SameText(Get(i), s))
            return i;
    return -1;
}

int32_t TStrings::IndexOfName(std::string_view name) const {
    for (int32_t i = 0; i < GetCount(); ++i) {
        const std::string& line = Get(i);
        const size_t pos = line.find(FNameValueSeparator);
        // A line without a separator has no name and never matches, even if its whole text equals
        // the one sought.
        if (pos != std::string::npos && SameText(std::string_view(line).substr(0, pos), name))
            return i;
    }
    return -1;
}

std::string TStrings::Values(std::string_view name) const {
    const int32_t index = IndexOfName(name);
    // An absent name and a line that ends right after its separator both give an empty string; use
    // IndexOfName to tell them apart.
    return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStrings::SetValues(const std::string& name, const std::string& value) {
    const int32_t index = IndexOfName(name);
    if (value.empty()) {
        if (index >= 0)
            Delete(index);
        return;
    }
    // The line is rebuilt from the caller's name, so replacing a match also takes over the
    // caller's letter case.
    std::string line = name;
    line += FNameValueSeparator;
    line += value;
    if (index >= 0)
        Put(index, line);
    else
        Add(line);
}

void TStrings::AddStrings(const TStrings& source) {
    BeginUpdate();
    try {
        for (int32_t i = 0; i < source.GetCount(); ++i)
            Add(source.Get(i));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

std::string TStrings::Text() const {
    std::string out;
    for (int32_t i = 0; i < GetCount(); ++i) {
        out += Get(i);
        out += "\r\n";
    }
    return out;
}

void TStrings::SetText(std::string_view text) {
    BeginUpdate();
    try {
        Clear();
        size_t start = 0;
        // The loop ends with the text, so a final line break adds no empty line. "a\r\n\nb" gives
        // "a", "" and "b", and the output of Text reads back as the same number of lines.
        while (start < text.size()) {
            size_t end = start;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n')
                ++end;
            Add(std::string(text.substr(start, end - start)));
            if (end < text.size() && text[end] == '\r')
                ++end;
            if (end < text.size() && text[end] == '\n')
                ++end;
            start = end;
        }
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::BeginUpdate() {
    if (FUpdateCount++ == 0)
        SetUpdateState(true);
}

void TStrings::EndUpdate() {
    // A surplus call finds the counter at zero and is ignored, so the counter cannot go negative.
    if (FUpdateCount > 0 && --FUpdateCount == 0)
        SetUpdateState(false);
}

void TStrings::Assign(const TPersistent* source) {
    if (source != this && tessaly::InheritsFromClassName(source, "TStrings")) {
        const auto* strings = dynamic_cast<const TStrings*>(source);
        if (strings != nullptr) {
            BeginUpdate();
            try {
                Clear();
                FNameValueSeparator = strings->FNameValueSeparator;
                for (int32_t i = 0; i < strings->GetCount(); ++i)
                    Add(strings->Get(i));
            } catch (...) {
                EndUpdate();
                throw;
            }
            EndUpdate();
            return;
        }
    }
    // Assigning a list to itself must stop here, since the copy above starts by clearing the
    // target.
    if (source == this)
        return;
    TPersistent::Assign(source);
}

// ---- TStringList

void TStringList::CheckIndex(int32_t index, bool allowEnd) const {
    // With three lines, index 3 passes only for an insertion at the end; an empty list has limit
    // -1 without allowEnd and refuses all indexes.
    const int32_t limit = allowEnd ? GetCount() : GetCount() - 1;
    if (index < 0 || index > limit)
        throw EListError(FormatArgs, SListIndexError, index);
}

const std::string& TStringList::Get(int32_t index) const {
    CheckIndex(index, false);
    return FList[static_cast<size_t>(index)];
}

void TStringList::Put(int32_t index, const std::string& s) {
    CheckIndex(index, false);
    FList[static_cast<size_t>(index)] = s;
    Changed();
}

void TStringList::Insert(int32_t index, const std::string& s) {
    CheckIndex(index, true);
    FList.insert(FList.begin() + index, s);
    Changed();
}

void TStringList::Delete(int32_t index) {
    CheckIndex(index, false);
    FList.erase(FList.begin() + index);
    Changed();
}

void TStringList::Clear() {
    if (FList.empty())
        return;
    FList.clear();
    Changed();
}

void TStringList::Changed() {
    if (UpdateCount() == 0 && OnChange)
        OnChange(this);
}

void TStringList::SetUpdateState(bool updating) {
    // EndUpdate has already lowered the counter to zero, so Changed gets past its own check.
    if (!updating)
        Changed();
}

} // namespace tessaly
