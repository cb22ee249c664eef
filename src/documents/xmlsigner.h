#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

// OpenSSL's key type, declared here so callers need no OpenSSL headers of their own.
struct evp_pkey_st;

// XML signatures (xmlsec1 over OpenSSL) and schema checks of the messages the program signs.
namespace kesta::documents {

// What a signature is made with: the private key and the signer's certificate (DER). Both come from
// the loaded certificate (companies::LoadedCertificate::privateKey() and der()); the key is only used
// through OpenSSL's signing calls, so a key held by a token signs the same way.
struct SigningIdentity
{
    evp_pkey_st *key = nullptr; // not owned
    QByteArray certificateDer;
};

// Signs every element of `xml` whose local name is `elementName`: one enveloped XML signature per
// element, added as the last child of the element's parent, whose single reference points to the
// element's Id attribute ("#" + Id). Canonical XML 1.0 (2001-03-15), the enveloped-signature
// transform, SHA-1 digest, RSA-SHA1, the signer's certificate alone in KeyInfo/X509Data; the
// signature namespace is the default one (no prefix), and no whitespace or line break is left
// between tags or inside the base64 values. An element without Id, or none at all, is an error.
// Returns the root element as written (no XML declaration, no formatting).
Result<QByteArray> signEnveloped(const QByteArray &xml, const QByteArray &elementName, const SigningIdentity &identity);

// The XSD's verdict on a whole document: empty when valid, else the validator's messages (one per
// line). An error when the schema itself cannot be read. Compiled schemas are kept for the process.
Result<QString> schemaErrors(const QByteArray &xml, const QString &xsdPath);

// The same for each element of `xml` with the local name `elementName`, in document order: the i-th
// element is checked against xsdPaths[i] (which must declare it as a global element). Elements beyond
// the list, or a list longer than the elements found, are an error.
Result<QString> elementSchemaErrors(const QByteArray &xml, const QByteArray &elementName, const QStringList &xsdPaths);

} // namespace kesta::documents
