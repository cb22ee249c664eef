#pragma once

#include "support/nfegen.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

// The test server as the national event and distribution services (tests/support/mde_emulator.py):
// every event signature is checked with xmlsec1 against the test CA and every batch with xmllint
// against the published schema, and notes are handed out by key only after Ciência or Confirmação.
namespace kesta::test::mde {

struct Case
{
    QMap<QString, QPair<int, QString>> reject; // key -> (cStat, xMotivo) of its events
    QList<QPair<QString, QString>> manifested; // (author digits, key) manifested before the start
    QMap<QString, QString> notes; // key -> nfeProc file with a signature template
    // key -> the test certificate (make-certs.sh name) that signs that note; the others: "ecnpj".
    QMap<QString, QString> signers;
    std::optional<QPair<int, QString>> batchReject;
};

// The case JSON for TestServer::startWithJson.
QByteArray caseJson(const Case &c);

// Writes the data folder's endpoint table so the national event and distribution services go to
// the server's "event" and "distribution" paths.
bool pointNationalServicesAt(const QString &eventUrl, const QString &distributionUrl);

// An nfeProc of the recipe with an empty signature template, written to `path` (the emulator signs
// it with the issuer's test certificate before handing it out). Returns the note's key.
QString writeNoteTemplate(const QString &path, NFeRecipe recipe);

// How many events (<evento) a recorded request body carries.
int eventCount(const QByteArray &body);

} // namespace kesta::test::mde
