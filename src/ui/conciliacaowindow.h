#pragma once

#include "browsing/noterow.h"

#include <QDialog>

#include <functional>
#include <memory>

class QGroupBox;
class QPushButton;
class QTableView;
class QTabWidget;

namespace kesta::db {
class DmNota;
}

namespace kesta::browsing {
class NoteLoader;
}

namespace kesta::ui {

class MaskedDateEdit;
class NoteFilterPanel;
class NotesTableModel;

enum class TTipoConciliacao { tpEntrega, tpContabilizacao };

// `TKESTA_CONCILIACAO`: records the delivery date (`tpEntrega`) or the accounting date
// (`tpContabilizacao`) for marked notes at once ("Confirme") and clears it ("Desfazer"). The page
// "Não Conciliadas" lists the notes without the date of the mode, "Conciliadas" those with it. Every
// note is written by itself through the note record `cdsNota`.
class TKESTA_CONCILIACAO : public QDialog
{
    Q_OBJECT
public:
    // The DANFE printing of the grids' double-click (installed by the printing subsystem).
    using PrintHandler = std::function<void(QWidget *parent, const QVector<browsing::NoteRow> &notes)>;
    static void setPrintHandler(PrintHandler handler);

    explicit TKESTA_CONCILIACAO(db::DmNota &dm, QWidget *parent = nullptr);
    ~TKESTA_CONCILIACAO() override;

    // The opener chooses the mode through the hidden `rgDtEntDtCont` (0 delivery, 1 accounting).
    void setModo(int item);

    TTipoConciliacao FTipoConciliacao = TTipoConciliacao::tpEntrega;

    void FiltraNotas();
    void CarregaNomesFiltro();
    // A list is still being read (its rows fill in).
    bool loading() const;
    void AtualizaNaoConciliadas();
    void AtualizaConciliadas();

    QTableView *dbgNaoConciliadas = nullptr;
    QTableView *dbgConciliadas = nullptr;
    NotesTableModel *dsNaoConciliadas = nullptr;
    NotesTableModel *dsConciliadas = nullptr;
    NoteFilterPanel *filterPanel() const { return m_panel; }

public slots:
    void rgDtEntDtContClick();
    void PageControl1Change();
    void btnConciliarClick();
    void btnDesfazerClick();
    void btnLimparFiltrosClick();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Writes `value` (a date, or null) into the mode's column of every marked note of the grid.
    void writeMarked(QTableView *grid, NotesTableModel *model, const QVariant &value, bool askDate);
    QString modeField() const;
    void printMarked(QTableView *grid, NotesTableModel *model);
    // Reading a list again (0: not reconciled, 1: reconciled): started, then its first screen taken.
    void startReading(int list);
    void firstScreen(int list);
    void reloadBoth();
    // The batches read for a list (0: not reconciled, 1: reconciled) since the last call.
    void takeBatches(int list);

    db::DmNota &m_dm;
    NoteFilterPanel *m_panel = nullptr;
    QGroupBox *rgDtEntDtCont = nullptr;
    QTabWidget *PageControl1 = nullptr;
    QWidget *tbsNaoConciliadas = nullptr;
    QWidget *tbsConciliadas = nullptr;
    MaskedDateEdit *edData = nullptr;
    QPushButton *btnConciliar = nullptr;
    QPushButton *btnDesfazer = nullptr;
    bool m_shown = false;
    std::unique_ptr<browsing::NoteLoader> m_loaders[2];
};

} // namespace kesta::ui
