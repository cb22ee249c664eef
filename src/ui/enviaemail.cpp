/*
 * Loads the saved SMTP account into its boxes when the dialog is shown, saves it through m_store,
 * and sends the chosen notes' XML, optionally with DANFE PDFs, on a worker thread. Button1Click
 * first saves the account. It then builds the server, the attachments, the message and the
 * password in that order, and stops at the first failure through the shared error path
 * ACBrMail1MailException. The worker reports each stage through queued calls back to the dialog's
 * thread, and sendDone re-enables the buttons and emits sendFinished. Closing, rejecting or
 * destroying the dialog sets the cancel flag and waits for the worker before anything else
 * happens.
 */
#include "ui/enviaemail.h"

#include "ui/appstyle.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/screenfit.h"

#include "browsing/noterow.h"
#include "database/dmnota.h"
#include "mail/mailrules.h"
#include "retrieval/smtpsender.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QVBoxLayout>

namespace kesta::ui {

namespace {

const QString kTitle = QStringLiteral("Enviar Email");

// A line edit with its object name set, parented so its group box owns it.
QLineEdit *box(QWidget *parent, const char *name)
{
    auto *e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    return e;
}

// The small grey example beside a box.
QLabel *example(QWidget *parent, const QString &text)
{
    auto *l = new QLabel(text, parent);
    QFont f = l->font();
    // Shrinks the label's font to 85 percent; for example, a 10 pt font becomes 8.5 pt.
    f.setPointSizeF(f.pointSizeF() * 0.85);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, Qt::gray);
    l->setPalette(p);
    return l;
}

// A paper clip, drawn: the icon of the attachment box.
QIcon paperClipIcon()
{
    // The painter is moved to the pixmap's centre (16, 16) and turned 40 degrees, so the path's
    // coordinates lie around the centre and the clip is drawn slanted; the two arcs are the clip's
    // bends.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(16, 16);
    p.rotate(40);
    QPainterPath clip;
    clip.moveTo(3, 8);
    clip.lineTo(3, -9);
    clip.arcTo(-5, -14, 8, 8, 0, 180);
    clip.lineTo(-5, 10);
    clip.arcTo(-5, 6, 11, 10, 180, 180);
    clip.lineTo(6, -10);
    p.setPen(QPen(QColor(90, 90, 100), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(clip);
    return QIcon(pm);
}

// Maps a stage number to its status text. Stage 2, and any number not listed, gives null, so the
// status bar keeps its last message while ACBrMail1MailProcess still moves the bar.
const char *stageText(int stage)
{
    switch (stage) {
    case 0:
        return "Iniciando processo de envio.";
    case 1:
        return "Configurando o cabeçalho do e-mail.";
    case 3:
        return "Logando no servidor de e-mail.";
    case 4:
        return "Iniciando os envios.";
    case 5:
        return "Processando lista de destinatários.";
    case 6:
        return "Processando lista CC.";
    case 7:
        return "Processando lista BCC.";
    case 8:
        return "Processando lista ReplyTo.";
    case 9:
        return "Enviando dados.";
    case 10:
        return "Fazendo Logout no servidor de e-mail.";
    case 11:
        return "Email Enviado.";
    default:
        return nullptr; // 2: unchanged
    }
}

} // namespace

// Builds the layout only: the account is read later, in FormShow. The progress bar's range is 0 to
// kMailStageCount, so each stage number is a bar position.
TKESTA_ENVIA_EMAIL::TKESTA_ENVIA_EMAIL(db::DmNota &dm, companies::PasswordSource &passwords, QWidget *parent)
    : QDialog(parent)
    , m_dm(dm)
    , m_store(dm, passwords)
{
    setObjectName(QStringLiteral("KESTA_ENVIA_EMAIL"));
    setWindowTitle(kTitle);
    setModal(true);
    applyLightBlue(this);

    // Account.
    auto *conta = new QGroupBox(QStringLiteral("Conta de E-mail"), this);
    conta->setObjectName(QStringLiteral("gbConta"));
    auto *gc = new QGridLayout(conta);
    edEMAIL = box(conta, "edEMAIL");
    edNOME = box(conta, "edNOME");
    edHOST = box(conta, "edHOST");
    edPORT = box(conta, "edPORT");
    // Five characters hold any port up to 65535; the width fits six zeros plus some padding.
    edPORT->setMaxLength(5);
    edPORT->setMaximumWidth(edPORT->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 16);
    // This box fills the account's tls flag in accountFromBoxes, whatever its caption says; the
    // tooltip states what the flag decides when sending.
    edSETTLS = new QCheckBox(QStringLiteral("Servidor de saída (SMTP) requer autenticação"), conta);
    edSETTLS->setObjectName(QStringLiteral("edSETTLS"));
    edSETTLS->setToolTip(QStringLiteral("Marcado, a conexão é protegida com STARTTLS antes do login; um servidor que não oferece "
                                        "STARTTLS é recusado. A porta 465 usa sempre conexão segura. Desmarcado, o envio com "
                                        "usuário e senha é recusado (a senha iria sem proteção), a não ser para um servidor neste "
                                        "computador."));
    edUSERNAME = box(conta, "edUSERNAME");
    edSENHA = box(conta, "edSENHA");
    edSENHA->setEchoMode(QLineEdit::Password);
    // An empty box means "keep the stored password": the box's text goes to m_store.save as it is,
    // and the box is cleared after each load and each successful save.
    edSENHA->setPlaceholderText(QStringLiteral("(manter a senha guardada)"));
    edSENHA->setToolTip(QStringLiteral("A senha não fica no banco de dados: é guardada no chaveiro do sistema (ou pedida uma vez por "
                                       "sessão). Deixe em branco para manter a que está guardada."));
    btnSalvar = new QPushButton(QStringLiteral("Salvar Conta"), conta);
    btnSalvar->setObjectName(QStringLiteral("btnSalvar"));
    // Without this, the button could become the dialog's default and pressing Enter in a box would
    // click it.
    btnSalvar->setAutoDefault(false);
    for (QLineEdit *e : { edEMAIL, edNOME, edHOST, edUSERNAME })
        e->setMaxLength(80);
    gc->addWidget(new QLabel(QStringLiteral("Email"), conta), 0, 0);
    gc->addWidget(edEMAIL, 0, 1, 1, 2);
    gc->addWidget(new QLabel(QStringLiteral("Nome"), conta), 1, 0);
    gc->addWidget(edNOME, 1, 1, 1, 2);
    gc->addWidget(new QLabel(QStringLiteral("Host"), conta), 2, 0);
    gc->addWidget(edHOST, 2, 1);
    gc->addWidget(example(conta, QStringLiteral("Ex.: smtp.gmail.com")), 2, 2);
    gc->addWidget(new QLabel(QStringLiteral("Porta"), conta), 3, 0);
    auto *portRow = new QHBoxLayout;
    portRow->addWidget(edPORT);
    portRow->addWidget(example(conta, QStringLiteral("Ex.: 587")));
    portRow->addStretch();
    gc->addLayout(portRow, 3, 1, 1, 2);
    gc->addWidget(edSETTLS, 4, 1, 1, 2);
    gc->addWidget(new QLabel(QStringLiteral("Usuário"), conta), 5, 0);
    gc->addWidget(edUSERNAME, 5, 1, 1, 2);
    gc->addWidget(new QLabel(QStringLiteral("Senha"), conta), 6, 0);
    gc->addWidget(edSENHA, 6, 1);
    gc->addWidget(btnSalvar, 6, 2, Qt::AlignRight);
    gc->setColumnStretch(1, 1);

    // The mail.
    auto *enviar = new QGroupBox(QStringLiteral("Enviar E-mail"), this);
    enviar->setObjectName(QStringLiteral("gbEnviar"));
    auto *ge = new QGridLayout(enviar);
    edPara = box(enviar, "edPara");
    edCC = box(enviar, "edCC");
    edCCO = box(enviar, "edCCO");
    edAssunto = box(enviar, "edAssunto");
    edAnexo = box(enviar, "edAnexo");
    // Only setNotes fills this box.
    edAnexo->setReadOnly(true);
    edAnexo->addAction(paperClipIcon(), QLineEdit::LeadingPosition);
    cbDanfe = new QCheckBox(QStringLiteral("Anexar DANFE (PDF)"), enviar);
    cbDanfe->setObjectName(QStringLiteral("cbDanfe"));
    cbDanfe->setToolTip(QStringLiteral("Envia também o DANFE de cada nota, em PDF, ao lado do XML"));
    edTexto = new QPlainTextEdit(enviar);
    edTexto->setObjectName(QStringLiteral("edTexto"));
    Button1 = new QPushButton(QStringLiteral("Enviar"), enviar);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setAutoDefault(false);
    const QString twoAddresses = QStringLiteral("Ex.: fulano@empresa.com.br;ciclano@empresa.com.br");
    // Each address box takes two grid rows, the box and the example below it. After the loop, row
    // is 6, so the subject goes on row 6, the attachment on 7, the DANFE box on 8, the text on 9
    // and the button on 10.
    int row = 0;
    for (const auto &[caption, edit] : { std::pair { QStringLiteral("Para..."), edPara }, std::pair { QStringLiteral("Cc..."), edCC },
                                         std::pair { QStringLiteral("Cco..."), edCCO } }) {
        ge->addWidget(new QLabel(caption, enviar), row, 0);
        ge->addWidget(edit, row, 1);
        ge->addWidget(example(enviar, twoAddresses), row + 1, 1);
        row += 2;
    }
    ge->addWidget(new QLabel(QStringLiteral("Assunto"), enviar), row, 0);
    ge->addWidget(edAssunto, row++, 1);
    ge->addWidget(new QLabel(QStringLiteral("Anexo"), enviar), row, 0);
    ge->addWidget(edAnexo, row++, 1);
    ge->addWidget(cbDanfe, row++, 1);
    ge->addWidget(edTexto, row++, 0, 1, 2);
    ge->addWidget(Button1, row++, 1, Qt::AlignRight);
    ge->setColumnStretch(1, 1);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, retrieval::kMailStageCount);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    m_status = new QStatusBar(this);
    m_status->setObjectName(QStringLiteral("StatusBar1"));
    m_status->setSizeGripEnabled(false);

    auto *root = new QVBoxLayout(this);
    root->addWidget(conta);
    root->addWidget(enviar, 1);
    root->addWidget(ProgressBar1);
    root->addWidget(m_status);
    fitToScreen(this, QSize(560, 640));

    connect(btnSalvar, &QPushButton::clicked, this, [this] { btnSalvarClick(); });
    connect(Button1, &QPushButton::clicked, this, &TKESTA_ENVIA_EMAIL::Button1Click);
}

TKESTA_ENVIA_EMAIL::~TKESTA_ENVIA_EMAIL()
{
    // Waits for a running send, because the worker writes m_result and reads m_cancel, which are
    // members of this dialog.
    stopSending();
}

// With one note the box shows its full path; with several it shows file names only. For example,
// two notes give "a.xml; b.xml", and the tooltip lists one file per line. With no notes, the
// subject is set empty.
void TKESTA_ENVIA_EMAIL::setNotes(const QList<mail::NoteToMail> &notes)
{
    m_notes = notes;
    QStringList numbers, files;
    for (const mail::NoteToMail &n : notes) {
        numbers.append(n.nNF);
        files.append(notes.size() == 1 ? n.path : QFileInfo(n.path).fileName());
    }
    edAssunto->setText(notes.isEmpty() ? QString() : mail::defaultSubject(numbers));
    edAnexo->setText(files.join(QStringLiteral("; ")));
    edAnexo->setToolTip(files.join(QLatin1Char('\n')));
}

void TKESTA_ENVIA_EMAIL::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only shows started by the program load the account. Spontaneous shows sent by the window
    // system, such as restoring a minimised window, do not reload it, so the user's unsaved edits
    // stay.
    if (!event->spontaneous())
        FormShow();
}

void TKESTA_ENVIA_EMAIL::FormShow()
{
    // If the account cannot be opened, an error is shown and the boxes stay as they were.
    // Otherwise the password box is always emptied, whatever is stored.
    Result<mail::MailAccount> account = m_store.open();
    if (!account) {
        MessageBox::critical(this, kTitle, account.error().message);
        return;
    }
    const mail::MailAccount &a = *account;
    edEMAIL->setText(a.email);
    edNOME->setText(a.nome);
    edHOST->setText(a.host);
    edPORT->setText(a.port);
    edSETTLS->setChecked(a.tls);
    edUSERNAME->setText(a.username);
    edSENHA->clear();
    if (m_store.movedPassword())
        m_status->showMessage(
            QStringLiteral("A senha da conta estava gravada no banco de dados: foi guardada fora dele e retirada do banco."));
}

// The password is left out: it goes to m_store separately.
mail::MailAccount TKESTA_ENVIA_EMAIL::accountFromBoxes() const
{
    mail::MailAccount a;
    a.email = edEMAIL->text().trimmed();
    a.nome = edNOME->text().trimmed();
    a.host = edHOST->text().trimmed();
    a.port = edPORT->text().trimmed();
    a.tls = edSETTLS->isChecked();
    a.username = edUSERNAME->text().trimmed();
    return a;
}

// Returns false on a failed save, which stops Button1Click before anything is sent.
bool TKESTA_ENVIA_EMAIL::btnSalvarClick()
{
    const Status saved = m_store.save(accountFromBoxes(), edSENHA->text());
    if (!saved) {
        MessageBox::critical(this, kTitle, saved.error().message);
        return false;
    }
    edSENHA->clear();
    return true;
}

void TKESTA_ENVIA_EMAIL::Button1Click()
{
    // A second click during a send is ignored; the buttons are also disabled while it runs.
    if (isSending())
        return;
    if (!btnSalvarClick())
        return;
    // The bar is set to 1 before any checks; each failure below resets it to 0 through
    // ACBrMail1MailException.
    ProgressBar1->setValue(1);
    // The subject box is replaced with mail::nextSubject's result, and the message below is
    // composed from that new text.
    edAssunto->setText(mail::nextSubject(edAssunto->text()));

    const mail::MailAccount account = accountFromBoxes();
    Result<retrieval::SmtpServer> server = mail::serverFor(account);
    if (!server) {
        ACBrMail1MailException(server.error().message);
        return;
    }
    Result<QList<retrieval::MailAttachment>> attachments = mail::attachmentsFor(m_notes, cbDanfe->isChecked(), &m_dm.connection());
    if (!attachments) {
        ACBrMail1MailException(attachments.error().message);
        return;
    }
    mail::Outgoing outgoing { edPara->text(), edCC->text(), edCCO->text(), edAssunto->text(), edTexto->toPlainText() };
    Result<retrieval::MailMessage> message = mail::composeMessage(account, outgoing, *attachments);
    if (!message) {
        ACBrMail1MailException(message.error().message);
        return;
    }
    QString password;
    // The stored password is fetched only when the server has a user name; otherwise the password
    // stays empty.
    if (!server->user.isEmpty()) {
        Result<QString> pw = m_store.password(account);
        if (!pw) {
            ACBrMail1MailException(pw.error().message);
            return;
        }
        password = *pw;
    }

    // Clears a cancel flag left set by an earlier stopSending.
    m_cancel = false;
    btnSalvar->setEnabled(false);
    Button1->setEnabled(false);
    // The progress callback runs on the worker thread. invokeMethod queues the lambda onto the
    // dialog's thread, and the lambda checks self again because the dialog may be gone by the time
    // it runs.
    QPointer<TKESTA_ENVIA_EMAIL> self(this);
    const retrieval::MailProgress progress = [self](retrieval::MailStage stage) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, stage] {
                if (self)
                    self->ACBrMail1MailProcess(int(stage));
            },
            Qt::QueuedConnection);
    };
    // The worker captures its own copies of the server, the message and the password, and
    // overwrites its password copy with NULs after the send. m_result is read only in sendDone,
    // once the thread has finished.
    m_thread = QThread::create([this, s = *server, password, m = *message, progress]() mutable {
        m_result = retrieval::SmtpSender().send(s, password, m, progress, &m_cancel);
        password.fill(QLatin1Char('\0'));
    });
    // Overwrites this function's own password copy; the worker keeps its own copy.
    password.fill(QLatin1Char('\0'));
    // The dialog lives on the GUI thread, so the finished signal from the worker reaches sendDone
    // as a queued call on that thread.
    connect(m_thread, &QThread::finished, this, &TKESTA_ENVIA_EMAIL::sendDone);
    m_thread->start();
}

// The bar follows the stage number; for example, stage 9 sets it to 9 and shows "Enviando dados.".
// At Done the text "Email Enviado." stays but the bar returns to 0.
void TKESTA_ENVIA_EMAIL::ACBrMail1MailProcess(int stage)
{
    ProgressBar1->setValue(stage);
    if (const char *text = stageText(stage))
        m_status->showMessage(QString::fromUtf8(text));
    if (stage == int(retrieval::MailStage::Done))
        ProgressBar1->setValue(0);
}

// The one error path for both preparation and sending: a status line, the bar reset to 0, and a
// message box.
void TKESTA_ENVIA_EMAIL::ACBrMail1MailException(const QString &message)
{
    m_status->showMessage(QStringLiteral("Erro ao tentar enviar Email"));
    ProgressBar1->setValue(0);
    MessageBox::critical(this, kTitle, message);
}

void TKESTA_ENVIA_EMAIL::sendDone()
{
    // A null m_thread means stopSending has already waited for the thread and deleted it, and this
    // queued call arrived afterwards.
    if (!m_thread)
        return; // the window closed and waited for the send already
    QThread *thread = m_thread;
    m_thread = nullptr;
    // deleteLater rather than delete, because this call comes from the thread's own finished
    // signal.
    thread->deleteLater();
    btnSalvar->setEnabled(true);
    Button1->setEnabled(true);
    const bool ok = m_result.ok();
    if (!ok)
        ACBrMail1MailException(m_result.error().message);
    emit sendFinished(ok);
}

// The cancel flag is handed to SmtpSender as a pointer. The wait blocks the GUI until the worker
// returns. Setting m_thread to null makes a finished call still in the queue return early in
// sendDone.
void TKESTA_ENVIA_EMAIL::stopSending()
{
    if (!m_thread)
        return;
    m_cancel = true;
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void TKESTA_ENVIA_EMAIL::closeEvent(QCloseEvent *event)
{
    // Stops the send before discarding m_store's state, so the worker is not still running when
    // that state is cleared.
    stopSending();
    m_store.discard();
    QDialog::closeEvent(event);
}

void TKESTA_ENVIA_EMAIL::reject()
{
    // Esc comes here instead of closeEvent, so this path also stops the send and discards
    // m_store's state.
    stopSending();
    m_store.discard();
    QDialog::reject();
}

void EnviarPorEmail(TKESTA_NOTAS &notes, db::DmNota &dm, companies::PasswordSource &passwords)
{
    QVector<browsing::NoteRow> rows;
    // Two or more marked notes are sent together; otherwise the current note alone. If there are
    // neither, nothing happens.
    if (notes.markedCount() >= 2) {
        rows = notes.markedNotes();
    } else if (std::optional<browsing::NoteRow> current = notes.currentNote()) {
        rows.append(*current);
    }
    if (rows.isEmpty())
        return;
    QList<mail::NoteToMail> toMail;
    for (const browsing::NoteRow &r : std::as_const(rows)) {
        Result<mail::NoteToMail> note = mail::noteFromStore(r.razaoSocial, r.cpfcnpj2, r.chave);
        // One note that cannot be read stops the whole send, before the dialog opens.
        if (!note) {
            MessageBox::critical(&notes, QStringLiteral("KESTA"), note.error().message);
            return;
        }
        toMail.append(*note);
    }
    // The dialog lives on the stack and runs modally, so its destructor waits for any send still
    // running when exec returns.
    TKESTA_ENVIA_EMAIL window(dm, passwords, &notes);
    window.setNotes(toMail);
    window.exec();
}

} // namespace kesta::ui
