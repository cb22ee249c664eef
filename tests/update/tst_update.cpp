/*
 * Tests the user side of the update: comparing versions, reading the published version over TLS,
 * downloading a package with its signature and SHA-256 line, capping a huge error reply, and the
 * kesta-cli commands. One UpdateServer is started in initTestCase, and every slot reaches it
 * through config(mode), where the mode selects how the server answers. KESTA_CA_FILE is pointed at
 * the test CA before any request, so verified TLS trusts that server. publishedVersion switches it
 * to a wrong CA and then restores it for the slots after. Downloads go into a fresh temporary
 * folder per case, and refusals are checked to leave it empty.
 */
#include "support/clirun.h"
#include "support/filesizelimit.h"
#include "support/testcerts.h"
#include "support/testenv.h"
#include "support/updateserver.h"

#include "retrieval/httpstransport.h"
#include "update/releasekey.h"
#include "update/updatechecker.h"
#include "update/updatepackage.h"
#include "update/version.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/resource.h>

using namespace kesta;
using namespace kesta::test;

class TestUpdate : public QObject
{
    Q_OBJECT

    UpdateServer m_server;

    // The mode is passed to m_server.url to pick the server's behaviour (slow, truncated, stall,
    // redirect and so on). Timeouts are in milliseconds and kept short, so the stall row ends in
    // about two seconds.
    update::UpdateConfig config(const QString &mode = {}) const
    {
        update::UpdateConfig c;
        c.serverUrl = m_server.url(mode);
        c.connectTimeoutMs = 4000;
        c.versionTimeoutMs = 4000;
        c.stallTimeoutMs = 2000;
        return c;
    }

    // Lists regular files, hidden ones included, joined by commas in QDir's default name order.
    // The expected strings in downloadAndVerify and refusedPackages rely on that order.
    static QString filesIn(const QString &dir) { return QDir(dir).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(',')); }

private slots:
    void initTestCase()
    {
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("ca.crt")).toUtf8());
        QVERIFY(m_server.start());
        // The leading space and CRLF check that the published version is trimmed before use.
        QVERIFY(m_server.publishVersion(" 1.1.0.0\r\n"));
        QVERIFY(!m_server.publishPackage(QStringLiteral("1.1.0.0")).isEmpty());
    }

    void compareVersions_data()
    {
        // offered is whether the published version counts as newer than the program's own.
        QTest::addColumn<QString>("published");
        QTest::addColumn<QString>("own");
        QTest::addColumn<bool>("offered");
        QTest::newRow("1.0.9.9 -> 1.1.0.0") << "1.1.0.0"
                                            << "1.0.9.9" << true;
        QTest::newRow("1.0.10.0 -> 1.1.0.0") << "1.1.0.0"
                                             << "1.0.10.0" << true;
        // 10 beats 9 numerically, though "10" sorts before "9" as text.
        QTest::newRow("1.0.9.0 -> 1.0.10.0") << "1.0.10.0"
                                             << "1.0.9.0" << true;
        QTest::newRow("equal") << "1.0.0.1"
                               << "1.0.0.1" << false;
        QTest::newRow("older published") << "1.0.9.9"
                                         << "1.0.10.0" << false;
        // Fewer than four parts is accepted: 1.1 is newer than 1.0.9.9.
        QTest::newRow("short form") << "1.1"
                                    << "1.0.9.9" << true;
        // From here on, published text that is not a plain version is never offered, whatever the
        // numbers in it.
        QTest::newRow("html page") << "<html>1.2.0.0</html>"
                                   << "1.0.0.0" << false;
        QTest::newRow("letters") << "1.1.0.0b"
                                 << "1.0.0.0" << false;
        QTest::newRow("empty part") << "1..0.0"
                                    << "1.0.0.0" << false;
        QTest::newRow("five parts") << "1.0.0.0.1"
                                    << "1.0.0.0" << false;
        QTest::newRow("empty") << ""
                               << "1.0.0.0" << false;
        // A part too large for a normal integer is refused rather than offered.
        QTest::newRow("huge number") << "99999999999.0.0.0"
                                     << "1.0.0.0" << false;
    }
    void compareVersions()
    {
        QFETCH(QString, published);
        QFETCH(QString, own);
        QFETCH(bool, offered);
        QCOMPARE(update::isNewer(published, own), offered);
    }

    // The published version is read over verified TLS, trimmed; any failure is "0.0.0.0" with a reason.
    void publishedVersion()
    {
        update::TUpdateChecker checker({}, config());
        QCOMPARE(checker.VersaoSite(), QStringLiteral("1.1.0.0"));
        // VersaoAtual is the build's own KESTA_VERSION, so the availability checks below pass only
        // while it is older than 1.1.0.0.
        QCOMPARE(checker.VersaoAtual(), QStringLiteral(KESTA_VERSION));
        QVERIFY(checker.UpdateAvailable());
        QCOMPARE(checker.UpdateAvailableString(), QStringLiteral("KESTA 1.1.0.0 disponível"));

        // Listening and then closing yields a local port that is known to be free, so connecting
        // to it fails at once.
        QTcpServer closed; // a port nobody answers on once closed
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        struct Case
        {
            const char *name;
            QString url;
        };
        const QList<Case> failing = {
            { "nothing listens", QStringLiteral("https://127.0.0.1:%1").arg(port) },
            { "plain http", QStringLiteral("http://127.0.0.1:%1").arg(port) },
            { "redirect to http", m_server.url(QStringLiteral("http-redirect")) },
            { "no server set", QString() },
        };
        for (const Case &c : failing) {
            update::UpdateConfig cfg = config();
            cfg.serverUrl = c.url;
            update::TUpdateChecker failed({}, cfg);
            QVERIFY2(failed.VersaoSite() == QLatin1String("0.0.0.0"), c.name);
            QVERIFY2(!failed.lastError().isEmpty(), c.name);
        }
        // A server whose certificate is not trusted is refused.
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("wrong-ca.crt")).toUtf8());
        update::TUpdateChecker untrusted({}, config());
        QCOMPARE(untrusted.VersaoSite(), QStringLiteral("0.0.0.0"));
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("ca.crt")).toUtf8());
    }

    // A published package comes down with its signature and SHA-256 line and verifies; the progress is
    // reported up to the whole length.
    void downloadAndVerify()
    {
        // The slow mode makes the server send in pieces, so the progress callback runs more than
        // once.
        QTemporaryDir dir;
        qint64 lastDone = 0, lastTotal = 0;
        int calls = 0;
        const auto package = update::downloadVerifiedPackage(config(QStringLiteral("slow")), QStringLiteral("1.1.0.0"), dir.path(),
                                                             UpdateServer::publicKeyPem(), [&](qint64 done, qint64 total) {
                                                                 ++calls;
                                                                 lastDone = done;
                                                                 lastTotal = total;
                                                                 return true;
                                                             });
        QVERIFY2(package, package ? "" : qPrintable(package.error().fullText()));
        QVERIFY(calls > 1);
        // The last report has done equal to total, and total equals the size of the saved package.
        QCOMPARE(lastDone, lastTotal);
        QCOMPARE(lastTotal, QFileInfo(package->packagePath).size());
        QCOMPARE(QFileInfo(package->packagePath).fileName(), QStringLiteral("KESTA_1.1.0.0_amd64.deb"));
        // Only the package, its .sha256 and its .sig remain in the folder, with no partial file.
        QCOMPARE(filesIn(dir.path()), QStringLiteral("KESTA_1.1.0.0_amd64.deb,KESTA_1.1.0.0_amd64.deb.sha256,KESTA_1.1.0.0_amd64.deb.sig"));
        // The command verifies as root: the helper, never apt-get on the user's file.
        QCOMPARE(update::installCommand(*package),
                 QStringLiteral("sudo /usr/libexec/kesta/kesta-instalar-atualizacao '%1' '%1.sig' 1.1.0.0").arg(package->packagePath));
    }

    // A download to a file answered by an error with a 256 MiB page: the status and the page's first
    // bytes make the error, the rest is not read, and memory does not grow with it.
    void hugeErrorPageIsCut()
    {
        QTemporaryDir dir;
        QFile part(dir.filePath(QStringLiteral("pacote.part")));
        QVERIFY(part.open(QIODevice::WriteOnly));
        // The body goes to the .part file through the sink, as a package download would.
        retrieval::HttpGetRequest request;
        request.url = m_server.url(QStringLiteral("error-huge")) + QStringLiteral("/programas/KESTA_1.1.0.0_amd64.deb");
        // maxBytes is set to 1 GiB, well above the 256 MiB page, so the cut comes from the
        // error-body limit and not from maxBytes.
        request.maxBytes = 1024LL * 1024 * 1024;
        request.sink = &part;
        request.connectTimeoutMs = 4000;
        request.stallTimeoutMs = 4000;
        // Peak resident size is taken before and after the request to measure what the request
        // added.
        rusage before = {};
        ::getrusage(RUSAGE_SELF, &before);
        const auto answer = retrieval::HttpsTransport().get(request);
        rusage after = {};
        ::getrusage(RUSAGE_SELF, &after);
        QVERIFY(!answer);
        const QString text = answer.error().fullText();
        QVERIFY2(text.contains(QStringLiteral("Erro HTTP: 500")), qPrintable(text.left(500)));
        QVERIFY2(text.contains(QStringLiteral("<p>erro interno</p>")), qPrintable(text.left(500)));
        // The error page is cut after 8192 bytes and says so, so the whole error text stays under
        // 8192 characters.
        QVERIFY2(text.contains(QStringLiteral("resposta cortada: mais de 8192 bytes")), qPrintable(text.right(300)));
        QVERIFY2(text.size() < 8192, qPrintable(QString::number(text.size())));
        // An error reply writes nothing into the sink.
        QCOMPARE(part.size(), 0);
        // The peak of this process's memory grew by less than a tenth of the page (ru_maxrss in KiB).
        QVERIFY2(after.ru_maxrss - before.ru_maxrss < 25 * 1024, qPrintable(QString::number(after.ru_maxrss - before.ru_maxrss)));
    }

    // Whatever fails, nothing is left that could be installed, and the reason is given.
    void refusedPackages_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("tamper"); // what is done to the published files first
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("reason");
        // Each row publishes or tampers first, then downloads with the given mode and key. The
        // reason must appear in the error.
        QTest::newRow("signed by another key") << "1.2.0.0"
                                               << ""
                                               << "wrong-key" << true << "assinatura";
        // Changing the package without touching the .sha256 line makes the SHA-256 check fail.
        QTest::newRow("package changed after signing") << "1.3.0.0"
                                                       << ""
                                                       << "changed" << true << "SHA-256";
        // With the .sha256 line rewritten to match, the checksum passes and only the signature
        // catches the change.
        QTest::newRow("changed, SHA-256 line too") << "1.4.0.0"
                                                   << ""
                                                   << "changed-rehashed" << true << "assinatura";
        QTest::newRow("truncated download") << "1.1.0.0"
                                            << "truncated"
                                            << "" << true << "incompleto";
        QTest::newRow("stalled download") << "1.1.0.0"
                                          << "stall"
                                          << "" << true << "tempo";
        QTest::newRow("an older signed package under a newer name") << "1.5.0.0"
                                                                    << ""
                                                                    << "old-inside" << true << "não é o KESTA 1.5.0.0";
        QTest::newRow("program without a key") << "1.1.0.0"
                                               << ""
                                               << "" << false << "sem a chave";
        QTest::newRow("disk full") << "1.1.0.0" << "" << "disk-full" << true << "gravar";
        QTest::newRow("not published") << "1.9.0.0"
                                       << ""
                                       << "missing" << true << "404";
    }
    void refusedPackages()
    {
        QFETCH(QString, version);
        QFETCH(QString, mode);
        QFETCH(QString, tamper);
        QFETCH(bool, withKey);
        QFETCH(QString, reason);
        if (tamper != QLatin1String("missing") && tamper != QLatin1String("disk-full")) {
            const QString deb
                = m_server.publishPackage(version, tamper == QLatin1String("old-inside") ? QStringLiteral("1.0.0.0") : QString());
            QVERIFY(!deb.isEmpty());
            if (tamper == QLatin1String("wrong-key")) {
                // A key made just for this row, used to re-sign the published package so its
                // signature comes from another key.
                QTemporaryDir keyDir;
                const QString other = keyDir.filePath(QStringLiteral("other.pem"));
                QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                                           { QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                                             QStringLiteral("-out"), other }),
                         0);
                QVERIFY(UpdateServer::sign(deb, deb + QStringLiteral(".sig"), other));
            } else if (tamper.startsWith(QLatin1String("changed"))) {
                QFile f(deb);
                QVERIFY(f.open(QIODevice::Append));
                // One appended byte, so the package no longer matches either its signature or its
                // published SHA-256 line.
                f.write("x");
                f.close();
                // The file is reopened after close and hashed whole. The line is written as hex
                // digest, two spaces and the file name, the sha256sum layout.
                if (tamper == QLatin1String("changed-rehashed")) {
                    QVERIFY(f.open(QIODevice::ReadOnly));
                    QFile line(deb + QStringLiteral(".sha256"));
                    QVERIFY(line.open(QIODevice::WriteOnly));
                    line.write(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex() + "  "
                               + QFileInfo(deb).fileName().toUtf8() + "\n");
                }
            }
        }
        QTemporaryDir dir;
        // The limit is held only around the download and dropped right after, so the checks below
        // are not affected by it.
        std::optional<FileSizeLimit> full;
        if (tamper == QLatin1String("disk-full"))
            full.emplace(200);
        const auto package
            = update::downloadVerifiedPackage(config(mode), version, dir.path(), withKey ? UpdateServer::publicKeyPem() : QByteArray());
        full.reset();
        QVERIFY(!package);
        QVERIFY2(package.error().fullText().contains(reason), qPrintable(package.error().fullText()));
        // Whatever failed, the download folder ends empty: no package, signature, checksum or
        // partial file.
        QCOMPARE(filesIn(dir.path()), QString());
    }

    // The command line: versions, then the download, the verification and the install command.
    void commandLine()
    {
        // Path of the kesta-cli build that uses the test key. It is empty when that target was not
        // built.
        const QString cli = cliTestkeyPath();
        if (cli.isEmpty())
            QSKIP("kesta-cli was not built");
        // TestEnv gives the command its own data folder and config file through KESTA_HOME and
        // KESTA_CONFIG.
        TestEnv env;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("KESTA_HOME"), env.dataDir());
        e.insert(QStringLiteral("KESTA_CONFIG"), env.configFile());
        e.insert(QStringLiteral("KESTA_UPDATE_URL"), m_server.url());
        // Runs kesta-cli with the environment e as it stands at each call, so later edits to e
        // apply to later runs.
        auto run = [&](const QStringList &args) {
            QProcess p;
            p.setProcessEnvironment(e);
            p.start(cli, args);
            p.waitForFinished(60000);
            return std::tuple { p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError()) };
        };

        // --verificar only reports the versions: it exits 0 and creates no atualizacao folder.
        auto [code, out, err] = run({ QStringLiteral("atualizacao"), QStringLiteral("--verificar") });
        QCOMPARE(code, 0);
        QCOMPARE(out,
                 QStringLiteral("Versão instalada: %1\nVersão publicada: 1.1.0.0\nNova Versão Disponível!\n")
                     .arg(QStringLiteral(KESTA_VERSION)));
        QVERIFY(!QDir(env.dataDir() + QStringLiteral("/atualizacao")).exists());

        // Without --verificar, the command downloads into the data folder's atualizacao folder and
        // ends its output with the install command.
        std::tie(code, out, err) = run({ QStringLiteral("atualizacao") });
        QVERIFY2(code == 0, qPrintable(err));
        const QString deb = env.dataDir() + QStringLiteral("/atualizacao/KESTA_1.1.0.0_amd64.deb");
        QVERIFY(QFileInfo::exists(deb));
        QVERIFY2(out.endsWith(QStringLiteral("sudo /usr/libexec/kesta/kesta-instalar-atualizacao '%1' '%1.sig' 1.1.0.0\n").arg(deb)),
                 qPrintable(out));

        // The package the command verified is the published one, and the signature checks with openssl too.
        QCOMPARE(
            QProcess::execute(QStringLiteral("openssl"),
                              { QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"), QStringLiteral("-inkey"),
                                QStringLiteral(KESTA_UPDATE_TEST_KEY_DIR "/public.pem"), QStringLiteral("-rawin"), QStringLiteral("-in"),
                                deb, QStringLiteral("-sigfile"), deb + QStringLiteral(".sig") }),
            0);

        // A server that redirects to plain http makes even the version check fail, with exit code
        // 1 and a connection error.
        e.insert(QStringLiteral("KESTA_UPDATE_URL"), m_server.url(QStringLiteral("http-redirect")));
        std::tie(code, out, err) = run({ QStringLiteral("atualizacao"), QStringLiteral("--verificar") });
        QCOMPARE(code, 1);
        QVERIFY2(err.contains(QStringLiteral("#falha na conexão")), qPrintable(err));

        // With no KESTA_UPDATE_URL set, the command fails with exit code 1 and reports that no
        // update server is configured.
        e.remove(QStringLiteral("KESTA_UPDATE_URL"));
        std::tie(code, out, err) = run({ QStringLiteral("atualizacao") });
        QCOMPARE(code, 1);
        QVERIFY(err.contains(QStringLiteral("Nenhum servidor de atualização configurado")));
    }
};

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
