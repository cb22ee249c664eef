/*
 * Builds the read-only events dialog for one note. The received and sent lists are merged into one
 * list, each entry tagged with where it came from, and ordered by `dhEvento`. That list fills an
 * eight-column table whose rows are coloured red for cancellations. A label under the table says
 * so when the list is empty, and a Close button rejects the dialog.
 */
#include "ui/eventosdialog.h"

#include "ui/screenfit.h"

#include "common/cpfcnpj.h"
#include "common/formats.h"

#include <QDialogButtonBox>

#include <algorithm>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kesta::ui {

TKESTA_EVENTOS::TKESTA_EVENTOS(const QString &chave, const QList<db::ReceivedEvent> &received, const QList<db::ReceivedEvent> &sent,
                               QWidget *parent)
    : QDialog(parent)
{
    // One list in the order the events happened; an event sent from here that the feed also
    // brought back (same type and sequence) is shown once, as received.
    struct Listed
    {
        db::ReceivedEvent event;
        // Chooses the text of the "Origem" column: true only for a sent event that no received
        // event matches.
        bool sentHere;
    };
    QList<Listed> events;
    for (const db::ReceivedEvent &e : received)
        events.append({e, false});
    for (const db::ReceivedEvent &e : sent) {
        // Each sent event is compared with every received one. A sent event with `tpEvento` 210200
        // and `nSeqEvento` 1 is dropped when any received event has that same pair, whatever its
        // date or protocol differ.
        const bool known = std::any_of(received.cbegin(), received.cend(),
                                       [&e](const db::ReceivedEvent &r) { return r.tpEvento == e.tpEvento && r.nSeqEvento == e.nSeqEvento; });
        if (!known)
            events.append({e, true});
    }
    // A stable sort keeps the append order for equal `dhEvento` values, so a received event stays
    // ahead of a sent one with the same timestamp.
    std::stable_sort(events.begin(), events.end(), [](const Listed &a, const Listed &b) { return a.event.dhEvento < b.event.dhEvento; });

    setObjectName(QStringLiteral("KESTA_EVENTOS"));
    setWindowTitle(QStringLiteral("Eventos da NF-e"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Chave: ") + chave, this);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title);

    // One row per listed event. The column count of 8 must match both the eight header labels and
    // the eight cells built for each row.
    m_grid = new QTableWidget(int(events.size()), 8, this);
    m_grid->setObjectName(QStringLiteral("grEventos"));
    m_grid->setHorizontalHeaderLabels({QStringLiteral("Data"), QStringLiteral("Tipo"), QStringLiteral("Evento"), QStringLiteral("Seq."),
                                       QStringLiteral("Protocolo"), QStringLiteral("NSU"), QStringLiteral("Destinatário"), QStringLiteral("Origem")});
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->verticalHeader()->hide();
    for (int i = 0; i < events.size(); ++i) {
        const db::ReceivedEvent &e = events[i].event;
        // The NSU cell stays empty when `nsu` is zero or negative, which is the case for events
        // with no feed number.
        const QStringList cells = {formats::dateTime(e.dhEvento), QString::number(e.tpEvento), db::DfeEventStore::describe(e.tpEvento),
                                   QString::number(e.nSeqEvento), e.protocolo, e.nsu > 0 ? QString::number(e.nsu) : QString(),
                                   e.recipient.formatted(),
                                   events[i].sentHere ? QStringLiteral("Enviado por este computador") : QStringLiteral("Recebido da SEFAZ")};
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            // The file path goes on every cell of the row, so hovering anywhere in the row shows
            // it.
            if (!e.arquivo.isEmpty())
                item->setToolTip(e.arquivo);
            // The colour is set cell by cell, so a cancellation event shows its whole row in red.
            if (db::DfeEventStore::isCancellation(e.tpEvento))
                item->setForeground(Qt::red);
            m_grid->setItem(i, c, item);
        }
    }
    m_grid->resizeColumnsToContents();
    layout->addWidget(m_grid, 1);
    // The empty table, with its headers, is still added above this label.
    if (events.isEmpty())
        layout->addWidget(new QLabel(QStringLiteral("Nenhum evento recebido ou enviado para esta nota."), this));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    fitToScreen(this, QSize(760, 260));
}

} // namespace kesta::ui
