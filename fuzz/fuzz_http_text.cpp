// The HTTP client's text helpers over random text: URLs, list-valued fields,
// challenge parameters, form encoding, version numbers and the stored header text.
// None raises (but the version parser's own error), and a URL whose bytes the
// parser all kept is rebuilt from its parts byte for byte.

#include <memory>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "runtime/RtlException.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpParser.h"
#include "transport/HxHttpSettings.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

void CheckUrl(const std::string& url) {
    std::string protocol, user, password, host, port, path, document, params, query, fragment;
    THxHttpParser::ParseURL(url, protocol, user, password, host, port, path, document, params, query,
                            fragment);
    fuzz::Check(protocol.empty() || protocol.back() == ':', "a scheme keeps its colon");
    fuzz::Check(port.empty() || port[0] == ':', "a port keeps its colon");
    fuzz::Check(!path.empty(), "a path is never empty");
    for (const std::string* part : {&user, &password}) {
        std::string decoded;
        bool badEscape = false;
        if (THxHttpParser::DecodeUserInfo(*part, decoded, badEscape)) {
            fuzz::Check(decoded.size() <= part->size(), "decoding never lengthens");
            for (char c : decoded)
                fuzz::Check(static_cast<uint8_t>(c) >= 0x20 && c != 0x7F, "no control character is decoded");
        }
    }
    // User information and brackets lose their separators; everything else is kept.
    if (url.find('@') != std::string::npos || url.find('[') != std::string::npos)
        return;
    const std::string rest = url.substr(protocol.size());
    const std::string head = protocol + (rest.rfind("//", 0) == 0 ? "//" : "") + host + port;
    const std::string tail = document + params + query + fragment;
    const std::string rebuilt = head + path + tail;
    // A URL without a path gets "/".
    fuzz::Check(rebuilt == url || (path == "/" && head + tail == url), "a URL is rebuilt from its parts");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::AsText(data, size));
    CheckUrl(text);

    std::unique_ptr<TStrValueStringList> params(THxHttpParser::ParseParams(text));
    for (int32_t i = 0; i < params->GetCount(); ++i)
        fuzz::Check(!params->GetKey(i).empty(), "a parameter has a name");

    std::vector<std::string> items;
    THxHttpParser::SplitList(items, text, ',');
    fuzz::Check(items.size() <= text.size(), "no more pieces than bytes");
    THxHttpParser::ContainsItem("chunked", text);

    std::string_view list, rest, item, newItem;
    fuzz::SplitAtZero(text, list, rest);
    fuzz::SplitAtZero(rest, item, newItem);
    const std::string changed =
        THxHttpParser::SetListItem(std::string(list), std::string(item), std::string(newItem));
    fuzz::Check(changed.size() <= list.size() + newItem.size() + 2, "a list grows by the new item at most");

    const std::string encoded = UrlEncode(text);
    for (char c : encoded)
        fuzz::Check(static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127,
                    "form encoding writes printable ASCII");

    THxVersion version;
    try {
        version.Parse(text);
        THxVersion back;
        back.Parse(version.ToText());
        fuzz::Check(back.IsEqual(version), "a version reads back from its text");
    } catch (const EConvertError&) {
    }

    THxWebResponseHeaderCollection headers(nullptr);
    headers.SetNameValueText(text);
    const std::string stored = headers.GetNameValueText();
    // An empty line comes back as "=", which reads as a name; from then on it is stable.
    THxWebResponseHeaderCollection again(nullptr);
    again.SetNameValueText(stored);
    const std::string second = again.GetNameValueText();
    again.SetNameValueText(second);
    fuzz::Check(again.GetNameValueText() == second, "the stored header text is stable");
    HttpDateToDateTime(text);
    return 0;
}
