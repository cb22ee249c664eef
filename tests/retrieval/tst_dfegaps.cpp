// No document the service hands out is lost. The distribution service is played by
// tests/support/dfe_emulator.py, which keeps the service's rules (656 out of sequence or within the
// hour, carrying its position; 20 single queries an hour) and can lose an answer after it has taken
// it as sent. The program's clock and the service's are moved forward together.
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/dfeanswers.h"
#include "support/mdeserver.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "retrieval/exchange.h"
#include "retrieval/fullxml.h"
#include "retrieval/httpstransport.h"
#include "retrieval/summaryrun.h"

#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"

#include "database/dfecontrol.h"
#include "database/dfeevents.h"

#include "common/xmlstorepath.h"

#include "common/clock.h"
#include "common/paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <csignal>

using namespace kesta;
using namespace kesta::retrieval;

namespace {

const qint64 kCnpj = 11222333000181;
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");
constexpr int kHour = 3600;

class Recorder : public SummaryRunObserver
{
public:
    void InsertMSG(const RunLogEntry &e) override { entries << e; }
    QList<RunLogEntry> entries;
};

// What the service saw, by kind of request.
struct Seen
{
    int byLastNsu = 0;
    int byNsu = 0;
};

} // namespace

class TestDfeGaps : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::DbFixture> m_db;
    std::unique_ptr<test::TestServer> m_server;
    std::shared_ptr<companies::FolderCertificateStore> m_store;
    std::unique_ptr<companies::CertificateContext> m_certs;
    std::unique_ptr<ServiceClient> m_client;
    std::unique_ptr<FixedClock> m_clock;
    qint64 m_offset = 0;
    QString m_passwordFile;

    bool startService(const QJsonObject &emulator)
    {
        QJsonObject config = emulator;
        config.insert(QStringLiteral("module"), QStringLiteral("dfe_emulator"));
        const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("_emulators"), QJsonArray{config}}}).toJson(QJsonDocument::Compact);
        if (!m_server->startWithJson(json))
            return false;
        if (!test::dfe::pointNationalServicesAt(m_server->url(QStringLiteral("distribution"))))
            return false;
        EndpointTable::reload();
        return true;
    }

    // Moves the program's clock and the service's by the same amount.
    void advance(int secs)
    {
        m_offset += secs;
        m_clock->set(m_clock->now().addSecs(secs));
        QFile f(QDir(m_server->recordDir()).filePath(QStringLiteral("clock_offset")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(m_offset));
    }

    RunLogEntry run()
    {
        Recorder obs;
        SummaryRun r(m_db->dm(), *m_certs, *m_client, obs);
        const auto result = r.AtualizaTudo();
        if (!result || obs.entries.size() != 1) {
            qWarning() << "run failed:" << (result ? QString::number(obs.entries.size()) : result.error().fullText());
            return {};
        }
        return obs.entries.first();
    }

    Seen seen() const
    {
        Seen s;
        for (const test::RecordedRequest &r : m_server->requests()) {
            if (r.body.contains("<consNSU>"))
                ++s.byNsu;
            else if (r.body.contains("<distNSU>"))
                ++s.byLastNsu;
        }
        return s;
    }

    int notes(const QString &where = {}) { return m_db->conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA ") + where)->toInt(); }

    // Every note of the feed 1..count, once, except the NSUs given.
    void expectFeed(int count, const QList<int> &without = {}, const QList<int> &events = {})
    {
        QStringList missing;
        for (int n = 1; n <= count; ++n) {
            if (without.contains(n) || events.contains(n))
                continue;
            const int c = m_db->conn()
                              .scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA WHERE CPFCNPJ_CLIENTE = ? AND CHAVE = ? AND NSU = ?"),
                                      {kCnpj, test::dfe::key(n), n})
                              ->toInt();
            if (c != 1)
                missing << QString::number(n);
        }
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("notes not stored once: ") + missing.join(QLatin1Char(','))));
        QCOMPARE(notes(), count - int(without.size()) - int(events.size()));
    }

    qint64 missing() { return *db::DfeControlStore(m_db->conn()).missingCount(test::doc(kCnpj)); }

    static test::NFeRecipe feedNote(int i)
    {
        test::NFeRecipe recipe;
        recipe.nNF = 700 + i;
        recipe.destCnpj = QStringLiteral("11222333000181");
        return recipe;
    }

    // The distribution service and the event service together: the feed's summaries are of `count`
    // notes whose signed NF-e (signature templates the event service signs when it hands them out)
    // the service keeps until they are manifested.
    QStringList startWithEvents(int count, test::mde::Case events)
    {
        QStringList keys;
        for (int i = 1; i <= count; ++i) {
            const test::NFeRecipe recipe = feedNote(i);
            const QString path = m_db->env().path(QStringLiteral("nfe%1.xml").arg(i));
            keys << test::mde::writeNoteTemplate(path, recipe);
            events.notes.insert(keys.last(), path);
        }
        const QJsonObject mde = QJsonDocument::fromJson(test::mde::caseJson(events)).object().value(QStringLiteral("_emulators")).toArray().first().toObject();
        const QJsonObject dfe{{QStringLiteral("module"), QStringLiteral("dfe_emulator")},
                              {QStringLiteral("parties"),
                               QJsonObject{{QStringLiteral("11222333000181"),
                                            QJsonObject{{QStringLiteral("count"), count}, {QStringLiteral("keys"), QJsonArray::fromStringList(keys)}}}}}};
        const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("_emulators"), QJsonArray{dfe, mde}}}).toJson(QJsonDocument::Compact);
        // Every event's signature is checked and every full document signed by the stand-in: slow on a busy machine.
        m_client->setTimeouts(60000, 60000);
        if (!m_server->startWithJson(json)
            || !test::mde::pointNationalServicesAt(m_server->url(QStringLiteral("event")), m_server->url(QStringLiteral("distribution"))))
            return {};
        EndpointTable::reload();
        return keys;
    }

    QList<QByteArray> eventBatches() const
    {
        QList<QByteArray> out;
        for (const test::RecordedRequest &r : m_server->requests()) {
            if (r.body.contains("<envEvento"))
                out << r.body;
        }
        return out;
    }

    QString column(const QString &key, const QString &name)
    {
        return m_db->conn()
            .scalar(QStringLiteral("SELECT %1 FROM NOTA WHERE CPFCNPJ_CLIENTE = ? AND CHAVE = ?").arg(name), {kCnpj, key})
            ->toString()
            .trimmed();
    }

    test::CliRun cli(const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), m_passwordFile);
        return test::runCli(args, {}, env);
    }

    QProcess *startCli(const QStringList &args)
    {
        auto *p = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), m_passwordFile);
        p->setProcessEnvironment(env);
        p->start(test::cliPath(), args);
        return p;
    }

    bool waitForRequests(int byLastNsu, int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (seen().byLastNsu >= byLastNsu)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

private slots:
    void initTestCase() { QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates"); }

    void init()
    {
        m_db = std::make_unique<test::DbFixture>();
        QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        m_server = std::make_unique<test::TestServer>();
        auto passwords = std::make_shared<companies::SessionPasswordSource>(
            [](const companies::PasswordRequest &) { return std::optional<QString>(QString::fromLatin1(test::kTestCertPassword)); });
        m_store = std::make_shared<companies::FolderCertificateStore>(passwords);
        QVERIFY(m_store->importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), QString::fromLatin1(test::kTestCertPassword)).ok());
        m_certs = std::make_unique<companies::CertificateContext>(m_store);
        m_client = std::make_unique<ServiceClient>(std::make_shared<HttpsTransport>());
        m_client->setEnvironment(Environment::Production);
        m_client->setTimeouts(2000, 2000);
        m_clock = std::make_unique<FixedClock>(QDateTime::currentDateTime());
        Clock::setInstance(m_clock.get());
        m_offset = 0;
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());

        m_passwordFile = QDir(paths::dataDir()).filePath(QStringLiteral("senhas"));
        QFile pw(m_passwordFile);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        pw.write(QByteArray("*=") + test::kTestCertPassword + "\n");
    }

    void cleanup()
    {
        Clock::setInstance(nullptr);
        m_client.reset();
        m_certs.reset();
        m_store.reset();
        m_server.reset();
        m_db.reset();
        qunsetenv("KESTA_CA_FILE");
        EndpointTable::reload();
    }

    // The first answer times out on the client after the service sent it: the next request is out of
    // sequence (656, carrying the service's position), the range is recorded as missing and asked NSU by
    // NSU over the following hours, 15 an hour; every note arrives once and the log says how far it got.
    void timedOutAnswerIsRecovered()
    {
        QVERIFY(startService({{QStringLiteral("parties"), QJsonObject{{QStringLiteral("11222333000181"), QJsonObject{{QStringLiteral("count"), 46}}}}},
                              {QStringLiteral("lose"), QJsonArray{QJsonObject{{QStringLiteral("request"), 1}, {QStringLiteral("delay_ms"), 6000}}}}}));
        RunLogEntry e = run();
        QVERIFY(e.erro);
        QCOMPARE(notes(), 0);

        e = run();
        QVERIFY(e.erro);
        QVERIFY2(e.msg.contains(QStringLiteral("46 NSU(s) entregue(s) pelo serviço não chegaram aqui")), qPrintable(e.msg));
        QVERIFY2(e.msg.contains(QStringLiteral("faltam 46 NSU(s); a próxima parte pode ser consultada a partir de")), qPrintable(e.msg));
        QCOMPARE(missing(), 46);

        // Within the block nothing is asked.
        advance(1800);
        const int before = int(m_server->requests().size());
        e = run();
        QCOMPARE(int(m_server->requests().size()), before);
        QVERIFY(e.erro);

        // 15 an hour: the other 5 of the service's 20 stay for what a person asks by key.
        const QList<qint64> left{31, 16, 1, 0};
        for (qint64 expected : left) {
            advance(kHour);
            e = run();
            QCOMPARE(missing(), expected);
            QVERIFY2(e.msg.contains(QStringLiteral("%1 NSU(s) faltante(s) recuperado(s)").arg(expected == 0 ? 1 : 15)), qPrintable(e.msg));
            QCOMPARE(e.erro, expected > 0);
        }
        expectFeed(46);
        QCOMPARE(seen().byNsu, 46);
        const auto control = db::DfeControlStore(m_db->conn()).load(test::doc(kCnpj));
        QCOMPARE(control->ultNSU, 46);
    }

    // kill -9 of kesta-cli baixar while the service holds its fourth answer (NSU 151-200): after the
    // block, the 50 missing NSUs come back 15 + 15 + 15 + 5 over four hours, new documents are not held
    // back meanwhile, an answer that reaches maxNSU ends the recipient's hour (no request after it), and
    // no single query goes beyond the budget.
    void killedRunIsRecovered()
    {
        QVERIFY(startService({{QStringLiteral("parties"), QJsonObject{{QStringLiteral("11222333000181"), QJsonObject{{QStringLiteral("count"), 300}}}}},
                              {QStringLiteral("lose"), QJsonArray{QJsonObject{{QStringLiteral("request"), 4}, {QStringLiteral("delay_ms"), 30000}}}}}));
        QProcess *p = startCli({QStringLiteral("baixar")});
        QVERIFY(waitForRequests(4));
        ::kill(pid_t(p->processId()), SIGKILL);
        QVERIFY(p->waitForFinished(5000));
        QCOMPARE(notes(), 150);

        RunLogEntry e = run(); // 656: the service had handed out up to 200
        QVERIFY2(e.msg.contains(QStringLiteral("faltam 50 NSU(s)")), qPrintable(e.msg));
        QCOMPARE(seen().byLastNsu, 5);

        advance(kHour);
        e = run();
        QVERIFY2(e.msg.startsWith(QStringLiteral("115 nota(s) baixada(s)")), qPrintable(e.msg)); // 15 recovered + 201..300
        QVERIFY2(e.msg.contains(QStringLiteral("faltam 35 NSU(s)")), qPrintable(e.msg));
        QCOMPARE(seen().byLastNsu, 7); // 201-250, 251-300 = maxNSU: nothing more asked this hour
        QCOMPARE(seen().byNsu, 15);

        advance(kHour);
        run();
        QCOMPARE(seen().byNsu, 30);
        advance(kHour);
        run();
        QCOMPARE(seen().byNsu, 45);
        advance(kHour);
        e = run();
        QCOMPARE(seen().byNsu, 50);
        QVERIFY(!e.erro);
        expectFeed(300);
        // No 656 after the first: every request was within the rules.
        const auto control = db::DfeControlStore(m_db->conn()).load(test::doc(kCnpj));
        QVERIFY(control->last656 < m_clock->now().addSecs(-2 * kHour));
    }

    // An answer that cannot be read at all (cut in the middle) stores nothing and moves nothing; the
    // service's 656 then shows the range, which comes back NSU by NSU. Documents that cannot be taken
    // (an unknown kind, a key with a wrong check digit, content that is not gzip) are recorded with
    // their reason while the others of their answer are stored.
    void refusedAnswersAreRecovered()
    {
        QVERIFY(startService({{QStringLiteral("parties"),
                               QJsonObject{{QStringLiteral("11222333000181"),
                                            QJsonObject{{QStringLiteral("count"), 90},
                                                        {QStringLiteral("events_every"), 25},
                                                        {QStringLiteral("bad"), QJsonObject{{QStringLiteral("10"), QStringLiteral("unknown")},
                                                                                            {QStringLiteral("60"), QStringLiteral("badkey")},
                                                                                            {QStringLiteral("70"), QStringLiteral("garbage")}}}}}}},
                              {QStringLiteral("lose"), QJsonArray{QJsonObject{{QStringLiteral("request"), 1}, {QStringLiteral("garble"), true}}}}}));
        RunLogEntry e = run();
        QVERIFY(e.erro);
        QCOMPARE(notes(), 0);
        e = run(); // 656 at 50
        QCOMPARE(missing(), 50);

        advance(kHour);
        e = run();
        QVERIFY2(e.msg.contains(QStringLiteral("documento(s) recusado(s)")), qPrintable(e.msg));
        QVERIFY2(e.msg.contains(QStringLiteral("NSU 60")) && e.msg.contains(QStringLiteral("NSU 70")), qPrintable(e.msg));
        QVERIFY2(e.msg.contains(QStringLiteral("NSU 10")), qPrintable(e.msg)); // in the first 15 of the gap
        for (int hour = 0; hour < 3; ++hour) {
            advance(kHour);
            e = run();
        }
        QCOMPARE(missing(), 0);

        expectFeed(90, {10, 60, 70}, {25, 50, 75});
        const auto gaps = db::DfeControlStore(m_db->conn()).gaps(test::doc(kCnpj));
        QStringList refused;
        for (const db::DfeGap &g : *gaps) {
            QVERIFY(g.refused);
            refused << QString::number(g.first);
        }
        QCOMPARE(refused, (QStringList{QStringLiteral("10"), QStringLiteral("60"), QStringLiteral("70")}));
    }

    // Received cancellations are kept and applied, also to a note that arrives in a later answer than
    // its cancellation; an event for a note that never arrives is kept for when it does. The whole
    // procEventoNFe lies beside its note; the command line shows the note cancelled and its events.
    void receivedEventsAreKeptAndApplied()
    {
        QVERIFY(startService({{QStringLiteral("parties"), QJsonObject{{QStringLiteral("11222333000181"),
                                                                       QJsonObject{{QStringLiteral("count"), 30},
                                                                                   {QStringLiteral("events_every"), 10},
                                                                                   {QStringLiteral("events_target"), 1},
                                                                                   {QStringLiteral("events_kind"), QStringLiteral("procEventoNFe")}}}}},
                              {QStringLiteral("page"), 10}}));
        const RunLogEntry e = run();
        QVERIFY2(!e.erro, qPrintable(e.msg));
        expectFeed(30, {}, {10, 20, 30});
        const auto cancelled = [&] {
            QStringList keys;
            const auto rows = m_db->conn().query(QStringLiteral("SELECT CHAVE FROM NOTA WHERE SITUACAO = '3' ORDER BY NSU"));
            for (const db::Values &v : rows->rows)
                keys << v[0].toString().trimmed();
            return keys;
        };
        // 11 arrived in the answer after its cancellation (1-10, then 11-20).
        QCOMPARE(cancelled(), (QStringList{test::dfe::key(11), test::dfe::key(21)}));
        QCOMPARE(m_db->conn().scalar(QStringLiteral("SELECT COUNT(*) FROM KESTA_DFE_EVENTO WHERE TP_EVENTO = 110111"))->toInt(), 3);

        const auto events = db::DfeEventStore(m_db->conn()).eventsOf(test::dfe::key(11));
        QVERIFY(events);
        QCOMPARE(events->size(), 1);
        const db::ReceivedEvent &ev = events->first();
        QCOMPARE(ev.nsu, 10);
        QCOMPARE(ev.protocolo, QStringLiteral("135240009900011"));
        QVERIFY2(ev.arquivo.endsWith(QStringLiteral(" - 11222333000181/") + test::dfe::key(11) + QStringLiteral("-procEventoNFe-110111-01.xml")),
                 qPrintable(ev.arquivo));
        QFile file(ev.arquivo);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("<procEventoNFe"));
        // Beside the note's own place in the store.
        QCOMPARE(QFileInfo(ev.arquivo).path(),
                 QFileInfo(xmlstore::formataDirFileNFE(QStringLiteral("FORNECEDOR 11 LTDA"), QStringLiteral("11222333000181"), test::dfe::key(11), false)).path());
        // The event for note 31, not in the feed, waits for it; a note row made later (the import) takes it.
        QCOMPARE(db::DfeEventStore(m_db->conn()).eventsOf(test::dfe::key(31))->size(), 1);
        QVERIFY(m_db->conn().exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, SITUACAO) VALUES (?, ?, '1')"), {kCnpj, test::dfe::key(31)}));
        QVERIFY(db::DfeEventStore(m_db->conn()).applyTo(test::dfe::key(31)).ok());
        QCOMPARE(cancelled().size(), 3);

        m_db->closeDataModule();
        test::CliRun r = cli({QStringLiteral("eventos"), test::dfe::key(11)});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(QStringLiteral("110111  Cancelamento")) && r.out.contains(QStringLiteral("135240009900011")), qPrintable(r.out));
        r = cli({QStringLiteral("eventos"), test::dfe::key(12)});
        QVERIFY2(r.out.contains(QStringLiteral("Nenhum evento recebido")), qPrintable(r.out));
        r = cli({QStringLiteral("eventos"), QStringLiteral("123")});
        QCOMPARE(r.code, 2);
        r = cli({QStringLiteral("notas")});
        QCOMPARE(r.code, 0);
        int cancelledLines = 0;
        for (const QString &line : r.out.split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("Cancelada"))) {
                ++cancelledLines;
                QVERIFY2(line.contains(test::dfe::key(11)) || line.contains(test::dfe::key(21)), qPrintable(line));
            }
        }
        QCOMPARE(cancelledLines, 2); // the bare row made for 31 above is no note of the list

        // The same for scripts: one JSON object per event and per note, the situation in words; the CSV's
        // situation column says it to a spreadsheet.
        r = cli({QStringLiteral("eventos"), QStringLiteral("--json"), test::dfe::key(11)});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QStringList eventLines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(eventLines.size(), 1);
        const QJsonObject event = QJsonDocument::fromJson(eventLines.first().toUtf8()).object();
        QCOMPARE(event.value(QStringLiteral("chave")).toString(), test::dfe::key(11));
        QCOMPARE(event.value(QStringLiteral("tpEvento")).toString(), QStringLiteral("110111"));
        QCOMPARE(event.value(QStringLiteral("protocolo")).toString(), QStringLiteral("135240009900011"));
        QCOMPARE(event.value(QStringLiteral("destinatarioCpfCnpj")).toString(), QStringLiteral("11222333000181"));
        QVERIFY2(QDateTime::fromString(event.value(QStringLiteral("dhEvento")).toString(), Qt::ISODate).isValid(), qPrintable(eventLines.first()));
        r = cli({QStringLiteral("eventos"), QStringLiteral("--json"), test::dfe::key(12)});
        QVERIFY(r.code == 0 && r.out.isEmpty());
        r = cli({QStringLiteral("notas"), QStringLiteral("--json")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QSet<QString> cancelledKeys;
        int notes = 0;
        for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QJsonParseError error;
            const QJsonObject note = QJsonDocument::fromJson(line.toUtf8(), &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
            ++notes;
            if (note.value(QStringLiteral("situacao")).toString() == QLatin1String("Cancelada")) {
                cancelledKeys << note.value(QStringLiteral("chave")).toString();
                QVERIFY(note.value(QStringLiteral("diasParaManifestar")).isNull());
            }
        }
        QCOMPARE(cancelledKeys, (QSet<QString>{test::dfe::key(11), test::dfe::key(21)}));
        r = cli({QStringLiteral("notas"), QStringLiteral("--csv")});
        QCOMPARE(r.out.count(QStringLiteral("\r\n")), notes + 1);
        QCOMPARE(r.out.count(QStringLiteral(";Cancelada;")), 2);
    }

    // Two kesta-cli baixar at once (a timer and a user): each request reaches the service once; the
    // second run says the recipient is being downloaded elsewhere.
    void twoRunsAtOnceAskOnce()
    {
        QVERIFY(startService({{QStringLiteral("parties"), QJsonObject{{QStringLiteral("11222333000181"), QJsonObject{{QStringLiteral("count"), 120}}}}},
                              {QStringLiteral("lose"), QJsonArray{QJsonObject{{QStringLiteral("request"), 1}, {QStringLiteral("delay_ms"), 1500}}}}}));
        // kesta-cli reads the real clock: the service's too.
        Clock::setInstance(nullptr);
        m_db->closeDataModule();
        QProcess *a = startCli({QStringLiteral("baixar")});
        QVERIFY(waitForRequests(1));
        QProcess *b = startCli({QStringLiteral("baixar")});
        QVERIFY(a->waitForFinished(60000));
        QVERIFY(b->waitForFinished(60000));
        const QString outA = QString::fromUtf8(a->readAllStandardOutput());
        const QString outB = QString::fromUtf8(b->readAllStandardOutput());
        QVERIFY2(a->exitCode() == 0, qPrintable(outA + QString::fromUtf8(a->readAllStandardError())));
        QVERIFY2(outB.contains(QStringLiteral("em andamento em outra janela ou estação")), qPrintable(outB));
        QCOMPARE(seen().byLastNsu, 3); // 1-50, 51-100, 101-120 = maxNSU
        QList<QByteArray> asked;
        for (const test::RecordedRequest &r : m_server->requests())
            asked << test::dfe::askedUltNsu(r.body).toUtf8();
        QCOMPARE(asked, (QList<QByteArray>{"000000000000000", "000000000000050", "000000000000100"}));
    }

    // Automatic Ciência, turned on from the command line: the run that brings 25 summaries sends their
    // Ciência in batches of 20 and 5 (one refused by the service, which is not asked again); the
    // service then hands out the signed NF-e in its feed, and the run after its hour writes them to
    // the store as received (they verify) and marks their rows "M", without a single by-key query.
    void autoCienciaBringsTheFullXml()
    {
        test::mde::Case events;
        events.reject.insert(test::nfeKey(feedNote(8)), {596, QStringLiteral("Rejeição: Evento apresentado fora do prazo")});
        const QStringList keys = startWithEvents(25, events);
        QCOMPARE(keys.size(), 25);

        test::CliRun r = cli({QStringLiteral("destinatarios"), QStringLiteral("ciencia-automatica"), QStringLiteral("11222333000181"),
                              QStringLiteral("sim")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        r = cli({QStringLiteral("destinatarios"), QStringLiteral("ciencia-automatica"), QStringLiteral("11222333000181")});
        QVERIFY2(r.out.contains(QStringLiteral("Ciência da Emissão automática: sim")), qPrintable(r.out));

        RunLogEntry e = run();
        QVERIFY2(e.msg.contains(QStringLiteral("25 nota(s) baixada(s)")), qPrintable(e.msg));
        QVERIFY2(e.msg.contains(QStringLiteral("Ciência da Emissão automática registrada para 24 nota(s)")), qPrintable(e.msg));
        QVERIFY2(e.msg.contains(QStringLiteral("Ciência automática recusada: Chave: .....") + keys.at(7).right(4)
                                + QStringLiteral(": Rejeição: Evento apresentado fora do prazo")),
                 qPrintable(e.msg));
        QVERIFY(e.erro);
        const QList<QByteArray> batches = eventBatches();
        QCOMPARE(batches.size(), 2);
        QCOMPARE(test::mde::eventCount(batches.at(0)), 20);
        QCOMPARE(test::mde::eventCount(batches.at(1)), 5);
        QVERIFY(batches.at(0).contains("<tpEvento>210210</tpEvento>"));
        QCOMPARE(column(keys.at(0), QStringLiteral("TIPO_MANIFESTACAO")), QStringLiteral("1"));
        QCOMPARE(column(keys.at(7), QStringLiteral("TIPO_MANIFESTACAO")), QString());
        QVERIFY(db::DfeControlStore(m_db->conn()).pendingCiencia(test::doc(kCnpj))->isEmpty());

        // Within the hour nothing more is asked; after it the full documents arrive through the feed.
        advance(kHour + 1);
        e = run();
        QVERIFY2(e.msg.contains(QStringLiteral("24 XML(s) completo(s) gravado(s)")), qPrintable(e.msg));
        QVERIFY2(!e.erro, qPrintable(e.msg));
        QCOMPARE(notes(), 25);
        QCOMPARE(eventBatches().size(), 2);
        QCOMPARE(seen().byNsu, 0);
        for (const test::RecordedRequest &req : m_server->requests())
            QVERIFY(!req.body.contains("<consChNFe>"));
        for (int i = 0; i < keys.size(); ++i) {
            const QString path = xmlstore::formataDirFileNFE(QStringLiteral("FORNECEDOR EXEMPLO LTDA"), QStringLiteral("11222333000181"),
                                                             keys.at(i), false);
            if (i == 7) {
                QVERIFY(!QFile::exists(path));
                QCOMPARE(column(keys.at(i), QStringLiteral("DOWNLOAD_XML")), QString());
                continue;
            }
            QCOMPARE(column(keys.at(i), QStringLiteral("DOWNLOAD_XML")), QStringLiteral("M"));
            QProcess xmlsec;
            xmlsec.setProcessChannelMode(QProcess::MergedChannels);
            xmlsec.start(QStringLiteral("xmlsec1"), {QStringLiteral("--verify"), QStringLiteral("--id-attr:Id"),
                                                      QStringLiteral("http://www.portalfiscal.inf.br/nfe:infNFe"), QStringLiteral("--trusted-pem"),
                                                      test::testCert(QStringLiteral("ca.crt")), path});
            QVERIFY(xmlsec.waitForFinished(30000));
            QVERIFY2(xmlsec.exitCode() == 0, qPrintable(path + QLatin1Char(' ') + QString::fromUtf8(xmlsec.readAll())));
        }
    }

    // The event service refuses the whole batch: the summaries keep waiting and go out with the next
    // run; without the setting nothing is sent at all.
    void autoCienciaWaitsWhenNotSent()
    {
        test::mde::Case events;
        events.batchReject = QPair<int, QString>(999, QStringLiteral("Rejeição: Erro não catalogado"));
        QVERIFY(!startWithEvents(3, events).isEmpty());
        QVERIFY(db::DfeControlStore(m_db->conn()).ensure().ok());
        QVERIFY(db::DfeControlStore(m_db->conn()).setAutoCiencia(test::doc(kCnpj), true, m_clock->now()).ok());
        RunLogEntry e = run();
        QVERIFY2(e.msg.contains(QStringLiteral("3 Ciência(s) automática(s) não enviada(s), fica(m) para a próxima execução")),
                 qPrintable(e.msg));
        QVERIFY(e.erro);
        QCOMPARE(db::DfeControlStore(m_db->conn()).pendingCiencia(test::doc(kCnpj))->size(), 3);
        // Asked again by the next run, even inside the distribution service's hour.
        e = run();
        QCOMPARE(eventBatches().size(), 2);
        QCOMPARE(db::DfeControlStore(m_db->conn()).pendingCiencia(test::doc(kCnpj))->size(), 3);

        QVERIFY(db::DfeControlStore(m_db->conn()).setAutoCiencia(test::doc(kCnpj), false, m_clock->now()).ok());
        e = run();
        QCOMPARE(eventBatches().size(), 2);
    }

    // Gap filling spends at most 15 of the hour's 20 single queries, so a by-key request a person makes
    // right after still goes out; a 632 (more than three months) closes its NSU and every older one.
    void gapsLeaveRoomForKeysAndExpire()
    {
        QVERIFY(startService({{QStringLiteral("parties"),
                               QJsonObject{{QStringLiteral("11222333000181"), QJsonObject{{QStringLiteral("count"), 40}, {QStringLiteral("expired_below"), 10}}}}}}));
        db::DfeControlStore control(m_db->conn());
        QVERIFY(control.ensure().ok());
        QVERIFY(control.setCursor(CpfCnpj::fromNumber(kCnpj), 40).ok());
        QVERIFY(control.addGap(CpfCnpj::fromNumber(kCnpj), 1, 40, QStringLiteral("teste"), m_clock->now()).ok());
        // Nothing new after 40: the run only fills the gap.
        advance(kHour);
        RunLogEntry e = run();
        QCOMPARE(seen().byNsu, 15);
        QVERIFY2(e.msg.contains(QStringLiteral("9 NSU(s) faltante(s) com mais de três meses")), qPrintable(e.msg));
        QCOMPARE(missing(), 40 - 15);

        FullXmlDownload download(m_db->dm(), *m_client);
        (void)download.BaixaXmlManifestado(QStringLiteral("SP"), QStringLiteral("11222333000181"), test::dfe::key(20));
        QVERIFY2(!download.message().contains(QStringLiteral("Limite de")), qPrintable(download.message()));
        // It went out (this stand-in leaves by-key answers to others): the 16th query of the hour.
        QCOMPARE(*control.singleQueriesInHour(test::doc(kCnpj), m_clock->now()), 16);
    }

    // A gap wider than the budget can fill before the service lets its documents go is said once and
    // filled from its newest NSU down.
    void wideGapIsSaidOnceAndFilledNewestFirst()
    {
        const int count = 40000;
        QVERIFY(startService({{QStringLiteral("parties"), QJsonObject{{QStringLiteral("11222333000181"), QJsonObject{{QStringLiteral("count"), count}}}}}}));
        db::DfeControlStore control(m_db->conn());
        QVERIFY(control.ensure().ok());
        QVERIFY(control.setCursor(CpfCnpj::fromNumber(kCnpj), count).ok());
        QVERIFY(control.addGap(CpfCnpj::fromNumber(kCnpj), 1, count, QStringLiteral("teste"), m_clock->now()).ok());
        advance(kHour);
        RunLogEntry e = run();
        QVERIFY2(e.msg.contains(QStringLiteral("40000 NSU(s) faltantes (1 a 40000): mais do que o limite")), qPrintable(e.msg));
        QStringList asked;
        for (const test::RecordedRequest &r : m_server->requests()) {
            const qsizetype at = r.body.indexOf("<NSU>");
            if (at >= 0)
                asked << QString::number(QString::fromLatin1(r.body.mid(at + 5, 15)).toLongLong());
        }
        QCOMPARE(asked.size(), 15);
        QCOMPARE(asked.first(), QString::number(count));
        QCOMPARE(asked.last(), QString::number(count - 14));
        QCOMPARE(missing(), count - 15);
        advance(kHour);
        e = run();
        QVERIFY2(!e.msg.contains(QStringLiteral("mais do que o limite")), qPrintable(e.msg));
        QCOMPARE(missing(), count - 30);
    }

    // A run that ends with notes still missing says so on stderr, one line, and exits non-zero.
    void cliReportsMissingNotes()
    {
        QVERIFY(startService({{QStringLiteral("parties"), QJsonObject{{QStringLiteral("11222333000181"), QJsonObject{{QStringLiteral("count"), 30}}}}},
                              {QStringLiteral("lose"), QJsonArray{QJsonObject{{QStringLiteral("request"), 1}, {QStringLiteral("close"), true}}}}}));
        Clock::setInstance(nullptr);
        m_db->closeDataModule();
        test::CliRun r = cli({QStringLiteral("baixar")});
        QCOMPARE(r.code, 1);
        r = cli({QStringLiteral("baixar")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains(QStringLiteral("faltam 30 NSU(s)")), qPrintable(r.out));
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY2(r.err.startsWith(QStringLiteral("kesta-cli: 1 destinatário(s) com erro: 11.222.333/0001-81: ")), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("faltam 30 NSU(s)")), qPrintable(r.err));
    }
};

QTEST_GUILESS_MAIN(TestDfeGaps)
#include "tst_dfegaps.moc"
