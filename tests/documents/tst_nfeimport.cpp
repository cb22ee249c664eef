/*
 * Tests the NF-e XML importer against a fresh database in each test, checking its report counts,
 * status text, NOTA rows and the XML files it leaves in the notes store. initTestCase builds one
 * empty database at the current schema version. init copies that database for each test and seeds
 * six recipients that differ in active flag, validity date and certificate serial. Helpers write
 * generated NF-e files as numbered inputs, read NOTA back in a fixed order and count stored XML
 * files. cleanup closes the connection before the environment goes, so each test starts from the
 * same state.
 */
#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "database/schema.h"
#include "database/dmnota.h"
#include "database/firebirdenv.h"
#include "database/upgrader.h"
#include "documents/nfeimport.h"
#include "database/dfeevents.h"
#include "documents/xmlstore.h"
#include "database/signaturemarks.h"
#include "support/nfegen.h"
#include "support/nfesigning.h"
#include "support/testcerts.h"
#include "support/testenv.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <unistd.h>

using namespace kesta;
using namespace kesta::documents;
using kesta::test::NFeRecipe;

namespace {

// Recipients of the test database: only the first two may receive imports.
const QString kRecipientA = QStringLiteral("11444777000161");
const QString kRecipientB = QStringLiteral("22333444000172");
// Seeded with ATIVO 'N' in init, so documents addressed to it count as not matched.
const QString kInactive = QStringLiteral("33444555000181");
// Seeded with a validity date of yesterday, so its certificate counts as expired.
const QString kExpired = QStringLiteral("44555666000191");
// Seeded with an empty certificate serial.
const QString kNoSerial = QStringLiteral("55666777000101");
const QString kPerson = QStringLiteral("11144477735"); // a CPF recipient, active

// Tail of the not-matched part of the status text; tests put the count in front, as in "2" +
// kNotMatched.
const QString kNotMatched = QStringLiteral(" XML(s) com Certificado Digital não encontrado, vencido ou inativo");

} // namespace

// Qt Test object: each private slot is a test, and init and cleanup run around every one of them.
class TestNFeImport : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    // Holds the template database for the whole run; it is released only in cleanupTestCase.
    std::unique_ptr<test::TestEnv> m_templateEnv;
    QString m_template; // an empty database at the current version, copied for each test
    std::unique_ptr<db::DmNota> m_dm;
    // Numbers the input files; init resets it, so the first file of each test is in/1.xml.
    int m_fileNo = 0;

    // Renders the recipe through test::nfeFile and writes it as the next numbered input file.
    QString writeNFe(const NFeRecipe &recipe)
    {
        return writeFile(test::nfeFile(recipe));
    }

    // Writes raw bytes, which need not be an NF-e, so tests can also feed invalid or hand-built
    // XML.
    QString writeFile(const QByteArray &data)
    {
        // The pre-increment makes the first name 1.xml; later calls give 2.xml, 3.xml and so on.
        const QString path = m_env->path(QStringLiteral("in/%1.xml").arg(++m_fileNo));
        // Creates the input folder on every call, so no test has to prepare it.
        QDir().mkpath(m_env->path(QStringLiteral("in")));
        QFile f(path);
        // A short write is fatal to the whole run rather than a single failure, since every later
        // check would rest on a broken input.
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Chooses the recipient field by length: 14 characters fill destCnpj, 11 fill destCpf, and any
    // other length, such as the empty string of "foreign buyer", leaves both empty.
    NFeRecipe specFor(const QString &dest, int nNF)
    {
        NFeRecipe s;
        s.destCnpj = dest.size() == 14 ? dest : QString();
        s.destCpf = dest.size() == 11 ? dest : QString();
        s.nNF = nNF;
        return s;
    }

    db::RowSet notes()
    {
        // The fixed order lets tests index rows. In twoDocumentsInOneFile, row 0 belongs to
        // recipient A because 11444777000161 sorts before 22333444000172.
        auto r = m_dm->connection().query(QStringLiteral("SELECT * FROM NOTA ORDER BY CPFCNPJ_CLIENTE, CHAVE"));
        if (!r)
            qFatal("%s", qPrintable(r.error().fullText()));
        return *r;
    }

    // Counts note files under notesDir in all subfolders, hidden ones included.
    int storeFileCount()
    {
        int n = 0;
        // AllDirs lists every folder, whatever the *.xml filter says, so the iterator can walk
        // into subfolders.
        QDirIterator it(paths::notesDir(), {QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // A folder whose name matches *.xml is listed as well. The isFile check keeps it out
            // of the count, which matters when a test puts a folder where a note file would go.
            if (QFileInfo(it.next()).isFile())
                ++n;
        }
        return n;
    }

    // Runs a statement on the test's connection; any database error ends the run with its full
    // text.
    void exec(const QString &sql, const QVariantList &params = {})
    {
        auto r = m_dm->connection().exec(sql, params);
        if (!r)
            qFatal("%s", qPrintable(r.error().fullText()));
    }

private slots:
    // Builds the template only once, because creating and upgrading a database is the slow part.
    // Each test then copies the finished file.
    void initTestCase()
    {
        m_templateEnv = std::make_unique<test::TestEnv>();
        QVERIFY(db::prepareEmbeddedEngine().ok());
        m_template = QDir(m_templateEnv->dataDir()).filePath(QStringLiteral("KESTA.fdb"));
        const db::ConnectionParams params{m_template, QStringLiteral("SYSDBA"), QString()};
        // The database is opened as SYSDBA with an empty password.
        auto dm = db::DmNota::create(params);
        QVERIFY2(dm.ok(), qPrintable(dm.ok() ? QString() : dm.error().fullText()));
        dm.value()->PodeExecutar();
        // Drops this connection before the upgrader opens its own connection to the same file.
        dm.value().reset();
        auto up = db::Upgrader::connect(params);
        QVERIFY(up.ok());
        // Upgrades from whatever version the new file reports. Progress messages are ignored.
        up.value()->run(up.value()->readVersion(), [](const QString &) {});
    }

    void cleanupTestCase()
    {
        // Deletes the template's environment once every test has run.
        m_templateEnv.reset();
    }

    void init()
    {
        m_env = std::make_unique<test::TestEnv>();
        const QString file = QDir(m_env->dataDir()).filePath(QStringLiteral("KESTA.fdb"));
        // A byte copy of the template gives each test an empty database at the current version,
        // without running the upgrader again.
        QVERIFY(QFile::copy(m_template, file));
        auto dm = db::DmNota::create({file, QStringLiteral("SYSDBA"), QString()});
        QVERIFY2(dm.ok(), qPrintable(dm.ok() ? QString() : dm.error().fullText()));
        m_dm = std::move(dm.value());
        // Confirms that the template upgrade reached kCurrentVersion before any test relies on it.
        QCOMPARE(m_dm->VersaoDados(), db::kCurrentVersion);
        // Every recipient gets type A1 and UF SP. CPFCNPJ is bound as an integer from the digit
        // string.
        const QString sql = QStringLiteral("INSERT INTO EMITENTE_DESTINATARIO (CPFCNPJ, NOME, DATA_VALIDADE, ATIVO, SERIE_CERT, TIPO, UF) VALUES (?, ?, ?, ?, ?, 'A1', 'SP')");
        // One year ahead, so every recipient except kExpired has a valid certificate on the day
        // the test runs.
        const QDate future = QDate::currentDate().addYears(1);
        exec(sql, {kRecipientA.toLongLong(), QStringLiteral("CLIENTE A"), future, QStringLiteral("S"), QStringLiteral("0A1B")});
        exec(sql, {kRecipientB.toLongLong(), QStringLiteral("CLIENTE B"), future, QStringLiteral("S"), QStringLiteral("0A1C")});
        exec(sql, {kInactive.toLongLong(), QStringLiteral("INATIVO"), future, QStringLiteral("N"), QStringLiteral("0A1D")});
        exec(sql, {kExpired.toLongLong(), QStringLiteral("VENCIDO"), QDate::currentDate().addDays(-1), QStringLiteral("S"), QStringLiteral("0A1E")});
        exec(sql, {kNoSerial.toLongLong(), QStringLiteral("SEM SERIE"), future, QStringLiteral("S"), QString()});
        exec(sql, {kPerson.toLongLong(), QStringLiteral("FULANO"), future, QStringLiteral("S"), QStringLiteral("0A1F")});
        // Restarts input names at 1 for the new environment.
        m_fileNo = 0;
    }

    // Destroys the connection before the environment that holds its database file.
    void cleanup()
    {
        m_dm.reset();
        m_env.reset();
    }

    // The text puts its parts in a fixed order, leaves out any count of zero and joins the parts
    // with ", ". When every count is zero the text is empty.
    void statusText_data()
    {
        QTest::addColumn<int>("imported");
        QTest::addColumn<int>("notMatched");
        QTest::addColumn<int>("invalid");
        QTest::addColumn<int>("notStored");
        QTest::addColumn<QString>("text");
        QTest::newRow("all three") << 7 << 2 << 1 << 0 << QStringLiteral("7 XML(s) importado(s), 2") + kNotMatched + QStringLiteral(", 1 XML(s) inválido(s)");
        QTest::newRow("only not matched") << 0 << 2 << 0 << 0 << QStringLiteral("2") + kNotMatched;
        QTest::newRow("imported and invalid") << 1 << 0 << 3 << 0 << QStringLiteral("1 XML(s) importado(s), 3 XML(s) inválido(s)");
        QTest::newRow("not stored") << 5 << 0 << 0 << 2 << QStringLiteral("5 XML(s) importado(s), 2 XML(s) não salvo(s)");
        QTest::newRow("nothing") << 0 << 0 << 0 << 0 << QString();
    }

    void statusText()
    {
        QFETCH(int, imported);
        QFETCH(int, notMatched);
        QFETCH(int, invalid);
        QFETCH(int, notStored);
        QFETCH(QString, text);
        // The braces fill the counts in the order imported, notMatched, invalid, notStored.
        QCOMPARE(importStatusText({imported, notMatched, invalid, notStored}), text);
    }

    // Feeds ten files: seven matched, two not matched and one that is not XML. The batch must
    // count each group and report progress once per file.
    void tenFilesSevenTwoOne()
    {
        QStringList files;
        for (int i = 0; i < 7; ++i)
            files << writeNFe(specFor(i % 2 ? kRecipientA : kRecipientB, 100 + i));
        files << writeNFe(specFor(kInactive, 200));
        // A well-formed CNPJ that is not among the seeded recipients.
        files << writeNFe(specFor(QStringLiteral("99888777000166"), 201));
        files << writeFile("isto não é uma NF-e");
        NFeImporter importer(*m_dm);
        int progressCalls = 0;
        // Runs once per file. done must equal the call number (1 to 10), and total stays 10.
        importer.progress = [&](int done, int total, const QString &) {
            ++progressCalls;
            QCOMPARE(total, 10);
            QCOMPARE(done, progressCalls);
        };
        const ImportReport r = importer.importFiles(files);
        QVERIFY(!r.fatal);
        // The generated files are unsigned, so all seven imported documents also appear as
        // imported without signature.
        QCOMPARE(importStatusText(r.counts), QStringLiteral("7 XML(s) importado(s), 2") + kNotMatched
                                                 + QStringLiteral(", 1 XML(s) inválido(s), 7 XML(s) importado(s) sem assinatura"));
        QCOMPARE(progressCalls, 10);
        QCOMPARE(r.invalidFiles.size(), 1);
        // Only the non-XML text, written last, is reported invalid.
        QCOMPARE(r.invalidFiles[0].file, files.last());
        QCOMPARE(notes().size(), 7);
        // Unmatched documents get neither a row nor a stored file.
        QCOMPARE(storeFileCount(), 7);
        QVERIFY(r.storeFailures.isEmpty());
    }

    // Only active recipients with a valid, known certificate receive a document.
    void notMatched_data()
    {
        QTest::addColumn<QString>("dest");
        QTest::newRow("inactive") << kInactive;
        QTest::newRow("expired") << kExpired;
        QTest::newRow("no certificate serial") << kNoSerial;
        QTest::newRow("unknown") << QStringLiteral("99888777000166");
        QTest::newRow("foreign buyer") << QString();
    }

    void notMatched()
    {
        QFETCH(QString, dest);
        NFeImporter importer(*m_dm);
        // Each row imports a single file numbered 1 for the chosen recipient.
        const ImportReport r = importer.importFiles({writeNFe(specFor(dest, 1))});
        QCOMPARE(r.counts.notMatched, 1);
        QCOMPARE(r.counts.imported, 0);
        QCOMPARE(importStatusText(r.counts), QStringLiteral("1") + kNotMatched);
        QCOMPARE(notes().size(), 0);
        QCOMPARE(storeFileCount(), 0);
    }

    // Imports one document for the CPF recipient with extreme values, then checks how each one
    // lands in its NOTA column.
    void rowValues()
    {
        NFeRecipe s = specFor(kPerson, 5);
        s.emitName = QStringLiteral("COMERCIAL DE ALIMENTOS SANTA RITA LTDA");
        s.emitCnpj = QStringLiteral("01234567000195");
        // Sixteen integer digits: the stored value must keep them all, 123456789012345678 cents.
        s.vNF = QStringLiteral("1234567890123456.78");
        // A tpNF that is not a number is stored as -1.
        s.tpNF = QStringLiteral("?");
        // The -02:00 offset is dropped: the column keeps the wall-clock 2023-12-31 23:59:58
        // without converting the time zone.
        s.dhEmi = QStringLiteral("2023-12-31T23:59:58-02:00");
        NFeImporter importer(*m_dm);
        const ImportReport r = importer.importFiles({writeNFe(s)});
        QCOMPARE(r.counts.imported, 1);
        const db::RowSet rows = notes();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.value(0, QStringLiteral("CPFCNPJ_CLIENTE")).toLongLong(), kPerson.toLongLong());
        QCOMPARE(rows.value(0, QStringLiteral("CHAVE")).toString(), test::nfeKey(s));
        // The issuer CNPJ is stored as an integer, so 01234567000195 becomes 1234567000195 without
        // its leading zero.
        QCOMPARE(rows.value(0, QStringLiteral("CPFCNPJ")).toLongLong(), Q_INT64_C(1234567000195));
        QCOMPARE(rows.value(0, QStringLiteral("RAZAO_SOCIAL")).toString(), s.emitName);
        QCOMPARE(rows.value(0, QStringLiteral("IE")).toString(), s.emitIE);
        QCOMPARE(rows.value(0, QStringLiteral("DATA_EMISSAO")).toDateTime(), QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58)));
        // With no dhSaiEnt in the file, the receipt date is 1899-12-30 00:00.
        QCOMPARE(rows.value(0, QStringLiteral("DATA_RECEBIMENTO")).toDateTime(), QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
        QCOMPARE(rows.value(0, QStringLiteral("TP_NF")).toInt(), -1);
        QCOMPARE(rows.value(0, QStringLiteral("VALOR")).value<Decimal>().cents(), Q_INT64_C(123456789012345678));
        QCOMPARE(rows.value(0, QStringLiteral("RESUMIDA")).toString(), QStringLiteral("N"));
        QCOMPARE(rows.value(0, QStringLiteral("TIPO_IMPORTACAO")).toString(), QStringLiteral("X"));
        QCOMPARE(rows.value(0, QStringLiteral("DOWNLOAD_XML")).toString(), QStringLiteral("A"));
        // Columns that only the download run fills must stay null after an XML import.
        for (const char *untouched : {"NSU", "PROTOCOLO", "DIG_VAL", "SITUACAO", "LOTE", "DATA_IMPORTACAO_XML"})
            QVERIFY2(rows.value(0, QLatin1String(untouched)).isNull(), untouched);
        // The readers' call (row values) finds the file the import wrote.
        const QString readerPath = xmlstore::formataDirFileNFE(rows.value(0, QStringLiteral("RAZAO_SOCIAL")).toString(),
                                                               rows.value(0, QStringLiteral("CPFCNPJ")).toString(), test::nfeKey(s), false);
        QVERIFY(QFile::exists(readerPath));
    }

    // A cancellation the download run received before the note: the imported row is cancelled and the
    // whole event, kept in the folder the key's issuer names, is copied beside the note.
    void importAppliesAnEarlierCancellation()
    {
        // Registers the cancellation before the note exists, then imports the note and checks that
        // the pending event is applied to it.
        const NFeRecipe s = specFor(kRecipientA, 9);
        const QString key = test::nfeKey(s);
        db::DfeEventStore events(m_dm->connection());
        // Ensures the event table exists in the fresh database before an event is recorded.
        QVERIFY(events.ensure().ok());
        // An empty issuer name gives the folder in which the download run keeps events named only
        // by the key's issuer.
        const QString early = documents::eventFilePath(QString(), s.emitCnpj, key, 110111, 1);
        QVERIFY(documents::writeXmlFile(early, "<procEventoNFe/>").ok());
        db::ReceivedEvent e;
        e.recipient = CpfCnpj::fromText(kRecipientA);
        e.chave = key;
        e.tpEvento = 110111;
        e.nSeqEvento = 1;
        e.arquivo = early;
        QVERIFY(events.record(e).ok());
        NFeImporter importer(*m_dm);
        QCOMPARE(importer.importFiles({writeNFe(s)}).counts.imported, 1);
        // trimmed() makes the check ignore any padding in the stored SITUACAO value.
        QCOMPARE(notes().value(0, QStringLiteral("SITUACAO")).toString().trimmed(), QStringLiteral("3"));
        const QString beside = documents::eventFilePath(s.emitName, s.emitCnpj, key, 110111, 1);
        QVERIFY(QFile::exists(beside));
        // The recorded event now points at its copy beside the note instead of the early path.
        QCOMPARE(events.eventsOf(key)->first().arquivo, beside);
    }

    // Importing the same file again updates the existing row instead of adding a second one.
    void sameFileTwiceLeavesOneRow()
    {
        const QString file = writeNFe(specFor(kRecipientA, 7));
        NFeImporter importer(*m_dm);
        QCOMPARE(importer.importFiles({file}).counts.imported, 1);
        // Sets a column the XML does not carry, to show that the second import keeps it.
        exec(QStringLiteral("UPDATE NOTA SET DATA_ENTREGA = ?"), {QDate(2023, 6, 1)});
        QCOMPARE(importer.importFiles({file}).counts.imported, 1);
        const db::RowSet rows = notes();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.value(0, QStringLiteral("TIPO_IMPORTACAO")).toString(), QStringLiteral("X"));
        QCOMPARE(rows.value(0, QStringLiteral("DATA_ENTREGA")).toDate(), QDate(2023, 6, 1));
        // The second import writes over the stored file, so there is still one.
        QCOMPARE(storeFileCount(), 1);
    }

    // A summary row already in NOTA is completed by the full XML. Its download data stays and the
    // document data is replaced.
    void summaryRowCompleted()
    {
        const NFeRecipe s = specFor(kRecipientA, 8);
        // The summary row is marked RESUMIDA 'S' and TIPO_IMPORTACAO 'S', and carries NSU, digest,
        // protocol, status, batch and manifestation data that the XML does not have.
        exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, NSU, CPFCNPJ, RAZAO_SOCIAL, VALOR, DIG_VAL, PROTOCOLO, SITUACAO, RESUMIDA, "
                            "TIPO_IMPORTACAO, LOTE, DATA_MANIFESTACAO, TIPO_MANIFESTACAO, DATA_RECEBIMENTO) VALUES (?, ?, 123, 11222333000181, 'RESUMO', 1.00, "
                            "'abc=', '135230000000001', '1', 'S', 'S', 5, '2023-05-20', 1, '2023-05-19 10:11:12')"),
             {kRecipientA.toLongLong(), test::nfeKey(s)});
        NFeImporter importer(*m_dm);
        QCOMPARE(importer.importFiles({writeNFe(s)}).counts.imported, 1);
        const db::RowSet rows = notes();
        QCOMPARE(rows.size(), 1);
        // The summary's import type stays 'S' even though the row is now complete.
        QCOMPARE(rows.value(0, QStringLiteral("TIPO_IMPORTACAO")).toString(), QStringLiteral("S"));
        QCOMPARE(rows.value(0, QStringLiteral("RESUMIDA")).toString(), QStringLiteral("N"));
        QCOMPARE(rows.value(0, QStringLiteral("DOWNLOAD_XML")).toString(), QStringLiteral("A"));
        QCOMPARE(rows.value(0, QStringLiteral("RAZAO_SOCIAL")).toString(), s.emitName);
        // The file's value, 1099 cents, replaces the summary's 1.00.
        QCOMPARE(rows.value(0, QStringLiteral("VALOR")).value<Decimal>(), Decimal::fromCents(1099));
        QCOMPARE(rows.value(0, QStringLiteral("NSU")).toLongLong(), 123);
        QCOMPARE(rows.value(0, QStringLiteral("DIG_VAL")).toString(), QStringLiteral("abc="));
        QCOMPARE(rows.value(0, QStringLiteral("PROTOCOLO")).toString(), QStringLiteral("135230000000001"));
        QCOMPARE(rows.value(0, QStringLiteral("SITUACAO")).toString(), QStringLiteral("1"));
        QCOMPARE(rows.value(0, QStringLiteral("LOTE")).toInt(), 5);
        QCOMPARE(rows.value(0, QStringLiteral("DATA_MANIFESTACAO")).toDate(), QDate(2023, 5, 20));
        // The file has no dhSaiEnt: the summary's receipt date stays.
        QVERIFY(s.dhSaiEnt.isEmpty());
        QCOMPARE(rows.value(0, QStringLiteral("DATA_RECEBIMENTO")).toDateTime(), QDateTime(QDate(2023, 5, 19), QTime(10, 11, 12)));
        QCOMPARE(storeFileCount(), 1);

        // A file that has one replaces it.
        NFeRecipe withDate = s;
        // Same note, now with a -03:00 dhSaiEnt. Only the date is checked, 2023-05-21.
        withDate.dhSaiEnt = QStringLiteral("2023-05-21T08:00:00-03:00");
        QCOMPARE(importer.importFiles({writeNFe(withDate)}).counts.imported, 1);
        QCOMPARE(notes().value(0, QStringLiteral("DATA_RECEBIMENTO")).toDateTime().date(), QDate(2023, 5, 21));
    }

    void twoDocumentsInOneFile()
    {
        // Two documents in one file, each for its own recipient. b is written without a protocol,
        // as a bare NF-e element.
        NFeRecipe a = specFor(kRecipientA, 10);
        NFeRecipe b = specFor(kRecipientB, 11);
        b.withProtocol = false;
        // Drops the first 38 bytes of a's file before nesting it, then appends b's element inside
        // the same lote.
        const QString file = writeFile("<lote>" + test::nfeFile(a).mid(38) + test::nfeElement(b) + "</lote>");
        NFeImporter importer(*m_dm);
        const ImportReport r = importer.importFiles({file});
        QCOMPARE(r.counts.imported, 2);
        const db::RowSet rows = notes();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.value(0, QStringLiteral("CPFCNPJ_CLIENTE")).toLongLong(), kRecipientA.toLongLong());
        QCOMPARE(rows.value(1, QStringLiteral("CPFCNPJ_CLIENTE")).toLongLong(), kRecipientB.toLongLong());
        // One stored file per document, even though both came from a single input.
        QCOMPARE(storeFileCount(), 2);
    }

    // A name longer than its column and full of path characters: the row gets what fits, the
    // file stays inside the store.
    void hostileIssuerName()
    {
        NFeRecipe s = specFor(kRecipientA, 12);
        s.emitName.clear();
        // Repeats "../" until the name reaches 300 characters, which takes 100 repetitions.
        while (s.emitName.size() < 300)
            s.emitName += QStringLiteral("../");
        NFeImporter importer(*m_dm);
        const ImportReport r = importer.importFiles({writeNFe(s)});
        QCOMPARE(r.counts.imported, 1);
        QVERIFY(r.storeFailures.isEmpty());
        // NOTA keeps only the first 150 characters of the name.
        QCOMPARE(notes().value(0, QStringLiteral("RAZAO_SOCIAL")).toString(), s.emitName.left(150));
        QCOMPARE(storeFileCount(), 1);
        // The store folder gets the sanitised, shortened name shown, then " - " and the issuer
        // CNPJ. It sits directly under notesDir.
        QVERIFY(QDir(paths::notesDir()).exists(QStringLiteral("_._.._.._.._.._ - 11222333000181")));
    }

    // importForNote gets the note's row, a yes/no question callback and a file chooser. This test
    // walks through each of its outcomes in turn.
    void singleNote()
    {
        const NFeRecipe s = specFor(kRecipientA, 20);
        NFeRecipe other = specFor(kRecipientA, 21);
        const QString file = writeNFe(s);
        const QString otherFile = writeNFe(other);
        NFeImporter importer(*m_dm);
        // The row names recipient A and the key, issuer name and issuer CNPJ of s.
        const NFeImporter::NoteRow row{CpfCnpj::fromText(kRecipientA), test::nfeKey(s), s.emitName, s.emitCnpj};
        QStringList asked;
        // Both callbacks record every question asked, so the test can tell when the user would
        // have been asked.
        auto yes = [&](const QString &q) { asked << q; return true; };
        auto no = [&](const QString &q) { asked << q; return false; };

        // A file of another note: refused before any change.
        auto wrong = importer.importForNote(row, yes, [&] { return otherFile; });
        // The file's key differs from the row's, so nothing is written and no question is asked.
        QCOMPARE(wrong.outcome, NFeImporter::SingleOutcome::WrongNote);
        QCOMPARE(NFeImporter::wrongNoteMessage(), QStringLiteral("O XML não pertence à esta nota"));
        QCOMPARE(notes().size(), 0);
        QVERIFY(asked.isEmpty());

        // An empty path from the chooser means the user cancelled.
        auto cancelled = importer.importForNote(row, yes, [] { return QString(); });
        QCOMPARE(cancelled.outcome, NFeImporter::SingleOutcome::Cancelled);

        auto done = importer.importForNote(row, yes, [&] { return file; });
        QCOMPARE(done.outcome, NFeImporter::SingleOutcome::Done);
        QCOMPARE(importStatusText(done.report.counts), QStringLiteral("1 XML(s) importado(s), 1 XML(s) importado(s) sem assinatura"));
        // Nothing is stored yet for this note, so no confirmation is needed.
        QVERIFY(asked.isEmpty());

        // Its XML is now in the store: the user is asked first.
        bool chose = false;
        // With the note's XML already stored, the question comes before the chooser. A "no" ends
        // the call, so the chooser never runs.
        auto declined = importer.importForNote(row, no, [&] { chose = true; return file; });
        QCOMPARE(declined.outcome, NFeImporter::SingleOutcome::Declined);
        QVERIFY(!chose);
        QCOMPARE(asked, QStringList{QStringLiteral("Um XML já foi importado para esta nota. Deseja subistituir?")});

        auto invalid = importer.importForNote(row, yes, [&] { return writeFile("<x/>"); });
        // An invalid file still ends as Done; the report counts it as invalid.
        QCOMPARE(invalid.outcome, NFeImporter::SingleOutcome::Done);
        QCOMPARE(importStatusText(invalid.report.counts), QStringLiteral("1 XML(s) inválido(s)"));
    }

    // A file that is no NF-e of ours, with the key of a stored note: counted invalid with the reason,
    // and the stored file stays as it was.
    void notAnNFeNeverReplacesTheStoredFile_data()
    {
        // Each row either swaps from for to in a valid file or, with both empty, builds a file
        // whose key has a wrong check digit.
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("reason");
        QTest::newRow("foreign namespace") << QByteArray("http://www.portalfiscal.inf.br/nfe") << QByteArray("http://example.invalid/nfe")
                                           << QStringLiteral("namespace da NF-e");
        QTest::newRow("key with a wrong check digit") << QByteArray() << QByteArray() << QStringLiteral("dígito verificador");
    }

    void notAnNFeNeverReplacesTheStoredFile()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, reason);
        const NFeRecipe good = specFor(kRecipientA, 50);
        NFeImporter importer(*m_dm);
        QCOMPARE(importer.importFiles({writeNFe(good)}).counts.imported, 1);
        const QString stored = xmlstore::formataDirFileNFE(good.emitName, good.emitCnpj, test::nfeKey(good), false);
        QFile f(stored);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        f.close();

        QByteArray bad = test::nfeFile(good);
        if (from.isEmpty()) {
            // The key of another note, its last digit changed: the check digit no longer fits.
            NFeRecipe other = specFor(kRecipientA, 51);
            const QString key = test::nfeKey(other);
            // Raises the last digit by one modulo 10, so 9 becomes 0, which leaves the key's check
            // digit wrong.
            other.keyOverride = key.left(43) + QString::number((key.right(1).toInt() + 1) % 10);
            bad = test::nfeFile(other);
        } else {
            bad.replace(from, to);
        }
        // Changes the file's text so that its bytes differ from the stored file; an unchanged
        // store file then shows that it was not replaced.
        bad.replace("CLIENTE EXEMPLO SA", "OUTRO TEXTO");
        const ImportReport r = importer.importFiles({writeFile(bad)});
        QCOMPARE(r.counts.invalid, 1);
        QCOMPARE(r.counts.imported, 0);
        // The invalid file's error message must name the reason given by the data row.
        QVERIFY2(r.invalidFiles.value(0).error.message.contains(reason), qPrintable(r.invalidFiles.value(0).error.message));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The stored file must still have the bytes it had before the bad import.
        QCOMPARE(f.readAll(), before);
        QCOMPARE(notes().size(), 1);
        QCOMPARE(storeFileCount(), 1);
    }

    // The files go first: a document whose file cannot be put in place gets no row and is not
    // counted imported; the others of the batch are.
    void noRowWithoutItsFile()
    {
        const NFeRecipe blocked = specFor(kRecipientA, 60);
        const NFeRecipe fine = specFor(kRecipientB, 61);
        // A folder where the file should go: the rename over it fails.
        const QString target = xmlstore::formataDirFileNFE(blocked.emitName, blocked.emitCnpj, test::nfeKey(blocked), false);
        QVERIFY(QDir().mkpath(target + QStringLiteral("/x")));
        NFeImporter importer(*m_dm);
        const ImportReport r = importer.importFiles({writeNFe(blocked), writeNFe(fine)});
        // A store failure is counted for the one document; it is not fatal to the batch.
        QVERIFY(!r.fatal);
        QCOMPARE(r.counts.imported, 1);
        QCOMPARE(r.counts.notStored, 1);
        QCOMPARE(r.storeFailures.size(), 1);
        QVERIFY(r.storeFailures[0].error.message.startsWith(QStringLiteral("Erro ao salvar.\n")));
        // The message must give a real reason, not Qt's generic "Unknown error" text.
        QVERIFY(!r.storeFailures[0].error.message.contains(QStringLiteral("Unknown error")));
        const db::RowSet rows = notes();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.value(0, QStringLiteral("CHAVE")).toString(), test::nfeKey(fine));
        // The temporary file written for the failed rename must not stay behind in the target
        // folder.
        QCOMPARE(QDir(QFileInfo(target).absolutePath()).entryList({QStringLiteral(".kesta-*")}, QDir::Files | QDir::Hidden), QStringList());
    }

    // Temporary files a killed import left are cleared by the next one; those of a running writer stay.
    void leftoverTemporariesCleared()
    {
        const NFeRecipe s = specFor(kRecipientA, 70);
        // Temporaries are looked for in the folder of the note's store file.
        const QString folder = QFileInfo(xmlstore::formataDirFileNFE(s.emitName, s.emitCnpj, test::nfeKey(s), true)).absolutePath();
        auto touch = [&folder](const QString &name) {
            QFile f(QDir(folder).filePath(name));
            if (!f.open(QIODevice::WriteOnly))
                qFatal("cannot write %s", qPrintable(f.fileName()));
            f.write("<NFe");
            return f.fileName();
        };
        // A process that has already finished gives a PID that no longer runs.
        QProcess gone;
        gone.start(QStringLiteral("true"));
        QVERIFY(gone.waitForFinished());
        // QProcess::processId() returns 0 once the process has ended; in that case the name uses
        // 999999999.
        const QString dead = touch(QStringLiteral(".kesta-%1-aB3dE9.tmp").arg(gone.processId() ? gone.processId() : 999999999));
        const QString deadToo = touch(QStringLiteral(".kesta-999999999-Zz0099.tmp"));
        // The parent's PID stands for a writer that is still running, so its temporary must stay.
        const QString running = touch(QStringLiteral(".kesta-%1-Qq1234.tmp").arg(::getppid()));
        // A name without a PID is judged by age. Its modification time is set two hours back so
        // that it counts as old.
        const QString oldStyle = touch(QStringLiteral(".kesta-Xy12ab.tmp"));
        QFile old(oldStyle);
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime::currentDateTime().addSecs(-7200), QFileDevice::FileModificationTime));
        old.close();
        // A recent PID-less temporary stays, since it could still belong to a writer.
        const QString recentStyle = touch(QStringLiteral(".kesta-Ab34cd.tmp"));
        NFeImporter importer(*m_dm);
        QCOMPARE(importer.importFiles({writeNFe(s)}).counts.imported, 1);
        // The import itself triggers the cleanup; both dead-PID files are gone afterwards.
        QVERIFY(!QFile::exists(dead));
        QVERIFY(!QFile::exists(deadToo));
        QVERIFY(!QFile::exists(oldStyle));
        QVERIFY(QFile::exists(running));
        QVERIFY(QFile::exists(recentStyle));
    }

    // A database error ends the import; rows posted before it stay.
    void databaseErrorKeepsEarlierRows()
    {
        const QString first = writeNFe(specFor(kRecipientA, 30));
        const QString second = writeNFe(specFor(kRecipientB, 31));
        exec(QStringLiteral("CREATE EXCEPTION E_TESTE 'recusado'"));
        // The trigger makes any insert for recipient B fail, so the second file raises the
        // database error.
        exec(QStringLiteral("CREATE TRIGGER T_RECUSA FOR NOTA BEFORE INSERT AS BEGIN IF (NEW.CPFCNPJ_CLIENTE = ") + kRecipientB
             + QStringLiteral(") THEN EXCEPTION E_TESTE; END"));
        NFeImporter importer(*m_dm);
        // Files for A, B and A again. The error on B ends the batch, and the third file is never
        // imported.
        const ImportReport r = importer.importFiles({first, second, writeNFe(specFor(kRecipientA, 32))});
        QVERIFY(r.fatal.has_value());
        QCOMPARE(r.counts.imported, 1);
        // Only the first note's row remains.
        QCOMPARE(notes().size(), 1);
    }

    // The signature decides how a note comes in: one whose signature holds, plainly; one changed after
    // signing, or without signature, with a mark kept in the database (another attachment reads it, as
    // the list does after a restart); a good file of the same note drops its mark. With "recusar" such
    // notes are neither stored nor written, and a setting that is neither word stops the import.
    void signatureMarkedOrRefused()
    {
        // Signing needs the test certificates; without them the test fails with this reason.
        QVERIFY2(!test::testCertsDir().isEmpty(), "test certificates not available");
        const NFeRecipe good = specFor(kRecipientA, 30);
        const NFeRecipe changed = specFor(kRecipientA, 31);
        const NFeRecipe bare = specFor(kRecipientB, 32);
        const QByteArray changedSigned = test::signedNFeFile(changed);
        QVERIFY(!changedSigned.isEmpty());
        // good is signed as issued. changed has "1" put in front of its vNF after signing, which
        // breaks the signature. bare has no signature at all.
        const QStringList files{writeFile(test::signedNFeFile(good)), writeFile(QByteArray(changedSigned).replace("<vNF>", "<vNF>1")),
                                writeNFe(bare)};
        NFeImporter importer(*m_dm);
        ImportReport r = importer.importFiles(files);
        QVERIFY(!r.fatal);
        QCOMPARE(importStatusText(r.counts), QStringLiteral("3 XML(s) importado(s), 1 XML(s) importado(s) com assinatura inválida, "
                                                            "1 XML(s) importado(s) sem assinatura"));
        QCOMPARE(r.signatureProblems.size(), 2);
        // Problems follow file order, so the changed file comes first.
        QCOMPARE(r.signatureProblems[0].file, files[1]);
        QVERIFY2(r.signatureProblems[0].text().startsWith(QStringLiteral("NF-e %1: assinatura inválida (").arg(test::nfeKey(changed))),
                 qPrintable(r.signatureProblems[0].text()));
        QVERIFY(r.signatureProblems[0].text().endsWith(QStringLiteral("; importada com marca")));
        QCOMPARE(r.signatureProblems[1].check.state, SignatureState::Missing);

        // Reads the marks through a second connection, so only marks committed to the database are
        // seen.
        const auto marksSeenByAnother = [this]() {
            auto other = m_dm->connection().openAnother();
            if (!other)
                qFatal("%s", qPrintable(other.error().fullText()));
            auto marks = db::SignatureMarkStore(*other.value()).all();
            if (!marks)
                qFatal("%s", qPrintable(marks.error().fullText()));
            QMap<QString, QString> out;
            for (const db::SignatureMark &m : std::as_const(*marks))
                out.insert(db::SignatureMarkStore::noteId(m.recipient, m.chave), m.text());
            return out;
        };
        QMap<QString, QString> marks = marksSeenByAnother();
        QCOMPARE(marks.size(), 2);
        const QString changedId = db::SignatureMarkStore::noteId(CpfCnpj::fromText(kRecipientA), test::nfeKey(changed));
        QVERIFY2(marks.value(changedId).startsWith(QStringLiteral("Assinatura inválida: o conteúdo da NF-e não confere")),
                 qPrintable(marks.value(changedId)));
        QCOMPARE(marks.value(db::SignatureMarkStore::noteId(CpfCnpj::fromText(kRecipientB), test::nfeKey(bare))),
                 QStringLiteral("Sem assinatura: a NF-e não tem assinatura digital"));

        // The issuer's file, as signed: the mark goes.
        r = importer.importFiles({writeFile(changedSigned)});
        QCOMPARE(importStatusText(r.counts), QStringLiteral("1 XML(s) importado(s)"));
        marks = marksSeenByAnother();
        QCOMPARE(marks.size(), 1);
        QVERIFY(!marks.contains(changedId));

        const int rowsBefore = int(notes().size());
        const int filesBefore = storeFileCount();
        // "recusar" refuses documents whose signature is bad or missing. The setting is read from
        // this variable for each importFiles call on the same importer.
        qputenv("KESTA_ASSINATURA_INVALIDA", "recusar");
        NFeRecipe refusedChanged = specFor(kRecipientA, 33);
        // One altered signed file, one unsigned file and one good signed file: only the last may
        // come in.
        r = importer.importFiles({writeFile(test::signedNFeFile(refusedChanged).replace("<xNome>CLIENTE", "<xNome>OUTRO")),
                                  writeNFe(specFor(kRecipientA, 34)), writeFile(test::signedNFeFile(specFor(kRecipientA, 35)))});
        qputenv("KESTA_ASSINATURA_INVALIDA", "talvez");
        const ImportReport unknown = importer.importFiles({writeNFe(specFor(kRecipientA, 36))});
        // Clears the variable before any check, so a failing QCOMPARE cannot leave it set for
        // later tests.
        qunsetenv("KESTA_ASSINATURA_INVALIDA");
        QVERIFY(!r.fatal);
        QCOMPARE(importStatusText(r.counts), QStringLiteral("1 XML(s) importado(s), 2 XML(s) recusado(s) por assinatura inválida ou ausente"));
        QVERIFY(r.signatureProblems[0].text().endsWith(QStringLiteral("; recusada (importacao/assinaturaInvalida = recusar)")));
        QCOMPARE(int(notes().size()), rowsBefore + 1);
        // The refused documents add neither rows nor files.
        QCOMPARE(storeFileCount(), filesBefore + 1);
        QVERIFY(unknown.fatal.has_value());
        // A value that is neither "marcar" nor "recusar" makes the import fatal with this message,
        // and no row is added.
        QCOMPARE(unknown.fatal->message, QStringLiteral("Configuração importacao/assinaturaInvalida inválida: \"talvez\" (use marcar ou recusar)."));
        QCOMPARE(int(notes().size()), rowsBefore + 1);
    }

    // A stored note whose signature holds is never replaced by a changed copy (by default "marcar":
    // the copy is refused, the file and the row stay as they were, no mark); the same copy imported
    // first is marked as before. An nfeProc carrying a second NF-e is no NF-e file at all.
    void aGoodStoredNoteIsNotReplaced()
    {
        QVERIFY2(!test::testCertsDir().isEmpty(), "test certificates not available");
        NFeRecipe recipe = specFor(kRecipientA, 37);
        recipe.withProtocol = true;
        const QByteArray good = test::signedNFeFile(recipe);
        QVERIFY(good.contains("<vNF>"));
        // Puts a "9" in front of the value after signing, so the copy is one byte longer and its
        // signature fails.
        QByteArray changed = QByteArray(good).replace("<vNF>", "<vNF>9");
        ImportReport r = NFeImporter(*m_dm).importFiles({writeFile(good)});
        QCOMPARE(importStatusText(r.counts), QStringLiteral("1 XML(s) importado(s)"));
        const QString stored = xmlstore::formataDirFileNFE(recipe.emitName, recipe.emitCnpj, test::nfeKey(recipe), false);
        const auto storedText = [&] {
            QFile f(stored);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The store must hold the issuer's bytes exactly as imported.
        QCOMPARE(storedText(), good);
        const auto value = [&] {
            return m_dm->connection().scalar(QStringLiteral("SELECT VALOR FROM NOTA WHERE CHAVE = ?"), {test::nfeKey(recipe)})->toString();
        };
        const QString valueBefore = value();

        // By default the altered copy of a note whose stored signature holds is refused, not
        // marked.
        r = NFeImporter(*m_dm).importFiles({writeFile(changed)});
        QCOMPARE(importStatusText(r.counts), QStringLiteral("1 XML(s) recusado(s) por assinatura inválida ou ausente"));
        QCOMPARE(r.signatureProblems.size(), 1);
        QVERIFY2(r.signatureProblems[0].text().endsWith(QStringLiteral("; recusada: a NF-e guardada, de assinatura válida, não é substituída")),
                 qPrintable(r.signatureProblems[0].text()));
        QCOMPARE(storedText(), good);
        QCOMPARE(value(), valueBefore);
        // Refusal leaves no mark behind.
        QVERIFY(db::SignatureMarkStore(m_dm->connection()).markedNotes()->isEmpty());

        // Both in one nfeProc, the changed one first: the file is refused whole.
        const qsizetype from = good.indexOf("<NFe");
        const qsizetype to = good.indexOf("</NFe>") + 6;
        QVERIFY(from > 0 && to > from);
        QByteArray twice = good;
        // Inserts changed's NFe element before good's. Its span is longer by changed.size() -
        // good.size(), here 1 byte, because the extra "9" sits inside the element.
        twice.insert(from, changed.mid(from, to - from + (changed.size() - good.size())));
        r = NFeImporter(*m_dm).importFiles({writeFile(twice)});
        QCOMPARE(r.invalidFiles.size(), 1);
        QVERIFY2(r.invalidFiles[0].error.message.contains(QStringLiteral("um nfeProc com mais de uma NF-e")), qPrintable(r.invalidFiles[0].error.message));
        // A file refused as a whole leaves the stored note untouched.
        QCOMPARE(storedText(), good);
    }

    // A commit the database refuses undoes the batch's rows: none of their files goes into the store.
    void refusedCommitLeavesNoFiles()
    {
        const NFeRecipe refused = specFor(kRecipientB, 41);
        const QStringList files{writeNFe(specFor(kRecipientA, 40)), writeNFe(refused)};
        exec(QStringLiteral("CREATE EXCEPTION E_TESTE 'recusado'"));
        // The trigger runs at commit and fails whenever the refused key is in NOTA, so the whole
        // batch's commit is refused.
        exec(QStringLiteral("CREATE TRIGGER T_RECUSA ON TRANSACTION COMMIT AS BEGIN "
                            "IF (EXISTS (SELECT 1 FROM NOTA WHERE CHAVE = '%1')) THEN EXCEPTION E_TESTE; END")
                 .arg(test::nfeKey(refused)));
        NFeImporter importer(*m_dm);
        const ImportReport r = importer.importFiles(files);
        QVERIFY(r.fatal.has_value());
        QVERIFY2(r.fatal->fullText().contains(QStringLiteral("recusado")), qPrintable(r.fatal->fullText()));
        // The refused commit also undoes A's row, which was posted in the same batch.
        QCOMPARE(notes().size(), 0);
        QStringList left;
        // No name filter here: any file left under notesDir, a hidden temporary included, fails
        // the test and is listed in the message.
        QDirIterator it(paths::notesDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            left << it.next();
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }
};

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestNFeImport)
#include "tst_nfeimport.moc"
