#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QObject;
class QPushButton;
class QWidget;

namespace kesta::db {
class DmNota;
}

// The actions that reach a note's XML through the portal window (`BaixaXmlPeloPortal`), and the
// utility window `TKESTA_FUNCOES`.
namespace kesta::ui {

class TKESTA_NOTAS;

// The input boxes of these actions; a test answers them through here (nullopt: cancelled).
using TextAsker = std::function<std::optional<QString>(QWidget *parent, const QString &title, const QString &label, const QString &text)>;
void setPortalTextAsker(TextAsker asker);

// "Baixar e Imprimir NF-e pela Chave" (notes window) and "Imprimir NF-e pela Chave" (`TKESTA_FUNCOES`):
// the copy kept in XmlsConsultados when the user wants it, else the portal; then the DANFE.
void imprimirPelaChave(QWidget *owner);

// The notes window's hidden `btnBaixaNota2` (its handler is `btnBaixaNotaClick`): the current note's
// XML from the portal into the store, the row marked "S".
void btnBaixaNotaClick(TKESTA_NOTAS &notes);

// The notes window's `btnBaixaNota` (its handler is `btnBaixaNota2Click`): shows the key to copy and
// opens the portal's full query in the user's own browser.
void btnBaixaNota2Click(TKESTA_NOTAS &notes);

// The main window's hidden `btnBaixaEspecifica`: a note by key from the portal into the store and
// the note table. showBatch opens the notes window on a batch ("Visualizar").
void btnBaixaEspecificaClick(QWidget *mainWindow, db::DmNota &dm, const std::function<void(int lote)> &showBatch);

// The clean-up timer of the portal's temporary file of a key: one per key ("x" + key), a child of
// owner, deleting the file each second until it is gone.
void startPortalCleanup(QObject *owner, const QString &chave);

// `TKESTA_FUNCOES` ("Funções NF-e"): three one-shot operations on a typed key.
class TKESTA_FUNCOES : public QDialog
{
    Q_OBJECT
public:
    struct Actions
    {
        std::function<void(QWidget *parent)> manifestar; // empty: "not available yet"
        std::function<void(QWidget *parent)> consultar;
    };
    explicit TKESTA_FUNCOES(Actions actions, QWidget *owner = nullptr);

    QPushButton *btnManifestar = nullptr;
    QPushButton *btnConsultar = nullptr;
    QPushButton *btnImprimir = nullptr;

private:
    Actions m_actions;
};

} // namespace kesta::ui
