#pragma once

#include "support/nfegen.h"

#include <QByteArray>
#include <QString>

// NF-e files signed as an issuer signs them (the program's own signer, a certificate of the test
// PKI), for the tests and benchmarks of the signature check.
namespace kesta::test {

// `xml` (an NFe or an nfeProc, with or without an XML declaration) with an enveloped signature over
// its infNFe by the test PKI's `certName` (NAME.key / NAME.crt), and the protocol's digVal, when
// there is a protocol, set to the signature's DigestValue. Empty (and a warning) on failure.
QByteArray signNFe(const QByteArray &xml, const QString &certName = QStringLiteral("ecnpj"));
// test::nfeFile(recipe), signed.
QByteArray signedNFeFile(const NFeRecipe &recipe, const QString &certName = QStringLiteral("ecnpj"));

} // namespace kesta::test
