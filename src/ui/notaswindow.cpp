/*
 * Lists incoming notes in a grid fed by a browsing::NoteLoader. The loader streams batches into
 * NotesTableModel, while the NoteFilterPanel narrows what is listed. FiltraNotas is the central
 * pass: with Recarregar it restarts reading, and either way it applies the filter, restores the
 * current note and recomputes totals. The loader's callback takeBatches appends later batches, and
 * finishReading ends the read. State shared by these steps includes m_loader, the pending
 * key/mark/column used to reselect a note whose row has not arrived yet, and the filtered totals
 * in cents. Toolbar and menu actions are dispatched by runAction to handlers registered with
 * setAction in a table shared by every instance; a missing handler shows a "not yet available"
 * message.
 */
#include "ui/notaswindow.h"

#include "database/signaturemarks.h"

#include "retrieval/eventmessages.h"
#include "retrieval/portal.h"

#include "ui/eventosdialog.h"

#include "ui/appstyle.h"
#include "ui/cadnotasdialog.h"
#include "ui/messagebox.h"
#include "ui/notefilterpanel.h"
#include "ui/notestablemodel.h"
#include "ui/ordenaporcoluna.h"
#include "ui/screenfit.h"

#include "browsing/noteloader.h"
#include "browsing/noterow.h"
#include "common/formats.h"
#include "common/paths.h"
#include "common/settings.h"
#include "database/dmnota.h"

#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kesta::ui {

using browsing::NoteField;
using browsing::NoteFilter;

namespace {

// Shared by every TKESTA_NOTAS: a handler set once serves all windows, and setting the same action
// again replaces it.
QHash<int, TKESTA_NOTAS::ActionHandler> &actionTable()
{
    static QHash<int, TKESTA_NOTAS::ActionHandler> table;
    return table;
}

// The grid's columns in display order, each given as field, header and width.
QVector<NoteGridColumn> notesColumns()
{
    return {
        {NoteField::XML, QStringLiteral("XML"), 20},
        {NoteField::NR_NOTA, QStringLiteral("Nota"), 69},
        {NoteField::CPFCNPJ, QStringLiteral("Cpf/Cnpj Emit."), 118},
        {NoteField::RAZAO_SOCIAL, QStringLiteral("Emitente"), 204},
        {NoteField::CPFCNPJ_CLIENTE, QStringLiteral("Cpf/Cnpj Dest."), 118},
        {NoteField::NOME_CLIENTE, QStringLiteral("Destinatário"), 202},
        {NoteField::DATA_EMISSAO, QStringLiteral("Dt. Emissão"), 94},
        {NoteField::VALOR, QStringLiteral("VALOR"), 77},
        {NoteField::DATA_ENTREGA, QStringLiteral("Dt. Entrega"), 82},
        {NoteField::DATA_CONTABILIZACAO, QStringLiteral("Dt. Contabilização"), 95},
        {NoteField::IE, QStringLiteral("IE"), 102},
        {NoteField::DATA_RECEBIMENTO, QStringLiteral("Dt. Recebimento"), 97},
        {NoteField::PROTOCOLO, QStringLiteral("PROTOCOLO"), 109},
        {NoteField::SITUACAO, QStringLiteral("SITUACAO"), -1},
        {NoteField::DOWNLOAD_XML, QStringLiteral("Download Xml"), 79},
        {NoteField::TIPO_IMPORTACAO, QStringLiteral("Tipo Import."), -1},
        {NoteField::DATA_IMPORTACAO_XML, QStringLiteral("Dt. Importação"), 82},
        {NoteField::DATA_MANIFESTACAO, QStringLiteral("Dt. Manifestação"), 91},
        {NoteField::TIPO_MANIFESTACAO, QStringLiteral("Tipo Manif."), -1},
        {NoteField::PRAZO_MANIFESTACAO, QStringLiteral("Prazo Manif."), 80},
        {NoteField::CHAVE, QStringLiteral("Chave"), -1},
    };
}

// The read-only box whose whole text is selected when it is entered or clicked (for copying).
class SelectAllLineEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

protected:
    // The selection is made on the next event-loop turn, so the mouse press that gave focus does
    // not clear it again.
    void focusInEvent(QFocusEvent *e) override
    {
        QLineEdit::focusInEvent(e);
        QTimer::singleShot(0, this, &QLineEdit::selectAll);
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        QLineEdit::mouseReleaseEvent(e);
        selectAll();
    }
};

} // namespace

void TKESTA_NOTAS::setAction(Action action, ActionHandler handler)
{
    actionTable().insert(int(action), std::move(handler));
}

// The reading of notes does not start here but on the first show (showEvent), so building the
// window costs no database pass.
TKESTA_NOTAS::TKESTA_NOTAS(db::DmNota &dm, QWidget *parent)
    : QDialog(parent)
    , m_dm(dm)
{
    // `FormCreate`
    setObjectName(QStringLiteral("KESTA_NOTAS"));
    setWindowTitle(QStringLiteral("Notas Destinatários"));
    setModal(true);
    applyLightBlue(this);

    // 1. Tool bar.
    auto *tools = new QHBoxLayout;
    tools->setSpacing(2);
    btnManifestar = toolButton("btnManifestar", QStringLiteral("Manifestar NF-e"),
                               QStringLiteral("Manifestar participação comercial na NF-e\n(Limite máximo de 20 notas por CPF/CNPJ)"), QStyle::SP_DialogYesButton);
    btnXmlManifest = toolButton("btnXmlManifest", QStringLiteral("Baixar \nNF-e Manifestada"), QStringLiteral("É necessário manifestar a NF-e antes."),
                                QStyle::SP_ArrowDown);
    btnBaixaNota2 = toolButton("btnBaixaNota2", QStringLiteral("Baixar \nXml da SEFAZ"), QStringLiteral("Baixar XML da NF-e direto do site da SEFAZ"),
                               QStyle::SP_DriveNetIcon);
    // The SEFAZ download button is created and wired, but it starts hidden.
    btnBaixaNota2->hide();
    btnXML = toolButton("btnXML", QStringLiteral("ver XML"), QStringLiteral("Analisa XML caso seja uma nota completa"), QStyle::SP_FileIcon);
    btnImprimir = toolButton("btnImprimir", QStringLiteral("Imprimir"), QStringLiteral("Caso não tenha a nota completa será imprimido Resumido"),
                             QStyle::SP_FileDialogDetailedView);
    btnSalvarPdf = toolButton("btnSalvarPdf", QStringLiteral("Salvar PDF"), QStringLiteral("Salva o DANFE das notas marcadas em PDF"),
                              QStyle::SP_DialogSaveButton);
    btnFolder = toolButton("btnFolder", QStringLiteral("Pasta de Arquivos\n(XML)"), QStringLiteral("Abre Pasta de Arquivos XML"), QStyle::SP_DirOpenIcon);
    btnFuncoes = toolButton("btnFuncoes", QStringLiteral("Funções NF-e"), QString(), QStyle::SP_FileDialogListView);
    btnEdit = toolButton("btnEdit", QStringLiteral("Editar"), QStringLiteral("Alterar Data de Entrega / Data de Contabilização"),
                         QStyle::SP_FileDialogContentsView);
    // Shown, unlike the other hidden buttons: it is the only way to the mail window.
    btnEmail = toolButton("btnEmail", QStringLiteral("Enviar por Email"), QStringLiteral("Envia Nota por Email"), QStyle::SP_MessageBoxInformation);
    btnExportar = toolButton("btnExportar", QStringLiteral("Exportar"),
                             QStringLiteral("Gera um arquivo ZIP com os XML (e DANFEs) das notas marcadas ou da lista filtrada, para o contador"),
                             QStyle::SP_DialogSaveButton);
    for (QToolButton *b : {btnManifestar, btnXmlManifest, btnBaixaNota2, btnXML, btnImprimir, btnSalvarPdf, btnFolder, btnFuncoes, btnEdit, btnEmail, btnExportar})
        tools->addWidget(b);
    tools->addStretch();
    // Folds the filter panel away so that more notes show on a small screen; remembered.
    btnFiltros = toolButton("btnFiltros", QStringLiteral("Filtros"), QStringLiteral("Mostra ou oculta os filtros"), QStyle::SP_TitleBarShadeButton);
    btnFiltros->setCheckable(true);
    tools->addWidget(btnFiltros);

    // `PopupMenu2`: the submenu "Manifestar NF-e" with the four kinds, and the hidden "Manifestar NF-e
    // e Baixar" (`ManifestarNFeSelecionada1`) whose items also fetch the full XML at once.
    m_menuManifestar = new QMenu(this);
    m_menuManifestar->setObjectName(QStringLiteral("PopupMenu2"));
    const QStringList events = {QStringLiteral("1. Ciência da Emissão"), QStringLiteral("2. Confirmação da Operação "),
                                QStringLiteral("3. Registro de Operação não Realizada"), QStringLiteral("4. Desconhecimento da Operação")};
    const QStringList names = {QStringLiteral("miCienciaEmissao"), QStringLiteral("miConfirmacaoOperacao"), QStringLiteral("miOperacaoNaoRealizada"),
                               QStringLiteral("miDesconhecimentoOperacao")};
    QMenu *visible = m_menuManifestar->addMenu(QStringLiteral("Manifestar NF-e"));
    visible->setObjectName(QStringLiteral("ManifestarNFe1"));
    QMenu *hidden = m_menuManifestar->addMenu(QStringLiteral("Manifestar NF-e e Baixar"));
    hidden->setObjectName(QStringLiteral("ManifestarNFeSelecionada1"));
    hidden->menuAction()->setObjectName(QStringLiteral("ManifestarNFeSelecionada1"));
    hidden->menuAction()->setVisible(false);
    auto *radio = new QActionGroup(this);
    for (int i = 0; i < events.size(); ++i) {
        QAction *a = visible->addAction(events[i]);
        a->setObjectName(names[i]);
        // Each item carries its kind number 1–4; the same number is passed to the handler as the
        // tag, through N1CinciadaEmisso1Click.
        a->setData(i + 1);
        if (i == 0) {
            // The first item is a radio item, as it always was.
            a->setCheckable(true);
            radio->addAction(a);
        }
        // i is captured by value, so each item keeps its own kind; the hidden menu's items differ
        // only in asking for the download as well.
        connect(a, &QAction::triggered, this, [this, i] { N1CinciadaEmisso1Click(i + 1, false); });
        QAction *b = hidden->addAction(events[i]);
        b->setObjectName(names[i] + QLatin1Char('2'));
        b->setData(i + 1);
        connect(b, &QAction::triggered, this, [this, i] { N1CinciadaEmisso1Click(i + 1, true); });
    }
    m_menuFuncoes = new QMenu(this);
    m_menuFuncoes->setObjectName(QStringLiteral("pmFuncoes"));
    m_actConsultarChave = m_menuFuncoes->addAction(QStringLiteral("Consultar se a chave de uma NF-e está autorizada pela SEFAZ"));
    connect(m_actConsultarChave, &QAction::triggered, this, [this] { runAction(Action::ConsultarChave); });
    QAction *baixarImprimir = m_menuFuncoes->addAction(QStringLiteral("Baixar e Imprimir NF-e pela Chave"));
    connect(baixarImprimir, &QAction::triggered, this, [this] { runAction(Action::BaixarImprimirChave); });
    m_actEventos = m_menuFuncoes->addAction(QStringLiteral("Eventos recebidos da NF-e"));
    connect(m_actEventos, &QAction::triggered, this, &TKESTA_NOTAS::showEvents);

    connect(btnManifestar, &QToolButton::clicked, this, [this] { m_menuManifestar->popup(QCursor::pos()); });
    connect(btnFuncoes, &QToolButton::clicked, this, [this] { m_menuFuncoes->popup(QCursor::pos()); });
    connect(btnXmlManifest, &QToolButton::clicked, this, [this] { runAction(Action::XmlManifest); });
    connect(btnBaixaNota2, &QToolButton::clicked, this, [this] { runAction(Action::BaixaNota2); });
    connect(btnXML, &QToolButton::clicked, this, [this] { runAction(Action::VerXml); });
    connect(btnImprimir, &QToolButton::clicked, this, [this] { runAction(Action::Imprimir); });
    connect(btnSalvarPdf, &QToolButton::clicked, this, [this] { runAction(Action::SalvarPdf); });
    connect(btnExportar, &QToolButton::clicked, this, [this] { runAction(Action::Exportar); });
    connect(btnFolder, &QToolButton::clicked, this, [this] { runAction(Action::Folder); });
    connect(btnEmail, &QToolButton::clicked, this, [this] { runAction(Action::Email); });
    connect(btnEdit, &QToolButton::clicked, this, &TKESTA_NOTAS::btnEditClick);

    // 2. Filters.
    m_panel = new NoteFilterPanel(NoteFilter::Layout::Notas, this);
    // Any stored value other than "0" shows the filter panel; the toggle below writes "1" or "0".
    const bool filtersShown = Settings::instance().value(QStringLiteral("ui/notas_filtros")) != QLatin1String("0");
    m_panel->setVisible(filtersShown);
    btnFiltros->setChecked(filtersShown);
    connect(btnFiltros, &QToolButton::toggled, this, [this](bool shown) {
        m_panel->setVisible(shown);
        Settings::instance().setValue(QStringLiteral("ui/notas_filtros"), shown ? QStringLiteral("1") : QStringLiteral("0"));
    });
    // A change in the filters re-runs the pass over the rows already read, without reading the
    // database again.
    connect(m_panel, &NoteFilterPanel::changed, this, [this] { FiltraNotas(false); });
    connect(m_panel, &NoteFilterPanel::clearRequested, this, &TKESTA_NOTAS::btnLimparFiltrosClick);

    // 3. The marking hint.
    auto *hint = new QLabel(QStringLiteral("Segure Ctrl para selecionar mais itens"), this);
    hint->setObjectName(QStringLiteral("lbSegureCtrl"));
    hint->setAlignment(Qt::AlignCenter);
    QFont bold = hint->font();
    bold.setBold(true);
    hint->setFont(bold);

    // 4. The grid.
    m_grid = new QTableView(this);
    m_grid->setObjectName(QStringLiteral("dbEmitDest"));
    m_model = new NotesTableModel(notesColumns(), this);
    m_model->setObjectName(QStringLiteral("dsNotas"));
    setupNoteGrid(m_grid, m_model);
    // Both the current row and the marks decide which buttons are enabled and which key is shown,
    // so both signals refresh them.
    connect(m_grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { dsNotasDataChange(); });
    connect(m_grid->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateSelectionLabel();
        dsNotasDataChange();
    });
    // A click can change the marks, and the totals switch to the marked rows once more than one is
    // marked (see AtualizaTotais).
    connect(m_grid, &QTableView::clicked, this, [this] { AtualizaTotais(); });
    connect(m_grid, &QTableView::doubleClicked, this, [this] { dbEmitDestDblClick(); });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { dsNotasDataChange(); });

    // 5. Selection strip.
    auto *strip = new QHBoxLayout;
    btnLimpaSelecao = new QPushButton(QString(), this);
    btnLimpaSelecao->setObjectName(QStringLiteral("btnLimpaSelecao"));
    btnLimpaSelecao->setToolTip(QStringLiteral("Limpa todas as seleções"));
    btnLimpaSelecao->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));
    btnSelecionaTodos = new QPushButton(QStringLiteral("*"), this);
    btnSelecionaTodos->setObjectName(QStringLiteral("btnSelecionaTodos"));
    btnSelecionaTodos->setToolTip(QStringLiteral("Seleciona todos os itens"));
    btnInverteSelecao = new QPushButton(QStringLiteral("i"), this);
    btnInverteSelecao->setObjectName(QStringLiteral("btnInverteSelecao"));
    btnInverteSelecao->setToolTip(QStringLiteral("Inverte seleção"));
    for (QPushButton *b : {btnLimpaSelecao, btnSelecionaTodos, btnInverteSelecao}) {
        b->setFixedSize(24, 22);
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, b] { ConfiguraSelecoes(b); });
        strip->addWidget(b);
    }
    strip->addStretch();
    lbNotasSelecionadas = new QLabel(this);
    lbNotasSelecionadas->setObjectName(QStringLiteral("lbNotasSelecionadas"));
    strip->addWidget(lbNotasSelecionadas);

    // 6. Totals.
    auto *totals = new QHBoxLayout;
    // Builds a right-aligned, read-only bold box and its label, and adds both to the given row. It
    // uses bold by reference, which is valid because the lambda runs only inside the constructor.
    const auto totalBox = [this, &bold](const char *name, const QString &caption, QHBoxLayout *into) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        e->setReadOnly(true);
        e->setFont(bold);
        e->setAlignment(Qt::AlignRight);
        e->setMaximumWidth(160);
        auto *l = new QLabel(caption, this);
        l->setBuddy(e);
        into->addWidget(l);
        into->addWidget(e);
        return e;
    };
    lbCarregando = new QLabel(this);
    lbCarregando->setObjectName(QStringLiteral("lbCarregando"));
    lbCarregando->hide();
    totals->addWidget(lbCarregando);
    totals->addStretch();
    edQuantidade = totalBox("edQuantidade", QStringLiteral("Quantidade"), totals);
    edTotal = totalBox("edTotal", QStringLiteral("Total"), totals);

    // 7. Key line.
    auto *keyLine = new QHBoxLayout;
    auto *keyLabel = new QLabel(QStringLiteral("Chave de Acesso"), this);
    edChave = new SelectAllLineEdit(this);
    edChave->setObjectName(QStringLiteral("edChave"));
    edChave->setReadOnly(true);
    // Wide enough to show 46 digits without scrolling.
    edChave->setMinimumWidth(edChave->fontMetrics().horizontalAdvance(QString(46, QLatin1Char('0'))));
    keyLabel->setBuddy(edChave);
    btnBaixaNota = new QPushButton(QStringLiteral("Fazer o Download do XML no site da SEFAZ"), this);
    btnBaixaNota->setObjectName(QStringLiteral("btnBaixaNota"));
    btnImportarXml = new QPushButton(QStringLiteral("Importar o XML"), this);
    btnImportarXml->setObjectName(QStringLiteral("btnImportarXml"));
    // The hint shows the portal's address, where the XML of a note can be fetched.
    btnImportarXml->setToolTip(Settings::instance().value(QStringLiteral("urls/portal")));
    btnBaixaNota->setToolTip(retrieval::PortalAddress::fromSettings().queryPage().toString());
    connect(btnBaixaNota, &QPushButton::clicked, this, [this] { runAction(Action::BaixaNota); });
    connect(btnImportarXml, &QPushButton::clicked, this, [this] { runAction(Action::ImportarXml); });
    keyLine->addWidget(keyLabel);
    keyLine->addWidget(edChave);
    keyLine->addWidget(btnBaixaNota);
    keyLine->addWidget(btnImportarXml);
    keyLine->addStretch();

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(6, 4, 6, 4);
    root->setSpacing(3);
    root->addLayout(tools);
    root->addWidget(m_panel);
    root->addWidget(hint);
    root->addWidget(m_grid, 1);
    root->addLayout(strip);
    root->addLayout(totals);
    root->addLayout(keyLine);

    // Enter never presses a button: it moves to the next control.
    for (QPushButton *b : findChildren<QPushButton *>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    // The window sees keys before its controls.
    for (QWidget *w : findChildren<QWidget *>()) {
        // Every child present at this point gets the filter except menus, so that Enter keeps its
        // own meaning in a menu. Widgets created later are not covered.
        if (!qobject_cast<QMenu *>(w))
            w->installEventFilter(this);
    }
    m_grid->viewport()->installEventFilter(this);
    // Sets the initial button state for the empty model before any rows exist.
    dsNotasDataChange();
    fitToScreen(this, QSize(1280, 800));
}

TKESTA_NOTAS::~TKESTA_NOTAS() = default;

// icon is an int holding a QStyle::StandardPixmap value; the fixed icon size and minimum width
// keep the toolbar buttons uniform.
QToolButton *TKESTA_NOTAS::toolButton(const char *name, const QString &caption, const QString &hint, int icon)
{
    auto *b = new QToolButton(this);
    b->setObjectName(QLatin1String(name));
    b->setText(caption);
    b->setToolTip(hint);
    b->setAutoRaise(true);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setIcon(style()->standardIcon(QStyle::StandardPixmap(icon)));
    b->setIconSize(QSize(32, 32));
    b->setMinimumWidth(84);
    return b;
}

void TKESTA_NOTAS::showNotasAgora()
{
    m_panel->lbNotasAgora->show();
}

void TKESTA_NOTAS::N1CinciadaEmisso1Click(int tag, bool download)
{
    runAction(download ? Action::ManifestarBaixar : Action::Manifestar, tag);
}

// tag is the manifestation kind (1–4) for the manifest actions and is passed through to every
// handler.
void TKESTA_NOTAS::runAction(Action action, int tag)
{
    const ActionHandler handler = actionTable().value(int(action));
    if (!handler) {
        showNotYetAvailable(this);
        return;
    }
    // Exporting takes the whole filtered list: the rest of it is read first.
    if (action == Action::Exportar)
        readAll();
    handler(*this, tag);
}

// Drains the loader synchronously under a wait cursor. finishReading resets m_loader, which is
// what ends the loop, so the loop relies on the loader eventually reporting finished. It does
// nothing when no reading is running.
void TKESTA_NOTAS::readAll()
{
    if (!m_loader)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    while (m_loader) {
        for (browsing::NoteBatch &b : m_loader->take(true))
            m_loader->recycle(m_model->appendBatch(std::move(b)));
        if (m_loader->finished())
            finishReading();
    }
    QApplication::restoreOverrideCursor();
}

void TKESTA_NOTAS::showEvents()
{
    const auto note = currentNote();
    if (!note)
        return;
    QList<db::ReceivedEvent> events;
    db::DfeEventStore store(m_dm.connection());
    auto made = store.made();
    // Stored events are read only when the store reports its table as made; if that check or the
    // read fails, the dialog opens with no received events.
    if (made && *made) {
        auto read = store.eventsOf(note->chave);
        if (read)
            events = *read;
    }
    // The user's own manifestations are events too, registered before the feed brings them back.
    TKESTA_EVENTOS dialog(note->chave, events, retrieval::sentEventsOf(note->cpfcnpjCliente, note->chave), this);
    dialog.exec();
}

// When no valid row is current, the first listed row stands in. Every action on "the current note"
// therefore uses row 0 then, and the result is empty only when nothing is listed.
std::optional<browsing::NoteRow> TKESTA_NOTAS::currentNote() const
{
    const QModelIndex cur = m_grid->currentIndex();
    if (!cur.isValid() || cur.row() >= m_model->rowCount()) {
        if (m_model->rowCount() > 0)
            return m_model->rowAt(0);
        return std::nullopt;
    }
    return m_model->rowAt(cur.row());
}

QVector<browsing::NoteRow> TKESTA_NOTAS::markedNotes() const
{
    QVector<browsing::NoteRow> out;
    for (int r : markedRows(m_grid))
        out.append(m_model->rowAt(r));
    return out;
}

// Two or more marks print the marked notes; with one mark or none, only the current note is
// printed, even if the single mark is on another row.
QVector<browsing::NoteRow> TKESTA_NOTAS::notesToPrint() const
{
    if (markedCount() >= 2)
        return markedNotes();
    if (const std::optional<browsing::NoteRow> cur = currentNote())
        return {*cur};
    return {};
}

// The row is made current without touching the marks, then added to them; rows already marked stay
// marked. Rows out of range are ignored.
void TKESTA_NOTAS::restoreCurrentRow(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return;
    const int column = m_grid->currentIndex().isValid() ? m_grid->currentIndex().column() : m_model->columnOf(NoteField::NR_NOTA);
    const QModelIndex index = m_model->index(row, qMax(0, column));
    m_grid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_grid->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Unlike printing, with fewer than two marks every listed (filtered) row is exported, not just the
// current one.
QVector<browsing::NoteRow> TKESTA_NOTAS::notesToExport() const
{
    if (markedCount() >= 2)
        return markedNotes();
    QVector<browsing::NoteRow> out;
    const int rows = m_model->rowCount();
    out.reserve(rows);
    for (int r = 0; r < rows; ++r)
        out.append(m_model->rowAt(r));
    return out;
}

// Counts rows across the selection ranges; with row selection each range's height is its number of
// rows.
int TKESTA_NOTAS::markedCount() const
{
    int n = 0;
    for (const QItemSelectionRange &range : m_grid->selectionModel()->selection())
        n += range.height();
    return n;
}

void TKESTA_NOTAS::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // m_shown makes the first full reading happen once, on the first show only.
    if (!m_shown) {
        m_shown = true;
        FiltraNotas(true); // `FormShow`
    }
}

void TKESTA_NOTAS::FiltraNotas(bool Recarregar)
{
    // 1. No marks, no totals; remember the current note.
    m_grid->selectionModel()->clearSelection();
    m_totalFiltrado = 0;
    m_qtdFiltrado = 0;
    m_centsFiltrado = 0;
    QString chave;
    const int currentColumn = m_grid->currentIndex().isValid() ? m_grid->currentIndex().column() : m_model->columnOf(NoteField::NR_NOTA);
    // Its row of the loaded notes: a pass over the same notes finds it again without a search.
    const int currentTableRow = m_grid->currentIndex().isValid() ? m_model->gridRowId(m_grid->currentIndex().row()) : -1;
    if (const std::optional<browsing::NoteRow> cur = currentNote())
        chave = cur->chave;

    // 2. No painting during the pass; the grid keeps its horizontal position.
    const int horizontal = m_grid->horizontalScrollBar()->value();
    m_grid->setUpdatesEnabled(false);

    // 3. Fresh rows and names.
    int column = currentColumn;
    if (Recarregar) {
        // A reading still running stops; the new one gives the first screen at once (and a short
        // list whole), the rest as it comes.
        m_loader.reset();
        m_pendingKey.clear();
        m_pendingMark = false;
        m_model->startLoading();
        // The notes imported with a failing signature (a few rows of the program's own table).
        QHash<QString, QString> marks;
        if (auto read = db::SignatureMarkStore(m_dm.connection()).all()) {
            for (const db::SignatureMark &m : std::as_const(*read))
                marks.insert(db::SignatureMarkStore::noteId(m.recipient, m.chave), m.text());
        }
        m_model->setSignatureMarks(std::move(marks));
        m_loader = std::make_unique<browsing::NoteLoader>(m_dm.connection(), db::sql::notasEntrada(), paths::notesDir(), browsing::StreamOptions(), this,
                                                          [this] { takeBatches(); });
        // The first batches are taken right away, so the first screen shows before any callback
        // arrives.
        for (browsing::NoteBatch &b : m_loader->take(true))
            m_loader->recycle(m_model->appendBatch(std::move(b)));
        // Under a title sort the list is read again in that order.
        m_model->sortAgain();
        // The names of the listed notes (what the names datasets would read, without two more
        // passes over every note in the database); complete when the reading ends.
        m_panel->setIssuerNames(m_model->table().issuerNames());
        m_panel->setRecipientNames(m_model->table().recipientNames());
        column = m_model->columnOf(NoteField::NR_NOTA);
    }

    // 4.
    setWindowTitle(QStringLiteral("Notas Emitidas"));

    // 5-6. The filter, the pass and its totals.
    NoteFilter filter(NoteFilter::Layout::Notas);
    m_panel->fill(filter);
    // The batch number m_lote filters this one pass only and is reset, so the next pass lists
    // every batch again.
    filter.setLote(m_lote);
    m_lote = 0;
    const browsing::Totals t = m_model->applyFilter(filter);
    m_qtdFiltrado = t.quantidade;
    m_centsFiltrado = t.totalCents;
    // The totals are kept in cents to stay exact; the double is derived from them, for example
    // 12345 cents becomes 123.45.
    m_totalFiltrado = double(t.totalCents) / 100.0;

    // 7. Back to the remembered note (or the first row; the remembered one when its row comes).
    int row = chave.isEmpty() ? -1 : Recarregar ? m_model->rowOfKey(chave) : m_model->findGridRowOfId(currentTableRow);
    // A note not yet read while reading continues becomes the pending key; showPendingKey makes it
    // current once its row arrives in takeBatches. Meanwhile row 0 is current.
    if (row < 0 && !chave.isEmpty() && m_model->loading()) {
        m_pendingKey = chave;
        m_pendingColumn = qMax(0, column);
    }
    if (row < 0 && m_model->rowCount() > 0)
        row = 0;
    if (row >= 0)
        m_grid->selectionModel()->setCurrentIndex(m_model->index(row, qMax(0, column)), QItemSelectionModel::NoUpdate);
    m_grid->setUpdatesEnabled(true);
    keepHorizontalPosition(m_grid, horizontal);
    ++m_passes;

    // 8.
    AtualizaTotais();
    updateSelectionLabel();
    dsNotasDataChange();
    emit filtered();
    // If the first take already read the whole list, the reading is closed here.
    if (Recarregar && m_loader && m_loader->finished())
        finishReading();
}

bool TKESTA_NOTAS::loading() const
{
    return m_loader != nullptr;
}

// This is the loader's callback for each new set of batches. from is the table size before
// appending, so showPendingKey searches only the rows that just arrived.
void TKESTA_NOTAS::takeBatches()
{
    if (!m_loader)
        return;
    const int from = m_model->table().size();
    const bool hadRows = m_model->rowCount() > 0;
    for (browsing::NoteBatch &b : m_loader->take())
        m_loader->recycle(m_model->appendBatch(std::move(b)));
    // The first rows to arrive become current only if nothing was current, so the user's choice is
    // not moved.
    if (!hadRows && m_model->rowCount() > 0 && !m_grid->currentIndex().isValid())
        m_grid->selectionModel()->setCurrentIndex(m_model->index(0, qMax(0, m_model->columnOf(NoteField::NR_NOTA))), QItemSelectionModel::NoUpdate);
    showPendingKey(from);
    if (m_loader->finished()) {
        finishReading();
        return;
    }
    // While reading continues the totals are those of the rows listed so far; finishReading sets
    // the final ones.
    const browsing::Totals t = m_model->listedTotals();
    m_qtdFiltrado = t.quantidade;
    m_centsFiltrado = t.totalCents;
    m_totalFiltrado = double(t.totalCents) / 100.0;
    AtualizaTotais();
}

void TKESTA_NOTAS::showPendingKey(int fromTableRow)
{
    if (m_pendingKey.isEmpty())
        return;
    const int row = m_model->rowOfKeyFrom(m_pendingKey, fromTableRow);
    if (row < 0)
        return;
    const QModelIndex index = m_model->index(row, m_pendingColumn);
    // m_pendingMark is set by refreshAndMark, which also marks the row; from FiltraNotas the row
    // only becomes current.
    m_grid->selectionModel()->setCurrentIndex(index, m_pendingMark ? QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows
                                                                   : QItemSelectionModel::NoUpdate);
    m_grid->scrollTo(index);
    m_pendingKey.clear();
    m_pendingMark = false;
    dsNotasDataChange();
}

// The loader must exist here, and every caller checks for it. Its status is read before the reset
// destroys it.
void TKESTA_NOTAS::finishReading()
{
    const Status status = m_loader->status();
    m_loader.reset();
    browsing::releaseFreedMemory();
    m_pendingKey.clear();
    m_pendingMark = false;
    m_model->finishLoading();
    // If the reading failed, the grid is emptied rather than left holding a partial list, and the
    // error with its detail is shown.
    if (!status) {
        m_model->setRows({});
        MessageBox::critical(this, windowTitle(), status.error().message + QStringLiteral("\n") + status.error().detail);
    }
    // The name lists are set again now that every note has been read; FiltraNotas only gave the
    // names of the first rows.
    m_panel->setIssuerNames(m_model->table().issuerNames());
    m_panel->setRecipientNames(m_model->table().recipientNames());
    const browsing::Totals t = m_model->listedTotals();
    m_qtdFiltrado = t.quantidade;
    m_centsFiltrado = t.totalCents;
    m_totalFiltrado = double(t.totalCents) / 100.0;
    AtualizaTotais();
    dsNotasDataChange();
    emit loaded();
}

// The window reloads, then makes the given key's row current and the only marked row. If that row
// has not been read yet, the same happens when it arrives. An empty key just reloads.
void TKESTA_NOTAS::refreshAndMark(const QString &chave)
{
    const int horizontal = m_grid->horizontalScrollBar()->value();
    FiltraNotas(true);
    const int row = chave.isEmpty() ? -1 : m_model->rowOfKey(chave);
    if (row < 0) {
        if (!chave.isEmpty() && loading()) {
            // Marked when its row comes.
            m_pendingKey = chave;
            m_pendingMark = true;
            m_pendingColumn = m_grid->currentIndex().isValid() ? m_grid->currentIndex().column() : 0;
        }
        return;
    }
    const int column = m_grid->currentIndex().isValid() ? m_grid->currentIndex().column() : 0;
    m_grid->selectionModel()->setCurrentIndex(m_model->index(row, column),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    keepHorizontalPosition(m_grid, horizontal);
    AtualizaTotais();
}

// With more than one mark the figures are those of the marked rows; otherwise they are the
// filtered list's. For example, three marked notes of 10.00, 5.50 and 2.25 give 3 and 17.75.
void TKESTA_NOTAS::AtualizaTotais()
{
    int quantidade = m_qtdFiltrado;
    qint64 cents = m_centsFiltrado;
    if (markedCount() > 1) {
        const browsing::Totals t = m_model->totalsOfRows(markedRows(m_grid));
        quantidade = t.quantidade;
        cents = t.totalCents;
    }
    edQuantidade->setText(formats::integer(quantidade));
    edTotal->setText(formats::decimal(Decimal::fromCents(cents)));
    // While the list is read, the figures are those of the rows read so far.
    if (m_loader) {
        edQuantidade->setText(edQuantidade->text() + QStringLiteral("…"));
        edTotal->setText(edTotal->text() + QStringLiteral("…"));
        lbCarregando->setText(QStringLiteral("Ainda contando: %1 notas lidas…").arg(formats::integer(int(m_loader->rowsRead()))));
        lbCarregando->show();
    } else {
        lbCarregando->hide();
    }
}

void TKESTA_NOTAS::updateSelectionLabel()
{
    const int n = markedCount();
    // The label is blank when nothing is marked.
    lbNotasSelecionadas->setText(n > 0 ? QString::number(n) + QStringLiteral(" Notas Selecionadas") : QString());
}

void TKESTA_NOTAS::btnLimparFiltrosClick()
{
    // Also hides the "notas agora" label that showNotasAgora shows; the list is refiltered without
    // rereading.
    m_panel->lbNotasAgora->hide();
    m_panel->clearAll();
    FiltraNotas(false);
}

// sender is one of the three strip buttons. The clear button builds an empty selection, so
// ClearAndSelect removes every mark.
void TKESTA_NOTAS::ConfiguraSelecoes(QObject *sender)
{
    const int rows = m_model->rowCount();
    if (rows == 0)
        return;
    QItemSelectionModel *sm = m_grid->selectionModel();
    QModelIndex current = m_grid->currentIndex();
    if (!current.isValid())
        current = m_model->index(0, 0);
    const int lastColumn = m_model->columnCount() - 1;
    const auto rowRange = [&](int top, int bottom) { return QItemSelectionRange(m_model->index(top, 0), m_model->index(bottom, lastColumn)); };
    QItemSelection sel;
    if (sender == btnSelecionaTodos) {
        sel.append(rowRange(0, rows - 1));
    } else if (sender == btnInverteSelecao) {
        // Inverting marks every unmarked row plus the current row. With 5 rows, rows 1 and 2
        // marked and row 2 current, this gives ranges 0–0 and 2–4, with row 1 the only one left
        // unmarked.
        QVector<char> marked(rows, 0);
        for (int r : markedRows(m_grid))
            marked[r] = 1;
        marked[current.row()] = 0; // the current row ends marked either way
        int start = -1;
        // The loop runs to rows inclusive so that a run reaching the last row is closed by the r
        // == rows step.
        for (int r = 0; r <= rows; ++r) {
            const bool take = r < rows && (!marked[r] || r == current.row());
            if (take && start < 0)
                start = r;
            if (!take && start >= 0) {
                sel.append(rowRange(start, r - 1));
                start = -1;
            }
        }
    }
    // "Limpa todas as seleções": nothing stays marked (the current row stays current).
    sm->select(sel, QItemSelectionModel::ClearAndSelect);
    sm->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    // The count and total follow the marks (all of the list again once none is marked).
    AtualizaTotais();
}

void TKESTA_NOTAS::dsNotasDataChange()
{
    const int marked = markedCount();
    const bool empty = m_model->rowCount() == 0;
    const std::optional<browsing::NoteRow> cur = empty ? std::nullopt : currentNote();
    // Several marks disable the single-note buttons, and the list-wide ones (print, PDF, export)
    // stay enabled.
    const bool many = marked >= 2;
    btnManifestar->setEnabled(true);
    btnXmlManifest->setEnabled(true);
    btnBaixaNota2->setEnabled(!many);
    btnFolder->setEnabled(!many);
    btnFuncoes->setEnabled(!many);
    btnXML->setEnabled(!many && cur && cur->xml);
    btnEdit->setEnabled(!many && !empty);
    btnImprimir->setEnabled(many || !empty);
    btnSalvarPdf->setEnabled(many || !empty);
    btnExportar->setEnabled(many || !empty);
    // With several marks the key-query action keeps the state it last had.
    if (!many)
        m_actConsultarChave->setEnabled(!empty);
    edChave->setText(cur ? cur->chave : QString());
}

void TKESTA_NOTAS::dbEmitDestDblClick()
{
    const std::optional<browsing::NoteRow> cur = currentNote();
    if (!cur)
        return;
    // Double-clicking column index 1 opens the XML view only when the note has an XML, and does
    // nothing otherwise; any other column prints.
    if (m_grid->currentIndex().column() == 1) {
        if (cur->xml)
            runAction(Action::VerXml);
    } else {
        runAction(Action::Imprimir);
    }
}

void TKESTA_NOTAS::btnEditClick()
{
    const std::optional<browsing::NoteRow> cur = currentNote();
    if (!cur)
        return;
    // The dataset is reopened on just this note, keyed by recipient and key, and put in edit mode
    // before the edit dialog, which works on the same dataset, opens. A key that finds no row
    // returns silently.
    db::DataSet &nota = m_dm.cdsNota;
    nota.close();
    nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(cur->cpfcnpjCliente));
    nota.setParam(QStringLiteral("CHAVE"), cur->chave);
    const Status opened = nota.open();
    if (!opened) {
        MessageBox::critical(this, windowTitle(), opened.error().fullText());
        return;
    }
    if (nota.rowCount() == 0)
        return;
    const Status editing = nota.edit();
    if (!editing) {
        MessageBox::critical(this, windowTitle(), editing.error().fullText());
        return;
    }
    {
        // The inner scope destroys the dialog before the leftover edit is cancelled and the list
        // is reloaded.
        TKESTA_CAD_NOTAS dialog(m_dm, this);
        dialog.exec();
    }
    // Any edit the dialog left unposted is cancelled, then the list is reread so the changed dates
    // show.
    if (nota.state() == db::DataSet::State::Edit)
        nota.cancel();
    FiltraNotas(true);
}

// Typing in the grid edits the filter box of the current column's field. For example, with the
// Emitente column current and its box holding "ABC", typing D gives "ABCD" and Backspace gives
// "AB". Tab and Ctrl/Alt combinations are passed on; other non-printing keys are passed on too.
bool TKESTA_NOTAS::gridKeyPress(QKeyEvent *event)
{
    if (event->matches(QKeySequence::SelectAll)) {
        selectAllRows(m_grid);
        return true;
    }
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab)
        return false;
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
        return false;
    const bool backspace = event->key() == Qt::Key_Backspace;
    const QString typed = event->text();
    if (!backspace && (typed.isEmpty() || !typed.at(0).isPrint()))
        return false;
    const QModelIndex cur = m_grid->currentIndex();
    const int column = cur.isValid() ? cur.column() : -1;
    QWidget *box = column >= 0 ? m_panel->boxForField(m_model->gridFieldName(column)) : nullptr;
    if (!box)
        return true; // nothing to type into: the key does nothing
    QString text;
    // Only a line edit or a combo box supplies starting text; any other kind of box starts empty.
    if (auto *e = qobject_cast<QLineEdit *>(box))
        text = e->text();
    else if (auto *c = qobject_cast<QComboBox *>(box))
        text = c->currentText();
    if (backspace)
        text.chop(1);
    else
        text += typed;
    // What is typed shows where it goes: a folded panel unfolds.
    if (!btnFiltros->isChecked())
        btnFiltros->setChecked(true);
    m_panel->typeInto(box, text);
    return true;
}

bool TKESTA_NOTAS::eventFilter(QObject *watched, QEvent *event)
{
    // Only key presses are handled here; every other event goes through the base filter.
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Escape) {
        // A drop-down's open list takes its own Esc.
        if (auto *c = qobject_cast<QComboBox *>(watched); c && c->view()->isVisible())
            return false;
        reject();
        return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        if (qobject_cast<QMenu *>(watched))
            return false;
        // Enter or Return moves to the next control instead of pressing a button, matching the
        // constructor's removal of default buttons.
        focusNextChild();
        return true;
    }
    if (watched == m_grid)
        return gridKeyPress(key);
    return QDialog::eventFilter(watched, event);
}

} // namespace kesta::ui
