// The portal window against the stand-in portal (tests/support/portal_stand_in.py): real Qt WebEngine,
// real HTTPS with the test PKI, the page converted into a file the program's reader reads back.
// With KESTA_SCREENSHOT_DIR set, the states a person looks at are saved there as PNG files.
#include "common/settings.h"
#include "documents/nfereader.h"
#include "support/nfegen.h"
#include "support/portalpagegen.h"
#include "support/portalstandin.h"
#include "support/testcerts.h"
#include "support/testenv.h"
#include "ui/messagebox.h"
#include "ui/portalwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <unistd.h>

using namespace kesta;
using namespace kesta::ui;
using retrieval::PortalPage;

Q_DECLARE_METATYPE(retrieval::PortalPage)
Q_DECLARE_METATYPE(QWebEngineCertificateError::Type)

namespace {

QSslCertificate certificate(const QString &name)
{
    const QList<QSslCertificate> list = QSslCertificate::fromPath(test::testCert(name), QSsl::Pem);
    return list.isEmpty() ? QSslCertificate() : list.first();
}

void shot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("KESTA_SCREENSHOT_DIR");
    if (dir.isEmpty() || !w)
        return;
    QDir().mkpath(dir);
    w->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// Waits until the window has handled a page of the given kind.
bool waitForPage(TfrmDownloadXMLNFE *w, PortalPage kind, int ms = 30000)
{
    QSignalSpy spy(w, &TfrmDownloadXMLNFE::pageHandled);
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        for (const auto &args : std::as_const(spy))
            if (args.at(0).value<PortalPage>() == kind)
                return true;
        spy.wait(200);
    }
    return false;
}

bool askedContains(const QString &text)
{
    for (const MessageBox::Asked &a : MessageBox::asked())
        if (a.text.contains(text))
            return true;
    return false;
}

class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace

class TestPortalWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<test::PortalStandIn> m_portal;
    documents::NFeDocument m_note; // published as a full query result
    documents::NFeDocument m_printable; // published behind the full view and its printable version
    QString m_unknownKey;

    documents::NFeDocument note(int nNF, int items)
    {
        test::NFeRecipe r;
        r.nNF = nNF;
        r.items = items;
        return documents::readNFeText(test::nfeFile(r))->first();
    }

private slots:
    void initTestCase()
    {
        m_env = std::make_unique<test::TestEnv>();
        m_portal = std::make_unique<test::PortalStandIn>();
        QVERIFY(m_portal->start());
        m_note = note(501, 4);
        m_printable = note(502, 2);
        m_portal->addResult(m_note.chave, test::portalResultHtml(m_note));
        m_portal->addPrintable(m_printable.chave, test::portalResultHtml(m_printable));
        m_unknownKey = note(503, 1).chave;
        m_portal->useInSettings();
        MessageBox::setTestMode(true);
    }

    void cleanupTestCase()
    {
        delete preparedPortalWindow();
        MessageBox::setTestMode(false);
    }

    void init() { MessageBox::clearAsked(); }

    // portal/trusted_cert against a real server: the page loads only when the server's own
    // certificate is the trusted one, valid and naming the host. First of the tests: the browser
    // remembers a certificate it was told to accept for the rest of the process.
    void trustedCertificate_data()
    {
        QTest::addColumn<QString>("served"); // what the server sends, leaf first
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<bool>("loads");
        QTest::newRow("the trusted certificate itself") << "server.crt"
                                                        << "server.key"
                                                        << "server.crt" << true;
        QTest::newRow("another certificate of the trusted authority, which the chain holds") << "sefaz-server-chain.pem"
                                                                                             << "sefaz-server.key"
                                                                                             << "sefaz-ssl.crt" << false;
        QTest::newRow("the trusted certificate, expired") << "server-expired.crt"
                                                          << "server-expired.key"
                                                          << "server-expired.crt" << false;
        QTest::newRow("the trusted certificate, of another host") << "server-otherhost.crt"
                                                                  << "server-otherhost.key"
                                                                  << "server-otherhost.crt" << false;
    }

    void trustedCertificate()
    {
        QFETCH(QString, served);
        QFETCH(QString, key);
        QFETCH(QString, trusted);
        QFETCH(bool, loads);
        test::PortalStandIn portal;
        portal.setServerCertificate(served, key);
        QVERIFY(portal.start());
        qputenv("KESTA_PORTAL_HOST", portal.host().toUtf8());
        qputenv("KESTA_PORTAL_TRUSTED_CERT", test::testCert(trusted).toUtf8());
        auto restore = qScopeGuard([this] { m_portal->useInSettings(); });

        TfrmDownloadXMLNFE w;
        QSignalSpy finished(w.browser(), &QWebEngineView::loadFinished);
        w.show();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.first().at(0).toBool(), loads);
        QCOMPARE(w.queryReady(), loads);
        QCOMPARE(portal.log().contains("GET /portal/consultaRecaptcha.aspx"), loads);
    }

    // The decision itself, for what a local server cannot make the browser report.
    void certificateDecision_data()
    {
        QTest::addColumn<QWebEngineCertificateError::Type>("type");
        QTest::addColumn<QStringList>("chain");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<bool>("accepted");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString portal = QStringLiteral("https://127.0.0.1:4443/portal/consultaRecaptcha.aspx");
        const QStringList leaf { QStringLiteral("server.crt") };
        using E = QWebEngineCertificateError;
        QTest::newRow("unknown issuer") << E::CertificateAuthorityInvalid << leaf << portal << now << true;
        QTest::newRow("name error") << E::CertificateCommonNameInvalid << leaf << portal << now << false;
        QTest::newRow("date error") << E::CertificateDateInvalid << leaf << portal << now << false;
        QTest::newRow("revoked") << E::CertificateRevoked << leaf << portal << now << false;
        QTest::newRow("invalid") << E::CertificateInvalid << leaf << portal << now << false;
        QTest::newRow("after its end") << E::CertificateAuthorityInvalid << leaf << portal << now.addYears(20) << false;
        QTest::newRow("trusted one second in the chain")
            << E::CertificateAuthorityInvalid << QStringList { QStringLiteral("sefaz-server.crt"), QStringLiteral("server.crt") } << portal
            << now << false;
        QTest::newRow("another host") << E::CertificateAuthorityInvalid << leaf << QStringLiteral("https://localhost:4443/portal/") << now
                                      << false;
        QTest::newRow("empty chain") << E::CertificateAuthorityInvalid << QStringList() << portal << now << false;
    }

    void certificateDecision()
    {
        QFETCH(QWebEngineCertificateError::Type, type);
        QFETCH(QStringList, chain);
        QFETCH(QString, url);
        QFETCH(QDateTime, now);
        QFETCH(bool, accepted);
        retrieval::PortalAddress address;
        address.host = QStringLiteral("127.0.0.1:4443");
        address.trustedCertFile = test::testCert(QStringLiteral("server.crt"));
        QList<QSslCertificate> certificates;
        for (const QString &name : chain) {
            certificates << certificate(name);
            QVERIFY(!certificates.last().isNull());
        }
        QCOMPARE(portalCertificateAccepted(type, certificates, QUrl(url), address, now), accepted);
        // No file, nothing accepted.
        address.trustedCertFile.clear();
        QVERIFY(!portalCertificateAccepted(type, certificates, QUrl(url), address, now));
    }

    // BaixaXmlPeloPortal with the window prepared in advance: the key goes in, the user answers the
    // challenge and presses Enter, the result page becomes the file, the window closes with OK.
    void downloadByKey_data()
    {
        QTest::addColumn<bool>("printable");
        QTest::newRow("full query result") << false;
        QTest::newRow("full view, then its printable version") << true;
    }

    void downloadByKey()
    {
        QFETCH(bool, printable);
        const documents::NFeDocument &original = printable ? m_printable : m_note;
        preparePortalWindow(nullptr);
        QPointer<TfrmDownloadXMLNFE> w = preparedPortalWindow();
        QVERIFY(w);
        QVERIFY(!w->isVisible());
        // Prepared hidden, the query page is already there.
        QTRY_VERIFY_WITH_TIMEOUT(w->queryReady(), 30000);

        const QString target = m_env->path(QStringLiteral("saida/nota.xml"));
        bool typed = false;
        QString challengeError;
        connect(w, &TfrmDownloadXMLNFE::pageHandled, w, [&, w](PortalPage kind) {
            if (kind == PortalPage::Result || kind == PortalPage::Printable)
                shot(w, printable ? QStringLiteral("04-printable-converted") : QStringLiteral("03-result-converted"));
        });
        QTimer::singleShot(0, w, [&, w] {
            // Shown: the window put the key into the portal's form and submitted it; the portal asks
            // for the challenge again.
            if (!waitForPage(w, PortalPage::Query))
                return;
            QEventLoop loop;
            w->page()->runJavaScript(QStringLiteral("document.getElementById('erro').textContent"), [&](const QVariant &v) {
                challengeError = v.toString();
                loop.quit();
            });
            loop.exec();
            QTest::keyClicks(w->edtCaptcha, m_portal->challenge().toLower());
            typed = true;
            shot(w, printable ? QStringLiteral("02-key-and-challenge-printable") : QStringLiteral("01-key-and-challenge"));
            QTest::keyClick(w->edtCaptcha, Qt::Key_Return);
        });
        QTimer::singleShot(60000, w, [w] {
            if (w)
                w->reject();
        });
        const bool ok = BaixaXmlPeloPortal(nullptr, original.chave, target);
        QVERIFY2(ok, m_portal->log().right(2000).constData());
        QVERIFY(typed);
        QVERIFY2(challengeError.contains(QStringLiteral("Código da Imagem inválido")), qPrintable(challengeError + m_portal->log()));
        QVERIFY(!w); // destroyed on close
        QVERIFY(preparedPortalWindow()); // and the next one prepared

        auto back = documents::readNFeFile(target);
        QVERIFY2(back.ok(), qPrintable(back.ok() ? QString() : back.error().fullText()));
        const documents::NFeDocument &d = back->first();
        QCOMPARE(d.chave, original.chave);
        QCOMPARE(d.emitente.cpfCnpj(), original.emitente.cpfCnpj());
        QCOMPARE(d.destinatario.cpfCnpj(), original.destinatario.cpfCnpj());
        QCOMPARE(d.total.vNF, original.total.vNF);
        QCOMPARE(d.items.size(), original.items.size());
    }

    void notFound()
    {
        preparePortalWindow(nullptr);
        QPointer<TfrmDownloadXMLNFE> w = preparedPortalWindow();
        QTRY_VERIFY_WITH_TIMEOUT(w->queryReady(), 30000);
        connect(w, &TfrmDownloadXMLNFE::pageHandled, w, [w](PortalPage kind) {
            if (kind == PortalPage::NotFound)
                shot(w, QStringLiteral("05-not-found"));
        });
        QTimer::singleShot(0, w, [&, w] {
            if (!waitForPage(w, PortalPage::Query))
                return;
            QTest::keyClicks(w->edtCaptcha, m_portal->challenge());
            QTest::mouseClick(w->Button1, Qt::LeftButton);
        });
        QTimer::singleShot(60000, w, [w] {
            if (w)
                w->reject();
        });
        const QString target = m_env->path(QStringLiteral("saida/inexistente.xml"));
        QVERIFY(!BaixaXmlPeloPortal(nullptr, m_unknownKey, target));
        QVERIFY(askedContains(TfrmDownloadXMLNFE::notFoundText()));
        QVERIFY(!QFile::exists(target));
    }

    // A key that is no key closes with Cancel; an empty challenge keeps the window open.
    void keyAndChallengeChecks()
    {
        preparePortalWindow(nullptr);
        QPointer<TfrmDownloadXMLNFE> w = preparedPortalWindow();
        bool stayedOpen = false;
        QTimer::singleShot(0, w, [&, w] {
            QTest::mouseClick(w->Button1, Qt::LeftButton); // no challenge typed
            stayedOpen = w->isVisible() && askedContains(TfrmDownloadXMLNFE::emptyChallengeText());
            w->edtChaveNFe->setText(QStringLiteral("3523 0511 2223")); // too short
            QTest::keyClicks(w->edtCaptcha, QStringLiteral("ABCD"));
            QTest::mouseClick(w->Button1, Qt::LeftButton);
        });
        QTimer::singleShot(60000, w, [w] {
            if (w)
                w->reject();
        });
        QVERIFY(!BaixaXmlPeloPortal(nullptr, m_note.chave, QString()));
        QVERIFY(stayedOpen);
        QVERIFY(askedContains(TfrmDownloadXMLNFE::invalidKeyText()));
    }

    // Standalone (the test controls shown): the file goes to the data folder, the window says so
    // and shows the page text and the file; the browser never leaves the portal.
    void standaloneAndNavigation()
    {
        TfrmDownloadXMLNFE w;
        w.setTestControls(true);
        w.show();
        QVERIFY(waitForPage(&w, PortalPage::Query));
        QVERIFY(!w.btnNovaConsulta->isEnabled());

        // A file: page is refused; a script's moves elsewhere (the address, a link it clicks, a new
        // window) open nothing; a link the person clicks opens in the user's browser.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
        const QUrl before = w.page()->url();
        const auto run = [&w](const QString &script) {
            w.page()->runJavaScript(script);
            QTest::qWait(700);
        };
        run(QStringLiteral("location.href='file:///etc/hostname'"));
        run(QStringLiteral("location.href='https://example.com/script'"));
        run(QStringLiteral("setTimeout(function(){location.replace('https://example.com/depois')},10)"));
        run(QStringLiteral("var a=document.createElement('a');a.id='fora';a.href='https://example.com/fora';a.textContent='fora';"
                           "a.style.cssText='position:fixed;left:0;top:0;width:400px;height:120px;display:block;background:#ff0';"
                           "document.body.appendChild(a);a.click()"));
        run(QStringLiteral("window.open('https://example.com/janela')"));
        QVERIFY2(catcher.urls.isEmpty(), qPrintable(catcher.urls.value(0).toString()));
        QCOMPARE(w.page()->url(), before);
        QWidget *input = w.browser()->focusProxy();
        QVERIFY(input);
        QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(60, 40));
        QTRY_COMPARE_WITH_TIMEOUT(catcher.urls.size(), 1, 10000);
        QCOMPARE(catcher.urls.first(), QUrl(QStringLiteral("https://example.com/fora")));
        QCOMPARE(w.page()->url(), before);
        // The click was spent on that link: a script's move a moment later stays refused.
        run(QStringLiteral("document.getElementById('fora').click()"));
        QCOMPARE(catcher.urls.size(), 1);

        w.edtChaveNFe->setText(m_note.chave);
        QTest::keyClicks(w.edtCaptcha, m_portal->challenge());
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        QVERIFY(waitForPage(&w, PortalPage::Result));
        const QString expected = QDir(m_env->dataDir()).filePath(m_note.chave + QStringLiteral("-nfe.xml"));
        QCOMPARE(w.lastFile(), expected);
        QVERIFY(documents::readNFeFile(expected).ok());
        QVERIFY(askedContains(QStringLiteral("XML ") + expected + QStringLiteral(" gerado com sucesso!")));
        QVERIFY(w.Memo2->toPlainText().contains(QStringLiteral("Dados do Emitente")));
        QVERIFY(w.btnNovaConsulta->isEnabled());
        QVERIFY(w.isVisible()); // standalone: stays open
        w.pgTeste->setCurrentIndex(1);
        QTest::qWait(1500);
        shot(&w, QStringLiteral("06-standalone-xml"));
        w.pgTeste->setCurrentIndex(2);
        shot(&w, QStringLiteral("07-sobre"));

        // "Gerar XML" converts the page again; "Nova Consulta" goes back to the query.
        QFile::remove(expected);
        QTest::mouseClick(w.btnGerarXml, Qt::LeftButton);
        QVERIFY(QFile::exists(expected));
        QTest::mouseClick(w.btnNovaConsulta, Qt::LeftButton);
        QVERIFY(waitForPage(&w, PortalPage::Query));
        QVERIFY(w.Memo2->toPlainText().isEmpty());
        QVERIFY(w.edtCaptcha->text().isEmpty());
    }
};

int main(int argc, char *argv[])
{
    // Chromium's sandbox does not run as root.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPortalWindow t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_portalwindow.moc"
