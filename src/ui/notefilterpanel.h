#pragma once

#include "browsing/notefilter.h"

#include <QGroupBox>
#include <QLineEdit>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QLabel;
class QPushButton;

namespace kesta::ui {

// A date box with the mask "!99/99/9999;1;_": its text is shown and read with blanks where nothing
// was typed ("  /  /    " when empty, "01/0 /    " half typed).
class MaskedDateEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit MaskedDateEdit(QWidget *parent = nullptr);
    QString maskedText() const;
    bool isEmptyMask() const;
    void clearDate() { setText(QString()); }
    void setDate(const QDate &d);
    // The date typed; an invalid QDate when the box is empty or holds no real date.
    QDate date() const;
};

// The "Filtros" panel of the notes list and of the conciliation window: every control with its
// object name, items and defaults. Emits changed() on each keystroke in a box, each click on a radio
// group and each choice in a drop-down ("<<Todos>>" empties its box first).
class NoteFilterPanel : public QGroupBox
{
    Q_OBJECT
public:
    explicit NoteFilterPanel(browsing::NoteFilter::Layout layout, QWidget *parent = nullptr);

    // The controls' state as filter conditions (the batch is the window's).
    void fill(browsing::NoteFilter &filter) const;
    // Empties the boxes, sets each date box to the empty mask and each radio group to "Todos",
    // without emitting changed().
    void clearAll();
    // The drop-downs' items: "<<Todos>>" first when there is any name, then the names.
    void setIssuerNames(const QStringList &names);
    void setRecipientNames(const QStringList &names);

    // The box whose name is "edF" + field, ignoring case (nullptr when there is none): a QLineEdit or
    // an editable QComboBox.
    QWidget *boxForField(const QString &field) const;
    // Sets a box's text as if typed (refilters once).
    void typeInto(QWidget *box, const QString &text);

    QLineEdit *edFCpfCnpj = nullptr;
    QComboBox *edFRAZAO_SOCIAL = nullptr;
    QLineEdit *edFCPFCNPJ_CLIENTE = nullptr;
    QComboBox *edFNOME_CLIENTE = nullptr;
    MaskedDateEdit *edFEmissao = nullptr;
    MaskedDateEdit *edFEmissaoFIM = nullptr;
    MaskedDateEdit *edFEntregaINI = nullptr;
    MaskedDateEdit *edFEntregaFIM = nullptr;
    MaskedDateEdit *edFContabilizacaoINI = nullptr;
    MaskedDateEdit *edFContabilizacaoFIM = nullptr;
    QGroupBox *gbEmissao = nullptr;
    QGroupBox *gbEntrega = nullptr;
    QGroupBox *gbContabilizacao = nullptr;
    QGroupBox *rgXML = nullptr;
    QGroupBox *rgTipoImportacao = nullptr;
    QGroupBox *rgManifestado = nullptr;
    QGroupBox *rgTipoManifestacao = nullptr;
    QGroupBox *rgDownloadXML = nullptr;
    QPushButton *btnLimparFiltros = nullptr;
    QLabel *lbNotasAgora = nullptr; // notes list only
    // "a manifestar em até N dias" (notes list only).
    QCheckBox *cbPrazo = nullptr;
    QSpinBox *edPrazo = nullptr;
    QWidget *pnlDestinatario = nullptr;

    // The checked item of a radio group.
    static int itemIndex(QGroupBox *group);
    static void setItemIndex(QGroupBox *group, int item);

signals:
    void changed();
    void clearRequested();

private:
    QGroupBox *radioGroup(const char *name, const QString &title, const QStringList &items);
    void onComboChosen(QComboBox *box);
    void fillNames(QComboBox *box, const QStringList &names);

    browsing::NoteFilter::Layout m_layout;
    bool m_quiet = false;
};

} // namespace kesta::ui
