/*
 * The start window, a fixed-size white dialog whose progress bar fills on a fast timer while it is
 * open. In start-up mode the first show queues onActivated, which writes the start-up steps,
 * records the tag and starts a single-shot close timer; its timeout closes the window, and
 * closeEvent turns the tag into Accepted or Rejected through done. runModal waits for the
 * resulting finished signal in its own event loop. Outside start-up mode only the user closes it.
 */
#include "ui/startwindow.h"

#include "ui/appstyle.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace kesta::ui {

TKESTACON_SOBRE::TKESTACON_SOBRE(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("KESTACON_SOBRE"));
    setWindowTitle(QStringLiteral("Informações sobre o sistema"));
    setFixedSize(496, 250);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, QColor(0, 0, 128));
    setPalette(pal);
    setAutoFillBackground(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 0);

    lbSistema = new QLabel(applicationTitle(), this);
    lbSistema->setObjectName(QStringLiteral("lbSistema"));
    QFont big = lbSistema->font();
    big.setPointSize(big.pointSize() + 7);
    big.setBold(true);
    lbSistema->setFont(big);
    lbSistema->setAlignment(Qt::AlignCenter);
    lbSistema->setWordWrap(true);

    // The "1.0" text is replaced at once by fileVersion().
    lbVersao = new QLabel(QStringLiteral("1.0"), this);
    lbVersao->setObjectName(QStringLiteral("lbVersao"));
    lbVersao->setText(fileVersion());
    QFont mid = lbVersao->font();
    mid.setPointSize(mid.pointSize() + 3);
    mid.setBold(true);
    lbVersao->setFont(mid);
    lbVersao->setAlignment(Qt::AlignCenter);

    auto *lbVersaoCaption = new QLabel(QStringLiteral("versão"), this);
    lbVersaoCaption->setObjectName(QStringLiteral("lbVersaoCaption"));
    lbVersaoCaption->setAlignment(Qt::AlignCenter);

    auto *lbAguarde = new QLabel(QStringLiteral("Aguarde alguns instantes..."), this);
    lbAguarde->setObjectName(QStringLiteral("lbAguarde"));
    lbAguarde->setAlignment(Qt::AlignCenter);

    lbStatus2 = new QLabel(this);
    lbStatus2->setObjectName(QStringLiteral("lbStatus2"));
    lbStatus2->setAlignment(Qt::AlignCenter);

    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("ProgressBar1"));
    progressBar->setRange(0, 1000);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setFixedHeight(6);

    layout->addWidget(lbSistema);
    layout->addStretch(1);
    layout->addWidget(lbVersao);
    layout->addWidget(lbVersaoCaption);
    layout->addStretch(1);
    layout->addWidget(lbAguarde);
    layout->addWidget(lbStatus2);
    layout->addSpacing(12);
    layout->addWidget(progressBar);

    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(1);
    connect(m_progressTimer, &QTimer::timeout, this, [this] {
        // Adds 13 of 1000 per tick, clamped to the maximum: the 77th tick fills the bar and the
        // timer then stops itself.
        progressBar->setValue(qMin(progressBar->maximum(), progressBar->value() + 13));
        if (progressBar->value() >= progressBar->maximum())
            m_progressTimer->stop();
    });
    m_progressTimer->start();

    m_closeTimer = new QTimer(this);
    m_closeTimer->setSingleShot(true);
    m_closeTimer->setInterval(closingInterval());
    connect(m_closeTimer, &QTimer::timeout, this, &QWidget::close);
}

TKESTACON_SOBRE::~TKESTACON_SOBRE()
{
    // Stopped first so a pending timeout cannot call close while the window is being destroyed.
    m_closeTimer->stop();
}

int TKESTACON_SOBRE::closingInterval() const
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KESTA_SPLASH_MS", &ok);
    // KESTA_SPLASH_MS=0 closes on the next pass of the event loop; a negative or unreadable value
    // gives 2000.
    return ok && ms >= 0 ? ms : 2000;
}

void TKESTACON_SOBRE::setSplash(bool splash)
{
    Splash = splash;
    if (splash)
        setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
    else
        setWindowFlags(Qt::Dialog);
}

bool TKESTACON_SOBRE::Conectar()
{
    // The connection itself was opened with the data module; these lines tell the user start-up is on.
    for (const char *text : {"Inicializando...", "Acessando configurações...", "Conectando..."}) {
        lbStatus2->setText(QString::fromUtf8(text));
        // repaint paints at once, because no event loop runs between the three texts.
        lbStatus2->repaint();
    }
    return true;
}

int TKESTACON_SOBRE::runModal()
{
    int result = -1;
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, [&result, &loop](int r) {
        result = r;
        loop.quit();
    });
    setWindowModality(Qt::ApplicationModal);
    show();
    // finished may already have fired during show(); the loop would then never be quit, so it is
    // skipped.
    if (result < 0)
        loop.exec(QEventLoop::DialogExec);
    return result;
}

void TKESTACON_SOBRE::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // m_activated makes the start-up work run on the first show only.
    if (!m_activated) {
        m_activated = true;
        // Once the window is on screen.
        QTimer::singleShot(0, this, &TKESTACON_SOBRE::onActivated);
    }
}

void TKESTACON_SOBRE::onActivated()
{
    if (!Splash)
        return;
    // Conectar as written always answers true, so the tag is 0 and the window closes Accepted.
    m_tag = Conectar() ? 0 : 1;
    m_closeTimer->start();
}

void TKESTACON_SOBRE::closeEvent(QCloseEvent *event)
{
    event->accept();
    // Every close, by timer or by the title bar, ends through done, which emits the finished
    // signal runModal waits on.
    done(m_tag == 0 ? QDialog::Accepted : QDialog::Rejected);
}

void TKESTACON_SOBRE::reject()
{
    // In start-up mode only the closing timer ends the window (Esc does not stop start-up).
    if (!Splash)
        QDialog::reject();
}

} // namespace kesta::ui
