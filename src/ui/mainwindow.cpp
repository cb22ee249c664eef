/*
 * Implements `TKESTA_PRINCIPAL`, the main window. It holds a row of tool buttons above a notice, a
 * deadline line, the certificate line and a status panel. Each button is stored under its `Button`
 * key. A click goes to a function registered with `setAction`, or to one of the dedicated
 * callbacks (conciliation, note counter, XML import, certificate), or to a built-in fallback. When
 * nothing is wired, the click shows "not yet available". The window filters F1 for the whole
 * application, and on its first show or activation it queues `FormActivate`, which loads the
 * certificate text, runs the update check and refreshes the deadline count.
 */
#include "ui/mainwindow.h"

#include "ui/appstyle.h"
#include "ui/manualwindow.h"
#include "ui/messagebox.h"

#include "browsing/deadline.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/settings.h"
#include "database/dmnota.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kesta::ui {

namespace {

// Navy is used for the button captions and the certificate line. Maroon is used for the
// three-month notice.
const QColor kNavy(0, 0, 128);
const QColor kMaroon(128, 0, 0);

// Buttons and actions are both looked up by the enum's integer value.
int key(TKESTA_PRINCIPAL::Button b)
{
    return int(b);
}

} // namespace

TKESTA_PRINCIPAL::TKESTA_PRINCIPAL(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("KESTA_PRINCIPAL"));
    setWindowTitle(applicationTitle() + QLatin1Char(' ') + fileVersion());
    resize(820, 460);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("pnlPrincipal"));
    applyLightBlue(central);
    setCentralWidget(central);
    applyLightBlue(this);

    m_actEmitDest = new QAction(QStringLiteral("Emit. / Dest."), this);
    m_actEmitDest->setObjectName(QStringLiteral("EmitDest"));
    m_actEmitDest->setToolTip(QStringLiteral("Cadastro de Emitentes e Destinatários"));
    // `btnEmitDestClick` triggers this action, so the button and the action take the same path
    // through `runAction`.
    connect(m_actEmitDest, &QAction::triggered, this, [this] { runAction(Button::EmitDest); });

    m_actAtualizaTudo = new QAction(QStringLiteral("Atualiza Tudo"), this);
    m_actAtualizaTudo->setObjectName(QStringLiteral("AtualizaTudo"));
    // "Atualiza Tudo" is dispatched under `Button::BaixaResumo`, the key the download-summary
    // button uses.
    connect(m_actAtualizaTudo, &QAction::triggered, this, [this] { runAction(Button::BaixaResumo); });

    m_actCertificadoDigital = new QAction(QStringLiteral("Certificado Digital"), this);
    m_actCertificadoDigital->setObjectName(QStringLiteral("CertificadoDigital"));
    // The injected chooser runs when one was set. Otherwise "not yet available" is shown.
    connect(m_actCertificadoDigital, &QAction::triggered, this, [this] {
        if (m_chooseCertificate)
            m_chooseCertificate();
        else
            showNotYetAvailable(this);
    });

    auto *toolPanel = new QWidget(central);
    toolPanel->setObjectName(QStringLiteral("pnlBotoes"));
    auto *tools = new QHBoxLayout(toolPanel);
    tools->setContentsMargins(6, 6, 6, 6);
    tools->setSpacing(4);

    // Buttons are added left to right in call order. Each call also connects the button's click to
    // its handler.
    addButton(Button::EmitDest, "btnEmitDest", QStringLiteral("Gerenciar\nCertificados"),
              QStringLiteral("Certificados de Destinatários"), QStyle::SP_FileDialogDetailedView, &TKESTA_PRINCIPAL::btnEmitDestClick);
    addButton(Button::BaixaResumo, "btnBaixaResumo", QStringLiteral("Baixar Resumo\nde Notas\n(SEFAZ)"),
              QStringLiteral("Baixar Resumo das Notas Fiscais emitidas até os 3 últimos meses direto da SEFAZ"),
              QStyle::SP_ArrowDown, &TKESTA_PRINCIPAL::btnBaixaResumoClick);
    addButton(Button::BaixaEspecifica, "btnBaixaEspecifica", QStringLiteral("Baixar Nota\nEspecífica\n(CHAVE)"),
              QStringLiteral("Baixar Nota através da chave de acesso"), QStyle::SP_FileDialogStart,
              &TKESTA_PRINCIPAL::btnBaixaEspecificaClick);
    addButton(Button::Notas, "btnNotas", QStringLiteral("Ver Notas"), QStringLiteral("Lista de Notas"),
              QStyle::SP_FileDialogContentsView, &TKESTA_PRINCIPAL::btnNotasClick);
    addButton(Button::ControleEntrega, "btnControleEntrega", QStringLiteral("Controle de\nDt. de Entrega"),
              QStringLiteral("Conciliar Data de Entrega de Notas"), QStyle::SP_DialogApplyButton,
              &TKESTA_PRINCIPAL::btnControleEntregaClick);
    addButton(Button::ControleContabilizacao, "btnControleContabilizacao", QStringLiteral("Controle de\nDt. de Contabilização"),
              QStringLiteral("Conciliar Data de Contabilização de Notas"), QStyle::SP_FileDialogInfoView,
              &TKESTA_PRINCIPAL::btnControleContabilizacaoClick);
    addButton(Button::ImportarXML, "btnImportarXML", QStringLiteral("Importar\n XML"),
              QStringLiteral("Carregar o arquivo XML de uma NF-e"), QStyle::SP_DialogOpenButton, &TKESTA_PRINCIPAL::btnImportarXMLClick);
    addButton(Button::Funcoes, "btnFuncoes", QStringLiteral("Funções\nNF-e"),
              QStringLiteral("Manifestar, consultar ou imprimir uma NF-e pela chave de acesso"), QStyle::SP_FileDialogListView,
              &TKESTA_PRINCIPAL::btnFuncoesClick);
    addButton(Button::Folder, "btnFolder", QStringLiteral("Pasta de Arquivos"), QStringLiteral("Abre Pasta de Arquivos XML"),
              QStyle::SP_DirOpenIcon, &TKESTA_PRINCIPAL::btnFolderClick);
    addButton(Button::Manual, "btnManual", QStringLiteral("F1 - Manual"), QString(), QStyle::SP_DialogHelpButton,
              &TKESTA_PRINCIPAL::btnManualClick);
    // These three buttons exist but are hidden. F1 still reaches the Manual button through
    // `click()`, which does not depend on visibility.
    for (Button hidden : {Button::BaixaEspecifica, Button::Folder, Button::Manual})
        button(hidden)->setVisible(false);
    // The stretch follows all buttons, so they pack to the left edge.
    tools->addStretch(1);

    auto *rule = new QFrame(central);
    rule->setObjectName(QStringLiteral("Bevel1"));
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);

    auto *note = new QLabel(QStringLiteral("O servidor da Sefaz permite consultar as NF-e's dos últimos 3 meses."), central);
    note->setObjectName(QStringLiteral("lbAviso"));
    note->setAlignment(Qt::AlignCenter);
    QPalette notePal = note->palette();
    notePal.setColor(QPalette::WindowText, kMaroon);
    note->setPalette(notePal);
    QFont noteFont = note->font();
    noteFont.setBold(true);
    note->setFont(noteFont);

    auto *mainArea = new QWidget(central);
    mainArea->setObjectName(QStringLiteral("pnlCentro"));

    // This placeholder stays until `setCertificateText` is called, normally from `FormActivate`.
    lbCertificado = new QLabel(QStringLiteral("<nenhum certificado selecionado>"), central);
    lbCertificado->setObjectName(QStringLiteral("lbCertificado"));
    lbCertificado->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lbCertificado->setTextFormat(Qt::PlainText);
    // Right-clicking the certificate line offers the same "Certificado Digital" action as the
    // button beside it.
    lbCertificado->setContextMenuPolicy(Qt::ActionsContextMenu);
    lbCertificado->addAction(m_actCertificadoDigital);
    lbCertificado->setWordWrap(true);
    QPalette certPal = lbCertificado->palette();
    certPal.setColor(QPalette::WindowText, kNavy);
    lbCertificado->setPalette(certPal);

    btnCertificadoPrincipal = new QPushButton(QStringLiteral("Certificado Principal..."), central);
    btnCertificadoPrincipal->setObjectName(QStringLiteral("btnCertificadoPrincipal"));
    btnCertificadoPrincipal->setToolTip(QStringLiteral("Escolher o certificado digital usado na consulta da situação das notas"));
    btnCertificadoPrincipal->setAutoDefault(false);
    connect(btnCertificadoPrincipal, &QPushButton::clicked, m_actCertificadoDigital, &QAction::trigger);
    auto *certRow = new QHBoxLayout;
    certRow->addStretch(1);
    certRow->addWidget(lbCertificado, 0, Qt::AlignRight | Qt::AlignVCenter);
    certRow->addWidget(btnCertificadoPrincipal, 0, Qt::AlignBottom);

    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 8, 4);
    layout->addWidget(toolPanel);
    layout->addWidget(rule);
    layout->addWidget(note);
    layout->addWidget(mainArea, 1);
    lbPrazos = new QLabel(central);
    lbPrazos->setObjectName(QStringLiteral("lbPrazos"));
    lbPrazos->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lbPrazos->setTextFormat(Qt::PlainText);
    // The line stays hidden until `refreshDeadlines` obtains a count.
    lbPrazos->hide();
    layout->addWidget(lbPrazos);
    layout->addLayout(certRow);

    auto *bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    m_statusPanel = new QLabel(QStringLiteral("0 nota(s) adicionada(s)"), bar);
    m_statusPanel->setObjectName(QStringLiteral("StatusBar1Panel0"));
    bar->addWidget(m_statusPanel, 1);
    setStatusBar(bar);
    // The panel starts empty. `setStatusText` fills it.
    m_statusPanel->clear();

    // The default counter treats a missing database instance as zero notes, so `openConciliation`
    // then does nothing.
    m_countNotas = []() -> Result<int> {
        db::DmNota *dm = db::DmNota::instance();
        return dm ? dm->CountNotas() : Result<int>(0);
    };

    // F1 opens the manual from any window of the program.
    qApp->installEventFilter(this);

    // Centred on the screen.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TKESTA_PRINCIPAL::~TKESTA_PRINCIPAL()
{
    // The filter is removed so the application stops routing key events to a destroyed window.
    qApp->removeEventFilter(this);
}

QToolButton *TKESTA_PRINCIPAL::addButton(Button which, const char *name, const QString &caption, const QString &hint,
                                        QStyle::StandardPixmap icon, void (TKESTA_PRINCIPAL::*handler)())
{
    // The panel is found by object name, so `addButton` must run after `pnlBotoes` and its
    // horizontal layout exist. The `static_cast` below relies on that layout being a
    // `QHBoxLayout`.
    auto *parentPanel = centralWidget()->findChild<QWidget *>(QStringLiteral("pnlBotoes"));
    auto *b = new QToolButton(parentPanel);
    b->setObjectName(QLatin1String(name));
    b->setText(caption);
    b->setToolTip(hint);
    b->setStatusTip(hint);
    b->setIcon(style()->standardIcon(icon));
    b->setIconSize(QSize(32, 32));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(true);
    b->setMinimumWidth(96);
    b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, kNavy);
    b->setPalette(pal);
    QFont f = b->font();
    f.setBold(true);
    b->setFont(f);
    connect(b, &QToolButton::clicked, this, handler);
    static_cast<QHBoxLayout *>(parentPanel->layout())->addWidget(b);
    m_buttons.insert(key(which), b);
    return b;
}

QToolButton *TKESTA_PRINCIPAL::button(Button which) const
{
    // Returns null for a key with no button.
    return m_buttons.value(key(which));
}

void TKESTA_PRINCIPAL::setAction(Button which, std::function<void()> action)
{
    m_actions.insert(key(which), std::move(action));
}

void TKESTA_PRINCIPAL::setConciliation(std::function<void(int)> open)
{
    m_conciliation = std::move(open);
}

void TKESTA_PRINCIPAL::setNoteCounter(std::function<Result<int>()> count)
{
    m_countNotas = std::move(count);
}

void TKESTA_PRINCIPAL::setImportFiles(std::function<void(const QStringList &)> import)
{
    m_importFiles = std::move(import);
}

void TKESTA_PRINCIPAL::setCertificateChoice(std::function<void()> choose)
{
    m_chooseCertificate = std::move(choose);
}

void TKESTA_PRINCIPAL::setCertificateLoader(std::function<std::optional<QString>()> load)
{
    m_loadCertificate = std::move(load);
}

void TKESTA_PRINCIPAL::setUpdateCheck(std::function<void()> check)
{
    m_updateCheck = std::move(check);
}

void TKESTA_PRINCIPAL::setStatusText(const QString &text)
{
    m_statusPanel->setText(text);
}

QString TKESTA_PRINCIPAL::statusText() const
{
    return m_statusPanel->text();
}

void TKESTA_PRINCIPAL::setCertificateText(const QString &text)
{
    // An empty text falls back to the explanation of how to choose a main certificate.
    lbCertificado->setText(text.isEmpty() ? noMainCertificateText() : text);
}

QString TKESTA_PRINCIPAL::noMainCertificateText()
{
    return QStringLiteral("Nenhum certificado principal escolhido: clique em \"Certificado Principal...\" para escolher o certificado "
                          "usado na consulta da situação das notas.");
}

void TKESTA_PRINCIPAL::runAction(Button which)
{
    // The registered function runs only when it exists and is non-empty. Otherwise the user gets
    // "not yet available".
    const auto it = m_actions.constFind(key(which));
    if (it != m_actions.constEnd() && *it)
        (*it)();
    else
        showNotYetAvailable(this);
}

void TKESTA_PRINCIPAL::btnEmitDestClick()
{
    m_actEmitDest->trigger();
}

void TKESTA_PRINCIPAL::btnBaixaResumoClick()
{
    m_actAtualizaTudo->trigger();
}

void TKESTA_PRINCIPAL::refreshDeadlines()
{
    db::DmNota *dm = db::DmNota::instance();
    if (!dm) {
        lbPrazos->hide();
        return;
    }
    // A failed count hides the line instead of showing an error. For example, 3 due notes show "3
    // nota(s) a manifestar em até N dias" in red, and 0 shows the same line without colour.
    const auto due = browsing::countDueWithin(dm->connection(), browsing::kCienciaDays, Clock::instance().today());
    if (!due) {
        lbPrazos->hide();
        return;
    }
    lbPrazos->setText(QStringLiteral("%1 nota(s) a manifestar em até %2 dias").arg(*due).arg(browsing::kCienciaDays));
    lbPrazos->setStyleSheet(*due > 0 ? QStringLiteral("color: red;") : QString());
    lbPrazos->show();
}

void TKESTA_PRINCIPAL::btnNotasClick()
{
    runAction(Button::Notas);
}

void TKESTA_PRINCIPAL::openConciliation(int item)
{
    // Without a counter the buttons do nothing. A failed count is reported as critical, and zero
    // notes silently opens nothing.
    if (!m_countNotas)
        return;
    const Result<int> count = m_countNotas();
    if (!count) {
        MessageBox::critical(this, applicationTitle(), count.error().message);
        return;
    }
    if (*count == 0)
        return;
    if (m_conciliation)
        m_conciliation(item);
    else
        showNotYetAvailable(this);
}

void TKESTA_PRINCIPAL::btnControleEntregaClick()
{
    // Item 0 opens delivery-date conciliation and item 1 opens accounting-date conciliation.
    openConciliation(0);
}

void TKESTA_PRINCIPAL::btnControleContabilizacaoClick()
{
    openConciliation(1);
}

void TKESTA_PRINCIPAL::btnImportarXMLClick()
{
    // A registered `ImportarXML` action takes precedence over the file dialog and `m_importFiles`.
    // The Folder and Manual handlers follow the same rule.
    if (m_actions.value(key(Button::ImportarXML))) {
        runAction(Button::ImportarXML);
        return;
    }
    if (!m_importFiles) {
        showNotYetAvailable(this);
        return;
    }
    const QStringList files = chooseXmlFiles(this);
    // A cancelled dialog returns an empty list, and then nothing is imported.
    if (!files.isEmpty())
        m_importFiles(files);
}

void TKESTA_PRINCIPAL::btnBaixaEspecificaClick()
{
    runAction(Button::BaixaEspecifica);
}

void TKESTA_PRINCIPAL::btnFuncoesClick()
{
    runAction(Button::Funcoes);
}

void TKESTA_PRINCIPAL::btnFolderClick()
{
    if (m_actions.value(key(Button::Folder))) {
        runAction(Button::Folder);
        return;
    }
    // Without a registered action, the notes directory is opened.
    openFolder(this, paths::notesDir());
}

void TKESTA_PRINCIPAL::btnManualClick()
{
    if (m_actions.value(key(Button::Manual))) {
        runAction(Button::Manual);
        return;
    }
    openManual(this);
}

QStringList TKESTA_PRINCIPAL::chooseXmlFiles(QWidget *parent)
{
    // The working directory is saved here and restored after the dialog, so the program sees the
    // same current directory afterwards whatever the dialog changed.
    const QString current = QDir::currentPath();
    QFileDialog dialog(parent, QStringLiteral("Selecione a NFe"));
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::ReadOnly, false);
    // A name typed without an extension gets "XML" appended.
    dialog.setDefaultSuffix(QStringLiteral("XML"));
    // Names on this system are case sensitive: both spellings of the extension are offered.
    dialog.setNameFilters({QStringLiteral("Arquivos XML (*.XML *.xml)"), QStringLiteral("Todos os Arquivos (*)")});
    QStringList files;
    if (dialog.exec() == QDialog::Accepted)
        files = dialog.selectedFiles();
    QDir::setCurrent(current);
    return files;
}

bool TKESTA_PRINCIPAL::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *ke = static_cast<QKeyEvent *>(event);
        // Only F1 without modifiers is caught. Shift+F1 and other combinations pass through.
        if (ke->key() == Qt::Key_F1 && ke->modifiers() == Qt::NoModifier) {
            // An auto-repeated F1 is consumed without clicking, so holding the key opens the
            // manual once.
            if (!ke->isAutoRepeat())
                button(Button::Manual)->click();
            // Returning true consumes F1, so the focused widget in any window never receives it.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TKESTA_PRINCIPAL::event(QEvent *event)
{
    // The flag makes this fire once, for whichever comes first, the first show or the first
    // activation. Later activations do not repeat the checks.
    if ((event->type() == QEvent::WindowActivate || event->type() == QEvent::Show) && !m_firstActivationDone) {
        m_firstActivationDone = true;
        // After the window is on screen, so a slow check never delays its first paint.
        QTimer::singleShot(0, this, &TKESTA_PRINCIPAL::FormActivate);
    }
    return QMainWindow::event(event);
}

void TKESTA_PRINCIPAL::FormActivate()
{
    if (m_loadCertificate) {
        // A loader that returns no value leaves the label unchanged. A returned empty string shows
        // the no-certificate explanation.
        if (const std::optional<QString> text = m_loadCertificate())
            setCertificateText(*text);
    }
    if (m_updateCheck)
        m_updateCheck();
    refreshDeadlines();
}

} // namespace kesta::ui
