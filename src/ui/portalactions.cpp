/*
 * Implements the note actions that reach a note's XML through the portal window: printing by a
 * typed key, downloading the current note's XML into the store, opening the portal's query page in
 * the user's browser, fetching a note by key into the note table, and the small "Funções NF-e"
 * dialog. Each typed key goes through validKey before it reaches the portal or a file path. The
 * text boxes go through askText, which setPortalTextAsker can replace. Downloads run through
 * BaixaXmlPeloPortal, and startPortalCleanup removes the portal's temporary file afterwards.
 */
#include "ui/portalactions.h"

#include "common/xmlstorepath.h"
#include "database/dmnota.h"
#include "documents/xmlstore.h"
#include "retrieval/accesskey.h"
#include "retrieval/portal.h"
#include "retrieval/portalactions.h"
#include "ui/danfeprint.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/portalwindow.h"

#include <QDesktopServices>
#include <QFile>
#include <QInputDialog>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kesta::ui {

namespace {

const QString kTitle = QStringLiteral("KESTA");

// A function-local static, empty until setPortalTextAsker fills it; while it is empty, askText
// falls back to QInputDialog.
TextAsker &asker()
{
    static TextAsker a;
    return a;
}

// Returns nullopt on Cancel; OK with an empty box returns an empty string, which each caller
// handles itself.
std::optional<QString> askText(QWidget *parent, const QString &title, const QString &label, const QString &text = {})
{
    if (asker())
        return asker()(parent, title, label, text);
    bool ok = false;
    const QString value = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// The key typed, checked before it goes anywhere near the portal or a path.
std::optional<QString> validKey(QWidget *parent, const QString &typed)
{
    // Callers go on with the key this returns, not with the text as typed; an invalid key shows
    // the message here and gives nullopt.
    const Result<QString> key = retrieval::validateAccessKey(typed);
    if (!key) {
        MessageBox::critical(parent, kTitle, TfrmDownloadXMLNFE::invalidKeyText());
        return std::nullopt;
    }
    return *key;
}

} // namespace

void setPortalTextAsker(TextAsker a)
{
    asker() = std::move(a);
}

// Tries three sources in order: the signed XML of a stored note of the key, then a copy at the
// key's consulted-XML path if the person accepts it, else the portal writing to that same path.
// Answering "No" to the question falls through to the portal.
void imprimirPelaChave(QWidget *owner)
{
    const std::optional<QString> typed = askText(owner, QStringLiteral("Imprimir NF-e"), QStringLiteral("Chave da NF-e:"));
    if (!typed)
        return;
    const std::optional<QString> key = validKey(owner, *typed);
    if (!key)
        return;
    // A note whose signed XML is in the store is printed from it; the portal only without one.
    if (db::DmNota *dm = db::DmNota::instance(); dm && printStoredNoteOfKey(owner, *dm, *key))
        return;
    const QString file = documents::xmlsConsultadosPath(*key, true);
    if (QFile::exists(file)
        && MessageBox::question(owner, kTitle,
                                QStringLiteral("O XML desta Chave foi encontrado em seu computador. Deseja imprimi-lo?\n"
                                               "(caso escolha \"Não\" será baixado direto da SEFAZ)"))
            == QMessageBox::Yes) {
        // Returns after the local file whether printing worked or not, so the portal is never
        // opened once the local copy was chosen.
        if (!printXmlFile(owner, file))
            MessageBox::critical(owner, kTitle, QStringLiteral("Não foi possível imprimir arquivo XML encontrado"));
        return;
    }
    // The portal window says itself what went wrong; closed by the person, there is nothing to say.
    if (!BaixaXmlPeloPortal(owner, *key, file))
        return;
    // After an accepted portal window, a file that still does not exist prints nothing and shows
    // no message.
    if (QFile::exists(file) && !printXmlFile(owner, file))
        MessageBox::critical(owner, kTitle, QStringLiteral("Não foi possível imprimir arquivo XML baixado"));
}

// Downloads the current note's XML to its store path, then records the download through
// markPortalDownload and refreshes the list.
void btnBaixaNotaClick(TKESTA_NOTAS &notes)
{
    const std::optional<browsing::NoteRow> row = notes.currentNote();
    if (!row)
        return;
    const QString key = row->chave;
    const QString path
        = xmlstore::formataDirFileNFE(row->razaoSocial, row->cpfcnpj2, key, true);
    // An empty store path stops silently; an invalid key stops with validKey's message.
    if (path.isEmpty() || !validKey(&notes, key))
        return;
    if (!BaixaXmlPeloPortal(&notes, key, path))
        return;
    // The list is refreshed right after the portal window, before the checks below can return
    // early. It is refreshed again once the download is recorded.
    notes.refreshAndMark(key);
    if (!QFile::exists(path)) {
        MessageBox::critical(&notes, kTitle, QStringLiteral("Não foi possível baixar XML"));
        return;
    }
    // A Result error shows its full text; a false result shows the generic download failure.
    const Result<bool> marked = retrieval::markPortalDownload(notes.dataModule(), row->cpfcnpjCliente, key);
    if (!marked) {
        MessageBox::critical(&notes, kTitle, marked.error().fullText());
        return;
    }
    if (!*marked) {
        MessageBox::critical(&notes, kTitle, QStringLiteral("Não foi possível baixar XML"));
        return;
    }
    notes.refreshAndMark(key);
    MessageBox::information(&notes, QStringLiteral("Informação"), QStringLiteral("XML baixado com sucesso"));
}

// The box only shows the current note's key, or nothing, for the person to copy; its text is not
// used. Cancel keeps the browser closed.
void btnBaixaNota2Click(TKESTA_NOTAS &notes)
{
    const std::optional<browsing::NoteRow> row = notes.currentNote();
    const std::optional<QString> shown
        = askText(&notes, QStringLiteral("Baixar Xml na Sefaz"),
                  QStringLiteral("Esta opção abre o site da SEFAZ para que você digite a chave de acesso e possa baixar o XML desta nota.\n"
                                 "Por isso, copie a chave de acesso e cole no site que será aberto ao clicar em ok."),
                  row ? row->chave : QString());
    if (!shown)
        return;
    QDesktopServices::openUrl(retrieval::PortalAddress::fromSettings().queryPage());
}

// Validates the key and requires at least one valid recipient before opening the portal. It then
// imports the portal's temporary file for the key and reports the outcome.
void btnBaixaEspecificaClick(QWidget *mainWindow, db::DmNota &dm, const std::function<void(int lote)> &showBatch)
{
    const std::optional<QString> typed
        = askText(mainWindow, QStringLiteral("Baixa NF-e"), QStringLiteral("Informe a Chave de Acesso da NF-e"));
    if (!typed || typed->trimmed().isEmpty())
        return;
    const std::optional<QString> key = validKey(mainWindow, *typed);
    if (!key)
        return;
    const Result<bool> any = retrieval::hasValidRecipient(dm);
    if (!any) {
        MessageBox::critical(mainWindow, kTitle, any.error().fullText());
        return;
    }
    if (!*any) {
        MessageBox::warning(mainWindow, kTitle, QStringLiteral("Nenhum Destinatário válido"));
        return;
    }
    // The portal's temporary file goes whatever happens below.
    struct Cleanup
    {
        QWidget *owner;
        QString key;
        // Declared after every validation, so a rejected key never starts a clean-up. The
        // destructor runs on every return below, including the early ones.
        ~Cleanup() { startPortalCleanup(owner, key); }
    } cleanup { mainWindow, *key };

    // The window gets no target file; the import below reads the portal's temporary path for the
    // key.
    if (!BaixaXmlPeloPortal(mainWindow, *key, QString()))
        return;
    const Result<retrieval::PortalImport> done = retrieval::importPortalFile(dm, *key, documents::portalTempPath(*key));
    if (!done) {
        MessageBox::critical(mainWindow, kTitle, done.error().fullText());
        return;
    }
    switch (done->outcome) {
    case retrieval::PortalImport::Outcome::NotAuthorised:
        MessageBox::warning(mainWindow, kTitle, QStringLiteral("Destinatário desta nota não autorizado para usar o Kesta"));
        break;
    case retrieval::PortalImport::Outcome::Updated:
        MessageBox::information(mainWindow, QStringLiteral("Informação"), QStringLiteral("Nota já existe, xml foi importado"));
        break;
    case retrieval::PortalImport::Outcome::Inserted:
        // showBatch runs only when "Visualizar" is chosen and a callback was given.
        if (MessageBox::informationWithCaptions(
                mainWindow, QStringLiteral("Baixa nota pela chave"), QStringLiteral("Nota Importada com Sucesso"),
                { { QMessageBox::Open, QStringLiteral("Visualizar") }, { QMessageBox::Close, QStringLiteral("Fechar") } })
                == QMessageBox::Open
            && showBatch)
            showBatch(done->lote);
        break;
    }
}

// At most one timer per key, found by object name among the owner's direct children; a second call
// while it lives does nothing. A null owner or an empty path starts nothing.
void startPortalCleanup(QObject *owner, const QString &chave)
{
    const QString file = documents::portalTempPath(chave);
    if (!owner || file.isEmpty())
        return;
    const QString name = QStringLiteral("x") + chave;
    if (owner->findChild<QTimer *>(name, Qt::FindDirectChildrenOnly))
        return;
    auto *timer = new QTimer(owner);
    timer->setObjectName(name);
    timer->setInterval(1000);
    // Each tick tries to remove the file and deletes the timer once the file is gone. If the file
    // can never be removed, the timer keeps running while the owner lives.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, file] {
        if (QFile::exists(file))
            QFile::remove(file);
        if (!QFile::exists(file))
            timer->deleteLater();
    });
    timer->start();
}

// Manifestar and Consultar call the given action with the dialog as parent, or show "not
// available" when that action is empty. Imprimir always runs imprimirPelaChave.
TKESTA_FUNCOES::TKESTA_FUNCOES(Actions actions, QWidget *owner)
    : QDialog(owner)
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("TKESTA_FUNCOES"));
    setWindowTitle(QStringLiteral("Funções NF-e"));
    auto *layout = new QVBoxLayout(this);
    btnManifestar = new QPushButton(QStringLiteral("Manifestar NF-e"), this);
    btnManifestar->setObjectName(QStringLiteral("btnManifestar"));
    btnConsultar = new QPushButton(QStringLiteral("Consultar NF-e pela Chave"), this);
    btnConsultar->setObjectName(QStringLiteral("btnConsultar"));
    btnConsultar->setToolTip(QStringLiteral("Consultar se NF-e está autorizada"));
    btnImprimir = new QPushButton(QStringLiteral("Imprimir NF-e pela Chave"), this);
    btnImprimir->setObjectName(QStringLiteral("btnImprimir"));
    for (QPushButton *b : { btnManifestar, btnConsultar, btnImprimir }) {
        // autoDefault is off, so Enter in the dialog clicks no button.
        b->setAutoDefault(false);
        b->setMinimumHeight(40);
        layout->addWidget(b);
    }
    const auto notYet = [this] { MessageBox::information(this, windowTitle(), QStringLiteral("Função ainda não disponível.")); };
    connect(btnManifestar, &QPushButton::clicked, this, [this, notYet] { m_actions.manifestar ? m_actions.manifestar(this) : notYet(); });
    connect(btnConsultar, &QPushButton::clicked, this, [this, notYet] { m_actions.consultar ? m_actions.consultar(this) : notYet(); });
    connect(btnImprimir, &QPushButton::clicked, this, [this] { imprimirPelaChave(this); });
}

} // namespace kesta::ui
