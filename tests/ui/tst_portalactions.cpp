// The portal actions end to end: the portal window against the stand-in portal, the note table of a
// real database, the XML store, the DANFE preview. With KESTA_SCREENSHOT_DIR set, the preview of the
// converted note is saved there.
#include "common/xmlstorepath.h"
#include "database/dmnota.h"
#include "documents/nfereader.h"
#include "documents/xmlstore.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"
#include "support/portalpagegen.h"
#include "support/portalstandin.h"
#include "ui/messagebox.h"
#include "ui/portalactions.h"
#include "ui/portalwindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QPrintPreviewDialog>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace kesta;
using namespace kesta::ui;

namespace {

constexpr qint64 kCliente = 11444777000161;

bool askedContains(const QString &text)
{
    for (const MessageBox::Asked &a : MessageBox::asked())
        if (a.text.contains(text))
            return true;
    return false;
}

} // namespace

class TestPortalActions : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::DbFixture> m_fx;
    std::unique_ptr<test::PortalStandIn> m_portal;
    QList<QString> m_keys; // the answers of the input boxes, in order
    QTimer m_driver;
    QSet<QObject *> m_answered;
    QHash<QObject *, QDeadlineTimer> m_seen;
    int m_previews = 0;
    bool m_closePortal = false; // the person closes the portal window instead of answering it
    documents::NFeDocument m_ours, m_foreign;

    documents::NFeDocument publish(int nNF, const QString &dest)
    {
        test::NFeRecipe r;
        r.nNF = nNF;
        r.items = 3;
        r.destCnpj = dest;
        const documents::NFeDocument d = documents::readNFeText(test::nfeFile(r))->first();
        m_portal->addResult(d.chave, test::portalResultHtml(d));
        return d;
    }

    QVariant notaValue(const QString &column, const QString &chave)
    {
        auto r = m_fx->conn().query(QStringLiteral("SELECT ") + column + QStringLiteral(" FROM NOTA WHERE CHAVE = ?"), { chave });
        return r && !r->rows.isEmpty() ? r->rows.first().first() : QVariant();
    }

    // Plays the user: answers the challenge of each portal window once its form is there, and
    // closes each DANFE preview (after a screenshot).
    void drive()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || m_answered.contains(w))
                continue;
            if (auto *portal = qobject_cast<TfrmDownloadXMLNFE *>(w)) {
                // Once the form the window submitted on showing is back.
                if (!m_seen.contains(w)) {
                    m_seen.insert(w, QDeadlineTimer(1000));
                    connect(w, &QObject::destroyed, this, [this, w] {
                        m_seen.remove(w);
                        m_answered.remove(w);
                    });
                }
                if (!portal->queryReady() || !m_seen.value(w).hasExpired())
                    continue;
                m_answered.insert(w);
                if (m_closePortal) {
                    portal->close();
                    continue;
                }
                portal->edtCaptcha->setText(m_portal->challenge());
                QTest::mouseClick(portal->Button1, Qt::LeftButton);
            } else if (auto *preview = qobject_cast<QPrintPreviewDialog *>(w)) {
                // A later preview may be made at the same address.
                m_answered.insert(w);
                connect(w, &QObject::destroyed, this, [this, w] { m_answered.remove(w); });
                ++m_previews;
                QTimer::singleShot(1500, preview, [preview] {
                    const QString dir = qEnvironmentVariable("KESTA_SCREENSHOT_DIR");
                    if (!dir.isEmpty())
                        preview->grab().save(QDir(dir).filePath(QStringLiteral("10-danfe-of-converted-note.png")));
                    preview->reject();
                });
            }
        }
    }

private slots:
    void initTestCase()
    {
        m_fx = std::make_unique<test::DbFixture>();
        KESTA_REQUIRE_DB(*m_fx);
        db::DmNota::setInstance(&m_fx->dm());
        QVERIFY(test::DbFixture::addRecipient(m_fx->conn(), kCliente, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        m_portal = std::make_unique<test::PortalStandIn>();
        QVERIFY(m_portal->start());
        m_portal->useInSettings();
        m_ours = publish(601, QString::number(kCliente));
        m_foreign = publish(602, QStringLiteral("99888777000105"));
        MessageBox::setTestMode(true);
        setPortalTextAsker([this](QWidget *, const QString &, const QString &, const QString &) -> std::optional<QString> {
            if (m_keys.isEmpty())
                return std::nullopt;
            return m_keys.takeFirst();
        });
        connect(&m_driver, &QTimer::timeout, this, [this] { drive(); });
        m_driver.start(100);
    }

    void cleanupTestCase()
    {
        m_driver.stop();
        setPortalTextAsker({});
        MessageBox::setTestMode(false);
        delete preparedPortalWindow();
        db::DmNota::setInstance(nullptr);
    }

    void init() { MessageBox::clearAsked(); }

    // btnBaixaEspecifica: a new row stamped with a new batch, the XML in the store, the temporary
    // file gone; the same key again only marks the row.
    void baixaEspecifica()
    {
        QWidget main;
        int shown = -1;
        m_keys = { m_ours.chave };
        MessageBox::queueAnswer(QMessageBox::Open); // "Visualizar"
        btnBaixaEspecificaClick(&main, m_fx->dm(), [&](int lote) { shown = lote; });
        QVERIFY2(askedContains(QStringLiteral("Nota Importada com Sucesso")),
                 qPrintable(MessageBox::asked().isEmpty() ? QString() : MessageBox::asked().last().text));
        QCOMPARE(MessageBox::asked().last().title, QStringLiteral("Baixa nota pela chave"));
        QVERIFY(shown > 0);
        QCOMPARE(notaValue(QStringLiteral("LOTE"), m_ours.chave).toInt(), shown);
        QCOMPARE(notaValue(QStringLiteral("DOWNLOAD_XML"), m_ours.chave).toString(), QStringLiteral("S"));
        QCOMPARE(notaValue(QStringLiteral("TIPO_IMPORTACAO"), m_ours.chave).toString(), QStringLiteral("S"));
        QCOMPARE(notaValue(QStringLiteral("RESUMIDA"), m_ours.chave).toString(), QStringLiteral("N"));
        QCOMPARE(notaValue(QStringLiteral("CPFCNPJ_CLIENTE"), m_ours.chave).toLongLong(), kCliente);
        QCOMPARE(notaValue(QStringLiteral("RAZAO_SOCIAL"), m_ours.chave).toString(), m_ours.emitente.xNome);
        const QString stored = xmlstore::formataDirFileNFE(m_ours.emitente.xNome, m_ours.emitente.cpfCnpj(), m_ours.chave, false);
        auto back = documents::readNFeFile(stored);
        QVERIFY(back.ok());
        QCOMPARE(back->first().total.vNF, m_ours.total.vNF);
        // The clean-up timer takes the portal's temporary file away, then itself.
        const QString temp = documents::portalTempPath(m_ours.chave);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(temp), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!main.findChild<QTimer *>(QStringLiteral("x") + m_ours.chave), 5000);

        MessageBox::clearAsked();
        m_keys = { m_ours.chave };
        btnBaixaEspecificaClick(&main, m_fx->dm(), [&](int lote) { shown = lote; });
        QVERIFY(askedContains(QStringLiteral("Nota já existe, xml foi importado")));
    }

    // A note whose addressee is no recipient of ours: refused, nothing stored, no row.
    void baixaEspecificaNotAuthorised()
    {
        QWidget main;
        m_keys = { m_foreign.chave };
        btnBaixaEspecificaClick(&main, m_fx->dm(), {});
        QVERIFY(askedContains(QStringLiteral("Destinatário desta nota não autorizado para usar o Kesta")));
        QVERIFY(notaValue(QStringLiteral("CHAVE"), m_foreign.chave).isNull());
        QVERIFY(
            !QFile::exists(xmlstore::formataDirFileNFE(m_foreign.emitente.xNome, m_foreign.emitente.cpfCnpj(), m_foreign.chave, false)));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(documents::portalTempPath(m_foreign.chave)), 5000);
    }

    // Print by key: a note whose signed XML is in the store (imported above) is printed from it,
    // without the portal and without a question. Another key is fetched through the portal into
    // XmlsConsultados and shown; asked again, the copy kept is printed without the portal.
    void imprimirPelaChaveKeepsACopy()
    {
        int previews = m_previews;
        int posts = m_portal->log().count("POST ");
        QVERIFY(QFile::exists(xmlstore::formataDirFileNFE(m_ours.emitente.xNome, m_ours.emitente.cpfCnpj(), m_ours.chave, false)));
        m_keys = { m_ours.chave };
        imprimirPelaChave(nullptr);
        QCOMPARE(m_previews, previews + 1);
        QCOMPARE(m_portal->log().count("POST "), posts);
        QVERIFY(!QFile::exists(documents::xmlsConsultadosPath(m_ours.chave)));
        QVERIFY(MessageBox::asked().isEmpty());

        previews = m_previews;
        m_keys = { m_foreign.chave };
        imprimirPelaChave(nullptr);
        const QString cached = documents::xmlsConsultadosPath(m_foreign.chave);
        QVERIFY(QFile::exists(cached));
        QCOMPARE(m_previews, previews + 1);
        QVERIFY(MessageBox::asked().isEmpty());

        posts = m_portal->log().count("POST ");
        m_keys = { m_foreign.chave };
        MessageBox::queueAnswer(QMessageBox::Yes);
        imprimirPelaChave(nullptr);
        QVERIFY(askedContains(QStringLiteral("O XML desta Chave foi encontrado em seu computador")));
        QCOMPARE(m_previews, previews + 2);
        QCOMPARE(m_portal->log().count("POST "), posts);

        // The person closes the portal window: nothing is printed and nothing is called a failure.
        const documents::NFeDocument other = publish(603, QStringLiteral("99888777000105"));
        previews = m_previews;
        m_closePortal = true;
        m_keys = { other.chave };
        MessageBox::clearAsked();
        imprimirPelaChave(nullptr);
        m_closePortal = false;
        QCOMPARE(m_previews, previews);
        QVERIFY(!QFile::exists(documents::xmlsConsultadosPath(other.chave)));
        QVERIFY2(MessageBox::asked().isEmpty(), qPrintable(MessageBox::asked().isEmpty() ? QString() : MessageBox::asked().first().text));

        // A key that is no key never reaches the portal.
        MessageBox::clearAsked();
        m_keys = { QStringLiteral("1234") };
        imprimirPelaChave(nullptr);
        QVERIFY(askedContains(TfrmDownloadXMLNFE::invalidKeyText()));
    }

    // "Funções NF-e": the manifestation not offered yet says so; printing goes the same way.
    void funcoes()
    {
        TKESTA_FUNCOES f({}, nullptr);
        QCOMPARE(f.windowTitle(), QStringLiteral("Funções NF-e"));
        QCOMPARE(f.btnConsultar->toolTip(), QStringLiteral("Consultar se NF-e está autorizada"));
        QTest::mouseClick(f.btnManifestar, Qt::LeftButton);
        QVERIFY(askedContains(QStringLiteral("Função ainda não disponível.")));
    }
};

int main(int argc, char *argv[])
{
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPortalActions t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_portalactions.moc"
