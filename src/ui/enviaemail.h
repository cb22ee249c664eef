#pragma once

#include "mail/mailaccount.h"
#include "mail/notemail.h"

#include <QDialog>

#include <atomic>
#include <memory>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QThread;

namespace kesta::companies {
class PasswordSource;
}
namespace kesta::db {
class DmNota;
}

namespace kesta::ui {

class TKESTA_NOTAS;

// `TKESTA_ENVIA_EMAIL` ("Enviar Email"): edits the one sender account (`cdsEmail`'s first row) and
// mails the XML of the notes it was given, one attachment "<key>.xml" per note, marked inline, and
// with "Anexar DANFE (PDF)" checked each note's DANFE beside it ("<key>.pdf"). The
// account's password never goes to `SENHA`: what is typed in "Senha" is kept by the password source
// (keyring, else this session). The send runs on a thread of its own; the window stays responsive
// and shows each stage in the progress bar and the status bar. A failed send leaves the window open.
class TKESTA_ENVIA_EMAIL : public QDialog
{
    Q_OBJECT
public:
    TKESTA_ENVIA_EMAIL(db::DmNota &dm, companies::PasswordSource &passwords, QWidget *parent = nullptr);
    // A send still running is cancelled and waited for.
    ~TKESTA_ENVIA_EMAIL() override;

    // The notes to mail: the subject becomes "Nota Fiscal <nNF>" ("Notas Fiscais ..." for several)
    // and "Anexo" shows the file (or the files).
    void setNotes(const QList<mail::NoteToMail> &notes);

    bool isSending() const { return m_thread != nullptr; }
    QStatusBar *statusBar() const { return m_status; }

public slots:
    void FormShow();
    // "Salvar Conta"; false (after a message) when the account could not be saved.
    bool btnSalvarClick();
    // "Enviar".
    void Button1Click();
    // Closing: a running send is cancelled and waited for; unsaved account changes are dropped.
    void reject() override;

signals:
    // A send ended (after its last stage or its error was shown).
    void sendFinished(bool ok);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    mail::MailAccount accountFromBoxes() const;
    void ACBrMail1MailProcess(int stage);
    void ACBrMail1MailException(const QString &message);
    void sendDone();
    void stopSending();

    db::DmNota &m_dm;
    mail::AccountStore m_store;
    QList<mail::NoteToMail> m_notes;

    QThread *m_thread = nullptr;
    std::atomic<bool> m_cancel { false };
    Status m_result;

    QLineEdit *edEMAIL = nullptr;
    QLineEdit *edNOME = nullptr;
    QLineEdit *edHOST = nullptr;
    QLineEdit *edPORT = nullptr;
    QCheckBox *edSETTLS = nullptr;
    QLineEdit *edUSERNAME = nullptr;
    QLineEdit *edSENHA = nullptr;
    QPushButton *btnSalvar = nullptr;
    QLineEdit *edPara = nullptr;
    QLineEdit *edCC = nullptr;
    QLineEdit *edCCO = nullptr;
    QLineEdit *edAssunto = nullptr;
    QLineEdit *edAnexo = nullptr;
    QCheckBox *cbDanfe = nullptr;
    QPlainTextEdit *edTexto = nullptr;
    QPushButton *Button1 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QStatusBar *m_status = nullptr;
};

// `btnEmailClick` of the notes list: the marked notes (two or more) or else the current row, each
// with its XML read from the store; a note without a readable XML stops here with a message and the
// window is not shown. Otherwise the mail window opens modally for them.
void EnviarPorEmail(TKESTA_NOTAS &notes, db::DmNota &dm, companies::PasswordSource &passwords);

} // namespace kesta::ui
