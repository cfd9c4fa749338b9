#pragma once
// Every row of a data object as "a|b|...", NULL as "~" unless named otherwise: what
// catalogue, metadata and loader tests compare.

#include <string>
#include <vector>

#include "dataset/QvMetaData.h"

namespace tessaly::testutil {

inline std::vector<std::string> DataRows(TData* data, const std::string& nullText = "~") {
    std::vector<std::string> rows;
    TDataHelper reader(data);
    reader.AllocBuffer();
    data->SetToBegin();
    while (reader.NextRecord()) {
        std::string row;
        for (int32_t f = 1; f <= data->Fields().Count(); ++f) {
            const Variant v = reader.GetFieldValue(f);
            row += (f > 1 ? "|" : "") + (v.IsNull() ? nullText : VarToStr(v));
        }
        rows.push_back(row);
    }
    return rows;
}

} // namespace tessaly::testutil
