#pragma once

#include "browsing/notefilter.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableView;
class QToolButton;

namespace kesta::db {
class DmNota;
}

namespace kesta::browsing {
class NoteLoader;
}

namespace kesta::ui {

class NoteFilterPanel;
class NotesTableModel;

// `TKESTA_NOTAS`: the notes list. Reads every note once when shown (and after an edit): the first
// screen at once, the rest on a reading thread while the list stays usable (the rows fill in, the
// count and total say they are still counting). Narrows the list live through the filter panel, shows the count and total of what is listed or marked, and
// starts the per-note actions. The actions that other subsystems own (manifestation, full XML, status
// query, printing, viewing, mail, portal, import) are installed with setAction(); until then their
// buttons say the function is not available yet.
class TKESTA_NOTAS : public QDialog
{
    Q_OBJECT
    Q_PROPERTY(int Lote READ lote WRITE setLote)
public:
    enum class Action {
        Manifestar,         // tag: the event 1..4 chosen in the menu
        ManifestarBaixar,   // the hidden "Manifestar NF-e e Baixar": tag as above
        XmlManifest,        // "NF-e Manifestada"
        BaixaNota2,         // hidden "Xml da SEFAZ"
        VerXml,             // "ver XML"
        Imprimir,           // "Imprimir"
        Folder,             // "Pasta de Arquivos (XML)"
        ConsultarChave,     // "Consultar se a chave de uma NF-e está autorizada pela SEFAZ"
        BaixarImprimirChave, // "Baixar e Imprimir NF-e pela Chave"
        Email,              // "Enviar por Email"
        BaixaNota,          // "Fazer o Download do XML no site da SEFAZ"
        ImportarXml,        // "Importar o XML"
        SalvarPdf,          // "Salvar PDF": the DANFE of the marked notes (or the current one) as PDF
        Exportar,           // "Exportar": the marked notes (or the whole filtered list) in a ZIP for the accountant
    };
    using ActionHandler = std::function<void(TKESTA_NOTAS &window, int tag)>;
    // Installs what an action does, for every notes window opened afterwards.
    static void setAction(Action action, ActionHandler handler);

    explicit TKESTA_NOTAS(db::DmNota &dm, QWidget *parent = nullptr);
    ~TKESTA_NOTAS() override;

    int lote() const { return m_lote; }
    void setLote(int lote) { m_lote = lote; }
    // The activity log shows "Exibindo apenas as notas que foram importadas agora".
    void showNotasAgora();

    // The current row, or nullptr when the list is empty.
    std::optional<browsing::NoteRow> currentNote() const;
    // The marked rows, in grid order.
    QVector<browsing::NoteRow> markedNotes() const;
    // What a print job takes: the marked rows when two or more are marked, else the current row.
    QVector<browsing::NoteRow> notesToPrint() const;
    // What "Exportar" takes: the marked rows when two or more are marked, else every listed row.
    QVector<browsing::NoteRow> notesToExport() const;
    // After a job over marked rows: the row that was current is current again, and marked.
    void restoreCurrentRow(int row);
    int markedCount() const;

    // The events received for the current note, in a small dialog.
    void showEvents();

    // `FiltraNotas`.
    void FiltraNotas(bool Recarregar);
    // `AtualizaTotais`.
    void AtualizaTotais();

    // The shared click handler of the manifestation items (`Tag` 1..4); download: the hidden submenu's.
    void N1CinciadaEmisso1Click(int tag, bool download = false);
    QMenu *manifestMenu() const { return m_menuManifestar; }
    // After an action: the list read again, the remembered note current and marked.
    void refreshAndMark(const QString &chave);

    QTableView *grid() const { return m_grid; }
    NotesTableModel *model() const { return m_model; }
    NoteFilterPanel *filterPanel() const { return m_panel; }
    int filterPasses() const { return m_passes; }
    // The list is still being read (the rows fill in).
    bool loading() const;
    // Waits for the rest of the list (what needs every listed note).
    void readAll();
    db::DmNota &dataModule() { return m_dm; }

signals:
    // After every filter pass (tests and benchmarks wait for it).
    void filtered();
    // The reading of the list has ended (at once for a short list).
    void loaded();

public slots:
    void btnLimparFiltrosClick();
    void btnEditClick();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QToolButton *toolButton(const char *name, const QString &caption, const QString &hint, int icon);
    void runAction(Action action, int tag = 0);
    void ConfiguraSelecoes(QObject *sender);
    void dsNotasDataChange();
    void dbEmitDestDblClick();
    bool gridKeyPress(QKeyEvent *event);
    void updateSelectionLabel();
    void takeBatches();
    void finishReading();
    void showPendingKey(int fromTableRow);

    db::DmNota &m_dm;
    int m_lote = 0; // `FLote`
    double m_totalFiltrado = 0; // `TotalFiltrado` (kept for the record; the totals use exact cents)
    int m_qtdFiltrado = 0;      // `QtdFiltrado`
    qint64 m_centsFiltrado = 0;
    int m_passes = 0;
    bool m_shown = false;
    std::unique_ptr<browsing::NoteLoader> m_loader;
    QString m_pendingKey; // the note to make current when its row comes
    bool m_pendingMark = false;
    int m_pendingColumn = 0;

    QToolButton *btnManifestar = nullptr;
    QToolButton *btnXmlManifest = nullptr;
    QToolButton *btnBaixaNota2 = nullptr;
    QToolButton *btnXML = nullptr;
    QToolButton *btnImprimir = nullptr;
    QToolButton *btnSalvarPdf = nullptr;
    QToolButton *btnFolder = nullptr;
    QToolButton *btnFuncoes = nullptr;
    QToolButton *btnEdit = nullptr;
    QToolButton *btnEmail = nullptr;
    QToolButton *btnExportar = nullptr;
    QToolButton *btnFiltros = nullptr;
    QMenu *m_menuManifestar = nullptr;
    QMenu *m_menuFuncoes = nullptr;
    QAction *m_actConsultarChave = nullptr;
    QAction *m_actEventos = nullptr;
    NoteFilterPanel *m_panel = nullptr;
    QTableView *m_grid = nullptr;
    NotesTableModel *m_model = nullptr;
    QPushButton *btnLimpaSelecao = nullptr;
    QPushButton *btnSelecionaTodos = nullptr;
    QPushButton *btnInverteSelecao = nullptr;
    QLabel *lbNotasSelecionadas = nullptr;
    QLabel *lbCarregando = nullptr;
    QLineEdit *edQuantidade = nullptr;
    QLineEdit *edTotal = nullptr;
    QLineEdit *edChave = nullptr;
    QPushButton *btnBaixaNota = nullptr;
    QPushButton *btnImportarXml = nullptr;
};

} // namespace kesta::ui
