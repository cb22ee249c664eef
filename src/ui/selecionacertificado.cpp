/*
 * A modal list of the store's certificates from which the user picks one by serial, plus the
 * SelecionaCertificado flow that hands the pick to the certificate context. CarregaCertificados is
 * the only path that fills the view: it reads the store, filters and sorts into m_rows, then adds
 * one list item per row in that same order, so a list row index is always an index into m_rows.
 * currentRowChanged copies the current row into the two grey labels, and selectedSerial reads the
 * serial back through the same index. Only SelecionaCertificado acts on the pick, after exec
 * returns Accepted.
 */
#include "ui/selecionacertificado.h"

#include "ui/appcontext.h"
#include "ui/messagebox.h"

#include "common/clock.h"
#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace kesta::ui {

namespace {
// Each item also carries its serial under this role; the dialog's own lookups go through m_rows by
// row index instead.
constexpr int kSerialRole = Qt::UserRole + 1;

QString tituloDialogo()
{
    return QStringLiteral("Certificado Digital");
}
} // namespace

// m_remembered is normalised once here and every refill tries to reselect it; the constructor ends
// with a fill, so the dialog is populated before it is shown.
TKESTA_SELECIONA_CERTIFICADO::TKESTA_SELECIONA_CERTIFICADO(const companies::CertificateStore &store, const QString &activeSerial,
                                                           QWidget *parent)
    : QDialog(parent)
    , m_store(store)
    , m_remembered(companies::normalizedSerial(activeSerial))
{
    setObjectName(QStringLiteral("KESTA_SELECIONA_CERTIFICADO"));
    setWindowTitle(tituloDialogo());
    // A fixed dialog border: no resizing, no minimise or maximise box.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto *heading = new QLabel(QStringLiteral("Selecione o certificado digital do usuário principal do sistema:"), this);
    heading->setObjectName(QStringLiteral("lbTitulo"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setWordWrap(true);

    chkApenasValidos = new QCheckBox(QStringLiteral("Apenas Certificado Válidos"), this);
    chkApenasValidos->setObjectName(QStringLiteral("chkApenasValidos"));
    // Checked by default, so the first fill hides every certificate isListedAsValid rejects at the
    // current clock time.
    chkApenasValidos->setChecked(true);

    lstCertificados = new QListWidget(this);
    lstCertificados->setObjectName(QStringLiteral("lstCertificados"));
    lstCertificados->setSelectionMode(QAbstractItemView::SingleSelection);
    lstCertificados->setStyleSheet(QStringLiteral("QListWidget { background: white; }"
                                                  "QListWidget::item { border-bottom: 1px solid #c8c8c8; }"
                                                  "QListWidget::item:selected { background: silver; }"));
    lstCertificados->setMinimumSize(520, 300);

    lbSerie = new QLabel(this);
    lbSerie->setObjectName(QStringLiteral("lbSerie"));
    lbSubject = new QLabel(this);
    lbSubject->setObjectName(QStringLiteral("lbSubject"));
    lbSubject->setWordWrap(true);
    // The serial and subject lines use 85% of the normal point size and can be selected with the
    // mouse, so the serial can be copied.
    for (QLabel *l : { lbSerie, lbSubject }) {
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        l->setFont(f);
        l->setStyleSheet(QStringLiteral("color: gray;"));
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnCancelar = new QPushButton(QStringLiteral("Cancelar"), this);
    btnCancelar->setObjectName(QStringLiteral("btnCancelar"));

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancelar);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(chkApenasValidos);
    layout->addWidget(lstCertificados, 1);
    layout->addWidget(lbSerie);
    layout->addWidget(lbSubject);
    layout->addLayout(buttons);

    // clicked fires only on user action, not on setChecked, so changing the check state from code
    // does not refill the list.
    connect(chkApenasValidos, &QCheckBox::clicked, this, [this] { CarregaCertificados(); });
    connect(lstCertificados, &QListWidget::currentRowChanged, this, &TKESTA_SELECIONA_CERTIFICADO::currentRowChanged);
    // A double-click goes through the OK button's click, so it meets the same empty-selection
    // check.
    connect(lstCertificados, &QListWidget::itemDoubleClicked, btnOK, &QPushButton::click);
    // OK accepts only with a row selected; otherwise the dialog stays open.
    connect(btnOK, &QPushButton::clicked, this, [this] {
        if (!selectedSerial().isEmpty())
            accept();
    });
    connect(btnCancelar, &QPushButton::clicked, this, &QDialog::reject);

    CarregaCertificados();
}

TKESTA_SELECIONA_CERTIFICADO::~TKESTA_SELECIONA_CERTIFICADO() = default;

bool TKESTA_SELECIONA_CERTIFICADO::CarregaCertificados()
{
    // Every fill opens on the active certificate (m_remembered), when the list shows it.
    m_rows.clear();
    // m_rows is emptied before the widget, so the currentRowChanged signal that clear() may emit
    // finds no row to read and just blanks the labels.
    lstCertificados->clear();

    auto listed = m_store.list();
    if (!listed) {
        // On failure the store's message is shown, the labels are blanked and the list stays
        // empty.
        MessageBox::critical(this, tituloDialogo(), listed.error().message);
        currentRowChanged(-1);
        return false;
    }
    // One clock reading for the whole pass, so every certificate is judged against the same
    // instant.
    const QDateTime now = Clock::instance().now();
    const bool onlyValid = chkApenasValidos->isChecked();
    for (const companies::CertificateInfo &info : *listed) {
        if (onlyValid && !companies::isListedAsValid(info, now))
            continue;
        CertificadoRow row;
        row.NOME = info.holderName;
        // Any kind other than exactly "A1" or "A3" shows as an empty type.
        row.TIPO = info.kind == QLatin1String("A1") || info.kind == QLatin1String("A3") ? info.kind : QString();
        row.ME = companies::certificateOwnerText(info);
        row.SERIE = info.serial;
        row.VALIDADE = QStringLiteral("Válido até: ") + info.notAfter.date().toString(QStringLiteral("dd/MM/yyyy"))
            + (info.absent ? QStringLiteral(" - token ausente") : QString());
        row.UF = QStringLiteral("UF: ") + companies::GetUFCert(info.subject);
        row.SUBJECTIVENAME = info.subject;
        m_rows.append(row);
    }
    // Stable sort by plain QString order, so "0A" comes before "1" and rows with equal serials
    // keep the store's order.
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const CertificadoRow &a, const CertificadoRow &b) { return a.SERIE < b.SERIE; });

    // Blocks currentRowChanged while items are added and the row is set, so the labels are updated
    // once, explicitly, below.
    const QSignalBlocker block(lstCertificados);
    for (const CertificadoRow &row : m_rows) {
        auto *item = new QListWidgetItem(lstCertificados);
        item->setData(kSerialRole, row.SERIE);
        item->setData(Qt::AccessibleTextRole, row.NOME);
        QWidget *panel = makePanel(row);
        item->setSizeHint(panel->sizeHint());
        // setItemWidget hands the parentless panel to the list, which owns it from here on.
        lstCertificados->setItemWidget(item, panel);
    }
    // Falls back to the first row when the remembered serial is not shown, whether filtered out or
    // gone; with no rows nothing is selected and OK is disabled.
    if (!locateSerial(m_remembered) && !m_rows.isEmpty())
        lstCertificados->setCurrentRow(0);
    currentRowChanged(lstCertificados->currentRow());
    btnOK->setEnabled(!m_rows.isEmpty());
    return true;
}

QWidget *TKESTA_SELECIONA_CERTIFICADO::makePanel(const CertificadoRow &row)
{
    auto *panel = new QWidget;
    panel->setObjectName(QStringLiteral("pnl") + row.SERIE);
    auto *picture = new QLabel(panel);
    picture->setPixmap(style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(32, 32));
    picture->setAlignment(Qt::AlignCenter);
    auto *tipo = new QLabel(row.TIPO, panel);
    tipo->setAlignment(Qt::AlignCenter);
    auto *left = new QVBoxLayout;
    left->addWidget(picture);
    left->addWidget(tipo);
    left->addStretch();

    auto *nome = new QLabel(row.NOME, panel);
    QFont bold = nome->font();
    bold.setBold(true);
    nome->setFont(bold);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(nome);
    lines->addWidget(new QLabel(row.ME, panel));
    lines->addWidget(new QLabel(row.VALIDADE, panel));
    lines->addWidget(new QLabel(row.UF, panel));

    auto *layout = new QHBoxLayout(panel);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->addLayout(left);
    layout->addSpacing(8);
    layout->addLayout(lines, 1);
    return panel;
}

QString TKESTA_SELECIONA_CERTIFICADO::selectedSerial() const
{
    const int row = lstCertificados->currentRow();
    // -1 (no current row) or an index past m_rows gives an empty serial, which OK treats as
    // nothing chosen.
    return row >= 0 && row < m_rows.size() ? m_rows[row].SERIE : QString();
}

bool TKESTA_SELECIONA_CERTIFICADO::locateSerial(const QString &serial)
{
    // The first row equal to the normalised argument becomes current, which emits
    // currentRowChanged unless signals are blocked as during a fill.
    const QString wanted = companies::normalizedSerial(serial);
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].SERIE == wanted) {
            lstCertificados->setCurrentRow(i);
            return true;
        }
    }
    return false;
}

void TKESTA_SELECIONA_CERTIFICADO::currentRowChanged(int row)
{
    const bool valid = row >= 0 && row < m_rows.size();
    lbSerie->setText(valid ? QStringLiteral("Série: ") + m_rows[row].SERIE : QString());
    lbSubject->setText(valid ? m_rows[row].SUBJECTIVENAME : QString());
}

// clear resets the context before the dialog is built, so the dialog opens on whatever serial the
// context holds afterwards; after Accepted, a confirmation error is shown and gives no value,
// false gives no value, and true returns the context's serial as it stands after confirmation.
std::optional<QString> SelecionaCertificado(QWidget *parent, AppContext &context, bool clear)
{
    companies::CertificateContext &certificates = context.certificates();
    if (clear)
        certificates.setSerial(companies::CertificateContext::kNone);
    TKESTA_SELECIONA_CERTIFICADO dialog(context.store(), certificates.serial(), parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QString serial = dialog.selectedSerial();
    auto confirmed = companies::confirmaCertificado(certificates, serial);
    if (!confirmed) {
        MessageBox::critical(parent, tituloDialogo(), confirmed.error().message);
        return std::nullopt;
    }
    if (!*confirmed)
        return std::nullopt;
    return certificates.serial();
}

} // namespace kesta::ui
