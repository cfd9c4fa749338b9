// Object identifiers, algorithm identifiers and the RSA-PSS and RSA-OAEP parameters.

#include "pki/HxAlgorithmIdentifiers.h"

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvHashAlgorithm.h"
#include "pki/HxOIdTable.h"

namespace tessaly {

namespace {

// Reads, writes and holds object identifiers, algorithm identifiers and the parameters of RSA-PSS
// and RSA-OAEP. Both parameter classes share ReadParams and WriteParams, which fill absent fields
// with SHA-1 defaults and leave those defaults out again when writing. Changes to an algorithm
// identifier go through Commit, which replaces OID and parameters together, calls Changed and
// restores the old pair if something throws. The signature identifier uses Changed to derive hash,
// padding and PSS parameters from the OID.
[[noreturn]] void Raise(THxErrorCode code) {
    throw EHxError(code);
}

// The whole element of an optional parameters field below node, empty when absent.
TBytes ParametersOf(THxLexemInfo* node) {
    THxLexemInfo* field = node->GetValueByName("Parameters");
    // Keeps the header along with the contents, so the octets can later go back unchanged through
    // SetEncodedData in WriteParams.
    return field->GetIsNull() ? TBytes() : field->GetEncodedData();
}

// The dotted text of an OID field below node, empty when the field is absent.
std::string OIdOf(THxLexemInfo* node, const std::string& name) {
    // A name that the template does not have raises in the lookup; the empty result is for a field
    // that exists but was not present in the data.
    THxLexemInfo* field = node->GetValueByName(name);
    return field->GetIsNull() ? std::string() : field->GetAsOId();
}

THxHashAlgorithm HashOf(const std::string& oid) {
    // An empty OID stands for a field that was left out, and SHA-1 is the default hash of both
    // structures.
    return oid.empty() ? haSHA1 : CipherFactory::OIdToHashAlgorithm(oid);
}

// The initial values are what an absent field means, so ReadParams overwrites just the fields it
// finds.
struct TParamsRead {
    THxHashAlgorithm Hash = haSHA1;
    THxHashAlgorithm MaskHash = haSHA1;
    TBytes HashParameters;
    TBytes MaskHashParameters;
    int32_t SaltLength = 20;
    int32_t TrailerField = 0;
};

// The fields both parameter structures share, read from a decoded tree.
TParamsRead ReadParams(THxASN1Compiler& asn, const TBytes& der, THxASN1Description description) {
    if (der.empty())
        Raise(seInvalidInputArgs);
    if (!asn.Parse(description, der))
        Raise(seWrongDataFormat);
    TParamsRead r;
    THxLexemInfo* hash = asn.GetValueByName("HashAlgorithm");
    if (!hash->GetIsNull()) {
        r.Hash = HashOf(OIdOf(hash, "Algorithm"));
        r.HashParameters = ParametersOf(hash);
    }
    THxLexemInfo* mask = asn.GetValueByName("MaskGenAlgorithm");
    if (!mask->GetIsNull()) {
        // MGF1 is the one mask function accepted; another or a missing OID raises. The lookup
        // finds this outer Algorithm before the one nested in Parameters.
        if (OIdOf(mask, "Algorithm") != HxAlgorithmIdentifiersConsts::MGF1)
            Raise(seUnknownMGFId);
        // The parameters of MGF1 are an algorithm identifier themselves and name the hash it uses.
        // If they are absent, SHA-1 stays in place.
        THxLexemInfo* params = mask->GetValueByName("Parameters");
        if (!params->GetIsNull()) {
            r.MaskHash = HashOf(OIdOf(params, "Algorithm"));
            r.MaskHashParameters = ParametersOf(params);
        }
    }
    return r;
}

void WriteParams(THxASN1Compiler& asn, THxHashAlgorithm hash, const TBytes& hashParameters,
                 const std::string& maskAlgorithm, THxHashAlgorithm maskHash,
                 const TBytes& maskHashParameters) {
    // DER leaves out fields that equal their default, so SHA-1 is not written. The two hashes are
    // independent: SHA-256 with a SHA-1 mask writes the first field and omits the second.
    if (hash != haSHA1) {
        THxLexemInfo* id = asn.GetValueByName("HashAlgorithm");
        id->GetValueByName("Algorithm")->SetAsOId(CipherFactory::HashAlgorithmToOId(hash));
        if (!hashParameters.empty())
            id->GetValueByName("Parameters")->SetEncodedData(hashParameters);
    }
    if (maskHash != haSHA1) {
        THxLexemInfo* mask = asn.GetValueByName("MaskGenAlgorithm");
        mask->GetValueByName("Algorithm")->SetAsOId(maskAlgorithm);
        THxLexemInfo* id = mask->GetValueByName("Parameters");
        // Searches from the Parameters node and not from mask, where the same name would find the
        // OID of the mask function.
        id->GetValueByName("Algorithm")->SetAsOId(CipherFactory::HashAlgorithmToOId(maskHash));
        if (!maskHashParameters.empty())
            id->GetValueByName("Parameters")->SetEncodedData(maskHashParameters);
    }
}

// Accepts digits in at least two arcs with single dots between them. "1.2" passes; "1" has too few
// arcs, "1..2" meets a dot outside an arc, and "1.2." ends outside one.
bool IsDottedOId(const std::string& text) {
    int arcs = 0;
    bool inArc = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (!inArc)
                ++arcs;
            inArc = true;
        } else if (c == '.' && inArc) {
            inArc = false;
        } else {
            return false;
        }
    }
    return inArc && arcs >= 2;
}

} // namespace

// ---- PSS

void THxPSSParams::SetDefaults() {
    // These values must agree with those that Decode puts in for absent fields and Encode leaves
    // out, or a round trip would change the parameters.
    HashAlgorithm = haSHA1;
    MaskGenAlgorithm = HxAlgorithmIdentifiersConsts::MGF1;
    MaskGenHashAlgorithm = haSHA1;
    SaltLength = 20;
    TrailerField = 0;
    HashParameters.clear();
    MaskGenHashParameters.clear();
}

void THxPSSParams::Assign(const THxPSSParams* source) {
    if (source == nullptr)
        Raise(seInvalidInputArgs);
    *this = *source;
}

void THxPSSParams::Decode(const TBytes& der) {
    THxASN1Compiler asn;
    const TParamsRead r = ReadParams(asn, der, asn1_RSASSA_PSS_PARAMS_DESC);
    THxLexemInfo* salt = asn.GetValueByName("SaltLength");
    THxLexemInfo* trailer = asn.GetValueByName("TrailerField");
    const int64_t saltLength = salt->GetIsNull() ? 20 : salt->GetAsInteger();
    const int64_t trailerField = trailer->GetIsNull() ? 0 : trailer->GetAsInteger();
    // Tested in 64 bits, before the narrowing below. The negative case is real: GetAsInteger fills
    // an unsigned value, and eight octets with the top bit set turn negative in the cast. Raising
    // here, ahead of the assignments, leaves the object as it was.
    if (saltLength > INT32_MAX || trailerField > INT32_MAX || saltLength < 0 || trailerField < 0)
        Raise(seWrongDataFormat);
    HashAlgorithm = r.Hash;
    MaskGenHashAlgorithm = r.MaskHash;
    HashParameters = r.HashParameters;
    MaskGenHashParameters = r.MaskHashParameters;
    SaltLength = static_cast<int32_t>(saltLength);
    TrailerField = static_cast<int32_t>(trailerField);
}

TBytes THxPSSParams::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_RSASSA_PSS_PARAMS_DESC);
    WriteParams(asn, HashAlgorithm, HashParameters, MaskGenAlgorithm, MaskGenHashAlgorithm,
                MaskGenHashParameters);
    // A salt of 20 is the default and is omitted, while 32 is written.
    if (SaltLength != 20)
        asn.GetValueByName("SaltLength")->SetAsInteger(SaltLength);
    if (TrailerField != 0)
        asn.GetValueByName("TrailerField")->SetAsInteger(TrailerField);
    // An empty SEQUENCE is still written when every field has its default.
    asn.GetRoot()->SetPreDefinedSize(0);
    return asn.Build();
}

// ---- OAEP

THxOAEPParams::THxOAEPParams() : MaskGenAlgorithm(HxAlgorithmIdentifiersConsts::MGF1) {}

void THxOAEPParams::Assign(const THxOAEPParams* source) {
    if (source == nullptr)
        Raise(seInvalidInputArgs);
    SetHashAlgorithm(source->FHashAlgorithm);
    FLabel = source->FLabel;
    // Needed besides SetHashAlgorithm, which returns early when the hash is the same, although the
    // label may have changed.
    FLabelHash.clear();
    MaskGenAlgorithm = source->MaskGenAlgorithm;
    MaskGenHashAlgorithm = source->MaskGenHashAlgorithm;
    HashParameters = source->HashParameters;
    MaskGenHashParameters = source->MaskGenHashParameters;
}

void THxOAEPParams::SetHashAlgorithm(THxHashAlgorithm algorithm) {
    // An unchanged algorithm keeps the label hash already computed.
    if (algorithm == FHashAlgorithm)
        return;
    FHashAlgorithm = algorithm;
    FLabelHash.clear();
}

void THxOAEPParams::Decode(const TBytes& der) {
    THxASN1Compiler asn;
    // Raises before the first assignment below if the input is malformed, so a failed decode
    // changes nothing.
    const TParamsRead r = ReadParams(asn, der, asn1_RSAES_OAEP_PARAMS_DESC);
    FHashAlgorithm = r.Hash;
    FLabelHash.clear();
    MaskGenHashAlgorithm = r.MaskHash;
    HashParameters = r.HashParameters;
    MaskGenHashParameters = r.MaskHashParameters;
}

TBytes THxOAEPParams::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_RSAES_OAEP_PARAMS_DESC);
    WriteParams(asn, FHashAlgorithm, HashParameters, MaskGenAlgorithm, MaskGenHashAlgorithm,
                MaskGenHashParameters);
    // Marks the root present, so a SEQUENCE is built even if WriteParams had nothing to write.
    asn.GetRoot()->SetPreDefinedSize(0);
    return asn.Build();
}

void THxOAEPParams::SetLabel(const TBytes& label) {
    FLabel = label;
    FLabelHash.clear();
}

const TBytes& THxOAEPParams::GetLabelHash() {
    // Computed on first use; an empty FLabelHash means not yet known, which is why changes to
    // label or hash clear it. An empty label is hashed too. The returned reference is to the
    // member, so its contents change with a later SetLabel or SetHashAlgorithm.
    if (FLabelHash.empty()) {
        std::unique_ptr<THashAlgorithm> hash = CipherFactory::CreateHash(FHashAlgorithm);
        FLabelHash = hash->ComputeHash(FLabel);
    }
    return FLabelHash;
}

// ---- THxOId

void THxOId::CheckReadOnly() const {
    if (FReadOnly)
        Raise(seChangingReadOnlyObject);
}

void THxOId::SetValue(const std::string& value) {
    CheckReadOnly();
    if (value == FValue)
        return;
    if (!value.empty() && !IsDottedOId(value))
        throw EHxError::CreateFmt(HxASN1Consts::SNotAnOId, seWrongDataFormat, value);
    // Runs after the checks and before the fields change, so a handler still sees the old value
    // and can stop the change by throwing.
    if (OnChanging)
        OnChanging(this);
    FValue = value;
    FName = value.empty() ? std::string() : OIdToName(value);
    if (OnChanged)
        OnChanged(this);
}

void THxOId::SetName(const std::string& name) {
    CheckReadOnly();
    if (name == FName)
        return;
    if (OnChanging)
        OnChanging(this);
    FName = name;
    const std::string oid = NameToOId(name);
    if (!oid.empty())
        FValue = oid;
    if (OnChanged)
        OnChanged(this);
}

std::unique_ptr<THxPersistent> THxOId::Clone() const {
    auto copy = std::make_unique<THxOId>();
    // Assign takes over value and name alone, so the copy gets neither the read-only state nor the
    // event handlers.
    copy->Assign(this);
    return copy;
}

void THxOId::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxOId*>(source);
    // The cast also gives null for a null source, so that case ends here as well.
    if (other == nullptr)
        AssignError(source);
    CheckReadOnly();
    if (other == this)
        return;
    if (OnChanging)
        OnChanging(this);
    FValue = other->FValue;
    FName = other->FName;
    if (OnChanged)
        OnChanged(this);
}

// ---- THxASN1AlgorithmIdentifier

void THxASN1AlgorithmIdentifier::CheckReadOnly() const {
    if (FReadOnly)
        Raise(seChangingReadOnlyObject);
}

void THxASN1AlgorithmIdentifier::SetReadOnly(bool value) {
    FReadOnly = value;
    // The nested identifier has a lock of its own and has to follow, or it could still be changed
    // directly.
    FAlgorithm.SetReadOnly(value);
}

void THxASN1AlgorithmIdentifier::Commit(const THxOId& algorithm, const TBytes& parameters) {
    const bool wasReadOnly = FReadOnly;
    THxOId oldAlgorithm;
    oldAlgorithm.Assign(&FAlgorithm);
    const TBytes oldParameters = FParameters;
    // The argument may be FParameters itself, as when SetAlgorithm calls, so the new value is
    // copied before the handlers of FAlgorithm run.
    const TBytes newParameters = parameters;
    // Assign refuses a locked identifier. The lock is lifted for the change and for a rollback,
    // and put back on both ways out.
    FAlgorithm.SetReadOnly(false);
    try {
        FAlgorithm.Assign(&algorithm);
        FParameters = newParameters;
        // Called with both new values in place. The signature identifier throws from here on an
        // OID it does not know, which undoes the change.
        Changed();
    } catch (...) {
        FAlgorithm.Assign(&oldAlgorithm);
        FParameters = oldParameters;
        FAlgorithm.SetReadOnly(wasReadOnly);
        throw;
    }
    FAlgorithm.SetReadOnly(wasReadOnly);
}

void THxASN1AlgorithmIdentifier::Parse(THxLexemInfo* node) {
    if (node == nullptr)
        Raise(seInvalidInputArgs);
    const THxOId algorithm(node->GetValueByName("Algorithm")->GetAsOId());
    THxLexemInfo* params = node->GetValueByName("Parameters");
    // Absent parameters are stored as empty, distinct from an encoded NULL, which is stored as 05
    // 00.
    Commit(algorithm, params->GetIsNull() ? TBytes() : params->GetEncodedData());
}

void THxASN1AlgorithmIdentifier::SetAlgorithm(const THxOId& algorithm) {
    CheckReadOnly();
    // Changed sees the new OID with the old parameters. A signature identifier switched to PSS
    // must therefore already hold PSS parameters, since decoding empty ones raises.
    Commit(algorithm, FParameters);
}

void THxASN1AlgorithmIdentifier::SetParameters(const TBytes& parameters) {
    CheckReadOnly();
    // Handing over FAlgorithm itself would make THxOId::Assign return early as a self-assignment,
    // and its change events would not fire.
    THxOId same;
    same.Assign(&FAlgorithm);
    Commit(same, parameters);
}

void THxASN1AlgorithmIdentifier::Clear() {
    CheckReadOnly();
    Commit(THxOId(), TBytes());
}

void THxASN1AlgorithmIdentifier::SetRSAEncryption() {
    CheckReadOnly();
    // 05 00 is the DER encoding of NULL, which RSA keys carry as their parameters.
    Commit(THxOId(HxAlgorithmIdentifiersConsts::RSAEncryption), TBytes{0x05, 0x00});
}

std::unique_ptr<THxPersistent> THxASN1AlgorithmIdentifier::Clone() const {
    auto copy = std::make_unique<THxASN1AlgorithmIdentifier>();
    copy->Assign(this);
    return copy;
}

void THxASN1AlgorithmIdentifier::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxASN1AlgorithmIdentifier*>(source);
    if (other == nullptr)
        AssignError(source);
    CheckReadOnly();
    if (other == this)
        return;
    Commit(other->FAlgorithm, other->FParameters);
}

// ---- THxSignatureAlgorithmIdentifier

void THxSignatureAlgorithmIdentifier::Changed() {
    struct TRow {
        const char* OId;
        THxHashAlgorithm Hash;
        THxPaddingMode Padding;
    };
    static const TRow rows[] = {
        {"1.3.101.112", haNone, THxPaddingMode::pmNone},
        {"1.3.101.110", haNone, THxPaddingMode::pmNone},
        {"1.2.840.113549.1.1.5", haSHA1, THxPaddingMode::pmPKCS1},
        {"1.2.840.10040.4.3", haSHA1, THxPaddingMode::pmNone},
        {"1.2.840.10045.4.1", haSHA1, THxPaddingMode::pmNone},
        {"1.2.840.113549.1.1.10", haSHA1, THxPaddingMode::pmPSS},
        {"1.2.840.113549.1.1.11", haSHA2_256, THxPaddingMode::pmPKCS1},
        {"2.16.840.1.101.3.4.3.2", haSHA2_256, THxPaddingMode::pmNone},
        {"1.2.840.10045.4.3.2", haSHA2_256, THxPaddingMode::pmNone},
        {"1.2.840.113549.1.1.14", haSHA2_224, THxPaddingMode::pmPKCS1},
        {"2.16.840.1.101.3.4.3.1", haSHA2_224, THxPaddingMode::pmNone},
        {"1.2.840.10045.4.3.1", haSHA2_224, THxPaddingMode::pmNone},
        {"1.2.840.113549.1.1.13", haSHA2_512, THxPaddingMode::pmPKCS1},
        {"1.2.840.10045.4.3.4", haSHA2_512, THxPaddingMode::pmNone},
        {"1.2.840.113549.1.1.12", haSHA2_384, THxPaddingMode::pmPKCS1},
        {"1.2.840.10045.4.3.3", haSHA2_384, THxPaddingMode::pmNone},
        // Legacy signatures are still read; the certificate checks flag them.
        {"1.2.840.113549.1.1.4", haMD5, THxPaddingMode::pmPKCS1},
        {"1.2.840.113549.1.1.3", haMD4, THxPaddingMode::pmPKCS1},
        {"1.2.840.113549.1.1.2", haMD2, THxPaddingMode::pmPKCS1},
    };
    for (const TRow& row : rows) {
        // Compares the full dotted text. 1.2.840.113549.1.1.11 stops at the row with SHA-256 and
        // PKCS #1 padding.
        if (FAlgorithm.Value() != row.OId)
            continue;
        THxPSSParams pss;
        // Decoded into a local first, so malformed parameters throw before a field changes. For
        // other paddings the defaults in pss replace what an earlier PSS algorithm left in
        // FPSSParams.
        if (row.Padding == THxPaddingMode::pmPSS)
            pss.Decode(FParameters);
        FHashAlgorithm = row.Hash;
        FPaddingMode = row.Padding;
        FPSSParams = pss;
        return;
    }
    // No row matched. The exception passes through Commit, which restores the previous algorithm
    // and parameters.
    Raise(seUnknownHashAlgorithm);
}

} // namespace tessaly
