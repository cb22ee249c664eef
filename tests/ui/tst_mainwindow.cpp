/*
 * Drives the note viewer's main window through QtTest. The tests check its buttons' captions,
 * hints and visibility, its fixed texts and colours, and what each button or key does once a
 * behaviour is plugged in through the window's setters. initTestCase routes the test scheme and
 * file addresses to a UrlCatcher, so opening the manual or the notes folder is recorded and
 * nothing is launched. cleanup empties those addresses and the message boxes captured in test mode
 * after every test. NoLauncher strips the desktop environment and the file handler so the fallback
 * paths show, and withoutLauncher registers the handler again once it is done.
 */
#include "support/dbfixture.h"

#include "common/paths.h"
#include "database/dmnota.h"
#include "ui/appstyle.h"
#include "ui/mainwindow.h"
#include "ui/manualwindow.h"
#include "ui/messagebox.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QtTest>

using kesta::ui::MessageBox;
using kesta::ui::TKESTA_PRINCIPAL;

// A machine without a desktop launcher for local files: no desktop named, no xdg-open on the path, no
// handler of the program's own. Undone when it goes.
class NoLauncher
{
public:
    // Each listed variable is saved with its value and with whether it was set at all, so the
    // destructor can tell an empty variable from an absent one, and is then unset.
    NoLauncher()
    {
        for (const char *name : {"PATH", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
            m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            qunsetenv(name);
        }
        // PATH becomes the fresh, empty temporary directory, so no launcher program can be found
        // on it while this object lives.
        qputenv("PATH", m_emptyDir.path().toUtf8());
        // This also removes the UrlCatcher that initTestCase registered for file addresses. The
        // destructor does not restore it, so the caller must register it again, as withoutLauncher
        // does at its end.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }
    // A variable that was unset before is unset again rather than set to an empty value. The
    // temporary directory is removed afterwards, when the members are destroyed.
    ~NoLauncher()
    {
        for (const Saved &v : m_saved) {
            if (v.set)
                qputenv(v.name, v.value);
            else
                qunsetenv(v.name);
        }
    }

private:
    // name points at the string literals of the constructor's list, which have static storage, so
    // it stays valid for the object's whole life.
    struct Saved
    {
        const char *name;
        QByteArray value;
        bool set;
    };
    QList<Saved> m_saved;
    // The directory is built before the constructor body runs, so its path already exists when
    // PATH is pointed at it.
    QTemporaryDir m_emptyDir;
};

// Receives the addresses the program asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Filled in the order the program asked to open them; cleanup empties it after each test.
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this slot by the name "open" given to setUrlHandler, so renaming it
    // breaks every handler registration.
    void open(const QUrl &url) { urls << url; }
};

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void buttons_data();
    void buttons();
    void layoutTexts();
    void notYetAvailableUntilWired();
    void conciliationFollowsNoteCount();
    void f1OpensManualFromAnyWindow();
    void folderButtonOpensNotesFolder();
    void withoutLauncher();
    void firstActivationRunsOnce();
    void mainCertificateWithinReach();
    void noteCountErrorIsShown();
    void screenshot();

private:
    UrlCatcher m_catcher;
};

// In test mode MessageBox records each box instead of showing it, and asked() returns what was
// recorded. Both schemes lead to m_catcher for the whole run.
void TestMainWindow::initTestCase()
{
    MessageBox::setTestMode(true);
    QDesktopServices::setUrlHandler(QStringLiteral("kestatest"), &m_catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_catcher, "open");
}

// Runs after every test function. Without it, counts such as asked().size() == 1 would include
// boxes and addresses left over from earlier tests.
void TestMainWindow::cleanup()
{
    MessageBox::clearAsked();
    m_catcher.urls.clear();
}

// Each row gives a tool button's object name, its caption with embedded line breaks, its tool tip
// and whether it is visible once the window is shown. The last three rows are hidden, and the
// manual button has no tool tip.
void TestMainWindow::buttons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<bool>("visible");
    QTest::newRow("EmitDest") << "btnEmitDest" << "Gerenciar\nCertificados" << "Certificados de Destinatários" << true;
    QTest::newRow("BaixaResumo") << "btnBaixaResumo" << "Baixar Resumo\nde Notas\n(SEFAZ)"
                                 << "Baixar Resumo das Notas Fiscais emitidas até os 3 últimos meses direto da SEFAZ" << true;
    QTest::newRow("Notas") << "btnNotas" << "Ver Notas" << "Lista de Notas" << true;
    QTest::newRow("ControleEntrega") << "btnControleEntrega" << "Controle de\nDt. de Entrega" << "Conciliar Data de Entrega de Notas" << true;
    QTest::newRow("ControleContabilizacao") << "btnControleContabilizacao" << "Controle de\nDt. de Contabilização"
                                            << "Conciliar Data de Contabilização de Notas" << true;
    QTest::newRow("ImportarXML") << "btnImportarXML" << "Importar\n XML" << "Carregar o arquivo XML de uma NF-e" << true;
    QTest::newRow("BaixaEspecifica") << "btnBaixaEspecifica" << "Baixar Nota\nEspecífica\n(CHAVE)" << "Baixar Nota através da chave de acesso" << false;
    QTest::newRow("Folder") << "btnFolder" << "Pasta de Arquivos" << "Abre Pasta de Arquivos XML" << false;
    QTest::newRow("Manual") << "btnManual" << "F1 - Manual" << "" << false;
}

void TestMainWindow::buttons()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, hint);
    QFETCH(bool, visible);
    TKESTA_PRINCIPAL w;
    // isVisible is false for every widget of a window that was never shown, so the visibility
    // column could not be told apart without this.
    w.show();
    auto *b = w.findChild<QToolButton *>(name);
    QVERIFY(b);
    QCOMPARE(b->text(), caption);
    QCOMPARE(b->toolTip(), hint);
    QCOMPARE(b->isVisible(), visible);
    QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    QVERIFY(b->autoRaise());
    QVERIFY(!b->icon().isNull());
}

void TestMainWindow::layoutTexts()
{
    TKESTA_PRINCIPAL w;
    QCOMPARE(w.windowTitle(), QStringLiteral("KESTA - Visualizador de NF-e 1.0.0.1"));
    QCOMPARE(w.lbCertificado->text(), QStringLiteral("<nenhum certificado selecionado>"));
    QVERIFY(w.lbCertificado->alignment() & Qt::AlignRight);
    QCOMPARE(w.statusText(), QString()); // the design text is emptied at creation

    // The note label is found by its exact text, not by an object name. noteFound makes the test
    // fail if no label carries that text.
    bool noteFound = false;
    for (QLabel *l : w.findChildren<QLabel *>()) {
        if (l->text() == QStringLiteral("O servidor da Sefaz permite consultar as NF-e's dos últimos 3 meses.")) {
            noteFound = true;
            QCOMPARE(l->palette().color(QPalette::WindowText), QColor(128, 0, 0));
            QVERIFY(l->alignment() & Qt::AlignHCenter);
        }
    }
    QVERIFY(noteFound);
    QCOMPARE(w.centralWidget()->palette().color(QPalette::Window), QColor(191, 219, 255));

    QCOMPARE(w.actionEmitDest()->text(), QStringLiteral("Emit. / Dest."));
    QCOMPARE(w.actionEmitDest()->toolTip(), QStringLiteral("Cadastro de Emitentes e Destinatários"));
    QCOMPARE(w.actionAtualizaTudo()->text(), QStringLiteral("Atualiza Tudo"));
    QCOMPARE(w.actionCertificadoDigital()->text(), QStringLiteral("Certificado Digital"));

    // The text goes into the status bar's label named StatusBar1Panel0; statusText reads it back,
    // and at creation it is empty.
    w.setStatusText(QStringLiteral("3 nota(s) adicionada(s)"));
    QCOMPARE(w.statusBar()->findChild<QLabel *>(QStringLiteral("StatusBar1Panel0"))->text(), QStringLiteral("3 nota(s) adicionada(s)"));
}

void TestMainWindow::notYetAvailableUntilWired()
{
    TKESTA_PRINCIPAL w;
    w.show();
    w.button(TKESTA_PRINCIPAL::Button::Notas)->click();
    // Notas has no action plugged in, so clicking it gives exactly one Information box with the
    // not-yet-available text.
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().text, kesta::ui::notYetAvailableText());
    QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Information);

    // A wired button runs its action and shows nothing.
    MessageBox::clearAsked();
    int runs = 0;
    // The same callback serves the button and the menu action actionAtualizaTudo, so one click and
    // one trigger bring runs to 2 with no box shown.
    w.setAction(TKESTA_PRINCIPAL::Button::BaixaResumo, [&runs] { ++runs; });
    w.button(TKESTA_PRINCIPAL::Button::BaixaResumo)->click();
    w.actionAtualizaTudo()->trigger();
    QCOMPARE(runs, 2);
    QVERIFY(MessageBox::asked().isEmpty());
}

void TestMainWindow::conciliationFollowsNoteCount()
{
    kesta::test::DbFixture db;
    KESTA_REQUIRE_DB(db);
    // The window counts notes through the global DmNota instance. The guard is declared after db,
    // so it runs first on any exit, including a failed check, and the global never points at a
    // destroyed fixture.
    kesta::db::DmNota::setInstance(&db.dm());
    auto unset = qScopeGuard([] { kesta::db::DmNota::setInstance(nullptr); });

    TKESTA_PRINCIPAL w;
    w.show();
    QList<int> opened;
    // The callback receives the item chosen: ControleEntrega gives 0 and ControleContabilizacao
    // gives 1, as the final comparison shows.
    w.setConciliation([&opened](int item) { opened << item; });

    // No note stored: nothing happens, not even a message.
    w.button(TKESTA_PRINCIPAL::Button::ControleEntrega)->click();
    w.button(TKESTA_PRINCIPAL::Button::ControleContabilizacao)->click();
    QVERIFY(opened.isEmpty());
    QVERIFY(MessageBox::asked().isEmpty());

    // A single row holding only the client number and key is enough to make the count non-zero, so
    // both buttons open their conciliation.
    auto ins = db.conn().exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE) VALUES (?, ?)"),
                              {qlonglong(12345678000195LL), QStringLiteral("35240112345678000195550010000001231000001234")});
    // error() is only read when the insert failed; on success the message is an empty string.
    QVERIFY2(ins.ok(), ins.ok() ? "" : qPrintable(ins.error().fullText()));
    w.button(TKESTA_PRINCIPAL::Button::ControleEntrega)->click();
    w.button(TKESTA_PRINCIPAL::Button::ControleContabilizacao)->click();
    QCOMPARE(opened, (QList<int>{0, 1}));
}

void TestMainWindow::f1OpensManualFromAnyWindow()
{
    // KESTA_MANUAL_URL overrides the manual's address. The kestatest scheme leads to m_catcher,
    // and the guard unsets the variable on every exit.
    qputenv("KESTA_MANUAL_URL", "kestatest://manual/pagina");
    auto unset = qScopeGuard([] { qunsetenv("KESTA_MANUAL_URL"); });
    TKESTA_PRINCIPAL w;
    w.show();

    // Another window of the program, with the focus in a text box.
    QDialog other;
    // The focus is in a line edit of another top-level window. F1 must still open the manual and
    // be consumed, leaving the edit empty, while an ordinary key types as usual.
    auto *edit = new QLineEdit(&other);
    (new QVBoxLayout(&other))->addWidget(edit);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_F1);
    QCOMPARE(m_catcher.urls, (QList<QUrl>{QUrl(QStringLiteral("kestatest://manual/pagina"))}));
    QVERIFY(edit->text().isEmpty());

    // Other keys are left alone.
    QTest::keyClick(edit, Qt::Key_A);
    QCOMPARE(edit->text(), QStringLiteral("a"));
    QCOMPARE(m_catcher.urls.size(), 1);

    // Without an address set, the manual installed with the program.
    qunsetenv("KESTA_MANUAL_URL");
    QTest::keyClick(edit, Qt::Key_F1);
    QCOMPARE(m_catcher.urls.size(), 2);
    // With no override, the address is the installed manual file, and that file must exist in the
    // build tree for the last check to pass.
    QVERIFY(m_catcher.urls.last().isLocalFile());
    QCOMPARE(m_catcher.urls.last().toLocalFile(), kesta::paths::manualFile());
    QVERIFY(QFileInfo(m_catcher.urls.last().toLocalFile()).isFile());
}

void TestMainWindow::folderButtonOpensNotesFolder()
{
    kesta::test::TestEnv env;
    TKESTA_PRINCIPAL w;
    w.button(TKESTA_PRINCIPAL::Button::Folder)->click();
    // The folder is Arquivos_de_Notas inside TestEnv's data directory, and it exists as a
    // directory after the click.
    const QString expected = QDir(env.dataDir()).filePath(QStringLiteral("Arquivos_de_Notas"));
    QCOMPARE(m_catcher.urls, (QList<QUrl>{QUrl::fromLocalFile(expected)}));
    QVERIFY(QFileInfo(expected).isDir());
}

// Nothing to open local files with: F1 shows the installed manual in the program's own window (its
// pages, pictures and history working), once however often F1 is pressed; "Pasta de Arquivos" says
// where the folder is. Nothing fails in silence.
void TestMainWindow::withoutLauncher()
{
    kesta::test::TestEnv env;
    TKESTA_PRINCIPAL w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Declared outside the inner block so the manual window outlives NoLauncher and can be deleted
    // once the environment is restored.
    kesta::ui::TKESTA_MANUAL *manual = nullptr;
    {
        NoLauncher none;
        QTest::keyClick(&w, Qt::Key_F1);
        // Returns the last visible TKESTA_MANUAL among the top-level widgets. A second F1 must
        // give back the same pointer, showing that no second window was made.
        const auto find = [] {
            kesta::ui::TKESTA_MANUAL *found = nullptr;
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *m = qobject_cast<kesta::ui::TKESTA_MANUAL *>(top); m && m->isVisible())
                    found = m;
            return found;
        };
        manual = find();
        QVERIFY(manual);
        QCOMPARE(manual->currentPage().toLocalFile(), kesta::paths::manualFile());
        QVERIFY(manual->browser->toPlainText().contains(QStringLiteral("Manual do KESTA")));
        QCOMPARE(manual->windowTitle(), manual->browser->documentTitle());
        QVERIFY(MessageBox::asked().isEmpty());

        // Its links go to its own pages; its pictures are there.
        emit manual->browser->anchorClicked(QUrl(QStringLiteral("notas.html")));
        QCOMPARE(manual->currentPage().fileName(), QStringLiteral("notas.html"));
        // The picture is looked up relative to the new page. A valid variant means the document
        // loaded the image from the manual's folder.
        const QVariant picture = manual->browser->document()->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("img/notas.png")));
        QVERIFY(picture.isValid());
        // One navigation puts index.html in the history, which enables btnVoltar; clicking it goes
        // back there.
        QVERIFY(manual->btnVoltar->isEnabled());
        manual->btnVoltar->click();
        QCOMPARE(manual->currentPage().fileName(), QStringLiteral("index.html"));

        // F1 again: the same window, in front.
        QTest::keyClick(manual, Qt::Key_F1);
        QCOMPARE(find(), manual);

        const QString folder = QDir(env.dataDir()).filePath(QStringLiteral("Arquivos_de_Notas"));
        w.button(TKESTA_PRINCIPAL::Button::Folder)->click();
        // With no launcher, the folder button shows exactly one box whose text names the folder
        // path.
        QCOMPARE(MessageBox::asked().size(), 1);
        QCOMPARE(MessageBox::asked().first().text, kesta::ui::folderNotOpenedText(folder));
        QVERIFY(MessageBox::asked().first().text.contains(folder));
    }
    delete manual;
    // NoLauncher removed this handler, so it is registered again for the tests that follow.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_catcher, "open");
}

void TestMainWindow::firstActivationRunsOnce()
{
    TKESTA_PRINCIPAL w;
    int loads = 0, checks = 0;
    // The loader and the update check run on the window's first activation. The check asserts that
    // the loader already ran once, which fixes their order.
    w.setCertificateLoader([&loads]() -> std::optional<QString> {
        ++loads;
        return QStringLiteral("Certificado para utilização: EMPRESA TESTE LTDA");
    });
    w.setUpdateCheck([&checks, &loads] {
        QCOMPARE(loads, 1); // the certificate comes first
        ++checks;
    });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // QTRY because the first-activation work runs after the window is exposed, not inside show().
    QTRY_COMPARE(checks, 1);
    QCOMPARE(w.lbCertificado->text(), QStringLiteral("Certificado para utilização: EMPRESA TESTE LTDA"));

    // Hiding, showing and activating again must not repeat either step: both counters stay at 1.
    w.hide();
    w.show();
    w.activateWindow();
    QTest::qWait(50);
    QCOMPARE(loads, 1);
    QCOMPARE(checks, 1);

    // A loader with no text keeps the design text.
    TKESTA_PRINCIPAL w2;
    // nullopt means no text at all, so the label keeps the design placeholder set at construction.
    w2.setCertificateLoader([]() -> std::optional<QString> { return std::nullopt; });
    w2.show();
    QTRY_VERIFY(w2.firstActivationDone());
    // A short extra wait lets any late label update land before the label is checked.
    QTest::qWait(20);
    QCOMPARE(w2.lbCertificado->text(), QStringLiteral("<nenhum certificado selecionado>"));
}

// A new database has no main certificate: the label says how to choose one, and a visible button does it.
void TestMainWindow::mainCertificateWithinReach()
{
    TKESTA_PRINCIPAL w;
    int chosen = 0;
    w.setCertificateChoice([&chosen] { ++chosen; });
    // An empty string, unlike nullopt, means there is no main certificate. The label then shows
    // noMainCertificateText and btnCertificadoPrincipal becomes visible.
    w.setCertificateLoader([]() -> std::optional<QString> { return QString(); }); // no CERT row
    w.show();
    QTRY_VERIFY(w.firstActivationDone());
    QTRY_COMPARE(w.lbCertificado->text(), TKESTA_PRINCIPAL::noMainCertificateText());
    QVERIFY(w.btnCertificadoPrincipal->isVisible());
    w.btnCertificadoPrincipal->click();
    QCOMPARE(chosen, 1);
    QVERIFY(MessageBox::asked().isEmpty());
}

// A database that cannot count its notes says so instead of doing nothing.
void TestMainWindow::noteCountErrorIsShown()
{
    TKESTA_PRINCIPAL w;
    w.show();
    QList<int> opened;
    w.setConciliation([&opened](int item) { opened << item; });
    // The counter replaces the database count. An error result must give one Critical box carrying
    // the error's text and must not open the conciliation.
    w.setNoteCounter([]() -> kesta::Result<int> {
        return kesta::makeError(QStringLiteral("db.query"), QStringLiteral("Unable to complete network request to host \"srv\"."));
    });
    w.button(TKESTA_PRINCIPAL::Button::ControleEntrega)->click();
    QVERIFY(opened.isEmpty());
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Critical);
    QVERIFY(MessageBox::asked().first().text.contains(QStringLiteral("Unable to complete network request")));
}

void TestMainWindow::screenshot()
{
    TKESTA_PRINCIPAL w;
    w.setStatusText(QStringLiteral("12 nota(s) adicionada(s)"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // With no build directory known, the picture goes under the current directory. mkpath creates
    // the screenshots folder first so save can succeed.
    const QString out = QDir(kesta::test::buildDir().isEmpty() ? QDir::currentPath() : kesta::test::buildDir())
                            .filePath(QStringLiteral("screenshots/main-window.png"));
    QDir().mkpath(QFileInfo(out).path());
    QVERIFY(w.grab().save(out));
    qInfo("screenshot: %s", qPrintable(out));
}

// Creates the application object and runs every private slot. The moc include is needed because
// the Q_OBJECT classes live in this .cpp file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
