#pragma once
// An in-memory record set with columns given by the test, and helpers to fill it.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemDataRecords.h"

namespace tessaly::testutil {

struct TMemColumn {
    std::string Name;
    uint16_t DataType;
    uint16_t Length = 0;
    uint16_t Scale = 0;
};

// Adds descriptors of the columns to the data's field list.
inline void AddColumns(TData& data, const std::vector<TMemColumn>& columns,
                       const std::function<void(TFieldDesc*)>& describe = nullptr) {
    for (const TMemColumn& c : columns) {
        std::unique_ptr<TFieldDesc> f = data.CreateFieldDesc();
        f->SetName(c.Name);
        f->SetActualName(c.Name);
        f->SetDataType(c.DataType);
        f->SetLength(c.Length);
        f->SetScale(c.Scale);
        f->SetSize(data.GetFieldDataSize(c.DataType, c.Length));
        f->SetFieldNo(static_cast<uint16_t>(data.Fields().Count() + 1));
        if (describe)
            describe(f.get());
        data.Fields().Add(f.release());
    }
}

class TTestMemData : public TMemData {
    TESSALY_CLASS(TTestMemData, TMemData)
public:
    TTestMemData() = default;

    std::vector<TMemColumn> Columns;

    // Describes the result and opens the data.
    void Start(std::vector<TMemColumn> columns) {
        Columns = std::move(columns);
        InitFields();
        Open();
    }
    TFieldDesc* F(int i) const { return Fields()[i]; }

protected:
    void InternalCreateFieldDescs() override { AddColumns(*this, Columns); }
};

// A record buffer of the data, freed with its out-of-record values.
class TRecBuf {
public:
    explicit TRecBuf(TData& data, bool complex = true) {
        data.AllocRecBuf(FBuf);
        std::memset(FBuf, 0, static_cast<size_t>(data.RecordSize()));
        data.InitRecord(FBuf);
        if (complex)
            data.CreateComplexFields(FBuf, true);
    }
    ~TRecBuf() { TData::FreeRecBuf(FBuf); }
    TRecBuf(const TRecBuf&) = delete;
    TRecBuf& operator=(const TRecBuf&) = delete;
    void* Get() const { return FBuf; }
    operator void*() const { return FBuf; }

private:
    void* FBuf = nullptr;
};

inline std::unique_ptr<TTestMemData> MakeMem(std::vector<TMemColumn> columns) {
    auto d = TData::Create<TTestMemData>();
    d->Start(std::move(columns));
    return d;
}

// Appends a row whose fields the setter fills (each by PutFieldAsVariant).
inline void AppendRow(TTestMemData& d, const std::vector<Variant>& values) {
    TRecBuf rec(d, false);
    for (size_t i = 0; i < values.size(); ++i)
        d.PutFieldAsVariant(d.F(static_cast<int>(i)), rec, values[i]);
    d.AppendRecord(rec);
}

inline Variant FieldValue(TTestMemData& d, int field) {
    Variant v;
    d.GetFieldAsVariant(d.F(field), d.GetRecordPtr(d.GetCurrentItem()), v);
    return v;
}

// The values of one field along the visible records, from the first.
inline std::vector<int64_t> IntColumn(TTestMemData& d, int field = 0) {
    std::vector<int64_t> out;
    d.SetToBegin();
    for (d.GetNextRecord(nullptr); !d.GetEof(); d.GetNextRecord(nullptr)) {
        const Variant v = FieldValue(d, field);
        out.push_back(v.IsNull() ? INT64_MIN : v.AsInt64());
    }
    return out;
}

} // namespace tessaly::testutil
