#pragma once

#include <QByteArray>
#include <QString>

namespace kesta::test {

// The folder of the official schemas the program carries (data/Schemas_NF-e/NFe).
QString schemaFile(const QString &name);

// libxml2's verdict on xml against an XSD: empty when valid, else the validator's messages.
QString xsdErrors(const QByteArray &xml, const QString &xsdPath);

// The same question put to the xmllint program (--noout --nonet --schema): true when it says valid.
bool xmllintAccepts(const QByteArray &xml, const QString &xsdPath);

} // namespace kesta::test
