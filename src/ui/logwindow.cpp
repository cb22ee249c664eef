/*
 * Implements `TKESTA_LOG`, which shows one bordered panel per recorded message. `InsertMSG` first
 * stores the entry in the `ActivityLog` and then builds a list item from it, so the window and
 * `log()` hold the same entries. The batch number `FNewLote` decides whether "Viziualizar" is
 * enabled, and that button calls the batch callback wired in by the owner. "Salvar Log" saves
 * through the log and hands the saved path to a replaceable file opener.
 */
#include "ui/logwindow.h"

#include "ui/appstyle.h"
#include "ui/messagebox.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

namespace kesta::ui {

TKESTA_LOG::TKESTA_LOG(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("KESTA_LOG"));
    setWindowTitle(QStringLiteral("Log"));
    resize(620, 440);
    applyLightBlue(this);
    // Selected rows get a neutral silver background and black text instead of the light-blue style
    // applied above.
    setStyleSheet(QStringLiteral("QListWidget::item:selected { background: silver; color: black; }"));
    auto *layout = new QVBoxLayout(this);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("lstLog"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_list, 1);

    auto *buttons = new QHBoxLayout;
    btnFechar = new QPushButton(QStringLiteral("Fechar"), this);
    btnFechar->setObjectName(QStringLiteral("btnFechar"));
    btnViziualizar = new QPushButton(QStringLiteral("Viziualizar"), this);
    btnViziualizar->setObjectName(QStringLiteral("btnViziualizar"));
    btnSalvarLog = new QPushButton(QStringLiteral("Salvar Log"), this);
    btnSalvarLog->setObjectName(QStringLiteral("btnSalvarLog"));
    buttons->addWidget(btnSalvarLog);
    buttons->addStretch(1);
    buttons->addWidget(btnViziualizar);
    buttons->addWidget(btnFechar);
    layout->addLayout(buttons);
    btnFechar->setDefault(true);

    connect(btnFechar, &QPushButton::clicked, this, &TKESTA_LOG::btnFecharClick);
    connect(btnViziualizar, &QPushButton::clicked, this, &TKESTA_LOG::btnViziualizarClick);
    connect(btnSalvarLog, &QPushButton::clicked, this, &TKESTA_LOG::btnSalvarLogClick);
    // Double-clicking any entry acts as "Fechar" and accepts the dialog.
    connect(m_list, &QListWidget::itemDoubleClicked, btnFechar, &QPushButton::click);
    // The default opener hands a local-file URL to the desktop. `setOpenFile` replaces it.
    m_openFile = [](const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
}

void TKESTA_LOG::InsertMSG(const QString &CPFCNPJ, const QString &RAZAOSOCIAL, const QString &CERTIFICADO, const QString &MSG, const QString &erro)
{
    m_log.InsertMSG(CPFCNPJ, RAZAOSOCIAL, CERTIFICADO, MSG, erro);
    // The panel is built from the log's last entry, taken to be the one just inserted.
    addPanel(m_log.entries().last());
}

void TKESTA_LOG::addPanel(const maintenance::LogEntry &e)
{
    // The panel is created without a parent. `setItemWidget` below places it in the list, which
    // then owns it.
    auto *panel = new QWidget;
    auto *v = new QVBoxLayout(panel);
    v->setContentsMargins(6, 4, 6, 4);
    v->setSpacing(1);
    // Names and the server's messages are shown as they are: an "&" or a "<" is no markup.
    auto *head = new QLabel(e.CPFCNPJ + QStringLiteral("   ") + e.RAZAOSOCIAL);
    head->setTextFormat(Qt::PlainText);
    QFont bold = head->font();
    bold.setBold(true);
    head->setFont(bold);
    auto *cert = new QLabel(e.CERTIFICADO);
    cert->setTextFormat(Qt::PlainText);
    QFont small = bold;
    // The certificate line uses 85% of the bold font's size, so 10 pt becomes 8.5 pt.
    small.setPointSizeF(bold.pointSizeF() * 0.85);
    cert->setFont(small);
    auto *msg = new QLabel(e.MSG);
    msg->setTextFormat(Qt::PlainText);
    msg->setWordWrap(true);
    if (e.isError())
        msg->setStyleSheet(QStringLiteral("color: maroon;"));
    v->addWidget(head);
    v->addWidget(cert);
    v->addWidget(msg);
    auto *item = new QListWidgetItem(m_list);
    // The row height is fixed when the entry is inserted: the panel's preferred height plus 6. The
    // width is the viewport's width at that moment minus 4.
    item->setSizeHint(QSize(m_list->viewport()->width() - 4, panel->sizeHint().height() + 6));
    m_list->setItemWidget(item, panel);
    // Only the first panel becomes current. Later inserts leave the selection where it is.
    if (m_list->count() == 1)
        m_list->setCurrentRow(0);
}

void TKESTA_LOG::setFNewLote(int lote)
{
    m_log.FNewLote = lote;
    // The button is enabled only for a positive batch number.
    btnViziualizar->setEnabled(lote > 0);
}

void TKESTA_LOG::showEvent(QShowEvent *event)
{
    // `log()` allows `FNewLote` to be set directly on the log, bypassing `setFNewLote`, so the
    // button state is synced again here whenever the window is shown.
    btnViziualizar->setEnabled(m_log.FNewLote > 0);
    QDialog::showEvent(event);
}

void TKESTA_LOG::btnFecharClick()
{
    accept();
}

void TKESTA_LOG::btnViziualizarClick()
{
    // The click does nothing when there is no batch or the owner wired no callback.
    if (m_log.FNewLote > 0 && m_showBatch)
        m_showBatch(m_log.FNewLote);
}

void TKESTA_LOG::btnSalvarLogClick()
{
    // On success the result holds the saved file's path. On failure a message is shown and nothing
    // is opened.
    auto saved = m_log.save();
    if (!saved) {
        MessageBox::critical(this, QStringLiteral("Log"), saved.error().message);
        return;
    }
    if (m_openFile)
        m_openFile(saved.value());
}

} // namespace kesta::ui
