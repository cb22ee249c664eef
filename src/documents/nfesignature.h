#pragma once

#include "documents/nfedocument.h"

struct _xmlNode;

// The check of an NF-e's own signature, made on the tree the reader has just built (no second
// parse). What "holds" means here:
//  - the NFe element has one enveloped XML signature (a Signature child in the XML-DSig namespace);
//  - its SignedInfo is the NF-e profile and nothing else: C14N 1.0 (2001-03-15), RSA-SHA1, one
//    Reference whose URI is "#" + the Id of the infNFe the reader read (the NFe's only infNFe, whose
//    Id no other element of the file declares), transforms enveloped-signature then C14N 1.0, SHA-1;
//  - the key is the public key of the X509Certificate in the signature's KeyInfo (the first one),
//    and the digest of infNFe and the SignatureValue verify with it. A signature that holds is
//    recognised in one walk of the tree (canonical infNFe and SignedInfo, SHA-1, RSA with OpenSSL);
//    any other goes through xmlsec's verification (same-document references and the profile's
//    transforms only), whose answer and reason stand. The certificate's chain
//    to ICP-Brasil, its dates and its revocation are not checked: the check says the note has not
//    been changed since whoever holds that certificate signed it;
//  - with a protocol (protNFe/infProt): its chNFe is the note's key and its digVal, when given, is
//    the signature's DigestValue (the authoriser records the digest of what it authorised).
// A document without Signature is Missing; whatever else fails is Invalid with its reason. Nothing
// from outside the file is read (only same-document references are followed).
namespace kesta::documents {

// `nfe` is the NFe element of a parsed tree; the Id of its infNFe is registered as an ID of the
// tree for the check and unregistered afterwards. Safe on several threads at once (one tree each).
SignatureCheck verifyNFeSignature(_xmlNode *nfe, const NFeProtocol &protocol);

// The short name of a state for a list or a line: "" (valid, not checked), "assinatura inválida",
// "sem assinatura".
QString signatureStateText(SignatureState state);

} // namespace kesta::documents
