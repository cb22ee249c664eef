#pragma once

#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "ui/ordenaporcoluna.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QDialog>

#include <functional>
#include <optional>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableView;

namespace kesta::db {
class DataSet;
class DmNota;
} // namespace kesta::db

namespace kesta::ui {

class AppContext;

// One recipient as the registry lists it (a row of `cdsCON_EmitDest`).
struct DestinatarioRow
{
    CpfCnpj CPFCNPJ;
    QString NOME;
    QDate DATA_VALIDADE;
    QString ATIVO;
    qint64 QTD_NOTAS = 0;
    std::optional<Decimal> TOTAL_NOTAS; // no value for a recipient without notes
    qint64 QTD_EMIT = 0;
    QString TIPO;
    QString UF;
    QString SERIE_CERT;
};

// The registry's filter: radio group "Certificado" (0 "Vencido", 1 "À vencer 30 dias", 2 "Todos")
// and "Situação" (0 "Ativos", 1 "Inativos", 2 "Todos"), against `today`. Rows without a CPFCNPJ, or an
// all-zero one, never pass. A missing date or flag matches no condition that names it.
struct DestinatarioFilter
{
    int certificado = 2;
    int situacao = 2;
    QDate today;
    bool accepts(const DestinatarioRow &row) const;
};

// The grid of the registry: the rows of the last reading, filtered, in the order of the title-click
// sort. Inactive rows are grey and rows with an expired certificate red (red wins).
class DestinatariosModel : public QAbstractTableModel, public SortableGridModel
{
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    enum Column { ColCpfCnpj, ColNome, ColValidade, ColAtivo, ColQtd, ColTotal, ColEmit, ColTipo, ColUF, ColumnCount };

    // New rows (a reopening): the query's order, no sort.
    void setRows(QVector<DestinatarioRow> rows);
    void setFilter(const DestinatarioFilter &filter);
    const DestinatarioRow &rowAt(int row) const { return m_all[m_visible[row]]; }
    // The text colour of a row (invalid for the normal colour).
    QColor rowColor(const DestinatarioRow &row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // SortableGridModel
    QString gridFieldName(int column) const override;
    bool gridFieldSortable(int column) const override;
    bool applyGridSort(int column, Qt::SortOrder order) override;
    void applyDefaultOrder() override;
    void setGridBoldColumn(int column) override;
    int gridRowId(int row) const override;
    int gridRowOfId(int id) const override;

private:
    void rebuild();

    QVector<DestinatarioRow> m_all;
    QVector<int> m_order; // all rows in the current sort
    QVector<int> m_visible; // grid row -> row of m_all
    DestinatarioFilter m_filter;
    int m_boldColumn = -1;
};

// `TKESTA_DESTINATARIOS` ("Destinatários"): the recipient registry. Lists `cdsCON_EmitDest` with the
// two filters, edits a recipient's UF and activity, records the certificates of the store as
// recipients ("Procura Certificados") and imports an A1 file into the store.
class TKESTA_DESTINATARIOS : public QDialog
{
    Q_OBJECT
public:
    explicit TKESTA_DESTINATARIOS(AppContext &context, QWidget *parent = nullptr);
    ~TKESTA_DESTINATARIOS() override;

    // The file the import reads; by default an open dialog for .pfx/.p12 files. Empty: nothing chosen.
    std::function<QString(QWidget *parent)> chooseCertificateFile;

    // Reads the list again (the filter and the current recipient stay).
    void AtualizaLista();
    // Applies the radio groups' filter to the list.
    void FiltraLista();

    DestinatariosModel *model() const { return m_model; }
    QString statusText() const;

    QPushButton *btnProcuraCertificados = nullptr;
    QPushButton *btnImportarCertificado = nullptr;
    QPushButton *btnEditar = nullptr;
    QGroupBox *rgCertificado = nullptr;
    QGroupBox *rgSituacao = nullptr;
    QTableView *dbgDestinatarios = nullptr;

public slots:
    void btnProcuraCertificadosClick();
    void btnImportarCertificadoClick();
    void btnEditarClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QGroupBox *radioGroup(const char *name, const QString &title, const QStringList &items, QButtonGroup **group);

    AppContext &m_context;
    DestinatariosModel *m_model = nullptr;
    QButtonGroup *m_certificado = nullptr;
    QButtonGroup *m_situacao = nullptr;
    QLabel *m_status = nullptr;
};

// `TKESTA_CAD_EMITENTES_DESTINATARIOS` ("Cadastro de Destinatários"): edits the row `cdsEMIT_DEST` is
// on, which the caller has put in edit mode. "F5 - Salvar" posts it (written at once) unless the UF
// is blank; "Esc - Cancelar" cancels the edit.
class TKESTA_CAD_EMITENTES_DESTINATARIOS : public QDialog
{
    Q_OBJECT
public:
    explicit TKESTA_CAD_EMITENTES_DESTINATARIOS(db::DataSet &emitDest, QWidget *parent = nullptr);
    ~TKESTA_CAD_EMITENTES_DESTINATARIOS() override;

    // "AC" ... "TO" with "EX": the 27 states and abroad.
    static const QStringList &ufItems();

    // "Ciência da Emissão automática": the recipient's new summaries get their Ciência after each
    // download, so their full NF-e arrive on their own. The caller keeps the setting.
    void setAutoCiencia(bool on);
    bool autoCiencia() const;

public slots:
    void btnSalvarClick();
    void btnCancelarClick();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    db::DataSet &m_ds;
};

// The prompt of InformaUF: "Informe a UF do Destinatário:", the recipient in bold, the 27 states.
class TForm1 : public QDialog
{
    Q_OBJECT
public:
    TForm1(const QString &cpfcnpjFormatted, const QString &razaoSocial, QWidget *parent = nullptr);
    ~TForm1() override;
    // The chosen code when the prompt closed with OK; empty otherwise.
    QString answer() const;
    static const QStringList &ufItems(); // "AC" ... "TO", without "EX"
};

// `InformaUF` (`TForm1`, "UF Destinatário"): asks the state of a recipient. The chosen code, or an
// empty text when the prompt was closed cancelled or with nothing chosen.
std::optional<QString> InformaUF(QWidget *parent, const QString &cpfcnpjFormatted, const QString &razaoSocial);

} // namespace kesta::ui
