/*
 * Tests the run that walks each recipient registered in the database, switches to that recipient's
 * certificate, asks the distribution service batch by batch, and writes summaries into NOTA. Each
 * slot builds a fresh database fixture, a local HTTPS test server scripted with a list of answers,
 * a store holding the test certificates, and a service client. startServer must be called before
 * makeRun so the national endpoints already point at that server when the run asks. Recorder takes
 * the observer's place and keeps every log entry and caption so the checks can read what the run
 * reported. init and cleanup bracket each slot, and cleanup reloads the endpoint table once the
 * slot's server is gone.
 */
#include "support/dbfixture.h"
#include "support/testcerts.h"
#include "support/testserver.h"
#include "support/dfeanswers.h"

#include "retrieval/exchange.h"
#include "retrieval/httpstransport.h"
#include "retrieval/summaryrun.h"

#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"

#include "common/clock.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>


using namespace kesta;
using namespace kesta::retrieval;

namespace {

// Recipient numbers tied to the test certificates; kCnpjZeros has fewer than 14 digits, so both
// its formatted and its sent forms must be zero-padded.
const qint64 kCnpj = 11222333000181;     // ecnpj / ecnpj-expired
const qint64 kCnpjZeros = 12345000165;   // ecnpj-zeros (00.012.345/0001-65)
// Serials stored on recipient rows; the run looks up each recipient's certificate by these, so
// they must match the imported .pfx files.
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");
const QString kSerialZeros = QStringLiteral("3C00000000000003");
const QString kSerialExpired = QStringLiteral("11A0000000000001");

using namespace kesta::test::dfe;

// Names the shared helper by the status it stands for here, the answer that ends a recipient's
// batches and carries the position to resume from.
QByteArray none137(qint64 ult)
{
    return nothing(ult);
}

// Turns the answer list into the JSON case text the test server is started with.
QByteArray caseJson(const QJsonArray &answers)
{
    return distributionCase(answers);
}

// Pulls the ultNSU the run asked for out of a recorded request body, as the 15-digit text that was
// sent.
QString askedUltNsu(const test::RecordedRequest &r)
{
    return test::dfe::askedUltNsu(r.body);
}

// Observer that only records: log entries, captions, and how often a state was asked for.
class Recorder : public SummaryRunObserver
{
public:
    void InsertMSG(const RunLogEntry &e) override { entries << e; }
    void setCaption(const QString &text) override { captions << text; }
    // Counts the calls and hands back ufAnswer, which no slot here sets, so the run is always
    // answered with an empty value.
    std::optional<QString> InformaUF(const QString &, const QString &) override
    {
        ++ufAsked;
        return ufAnswer;
    }
    QList<RunLogEntry> entries;
    QStringList captions;
    int ufAsked = 0;
    std::optional<QString> ufAnswer;
};

} // namespace

class TestSummaryRun : public QObject
{
    Q_OBJECT

private:
    // Members are rebuilt in init and dropped in cleanup, so no slot sees another's database,
    // server or certificates.
    std::unique_ptr<test::DbFixture> m_db;
    std::unique_ptr<test::TestServer> m_server;
    // Shared because CertificateContext takes the store as a shared pointer.
    std::shared_ptr<companies::FolderCertificateStore> m_store;
    std::unique_ptr<companies::CertificateContext> m_certs;
    std::unique_ptr<ServiceClient> m_client;
    // Lives as long as the test object, so init resets it to drop the previous slot's records.
    Recorder m_obs;

    // Fails at the first step that fails, so the caller's QVERIFY stops the slot before any run is
    // made against a half-set server.
    bool startServer(const QJsonArray &answers)
    {
        if (!m_server->startWithJson(caseJson(answers)))
            return false;
        // The data folder's own endpoint table sends the national services to the test server.
        if (!pointNationalServicesAt(m_server->url(QStringLiteral("distribution"))))
            return false;
        // Reloads so the rewritten addresses are the ones the run reads.
        EndpointTable::reload();
        return true;
    }

    // The run borrows the fixture's data module, the context, the client and the observer by
    // reference, so it must not outlive the slot.
    SummaryRun makeRun() { return SummaryRun(m_db->dm(), *m_certs, *m_client, m_obs); }

    // The clause is appended after "FROM NOTA ", so callers pass a whole WHERE clause; an empty
    // one counts every row.
    int rows(const QString &where = QString(), const QVariantList &params = {})
    {
        return m_db->conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA ") + where, params)->toInt();
    }

private slots:
    // Stops the whole case early when the certificate folder can't be found, instead of failing
    // each slot on its imports.
    void initTestCase() { QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates"); }

    void init()
    {
        m_db = std::make_unique<test::DbFixture>();
        QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
        // Set before the client exists so the client trusts the test server's certificate.
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        m_server = std::make_unique<test::TestServer>();
        // The source answers every password request with the test password, so imports and later
        // opens never wait on a prompt.
        auto passwords = std::make_shared<companies::SessionPasswordSource>(
            [](const companies::PasswordRequest &) { return std::optional<QString>(QString::fromLatin1(test::kTestCertPassword)); });
        m_store = std::make_shared<companies::FolderCertificateStore>(passwords);
        // All four certificates are imported into every slot, whether or not the slot's recipients
        // use them.
        for (const char *name : {"ecnpj.pfx", "ecnpj-zeros.pfx", "ecnpj-expired.pfx", "ecpf.pfx"})
            QVERIFY(m_store->importPkcs12(test::testCert(QString::fromLatin1(name)), QString::fromLatin1(test::kTestCertPassword)).ok());
        m_certs = std::make_unique<companies::CertificateContext>(m_store);
        m_client = std::make_unique<ServiceClient>(std::make_shared<HttpsTransport>());
        m_client->setEnvironment(Environment::Production);
        // Connect and receive limits in milliseconds, kept short so a silent server fails a slot
        // in seconds.
        m_client->setTimeouts(5000, 3000);
        m_obs = Recorder();
    }

    // Drops members in reverse order of dependence: the client and context before the store, the
    // server before the database fixture.
    void cleanup()
    {
        m_client.reset();
        m_certs.reset();
        m_store.reset();
        m_server.reset();
        m_db.reset();
        qunsetenv("KESTA_CA_FILE");
        // Reloaded after the fixture is gone so the next slot starts from a table read afresh.
        EndpointTable::reload();
    }

    // Batches in sequence until 137: NSUs carried, one row per summary, events create nothing, a
    // later procNFe of a stored key makes no row but goes to the store (its row marked "M"), the
    // certificate put back.
    void batchesUntilNothingFound()
    {
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        // First batch: key 1 summary, key 1 event, key 2 summary, ultNSU 150 of maxNSU 200;
        // second: key 2 full document at 151 and key 3 summary at 152; then the end status at 152.
        // Three summaries give three rows and the event gives none.
        QVERIFY(startServer({wrapped(answer(138, QStringLiteral("Documento(s) localizado(s)"), 150, 200,
                                            {resNFe(148, 1), resEvento(149, 1), resNFe(150, 2)})),
                             wrapped(answer(138, QStringLiteral("Documento(s) localizado(s)"), 152, 200, {procNFe(151, 2), resNFe(152, 3)})),
                             wrapped(none137(152))}));
        // A different serial is made active first so the end of the slot can check the run put it
        // back.
        m_certs->setSerial(QStringLiteral("0"));
        SummaryRun run = makeRun();
        auto r = run.AtualizaTudo();
        QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().fullText()));
        // Keys 1, 2 and 3; the full document for key 2 adds no note.
        QCOMPARE(r->total, 3);
        QCOMPARE(r->lote, 1);
        QCOMPARE(r->statusText, QStringLiteral("3 nota(s) baixada(s)"));
        QCOMPARE(m_obs.entries.size(), 1);
        // One entry per recipient, joining the note count with the count of full documents saved.
        QCOMPARE(m_obs.entries[0].msg, QStringLiteral("3 nota(s) baixada(s); 1 XML(s) completo(s) gravado(s)"));
        QCOMPARE(m_obs.entries[0].cpfcnpj, QStringLiteral("11.222.333/0001-81"));
        QCOMPARE(m_obs.entries[0].certificado, kSerial + QStringLiteral(" - A1"));
        QVERIFY(!m_obs.entries[0].erro);
        // "1 de 1" counts recipients, not batches.
        QVERIFY(m_obs.captions.contains(QStringLiteral("Baixando Notas 1 de 1\nEMPRESA TESTE LTDA\nAguarde..")));

        const auto reqs = m_server->requests();
        QCOMPARE(reqs.size(), 3);
        // Each ask resumes from the previous answer's ultNSU padded to 15 digits: 0, then 150,
        // then 152; maxNSU 200 is never used as a start.
        QCOMPARE(askedUltNsu(reqs[0]), QStringLiteral("000000000000000")); // nothing stored yet
        QCOMPARE(askedUltNsu(reqs[1]), QStringLiteral("000000000000150"));
        QCOMPARE(askedUltNsu(reqs[2]), QStringLiteral("000000000000152"));
        QVERIFY(reqs[0].body.contains("<cUFAutor>35</cUFAutor>"));

        QCOMPARE(rows(), 3);
        // Key 2: the summary (met first, walking back from the end of its batch) made the row.
        auto row = m_db->conn().query(QStringLiteral("SELECT NSU, RESUMIDA, TIPO_IMPORTACAO, LOTE, VALOR, SITUACAO, RAZAO_SOCIAL, CPFCNPJ FROM NOTA WHERE CHAVE = ?"),
                                      {key(2)});
        // Columns by index: 0 NSU, 1 RESUMIDA, 2 TIPO_IMPORTACAO, 3 LOTE, 4 VALOR, 5 SITUACAO, 6
        // RAZAO_SOCIAL (unchecked), 7 CPFCNPJ. NSU 150 comes from the key 2 summary; the full
        // document at 151 did not replace it.
        QCOMPARE(row->rows[0][0].toLongLong(), 150);
        QCOMPARE(row->rows[0][1].toString(), QStringLiteral("S"));
        QCOMPARE(row->rows[0][2].toString(), QStringLiteral("S"));
        // Matches r->lote from the run result.
        QCOMPARE(row->rows[0][3].toInt(), 1);
        QCOMPARE(row->rows[0][4].value<Decimal>().toString(), QStringLiteral("1234.56"));
        QCOMPARE(row->rows[0][5].toString(), QStringLiteral("1"));
        QCOMPARE(row->rows[0][7].toLongLong(), kCnpj);
        QCOMPARE(m_db->conn().scalar(QStringLiteral("SELECT DOWNLOAD_XML FROM NOTA WHERE CHAVE = ?"), {key(2)})->toString(), QStringLiteral("M"));
        // Only key 2 is marked, so neither summary-only key gained a mark.
        QCOMPARE(m_db->conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA WHERE DOWNLOAD_XML IS NOT NULL"))->toInt(), 1);
        // The previous certificate is active again.
        QCOMPARE(m_certs->serial(), QStringLiteral("0"));
        // The certificate the run set on the client was cleared again.
        QVERIFY(!m_client->certificate());
    }

    void existingRowsUntouchedAndEventsStartFromLastUltNsu()
    {
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        // Imported from a file before: not a summary, no NSU.
        QVERIFY(m_db->conn().exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, RESUMIDA, SITUACAO, TIPO_IMPORTACAO, CPFCNPJ) VALUES (?, ?, 'N', '1', 'X', 1)"),
                                  {kCnpj, key(7)})
                    .ok());
        // Every document in the batch is for key 7, which already has a row, so the run creates
        // nothing.
        QVERIFY(startServer({wrapped(answer(138, QStringLiteral("Documento(s) localizado(s)"), 60, 60, {resNFe(58, 7), resEvento(59, 7), resEvento(60, 7)})),
                             wrapped(none137(60))}));
        SummaryRun run = makeRun();
        auto r = run.AtualizaTudo();
        QVERIFY(r.ok());
        // With no new note, no batch number is spent either.
        QCOMPARE(r->total, 0);
        QCOMPARE(r->lote, 0);
        QCOMPARE(r->statusText, QStringLiteral("Nenhuma nota nova encontrada"));
        QCOMPARE(m_obs.entries[0].msg, QStringLiteral("Nenhuma nota nova encontrada"));
        auto row = m_db->conn().query(QStringLiteral("SELECT RESUMIDA, SITUACAO, NSU, TIPO_IMPORTACAO FROM NOTA WHERE CHAVE = ?"), {key(7)});
        QCOMPARE(row->rows[0][0].toString(), QStringLiteral("N"));
        QVERIFY(row->rows[0][2].isNull());
        QCOMPARE(row->rows[0][3].toString(), QStringLiteral("X"));

        // An hour later the next run continues after the events (60), not from the highest NSU stored (none).
        FixedClock later(QDateTime::currentDateTime().addSecs(3700));
        ScopedClock scoped(&later);
        // A new server has an empty request list, so the counts below see only the second run's
        // requests.
        m_server->stop();
        m_server = std::make_unique<test::TestServer>();
        QVERIFY(startServer({wrapped(none137(60))}));
        m_obs.entries.clear();
        SummaryRun again = makeRun();
        QVERIFY(again.AtualizaTudo().ok());
        QCOMPARE(m_server->requests().size(), 1);
        // 60 is the ultNSU of the first run's answers, kept although no stored row has an NSU.
        QCOMPARE(askedUltNsu(m_server->requests()[0]), QStringLiteral("000000000000060"));
    }

    // The service's hour: nothing is asked within an hour of a 137 or of a 656.
    void politeToTheService()
    {
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        // The end status at 0, then a 656 whose ultNSU is 104 and maxNSU 0.
        QVERIFY(startServer({wrapped(none137(0)),
                             wrapped(answer(656, QStringLiteral("Rejeicao: Consumo Indevido"), 104, 0))}));
        // Installs the fixed clock for the rest of the slot; clock.set moves it between runs.
        FixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
        ScopedClock scoped(&clock);
        SummaryRun run = makeRun();
        QVERIFY(run.AtualizaTudo().ok());
        // Only the end status was fetched.
        QCOMPARE(m_server->requests().size(), 1);

        clock.set(QDateTime(QDate(2026, 12, 13), QTime(10, 59)));
        m_obs.entries.clear();
        auto second = run.AtualizaTudo();
        QVERIFY(second.ok());
        QCOMPARE(m_server->requests().size(), 1); // nothing sent
        QCOMPARE(m_obs.entries.size(), 1);
        // 10:59 is within the hour of the 10:00 ask, so the run only logs the moment it may ask
        // again, 10:00 plus one hour, and this is not an error.
        QVERIFY(m_obs.entries[0].msg.startsWith(QStringLiteral("Consulta adiada até 13/12/2026 11:00")));
        QVERIFY(!m_obs.entries[0].erro);

        // After the hour: asked again; the service answers 656 — its ultNSU is the service's position:
        // what lies before it is recorded as missing before the run goes on from there; its maxNSU is ignored.
        clock.set(QDateTime(QDate(2026, 12, 13), QTime(11, 0, 30)));
        m_obs.entries.clear();
        QVERIFY(run.AtualizaTudo().ok());
        QCOMPARE(m_server->requests().size(), 2);
        QVERIFY(m_obs.entries[0].erro);
        QVERIFY2(m_obs.entries[0].msg.startsWith(QStringLiteral("Rejeicao: Consumo Indevido; 104 NSU(s) entregue(s)")), qPrintable(m_obs.entries[0].msg));
        auto ult = m_db->conn().scalar(QStringLiteral("SELECT ULT_NSU FROM KESTA_DFE_CONTROLE WHERE CPFCNPJ = ?"), {kCnpj});
        QCOMPARE(ult->toLongLong(), 104);
        // The gap runs from the stored position 0 plus one through the answer's ultNSU, giving
        // 1-104.
        QCOMPARE(m_db->conn().scalar(QStringLiteral("SELECT NSU_INICIAL || '-' || NSU_FINAL FROM KESTA_DFE_LACUNA WHERE CPFCNPJ = ?"), {kCnpj})->toString(),
                 QStringLiteral("1-104"));

        // Blocked: the next hour sends nothing and says so as an error.
        clock.set(QDateTime(QDate(2026, 12, 13), QTime(11, 30)));
        m_obs.entries.clear();
        QVERIFY(run.AtualizaTudo().ok());
        QCOMPARE(m_server->requests().size(), 2);
        QVERIFY(m_obs.entries[0].erro);
        QVERIFY(m_obs.entries[0].msg.contains(QStringLiteral("656")));
    }

    void certificateChecksAndAFailingRecipient()
    {
        // Rows in query order: not in the store, divergent, expired, failing (HTTP 500), good.
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), 11144477735, QStringLiteral("SEM CERTIFICADO"), QStringLiteral("DEADBEEF")).ok());
        // Uses the serial of the kCnpj certificate, so the certificate's number and the row's
        // disagree and the row's number appears in the message.
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), 99999999000191, QStringLiteral("OUTRA"), kSerial).ok());
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpjZeros, QStringLiteral("EMPRESA ANTIGA"), kSerialZeros).ok());
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        // The HTTP 500 is consumed by the first recipient that actually sends, the zeros one; the
        // two answers after it go to kCnpj.
        QVERIFY(startServer({QJsonObject{{QStringLiteral("status"), 500}, {QStringLiteral("body"), QStringLiteral("falha interna")}},
                             wrapped(answer(138, QStringLiteral("Documento(s) localizado(s)"), 3, 3, {resNFe(1, 11), resNFe(2, 12), resNFe(3, 13)})),
                             wrapped(none137(3))}));
        // The serial active before the run, checked at the end to have been restored.
        m_certs->setSerial(kSerialZeros);
        SummaryRun run = makeRun();
        auto r = run.AtualizaTudo();
        QVERIFY(r.ok());
        // Four entries: not found, divergent, the failing exchange, and the three notes.
        QCOMPARE(m_obs.entries.size(), 4);
        // Returns the first entry whose message holds the text, or a default entry when none does,
        // so a missing message fails a comparison rather than crashing.
        const auto find = [this](const QString &text) {
            for (const RunLogEntry &e : std::as_const(m_obs.entries)) {
                if (e.msg.contains(text))
                    return e;
            }
            return RunLogEntry{};
        };
        QVERIFY(find(QStringLiteral("Certificado não localizado")).erro);
        QCOMPARE(find(QStringLiteral("Certificado não localizado")).cpfcnpj, QStringLiteral("111.444.777-35"));
        QCOMPARE(find(QStringLiteral("divergente")).msg, QStringLiteral("Cpf/Cnpj de certificado divergente (99.999.999/0001-91)"));
        QCOMPARE(r->total, 3);
        QCOMPARE(r->statusText, QStringLiteral("3 nota(s) baixada(s)"));
        // Not found, divergent and the HTTP 500.
        QCOMPARE(r->errorEntries, 3);
        // The CNPJ with three leading zeros is asked for as a CNPJ, and it is the one that failed.
        QCOMPARE(find(QStringLiteral("Erro")).cpfcnpj, QStringLiteral("00.012.345/0001-65"));
        // 12345000165 is padded to 14 digits, 00012345000165, and sent in a CNPJ element although
        // it has only 11 significant digits.
        QVERIFY(m_server->requests()[0].body.contains("<CNPJ>00012345000165</CNPJ>"));
        QCOMPARE(m_certs->serial(), kSerialZeros);
    }

    // The certificate is in the store but no password opens it: the log says so, not "not found".
    void unusablePasswordIsTheReasonGiven()
    {
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        QVERIFY(startServer({wrapped(none137(0))}));
        // A new context whose store's password source is built without an answering callback, so
        // opening the certificate has no password to use.
        m_certs = std::make_unique<companies::CertificateContext>(
            std::make_shared<companies::FolderCertificateStore>(std::make_shared<companies::SessionPasswordSource>()));
        SummaryRun run = makeRun();
        QVERIFY(run.AtualizaTudo().ok());
        QCOMPARE(m_obs.entries.size(), 1);
        QVERIFY(m_obs.entries[0].erro);
        QCOMPARE(m_obs.entries[0].msg, QStringLiteral("Senha do certificado não informada."));
        // The run gives up before any request is sent.
        QCOMPARE(m_server->requests().size(), 0);
    }

    void expiredCertificateSendsNothing()
    {
        // The registry says valid, the certificate has expired: nothing is sent.
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerialExpired).ok());
        QVERIFY(startServer({wrapped(none137(0))}));
        SummaryRun run = makeRun();
        QVERIFY(run.AtualizaTudo().ok());
        QCOMPARE(m_obs.entries[0].msg, QStringLiteral("Certificado vencido"));
        // No request reaches the server.
        QCOMPARE(m_server->requests().size(), 0);

    }

    void noRecipients()
    {
        // No recipient row and no server: the run must not try to send anything.
        SummaryRun run = makeRun();
        auto r = run.AtualizaTudo();
        QVERIFY(r.ok());
        // The result flags the empty case, and nothing is logged for it.
        QVERIFY(r->noRecipients);
        QVERIFY(m_obs.entries.isEmpty());
    }
};

// Runs the slots without a GUI application; the .moc include that follows is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestSummaryRun)
#include "tst_summaryrun.moc"
