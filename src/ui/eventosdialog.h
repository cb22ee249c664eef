#pragma once

#include "database/dfeevents.h"

#include <QDialog>

class QTableWidget;

namespace kesta::ui {

// The events received for one note (cancellation, correction, manifestations), read-only.
class TKESTA_EVENTOS : public QDialog
{
    Q_OBJECT
public:
    TKESTA_EVENTOS(const QString &chave, const QList<db::ReceivedEvent> &events, QWidget *parent = nullptr);

    QTableWidget *grid() const { return m_grid; }

private:
    QTableWidget *m_grid = nullptr;
};

} // namespace kesta::ui
