#pragma once

#include "maintenance/activitylog.h"

#include <QDialog>

#include <functional>

class QListWidget;
class QPushButton;

namespace kesta::ui {

// `TKESTA_LOG`: the outcome of a download run, one panel per recipient.
class TKESTA_LOG : public QDialog
{
    Q_OBJECT

public:
    explicit TKESTA_LOG(QWidget *owner = nullptr);

    void InsertMSG(const QString &CPFCNPJ, const QString &RAZAOSOCIAL, const QString &CERTIFICADO, const QString &MSG, const QString &erro);
    maintenance::ActivityLog &log() { return m_log; }

    // `FNewLote`: set by the run before the window is shown.
    void setFNewLote(int lote);
    int FNewLote() const { return m_log.FNewLote; }

    // "Viziualizar": opens the notes of a batch (the notes list is wired in by its owner).
    void setShowBatch(std::function<void(int lote)> show) { m_showBatch = std::move(show); }
    // Opens a saved file in the user's viewer (tests replace it).
    void setOpenFile(std::function<void(const QString &path)> open) { m_openFile = std::move(open); }

    QPushButton *btnFechar = nullptr;
    QPushButton *btnViziualizar = nullptr;
    QPushButton *btnSalvarLog = nullptr;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void btnFecharClick();
    void btnViziualizarClick();
    void btnSalvarLogClick();

private:
    void addPanel(const maintenance::LogEntry &entry);

    maintenance::ActivityLog m_log;
    QListWidget *m_list = nullptr;
    std::function<void(int)> m_showBatch;
    std::function<void(const QString &)> m_openFile;
};

} // namespace kesta::ui
