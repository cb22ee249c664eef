#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kesta::ui {

class AppContext;
class TKESTA_NOTAS;

// What the notes window's tax-authority actions ask of the user, replaceable by tests.
struct NoteActionHooks
{
    // `InformaUF`: the state of a recipient; "" when cancelled. Default: the registry's state prompt.
    std::function<std::optional<QString>(const QString &cpfcnpj, const QString &razaoSocial)> informaUF;
    // The justification of "3. Registro de Operação não Realizada"; no value when cancelled.
    // Default: JustificativaDialog.
    std::function<std::optional<QString>(QWidget *parent)> justificativa;
};

// Asks the justification of an "Operação não Realizada" (15 to 255 characters, as the layout
// counts them); OK is enabled only for a text the layout accepts.
class JustificativaDialog : public QDialog
{
    Q_OBJECT
public:
    explicit JustificativaDialog(QWidget *parent = nullptr);
    QString text() const;
    static std::optional<QString> ask(QWidget *parent);

private:
    void check();
    QLineEdit *m_edit = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_ok = nullptr;
};

// `N1CinciadaEmisso1Click`: the manifestation of the marked notes with the kind of the item's tag
// (download: the hidden "Manifestar NF-e e Baixar").
void N1CinciadaEmisso1Click(TKESTA_NOTAS &notes, AppContext &context, int tag, bool download, const NoteActionHooks &hooks = {});

// `btnXmlManifestClick`: the full XML of the marked notes.
void btnXmlManifestClick(TKESTA_NOTAS &notes, AppContext &context, const NoteActionHooks &hooks = {});

} // namespace kesta::ui
