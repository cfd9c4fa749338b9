// Sort columns from IndexFieldNames, and sorting the item chain by relinking items.

#include <cstdlib>
#include <cstring>

#include "dataset/JmConsts.h"
#include "dataset/MemDataBoolParser.h"
#include "dataset/MemDataRecords.h"
#include "runtime/RtlAssert.h"

namespace tessaly {

namespace {

std::string UpperAscii(std::string text) {
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 32);
    return text;
}

// The code test matters: a semicolon or comma that arrives as another kind of lexem does not end a
// column.
bool IsSeparator(int32_t code, const std::string& lexem) {
    return code == lcSymbol && (lexem == ";" || lexem == ",");
}

[[noreturn]] void RaiseFormat() {
    throw Exception(MemDataRecordsConsts::SInvalidIndexFieldNames);
}

int32_t Sign(int32_t v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

} // namespace

// ---- sort columns ---------------------------------------------------------------------

TCompareOptions TData::GetSortOptions(const TSortColumn* sortColumn) const {
    switch (sortColumn->SortType) {
    case stCaseInsensitive:
        return TCompareOptions{coCaseInsensitive};
    case stBinary:
        return TCompareOptions{coOrdinalCompare};
    default:
        return TCompareOptions{};
    }
}

void TMemData::InitSortColumn(TSortColumn* sortColumn) {
    sortColumn->DescendingOrder = false;
    sortColumn->SortType = stCaseSensitive;
}

TSortColumn* TMemData::GetSortColumn(int index) const {
    return static_cast<TSortColumn*>(MemStorage().IndexFields.Items(index));
}

// Drops the sort columns together with the two comparison buffers. Nulling the pointers keeps a
// repeated call from freeing them twice.
void TMemData::ClearIndexFields() {
    TMemDataStorage& st = MemStorage();
    std::free(st.CalcBuffer1);
    st.CalcBuffer1 = nullptr;
    std::free(st.CalcBuffer2);
    st.CalcBuffer2 = nullptr;
    st.IndexFields.Clear();
}

// Rebuilds the columns from text such as Name DESC; [Unit Price] CIS. Each name may be followed by
// one direction and one sort type, in either order. Here Name becomes descending and keeps the
// default stCaseSensitive, while Unit Price stays ascending with stCaseInsensitive.
void TMemData::UpdateIndexFields() {
    ClearIndexFields();
    TMemDataStorage& st = MemStorage();
    const std::string& text = st.IndexFieldNames;
    size_t first = 0;
    // Text made only of blanks and control characters means no sort columns, so it returns before
    // a parser is created.
    while (first < text.size() && static_cast<uint8_t>(text[first]) < 33)
        ++first;
    if (first == text.size())
        return;
    CheckIndexFields();
    std::unique_ptr<TBoolParser> parser = TBoolParser::Create(text);
    parser->SetQuotedString(true);
    parser->ToBegin();
    std::string lexem;
    int32_t code = parser->GetNext(lexem);
    while (code != lcEnd) {
        if (IsSeparator(code, lexem)) {
            code = parser->GetNext(lexem);
            continue;
        }
        std::string name;
        if (code == lcIdent || code == lcNumber || code == lcString) {
            name = lexem;
        } else if (code == blLeftSqBracket) {
            // Blanks count inside brackets, so skipping is turned off before the first lexem of
            // the name is read and turned on again before the options are read.
            parser->SetOmitBlank(false);
            code = parser->GetNext(lexem);
            while (code != lcEnd && code != blRightSqBracket) {
                name += lexem;
                code = parser->GetNext(lexem);
            }
            parser->SetOmitBlank(true);
        } else {
            RaiseFormat();
        }
        TFieldDesc* field = FindField(name);
        // The name is first looked up as it stands; matching outer quotes come off only when no
        // field was found. The size test leaves a bare pair of quotes alone, as it would shrink to
        // an empty name.
        if (field == nullptr && name.size() > 2 &&
            ((name.front() == '\'' && name.back() == '\'') || (name.front() == '"' && name.back() == '"'))) {
            name = name.substr(1, name.size() - 2);
            field = FindField(name);
        }
        if (field == nullptr)
            throw Exception(FormatArgs, JmConsts::SFieldNotFound, name);
        auto* column = new TSortColumn();
        column->FieldDesc = field;
        // The list owns the column from here on, so a format error raised while reading its
        // options does not leak it. InitSortColumn must run before those options, which override
        // its defaults.
        st.IndexFields.Add(column);
        InitSortColumn(column);
        bool orderSeen = false;
        bool typeSeen = false;
        code = parser->GetNext(lexem);
        while (code != lcEnd && !IsSeparator(code, lexem)) {
            if (code != lcIdent)
                RaiseFormat();
            const std::string word = UpperAscii(lexem);
            // Each kind of option is accepted once: in Name DESC ASC the last word matches neither
            // branch and raises the format error.
            if (!orderSeen && (word == "DESC" || word == "ASC")) {
                column->DescendingOrder = word == "DESC";
                orderSeen = true;
            } else if (!typeSeen && (word == "CS" || word == "CIS" || word == "BIN")) {
                column->SortType =
                    word == "CS" ? stCaseSensitive : (word == "CIS" ? stCaseInsensitive : stBinary);
                typeSeen = true;
            } else {
                RaiseFormat();
            }
            code = parser->GetNext(lexem);
        }
    }
}

void TMemData::SetIndexFieldNames(const std::string& value) {
    TMemDataStorage& st = MemStorage();
    if (value == st.IndexFieldNames)
        return;
    st.IndexFieldNames = value;
    // An active set is sorted at once and a prepared one only resolves its columns; in any other
    // state just the text is kept.
    if (Active()) {
        UpdateIndexFields();
        SortItems();
    } else if (Prepared()) {
        UpdateIndexFields();
    }
}

// ---- comparing records ----------------------------------------------------------------

int32_t TMemData::CompareRecords(const void* recBuf1, const void* recBuf2) {
    // Walks the columns in order and stops at the first difference, so a later column decides only
    // between rows equal in all earlier ones. With no columns the result is 0.
    TMemDataStorage& st = MemStorage();
    int32_t result = 0;
    bool extended = false;
    for (int i = 0; i < st.IndexFields.Count() && result == 0; ++i) {
        const TSortColumn* column = GetSortColumn(i);
        const void* a = recBuf1;
        const void* b = recBuf2;
        if (column->FieldDesc->FieldDescKind() == fdkCalculated) {
            void* c1 = CalcBuffer(st.CalcBuffer1);
            void* c2 = CalcBuffer(st.CalcBuffer2);
            // Both records' calculated values are requested once per call, at the first calculated
            // column, and serve the later ones too.
            if (!extended) {
                if (OnGetCachedBuffer) {
                    OnGetCachedBuffer(c1, const_cast<void*>(recBuf1));
                    OnGetCachedBuffer(c2, const_cast<void*>(recBuf2));
                }
                extended = true;
            }
            a = c1;
            b = c2;
        }
        // Reducing to -1, 0 or 1 first means the negation for a descending column cannot overflow:
        // -7 becomes -1 and then 1.
        const int32_t c = Sign(CompareFields(a, b, column->FieldDesc, GetSortOptions(column), false));
        result = column->DescendingOrder ? -c : c;
    }
    return result;
}

int32_t TMemData::CompareItems(PItemHeader item1, PItemHeader item2) {
    return CompareRecords(GetRecordPtr(item1), GetRecordPtr(item2));
}

// Orders rows by their saved numbers. Of 3 and 0, the row numbered 3 comes first; among numbers
// below 1 the larger one leads, so 0 precedes -1.
int32_t TMemData::CompareOriginalOrder(PItemHeader item1, PItemHeader item2) {
    const int32_t a = item1->OriginalOrder;
    const int32_t b = item2->OriginalOrder;
    if (a == b)
        return 0;
    // Numbers of 0 or less (rows added after the numbers were saved) go last.
    if (a < b)
        return a < 1 ? 1 : -1;
    return b < 1 ? -1 : 1;
}

// ---- relinking ------------------------------------------------------------------------

void TMemData::ExchangeItems(PItemHeader i, PItemHeader j) {
    // Requires i to come before j on the chain. Only links and the chain's ends change; Order
    // numbers stay with their items, so renumbering is left to the caller. Neighbours need their
    // own branch because i->Next is j itself, and the general code would make j its own successor.
    TMemDataStorage& st = MemStorage();
    if (i->Next == j) {
        PItemHeader before = i->Prev;
        PItemHeader after = j->Next;
        if (before != nullptr)
            before->Next = j;
        else
            st.FirstItem = j;
        j->Prev = before;
        j->Next = i;
        i->Prev = j;
        i->Next = after;
        if (after != nullptr)
            after->Prev = i;
        else
            st.LastItem = i;
        return;
    }
    PItemHeader iPrev = i->Prev;
    PItemHeader iNext = i->Next;
    PItemHeader jPrev = j->Prev;
    PItemHeader jNext = j->Next;
    j->Prev = iPrev;
    j->Next = iNext;
    if (iPrev != nullptr)
        iPrev->Next = j;
    else
        st.FirstItem = j;
    // At least one item lies between i and j here, so iNext and jPrev cannot be null; only the
    // outer neighbours need a test.
    iNext->Prev = j;
    i->Prev = jPrev;
    i->Next = jNext;
    jPrev->Next = i;
    if (jNext != nullptr)
        jNext->Prev = i;
    else
        st.LastItem = i;
}

// Brings the current item to its sorted place by exchanging it with one neighbour after another,
// towards the head for a negative direction and towards the tail for a positive one. It stops at
// the first neighbour that compares equal or is already in order, so the other rows must be
// sorted. If 6 in 1 4 6 has become 3, direction -1 exchanges it with 4 and stops at 1.
void TMemData::MoveCurrentItem(int32_t direction) {
    PItemHeader item = FCurrentItem;
    if (item == nullptr || direction == 0)
        return;
    if (direction < 0) {
        while (item->Prev != nullptr && CompareItems(item, item->Prev) < 0)
            ExchangeItems(item->Prev, item);
    } else {
        while (item->Next != nullptr && CompareItems(item, item->Next) > 0)
            ExchangeItems(item, item->Next);
    }
}

// ---- sorting --------------------------------------------------------------------------

namespace {

int32_t ByColumns(TMemData& data, PItemHeader a, PItemHeader b) {
    return data.CompareItems(a, b);
}

int32_t ByOriginalOrder(TMemData&, PItemHeader a, PItemHeader b) {
    return TMemData::CompareOriginalOrder(a, b);
}

} // namespace

// A quick sort of the chain stretch L..R of `count` items around the pivot item P.
// Partitioning relinks items in place; the markers A and B trail the two scans at half
// speed, so each part's pivot (the item about halfway along it) is found without a
// second walk. The smaller part is sorted by recursion and the larger one by the loop,
// so the stack stays logarithmic in the number of rows whatever their order.
void TMemData::QuickSort(PItemHeader l, PItemHeader r, PItemHeader p, TItemsCompare compare) {
    struct TStretch {
        PItemHeader L, R, P;
        int64_t Count;
    };
    // The length is counted once here; the sizes of all later parts follow from it and the step
    // counts.
    int64_t count = 0;
    for (PItemHeader it = l;; it = it->Next) {
        ++count;
        if (it == r || it->Next == nullptr)
            break;
    }
    // Recursion goes into the smaller part only; the explicit loop below stands for it.
    auto sort = [&](auto&& self, TStretch s) -> void {
        // Each round partitions one stretch. Keys 3 1 2 with pivot 3: 3 and 2 are exchanged, i
        // runs up to 3, and 2 1 3 becomes the left part with pivot 1. The next round yields 1 2 3
        // and leaves 2 3 as the right part, which one more round finishes.
        for (;;) {
            PItemHeader i = s.L;
            PItemHeader j = s.R;
            PItemHeader a = s.L;
            PItemHeader b = s.R;
            int64_t iSteps = 0;
            int64_t jSteps = 0;
            auto stepI = [&] {
                i = i->Next;
                if (++iSteps % 2 == 0)
                    a = a->Next;
            };
            auto stepJ = [&] {
                j = j->Prev;
                if (++jSteps % 2 == 0)
                    b = b->Prev;
            };
            for (;;) {
                // Both scans halt on the pivot itself, so it stays between i and j until they meet
                // on it, and neither can run off the stretch.
                while (i != s.P && compare(*this, i, s.P) < 0)
                    stepI();
                while (j != s.P && compare(*this, j, s.P) > 0)
                    stepJ();
                if (j->Next == i || i == j)
                    break;
                // Items that compare equal are not exchanged; the scans simply move on, so long
                // runs of equal keys still split.
                if (compare(*this, i, j) != 0) {
                    ExchangeItems(i, j);
                    // After the exchange i names the later item, so the names are swapped back. L,
                    // R, a and b stand for places and take over the item now found there; P stands
                    // for an item and keeps it wherever it moves.
                    std::swap(i, j);
                    for (PItemHeader* marker : {&s.L, &s.R, &a, &b}) {
                        if (*marker == i)
                            *marker = j;
                        else if (*marker == j)
                            *marker = i;
                    }
                }
                // A scan standing on the pivot waits there for the other one, since the pivot is
                // what bounds them both.
                if (i != s.P)
                    stepI();
                if (j != s.P)
                    stepJ();
            }
            // Taken before the step below, which may advance a once more.
            const PItemHeader leftPivot = a;
            const bool left = s.L != j;
            // The left part ends with the pivot and the right part starts after it. If the pivot
            // of five items ends up third, jSteps is 2 and iSteps, with the extra step, is 3,
            // giving parts of 3 and 2.
            const int64_t leftCount = s.Count - jSteps;
            if (i == j && i != s.R)
                stepI();
            const bool right = i != s.R;
            const int64_t rightCount = s.Count - iSteps;
            if (left && right) {
                if (leftCount <= rightCount) {
                    self(self, TStretch{s.L, j, leftPivot, leftCount});
                    s = TStretch{i, s.R, b, rightCount};
                } else {
                    self(self, TStretch{i, s.R, b, rightCount});
                    s = TStretch{s.L, j, leftPivot, leftCount};
                }
            } else if (left) {
                // This part can be as long as the whole stretch when the pivot ended up last. It
                // still shrinks next time, because its new pivot comes from about halfway along.
                s = TStretch{s.L, j, leftPivot, leftCount};
            } else if (right) {
                s = TStretch{i, s.R, b, rightCount};
            } else {
                return;
            }
        }
    };
    sort(sort, TStretch{l, r, p, count});
}

// Sorts by the columns or, without any, returns the chain to its saved order. The sort is not
// stable: the two 1s in 2 1 1 trade places. QuickSort leaves the Order numbers as they were, so a
// full ReorderItems has to follow it.
void TMemData::SortItems() {
    TMemDataStorage& st = MemStorage();
    if (st.FirstItem == nullptr)
        return;
    if (SortColumnCount() > 0) {
        QuickSort(st.FirstItem, st.LastItem, st.FirstItem, &ByColumns);
        ReorderItems(nullptr, roFull);
    } else if (st.ItemsReordered) {
        QuickSort(st.FirstItem, st.LastItem, st.FirstItem, &ByOriginalOrder);
        ReorderItems(nullptr, roFull);
        // Clearing the flag makes further calls without sort columns leave the chain alone.
        st.ItemsReordered = false;
    }
}

} // namespace tessaly
