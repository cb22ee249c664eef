// The manifestation and the full XML by key against the test server acting as the national services:
// the server refuses any batch that does not validate against the published schema (215) and any
// event whose signature does not verify with xmlsec1 against the test CA (297), so every batch these
// tests get a 128 for was valid and correctly signed.
#include "browsing/notedata.h"
#include "support/dbfixture.h"
#include "support/mdeserver.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "retrieval/endpointtable.h"
#include "retrieval/eventmessages.h"
#include "retrieval/eventservice.h"
#include "retrieval/exchange.h"
#include "retrieval/fullxml.h"
#include "retrieval/httpstransport.h"
#include "retrieval/manifestation.h"

#include "browsing/noterow.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "database/dfecontrol.h"
#include "database/signaturemarks.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::retrieval;

namespace {

const qint64 kCnpj = 11222333000181; // ecnpj
// Stored without leading zeros, this number has 11 digits, and the batches must show it padded to
// 14: 12345000165 becomes 00012345000165 in the CNPJ element.
const qint64 kCnpjZeros = 12345000165; // ecnpj-zeros: 00.012.345/0001-65, a company
// Its recipient row gets a serial that none of the imported files carry, so no certificate can be
// found for it.
const qint64 kCnpjNoCert = 11444777000161; // recipient whose certificate expired
const qint64 kCpf = 11144477735; // ecpf
// Serial of the certificate imported from ecnpj.pfx in init; the tests register it as kCnpj's
// certificate.
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");
// Serial of the certificate imported from ecnpj-zeros.pfx. Several tests make it the active
// certificate only to check that a run puts it back.
const QString kSerialZeros = QStringLiteral("3C00000000000003");

// Answers every state question with ufAnswer and counts the questions, so a test can prove the
// state was never asked. init replaces it with a fresh instance, which resets the count.
class Observer : public NoteActionObserver
{
public:
    std::optional<QString> InformaUF(const QString &, const QString &) override
    {
        ++ufAsked;
        return ufAnswer;
    }
    int ufAsked = 0;
    std::optional<QString> ufAnswer = QStringLiteral("SP");
};

// Runs xmlsec1 with merged channels, so a failure prints stderr too. Returns -1 when the process
// does not finish within 30 seconds or does not exit normally, and otherwise its exit code, so 0
// means success.
int xmlsec(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("xmlsec1"), args);
    if (!p.waitForFinished(30000))
        return -1;
    if (p.exitCode() != 0)
        qWarning().noquote() << p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Returns 0 when the signature in file verifies against the test CA. --id-attr names the Id
// attribute of idElement in the NF-e namespace, so a Reference URI such as #ID210210... resolves
// to that element.
int verifies(const QString &file, const QString &idElement)
{
    return xmlsec({ QStringLiteral("--verify"), QStringLiteral("--id-attr:Id"),
                    QStringLiteral("http://www.portalfiscal.inf.br/nfe:") + idElement, QStringLiteral("--trusted-pem"),
                    test::testCert(QStringLiteral("ca.crt")), file });
}

// Strips the PEM armour and every line break, leaving the single base64 run that appears inside
// X509Certificate. Returns an empty string when the file cannot be opened.
QString certBase64(const QString &name)
{
    QFile f(test::testCert(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString pem = QString::fromLatin1(f.readAll());
    pem.remove(QStringLiteral("-----BEGIN CERTIFICATE-----")).remove(QStringLiteral("-----END CERTIFICATE-----"));
    return pem.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
}

// Lists every .xml under the data directory's Eventos folder, including subfolders. The list is
// sorted so it can be compared with another sorted list regardless of the order in which files
// were written.
QStringList eventFiles()
{
    QStringList out;
    QDirIterator it(QDir(paths::dataDir()).filePath(QStringLiteral("Eventos")), { QStringLiteral("*.xml") }, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

} // namespace

class TestManifestation : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::DbFixture> m_db;
    // Each test gets a fresh server from init. start loads it with that test's case before any
    // run.
    std::unique_ptr<test::TestServer> m_server;
    // Shared with m_certs, which is built from it, so certificates imported here are the ones the
    // context can switch to.
    std::shared_ptr<companies::FolderCertificateStore> m_store;
    // Holds the active serial. Each Manifestation and FullXmlRun borrows it by reference.
    std::unique_ptr<companies::CertificateContext> m_certs;
    // Talks HTTPS to whatever addresses EndpointTable holds, which start points at the test
    // server.
    std::unique_ptr<ServiceClient> m_client;
    // Passed by reference into every run, so its question count accumulates across runs within one
    // test.
    Observer m_obs;

    // Loads the case into the server, then redirects both national services to the server's event
    // and distribution endpoints. It then reloads EndpointTable so the client sees the new
    // addresses. Returns false as soon as either step fails.
    bool start(const test::mde::Case &c = {})
    {
        if (!m_server->startWithJson(test::mde::caseJson(c)))
            return false;
        if (!test::mde::pointNationalServicesAt(m_server->url(QStringLiteral("event")), m_server->url(QStringLiteral("distribution"))))
            return false;
        EndpointTable::reload();
        return true;
    }

    // Keeps the recorded requests for one service in the order the server received them, so index
    // 0 is the first batch sent.
    QList<test::RecordedRequest> sent(const QString &service)
    {
        QList<test::RecordedRequest> out;
        for (const auto &r : m_server->requests()) {
            if (r.service == service)
                out << r;
        }
        return out;
    }

    // A failing QVERIFY here only leaves this helper; QTest still marks the calling test as
    // failed.
    void note(qint64 cliente, const QString &key) { QVERIFY(test::insertNote(m_db->conn(), cliente, key).ok()); }
    void note(CpfCnpj cliente, const QString &key) { QVERIFY(test::insertNote(m_db->conn(), cliente.text(), key).ok()); }

    // Reads one column of the test's note row. A missing row or a failed query gives a null
    // QVariant, which the tests use to mean nothing was recorded.
    QVariant column(qint64 cliente, const QString &key, const QString &name)
    {
        auto v = m_db->conn().scalar(
            QStringLiteral("SELECT ") + name + QStringLiteral(" FROM NOTA WHERE CPFCNPJ_CLIENTE = ? AND CHAVE = ?"), { cliente, key });
        return v ? *v : QVariant();
    }

    // A new Manifestation on each call, built from the current fixtures, so consecutive runs share
    // only the database, certificates, client and observer.
    Manifestation manifestation() { return Manifestation(m_db->dm(), *m_certs, *m_client, m_obs); }

private slots:
    // Stops the whole suite at once when no certificate folder is found, since every test signs.
    void initTestCase() { QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates"); }

    // The CA variable is set before the server and transport are created. The password source
    // answers every request with the test password, so imports and loads never prompt.
    void init()
    {
        m_db = std::make_unique<test::DbFixture>();
        QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        m_server = std::make_unique<test::TestServer>();
        auto passwords = std::make_shared<companies::SessionPasswordSource>(
            [](const companies::PasswordRequest &) { return std::optional<QString>(QString::fromLatin1(test::kTestCertPassword)); });
        m_store = std::make_shared<companies::FolderCertificateStore>(passwords);
        // Imports the three certificates, under the serials above and the E-CPF's. Tests that need
        // another certificate import it themselves.
        for (const char *name : { "ecnpj.pfx", "ecnpj-zeros.pfx", "ecpf.pfx" })
            QVERIFY(m_store->importPkcs12(test::testCert(QString::fromLatin1(name)), QString::fromLatin1(test::kTestCertPassword)).ok());
        m_certs = std::make_unique<companies::CertificateContext>(m_store);
        m_client = std::make_unique<ServiceClient>(std::make_shared<HttpsTransport>());
        m_client->setEnvironment(Environment::Production);
        m_client->setTimeouts(5000, 30000);
        m_obs = Observer();
    }

    // Releases objects in the reverse order of their dependencies: the client and context before
    // the store they use, and the server before the database. The endpoint table is reloaded after
    // the CA variable is cleared, so the next test starts from freshly read addresses.
    void cleanup()
    {
        m_client.reset();
        m_certs.reset();
        m_store.reset();
        m_server.reset();
        m_db.reset();
        qunsetenv("KESTA_CA_FILE");
        EndpointTable::reload();
    }

    // The message alone: 20 signed events, each Id 54 characters, no whitespace between tags, one
    // certificate per signature, valid against the published schemas (libxml2 and xmllint agree).
    void signedBatchIsValidAndCompact()
    {
        // Signing works on the loaded certificate directly, with no recipient rows or server
        // involved.
        auto cert = m_store->load(kSerial);
        QVERIFY(cert.ok());
        QList<EventItem> events;
        // Twenty events for the notes numbered 1 to 20, all of the type paired here with "Ciencia
        // da Operacao".
        for (int i = 0; i < 20; ++i)
            events << EventItem { test::noteKey(kCnpj, i + 1),
                                  QStringLiteral("11222333000181"),
                                  QDateTime::currentDateTime(),
                                  QStringLiteral("210210"),
                                  1,
                                  QStringLiteral("Ciencia da Operacao"),
                                  {},
                                  kNationalOrgao,
                                  1 };
        // The arguments after the events are 1 and "1.00", then the schema folder, then the
        // private key with the certificate's DER. The result is either the signed, validated batch
        // or an error whose message names the failing stage.
        const auto signedMsg = EventService::signAndValidate(events, 1, QStringLiteral("1.00"), paths::schemaDir(),
                                                             { cert.value()->privateKey(), cert.value()->der() });
        QVERIFY2(signedMsg.ok(), qPrintable(signedMsg.ok() ? QString() : signedMsg.error().fullText()));
        const QByteArray &m = *signedMsg;
        // One Signature and one embedded certificate per event: 20 of each for 20 events.
        QCOMPARE(m.count("<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"), 20);
        QCOMPARE(m.count("<X509Certificate>"), 20);
        // No newlines, tabs or blank runs between tags anywhere in the signed bytes.
        QVERIFY(!m.contains('\n') && !m.contains("> <") && !m.contains('\t'));
        // The Id is ID, the six-digit type, the 44-character key and 01: 2 + 6 + 44 + 2 = 54.
        const QString id = QStringLiteral("ID210210") + test::noteKey(kCnpj, 1) + QStringLiteral("01");
        QCOMPARE(id.size(), 54);
        QVERIFY(m.contains(QByteArray(QByteArray("<infEvento Id=\"") + id.toUtf8() + "\">")));
        // The signature references the same Id with a leading #, which is what verifies resolves
        // through --id-attr.
        QVERIFY(m.contains(QByteArray(QByteArray("<Reference URI=\"#") + id.toUtf8() + "\">")));

        // The detail check catches what the generic message schema lets through.
        events = { events.first() };
        // This type is sent with no justification, which the generic message schema allows. The
        // error prefix shows that the per-type detail validation rejected it.
        events[0].tpEvento = QStringLiteral("210240");
        events[0].descEvento = QStringLiteral("Operacao nao Realizada");
        auto noJust = EventService::signAndValidate(events, 1, QStringLiteral("1.00"), paths::schemaDir(),
                                                    { cert.value()->privateKey(), cert.value()->der() });
        QVERIFY(!noJust.ok());
        QVERIFY2(noJust.error().message.startsWith(QStringLiteral("Falha na validação dos dados do Evento: ")),
                 qPrintable(noJust.error().message));
        // Now the justification is present but the body is 99, so it is the message validation
        // that fails, with its own prefix.
        events[0].cOrgao = 99;
        events[0].xJust = QStringLiteral("Mercadoria não recebida");
        auto badOrgao = EventService::signAndValidate(events, 1, QStringLiteral("1.00"), paths::schemaDir(),
                                                      { cert.value()->privateKey(), cert.value()->der() });
        QVERIFY(!badOrgao.ok());
        QVERIFY(badOrgao.error().message.startsWith(QStringLiteral("Falha na validação da Mensagem do Evento: ")));
        // A null private key gets past both validations and fails at the signing step, with a
        // third prefix.
        auto noKey = EventService::signAndValidate(events, 1, QStringLiteral("1.00"), paths::schemaDir(), { nullptr, cert.value()->der() });
        QVERIFY(!noKey.ok());
        QVERIFY(noKey.error().message.startsWith(QStringLiteral("Falha ao assinar o Envio de Evento ")));
    }

    // Events of an alphanumeric recipient (ecnpj-alfa), one of a key with letters: valid against the event
    // schema the program carries (the 2026 generic event, whose author, key and Id take letters) and not
    // against the manifestation package of 2014 (Id of digits only); each event's signature verifies with
    // xmlsec1 against the test CA on its own, and no longer once its key is changed.
    void alphanumericEventValidatesAndVerifies()
    {
        QVERIFY(m_store->importPkcs12(test::testCert(QStringLiteral("ecnpj-alfa.pfx")), QString::fromLatin1(test::kTestCertPassword)).ok());
        // Serial of the certificate just imported from ecnpj-alfa.pfx.
        auto cert = m_store->load(QStringLiteral("7A00000000000012"));
        QVERIFY(cert.ok());
        // A 44-character key with letters in it; only the second event's key is all digits.
        const QString alphaKey = QStringLiteral("12261112ABC34501DE35550010000013361714407494");
        const QString numericKey = test::noteKey(kCnpj, 7);
        const QList<EventItem> events { { alphaKey, test::kAlphanumericCnpj, QDateTime::currentDateTime(), QStringLiteral("210210"), 1,
                                          QStringLiteral("Ciencia da Operacao"), {}, kNationalOrgao, 1 },
                                        { numericKey, test::kAlphanumericCnpj, QDateTime::currentDateTime(), QStringLiteral("210200"), 1,
                                          QStringLiteral("Confirmacao da Operacao"), {}, kNationalOrgao, 1 } };
        const auto signedMsg = EventService::signAndValidate(events, 1, QStringLiteral("1.00"), paths::schemaDir(),
                                                             { cert.value()->privateKey(), cert.value()->der() });
        QVERIFY2(signedMsg.ok(), qPrintable(signedMsg.ok() ? QString() : signedMsg.error().fullText()));
        const QByteArray &m = *signedMsg;
        QVERIFY(m.contains(QByteArray("<infEvento Id=\"ID210210" + alphaKey.toLatin1() + "01\">")));
        QVERIFY(m.contains(QByteArray("<chNFe>" + alphaKey.toLatin1() + "</chNFe>")));
        // Both events carry the same alphanumeric author, so its CNPJ element appears twice.
        QCOMPARE(m.count("<CNPJ>12ABC34501DE35</CNPJ>"), 2);
        // Each of the two signatures embeds the ecnpj-alfa certificate.
        QCOMPARE(m.count(certBase64(QStringLiteral("ecnpj-alfa.crt")).toLatin1()), 2);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Writes bytes into the temporary folder and returns the path, which the verify and
        // xmllint calls then read.
        const auto write = [&dir](const QString &name, const QByteArray &data) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::WriteOnly))
                f.write(data);
            return f.fileName();
        };
        const QString batch = write(QStringLiteral("envEvento.xml"), m);
        // Runs xmllint with --nonet, so schema imports resolve only from local files. Returns the
        // exit code (or -1 when it does not exit normally) together with the merged output.
        const auto xmllint = [](const QString &xsd, const QString &file) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral("xmllint"), { QStringLiteral("--noout"), QStringLiteral("--nonet"), QStringLiteral("--schema"), xsd, file });
            p.waitForFinished(60000);
            return std::make_pair(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll()));
        };
        const QDir schemas(paths::schemaDir());
        // The shipped generic event schema must accept the batch with letters in the key.
        const auto shipped = xmllint(schemas.filePath(QStringLiteral("envEvento_v1.00.xsd")), batch);
        QVERIFY2(shipped.first == 0, qPrintable(shipped.second));
        const auto of2014 = xmllint(schemas.filePath(QStringLiteral("Evento_ManifestaDest_PL_v1.01/envConfRecebto_v1.00.xsd")), batch);
        QVERIFY(of2014.first != 0);
        // The older schema must reject the batch, and its output must name the alphanumeric Id.
        // That proves the rejection comes from the letters.
        QVERIFY2(of2014.second.contains(QStringLiteral("ID210210") + alphaKey), qPrintable(of2014.second));

        // Each event alone, with the namespace its batch gave it, as the service checks it.
        const QList<QByteArray> eventos = [&m] {
            QList<QByteArray> out;
            for (qsizetype from = m.indexOf("<evento "); from >= 0; from = m.indexOf("<evento ", from + 1))
                out << m.mid(from, m.indexOf("</evento>", from) + 9 - from);
            return out;
        }();
        QCOMPARE(eventos.size(), 2);
        for (int i = 0; i < eventos.size(); ++i) {
            QByteArray standalone = eventos[i];
            // Overwrites the first 8 bytes, "<evento ", with the same tag carrying the NF-e
            // default namespace, which the event otherwise inherited from the batch root.
            standalone.replace(0, 8, "<evento xmlns=\"http://www.portalfiscal.inf.br/nfe\" ");
            QCOMPARE(verifies(write(QStringLiteral("evento%1.xml").arg(i), standalone), QStringLiteral("infEvento")), 0);
        }
        QByteArray tampered = eventos[0];
        tampered.replace(0, 8, "<evento xmlns=\"http://www.portalfiscal.inf.br/nfe\" ");
        // Changes one letter of the key inside the signed element, so the digest no longer matches
        // and verification must return nonzero.
        tampered.replace("<chNFe>12261112ABC", "<chNFe>12261112ABD");
        QVERIFY(verifies(write(QStringLiteral("tampered.xml"), tampered), QStringLiteral("infEvento")) != 0);
    }

    void justificationIsCountedAsTheSchemaCounts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        // 14 characters fail, so the minimum is 15.
        QTest::newRow("14") << QString(14, QLatin1Char('a')) << false;
        // Exactly 15 characters, two of them outside ASCII, pass. Characters are counted, not
        // UTF-8 bytes.
        QTest::newRow("15 with accents") << QStringLiteral("Não recebemos ç") << true;
        // 255 two-byte characters, 510 bytes in UTF-8, still pass. 256 plain letters fail, so 255
        // characters is the maximum.
        QTest::newRow("255") << QString(255, QChar(0xE9)) << true;
        QTest::newRow("256") << QString(256, QLatin1Char('a')) << false;
        QTest::newRow("leading blank") << QStringLiteral(" mercadoria devolvida") << false;
        QTest::newRow("line break") << QStringLiteral("mercadoria\ndevolvida") << false;
        // A leading blank, a line break and a character beyond Latin-1 each fail, whatever the
        // length.
        QTest::newRow("outside latin-1") << QStringLiteral("mercadoria devolvida €") << false;
    }
    void justificationIsCountedAsTheSchemaCounts()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QCOMPARE(checkJustification(text).ok(), ok);
    }

    // 45 notes of one recipient: batches of 20, 20 and 5, each lote 1; every note manifested, every
    // registered event kept as a procEventoNFe that still verifies; the certificate put back.
    void fortyFiveNotesInThreeBatches()
    {
        // The recipient row ties kCnpj to kSerial; that certificate signs its batches.
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        QList<NoteRef> notes;
        for (int i = 1; i <= 45; ++i) {
            notes << NoteRef { test::doc(kCnpj), test::noteKey(kCnpj, i) };
            note(kCnpj, notes.last().chave);
        }
        QVERIFY(start());
        // A different certificate is made active first, so the final check proves the run restores
        // it.
        m_certs->setSerial(kSerialZeros);
        // Every date the run records comes from this fixed clock while scoped is alive.
        FixedClock clock(QDateTime(QDate(2024, 5, 20), QTime(10, 0)));
        ScopedClock scoped(&clock);

        // The 1 is the manifestation kind the run records in TIPO_MANIFESTACAO, as the count query
        // below checks.
        const ManifestationReport report = manifestation().run(notes, 1);
        QVERIFY2(!report.error, qPrintable(report.error ? report.error->message : QString()));
        const auto batches = sent(QStringLiteral("event"));
        // At most 20 events per batch: 45 notes give 20, 20 and 5.
        QCOMPARE(batches.size(), 3);
        QCOMPARE(test::mde::eventCount(batches[0].body), 20);
        QCOMPARE(test::mde::eventCount(batches[1].body), 20);
        QCOMPARE(test::mde::eventCount(batches[2].body), 5);
        for (const auto &b : batches)
            QVERIFY(b.body.contains("<idLote>1</idLote>"));
        QCOMPARE(report.lines.size(), 45);
        // A success line shows only the last four characters of the key after the dots.
        QCOMPARE(report.lines.first(),
                 QStringLiteral("Chave: .....") + notes.first().chave.right(4) + QStringLiteral(": Nota Manifestada com Sucesso"));
        // The closing hint follows the lines after a "\n\r" pair.
        QVERIFY(report.messageText().endsWith(QStringLiteral("\n\rAguarde alguns minutos para baixar o xml da nota manifestada!")));
        QCOMPARE(m_db->conn()
                     .scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA WHERE TIPO_MANIFESTACAO = 1 AND DATA_MANIFESTACAO = ?"),
                             { QDate(2024, 5, 20) })
                     ->toInt(),
                 45);
        QCOMPARE(m_certs->serial(), kSerialZeros);
        // The client is left with no certificate once the run ends.
        QVERIFY(!m_client->certificate());

        // One kept event file per note, and exactly the set the report names.
        const QStringList files = eventFiles();
        QCOMPARE(files.size(), 45);
        QCOMPARE(
            files, report.eventFiles.isEmpty() ? QStringList() : [&] {
                QStringList s = report.eventFiles;
                s.sort();
                return s;
            }());
        // The kept file still carries a signature that verifies on its own.
        QCOMPARE(verifies(files.first(), QStringLiteral("infEvento")), 0);
        QFile proc(files.last());
        QVERIFY(proc.open(QIODevice::ReadOnly));
        const QByteArray procText = proc.readAll();
        // The kept file is a procEventoNFe with a UTF-8 declaration and no whitespace before the
        // root. It also holds the service's cStat.
        QVERIFY(procText.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><procEventoNFe"));
        QVERIFY(procText.contains("<cStat>135</cStat>"));
    }

    // Three recipients marked in any order: grouped, highest first, each batch signed with its own
    // certificate; the recipient without a valid certificate and the E-CPF each get one line.
    void recipientsGroupedEachUnderItsCertificate()
    {
        auto &c = m_db->conn();
        QVERIFY(test::DbFixture::addRecipient(c, kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        QVERIFY(test::DbFixture::addRecipient(c, kCnpjZeros, QStringLiteral("EMPRESA ANTIGA S A"), kSerialZeros).ok());
        // This recipient's serial is not in the store. The date given here must make the
        // certificate count as unusable, since its line reports it as not found, expired or
        // inactive.
        QVERIFY(test::DbFixture::addRecipient(c, kCnpjNoCert, QStringLiteral("SEM CERTIFICADO"), QStringLiteral("11A0000000000001"),
                                              QDate(2021, 1, 1))
                    .ok());
        QVERIFY(test::DbFixture::addRecipient(c, kCpf, QStringLiteral("FULANO DE TAL"), QStringLiteral("4D00000000000004")).ok());
        QList<NoteRef> notes;
        for (int i = 1; i <= 2; ++i) {
            // Notes are added interleaved across four recipients, two rounds, eight in all, so any
            // grouping comes from the run itself.
            for (qint64 r : { kCpf, kCnpjZeros, kCnpjNoCert, kCnpj }) {
                notes << NoteRef { test::doc(r), test::noteKey(r, i) };
                note(r, notes.last().chave);
            }
        }
        QVERIFY(start());
        m_certs->setSerial(kSerial);

        // Kind 2 is sent, and the batch must show it as type 210200.
        const ManifestationReport report = manifestation().run(notes, 2);
        QVERIFY(!report.error);
        const auto batches = sent(QStringLiteral("event"));
        // Only the two CNPJ recipients whose certificates are in the store send a batch. kCnpj's
        // stored text sorts above the zero-padded one, so its batch goes first.
        QCOMPARE(batches.size(), 2);
        QCOMPARE(batches[0].body.count("<CNPJ>11222333000181</CNPJ>"), 2);
        QVERIFY(batches[0].body.contains(certBase64(QStringLiteral("ecnpj.crt")).toLatin1()));
        QCOMPARE(batches[1].body.count("<CNPJ>00012345000165</CNPJ>"), 2);
        QVERIFY(batches[1].body.contains(certBase64(QStringLiteral("ecnpj-zeros.crt")).toLatin1()));
        QVERIFY(batches[1].body.contains("<tpEvento>210200</tpEvento>"));

        // The recipient without a usable certificate and the E-CPF each get one line and send
        // nothing.
        const QString noCert = QStringLiteral("- Certificado Digital do CPF/CNPJ 11.444.777/0001-61 não encontrado, vencido ou inativo");
        const QString person = QStringLiteral("- CPF: 111.444.777-35. Função não disponível para E-CPF");
        QCOMPARE(report.lines.count(noCert), 1);
        QCOMPARE(report.lines.count(person), 1);
        // Recipients go highest first by their stored texts: the CPF (11144477735) before the CNPJ with
        // leading zeros (00012345000165).
        QCOMPARE(report.lines.first(), noCert);
        QVERIFY(report.lines.indexOf(person) < report.lines.size() - 1);
        // Full order by stored text: 11444777000161, then 11222333000181 (2 lines), then
        // 11144477735, then 00012345000165 (2 lines), which gives 6 lines with the person's line
        // at index 3.
        QCOMPARE(report.lines.size(), 6);
        // Only the four notes that were sent record kind 2.
        QCOMPARE(m_db->conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA WHERE TIPO_MANIFESTACAO = 2"))->toInt(), 4);
        // The report still accounts for all eight notes, including the six that sent nothing.
        QCOMPARE(report.notes.size(), 8);
        // The active certificate is the same one set before the run.
        QCOMPARE(m_certs->serial(), kSerial);
    }

    // Three notes, the second refused by the service; a second run of the same kind is a duplicate
    // that leaves the date alone and shows no closing line; a registered event of a note the database
    // does not hold is still kept and reported.
    void rejectionDuplicateAndUnknownNote()
    {
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        const QList<NoteRef> notes { { test::doc(kCnpj), test::noteKey(kCnpj, 1) },
                                     { test::doc(kCnpj), test::noteKey(kCnpj, 2) },
                                     { test::doc(kCnpj), test::noteKey(kCnpj, 3) } };
        for (const NoteRef &n : notes)
            note(kCnpj, n.chave);
        test::mde::Case c;
        // The server refuses only the second note, answering 650 with this text.
        c.reject.insert(notes[1].chave,
                        { 650, QStringLiteral("Rejeição: Evento de \"Ciência da Emissão\" para NF-e Cancelada ou Denegada") });
        QVERIFY(start(c));
        FixedClock clock(QDateTime(QDate(2024, 5, 20), QTime(10, 0)));
        ScopedClock scoped(&clock);

        // The refused note's line carries the service's text after the key suffix, and the other
        // two still succeed in the same batch.
        const ManifestationReport first = manifestation().run(notes, 1);
        QCOMPARE(
            first.lines,
            QStringList({ QStringLiteral("Chave: .....") + notes[0].chave.right(4) + QStringLiteral(": Nota Manifestada com Sucesso"),
                          QStringLiteral("Chave: .....") + notes[1].chave.right(4)
                              + QStringLiteral(": Rejeição: Evento de \"Ciência da Emissão\" para NF-e Cancelada ou Denegada"),
                          QStringLiteral("Chave: .....") + notes[2].chave.right(4) + QStringLiteral(": Nota Manifestada com Sucesso") }));
        // A refused note records no kind.
        QVERIFY(column(kCnpj, notes[1].chave, QStringLiteral("TIPO_MANIFESTACAO")).isNull());

        // Moved a day forward so a changed date would show.
        clock.set(QDateTime(QDate(2024, 5, 21), QTime(9, 0)));
        // The second run of the same kind gets a duplicate line, written "Chave" without the
        // colon.
        const ManifestationReport again = manifestation().run({ notes[0] }, 1);
        QCOMPARE(again.lines,
                 QStringList { QStringLiteral("Chave .....") + notes[0].chave.right(4) + QStringLiteral(": Duplicidade de Manifestação") });
        // With nothing newly manifested, the closing hint is left out.
        QVERIFY(!again.messageText().contains(QStringLiteral("Aguarde")));
        // The date stays that of the first run, not the clock's new day.
        QCOMPARE(column(kCnpj, notes[0].chave, QStringLiteral("DATA_MANIFESTACAO")).toDate(), QDate(2024, 5, 20));

        // Note 99 was never inserted, so the database holds no row for it.
        const QString unknown = test::noteKey(kCnpj, 99);
        const ManifestationReport lonely = manifestation().run({ { test::doc(kCnpj), unknown } }, 1);
        // The run still counts it as manifested and keeps its event file, and its only line says
        // the note was not found.
        QVERIFY(lonely.manifested);
        QCOMPARE(lonely.lines.size(), 1);
        QVERIFY(lonely.lines.first().contains(QStringLiteral("nota não encontrada")));
        QCOMPARE(lonely.eventFiles.size(), 1);
        QVERIFY(QFile::exists(lonely.eventFiles.first()));
    }

    // An error stops the action: what earlier batches did stays, later recipients are not sent, the
    // certificate active before is back. "Operação não Realizada" sends nothing without justification.
    void errorStopsAndCertificateComesBack()
    {
        auto &c = m_db->conn();
        QVERIFY(test::DbFixture::addRecipient(c, kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        // A serial the store does not hold: its batch cannot be signed.
        QVERIFY(test::DbFixture::addRecipient(c, kCnpjZeros, QStringLiteral("EMPRESA ANTIGA S A"), QStringLiteral("FFFF0000")).ok());
        // kCnpjZeros is listed first, but kCnpj's stored text sorts higher, so its batch is sent
        // before the one that cannot be signed.
        const QList<NoteRef> notes { { test::doc(kCnpjZeros), test::noteKey(kCnpjZeros, 1) }, { test::doc(kCnpj), test::noteKey(kCnpj, 1) } };
        for (const NoteRef &n : notes)
            note(n.cpfcnpjCliente, n.chave);
        QVERIFY(start());
        m_certs->setSerial(kSerialZeros);
        // The active certificate is loaded and captured, so the end can compare the very same
        // object.
        QVERIFY(m_certs->load().ok());
        const auto before = m_certs->current();

        // Kind 3 without a justification fails before anything is sent.
        const ManifestationReport refused = manifestation().run(notes, 3);
        QVERIFY(refused.error);
        QVERIFY(sent(QStringLiteral("event")).isEmpty());

        // With a justification, kCnpj's batch is sent and recorded. Signing for kCnpjZeros then
        // fails, and the run stops with that error.
        const ManifestationReport report = manifestation().run(notes, 3, QStringLiteral("Mercadoria não foi entregue"));
        QVERIFY(report.error);
        QVERIFY2(report.error->message.startsWith(QStringLiteral("Falha ao assinar o Envio de Evento ")),
                 qPrintable(report.error->message));
        // The one line is kCnpj's note; the failed recipient adds none.
        QCOMPARE(report.lines.size(), 1);
        QCOMPARE(sent(QStringLiteral("event")).size(), 1);
        QVERIFY(sent(QStringLiteral("event")).first().body.contains("<xJust>Mercadoria não foi entregue</xJust>"));
        // The first batch's result stays even though a later batch failed.
        QCOMPARE(column(kCnpj, notes[1].chave, QStringLiteral("TIPO_MANIFESTACAO")).toInt(), 3);
        QVERIFY(column(kCnpjZeros, notes[0].chave, QStringLiteral("TIPO_MANIFESTACAO")).isNull());
        QCOMPARE(m_certs->serial(), kSerialZeros);
        // Compared as objects, so the restored certificate is the same one, not just one with the
        // same serial.
        QCOMPARE(m_certs->current(), before);
    }

    // A manifestation whose answer was lost is sent again: the service answers 573 (already registered).
    // A note without that manifestation recorded here records it; one that has it keeps its date.
    void duplicateRecordsALostManifestation()
    {
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        const QString lost = test::noteKey(kCnpj, 1);
        const QString known = test::noteKey(kCnpj, 2);
        note(kCnpj, lost);
        note(kCnpj, known);
        QVERIFY(start());
        const QList<NoteRef> both{ { test::doc(kCnpj), lost }, { test::doc(kCnpj), known } };
        // First run: the server registers both notes, and both rows record kind 1.
        QVERIFY(manifestation().run(both, 1).manifested);
        // The first answer about `lost` never arrived: its row was left as it was.
        QVERIFY(m_db->conn()
                    .exec(QStringLiteral("UPDATE NOTA SET TIPO_MANIFESTACAO = NULL, DATA_MANIFESTACAO = NULL WHERE CHAVE = ?"), { lost })
                    .ok());
        // Gives the known note an earlier date, so its date being left alone after the second run
        // can be seen.
        QVERIFY(m_db->conn().exec(QStringLiteral("UPDATE NOTA SET DATA_MANIFESTACAO = '2024-01-02' WHERE CHAVE = ?"), { known }).ok());
        // The server now answers 573 for both notes, as already registered.
        const ManifestationReport again = manifestation().run(both, 1);
        QVERIFY(!again.error);
        const QString text = again.lines.join(QLatin1Char('\n'));
        QCOMPARE(text.count(QStringLiteral("Duplicidade de Manifestação")), 2);
        // Only the note without a recorded manifestation gets the extra remark, and only it
        // records kind and date.
        QCOMPARE(text.count(QStringLiteral("(já registrada na SEFAZ; registrada também aqui)")), 1);
        QCOMPARE(column(kCnpj, lost, QStringLiteral("TIPO_MANIFESTACAO")).toInt(), 1);
        QVERIFY(column(kCnpj, lost, QStringLiteral("DATA_MANIFESTACAO")).toDate().isValid());
        QCOMPARE(column(kCnpj, known, QStringLiteral("DATA_MANIFESTACAO")).toDate(), QDate(2024, 1, 2));
        // So the pending full XML list takes it again.
        auto pending = pendingFullXml(m_db->dm());
        QVERIFY(pending.ok());
        QCOMPARE(pending->size(), 2);
    }

    // The full XML: 633 until the note is manifested, then the signed procNFe stored as received at
    // its store path (it verifies), the row marked "M", the list showing its XML; the state asked
    // once for a recipient without one. The hidden "Manifestar NF-e e Baixar" does both at once.
    void fullXmlAfterManifestation()
    {
        // The last argument leaves the recipient's state empty, which is what the state check
        // below relies on.
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial, {}, QString()).ok());
        test::mde::Case c;
        QList<NoteRef> notes;
        // Four signed NF-e files are written from one recipe, numbers 501 to 504.
        // writeNoteTemplate returns each key, and c.notes lets the server serve the file under
        // that key.
        for (int i = 1; i <= 4; ++i) {
            test::NFeRecipe recipe;
            recipe.nNF = 500 + i;
            recipe.destCnpj = QStringLiteral("11222333000181");
            recipe.emitName = QStringLiteral("FORNECEDOR EXEMPLO LTDA");
            const QString key = test::mde::writeNoteTemplate(m_db->env().path(QStringLiteral("nfe%1.xml").arg(i)), recipe);
            QVERIFY(!key.isEmpty());
            c.notes.insert(key, m_db->env().path(QStringLiteral("nfe%1.xml").arg(i)));
            notes << NoteRef { test::doc(kCnpj), key };
            // The row's company name must match the recipe's emitter name, since the store path is
            // built from it.
            QVERIFY(test::insertNote(m_db->conn(), kCnpj, key,
                                     { { QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("FORNECEDOR EXEMPLO LTDA") } })
                        .ok());
        }
        // Only notes 0 and 2 count as manifested for the server; note 1 gets 633 and note 3 is
        // saved for the combined run.
        c.manifested = { { QStringLiteral("11222333000181"), notes[0].chave }, { QStringLiteral("11222333000181"), notes[2].chave } };
        QVERIFY(start(c));
        // Two of them came in earlier from files whose signature did not hold.
        db::SignatureMarkStore marks(m_db->conn());
        // Creates the mark table if needed before marking notes 0 and 1 as invalid.
        QVERIFY(marks.ensure().ok());
        for (int i : { 0, 1 })
            QVERIFY(marks.mark({ test::doc(kCnpj), notes[i].chave, db::SignatureMark::kInvalid, QStringLiteral("alterada"), {}, {} }).ok());

        FullXmlRun run(m_db->dm(), *m_certs, *m_client, m_obs);
        // Only the first three notes; the fourth is kept for manifest and download together.
        const FullXmlReport report = run.run(notes.mid(0, 3));
        QVERIFY(!report.error);
        // The reasons header comes first, then one numbered item per note in input order: items 1
        // and 3 downloaded, item 2 not.
        QCOMPARE(report.messageText(),
                 QStringLiteral("Possíveis motivos XML não baixado:\n -Talvez a NF-e ainda não tenha sido manifestado.\n"
                                "    Tente: [Funções NF-e > Manifestar NF-e Selecionada]\n -Fora do prazo de manifestação estabelecido.\n\n"
                                "Item 1. XML baixado com sucesso\nItem 2. Não foi possivel baixar XML\nItem 3. XML baixado com sucesso"));
        // The recipient's row had no state: its certificate's (S=SP) is taken and kept, nobody is asked.
        QCOMPARE(m_obs.ufAsked, 0);
        QCOMPARE(
            m_db->conn().scalar(QStringLiteral("SELECT UF FROM EMITENTE_DESTINATARIO WHERE CPFCNPJ = ?"), { db::sqlValue(test::doc(kCnpj)) })->toString().trimmed(),
            QStringLiteral("SP"));
        QVERIFY(report.notes[1].detail.contains(QStringLiteral("Manifestação do Destinatário")));

        // The store path is built from the emitter name, recipient CNPJ and key. The file must
        // exist there and verify as received.
        const QString path = xmlstore::formataDirFileNFE(QStringLiteral("FORNECEDOR EXEMPLO LTDA"), QStringLiteral("11222333000181"),
                                                         notes[0].chave, false);
        QVERIFY(QFile::exists(path));
        QCOMPARE(verifies(path, QStringLiteral("infNFe")), 0);
        // A downloaded note is marked M; one that was not stays null.
        QCOMPARE(column(kCnpj, notes[0].chave, QStringLiteral("DOWNLOAD_XML")).toString(), QStringLiteral("M"));
        QVERIFY(column(kCnpj, notes[1].chave, QStringLiteral("DOWNLOAD_XML")).isNull());
        // The authority's copy replaced the marked file: its mark goes; the note not downloaded keeps its own.
        auto marked = marks.markedNotes();
        QVERIFY(marked.ok());
        // Note 0's mark was removed by the download, and note 1's mark remains.
        QCOMPARE(*marked, QSet<QString>({ db::SignatureMarkStore::noteId(test::doc(kCnpj), notes[1].chave) }));
        auto listed = browsing::loadNotes(m_db->conn(), db::sql::notasEntrada(), paths::notesDir());
        QVERIFY(listed.ok());
        int withXml = 0;
        for (int r = 0; r < listed->size(); ++r)
            withXml += listed->row(r).xml ? 1 : 0;
        // Notes 0 and 2 show an XML in the list; the unloaded rows do not.
        QCOMPARE(withXml, 2);

        // The hour's single queries spent (by the download run's NSU queries too): the key is not asked.
        {
            db::DfeControlStore control(m_db->conn());
            // Requests recorded before the quota is filled, so the next run can be shown to add
            // none.
            const int asked = int(m_server->requests().size());
            // Fills the hour's quota at the clock's current time.
            for (int i = 0; i < db::DfeControlStore::kSingleQueriesPerHour; ++i)
                QVERIFY(control.recordSingleQuery(test::doc(kCnpj), Clock::instance().now()).ok());
            const FullXmlReport spent = run.run({ notes[2] });
            QCOMPARE(int(m_server->requests().size()), asked);
            QVERIFY2(spent.notes[0].detail.contains(QStringLiteral("Limite de 20 consultas por hora")), qPrintable(spent.notes[0].detail));
            // Empties the query table, so the combined run below is not refused by the quota.
            QVERIFY(m_db->conn().exec(QStringLiteral("DELETE FROM KESTA_DFE_CONSULTA")).ok());
        }

        // Manifest and download at once.
        const ManifestationReport both = manifestation().run({ notes[3] }, 1, {}, true);
        QVERIFY2(!both.error, qPrintable(both.error ? both.error->message : QString()));
        QCOMPARE(both.lines,
                 QStringList({ QStringLiteral("Chave: .....") + notes[3].chave.right(4) + QStringLiteral(": Nota Manifestada com Sucesso"),
                               QStringLiteral("  XML baixado com sucesso") }));
        QCOMPARE(column(kCnpj, notes[3].chave, QStringLiteral("DOWNLOAD_XML")).toString(), QStringLiteral("M"));
        QCOMPARE(column(kCnpj, notes[3].chave, QStringLiteral("TIPO_MANIFESTACAO")).toInt(), 1);
    }
};

// Runs the tests under a QCoreApplication. The moc include is needed because the Q_OBJECT class is
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestManifestation)
#include "tst_manifestation.moc"
