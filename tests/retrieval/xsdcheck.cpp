/*
 * Checks XML against the program's XSD schemas in two ways. The first is in process with libxml2,
 * gathering every parser and validator message into one string. The second runs the external
 * xmllint program on a temporary copy of the XML.
 */
#include "xsdcheck.h"

#include "common/paths.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryFile>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

namespace kesta::test {

namespace {

// printf-style libxml2 error callback: it formats into a 1024-byte buffer, so longer messages are
// cut, and appends the text to the QString passed as ctx.
void collect(void *ctx, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *static_cast<QString *>(ctx) += QString::fromUtf8(buf);
}

} // namespace

QString schemaFile(const QString &name)
{
    return QDir(paths::schemaDir()).filePath(name);
}

QString xsdErrors(const QByteArray &xml, const QString &xsdPath)
{
    QString errors;
    // Schema-loading errors land in the same string, so a failed load reports them after the path.
    xmlSchemaParserCtxtPtr pctx = xmlSchemaNewParserCtxt(QFile::encodeName(xsdPath).constData());
    xmlSchemaSetParserErrors(pctx, &collect, &collect, &errors);
    xmlSchemaPtr schema = xmlSchemaParse(pctx);
    xmlSchemaFreeParserCtxt(pctx);
    if (!schema)
        return QStringLiteral("schema not loaded: ") + xsdPath + QLatin1Char(' ') + errors;
    xmlDocPtr doc = xmlReadMemory(xml.constData(), int(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc) {
        xmlSchemaFree(schema);
        return QStringLiteral("not well-formed");
    }
    xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidErrors(vctx, &collect, &collect, &errors);
    const int rc = xmlSchemaValidateDoc(vctx, doc);
    xmlSchemaFreeValidCtxt(vctx);
    xmlFreeDoc(doc);
    xmlSchemaFree(schema);
    // A nonzero result with no message still yields a non-empty string, so an empty result keeps
    // meaning valid.
    if (rc != 0 && errors.isEmpty())
        errors = QStringLiteral("invalid (code %1)").arg(rc);
    return errors;
}

bool xmllintAccepts(const QByteArray &xml, const QString &xsdPath)
{
    QTemporaryFile file;
    if (!file.open())
        return false;
    file.write(xml);
    // Closed so the bytes are flushed before xmllint reads the file by name.
    file.close();
    QProcess p;
    p.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("--nonet"), QStringLiteral("--schema"), xsdPath, file.fileName()});
    // A missing xmllint, or one running past 30 seconds, counts as not accepted.
    if (!p.waitForFinished(30000))
        return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace kesta::test
