// SIGTERM and SIGINT end kesta-cli between two steps of its work: the process ends promptly with
// 128 + the signal, the database holds whole steps only, and running the command again finishes the work.
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/dfeanswers.h"
#include "support/nfegen.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "companies/certificatestore.h"
#include "companies/passwordsource.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace kesta;
using namespace kesta::test;
using namespace kesta::test::dfe;

namespace {

// Within this time of the signal the process has ended (the bound for a clean stop).
constexpr int kStopMs = 2000;

int countFiles(const QString &dir, const QString &pattern)
{
    int n = 0;
    QDirIterator it(dir, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// True once the process blocks SIGTERM in its main thread: it has taken the signals over.
bool signalsHeld(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// Sends `sig` and waits for the end; the exit code, or -1 when it did not end in time or crashed.
int stopWith(QProcess &p, int sig, qint64 *tookMs)
{
    QElapsedTimer t;
    t.start();
    ::kill(pid_t(p.processId()), sig);
    const bool ended = p.waitForFinished(kStopMs);
    *tookMs = t.elapsed();
    if (!ended) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

class TestStop : public QObject
{
    Q_OBJECT

private slots:
    void importStops_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<QString>("when");
        QTest::newRow("SIGTERM while opening the database") << int(SIGTERM) << "opening";
        QTest::newRow("SIGTERM mid-import") << int(SIGTERM) << "importing";
        QTest::newRow("SIGINT mid-import") << int(SIGINT) << "importing";
    }

    void importStops()
    {
        QFETCH(int, sig);
        QFETCH(QString, when);
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        QVERIFY(DbFixture::addRecipient(f.conn(), 11444777000161, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        const QDir folder(f.env().path(QStringLiteral("xml")));
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        constexpr int kFiles = 3000;
        for (int i = 1; i <= kFiles; ++i) {
            NFeRecipe recipe;
            recipe.nNF = i;
            QFile file(folder.filePath(QStringLiteral("n%1.xml").arg(i, 5, 10, QLatin1Char('0'))));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(nfeFile(recipe));
        }

        QProcess p;
        p.start(cliPath(), {QStringLiteral("importar"), folder.path()});
        QVERIFY(p.waitForStarted());
        if (when == QLatin1String("opening")) {
            // As soon as the program holds the signals (first thing in main), before the database is open.
            QTRY_VERIFY_WITH_TIMEOUT(signalsHeld(p.processId()), 30000);
        } else {
            // Without a terminal the import reports every 500 files on stderr.
            QByteArray err;
            QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("Importando 500/"), 60000);
        }
        qint64 took = 0;
        const int code = stopWith(p, sig, &took);
        QVERIFY2(code == 128 + sig, qPrintable(QStringLiteral("exit %1 after %2 ms: %3").arg(code).arg(took).arg(QString::fromUtf8(p.readAllStandardError()))));

        // Each row that is there has its file, and no temporary file is left behind.
        const QString notes = QDir(f.env().dataDir()).filePath(QStringLiteral("Arquivos_de_Notas"));
        const int rows = f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt();
        QVERIFY(rows < kFiles);
        QCOMPARE(countFiles(notes, QStringLiteral("*.xml")), rows);
        QCOMPARE(countFiles(f.env().dataDir(), QStringLiteral("*.tmp")), 0);

        const CliRun again = runCli({QStringLiteral("importar"), folder.path()});
        QVERIFY2(again.code == 0, qPrintable(again.out + again.err));
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt(), kFiles);
        QCOMPARE(countFiles(notes, QStringLiteral("*.xml")), kFiles);
    }

    void downloadStops_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<int>("answered");
        QTest::newRow("SIGTERM waiting for the first answer") << int(SIGTERM) << 0;
        QTest::newRow("SIGTERM waiting for the second answer") << int(SIGTERM) << 1;
        QTest::newRow("SIGINT waiting for the second answer") << int(SIGINT) << 1;
    }

    // The answer the run waits for is late (30 s): the signal ends the wait.
    void downloadStops()
    {
        QFETCH(int, sig);
        QFETCH(int, answered);
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA TESTE LTDA"), QStringLiteral("0A1B2C3D4E5F6071")).ok());
        auto passwords = std::make_shared<companies::SessionPasswordSource>();
        companies::FolderCertificateStore store(passwords);
        QVERIFY(store.importPkcs12(testCert(QStringLiteral("ecnpj.pfx")), QString::fromLatin1(kTestCertPassword)).ok());
        const QString pwFile = f.env().path(QStringLiteral("senhas"));
        {
            QFile pw(pwFile);
            QVERIFY(pw.open(QIODevice::WriteOnly));
            pw.write("*=1234\n");
        }
        QFile::setPermissions(pwFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        qputenv("KESTA_CERT_PASSWORD_FILE", pwFile.toLocal8Bit());
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("ca.crt")).toLocal8Bit());

        QList<Doc> first, second;
        for (int i = 1; i <= 50; ++i)
            first << resNFe(i, i);
        for (int i = 51; i <= 80; ++i)
            second << resNFe(i, i);

        TestServer server;
        QJsonArray answers;
        if (answered == 0)
            answers = {wrapped(found(50, 80, first), 30000)};
        else
            answers = {wrapped(found(50, 80, first)), wrapped(found(80, 80, second), 30000)};
        QVERIFY(server.startWithJson(distributionCase(answers)));
        QVERIFY(pointNationalServicesAt(server.url(QStringLiteral("distribution"))));
        QProcess p;
        p.start(cliPath(), {QStringLiteral("baixar")});
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= answered + 1, 60000);
        QTest::qWait(200); // inside the wait for the late answer
        qint64 took = 0;
        const int code = stopWith(p, sig, &took);
        QVERIFY2(code == 128 + sig, qPrintable(QStringLiteral("exit %1 after %2 ms: %3").arg(code).arg(took).arg(QString::fromUtf8(p.readAllStandardError()))));
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt(), answered * 50);
        server.stop();

        // The next run asks from where the stored answers end and finishes.
        TestServer again;
        QJsonArray rest;
        if (answered == 0)
            rest = {wrapped(found(50, 80, first)), wrapped(found(80, 80, second))};
        else
            rest = {wrapped(found(80, 80, second))};
        rest.append(wrapped(nothing(80)));
        QVERIFY(again.startWithJson(distributionCase(rest)));
        QVERIFY(pointNationalServicesAt(again.url(QStringLiteral("distribution"))));
        const CliRun r = runCli({QStringLiteral("baixar")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(askedUltNsu(again.requests().first().body), answered == 0 ? QStringLiteral("000000000000000") : QStringLiteral("000000000000050"));
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(DISTINCT CHAVE) FROM NOTA"))->toInt(), 80);
        qunsetenv("KESTA_CERT_PASSWORD_FILE");
        qunsetenv("KESTA_CA_FILE");
    }
};

QTEST_GUILESS_MAIN(TestStop)
#include "tst_stop.moc"
