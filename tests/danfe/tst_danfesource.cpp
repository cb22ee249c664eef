#include "danfe/danfepdf.h"
#include "danfe/danfesource.h"

#include "common/accesskey.h"
#include "common/xmlstorepath.h"
#include "documents/xmlstore.h"

#include "../browsing/notedata.h"
#include "pdftools.h"
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

namespace {

constexpr qint64 kCliente = 11444777000161LL;
constexpr qint64 kEmit = 11222333000181LL;
const QString kEmitName = QStringLiteral("FORNECEDOR EXEMPLO LTDA");

// A note key with its check digit right: kesta-cli refuses any other before looking it up.
QString checkedKey(int number)
{
    QString key = noteKey(kEmit, number);
    key[43] = QChar(u'0' + accesskey::checkDigit(QStringView(key).first(43)));
    return key;
}

QString storePath(const QString &chave)
{
    return xmlstore::formataDirFileNFE(kEmitName, QString::number(kEmit), chave, true);
}

} // namespace

// The notes of the database: the stored XML when there is one, else the partial DANFE of the row.
class TestDanfeSource : public QObject
{
    Q_OBJECT

private slots:
    void rowsGiveFullOrPartialNotes();
    void commandLine();

private:
    // Four notes of one recipient: summary only (cancelled), with its XML, with a stored file that
    // holds no NF-e, and with a broken stored file.
    void seed(DbFixture &f, QStringList *keys);
};

void TestDanfeSource::seed(DbFixture &f, QStringList *keys)
{
    QVERIFY(DbFixture::addRecipient(f.conn(), kCliente, QStringLiteral("CLIENTE REGISTRADO SA")).ok());
    NFeRecipe full;
    full.nNF = 501;
    full.items = 3;
    const QString summaryKey = checkedKey(500);
    const QString fullKey = nfeKey(full);
    const QString emptyKey = checkedKey(502);
    const QString brokenKey = checkedKey(503);
    *keys = { summaryKey, fullKey, emptyKey, brokenKey };
    const QVariantMap common { { QStringLiteral("RAZAO_SOCIAL"), kEmitName },
                               { QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(kEmit)) },
                               { QStringLiteral("IE"), QStringLiteral("123456789012") },
                               { QStringLiteral("DIG_VAL"), QStringLiteral("AbCdEf0123456789AbCdEf012345=") },
                               { QStringLiteral("PROTOCOLO"), QStringLiteral("135230000777777") },
                               { QStringLiteral("TP_NF"), 0 },
                               { QStringLiteral("DATA_RECEBIMENTO"), QDateTime(QDate(2023, 2, 11), QTime(9, 15, 30)) } };
    QVariantMap cancelled = common;
    cancelled.insert(QStringLiteral("SITUACAO"), QStringLiteral("3"));
    QVERIFY(insertNote(f.conn(), kCliente, summaryKey, cancelled).ok());
    for (const QString &k : { fullKey, emptyKey, brokenKey })
        QVERIFY(insertNote(f.conn(), kCliente, k, common).ok());
    QVERIFY(documents::writeXmlFile(storePath(fullKey), nfeFile(full)).ok());
    QVERIFY(documents::writeXmlFile(storePath(emptyKey), "<?xml version=\"1.0\"?><nada/>").ok());
    QVERIFY(documents::writeXmlFile(storePath(brokenKey), nfeFile(full).left(900) + "</NFe>").ok());
}

void TestDanfeSource::rowsGiveFullOrPartialNotes()
{
    DbFixture f;
    KESTA_REQUIRE_DB(f);
    QStringList keys;
    seed(f, &keys);

    auto rows = danfe::summaryRowsByKey(f.conn(), keys[0]);
    QVERIFY(rows.ok());
    QCOMPARE(rows->size(), 1);
    const danfe::SummaryRow &row = rows->first();
    QCOMPARE(row.nomeCliente, QStringLiteral("CLIENTE REGISTRADO SA"));
    QCOMPARE(row.tpNF, 0);
    QCOMPARE(row.valor.cents(), qint64(10000));
    auto partial = danfe::notesForRow(row);
    QVERIFY(partial.ok());
    QCOMPARE(partial->size(), 1);
    const danfe::DanfeNote &p = partial->first();
    QVERIFY(p.resumida);
    QCOMPARE(p.situacao, danfe::Situacao::Cancelada);
    QCOMPARE(p.doc.protocol.digVal, QStringLiteral("AbCdEf0123456789AbCdEf012345="));
    QCOMPARE(p.doc.protocol.nProt, QStringLiteral("135230000777777"));
    QCOMPARE(p.doc.ide.tpNF, QStringLiteral("0"));
    QCOMPARE(p.doc.ide.dhSaiEnt, QDateTime(QDate(2023, 2, 11), QTime(9, 15, 30)));
    QCOMPARE(p.doc.destinatario.xNome, QStringLiteral("CLIENTE REGISTRADO SA"));

    auto fullRow = danfe::summaryRow(f.conn(), test::doc(kCliente), keys[1]);
    QVERIFY(fullRow.ok());
    auto full = danfe::notesForRow(*fullRow);
    QVERIFY(full.ok());
    QCOMPARE(full->size(), 1);
    QVERIFY(!full->first().resumida);
    QCOMPARE(full->first().doc.items.size(), 3);

    auto empty = danfe::notesForRow(*danfe::summaryRow(f.conn(), test::doc(kCliente), keys[2]));
    QVERIFY(!empty.ok());
    QCOMPARE(empty.error().code, QString::fromLatin1(danfe::danfeerror::NoNFe));
    QVERIFY(empty.error().message.contains(storePath(keys[2])));

    auto broken = danfe::notesForRow(*danfe::summaryRow(f.conn(), test::doc(kCliente), keys[3]));
    QVERIFY(!broken.ok());
    QCOMPARE(broken.error().code, QString::fromLatin1(danfe::danfeerror::Unreadable));
    QVERIFY(broken.error().message.contains(storePath(keys[3])));

    auto none = danfe::summaryRow(f.conn(), test::doc(kCliente), noteKey(kEmit, 999));
    QVERIFY(!none.ok());
    QCOMPARE(none.error().code, QString::fromLatin1(danfe::danfeerror::NotFound));
}

// kesta-cli danfe: keys and files into one PDF or one PDF per note; a line per failure, exit code 1.
void TestDanfeSource::commandLine()
{
    DbFixture f;
    KESTA_REQUIRE_DB(f);
    QStringList keys;
    seed(f, &keys);
    QTemporaryDir tmp;
    NFeRecipe other;
    other.nNF = 77;
    other.items = 45;
    const QString file = tmp.filePath(QStringLiteral("recebida.xml"));
    QVERIFY(documents::writeXmlFile(file, nfeFile(other)).ok());
    const QString junk = tmp.filePath(QStringLiteral("planilha.xml"));
    QVERIFY(documents::writeXmlFile(junk, "<?xml version=\"1.0\"?><planilha/>").ok());
    const QString unknown = checkedKey(999);

    const QString out = tmp.filePath(QStringLiteral("saida.pdf"));
    const CliRun one = runCli({ QStringLiteral("danfe"), keys[0], file, junk, keys[1], unknown, QStringLiteral("-o"), out });
    QCOMPARE(one.code, 1);
    const QStringList errors = one.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(errors.size(), 2);
    QVERIFY2(errors[0].contains(junk) && errors[0].contains(QStringLiteral("não contém uma NF-e")), qPrintable(one.err));
    QVERIFY2(errors[1].contains(unknown), qPrintable(one.err));
    QVERIFY2(one.out.contains(QStringLiteral("3 notas")), qPrintable(one.out));
    const int pages = pdfPages(out);
    QVERIFY(pages >= 4);
    const QString text = pdfText(out);
    QVERIFY(text.contains(QStringLiteral("DANFE PARCIAL")));
    QVERIFY(text.contains(QStringLiteral("PRODUTO DE TESTE 45")));

    const QString dir = tmp.filePath(QStringLiteral("pdfs"));
    const CliRun each = runCli({ QStringLiteral("danfe"), keys[0], file, QStringLiteral("--pasta"), dir });
    QCOMPARE(each.code, 0);
    QVERIFY(each.err.isEmpty());
    QCOMPARE(QDir(dir).entryList({ QStringLiteral("*.pdf") }, QDir::Files),
             (QStringList { keys[0] + QStringLiteral(".pdf"), nfeKey(other) + QStringLiteral(".pdf") }));
    const QStringList pngs = pdfToPngs(QDir(dir).filePath(keys[0] + QStringLiteral(".pdf")), tmp.filePath(QStringLiteral("png")));
    QCOMPARE(pngs.size(), 1);
    QCOMPARE(barcodes(pngs.first()), QStringList { keys[0] });

    // Nothing printable: no file, exit code 1.
    const QString none = tmp.filePath(QStringLiteral("nada.pdf"));
    const CliRun bad = runCli({ QStringLiteral("danfe"), junk, QStringLiteral("-o"), none });
    QCOMPARE(bad.code, 1);
    QVERIFY(!QFileInfo::exists(none));
    QCOMPARE(runCli({ QStringLiteral("danfe"), file }).code, 2);
}

QTEST_MAIN(TestDanfeSource)
#include "tst_danfesource.moc"
