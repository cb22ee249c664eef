// Alphanumeric CNPJs from end to end, as a user drives kesta-cli: the certificates installed, the
// recipients found from them (their state read from the certificate), the summaries downloaded from the
// distribution stand-in (which validates every request against the distribution schema with the CNPJ
// and key patterns widened), notes manifested with Ciência at the event stand-in (which validates each
// batch against the published event schema and verifies each signature with xmlsec1), their full XML
// fetched by key, NF-e files imported, the list filtered by a typed CNPJ and sorted by it, the DANFE
// printed and read back with poppler and zbar, the accountant's export read back with unzip.
//
// (a) an alphanumeric supplier (12.ABC.345/01DE-35) issuing to a numeric recipient (ecnpj,
//     11.222.333/0001-81); (b) an alphanumeric recipient (ecnpj-alfa, 12.ABC.345/01DE-35). The numeric
//     notes beside them in the same database behave as they always did.
#include "danfe/pdftools.h"
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/mdeserver.h"
#include "support/nfegen.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "browsing/noterow.h"
#include "browsing/notesort.h"
#include "common/accesskey.h"
#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "database/dmnota.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

namespace {

const QString kNumeric = QStringLiteral("11222333000181"); // ecnpj: recipient (a), supplier of (b)
const QString kAlpha = kAlphanumericCnpj;                   // supplier of (a), ecnpj-alfa: recipient (b)
const QString kOtherSupplier = QStringLiteral("12345678000195"); // numeric, and it too starts with "12"
const QString kNs = QStringLiteral("http://www.portalfiscal.inf.br/nfe");

// The key of the distribution stand-in's summary at `nsu` of a feed whose notes `issuer` issued
// (tests/support/dfe_emulator.py access_key: 35, 2405, serie 1, tpEmis 1, cNF 12345678).
QString feedKey(const QString &issuer, int nsu)
{
    const QString base = QStringLiteral("352405") + issuer + QStringLiteral("55001") + QString::number(nsu).rightJustified(9, QLatin1Char('0'))
        + QStringLiteral("112345678");
    return base + QString::number(accesskey::checkDigit(base));
}

QString groups(const QString &key)
{
    QStringList g;
    for (int i = 0; i < key.size(); i += 4)
        g << key.mid(i, 4);
    return g.join(QLatin1Char(' '));
}

int xmlsecVerifies(const QString &file, const QString &idElement)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("xmlsec1"), { QStringLiteral("--verify"), QStringLiteral("--id-attr:Id"), kNs + QLatin1Char(':') + idElement,
                                         QStringLiteral("--trusted-pem"), testCert(QStringLiteral("ca.crt")), file });
    if (!p.waitForFinished(60000))
        return -1;
    if (p.exitCode() != 0)
        qWarning().noquote() << p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QByteArray unzip(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("unzip"), args);
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// The keys of the list lines of `kesta-cli notas` (the last field of each note line).
QStringList listedKeys(const QString &out)
{
    QStringList keys;
    static const QRegularExpression key(QStringLiteral("\\b([0-9]{6}[0-9A-Z]{12}[0-9]{26})\\b"));
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto m = key.match(line);
        if (m.hasMatch())
            keys << m.captured(1);
    }
    return keys;
}

QStringList sorted(QStringList l)
{
    l.sort();
    return l;
}

// notas --csv lines by key, split into fields (no field here needs quoting).
QHash<QString, QStringList> csvByKey(const QString &csv)
{
    QHash<QString, QStringList> out;
    for (const QString &line : csv.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts).mid(1)) {
        const QStringList f = line.split(QLatin1Char(';'));
        out.insert(f.value(13), f); // the key column (the situation and the days left come after it)
    }
    return out;
}

} // namespace

class TestAlfanumerico : public QObject
{
    Q_OBJECT

    std::unique_ptr<DbFixture> m_db;
    std::unique_ptr<TestServer> m_server;
    QString m_passwordFile;

    CliRun cli(const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), m_passwordFile);
        env.insert(QStringLiteral("KESTA_CA_FILE"), testCert(QStringLiteral("ca.crt")));
        return runCli(args, {}, env);
    }

    QString writeFile(const QString &name, const QByteArray &data)
    {
        const QString path = m_db->env().path(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return {};
        return path;
    }

    // The NOTA rows as stored: key -> (recipient, issuer).
    QHash<QString, QStringList> rows()
    {
        QHash<QString, QStringList> out;
        auto r = m_db->conn().query(QStringLiteral("SELECT CHAVE, CPFCNPJ_CLIENTE, CPFCNPJ FROM NOTA"));
        if (!r)
            return out;
        for (int i = 0; i < r->size(); ++i)
            out.insert(r->value(i, QStringLiteral("CHAVE")).toString(),
                       { r->value(i, QStringLiteral("CPFCNPJ_CLIENTE")).toString(), r->value(i, QStringLiteral("CPFCNPJ")).toString() });
        return out;
    }

private slots:
    void initTestCase() { QVERIFY2(!testCertsDir().isEmpty(), "no test certificates"); }

    void init()
    {
        m_db = std::make_unique<DbFixture>();
        KESTA_REQUIRE_DB(*m_db);
        m_passwordFile = m_db->env().path(QStringLiteral("senhas"));
        QFile pw(m_passwordFile);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        pw.write(QByteArray("*=") + kTestCertPassword + "\n");
    }

    void cleanup()
    {
        m_server.reset();
        m_db.reset();
    }

    void wholeLoop()
    {
        // The notes the services hold. (a): the alphanumeric supplier's note to the numeric recipient,
        // signed with the supplier's certificate (ecnpj-alfa); (b): a numeric supplier's note to the
        // alphanumeric recipient. The feeds' summaries name their issuer "FORNECEDOR <NSU> LTDA".
        NFeRecipe a1;
        a1.aamm = QStringLiteral("2611");
        a1.dhEmi = QStringLiteral("2026-11-10T09:00:00-03:00");
        a1.emitCnpj = kAlpha;
        a1.emitName = QStringLiteral("FORNECEDOR 1 LTDA");
        a1.destCnpj = kNumeric;
        a1.nNF = 1336;
        NFeRecipe b1 = a1;
        b1.emitCnpj = kNumeric;
        b1.destCnpj = kAlpha;
        b1.destName = QStringLiteral("EMPRESA NOVA LTDA");
        b1.nNF = 2001;
        mde::Case events;
        const QString keyA1 = mde::writeNoteTemplate(m_db->env().path(QStringLiteral("a1.xml")), a1);
        const QString keyB1 = mde::writeNoteTemplate(m_db->env().path(QStringLiteral("b1.xml")), b1);
        QVERIFY(accesskey::hasValidCheckDigit(keyA1));
        QCOMPARE(keyA1.mid(6, 14), kAlpha);
        events.notes.insert(keyA1, m_db->env().path(QStringLiteral("a1.xml")));
        events.notes.insert(keyB1, m_db->env().path(QStringLiteral("b1.xml")));
        events.signers.insert(keyA1, QStringLiteral("ecnpj-alfa"));
        // Each feed: its note above at NSU 1, a summary only at NSU 2 (a key with letters for (a)).
        const QString keyA2 = feedKey(kAlpha, 2);
        const QString keyB2 = feedKey(kNumeric, 2);
        const QJsonObject dfe {
            { QStringLiteral("module"), QStringLiteral("dfe_emulator") },
            { QStringLiteral("schema"), QString(testDataDir() + QStringLiteral("/retrieval/distdfe-alfanumerico-teste/distDFeInt_v1.01.xsd")) },
            { QStringLiteral("parties"),
              QJsonObject { { kNumeric, QJsonObject { { QStringLiteral("count"), 2 }, { QStringLiteral("issuer"), kAlpha },
                                                      { QStringLiteral("keys"), QJsonArray { keyA1 } } } },
                            { kAlpha, QJsonObject { { QStringLiteral("count"), 2 }, { QStringLiteral("keys"), QJsonArray { keyB1 } } } } } }
        };
        const QJsonObject mdeEmulator
            = QJsonDocument::fromJson(mde::caseJson(events)).object().value(QStringLiteral("_emulators")).toArray().first().toObject();
        m_server = std::make_unique<TestServer>();
        QVERIFY(m_server->startWithJson(
            QJsonDocument(QJsonObject { { QStringLiteral("_emulators"), QJsonArray { dfe, mdeEmulator } } }).toJson(QJsonDocument::Compact)));
        QVERIFY(mde::pointNationalServicesAt(m_server->url(QStringLiteral("event")), m_server->url(QStringLiteral("distribution"))));

        // Certificates and recipients: the state comes from each certificate's S=SP.
        for (const char *name : { "ecnpj.pfx", "ecnpj-alfa.pfx" }) {
            const CliRun r = cli({ QStringLiteral("certificados"), QStringLiteral("importar"), testCert(QString::fromLatin1(name)) });
            QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        }
        CliRun r = cli({ QStringLiteral("destinatarios"), QStringLiteral("procurar") });
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("2 Certificado(s) incluído(s)\n"));
        r = cli({ QStringLiteral("destinatarios"), QStringLiteral("listar") });
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(QRegularExpression(
                     QStringLiteral("\n12\\.ABC\\.345/01DE-35 +EMPRESA NOVA LTDA +\\d\\d/\\d\\d/\\d{4} +S +SP +A1 +0 +7A00000000000012\n"))),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains(QRegularExpression(QStringLiteral("\n11\\.222\\.333/0001-81 +EMPRESA TESTE LTDA +\\d\\d/\\d\\d/\\d{4} +S +SP +A1 "))),
                 qPrintable(r.out));

        // The summaries of both feeds, each request valid against the widened schema (else 215).
        r = cli({ QStringLiteral("baixar") });
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains(QStringLiteral("4 nota(s) baixada(s)")), qPrintable(r.out));
        QHash<QString, QStringList> stored = rows();
        QCOMPARE(stored.size(), 4);
        QCOMPARE(stored.value(keyA1), QStringList({ kNumeric, kAlpha }));
        QCOMPARE(stored.value(keyA2), QStringList({ kNumeric, kAlpha }));
        QCOMPARE(stored.value(keyB1), QStringList({ kAlpha, kNumeric }));
        QCOMPARE(stored.value(keyB2), QStringList({ kAlpha, kNumeric }));
        int alphaRequests = 0;
        for (const RecordedRequest &req : m_server->requests())
            alphaRequests += req.body.contains("<cUFAutor>35</cUFAutor><CNPJ>12ABC34501DE35</CNPJ><distNSU>") ? 1 : 0;
        QCOMPARE(alphaRequests, 1);

        // Ciência for one note of each recipient: a batch each, under each one's certificate.
        r = cli({ QStringLiteral("manifestar"), QStringLiteral("--tipo"), QStringLiteral("ciencia"), keyA1, keyB1 });
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        for (const QString &k : { keyA1, keyB1 })
            QVERIFY2(r.out.contains(k + QStringLiteral(" Chave: .....") + k.right(4) + QStringLiteral(": Nota Manifestada com Sucesso\n")),
                     qPrintable(r.out));
        QList<QByteArray> batches;
        for (const RecordedRequest &req : m_server->requests()) {
            if (req.service == QLatin1String("event"))
                batches << req.body;
        }
        QCOMPARE(batches.size(), 2);
        QCOMPARE(m_db->conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA WHERE TIPO_MANIFESTACAO = 1"))->toInt(), 2);
        const QString eventFile
            = QDir(paths::dataDir()).filePath(QStringLiteral("Eventos/") + kAlpha + QLatin1Char('/') + keyB1 + QStringLiteral("-210210-1-procEventoNFe.xml"));
        QVERIFY2(QFile::exists(eventFile), qPrintable(eventFile));
        {
            QFile f(eventFile);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray proc = f.readAll();
            QVERIFY(proc.contains("<cStat>135</cStat>"));
            QVERIFY(proc.contains("<CNPJ>12ABC34501DE35</CNPJ>"));
        }
        QCOMPARE(xmlsecVerifies(eventFile, QStringLiteral("infEvento")), 0);

        // The full XML by key, each stored where the list looks for it, its signature intact.
        r = cli({ QStringLiteral("baixar-xml"), keyA1, keyB1 });
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.out.count(QStringLiteral("XML baixado com sucesso")), 2);
        const QString fileA1 = xmlstore::formataDirFileNFE(a1.emitName, kAlpha, keyA1, false);
        const QString fileB1 = xmlstore::formataDirFileNFE(b1.emitName, kNumeric, keyB1, false);
        QVERIFY2(fileA1.contains(QStringLiteral("/FORNECEDOR 1 LT - 12ABC34501DE35/")), qPrintable(fileA1));
        QVERIFY(QFile::exists(fileA1));
        QVERIFY(QFile::exists(fileB1));
        QCOMPARE(xmlsecVerifies(fileA1, QStringLiteral("infNFe")), 0);

        // NF-e files: the alphanumeric supplier to each recipient, and a numeric supplier whose CNPJ
        // also starts with "12", all issued at the same instant.
        NFeRecipe i1 = a1;
        i1.nNF = 501;
        i1.dhEmi = QStringLiteral("2026-11-12T10:00:00-03:00");
        i1.emitName = QStringLiteral("EMPRESA NOVA LTDA");
        NFeRecipe i2 = i1;
        i2.nNF = 502;
        i2.destCnpj = kAlpha;
        NFeRecipe i3 = i2;
        i3.nNF = 503;
        i3.emitCnpj = kOtherSupplier;
        i3.emitName = QStringLiteral("OUTRO FORNECEDOR SA");
        QStringList files;
        for (const NFeRecipe *recipe : { &i1, &i2, &i3 })
            files << writeFile(QStringLiteral("import-%1.xml").arg(recipe->nNF), nfeFile(*recipe));
        r = cli(QStringList { QStringLiteral("importar") } + files);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.out, QStringLiteral("3 XML(s) importado(s), 3 XML(s) importado(s) sem assinatura\n"));
        const QString keyI1 = nfeKey(i1), keyI2 = nfeKey(i2), keyI3 = nfeKey(i3);
        stored = rows();
        QCOMPARE(stored.value(keyI2), QStringList({ kAlpha, kAlpha }));
        QCOMPARE(stored.value(keyI3), QStringList({ kAlpha, kOtherSupplier }));

        // The list filtered by a typed CNPJ: letters in any case, punctuation, a prefix.
        const auto listed = [this](const QStringList &filter) {
            const CliRun run = cli(QStringList { QStringLiteral("notas") } + filter);
            if (run.code != 0)
                qWarning().noquote() << run.err;
            return run.code == 0 ? sorted(listedKeys(run.out)) : QStringList { run.err };
        };
        QCOMPARE(listed({ QStringLiteral("--cpfcnpj"), QStringLiteral("12.abc") }), sorted({ keyA1, keyA2, keyI1, keyI2 }));
        QCOMPARE(listed({ QStringLiteral("--cpfcnpj"), QStringLiteral("12.ABC.345/01de-35") }), sorted({ keyA1, keyA2, keyI1, keyI2 }));
        QCOMPARE(listed({ QStringLiteral("--cpfcnpj"), QStringLiteral("12") }), sorted({ keyA1, keyA2, keyI1, keyI2, keyI3 }));
        QCOMPARE(listed({ QStringLiteral("--cpfcnpj"), QStringLiteral("11.222") }), sorted({ keyB1, keyB2 }));
        QCOMPARE(listed({ QStringLiteral("--cpfcnpj-dest"), QStringLiteral("12abc34501de35") }), sorted({ keyB1, keyB2, keyI2, keyI3 }));
        QCOMPARE(listed({ QStringLiteral("--cpfcnpj"), QStringLiteral("12.abd") }), QStringList());
        r = cli({ QStringLiteral("notas"), QStringLiteral("--cpfcnpj"), QStringLiteral("12.abc") });
        QVERIFY2(r.out.contains(QStringLiteral("12.ABC.345/01DE-35")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("\nQuantidade: 4  Total: ")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("  XML  ") + keyA1), qPrintable(r.out));

        // Ordered by CNPJ: the notes issued at one instant in the list's order (emission, then CNPJ as
        // text: the numeric 12.345.678/0001-95 before 12.ABC.345/01DE-35), and a sort by the column.
        r = cli({ QStringLiteral("notas") });
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QStringList order = listedKeys(r.out);
        QCOMPARE(order.size(), 7);
        QVERIFY2(order.indexOf(keyI3) < order.indexOf(keyI1) && order.indexOf(keyI3) < order.indexOf(keyI2), qPrintable(order.join(QLatin1Char(' '))));
        auto table = browsing::loadNotes(m_db->conn(), db::sql::notasEntrada(), paths::notesDir());
        QVERIFY2(table.ok(), qPrintable(table.ok() ? QString() : table.error().fullText()));
        QCOMPARE(table->size(), 7);
        browsing::NoteSorter sorter(&*table);
        for (const auto field : { browsing::NoteField::CPFCNPJ, browsing::NoteField::CPFCNPJ_CLIENTE }) {
            QStringList texts;
            for (int i : sorter.sorted(field, Qt::AscendingOrder)) {
                const browsing::NoteRow row = table->row(i);
                texts << (field == browsing::NoteField::CPFCNPJ ? row.cpfcnpj2 : row.cpfcnpjCliente2);
            }
            QCOMPARE(texts, sorted(texts));
            QVERIFY(texts.contains(kAlpha) && texts.first() != kAlpha);
            QStringList descending;
            for (int i : sorter.sorted(field, Qt::DescendingOrder)) {
                const browsing::NoteRow row = table->row(i);
                descending.prepend(field == browsing::NoteField::CPFCNPJ ? row.cpfcnpj2 : row.cpfcnpjCliente2);
            }
            QCOMPARE(descending, texts);
        }

        // The DANFE of the full note and of the summary-only one with letters in its key (typed in
        // lower case): every sheet's barcode reads back as its key; the key in groups of four, the CNPJ
        // punctuated.
        QTemporaryDir out;
        QVERIFY(out.isValid());
        const QString pdf = out.filePath(QStringLiteral("x.pdf"));
        r = cli({ QStringLiteral("danfe"), keyA1, keyA2.toLower(), QStringLiteral("-o"), pdf });
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // At a printer's resolution: a key with letters has narrower bars (tests/danfe/tst_danfe).
        const QStringList pngs = pdfToPngs(pdf, QDir(buildDir()).filePath(QStringLiteral("danfe-pages/alfanumerico-cli")), 300);
        QVERIFY(pngs.size() >= 2);
        QStringList read;
        for (const QString &png : pngs) {
            const QStringList codes = barcodes(png);
            QCOMPARE(codes.size(), 1);
            read << codes.first();
        }
        QCOMPARE(read.first(), keyA1);
        QCOMPARE(read.last(), keyA2);
        QCOMPARE(read.count(keyA1) + read.count(keyA2), read.size());
        const QString text = pdfText(pdf).replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
        QVERIFY2(text.contains(groups(keyA1)) && text.contains(groups(keyA2)), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("12.ABC.345/01DE-35")));
        QVERIFY(text.contains(QStringLiteral("11.222.333/0001-81")));

        // The list as CSV and the accountant's export: the CPF/CNPJ as text with its letters.
        r = cli({ QStringLiteral("notas"), QStringLiteral("--csv") });
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QString csv = r.out;
        const QHash<QString, QStringList> lines = csvByKey(csv);
        QCOMPARE(lines.size(), 7);
        QCOMPARE(lines.value(keyA1).value(1), kAlpha);
        QCOMPARE(lines.value(keyA1).value(3), kNumeric);
        QCOMPARE(lines.value(keyI2).value(1), kAlpha);
        QCOMPARE(lines.value(keyI2).value(3), kAlpha);
        QCOMPARE(lines.value(keyI3).value(1), kOtherSupplier);
        QCOMPARE(lines.value(keyB2).value(1), kNumeric);
        QCOMPARE(lines.value(keyB2).value(3), kAlpha);
        QCOMPARE(lines.value(keyA1).value(9), QStringLiteral("S"));
        QCOMPARE(lines.value(keyA2).value(9), QStringLiteral("N"));

        const QString zip = out.filePath(QStringLiteral("contador.zip"));
        r = cli({ QStringLiteral("exportar"), QStringLiteral("--de"), QStringLiteral("01/01/2024"), QStringLiteral("--ate"), QStringLiteral("31/12/2026"),
                  QStringLiteral("-o"), zip });
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QStringList entries = QString::fromUtf8(unzip({ QStringLiteral("-Z1"), zip })).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const auto entryOf = [&entries](const QString &key) {
            for (const QString &e : entries) {
                if (e.endsWith(QLatin1Char('/') + key + QStringLiteral(".xml")))
                    return e;
            }
            return QString();
        };
        // <recipient>/<year-month of the row's emission>/<key>.xml (the downloaded notes' rows keep their summary's date).
        const auto month = QStringLiteral("/\\d{4}-\\d\\d/");
        QVERIFY2(QRegularExpression(QLatin1Char('^') + kNumeric + month + keyA1 + QStringLiteral("\\.xml$")).match(entryOf(keyA1)).hasMatch(),
                 qPrintable(entries.join(QLatin1Char('\n'))));
        QVERIFY2(QRegularExpression(QLatin1Char('^') + kAlpha + month + keyB1 + QStringLiteral("\\.xml$")).match(entryOf(keyB1)).hasMatch(),
                 qPrintable(entries.join(QLatin1Char('\n'))));
        QCOMPARE(entryOf(keyI1), kNumeric + QStringLiteral("/2026-11/") + keyI1 + QStringLiteral(".xml"));
        QCOMPARE(entryOf(keyI2), kAlpha + QStringLiteral("/2026-11/") + keyI2 + QStringLiteral(".xml"));
        QCOMPARE(entryOf(keyI3), kAlpha + QStringLiteral("/2026-11/") + keyI3 + QStringLiteral(".xml"));
        QVERIFY(entryOf(keyA2).isEmpty());
        {
            QFile f(fileA1);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(unzip({ QStringLiteral("-p"), zip, entryOf(keyA1) }), f.readAll());
        }
        const QStringList zipped = QString::fromUtf8(unzip({ QStringLiteral("-p"), zip, QStringLiteral("notas.csv") })).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        const QStringList listedCsv = csv.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(QSet<QString>(zipped.begin(), zipped.end()), QSet<QString>(listedCsv.begin(), listedCsv.end()));
        const QString withoutXml = QString::fromUtf8(unzip({ QStringLiteral("-p"), zip, QStringLiteral("notas_sem_xml.csv") }));
        QVERIFY(withoutXml.contains(keyA2) && withoutXml.contains(keyB2) && !withoutXml.contains(keyA1));
    }
};

QTEST_GUILESS_MAIN(TestAlfanumerico)
#include "tst_alfanumerico.moc"
