// The mail window offscreen: a note's XML sent through the local SMTP server and read back, the
// stages on the progress bar, the subject counter, the failed login that leaves the window open, and
// the notes list's button that opens it for the marked notes.

#include "ui/enviaemail.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"

#include "companies/passwordsource.h"
#include "documents/nfeimport.h"
#include "mail/notemail.h"

#include "support/dbfixture.h"
#include "support/nfegen.h"
#include "support/smtpserver.h"
#include "support/testcerts.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace kesta;
using namespace kesta::ui;

namespace {

// Held in a qint64 because 11444777000161 does not fit in an int. It is added as a recipient once,
// in initTestCase.
constexpr qint64 kRecipient = 11444777000161LL;
// The login the SMTP test server accepts.
const QString kUser = QStringLiteral("joao@example.com");
// The right password for the test server. sendsTheNote checks that it never lands in the EMAIL
// table.
const QString kPassword = QStringLiteral("senha-da-janela-77");

// Looks up a child by object name. When none is found it warns with the name and returns null, so
// a renamed widget shows up in the test output.
template <typename T> T *child(QWidget *w, const char *name)
{
    T *c = w->findChild<T *>(QLatin1String(name));
    if (!c)
        qWarning("no child %s", name);
    return c;
}

// A saved screenshot, for a person to look at (KESTA_TEST_SCREENSHOTS, else the temporary folder).
void saveScreenshot(QWidget *w, const QString &name)
{
    // The KESTA_TEST_SCREENSHOTS folder if it is set, otherwise the system temporary folder.
    QString dir = qEnvironmentVariable("KESTA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::tempPath();
    const QString path = QDir(dir).filePath(name);
    // A failure here returns only from this helper, but QTest still marks the calling case as
    // failed.
    QVERIFY(w->grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));
}

} // namespace

class TestMailWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::DbFixture> m_db;
    // Filled in import order, 4321 then 4322. first() is the note behind the subject "Nota Fiscal
    // 4321".
    QList<mail::NoteToMail> m_notes;

    // Fills every account field except the recipients. The host is loopback with STARTTLS checked,
    // so the login goes to the local test server on the given port.
    void fillAccount(TKESTA_ENVIA_EMAIL &w, quint16 port, const QString &password)
    {
        child<QLineEdit>(&w, "edEMAIL")->setText(QStringLiteral("kesta@example.com"));
        child<QLineEdit>(&w, "edNOME")->setText(QStringLiteral("Depósito Fiscal Ltda"));
        child<QLineEdit>(&w, "edHOST")->setText(QStringLiteral("127.0.0.1"));
        child<QLineEdit>(&w, "edPORT")->setText(QString::number(port));
        child<QCheckBox>(&w, "edSETTLS")->setChecked(true);
        child<QLineEdit>(&w, "edUSERNAME")->setText(kUser);
        child<QLineEdit>(&w, "edSENHA")->setText(password);
    }

private slots:
    void initTestCase()
    {
        MessageBox::setTestMode(true);
        QVERIFY(!test::testCertsDir().isEmpty());
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        m_db = std::make_unique<test::DbFixture>();
        KESTA_REQUIRE_DB(*m_db);
        // The global instance points into m_db. cleanupTestCase clears it before the fixture is
        // destroyed, so no dangling pointer is left.
        db::DmNota::setInstance(&m_db->dm());
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kRecipient, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        for (int n : { 4321, 4322 }) {
            test::NFeRecipe recipe;
            // nNF is the number the subject shows: 4321 gives "Nota Fiscal 4321".
            recipe.nNF = n;
            const QString path = m_db->env().path(QStringLiteral("in-%1.xml").arg(n));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(test::nfeFile(recipe));
            file.close();
            documents::NFeImporter importer(m_db->dm());
            // A non-fatal import is followed by a lookup by key. A successful lookup proves the
            // note was actually stored.
            QVERIFY(!importer.importFiles({ path }).fatal);
            auto note = mail::noteByKey(m_db->conn(), test::nfeKey(recipe));
            QVERIFY(note.ok());
            m_notes.append(*note);
        }
    }

    void cleanupTestCase()
    {
        // Cleared first, while the fixture it points into still exists.
        db::DmNota::setInstance(nullptr);
        m_db.reset();
    }

    // Each case starts with no recorded boxes, so asked().size() counts only its own.
    void init() { MessageBox::clearAsked(); }

    // An empty account table, the account typed and the note sent: the counter bumped before the
    // send, every stage on the bar, the message read back as sent, no password in the database.
    void sendsTheNote()
    {
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, kPassword));
        companies::SessionPasswordSource passwords;
        TKESTA_ENVIA_EMAIL w(m_db->dm(), passwords);
        w.setNotes({ m_notes.first() });
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QStringLiteral("Enviar Email"));
        // With no saved account yet, the TLS box shows its default state.
        QVERIFY(child<QCheckBox>(&w, "edSETTLS")->isChecked()); // a new account asks for STARTTLS
        QCOMPARE(child<QLineEdit>(&w, "edAssunto")->text(), QStringLiteral("Nota Fiscal 4321"));
        QCOMPARE(child<QLineEdit>(&w, "edAnexo")->text(), m_notes.first().path);
        QVERIFY(child<QLineEdit>(&w, "edAnexo")->isReadOnly());
        // The bar's maximum of 11 is the number of stages the send steps through.
        QCOMPARE(child<QProgressBar>(&w, "ProgressBar1")->maximum(), 11);

        fillAccount(w, server.port(), kPassword);
        child<QLineEdit>(&w, "edPara")->setText(QStringLiteral("a@example.com; b@example.com"));
        child<QLineEdit>(&w, "edCCO")->setText(QStringLiteral("oculto@example.com"));
        // The ending " - 9" makes the counter visible. The send raises it to " - 10" before going
        // out, and the server receives " - 10".
        child<QLineEdit>(&w, "edAssunto")->setText(QStringLiteral("Nota Fiscal 4321 - 9"));
        child<QPlainTextEdit>(&w, "edTexto")->setPlainText(QStringLiteral("Prezados,\nsegue a nota fiscal.\nAtt."));
        QCOMPARE(child<QCheckBox>(&w, "cbDanfe")->text(), QStringLiteral("Anexar DANFE (PDF)"));
        child<QCheckBox>(&w, "cbDanfe")->setChecked(true);
        saveScreenshot(&w, QStringLiteral("kesta-enviar-email.png"));

        QList<int> bar;
        QStringList texts;
        // Every value and status message is collected, not just the last one, so the full stage
        // order can be compared.
        connect(child<QProgressBar>(&w, "ProgressBar1"), &QProgressBar::valueChanged, this, [&](int v) { bar.append(v); });
        connect(w.statusBar(), &QStatusBar::messageChanged, this, [&](const QString &t) { texts.append(t); });
        QSignalSpy finished(&w, &TKESTA_ENVIA_EMAIL::sendFinished);
        QTest::mouseClick(child<QPushButton>(&w, "Button1"), Qt::LeftButton);
        // True right after the click: the click handler has returned while the send is still
        // running.
        QVERIFY(w.isSending()); // the send runs off this thread: the click has returned
        // Waits up to 30 s, running the event loop meanwhile, so queued progress updates still
        // reach the connected lambdas.
        QVERIFY(finished.wait(30000));
        // If the send fails, the last box's text is printed as the failure message.
        QVERIFY2(finished.first().first().toBool(),
                 qPrintable(MessageBox::asked().isEmpty() ? QString() : MessageBox::asked().last().text));

        QCOMPARE(child<QLineEdit>(&w, "edAssunto")->text(), QStringLiteral("Nota Fiscal 4321 - 10"));
        // The bar shows 1 and 0 before the stages, then one step per stage from 1 to the maximum
        // of 11, and 0 once finished.
        QCOMPARE(bar, QList<int>({ 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0 }));
        QCOMPARE(texts.last(), QStringLiteral("Email Enviado."));
        QVERIFY(texts.contains(QStringLiteral("Logando no servidor de e-mail.")));
        QVERIFY(texts.contains(QStringLiteral("Processando lista BCC.")));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Email Enviado."));
        QVERIFY(MessageBox::asked().isEmpty());

        const QList<test::ReceivedMail> got = server.messages();
        QCOMPARE(got.size(), 1);
        const test::ReceivedMail &m = got.first();
        // Set because the session switched to TLS through STARTTLS.
        QVERIFY(m.tls);
        QCOMPARE(m.subject, QStringLiteral("Nota Fiscal 4321 - 10"));
        QCOMPARE(m.to,
                 (QList<QPair<QString, QString>> { { QStringLiteral("a@example.com"), QStringLiteral("a@example.com") },
                                                   { QStringLiteral("b@example.com"), QStringLiteral("b@example.com") } }));
        // The hidden copy shows up among the envelope recipients, as the last RCPT TO.
        QCOMPARE(m.rcptTos.last(), QStringLiteral("oculto@example.com"));
        // The newlines typed in the editor arrive as CRLF in the body.
        QCOMPARE(m.body, QStringLiteral("Prezados,\r\nsegue a nota fiscal.\r\nAtt."));
        // The XML comes first and the DANFE second, only because cbDanfe was checked. Both are
        // named after the note's key.
        QCOMPARE(m.attachments.size(), 2);
        QCOMPARE(m.attachments.at(1).fileName, m_notes.first().chave + QStringLiteral(".pdf"));
        QVERIFY(m.attachments.at(1).data.startsWith("%PDF-"));
        QCOMPARE(m.attachments.first().fileName, m_notes.first().chave + QStringLiteral(".xml"));
        QCOMPARE(m.attachments.first().disposition, QStringLiteral("inline"));
        QFile stored(m_notes.first().path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // The inline XML must match the stored file byte for byte.
        QCOMPARE(m.attachments.first().data, stored.readAll());

        // "Enviar" saved the account first; the password is nowhere in the table.
        auto rows = m_db->conn().query(QStringLiteral("SELECT HOST, SETTLS, SENHA FROM EMAIL"));
        QCOMPARE(rows->size(), 1);
        QCOMPARE(rows->value(0, QStringLiteral("SETTLS")).toString(), QStringLiteral("S"));
        // The account row was saved with SENHA null, and the password field is emptied after the
        // send.
        QVERIFY(rows->value(0, QStringLiteral("SENHA")).isNull());
        QVERIFY(child<QLineEdit>(&w, "edSENHA")->text().isEmpty());
        saveScreenshot(&w, QStringLiteral("kesta-enviar-email-enviado.png"));
    }

    // A refused login: the server's reason in a box, the Part's status, the bar at 0, the window
    // open; the next press with the right password goes through.
    void failedLoginKeepsTheWindow()
    {
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, kPassword));
        companies::SessionPasswordSource passwords;
        TKESTA_ENVIA_EMAIL w(m_db->dm(), passwords);
        w.setNotes({ m_notes.first() });
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The host comes from the account that sendsTheNote saved, so this case relies on running
        // after it, in declaration order.
        QCOMPARE(child<QLineEdit>(&w, "edHOST")->text(), QStringLiteral("127.0.0.1")); // the saved account
        fillAccount(w, server.port(), QStringLiteral("errada"));
        child<QLineEdit>(&w, "edPara")->setText(QStringLiteral("a@example.com"));
        QSignalSpy finished(&w, &TKESTA_ENVIA_EMAIL::sendFinished);
        QTest::mouseClick(child<QPushButton>(&w, "Button1"), Qt::LeftButton);
        QVERIFY(finished.wait(30000));
        QVERIFY(!finished.first().first().toBool());
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Erro ao tentar enviar Email"));
        // After a failed send the bar goes back to 0 and the window stays open for a retry.
        QCOMPARE(child<QProgressBar>(&w, "ProgressBar1")->value(), 0);
        QCOMPARE(MessageBox::asked().size(), 1);
        QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Critical);
        QVERIFY2(MessageBox::asked().first().text.contains(QStringLiteral("recusou o login")),
                 qPrintable(MessageBox::asked().first().text));
        QVERIFY(w.isVisible());
        QVERIFY(server.messages().isEmpty());

        // The retry uses the same window and spy, so its result is the last emitted signal.
        child<QLineEdit>(&w, "edSENHA")->setText(kPassword);
        QTest::mouseClick(child<QPushButton>(&w, "Button1"), Qt::LeftButton);
        QVERIFY(finished.wait(30000));
        QVERIFY(finished.last().first().toBool());
        QCOMPARE(server.messages().size(), 1);
    }

    // A bad address never reaches the server: the box names it.
    void badAddress()
    {
        companies::SessionPasswordSource passwords;
        TKESTA_ENVIA_EMAIL w(m_db->dm(), passwords);
        w.setNotes({ m_notes.first() });
        w.show();
        // One bad address refuses the whole list. The box quotes exactly the address that failed.
        child<QLineEdit>(&w, "edPara")->setText(QStringLiteral("a@example.com; fulano(at)example.com"));
        QTest::mouseClick(child<QPushButton>(&w, "Button1"), Qt::LeftButton);
        // False right after the click, because the check refuses the send before it starts. That
        // is why no server is needed here.
        QVERIFY(!w.isSending());
        QCOMPARE(MessageBox::asked().size(), 1);
        QCOMPARE(MessageBox::asked().first().text, QStringLiteral("Para... Endereço de e-mail inválido: \"fulano(at)example.com\"."));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Erro ao tentar enviar Email"));
    }

    // TLS unchecked and a login to a server elsewhere: refused before the password is asked or anything
    // is sent; the box says how to switch TLS on.
    void loginWithoutTlsRefused()
    {
        companies::SessionPasswordSource passwords;
        TKESTA_ENVIA_EMAIL w(m_db->dm(), passwords);
        w.setNotes({ m_notes.first() });
        w.show();
        // No server is started for this case. It can pass only because the refusal comes before
        // any connection or password prompt.
        fillAccount(w, 587, QString());
        child<QLineEdit>(&w, "edHOST")->setText(QStringLiteral("smtp.example.invalid"));
        child<QCheckBox>(&w, "edSETTLS")->setChecked(false);
        child<QLineEdit>(&w, "edPara")->setText(QStringLiteral("a@example.com"));
        QTest::mouseClick(child<QPushButton>(&w, "Button1"), Qt::LeftButton);
        QVERIFY(!w.isSending());
        QCOMPARE(MessageBox::asked().size(), 1);
        QVERIFY2(MessageBox::asked().first().text.contains(QStringLiteral("marque \"Servidor de saída (SMTP) requer autenticação\"")),
                 qPrintable(MessageBox::asked().first().text));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Erro ao tentar enviar Email"));
        QCOMPARE(child<QProgressBar>(&w, "ProgressBar1")->value(), 0);
    }

    // The notes list shows "Enviar por Email"; with two notes marked it opens the window for both.
    void notesListButton()
    {
        companies::SessionPasswordSource passwords;
        db::DmNota &dm = m_db->dm();
        // The Email action is static on TKESTA_NOTAS, so it is reset to empty at the end of the
        // case.
        TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Email, [&](TKESTA_NOTAS &notes, int) { EnviarPorEmail(notes, dm, passwords); });
        TKESTA_NOTAS notes(dm);
        notes.show();
        QVERIFY(QTest::qWaitForWindowExposed(&notes));
        auto *button = child<QToolButton>(&notes, "btnEmail");
        QVERIFY(button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("Enviar por Email"));
        QCOMPARE(button->toolTip(), QStringLiteral("Envia Nota por Email"));
        // Polled until both imported notes have loaded into the grid.
        QTRY_COMPARE(notes.grid()->model()->rowCount(), 2);
        notes.grid()->selectAll();
        QCOMPARE(notes.markedCount(), 2);

        QString anexo, assunto;
        // The button opens the window modally, so this zero-delay timer fires inside that modal
        // loop. It reads the fields, then rejects the window so the click returns.
        QTimer::singleShot(0, this, [&] {
            auto *w = qobject_cast<TKESTA_ENVIA_EMAIL *>(QApplication::activeModalWidget());
            if (!w)
                return;
            anexo = child<QLineEdit>(w, "edAnexo")->text();
            assunto = child<QLineEdit>(w, "edAssunto")->text();
            w->reject();
        });
        QTest::mouseClick(button, Qt::LeftButton);
        // The order of the marked notes is not fixed, so either order of the numbers is accepted.
        QVERIFY2(assunto == QStringLiteral("Notas Fiscais 4321, 4322") || assunto == QStringLiteral("Notas Fiscais 4322, 4321"),
                 qPrintable(assunto));
        // The attachment field must name both notes' XML files.
        QVERIFY2(anexo.contains(m_notes.at(0).chave + QStringLiteral(".xml"))
                     && anexo.contains(m_notes.at(1).chave + QStringLiteral(".xml")),
                 qPrintable(anexo));
        TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Email, {});
    }
};

QTEST_MAIN(TestMailWindow)
#include "tst_mailwindow.moc"
