#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

class QTextBrowser;
class QToolButton;

// The user manual and the XML folders as the desktop opens them, and the program's own way when the
// system cannot: a machine without a launcher for local files (no xdg-open, no desktop) makes
// QDesktopServices fail, and nothing may then fail silently.
namespace kesta::ui {

// `TKESTA_MANUAL` ("Manual do KESTA"): the shipped HTML manual in a text browser of the program's own.
// Links between its pages stay in the window; a web address goes to the user's browser, or, when
// there is none, its address is shown to be copied.
class TKESTA_MANUAL : public QDialog
{
    Q_OBJECT
public:
    explicit TKESTA_MANUAL(QWidget *owner = nullptr);

    // Shows a page of the manual (a local file).
    void showPage(const QUrl &page);
    QUrl currentPage() const;

    QTextBrowser *browser = nullptr;
    QToolButton *btnInicio = nullptr;
    QToolButton *btnVoltar = nullptr;
    QToolButton *btnAvancar = nullptr;

private:
    void linkClicked(const QUrl &url);
    QUrl m_home;
};

// F1: the manual (urls/manual, else the one installed with the program) in the desktop's browser;
// when the system cannot open it, the installed manual in `TKESTA_MANUAL` (one window, brought to the
// front when already open). A missing manual is said. Returns the window when it was used.
TKESTA_MANUAL *openManual(QWidget *parent);

// "Pasta de Arquivos": the folder in the desktop's file manager; when the system cannot open it, a
// message gives the folder's path. Returns whether the desktop opened it.
bool openFolder(QWidget *parent, const QString &folder);

// The text of that message.
QString folderNotOpenedText(const QString &folder);

} // namespace kesta::ui
