// Connection strings from outside, through the builder a Python connection uses (its
// own keys with every SQL Server key as the extension). What may be shown of a text
// is its masked form, so:
// - masking never fails and never crashes, whatever the text;
// - a text that applies gives a masked text that applies too, with every other value
//   exactly as the original set it and every secret value "***" or empty;
// - a text that fails names no secret value in its error that the masked text does
//   not show anyway;
// - a text the lexer cannot split shows nothing after the point where it stops.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "python/Python_ConnectionString.h"
#include "runtime/RtlVariant.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

namespace {

// The connection's side: the last value of every property, and every value a secret
// property was ever given while a text applied.
struct TOwner {
    std::map<int32_t, std::string> Props;
    std::vector<std::string> SecretValues;
    const std::set<int32_t>* SecretCodes = nullptr;
    std::unique_ptr<TNorvaneConnectionStringBuilder> Builder;

    TOwner() {
        Builder = TNorvaneConnectionStringBuilder::Create<TNorvaneConnectionStringBuilder>(
            [this](int32_t code) {
                const auto it = Props.find(code);
                return it == Props.end() ? Variant::Null() : Variant(it->second);
            },
            [this](int32_t code, const Variant& value) {
                const std::string text = VarIsNull(value) ? std::string() : VarToStr(value);
                Props[code] = text;
                if (SecretCodes != nullptr && SecretCodes->count(code) && !text.empty())
                    SecretValues.push_back(text);
            });
    }

    // Applies `text` from a fresh start; false with the error message when it fails.
    bool Apply(const std::string& text, std::string& error) {
        // A builder skips a text equal to what it would write: every input starts
        // from one applied text, so every value is set by the builder.
        Props.clear();
        SecretValues.clear();
        Builder->SetConnectionString("Port=1");
        try {
            Builder->SetConnectionString(text);
            return true;
        } catch (const Exception& e) {
            error = e.Message();
            return false;
        }
    }
};

void AddSecretCodes(TConnectionStringBuilder& builder, std::set<int32_t>& codes) {
    for (int32_t i = 0; i < builder.ParamCount(); ++i)
        if (builder.IsSecretKey(builder.Param(i)->Name))
            codes.insert(builder.Param(i)->Code);
}

const std::set<int32_t>& SecretCodes() {
    static const std::set<int32_t> codes = [] {
        std::set<int32_t> result;
        TOwner probe;
        AddSecretCodes(*probe.Builder, result);
        AddSecretCodes(*probe.Builder->ExtBuilder(), result);
        fuzz::Check(result.size() >= 6, "the SQL Server builder knows its secret keys");
        return result;
    }();
    return codes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::AsText(data, size));
    const std::set<int32_t>& secrets = SecretCodes();

    // Built once: a builder holds no values of its own, only its key table.
    static TOwner original, shown;
    original.SecretCodes = &secrets;
    std::string masked;
    try {
        masked = original.Builder->MaskSecrets(text);
    } catch (const Exception&) {
        fuzz::Broken("masking a connection string fails");
    }
    std::string error;
    const bool applied = original.Apply(text, error);

    std::string maskedError;
    if (applied) {
        fuzz::Check(shown.Apply(masked, maskedError), "a masked text applies when its original does");
        for (const auto& [code, value] : original.Props) {
            const std::string& other = shown.Props[code];
            if (secrets.count(code))
                fuzz::Check(other.empty() || other == QvConnectionStringConsts::SSecretValueMask,
                            "a secret value reaches the masked text");
            else
                fuzz::Check(other == value, "masking changes a value that is not secret");
        }
    } else {
        // Short values turn up in any message by chance; the ones checked are long
        // enough to be a secret's own text unless the shown text or the message the
        // masked text gives holds them too.
        bool maskedTried = false;
        for (const std::string& secret : original.SecretValues)
            if (secret.size() >= 6 && error.find(secret) != std::string::npos) {
                if (!maskedTried)
                    shown.Apply(masked, maskedError);
                maskedTried = true;
                fuzz::Check(masked.find(secret) != std::string::npos ||
                                maskedError.find(secret) != std::string::npos,
                            "an error shows a secret value");
            }
    }
    return 0;
}
