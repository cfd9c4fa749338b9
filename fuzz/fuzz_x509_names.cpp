// Fuzz target: the decoders of the X.509 support objects over outside bytes:
// distinguished names, general names, attributes, RSASSA-PSS and RSAES-OAEP
// parameters and algorithm identifiers. They may not crash or read outside their
// input; what one decodes encodes again and decodes to an equal object.
//
// Input: byte 0 picks the decoder (modulo 6), the rest is the DER.

#include <cstdint>
#include <cstdlib>

#include "pki/HxX509Names.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

// Ends the process instead of throwing: the entry point catches Exception as an ordinary refusal,
// so a broken property reported that way could pass unnoticed.
void Check(bool ok) {
    if (!ok)
        std::abort();
}

// The second encoding is compared with the first, not with the input, so a name written in another
// form than Encode produces still passes.
void Names(const TBytes& der) {
    THxDistinguishedName name;
    name.Decode(der, 0, static_cast<int32_t>(der.size()));
    const TBytes encoded = name.Encode();
    THxDistinguishedName again;
    again.Decode(encoded, 0, static_cast<int32_t>(encoded.size()));
    // Equality is asked in both directions, so an IsEqual that looks only at its own side's parts
    // is caught too.
    Check(again.IsEqual(&name) && name.IsEqual(&again) && again.Encode() == encoded);
    (void)name.GetText();
}

// What is encoded again here is the parsed ASN.1 tree, not the names object; both name lists are
// read from trees, before and after that rebuild.
void GeneralNames(const TBytes& der) {
    THxASN1Compiler asn;
    if (!asn.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, der))
        return;
    THxGeneralNames names;
    names.Parse(asn.GetValueByName("GeneralNames"));
    THxASN1Compiler again;
    // A failed parse of the input is a plain refusal, but these bytes come from the library's own
    // Build, so failing here aborts.
    Check(again.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, asn.Build()));
    THxGeneralNames other;
    other.Parse(again.GetValueByName("GeneralNames"));
    Check(names.IsEqual(&other) && names.GetText() == other.GetText());
}

void Attribute(const TBytes& der) {
    THxASN1Compiler asn;
    if (!asn.Parse(asn1_ATTR_AND_VALUE_DESC, der))
        return;
    auto attribute =
        AttributeFromNode(asn.GetValueByName("AttrType")->GetAsOId(), asn.GetValueByName("AttrValue"));
    THxASN1Compiler again;
    Check(again.Parse(asn1_ATTR_AND_VALUE_DESC, attribute->Encode()));
    auto other =
        AttributeFromNode(again.GetValueByName("AttrType")->GetAsOId(), again.GetValueByName("AttrValue"));
    Check(other->IsValueEqual(attribute.get()) && other->OId().Value() == attribute->OId().Value() &&
          other->EncodedValue() == attribute->EncodedValue());
}

// Compares the fields as well as the encodings, so a field that Encode drops shows up as a
// difference between p and q.
void Pss(const TBytes& der) {
    THxPSSParams p;
    p.Decode(der);
    THxPSSParams q;
    q.Decode(p.Encode());
    Check(q.HashAlgorithm == p.HashAlgorithm && q.MaskGenHashAlgorithm == p.MaskGenHashAlgorithm &&
          q.SaltLength == p.SaltLength && q.TrailerField == p.TrailerField && q.Encode() == p.Encode());
}

void Oaep(const TBytes& der) {
    THxOAEPParams p;
    p.Decode(der);
    THxOAEPParams q;
    q.Decode(p.Encode());
    Check(q.HashAlgorithm() == p.HashAlgorithm() && q.MaskGenHashAlgorithm == p.MaskGenHashAlgorithm &&
          q.Encode() == p.Encode());
}

// An AlgorithmIdentifier inside a SubjectPublicKeyInfo.
void AlgorithmIdentifier(const TBytes& der) {
    THxASN1Compiler asn;
    if (!asn.Parse(asn1_EC_PUBLIC_KEY_DESC, der))
        return;
    THxASN1AlgorithmIdentifier id;
    // The outer "Algorithm" is the whole identifier; the lookup of the same name inside it,
    // further down, gives its object identifier.
    id.Parse(asn.GetValueByName("Algorithm"));
    THxASN1Compiler out;
    out.Prepare(asn1_EC_PUBLIC_KEY_DESC);
    THxLexemInfo* algorithm = out.GetValueByName("Algorithm");
    algorithm->GetValueByName("Algorithm")->SetAsOId(id.Algorithm().Value());
    // Left unset when empty, so that an identifier without parameters must come back without them.
    if (!id.Parameters().empty())
        algorithm->GetValueByName("Parameters")->SetEncodedData(id.Parameters());
    // Carried over only to complete the structure for the parse below; the key bits themselves are
    // not compared.
    out.GetValueByName("SubjectPublicKey")->SetAsBytes(asn.GetValueByName("SubjectPublicKey")->GetAsBytes());
    THxASN1Compiler again;
    Check(again.Parse(asn1_EC_PUBLIC_KEY_DESC, out.Build()));
    THxASN1AlgorithmIdentifier other;
    other.Parse(again.GetValueByName("Algorithm"));
    Check(other.Algorithm().Value() == id.Algorithm().Value() && other.Parameters() == id.Parameters());
    // Starts empty and reads the original tree, so after a refusal an empty algorithm shows that
    // Parse stored nothing before it threw.
    THxSignatureAlgorithmIdentifier signature;
    try {
        signature.Parse(asn.GetValueByName("Algorithm"));
    } catch (const EHxError&) {
        // Not a signature algorithm, or bad PSS parameters: the identifier is unchanged.
        Check(signature.Algorithm().Value().empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0 must exist to pick the decoder; the DER behind it is 0 to 4095 bytes, so each decoder
    // also meets empty input.
    if (size < 1 || size > 4096)
        return 0;
    // A function-local static runs its initializer once per process, so later inputs skip the
    // registration and start.
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    const TBytes der(data + 1, data + size);
    try {
        // For example, 7 % 6 = 1 picks general names, while 5 and 11 both leave 5 and reach the
        // default case.
        switch (data[0] % 6) {
        case 0:
            Names(der);
            break;
        case 1:
            GeneralNames(der);
            break;
        case 2:
            Attribute(der);
            break;
        case 3:
            Pss(der);
            break;
        case 4:
            Oaep(der);
            break;
        default:
            AlgorithmIdentifier(der);
            break;
        }
    } catch (const Exception&) {
        // Malformed input is refused with the library's errors.
    }
    return 0;
}
