/*
 * Runs AtualizaTudo and its log window offscreen, with no real network or user. Recipients are
 * stored through DbFixture, and a TestServer plays back canned distribution replies. The
 * SummaryRunHooks lambdas stand in for the windows the run would open, so the log dialog is
 * checked from inside showLog while the run waits on it. Other cases cover the path with no
 * recipients, the plain-text log labels, the notes list's status query stopping when the
 * certificate fails, and the log dialog's save, Enter and button rules. MessageBox stays in test
 * mode for every case, so the boxes raised are read back through asked().
 */
#include "support/dbfixture.h"
#include "support/dfeanswers.h"
#include "support/nfegen.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "ui/appcontext.h"
#include "ui/logwindow.h"
#include "ui/mainwindow.h"
#include "ui/mainwiring.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/summaryrunaction.h"

#include "companies/passwordsource.h"
#include "maintenance/activitylog.h"
#include "retrieval/endpointtable.h"
#include "retrieval/soaptransport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

using namespace kesta;
using namespace kesta::test;
using namespace kesta::test::dfe;

namespace {

// Keeps what would have gone to the tax authority; nothing answers.
class RecordingTransport : public retrieval::SoapTransport
{
public:
    // Each request is stored before the error is returned, so a test can prove nothing would have
    // gone out by checking that requests is empty.
    Result<retrieval::SoapResponse> post(const retrieval::SoapRequest &request) override
    {
        requests << request;
        return makeError(QStringLiteral("test.offline"), QStringLiteral("sem rede"));
    }
    // Filled in call order by post and read directly by the test.
    QList<retrieval::SoapRequest> requests;
};

} // namespace

class TestDownloadWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A failure in initTestCase stops every case in the class, because the other cases need
        // these certificates.
        QVERIFY2(!testCertsDir().isEmpty(), "no test certificates");
        // Test mode is what lets the later cases read back the boxes raised, through asked(),
        // instead of a box blocking the test.
        ui::MessageBox::setTestMode(true);
    }

    // A run over three recipients against the test server, as the user sees it.
    void runOverThreeRecipients()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // This CA file is set before the run so the client can reach the test server. It is unset
        // again at the end of this case.
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        // Every password request gets the test certificate password, so the imports and the run
        // never wait on a prompt.
        auto passwords = std::make_shared<companies::SessionPasswordSource>(
            [](const companies::PasswordRequest &) { return std::optional<QString>(QString::fromLatin1(kTestCertPassword)); });
        ui::AppContext context(f.dm(), passwords);
        for (const char *name : {"ecnpj.pfx", "ecnpj-zeros.pfx", "ecpf.pfx"})
            QVERIFY(context.store().importPkcs12(testCert(QString::fromLatin1(name)), QString::fromLatin1(kTestCertPassword)).ok());
        // 11222333000181 comes back in the saved log as 11.222.333/0001-81, followed by the name
        // and by this serial with " - A1".
        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA TESTE LTDA"), QStringLiteral("0A1B2C3D4E5F6071")).ok());
        QVERIFY(DbFixture::addRecipient(f.conn(), 12345000165, QStringLiteral("EMPRESA ANTIGA S A"), QStringLiteral("3C00000000000003")).ok());
        QVERIFY(DbFixture::addRecipient(f.conn(), 11144477735, QStringLiteral("FULANO DE TAL"), QStringLiteral("4D00000000000004")).ok());

        TestServer server;
        // Replies are served one per request, in order. The first holds two resNFe and one
        // resEvento; only the two resNFe count, which gives "2 nota(s) baixada(s)".
        QVERIFY(server.startWithJson(distributionCase({
            wrapped(found(3, 3, {resNFe(1, 1), resNFe(2, 2, QStringLiteral("METALURGICA SAO JOSE LTDA")), resEvento(3, 1)})), // first: ultNSU = maxNSU ends it
            wrapped(answer(656, QStringLiteral("Rejeicao: Consumo Indevido"), 10, 0)),                                                               // second
            wrapped(nothing(0)),                                                                                                                     // third
        })));
        QVERIFY(pointNationalServicesAt(server.url(QStringLiteral("distribution"))));
        // The reload makes EndpointTable take up the redirected address. The same reload at the
        // end, after unsetting the variable, undoes it for later cases.
        retrieval::EndpointTable::reload();

        // The value -1 means showBatch was never called. The run is expected to report batch 1.
        int shownBatch = -1;
        QString saved;
        ui::SummaryRunHooks hooks;
        hooks.showBatch = [&](int lote) { shownBatch = lote; };
        // Runs while the log is open. There are three entries, one per recipient. setOpenFile
        // swaps opening a file for recording its path in saved, which the checks after the run
        // read.
        hooks.showLog = [&](ui::TKESTA_LOG &log) {
            log.setOpenFile([&](const QString &path) { saved = path; });
            log.resize(640, 420);
            log.show();
            // A failing check inside this lambda returns only from the lambda, but QTest still
            // records the failure for the case.
            QVERIFY(QTest::qWaitForWindowExposed(&log));
            QCOMPARE(log.findChild<QListWidget *>(QStringLiteral("lstLog"))->count(), 3);
            QVERIFY(log.btnViziualizar->isEnabled());
            log.grab().save(buildDir() + QStringLiteral("/screenshot-log.png"));
            log.btnViziualizar->click();
            log.btnSalvarLog->click();
            log.btnFechar->click();
        };
        // With no parent widget given, the returned text is the status for the whole run.
        const QString status = ui::AtualizaTudo(nullptr, context, hooks);
        QCOMPARE(status, QStringLiteral("2 nota(s) baixada(s)"));
        QCOMPARE(shownBatch, 1);
        // Exactly three requests means one per recipient, with no retry after the rejection or
        // after the empty answer.
        QCOMPARE(server.requests().size(), 3);

        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // Each recipient's block uses CRLF lines: the formatted document, the name, the serial
        // with its suffix, the indented message, then a dashed rule and a blank line.
        QVERIFY(text.contains("11.222.333/0001-81\r\nEMPRESA TESTE LTDA\r\n0A1B2C3D4E5F6071 - A1\r\n    2 nota(s) baixada(s)\r\n"
                              "---------------------------------------\r\n\r\n"));
        // The rejection is stored with a leading "#", as an "S" flag does in logWindowRules.
        QVERIFY(text.contains("    #Rejeicao: Consumo Indevido; 10 NSU(s) entregue(s) pelo serviço não chegaram aqui"));
        QVERIFY(text.contains("    Nenhuma nota nova encontrada\r\n"));
        QCOMPARE(context.certificates().serial(), QStringLiteral("0"));
        // Puts the environment back before the reload, so later cases do not see the test server's
        // address.
        qunsetenv("KESTA_CA_FILE");
        retrieval::EndpointTable::reload();
    }

    // With no recipients, the run returns an empty status and opens the registry hook. It raises
    // one box and never shows the log.
    void noRecipientsOpensTheRegistry()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        ui::AppContext context(f.dm(), std::make_shared<companies::SessionPasswordSource>());
        bool registry = false;
        bool logShown = false;
        ui::SummaryRunHooks hooks;
        hooks.openRegistry = [&] { registry = true; };
        hooks.showLog = [&](ui::TKESTA_LOG &) { logShown = true; };
        // Cleared so that last() is the box from this run, not one left from an earlier case.
        ui::MessageBox::clearAsked();
        QVERIFY(ui::AtualizaTudo(nullptr, context, hooks).isEmpty());
        QVERIFY(registry);
        QVERIFY(!logShown);
        QCOMPARE(ui::MessageBox::asked().last().text, QStringLiteral("Nenhum Destinatário encontrado"));
    }

    // Names and the server's texts are shown as they are: an "&" or a "<" is no markup.
    void logPanelsShowPlainText()
    {
        ui::TKESTA_LOG log;
        // The first label joins document and name with three spaces. The serial text and the
        // message get their own labels, and the "N" flag keeps the "#" prefix off the message.
        log.InsertMSG(QStringLiteral("11.222.333/0001-81"), QStringLiteral("A & B LTDA"), QStringLiteral("0A1B2C3D - <A1>"),
                      QStringLiteral("Rejeicao: <b>CNPJ</b> & IE"), QStringLiteral("N"));
        QStringList texts;
        for (QLabel *label : log.findChild<QListWidget *>(QStringLiteral("lstLog"))->findChildren<QLabel *>()) {
            // PlainText rather than AutoText keeps "<b>" and "&" literal instead of letting them
            // be read as rich text.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            texts << label->text();
        }
        QCOMPARE(texts, (QStringList{QStringLiteral("11.222.333/0001-81   A & B LTDA"), QStringLiteral("0A1B2C3D - <A1>"),
                                     QStringLiteral("Rejeicao: <b>CNPJ</b> & IE")}));
    }

    // The notes list's status query: when the main certificate does not load, its error is shown
    // and nothing goes out.
    void statusQueryStopsWhenTheCertificateFails()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        auto transport = std::make_shared<RecordingTransport>();
        ui::AppContext context(f.dm(), std::make_shared<companies::SessionPasswordSource>(), transport);
        const QString serial = QStringLiteral("0A1B2C3D4E5F6071"); // chosen, but not in the store
        context.certificates().setSerial(serial);
        // The serial was never imported, so the load must fail. Its error message is the text the
        // box is expected to show.
        const auto missing = context.store().load(serial);
        QVERIFY(!missing);

        ui::TKESTA_PRINCIPAL window;
        ui::wireMainWindow(window, context);
        // These actions on TKESTA_NOTAS are static and outlive the window. The guard resets both
        // to empty when the case ends.
        auto unwire = qScopeGuard([] {
            ui::TKESTA_NOTAS::setAction(ui::TKESTA_NOTAS::Action::ConsultarChave, {});
            ui::TKESTA_NOTAS::setAction(ui::TKESTA_NOTAS::Action::ImportarXml, {});
        });
        // One note listed (with a valid key): the query is offered for the current note.
        const QString chave = nfeKey(NFeRecipe());
        QVERIFY(DbFixture::addRecipient(f.conn(), 11444777000161, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        // Both documents are bound as qlonglong because 11444777000161 is above the int limit of
        // 2147483647.
        auto note = f.conn().exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CPFCNPJ, CHAVE) VALUES (?, ?, ?)"),
                                  {qlonglong(11444777000161LL), qlonglong(11222333000181LL), chave});
        QVERIFY2(note.ok(), note.ok() ? "" : qPrintable(note.error().fullText()));
        ui::TKESTA_NOTAS notes(f.dm());
        notes.show();
        // QTRY_VERIFY polls, since the list may still be filtering after show returns.
        QTRY_VERIFY(notes.filterPasses() > 0);
        bool keyTyped = false;
        // The query opens a modal QInputDialog, and trigger blocks until it closes. This 10 ms
        // timer keeps firing inside that modal loop and types the key once the dialog is the
        // active modal widget.
        QTimer typeKey;
        connect(&typeKey, &QTimer::timeout, this, [&] {
            if (auto *prompt = qobject_cast<QInputDialog *>(QApplication::activeModalWidget())) {
                prompt->setTextValue(chave);
                prompt->accept();
                keyTyped = true;
            }
        });
        typeKey.start(10);
        ui::MessageBox::clearAsked();
        // trigger returns only after the prompt has been answered and the error box has been
        // recorded.
        notes.findChild<QMenu *>(QStringLiteral("pmFuncoes"))->actions().first()->trigger();
        typeKey.stop();

        QVERIFY(keyTyped);
        // The transport saw no request, and exactly one critical box carried the store's load
        // error.
        QVERIFY(transport->requests.isEmpty());
        QCOMPARE(ui::MessageBox::asked().size(), 1);
        QCOMPARE(ui::MessageBox::asked().first().kind, ui::MessageBox::Kind::Critical);
        QCOMPARE(ui::MessageBox::asked().first().text, missing.error().message);
    }

    void logWindowRules()
    {
        TestEnv env;
        ui::TKESTA_LOG log;
        // With batch 0 the view button starts disabled. With batch 1, in runOverThreeRecipients,
        // it is enabled.
        log.setFNewLote(0);
        log.show();
        QVERIFY(!log.btnViziualizar->isEnabled());
        QString opened;
        log.setOpenFile([&](const QString &p) { opened = p; });
        // An empty log saves an empty file, and opens it.
        log.btnSalvarLog->click();
        QCOMPARE(QFileInfo(opened).fileName(), QStringLiteral("log.txt"));
        QCOMPARE(QFileInfo(opened).size(), 0);
        log.InsertMSG(QStringLiteral("111.444.777-35"), QStringLiteral("FULANO"), QString(), QStringLiteral("Certificado vencido"), QStringLiteral("S"));
        // The "S" flag stores the message with a leading "#".
        QCOMPARE(log.log().entries().first().MSG, QStringLiteral("#Certificado vencido"));
        // Saving again replaces the file.
        log.btnSalvarLog->click();
        QFile f(opened);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // An empty serial still leaves an empty line between the name and the message.
        QCOMPARE(f.readAll(), QByteArray("111.444.777-35\r\nFULANO\r\n\r\n    #Certificado vencido\r\n---------------------------------------\r\n\r\n"));
        // Enter presses "Fechar".
        QTest::keyClick(&log, Qt::Key_Return);
        QVERIFY(!log.isVisible());
        QCOMPARE(log.result(), int(QDialog::Accepted));
        QVERIFY(maintenance::ActivityLog::ACBrNFe1GerarLog(QStringLiteral("ERRO: x"), false));
        QVERIFY(!maintenance::ActivityLog::ACBrNFe1GerarLog(QStringLiteral("ERRO: x"), true));
    }
};

// QTEST_MAIN builds the application object the widgets need. The .moc include below compiles the
// Q_OBJECT code of this file.
QTEST_MAIN(TestDownloadWindow)
#include "tst_downloadwindow.moc"
