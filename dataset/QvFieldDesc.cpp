#include "dataset/QvFieldDesc.h"

#include "runtime/RtlAssert.h"

namespace tessaly {

uint16_t TQvFieldDesc::GetLength() const {
    return OnDemandConverter != nullptr ? static_cast<uint16_t>(MapLength) : Length();
}

uint16_t TQvFieldDesc::GetDataType() const {
    return OnDemandConverter != nullptr ? OnDemandConverter->DestDataType : DataType();
}

void TQvFieldDesc::Assign(const TFieldDesc& source) {
    const auto* qv = dynamic_cast<const TQvFieldDesc*>(&source);
    Assert(qv != nullptr, "TQvFieldDesc.Assign");
    TFieldDesc::Assign(source);
    DBType = qv->DBType;
    DBLength = qv->DBLength;
    DBScale = qv->DBScale;
    MapRule = qv->MapRule;
    MapLength = qv->GetLength();
    MapScale = qv->MapScale;
    MapHasValueLen = qv->MapHasValueLen;
    OnDemandConverter = qv->OnDemandConverter;
}

void TQvFieldDesc::UpdateReadOnly(bool otherTablesReadOnly, const TQvTableInfo* updatingTable) {
    if (FieldDescKind() != fdkData)
        return;
    const bool otherTable = TableInfo == nullptr || TableInfo != updatingTable;
    if (otherTablesReadOnly) {
        if (otherTable)
            SetReadOnly(true);
        return;
    }
    SetReadOnly(false);
    if (otherTable)
        SetRequired(false);
}

std::string TQvFieldDesc::GetActualNameQuoted(const TSQLInfo& sqlInfo, bool quoteAll) {
    std::string& cached = FActualNameQuoted[quoteAll ? 1 : 0];
    if (!cached.empty())
        return cached;
    if (!quoteAll && !sqlInfo.QuotesNeeded(ActualName()))
        cached = ActualName();
    else
        cached = sqlInfo.Quote(ActualName());
    return cached;
}

} // namespace tessaly
