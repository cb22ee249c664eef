/*
 * Prepares the MDe test server. caseJson turns a Case into compact JSON describing one
 * mde_emulator, with its CA, schema folder, rejections, already manifested pairs, notes and
 * signers. pointNationalServicesAt sends both distribution and event requests to test URLs,
 * writeNoteTemplate stores an invoice file for a recipe, and eventCount counts the events in a
 * recorded request.
 */
#include "support/mdeserver.h"

#include "support/testcerts.h"

#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace kesta::test::mde {

QByteArray caseJson(const Case &c)
{
    QJsonObject reject;
    // Each rejection, like the batch rejection, goes out as a two-element array built from the
    // pair's first and second.
    for (auto it = c.reject.begin(); it != c.reject.end(); ++it)
        reject.insert(it.key(), QJsonArray { it->first, it->second });
    QJsonArray manifested;
    for (const auto &m : c.manifested)
        manifested.append(QJsonArray { m.first, m.second });
    QJsonObject notes;
    for (auto it = c.notes.begin(); it != c.notes.end(); ++it)
        notes.insert(it.key(), it.value());
    // A signer is the key and certificate files named after it among the test certificates; ecnpj
    // is always the default signer.
    const auto signer = [](const QString &name) {
        return QJsonObject { { QStringLiteral("key"), testCert(name + QStringLiteral(".key")) },
                             { QStringLiteral("cert"), testCert(name + QStringLiteral(".crt")) } };
    };
    QJsonObject signers;
    for (auto it = c.signers.begin(); it != c.signers.end(); ++it)
        signers.insert(it.key(), signer(it.value()));
    QJsonObject emulator { { QStringLiteral("module"), QStringLiteral("mde_emulator") },
                           { QStringLiteral("ca"), testCert(QStringLiteral("ca.crt")) },
                           { QStringLiteral("schemas"), QStringLiteral(KESTA_SOURCE_DIR "/data/Schemas_NF-e/NFe") },
                           { QStringLiteral("reject"), reject },
                           { QStringLiteral("manifested"), manifested },
                           { QStringLiteral("notes"), notes },
                           { QStringLiteral("signer"), signer(QStringLiteral("ecnpj")) },
                           { QStringLiteral("signers"), signers } };
    // batch_reject appears only when c.batchReject is set.
    if (c.batchReject)
        emulator.insert(QStringLiteral("batch_reject"), QJsonArray { c.batchReject->first, c.batchReject->second });
    return QJsonDocument(QJsonObject { { QStringLiteral("_emulators"), QJsonArray { emulator } } }).toJson(QJsonDocument::Compact);
}

bool pointNationalServicesAt(const QString &eventUrl, const QString &distributionUrl)
{
    QDir().mkpath(paths::dataDir());
    QFile ini(QDir(paths::dataDir()).filePath(QStringLiteral("ACBrNFeServicos.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write("[NFe_AN_P]\nNFeDistribuicaoDFe_1.01=" + distributionUrl.toUtf8() + "\nRecepcaoEvento_4.00=" + eventUrl.toUtf8() + "\n");
    return true;
}

QString writeNoteTemplate(const QString &path, NFeRecipe recipe)
{
    // recipe is a copy, so forcing signatureTemplate leaves the caller's recipe unchanged; a path
    // that cannot be opened gives an empty key.
    recipe.signatureTemplate = true;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(nfeFile(recipe));
    return nfeKey(recipe);
}

int eventCount(const QByteArray &body)
{
    // The trailing space matches only evento start tags that carry attributes, not longer names
    // beginning with evento.
    return int(body.count("<evento "));
}

} // namespace kesta::test::mde
