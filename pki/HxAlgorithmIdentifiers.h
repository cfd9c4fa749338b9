#pragma once
// Object identifiers, algorithm identifiers and the RSA parameter sets of X.509 and
// CMS.
//
// THxOId holds a dotted identifier with its name from the name table. An
// algorithm identifier holds the identifier and the DER of its parameters; the
// signature form derives from a signature algorithm the hash and padding a
// signature is checked with (for RSASSA-PSS, the hash of its parameters). PSS and
// OAEP parameters decode and encode RSASSA-PSS-params and RSAES-OAEP-params.
//
// Every decode works on a copy and commits only when it succeeds: a failed call
// leaves the object as it was.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pki/HxASN1.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxUtils.h"

namespace tessaly {

namespace HxAlgorithmIdentifiersConsts {
constexpr const char* MGF1 = "1.2.840.113549.1.1.8";
constexpr const char* RSAEncryption = "1.2.840.113549.1.1.1";
} // namespace HxAlgorithmIdentifiersConsts

// Scoped: its pmNone would clash with the cipher padding's (TPaddingMode).
enum class THxPaddingMode : uint8_t { pmPKCS1, pmPKCS2, pmOAEP, pmPSS, pmNone };

class THxPSSParams {
public:
    THxPSSParams() { SetDefaults(); }
    void SetDefaults();
    // Raises seInvalidInputArgs for nil.
    void Assign(const THxPSSParams* source);
    // Empty bytes raise seInvalidInputArgs, bytes that are not the structure
    // seWrongDataFormat, a mask function other than MGF1 seUnknownMGFId.
    void Decode(const TBytes& der);
    TBytes Encode() const;

    THxHashAlgorithm HashAlgorithm = haSHA1;
    std::string MaskGenAlgorithm;
    THxHashAlgorithm MaskGenHashAlgorithm = haSHA1;
    int32_t SaltLength = 20;
    // 0: the field is absent.
    int32_t TrailerField = 0;
    // The parameters of the hash identifiers as decoded (NULL or absent: both are
    // met), written back so that decoded parameters build to the same bytes.
    TBytes HashParameters;
    TBytes MaskGenHashParameters;
};

class THxOAEPParams {
public:
    THxOAEPParams();
    void Assign(const THxOAEPParams* source);
    void SetHashAlgorithm(THxHashAlgorithm algorithm);
    THxHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
    void Decode(const TBytes& der);
    TBytes Encode() const;
    // The label the encryption binds to the message (empty by default). The
    // parameters' DER does not carry it: the caller of the key sets it.
    const TBytes& Label() const { return FLabel; }
    void SetLabel(const TBytes& label);
    // The hash of the label by HashAlgorithm, computed once per label and hash.
    const TBytes& GetLabelHash();

    std::string MaskGenAlgorithm;
    THxHashAlgorithm MaskGenHashAlgorithm = haSHA1;
    TBytes HashParameters;
    TBytes MaskGenHashParameters;

private:
    THxHashAlgorithm FHashAlgorithm = haSHA1;
    TBytes FLabel;
    TBytes FLabelHash;
};

class THxOId : public THxPersistent {
    TESSALY_CLASS(THxOId, THxPersistent)
public:
    THxOId() = default;
    // Raises seWrongDataFormat, naming the text, when it is not a dotted identifier.
    explicit THxOId(const std::string& value) { SetValue(value); }

    const std::string& Value() const { return FValue; }
    const std::string& Name() const { return FName; }
    // Empty text clears; otherwise the text must be two or more decimal arcs.
    void SetValue(const std::string& value);
    // Looks the name up (case of a to z ignored); an unknown name keeps Value.
    void SetName(const std::string& name);
    // Name, else Value.
    const std::string& GetDisplayName() const { return FName.empty() ? FValue : FName; }
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value) { FReadOnly = value; }
    void CheckReadOnly() const;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

    std::function<void(TObject*)> OnChanging;
    std::function<void(TObject*)> OnChanged;

private:
    std::string FValue;
    std::string FName;
    bool FReadOnly = false;
};

class THxOIds : public THxPersistentObjectList {
    TESSALY_CLASS(THxOIds, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxOId>(); }
    THxOId* GetOId(int index) const { return static_cast<THxOId*>(Items(index)); }
    void SetOId(int index, std::unique_ptr<THxOId> item) { SetItems(index, std::move(item)); }
};

class THxASN1AlgorithmIdentifier : public THxPersistent {
    TESSALY_CLASS(THxASN1AlgorithmIdentifier, THxPersistent)
public:
    THxASN1AlgorithmIdentifier() = default;

    const THxOId& Algorithm() const { return FAlgorithm; }
    // The whole DER of the parameters (05 00 for NULL); empty when absent.
    const TBytes& Parameters() const { return FParameters; }
    bool ReadOnly() const { return FReadOnly; }

    // Fills the identifier from a node with the children "Algorithm" and
    // "Parameters"; the read-only flag is passed and kept. A failure leaves the
    // identifier as it was.
    void Parse(THxLexemInfo* node);
    void SetAlgorithm(const THxOId& algorithm);
    void SetParameters(const TBytes& parameters);
    void Clear();
    void SetRSAEncryption();
    void SetReadOnly(bool value);
    void CheckReadOnly() const;

    // A plain algorithm identifier, also for a signature identifier.
    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

protected:
    // Called after every change made through the identifier's own operations.
    virtual void Changed() {}
    // Sets both fields and runs Changed; restores both when Changed raises.
    void Commit(const THxOId& algorithm, const TBytes& parameters);

    THxOId FAlgorithm;
    TBytes FParameters;
    bool FReadOnly = false;
};

class THxASN1AlgorithmIdentifiers : public THxPersistentObjectList {
    TESSALY_CLASS(THxASN1AlgorithmIdentifiers, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxASN1AlgorithmIdentifier>(); }
    THxASN1AlgorithmIdentifier* GetAlgorithmIdentifier(int index) const {
        return static_cast<THxASN1AlgorithmIdentifier*>(Items(index));
    }
    void SetAlgorithmIdentifier(int index, std::unique_ptr<THxASN1AlgorithmIdentifier> item) {
        SetItems(index, std::move(item));
    }
};

// A signature algorithm: the hash is PSSParams.HashAlgorithm when PaddingMode is
// pmPSS, else HashAlgorithm. An algorithm that is no known signature algorithm
// raises seUnknownHashAlgorithm and changes nothing.
class THxSignatureAlgorithmIdentifier : public THxASN1AlgorithmIdentifier {
    TESSALY_CLASS(THxSignatureAlgorithmIdentifier, THxASN1AlgorithmIdentifier)
public:
    THxHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
    THxPaddingMode PaddingMode() const { return FPaddingMode; }
    const THxPSSParams& PSSParams() const { return FPSSParams; }

protected:
    void Changed() override;

private:
    THxHashAlgorithm FHashAlgorithm = haNone;
    THxPaddingMode FPaddingMode = THxPaddingMode::pmPKCS1;
    THxPSSParams FPSSParams;
};

} // namespace tessaly
