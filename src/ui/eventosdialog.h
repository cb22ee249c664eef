#pragma once

#include "database/dfeevents.h"

#include <QDialog>

class QTableWidget;

namespace kesta::ui {

// The events of one note, read-only: those received (cancellation, correction, manifestations of
// others) and those registered from here (the user's manifestations), one list in the order they
// happened, each saying where it came from.
class TKESTA_EVENTOS : public QDialog
{
    Q_OBJECT
public:
    TKESTA_EVENTOS(const QString &chave, const QList<db::ReceivedEvent> &received, const QList<db::ReceivedEvent> &sent = {},
                   QWidget *parent = nullptr);

    QTableWidget *grid() const { return m_grid; }

private:
    QTableWidget *m_grid = nullptr;
};

} // namespace kesta::ui
