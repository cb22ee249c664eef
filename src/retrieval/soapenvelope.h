#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kesta::retrieval {

// The SOAP 1.2 envelope of a data message, on one line:
// <soap12:Envelope xmlns:xsi=".." xmlns:xsd=".." xmlns:soap12=".."><soap12:Body>
// <bodyElement xmlns="nameSpace">dataMessage</bodyElement></soap12:Body></soap12:Envelope>
QString buildEnvelope(const QString &bodyElement, const QString &nameSpace, const QString &dataMessage);

// The bytes that go on the wire: an envelope without a signature (no "<signature", any case) gets
// the UTF-8 declaration in front unless its first 50 characters already declare UTF-8; a signed
// envelope goes as it is. Always UTF-8.
QByteArray envelopeBytes(const QString &envelope);

inline constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Finds the first of `names` (in that order of preference) in a SOAP answer, whatever its namespace
// prefix and letter case, and gives its content trimmed, as the answer's own text. The answer is
// parsed first (no network, no DTD, no entity expansion, at most kMaxAnswerBytes); an answer that is
// not XML, has a DTD or lacks the element fails with "Erro ao obter resposta do webservice." followed
// by a line break and the raw answer.
Result<QString> extractResult(const QByteArray &answer, const QStringList &names);

inline constexpr qsizetype kMaxAnswerBytes = 64 * 1024 * 1024;

} // namespace kesta::retrieval
