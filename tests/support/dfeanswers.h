#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// Distribution answers (retDistDFeInt) made on the fly for the download-run tests, and the test
// server cases that serve them.
namespace kesta::test::dfe {

struct Doc
{
    qint64 nsu;
    QString schema;
    QByteArray xml;
};

// An access key of the test issuer (11.222.333/0001-81) with the given invoice number (a valid
// check digit; the same keys tests/support/dfe_emulator.py makes).
QString key(int number);
QString nsu(qint64 n);
QByteArray gzip(const QByteArray &data);

Doc resNFe(qint64 nsu, int number, const QString &issuerName = QStringLiteral("FORNECEDOR TESTE LTDA"));
Doc resEvento(qint64 nsu, int number);
Doc procNFe(qint64 nsu, int number);

QByteArray answer(int cStat, const QString &motivo, qint64 ultNSU, qint64 maxNSU, const QList<Doc> &docs = {});
QByteArray found(qint64 ultNSU, qint64 maxNSU, const QList<Doc> &docs); // 138
QByteArray nothing(qint64 ultNSU);                                       // 137

// One scripted answer of the test server: the body wrapped in the service's SOAP envelope.
QJsonObject wrapped(const QByteArray &body, int delayMs = 0);
QByteArray distributionCase(const QJsonArray &answers);

// Writes the data folder's endpoint table so the national services go to `distributionUrl`.
bool pointNationalServicesAt(const QString &distributionUrl);

// The ultNSU / CNPJ a recorded distribution request asked for.
QString askedUltNsu(const QByteArray &body);

} // namespace kesta::test::dfe
