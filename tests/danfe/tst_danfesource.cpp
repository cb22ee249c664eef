/*
 * Checks how DANFE notes are gathered from database rows, stored XML and loose files, and how
 * kesta-cli danfe turns keys and files into PDFs. seed fills a fixture database with four rows of
 * one recipient and writes their XML into the store at the path storePath gives. The row lookups
 * (summaryRow, summaryRowsByKey) and notesForRow then find a full, a partial, an empty or a broken
 * note. The command-line tests run the program and read its PDFs back as text and barcodes, and
 * cancellation is checked from a stored event file, a row's SITUACAO and a received event. Only
 * commandLineOptions runs without a database.
 */
#include "danfe/danfepdf.h"
#include "danfe/danfesource.h"

#include "common/accesskey.h"
#include "common/xmlstorepath.h"
#include "database/dfeevents.h"
#include "documents/xmlstore.h"

#include "../browsing/notedata.h"
#include "pdftools.h"
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

namespace {

// kCliente is the recipient registered in every seeded database. The issuer number and name go
// into each row's CPFCNPJ and RAZAO_SOCIAL and into storePath, so rows and store files name the
// same issuer.
constexpr qint64 kCliente = 11444777000161LL;
constexpr qint64 kEmit = 11222333000181LL;
const QString kEmitName = QStringLiteral("FORNECEDOR EXEMPLO LTDA");

// A note key with its check digit right: kesta-cli refuses any other before looking it up.
QString checkedKey(int number)
{
    QString key = noteKey(kEmit, number);
    // Index 43 is the key's last character. The digit noteKey put there is replaced by the one
    // computed over the first 43, and the value 0 to 9 becomes its character by adding it to '0'.
    key[43] = QChar(u'0' + accesskey::checkDigit(QStringView(key).first(43)));
    return key;
}

QString storePath(const QString &chave)
{
    // The same store path the program uses for an NF-e of kEmit, so files written here are the
    // ones the lookups read, and the messages of notesForRow can be matched against it.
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
    void cancelledByStoreAndDatabase();
    void commandLineOptions();

private:
    // Four notes of one recipient: summary only (cancelled), with its XML, with a stored file that
    // holds no NF-e, and with a broken stored file.
    void seed(DbFixture &f, QStringList *keys);
};

// keys comes back as summary, full, empty, broken, and the tests index it in that order. Only the
// full key is nfeKey of a recipe, so only it matches the XML written for it.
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
    // SITUACAO "3" is what makes the partial note Situacao::Cancelada; the other three rows carry
    // no SITUACAO.
    cancelled.insert(QStringLiteral("SITUACAO"), QStringLiteral("3"));
    QVERIFY(insertNote(f.conn(), kCliente, summaryKey, cancelled).ok());
    for (const QString &k : { fullKey, emptyKey, brokenKey })
        QVERIFY(insertNote(f.conn(), kCliente, k, common).ok());
    QVERIFY(documents::writeXmlFile(storePath(fullKey), nfeFile(full)).ok());
    // Well-formed XML with no NF-e in it, which notesForRow reports as NoNFe. The next file, the
    // first 900 characters of a real note closed by hand, is reported as Unreadable.
    QVERIFY(documents::writeXmlFile(storePath(emptyKey), "<?xml version=\"1.0\"?><nada/>").ok());
    QVERIFY(documents::writeXmlFile(storePath(brokenKey), nfeFile(full).left(900) + "</NFe>").ok());
}

void TestDanfeSource::rowsGiveFullOrPartialNotes()
{
    DbFixture f;
    KESTA_REQUIRE_DB(f);
    QStringList keys;
    seed(f, &keys);

    // Looked up by key alone. VALOR is not among the columns seeded, so the expected 100.00 rests
    // on what insertNote writes by itself.
    auto rows = danfe::summaryRowsByKey(f.conn(), keys[0]);
    QVERIFY(rows.ok());
    QCOMPARE(rows->size(), 1);
    const danfe::SummaryRow &row = rows->first();
    QCOMPARE(row.nomeCliente, QStringLiteral("CLIENTE REGISTRADO SA"));
    QCOMPARE(row.tpNF, 0);
    QCOMPARE(row.valor.cents(), qint64(10000));
    // The summary note has no file in the store, so notesForRow builds one partial note from the
    // row: the protocol, tpNF, date and recipient name checked below all come from the row's
    // columns.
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

    // The full note's XML is in the store, so the note is read from it: not partial, and with the
    // recipe's three items.
    auto fullRow = danfe::summaryRow(f.conn(), test::doc(kCliente), keys[1]);
    QVERIFY(fullRow.ok());
    auto full = danfe::notesForRow(*fullRow);
    QVERIFY(full.ok());
    QCOMPARE(full->size(), 1);
    QVERIFY(!full->first().resumida);
    QCOMPARE(full->first().doc.items.size(), 3);

    // summaryRow is dereferenced unchecked because seed inserted these rows; both failures name
    // the store file in their message.
    auto empty = danfe::notesForRow(*danfe::summaryRow(f.conn(), test::doc(kCliente), keys[2]));
    QVERIFY(!empty.ok());
    QCOMPARE(empty.error().code, QString::fromLatin1(danfe::danfeerror::NoNFe));
    QVERIFY(empty.error().message.contains(storePath(keys[2])));

    auto broken = danfe::notesForRow(*danfe::summaryRow(f.conn(), test::doc(kCliente), keys[3]));
    QVERIFY(!broken.ok());
    QCOMPARE(broken.error().code, QString::fromLatin1(danfe::danfeerror::Unreadable));
    QVERIFY(broken.error().message.contains(storePath(keys[3])));

    // A key made by noteKey alone, with a number never inserted: there is no row, so the error is
    // NotFound.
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
    // One run mixing every case: the summary key, a loose file of 45 items, junk, the full key and
    // an unknown key. The two bad arguments fail, each on its own line in argument order, and the
    // other three notes still go into the one PDF.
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
    // --pasta writes one PDF per note, named by its key: here the partial note and the loose file.
    const CliRun each = runCli({ QStringLiteral("danfe"), keys[0], file, QStringLiteral("--pasta"), dir });
    QCOMPARE(each.code, 0);
    QVERIFY(each.err.isEmpty());
    QCOMPARE(QDir(dir).entryList({ QStringLiteral("*.pdf") }, QDir::Files),
             (QStringList { keys[0] + QStringLiteral(".pdf"), nfeKey(other) + QStringLiteral(".pdf") }));
    // The partial note fits on one page, and its barcode reads back as its key.
    const QStringList pngs = pdfToPngs(QDir(dir).filePath(keys[0] + QStringLiteral(".pdf")), tmp.filePath(QStringLiteral("png")));
    QCOMPARE(pngs.size(), 1);
    QCOMPARE(barcodes(pngs.first()), QStringList { keys[0] });

    // Nothing printable: no file, exit code 1.
    const QString none = tmp.filePath(QStringLiteral("nada.pdf"));
    const CliRun bad = runCli({ QStringLiteral("danfe"), junk, QStringLiteral("-o"), none });
    QCOMPARE(bad.code, 1);
    QVERIFY(!QFileInfo::exists(none));
    // With neither -o nor --pasta the command is refused with exit code 2, the code the usage
    // errors in commandLineOptions get.
    QCOMPARE(runCli({ QStringLiteral("danfe"), file }).code, 2);
}

namespace {

// A registered cancellation as the store keeps it: the signed evento and the service's answer.
QByteArray cancellationEvent(const QString &chave)
{
    // The key goes into chNFe of both the evento and the service's answer. tpEvento 110111 and
    // nSeqEvento 1 match what eventFilePath and DfeEventStore are given in the test below.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><procEventoNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\">"
                          "<evento versao=\"1.00\"><infEvento Id=\"ID110111%101\"><cOrgao>35</cOrgao><tpAmb>1</tpAmb>"
                          "<CNPJ>11222333000181</CNPJ><chNFe>%1</chNFe><dhEvento>2023-05-11T10:00:00-03:00</dhEvento>"
                          "<tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento><verEvento>1.00</verEvento><detEvento versao=\"1.00\">"
                          "<descEvento>Cancelamento</descEvento><nProt>135230000101234</nProt><xJust>Erro na digitacao dos itens</xJust>"
                          "</detEvento></infEvento></evento><retEvento versao=\"1.00\"><infEvento><tpAmb>1</tpAmb><verAplic>SP</verAplic>"
                          "<cOrgao>35</cOrgao><cStat>135</cStat><xMotivo>Evento registrado e vinculado a NF-e</xMotivo><chNFe>%1</chNFe>"
                          "<tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento><nProt>135230000555555</nProt></infEvento></retEvento>"
                          "</procEventoNFe>")
        .arg(chave)
        .toUtf8();
}

} // namespace

// A note printed from a file carries its cancellation however the program knows of it: a procEventoNFe
// kept beside it in the store, its row's SITUACAO, or a cancellation event received before its row.
void TestDanfeSource::cancelledByStoreAndDatabase()
{
    DbFixture f;
    KESTA_REQUIRE_DB(f);
    QVERIFY(DbFixture::addRecipient(f.conn(), kCliente, QStringLiteral("CLIENTE REGISTRADO SA")).ok());
    QTemporaryDir tmp;
    QStringList files, keys;
    QList<NFeRecipe> recipes;
    // Five notes numbered 601 to 605, each written as a loose file outside the store; keys[i] is
    // the key of files[i].
    for (int i = 0; i < 5; ++i) {
        NFeRecipe r;
        r.nNF = 601 + i;
        recipes << r;
        keys << nfeKey(r);
        files << tmp.filePath(QStringLiteral("nota-%1.xml").arg(i));
        QVERIFY(documents::writeXmlFile(files.last(), nfeFile(r)).ok());
    }
    // 0: its XML and its cancellation in the store.
    QVERIFY(documents::writeXmlFile(storePath(keys[0]), nfeFile(recipes[0])).ok());
    // The event file's place in the store, built from the issuer, the key, tpEvento 110111 and
    // sequence 1.
    const QString event = documents::eventFilePath(kEmitName, QString::number(kEmit), keys[0], 110111, 1);
    QVERIFY(documents::writeXmlFile(event, cancellationEvent(keys[0])).ok());
    auto stored = danfe::notesFromFile(storePath(keys[0]));
    QVERIFY(stored.ok());
    QCOMPARE(stored->first().situacao, danfe::Situacao::Cancelada);
    // ... and a copy of the file elsewhere finds the event through the store.
    auto copy = danfe::notesFromFile(files[0]);
    QVERIFY(copy.ok());
    QCOMPARE(copy->first().situacao, danfe::Situacao::Cancelada);
    // 1: a cancelled row; 2: a denied row; 3: a cancellation received before any row; 4: a valid row.
    const QVariantMap common { { QStringLiteral("RAZAO_SOCIAL"), kEmitName }, { QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(kEmit)) } };
    // SITUACAO "3", "2" and "1" become the cancelled, denied and valid marks checked below. Note 3
    // gets no row, only a received event, and note 0 only its store files.
    QVariantMap cancelled = common, denied = common, valid = common;
    cancelled.insert(QStringLiteral("SITUACAO"), QStringLiteral("3"));
    denied.insert(QStringLiteral("SITUACAO"), QStringLiteral("2"));
    valid.insert(QStringLiteral("SITUACAO"), QStringLiteral("1"));
    QVERIFY(insertNote(f.conn(), kCliente, keys[1], cancelled).ok());
    QVERIFY(insertNote(f.conn(), kCliente, keys[2], denied).ok());
    QVERIFY(insertNote(f.conn(), kCliente, keys[4], valid).ok());
    db::DfeEventStore events(f.conn());
    // The event table is made before the first record.
    QVERIFY(events.ensure().ok());
    db::ReceivedEvent e;
    e.recipient = test::doc(kCliente);
    e.chave = keys[3];
    e.tpEvento = 110111;
    e.nSeqEvento = 1;
    e.xEvento = QStringLiteral("Cancelamento");
    QVERIFY(events.record(e).ok());

    // The command line, one PDF per note: each read back.
    const QString dir = tmp.filePath(QStringLiteral("pdfs"));
    // All five loose files go through one run, one PDF each. marks[i] is the mark note i must
    // carry; it is empty for the valid one, which must carry neither mark.
    const CliRun run = runCli(QStringList { QStringLiteral("danfe") } + files + QStringList { QStringLiteral("--pasta"), dir });
    QCOMPARE(run.code, 0);
    const QString marks[] = { QStringLiteral("NF-e CANCELADA"), QStringLiteral("NF-e CANCELADA"), QStringLiteral("USO DENEGADO"),
                              QStringLiteral("NF-e CANCELADA"), QString() };
    for (int i = 0; i < 5; ++i) {
        const QString text = pdfText(QDir(dir).filePath(keys[i] + QStringLiteral(".pdf")));
        QVERIFY2(text.contains(QStringLiteral("DANFE")), qPrintable(keys[i]));
        if (marks[i].isEmpty())
            QVERIFY(!text.contains(QStringLiteral("CANCELADA")) && !text.contains(QStringLiteral("DENEGADO")));
        else
            QVERIFY2(text.contains(marks[i]), qPrintable(QString::number(i)));
    }
    // By key: the row's stored XML, marked as its row says.
    const QString byKey = tmp.filePath(QStringLiteral("chave.pdf"));
    // The stored XML of note 1 appears only now, so the run above marked the loose copy from its
    // row alone. By key, the program reads this stored file and still marks it from SITUACAO "3".
    QVERIFY(documents::writeXmlFile(storePath(keys[1]), nfeFile(recipes[1])).ok());
    QCOMPARE(runCli({ QStringLiteral("danfe"), keys[1], QStringLiteral("-o"), byKey }).code, 0);
    QVERIFY(pdfText(byKey).contains(QStringLiteral("NF-e CANCELADA")));
}

// --help, --fatura (and its setting), and the options that make no sense.
void TestDanfeSource::commandLineOptions()
{
    // Help goes to stdout with exit code 0 and lists the printing options.
    const CliRun help = runCli({ QStringLiteral("danfe"), QStringLiteral("--help") });
    QCOMPARE(help.code, 0);
    QVERIFY(help.out.contains(QStringLiteral("--imprimir")) && help.out.contains(QStringLiteral("--impressora")));
    QVERIFY(help.err.isEmpty());

    QTemporaryDir tmp;
    NFeRecipe r; // with cobr: one instalment due 10/06/2023
    const QString file = tmp.filePath(QStringLiteral("n.xml"));
    QVERIFY(documents::writeXmlFile(file, nfeFile(r)).ok());
    const QString plain = tmp.filePath(QStringLiteral("sem.pdf"));
    const QString with = tmp.filePath(QStringLiteral("com.pdf"));
    const QString bySetting = tmp.filePath(QStringLiteral("config.pdf"));
    // The invoice section is off by default. It is turned on either by --fatura or by
    // KESTA_DANFE_FATURA set to 1 in the environment, and both ways must show the recipe's due
    // date.
    QCOMPARE(runCli({ QStringLiteral("danfe"), file, QStringLiteral("-o"), plain }).code, 0);
    QCOMPARE(runCli({ QStringLiteral("danfe"), file, QStringLiteral("--fatura"), QStringLiteral("-o"), with }).code, 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTA_DANFE_FATURA"), QStringLiteral("1"));
    QCOMPARE(runCli({ QStringLiteral("danfe"), file, QStringLiteral("-o"), bySetting }, {}, env).code, 0);
    QVERIFY(!pdfText(plain).contains(QStringLiteral("FATURA / DUPLICATAS")));
    for (const QString &pdf : { with, bySetting }) {
        const QString text = pdfText(pdf);
        QVERIFY(text.contains(QStringLiteral("FATURA / DUPLICATAS")) && text.contains(QStringLiteral("10/06/2023")));
    }

    // The disk fills up while the PDF is written (a file size limit, its signal ignored, makes the
    // write fail as a full disk does): no cut PDF is left and the command fails saying why.
    {
        // bash's ulimit -f counts 1024-byte blocks, so 16 means 16 KiB. The plain PDF is larger
        // than that, which makes sure the write fails before the file is complete.
        QVERIFY(QFileInfo(plain).size() > 16 * 1024);
        const QString cut = tmp.filePath(QStringLiteral("cortado.pdf"));
        QProcess p;
        // exec replaces bash with kesta-cli: $0 is the program's path and $@ the arguments after
        // it. The size limit and the ignored signal therefore carry over to the program.
        p.start(QStringLiteral("bash"), { QStringLiteral("-c"), QStringLiteral("trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\""),
                                          test::cliPath(), QStringLiteral("danfe"), file, QStringLiteral("-o"), cut });
        QVERIFY(p.waitForFinished(120000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("Não foi possível gravar o arquivo")), qPrintable(err));
        QVERIFY(!QFileInfo::exists(cut));
        // Hidden files are included, so no file whose name starts with cortado may remain, neither
        // the output nor anything left by the save.
        QCOMPARE(QDir(tmp.path()).entryList({ QStringLiteral("cortado*") }, QDir::Files | QDir::Hidden), QStringList());
    }
    // Something that is not a file is never written over (as root, the save would replace a device).
    {
        const QString fifo = tmp.filePath(QStringLiteral("fila"));
        // mkfifo makes a named pipe at the output path. The command must refuse it with exit code
        // 1 and leave it a pipe.
        QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), { fifo }), 0);
        const CliRun run = runCli({ QStringLiteral("danfe"), file, QStringLiteral("-o"), fifo });
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains(QStringLiteral("não é um arquivo comum")), qPrintable(run.err));
        QVERIFY(!QFileInfo(fifo).isFile());
    }

    // Each of these is a usage error with exit code 2 and a pointer to the help: zero copies,
    // printing together with -o, a printer without --imprimir, and an unknown option.
    for (const QStringList &bad : { QStringList { file, QStringLiteral("--imprimir"), QStringLiteral("--copias"), QStringLiteral("0") },
                                    QStringList { file, QStringLiteral("--imprimir"), QStringLiteral("-o"), plain },
                                    QStringList { file, QStringLiteral("--impressora"), QStringLiteral("X"), QStringLiteral("-o"), plain },
                                    QStringList { file, QStringLiteral("--desconhecida") } }) {
        const CliRun run = runCli(QStringList { QStringLiteral("danfe") } + bad);
        QVERIFY2(run.code == 2, qPrintable(bad.join(QLatin1Char(' '))));
        QVERIFY(run.err.contains(QStringLiteral("kesta-cli danfe --help")));
    }
}

QTEST_MAIN(TestDanfeSource)
#include "tst_danfesource.moc"
