// The notes window's manifestation menu and "Baixar NF-e Manifestada" against the test server acting
// as the national services, the questions answered through the message-box seam.
#include "browsing/notedata.h"
#include "support/dbfixture.h"
#include "support/mdeserver.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "ui/appcontext.h"
#include "ui/eventosdialog.h"
#include "ui/manifestacaoaction.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/notestablemodel.h"

#include "companies/passwordsource.h"
#include "retrieval/endpointtable.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace kesta;
using namespace kesta::test;
using ui::MessageBox;
using ui::TKESTA_NOTAS;

namespace {

// The recipient number registered for the company and used for both notes of the test.
const qint64 kCnpj = 11222333000181;

// Counts only the requests the test server received for the "event" service, leaving out
// distribution requests. The test uses it to prove that a step sent nothing (0) or exactly one
// request.
int eventRequests(const TestServer &server)
{
    int n = 0;
    for (const auto &r : server.requests())
        n += r.service == QLatin1String("event") ? 1 : 0;
    return n;
}

} // namespace

class TestManifestacao : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Stops the whole run early when no test certificates were found, instead of failing
        // inside the certificate import.
        QVERIFY2(!testCertsDir().isEmpty(), "no test certificates");
        MessageBox::setTestMode(true);
    }

    void menuQuestionsAndFullXml()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // The client trusts the test CA given in KESTA_CA_FILE; the variable is unset at the end
        // of the test.
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        // The password source answers every request with the test certificate's password, so no
        // prompt is shown.
        auto passwords = std::make_shared<companies::SessionPasswordSource>(
            [](const companies::PasswordRequest &) { return std::optional<QString>(QString::fromLatin1(kTestCertPassword)); });
        ui::AppContext context(f.dm(), passwords);
        QVERIFY(context.store().importPkcs12(testCert(QStringLiteral("ecnpj.pfx")), QString::fromLatin1(kTestCertPassword)).ok());
        QVERIFY(DbFixture::addRecipient(f.conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), QStringLiteral("0A1B2C3D4E5F6071")).ok());
        mde::Case c;
        QStringList keys;
        // Two notes, numbers 901 and 902. Each is written as an XML file, registered by key with
        // the server's case, and inserted into the database under kCnpj with its issuer's name.
        for (int i = 1; i <= 2; ++i) {
            NFeRecipe recipe;
            recipe.nNF = 900 + i;
            const QString file = f.env().path(QStringLiteral("nfe%1.xml").arg(i));
            keys << mde::writeNoteTemplate(file, recipe);
            c.notes.insert(keys.last(), file);
            QVERIFY(insertNote(f.conn(), kCnpj, keys.last(), { { QStringLiteral("RAZAO_SOCIAL"), recipe.emitName } }).ok());
        }
        TestServer server;
        QVERIFY(server.startWithJson(mde::caseJson(c)));
        // The national event and distribution services are pointed at the test server.
        // EndpointTable is then reloaded so the new addresses are the ones used.
        QVERIFY(mde::pointNationalServicesAt(server.url(QStringLiteral("event")), server.url(QStringLiteral("distribution"))));
        retrieval::EndpointTable::reload();

        int justAsked = 0;
        ui::NoteActionHooks hooks;
        // Returning nullopt answers the justification request with nothing; justAsked counts how
        // often it was asked.
        hooks.justificativa = [&justAsked](QWidget *) -> std::optional<QString> {
            ++justAsked;
            return std::nullopt;
        };
        // These actions are static and outlive the window, which is why both are reset to empty at
        // the end.
        TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Manifestar,
                                [&](TKESTA_NOTAS &w, int tag) { ui::N1CinciadaEmisso1Click(w, context, tag, false, hooks); });
        TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::XmlManifest,
                                [&](TKESTA_NOTAS &w, int) { ui::btnXmlManifestClick(w, context, hooks); });

        TKESTA_NOTAS notes(f.dm());
        QSignalSpy filtered(&notes, &TKESTA_NOTAS::filtered);
        notes.show();
        // The first filtering pass ends after show() returns; the list holds both notes once
        // filtered has fired.
        QTRY_VERIFY(filtered.count() >= 1);
        QCOMPARE(notes.model()->rowCount(), 2);

        // The menu: the hidden submenu is there, hidden.
        QMenu *hidden = notes.findChild<QMenu *>(QStringLiteral("ManifestarNFeSelecionada1"));
        QVERIFY(hidden);
        QVERIFY(!hidden->menuAction()->isVisible());
        QCOMPARE(hidden->actions().size(), 4);
        QVERIFY(notes.findChild<QAction *>(QStringLiteral("miDesconhecimentoOperacao2")));
        const auto item = [&notes](const char *name) { return notes.findChild<QAction *>(QLatin1String(name)); };
        QCOMPARE(item("miConfirmacaoOperacao")->text(), QStringLiteral("2. Confirmação da Operação "));
        QCOMPARE(notes.findChild<QToolButton *>(QStringLiteral("btnManifestar"))->toolTip(),
                 QStringLiteral("Manifestar participação comercial na NF-e\n(Limite máximo de 20 notas por CPF/CNPJ)"));

        ui::selectAllRows(notes.grid());
        QCOMPARE(notes.markedCount(), 2);

        // Desconhecimento answered No and Operação não Realizada without justification: nothing at all.
        MessageBox::clearAsked();
        // The queued No answers the Desconhecimento question. Operação não Realizada then asks its
        // justification through the hook, gets nothing, and shows no box. No event reaches the
        // server.
        MessageBox::queueAnswer(QMessageBox::No);
        item("miDesconhecimentoOperacao")->trigger();
        item("miOperacaoNaoRealizada")->trigger();
        QCOMPARE(MessageBox::asked().size(), 1);
        QCOMPARE(MessageBox::asked().first().text, QStringLiteral("Confirma Desconhecimento da Operação?"));
        QCOMPARE(justAsked, 1);
        QCOMPARE(eventRequests(server), 0);

        // Ciência: one box with both lines and the closing line; the list read again, the row marked.
        notes.grid()->setCurrentIndex(notes.model()->index(notes.model()->rowOfKey(keys[1]), 2));
        // The second note is made current, then both rows are marked, so Ciência is sent for both
        // notes in a single service request.
        ui::selectAllRows(notes.grid());
        MessageBox::clearAsked();
        item("miCienciaEmissao")->trigger();
        QCOMPARE(eventRequests(server), 1);
        QCOMPARE(MessageBox::asked().size(), 1);
        const QString text = MessageBox::asked().first().text;
        // One box carries a success line for each note and then the closing line. After the list
        // is read again only the current note stays marked, and both rows are manifested.
        QCOMPARE(text.count(QStringLiteral("Nota Manifestada com Sucesso")), 2);
        QVERIFY(text.endsWith(QStringLiteral("\rAguarde alguns minutos para baixar o xml da nota manifestada!")));
        QCOMPARE(notes.markedCount(), 1);
        QCOMPARE(notes.currentNote()->chave, keys[1]);
        for (int r = 0; r < 2; ++r)
            QCOMPARE(notes.model()->rowAt(r).tipoManifestacao, 1);

        // The note's events show the Ciência just registered, before any feed brings it back.
        QStringList shownEvent;
        // showEvents opens a modal dialog with its own event loop. The zero-delay timer fires
        // inside it, copies the single row's cells and closes the dialog.
        QTimer::singleShot(0, [&] {
            auto *d = qobject_cast<ui::TKESTA_EVENTOS *>(QApplication::activeModalWidget());
            QVERIFY(d);
            QCOMPARE(d->grid()->rowCount(), 1);
            for (int c = 0; c < d->grid()->columnCount(); ++c)
                shownEvent << d->grid()->item(0, c)->text();
            d->reject();
        });
        notes.showEvents();
        QCOMPARE(shownEvent.value(1), QStringLiteral("210210"));
        QCOMPARE(shownEvent.value(7), QStringLiteral("Enviado por este computador"));
        QVERIFY(!shownEvent.value(4).isEmpty()); // the protocol the service gave

        // "Baixar NF-e Manifestada": both full XMLs; the list shows them with their XML.
        ui::selectAllRows(notes.grid());
        // Both notes are marked again. The download reports each item on its own line, and every
        // row ends up with an XML and downloadXml 'M'.
        MessageBox::clearAsked();
        notes.findChild<QToolButton *>(QStringLiteral("btnXmlManifest"))->click();
        QCOMPARE(MessageBox::asked().size(), 1);
        QCOMPARE(MessageBox::asked().first().text, QStringLiteral("Item 1. XML baixado com sucesso\nItem 2. XML baixado com sucesso"));
        for (int r = 0; r < 2; ++r) {
            QVERIFY(notes.model()->rowAt(r).xml);
            QCOMPARE(notes.model()->rowAt(r).downloadXml, u'M');
        }
        TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Manifestar, {});
        TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::XmlManifest, {});
        qunsetenv("KESTA_CA_FILE");
    }
};

QTEST_MAIN(TestManifestacao)
#include "tst_manifestacao.moc"
