// The SQL Server connection-string keys: synonyms, codes, defaults, the value check
// of unquoted values, secrets in messages, and random strings written elsewhere.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "mssql/MSConnectionString.h"

namespace tessaly {
namespace {

// The connection's side: properties by code, every set logged, and a code whose
// values other than the default (empty) one are refused.
struct TOwner {
    // What the connection would hold, by property code. A test may fill it directly to see how it
    // is written, or read it after a string was applied.
    std::map<int32_t, Variant> Props;
    // Codes in the order they were set, including the ones set to their defaults. The last entry
    // is therefore the last property that the string touched.
    std::vector<int32_t> SetLog;
    // -1 matches no property code, so nothing is refused until a test names one.
    int32_t RefusedCode = -1;

    // Both callbacks hold a pointer to this owner. The owner must outlive the builder and must not
    // be moved, which is why the tests declare the owner first.
    std::unique_ptr<TMSConnectionStringBuilder> MakeBuilder() {
        return TConnectionStringBuilder::Create<TMSConnectionStringBuilder>(
            [this](int32_t code) {
                // A property that was not set reads as null, and looking it up does not add an
                // entry to Props.
                auto it = Props.find(code);
                return it == Props.end() ? Variant::Null() : it->second;
            },
            [this](int32_t code, const Variant& value) {
                // An empty value passes even for the refused code: applying a string also sets
                // properties to their defaults, and a refusal there would fire before the value
                // under test arrives.
                if (code == RefusedCode && VarToStr(value) != "")
                    throw Exception("the connection refuses the value");
                // Reached only when the value is accepted, so a refused value leaves neither a log
                // entry nor a property.
                SetLog.push_back(code);
                Props[code] = value;
            });
    }
};

// Catches the base Exception, so a conversion error, an unknown key and a refusal by the owner are
// all returned as text. What was set before the error stays in the owner.
std::string ErrorOf(TConnectionStringBuilder& builder, const std::string& text) {
    try {
        builder.SetConnectionString(text);
    } catch (const Exception& e) {
        return e.Message();
    }
    return "no error";
}

TEST(MSConnectionString, SynonymsAreWrittenBackUnderThePrimaryNames) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // Both keys are synonyms. They set the same properties as the primary names, and since just
    // the properties are kept, writing back can only use the primary names.
    builder->SetConnectionString("Server=h;Database=d");
    EXPECT_EQ(owner.Props[propDataSource].AsString(), "h");
    EXPECT_EQ(owner.Props[propInitialCatalog].AsString(), "d");
    EXPECT_EQ(builder->GetConnectionString(), "Data Source=h;Initial Catalog=d");
}

TEST(MSConnectionString, EveryKeyHasItsDefaultAndNoneIsWritten) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // Starts from a string that is not empty, so that the empty one applied next is a change and
    // its resets are carried out.
    builder->SetConnectionString("Port=1");
    owner.SetLog.clear();
    builder->SetConnectionString("");
    // One set for each key: an empty string still puts every property back to its default instead
    // of leaving the old values. A key added to or removed from the builder changes this number.
    EXPECT_EQ(owner.SetLog.size(), 41u);
    // These are the defaults of the connection string, which need not be those of the connection:
    // propUseNoBrowseTable is True here, while a new TMSSQLConnection starts with it off.
    const std::pair<int32_t, std::string> defaults[] = {
        {propPort, "1433"},
        {propConnectionTimeout, "15"},
        {propPacketSize, "4096"},
        {propSSHPort, "22"},
        {propProxyPort, "0"},
        {propIPVersion, "0"},
        {propApplicationIntent, "0"},
        {propHttpAuthenticationType, "0"},
        {propAutoTranslate, "True"},
        {propUseNoBrowseTable, "True"},
        {propTrustServerCertificate, "False"},
        {propTrustSelfSignedCertificate, "False"},
        {propHttpTrustServerCertificate, "False"},
        {propEncrypt, "False"},
        {propAllowLegacyTls, "False"},
        {propMultipleActiveResultSets, "False"},
        {propPassword, ""},
    };
    for (const auto& [code, text] : defaults)
        EXPECT_EQ(VarToStr(owner.Props[code]), text) << code;
    // With all properties at their defaults nothing is written, so the empty string survives a
    // round trip.
    EXPECT_EQ(builder->GetConnectionString(), "");
}

TEST(MSConnectionString, SynonymsSelectTheirKeysBlanksInsideCount) {
    const std::pair<std::string, int32_t> cases[] = {
        {"Network Address", propDataSource},
        {"ADDR", propDataSource},
        {"uid", propUserID},
        {"User Name", propUserID},
        {"pwd", propPassword},
        {"Connect Timeout", propConnectionTimeout},
        {"MARS Connectionion", propMultipleActiveResultSets},
        {"mars", propMultipleActiveResultSets},
        {"Multiple Active Result Sets", propMultipleActiveResultSets},
        {"App", propApplicationName},
        {"Encrypt", propEncrypt},
        {"SSH ClientKeyPassword", propSSHClientKeyPassword},
        {"Multiple Connections", propMultipleConnections},
    };
    for (const auto& [key, code] : cases) {
        TOwner owner;
        auto builder = owner.MakeBuilder();
        // Applies the key once with another value, so that the second string is a real change.
        // Digits are used because they convert for the integer, boolean and text keys alike.
        builder->SetConnectionString(key + "=1");
        owner.SetLog.clear();
        builder->SetConnectionString(key + "=2");
        // The last code logged is the key's own, as the value given in the string is set after any
        // resets to defaults.
        EXPECT_EQ(owner.SetLog.back(), code) << key;
    }
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // Two blanks inside a name make it another, unknown name: inner blanks are compared as they
    // stand, and "Network Address" has one.
    EXPECT_EQ(ErrorOf(*builder, "Network  Address=h"),
              "Connection parameter name is unknown: Network  Address");
}

TEST(MSConnectionString, WritingLeavesOutDefaultsAndAlternativeDefaults) {
    // Port has two values that are left out, its default 1433 and 0, while -1 is written. Booleans
    // given as 0 or 1 come back as False or True, and member names come back in their proper case.
    // The order written is the builder's own: Password before User goes in, User ID before
    // Password comes out.
    const std::pair<std::string, std::string> cases[] = {
        {"Port=1433", ""},
        {"Port=0", ""},
        {"Port=1434", "Port=1434"},
        {"Port=-1", "Port=-1"},
        {"Auto Translate=True;Use No Browse Table=true", ""},
        {"Auto Translate=0;Use No Browse Table=False", "Auto Translate=False;Use No Browse Table=False"},
        {"MARS=maybe", "error"},
        {"MARS=1;Encrypt=True;Trust Server Certificate=False",
         "MultipleActiveResultSets=True;Use Encryption for Data=True"},
        {"IP Version=IVIPV6;Http Authentication Type=atbearertoken",
         "IP Version=ivIPv6;Http Authentication Type=atBearerToken"},
        {"Password=\"x;y\";User=u", "User ID=u;Password=\"x;y\""},
    };
    for (const auto& [text, written] : cases) {
        TOwner owner;
        auto builder = owner.MakeBuilder();
        // "error" is a marker in the table and not an expected text: such a row has to fail to
        // apply, and nothing is written back for it.
        if (written == "error") {
            EXPECT_NE(ErrorOf(*builder, text), "no error") << text;
            continue;
        }
        builder->SetConnectionString(text);
        EXPECT_EQ(builder->GetConnectionString(), written) << text;
    }
}

// Letter case does not matter, but the "ai" prefix does:
// EveryEnumeratedKeyRefusesAValueOutsideItsSet shows that "ReadOnly" is refused.
TEST(MSConnectionString, ApplicationIntentByFullMemberNameOnly) {
    const std::pair<std::string, int64_t> cases[] = {
        {"aiReadOnly", aiReadOnly},
        {"AIREADONLY", aiReadOnly},
        {"aireadwrite", aiReadWrite},
    };
    for (const auto& [text, ordinal] : cases) {
        TOwner owner;
        auto builder = owner.MakeBuilder();
        builder->SetConnectionString("Application Intent=" + text);
        EXPECT_EQ(owner.Props[propApplicationIntent].AsInt64(), ordinal) << text;
    }
}

TEST(MSConnectionString, EveryEnumeratedKeyRefusesAValueOutsideItsSet) {
    // A value outside the set meant the default without a word: a misspelt
    // authentication type sent Basic credentials instead of the token.
    const std::pair<std::string, std::string> keys[] = {
        {"IP Version", "ivIPv4, ivIPv6 or ivIPBoth"},
        {"IPVersion", "ivIPv4, ivIPv6 or ivIPBoth"},
        {"Application Intent", "aiReadWrite or aiReadOnly"},
        {"Http Authentication Type", "atBasic or atBearerToken"},
        {"HttpAuthenticationType", "atBasic or atBearerToken"},
    };
    for (const auto& [key, allowed] : keys) {
        // Next to plain nonsense stand the likely slips: names without their prefix ("Bearer",
        // "ReadOnly", "IPv6") and a bare ordinal, "1". None of them is guessed at.
        for (const std::string value : {"bogus", "Bearer", "ReadOnly", "IPv6", "1"}) {
            TOwner owner;
            auto builder = owner.MakeBuilder();
            try {
                // Has to throw: the line after it is reached only when the value was taken, and it
                // records that as a failure. Exceptions of a type outside EConnectionStringError
                // are not caught and fail the test too.
                builder->SetConnectionString(key + "=" + value);
                ADD_FAILURE() << key << "=" << value;
            } catch (const EConnectionStringError& e) {
                // The message has to list the permitted members, so that the user can correct the
                // string from the error alone.
                EXPECT_NE(e.Message().find("does not take '" + value + "': it takes " + allowed),
                          std::string::npos)
                    << e.Message();
            }
        }
    }
}

TEST(MSConnectionString, UnquotedValuesHoldOnlyThePlainCharacters) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // A character above ASCII is reported whole, so C3 A9 appears as both its bytes. Where the
    // UTF-8 sequence is broken or cut short ("\xC3(" or E6 97 at the end), the lead byte alone is
    // named.
    const std::pair<std::string, std::string> refused[] = {
        {"Server=a<b", "<"},
        {"Database=x?", "?"},
        {"App=[x]", "["},
        {"User=a~", "~"},
        {"SSH Password=p{", "{"},
        {"Server=\xC3\xA9", "\xC3\xA9"},
        {"Server=a\xE6\x97\xA5", "\xE6\x97\xA5"},
        {"Server=\xC3(", "\xC3"},
        {"Server=\xE6\x97", "\xE6"},
        {"Server=a\x7F", "\x7F"},
        {"Server=a\tb", "\t"},
    };
    for (const auto& [text, ch] : refused)
        EXPECT_EQ(ErrorOf(*builder, text),
                  "Invalid character '" + ch + "' in non-quoted connection parameter value")
            << text;
    // The first entry holds the punctuation that needs no quotes. Password and its synonym PWD are
    // exempt from the check, unlike SSH Password in the table above, and a quoted value may hold
    // what an unquoted one may not.
    const char* accepted[] = {
        "Server=h\\inst,1433:x @!#$%&'()*+-./_|",
        "Password=<p>{}~?[]",
        "PWD=\xC3\xA9\x7F",
        "Server=\"a<b\"",
        "User=\"\xC3\xA9\"",
    };
    for (const char* text : accepted)
        EXPECT_EQ(ErrorOf(*builder, text), "no error") << text;
    // The owner is shared by the whole loop, so this is the value of the last accepted string,
    // with its two bytes unchanged.
    EXPECT_EQ(owner.Props[propUserID].AsString(), "\xC3\xA9");
}

TEST(MSConnectionString, ValuesTheCheckRefusesAreWrittenQuoted) {
    TOwner writer;
    // Properties are set directly and not through a string, so the writer has to decide by itself
    // which values need quotes.
    writer.Props[propDataSource] = Variant("srv<1>");
    writer.Props[propInitialCatalog] = Variant("\xD0\x91\xD0\xB0\xD0\xB7\xD0\xB0");
    writer.Props[propPassword] = Variant("<p>");
    writer.Props[propSSHPassword] = Variant("<p>");
    // The same value "<p>" is written bare for Password and quoted for SSH Password. Writing
    // follows the same exemption as reading; otherwise the text could not be read back.
    const std::string text = writer.MakeBuilder()->GetConnectionString();
    EXPECT_EQ(text, "Data Source=\"srv<1>\";Initial Catalog=\"\xD0\x91\xD0\xB0\xD0\xB7\xD0\xB0\";"
                    "Password=<p>;SSH Password=\"<p>\"");
    TOwner reader;
    // Applies the written text to another owner, which proves that the quotes are removed again
    // and the value is whole.
    reader.MakeBuilder()->SetConnectionString(text);
    for (const int32_t code : {propDataSource, propInitialCatalog, propPassword, propSSHPassword})
        EXPECT_EQ(reader.Props[code].AsString(), writer.Props[code].AsString()) << code;
}

TEST(MSConnectionString, SecretsKeepEveryBlankWrittenOrQuoted) {
    // "  spaced pw  " went to the server as "spaced pw", and " " as no password.
    for (const std::string password : {"  spaced pw  ", " ", "\tx\t", "a "}) {
        TOwner writer;
        writer.Props[propPassword] = Variant(password);
        // No form is prescribed here, quoted or not. What counts is that the reader below gets
        // back exactly the same password.
        const std::string text = writer.MakeBuilder()->GetConnectionString();
        TOwner reader;
        reader.MakeBuilder()->SetConnectionString(text);
        EXPECT_EQ(reader.Props[propPassword].AsString(), password) << text;
    }
    TOwner owner;
    // Quotes protect the outer blanks of a secret only: the data source is trimmed to "srv" even
    // though it was quoted.
    owner.MakeBuilder()->SetConnectionString("Password=\"  spaced pw  \";Data Source=\" srv \"");
    EXPECT_EQ(owner.Props[propPassword].AsString(), "  spaced pw  ");
    EXPECT_EQ(owner.Props[propDataSource].AsString(), "srv");
}

TEST(MSConnectionString, ANulInAValueIsRefusedNamingItsKey) {
    // Each key read the rest its own way: "Data Source=\0;x=y" connected to ";x=y".
    const std::pair<std::string, std::string> cases[] = {
        {std::string("Data Source=\"\0;x=y\"", 19), "Data Source"},
        {std::string("User ID=u;Password=a\0b", 22), "Password"},
        {std::string("Port=1433;Server=h\0", 19), "Server"},
    };
    for (const auto& [text, key] : cases) {
        TOwner owner;
        auto builder = owner.MakeBuilder();
        EXPECT_EQ(ErrorOf(*builder, text),
                  "The value of connection parameter " + key + " contains a NUL character")
            << key;
    }
}

// The message uses the primary name whatever synonym was written: ProxyPort is reported as "Proxy
// Port" and Encrypt as "Use Encryption for Data". Integers have to be decimal, so 0x10 is refused.
TEST(MSConnectionString, ConversionErrorsNameTheKeyAndTheValue) {
    TOwner owner;
    auto builder = owner.MakeBuilder();
    EXPECT_EQ(ErrorOf(*builder, "Port=x"),
              "Invalid connection parameter or value:\r\n  Port=x\r\n'x' is not a valid integer value");
    EXPECT_EQ(ErrorOf(*builder, "ProxyPort=0x10"),
              "Invalid connection parameter or value:\r\n  Proxy Port=0x10\r\n'0x10' is not a valid integer "
              "value");
    EXPECT_EQ(
        ErrorOf(*builder, "Encrypt=maybe"),
        "Invalid connection parameter or value:\r\n  Use Encryption for Data=maybe\r\n'maybe' is not a valid "
        "boolean value");
}

TEST(MSConnectionString, SecretsNeverReachAnErrorText) {
    // Mostly synonyms, so that hiding the value cannot depend on the key being spelled by its
    // primary name.
    const std::pair<int32_t, std::string> secrets[] = {
        {propPassword, "PWD"},
        {propHttpPassword, "HttpPassword"},
        {propHttpToken, "Http Token"},
        {propProxyPassword, "Proxy Password"},
        {propSSHPassword, "SSHPassword"},
        {propSSHClientKeyPassword, "SSH Client Key Password"},
    };
    for (const auto& [code, key] : secrets) {
        TOwner owner;
        auto builder = owner.MakeBuilder();
        // The refusal comes from the owner's callback, which means the value was already parsed
        // when the error text is put together.
        owner.RefusedCode = code;
        const std::string message = ErrorOf(*builder, key + "=s3cr3t");
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        // Checks that the masked line and the owner's reason are both there; the search above
        // alone would also be met by an empty message.
        EXPECT_NE(message.find("=***\r\nthe connection refuses the value"), std::string::npos) << message;
    }
    TOwner owner;
    auto builder = owner.MakeBuilder();
    owner.RefusedCode = propPassword;
    EXPECT_EQ(ErrorOf(*builder, "Password=s3cr3t"),
              "Invalid connection parameter or value:\r\n  Password=***\r\nthe connection refuses the value");
    // Other values stay visible: they are what the user has to correct.
    owner.RefusedCode = propUserID;
    // User ID is not a secret, so its refused value is shown in full, in contrast to the password
    // above.
    EXPECT_EQ(ErrorOf(*builder, "User ID=bob"),
              "Invalid connection parameter or value:\r\n  User ID=bob\r\nthe connection refuses the value");
}

// A ';' in an unquoted secret ends its value: the rest reads as a key, unknown, and an
// error naming it would show a piece of the secret.
TEST(MSConnectionString, AnUnknownKeyAfterASecretIsNotShown) {
    // In "PWD=Secret;Tail" the value ends at ";" and "Tail" is read as a key. The message may
    // repeat neither "Secret" nor "Tail", so it points to the place by the secret key before it,
    // spelled as in the text.
    const std::pair<std::string, std::string> cases[] = {
        {"PWD=Secret;Tail", "PWD"},
        {"Server=h;Password=ab;cd=ef;User ID=u", "Password"},
        {"SSH Password = p;q ", "SSH Password"},
        {"Proxy Password=x;y=1;Server=h", "Proxy Password"},
    };
    for (const auto& [text, key] : cases) {
        TOwner owner;
        auto builder = owner.MakeBuilder();
        const std::string message = ErrorOf(*builder, text);
        EXPECT_EQ(message, "Connection parameter name is unknown: the key after the value of " + key +
                               ", not shown as it may be a piece of that value (a value holding ';' is "
                               "written in double quotes: " +
                               key + "=\"a;b\")")
            << text;
    }
    // A known key after a secret is named, its refused value and the reason (which quotes
    // the value) are not: "Connection Timeout=Tail; 'Tail' is not a valid integer value".
    const std::pair<std::string, std::string> known[] = {
        {"PWD=abc;Connection Timeout=Tail", "Connection Timeout, the key after the value of PWD"},
        {"Server=h;Password=ab;Port=Tail", "Port, the key after the value of Password"},
    };
    for (const auto& [text, named] : known) {
        TOwner owner;
        auto builder = owner.MakeBuilder();
        const std::string message = ErrorOf(*builder, text);
        EXPECT_EQ(message.find("Tail"), std::string::npos) << message;
        // The message must name the known key and say where it stands, without the value and
        // without the reason, which would quote it.
        EXPECT_NE(message.find("Invalid connection parameter or value:\r\n  " + named +
                               ": its value is not shown as it may be a piece of that value"),
                  std::string::npos)
            << message;
    }
    // An unknown key elsewhere is still named: it is what the user has to correct.
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // Here the unknown key comes before the secret, so it cannot be a piece of one and is named.
    EXPECT_EQ(ErrorOf(*builder, "Tail=1;PWD=Secret"), "Connection parameter name is unknown: Tail");
    // Server=h stands between the secret and the unknown key. Only the key directly after a
    // secret's value is held back.
    EXPECT_EQ(ErrorOf(*builder, "PWD=Secret;Server=h;Tail"), "Connection parameter name is unknown: Tail");
    EXPECT_EQ(ErrorOf(*builder, "Connection Timeout=Tail;PWD=abc"),
              "Invalid connection parameter or value:\r\n  Connection Timeout=Tail\r\n'Tail' is not a valid "
              "integer "
              "value");
    // Quoted, the whole value is the password.
    builder->SetConnectionString("PWD=\"Secret;Tail\"");
    EXPECT_EQ(owner.Props[propPassword].AsString(), "Secret;Tail");
}

// What may be shown of a text: every secret value masked however it is spelled, the
// rest exactly as written.
TEST(MSConnectionString, MaskSecretsHidesEverySecretSpelling) {
    // The owner stays empty: MaskSecrets works on the text alone and applies nothing, so texts
    // with unknown keys such as "x" or with a missing "=" can be masked too.
    TOwner owner;
    auto builder = owner.MakeBuilder();
    // A secret is hidden even without its "=" ("Password;s3cr3t"), and blanks after "=" go with
    // the value. An empty secret stays empty, as there is nothing to hide. "Password" as the value
    // of User ID is not a key, so the text after it is left alone. Leading NULs and the trailing
    // blank are dropped in the last row.
    const std::pair<std::string, std::string> cases[] = {
        {"Server=h;Password=s3cr3t;User ID=bob", "Server=h;Password=***;User ID=bob"},
        {"pwd = s3cr3t ;Server=h", "pwd =***;Server=h"},
        {"PASSWORD=\"s3;cr=3t\";x=1", "PASSWORD=***;x=1"},
        {"Password;s3cr3t;Server=h", "Password;***;Server=h"},
        {"HttpPassword=a;Http Token=b;Proxy Password=c;SSHPassword=d;SSH Client Key Password=e",
         "HttpPassword=***;Http Token=***;Proxy Password=***;SSHPassword=***;SSH Client Key Password=***"},
        {"Server=h;;Password=;", "Server=h;;Password=;"},
        {"User ID=Password;Server=s3cr3t", "User ID=Password;Server=s3cr3t"},
        {"", ""},
        {"=x;Password=y", "=x;Password=***"},
        // The lexer stops at a control character outside quotes: nothing after it shows.
        {"Server=h;SSHPassword=p\x01q;User ID=bob", "Server=h;SSHPassword=***"},
        {std::string("\0\0Password=x;Server=h ", 22), "Password=***;Server=h"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(builder->MaskSecrets(text), shown) << text;
    // A key is recognised whatever its letter case and its outer blanks.
    EXPECT_TRUE(builder->IsSecretKey(" pwd "));
    EXPECT_FALSE(builder->IsSecretKey("User ID"));
}

// The value of one vector entry: "s:<hex>", "i:<n>", "b:<0|1>", "e:<ordinal>".
std::string ExpectedText(const std::string& entry) {
    // Drops the type letter and the colon: "i:42" leaves "42". An entry needs at least these two
    // characters.
    const std::string body = entry.substr(2);
    switch (entry[0]) {
    case 's':
        // Texts are stored in hex, so they can hold quotes, separators and line breaks without
        // disturbing the format of the vector file.
        return testutil::FromHexText(body);
    case 'b':
        return body == "1" ? "True" : "False";
    default:
        return body;
    }
}

std::string ActualText(const Variant& value) {
    // Booleans are spelled out here, so that they match the "True" and "False" made by
    // ExpectedText for "b:1" and "b:0".
    if (VarType(value) == varBoolean)
        return value.AsBoolean() ? "True" : "False";
    return VarToStr(value);
}

TEST(MSConnectionString, RandomStringsWrittenInPythonReadAndRoundTrip) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("connstr", "mssql_keys.vec"));
    // Guards against a vector file that is missing or cut short, with which the loop below would
    // pass without testing much.
    ASSERT_GE(blocks.size(), 400u);
    for (const auto& block : blocks) {
        const std::string text = testutil::FromHexText(block.at("Text"));
        const std::string expect = testutil::FromHexText(block.at("Expect"));
        TOwner owner;
        auto builder = owner.MakeBuilder();
        builder->SetConnectionString(text);
        for (const auto& [name, entry] : block) {
            // Only the entries whose name starts with P are properties; Text and Expect of the
            // same block are skipped.
            if (name[0] != 'P')
                continue;
            // The name is P followed by the property code, so "P42" would be checked against
            // owner.Props[42].
            const int32_t code = std::stoi(name.substr(1));
            // Read through at(): walking a block does not count as reading its keys.
            ASSERT_EQ(ActualText(owner.Props[code]), ExpectedText(block.at(name))) << name << " in " << text;
        }
        // The text is compared as well as the values, which fixes the order of the keys, the
        // quoting and the defaults left out.
        ASSERT_EQ(builder->GetConnectionString(), expect) << text;
        // The written text, applied by another connection, sets the same values; a
        // port of 0 (none given) is left out and comes back as the default port.
        // (It starts from another string, so that an empty text still resets it.)
        TOwner other;
        auto otherBuilder = other.MakeBuilder();
        otherBuilder->SetConnectionString("Port=1;Server=elsewhere");
        otherBuilder->SetConnectionString(expect);
        // Walks each property that the first string set, so a value lost or altered in writing is
        // caught even where the block has no entry for it.
        for (const auto& [code, value] : owner.Props) {
            // Both sides are compared as text. Only a port of "0" expects something else on the
            // other side, "1433", since the written string leaves the port out.
            const std::string text = ActualText(value);
            ASSERT_EQ(ActualText(other.Props[code]), code == propPort && text == "0" ? "1433" : text)
                << code << " in " << expect;
        }
    }
}

} // namespace
} // namespace tessaly
