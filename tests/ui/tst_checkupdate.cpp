#include "support/testcerts.h"
#include "support/testenv.h"
#include "support/updateserver.h"

#include "ui/checkupdate.h"
#include "ui/messagebox.h"
#include "update/rootinstall.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <unistd.h>

using namespace kesta;
using namespace kesta::test;
using kesta::ui::MessageBox;
using kesta::ui::TfrmCheckUpdate;

class TestCheckUpdate : public QObject
{
    Q_OBJECT

    UpdateServer m_server;
    std::unique_ptr<TestEnv> m_env;

    // Timeouts of 4 s for connecting and for the version, and 3 s for a stalled download, so every
    // failing case settles well inside the QTRY timeouts used below.
    update::UpdateConfig config(const QString &url) const
    {
        update::UpdateConfig c;
        c.serverUrl = url;
        c.connectTimeoutMs = 4000;
        c.versionTimeoutMs = 4000;
        c.stallTimeoutMs = 3000;
        return c;
    }

    // The status colour is read from the label's palette (WindowText role), so the expected
    // colours below are palette colours.
    static QColor statusColour(const TfrmCheckUpdate &w) { return w.lbStatus->palette().color(QPalette::WindowText); }

    // KESTA_SCREENSHOT_DIR keeps a picture of each state.
    static void keepPicture(TfrmCheckUpdate &w, const QString &name)
    {
        // Pictures are taken only when the variable is set. processEvents runs first so a pending
        // repaint reaches the grab.
        const QString dir = qEnvironmentVariable("KESTA_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            QCoreApplication::processEvents();
            w.grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
        }
    }

private slots:
    void initTestCase()
    {
        // The TestEnv must exist before anything calls m_env->path.
        m_env = std::make_unique<TestEnv>();
        MessageBox::setTestMode(true);
        // The test CA is set before any window exists, so the checks made later accept server.crt.
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("ca.crt")).toUtf8());
        QVERIFY(m_server.start());
        // An empty path means the package could not be built or published.
        QVERIFY(!m_server.publishPackage(QStringLiteral("1.1.0.0")).isEmpty());
        // 1.2.0.0 is published with a signature of another key.
        const QString forged = m_server.publishPackage(QStringLiteral("1.2.0.0"));
        QVERIFY(!forged.isEmpty());
        const QString other = m_env->path(QStringLiteral("other.pem"));
        // openssl must exit with 0, or there is no second key to sign with.
        QCOMPARE(QProcess::execute(
                     QStringLiteral("openssl"),
                     { QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"), QStringLiteral("-out"), other }),
                 0);
        QVERIFY(UpdateServer::sign(forged, forged + QStringLiteral(".sig"), other));
    }
    // Each test then counts only the questions it caused itself.
    void init() { MessageBox::clearAsked(); }

    // What the window shows for the published version: newer, the same, unreachable, not a version.
    void states_data()
    {
        // A row's published text, whether the server is reachable, and the status text, colour and
        // button visibility the window must end with.
        QTest::addColumn<QByteArray>("published");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<bool>("button");
        // The trailing newline must be ignored. The button text later compares against the trimmed
        // text.
        QTest::newRow("nova") << QByteArray("1.1.0.0\n") << true << "Nova Versão Disponível!" << QColor(255, 0, 0) << true;
        QTest::newRow("numero-a-numero") << QByteArray("1.0.0.10") << true << "Nova Versão Disponível!" << QColor(255, 0, 0) << true;
        QTest::newRow("atualizado") << QByteArray(KESTA_VERSION) << true << "Aplicativo Atualizado!" << QColor(37, 174, 136) << false;
        // Same version text, but the URL goes to port 1 on loopback, where nothing listens.
        QTest::newRow("falha") << QByteArray("1.1.0.0") << false << "#falha na conexão" << QColor(128, 0, 0) << false;
        // A body that is not a version ends in the same state as an unreachable server.
        QTest::newRow("nao-versao") << QByteArray("<html>erro</html>") << true << "#falha na conexão" << QColor(128, 0, 0) << false;
    }
    void states()
    {
        QFETCH(QByteArray, published);
        QFETCH(bool, reachable);
        QFETCH(QString, status);
        QFETCH(QColor, colour);
        QFETCH(bool, button);
        QVERIFY(m_server.publishVersion(published));
        // An unreachable row uses a closed local port rather than the server.
        TfrmCheckUpdate w(nullptr, config(reachable ? m_server.url() : QStringLiteral("https://127.0.0.1:1")));
        w.show();
        // The check is asynchronous, so the status is polled up to QTRY's default timeout.
        QTRY_COMPARE(w.lbStatus->text(), status);
        QCOMPARE(statusColour(w), colour);
        // The update button and the alert image appear together and only for a newer version. The
        // OK image appears only in the up-to-date state.
        QCOMPARE(w.btnAtualizar->isVisible(), button);
        QCOMPARE(w.imgAlerta->isVisible(), button);
        QCOMPARE(w.imgOk->isVisible(), status == QLatin1String("Aplicativo Atualizado!"));
        QCOMPARE(w.lbVersao->text(), QStringLiteral("Versão do aplicativo\n" KESTA_VERSION));
        if (button)
            QCOMPARE(w.btnAtualizar->text(), QStringLiteral("Atualizar para (%1)").arg(QString::fromUtf8(published.trimmed())));
        QCOMPARE(w.windowTitle(), QStringLiteral("Atualização"));
        keepPicture(w, QStringLiteral("atualizacao-") + QString::fromLatin1(QTest::currentDataTag()));
    }

    // The automatic start downloads, shows the progress, verifies and hands the package to the root
    // step; after an installation the downloaded files go and the program opens again.
    void automaticUpdate()
    {
        QVERIFY(m_server.publishVersion("1.1.0.0"));
        // The "slow" mode stretches the download so the sampler sees several progress texts.
        TfrmCheckUpdate w(nullptr, config(m_server.url(QStringLiteral("slow"))));
        const QString dir = m_env->path(QStringLiteral("dl"));
        w.setDownloadDir(dir);
        // A count of 1 means this copy is the only one running, so nothing blocks the update.
        // otherCopiesBlock uses 2.
        w.setCopyCounter([] { return 1; });
        QStringList progress;
        QList<update::PublishedPackage> handed;
        int restarts = 0;
        // The root step only records the package it receives and returns a default Status, which
        // the window treats as success, as the single restart shows.
        w.setRootStep([&](const update::PublishedPackage &p) {
            handed << p;
            // QVERIFY returns from its function. Wrapping it in an immediately called void lambda
            // keeps the root step able to return its Status.
            [&] { QVERIFY(QFileInfo::exists(p.packagePath) && QFileInfo::exists(p.signaturePath)); }();
            keepPicture(w, QStringLiteral("atualizacao-baixada"));
            return Status();
        });
        w.setRestarter([&] { ++restarts; });
        // Every 5 ms the current progress text is recorded if it is new. The third distinct text
        // triggers the "downloading" picture.
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (!progress.contains(w.lbProgresso->text())) {
                progress << w.lbProgresso->text();
                if (progress.size() == 3)
                    keepPicture(w, QStringLiteral("atualizacao-baixando"));
            }
        });
        sampler.start(5);
        // Set before show, so the window goes on to download without a click on the button.
        w.automatic = true;
        w.show();
        // The restarter is the last step, so its single call marks the whole run as done, within
        // up to 20 s.
        QTRY_COMPARE_WITH_TIMEOUT(restarts, 1, 20000);
        QCOMPARE(handed.size(), 1);
        QCOMPARE(handed.first().version, QStringLiteral("1.1.0.0"));
        QCOMPARE(w.lbStatus->text(), QStringLiteral("Atualizado para: 1.1.0.0"));
        QCOMPARE(w.lbProgresso->text(), QStringLiteral("Fechando Aplicação..."));
        // After an installation the download folder holds no files.
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList());
        // One sample must read like "Baixado 0.50 Mb / 1.00 Mb      50%", with two decimals and
        // six spaces before the percentage. On failure all samples are printed, joined by "|".
        const QRegularExpression line(QStringLiteral("^Baixado \\d+\\.\\d\\d Mb / \\d+\\.\\d\\d Mb      \\d+%$"));
        QVERIFY2(std::any_of(progress.begin(), progress.end(), [&](const QString &t) { return line.match(t).hasMatch(); }),
                 qPrintable(progress.join(QLatin1Char('|'))));
    }

    // The root step is the helper's own code (as root into a throwaway dpkg root). A package replaced
    // between the window's check and the root step is refused there: nothing installed, the window
    // says why and keeps nothing of it. The genuine package is installed.
    void rootStep_data()
    {
        // swap is "" (leave the package alone), "forged" (change it and re-sign with the other
        // key) or "link" (replace it with a symbolic link). reason is a text the refusal must
        // contain.
        QTest::addColumn<QString>("swap");
        QTest::addColumn<bool>("installs");
        QTest::addColumn<QString>("reason");
        QTest::newRow("genuino") << "" << true << "";
        QTest::newRow("trocado") << "forged" << false << "A assinatura do pacote baixado não confere";
        QTest::newRow("trocado-por-link") << "link" << false << "link simbólico";
    }
    void rootStep()
    {
        QFETCH(QString, swap);
        QFETCH(bool, installs);
        QFETCH(QString, reason);
        // Only the genuine row runs dpkg, so only it needs root. The refused rows run as any user
        // because nothing gets installed.
        if (installs && ::geteuid() != 0)
            QSKIP("installs with dpkg --root as root (CI runs as root)");
        QVERIFY(m_server.publishVersion("1.1.0.0"));
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        // Download, dpkg root and staging folders carry the data tag, so rows share no state.
        const QString dir = m_env->path(QStringLiteral("dl-root-") + tag);
        const QString dpkgRoot = m_env->path(QStringLiteral("dpkg-root-") + tag);
        const QString staging = m_env->path(QStringLiteral("staging-") + tag);
        QVERIFY(makeDpkgRoot(dpkgRoot));
        QVERIFY(QDir().mkpath(staging));
        // The staging folder is made owner-only (read, write, execute) before it is handed to
        // verifyAndInstall.
        QVERIFY(QFile::setPermissions(staging, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        TfrmCheckUpdate w(nullptr, config(m_server.url()));
        w.setDownloadDir(dir);
        w.setCopyCounter([] { return 1; });
        int restarts = 0;
        w.setRestarter([&] { ++restarts; });
        // The swap happens after the window's own check and before the real verifyAndInstall. That
        // call gets the test public key, the staging folder and the throwaway dpkg root.
        w.setRootStep([&](const update::PublishedPackage &p) {
            // The program running as the user does what it likes with its own files now.
            if (swap == QLatin1String("forged")) {
                // Bytes are appended to the package and it is re-signed with the other key, so
                // package and .sig are changed together but do not verify with the test key.
                QFile f(p.packagePath);
                if (f.open(QIODevice::Append))
                    f.write("codigo do atacante");
                f.close();
                UpdateServer::sign(p.packagePath, p.signaturePath, m_env->path(QStringLiteral("other.pem")));
            } else if (swap == QLatin1String("link")) {
                // The package moves elsewhere and a link takes its place. Any old file there is
                // removed first because QFile::rename fails when the target exists.
                const QString elsewhere = m_env->path(QStringLiteral("elsewhere.deb"));
                QFile::remove(elsewhere);
                QFile::rename(p.packagePath, elsewhere);
                QFile::link(elsewhere, p.packagePath);
            }
            return update::rootinstall::verifyAndInstall({ p.packagePath, p.signaturePath, p.version }, UpdateServer::publicKeyPem(),
                                                         staging, { dpkgRoot });
        });
        w.automatic = true;
        w.show();
        if (installs) {
            QTRY_COMPARE_WITH_TIMEOUT(restarts, 1, 30000);
            QCOMPARE(w.lbStatus->text(), QStringLiteral("Atualizado para: 1.1.0.0"));
            // The version recorded in the throwaway dpkg database must be the one that was handed
            // on.
            QCOMPARE(update::rootinstall::installedVersion({ dpkgRoot }).valueOr({}), QStringLiteral("1.1.0.0"));
        } else {
            // A refusal ends with "Desatualizado" and a detail line that starts with the
            // installer's refusal.
            QTRY_COMPARE_WITH_TIMEOUT(w.lbStatus->text(), QStringLiteral("Desatualizado"), 30000);
            QVERIFY2(w.lbDetalhe->text().startsWith(QStringLiteral("O instalador recusou o pacote: ")), qPrintable(w.lbDetalhe->text()));
            QVERIFY2(w.lbDetalhe->text().contains(reason), qPrintable(w.lbDetalhe->text()));
            QVERIFY2(w.lbDetalhe->text().contains(QStringLiteral("Nada foi instalado")), qPrintable(w.lbDetalhe->text()));
            QCOMPARE(w.btnAtualizar->text(), QStringLiteral("Atualizar pelo Site"));
            QCOMPARE(restarts, 0);
            // "?" would mean the query itself failed. An empty string means it worked and found
            // nothing installed.
            QCOMPARE(update::rootinstall::installedVersion({ dpkgRoot }).valueOr(QStringLiteral("?")), QString());
            keepPicture(w, QStringLiteral("atualizacao-recusada"));
        }
        // Nothing of the download stays, and no copy of the root step either.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::System), QStringList());
        // verifyAndInstall must leave the staging folder empty after both success and refusal.
        QCOMPARE(QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // Without a privilege prompt the window shows the command that verifies as root, and keeps the
    // package for it.
    void withoutPrompt()
    {
        // With both display variables unset, canInstallWithPrompt reports false. They are put back
        // at the end only if they held something.
        const QByteArray display = qgetenv("DISPLAY"), wayland = qgetenv("WAYLAND_DISPLAY");
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(!update::canInstallWithPrompt());
        QVERIFY(m_server.publishVersion("1.1.0.0"));
        TfrmCheckUpdate w(nullptr, config(m_server.url()));
        const QString dir = m_env->path(QStringLiteral("dl-sem-prompt"));
        w.setDownloadDir(dir);
        w.setCopyCounter([] { return 1; });
        int restarts = 0;
        w.setRestarter([&] { ++restarts; });
        w.automatic = true;
        w.show();
        // The window finishes by asking one question, which carries the command.
        QTRY_COMPARE_WITH_TIMEOUT(MessageBox::asked().size(), 1, 20000);
        const QString deb = dir + QStringLiteral("/KESTA_1.1.0.0_amd64.deb");
        // Paths are single-quoted and the signature is the package path plus ".sig". The version
        // is the last argument.
        const QString command = QStringLiteral("sudo /usr/libexec/kesta/kesta-instalar-atualizacao '%1' '%1.sig' 1.1.0.0").arg(deb);
        QVERIFY2(MessageBox::asked().first().text.endsWith(command), qPrintable(MessageBox::asked().first().text));
        QCOMPARE(w.lbDetalhe->text(), command);
        QVERIFY(!w.btnAtualizar->isVisible());
        // The package stays in place so that the shown command can use it.
        QVERIFY(QFileInfo::exists(deb));
        QCOMPARE(restarts, 0);
        keepPicture(w, QStringLiteral("atualizacao-comando"));
        if (!display.isEmpty())
            qputenv("DISPLAY", display);
        if (!wayland.isEmpty())
            qputenv("WAYLAND_DISPLAY", wayland);
    }

    // A package whose signature does not verify is never handed on: error state, files removed, and the
    // button then opens the site. A program without a key does not even download.
    void refusedUpdateShowsErrorState_data()
    {
        QTest::addColumn<QByteArray>("published");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("reason");
        QTest::newRow("erro") << QByteArray("1.2.0.0") << true << "assinatura";
        QTest::newRow("sem-chave") << QByteArray("1.1.0.0") << false << "sem a chave";
    }
    void refusedUpdateShowsErrorState()
    {
        QFETCH(QByteArray, published);
        QFETCH(bool, withKey);
        QFETCH(QString, reason);
        QVERIFY(m_server.publishVersion(published));
        TfrmCheckUpdate w(nullptr, config(m_server.url()));
        if (!withKey)
            w.setPublicKey({});
        const QString dir = m_env->path(QStringLiteral("dl2-") + QString::fromLatin1(QTest::currentDataTag()));
        w.setDownloadDir(dir);
        w.setCopyCounter([] { return 1; });
        int installs = 0, sites = 0;
        // Counts root step calls. A refused package must never reach this step.
        w.setRootStep([&](const update::PublishedPackage &) {
            ++installs;
            return Status();
        });
        // In the error state the button must call the site opener instead of the root step.
        w.setSiteOpener([&] { ++sites; });
        w.automatic = true;
        w.show();
        QTRY_COMPARE_WITH_TIMEOUT(w.lbStatus->text(), QStringLiteral("Desatualizado"), 20000);
        QCOMPARE(statusColour(w), QColor(255, 0, 0));
        QCOMPARE(w.lbProgresso->text(), QStringLiteral("Erro ao tentar atualizar!"));
        QVERIFY2(w.lbDetalhe->text().contains(reason), qPrintable(w.lbDetalhe->text()));
        QCOMPARE(w.btnAtualizar->text(), QStringLiteral("Atualizar pelo Site"));
        QVERIFY(w.btnAtualizar->isEnabled());
        QCOMPARE(installs, 0);
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList());
        if (!withKey)
            QVERIFY(!QDir(dir).exists());
        keepPicture(w, QStringLiteral("atualizacao-") + QString::fromLatin1(QTest::currentDataTag()));
        // The progress bar runs down after the error, so it is polled until it reaches 0.
        QTRY_COMPARE(w.pbDownload->value(), 0); // the bar runs down
        w.btnAtualizar->click();
        QCOMPARE(sites, 1);
        QCOMPARE(installs, 0);
    }

    // Another copy running blocks the update before anything is downloaded.
    void otherCopiesBlock()
    {
        // The window is not automatic here, so the test waits for the button and clicks it itself.
        QVERIFY(m_server.publishVersion("1.1.0.0"));
        TfrmCheckUpdate w(nullptr, config(m_server.url()));
        const QString dir = m_env->path(QStringLiteral("dl3"));
        w.setDownloadDir(dir);
        // A count of 2 means another copy is running, which blocks the update.
        w.setCopyCounter([] { return 2; });
        w.show();
        QTRY_VERIFY(w.btnAtualizar->isVisible());
        w.btnAtualizar->click();
        QCOMPARE(MessageBox::asked().size(), 1);
        QCOMPARE(MessageBox::asked().first().text, QStringLiteral("Feche os outros KESTA's abertos neste PC!"));
        // The block comes before any download, so the folder is never created.
        QVERIFY(!QDir(dir).exists());
    }

    // The main window's check asks only for a newer version, and says nothing when it cannot tell.
    void mainWindowCheck_data()
    {
        QTest::addColumn<QByteArray>("published");
        // An empty server string means no URL is configured at all.
        QTest::addColumn<QString>("server"); // "", "ok", "down"
        QTest::addColumn<bool>("asked");
        QTest::newRow("newer") << QByteArray("1.1.0.0") << "ok" << true;
        QTest::newRow("equal") << QByteArray(KESTA_VERSION) << "ok" << false;
        QTest::newRow("older") << QByteArray("0.9.99.99") << "ok" << false;
        QTest::newRow("not a version") << QByteArray("versao nova") << "ok" << false;
        QTest::newRow("unreachable") << QByteArray("1.1.0.0") << "down" << false;
        QTest::newRow("no server set") << QByteArray("1.1.0.0") << "" << false;
    }
    void mainWindowCheck()
    {
        QFETCH(QByteArray, published);
        QFETCH(QString, server);
        QFETCH(bool, asked);
        QVERIFY(m_server.publishVersion(published));
        const QString url = server == QLatin1String("ok") ? m_server.url()
            : server == QLatin1String("down")             ? QStringLiteral("https://127.0.0.1:1")
                                                          : QString();
        // If the question is asked it gets No, so no update starts.
        MessageBox::queueAnswer(QMessageBox::No);
        // The assertions follow this call directly, so the check completes before
        // VerificaAtualizacao returns.
        ui::VerificaAtualizacao(nullptr, config(url));
        QCOMPARE(MessageBox::asked().size(), asked ? 1 : 0);
        if (asked)
            QCOMPARE(MessageBox::asked().first().text, QStringLiteral("Nova Versão 1.1.0.0 disponível. Deseja Atualizar?"));
        // Cleared here as well, because data rows of the same test function share the recorded
        // list.
        MessageBox::clearAsked();
    }
};

// Creates the application object that the windows need and runs every private slot in order.
QTEST_MAIN(TestCheckUpdate)
#include "tst_checkupdate.moc"
