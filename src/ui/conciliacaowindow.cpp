/*
 * A modal dialog for setting or clearing the delivery date or the accounting date of notes, chosen
 * by a hidden two-item mode group, with a tab of notes not yet reconciled and a tab of reconciled
 * ones. Each tab's grid shows a NotesTableModel that a NoteLoader fills in batches from the
 * dataset matching the tab and the mode, so changing the mode reloads both lists and then the
 * filter names and the current tab's filter. Changes in the filter panel only refilter the model
 * of the visible tab. Confirme writes the date from edData into each marked note through cdsNota,
 * Desfazer writes a null value instead, and both then reload both lists. A double-click passes the
 * marked rows to one print handler shared by the whole program.
 */
#include "ui/conciliacaowindow.h"

#include "browsing/noteloader.h"

#include "ui/appstyle.h"
#include "ui/messagebox.h"
#include "ui/notefilterpanel.h"
#include "ui/notestablemodel.h"
#include "ui/screenfit.h"

#include "browsing/noterow.h"
#include "common/clock.h"
#include "common/formats.h"
#include "common/paths.h"
#include "database/dmnota.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace kesta::ui {

using browsing::NoteField;
using browsing::NoteFilter;

namespace {

// A function-local static, so the handler set through setPrintHandler is shared by every instance
// of the window. When it tests false, printMarked shows the not-yet-available notice instead of
// printing.
TKESTA_CONCILIACAO::PrintHandler &printHandler()
{
    static TKESTA_CONCILIACAO::PrintHandler handler;
    return handler;
}

// Each entry gives the field, the header, the width in pixels and, for Valor, a right alignment.
// It is called once for each model, so the two grids do not share a column list.
QVector<NoteGridColumn> conciliationColumns()
{
    return {
        {NoteField::XML, QStringLiteral("XML"), 20},
        {NoteField::NR_NOTA, QStringLiteral("Nota"), 69},
        {NoteField::CPFCNPJ, QStringLiteral("Cpf/Cnpj Emit."), 118},
        {NoteField::RAZAO_SOCIAL, QStringLiteral("Emitente"), 216},
        {NoteField::CPFCNPJ_CLIENTE, QStringLiteral("Cpf/Cnpj Dest."), 118},
        {NoteField::NOME_CLIENTE, QStringLiteral("Destinatário"), 196},
        {NoteField::DATA_EMISSAO, QStringLiteral("Data Emissão"), 94},
        {NoteField::VALOR, QStringLiteral("Valor"), 73, Qt::AlignRight | Qt::AlignVCenter},
        {NoteField::DATA_ENTREGA, QStringLiteral("Dt. de Entrega"), 81},
        {NoteField::DATA_CONTABILIZACAO, QStringLiteral("Dt. de Contabilização"), 114},
        {NoteField::CHAVE, QStringLiteral("Chave"), 322},
    };
}

} // namespace

void TKESTA_CONCILIACAO::setPrintHandler(PrintHandler handler)
{
    printHandler() = std::move(handler);
}

TKESTA_CONCILIACAO::TKESTA_CONCILIACAO(db::DmNota &dm, QWidget *parent)
    : QDialog(parent)
    , m_dm(dm)
{
    setObjectName(QStringLiteral("KESTA_CONCILIACAO"));
    setModal(true);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xD9, 0xE4, 0xED)); // 15590617
    setPalette(pal);

    rgDtEntDtCont = new QGroupBox(this);
    rgDtEntDtCont->setObjectName(QStringLiteral("rgDtEntDtCont"));
    {
        auto *l = new QVBoxLayout(rgDtEntDtCont);
        // The button ids 0 and 1 are the indexes that itemIndex reads back. Id 1 selects the
        // accounting date and anything else selects the delivery date, so checking button 0 makes
        // delivery the starting mode.
        auto *bg = new QButtonGroup(rgDtEntDtCont);
        const QStringList items = {QStringLiteral("Data de Entrega"), QStringLiteral("Data de Contabilização")};
        for (int i = 0; i < items.size(); ++i) {
            auto *b = new QRadioButton(items[i], rgDtEntDtCont);
            bg->addButton(b, i);
            l->addWidget(b);
        }
        bg->button(0)->setChecked(true);
        connect(bg, &QButtonGroup::idClicked, this, &TKESTA_CONCILIACAO::rgDtEntDtContClick);
    }
    // Hidden, so the mode is not changed from this window's own layout; callers set it through
    // setModo before the window is shown.
    rgDtEntDtCont->hide();

    m_panel = new NoteFilterPanel(NoteFilter::Layout::Conciliacao, this);
    connect(m_panel, &NoteFilterPanel::changed, this, &TKESTA_CONCILIACAO::FiltraNotas);
    connect(m_panel, &NoteFilterPanel::clearRequested, this, &TKESTA_CONCILIACAO::btnLimparFiltrosClick);

    auto *hint = new QLabel(QStringLiteral("Segure Ctrl para selecionar mais itens"), this);
    hint->setAlignment(Qt::AlignCenter);
    QFont bold = hint->font();
    bold.setBold(true);
    hint->setFont(bold);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    const QString hintText = QStringLiteral("Conciliar Data de Entrega/Data de Contabilização  de Notas");

    tbsNaoConciliadas = new QWidget(PageControl1);
    tbsNaoConciliadas->setObjectName(QStringLiteral("tbsNaoConciliadas"));
    dbgNaoConciliadas = new QTableView(tbsNaoConciliadas);
    dbgNaoConciliadas->setObjectName(QStringLiteral("dbgNaoConciliadas"));
    dsNaoConciliadas = new NotesTableModel(conciliationColumns(), this);
    dsNaoConciliadas->setObjectName(QStringLiteral("dsNaoConciliadas"));
    setupNoteGrid(dbgNaoConciliadas, dsNaoConciliadas);
    edData = new MaskedDateEdit(tbsNaoConciliadas);
    edData->setObjectName(QStringLiteral("edData"));
    btnConciliar = new QPushButton(QStringLiteral("Confirme"), tbsNaoConciliadas);
    btnConciliar->setObjectName(QStringLiteral("btnConciliar"));
    btnConciliar->setToolTip(hintText);
    connect(btnConciliar, &QPushButton::clicked, this, &TKESTA_CONCILIACAO::btnConciliarClick);
    {
        auto *l = new QVBoxLayout(tbsNaoConciliadas);
        l->setContentsMargins(2, 2, 2, 2);
        l->addWidget(dbgNaoConciliadas, 1);
        auto *bottom = new QHBoxLayout;
        auto *label = new QLabel(QStringLiteral("Selecione as notas a serem conciliadas com a seguinte data"), tbsNaoConciliadas);
        label->setBuddy(edData);
        bottom->addWidget(label);
        bottom->addWidget(edData);
        bottom->addWidget(btnConciliar);
        bottom->addStretch();
        l->addLayout(bottom);
    }
    PageControl1->addTab(tbsNaoConciliadas, QStringLiteral("Não Conciliadas"));

    tbsConciliadas = new QWidget(PageControl1);
    tbsConciliadas->setObjectName(QStringLiteral("tbsConciliadas"));
    dbgConciliadas = new QTableView(tbsConciliadas);
    dbgConciliadas->setObjectName(QStringLiteral("dbgConciliadas"));
    dsConciliadas = new NotesTableModel(conciliationColumns(), this);
    dsConciliadas->setObjectName(QStringLiteral("dsConciliadas"));
    setupNoteGrid(dbgConciliadas, dsConciliadas);
    btnDesfazer = new QPushButton(QStringLiteral("Desfazer"), tbsConciliadas);
    btnDesfazer->setObjectName(QStringLiteral("btnDesfazer"));
    btnDesfazer->setToolTip(hintText);
    connect(btnDesfazer, &QPushButton::clicked, this, &TKESTA_CONCILIACAO::btnDesfazerClick);
    {
        auto *l = new QVBoxLayout(tbsConciliadas);
        l->setContentsMargins(2, 2, 2, 2);
        l->addWidget(dbgConciliadas, 1);
        auto *bottom = new QHBoxLayout;
        bottom->addWidget(btnDesfazer);
        bottom->addStretch();
        l->addLayout(bottom);
    }
    PageControl1->addTab(tbsConciliadas, QStringLiteral("Conciliadas"));
    PageControl1->setCurrentIndex(0);
    connect(PageControl1, &QTabWidget::currentChanged, this, &TKESTA_CONCILIACAO::PageControl1Change);

    // The event filter catches the select-all keys on both grids. Each double-click lambda
    // captures its own grid with that grid's model, so printing reads rows from the list that was
    // clicked.
    for (QTableView *g : {dbgNaoConciliadas, dbgConciliadas}) {
        g->installEventFilter(this);
        NotesTableModel *model = g == dbgNaoConciliadas ? dsNaoConciliadas : dsConciliadas;
        connect(g, &QTableView::doubleClicked, this, [this, g, model] { printMarked(g, model); });
    }

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(6, 4, 6, 4);
    root->addWidget(m_panel);
    root->addWidget(hint);
    root->addWidget(PageControl1, 1);

    // With autoDefault turned off, pressing Enter in the date field or in the filters does not
    // press Confirme or Desfazer by accident.
    for (QPushButton *b : findChildren<QPushButton *>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    fitToScreen(this, QSize(1280, 800));
}

TKESTA_CONCILIACAO::~TKESTA_CONCILIACAO() = default;

void TKESTA_CONCILIACAO::setModo(int item)
{
    NoteFilterPanel::setItemIndex(rgDtEntDtCont, item);
}

QString TKESTA_CONCILIACAO::modeField() const
{
    // The column that writeMarked sets or clears in cdsNota for each marked note.
    return FTipoConciliacao == TTipoConciliacao::tpEntrega ? QStringLiteral("DATA_ENTREGA") : QStringLiteral("DATA_CONTABILIZACAO");
}

void TKESTA_CONCILIACAO::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // m_shown makes the first load happen only on the first show; later shows keep the lists as
    // they were.
    if (!m_shown) {
        m_shown = true;
        rgDtEntDtContClick(); // `FormShow`
    }
}

void TKESTA_CONCILIACAO::rgDtEntDtContClick()
{
    // Index 1 means accounting; any other index falls back to delivery.
    FTipoConciliacao = NoteFilterPanel::itemIndex(rgDtEntDtCont) == 1 ? TTipoConciliacao::tpContabilizacao : TTipoConciliacao::tpEntrega;
    setWindowTitle(FTipoConciliacao == TTipoConciliacao::tpEntrega ? QStringLiteral("Conciliar Data de Entrega")
                                                                   : QStringLiteral("Conciliar Data de Contabilização"));
    // The reload comes first so that CarregaNomesFiltro sees the first screens. PageControl1Change
    // then shows the date box that fits the mode and applies the panel's filter.
    reloadBoth();
    CarregaNomesFiltro();
    PageControl1Change();
}

void TKESTA_CONCILIACAO::startReading(int list)
{
    // List 0 is the not-reconciled tab and list 1 the reconciled tab. The dataset depends on both
    // the list and the mode; for example, list 1 in accounting mode reads the SQL of
    // cdsConciliadasDTC.
    NotesTableModel *model = list == 0 ? dsNaoConciliadas : dsConciliadas;
    const bool entrega = FTipoConciliacao == TTipoConciliacao::tpEntrega;
    db::DataSet &ds = list == 0 ? (entrega ? m_dm.cdsNConciliadasDTE : m_dm.cdsNConciliadasDTC) : (entrega ? m_dm.cdsConciliadasDTE : m_dm.cdsConciliadasDTC);
    // Any earlier reading of this list is dropped before its model restarts, so that reading's
    // batches are not added to the new list.
    m_loaders[list].reset();
    model->startLoading();
    // Read again, the list shows every note without the panel's conditions, but a note without an
    // issuer (CPFCNPJ 0 or null) is never listed.
    model->applyFilter(NoteFilter(NoteFilter::Layout::Conciliacao));
    // The loader calls takeBatches(list) whenever more batches are ready.
    m_loaders[list] = std::make_unique<browsing::NoteLoader>(m_dm.connection(), ds.sql(), paths::notesDir(), browsing::StreamOptions(), this,
                                                             [this, list] { takeBatches(list); });
}

void TKESTA_CONCILIACAO::firstScreen(int list)
{
    // The first screen at once (a short list whole), the rest as it comes.
    if (!m_loaders[list])
        return;
    NotesTableModel *model = list == 0 ? dsNaoConciliadas : dsConciliadas;
    QTableView *grid = list == 0 ? dbgNaoConciliadas : dbgConciliadas;
    // Each batch's storage goes back to the loader through recycle once the model has taken its
    // rows. If the whole reading already finished here, takeBatches closes it: it takes the
    // status, calls finishLoading and refreshes the names.
    for (browsing::NoteBatch &b : m_loaders[list]->take(true))
        m_loaders[list]->recycle(model->appendBatch(std::move(b)));
    if (model->rowCount() > 0)
        grid->selectionModel()->setCurrentIndex(model->index(0, model->columnOf(NoteField::NR_NOTA)), QItemSelectionModel::NoUpdate);
    if (m_loaders[list]->finished())
        takeBatches(list);
}

void TKESTA_CONCILIACAO::reloadBoth()
{
    // Both readings start together: their first screens come in the time of one.
    startReading(0);
    startReading(1);
    firstScreen(0);
    firstScreen(1);
}

bool TKESTA_CONCILIACAO::loading() const
{
    // True while either of the two lists is still being read.
    return m_loaders[0] || m_loaders[1];
}

void TKESTA_CONCILIACAO::takeBatches(int list)
{
    std::unique_ptr<browsing::NoteLoader> &loader = m_loaders[list];
    if (!loader)
        return;
    NotesTableModel *model = list == 0 ? dsNaoConciliadas : dsConciliadas;
    QTableView *grid = list == 0 ? dbgNaoConciliadas : dbgConciliadas;
    // The cursor is placed only when the first rows of an empty list arrive and no cell is current
    // yet, so later batches do not move a cursor the user has set.
    const bool hadRows = model->rowCount() > 0;
    for (browsing::NoteBatch &b : loader->take())
        m_loaders[list]->recycle(model->appendBatch(std::move(b)));
    if (!hadRows && model->rowCount() > 0 && !grid->currentIndex().isValid())
        grid->selectionModel()->setCurrentIndex(model->index(0, model->columnOf(NoteField::NR_NOTA)), QItemSelectionModel::NoUpdate);
    if (!loader->finished())
        return;
    const Status status = loader->status();
    // The loader is reset before the loading() checks below. Freed memory is therefore released,
    // and the filter names rebuilt, only once both lists are done.
    loader.reset();
    model->finishLoading();
    if (!loading())
        browsing::releaseFreedMemory();
    // On a failed reading, the list is emptied rather than left half-filled, and the error is
    // shown.
    if (!status) {
        model->setRows({});
        model->applyFilter(NoteFilter(NoteFilter::Layout::Conciliacao));
        MessageBox::critical(this, windowTitle(), status.error().fullText());
    }
    if (!loading())
        CarregaNomesFiltro();
}

void TKESTA_CONCILIACAO::AtualizaNaoConciliadas()
{
    startReading(0);
    firstScreen(0);
}

void TKESTA_CONCILIACAO::AtualizaConciliadas()
{
    startReading(1);
    firstScreen(1);
}

void TKESTA_CONCILIACAO::CarregaNomesFiltro()
{
    // The names of the listed notes, both pages together.
    const browsing::NoteTable &a = dsNaoConciliadas->table();
    const browsing::NoteTable &b = dsConciliadas->table();
    m_panel->setIssuerNames(browsing::mergedNames(a.issuerNames(), b.issuerNames()));
    m_panel->setRecipientNames(browsing::mergedNames(a.recipientNames(), b.recipientNames()));
}

void TKESTA_CONCILIACAO::PageControl1Change()
{
    // The date filter box shows only on the Conciliadas tab, and only for the current mode's date.
    const bool conciliadas = PageControl1->currentWidget() == tbsConciliadas;
    m_panel->gbEntrega->setVisible(FTipoConciliacao == TTipoConciliacao::tpEntrega && conciliadas);
    m_panel->gbContabilizacao->setVisible(FTipoConciliacao == TTipoConciliacao::tpContabilizacao && conciliadas);
    FiltraNotas();
}

void TKESTA_CONCILIACAO::FiltraNotas()
{
    const bool conciliadas = PageControl1->currentWidget() == tbsConciliadas;
    QTableView *grid = conciliadas ? dbgConciliadas : dbgNaoConciliadas;
    NotesTableModel *model = conciliadas ? dsConciliadas : dsNaoConciliadas;
    // Painting is paused while the filter is applied and the cursor is moved, then the grid is
    // repainted once.
    grid->setUpdatesEnabled(false);
    NoteFilter filter(NoteFilter::Layout::Conciliacao);
    m_panel->fill(filter);
    model->applyFilter(filter);
    if (model->rowCount() > 0)
        grid->selectionModel()->setCurrentIndex(model->index(0, model->columnOf(NoteField::NR_NOTA)), QItemSelectionModel::NoUpdate);
    grid->setUpdatesEnabled(true);
}

void TKESTA_CONCILIACAO::btnLimparFiltrosClick()
{
    m_panel->clearAll();
    FiltraNotas();
}

void TKESTA_CONCILIACAO::btnConciliarClick()
{
    // When askDate is true the null value is replaced by the entered date. Desfazer passes false,
    // so an empty QVariant is written, which clears the field.
    writeMarked(dbgNaoConciliadas, dsNaoConciliadas, QVariant(), true);
}

void TKESTA_CONCILIACAO::btnDesfazerClick()
{
    writeMarked(dbgConciliadas, dsConciliadas, QVariant(), false);
}

void TKESTA_CONCILIACAO::writeMarked(QTableView *grid, NotesTableModel *model, const QVariant &nullValue, bool askDate)
{
    grid->setUpdatesEnabled(false);
    // The lambda captures by reference and is used on each path except a refused confirmation. It
    // puts the cursor on the first row's Nota cell, turns painting back on and clears the marks.
    const auto finish = [&] {
        if (model->rowCount() > 0)
            grid->selectionModel()->setCurrentIndex(model->index(0, model->columnOf(NoteField::NR_NOTA)), QItemSelectionModel::NoUpdate);
        grid->setUpdatesEnabled(true);
        grid->selectionModel()->clearSelection();
    };
    // This checks the list, not the marks. When the list has rows but none are marked, keys stays
    // empty, nothing is written, and both lists are still reloaded.
    if (model->rowCount() == 0) {
        MessageBox::information(this, windowTitle(), QStringLiteral("Nenhuma nota selecionada"));
        finish();
        return;
    }
    QVariant value = nullValue;
    if (askDate) {
        const QDate d = edData->date();
        // Besides a date that does not parse, any date on or before 30 December 1899 is refused.
        if (!d.isValid() || d <= QDate(1899, 12, 30)) {
            MessageBox::information(this, windowTitle(), QStringLiteral("Data inválida"));
            finish();
            return;
        }
        value = d;
    }
    // The keys first: the rows move once the lists are read again.
    struct Key
    {
        CpfCnpj cliente;
        QString chave;
    };
    QVector<Key> keys;
    // Counts the marked notes issued after the chosen date. For example, with the date 01/03 and
    // notes issued 28/02 and 05/03, the count is 1 and the singular message is used.
    int beforeEmission = 0;
    for (int r : markedRows(grid)) {
        const browsing::NoteRecord &rec = model->recordAt(r);
        keys.append({rec.cpfcnpjCliente, model->table().chave(rec).toString()});
        const QDate emitted = browsing::NoteRow::dateTimeOf(rec.emissao).date();
        if (askDate && emitted.isValid() && value.toDate() < emitted)
            ++beforeEmission;
    }
    // A date before a note existed, or one that has not come yet, is most likely mistyped: asked.
    if (askDate) {
        const QDate d = value.toDate();
        QString doubt;
        if (beforeEmission > 0)
            doubt = beforeEmission == 1 ? QStringLiteral("A data %1 é anterior à emissão de uma das notas selecionadas.").arg(formats::date(d))
                                        : QStringLiteral("A data %1 é anterior à emissão de %2 das notas selecionadas.").arg(formats::date(d)).arg(beforeEmission);
        else if (d > Clock::instance().today())
            doubt = QStringLiteral("A data %1 ainda não chegou (hoje é %2).").arg(formats::date(d), formats::date(Clock::instance().today()));
        // No is the default button. Answering No returns without calling finish, so the marks stay
        // and the user can correct the date in edData and confirm again.
        if (!doubt.isEmpty()
            && MessageBox::question(this, windowTitle(), doubt + QStringLiteral("\nGravar assim mesmo?"), QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No)
                != QMessageBox::Yes) {
            grid->setUpdatesEnabled(true);
            edData->setFocus();
            return;
        }
    }
    db::DataSet &nota = m_dm.cdsNota;
    const QString field = modeField();
    // Each note is reopened by its recipient and key, and a note that is no longer found is
    // skipped. The first failure cancels any open edit, shows the error and stops the loop, so
    // notes written before it keep their new value.
    for (const Key &k : keys) {
        nota.close();
        nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(k.cliente));
        nota.setParam(QStringLiteral("CHAVE"), k.chave);
        Status s = nota.open();
        if (s && nota.rowCount() == 0)
            continue; // no longer in the database
        if (s)
            s = nota.edit();
        if (s)
            s = nota.setField(field, value);
        if (s)
            s = nota.post();
        if (!s) {
            if (nota.state() == db::DataSet::State::Edit)
                nota.cancel();
            MessageBox::critical(this, windowTitle(), s.error().fullText());
            break;
        }
    }
    nota.close();
    // Both lists are read again because a written note moves from one tab to the other.
    reloadBoth();
    finish();
}

void TKESTA_CONCILIACAO::printMarked(QTableView *grid, NotesTableModel *model)
{
    if (model->rowCount() == 0)
        return;
    const QModelIndex current = grid->currentIndex();
    QVector<browsing::NoteRow> notes;
    const QVector<int> marked = markedRows(grid);
    // With two or more marked rows, every marked row is printed; otherwise only the current row
    // is, and with no current row the list passed on is empty.
    if (marked.size() >= 2) {
        for (int r : marked)
            notes.append(model->rowAt(r));
    } else if (current.isValid()) {
        notes.append(model->rowAt(current.row()));
    }
    if (!printHandler()) {
        showNotYetAvailable(this);
        return;
    }
    printHandler()(this, notes);
    // The cursor is put back on the row it was on before the handler ran.
    if (current.isValid())
        grid->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
}

void TKESTA_CONCILIACAO::keyPressEvent(QKeyEvent *event)
{
    // No Esc: the window is closed with the frame's close box.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TKESTA_CONCILIACAO::eventFilter(QObject *watched, QEvent *event)
{
    // On either grid, the select-all keys go to selectAllRows and are consumed. Every other key,
    // and every other object, takes the dialog's default path.
    if (event->type() == QEvent::KeyPress && (watched == dbgNaoConciliadas || watched == dbgConciliadas)) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::SelectAll)) {
            selectAllRows(static_cast<QTableView *>(watched));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace kesta::ui
