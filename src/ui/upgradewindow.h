#pragma once

#include "common/result.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kesta::db {
class Upgrader;
}

namespace kesta::ui {

// `TfrmAtualizaBD`: brings the database to the current schema version on a connection of its own
// (`TDM_Atualiza`), lists the progress, and restarts the program (or, when a statement failed, writes
// the error file, tells the user and ends the program). In `Automatic` mode it starts on its own.
class TfrmAtualizaBD : public QDialog
{
    Q_OBJECT
public:
    using Connector = std::function<Result<std::unique_ptr<db::Upgrader>>()>;

    // Connects at once through the connector (by default the database of the settings). When that
    // fails the connection message is shown and isConnected() is false: the program ends with code 1.
    explicit TfrmAtualizaBD(Connector connector = {}, QWidget *parent = nullptr);
    ~TfrmAtualizaBD() override;

    bool Automatic = false;
    int iVersaoDados = 0;

    bool isConnected() const;

    // What ends this run of the program. restart: start a new copy and end this one (no errors);
    // quit(code): end the program. Defaults: QProcess::startDetached of this executable with
    // "--restarted" then QCoreApplication::exit(0); QCoreApplication::exit(code).
    void setRestart(std::function<void()> restart);
    void setQuit(std::function<void(int code)> quit);
    // Where the error file goes (the data folder by default).
    void setErrorFolder(const QString &dir);

    static QString supportMail();
    static QString errorBoxText();

    QLabel *lbBanco = nullptr;
    QPlainTextEdit *Status = nullptr;
    QLabel *lbConversao = nullptr;
    QPushButton *btnAtualizar = nullptr;

public slots:
    void AtualizarClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();
    void FormActivate();
    void finish(int code);

    std::unique_ptr<db::Upgrader> m_upgrader;
    std::function<void()> m_restart;
    std::function<void(int)> m_quit;
    QString m_errorFolder;
    bool m_shown = false;
    bool m_ending = false;
};

} // namespace kesta::ui
