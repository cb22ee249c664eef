/*
 * Shows the recipients registry. Rows of the cdsCON_EmitDest dataset become DestinatarioRow values
 * held by DestinatariosModel, which keeps every row, a sort order over them and the visible subset
 * that DestinatarioFilter accepts. The window reloads the model when the program shows it and
 * after each action (certificate search, import, edit), and it tries to keep the current recipient
 * selected. Editing opens cdsEMIT_DEST for one recipient, puts it into edit state and hands it to
 * TKESTA_CAD_EMITENTES_DESTINATARIOS, which posts or cancels it. The automatic ciência flag is
 * kept apart in DfeControlStore. InformaUF is a small modal prompt for a recipient's state,
 * without the EX entry.
 */
#include "ui/destinatarioswindow.h"

#include "ui/appcontext.h"
#include "ui/appstyle.h"
#include "ui/messagebox.h"
#include "ui/screenfit.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "companies/certificatesearch.h"
#include "companies/certificatestore.h"
#include "database/dfecontrol.h"
#include "database/dmnota.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace kesta::ui {

namespace {

const QString kTitulo = QStringLiteral("Destinatários");

QString text(const QVariant &v)
{
    // A null value becomes an empty string and any other value is trimmed, so stored padding does
    // not reach the grid or the comparisons.
    return v.isNull() ? QString() : v.toString().trimmed();
}

// Reads one dataset row by field name; the counts become 64-bit integers.
DestinatarioRow readRow(const db::DataSet &ds, int r)
{
    DestinatarioRow row;
    row.CPFCNPJ = CpfCnpj::fromStored(ds.value(r, QStringLiteral("CPFCNPJ")).toString());
    row.NOME = text(ds.value(r, QStringLiteral("NOME")));
    row.DATA_VALIDADE = ds.value(r, QStringLiteral("DATA_VALIDADE")).toDate();
    row.ATIVO = text(ds.value(r, QStringLiteral("ATIVO")));
    row.QTD_NOTAS = ds.value(r, QStringLiteral("QTD_NOTAS")).toLongLong();
    const QVariant total = ds.value(r, QStringLiteral("TOTAL_NOTAS"));
    // A null TOTAL_NOTAS leaves the optional empty. A Decimal variant is taken as it is; anything
    // else is parsed from its text, and text that cannot be parsed gives a default Decimal.
    if (!total.isNull())
        row.TOTAL_NOTAS = total.canConvert<Decimal>() && total.userType() == qMetaTypeId<Decimal>()
            ? total.value<Decimal>()
            : Decimal::parse(total.toString()).value_or(Decimal {});
    row.QTD_EMIT = ds.value(r, QStringLiteral("QTD_EMIT")).toLongLong();
    row.TIPO = text(ds.value(r, QStringLiteral("TIPO")));
    row.UF = text(ds.value(r, QStringLiteral("UF")));
    row.SERIE_CERT = text(ds.value(r, QStringLiteral("SERIE_CERT")));
    return row;
}

template <typename T> int compareValues(const T &a, const T &b)
{
    // A three-way result (-1, 0, 1) built from operator< alone, so any type with < works.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Nulls first, as the dataset's index orders them.
int compareRows(const DestinatarioRow &a, const DestinatarioRow &b, int column)
{
    switch (column) {
    case DestinatariosModel::ColCpfCnpj:
        return compareValues(a.CPFCNPJ, b.CPFCNPJ);
    case DestinatariosModel::ColNome:
        return QString::compare(a.NOME, b.NOME, Qt::CaseInsensitive);
    case DestinatariosModel::ColValidade:
        // An invalid date sorts before any valid one: invalid against valid gives -1.
        if (a.DATA_VALIDADE.isValid() != b.DATA_VALIDADE.isValid())
            return a.DATA_VALIDADE.isValid() ? 1 : -1;
        return compareValues(a.DATA_VALIDADE, b.DATA_VALIDADE);
    case DestinatariosModel::ColAtivo:
        return QString::compare(a.ATIVO, b.ATIVO);
    case DestinatariosModel::ColQtd:
        return compareValues(a.QTD_NOTAS, b.QTD_NOTAS);
    case DestinatariosModel::ColTotal:
        // A missing total sorts first as well. Two totals are brought to one scale (4) before
        // their units are compared, so different stored scales do not skew the order.
        if (a.TOTAL_NOTAS.has_value() != b.TOTAL_NOTAS.has_value())
            return a.TOTAL_NOTAS ? 1 : -1;
        return a.TOTAL_NOTAS ? compareValues(a.TOTAL_NOTAS->rescaled(4).units, b.TOTAL_NOTAS->rescaled(4).units) : 0;
    case DestinatariosModel::ColEmit:
        return compareValues(a.QTD_EMIT, b.QTD_EMIT);
    case DestinatariosModel::ColTipo:
        return QString::compare(a.TIPO, b.TIPO);
    case DestinatariosModel::ColUF:
        return QString::compare(a.UF, b.UF);
    // An unknown column compares all rows as equal, so the stable sort keeps the stored order.
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Filter and grid model

bool DestinatarioFilter::accepts(const DestinatarioRow &row) const
{
    // A row with no document, or a zero one, is never shown, whatever the filter says.
    if (row.CPFCNPJ.isNull() || row.CPFCNPJ.isZero())
        return false;
    const QDate &validade = row.DATA_VALIDADE;
    switch (certificado) {
    case 0: // "Vencido": expired before today
        // An invalid date fails both date filters.
        if (!validade.isValid() || !(validade < today))
            return false;
        break;
    case 1: // "À vencer 30 dias": from today up to and including today + 30
        // Validity 30 days from today passes, 31 days does not, and a validity already past fails
        // because today is later than it.
        if (!validade.isValid() || !(today >= validade.addDays(-30) && today <= validade))
            return false;
        break;
    default:
        break;
    }
    switch (situacao) {
    case 0:
        return row.ATIVO == QLatin1String("S");
    case 1:
        return !row.ATIVO.isEmpty() && row.ATIVO != QLatin1String("S");
    default:
        return true;
    }
}

void DestinatariosModel::setRows(QVector<DestinatarioRow> rows)
{
    beginResetModel();
    m_all = std::move(rows);
    // The order goes back to 0..n-1 before rebuild, because the old indexes could point past the
    // new rows.
    m_order.resize(m_all.size());
    std::iota(m_order.begin(), m_order.end(), 0);
    rebuild();
    endResetModel();
    clearGridSort();
}

// A filter change keeps the current sort order; only the visible subset is recomputed.
void DestinatariosModel::setFilter(const DestinatarioFilter &filter)
{
    beginResetModel();
    m_filter = filter;
    rebuild();
    endResetModel();
}

void DestinatariosModel::rebuild()
{
    // m_visible holds m_all indexes in m_order's order, keeping only accepted rows. For example,
    // m_order {2,0,1} with row 0 rejected gives {2,1}.
    m_visible.clear();
    for (int i : std::as_const(m_order)) {
        if (m_filter.accepts(m_all[i]))
            m_visible.append(i);
    }
}

QColor DestinatariosModel::rowColor(const DestinatarioRow &row) const
{
    // Gray is set first for an inactive row and red then overrides it for an expired one, so an
    // expired inactive row is red. When neither applies, no colour is set.
    QColor color;
    if (row.ATIVO != QLatin1String("S"))
        color = QColor(128, 128, 128);
    if (row.DATA_VALIDADE.isValid() && row.DATA_VALIDADE < m_filter.today)
        color = QColor(255, 0, 0);
    return color;
}

int DestinatariosModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat, so a child index has no rows.
    return parent.isValid() ? 0 : int(m_visible.size());
}

int DestinatariosModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DestinatariosModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_visible.size())
        return {};
    const DestinatarioRow &r = rowAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColCpfCnpj:
            return r.CPFCNPJ.formatted();
        case ColNome:
            return r.NOME;
        case ColValidade:
            // An invalid date or a missing total shows as empty text.
            return r.DATA_VALIDADE.isValid() ? formats::date(r.DATA_VALIDADE) : QString();
        case ColAtivo:
            return r.ATIVO;
        case ColQtd:
            return formats::integer(r.QTD_NOTAS);
        case ColTotal:
            return r.TOTAL_NOTAS ? formats::decimal(*r.TOTAL_NOTAS) : QString();
        case ColEmit:
            return formats::integer(r.QTD_EMIT);
        case ColTipo:
            return r.TIPO;
        case ColUF:
            return r.UF;
        }
        return {};
    case Qt::TextAlignmentRole:
        switch (index.column()) {
        case ColValidade:
        case ColAtivo:
        case ColTipo:
        case ColUF:
            return int(Qt::AlignCenter);
        case ColQtd:
        case ColTotal:
        case ColEmit:
            return int(Qt::AlignRight | Qt::AlignVCenter);
        default:
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        }
    case Qt::ForegroundRole: {
        const QColor c = rowColor(r);
        // An empty variant, rather than an invalid QColor, lets the view keep its own text colour.
        return c.isValid() ? QVariant(c) : QVariant();
    }
    default:
        return {};
    }
}

QVariant DestinatariosModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The vertical header is left to the base class.
    if (orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const QStringList titles
        = { QStringLiteral("Cpf/Cnpj"), QStringLiteral("Destinatário"), QStringLiteral("Dt. Validade"),     QStringLiteral("Ativo"),
            QStringLiteral("Qtd"),      QStringLiteral("Total"),        QStringLiteral("Emit. Diferentes"), QStringLiteral("Tipo"),
            QStringLiteral("UF") };
    switch (role) {
    case Qt::DisplayRole:
        // The titles follow the column enum's order; a section out of range has no text.
        return section >= 0 && section < titles.size() ? titles[section] : QVariant();
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    case Qt::FontRole:
        // The bold title marks the column chosen through setGridBoldColumn.
        if (section == m_boldColumn) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return {};
    default:
        return {};
    }
}

QString DestinatariosModel::gridFieldName(int column) const
{
    // The dataset field names, in the same column order as the titles.
    static const QStringList fields = { QStringLiteral("CPFCNPJ"),  QStringLiteral("NOME"),      QStringLiteral("DATA_VALIDADE"),
                                        QStringLiteral("ATIVO"),    QStringLiteral("QTD_NOTAS"), QStringLiteral("TOTAL_NOTAS"),
                                        QStringLiteral("QTD_EMIT"), QStringLiteral("TIPO"),      QStringLiteral("UF") };
    return column >= 0 && column < fields.size() ? fields[column] : QString();
}

bool DestinatariosModel::gridFieldSortable(int column) const
{
    // Every column is a plain field of the query (the counts are columns of the SELECT, not
    // calculated fields of the list).
    return column >= 0 && column < ColumnCount;
}

bool DestinatariosModel::applyGridSort(int column, Qt::SortOrder order)
{
    if (!gridFieldSortable(column))
        return false;
    beginResetModel();
    // Each sort starts again from the stored order. With stable_sort, tied rows keep the dataset's
    // order rather than the previous sort's.
    std::iota(m_order.begin(), m_order.end(), 0);
    std::stable_sort(m_order.begin(), m_order.end(), [&](int a, int b) {
        const int c = compareRows(m_all[a], m_all[b], column);
        // Descending flips the comparison instead of reversing the result, so equal rows keep
        // their relative order in both directions.
        return order == Qt::AscendingOrder ? c < 0 : c > 0;
    });
    rebuild();
    endResetModel();
    return true;
}

void DestinatariosModel::applyDefaultOrder()
{
    beginResetModel();
    // The stored order comes back without dropping the current filter.
    std::iota(m_order.begin(), m_order.end(), 0);
    rebuild();
    endResetModel();
}

void DestinatariosModel::setGridBoldColumn(int column)
{
    m_boldColumn = column;
    // The whole header is refreshed, because both the old and the new bold column change.
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

int DestinatariosModel::gridRowId(int row) const
{
    // Maps a visible row to its index in m_all, or -1 when out of range. gridRowOfId does the
    // reverse and gives -1 for a row the filter hides.
    return row >= 0 && row < m_visible.size() ? m_visible[row] : -1;
}

int DestinatariosModel::gridRowOfId(int id) const
{
    return int(m_visible.indexOf(id));
}

// ---------------------------------------------------------------------------------------------
// The registry window

TKESTA_DESTINATARIOS::TKESTA_DESTINATARIOS(AppContext &context, QWidget *parent)
    : QDialog(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("KESTA_DESTINATARIOS"));
    setWindowTitle(kTitulo);
    setProperty("helpKeyword", QStringLiteral("destinatarios"));
    applyLightBlue(this);

    btnProcuraCertificados
        = new QPushButton(QStringLiteral("Procura Certificados") + QLatin1Char('\n') + QStringLiteral("Instalados"), this);
    btnProcuraCertificados->setObjectName(QStringLiteral("btnProcuraCertificados"));
    btnProcuraCertificados->setToolTip(QStringLiteral("Procura todos os certificados válidos instalados no computador"));
    btnImportarCertificado
        = new QPushButton(QStringLiteral("Importar Certificado") + QLatin1Char('\n') + QStringLiteral("A1 (.pfx / .p12)"), this);
    btnImportarCertificado->setObjectName(QStringLiteral("btnImportarCertificado"));
    btnImportarCertificado->setToolTip(QStringLiteral("Importa o arquivo de um certificado A1 (.pfx ou .p12) para o computador"));
    btnEditar = new QPushButton(QStringLiteral("Editar"), this);
    btnEditar->setObjectName(QStringLiteral("btnEditar"));
    btnEditar->setToolTip(QStringLiteral("Ativar/Inativar Destinatário. (Se Inativo não consultará notas)"));
    // With autoDefault off, Enter in the dialog does not click one of these buttons.
    for (QPushButton *b : { btnProcuraCertificados, btnImportarCertificado, btnEditar }) {
        b->setAutoDefault(false);
        b->setMinimumHeight(44);
    }
    btnEditar->setMinimumWidth(90);

    auto *atencao = new QLabel(
        QStringLiteral("Atenção:") + QLatin1Char('\n')
            + QStringLiteral("Ao incluir os certificados de vários destinatários, INATIVE os certificados que não são "
                             "utilizados para acesso a SEFAZ, a exemplo dos certificados criados pelos programas de bancos.")
            + QLatin1Char('\n') + QStringLiteral("Se não inativar esses certificados, ao baixar as notas, o sistema apresentará erros."),
        this);
    atencao->setObjectName(QStringLiteral("lbAtencao"));
    atencao->setAlignment(Qt::AlignCenter);
    atencao->setWordWrap(true);
    atencao->setStyleSheet(QStringLiteral("color: maroon;"));

    rgCertificado = radioGroup("rgCertificado", QStringLiteral("Certificado"),
                               { QStringLiteral("Vencido"), QStringLiteral("À vencer 30 dias"), QStringLiteral("Todos") }, &m_certificado);
    rgSituacao = radioGroup("rgSituacao", QStringLiteral("Situação"),
                            { QStringLiteral("Ativos"), QStringLiteral("Inativos"), QStringLiteral("Todos") }, &m_situacao);
    rgSituacao->setToolTip(QStringLiteral("Ativos = Baixa Notas; Inativos = É ignorado no processo de download de notas"));

    m_model = new DestinatariosModel(this);
    dbgDestinatarios = new QTableView(this);
    dbgDestinatarios->setObjectName(QStringLiteral("dbgDestinatarios"));
    dbgDestinatarios->setModel(m_model);
    dbgDestinatarios->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dbgDestinatarios->setSelectionBehavior(QAbstractItemView::SelectRows);
    dbgDestinatarios->setSelectionMode(QAbstractItemView::SingleSelection);
    dbgDestinatarios->verticalHeader()->hide();
    dbgDestinatarios->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    dbgDestinatarios->verticalHeader()->setDefaultSectionSize(dbgDestinatarios->fontMetrics().height() + 6);
    // Default widths, in column enum order.
    const int widths[] = { 130, 240, 85, 45, 60, 110, 105, 45, 40 };
    // Never narrower than the bold title (the sorted column's title is bold).
    QFont titleFont = dbgDestinatarios->horizontalHeader()->font();
    titleFont.setBold(true);
    const QFontMetrics titleMetrics(titleFont);
    for (int c = 0; c < DestinatariosModel::ColumnCount; ++c) {
        // The title is measured in the bold font plus 24 pixels, and the larger of that and the
        // default width is used, so sorting a column never clips its title.
        const int title = titleMetrics.horizontalAdvance(m_model->headerData(c, Qt::Horizontal).toString()) + 24;
        dbgDestinatarios->setColumnWidth(c, std::max(widths[c], title));
    }
    dbgDestinatarios->horizontalHeader()->setStretchLastSection(true);
    installTitleSort(dbgDestinatarios);
    // A double-click edits, like the Editar button.
    connect(dbgDestinatarios, &QTableView::doubleClicked, this, &TKESTA_DESTINATARIOS::btnEditarClick);

    auto *statusBar = new QStatusBar(this);
    statusBar->setObjectName(QStringLiteral("StatusBar1"));
    statusBar->setSizeGripEnabled(false);
    m_status = new QLabel(statusBar);
    m_status->setObjectName(QStringLiteral("StatusPanel"));
    statusBar->addWidget(m_status, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(btnProcuraCertificados);
    buttons->addWidget(btnImportarCertificado);
    buttons->addWidget(btnEditar);
    buttons->addStretch();
    auto *groups = new QHBoxLayout;
    groups->addWidget(rgCertificado);
    groups->addWidget(rgSituacao);
    groups->addStretch();

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(atencao);
    layout->addLayout(groups);
    layout->addWidget(dbgDestinatarios, 1);
    layout->addWidget(statusBar);
    fitToScreen(this, QSize(1010, 560));

    // The default file chooser. btnImportarCertificadoClick treats an unset chooser like a
    // cancelled dialog.
    chooseCertificateFile = [](QWidget *parent) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Selecione o Certificado A1"), QString(),
                                            QStringLiteral("Certificado A1 (*.pfx *.p12);;Todos os Arquivos (*)"));
    };

    connect(btnProcuraCertificados, &QPushButton::clicked, this, &TKESTA_DESTINATARIOS::btnProcuraCertificadosClick);
    connect(btnImportarCertificado, &QPushButton::clicked, this, &TKESTA_DESTINATARIOS::btnImportarCertificadoClick);
    connect(btnEditar, &QPushButton::clicked, this, &TKESTA_DESTINATARIOS::btnEditarClick);
    // Any radio click filters the rows again without reloading the dataset.
    connect(m_certificado, &QButtonGroup::idClicked, this, &TKESTA_DESTINATARIOS::FiltraLista);
    connect(m_situacao, &QButtonGroup::idClicked, this, &TKESTA_DESTINATARIOS::FiltraLista);
}

TKESTA_DESTINATARIOS::~TKESTA_DESTINATARIOS() = default;

QGroupBox *TKESTA_DESTINATARIOS::radioGroup(const char *name, const QString &title, const QStringList &items, QButtonGroup **group)
{
    auto *box = new QGroupBox(title, this);
    box->setObjectName(QLatin1String(name));
    auto *layout = new QHBoxLayout(box);
    *group = new QButtonGroup(box);
    // Each button's id is its position, so checkedId equals the filter's case number (0, 1 or 2).
    for (int i = 0; i < items.size(); ++i) {
        auto *b = new QRadioButton(items[i], box);
        b->setObjectName(QLatin1String(name) + QString::number(i));
        (*group)->addButton(b, i);
        layout->addWidget(b);
    }
    (*group)->button(int(items.size()) - 1)->setChecked(true); // "Todos"
    return box;
}

QString TKESTA_DESTINATARIOS::statusText() const
{
    return m_status->text();
}

void TKESTA_DESTINATARIOS::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only a show from the program reloads the list; a spontaneous show from the window system,
    // such as restoring a minimised window, does not.
    if (!event->spontaneous())
        AtualizaLista();
}

void TKESTA_DESTINATARIOS::AtualizaLista()
{
    db::DataSet &ds = m_context.dm().cdsCON_EmitDest;
    const QModelIndex current = dbgDestinatarios->currentIndex();
    // The current recipient's document is remembered so the same recipient can be selected again
    // after the reload.
    const CpfCnpj currentKey = current.isValid() ? m_model->rowAt(current.row()).CPFCNPJ : CpfCnpj();

    // Closing and opening again runs the query anew.
    ds.close();
    if (Status st = ds.open(); !st) {
        MessageBox::critical(this, kTitulo, st.error().message);
        return; // the grid keeps what it showed
    }
    QVector<DestinatarioRow> rows;
    rows.reserve(ds.rowCount());
    for (int r = 0; r < ds.rowCount(); ++r)
        rows.append(readRow(ds, r));
    // setRows resets the order, and FiltraLista then applies the radio choices with today's date.
    m_model->setRows(std::move(rows));
    FiltraLista();

    // Looks for the same document among the visible rows. If it was removed or is now filtered
    // out, the first row becomes current instead.
    for (int r = 0; r < m_model->rowCount(); ++r) {
        if (m_model->rowAt(r).CPFCNPJ == currentKey) {
            dbgDestinatarios->setCurrentIndex(m_model->index(r, 0));
            return;
        }
    }
    if (m_model->rowCount() > 0)
        dbgDestinatarios->setCurrentIndex(m_model->index(0, 0));
}

void TKESTA_DESTINATARIOS::FiltraLista()
{
    DestinatarioFilter filter;
    filter.certificado = m_certificado->checkedId();
    filter.situacao = m_situacao->checkedId();
    // Today is taken from Clock each time the list is filtered.
    filter.today = Clock::instance().today();
    m_model->setFilter(filter);
    // A current row is set only when there is none, so an existing selection is kept.
    if (m_model->rowCount() > 0 && !dbgDestinatarios->currentIndex().isValid())
        dbgDestinatarios->setCurrentIndex(m_model->index(0, 0));
}

void TKESTA_DESTINATARIOS::btnProcuraCertificadosClick()
{
    // A failure shows a box and a success writes the summary to the status bar; the list is
    // reloaded either way.
    auto included = companies::ProcuraCertificados(m_context.store(), m_context.dm());
    if (!included)
        MessageBox::critical(this, kTitulo, included.error().message);
    else
        m_status->setText(companies::procuraCertificadosStatus(*included));
    AtualizaLista();
}

void TKESTA_DESTINATARIOS::btnImportarCertificadoClick()
{
    const QString path = chooseCertificateFile ? chooseCertificateFile(this) : QString();
    if (path.isEmpty())
        return;
    // The result starts as the same error code a declined password prompt gives, which the check
    // below skips without a box.
    Result<companies::CertificateInfo> imported = makeError(QStringLiteral("cert.password.none"), QString());
    // A folder store asks for the password itself. Any other store gets it from the password
    // provider, asked with the file name.
    if (auto *folder = dynamic_cast<companies::FolderCertificateStore *>(&m_context.store())) {
        imported = folder->importPkcs12Asking(path);
    } else {
        auto password = m_context.passwords().password({ QString(), QFileInfo(path).fileName(), false });
        if (password) {
            imported = m_context.store().importPkcs12(path, *password);
            // The password text is overwritten with NULs once the import has used it.
            password->fill(QLatin1Char('\0'));
        } else {
            imported = password.error();
        }
    }
    const QString title = QStringLiteral("Importar Certificado");
    if (!imported) {
        // Declining the password prompt is no error worth a box.
        if (imported.error().code != QLatin1String("cert.password.none"))
            MessageBox::critical(this, title, imported.error().message);
        return;
    }
    MessageBox::information(this, title,
                            QStringLiteral("Certificado importado: ") + imported->holderName + QLatin1Char('\n')
                                + QStringLiteral("Válido até: ") + formats::date(imported->notAfter.date()));
    // The new certificate becomes a recipient the way every installed one does.
    btnProcuraCertificadosClick();
}

void TKESTA_DESTINATARIOS::btnEditarClick()
{
    const QModelIndex current = dbgDestinatarios->currentIndex();
    if (!current.isValid())
        return;
    // The dataset is reopened with this recipient's document as its parameter. An empty result
    // means the recipient is gone, and the method returns quietly.
    db::DataSet &ds = m_context.dm().cdsEMIT_DEST;
    ds.close();
    ds.setParam(QStringLiteral("CPFCNPJ"), db::sqlValue(m_model->rowAt(current.row()).CPFCNPJ));
    if (Status st = ds.open(); !st) {
        MessageBox::critical(this, kTitulo, st.error().message);
        return;
    }
    if (ds.isEmpty())
        return;
    // The edit state must be set before the dialog opens: its Save posts the record and its Cancel
    // cancels it.
    if (Status st = ds.edit(); !st) {
        MessageBox::critical(this, kTitulo, st.error().message);
        return;
    }
    const CpfCnpj number = m_model->rowAt(current.row()).CPFCNPJ;
    db::DfeControlStore control(m_context.dm().connection());
    // If the control table cannot be ensured, the flag reads as false. If the read itself fails,
    // the checkbox starts off and no change is written afterwards.
    Result<bool> autoCiencia = control.ensure().ok() ? control.autoCiencia(number) : Result<bool>(false);
    {
        TKESTA_CAD_EMITENTES_DESTINATARIOS edit(ds, this);
        edit.setAutoCiencia(autoCiencia && *autoCiencia);
        // The flag is written only on Accepted, only when it was read and only when it changed. A
        // failed write is reported but does not undo the record already posted.
        if (edit.exec() == QDialog::Accepted && autoCiencia && edit.autoCiencia() != *autoCiencia) {
            if (Status st = control.setAutoCiencia(number, edit.autoCiencia(), Clock::instance().now()); !st)
                MessageBox::critical(this, kTitulo, st.error().message);
        }
    }
    // Closing the dialog from its title bar rejects it without btnCancelarClick, so the record may
    // still be in edit state and is cancelled here.
    if (ds.state() == db::DataSet::State::Edit)
        ds.cancel();
    AtualizaLista();
}

// ---------------------------------------------------------------------------------------------
// The edit window

const QStringList &TKESTA_CAD_EMITENTES_DESTINATARIOS::ufItems()
{
    // The state codes plus EX, in combo order.
    static const QStringList items
        = { QStringLiteral("AC"), QStringLiteral("AL"), QStringLiteral("AM"), QStringLiteral("AP"), QStringLiteral("BA"),
            QStringLiteral("CE"), QStringLiteral("DF"), QStringLiteral("ES"), QStringLiteral("EX"), QStringLiteral("GO"),
            QStringLiteral("MA"), QStringLiteral("MG"), QStringLiteral("MS"), QStringLiteral("MT"), QStringLiteral("PA"),
            QStringLiteral("PB"), QStringLiteral("PE"), QStringLiteral("PI"), QStringLiteral("PR"), QStringLiteral("RJ"),
            QStringLiteral("RN"), QStringLiteral("RO"), QStringLiteral("RR"), QStringLiteral("RS"), QStringLiteral("SC"),
            QStringLiteral("SE"), QStringLiteral("SP"), QStringLiteral("TO") };
    return items;
}

TKESTA_CAD_EMITENTES_DESTINATARIOS::TKESTA_CAD_EMITENTES_DESTINATARIOS(db::DataSet &emitDest, QWidget *parent)
    : QDialog(parent)
    , m_ds(emitDest)
{
    setObjectName(QStringLiteral("KESTA_CAD_EMITENTES_DESTINATARIOS"));
    setWindowTitle(QStringLiteral("Cadastro de Destinatários"));
    applyLightBlue(this);

    // The read-only fields are gray and cannot take focus.
    const auto readOnly = [this](const char *name, const QString &value) {
        auto *e = new QLineEdit(value, this);
        e->setObjectName(QLatin1String(name));
        e->setReadOnly(true);
        e->setFocusPolicy(Qt::NoFocus);
        e->setStyleSheet(QStringLiteral("color: gray;"));
        return e;
    };
    const QVariant cpfcnpjValue = m_ds.field(QStringLiteral("CPFCNPJ"));
    auto *edtCpfCnpj = readOnly("edtCpfCnpj", cpfcnpjValue.isNull() ? QString() : CpfCnpj::fromStored(cpfcnpjValue.toString()).formatted());
    auto *edtNome = readOnly("edtNome", text(m_ds.field(QStringLiteral("NOME"))));
    const QDate validade = m_ds.field(QStringLiteral("DATA_VALIDADE")).toDate();
    auto *edtDataValidade = readOnly("edtDataValidade", validade.isValid() ? formats::date(validade) : QString());
    edtNome->setMinimumWidth(320);

    auto *cbUF = new QComboBox(this);
    cbUF->setObjectName(QStringLiteral("cbUF"));
    cbUF->setEditable(false); // only its items
    cbUF->addItems(ufItems());
    // The stored UF is matched after upper-casing. A value not in the list gives index -1 and an
    // empty combo, which Save then refuses with "Informe a UF".
    cbUF->setCurrentIndex(int(ufItems().indexOf(text(m_ds.field(QStringLiteral("UF"))).toUpper())));

    auto *chkAtivo = new QCheckBox(QStringLiteral("Ativo"), this);
    chkAtivo->setObjectName(QStringLiteral("chkAtivo"));
    chkAtivo->setChecked(text(m_ds.field(QStringLiteral("ATIVO"))) == QLatin1String("S"));

    auto *chkCienciaAutomatica = new QCheckBox(QStringLiteral("Ciência da Emissão automática das notas novas"), this);
    chkCienciaAutomatica->setObjectName(QStringLiteral("chkCienciaAutomatica"));
    chkCienciaAutomatica->setToolTip(QStringLiteral("Depois de cada download, registra a Ciência da Emissão de cada resumo novo,\n"
                                                    "para que a SEFAZ libere o XML completo nos próximos downloads."));
    // A CPF cannot send the recipient's events.
    chkCienciaAutomatica->setEnabled(!cpfcnpjValue.isNull() && !CpfCnpj::fromStored(cpfcnpjValue.toString()).isCpf());

    auto *btnSalvar = new QPushButton(QStringLiteral("F5 - Salvar"), this);
    btnSalvar->setObjectName(QStringLiteral("btnSalvar"));
    auto *btnCancelar = new QPushButton(QStringLiteral("Esc - Cancelar"), this);
    btnCancelar->setObjectName(QStringLiteral("btnCancelar"));
    btnSalvar->setAutoDefault(false);
    btnCancelar->setAutoDefault(false);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Cpf/Cnpj"), edtCpfCnpj);
    form->addRow(QStringLiteral("Nome"), edtNome);
    form->addRow(QStringLiteral("Data Validade"), edtDataValidade);
    form->addRow(QStringLiteral("UF"), cbUF);
    form->addRow(QString(), chkAtivo);
    form->addRow(QString(), chkCienciaAutomatica);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnSalvar);
    buttons->addWidget(btnCancelar);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(btnSalvar, &QPushButton::clicked, this, &TKESTA_CAD_EMITENTES_DESTINATARIOS::btnSalvarClick);
    connect(btnCancelar, &QPushButton::clicked, this, &TKESTA_CAD_EMITENTES_DESTINATARIOS::btnCancelarClick);
    cbUF->setFocus();
}

TKESTA_CAD_EMITENTES_DESTINATARIOS::~TKESTA_CAD_EMITENTES_DESTINATARIOS() = default;

void TKESTA_CAD_EMITENTES_DESTINATARIOS::setAutoCiencia(bool on)
{
    // The checkbox is found by its object name, as autoCiencia does.
    findChild<QCheckBox *>(QStringLiteral("chkCienciaAutomatica"))->setChecked(on);
}

bool TKESTA_CAD_EMITENTES_DESTINATARIOS::autoCiencia() const
{
    const auto *box = findChild<QCheckBox *>(QStringLiteral("chkCienciaAutomatica"));
    // A disabled box always reads false even when checked, for example after setAutoCiencia(true)
    // on a CPF recipient.
    return box->isEnabled() && box->isChecked();
}

void TKESTA_CAD_EMITENTES_DESTINATARIOS::keyPressEvent(QKeyEvent *event)
{
    // F5 and Esc are taken here, so QDialog's own Esc handling, which rejects without cancelling
    // the record, is never reached.
    if (event->key() == Qt::Key_F5) {
        btnSalvarClick();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        btnCancelarClick();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TKESTA_CAD_EMITENTES_DESTINATARIOS::btnSalvarClick()
{
    auto *cbUF = findChild<QComboBox *>(QStringLiteral("cbUF"));
    const QString uf = cbUF->currentText().trimmed().toUpper();
    if (uf.isEmpty()) {
        MessageBox::information(this, windowTitle(), QStringLiteral("Informe a UF"));
        cbUF->setFocus();
        return;
    }
    const bool ativo = findChild<QCheckBox *>(QStringLiteral("chkAtivo"))->isChecked();
    // The fields are set in order, the first failure stops the chain, and post runs only after
    // both fields are set. On failure the record stays in edit state and the dialog stays open.
    Status st = m_ds.setField(QStringLiteral("UF"), uf);
    if (st)
        st = m_ds.setField(QStringLiteral("ATIVO"), ativo ? QStringLiteral("S") : QStringLiteral("N"));
    if (st)
        st = m_ds.post();
    if (!st) {
        MessageBox::critical(this, windowTitle(), st.error().message);
        return;
    }
    accept();
}

void TKESTA_CAD_EMITENTES_DESTINATARIOS::btnCancelarClick()
{
    // The record is cancelled before reject, so the caller finds it out of edit state.
    m_ds.cancel();
    reject();
}

// ---------------------------------------------------------------------------------------------
// InformaUF

const QStringList &TForm1::ufItems()
{
    // Built once from the edit window's list minus EX, which leaves 27 of its 28 items.
    static const QStringList items = [] {
        QStringList states = TKESTA_CAD_EMITENTES_DESTINATARIOS::ufItems();
        states.removeAll(QStringLiteral("EX"));
        return states;
    }();
    return items;
}

TForm1::TForm1(const QString &cpfcnpjFormatted, const QString &razaoSocial, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("UF Destinatário"));
    // A tool window with only a title and a close button.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto *prompt = new QLabel(QStringLiteral("Informe a UF do Destinatário:"), this);
    auto *lbCpfCnpj = new QLabel(cpfcnpjFormatted, this);
    lbCpfCnpj->setObjectName(QStringLiteral("lbCpfCnpj"));
    auto *lbRazaoSocial = new QLabel(razaoSocial, this);
    lbRazaoSocial->setObjectName(QStringLiteral("lbRazaoSocial"));
    for (QLabel *l : { lbCpfCnpj, lbRazaoSocial }) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    auto *cbUF = new QComboBox(this);
    cbUF->setObjectName(QStringLiteral("cbUF"));
    cbUF->addItems(ufItems());
    // Nothing is preselected; OK with no pick gives an empty answer.
    cbUF->setCurrentIndex(-1);
    auto *btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(lbCpfCnpj);
    layout->addWidget(lbRazaoSocial);
    auto *row = new QHBoxLayout;
    row->addWidget(cbUF);
    row->addStretch();
    row->addWidget(btnOK);
    layout->addLayout(row);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    cbUF->setFocus();
}

TForm1::~TForm1() = default;

QString TForm1::answer() const
{
    // A rejected dialog, for example closed from its title bar, gives an empty string.
    return result() == QDialog::Accepted ? findChild<QComboBox *>(QStringLiteral("cbUF"))->currentText() : QString();
}

std::optional<QString> InformaUF(QWidget *parent, const QString &cpfcnpjFormatted, const QString &razaoSocial)
{
    // Without a parent, the prompt is parented to the active window.
    TForm1 prompt(cpfcnpjFormatted, razaoSocial, parent ? parent : QApplication::activeWindow());
    prompt.exec();
    // The optional always holds a value here; it is an empty string when the prompt was closed or
    // nothing was picked.
    return prompt.answer();
}

} // namespace kesta::ui
