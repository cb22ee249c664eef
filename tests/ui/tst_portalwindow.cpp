// The portal window against the stand-in portal (tests/support/portal_stand_in.py): real Qt WebEngine,
// real HTTPS with the test PKI, the page converted into a file the program's reader reads back.
// With KESTA_SCREENSHOT_DIR set, the states a person looks at are saved there as PNG files.
#include "common/settings.h"
#include "documents/nfereader.h"
#include "support/nfegen.h"
#include "support/portalpagegen.h"
#include "support/portalstandin.h"
#include "support/testenv.h"
#include "ui/messagebox.h"
#include "ui/portalwindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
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

namespace {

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

        // A file: page and a page elsewhere: the first is refused, the second opens outside.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        const QUrl before = w.page()->url();
        w.page()->runJavaScript(QStringLiteral("location.href='file:///etc/hostname'"));
        QTest::qWait(500);
        w.page()->runJavaScript(QStringLiteral("location.href='https://example.com/fora'"));
        QTRY_COMPARE_WITH_TIMEOUT(catcher.urls.size(), 1, 10000);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(catcher.urls.first(), QUrl(QStringLiteral("https://example.com/fora")));
        QCOMPARE(w.page()->url(), before);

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
